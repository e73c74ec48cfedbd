// How many host threads the CPU device runs kernels on: as many as the CPUs
// this process may use, which is fewer than the machine has under `taskset`
// (the affinity mask) or in a container with a CPU quota (cgroup v2 cpu.max,
// v1 cpu.cfs_quota_us / cpu.cfs_period_us), unless NIMBREL_CPU_THREADS says
// otherwise. More threads than CPUs would only take turns, and the helpers
// that spin between grids would take CPU time from the thread that launches.
#pragma once

#include <string>

namespace cpu_device::detail {

// The device's host threads (the launching thread and the pool's helpers),
// decided once per process; also the device's multiprocessor count.
unsigned int device_threads();

// The CPUs in this process's affinity mask (at least 1).
unsigned int cpus_in_affinity_mask();

// The CPU quota of the cgroups this process is in, in CPUs rounded up, or 0
// when none limits it. `mountinfo` and `own_cgroups` are the texts of
// /proc/self/mountinfo and /proc/self/cgroup; the quota files are read below
// the mount points they name, from the process's own cgroup up to the
// hierarchy's root (a parent's quota caps its children).
unsigned int cgroup_cpu_limit(const std::string& mountinfo, const std::string& own_cgroups);

}  // namespace cpu_device::detail
