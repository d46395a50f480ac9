// The memory a block's solve is reckoned to take against what it allocates:
// every allocation of this test program is counted, and the peak a solve
// reaches above what was live before it is set beside the estimate. A guard
// that leaves out any part of the working set is below the count; one that
// counts too much is above it. Then the guard itself: a dense block, or the
// dense solve a failed iteration falls back to, beyond the address space
// left is refused by name, never by running out.
#include "tesvar/core/detspace/detspace.hpp"
#include "../../src/detspace/detspace_internal.hpp"
#include "common/address_space.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tesvar::core;
using namespace tesvar::core::detspace;

namespace {

// Bytes requested through operator new and not yet given back, and their
// peak. The size of each block sits in a header before it, so that a delete
// without a size subtracts it too; a block aligned beyond the default has a
// header of its alignment. Every form of new and delete is replaced, the
// nothrow and aligned ones too: a form left to the runtime (or to a
// sanitizer, which replaces them all) would hand out blocks without the
// header, or be handed blocks with one.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t header_for(std::size_t align) { return align > kHeader ? align : kHeader; }

// Nothing when the memory cannot be had.
void* counted_alloc(std::size_t n, std::size_t align = kHeader) noexcept {
    const std::size_t header = header_for(align);
    if (n > std::numeric_limits<std::size_t>::max() - 2 * header) return nullptr;
    void* p = header == kHeader ? std::malloc(n + header)
                                : std::aligned_alloc(header, (n + header + header - 1) / header * header);
    if (p == nullptr) return nullptr;
    *static_cast<std::size_t*>(p) = n;
    live_bytes += n;
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
    return static_cast<char*>(p) + header;
}

void* counted_or_throw(std::size_t n, std::size_t align = kHeader) {
    void* p = counted_alloc(n, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void counted_free(void* p, std::size_t align = kHeader) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - header_for(align);
    live_bytes -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

std::size_t size_of(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

void* operator new(std::size_t n) { return counted_or_throw(n); }
void* operator new[](std::size_t n) { return counted_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_or_throw(n, size_of(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_or_throw(n, size_of(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, size_of(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, size_of(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t a) noexcept { counted_free(p, size_of(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { counted_free(p, size_of(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { counted_free(p, size_of(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { counted_free(p, size_of(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { counted_free(p, size_of(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
    counted_free(p, size_of(a));
}

namespace {

// Random one-body terms and a hopping chain on n spin-orbitals, with a
// spin flip that joins every spin block into one, real or complex.
Operator spin_mixing(int n, unsigned seed, bool real) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    TermList t;
    for (int p = 0; p < n; ++p) t.push_back({{{p, 1}, {p, 0}}, u(rng)});
    for (int p = 0; p + 2 < n; ++p) {
        for (int q : {p + 1, p + 2}) {
            const Complex c(u(rng), real ? 0.0 : u(rng));
            t.push_back({{{p, 1}, {q, 0}}, c});
            t.push_back({{{q, 1}, {p, 0}}, std::conj(c)});
        }
    }
    t.push_back({{{0, 1}, {3, 1}, {5, 0}, {2, 0}}, 0.4});
    t.push_back({{{2, 1}, {5, 1}, {3, 0}, {0, 0}}, 0.4});
    return Operator(t, n).hermitian_part();
}

// Random one- and two-body terms (spin-mixing, in any order) on n
// spin-orbitals: term tables of thousands of entries and many tasks.
Operator two_body(int n, int n_terms, unsigned seed, bool real) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> mode(0, n - 1);
    TermList t;
    for (int p = 0; p < n; ++p) t.push_back({{{p, 1}, {p, 0}}, u(rng)});
    for (int k = 0; k < n_terms; ++k) {
        const int p = mode(rng), q = mode(rng), r = mode(rng), s = mode(rng);
        t.push_back({{{p, 1}, {q, 1}, {r, 0}, {s, 0}}, Complex(u(rng), real ? 0.0 : u(rng))});
    }
    return Operator(t, n).hermitian_part();
}

std::vector<int> every_up_count(int n, int n_elec) {
    const SpinSplit split = spin_split(n);
    std::vector<int> counts;
    for (int nu = std::max(0, n_elec - split.n_down_modes); nu <= std::min(n_elec, split.n_up_modes); ++nu)
        counts.push_back(nu);
    return counts;
}

struct Measured {
    BlockSolve block;
    double peak;  // bytes above what was live before
};

Measured solve_counted(const Operator& h, int n_elec, const std::vector<int>& counts) {
    Interrupt none;
    const SolveOptions options;
    internal::binomial(0, 0);  // its table is built once per process, not per solve
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    BlockSolve b = internal::solve_block(h, 0, n_elec, counts, none, options);
    return {std::move(b), static_cast<double>(peak_bytes - before)};
}

}  // namespace

TEST(DetspaceMemory, EveryFormOfNewIsCounted) {
    // The forms the solve reaches through the standard library (a stable
    // sort's buffer comes from nothrow new) and the aligned ones, each back
    // to where it started once deleted.
    struct alignas(64) Wide {
        double x[8];
    };
    const std::size_t before = live_bytes;
    char* plain = new char[100];
    EXPECT_EQ(live_bytes, before + 100);
    char* quiet = new (std::nothrow) char[40];
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(live_bytes, before + 140);
    auto wide = std::make_unique<Wide>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
    EXPECT_EQ(live_bytes, before + 140 + sizeof(Wide));
    Wide* quiet_wide = new (std::nothrow) Wide[3];
    ASSERT_NE(quiet_wide, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(quiet_wide) % 64, 0u);
    delete[] quiet_wide;
    wide.reset();
    delete[] quiet;
    delete[] plain;
    EXPECT_EQ(live_bytes, before);
    {
        std::vector<std::size_t> order(1000);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 7919) % order.size();
        std::stable_sort(order.begin(), order.end());
    }
    EXPECT_EQ(live_bytes, before);
}

TEST(DetspaceMemory, EstimateBoundsWhatTheSolveAllocates) {
    // What the estimate may hold beyond the peak: nothing for a dense block;
    // for the iteration, the last slot of its subspace (a vector and its
    // product), since a restart comes before a step could fill it, and the
    // small matrices of a Rayleigh-Ritz step, which are not held while a
    // product is formed. Within half a sector vector of that, so that a
    // vector left out of the estimate, or held at the peak besides what it
    // counts, shows. Where building the tables (the grouped terms, a task's
    // maps, the old storage of a growing array) outweighs the solve, the
    // construction's growth is bounded more loosely.
    const struct {
        const char* name;
        Operator h;
        int n_elec;
        std::vector<int> counts;
        std::size_t determinants;
        SolvePath path;
        bool tables_outweigh_the_solve;
    } cases[] = {
        {"spin-mixing chain, real", spin_mixing(12, 7, true), 5, every_up_count(12, 5), 792, SolvePath::kDense,
         false},
        {"spin-mixing chain, complex", spin_mixing(12, 7, false), 4, every_up_count(12, 4), 495,
         SolvePath::kDense, false},
        // Tables of a few MiB, as large as the iteration's vectors; every
        // spin block.
        {"two-body, real", two_body(16, 1500, 5, true), 7, every_up_count(16, 7), 11440, SolvePath::kIterative,
         false},
        {"two-body, complex", two_body(16, 1500, 5, false), 7, every_up_count(16, 7), 11440,
         SolvePath::kIterative, false},
        // Two spin-up electrons of ten: rows of 210 spin-down strings, whose
        // gathered runs are worth more than a sector vector.
        {"two-body, one spin block", two_body(20, 3000, 5, true), 8, {2}, 9450, SolvePath::kIterative, false},
        // Thousands of terms on a block of a few determinants.
        {"two-body, one electron", two_body(24, 6000, 5, true), 1, every_up_count(24, 1), 24, SolvePath::kDense,
         true},
        {"two-body, two electrons", two_body(20, 4000, 5, true), 2, every_up_count(20, 2), 190,
         SolvePath::kDense, true},
    };
    for (const auto& c : cases) {
        const Measured m = solve_counted(c.h, c.n_elec, c.counts);
        const double vector = static_cast<double>(c.determinants) * (c.h.is_real() ? sizeof(double) : sizeof(Complex));
        ASSERT_EQ(m.block.determinants, c.determinants) << c.name;
        ASSERT_EQ(m.block.path, c.path) << c.name;
        // The iteration's peak is its fullest subspace, which a search of
        // this length reaches.
        if (c.path == SolvePath::kIterative) {
            EXPECT_GT(m.block.iterations, 24) << c.name;
        }
        const double unused = c.path == SolvePath::kIterative ? 2 * vector : 0.0;
        EXPECT_LE(m.peak + unused, m.block.memory) << c.name;
        if (c.tables_outweigh_the_solve) {
            EXPECT_LE(m.block.memory, 1.10 * m.peak) << c.name;
        } else {
            EXPECT_LT(m.block.memory, m.peak + unused + 0.5 * vector) << c.name;
        }
    }
}

TEST(DetspaceMemory, DenseBlockBeyondTheAddressSpaceLeftIsRefusedByName) {
    // 792 determinants, real: a dense matrix of 4.8 MiB against 2 MiB left.
    const Operator h = spin_mixing(12, 7, true);
    std::string message;
    {
        tesvar::core::test::AddressSpaceRoom limit(2.0 * (1 << 20));
        if (!limit.active()) GTEST_SKIP() << "the address-space limit cannot be set this low";
        try {
            Interrupt none;
            internal::solve_block(h, 0, 5, every_up_count(12, 5), none, SolveOptions());
            message = "not refused";
        } catch (const std::length_error& e) {
            message = e.what();
        } catch (const std::bad_alloc&) {
            message = "ran out of memory";
        }
    }
    EXPECT_NE(message.find("5 electrons on 12 spin-orbitals is too large: a block of 792 determinants needs "
                           "about 5 MiB of memory"),
              std::string::npos)
        << message;
}

TEST(DetspaceMemory, DenseFallBackBeyondTheAddressSpaceLeftIsRefusedByName) {
    // 1287 determinants, real: searched iteratively (half a MiB of vectors),
    // which fails after its one iteration; the dense solve it falls back to
    // needs a 12.6 MiB matrix, against 6 MiB left.
    const Operator h = spin_mixing(13, 7, true);
    SolveOptions one;
    one.max_iterations = 1;
    std::string message;
    {
        tesvar::core::test::AddressSpaceRoom limit(6.0 * (1 << 20));
        if (!limit.active()) GTEST_SKIP() << "the address-space limit cannot be set this low";
        try {
            Interrupt none;
            internal::solve_block(h, 0, 5, every_up_count(13, 5), none, one);
            message = "not refused";
        } catch (const std::length_error& e) {
            message = e.what();
        } catch (const std::bad_alloc&) {
            message = "ran out of memory";
        }
    }
    EXPECT_NE(message.find("5 electrons on 13 spin-orbitals is too large: a block of 1287 determinants needs "
                           "about 13 MiB of memory"),
              std::string::npos)
        << message;
}
