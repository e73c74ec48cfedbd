// A profiling range (NVTX) that lasts for the enclosing scope.
#pragma once

#include <nvtx3/nvToolsExt.h>

class NvtxRange {
 public:
  explicit NvtxRange(const char* message) { nvtxRangePushA(message); }
  ~NvtxRange() { nvtxRangePop(); }
  NvtxRange(const NvtxRange&) = delete;
  NvtxRange& operator=(const NvtxRange&) = delete;
};
