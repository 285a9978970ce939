// The helper process's host: no virtual machine; the camera-removed notice is the Nikon channel's
// camera-removed message.
#include "Nikonjnilib.h"

#include "NikonRemote.h"

namespace nikon {

void nikon_host_find_vm() {}

void nikon_host_camera_removed(jobject) { NikonRemote_handleCameraRemoved(); }

} // namespace nikon
