// The shared table of device lists and opened devices (device_cases.txt) against the helper build.
#include "capture_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace capture_test;
using ::testing::HasSubstr;

// Strips spaces and tabs from both ends; a line of only those gives the empty string.
std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// getline drops a trailing empty field, so one is added: a,b, splits into a, b and the empty
// string. An empty s gives no parts.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(trim(part));
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

// "<device> <text>": the stand-in's text for that device must be the rest; "-": nothing.
void check(const std::string& expected, char* (*query)(int))
{
    // A field of - leaves the query unasked.
    if (expected == "-")
        return;
    size_t space = expected.find(' ');
    // For 0 176 144 BGRA, the text for device 0 must be 176 144 BGRA; take frees it.
    EXPECT_EQ(take(query(std::stoi(expected.substr(0, space)))), expected.substr(space + 1));
}

// The seven fields are the scenario, the camera count, comma-separated names with null for an
// absent one, and the opened size as WxH or -. Then come the output attributes, the input
// connections, and ;-separated log lines, where those starting syslog are checked against the
// system log.
void run_case(const std::vector<std::string>& f)
{
    ASSERT_EQ(f.size(), 7u);
    ASSERT_TRUE(qtcapsim_load_scenario_text(f[0].c_str()));
    // Discards earlier system log text, so only this case's lines are checked.
    take(qtcapsim_take_system_log());
    testing::internal::CaptureStdout();

    int expected = std::stoi(f[1]);
    EXPECT_EQ(count(), expected);
    std::vector<std::string> names = f[2].empty() ? std::vector<std::string>{} : split(f[2], ',');
    ASSERT_EQ(names.size(), static_cast<size_t>(expected));
    for (int i = 0; i < expected; ++i) {
        if (names[i] == "null")
            EXPECT_EQ(name(i), std::nullopt);
        else
            EXPECT_EQ(name(i), names[i]);
    }
    EXPECT_EQ(name(-1), std::nullopt);
    EXPECT_EQ(name(expected), std::nullopt);
    // Indices -1 and count are out of range, so they get no name and a 0 handle.
    EXPECT_EQ(select(-1), 0);
    EXPECT_EQ(select(expected), 0);

    jlong camera = select(0);
    if (f[3] == "-") {
        EXPECT_EQ(camera, 0);
    } else {
        EXPECT_NE(camera, 0);
        size_t x = f[3].find('x');
        EXPECT_NE(await_frame(camera, std::stoi(f[3].substr(0, x)), std::stoi(f[3].substr(x + 1))),
                  nullptr);
    }
    check(f[4], qtcapsim_output_attributes);
    check(f[5], qtcapsim_input_connections);
    std::string logged = testing::internal::GetCapturedStdout();
    std::string system = take(qtcapsim_take_system_log());
    if (f[6] != "-") {
        for (const std::string& line : split(f[6], ';')) {
            if (line.rfind("syslog ", 0) == 0)
                EXPECT_THAT(system, HasSubstr(line.substr(7) + "\n"));
            else
                EXPECT_THAT(logged, HasSubstr("  QTKitCapture: " + line + "\n"));
        }
    }
    // Released even when select gave 0.
    release(camera);
    EXPECT_EQ(qtcapsim_running_sessions(), 0);
}

TEST(CaptureDeviceTableRemote, EveryCaseOfTheSharedTable)
{
    std::ifstream table(QTKITCAPTURE_CASES);
    ASSERT_TRUE(table) << QTKITCAPTURE_CASES;
    std::string line;
    int cases = 0;
    while (std::getline(table, line)) {
        // Blank lines and lines starting with # are skipped.
        if (trim(line).empty() || line[0] == '#')
            continue;
        SCOPED_TRACE(line);
        run_case(split(line, '|'));
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

} // namespace
