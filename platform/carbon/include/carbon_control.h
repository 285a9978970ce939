// Control interface of the Carbon stand-in, for tests.
#pragma once

#include <cstddef>

extern "C" {
// The next `count` MPCreateTask calls fail with kMPInsufficientResourcesErr (0 restores normal work).
void carbon_control_fail_task_creation(int count);
// Stack size, in bytes, that the last task created actually got.
size_t carbon_control_last_task_stack_size();
}
