/*
 * Checks a ladder-operator kernel in three ways: against hand-worked results, against dense
 * matrices on a small Fock space, and against the plain implementation in the reference namespace.
 * The helpers turn short pair lists into strings and keys and back into listings, so comparisons
 * cover the order of terms as well as their values. The tests build up in layers: packed keys and
 * limits, the ordered accumulator, normal ordering, products, Hartree-Fock sums, then the series
 * with its interrupts and memory budget. Random inputs come from generators with fixed seeds, so
 * adding or moving a draw changes the data that follows it in that test.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <cmath>
#include <string>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "reference.hpp"
#include "tesvar/core/velmar/velmar.hpp"

namespace v = tesvar::core::velmar;
using v::Complex;
using v::reference::start_of;

namespace {

using Ops = std::vector<std::pair<int, int>>;

// Pairs are (index, action), with action 1 for a creator and 0 for an annihilator. make_op checks
// each pair, but the length is not checked here, so a list must stay within the 24 operators that
// check_length accepts.
v::LadderString str(const Ops& ops) {
    v::LadderString s;
    s.n = static_cast<int>(ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) s.ops[k] = v::make_op(ops[k].first, ops[k].second);
    return s;
}

// Reads just the first n slots, so whatever lies in the rest of the buffer cannot affect a
// comparison.
Ops ops_of(const v::LadderString& s) {
    Ops out;
    for (int k = 0; k < s.n; ++k) out.emplace_back(s.ops[k].index, s.ops[k].action);
    return out;
}

v::PackedKey key(const Ops& ops) { return v::pack_key(str(ops)); }

using Listing = std::vector<std::pair<Ops, Complex>>;

// Test names from a case's label: letters and digits only.
template <typename Info>
std::string case_name(const Info& info) {
    // Labels such as "a0 a0+" hold characters that a test name may not contain, so each one
    // becomes an underscore: case 0 with that label gives "a0_a0__0". The index at the end keeps
    // names distinct when two labels reduce to the same text. The cast to unsigned char is needed
    // because isalnum is undefined for negative char values.
    std::string out;
    for (const char* c = info.param.name; *c; ++c)
        out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return out + "_" + std::to_string(info.index);
}

// Keeps the terms in the order the operator stores them and does not sort, so comparing two
// listings also checks the emission order.
Listing listing(const v::PackedOp& op) {
    Listing out;
    for (const auto& t : op) out.emplace_back(ops_of(t.s), t.c);
    return out;
}

Listing acc_listing(const v::OrderedAcc& acc) { return listing(v::live_terms(acc)); }

// Bit-exact comparison of two operators: keys, key order and both parts.
void expect_identical(const v::PackedOp& a, const v::PackedOp& b) {
    // A failed ASSERT returns from this helper but not from the test that called it, so the caller
    // goes on. The size check must come first because the loop indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(ops_of(a[i].s), ops_of(b[i].s)) << "position " << i;
        // Values are compared with ==, so zeros of opposite sign count as equal here. Two NaNs are
        // accepted by the second half, since == is false for them. same_bits further down is the
        // stricter comparison.
        const bool same_re = a[i].c.real() == b[i].c.real() ||
                             (std::isnan(a[i].c.real()) && std::isnan(b[i].c.real()));
        const bool same_im = a[i].c.imag() == b[i].c.imag() ||
                             (std::isnan(a[i].c.imag()) && std::isnan(b[i].c.imag()));
        ASSERT_TRUE(same_re && same_im) << "position " << i;
    }
}

// ---------------------------------------------------------------------------
// Brute-force Fock space on `modes` spin-orbitals (indices 0 .. modes-1),
// Jordan–Wigner ordering: mode p is bit p, sign from the occupied modes below p.

using Matrix = std::vector<std::vector<Complex>>;

// Builds the matrix of c times the string. A column is the input basis state and a row the state
// it turns into. A ladder operator sends a basis state to one other basis state or to zero, so
// each column gets at most one entry.
Matrix string_matrix(const v::LadderString& s, int modes, Complex c) {
    const int dim = 1 << modes;
    Matrix m(dim, std::vector<Complex>(dim));
    for (int col = 0; col < dim; ++col) {
        int state = col;
        double sign = 1.0;
        bool zero = false;
        for (int k = s.n - 1; k >= 0 && !zero; --k) {  // rightmost operator acts first
            const int p = s.ops[k].index;
            const bool occ = (state >> p) & 1;
            // Creating in an occupied mode or annihilating in an empty one gives zero, so the
            // whole column stays empty.
            if (s.ops[k].action == 1 ? occ : !occ) {
                zero = true;
                break;
            }
            // The mask keeps the bits below p. For p = 2 the mask is 3: state 0b001 has one
            // occupied mode below and flips the sign, state 0b011 has two and leaves it. Bit p
            // itself is outside the mask, so toggling it on the next line does not affect this
            // count.
            if (__builtin_popcount(state & ((1 << p) - 1)) % 2) sign = -sign;
            state ^= 1 << p;
        }
        if (!zero) m[state][col] += sign * c;
    }
    return m;
}

// Sums the matrices of the terms, so repeated strings simply add up. Indices must lie in 0 ..
// modes-1, because they are used as bit positions.
Matrix operator_matrix(const v::PackedOp& op, int modes) {
    const int dim = 1 << modes;
    Matrix m(dim, std::vector<Complex>(dim));
    for (const auto& t : op) {
        Matrix part = string_matrix(t.s, modes, t.c);
        for (int i = 0; i < dim; ++i)
            for (int j = 0; j < dim; ++j) m[i][j] += part[i][j];
    }
    return m;
}

// Canonical means creators first, then annihilators, with strictly falling indices inside each
// group. For example 4+ 2+ 3 0 passes, while 0+ 1+ fails.
bool canonical(const v::LadderString& s) {
    int k = 0;
    while (k < s.n && s.ops[k].action == 1) ++k;
    // Past the leading creators, another creator means the two groups are mixed.
    for (int j = k; j < s.n; ++j)
        if (s.ops[j].action != 0) return false;
    // Neighbours with different actions are skipped, because the step from the last creator to the
    // first annihilator has no index rule. Using <= also rejects a repeated operator, which would
    // make the string zero.
    for (int j = 0; j + 1 < s.n; ++j)
        if (s.ops[j].action == s.ops[j + 1].action && s.ops[j].index <= s.ops[j + 1].index)
            return false;
    return true;
}

// Length 0 is a possible draw and gives the identity string. Indices may repeat and actions come
// in any order, so the result is usually not canonical and may be zero as an operator.
v::LadderString random_string(std::mt19937& rng, int max_len, int modes) {
    std::uniform_int_distribution<int> len(0, max_len), idx(0, modes - 1), act(0, 1);
    Ops ops(len(rng));
    // The braces fix the evaluation order: the index is drawn before the action. A call with
    // parentheses would leave that order to the compiler and could change the data for a given
    // seed.
    for (auto& o : ops) o = {idx(rng), act(rng)};
    return str(ops);
}

// Strings are neither merged nor put in order, so the same string can appear twice. Both parts of
// a coefficient are drawn from -1 to 1.
v::PackedOp random_operator(std::mt19937& rng, int terms, int max_len, int modes) {
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    v::PackedOp op;
    for (int i = 0; i < terms; ++i)
        op.push_back({random_string(rng, max_len, modes), Complex(coef(rng), coef(rng))});
    return op;
}

// A molecular-shaped operator: every spin-conserving one- and two-body term
// in canonical order with smooth random coefficients, some tiny.
v::PackedOp molecular_hamiltonian(int n_spatial, std::mt19937& rng) {
    // Even and odd indices play the two spins. With four spatial orbitals there are 8 modes and
    // 361 terms: 1 constant, 32 one-body and 328 two-body.
    std::uniform_real_distribution<double> coef(-0.5, 0.5);
    v::PackedOp h;
    h.push_back({str({}), Complex(-1.5, 0.0)});
    const int n = 2 * n_spatial;
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            if (p % 2 == q % 2) h.push_back({str({{p, 1}, {q, 0}}), Complex(coef(rng), 0.0)});
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < p; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s < r; ++s) {
                    // Compares how many odd indices stand among the creators and among the
                    // annihilators. The pair (3, 0) matches (2, 1), one odd on each side, but not
                    // (3, 1), which has two.
                    if ((p % 2 + q % 2) != (r % 2 + s % 2)) continue;
                    double c = coef(rng) * 0.2;
                    // Before scaling the size is at most 0.1, so afterwards it is at most 1e-10,
                    // well under the accumulator's 1e-8 cut. The draw comes first, so scaling a
                    // term does not disturb the random sequence.
                    if ((p + q + r + s) % 7 == 0) c *= 1e-9;  // below the cut alone
                    h.push_back({str({{p, 1}, {q, 1}, {r, 0}, {s, 0}}), Complex(c, 0.0)});
                }
    return h;
}

// The second term is the adjoint of the first with the opposite sign, so the generator is
// anti-Hermitian for real t. With i < j and a < b, as in the calls here, the creators stand in
// rising order, so neither term is canonical and products must reorder them.
v::PackedOp doubles_generator(int i, int j, int a, int b, double t) {
    return {{str({{a, 1}, {b, 1}, {j, 0}, {i, 0}}), Complex(t, 0.0)},
            {str({{i, 1}, {j, 1}, {b, 0}, {a, 0}}), Complex(-t, 0.0)}};
}

// Three different strings for the accumulator tests, which treat them as plain keys: nothing there
// multiplies or reorders them.
const Ops kA = {{0, 1}, {0, 0}};
const Ops kB = {{1, 1}, {1, 0}};
const Ops kC = {{2, 1}};

}  // namespace

// ---------------------------------------------------------------------------

TEST(PackedKey, ZeroFillHashAndEqualityIgnoreStaleBytes) {
    // The buffers are made to differ in slots 2 to 23 and to agree in slots 0 and 1. Packing with
    // length 2 must therefore give equal keys, and any read past the length would show up as a
    // difference.
    v::LadderOp buf1[24], buf2[24];
    for (int k = 0; k < 24; ++k) {
        buf1[k] = {static_cast<std::int8_t>(k), 1};
        buf2[k] = {static_cast<std::int8_t>(-k), 0};
    }
    buf2[0] = buf1[0];
    buf2[1] = buf1[1];
    const v::PackedKey a = v::pack_key(buf1, 2), b = v::pack_key(buf2, 2);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(v::PackedKeyHash{}(a), v::PackedKeyHash{}(b));
    EXPECT_TRUE(v::PackedKeyEq{}(a, b));
    // The same leading operators with length 3 must be a different key, so the length has to take
    // part in equality.
    EXPECT_FALSE(v::PackedKeyEq{}(a, v::pack_key(buf1, 3)));
    // Bytes past the length never reach the hash, even when not zero.
    v::PackedKey stale = a;
    stale.bytes[5] = 0x7f;
    stale.bytes[48] = 0x01;
    EXPECT_TRUE(v::PackedKeyEq{}(a, stale));
    EXPECT_EQ(v::PackedKeyHash{}(a), v::PackedKeyHash{}(stale));
}

TEST(PackedKey, ExtremeIndicesRoundTrip) {
    // These are the two ends of a signed 8-bit index, so a sign lost in packing or unpacking would
    // change at least one of them.
    const Ops ops = {{-128, 1}, {127, 0}};
    EXPECT_EQ(ops_of(v::unpack_key(key(ops))), ops);
}

TEST(Limits, RefusedWithInvalidArgument) {
    EXPECT_THROW(v::check_length(25), std::invalid_argument);
    EXPECT_NO_THROW(v::check_length(24));
    // The product limit applies to the joined length: 20 + 5 = 25 is refused and 20 + 4 = 24 is
    // still allowed.
    EXPECT_THROW(v::check_product_length(20, 5), std::invalid_argument);
    EXPECT_NO_THROW(v::check_product_length(20, 4));
    // An index must fit -128 to 127 and an action must be 0 or 1. The calls test the first value
    // outside on either side.
    EXPECT_THROW(v::make_op(128, 1), std::invalid_argument);
    EXPECT_THROW(v::make_op(-129, 1), std::invalid_argument);
    EXPECT_THROW(v::make_op(3, 2), std::invalid_argument);
    EXPECT_THROW(v::make_op(3, -1), std::invalid_argument);
    // A joined pair too long for the buffer is refused before any copy.
    v::OrderedAcc acc;
    // Ops(13, {1, 1}) is thirteen copies of one pair, not a list of two. Either string is legal
    // alone, but joined they have 25 operators.
    v::LadderString a = str(Ops(13, {1, 1})), b = str(Ops(12, {2, 0}));
    EXPECT_THROW(v::emit_pair(a, b, Complex(1, 0), true, acc), std::invalid_argument);
    EXPECT_EQ(acc.entries().size(), 0u);
}

// ---------------------------------------------------------------------------

struct AccCase {
    // One row of the table: the contributions in the order they are added, and the terms that must
    // be live afterwards, in order.
    const char* name;
    std::vector<std::pair<Ops, Complex>> adds;
    Listing expected;
};

class AccTable : public ::testing::TestWithParam<AccCase> {};

TEST_P(AccTable, FollowsTheCutRules) {
    const AccCase& tc = GetParam();
    // Both accumulators run through the same rows, so the table fixes the rules for the reference
    // as well. If the two ever disagree, this test shows which one left the rules.
    for (bool tuned : {true, false}) {
        Listing got;
        if (tuned) {
            v::OrderedAcc acc;
            for (const auto& [ops, c] : tc.adds) acc.add(key(ops), c);
            got = acc_listing(acc);
        } else {
            v::reference::Acc acc;
            for (const auto& [ops, c] : tc.adds) acc.add(key(ops), c);
            got = listing(acc.live_terms());
        }
        ASSERT_EQ(got.size(), tc.expected.size()) << tc.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, tc.expected[i].first) << tc.name;
            // The comparison is exact, which is why expected values are written as the same sum
            // the accumulator performs, such as 1e-8 + 5e-9, and not as a rounded literal.
            EXPECT_EQ(got[i].second, tc.expected[i].second) << tc.name;
        }
    }
}


// A new key becomes live at magnitude 1e-8 or more, and a live key is removed when its sum falls
// below that. A smaller contribution to an absent key is forgotten, so 6e-9 twice never adds up to
// 1.2e-8. In the first row the key kA cancels and leaves, then returns after kC, giving the order
// kB, kC, kA. The complex row has magnitude 1e-8 from parts 6e-9 and 8e-9.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, AccTable,
    ::testing::Values(
        AccCase{"cancel_then_reappear_at_end",
                {{kA, 1.0}, {kB, 3.0}, {kA, -1.0}, {kC, 4.0}, {kA, 2.0}},
                {{kB, 3.0}, {kC, 4.0}, {kA, 2.0}}},
        AccCase{"new_at_exactly_cut_kept", {{kA, 1e-8}}, {{kA, 1e-8}}},
        AccCase{"new_below_cut_dropped", {{kA, 9.9e-9}}, {}},
        AccCase{"two_small_never_live", {{kA, 6e-9}, {kA, 6e-9}}, {}},
        AccCase{"small_added_to_live", {{kA, 1e-8}, {kA, 5e-9}}, {{kA, 1e-8 + 5e-9}}},
        AccCase{"live_sum_exactly_cut_kept", {{kA, 2e-8}, {kA, -1e-8}}, {{kA, 2e-8 - 1e-8}}},
        AccCase{"live_sum_below_cut_removed", {{kA, 2e-8}, {kA, -1.01e-8}, {kB, 1.0}},
                {{kB, 1.0}}},
        AccCase{"magnitude_is_complex_abs", {{kA, Complex(6e-9, 8e-9)}},
                {{kA, Complex(6e-9, 8e-9)}}},
        AccCase{"empty_string", {{{}, 2.0}}, {{{}, 2.0}}}),
    [](const auto& info) { return case_name(info); });

TEST(OrderedAcc, NanIsKeptWhenNewAndWhenSummed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    v::OrderedAcc acc;
    // NaN fails every ordered comparison, so a test of the form magnitude < cut does not remove
    // it. Both routes are covered: kA arrives as NaN, while kB is live with 1.0 and becomes NaN by
    // a sum.
    acc.add(key(kA), Complex(nan, 0.0));
    acc.add(key(kB), 1.0);
    acc.add(key(kB), Complex(nan, 0.0));
    const Listing got = acc_listing(acc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::isnan(got[0].second.real()));
    EXPECT_TRUE(std::isnan(got[1].second.real()));
}

TEST(OrderedAcc, AddTwiceEqualsTwoAdds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<std::pair<Ops, Complex>> before;
        Complex x, y;
    };
    // Adding x and y in one call must keep the effect of two separate steps. With x = 5e-9 and y =
    // 1.0 on an absent key the result is exactly 1.0, because x was dropped before y came. On a
    // live 0.3, adding 0.1 and then -0.1 gives 0.30000000000000004, so adding x + y = 0 at once
    // would differ in the last bits.
    const std::vector<Case> cases = {
        {{}, 1.0, -1.0},                       // cancels: nothing shows
        {{}, 1.0, 0.5},                        // appended with the sum
        {{}, 5e-9, 1.0},                       // x dropped, y appended
        {{}, 5e-9, 6e-9},                      // both dropped
        {{}, 1.0, -1.0 + 5e-9},                // sum below the cut
        {{}, Complex(inf, 0), Complex(-inf, 0)},  // NaN stays live
        {{{kA, 0.3}, {kB, 1.0}}, 0.1, -0.1},   // live: summed in place, bits as they fall
        {{{kA, 0.3}, {kB, 1.0}}, -0.3, 2.0},   // cancelled by x, y re-appended at the end
        {{{kA, 0.3}, {kB, 1.0}}, -0.3, 5e-9},  // cancelled, y too small to come back
    };
    for (const Case& tc : cases) {
        // Both accumulators receive the same starting entries through plain add, so a difference
        // at the end can come from the last calls alone.
        v::OrderedAcc once, twice;
        for (const auto& [ops, c] : tc.before) {
            once.add(key(ops), c);
            twice.add(key(ops), c);
        }
        once.add_twice(key(kA), tc.x, tc.y);
        twice.add(key(kA), tc.x);
        twice.add(key(kA), tc.y);
        expect_identical(v::live_terms(once), v::live_terms(twice));
    }
}

TEST(OrderedAcc, ManyKeysWithChurnMatchTheOracle) {
    // Enough keys to grow the table several times, with cancellations that
    // exercise the deletion path of the open-addressing index.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 3999);
    std::uniform_int_distribution<int> sign(0, 3);
    v::OrderedAcc tuned(4);
    v::reference::Acc plain;
    std::vector<double> live(4000, 0.0);
    for (int step = 0; step < 60000; ++step) {
        const int k = pick(rng);
        // The first two operators encode k without collisions, as remainder and quotient by 120,
        // and the third depends on k too. For k = 250 the string is {10, 1}, {2, 0}, {50, 0}. The
        // divisors keep the indices within the 8-bit range.
        const Ops ops = {{k % 120, 1}, {k / 120, 0}, {(k * 7) % 100, 0}};
        // Contributions that often cancel a key exactly.
        const double c = sign(rng) == 0 ? -live[k] : 1.0 + (k % 5);
        // This array steers the draws and is not the expected result. It follows c but not the
        // extra -c * 0.5 added on every third step, so a later -live[k] may cancel the key or may
        // leave a remainder.
        live[k] = std::abs(live[k] + c) < 1e-8 ? 0.0 : live[k] + c;
        if (step % 3 == 0) {
            tuned.add_twice(key(ops), c, -c * 0.5);
            plain.add(key(ops), c);
            plain.add(key(ops), -c * 0.5);
        } else {
            tuned.add(key(ops), c);
            plain.add(key(ops), c);
        }
    }
    // Removed keys that come back must stand at the end, so this comparison depends on the whole
    // history of insertions and removals, not just on the final sums.
    expect_identical(v::live_terms(tuned), plain.live_terms());
}

// ---------------------------------------------------------------------------

struct NoCase {
    // A string to be ordered and the terms it must give, listed in the order in which they are
    // emitted.
    const char* name;
    Ops input;
    Listing expected;
};

class NormalOrderExamples : public ::testing::TestWithParam<NoCase> {};

TEST_P(NormalOrderExamples, EmitInTheFixedOrder) {
    const NoCase& tc = GetParam();
    const Listing got = listing(v::normal_order(str(tc.input)));
    ASSERT_EQ(got.size(), tc.expected.size()) << tc.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, tc.expected[i].first) << tc.name << " #" << i;
        EXPECT_EQ(got[i].second, tc.expected[i].second) << tc.name << " #" << i;
    }
    // The reference is run on the same input, so the hand-worked rows also pin its behaviour, and
    // the random tests can then rely on it for longer strings.
    expect_identical(v::normal_order(str(tc.input)), v::reference::normal_order(str(tc.input)));
}

// An exchange of an annihilator with a creator gives a minus sign, plus a contraction when the
// indices match. So a2 a1+ a2+ becomes -a1+ a2 a2+, whose contraction is -a1+ and whose exchanged
// part is -a2+ a1+ a2 after sorting the creators. Sorting 0+ 3+ 1+ into 3+ 1+ 0+ takes two swaps
// and keeps the sign. A creator repeated with no matching annihilator between gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Worked, NormalOrderExamples,
    ::testing::Values(
        NoCase{"a0 a0+", {{0, 0}, {0, 1}}, {{{{0, 1}, {0, 0}}, -1.0}, {{}, 1.0}}},
        NoCase{"a2 a1+ a2+",
               {{2, 0}, {1, 1}, {2, 1}},
               {{{{2, 1}, {1, 1}, {2, 0}}, -1.0}, {{{1, 1}}, -1.0}}},
        NoCase{"a1 a2 a1+ a2+",
               {{1, 0}, {2, 0}, {1, 1}, {2, 1}},
               {{{{2, 1}, {1, 1}, {2, 0}, {1, 0}}, 1.0},
                {{{1, 1}, {1, 0}}, 1.0},
                {{{2, 1}, {2, 0}}, 1.0},
                {{}, -1.0}}},
        NoCase{"a0 a0+ a0 a0+", {{0, 0}, {0, 1}, {0, 0}, {0, 1}}, {{{{0, 1}, {0, 0}}, -1.0}, {{}, 1.0}}},
        NoCase{"a0+ a3+ a1+", {{0, 1}, {3, 1}, {1, 1}}, {{{{3, 1}, {1, 1}, {0, 1}}, 1.0}}},
        NoCase{"empty", {}, {{{}, 1.0}}},
        NoCase{"single", {{5, 0}}, {{{{5, 0}}, 1.0}}},
        NoCase{"already canonical", {{4, 1}, {2, 1}, {3, 0}, {0, 0}}, {{{{4, 1}, {2, 1}, {3, 0}, {0, 0}}, 1.0}}},
        NoCase{"repeated creator", {{0, 1}, {1, 1}, {0, 1}}, {}},
        NoCase{"repeated with annihilator of other index", {{0, 1}, {1, 0}, {0, 1}}, {}},
        NoCase{"a0+ a0 a0+", {{0, 1}, {0, 0}, {0, 1}}, {{{{0, 1}}, 1.0}}},
        NoCase{"signed comparison", {{-1, 1}, {0, 1}}, {{{{0, 1}, {-1, 1}}, -1.0}}},
        NoCase{"extremes unchanged", {{-128, 1}, {127, 0}}, {{{{-128, 1}, {127, 0}}, 1.0}}},
        NoCase{"extremes exchanged", {{-128, 0}, {127, 0}}, {{{{127, 0}, {-128, 0}}, -1.0}}},
        NoCase{"negative contraction",
               {{-1, 0}, {-128, 0}, {-1, 1}},
               {{{{-1, 1}, {-1, 0}, {-128, 0}}, 1.0}, {{{-128, 0}}, -1.0}}}),
    [](const auto& info) { return case_name(info); });

TEST(NormalOrder, RandomStringsMatchFockSpaceAndTheOracle) {
    // Up to nine operators on five modes make repeats and contractions frequent. The coefficients
    // of one ordered string are whole numbers, so the 1e-8 cut cannot remove a real term and the
    // tolerance can be as tight as 1e-12.
    std::mt19937 rng(11);
    const int modes = 5;
    for (int trial = 0; trial < 400; ++trial) {
        const v::LadderString s = random_string(rng, 9, modes);
        const v::PackedOp got = v::normal_order(s);
        for (const auto& t : got) ASSERT_TRUE(canonical(t.s));
        const Matrix want = string_matrix(s, modes, Complex(1, 0));
        const Matrix have = operator_matrix(got, modes);
        for (std::size_t i = 0; i < want.size(); ++i)
            for (std::size_t j = 0; j < want.size(); ++j)
                ASSERT_LT(std::abs(want[i][j] - have[i][j]), 1e-12) << "trial " << trial;
        expect_identical(got, v::reference::normal_order(s));
    }
}

TEST(NormalOrder, LongestStringsStayWithinTheStack) {
    // Twelve annihilators left of twelve creators on the same orbitals: the
    // deepest contraction tree the buffer allows.
    Ops ops;
    // For each of the twelve orbitals the pair is either contracted or kept, independently of the
    // others, which gives 2^12 = 4096 distinct terms.
    for (int k = 0; k < 12; ++k) ops.push_back({k, 0});
    for (int k = 0; k < 12; ++k) ops.push_back({k, 1});
    const v::PackedOp got = v::normal_order(str(ops));
    EXPECT_EQ(got.size(), 4096u);  // every subset of contractions survives
    expect_identical(got, v::reference::normal_order(str(ops)));
}

TEST(Products, WorkedCommutators) {
    const v::PackedOp a = {{str({{0, 1}, {1, 0}}), 1.0}};
    const v::PackedOp b = {{str({{1, 1}, {0, 0}}), 1.0}};
    // Here a0+ a1 and a1+ a0 give n0 - n1; the four-operator parts of the two products cancel and
    // must leave no entry behind.
    const Listing got = listing(v::commutator(a, b));
    const Listing want = {{{{0, 1}, {0, 0}}, 1.0}, {{{1, 1}, {1, 0}}, -1.0}};
    EXPECT_EQ(got, want);
    const v::PackedOp n0 = {{str({{0, 1}, {0, 0}}), 1.0}};
    const v::PackedOp n1 = {{str({{1, 1}, {1, 0}}), 1.0}};
    // Commuting operators must give an operator with no terms, not one with zero coefficients.
    EXPECT_TRUE(v::commutator(n0, n1).empty());
    const v::PackedOp x = {{str({{0, 0}}), 1.0}}, y = {{str({{0, 1}}), 1.0}};
    EXPECT_EQ(listing(v::multiply(x, y)), (Listing{{{{0, 1}, {0, 0}}, -1.0}, {{}, 1.0}}));
    // a0 a0+ contributes -1 and the constant 1; subtracting a0+ a0 takes another 1 from the first
    // entry. It becomes -2 in place and stays ahead of the constant.
    EXPECT_EQ(listing(v::commutator(x, y)), (Listing{{{{0, 1}, {0, 0}}, -2.0}, {{}, 1.0}}));
}

TEST(Products, SkipTestAndNanProducts) {
    const v::PackedOp tiny = {{str({}), 1e-150}};
    const v::PackedOp small = {{str({}), 1e-151}};  // product 1e-301: skipped
    EXPECT_TRUE(v::multiply(tiny, small).empty());
    // A product this small would also fall under the 1e-8 cut later, so these direct calls are
    // what pin the skip limit between 1e-301 and 1e-299. NaN must not be skipped, or it would
    // vanish from the result.
    EXPECT_TRUE(v::skip_pair(Complex(1e-301, 0)));
    EXPECT_FALSE(v::skip_pair(Complex(1e-299, 0)));
    EXPECT_FALSE(v::skip_pair(Complex(std::nan(""), 0)));
    const double inf = std::numeric_limits<double>::infinity();
    // inf·(1+1i) by the plain formula has NaN parts; only both NaN triggers the
    // recovery, which here does not happen (real part inf - inf = NaN, imag inf).
    const Complex p = v::pair_product(Complex(inf, 0), Complex(1, 1));
    EXPECT_TRUE(std::isinf(p.imag()));
    // The plain formula gives inf * 0 - inf * 1 for the real part and inf * 1 + inf * 0 for the
    // imaginary part, both NaN. The recovery step must then bring back at least one infinite part.
    const Complex q = v::pair_product(Complex(inf, inf), Complex(0, 1));
    EXPECT_TRUE(std::isinf(q.real()) || std::isinf(q.imag()));
}

TEST(Products, RandomOperatorsMatchFockSpaceAndTheOracle) {
    std::mt19937 rng(23);
    const int modes = 4;
    for (int trial = 0; trial < 60; ++trial) {
        // Strings of up to four operators each join to at most eight, well under the length limit.
        // On four modes the matrices are 16 by 16.
        const v::PackedOp a = random_operator(rng, 5, 4, modes);
        const v::PackedOp b = random_operator(rng, 4, 4, modes);
        for (bool comm : {false, true}) {
            const v::PackedOp got = comm ? v::commutator(a, b) : v::multiply(a, b);
            expect_identical(got, comm ? v::reference::commutator(a, b) : v::reference::multiply(a, b));
            const Matrix ma = operator_matrix(a, modes), mb = operator_matrix(b, modes);
            const Matrix have = operator_matrix(got, modes);
            const std::size_t dim = ma.size();
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) {
                    // One entry of the matrix product AB, or of AB - BA for the commutator,
                    // computed without any operator reordering.
                    Complex want = 0;
                    for (std::size_t k = 0; k < dim; ++k) {
                        want += ma[i][k] * mb[k][j];
                        if (comm) want -= mb[i][k] * ma[k][j];
                    }
                    // Terms under 1e-8 may be cut; random coefficients are O(1).
                    ASSERT_LT(std::abs(want - have[i][j]), 1e-7) << trial;
                }
        }
    }
}

// Indices are only compared, so relabelling the modes 0..n-1 by any
// increasing map commutes with the kernel: operators over the signed range's
// extremes and around 0 give exactly the relabelled results of the same
// operators over 0..n-1 (which the Fock-space tests above check). Every path
// runs: the merge of ordered terms, the one-sort exchange and the stack machine.
TEST(Products, SignedIndicesAreTheRelabelledModes) {
    // The labels must rise strictly, because the claim holds for order-preserving maps alone. They
    // cover both ends of the index range and the change of sign.
    const std::vector<int> label = {-128, -127, -2, -1, 0, 1, 126, 127};
    const int modes = static_cast<int>(label.size());
    const auto relabel = [&](const v::PackedOp& op) {
        v::PackedOp out = op;
        // The current index is used as a position in label, so the input must still hold modes 0
        // to 7. Relabelling an operator twice would index with negative or far too large values.
        for (auto& t : out)
            for (int k = 0; k < t.s.n; ++k)
                t.s.ops[k].index = static_cast<std::int8_t>(label[t.s.ops[k].index]);
        return out;
    };
    std::mt19937 rng(31);
    for (int trial = 0; trial < 200; ++trial) {
        const v::PackedOp a = random_operator(rng, 6, 5, modes);
        const v::PackedOp b = random_operator(rng, 5, 5, modes);
        const v::PackedOp sa = relabel(a), sb = relabel(b);
        expect_identical(v::commutator(sa, sb), relabel(v::commutator(a, b)));
        expect_identical(v::multiply(sa, sb), relabel(v::multiply(a, b)));
        expect_identical(v::commutator(sa, sb), v::reference::commutator(sa, sb));
        for (const auto& t : sa) {
            expect_identical(v::normal_order(t.s), v::reference::normal_order(t.s));
            for (const auto& u : v::normal_order(t.s)) ASSERT_TRUE(canonical(u.s));
        }
    }
    // Canonical terms: merged when no annihilator of the left meets a creator
    // of the right, normal-ordered on the stack when one does (-128 here).
    const v::PackedOp x = {{str({{127, 1}, {0, 0}}), 1.0}};
    // Moving a0 past two creators gives two sign changes, so the single term keeps coefficient +1.
    const v::PackedOp y = {{str({{1, 1}, {-128, 1}}), 1.0}};
    EXPECT_EQ(listing(v::multiply(x, y)), (Listing{{{{127, 1}, {1, 1}, {-128, 1}, {0, 0}}, 1.0}}));
    const v::PackedOp p = {{str({{127, 1}, {-1, 1}, {0, 0}, {-128, 0}}), 1.0}};
    const v::PackedOp q = {{str({{1, 1}, {-128, 1}, {127, 0}}), 2.0}};
    expect_identical(v::multiply(p, q), v::reference::multiply(p, q));
    // Without contraction, a0 and a-128 pass two creators in four exchanges, one swap sorts the
    // creators and two sort the annihilators: seven signs, so -2. Contracting a-128 with its
    // creator costs one sign, a0 passing 1+ another, then one swap for the creators and one for
    // the annihilators: four signs, so +2.
    EXPECT_EQ(listing(v::multiply(p, q)),
              (Listing{{{{127, 1}, {1, 1}, {-1, 1}, {-128, 1}, {127, 0}, {0, 0}, {-128, 0}}, -2.0},
                       {{{127, 1}, {1, 1}, {-1, 1}, {127, 0}, {0, 0}}, 2.0}}));
}

TEST(Products, NestedMolecularCommutatorsMatchTheOracle) {
    std::mt19937 rng(5);
    const v::PackedOp h = molecular_hamiltonian(4, rng);
    v::PackedOp g = doubles_generator(0, 1, 4, 5, 0.3);
    const v::PackedOp g2 = doubles_generator(2, 3, 6, 7, -0.07);
    g.insert(g.end(), g2.begin(), g2.end());
    // The two chains are fed from their own results, so a small difference in one order would be
    // carried into the next. Truncating to two-body terms keeps the operators from growing with
    // each order.
    v::PackedOp cur = h, cur_ref = h;
    for (int order = 0; order < 3; ++order) {
        cur = v::truncate_body(v::commutator(cur, g), 2);
        cur_ref = v::truncate_body(v::reference::commutator(cur_ref, g), 2);
        expect_identical(cur, cur_ref);
        // Guards against a comparison that passes because both chains have become empty.
        ASSERT_FALSE(cur.empty());
    }
    expect_identical(v::multiply(h, g), v::reference::multiply(h, g));
}

TEST(Products, TruncatedCommutatorEqualsTruncatingAfterwards) {
    std::mt19937 rng(17);
    const v::PackedOp h = molecular_hamiltonian(4, rng);
    v::PackedOp g = doubles_generator(0, 1, 4, 5, 0.3);
    const v::PackedOp g2 = doubles_generator(1, 2, 5, 6, -0.2);
    g.insert(g.end(), g2.begin(), g2.end());
    const v::PackedOp mixed = random_operator(rng, 30, 6, 6);  // non-canonical terms too
    for (const v::PackedOp* a : {&h, &mixed}) {
        // The limits run from -1, which cuts every term, up to 12, half of the 24 operators a
        // string can hold. The nullopt call below means no truncation at all.
        for (long long mb : {-1LL, 0LL, 1LL, 2LL, 3LL, 12LL}) {
            expect_identical(v::reference::truncated_commutator(*a, g, mb),
                             v::truncate_body(v::commutator(*a, g), mb));
        }
        expect_identical(v::reference::truncated_commutator(*a, g, std::nullopt),
                         v::commutator(*a, g));
    }
    // The length limits are still enforced when every term would be cut.
    v::PackedOp longest = {{str(Ops(13, {1, 1})), 1.0}};
    EXPECT_THROW(v::reference::truncated_commutator(longest, {{str(Ops(12, {2, 0})), 1.0}}, -1),
                 std::invalid_argument);
}

TEST(HartreeFock, CommutatorSumEqualsTheFullCommutatorSum) {
    std::mt19937 rng(3);
    const v::PackedOp h = molecular_hamiltonian(4, rng);
    std::array<bool, 256> occ{};
    // The table is indexed by index + 128, so that -128 to 127 maps to 0 to 255: mode 3 is entry
    // 131. Modes 0 to 3 are occupied, and the generators move pairs from them into modes 4 to 7.
    for (int p = 0; p < 4; ++p) occ[p + 128] = true;
    for (const auto& gen : {doubles_generator(0, 1, 4, 5, 1.0), doubles_generator(0, 3, 4, 7, 1.0),
                            doubles_generator(2, 3, 6, 7, 1.0)}) {
        // A rotated operator carries three-body terms too.
        const v::PackedOp rotated = v::commutator(h, doubles_generator(1, 2, 5, 6, 0.2));
        for (const v::PackedOp* op : {&h, &rotated}) {
            Complex want(0.0, 0.0);
            // The slow route: build the whole commutator, then add the coefficients of the terms
            // that is_diagonal_on accepts for this occupation.
            for (const auto& t : v::commutator(*op, gen))
                if (v::is_diagonal_on(v::pack_key(t.s), occ)) want += t.c;
            const Complex got = v::hf_commutator_sum(*op, gen, occ);
            // The equality is exact, so even a change in the order of summation can fail here by
            // its last bit.
            EXPECT_EQ(got, want);
        }
    }
}

TEST(HartreeFock, OneIndexServesEveryGenerator) {
    std::mt19937 rng(5);
    const v::PackedOp h = v::commutator(molecular_hamiltonian(4, rng),
                                        doubles_generator(1, 2, 5, 6, 0.3));
    std::array<bool, 256> occ{};
    for (int p = 0; p < 4; ++p) occ[p + 128] = true;
    // The index is built once from h and then passed together with that same h for generators of
    // different orbitals and amplitudes, so a call must not alter it in a way the next one would
    // notice.
    const v::HfIndex index = v::hf_index(h);
    for (const auto& gen : {doubles_generator(0, 1, 4, 5, 1.0), doubles_generator(0, 3, 4, 7, 0.5),
                            doubles_generator(2, 3, 6, 7, -1.0)}) {
        Complex want(0.0, 0.0);
        for (const auto& t : v::commutator(h, gen))
            if (v::is_diagonal_on(v::pack_key(t.s), occ)) want += t.c;
        EXPECT_EQ(v::hf_commutator_sum(h, index, gen, occ), want);
    }
    // A pair too long for the kernel is refused even though it changes the
    // occupation (so could never add to the sum); a skipped pair is not.
    const v::PackedOp longest = {{str(Ops(13, {1, 1})), 1.0}};
    const v::PackedOp twelve = {{str(Ops(12, {2, 0})), 1.0}};
    EXPECT_THROW(v::hf_commutator_sum(longest, v::hf_index(longest), twelve, occ),
                 std::invalid_argument);
    // Same lengths as above, 13 + 12 = 25, but a zero coefficient makes the pair one that is
    // skipped, so the length is not refused and the sum is zero.
    const v::PackedOp zero = {{str(Ops(13, {1, 1})), 0.0}};
    EXPECT_EQ(v::hf_commutator_sum(zero, v::hf_index(zero), twelve, occ), Complex(0.0, 0.0));
}

TEST(Series, RotationOfNumberOperatorMovesOccupation) {
    // e^{-θA} n0 e^{θA}, A = a1+ a0 - a0+ a1, θ = π/2: n0 becomes n1.
    const v::SeriesMap h = start_of({{str({{0, 1}, {0, 0}}), 1.0}});
    const v::PackedOp g = {{str({{1, 1}, {0, 0}}), 1.0}, {str({{0, 1}, {1, 0}}), -1.0}};
    // The angle is given per sub-step: sixteen steps of (π/2)/16 make up the full quarter turn.
    const v::SeriesMap out = v::rotate_series(h, g, (M_PI / 2) / 16, 16, std::nullopt);
    for (const auto& e : out.entries()) {
        const Ops ops = ops_of(v::unpack_key(e.key));
        // Other strings may stay in the map with rounding-sized values, so they are tested to be
        // near zero and not required to be absent.
        const double want = ops == Ops{{1, 1}, {1, 0}} ? 1.0 : 0.0;
        EXPECT_NEAR(e.value.real(), want, 1e-12);
        EXPECT_NEAR(e.value.imag(), 0.0, 1e-12);
    }
}

TEST(Threads, ConcurrentCallsMatchASerialRun) {
    std::mt19937 rng(9);
    const v::PackedOp h = molecular_hamiltonian(3, rng);
    const v::PackedOp g = doubles_generator(0, 1, 2, 3, 0.5);
    const v::PackedOp serial = v::commutator(v::commutator(h, g), g);
    // The results are sized before the threads start, and each thread writes its own element, so
    // no lock is needed. h and g are shared but only read, and the results are read after the
    // joins.
    std::vector<v::PackedOp> results(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] { results[k] = v::commutator(v::commutator(h, g), g); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) expect_identical(r, serial);
}

// ---------------------------------------------------------------------------
// The series with replayed products against the plain loops over whole
// commutators: same keys, order, origins and value bits.

namespace {

// Equal bits, signed zeros included; any NaN equals any NaN (the sign of a
// NaN sum depends on the compiler's operand order, and nothing prints it).
bool same_bits(double a, double b) {
    // NaN has to be settled first, since two NaNs may differ in their bits. After that, memcmp
    // tells 0.0 from -0.0, which == would treat as equal.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Entries are compared by position, so a correct set of terms in another order fails. Besides the
// value, the origin and touched fields must agree too.
void expect_same_series(const v::SeriesMap& got, const v::SeriesMap& want) {
    ASSERT_EQ(got.entries().size(), want.entries().size());
    for (std::size_t i = 0; i < got.entries().size(); ++i) {
        const v::SeriesEntry& g = got.entries()[i];
        const v::SeriesEntry& w = want.entries()[i];
        ASSERT_TRUE(v::PackedKeyEq{}(g.key, w.key)) << "position " << i;
        ASSERT_TRUE(same_bits(g.value.real(), w.value.real()) &&
                    same_bits(g.value.imag(), w.value.imag()))
            << "position " << i << ": " << g.value << " vs " << w.value;
        ASSERT_EQ(g.origin, w.origin);
        ASSERT_EQ(g.touched, w.touched);
    }
}

// A molecular operator with a rotated (three-body) part, non-canonical
// strings, exact zeros and signed zeros among the coefficients.
v::PackedOp series_operand(std::mt19937& rng) {
    v::PackedOp h = molecular_hamiltonian(4, rng);
    const v::PackedOp extra = v::commutator(h, doubles_generator(1, 2, 5, 6, 0.2));
    // Takes every third term, enough to bring in three-body strings without carrying the whole
    // commutator.
    for (std::size_t k = 0; k < extra.size(); k += 3) h.push_back(extra[k]);
    const v::PackedOp mixed = random_operator(rng, 25, 6, 8);
    h.insert(h.end(), mixed.begin(), mixed.end());
    h.push_back({str({{3, 0}, {3, 1}}), Complex(-0.0, 0.0)});
    h.push_back({str({{2, 1}, {2, 0}, {1, 1}}), Complex(0.0, -0.0)});
    // An operator holds each string once: keep the first of repeated ones.
    v::PackedOp unique;
    // Strings are compared by packed key, and the first occurrence keeps its place and
    // coefficient. Repeats can arise because the rotated part may contain strings that h already
    // has.
    std::vector<v::PackedKey> seen;
    for (const v::PackedTerm& t : h) {
        const v::PackedKey k = v::pack_key(t.s);
        bool dup = false;
        for (const v::PackedKey& s : seen) dup = dup || v::PackedKeyEq{}(s, k);
        if (dup) continue;
        seen.push_back(k);
        unique.push_back(t);
    }
    return unique;
}

v::PackedOp series_generator() {
    v::PackedOp g = doubles_generator(0, 1, 4, 5, 0.3);
    const v::PackedOp g2 = doubles_generator(2, 3, 6, 7, -0.07);
    g.insert(g.end(), g2.begin(), g2.end());
    // The two one-body terms form an anti-Hermitian pair with a complex amplitude: the adjoint of
    // the first has coefficient 0.01 - 0.02i, and its negative is the -0.01 + 0.02i of the second.
    g.push_back({str({{5, 1}, {1, 0}}), Complex(0.01, 0.02)});
    g.push_back({str({{1, 1}, {5, 0}}), Complex(-0.01, 0.02)});
    return g;
}

}  // namespace

TEST(Series, ReplayedRotationEqualsThePlainLoops) {
    std::mt19937 rng(23);
    const v::PackedOp h = series_operand(rng);
    const v::PackedOp g = series_generator();
    for (std::optional<long long> mb :
         {std::optional<long long>(), std::optional<long long>(-1), std::optional<long long>(0),
          std::optional<long long>(1), std::optional<long long>(2), std::optional<long long>(3)}) {
        for (long long substeps : {1LL, 3LL}) {
            // The total angle stays 0.4 whatever the number of sub-steps; with three, each turns
            // by about 0.133.
            const double eps = 0.4 / static_cast<double>(substeps);
            expect_same_series(v::rotate_series(start_of(h), g, eps, substeps, mb),
                               v::reference::rotate_series(start_of(h), g, eps, substeps, mb));
        }
    }
}

TEST(Series, ReplayedSimilarityEqualsThePlainLoops) {
    std::mt19937 rng(29);
    const v::PackedOp h = series_operand(rng);
    const v::PackedOp g = series_generator();
    // The factors are 1/k! for k = 1 to 4, the weights of the nested commutators in an exponential
    // series.
    const std::vector<double> factors = {1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0};
    for (std::optional<long long> mb :
         {std::optional<long long>(), std::optional<long long>(0), std::optional<long long>(1),
          std::optional<long long>(2)}) {
        expect_same_series(v::similarity_series(start_of(h), h, g, factors, mb),
                           v::reference::similarity_series(start_of(h), h, g, factors, mb));
    }
}

TEST(Series, SpecialValuesAndEmptyGeneratorMatchThePlainLoops) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The operand mixes a NaN constant, an infinite coefficient, a string that is not canonical, a
    // negative zero part and a coefficient of 1e-13.
    const v::PackedOp h = {{str({}), Complex(nan, 0.0)},
                           {str({{0, 1}, {0, 0}}), Complex(1.0, 0.0)},
                           {str({{1, 1}, {1, 0}}), Complex(inf, 0.0)},
                           {str({{1, 0}, {0, 1}}), Complex(2.0, -0.0)},
                           {str({{2, 1}, {2, 0}}), Complex(1e-13, 0.0)}};
    const v::PackedOp g = {{str({{1, 1}, {0, 0}}), 1.0}, {str({{0, 1}, {1, 0}}), -1.0}};
    // The second pass uses a generator with no terms, so there are no products to replay and the
    // two versions must still agree on keys, order and flags.
    for (const v::PackedOp& gen : {g, v::PackedOp{}}) {
        expect_same_series(v::rotate_series(start_of(h), gen, 0.15, 2, std::nullopt),
                           v::reference::rotate_series(start_of(h), gen, 0.15, 2, std::nullopt));
        expect_same_series(
            v::similarity_series(start_of(h), h, gen, {1.0, 0.5}, std::nullopt),
            v::reference::similarity_series(start_of(h), h, gen, {1.0, 0.5}, std::nullopt));
    }
}

TEST(Series, UnconvergedSubstepIsRefused) {
    const v::PackedOp h = {{str({{0, 1}, {0, 0}}), 1.0}, {str({{1, 1}, {0, 0}}), 0.3}};
    const v::PackedOp g = {{str({{1, 1}, {0, 0}}), 1.0}, {str({{0, 1}, {1, 0}}), -1.0}};
    // One sub-step of size 30 must end in an exception and not in an inaccurate result. Split into
    // 64 parts, the step is about 0.47.
    EXPECT_THROW(v::rotate_series(start_of(h), g, 30.0, 1, std::nullopt), v::SeriesNotConverged);
    EXPECT_THROW(v::reference::rotate_series(start_of(h), g, 30.0, 1, std::nullopt),
                 v::SeriesNotConverged);
    // The same angle in enough sub-steps converges, and so does a small one.
    EXPECT_NO_THROW(v::rotate_series(start_of(h), g, 30.0 / 64, 64, std::nullopt));
}

TEST(Series, LengthErrorsAndInterruptsLeaveNothingBehind) {
    std::mt19937 rng(31);
    const v::PackedOp h = molecular_hamiltonian(4, rng);  // more terms than ticks per poll
    const v::PackedOp g = doubles_generator(0, 1, 2, 3, 0.5);
    // Computed before any failing call, so that the last two comparisons would reveal state left
    // behind by an error or an interrupt.
    const v::SeriesMap want = v::rotate_series(start_of(h), g, 0.05, 2, std::nullopt);
    // A product longer than the kernel holds raises as the plain loops do.
    const v::PackedOp longest = {{str(Ops(13, {1, 1})), 1.0}};
    const v::PackedOp long_g = {{str(Ops(12, {2, 0})), 1.0}};
    EXPECT_THROW(v::rotate_series(start_of(longest), long_g, 0.1, 1, std::nullopt),
                 std::invalid_argument);
    // An interrupt that fires at its first poll stops the call by its exception.
    struct Stop {};
    int polls = 0;
    // An interval of zero lets the callback run at the first poll. It counts before it throws, so
    // the count includes the poll that stopped the call.
    tesvar::core::Interrupt stop([&] { ++polls; throw Stop{}; }, std::chrono::milliseconds(0));
    EXPECT_THROW(v::rotate_series(start_of(h), g, 0.05, 2, std::nullopt, stop), Stop);
    EXPECT_THROW(v::similarity_series(start_of(h), h, g, {1.0, 0.5, 0.25}, std::nullopt, stop),
                 Stop);
    // One poll for each of the two interrupted calls: neither went on after the exception, and the
    // second did poll anew.
    EXPECT_EQ(polls, 2);
    // A check that never fires changes nothing; later calls run as before.
    tesvar::core::Interrupt quiet([] {}, std::chrono::milliseconds(0));
    expect_same_series(v::rotate_series(start_of(h), g, 0.05, 2, std::nullopt, quiet), want);
    expect_same_series(v::rotate_series(start_of(h), g, 0.05, 2, std::nullopt), want);
}

// ---------------------------------------------------------------------------
// The memory budget of a similarity series: within it the result is the
// unbudgeted one bit for bit; below it the series stops with SeriesTooLarge,
// from its estimate before a nested commutator or from a growth of its work,
// and a smaller budget never lets it get further.

namespace {

// The default values describe a run that finished within its budget; the other fields are filled
// in when the series was refused.
struct Outcome {
    bool refused = false;
    std::string what;
    double needed = 0.0;
    double available = 0.0;
};

Outcome run_within(const v::PackedOp& h, const v::PackedOp& g, const std::vector<double>& factors,
                   const v::SeriesBudget& budget, const v::SeriesMap& want) {
    Outcome out;
    try {
        expect_same_series(v::similarity_series(start_of(h), h, g, factors, std::nullopt,
                                                tesvar::core::Interrupt(), budget),
                           want);
    } catch (const v::SeriesTooLarge& e) {
        // The message is copied into a string, since the exception and the text it owns are gone
        // after this block. Other exception types are not caught and fail the test.
        out = {true, e.what(), e.needed(), e.available()};
    }
    return out;
}

}  // namespace

TEST(SeriesBudget, StopsBeforeTheBudgetAndChangesNothingWithinIt) {
    std::mt19937 rng(37);
    const v::PackedOp h = molecular_hamiltonian(4, rng);
    const v::PackedOp g = series_generator();
    const std::vector<double> factors = {1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0};
    const v::SeriesMap want = v::similarity_series(start_of(h), h, g, factors, std::nullopt);
    // Makes sure the operator grows enough for the sweep below to reach different stopping points.
    ASSERT_GT(want.entries().size(), 1000u);

    bool estimated = false, reached = false, fitted = false;
    std::size_t last_order = factors.size();
    // Starts at 2^30 bytes and divides by 1.5 each time, 35 budgets in all, so the sweep passes
    // from a full run to a refusal at the very start.
    for (double budget = 1 << 30; budget > 1000.0; budget /= 1.5) {
        const Outcome o = run_within(h, g, factors, {budget, 0.0}, want);
        if (!o.refused) {
            // Once refused, never allowed again with less.
            EXPECT_FALSE(estimated || reached) << budget;
            fitted = true;
            continue;
        }
        EXPECT_EQ(o.available, budget);
        EXPECT_GT(o.needed, budget);
        const std::string pattern =
            "the similarity transform would need (about|at least) [0-9.]+ (MiB|GiB) of memory "
            "\\([0-9]+ terms after [0-4] of 4 nested commutators\\), more than the [0-9.]+ "
            "(MiB|GiB) available";
        EXPECT_TRUE(testing::internal::RE::FullMatch(o.what, testing::internal::RE(pattern))) << o.what;
        // The wording tells the two kinds of refusal apart: "about" marks an estimate made ahead,
        // "at least" a growth that ran into the budget.
        estimated = estimated || o.what.find("about") != std::string::npos;
        reached = reached || o.what.find("at least") != std::string::npos;
        // Reads the digit just before " of 4 nested": a text with "after 2 of 4 nested" gives 2.
        // One character is enough because there are four factors.
        const std::size_t order = o.what[o.what.find(" of 4 nested") - 1] - '0';
        EXPECT_LE(order, last_order) << o.what;  // less memory, no further
        last_order = order;
    }
    // The sweep must have met a success and both kinds of refusal; otherwise some of the checks
    // above never ran.
    EXPECT_TRUE(fitted && estimated && reached);
    // The smallest budget must stop the series before its first nested commutator is complete.
    EXPECT_EQ(last_order, 0u);
}

TEST(SeriesBudget, CountsWhatTheCallerSpendsOnTheResult) {
    std::mt19937 rng(41);
    const v::PackedOp h = molecular_hamiltonian(3, rng);
    const v::PackedOp g = series_generator();
    const v::SeriesMap want = v::similarity_series(start_of(h), h, g, {1.0, 0.5}, std::nullopt);
    const double terms = static_cast<double>(want.entries().size());
    // The work fits a gigabyte; the result, converted at a cost that makes
    // it two, does not.
    const double per_term = 2.0 * (1 << 30) / terms;
    EXPECT_FALSE(run_within(h, g, {1.0, 0.5}, {1 << 30, 0.0}, want).refused);
    // The same 2^30 budget as in the line above, now with a cost for each result term that adds up
    // to 2^31, twice the budget. The change in outcome is therefore due to the caller's cost
    // alone.
    const Outcome o = run_within(h, g, {1.0, 0.5}, {1 << 30, per_term}, want);
    ASSERT_TRUE(o.refused);
    EXPECT_NE(o.what.find("would need about"), std::string::npos) << o.what;
    // Refused once the terms so far would not fit, at the latest with the whole result.
    EXPECT_LE(o.needed, terms * (per_term + sizeof(v::SeriesEntry)));
}
