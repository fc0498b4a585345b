// The functional-fixed-hardware C-states on processors of our own making
// (through the MWAIT idle hardware table; no case executes MWAIT): which
// _CST registers the probe accepts on each CPU and what it records, the
// once-per-type message, the entry sequence, and the bus-master rules.
#include <tovra/ktest.h>
#include <tovra/cpumask.h>
#include <tovra/dynamic_debug.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <acpi/processor.h>
#include <x86/acpi.h>
#include <x86/cpufeature.h>
#include <x86/irqflags.h>
#include <x86/preempt.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include "../../../../drivers/idle/intel_idle.h"

namespace {

// C1: 2 sub-states, C2: 1, C3: 2, C4 and up: none.
constexpr u32 EDX5 = 0x00002120;
// Bit 0 stands for the MWAIT extensions and bit 1 for interrupt break-out: the "no extensions"
// case clears bit 0 (0x2), the "no interrupt break" case bit 1 (0x1), and both are refused.
constexpr u32 ECX5_BOTH = 0x3;

// The one record the fake callbacks share with the tests. The first fields are inputs a test sets,
// the later ones mostly what the callbacks saw. It has no lock: a test reads it after the call
// that filled it has returned.
struct fake_processor {
    struct cpuinfo_x86 c;
    u32 ecx5, edx5;
    int cpuid_cpu;          // where leaf 5 was last read, -1: never
    bool resched_at_monitor, saw_polling, resched_after_monitor;
    int monitors, mwaits;
    const void *monitored;
    u32 hint, ecx;
} fk;

const struct cpuinfo_x86 *fake_boot_cpu(void) { return &fk.c; }

void fake_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    *eax = *ebx = *ecx = *edx = 0;
    // Other leaves read as zeros, so cpuid_cpu tells exactly whether and where leaf 5 was asked
    // for.
    if (leaf == 5) {
        // The probe is expected to read the leaf on the CPU being probed, which need not be the
        // one the test runs on, hence the atomic store.
        __atomic_store_n(&fk.cpuid_cpu, smp_processor_id(), __ATOMIC_RELAXED);
        *eax = *ebx = 64;
        *ecx = fk.ecx5;
        *edx = fk.edx5;
    }
}

u64 fake_read_msr(u32) { return 0; }
void fake_write_msr(u32, u64) {}
void fake_mark_tsc_unstable(const char *) {}

// Stands in for arming the monitor, and can act as a reschedule that arrives at that very moment.
// What it samples here cannot be recovered once the entry function has returned.
void fake_monitor(const void *addr)
{
    fk.monitors++;
    fk.monitored = addr;
    fk.saw_polling = tsk_is_polling(current);
    if (fk.resched_at_monitor)
        set_tsk_need_resched(current);
    // Sampled last, so it covers both the flag set just above and one that another CPU set
    // meanwhile. The entry test derives the expected MWAIT count from it.
    fk.resched_after_monitor = need_resched();
}

// Returns at once instead of waiting, so the entry test needs no wake-up event.
void fake_mwait(u32 eax, u32 ecx)
{
    fk.mwaits++;
    fk.hint = eax;
    fk.ecx = ecx;
}

const struct intel_idle_hw fake_hw = {
    .boot_cpu = fake_boot_cpu,
    .cpuid = fake_cpuid,
    .read_msr = fake_read_msr,
    .write_msr = fake_write_msr,
    .monitor = fake_monitor,
    .mwait = fake_mwait,
    .mark_tsc_unstable = fake_mark_tsc_unstable,
};

// Holds ACPI_PROCESSOR_MAX_POWER entries for each possible CPU. The memory comes zeroed, which the
// check on other CPUs' slots relies on.
struct cstate_entry *alloc_table()
{
    return static_cast<struct cstate_entry *>(__alloc_percpu(
        ACPI_PROCESSOR_MAX_POWER * sizeof(struct cstate_entry), alignof(struct cstate_entry)));
}

// The fake processor installed, with a C-state table of the test's own
// (start-up gives one only to Intel processors) and the messages' record
// cleared; all put back after.
class fake_installed {
public:
    // The member initialisers below have already saved the live globals and allocated the table
    // when this body runs, so overwriting the globals here loses nothing.
    fake_installed(u8 vendor, int cpuid_level, u32 ecx5, u32 edx5)
    {
        memset(&fk, 0, sizeof(fk));
        // Starts from the real processor, so that fields the test does not choose stay plausible.
        // It is a copy: boot_cpu_data itself is not changed.
        fk.c = boot_cpu_data;
        fk.c.x86_vendor = vendor;
        fk.c.cpuid_level = cpuid_level;
        // The capabilities are an array of 32-bit words: the quotient picks the word, the
        // remainder the bit. With the bit clear, the entry sequence under test does not depend on
        // whether the real machine has it.
        fk.c.x86_capability[X86_FEATURE_CLFLUSH_MONITOR / 32] &=
            ~(1u << (X86_FEATURE_CLFLUSH_MONITOR % 32));
        fk.ecx5 = ecx5;
        fk.edx5 = edx5;
        // Zero, as memset left it, would be a valid CPU number.
        fk.cpuid_cpu = -1;
        intel_idle_hw = &fake_hw;
        cpu_cstate_entry = table_;
        // An earlier probe on this machine may have set bits here, and a type already marked would
        // not print its message again.
        mwait_supported = 0;
    }
    // The globals go back before the table is freed, so cpu_cstate_entry does not point at freed
    // memory. The free uses table_ and not the global, because some tests set the global to null
    // or to another table.
    ~fake_installed()
    {
        intel_idle_hw = saved_hw_;
        cpu_cstate_entry = saved_table_;
        mwait_supported = saved_supported_;
        free_percpu(table_);
    }
    // A copy would restore the globals twice and free the same table twice.
    fake_installed(const fake_installed &) = delete;
    fake_installed &operator=(const fake_installed &) = delete;

    struct cstate_entry *table() const { return table_; }

private:
    // These initialisers run in declaration order, before the constructor body. Turning them into
    // assignments after the body's writes would save the fake's values and put those back at the
    // end.
    const struct intel_idle_hw *saved_hw_ = intel_idle_hw;
    struct cstate_entry *saved_table_ = cpu_cstate_entry;
    unsigned long saved_supported_ = mwait_supported;
    struct cstate_entry *table_ = alloc_table();
};

// Builds the register as _CST would describe it. The tests vary three parts: the accepted cases
// have bit offset 2, access sizes 0 and 1 make an Intel processor skip the bus-master status check
// while 2 does not, and the address is the MWAIT hint.
struct acpi_power_register ffh_register(u8 bit_offset, u8 access_size, u32 hint)
{
    struct acpi_power_register r;
    memset(&r, 0, sizeof(r));
    r.descriptor = 0x82;
    r.length = 12;
    r.space_id = 0x7f;   // functional fixed hardware
    r.bit_width = 1;
    r.bit_offset = bit_offset;
    r.access_size = access_size;
    r.address = hint;
    return r;
}

struct acpi_processor_cx ffh_state(u8 type, u8 index, u32 hint)
{
    struct acpi_processor_cx cx;
    memset(&cx, 0, sizeof(cx));
    cx.type = type;
    cx.index = index;
    cx.address = hint;
    cx.entry_method = ACPI_CSTATE_FFH;
    // A marker: a probe that refuses the state must leave this text, an accepting one must replace
    // it.
    strcpy(cx.desc, "untouched");
    return cx;
}

// Restarts one character after each hit, so overlapping matches count too. No match gives 0.
int count_of(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = strstr(text, what); p; p = strstr(p + 1, what))
        n++;
    return n;
}

}  // namespace

// Start-up gave the table to Intel processors only.
KTEST(acpi_cstate, start_up_tables_only_intel)
{
    // Runs without fake_installed, so it looks at the pointer start-up really left.
    KEXPECT_EQ(cpu_cstate_entry != nullptr, boot_cpu_data.x86_vendor == X86_VENDOR_INTEL);
}

// Each register on each online CPU: the refusals leave the state without
// MWAIT arguments, an accepted one gets the hint, interrupt break-out and
// its description, read on the CPU it is for.
KTEST(acpi_cstate, probe_accepts_only_states_the_cpu_enters)
{
    // The hint's high digit plus one is the C-state, its low digit the sub-state, which must be
    // below that state's digit in edx5. Hint 0x21 is C3, sub-state 1; digit 3 of 0x2120 is 2, so
    // it is accepted. Hint 0x11 is C2, sub-state 1; digit 2 is 1, so it is refused. Hint 0x70
    // would be C8, refused although edx5 has all bits set.
    static const struct {
        const char *what;
        bool table;
        int cpuid_level;
        u8 vendor, bit_offset, access_size, index;
        u32 hint, ecx5, edx5;
        int ret;
        // Expected on refusals as well: the C4 case with access size 0 returns -1 and still has
        // the flag set.
        u8 bm_sts_skip;
    } cases[] = {
        { "no table", false, 0xd, X86_VENDOR_INTEL, 2, 2, 1, 0x10, ECX5_BOTH, EDX5, -1, 0 },
        { "CPUID ends at 4", true, 4, X86_VENDOR_INTEL, 2, 2, 1, 0x10, ECX5_BOTH, EDX5, -1, 0 },
        { "bit offset 1", true, 0xd, X86_VENDOR_INTEL, 1, 2, 1, 0x10, ECX5_BOTH, EDX5, -1, 0 },
        { "bit offset 0", true, 0xd, X86_VENDOR_INTEL, 0, 2, 1, 0x10, ECX5_BOTH, EDX5, -1, 0 },
        { "index past the table", true, 0xd, X86_VENDOR_INTEL, 2, 2, 8, 0x10, ECX5_BOTH, EDX5, -1, 0 },
        { "C2 sub-state 1 of 1", true, 0xd, X86_VENDOR_INTEL, 2, 2, 1, 0x11, ECX5_BOTH, EDX5, -1, 0 },
        { "C4 has none", true, 0xd, X86_VENDOR_INTEL, 2, 2, 2, 0x30, ECX5_BOTH, EDX5, -1, 0 },
        { "type past C7", true, 0xd, X86_VENDOR_INTEL, 2, 2, 2, 0x70, ECX5_BOTH, 0xffffffff, -1, 0 },
        { "no extensions", true, 0xd, X86_VENDOR_INTEL, 2, 2, 1, 0x10, 0x2, EDX5, -1, 0 },
        { "no interrupt break", true, 0xd, X86_VENDOR_INTEL, 2, 2, 1, 0x10, 0x1, EDX5, -1, 0 },
        { "C2", true, 5, X86_VENDOR_INTEL, 2, 2, 1, 0x10, ECX5_BOTH, EDX5, 0, 0 },
        { "C1 sub-state 1", true, 0xd, X86_VENDOR_INTEL, 2, 2, 0, 0x01, ECX5_BOTH, EDX5, 0, 0 },
        { "C3 sub-state 1", true, 0xd, X86_VENDOR_INTEL, 2, 2, 7, 0x21, ECX5_BOTH, EDX5, 0, 0 },
        { "C3, bus master unchecked", true, 0xd, X86_VENDOR_INTEL, 2, 1, 2, 0x20, ECX5_BOTH, EDX5, 0, 1 },
        { "refused, bus master unchecked", true, 0xd, X86_VENDOR_INTEL, 2, 0, 2, 0x30, ECX5_BOTH, EDX5, -1, 1 },
        { "not Intel, bus master unchecked", true, 0xd, X86_VENDOR_AMD, 2, 1, 2, 0x20, ECX5_BOTH, EDX5, 0, 0 },
    };
    // A CPU that is not there cannot run the check.
    {
        fake_installed fake(X86_VENDOR_INTEL, 0xd, ECX5_BOTH, EDX5);
        struct acpi_power_register reg = ffh_register(2, 2, 0x10);
        struct acpi_processor_cx cx = ffh_state(2, 1, 0x10);
        // NR_CPUS is one past the highest possible CPU number.
        KEXPECT_EQ(acpi_processor_ffh_cstate_probe(NR_CPUS, &cx, &reg), -1);
        int absent;
        for_each_possible_cpu(absent) {
            if (!cpu_online(absent))
                KEXPECT_EQ(acpi_processor_ffh_cstate_probe(absent, &cx, &reg), -1, "CPU %d", absent);
        }
        // Still -1: none of these probes got as far as reading leaf 5 on some other CPU instead.
        KEXPECT_EQ(fk.cpuid_cpu, -1);
    }
    int cpu;
    for_each_online_cpu(cpu) {
        for (const auto &t : cases) {
            // A new fixture for each case and CPU, so neither a slot nor the record carries over
            // from the case before.
            fake_installed fake(t.vendor, t.cpuid_level, t.ecx5, t.edx5);
            if (!t.table)
                cpu_cstate_entry = nullptr;
            struct cstate_entry *slot = nullptr;
            // Index 8 lies past the table. The slot then stays null, so the test itself does not
            // write out of bounds either.
            if (t.table && t.index < ACPI_PROCESSOR_MAX_POWER) {
                slot = &per_cpu_ptr(fake.table(), cpu)[t.index];
                // Neither a hint in the table nor zero, so a slot the probe wrote or cleared can
                // be told from one it left alone.
                slot->eax = 0xdead;
                slot->ecx = 0xbeef;
            }
            struct acpi_power_register reg = ffh_register(t.bit_offset, t.access_size, t.hint);
            // The type is 2 whatever the hint says. The cases for C1 and C3 pass all the same, so
            // acceptance must follow the hint and not this field.
            struct acpi_processor_cx cx = ffh_state(2, t.index, t.hint);

            KEXPECT_EQ(acpi_processor_ffh_cstate_probe(cpu, &cx, &reg), t.ret, "%s, CPU %d", t.what, cpu);
            KEXPECT_EQ(cx.bm_sts_skip, t.bm_sts_skip, "%s, CPU %d", t.what, cpu);
            if (t.ret == 0) {
                // As large as the field it is compared with, so a long text would be cut at the
                // same place in both.
                char desc[ACPI_CX_DESC_LEN];
                snprintf(desc, sizeof(desc), "ACPI FFH INTEL MWAIT 0x%x", t.hint);
                KEXPECT_EQ(strcmp(cx.desc, desc), 0, "%s, CPU %d: %s", t.what, cpu, cx.desc);
                KEXPECT_EQ(fk.cpuid_cpu, cpu, "%s: the check ran elsewhere", t.what);
                KEXPECT_EQ(slot->eax, t.hint, "%s, CPU %d", t.what, cpu);
                // Bit 0 of MWAIT's ECX argument lets an interrupt end the wait even while
                // interrupts are masked.
                KEXPECT_EQ(slot->ecx, 1u, "%s, CPU %d", t.what, cpu);
            } else {
                KEXPECT_EQ(strcmp(cx.desc, "untouched"), 0, "%s, CPU %d: %s", t.what, cpu, cx.desc);
                // Refused once the checks before the CPU's own ran: cleared.
                if (slot && fk.cpuid_cpu >= 0) {
                    // A case refused before leaf 5 was read leaves cpuid_cpu at -1 and is not
                    // judged here; its slot may still hold the marker values.
                    KEXPECT_EQ(slot->eax, 0u, "%s, CPU %d", t.what, cpu);
                    KEXPECT_EQ(slot->ecx, 0u, "%s, CPU %d", t.what, cpu);
                }
            }
            // Other CPUs' slots are theirs.
            int other;
            // Only the probed CPU's slot was given marker values, so a non-zero eax in another one
            // can come only from the probe.
            for_each_online_cpu(other) {
                if (other != cpu && t.table && t.index < ACPI_PROCESSOR_MAX_POWER)
                    KEXPECT_EQ(per_cpu_ptr(fake.table(), other)[t.index].eax, 0u,
                               "%s, CPU %d wrote CPU %d's slot", t.what, cpu, other);
            }
        }
    }
}

// "Monitor-Mwait ..." once per MWAIT type, whichever CPU or state index
// asks again; a refused state says nothing.
KTEST(acpi_cstate, message_once_per_type)
{
    fake_installed fake(X86_VENDOR_INTEL, 0xd, ECX5_BOTH, EDX5);
    // Arrays, because the call takes a plain char pointer, which a string literal does not convert
    // to.
    char on[] = "module cstate +p", off[] = "module cstate -p";
    // At least one debug message must have been switched on, or the counts of 1 below could not be
    // reached. It stands before the console level is changed.
    KASSERT(ddebug_exec_queries(on, nullptr) >= 1);
    int saved_level = console_loglevel;
    // The console prints levels below this number, and debug messages have level 7.
    console_loglevel = 8;
    const char *text;
    {
        // The block keeps the capture alive while text is searched.
        ktest_console_capture cap;
        struct acpi_power_register reg = ffh_register(2, 2, 0);
        // Hint 0x10 comes twice, and 0x20 and 0x21 are two sub-states of C3 under different
        // indexes. With the CPU loop outside, an accepted type is asked for at least twice per CPU
        // and may still print once. Hint 0x30 is the refused C4.
        static const struct {
            u8 type, index;
            u32 hint;
        } probes[] = {
            { 2, 1, 0x10 }, { 2, 1, 0x10 }, { 3, 2, 0x20 }, { 3, 3, 0x21 }, { 4, 4, 0x30 },
        };
        int cpu;
        for_each_online_cpu(cpu) {
            for (const auto &p : probes) {
                struct acpi_processor_cx cx = ffh_state(p.type, p.index, p.hint);
                reg.address = p.hint;
                acpi_processor_ffh_cstate_probe(cpu, &cx, &reg);
            }
        }
        text = cap.finish();
        KEXPECT_EQ(count_of(text, "Monitor-Mwait will be used to enter C-2 state\n"), 1, "%s", text);
        KEXPECT_EQ(count_of(text, "Monitor-Mwait will be used to enter C-3 state\n"), 1, "%s", text);
        KEXPECT_EQ(count_of(text, "Monitor-Mwait will be used to enter C-4 state"), 0, "%s", text);
    }
    console_loglevel = saved_level;
    ddebug_exec_queries(off, nullptr);
    // Bit n stands for type Cn, so this is 0xc; bit 4 stays clear because C4 was refused. The
    // fixture is still in place, so this is the value the probes built up.
    KEXPECT_EQ(mwait_supported, (1ul << 2) | (1ul << 3));
}

// MWAIT with this CPU's arguments for the state's index on the thread's
// flag word, polling meanwhile; a reschedule pending before or at the
// monitor skips what follows and is folded into the preemption count.
KTEST(acpi_cstate, enter_waits_unless_a_reschedule_is_pending)
{
    static const struct {
        const char *what;
        bool pending_before, pending_at_monitor;
        int monitors;
    } cases[] = {
        { "nothing pending", false, false, 1 },
        { "pending before", true, false, 0 },
        { "pending at the monitor", false, true, 1 },
    };
    for (const auto &t : cases) {
        fake_installed fake(X86_VENDOR_INTEL, 0xd, ECX5_BOTH, EDX5);
        struct acpi_processor_cx cx = ffh_state(3, 5, 0x21);
        // Preemption goes off first, so the CPU number read below stays right and the slot filled
        // is the one the entry function will look up.
        preempt_disable();
        local_irq_disable();
        int cpu = smp_processor_id();
        // Filled by hand, without a probe. Slots other than index 5 are zero, so an entry that
        // used the wrong index or CPU would show up as a zero hint.
        per_cpu_ptr(fake.table(), cpu)[5] = { 0x21, 1 };
        fk.resched_at_monitor = t.pending_at_monitor;
        // Set with interrupts already off: otherwise the return from an interrupt could act on the
        // flag and clear it before the call below.
        if (t.pending_before)
            set_tsk_need_resched(current);
        acpi_processor_ffh_cstate_enter(&cx);
        // All three are read while interrupts and preemption are still off. Once preemption is
        // enabled, a pending reschedule may run and clear them.
        bool polling_after = tsk_is_polling(current);
        bool folded = test_preempt_need_resched();
        bool resched = need_resched();
        local_irq_enable();
        preempt_enable();

        // Another CPU may make this one reschedule at any time: only a
        // reschedule the monitor did not see lets MWAIT run.
        if (!t.pending_before && !t.pending_at_monitor && !fk.monitors)
            continue;
        KEXPECT_EQ(fk.monitors, t.monitors, "%s", t.what);
        // Derived from the record and not from the table, since another CPU's reschedule can
        // arrive in the "nothing pending" case too. Undisturbed, the three cases give 1, 0 and 0.
        KEXPECT_EQ(fk.mwaits, fk.monitors && !fk.resched_after_monitor ? 1 : 0, "%s", t.what);
        KEXPECT(!polling_after, "%s: still polling", t.what);
        if (fk.monitors) {
            KEXPECT(fk.saw_polling, "%s: not polling at the monitor", t.what);
            // Another CPU asks for a reschedule by writing this word, and that write is what ends
            // a real MWAIT.
            KEXPECT_EQ(fk.monitored, (const void *)&current_thread_info()->flags, "%s", t.what);
        }
        if (fk.mwaits) {
            KEXPECT_EQ(fk.hint, 0x21u, "%s", t.what);
            KEXPECT_EQ(fk.ecx, 1u, "%s", t.what);
        }
        // Conditional, because a reschedule is not certain in the "nothing pending" case; if one
        // is there, it must be folded.
        if (resched)
            KEXPECT(folded, "%s: the reschedule was not folded", t.what);
        if (t.pending_before || t.pending_at_monitor)
            KEXPECT(resched, "%s", t.what);
    }
}

// bm_check: one CPU online or an Intel processor; bm_control cleared only
// on the Intel processors that need no arbiter switch for C3.
KTEST(acpi_cstate, bus_master_rules)
{
    // The pairs sit on the edges of the rules. Intel family 6 changes at model 15 (14 keeps
    // bm_control, 15 clears it), and family 16 clears it while family 15, model 4 does not. AMD
    // with family 6, model 15 shows that the vendor counts, and AMD with one CPU online that
    // bm_check does not need Intel.
    static const struct {
        u8 vendor, family, model;
        unsigned int online;
        u8 bm_check, bm_control;
    } cases[] = {
        { X86_VENDOR_INTEL, 6, 15, 4, 1, 0 },  { X86_VENDOR_INTEL, 6, 14, 4, 1, 1 },
        { X86_VENDOR_INTEL, 6, 42, 1, 1, 0 },  { X86_VENDOR_INTEL, 15, 4, 2, 1, 1 },
        { X86_VENDOR_INTEL, 16, 0, 2, 1, 0 },  { X86_VENDOR_INTEL, 5, 20, 2, 1, 1 },
        { X86_VENDOR_AMD, 16, 2, 1, 1, 1 },    { X86_VENDOR_AMD, 6, 15, 2, 0, 1 },
        { X86_VENDOR_CENTAUR, 6, 15, 32, 0, 1 }, { X86_VENDOR_AMD, 21, 1, 4, 0, 1 },
    };
    for (const auto &t : cases) {
        struct cpuinfo_x86 c = boot_cpu_data;
        c.x86_vendor = t.vendor;
        c.x86 = t.family;
        c.x86_model = t.model;
        struct acpi_processor_flags f;
        memset(&f, 0, sizeof(f));
        // Starts as the opposite of the expected value, so the function has to write the flag in
        // both directions; leaving it alone fails.
        f.bm_check = !t.bm_check;
        f.bm_control = 1;
        // A neighbouring flag, set to show that the function writes no others.
        f.power = 1;
        // The CPU count is passed in, so the cases do not depend on how many CPUs this machine has
        // online.
        acpi_cstate::bm_check(&f, &c, t.online);
        KEXPECT_EQ(f.bm_check, t.bm_check, "vendor %u family %u model %u, %u online", t.vendor,
                   t.family, t.model, t.online);
        KEXPECT_EQ(f.bm_control, t.bm_control, "vendor %u family %u model %u, %u online",
                   t.vendor, t.family, t.model, t.online);
        KEXPECT_EQ(f.power, 1, "other flags changed");
    }
    // The processor and CPU count the machine has.
    struct acpi_processor_flags f;
    memset(&f, 0, sizeof(f));
    acpi_processor_power_init_bm_check(&f, smp_processor_id());
    KEXPECT_EQ(f.bm_check,
               num_online_cpus() == 1 || cpu_data(smp_processor_id()).x86_vendor == X86_VENDOR_INTEL);
}

// Without the table nothing probes; the exit frees it.
KTEST(acpi_cstate, exit_drops_the_table)
{
    fake_installed fake(X86_VENDOR_INTEL, 0xd, ECX5_BOTH, EDX5);
    // ffh_cstate_exit frees whatever the global points at. Given the fixture's own table, the
    // fixture's destructor would free it a second time.
    cpu_cstate_entry = alloc_table();
    KASSERT(cpu_cstate_entry);
    ffh_cstate_exit();
    KEXPECT(!cpu_cstate_entry);
    struct acpi_power_register reg = ffh_register(2, 2, 0x10);
    struct acpi_processor_cx cx = ffh_state(2, 1, 0x10);
    KEXPECT_EQ(acpi_processor_ffh_cstate_probe(0, &cx, &reg), -1);
    // The refusal came from the missing table, before the CPU was asked anything.
    KEXPECT_EQ(fk.cpuid_cpu, -1);
}
