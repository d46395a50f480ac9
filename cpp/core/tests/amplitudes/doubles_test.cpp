#include "tesvar/core/amplitudes/doubles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace tesvar::core::amplitudes;
using tesvar::core::ActiveWindow;
using tesvar::core::DoubleExcitation;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row-major tensor that owns its data, with a view over it.
struct Tensor {
    std::vector<double> data;
    AmplitudeView view;
    Tensor(std::int64_t no, std::int64_t nv, double fill = 0.0)
        : data(static_cast<std::size_t>(no * no * nv * nv), fill) {
        view.data = data.data();
        view.shape = {no, no, nv, nv};
        view.strides = {no * nv * nv, nv * nv, nv, 1};
    }
    double& operator()(std::int64_t i, std::int64_t j, std::int64_t a, std::int64_t b) {
        return data[static_cast<std::size_t>(i * view.strides[0] + j * view.strides[1] +
                                             a * view.strides[2] + b * view.strides[3])];
    }
};

// The window of an empty active space keeps every double that passes the screen.
const ActiveWindow kNoWindow(0, 0);

}  // namespace

TEST(AmplitudeScreen, Boundary) {
    struct Case { double amp, tol; bool kept; };
    const Case cases[] = {
        {0.25, 0.5, true},     // |2·amp| == tol enters
        {-0.25, 0.5, true},
        {0.25, 0.5000001, false},
        {0.0, 0.0, true},      // tol <= 0 keeps everything
        {0.0, -1.0, true},
        {kNaN, 1e9, true},     // NaN amplitude enters
        {1e-30, kNaN, true},   // NaN tol skips nothing
        {INFINITY, 1e300, true},
    };
    for (const auto& c : cases) EXPECT_EQ(passes_amplitude_screen(c.amp, c.tol), c.kept) << c.amp << " " << c.tol;
}

TEST(ScreenedDoubles, LoopOrderAndIndices) {
    // nocc = 2, nvir = 1: every ordered (i, j) with a = b = 0.
    Tensor t(2, 1, 1.0);
    const auto got = screened_opposite_spin_doubles(t.view, 0.0, kNoWindow);
    const std::vector<DoubleExcitation> want = {
        {4, 5, 0, 1}, {4, 5, 0, 3}, {4, 5, 2, 1}, {4, 5, 2, 3}};
    EXPECT_EQ(got, want);

    // nocc = 1, nvir = 2: b innermost.
    Tensor u(1, 2, 1.0);
    const std::vector<DoubleExcitation> want_u = {
        {2, 3, 0, 1}, {2, 5, 0, 1}, {4, 3, 0, 1}, {4, 5, 0, 1}};
    EXPECT_EQ(screened_opposite_spin_doubles(u.view, 0.0, kNoWindow), want_u);
}

TEST(ScreenedDoubles, ScreenReadsTheRightElement) {
    // Distinct amplitudes so that a stride mix-up keeps the wrong doubles.
    Tensor t(2, 2);
    t(0, 1, 1, 0) = 0.3;
    t(1, 0, 0, 1) = -0.3;
    t(1, 1, 1, 1) = 0.1;
    const auto got = screened_opposite_spin_doubles(t.view, 0.6, kNoWindow);
    const std::vector<DoubleExcitation> want = {{2 * 3, 2 * 2 + 1, 0, 3}, {2 * 2, 2 * 3 + 1, 2, 1}};
    EXPECT_EQ(got, want);
}

TEST(ScreenedDoubles, StridedView) {
    // The same tensor stored transposed (column-major) must give the same pool.
    Tensor t(2, 3);
    for (std::size_t k = 0; k < t.data.size(); ++k) t.data[k] = 0.01 * static_cast<double>(k % 7);
    std::vector<double> fortran(t.data.size());
    AmplitudeView f;
    f.data = fortran.data();
    f.shape = t.view.shape;
    f.strides = {1, 2, 4, 12};
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < 2; ++j)
            for (std::int64_t a = 0; a < 3; ++a)
                for (std::int64_t b = 0; b < 3; ++b)
                    fortran[static_cast<std::size_t>(i + 2 * j + 4 * a + 12 * b)] = t(i, j, a, b);
    EXPECT_EQ(screened_opposite_spin_doubles(f, 0.05, kNoWindow),
              screened_opposite_spin_doubles(t.view, 0.05, kNoWindow));
}

TEST(ScreenedDoubles, WindowRule) {
    // nocc = 2, nvir = 2, all amplitudes large.
    Tensor t(2, 2, 1.0);
    // A window over every orbital leaves nothing.
    EXPECT_TRUE(screened_opposite_spin_doubles(t.view, 0.0, ActiveWindow(0, 4)).empty());
    // Window over spatial 1, 2: doubles touching 0 or 3 survive.
    const ActiveWindow w(1, 2);
    const auto got = screened_opposite_spin_doubles(t.view, 0.0, w);
    EXPECT_EQ(got.size(), 15u);  // 16 doubles, only (i, j, a, b) = (1, 1, 0, 0) is internal
    for (const auto& d : got) EXPECT_FALSE(w.contains_all(d));
}

TEST(ScreenedDoubles, EmptyAndShortAxes) {
    Tensor none(0, 3);
    EXPECT_TRUE(screened_opposite_spin_doubles(none.view, 0.0, kNoWindow).empty());
    Tensor novir(2, 0);
    EXPECT_TRUE(screened_opposite_spin_doubles(novir.view, 0.0, kNoWindow).empty());

    // A view whose second or fourth axis is shorter than the loops need is refused.
    Tensor t(2, 2, 1.0);
    AmplitudeView short_j = t.view;
    short_j.shape[1] = 1;
    EXPECT_THROW(screened_opposite_spin_doubles(short_j, 0.0, kNoWindow), std::out_of_range);
    AmplitudeView short_b = t.view;
    short_b.shape[3] = 1;
    EXPECT_THROW(screened_opposite_spin_doubles(short_b, 0.0, kNoWindow), std::out_of_range);
    // Longer axes are fine: only the leading part is read.
    AmplitudeView long_b = t.view;
    long_b.shape[2] = 1;
    EXPECT_EQ(screened_opposite_spin_doubles(long_b, 0.0, kNoWindow).size(), 4u);
}

TEST(AllCoupledDoubles, SmallestCase) {
    // occupied {0, 1}, two spatial orbitals, window {0, 1}: one double.
    const std::vector<SpinOrbital> occ = {{0, true}, {1, true}};
    const std::vector<SpinOrbital> vir = {{2, false}, {3, false}};
    const std::vector<DoubleExcitation> want = {{2, 3, 0, 1}};
    EXPECT_EQ(all_coupled_doubles(occ, vir), want);
}

TEST(AllCoupledDoubles, OrderSpinFreedomAndInternalRule) {
    const std::vector<SpinOrbital> occ = {{0, false}, {1, true}, {2, true}};
    const std::vector<SpinOrbital> vir = {{3, true}, {4, true}, {5, false}};
    const auto got = all_coupled_doubles(occ, vir);
    // (i, j) in (0,1), (0,2), (1,2); (a, b) in (3,4), (3,5), (4,5); only
    // (1, 2, 3, 4) is wholly internal. Same-spin pairs such as 0, 2 enter.
    const std::vector<DoubleExcitation> want = {
        {3, 4, 0, 1}, {3, 5, 0, 1}, {4, 5, 0, 1},
        {3, 4, 0, 2}, {3, 5, 0, 2}, {4, 5, 0, 2},
        {3, 5, 1, 2}, {4, 5, 1, 2}};
    EXPECT_EQ(got, want);
}

TEST(AllCoupledDoubles, RepeatedEntriesEmitOnce) {
    const std::vector<SpinOrbital> occ = {{0, false}, {0, false}, {1, false}, {1, false}};
    const std::vector<SpinOrbital> vir = {{2, false}, {3, false}, {3, false}};
    const std::vector<DoubleExcitation> want = {{2, 3, 0, 1}};
    EXPECT_EQ(all_coupled_doubles(occ, vir), want);
    EXPECT_TRUE(all_coupled_doubles({{0, false}}, vir).empty());
    EXPECT_TRUE(all_coupled_doubles(occ, {}).empty());
}
