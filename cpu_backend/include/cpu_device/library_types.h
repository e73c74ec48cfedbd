// Data type tags of the CUDA libraries (cudaDataType_t), with the toolkit's
// values, for the stand-in libraries of the CPU device layer.
#pragma once

typedef enum cudaDataType_t {
  CUDA_R_32F = 0,
  CUDA_R_64F = 1,
  CUDA_R_32I = 10,
  CUDA_R_64I = 24,
} cudaDataType_t;
typedef enum cudaDataType_t cudaDataType;
