// Mach host stand-in: the host's free page count and page size, from the kernel.
//
// For tests, the environment variables MACH_STANDIN_FREE_PAGES (a count, or "fail" to make the
// statistics query fail) and MACH_STANDIN_PAGE_SIZE replace what the kernel says; so does
// mach_control.h within a process.
#pragma once

#include <cstdint>

using kern_return_t = int;
using natural_t = uint32_t;
using mach_msg_type_number_t = natural_t;
using host_t = natural_t;
using host_flavor_t = int;
using integer_t = int32_t;
using host_info_t = integer_t*;
using vm_size_t = uintptr_t;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr host_flavor_t HOST_VM_INFO = 2;

// The VM statistics record; only free_count is filled, the rest stays as the caller set it.
struct vm_statistics {
    natural_t free_count;
    natural_t active_count;
    natural_t inactive_count;
    natural_t wire_count;
    natural_t zero_fill_count;
    natural_t reactivations;
    natural_t pageins;
    natural_t pageouts;
    natural_t faults;
    natural_t cow_faults;
    natural_t lookups;
    natural_t hits;
    natural_t purgeable_count;
    natural_t purges;
    natural_t speculative_count;
};
using vm_statistics_data_t = vm_statistics;
inline constexpr mach_msg_type_number_t HOST_VM_INFO_COUNT = sizeof(vm_statistics_data_t) /
    sizeof(integer_t);

host_t mach_host_self();
// `count` holds the record's size in words on entry and the words filled on return.
kern_return_t host_statistics(host_t host, host_flavor_t flavor, host_info_t info,
                              mach_msg_type_number_t* count);
kern_return_t host_page_size(host_t host, vm_size_t* pageSize);
