"""nimbrel_cuda.dask on a LocalCluster of worker processes: a collection in
Dask arrays (problems per block, shared or per-problem inputs) or in a bag
(problems of several sizes, point clouds with a cost function) gives what the
batched call gives in this process, shapes are refused at once and bad values
when their block is computed, naming its problems; and importing
nimbrel_cuda never imports Dask."""
import subprocess
import sys

import dask.array as da
import dask.bag as db
import numpy as np
import pytest
from distributed import Client, LocalCluster

import nimbrel_cuda
import nimbrel_cuda.dask
from conftest import make_problem

REG = 0.1
# BCD: its solves are reproducible, so a worker's equal this process's.
SOLVE = dict(method="bcd", tol=1e-11, max_iter=10000)


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each, as the module recommends."""
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            yield client


def collection(count=30, n=6, m=5):
    Ms, As, Bs = zip(*(make_problem(n, m, seed=70 + i) for i in range(count)))
    return np.stack(Ms), np.stack(As), np.stack(Bs)


def test_an_array_collection_is_the_batched_call_block_by_block(client):
    M, a, b = collection()
    expected, expected_log = nimbrel_cuda.sinkhorn2(a, b[0], M, REG, log=True, **SOLVE)
    costs, log = nimbrel_cuda.dask.sinkhorn2(da.from_array(a, chunks=(8, 6)), b[0], da.from_array(M, chunks=(8, 6, 5)),
                                             REG, log=True, **SOLVE)
    assert costs.chunks == ((8, 8, 8, 6),) and costs.dtype == np.float64
    costs, log = client.compute([costs, log], sync=True)
    np.testing.assert_array_equal(costs, expected)
    for key in ("niter", "converged", "row_error", "col_error"):
        np.testing.assert_array_equal(log[key], expected_log[key])
    # Problems per call as asked, whatever the inputs' chunks; float32 in, float32 out.
    again = nimbrel_cuda.dask.sinkhorn2(a, b[0], da.from_array(M.astype(np.float32), chunks=(3, 6, 5)), REG,
                                        batch_size=np.int64(16), **SOLVE)
    assert again.chunks == ((16, 14),) and again.dtype == np.float32
    expected32 = nimbrel_cuda.sinkhorn2(a, b[0], M.astype(np.float32), REG, **SOLVE)
    np.testing.assert_array_equal(again.compute(), expected32)


def test_pairs_of_histograms_share_their_cost_matrix(client):
    """M (n, m) once for every problem, the weights a row per problem: the
    way to many distances between histograms on one grid."""
    M, a, b = collection()
    costs = nimbrel_cuda.dask.sinkhorn2(da.from_array(a, chunks=10), da.from_array(b, chunks=10), M[0], REG, **SOLVE)
    expected = nimbrel_cuda.sinkhorn2(a, b, np.broadcast_to(M[0], M.shape), REG, **SOLVE)
    np.testing.assert_array_equal(costs.compute(), expected)


def test_a_bag_of_point_clouds_of_several_sizes(client):
    """Each partition solves its problems of each size as one batch; the
    costs come back in the problems' order."""
    rng = np.random.default_rng(7)
    clouds = [(rng.normal(size=(n, 2)), rng.normal(size=(m, 2)) + 1) for n, m in [(5, 4), (3, 6)] * 6]
    clouds[2] = clouds[2] + (np.full(5, 0.2), None)  # (x, y, a, b): weights of its own, uniform b

    def cost(x, y):
        squared = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
        return squared / squared.max()

    bag = nimbrel_cuda.dask.sinkhorn2_bag(db.from_sequence(clouds, npartitions=3), REG, cost=cost, batch_size=3,
                                          log=True, **SOLVE)
    results = bag.compute()
    assert len(results) == len(clouds)
    for (value, log), cloud in zip(results, clouds):
        weights = cloud[2:] if len(cloud) == 4 else (None, None)
        expected, expected_log = nimbrel_cuda.sinkhorn2(*weights, cost(*cloud[:2]), REG, log=True, **SOLVE)
        assert value == expected and log["niter"] == expected_log["niter"] and log["converged"]
        assert log["alpha"].shape == (cloud[0].shape[0],) and log["method"] == "bcd"


def test_shapes_are_refused_at_once_and_values_when_computed(client):
    M, a, b = collection()
    with pytest.raises(ValueError, match=r"a must have shape \(6,\) or \(30, 6\) to match the collection of 30 "
                                         r"problems of 6 x 5, got shape \(29, 6\)"):
        nimbrel_cuda.dask.sinkhorn2(a[1:], b, da.from_array(M), REG)
    with pytest.raises(ValueError, match=r"a collection needs a batch dimension: .* got shapes a \(6,\), b None, "
                                         r"M \(6, 5\)"):
        nimbrel_cuda.dask.sinkhorn2(a[0], None, M[0], REG)
    for size in (0, True, 2.5):
        with pytest.raises(ValueError, match=f"batch_size must be a positive integer, got {size!r}"):
            nimbrel_cuda.dask.sinkhorn2(a, b, M, REG, batch_size=size)
        with pytest.raises(ValueError, match=f"batch_size must be a positive integer, got {size!r}"):
            nimbrel_cuda.dask.sinkhorn2_bag(db.from_sequence([(a[0], b[0], M[0])]), REG, batch_size=size)
    M[13, 1, 2] = np.nan
    costs = nimbrel_cuda.dask.sinkhorn2(a, b, da.from_array(M, chunks=(10, 6, 5)), REG)
    with pytest.raises(ValueError, match=r"in problems 10 to 19 of the collection \(M\[k\] is problem 10 \+ k\): "
                                         r"M must not contain NaN or -inf, got M\[3, 1, 2\] = nan"):
        costs.compute()
    bag = nimbrel_cuda.dask.sinkhorn2_bag(db.from_sequence([(a[0], b[0])]), REG)
    with pytest.raises(ValueError, match=r"each problem must be \(a, b, M\), got \(array"):
        bag.compute()
    bag = nimbrel_cuda.dask.sinkhorn2_bag(db.from_sequence([(a[0], b[0], M[0]), (a[0], b[0], M[0].T)]), REG)
    with pytest.raises(ValueError, match=r"each problem's a must have shape \(5,\) to match its M of shape \(5, 6\), "
                                         r"got shape \(6,\)"):
        bag.compute()


def test_importing_nimbrel_cuda_does_not_import_dask():
    code = ("import sys, numpy as np, nimbrel_cuda\n"
            "nimbrel_cuda.sinkhorn2(None, None, np.ones((2, 3, 3)) - np.eye(3), 0.5)\n"
            "assert not [name for name in sys.modules if name.split('.')[0] in ('dask', 'distributed')]\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)
