#pragma once
#include <tovra/types.h>
// What the boot head calls on its way to start_kernel.
extern "C" {
void start_kernel(void);
void i386_start_kernel(void);
void reserve_ebda_region(void);
// Zeroed start-up memory from the break area; NULL when it is closed or
// too small.
void *extend_brk_nopanic(size_t size, size_t align);
}

struct boot_params;
// Clears the fields a loader that left `sentinel` set may not have cleared.
void sanitize_boot_params(struct boot_params *bp);
// The start of the BIOS's data below 1 MiB from the extended data area's
// address and the base-memory end (both in bytes, as the BIOS reports them).
unsigned long bios_lowmem_start(unsigned long ebda_addr, unsigned long lowmem);
// Copies size bytes from physical address src (anywhere, mapped a window
// at a time through the boot-time fixmap slots) to dst. Start-up only.
void copy_from_phys(void *dst, u64 src, u64 size);
