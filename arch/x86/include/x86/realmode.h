#pragma once
// The real-mode image below 1 MiB: the secondary CPUs' start-up trampoline,
// the restart and the resume code share it. Its header and the trampoline
// header are read by the 16-bit code too: layouts asserted, offsets below
// for the assembly.
#define RM_HEADER_text_start                0
#define RM_HEADER_ro_end                    4
#define RM_HEADER_trampoline_start          8
#define RM_HEADER_trampoline_status         12
#define RM_HEADER_trampoline_header         16
#define RM_HEADER_wakeup_start              20
#define RM_HEADER_wakeup_header             24
#define RM_HEADER_machine_real_restart_asm  28
#define RM_HEADER_SIZE                      32

#define TH_start        0
#define TH_gdt_pad      4
#define TH_gdt_limit    6
#define TH_gdt_base     8
#define TH_SIZE         12

// The limit of the boot GDT the trampoline loads (its 0x10 code and 0x18
// data descriptors).
#define TRAMPOLINE_GDT_LIMIT    0x1f

#ifndef __ASSEMBLER__
#include <tovra/types.h>

// Offsets inside the image, turned into physical addresses by relocation.
struct real_mode_header {
    u32 text_start;
    u32 ro_end;
    u32 trampoline_start;
    u32 trampoline_status;
    u32 trampoline_header;
    u32 wakeup_start;
    u32 wakeup_header;
    u32 machine_real_restart_asm;
};

struct trampoline_header {
    u32 start;          // physical entry of startup_32_smp
    u16 gdt_pad;
    u16 gdt_limit;
    u32 gdt_base;       // physical address of boot_gdt
};

static_assert(__builtin_offsetof(struct real_mode_header, text_start) == RM_HEADER_text_start);
static_assert(__builtin_offsetof(struct real_mode_header, ro_end) == RM_HEADER_ro_end);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_start) ==
              RM_HEADER_trampoline_start);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_status) ==
              RM_HEADER_trampoline_status);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_header) ==
              RM_HEADER_trampoline_header);
static_assert(__builtin_offsetof(struct real_mode_header, wakeup_start) == RM_HEADER_wakeup_start);
static_assert(__builtin_offsetof(struct real_mode_header, wakeup_header) == RM_HEADER_wakeup_header);
static_assert(__builtin_offsetof(struct real_mode_header, machine_real_restart_asm) ==
              RM_HEADER_machine_real_restart_asm);
static_assert(sizeof(struct real_mode_header) == RM_HEADER_SIZE);
static_assert(__builtin_offsetof(struct trampoline_header, start) == TH_start);
static_assert(__builtin_offsetof(struct trampoline_header, gdt_pad) == TH_gdt_pad);
static_assert(__builtin_offsetof(struct trampoline_header, gdt_limit) == TH_gdt_limit);
static_assert(__builtin_offsetof(struct trampoline_header, gdt_base) == TH_gdt_base);
static_assert(sizeof(struct trampoline_header) == TH_SIZE);

extern "C" {
// The copy below 1 MiB (direct-map address); NULL until reserve_real_mode.
extern struct real_mode_header *real_mode_header;
// The image linked into the kernel and its relocation list: a count of
// 16-bit segment fields and their offsets, then a count of 32-bit linear
// fields and their offsets.
extern unsigned char real_mode_blob[];
extern unsigned char real_mode_blob_end[];
extern unsigned char real_mode_relocs[];
// The restart's descriptor table inside the image: its null entry points
// at itself, then the 16-bit code (based at the copy) and data segments.
extern unsigned char machine_real_restart_gdt[];
// The trampoline's copy of CR4 where the image has one; NULL here (the
// 32-bit trampoline enters with CR4 clear, and the boot head loads
// mmu_cr4_features).
extern u32 *trampoline_cr4_features;

// Finds and reserves page-aligned memory below 1 MiB for the image; panics
// without it. From the architecture set-up, before the direct map.
void reserve_real_mode(void);
// Copies and relocates the image and fills the trampoline header; after
// the direct map exists.
void setup_real_mode(void);
}
#endif
