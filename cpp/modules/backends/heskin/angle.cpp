// The optimal rotation angle: the search is native and so is its energy
// E(theta) = Re <psi|H|psi>, psi = exp(theta*A)|HF>, evaluated on the
// determinants that A reaches from the reference rather than on the whole
// Fock space, so no numerical library is needed and the cost does not grow as
// 4^n_orb.
#include "module.hpp"
#include "term_reader.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "tesvar/core/detspace/detspace.hpp"
#include "tesvar/core/angle/angle_search.hpp"

namespace tesvar::modules::heskin {

namespace ds = core::detspace;

namespace {

// operator.index(v): ints (numpy ints included) only, clamped to long long.
long long index_value(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return clamp_ll(v);
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    return clamp_ll(i);
}

// A spin-orbital index must lie inside the 2*n_orb modes of the problem.
void check_mode(long long p, long long n_modes, const char* arg) {
    if (p < 0 || p >= n_modes) {
        bind::raise(PyExc_ValueError, std::string(arg) + ": spin-orbital " + std::to_string(p) +
                    " is outside 0.." + std::to_string(n_modes - 1) +
                    " (2*n_orb spin-orbitals)");
    }
}

// The (term, complex(coefficient)) pairs of an operator, in its item order.
ds::TermList to_terms(py::handle op, long long n_modes, const char* arg) {
    ds::TermList out;
    for_each_item(op, [&](py::handle key, py::handle value) {
        core::Term term;
        if (PyTuple_CheckExact(key.ptr())) term.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(key.ptr())));
        bind::for_each_ladder(key, [&](bind::LadderRead l, py::handle) {
            check_mode(l.index, n_modes, arg);
            term.push_back({l.index, l.action});
        });
        py::object c = as_complex(value);
        out.emplace_back(std::move(term), Complex(PyComplex_RealAsDouble(c.ptr()),
                                                  PyComplex_ImagAsDouble(c.ptr())));
    });
    return out;
}

}  // namespace

double optimal_theta(py::handle, py::handle h, py::handle generator, py::handle occupied,
                     py::handle n_orb) {
    const long long orbitals = clamp_ll(take_int(n_orb, "n_orb"));
    if (orbitals < 0) {
        bind::raise(PyExc_ValueError, "n_orb must not be negative, not " + std::to_string(orbitals));
    }
    // Past the engine's width only the check against 2*n_orb matters here;
    // the engine itself refuses an index it cannot hold.
    const long long n_modes = orbitals > LLONG_MAX / 2 ? LLONG_MAX : 2 * orbitals;
    const ds::TermList h_terms = to_terms(h, n_modes, "h");
    const ds::TermList a_terms = to_terms(generator, n_modes, "generator");
    std::vector<std::int64_t> occ;
    for (py::handle p : py::iter(occupied)) {
        const long long q = index_value(p);
        check_mode(q, n_modes, "occupied");
        occ.push_back(q);
    }
    const int width = static_cast<int>(std::min<long long>(n_modes, ds::kMaxModes));
    const ds::RotationEnergy energy(h_terms, a_terms, occ, width);
    return core::angle::optimal_angle([&energy](double theta) { return energy.energy(theta); });
}

}  // namespace tesvar::modules::heskin
