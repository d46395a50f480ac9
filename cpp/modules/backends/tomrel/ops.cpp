// The backend's operations over Python dictionaries: the kernel's calls (run
// here while the module global holds the kernel's own functions), the series
// loops through the instance's own methods, and the filters. The transforms
// first offer their work to the native paths.
#include <algorithm>
#include <cmath>
#include <string>

#include "tesvar/core/series/pyarith.hpp"
#include "tesvar/core/series/series.hpp"
#include "tesvar/core/velmar/velmar.hpp"
#include "kernel_calls.hpp"
#include "module.hpp"

namespace tesvar::modules::tomrel {

namespace tb = tesvar::bind;
namespace ts = tesvar::core::series;

ModuleState& state() {
    static ModuleState s;
    return s;
}

py::object kernel() {
    PyObject* k = PyDict_GetItemString(state().globals, "_kernel");
    if (k == nullptr || k == Py_None) {
        PyObject* why = PyDict_GetItemString(state().globals, "_kernel_error");
        std::string reason = "no kernel is bound";
        if (why != nullptr && why != Py_None) reason = py::str(why).cast<std::string>();
        tb::raise_shared("KernelUnavailable", "the native kernel _velmar is unavailable (" + reason + ")");
    }
    return py::reinterpret_borrow<py::object>(k);
}

namespace {

bool uses_own(py::handle self, const char* name, PyObject* own) {
    py::object bound = py::reinterpret_steal<py::object>(PyObject_GetAttrString(self.ptr(), name));
    if (!bound) throw py::error_already_set();
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

py::object global(const char* name) {
    PyObject* v = PyDict_GetItemString(state().globals, name);
    if (v == nullptr) tb::raise(PyExc_AttributeError, std::string("module has no attribute ") + name);
    return py::reinterpret_borrow<py::object>(v);
}

py::object number(PyObject* r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// d[t] = d.get(t, 0.0) + inc, with the interpreter's arithmetic.
void add_to(py::dict& d, py::handle t, py::handle inc) {
    PyObject* old = PyDict_GetItemWithError(d.ptr(), t.ptr());
    if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object base = old ? py::reinterpret_borrow<py::object>(old) : py::object(py::float_(0.0));
    py::object sum = number(PyNumber_Add(base.ptr(), inc.ptr()));
    if (PyDict_SetItem(d.ptr(), t.ptr(), sum.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

bool native_series_allowed(py::handle self, bool uses_prune) {
    const ModuleState& st = state();
    if (st.kernel == nullptr) return false;
    PyObject* k = PyDict_GetItemString(st.globals, "_kernel");
    if (k != st.kernel) return false;
    py::object fc = py::reinterpret_steal<py::object>(PyObject_GetAttrString(k, "fast_comm"));
    if (!fc) {
        PyErr_Clear();
        return false;
    }
    if (fc.ptr() != st.fast_comm) return false;
    if (uses_prune && PyDict_GetItemString(st.globals, "_prune") != st.prune) return false;
    return uses_own(self, "commutator", st.commutator) &&
           uses_own(self, "_truncate_body", st.truncate_body);
}

// ---- helpers ------------------------------------------------------------------

bool magnitude_above(py::handle v, double tol) {
    if (PyComplex_CheckExact(v.ptr())) {
        return std::hypot(PyComplex_RealAsDouble(v.ptr()), PyComplex_ImagAsDouble(v.ptr())) > tol;
    }
    if (PyFloat_CheckExact(v.ptr())) return std::fabs(PyFloat_AS_DOUBLE(v.ptr())) > tol;
    py::object mag = number(PyNumber_Absolute(v.ptr()));
    py::float_ bound(tol);
    const int r = PyObject_RichCompareBool(mag.ptr(), bound.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {
// Body ranks beyond this already keep terms longer than any in memory.
constexpr long long kRankBeyondAnyTerm = 1LL << 40;

// 2·max_body as a length bound that cannot overflow.
long long length_bound(long long max_body) {
    if (max_body > kRankBeyondAnyTerm) return 2 * kRankBeyondAnyTerm;
    if (max_body < -kRankBeyondAnyTerm) return -2 * kRankBeyondAnyTerm;
    return 2 * max_body;
}
// The kernel's rank: a rank of kMaxOps already keeps every string it holds.
std::optional<long long> native_limit(const py::object& max_body) {
    if (max_body.is_none()) return std::nullopt;
    const long long mb = clamp_ll(max_body);
    return std::max(-1LL, std::min<long long>(mb, core::velmar::kMaxOps));
}
}  // namespace

// ---- filters ------------------------------------------------------------------

// A double through the object's float conversion (__float__ or __index__):
// a string has none and raises TypeError.
double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::dict prune(py::handle op, py::handle tol_arg) {
    const double tol = as_double(tol_arg);
    py::dict out = tb::new_dict();
    for_each_item(op, [&](py::handle k, py::handle v) {
        if (magnitude_above(v, tol)) out[k] = v;
    });
    return out;
}

py::object truncate_body(py::handle, py::handle op, py::handle max_body_arg) {
    if (max_body_arg.is_none()) return py::reinterpret_borrow<py::object>(op);
    const long long bound = length_bound(clamp_ll(take_int(max_body_arg, "max_body")));
    py::dict out = tb::new_dict();
    for_each_item(op, [&](py::handle k, py::handle v) {
        const Py_ssize_t len = PyObject_Length(k.ptr());
        if (len < 0) throw py::error_already_set();
        if (static_cast<long long>(len) <= bound) out[k] = v;
    });
    return out;
}

// ---- non-finite coefficients ----------------------------------------------------

namespace {
// A complex or a subclass, read in place.
inline bool finite_complex(PyObject* v) {
    const Py_complex c = reinterpret_cast<PyComplexObject*>(v)->cval;
    return std::isfinite(c.real) && std::isfinite(c.imag);
}

// A coefficient of any type but float and complex, read as the kernel reads
// it. NumPy's float64 and complex128 derive from float and complex and hold
// their value as those do; its other scalars (float32, complex64, longdouble,
// ...) and Decimal convert in their own compiled code. A type defined in
// Python converts through the caller's __complex__ or __float__: the kernel
// runs that once, and the scan leaves it alone.
[[gnu::noinline]] bool finite_other(PyObject* v) {
    if (PyComplex_Check(v)) return finite_complex(v);
    if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    if (PyLong_Check(v) || PyType_HasFeature(Py_TYPE(v), Py_TPFLAGS_HEAPTYPE)) return true;
    const Py_complex c = PyComplex_AsCComplex(v);
    if (c.real == -1.0 && PyErr_Occurred()) {
        // No number: the kernel refuses it in its own words.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return true;
        }
        throw py::error_already_set();
    }
    return std::isfinite(c.real) && std::isfinite(c.imag);
}

// The exact types first: they are what operators usually hold.
inline bool finite_value(PyObject* v) {
    if (PyComplex_CheckExact(v)) return finite_complex(v);
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    return finite_other(v);
}

bool all_finite(py::handle op) {
    if (PyDict_CheckExact(op.ptr())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(op.ptr(), &pos, &key, &value)) {
            if (!finite_value(value)) return false;
        }
        return true;
    }
    // Anything without items() is no operator: the kernel refuses it in its words.
    if (!py::hasattr(op, "items")) return true;
    bool finite = true;
    for_each_item(op, [&](py::handle, py::handle v) { finite = finite && finite_value(v.ptr()); });
    return finite;
}

// Operands with an infinite or NaN coefficient take the reference backend's
// arithmetic. There an infinity times a zero part makes NaN only where the
// full complex products and sums make it, a NaN sum drops out at the final cut
// and takes the key's other contributions with it, and untouched values stay
// as given; the kernel's sign-flipped products, its accumulator cuts and its
// series do not follow those rules. The scan reads each value once: a few per
// cent of one product of two molecular operators, nothing beside a transform.
bool reference_rules(py::handle a, py::handle b = py::handle()) {
    return !all_finite(a) || (b && !all_finite(b));
}

py::object reference(py::handle self) { return self.attr("_ref"); }

// The kernel reads negative indices; the backend refuses them, as the
// reference backend does. While the kernel's own functions are bound, the
// backend runs their code (kernel_calls.hpp) itself, with its own index
// range: every term is read as the kernel reads it, in the same order, and
// the results are the kernel's. A stand-in bound to `_kernel`, or a function
// put in place of one of the kernel's, is called with the operands as they
// stand.
constexpr tb::IndexRange kRange = tb::IndexRange::SpinOrbital;

py::object product(py::handle self, py::handle a, py::handle b, bool commutator) {
    if (reference_rules(a, b)) return reference(self).attr(commutator ? "commutator" : "multiply")(a, b);
    py::object fn = kernel().attr(commutator ? "fast_comm" : "fast_mul");
    // Anything but two dictionaries the kernel refuses, in its words, before
    // reading them.
    if (fn.ptr() == (commutator ? state().fast_comm : state().fast_mul) && PyDict_Check(a.ptr()) &&
        PyDict_Check(b.ptr())) {
        return tb::kernel::product<kRange>(a.ptr(), b.ptr(), commutator);
    }
    return fn(a, b);
}
}  // namespace

// ---- algebra --------------------------------------------------------------------

py::object commutator(py::handle self, py::handle a, py::handle b) { return product(self, a, b, true); }

py::object multiply(py::handle self, py::handle a, py::handle b) { return product(self, a, b, false); }

py::dict normal_order(py::handle self, py::handle a) {
    if (reference_rules(a)) return reference(self).attr("normal_order")(a).cast<py::dict>();
    py::dict result = tb::new_dict();
    // Looked up at the first term (an empty operator needs no kernel), once.
    py::object order_one;
    bool own = false;  // the kernel's own function (see product above)
    for_each_item(a, [&](py::handle term, py::handle coeff) {
        if (!order_one) {
            order_one = kernel().attr("fast_normal_order");
            own = order_one.ptr() == state().fast_normal_order;
        }
        // Anything but a tuple the kernel refuses, in its words, before reading it.
        py::object single = own && PyTuple_Check(term.ptr()) ? tb::kernel::normal_order<kRange>(term.ptr())
                                                             : order_one(term);
        py::object cc = number(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), coeff.ptr()));
        for_each_item(single, [&](py::handle t, py::handle c) {
            add_to(result, t, number(PyNumber_Multiply(cc.ptr(), c.ptr())));
        });
    });
    return global("_prune")(result);
}

// ---- transforms -----------------------------------------------------------------

py::object similarity_transform(py::handle self, py::handle h, py::handle generator,
                                py::handle n_comm_arg, py::handle max_body_arg) {
    const long long n_comm = clamp_ll(take_int(n_comm_arg, "n_comm"));
    py::object max_body = take_optional_int(max_body_arg, "max_body");
    if (reference_rules(h, generator)) {
        return reference(self).attr("similarity_transform")(h, generator, py::arg("n_comm") = n_comm_arg,
                                                             py::arg("max_body") = max_body_arg);
    }
    // 171! overflows a double; that order keeps the dictionary path and its error.
    if (n_comm >= 1 && n_comm <= ts::kMaxBchOrder && native_series_allowed(self, true)) {
        try {
            if (auto out = native_similarity(h, generator, n_comm, native_limit(max_body))) return *out;
        } catch (const core::velmar::SeriesTooLarge& e) {
            tb::raise_shared("TransformTooLarge", e.what());
        }
    }
    py::object commutator_of = self.attr("commutator");
    py::object truncate = self.attr("_truncate_body");
    py::dict hbar = copy_items(h);
    py::object cur = copy_items(h);
    for (long long n = 1; n <= n_comm; ++n) {
        cur = truncate(commutator_of(cur, generator), max_body);
        py::float_ fac(ts::inverse_factorial(n));
        for_each_item(cur, [&](py::handle t, py::handle c) {
            add_to(hbar, t, number(PyNumber_Multiply(fac.ptr(), c.ptr())));
        });
    }
    return truncate(global("_prune")(hbar), max_body);
}

namespace {
// Sum of |c| over an operator, with the interpreter's abs(), in key order.
double total_magnitude(const py::dict& op) {
    double total = 0.0;
    for_each_item(op, [&](py::handle, py::handle c) {
        total += tb::to_float(number(PyNumber_Absolute(c.ptr())), "magnitude");
    });
    return total;
}

// A sub-step series still adding a sizeable amount at its last allowed order
// would return a silently wrong operator.
[[noreturn]] void not_converged(py::handle theta) {
    tb::raise(PyExc_ValueError, ts::unconverged_rotation_message(py::repr(theta).cast<std::string>()));
}
}  // namespace

py::object rotate_single(py::handle self, py::handle h, py::handle generator, py::handle theta_arg,
                         py::handle max_body_arg, py::handle substeps_arg) {
    const double theta = as_double(theta_arg);
    py::object max_body = take_optional_int(max_body_arg, "max_body");
    const long long substeps = clamp_ll(take_int(substeps_arg, "substeps"));
    if (substeps == 0) tb::raise(PyExc_ZeroDivisionError, "float division by zero");
    // A negative count would silently return an unrotated copy.
    if (substeps < 0) {
        tb::raise(PyExc_ValueError, "substeps must be at least 1, got " + std::to_string(substeps));
    }
    const double eps = ts::substep_angle(theta, substeps);
    const bool truncating = !max_body.is_none();
    // No series converges for an infinite or NaN angle.
    if (!std::isfinite(theta)) not_converged(theta_arg);
    if (reference_rules(h, generator)) {
        return reference(self).attr("rotate_single")(h, generator, theta_arg, py::arg("max_body") = max_body_arg,
                                                      py::arg("substeps") = substeps_arg);
    }

    if (native_series_allowed(self, false)) {
        try {
            if (auto out = native_rotation(h, generator, eps, substeps, native_limit(max_body))) {
                return *out;
            }
        } catch (const core::velmar::SeriesNotConverged&) {
            not_converged(theta_arg);
        }
    }
    py::object commutator_of = self.attr("commutator");
    py::object truncate = self.attr("_truncate_body");
    py::dict hbar = copy_items(h);
    for (long long step = 0; step < substeps; ++step) {
        py::object cur = py::reinterpret_steal<py::dict>(PyDict_Copy(hbar.ptr()));
        const py::dict start = py::reinterpret_borrow<py::dict>(cur);
        ts::SubstepSeries series(eps);
        bool finished = false;  // ended by an empty commutator or convergence
        while (series.next_order()) {
            cur = commutator_of(cur, generator);
            if (truncating) cur = truncate(cur, max_body);
            const int empty = PyObject_Not(cur.ptr());
            if (empty < 0) throw py::error_already_set();
            if (empty) {
                finished = true;
                break;
            }
            py::float_ weight(series.weigh());
            for_each_item(cur, [&](py::handle t, py::handle c) {
                py::object inc = number(PyNumber_Multiply(weight.ptr(), c.ptr()));
                add_to(hbar, t, inc);
                py::object mag = number(PyNumber_Absolute(inc.ptr()));
                series.add_magnitude(tb::to_float(mag, "magnitude"));
            });
            if (series.converged()) {
                finished = true;
                break;
            }
        }
        // The input's magnitude is summed only for a series that ran out of orders.
        if (!finished && series.diverged(total_magnitude(start))) not_converged(theta_arg);
        py::dict kept = tb::new_dict();
        for_each_item(hbar, [&](py::handle k, py::handle v) {
            if (magnitude_above(v, ts::kSubstepCut)) kept[k] = v;
        });
        hbar = kept;
    }
    return truncate(hbar, max_body);
}

double gradient(py::handle self, py::handle h, py::handle generator, py::handle occupied) {
    py::object ref = self.attr("_ref");
    if (native_series_allowed(self, false)) {
        if (auto v = native_hf_commutator(h, generator, occupied, ref)) {
            return tb::to_float(v->attr("real"), "real");
        }
    }
    py::object c = self.attr("commutator")(h, generator);
    py::object v = ref.attr("hf_expectation")(c, occupied);
    return tb::to_float(v.attr("real"), "real");
}

}  // namespace tesvar::modules::tomrel
