/*
 * Turns environment variables into one set of process-wide settings for the CPU device and
 * supplies the generator behind its seeded choices. The first call of config() parses everything;
 * later calls, including the testing queries at the end, return that same object. Malformed
 * numbers and unknown kernel choices are reported on standard error and replaced by defaults, so
 * parsing never fails.
 */
#include "config.h"

#include "cpu_device/testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cpu_device::detail {

namespace {

// Items must match whole and exactly, without trimming: "async, delay" turns on async but not "
// delay". Unknown items are skipped silently.
bool listed(const std::string& list, const char* name, bool in_all = true) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    if (item == name || (in_all && (item == "1" || item == "all"))) return true;
    start = end + 1;
  }
  return false;
}

// The fallback may lie outside the range.
long long integer_from(const char* variable, long long fallback, long long low, long long high) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < low || value > high) {
    std::fprintf(stderr, "cpu device: ignoring %s=%s (expected an integer from %lld to %lld)\n", variable, text, low,
                 high);
    return fallback;
  }
  return value;
}

Config read_config() {
  Config c;
  const char* strict = std::getenv("NIMBREL_CPU_STRICT");
  const std::string list = strict == nullptr ? "" : strict;
  c.async = listed(list, "async");
  c.delay = listed(list, "delay");
  c.poison = listed(list, "poison");
  c.order = listed(list, "order");
  c.report = listed(list, "report");
  // Passing false keeps "1" and "all" from switching this on; it has to be named.
  c.ptds = listed(list, "ptds", false);
  c.nonblocking = listed(list, "nonblocking", false);
  const char* kernels = std::getenv("NIMBREL_CPU_KERNELS");
  const std::string kernel_choice = kernels == nullptr ? "" : kernels;
  if (kernel_choice == "emulate") {
    c.emulate_kernels = true;
  } else if (kernel_choice == "avx2") {
    c.avx2_kernels = true;
  } else if (!kernel_choice.empty() && kernel_choice != "host") {
    std::fprintf(stderr, "cpu device: ignoring NIMBREL_CPU_KERNELS=%s (expected host, avx2 or emulate)\n", kernels);
  }
  c.devices = static_cast<int>(integer_from("NIMBREL_CPU_DEVICES", 2, 1, 64));
  // Here 0 means unset, so an explicit 0 is reported and still yields 0.
  c.threads = static_cast<unsigned int>(integer_from("NIMBREL_CPU_THREADS", 0, 1, 4096));
  c.l2_bytes = static_cast<int>(integer_from("NIMBREL_CPU_L2_BYTES", 0, 1, 0x7fffffff));
  c.max_delay_us = static_cast<unsigned int>(integer_from("NIMBREL_CPU_DELAY_US", 50, 1, 1000000));
  c.seed = static_cast<std::uint64_t>(integer_from("NIMBREL_CPU_SEED", 1, 0, 0x7fffffffffffffffll));
  return c;
}

}  // namespace

const Config& config() {
  // Initialized once even when threads race here; later changes to the environment have no effect.
  static const Config c = read_config();
  return c;
}

std::uint64_t next_random(std::uint64_t& state) {
  // The state advances before mixing, so seed 0 works too, and equal seeds repeat the same
  // sequence.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace cpu_device::detail

namespace cpu_device {

bool testing::queues_work() { return detail::config().async; }

bool testing::reports_misuse() { return detail::config().report; }

bool testing::randomizes_order() { return detail::config().order; }

}  // namespace cpu_device
