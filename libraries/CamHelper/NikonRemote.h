// The Nikon camera kind of the helper process: its request channel, its callback channel and the
// senders that the helper build of the Nikon bridge calls where its JNI build calls up into Java.
#pragma once

extern "C" {
// The Nikon request channel (module id 20, marker 20): serves requests until the connection ends,
// then closes the socket.
void handleNikonMessage(int socket);

// The Nikon callback channel (module id 21): makes this connection the one the senders write to,
// then reads until a zero byte or the end of the stream. Does not close the socket.
void handleNikonCallback(int socket);

// The selected camera's source was removed by the module: writes the CameraRemoved message (magic,
// type 5) on the Nikon callback connection, or drops it when there is none.
void NikonRemote_handleCameraRemoved();
// Progress of an image transfer in percent: logs "progressCallback %d\n", then writes the Progress
// message (magic, type 4, percent) on the Nikon callback connection, or drops it.
void NikonRemote_progressCallback(int percent);

// The senders also keep a record of their calls, so that the bridge's own tests can check what it
// raised without a callback connection.
// How many camera-removed notices were raised since the last call.
int NikonRemote_takeCameraRemovedCount();
// The percents raised since the last call, oldest first: up to `capacity` of them go to `percents`;
// answers how many were raised.
int NikonRemote_takeProgress(int* percents, int capacity);
}
