// The optimal rotation angle: the search is native; the energy E(theta) of the
// rotated reference state is one small evaluator that the search calls.
#include "heskin_glue.hpp"

#include "tesvar/core/heskin/angle_search.hpp"

namespace tesvar::heskin {

namespace {

// E(theta) = Re <psi|H|psi> with psi = exp(theta*A)|HF>, on the full Fock
// space of 2*n_orb spin-orbitals (spin-orbital 0 the most significant bit of a
// basis index), as sparse Jordan-Wigner matrices. Its cost grows as 4^n_orb.
class SparseStateEnergy {
public:
    SparseStateEnergy(py::handle h, py::handle generator, py::handle occupied,
                      const py::int_& n_orb) {
        py::module_ np = py::module_::import("numpy");
        py::object get_sparse_operator =
            py::module_::import("openfermion.linalg").attr("get_sparse_operator");
        expm_multiply_ = py::module_::import("scipy.sparse.linalg").attr("expm_multiply");
        vdot_ = np.attr("vdot");

        py::object nq = py::int_(2) * n_orb;
        hs_ = get_sparse_operator(to_of(h), py::arg("n_qubits") = nq);
        as_ = get_sparse_operator(to_of(generator), py::arg("n_qubits") = nq);

        // Index of the determinant: one bit per occupied spin-orbital, with
        // the interpreter's errors for an index outside the space.
        py::object idx = py::int_(0);
        py::object top = nq - py::int_(1);
        for (py::handle p : occupied) {
            py::object shift = top - py::reinterpret_borrow<py::object>(p);
            idx = idx + (py::int_(1) << shift);
        }
        py::object rows = hs_.attr("shape")[py::int_(0)];
        py::object complex_type = py::module_::import("builtins").attr("complex");
        hf_ = np.attr("zeros")(rows, py::arg("dtype") = complex_type);
        hf_[idx] = py::float_(1.0);
    }

    double operator()(double theta) const {
        py::object scaled = py::float_(theta) * as_;
        py::object psi = expm_multiply_(scaled, hf_);
        py::object h_psi =
            py::reinterpret_steal<py::object>(PyNumber_MatrixMultiply(hs_.ptr(), psi.ptr()));
        if (!h_psi) throw py::error_already_set();
        return bind::to_float(vdot_(psi, h_psi).attr("real"), "energy");
    }

private:
    py::object hs_;
    py::object as_;
    py::object hf_;
    py::object expm_multiply_;
    py::object vdot_;
};

}  // namespace

double optimal_theta(py::handle, py::handle h, py::handle generator, py::handle occupied,
                     py::handle n_orb) {
    const py::int_ orbitals = take_int(n_orb, "n_orb");
    const SparseStateEnergy energy(h, generator, occupied, orbitals);
    return core::heskin::optimal_angle([&energy](double theta) { return energy(theta); });
}

}  // namespace tesvar::heskin
