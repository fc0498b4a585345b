#pragma once
// Processors in the ACPI namespace: the record each processor object gets,
// its mapping to a kernel CPU, and the capabilities told to the firmware
// through _PDC.
#include <acpi/acpi_bus.h>
#include <acpi/actbl.h>
#include <tovra/percpu.h>

// _PDC capability bits.
#define ACPI_PDC_P_FFH 0x0001
#define ACPI_PDC_C_C1_HALT 0x0002
#define ACPI_PDC_T_FFH 0x0004
#define ACPI_PDC_SMP_C1PT 0x0008
#define ACPI_PDC_SMP_C2C3 0x0010
#define ACPI_PDC_SMP_P_SWCOORD 0x0020
#define ACPI_PDC_SMP_T_SWCOORD 0x0080
#define ACPI_PDC_C_C1_FFH 0x0100
#define ACPI_PDC_C_C2C3_FFH 0x0200
#define ACPI_PDC_SMP_P_HWCOORD 0x0800
#define ACPI_PDC_C_CAPABILITY_SMP \
    (ACPI_PDC_SMP_C2C3 | ACPI_PDC_SMP_C1PT | ACPI_PDC_C_C1_HALT)
#define ACPI_PDC_EST_CAPABILITY_SWSMP \
    (ACPI_PDC_SMP_C1PT | ACPI_PDC_C_C1_HALT | ACPI_PDC_P_FFH)
#define ACPI_PDC_REVISION_ID 0x1

#define ACPI_PROCESSOR_OBJECT_HID "TWQCPU"
#define ACPI_PROCESSOR_DEVICE_HID "ACPI0007"
#define ACPI_PROCESSOR_CLASS "processor"
#define ACPI_PROCESSOR_DEVICE_NAME "Processor"

// C-states: how many a processor may have, the length of a description,
// and how each is entered.
#define ACPI_PROCESSOR_MAX_POWER 8
#define ACPI_CX_DESC_LEN 32
#define ACPI_CSTATE_SYSTEMIO 0
#define ACPI_CSTATE_FFH 1
#define ACPI_CSTATE_HALT 2

extern "C" {

// The processor driver's parts of the record; this code only reserves them.
struct acpi_processor_power {
    int count;
};
struct acpi_processor_performance;

// A _CST register: a generic register descriptor as the firmware packs it.
struct acpi_power_register {
    u8 descriptor;
    u16 length;
    u8 space_id;
    u8 bit_width;
    u8 bit_offset;    // 2 with functional fixed hardware: native C-state
    u8 access_size;   // bit 1 clear: bus-master status need not be checked
    u64 address;      // functional fixed hardware: the MWAIT hint
} __attribute__((packed));
static_assert(sizeof(struct acpi_power_register) == 15);

// One C-state of a processor; index picks its slot in the per-CPU tables.
struct acpi_processor_cx {
    u8 valid;
    u8 type;
    u32 address;
    u8 entry_method;
    u8 index;
    u8 bm_sts_skip;
    char desc[ACPI_CX_DESC_LEN];
};
struct acpi_processor_limit {
    int state;
};
struct thermal_cooling_device;

// The throttling control: the processor control block's address and the
// FADT's duty-cycle field.
struct acpi_processor_throttling {
    u32 address;
    u8 duty_offset;
    u8 duty_width;
};

struct acpi_processor_flags {
    u8 power : 1;
    u8 performance : 1;
    u8 throttling : 1;
    u8 limit : 1;
    u8 bm_control : 1;   // bus-master arbitration control exists
    u8 bm_check : 1;
    u8 has_cst : 1;
    u8 power_setup_done : 1;
    u8 bm_rld_set : 1;
    u8 need_hotplug_init : 1;   // hot-added, not yet brought up
};

struct acpi_processor {
    acpi_handle handle;
    u32 acpi_id;   // processor ID of a declaration, _UID of a device
    u32 apic_id;   // -1 if unknown
    u32 id;        // kernel CPU number, -1 if none
    u32 pblk;      // processor control block I/O address
    int performance_platform_limit;
    int throttling_platform_limit;
    struct acpi_processor_flags flags;
    struct acpi_processor_power power;
    struct acpi_processor_performance *performance;
    struct acpi_processor_throttling throttling;
    struct acpi_processor_limit limit;
    struct thermal_cooling_device *cdev;
    struct device *dev;   // the CPU's device
};

struct acpi_processor_errata {
    u8 smp;
    struct {
        u8 throttle : 1;   // manual throttling erratum
        u8 fdma : 1;       // type-F DMA in use: no C3
        u8 reserved : 6;
        u32 bmisx;         // bus-master IDE status register
    } piix4;
};
extern struct acpi_processor_errata errata;

DECLARE_PER_CPU(struct acpi_processor *, processors);
DECLARE_PER_CPU(struct acpi_device *, processor_device_array);

// The APIC ID the object's _MAT or the MADT gives, or -1.
int acpi_get_apicid(acpi_handle handle, int device_declaration, u32 acpi_id);
// The possible CPU with that APIC ID, or -1 (see the uniprocessor rule).
int acpi_map_cpuid(int apic_id, u32 acpi_id);
int acpi_get_cpuid(acpi_handle handle, int device_declaration, u32 acpi_id);
void acpi_processor_set_pdc(acpi_handle handle);
void acpi_early_processor_set_pdc(void);
void acpi_processor_init(void);

// Functional-fixed-hardware C-states: MWAIT with the hint of the _CST
// register. Probe: 0 when the CPU can enter cx that way, -1 otherwise;
// may sleep. Enter: on the CPU whose probe succeeded, interrupts off.
int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx,
                                    struct acpi_power_register *reg);
void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx);
void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu);

// CPU hot-add through the architecture (0 and the new CPU, or an error).
int acpi_map_lsapic(acpi_handle handle, int physid, int *pcpu);
int acpi_unmap_lsapic(int cpu);

}  // extern "C"

namespace acpi_processor_core {
// The APIC ID of the first enabled entry of the subtables in [p, p + len)
// that describes acpi_id (device: by UID), or -1. Entries whose length
// does not fit the buffer or their type end the walk.
int apic_id_from_subtables(const u8 *p, u32 len, bool device, u32 acpi_id, bool first_only);
// The _PDC capability word for CPU features and the idle override.
u32 pdc_capabilities(bool est, bool acpi_tm, bool mwait, unsigned long idle_override);
}  // namespace acpi_processor_core
