// Control interface of the QTKit stand-in, for tests.
#pragma once

#include <cstdint>

namespace qtkit_control {

// The kernel thread id (gettid) of the thread on which the latest QTMovie::movieWithFile ran, or 0
// before the first.
int64_t lastOpenThread();
// The kernel thread id of the calling thread.
int64_t currentThread();

} // namespace qtkit_control
