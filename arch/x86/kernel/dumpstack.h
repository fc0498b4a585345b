#pragma once
// Shared by the oops report, the 32-bit stack dump and the saved traces.
#include <tovra/types.h>
#include <x86/ptrace.h>

#define STACKSLOTS_PER_LINE 8

namespace dumpstack_detail {

// Reads one byte of kernel memory; false when the address faults.
bool read_kernel_byte(unsigned long addr, u8 *byte);

} // namespace dumpstack_detail
