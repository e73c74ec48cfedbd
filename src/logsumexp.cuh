// Log-sum-exp in a single pass, for the exact dual updates: a running maximum
// and the sum of exp(v - maximum), rescaled whenever the maximum rises. Each
// term is read once and nothing overflows, so an update reads its row or
// column of M once instead of once for the maximum and again for the sum.
// The CPU device's host kernels, which can hold a chunk of terms while they
// find its maximum, merge their chunks' sums by the same rules (merged,
// log_of_sum).
#pragma once

#include <cmath>

#include "portability.cuh"

struct LogSumExp {
  double max = -INFINITY;
  double sum = 0.0;  // of exp(v - max) over the terms so far
};

// Adds the term exp(v). A -inf term adds nothing (a +inf cost); a NaN term
// makes the sum NaN.
__host__ __device__ inline void add_term(LogSumExp& s, double v) {
  if (v == -INFINITY) return;
  const double e = exp(-fabs(v - s.max));  // exp(v - max), or exp(max - v) when v is the new maximum
  if (v > s.max) {
    s.sum = fma(s.sum, e, 1.0);
    s.max = v;
  } else {
    s.sum += e;
  }
}

// Whether no term has been added (a NaN term leaves the maximum at -inf but
// the sum NaN).
__host__ __device__ inline bool no_terms(const LogSumExp& s) { return s.max == -INFINITY && s.sum == 0.0; }

// The terms of both.
__host__ __device__ inline LogSumExp merged(LogSumExp a, LogSumExp b) {
  if (no_terms(b)) return a;
  if (no_terms(a)) return b;
  if (a.max < b.max) {
    const LogSumExp t = a;
    a = b;
    b = t;
  }
  return {a.max, fma(b.sum, exp(b.max - a.max), a.sum)};
}

// log of the sum of the terms. Without a term that is not -inf it is NaN, as
// a dual update over costs that are all +inf has no value.
__host__ __device__ inline double log_of_sum(const LogSumExp& s) {
  return s.max == -INFINITY ? NAN : s.max + log(s.sum);
}

// The sums of a warp merged into its lane 0.
__device__ __forceinline__ LogSumExp warp_logsumexp(LogSumExp s) {
  for (int offset = 16; offset > 0; offset /= 2) {
    s = merged(s, LogSumExp{__shfl_down_sync(0xffffffffu, s.max, offset), __shfl_down_sync(0xffffffffu, s.sum, offset)});
  }
  return s;
}

// The sums of a one-dimensional block merged into thread 0. Every thread of
// the block must call it; it ends with a barrier, so that a kernel may call it
// again (for its next row) at once.
__device__ __forceinline__ LogSumExp block_logsumexp(LogSumExp s) {
  __shared__ double slot_max[32];
  __shared__ double slot_sum[32];
  const unsigned int lane = threadIdx.x % 32;
  const unsigned int warp = threadIdx.x / 32;
  s = warp_logsumexp(s);
  if (lane == 0) {
    slot_max[warp] = s.max;
    slot_sum[warp] = s.sum;
  }
  __syncthreads();
  if (threadIdx.x < 32) {
    s = warp_logsumexp(lane < (blockDim.x + 31) / 32 ? LogSumExp{slot_max[lane], slot_sum[lane]} : LogSumExp{});
  }
  __syncthreads();
  return s;
}
