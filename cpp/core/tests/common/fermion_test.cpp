/*
 * Checks two unrelated pieces, each on its own: the canonical-order predicate for operator terms,
 * run over a table of terms, and the iteration order of a string-keyed map after overwriting,
 * erasing and inserting again.
 */
#include "tesvar/core/common/fermion.hpp"
#include "tesvar/core/common/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tesvar::core;

TEST(Fermion, CanonicalOrder) {
    struct Case { Term t; bool canonical; };
    const Case cases[] = {
        {{}, true},
        {{{3, 1}, {1, 1}, {2, 0}, {0, 0}}, true},
        {{{1, 1}, {3, 1}}, false},           // creators ascending
        {{{0, 0}, {1, 1}}, false},           // annihilator before creator
        {{{2, 1}, {2, 1}}, false},           // repeated index
        {{{4, 0}, {4, 0}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_canonical(c.t), c.canonical);
}

TEST(OrderedMap, ReinsertedKeyGoesToTheEnd) {
    OrderedMap<std::string, int> m;
    m.set("a", 1);
    m.set("b", 2);
    m.set("c", 3);
    m.set("a", 4);  // overwrite keeps the place
    m.erase("b");
    m.set("b", 5);  // re-insert appends
    std::string order;
    m.for_each([&](const std::string& k, int) { order += k; });
    // Overwriting a leaves abc, erasing b leaves ac, and setting b again gives acb.
    EXPECT_EQ(order, "acb");
    EXPECT_EQ(*m.find("a"), 4);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_FALSE(m.erase("zz"));
}
