// The memory a block's solve is reckoned to take against what it allocates:
// every allocation of this test program is counted, and the peak a solve
// reaches above what was live before it must lie within the estimate and no
// more than a tenth below it. A guard that leaves out any part of the
// working set is below the count; one that counts too much is above it.
// Then the guard itself: a dense block beyond the address space left is
// refused by name, never by running out.
#include "tesvar/core/detspace/detspace.hpp"
#include "../../src/detspace/detspace_internal.hpp"
#include "common/address_space.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

using namespace tesvar::core;
using namespace tesvar::core::detspace;

namespace {

// Bytes requested through operator new and not yet given back, and their
// peak. The size of each block sits in a header before it, so that a delete
// without a size subtracts it too.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + kHeader);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    live_bytes += n;
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
    return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - kHeader;
    live_bytes -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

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

Measured solve_counted(const Operator& h, int n_elec) {
    const std::vector<int> counts = every_up_count(h.n_modes(), n_elec);
    Interrupt none;
    const SolveOptions options;
    internal::binomial(0, 0);  // its table is built once per process, not per solve
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    BlockSolve b = internal::solve_block(h, 0, n_elec, counts, none, options);
    return {std::move(b), static_cast<double>(peak_bytes - before)};
}

}  // namespace

TEST(DetspaceMemory, EstimateBoundsWhatTheSolveAllocates) {
    const struct {
        int n, n_elec;
        bool real;
        std::size_t determinants;
        SolvePath path;
    } cases[] = {
        {12, 5, true, 792, SolvePath::kDense},
        {12, 4, false, 495, SolvePath::kDense},
        {16, 7, true, 11440, SolvePath::kIterative},
        {16, 7, false, 11440, SolvePath::kIterative},
    };
    for (const auto& c : cases) {
        const Measured m = solve_counted(spin_mixing(c.n, 7, c.real), c.n_elec);
        const std::string label = std::to_string(c.determinants) + (c.real ? " real" : " complex");
        ASSERT_EQ(m.block.determinants, c.determinants) << label;
        ASSERT_EQ(m.block.path, c.path) << label;
        // The iteration's peak is its full subspace, which a search of this
        // length reaches.
        if (c.path == SolvePath::kIterative) {
            EXPECT_GT(m.block.iterations, 24) << label;
        }
        EXPECT_LE(m.peak, m.block.memory) << label;
        EXPECT_LE(m.block.memory, 1.10 * m.peak) << label;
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
