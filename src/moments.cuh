// Count, mean and sum of squared deviations of a sequence of values, added one
// at a time (Welford) and merged in pairs (Chan et al.): the spread of the
// values about their mean without the cancellation of a plain sum of squares,
// however far the mean lies from zero. The BCD iterate difference is a spread
// of this kind.
#pragma once

#include <cmath>

#include "portability.cuh"

struct Moments {
  double count = 0.0;
  double mean = 0.0;
  double m2 = 0.0;  // sum of (x - mean)^2
};

__host__ __device__ inline void add_value(Moments& s, double x) {
  s.count += 1.0;
  const double d = x - s.mean;
  s.mean += d / s.count;
  s.m2 = fma(d, x - s.mean, s.m2);
}

__host__ __device__ inline Moments merged(const Moments& a, const Moments& b) {
  if (b.count == 0.0) return a;
  if (a.count == 0.0) return b;
  const double count = a.count + b.count;
  const double d = b.mean - a.mean;
  return {count, fma(d, b.count / count, a.mean), fma(d * d, a.count * (b.count / count), a.m2 + b.m2)};
}

// The three values at out[0, 3), and back.
__host__ __device__ inline void store_moments(double* out, const Moments& s) {
  out[0] = s.count;
  out[1] = s.mean;
  out[2] = s.m2;
}

__host__ __device__ inline Moments load_moments(const double* in) { return {in[0], in[1], in[2]}; }

// The values of a warp merged into its lane 0.
__device__ __forceinline__ Moments warp_moments(Moments s) {
  for (int offset = 16; offset > 0; offset /= 2) {
    const Moments other{__shfl_down_sync(0xffffffffu, s.count, offset), __shfl_down_sync(0xffffffffu, s.mean, offset),
                        __shfl_down_sync(0xffffffffu, s.m2, offset)};
    s = merged(s, other);
  }
  return s;
}

// The values of a one-dimensional block merged into thread 0. Every thread of
// the block must call it; it ends with a barrier, so that a kernel may call it
// again at once.
__device__ __forceinline__ Moments block_moments(Moments s) {
  __shared__ double slot[3][32];
  const unsigned int lane = threadIdx.x % 32;
  const unsigned int warp = threadIdx.x / 32;
  s = warp_moments(s);
  if (lane == 0) {
    slot[0][warp] = s.count;
    slot[1][warp] = s.mean;
    slot[2][warp] = s.m2;
  }
  __syncthreads();
  if (threadIdx.x < 32) {
    s = lane < (blockDim.x + 31) / 32 ? Moments{slot[0][lane], slot[1][lane], slot[2][lane]} : Moments{};
    s = warp_moments(s);
  }
  __syncthreads();
  return s;
}
