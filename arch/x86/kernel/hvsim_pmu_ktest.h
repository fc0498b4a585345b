#pragma once
// The simulator's counting unit ("hvsim=pmu", test image only): behind the
// CPUID, MSR and read-counter operations of pv_cpu_ops it answers as the
// processor "hvsim_pmu=VENDOR:FAMILY:MODEL[:STEPPING]" names, with counters
// that advance on events the simulator counts exactly: a count a test
// drives, or the time-stamp counter for cycle-like events. An overflow
// raises the counter interrupt through the local APIC's LVTPC, masking the
// entry as the hardware does. Vendors plug in as register sets.
#include <tovra/types.h>

namespace hvsim::pmu {

// What a counter counts, decoded by the vendor set from its select.
enum class kind : u8 {
    none,       // stopped, or an event the test never drives
    driven,     // advances only through drive()
    cycles,     // advances with the time-stamp counter
};

constexpr int MAX_GP = 8;
constexpr int MAX_FIXED = 4;

// One CPU's counters; the vendor set keeps selects and globals here too.
struct counter {
    u64 value;
    u64 select;         // the vendor's control value
    u64 code;           // event code (and unit mask) drive() matches
    kind what;
    bool enabled;       // counting now (selects and global control agree)
    bool interrupt;     // an overflow raises the counter interrupt
    bool user, kernel;  // privilege levels it counts
};

struct cpu_state {
    counter gp[MAX_GP];
    counter fixed[MAX_FIXED];
    u64 global_ctrl, global_status, fixed_ctrl;
    u64 last_tsc;       // cycle-like counters advanced up to here
    u64 debugctl, ds_area, pebs_enable, lbr_select;
    u64 lbr_tos;
    u64 lbr_from[32], lbr_to[32];
    // What the next precise record holds (a test sets it).
    struct {
        u64 flags, ip, bp, sp, status, dla, dse, lat, real_ip, tsx_tuning;
    } pebs;
    unsigned long pebs_records;
    bool status_stuck;  // acknowledging clears nothing (a test sets it)
    unsigned long pmis; // counter interrupts raised
};

// A vendor's register set. Every hook returns true when it answered.
struct msr_set {
    const char *vendor;         // as the boot option names it
    const char *cpuid_vendor;   // the 12-byte CPUID vendor string
    bool (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
    bool (*read)(cpu_state &s, u32 msr, u64 *v);
    bool (*write)(cpu_state &s, u32 msr, u64 v);
    bool (*read_pmc)(cpu_state &s, u32 idx, u64 *v);
    // Recomputes each counter's enabled/what/code after a control write.
    void (*refresh)(cpu_state &s);
    // Records an overflow of gp counter i (or fixed i when fixed is set)
    // in the status; true when it is to interrupt.
    bool (*overflowed)(cpu_state &s, int i, bool fixed);
};

// Called by "hvsim=pmu": takes over the operations.
void install();
// Whether "hvsim=pmu" is on, and the processor it reports.
bool active();
const char *vendor();
u32 family();
u32 model();
u32 stepping();
// The counter geometry the Intel set reports (tests may change it before
// the PMU starts: the boot option "hvsim_pmu_geom=VERSION:GP:WIDTH:FIXED").
u32 arch_version();
u32 num_gp();
u32 counter_width();
u32 num_fixed();
u32 events_unavailable();       // CPUID 0xa EBX
u64 perf_capabilities();        // MSR 0x345 (0: the processor lacks it)

// This CPU's state (interrupts off while it is used).
cpu_state &state();
// Adds n events of `code` (event | umask << 8) to every counter of this CPU
// that counts it and is enabled, raising the interrupt on an overflow.
// Counts in user mode when `user` is set (else in the kernel).
void drive(u64 code, u64 n, bool user = false);
// Stops or restarts the clock of cycle-like counters (exact counts).
void set_clock(bool running);
// A taken branch: into the branch records while they are on, and into the
// branch trace buffer while tracing is on. lbr_flags are or-ed into the
// "from" register (format 3: bit 63 mispredicted).
void branch(u64 from, u64 to, u64 lbr_flags = 0);
// Brings cycle-like counters up to now and raises due interrupts.
void sync();
// Counter interrupts raised on a CPU.
unsigned long pmis(int cpu);
// Writes to an MSR on any CPU since boot, by the guest.
unsigned long writes(u32 msr);
void reset_counts();

// Helpers for vendor sets.
u64 width_mask();
// Adds n to one counter, raising the interrupt on an overflow.
void add(cpu_state &s, counter &c, int i, bool fixed, u64 n);
// Raises the counter interrupt as the LVTPC says (and masks the entry).
void raise_pmi(cpu_state &s);
// Writes a precise record for gp counter i when the debug store is set.
void pebs_record(cpu_state &s, int i);

} // namespace hvsim::pmu
