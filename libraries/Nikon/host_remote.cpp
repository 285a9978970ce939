// The helper process's host: no virtual machine; the camera-removed notice and progress are the
// Nikon channel's messages.
#include "Nikonjnilib.h"

#include "NikonRemote.h"

namespace nikon {

void nikon_host_find_vm() {}

void nikon_host_camera_removed(jobject) { NikonRemote_handleCameraRemoved(); }

void nikon_host_progress(jobject, jint percent) { NikonRemote_progressCallback(percent); }

} // namespace nikon
