// Free pages and page size from the kernel (sysconf), unless a test has set them.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mach_control.h"
#include "mach_host.h"

namespace {

// Values a test set through mach_control.h; an empty optional or false leaves the choice to the
// environment and then the kernel.
struct Overrides {
    std::optional<uint32_t> freePages;
    bool failStatistics = false;
    std::optional<uint32_t> pageSize;
};

// Guards overrides: the control calls write it and every query copies it under this lock.
std::mutex overridesMutex;
Overrides overrides;

// A whole decimal number from the environment, if one is there.
std::optional<uint32_t> numberFromEnvironment(const char* name)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Clearing errno first lets an out-of-range value be told apart, since strtoull reports
    // overflow only through errno.
    unsigned long long value = std::strtoull(text, &end, 10);
    // Rejects trailing text ("12k"), anything past 32 bits ("5000000000") and a leading minus,
    // which strtoull would otherwise wrap to a huge value.
    if (errno || *end || value > UINT32_MAX || text[0] == '-')
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Takes a snapshot. The environment is read again on each query, so a change to it shows on the
// next call, but a value a test has set is used instead of it.
Overrides current()
{
    std::lock_guard lock(overridesMutex);
    Overrides now = overrides;
    if (!now.freePages && !now.failStatistics) {
        const char* text = std::getenv("MACH_STANDIN_FREE_PAGES");
        if (text && std::strcmp(text, "fail") == 0)
            now.failStatistics = true;
        else
            now.freePages = numberFromEnvironment("MACH_STANDIN_FREE_PAGES");
    }
    if (!now.pageSize)
        now.pageSize = numberFromEnvironment("MACH_STANDIN_PAGE_SIZE");
    return now;
}

} // namespace

void machControlSetFreePages(std::optional<uint32_t> pages, bool fail)
{
    std::lock_guard lock(overridesMutex);
    overrides.freePages = pages;
    overrides.failStatistics = fail;
}

void machControlSetPageSize(std::optional<uint32_t> bytes)
{
    std::lock_guard lock(overridesMutex);
    overrides.pageSize = bytes;
}

host_t mach_host_self() { return 1; }

kern_return_t host_statistics(host_t, host_flavor_t flavor, host_info_t info,
                              mach_msg_type_number_t* count)
{
    // The size check is in words, and a count smaller than the record is refused before any
    // override is consulted.
    if (flavor != HOST_VM_INFO || !info || !count || *count < HOST_VM_INFO_COUNT)
        return KERN_INVALID_ARGUMENT;
    Overrides now = current();
    if (now.failStatistics)
        return KERN_FAILURE;
    natural_t freePages;
    if (now.freePages) {
        freePages = *now.freePages;
    } else {
        long pages = sysconf(_SC_AVPHYS_PAGES);
        if (pages < 0)
            return KERN_FAILURE;
        // Counts beyond 32 bits are clamped, so 5,000,000,000 available pages reports UINT32_MAX.
        freePages = pages > static_cast<long>(UINT32_MAX) ? UINT32_MAX
                                                          : static_cast<natural_t>(pages);
    }
    // The record may be a plain array of words: write free_count (the first word) through it.
    info[0] = static_cast<integer_t>(freePages);
    *count = HOST_VM_INFO_COUNT;
    return KERN_SUCCESS;
}

kern_return_t host_page_size(host_t, vm_size_t* pageSize)
{
    if (!pageSize)
        return KERN_INVALID_ARGUMENT;
    Overrides now = current();
    if (now.pageSize) {
        *pageSize = *now.pageSize;
        return KERN_SUCCESS;
    }
    // Without an override the kernel's page size is used, and a non-positive answer from sysconf
    // counts as failure.
    long bytes = sysconf(_SC_PAGESIZE);
    if (bytes <= 0)
        return KERN_FAILURE;
    *pageSize = static_cast<vm_size_t>(bytes);
    return KERN_SUCCESS;
}
