/*
 * Keeps one table, shared by the whole process, that maps call names to status codes to inject. It
 * is filled from an environment variable on first use, and failCall and clearFailures change it
 * afterwards. injectedFailure returns a call's code, or 0 when none is set, and a mutex guards
 * every access to the table.
 */
#include "quicktime/control.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace qt_control {

namespace {
struct Failures {
    std::mutex mutex;
    std::map<std::string, int16_t> calls;
    Failures()
    {
        // "Call=status,Call=status"
        const char* env = std::getenv("QT_STANDIN_FAIL");
        // Items without '=' are skipped, a later item for a call replaces an earlier one, and a
        // status that is not a number reads as 0.
        std::string spec = env ? env : "";
        size_t pos = 0;
        while (pos < spec.size()) {
            size_t comma = spec.find(',', pos);
            std::string item = spec.substr(
                pos, comma == std::string::npos ? std::string::npos : comma - pos);
            size_t eq = item.find('=');
            if (eq != std::string::npos)
                calls[item.substr(0, eq)] = int16_t(std::atoi(item.c_str() + eq + 1));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
};

Failures& failures()
{
    static Failures f;
    return f;
}
} // namespace

void failCall(const char* call, int16_t status)
{
    auto& f = failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Status 0 erases the entry, since injectedFailure already returns 0 for an absent call.
    if (status == 0)
        f.calls.erase(call);
    else
        f.calls[call] = status;
}

void clearFailures()
{
    auto& f = failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.calls.clear();
}

int16_t injectedFailure(const char* call)
{
    auto& f = failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.calls.find(call);
    return it == f.calls.end() ? 0 : it->second;
}

} // namespace qt_control
