/*
 * Builds the table of input keywords, giving type, default, group, help text and, where set,
 * permitted values or bounds, and answers range lookups on it. Small helpers make the entries, and
 * build appends them group by group, attaching a range or note to the entry just appended. The
 * table is made once, on first request, and shared by later callers. Integer options kept apart
 * from the keywords sit in a second table. A range lookup tries the keywords first, then that
 * table, and throws if neither has a range for the name.
 */
#include "tesvar/core/input/keyword_registry.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tesvar::core::input {

namespace {

using sv = std::string_view;

// The ranges hold no more than the native code does: counts and loop bounds
// are 64-bit there, and a series of n commutators divides by n!, which a
// double holds up to 170!. A lower bound stricter than 64 bits is one the run
// has always refused, or one below which a value is never used (a checkpoint
// before the first generator); values below it that a run accepts (a
// negative iteration limit) stay accepted.
constexpr long long kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr long long kInt32Max = std::numeric_limits<std::int32_t>::max();
// Paired with kInt64Max this sets no bound beyond the type itself: verbose and sotran_max_iter
// accept whatever a long long can hold.
constexpr long long kInt64Min = std::numeric_limits<long long>::min();
constexpr long long kInt64Max = std::numeric_limits<long long>::max();
constexpr long long kMaxCommutators = 170;
// Thresholds compare with magnitudes (amplitudes, singular values, norms,
// residuals), none of them negative: a negative one would act as 0 without a
// word, or, for dalvene's residual, stop the iteration before it starts.
// 0 stays: it keeps every amplitude, every term, every orbital, or asks for
// no residual iteration (dalvene) or for one that never converges (sotran).
constexpr double kLeastThreshold = 0.0;

// Makes an entry with no list of allowed values. The dtype text and the default are separate
// arguments and nothing here compares them, so keep them in step by hand: "int" goes with a long
// long such as 8LL, "bool" with true or false, and "str" with an sv.
KeywordDecl plain(sv name, sv dtype, KeywordDefault def, sv group, sv help) {
    return KeywordDecl{name, dtype, def, group, false, {}, help};
}

// A float threshold or tolerance, with the least value it accepts.
KeywordDecl threshold(sv name, double def, sv group, sv help) {
    // Taking def as a double and fixing the dtype to "float" here keeps the two in agreement for
    // the thresholds. The lower bound is then the one difference from a plain entry.
    KeywordDecl decl = plain(name, "float", def, group, help);
    decl.float_min = kLeastThreshold;
    return decl;
}

// Makes a string keyword limited to a fixed set of values. The default is not looked up in allowed
// here, so a new or renamed value has to be changed in both places: reference defaults to rhf,
// which is also the first of its three values.
KeywordDecl choice(sv name, sv def, sv group, std::vector<sv> allowed, sv help) {
    return KeywordDecl{name, "str", KeywordDefault{def}, group, true, std::move(allowed), help};
}

// Appends the entries in the order general, active_space, vesk, harvil, dalvene, pardine, sotran,
// analysis, and a walk over the table meets them in that order. A k.back() line changes the latest
// entry, so it must stay directly below its own push_back; an entry inserted between them would
// take over the range or note.
std::vector<KeywordDecl> build() {
    const sv str = "str";
    const sv empty{""};
    std::vector<KeywordDecl> k;
    // Matches the number of entries below, which spares the vector from regrowing. It is a
    // capacity and not a limit: one more entry still works, at the cost of a reallocation.
    k.reserve(37);
    // general
    k.push_back(choice(
        "method", "vesk", "general", {"vesk", "harvil", "dalvene", "pardine", "sotran"},
        "Downfolding/solver method to run. vesk=greedy single-generator rotation downfolding; "
        "harvil=Double Unitary CC; dalvene=Projective HARVIL; "
        "pardine=non-unitary CCSD similarity transform; sotran=Projective Quantum Eigensolver."));
    k.push_back(choice("backend", "openfermion", "general", {"openfermion", "cpu", "gpu"},
                       "Compute backend. openfermion=reference (clear, slow); cpu=fast C++ "
                       "fermionic kernel; gpu=CuPy Majorana kernel."));
    k.push_back(plain("basis", str, sv("sto-3g"), "general",
                     "Gaussian basis set (any name PySCF understands, e.g. 6-31g, cc-pvdz)."));
    k.push_back(plain("charge", "int", 0LL, "general",
                     "Total molecular charge (overrides the $molecule charge if set)."));
    k.back().range = IntRange{kInt32Min, kInt32Max};
    k.push_back(plain("multiplicity", "int", 1LL, "general",
                     "Spin multiplicity 2S+1 (overrides the $molecule value if set)."));
    // 2S+1 is 1 for S = 0 and 2 for S = 1/2, so no spin gives less than 1. The range is wider than
    // what runs: 3 lies inside it, and the run itself turns it down later, as the note says.
    k.back().range = IntRange{1, kInt32Max};
    k.back().note =
        "Only 1 runs: the methods assume a closed shell, and a run with another value"
        " stops before the calculation.";
    k.push_back(choice("reference", "rhf", "general", {"rhf", "rohf", "uhf"},
                       "SCF reference for the mean field and (semicanonical) CC reference."));
    k.back().note =
        "Only rhf runs: rohf and uhf are read, but a run with either stops before the"
        " calculation.";
    k.push_back(plain("output", str, empty, "general",
                     "Output file path. Empty -> stdout. A `.json` extension also writes a "
                     "machine-readable results sidecar."));
    k.back().note =
        "The `.json` case writes the JSON document alone; no text summary is kept beside"
        " it. A relative path is taken from the folder tesvar runs in. The path is checked"
        " before the calculation: its folder must exist, the file must be writable and must"
        " not be the input. Should the write still fail, the result is printed to standard"
        " output.";
    k.push_back(plain("verbose", "int", 1LL, "general",
                     "Print verbosity: 0=quiet, 1=normal, 2=debug."));
    k.back().range = IntRange{kInt64Min, kInt64Max};
    k.back().note =
        "Has no effect: every level prints the same.";
    // active_space
    k.push_back(choice("active_space", "avas", "active_space", {"avas", "manual", "full"},
                       "How to choose the active space. avas=Atomic Valence Active Space "
                       "(automated); manual=use n_act/n_act_elec on the canonical frontier "
                       "orbitals; full=no truncation (all orbitals active)."));
    // The default list is empty while active_space defaults to avas, which needs labels, so an
    // input that leaves both at their defaults still lacks them.
    k.push_back(plain("avas_aos", "str_list", EmptyList{}, "active_space",
                     "AVAS target AO labels, comma-separated and quoted, e.g. `\"N 2p\", \"C 2p\"`. "
                     "Required when active_space=avas."));
    k.push_back(threshold("avas_threshold", 0.2, "active_space",
                         "AVAS singular-value threshold for including an orbital."));
    k.push_back(plain("n_act", "int", 8LL, "active_space",
                     "Number of active spatial orbitals (active_space=manual)."));
    k.back().range = IntRange{1, kInt32Max};
    k.push_back(plain("n_act_elec", "int", 8LL, "active_space",
                     "Number of active electrons (active_space=manual)."));
    // Starts at 0 where n_act starts at 1: a window may hold no electrons, but it needs at least
    // one orbital.
    k.back().range = IntRange{0, kInt32Max};
    k.push_back(plain("orbital_opt", "bool", true, "active_space",
                     "Orbital-optimize the active space with CASSCF before downfolding "
                     "(VESK/HARVIL strongly benefit from OO orbitals)."));
    k.push_back(plain("oo_multistart", "int", 8LL, "active_space",
                     "Number of CASSCF multistart guesses (robustness for hard cases)."));
    // Fewer than one guess leaves no orbitals to optimise; without
    // orbital_opt the count is not used.
    k.back().range = IntRange{1, kInt32Max};
    // Makes the range conditional on another keyword. int_range does not read this field: for
    // oo_multistart it returns 1 to 2147483647 whether orbital_opt is true or false, so a caller
    // that cares about the condition must test it separately.
    k.back().range_if = "orbital_opt";
    // vesk
    k.push_back(plain("n_generators", "int", 100LL, "vesk",
                     "VESK: number of greedy-ADAPT generator applications K."));
    // No step would end the run with no energy while it reports success.
    k.back().range = IntRange{1, kInt64Max};
    k.push_back(choice("generator_pool", "ccsd_screened", "vesk",
                       {"ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles"},
                       "VESK generator pool. *_screened pools keep doubles with |amp|>pool_tol "
                       "from CCSD/CCD/MP2 (singles excluded: they undo orbital optimization). "
                       "ccd_screened uses singles-free CCD amplitudes, consistent with OO "
                       "orbitals."));
    // The comparison described for the pools is strict: at 0.001 a double with amplitude -0.002
    // stays, since its magnitude counts, and one at exactly 0.001 is dropped.
    k.push_back(threshold("pool_tol", 0.001, "vesk",
                         "Amplitude screening threshold for the generator pool."));
    k.push_back(threshold("trunc_eps", 1e-4, "vesk",
                         "Majorana L1 truncation threshold applied after each transform (0 disables "
                         "truncation; larger = cheaper, less accurate)."));
    k.push_back(choice("theta_mode", "analytic", "vesk", {"analytic", "newton"},
                       "Single-theta optimization. analytic=exact closed form (default); "
                       "newton=experimental joint all-theta refinement."));
    k.back().note =
        "Has no effect: every value runs the same angle search.";
    k.push_back(plain("checkpoints", "int_list", EmptyList{}, "vesk",
                     "Generator counts at which to downfold+diagonalize (e.g. 20,40,60). "
                     "Empty -> only the final K."));
    // A count below 1 comes before the first generator and is never reached.
    k.back().range = IntRange{1, kInt64Max};
    k.back().note =
        "The energies at the checkpoints are computed but written to neither output"
        " (neither the summary nor the JSON document holds them); the result carries the"
        " final one.";
    // harvil
    k.push_back(plain("harvil_n_comm", "int", 3LL, "harvil",
                     "HARVIL: number of nested commutators in the BCH expansion (HARVIL(2,N))."));
    // No commutator would leave the Hamiltonian unfolded while the run
    // reports every double as folded.
    k.back().range = IntRange{1, kMaxCommutators};
    k.push_back(threshold("harvil_band_lo", 0.001, "harvil",
                         "Lower |amplitude| bound for the doubles folded by HARVIL."));
    // Together with harvil_band_lo this selects a window of magnitudes: with the defaults an
    // amplitude of -0.005 falls inside, while 0.05 lies above it and 0.0005 below.
    k.push_back(threshold("harvil_band_hi", 0.01, "harvil",
                         "Upper |amplitude| bound for the doubles folded by HARVIL."));
    k.push_back(plain("harvil_externals_only", "bool", true, "harvil",
                     "Fold only GENUINE external doubles (no active-space index). Folding "
                     "active-touching doubles with fixed amplitudes corrupts the active block; "
                     "keep True unless you know why."));
    // The commutator of two two-body operators can contain three-body terms. A rank of 2 drops
    // these after each step, before the next commutator can use them, while 3 keeps them, so the
    // setting changes the energy as well as the cost.
    k.push_back(plain("harvil_max_body", "int", 2LL, "harvil",
                     "Body rank kept after each commutator (2 = standard HARVIL(2,N))."));
    // Below two-body the transform would cut the Hamiltonian's own electron
    // repulsion and the energy would mean nothing.
    k.back().range = IntRange{2, kInt64Max};
    k.back().note =
        "With 2 the fold can land far below FCI once doubles that touch the window"
        " are folded (`harvil_externals_only false`): -774 mEh on H2O with O-H 1.8"
        " Angstrom, 2 core orbitals and (6e, 4o); 3 gives +11.7 mEh there. The harvil"
        " examples use 3; docs/validation.md lists the runs.";
    // dalvene
    k.push_back(plain("dalvene_order", "int", 2LL, "dalvene",
                     "DALVENE excitation order to include (2=doubles)."));
    // Doubles are the one order implemented.
    k.back().range = IntRange{2, 2};
    k.back().note = "Only 2 runs: doubles are the one excitation order implemented.";
    k.push_back(threshold("dalvene_residual_tol", 1e-6, "dalvene",
                         "Convergence threshold on the projective residual."));
    // pardine
    k.push_back(plain("ccsd_n_comm", "int", 2LL, "pardine",
                     "Number of commutators in the non-unitary CCSD H-bar expansion."));
    // Unlike harvil_n_comm there is no minimum of 1, because a run with 0 or a negative count is
    // accepted and gives a warning. The upper limit is the same factorial one.
    k.back().range = IntRange{kInt64Min, kMaxCommutators};
    k.back().note =
        "0 or fewer take no commutator: the cluster operator is not applied and the energy"
        " is that of the unfolded Hamiltonian on the active space (the run warns)."
        " With the defaults (`ccsd_n_comm 2`, `ccsd_max_body 2`) pardine can land far"
        " below FCI with no warning, and not only at stretched bonds: on N2/STO-3G"
        " (6e, 6o) -64 mEh at 1.1 Angstrom and -227 mEh at 1.6. `ccsd_n_comm 4` with"
        " `ccsd_max_body 4` gives +4.8 and +1.4 mEh there, though it too can lie below"
        " FCI (an H6 ring: -48 mEh), and it is not uniformly safer: with a (10e, 6o)"
        " window and two virtuals outside, N2 at 1.1 Angstrom goes from +1.9 to"
        " +28.1 mEh. examples/h2o_pardine.in uses 4 and 4; the README and"
        " docs/validation.md list the runs.";
    k.push_back(plain("ccsd_max_body", "int", 2LL, "pardine",
                     "Body rank kept in the downfolded CCSD effective Hamiltonian."));
    // As for harvil_max_body.
    k.back().range = IntRange{2, kInt64Max};
    k.back().note =
        "With 2 the energy can lie far below FCI; see `ccsd_n_comm` for when 4 and 4"
        " help and when they hurt.";
    // sotran
    k.push_back(plain("sotran_hermitian", "bool", true, "sotran",
                     "True=Hermitian (unitary) SOTRAN; False=non-Hermitian (similarity) SOTRAN."));
    k.push_back(choice("sotran_pool", "sd", "sotran", {"sd", "d", "gsd"},
                       "SOTRAN operator pool: sd=singles+doubles, d=doubles, gsd=generalized SD."));
    k.push_back(plain("sotran_max_iter", "int", 100LL, "sotran", "Maximum SOTRAN macro-iterations."));
    k.back().range = IntRange{kInt64Min, kInt64Max};
    k.push_back(threshold("sotran_res_tol", 1e-5, "sotran",
                         "Residual convergence threshold for SOTRAN."));
    // analysis
    k.push_back(plain("solve_fci", "bool", true, "analysis",
                     "Exactly diagonalize the downfolded active-space Hamiltonian (FCI)."));
    k.back().note =
        "Acts on dalvene alone: there false leaves the effective Hamiltonian undiagonalised"
        " and the result without an energy. vesk, harvil, pardine and sotran compute their"
        " energy whatever its value.";
    k.push_back(plain("lcu_norm", "bool", false, "analysis",
                     "Report the Pauli/Jordan-Wigner LCU 1-norm (lambda) of the result."));
    k.back().note =
        "Has no effect: no 1-norm is computed or reported.";
    k.push_back(plain("save_hamiltonian", str, empty, "analysis",
                     "Path to pickle the downfolded effective Hamiltonian (empty=skip)."));
    k.back().note =
        "Has no effect: nothing is saved.";
    return k;
}

}  // namespace

// Holds the six dtype texts that build uses. The two are not linked by code, so a new dtype in an
// entry must be added here by hand.
const std::vector<std::string_view>& dtype_names() {
    static const std::vector<std::string_view> names{"str",   "int",      "float",
                                                     "bool",  "str_list", "int_list"};
    return names;
}

const std::vector<KeywordDecl>& keyword_declarations() {
    // The static local is initialised on the first call, and the language makes that safe when
    // several threads arrive together. Later calls return the same constant vector, so references
    // into it stay valid until static objects are destroyed at exit.
    static const std::vector<KeywordDecl> decls = build();
    return decls;
}

// Integer options with a range that are absent from keyword_declarations, so code walking the
// keyword table does not meet them; int_range and undeclared_int_option do find them.
const std::vector<UndeclaredIntOption>& undeclared_int_options() {
    // dalvene's count of nested commutators; a negative one is read.
    static const std::vector<UndeclaredIntOption> options{
        {"dalvene_bch_order", IntRange{kInt64Min, kMaxCommutators}, 6, "dalvene",
         "Nested commutators of dalvene's untruncated unitary transform, in each residual"
         " iteration and in the fold. Fewer take less time and memory. 0 or fewer take no"
         " commutator: the amplitudes are not applied and the energy is that of the"
         " unfolded Hamiltonian on the active space (the run warns)."}};
    return options;
}

// Returns a copy of the range. For n_act the first table gives 1 to 2147483647; dalvene_bch_order
// is not there and comes from the second.
IntRange int_range(std::string_view name) {
    for (const KeywordDecl& decl : keyword_declarations()) {
        // A keyword without a range, such as basis, does not match here and falls through to the
        // second table, where the lookup throws. The int keywords in build all carry a range; a
        // new one without it would make this function throw for its name.
        if (decl.name == name && decl.range) return *decl.range;
    }
    return undeclared_int_option(name).range;
}

// Finds an option by exact, case-sensitive name. The reference points into the static vector, so
// it outlives the call and the caller must not free it.
const UndeclaredIntOption& undeclared_int_option(std::string_view name) {
    for (const UndeclaredIntOption& option : undeclared_int_options()) {
        if (option.name == name) return option;
    }
    // An unknown name is an error rather than an unlimited range, so a misspelt option cannot pass
    // as unbounded. The view is copied into a std::string because the message is joined with +.
    throw std::out_of_range("no integer range for option '" + std::string(name) + "'");
}

}  // namespace tesvar::core::input
