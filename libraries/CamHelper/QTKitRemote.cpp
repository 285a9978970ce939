#include "QTKitRemote.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gCallsMutex;
std::string& gCalls = *new std::string;

void record(const char* kind, int32_t value)
{
    std::lock_guard<std::mutex> lock(gCallsMutex);
    gCalls += kind;
    gCalls += ' ';
    gCalls += std::to_string(value);
    gCalls += '\n';
}

} // namespace

extern "C" void QTKitRemote_handleStatusEvent(int32_t status) { record("status", status); }

extern "C" void QTKitRemote_handleProgress(int32_t percent) { record("progress", percent); }

extern "C" char* QTKitRemote_takeCalls()
{
    std::lock_guard<std::mutex> lock(gCallsMutex);
    char* text = strdup(gCalls.c_str());
    gCalls.clear();
    return text;
}
