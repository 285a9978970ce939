// libFuzzer target: arbitrary bytes as everything a client sends on one connection of a channel
// (FUZZ_CHANNEL names its entry point), served in this process against the stand-ins. Whatever the
// bytes ask, the channel must read them to their end, answer without touching freed or foreign
// memory, and end. Each input's handles count from 1, and what it opened is closed after it
// (input_handles.h), so that an input means the same alone or amid a run.
//
// The fuzzer works in a scratch folder of its own, removed when it ends: relative paths in the
// requests (shots, settings files) land there, and its link "maid" leads to the simulated MAID
// module's folder, so that a Nikon request names the module folder as "maid". It also holds
// "movie.mov" and "settings" for export-settings requests (export_fixtures.h). Paths on the command
// line are taken as given from the folder the fuzzer was started in; the fuzz-<n>.log files of
// -jobs, which libFuzzer names itself, land in the scratch folder and go with it.
#include "CamHelper.h"
#include "CanonRemote.h"
#include "ExportEvent.h"
#include "NikonRemote.h"
#include "QTKitRemote.h"
#include "QuickTimeRemote.h"
#include "export_fixtures.h"
#include "input_handles.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string gScratch;

void remove_scratch()
{
    std::error_code ignored;
    fs::remove_all(gScratch, ignored); // the link "maid" goes, not what it leads to
}

// The command line with its paths made absolute (inputs, corpus folders, the artifact prefix and
// the like), and crash inputs kept where the fuzzer was started unless it is told otherwise: what
// libFuzzer reads and writes stays where the caller meant after the move to the scratch folder.
void absolute_paths(int* argc, char*** argv)
{
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    const std::string flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};
    bool prefixed = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && !arg.empty() && arg[0] != '-') {
            arg = fs::absolute(arg).string();
        } else {
            for (const std::string& flag : flags) {
                if (arg.starts_with(flag) && arg.size() > flag.size())
                    arg = flag + fs::absolute(arg.substr(flag.size())).string();
                prefixed = prefixed || (flag == flags[0] && arg.starts_with(flag));
            }
        }
        args.push_back(arg);
    }
    if (!prefixed)
        args.push_back(flags[0] + fs::current_path().string() + "/");
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();
}

void write_file(const std::string& path, const char* text)
{
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    char dir[] = "/tmp/camhelper-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    gScratch = dir;
    absolute_paths(argc, argv);
    fs::create_directory_symlink(MAID_MODULE_DIR, gScratch + "/maid");
    fs::current_path(gScratch);
    std::atexit(remove_scratch);

    // The video stand-in's device: a quick one, so that captures and size switches find their
    // frames at once. The EDSDK's and the MAID module's cameras are input_handles.h's.
    write_file("video.txt", "device video 64 48 1000 Cam\n");
    unsetenv("EDSDK_SIM_SCENARIO");
    setenv("QTKIT_CAPTURE_SIM_SCENARIO", (gScratch + "/video.txt").c_str(), 1);
    unsetenv("MAID_SIM_SCENARIO");
    // The export-settings service as the helper process installs it; without a display its dialog
    // cannot be shown, so every request is answered at once.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    InstallApplicationEventHandler(QtAppEventHandler, std::size(kQtEvents), kQtEvents, nullptr);
    make_export_fixtures();
    // The bridge's lines and the channels' would drown the fuzzer's own.
    if (!std::getenv("CAMHELPER_FUZZ_LOG")) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    // The whole request stream is there before the channel starts, then its end; the channel's
    // end never blocks, so replies that nobody reads are dropped instead of filling the pair.
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    nikon_input_begin();
    canon_input_begin();
    video_input_begin();
    FUZZ_CHANNEL(fds[1]); // closes its end, or hands it on with an export-settings request
    // A posted export-settings request is answered on this (the main) thread's loop, and its
    // connection closed.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    close(fds[0]);
    nikon_input_end();
    canon_input_end();
    video_input_end();
    return 0;
}
