// cuDSS as the cpu flavor provides it: the sparse direct solver calls that the
// core makes, with cuDSS's type names, constants and status codes, on host
// memory (the CPU device's memory). Symmetric positive-definite CSR matrices
// are factorized by CHOLMOD (SuiteSparse).
//
// What this stand-in does:
// - handle, config (CUDSS_CONFIG_REORDERING_ALG), data, stream of the handle;
// - matrices: CSR with 32-bit offsets and indices, double values, matrix type
//   CUDSS_MTYPE_SPD, view CUDSS_MVIEW_LOWER (only the lower triangle with the
//   diagonal is read, other entries are ignored), zero base, no row-end array;
//   dense with double values, column-major, leading dimension >= rows;
// - cudssExecute with the phases CUDSS_PHASE_REORDERING, _SYMBOLIC_FACTORIZATION,
//   _ANALYSIS, _FACTORIZATION and _SOLVE. The reordering and the symbolic
//   analysis are kept in the data object: later factorizations and solves with
//   new values of the same pattern reuse them. A factorization needs an
//   analysis of the same pattern (else CUDSS_STATUS_INVALID_VALUE), a solve
//   needs a factorization.
// - Phases run on the stream set on the handle (the legacy default stream
//   until one is set), as cuDSS's do. The analysis phases (reordering,
//   symbolic factorization) run there and are waited for, as cuDSS's
//   host-side reordering waits; the factorization and the solve are queued
//   and not waited for. A failure found while queued work runs is returned by
//   the next call on the same data object. Destroying the data object frees
//   its factor on the handle's stream, and destroying the handle waits for
//   that stream, so both need the stream to be alive.
// - A matrix that is not positive definite is a numerical outcome, not a failed
//   call: as in cuDSS, the factorization phase stops at the failing pivot and
//   still returns CUDSS_STATUS_SUCCESS, the failure is only recorded in the
//   data object (cudssDataGet with CUDSS_DATA_INFO gives the 1-based pivot,
//   0 when the factorization succeeded), and the solve phase then returns
//   CUDSS_STATUS_SUCCESS with a solution that is all NaN.
// - Unsupported options give CUDSS_STATUS_NOT_SUPPORTED, malformed arguments
//   (null pointers, sizes that do not fit, a CSR structure that does not match
//   its sizes) CUDSS_STATUS_INVALID_VALUE, instead of reading out of bounds.
// - Every call can be made to fail for tests through
//   cpu_device::testing::fail_call("cudssExecute", CUDSS_STATUS_EXECUTION_FAILED)
//   and the like (the call's name as below).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cpu_device/cuda_runtime.h"
#include "cpu_device/library_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cudssContext;
typedef struct cudssContext* cudssHandle_t;
struct cudssMatrix;
typedef struct cudssMatrix* cudssMatrix_t;
struct cudssData;
typedef struct cudssData* cudssData_t;
struct cudssConfig;
typedef struct cudssConfig* cudssConfig_t;

typedef enum cudssStatus_t {
  CUDSS_STATUS_SUCCESS = 0,
  CUDSS_STATUS_NOT_INITIALIZED = 1,
  CUDSS_STATUS_ALLOC_FAILED = 2,
  CUDSS_STATUS_INVALID_VALUE = 3,
  CUDSS_STATUS_NOT_SUPPORTED = 4,
  CUDSS_STATUS_EXECUTION_FAILED = 5,
  CUDSS_STATUS_INTERNAL_ERROR = 6,
  CUDSS_STATUS_IR_FAILED = 7,
} cudssStatus_t;

// Only the first parameter is accepted by this stand-in.
typedef enum cudssConfigParam_t {
  CUDSS_CONFIG_REORDERING_ALG = 0,
} cudssConfigParam_t;

// Only CUDSS_DATA_INFO is answered by this stand-in.
typedef enum cudssDataParam_t {
  CUDSS_DATA_INFO = 0,
} cudssDataParam_t;

typedef enum cudssReorderingAlg_t {
  CUDSS_REORDERING_ALG_DEFAULT = 0,
  CUDSS_REORDERING_ALG_BTF_COLAMD = 1,
  CUDSS_REORDERING_ALG_COLAMD = 2,
  CUDSS_REORDERING_ALG_AMD = 3,
  CUDSS_REORDERING_ALG_NESTED_DISSECTION = 4,
  CUDSS_REORDERING_ALG_NONE = 5,
} cudssReorderingAlg_t;

// Phases are bit flags; the solve is the union of its six steps.
typedef enum cudssPhase_t {
  CUDSS_PHASE_REORDERING = 1,
  CUDSS_PHASE_SYMBOLIC_FACTORIZATION = 2,
  CUDSS_PHASE_ANALYSIS = 3,
  CUDSS_PHASE_FACTORIZATION = 4,
  CUDSS_PHASE_REFACTORIZATION = 8,
  CUDSS_PHASE_SOLVE_FWD_PERM = 16,
  CUDSS_PHASE_SOLVE_FWD = 32,
  CUDSS_PHASE_SOLVE_DIAG = 64,
  CUDSS_PHASE_SOLVE_BWD = 128,
  CUDSS_PHASE_SOLVE_BWD_PERM = 256,
  CUDSS_PHASE_SOLVE_REFINEMENT = 512,
  CUDSS_PHASE_SOLVE = 1008,
} cudssPhase_t;

typedef enum cudssMatrixType_t {
  CUDSS_MTYPE_GENERAL = 0,
  CUDSS_MTYPE_SYMMETRIC = 1,
  CUDSS_MTYPE_HERMITIAN = 2,
  CUDSS_MTYPE_SPD = 3,
  CUDSS_MTYPE_HPD = 4,
} cudssMatrixType_t;

typedef enum cudssMatrixViewType_t {
  CUDSS_MVIEW_FULL = 0,
  CUDSS_MVIEW_LOWER = 1,
  CUDSS_MVIEW_UPPER = 2,
} cudssMatrixViewType_t;

typedef enum cudssIndexBase_t {
  CUDSS_BASE_ZERO = 0,
  CUDSS_BASE_ONE = 1,
} cudssIndexBase_t;

typedef enum cudssLayout_t {
  CUDSS_LAYOUT_COL_MAJOR = 0,
  CUDSS_LAYOUT_ROW_MAJOR = 1,
} cudssLayout_t;

cudssStatus_t cudssCreate(cudssHandle_t* handle);
cudssStatus_t cudssDestroy(cudssHandle_t handle);
cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream);

cudssStatus_t cudssConfigCreate(cudssConfig_t* config);
cudssStatus_t cudssConfigDestroy(cudssConfig_t config);
cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, const void* value, size_t sizeInBytes);

cudssStatus_t cudssDataCreate(const cudssHandle_t handle, cudssData_t* data);
cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data);
cudssStatus_t cudssDataGet(cudssHandle_t handle, cudssData_t data, cudssDataParam_t param, void* value,
                           size_t sizeInBytes, size_t* sizeWritten);

cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   const void* rowStart, const void* rowEnd, const void* colIndices,
                                   const void* values, cudaDataType_t offsetType, cudaDataType_t indexType,
                                   cudaDataType_t valueType, cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t indexBase);
cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  const void* values, cudaDataType_t valueType, cudssLayout_t layout);
cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix);

cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, const cudssConfig_t config, cudssData_t data,
                           const cudssMatrix_t inputMatrix, cudssMatrix_t solution, const cudssMatrix_t rhs);

#ifdef __cplusplus
}  // extern "C"
#endif
