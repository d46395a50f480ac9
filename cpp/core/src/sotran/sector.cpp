/*
 * Builds the determinants with a fixed electron count and the sparse matrices of operators on
 * them. SectorBasis lists determinants by the number of electrons moved out of the reference, and
 * index_of recomputes a position from that order with binomials instead of searching.
 * sector_matrix goes through the basis column by column, using det for the input state and
 * index_of for the output row. The resulting matrix is applied directly by multiply, or through a
 * Factor that updates a vector in place.
 */
#include "tesvar/core/sotran/sotran.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace tesvar::core::sotran {

using detspace::Bits;

namespace {

// Visits the r-combinations of `items` in lexicographic order.
template <typename F>
void for_each_combination(const std::vector<int>& items, int r, F&& f) {
    const std::size_t n = items.size();
    // r = 0 passes this test and visits the empty mask once, which is how rank 0 yields the
    // reference itself.
    if (r < 0 || static_cast<std::size_t>(r) > n) return;
    std::vector<std::size_t> c(static_cast<std::size_t>(r));
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = i;
    while (true) {
        Bits mask = 0;
        for (std::size_t p : c) mask |= Bits{1} << items[p];
        f(mask);
        std::size_t i = c.size();
        bool moved = false;
        while (i > 0) {
            --i;
            if (c[i] != i + n - c.size()) {
                ++c[i];
                for (std::size_t j = i + 1; j < c.size(); ++j) c[j] = c[j - 1] + 1;
                moved = true;
                break;
            }
        }
        if (!moved) return;
    }
}

}  // namespace

std::optional<std::size_t> SectorBasis::count(int n_so, int n_elec, std::size_t limit) {
    if (n_elec < 0 || n_elec > n_so) return std::size_t{0};
    // C(n, k) = C(n, n - k), and with the smaller k the partial products never decrease. One above
    // the limit therefore proves that the final count is above it too.
    const int k = std::min(n_elec, n_so - n_elec);
    // C(n, k) built up exactly; every partial product C(n-k+i, i) is an integer.
    unsigned __int128 c = 1;
    for (int i = 1; i <= k; ++i) {
        if (c > limit) return std::nullopt;
        // Multiplying before dividing keeps the division exact. For 2 of 6 the values are 1 * 5 /
        // 1 = 5, then 5 * 6 / 2 = 15.
        c = c * static_cast<unsigned __int128>(n_so - k + i) / static_cast<unsigned>(i);
    }
    if (c > limit) return std::nullopt;
    return static_cast<std::size_t>(c);
}

SectorBasis::SectorBasis(int n_so, int n_elec, std::size_t max_states)
    : n_so_(n_so), n_elec_(n_elec) {
    if (n_so < 0 || n_so > detspace::kMaxModes)
        throw std::invalid_argument("at most " + std::to_string(detspace::kMaxModes) +
                                    " spin-orbitals are supported, not " + std::to_string(n_so));
    if (n_elec < 0 || n_elec > n_so)
        throw std::invalid_argument("cannot place " + std::to_string(n_elec) + " electrons on " +
                                    std::to_string(n_so) + " spin-orbitals");
    // The size is checked before the determinants are allocated, so an oversized sector fails
    // early.
    const auto n = count(n_so, n_elec, max_states);
    if (!n)
        throw std::length_error("the sector of " + std::to_string(n_elec) + " electrons on " +
                                std::to_string(n_so) + " spin-orbitals has more than " +
                                std::to_string(max_states) + " determinants");
    // Every binomial needed below is at most the sector size, which fits.
    binom_.assign(static_cast<std::size_t>(n_so) + 1, {});
    for (int a = 0; a <= n_so; ++a) {
        auto& row = binom_[static_cast<std::size_t>(a)];
        row.assign(static_cast<std::size_t>(a) + 1, 1);
        // Pascal's rule fills the inside of row a from row a - 1; the two ends stay 1.
        for (int b = 1; b < a; ++b) {
            const auto& up = binom_[static_cast<std::size_t>(a - 1)];
            row[static_cast<std::size_t>(b)] =
                up[static_cast<std::size_t>(b - 1)] + up[static_cast<std::size_t>(b)];
        }
    }
    std::vector<int> occupied, virtuals;
    for (int p = 0; p < n_so; ++p) (p < n_elec ? occupied : virtuals).push_back(p);
    for (int p : occupied) ref_ |= Bits{1} << p;
    dets_.reserve(*n);
    for (int rank = 0; rank <= n_elec; ++rank) {
        // Records where each rank begins. For 2 electrons on 4 spin-orbitals the ranks hold 1, 4
        // and 1 determinants, so the offsets are 0, 1 and 5.
        rank_offset_.push_back(dets_.size());
        for_each_combination(occupied, rank, [&](Bits emptied) {
            for_each_combination(virtuals, rank, [&](Bits filled) {
                // The emptied set is the outer loop and the filled set the inner one. index_of
                // depends on exactly this nesting, so the two must change together.
                dets_.push_back((ref_ & ~emptied) | filled);
            });
        });
    }
}

std::size_t SectorBasis::combination_rank(Bits mask, int n, int k) const {
    // Lexicographic rank of c_1 < ... < c_k among the k-subsets of 0..n-1:
    // C(n, k) - 1 - sum_i C(n - 1 - c_i, k - i + 1).
    std::size_t tail = 0;
    int i = 1;
    while (mask) {
        const int c = __builtin_ctzll(mask);
        mask &= mask - 1;
        // Bits come out lowest first, so c is c_i. For {1, 3} with n = 4, k = 2 the tail is C(2,
        // 2) + C(0, 1) = 1 + 0 and the rank is 6 - 1 - 1 = 4, after 01, 02, 03 and 12. The formula
        // needs binomial to give 0 when the lower number exceeds the upper.
        tail += binomial(n - 1 - c, k - i + 1);
        ++i;
    }
    return binomial(n, k) - 1 - tail;
}

std::optional<std::size_t> SectorBasis::index_of(Bits d) const {
    // Shifting a 64-bit value by 64 is undefined, so the test for stray high bits is skipped when
    // all 64 are in use.
    if (n_so_ < 64 && (d >> n_so_) != 0) return std::nullopt;
    if (__builtin_popcountll(d) != n_elec_) return std::nullopt;
    const Bits emptied = ref_ & ~d;
    // Virtual bits start at n_elec_; shifting them down numbers them from 0, as combination_rank
    // expects.
    const Bits filled = (d & ~ref_) >> n_elec_;
    const int k = __builtin_popcountll(emptied);
    const int n_vir = n_so_ - n_elec_;
    // On 4 spin-orbitals with 2 electrons, the determinant with bits 0 and 3 empties {1} and fills
    // {1} after the shift: 1 + 1 * 2 + 1 = 4.
    return rank_offset_[static_cast<std::size_t>(k)] +
           combination_rank(emptied, n_elec_, k) * binomial(n_vir, k) +
           combination_rank(filled, n_vir, k);
}

std::vector<Complex> multiply(const SparseColumns& m, const std::vector<Complex>& x) {
    if (x.size() != m.dim) throw std::invalid_argument("vector and matrix sizes differ");
    std::vector<Complex> y(m.dim, Complex(0.0, 0.0));
    for (std::size_t j = 0; j < m.dim; ++j) {
        const Complex xj = x[j];
        // Column j occupies positions col_start[j] up to, but not including, col_start[j + 1], so
        // each column scatters its share of x[j] into the rows of y.
        for (std::size_t k = m.col_start[j]; k < m.col_start[j + 1]; ++k) y[m.row[k]] += m.value[k] * xj;
    }
    return y;
}

Factor::Factor(const SparseColumns& s) {
    for (std::size_t j = 0; j < s.dim; ++j) {
        for (std::size_t k = s.col_start[j]; k < s.col_start[j + 1]; ++k) {
            // Row and column are narrowed to 32 bits, so the matrix dimension must fit in that
            // range.
            entries_.push_back({static_cast<std::uint32_t>(s.row[k]), static_cast<std::uint32_t>(j),
                                s.value[k]});
            rows_.push_back(static_cast<std::uint32_t>(s.row[k]));
        }
    }
    std::sort(rows_.begin(), rows_.end());
    rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
}

// Applies 1 + tS, or in the unitary case 1 + sin(t) S + (1 - cos(t)) S^2, to v in place. These
// equal exp(tS) when S^2 = 0 and S^3 = -S respectively. The scratch vectors w and w2 must be as
// long as v and zero on entry; the touched rows are cleared again before returning.
void Factor::apply(double t, bool unitary, std::vector<Complex>& v, std::vector<Complex>& w,
                   std::vector<Complex>& w2) const {
    if (t == 0.0) return;
    // S v and S^2 v are zero outside the rows of S, so only those rows move.
    for (const Entry& e : entries_) w[e.row] += e.value * v[e.col];
    if (!unitary) {
        for (std::uint32_t i : rows_) {
            v[i] = v[i] + t * w[i];
            w[i] = 0.0;
        }
        return;
    }
    // S^2 v is formed from w while v is still unchanged; the update below needs both products of
    // the old v.
    for (const Entry& e : entries_) w2[e.row] += e.value * w[e.col];
    const double s = std::sin(t);
    const double c = 1.0 - std::cos(t);
    for (std::uint32_t i : rows_) {
        // For S taking state 0 to state 1 and state 1 to minus state 0, v = (1, 0) gives w = (0,
        // 1) and w2 = (-1, 0), so v becomes (cos t, sin t).
        v[i] = (v[i] + s * w[i]) + c * w2[i];
        w[i] = 0.0;
        w2[i] = 0.0;
    }
}

SparseColumns sector_matrix(const detspace::Operator& op, const SectorBasis& basis,
                            Interrupt interrupt) {
    if (op.n_modes() != basis.n_so())
        throw std::invalid_argument("the operator acts on " + std::to_string(op.n_modes()) +
                                    " spin-orbitals, the sector on " + std::to_string(basis.n_so()));
    // Terms with one flip mask send a determinant to one row, so they are
    // grouped by it (in first-insertion order, terms in operator order): each
    // group costs at most one basis lookup per column, and the rows of the
    // groups in a column are distinct.
    struct Group {
        Bits flip;
        std::vector<const detspace::CompiledTerm*> terms;
    };
    std::vector<Group> groups;
    std::unordered_map<Bits, std::size_t> group_of;
    for (const auto& t : op.terms()) {
        auto it = group_of.find(t.flip);
        if (it == group_of.end()) {
            it = group_of.emplace(t.flip, groups.size()).first;
            groups.push_back({t.flip, {}});
        }
        groups[it->second].terms.push_back(&t);
    }

    SparseColumns out;
    out.dim = basis.size();
    out.col_start.reserve(out.dim + 1);
    out.col_start.push_back(0);
    std::vector<std::pair<std::size_t, Complex>> column;
    for (std::size_t j = 0; j < out.dim; ++j) {
        const Bits x = basis.det(j);
        column.clear();
        for (const Group& g : groups) {
            Complex sum = 0.0;
            bool hit = false;
            for (const detspace::CompiledTerm* t : g.terms) {
                interrupt.tick();
                if (!t->matches(x)) continue;
                sum += t->coef * t->sign_at(x);
                hit = true;
            }
            if (!hit) continue;
            // A flip that changes the electron count leaves the sector; index_of then returns
            // nullopt and the contribution is dropped.
            const auto i = basis.index_of(x ^ g.flip);
            // Terms of a group that cancel to exactly zero are not stored.
            if (!i || sum == Complex(0.0, 0.0)) continue;
            column.emplace_back(*i, sum);
        }
        // Groups arrive in operator order, so sorting is what gives each column ascending rows.
        std::sort(column.begin(), column.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [row, value] : column) {
            out.row.push_back(row);
            out.value.push_back(value);
        }
        // Written for empty columns as well, so col_start ends up with dim + 1 entries.
        out.col_start.push_back(out.row.size());
    }
    return out;
}

}  // namespace tesvar::core::sotran
