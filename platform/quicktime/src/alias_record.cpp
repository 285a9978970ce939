// Alias records in the classic Mac layout (version 2), as QuickTime stores them in 'alis' data
// references: a fixed part with the volume and file names and the relative levels, followed by
// tagged extra fields (parent folder name, HFS path, POSIX path, volume mount point).
#include <cstring>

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

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string folderOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void extra(AtomWriter& w, int16_t tag, const std::string& text)
{
    w.u16(uint16_t(tag));
    w.u16(uint16_t(text.size()));
    w.bytes(text.data(), text.size());
    if (text.size() & 1)
        w.u8(0);
}

} // namespace

std::vector<uint8_t> makeAliasRecord(const std::string& absolutePath, const std::string& aliasFrom)
{
    auto target = components(absolutePath);
    std::string name = target.empty() ? "" : target.back();
    std::vector<std::string> targetDirs(target.begin(), target.end() - (target.empty() ? 0 : 1));

    // Levels: from the movie's folder up to the common folder, and from there down to the file.
    uint16_t from = 0xFFFF, to = 0xFFFF;
    if (!aliasFrom.empty()) {
        auto movieDirs = components(folderOf(aliasFrom));
        size_t common = 0;
        while (common < movieDirs.size() && common < targetDirs.size() &&
               movieDirs[common] == targetDirs[common])
            ++common;
        from = uint16_t(movieDirs.size() - common + 1);
        to = uint16_t(targetDirs.size() - common + 1);
    }

    // HFS paths separate with ':'; a ':' inside a name is shown as '/'.
    std::string hfs = kVolumeName;
    for (const auto& c : target) {
        std::string part = c;
        for (char& ch : part)
            if (ch == ':')
                ch = '/';
        hfs += ":" + part;
    }

    AtomWriter w;
    w.u32(0); // user type
    w.u16(0); // record size, patched below
    w.u16(2); // version
    w.u16(0); // kind: file
    w.pascal(kVolumeName, 28);
    w.u32(0);      // volume creation date
    w.u16(0x482B); // 'H+'
    w.u16(0);      // fixed disk
    w.u32(0);      // parent folder id: not kept, the paths below name the file
    w.pascal(name, 64);
    w.u32(0); // file number
    w.u32(0); // file creation date
    w.u32(0); // file type
    w.u32(0); // creator
    w.u16(from);
    w.u16(to);
    w.u32(0); // volume attributes
    w.u16(0); // volume file system id
    w.zeros(10);
    extra(w, kParentName, targetDirs.empty() ? std::string() : targetDirs.back());
    extra(w, kHfsPath, hfs);
    extra(w, kPosixPath, absolutePath);
    extra(w, kMountPoint, "/");
    w.u16(uint16_t(kEnd));
    w.u16(0);
    auto& bytes = w.data();
    size_t total = std::min<size_t>(bytes.size(), 0xFFFF);
    bytes[4] = uint8_t(total >> 8);
    bytes[5] = uint8_t(total);
    return bytes;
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
