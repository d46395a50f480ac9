// FermionOp dictionaries to Majorana arrays and back, and the orbital count.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

#include "arg_glue.hpp"
#include "module.hpp"
#include "term_reader.hpp"
#include "tesvar/core/bralen/bralen.hpp"
#include "tesvar/core/series/series.hpp"

namespace tesvar::modules::bralen {

namespace tb = tesvar::bind;
namespace bc = tesvar::core::bralen;
namespace ts = tesvar::core::series;
using Complex = std::complex<double>;

namespace {

// An action is creation when it equals 1 and annihilation when it equals 0,
// under the interpreter's equality (True and 1.0 create).
struct Actions : tb::StandardWording {
    static constexpr bool actions_by_equality = true;
};

// The spin-orbital and action of one ladder operator, as read from its term.
// An index must be from 0 to 63 (two 64-bit words hold 128 modes); anything
// else is refused rather than shifted out of the words.
std::pair<int, bool> ladder_of(const tb::LadderRead& l, py::handle term, py::handle pair) {
    // Both bounds are tested on the wide index before it is narrowed to int on return, so a huge
    // index cannot wrap into the valid range.
    if (l.index < 0)
        tb::ladder_fault(PyExc_ValueError, term, pair,
                         "spin-orbital index " + std::to_string(l.index) + " is negative");
    if (l.index >= bc::kSpinOrbitals) {
        tb::ladder_fault(PyExc_OverflowError, term, pair,
                         "spin-orbital index " + std::to_string(l.index) +
                             " is beyond the 64 spin-orbitals (0 to 63) of the GPU backend");
    }
    return {static_cast<int>(l.index), l.action == 1};
}

// NumPy cannot read device memory by itself, so from_maj passes its three inputs through here
// before it takes data pointers.
py::object host_array(py::handle arr) {
    // CuPy arrays hand out their host copy through get(); host arrays are used as they are.
    if (py::hasattr(arr, "get")) return arr.attr("get")();
    return py::reinterpret_borrow<py::object>(arr);
}

}  // namespace

// Starts from the identity (mask 0) carrying the coefficient, and multiplies in one two-row factor
// for each ladder operator. An empty term therefore returns that single identity row, without any
// merge or cut.
py::tuple expand_fermionic(py::handle cls, py::handle xp, py::handle term, py::handle coeff) {
    py::module_ np = py::module_::import("numpy");
    py::object U = xp.attr("uint64");
    py::object lo = xp.attr("zeros")(1, py::arg("dtype") = U);
    py::object hi = xp.attr("zeros")(1, py::arg("dtype") = U);
    py::object start = np.attr("array")(py::make_tuple(py::cast(tb::to_complex(coeff))),
                                        py::arg("dtype") = np.attr("complex128"));
    py::object co = xp.attr("asarray")(start);
    py::object product = cls.attr("_maj_product");
    py::object merge = cls.attr("_merge");
    std::vector<std::pair<int, bool>> ladders;
    // The whole term is read and checked first, so a bad ladder raises before any product runs.
    tb::for_each_ladder<Actions>(term, [&](tb::LadderRead l, py::handle pair) {
        ladders.push_back(ladder_of(l, term, pair));
    });
    for (const auto& [orb, creation] : ladders) {
        const std::array<bc::Row, 2> f = bc::ladder_factor(orb, creation);
        // The explicit dtype keeps a mask with bit 63 set an exact integer. Left to choose, NumPy
        // could pick a type such as float64 that loses low bits.
        py::object fl = xp.attr("asarray")(np.attr("array")(
            py::make_tuple(py::int_(f[0].mask.lo), py::int_(f[1].mask.lo)),
            py::arg("dtype") = np.attr("uint64")));
        py::object fh = xp.attr("asarray")(np.attr("array")(
            py::make_tuple(py::int_(f[0].mask.hi), py::int_(f[1].mask.hi)),
            py::arg("dtype") = np.attr("uint64")));
        py::object fc = xp.attr("asarray")(
            np.attr("array")(py::make_tuple(py::cast(f[0].c), py::cast(f[1].c)),
                             py::arg("dtype") = np.attr("complex128")));
        // The accumulated operator stays on the left and the new factor on the right, which
        // follows the order of the term. Swapping them would change signs.
        py::tuple p = product(xp, lo, hi, co, fl, fh, fc);
        // Merging after each factor keeps the row count down. Without it k ladders would give 2^k
        // rows, for example 16 for four ladders, even where many share a mask.
        py::tuple m = merge(xp, p[0], p[1], p[2]);
        lo = m[0];
        hi = m[1];
        co = m[2];
    }
    return py::make_tuple(lo, hi, co);
}

namespace {

// Whether cls takes each kernel of the term expansion from this module's own
// class: then the expansion can run on the host in one native pass, which
// gives the very rows the array kernels give. A subclass that replaces any of
// them gets the array path, so its kernels run.
bool own_expansion_kernels(py::handle cls) {
    // The list holds _expand_fermionic and the kernels it reaches, directly or through
    // _maj_product and _merge. A new kernel looked up on cls by any of these belongs here too, or
    // a subclass that replaces it would be passed over by the native path.
    static const char* const kernels[] = {"_expand_fermionic", "_maj_product", "_merge",
                                          "_seg_sum_vals",     "_popcount64",  "_or_reduce",
                                          "_set_bits128"};
    py::tuple mro = cls.attr("__mro__");
    for (const char* name : kernels) {
        py::handle owner;
        // Walks the classes in lookup order and stops at the first that defines the name, which is
        // the one attribute lookup on cls would find. If none does, owner stays null and the array
        // path is chosen.
        for (py::handle k : mro) {
            if (k.attr("__dict__").contains(name)) {
                owner = k;
                break;
            }
        }
        if (!owner || !py::str(owner.attr("__module__")).equal(py::str("tesvar.backends.bralen")) ||
            !py::str(owner.attr("__qualname__")).equal(py::str("Bralen")))
            return false;
    }
    return true;
}

// Expands the terms on the host into one list of rows, then moves that list to the array namespace
// in a single step, instead of several small transfers for each ladder operator.
py::tuple to_maj_native(py::handle cls, py::handle xp, py::handle op) {
    std::vector<bc::Row> all;
    std::vector<std::pair<int, bool>> ladders;
    tesvar::core::Interrupt interrupt = tb::python_interrupt();
    for (py::handle item : op.attr("items")()) {
        interrupt.tick();
        auto [term, c] = tb::unpack_pair(item);
        // A zero coefficient skips the term before its ladders are read, so its indices are not
        // checked here. The array path in to_maj does the same.
        if (c.equal(py::int_(0))) continue;
        const Complex coeff = tb::to_complex(c);
        ladders.clear();
        tb::for_each_ladder<Actions>(term, [&](tb::LadderRead l, py::handle pair) {
            ladders.push_back(ladder_of(l, term, pair));
        });
        std::vector<bc::Row> rows;
        try {
            rows = bc::expand_term(ladders, coeff, ts::kAlgebraCut);
        } catch (const std::domain_error& e) {
            tb::raise(PyExc_ValueError, e.what());
        }
        // Rows of different terms are only appended, so a mask may repeat across terms. The merge
        // at the end sums them.
        all.insert(all.end(), rows.begin(), rows.end());
    }
    const auto n = static_cast<py::ssize_t>(all.size());
    py::array_t<std::uint64_t> lo(n), hi(n);
    py::array_t<Complex> c(n);
    auto l = lo.mutable_unchecked<1>();
    auto h = hi.mutable_unchecked<1>();
    auto v = c.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        l(i) = all[i].mask.lo;
        h(i) = all[i].mask.hi;
        v(i) = all[i].c;
    }
    py::object to_xp = xp.attr("asarray");
    // The last merge still goes through cls and gives sorted rows with distinct masks. With no
    // terms it receives arrays of length 0 and returns them as they are.
    return cls.attr("_merge")(xp, to_xp(lo), to_xp(hi), to_xp(c));
}

}  // namespace

py::tuple to_maj(py::handle cls, py::handle xp, py::handle op) {
    if (own_expansion_kernels(cls)) return to_maj_native(cls, xp, op);
    py::tuple empty = empty_maj(xp);
    py::list Ls, Hs, Cs;
    // Seeding the lists with empty arrays lets an operator without terms reach concatenate, which
    // refuses an empty list. Their dtypes match the real rows, so they do not alter the result
    // type.
    Ls.append(empty[0]);
    Hs.append(empty[1]);
    Cs.append(empty[2]);
    py::object expand = cls.attr("_expand_fermionic");
    tesvar::core::Interrupt interrupt = tb::python_interrupt();
    for (py::handle item : op.attr("items")()) {
        interrupt.poll();
        auto [term, c] = tb::unpack_pair(item);
        if (c.equal(py::int_(0))) continue;
        py::tuple t = expand(xp, term, c);
        Ls.append(t[0]);
        Hs.append(t[1]);
        Cs.append(t[2]);
    }
    py::object cat = xp.attr("concatenate");
    return cls.attr("_merge")(xp, cat(Ls), cat(Hs), cat(Cs));
}

py::dict from_maj(py::handle, py::handle, py::handle lo_in, py::handle hi_in, py::handle c_in,
                  py::handle n_orb_in, py::handle tol_in) {
    const long long n_orb = tb::number_to_ll(n_orb_in, "n_orb");
    const double tol = tb::number_to_float(tol_in, "tol");
    using U64 = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
    using C128 = py::array_t<Complex, py::array::c_style | py::array::forcecast>;
    U64 lo = U64::ensure(host_array(lo_in));
    U64 hi = U64::ensure(host_array(hi_in));
    C128 c = C128::ensure(host_array(c_in));
    if (!lo || !hi || !c) throw py::error_already_set();
    const py::ssize_t n = lo.size();
    if (hi.size() < n || c.size() < n)
        tb::raise(PyExc_ValueError, "Majorana arrays of one operator must have one length");
    // Modes the table of this call covers: two per spin-orbital, 2 * n_orb spin-orbitals.
    long long n_modes = 0;
    // n_orb counts pairs of spin-orbitals, so each adds four modes: n_orb = 3 allows modes 0 to
    // 11, that is spin-orbitals 0 to 5. The checked multiply refuses a count whose product would
    // overflow.
    if (__builtin_mul_overflow(n_orb, 4LL, &n_modes))
        tb::raise(PyExc_ValueError, "n_orb = " + std::to_string(n_orb) + " is too large");

    bc::TermAccumulator acc;
    std::vector<bc::Row> kept_rows;
    tesvar::core::Interrupt interrupt = tb::python_interrupt();
    const std::uint64_t* lp = lo.data();
    const std::uint64_t* hp = hi.data();
    const Complex* cp = c.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        interrupt.tick();
        const Complex coeff = cp[i];
        // Rows at or below tol are skipped before the mode check, so a negligible row outside the
        // range raises nothing.
        if (std::abs(coeff) <= tol) continue;
        const bc::Mask128 mask{lp[i], hp[i]};
        for (int mode : bc::set_bits128(mask.lo, mask.hi)) {
            if (mode >= n_modes) tb::raise(PyExc_KeyError, py::int_(mode));
        }
        try {
            acc.add_monomial(mask, coeff);
        } catch (const std::length_error& e) {
            tb::raise(PyExc_ValueError, e.what());
        }
        // The rows are kept in input order besides being summed, because the term order is worked
        // out from them below.
        kept_rows.push_back({mask, coeff});
    }

    py::dict out = tb::new_dict();
    // Ladder operators as shared (index, action) pairs; a key lists the
    // creators, then the annihilators, each by descending spin-orbital.
    std::vector<py::object> ladder_key[2];
    // Each of the 128 pairs is built once and shared by the keys, so a large result does not
    // allocate a tuple for each ladder of each term.
    for (int action = 0; action < 2; ++action)
        for (int p = 0; p < bc::kSpinOrbitals; ++p)
            ladder_key[action].push_back(tb::ladder_tuple(p, action));
    // The values are summed here; their order is the one OpenFermion's
    // normal ordering gives, with any term it would cancel at the end.
    const auto terms = acc.terms_above(tol);
    std::unordered_map<bc::PackedTerm, std::size_t, bc::PackedTermHash> position;
    for (std::size_t i = 0; i < terms.size(); ++i) position.emplace(terms[i].first, i);
    std::vector<std::size_t> order;
    order.reserve(terms.size());
    std::vector<bool> placed(terms.size(), false);
    for (const bc::PackedTerm& t : bc::normal_ordered_term_order(kept_rows, tol, interrupt)) {
        const auto it = position.find(t);
        // The order list may name a term that did not survive the cut, or name one again. Both are
        // skipped, so each surviving term is placed once.
        if (it == position.end() || placed[it->second]) continue;
        placed[it->second] = true;
        order.push_back(it->second);
    }
    // Terms the order list did not name go last, in the order of terms, so no value is lost.
    for (std::size_t i = 0; i < terms.size(); ++i)
        if (!placed[i]) order.push_back(i);
    for (std::size_t i : order) {
        const auto& [term, value] = terms[i];
        // The size is the number of set bits in both words, which is how many slots the two loops
        // below fill. With cre = 0b101 and ann = 0b10 the key is ((2, 1), (0, 1), (1, 0)).
        py::tuple key = tb::new_tuple(bc::popcount64(term.cre) + bc::popcount64(term.ann));
        std::size_t k = 0;
        for (int p = bc::kSpinOrbitals - 1; p >= 0; --p)
            if ((term.cre >> p) & 1ULL) key[k++] = ladder_key[1][p];
        for (int p = bc::kSpinOrbitals - 1; p >= 0; --p)
            if ((term.ann >> p) & 1ULL) key[k++] = ladder_key[0][p];
        const py::object c = tb::steal(PyComplex_FromDoubles(value.real(), value.imag()));
        if (PyDict_SetItem(out.ptr(), key.ptr(), c.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

// Takes any number of operators and looks only at their keys, so a term with coefficient zero
// still counts. The maximum starts at 0, so no operators, or only empty terms, give 1; a highest
// index of 4 or 5 gives 3.
py::int_ n_orb_of(py::handle, const py::args& ops) {
    long long hi = 0;
    for (py::handle op : ops) {
        for (py::handle term : op) {
            tb::for_each_ladder<Actions>(term, [&](tb::LadderRead l, py::handle) { hi = std::max(hi, l.index); });
        }
    }
    return py::int_(hi / 2 + 1);
}

}  // namespace tesvar::modules::bralen
