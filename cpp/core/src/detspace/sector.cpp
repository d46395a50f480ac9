// Lowest eigenvalue in a fixed-particle sector.
//
// The spin-orbitals are first renamed so that the spin-up ones (even) come
// before the spin-down ones (odd); the spectrum does not change, and the
// Jordan-Wigner sign of a spin-down operator then sees the spin-up string only
// through its electron count. A determinant splits into its spin-up string
// (low bits) and spin-down string (high bits); so do the masks of a compiled
// term, and its sign is the product of the two strings' signs. Each term is
// thus (up-string operator) x (down-string operator), and the sector vector is
// stored as one matrix per spin-up count, rows = up strings, columns = down
// strings. Terms sharing their up-string part are applied together.
#include "tesvar/core/detspace/detspace.hpp"
#include "detspace_internal.hpp"
#include "tesvar/core/common/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tesvar::core::detspace {

namespace {

using internal::real_of;

// Up string: the low n_up bits; down string: the bits above.
Bits up_bits(Bits x, int n_up) { return n_up == 64 ? x : x & ((Bits{1} << n_up) - 1); }
Bits down_bits(Bits x, int n_up) { return n_up == 64 ? 0 : x >> n_up; }

// What a std::map node carries besides its value: the colour and three links.
constexpr double kMapNodeLinks = 4 * sizeof(void*);

struct StringOp {
    Bits care, value, flip, sign;
    int delta() const {
        return __builtin_popcountll(flip & ~value) - __builtin_popcountll(flip & value);
    }
    bool operator<(const StringOp& o) const {
        return std::tie(care, value, flip, sign) < std::tie(o.care, o.value, o.flip, o.sign);
    }
};

// Strings of k set bits among m, in ascending order; rank by the
// combinatorial number system.
class StringSpace {
public:
    StringSpace(int m, int k) {
        if (k < 0 || k > m) return;
        strings_.reserve(internal::binomial(m, k));
        Bits s = k == 0 ? 0 : ((Bits{1} << k) - 1);
        const Bits end = m == 64 ? 0 : (Bits{1} << m);
        while (true) {
            strings_.push_back(s);
            if (k == 0) break;
            // next string with the same popcount (Gosper's hack)
            const Bits c = s & (~s + 1);
            const Bits r = s + c;
            if (r == 0) break;
            s = (((r ^ s) >> 2) / c) | r;
            if (end != 0 && s >= end) break;
        }
    }
    std::size_t size() const { return strings_.size(); }
    double bytes() const { return static_cast<double>(strings_.capacity() * sizeof(Bits)); }
    Bits at(std::size_t i) const { return strings_[i]; }
    std::size_t rank(Bits s) const {
        std::size_t r = 0;
        int i = 1;
        while (s) {
            const int b = __builtin_ctzll(s);
            r += internal::binomial(b, i);
            ++i;
            s &= s - 1;
        }
        return r;
    }

private:
    std::vector<Bits> strings_;
};

// y += a * x over n elements; x and y do not overlap. Four independent
// accumulations per step keep the FPU busy.
template <class S>
inline void axpy(const S a, const S* __restrict x, S* __restrict y, std::size_t n) {
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        const S y0 = y[r] + a * x[r];
        const S y1 = y[r + 1] + a * x[r + 1];
        const S y2 = y[r + 2] + a * x[r + 2];
        const S y3 = y[r + 3] + a * x[r + 3];
        y[r] = y0;
        y[r + 1] = y1;
        y[r + 2] = y2;
        y[r + 3] = y3;
    }
    for (; r < n; ++r) y[r] += a * x[r];
}

// Real case in explicit two-wide vectors (plain SSE2, always present on x86-64).
template <>
inline void axpy<double>(const double a, const double* __restrict x, double* __restrict y, std::size_t n) {
    typedef double v2 __attribute__((vector_size(16)));
    const v2 av = {a, a};
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        v2 x0, x1, y0, y1;
        std::memcpy(&x0, x + r, sizeof x0);
        std::memcpy(&x1, x + r + 2, sizeof x1);
        std::memcpy(&y0, y + r, sizeof y0);
        std::memcpy(&y1, y + r + 2, sizeof y1);
        y0 += av * x0;
        y1 += av * x1;
        std::memcpy(y + r, &y0, sizeof y0);
        std::memcpy(y + r + 2, &y1, sizeof y1);
    }
    for (; r < n; ++r) y[r] += a * x[r];
}

template <class S>
class SectorMatrix {
public:
    SectorMatrix(const Operator& h, int n_elec, const std::vector<int>& up_counts, Interrupt& interrupt) {
        const SpinSplit split = spin_split(h.n_modes());
        std::size_t offset = 0;
        for (int nu : up_counts) {
            Block b;
            b.n_up = nu;
            b.up = &space(up_spaces_, split.n_up_modes, nu);
            b.down = &space(down_spaces_, split.n_down_modes, n_elec - nu);
            b.offset = offset;
            offset += b.up->size() * b.down->size();
            block_of_[nu] = blocks_.size();
            blocks_.push_back(b);
        }
        dim_ = offset;

        // Group terms by their spin-up part, first-seen order.
        std::map<StringOp, std::size_t> group_of;
        struct Group {
            StringOp up;
            std::vector<std::pair<StringOp, S>> downs;
        };
        std::vector<Group> groups;
        // An array that grows holds its old storage and its new one at once:
        // the largest old storage given up on the way.
        double regrown = 0.0;
        for (const auto& t : h.terms()) {
            const int nu = split.n_up_modes;
            const StringOp up{up_bits(t.care, nu), up_bits(t.value, nu), up_bits(t.flip, nu),
                              up_bits(t.sign, nu)};
            const StringOp down{down_bits(t.care, nu), down_bits(t.value, nu), down_bits(t.flip, nu),
                                down_bits(t.sign, nu)};
            auto it = group_of.find(up);
            if (it == group_of.end()) {
                it = group_of.emplace(up, groups.size()).first;
                if (groups.size() == groups.capacity())
                    regrown = std::max(regrown, static_cast<double>(groups.capacity() * sizeof(Group)));
                groups.push_back(Group{up, {}});
            }
            auto& downs = groups[it->second].downs;
            if (downs.size() == downs.capacity())
                regrown = std::max(regrown, static_cast<double>(downs.capacity() * sizeof(downs[0])));
            downs.emplace_back(down, internal::scalar_from<S>(t.coef));
        }
        double grouping = static_cast<double>(groups.capacity() * sizeof(Group)) +
                          static_cast<double>(group_of.size()) *
                              (kMapNodeLinks + sizeof(std::pair<const StringOp, std::size_t>));
        for (const Group& g : groups)
            grouping += static_cast<double>(g.downs.capacity() * sizeof(std::pair<StringOp, S>));
        scratch_ = grouping + regrown;

        for (const Group& g : groups) {
            const int du = g.up.delta();
            for (const Block& src : blocks_) {
                auto dst_it = block_of_.find(src.n_up + du);
                if (dst_it == block_of_.end()) continue;
                const Block& dst = blocks_[dst_it->second];
                Task task;
                task.src_off = src.offset;
                task.dst_off = dst.offset;
                task.src_cols = src.down->size();
                task.dst_cols = dst.down->size();
                for (std::size_t i = 0; i < src.up->size(); ++i) {
                    interrupt.tick();
                    const Bits s = src.up->at(i);
                    if ((s & g.up.care) != g.up.value) continue;
                    const double sg = (__builtin_popcountll(s & g.up.sign) & 1) ? -1.0 : 1.0;
                    task.links.push_back(Link{static_cast<std::uint32_t>(i),
                                              static_cast<std::uint32_t>(dst.up->rank(s ^ g.up.flip)), sg});
                }
                if (task.links.empty()) continue;
                std::map<std::pair<std::uint32_t, std::uint32_t>, S> entries;
                std::map<Bits, S> diag;
                for (const auto& [d, c] : g.downs) {
                    if (d.delta() != -du) continue;
                    if (d.care == 0) {
                        diag[d.sign] += c;
                        continue;
                    }
                    for (std::size_t k = 0; k < src.down->size(); ++k) {
                        interrupt.tick();
                        const Bits s = src.down->at(k);
                        if ((s & d.care) != d.value) continue;
                        const double sg = (__builtin_popcountll(s & d.sign) & 1) ? -1.0 : 1.0;
                        entries[{static_cast<std::uint32_t>(dst.down->rank(s ^ d.flip)),
                                 static_cast<std::uint32_t>(k)}] += sg * c;
                    }
                }
                for (const auto& [mask, c] : diag) {
                    if (c == S(0)) continue;
                    task.diag.push_back(DiagTerm{sign_vector(mask, *src.down), c});
                }
                for (const auto& [key, c] : entries)
                    if (c != S(0)) task.entries.push_back(Entry{key.second, key.first, c});
                // The task's maps, and its vectors once more for their last
                // growth, beside the grouped terms; or the maps and the old
                // storage of the task list as it grows.
                const double maps =
                    static_cast<double>(entries.size()) *
                        (kMapNodeLinks + sizeof(std::pair<const std::pair<std::uint32_t, std::uint32_t>, S>)) +
                    static_cast<double>(diag.size()) * (kMapNodeLinks + sizeof(std::pair<const Bits, S>));
                scratch_ = std::max(scratch_, grouping + task_bytes(task) + maps);
                if (task.diag.empty() && task.entries.empty()) continue;
                if (tasks_.size() == tasks_.capacity())
                    scratch_ = std::max(scratch_, grouping + maps + static_cast<double>(tasks_.capacity() * sizeof(Task)));
                tasks_.push_back(std::move(task));
            }
        }
    }

    std::size_t dim() const { return dim_; }

    // Spin-down strings of the widest block: the longest row of the vector.
    std::size_t widest_row() const {
        std::size_t w = 0;
        for (const Block& b : blocks_) w = std::max(w, b.down->size());
        return w;
    }

    // Bytes of the tables below as allocated (capacities, map nodes with
    // their links); they live as long as the matrix.
    double table_bytes() const {
        double b = 0.0;
        for (const auto* cache : {&up_spaces_, &down_spaces_})
            for (const auto& entry : *cache) b += kMapNodeLinks + sizeof(entry) + entry.second.bytes();
        b += static_cast<double>(blocks_.capacity() * sizeof(Block)) +
             static_cast<double>(block_of_.size()) * (kMapNodeLinks + sizeof(std::pair<const int, std::size_t>));
        b += static_cast<double>(tasks_.capacity() * sizeof(Task));
        for (const Task& t : tasks_) b += task_bytes(t);
        b += static_cast<double>(sign_vectors_.capacity() * sizeof(std::vector<double>));
        for (const auto& v : sign_vectors_) b += static_cast<double>(v.capacity() * sizeof(double));
        b += static_cast<double>(sign_index_.size()) *
             (kMapNodeLinks + sizeof(std::pair<const std::pair<Bits, const void*>, long>));
        return b;
    }

    // Most bytes the construction held besides the finished tables (the
    // grouped terms and one task's maps, or the old storage of an array as
    // it grew); all freed before a solve starts.
    double scratch_bytes() const { return scratch_; }

    // Bytes apply() allocates on the way: a run of rows gathered as columns
    // and its result, for rows of up to `widest` strings.
    static double apply_bytes(std::size_t widest) { return 2.0 * kRun * static_cast<double>(widest) * sizeof(S); }

    void apply(const S* in, S* out, Interrupt& interrupt) const {
        std::fill(out, out + dim_, S(0));
        std::vector<S> gathered, result;
        for (const Task& t : tasks_) {
            for (const Link& l : t.links) {
                interrupt.tick();
                const S* vin = in + t.src_off + l.src * t.src_cols;
                S* vout = out + t.dst_off + l.dst * t.dst_cols;
                for (const DiagTerm& d : t.diag) {
                    const S f = l.sign * d.coef;
                    if (d.signs < 0) {
                        for (std::size_t k = 0; k < t.src_cols; ++k) vout[k] += f * vin[k];
                    } else {
                        const double* sv = sign_vectors_[d.signs].data();
                        for (std::size_t k = 0; k < t.src_cols; ++k) vout[k] += (f * sv[k]) * vin[k];
                    }
                }
            }
            if (t.entries.empty()) continue;
            if (t.links.size() < kGatherMin || t.entries.size() < 4 * (t.src_cols + t.dst_cols)) {
                for (const Link& l : t.links) {
                    interrupt.tick();
                    const S* vin = in + t.src_off + l.src * t.src_cols;
                    S* vout = out + t.dst_off + l.dst * t.dst_cols;
                    for (const Entry& e : t.entries) vout[e.dst] += (l.sign * e.val) * vin[e.src];
                }
                continue;
            }
            // Many rows share the down-string operator: gather them as columns
            // so each matrix element updates a run of rows in one contiguous
            // loop; runs are short enough to stay in cache.
            // Sized once for the widest rows: regrown from run to run, the
            // old storage and the new would be held at once.
            if (gathered.capacity() == 0) {
                gathered.reserve(kRun * widest_row());
                result.reserve(kRun * widest_row());
            }
            for (std::size_t first = 0; first < t.links.size(); first += kRun) {
                interrupt.tick();
                const std::size_t nl = std::min(kRun, t.links.size() - first);
                const Link* links = t.links.data() + first;
                gathered.resize(t.src_cols * nl);
                result.assign(t.dst_cols * nl, S(0));
                for (std::size_t r = 0; r < nl; ++r) {
                    const S* vin = in + t.src_off + links[r].src * t.src_cols;
                    for (std::size_t k = 0; k < t.src_cols; ++k) gathered[k * nl + r] = vin[k];
                }
                for (const Entry& e : t.entries)
                    axpy(e.val, gathered.data() + e.src * nl, result.data() + e.dst * nl, nl);
                for (std::size_t r = 0; r < nl; ++r) {
                    S* vout = out + t.dst_off + links[r].dst * t.dst_cols;
                    const double sg = links[r].sign;
                    for (std::size_t k = 0; k < t.dst_cols; ++k) vout[k] += sg * result[k * nl + r];
                }
            }
        }
    }

    // The whole matrix, row-major (row = output determinant).
    std::vector<S> dense(Interrupt& interrupt) const {
        std::vector<S> m(dim_ * dim_, S(0));
        for (const Task& t : tasks_) {
            for (const Link& l : t.links) {
                interrupt.tick();
                const std::size_t row0 = t.dst_off + l.dst * t.dst_cols;
                const std::size_t col0 = t.src_off + l.src * t.src_cols;
                for (const DiagTerm& d : t.diag) {
                    const S f = l.sign * d.coef;
                    for (std::size_t k = 0; k < t.src_cols; ++k)
                        m[(row0 + k) * dim_ + col0 + k] += d.signs < 0 ? f : f * sign_vectors_[d.signs][k];
                }
                for (const Entry& e : t.entries) m[(row0 + e.dst) * dim_ + col0 + e.src] += l.sign * e.val;
            }
        }
        return m;
    }

    std::vector<double> diagonal() const {
        std::vector<double> d(dim_, 0.0);
        for (const Task& t : tasks_) {
            if (t.src_off != t.dst_off) continue;
            for (const Link& l : t.links) {
                if (l.src != l.dst) continue;
                double* row = d.data() + t.dst_off + l.dst * t.dst_cols;
                for (const DiagTerm& dt : t.diag) {
                    const double f = l.sign * real_of(dt.coef);
                    for (std::size_t k = 0; k < t.src_cols; ++k)
                        row[k] += dt.signs < 0 ? f : f * sign_vectors_[dt.signs][k];
                }
                for (const Entry& e : t.entries)
                    if (e.src == e.dst) row[e.dst] += l.sign * real_of(e.val);
            }
        }
        return d;
    }

private:
    static constexpr std::size_t kGatherMin = 8;
    static constexpr std::size_t kRun = 32;

    struct Block {
        int n_up = 0;
        const StringSpace* up = nullptr;
        const StringSpace* down = nullptr;
        std::size_t offset = 0;
    };
    struct Link {
        std::uint32_t src, dst;
        double sign;
    };
    struct Entry {
        std::uint32_t src, dst;
        S val;
    };
    struct DiagTerm {
        long signs;  // index into sign_vectors_, -1 for all +1
        S coef;
    };
    struct Task {
        std::size_t src_off = 0, dst_off = 0, src_cols = 0, dst_cols = 0;
        std::vector<Link> links;
        std::vector<DiagTerm> diag;
        std::vector<Entry> entries;
    };
    static double task_bytes(const Task& t) {
        return static_cast<double>(t.links.capacity() * sizeof(Link) + t.diag.capacity() * sizeof(DiagTerm) +
                                   t.entries.capacity() * sizeof(Entry));
    }

    static const StringSpace& space(std::map<std::pair<int, int>, StringSpace>& cache, int m, int k) {
        auto it = cache.find({m, k});
        if (it == cache.end()) it = cache.emplace(std::make_pair(m, k), StringSpace(m, k)).first;
        return it->second;
    }

    long sign_vector(Bits mask, const StringSpace& sp) {
        if (mask == 0) return -1;
        const auto key = std::make_pair(mask, static_cast<const void*>(&sp));
        auto it = sign_index_.find(key);
        if (it != sign_index_.end()) return it->second;
        std::vector<double> v(sp.size());
        for (std::size_t k = 0; k < sp.size(); ++k)
            v[k] = (__builtin_popcountll(sp.at(k) & mask) & 1) ? -1.0 : 1.0;
        sign_vectors_.push_back(std::move(v));
        const long idx = static_cast<long>(sign_vectors_.size()) - 1;
        sign_index_.emplace(key, idx);
        return idx;
    }

    std::map<std::pair<int, int>, StringSpace> up_spaces_, down_spaces_;
    std::vector<Block> blocks_;
    std::map<int, std::size_t> block_of_;
    std::size_t dim_ = 0;
    std::vector<Task> tasks_;
    std::vector<std::vector<double>> sign_vectors_;
    std::map<std::pair<Bits, const void*>, long> sign_index_;
    double scratch_ = 0.0;
};

// Sectors up to this many determinants are diagonalised densely: nothing
// iterative can stall or miss the lowest state, at a few tenths of a second
// at most (complex arithmetic costs four times as much per element). Beyond
// this the cubic cost outgrows the iteration by far.
constexpr std::size_t kDenseMaxReal = 1000;
constexpr std::size_t kDenseMaxComplex = 500;
// Up to this size the dense solver also takes over should the iteration
// ever fail to converge.
constexpr std::size_t kDenseFallbackMax = 4000;

std::string count_list(const std::vector<int>& counts) {
    std::string s;
    for (std::size_t i = 0; i < counts.size(); ++i) s += (i == 0 ? "" : ", ") + std::to_string(counts[i]);
    return s;
}

// Bytes a block's solve allocates beyond its tables: the whole matrix and
// what the dense solver adds, or the diagonal, the iteration's vectors and
// the product's scratch (rows of up to `widest` strings).
template <class S>
double working_bytes(std::size_t dim, std::size_t widest, bool densely) {
    const double n = static_cast<double>(dim);
    if (densely) return n * n * sizeof(S) + internal::dense_lowest_eigenvalue_bytes<S>(dim);
    return n * sizeof(double) + internal::davidson_bytes<S>(dim) + SectorMatrix<S>::apply_bytes(widest);
}

// Refuses a block whose solve needs more than the process may still take (the
// guard every memory estimate shares). `held` of the `need` bytes is already
// allocated, so the room is what is left plus that.
void require_memory(int n_elec, int n_modes, std::size_t dim, double need, double held) {
    const double have = available_memory_bytes() + held;
    if (need <= have) return;
    char text[240];
    std::snprintf(text, sizeof text,
                  "the sector of %d electrons on %d spin-orbitals is too large: a block of %.0f "
                  "determinants needs about %s of memory, more than the %s available",
                  n_elec, n_modes, static_cast<double>(dim), gib_text(need).c_str(), gib_text(have).c_str());
    throw std::length_error(text);
}

// Solves one block of h, which is in spin-blocked order (see the top of this
// file) and scaled by 2^-unit; the record it returns is in h's units, a
// failure names the residual and tolerance in the operator's own. The tables
// built, the solve is checked against the memory left with their exact size.
template <class S>
BlockSolve solve(const Operator& h, int unit, int n_elec, const std::vector<int>& up_counts,
                 Interrupt& interrupt, const SolveOptions& options) {
    const SectorMatrix<S> m(h, n_elec, up_counts, interrupt);
    BlockSolve out;
    out.up_counts = up_counts;
    out.determinants = m.dim();
    if (m.dim() == 0) {
        out.energy = std::numeric_limits<double>::infinity();
        return out;
    }
    // The record's list of counts is all the solve allocates besides.
    const double tables = m.table_bytes() + static_cast<double>(out.up_counts.capacity() * sizeof(int));
    auto need = [&](bool densely) {
        return tables + std::max(m.scratch_bytes(), working_bytes<S>(m.dim(), m.widest_row(), densely));
    };
    auto dense = [&] {
        std::vector<S> a = m.dense(interrupt);
        return internal::dense_lowest_eigenvalue<S>(a, m.dim(), interrupt);
    };
    const bool densely = solved_densely(m.dim(), std::is_same_v<S, double>);
    out.memory = need(densely);
    require_memory(n_elec, h.n_modes(), m.dim(), out.memory, tables);
    if (densely) {
        out.energy = dense();
        return out;
    }
    try {
        const internal::IterativeResult r = internal::davidson_lowest<S>(
            m.dim(), [&m, &interrupt](const S* in, S* v) { m.apply(in, v, interrupt); }, m.diagonal(),
            interrupt, 1e-10, options.max_iterations);
        out.path = SolvePath::kIterative;
        out.iterations = r.iterations;
        out.residual = r.residual;
        out.tolerance = r.tolerance;
        out.energy = r.value;
        return out;
    } catch (const internal::NotConverged& e) {
        out.iterations = e.reached.iterations;
        out.residual = e.reached.residual;
        out.tolerance = e.reached.tolerance;
        if (m.dim() <= kDenseFallbackMax) {
            out.path = SolvePath::kDenseAfterIterative;
            out.memory = std::max(out.memory, need(true));
            require_memory(n_elec, h.n_modes(), m.dim(), need(true), tables);
            out.energy = dense();
            return out;
        }
        char text[600];
        std::snprintf(text, sizeof text,
                      "lowest eigenvalue did not converge in the block of %d electrons on %d spin-orbitals "
                      "with %s spin-up electrons (%zu determinants): residual %.3g against the tolerance "
                      "%.3g after %d iterations; this is a solver failure on a valid problem, please report "
                      "it with the input; a smaller active space avoids it",
                      n_elec, h.n_modes(), count_list(up_counts).c_str(), m.dim(),
                      std::ldexp(e.reached.residual, unit), std::ldexp(e.reached.tolerance, unit),
                      e.reached.iterations);
        throw std::runtime_error(text);
    }
}

}  // namespace

bool solved_densely(std::size_t determinants, bool real) {
    return determinants <= (real ? kDenseMaxReal : kDenseMaxComplex);
}

namespace internal {

BlockSolve solve_block(const Operator& h, int unit, int n_elec, const std::vector<int>& up_counts,
                       Interrupt& interrupt, const SolveOptions& options) {
    return h.is_real() ? solve<double>(h, unit, n_elec, up_counts, interrupt, options)
                       : solve<Complex>(h, unit, n_elec, up_counts, interrupt, options);
}

}  // namespace internal

namespace {

// Memory a solve over the given spin-up counts needs before its term tables
// are built: the string tables and the working set. `dim` receives the
// number of determinants.
double memory_needed(int n_modes, int n_elec, const std::vector<int>& up_counts, bool real, std::size_t& dim) {
    const SpinSplit split = spin_split(n_modes);
    double strings = 0.0;
    std::size_t widest = 0;
    dim = 0;
    for (int nu : up_counts) {
        const std::size_t up = internal::binomial(split.n_up_modes, nu);
        const std::size_t down = internal::binomial(split.n_down_modes, n_elec - nu);
        dim += up * down;
        widest = std::max(widest, down);
        strings += static_cast<double>((up + down) * sizeof(Bits));
    }
    const bool densely = solved_densely(dim, real);
    return strings + (real ? working_bytes<double>(dim, widest, densely) : working_bytes<Complex>(dim, widest, densely));
}

// Refuses the largest solve when it would not fit the memory this process
// may still take, before anything is allocated. The term tables are not
// known yet: each block is checked again once they are built.
void check_memory(int n_modes, int n_elec, const std::vector<std::vector<int>>& solves, bool real) {
    double need = 0.0;
    std::size_t dim = 0;
    for (const auto& counts : solves) {
        std::size_t d = 0;
        const double m = memory_needed(n_modes, n_elec, counts, real, d);
        if (m > need) {
            need = m;
            dim = d;
        }
    }
    require_memory(n_elec, n_modes, dim, need, 0.0);
}

// Largest summed weight of [H, S+] still taken as rounding residue, for an
// operator whose largest coefficient is of order one.
constexpr double kSpinTol = 1e-10;

// e with 2^e <= x < 2^(e+1); 0 for x = 0.
int binary_exponent(double x) { return x == 0.0 ? 0 : std::ilogb(x); }

// The lowest eigenvalue `scaled` times 2^unit; throws std::overflow_error
// when that is beyond the range of a double.
double unscaled_energy(double scaled, int unit, int n_elec, int n_modes) {
    const double e = std::ldexp(scaled, unit);
    if (std::isfinite(e)) return e;
    const double digits = std::log10(std::fabs(scaled)) + unit * std::log10(2.0);
    const double whole = std::floor(digits);
    char text[240];
    std::snprintf(text, sizeof text,
                  "the lowest eigenvalue of %d electrons on %d spin-orbitals, about %.3ge+%.0f, is beyond the "
                  "range of a double",
                  n_elec, n_modes, std::copysign(std::pow(10.0, digits - whole), scaled), whole);
    throw std::overflow_error(text);
}

}  // namespace

SectorSolution solve_sector(const Operator& op, int n_elec, Interrupt interrupt, const SolveOptions& options) {
    const int n = op.n_modes();
    if (n_elec < 0 || n_elec > n)
        throw std::invalid_argument("cannot place " + std::to_string(n_elec) + " electrons on " +
                                    std::to_string(n) + " spin-orbitals");
    for (const auto& t : op.terms())
        if (!std::isfinite(t.coef.real()) || !std::isfinite(t.coef.imag()))
            throw std::invalid_argument("operator coefficients must be finite");
    // The solve runs on the operator times the power of two that brings its
    // largest coefficient into [1, 2), and the answer is scaled back. Every
    // step then meets numbers of order one whatever the operator's scale: no
    // squared norm under- or overflows, and fixed tolerances act relative to
    // the scale. A power of two is applied exactly, so the steps give bit for
    // bit the numbers they would give unscaled wherever those neither under-
    // nor overflow. Terms that change the electron count go first, so they do
    // not set the scale; the Hermitian part may be far smaller than the
    // operator and is scaled again.
    int unit = 0;  // h is the Hermitian part times 2^-unit
    const Operator h = [&op, &unit] {
        const Operator conserving = op.number_conserving();
        const int first = binary_exponent(conserving.largest_part());
        const Operator half = conserving.scaled(-first).hermitian_part();
        const int second = binary_exponent(half.largest_part());
        unit = first + second;
        return half.scaled(-second);
    }();
    SectorSolution out;
    if (h.empty()) return out;
    const SpinSplit split = spin_split(n);
    const int lo = std::max(0, n_elec - split.n_down_modes);
    const int hi = std::min(n_elec, split.n_up_modes);
    bool keeps_spin = true;
    for (const auto& t : h.terms()) {
        const Bits up = 0x5555555555555555ull;
        if (__builtin_popcountll(t.flip & ~t.value & up) != __builtin_popcountll(t.flip & t.value & up)) {
            keeps_spin = false;
            break;
        }
    }
    // Without spin mixing every spin-up count is a block of its own; all of
    // them are searched, since the lowest state may lie in any. When the
    // operator also commutes with S+ (and so, being Hermitian, with S- and
    // S^2), every multiplet reaches the smallest |Sz|, so that block alone
    // holds the lowest state. A commutator of total weight eps (rounding
    // residue) puts the operator within 2*sqrt(2)*pi*eps of a spin scalar, so
    // the answer moves by at most 18*eps. Measured on the scaled operator,
    // the tolerance is relative to the operator's scale; it never exceeds
    // 1e-10 in the operator's own units, which large operators always had.
    const double spin_tol = std::ldexp(kSpinTol, -std::max(unit, 0));
    std::vector<std::vector<int>> solves;
    if (keeps_spin && internal::commutes_with_spin_raising(h, spin_tol)) {
        solves.push_back({(n_elec + 1) / 2});
    } else if (keeps_spin) {
        for (int nu = lo; nu <= hi; ++nu) solves.push_back({nu});
    } else {
        solves.emplace_back();
        for (int nu = lo; nu <= hi; ++nu) solves.back().push_back(nu);
    }
    std::vector<int> to(n);
    for (int p = 0; p < n; ++p) to[p] = p % 2 == 0 ? p / 2 : split.n_up_modes + p / 2;
    const Operator blocked = h.relabeled(to);
    const bool real = blocked.is_real();
    check_memory(n, n_elec, solves, real);
    double lowest = std::numeric_limits<double>::infinity();
    for (const auto& counts : solves) {
        BlockSolve b = internal::solve_block(blocked, unit, n_elec, counts, interrupt, options);
        lowest = std::min(lowest, b.energy);
        b.energy = std::ldexp(b.energy, unit);
        b.residual = std::ldexp(b.residual, unit);
        b.tolerance = std::ldexp(b.tolerance, unit);
        out.blocks.push_back(std::move(b));
    }
    out.energy = unscaled_energy(lowest, unit, n_elec, n);
    return out;
}

double lowest_eigenvalue(const Operator& op, int n_elec, Interrupt interrupt) {
    return solve_sector(op, n_elec, std::move(interrupt)).energy;
}

}  // namespace tesvar::core::detspace
