/*
 * Describes numbers and memory that guest and hypervisor both use, so a moved field breaks the
 * guest at run time unless an assertion catches it. Assembler sources get just the macros. At
 * start a PV domain reads start_info, whose shared_info address leads to the shared page. An event
 * then shows at three levels: a pending flag in vcpu_info, a selector bit, and a bit in
 * evtchn_pending, with evtchn_mask holding back single ports. Page-table changes go out as
 * mmu_update or mmuext_op records, and multicall_entry queues several hypercalls for one trap.
 */
#pragma once
// The hypervisor's public interface as this 32-bit guest sees it: hypercall
// numbers, the shared-info and vCPU-info pages, the start-info page of a PV
// domain, page-table updates and multicall entries. Every layout here is
// read or written by the hypervisor and is asserted.
#ifndef __ASSEMBLER__
#include <tovra/types.h>
#include <x86/pvclock.h>
#endif

#define __HYPERVISOR_set_trap_table        0
#define __HYPERVISOR_mmu_update            1
#define __HYPERVISOR_set_gdt               2
#define __HYPERVISOR_stack_switch          3
#define __HYPERVISOR_set_callbacks         4
#define __HYPERVISOR_fpu_taskswitch        5
#define __HYPERVISOR_sched_op_compat       6
#define __HYPERVISOR_platform_op           7
#define __HYPERVISOR_set_debugreg          8
#define __HYPERVISOR_get_debugreg          9
#define __HYPERVISOR_update_descriptor     10
#define __HYPERVISOR_memory_op             12
#define __HYPERVISOR_multicall             13
#define __HYPERVISOR_update_va_mapping     14
#define __HYPERVISOR_set_timer_op          15
#define __HYPERVISOR_event_channel_op_compat 16
#define __HYPERVISOR_xen_version           17
#define __HYPERVISOR_console_io            18
#define __HYPERVISOR_physdev_op_compat     19
#define __HYPERVISOR_grant_table_op        20
#define __HYPERVISOR_vm_assist             21
#define __HYPERVISOR_update_va_mapping_otherdomain 22
#define __HYPERVISOR_iret                  23
#define __HYPERVISOR_vcpu_op               24
#define __HYPERVISOR_mmuext_op             26
#define __HYPERVISOR_sched_op              29
#define __HYPERVISOR_callback_op           30
#define __HYPERVISOR_event_channel_op      32
#define __HYPERVISOR_physdev_op            33
#define __HYPERVISOR_hvm_op                34
// The stub for hypercall n starts at n * 32, so sched_op (29) is at byte 928 and the slots fill
// 2048 bytes.
#define NR_HYPERCALLS                      64   // slots of 32 bytes in the page

// Virtual interrupts, bound per vCPU (or globally) through event channels.
#define VIRQ_TIMER      0
#define VIRQ_DEBUG      1
#define VIRQ_CONSOLE    2
#define VIRQ_DOM_EXC    3
#define VIRQ_TBUF       4
#define VIRQ_DEBUGGER   6
#define VIRQ_XENOPROF   7
#define VIRQ_CON_RING   8
#define VIRQ_PCPU_STATE 9
#define VIRQ_MEM_EVENT  10
#define VIRQ_XC_RESERVED 11
#define VIRQ_ENOMEM     12
// A bound for tables indexed by VIRQ, larger than the highest number named above.
#define NR_VIRQS        24

// mmu_update: the low bits of the pointer say what kind of update it is.
#define MMU_NORMAL_PT_UPDATE      0
#define MMU_MACHPHYS_UPDATE       1
#define MMU_PT_UPDATE_PRESERVE_AD 2

// mmuext_op commands.
#define MMUEXT_PIN_L1_TABLE      0
#define MMUEXT_PIN_L2_TABLE      1
#define MMUEXT_PIN_L3_TABLE      2
#define MMUEXT_PIN_L4_TABLE      3
#define MMUEXT_UNPIN_TABLE       4
#define MMUEXT_NEW_BASEPTR       5
#define MMUEXT_TLB_FLUSH_LOCAL   6
#define MMUEXT_INVLPG_LOCAL      7
#define MMUEXT_TLB_FLUSH_MULTI   8
#define MMUEXT_INVLPG_MULTI      9
#define MMUEXT_TLB_FLUSH_ALL     10
#define MMUEXT_INVLPG_ALL        11
#define MMUEXT_FLUSH_CACHE       12
#define MMUEXT_SET_LDT           13

// update_va_mapping flags.
#define UVMF_NONE        0
#define UVMF_TLB_FLUSH   1
#define UVMF_INVLPG      2
// Separates the flush type from the scope: UVMF_INVLPG | UVMF_ALL is 6, and 6 & 3 gives back
// UVMF_INVLPG.
#define UVMF_FLUSHTYPE_MASK 3
// MULTI and LOCAL are both zero, so neither can be tested as a bit; for MULTI the address of a
// vCPU bitmap is ORed in.
#define UVMF_MULTI       0
#define UVMF_LOCAL       0
#define UVMF_ALL         4

// console_io commands.
#define CONSOLEIO_write 0
#define CONSOLEIO_read  1

// vm_assist.
#define VMASST_CMD_enable  0
#define VMASST_CMD_disable 1
#define VMASST_TYPE_4gb_segments        0
#define VMASST_TYPE_4gb_segments_notify 1
#define VMASST_TYPE_writable_pagetables 2
#define VMASST_TYPE_pae_extended_cr3    3

// callback_op.
#define CALLBACKOP_register   0
#define CALLBACKOP_unregister 1
#define CALLBACKTYPE_event    0
#define CALLBACKTYPE_failsafe 1
#define CALLBACKTYPE_sysenter 5
#define CALLBACKF_mask_events 1

// Domain identifiers.
#define DOMID_FIRST_RESERVED 0x7FF0U
#define DOMID_SELF           0x7FF0U
#define DOMID_IO             0x7FF1U
#define DOMID_XEN            0x7FF2U
#define DOMID_COW            0x7FF3U
#define DOMID_INVALID        0x7FF4U

// start_info flags.
#define SIF_PRIVILEGED 1
#define SIF_INITDOMAIN 2

// The vCPU records in the shared-info page, and the 2-level event words.
#define XEN_LEGACY_MAX_VCPUS 32
// 32 words of 32 bits give 1024 ports; port 37 is bit 5 of word 1.
#define EVTCHN_2L_NR_WORDS   32

#ifndef __ASSEMBLER__
extern "C" {

typedef u16 domid_t;
typedef unsigned long xen_pfn_t;
typedef unsigned long xen_ulong_t;
typedef u32 evtchn_port_t;
typedef u32 grant_ref_t;
typedef u32 grant_handle_t;

struct arch_vcpu_info {
    // The faulting address of a PV guest's page fault; a later fault overwrites it, so it must be
    // read early in the handler.
    unsigned long cr2;
    unsigned long pad[5];
};
static_assert(sizeof(struct arch_vcpu_info) == 24);

// One vCPU's record: event-delivery flags, the 2-level pending selector
// and the hypervisor's time record.
struct vcpu_info {
    // Set by the hypervisor when an event awaits this vCPU; a nonzero evtchn_upcall_mask holds the
    // upcall back, much like a cleared interrupt flag.
    u8 evtchn_upcall_pending;
    u8 evtchn_upcall_mask;
    u8 pad0[2];
    // Bit n says that evtchn_pending[n] has work. Take and clear it before scanning those words,
    // or an event that arrives during the scan can be lost.
    unsigned long evtchn_pending_sel;
    struct arch_vcpu_info arch;
    struct pvclock_vcpu_time_info time;
};
// 32 such records fill 2048 bytes, which puts evtchn_pending at that offset.
static_assert(sizeof(struct vcpu_info) == 64);
static_assert(__builtin_offsetof(struct vcpu_info, evtchn_upcall_mask) == 1);
static_assert(__builtin_offsetof(struct vcpu_info, evtchn_pending_sel) == 4);
static_assert(__builtin_offsetof(struct vcpu_info, time) == 32);

struct arch_shared_info {
    unsigned long max_pfn;
    xen_pfn_t pfn_to_mfn_frame_list_list;
    unsigned long nmi_reason;
    u32 p2m_cr3;
    u32 p2m_vaddr;
    u32 p2m_generation;
    // Upper half of the wall-clock seconds, to be joined with wc_sec in struct shared_info.
    u32 wc_sec_hi;
};

struct shared_info {
    struct vcpu_info vcpu_info[XEN_LEGACY_MAX_VCPUS];
    unsigned long evtchn_pending[EVTCHN_2L_NR_WORDS];
    unsigned long evtchn_mask[EVTCHN_2L_NR_WORDS];
    // Odd while the hypervisor updates the wall clock. A reader starts again if it is odd or has
    // changed by the end, else seconds and nanoseconds may not match.
    u32 wc_version;
    u32 wc_sec;
    u32 wc_nsec;
    struct arch_shared_info arch;
};
static_assert(__builtin_offsetof(struct shared_info, evtchn_pending) == 2048);
static_assert(__builtin_offsetof(struct shared_info, evtchn_mask) == 2176);
static_assert(__builtin_offsetof(struct shared_info, wc_version) == 2304);
// The page is mapped as one frame, so the record must not outgrow 4096 bytes.
static_assert(sizeof(struct shared_info) <= 4096);

// The start-info page a PV domain is started with.
struct start_info {
    char magic[32];
    unsigned long nr_pages;
    unsigned long shared_info;
    u32 flags;
    xen_pfn_t store_mfn;
    u32 store_evtchn;
    // SIF_INITDOMAIN in flags selects dom0, otherwise domU applies. Both are 8 bytes, which keeps
    // pt_base at 60 either way.
    union {
        struct {
            xen_pfn_t mfn;
            u32 evtchn;
        } domU;
        struct {
            // Byte offset from the start of this page to a dom0_vga_console_info that is info_size
            // bytes long.
            u32 info_off;
            u32 info_size;
        } dom0;
    } console;
    unsigned long pt_base;
    unsigned long nr_pt_frames;
    unsigned long mfn_list;
    unsigned long mod_start;
    unsigned long mod_len;
    s8 cmd_line[1024];
    unsigned long first_p2m_pfn;
    unsigned long nr_p2m_frames;
};
static_assert(__builtin_offsetof(struct start_info, nr_pages) == 32);
static_assert(__builtin_offsetof(struct start_info, store_mfn) == 44);
static_assert(__builtin_offsetof(struct start_info, console) == 52);
static_assert(__builtin_offsetof(struct start_info, pt_base) == 60);
static_assert(__builtin_offsetof(struct start_info, cmd_line) == 80);
static_assert(sizeof(struct start_info) == 1112);

struct mmu_update {
    // Entries are 8-byte aligned, which frees the low bits: entry 0x5018 with
    // MMU_PT_UPDATE_PRESERVE_AD is passed as 0x501a.
    u64 ptr;
    u64 val;
};
static_assert(sizeof(struct mmu_update) == 16);

struct mmuext_op {
    unsigned int cmd;
    // cmd decides which member counts: a frame for pinning or a new base, a linear address for
    // INVLPG or SET_LDT.
    union {
        xen_pfn_t mfn;
        unsigned long linear_addr;
    } arg1;
    union {
        unsigned int nr_ents;
        const void *vcpumask;
        xen_pfn_t src_mfn;
    } arg2;
};
static_assert(sizeof(struct mmuext_op) == 12);

// One queued hypercall of a batch: its number, its result, six arguments.
struct multicall_entry {
    xen_ulong_t op;
    // Unsigned, so an error of -22 reads as 0xffffffea; cast to a signed type before testing for
    // less than zero.
    xen_ulong_t result;
    xen_ulong_t args[6];
};
static_assert(sizeof(struct multicall_entry) == 32);

// One hypervisor trap-table entry; a table ends with address 0.
struct trap_info {
    u8 vector;
    // Bits 0 and 1 give the least privileged ring that may raise the trap by software; bit 2 masks
    // events on entry.
    u8 flags;
    u16 cs;
    unsigned long address;
};
static_assert(sizeof(struct trap_info) == 8);

// The initial domain's console description inside the start-info page.
#define XEN_VGATYPE_TEXT_MODE_3 0x03
#define XEN_VGATYPE_VESA_LFB    0x23
#define XEN_VGATYPE_EFI_LFB     0x70

struct dom0_vga_console_info {
    u8 video_type;
    u8 pad[3];
    // video_type selects the member: text_mode_3 for 0x03, vesa_lfb for both framebuffer types.
    union {
        struct {
            u16 font_height;
            u16 cursor_x, cursor_y;
            u16 rows, columns;
        } text_mode_3;
        struct {
            u16 width, height;
            u16 bytes_per_line;
            u16 bits_per_pixel;
            u32 lfb_base;
            u32 lfb_size;
            u8 red_pos, red_size;
            u8 green_pos, green_size;
            u8 blue_pos, blue_size;
            u8 rsvd_pos, rsvd_size;
            // An older hypervisor may pass a shorter record: read this field only if info_size is
            // at least 32, and mode_attrs only if it is at least 34.
            u32 gbl_caps;
            u16 mode_attrs;
        } vesa_lfb;
    } u;
};
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.text_mode_3.columns) == 12);
// 4 bytes of type and padding plus four u16 fields give 12, so lfb_base needs no padding.
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.lfb_base) == 12);
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.red_pos) == 20);
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.gbl_caps) == 28);
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.mode_attrs) == 32);

} // extern "C"
#endif
