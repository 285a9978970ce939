#include "quicktime/Files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "quicktime/QuickTime.h"
#include "quicktime/control.h"

namespace {

// The process's catalog: folder ids and the short names given to long file names.
struct Catalog {
    // Guards all three maps and nextId. idFor takes it itself; other callers lock it directly
    // before touching shortNames or folders.
    std::mutex mutex;
    // folderIds and folders are inverse maps that gain entries only together in idFor, so each id
    // in folders names exactly one path.
    std::map<std::string, int32_t> folderIds;
    std::map<int32_t, std::string> folders;
    std::map<std::pair<int32_t, std::string>, std::string> shortNames; // (folder, short) -> long
    // Ids are handed out in order from 100 and are never removed or reused.
    int32_t nextId = 100;

    // Returns the folder's existing id, or else assigns the next one: the first folder seen gets
    // 100 and the second gets 101.
    int32_t idFor(const std::string& folder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = folderIds.find(folder);
        if (it != folderIds.end())
            return it->second;
        int32_t id = nextId++;
        folderIds.emplace(folder, id);
        folders.emplace(id, folder);
        return id;
    }
};

Catalog& catalog()
{
    static Catalog c;
    return c;
}

constexpr int16_t kVolume = -100; // the one volume: the whole file tree

// Checks only the form of each lead byte and that the right number of 10xxxxxx bytes follow it:
// one after 110xxxxx, two after 1110xxxx and three after 11110xxx. The terminating NUL fails the
// continuation test, so a cut-off sequence is never read past.
bool validUtf8(const char* s)
{
    auto p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        int n = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
        if (n < 0)
            return false;
        ++p;
        for (int i = 0; i < n; ++i, ++p)
            if ((*p >> 6) != 2)
                return false;
    }
    return true;
}

void splitPath(const std::string& path, std::string& folder, std::string& name)
{
    // For "/etc" the slash is at index 0, which gives folder "/" and name "etc"; "/a/b" gives
    // folder "/a" and name "b".
    auto slash = path.find_last_of('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

void setName(FSSpec* spec, const std::string& name)
{
    // Writes a length byte followed by the bytes; callers keep names to 63 bytes.
    spec->name[0] = uint8_t(name.size());
    std::memcpy(spec->name + 1, name.data(), name.size());
}

} // namespace

OSErr FSPathMakeRef(const char* path, FSRef* ref, Boolean* isDirectory)
{
    // A nonzero error from qt_control::injectedFailure is returned before the path is examined.
    if (OSErr err = qt_control::injectedFailure("FSPathMakeRef"))
        return err;
    if (!path || !*path)
        return fnfErr;
    char resolved[PATH_MAX];
    // realpath resolves relative parts and symbolic links, so different spellings of one existing
    // file give the same FSRef.
    if (!realpath(path, resolved))
        return qt::errnoToOSErr(errno);
    struct stat st;
    if (stat(resolved, &st) != 0)
        return qt::errnoToOSErr(errno);
    if (ref) {
        std::strncpy(ref->path, resolved, sizeof ref->path - 1);
        ref->path[sizeof ref->path - 1] = 0;
    }
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return noErr;
}

OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2)
{
    if (!ref1 || !ref2)
        return paramErr;
    struct stat a, b;
    if (stat(ref1->path, &a) != 0 || stat(ref2->path, &b) != 0)
        return qt::errnoToOSErr(errno);
    // Compares device and inode rather than path text, so two hard links to one file compare
    // equal.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? OSErr(noErr) : OSErr(errFSRefsDifferent);
}

OSErr FSGetCatalogInfo(const FSRef* ref, uint32_t whichInfo, FSCatalogInfo* info, FSSpec* spec)
{
    if (!ref)
        return paramErr;
    struct stat st;
    if (stat(ref->path, &st) != 0)
        return qt::errnoToOSErr(errno);
    std::string path = ref->path;
    if (info) {
        if (whichInfo & kFSCatInfoVolume)
            info->volume = kVolume;
        // Folders get catalog ids that FSSpecToPath can resolve; plain files report their inode
        // cut to 32 bits.
        if (whichInfo & kFSCatInfoNodeID)
            info->nodeID = S_ISDIR(st.st_mode) ? uint32_t(catalog().idFor(path))
                                               : uint32_t(st.st_ino);
    }
    if (spec) {
        std::string folder, name;
        // The root has no parent, so it is described as an empty name in "/", which FSSpecToPath
        // rejects.
        if (path == "/") {
            folder = "/";
            name = "";
        } else {
            splitPath(path, folder, name);
        }
        spec->vRefNum = kVolume;
        spec->parID = catalog().idFor(folder);
        if (name.size() > 63) {
            // The record cannot hold the name: give the file a short name that this process's
            // catalog resolves back to it, as the Mac's File Manager does for long names.
            Catalog& c = catalog();
            std::lock_guard<std::mutex> lock(c.mutex);
            std::string shortName = "#" + std::to_string(c.shortNames.size() + 1) + "#" +
                name.substr(name.size() - 20);
            c.shortNames[{spec->parID, shortName}] = name;
            name = shortName;
        }
        setName(spec, name);
    }
    return noErr;
}

std::string FSSpecToPath(const FSSpec& spec, OSErr* err)
{
    if (spec.name[0] == 0) {
        if (err)
            *err = fnfErr;
        return {};
    }
    Catalog& c = catalog();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.folders.find(spec.parID);
    // The volume is tested first, so a wrong volume reports nsvErr even when the folder id is also
    // unknown.
    if (spec.vRefNum != kVolume || it == c.folders.end()) {
        if (err)
            *err = spec.vRefNum != kVolume ? nsvErr : dirNFErr;
        return {};
    }
    std::string name(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
    auto longName = c.shortNames.find({spec.parID, name});
    if (longName != c.shortNames.end())
        name = longName->second;
    if (err)
        *err = name.empty() ? bdNamErr : noErr;
    // Avoids a doubled slash at the root: parent "/" with name "a" gives "/a".
    return it->second == "/" ? "/" + name : it->second + "/" + name;
}

OSErr PathToFSSpec(const char* path, FSSpec* spec, PathToFSSpecStep onStep)
{
    FSRef ref;
    OSErr err = FSPathMakeRef(path, &ref, nullptr);
    // onStep gets each stage's name and the error carried so far. Once a stage fails, later stages
    // still report, but with that same error.
    if (onStep)
        onStep("FSPathMakeRef", err);
    if (err == noErr) {
        err = FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, spec);
        if (onStep)
            onStep("FSGetCatalogInfo", err);
        return err;
    }

    // A file yet to be created: its parent folder must exist.
    std::string full, folder, name;
    err = noErr;
    if (!path || !validUtf8(path))
        err = memFullErr; // no string can be made of it
    if (onStep)
        onStep("CFStringCreateWithCString", err);
    if (err == noErr) {
        if (!*path) {
            err = memFullErr; // no URL for an empty path
        } else if (path[0] == '/') {
            full = path;
        } else {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                err = memFullErr;
            else
                full = std::string(cwd) + "/" + path;
        }
        // With cwd "/home/u", "notes/" becomes "/home/u/notes", giving folder "/home/u" and name
        // "notes". The root alone stays "/".
        while (full.size() > 1 && full.back() == '/')
            full.pop_back();
    }
    if (onStep)
        onStep("CFURLCreateWithFileSystemPath", err);
    if (err == noErr)
        splitPath(full, folder, name);
    if (onStep)
        onStep("CFURLCreateCopyDeletingLastPathComponent", err);
    FSRef parent;
    if (err == noErr) {
        Boolean isDir = false;
        if (FSPathMakeRef(folder.c_str(), &parent, &isDir) != noErr || !isDir)
            err = fnfErr;
    }
    if (onStep)
        onStep("CFURLGetFSRef", err);
    FSCatalogInfo info;
    if (err == noErr)
        err = FSGetCatalogInfo(&parent, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr);
    if (onStep)
        onStep("FSGetCatalogInfo", err);
    if (err == noErr && name.empty())
        err = memFullErr;
    if (onStep)
        onStep("CFURLCopyLastPathComponent", err);
    if (err != noErr)
        return err;
    if (name.size() > 63)
        return fnfErr;
    spec->vRefNum = info.volume;
    spec->parID = int32_t(info.nodeID);
    setName(spec, name);
    return noErr;
}
