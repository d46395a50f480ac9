#include "tesvar/core/sotran.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace tesvar::core::sotran {

using detspace::Bits;

namespace {

// Visits the r-combinations of `items` in lexicographic order.
template <typename F>
void for_each_combination(const std::vector<int>& items, int r, F&& f) {
    const std::size_t n = items.size();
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
    const int k = std::min(n_elec, n_so - n_elec);
    // C(n, k) built up exactly; every partial product C(n-k+i, i) is an integer.
    unsigned __int128 c = 1;
    for (int i = 1; i <= k; ++i) {
        if (c > limit) return std::nullopt;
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
    const auto n = count(n_so, n_elec, max_states);
    if (!n)
        throw std::length_error("the sector of " + std::to_string(n_elec) + " electrons on " +
                                std::to_string(n_so) + " spin-orbitals has more than " +
                                std::to_string(max_states) + " determinants");
    std::vector<int> occupied, virtuals;
    for (int p = 0; p < n_so; ++p) (p < n_elec ? occupied : virtuals).push_back(p);
    Bits ref = 0;
    for (int p : occupied) ref |= Bits{1} << p;
    dets_.reserve(*n);
    index_.reserve(*n);
    for (int rank = 0; rank <= n_elec; ++rank) {
        for_each_combination(occupied, rank, [&](Bits emptied) {
            for_each_combination(virtuals, rank, [&](Bits filled) {
                const Bits d = (ref & ~emptied) | filled;
                index_.emplace(d, dets_.size());
                dets_.push_back(d);
            });
        });
    }
}

std::optional<std::size_t> SectorBasis::index_of(Bits d) const {
    auto it = index_.find(d);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

SparseColumns sector_matrix(const detspace::Operator& op, const SectorBasis& basis,
                            Interrupt interrupt) {
    if (op.n_modes() != basis.n_so())
        throw std::invalid_argument("the operator acts on " + std::to_string(op.n_modes()) +
                                    " spin-orbitals, the sector on " + std::to_string(basis.n_so()));
    SparseColumns out;
    out.dim = basis.size();
    out.col_start.reserve(out.dim + 1);
    out.col_start.push_back(0);
    std::vector<std::pair<std::size_t, Complex>> column;
    for (std::size_t j = 0; j < out.dim; ++j) {
        const Bits x = basis.det(j);
        column.clear();
        for (const auto& t : op.terms()) {
            interrupt.tick();
            if (!t.matches(x)) continue;
            const auto i = basis.index_of(x ^ t.flip);
            if (!i) continue;
            column.emplace_back(*i, t.coef * t.sign_at(x));
        }
        // Terms are summed per row in the order they arrive.
        std::stable_sort(column.begin(), column.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < column.size();) {
            const std::size_t row = column[k].first;
            Complex sum = 0.0;
            for (; k < column.size() && column[k].first == row; ++k) sum += column[k].second;
            if (sum == Complex(0.0, 0.0)) continue;
            out.row.push_back(row);
            out.value.push_back(sum);
        }
        out.col_start.push_back(out.row.size());
    }
    return out;
}

}  // namespace tesvar::core::sotran
