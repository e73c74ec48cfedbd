#include "thread_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "cpu_device/testing.h"

namespace cpu_device::detail {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, separator)) items.push_back(item);
  return items;
}

bool has_item(const std::string& list, const std::string& name) {
  const std::vector<std::string> items = split(list, ',');
  return std::find(items.begin(), items.end(), name) != items.end();
}

// Mount points write a space, tab, newline or backslash as \ooo (octal).
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t k = 0; k < field.size(); ++k) {
    const bool octal = field[k] == '\\' && k + 3 < field.size() &&
                       std::all_of(field.begin() + k + 1, field.begin() + k + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += static_cast<char>(std::stoi(field.substr(k + 1, 3), nullptr, 8));
      k += 3;
    } else {
      out += field[k];
    }
  }
  return out;
}

// CPUs from a quota of `quota` per `period` microseconds, rounded up; 0 for
// no quota (v1 writes -1, v2 "max") or a text that is not one.
unsigned int cpus_of_quota(const std::string& quota, const std::string& period) {
  try {
    size_t used = 0;
    const long long q = std::stoll(quota, &used);
    if (quota.find_first_not_of(" \n", used) != std::string::npos) return 0;
    const long long p = std::stoll(period, &used);
    if (period.find_first_not_of(" \n", used) != std::string::npos) return 0;
    if (q <= 0 || p <= 0) return 0;
    return static_cast<unsigned int>(std::min<long long>((q + p - 1) / p, 1 << 20));
  } catch (const std::exception&) {
    return 0;
  }
}

// The quota that the cgroup directory `dir` sets itself.
unsigned int quota_in(const std::string& dir, bool version2) {
  if (version2) {
    // "max 100000" or "<quota> <period>"
    std::istringstream max(read_file(dir + "/cpu.max"));
    std::string quota, period;
    if (!(max >> quota >> period)) return 0;
    return cpus_of_quota(quota, period);
  }
  return cpus_of_quota(read_file(dir + "/cpu.cfs_quota_us"), read_file(dir + "/cpu.cfs_period_us"));
}

// The smaller of two limits, where 0 means none.
unsigned int tighter(unsigned int a, unsigned int b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

unsigned int cgroup_cpu_limit(const std::string& mountinfo, const std::string& own_cgroups) {
  unsigned int limit = 0;
  for (const std::string& line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
    std::string id, parent, device, root, mount_point, type, source, super_options;
    if (!(before >> id >> parent >> device >> root >> mount_point)) continue;
    if (!(after >> type >> source >> super_options)) continue;
    const bool version2 = type == "cgroup2";
    if (!version2 && !(type == "cgroup" && has_item(super_options, "cpu"))) continue;
    root = unescape(root);
    mount_point = unescape(mount_point);

    // This process's cgroup in that hierarchy: "0::<path>" for v2,
    // "<id>:<controllers>:<path>" with "cpu" among the controllers for v1.
    std::string path;
    bool found = false;
    for (const std::string& entry : split(own_cgroups, '\n')) {
      const size_t first = entry.find(':');
      const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = entry.substr(first + 1, second - first - 1);
      if (version2 ? entry.compare(0, first, "0") == 0 && controllers.empty() : has_item(controllers, "cpu")) {
        path = entry.substr(second + 1);
        found = true;
        break;
      }
    }
    if (!found) continue;
    // The mount shows the hierarchy from `root` down (a container sees its
    // own cgroup as the root): a cgroup outside it is not visible there.
    if (root != "/") {
      if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/')) continue;
      path.erase(0, root.size());
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
      limit = tighter(limit, quota_in(mount_point + path, version2));
      if (path.empty()) break;
      path.erase(path.rfind('/'));
    }
  }
  return limit;
}

unsigned int cpus_in_affinity_mask() {
  // The mask's size must cover the kernel's CPU numbering, which may exceed
  // CPU_SETSIZE on large machines.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(cpus));
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return static_cast<unsigned int>(std::max(count, 1));
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return 1;
}

unsigned int device_threads() {
  static const unsigned int threads = [] {
    if (config().threads != 0) return config().threads;
    const unsigned int quota =
        cgroup_cpu_limit(read_file("/proc/self/mountinfo"), read_file("/proc/self/cgroup"));
    return std::max(1u, tighter(cpus_in_affinity_mask(), quota));
  }();
  return threads;
}

}  // namespace cpu_device::detail

unsigned int cpu_device::testing::cgroup_cpu_limit(const std::string& mountinfo, const std::string& own_cgroups) {
  return detail::cgroup_cpu_limit(mountinfo, own_cgroups);
}
