#include "linsolve.cuh"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device_resources.cuh"
#include "error_check.cuh"

namespace {

[[noreturn]] void report_cudss_error(cudssStatus_t status, const char* file, int line) {
  const std::string_view name = nimbrel::source_name(file);
  std::fprintf(stderr, "cuDSS Error at %.*s:%d: %d\n", static_cast<int>(name.size()), name.data(), line,
               static_cast<int>(status));
  std::exit(1);
}

// Running out of memory for the factors or the workspace throws, as in the
// rest of the core; any other failure ends the process.
void check_cudss(cudssStatus_t status, const char* file, int line) {
  if (status == CUDSS_STATUS_SUCCESS) return;
  if (status == CUDSS_STATUS_ALLOC_FAILED) {
    throw nimbrel::OutOfMemory("cuDSS out of memory at " + std::string(nimbrel::source_name(file)) + ":" +
                               std::to_string(line) + ": CUDSS_STATUS_ALLOC_FAILED");
  }
  report_cudss_error(status, file, line);
}

}  // namespace

#define CUDSS_CHECK(call) check_cudss((call), __FILE__, __LINE__)
// For the release of a solver, which must not throw.
#define CUDSS_CHECK_OR_EXIT(call)                                                              \
  do {                                                                                         \
    if (const cudssStatus_t status = (call); status != CUDSS_STATUS_SUCCESS) {                 \
      report_cudss_error(status, __FILE__, __LINE__);                                          \
    }                                                                                          \
  } while (false)

SparseCholeskySolver::SparseCholeskySolver() {
  // Out of memory part way: what was created is destroyed before the throw.
  try {
    CUDSS_CHECK(cudssCreate(&handle));
    CUDSS_CHECK(cudssConfigCreate(&config));
    const int reordering = CUDSS_REORDERING_ALG_DEFAULT;
    CUDSS_CHECK(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &reordering, sizeof(reordering)));
    CUDSS_CHECK(cudssDataCreate(handle, &data));
    CUDA_CHECK(cudaStreamCreate(&stream));
    CUDSS_CHECK(cudssSetStream(handle, stream));
  } catch (...) {
    release();
    throw;
  }
}

SparseCholeskySolver::~SparseCholeskySolver() { release(); }

void SparseCholeskySolver::release() {
  // cuDSS frees on the handle's stream and may report errors from it, so the
  // stream goes last, once the phases still queued on it are done.
  if (stream != nullptr) CUDA_CHECK_OR_EXIT(cudaStreamSynchronize(stream));
  if (A != nullptr) CUDSS_CHECK_OR_EXIT(cudssMatrixDestroy(A));
  if (x != nullptr) CUDSS_CHECK_OR_EXIT(cudssMatrixDestroy(x));
  if (b != nullptr) CUDSS_CHECK_OR_EXIT(cudssMatrixDestroy(b));
  if (data != nullptr) CUDSS_CHECK_OR_EXIT(cudssDataDestroy(handle, data));
  if (config != nullptr) CUDSS_CHECK_OR_EXIT(cudssConfigDestroy(config));
  if (handle != nullptr) CUDSS_CHECK_OR_EXIT(cudssDestroy(handle));
  if (stream != nullptr) CUDA_CHECK_OR_EXIT(cudaStreamDestroy(stream));
}

void SparseCholeskySolver::set_A(double* values, int* colind, int* rowptr, int n, size_t nnz) {
  if (A != nullptr) CUDSS_CHECK(cudssMatrixDestroy(A));
  A = nullptr;
  CUDSS_CHECK(cudssMatrixCreateCsr(&A, n, n, static_cast<int64_t>(nnz), rowptr, nullptr, colind, values, CUDA_R_32I,
                                   CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO));
}

void SparseCholeskySolver::set_b(double* values, int nrows, int ncols) {
  if (b != nullptr) CUDSS_CHECK(cudssMatrixDestroy(b));
  b = nullptr;
  CUDSS_CHECK(cudssMatrixCreateDn(&b, nrows, ncols, nrows, values, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR));
}

void SparseCholeskySolver::set_x(double* values, int nrows, int ncols) {
  if (x != nullptr) CUDSS_CHECK(cudssMatrixDestroy(x));
  x = nullptr;
  CUDSS_CHECK(cudssMatrixCreateDn(&x, nrows, ncols, nrows, values, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR));
}

void SparseCholeskySolver::reorder() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_REORDERING, config, data, A, x, b));
}

void SparseCholeskySolver::symfac() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_SYMBOLIC_FACTORIZATION, config, data, A, x, b));
}

void SparseCholeskySolver::analyze() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_ANALYSIS, config, data, A, x, b));
}

void SparseCholeskySolver::factorize() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_FACTORIZATION, config, data, A, x, b));
}

void SparseCholeskySolver::solve() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, A, x, b));
}

void sparse_cholesky_solve(double* values, int* colind, int* rowptr, double* b, double* x, int n, int nnz) {
  // The inputs may still be queued on the caller's default stream, which the
  // solver's stream follows only when that is the legacy default stream.
  CUDA_CHECK(cudaStreamSynchronize(nullptr));
  SparseCholeskySolver solver;
  solver.set_A(values, colind, rowptr, n, static_cast<size_t>(nnz));
  solver.set_b(b, n, 1);
  solver.set_x(x, n, 1);
  solver.analyze();
  solver.factorize();
  solver.solve();
  // x is complete, on any stream, once this returns.
  CUDA_CHECK(cudaStreamSynchronize(solver.stream));
}

void sparse_cholesky_solve_host(const double* values, const int* colind, const int* rowptr, const double* b,
                                double* x, int n, int nnz) {
  const size_t entries = static_cast<size_t>(nnz);
  const size_t rows = static_cast<size_t>(n);
  const nimbrel::DeviceBuffer<double> d_values(entries);
  const nimbrel::DeviceBuffer<double> d_b(rows);
  const nimbrel::DeviceBuffer<double> d_x(rows);
  const nimbrel::DeviceBuffer<int> d_colind(entries);
  const nimbrel::DeviceBuffer<int> d_rowptr(rows + 1);
  CUDA_CHECK(cudaMemcpy(d_values, values, entries * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_b, b, rows * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_colind, colind, entries * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_rowptr, rowptr, (rows + 1) * sizeof(int), cudaMemcpyHostToDevice));
  sparse_cholesky_solve(d_values, d_colind, d_rowptr, d_b, d_x, n, nnz);
  CUDA_CHECK(cudaMemcpy(x, d_x, rows * sizeof(double), cudaMemcpyDeviceToHost));
}
