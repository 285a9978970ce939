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
    std::fputs(prefix, stdout);
    std::vfprintf(stdout, format, args);
    std::fflush(stdout);
}
