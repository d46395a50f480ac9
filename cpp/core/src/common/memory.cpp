/*
 * Estimates how many bytes the process can still claim, and formats byte counts for people. The
 * system's available memory, the address-space limit and the control group's limit are read afresh
 * on each call, and the smallest result wins. The text parsers report failure as -1, which their
 * callers turn into "no limit" or, for the cache figure, into zero. No state is kept between
 * calls.
 */
#include "tesvar/core/common/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace tesvar::core {

namespace {

// Infinity drops out of a minimum by itself, so a source without a limit needs no special case.
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

// The whole text of a small system file, or "" when it cannot be read.
std::string read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A non-negative decimal at the start of `text` (after blanks), or -1.
double leading_number(const std::string& text, std::size_t from = 0) {
    const std::size_t start = text.find_first_not_of(" \t", from);
    if (start == std::string::npos || text[start] < '0' || text[start] > '9') return -1.0;
    return std::strtod(text.c_str() + start, nullptr);
}

// The value of the line "<key><separator>value" of a statistics text, or -1.
double field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The size test guards the read of line[key.size()] below. The match starts at column 0,
        // so "inactive_file" does not match a "total_inactive_file" line.
        if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
        const char next = line[key.size()];
        if (next != ' ' && next != ':' && next != '\t') continue;
        return leading_number(line, key.size() + 1);
    }
    return -1.0;
}

double meminfo_available() {
    const double kib = field(read_text("/proc/meminfo"), "MemAvailable");
    return kib < 0.0 ? kUnlimited : kib * 1024.0;
}

double address_space_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
    const double pages = leading_number(read_text("/proc/self/statm"));
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages < 0.0 || page <= 0) return kUnlimited;
    // The limit counts virtual address space, so the first statm number, the total program size in
    // pages, is what gets subtracted. With a 4 GiB limit and 262144 pages of 4096 bytes, 3 GiB
    // remain.
    return std::max(0.0, static_cast<double>(limit.rlim_cur) - pages * static_cast<double>(page));
}

double control_group_room() {
    // The unified hierarchy first, then the memory controller of version 1.
    const std::string limit = read_text("/sys/fs/cgroup/memory.max");
    // An empty text means the unified file could not be read; a limit of "max" is not empty and
    // stays on this branch.
    if (!limit.empty()) {
        return cgroup_room(limit, read_text("/sys/fs/cgroup/memory.current"),
                           read_text("/sys/fs/cgroup/memory.stat"));
    }
    return cgroup_room(read_text("/sys/fs/cgroup/memory/memory.limit_in_bytes"),
                       read_text("/sys/fs/cgroup/memory/memory.usage_in_bytes"),
                       read_text("/sys/fs/cgroup/memory/memory.stat"));
}

}  // namespace

double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 16.0 * (1ull << 30);  // unknown: assume a modest machine
    return static_cast<double>(pages) * static_cast<double>(page);
}

double cgroup_room(const std::string& limit, const std::string& usage, const std::string& stat) {
    const double cap = leading_number(limit);
    const double used = leading_number(usage);
    if (cap < 0.0 || used < 0.0) return kUnlimited;  // "max", or nothing to read
    // Version 1 reports the hierarchy's total under its own key.
    double cache = field(stat, "total_inactive_file");
    if (cache < 0.0) cache = field(stat, "inactive_file");
    // Inactive file cache can be reclaimed, so it does not count as used: cap 1000, used 700 and
    // cache 300 leave 600. The clamps turn a missing cache figure (-1) into 0 and keep cache above
    // usage from raising the room past the cap.
    return std::max(0.0, cap - std::max(0.0, used - std::max(0.0, cache)));
}

double available_memory_bytes() {
    double room = std::min({meminfo_available(), address_space_room(), control_group_room()});
    // Reached only when all three sources gave no limit; the total then stands in, which ignores
    // memory already in use.
    if (room == kUnlimited) room = physical_memory_bytes();
    return room;
}

std::string gib_text(double bytes) {
    const double gib = static_cast<double>(1ull << 30);
    char text[64];
    // Values just under 1 GiB round up to "1024 MiB".
    if (bytes < gib) {
        std::snprintf(text, sizeof text, "%.0f MiB", bytes / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / gib);
    }
    return text;
}

}  // namespace tesvar::core
