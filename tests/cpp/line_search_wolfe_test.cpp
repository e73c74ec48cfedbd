// The Wolfe line search on scripted one-dimensional functions: accepted steps,
// the number of evaluations, the trial sequence and the fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "line_search_wolfe.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Scripted {
  double (*f)(double);
  double (*g)(double);
};

struct Case {
  const char* name;
  Scripted phi;
  double t0;
  double expected_step;
  bool expected_recompute;
  size_t expected_evaluations;
};

double quadratic(double t) { return (t - 0.7) * (t - 0.7) + 3.0; }
double quadratic_slope(double t) { return 2 * (t - 0.7); }
double linear(double t) { return 5.0 - 2 * t; }
double linear_slope(double) { return -2.0; }
double rising(double t) { return 1.0 + t; }
double rising_slope(double) { return 1.0; }
double flat(double) { return 1.0; }
double flat_slope(double) { return 0.0; }

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineSearchWolfeTest : public ::testing::TestWithParam<Case> {};

TEST_P(LineSearchWolfeTest, ReturnsTheExpectedStepAfterTheExpectedEvaluations) {
  const Case c = GetParam();
  std::vector<double> trials;
  const double f0 = c.phi.f(0.0), dg0 = c.phi.g(0.0);
  const LineSearchResult r = line_search_wolfe(f0, dg0, c.t0, [&](double t) {
    trials.push_back(t);
    return LineSearchEvaluation{c.phi.f(t), c.phi.g(t)};
  });
  EXPECT_DOUBLE_EQ(r.step, c.expected_step);
  EXPECT_EQ(r.recompute, c.expected_recompute);
  EXPECT_EQ(trials.size(), c.expected_evaluations);
}

INSTANTIATE_TEST_SUITE_P(
    ScriptedFunctions, LineSearchWolfeTest,
    ::testing::Values(
        // The first trial already meets both strong Wolfe conditions.
        Case{"QuadraticWithMinimizerAt0_7", {quadratic, quadratic_slope}, 1.0, 1.0, false, 1},
        // |g| = 2 > 0.9 * 2 at t = 1: extrapolate to the maximum step, which is accepted there.
        Case{"LinearDescent", {linear, linear_slope}, 1.0, 2.0, false, 2},
        // Not a descent direction: nothing is evaluated.
        Case{"AscentDirection", {rising, rising_slope}, 0.8, 0.8, true, 0},
        // dg0 = 0: a zero slope with no increase passes at once.
        Case{"ZeroSlopeEverywhere", {flat, flat_slope}, 0.5, 0.5, false, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LineSearchWolfeTest, NaNEverywhereShrinksBySevenTwelfthsAndFallsBackAfterTwentyEvaluations) {
  std::vector<double> trials;
  const LineSearchResult r = line_search_wolfe(1.0, -1.0, 1.0, [&](double t) {
    trials.push_back(t);
    return LineSearchEvaluation{kNaN, kNaN};
  });
  ASSERT_EQ(trials.size(), 20u);
  EXPECT_EQ(trials[0], 1.0);
  EXPECT_EQ(trials[1], 0.5);
  for (size_t k = 2; k < trials.size(); ++k) EXPECT_DOUBLE_EQ(trials[k], 0.5833333333333334 * trials[k - 1]) << k;
  EXPECT_TRUE(r.recompute);
  EXPECT_EQ(r.step, trials.back());
}

TEST(LineSearchWolfeTest, ZeroInitialSlopeAcceptsOnlyAnExactlyZeroTrialSlope) {
  // With dg0 = 0 the curvature bound is -0: a decrease with a tiny slope is
  // not enough, the same decrease with slope 0 is.
  const std::vector<LineSearchEvaluation> script = {{-1.0, 1e-12}, {-1.0, 0.0}};
  size_t calls = 0;
  const LineSearchResult r = line_search_wolfe(0.0, 0.0, 1.0, [&](double) { return script.at(calls++); });
  EXPECT_EQ(calls, 2u);
  EXPECT_FALSE(r.recompute);
}

TEST(LineSearchWolfeTest, AcceptedStepsSatisfyTheStrongWolfeConditions) {
  // Quartic-like profiles with minimizers inside and beyond the first trial.
  for (double minimizer : {0.05, 0.3, 0.9, 1.6}) {
    auto f = [&](double t) { return std::pow(t - minimizer, 4) + 0.5 * (t - minimizer) * (t - minimizer); };
    auto g = [&](double t) { return 4 * std::pow(t - minimizer, 3) + (t - minimizer); };
    const double f0 = f(0), dg0 = g(0);
    const LineSearchResult r =
        line_search_wolfe(f0, dg0, 1.0, [&](double t) { return LineSearchEvaluation{f(t), g(t)}; });
    ASSERT_FALSE(r.recompute) << minimizer;
    EXPECT_LE(f(r.step), f0 + 1e-4 * r.step * dg0) << minimizer;
    EXPECT_LE(std::fabs(g(r.step)), 0.9 * std::fabs(dg0)) << minimizer;
  }
}

// Near the solution f(t) - f0 is rounding: a quadratic profile whose change
// along the step (1e-19) is far below the noise added to each value, with
// exact slopes. On values the decrease test would pass or fail by chance; the
// slopes decide whether the first trial, at the minimizer, is taken.
struct NoisyCase {
  const char* name;
  double noise;      // added to every trial value
  double curvature;  // slope at t: dg0 * (1 - curvature * t)
  bool taken_at_once;
};

void PrintTo(const NoisyCase& c, std::ostream* os) { *os << c.name; }

class RoundingLevelTest : public ::testing::TestWithParam<NoisyCase> {};

TEST_P(RoundingLevelTest, SlopesDecideWhenTheChangeIsRounding) {
  const NoisyCase c = GetParam();
  const double f0 = -0.04, dg0 = -1e-19;
  size_t evaluations = 0;
  const LineSearchResult r = line_search_wolfe(f0, dg0, 1.0, [&](double t) {
    ++evaluations;
    return LineSearchEvaluation{f0 + c.noise, dg0 * (1 - c.curvature * t)};
  });
  EXPECT_EQ(evaluations == 1 && !r.recompute && r.step == 1.0, c.taken_at_once);
}

INSTANTIATE_TEST_SUITE_P(
    NoisyQuadratics, RoundingLevelTest,
    ::testing::Values(
        // Values a few ulps above f0: the slope at the minimizer decides.
        NoisyCase{"RoundingAboveF0", 4e-17, 1.0, true},
        // The same below f0: the strong Wolfe test itself passes.
        NoisyCase{"RoundingBelowF0", -4e-17, 1.0, true},
        // A rise of 2.5e-12 |f0| is no longer rounding: the decrease test rules.
        NoisyCase{"RiseBeyondRounding", 1e-13, 1.0, false},
        // Slope unchanged along the step (no curvature seen): not a step to take.
        NoisyCase{"NoCurvature", 4e-17, 0.0, false}),
    [](const ::testing::TestParamInfo<NoisyCase>& info) { return std::string(info.param.name); });

struct CubicCase {
  double x1, x2, f1, f2, g1, g2;
  double expected;
  bool expected_ok;
};

class CubicMinimizerTest : public ::testing::TestWithParam<CubicCase> {};

TEST_P(CubicMinimizerTest, Examples) {
  const CubicCase c = GetParam();
  bool ok = !c.expected_ok;
  EXPECT_NEAR(cubic_minimizer(c.x1, c.x2, c.f1, c.f2, c.g1, c.g2, ok), c.expected, 1e-12);
  EXPECT_EQ(ok, c.expected_ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CubicMinimizerTest,
    ::testing::Values(
        // A = 0, B = 1, C = -1: the quadratic case, minimizer 0.5.
        CubicCase{0, 1, 0, 0, -1, 1, 0.5, true},
        // x^3 + x^2 - x on [0, 1]: local minimizer at 1/3.
        CubicCase{0, 1, 0, 1, -1, 4, 1.0 / 3.0, true},
        // x^3 + x^2 + 3x is monotone: no real critical point (q > 1), x2 is returned.
        CubicCase{0, 1, 0, 5, 3, 8, 1.0, false},
        // A concave quadratic (h * B < 0): no minimizer, x2 is returned.
        CubicCase{0, 1, 0, -1, 0, -2, 1.0, false}));

}  // namespace
