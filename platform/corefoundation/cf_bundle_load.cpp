// Loadable bundles: a folder whose executable, Contents/MacOS/<name>, is loaded with dlopen.
#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "cf_internal.h"

namespace {

// "Contents/MacOS/<folder name without its extension>" inside the bundle folder.
std::string executablePath(const std::string& folder)
{
    std::string name = folder.substr(folder.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return (folder == "/" ? std::string() : folder) + "/Contents/MacOS/" + name;
}

std::mutex loadedMutex;
// Bundles whose executable is loaded, by path; each holds a reference of this table, so it lives as
// long as the process and a later CFBundleCreate for its path answers it again.
std::map<std::string, CFBundleRef>& loadedBundles()
{
    static auto* table = new std::map<std::string, CFBundleRef>;
    return *table;
}

} // namespace

__CFBundle::~__CFBundle()
{
    // The executable stays loaded: code of it may still run (a function pointer handed out).
    CFRelease(url);
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    if (!bundleURL)
        return nullptr;
    struct stat info;
    if (stat(bundleURL->path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return nullptr;
    {
        std::lock_guard lock(loadedMutex);
        auto found = loadedBundles().find(bundleURL->path);
        if (found != loadedBundles().end()) {
            CFRetain(found->second);
            return found->second;
        }
    }
    auto* bundle = new __CFBundle;
    bundle->url = cf::newURL(bundleURL->path, true);
    return bundle;
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle)
{
    if (!bundle || !bundle->url)
        return false;
    if (bundle->executable.load())
        return true;
    void* handle = dlopen(executablePath(bundle->url->path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    void* expected = nullptr;
    if (!bundle->executable.compare_exchange_strong(expected, handle))
        dlclose(handle); // loaded by another thread meanwhile: one reference is enough
    std::lock_guard lock(loadedMutex);
    if (loadedBundles().emplace(bundle->url->path, bundle).second)
        CFRetain(bundle);
    return true;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName)
{
    void* handle = bundle ? bundle->executable.load() : nullptr;
    if (!handle || !functionName)
        return nullptr;
    return dlsym(handle, cf::encodeUtf8(functionName->text).c_str());
}
