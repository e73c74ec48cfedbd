"""Benchmark: what the PyTorch front end costs on top of the NumPy front end.

Both front ends get the same problem (two random point clouds, squared-
Euclidean cost scaled to max 1, uniform weights) and run the same fixed number
of BCD iterations (tolerance 0), so the solve itself is identical and the
difference of the times is the front end's own work: conversions of the
inputs, the outputs' conversion back to M's dtype and device, and the ordering
against PyTorch's stream. Each time is the best of --repeat calls.

Inputs given to the tensor front end:
  float64        contiguous float64 tensors on the working device (used in place)
  float32        float32 tensors (converted to float64, outputs back to float32)
  transposed     a float64 view of M.T.T that is not contiguous (copied once)

    python bench/bench_torch.py [--sizes 500 1000 2000] [--iters 1] [--repeat 5]
"""
from bench_common import point_clouds  # first: it cleans the environment

import argparse  # noqa: E402
import time  # noqa: E402

import torch  # noqa: E402

from nimbrel_cuda import _accel_array, _accel_tensor  # noqa: E402


def best_time(call, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[500, 1000, 2000])
    parser.add_argument("--iters", type=int, default=1, help="BCD iterations per call")
    parser.add_argument("--repeat", type=int, default=5, help="calls per measurement; the best is kept")
    args = parser.parse_args()

    device = "cuda" if torch.cuda.is_available() else "cpu"
    print(f"BCD, {args.iters} iteration{'s' if args.iters != 1 else ''} per call, reg 0.01; tensors on {device}; "
          "overhead = tensor call - NumPy call (ms)")
    print(f"{'n = m':>6} | {'NumPy ms':>9} | {'float64 ms':>10} {'overhead':>8} | {'float32 ms':>10} {'overhead':>8} | "
          f"{'transposed ms':>13} {'overhead':>8}")
    print("-" * 96)
    for n in args.sizes:
        M, a, b = point_clouds(n)
        numpy_ms = 1e3 * best_time(lambda: _accel_array.numpy.sinkhorn_bcd(M, a, b, 0.01, 0.0, args.iters),
                                   args.repeat)
        M64, a64, b64 = (torch.from_numpy(x).to(device) for x in (M, a, b))
        inputs = {
            "float64": (M64, a64, b64),
            "float32": tuple(x.to(torch.float32) for x in (M64, a64, b64)),
            "transposed": (M64.T.contiguous().T, a64, b64),
        }
        row = f"{n:>6} | {numpy_ms:>9.1f} |"
        for name, width in (("float64", 10), ("float32", 10), ("transposed", 13)):
            Mt, at, bt = inputs[name]

            def call():
                _accel_tensor.torch.sinkhorn_bcd(Mt, at, bt, 0.01, 0.0, args.iters)
                if device == "cuda":
                    torch.cuda.synchronize()

            tensor_ms = 1e3 * best_time(call, args.repeat)
            row += f" {tensor_ms:>{width}.1f} {tensor_ms - numpy_ms:>+8.1f} |"
        print(row.rstrip(" |"))


if __name__ == "__main__":
    main()
