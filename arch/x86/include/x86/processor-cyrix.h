#pragma once
// Cyrix configuration registers, reached through ports 0x22 and 0x23.
#include <x86/io.h>

#define CX86_PCR0   0x20
#define CX86_CCR2   0xc2
#define CX86_CCR3   0xc3
#define CX86_CCR4   0xe8
#define CX86_CCR5   0xe9
#define CX86_CCR7   0xeb
#define CX86_DIR0   0xfe
#define CX86_DIR1   0xff
// Address range register i at CX86_ARR_BASE + 3 i, its control at CX86_RCR_BASE + i.
#define CX86_ARR_BASE 0xc4
#define CX86_RCR_BASE 0xdc

static inline u8 getCx86(u8 reg)
{
    outb(reg, 0x22);
    return inb(0x23);
}

static inline void setCx86(u8 reg, u8 data)
{
    outb(reg, 0x22);
    outb(data, 0x23);
}
