#pragma once
// What the boot head calls on its way to start_kernel.
extern "C" {
void start_kernel(void);
void i386_start_kernel(void);
void reserve_ebda_region(void);
}

struct boot_params;
// Clears the fields a loader that left `sentinel` set may not have cleared.
void sanitize_boot_params(struct boot_params *bp);
