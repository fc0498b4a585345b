/*
 * Lets the initial domain have the hypervisor do work on the physical machine: set the clock, load
 * microcode, enter a sleep state, read firmware data and manage processors. The caller fills cmd,
 * interface_version and the union member that belongs to the command, then passes the whole
 * xen_platform_op. Answers are written into the same member, so inputs and outputs share one
 * block.
 */
#pragma once
// The platform_op hypercall of the initial domain: one block, the command
// and the interface version, then the command's arguments.
#include <tovra/types.h>

#define XENPF_INTERFACE_VERSION 0x03000001

#define XENPF_settime           17
#define XENPF_microcode_update  35
#define XENPF_enter_acpi_sleep  51
#define XENPF_get_cpuinfo       55
#define XENPF_cpu_online        56
#define XENPF_cpu_offline       57
#define XENPF_core_parking      60

#define XENPF_ACPI_SLEEP_EXTENDED 1

#define XEN_PCPU_FLAGS_ONLINE  1
#define XEN_PCPU_FLAGS_INVALID 2

#define XEN_CORE_PARKING_SET 1
#define XEN_CORE_PARKING_GET 2

#define XENPF_firmware_info        50
#define XEN_FW_DISK_INFO           1
#define XEN_FW_DISK_MBR_SIGNATURE  2
#define XEN_FW_KBD_SHIFT_FLAGS     5

#define XENPF_set_processor_pminfo 54
#define XEN_PM_PDC                 3

#ifndef __ASSEMBLER__
extern "C" {

struct xenpf_settime {
    u32 secs;
    u32 nsecs;
    u64 system_time;    // the hypervisor's system time the wall time was read at
};
static_assert(sizeof(struct xenpf_settime) == 16);

struct xenpf_firmware_info {
    u32 type;
    u32 index;
    // The type selects the member. For the disk queries index picks the disk; the shift flags are
    // a single byte at the start of the union.
    union {
        struct {
            u8 device;
            u8 version;
            u16 interface_support;
            u16 legacy_max_cylinder;
            u8 legacy_max_head;
            u8 legacy_sectors_per_track;
            // Points to a buffer of the caller's, which must stay valid during the call.
            void *edd_params;           // in: its first word holds its length
        } disk_info;
        struct {
            u8 device;
            u32 mbr_signature;
        } disk_mbr_signature;
        u8 kbd_shift_flags;
    } u;
};
static_assert(__builtin_offsetof(struct xenpf_firmware_info, u) == 8);
static_assert(__builtin_offsetof(struct xenpf_firmware_info, u.disk_info.legacy_max_head) == 14);
static_assert(__builtin_offsetof(struct xenpf_firmware_info, u.disk_info.edd_params) == 16);
// The lone device byte is followed by three bytes of padding, hence 8 + 4 = 12.
static_assert(__builtin_offsetof(struct xenpf_firmware_info, u.disk_mbr_signature.mbr_signature) ==
              12);

struct xenpf_set_processor_pminfo {
    u32 id;             // ACPI processor id; all-ones: every processor
    u32 type;           // XEN_PM_*
    union {
        u32 *pdc;       // XEN_PM_PDC: the capability words, written back
    } u;
};
static_assert(__builtin_offsetof(struct xenpf_set_processor_pminfo, u) == 8);

struct xenpf_microcode_update {
    void *data;
    u32 length;
};
static_assert(sizeof(struct xenpf_microcode_update) == 8);

struct xenpf_enter_acpi_sleep {
    u16 val_a;
    u16 val_b;
    u32 sleep_state;
    u32 flags;
};
static_assert(sizeof(struct xenpf_enter_acpi_sleep) == 12);

struct xenpf_pcpuinfo {
    u32 xen_cpuid;     // in
    // Lets a caller walk the processors: start at id 0 and go on up to this value, skipping ids
    // whose flags have XEN_PCPU_FLAGS_INVALID.
    u32 max_present;   // out, as are the rest
    u32 flags;
    u32 apic_id;
    u32 acpi_id;
};
static_assert(sizeof(struct xenpf_pcpuinfo) == 20);

struct xenpf_cpu_ol {
    u32 cpuid;
};

struct xenpf_core_parking {
    u32 type;
    // An input with XEN_CORE_PARKING_SET and a result with XEN_CORE_PARKING_GET.
    u32 idle_nums;
};
static_assert(sizeof(struct xenpf_core_parking) == 8);

struct xen_platform_op {
    u32 cmd;
    u32 interface_version;      // XENPF_INTERFACE_VERSION
    union {
        struct xenpf_settime settime;
        struct xenpf_firmware_info firmware_info;
        struct xenpf_set_processor_pminfo set_pminfo;
        struct xenpf_microcode_update microcode;
        struct xenpf_enter_acpi_sleep enter_acpi_sleep;
        struct xenpf_pcpuinfo pcpu_info;
        struct xenpf_cpu_ol cpu_ol;
        struct xenpf_core_parking core_parking;
        // Keeps the block at 8 + 128 = 136 bytes whichever command is used. A member larger than
        // 128 bytes would change the size and fail the assertion below.
        u8 pad[128];
    } u;
};
static_assert(sizeof(struct xen_platform_op) == 136);
static_assert(__builtin_offsetof(struct xen_platform_op, u) == 8);
// The header's 8 bytes plus the two 4-byte time fields put system_time at 16.
static_assert(__builtin_offsetof(struct xen_platform_op, u.settime.system_time) == 16);

} // extern "C"
#endif
