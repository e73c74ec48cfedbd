// The cpu flavor's cuDSS: symmetric positive-definite CSR systems solved by
// CHOLMOD's sparse Cholesky factorization (supernodal with BLAS when the factor
// is dense enough, simplicial otherwise) on the CPU device's host memory.
//
// A lower-triangle CSR matrix read as compressed columns is the upper triangle
// of the same symmetric matrix in CHOLMOD's form (stype > 0), so CHOLMOD reads
// the caller's arrays in place; entries above the diagonal are ignored there,
// which is the lower view.
#include <cudss.h>

#include <cholmod.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "cpu_device/ledger.h"
#include "cpu_device/queue.h"
#include "cpu_device/testing.h"
#include "ledger.h"

struct cudssContext {
  cholmod_common common;
  cudaStream_t stream = nullptr;
};

struct cudssConfig {
  int reordering = CUDSS_REORDERING_ALG_DEFAULT;
};

struct cudssMatrix {
  bool csr = false;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t nnz = 0;  // CSR
  int64_t ld = 0;   // dense
  const int* rowptr = nullptr;
  const int* colind = nullptr;
  double* values = nullptr;
};

struct cudssData {
  cudssHandle_t handle = nullptr;
  // Fill-reducing ordering from the reordering phase, for the symbolic phase.
  std::vector<int> ordering;
  // The pattern that `factor` was analyzed for; factorizations must match it.
  std::vector<int> rowptr;
  std::vector<int> colind;
  // Symbolic analysis, then the numeric factor; null before the first analysis.
  cholmod_factor* factor = nullptr;
  bool factorized = false;
  // cuDSS's CUDSS_DATA_INFO: 0, or the 1-based position (in the elimination
  // order) of the pivot at which the last factorization found the matrix not
  // positive definite.
  int info = 0;
  // Solve workspaces, reused from one solve to the next.
  cholmod_dense* solution = nullptr;
  cholmod_dense* workspace_y = nullptr;
  cholmod_dense* workspace_e = nullptr;
  // A failure of queued work, for the next call on this data object.
  std::atomic<int> deferred{CUDSS_STATUS_SUCCESS};
  // How far the phases called on the host have got, so that phases out of
  // order fail at the call, as in cuDSS, while the work itself is queued.
  enum Stage { kNone, kReordered, kAnalyzed, kFactorized } stage = kNone;
};

namespace {

bool injected(const char* call, cudssStatus_t* status) {
  int code = 0;
  if (!cpu_device::detail::take_injected_failure(call, &code)) return false;
  *status = static_cast<cudssStatus_t>(code);
  return true;
}

// CHOLMOD's outcome of the last call as a cuDSS status. Its warnings (a matrix
// that is not positive definite) are not failures.
cudssStatus_t status_of(const cholmod_common& common) {
  if (common.status >= CHOLMOD_OK) return CUDSS_STATUS_SUCCESS;
  switch (common.status) {
    case CHOLMOD_OUT_OF_MEMORY:
    case CHOLMOD_TOO_LARGE: return CUDSS_STATUS_ALLOC_FAILED;
    case CHOLMOD_INVALID: return CUDSS_STATUS_INVALID_VALUE;
    default: return CUDSS_STATUS_INTERNAL_ERROR;
  }
}

void free_factor(cudssData* data) {
  cholmod_common* common = &data->handle->common;
  cholmod_free_factor(&data->factor, common);
  data->factorized = false;
  data->info = 0;
}

// The matrix as CHOLMOD's symmetric sparse matrix, over the caller's arrays.
cholmod_sparse upper_view(const cudssMatrix& A, bool sorted) {
  cholmod_sparse view{};
  view.nrow = static_cast<size_t>(A.rows);
  view.ncol = static_cast<size_t>(A.rows);
  view.nzmax = static_cast<size_t>(A.nnz);
  view.p = const_cast<int*>(A.rowptr);
  view.i = const_cast<int*>(A.colind);
  view.x = A.values;
  view.stype = 1;
  view.itype = CHOLMOD_INT;
  view.xtype = CHOLMOD_REAL;
  view.dtype = CHOLMOD_DOUBLE;
  view.sorted = sorted ? 1 : 0;
  view.packed = 1;
  return view;
}

// The CSR structure is read before anything else, so that a structure that does
// not match its sizes is refused instead of read out of bounds. Returns whether
// every row has ascending columns.
cudssStatus_t check_structure(const cudssMatrix& A, bool* sorted) {
  const int n = static_cast<int>(A.rows);
  if (A.rowptr[0] != 0 || A.rowptr[n] != A.nnz) return CUDSS_STATUS_INVALID_VALUE;
  *sorted = true;
  for (int row = 0; row < n; ++row) {
    const int begin = A.rowptr[row];
    const int end = A.rowptr[row + 1];
    if (end < begin) return CUDSS_STATUS_INVALID_VALUE;
    for (int k = begin; k < end; ++k) {
      const int col = A.colind[k];
      if (col < 0 || col >= n) return CUDSS_STATUS_INVALID_VALUE;
      if (k > begin && col <= A.colind[k - 1]) *sorted = false;
    }
  }
  return CUDSS_STATUS_SUCCESS;
}

bool same_pattern(const cudssData& data, const cudssMatrix& A) {
  return static_cast<int64_t>(data.rowptr.size()) == A.rows + 1 &&
         static_cast<int64_t>(data.colind.size()) == A.nnz &&
         std::memcmp(data.rowptr.data(), A.rowptr, data.rowptr.size() * sizeof(int)) == 0 &&
         std::memcmp(data.colind.data(), A.colind, data.colind.size() * sizeof(int)) == 0;
}

void keep_pattern(cudssData* data, const cudssMatrix& A) {
  data->rowptr.assign(A.rowptr, A.rowptr + A.rows + 1);
  data->colind.assign(A.colind, A.colind + A.nnz);
}

// Symbolic analysis with CHOLMOD's ordering strategy (AMD, and METIS as well
// when AMD leaves much fill) or, with `ordering`, that ordering.
cholmod_factor* analyze(cholmod_sparse* A, int* ordering, cholmod_common* common) {
  if (ordering == nullptr) return cholmod_analyze(A, common);
  const int nmethods = common->nmethods;
  const int method = common->method[0].ordering;
  common->nmethods = 1;
  common->method[0].ordering = CHOLMOD_GIVEN;
  cholmod_factor* factor = cholmod_analyze_p(A, ordering, nullptr, 0, common);
  common->nmethods = nmethods;
  common->method[0].ordering = method;
  return factor;
}

cudssStatus_t run_analysis(int phase, cudssData* data, const cudssMatrix& A) {
  cholmod_common* common = &data->handle->common;
  bool sorted = true;
  const cudssStatus_t structure = check_structure(A, &sorted);
  if (structure != CUDSS_STATUS_SUCCESS) return structure;
  const int n = static_cast<int>(A.rows);
  if (phase == CUDSS_PHASE_SYMBOLIC_FACTORIZATION && static_cast<int64_t>(data->ordering.size()) != n) {
    return CUDSS_STATUS_INVALID_VALUE;  // no reordering of a matrix of this size
  }
  cholmod_sparse view = upper_view(A, sorted);
  free_factor(data);
  data->rowptr.clear();
  data->colind.clear();
  cholmod_factor* factor =
      analyze(&view, phase == CUDSS_PHASE_SYMBOLIC_FACTORIZATION ? data->ordering.data() : nullptr, common);
  if (factor == nullptr) return common->status < CHOLMOD_OK ? status_of(*common) : CUDSS_STATUS_INTERNAL_ERROR;
  if (phase != CUDSS_PHASE_SYMBOLIC_FACTORIZATION) {
    const int* perm = static_cast<const int*>(factor->Perm);
    data->ordering.assign(perm, perm + n);
  }
  if (phase == CUDSS_PHASE_REORDERING) {
    // The ordering is the result of this phase; the symbolic phase redoes the
    // analysis for it, possibly on another pattern of the same size.
    cholmod_free_factor(&factor, common);
    return CUDSS_STATUS_SUCCESS;
  }
  data->factor = factor;
  keep_pattern(data, A);
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t run_factorization(cudssData* data, const cudssMatrix& A) {
  cholmod_common* common = &data->handle->common;
  if (data->factor == nullptr || !same_pattern(*data, A)) return CUDSS_STATUS_INVALID_VALUE;
  bool sorted = true;
  check_structure(A, &sorted);  // the structure was checked when it was analyzed
  cholmod_sparse view = upper_view(A, sorted);
  data->factorized = false;
  data->info = 0;
  if (!cholmod_factorize(&view, data->factor, common)) return status_of(*common);
  if (common->status == CHOLMOD_NOT_POSDEF) data->info = static_cast<int>(data->factor->minor) + 1;
  data->factorized = true;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t run_solve(cudssData* data, const cudssMatrix& A, const cudssMatrix& x, const cudssMatrix& b) {
  cholmod_common* common = &data->handle->common;
  if (!data->factorized || x.csr || b.csr) return CUDSS_STATUS_INVALID_VALUE;
  if (x.rows != A.rows || b.rows != A.rows || x.cols != b.cols) return CUDSS_STATUS_INVALID_VALUE;
  const size_t n = static_cast<size_t>(A.rows);
  const size_t columns = static_cast<size_t>(b.cols);
  if (data->info != 0) {
    // No factor to solve with: the solution is not a number.
    for (size_t j = 0; j < columns; ++j) {
      std::fill_n(x.values + j * static_cast<size_t>(x.ld), n, std::numeric_limits<double>::quiet_NaN());
    }
    return CUDSS_STATUS_SUCCESS;
  }
  cholmod_dense rhs{};
  rhs.nrow = n;
  rhs.ncol = columns;
  rhs.d = static_cast<size_t>(b.ld);
  rhs.nzmax = rhs.d * columns;
  rhs.x = b.values;
  rhs.xtype = CHOLMOD_REAL;
  rhs.dtype = CHOLMOD_DOUBLE;
  if (!cholmod_solve2(CHOLMOD_A, data->factor, &rhs, nullptr, &data->solution, nullptr, &data->workspace_y,
                      &data->workspace_e, common)) {
    return status_of(*common);
  }
  const double* solution = static_cast<const double*>(data->solution->x);
  const size_t solution_ld = data->solution->d;
  for (size_t j = 0; j < columns; ++j) {
    std::memcpy(x.values + j * static_cast<size_t>(x.ld), solution + j * solution_ld, n * sizeof(double));
  }
  return CUDSS_STATUS_SUCCESS;
}

// The memory a phase touches: the matrix's arrays.
void add_uses(std::vector<cpu_device::detail::Use>& uses, const cudssMatrix& matrix, bool writes) {
  if (matrix.csr) {
    uses.push_back({matrix.rowptr, false});
    uses.push_back({matrix.colind, false});
  }
  uses.push_back({matrix.values, writes});
}

// Runs `phase` on the handle's stream. With `wait`, waits for it and returns
// its status; otherwise returns at once, and a failure is kept for the next
// call on `data`.
cudssStatus_t run_on_stream(cudssData* data, const char* what, std::function<cudssStatus_t()> phase,
                            std::vector<cpu_device::detail::Use> uses, bool wait) {
  const cudaStream_t stream = data->handle->stream;
  auto status = std::make_shared<cudssStatus_t>(CUDSS_STATUS_SUCCESS);
  const cudaError_t queued = cpu_device::detail::enqueue(
      what, stream,
      [phase = std::move(phase), status, data, wait] {
        // Host memory a phase cannot get is cuDSS's allocation failure, as
        // device memory would be, not an exception on a stream's worker.
        try {
          *status = phase();
        } catch (const std::bad_alloc&) {
          *status = CUDSS_STATUS_ALLOC_FAILED;
        }
        if (!wait && *status != CUDSS_STATUS_SUCCESS) data->deferred.store(*status);
      },
      std::move(uses));
  if (queued != cudaSuccess) return CUDSS_STATUS_EXECUTION_FAILED;
  if (!wait) return CUDSS_STATUS_SUCCESS;
  if (cpu_device::detail::wait_for(what, stream) != cudaSuccess) return CUDSS_STATUS_EXECUTION_FAILED;
  return *status;
}

const char* phase_name(int phase) {
  switch (phase) {
    case CUDSS_PHASE_REORDERING: return "cuDSS reordering";
    case CUDSS_PHASE_SYMBOLIC_FACTORIZATION: return "cuDSS symbolic factorization";
    case CUDSS_PHASE_ANALYSIS: return "cuDSS analysis";
    case CUDSS_PHASE_FACTORIZATION: return "cuDSS factorization";
    case CUDSS_PHASE_SOLVE: return "cuDSS solve";
    default: return "cuDSS phase";
  }
}

}  // namespace

extern "C" {

cudssStatus_t cudssCreate(cudssHandle_t* handle) {
  cudssStatus_t status;
  if (injected("cudssCreate", &status)) return status;
  if (handle == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  cudssContext* context = new (std::nothrow) cudssContext;
  if (context == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
  if (!cholmod_start(&context->common)) {
    delete context;
    return CUDSS_STATUS_INTERNAL_ERROR;
  }
  context->common.print = 0;  // statuses are returned, never printed
  // Simplicial factors as LL' too, so that a pivot that is not positive stops
  // every factorization, as it stops the supernodal one.
  context->common.final_ll = 1;
  cpu_device::ledger::detail::count(&cpu_device::ledger::Counts::library_handles_created);
  *handle = context;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDestroy(cudssHandle_t handle) {
  cudssStatus_t status;
  if (injected("cudssDestroy", &status)) return status;
  if (handle == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  // Work queued on the handle's stream (data objects being freed) still uses it.
  if (cpu_device::detail::wait_for("cudssDestroy", handle->stream) != cudaSuccess) {
    return CUDSS_STATUS_EXECUTION_FAILED;
  }
  cholmod_finish(&handle->common);
  delete handle;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream) {
  cudssStatus_t status;
  if (injected("cudssSetStream", &status)) return status;
  if (handle == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  handle->stream = stream;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigCreate(cudssConfig_t* config) {
  cudssStatus_t status;
  if (injected("cudssConfigCreate", &status)) return status;
  if (config == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  *config = new (std::nothrow) cudssConfig;
  return *config == nullptr ? CUDSS_STATUS_ALLOC_FAILED : CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigDestroy(cudssConfig_t config) {
  cudssStatus_t status;
  if (injected("cudssConfigDestroy", &status)) return status;
  if (config == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  delete config;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, const void* value, size_t sizeInBytes) {
  cudssStatus_t status;
  if (injected("cudssConfigSet", &status)) return status;
  if (config == nullptr || value == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  if (param != CUDSS_CONFIG_REORDERING_ALG) return CUDSS_STATUS_NOT_SUPPORTED;
  if (sizeInBytes != sizeof(int)) return CUDSS_STATUS_INVALID_VALUE;
  int algorithm = 0;
  std::memcpy(&algorithm, value, sizeof(int));
  if (algorithm < CUDSS_REORDERING_ALG_DEFAULT || algorithm > CUDSS_REORDERING_ALG_NONE) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  // CHOLMOD's own ordering strategy stands in for cuDSS's default one.
  if (algorithm != CUDSS_REORDERING_ALG_DEFAULT) return CUDSS_STATUS_NOT_SUPPORTED;
  config->reordering = algorithm;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDataCreate(const cudssHandle_t handle, cudssData_t* data) {
  cudssStatus_t status;
  if (injected("cudssDataCreate", &status)) return status;
  if (handle == nullptr || data == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  *data = new (std::nothrow) cudssData;
  if (*data == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
  (*data)->handle = handle;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data) {
  cudssStatus_t status;
  if (injected("cudssDataDestroy", &status)) return status;
  if (handle == nullptr || data == nullptr || data->handle != handle) return CUDSS_STATUS_INVALID_VALUE;
  // The factor is freed on the handle's stream, after the phases queued there.
  const cudaError_t queued = cpu_device::detail::enqueue(
      "cudssDataDestroy", handle->stream,
      [data] {
        cholmod_common* common = &data->handle->common;
        cholmod_free_factor(&data->factor, common);
        cholmod_free_dense(&data->solution, common);
        cholmod_free_dense(&data->workspace_y, common);
        cholmod_free_dense(&data->workspace_e, common);
        delete data;
      },
      {});
  return queued == cudaSuccess ? CUDSS_STATUS_SUCCESS : CUDSS_STATUS_EXECUTION_FAILED;
}

cudssStatus_t cudssDataGet(cudssHandle_t handle, cudssData_t data, cudssDataParam_t param, void* value,
                           size_t sizeInBytes, size_t* sizeWritten) {
  cudssStatus_t status;
  if (injected("cudssDataGet", &status)) return status;
  if (handle == nullptr || data == nullptr || data->handle != handle || value == nullptr) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  if (param != CUDSS_DATA_INFO) return CUDSS_STATUS_NOT_SUPPORTED;
  if (sizeInBytes < sizeof(int)) return CUDSS_STATUS_INVALID_VALUE;
  // The value is the queued factorization's: wait for it.
  if (cpu_device::detail::wait_for("cudssDataGet", handle->stream) != cudaSuccess) {
    return CUDSS_STATUS_EXECUTION_FAILED;
  }
  if (const int deferred = data->deferred.exchange(CUDSS_STATUS_SUCCESS); deferred != CUDSS_STATUS_SUCCESS) {
    return static_cast<cudssStatus_t>(deferred);
  }
  std::memcpy(value, &data->info, sizeof(int));
  if (sizeWritten != nullptr) *sizeWritten = sizeof(int);
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   const void* rowStart, const void* rowEnd, const void* colIndices,
                                   const void* values, cudaDataType_t offsetType, cudaDataType_t indexType,
                                   cudaDataType_t valueType, cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t indexBase) {
  cudssStatus_t status;
  if (injected("cudssMatrixCreateCsr", &status)) return status;
  if (matrix == nullptr || nrows < 1 || ncols != nrows || nnz < 0 || rowStart == nullptr) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  if (nnz > 0 && (colIndices == nullptr || values == nullptr)) return CUDSS_STATUS_INVALID_VALUE;
  // CHOLMOD's int interface: 32-bit offsets and indices.
  if (nrows >= INT_MAX || nnz > INT_MAX) return CUDSS_STATUS_NOT_SUPPORTED;
  if (rowEnd != nullptr || offsetType != CUDA_R_32I || indexType != CUDA_R_32I || valueType != CUDA_R_64F ||
      mtype != CUDSS_MTYPE_SPD || mview != CUDSS_MVIEW_LOWER || indexBase != CUDSS_BASE_ZERO) {
    return CUDSS_STATUS_NOT_SUPPORTED;
  }
  cudssMatrix* m = new (std::nothrow) cudssMatrix;
  if (m == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
  m->csr = true;
  m->rows = nrows;
  m->cols = ncols;
  m->nnz = nnz;
  m->rowptr = static_cast<const int*>(rowStart);
  m->colind = static_cast<const int*>(colIndices);
  m->values = static_cast<double*>(const_cast<void*>(values));
  *matrix = m;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  const void* values, cudaDataType_t valueType, cudssLayout_t layout) {
  cudssStatus_t status;
  if (injected("cudssMatrixCreateDn", &status)) return status;
  if (matrix == nullptr || nrows < 1 || ncols < 1 || ld < nrows || values == nullptr) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  if (valueType != CUDA_R_64F || layout != CUDSS_LAYOUT_COL_MAJOR) return CUDSS_STATUS_NOT_SUPPORTED;
  cudssMatrix* m = new (std::nothrow) cudssMatrix;
  if (m == nullptr) return CUDSS_STATUS_ALLOC_FAILED;
  m->rows = nrows;
  m->cols = ncols;
  m->ld = ld;
  m->values = static_cast<double*>(const_cast<void*>(values));
  *matrix = m;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix) {
  cudssStatus_t status;
  if (injected("cudssMatrixDestroy", &status)) return status;
  if (matrix == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  delete matrix;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, const cudssConfig_t config, cudssData_t data,
                           const cudssMatrix_t inputMatrix, cudssMatrix_t solution, const cudssMatrix_t rhs) {
  cudssStatus_t status;
  if (injected("cudssExecute", &status)) return status;
  if (handle == nullptr || config == nullptr || data == nullptr || data->handle != handle ||
      inputMatrix == nullptr || !inputMatrix->csr) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  if (const int deferred = data->deferred.exchange(CUDSS_STATUS_SUCCESS); deferred != CUDSS_STATUS_SUCCESS) {
    return static_cast<cudssStatus_t>(deferred);
  }
  // Each phase is library work on the handle's stream; what it moves depends
  // on the factor's fill, which the ledger does not model.
  cpu_device::ledger::count_library_call(phase_name(phase), 0.0);
  // The phases read the descriptors' current pointers when they run.
  const cudssMatrix A = *inputMatrix;
  std::vector<cpu_device::detail::Use> uses;
  add_uses(uses, A, false);
  switch (phase) {
    case CUDSS_PHASE_REORDERING:
    case CUDSS_PHASE_SYMBOLIC_FACTORIZATION:
    case CUDSS_PHASE_ANALYSIS: {
      // An analysis replaces the factor, whatever its outcome.
      data->stage = cudssData::kNone;
      const cudssStatus_t analyzed = run_on_stream(
          data, "cudssExecute", [phase, data, A] { return run_analysis(phase, data, A); }, std::move(uses), true);
      if (analyzed == CUDSS_STATUS_SUCCESS) {
        data->stage = phase == CUDSS_PHASE_REORDERING ? cudssData::kReordered : cudssData::kAnalyzed;
      }
      return analyzed;
    }
    case CUDSS_PHASE_FACTORIZATION:
      if (data->stage < cudssData::kAnalyzed) return CUDSS_STATUS_INVALID_VALUE;
      data->stage = cudssData::kFactorized;
      return run_on_stream(
          data, "cudssExecute", [data, A] { return run_factorization(data, A); }, std::move(uses), false);
    case CUDSS_PHASE_SOLVE: {
      if (solution == nullptr || rhs == nullptr || data->stage != cudssData::kFactorized) {
        return CUDSS_STATUS_INVALID_VALUE;
      }
      const cudssMatrix x = *solution;
      const cudssMatrix b = *rhs;
      if (x.csr || b.csr || x.rows != A.rows || b.rows != A.rows || x.cols != b.cols) {
        return CUDSS_STATUS_INVALID_VALUE;
      }
      add_uses(uses, x, true);
      add_uses(uses, b, false);
      return run_on_stream(
          data, "cudssExecute", [data, A, x, b] { return run_solve(data, A, x, b); }, std::move(uses), false);
    }
    default: return CUDSS_STATUS_NOT_SUPPORTED;
  }
}

}  // extern "C"
