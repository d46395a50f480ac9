// The normal-ordering core: a stack machine that rewrites the leftmost
// out-of-order adjacent pair and finishes the top string before any below it.
#include "tesvar/core/velmar/velmar.hpp"
#include "emit_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tesvar::core::velmar {

// One stack per thread, made on first use and freed with the thread.
NormalOrderStack& thread_stack() {
    thread_local std::unique_ptr<NormalOrderStack> stack;
    if (!stack) stack = std::make_unique<NormalOrderStack>();
    return *stack;
}

void normal_order_string(const LadderOp* ops, int n, OrderedAcc& acc, Complex c,
                         NormalOrderStack& st) {
    detail::normal_order_into(ops, n, acc, c, st);
}

void emit_pair(const LadderString& a, const LadderString& b, Complex c, bool commutator,
               OrderedAcc& acc, NormalOrderStack& stack) {
    check_product_length(a.n, b.n);
    const int n = a.n + b.n;
    LadderOp ab[kMaxOps];
    std::memcpy(ab, a.ops.data(), sizeof(LadderOp) * a.n);
    std::memcpy(ab + a.n, b.ops.data(), sizeof(LadderOp) * b.n);
    if (!commutator) {
        normal_order_string(ab, n, acc, c, stack);
        return;
    }
    LadderOp ba[kMaxOps];
    std::memcpy(ba, b.ops.data(), sizeof(LadderOp) * b.n);
    std::memcpy(ba + b.n, a.ops.data(), sizeof(LadderOp) * a.n);
    const Complex minus_c(-c.real(), -c.imag());
    if (n > 0 && detail::contraction_free(ab, n) && detail::contraction_free(ba, n)) {
        // Both strings end as the same single term (or both vanish); the b·a
        // order differs from the a·b order by a.n·b.n exchanges. One sort
        // serves both, and the accumulator sees the same two additions.
        PackedKey key;
        int swaps = 0;
        if (!detail::sorted_key(ab, n, key, swaps)) return;
        const bool odd_ba = ((swaps + a.n * b.n) & 1) != 0;
        acc.add(key, (swaps & 1) ? -c : c);
        acc.add(key, odd_ba ? -minus_c : minus_c);
        return;
    }
    normal_order_string(ab, n, acc, c, stack);
    normal_order_string(ba, n, acc, minus_c, stack);
}

PreparedTerm prepare(const LadderString& s) {
    PreparedTerm t;
    t.s = s;
    bool canonical = true;
    int k = 0;
    while (k < s.n && s.ops[k].action == 1) ++k;
    t.n_cre = k;
    for (int j = 0; j < s.n; ++j) {
        const LadderOp op = s.ops[j];
        const unsigned u = static_cast<unsigned>(op.index - kMinIndex);
        std::uint64_t* mask = op.action == 1 ? t.cre : t.ann;
        mask[u >> 6] |= std::uint64_t{1} << (u & 63);
        if (j >= k && op.action != 0) canonical = false;
        if (j > 0 && op.action == s.ops[j - 1].action && op.index >= s.ops[j - 1].index)
            canonical = false;
    }
    t.canonical = canonical;
    return t;
}

void emit_prepared_pair(const PreparedTerm& a, const PreparedTerm& b, Complex c, bool commutator,
                        OrderedAcc& acc, NormalOrderStack& stack) {
    detail::emit_prepared_into(a, b, c, commutator, acc, stack);
}

void accumulate_product(const PackedOp& a, const PackedOp& b, bool commutator, OrderedAcc& acc,
                        Interrupt* interrupt) {
    NormalOrderStack& stack = thread_stack();
    std::vector<PreparedTerm> pb;
    pb.reserve(b.size());
    for (const PackedTerm& tb : b) pb.push_back(prepare(tb.s));
    for (const PackedTerm& ta : a) {
        if (interrupt) interrupt->tick();
        const PreparedTerm pa = prepare(ta.s);
        for (std::size_t j = 0; j < b.size(); ++j) {
            const Complex c = pair_product(ta.c, b[j].c);
            if (skip_pair(c)) continue;
            emit_prepared_pair(pa, pb[j], c, commutator, acc, stack);
        }
    }
}

PackedOp live_terms(const OrderedAcc& acc) {
    PackedOp out;
    out.reserve(acc.live_count());
    acc.for_each_live([&](const AccEntry& e) { out.push_back({unpack_key(e.key), e.coef}); });
    return out;
}

PackedOp multiply(const PackedOp& a, const PackedOp& b) {
    OrderedAcc acc(256);
    accumulate_product(a, b, false, acc);
    return live_terms(acc);
}

PackedOp commutator(const PackedOp& a, const PackedOp& b) {
    OrderedAcc acc(256);
    accumulate_product(a, b, true, acc);
    return live_terms(acc);
}

int series_length_limit(std::optional<long long> max_body) {
    if (!max_body) return kMaxOps;
    // A negative limit keeps nothing; the pairs still run their length checks.
    // A rank of kMaxOps already keeps every string.
    const long long limit = 2 * std::max(-1LL, std::min<long long>(*max_body, kMaxOps));
    return static_cast<int>(std::min<long long>(limit, kMaxOps));
}

PackedOp normal_order(const LadderString& s) {
    OrderedAcc acc(64);
    normal_order_string(s, acc, Complex(1.0, 0.0));
    return live_terms(acc);
}

}  // namespace tesvar::core::velmar
