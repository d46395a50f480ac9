// The projective eigensolver's native parts: the excitation pools and their
// spin rule, the DIIS extrapolation weights, and sparse matrices of operators
// in a fixed-electron-number sector whose basis puts the reference first.
#pragma once

#include "tesvar/core/detspace/detspace.hpp"
#include "tesvar/core/common/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tesvar::core::sotran {

// ---------------------------------------------------------------------------
// Excitation pools
// ---------------------------------------------------------------------------

// "sd": occupied -> virtual singles then doubles; "d": doubles only;
// "gsd": any spin-orbitals to any (generalised singles then doubles).
enum class PoolKind { SinglesDoubles, Doubles, Generalized };

// One pool entry: `occ` are emptied, `vir` filled; both strictly ascending,
// equal length, disjoint, with equally many even (spin-up) indices.
struct Excitation {
    std::vector<std::int64_t> occ;
    std::vector<std::int64_t> vir;
    bool operator==(const Excitation& o) const { return occ == o.occ && vir == o.vir; }
};

// True when occ and vir hold equally many even (spin-up) indices.
bool sz_conserving(const std::vector<std::int64_t>& occ, const std::vector<std::int64_t>& vir);

// Walks the pool lazily in its fixed order: ranks ascending, then occ
// combinations (outer) and vir combinations (inner), each in lexicographic
// order; entries that share an index or change Sz are skipped.
// The reference occupies spin-orbitals 0..n_elec-1. Counts outside range give
// an empty "sd"/"d" pool (no occupied or no virtual spin-orbitals); a negative
// n_so gives an empty pool of every kind.
class PoolEnumerator {
public:
    PoolEnumerator(std::int64_t n_so, std::int64_t n_elec, PoolKind kind);
    // The next entry, or nothing when the pool is exhausted.
    std::optional<Excitation> next();

private:
    // Advances `c` to the next r-combination of positions 0..n-1; false past the last.
    static bool advance(std::vector<std::size_t>& c, std::size_t n);
    bool start_rank();

    std::vector<std::int64_t> source_;
    std::vector<std::int64_t> target_;
    std::vector<std::size_t> ranks_;
    std::size_t rank_pos_ = 0;
    std::vector<std::size_t> occ_pos_;
    std::vector<std::size_t> vir_pos_;
    bool fresh_rank_ = true;
    bool done_ = false;
};

// All entries at once (for callers that need the whole pool).
std::vector<Excitation> enumerate_pool(std::int64_t n_so, std::int64_t n_elec, PoolKind kind);

// ---------------------------------------------------------------------------
// DIIS
// ---------------------------------------------------------------------------

// Weights c (summing to 1) that minimise |sum_i c_i e_i|^2 over the stored
// error vectors, from the bordered linear system with plain dot products.
// Nothing when that system is singular (an exactly zero pivot after partial
// pivoting). Throws std::invalid_argument when the vectors differ in length.
std::optional<std::vector<double>> diis_weights(const std::vector<std::vector<double>>& errors);

// sum_i c_i v_i, summed from the first vector to the last, starting from 0.
std::vector<double> combine(const std::vector<std::vector<double>>& vectors,
                            const std::vector<double>& weights);

// The sliding DIIS history of one solve: keeps the last `max_vec` pairs of
// amplitude and error vectors and, from `start` pairs on, returns the
// combination of stored amplitudes with the weights of diis_weights (the new
// amplitudes themselves below `start` or when the system is singular).
class Diis {
public:
    explicit Diis(std::size_t max_vec = 8, std::size_t start = 2)
        : max_vec_(max_vec), start_(start) {}
    std::vector<double> extrapolate(const std::vector<double>& t_new,
                                    const std::vector<double>& err);
    std::size_t size() const { return t_hist_.size(); }

private:
    std::size_t max_vec_;
    std::size_t start_;
    std::vector<std::vector<double>> t_hist_;
    std::vector<std::vector<double>> e_hist_;
};

// Solves A x = b in place by Gaussian elimination with partial pivoting
// (A row-major, n x n). False, with A and b undefined, when a pivot is exactly 0.
bool solve_dense(std::vector<double>& a, std::vector<double>& b, std::size_t n);

// ---------------------------------------------------------------------------
// Fixed-electron-number sector
// ---------------------------------------------------------------------------

// The determinants of n_elec electrons on n_so spin-orbitals, ordered by
// excitation rank from the reference (spin-orbitals 0..n_elec-1 occupied):
// rank k = 0, 1, ...; within a rank, the emptied occupied combinations
// (outer) and the filled virtual combinations (inner) in lexicographic order.
// The reference is index 0.
class SectorBasis {
public:
    // Throws std::invalid_argument for counts outside 0 <= n_elec <= n_so <= 64
    // and std::length_error when the sector has more than max_states determinants.
    SectorBasis(int n_so, int n_elec, std::size_t max_states = std::size_t{1} << 24);

    int n_so() const { return n_so_; }
    int n_elec() const { return n_elec_; }
    std::size_t size() const { return dets_.size(); }
    detspace::Bits det(std::size_t i) const { return dets_[i]; }
    // Basis index of a determinant, or nothing when it lies outside the sector.
    // Computed from the determinant's emptied and filled spin-orbitals (their
    // lexicographic combination ranks), so no table of the basis is searched.
    std::optional<std::size_t> index_of(detspace::Bits d) const;

    // Number of determinants, or nothing when it exceeds `limit`.
    static std::optional<std::size_t> count(int n_so, int n_elec, std::size_t limit);

private:
    // Lexicographic rank of the set bits of `mask` (k of them) among n positions.
    std::size_t combination_rank(detspace::Bits mask, int n, int k) const;
    std::size_t binomial(int n, int k) const {
        return (k < 0 || n < 0 || k > n) ? 0 : binom_[static_cast<std::size_t>(n)][static_cast<std::size_t>(k)];
    }

    int n_so_ = 0;
    int n_elec_ = 0;
    detspace::Bits ref_ = 0;
    std::vector<detspace::Bits> dets_;
    std::vector<std::size_t> rank_offset_;  // first index of each excitation rank
    std::vector<std::vector<std::size_t>> binom_;
};

// A sparse matrix in compressed-column form: column j holds the rows
// row[col_start[j] .. col_start[j+1]) ascending, with their values.
struct SparseColumns {
    std::size_t dim = 0;
    std::vector<std::size_t> col_start;
    std::vector<std::size_t> row;
    std::vector<Complex> value;
};

// y = m x for a dense x of the matrix's dimension.
std::vector<Complex> multiply(const SparseColumns& m, const std::vector<Complex>& x);

// One factor exp(t S) of the ansatz on a state vector, applied in place by its
// closed form: the unitary form (S^3 = -S) gives v + sin t S v + (1 - cos t) S^2 v,
// the similarity form (S^2 = 0) v + t S v. Only the rows of S change, so a
// factor costs twice the nonzeros of S whatever the dimension.
class Factor {
public:
    explicit Factor(const SparseColumns& s);
    // `w` and `w2` are scratch of the state's size, all zero on entry and exit.
    void apply(double t, bool unitary, std::vector<Complex>& v, std::vector<Complex>& w,
               std::vector<Complex>& w2) const;

private:
    struct Entry {
        std::uint32_t row;
        std::uint32_t col;
        Complex value;
    };
    std::vector<Entry> entries_;       // column by column, as a CSC product walks them
    std::vector<std::uint32_t> rows_;  // distinct rows, ascending
};

// The operator's matrix on the sector basis, with the Jordan-Wigner signs of
// detspace (matrix element <basis i|op|basis j> at row i, column j). Entries
// from several terms are summed; entries that sum to exactly zero are left
// out. Images outside the sector are dropped (a number-conserving operator has
// none). Throws std::invalid_argument when the operator is on a different
// number of spin-orbitals than the basis.
SparseColumns sector_matrix(const detspace::Operator& op, const SectorBasis& basis,
                            Interrupt interrupt = Interrupt());

}  // namespace tesvar::core::sotran
