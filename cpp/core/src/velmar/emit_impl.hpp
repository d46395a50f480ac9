// The normal-ordering core and the term-pair walk, written once for any sink
// that takes the emitted terms: the ordered accumulator, or a recorder that
// keeps each pair's emissions for replay. A sink offers
//   int max_len() const;                      // longer terms are not kept
//   void add(const PackedKey&, Complex);
//   void add_twice(const PackedKey&, Complex, Complex);  // add, then add
// Every emitted coefficient is the incoming one or its negation, decided by
// the strings alone, never by the coefficient's value.
#pragma once

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tesvar/core/velmar/velmar.hpp"

namespace tesvar::core::velmar {

struct NormalOrderStack {
    Complex coef[kStackSlots];
    std::int32_t len[kStackSlots];
    std::int32_t start[kStackSlots];  // first pair that may be out of order
    LadderOp pairs[kStackSlots][kMaxOps];
};

namespace detail {

// True when no annihilator of an index stands anywhere left of a creator of
// the same index. The rewrites only move creators left past annihilators, so
// such a string never meets a contraction: its remaining rewrites are plain
// exchanges, and it ends as one term or none.
inline bool contraction_free(const LadderOp* s, int m) {
    std::uint64_t seen[4] = {0, 0, 0, 0};  // annihilated indices so far
    for (int k = 0; k < m; ++k) {
        const unsigned u = static_cast<unsigned>(s[k].index - kMinIndex);
        const std::uint64_t bit = std::uint64_t{1} << (u & 63);
        if (s[k].action == 0) {
            seen[u >> 6] |= bit;
        } else if (seen[u >> 6] & bit) {
            return false;
        }
    }
    return true;
}

// Sort code of an operator: creators first, each block by descending index,
// as one unsigned comparison; the code also gives the operator back.
inline std::uint16_t code(LadderOp op) {
    return static_cast<std::uint16_t>(((1 - op.action) << 8) | (kMaxIndex - op.index));
}

// The outcome of a contraction-free string without replaying its exchanges:
// the canonical order, reached by adjacent exchanges whose number has the
// parity of the permutation, or nothing when an operator occurs twice (two
// equal operators always end up side by side and annihilate the string).
// Negation is exact, so the coefficient equals the replayed one bit for bit.
// Writes the key directly; false when the string vanishes.
inline bool sorted_key(const LadderOp* s, int m, PackedKey& key, int& swaps) {
    std::uint16_t buf[kMaxOps];
    int count = 0;
    for (int k = 0; k < m; ++k) {
        const std::uint16_t r = code(s[k]);
        int j = k;
        while (j > 0 && buf[j - 1] > r) {
            buf[j] = buf[j - 1];
            --j;
        }
        if (j > 0 && buf[j - 1] == r) return false;  // the same operator twice
        count += k - j;
        buf[j] = r;
    }
    key.bytes[0] = static_cast<std::uint8_t>(m);
    for (int k = 0; k < m; ++k) {
        key.bytes[1 + 2 * k] = static_cast<std::uint8_t>(kMaxIndex - (buf[k] & 0xff));
        key.bytes[2 + 2 * k] = static_cast<std::uint8_t>(1 - (buf[k] >> 8));
    }
    swaps = count;
    return true;
}

template <typename Sink>
inline void emit_sorted(const LadderOp* s, int m, Complex g, Sink& acc) {
    if (m > acc.max_len()) return;
    PackedKey key;
    int swaps = 0;
    if (!sorted_key(s, m, key, swaps)) return;
    acc.add(key, (swaps & 1) ? -g : g);
}

inline bool meet(const std::uint64_t* x, const std::uint64_t* y) {
    return ((x[0] & y[0]) | (x[1] & y[1]) | (x[2] & y[2]) | (x[3] & y[3])) != 0;
}

// x·y of two canonical terms is contraction-free when no annihilator of x
// meets a creator of y.
inline bool mergeable(const PreparedTerm& x, const PreparedTerm& y) {
    return x.canonical && y.canonical && !meet(x.ann, y.cre);
}

// Merges two descending runs into `out`, counting the exchanges: each element
// of y that passes elements of x costs one exchange per element passed.
inline int merge_runs(const LadderOp* x, int nx, const LadderOp* y, int ny, LadderOp* out) {
    int i = 0, j = 0, swaps = 0;
    while (i < nx && j < ny) {
        if (y[j].index > x[i].index) {
            *out++ = y[j++];
            swaps += nx - i;
        } else {
            *out++ = x[i++];
        }
    }
    while (i < nx) *out++ = x[i++];
    while (j < ny) *out++ = y[j++];
    return swaps;
}

// The single term of x·y for a mergeable pair whose blocks share no index;
// returns the number of exchanges.
inline int merge_pair(const PreparedTerm& x, const PreparedTerm& y, LadderOp* out) {
    const int xa = x.s.n - x.n_cre, ya = y.s.n - y.n_cre;
    int swaps = xa * y.n_cre;  // y's creators pass x's annihilators
    swaps += merge_runs(x.s.ops.data(), x.n_cre, y.s.ops.data(), y.n_cre, out);
    swaps += merge_runs(x.s.ops.data() + x.n_cre, xa, y.s.ops.data() + y.n_cre, ya,
                        out + x.n_cre + y.n_cre);
    return swaps;
}

inline int common(const std::uint64_t* x, const std::uint64_t* y) {
    return __builtin_popcountll(x[0] & y[0]) + __builtin_popcountll(x[1] & y[1]) +
           __builtin_popcountll(x[2] & y[2]) + __builtin_popcountll(x[3] & y[3]);
}

inline bool shares_operator(const PreparedTerm& x, const PreparedTerm& y) {
    return meet(x.cre, y.cre) || meet(x.ann, y.ann);
}

template <typename Sink>
void normal_order_into(const LadderOp* ops, int n, Sink& acc, Complex c, NormalOrderStack& st) {
    if (n < 0 || n > kMaxOps) check_length(n < 0 ? kMaxOps + 1 : n);
    if (n == 0) {
        acc.add(PackedKey{}, c);
        return;
    }
    if (contraction_free(ops, n)) {
        emit_sorted(ops, n, c, acc);
        return;
    }
    std::memcpy(st.pairs[0], ops, sizeof(LadderOp) * n);
    st.len[0] = n;
    st.coef[0] = c;
    st.start[0] = 0;
    int d = 1;
    bool known_to_contract = true;  // slot 0 was just tested
    for (;;) {
        const int t = d - 1;
        LadderOp* s = st.pairs[t];
        const int m = st.len[t];
        const bool free = !known_to_contract && contraction_free(s, m);
        known_to_contract = false;
        if (free) {
            if (m == 0) {
                acc.add(PackedKey{}, st.coef[t]);
            } else {
                emit_sorted(s, m, st.coef[t], acc);
            }
            if (t == 0) return;
            d = t;
            continue;
        }
        // Pairs left of start[t] are known to be in order, and a rewrite at i
        // touches only pairs i-1 .. i+1, so the scan resumes at i-1 instead of
        // the left end: the same rewrites happen in the same order.
        int i = st.start[t];
        bool dropped = false;
        bool pushed = false;
        while (i + 1 < m) {
            const LadderOp a = s[i];
            const LadderOp b = s[i + 1];
            if (a.action == 0 && b.action == 1) {
                if (a.index == b.index) {
                    if (d >= kStackSlots) {
                        throw std::length_error("normal-ordering stack exhausted");
                    }
                    LadderOp* u = st.pairs[t + 1];
                    std::memcpy(u, s, sizeof(LadderOp) * m);
                    u[i] = {b.index, 1};
                    u[i + 1] = {a.index, 0};
                    st.len[t + 1] = m;
                    st.coef[t + 1] = -st.coef[t];
                    st.start[t + 1] = std::max(i - 1, 0);
                    std::memmove(s + i, s + i + 2, sizeof(LadderOp) * (m - i - 2));
                    st.len[t] = m - 2;
                    st.start[t] = std::max(i - 1, 0);
                    ++d;
                    pushed = true;
                    break;
                }
                s[i] = {b.index, 1};
                s[i + 1] = {a.index, 0};
                st.coef[t] = -st.coef[t];
                i = std::max(i - 1, 0);
            } else if (a.action != b.action) {
                ++i;
            } else if (a.index == b.index) {
                dropped = true;
                break;
            } else if (b.index > a.index) {
                s[i] = b;
                s[i + 1] = a;
                st.coef[t] = -st.coef[t];
                i = std::max(i - 1, 0);
            } else {
                ++i;
            }
        }
        if (pushed) continue;
        if (!dropped && m <= acc.max_len()) acc.add(pack_key(s, m), st.coef[t]);
        if (t == 0) return;
        d = t;
    }
}

template <typename Sink>
void emit_prepared_into(const PreparedTerm& a, const PreparedTerm& b, Complex c, bool commutator,
                        Sink& acc, NormalOrderStack& stack) {
    check_product_length(a.s.n, b.s.n);
    const int n = a.s.n + b.s.n;
    bool do_ab = true;
    bool do_ba = commutator;
    if (n > acc.max_len() && a.canonical && b.canonical) {
        // Each contraction joins an annihilator of the left term to a creator
        // of the right one; a string whose shortest term is still too long
        // adds nothing the accumulator keeps.
        do_ab = n - 2 * common(a.ann, b.cre) <= acc.max_len();
        do_ba = do_ba && n - 2 * common(b.ann, a.cre) <= acc.max_len();
        if (!do_ab && !do_ba) return;
    }
    const bool ab_merge = do_ab && mergeable(a, b);
    const bool ba_merge = do_ba && mergeable(b, a);
    const Complex minus_c(-c.real(), -c.imag());
    LadderOp buf[kMaxOps];
    // Negation is exact, so the sign of an odd number of exchanges applied at
    // once equals the exchanges replayed one by one.
    if (ab_merge && ba_merge && n <= acc.max_len()) {
        if (shares_operator(a, b)) return;  // both strings vanish
        const int swaps = merge_pair(a, b, buf);
        acc.add_twice(pack_key(buf, n), (swaps & 1) ? -c : c,
                      ((swaps + a.s.n * b.s.n) & 1) ? -minus_c : minus_c);
        return;
    }
    // One ordered product x·y with coefficient k: merged directly when the
    // strings allow it, otherwise normal-ordered on the stack.
    const auto emit = [&](const PreparedTerm& x, const PreparedTerm& y, bool merge, Complex k) {
        if (merge) {
            if (n <= acc.max_len() && !shares_operator(a, b)) {
                const int swaps = merge_pair(x, y, buf);
                acc.add(pack_key(buf, n), (swaps & 1) ? -k : k);
            }
            return;
        }
        std::memcpy(buf, x.s.ops.data(), sizeof(LadderOp) * x.s.n);
        std::memcpy(buf + x.s.n, y.s.ops.data(), sizeof(LadderOp) * y.s.n);
        normal_order_into(buf, n, acc, k, stack);
    };
    if (do_ab) emit(a, b, ab_merge, c);
    if (do_ba) emit(b, a, ba_merge, minus_c);
}

}  // namespace detail
}  // namespace tesvar::core::velmar
