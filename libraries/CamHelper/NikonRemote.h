// The Nikon camera kind of the helper process: the senders that the helper build of the Nikon bridge
// calls where its JNI build calls up into Java.
#pragma once

extern "C" {
// The selected camera's source was removed by the module. Until the Nikon callback channel exists
// the notice is only counted.
void NikonRemote_handleCameraRemoved();
// How many camera-removed notices were raised since the last call (for tests).
int NikonRemote_takeCameraRemovedCount();
// Progress of an image transfer in percent. Until the Nikon callback channel exists the percents
// are only recorded.
void NikonRemote_progressCallback(int percent);
// The percents raised since the last call, oldest first: up to `capacity` of them go to `percents`;
// answers how many were raised.
int NikonRemote_takeProgress(int* percents, int capacity);
}
