// The O(n + m) kernels of the SPLR iteration, the line search, the low-rank
// update and the vector primitives, as plain loops on the calling thread: at
// these sizes a loop is done before another thread could join it.
#include <algorithm>
#include <cmath>

#include "host_kernels.h"
#include "parallel.h"
#include "simd.h"  // last: these loops use FMA too

namespace host_kernels {
// Computes the gradients, objectives, reductions and vector updates that surround the plan pass.
// Coordinates run over n rows, then m - 1 free columns, N = n + m - 1 in all, with the last
// column's coordinate held fixed at index N. obj_grad and line_search_objective share one loop
// over the plan's row and column sums and differ in the weight they pass. Reductions end either in
// write_partials, which overwrites the block partials, or in atomicAdd, which adds to what the
// result already holds.
inline namespace HOST_KERNELS_ISA {

namespace {

// What the objective and the line search share: the gradient over the free
// coordinates into grad, f = reg * (plan mass) - x . ab, and the sum of
// g_k * weight[k], with the gradient itself as the weight when weight is null.
struct ObjectiveSums {
  double objective;
  // The squared gradient norm when weight is null, the derivative along direc in the line search.
  double weighted;
};

ObjectiveSums objective_and_gradient(const double* ab, const double* x, const double* Trowsums,
                                     const double* Tcolsums, const double* weight, double reg, int n, int m,
                                     double* grad) {
  const long long N = static_cast<long long>(n) + m - 1;
  double dot = 0.0;   // x . ab, the fixed coordinate included
  double sumT = 0.0;  // plan mass, from the row sums
  double weighted = 0.0;
  // Runs one step past the free coordinates: index N still counts in x . ab but has no gradient
  // entry, so grad and weight need only N elements.
  for (long long k = 0; k < n + m; ++k) {
    dot = std::fma(x[k], ab[k], dot);
    if (k < N) {
      const double s = k < n ? Trowsums[k] : Tcolsums[k - n];
      const double g = s - ab[k];
      grad[k] = g;
      // Row sums already cover all m columns, so adding the column sums as well would count the
      // mass twice.
      if (k < n) sumT += s;
      weighted = std::fma(g, weight != nullptr ? weight[k] : g, weighted);
    }
  }
  // With reg = 0.5, mass 4 and x . ab = 3 this gives 0.5 * 4 - 3 = -1.
  return {std::fma(reg, sumT, -dot), weighted};
}

// x . y in index order, fused as the kernels accumulate.
double dot(const double* x, const double* y, int n) {
  // Each term depends on the running sum, so splitting or reordering the loop could change the
  // last bits; n = 0 gives 0.
  double sum = 0.0;
  for (long long i = 0; i < n; ++i) sum = std::fma(x[i], y[i], sum);
  return sum;
}

}  // namespace

void obj_grad(const HostLaunch& shape, const double* ab, const double* x, const double* Trowsums,
              const double* Tcolsums, double reg, int n, int m, bool compute_gnorm, double* grad, double* partial_obj,
              double* partial_gnorm2) {
  const ObjectiveSums sums = objective_and_gradient(ab, x, Trowsums, Tcolsums, nullptr, reg, n, m, grad);
  write_partials(partial_obj, shape.grid.x, sums.objective);
  // Without compute_gnorm, partial_gnorm2 is left untouched, although the sum has been computed.
  if (compute_gnorm) write_partials(partial_gnorm2, shape.grid.x, sums.weighted);
}

void shift_gamma(const HostLaunch&, double* x, int n, int m) {
  const long long last = static_cast<long long>(n) + m - 1;
  // Moves gamma from the columns to the rows, which keeps x[i] + x[n + j] the same for the free
  // columns. With n = 1, m = 2 and x = (1, 5, 2), the result is (3, 3, 2): 1 + 5 and 3 + 3 are
  // both 6. x[last] itself is not changed.
  const double gamma = x[last];
  for (long long k = 0; k < last; ++k) x[k] = k < n ? x[k] + gamma : x[k] - gamma;
}

void write_diagonal(const HostLaunch&, const double* Trowsums, const double* Tcolsums, double shift, int n, int m,
                    double* val, int* flat) {
  const int N = n + m - 1;
  for (int k = 0; k < N; ++k) {
    val[k] = (k < n ? Trowsums[k] : Tcolsums[k - n]) + shift;
    // Since N + 1 = n + m, one product gives the row-major index of the diagonal: for n = 2, m =
    // 3, k = 3 it is 15 = 3 * 4 + 3. The largest index is N * N - 1, which fits an int up to N =
    // 46340.
    flat[k] = k * (n + m);  // k * N + k
  }
}

void extract_columns_and_count(const HostLaunch&, const int* flat, int* colind, int* counts, int nnz, int N) {
  for (int e = 0; e < nnz; ++e) {
    // Undoes the row * N + column encoding: 11 with N = 4 is row 2, column 3. Counts are
    // incremented, not reset, so the caller must supply them zeroed.
    const int r = flat[e] / N;
    colind[e] = flat[e] - r * N;
    ++counts[r];
  }
}

void line_search_trial_point(const HostLaunch&, const double* x, const double* direc, double step, int n, int m,
                             double* x_trial, double* sums) {
  const long long N = static_cast<long long>(n) + m - 1;
  for (long long k = 0; k < n + m; ++k) {
    // The fixed coordinate becomes 0 whatever x holds there, and direc is never read at index N.
    x_trial[k] = k < N ? std::fma(step, direc[k], x[k]) : 0.0;
    // Cleared here because plan_pass accumulates into its row and column sums.
    sums[k] = 0.0;
  }
}

void line_search_objective(const HostLaunch& shape, const double* ab, const double* x_trial, const double* direc,
                           const double* Trowsums, const double* Tcolsums, double reg, int n, int m, double* grad,
                           double* partial_obj, double* partial_dirderiv) {
  // Passing direc as the weight turns the weighted sum into the directional derivative at the
  // trial point.
  const ObjectiveSums sums = objective_and_gradient(ab, x_trial, Trowsums, Tcolsums, direc, reg, n, m, grad);
  write_partials(partial_obj, shape.grid.x, sums.objective);
  write_partials(partial_dirderiv, shape.grid.x, sums.weighted);
}

void low_rank_pairs(const HostLaunch& shape, const double* g_new, const double* g_old, const double* x_new,
                    const double* x_old, double* y, double* s, double* partial_ys, double* partial_yy, int N) {
  double ys = 0.0;
  double yy = 0.0;
  for (long long k = 0; k < N; ++k) {
    // The changes in gradient and iterate are formed once, then stored and fed to both dot
    // products in the same pass.
    const double y_k = g_new[k] - g_old[k];
    const double s_k = x_new[k] - x_old[k];
    y[k] = y_k;
    s[k] = s_k;
    ys = std::fma(y_k, s_k, ys);
    yy = std::fma(y_k, y_k, yy);
  }
  write_partials(partial_ys, shape.grid.x, ys);
  write_partials(partial_yy, shape.grid.x, yy);
}

void search_direction_dots(const HostLaunch& shape, const double* s, const double* grad, const double* y,
                           const double* Hinv_y, const double* direc, double* partial_sg, double* partial_yw,
                           double* partial_yu, int N) {
  double sg = 0.0;
  double yw = 0.0;
  double yu = 0.0;
  for (long long k = 0; k < N; ++k) {
    sg = std::fma(s[k], grad[k], sg);
    yw = std::fma(y[k], Hinv_y[k], yw);
    yu = std::fma(y[k], direc[k], yu);
  }
  write_partials(partial_sg, shape.grid.x, sg);
  write_partials(partial_yw, shape.grid.x, yw);
  write_partials(partial_yu, shape.grid.x, yu);
}

void update_direction(const HostLaunch&, const double* s, const double* Hinv_y, double c1, double c2, double* direc,
                      int N) {
  // The scaled difference is formed before direc is added; regrouping could change the last bits.
  // With c1 = 2, s = 3, c2 = 0.5, Hinv_y = 4 and direc = 1 the result is (6 - 2) + 1 = 5.
  for (long long k = 0; k < N; ++k) direc[k] = std::fma(c1, s[k], -(c2 * Hinv_y[k])) + direc[k];
}

void log_vector(const HostLaunch&, const double* x, double* out, int n) {
  // The std:: prefix matters: an unqualified log could pick the vector version from simd.h. A zero
  // entry gives -inf and a negative one NaN.
  for (long long i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

void scale_in_place(const HostLaunch&, double s, double* x, int n) {
  for (long long i = 0; i < n; ++i) x[i] = x[i] * s;
}

void axpy(const HostLaunch&, const double* x, const double* y, double s, double* out, int n) {
  // The factor s scales x, not y. Each element is read before its slot is written, so out may be
  // the same array as x or y.
  for (long long i = 0; i < n; ++i) out[i] = std::fma(x[i], s, y[i]);
}

void squared_l2_distance(const HostLaunch&, const double* x, const double* y, double* result, int n) {
  double sum = 0.0;
  for (long long i = 0; i < n; ++i) {
    const double d = x[i] - y[i];
    sum = std::fma(d, d, sum);
  }
  // Adds to the existing value, so result must hold 0 beforehand to end up as the distance alone.
  atomicAdd(result, sum);
}

void squared_l2_norm(const HostLaunch&, const double* x, double* result, int n) { atomicAdd(result, dot(x, x, n)); }

void dot_product(const HostLaunch&, const double* x, const double* y, double* result, int n) {
  atomicAdd(result, dot(x, y, n));
}

void block_squared_l2_norm(const HostLaunch& shape, const double* x, double* partials, int n) {
  write_partials(partials, shape.grid.x, dot(x, x, n));
}

void block_dot_product(const HostLaunch& shape, const double* x, const double* y, double* partials, int n) {
  write_partials(partials, shape.grid.x, dot(x, y, n));
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
