// The helper process's log lines, the console log routine and the timed wait.
#include "CamHelper.h"
#include "kvel_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstdarg>
#include <string>

namespace {

using ::testing::MatchesRegex;

// Forwards its variadic arguments to kvel_log as a va_list, the way a printf-style caller reaches
// it; the list is valid only between va_start and va_end, so the call must sit between them.
void console_log(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kvel_log(tag, format, args);
    va_end(args);
}

// Wall-clock time in microseconds since the epoch, the scale sleepUntil takes; for example, tv_sec
// 2 and tv_usec 500 give 2000500. The cast comes before the multiply so that seconds times a
// million cannot overflow a 32-bit time_t.
int64_t now_micros()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Ids without a name of their own, such as 0, 40, 41, 66 and 255, all fall back to "CamHelper".
TEST(CamHelperLog, ModuleNames)
{
    const struct {
        unsigned id;
        const char* name;
    } cases[] = {{10, "Canon"},     {11, "CanonCallback"}, {20, "Nikon"},     {21, "NikonCallback"},
                 {30, "QuickTime"}, {0, "CamHelper"},      {40, "CamHelper"}, {41, "CamHelper"},
                 {66, "CamHelper"}, {255, "CamHelper"}};
    for (const auto& c : cases)
        EXPECT_STREQ(getModuleName(c.id), c.name) << c.id;
}

TEST(CamHelperLog, RdebugWritesTheTimeStampedLabelAndTheMessageToStandardError)
{
    testing::internal::CaptureStderr();
    rdebug(20, "request %d\n", 7);
    // The fractional part is always printed as ".000", followed by two spaces, the module label
    // for id 20 and the formatted message.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.000  Nikon: request 7\n"));
}

TEST(CamHelperLog, ConsoleKvelLogPassesTheWholeMessageToStandardOutput)
{
    // A 400-character message shows whether the routine cuts long lines, and the two trailing
    // newlines show whether it keeps line ends as given.
    std::string long_message(400, 'x');
    testing::internal::CaptureStdout();
    console_log("NikonMaid", "%s\n\n", long_message.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.000  NikonMaid: x{400}\n\n"))
        << "no length limit, the line ends kept";
}

TEST(CamHelperWait, PastOrPresentTargetsDoNotSleep)
{
    // The three targets are a second ago, the present (already past by the time of the call) and
    // zero. Each one must log "Did not sleep" and return well under half a second.
    for (int64_t target : {now_micros() - 1000000, now_micros(), int64_t{0}}) {
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        sleepUntil(target);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    MatchesRegex(".*  CamHelper: Did not sleep\n"));
        EXPECT_LT(took, std::chrono::milliseconds(500));
    }
}

TEST(CamHelperWait, TargetsFiveSecondsOrMoreAheadAreNotWaitedFor)
{
    testing::internal::CaptureStderr();
    // Seven seconds ahead is beyond the limit in the test's name. A few microseconds pass before
    // sleepUntil reads the clock, so the logged interval is 6.99xxxx, or exactly 7.000000 on a
    // coarse clock.
    sleepUntil(now_micros() + 7000000);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                MatchesRegex(".*  CamHelper: Did not sleep, interval = 6\\.99[0-9]{4}\n|"
                             ".*  CamHelper: Did not sleep, interval = 7\\.000000\n"));
}

TEST(CamHelperWait, NearTargetIsOneSleepUntilThatMoment)
{
    // A target 300 ms ahead is logged as an interval of 0.2xxxxx or 0.3xxxxx seconds.
    int64_t target = now_micros() + 300000;
    testing::internal::CaptureStderr();
    sleepUntil(target);
    int64_t woke = now_micros();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, MatchesRegex(".*  CamHelper: Slept for interval = 0\\.[23][0-9]{5}\n"));
    // The wake time is read only after sleepUntil returns, so it must not be earlier than the
    // target.
    EXPECT_GE(woke, target) << "never wakes before the moment of the shot";
}

} // namespace
