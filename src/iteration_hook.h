// The per-iteration hook of the solver drivers: how a caller watches a solve
// (error history, progress) and stops it (Ctrl-C) between iterations.
#pragma once

#include <functional>

// What a driver knows after one completed iteration.
struct IterationReport {
  int iteration;     // completed iterations so far, 1 after the first
  double error;      // the quantity the driver compares with tol: for SPLR the
                     // gradient norm; for BCD the iterate difference until the
                     // iterates settle, the row-marginal error from then on
  double objective;  // SPLR: the dual objective; BCD: NaN (not computed)
};

// Called on the driver's thread after every completed iteration, after the
// iteration count has been written. Returning false stops the solve there: the
// outputs are written for the current iterate and every resource is released,
// as after the last allowed iteration. An empty hook costs one test per
// iteration.
using IterationHook = std::function<bool(const IterationReport&)>;

// Asked by a driver on its thread, every few milliseconds, while it waits on
// the host for work that may run long (the SPLR background candidate). True
// stops that work and then the solve, as a false return of the hook would.
using InterruptQuery = std::function<bool()>;
