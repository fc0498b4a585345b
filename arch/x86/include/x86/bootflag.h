#pragma once
// The boot-flag byte in CMOS RAM.
#include <tovra/types.h>

extern "C" {
// No reserved bit and odd parity.
bool sbf_value_valid(u8 v);
u8 sbf_read(int port);
// Stores v with the parity bit that makes it odd.
void sbf_write(int port, u8 v);
// Marks the start as done on a plug-and-play system (always 0x01); an
// index outside CMOS RAM proper is only reported.
void sbf_update(int port);
}
