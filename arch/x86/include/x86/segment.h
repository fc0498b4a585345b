#pragma once
// GDT layout: 32 descriptors per CPU. Selectors are index * 8 | RPL.
#define GDT_ENTRIES             32
#define GDT_SIZE                (GDT_ENTRIES * 8)
#define GDT_ENTRY_TLS_MIN       6
#define GDT_ENTRY_TLS_ENTRIES   3
#define GDT_ENTRY_KERNEL_CS     12
#define GDT_ENTRY_KERNEL_DS     13
#define GDT_ENTRY_DEFAULT_USER_CS 14
#define GDT_ENTRY_DEFAULT_USER_DS 15
#define GDT_ENTRY_TSS           16
#define GDT_ENTRY_LDT           17
#define GDT_ENTRY_ESPFIX_SS     26
#define GDT_ENTRY_PERCPU        27
#define GDT_ENTRY_STACK_CANARY  28
#define GDT_ENTRY_DOUBLEFAULT_TSS 31

#define __KERNEL_CS     (GDT_ENTRY_KERNEL_CS * 8)           // 0x60
#define __KERNEL_DS     (GDT_ENTRY_KERNEL_DS * 8)           // 0x68
#define __USER_CS       (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3) // 0x73
#define __USER_DS       (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3) // 0x7b
#define __ESPFIX_SS     (GDT_ENTRY_ESPFIX_SS * 8)           // 0xd0
#define __KERNEL_PERCPU (GDT_ENTRY_PERCPU * 8)              // 0xd8
#define __DOUBLEFAULT_TSS (GDT_ENTRY_DOUBLEFAULT_TSS * 8)   // 0xf8

// The boot descriptor table used before paging: flat code and data.
#define GDT_ENTRY_BOOT_CS       2
#define GDT_ENTRY_BOOT_DS       3
#define __BOOT_CS       (GDT_ENTRY_BOOT_CS * 8)             // 0x10
#define __BOOT_DS       (GDT_ENTRY_BOOT_DS * 8)             // 0x18

#ifndef __ASSEMBLER__
#include <tovra/types.h>
struct desc_struct {
    u32 a, b;
};
// A segment descriptor: `flags` holds the access byte in bits 0-7 and the
// granularity and default-size bits in 12-15 (0xc09a: 4 KiB-granular 32-bit
// code, privilege 0).
static constexpr struct desc_struct gdt_entry(u32 flags, u32 base, u32 limit)
{
    return { ((base & 0xffff) << 16) | (limit & 0xffff),
             ((base >> 16) & 0xff) | ((flags & 0xf0ff) << 8) | (limit & 0xf0000) |
                 (base & 0xff000000) };
}
static_assert(gdt_entry(0xc09a, 0, 0xfffff).a == 0x0000ffff &&
              gdt_entry(0xc09a, 0, 0xfffff).b == 0x00cf9a00);
struct gdt_page {
    struct desc_struct gdt[GDT_ENTRIES];
} __attribute__((aligned(4096)));
struct desc_ptr {
    unsigned short size;
    unsigned long address;
} __attribute__((packed));
static_assert(__KERNEL_CS == 0x60 && __KERNEL_DS == 0x68 && __USER_CS == 0x73 &&
              __USER_DS == 0x7b && __ESPFIX_SS == 0xd0 && __KERNEL_PERCPU == 0xd8 &&
              __DOUBLEFAULT_TSS == 0xf8);
extern "C" struct gdt_page gdt_page;
extern "C" struct desc_struct idt_table[256];
#endif
