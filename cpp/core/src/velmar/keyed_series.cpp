// Series transforms on dense string ids with replayed products.
//
// A rotation forms the same (term, generator term) products again and again:
// a term of the running operator recurs at every order and every sub-step.
// Each product's outcome is a fixed list of (string, sign) emissions, every
// one exactly +c or -c of the pair's coefficient c, decided by the two strings
// alone. So the first time a product is formed its emissions are recorded, and
// afterwards they are replayed: the accumulator sees the same additions in the
// same order, and every sum, cut and key position comes out bit for bit as if
// the product had been normal-ordered again.
//
// Strings get a small integer id the first time a call meets them, so the
// per-order accumulator, the running operator and the working dictionary are
// arrays indexed by id instead of hash tables keyed by 49-byte strings.
//
// A similarity transform can outgrow any memory (each nested commutator may
// multiply the terms many times over), so its work is counted: every
// container of a similarity call allocates through a ledger that stops the
// call before it passes its budget, and before each nested commutator the call
// estimates what that commutator will add and stops at once when it will not
// fit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emit_impl.hpp"
#include "tesvar/core/common/memory.hpp"
#include "tesvar/core/series/pyarith.hpp"
#include "tesvar/core/series/series.hpp"
#include "arith_impl.hpp"
#include "tesvar/core/velmar/velmar.hpp"

namespace tesvar::core::velmar {

namespace {

using detail::below_cut;
using detail::magnitude;
using series::py_mul;
using detail::spread;



inline Complex negated(Complex c) { return {-c.real(), -c.imag()}; }

// magnitude(c) > tol, with hypot only when a part alone does not settle it:
// hypot is never below the larger part, and a NaN part (which hypot may turn
// into NaN or, beside an infinity, into infinity) always takes the full test.
inline bool magnitude_above(Complex c, double tol) {
    const double re = std::fabs(c.real()), im = std::fabs(c.imag());
    if ((re > tol && im == im) || (im > tol && re == re)) return true;
    return magnitude(c) > tol;
}

// The sum of |f·c| over an order's terms, added in their order, as the stopping
// rule compares it with `stop`. Each |x| lies between the larger part of x and
// the sum of its parts, so two running bounds settle the comparison unless the
// sum is within a relative kSlack of `stop` (far beyond any rounding of these
// sums); only then, or when the exact sum is wanted, is it formed with hypot.
class AddedSum {
public:
    static constexpr double kSlack = 1e-6;

    void add(Complex d) {
        const double re = std::fabs(d.real()), im = std::fabs(d.imag());
        lower_ = lower_ + (re > im ? re : im);
        upper_ = upper_ + (re + im);  // carries any NaN or infinity
    }
    // True: the exact sum is below `stop`; false: it is not; empty: unknown.
    std::optional<bool> below(double stop) const {
        if (!std::isfinite(upper_)) return std::nullopt;
        if (lower_ > stop * (1.0 + kSlack)) return false;
        if (upper_ < stop * (1.0 - kSlack)) return true;
        return std::nullopt;
    }

private:
    double lower_ = 0.0;
    double upper_ = 0.0;
};

using Id = std::uint32_t;
constexpr Id kNoId = std::numeric_limits<Id>::max();

// The bytes one series call holds in its containers, and what it may hold.
class Ledger {
public:
    Ledger(const SeriesBudget& budget, std::size_t orders) : budget_(budget), orders_(orders) {}

    void take(std::size_t bytes) {
        const double after = held_ + static_cast<double>(bytes);
        if (after > budget_.available) refuse("at least", after);
        held_ = after;
    }
    void give(std::size_t bytes) { held_ -= static_cast<double>(bytes); }
    double held() const { return held_; }
    double per_result_term() const { return budget_.per_result_term; }

    // How far the series got, for the message.
    void reached(std::size_t order, std::size_t terms) {
        order_ = order;
        terms_ = terms;
    }
    // Stops the series when it is expected to need `bytes` at its peak.
    void expect(double bytes) const {
        if (bytes > budget_.available) refuse("about", bytes);
    }

private:
    [[noreturn]] void refuse(const char* how, double bytes) const {
        throw SeriesTooLarge("the similarity transform would need " + std::string(how) + " " +
                                 gib_text(bytes) + " of memory (" + std::to_string(terms_) +
                                 " terms after " + std::to_string(order_) + " of " +
                                 std::to_string(orders_) + " nested commutators), more than the " +
                                 gib_text(budget_.available) + " available",
                             bytes, budget_.available);
    }

    SeriesBudget budget_;
    std::size_t orders_;
    std::size_t order_ = 0;
    std::size_t terms_ = 0;
    double held_ = 0.0;
};

// The allocator of a call's containers: counts what they hold in the call's
// ledger (none: not counted) and is refused before a growth would pass it.
template <class T>
struct Counted {
    using value_type = T;
    Ledger* ledger = nullptr;

    Counted() = default;
    explicit Counted(Ledger* l) : ledger(l) {}
    template <class U>
    Counted(const Counted<U>& other) : ledger(other.ledger) {}

    T* allocate(std::size_t n) {
        if (ledger) ledger->take(n * sizeof(T));
        try {
            return std::allocator<T>().allocate(n);
        } catch (...) {
            if (ledger) ledger->give(n * sizeof(T));
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        if (ledger) ledger->give(n * sizeof(T));
    }
    template <class U>
    bool operator==(const Counted<U>& other) const { return ledger == other.ledger; }
    template <class U>
    bool operator!=(const Counted<U>& other) const { return ledger != other.ledger; }
};

template <class T>
using Vec = std::vector<T, Counted<T>>;

// Bytes a vector with room for `cap` elements, holding `size`, needs beyond
// its room to hold `add` more. The slack of its growth and the copy it makes
// are left out: the estimate is to stop a transform that cannot fit, not one
// that might; the ledger counts them as they happen.
double growth_bytes(double size, double cap, double add, double elem) {
    return std::max(0.0, size + add - cap) * elem;
}

// How many entries ahead the loops over ids start loading the slots they will
// touch (the slots sit at random places of arrays larger than the caches).
constexpr std::size_t kAhead = 16;

// Dense ids of the strings one call meets: open addressing over id + 1.
class KeyIds {
public:
    explicit KeyIds(Ledger* ledger)
        : keys_(Counted<PackedKey>(ledger)), hashes_(Counted<std::uint64_t>(ledger)),
          slots_(Counted<Id>(ledger)) {
        rehash(1024);
    }

    Id intern(const PackedKey& key) {
        const std::uint64_t h = PackedKeyHash{}(key);
        const PackedKeyEq eq;
        std::size_t i = spread(h) & mask_;
        while (slots_[i] != 0) {
            const Id id = slots_[i] - 1;
            if (hashes_[id] == h && eq(keys_[id], key)) return id;
            i = (i + 1) & mask_;
        }
        if (keys_.size() >= kNoId / 2) throw std::length_error("too many distinct ladder strings");
        const Id id = static_cast<Id>(keys_.size());
        keys_.push_back(key);
        hashes_.push_back(h);
        slots_[i] = id + 1;
        if (2 * keys_.size() > slots_.size()) rehash(2 * slots_.size());
        return id;
    }

    const PackedKey& key(Id id) const { return keys_[id]; }
    std::size_t size() const { return keys_.size(); }

private:
    void rehash(std::size_t cap) {
        slots_.assign(cap, 0);
        mask_ = cap - 1;
        for (Id id = 0; id < keys_.size(); ++id) {
            std::size_t i = spread(hashes_[id]) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = id + 1;
        }
    }

    Vec<PackedKey> keys_;
    Vec<std::uint64_t> hashes_;
    Vec<Id> slots_;
    std::size_t mask_ = 0;
};

struct IdTerm {
    Id id;
    Complex c;
};
using IdTerms = Vec<IdTerm>;

// Sink of the normal-ordering core that records a product's emissions as
// (id << 1 | negated). It is fed a coefficient of +1, so the sign of each
// emission's real part tells whether it was negated.
struct Recorder {
    KeyIds& ids;
    Vec<Id>& out;
    int limit;

    int max_len() const { return limit; }
    void add(const PackedKey& key, Complex c) {
        if (key.size() > limit) return;
        out.push_back((ids.intern(key) << 1) | (c.real() < 0.0 ? 1u : 0u));
    }
    void add_twice(const PackedKey& key, Complex x, Complex y) {
        if (key.size() > limit) return;
        const Id id = ids.intern(key) << 1;
        out.push_back(id | (x.real() < 0.0 ? 1u : 0u));
        out.push_back(id | (y.real() < 0.0 ? 1u : 0u));
    }
};

// The ordered accumulator of one nested commutator: the same entries,
// tombstones and cut rule as OrderedAcc. Each id's coefficient and live
// position sit together, so an addition touches one place in memory; the
// entry list keeps only the ids in order of arrival.
class IdAcc {
public:
    explicit IdAcc(Ledger* ledger) : slot_(Counted<Slot>(ledger)), order_(Counted<Id>(ledger)) {}

    void add(Id id, Complex c) {
        if (id >= slot_.size()) slot_.resize(std::max<std::size_t>(2 * slot_.size(), id + 1024));
        Slot& s = slot_[id];
        if (s.pos != 0) {
            const Complex sum(s.c.real() + c.real(), s.c.imag() + c.imag());
            if (below_cut(sum)) {
                s.pos = 0;  // a tombstone: its place in the order is skipped
            } else {
                s.c = sum;
            }
            return;
        }
        if (below_cut(c)) return;
        order_.push_back(id);
        s.c = c;
        s.pos = static_cast<Id>(order_.size());
    }

    // Starts loading an id's slot; the additions of a term's products are
    // known ahead, and waiting for each slot in turn is what the loop costs.
    void prefetch(Id id) const {
        if (id < slot_.size()) __builtin_prefetch(&slot_[id], 1);
    }

    // The live entries in order, into `out`; the accumulator is left empty.
    void take_live(IdTerms& out) {
        const std::size_t n = order_.size();
        out.resize(n);
        std::size_t w = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kAhead < n) __builtin_prefetch(&slot_[order_[k + kAhead]], 1);
            Slot& s = slot_[order_[k]];
            if (s.pos != k + 1) continue;  // cancelled here (and maybe revived later)
            out[w++] = {order_[k], s.c};
            s.pos = 0;
        }
        out.resize(w);
        order_.clear();
    }

private:
    struct Slot {
        Complex c{0.0, 0.0};
        Id pos = 0;  // position + 1 of the id's live entry in order_, 0 when none
    };
    Vec<Slot> slot_;  // by id
    Vec<Id> order_;
};

// The working dictionary of a series: values by id, entries in order.
class WorkMap {
public:
    explicit WorkMap(Ledger* ledger) : entries_(Counted<Entry>(ledger)), slot_(Counted<Slot>(ledger)) {}

    std::size_t size() const { return entries_.size(); }

    // Appends an entry of the starting operator (its key not yet present).
    void push_start(Id id, const SeriesEntry& e) {
        ensure(id);
        entries_.push_back({id, e.origin, e.orig_abs});
        slot_[id] = {e.value, static_cast<Id>(entries_.size()), e.touched};
    }

    void prefetch(Id id) const {
        if (id < slot_.size()) __builtin_prefetch(&slot_[id], 1);
    }

    // hbar[id] = hbar.get(id, 0.0) + f·c; returns f·c.
    Complex add_scaled(Id id, double f, Complex c) {
        const Complex d = py_mul(f, c);
        ensure(id);
        Slot& s = slot_[id];
        if (s.pos != 0) {
            s.value = Complex(s.value.real() + d.real(), s.value.imag() + d.imag());
            s.touched = true;
        } else {
            entries_.push_back({id, -1, 0.0});
            s = {Complex(0.0 + d.real(), 0.0 + d.imag()), static_cast<Id>(entries_.size()), true};
        }
        return d;
    }

    // Keeps the entries whose magnitude is strictly above tol (NaN dropped).
    void cut(double tol) {
        std::size_t w = 0;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            if (k + kAhead < entries_.size()) __builtin_prefetch(&slot_[entries_[k + kAhead].id], 1);
            const Entry e = entries_[k];
            Slot& s = slot_[e.id];
            if (s.touched ? magnitude_above(s.value, tol) : e.orig_abs > tol) {
                entries_[w++] = e;
                s.pos = static_cast<Id>(w);
            } else {
                s.pos = 0;
            }
        }
        entries_.resize(w);
    }

    void terms(IdTerms& out) const {
        const std::size_t n = entries_.size();
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kAhead < n) __builtin_prefetch(&slot_[entries_[k + kAhead].id]);
            out[k] = {entries_[k].id, slot_[entries_[k].id].value};
        }
    }

    SeriesMap to_series_map(const KeyIds& ids, std::optional<long long> max_body) const {
        std::vector<SeriesEntry> out;
        out.reserve(entries_.size());
        for (const Entry& e : entries_) {
            const PackedKey& key = ids.key(e.id);
            if (max_body && key.size() > 2 * *max_body) continue;
            const Slot& s = slot_[e.id];
            SeriesEntry x;
            x.key = key;
            x.value = s.value;
            x.origin = e.origin;
            x.touched = s.touched;
            x.orig_abs = e.orig_abs;
            out.push_back(x);
        }
        return SeriesMap::from_entries(std::move(out));
    }

private:
    struct Entry {
        Id id;
        long origin;      // index into the starting operator, -1 for a new key
        double orig_abs;  // abs() of the untouched original value
    };
    struct Slot {
        Complex value{0.0, 0.0};
        Id pos = 0;  // position + 1 in entries_, 0 when absent
        bool touched = false;
    };

    void ensure(Id id) {
        if (id >= slot_.size()) slot_.resize(std::max<std::size_t>(2 * slot_.size(), id + 1024));
    }

    Vec<Entry> entries_;
    Vec<Slot> slot_;  // by id
};

// Nested commutators [X, g] of one call, with every product formed once.
class Commutators {
public:
    Commutators(const PackedOp& g, std::optional<long long> max_body, Interrupt interrupt,
                Ledger* ledger)
        : limit_(series_length_limit(max_body)), interrupt_(std::move(interrupt)),
          stack_(thread_stack()), ids_(ledger), acc_(ledger), row_(Counted<Id>(ledger)),
          span_(Counted<Span>(ledger)), emissions_(Counted<Id>(ledger)) {
        g_.reserve(g.size());
        gc_.reserve(g.size());
        for (const PackedTerm& t : g) {
            g_.push_back(prepare(t.s));
            gc_.push_back(t.c);
        }
    }

    KeyIds& ids() { return ids_; }

    // next = [cur, g] truncated to the call's length limit, in the kernel's
    // walk order: cur's terms outer, g's inner.
    void commute(const IdTerms& cur, IdTerms& next) {
        interrupt_.tick();  // also when there is nothing to commute: sub-steps go on
        const std::size_t emitted = emissions_.size();
        recorded_ = 0;
        const std::size_t ng = g_.size();
        const std::size_t n = cur.size();
        PreparedTerm pa;  // made only for a term with an unrecorded product (it is large)
        for (std::size_t k = 0; k < n; ++k) {
            const IdTerm& a = cur[k];
            interrupt_.tick();
            if (ng == 0) continue;
            // A term's replay waits on four dependent loads (memo row, spans,
            // emissions, accumulator slots); start them for the terms ahead,
            // one stage per distance, so they arrive by the time they are used.
            if (k + 4 * kStage < n) prefetch_row(cur[k + 4 * kStage].id);
            if (k + 3 * kStage < n) prefetch_spans(cur[k + 3 * kStage].id);
            if (k + 2 * kStage < n) prefetch_emissions(cur[k + 2 * kStage].id);
            if (k + kStage < n) prefetch_slots(cur[k + kStage].id);
            const std::size_t row = row_of(a.id);
            bool prepared = false;
            for (std::size_t j = 0; j < ng; ++j) {
                const Complex c = pair_product(a.c, gc_[j]);
                if (skip_pair(c)) continue;
                if (span_[row + j].start == kNoId) {
                    if (!prepared) {
                        pa = prepare(unpack_key(ids_.key(a.id)));
                        prepared = true;
                    }
                    record(pa, j, row + j);
                }
                const Span sp = span_[row + j];
                const Id* e = emissions_.data() + sp.start;
                const Id* end = e + sp.len;
                const Complex minus_c = negated(c);
                for (; e != end; ++e) acc_.add(*e >> 1, (*e & 1u) ? minus_c : c);
            }
        }
        acc_.take_live(next);
        if (recorded_ != 0) {
            rate_ = static_cast<double>(emissions_.size() - emitted) / static_cast<double>(recorded_);
        }
    }

    // Bytes the commutator over `cur` is expected to add at its peak: the
    // memo rows of its terms met for the first time (exactly) and their
    // products' emissions at the rate of the last commutator that recorded
    // any (none known before the first). The strings it meets for the first
    // time are not counted: their number falls from order to order.
    double expected_growth(const IdTerms& cur) const {
        if (g_.empty()) return 0.0;
        std::size_t rows = 0;
        for (const IdTerm& t : cur) rows += known_row(t.id) == kNoId ? 1 : 0;
        const double products = static_cast<double>(rows) * static_cast<double>(g_.size());
        const auto size = [](const auto& v) { return static_cast<double>(v.size()); };
        const auto cap = [](const auto& v) { return static_cast<double>(v.capacity()); };
        return growth_bytes(size(span_), cap(span_), products, sizeof(Span)) +
               growth_bytes(size(emissions_), cap(emissions_), products * rate_, sizeof(Id));
    }

private:
    static constexpr std::size_t kStage = 4;  // terms between prefetch stages

    // The prefetch stages read only what an earlier stage has loaded, and only
    // within bounds; a product not yet recorded is simply not prefetched.
    void prefetch_row(Id id) const {
        if (id < row_.size()) __builtin_prefetch(&row_[id]);
    }
    std::size_t known_row(Id id) const { return id < row_.size() ? row_[id] : kNoId; }
    void prefetch_spans(Id id) const {
        const std::size_t row = known_row(id);
        if (row == kNoId) return;
        __builtin_prefetch(&span_[row]);
        __builtin_prefetch(&span_[row + g_.size() - 1]);
    }
    void prefetch_emissions(Id id) const {
        const std::size_t row = known_row(id);
        if (row == kNoId) return;
        for (std::size_t j = 0; j < g_.size(); ++j) {
            const Span sp = span_[row + j];
            if (sp.start != kNoId && sp.len != 0) __builtin_prefetch(emissions_.data() + sp.start);
        }
    }
    void prefetch_slots(Id id) const {
        const std::size_t row = known_row(id);
        if (row == kNoId) return;
        for (std::size_t j = 0; j < g_.size(); ++j) {
            const Span sp = span_[row + j];
            if (sp.start == kNoId) continue;
            const Id* e = emissions_.data() + sp.start;
            for (const Id* end = e + sp.len; e != end; ++e) acc_.prefetch(*e >> 1);
        }
    }

    // First slot of an id's memo row, made on first use.
    std::size_t row_of(Id id) {
        if (id >= row_.size()) row_.resize(std::max<std::size_t>(2 * row_.size(), id + 1024), kNoId);
        if (row_[id] == kNoId) {
            if (span_.size() + g_.size() >= kNoId)
                throw std::length_error("too many remembered products");
            row_[id] = static_cast<Id>(span_.size());
            span_.resize(span_.size() + g_.size());
        }
        return row_[id];
    }

    void record(const PreparedTerm& a, std::size_t j, std::size_t slot) {
        const std::size_t start = emissions_.size();
        Recorder rec{ids_, emissions_, limit_};
        try {
            detail::emit_prepared_into(a, g_[j], Complex(1.0, 0.0), true, rec, stack_);
        } catch (...) {
            emissions_.resize(start);  // nothing half-recorded is ever replayed
            throw;
        }
        if (emissions_.size() >= kNoId) throw std::length_error("too many remembered products");
        span_[slot] = {static_cast<Id>(start), static_cast<Id>(emissions_.size() - start)};
        ++recorded_;
    }

    int limit_;
    Interrupt interrupt_;
    NormalOrderStack& stack_;
    std::vector<PreparedTerm> g_;
    std::vector<Complex> gc_;
    KeyIds ids_;
    IdAcc acc_;
    struct Span {
        Id start = kNoId;  // first emission; kNoId before the product is recorded
        Id len = 0;
    };
    Vec<Id> row_;     // by id: first memo slot, kNoId before first use
    Vec<Span> span_;  // by memo slot (id's row + generator term)
    Vec<Id> emissions_;
    std::size_t recorded_ = 0;  // products recorded by the commutator under way
    double rate_ = 0.0;         // emissions per recorded product, last measured
};

WorkMap start_work(const SeriesMap& h, KeyIds& ids, Ledger* ledger) {
    WorkMap w(ledger);
    for (const SeriesEntry& e : h.entries()) {
        w.push_start(ids.intern(e.key), e);
    }
    return w;
}

}  // namespace

SeriesMap similarity_series(const SeriesMap& h, const PackedOp& h_terms, const PackedOp& g,
                            const std::vector<double>& factors,
                            std::optional<long long> max_body, Interrupt interrupt,
                            const SeriesBudget& budget) {
    Ledger ledger(budget, factors.size());
    Commutators comm(g, max_body, std::move(interrupt), &ledger);
    WorkMap hbar = start_work(h, comm.ids(), &ledger);
    IdTerms cur{Counted<IdTerm>(&ledger)}, next{Counted<IdTerm>(&ledger)};
    // The result is built beside the work and then converted by the caller
    // after the work is gone; the terms so far are a floor for both.
    const auto expect_result = [&](double work) {
        const double terms = static_cast<double>(hbar.size());
        ledger.expect(std::max(work + terms * sizeof(SeriesEntry),
                               terms * (sizeof(SeriesEntry) + ledger.per_result_term())));
    };
    cur.reserve(h_terms.size());
    for (const PackedTerm& t : h_terms) cur.push_back({comm.ids().intern(pack_key(t.s)), t.c});
    for (std::size_t n = 0; n < factors.size(); ++n) {
        ledger.reached(n, hbar.size());
        expect_result(ledger.held() + comm.expected_growth(cur));
        comm.commute(cur, next);
        cur.swap(next);
        for (const IdTerm& t : cur) hbar.add_scaled(t.id, factors[n], t.c);
    }
    ledger.reached(factors.size(), hbar.size());
    expect_result(ledger.held());
    return hbar.to_series_map(comm.ids(), std::nullopt);
}

SeriesMap rotate_series(const SeriesMap& h, const PackedOp& g, double eps, long long substeps,
                        std::optional<long long> max_body, Interrupt interrupt) {
    Commutators comm(g, max_body, std::move(interrupt), nullptr);
    WorkMap hbar = start_work(h, comm.ids(), nullptr);
    IdTerms start, cur, next;
    for (long long step = 0; step < substeps; ++step) {
        hbar.terms(start);
        const IdTerms* in = &start;
        series::SubstepSeries orders(eps);
        while (orders.next_order()) {
            comm.commute(*in, next);
            cur.swap(next);
            in = &cur;
            if (cur.empty()) break;
            const double term = orders.weigh();
            AddedSum bounds;
            for (std::size_t k = 0; k < cur.size(); ++k) {
                if (k + kAhead < cur.size()) hbar.prefetch(cur[k + kAhead].id);
                bounds.add(hbar.add_scaled(cur[k].id, term, cur[k].c));
            }
            const std::optional<bool> settled = bounds.below(series::kSubstepStop);
            if (settled && *settled) break;
            const bool last = orders.order() == series::kMaxSubstepOrder;
            if (settled && !last) continue;
            // The exact sum, as the additions above formed each f·c.
            for (const IdTerm& t : cur) orders.add_magnitude(magnitude(py_mul(term, t.c)));
            if (orders.converged()) break;
            if (last) {
                double input = 0.0;
                for (const IdTerm& t : start) input += magnitude(t.c);
                if (orders.diverged(input))
                    throw SeriesNotConverged("rotation sub-step series did not converge");
            }
        }
        hbar.cut(series::kSubstepCut);
    }
    return hbar.to_series_map(comm.ids(), max_body);
}

}  // namespace tesvar::core::velmar
