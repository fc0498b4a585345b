#pragma once
// Requests on the per-function files of /proc/bus/pci.
#define PCIIOC_BASE             ('P' << 24 | 'C' << 16 | 'I' << 8)
#define PCIIOC_CONTROLLER       (PCIIOC_BASE | 0x00)   // the function's domain
#define PCIIOC_MMAP_IS_IO       (PCIIOC_BASE | 0x01)   // later mappings are of I/O space
#define PCIIOC_MMAP_IS_MEM      (PCIIOC_BASE | 0x02)   // later mappings are of memory space
#define PCIIOC_WRITE_COMBINE    (PCIIOC_BASE | 0x03)   // argument != 0: write-combining

static_assert(PCIIOC_CONTROLLER == 0x50434900);
