// The Canon camera kind of the helper process: its request channel, its callback channel and the
// senders that the helper build of the Canon bridge calls where the JNI build calls up into Java.
#pragma once

#include <cstdint>

extern "C" {
// The Canon request channel (module id 10, marker 10): serves requests until the connection ends,
// then closes the socket.
void handleCanonMessage(int socket);

// The Canon callback channel (module id 11): makes this connection the one the senders write to,
// then reads until a zero byte or the end of the stream. Does not close the socket.
void handleCanonCallback(int socket);

// Each writes one callback message (magic 0x112233, type, values) whole on the callback connection,
// or drops it when there is none. The progress sender logs "progressCallback %d\n" first.
void CanonRemote_handleObjectEvent(int32_t context, int32_t event, int32_t objectRef);
void CanonRemote_handlePropertyEvent(int32_t context, int32_t event, int32_t propertyId,
                                     int32_t param);
void CanonRemote_handleStateEvent(int32_t context, int32_t event, int32_t param);
void CanonRemote_progressCallback(int32_t context, int32_t percent);
}
