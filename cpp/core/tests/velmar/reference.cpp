// Plain transcription of the kernel: every rescan starts at the left end and
// the key index is a node-based map. Slow; kept as the oracle for the tuned code.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tesvar/core/series/series.hpp"
#include "reference.hpp"

namespace tesvar::core::velmar::reference {

// Entries are only appended, and the index maps each live key to its position. When a sum falls
// below the cutoff, its key leaves the index and its entry stays behind with coefficient zero, so
// other positions remain valid. If the key returns later it gets a new entry at the end, which
// affects the output order.
void Acc::add(const PackedKey& key, Complex c) {
    auto it = index.find(key);
    if (it != index.end()) {
        AccEntry& e = entries[it->second];
        e.coef = Complex(e.coef.real() + c.real(), e.coef.imag() + c.imag());
        if (std::hypot(e.coef.real(), e.coef.imag()) < kAccCut) {
            index.erase(it);
            e.coef = Complex(0.0, 0.0);
        }
        return;
    }
    if (std::hypot(c.real(), c.imag()) < kAccCut) return;
    // The size before the push is the position the new entry is about to take.
    index.emplace(key, entries.size());
    entries.push_back({key, c});
}

PackedOp Acc::live_terms() const {
    PackedOp out;
    for (const AccEntry& e : entries)
        if (!is_tombstone(e)) out.push_back({unpack_key(e.key), e.coef});
    return out;
}

namespace {

// Rewrites one operator string into normal order with an explicit stack, adding finished strings
// to acc. For a0 a0+ with c = 1, slot 0 becomes the empty string with +1 and slot 1 gets a0+ a0
// with -1. The upper slot finishes first, so a0+ a0 is accumulated before the constant. That order
// decides the order of the entries.
void normal_order_into(const LadderOp* ops, int n, Acc& acc, Complex c) {
    if (n == 0) {
        acc.add(PackedKey{}, c);
        return;
    }
    struct Slot {
        Complex coef;
        int len;
        LadderOp pairs[kMaxOps];
    };
    // The stack is allocated once per thread and never resized, so references to its slots stay
    // valid. Old contents do no harm because a slot is filled before it is read.
    thread_local std::vector<Slot> stack(kStackSlots);
    std::memcpy(stack[0].pairs, ops, sizeof(LadderOp) * n);
    stack[0].len = n;
    stack[0].coef = c;
    int d = 1;
    for (;;) {
    step3:
        const int t = d - 1;
        Slot& top = stack[t];
        const int m = top.len;
        if (m >= 2) {
            for (int i = 0; i + 1 < m; ++i) {
                const LadderOp a = top.pairs[i];
                const LadderOp b = top.pairs[i + 1];
                if (a.action == 0 && b.action == 1) {
                    if (a.index == b.index) {
                        if (d >= kStackSlots) throw std::length_error("stack exhausted");
                        Slot& u = stack[t + 1];
                        // The swapped string must be copied out before the contraction below
                        // shortens top in place.
                        std::memcpy(u.pairs, top.pairs, sizeof(LadderOp) * m);
                        u.pairs[i] = {b.index, 1};
                        u.pairs[i + 1] = {a.index, 0};
                        u.len = m;
                        u.coef = -top.coef;
                        for (int k = i; k + 2 < m; ++k) top.pairs[k] = top.pairs[k + 2];
                        top.len = m - 2;
                        d = d + 1;
                        goto step3;
                    }
                    // Different indices only anticommute: the pair swaps, the sign flips and no
                    // extra string arises.
                    top.pairs[i] = {b.index, 1};
                    top.pairs[i + 1] = {a.index, 0};
                    top.coef = -top.coef;
                    goto step3;
                }
                if (a.action != b.action) continue;
                // Two equal neighbours of the same kind make the product zero, so this slot is
                // dropped and the one beneath it resumes.
                if (a.index == b.index) {
                    if (t == 0) return;
                    d = t;
                    goto step3;
                }
                // Within creators and within annihilators, indices are sorted in descending order,
                // e.g. a0+ a2+ becomes -a2+ a0+.
                if (b.index > a.index) {
                    top.pairs[i] = b;
                    top.pairs[i + 1] = a;
                    top.coef = -top.coef;
                    goto step3;
                }
            }
        }
        // Reached only when a full scan changes nothing: creators stand before annihilators and
        // indices fall strictly within each group.
        acc.add(pack_key(top.pairs, m), top.coef);
        if (t == 0) return;
        d = t;
    }
}

Complex plain_product(Complex a, Complex b) {
    const double re = a.real() * b.real() - a.imag() * b.imag();
    const double im = a.real() * b.imag() + a.imag() * b.real();
    // Both parts can turn NaN when infinities meet; the library's complex product then decides the
    // result.
    if (std::isnan(re) && std::isnan(im)) return a * b;
    return {re, im};
}

// Each pair of terms is concatenated and normal-ordered into one accumulator. For a commutator the
// reversed string goes in with -c right after, so contributions common to both orders cancel
// there.
PackedOp product(const PackedOp& a, const PackedOp& b, bool comm) {
    Acc acc;
    for (const PackedTerm& ta : a) {
        for (const PackedTerm& tb : b) {
            const Complex c = plain_product(ta.c, tb.c);
            // Negligible pairs are skipped before the length check, so they never reach it.
            if (std::hypot(c.real(), c.imag()) < kSkipBelow) continue;
            check_product_length(ta.s.n, tb.s.n);
            LadderOp buf[kMaxOps] = {};
            std::memcpy(buf, ta.s.ops.data(), sizeof(LadderOp) * ta.s.n);
            std::memcpy(buf + ta.s.n, tb.s.ops.data(), sizeof(LadderOp) * tb.s.n);
            normal_order_into(buf, ta.s.n + tb.s.n, acc, c);
            if (comm) {
                std::memcpy(buf, tb.s.ops.data(), sizeof(LadderOp) * tb.s.n);
                std::memcpy(buf + tb.s.n, ta.s.ops.data(), sizeof(LadderOp) * ta.s.n);
                normal_order_into(buf, ta.s.n + tb.s.n, acc, -c);
            }
        }
    }
    return acc.live_terms();
}

}  // namespace

PackedOp normal_order(const LadderString& s) {
    Acc acc;
    normal_order_into(s.ops.data(), s.n, acc, Complex(1.0, 0.0));
    return acc.live_terms();
}

PackedOp multiply(const PackedOp& a, const PackedOp& b) { return product(a, b, false); }
PackedOp commutator(const PackedOp& a, const PackedOp& b) { return product(a, b, true); }

PackedOp truncated_commutator(const PackedOp& a, const PackedOp& b,
                              std::optional<long long> max_body) {
    OrderedAcc acc(std::max<std::size_t>(256, a.size()));
    // The limit has to be set before accumulation starts, since it acts on terms as they arrive.
    acc.limit_length(series_length_limit(max_body));
    accumulate_product(a, b, true, acc);
    return velmar::live_terms(acc);
}

PackedOp as_operator(const SeriesMap& m) {
    PackedOp out;
    out.reserve(m.entries().size());
    for (const SeriesEntry& e : m.entries()) out.push_back({unpack_key(e.key), e.value});
    return out;
}

SeriesMap start_of(const PackedOp& op) {
    std::vector<SeriesEntry> entries(op.size());
    for (std::size_t i = 0; i < op.size(); ++i) {
        entries[i].key = pack_key(op[i].s);
        entries[i].value = op[i].c;
        // Origin and orig_abs record the term's position in op and its starting magnitude.
        entries[i].origin = static_cast<long>(i);
        entries[i].orig_abs = std::abs(op[i].c);
    }
    return SeriesMap::from_entries(std::move(entries));
}

// Nests the commutator with g once per factor and adds each order to a copy of h. Factors {1, 0.5}
// give h + [h,g] + 0.5*[[h,g],g]; an empty list returns h unchanged. The nesting starts from
// h_terms, not from h, so the two must describe the same operator.
SeriesMap similarity_series(const SeriesMap& h, const PackedOp& h_terms, const PackedOp& g,
                            const std::vector<double>& factors,
                            std::optional<long long> max_body) {
    SeriesMap hbar = h;
    PackedOp cur = h_terms;
    for (double f : factors) {
        cur = reference::truncated_commutator(cur, g, max_body);
        for (const PackedTerm& t : cur) hbar.add_scaled(pack_key(t.s), f, t.c);
    }
    return hbar;
}

SeriesMap rotate_series(const SeriesMap& h, const PackedOp& g, double eps, long long substeps,
                        std::optional<long long> max_body) {
    SeriesMap hbar = h;
    for (long long step = 0; step < substeps; ++step) {
        // The snapshot keeps the commutators acting on the sub-step's input while hbar collects
        // the sums; its size also feeds the convergence test.
        const PackedOp start = as_operator(hbar);
        PackedOp cur = start;
        double term = 1.0;
        for (int n = 1; n <= series::kMaxSubstepOrder; ++n) {
            cur = reference::truncated_commutator(cur, g, max_body);
            if (cur.empty()) break;
            // Builds eps^n / n! step by step: for eps = 0.1 it is 0.1, then 0.005.
            term = term * (eps / n);
            double added = 0.0;
            for (const PackedTerm& t : cur) added = added + hbar.add_scaled(pack_key(t.s), term, t.c);
            if (added < series::kSubstepStop) break;
            // Only a series still adding too much at the last order gets here; it is judged
            // against the summed magnitudes of the input.
            if (n == series::kMaxSubstepOrder) {
                double input = 0.0;
                for (const PackedTerm& t : start) input += std::hypot(t.c.real(), t.c.imag());
                if (series::substep_unconverged(added, input))
                    throw SeriesNotConverged("rotation sub-step series did not converge");
            }
        }
        // Cutting before the next snapshot keeps tiny terms out of the following sub-step.
        hbar = hbar.cut(series::kSubstepCut);
    }
    // The commutators were already limited, but the starting map may hold longer terms, which are
    // removed here.
    if (max_body) return hbar.truncate(*max_body);
    return hbar;
}


}  // namespace tesvar::core::velmar::reference
