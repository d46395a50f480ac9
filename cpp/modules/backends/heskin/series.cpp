// The truncated BCH similarity transform and the sub-stepped rotation. The
// nested commutators come from the instance's own algebra; the sums, weights,
// cuts and stopping rules are native and follow the interpreter's arithmetic.
#include "module.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "tesvar/core/series/pyarith.hpp"
#include "tesvar/core/series/series.hpp"

namespace tesvar::modules::heskin {

namespace ts = core::series;

namespace {

// One weighted contribution w*c: native when c is an exact complex, else the
// interpreter's product object.
struct Contribution {
    bool is_native = true;
    Complex value;
    py::object object;

    py::object as_object() const { return is_native ? py::cast(value) : object; }
};

Contribution weigh(double w, py::handle c) {
    if (PyComplex_CheckExact(c.ptr())) {
        const Complex value{PyComplex_RealAsDouble(c.ptr()), PyComplex_ImagAsDouble(c.ptr())};
        return {true, ts::py_mul(w, value), {}};
    }
    py::float_ weight(w);
    py::object prod = py::reinterpret_steal<py::object>(PyNumber_Multiply(weight.ptr(), c.ptr()));
    if (!prod) throw py::error_already_set();
    return {false, {}, prod};
}

// hbar[t] = hbar.get(t, 0.0) + x. A float or int on the left enters a complex
// sum as (value, 0.0), exactly as complex.__radd__ promotes it.
void accumulate(py::dict& hbar, py::handle t, const Contribution& x) {
    PyObject* old = PyDict_GetItemWithError(hbar.ptr(), t.ptr());
    if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object updated;
    if (x.is_native) {
        bool done = true;
        Complex left;
        if (old == nullptr) {
            left = {0.0, 0.0};
        } else if (PyComplex_CheckExact(old)) {
            left = {PyComplex_RealAsDouble(old), PyComplex_ImagAsDouble(old)};
        } else if (PyFloat_CheckExact(old)) {
            left = {PyFloat_AS_DOUBLE(old), 0.0};
        } else if (PyLong_CheckExact(old)) {
            const double d = PyLong_AsDouble(old);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            left = {d, 0.0};
        } else {
            done = false;
        }
        if (done) updated = py::cast(ts::py_add(left, x.value));
    }
    if (!updated) {
        py::object base = old == nullptr ? py::object(py::float_(0.0))
                                         : py::reinterpret_borrow<py::object>(old);
        py::object rhs = x.as_object();
        updated = py::reinterpret_steal<py::object>(PyNumber_Add(base.ptr(), rhs.ptr()));
        if (!updated) throw py::error_already_set();
    }
    if (PyDict_SetItem(hbar.ptr(), t.ptr(), updated.ptr()) != 0) throw py::error_already_set();
}

bool is_empty(py::handle op) { return !bind::truthy(op); }

// Summed |c| of an operator's coefficients, with the interpreter's abs().
double magnitude(py::handle op) {
    double total = 0.0;
    for_each_item(op, [&](py::handle, py::handle c) {
        if (PyComplex_CheckExact(c.ptr())) {
            total += ts::py_abs(Complex{PyComplex_RealAsDouble(c.ptr()), PyComplex_ImagAsDouble(c.ptr())});
            return;
        }
        py::object mag = py::reinterpret_steal<py::object>(PyNumber_Absolute(c.ptr()));
        if (!mag) throw py::error_already_set();
        total += bind::to_float(mag, "abs");
    });
    return total;
}

}  // namespace

py::object similarity_transform(py::handle self, py::handle h, py::handle generator,
                                py::handle n_comm_arg, py::handle max_body_arg) {
    const long long n_comm = clamp_ll(take_int(n_comm_arg, "n_comm"));
    py::object max_body = take_optional_int(max_body_arg, "max_body");
    // The weight of order 171 and beyond does not fit a float; fail before
    // spending any commutators.
    if (n_comm > ts::kMaxBchOrder) bind::raise(PyExc_OverflowError, "int too large to convert to float");

    // The algebra is reached through the instance, so a subclass's override applies.
    py::dict hbar = copy_items(h);
    py::object cur = copy_items(h);
    // The sums below walk large operators natively; Ctrl-C must still reach them.
    core::Interrupt interrupt = bind::python_interrupt();
    for (long long n = 1; n <= n_comm; ++n) {
        cur = self.attr("_truncate_body")(self.attr("commutator")(cur, generator), max_body);
        const double fac = ts::inverse_factorial(n);
        for_each_item(cur, [&](py::handle t, py::handle c) {
            interrupt.tick();
            accumulate(hbar, t, weigh(fac, c));
        });
    }
    return self.attr("_truncate_body")(cut(hbar, ts::kAlgebraCut), max_body);
}

py::object rotate_single(py::handle self, py::handle h, py::handle generator, py::handle theta_arg,
                         py::handle max_body_arg, py::handle substeps_arg) {
    const double theta = bind::to_float(theta_arg, "theta");
    py::object max_body = take_optional_int(max_body_arg, "max_body");
    const py::int_ substeps_int = take_int(substeps_arg, "substeps");
    const long long substeps = clamp_ll(substeps_int);
    if (substeps == 0) bind::raise(PyExc_ZeroDivisionError, "float division by zero");
    // A negative count would silently return an unrotated copy.
    if (substeps < 0) {
        bind::raise(PyExc_ValueError,
                    "substeps must be at least 1, got " + py::str(substeps_int).cast<std::string>());
    }
    const double eps = ts::substep_angle(theta, substeps);
    const bool truncating = !max_body.is_none();
    // A sub-step series still adding a sizeable amount at its last order (or
    // any series of an infinite or NaN angle) would return a wrong operator.
    const auto not_converged = [theta] {
        bind::raise(PyExc_ValueError,
                    ts::unconverged_rotation_message(py::repr(py::float_(theta)).cast<std::string>()));
    };
    if (!std::isfinite(theta)) not_converged();

    py::dict hbar = copy_items(h);
    core::Interrupt interrupt = bind::python_interrupt();
    for (long long step = 0; step < substeps; ++step) {
        py::object cur = py::reinterpret_steal<py::dict>(PyDict_Copy(hbar.ptr()));
        const double input_magnitude = magnitude(cur);
        ts::SubstepSeries series(eps);
        bool finished = false;  // ended by an empty commutator or convergence
        while (series.next_order()) {
            cur = self.attr("commutator")(cur, generator);
            if (truncating) cur = self.attr("_truncate_body")(cur, max_body);
            if (is_empty(cur)) {
                finished = true;
                break;
            }
            const double w = series.weigh();
            for_each_item(cur, [&](py::handle t, py::handle c) {
                interrupt.tick();
                if (PyComplex_CheckExact(c.ptr())) {
                    const Complex value{PyComplex_RealAsDouble(c.ptr()),
                                        PyComplex_ImagAsDouble(c.ptr())};
                    accumulate(hbar, t, Contribution{true, series.contribution(value), {}});
                    return;
                }
                Contribution x = weigh(w, c);
                py::object mag =
                    py::reinterpret_steal<py::object>(PyNumber_Absolute(x.object.ptr()));
                if (!mag) throw py::error_already_set();
                series.add_magnitude(bind::to_float(mag, "abs"));
                accumulate(hbar, t, x);
            });
            if (series.converged()) {
                finished = true;
                break;
            }
        }
        if (!finished && series.diverged(input_magnitude)) not_converged();
        hbar = cut(hbar, ts::kSubstepCut);
    }
    if (truncating) return self.attr("_truncate_body")(hbar, max_body);
    return std::move(hbar);
}

}  // namespace tesvar::modules::heskin
