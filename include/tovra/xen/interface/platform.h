#pragma once
// The platform_op hypercall's record (the initial domain's commands).
#include <tovra/types.h>

#define XENPF_INTERFACE_VERSION 0x03000001
#define XENPF_settime           17

#define XENPF_firmware_info        50
#define XEN_FW_DISK_INFO           1
#define XEN_FW_DISK_MBR_SIGNATURE  2
#define XEN_FW_KBD_SHIFT_FLAGS     5

#define XENPF_set_processor_pminfo 54
#define XEN_PM_PDC                 3

#define XENPF_get_cpuinfo          55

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
    union {
        struct {
            u8 device;
            u8 version;
            u16 interface_support;
            u16 legacy_max_cylinder;
            u8 legacy_max_head;
            u8 legacy_sectors_per_track;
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

struct xenpf_pcpuinfo {
    u32 xen_cpuid;      // in
    u32 max_present;
    u32 flags;
    u32 apic_id;
    u32 acpi_id;
};
static_assert(__builtin_offsetof(struct xenpf_pcpuinfo, apic_id) == 12);

struct xen_platform_op {
    u32 cmd;
    u32 interface_version;      // XENPF_INTERFACE_VERSION
    union {
        struct xenpf_settime settime;
        struct xenpf_firmware_info firmware_info;
        struct xenpf_set_processor_pminfo set_pminfo;
        struct xenpf_pcpuinfo pcpu_info;
        u8 pad[128];
    } u;
};
static_assert(sizeof(struct xen_platform_op) == 136);
static_assert(__builtin_offsetof(struct xen_platform_op, u) == 8);
static_assert(__builtin_offsetof(struct xen_platform_op, u.settime.system_time) == 16);

} // extern "C"
#endif
