/*
 * Puts the seed after the message and flushes stderr by hand, because std::_Exit skips exit
 * handlers and static destructors; without the "report" check it returns at once.
 */
#include "misuse.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "config.h"

namespace cpu_device::detail {

void report_misuse(const char* format, ...) {
  if (!config().report) return;
  std::fputs("cpu device: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, " (NIMBREL_CPU_SEED=%llu)\n", static_cast<unsigned long long>(config().seed));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace cpu_device::detail
