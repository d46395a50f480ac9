// The GPU backend's transforms and scalars on the determinant: the truncated
// similarity transform, the tagged commutators and rotation classes, the
// closed-form single rotation, the Hartree-Fock values, the gradient and the
// exact angle search. Array work goes through the namespace `xp` (CuPy on a
// GPU); every private operation is reached through the class, so a subclass
// or a replaced `_xp` changes what runs. The scalar search and the check of
// the generator's form are native.
#include "transforms.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "operator_glue.hpp"
#include "tesvar/core/bralen_rotation/rotation.hpp"
#include "tesvar/core/series/series.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace br = tesvar::core::bralen_rotation;

namespace {

// Every merge and conversion back cuts sums of magnitude at most this.
constexpr double kCut = tesvar::core::series::kAlgebraCut;

// ---- Python arithmetic on arrays and scalars ------------------------------------

using tb::steal;
// These wrappers go through Python's operator protocol, so the same code serves device arrays,
// NumPy arrays, NumPy scalars and plain Python integers. The occupation masks in
// hf_value_per_monomial are built with them on plain integers.
py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
py::object invert(py::handle a) { return steal(PyNumber_Invert(a.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object band(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object bor(py::handle a, py::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }
py::object rshift(py::handle a, py::handle b) { return steal(PyNumber_Rshift(a.ptr(), b.ptr())); }
py::object lshift(py::handle a, py::handle b) { return steal(PyNumber_Lshift(a.ptr(), b.ptr())); }
py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
// For single values only: it yields one C++ bool, while compare keeps an elementwise result. A
// return of -1 means the comparison itself raised, and that Python error is passed on.
bool compare_bool(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
py::object item(py::handle arr, py::handle index) {
    return steal(PyObject_GetItem(arr.ptr(), index.ptr()));
}
py::ssize_t rows(py::handle arr) { return py::len(arr); }

py::object concat(py::handle xp, std::initializer_list<py::handle> parts) {
    py::list l;
    for (py::handle p : parts) l.append(p);
    return xp.attr("concatenate")(l);
}
py::object concat(py::handle xp, const py::list& parts) { return xp.attr("concatenate")(parts); }

// A host copy: get() for a device array, numpy.asarray for anything else.
py::object to_host(py::handle np, py::handle arr) {
    if (py::hasattr(arr, "get")) return arr.attr("get")();
    return np.attr("asarray")(arr);
}

// The sum of per-monomial determinant values; finite values can overflow it.
std::complex<double> finite_sum(py::handle values) {
    const std::complex<double> s = tb::to_complex(values.attr("sum")());
    if (!std::isfinite(s.real()) || !std::isfinite(s.imag()))
        tb::raise(PyExc_ValueError, "determinant value is not finite (the sum overflows)");
    return s;
}

// finite_sum checks both parts before the imaginary one is discarded, so an overflow in the
// imaginary part still raises here.
double real_of_sum(py::handle values) { return finite_sum(values).real(); }

// One operator as three parallel arrays: row i is c[i] times the product of the Majorana modes
// whose bits are set in lo[i] (modes 0 to 63) and hi[i] (modes 64 to 127). Any mask or reordering
// has to be applied to all three arrays alike.
struct Maj {
    py::object lo, hi, c;
};
// The py::tuple conversion also accepts another sequence, so a replaced class method may return a
// list. At least three entries are needed, and later ones are ignored.
Maj unpack3(py::handle t) {
    py::tuple tu = py::reinterpret_borrow<py::object>(t);
    return {tu[0], tu[1], tu[2]};
}

// ---- tagged product and merge --------------------------------------------------

struct Tagged {
    // Maj rows with a tag t, the index of the H monomial a row descends from. Tags keep
    // contributions of different monomials apart, so that each can later take the weight of its
    // own class.
    py::object t, l, h, c;
};

// All pairs of the two operands, unmerged; each row keeps the tag of its row
// in the left operand (tags_from_left) or in the right one.
Tagged prod_tagged(py::handle cls, py::handle xp, py::handle la, py::handle ha, py::handle ca,
                   py::handle ta, py::handle lb, py::handle hb, py::handle cb,
                   bool tags_from_left) {
    // The tags are attached by position, so _maj_product has to return every pair unmerged, with
    // the left row as the outer index and the right row as the inner one.
    Maj p = unpack3(cls.attr("_maj_product")(xp, la, ha, ca, lb, hb, cb));
    const py::ssize_t na = rows(la);
    const py::ssize_t nb = rows(lb);
    // With na = 2 and nb = 3, left tags (5, 7) become 5,5,5,7,7,7, while right tags (0, 1, 2)
    // become 0,1,2,0,1,2. ta has to be as long as the operand it belongs to.
    py::object t = tags_from_left ? xp.attr("repeat")(ta, nb) : xp.attr("tile")(ta, na);
    return {t, p.lo, p.hi, p.c};
}

// Sorted by (tag, high word, low word), equal rows summed within one tag,
// sums of magnitude at most tol dropped. Zero rows come back as given.
Tagged merge_tagged(py::handle cls, py::handle xp, py::object t, py::object l, py::object h,
                    py::object c, double tol) {
    const py::ssize_t n = rows(l);
    // The boundary mask below starts with one fixed True entry, which would have no row to stand
    // for if the input were empty.
    if (n == 0) return {t, l, h, c};
    // lexsort takes its last key as the primary one, so the tag goes in last. The cast to uint64
    // keeps the stacked keys in one integer type; mixing int64 with uint64 would promote them to
    // float64 and blur words above 2^53.
    py::list keys;
    keys.append(l);
    keys.append(h);
    keys.append(t.attr("astype")(xp.attr("uint64")));
    py::object order = xp.attr("lexsort")(xp.attr("stack")(keys));
    t = item(t, order);
    l = item(l, order);
    h = item(h, order);
    c = item(c, order);
    py::slice tail(1, n, 1);
    py::slice head(0, n - 1, 1);
    // Compares each row with the one before it, giving n - 1 flags. Sorting has put equal rows
    // next to each other, so one flag per row is enough to find the groups.
    py::object differs = bor(bor(compare(item(l, tail), item(l, head), Py_NE),
                                 compare(item(h, tail), item(h, head), Py_NE)),
                             compare(item(t, tail), item(t, head), Py_NE));
    // The first row always opens a group. For three rows with equal words and tags (0, 0, 1), b is
    // (True, False, True): the first two rows are summed and the third stays separate.
    py::object first = xp.attr("ones")(1, py::arg("dtype") = xp.attr("bool_"));
    py::object b = concat(xp, {first, differs});
    py::object oc = cls.attr("_seg_sum_vals")(xp, c, b);
    // As in the plain merge: an overflowed sum is refused, never cut.
    if (!tb::truthy(xp.attr("isfinite")(oc).attr("all")()))
        tb::raise(PyExc_ValueError, "merged operator coefficient is not finite (the sum overflows)");
    // The comparison is strict, so a sum of magnitude exactly tol is dropped. A NaN would compare
    // false and vanish here as well, which is why finiteness is checked first. oc has one entry
    // per group, so the other columns are reduced by b before keep applies.
    py::object keep = compare(xp.attr("abs")(oc), py::float_(tol), Py_GT);
    return {item(item(t, b), keep), item(item(l, b), keep), item(item(h, b), keep),
            item(oc, keep)};
}

py::tuple as_tuple(const Tagged& x) { return py::make_tuple(x.t, x.l, x.h, x.c); }

// Per-tag sum of |c|, exactly ntags entries.
py::object seg_l1(py::handle xp, py::handle t, py::handle c, py::ssize_t ntags) {
    if (rows(c) == 0) return xp.attr("zeros")(ntags, py::arg("dtype") = xp.attr("float64"));
    // Tags without rows must still get an entry, because the result is compared entry by entry
    // with other per-tag arrays. With tags (0, 0, 2), coefficients (3i, -4, 1) and ntags = 4 the
    // result is (7, 0, 1, 0).
    py::object counts =
        xp.attr("bincount")(t.attr("astype")(xp.attr("int64")), py::arg("weights") = xp.attr("abs")(c),
                            py::arg("minlength") = ntags);
    return item(counts, py::slice(0, ntags, 1));
}

// ---- the two tagged operations ---------------------------------------------------

py::tuple commutator_tagged(py::handle cls, py::handle xp, py::handle lh, py::handle hh,
                            py::handle ch, py::handle th, py::handle lA, py::handle hA,
                            py::handle cA) {
    // Computes x A - A x for all tagged rows at once. The tagged operand is on the left in the
    // first product and on the right in the second, hence the two values of the flag. Pairs that
    // commute cancel in the merge, and a tag whose rows all cancel is absent from the result.
    Tagged xa = prod_tagged(cls, xp, lh, hh, ch, th, lA, hA, cA, true);
    Tagged ax = prod_tagged(cls, xp, lA, hA, cA, th, lh, hh, ch, false);
    return as_tuple(merge_tagged(cls, xp, concat(xp, {xa.t, ax.t}), concat(xp, {xa.l, ax.l}),
                                 concat(xp, {xa.h, ax.h}), concat(xp, {xa.c, neg(ax.c)}), kCut));
}

// Sorts each monomial h of H by how its commutator cm = [h, A] behaves under A. For an
// anti-Hermitian A with A^3 = -A, cm satisfies [[cm, A], A] = -alpha cm with alpha 1 when A cm A
// is zero and alpha 4 when A cm A equals cm. The form of A is not checked here; rotate_single and
// optimal_theta check it before they call.
py::tuple alpha_per_monomial(py::handle cls, py::handle xp, py::handle lH, py::handle hH,
                             py::handle cH, py::handle lA, py::handle hA, py::handle cA) {
    const py::ssize_t k = rows(lH);
    // Each input row is its own tag, so a tag doubles as an index into the alpha array returned
    // below.
    py::object tags = xp.attr("arange")(k, py::arg("dtype") = xp.attr("int64"));
    py::object cls_o = py::reinterpret_borrow<py::object>(cls);
    py::object xp_o = py::reinterpret_borrow<py::object>(xp);
    // This callable is handed back as the sixth result, so it holds its own references to cls and
    // xp and stays usable after this function has returned.
    py::cpp_function merge(
        [cls_o, xp_o](py::object t, py::object l, py::object h, py::object c, py::handle tol) {
            return as_tuple(merge_tagged(cls_o, xp_o, t, l, h, c, tb::to_float(tol, "tol")));
        },
        py::name("seg_merge_tagged"), py::arg("t"), py::arg("l"), py::arg("h"), py::arg("c"),
        py::arg("tol") = kCut, tb::native_call);

    // cm = h A - A h under the tag of h.
    Tagged ha = prod_tagged(cls, xp, lH, hH, cH, tags, lA, hA, cA, true);
    Tagged ah = prod_tagged(cls, xp, lA, hA, cA, tags, lH, hH, cH, false);
    Tagged cm = merge_tagged(cls, xp, concat(xp, {ha.t, ah.t}), concat(xp, {ha.l, ah.l}),
                             concat(xp, {ha.h, ah.h}), concat(xp, {ha.c, neg(ah.c)}), kCut);
    // S = A cm A, merged after each product.
    Tagged sa = prod_tagged(cls, xp, lA, hA, cA, cm.t, cm.l, cm.h, cm.c, false);
    sa = merge_tagged(cls, xp, sa.t, sa.l, sa.h, sa.c, kCut);
    Tagged s = prod_tagged(cls, xp, sa.l, sa.h, sa.c, sa.t, lA, hA, cA, true);
    s = merge_tagged(cls, xp, s.t, s.l, s.h, s.c, kCut);
    py::object l1S = seg_l1(xp, s.t, s.c, k);
    // S - cm.
    Tagged d = merge_tagged(cls, xp, concat(xp, {s.t, cm.t}), concat(xp, {s.l, cm.l}),
                            concat(xp, {s.h, cm.h}), concat(xp, {s.c, neg(cm.c)}), kCut);
    py::object l1d = seg_l1(xp, d.t, d.c, k);

    // Class 1 when S vanishes, 4 when S equals cm, else the nearer in L1 norm.
    py::object tol = tb::lookup("tesvar.backends.bralen", "_TOL");
    py::object where = xp.attr("where");
    py::object one = py::int_(1);
    py::object four = py::int_(4);
    // alpha has one entry for each of the k input rows. A monomial that commutes with A has no
    // rows in cm, so its L1 norm is 0 and it falls into class 1; no commutator row ever looks that
    // entry up.
    py::object alpha =
        where(compare(l1S, tol, Py_LE), one,
              where(compare(l1d, tol, Py_LE), four, where(compare(l1S, l1d, Py_LE), one, four)));
    return py::make_tuple(cm.t, cm.l, cm.h, cm.c, alpha, merge);
}

// ---- Hartree-Fock values ----------------------------------------------------------

py::object hf_value_per_monomial(py::handle cls, py::handle /*xp*/, py::handle lo_in,
                                 py::handle hi_in, py::handle c_in, py::handle occ) {
    // The work is done in NumPy whatever xp is, and the result is a host array. A caller that
    // combines it with device arrays has to bring those to the host first, as optimal_theta does
    // with alpha and the tags.
    py::module_ np = py::module_::import("numpy");
    py::object u64 = np.attr("uint64");
    py::object lo = to_host(np, lo_in).attr("astype")(u64);
    py::object hi = to_host(np, hi_in).attr("astype")(u64);
    py::object c = to_host(np, c_in);
    if (rows(lo) == 0) return np.attr("zeros")(0, py::module_::import("builtins").attr("complex"));

    // M selects the even bits, the gamma_2p of each spin-orbital p; shifting a word right by one
    // brings gamma_2p+1 onto the same positions. The constants are uint64 so that masks and shifts
    // stay in unsigned 64-bit arithmetic.
    py::object M = u64(py::int_(0x5555555555555555ULL));
    py::object one = u64(1);
    py::object ev_lo = band(lo, M);
    py::object ev_hi = band(hi, M);
    // A monomial has a nonzero value on a determinant only if each spin-orbital contributes both
    // of its modes or neither. The word 0b11 is paired; 0b01 holds a lone mode, which changes an
    // occupation, and is set to zero below.
    py::object paired = band(compare(ev_lo, band(rshift(lo, one), M), Py_EQ),
                             compare(ev_hi, band(rshift(hi, one), M), Py_EQ));

    // The gamma_2p bit of every occupied spin-orbital, in the word that holds it.
    // Python's own arithmetic, so a negative or non-integer index fails as the
    // interpreter fails it.
    py::int_ pone(1), two(2), p32(32), p64(64);
    // The bits are combined by addition, so occ must not repeat an index: two entries of 0 would
    // carry into bit 1. occ is also walked twice, which a one-shot iterator would not survive. The
    // callers here pass a set.
    py::object sum_lo = py::int_(0);
    for (py::handle p : occ) {
        if (compare_bool(p, p32, Py_LT)) sum_lo = add(sum_lo, lshift(pone, mul(two, p)));
    }
    py::object sum_hi = py::int_(0);
    for (py::handle p : occ) {
        // Spin-orbital 33 sets bit 2 of the high word, since 2 * (33 - 32) = 2. An index of 64 or
        // more matches neither loop and leaves both masks unchanged.
        if (compare_bool(p32, p, Py_LE) && compare_bool(p, p64, Py_LT)) {
            sum_hi = add(sum_hi, lshift(pone, mul(two, sub(p, p32))));
        }
    }
    py::object occ_lo = u64(sum_lo);
    py::object occ_hi = u64(sum_hi);

    py::object popcount = cls.attr("_np_popcount");
    // Each complete pair contributes a factor i, with a further -1 if its spin-orbital is
    // occupied. For the word 0b11 with coefficient c this gives i c when spin-orbital 0 is empty
    // and -i c when it is filled.
    py::object npairs = add(popcount(np, ev_lo), popcount(np, ev_hi));
    py::object nocc = add(popcount(np, band(ev_lo, occ_lo)), popcount(np, band(ev_hi, occ_hi)));
    py::list table;
    table.append(py::cast(std::complex<double>(1.0, 0.0)));
    table.append(py::cast(std::complex<double>(0.0, 1.0)));
    table.append(py::cast(std::complex<double>(-1.0, 0.0)));
    table.append(py::cast(std::complex<double>(0.0, -1.0)));
    py::object phase = np.attr("array")(table, py::arg("dtype") = np.attr("complex128"));
    py::object sign = sub(pone, mul(two, band(nocc, pone)));
    // Powers of i repeat every four, so the pair count modulo 4 selects the phase: 5 pairs give
    // entry 1, which is i.
    py::object val = mul(mul(c, item(phase, band(npairs, py::int_(3)))), sign);
    // val is a new array produced by the multiplications, so zeroing the unpaired rows in place
    // does not touch the caller's coefficients.
    if (PyObject_SetItem(val.ptr(), invert(paired).ptr(), py::float_(0.0).ptr()) != 0) {
        throw py::error_already_set();
    }
    return val;
}

// ---- the generator's form -------------------------------------------------------

std::vector<br::MajoranaRow> host_rows(py::handle lo, py::handle hi, py::handle c) {
    py::list l = lo.attr("tolist")();
    py::list h = hi.attr("tolist")();
    py::list cc = c.attr("tolist")();
    std::vector<br::MajoranaRow> out;
    out.reserve(l.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
        br::MajoranaRow r;
        // On failure the conversion returns the all-ones value, which is also a valid word, so
        // only the pending Python error checked below tells the two apart.
        r.lo = PyLong_AsUnsignedLongLong(l[i].ptr());
        r.hi = PyLong_AsUnsignedLongLong(h[i].ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        r.c = tb::to_complex(cc[i]);
        out.push_back(r);
    }
    return out;
}

// The closed form is exact for an anti-Hermitian generator with A^3 = -A;
// anything else would rotate silently wrong.
void require_closed_form(py::handle self, py::handle xp, const Maj& a, const char* method) {
    // The square is merged before it is multiplied by A again. For n rows the unmerged square has
    // n * n rows, and the cube formed from it would have n times as many.
    Maj sq = unpack3(self.attr("_merge")(
        xp, *py::tuple(self.attr("_maj_product")(xp, a.lo, a.hi, a.c, a.lo, a.hi, a.c))));
    Maj cube = unpack3(self.attr("_merge")(
        xp, *py::tuple(self.attr("_maj_product")(xp, sq.lo, sq.hi, sq.c, a.lo, a.hi, a.c))));
    const br::GeneratorForm form =
        br::check_generator(host_rows(a.lo, a.hi, a.c), host_rows(cube.lo, cube.hi, cube.c));
    if (form != br::GeneratorForm::ok) {
        tb::raise(PyExc_ValueError, std::string(method) + ": " + br::describe(form));
    }
}

// Rows of H that share a Majorana mode with some monomial of A.
Maj overlapping(py::handle self, py::handle xp, const Maj& H, const Maj& A) {
    // All monomials of A are folded into one mask of the modes they touch, so the test costs one
    // AND per row and word. With a mask of 0b1111, a row 0b110000 is left out and 0b11000 is kept.
    // Disjoint monomials of even degree commute, so the rows left out have no commutator to
    // contribute; a kept row may still commute.
    py::object am_l = self.attr("_or_reduce")(xp, A.lo);
    py::object am_h = self.attr("_or_reduce")(xp, A.hi);
    py::object zero = xp.attr("uint64")(0);
    py::object ov = bor(compare(band(H.lo, am_l), zero, Py_NE),
                        compare(band(H.hi, am_h), zero, Py_NE));
    return {item(H.lo, ov), item(H.hi, ov), item(H.c, ov)};
}

// ---- public operations ---------------------------------------------------------

py::object similarity_transform(py::handle self, py::handle h, py::handle generator,
                                py::handle n_comm_arg, py::handle max_body_arg) {
    // With n_comm zero or negative neither series loop runs, and the result is h itself after the
    // conversions or truncations that follow.
    const long long n_comm = tb::clamp_ll(tb::take_int(n_comm_arg, "n_comm"));
    py::object max_body = tb::take_optional_int(max_body_arg, "max_body");
    py::object xp = self.attr("_xp")();
    py::object n_orb = self.attr("_n_orb_of")(h, generator);
    py::object factorial = py::module_::import("math").attr("factorial");
    py::float_ unit(1.0);

    if (max_body.is_none()) {
        // The whole series stays in Majorana arrays; one conversion back at the end.
        Maj G = unpack3(self.attr("_to_maj")(xp, generator));
        Maj acc = unpack3(self.attr("_to_maj")(xp, h));
        Maj cur = acc;
        for (long long n = 1; n <= n_comm; ++n) {
            // cur holds the bare nested commutator [[h, G], G]... without its factorial, which is
            // applied only to the copy added to acc. Scaling cur itself would compound the factors
            // from one order to the next.
            cur = unpack3(self.attr("_commutator_maj")(xp, cur.lo, cur.hi, cur.c, G.lo, G.hi, G.c));
            // Once one commutator is empty every later one is too, so stopping early loses
            // nothing.
            if (rows(cur.lo) == 0) break;
            // 1.0 / n!, n! exact; order 171 overflows as the interpreter does.
            py::object fac = steal(PyNumber_TrueDivide(unit.ptr(), factorial(n).ptr()));
            acc = unpack3(self.attr("_merge")(xp, concat(xp, {acc.lo, cur.lo}),
                                              concat(xp, {acc.hi, cur.hi}),
                                              concat(xp, {acc.c, mul(cur.c, fac)})));
        }
        return self.attr("_from_maj")(xp, acc.lo, acc.hi, acc.c, n_orb);
    }

    // A body-rank cap is a property of ladder terms: every order goes back to a
    // dictionary through the public commutator and is cut there.
    py::object truncate = self.attr("_truncate_body_fermionic");
    // Each of the two starts from its own copy of h: hbar is updated in place below, and neither
    // the caller's dictionary nor cur may change with it.
    py::dict hbar = truncate(tb::copy_items(h), max_body);
    py::object cur = truncate(tb::copy_items(h), max_body);
    py::float_ zero(0.0);
    for (long long n = 1; n <= n_comm; ++n) {
        // The cut comes before the next commutator, so a term above the cap cannot feed lower-rank
        // terms into later orders. Capping only the finished series would give a different result.
        cur = truncate(self.attr("commutator")(cur, generator), max_body);
        if (!tb::truthy(cur)) break;
        py::object fac = steal(PyNumber_TrueDivide(unit.ptr(), factorial(n).ptr()));
        tb::for_each_item(cur, [&](py::handle t, py::handle c) {
            // The lookup returns a borrowed reference, and null means either an absent key or an
            // error, so the pending error has to be checked. An absent term starts from 0.0.
            PyObject* old = PyDict_GetItemWithError(hbar.ptr(), t.ptr());
            if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
            py::handle base = old == nullptr ? py::handle(zero) : py::handle(old);
            py::object updated = add(base, mul(fac, c));
            if (PyDict_SetItem(hbar.ptr(), t.ptr(), updated.ptr()) != 0) {
                throw py::error_already_set();
            }
        });
    }
    py::dict kept;
    py::float_ cut(kCut);
    // Small terms are removed only after all orders are summed, so contributions that are tiny one
    // by one can still add up. A coefficient of magnitude exactly kCut is dropped.
    tb::for_each_item(hbar, [&](py::handle t, py::handle c) {
        if (compare_bool(steal(PyNumber_Absolute(c.ptr())), cut, Py_GT)) kept[t] = c;
    });
    return truncate(kept, max_body);
}

// Uses [[cm, A], A] = -alpha cm to sum the whole series. Each monomial h becomes h + a cm + b [cm,
// A], where a = sin(sqrt(alpha) theta) / sqrt(alpha) and b = (1 - cos(sqrt(alpha) theta)) / alpha.
// At theta = pi/2 that is a = 1, b = 1 for class 1 and a = 0, b = 1/2 for class 4.
py::object rotate_single(py::handle self, py::handle h, py::handle generator,
                         py::handle theta_arg, py::handle max_body_arg) {
    const double theta = tb::number_to_float(theta_arg, "theta");
    py::object max_body = tb::take_optional_int(max_body_arg, "max_body");
    py::object xp = self.attr("_xp")();
    py::object n_orb = self.attr("_n_orb_of")(h, generator);
    Maj H = unpack3(self.attr("_to_maj")(xp, h));
    // Nothing to rotate: no check of the angle or the generator applies.
    if (rows(H.lo) == 0) return self.attr("_from_maj")(xp, H.lo, H.hi, H.c, n_orb);
    // Non-finite weights would surface as an overflow of the operator's sums.
    if (!std::isfinite(theta))
        tb::raise(PyExc_ValueError, "rotate_single: theta must be finite, got " +
                  py::repr(py::float_(theta)).cast<std::string>());
    Maj A = unpack3(self.attr("_to_maj")(xp, generator));
    if (rows(A.lo) == 0) return self.attr("_from_maj")(xp, H.lo, H.hi, H.c, n_orb);
    require_closed_form(self, xp, A, "rotate_single");

    Maj ov = overlapping(self, xp, H, A);
    py::list out_l, out_h, out_c;
    // All of H goes in unchanged, including the rows that do not overlap A, because the rotation
    // only adds corrections to it. With no overlap the merge below sees H alone.
    out_l.append(H.lo);
    out_h.append(H.hi);
    out_c.append(H.c);
    if (rows(ov.lo) > 0) {
        py::tuple cls_out =
            self.attr("_alpha_per_monomial")(xp, ov.lo, ov.hi, ov.c, A.lo, A.hi, A.c);
        py::object tcm = cls_out[0], lcm = cls_out[1], hcm = cls_out[2], ccm = cls_out[3];
        py::object alpha = cls_out[4];
        const br::RotationWeights w = br::rotation_weights(theta);
        py::object is_one = compare(alpha, py::int_(1), Py_EQ);
        py::object a_of = xp.attr("where")(is_one, w.a1, w.a4);
        py::object b_of = xp.attr("where")(is_one, w.b1, w.b4);
        out_l.append(lcm);
        out_h.append(hcm);
        // a_of has one weight per monomial and tcm picks the one for each commutator row. With
        // alpha (1, 4) and tags (0, 1, 1) the rows take a1, a4, a4.
        out_c.append(mul(ccm, item(a_of, tcm)));
        // This commutator must keep its tags: a plain merge would sum equal rows that come from
        // class 1 and class 4 monomials, and no single b weight would then fit them.
        py::tuple dcm = self.attr("_commutator_tagged")(xp, lcm, hcm, ccm, tcm, A.lo, A.hi, A.c);
        out_l.append(dcm[1]);
        out_h.append(dcm[2]);
        out_c.append(mul(dcm[3], item(b_of, dcm[0])));
    }
    // Only here, with every weight applied, may rows from different monomials be summed, so the
    // tags are dropped.
    Maj m = unpack3(self.attr("_merge")(xp, concat(xp, out_l), concat(xp, out_h),
                                        concat(xp, out_c)));
    py::object out = self.attr("_from_maj")(xp, m.lo, m.hi, m.c, n_orb);
    return self.attr("_truncate_body_fermionic")(out, max_body);
}

py::object hf_expectation(py::handle self, py::handle h, py::handle occupied) {
    py::object xp = self.attr("_xp")();
    // A set removes repeated indices and can be iterated more than once, both of which the mask
    // building in hf_value_per_monomial needs.
    py::set occ = py::reinterpret_steal<py::set>(steal(PySet_New(occupied.ptr())).release());
    Maj H = unpack3(self.attr("_to_maj")(xp, h));
    py::object vals = self.attr("_hf_value_per_monomial")(xp, H.lo, H.hi, H.c, occ);
    return py::cast(finite_sum(vals));
}

double gradient(py::handle self, py::handle h, py::handle generator, py::handle occupied) {
    py::object xp = self.attr("_xp")();
    py::set occ = py::reinterpret_steal<py::set>(steal(PySet_New(occupied.ptr())).release());
    Maj H = unpack3(self.attr("_to_maj")(xp, h));
    Maj A = unpack3(self.attr("_to_maj")(xp, generator));
    // The slope at 0 is the expectation of h A - A h. For Hermitian h and anti-Hermitian A the
    // second part adds the complex conjugate of the first, so one product and twice its real part
    // are enough.
    Maj p = unpack3(self.attr("_maj_product")(xp, H.lo, H.hi, H.c, A.lo, A.hi, A.c));
    p = unpack3(self.attr("_merge")(xp, p.lo, p.hi, p.c));
    py::object vals = self.attr("_hf_value_per_monomial")(xp, p.lo, p.hi, p.c, occ);
    return 2.0 * real_of_sum(vals);
}

double optimal_theta(py::handle self, py::handle h, py::handle generator, py::handle occupied,
                     py::handle n_orb) {
    tb::take_int(n_orb, "n_orb");  // checked, never used: the search needs no state vector
    py::object xp = self.attr("_xp")();
    py::set occ = py::reinterpret_steal<py::set>(steal(PySet_New(occupied.ptr())).release());
    Maj H = unpack3(self.attr("_to_maj")(xp, h));
    Maj A = unpack3(self.attr("_to_maj")(xp, generator));
    py::object hf = self.attr("_hf_value_per_monomial");
    br::EnergyCoefficients e;
    if (rows(H.lo) == 0) return 0.0;
    // Evaluated before the check for an empty generator, so a determinant value that overflows
    // raises even when there is nothing to rotate.
    e.e00 = real_of_sum(hf(xp, H.lo, H.hi, H.c, occ));
    if (rows(A.lo) == 0) return 0.0;
    require_closed_form(self, xp, A, "optimal_theta");

    Maj ov = overlapping(self, xp, H, A);
    // If no row of H overlaps A the energy does not depend on the angle, and 0.0 is the smallest
    // one.
    if (rows(ov.lo) == 0) return 0.0;
    py::tuple cls_out = self.attr("_alpha_per_monomial")(xp, ov.lo, ov.hi, ov.c, A.lo, A.hi, A.c);
    py::object tcm = cls_out[0], lcm = cls_out[1], hcm = cls_out[2], ccm = cls_out[3];
    py::tuple dcm = self.attr("_commutator_tagged")(xp, lcm, hcm, ccm, tcm, A.lo, A.hi, A.c);

    py::module_ np = py::module_::import("numpy");
    py::object alpha_h = to_host(np, cls_out[4]);
    py::object vcm = hf(xp, lcm, hcm, ccm, occ);
    py::object vdcm = hf(xp, dcm[1], dcm[2], dcm[3], occ);
    // Gives each row the class of the monomial it descends from. The lookup runs on the host
    // because the determinant values it will select from are NumPy arrays.
    py::object a_cm = item(alpha_h, to_host(np, tcm));
    py::object a_dcm = item(alpha_h, to_host(np, dcm[0]));
    // Adds up the determinant values of the rows in one class. A class without rows gives an empty
    // selection, whose sum is 0, so its coefficient drops out of the energy.
    auto class_sum = [&](py::handle vals, py::handle classes, int alpha) {
        return real_of_sum(item(vals, compare(classes, py::int_(alpha), Py_EQ)));
    };
    // With the weights from rotate_single the energy at theta is e00 + a1 e11 + a4 e14 + b1 e21 +
    // b4 e24. The first digit tells cm (1) from [cm, A] (2), the second is the class.
    e.e11 = class_sum(vcm, a_cm, 1);
    e.e14 = class_sum(vcm, a_cm, 4);
    e.e21 = class_sum(vdcm, a_dcm, 1);
    e.e24 = class_sum(vdcm, a_dcm, 4);

    py::object roots = np.attr("roots");
    // The polynomial roots come from numpy.roots, which reads coefficients from the highest power
    // down, so the callback has to receive them in that order. The roots may be real or complex
    // and are all passed on as complex values.
    return br::optimal_angle(e, [&](const std::vector<double>& coeffs) {
        py::list cl;
        for (double x : coeffs) cl.append(x);
        py::list r = roots(np.attr("array")(cl, py::arg("dtype") = np.attr("float64")))
                         .attr("tolist")();
        std::vector<br::Complex> out;
        for (py::handle z : r) out.push_back(tb::to_complex(z));
        return out;
    });
}

}  // namespace

// The class methods registered here are found by the functions above through their string names,
// so a rename has to change both places. Helpers such as _merge, _to_maj and _seg_sum_vals must
// also be on the class by the time an operation is called.
void tesvar::modules::bralen::add_transforms(tb::ClassBuilder& cls) {
    // A unique marker is needed because None is a meaningful max_body: it selects the uncapped
    // path. Leaving the keyword out is thus distinct from passing None. The lambdas capture the
    // marker and keep it alive as long as the methods exist.
    py::object missing = py::module_::import("builtins").attr("object")();
    cls.method(
           "similarity_transform",
           [missing](py::handle self, py::handle h, py::handle generator, py::handle n_comm,
                     py::handle max_body) {
               tb::require_keyword(n_comm, missing, "similarity_transform", "n_comm");
               tb::require_keyword(max_body, missing, "similarity_transform", "max_body");
               return similarity_transform(self, h, generator, n_comm, max_body);
           },
           py::arg("self"), py::arg("h"), py::arg("generator"), py::kw_only(),
           py::arg_v("n_comm", missing, "<required>"), py::arg_v("max_body", missing, "<required>"),
           "e^(-G) h e^(G) cut after n_comm nested commutators [X, G]; with an integer "
           "max_body every order is cut to that body rank, h included.")
        .class_method("_alpha_per_monomial", &alpha_per_monomial, py::arg("cls"), py::arg("xp"),
                      py::arg("lH"), py::arg("hH"), py::arg("cH"), py::arg("lA"), py::arg("hA"),
                      py::arg("cA"))
        .method(
            "rotate_single",
            [missing](py::handle self, py::handle h, py::handle generator, py::handle theta,
                      py::handle max_body) {
                tb::require_keyword(max_body, missing, "rotate_single", "max_body");
                return rotate_single(self, h, generator, theta, max_body);
            },
            py::arg("self"), py::arg("h"), py::arg("generator"), py::arg("theta"), py::kw_only(),
            py::arg_v("max_body", missing, "<required>"),
            "e^(-theta A) h e^(theta A) in closed form, exact for any angle.\n\n"
            "The generator must be anti-Hermitian with A^3 = -A, such as a unit single "
            "or double excitation {tau: 1, tau^dagger: -1}; any other generator, or a "
            "NaN or infinite theta, raises ValueError rather than returning a wrong "
            "rotation. An empty h returns {} before any check; an empty generator "
            "returns h converted, untruncated.")
        .class_method("_commutator_tagged", &commutator_tagged, py::arg("cls"), py::arg("xp"),
                      py::arg("lh"), py::arg("hh"), py::arg("ch"), py::arg("th"), py::arg("lA"),
                      py::arg("hA"), py::arg("cA"))
        .class_method("_hf_value_per_monomial", &hf_value_per_monomial, py::arg("cls"),
                      py::arg("xp"), py::arg("lo"), py::arg("hi"), py::arg("c"), py::arg("occ"))
        .method("hf_expectation", &hf_expectation, py::arg("self"), py::arg("h"),
                py::arg("occupied"), "<HF|h|HF> on the determinant filling `occupied`.")
        .method("gradient", &gradient, py::arg("self"), py::arg("h"), py::arg("generator"),
                py::arg("occupied"), "2 Re <HF|h A|HF>, the slope at 0 of the rotated energy.")
        .method("optimal_theta", &optimal_theta, py::arg("self"), py::arg("h"),
                py::arg("generator"), py::arg("occupied"), py::arg("n_orb"),
                "Angle in [-pi, pi) of lowest determinant energy of the closed-form "
                "rotation, from the exact stationary points (0 and pi always candidates); "
                "of the angles within 1e-7 of the lowest energy the smallest |theta|.\n\n"
                "The generator must be anti-Hermitian with A^3 = -A; any other generator "
                "raises ValueError. An empty h returns 0.0 before any check. n_orb is "
                "not used.");
}
