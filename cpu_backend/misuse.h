// Reports of misuse that a GPU would answer with an error or undefined
// behaviour (a stream of another device, a destroyed stream, memory freed
// under queued work, a host read of mapped memory before its work is waited
// for).
#pragma once

namespace cpu_device::detail {

// With the strict "report" check on, prints "cpu device: <message>" on
// standard error and ends the process with exit status 1, so that a test
// cannot pass over it; otherwise does nothing, and the caller fails the call
// as the runtime would.
void report_misuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cpu_device::detail
