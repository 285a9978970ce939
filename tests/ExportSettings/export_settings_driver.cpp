// Drives the export-settings service as the helper process runs it: each request travels over a
// real socket pair to handleQuickTimeCallback on a connection thread of its own, while the main
// thread runs the GTK loop (a plain GLib loop without a display) in which the dialog appears.
//
//   export_settings_driver settings fallback movie load [settings fallback movie load ...]
//
// All requests are sent at once, in order. Each reply is printed as "reply <n> <b0> <b1> <b2>",
// or "reply <n> none" when the connection ends without one; the driver ends once every connection
// has answered or ended.
#include <glib.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ExportEvent.h"

namespace {

std::atomic<int> pending{0};
GMainLoop* plainLoop = nullptr;
bool withDisplay = false;

void sendAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= size_t(w);
    }
}

void sendString(int fd, const std::string& s)
{
    uint32_t n = uint32_t(s.size());
    unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    sendAll(fd, len, 4);
    sendAll(fd, s.data(), s.size());
}

gboolean quit(gpointer)
{
    if (withDisplay)
        gtk_main_quit();
    else
        g_main_loop_quit(plainLoop);
    return G_SOURCE_REMOVE;
}

void client(int index, int fd)
{
    unsigned char reply[3];
    size_t got = 0;
    while (got < 3) {
        ssize_t n = read(fd, reply + got, 3 - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got == 3)
        std::printf("reply %d %d %d %d\n", index, reply[0], reply[1], reply[2]);
    else
        std::printf("reply %d none\n", index);
    std::fflush(stdout);
    close(fd);
    if (--pending == 0)
        g_idle_add(quit, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: %s settings fallback movie load [...]\n", argv[0]);
        return 2;
    }
    // As the helper process's start-up does.
    InstallApplicationEventHandler(QtAppEventHandler, std::size(kQtEvents), kQtEvents, nullptr);
    withDisplay = gtk_init_check(&argc, &argv);
    std::fprintf(stderr, "driver: %s\n", withDisplay ? "display" : "no display");
    int requests = (argc - 1) / 4;
    pending = requests;
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return 2;
        char** a = argv + 1 + 4 * i;
        unsigned char method = 1;
        sendAll(pair[0], &method, 1);
        sendString(pair[0], a[0]);
        sendString(pair[0], a[1]);
        sendString(pair[0], a[2]);
        unsigned char load = unsigned(std::atoi(a[3])) != 0;
        sendAll(pair[0], &load, 1);
        // The connection's task reads the request and hands it to the main thread, as the helper
        // process's server does; it ends once the request is posted.
        std::thread(handleQuickTimeCallback, pair[1]).join();
        threads.emplace_back(client, i + 1, pair[0]);
    }
    if (withDisplay) {
        gtk_main();
    } else {
        plainLoop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(plainLoop);
        g_main_loop_unref(plainLoop);
    }
    for (auto& t : threads)
        t.join();
    return 0;
}
