// How much memory this machine has and how much this process may still take.
// Read from the system at every call (other processes and the process itself
// change the answer); nothing is cached.
#pragma once

#include <string>

namespace tesvar::core {

// Physical memory of the machine in bytes (16 GiB when the system does not
// say).
double physical_memory_bytes();

// Bytes this process may still allocate before something refuses it: the
// smallest of the memory the machine has available (free memory and the cache
// the kernel can reclaim), what the address-space limit (RLIMIT_AS) leaves
// beside the address space already mapped, and what the memory control
// group's limit leaves beside its usage. A source that cannot be read does
// not limit the answer; with none readable it is physical_memory_bytes().
double available_memory_bytes();

// The room a memory control group leaves, from the texts of its limit
// ("max" or bytes), its usage in bytes and its statistics ("key value" lines):
// limit less usage, with the inactive file cache counted as free (the kernel
// drops it before it refuses an allocation). Infinity when there is no limit
// or a text does not parse.
double cgroup_room(const std::string& limit, const std::string& usage, const std::string& stat);

// "12.3 GiB" (or "640 MiB" below a GiB): bytes as a short text for messages.
std::string gib_text(double bytes);

}  // namespace tesvar::core
