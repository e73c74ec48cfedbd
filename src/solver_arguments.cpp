#include "solver_arguments.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>

ProblemSize check_problem_size(int64_t rows, int64_t cols) {
  if (rows == 0 || cols == 0) throw std::runtime_error("M must not be empty");
  if (rows > INT_MAX / cols || rows > INT_MAX - cols) {
    throw std::runtime_error("M is too large: n * m and n + m must not exceed 2^31 - 1");
  }
  return {static_cast<int>(rows), static_cast<int>(cols)};
}

void check_splr_size(int n, int m) {
  if (n + m - 1 > 46340) {
    throw std::runtime_error("Problem too large for sinkhorn_splr: n + m - 1 must not exceed 46340");
  }
}

SplrOptions splr_options(const pybind11::kwargs& kwargs, int n, int m) {
  SplrOptions options{std::min(1.0, 10.0 / static_cast<double>(std::min(n, m))), 0.001, 30, 3};
  if (kwargs.contains("density")) {
    options.density_max = kwargs["density"].cast<double>();
    if (options.density_max > 1.0) options.density_max = 1.0;
    if (options.density_max < 0.0) options.density_max = 0.0;
  }
  if (kwargs.contains("shift")) {
    options.shift_max = kwargs["shift"].cast<double>();
    if (options.shift_max < 0.0) options.shift_max = 0.0;
  }
  if (kwargs.contains("sparsity_pattern_cycle")) {
    options.sparsity_pattern_cycle = kwargs["sparsity_pattern_cycle"].cast<int>();
  }
  if (kwargs.contains("candidate_sinkhorn_iter")) {
    options.candidate_sinkhorn_iter = kwargs["candidate_sinkhorn_iter"].cast<int>();
  }
  // The solver rebuilds its Hessian pattern every that many iterations.
  if (options.sparsity_pattern_cycle < 1) throw std::runtime_error("sparsity_pattern_cycle must be at least 1");
  return options;
}

void print_report(const char* solver, int n, int m, double reg, double tol, int max_iter, int niter) {
  std::cout << solver << " (CUDA implementation) completed" << std::endl;
  std::cout << "Input shape: [" << n << " x " << m << "]" << std::endl;
  std::cout << "Regularization parameter: " << reg << std::endl;
  std::cout << "Tolerance: " << tol << std::endl;
  std::cout << "Max iterations: " << max_iter << std::endl;
  std::cout << "Actual iterations: " << niter << std::endl;
  if (niter == max_iter) std::cout << "Warning: Maximum iterations reached without convergence" << std::endl;
}
