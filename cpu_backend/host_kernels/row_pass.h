// One pass over the rows of an n x m matrix that also sums down its columns,
// as the plan pass and the Hessian product do: rows four at a time, so that
// they share each vector of the column-wise operand and of the column sums.
// Include it last, in place of simd.h: it is compiled for the instruction set.
#pragma once

#include <type_traits>
#include <vector>

#include "parallel.h"
#include "simd.h"

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

template <int kRows>
using RowCount = std::integral_constant<int, kRows>;

// Calls rows(RowCount<4>() or RowCount<1>(), i0, columns) over every row i0 of
// [0, n), where `columns` holds whole_vectors(m) running column sums of the
// rows' range, zero at first; then adds the ranges' sums into column_totals
// in range order. The ranges are fixed by n alone, so the pass gives the same
// bits on every run and machine.
template <typename Rows>
void rows_with_column_sums(int n, int m, double* column_totals, const Rows& rows) {
  const long long grain = (grain_for(n, 16, 8) + 3) / 4 * 4;
  const long long ranges = range_count(n, grain);
  const long long padded = whole_vectors(m);
  std::vector<double> column_sums(static_cast<size_t>(ranges * padded), 0.0);

  for_ranges(n, grain, [&](long long begin, long long end) {
    double* columns = column_sums.data() + begin / grain * padded;
    long long i = begin;
    for (; i + 4 <= end; i += 4) rows(RowCount<4>(), i, columns);
    for (; i < end; ++i) rows(RowCount<1>(), i, columns);
  });

  for (long long range = 0; range < ranges; ++range) {
    const double* columns = column_sums.data() + range * padded;
    for (long long j = 0; j < m; ++j) column_totals[j] += columns[j];
  }
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
