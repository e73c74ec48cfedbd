"""Benchmark: the cost ledger of BCD and SPLR, and their modeled time per iteration on two reference GPUs.

The CPU device counts what a GPU would be asked to do (cpu_device/ledger.h):
allocations and frees of device and pinned memory, host-side waits (the whole
device, a stream, an event), copies across the host link with their bytes,
kernel launches with the bytes each kernel moves through device memory as its
traffic model declares it (src/kernel_traffic.h: whole 32-byte sectors, every
pass over an n x m operand counted), and library calls (CUB, cuDSS).
The timing program bench_ledger (built with the C++ tests, build/cpu-tests/bench)
solves two point clouds of n = m points at reg 0.01 with host inputs, as the
NumPy front end does:

* BCD: 20 iterations, the marginal test on from the 11th (before that the
  iterate difference decides);
* SPLR: 11 iterations on a sparsity pattern cycle of 5 with a 3-sweep
  background candidate. "new pattern" iterations (0, 5, 10 in the solver's
  count) analyze the pattern and run the candidate, "pattern rebuild" ones (4,
  9) end with a full top-K rebuild, "same pattern" ones refresh the values.
  Then the same solve again: the "same size again" row is what each later
  call of one size costs (the next rung of an epsilon-scaling ladder, a loop
  of solves), which finds the device resources the first call kept.

Printed: (1) the ledger of each whole solve, with its modeled time; (2) the ledger per iteration,
the mean over the iterations of each kind except the first (which holds the
solve's setup), with the bytes moved in units of one pass over M
(n * m * 8 bytes); (3) a modeled time per iteration on two reference GPUs:

    time = device bytes / bandwidth + kernels * launch + library calls * library call
           + host waits * wait + allocations and frees * their cost + copies * (latency + bytes / link)

with the costs in GPUS and COSTS below, each step taken as serialized (an
upper bound where launches overlap running kernels). Arithmetic is left out:
these GPUs' double-precision exp throughput keeps the passes memory-bound.
cuDSS's reordering, factorization and solve are counted but not timed (their
cost depends on the factor's fill), so SPLR's modeled time excludes them.

    python bench/bench_ledger.py [--sizes 1000 10000] [--program build/cpu-tests/bench/bench_ledger]
"""
import bench_common  # noqa: F401  (first: it cleans the environment)

import argparse  # noqa: E402
import collections  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Sustained streaming bandwidth, about 85 % of the data sheets' peak.
GPUS = {
    "A100-SXM4-80GB": {"bandwidth": 0.85 * 2039e9},
    "H100-SXM5-80GB": {"bandwidth": 0.85 * 3350e9},
}
# Costs of the calls on either GPU, in seconds (typical of CUDA 12/13 drivers).
COSTS = {
    "launch": 4e-6,            # a kernel launch, issue to start
    "library_call": 12e-6,     # a CUB call (a few kernels)
    "host_wait": 10e-6,        # the host waiting for a stream or an event, and the restart after it
    "device_wait": 15e-6,      # cudaDeviceSynchronize
    "device_allocation": 60e-6,  # cudaMalloc
    "device_free": 60e-6,      # cudaFree, which also waits for the whole device
    "pinned_allocation": 300e-6,  # cudaHostAlloc: page-locking and mapping
    "pinned_free": 150e-6,
    "copy_latency": 8e-6,      # a copy across the host link, besides its bytes
    "link": 25e9,              # host link bandwidth (PCIe 4.0 x16, sustained), bytes/s
    "fill": 4e-6,              # a memset is a launch
    "stream_or_event": 5e-6,   # creating a stream or an event
    "library_handle": 1e-3,    # cudssCreate with its config and data: library initialization (an estimate)
}
COUNT_FIELDS = ("device_allocations", "device_frees", "pinned_allocations", "pinned_frees", "device_waits",
                "stream_waits", "event_waits", "copies_to_device", "bytes_to_device", "copies_to_host",
                "bytes_to_host", "copies_on_device", "bytes_on_device", "fills", "fill_bytes", "launches",
                "kernel_bytes", "undeclared_launches", "library_calls", "library_bytes", "streams_created",
                "events_created", "library_handles_created", "device_bytes")


def modeled_seconds(c, gpu):
    host_copies = c["copies_to_device"] + c["copies_to_host"]
    return (c["device_bytes"] / gpu["bandwidth"]
            + (c["launches"] + c["copies_on_device"]) * COSTS["launch"]
            + c["library_calls"] * COSTS["library_call"]
            + (c["stream_waits"] + c["event_waits"]) * COSTS["host_wait"]
            + c["device_waits"] * COSTS["device_wait"]
            + c["device_allocations"] * COSTS["device_allocation"]
            + c["device_frees"] * COSTS["device_free"]
            + c["pinned_allocations"] * COSTS["pinned_allocation"] + c["pinned_frees"] * COSTS["pinned_free"]
            + host_copies * COSTS["copy_latency"]
            + (c["bytes_to_device"] + c["bytes_to_host"]) / COSTS["link"]
            + c["fills"] * COSTS["fill"]
            + (c["streams_created"] + c["events_created"]) * COSTS["stream_or_event"]
            + c["library_handles_created"] * COSTS["library_handle"])


def mean(records):
    """The counts of several intervals, averaged field by field."""
    out = {field: sum(r[field] for r in records) / len(records) for field in COUNT_FIELDS}
    calls = collections.defaultdict(lambda: [0.0, 0.0])
    for r in records:
        for name, (count, nbytes) in r["calls"].items():
            calls[name][0] += count / len(records)
            calls[name][1] += nbytes / len(records)
    out["calls"] = dict(calls)
    return out


def row(label, c, n, extra=""):
    passes = c["device_bytes"] / (8.0 * n * n)
    return (f"{label:<34} {c['device_allocations']:>6.4g} {c['device_frees']:>6.4g} {c['pinned_allocations']:>6.4g} "
            f"{c['pinned_frees']:>6.4g} {c['device_waits']:>6.4g} {c['stream_waits']:>6.4g} {c['event_waits']:>6.4g} "
            f"{c['copies_to_device'] + c['copies_to_host']:>6.4g} "
            f"{(c['bytes_to_device'] + c['bytes_to_host']) / 1e6:>9.3f} {c['copies_on_device']:>6.4g} "
            f"{c['launches']:>7.4g} {c['library_calls']:>6.4g} {c['device_bytes'] / 1e6:>10.2f} {passes:>7.3f} "
            f"{c['streams_created'] + c['events_created']:>5.4g} {c['library_handles_created']:>4.4g}{extra}")


HEADER = (f"{'':<34} {'alloc':>6} {'free':>6} {'pin+':>6} {'pin-':>6} {'devW':>6} {'strW':>6} {'evtW':>6} "
          f"{'h<->d':>6} {'h<->d MB':>9} {'d->d':>6} {'kernel':>7} {'lib':>6} {'device MB':>10} {'x nm8':>7} "
          f"{'s+e':>5} {'hdl':>4}")
LEGEND = ("alloc/free: cudaMalloc/cudaFree; pin+/pin-: cudaHostAlloc/cudaFreeHost; devW: cudaDeviceSynchronize; "
          "strW: host waits for a stream (cudaStreamSynchronize, synchronous copies to the host, waiting library "
          "phases); evtW: cudaEventSynchronize; h<->d: copies across the host link and their MB; d->d: device "
          "copies; kernel: launches of the core's kernels; lib: library calls (CUB, cuDSS phases); device MB: bytes through device memory (kernels, libraries, copies, fills); x nm8: the same "
          "in passes over M; s+e: streams and events created; hdl: cuDSS handles created.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000], help="n = m of the point clouds")
    parser.add_argument("--program", type=pathlib.Path, default=ROOT / "build/cpu-tests/bench/bench_ledger",
                        help="the timing program (built with the C++ tests)")
    args = parser.parse_args()
    output = subprocess.run([str(args.program), *map(str, args.sizes)], check=True, capture_output=True, text=True)
    records = [json.loads(line) for line in output.stdout.splitlines() if line.startswith("{")]

    undeclared = sum(r["undeclared_launches"] for r in records if r["interval"] == "solve")
    if undeclared:
        print(f"warning: {undeclared} launches of kernels without a traffic model (their bytes are missing)")

    print("(1) Ledger of each solve (setup, every iteration, outputs and teardown), and its modeled time in ms "
          "(cuDSS phases not included)")
    print(HEADER + "".join(f" {name[:4]:>8}" for name in GPUS))
    for r in records:
        if r["interval"] == "solve":
            label = f"{r['solver']} n = {r['n']}" + (f", {r['kind']}" if r["kind"] else "")
            times = "".join(f" {1e3 * modeled_seconds(r, gpu):>8.3f}" for gpu in GPUS.values())
            print(row(label, r, r["n"], times))

    print()
    print("(2) Ledger per iteration: mean over the iterations of each kind, the first iteration left out")
    print(HEADER)
    groups = collections.OrderedDict()
    for r in records:
        if r["interval"] == "iteration" and r["index"] > 1:
            groups.setdefault((r["solver"], r["n"], r["kind"]), []).append(r)
    means = {key: mean(group) for key, group in groups.items()}
    for (solver, n, kind), c in means.items():
        print(row(f"{solver} n = {n}: {kind}", c, n))
    print()
    print(LEGEND)

    print()
    print("(3) Modeled time per iteration, milliseconds (cuDSS phases not included)")
    print(f"{'':<34} " + " ".join(f"{name:>16}" for name in GPUS) + "   calls per iteration")
    for (solver, n, kind), c in means.items():
        times = " ".join(f"{1e3 * modeled_seconds(c, gpu):>16.4f}" for gpu in GPUS.values())
        calls = ", ".join(f"{name} {count:.3g}" for name, (count, _) in sorted(c["calls"].items()))
        print(f"{solver + ' n = ' + str(n) + ': ' + kind:<34} {times}   {calls}")
    print()
    print("Assumed: " + ", ".join(f"{name} {gpu['bandwidth'] / 1e9:.0f} GB/s" for name, gpu in GPUS.items()) + "; " +
          ", ".join(f"{name} {value * 1e6:g} us" if value < 1 else f"{name} {value / 1e9:g} GB/s"
                    for name, value in COSTS.items()) + ".")


if __name__ == "__main__":
    main()
