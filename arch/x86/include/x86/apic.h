#pragma once
// The local APIC: its state, start-up and per-CPU set-up, and the register
// accessors. Every register access goes through the current APIC driver
// `apic`, an operations table of which exactly one instance is current.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/bitmap.h>
#include <tovra/cpumask.h>
#include <tovra/printk.h>
#include <x86/apicdef.h>
#include <x86/fixmap.h>
#include <x86/mpspec.h>
#include <x86/setup_percpu.h>

// How much the APIC code says: "apic=verbose" and "apic=debug".
#define APIC_QUIET      0
#define APIC_VERBOSE    1
#define APIC_DEBUG      2

#define apic_printk(v, s, ...)                      \
    do {                                            \
        if ((v) <= apic_verbosity)                  \
            printk(s, ##__VA_ARGS__);               \
    } while (0)

// The APIC page, mapped uncached in its fixed slot by register_lapic_address.
#define APIC_BASE       (__fix_to_virt(FIX_APIC_BASE))

// A set of APIC ids (one bit each).
struct physid_mask {
    unsigned long mask[BITS_TO_LONGS(MAX_LOCAL_APIC)];
};
typedef struct physid_mask physid_mask_t;
static_assert(sizeof(physid_mask_t) == 32);

#define physid_set(physid, map)         set_bit(physid, (map).mask)
#define physid_clear(physid, map)       clear_bit(physid, (map).mask)
#define physid_isset(physid, map)       test_bit(physid, (map).mask)
#define physid_test_and_set(physid, map) test_and_set_bit(physid, (map).mask)
#define physids_and(dst, src1, src2)    bitmap_and((dst).mask, (src1).mask, (src2).mask, MAX_LOCAL_APIC)
#define physids_or(dst, src1, src2)     bitmap_or((dst).mask, (src1).mask, (src2).mask, MAX_LOCAL_APIC)
#define physids_clear(map)              bitmap_zero((map).mask, MAX_LOCAL_APIC)
#define physids_complement(dst, src)    bitmap_complement((dst).mask, (src).mask, MAX_LOCAL_APIC)
#define physids_empty(map)              bitmap_empty((map).mask, MAX_LOCAL_APIC)
#define physids_equal(map1, map2)       bitmap_equal((map1).mask, (map2).mask, MAX_LOCAL_APIC)
#define physids_weight(map)             bitmap_weight((map).mask, MAX_LOCAL_APIC)
#define physids_shift_right(d, s, n)    bitmap_shift_right((d).mask, (s).mask, n, MAX_LOCAL_APIC)
#define physids_shift_left(d, s, n)     bitmap_shift_left((d).mask, (s).mask, n, MAX_LOCAL_APIC)
#define PHYSID_MASK_ALL                 { { [0 ... BITS_TO_LONGS(MAX_LOCAL_APIC) - 1] = ~0UL } }
#define PHYSID_MASK_NONE                { { [0 ... BITS_TO_LONGS(MAX_LOCAL_APIC) - 1] = 0UL } }

struct mpc_table;

// An APIC driver. Members in this order; operations are called on the
// current instance `apic`. Start-up picks the instance and it never
// changes once the secondary CPUs are prepared.
struct apic {
    const char *name;

    int (*probe)(void);
    int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
    int (*apic_id_valid)(int apicid);
    int (*apic_id_registered)(void);

    u32 irq_delivery_mode;      // device interrupts: 0 fixed, 1 lowest priority
    u32 irq_dest_mode;          // device interrupts: 0 physical, 1 logical

    const struct cpumask *(*target_cpus)(void);

    int disable_esr;

    int dest_logical;           // ICR destination-mode bits of IPIs
    unsigned long (*check_apicid_used)(physid_mask_t *map, int apicid);
    unsigned long (*check_apicid_present)(int apicid);

    void (*vector_allocation_domain)(int cpu, struct cpumask *retmask,
                                     const struct cpumask *mask);
    void (*init_apic_ldr)(void);

    void (*ioapic_phys_id_map)(physid_mask_t *phys_map, physid_mask_t *retmap);

    void (*setup_apic_routing)(void);
    int (*multi_timer_check)(int apic, int irq);
    int (*cpu_present_to_apicid)(int mps_cpu);
    void (*apicid_to_cpu_present)(int phys_apicid, physid_mask_t *retmap);
    void (*setup_portio_remap)(void);
    int (*check_phys_apicid_present)(int phys_apicid);
    void (*enable_apic_mode)(void);
    int (*phys_pkg_id)(int cpuid_apic, int index_msb);

    int (*mps_oem_check)(struct mpc_table *mpc, char *oem, char *productid);

    unsigned int (*get_apic_id)(unsigned long x);
    unsigned long (*set_apic_id)(unsigned int id);
    unsigned long apic_id_mask;

    int (*cpu_mask_to_apicid_and)(const struct cpumask *cpumask,
                                  const struct cpumask *andmask, unsigned int *apicid);

    void (*send_IPI_mask)(const struct cpumask *mask, int vector);
    void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
    void (*send_IPI_allbutself)(int vector);
    void (*send_IPI_all)(int vector);
    void (*send_IPI_self)(int vector);

    // Empty: the INIT/STARTUP sequence starts a CPU.
    int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);

    int trampoline_phys_low;    // warm-reset vector words: 0x467 and 0x469
    int trampoline_phys_high;

    void (*wait_for_init_deassert)(atomic_t *deassert);
    void (*smp_callin_clear_local_apic)(void);
    void (*inquire_remote_apic)(int apicid);

    u32 (*read)(u32 reg);
    void (*write)(u32 reg, u32 v);
    // The write that ends an interrupt; apic_set_eoi_write may replace it.
    void (*eoi_write)(u32 reg, u32 v);
    u64 (*icr_read)(void);
    void (*icr_write)(u32 low, u32 high);
    void (*wait_icr_idle)(void);
    u32 (*safe_wait_icr_idle)(void);

    int (*x86_32_early_logical_apicid)(int cpu);
    int (*x86_32_numa_cpu_node)(int cpu);
};
static_assert(__builtin_offsetof(struct apic, irq_delivery_mode) == 20);
static_assert(__builtin_offsetof(struct apic, apic_id_mask) == 104);
static_assert(__builtin_offsetof(struct apic, read) == 156);
static_assert(sizeof(struct apic) == 192);

// Per-CPU APIC state saved across system suspend.
struct apic_pm_state_t {
    int active;
    u32 apic_id;
    u32 apic_taskpri;
    u32 apic_ldr;
    u32 apic_dfr;
    u32 apic_spiv;
    u32 apic_lvtt;
    u32 apic_lvtpc;
    u32 apic_lvt0;
    u32 apic_lvt1;
    u32 apic_lvterr;
    u32 apic_tmict;
    u32 apic_tdcr;
    u32 apic_thmr;
};

extern "C" {
// The current driver and the instances of this build. The probing order is
// the linker-collected list __apicdrivers .. __apicdrivers_end.
extern struct apic *apic;
extern struct apic apic_default;
extern struct apic apic_bigsmp;
extern struct apic apic_noop;
extern struct apic *__apicdrivers[], *__apicdrivers_end[];

// State of the local APIC (start-up writes it; later only read).
extern int apic_verbosity;
extern int disable_apic;            // "nolapic": no local APIC at all
extern int disable_apic_timer;      // "noapictimer"
extern int force_enable_local_apic; // "lapic"
extern int local_apic_timer_c2_ok;  // the timer keeps running in C2
extern int enabled_via_apicbase;    // this kernel enabled it through the MSR
extern int x2apic_mode;             // always 0: the x2APIC mode is not built
extern unsigned long apic_phys;     // physical address of the mapped page; 0 = none
extern int apic_version[MAX_LOCAL_APIC];
extern physid_mask_t phys_cpu_present_map;
extern unsigned int max_physical_apicid;
extern int disabled_cpu_apicid;     // "disable_cpu_apicid=", 0xff = none
extern unsigned int lapic_timer_frequency;  // timer input clocks per jiffy
extern struct apic_pm_state_t apic_pm_state;

// Start-up on the boot CPU.
void init_apic_mappings(void);
void register_lapic_address(unsigned long address);
void init_bsp_APIC(void);
int verify_local_APIC(void);
void connect_bsp_APIC(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void setup_local_APIC(void);
void end_local_APIC_setup(void);
void bsp_end_local_APIC_setup(void);
int APIC_init_uniprocessor(void);
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
// Registers a processor a firmware table lists: its logical CPU number,
// -ENODEV (disabled or keeping a slot for the boot CPU) or -EINVAL (limit).
int generic_processor_info(int apicid, int version);
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v));
void enable_IR_x2apic(void);
int enable_IR(void);

// Run time.
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
int lapic_get_maxlvt(void);
unsigned int get_physical_broadcast(void);
int hard_smp_processor_id(void);
// 0, -EINVAL (offset reserved for another vector, or above 3) or -EBUSY
// (this CPU's entry is in use).
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
int setup_profiling_timer(unsigned int multiplier);
void default_init_apic_ldr(void);
int default_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
                                   const struct cpumask *andmask, unsigned int *apicid);

// The APIC drivers: probing, routing and the firmware tables' OEM checks.
void generic_apic_probe(void);
void default_setup_apic_routing(void);
void generic_bigsmp_probe(void);
int generic_mps_oem_check(struct mpc_table *mpc, char *oem, char *productid);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
int safe_smp_processor_id(void);
void __inquire_remote_apic(int apicid);
void arch_trigger_all_cpu_backtrace(void);

// The memory-mapped accessors of the real drivers.
static inline void native_apic_mem_write(u32 reg, u32 v)
{
    *(volatile u32 *)(APIC_BASE + reg) = v;
}
static inline u32 native_apic_mem_read(u32 reg)
{
    return *(volatile u32 *)(APIC_BASE + reg);
}
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 id);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);

// Register access through the current driver.
static inline u32 apic_read(u32 reg) { return apic->read(reg); }
static inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
static inline u64 apic_icr_read(void) { return apic->icr_read(); }
static inline void apic_icr_write(u32 low, u32 high) { apic->icr_write(low, high); }
static inline void apic_wait_icr_idle(void) { apic->wait_icr_idle(); }
static inline u32 safe_apic_wait_icr_idle(void) { return apic->safe_wait_icr_idle(); }

// Ends the interrupt in service. Hard-interrupt context.
static inline void ack_APIC_irq(void)
{
    apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
}

static inline unsigned int read_apic_id(void)
{
    return apic->get_apic_id(apic_read(APIC_ID));
}

static inline int apic_id_registered(void)
{
    return apic->apic_id_registered();
}

static inline int x2apic_enabled(void) { return 0; }

// A set of one APIC id.
static inline void physid_set_mask_of_physid(int physid, physid_mask_t *map)
{
    physids_clear(*map);
    physid_set(physid, *map);
}
}

// A CPU's APIC-id maps: the early arrays until the per-CPU areas exist,
// then the per-CPU variables.
#define early_per_cpu(name, cpu)                                            \
    (*(name##_early_ptr ? &name##_early_ptr[cpu] : &per_cpu(name, cpu)))

// ---- APIC drivers: instances' operations, choice and IPI sending ----
// Physical addresses of the warm-reset vector words.
#define TRAMPOLINE_PHYS_LOW     0x467
#define TRAMPOLINE_PHYS_HIGH    0x469

extern "C" {
extern int cmdline_apic;            // "apic=NAME" chose the driver
extern int def_to_bigsmp;           // the routing decision wants bigsmp
extern int dmi_bigsmp;              // a machine known to need bigsmp
extern int no_broadcast;            // "no_ipi_broadcast=": no IPI shortcuts
// Bit n: CPU n still has to print its backtrace. Bit 0 of the flag: a
// backtrace request is running.
extern unsigned long backtrace_mask[BITS_TO_LONGS(NR_CPUS)];
extern unsigned long backtrace_flag;

// "apic=NAME": the named driver of the list becomes current; other values
// are left to the verbosity option. -EINVAL without a value.
int parse_apic(char *arg);
int probe_bigsmp(void);
// The NMI watchdog's period in CPU cycles.
u64 hw_nmi_get_sample_period(int watchdog_thresh);

// Operations the drivers share.
int default_apic_id_valid(int apicid);
int default_apic_id_registered(void);
const struct cpumask *default_target_cpus(void);
unsigned long default_check_apicid_used(physid_mask_t *map, int apicid);
unsigned long default_check_apicid_present(int bit);
void flat_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask);
void default_vector_allocation_domain(int cpu, struct cpumask *retmask,
                                      const struct cpumask *mask);
void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap);
void setup_apic_flat_routing(void);
int default_cpu_present_to_apicid(int mps_cpu);
int default_check_phys_apicid_present(int phys_apicid);
int default_phys_pkg_id(int cpuid_apic, int index_msb);
unsigned int default_get_apic_id(unsigned long x);
int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
                                unsigned int *apicid);
int default_x86_32_early_logical_apicid(int cpu);
void default_inquire_remote_apic(int apicid);
void default_wait_for_init_deassert(atomic_t *deassert);

// IPI senders. The mask forms run with interrupts saved and disabled.
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_logical(const struct cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
}
