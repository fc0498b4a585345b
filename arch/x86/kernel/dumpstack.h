#pragma once
// Shared by the oops report, the 32-bit stack dump and the saved traces.
#include <tovra/types.h>
#include <x86/ptrace.h>

#define STACKSLOTS_PER_LINE 8
#ifndef SIGSEGV
#define SIGSEGV 11
#endif

namespace dumpstack_detail {

// Reads one byte of kernel memory; false when the address faults.
bool read_kernel_byte(unsigned long addr, u8 *byte);

// A frame taken from user or virtual-8086 mode.
inline bool frame_from_user(const struct pt_regs *regs)
{
    return (regs->cs & 3) == 3 || (regs->flags & 0x00020000);
}

} // namespace dumpstack_detail
