#pragma once
// A message-signalled interrupt: the write a device makes to raise it.
// FIXME(#39): the PCI core's descriptors and operations join it here.
#include <tovra/types.h>

struct msi_msg {
    u32 address_lo;     // the low 32 bits of the address the device writes
    u32 address_hi;     // the high 32 bits (0 on this platform)
    u32 data;           // the value written
};
