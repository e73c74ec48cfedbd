// Four doubles at a time for the host kernels: AVX2 and FMA (the files that
// include this are compiled for them, and their kernels are registered only on
// processors that have both), with SLEEF's vectorized exp and log (1.0 ULP).
#pragma once

#include <immintrin.h>
#include <sleef.h>

#include <cmath>

namespace host_kernels {

using Vec = __m256d;
constexpr int kWidth = 4;

inline Vec load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
inline Vec broadcast(double x) { return _mm256_set1_pd(x); }

// The lanes below `count` (1 to 3), from memory; the others hold `fill`.
inline __m256i first_lanes(long long count) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
}
inline Vec load_first(const double* p, long long count, double fill) {
  const __m256i mask = first_lanes(count);
  return _mm256_blendv_pd(broadcast(fill), _mm256_maskload_pd(p, mask), _mm256_castsi256_pd(mask));
}
inline void store_first(double* p, Vec v, long long count) { _mm256_maskstore_pd(p, first_lanes(count), v); }

// Lane-wise maximum that, like fmax, ignores a NaN in `x`.
inline Vec max_ignoring_nan(Vec x, Vec running) { return _mm256_max_pd(x, running); }

inline Vec exp(Vec x) { return Sleef_expd4_u10avx2(x); }

inline double sum_lanes(Vec v) {
  alignas(32) double lanes[kWidth];
  _mm256_store_pd(lanes, v);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// fmax over the lanes; -inf when every lane is -inf or NaN.
inline double max_lanes(Vec v) {
  alignas(32) double lanes[kWidth];
  _mm256_store_pd(lanes, v);
  return std::fmax(std::fmax(lanes[0], lanes[1]), std::fmax(lanes[2], lanes[3]));
}

}  // namespace host_kernels
