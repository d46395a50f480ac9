// The public algebra (normal order, product, commutator), the body-rank
// truncations, and their registration on the class (the transforms add their own).
#include "module.hpp"
#include "operator_glue.hpp"
#include "tesvar/core/series/series.hpp"

namespace tesvar::modules::bralen {

namespace tb = tesvar::bind;
namespace ts = tesvar::core::series;

namespace {

// Every step is looked up on self, so a subclass or a replaced kernel runs.
py::dict normal_order(py::handle self, py::handle a) {
    py::object xp = self.attr("_xp")();
    // The orbital count is taken from the operand itself, because _from_maj needs it to bound the
    // modes it accepts. A highest index of 5 gives 5 / 2 + 1 = 3, which allows modes 0 to 11.
    py::object n_orb = self.attr("_n_orb_of")(a);
    // _to_maj returns rows it has already merged, so they go straight to _from_maj. The reordering
    // happens there, since that step writes creators before annihilators whatever order the input
    // had.
    py::tuple m = self.attr("_to_maj")(xp, a);
    return self.attr("_from_maj")(xp, m[0], m[1], m[2], n_orb);
}

// n_orb spans both operands, so the result may use any mode that either of them uses.
py::dict multiply(py::handle self, py::handle a, py::handle b) {
    py::object xp = self.attr("_xp")();
    py::object n_orb = self.attr("_n_orb_of")(a, b);
    py::tuple A = self.attr("_to_maj")(xp, a);
    py::tuple B = self.attr("_to_maj")(xp, b);
    py::tuple p = self.attr("_maj_product")(xp, A[0], A[1], A[2], B[0], B[1], B[2]);
    // The product has one row for each pair of rows, so one mask can occur many times. Merging
    // sums those rows before _from_maj applies its cut to single rows; otherwise small parts of a
    // larger sum could be dropped one by one.
    py::tuple m = self.attr("_merge")(xp, p[0], p[1], p[2]);
    return self.attr("_from_maj")(xp, m[0], m[1], m[2], n_orb);
}

py::dict commutator(py::handle self, py::handle a, py::handle b) {
    py::object xp = self.attr("_xp")();
    py::object n_orb = self.attr("_n_orb_of")(a, b);
    py::tuple A = self.attr("_to_maj")(xp, a);
    py::tuple B = self.attr("_to_maj")(xp, b);
    // _commutator_maj ends with its own merge, so this path has no separate merge step as multiply
    // does.
    py::tuple m = self.attr("_commutator_maj")(xp, A[0], A[1], A[2], B[0], B[1], B[2]);
    return self.attr("_from_maj")(xp, m[0], m[1], m[2], n_orb);
}

// With None the caller gets the same object back, not a copy. Otherwise the result is a new
// dictionary in the order of op, filtered by the length of each key as written; no reordering or
// contraction takes place first.
py::object truncate_body_fermionic(py::handle op, py::handle max_body) {
    if (max_body.is_none()) return py::reinterpret_borrow<py::object>(op);
    // Every length, 0 included, exceeds twice a negative limit: nothing is kept.
    const long long mb = tb::clamp_ll(tb::number_to_int(max_body, "max_body"));
    py::dict out;
    for (py::handle item : op.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (ts::keeps_length(py::len(kv[0]), mb)) out[kv[0]] = kv[1];
    }
    return std::move(out);
}

// Here the size of a row is its number of Majorana modes, the popcount of both words. With
// max_body = 2, rows of up to 4 modes stay. The rows need no new merge, because filtering neither
// changes a mask nor creates a duplicate.
py::tuple truncate_body_maj(py::handle self, py::handle xp, py::handle lo, py::handle hi,
                            py::handle c, py::handle max_body) {
    if (max_body.is_none()) return py::make_tuple(lo, hi, c);
    // Twice a negative limit is no unsigned 64-bit bound; refused, not guessed.
    const long long mb = tb::number_to_ll(max_body, "max_body");
    if (mb < 0)
        tb::raise(PyExc_ValueError, "max_body must be None or a non-negative integer, got " +
                  std::to_string(mb));
    py::object pc = self.attr("_popcount64");
    py::object weight = pc(xp, lo) + pc(xp, hi);
    // __le__ is called by name to get an element-wise mask, as the object API's own <= would ask
    // for a single truth value.
    py::object keep = weight.attr("__le__")(u64(xp, static_cast<unsigned long long>(2 * mb)));
    return py::make_tuple(py::reinterpret_borrow<py::object>(lo)[keep],
                          py::reinterpret_borrow<py::object>(hi)[keep],
                          py::reinterpret_borrow<py::object>(c)[keep]);
}

}  // namespace

// The static methods need no sibling kernels. The class methods that call siblings get cls, so
// those are found on the calling class. Callers inside the module leave out tol and rely on the
// defaults registered here.
void add_algebra(tb::ClassBuilder& cls) {
    using py::arg;
    cls.static_method("_popcount64", &popcount64, arg("xp"), arg("a"))
        .class_method("_or_reduce", &or_reduce, arg("cls"), arg("xp"), arg("arr"))
        .static_method("_set_bits128", &set_bits128, arg("lo_int"), arg("hi_int"))
        .class_method("_maj_product", &maj_product, arg("cls"), arg("xp"), arg("la"), arg("ha"),
                      arg("ca"), arg("lb"), arg("hb"), arg("cb"))
        .static_method("_seg_sum_vals", &seg_sum_vals, arg("xp"), arg("vals"), arg("boundary"))
        .class_method("_merge", &merge, arg("cls"), arg("xp"), arg("lo"), arg("hi"), arg("c"),
                      arg("tol") = ts::kAlgebraCut)
        .class_method("_commutator_maj", &commutator_maj, arg("cls"), arg("xp"), arg("la"),
                      arg("ha"), arg("ca"), arg("lb"), arg("hb"), arg("cb"))
        .class_method("_expand_fermionic", &expand_fermionic, arg("cls"), arg("xp"), arg("term"),
                      arg("coeff"))
        .class_method("_to_maj", &to_maj, arg("cls"), arg("xp"), arg("op"))
        .class_method("_from_maj", &from_maj, arg("cls"), arg("xp"), arg("lo"), arg("hi"),
                      arg("c"), arg("n_orb"), arg("tol") = ts::kAlgebraCut)
        .method("_n_orb_of", &n_orb_of, arg("self"))
        .method("multiply", &multiply, arg("self"), arg("a"), arg("b"))
        .method("commutator", &commutator, arg("self"), arg("a"), arg("b"))
        .method("normal_order", &normal_order, arg("self"), arg("a"))
        .method("_truncate_body_maj", &truncate_body_maj, arg("self"), arg("xp"), arg("lo"),
                arg("hi"), arg("c"), arg("max_body"))
        .static_method("_truncate_body_fermionic", &truncate_body_fermionic, arg("op"),
                       arg("max_body"))
        .static_method("_np_popcount", &np_popcount, arg("np"), arg("a"));
}

}  // namespace tesvar::modules::bralen
