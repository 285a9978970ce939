#include "replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace replace_file {
namespace {

// The temporary files under way, each path formatted ahead so that a signal handler only has to
// unlink it. A slot is free (0), being filled (1) or armed (2).
struct Slot {
    std::atomic<int> state{0};
    char path[PATH_MAX]{};
};
constexpr int kSlots = 16;
// Initialized when the program is loaded (zero pages), not by code at start-up that touches them.
constinit Slot slots[kSlots];

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ};

// Async-signal-safe: atomics and unlink only.
void removeArmed()
{
    for (Slot& s : slots)
        if (s.state.load() == 2)
            unlink(s.path);
}

void onSignal(int sig)
{
    int saved = errno;
    removeArmed();
    // SA_RESETHAND has put the default action back and SA_NODEFER lets it act at once.
    raise(sig);
    errno = saved;
}

void installCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(removeArmed);
        for (int sig : kSignals) {
            struct sigaction old {};
            // A signal the process ignores or handles itself is left alone.
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
                (old.sa_flags & SA_SIGINFO))
                continue;
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(sig, &sa, nullptr);
        }
    });
}

int arm(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1; // too long to keep: only the next run's clean-up will find it
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (slots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            slots[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void disarm(Replacement& r)
{
    if (r.slot >= 0)
        slots[r.slot].state.store(0);
    r.slot = -1;
}

void splitPath(const std::string& path, std::string& folder, std::string& name)
{
    size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary name keeps at most 40 bytes of the name, cut at a UTF-8 character's start, so
    // that with the dot, the process id, the counter and ".part" it stays a valid name of at most
    // 63 bytes, the longest name an FSSpec record holds.
    constexpr size_t kKept = 40;
    if (name.size() > kKept) {
        size_t cut = kKept;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
}

// ".<name>.<pid>.<n>.part": the process id, or 0 when `entry` is not such a name.
pid_t ownerOf(const char* entry, const std::string& name)
{
    size_t len = std::strlen(entry);
    if (len < name.size() + 9 || entry[0] != '.' ||
        std::memcmp(entry + 1, name.data(), name.size()) != 0 || entry[name.size() + 1] != '.' ||
        std::strcmp(entry + len - 5, ".part") != 0)
        return 0;
    const char* p = entry + name.size() + 2;
    const char* end = entry + len - 5;
    long pid = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9' && pid < INT_MAX / 10)
        pid = pid * 10 + (*p++ - '0');
    if (p == digits || p >= end || *p != '.')
        return 0;
    const char* counter = ++p;
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    return p == end && p != counter ? pid_t(pid) : 0;
}

// Removes the temporary files of `name` in `folder` whose process is gone.
void clearStale(const std::string& folder, const std::string& name)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    const pid_t self = getpid();
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            continue;
        pid_t pid = ownerOf(e->d_name, name);
        if (pid <= 0 || pid == self || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

// Whether a file can be created in the folder of `path` (errno tells why not).
bool folderWritable(const std::string& path)
{
    std::string folder, name;
    splitPath(path, folder, name);
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether a rename over the existing file `file` (its status in `st`) would be refused for the
// sticky bit of its folder (a shared folder such as /tmp): there only the file's owner, the
// folder's owner or root may replace it, whoever may write the file.
bool stickyRefuses(const std::string& file, const struct stat& st)
{
    std::string folder, name;
    splitPath(file, folder, name);
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0 || !(dir.st_mode & S_ISVTX))
        return false;
    const uid_t self = geteuid();
    return self != 0 && st.st_uid != self && dir.st_uid != self;
}

} // namespace

Refusal check(const std::string& path, std::string* target)
{
    std::string resolved = path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (target)
            *target = path;
        if (errno != ENOENT)
            return Refusal::folderNotWritable; // a folder that does not let us look
        return folderWritable(path) ? Refusal::none : Refusal::folderNotWritable;
    }
    if (S_ISLNK(st.st_mode)) {
        char buffer[PATH_MAX];
        if (!realpath(path.c_str(), buffer) || stat(buffer, &st) != 0)
            return Refusal::notRegular; // a link that leads nowhere
        resolved = buffer;
    }
    if (target)
        *target = resolved;
    if (!S_ISREG(st.st_mode))
        return Refusal::notRegular;
    if (faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return Refusal::readOnly;
    if (stickyRefuses(resolved, st))
        return Refusal::othersInStickyFolder;
    return folderWritable(resolved) ? Refusal::none : Refusal::folderNotWritable;
}

int begin(const std::string& path, Replacement& r, Refusal* why)
{
    r = Replacement{};
    Refusal refusal = check(path, &r.target);
    if (why)
        *why = refusal;
    if (refusal != Refusal::none)
        return -1;
    struct stat st;
    if (stat(r.target.c_str(), &st) == 0) {
        r.existed = true;
        r.mode = st.st_mode & 07777;
        r.uid = st.st_uid;
        r.gid = st.st_gid;
    }
    std::string folder, name;
    splitPath(r.target, folder, name);
    clearStale(folder, name);
    installCleanup();

    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = folder + "/." + name + "." + std::to_string(getpid()) + "." +
            std::to_string(counter++) + ".part";
        int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                      r.existed ? 0600 : 0666);
        if (fd >= 0) {
            r.temp = temp;
            r.slot = arm(temp);
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    if (why)
        *why = Refusal::folderNotWritable;
    return -1;
}

bool commit(Replacement& r)
{
    if (r.temp.empty()) {
        errno = EINVAL;
        return false;
    }
    // What stands at the target may have changed since the check.
    std::string target;
    Refusal now = check(r.target, &target);
    int err = now == Refusal::notRegular ? EEXIST
        : now == Refusal::readOnly       ? EACCES
        : now == Refusal::othersInStickyFolder ? EPERM
                                         : 0;
    int fd = err ? -1 : open(r.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!err && fd < 0)
        err = errno;
    if (fd >= 0) {
        struct stat st;
        if (r.existed && fstat(fd, &st) == 0) {
            // The owner where allowed (root), else the group where we are in it; chown clears
            // set-id bits, so the mode comes after.
            if ((st.st_uid != r.uid || st.st_gid != r.gid) && fchown(fd, r.uid, r.gid) != 0 &&
                st.st_gid != r.gid && fchown(fd, uid_t(-1), r.gid) != 0) {
            }
            if (fchmod(fd, r.mode) != 0)
                err = errno;
        }
        if (!err && fsync(fd) != 0)
            err = errno;
        close(fd);
    }
    if (!err && rename(r.temp.c_str(), r.target.c_str()) != 0)
        err = errno;
    if (err) {
        abandon(r);
        errno = err;
        return false;
    }
    disarm(r);
    r.temp.clear();
    return true;
}

void abandon(Replacement& r)
{
    disarm(r);
    if (!r.temp.empty())
        unlink(r.temp.c_str());
    r.temp.clear();
}

std::string refusalLine(const std::string& path, Refusal why, int err)
{
    switch (why) {
    case Refusal::notRegular:
        return "ERROR: The output " + path + " exists and is not a regular file\n";
    case Refusal::readOnly:
        return "ERROR: The output " + path + " is read-only\n";
    case Refusal::othersInStickyFolder:
        return "ERROR: The output " + path +
            " belongs to another user in a folder where only its owner may replace it\n";
    default:
        return "ERROR: Cannot create a file beside " + path + ": " + std::strerror(err) + "\n";
    }
}

} // namespace replace_file
