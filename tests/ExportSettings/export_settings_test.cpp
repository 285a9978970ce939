// The export-settings service without a display: atom containers, the exporter's settings, the
// settings files and the module-30 request over real sockets, answered on the main thread's loop.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ExportSettings.h"
#include "quicktime/atoms.h"

bool installExportSettingsHandler(); // install_handler.cpp

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/export_settings_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A one-frame QuickTime movie, written by ffmpeg.
std::string makeMovie(const TempDir& dir)
{
    std::string movie = dir / "m.mov";
    std::string command = "ffmpeg -v error -y -f lavfi -i color=red:size=64x48 -frames:v 1 "
                          "-c:v mjpeg '" +
        movie + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return movie;
}

void sendString(int fd, const std::string& s)
{
    uint32_t n = uint32_t(s.size());
    unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    ASSERT_EQ(write(fd, len, 4), 4);
    if (!s.empty()) {
        ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
    }
}

struct Request {
    unsigned char method = 1;
    std::string settings, fallback, movie;
    unsigned char load = 1;
};

// Sends a request on a new socket pair; pair[0] is the client's end, pair[1] the channel's.
void send_request(const Request& r, int pair[2])
{
    EXPECT_TRUE(installExportSettingsHandler());
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(write(pair[0], &r.method, 1), 1);
    sendString(pair[0], r.settings);
    sendString(pair[0], r.fallback);
    sendString(pair[0], r.movie);
    EXPECT_EQ(write(pair[0], &r.load, 1), 1);
}

// Sends a request and has a connection thread read it. Returns the client end.
int post(const Request& r)
{
    int pair[2];
    send_request(r, pair);
    std::thread(handleQuickTimeCallback, pair[1]).join();
    return pair[0];
}

// Turns the main loop until the connection has answered or ended; the reply's bytes.
std::vector<int> reply(int fd)
{
    std::vector<int> bytes;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        unsigned char b;
        ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
        if (n == 1) {
            bytes.push_back(b);
            continue;
        }
        if (n == 0)
            break; // closed
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    return bytes;
}

class ExportSettingsService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dialog cannot be shown here.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};

} // namespace

TEST(AtomContainer, ChildrenAndDataRoundTrip)
{
    QTAtomContainer c = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&c), noErr);
    QTAtom parent = 0;
    ASSERT_EQ(
        QTInsertChild(c, kParentAtomIsContainer, qt::fourcc("abcd"), 1, 0, 0, nullptr, &parent),
        noErr);
    const char data[] = "hello";
    ASSERT_EQ(QTInsertChild(c, parent, qt::fourcc("leaf"), 0, 0, 5, data, nullptr), noErr);
    ASSERT_EQ(QTInsertChild(c, parent, qt::fourcc("leaf"), 0, 0, 2, "xy", nullptr), noErr);
    EXPECT_EQ(QTInsertChild(c, parent, qt::fourcc("leaf"), 2, 0, 1, "z", nullptr),
              paramErr); // id taken
    parent = QTFindChildByID(c, kParentAtomIsContainer, qt::fourcc("abcd"), 1, nullptr);
    EXPECT_EQ(QTCountChildrenOfType(c, parent, qt::fourcc("leaf")), 2);
    short index = 0;
    QTAtom second = QTFindChildByID(c, parent, qt::fourcc("leaf"), 2, &index);
    ASSERT_NE(second, 0);
    EXPECT_EQ(index, 2);
    char out[8] = {0};
    long size = 0;
    ASSERT_EQ(QTCopyAtomDataToPtr(c, second, false, sizeof out, out, &size), noErr);
    EXPECT_EQ(std::string(out, size_t(size)), "xy");
    // The bytes are the published layout: header, root 'sean' holding everything.
    const auto* b = reinterpret_cast<const unsigned char*>(*c);
    long total = GetHandleSize(c);
    EXPECT_EQ(total, 12 + 20 + 20 + (20 + 5) + (20 + 2));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 16), 4), "sean");
    EXPECT_EQ((b[12] << 24) | (b[13] << 16) | (b[14] << 8) | b[15], total - 12);
    EXPECT_TRUE(QTAtomContainerIsValid(b, total));
    QTDisposeAtomContainer(c);
}

TEST(AtomContainer, DamagedBytesAreRefused)
{
    std::string good = exportSettingsToBytes(ExportSettings{});
    ASSERT_TRUE(QTAtomContainerIsValid(good.data(), long(good.size())));
    struct Case {
        const char* what;
        size_t at;
        unsigned char value;
    } cases[] = {
        {"root size beyond the bytes", 15, 0xFF},
        {"first child's size beyond its parent", 12 + 20 + 3, 0xF0},
        {"child count larger than the children", 12 + 20 + 15, 9},
        {"child size below a header", 12 + 20 + 20 + 3, 4},
    };
    for (const Case& k : cases) {
        std::string bad = good;
        bad[k.at] = char(k.value);
        EXPECT_FALSE(QTAtomContainerIsValid(bad.data(), long(bad.size()))) << k.what;
        ExportSettings s;
        EXPECT_NE(exportSettingsFromBytes(bad.data(), long(bad.size()), &s), noErr) << k.what;
    }
    EXPECT_FALSE(QTAtomContainerIsValid(good.data(), long(good.size()) - 1));
    EXPECT_FALSE(QTAtomContainerIsValid(good.data(), 11));
}

TEST(Exporter, SettingsTravelAsAContainer)
{
    ComponentInstance a = 0, b = 0;
    ASSERT_EQ(OpenADefaultComponent(MovieExportType, MovieFileType, &a), noErr);
    ASSERT_EQ(OpenADefaultComponent(MovieExportType, MovieFileType, &b), noErr);
    ExportSettings chosen;
    chosen.videoCodec = qt::fourcc("png ");
    chosen.frameRate = 25 << 16;
    chosen.width = 640;
    chosen.height = 360;
    chosen.soundFormat = qt::fourcc("twos");
    chosen.sampleRate = 22050u << 16;
    chosen.channels = 1;
    ASSERT_TRUE(MovieExportSetSettings(a, chosen));
    QTAtomContainer c = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(a, &c), noErr);
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(b, c), noErr);
    ExportSettings got;
    ASSERT_TRUE(MovieExportGetSettings(b, &got));
    EXPECT_EQ(got, chosen);
    QTDisposeAtomContainer(c);

    // Settings the exporter cannot use are refused and change nothing.
    ExportSettings unknown = chosen;
    unknown.videoCodec = qt::fourcc("xxxx");
    std::string bytes = exportSettingsToBytes(unknown);
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(bytes.data(), &h, long(bytes.size())), noErr);
    EXPECT_EQ(MovieExportSetSettingsFromAtomContainer(b, h), paramErr);
    DisposeHandle(h);
    ASSERT_EQ(PtrToHand("junk", &h, 4), noErr);
    EXPECT_EQ(MovieExportSetSettingsFromAtomContainer(b, h), invalidAtomContainerErr);
    DisposeHandle(h);
    ASSERT_TRUE(MovieExportGetSettings(b, &got));
    EXPECT_EQ(got, chosen);

    EXPECT_EQ(CloseComponent(a), noErr);
    EXPECT_EQ(CloseComponent(b), noErr);
    EXPECT_FALSE(MovieExportGetSettings(a, &got));
    EXPECT_EQ(MovieExportGetSettingsAsAtomContainer(a, &c), badComponentType);
}

TEST(SettingsFile, LoadAndSave)
{
    TempDir dir;
    std::string bytes = exportSettingsToBytes(ExportSettings{});
    Handle marker = nullptr;
    ASSERT_EQ(PtrToHand("x", &marker, 1), noErr);

    struct Case {
        const char* what;
        std::optional<std::string> content; // nullopt: no file
        bool folder;
        int result;
        bool made;
    } cases[] = {
        {"missing file", std::nullopt, false, 0, false},
        {"empty file", std::string(), false, 0, false},
        {"settings", bytes, false, 0, true},
        {"a folder", std::nullopt, true, 1, false},
    };
    for (const Case& k : cases) {
        std::string path = dir / "s";
        fs::remove_all(path);
        if (k.content)
            writeFile(path, *k.content);
        if (k.folder)
            fs::create_directory(path);
        QTAtomContainer c = marker;
        EXPECT_EQ(loadAtomContainer(path.c_str(), &c), k.result) << k.what;
        EXPECT_EQ(c != marker, k.made) << k.what;
        if (c != marker) {
            EXPECT_EQ(std::string(*c, size_t(GetHandleSize(c))), bytes);
            QTDisposeAtomContainer(c);
        }
    }
    QTAtomContainer c = marker;
    EXPECT_EQ(loadAtomContainer(nullptr, &c), 0);
    EXPECT_EQ(c, marker);

    // Saving: the bytes exactly; nothing to write leaves no file; an unwritable place leaves the
    // file as it was.
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(bytes.data(), &h, long(bytes.size())), noErr);
    std::string out = dir / "saved";
    EXPECT_EQ(saveAtomContainer(h, out.c_str()), 0);
    EXPECT_EQ(readFile(out), bytes);
    EXPECT_EQ(saveAtomContainer(nullptr, (dir / "none").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "none"));
    EXPECT_EQ(saveAtomContainer(h, (dir / "no/such/folder").c_str()), 1);
    fs::create_directory(dir / "taken");
    EXPECT_EQ(saveAtomContainer(h, (dir / "taken").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_EQ(fs::directory_iterator(dir / "taken"), fs::directory_iterator());
    DisposeHandle(h);
    DisposeHandle(marker);
}

// Saving replaces the file it finds whole: through a symbolic link (the link stays), with the
// replaced file's mode; a FIFO, a link that leads nowhere or a file this user may not write is
// refused and left as it was (root may write a 0444 file, as its open would).
TEST(SettingsFile, SavingKeepsTheFileItReplaces)
{
    TempDir dir;
    std::string bytes = exportSettingsToBytes(ExportSettings{});
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(bytes.data(), &h, long(bytes.size())), noErr);
    auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::mask; };

    std::string target = dir / "target";
    writeFile(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    std::string link = dir / "link";
    fs::create_symlink(target, link);
    EXPECT_EQ(saveAtomContainer(h, link.c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_EQ(mode(target), fs::perms::owner_read | fs::perms::owner_write);

    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(saveAtomContainer(h, fifo.c_str()), 1);
    EXPECT_TRUE(fs::is_fifo(fifo));
    std::string dangling = dir / "dangling";
    fs::create_symlink(dir / "nowhere", dangling);
    EXPECT_EQ(saveAtomContainer(h, dangling.c_str()), 1);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    std::string locked = dir / "locked";
    writeFile(locked, "old");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (geteuid() == 0) {
        EXPECT_EQ(saveAtomContainer(h, locked.c_str()), 0);
        EXPECT_EQ(readFile(locked), bytes);
    } else {
        EXPECT_EQ(saveAtomContainer(h, locked.c_str()), 1);
        EXPECT_EQ(readFile(locked), "old");
    }
    EXPECT_EQ(mode(locked), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // No temporary file is left beside any of them.
    for (const auto& entry : fs::directory_iterator(dir / ""))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    DisposeHandle(h);
}

TEST_F(ExportSettingsService, WithoutADisplayOrAMovieTheRequestIsAnsweredNotTaken)
{
    TempDir dir;
    writeFile(dir / "stored", "stored settings");
    // A movie, but no display for the dialog; then no movie at all. Either way: ok 0, nothing
    // written, a missing file stays missing.
    for (std::string movie : {makeMovie(dir), dir / "nothing.mov"}) {
        Request r{1, dir / "stored", dir / "missing", movie, 1};
        EXPECT_EQ(reply(post(r)), (std::vector<int>{30, 1, 0})) << movie;
        EXPECT_EQ(readFile(dir / "stored"), "stored settings");
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
}

TEST_F(ExportSettingsService, EachReplyGoesToTheConnectionThatAsked)
{
    TempDir dir;
    // Both requests are read before the main thread answers either.
    int first = post(Request{1, dir / "a", dir / "b", dir / "nothing.mov", 1});
    int second = post(Request{1, dir / "c", dir / "d", dir / "nothing.mov", 0});
    EXPECT_EQ(reply(first), (std::vector<int>{30, 1, 0}));
    EXPECT_EQ(reply(second), (std::vector<int>{30, 1, 0}));
}

// Another method id: nothing more is read, nothing is sent, and the connection stays open until its
// client goes; then the channel closes it and returns.
TEST_F(ExportSettingsService, AnotherMethodIsIgnoredAndItsConnectionKeptUntilTheClientGoes)
{
    TempDir dir;
    const std::string movie = makeMovie(dir);
    for (unsigned char method : {0, 2, 255}) {
        SCOPED_TRACE(testing::Message() << "method " << int(method));
        int pair[2];
        send_request(Request{method, dir / "s", dir / "f", movie, 1}, pair);
        int queued = 0;
        ASSERT_EQ(ioctl(pair[1], FIONREAD, &queued), 0);
        std::thread channel(handleQuickTimeCallback, pair[1]);
        pollfd client{pair[0], POLLIN, 0};
        EXPECT_EQ(poll(&client, 1, 200), 0) << "no byte and no end";
        int unread = 0;
        EXPECT_EQ(ioctl(pair[1], FIONREAD, &unread), 0);
        EXPECT_EQ(unread, queued - 1) << "only the method id was read";
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        shutdown(pair[0], SHUT_WR); // the client goes
        channel.join();
        // Closed once the client went, nothing sent (reset: what was sent after the method id was
        // never read).
        unsigned char b;
        ssize_t n = recv(pair[0], &b, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
        close(pair[0]);
        EXPECT_FALSE(fs::exists(dir / "s"));
        EXPECT_FALSE(fs::exists(dir / "f"));
    }
}

TEST_F(ExportSettingsService, OverlongPaths)
{
    TempDir dir;
    // A path longer than 2048 bytes is absent: the rest of the request is then misread, but the
    // connection still gets its one reply and nothing is written.
    std::string longPath(2049, 'x');
    EXPECT_EQ(reply(post(Request{1, longPath, dir / "f", dir / "m.mov", 1})),
              (std::vector<int>{30, 1, 0}));
    EXPECT_FALSE(fs::exists(dir / "f"));
}
