#pragma once
// The iSCSI Boot Firmware Table's place in low memory.
#include <tovra/types.h>

extern "C" {
struct acpi_table_ibft;
// Where the search found it, in the direct map; NULL when there is none.
extern struct acpi_table_ibft *ibft_addr;
// Its physical address and its size in whole pages; 0 and size 0 if none.
unsigned long find_ibft_region(unsigned long *sizep);
}
