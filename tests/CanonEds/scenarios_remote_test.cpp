// The scenario table shared with the JUnit test ScenarioTest (scenarios.txt, which describes its
// steps), run against the Canon bridge's helper build: every native is called with the remote JNI
// environment as its environment and its Java object, as the helper's request channel calls it. The
// kept live-view array belongs to the session; option lists and texts are the caller's to free.
#include "CanonEdsjnilib.h"

#include "edsdk_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
// Runs each scenario of a shared text table as a parameterized test against the bridge natives,
// with the simulated EDSDK standing in for the camera. The file is parsed once into named
// scenarios of step lines. A ScenarioRun then executes the steps in order, keeping the current
// camera, session, last fetched frame and the call and log lines seen since the last mark.
// Standard output is redirected to a temporary file for the whole suite, so the bridge's log lines
// can be read back while a step waits for them. Sessions opened by a scenario are closed when its
// ScenarioRun is destroyed.
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_ExtendShutdownTimer(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoStopLiveView(JNIEnv*, jobject, jint);
jbyteArray Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(JNIEnv*, jobject,
                                                                               jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoom(JNIEnv*, jobject, jint, jboolean);
jboolean Java_com_brelon_camera_canon_CanonEdsWrapper_IsLiveViewZoom(JNIEnv*, jobject, jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoomPosition(JNIEnv*, jobject, jint,
                                                                          jfloat, jfloat);
jfloat Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(JNIEnv*, jobject,
                                                                             jint);
jfloat Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionY(JNIEnv*, jobject,
                                                                             jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_DriveFocus(JNIEnv*, jobject, jint, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_GetSetting(JNIEnv*, jobject, jint, jint);
jboolean Java_com_brelon_camera_canon_CanonEdsWrapper_SetSetting(JNIEnv*, jobject, jint, jint,
                                                                 jint);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetSettingOptions(JNIEnv*, jobject, jint,
                                                                         jint);
jstring Java_com_brelon_camera_canon_CanonEdsWrapper_GetFirmwareVersion(JNIEnv*, jobject, jint);
}

namespace {

// The same remote environment serves as both the environment and the object argument of every
// native.
JNIEnv* env() { return GetGlobalEnv(); }

// One "scenario <name>" line of the table with the step lines that follow it.
struct Scenario {
    std::string name;
    std::vector<std::string> steps;
};

// Splits a line at whitespace, so repeated spaces give no empty words.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

// The text after the first n words of a line.
std::string rest(const std::string& line, size_t n)
{
    // For "call GetSetting 5 => 3" with n = 2 the loop ends at the space after "GetSetting" and
    // the result is "5 => 3"; n = 0 only strips leading spaces, and a line with n or fewer words
    // gives "".
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? line.size() : line.find(' ', at);
        if (at == std::string::npos)
            return "";
    }
    at = line.find_first_not_of(' ', at);
    return at == std::string::npos ? "" : line.substr(at);
}

// Base 0 accepts "0x" hex and leading-zero octal ("0x10" and "020" both read as 16); text that is
// not a number reads as 0, and the value is cut to 32 bits.
int32_t number(const std::string& text)
{
    return static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 0));
}

std::vector<Scenario> load()
{
    std::vector<Scenario> scenarios;
    // Without the file no scenarios are loaded and the parameterized suite has no tests.
    std::ifstream in(SCENARIO_FILE);
    for (std::string line; std::getline(in, line);) {
        line = rest(line, 0);
        // Trailing carriage returns are dropped so a table with CRLF line ends parses the same.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The name is the text after the nine characters of "scenario "; step lines before the
        // first scenario are ignored.
        if (line.rfind("scenario ", 0) == 0)
            scenarios.push_back({line.substr(9), {}});
        else if (!scenarios.empty())
            scenarios.back().steps.push_back(line);
    }
    return scenarios;
}

// A frame of length bytes of the low byte of fill that begins with the JPEG start bytes 0xFF 0xD8,
// the pair the "jpeg" check and the race test look for.
std::vector<uint8_t> frame(int32_t length, int32_t fill)
{
    std::vector<uint8_t> data(static_cast<size_t>(length), static_cast<uint8_t>(fill));
    data[0] = 0xFF;
    data[1] = 0xD8;
    return data;
}

// What a native answered, in the forms the table checks.
struct Answer {
    // Int and Bool answers both keep their value in i; Float uses f; Bytes, Ints and Text use
    // their vectors or string, with isNull set when the native returned null.
    enum Kind { None, Int, Bool, Float, Bytes, Ints, Text } kind = None;
    int64_t i = 0;
    float f = 0;
    bool isNull = false;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> ints;
    std::string text;
};

// Standard output goes to a file for the whole run, so that no line the EDSDK thread writes is lost
// while a step looks at what came so far; the file is copied to standard error at the end.
class Output {
public:
    static void begin()
    {
        // Text buffered before the redirect is flushed first so it still reaches the terminal.
        std::fflush(stdout);
        char name[] = "/tmp/canon_scenarios_XXXXXX";
        fd() = mkstemp(name);
        ASSERT_GE(fd(), 0);
        // The name is unlinked at once, so the file exists only through its descriptors and
        // vanishes when they close.
        unlink(name);
        // The real standard output is kept so end can restore it.
        saved() = dup(1);
        dup2(fd(), 1);
    }

    static void end()
    {
        std::fflush(stdout);
        // Standard output is restored before the captured text is replayed to standard error, so
        // the replay is not written back into the file.
        dup2(saved(), 1);
        close(saved());
        std::string all = read_from(0);
        std::fputs(all.c_str(), stderr);
        close(fd());
    }

    // The whole lines written since the last call.
    static std::vector<std::string> lines()
    {
        std::fflush(stdout);
        std::string text = read_from(offset());
        // Only text up to the last newline is taken; a line still being written stays unread until
        // a later call, because the offset moves only past that newline.
        size_t end = text.rfind('\n');
        std::vector<std::string> result;
        if (end == std::string::npos)
            return result;
        offset() += static_cast<off_t>(end + 1);
        std::istringstream in(text.substr(0, end + 1));
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

private:
    // Function-local statics hold state shared by all the static members, without definitions
    // outside the class.
    static int& fd()
    {
        static int value = -1;
        return value;
    }
    static int& saved()
    {
        static int value = -1;
        return value;
    }
    static off_t& offset()
    {
        static off_t value = 0;
        return value;
    }
    static std::string read_from(off_t at)
    {
        std::string text;
        char buf[4096];
        // pread leaves the file offset alone; that offset is shared with descriptor 1 after dup2,
        // so moving it would make later stdout writes land in the wrong place.
        for (ssize_t n; (n = pread(fd(), buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

class ScenarioRun {
public:
    // A session a scenario left open is closed here, so the next scenario starts without it.
    ~ScenarioRun() { close_opened(); }

    void all(const Scenario& s)
    {
        for (const std::string& step : s.steps) {
            // Each failure message names the step that was running.
            SCOPED_TRACE("at \"" + step + "\"");
            run(step);
            // A failed ASSERT inside a step only returns from the helper it is in, so the
            // remaining steps are skipped here.
            if (testing::Test::HasFatalFailure())
                return;
        }
    }

private:
    // Set by camera, open and DoOpenSession steps; "use" may put any number into session, such as
    // a handle that was never opened.
    jint camera = 0;
    jint session = 0;
    bool opened = false;
    bool fetched = false;
    // A copy of the last fetched frame, taken because the array itself belongs to the session and
    // is reused by the next fetch.
    std::vector<uint8_t> fetchedBytes;
    // Call-log text and bridge log lines collected since the last mark.
    std::string calls;
    std::vector<std::string> log;

    void close_opened()
    {
        if (opened)
            Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), session);
        opened = false;
    }

    // The bridge's lines written since the last look: "<time>  CanonEds: message".
    const std::vector<std::string>& logged()
    {
        for (const std::string& line : Output::lines()) {
            size_t at = line.find("CanonEds: ");
            if (at != std::string::npos)
                log.push_back(line.substr(at + 10));
        }
        return log;
    }

    const std::string& logged_calls()
    {
        char* text = edssim_take_call_log();
        calls += text;
        std::free(text);
        return calls;
    }

    void mark()
    {
        // Both sources are drained before clearing, so expectations after a mark see only what
        // came after it.
        logged_calls();
        logged();
        calls.clear();
        log.clear();
    }

    void new_camera(int32_t subtype, const std::string& model)
    {
        close_opened();
        // Each camera step starts from a fresh simulator holding exactly one camera.
        edssim_reset();
        edssim_add_camera(model.c_str(), static_cast<EdsUInt32>(subtype));
        RemoteArray* list = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(),
                                                                                       env());
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->length, 1);
        camera = static_cast<jint*>(list->data)[0];
        freeIntArray(list);
        mark();
    }

    void run(const std::string& line)
    {
        std::vector<std::string> w = words(line);
        const std::string& op = w[0];
        if (op == "camera") {
            new_camera(number(w[1]), rest(line, 2));
        } else if (op == "open") {
            new_camera(number(w[1]), rest(line, 2));
            session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(),
                                                                                 camera);
            ASSERT_NE(session, 0) << "the session did not open";
            opened = true;
            mark();
        } else if (op == "use") {
            session = number(w[1]);
        } else if (op == "sim") {
            sim(w, line);
        } else if (op == "call") {
            call(line);
        } else if (op == "expect") {
            expect(w, line);
        } else if (op == "await") {
            // The message is the text after the first two words; the log is polled every 10 ms,
            // and the step fails fatally after 10 seconds.
            std::string message = rest(line, 2);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                const auto& lines = logged();
                if (std::find(lines.begin(), lines.end(), message) != lines.end())
                    break;
                ASSERT_LT(std::chrono::steady_clock::now(), end) << "never logged: " << message;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (op == "mark") {
            mark();
        } else if (op == "race") {
            // The round count is the step's third word.
            race(number(w[2]));
        } else {
            FAIL() << "unknown step";
        }
    }

    void sim(const std::vector<std::string>& w, const std::string& line)
    {
        const std::string& what = w[1];
        if (what == "property") {
            // Every sim step acts on simulator camera 1, the one camera a camera or open step
            // leaves in the simulator.
            edssim_set_property(1, number(w[2]), static_cast<EdsDataType>(number(w[3])),
                                number(w[4]));
        } else if (what == "text") {
            edssim_set_property_text(1, number(w[2]), rest(line, 3).c_str());
        } else if (what == "size") {
            edssim_set_property_size(1, number(w[2]), static_cast<EdsDataType>(number(w[3])),
                                     number(w[4]));
        } else if (what == "desc") {
            std::vector<EdsInt32> values;
            // The description values are all words from the fourth on.
            for (size_t i = 3; i < w.size(); ++i)
                values.push_back(number(w[i]));
            edssim_set_property_desc(1, number(w[2]), values.data(),
                                     static_cast<int>(values.size()));
        } else if (what == "fail") {
            edssim_fail(w[2].c_str(), number(w[3]), number(w[4]), number(w[5]));
        } else if (what == "stale") {
            edssim_set_stale_reads(1, number(w[2]), number(w[3]));
        } else if (what == "frame") {
            std::vector<uint8_t> data = frame(number(w[2]), number(w[3]));
            edssim_queue_evf_frame(1, data.data(), static_cast<EdsUInt32>(data.size()));
        } else if (what == "state-event") {
            edssim_raise_state_event(1, number(w[2]), number(w[3]));
        } else if (what == "remove") {
            edssim_remove_camera(1);
        } else if (what == "remove-at") {
            edssim_remove_camera_at(1, w[2].c_str(), number(w[3]));
        } else {
            FAIL() << "unknown sim step";
        }
    }

    Answer invoke(const std::vector<std::string>& w)
    {
        const std::string& name = w[1];
        // The handle is read before DoOpenSession may replace it, so the other natives get the
        // session current at the step's start.
        jint s = session;
        Answer a;
        auto integer = [&](int64_t v) {
            a.kind = Answer::Int;
            a.i = v;
        };
        auto boolean = [&](bool v) {
            a.kind = Answer::Bool;
            a.i = v;
        };
        auto real = [&](float v) {
            a.kind = Answer::Float;
            a.f = v;
        };
        if (name == "DoOpenSession") {
            session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(),
                                                                                 camera);
            // A failed open gives 0 and leaves nothing for the destructor to close.
            opened = session != 0;
            integer(session);
        } else if (name == "CloseSession") {
            // Cleared before the call so the destructor does not close the same handle again,
            // whatever the native answers.
            opened = false;
            integer(Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), s));
        } else if (name == "ExtendShutdownTimer") {
            Java_com_brelon_camera_canon_CanonEdsWrapper_ExtendShutdownTimer(env(), env(), s);
        } else if (name == "DoStartLiveView") {
            integer(Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(env(), env(), s));
        } else if (name == "DoStopLiveView") {
            integer(Java_com_brelon_camera_canon_CanonEdsWrapper_DoStopLiveView(env(), env(), s));
        } else if (name == "DoGetLiveViewImageData") {
            RemoteArray* array =
                Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(env(), env(),
                                                                                    s);
            // The array is copied and not freed, since the kept live-view array belongs to the
            // session.
            a.kind = Answer::Bytes;
            a.isNull = array == nullptr;
            if (array) {
                auto* data = static_cast<uint8_t*>(array->data);
                a.bytes.assign(data, data + array->length);
            }
            fetched = !a.isNull;
            fetchedBytes = a.bytes;
        } else if (name == "SetLiveViewZoom") {
            Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoom(env(), env(), s,
                                                                         number(w[2]) != 0);
        } else if (name == "IsLiveViewZoom") {
            boolean(Java_com_brelon_camera_canon_CanonEdsWrapper_IsLiveViewZoom(env(), env(), s));
        } else if (name == "SetLiveViewZoomPosition") {
            Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoomPosition(
                env(), env(), s, std::strtof(w[2].c_str(), nullptr),
                std::strtof(w[3].c_str(), nullptr));
        } else if (name == "GetLiveViewZoomPositionX") {
            real(Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(env(), env(),
                                                                                       s));
        } else if (name == "GetLiveViewZoomPositionY") {
            real(Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionY(env(), env(),
                                                                                       s));
        } else if (name == "DriveFocus") {
            Java_com_brelon_camera_canon_CanonEdsWrapper_DriveFocus(env(), env(), s, number(w[2]));
        } else if (name == "GetSetting") {
            integer(Java_com_brelon_camera_canon_CanonEdsWrapper_GetSetting(env(), env(), s,
                                                                            number(w[2])));
        } else if (name == "SetSetting") {
            boolean(Java_com_brelon_camera_canon_CanonEdsWrapper_SetSetting(
                env(), env(), s, number(w[2]), number(w[3])));
        } else if (name == "GetSettingOptions") {
            RemoteArray* array = Java_com_brelon_camera_canon_CanonEdsWrapper_GetSettingOptions(
                env(), env(), s, number(w[2]));
            a.kind = Answer::Ints;
            a.isNull = array == nullptr;
            if (array) {
                auto* data = static_cast<int32_t*>(array->data);
                a.ints.assign(data, data + array->length);
                // Option lists, unlike frames, are the caller's to free.
                freeIntArray(array);
            }
        } else if (name == "GetFirmwareVersion") {
            char* text = Java_com_brelon_camera_canon_CanonEdsWrapper_GetFirmwareVersion(env(),
                                                                                         env(), s);
            a.kind = Answer::Text;
            a.isNull = text == nullptr;
            if (text)
                a.text = text;
            // The text is copied into the answer before being freed.
            std::free(text);
        } else {
            // A non-fatal failure: the step goes on, and any "=>" check compares against an empty
            // answer.
            ADD_FAILURE() << "unknown native " << name;
        }
        return a;
    }

    void call(const std::string& line)
    {
        size_t arrow = line.find("=>");
        Answer a = invoke(words(line.substr(0, arrow)));
        // A call with no "=>" only runs the native; its answer is not checked.
        if (arrow == std::string::npos)
            return;
        std::string expected = rest(line.substr(arrow + 2), 0);
        std::vector<std::string> w = words(expected);
        const std::string& form = w[0];
        if (form == "null") {
            // null is checked for any kind; a native with no return value never reports null.
            EXPECT_TRUE(a.isNull);
        } else if (form == "true" || form == "false") {
            ASSERT_EQ(a.kind, Answer::Bool);
            EXPECT_EQ(a.i != 0, form == "true");
        } else if (form == "nonzero") {
            EXPECT_NE(a.i, 0);
        } else if (form == "jpeg") {
            ASSERT_FALSE(a.isNull);
            ASSERT_GT(a.bytes.size(), 2u);
            EXPECT_EQ(a.bytes[0], 0xFF);
            EXPECT_EQ(a.bytes[1], 0xD8);
        } else if (form == "array") {
            ASSERT_FALSE(a.isNull);
            EXPECT_EQ(a.bytes.size(), static_cast<size_t>(number(w[1])));
        } else if (form == "ints") {
            ASSERT_FALSE(a.isNull);
            std::vector<int32_t> values;
            for (size_t i = 1; i < w.size(); ++i)
                values.push_back(number(w[i]));
            EXPECT_EQ(a.ints, values);
        } else if (form == "text") {
            ASSERT_FALSE(a.isNull);
            EXPECT_EQ(a.text, rest(expected, 1));
        } else if (a.kind == Answer::Float) {
            // "~0.25" accepts within 1e-3, while a plain "0.25" must match exactly.
            bool near = form[0] == '~';
            float value = std::strtof(form.c_str() + (near ? 1 : 0), nullptr);
            EXPECT_NEAR(a.f, value, near ? 1e-3 : 0.0);
        } else {
            // Any other form is an integer compared with the Int answer, e.g. "=> 0x82" against
            // 130.
            EXPECT_EQ(a.i, number(form));
        }
    }

    void expect(const std::vector<std::string>& w, const std::string& line)
    {
        const std::string& what = w[1];
        if (what == "byte") {
            ASSERT_TRUE(fetched) << "no array fetched";
            size_t index = static_cast<size_t>(number(w[2]));
            // The index must lie inside the copy of the last non-null frame.
            ASSERT_LT(index, fetchedBytes.size());
            EXPECT_EQ(fetchedBytes[index], static_cast<uint8_t>(number(w[3])));
        } else if (what == "property") {
            EXPECT_EQ(edssim_property(1, number(w[2])), static_cast<EdsUInt32>(number(w[3])));
        } else if (what == "calls") {
            const std::string& all = logged_calls();
            // "calls count N <prefix>" counts call-log lines that start with the prefix; "calls
            // has <prefix>" needs at least one, and any other third word needs none.
            bool counting = w[2] == "count";
            std::string text = rest(line, counting ? 4 : 3);
            size_t n = 0;
            std::istringstream in(all);
            for (std::string call; std::getline(in, call);)
                n += call.rfind(text, 0) == 0;
            if (counting)
                EXPECT_EQ(n, static_cast<size_t>(number(w[3]))) << all;
            else
                EXPECT_EQ(n > 0, w[2] == "has") << all;
        } else if (what == "log") {
            const std::vector<std::string>& lines = logged();
            std::string joined;
            for (const auto& l : lines)
                joined += l + "\n";
            // "log count N <prefix>" counts lines by prefix; any other form needs one log line
            // equal to the text after the first three words.
            if (w[2] == "count") {
                std::string text = rest(line, 4);
                size_t n = 0;
                for (const auto& l : lines)
                    n += l.rfind(text, 0) == 0;
                EXPECT_EQ(n, static_cast<size_t>(number(w[3]))) << joined;
            } else {
                std::string text = rest(line, 3);
                EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end()) << joined;
            }
        } else {
            FAIL() << "unknown expectation";
        }
    }

    // Three threads fetch frames from one session while a fourth closes it, round after round,
    // as three connections of the helper process might. Every answer is read whole after the
    // call, as the channel sends it, so a freed array shows (under AddressSanitizer).
    void race(int rounds)
    {
        // A fixed seed makes the close delays the same on every run.
        std::mt19937 random(1);
        for (int round = 0; round < rounds; ++round) {
            new_camera(1, "Canon EOS 50D");
            jint s = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(),
                                                                                camera);
            ASSERT_NE(s, 0);
            ASSERT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(env(), env(), s),
                      0);
            std::atomic<bool> go{false};
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&] {
                    // All four threads spin until go is set, so the fetches and the close start
                    // together.
                    while (!go.load()) {
                    }
                    for (int i = 0; i < 50; ++i) {
                        RemoteArray* frame =
                            Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(
                                env(), env(), s);
                        if (!frame)
                            continue;
                        auto* data = static_cast<const uint8_t*>(frame->data);
                        unsigned sum = 0;
                        // Every byte is read, so a fetch that returned a freed array is caught by
                        // AddressSanitizer.
                        for (int32_t k = 0; k < frame->length; ++k)
                            sum += data[k];
                        // A frame counts as wrong if it is shorter than 2 bytes, lacks the JPEG
                        // start bytes, or sums to zero.
                        if (frame->length < 2 || data[0] != 0xFF || data[1] != 0xD8 || sum == 0)
                            wrong.fetch_add(1);
                    }
                });
            }
            // The close waits 0 to 499 microseconds, so it lands at different points among the
            // fetches from round to round.
            int delay = static_cast<int>(random() % 500);
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                if (Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), s) != 0)
                    wrong.fetch_add(1);
            });
            go = true;
            for (auto& t : threads)
                t.join();
            ASSERT_EQ(wrong.load(), 0) << "round " << round;
            // Once the session is closed, fetching with its old handle must give null.
            EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(env(),
                                                                                          env(), s),
                      nullptr);
        }
    }
};

class CanonScenario : public testing::TestWithParam<Scenario> {
protected:
    static void SetUpTestSuite()
    {
        // Standard output is captured before the SDK starts, so no line written by the EDSDK
        // thread goes uncaptured.
        Output::begin();
        Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(env(), env());
    }
    static void TearDownTestSuite() { Output::end(); }
};

TEST_P(CanonScenario, Runs)
{
    ScenarioRun run;
    run.all(GetParam());
}

// A test name from a scenario's words: letters and digits, the words joined by underscores.
std::string test_name(const testing::TestParamInfo<Scenario>& info)
{
    std::string name;
    bool gap = false;
    for (char c : info.param.name) {
        // For "live view zoom (50D)" the result is "live_view_zoom_50D"; characters before the
        // first letter or digit add no underscore.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !name.empty())
                name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

// Scenarios show by name in the test's messages.
void PrintTo(const Scenario& s, std::ostream* os) { *os << '"' << s.name << '"'; }

// The table is read once, as the suite is registered.
INSTANTIATE_TEST_SUITE_P(Table, CanonScenario, testing::ValuesIn(load()), test_name);

} // namespace
