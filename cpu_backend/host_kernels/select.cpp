// Chooses, at load time, which host kernels this processor runs. A build with
// the x86 sets (NIMBREL_HOST_KERNELS=x86) takes AVX-512 where the processor
// has it (unless NIMBREL_CPU_KERNELS=avx2), else AVX2 with FMA, and without
// either runs every kernel on the emulator; a portable build has one set,
// which every processor runs.
#include <cpu_device/kernel.h>

namespace host_kernels {
#if HOST_KERNELS_X86
namespace avx512 {
void register_all();
}
namespace avx2 {
void register_all();
}
#else
namespace portable {
void register_all();
}
#endif
}  // namespace host_kernels

namespace {

bool register_host_kernels() {
#if HOST_KERNELS_X86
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
#else
  host_kernels::portable::register_all();
  return true;
#endif
}

// Linked as an object file into every binary that holds the core, so this runs
// at load time there.
[[maybe_unused]] const bool registered = register_host_kernels();

}  // namespace
