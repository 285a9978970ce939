// What the stand-in's source files share: the object base with its reference count, and the
// records behind the public types.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "CoreFoundation.h"

struct CFObject {
    std::atomic<long> refs{1};
    bool immortal = false; // constant strings, bundles
    virtual ~CFObject() = default;
};

struct __CFString : CFObject {
    std::u16string text;
};

struct __CFArray : CFObject {
    bool retains = false;
    std::vector<const void*> values;
    ~__CFArray() override;
};

struct __CFURL : CFObject {
    std::string path; // UTF-8, no trailing '/' except for "/"
    bool isDirectory = false;
};

struct __CFBundle : CFObject {
    CFURLRef url = nullptr;
    std::atomic<void*> executable{nullptr}; // the loaded executable's dlopen handle
    ~__CFBundle() override;
};

namespace cf {
// Decodes UTF-8; false on invalid input, or, when `replace` is set, U+FFFD for each bad sequence.
bool decodeUtf8(const char* bytes, size_t length, bool replace, std::u16string& out);
std::string encodeUtf8(const std::u16string& text);
CFStringRef newString(std::u16string text);
CFURLRef newURL(std::string path, bool isDirectory);
} // namespace cf
