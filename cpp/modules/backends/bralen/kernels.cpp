// Bit kernels, segment sums, canonical merge and the batched Majorana product.
#include <cmath>

#include "module.hpp"
#include "tesvar/core/bralen/bralen.hpp"

namespace tesvar::modules::bralen {

namespace tb = tesvar::bind;
namespace bc = tesvar::core::bralen;

// Makes a uint64 scalar of the given namespace. Mixing masks with plain signed integers could
// promote them to another type and lose bits.
py::object u64(py::handle xp, unsigned long long value) {
    return xp.attr("uint64")(py::int_(value));
}

std::size_t rows(py::handle arr) { return py::cast<std::size_t>(arr.attr("shape")[py::int_(0)]); }

// The dtypes are spelled out because zeros defaults to float64, and joining that with real masks
// would turn the masks into floats.
py::tuple empty_maj(py::handle xp) {
    py::object lo = xp.attr("zeros")(0, py::arg("dtype") = xp.attr("uint64"));
    py::object hi = xp.attr("zeros")(0, py::arg("dtype") = xp.attr("uint64"));
    py::object c = xp.attr("zeros")(0, py::arg("dtype") = xp.attr("complex128"));
    return py::make_tuple(lo, hi, c);
}

namespace {

// Element-wise comparison through the array's own operator (the object API's
// comparisons would ask for one truth value).
py::object elementwise(py::handle a, const char* op, py::handle b) {
    return a.attr(op)(b);
}

py::object slice(py::handle arr, py::ssize_t start, py::ssize_t stop) {
    return arr[py::slice(start, stop, 1)];
}

// Branch-free SWAR count; every constant and shift is a uint64 scalar of the
// namespace so each intermediate stays uint64 and the multiply wraps.
py::object swar(py::handle ns, py::handle a) {
    py::object U = ns.attr("uint64");
    py::object x = a.attr("astype")(U);
    py::object m1 = u64(ns, 0x5555555555555555ULL);
    py::object m2 = u64(ns, 0x3333333333333333ULL);
    py::object m4 = u64(ns, 0x0F0F0F0F0F0F0F0FULL);
    py::object h01 = u64(ns, 0x0101010101010101ULL);
    // Counts build up in fields of 2, 4 and then 8 bits, and the multiply adds the eight byte
    // counts into the top byte. For 0xFF the steps give 0xAA, 0x44 and 0x08, and the final shift
    // yields 8. The largest total, 64, fits in that byte.
    x = x - ((x >> u64(ns, 1)) & m1);
    x = (x & m2) + ((x >> u64(ns, 2)) & m2);
    x = (x + (x >> u64(ns, 4))) & m4;
    return (x * h01) >> u64(ns, 56);
}

unsigned long long as_word(py::handle v) {
    // A string is no number by this test, so text such as "5" is refused here and never parsed.
    if (!PyNumber_Check(v.ptr()))
        tb::raise(PyExc_TypeError, "a mask word must be a number, not " + tb::type_name(v));
    py::int_ i = tb::to_int(v, "word");
    const unsigned long long out = PyLong_AsUnsignedLongLong(i.ptr());
    // The all-ones word is a valid mask and also the error return, so only a pending Python error
    // tells them apart. Negative values and values above 64 bits end up here.
    if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace

py::object popcount64(py::handle xp, py::handle a) { return swar(xp, a); }

// Unlike popcount64 this returns int64, so callers can subtract counts without wrapping.
py::object np_popcount(py::handle np, py::handle a) {
    return swar(np, a).attr("astype")(np.attr("int64"));
}

py::list set_bits128(py::handle lo_int, py::handle hi_int) {
    const unsigned long long lo = as_word(lo_int);
    const unsigned long long hi = as_word(hi_int);
    py::list out;
    for (int m : bc::set_bits128(lo, hi)) out.append(m);
    return out;
}

// Copies the array to the host and ORs the words there, so masks 0b0011 and 0b0110 give 0b0111. An
// empty array gives 0, the mask without modes.
py::object or_reduce(py::handle, py::handle xp, py::handle arr) {
    if (rows(arr) == 0) return u64(xp, 0);
    unsigned long long acc = 0;
    for (py::handle v : py::list(arr.attr("tolist")())) acc |= as_word(v);
    return u64(xp, acc);
}

// boundary is true where a segment starts. It needs at least one value and a true first entry,
// both of which merge provides. For values 1, 2, 3, 4 with starts 0 and 2, the running sum is 1,
// 3, 6, 10, the ends are 1 and 3, and the result is 3 and 7.
py::object seg_sum_vals(py::handle xp, py::handle vals, py::handle boundary) {
    const std::size_t n = rows(vals);
    py::object starts = xp.attr("nonzero")(boundary)[py::int_(0)];
    py::object csum = xp.attr("cumsum")(vals);
    py::object last = xp.attr("asarray")(py::make_tuple(py::int_(n - 1)),
                                         py::arg("dtype") = starts.attr("dtype"));
    py::object ends = xp.attr("concatenate")(
        py::make_tuple(slice(starts, 1, PY_SSIZE_T_MAX) - py::int_(1), last));
    // Adding the first value back avoids reading the running sum at starts - 1, which for the
    // first segment would be index -1 and wrap to the last element.
    return (csum[ends] - csum[starts]) + py::reinterpret_borrow<py::object>(vals)[starts];
}

py::tuple merge(py::handle cls, py::handle xp, py::handle lo_in, py::handle hi_in,
                py::handle c_in, py::handle tol_in) {
    const double tol = tb::number_to_float(tol_in, "tol");
    const std::size_t n = rows(lo_in);
    // Empty input returns at once: the slices and the segment sum below need at least one row.
    if (n == 0) return py::make_tuple(lo_in, hi_in, c_in);
    // Segment sums are differences of one running sum, so a NaN or infinite
    // coefficient would corrupt every monomial sorted after it: refuse it.
    if (!tb::truthy(xp.attr("isfinite")(c_in).attr("all")()))
        tb::raise(PyExc_ValueError, "operator coefficient is not finite (NaN or infinity)");
    // lexsort takes its last key as the primary one, so rows are ordered by hi, then lo. What
    // matters is that equal masks become neighbours. The keys are stacked because CuPy wants one
    // array, not a tuple.
    py::object order = xp.attr("lexsort")(xp.attr("stack")(py::make_tuple(lo_in, hi_in)));
    py::object lo = py::reinterpret_borrow<py::object>(lo_in)[order];
    py::object hi = py::reinterpret_borrow<py::object>(hi_in)[order];
    py::object c = py::reinterpret_borrow<py::object>(c_in)[order];
    const auto end = static_cast<py::ssize_t>(n);
    // Compares each row with the one before, giving n - 1 flags. The first row has no predecessor,
    // so its flag is added as true below.
    py::object differs = elementwise(slice(lo, 1, end), "__ne__", slice(lo, 0, end - 1)) |
                         elementwise(slice(hi, 1, end), "__ne__", slice(hi, 0, end - 1));
    py::object first = xp.attr("ones")(1, py::arg("dtype") = xp.attr("bool_"));
    py::object b = xp.attr("concatenate")(py::make_tuple(first, differs));
    py::object oc = cls.attr("_seg_sum_vals")(xp, c, b);
    // Finite inputs can still overflow the running sum; a NaN it leaves
    // behind would fail the cut below and vanish without a word.
    if (!tb::truthy(xp.attr("isfinite")(oc).attr("all")()))
        tb::raise(PyExc_ValueError, "merged operator coefficient is not finite (the sum overflows)");
    py::object keep = elementwise(xp.attr("abs")(oc), "__gt__", py::float_(tol));
    // lo[b] and hi[b] hold one mask for each segment and so line up with oc, which lets one keep
    // mask filter all three. Masks 3, 0, 3 with coefficients 1, 2, -1 leave only mask 0 with 2.
    return py::make_tuple(lo[b][keep], hi[b][keep], oc[keep]);
}

// Multiplies every row of a with every row of b on an na by nb grid. XOR drops modes present in
// both, since a Majorana operator squares to one, and the sign comes from the swaps counted in
// phi. The result is not merged.
py::tuple maj_product(py::handle cls, py::handle xp, py::handle la, py::handle ha, py::handle ca,
                      py::handle lb, py::handle hb, py::handle cb) {
    const std::size_t na = rows(la);
    const std::size_t nb = rows(lb);
    if (na == 0 || nb == 0) {
        py::object e = xp.attr("zeros")(0, py::arg("dtype") = xp.attr("uint64"));
        return py::make_tuple(e, e, xp.attr("zeros")(0, py::arg("dtype") = xp.attr("complex128")));
    }
    // a runs down the columns and b along the rows, so after ravel the pair (i, j) sits at i * nb
    // + j. Masks, signs and coefficients all use this layout and stay aligned.
    py::tuple col = py::make_tuple(na, 1);
    py::tuple row = py::make_tuple(1, nb);
    py::object ALo = la.attr("reshape")(col), AHi = ha.attr("reshape")(col);
    py::object BLo = lb.attr("reshape")(row), BHi = hb.attr("reshape")(row);
    py::object out_lo = (ALo ^ BLo).attr("ravel")();
    py::object out_hi = (AHi ^ BHi).attr("ravel")();

    py::object one = u64(xp, 1);
    py::object phi = xp.attr("zeros")(py::make_tuple(na, nb), py::arg("dtype") = xp.attr("uint64"));
    py::object pc = cls.attr("_popcount64");
    py::object set_bits = cls.attr("_set_bits128");
    py::object or_red = cls.attr("_or_reduce");
    // The OR over an operand shows which modes occur in it at all, so the loops below skip modes
    // that no row uses.
    auto modes = [&](py::handle lo, py::handle hi) {
        py::int_ l(or_red(xp, lo)), h(or_red(xp, hi));
        std::vector<int> out;
        for (py::handle m : py::list(set_bits(l, h))) out.push_back(py::cast<int>(m));
        return out;
    };
    const std::vector<int> a_bits = modes(la, ha);
    const std::vector<int> b_bits = modes(lb, hb);

    // Each pass below is a few whole-grid operations: let Ctrl-C stop a large product.
    tesvar::core::Interrupt interrupt = tb::python_interrupt();

    // phi counts the ordered pairs (p in a, q in b, p > q); the loop runs over
    // the operand with fewer distinct modes. Operands broadcast to the grid.
    if (b_bits.size() <= a_bits.size()) {
        py::object pc_ahi = pc(xp, AHi);
        for (int j : b_bits) {
            py::object bit, above;
            // For a mode j of b this counts the modes of a above j: the rest of the low word plus
            // the whole high word. With j = 2 and a = 0b11010, the shift by 3 leaves 0b11, so two
            // swaps. Mode 63 has its own case because j + 1 would shift by the full word width.
            if (j < 63) {
                bit = (BLo >> u64(xp, j)) & one;
                above = pc_ahi + pc(xp, ALo >> u64(xp, j + 1));
            } else if (j == 63) {
                bit = (BLo >> u64(xp, 63)) & one;
                above = pc_ahi;
            } else if (j < 127) {
                const int jj = j - 64;
                bit = (BHi >> u64(xp, jj)) & one;
                above = pc(xp, AHi >> u64(xp, jj + 1));
            } else {
                continue;  // nothing lies above mode 127
            }
            phi = phi + bit * above;
            interrupt.poll();
        }
    } else {
        // The mirror image: for a mode i of a it counts the modes of b below i, so phi comes out
        // the same as in the other branch.
        py::object pc_blo = pc(xp, BLo);
        for (int i : a_bits) {
            py::object bit, below;
            if (i == 0) {
                continue;  // nothing lies below mode 0
            } else if (i < 64) {
                bit = (ALo >> u64(xp, i)) & one;
                below = pc(xp, BLo & u64(xp, (1ULL << i) - 1));
            } else if (i == 64) {
                bit = AHi & one;
                below = pc_blo;
            } else {
                // i is at least 65 here, so the whole low word of b lies below it, and ii stays
                // within 1 to 63, a valid shift.
                const int ii = i - 64;
                bit = (AHi >> u64(xp, ii)) & one;
                below = pc_blo + pc(xp, BHi & u64(xp, (1ULL << ii) - 1));
            }
            phi = phi + bit * below;
            interrupt.poll();
        }
    }
    // Only the parity of phi matters: even gives 1 - 0 = 1 and odd gives 1 - 2 = -1. Mode 1 times
    // mode 0 has phi = 1, hence the sign -1 against the ascending order.
    py::object odd = (phi & one).attr("astype")(xp.attr("float64"));
    py::object sign = (py::float_(1.0) - py::float_(2.0) * odd).attr("ravel")();
    py::object out_c =
        (ca.attr("reshape")(col) * cb.attr("reshape")(row)).attr("ravel")() * sign;
    return py::make_tuple(out_lo, out_hi, out_c);
}

// Joins AB and the negated BA and merges once, so products that commute cancel in the sum and fall
// to the cut. For modes 0 and 1, AB gives +1 and BA gives -1 on mask 3; after the negation they
// add up to 2. Up to 2 * na * nb rows exist before the merge.
py::tuple commutator_maj(py::handle cls, py::handle xp, py::handle la, py::handle ha,
                         py::handle ca, py::handle lb, py::handle hb, py::handle cb) {
    py::object product = cls.attr("_maj_product");
    py::tuple ab = product(xp, la, ha, ca, lb, hb, cb);
    py::tuple ba = product(xp, lb, hb, cb, la, ha, ca);
    py::object cat = xp.attr("concatenate");
    py::object lo = cat(py::make_tuple(ab[0], ba[0]));
    py::object hi = cat(py::make_tuple(ab[1], ba[1]));
    py::object c = cat(py::make_tuple(ab[2], -py::reinterpret_borrow<py::object>(ba[2])));
    return cls.attr("_merge")(xp, lo, hi, c);
}

}  // namespace tesvar::modules::bralen
