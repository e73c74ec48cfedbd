// Products with the dual Hessian at a plan on the host: the pass over the plan
// for its off-diagonal blocks, the O(n + m) steps of the conjugate-gradient
// solve, and the plan's couplings as Hessian candidates.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host_kernels.h"
#include "row_pass.h"  // last

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

namespace {

// Rows i0 .. i0 + kRows - 1 of the plan, which share each vector of v and of
// the column sums: Pv[i] += P_i. v, and columns += P_i. u_i.
template <int kRows>
void product_rows(const double* P, const double* u, const double* v, int m, long long i0, double* Pv,
                  double* columns) {
  const double* row[kRows];
  Vec u_i[kRows];
  Vec row_sum[kRows];
  for (int r = 0; r < kRows; ++r) {
    row[r] = P + (i0 + r) * m;
    u_i[r] = broadcast(u[i0 + r]);
    row_sum[r] = broadcast(0.0);
  }
  for (long long k = 0; k < m; k += kWidth) {
    const long long lanes = std::min<long long>(kWidth, m - k);
    const bool whole = lanes == kWidth;
    const Vec v_k = whole ? load(v + k) : load_first(v + k, lanes, 0.0);
    Vec column_sum = load(columns + k);
    for (int r = 0; r < kRows; ++r) {
      const Vec t = whole ? load(row[r] + k) : load_first(row[r] + k, lanes, 0.0);
      row_sum[r] += t * v_k;
      column_sum += t * u_i[r];
    }
    store(columns + k, column_sum);
  }
  for (int r = 0; r < kRows; ++r) Pv[i0 + r] += sum_lanes(row_sum[r]);
}

}  // namespace

void hessian_offdiagonal(const HostLaunch&, const double* P, const double* u, const double* v, int n, int m,
                         double* Pv, double* PTu) {
  rows_with_column_sums(n, m, PTu, [&](auto rows, long long i, double* columns) {
    product_rows<decltype(rows)::value>(P, u, v, m, i, Pv, columns);
  });
}

void hessian_diagonal(const HostLaunch& shape, const double* d, const double* p, double* q, int N,
                      double* partial_pq) {
  double pq = 0.0;
  for (long long k = 0; k < N; ++k) {
    const double value = std::fma(d[k], p[k], q[k]);
    q[k] = value;
    pq = std::fma(p[k], value, pq);
  }
  write_partials(partial_pq, shape.grid.x, pq);
}

void hessian_jacobi(const HostLaunch&, const double* d, const double* r, double* z, int N) {
  for (long long k = 0; k < N; ++k) z[k] = r[k] / d[k];
}

void hessian_cg_step(const HostLaunch& shape, double step, const double* p, const double* q, double* x, double* r,
                     int N, double* partial_rr) {
  double rr = 0.0;
  for (long long k = 0; k < N; ++k) {
    x[k] = std::fma(step, p[k], x[k]);
    const double residual = std::fma(-step, q[k], r[k]);
    r[k] = residual;
    rr = std::fma(residual, residual, rr);
  }
  write_partials(partial_rr, shape.grid.x, rr);
}

void plan_candidates(const HostLaunch&, const double* P, int n, int m, double* Tvalues, int* Tflatind) {
  const long long columns = m - 1;
  const long long N = static_cast<long long>(n) + m - 1;
  for_ranges(n, grain_for(n, 16, 4), [&](long long begin, long long end) {
    for (long long i = begin; i < end; ++i) {
      std::copy(P + i * m, P + i * m + columns, Tvalues + i * columns);
      int* flat = Tflatind + i * columns;
      for (long long j = 0; j < columns; ++j) flat[j] = static_cast<int>((n + j) * N + i);
    }
  });
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
