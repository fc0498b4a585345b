#pragma once
// The boot CPU's control state kept across a sleep or a hibernation image,
// and the header the real-mode wake-up code reads: offsets below for the
// assembly, layouts asserted.
#define WAKEUP_HEADER_video_mode        0
#define WAKEUP_HEADER_pmode_entry       2
#define WAKEUP_HEADER_pmode_cs          6
#define WAKEUP_HEADER_pmode_cr0         8
#define WAKEUP_HEADER_pmode_cr3         12
#define WAKEUP_HEADER_pmode_cr4         16
#define WAKEUP_HEADER_pmode_efer_low    20
#define WAKEUP_HEADER_pmode_efer_high   24
#define WAKEUP_HEADER_pmode_gdt         28
#define WAKEUP_HEADER_pmode_misc_en_low 36
#define WAKEUP_HEADER_pmode_misc_en_high 40
#define WAKEUP_HEADER_pmode_behavior    44
#define WAKEUP_HEADER_realmode_flags    48
#define WAKEUP_HEADER_real_magic        52
#define WAKEUP_HEADER_signature         56
#define WAKEUP_HEADER_SIZE              60

#define WAKEUP_HEADER_SIGNATURE         0x51ee1111
// realmode_flags: what the wake-up code does in real mode ("acpi_sleep="),
// and what it reports back.
#define WAKEUP_REALMODE_S3_BIOS         0x1     // run the video ROM's initialisation
#define WAKEUP_REALMODE_S3_MODE         0x2     // set the boot's video mode
#define WAKEUP_REALMODE_S3_BEEP         0x4     // sound the speaker on wake-up
#define WAKEUP_REALMODE_ROM_CALLED      0x80000000u  // set by the wake-up code
// Set while a suspend is in flight; the wake-up code trusts nothing else.
#define WAKEUP_RESUME_MAGIC             0x7a3c5e01

#define WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE 0
#define WAKEUP_BEHAVIOR_RESTORE_CR4         1
#define WAKEUP_BEHAVIOR_RESTORE_EFER        2

#ifndef __ASSEMBLER__
#include <tovra/types.h>
#include <x86/segment.h>

struct saved_context {
    u16 es, fs, gs, ss;
    unsigned long cr0, cr2, cr3, cr4;
    u64 misc_enable;
    bool misc_enable_saved;
    struct desc_ptr gdt_desc;
    struct desc_ptr idt;
    u16 ldt;
    u16 tss;
    unsigned long tr;
    unsigned long safety;
    unsigned long return_address;
} __attribute__((packed));

// The hibernation restore loads the GDT from here (arch/x86/power/hibernate_asm_32.S).
static_assert(__builtin_offsetof(struct saved_context, gdt_desc) == 33);

struct wakeup_header {
    u16 video_mode;
    u32 pmode_entry;
    u16 pmode_cs;
    u32 pmode_cr0;
    u32 pmode_cr3;
    u32 pmode_cr4;
    u32 pmode_efer_low;
    u32 pmode_efer_high;
    u64 pmode_gdt;
    u32 pmode_misc_en_low;
    u32 pmode_misc_en_high;
    u32 pmode_behavior;
    u32 realmode_flags;
    u32 real_magic;
    u32 signature;
} __attribute__((packed));

static_assert(__builtin_offsetof(struct wakeup_header, pmode_entry) == WAKEUP_HEADER_pmode_entry);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_cs) == WAKEUP_HEADER_pmode_cs);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_cr0) == WAKEUP_HEADER_pmode_cr0);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_cr3) == WAKEUP_HEADER_pmode_cr3);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_cr4) == WAKEUP_HEADER_pmode_cr4);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_efer_low) == WAKEUP_HEADER_pmode_efer_low);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_efer_high) ==
              WAKEUP_HEADER_pmode_efer_high);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_gdt) == WAKEUP_HEADER_pmode_gdt);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_misc_en_low) ==
              WAKEUP_HEADER_pmode_misc_en_low);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_misc_en_high) ==
              WAKEUP_HEADER_pmode_misc_en_high);
static_assert(__builtin_offsetof(struct wakeup_header, pmode_behavior) == WAKEUP_HEADER_pmode_behavior);
static_assert(__builtin_offsetof(struct wakeup_header, realmode_flags) == WAKEUP_HEADER_realmode_flags);
static_assert(__builtin_offsetof(struct wakeup_header, real_magic) == WAKEUP_HEADER_real_magic);
static_assert(__builtin_offsetof(struct wakeup_header, signature) == WAKEUP_HEADER_signature);
static_assert(sizeof(struct wakeup_header) == WAKEUP_HEADER_SIZE);

extern "C" {
extern struct saved_context saved_context;
// The low-level S3 entry (arch/x86/kernel/acpi/sleep.cpp, wakeup_32.S).
extern unsigned long acpi_realmode_flags;
extern int (*acpi_suspend_lowlevel)(void);
int x86_acpi_suspend_lowlevel(void);
int x86_acpi_enter_sleep_state(u8 state);
void do_suspend_lowlevel(void);
void wakeup_pmode_return(void);
extern unsigned long saved_magic;
// The physical address the firmware's waking vector takes: the real-mode
// wake-up entry; 0 without the real-mode image.
unsigned long acpi_get_wakeup_address(void);
}
#endif
