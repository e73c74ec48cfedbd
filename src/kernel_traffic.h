// What each kernel of the core moves through device memory per launch, as a
// GPU moves it: in whole 32-byte sectors, the sectors its warps' accesses
// touch. Every kernel declares its model next to its definition
// (NIMBREL_DECLARE_TRAFFIC), from its access pattern, its launch shape and its
// arguments. The cpu flavor's cost ledger adds the models up launch by launch
// (cpu_device/ledger.h), and bench/bench_ledger.py turns the sums into time on
// reference GPUs. The conventions:
//
// - An operand of n x m entries (the cost matrix, the plan, the Hessian
//   candidates) costs the sectors each warp access touches, pass by pass: a
//   warp that reads 32 consecutive doubles touches 8 sectors (8 bytes per
//   element), one that reads 32 doubles a row apart touches 32 (32 bytes per
//   element). A second pass over the same entries counts again.
// - Vectors of n, m or n + m entries count once per launch, however many
//   blocks read them: they stay in the L2 cache. A kernel whose work is one
//   pass over such a vector counts it once, too.
// - A block's partial sum in mapped host memory costs one sector.
#pragma once

#include <cmath>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel {

// A launch's grid and block, as a traffic model sees them.
struct LaunchShape {
  struct Extent {
    unsigned int x, y, z;
  };
  Extent grid;
  Extent block;

  double blocks() const { return static_cast<double>(grid.x) * grid.y * grid.z; }
};

namespace traffic {

constexpr double kSector = 32.0;

// `count` elements of `element_bytes` each, read or written by consecutive
// threads: the sectors they fill.
inline double contiguous(double count, double element_bytes = sizeof(double)) {
  return std::ceil(count * element_bytes / kSector) * kSector;
}

// `count` elements each in a sector of its own (a warp reading down a column).
inline double scattered(double count) { return count * kSector; }

// One value written by each block of `shape` (a partial sum), per region.
inline double per_block(const LaunchShape& shape, double regions = 1) { return shape.blocks() * regions * kSector; }

}  // namespace traffic

// A kernel's traffic model: the bytes one launch moves, from its shape and the
// kernel's own arguments.
template <typename... Params>
using TrafficModel = double (*)(const LaunchShape&, Params...);

namespace detail {

template <typename T>
struct NonDeduced {
  using type = T;
};

struct TrafficEntry {
  const void* kernel;
  const char* name;
  void (*model)();  // a TrafficModel of the kernel's parameters
};

struct TrafficRegistry {
  std::mutex mutex;
  std::vector<TrafficEntry> entries;
};

inline TrafficRegistry& traffic_registry() {
  static TrafficRegistry registry;  // declarations run during static initialization, in any order
  return registry;
}

inline const TrafficEntry* traffic_entry(const void* kernel) {
  TrafficRegistry& r = traffic_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const TrafficEntry& entry : r.entries) {
    if (entry.kernel == kernel) return &entry;
  }
  return nullptr;
}

}  // namespace detail

// Declares `kernel`'s traffic model; true, so that it can initialize a static.
template <typename... Params>
bool declare_traffic(void (*kernel)(Params...), const char* name,
                     typename detail::NonDeduced<TrafficModel<Params...>>::type model) {
  detail::TrafficRegistry& r = detail::traffic_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries.push_back({reinterpret_cast<const void*>(kernel), name, reinterpret_cast<void (*)()>(model)});
  return true;
}

// The kernels that declared a model, by name.
inline std::vector<std::string> kernels_with_traffic() {
  detail::TrafficRegistry& r = detail::traffic_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> names;
  for (const detail::TrafficEntry& entry : r.entries) names.emplace_back(entry.name);
  return names;
}

// What one launch of `kernel` with these arguments moves, and the kernel's
// declared name; NaN bytes and a null name when it declared no model.
struct ModeledLaunch {
  const char* name;
  double bytes;
};

template <typename... Params, typename... Args>
ModeledLaunch modeled_launch(void (*kernel)(Params...), const LaunchShape& shape, const Args&... args) {
  const detail::TrafficEntry* entry = detail::traffic_entry(reinterpret_cast<const void*>(kernel));
  if (entry == nullptr) return {nullptr, std::nan("")};
  const auto model = reinterpret_cast<TrafficModel<Params...>>(entry->model);
  return {entry->name, model(shape, static_cast<Params>(args)...)};
}

}  // namespace nimbrel

// Declares the traffic model of `kernel`: a captureless lambda taking the
// launch shape and then the kernel's parameters (generic `auto` ones for those
// the model does not read), returning bytes. At namespace scope in the
// kernel's source file.
#define NIMBREL_DECLARE_TRAFFIC(kernel, ...)                                                    \
  [[maybe_unused]] static const bool kernel##_traffic_declared = ::nimbrel::declare_traffic( \
      kernel, #kernel, __VA_ARGS__)
