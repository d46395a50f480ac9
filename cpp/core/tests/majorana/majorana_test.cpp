/*
 * Checks the algebra of Majorana modes, from products of mode sets up to a round trip from ladder
 * operators and back. Spin-orbital p owns modes 2p and 2p+1, and a Mask holds a set of modes.
 * expand turns ladder operators into mask and coefficient pairs, downfold replaces modes outside
 * the active window by reference values, and to_fermion goes back to ladder operators. Products
 * are compared with a plain sort, and the fused downfold_terms with expand followed by downfold.
 * Random cases use fixed seeds.
 */
#include "tesvar/core/majorana/majorana.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace tesvar::core;
using namespace tesvar::core::majorana;

namespace {

// Modes are toggled, so one listed twice would cancel out; the callers pass distinct modes.
Mask from_modes(const std::vector<std::uint64_t>& modes) {
    Mask m;
    for (std::uint64_t k : modes) m.flip(k);
    return m;
}

Mask mask_of(std::initializer_list<std::uint64_t> modes) { return from_modes(modes); }

// Sign of a product of modes found by actually sorting it: adjacent distinct
// modes anticommute, equal neighbours square to one.
std::pair<std::vector<std::uint64_t>, int> sorted_product(std::vector<std::uint64_t> seq) {
    int sign = 1;
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (std::size_t i = 0; i + 1 < seq.size(); ++i) {
            // The strict comparison leaves equal modes in place, so they cost no sign and the loop
            // ends.
            if (seq[i] > seq[i + 1]) {
                std::swap(seq[i], seq[i + 1]);
                sign = -sign;
                swapped = true;
            }
        }
    }
    std::vector<std::uint64_t> out;
    for (std::uint64_t k : seq) {
        // Sorting has made equal modes neighbours, so a pair cancels here. For {0, 1, 0, 1} one
        // swap gives {0, 0, 1, 1} with sign -1, and both pairs vanish, leaving -1.
        if (!out.empty() && out.back() == k) {
            out.pop_back();
        } else {
            out.push_back(k);
        }
    }
    return {out, sign};
}

Mask random_mask(std::mt19937_64& rng, std::uint64_t width, double density) {
    std::bernoulli_distribution bit(density);
    std::vector<std::uint64_t> modes;
    for (std::uint64_t k = 0; k < width; ++k)
        if (bit(rng)) modes.push_back(k);
    return from_modes(modes);
}

bool is_occupied_below(std::int64_t n, std::int64_t p) { return p < n; }

// Compares position by position, so the order of the entries is part of the expectation. A size
// mismatch leaves only this helper, not the calling test.
void expect_same(const MajTerms& entries, const MajTerms& want) {
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(entries[i].first, want[i].first) << "entry " << i;
        EXPECT_NEAR(std::abs(entries[i].second - want[i].second), 0.0, 1e-15) << "entry " << i;
    }
}

}  // namespace

TEST(Mask, EqualSetsHaveOneRepresentationAtAnyWidth) {
    // Growing past the inline words and shrinking back must give equal masks.
    Mask m = mask_of({3, 70});
    // Mode 200 lies in word 3, so the mask grows to four words. Clearing it must trim back to two,
    // as mode 70 lies in word 1.
    m.flip(200);
    EXPECT_EQ(m.word_count(), 4u);
    m.flip(200);
    EXPECT_EQ(m, mask_of({3, 70}));
    EXPECT_EQ(m.word_count(), 2u);
    const std::uint64_t words[] = {8, 0, 0, 0};
    // The Mask constructor takes a word of bits, so Mask(8) is the set {3}. Trailing zero words
    // must affect neither equality nor the hash.
    EXPECT_EQ(Mask::from_words(words, 4), Mask(8));
    EXPECT_EQ(MaskHash{}(Mask::from_words(words, 4)), MaskHash{}(Mask(8)));
    EXPECT_TRUE((mask_of({64, 129}) ^ mask_of({64, 129})).empty());
    EXPECT_EQ(mask_of({0, 64, 300}).modes(), (std::vector<std::uint64_t>{0, 64, 300}));
    EXPECT_TRUE(mask_of({300}).test(300));
    EXPECT_FALSE(mask_of({300}).test(299));
    // The limit itself is already out of range.
    EXPECT_THROW(Mask().flip(kModeLimit), std::overflow_error);
}

TEST(MonoProduct, SmallCases) {
    // a, b and mask are bit words: 5 means modes {0, 2}. In the row {5, 2, 7, -1}, gamma1 moves
    // left past gamma2, which is one swap and gives -1.
    struct Case { std::uint64_t a, b, mask; int sign; };
    const Case cases[] = {
        {2, 1, 3, -1},  // gamma1 gamma0 = -gamma0 gamma1
        {1, 2, 3, 1},
        {5, 2, 7, -1},
        {3, 3, 0, -1},  // (gamma0 gamma1)^2 = -1
        {0, 13, 13, 1},
        {13, 0, 13, 1},
    };
    for (const auto& c : cases) {
        const auto [m, s] = mono_product(Mask(c.a), Mask(c.b));
        EXPECT_EQ(m, Mask(c.mask)) << c.a << " " << c.b;
        EXPECT_EQ(s, c.sign) << c.a << " " << c.b;
        EXPECT_EQ(mono_sign(c.a, c.b), c.sign);
    }
}

TEST(MonoProduct, MatchesSortingOnWideMasks) {
    std::mt19937_64 rng(7);
    // The widths sit on both sides of the 64-bit word boundaries, where carrying parity from one
    // word to the next matters.
    for (std::uint64_t width : {40u, 64u, 65u, 128u, 129u, 300u}) {
        for (double density : {0.1, 0.5}) {
            for (int rep = 0; rep < 40; ++rep) {
                const Mask a = random_mask(rng, width, density);
                const Mask b = random_mask(rng, width, density);
                std::vector<std::uint64_t> seq = a.modes();
                const auto bm = b.modes();
                // Joining the two mode lists writes out the unsorted product a b, which the
                // reference then sorts.
                seq.insert(seq.end(), bm.begin(), bm.end());
                const auto [modes, sign] = sorted_product(seq);
                const auto [m, s] = mono_product(a, b);
                EXPECT_EQ(m.modes(), modes);
                EXPECT_EQ(s, sign) << "width " << width;
                // mono_sign takes single words, so it can be compared only while all modes fit in
                // word 0.
                if (width <= 64) {
                    EXPECT_EQ(mono_sign(a.word(0), b.word(0)), sign);
                }
            }
        }
    }
}

TEST(Expand, NumberOperatorsAndCancellation) {
    // Action 1 creates and 0 annihilates. With a = (gamma4 + i gamma5)/2 for spin-orbital 2, a+ a
    // = (1 + i gamma4 gamma5)/2, and the reverse order flips the sign of the pair.
    const Term num = {{2, 1}, {2, 0}};
    const Term anti = {{2, 0}, {2, 1}};
    const Mask pair = mask_of({4, 5});
    expect_same(expand({{num, 1.0}}), {{Mask(), 0.5}, {pair, Complex(0, 0.5)}});
    expect_same(expand({{anti, 1.0}}), {{Mask(), 0.5}, {pair, Complex(0, -0.5)}});
    // The pair parts cancel, and the zero entry must not stay in the list.
    expect_same(expand({{num, 1.0}, {anti, 1.0}}), {{Mask(), 1.0}});
    // Annihilating the same spin-orbital twice gives zero, hence no entries.
    expect_same(expand({{{{2, 0}, {2, 0}}, 1.0}}), {});
    expect_same(expand({{{}, Complex(2, 1)}}), {{Mask(), Complex(2, 1)}});
    expect_same(expand({{{{70, 1}}, 1.0}}), {{mask_of({140}), 0.5}, {mask_of({141}), Complex(0, -0.5)}});
    // An entry above the per-term cut but not above the final cut is dropped.
    expect_same(expand({{{{0, 1}}, 1e-12}}), {});
}

TEST(Expand, RefusesTermsTooWideToExpand) {
    Term wide;
    // Each ladder operator contributes two modes, so 33 of them would mean 2^33 products, over
    // eight billion.
    for (std::int64_t p = 0; p < 33; ++p) wide.push_back({p, 1});
    EXPECT_THROW(expand({{wide, 1.0}}), std::length_error);
}

TEST(Downfold, ExternalPairsTakeTheirReferenceValues) {
    // Spatial orbitals: 0 core, 1 active, 2 virtual; spin-orbitals 0, 1 filled.
    const Windows w(1, 1);
    const IsOccupied occ = [](std::int64_t p) { return is_occupied_below(2, p); };
    const auto core_num = expand({{{{1, 1}, {1, 0}}, 1.0}});
    // The filled pair (gamma2, gamma3) takes the value -i, so 0.5 + 0.5i * (-i) = 1. For the empty
    // spin-orbital 5 below, the value +i gives 0.5 - 0.5 = 0.
    expect_same(downfold(core_num, w, occ), {{Mask(), 1.0}});
    const auto virt_num = expand({{{{5, 1}, {5, 0}}, 1.0}});
    expect_same(downfold(virt_num, w, occ), {});
    // Modes 0-3 are core, 4-7 active and 8-11 virtual. In the third row (-i)(+i) = 1 and active
    // mode 6 becomes mode 2.
    const std::vector<std::pair<Mask, Complex>> cases = {
        {mask_of({0, 5}), 1.0},           // one mode of a core spin-orbital: dropped
        {mask_of({0, 1, 4, 8}), 1.0},     // core pair plus one virtual mode: dropped
        {mask_of({0, 1, 6, 8, 9}), 2.0},  // filled (-i) and empty (+i): factor 1
        {mask_of({0, 1, 2, 3}), 3.0},     // two filled core pairs: factor -1
        {mask_of({5, 7}), 4.0},           // active only: shifted down by 4
    };
    // Survivors keep the order of the input.
    expect_same(downfold(cases, w, occ), {{mask_of({2}), 2.0}, {Mask(), -3.0}, {mask_of({1, 3}), 4.0}});
    // The occupied set alone decides the value: an empty core spin-orbital gets +i.
    const IsOccupied none = [](std::int64_t) { return false; };
    expect_same(downfold({{mask_of({0, 1}), 1.0}}, w, none), {{Mask(), Complex(0, 1)}});
}

TEST(ToFermion, MonomialsOfOneSpinOrbital) {
    // Mask(3) is gamma0 gamma1, and (i/2) gamma0 gamma1 = a+_0 a_0 - 1/2, which gives the two
    // entries checked below.
    const FermionMap pair = to_fermion(MajTerms({{Mask(3), Complex(0, 0.5)}}), 1);
    const auto entries = pair.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, Term{});
    EXPECT_NEAR(std::abs(entries[0].second - Complex(-0.5, 0)), 0.0, 1e-15);
    EXPECT_EQ(entries[1].first, (Term{{0, 1}, {0, 0}}));
    EXPECT_NEAR(std::abs(entries[1].second - Complex(1, 0)), 0.0, 1e-15);
    // A lone gamma0 is a_0 + a+_0, which has no number-conserving part.
    EXPECT_TRUE(to_fermion(MajTerms({{Mask(1), 1.0}}), 1).empty());
    EXPECT_TRUE(to_fermion(MajTerms({{Mask(), 1e-13}}), 1).empty());
    // Caught by hand because the reported mode is checked too. One active spatial orbital has
    // modes 0-3, so 4 is the first one out of range, ahead of 9.
    try {
        to_fermion(MajTerms({{mask_of({1, 4, 9}), 1.0}}), 1);
        FAIL() << "no error";
    } catch (const ModeOutOfRange& e) {
        EXPECT_EQ(e.mode, 4u);
    }
}

TEST(ToFermion, RoundTripGivesTheCanonicalForm) {
    // a+_3 a_0 + a+_0 a_3 and a+_2 a+_1 a_1 a_2 (= -n_1 n_2) in normal order come back.
    const FermionTerms op = {
        {{{3, 1}, {0, 0}}, 0.7},
        {{{0, 1}, {3, 0}}, 0.7},
        {{{2, 1}, {1, 1}, {1, 0}, {2, 0}}, Complex(0.3, 0.1)},
    };
    // With no core and two active orbitals, spin-orbitals 0-3 are all active, so this predicate
    // has no influence on the result.
    const IsOccupied none = [](std::int64_t) { return false; };
    const FermionMap got = to_fermion(downfold(expand(op), Windows(0, 2), none), 2);
    // The constants and single-number terms that arise on the way must cancel completely.
    EXPECT_EQ(got.size(), 3u);
    const Complex* hop = got.find(Term{{3, 1}, {0, 0}});
    const Complex* back = got.find(Term{{0, 1}, {3, 0}});
    ASSERT_NE(hop, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_NEAR(std::abs(*hop - 0.7), 0.0, 1e-14);
    EXPECT_NEAR(std::abs(*back - 0.7), 0.0, 1e-14);
    // Normal order puts both creators and both annihilators in descending order. Turning a_1 a_2
    // into a_2 a_1 is one swap, so the coefficient changes sign.
    const Complex* dd = got.find(Term{{2, 1}, {1, 1}, {2, 0}, {1, 0}});
    ASSERT_NE(dd, nullptr);
    EXPECT_NEAR(std::abs(*dd - Complex(-0.3, -0.1)), 0.0, 1e-14);
}

TEST(DownfoldTerms, EqualsExpandThenDownfold) {
    // Random terms with repeated indices and any operator order, 10 spin-orbitals,
    // one core, two active and two virtual spatial orbitals.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> len(0, 6), index(0, 9), action(0, 1);
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    FermionTerms op;
    for (int t = 0; t < 300; ++t) {
        Term term;
        const int n = len(rng);
        // Indices may repeat within a term, and braces fix the order of the draws: index first,
        // then action.
        for (int i = 0; i < n; ++i) term.push_back({index(rng), action(rng)});
        op.emplace_back(term, Complex(coef(rng), coef(rng)));
    }
    // Spin-orbitals 0-1 are core, 2-5 active and 6-9 virtual. Filling 8 but not 9 makes sure the
    // predicate is asked for each spin-orbital, not assumed from the window.
    const IsOccupied occ = [](std::int64_t p) { return p < 3 || p == 8; };
    const MajTerms fused = downfold_terms(op, 1, 2, occ);
    const MajTerms composed = downfold(expand(op), Windows(1, 2), occ);
    // Guards against a comparison that passes because nearly everything was dropped.
    ASSERT_GT(composed.size(), 20u);
    ASSERT_EQ(fused.size(), composed.size());
    const MajTerms& a = fused;
    const MajTerms& b = composed;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Masks must agree in order as well, while coefficients may differ by rounding.
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_NEAR(std::abs(a[i].second - b[i].second), 0.0, 1e-13);
    }
    EXPECT_THROW(downfold_terms(op, -1, 2, occ), std::invalid_argument);
}
