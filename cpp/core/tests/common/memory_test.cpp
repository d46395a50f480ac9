/*
 * Tests how much memory is reported as usable: from control-group file texts, from an
 * address-space limit set on the running process, and as text for messages. The control-group
 * cases pass strings in, so they do not depend on the machine, while the limit test does and may
 * skip.
 */
#include "tesvar/core/common/memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/address_space.hpp"

namespace tc = tesvar::core;

TEST(Memory, ControlGroupRoom) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* limit;
        const char* usage;
        const char* stat;
        double room;
    };
    // Room is the limit less the usage that cannot be reclaimed: 1000 - (400 - 100) = 700. Cache
    // beyond usage counts as no usage, giving 1000 rather than 1050, and usage over the limit
    // gives 0, not -500.
    const Case cases[] = {
        {"max\n", "1000\n", "inactive_file 10\n", inf},                  // no limit (version 2)
        {"1000\n", "400\n", "anon 300\ninactive_file 100\n", 700.0},       // reclaimable cache is free
        {"1000\n", "400\n", "inactive_file 100\ntotal_inactive_file 300\n", 900.0},  // version 1 total
        {"1000\n", "400\n", "", 600.0},                                    // no statistics
        {"1000\n", "50\n", "inactive_file 100\n", 1000.0},                 // cache beyond usage
        {"1000\n", "1500\n", "", 0.0},                                     // over its limit
        {"", "", "", inf},                                                 // no control group
        {"1000\n", "", "", inf},
        {"1000\n", "400\n", "inactive_filex 100\ninactive_file: 100\n", 700.0},  // keys match whole
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tc::cgroup_room(c.limit, c.usage, c.stat), c.room)
            << c.limit << " | " << c.usage << " | " << c.stat;
    }
}

TEST(Memory, AddressSpaceLimitBoundsWhatIsAvailable) {
    const double physical = tc::physical_memory_bytes();
    EXPECT_GT(physical, 0.0);
    const double before = tc::available_memory_bytes();
    EXPECT_GT(before, 0.0);
    EXPECT_LE(before, physical);

    const double room = 64.0 * (1 << 20);
    double limited = 0.0;
    {
        tesvar::core::test::AddressSpaceRoom limit(room);
        if (!limit.active()) GTEST_SKIP() << "the address-space limit cannot be set this low";
        // Must be read while the limit object is in scope.
        limited = tc::available_memory_bytes();
    }
    // The address space mapped meanwhile moves it by a little either way.
    EXPECT_GT(limited, room - 16.0 * (1 << 20));
    // With 64 MiB of room, any answer above 48 and up to 65 MiB passes.
    EXPECT_LE(limited, room + 1.0 * (1 << 20));
}

TEST(Memory, Text) {
    EXPECT_EQ(tc::gib_text(1.5 * (1 << 30)), "1.5 GiB");
    EXPECT_EQ(tc::gib_text(54.21 * (1 << 30)), "54.2 GiB");
    EXPECT_EQ(tc::gib_text(640.0 * (1 << 20)), "640 MiB");
    EXPECT_EQ(tc::gib_text(0.0), "0 MiB");
}
