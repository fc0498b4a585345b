// The Intel core PMU: processors with architectural performance monitoring
// (CPUID leaf 0xa, versions 1 to 4). Picks the counters, fixed counters,
// event and constraint tables, extra registers and errata fix-ups of the
// running model into x86_pmu, and gives the core its enable, disable,
// constraint and counter-interrupt operations.
#include "perf_event.h"
#include <tovra/bug.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/hardirq.h>
#include <x86/processor.h>
#include <x86/topology.h>

extern "C" {

// Generic hardware events; a zero entry is not available. Start-up begins
// from the defaults, so that a second start (another model) inherits
// nothing of the first's edits.
static constexpr u64 intel_default_event_map[PERF_COUNT_HW_MAX] = {
    0x003c, 0x00c0, 0x4f2e, 0x412e, 0x00c4, 0x00c5, 0x013c, 0, 0, 0x0300,
};
// A working copy of the defaults above, refilled by intel_pmu_init on each start and then edited
// by the model cases and by the quirks. A zero here tells users of the map that the generic event
// is unavailable.
u64 intel_perfmon_event_map[PERF_COUNT_HW_MAX];

// Each entry pairs an event code with a bit mask of the counters it may use: 0x1 is counter 0
// only, 0x2 is counter 1 only. This table has no fixed-counter entries; core_pmu_template installs
// it as its default.
struct event_constraint intel_core_event_constraints[] = {
    INTEL_EVENT_CONSTRAINT(0x11, 0x2),
    INTEL_EVENT_CONSTRAINT(0x12, 0x2),
    INTEL_EVENT_CONSTRAINT(0x13, 0x2),
    INTEL_EVENT_CONSTRAINT(0x14, 0x1),
    INTEL_EVENT_CONSTRAINT(0x19, 0x2),
    INTEL_EVENT_CONSTRAINT(0xc1, 0x1),
    EVENT_CONSTRAINT_END,
};

// FIXED_EVENT_CONSTRAINT names an event code and the number of the fixed counter that can count
// it. These tables are writable on purpose: the end of intel_pmu_init widens the fixed entries in
// place with the general counters of the running processor.
static struct event_constraint intel_core2_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    INTEL_EVENT_CONSTRAINT(0x10, 0x1),
    INTEL_EVENT_CONSTRAINT(0x11, 0x2),
    INTEL_EVENT_CONSTRAINT(0x12, 0x2),
    INTEL_EVENT_CONSTRAINT(0x13, 0x2),
    INTEL_EVENT_CONSTRAINT(0x14, 0x1),
    INTEL_EVENT_CONSTRAINT(0x18, 0x1),
    INTEL_EVENT_CONSTRAINT(0x19, 0x2),
    INTEL_EVENT_CONSTRAINT(0xa1, 0x1),
    INTEL_EVENT_CONSTRAINT(0xc9, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    EVENT_CONSTRAINT_END,
};

// The mask 0x3 keeps an event on counters 0 and 1, so at most two events from such entries that
// need different counts can run at a time.
static struct event_constraint intel_nehalem_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    INTEL_EVENT_CONSTRAINT(0x40, 0x3),
    INTEL_EVENT_CONSTRAINT(0x41, 0x3),
    INTEL_EVENT_CONSTRAINT(0x42, 0x3),
    INTEL_EVENT_CONSTRAINT(0x43, 0x3),
    INTEL_EVENT_CONSTRAINT(0x48, 0x3),
    INTEL_EVENT_CONSTRAINT(0x4e, 0x3),
    INTEL_EVENT_CONSTRAINT(0x51, 0x3),
    INTEL_EVENT_CONSTRAINT(0x63, 0x3),
    EVENT_CONSTRAINT_END,
};

static struct event_constraint intel_westmere_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    INTEL_EVENT_CONSTRAINT(0x51, 0x3),
    INTEL_EVENT_CONSTRAINT(0x60, 0x1),
    INTEL_EVENT_CONSTRAINT(0x63, 0x3),
    INTEL_EVENT_CONSTRAINT(0xb3, 0x1),
    EVENT_CONSTRAINT_END,
};

// INTEL_UEVENT_CONSTRAINT matches the unit mask as well as the event code, which lets one code
// have several rules: 0x04a3 may use counters 0 to 3 (0xf), while 0x02a3 is tied to counter 2
// (0x4).
static struct event_constraint intel_snb_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    INTEL_UEVENT_CONSTRAINT(0x04a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x05a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02a3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x06a3, 0x4),
    INTEL_EVENT_CONSTRAINT(0x48, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_EVENT_CONSTRAINT(0xcd, 0x8),
    EVENT_CONSTRAINT_END,
};

// The same 0xa3 event family as in the table before has other limits here: 0x02a3 and 0x06a3 may
// use counters 0 to 3, and only 0x08a3 and 0x0ca3 stay on counter 2.
static struct event_constraint intel_ivb_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    INTEL_UEVENT_CONSTRAINT(0x0148, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x0279, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x019c, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x05a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x06a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02a3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x08a3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x0ca3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    // Never countable on this model.
    INTEL_EVENT_CONSTRAINT(0xd0, 0x0),
    INTEL_EVENT_CONSTRAINT(0xd1, 0x0),
    INTEL_EVENT_CONSTRAINT(0xd2, 0x0),
    INTEL_EVENT_CONSTRAINT(0xd3, 0x0),
    EVENT_CONSTRAINT_END,
};

static struct event_constraint intel_hsw_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    INTEL_EVENT_CONSTRAINT(0x48, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_EVENT_CONSTRAINT(0xcd, 0x8),
    INTEL_UEVENT_CONSTRAINT(0x08a3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x0ca3, 0x4),
    INTEL_UEVENT_CONSTRAINT(0x04a3, 0xf),
    EVENT_CONSTRAINT_END,
};

// Both 0x0300 and 0x013c name fixed counter 2, so two such events compete for one counter.
static struct event_constraint intel_slm_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    FIXED_EVENT_CONSTRAINT(0x013c, 2),
    EVENT_CONSTRAINT_END,
};

// Used for Atom and for unknown models of version 2 and up: only the three fixed-counter rules are
// stated, and other events are left without a rule in this table.
static struct event_constraint intel_gen_event_constraints[] = {
    FIXED_EVENT_CONSTRAINT(0x00c0, 0),
    FIXED_EVENT_CONSTRAINT(0x003c, 1),
    FIXED_EVENT_CONSTRAINT(0x0300, 2),
    EVENT_CONSTRAINT_END,
};

// Holds nothing but the end marker, so that an unknown version 1 model does not inherit the Core
// rules from core_pmu_template.
static struct event_constraint intel_v1_event_constraints[] = {
    EVENT_CONSTRAINT_END,
};

// Allows just the pseudo counter for branch trace storage. intel_bts_constraints hands it out, and
// the enable and disable paths recognise the resulting index before they touch any counter
// register.
struct event_constraint bts_constraint =
    EVENT_CONSTRAINT(0, 1ULL << INTEL_PMC_IDX_FIXED_BTS, 0);
// The mask 0x4 is counter 2 alone; hsw_get_event_constraints returns it for checkpointed events.
struct event_constraint counter2_constraint = EVENT_CONSTRAINT(0, 0x4, 0);

// Each entry says that an event code needs a second register, which bits of that register a user
// may set, and which shared slot guards it. With no second response register here, ERF_HAS_RSP_1
// stays off for this model, and intel_alt_er never leads intel_fixup_er to the RSP_1 position of
// this table.
static struct extra_reg intel_nehalem_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x100b, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
    EVENT_EXTRA_END,
};

// intel_fixup_er uses EXTRA_REG_RSP_0 and EXTRA_REG_RSP_1 as subscripts into this table, so the
// two response entries must stay at those positions. An entry put in front of them would make it
// write the wrong event code.
static struct extra_reg intel_westmere_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0xffff, RSP_1),
    INTEL_UEVENT_EXTRA_REG(0x100b, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
    EVENT_EXTRA_END,
};

static struct extra_reg intel_snb_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3f807f8fffULL, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3f807f8fffULL, RSP_1),
    INTEL_UEVENT_EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
    EVENT_EXTRA_END,
};

// Differs from intel_snb_extra_regs only in the wider masks of the two response registers.
// intel_pmu_init picks between the two tables by model number.
static struct extra_reg intel_snbep_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3fffff8fffULL, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3fffff8fffULL, RSP_1),
    INTEL_UEVENT_EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
    EVENT_EXTRA_END,
};

// The second response register goes with event 0x02b7 here rather than 0x01bb. That is why
// intel_fixup_er takes the code from the table instead of using a constant.
static struct extra_reg intel_slm_extra_regs[] = {
    INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x768005ffffULL, RSP_0),
    INTEL_UEVENT_EXTRA_REG(0x02b7, MSR_OFFCORE_RSP_1, 0x768005ffffULL, RSP_1),
    EVENT_EXTRA_END,
};

// ---- Cache tables -----------------------------------------------------------

#define C(x) PERF_COUNT_HW_CACHE_##x
#define OP(x) PERF_COUNT_HW_CACHE_OP_##x
#define RES(x) PERF_COUNT_HW_CACHE_RESULT_##x
// Indexed by cache, operation and result. The fill functions take it by reference, so the full
// dimensions are part of the parameter type and a table of another shape does not compile.
typedef u64 cache_table[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];

// ids holds the event code of each cache event and extra the value for its second register, if it
// needs one. The caller has zeroed both tables, so any entry not written by the fill keeps its
// zero. Sandy Bridge, Ivy Bridge and Haswell share this table.
static void fill_snb_cache(cache_table &ids, cache_table &extra)
{
    // Runs before the explicit entries, so that these have the last word.
    x86_pmu_cache_meaningless(ids);
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0xf1d0;
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0151;
    ids[C(L1D)][OP(WRITE)][RES(ACCESS)] = 0xf2d0;
    ids[C(L1D)][OP(WRITE)][RES(MISS)] = 0x0851;
    ids[C(L1D)][OP(PREFETCH)][RES(MISS)] = 0x024e;
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0280;
    // All last-level entries use the one event 0x01b7, whose meaning depends on the response
    // register. For reads, the values in extra tell access (0x10081) from miss (0x3fffc00081).
    for (int op = 0; op < HW_CACHE_OP_MAX; op++)
        for (int r = 0; r < HW_CACHE_RESULT_MAX; r++)
            ids[C(LL)][op][r] = 0x01b7;
    extra[C(LL)][OP(READ)][RES(ACCESS)] = 0x10081;
    extra[C(LL)][OP(READ)][RES(MISS)] = 0x3fffc00081ULL;
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x81d0;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0108;
    ids[C(DTLB)][OP(WRITE)][RES(ACCESS)] = 0x82d0;
    ids[C(DTLB)][OP(WRITE)][RES(MISS)] = 0x0149;
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x1085;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x0185;
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c4;
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x00c5;
}

// Shared by the Nehalem and Westmere cases. LL and NODE use the same event 0x01b7 and differ just
// in the register value, so two of them with different values need separate response registers to
// count together.
static void fill_nehalem_cache(cache_table &ids, cache_table &extra)
{
    x86_pmu_cache_meaningless(ids);
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0x010b;
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0151;
    ids[C(L1D)][OP(WRITE)][RES(ACCESS)] = 0x020b;
    ids[C(L1D)][OP(WRITE)][RES(MISS)] = 0x0251;
    ids[C(L1D)][OP(PREFETCH)][RES(ACCESS)] = 0x014e;
    ids[C(L1D)][OP(PREFETCH)][RES(MISS)] = 0x024e;
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x0380;
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0280;
    for (int op = 0; op < HW_CACHE_OP_MAX; op++)
        for (int r = 0; r < HW_CACHE_RESULT_MAX; r++)
            ids[C(LL)][op][r] = ids[C(NODE)][op][r] = 0x01b7;
    extra[C(LL)][OP(READ)][RES(ACCESS)] = 0xf701;
    extra[C(LL)][OP(READ)][RES(MISS)] = 0xf001;
    extra[C(NODE)][OP(READ)][RES(ACCESS)] = 0x7001;
    extra[C(NODE)][OP(READ)][RES(MISS)] = 0x2001;
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x010b;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0108;
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x01c0;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x20c8;
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c4;
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x03e8;
}

// Takes no extra table, since none of these events needs a second register. Several entries reuse
// one code: a data TLB read access is counted as an L1D read (0x0f40), and an instruction TLB
// access as a retired instruction (0x00c0).
static void fill_core2_cache(cache_table &ids)
{
    x86_pmu_cache_meaningless(ids);
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0x0f40;
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0140;
    ids[C(L1D)][OP(WRITE)][RES(ACCESS)] = 0x0f41;
    ids[C(L1D)][OP(WRITE)][RES(MISS)] = 0x0141;
    ids[C(L1D)][OP(PREFETCH)][RES(ACCESS)] = 0x104e;
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x0080;
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0081;
    ids[C(LL)][OP(READ)][RES(ACCESS)] = 0x4f29;
    ids[C(LL)][OP(READ)][RES(MISS)] = 0x4129;
    ids[C(LL)][OP(WRITE)][RES(ACCESS)] = 0x4f2a;
    ids[C(LL)][OP(WRITE)][RES(MISS)] = 0x412a;
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x0f40;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0208;
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x00c0;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x1282;
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c4;
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x00c5;
}

// As with Core2, a data TLB read access shares its code with the L1D read (0x2140). Entries such
// as L1D misses are not set here.
static void fill_atom_cache(cache_table &ids)
{
    x86_pmu_cache_meaningless(ids);
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0x2140;
    ids[C(L1D)][OP(WRITE)][RES(ACCESS)] = 0x2240;
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x0380;
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0280;
    ids[C(LL)][OP(READ)][RES(ACCESS)] = 0x4f29;
    ids[C(LL)][OP(READ)][RES(MISS)] = 0x4129;
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x2140;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0508;
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x00c0;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x0282;
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c4;
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x00c5;
}

// Last-level events go through event 0x01b7 as on Sandy Bridge, but the register values must fit
// the mask of intel_slm_extra_regs, 0x768005ffff, so the two tables have to be changed together.
static void fill_slm_cache(cache_table &ids, cache_table &extra)
{
    x86_pmu_cache_meaningless(ids);
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0104;
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x0380;
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0280;
    for (int op = 0; op < HW_CACHE_OP_MAX; op++)
        for (int r = 0; r < HW_CACHE_RESULT_MAX; r++)
            ids[C(LL)][op][r] = 0x01b7;
    extra[C(LL)][OP(READ)][RES(ACCESS)] = 0x10044;
    extra[C(LL)][OP(READ)][RES(MISS)] = 0x3fb8000044ULL;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0804;
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x00c0;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x0282;
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c4;
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x00c5;
}

// ---- sysfs ------------------------------------------------------------------

PMU_FORMAT_ATTR(event, "config:0-7");
// The strings tell user tools which bits of config or config1 a named field fills. With event in
// bits 0-7 and umask in bits 8-15, "event=0xcd,umask=0x1" becomes config 0x01cd.
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(pc, "config:19");
PMU_FORMAT_ATTR(any, "config:21");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");
PMU_FORMAT_ATTR(in_tx, "config:32");
PMU_FORMAT_ATTR(in_tx_cp, "config:33");
// This field and ldlat both live in config1. They can overlap because an event code selects one
// extra register, and that register decides how config1 is read.
PMU_FORMAT_ATTR(offcore_rsp, "config1:0-63");
PMU_FORMAT_ATTR(ldlat, "config1:0-15");

// Installed by core_pmu_template. It omits the any, transaction and config1 fields that
// intel_arch3_formats_attr offers. The null entry ends the list.
static struct attribute *intel_arch_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr,
    &format_attr_pc.attr, &format_attr_inv.attr, &format_attr_cmask.attr, nullptr,
};

static struct attribute *intel_arch3_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr,
    &format_attr_pc.attr, &format_attr_any.attr, &format_attr_inv.attr,
    &format_attr_cmask.attr, &format_attr_in_tx.attr, &format_attr_in_tx_cp.attr,
    &format_attr_offcore_rsp.attr, &format_attr_ldlat.attr, nullptr,
};

// The first argument is the name shown to users, the second the C identifier, so one public name
// can have a variant per model. This one gives config 0x100b with config1 = 3, which matches the
// LDLAT entry of the Nehalem and Westmere extra register tables.
EVENT_ATTR_STR(mem-loads, mem_ld_nhm, "event=0x0b,umask=0x10,ldlat=3");
// Gives config 0x01cd with config1 = 3, the code under which intel_snb_extra_regs and
// intel_snbep_extra_regs list the load latency register.
EVENT_ATTR_STR(mem-loads, mem_ld_snb, "event=0xcd,umask=0x1,ldlat=3");
EVENT_ATTR_STR(mem-stores, mem_st_snb, "event=0xcd,umask=0x2");
EVENT_ATTR_STR(tx-start, tx_start, "event=0xc9,umask=0x1");
EVENT_ATTR_STR(tx-commit, tx_commit, "event=0xc9,umask=0x2");
EVENT_ATTR_STR(tx-abort, tx_abort, "event=0xc9,umask=0x4");
EVENT_ATTR_STR(tx-capacity, tx_capacity, "event=0x54,umask=0x2");
EVENT_ATTR_STR(tx-conflict, tx_conflict, "event=0x54,umask=0x1");
EVENT_ATTR_STR(el-start, el_start, "event=0xc8,umask=0x1");
EVENT_ATTR_STR(el-commit, el_commit, "event=0xc8,umask=0x2");
EVENT_ATTR_STR(el-abort, el_abort, "event=0xc8,umask=0x4");
EVENT_ATTR_STR(el-capacity, el_capacity, "event=0x54,umask=0x2");
EVENT_ATTR_STR(el-conflict, el_conflict, "event=0x54,umask=0x1");
EVENT_ATTR_STR(cycles-t, cycles_t, "event=0x3c,in_tx=1");
// Sets bits 32 and 33 beside event 0x3c, so config is 0x30000003c. hsw_hw_config carries both bits
// over, and hsw_get_event_constraints then ties the event to counter 2.
EVENT_ATTR_STR(cycles-ct, cycles_ct, "event=0x3c,in_tx=1,in_tx_cp=1");
EVENT_ATTR_STR(mem-stores, mem_st_hsw, "event=0xd0,umask=0x82");

static struct attribute *nhm_events_attrs[] = { &event_attr_mem_ld_nhm.attr.attr, nullptr };
static struct attribute *snb_events_attrs[] = {
    &event_attr_mem_ld_snb.attr.attr, &event_attr_mem_st_snb.attr.attr, nullptr,
};
// The Haswell list mixes the load event of Sandy Bridge with a store event of its own (0x82d0).
// Only one variant of each public name may appear in a list, as sysfs can't hold two files of the
// same name in one directory.
static struct attribute *hsw_events_attrs[] = {
    &event_attr_tx_start.attr.attr, &event_attr_tx_commit.attr.attr,
    &event_attr_tx_abort.attr.attr, &event_attr_tx_capacity.attr.attr,
    &event_attr_tx_conflict.attr.attr, &event_attr_el_start.attr.attr,
    &event_attr_el_commit.attr.attr, &event_attr_el_abort.attr.attr,
    &event_attr_el_capacity.attr.attr, &event_attr_el_conflict.attr.attr,
    &event_attr_cycles_t.attr.attr, &event_attr_cycles_ct.attr.attr,
    &event_attr_mem_ld_snb.attr.attr, &event_attr_mem_st_hsw.attr.attr, nullptr,
};

static ssize_t intel_event_sysfs_show(char *page, u64 config)
{
    u64 event = config & ARCH_PERFMON_EVENTSEL_EVENT;
    return x86_event_sysfs_show(page, config, event);
}

// Does no range check: hw_event must be at least 0 and below PERF_COUNT_HW_MAX. A result of zero
// means that the event is not available.
static u64 intel_pmu_event_map(int hw_event)
{
    return intel_perfmon_event_map[hw_event];
}

// ---- Enable and disable -----------------------------------------------------

static bool intel_pmu_needs_lbr_smpl(struct perf_event *event)
{
    // Events that asked for branch records always need the branch stack; for others it depends on
    // the processor and on the precision asked for, as tested next.
    if (has_branch_stack(event))
        return true;
    // The IP fix-up of precise samples walks the branch records.
    if (x86_pmu.intel_cap.pebs_trap && event->attr.precise_ip > 1 &&
        x86_pmu.intel_cap.pebs_format < 2)
        return true;
    return false;
}

// Clearing the global control register stops the general and fixed counters in one write and
// leaves their own setup intact, so intel_pmu_enable_all can resume them without reprogramming
// each one. Branch tracing, precise sampling and branch records have controls of their own and are
// turned off one by one.
static void intel_pmu_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0);
    if (cpuc->active_mask >> INTEL_PMC_IDX_FIXED_BTS & 1)
        intel_pmu_disable_bts();
    intel_pmu_pebs_disable_all();
    intel_pmu_lbr_disable_all();
}

// The mirror of intel_pmu_disable_all. Precise sampling and branch records are armed before the
// global write, because counters run from that write on and may overflow at once.
static void intel_pmu_enable_all(int added)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    intel_pmu_pebs_enable_all();
    intel_pmu_lbr_enable_all();
    // Counters marked guest-only stay off while the host runs. With intel_ctrl 0x70000000f and
    // guest mask 0x2, the value written is 0x70000000d, which leaves out counter 1.
    wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask);
    if (cpuc->active_mask >> INTEL_PMC_IDX_FIXED_BTS & 1) {
        // The pseudo counter is marked active, so an event must be recorded for it; its config is
        // needed to set up tracing.
        struct perf_event *event = cpuc->events[INTEL_PMC_IDX_FIXED_BTS];
        if (WARN_ON_ONCE(!event))
            return;
        intel_pmu_enable_bts(event->hw.config);
    }
}

// Counters 0-3 may keep counting after being stopped on these models until
// a set of events has run on them once.
static void intel_pmu_nhm_workaround(void)
{
    // Expects the counters to be globally stopped already, since it rewrites the select and count
    // registers of counters 0 to 3 while events may own them.
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    static const u64 nhm_magic[4] = { 0x4300B5, 0x4300D2, 0x4300B1, 0x4300B1 };
    // Folds the present hardware counts into the events first. The next loop zeroes the count
    // registers, and whatever had not been read by then would be lost.
    for (int i = 0; i < 4; i++) {
        struct perf_event *event = cpuc->events[i];
        if (event)
            x86_perf_event_update(event);
    }
    for (int i = 0; i < 4; i++) {
        wrmsrl(MSR_ARCH_PERFMON_EVENTSEL0 + i, nhm_magic[i]);
        wrmsrl(MSR_ARCH_PERFMON_PERFCTR0 + i, 0x0);
    }
    // Lets the four counters run for a moment with the values just loaded, then stops them again,
    // so that the owners' setup can be put back on stopped counters.
    wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0xf);
    wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0x0);
    // Gives each owned counter its period and event select back. A counter without an owner gets
    // its select cleared, or it would go on counting the loaded event after the next global
    // enable.
    for (int i = 0; i < 4; i++) {
        struct perf_event *event = cpuc->events[i];
        if (event) {
            x86_perf_event_set_period(event);
            __x86_pmu_enable_event(&event->hw, ARCH_PERFMON_EVENTSEL_ENABLE);
        } else {
            wrmsrl(MSR_ARCH_PERFMON_EVENTSEL0 + i, 0x0);
        }
    }
}

static void intel_pmu_nhm_enable_all(int added)
{
    // The workaround is run only when events have been added. The interrupt handler resumes
    // through intel_pmu_enable_all directly and so does not go through it.
    if (added)
        intel_pmu_nhm_workaround();
    intel_pmu_enable_all(added);
}

// All fixed counters share one control register with four bits each, so this must read, change and
// write back. For fixed counter 1 the mask is 0xf0; the fields of the others are kept.
static void intel_pmu_disable_fixed(struct hw_perf_event *hwc)
{
    int idx = hwc->idx - INTEL_PMC_IDX_FIXED;
    u64 ctrl_val, mask = 0xfULL << (idx * 4);
    rdmsrl(hwc->config_base, ctrl_val);
    ctrl_val &= ~mask;
    wrmsrl(hwc->config_base, ctrl_val);
}

static bool event_is_checkpointed(struct perf_event *event)
{
    return (event->hw.config & HSW_IN_TX_CHECKPOINTED) != 0;
}

// Undoes intel_pmu_enable_event for one event. Branch tracing is no real counter: it is switched
// off, its buffer is emptied so that collected records are not left behind, and nothing else
// applies to it.
static void intel_pmu_disable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (unlikely(hwc->idx == INTEL_PMC_IDX_FIXED_BTS)) {
        intel_pmu_disable_bts();
        intel_pmu_drain_bts_buffer();
        return;
    }
    // Drops the counter from the three masks, since its next owner may have other settings. A
    // stale guest bit, for instance, would make intel_pmu_enable_all leave the new event's counter
    // off.
    cpuc->intel_ctrl_guest_mask &= ~(1ULL << hwc->idx);
    cpuc->intel_ctrl_host_mask &= ~(1ULL << hwc->idx);
    cpuc->intel_cp_status &= ~(1ULL << hwc->idx);
    if (intel_pmu_needs_lbr_smpl(event))
        intel_pmu_lbr_disable(event);
    if (unlikely(hwc->config_base == MSR_ARCH_PERFMON_FIXED_CTR_CTRL)) {
        intel_pmu_disable_fixed(hwc);
        return;
    }
    // The counter itself is stopped before precise sampling is taken off it; in the other order an
    // ordinary overflow could come in between.
    x86_pmu_disable_event(event);
    if (unlikely(event->attr.precise_ip))
        intel_pmu_pebs_disable(event);
}

// Translates the user, kernel and any-thread flags of a general event select into the four-bit
// field of a fixed counter. An event counting user and kernel on fixed counter 1 gives 0x8 | 0x2 |
// 0x1 = 0xb, shifted to 0xb0.
static void intel_pmu_enable_fixed(struct hw_perf_event *hwc)
{
    int idx = hwc->idx - INTEL_PMC_IDX_FIXED;
    u64 bits = 0x8ULL;   // interrupt on overflow
    if (hwc->config & ARCH_PERFMON_EVENTSEL_USR)
        bits |= 0x2;
    if (hwc->config & ARCH_PERFMON_EVENTSEL_OS)
        bits |= 0x1;
    // The any-thread bit exists from version 3 on, so for older versions it is left clear.
    if (x86_pmu.version > 2 && (hwc->config & ARCH_PERFMON_EVENTSEL_ANY))
        bits |= 0x4;
    bits <<= (idx * 4);
    u64 mask = 0xfULL << (idx * 4), ctrl_val;
    rdmsrl(hwc->config_base, ctrl_val);
    ctrl_val &= ~mask;
    ctrl_val |= bits;
    wrmsrl(hwc->config_base, ctrl_val);
}

static void intel_pmu_enable_event(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (unlikely(hwc->idx == INTEL_PMC_IDX_FIXED_BTS)) {
        // The global control register does not gate branch tracing, so tracing begun while the PMU
        // is off would start at once. It is left to intel_pmu_enable_all, which starts it if its
        // active_mask bit is set.
        if (!__this_cpu_read(cpu_hw_events.enabled))
            return;
        intel_pmu_enable_bts(hwc->config);
        return;
    }
    if (intel_pmu_needs_lbr_smpl(event))
        intel_pmu_lbr_enable(event);
    // The names cross over: an event that excludes the host goes into the guest mask, and one that
    // excludes the guest into the host mask. Each side later removes the other side's mask from
    // the global control value.
    if (event->attr.exclude_host)
        cpuc->intel_ctrl_guest_mask |= 1ULL << hwc->idx;
    if (event->attr.exclude_guest)
        cpuc->intel_ctrl_host_mask |= 1ULL << hwc->idx;
    // The interrupt handler ORs this mask into the overflow status, so that checkpointed counters
    // are looked at on every pass.
    if (unlikely(event_is_checkpointed(event)))
        cpuc->intel_cp_status |= 1ULL << hwc->idx;
    if (unlikely(hwc->config_base == MSR_ARCH_PERFMON_FIXED_CTR_CTRL)) {
        intel_pmu_enable_fixed(hwc);
        return;
    }
    // Armed before the counter's own enable bit is set below, so that the first overflow is
    // already a precise one.
    if (unlikely(event->attr.precise_ip))
        intel_pmu_pebs_enable(event);
    __x86_pmu_enable_event(hwc, ARCH_PERFMON_EVENTSEL_ENABLE);
}

// This path has no global control mask to hold back guest-only events, so such an event is simply
// not enabled in the host. core_guest_get_msrs gives the guest its enabled value.
static void core_pmu_enable_event(struct perf_event *event)
{
    if (!event->attr.exclude_host)
        x86_pmu_enable_event(event);
}

static void core_pmu_enable_all(int added)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        // The active test must come first: an idle slot may have no event, and the second half of
        // the condition would then follow a null pointer.
        if (!(cpuc->active_mask >> idx & 1) || cpuc->events[idx]->attr.exclude_host)
            continue;
        __x86_pmu_enable_event(&cpuc->events[idx]->hw, ARCH_PERFMON_EVENTSEL_ENABLE);
    }
}

// ---- The counter interrupt --------------------------------------------------

int intel_pmu_save_and_restart(struct perf_event *event)
{
    // Collects the count before the lines below alter the counter. The result comes from
    // x86_perf_event_set_period; the interrupt handler takes zero to mean that no period has ended
    // and no sample is due.
    x86_perf_event_update(event);
    // A checkpointed counter restarts from zero: its count since the
    // transaction began is what it reports.
    if (unlikely(event_is_checkpointed(event))) {
        // The register and prev_count go to zero together, because the next update works from
        // their difference. Changing just one would add a false delta to the count.
        wrmsrl(event->hw.event_base, 0);
        atomic64_set(&event->hw.prev_count, 0);
    }
    return x86_perf_event_set_period(event);
}

// Last resort of the interrupt handler when the overflow status will not clear. It wipes selects
// and counts without telling the events that own them, and it does not turn anything on again.
static void intel_pmu_reset(void)
{
    struct debug_store *ds = __this_cpu_read(cpu_hw_events.ds);
    unsigned long flags;
    if (!x86_pmu.num_counters)
        return;
    local_irq_save(flags);
    pr_info("perf_event_intel: clearing PMU state on CPU#%d\n", smp_processor_id());
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        // The _safe form survives a register the processor rejects, where a plain write would
        // fault inside the interrupt handler.
        wrmsrl_safe(x86_pmu_config_addr(idx), 0ULL);
        wrmsrl_safe(x86_pmu_event_addr(idx), 0ULL);
    }
    for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++)
        wrmsrl_safe(MSR_ARCH_PERFMON_FIXED_CTR0 + idx, 0ULL);
    // Moves the trace write position back to the start, which discards records not yet drained. ds
    // is null on a CPU without a debug store.
    if (ds)
        ds->bts_index = ds->bts_buffer_base;
    local_irq_restore(flags);
}

static u64 intel_pmu_get_status(void)
{
    u64 status;
    rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS, status);
    return status;
}

// Writing a one bit clears the matching overflow bit, so handing back the value just read clears
// exactly the overflows that were seen.
static void intel_pmu_ack_status(u64 ack)
{
    wrmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, ack);
}

// Stops the PMU, drains the trace buffer, then takes overflow status in rounds until it reads
// zero, and finally resumes. The result counts the work found; zero tells the NMI code that this
// interrupt came from elsewhere.
static int intel_pmu_handle_irq(struct pt_regs *regs)
{
    struct perf_sample_data data;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int loops = 0, handled = 0;
    u64 status;

    // Delivery of the counter interrupt is masked when it fires and has to be opened again by this
    // write. Models with late_ack do it at the very end, once the overflow state has been dealt
    // with.
    if (!x86_pmu.late_ack)
        apic_write(APIC_LVTPC, APIC_DM_NMI);
    intel_pmu_disable_all();
    handled = intel_pmu_drain_bts_buffer();
    status = intel_pmu_get_status();
    if (!status)
        goto done;
again:
    // Acknowledged before the events are handled: an overflow flagged from here on sets its bit
    // anew and is found by the status read at the end of the round. Acknowledging afterwards could
    // wipe it unseen.
    intel_pmu_ack_status(status);
    // A bound on the time spent in NMI context: rounds 1 to 100 do work, and the 101st resets the
    // PMU and leaves. The warning and state dump are given once per boot, not each time.
    if (++loops > 100) {
        static bool warned;
        if (!warned) {
            warned = true;
            WARN(1, "perfevents: irq loop stuck!\n");
            perf_event_print_debug();
        }
        intel_pmu_reset();
        goto done;
    }
    inc_irq_stat(apic_perf_irqs);
    intel_pmu_lbr_read();
    // This bit reports a change of state, not an overflow, so alone it is no reason to go on.
    status &= ~(1ULL << GLOBAL_STATUS_COND_CHG);
    if (!status)
        goto done;
    // This bit stands for the precise sampling buffer, not for a counter. It must be gone before
    // the loop below, which takes every remaining bit as an index into events.
    if (status & (1ULL << GLOBAL_STATUS_BUFFER_OVF)) {
        status &= ~(1ULL << GLOBAL_STATUS_BUFFER_OVF);
        handled++;
        if (x86_pmu.drain_pebs)
            x86_pmu.drain_pebs(regs);
    }
    // Checkpointed counters are examined whether they overflowed or not.
    status |= cpuc->intel_cp_status;
    for (int bit = 0; bit < X86_PMC_IDX_MAX; bit++) {
        if (!(status >> bit & 1))
            continue;
        struct perf_event *event = cpuc->events[bit];
        // Counted before the active test on purpose. A counter stopped just after it overflowed
        // still raised this interrupt, and without the count the NMI could be taken for an unknown
        // one.
        handled++;
        if (!(cpuc->active_mask >> bit & 1))
            continue;
        // Also filters checkpointed counters that were added to status without having completed a
        // period.
        if (!intel_pmu_save_and_restart(event))
            continue;
        perf_sample_data_init(&data, 0, event->hw.last_period);
        if (has_branch_stack(event))
            data.br_stack = &cpuc->lbr_stack;
        // A nonzero result asks for the event to be stopped, for example because it interrupts too
        // often.
        if (perf_event_overflow(event, &data, regs))
            x86_pmu_stop(event, 0);
    }
    // Overflows that arrived during this round start another one, which saves taking a further
    // interrupt for them.
    status = intel_pmu_get_status();
    if (status)
        goto again;
done:
    // An NMI that came while the PMU was off (being reprogrammed) leaves it
    // off: the enable that follows starts what is consistent.
    if (cpuc->enabled)
        intel_pmu_enable_all(0);
    if (x86_pmu.late_ack)
        apic_write(APIC_LVTPC, APIC_DM_NMI);
    return handled;
}

// ---- Constraints and shared registers --------------------------------------

static struct event_constraint *intel_bts_constraints(struct perf_event *event)
{
    // Picks out the one case that branch tracing can serve: branch instructions with a fixed
    // period of 1, where each branch is a sample. Null means that the ordinary constraints apply.
    struct hw_perf_event *hwc = &event->hw;
    // With a target frequency the kernel adjusts the period over time, so a present value of 1
    // would not last.
    if (event->attr.freq)
        return nullptr;
    unsigned int hw_event = (unsigned int)(hwc->config & INTEL_ARCH_EVENT_MASK);
    unsigned int bts_event = (unsigned int)x86_pmu.event_map(PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
    if (unlikely(hw_event == bts_event && hwc->sample_period == 1))
        return &bts_constraint;
    return nullptr;
}

// Gives the other response register where the model has two, and otherwise returns idx unchanged.
// Its caller takes a result equal to its starting index as a sign that nothing is left to try.
static int intel_alt_er(int idx)
{
    if (!(x86_pmu.er_flags & ERF_HAS_RSP_1))
        return idx;
    if (idx == EXTRA_REG_RSP_0)
        return EXTRA_REG_RSP_1;
    if (idx == EXTRA_REG_RSP_1)
        return EXTRA_REG_RSP_0;
    return idx;
}

// Moves an event to the other response register. The event code, the register address and the slot
// index must change together, because each register works only with its own event code. For
// example, 0x01b7 becomes 0x01bb on Sandy Bridge.
static void intel_fixup_er(struct perf_event *event, int idx)
{
    event->hw.extra_reg.idx = idx;
    if (idx == EXTRA_REG_RSP_0) {
        event->hw.config &= ~INTEL_ARCH_EVENT_MASK;
        event->hw.config |= x86_pmu.extra_regs[EXTRA_REG_RSP_0].event;
        event->hw.extra_reg.reg = MSR_OFFCORE_RSP_0;
    } else if (idx == EXTRA_REG_RSP_1) {
        event->hw.config &= ~INTEL_ARCH_EVENT_MASK;
        event->hw.config |= x86_pmu.extra_regs[EXTRA_REG_RSP_1].event;
        event->hw.extra_reg.reg = MSR_OFFCORE_RSP_1;
    }
}

// Claims a slot for a second register that several events, and on some models two hardware
// threads, have to share. Null means success with no limit on the counter; the address of
// emptyconstraint means that the event can't be scheduled now.
static struct event_constraint *__intel_shared_reg_get_constraints(struct cpu_hw_events *cpuc,
                                                                   struct perf_event *event,
                                                                   struct hw_perf_event_extra *reg)
{
    struct event_constraint *c = &emptyconstraint;
    int idx = reg->idx, orig_idx = reg->idx;
    // Held since an earlier pass: a real scheduling keeps it.
    if (reg->alloc && !cpuc->is_fake)
        return nullptr;
again:
    {
        struct er_account *era = &cpuc->shared_regs->regs[idx];
        unsigned long flags;
        // The lock makes the test and the claim one step. Without it, two threads could both see a
        // count of zero and store different values.
        raw_spin_lock_irqsave(&era->lock, flags);
        // A free slot takes any value; a used one admits only events with the same value. Two
        // events that both want 0x10081 share the register, while one that wants 0xf701 has to try
        // the other. A config left behind in a free slot is ignored.
        if (!atomic_read(&era->ref) || era->config == reg->config) {
            // A validation pass claims nothing and rewrites nothing.
            if (!cpuc->is_fake) {
                // Done before reg->reg is copied into the slot, so that the slot records the
                // register really used. It also updates reg->idx, by which the later release finds
                // the right slot.
                if (idx != reg->idx)
                    intel_fixup_er(event, idx);
                reg->alloc = 1;
            }
            era->config = reg->config;
            era->reg = reg->reg;
            atomic_inc(&era->ref);
            c = nullptr;
        } else {
            // Both slots are tried at most once. Starting from RSP_0, a conflict leads to RSP_1; a
            // conflict there leads back to RSP_0, which equals orig_idx and ends the search.
            idx = intel_alt_er(idx);
            if (idx != orig_idx) {
                // The lock belongs to the slot just tested, so it has to be released before the
                // next slot is locked.
                raw_spin_unlock_irqrestore(&era->lock, flags);
                goto again;
            }
        }
        raw_spin_unlock_irqrestore(&era->lock, flags);
    }
    return c;
}

static void __intel_shared_reg_put_constraints(struct cpu_hw_events *cpuc,
                                               struct hw_perf_event_extra *reg)
{
    // A fake state never claimed anything, but counted references.
    if (!reg->alloc || cpuc->is_fake)
        return;
    // The reference goes back to the slot in reg->idx, which may not be the one the event first
    // asked for. The count alone decides whether the slot is free, so config needs no clearing.
    struct er_account *era = &cpuc->shared_regs->regs[reg->idx];
    atomic_dec(&era->ref);
    reg->alloc = 0;
}

// An event may need both an extra register and the branch filter register, and it must get both or
// neither. Null means that there is no objection and that the caller goes on to look for a counter
// constraint.
static struct event_constraint *intel_shared_regs_constraints(struct cpu_hw_events *cpuc,
                                                              struct perf_event *event)
{
    struct event_constraint *c = nullptr, *d;
    struct hw_perf_event_extra *xreg = &event->hw.extra_reg, *breg = &event->hw.branch_reg;
    if (xreg->idx != EXTRA_REG_NONE) {
        c = __intel_shared_reg_get_constraints(cpuc, event, xreg);
        if (c == &emptyconstraint)
            return c;
    }
    if (breg->idx != EXTRA_REG_NONE) {
        d = __intel_shared_reg_get_constraints(cpuc, event, breg);
        if (d == &emptyconstraint) {
            // Gives the first register back when the second one is taken. Otherwise the reference
            // would be held for an event that is not running and keep others out. The call does
            // nothing if no extra register was claimed.
            __intel_shared_reg_put_constraints(cpuc, xreg);
            c = d;
        }
    }
    return c;
}

// Asks each source in turn and returns the first constraint that isn't null. A null from the
// shared registers is a success, so the search for a counter then goes on with the model's table.
static struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc,
                                                            struct perf_event *event)
{
    struct event_constraint *c;
    if ((c = intel_bts_constraints(event)))
        return c;
    if ((c = intel_pebs_constraints(event)))
        return c;
    if (cpuc->shared_regs && (c = intel_shared_regs_constraints(cpuc, event)))
        return c;
    return x86_get_event_constraints(cpuc, event);
}

// Gives back what intel_shared_regs_constraints claimed for this event. A CPU without shared_regs
// never claimed anything, so there is nothing to do.
static void intel_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    if (!cpuc->shared_regs)
        return;
    if (event->hw.extra_reg.idx != EXTRA_REG_NONE)
        __intel_shared_reg_put_constraints(cpuc, &event->hw.extra_reg);
    if (event->hw.branch_reg.idx != EXTRA_REG_NONE)
        __intel_shared_reg_put_constraints(cpuc, &event->hw.branch_reg);
}

static struct event_constraint *hsw_get_event_constraints(struct cpu_hw_events *cpuc,
                                                          struct perf_event *event)
{
    struct event_constraint *c = intel_get_event_constraints(cpuc, event);
    // Checkpointed counts only work on counter 2.
    if (event->hw.config & HSW_IN_TX_CHECKPOINTED) {
        // Keeps the limits of the ordinary constraint as well: a mask of 0xf contains counter 2
        // and narrows to it, while 0x3 does not, so that event can't be scheduled.
        if (c->idxmsk64 & (1U << 2))
            return &counter2_constraint;
        return &emptyconstraint;
    }
    return c;
}

// ---- Configuration ----------------------------------------------------------

static void intel_pebs_aliases_core2(struct perf_event *event)
{
    // Compares the event code, unit mask and modifier fields together, so only plain cycles are
    // replaced. A cycles event with a count mask of its own stays as it is.
    if ((event->hw.config & X86_RAW_EVENT_MASK) == 0x003c) {
        // Cycles have no precise form: instructions retired, inverted with
        // a count mask of 16, count every cycle.
        u64 alt = X86_CONFIG(0xc0, 0, 1, 16);
        // Keeps the bits outside the raw event, such as the user and kernel flags. With none of
        // those set, 0x3c becomes 0x108000c0: event 0xc0, the invert bit 23 and 16 in the count
        // mask at bits 24-31.
        alt |= (event->hw.config & ~X86_RAW_EVENT_MASK);
        event->hw.config = alt;
    }
}

// The same idea with event 0xc2 and unit mask 1, which gives 0x108001c2. Fewer than 16 of them
// retire in any cycle, so the inverted comparison holds in each cycle.
static void intel_pebs_aliases_snb(struct perf_event *event)
{
    if ((event->hw.config & X86_RAW_EVENT_MASK) == 0x003c) {
        u64 alt = X86_CONFIG(0xc2, 0x01, 1, 16);
        alt |= (event->hw.config & ~X86_RAW_EVENT_MASK);
        event->hw.config = alt;
    }
}

static int intel_pmu_hw_config(struct perf_event *event)
{
    // Has to come first, since it fills in hw.config, which the alias step rewrites.
    int ret = x86_pmu_hw_config(event);
    if (ret)
        return ret;
    if (event->attr.precise_ip && x86_pmu.pebs_aliases)
        x86_pmu.pebs_aliases(event);
    if (intel_pmu_needs_lbr_smpl(event)) {
        ret = intel_pmu_setup_lbr_filter(event);
        if (ret)
            return ret;
    }
    // Only raw events can ask for any-thread counting; for other types attr.config is not an event
    // select, and its bit 21 would mean something else.
    if (event->attr.type != PERF_TYPE_RAW)
        return 0;
    if (!(event->attr.config & ARCH_PERFMON_EVENTSEL_ANY))
        return 0;
    if (x86_pmu.version < 3)
        return -EINVAL;
    // Another thread's counts are another user's business.
    if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
        return -EACCES;
    // Set only after the version and permission tests have passed.
    event->hw.config |= ARCH_PERFMON_EVENTSEL_ANY;
    return 0;
}

static int hsw_hw_config(struct perf_event *event)
{
    int ret = intel_pmu_hw_config(event);
    if (ret)
        return ret;
    // Without transactional memory the two transaction bits of the request are ignored rather than
    // refused, as they are never copied into hw.config.
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_RTM) && !cpu_has(&boot_cpu_data, X86_FEATURE_HLE))
        return 0;
    // Copied before the tests below, because event_is_checkpointed looks at hw.config and not at
    // the user's attr.
    event->hw.config |= event->attr.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED);
    if ((event->hw.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED)) &&
        ((event->hw.config & ARCH_PERFMON_EVENTSEL_ANY) || event->attr.precise_ip > 0))
        return -EOPNOTSUPP;
    // A checkpointed counter restarts with each aborted transaction: a
    // period the counter can reach would interrupt for ever.
    if (event_is_checkpointed(event) && event->attr.sample_period > 0 &&
        event->attr.sample_period < 0x7fffffff)
        return -EOPNOTSUPP;
    return 0;
}

// ---- Virtual machines -------------------------------------------------------

static struct perf_guest_switch_msr *intel_guest_get_msrs(int *nr)
{
    // The array belongs to this CPU and is overwritten by the next call, so the caller must stay
    // on the CPU while it uses the values.
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;
    arr[0].msr = MSR_CORE_PERF_GLOBAL_CTRL;
    // Each side drops the counters reserved for the other. If the event on counter 1 excludes the
    // guest, the host mask holds 0x2 and the guest value becomes 0x70000000d out of 0x70000000f.
    arr[0].host = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask;
    arr[0].guest = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_host_mask;
    arr[1].msr = MSR_IA32_PEBS_ENABLE;
    arr[1].host = cpuc->pebs_enabled;
    // Precise sampling is off in the guest: its records are written through host addresses, which
    // mean nothing in the guest's address space.
    arr[1].guest = 0;
    *nr = 2;
    return arr;
}

static struct perf_guest_switch_msr *core_guest_get_msrs(int *nr)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;
    // Without a global control register the switch is made through each counter's own select
    // register. Every counter is reported, an inactive one with zero for both sides, so the caller
    // always gets num_counters entries.
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        struct perf_event *event = cpuc->events[idx];
        arr[idx].msr = x86_pmu_config_addr(idx);
        arr[idx].host = arr[idx].guest = 0;
        if (!(cpuc->active_mask >> idx & 1))
            continue;
        // Both sides start out enabled, and then the side that the event excludes loses its enable
        // bit. The rest of the config stays the same.
        arr[idx].host = arr[idx].guest = event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE;
        if (event->attr.exclude_host)
            arr[idx].host &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
        else if (event->attr.exclude_guest)
            arr[idx].guest &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
    }
    *nr = x86_pmu.num_counters;
    return arr;
}

struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr)
{
    // A PMU without this operation yields an empty list and a null pointer, so callers have to go
    // by *nr.
    if (x86_pmu.guest_get_msrs)
        return x86_pmu.guest_get_msrs(nr);
    *nr = 0;
    return nullptr;
}
EXPORT_SYMBOL_GPL(perf_guest_get_msrs);

// ---- CPUs -------------------------------------------------------------------

static struct intel_shared_regs *allocate_shared_regs(int cpu)
{
    auto *regs = (struct intel_shared_regs *)kzalloc(sizeof(struct intel_shared_regs), GFP_KERNEL);
    if (regs) {
        for (auto &r : regs->regs)
            raw_spin_lock_init(&r.lock);
        // Marks a set that no CPU has taken up yet. intel_pmu_cpu_starting compares core ids and
        // so never joins a set in this state, and intel_pmu_cpu_dying frees it without looking at
        // refcnt.
        regs->core_id = -1;
    }
    return regs;
}

// Allocates ahead of the CPU's start, since GFP_KERNEL may sleep. Models with neither extra
// registers nor a branch filter need no shared set and leave the pointer null; a failed allocation
// refuses the CPU.
static int intel_pmu_cpu_prepare(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    if (!(x86_pmu.extra_regs || x86_pmu.lbr_sel_map))
        return NOTIFY_OK;
    cpuc->shared_regs = allocate_shared_regs(cpu);
    if (!cpuc->shared_regs)
        return NOTIFY_BAD;
    return NOTIFY_OK;
}

// Settles which shared set the CPU will use. Each CPU comes with a set of its own, but the second
// thread of a core joins the set its sibling already uses, so that both see the same reference
// counts.
static void intel_pmu_cpu_starting(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    int core_id = topology_core_id(cpu);
    init_debug_store_on_cpu(cpu);
    intel_pmu_lbr_reset();
    cpuc->lbr_sel = nullptr;
    if (!cpuc->shared_regs)
        return;
    // Models with this flag have separate registers for each thread, so each CPU keeps the set it
    // brought.
    if (!(x86_pmu.er_flags & ERF_NO_HT_SHARING)) {
        int i;
        for_each_cpu(i, topology_thread_cpumask(cpu)) {
            struct intel_shared_regs *pc = per_cpu(cpu_hw_events, i).shared_regs;
            if (pc && pc->core_id == core_id) {
                // The unneeded set is not freed here but left in kfree_on_online for later
                // release.
                cpuc->kfree_on_online = cpuc->shared_regs;
                cpuc->shared_regs = pc;
                break;
            }
        }
    }
    cpuc->shared_regs->core_id = core_id;
    // Counts the CPUs that use the set: 1 for the first thread of a core, 2 once its sibling has
    // joined.
    cpuc->shared_regs->refcnt++;
    if (x86_pmu.lbr_sel_map)
        cpuc->lbr_sel = &cpuc->shared_regs->regs[EXTRA_REG_LBR];
}

static void intel_pmu_cpu_dying(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    struct intel_shared_regs *pc = cpuc->shared_regs;
    if (pc) {
        // The last user frees the set. With two threads the count goes from 2 to 1 at the first
        // and to 0 at the second. The pointer is cleared in either case, so this CPU can't use the
        // set again.
        if (pc->core_id == -1 || --pc->refcnt == 0)
            kfree(pc);
        cpuc->shared_regs = nullptr;
    }
    fini_debug_store_on_cpu(cpu);
}

static void intel_pmu_flush_branch_stack(void)
{
    // A task switch: the stack holds the last task's branches.
    if (x86_pmu.lbr_nr)
        intel_pmu_lbr_reset();
}

// ---- Errata -----------------------------------------------------------------

static void intel_clovertown_quirk(void)
{
    // Precise samples on these parts may report the wrong counter.
    pr_warn("perf_event_intel: PEBS disabled due to CPU errata\n");
    // Runs as a quirk because the Core2 case goes on to assign pebs_constraints after registering
    // it; clearing the field on the spot would be undone.
    x86_pmu.pebs = 0;
    x86_pmu.pebs_constraints = nullptr;
}

// Returns nonzero if precise sampling can't be used on this CPU: its microcode is older than the
// first good revision for its model and stepping. Model 42 with revision 0x27 is refused, with
// 0x28 accepted.
static int intel_snb_pebs_broken(int cpu)
{
    u32 rev;
    switch (cpu_data(cpu).x86_model) {
    case 42:
        rev = 0x28;
        break;
    case 45:
        switch (cpu_data(cpu).x86_mask) {
        case 6: rev = 0x618; break;
        case 7: rev = 0x70c; break;
        // No revision of another stepping is good, not even the highest.
        default: return 1;
        }
        break;
    default:
        return 1;
    }
    return cpu_data(cpu).microcode < rev;
}

// Sets x86_pmu.pebs_broken for the whole system: a single CPU with old microcode is enough to turn
// precise sampling off. The hold on CPU hotplug keeps the set of online CPUs steady during the
// walk.
static void intel_snb_check_microcode(void)
{
    int pebs_broken = 0, cpu;
    get_online_cpus();
    for_each_online_cpu(cpu) {
        if ((pebs_broken = intel_snb_pebs_broken(cpu)))
            break;
    }
    put_online_cpus();
    // Nothing is printed or changed when the verdict is the same as before, so repeated checks
    // stay quiet.
    if (pebs_broken == (int)x86_pmu.pebs_broken)
        return;
    if (x86_pmu.pebs_broken) {
        pr_info("perf_event_intel: PEBS enabled due to microcode update\n");
        x86_pmu.pebs_broken = 0;
    } else {
        pr_info("perf_event_intel: PEBS disabled due to CPU errata, please upgrade microcode\n");
        x86_pmu.pebs_broken = 1;
    }
}

static void intel_sandybridge_quirk(void)
{
    // Registers the check as well as running it, so that it can be repeated after a microcode
    // update and lift the block without a restart.
    x86_pmu.check_microcode = intel_snb_check_microcode;
    intel_snb_check_microcode();
}

// The position in this table is the bit number in CPUID's mask of unavailable events, so the order
// must not change: bit 2 set means that bus cycles can't be counted.
extern "C" const struct {
    int id;
    const char *name;
} intel_arch_events_map[] = {
    { PERF_COUNT_HW_CPU_CYCLES, "cpu cycles" },
    { PERF_COUNT_HW_INSTRUCTIONS, "instructions" },
    { PERF_COUNT_HW_BUS_CYCLES, "bus cycles" },
    { PERF_COUNT_HW_CACHE_REFERENCES, "cache references" },
    { PERF_COUNT_HW_CACHE_MISSES, "cache misses" },
    { PERF_COUNT_HW_BRANCH_INSTRUCTIONS, "branch instructions" },
    { PERF_COUNT_HW_BRANCH_MISSES, "branch misses" },
};

// A set bit in the mask means that the event is absent, so its entry in the generic map becomes
// zero.
static void intel_arch_events_quirk(void)
{
    for (int bit = 0; bit < (int)ARRAY_SIZE(intel_arch_events_map); bit++) {
        if (!(x86_pmu.events_maskl >> bit & 1))
            continue;
        intel_perfmon_event_map[intel_arch_events_map[bit].id] = 0;
        pr_warn("perf_event_intel: CPUID marked event: '%s' unavailable\n",
                intel_arch_events_map[bit].name);
    }
}

static void intel_nehalem_quirk(void)
{
    union cpuid10_ebx ebx;
    ebx.full = (unsigned int)x86_pmu.events_maskl;
    if (ebx.split.no_branch_misses_retired) {
        // Branch misses miscount (erratum AAJ80): mispredicted retired
        // branches of every kind count instead.
        intel_perfmon_event_map[PERF_COUNT_HW_BRANCH_MISSES] = 0x7f89;
        ebx.split.no_branch_misses_retired = 0;
        x86_pmu.events_maskl = ebx.full;
        pr_info("perf_event_intel: CPU erratum AAJ80 worked around\n");
    }
}

// ---- Start-up ---------------------------------------------------------------

static const struct x86_pmu core_pmu_template = [] {
    // The template for version 0 and 1 processors, built on the generic x86 handlers and
    // per-counter enables. It is constant and copied whole into x86_pmu, so model settings from an
    // earlier start don't survive.
    struct x86_pmu p = {};
    p.name = "core";
    p.handle_irq = x86_pmu_handle_irq;
    p.disable_all = x86_pmu_disable_all;
    p.enable_all = core_pmu_enable_all;
    p.enable = core_pmu_enable_event;
    p.disable = x86_pmu_disable_event;
    p.hw_config = x86_pmu_hw_config;
    p.schedule_events = x86_schedule_events;
    p.eventsel = MSR_ARCH_PERFMON_EVENTSEL0;
    p.perfctr = MSR_ARCH_PERFMON_PERFCTR0;
    p.event_map = intel_pmu_event_map;
    p.max_events = PERF_COUNT_HW_MAX;
    p.apic = 1;
    // Writes to the classic counter registers take 32 bits and extend the sign, so a period may
    // use no more than 31 bits.
    p.max_period = (1ULL << 31) - 1;
    p.get_event_constraints = intel_get_event_constraints;
    p.put_event_constraints = intel_put_event_constraints;
    p.event_constraints = intel_core_event_constraints;
    p.guest_get_msrs = core_guest_get_msrs;
    p.format_attrs = intel_arch_formats_attr;
    p.events_sysfs_show = intel_event_sysfs_show;
    return p;
}();

static const struct x86_pmu intel_pmu_template = [] {
    // The template for version 2 and later, where global control and status registers exist. The
    // model cases in intel_pmu_init replace some of these operations, such as enable_all on
    // Nehalem and hw_config on Haswell.
    struct x86_pmu p = {};
    p.name = "Intel";
    p.handle_irq = intel_pmu_handle_irq;
    p.disable_all = intel_pmu_disable_all;
    p.enable_all = intel_pmu_enable_all;
    p.enable = intel_pmu_enable_event;
    p.disable = intel_pmu_disable_event;
    p.hw_config = intel_pmu_hw_config;
    p.schedule_events = x86_schedule_events;
    p.eventsel = MSR_ARCH_PERFMON_EVENTSEL0;
    p.perfctr = MSR_ARCH_PERFMON_PERFCTR0;
    p.event_map = intel_pmu_event_map;
    p.max_events = PERF_COUNT_HW_MAX;
    p.apic = 1;
    p.max_period = (1ULL << 31) - 1;
    p.get_event_constraints = intel_get_event_constraints;
    p.put_event_constraints = intel_put_event_constraints;
    p.pebs_aliases = intel_pebs_aliases_core2;
    p.format_attrs = intel_arch3_formats_attr;
    p.events_sysfs_show = intel_event_sysfs_show;
    p.cpu_prepare = intel_pmu_cpu_prepare;
    p.cpu_starting = intel_pmu_cpu_starting;
    p.cpu_dying = intel_pmu_cpu_dying;
    p.guest_get_msrs = intel_guest_get_msrs;
    p.flush_branch_stack = intel_pmu_flush_branch_stack;
    return p;
}();

// Built up here by the model case and copied into the global cache tables at the end of the
// switch. Both are zeroed on each start, so no entries of an earlier model remain.
static cache_table model_cache_ids, model_cache_extra;

// Reads CPUID, copies a template into x86_pmu, lets the model case refine it, then derives the
// control mask and the final constraints from the counter numbers. Returns 0, or a negative error
// if there is no usable PMU.
int intel_pmu_init(void)
{
    union cpuid10_edx edx;
    union cpuid10_eax eax;
    union cpuid10_ebx ebx;
    unsigned int unused;
    int version;

    // Older processors have no CPUID description of their counters and are handed to a driver
    // chosen by family.
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON)) {
        switch (boot_cpu_data.x86) {
        case 0x6: return p6_pmu_init();
        case 0xb: return knc_pmu_init();
        case 0xf: return p4_pmu_init();
        }
        return -ENODEV;
    }
    cpuid(10, &eax.full, &ebx.full, &unused, &edx.full);
    // CPUID must describe at least the events this code asks about; a shorter list is refused.
    if (eax.split.mask_length < ARCH_PERFMON_EVENTS_COUNT)
        return -ENODEV;

    version = eax.split.version_id;
    if (version < 2)
        x86_pmu = core_pmu_template;
    else
        x86_pmu = intel_pmu_template;
    x86_pmu.version = version;
    x86_pmu.num_counters = eax.split.num_counters;
    x86_pmu.cntval_bits = eax.split.bit_width;
    // The full 64-bit width is handled apart, because a shift by 64 is undefined. A 48-bit counter
    // gives 0xffffffffffff.
    x86_pmu.cntval_mask = x86_pmu.cntval_bits >= 64 ? ~0ULL : (1ULL << eax.split.bit_width) - 1;
    x86_pmu.events_maskl = ebx.full;
    x86_pmu.events_mask_len = eax.split.mask_length;
    x86_pmu.max_pebs_events = min((unsigned)MAX_PEBS_EVENTS, (unsigned)x86_pmu.num_counters);
    // Version 2 counts its fixed counters here; a version-2 processor that
    // says fewer than 3 still has them.
    if (version > 1)
        x86_pmu.num_counters_fixed = max((int)edx.split.num_counters_fixed, 3);

    // The capabilities register may be read only if this feature bit is set; otherwise the read
    // faults.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PDCM)) {
        u64 capabilities;
        rdmsrl(MSR_IA32_PERF_CAPABILITIES, capabilities);
        x86_pmu.intel_cap.capabilities = capabilities;
    }
    // Comes before the model switch, so that the model cases can override what it sets up.
    intel_ds_init();
    x86_add_quirk(intel_arch_events_quirk);

    memcpy(intel_perfmon_event_map, intel_default_event_map, sizeof(intel_perfmon_event_map));
    memset(&model_cache_ids, 0, sizeof(model_cache_ids));
    memset(&model_cache_extra, 0, sizeof(model_cache_extra));
    switch (boot_cpu_data.x86_model) {
    case 14:
        pr_cont("Core events, ");
        break;
    case 15:
        // Registered for model 15 alone; the other Core2 models enter below it and share the rest.
        x86_add_quirk(intel_clovertown_quirk);
        [[fallthrough]];
    case 22:
    case 23:
    case 29:
        fill_core2_cache(model_cache_ids);
        intel_pmu_lbr_init_core();
        x86_pmu.event_constraints = intel_core2_event_constraints;
        x86_pmu.pebs_constraints = intel_core2_pebs_event_constraints;
        pr_cont("Core2 events, ");
        break;
    case 26:
    case 30:
    case 46:
        fill_nehalem_cache(model_cache_ids, model_cache_extra);
        intel_pmu_lbr_init_nhm();
        x86_pmu.event_constraints = intel_nehalem_event_constraints;
        x86_pmu.pebs_constraints = intel_nehalem_pebs_event_constraints;
        x86_pmu.enable_all = intel_pmu_nhm_enable_all;
        x86_pmu.extra_regs = intel_nehalem_extra_regs;
        x86_pmu.cpu_events = nhm_events_attrs;
        // With the invert flag and a count mask of 1, the counter advances in cycles where the
        // event occurred less than once, that is, not at all. The value is 0x0180010e.
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = X86_CONFIG(0x0e, 0x01, 1, 1);
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = X86_CONFIG(0xb1, 0x3f, 1, 1);
        x86_add_quirk(intel_nehalem_quirk);
        pr_cont("Nehalem events, ");
        break;
    case 28:
    case 38:
    case 39:
    case 53:
    case 54:
        fill_atom_cache(model_cache_ids);
        intel_pmu_lbr_init_atom();
        x86_pmu.event_constraints = intel_gen_event_constraints;
        x86_pmu.pebs_constraints = intel_atom_pebs_event_constraints;
        pr_cont("Atom events, ");
        break;
    case 55:
    case 77:
        fill_slm_cache(model_cache_ids, model_cache_extra);
        intel_pmu_lbr_init_atom();
        x86_pmu.event_constraints = intel_slm_event_constraints;
        x86_pmu.pebs_constraints = intel_slm_pebs_event_constraints;
        x86_pmu.extra_regs = intel_slm_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1;
        pr_cont("Silvermont events, ");
        break;
    case 37:
    case 44:
    case 47:
        fill_nehalem_cache(model_cache_ids, model_cache_extra);
        intel_pmu_lbr_init_nhm();
        x86_pmu.event_constraints = intel_westmere_event_constraints;
        x86_pmu.enable_all = intel_pmu_nhm_enable_all;
        x86_pmu.pebs_constraints = intel_westmere_pebs_event_constraints;
        x86_pmu.extra_regs = intel_westmere_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1;
        x86_pmu.cpu_events = nhm_events_attrs;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = X86_CONFIG(0x0e, 0x01, 1, 1);
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = X86_CONFIG(0xb1, 0x3f, 1, 1);
        pr_cont("Westmere events, ");
        break;
    case 42:
    case 45:
        // This quirk is registered for models 42 and 45, the two that intel_snb_pebs_broken knows;
        // it reports any other model as broken.
        x86_add_quirk(intel_sandybridge_quirk);
        fill_snb_cache(model_cache_ids, model_cache_extra);
        intel_pmu_lbr_init_snb();
        x86_pmu.event_constraints = intel_snb_event_constraints;
        x86_pmu.pebs_constraints = intel_snb_pebs_event_constraints;
        x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
        x86_pmu.extra_regs = boot_cpu_data.x86_model == 45 ? intel_snbep_extra_regs
                                                            : intel_snb_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
        x86_pmu.cpu_events = snb_events_attrs;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = X86_CONFIG(0x0e, 0x01, 1, 1);
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = X86_CONFIG(0xb1, 0x01, 1, 1);
        pr_cont("SandyBridge events, ");
        break;
    case 58:
    case 62:
        fill_snb_cache(model_cache_ids, model_cache_extra);
        intel_pmu_lbr_init_snb();
        x86_pmu.event_constraints = intel_ivb_event_constraints;
        x86_pmu.pebs_constraints = intel_ivb_pebs_event_constraints;
        x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
        x86_pmu.extra_regs = boot_cpu_data.x86_model == 62 ? intel_snbep_extra_regs
                                                            : intel_snb_extra_regs;
        x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
        x86_pmu.cpu_events = snb_events_attrs;
        intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = X86_CONFIG(0x0e, 0x01, 1, 1);
        pr_cont("IvyBridge events, ");
        break;
    case 60:
    case 63:
    case 69:
    case 70:
    case 71:
        // Moves the interrupt unmasking in intel_pmu_handle_irq from its start to its end.
        x86_pmu.late_ack = true;
        fill_snb_cache(model_cache_ids, model_cache_extra);
        intel_pmu_lbr_init_snb();
        x86_pmu.event_constraints = intel_hsw_event_constraints;
        x86_pmu.pebs_constraints = intel_hsw_pebs_event_constraints;
        x86_pmu.extra_regs = intel_snb_extra_regs;
        x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
        x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
        // These two belong together: hsw_hw_config lets the checkpoint bit into the config, and
        // hsw_get_event_constraints then keeps such events on counter 2.
        x86_pmu.hw_config = hsw_hw_config;
        x86_pmu.get_event_constraints = hsw_get_event_constraints;
        x86_pmu.cpu_events = hsw_events_attrs;
        x86_pmu.lbr_double_abort = true;
        pr_cont("Haswell events, ");
        break;
    default:
        // Unknown models still work from the architectural description. Version 1 has no fixed
        // counters, so it must not get a table that refers to them.
        switch (x86_pmu.version) {
        case 1:
            x86_pmu.event_constraints = intel_v1_event_constraints;
            pr_cont("generic architected perfmon v1, ");
            break;
        default:
            x86_pmu.event_constraints = intel_gen_event_constraints;
            pr_cont("generic architected perfmon, ");
            break;
        }
    }
    // A model without tables counts no cache event (all zero).
    memcpy(hw_cache_event_ids, model_cache_ids, sizeof(hw_cache_event_ids));
    memcpy(hw_cache_extra_regs, model_cache_extra, sizeof(hw_cache_extra_regs));

    // Clipped before the masks below are built, since a larger number would set bits for counters
    // the core has no room for.
    if (x86_pmu.num_counters > INTEL_PMC_MAX_GENERIC) {
        WARN(1, KERN_ERR "hw perf events %d > max(%d), clipping!", x86_pmu.num_counters,
             INTEL_PMC_MAX_GENERIC);
        x86_pmu.num_counters = INTEL_PMC_MAX_GENERIC;
    }
    // One bit per usable counter, general ones from bit 0 and fixed ones from INTEL_PMC_IDX_FIXED.
    // Four general and three fixed counters give 0x70000000f.
    x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;
    if (x86_pmu.num_counters_fixed > INTEL_PMC_MAX_FIXED) {
        WARN(1, KERN_ERR "hw perf events fixed %d > max(%d), clipping!",
             x86_pmu.num_counters_fixed, INTEL_PMC_MAX_FIXED);
        x86_pmu.num_counters_fixed = INTEL_PMC_MAX_FIXED;
    }
    x86_pmu.intel_ctrl |= ((1ULL << x86_pmu.num_counters_fixed) - 1) << INTEL_PMC_IDX_FIXED;

    // The fixed-counter events may also run on any general counter. The
    // general bits are replaced, not added to: a table widened by an
    // earlier start with another counter count comes out the same.
    if (x86_pmu.event_constraints) {
        struct event_constraint *c;
        for_each_event_constraint(c, x86_pmu.event_constraints) {
            // Only fixed-counter entries are widened. Those on the reference-cycles counter are
            // left alone, as no general counter can count that event.
            if (c->cmask != FIXED_EVENT_FLAGS || c->idxmsk64 == INTEL_PMC_MSK_FIXED_REF_CYCLES)
                continue;
            // With four general counters, the entry for fixed counter 0 goes from 0x100000000 to
            // 0x10000000f.
            c->idxmsk64 = (c->idxmsk64 & ~0xffffffffULL) | ((1ULL << x86_pmu.num_counters) - 1);
            // The weight is the number of counters allowed, 5 in that example. It must follow the
            // mask, because scheduling places the events with the fewest choices first.
            c->weight = (int)hweight64(c->idxmsk64);
        }
    }
    if (x86_pmu.intel_cap.full_width_write) {
        x86_pmu.max_period = x86_pmu.cntval_mask;
        // Counter writes move to the alias registers starting here, which accept the counter's
        // full width instead of 32 sign-extended bits.
        x86_pmu.perfctr = MSR_IA32_PMC0;
        pr_cont("full-width counters, ");
    }
    return 0;
}

} // extern "C"
