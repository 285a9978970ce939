// Console form of kvel_log, linked into the helper process: the time-stamped prefix with the tag,
// then the whole message as given (its own line end, no length limit), on standard output, flushed
// so that a reader sees each line at once.
#include "kvel_log.h"
#include "log_prefix.h"

extern "C" void kvel_log(const char* tag, const char* format, va_list args)
{
    write_log_line(stdout, tag, format, args, true);
}
