// Chooses, at load time, which instruction set's host kernels this processor
// runs: AVX-512 where it has it (unless NIMBREL_CPU_KERNELS=avx2), else AVX2
// with FMA; without either, every kernel runs on the emulator.
#include <cpu_device/kernel.h>

namespace host_kernels {
namespace avx512 {
void register_all();
}
namespace avx2 {
void register_all();
}
}  // namespace host_kernels

namespace {

bool register_host_kernels() {
  if (cpu_device::host_instruction_set() == cpu_device::HostInstructionSet::widest &&
      __builtin_cpu_supports("avx512f")) {
    host_kernels::avx512::register_all();
    return true;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    host_kernels::avx2::register_all();
    return true;
  }
  return false;
}

// Linked as an object file into every binary that holds the core, so this runs
// at load time there.
[[maybe_unused]] const bool registered = register_host_kernels();

}  // namespace
