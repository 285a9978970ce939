// The video capture camera kind of the helper process: its request channel, its callback channel
// and the senders that the helper build of the capture bridge calls where its JNI build calls up
// into Java.
#pragma once

#include <cstdint>

extern "C" {
// The video capture request channel (module id 40, marker 40): serves requests until the
// connection ends, then closes the socket.
void handleQTKitMessage(int socket);

// The video capture callback channel (module id 41): makes this connection the one the senders
// write to, then reads until a zero byte or the end of the stream. Does not close the socket.
void handleQTKitCallback(int socket);

// Each writes one callback message whole on the callback connection, or drops it when there is
// none: the status upcall (HandleStatus) as a state event with the status, and the capture
// progress (percent done) as a progress message.
void QTKitRemote_handleStatusEvent(int32_t status);
void QTKitRemote_handleProgress(int32_t percent);
}
