// Series transforms and the Hartree–Fock commutator sum over packed operators.
// The arithmetic follows the interpreter's complex rules step for step, so a
// native run gives exactly the values of the dictionary loops.
#include "arith_impl.hpp"
#include "tesvar/core/velmar/velmar.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "tesvar/core/series/pyarith.hpp"
#include "tesvar/core/series/series.hpp"

namespace tesvar::core::velmar {

namespace {

using detail::magnitude;
using series::py_mul;
using detail::spread;


}  // namespace

SeriesMap::SeriesMap(std::size_t hint) {
    std::size_t cap = 16;
    while (cap < 2 * hint) cap <<= 1;
    table_.assign(cap, 0);
    hashes_.assign(cap, 0);
    mask_ = cap - 1;
    entries_.reserve(hint);
}

// Rebuilds the index from entries_ alone, rehashing each key because both arrays are wiped. Keys
// are not compared, so entries_ must hold each key once. An empty table starts at 16 slots.
void SeriesMap::grow() {
    const std::size_t cap = table_.empty() ? 16 : table_.size() * 2;
    table_.assign(cap, 0);
    hashes_.assign(cap, 0);
    mask_ = cap - 1;
    const PackedKeyHash hash;
    for (std::size_t p = 0; p < entries_.size(); ++p) {
        const std::uint64_t h = hash(entries_[p].key);
        std::size_t i = spread(h) & mask_;
        while (table_[i] != 0) i = (i + 1) & mask_;
        table_[i] = p + 1;
        hashes_[i] = h;
    }
}

std::size_t SeriesMap::find_slot(const PackedKey& key, std::uint64_t h) const {
    const PackedKeyEq eq;
    std::size_t i = spread(h) & mask_;
    while (table_[i] != 0) {
        if (hashes_[i] == h && eq(entries_[table_[i] - 1].key, key)) return i;
        i = (i + 1) & mask_;
    }
    return i;
}

// Adds f·c to the key's value, creating the entry if needed, and returns the magnitude of that
// increment, not of the new total. No cut is applied here, so a value that cancels to zero stays
// until cut() is called.
double SeriesMap::add_scaled(const PackedKey& key, double f, Complex c) {
    if (!indexed_) build_index();
    const Complex d = py_mul(f, c);
    // Growth has to come before the lookup, since it would make slot i stale. The test assumes a
    // new key even when the key exists: 16 slots double once 8 entries are held.
    if (2 * (entries_.size() + 1) > table_.size()) grow();
    const std::uint64_t h = PackedKeyHash{}(key);
    const std::size_t i = find_slot(key, h);
    if (table_[i] != 0) {
        SeriesEntry& e = entries_[table_[i] - 1];
        e.value = Complex(e.value.real() + d.real(), e.value.imag() + d.imag());
        e.touched = true;
    } else {
        table_[i] = entries_.size() + 1;
        hashes_[i] = h;
        SeriesEntry e;
        e.key = key;
        // Adding to 0.0 turns a negative zero into a positive one, as summing into a zero start
        // would.
        e.value = Complex(0.0 + d.real(), 0.0 + d.imag());
        e.touched = true;
        entries_.push_back(e);
    }
    return magnitude(d);
}

SeriesMap SeriesMap::cut(double tol) const {
    std::vector<SeriesEntry> kept;
    kept.reserve(entries_.size());
    for (const SeriesEntry& e : entries_) {
        // An entry that add_scaled() has changed is measured from its current value; an unchanged
        // one uses its stored orig_abs. The strict test drops a magnitude equal to tol, and NaN as
        // well.
        const double mag = e.touched ? magnitude(e.value) : e.orig_abs;
        if (mag > tol) kept.push_back(e);
    }
    return from_entries(std::move(kept));
}

// A limit of 1 keeps strings of up to two operators, and 0 keeps only the empty string. A negative
// limit drops everything. Order is preserved.
SeriesMap SeriesMap::truncate(long long max_body) const {
    std::vector<SeriesEntry> kept;
    kept.reserve(entries_.size());
    for (const SeriesEntry& e : entries_) {
        if (e.key.size() <= 2 * max_body) kept.push_back(e);
    }
    return from_entries(std::move(kept));
}

SeriesMap SeriesMap::from_entries(std::vector<SeriesEntry> entries) {
    SeriesMap out;
    out.entries_ = std::move(entries);
    out.indexed_ = false;  // most such maps are only walked: index on first lookup
    return out;
}

void SeriesMap::build_index() {
    std::size_t cap = 16;
    while (cap < 2 * (entries_.size() + 1)) cap <<= 1;
    // The halved size is never zero, so grow() doubles it to exactly cap. Ten entries need 22
    // slots, so cap is 32 and the table starts at 16.
    table_.assign(cap / 2, 0);  // grow() doubles it and inserts every entry
    grow();
    indexed_ = true;
}

PackedOp truncate_body(const PackedOp& op, long long max_body) {
    PackedOp out;
    out.reserve(op.size());
    for (const PackedTerm& t : op)
        if (t.s.n <= 2 * max_body) out.push_back(t);
    return out;
}

// Creator j is matched with annihilator j of the second half, so both halves must list the same
// orbitals in the same order. The empty string counts as diagonal, and an odd length never does.
bool is_diagonal_on(const PackedKey& key, const std::array<bool, kIndexCount>& occupied) {
    const int n = key.size();
    if (n == 0) return true;
    if (n % 2 != 0) return false;
    const int k = n / 2;
    for (int j = 0; j < k; ++j) {
        const LadderOp cr = key.op(j);
        const LadderOp an = key.op(k + j);
        if (cr.action != 1 || an.action != 0 || cr.index != an.index) return false;
        if (!occupied[cr.index - kMinIndex]) return false;
    }
    return true;
}

namespace {
// Per-orbital occupation change of a string, folded into one word: a joined
// string can normal-order to number-diagonal terms only when the changes of
// its two parts cancel orbital by orbital.
std::uint64_t change_word(const LadderString& s) {
    std::uint64_t w = 0;
    for (int k = 0; k < s.n; ++k) {
        // The offset makes the factor positive for every int8_t index. Sums wrap modulo 2^64, so
        // creating and annihilating the same orbital cancels to exactly 0 in any order.
        const std::uint64_t r = spread(0x9e3779b97f4a7c15ULL * (s.ops[k].index + 129));
        w += s.ops[k].action == 1 ? r : (0 - r);
    }
    return w;
}

// Exact version of the word test, needed because different changes could still sum to a zero word.
// Orbitals found in neither string have net 0, so only those named in a or b are checked.
bool changes_cancel(const LadderString& a, const LadderString& b) {
    int net[kIndexCount] = {0};
    for (int k = 0; k < a.n; ++k) net[a.ops[k].index - kMinIndex] += a.ops[k].action == 1 ? 1 : -1;
    for (int k = 0; k < b.n; ++k) net[b.ops[k].index - kMinIndex] += b.ops[k].action == 1 ? 1 : -1;
    for (int k = 0; k < a.n; ++k)
        if (net[a.ops[k].index - kMinIndex] != 0) return false;
    for (int k = 0; k < b.n; ++k)
        if (net[b.ops[k].index - kMinIndex] != 0) return false;
    return true;
}
}  // namespace

// The words follow the order of h, and hf_commutator_sum reads them by position, so an index is
// valid only for the operator it was built from. It can be reused across many g.
HfIndex hf_index(const PackedOp& h) {
    HfIndex out;
    out.words.reserve(h.size());
    for (const PackedTerm& t : h) {
        out.words.push_back(change_word(t.s));
        out.max_len = std::max(out.max_len, t.s.n);
    }
    return out;
}

Complex hf_commutator_sum(const PackedOp& h, const PackedOp& g,
                          const std::array<bool, kIndexCount>& occupied) {
    return hf_commutator_sum(h, hf_index(h), g, occupied);
}

Complex hf_commutator_sum(const PackedOp& h, const HfIndex& index, const PackedOp& g,
                          const std::array<bool, kIndexCount>& occupied) {
    std::vector<std::uint64_t> gw(g.size());
    int g_max = 0;
    for (std::size_t j = 0; j < g.size(); ++j) {
        gw[j] = change_word(g[j].s);
        g_max = std::max(g_max, g[j].s.n);
    }
    // When no pair can be too long, the length check cannot fire and the
    // cheap word test may come first; the pairs formed are the same.
    const bool lengths_fit = index.max_len + g_max <= kMaxOps;
    OrderedAcc acc(256);
    for (std::size_t i = 0; i < h.size(); ++i) {
        const PackedTerm& ta = h[i];
        const std::uint64_t wa = index.words[i];
        for (std::size_t j = 0; j < g.size(); ++j) {
            if (lengths_fit && wa + gw[j] != 0) continue;
            const Complex c = pair_product(ta.c, g[j].c);
            if (skip_pair(c)) continue;
            check_product_length(ta.s.n, g[j].s.n);  // the full commutator would refuse it
            // A nonzero word proves that the changes do not cancel, so the exact count runs only
            // for zero words. The word is tested again here because the early test is skipped when
            // lengths might not fit.
            if (wa + gw[j] != 0 || !changes_cancel(ta.s, g[j].s)) continue;
            emit_pair(ta.s, g[j].s, c, true, acc);
        }
    }
    Complex total(0.0, 0.0);
    acc.for_each_live([&](const AccEntry& e) {
        // NaN coefficients are dropped by the reference normal form's cut.
        if (!(magnitude(e.coef) > series::kAlgebraCut)) return;
        // Terms are filtered only after all pairs are accumulated, so contributions to one key
        // from different pairs merge or cancel before the cut is applied.
        if (!is_diagonal_on(e.key, occupied)) return;
        total = Complex(total.real() + e.coef.real(), total.imag() + e.coef.imag());
    });
    return total;
}

}  // namespace tesvar::core::velmar
