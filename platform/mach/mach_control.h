// Test control of the Mach host stand-in.
#pragma once

#include <cstdint>
#include <optional>

// Replaces the kernel's free page count (std::nullopt: the kernel's again). `fail` makes
// host_statistics fail.
void machControlSetFreePages(std::optional<uint32_t> pages, bool fail = false);
// Replaces the kernel's page size (std::nullopt: the kernel's again).
void machControlSetPageSize(std::optional<uint32_t> bytes);
