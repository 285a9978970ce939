// The time-stamped prefix of the helper process's log lines: "HH:MM:SS.000  <label>: " in local
// time (the ".000" is literal), and the writing of one whole line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

inline void format_log_prefix(char* buf, size_t size, const char* label)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::snprintf(buf, size, "%02d:%02d:%02d.000  %s: ", local.tm_hour, local.tm_min, local.tm_sec,
                  label ? label : "");
}

// Writes one line, the prefix then the message, as one: the stream is locked across both writes so
// that no other thread's line comes between them. With `flush`, the line is flushed at once.
inline void write_log_line(FILE* out, const char* label, const char* format, va_list args,
                           bool flush)
{
    char prefix[128];
    format_log_prefix(prefix, sizeof prefix, label);
    flockfile(out);
    std::fputs(prefix, out);
    std::vfprintf(out, format, args);
    if (flush)
        std::fflush(out);
    funlockfile(out);
}
