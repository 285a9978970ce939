// Console form of kvel_log, linked into the helper process: the time-stamped prefix with the tag,
// then the whole message as given (its own line end, no length limit), on standard output, flushed
// so that a reader sees each line at once.
#include "kvel_log.h"
#include "log_prefix.h"

#include <cstdio>

extern "C" void kvel_log(const char* tag, const char* format, va_list args)
{
    char prefix[128];
    format_log_prefix(prefix, sizeof prefix, tag);
    // One line whole: no other thread's line comes between the prefix and the message.
    flockfile(stdout);
    std::fputs(prefix, stdout);
    std::vfprintf(stdout, format, args);
    std::fflush(stdout);
    funlockfile(stdout);
}
