#include "line_search_wolfe.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kSufficientDecrease = 1e-4;
constexpr double kCurvature = 0.9;
constexpr double kMinStep = 1e-10;
constexpr double kMaxStep = 2.0;
constexpr int kMaxEvaluations = 20;
constexpr double kExtrapolation = 1.1;
constexpr double kBracketShrink = 0.66;
constexpr double kShrinkCap = 0.5833333333333334;  // 7/12
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Changes of the objective within this fraction of |f0| are rounding: the
// objective sums n * m terms, whose rounding reaches a few thousand ulps of the
// total, and this is well above that and still far below any real decrease the
// search must tell apart.
constexpr double kRoundingLevel = 1e-12;

// The interval [al, au] with the auxiliary function's values and slopes at its ends.
struct Bracket {
  double al, fl, gl;
  double au, fu, gu;
};

// Next trial for the trial (t, psi, dpsi), which lies above the lower end's
// value (case A) or not (case C).
double select_step(const Bracket& b, double t, double psi, double dpsi) {
  if (b.al == b.au) return b.al;
  if (!is_finite(psi) || !is_finite(dpsi)) return (t + b.al) * 0.5;

  const double h = t - b.al;
  bool ok = false;
  const double ac = cubic_minimizer(b.al, t, b.fl, psi, b.gl, dpsi, ok);
  if (psi > b.fl) {
    // Quadratic through the lower end's value and slope and the trial's value.
    const double aq = ((0.5 * h) * b.gl / ((b.fl - psi) + b.gl * h)) * h + b.al;
    if (!ok) return aq;
    return std::fabs(aq - b.al) > std::fabs(ac - b.al) ? ac : (aq + ac) * 0.5;
  }

  const double as = (b.gl / (b.gl - dpsi)) * h + b.al;  // secant on the slopes
  if (b.gl * dpsi < 0) return std::fabs(ac - t) >= std::fabs(as - t) ? ac : as;

  const double bound = (b.au - t) * kBracketShrink + t;
  if (std::fabs(dpsi) < std::fabs(b.gl)) {
    double r = as;
    if (ok && (ac - t) * h > 0 && std::fabs(ac - t) < std::fabs(as - t)) r = ac;
    return t > b.al ? min_of(r, bound) : max_of(r, bound);
  }
  if (!is_finite(b.au) || !is_finite(b.fu) || !is_finite(b.gu)) return h * kExtrapolation + t;
  bool upper_ok = false;
  const double ae = cubic_minimizer(t, b.au, psi, b.fu, dpsi, b.gu, upper_ok);
  return t > b.al ? min_of(ae, bound) : max_of(ae, bound);
}

}  // namespace

double cubic_minimizer(double x1, double x2, double f1, double f2, double g1, double g2, bool& ok) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  const double h = x2 - x1;
  const double s = x1 + x2;
  // h^3 times the coefficients of x^3, x^2 and x of the interpolating cubic.
  const double A = (g1 + g2) * h - 2 * (f2 - f1);
  const double B = ((g2 - g1) * (h * h) - (3 * s) * A) * 0.5;
  const double C = (h * h) * (f2 - f1) - s * B - (x1 * s + x2 * x2) * A;

  if (std::fabs(B) * kEpsilon > std::fabs(A) || std::fabs(C) * kEpsilon > std::fabs(A)) {
    ok = h * B > 0;
    return ok ? (-0.5 * C) / B : x2;
  }
  const double p = B / (3 * A);
  const double r = C / B;
  const double q = r / p;
  ok = q <= 1;
  if (!ok) return x2;

  double r1, r2;
  if (std::fabs(p) >= std::fabs(r)) {
    const double u = std::sqrt(1 - q) + 1;
    r1 = -r / u;
    r2 = -p * u;
  } else {
    const double tau = std::sqrt(std::fabs(r)) * std::sqrt(std::fabs(p)) * std::sqrt(1 - p / r);
    r1 = tau - p;
    r2 = -p - tau;
  }
  return h * A > 0 ? max_of(r1, r2) : min_of(r1, r2);
}

LineSearchResult line_search_wolfe(double f0, double dg0, double t0,
                                   const std::function<LineSearchEvaluation(double)>& evaluate) {
  if (dg0 > 0) return {t0, true};  // not a descent direction

  // psi(t) = f(t) - f0 - test_decr * t: sufficient decrease holds where psi <= 0.
  const double test_decr = kSufficientDecrease * dg0;
  const double test_curv = -kCurvature * dg0;
  const double rounding = kRoundingLevel * std::fabs(f0);
  Bracket b{0.0, 0.0, (1 - kSufficientDecrease) * dg0, kInfinity, kInfinity, kInfinity};
  double width = kInfinity;
  bool brackt = false;
  bool shrink = true;
  bool bisect_pending = false;
  double t = t0;
  double change = 0.0;  // f(t) - f0 of the last trial

  for (int evaluation = 0; evaluation < kMaxEvaluations; ++evaluation) {
    const LineSearchEvaluation e = evaluate(t);
    // Near the solution f - f0 is lost in rounding, so every test and
    // interpolation on values would decide by chance, while the slopes are
    // still accurate. There the change is taken from the slopes (trapezoid
    // rule, exact for a quadratic): the decrease test then becomes the
    // approximate Wolfe condition of Hager and Zhang, e.derivative <=
    // (2e-4 - 1) dg0, and the bracketing follows the slopes.
    change = e.objective - f0;
    if (std::fabs(change) <= rounding) change = t * (0.5 * (dg0 + e.derivative));
    const double psi = change - test_decr * t;
    const double dpsi = e.derivative - test_decr;

    if (psi <= 0 && std::fabs(e.derivative) <= test_curv) return {t, false};
    if (t <= kMinStep && (psi > 0 || dpsi >= 0)) return {t, false};
    if (t >= kMaxStep && psi <= 0 && dpsi < 0) return {t, false};

    if (shrink && psi <= 0 && dpsi < 0) shrink = false;

    if (psi <= b.fl && dpsi * (b.al - t) > 0) {
      // Still descending beyond the lower end: extrapolate.
      const double next = min_of((t - b.al) * kExtrapolation + t, kMaxStep);
      b.al = t, b.fl = psi, b.gl = dpsi;
      t = next;
      if (!brackt) continue;
    } else {
      double c = select_step(b, t, psi, dpsi);
      c = min_of(kMaxStep, max_of(kMinStep, c));
      if (shrink) c = min_of(max_of(kShrinkCap * t, kMinStep), c);
      if (psi > b.fl) {
        b.au = t, b.fu = psi, b.gu = dpsi;
      } else {
        b.au = b.al, b.fu = b.fl, b.gu = b.gl;
        b.al = t, b.fl = psi, b.gl = dpsi;
      }
      t = c;
      if (!brackt && (!(min_of(b.au, b.al) >= kMinStep) || !(max_of(b.au, b.al) <= kMaxStep))) continue;
    }

    // Bisect when two steps in a row did not shrink the bracket enough.
    const double w = std::fabs(b.au - b.al);
    if (!is_finite(width) || !(w > kBracketShrink * width)) {
      bisect_pending = false;
    } else if (!bisect_pending) {
      bisect_pending = true;
    } else {
      bisect_pending = false;
      t = (b.au + b.al) * 0.5;
    }
    width = w;
    brackt = true;
  }

  const double psi_last = change - test_decr * t;
  if (b.fl >= psi_last) return {t, false};
  if (b.al <= 0) return {t0, true};
  return {b.al, true};
}
