// The line the core prints before it ends the process on a failure it cannot
// recover from, shared by the runtime checks and the kernel launch.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nimbrel {

// "…/src/utils.cu" -> "src/utils": the source name printed in error lines.
inline std::string_view source_name(std::string_view file) {
  const size_t start = file.rfind("src/");
  if (start != std::string_view::npos) file.remove_prefix(start);
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file.remove_suffix(file.size() - dot);
  return file;
}

// "CUDA Error at <source>:<line>: <what>" on standard error, then exit status 1.
[[noreturn]] inline void report_cuda_failure(const char* file, int line, const char* what) {
  const std::string_view name = source_name(file);
  std::fprintf(stderr, "CUDA Error at %.*s:%d: %s\n", static_cast<int>(name.size()), name.data(), line, what);
  std::exit(1);
}

}  // namespace nimbrel
