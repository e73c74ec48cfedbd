// A vector of doubles for the host kernels, for the instruction set of this
// compilation: AVX-512 (eight lanes, HOST_KERNELS_AVX512) or AVX2 with FMA
// (four lanes) on x86-64, with glibc's vector exp (libmvec, within 4 ULP) and
// SLEEF's vectorized log and expm1 (1.0 ULP); or, on any processor
// (HOST_KERNELS_PORTABLE), one lane: plain doubles with SLEEF's scalar exp,
// log and expm1 (1.0 ULP). libmvec's exp takes about 60 % of SLEEF's time
// here, and exp is the largest part of the host kernels' work. Each
// host-kernel source is compiled once per instruction set into its own
// namespace (HOST_KERNELS_ISA), and the processor's best one is registered at
// load time (select.cpp).
//
// Include this last: every function defined after it is compiled for that
// instruction set. Out-of-line copies of library code (std::vector and the
// like) come from definitions above it and stay baseline code, so the copy the
// linker keeps runs on every processor.
#pragma once

#include <cmath>

#if HOST_KERNELS_PORTABLE

extern "C" {
double Sleef_exp_u10(double);
double Sleef_log_u10(double);
double Sleef_expm1_u10(double);
}

#else

#if HOST_KERNELS_AVX512
#pragma GCC target("avx512f,avx2,fma")
#else
#pragma GCC target("avx2,fma")
#endif

#include <immintrin.h>

// SLEEF's functions for the vector types (libsleef, as sleef.h declares them). Its
// header offers them only where the compiler's command line enables the
// instruction set, which these sources leave to the pragma above.
extern "C" {
__m512d Sleef_logd8_u10avx512f(__m512d);
__m512d Sleef_expm1d8_u10avx512f(__m512d);
__m256d Sleef_logd4_u10avx2(__m256d);
__m256d Sleef_expm1d4_u10avx2(__m256d);
// glibc's libmvec (the x86-64 vector ABI's names of exp for AVX-512 and AVX2).
__m512d _ZGVeN8v_exp(__m512d);
__m256d _ZGVdN4v_exp(__m256d);
}

#endif

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

#if HOST_KERNELS_PORTABLE

using Vec = double;
using Mask = bool;
constexpr int kWidth = 1;

inline Vec load(const double* p) { return *p; }
inline void store(double* p, Vec v) { *p = v; }
inline Vec broadcast(double x) { return x; }
inline Mask lanes_below(long long count) { return count > 0; }
inline Vec select(Mask m, Vec if_set, Vec otherwise) { return m ? if_set : otherwise; }
inline Mask equal(Vec a, Vec b) { return a == b; }
inline Mask greater(Vec a, Vec b) { return a > b; }
inline Mask both(Mask a, Mask b) { return a && b; }
inline Vec load_first(const double* p, long long count, double fill) { return count > 0 ? *p : fill; }
inline void store_first(double* p, Vec v, long long count) {
  if (count > 0) *p = v;
}
inline Vec max_ignoring_nan(Vec x, Vec running) { return std::fmax(x, running); }
inline Vec exp_in_range(Vec x) { return Sleef_exp_u10(x); }
inline Vec log(Vec x) { return Sleef_log_u10(x); }
inline Vec expm1(Vec x) { return Sleef_expm1_u10(x); }
inline Vec fmadd(Vec a, Vec b, Vec c) { return std::fma(a, b, c); }

#elif HOST_KERNELS_AVX512

using Vec = __m512d;
using Mask = __mmask8;  // one bit per lane
constexpr int kWidth = 8;

inline Vec load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
inline Vec broadcast(double x) { return _mm512_set1_pd(x); }
// The lanes below `count`: none for count <= 0, all for count >= kWidth.
inline Mask lanes_below(long long count) {
  if (count <= 0) return 0;
  return count >= kWidth ? static_cast<Mask>(0xff) : static_cast<Mask>((1u << count) - 1u);
}
inline Vec select(Mask m, Vec if_set, Vec otherwise) { return _mm512_mask_blend_pd(m, otherwise, if_set); }
inline Mask equal(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
inline Mask greater(Vec a, Vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
inline Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
inline Vec load_first(const double* p, long long count, double fill) {
  return _mm512_mask_loadu_pd(broadcast(fill), lanes_below(count), p);
}
inline void store_first(double* p, Vec v, long long count) { _mm512_mask_storeu_pd(p, lanes_below(count), v); }
// Lane-wise maximum that, like fmax, ignores a NaN in `x`.
// (The masked form: the plain one trips a false uninitialized-use warning in
// GCC 12's header.)
inline Vec max_ignoring_nan(Vec x, Vec running) { return _mm512_mask_max_pd(x, 0xff, x, running); }
inline Vec exp_in_range(Vec x) { return _ZGVeN8v_exp(x); }
inline Vec log(Vec x) { return Sleef_logd8_u10avx512f(x); }
inline Vec expm1(Vec x) { return Sleef_expm1d8_u10avx512f(x); }
inline Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_pd(a, b, c); }

#else

using Vec = __m256d;
using Mask = __m256d;  // all bits set in a selected lane
constexpr int kWidth = 4;

inline Vec load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
inline Vec broadcast(double x) { return _mm256_set1_pd(x); }
inline Mask lanes_below(long long count) {
  return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3)));
}
inline Vec select(Mask m, Vec if_set, Vec otherwise) { return _mm256_blendv_pd(otherwise, if_set, m); }
inline Mask equal(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
inline Mask greater(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
inline Vec load_first(const double* p, long long count, double fill) {
  const Mask m = lanes_below(count);
  return select(m, _mm256_maskload_pd(p, _mm256_castpd_si256(m)), broadcast(fill));
}
inline void store_first(double* p, Vec v, long long count) {
  _mm256_maskstore_pd(p, _mm256_castpd_si256(lanes_below(count)), v);
}
inline Vec max_ignoring_nan(Vec x, Vec running) { return _mm256_max_pd(x, running); }
inline Vec exp_in_range(Vec x) { return _ZGVdN4v_exp(x); }
inline Vec log(Vec x) { return Sleef_logd4_u10avx2(x); }
inline Vec expm1(Vec x) { return Sleef_expm1d4_u10avx2(x); }
inline Vec fmadd(Vec a, Vec b, Vec c) { return _mm256_fmadd_pd(a, b, c); }

#endif

// exp, lane by lane, with its argument kept within [-708, 708], where the
// vector exps take their fast path: outside it they finish lane by lane, many
// times slower, and the arithmetic on subnormal results is slow as well. At a
// small reg most plan terms fall below the range, and a line-search trial
// that overshoots can put many above it.
// - Below -708 the result is 0 instead of a value under 3.3e-308 (from
//   2.2e-308 down a subnormal, which FlushSubnormals makes 0 anyway): the
//   log-sum-exp terms are taken against their maximum (a term of 1), and a
//   plan's entries sum to its mass, so no sum of them shows the difference.
// - Above 708 it is exp(x - 708) * exp(708), x - 708 capped at 292: the
//   product overflows to inf from x = 709.79 on, as exp does, and within
//   that it is 1 ULP further from exp than the library's own.
// NaN passes through.
inline Vec exp(Vec x) {
  const Vec low = broadcast(-708.0);
  const Vec high = broadcast(708.0);
  const Vec exp_of_high = broadcast(3.023383144276055e+307);  // exp(708)
  const Mask below = greater(low, x);
  const Mask above = greater(x, high);
  const Vec beyond = x - high;
  const Vec capped = select(greater(beyond, broadcast(292.0)), broadcast(292.0), beyond);
  const Vec e = exp_in_range(select(below, low, select(above, capped, x)));
  return select(below, broadcast(0.0), select(above, e * exp_of_high, e));
}

// exp of arguments at most 0, or NaN, exactly as exp() gives it: the terms of
// a log-sum-exp against their maximum, which need only the lower end of the
// range kept, with fewer operations around the call.
inline Vec exp_of_nonpositive(Vec x) {
  const Vec low = broadcast(-708.0);
  const Mask below = greater(low, x);
  return select(below, broadcast(0.0), exp_in_range(select(below, low, x)));
}

// `count` rounded up to whole vectors.
inline long long whole_vectors(long long count) { return (count + kWidth - 1) / kWidth * kWidth; }

inline double sum_lanes(Vec v) {
  double lanes[kWidth];
  store(lanes, v);
  double sum = 0.0;
  for (int k = 0; k < kWidth; ++k) sum += lanes[k];
  return sum;
}

// fmax over the lanes; -inf when every lane is -inf or NaN.
inline double max_lanes(Vec v) {
  double lanes[kWidth];
  store(lanes, v);
  double mx = lanes[0];
  for (int k = 1; k < kWidth; ++k) mx = std::fmax(mx, lanes[k]);
  return mx;
}

// x / reg, from per_reg = 1 / reg, as the kernels divide: a vector division
// costs about as much as the exp after it, while a product corrected by one
// fused multiply-add (Markstein) gives the correctly rounded quotient with
// multiplications alone. Infinite and NaN quotients are the product's (the
// correction would turn inf into NaN).
struct Divisor {
  Vec reg;
  Vec per_reg;
  explicit Divisor(double r) : reg(broadcast(r)), per_reg(broadcast(1.0 / r)) {}
};

inline Vec divide(Vec x, const Divisor& d) {
  const Vec q = x * d.per_reg;
#if HOST_KERNELS_PORTABLE
  const Vec remainder = std::fma(-q, d.reg, x);  // x - q * reg, exactly
  const Vec corrected = std::fma(remainder, d.per_reg, q);
#elif HOST_KERNELS_AVX512
  const Vec remainder = _mm512_fnmadd_pd(q, d.reg, x);  // x - q * reg, exactly
  const Vec corrected = _mm512_fmadd_pd(remainder, d.per_reg, q);
#else
  const Vec remainder = _mm256_fnmadd_pd(q, d.reg, x);
  const Vec corrected = _mm256_fmadd_pd(remainder, d.per_reg, q);
#endif
  return select(equal(remainder, remainder), corrected, q);
}

// v in the lanes below `count`, 0 in the others.
inline Vec zero_beyond(Vec v, long long count) { return select(lanes_below(count), v, broadcast(0.0)); }

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
