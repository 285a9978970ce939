/*
 * Thin wrappers call the bridge's JNI natives for module setup, camera counts, selection and
 * release, passing the global test environment as both environment and object. Lines diverts
 * standard output for its lifetime and keeps the bridge's lines, sending all other output on to
 * standard error. The remaining helpers drain the simulator's call log, count log lines by prefix,
 * build a bundle around a linked executable, and hand out empty folders under one per-process
 * temporary folder.
 */
#include "nikon_remote_fixture.h"

#include "maid_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace nikontest {

const std::filesystem::path kModuleExecutable = std::filesystem::path(MAID_MODULE_DIR) /
    "Type0001 Module.bundle/Contents/MacOS/Type0001 Module";

namespace {
JNIEnv* env() { return GetGlobalEnv(); }
} // namespace

jlong initialize(const std::string& dir, jint type)
{
    // The native receives a writable buffer of its own, not dir.
    std::string copy = dir;
    return Java_com_brelon_camera_nikon_NikonMaid_InitializeSDK(env(), env(), copy.data(), type);
}
jlong initialize() { return initialize(MAID_MODULE_DIR, kType0001); }
jint terminate(jlong module)
{
    return Java_com_brelon_camera_nikon_NikonMaid_TerminateSDK(env(), env(), module);
}
jint camera_count(jlong module)
{
    return Java_com_brelon_camera_nikon_NikonMaid_getCameraCount(env(), env(), module);
}
jint camera_type(jlong module, jint index)
{
    return Java_com_brelon_camera_nikon_NikonMaid_getCameraTypeAtIndex(env(), env(), module, index);
}
jlong select_camera(jlong module, jint index)
{
    return Java_com_brelon_camera_nikon_NikonMaid_selectCameraAtIndex(env(), env(), module, index);
}
void release_camera(jlong camera)
{
    Java_com_brelon_camera_nikon_NikonMaid_releaseCamera(env(), env(), camera);
}

Lines::Lines()
{
    testing::internal::CaptureStdout();
    capturing_ = true;
}

// A last take() routes what is still captured; the capture it restarted is then ended.
Lines::~Lines()
{
    if (capturing_)
        take();
    testing::internal::GetCapturedStdout();
}

std::vector<std::string> Lines::take()
{
    // Capture ends and restarts at once, so each call sees only the output since the previous one.
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    const std::string tag = "  NikonMaid: ";
    while (std::getline(in, line)) {
        // A line like "[stamp]  NikonMaid: Unsupported type!" yields "Unsupported type!".
        size_t at = line.find(tag);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + tag.size()));
        else if (line.rfind("NikonMaid: ", 0) == 0)
            lines.push_back(line); // printed directly, without time stamp
        else
            std::fprintf(stderr, "%s\n", line.c_str()); // the test framework's own output
    }
    return lines;
}

std::string take_call_log()
{
    char* log = maidsim_take_call_log();
    // The simulator hands over an allocated copy or null, and null becomes an empty string.
    std::string text = log ? log : "";
    std::free(log);
    return text;
}

int count_lines(const std::string& log, const std::string& prefix)
{
    int n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

void make_bundle(const std::filesystem::path& bundle, const std::filesystem::path& executable)
{
    std::filesystem::path macos = bundle / "Contents" / "MacOS";
    std::filesystem::create_directories(macos);
    // The link is named after the bundle without its extension, so "Type0001 Module.bundle" gives
    // "Type0001 Module". An existing link makes create_symlink throw.
    std::filesystem::create_symlink(executable, macos / bundle.stem());
}

std::filesystem::path temp_folder(const std::string& name)
{
    std::filesystem::path base = std::filesystem::temp_directory_path() /
        ("nikon_remote_test." + std::to_string(getpid()));
    std::filesystem::path folder = base / name;
    // Removing the folder first makes a reused name come back empty.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // This is built on the first call only, and its destructor removes the whole base at program
    // exit.
    static struct Cleanup {
        std::filesystem::path base;
        ~Cleanup() { std::filesystem::remove_all(base); }
    } cleanup{base};
    return folder;
}

} // namespace nikontest
