// sleepUntil: the wait of a timed shot, between the request's acknowledgement and the shot.
#include "CamHelper.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

const unsigned kLogId = 0;
const double kMaxWait = 5.0; // seconds: how long a timed shot may hold its channel

// The calling thread's scheduling niceness; Linux keeps it per thread. Raising it needs privileges
// the process may not have, in which case the wait simply runs at the normal priority.
int thread_nice()
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? nice : 0;
}

void set_thread_nice(int nice) { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice); }

} // namespace

extern "C" void sleepUntil(int64_t when)
{
    int saved = thread_nice();
    set_thread_nice(-20);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    if (now >= when) {
        rdebug(kLogId, "Did not sleep\n");
    } else {
        double interval = static_cast<double>(when - now) / 1000000.0;
        if (interval >= kMaxWait) {
            rdebug(kLogId, "Did not sleep, interval = %f\n", interval);
        } else {
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(interval);
            ts.tv_nsec = static_cast<long>((interval - static_cast<double>(ts.tv_sec)) * 1e9);
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            rdebug(kLogId, "Slept for interval = %f\n", interval);
        }
    }

    set_thread_nice(saved);
}
