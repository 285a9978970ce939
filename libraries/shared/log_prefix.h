// The time-stamped prefix of the helper process's log lines: "HH:MM:SS.000  <label>: " in local
// time (the ".000" is literal).
#pragma once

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
