#include "quicktime/image_sequence.h"

#include <cctype>
#include <cstdio>
#include <sys/stat.h>

namespace qt {

namespace {
bool regularFile(const std::string& path, uint64_t& size)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = uint64_t(st.st_size);
    return true;
}
} // namespace

std::vector<SequenceFile> numberedSequence(const std::string& firstPath)
{
    std::vector<SequenceFile> files;
    uint64_t size = 0;
    if (!regularFile(firstPath, size))
        return files;
    files.push_back({firstPath, size});

    size_t slash = firstPath.find_last_of('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = firstPath.find_last_of('.');
    size_t stemEnd = (dot == std::string::npos || dot < nameStart) ? firstPath.size() : dot;
    size_t digits = stemEnd;
    while (digits > nameStart && std::isdigit(static_cast<unsigned char>(firstPath[digits - 1])))
        --digits;
    size_t width = stemEnd - digits;
    if (width == 0 || width > 18)
        return files;
    std::string prefix = firstPath.substr(0, digits), suffix = firstPath.substr(stemEnd);
    unsigned long long n = std::stoull(firstPath.substr(digits, width));
    char number[32];
    for (;;) {
        ++n;
        std::snprintf(number, sizeof number, "%0*llu", int(width), n);
        std::string next = prefix + number + suffix;
        if (!regularFile(next, size))
            break;
        files.push_back({std::move(next), size});
    }
    return files;
}

} // namespace qt
