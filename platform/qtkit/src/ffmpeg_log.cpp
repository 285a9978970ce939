// FFmpeg's log, routed through the stand-in. FFmpeg writes its warnings and decoding errors to
// standard error by default, where the process's own output belongs to the application (the movie
// reader writes only its trace there). They are dropped unless QTKIT_FFMPEG_LOG is set to anything
// but "" or "0", which passes them on to FFmpeg's own writer for debugging.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "movie_state.h"

namespace qtkit {

namespace {

void quiet(void*, int, const char*, va_list) {}

} // namespace

void routeFfmpegLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* wanted = std::getenv("QTKIT_FFMPEG_LOG");
        bool shown = wanted && *wanted && std::strcmp(wanted, "0") != 0;
        av_log_set_callback(shown ? av_log_default_callback : quiet);
    });
}

} // namespace qtkit
