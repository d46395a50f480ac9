// Row-list products, the canonical merge and the expansion of one ladder
// term, on the host. They reproduce the array kernels operation for operation.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tesvar/core/bralen/bralen.hpp"

namespace tesvar::core::bralen {

using C = std::complex<double>;

// Each output row XORs nothing by hand: mask and sign come from product_mask and product_parity,
// so factor order matters. Equal masks may recur; merge_rows collects them.
std::vector<Row> product_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
    std::vector<Row> out;
    out.reserve(a.size() * b.size());
    for (const Row& x : a) {
        for (const Row& y : b) {
            const double sign = product_parity(x.mask, y.mask) ? -1.0 : 1.0;
            out.push_back(Row{product_mask(x.mask, y.mask), (x.c * y.c) * C(sign, 0.0)});
        }
    }
    return out;
}

// Sums rows of equal mask, returns them ascending by (hi, lo) and drops sums whose magnitude is at
// most tol.
std::vector<Row> merge_rows(std::vector<Row> rows, double tol) {
    if (rows.empty()) return rows;
    for (const Row& r : rows)
        if (!std::isfinite(r.c.real()) || !std::isfinite(r.c.imag()))
            throw std::domain_error("operator coefficient is not finite (NaN or infinity)");
    // Stability keeps equal masks in input order, which fixes the order of the floating-point
    // additions.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
        return x.mask.hi != y.mask.hi ? x.mask.hi < y.mask.hi : x.mask.lo < y.mask.lo;
    });
    std::vector<C> csum(rows.size());
    C run = rows[0].c;
    csum[0] = run;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        run = C(run.real() + rows[i].c.real(), run.imag() + rows[i].c.imag());
        csum[i] = run;
    }
    std::vector<Row> out;
    std::size_t start = 0;
    while (start < rows.size()) {
        std::size_t end = start;
        while (end + 1 < rows.size() && rows[end + 1].mask == rows[start].mask) ++end;
        // A group's sum is a difference of running sums plus its first row. Coefficients 2, 3, 5
        // with the last two sharing a mask run 2, 5, 10, giving 10 - 5 + 3 = 8.
        const C d(csum[end].real() - csum[start].real(), csum[end].imag() - csum[start].imag());
        const C v(d.real() + rows[start].c.real(), d.imag() + rows[start].c.imag());
        if (std::abs(v) > tol) out.push_back(Row{rows[start].mask, v});
        start = end + 1;
    }
    return out;
}

// Starts from the identity mask carrying coeff and multiplies factors on the right, merging after
// each. With no ladders, that single row returns without a tol test.
std::vector<Row> expand_term(const std::vector<std::pair<int, bool>>& ladders, C coeff, double tol) {
    std::vector<Row> run{Row{Mask128{}, coeff}};
    for (const auto& [orb, creation] : ladders) {
        const std::array<Row, 2> f = ladder_factor(orb, creation);
        run = merge_rows(product_rows(run, std::vector<Row>(f.begin(), f.end())), tol);
    }
    return run;
}

}  // namespace tesvar::core::bralen
