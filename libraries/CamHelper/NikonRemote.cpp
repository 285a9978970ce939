#include "NikonRemote.h"

#include <atomic>

namespace {
std::atomic<int> gCameraRemovedCount{0};
} // namespace

extern "C" void NikonRemote_handleCameraRemoved() { gCameraRemovedCount.fetch_add(1); }

extern "C" int NikonRemote_takeCameraRemovedCount() { return gCameraRemovedCount.exchange(0); }
