// The key order of OpenFermion's normal ordering of summed Majorana rows,
// followed step by step on ladder strings; only the order is taken from here.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "tesvar/core/bralen/bralen.hpp"

namespace tesvar::core::bralen {

namespace {

using C = std::complex<double>;

// A dictionary that keeps insertion order, drops an entry whose sum falls
// below kCancelled and appends it afresh when it comes back, as a Python
// dict under OpenFermion's in-place addition does. Open addressing: most
// additions find their key, and there are many of them.
template <typename Key, typename Hash>
class OrderedSums {
public:
    void add(const Key& k, C v) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::size_t i = Hash{}(k) & mask_;
        std::size_t free = kNone;
        for (;; i = (i + 1) & mask_) {
            const std::uint32_t s = slots_[i];
            if (s == kEmpty) break;
            if (s == kGone) {
                if (free == kNone) free = i;
                continue;
            }
            Entry& e = entries_[s - 1];
            if (e.key == k) {
                e.value += v;
                if (cancelled(e.value)) {
                    e.alive = false;
                    slots_[i] = kGone;
                }
                return;
            }
        }
        const std::size_t at = free == kNone ? i : free;
        if (free == kNone) ++used_;
        entries_.push_back({k, C(0.0, 0.0) + v, true});
        if (cancelled(entries_.back().value)) {
            entries_.back().alive = false;
            if (free == kNone) slots_[at] = kGone;
            return;
        }
        slots_[at] = static_cast<std::uint32_t>(entries_.size());
    }
    template <typename F>
    void for_each(F&& f) const {
        for (const Entry& e : entries_)
            if (e.alive) f(e.key, e.value);
    }

private:
    struct Entry {
        Key key;
        C value;
        bool alive;
    };
    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kGone = ~std::uint32_t{0};
    static constexpr std::size_t kNone = ~std::size_t{0};

    static bool cancelled(C v) {
        // abs() as the interpreter computes it, only near the threshold
        return std::norm(v) < 4 * kCancelled * kCancelled && std::abs(v) < kCancelled;
    }
    void grow() {
        const std::size_t cap = slots_.empty() ? 1024 : 2 * slots_.size();
        if (entries_.size() >= kGone - 1) throw std::length_error("too many ladder terms to order");
        slots_.assign(cap, kEmpty);
        mask_ = cap - 1;
        used_ = 0;
        for (std::size_t n = 0; n < entries_.size(); ++n) {
            if (!entries_[n].alive) continue;
            std::size_t i = Hash{}(entries_[n].key) & mask_;
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = static_cast<std::uint32_t>(n + 1);
            ++used_;
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;  // slots not empty, removed ones included
};

// A ladder string of one row, in mode order: every spin-orbital of `pairs`
// contributes two operators, a^dagger_p a_p (number order) or a_p a^dagger_p
// (in `anti`); every one of `singles` one operator, a creator when in `cre`.
// Spin-orbitals ascend along the string, so the four sets fix it.
struct String {
    std::uint64_t pairs = 0, singles = 0, anti = 0, cre = 0;
};

using TermSums = OrderedSums<PackedTerm, PackedTermHash>;

// The summed strings in first-seen order, with the same removal and return as
// OrderedSums. Rows with the same pairs and singles give the same strings in
// the same order and no other row gives any of them, so a string is found by
// its row's class and its place in the walk rather than by hashing.
class StringSums {
public:
    void begin_row(std::uint64_t pairs, std::uint64_t singles) {
        const auto [it, fresh] = classes_.try_emplace(PackedTerm{pairs, singles}, places_.size());
        if (fresh) places_.emplace_back();
        class_ = it->second;
        fresh_ = fresh;
        next_ = 0;
    }
    void add(const String& s, C v) {
        std::vector<std::size_t>& place = places_[class_];
        if (fresh_) {
            place.push_back(append(s, v));
        } else {
            Entry& e = entries_[place[next_]];
            if (e.alive) {
                e.value += v;
                if (std::abs(e.value) < kCancelled) e.alive = false;
            } else {
                place[next_] = append(s, v);
            }
        }
        ++next_;
    }
    template <typename F>
    void for_each(F&& f) const {
        for (const Entry& e : entries_)
            if (e.alive) f(e.str, e.value);
    }

private:
    struct Entry {
        String str;
        C value;
        bool alive;
    };
    std::size_t append(const String& s, C v) {
        const C sum = C(0.0, 0.0) + v;
        entries_.push_back({s, sum, !(std::abs(sum) < kCancelled)});
        return entries_.size() - 1;
    }

    std::vector<Entry> entries_;
    std::unordered_map<PackedTerm, std::size_t, PackedTermHash> classes_;
    std::vector<std::vector<std::size_t>> places_;  // per class, walk place -> entry
    std::size_t class_ = 0;
    std::size_t next_ = 0;
    bool fresh_ = false;
};

// OpenFermion's normal_ordered_ladder_term on such a string: its adjacent
// swaps meet the pairs in a_p a^dagger_p order from the left, and each
// contraction recurses at once, so a string with those pairs at s1 < ... < sr
// gives, in order: s1 contracted with the terms of s2..sr, then s2 contracted
// (s1 kept) with those of s3..sr, ..., and last the term with all kept. Each
// kept a_p a^dagger_p is -a^dagger_p a_p; the sign of the rest is the parity
// of sorting into canonical normal order.
void emit_outputs(const std::vector<int>& anti, std::size_t from, std::uint64_t kept,
                  const String& s, C v, TermSums& out) {
    std::uint64_t k = kept;  // grows by one pair per contraction below
    for (std::size_t j = from; j < anti.size(); ++j) {
        emit_outputs(anti, j + 1, k, s, v, out);
        k |= 1ULL << anti[j];
    }
    const std::uint64_t number = (s.pairs & ~s.anti) | k;
    const std::uint64_t cre = number | (s.singles & s.cre);
    const std::uint64_t ann = number | (s.singles & ~s.cre);
    const bool flip = ((popcount64(k) & 1U) != 0) != (reorder_parity(cre, ann) != 0);
    out.add(PackedTerm{cre, ann}, flip ? -v : v);
}

// The strings of c * gamma_m1 ... gamma_mk that can normal-order into
// number-conserving terms, in the order of OpenFermion's product: per mode
// the creator before the annihilator, the first mode varying slowest. A pair's
// two alike operators vanish, and the singles need as many creators as
// annihilators.
struct StringWalk {
    std::vector<int> orbitals;  // ascending
    std::vector<int> kind;      // 2 pair, 0 single on the even mode, 1 on the odd one
    StringSums* sums = nullptr;
    String cur;

    void run(std::size_t pos, int balance, int singles_left, C coeff) {
        if (pos == orbitals.size()) {
            sums->add(cur, coeff);
            return;
        }
        const std::uint64_t bit = 1ULL << orbitals[pos];
        if (kind[pos] == 2) {
            // a^dagger a from (1)(-i), then a a^dagger from (1)(i)
            run(pos + 1, balance, singles_left, coeff * C(1.0, 0.0) * C(0.0, -1.0));
            cur.anti |= bit;
            run(pos + 1, balance, singles_left, coeff * C(1.0, 0.0) * C(0.0, 1.0));
            cur.anti &= ~bit;
            return;
        }
        const bool odd = kind[pos] == 1;
        if (std::abs(balance + 1) <= singles_left - 1) {
            cur.cre |= bit;
            run(pos + 1, balance + 1, singles_left - 1, coeff * (odd ? C(0.0, 1.0) : C(1.0, 0.0)));
            cur.cre &= ~bit;
        }
        if (std::abs(balance - 1) <= singles_left - 1)
            run(pos + 1, balance - 1, singles_left - 1, coeff * (odd ? C(0.0, -1.0) : C(1.0, 0.0)));
    }
};

}  // namespace

std::vector<PackedTerm> normal_ordered_term_order(const std::vector<Row>& rows, double tol,
                                                  Interrupt interrupt) {
    StringSums strings;
    StringWalk walk;
    walk.sums = &strings;
    for (const Row& r : rows) {
        interrupt.tick();
        if (std::abs(r.c) <= tol) continue;
        walk.orbitals.clear();
        walk.kind.clear();
        walk.cur = String{};
        int singles = 0;
        for (int m : set_bits128(r.mask.lo, r.mask.hi)) {
            const int p = m / 2;
            if (!walk.orbitals.empty() && walk.orbitals.back() == p) {
                walk.kind.back() = 2;
                walk.cur.pairs |= 1ULL << p;
                walk.cur.singles &= ~(1ULL << p);
                --singles;
                continue;
            }
            walk.orbitals.push_back(p);
            walk.kind.push_back(m & 1);
            walk.cur.singles |= 1ULL << p;
            ++singles;
        }
        if (singles % 2 != 0) continue;
        strings.begin_row(walk.cur.pairs, walk.cur.singles);
        walk.run(0, 0, singles, r.c);
    }
    TermSums terms;
    std::vector<int> anti;
    strings.for_each([&](const String& s, C v) {
        interrupt.tick();
        anti.clear();
        for (std::uint64_t x = s.anti; x != 0; x &= x - 1) anti.push_back(__builtin_ctzll(x));
        emit_outputs(anti, 0, 0, s, v, terms);
    });
    std::vector<PackedTerm> out;
    terms.for_each([&](const PackedTerm& k, C) { out.push_back(k); });
    return out;
}

}  // namespace tesvar::core::bralen
