// Test-only failure injection: makes a chosen call of the device layer (a
// runtime function such as "cudaMalloc", "cudaLaunchKernel" for kernel
// launches, or a stand-in library call) return a chosen error, so tests can
// drive every error path of the core.
#pragma once

#include <string>
#include <vector>

namespace cpu_device::testing {

// The (skip + 1)-th call of `call` from now on fails with `error` and does
// nothing else; later calls succeed again.
void fail_call(const char* call, int error, int skip = 0);

// Forgets every pending failure.
void clear_failures();

// How strict this process's device is (NIMBREL_CPU_STRICT): whether work is
// queued on stream workers, whether misuse is reported and ends the process
// instead of failing the call, and whether threads run in a random order.
bool queues_work();
bool reports_misuse();
bool randomizes_order();

// Whether launches of kernels with a host implementation run it (the default)
// or the fiber emulator (NIMBREL_CPU_KERNELS=emulate, or emulate_kernels(true)
// from now on, for tests that compare the two).
void emulate_kernels(bool emulate);
bool emulates_kernels();

// The kernels with a registered host implementation, by name, sorted.
std::vector<std::string> host_kernel_names();

// The CPU quota, in whole CPUs (0: none), that limits a process with these
// texts of /proc/self/mountinfo and /proc/self/cgroup; the device runs no
// more host threads than that.
unsigned int cgroup_cpu_limit(const std::string& mountinfo, const std::string& own_cgroups);

}  // namespace cpu_device::testing

namespace cpu_device::detail {

// True, with the error to return, when the current call of `call` must fail.
bool take_injected_failure(const char* call, int* error);

}  // namespace cpu_device::detail
