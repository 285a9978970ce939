#include "ExportSettings.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "CamHelper.h"
#include "carbon_process.h"

namespace {

const unsigned kQuickTime = 30;
const unsigned kProcessLog = 0; // "CamHelper"
const int32_t kMaxString = 2048;
// Settings containers are a few hundred bytes; a larger file is not one.
const int32_t kMaxSettingsFile = 16 << 20;

// An int32 length, then that many bytes: a new string, or null (logged) for a length above the
// limit or below zero, or no memory; the text is then left in the stream.
char* readRequestString(int socket)
{
    int32_t n = readInt(socket);
    if (n > kMaxString || n < 0) {
        rdebug(kProcessLog, "readString %d > MAX_STRING\n", n);
        return nullptr;
    }
    auto* text = static_cast<char*>(std::calloc(size_t(n) + 1, 1));
    if (!text) {
        rdebug(kProcessLog, "readString malloc(%d) failed\n", n + 1);
        return nullptr;
    }
    if (n > 0)
        recv(socket, text, size_t(n), MSG_WAITALL);
    return text;
}

void freeRequest(const ExportSettingsRequest& r)
{
    std::free(r.settingsPath);
    std::free(r.fallbackSettingsPath);
    std::free(r.moviePath);
}

const char* shown(const char* s) { return s ? s : "(null)"; }

// Posted events wait here for the main thread, in the order they were posted. One idle source
// drains them; since a source is never dispatched again while its callback runs, a dialog's own
// loop does not start the next request's dialog before the first one closes.
std::mutex& queueMutex = *new std::mutex;
std::deque<ExportEvent*>& queue = *new std::deque<ExportEvent*>;
bool drainScheduled = false;

gboolean drain(gpointer)
{
    for (;;) {
        ExportEvent* event;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (queue.empty()) {
                drainScheduled = false;
                return G_SOURCE_REMOVE;
            }
            event = queue.front();
            queue.pop_front();
        }
        QtAppEventHandler(nullptr, event, nullptr);
        delete static_cast<const ExportSettingsRequest*>(event->data);
        delete event;
    }
}

void postToMainThread(ExportEvent* event)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(event);
    if (!drainScheduled) {
        drainScheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

} // namespace

extern "C" void handleQuickTimeCallback(int socket)
{
    if (readByte(socket) != 1) {
        close(socket); // ignored: nothing is ever sent on it
        return;
    }
    char* settingsPath = readRequestString(socket);
    char* fallbackSettingsPath = readRequestString(socket);
    char* moviePath = readRequestString(socket);
    bool load = readByte(socket) != 0;
    getExportSettings(socket, settingsPath, fallbackSettingsPath, moviePath, load);
}

int getExportSettings(int socket, char* settingsPath, char* fallbackSettingsPath, char* moviePath,
                      bool load)
{
    ExportSettingsRequest request{socket, settingsPath, fallbackSettingsPath, moviePath, load};
    auto* copy = new (std::nothrow) ExportSettingsRequest(request);
    auto* event = copy ? new (std::nothrow)
                             ExportEvent{kExportEventClass, kExportEventKind, copy, sizeof *copy}
                       : nullptr;
    if (!event) {
        // The request is dropped without a reply.
        delete copy;
        freeRequest(request);
        close(socket);
        return 0;
    }
    postToMainThread(event);
    return 0;
}

OSStatus QtAppEventHandler(void*, const ExportEvent* event, void*)
{
    rdebug(kQuickTime, "\n-------------------------------------\n");
    rdebug(kQuickTime, "QtAppEventHandler GOT MESSAGE");
    if (!event || event->eventClass != kExportEventClass || event->eventKind != kExportEventKind ||
        !event->data || event->size != sizeof(ExportSettingsRequest))
        return 0;
    ExportSettingsRequest request;
    std::memcpy(&request, event->data, sizeof request);
    doExportSettings(request);
    return 0;
}

bool doExportSettings(const ExportSettingsRequest& request)
{
    EnterMovies();
    std::fprintf(stderr, "getExportSettings(%s, %s, %s)\n", shown(request.settingsPath),
                 shown(request.fallbackSettingsPath), shown(request.moviePath));
    bool ok = false;
    short movieRefNum = 0, resId = 0;
    ComponentInstance exporter = 0;
    QTAtomContainer container = nullptr;
    Movie movie = GetMovieFromFile(request.moviePath, &movieRefNum, &resId);
    if (movie) {
        OSErr err = OpenADefaultComponent(MovieExportType, MovieFileType, &exporter);
        if (err != noErr) {
            std::printf("OpenADefaultComponent failed %d\n", err);
            std::fflush(stdout);
            exporter = 0;
        } else {
            if (request.load) {
                loadAtomContainer(request.settingsPath, &container);
                if (!container)
                    loadAtomContainer(request.fallbackSettingsPath, &container);
                if (container)
                    MovieExportSetSettingsFromAtomContainer(exporter, container);
            }
            ProcessSerialNumber psn;
            if (GetCurrentProcess(&psn) == noErr)
                SetFrontProcess(&psn);
            Boolean cancelled = true;
            ComponentResult result = MovieExportDoUserDialog(exporter, movie, nullptr, 0,
                                                             GetMovieDuration(movie), &cancelled);
            if (result == noErr && !cancelled) {
                QTDisposeAtomContainer(container);
                container = nullptr;
                MovieExportGetSettingsAsAtomContainer(exporter, &container);
                saveAtomContainer(container, request.settingsPath);
                saveAtomContainer(container, request.fallbackSettingsPath);
                ok = true;
            }
        }
        CloseMovieFile(movieRefNum);
        DisposeMovie(movie);
    }
    if (exporter)
        CloseComponent(exporter);
    QTDisposeAtomContainer(container);
    writeByte(request.socket, kQuickTime);
    writeByte(request.socket, 1);
    writeByte(request.socket, ok ? 1 : 0);
    // The connection has served its one request.
    close(request.socket);
    freeRequest(request);
    return ok;
}

Movie GetMovieFromFile(const char* path, short* movieRefNum, short* resId)
{
    *movieRefNum = 0;
    *resId = 0;
    if (!path)
        return nullptr;
    FSSpec spec;
    OSErr err = NativePathNameToFSSpec(path, &spec, 0);
    if (err != noErr && err != fnfErr)
        return nullptr;
    short ref = 0;
    if (OpenMovieFile(&spec, &ref, fsCurPerm) != noErr)
        return nullptr;
    Movie movie = nullptr;
    short id = 0;
    NewMovieFromFile(&movie, ref, &id, nullptr, newMovieActive, nullptr);
    if (!movie) {
        CloseMovieFile(ref);
        return nullptr;
    }
    *movieRefNum = ref;
    *resId = id;
    return movie;
}

int loadAtomContainer(const char* path, QTAtomContainer* container)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || int32_t(st.st_size) <= 0)
        return 0;
    if (st.st_size > kMaxSettingsFile)
        return 1;
    FILE* file = std::fopen(path, "r");
    if (!file)
        return 1;
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (got != bytes.size())
        return 1; // the file changed while being read
    Handle h = nullptr;
    if (PtrToHand(bytes.data(), &h, long(bytes.size())) != noErr)
        return 1;
    *container = h;
    return 0;
}

int saveAtomContainer(QTAtomContainer container, const char* path)
{
    long size = GetHandleSize(container);
    if (size <= 0)
        return 0;
    if (!path)
        return 1;
    // Written beside the file and renamed over it, so that a failed write leaves it as it was.
    std::string temp;
    int fd = qt::createFileBeside(path, temp);
    if (fd < 0)
        return 1;
    const char* bytes = *container;
    long done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    bool written = done == size && close(fd) == 0;
    if (done != size)
        close(fd);
    if (!written || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return 1;
    }
    return 0;
}
