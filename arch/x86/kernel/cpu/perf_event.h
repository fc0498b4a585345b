/*
 * Describes the x86 counting hardware and the state kept for it. One global `x86_pmu` holds a
 * model's callbacks, register bases and limits, and each CPU has its own `cpu_hw_events`.
 * Constraint and extra-register tables, built with the macros here, say which counters an event
 * may use and which second register it needs. The inline helpers turn a counter index into
 * register addresses through `x86_pmu`, so its bases and offset hooks must be set before any of
 * them runs. The debug store and sample records are memory layouts shared with the processor,
 * which is why their sizes are asserted.
 */
#pragma once
// The x86 counting PMU: the per-model description the model drivers fill
// in (`x86_pmu`), the per-CPU counter state, counter constraints and the
// services the core offers the drivers (scheduling, counting arithmetic,
// enable/disable, sysfs texts).
#include <tovra/perf_event.h>
#include <tovra/spinlock_types.h>
#include <tovra/atomic.h>
#include <tovra/percpu.h>
#include <x86/msr.h>
#include <x86/perf_event.h>

#include <tovra/device.h>

// Counter indexes: general counters 0-31, fixed counters from 32, and the
// branch-trace pseudo counter.
#define X86_PMC_IDX_MAX           64
#define INTEL_PMC_MAX_GENERIC     32
#define INTEL_PMC_MAX_FIXED       3
#define INTEL_PMC_IDX_FIXED       32
// Index 48, above the last of the three fixed counters (32 to 34) and still below 64, so the
// pseudo counter fits in the same 64-bit masks as the real ones.
#define INTEL_PMC_IDX_FIXED_BTS   (INTEL_PMC_IDX_FIXED + 16)
#define MAX_LBR_ENTRIES           16
#define MAX_PEBS_EVENTS           8
#define MAX_EXTRA_REGS            4

// Event-select bits.
#define ARCH_PERFMON_EVENTSEL_EVENT     0x000000FFULL
#define ARCH_PERFMON_EVENTSEL_UMASK     0x0000FF00ULL
#define ARCH_PERFMON_EVENTSEL_USR       (1ULL << 16)
#define ARCH_PERFMON_EVENTSEL_OS        (1ULL << 17)
#define ARCH_PERFMON_EVENTSEL_EDGE      (1ULL << 18)
#define ARCH_PERFMON_EVENTSEL_PIN_CONTROL (1ULL << 19)
#define ARCH_PERFMON_EVENTSEL_INT       (1ULL << 20)
#define ARCH_PERFMON_EVENTSEL_ANY       (1ULL << 21)
#define ARCH_PERFMON_EVENTSEL_ENABLE    (1ULL << 22)
#define ARCH_PERFMON_EVENTSEL_INV       (1ULL << 23)
#define ARCH_PERFMON_EVENTSEL_CMASK     0xFF000000ULL
#define HSW_IN_TX                       (1ULL << 32)
#define HSW_IN_TX_CHECKPOINTED          (1ULL << 33)
// What a raw config may set: event, unit mask, edge, invert, counter mask.
#define X86_RAW_EVENT_MASK              0xFF84FFFFULL
// Only the low 16 bits. Edge, invert and counter mask are not compared, so an event that sets them
// still matches an entry using this mask.
#define INTEL_ARCH_EVENT_MASK           (ARCH_PERFMON_EVENTSEL_UMASK | ARCH_PERFMON_EVENTSEL_EVENT)
// What a fixed-counter constraint matches on.
#define FIXED_EVENT_FLAGS               (X86_RAW_EVENT_MASK | HSW_IN_TX | HSW_IN_TX_CHECKPOINTED)
// Fixed counter 2 has index 34, so this is bit 34 of a counter mask.
#define INTEL_PMC_MSK_FIXED_REF_CYCLES  (1ULL << (INTEL_PMC_IDX_FIXED + 2))
// An event select: event, unit mask, invert, counter mask.
#define X86_CONFIG(ev, um, iv, cm)                                           \
    ((u64)(ev) | (u64)(um) << 8 | ((iv) ? ARCH_PERFMON_EVENTSEL_INV : 0) | (u64)(cm) << 24)
// The modifier bits that change what is counted beyond event and unit mask. The privilege bits USR
// and OS, the interrupt bit and the enable bit are left out.
#define X86_ALL_EVENT_FLAGS             (ARCH_PERFMON_EVENTSEL_EDGE | ARCH_PERFMON_EVENTSEL_INV | \
                                         ARCH_PERFMON_EVENTSEL_CMASK | ARCH_PERFMON_EVENTSEL_ANY | \
                                         ARCH_PERFMON_EVENTSEL_PIN_CONTROL | HSW_IN_TX | \
                                         HSW_IN_TX_CHECKPOINTED)

// Architectural performance monitoring (CPUID 0xa) and its registers.
#define ARCH_PERFMON_CPUID_LEAF         0xa
#define ARCH_PERFMON_EVENTS_COUNT       7
// This and the event select below are the registers of counter 0. Without an `addr_offset` hook,
// counter n is found by adding n.
#define MSR_ARCH_PERFMON_PERFCTR0       0xc1
#define MSR_ARCH_PERFMON_EVENTSEL0      0x186
#define MSR_IA32_PMC0                   0x4c1   // full-width writes
#define MSR_ARCH_PERFMON_FIXED_CTR0     0x309
#define MSR_ARCH_PERFMON_FIXED_CTR_CTRL 0x38d
#define MSR_CORE_PERF_GLOBAL_STATUS     0x38e
#define MSR_CORE_PERF_GLOBAL_CTRL       0x38f
#define MSR_CORE_PERF_GLOBAL_OVF_CTRL   0x390
#define MSR_IA32_PERF_CAPABILITIES      0x345
#define MSR_IA32_PEBS_ENABLE            0x3f1
#define MSR_PEBS_LD_LAT_THRESHOLD       0x3f6
#define MSR_OFFCORE_RSP_0               0x1a6
#define MSR_OFFCORE_RSP_1               0x1a7
#define MSR_IA32_DS_AREA                0x600
#define MSR_LBR_SELECT                  0x1c8
#define MSR_LBR_TOS                     0x1c9
#define MSR_LBR_CORE_FROM               0x40
#define MSR_LBR_CORE_TO                 0x60
#define MSR_LBR_NHM_FROM                0x680
#define MSR_LBR_NHM_TO                  0x6c0
// Global status bits beyond the counters.
#define GLOBAL_STATUS_COND_CHG          63
#define GLOBAL_STATUS_BUFFER_OVF        62

// Debug-control bits.
#define DEBUGCTLMSR_LBR                 (1ULL << 0)
#define DEBUGCTLMSR_TR                  (1ULL << 6)
#define DEBUGCTLMSR_BTS                 (1ULL << 7)
#define DEBUGCTLMSR_BTINT               (1ULL << 8)
#define DEBUGCTLMSR_BTS_OFF_OS          (1ULL << 9)
#define DEBUGCTLMSR_BTS_OFF_USR         (1ULL << 10)
#define DEBUGCTLMSR_FREEZE_LBRS_ON_PMI  (1ULL << 11)

// The local vector entry of the counter interrupt.
#define APIC_LVTPC_NMI                  0x400

// Filled by storing the CPUID register in `full` and read through `split`, lowest bits first. For
// example 0x07300403 gives version 3, 4 counters, 48 bits per counter and a mask length of 7.
// `mask_length` says how many bits of the EBX value below are meaningful.
union cpuid10_eax {
    struct {
        unsigned int version_id : 8;
        unsigned int num_counters : 8;
        unsigned int bit_width : 8;
        unsigned int mask_length : 8;
    } split;
    unsigned int full;
};

// The sense is inverted: a set bit means the architectural event is not available. A bit at or
// beyond the `mask_length` from EAX says nothing about availability.
union cpuid10_ebx {
    struct {
        unsigned int no_unhalted_core_cycles : 1;
        unsigned int no_instructions_retired : 1;
        unsigned int no_unhalted_reference_cycles : 1;
        unsigned int no_llc_reference : 1;
        unsigned int no_llc_misses : 1;
        unsigned int no_branch_instruction_retired : 1;
        unsigned int no_branch_misses_retired : 1;
    } split;
    unsigned int full;
};

union cpuid10_edx {
    struct {
        unsigned int num_counters_fixed : 5;
        unsigned int bit_width_fixed : 8;
        unsigned int reserved : 19;
    } split;
    unsigned int full;
};

// One rule of a constraint table: the config bits chosen by `cmask` are compared with `code`, and
// a matching event may use only the counters whose bits are set in the index mask.
struct event_constraint {
    union {
        // The same bits in two views: an array of longs for the bitmap helpers and one u64 for
        // static initializers and plain mask arithmetic. On 64-bit the array has one element.
        unsigned long idxmsk[X86_PMC_IDX_MAX / (8 * sizeof(unsigned long))];
        u64 idxmsk64;
    };
    u64 code;
    u64 cmask;
    // Number of counters allowed, which the macros derive as the bit count of the mask. It must
    // follow any change to `idxmsk64`; -1 is reserved for the end of a table.
    int weight;
    int overlap;
    int flags;
};

// event_constraint.flags: the precise-sampling kind.
#define PERF_X86_EVENT_PEBS_LDLAT   0x1
#define PERF_X86_EVENT_PEBS_ST      0x2
#define PERF_X86_EVENT_PEBS_ST_HSW  0x4
// hw_perf_event.flags: the assignment is committed.
#define PERF_X86_EVENT_COMMITTED    0x8

#define __EVENT_CONSTRAINT(c, n, m, w, o, f) \
    { { .idxmsk64 = (n) }, (c), (m), (w), (o), (f) }
// The weight is computed from the mask: n = 0x3 allows counters 0 and 1 and gives weight 2. The
// argument n is expanded twice, so it should be a plain constant.
#define EVENT_CONSTRAINT(c, n, m) \
    __EVENT_CONSTRAINT(c, n, m, __builtin_popcountll(n), 0, 0)
// A mask that greedy assignment can get wrong: the scheduler may backtrack.
#define EVENT_CONSTRAINT_OVERLAP(c, n, m) \
    __EVENT_CONSTRAINT(c, n, m, __builtin_popcountll(n), 1, 0)
// Compares the event byte alone, so one entry covers every unit mask of that event. The UEVENT
// form below also compares the unit mask.
#define INTEL_EVENT_CONSTRAINT(c, n) \
    EVENT_CONSTRAINT(c, n, ARCH_PERFMON_EVENTSEL_EVENT)
// n is the fixed counter number, not the index: n = 1 sets bit 33 and gives weight 1. The literal
// 32 has to agree with INTEL_PMC_IDX_FIXED. Since the mask includes edge, invert, counter mask and
// the transaction bits, a code with these clear does not match an event that sets any of them.
#define FIXED_EVENT_CONSTRAINT(c, n) \
    EVENT_CONSTRAINT(c, (1ULL << (32 + (n))), FIXED_EVENT_FLAGS)
#define INTEL_UEVENT_CONSTRAINT(c, n) \
    EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK)
// This and the two store variants match like INTEL_UEVENT_CONSTRAINT; they differ only in the flag
// that records the kind of precise sampling.
#define INTEL_PLD_CONSTRAINT(c, n) \
    __EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK, __builtin_popcountll(n), 0, \
                       PERF_X86_EVENT_PEBS_LDLAT)
#define INTEL_PST_CONSTRAINT(c, n) \
    __EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK, __builtin_popcountll(n), 0, \
                       PERF_X86_EVENT_PEBS_ST)
#define INTEL_PST_HSW_CONSTRAINT(c, n) \
    __EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK, __builtin_popcountll(n), 0, \
                       PERF_X86_EVENT_PEBS_ST_HSW)
// Tables end with a weight of -1.
#define EVENT_CONSTRAINT_END \
    __EVENT_CONSTRAINT(0, 0, 0, -1, 0, 0)

// Stops only at weight -1, so an entry with an empty mask and weight 0 does not end the walk. If
// the loop runs out, `e` points at the terminator rather than being null. A table without
// EVENT_CONSTRAINT_END would be read past its end.
#define for_each_event_constraint(e, c) \
    for ((e) = (c); (e)->weight != -1; (e)++)

// Extra registers: an event that needs a second register.
enum extra_reg_type {
    // Means no extra register and must not be used as an array index. The values from 0 up index
    // `intel_shared_regs.regs`, and EXTRA_REG_MAX, which is 4, sizes that array.
    EXTRA_REG_NONE = -1,
    EXTRA_REG_RSP_0 = 0,
    EXTRA_REG_RSP_1 = 1,
    EXTRA_REG_LBR = 2,
    EXTRA_REG_LDLAT = 3,
    EXTRA_REG_MAX
};

// Maps an event to its second register: `config_mask` picks the config bits compared with `event`,
// `valid_mask` holds the bits the register accepts, and `idx` names the shared slot.
struct extra_reg {
    u32 event;
    u32 msr;
    u64 config_mask;
    u64 valid_mask;
    int idx;
};

#define EVENT_EXTRA_REG(e, ms, m, vm, i) { (e), (ms), (m), (vm), EXTRA_REG_##i }
#define INTEL_EVENT_EXTRA_REG(event, msr, vm, idx) \
    EVENT_EXTRA_REG(event, msr, ARCH_PERFMON_EVENTSEL_EVENT, vm, idx)
#define INTEL_UEVENT_EXTRA_REG(event, msr, vm, idx) \
    EVENT_EXTRA_REG(event, msr, INTEL_ARCH_EVENT_MASK, vm, idx)
// The end is marked by zero values, not by `idx`, which is 0 here and also a real slot. With event
// and mask both zero the entry would match any config, so a walk must check for the end before
// comparing.
#define EVENT_EXTRA_END EVENT_EXTRA_REG(0, 0, 0, 0, RSP_0)

// er_flags
#define ERF_NO_HT_SHARING 1
#define ERF_HAS_RSP_1     2

// One shared register claimed by the events of a physical core.
struct er_account {
    raw_spinlock_t lock;
    u64 config;
    u64 reg;
    atomic_t ref;
};

struct intel_shared_regs {
    struct er_account regs[EXTRA_REG_MAX];
    int refcnt;
    int core_id;
};

// The per-CPU debug store: where branch tracing and precise sampling write.
struct debug_store {
    u64 bts_buffer_base;
    u64 bts_index;
    u64 bts_absolute_maximum;
    u64 bts_interrupt_threshold;
    u64 pebs_buffer_base;
    u64 pebs_index;
    u64 pebs_absolute_maximum;
    u64 pebs_interrupt_threshold;
    u64 pebs_event_reset[MAX_PEBS_EVENTS];
};
static_assert(sizeof(struct debug_store) == 128);

struct bts_record {
    u64 from;
    u64 to;
    u64 flags;
};
static_assert(sizeof(struct bts_record) == 24);

// The first 18 words are the same in all three record formats, so code that needs only these
// registers can read any record through this type. Stepping to the next record still needs the
// real size of 144, 176 or 192 bytes.
struct pebs_record_core {
    u64 flags, ip;
    u64 ax, bx, cx, dx;
    u64 si, di, bp, sp;
    u64 r8, r9, r10, r11;
    u64 r12, r13, r14, r15;
};
static_assert(sizeof(struct pebs_record_core) == 144);

struct pebs_record_nhm {
    u64 flags, ip;
    u64 ax, bx, cx, dx;
    u64 si, di, bp, sp;
    u64 r8, r9, r10, r11;
    u64 r12, r13, r14, r15;
    u64 status, dla, dse, lat;
};
static_assert(sizeof(struct pebs_record_nhm) == 176);

// Extends the previous layout by two words at the end, 24 words or 192 bytes in all, so the
// earlier fields keep their offsets.
struct pebs_record_hsw {
    u64 flags, ip;
    u64 ax, bx, cx, dx;
    u64 si, di, bp, sp;
    u64 r8, r9, r10, r11;
    u64 r12, r13, r14, r15;
    u64 status, dla, dse, lat;
    u64 real_ip, tsx_tuning;
};
static_assert(sizeof(struct pebs_record_hsw) == 192);

// At 24 bytes a record, 65536 bytes hold 2730 whole records with 16 bytes left over, so the end of
// the usable area is not the end of the buffer.
#define BTS_BUFFER_SIZE   (4096 * 16)
// Must equal sizeof(struct bts_record), which is asserted separately; a change to one needs the
// other.
#define BTS_RECORD_SIZE   24
#define BTS_SAFETY_MARGIN 170
// Whole records per buffer depend on the format: 28 of 144 bytes, 23 of 176 or 21 of 192.
#define PEBS_BUFFER_SIZE  4096

// The register switch list for virtual machines.
struct perf_guest_switch_msr {
    unsigned msr;
    u64 host, guest;
};

// State of one CPU's counters. The masks are 64 bits wide and the arrays have X86_PMC_IDX_MAX
// slots, so a counter index serves both as bit number and as slot; fixed counter 1, for example,
// is 33 in either.
struct cpu_hw_events {
    // The core's.
    struct perf_event *events[X86_PMC_IDX_MAX];
    u64 active_mask;
    u64 running;
    int enabled;
    int n_events;
    int n_added;
    int n_txn;
    int assign[X86_PMC_IDX_MAX];
    u64 tags[X86_PMC_IDX_MAX];
    struct perf_event *event_list[X86_PMC_IDX_MAX];
    unsigned int group_flag;
    int is_fake;

    // The model drivers'.
    struct debug_store *ds;
    u64 pebs_enabled;
    int lbr_users;
    void *lbr_context;
    struct perf_branch_stack lbr_stack;
    // Storage for the entries that trail the header in `lbr_stack`. It has to stay directly behind
    // that field, because the records are reached through the header's own array.
    struct perf_branch_entry lbr_entries[MAX_LBR_ENTRIES];
    struct er_account *lbr_sel;
    u64 br_sel;
    u64 intel_ctrl_guest_mask;
    u64 intel_ctrl_host_mask;
    struct perf_guest_switch_msr guest_switch_msrs[X86_PMC_IDX_MAX];
    u64 intel_cp_status;
    struct intel_shared_regs *shared_regs;
    struct amd_nb *amd_nb;
    // Bits that `__x86_pmu_enable_event` strips from each event select it writes on this CPU; zero
    // leaves the value untouched.
    u64 perf_ctr_virt_mask;
    void *kfree_on_online;
};

// group_flag: a transaction is open.
#define PERF_EVENT_TXN 0x1

DECLARE_PER_CPU(struct cpu_hw_events, cpu_hw_events);

// View of MSR_IA32_PERF_CAPABILITIES, lowest bits first. For example 0x31c3 means LBR format 3,
// the trap and architectural-register bits set, PEBS format 1, SMM freeze and full-width writes.
// The last one, bit 13, tells whether the counters can be written through MSR_IA32_PMC0.
union perf_capabilities {
    struct {
        u64 lbr_format : 6;
        u64 pebs_trap : 1;
        u64 pebs_arch_reg : 1;
        u64 pebs_format : 4;
        u64 smm_freeze : 1;
        u64 full_width_write : 1;
    };
    u64 capabilities;
};

struct x86_pmu_quirk {
    struct x86_pmu_quirk *next;
    void (*func)(void);
};

// LBR record formats (capabilities bits 0-5).
enum {
    LBR_FORMAT_32 = 0x00,
    LBR_FORMAT_LIP = 0x01,
    LBR_FORMAT_EIP = 0x02,
    LBR_FORMAT_EIP_FLAGS = 0x03,
    LBR_FORMAT_EIP_FLAGS2 = 0x04,
    LBR_FORMAT_MAX_KNOWN = LBR_FORMAT_EIP_FLAGS2,
};

// The optional hooks `addr_offset` and `rdpmc_index` may be null, in which case the helpers at the
// end use the plain index. `eventsel` and `perfctr` are base register addresses, not values.
struct x86_pmu {
    const char *name;
    int version;
    int (*handle_irq)(struct pt_regs *regs);
    void (*disable_all)(void);
    void (*enable_all)(int added);
    void (*enable)(struct perf_event *event);
    void (*disable)(struct perf_event *event);
    int (*hw_config)(struct perf_event *event);
    int (*schedule_events)(struct cpu_hw_events *cpuc, int n, int *assign);
    unsigned eventsel;
    unsigned perfctr;
    int (*addr_offset)(int index, bool eventsel);
    int (*rdpmc_index)(int index);
    u64 (*event_map)(int id);
    int max_events;
    int num_counters;
    int num_counters_fixed;
    int cntval_bits;
    u64 cntval_mask;
    // One word in two forms: a scalar for masking and an array for bitmap helpers that take a
    // pointer to unsigned long.
    union {
        unsigned long events_maskl;
        unsigned long events_mask[1];
    };
    int events_mask_len;
    int apic;
    u64 max_period;
    struct event_constraint *(*get_event_constraints)(struct cpu_hw_events *cpuc,
                                                      struct perf_event *event);
    void (*put_event_constraints)(struct cpu_hw_events *cpuc, struct perf_event *event);
    struct event_constraint *event_constraints;
    struct x86_pmu_quirk *quirks;
    int perfctr_second_write;
    bool late_ack;
    int attr_rdpmc_broken;
    int attr_rdpmc;
    struct attribute **format_attrs;
    struct attribute **event_attrs;
    ssize_t (*events_sysfs_show)(char *page, u64 config);
    struct attribute **cpu_events;
    int (*cpu_prepare)(int cpu);
    void (*cpu_starting)(int cpu);
    void (*cpu_dying)(int cpu);
    void (*cpu_dead)(int cpu);
    void (*check_microcode)(void);
    void (*flush_branch_stack)(void);
    u64 intel_ctrl;
    union perf_capabilities intel_cap;
    // These flags share one storage unit, so writing one rewrites its neighbours. Concurrent
    // updates of different flags need the same serialization as updates of a single one.
    unsigned int bts : 1, bts_active : 1, pebs : 1, pebs_active : 1, pebs_broken : 1;
    int pebs_record_size;
    void (*drain_pebs)(struct pt_regs *regs);
    struct event_constraint *pebs_constraints;
    void (*pebs_aliases)(struct perf_event *event);
    // Must not exceed MAX_PEBS_EVENTS, since `debug_store.pebs_event_reset` has only that many
    // slots.
    int max_pebs_events;
    unsigned long lbr_tos, lbr_from, lbr_to;
    int lbr_nr;
    u64 lbr_sel_mask;
    const int *lbr_sel_map;
    bool lbr_double_abort;
    struct extra_reg *extra_regs;
    unsigned int er_flags;
    struct perf_guest_switch_msr *(*guest_get_msrs)(int *nr);
};

// Pushes a node at the head of the list, so a walk from the head meets the latest quirk first. The
// node is static to the place of use: running the same place twice would link it to itself and
// make the list endless. Assigning a whole new description to `x86_pmu` replaces the head, so
// quirks must be added after that.
#define x86_add_quirk(func_)                                  \
    do {                                                      \
        static struct x86_pmu_quirk __quirk = { nullptr, func_ }; \
        __quirk.next = x86_pmu.quirks;                        \
        x86_pmu.quirks = &__quirk;                            \
    } while (0)

// What perf_get_x86_pmu_capability reports.
struct x86_pmu_capability {
    int version;
    int num_counters_gp;
    int num_counters_fixed;
    int bit_width_gp;
    int bit_width_fixed;
    unsigned int events_mask;
    int events_mask_len;
};

// Cache events: [type][operation][result].
enum { C_OP_MAX = 3, C_RESULT_MAX = 2, C_MAX = 7 };
#define HW_CACHE_MAX 7
#define HW_CACHE_OP_MAX 3
#define HW_CACHE_RESULT_MAX 2

// A sysfs "events" entry: a fixed text, or a generic id shown by the model.
struct perf_pmu_events_attr {
    struct device_attribute attr;
    u64 id;
    // Null selects the generic `id`. This pointer alone tells the two kinds apart, because
    // fixed-text entries carry id 0, which is also the valid generic id for CPU cycles.
    const char *event_str;
};

extern "C" ssize_t events_sysfs_show(struct device *dev, struct device_attribute *attr,
                                     char *page);

// An "events" entry shown by the model (generic id), or with a fixed text.
#define EVENT_ATTR(_name, v, _id)                                           \
    static struct perf_pmu_events_attr event_attr_##v = {                   \
        { { #_name, 0444 }, events_sysfs_show, nullptr }, PERF_COUNT_HW_##_id, nullptr }
#define EVENT_ATTR_STR(_name, v, str)                                       \
    static struct perf_pmu_events_attr event_attr_##v = {                   \
        { { #_name, 0444 }, events_sysfs_show, nullptr }, 0, str }

// A "format" entry: which config bits a field takes.
#define PMU_FORMAT_ATTR(_name, _format)                                     \
    static ssize_t format_show_##_name(struct device *, struct device_attribute *, char *page) \
    {                                                                       \
        return sprintf(page, _format "\n");                                 \
    }                                                                       \
    static struct device_attribute format_attr_##_name = {                  \
        { #_name, 0444 }, format_show_##_name, nullptr }

extern "C" {
extern struct x86_pmu x86_pmu;
extern struct event_constraint unconstrained;
extern struct event_constraint emptyconstraint;
extern u64 hw_cache_event_ids[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];
extern u64 hw_cache_extra_regs[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];

int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign);
int perf_assign_events(struct perf_event **events, int n, int wmin, int wmax, int *assign);
u64 x86_perf_event_update(struct perf_event *event);
int x86_perf_event_set_period(struct perf_event *event);
int x86_pmu_hw_config(struct perf_event *event);
int x86_setup_perfctr(struct perf_event *event);
void x86_pmu_enable_all(int added);
void x86_pmu_disable_all(void);
void x86_pmu_enable_event(struct perf_event *event);
int x86_pmu_handle_irq(struct pt_regs *regs);
ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event);
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *cpuc,
                                                   struct perf_event *event);
void x86_pmu_stop(struct perf_event *event, int flags);
void x86_pmu_start(struct perf_event *event, int flags);

void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap);
struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr);


// Model drivers, chosen by vendor and family.
int intel_pmu_init(void);
int amd_pmu_init(void);
int p4_pmu_init(void);
int p6_pmu_init(void);
int knc_pmu_init(void);

// Branch records, branch tracing, precise sampling (Intel).
void intel_pmu_lbr_reset(void);
void intel_pmu_lbr_enable(struct perf_event *event);
void intel_pmu_lbr_disable(struct perf_event *event);
void intel_pmu_lbr_enable_all(void);
void intel_pmu_lbr_disable_all(void);
void intel_pmu_lbr_read(void);
int intel_pmu_setup_lbr_filter(struct perf_event *event);
void intel_pmu_lbr_init_core(void);
void intel_pmu_lbr_init_atom(void);
void intel_pmu_lbr_init_nhm(void);
void intel_pmu_lbr_init_snb(void);
void reserve_ds_buffers(void);
void release_ds_buffers(void);
void init_debug_store_on_cpu(int cpu);
void fini_debug_store_on_cpu(int cpu);
void intel_ds_init(void);
void intel_pmu_enable_bts(u64 config);
void intel_pmu_disable_bts(void);
int intel_pmu_drain_bts_buffer(void);
struct event_constraint *intel_pebs_constraints(struct perf_event *event);
void intel_pmu_pebs_enable(struct perf_event *event);
void intel_pmu_pebs_disable(struct perf_event *event);
void intel_pmu_pebs_enable_all(void);
void intel_pmu_pebs_disable_all(void);
int intel_pmu_save_and_restart(struct perf_event *event);
}

extern "C" {
extern struct event_constraint intel_core2_pebs_event_constraints[];
extern struct event_constraint intel_atom_pebs_event_constraints[];
extern struct event_constraint intel_slm_pebs_event_constraints[];
extern struct event_constraint intel_nehalem_pebs_event_constraints[];
extern struct event_constraint intel_westmere_pebs_event_constraints[];
extern struct event_constraint intel_snb_pebs_event_constraints[];
extern struct event_constraint intel_ivb_pebs_event_constraints[];
extern struct event_constraint intel_hsw_pebs_event_constraints[];
}

static inline bool has_branch_stack(struct perf_event *event)
{
    return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK;
}

// Counter register addresses of counter `index`.
static inline unsigned int x86_pmu_config_addr(int index)
{
    // With base 0x186 and no hook, counter 2 gives 0x188. The hook gets true here and false for
    // the count register, so a model can space the two kinds differently.
    return x86_pmu.eventsel + (x86_pmu.addr_offset ? x86_pmu.addr_offset(index, true) : index);
}

static inline unsigned int x86_pmu_event_addr(int index)
{
    return x86_pmu.perfctr + (x86_pmu.addr_offset ? x86_pmu.addr_offset(index, false) : index);
}

// Translates a counter index into the operand the RDPMC instruction expects; the result belongs in
// `rdpmcl`, not in a register address.
static inline int x86_pmu_rdpmc_index(int index)
{
    return x86_pmu.rdpmc_index ? x86_pmu.rdpmc_index(index) : index;
}

// The model drivers' enable of one counter: extra register, then the
// select with the enable bit, less the bits this CPU must keep clear.
static inline void __x86_pmu_enable_event(struct hw_perf_event *hwc, u64 enable_mask)
{
    // Both this read and the register writes act on the CPU running the code, so the caller must
    // not migrate in between.
    u64 disable_mask = this_cpu_read(cpu_hw_events.perf_ctr_virt_mask);
    // The extra register goes first because counting may begin as soon as the enable bit lands,
    // and it must not begin with a stale value there. Register number 0 means the event has none.
    if (hwc->extra_reg.reg)
        wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
    // For config 0x1300c0 and the enable bit 0x400000 this writes 0x5300c0; with bit 17 in the
    // disable mask it would write 0x5100c0.
    wrmsrl(hwc->config_base, (hwc->config | enable_mask) & ~disable_mask);
}

static inline void x86_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // Stops the counter by writing the select without the enable bit. This works only while
    // `hwc->config` itself never contains that bit, which is why enabling ORs it in at the write
    // and does not store it. The extra register keeps its value.
    wrmsrl(hwc->config_base, hwc->config);
}

static inline u64 rdpmcl(int counter)
{
    // Goes through the paravirtual operation table, so a guest kernel can supply its own counter
    // read.
    return PVOP_CALL64_1(pv_cpu_ops.read_pmc, counter);
}

// Marks ~0 (the combination means nothing) the cache events no model has:
// writes and prefetches of instruction caches and branch predictors.
static inline void x86_pmu_cache_meaningless(u64 (&t)[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])
{
    constexpr int access = PERF_COUNT_HW_CACHE_RESULT_ACCESS, miss = PERF_COUNT_HW_CACHE_RESULT_MISS;
    // Only writes are marked for the L1 instruction cache; its prefetch entries stay as the model
    // set them.
    t[PERF_COUNT_HW_CACHE_L1I][PERF_COUNT_HW_CACHE_OP_WRITE][access] = ~0ULL;
    t[PERF_COUNT_HW_CACHE_L1I][PERF_COUNT_HW_CACHE_OP_WRITE][miss] = ~0ULL;
    // Starts at write (1) and runs through prefetch (2), leaving the read entries of both units
    // alone.
    for (int op = PERF_COUNT_HW_CACHE_OP_WRITE; op < HW_CACHE_OP_MAX; op++) {
        t[PERF_COUNT_HW_CACHE_ITLB][op][access] = t[PERF_COUNT_HW_CACHE_ITLB][op][miss] = ~0ULL;
        t[PERF_COUNT_HW_CACHE_BPU][op][access] = t[PERF_COUNT_HW_CACHE_BPU][op][miss] = ~0ULL;
    }
}
