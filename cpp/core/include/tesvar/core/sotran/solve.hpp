// The projective eigensolver's residual solve on native data: which pool
// entries enter and with what denominator, residual row and phase, then the
// quasi-Newton iteration with DIIS on the sector state vector.
//
// The caller supplies the Hamiltonian's sector matrix, the orbital energies
// and the pool with its generators; building those may need an interpreter
// (the binding asks Python for them), the solve itself does not.
#pragma once

#include "tesvar/core/common/interrupt.hpp"
#include "tesvar/core/detspace/detspace.hpp"
#include "tesvar/core/sotran/sotran.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace tesvar::core::sotran {

// The pool as the solve walks it: entries in pool order, each with the
// generator the caller builds for it. generator() is asked only for entries
// that survive the unitary form's reversed-pair rule, and only once each.
class GeneratorPool {
public:
    virtual ~GeneratorPool() = default;
    // The next entry, or nothing when the pool is exhausted.
    virtual std::optional<Excitation> next() = 0;
    // The generator of the entry next() returned last, on the sector's
    // spin-orbitals: tau - tau^dagger in the unitary form, tau in the
    // similarity form.
    virtual detspace::Operator generator() = 0;
};

// The generators kept from a pool, in pool order, with what the iteration
// needs of each; entry k of every list belongs to amplitude k.
struct Generators {
    std::vector<Factor> factors;
    std::vector<double> deltas;     // orbital-energy denominators
    std::vector<std::size_t> rows;  // residual row: lowest basis index of the image of the reference
    std::vector<Complex> phases;    // unit phase of the image at that row

    std::size_t size() const { return deltas.size(); }
    bool empty() const { return deltas.empty(); }
};

// Delta = sum eps[occ] - sum eps[vir], each sum taken in tuple order, then
// subtracted. Below 1e-6 in magnitude (degenerate orbital energies) Delta is
// -1, the sign an occupied-to-virtual excitation's denominator has with
// ordered orbital energies, so the step r / Delta still points downhill.
// Indices count from the end when negative, as the caller's arrays do; one
// outside -n..n-1 throws std::out_of_range.
double orbital_denominator(const Excitation& e, const std::vector<double>& eps);

// Walks the pool once and keeps each entry whose generator sends the
// reference (basis index 0) to some determinant with an amplitude above
// 1e-12 in magnitude. In the unitary form an entry whose reversed excitation
// is already kept is skipped without building its generator: tau - tau^dagger
// of the reverse is minus the kept generator, a second unknown for one
// residual equation. Errors of the pool, of the generator builds and of
// orbital_denominator propagate.
Generators screen_pool(GeneratorPool& pool, const SectorBasis& basis,
                       const std::vector<double>& eps, bool unitary,
                       Interrupt interrupt = Interrupt());

struct SolveOptions {
    bool unitary = true;      // unitary form (U^dagger H U) or similarity form (U^-1 H U)
    long long max_iter = 0;   // iterations allowed; none below 1
    double res_tol = 0.0;     // stop once the residual norm is strictly below this
};

struct SolveResult {
    double energy = 0.0;
    long long iterations = 0;
    double residual = 0.0;  // norm of the last residual measured; infinity if none was
    bool converged = false;
    std::vector<double> amplitudes;  // final amplitudes, one per kept generator
};

// <ref|m|ref>: the reference's diagonal element.
Complex reference_element(const SparseColumns& m);

// The residual iteration from zero amplitudes. Each iteration forms
// chi = Ubar H U |ref>, reads the residuals r_k = Re(conj(phase_k) chi[row_k]),
// stops when their norm is below res_tol, and otherwise sets the amplitudes
// to DIIS (history 8, from the second pair) of amps + r / Delta with the step
// as error vector. The energy is Re <ref|Ubar H U|ref> at the final
// amplitudes. Without generators the result is the reference energy, no
// iterations and residual 0, converged.
SolveResult solve_residuals(const SparseColumns& H, const Generators& gens,
                            const SolveOptions& options, Interrupt interrupt = Interrupt());

}  // namespace tesvar::core::sotran
