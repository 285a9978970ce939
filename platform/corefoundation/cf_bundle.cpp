// File URLs and bundles.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "cf_control.h"
#include "cf_internal.h"

namespace {

// Removes every trailing '/' but keeps a lone root: "/a/b//" becomes "/a/b", and "//" becomes "/".
std::string stripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

CFBundleRef newBundle(const std::string& path)
{
    // Bundles made here are immortal, so CFRetain and CFRelease leave them alone and the lookup
    // calls can hand them out as borrowed references.
    auto* bundle = new __CFBundle;
    bundle->immortal = true;
    bundle->url = cf::newURL(path, true);
    return bundle;
}

// The main bundle's folder: "X.app" for an executable in "X.app/Contents/MacOS", else the folder
// that holds the executable.
std::string mainBundlePath()
{
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the n bytes it reports; a
    // failure gives an empty path and so no main bundle.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string path(exe, static_cast<size_t>(n));
    // Drops the executable's name: "/opt/X.app/Contents/MacOS/x" gives
    // "/opt/X.app/Contents/MacOS", which the next step cuts to "/opt/X.app".
    path = path.substr(0, path.rfind('/'));
    static constexpr std::string_view kInBundle = "/Contents/MacOS";
    // The size test demands something before "/Contents/MacOS", so a bare "/Contents/MacOS" is
    // kept as it is.
    if (path.size() > kInBundle.size() && path.ends_with(kInBundle))
        return path.substr(0, path.size() - kInBundle.size());
    return path.empty() ? "/" : path;
}

std::mutex bundlesMutex;
// Bundles by identifier; a null entry means "does not exist". Bundles live as long as the process.
std::map<std::string, CFBundleRef>& bundles()
{
    static auto* map = new std::map<std::string, CFBundleRef>;
    return *map;
}

} // namespace

namespace cf {
CFURLRef newURL(std::string path, bool isDirectory)
{
    auto* url = new __CFURL;
    url->path = stripTrailingSlashes(std::move(path));
    url->isDirectory = isDirectory;
    return url;
}
} // namespace cf

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle,
                                       Boolean isDirectory)
{
    if (!path || path->text.empty())
        return nullptr;
    return cf::newURL(cf::encodeUtf8(path->text), isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean isDirectory)
{
    if (!url || !component)
        return nullptr;
    // Joins with exactly one '/': "/" and "x" give "/x", "/a" and "x" give "/a/x"; an empty
    // component leaves the base path once newURL strips the slash.
    std::string path = url->path == "/" ? "/" : url->path + "/";
    return cf::newURL(path + cf::encodeUtf8(component->text), isDirectory);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle)
{
    if (!url)
        return nullptr;
    std::u16string text;
    // Decodes with replacement, so bytes that are not valid UTF-8 become U+FFFD instead of
    // failing.
    cf::decodeUtf8(url->path.data(), url->path.size(), true, text);
    return cf::newString(std::move(text));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxLength)
{
    // The terminating zero needs one more byte: "/a" needs a maxLength of at least 3.
    if (!url || !buffer || static_cast<CFIndex>(url->path.size()) + 1 > maxLength)
        return false;
    std::memcpy(buffer, url->path.c_str(), url->path.size() + 1);
    return true;
}

CFBundleRef CFBundleGetMainBundle()
{
    // Computed once, on the first call, and kept for the process; null when the executable's path
    // cannot be read.
    static CFBundleRef main = [] {
        std::string path = mainBundlePath();
        return path.empty() ? nullptr : newBundle(path);
    }();
    return main;
}

void CFControlSetBundlePath(const char* identifier, const char* path)
{
    std::lock_guard lock(bundlesMutex);
    // A bundle handed out earlier may still be in use: it is kept, only no longer found.
    static auto* replaced = new std::vector<CFBundleRef>;
    CFBundleRef& entry = bundles()[identifier];
    if (entry)
        replaced->push_back(entry);
    // A null path stores a null entry, which the identifier lookup returns as found, so it hides
    // the bundle even when the environment names a folder.
    entry = path ? newBundle(path) : nullptr;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier)
{
    if (!identifier)
        return nullptr;
    std::string id = cf::encodeUtf8(identifier->text);
    std::lock_guard lock(bundlesMutex);
    auto found = bundles().find(id);
    if (found != bundles().end())
        return found->second;
    if (id != "com.apple.JavaVM")
        return nullptr;
    // The Java framework exists here only where the environment names its folder.
    const char* folder = std::getenv("CF_JAVAVM_FRAMEWORK");
    // Only a bundle that was made is stored; with the variable unset or empty nothing is cached,
    // so a later call reads the environment again.
    CFBundleRef bundle = folder && *folder ? newBundle(folder) : nullptr;
    if (bundle)
        bundles()[id] = bundle;
    return bundle;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    if (!bundle || !bundle->url)
        return nullptr;
    return static_cast<CFURLRef>(CFRetain(bundle->url));
}
