// The operator kernel: packed ladder strings, the insertion-ordered accumulator
// with its 1e-8 rule, the stack-based normal-ordering core and the products and
// commutators built on it. Plain C++, no interpreter types.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tesvar/core/common/interrupt.hpp"

namespace tesvar::core::velmar {

using Complex = std::complex<double>;

inline constexpr int kMaxOps = 24;          // operators in one string (and one product string)
inline constexpr int kKeyBytes = 1 + 2 * kMaxOps;
inline constexpr int kStackSlots = 8192;    // per-thread work stack of the normal-ordering core
inline constexpr double kAccCut = 1e-8;     // accumulator: smaller new terms dropped, smaller sums cancelled
inline constexpr double kSkipBelow = 1e-300;  // products of smaller magnitude never reach the core
inline constexpr int kMinIndex = -128;
inline constexpr int kMaxIndex = 127;
inline constexpr int kIndexCount = kMaxIndex - kMinIndex + 1;  // tables indexed by index - kMinIndex

// One ladder operator as the kernel stores it: index and action, signed bytes.
struct LadderOp {
    std::int8_t index = 0;
    std::int8_t action = 0;
};

// A ladder string in a fixed buffer; only the first n operators are meaningful.
struct LadderString {
    std::array<LadderOp, kMaxOps> ops{};
    int n = 0;
};

// Limit checks. Each throws std::invalid_argument with a message naming the
// offending value, so nothing is ever written past a buffer.
void check_length(long long n);                  // a single term
void check_product_length(long long n_a, long long n_b);  // a term pair joined into one string
void check_index(long long index);
void check_action(long long action);
// Checked append of one operator (index and action already range-checked or not).
LadderOp make_op(long long index, long long action);

// Fixed-size key: byte 0 = n, then (index, action) bytes, zero fill behind.
struct PackedKey {
    std::array<std::uint8_t, kKeyBytes> bytes{};
    int size() const { return bytes[0]; }
    LadderOp op(int k) const {
        return {static_cast<std::int8_t>(bytes[1 + 2 * k]), static_cast<std::int8_t>(bytes[2 + 2 * k])};
    }
};

PackedKey pack_key(const LadderOp* ops, int n);
inline PackedKey pack_key(const LadderString& s) { return pack_key(s.ops.data(), s.n); }
LadderString unpack_key(const PackedKey& key);

// Hash over the 1 + 2n significant bytes only (word-wise, FNV constants).
struct PackedKeyHash {
    std::uint64_t operator()(const PackedKey& key) const noexcept;
};
struct PackedKeyEq {
    bool operator()(const PackedKey& a, const PackedKey& b) const noexcept;
};

struct AccEntry {
    PackedKey key;
    Complex coef;
};

inline bool is_tombstone(const AccEntry& e) { return e.coef.real() == 0.0 && e.coef.imag() == 0.0; }

// Insertion-ordered accumulator. Entries are only appended; a cancelled entry
// becomes a zero tombstone in place, and its key may be appended again later.
// The key index is a flat open-addressing table with linear probing.
class OrderedAcc {
public:
    explicit OrderedAcc(std::size_t hint = 64);

    void add(const PackedKey& key, Complex c);
    // add(key, x) then add(key, y), with one lookup. When the key is not live
    // and the two cancel, no tombstone is appended: a tombstone never shows in
    // the result, so the outcome is the same.
    void add_twice(const PackedKey& key, Complex x, Complex y);

    const std::vector<AccEntry>& entries() const { return entries_; }
    std::size_t live_count() const { return used_; }
    // Room for n entries (tombstones included) before the entry buffer grows.
    void reserve_entries(std::size_t n) { entries_.reserve(n); }

    // Keeps only terms of at most `n` operators (for a caller that truncates
    // the result anyway: each key sums on its own, so dropping the longer keys
    // leaves the shorter ones, and their order, as they would be).
    void limit_length(int n) { max_len_ = n; }
    int max_len() const { return max_len_; }

    template <typename F>
    void for_each_live(F&& f) const {
        for (const AccEntry& e : entries_)
            if (!is_tombstone(e)) f(e);
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t pos1 = 0;  // entry position + 1; 0 marks an empty slot
    };
    std::size_t home(std::uint64_t h) const;
    std::size_t find(const PackedKey& key, std::uint64_t h) const;  // slot of key, or its empty slot
    void update(std::size_t slot, Complex c);   // add c to the live entry of `slot`
    void append(std::size_t slot, std::uint64_t h, const PackedKey& key, Complex c);
    void grow();
    void erase_slot(std::size_t i);

    std::vector<AccEntry> entries_;
    std::vector<Slot> table_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
    int max_len_ = kMaxOps;
};

// The per-thread work stack of the normal-ordering core.
struct NormalOrderStack;
NormalOrderStack& thread_stack();

// Brings c times one string into canonical normal order (creators left of
// annihilators, each block in descending signed index) and adds every term to
// acc, in the core's fixed order of emission. Uses the calling thread's stack
// (a caller with many strings may fetch it once and pass it in).
void normal_order_string(const LadderOp* ops, int n, OrderedAcc& acc, Complex c,
                         NormalOrderStack& stack);
inline void normal_order_string(const LadderOp* ops, int n, OrderedAcc& acc, Complex c) {
    normal_order_string(ops, n, acc, c, thread_stack());
}
inline void normal_order_string(const LadderString& s, OrderedAcc& acc, Complex c) {
    normal_order_string(s.ops.data(), s.n, acc, c);
}

// Coefficient product of a term pair: the plain formula, redone with the
// IEC 60559 rules only when both parts come out NaN. Inline: it runs once per
// product in every hot loop.
inline Complex pair_product(Complex a, Complex b) {
    const double re = a.real() * b.real() - a.imag() * b.imag();
    const double im = a.real() * b.imag() + a.imag() * b.real();
    if (std::isnan(re) && std::isnan(im)) return a * b;  // recovers infinities (Annex G)
    return {re, im};
}
// True when a pair is skipped (magnitude below 1e-300; NaN is never skipped).
inline bool skip_pair(Complex c) {
    // hypot is never below the larger part, so a large part settles it.
    if (std::fabs(c.real()) >= kSkipBelow || std::fabs(c.imag()) >= kSkipBelow) return false;
    return std::hypot(c.real(), c.imag()) < kSkipBelow;
}

// Sends one term pair through the core: a·b with c, and for a commutator also
// b·a with -c right after it. Checks the joined length first.
void emit_pair(const LadderString& a, const LadderString& b, Complex c, bool commutator,
               OrderedAcc& acc, NormalOrderStack& stack);
inline void emit_pair(const LadderString& a, const LadderString& b, Complex c, bool commutator,
                      OrderedAcc& acc) {
    emit_pair(a, b, c, commutator, acc, thread_stack());
}

// A term with what the pair walk needs to know about it: the index masks of
// its creators and annihilators and whether it is already canonical. Pairs of
// canonical terms that cannot contract skip the stack machine: their product
// is a merge of the two blocks, with the sign of the exchanges it stands for.
struct PreparedTerm {
    LadderString s;
    std::uint64_t cre[4] = {0, 0, 0, 0};
    std::uint64_t ann[4] = {0, 0, 0, 0};
    int n_cre = 0;
    bool canonical = false;
};
PreparedTerm prepare(const LadderString& s);

void emit_prepared_pair(const PreparedTerm& a, const PreparedTerm& b, Complex c, bool commutator,
                        OrderedAcc& acc, NormalOrderStack& stack);

// Operators in packed form, in their dictionary order.
struct PackedTerm {
    LadderString s;
    Complex c;
};
using PackedOp = std::vector<PackedTerm>;

// Whole products over packed operators (a's terms outer, b's inner). The
// interrupt is ticked once per term of a.
void accumulate_product(const PackedOp& a, const PackedOp& b, bool commutator, OrderedAcc& acc,
                        Interrupt* interrupt = nullptr);
PackedOp multiply(const PackedOp& a, const PackedOp& b);
PackedOp commutator(const PackedOp& a, const PackedOp& b);
PackedOp normal_order(const LadderString& s);
PackedOp live_terms(const OrderedAcc& acc);

// ---------------------------------------------------------------------------
// Series transforms over packed operators, with the interpreter's arithmetic
// (complex products as (f + 0j)·c, sums in dictionary order), so that a caller
// can run them natively and obtain exactly what the dictionary loops give.
// ---------------------------------------------------------------------------

// One coefficient of a working dictionary: either the caller's original value
// (origin >= 0, untouched, with `value` its numeric image) or a computed complex.
struct SeriesEntry {
    PackedKey key;
    Complex value;
    long origin = -1;        // index into the starting operator, -1 for a new key
    bool touched = false;    // received a contribution: the value is a complex number
    double orig_abs = 0.0;   // abs() of the untouched original value
};

// Insertion-ordered map with dictionary semantics (no deletions inside a walk;
// cuts build a new map in order).
class SeriesMap {
public:
    SeriesMap() = default;
    explicit SeriesMap(std::size_t hint);
    // hbar[key] = hbar.get(key, 0.0) + f·c, with the interpreter's complex rules.
    // Returns the magnitude |f·c|.
    double add_scaled(const PackedKey& key, double f, Complex c);
    const std::vector<SeriesEntry>& entries() const { return entries_; }
    // Keeps the entries whose magnitude is strictly above tol (NaN dropped).
    SeriesMap cut(double tol) const;
    // Keeps the entries of length at most 2·max_body.
    SeriesMap truncate(long long max_body) const;
    // A map holding these entries in this order (keys distinct). Its key index
    // is built on the first lookup.
    static SeriesMap from_entries(std::vector<SeriesEntry> entries);

private:
    std::vector<SeriesEntry> entries_;
    std::vector<std::uint64_t> table_;  // entry position + 1, 0 empty
    std::vector<std::uint64_t> hashes_;
    std::size_t mask_ = 0;
    bool indexed_ = true;
    void grow();
    void build_index();
    std::size_t find_slot(const PackedKey& key, std::uint64_t h) const;
};

PackedOp truncate_body(const PackedOp& op, long long max_body);

// Length limit of the terms kept by a series truncated to max_body (none: the
// kernel's own limit; a negative max_body keeps nothing).
int series_length_limit(std::optional<long long> max_body);

// Raised when a rotation sub-step's series still adds a sizeable amount at its
// last allowed order (see rotate_series).
class SeriesNotConverged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a similarity series may take: `available` bytes for all it builds, its
// result included, and the caller's further `per_result_term` bytes for each
// term of the result as it converts it (after the series has freed its work).
struct SeriesBudget {
    double available = std::numeric_limits<double>::infinity();
    double per_result_term = 0.0;
};

// A series stopped before it would take more memory than its budget allows.
// The message gives the memory it needs (estimated, or at least reached), the
// terms and nested commutators it got to, and the memory available.
class SeriesTooLarge : public std::length_error {
public:
    SeriesTooLarge(const std::string& what, double needed, double available)
        : std::length_error(what), needed_(needed), available_(available) {}
    double needed() const { return needed_; }
    double available() const { return available_; }

private:
    double needed_;
    double available_;
};

// The series below run every nested commutator of one call on dense integer
// ids of the strings they meet, and remember each (term, generator term)
// product as its list of emitted (string, sign) pairs: a product met again is
// replayed, so the accumulators see the same additions in the same order and
// the results are those of plain commutators bit for bit. The interrupt is
// ticked once per term of each nested commutator; everything built is freed
// when it throws.

// h + Σ_{n=1..n_comm} (1/n!)·adⁿ(h), ad(X) = [X, g], each nested commutator
// truncated to max_body when given; no final cut (the caller cuts and truncates).
// factors[n-1] = 1/n! as the interpreter forms it. The transform can grow far
// beyond any memory; it throws SeriesTooLarge, before it allocates, when the
// next nested commutator is expected not to fit the budget, when a growth of
// its work would not, and when the result would not.
SeriesMap similarity_series(const SeriesMap& h, const PackedOp& h_terms, const PackedOp& g,
                            const std::vector<double>& factors,
                            std::optional<long long> max_body, Interrupt interrupt = Interrupt(),
                            const SeriesBudget& budget = SeriesBudget());

// Sub-stepped rotation e^(-θA) h e^(θA): `substeps` short series in ε, each cut
// at 1e-13; result truncated to max_body when given. A sub-step whose series
// has not converged at its last allowed order raises SeriesNotConverged.
SeriesMap rotate_series(const SeriesMap& h, const PackedOp& g, double eps, long long substeps,
                        std::optional<long long> max_body, Interrupt interrupt = Interrupt());

// Hartree–Fock sum of the kernel commutator [h, g] over the number-diagonal
// terms whose creators are all flagged in `occupied` (indexed by index - kMinIndex),
// summed in the commutator's key order. Only pairs whose joined string keeps
// every orbital's occupation can yield such terms, so only they are formed.
Complex hf_commutator_sum(const PackedOp& h, const PackedOp& g,
                          const std::array<bool, kIndexCount>& occupied);

// What hf_commutator_sum reads of h for every generator: each term's occupation
// change word and the longest term. A caller that sums over many generators
// with one h builds it once.
struct HfIndex {
    std::vector<std::uint64_t> words;
    int max_len = 0;
};
HfIndex hf_index(const PackedOp& h);
Complex hf_commutator_sum(const PackedOp& h, const HfIndex& index, const PackedOp& g,
                          const std::array<bool, kIndexCount>& occupied);
// Canonical number-diagonal term whose creators are all occupied (the constant
// term included).
bool is_diagonal_on(const PackedKey& key, const std::array<bool, kIndexCount>& occupied);

}  // namespace tesvar::core::velmar
