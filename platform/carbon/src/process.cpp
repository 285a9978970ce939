/*
 * Keeps a process-wide flag for the Process Manager calls: the current process is numbered {0, its
 * pid}, only that number may be brought to the front, and the flag, once set, is never cleared.
 */
#include "carbon_process.h"

#include <unistd.h>

#include <atomic>

namespace {
constexpr OSStatus kNoErr = 0, kParamErr = -50;
std::atomic<bool> front{false};
} // namespace

OSStatus GetCurrentProcess(ProcessSerialNumber* psn)
{
    if (!psn)
        return kParamErr;
    *psn = ProcessSerialNumber{0, static_cast<uint32_t>(getpid())};
    return kNoErr;
}

OSStatus SetFrontProcess(const ProcessSerialNumber* psn)
{
    if (!psn)
        return kParamErr;
    if (psn->highLongOfPSN != 0 || psn->lowLongOfPSN != static_cast<uint32_t>(getpid()))
        return procNotFound;
    front = true;
    return kNoErr;
}

bool ProcessIsFront() { return front; }
