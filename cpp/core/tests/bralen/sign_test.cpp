#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/test_terms.hpp"
#include "tesvar/core/bralen/bralen.hpp"

namespace bc = tesvar::core::bralen;
using C = std::complex<double>;
using tesvar::core::Term;
using tesvar::core::test::term;

namespace {

bc::Mask128 modes(std::initializer_list<int> ms) {
    bc::Mask128 m;
    for (int x : ms) {
        const bc::Mask128 b = bc::mode_mask(x);
        m.lo |= b.lo;
        m.hi |= b.hi;
    }
    return m;
}

// Parity of sorting the concatenation (modes of a, then modes of b) into
// ascending order, with equal modes cancelling as neighbours: the brute-force
// meaning of gamma_a gamma_b = (-1)^phi gamma_(a xor b).
int brute_parity(const bc::Mask128& a, const bc::Mask128& b) {
    std::vector<int> seq = bc::set_bits128(a.lo, a.hi);
    const std::vector<int> sb = bc::set_bits128(b.lo, b.hi);
    seq.insert(seq.end(), sb.begin(), sb.end());
    int parity = 0;
    for (std::size_t i = 1; i < seq.size(); ++i)
        for (std::size_t j = i; j > 0 && seq[j] < seq[j - 1]; --j) {
            std::swap(seq[j], seq[j - 1]);
            parity ^= 1;
        }
    return parity;
}

// The ladder term of a packed one: creators, then annihilators, each block
// in descending spin-orbital order.
Term unpack_term(const bc::PackedTerm& t) {
    Term out;
    for (int p = bc::kSpinOrbitals - 1; p >= 0; --p)
        if ((t.cre >> p) & 1ULL) out.push_back({p, 1});
    for (int p = bc::kSpinOrbitals - 1; p >= 0; --p)
        if ((t.ann >> p) & 1ULL) out.push_back({p, 0});
    return out;
}

// The number-conserving terms of one monomial, each with its coefficient.
std::map<Term, C, bool (*)(const Term&, const Term&)> terms_of(const bc::Mask128& m, C coeff) {
    auto less = +[](const Term& x, const Term& y) {
        return std::lexicographical_compare(
            x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
                return std::make_pair(p.index, p.action) < std::make_pair(q.index, q.action);
            });
    };
    std::map<Term, C, bool (*)(const Term&, const Term&)> out(less);
    bc::TermAccumulator acc;
    acc.add_monomial(m, coeff);
    for (const auto& [packed, v] : acc.terms_above(-1.0)) {  // every term
        const Term t = unpack_term(packed);
        EXPECT_EQ(out.count(t), 0U) << "two packed terms give one ladder term";
        out[t] = v;
    }
    return out;
}

}  // namespace

TEST(BralenSign, ProductParityTable) {
    struct Case {
        bc::Mask128 a, b;
        int parity;
    };
    const Case cases[] = {
        {modes({0, 1}), modes({0, 1}), 1},  // (g0 g1)^2 = -1
        {modes({0}), modes({0}), 0},        // g0^2 = 1
        {modes({64}), modes({63}), 1},      // across the word boundary
        {modes({63}), modes({64}), 0},
        {modes({127}), modes({0}), 1},
        {modes({0}), modes({127}), 0},
        {modes({}), modes({5, 70}), 0},     // identity on either side
        {modes({5, 70}), modes({}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bc::product_parity(c.a, c.b), c.parity);
        EXPECT_EQ(brute_parity(c.a, c.b), c.parity);
    }
    EXPECT_EQ(bc::product_mask(modes({0, 1, 64}), modes({1, 2, 64})), modes({0, 2}));
}

TEST(BralenSign, ProductParityMatchesBruteForceOnRandomMasks) {
    std::mt19937_64 rng(7);
    for (int k = 0; k < 2000; ++k) {
        // Sparse masks, so shared modes and both words occur often.
        const bc::Mask128 a{rng() & rng() & rng(), rng() & rng() & rng()};
        const bc::Mask128 b{rng() & rng() & rng(), rng() & rng() & rng()};
        ASSERT_EQ(bc::product_parity(a, b), brute_parity(a, b));
    }
}

TEST(BralenLadder, FactorRows) {
    const auto cr = bc::ladder_factor(32, true);
    EXPECT_EQ(cr[0].mask, (bc::Mask128{0, 1}));
    EXPECT_EQ(cr[1].mask, (bc::Mask128{0, 2}));
    EXPECT_EQ(cr[0].c, C(0.5, 0.0));
    EXPECT_EQ(cr[1].c, C(0.0, -0.5));
    EXPECT_TRUE(std::signbit(cr[1].c.real()));
    const auto an = bc::ladder_factor(3, false);
    EXPECT_EQ(an[0].mask, (bc::Mask128{1ULL << 6, 0}));
    EXPECT_EQ(an[1].mask, (bc::Mask128{1ULL << 7, 0}));
    EXPECT_EQ(an[1].c, C(0.0, 0.5));
    EXPECT_THROW(bc::ladder_factor(64, true), std::out_of_range);
    EXPECT_THROW(bc::ladder_factor(-1, false), std::out_of_range);
}

TEST(BralenToLadder, MonomialTable) {
    // g0 g1 = i (1 - 2 n_0)
    auto t = terms_of(modes({0, 1}), 1.0);
    ASSERT_EQ(t.size(), 2U);
    EXPECT_EQ(t[term({})], C(0, 1));
    EXPECT_EQ(t[term({{0, 1}, {0, 0}})], C(0, -2));
    // A single mode has no number-conserving part.
    EXPECT_TRUE(terms_of(modes({0}), 1.0).empty());
    EXPECT_TRUE(terms_of(modes({0, 1, 2}), 1.0).empty());
    // g0 g2 = (a0+ + a0)(a1+ + a1) -> a0+ a1 + a0 a1+ = a0+ a1 - a1+ a0
    t = terms_of(modes({0, 2}), 1.0);
    ASSERT_EQ(t.size(), 2U);
    EXPECT_EQ(t[term({{0, 1}, {1, 0}})], C(1, 0));
    EXPECT_EQ(t[term({{1, 1}, {0, 0}})], C(-1, 0));
    // g1 g3 = (i a0+ - i a0)(i a1+ - i a1) -> a0+ a1 + a0 a1+ (i * -i = 1 each)
    t = terms_of(modes({1, 3}), 2.0);
    EXPECT_EQ(t[term({{0, 1}, {1, 0}})], C(2, 0));
    EXPECT_EQ(t[term({{1, 1}, {0, 0}})], C(-2, 0));
    // Identity: the coefficient alone.
    t = terms_of(modes({}), C(0.25, -1));
    ASSERT_EQ(t.size(), 1U);
    EXPECT_EQ(t[term({})], C(0.25, -1));
    // A pair on the high word: spin-orbital 63.
    t = terms_of(modes({126, 127}), 1.0);
    EXPECT_EQ(t[term({{63, 1}, {63, 0}})], C(0, -2));
}

TEST(BralenToLadder, TermsAreCanonicalAndCountsMatch) {
    // Two pairs and four singles: 2^2 pair choices times C(4, 2) single choices.
    const bc::Mask128 m = modes({0, 1, 2, 5, 6, 9, 10, 11, 70});
    // 70 is a fifth single -> odd, nothing
    EXPECT_TRUE(terms_of(m, 1.0).empty());
    const bc::Mask128 even = modes({0, 1, 2, 5, 6, 9, 10, 11});
    const auto t = terms_of(even, 1.0);
    EXPECT_EQ(t.size(), 4U * 6U);
    for (const auto& [k, v] : t) {
        EXPECT_TRUE(tesvar::core::is_canonical(k));
        // Each number operator chosen from a pair carries |-2i| = 2; singles carry 1.
        const int number_ops = static_cast<int>(k.size() - 4) / 2;
        EXPECT_DOUBLE_EQ(std::abs(v), std::pow(2.0, number_ops));
    }
}
