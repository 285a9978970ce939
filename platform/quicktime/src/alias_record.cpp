// Alias records in the classic Mac layout (version 2), as QuickTime stores them in 'alis' data
// references: a fixed part with the volume and file names and the relative levels, followed by
// tagged extra fields (parent folder name, HFS path, POSIX path, volume mount point).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "quicktime/atoms.h"
#include "quicktime/movie_file.h"

namespace qt {

namespace {

constexpr const char* kVolumeName = "Root"; // the one volume: "/" is its mount point

enum ExtraTag : int16_t {
    kParentName = 0,
    kHfsPath = 2,
    kPosixPath = 18,
    kMountPoint = 19,
    kEnd = -1
};

// The folder names of a path, up to but not including its last component: at most one view per
// component, no copies.
struct Folders {
    std::string_view path;
    // The next folder name from pos on, moving pos past it; false after the last folder.
    bool next(size_t& pos, std::string_view& name) const
    {
        while (pos < path.size() && path[pos] == '/')
            ++pos;
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            return false; // what is left is the last component
        name = path.substr(pos, slash - pos);
        pos = slash + 1;
        return true;
    }
    size_t count() const
    {
        size_t n = 0, pos = 0;
        std::string_view name;
        while (next(pos, name))
            ++n;
        return n;
    }
};

std::string_view lastComponent(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void extra(AtomWriter& w, int16_t tag, std::string_view text)
{
    w.u16(uint16_t(tag));
    w.u16(uint16_t(text.size()));
    w.bytes(text.data(), text.size());
    if (text.size() & 1)
        w.u8(0);
}

void pascal(AtomWriter& w, std::string_view s, size_t fieldSize)
{
    size_t n = std::min(s.size(), std::min<size_t>(fieldSize - 1, 255));
    w.u8(uint8_t(n));
    w.bytes(s.data(), n);
    w.zeros(fieldSize - 1 - n);
}

} // namespace

void writeAliasRecord(AtomWriter& w, const std::string& absolutePath, const std::string& aliasFrom)
{
    // The target's folders are the path's components but the last, its name the last (a path
    // ending in '/' names its folder).
    std::string_view target = absolutePath;
    while (target.size() > 1 && target.back() == '/')
        target.remove_suffix(1);
    Folders targetDirs{target};
    std::string_view name = lastComponent(target);
    size_t targetDepth = targetDirs.count();

    // Levels: from the movie's folder up to the common folder, and from there down to the file.
    uint16_t from = 0xFFFF, to = 0xFFFF;
    if (!aliasFrom.empty()) {
        Folders movieDirs{aliasFrom};
        size_t movieDepth = movieDirs.count(), common = 0, a = 0, b = 0;
        std::string_view x, y;
        while (movieDirs.next(a, x) && targetDirs.next(b, y) && x == y)
            ++common;
        from = uint16_t(movieDepth - common + 1);
        to = uint16_t(targetDepth - common + 1);
    }

    size_t start = w.size();
    w.u32(0); // user type
    w.u16(0); // record size, patched below
    w.u16(2); // version
    w.u16(0); // kind: file
    pascal(w, kVolumeName, 28);
    w.u32(0);      // volume creation date
    w.u16(0x482B); // 'H+'
    w.u16(0);      // fixed disk
    w.u32(0);      // parent folder id: not kept, the paths below name the file
    pascal(w, name, 64);
    w.u32(0); // file number
    w.u32(0); // file creation date
    w.u32(0); // file type
    w.u32(0); // creator
    w.u16(from);
    w.u16(to);
    w.u32(0); // volume attributes
    w.u16(0); // volume file system id
    w.zeros(10);

    std::string_view dir, parent;
    for (size_t pos = 0; targetDirs.next(pos, dir);)
        parent = dir;
    extra(w, kParentName, parent);

    // HFS paths separate with ':'; a ':' inside a name is shown as '/'. Written in place, then its
    // length filled in.
    size_t hfsStart = w.size();
    w.u16(uint16_t(kHfsPath));
    w.u16(0);
    w.bytes(kVolumeName, std::char_traits<char>::length(kVolumeName));
    auto component = [&](std::string_view c) {
        w.u8(':');
        size_t at = w.size();
        w.bytes(c.data(), c.size());
        std::replace(w.data().begin() + long(at), w.data().end(), uint8_t(':'), uint8_t('/'));
    };
    for (size_t pos = 0; targetDirs.next(pos, dir);)
        component(dir);
    if (!name.empty())
        component(name);
    std::vector<uint8_t>& bytes = w.data();
    size_t hfsLength = w.size() - hfsStart - 4;
    bytes[hfsStart + 2] = uint8_t(hfsLength >> 8);
    bytes[hfsStart + 3] = uint8_t(hfsLength);
    if (hfsLength & 1)
        w.u8(0);

    extra(w, kPosixPath, absolutePath);
    extra(w, kMountPoint, "/");
    w.u16(uint16_t(kEnd));
    w.u16(0);
    size_t total = std::min<size_t>(w.size() - start, 0xFFFF);
    bytes[start + 4] = uint8_t(total >> 8);
    bytes[start + 5] = uint8_t(total);
}

std::vector<uint8_t> makeAliasRecord(const std::string& absolutePath, const std::string& aliasFrom)
{
    AtomWriter w;
    writeAliasRecord(w, absolutePath, aliasFrom);
    return std::move(w.data());
}

std::string resolveAliasRecord(const uint8_t* data, size_t size, const std::string& aliasFrom)
{
    ByteReader r(data, size);
    r.skip(10);
    uint8_t volLen = r.u8();
    char volume[28] = {0};
    r.read(volume, 27);
    volume[std::min<int>(volLen, 27)] = 0;
    r.skip(12);
    uint8_t nameLen = r.u8();
    char name[64] = {0};
    r.read(name, 63);
    name[std::min<int>(nameLen, 63)] = 0;
    r.skip(16);
    uint16_t from = r.u16(), to = r.u16();
    r.skip(16);
    if (r.failed())
        return {};
    std::string posix, hfs, parent;
    while (r.remaining() >= 4) {
        int16_t tag = r.s16();
        uint16_t len = r.u16();
        if (tag == kEnd)
            break;
        std::string text(len, '\0');
        r.read(text.data(), len);
        if (len & 1)
            r.skip(1);
        if (r.failed())
            break;
        if (tag == kPosixPath)
            posix = text;
        else if (tag == kHfsPath)
            hfs = text;
        else if (tag == kParentName)
            parent = text;
    }
    if (!posix.empty() && posix[0] == '/')
        return posix;
    if (!hfs.empty()) {
        // "Volume:folder:file": drop the volume, turn separators into '/', and '/' in names to ':'.
        auto colon = hfs.find(':');
        if (colon != std::string::npos) {
            std::string rest = hfs.substr(colon);
            for (char& ch : rest)
                ch = ch == ':' ? '/' : ch == '/' ? ':' : ch;
            return rest;
        }
    }
    // Relative levels from the movie's folder, with the parent folder's name when one level down.
    if (!aliasFrom.empty() && from != 0xFFFF && to != 0xFFFF && from >= 1 && to >= 1 && name[0]) {
        std::string base = folderOf(aliasFrom);
        for (int i = 1; i < from; ++i)
            base = folderOf(base);
        if (to == 1)
            return base + "/" + name;
        if (to == 2 && !parent.empty())
            return base + "/" + parent + "/" + name;
    }
    return {};
}

} // namespace qt
