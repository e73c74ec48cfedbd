// Strong-Wolfe line search on one-dimensional data (Moré-Thuente bracketing
// with safeguarded cubic, quadratic and secant steps). Host code only: every
// trial is evaluated by the caller's function.
#pragma once

#include <cmath>
#include <functional>
#include <limits>

// min and max as written: a NaN first operand yields the second, a NaN second
// operand is returned.
inline double min_of(double a, double b) { return a < b ? a : b; }
inline double max_of(double a, double b) { return a > b ? a : b; }
inline bool is_finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

struct LineSearchEvaluation {
  double objective;    // f(x + t d)
  double derivative;   // grad f(x + t d) . d
};

struct LineSearchResult {
  double step;
  // True when the caller must compute the point, objective and gradient at
  // `step` itself; false when the last evaluation is the result.
  bool recompute;
};

// Minimizer of the cubic with values f1, f2 and slopes g1, g2 at x1, x2; `ok`
// tells whether it exists (x2 is returned when it does not).
double cubic_minimizer(double x1, double x2, double f1, double f2, double g1, double g2, bool& ok);

// f0 = f(x), dg0 = grad f(x) . d, t0 the first trial step in [1e-10, 1].
LineSearchResult line_search_wolfe(double f0, double dg0, double t0,
                                   const std::function<LineSearchEvaluation(double)>& evaluate);
