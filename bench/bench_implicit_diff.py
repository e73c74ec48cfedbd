"""Benchmark: the backward pass of sinkhorn2 (implicit differentiation) against its forward solve and against OTT-JAX's implicit differentiation, on the CPU.

Problems: two Gaussian point clouds in the plane (bench_common.point_clouds),
n = m from --sizes, uniform weights, squared-Euclidean cost scaled to max 1,
for every reg of --regs; float64 throughout. The loss is the linear cost
<P, M> of the entropic plan, differentiated with respect to M.

* Ours: cost = nimbrel_cuda.sinkhorn2(a, b, M, reg, method, tol=--tol) on
  PyTorch tensors with M requiring a gradient, for method SPLR and BCD (on
  this machine the cpu flavor, on its host kernels unless NIMBREL_CPU_KERNELS
  says otherwise). "fwd" is the call, "bwd" is cost.backward() with the
  default ImplicitDiff() (relative residual 1e-10, preconditioner "auto"),
  timed on the graph of the SPLR forward (retain_graph, so the same backward is
  timed again). Each time is the fastest of --repeats runs.
* Products: the iterations (products with the dual Hessian, one pass over the
  plan each) the backward's solve takes to 1e-10 with each preconditioner:
  none, Jacobi, the sparse Cholesky factor (the SPLR sparsification of the
  plan, default density), and "auto" (Jacobi, switching to the factor when
  Jacobi's extrapolated rate needs more than 25 further iterations), from the
  raw _accel_tensor.torch.dual_hessian_solve on the SPLR plan with the
  right-hand side of this loss.
* OTT: OTT-JAX's Sinkhorn (lse_mode=True, threshold=--tol, norm_error=1,
  implicit_diff=ImplicitDiff(): its defaults, lineax NormalCG at rtol = atol =
  1e-6 on the first-order conditions preconditioned by eps log), loss
  sum(out.matrix * M), jitted on the CPU with jax_enable_x64; both the loss
  and its value_and_grad are compiled ahead of the timed calls. "fwd" is the
  loss, "bwd" the value_and_grad call minus the loss call.
* "grad diff": |grad_ours - grad_OTT| / |grad_OTT| (Frobenius), to show that
  both differentiate the same function (each to its own tolerances).

Ratios below 1 favour ours.

    python bench/bench_implicit_diff.py [--sizes 200 1000 2000] [--regs 0.1 0.01 0.001] [--tol 1e-6]
"""
from bench_common import point_clouds  # first: it cleans the environment

import argparse  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)
jax.config.update("jax_platforms", "cpu")

import jax.numpy as jnp  # noqa: E402
import ott  # noqa: E402
from ott.geometry import geometry  # noqa: E402
from ott.problems.linear import linear_problem  # noqa: E402
from ott.solvers.linear import implicit_differentiation  # noqa: E402
from ott.solvers.linear import sinkhorn as ott_sinkhorn  # noqa: E402

import nimbrel_cuda  # noqa: E402
from nimbrel_cuda._accel_tensor import torch as tensor_solvers  # noqa: E402

PRECONDITIONERS = ("none", "jacobi", "cholesky", "auto")


def fastest(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def ours(M, a, b, reg, tol, repeats):
    M_t = torch.tensor(M, requires_grad=True)
    a_t, b_t = torch.tensor(a), torch.tensor(b)
    row = {}
    for method in ("splr", "bcd"):
        def forward():
            return nimbrel_cuda.sinkhorn2(a_t, b_t, M_t, reg, method, tol=tol, max_iter=1000000, warn=False)

        row[f"{method} fwd"] = fastest(forward, repeats)
    cost = nimbrel_cuda.sinkhorn2(a_t, b_t, M_t, reg, "splr", tol=tol, max_iter=1000000, warn=False)

    def backward():
        M_t.grad = None
        cost.backward(retain_graph=True)

    row["bwd"] = fastest(backward, repeats)
    row["grad"] = M_t.grad.numpy().copy()

    # The backward's right-hand side for G = M: ((M * P) 1, (M * P)^T 1) without the last column sum.
    plan = nimbrel_cuda.sinkhorn(a_t, b_t, M_t.detach(), reg, "splr", tol=tol, max_iter=1000000, warn=False)
    W = plan * M_t.detach()
    rhs = torch.cat([W.sum(1), W.sum(0)[:-1]])
    for preconditioner in PRECONDITIONERS:
        result = tensor_solvers.dual_hessian_solve(plan, rhs, 1e-10, 100000, preconditioner)
        row[preconditioner] = result["niter"]
    return row


def ott_backward(M, a, b, reg, tol, repeats):
    solver = ott_sinkhorn.Sinkhorn(lse_mode=True, threshold=tol, max_iterations=1000000, norm_error=1,
                                   implicit_diff=implicit_differentiation.ImplicitDiff())
    a_j, b_j = jnp.asarray(a), jnp.asarray(b)

    def loss(cost):
        geom = geometry.Geometry(cost_matrix=cost, epsilon=reg)
        out = solver(linear_problem.LinearProblem(geom, a_j, b_j))
        return jnp.sum(out.matrix * cost)

    M_j = jnp.asarray(M)
    value = jax.jit(loss).lower(M_j).compile()
    value_and_grad = jax.jit(jax.value_and_grad(loss)).lower(M_j).compile()
    forward = fastest(lambda: value(M_j).block_until_ready(), repeats)
    both = fastest(lambda: jax.block_until_ready(value_and_grad(M_j)), repeats)
    grad = np.asarray(value_and_grad(M_j)[1])
    return {"OTT fwd": forward, "OTT bwd": max(both - forward, 0.0), "OTT grad": grad}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[200, 1000, 2000], help="n = m of the point clouds")
    parser.add_argument("--regs", type=float, nargs="+", default=[0.1, 0.01, 0.001], help="regularization values")
    parser.add_argument("--tol", type=float, default=1e-6, help="forward tolerance of every solver (default 1e-6)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each timing, the fastest counts")
    args = parser.parse_args()
    kernels = os.environ.get("NIMBREL_CPU_KERNELS", "(unset: host kernels)")
    print(f"torch {torch.__version__}, jax {jax.__version__}, ott-jax {ott.__version__}; "
          f"jax devices: {jax.devices()}; NIMBREL_CPU_KERNELS={kernels}; forward tol {args.tol:g}", flush=True)

    rows = []
    for n in args.sizes:
        M, a, b = point_clouds(n)
        for reg in args.regs:
            row = {"n": n, "reg": reg}
            row.update(ours(M, a, b, reg, args.tol, args.repeats))
            row.update(ott_backward(M, a, b, reg, args.tol, args.repeats))
            row["diff"] = np.linalg.norm(row["grad"] - row["OTT grad"]) / np.linalg.norm(row["OTT grad"])
            rows.append(row)
            print(f"n = m = {n:5d}  reg = {reg:<6g} SPLR fwd {row['splr fwd']:.4f} s, BCD fwd {row['bcd fwd']:.4f} s, "
                  f"bwd {row['bwd']:.4f} s; products " + "/".join(str(row[p]) for p in PRECONDITIONERS) +
                  f"; OTT fwd {row['OTT fwd']:.4f} s, bwd {row['OTT bwd']:.4f} s; grad diff {row['diff']:.1e}",
                  flush=True)

    print()
    print("Seconds (fastest of %d); products with H to a relative residual of 1e-10, by preconditioner" % args.repeats)
    header = (f"{'n = m':>5} {'reg':>6} | {'SPLR fwd':>8} {'BCD fwd':>8} {'bwd':>8} | {'bwd/SPLR':>8} {'bwd/BCD':>8} | "
              f"{'none':>5} {'jacobi':>6} {'chol':>5} {'auto':>5} | {'OTT fwd':>8} {'OTT bwd':>8} | "
              f"{'bwd/OTT bwd':>11} | {'grad diff':>9}")
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['n']:>5} {r['reg']:>6g} | {r['splr fwd']:>8.4f} {r['bcd fwd']:>8.4f} {r['bwd']:>8.4f} | "
              f"{r['bwd'] / r['splr fwd']:>8.2f} {r['bwd'] / r['bcd fwd']:>8.2f} | "
              f"{r['none']:>5} {r['jacobi']:>6} {r['cholesky']:>5} {r['auto']:>5} | "
              f"{r['OTT fwd']:>8.4f} {r['OTT bwd']:>8.4f} | {r['bwd'] / r['OTT bwd']:>11.2f} | {r['diff']:>9.1e}")


if __name__ == "__main__":
    main()
