// The Netburst (P4) counting PMU: 18 counters, each with its configuration
// register (CCCR), fed by event-selection registers (ESCR) of particular
// kinds that the two hyper-threads of a core share. Its own configuration
// format and its own scheduler, which takes an ESCR and a counter per event
// and moves configurations prepared on the other thread.
#include "perf_event_p4.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/capability.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/hardirq.h>
#include <x86/msr.h>
#include <x86/processor-flags.h>
#include <x86/processor.h>
#include <x86/topology.h>

// Turns a 64-bit event configuration, with CCCR settings in the low half and ESCR settings in the
// high half, into register writes for one counter. Setup builds it for the thread it runs on. The
// scheduler then picks a counter and an ESCR and may rewrite the configuration in place, so
// enabling has to come after it and programs whatever it left there. Until then the event field
// holds an index into the binding table, which supplies the real codes, the registers and the
// permitted counters. The interrupt handler checks active counters for overflow and starts their
// next period.
#define P4_OPCODE(esel, event) (((event) << 8) | (esel))
// BIND(4, 0x02, ...) packs to 0x0204. This yields 4, the selector for the CCCR, and P4_OPCODE_EVNT
// yields 2, the code for the ESCR.
#define P4_OPCODE_ESEL(op)     ((op) & 0x00ffU)
#define P4_OPCODE_EVNT(op)     (((op) >> 8) & 0x00ffU)
// ESCRs are numbered from 0x3a0, so ESCR(44) is address 0x3cc. The same number is the register's
// position in the scheduler's ESCR bitmap.
#define ESCR(i)                (P4_ESCR_MSR_BASE + (i))

// The counter lists have to be variadic: braces do not shield commas from the preprocessor, so {
// C2(4, 5), C2(6, 7) } arrives as two arguments and is put together again by __VA_ARGS__.
#define BIND(esel, code, e0, e1, emask, shared, ...) \
    { P4_OPCODE(esel, code), { ESCR(e0), ESCR(e1) }, emask, shared, __VA_ARGS__ }
// The -1 entries pad a list to three slots, and p4_next_cntr skips them.
#define C1(a) { a, -1, -1 }
#define C2(a, b) { a, b, -1 }
#define C3(a, b, c) { a, b, c }

extern "C" {

// Indexed by the event number stored in a configuration. A row gives the opcode, the ESCR for
// thread 0 and thread 1, the event mask bits allowed, the shared flag, and the counters for thread
// 0 and thread 1. Within a row the two counter lists do not overlap, so the threads do not compete
// for a counter over the same event.
struct p4_event_bind p4_event_bind_map[P4_EVENT_NR] = {
    [P4_EVENT_TC_DELIVER_MODE] = BIND(1, 0x01, 36, 37, 0x7f, 1, { C2(4, 5), C2(6, 7) }),
    [P4_EVENT_BPU_FETCH_REQUEST] = BIND(0, 0x03, 18, 19, 0x1, 0, { C1(0), C1(2) }),
    [P4_EVENT_ITLB_REFERENCE] = BIND(3, 0x18, 22, 23, 0x7, 0, { C1(0), C1(2) }),
    [P4_EVENT_MEMORY_CANCEL] = BIND(5, 0x02, 8, 9, 0xc, 0, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_MEMORY_COMPLETE] = BIND(2, 0x08, 14, 15, 0x3, 0, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_LOAD_PORT_REPLAY] = BIND(2, 0x04, 14, 15, 0x2, 0, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_STORE_PORT_REPLAY] = BIND(2, 0x05, 14, 15, 0x2, 0, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_MOB_LOAD_REPLAY] = BIND(2, 0x03, 10, 11, 0x3a, 0, { C1(0), C1(2) }),
    [P4_EVENT_PAGE_WALK_TYPE] = BIND(4, 0x01, 12, 13, 0x3, 1, { C1(0), C1(2) }),
    [P4_EVENT_BSQ_CACHE_REFERENCE] = BIND(7, 0x0c, 0, 1, 0x73f, 0, { C1(0), C1(2) }),
    [P4_EVENT_IOQ_ALLOCATION] = BIND(6, 0x03, 2, 3, 0xefe1, 0, { C1(0), C1(2) }),
    [P4_EVENT_IOQ_ACTIVE_ENTRIES] = BIND(6, 0x1a, 3, 3, 0xefe1, 0, { C1(2), C1(3) }),
    [P4_EVENT_FSB_DATA_ACTIVITY] = BIND(6, 0x17, 2, 3, 0x3f, 1, { C1(0), C1(2) }),
    [P4_EVENT_BSQ_ALLOCATION] = BIND(7, 0x05, 0, 0, 0x3fef, 0, { C1(0), C1(1) }),
    [P4_EVENT_BSQ_ACTIVE_ENTRIES] = BIND(7, 0x06, 1, 1, 0x3fef, 0, { C1(2), C1(3) }),
    [P4_EVENT_SSE_INPUT_ASSIST] = BIND(1, 0x34, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_PACKED_SP_UOP] = BIND(1, 0x08, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_PACKED_DP_UOP] = BIND(1, 0x0c, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_SCALAR_SP_UOP] = BIND(1, 0x0a, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_SCALAR_DP_UOP] = BIND(1, 0x0e, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_64BIT_MMX_UOP] = BIND(1, 0x02, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_128BIT_MMX_UOP] = BIND(1, 0x1a, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_X87_FP_UOP] = BIND(1, 0x04, 4, 5, 0x8000, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_TC_MISC] = BIND(1, 0x06, 36, 37, 0x10, 0, { C2(4, 5), C2(6, 7) }),
    [P4_EVENT_GLOBAL_POWER_EVENTS] = BIND(6, 0x13, 2, 3, 0x1, 0, { C1(0), C1(2) }),
    [P4_EVENT_TC_MS_XFER] = BIND(0, 0x05, 32, 33, 0x1, 0, { C2(4, 5), C2(6, 7) }),
    [P4_EVENT_UOP_QUEUE_WRITES] = BIND(0, 0x09, 32, 33, 0x7, 0, { C2(4, 5), C2(6, 7) }),
    [P4_EVENT_RETIRED_MISPRED_BRANCH_TYPE] = BIND(2, 0x05, 34, 34, 0x1e, 0, { C2(4, 5), C2(6, 7) }),
    [P4_EVENT_RETIRED_BRANCH_TYPE] = BIND(2, 0x04, 34, 35, 0x1e, 0, { C2(4, 5), C2(6, 7) }),
    [P4_EVENT_RESOURCE_STALL] = BIND(1, 0x01, 42, 43, 0x20, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_WC_BUFFER] = BIND(5, 0x05, 8, 9, 0x3, 1, { C2(8, 9), C2(10, 11) }),
    [P4_EVENT_B2B_CYCLES] = BIND(3, 0x16, 2, 3, 0x0, 0, { C1(0), C1(2) }),
    [P4_EVENT_BNR] = BIND(3, 0x08, 2, 3, 0x0, 0, { C1(0), C1(2) }),
    [P4_EVENT_SNOOP] = BIND(3, 0x06, 2, 3, 0x0, 0, { C1(0), C1(2) }),
    [P4_EVENT_RESPONSE] = BIND(3, 0x04, 2, 3, 0x0, 0, { C1(0), C1(2) }),
    [P4_EVENT_FRONT_END_EVENT] = BIND(5, 0x08, 44, 45, 0x3, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_EXECUTION_EVENT] = BIND(5, 0x0c, 44, 45, 0xff, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_REPLAY_EVENT] = BIND(5, 0x09, 44, 45, 0x3, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_INSTR_RETIRED] = BIND(4, 0x02, 24, 25, 0xf, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_UOPS_RETIRED] = BIND(4, 0x01, 24, 25, 0x3, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_UOP_TYPE] = BIND(2, 0x02, 28, 29, 0x6, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_BRANCH_RETIRED] = BIND(5, 0x06, 44, 45, 0xf, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_MISPRED_BRANCH_RETIRED] = BIND(4, 0x03, 24, 25, 0x1, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_X87_ASSIST] = BIND(5, 0x03, 44, 45, 0x1f, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_MACHINE_CLEAR] = BIND(5, 0x02, 44, 45, 0x7, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
    [P4_EVENT_INSTR_COMPLETED] = BIND(4, 0x07, 24, 25, 0x3, 0, { C3(12, 13, 16), C3(14, 15, 17) }),
};

} // extern "C"

namespace {

// Values for the two registers that p4_pmu_enable_pebs writes, chosen by the metric number in the
// low bits of a configuration.
struct p4_pebs_bind {
    unsigned int metric_pebs;
    unsigned int metric_vert;
};

} // namespace

extern "C" {

// The three DTLB rows share one metric_pebs value and differ in metric_vert: 1 for loads, 2 for
// stores, and 3, both bits together, for all misses. The zero row is a placeholder, since
// p4_pmu_enable_pebs returns before using it.
extern const struct p4_pebs_bind p4_pebs_bind_map[P4_PEBS_METRIC__max] = {
    [P4_PEBS_METRIC__none] = { 0, 0 },
    [P4_PEBS_METRIC__1stl_cache_load_miss_retired] = { 0x1000001, 1 },
    [P4_PEBS_METRIC__2ndl_cache_load_miss_retired] = { 0x1000002, 1 },
    [P4_PEBS_METRIC__dtlb_load_miss_retired] = { 0x1000004, 1 },
    [P4_PEBS_METRIC__dtlb_store_miss_retired] = { 0x1000004, 2 },
    [P4_PEBS_METRIC__dtlb_all_miss_retired] = { 0x1000004, 3 },
    [P4_PEBS_METRIC__tagged_mispred_branch] = { 0x1018000, 0x10 },
    [P4_PEBS_METRIC__mob_load_replay_retired] = { 0x1000200, 1 },
    [P4_PEBS_METRIC__split_load_retired] = { 0x1000400, 1 },
    [P4_PEBS_METRIC__split_store_retired] = { 0x1000400, 2 },
};

} // extern "C"

namespace {

// Every address 0x3a0-0x3c5, 0x3c8-0x3cd, 0x3e0 and 0x3e1 is an ESCR.
constexpr bool p4_escr_valid(unsigned int i)
{
    unsigned int a = P4_ESCR_MSR_BASE + i;
    return (a <= 0x3c5) || (a >= 0x3c8 && a <= 0x3cd) || a == 0x3e0 || a == 0x3e1;
}

// Built at compile time, so p4_get_escr_idx can reject the gaps in the address range with one
// array lookup.
struct p4_escr_table_t {
    bool valid[P4_ESCR_MSR_TABLE_SIZE];
    constexpr p4_escr_table_t() : valid()
    {
        for (unsigned int i = 0; i < P4_ESCR_MSR_TABLE_SIZE; i++)
            valid[i] = p4_escr_valid(i);
    }
};
} // namespace

extern "C" {

extern constexpr p4_escr_table_t p4_escr_table{};

} // extern "C"

namespace {
// The last ESCR is 0x3e1, and 0x3e1 - 0x3a0 is 65, so indexes run from 0 to 65. The scheduler's
// bitmap is sized by the same constant.
static_assert(P4_ESCR_MSR_TABLE_SIZE == 66);

struct p4_event_alias {
    u64 original;
    u64 alternative;
};

// Cycles, counted as "running" on one ESCR or as every execution event
// below a threshold of 15 (complemented) on another.
const struct p4_event_alias p4_event_aliases[] = {
    { p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_GLOBAL_POWER_EVENTS) | P4_ESCR_EMASK(0x1)),
      p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_EXECUTION_EVENT) | P4_ESCR_EMASK(0xff)) |
          p4_config_pack_cccr(P4_CCCR_THRESHOLD(15) | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE) },
};

// What an alias compares, and what it carries over from the event.
constexpr u64 P4_CONFIG_EVENT_ALIAS_MASK =
    p4_config_pack_escr(P4_CONFIG_MASK_ESCR) |
    p4_config_pack_cccr(P4_CCCR_EDGE | P4_CCCR_THRESHOLD_MASK | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE);
// These bits describe who is counted and how overflow is delivered, not what is counted, so they
// must survive a change of alias. Without P4_CONFIG_ALIASABLE among them, an event could switch
// once but not back; without P4_CONFIG_HT, its thread would be lost.
constexpr u64 P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS =
    p4_config_pack_escr(P4_ESCR_T0_OS | P4_ESCR_T0_USR | P4_ESCR_T1_OS | P4_ESCR_T1_USR) |
    p4_config_pack_cccr(P4_CCCR_OVF | P4_CCCR_CASCADE | P4_CCCR_FORCE_OVF | P4_CCCR_THREAD_ANY |
                        P4_CCCR_OVF_PMI_T0 | P4_CCCR_OVF_PMI_T1) |
    P4_CONFIG_ALIASABLE | P4_CONFIG_HT;

#define P4_GENERIC(event, emask) \
    p4_config_pack_escr(P4_ESCR_EVENT(event) | P4_ESCR_EMASK(emask))

} // namespace

extern "C" {

// Zero marks an event this PMU cannot count. Cache references and misses are one hardware event
// with masks 0x3f and 0x700, and on thread 0 both need ESCR 0 and counter 0, so they cannot be
// scheduled together. Cycles also wants counter 0 there, but as the one aliasable entry it can
// move elsewhere.
extern const u64 p4_general_events[] = {
    [PERF_COUNT_HW_CPU_CYCLES] = P4_GENERIC(P4_EVENT_GLOBAL_POWER_EVENTS, 0x1) | P4_CONFIG_ALIASABLE,
    [PERF_COUNT_HW_INSTRUCTIONS] = P4_GENERIC(P4_EVENT_INSTR_RETIRED, 0x5),
    [PERF_COUNT_HW_CACHE_REFERENCES] = P4_GENERIC(P4_EVENT_BSQ_CACHE_REFERENCE, 0x3f),
    [PERF_COUNT_HW_CACHE_MISSES] = P4_GENERIC(P4_EVENT_BSQ_CACHE_REFERENCE, 0x700),
    [PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = P4_GENERIC(P4_EVENT_RETIRED_BRANCH_TYPE, 0x1e),
    [PERF_COUNT_HW_BRANCH_MISSES] = P4_GENERIC(P4_EVENT_MISPRED_BRANCH_RETIRED, 0x1),
    [PERF_COUNT_HW_BUS_CYCLES] = P4_GENERIC(P4_EVENT_FSB_DATA_ACTIVITY, 0x3) |
                                 p4_config_pack_cccr(P4_CCCR_EDGE | P4_CCCR_COMPARE),
    [PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0,
    [PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0,
    [PERF_COUNT_HW_REF_CPU_CYCLES] = 0,
};

} // extern "C"

namespace {

// Gives the index into p4_event_bind_map, not the hardware event code; p4_pmu_enable_event puts
// the code in its place when it writes the ESCR.
unsigned int p4_config_unpack_event(u64 config)
{
    return (p4_config_unpack_escr(config) & P4_ESCR_EVENT_MASK) >> P4_ESCR_EVENT_SHIFT;
}

unsigned int p4_config_unpack_emask(u64 config)
{
    return (p4_config_unpack_escr(config) & P4_ESCR_EVENTMASK_MASK) >> P4_ESCR_EVENTMASK_SHIFT;
}

// The metric needs no shift because it sits at the bottom of the CCCR half, which is also why
// fill_p4_cache can OR it in directly.
unsigned int p4_config_unpack_metric(u64 config) { return (unsigned int)(config & P4_CONFIG_METRIC_MASK); }

// Returns null for an index beyond the table. Callers that use the result unchecked rely on a
// configuration taken from the tables here or already passed by p4_validate_raw_event.
struct p4_event_bind *p4_config_get_bind(u64 config)
{
    unsigned int evnt = p4_config_unpack_event(config);
    return evnt < ARRAY_SIZE(p4_event_bind_map) ? &p4_event_bind_map[evnt] : nullptr;
}

bool p4_ht_active() { return smp_num_siblings > 1; }

// Thread 1 is the CPU that is not the first of its core's siblings.
int p4_ht_thread(int cpu)
{
    if (smp_num_siblings == 2)
        return cpu != (int)cpumask_first(topology_thread_cpumask(cpu));
    return 0;
}

// The double negation matters: the flag is bit 63, which would be lost in the conversion to int,
// and p4_should_swap_ts needs a plain 0 or 1 for its exclusive or.
int p4_ht_config_thread(u64 config) { return !!(config & P4_CONFIG_HT); }

// True when the configuration was made for the other thread. A configuration with the HT bit set,
// looked at from thread 0, gives 1 ^ 0 and has to be swapped.
bool p4_should_swap_ts(u64 config, int cpu) { return p4_ht_config_thread(config) ^ p4_ht_thread(cpu); }

// The overflow interrupt is directed at the thread the CPU belongs to, so this half depends on the
// CPU just as the ESCR half does.
u32 p4_default_cccr_conf(int cpu)
{
    return P4_CCCR_THREAD_ANY | (p4_ht_thread(cpu) ? P4_CCCR_OVF_PMI_T1 : P4_CCCR_OVF_PMI_T0);
}

// An excluded privilege level simply gets no enable bit. With exclude_os on thread 1 the result is
// P4_ESCR_T1_USR alone.
u32 p4_default_escr_conf(int cpu, bool exclude_os, bool exclude_usr)
{
    bool t1 = p4_ht_thread(cpu);
    u32 escr = 0;
    if (!exclude_os)
        escr |= t1 ? P4_ESCR_T1_OS : P4_ESCR_T0_OS;
    if (!exclude_usr)
        escr |= t1 ? P4_ESCR_T1_USR : P4_ESCR_T0_USR;
    return escr;
}

// The last event exists on models 3, 4 and 6 only.
bool p4_event_match_cpu_model(unsigned int idx)
{
    if (idx != P4_EVENT_INSTR_COMPLETED)
        return true;
    u8 m = boot_cpu_data.x86_model;
    return m == 3 || m == 4 || m == 6;
}

int p4_validate_raw_event(struct perf_event *event)
{
    u64 config = event->attr.config;
    unsigned int v = p4_config_unpack_event(config);
    // Has to come first, as the checks below index the table with v.
    if (v >= ARRAY_SIZE(p4_event_bind_map))
        return -EINVAL;
    if (!p4_event_match_cpu_model(v))
        return -EINVAL;
    // A shared ESCR lets one thread watch the other's.
    if (p4_ht_active() && p4_event_bind_map[v].shared &&
        sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
        return -EACCES;
    // Any mask bit the event does not define is refused. For P4_EVENT_MEMORY_CANCEL, which allows
    // 0xc, a mask of 0x1 fails; events with an allowed mask of 0 accept no mask bits.
    if (p4_config_unpack_emask(config) & ~p4_event_bind_map[v].escr_emask)
        return -EINVAL;
    if (config & P4_PEBS_CONFIG_ENABLE)
        return -EINVAL;
    if (p4_config_unpack_metric(config) >= P4_PEBS_METRIC__max)
        return -EINVAL;
    return 0;
}

// Returns the equivalent configuration, or 0 if there is none. The lookup works in both
// directions, so calling it on its own result leads back to the first event; the scheduler's pass
// limit keeps that from looping forever.
u64 p4_get_alias_event(u64 config)
{
    if (!(config & P4_CONFIG_ALIASABLE))
        return 0;
    // Thread enables and the ESCR selector stay out of the comparison, because the table entries
    // carry neither while a scheduled configuration carries both.
    u64 match = config & P4_CONFIG_EVENT_ALIAS_MASK;
    u64 other = 0;
    for (const auto &a : p4_event_aliases) {
        if (match == a.original) {
            other = a.alternative;
            break;
        }
        if (match == a.alternative) {
            other = a.original;
            break;
        }
    }
    if (!other)
        return 0;
    // The counter must select the ESCR kind of the new event.
    struct p4_event_bind *bind = p4_config_get_bind(other);
    return other | (config & P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS) |
           p4_config_pack_cccr(P4_CCCR_ESEL(P4_OPCODE_ESEL(bind->opcode)));
}

int p4_get_escr_idx(unsigned int addr)
{
    // The subtraction is unsigned, so an address below the base wraps to a huge value and fails
    // the same range test as one above the table. Address 0x3c6 gives 38, which is in range but
    // falls in a gap, so the validity table rejects it.
    unsigned int idx = addr - P4_ESCR_MSR_BASE;
    if (idx >= P4_ESCR_MSR_TABLE_SIZE || !p4_escr_table.valid[idx]) {
        WARN_ONCE(1, "P4 PMU: Wrong address passed: %x\n", addr);
        return -1;
    }
    return (int)idx;
}

// Takes the first free counter in the thread's list, or -1 if none is left. For
// P4_EVENT_INSTR_RETIRED on thread 0, with counter 12 taken, the list 12, 13, 16 gives 13.
int p4_next_cntr(int thread, u64 used_mask, struct p4_event_bind *bind)
{
    for (int i = 0; i < P4_CNTR_LIMIT; i++) {
        int j = bind->cntr[thread][i];
        // The test for -1 must precede the shift, as shifting by a negative count is undefined.
        if (j != -1 && !(used_mask >> j & 1))
            return j;
    }
    return -1;
}

// Moves the thread-specific bits of a configuration to this CPU's thread.
void p4_pmu_swap_config_ts(struct hw_perf_event *hwc, int cpu)
{
    u32 escr = p4_config_unpack_escr(hwc->config);
    u32 cccr = p4_config_unpack_cccr(hwc->config);
    // One interrupt bit is forced on and its counterpart off, but privilege bits move only if they
    // were set. An event that counts user mode alone on thread 0 therefore still counts user mode
    // alone on thread 1.
    if (p4_ht_thread(cpu)) {
        cccr = (cccr & ~P4_CCCR_OVF_PMI_T0) | P4_CCCR_OVF_PMI_T1;
        if (escr & P4_ESCR_T0_OS)
            escr = (escr & ~P4_ESCR_T0_OS) | P4_ESCR_T1_OS;
        if (escr & P4_ESCR_T0_USR)
            escr = (escr & ~P4_ESCR_T0_USR) | P4_ESCR_T1_USR;
        hwc->config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr) | P4_CONFIG_HT;
    } else {
        cccr = (cccr & ~P4_CCCR_OVF_PMI_T1) | P4_CCCR_OVF_PMI_T0;
        if (escr & P4_ESCR_T1_OS)
            escr = (escr & ~P4_ESCR_T1_OS) | P4_ESCR_T0_OS;
        if (escr & P4_ESCR_T1_USR)
            escr = (escr & ~P4_ESCR_T1_USR) | P4_ESCR_T0_USR;
        // Bit 63 travels along in the unpacked ESCR half, so it has to be cleared after packing.
        hwc->config = (p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr)) & ~P4_CONFIG_HT;
    }
}

// Without a metric both registers keep their earlier contents.
void p4_pmu_enable_pebs(u64 config)
{
    unsigned int idx = p4_config_unpack_metric(config);
    if (idx == P4_PEBS_METRIC__none || idx >= P4_PEBS_METRIC__max)
        return;
    wrmsrl(MSR_IA32_PEBS_ENABLE, p4_pebs_bind_map[idx].metric_pebs);
    wrmsrl(MSR_P4_PEBS_MATRIX_VERT, p4_pebs_bind_map[idx].metric_vert);
}

// Leaves active_mask alone, so p4_pmu_enable_all can restart the same events afterwards.
void p4_pmu_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++)
        if (cpuc->active_mask >> idx & 1)
            p4_pmu_disable_event(cpuc->events[idx]);
}

void p4_pmu_enable_all(int)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++)
        if (cpuc->active_mask >> idx & 1)
            p4_pmu_enable_event(cpuc->events[idx]);
}

// Whether the counter overflowed: flagged in its CCCR, or not flagged but
// past zero (bit 39 clear), which the hardware does at times.
int p4_pmu_clear_cccr_ovf(struct hw_perf_event *hwc)
{
    u64 v;
    rdmsrl(hwc->config_base, v);
    if (v & P4_CCCR_OVF) {
        // The value just read is written back without its overflow flag, so the enable bit stays
        // set and the counter keeps running.
        wrmsrl(hwc->config_base, v & ~(u64)P4_CCCR_OVF);
        return 1;
    }
    rdmsrl(hwc->event_base, v);
    return !(v & ARCH_P4_UNFLAGGED_BIT);
}

PMU_FORMAT_ATTR(cccr, "config:0-31");
PMU_FORMAT_ATTR(escr, "config:32-62");
PMU_FORMAT_ATTR(ht, "config:63");

struct attribute *intel_p4_formats_attr[] = {
    &format_attr_cccr.attr, &format_attr_escr.attr, &format_attr_ht.attr, nullptr,
};

#define C(x) PERF_COUNT_HW_CACHE_##x
#define OP(x) PERF_COUNT_HW_CACHE_OP_##x
#define RES(x) PERF_COUNT_HW_CACHE_RESULT_##x

void fill_p4_cache(u64 (&ids)[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])
{
    // Retired loads replayed for a miss, told apart by the precise metric.
    auto replay = [](unsigned metric) {
        // These replays all use ESCR 44 on thread 0 or 45 on thread 1, and the scheduler hands out
        // an ESCR once per pass, so two of them asked for together on one thread do not fit.
        return P4_GENERIC(P4_EVENT_REPLAY_EVENT, 0x1) | metric;
    };
    // Zero is the starting value for combinations not filled in below.
    memset(ids, 0, sizeof(ids));
    ids[C(L1D)][OP(READ)][RES(MISS)] = replay(P4_PEBS_METRIC__1stl_cache_load_miss_retired);
    ids[C(LL)][OP(READ)][RES(MISS)] = replay(P4_PEBS_METRIC__2ndl_cache_load_miss_retired);
    ids[C(DTLB)][OP(READ)][RES(MISS)] = replay(P4_PEBS_METRIC__dtlb_load_miss_retired);
    ids[C(DTLB)][OP(WRITE)][RES(MISS)] = replay(P4_PEBS_METRIC__dtlb_store_miss_retired);
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = P4_GENERIC(P4_EVENT_ITLB_REFERENCE, 0x5);  // hits
    ids[C(ITLB)][OP(READ)][RES(MISS)] = P4_GENERIC(P4_EVENT_ITLB_REFERENCE, 0x2);
    x86_pmu_cache_meaningless(ids);
}

} // namespace

extern "C" {

// There is no range check on hw_event; it must stay below x86_pmu.max_events, the size of the
// table. For cycles the opcode is 0x1306, so selector 6 is added to the CCCR half.
u64 p4_pmu_event_map(int hw_event)
{
    u64 config = p4_general_events[hw_event];
    // Not available: no event at all (index 0 would be a real one).
    if (!config)
        return 0;
    struct p4_event_bind *bind = p4_config_get_bind(config);
    return config | p4_config_pack_cccr(P4_CCCR_ESEL(P4_OPCODE_ESEL(bind->opcode)));
}

int p4_hw_config(struct perf_event *event)
{
    // Pins the task to one CPU while the thread-specific bits are chosen, hence the single exit
    // through put_cpu. The event may run on the sibling later, and the scheduler then swaps those
    // bits.
    int cpu = get_cpu();
    int rc = 0;
    u32 cccr = p4_default_cccr_conf(cpu);
    u32 escr = p4_default_escr_conf(cpu, event->attr.exclude_kernel, event->attr.exclude_user);
    event->hw.config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr);
    if (p4_ht_active() && p4_ht_thread(cpu))
        event->hw.config |= P4_CONFIG_HT;
    if (event->attr.type == PERF_TYPE_RAW) {
        // The thread enables, HT bit and counter controls are the kernel's.
        event->attr.config &= P4_CONFIG_MASK;
        // Validation has to pass before the configuration is merged: it guarantees that the lookup
        // below finds a binding.
        rc = p4_validate_raw_event(event);
        if (rc)
            goto out;
        event->hw.config |= event->attr.config;
        struct p4_event_bind *bind = p4_config_get_bind(event->attr.config);
        event->hw.config |= p4_config_pack_cccr(P4_CCCR_ESEL(P4_OPCODE_ESEL(bind->opcode)));
    }
    rc = x86_setup_perfctr(event);
out:
    put_cpu();
    return rc;
}

// Tries to give n events a counter and an ESCR each, writing counter numbers to assign if it is
// not null. Both masks start empty on each call, so conflicts are judged only within this list.
int p4_pmu_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
    u64 used_mask = 0;
    unsigned long escr_mask[BITS_TO_LONGS(P4_ESCR_MSR_TABLE_SIZE)] = {};
    int cpu = smp_processor_id();
    int num = n;
    // num drops only when an event has been placed. If the second of three fails, num is still 2
    // and the result is -EINVAL; a complete run, or an empty list, ends at 0.
    for (int i = 0; i < n; i++, num--) {
        struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
        int thread = p4_ht_thread(cpu);
        int cntr_idx, escr_idx;
        for (int pass = 0;; pass++) {
            // Three passes cover the original event, its alias and the original again. If nothing
            // fitted by then, switching further would repeat the same conflicts.
            if (pass > 2)
                goto done;
            // Looked up afresh on each pass, because switching to an alias changes the event and
            // with it the ESCR and the counter list.
            struct p4_event_bind *bind = p4_config_get_bind(hwc->config);
            if (!bind)
                goto done;
            escr_idx = p4_get_escr_idx(bind->escr_msr[thread]);
            if (unlikely(escr_idx == -1))
                goto done;
            // An event that already has a counter and is set up for this thread stays where it is.
            // Its counter and ESCR are still marked below, so later events avoid them.
            if (hwc->idx != -1 && !p4_should_swap_ts(hwc->config, cpu)) {
                cntr_idx = hwc->idx;
                if (assign)
                    assign[i] = hwc->idx;
                break;
            }
            cntr_idx = p4_next_cntr(thread, used_mask, bind);
            // A free counter is not enough: an ESCR holds one event selection, so two events
            // needing the same one conflict. On thread 0, cycles finding counter 0 taken becomes
            // an execution event, with ESCR 44 and counters 12, 13 and 16 to choose from.
            if (cntr_idx == -1 || test_bit(escr_idx, escr_mask)) {
                u64 alias = p4_get_alias_event(hwc->config);
                if (!alias)
                    goto done;
                hwc->config = alias;
                continue;
            }
            // Configured on the other thread of this core: make it ours.
            if (p4_should_swap_ts(hwc->config, cpu))
                p4_pmu_swap_config_ts(hwc, cpu);
            if (assign)
                assign[i] = cntr_idx;
            break;
        }
        used_mask |= 1ULL << cntr_idx;
        set_bit(escr_idx, escr_mask);
    }
done:
    return num ? -EINVAL : 0;
}

void p4_pmu_enable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    int thread = p4_ht_config_thread(hwc->config);
    // The HT flag shares the upper half with the ESCR bits but is the driver's own marker, so it
    // is removed before the value can reach the register.
    u32 escr_conf = p4_config_unpack_escr(hwc->config & ~P4_CONFIG_HT);
    struct p4_event_bind *bind = &p4_event_bind_map[p4_config_unpack_event(hwc->config)];
    // Cascading is not used, and counter 1 is never handed out.
    WARN_ON_ONCE(p4_config_unpack_cccr(hwc->config) & P4_CCCR_CASCADE);
    WARN_ON_ONCE(hwc->idx == 1);
    // The index becomes the real event code only in the register.
    escr_conf = (escr_conf & ~P4_ESCR_EVENT_MASK) | P4_ESCR_EVENT(P4_OPCODE_EVNT(bind->opcode));
    u32 cccr = p4_config_unpack_cccr(hwc->config);
    p4_pmu_enable_pebs(hwc->config);
    // The event selection goes in before the CCCR write that starts the counter; the other way
    // round, it would briefly count whatever the ESCR selected before.
    wrmsrl(bind->escr_msr[thread], escr_conf);
    // The reserved bits carry the metric number inside the driver and must not reach the hardware.
    wrmsrl(hwc->config_base, (cccr & ~P4_CCCR_RESERVED) | P4_CCCR_ENABLE);
}

// Stopping the counter through its CCCR is enough. The ESCR keeps its old selection, which
// p4_pmu_enable_event overwrites.
void p4_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // The overflow bit goes too, or the counter stays flagged.
    wrmsrl(hwc->config_base, p4_config_unpack_cccr(hwc->config) &
                                 ~(P4_CCCR_ENABLE | P4_CCCR_OVF | P4_CCCR_RESERVED));
}

// Returns how many counters accounted for the interrupt; zero means none of them did.
int p4_pmu_handle_irq(struct pt_regs *regs)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int handled = 0;
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!(cpuc->active_mask >> idx & 1)) {
            // An interrupt already on its way when the event stopped.
            if (cpuc->running >> idx & 1) {
                cpuc->running &= ~(1ULL << idx);
                handled++;
            }
            continue;
        }
        struct perf_event *event = cpuc->events[idx];
        struct hw_perf_event *hwc = &event->hw;
        WARN_ON_ONCE(hwc->idx != idx);
        int overflow = p4_pmu_clear_cccr_ovf(hwc);
        u64 val = x86_perf_event_update(event);
        // With no overflow reported, the updated count is tested too, so a counter that passed
        // zero since the first read is still picked up. While the top bit is set, the period has
        // not run out.
        if (!overflow && (val & (1ULL << (x86_pmu.cntval_bits - 1))))
            continue;
        handled++;
        struct perf_sample_data data;
        perf_sample_data_init(&data, 0, hwc->last_period);
        // A zero result means no sample is due, yet the interrupt has already been counted as
        // handled.
        if (!x86_perf_event_set_period(event))
            continue;
        if (perf_event_overflow(event, &data, regs))
            x86_pmu_stop(event, 0);
    }
    if (handled)
        inc_irq_stat(apic_perf_irqs);
    // Re-armed only now: the entry masked itself, and an earlier unmask
    // with overflow bits still set would interrupt again at once.
    apic_write(APIC_LVTPC, APIC_DM_NMI);
    return handled;
}

int p4_pmu_init(void)
{
    u64 misc;
    rdmsrl(MSR_IA32_MISC_ENABLE, misc);
    // Tested before anything is changed, so on -ENODEV the cache table and x86_pmu stay as they
    // were.
    if (!(misc & MISC_ENABLE_EMON)) {
        pr_cont("unsupported Netburst CPU model %d ", boot_cpu_data.x86_model);
        return -ENODEV;
    }
    fill_p4_cache(hw_cache_event_ids);
    pr_cont("Netburst events, ");
    memset(&x86_pmu, 0, sizeof(x86_pmu));
    x86_pmu.name = "Netburst P4/Xeon";
    x86_pmu.handle_irq = p4_pmu_handle_irq;
    x86_pmu.disable_all = p4_pmu_disable_all;
    x86_pmu.enable_all = p4_pmu_enable_all;
    x86_pmu.enable = p4_pmu_enable_event;
    x86_pmu.disable = p4_pmu_disable_event;
    x86_pmu.eventsel = MSR_P4_BPU_CCCR0;
    x86_pmu.perfctr = MSR_P4_BPU_PERFCTR0;
    x86_pmu.event_map = p4_pmu_event_map;
    x86_pmu.max_events = ARRAY_SIZE(p4_general_events);
    x86_pmu.get_event_constraints = x86_get_event_constraints;
    x86_pmu.num_counters = ARCH_P4_MAX_CCCR;
    x86_pmu.apic = 1;
    x86_pmu.cntval_bits = ARCH_P4_CNTRVAL_BITS;
    x86_pmu.cntval_mask = (1ULL << ARCH_P4_CNTRVAL_BITS) - 1;
    // A counter starts at minus its period. With 40 bits the longest period, 2^39 - 1, starts it
    // at 2^39 + 1, where bit 39 is still set. A longer one could start with that bit clear and
    // look like an overflow at once.
    x86_pmu.max_period = (1ULL << (ARCH_P4_CNTRVAL_BITS - 1)) - 1;
    x86_pmu.hw_config = p4_hw_config;
    x86_pmu.schedule_events = p4_pmu_schedule_events;
    // Writes to the counters need doing twice (an erratum).
    x86_pmu.perfctr_second_write = 1;
    x86_pmu.format_attrs = intel_p4_formats_attr;
    return 0;
}

} // extern "C"
