/*
 * Serves one export-settings request on the main thread. doExportSettings opens the movie and a
 * default movie exporter, and can seed the exporter with settings loaded from the settings file
 * or, when that gives nothing, from the fallback file. It then brings the process to the front and
 * runs the exporter's dialog. When the dialog is confirmed, the exporter's settings are saved to
 * both files. The three-byte reply is sent on the request's connection in every case, the
 * connection is closed and the request's strings are freed.
 */
#include "ExportSettings.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CamHelper.h"
#include "carbon_process.h"
#include "replace_file.h"

namespace {

void freeRequest(const ExportSettingsRequest& r)
{
    std::free(r.settingsPath);
    std::free(r.fallbackSettingsPath);
    std::free(r.moviePath);
}

const char* shown(const char* s) { return s ? s : "(null)"; }

} // namespace

bool doExportSettings(const ExportSettingsRequest& request)
{
    EnterMovies();
    std::fprintf(stderr, "getExportSettings(%s, %s, %s)\n", shown(request.settingsPath),
                 shown(request.fallbackSettingsPath), shown(request.moviePath));
    bool ok = false;
    short movieRefNum = 0, resId = 0;
    ComponentInstance exporter = 0;
    QTAtomContainer container = nullptr;
    // A null moviePath or a file that cannot be opened gives no movie; then no exporter is opened
    // and the reply carries 0.
    Movie movie = GetMovieFromFile(request.moviePath, &movieRefNum, &resId);
    if (movie) {
        OSErr err = OpenADefaultComponent(MovieExportType, MovieFileType, &exporter);
        if (err != noErr) {
            std::printf("OpenADefaultComponent failed %d\n", err);
            std::fflush(stdout);
            exporter = 0;
        } else {
            if (request.load) {
                // A missing, empty or unreadable settings file leaves container null, so the
                // fallback file is tried next; a container is applied only if one was loaded.
                loadAtomContainer(request.settingsPath, &container);
                if (!container)
                    loadAtomContainer(request.fallbackSettingsPath, &container);
                if (container)
                    MovieExportSetSettingsFromAtomContainer(exporter, container);
            }
            ProcessSerialNumber psn;
            if (GetCurrentProcess(&psn) == noErr)
                SetFrontProcess(&psn);
            // Starts as cancelled, so a dialog that fails without setting the flag is never taken
            // as confirmed.
            Boolean cancelled = true;
            ComponentResult result = MovieExportDoUserDialog(exporter, movie, nullptr, 0,
                                                             GetMovieDuration(movie), &cancelled);
            if (result == noErr && !cancelled) {
                // The container loaded for the dialog is dropped before the exporter fills a new
                // one, so only the dialog's settings are saved.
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
    // Module id, method id 1, then ok; this reply goes out even when the movie or exporter could
    // not be opened.
    writeByte(request.socket, QuickTime);
    writeByte(request.socket, 1);
    writeByte(request.socket, ok ? 1 : 0);
    // The connection has served its one request.
    close(request.socket);
    // Frees the three strings; the request itself is the caller's copy.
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
    // fnfErr is let through: the spec for a missing file can still be made, and OpenMovieFile then
    // decides.
    if (err != noErr && err != fnfErr)
        return nullptr;
    short ref = 0;
    if (OpenMovieFile(&spec, &ref, fsCurPerm) != noErr)
        return nullptr;
    Movie movie = nullptr;
    short id = 0;
    NewMovieFromFile(&movie, ref, &id, nullptr, newMovieActive, nullptr);
    // Only a null movie decides failure; the open file is closed then, so no file reference is
    // left behind.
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
    // A missing or empty file returns 0 with *container untouched, which doExportSettings reads as
    // "try the fallback".
    if (!path || stat(path, &st) != 0 || int32_t(st.st_size) <= 0)
        return 0;
    FILE* file = std::fopen(path, "r");
    if (!file)
        return 1;
    // Beyond the largest container the bytes do not matter: the exporter refuses a larger one
    // unread, as it refuses any other bytes that are no container.
    std::vector<char> bytes(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxExportSettingsSize + 1)));
    // Reads at most one byte past the largest container, e.g. a file far larger than
    // kMaxExportSettingsSize yields kMaxExportSettingsSize + 1 bytes for the exporter to refuse.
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
    // A container with no bytes writes nothing and counts as success, leaving the file as it was.
    if (size <= 0)
        return 0;
    if (!path)
        return 1;
    // Written beside the file and renamed over it, so that a failed write leaves it as it was; a
    // symbolic link is written through, and the file keeps its mode and owner.
    replace_file::Replacement file;
    int fd = replace_file::begin(path, file, nullptr);
    if (fd < 0)
        return 1;
    const char* bytes = *container;
    long done = 0;
    // Continues after partial writes and retries after EINTR; a zero or failed write ends the loop
    // with done short of size.
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // close is checked as well as the byte count; either failure abandons the replacement so the
    // old file stays.
    bool written = close(fd) == 0 && done == size;
    if (!written) {
        replace_file::abandon(file);
        return 1;
    }
    return replace_file::commit(file) ? 0 : 1;
}
