// The local APIC. Register sequences run against a fake APIC (a driver
// whose read and write reach an array) with interrupts off, so that a case
// can set up broken or unusual hardware; the vectors and the timer run on
// the machine's own APIC.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/interrupt.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/ioport.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>
#include <x86/irq_vectors.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include "lapic_internal.h"

namespace {

// The registers of a fake APIC, and how it departs from a real one.
struct fake_lapic {
    u32 regs[APIC_SIZE / 4];
    bool lvr_writable;      // broken: the version register takes writes
    bool id_readonly;       // broken: the ID register ignores writes
    bool eoi_clears_isr;    // an EOI ends the highest vector in service
    u32 esr_pending;        // errors latched into ESR by the next write
    unsigned int eois;
    struct { u32 reg, val; } log[64];
    unsigned int nlog;
};

fake_lapic fake_regs;

u32 &reg(u32 r) { return fake_regs.regs[r / 4]; }

u32 fake_read(u32 r)
{
    return reg(r);
}

void fake_write(u32 r, u32 v)
{
    if (fake_regs.nlog < ARRAY_SIZE(fake_regs.log))
        fake_regs.log[fake_regs.nlog++] = { r, v };
    switch (r) {
    case APIC_LVR:
        if (fake_regs.lvr_writable)
            reg(r) = v;
        return;
    case APIC_ID:
        if (!fake_regs.id_readonly)
            reg(r) = v;
        return;
    case APIC_EOI:
        fake_regs.eois++;
        if (fake_regs.eoi_clears_isr) {
            for (int i = APIC_ISR_NR - 1; i >= 0; i--) {
                u32 &isr = reg(APIC_ISR + i * 0x10);
                if (isr) {
                    isr &= ~(1u << (31 - __builtin_clz(isr)));
                    break;
                }
            }
        }
        return;
    case APIC_ESR:
        reg(r) = fake_regs.esr_pending;
        fake_regs.esr_pending = 0;
        return;
    default:
        reg(r) = v;
    }
}

// Installs a copy of the current driver whose register access reaches
// fake_regs, with interrupts off; the fake starts as an integrated xAPIC
// (version 0x14) with five LVT entries and this CPU's APIC id. The other
// CPUs are parked meanwhile: they would end their interrupts into the fake.
class fake_apic_fixture {
public:
    fake_apic_fixture() : flags_(arch_local_irq_save()), saved_(apic)
    {
        u32 id = apic_read(APIC_ID);
        memset(&fake_regs, 0, sizeof(fake_regs));
        reg(APIC_ID) = id;
        reg(APIC_LVR) = 0x00040014;
        drv_ = *apic;
        drv_.read = fake_read;
        drv_.write = fake_write;
        drv_.eoi_write = fake_write;
        apic = &drv_;
    }
    ~fake_apic_fixture()
    {
        apic = saved_;
        arch_local_irq_restore(flags_);
    }
    struct apic &driver() { return drv_; }
    fake_apic_fixture(const fake_apic_fixture &) = delete;
    fake_apic_fixture &operator=(const fake_apic_fixture &) = delete;

private:
    ktest_other_cpus_parked park_;
    unsigned long flags_;
    struct apic *saved_;
    struct apic drv_;
};

// The value of the n-th write to r in the log, or ~0 when there is none.
u32 nth_write(u32 r, unsigned int n)
{
    for (unsigned int i = 0; i < fake_regs.nlog; i++)
        if (fake_regs.log[i].reg == r && n-- == 0)
            return fake_regs.log[i].val;
    return ~0u;
}

unsigned int writes_to(u32 r)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < fake_regs.nlog; i++)
        n += fake_regs.log[i].reg == r;
    return n;
}

} // namespace

KTEST(lapic, verify_accepts_only_real_registers)
{
    static const struct {
        const char *what;
        u32 lvr;
        bool lvr_writable, id_readonly;
        int expect;
    } cases[] = {
        { "xAPIC", 0x00050014, false, false, 1 },
        { "82489DX (maxlvt taken as 2)", 0x00000001, false, false, 1 },
        { "version 0x00", 0x00050000, false, false, 0 },
        { "version 0xff", 0x000500ff, false, false, 0 },
        { "maxlvt 0", 0x00000014, false, false, 0 },
        { "maxlvt 1", 0x00010014, false, false, 0 },
        { "maxlvt 2", 0x00020014, false, false, 1 },
        { "maxlvt 0xff", 0x00ff0014, false, false, 0 },
        { "writable version register", 0x00050014, true, false, 0 },
        { "read-only ID register", 0x00050014, false, true, 0 },
    };
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        u32 id = reg(APIC_ID);
        reg(APIC_LVR) = c.lvr;
        fake_regs.lvr_writable = c.lvr_writable;
        fake_regs.id_readonly = c.id_readonly;
        KEXPECT_EQ(verify_local_APIC(), c.expect, "%s", c.what);
        // The probe leaves the ID as it found it.
        KEXPECT_EQ(reg(APIC_ID), id, "%s", c.what);
    }
    // And the machine's own APIC is real.
    irq_guard g;
    KEXPECT_EQ(verify_local_APIC(), 1);
}

KTEST(lapic, clear_masks_what_the_apic_has)
{
    static const struct {
        int maxlvt;
        bool pc, thmr, cmci;    // entries that must end masked
    } cases[] = {
        { 3, false, false, false },
        { 4, true, false, false },
        { 5, true, true, false },
        { 6, true, true, true },
    };
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        reg(APIC_LVR) = ((u32)c.maxlvt << 16) | 0x14;
        static const u32 all_lvt[] = { APIC_LVTT, APIC_LVT0, APIC_LVT1, APIC_LVTERR,
                                       APIC_LVTPC, APIC_LVTTHMR, APIC_LVTCMCI };
        for (u32 r : all_lvt)
            reg(r) = 0x40;
        clear_local_APIC();
        // The error entry gets a vector before anything is masked.
        KEXPECT(fake_regs.nlog > 0 && fake_regs.log[0].reg == APIC_LVTERR &&
                fake_regs.log[0].val == (ERROR_APIC_VECTOR | APIC_LVT_MASKED),
                "maxlvt %d: first write %#x=%#x", c.maxlvt, fake_regs.log[0].reg,
                fake_regs.log[0].val);
        static const u32 always[] = { APIC_LVTT, APIC_LVT0, APIC_LVT1, APIC_LVTERR };
        for (u32 r : always)
            KEXPECT_EQ(reg(r), (u32)APIC_LVT_MASKED, "maxlvt %d reg %#x", c.maxlvt, r);
        // Masked first, vector kept, before the plain mask value.
        KEXPECT_EQ(nth_write(APIC_LVT0, 0), 0x40u | APIC_LVT_MASKED, "maxlvt %d", c.maxlvt);
        KEXPECT_EQ(reg(APIC_LVTPC), c.pc ? (u32)APIC_LVT_MASKED : 0x40u, "maxlvt %d", c.maxlvt);
        KEXPECT_EQ(reg(APIC_LVTTHMR), c.thmr ? 0x40u | APIC_LVT_MASKED : 0x40u,
                   "maxlvt %d", c.maxlvt);
        KEXPECT_EQ(reg(APIC_LVTCMCI), c.cmci ? 0x40u | APIC_LVT_MASKED : 0x40u,
                   "maxlvt %d", c.maxlvt);
        KEXPECT_EQ(writes_to(APIC_ESR), c.maxlvt > 3 ? 1u : 0u, "maxlvt %d", c.maxlvt);
    }
}

KTEST(lapic, setup_programs_the_calling_cpu)
{
    static const struct {
        int pic_mode;
        u32 lvt0_before, lvt0_after;
    } cases[] = {
        // The boot CPU passes ExtINT through when LINT0 was open...
        { 0, APIC_DM_EXTINT, APIC_DM_EXTINT },
        // ...keeps it masked when the firmware masked it...
        { 0, APIC_DM_EXTINT | APIC_LVT_MASKED, APIC_DM_EXTINT | APIC_LVT_MASKED },
        // ...and always opens it when the board starts in PIC mode.
        { 1, APIC_DM_EXTINT | APIC_LVT_MASKED, APIC_DM_EXTINT },
    };
    KASSERT(smp_processor_id() == 0);
    int saved_pic_mode = pic_mode;
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        pic_mode = c.pic_mode;
        reg(APIC_TASKPRI) = 0x12345;
        reg(APIC_SPIV) = APIC_SPIV_FOCUS_DISABLED | 0x0f;
        reg(APIC_LVT0) = c.lvt0_before;
        // Three vectors left in service in one ISR word, one in another.
        reg(APIC_ISR + 0x70) = 0x80000003;
        reg(APIC_ISR + 0x30) = 0x00010000;
        fake_regs.eoi_clears_isr = true;
        setup_local_APIC();
        KEXPECT_EQ(fake_regs.eois, 4u, "pic_mode %d", c.pic_mode);
        KEXPECT_EQ(reg(APIC_ISR + 0x70) | reg(APIC_ISR + 0x30), 0u);
        KEXPECT_EQ(reg(APIC_TASKPRI), 0x12300u);
        KEXPECT_EQ(reg(APIC_SPIV), (u32)(APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR));
        KEXPECT_EQ(reg(APIC_LVT0), c.lvt0_after, "pic_mode %d before %#x", c.pic_mode,
                   c.lvt0_before);
        KEXPECT_EQ(reg(APIC_LVT1), (u32)APIC_DM_NMI);
        KEXPECT_EQ(reg(APIC_DFR), APIC_DFR_FLAT);
        KEXPECT_EQ(GET_APIC_LOGICAL_ID(reg(APIC_LDR)), 1u);
    }
    pic_mode = saved_pic_mode;
}

// An APIC that keeps requesting and never ends what is in service must not
// hold start-up: set-up gives up past 256 EOIs.
KTEST(lapic, setup_gives_up_on_interrupts_that_never_end)
{
    fake_apic_fixture fix;
    for (int i = 0; i < APIC_ISR_NR; i++)
        reg(APIC_ISR + i * 0x10) = ~0u;
    reg(APIC_IRR) = 1u << 5;
    setup_local_APIC();
    KEXPECT_EQ(fake_regs.eois, 512u);
    KEXPECT_EQ(reg(APIC_SPIV) & APIC_SPIV_APIC_ENABLED, (u32)APIC_SPIV_APIC_ENABLED);
}

KTEST(lapic, end_of_setup_enables_error_reporting)
{
    static const struct {
        const char *what;
        u32 lvr;
        int disable_esr;
        u32 lvterr;
    } cases[] = {
        { "xAPIC", 0x00040014, 0, ERROR_APIC_VECTOR },
        { "driver keeps ESR off", 0x00040014, 1, APIC_LVT_MASKED },
        { "82489DX has no ESR", 0x00000001, 0, APIC_LVT_MASKED },
    };
    int saved_active = apic_pm_state.active;
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        fix.driver().disable_esr = c.disable_esr;
        reg(APIC_LVR) = c.lvr;
        reg(APIC_LVTERR) = APIC_LVT_MASKED;
        reg(APIC_LVTT) = APIC_LVT_TIMER_PERIODIC;
        apic_pm_state.active = 0;
        end_local_APIC_setup();
        KEXPECT_EQ(reg(APIC_LVTERR), c.lvterr, "%s", c.what);
        // The timer stays silent until its device programs it.
        KEXPECT_EQ(reg(APIC_LVTT),
                   (u32)(APIC_LVT_TIMER_PERIODIC | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR), "%s",
                   c.what);
        KEXPECT_EQ(apic_pm_state.active, 1, "%s", c.what);
    }
    apic_pm_state.active = saved_active;
}

KTEST(lapic, virtual_wire_without_smp_configuration)
{
    int saved = smp_found_config;
    {
        fake_apic_fixture fix;
        smp_found_config = 1;
        reg(APIC_SPIV) = 0x0f;
        init_bsp_APIC();
        KEXPECT_EQ(fake_regs.nlog, 0u, "an SMP configuration routes the legacy lines");
    }
    {
        fake_apic_fixture fix;
        smp_found_config = 0;
        reg(APIC_SPIV) = 0x0f;
        reg(APIC_LVT0) = APIC_LVT_MASKED;
        init_bsp_APIC();
        bool p4 = boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15;
        KEXPECT_EQ(reg(APIC_SPIV), (u32)(APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR |
                                         (p4 ? 0 : APIC_SPIV_FOCUS_DISABLED)));
        KEXPECT_EQ(reg(APIC_LVT0), (u32)APIC_DM_EXTINT);
        KEXPECT_EQ(reg(APIC_LVT1), (u32)APIC_DM_NMI);
    }
    smp_found_config = saved;
}

KTEST(lapic, disconnect_returns_to_virtual_wire)
{
    static const struct {
        int virt_wire_setup;
        u32 lvt0, lvt1, lvt0_after, lvt1_after;
    } cases[] = {
        // Vector and bit 11 stay; delivery, status, polarity, remote IRR,
        // trigger and mask go; ExtINT/NMI with bits 12 and 14 come.
        { 0, 0x0001a7f5, 0x0001a7f5, 0x000057f5, 0x000054f5 },
        { 0, 0x00010830, 0x00000830, 0x00005f30, 0x00005c30 },
        // The IO-APIC carries ExtINT: LINT0 is masked.
        { 1, 0x00000700, 0x00010400, APIC_LVT_MASKED, 0x00005400 },
    };
    int saved_pic_mode = pic_mode;
    pic_mode = 0;
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        reg(APIC_SPIV) = 0x2ff;
        reg(APIC_LVT0) = c.lvt0;
        reg(APIC_LVT1) = c.lvt1;
        disconnect_bsp_APIC(c.virt_wire_setup);
        KEXPECT_EQ(reg(APIC_SPIV), 0x30fu);
        KEXPECT_EQ(reg(APIC_LVT0), c.lvt0_after, "lvt0 %#x setup %d", c.lvt0, c.virt_wire_setup);
        KEXPECT_EQ(reg(APIC_LVT1), c.lvt1_after, "lvt1 %#x", c.lvt1);
    }
    pic_mode = saved_pic_mode;
}

KTEST(lapic, extended_lvt_offsets_are_reserved_per_vector)
{
    atomic_t saved[APIC_EILVT_NR_MAX];
    memcpy(saved, eilvt_offsets, sizeof(saved));
    for (int i = 0; i < APIC_EILVT_NR_MAX; i++)
        atomic_set(&eilvt_offsets[i], 0);

    fake_apic_fixture fix;
    // Entries start masked, as after reset; this CPU's entry 2 is in use by
    // a vector nobody reserved.
    for (int i = 0; i < APIC_EILVT_NR_MAX; i++)
        reg(APIC_EILVTn(i)) = APIC_EILVT_MASKED;
    reg(APIC_EILVTn(2)) = 0xe0;
    static const struct {
        u8 offset, vector, msg_type, mask;
        int ret;
        u32 reg_after;  // the entry's register afterwards
    } steps[] = {
        { 4, 0x20, APIC_EILVT_MSG_FIX, 0, -EINVAL, 0 },
        { 1, 0xf9, APIC_EILVT_MSG_FIX, 0, 0, 0xf9 },
        { 1, 0xf8, APIC_EILVT_MSG_FIX, 0, -EINVAL, 0xf9 },
        { 1, 0xf9, APIC_EILVT_MSG_NMI, 0, -EINVAL, 0xf9 },
        // The bare mask is always allowed on a reserved offset...
        { 1, 0, 0, 1, 0, APIC_EILVT_MASKED },
        // ...and frees it for another vector.
        { 1, 0xf8, APIC_EILVT_MSG_FIX, 0, 0, 0xf8 },
        { 2, 0xf0, APIC_EILVT_MSG_FIX, 0, -EBUSY, 0xe0 },
    };
    for (const auto &s : steps) {
        KEXPECT_EQ(setup_APIC_eilvt(s.offset, s.vector, s.msg_type, s.mask), s.ret,
                   "offset %u vector %#x", s.offset, s.vector);
        if (s.offset < APIC_EILVT_NR_MAX)
            KEXPECT_EQ(reg(APIC_EILVTn(s.offset)), s.reg_after, "offset %u vector %#x",
                       s.offset, s.vector);
    }
    memcpy(eilvt_offsets, saved, sizeof(saved));
}

namespace {

// The processor registry as start-up left it, restored at the end.
class registry_fixture {
public:
    registry_fixture()
        : present_(*cpu_present_mask), map_(phys_cpu_present_map), nproc_(num_processors),
          ndis_(disabled_cpus), maxid_(max_physical_apicid), disabled_id_(disabled_cpu_apicid)
    {
        memcpy(version_, apic_version, sizeof(version_));
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            apicid_[cpu] = per_cpu(x86_cpu_to_apicid, cpu);
            bios_[cpu] = per_cpu(x86_bios_cpu_apicid, cpu);
            logical_[cpu] = per_cpu(x86_cpu_to_logical_apicid, cpu);
        }
        // As the firmware tables find it: only the boot CPU present.
        init_cpu_present(cpumask_of(0));
        physids_clear(phys_cpu_present_map);
        num_processors = disabled_cpus = 0;
        disabled_cpu_apicid = BAD_APICID;
    }
    ~registry_fixture()
    {
        init_cpu_present(&present_);
        phys_cpu_present_map = map_;
        num_processors = nproc_;
        disabled_cpus = ndis_;
        max_physical_apicid = maxid_;
        disabled_cpu_apicid = disabled_id_;
        memcpy(apic_version, version_, sizeof(version_));
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            per_cpu(x86_cpu_to_apicid, cpu) = apicid_[cpu];
            per_cpu(x86_bios_cpu_apicid, cpu) = bios_[cpu];
            per_cpu(x86_cpu_to_logical_apicid, cpu) = logical_[cpu];
        }
    }

private:
    struct cpumask present_;
    physid_mask_t map_;
    unsigned int nproc_, ndis_, maxid_;
    int disabled_id_;
    // Off the stack; one fixture at a time.
    static int version_[MAX_LOCAL_APIC];
    u16 apicid_[NR_CPUS], bios_[NR_CPUS];
    int logical_[NR_CPUS];
};
int registry_fixture::version_[MAX_LOCAL_APIC];

} // namespace

// Firmware tables list processors in any order and may list more than the
// possible CPUs: the boot CPU is always CPU 0 and always finds a slot.
KTEST(lapic, processors_from_the_tables)
{
    // The registry's records of CPUs 1-3 are rewritten here: with those CPUs
    // running, an IPI meant for one would go astray. The one-CPU runs cover it.
    if (num_online_cpus() > 1)
        return;
    KASSERT(nr_cpu_ids == 4, "the runner marks four CPUs possible");
    const int b = (int)boot_cpu_physical_apicid;
    KASSERT(b < 0x10);
    // APIC ids other than the boot CPU's.
    const int o1 = b + 0x11, o2 = b + 0x12, o3 = b + 0x13, o4 = b + 0x14, o5 = b + 0x15;
    static const int end = -100;
    const struct {
        const char *what;
        int disabled_id;
        int ids[7];
        int want[7];
        unsigned int disabled;
    } seqs[] = {
        { "boot CPU first", BAD_APICID, { b, o1, o2, o3, end }, { 0, 1, 2, 3 }, 0 },
        { "boot CPU last still fits", BAD_APICID, { o1, o2, o3, b, end }, { 1, 2, 3, 0 }, 0 },
        { "a fourth other keeps the slot for the boot CPU", BAD_APICID,
          { o1, o2, o3, o4, b, o5, end }, { 1, 2, 3, -ENODEV, 0, -EINVAL }, 2 },
        { "disable_cpu_apicid", o2, { b, o1, o2, o3, end }, { 0, 1, -ENODEV, 2 }, 1 },
        { "the running CPU cannot be disabled", b, { b, o1, end }, { 0, 1 }, 0 },
        { "an id beyond the APIC range", BAD_APICID, { b, 300, o1, end }, { 0, -EINVAL, 1 }, 1 },
        // A second entry for one APIC is no processor: it takes no number
        // and leaves the next CPU its slot.
        { "an APIC listed twice", BAD_APICID, { b, o1, o1, o2, o3, end }, { 0, 1, -EINVAL, 2, 3 },
          0 },
        { "the boot CPU listed twice", BAD_APICID, { o1, b, o2, b, o3, end },
          { 1, 0, 2, -EINVAL, 3 }, 0 },
    };
    for (const auto &s : seqs) {
        registry_fixture fix;
        disabled_cpu_apicid = s.disabled_id;
        for (int i = 0; s.ids[i] != end; i++) {
            int cpu = generic_processor_info(s.ids[i], 0x14);
            KEXPECT_EQ(cpu, s.want[i], "%s: entry %d (id %#x)", s.what, i, s.ids[i]);
            if (cpu < 0)
                continue;
            KEXPECT_EQ(per_cpu(x86_cpu_to_apicid, cpu), (u16)s.ids[i], "%s: entry %d", s.what, i);
            KEXPECT_EQ(per_cpu(x86_bios_cpu_apicid, cpu), (u16)s.ids[i], "%s: entry %d", s.what,
                       i);
            KEXPECT(physid_isset(s.ids[i], phys_cpu_present_map), "%s: entry %d", s.what, i);
            KEXPECT(cpumask_test_cpu(cpu, cpu_present_mask), "%s: entry %d", s.what, i);
        }
        KEXPECT_EQ(disabled_cpus, s.disabled, "%s", s.what);
    }
    {
        registry_fixture fix;
        // A version of 0 is a firmware bug, read as an integrated APIC.
        KEXPECT_EQ(generic_processor_info(o1, 0), 1);
        KEXPECT_EQ(apic_version[o1], 0x10);
        KEXPECT_EQ(max_physical_apicid, (unsigned int)o1);
    }
}

// ---------------------------------------------------------------------------
// The machine's own APIC.

namespace {

// Waits for `done`; the bound (about 10 s) only guards against a hang, as
// another virtual CPU may be descheduled by a loaded host.
template <typename F> bool wait_for(F done)
{
    return spin_until(done, 10);
}

bool in_service(unsigned int vector)
{
    return apic_read(APIC_ISR + (vector / 32) * 0x10) & (1u << (vector % 32));
}

void self_ipi(unsigned int vector)
{
    apic_wait_icr_idle();
    apic_write(APIC_ICR, APIC_DEST_SELF | APIC_DM_FIXED | vector);
}

} // namespace

// A spurious or error vector that really is in service must be ended, or
// every lower vector stays blocked.
KTEST(lapic, spurious_and_error_vectors_end_in_service_interrupts)
{
    migrate_disable();
    unsigned int spurious = this_cpu_read(irq_stat.irq_spurious_count);
    int errors = atomic_read(&irq_err_count);

    self_ipi(SPURIOUS_APIC_VECTOR);
    KEXPECT(wait_for([&] { return this_cpu_read(irq_stat.irq_spurious_count) != spurious; }));
    KEXPECT(!in_service(SPURIOUS_APIC_VECTOR), "vector 0xff still in service");

    self_ipi(ERROR_APIC_VECTOR);
    KEXPECT(wait_for([&] { return atomic_read(&irq_err_count) != errors; }));
    KEXPECT(!in_service(ERROR_APIC_VECTOR), "vector 0xfe still in service");

    // Leave the APIC usable whatever happened above.
    {
        irq_guard g;
        while (in_service(SPURIOUS_APIC_VECTOR) || in_service(ERROR_APIC_VECTOR))
            ack_APIC_irq();
    }
    this_cpu_write(irq_stat.irq_spurious_count, spurious);
    atomic_set(&irq_err_count, errors);
    migrate_enable();
}

// A spurious-vector interrupt that is not in service is counted and gets no
// EOI (an EOI would end some other interrupt); the error vector latches
// ESR before reading it and counts once.
KTEST(lapic, spurious_and_error_handlers_on_a_fake_apic)
{
    migrate_disable();
    unsigned int spurious = this_cpu_read(irq_stat.irq_spurious_count);
    int errors = atomic_read(&irq_err_count);
    static const struct { bool in_service; unsigned int eois; } cases[] = {
        { false, 0 },
        { true, 1 },
    };
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        if (c.in_service)
            reg(APIC_ISR + 0x70) = 1u << 31;
        smp_spurious_interrupt(nullptr);
        KEXPECT_EQ(fake_regs.eois, c.eois, "in service %d", c.in_service);
    }
    KEXPECT_EQ(this_cpu_read(irq_stat.irq_spurious_count), spurious + 2);
    {
        fake_apic_fixture fix;
        fake_regs.esr_pending = APIC_ESR_SEND_CS | APIC_ESR_RECVILL;
        smp_error_interrupt(nullptr);
        KEXPECT_EQ(fake_regs.eois, 1u);
        KEXPECT_EQ(writes_to(APIC_ESR), 1u);
        KEXPECT_EQ(atomic_read(&irq_err_count), errors + 1);
    }
    this_cpu_write(irq_stat.irq_spurious_count, spurious);
    atomic_set(&irq_err_count, errors);
    migrate_enable();
}

namespace {

volatile unsigned int timer_events;
void count_timer_event(struct clock_event_device *)
{
    timer_events = timer_events + 1;
}

// This CPU's timer device as a fresh, non-dummy copy of the template;
// restored at the end, and running again if it was (it may be the tick).
class timer_fixture {
public:
    timer_fixture() : freq_(lapic_timer_frequency)
    {
        migrate_disable();
        evt_ = this_cpu_ptr(&lapic_events);
        saved_ = *evt_;
        // The device may be this CPU's tick: keep the broadcast on IRQ 0 and
        // the tick layer (a shut-down device is left alone) off it, and stop
        // it, so that an event still pending goes to its own handler first.
        disable_irq(0);
        evt_->mode = CLOCK_EVT_MODE_SHUTDOWN;
        lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt_);
        memcpy(evt_, &lapic_clockevent, sizeof(*evt_));
        evt_->mode = CLOCK_EVT_MODE_SHUTDOWN;
        evt_->features &= ~CLOCK_EVT_FEAT_DUMMY;
        evt_->event_handler = count_timer_event;
        // Uncalibrated: a period of some milliseconds on any bus clock.
        if (!lapic_timer_frequency)
            lapic_timer_frequency = 1000000;
        timer_events = 0;
        irqs_ = this_cpu_read(irq_stat.apic_timer_irqs);
    }
    ~timer_fixture()
    {
        lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt_);
        *evt_ = saved_;
        lapic_timer_frequency = freq_;
        // The device may be this CPU's tick: start it again as it was.
        if (evt_->mode == CLOCK_EVT_MODE_PERIODIC || evt_->mode == CLOCK_EVT_MODE_ONESHOT) {
            lapic_timer_setup(evt_->mode, evt_);
            if (evt_->mode == CLOCK_EVT_MODE_ONESHOT)
                clockevents_program_event(evt_, evt_->next_event, true);
        }
        this_cpu_write(irq_stat.apic_timer_irqs, irqs_);
        enable_irq(0);
        migrate_enable();
    }
    struct clock_event_device *evt() { return evt_; }
    unsigned int counted() { return this_cpu_read(irq_stat.apic_timer_irqs) - irqs_; }

private:
    unsigned int freq_;
    unsigned int irqs_;
    struct clock_event_device *evt_;
    struct clock_event_device saved_;
};

} // namespace

KTEST(lapic, periodic_timer_ticks_until_shut_down)
{
    timer_fixture fix;
    lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, fix.evt());
    KEXPECT_EQ(apic_read(APIC_LVTT), (u32)(APIC_LVT_TIMER_PERIODIC | LOCAL_TIMER_VECTOR));
    KEXPECT_EQ(apic_read(APIC_TDCR) & 0xf, (u32)APIC_TDR_DIV_16);
    KEXPECT_EQ(apic_read(APIC_TMICT), lapic_timer_frequency / APIC_DIVISOR);
    KEXPECT(wait_for([] { return timer_events >= 5; }), "events %u", timer_events);
    lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, fix.evt());
    unsigned int events = timer_events;
    KEXPECT_EQ(fix.counted(), events);
    KEXPECT(apic_read(APIC_LVTT) & APIC_LVT_MASKED);
    KEXPECT_EQ(apic_read(APIC_TMICT), 0u);
    udelay(20000);
    KEXPECT_EQ(timer_events, events, "ticks after shutdown");
}

KTEST(lapic, one_shot_timer_fires_once_per_event)
{
    timer_fixture fix;
    lapic_timer_setup(CLOCK_EVT_MODE_ONESHOT, fix.evt());
    KEXPECT_EQ(apic_read(APIC_LVTT) & (APIC_LVT_TIMER_PERIODIC | APIC_LVT_MASKED), 0u);
    for (unsigned int n = 1; n <= 2; n++) {
        KEXPECT_EQ(fix.evt()->set_next_event(10000, fix.evt()), 0);
        KEXPECT(wait_for([n] { return timer_events >= n; }), "event %u", n);
        udelay(20000);
        KEXPECT_EQ(timer_events, n);
    }
    KEXPECT_EQ(fix.counted(), 2u);
}

// A timer interrupt on a CPU whose device has no handler is reported and
// the timer stopped, not counted.
KTEST(lapic, timer_without_handler_is_stopped)
{
    timer_fixture fix;
    fix.evt()->event_handler = nullptr;
    lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, fix.evt());
    KEXPECT(wait_for([] { return (apic_read(APIC_LVTT) & APIC_LVT_MASKED) != 0; }));
    KEXPECT_EQ(apic_read(APIC_TMICT), 0u);
    KEXPECT_EQ(fix.counted(), 0u);
}

// The edges of the calibration checks: the PM timer window (1% around
// 100 ms), the jiffies window and the slowest usable timer.
KTEST(lapic, calibration_checks)
{
    static const struct {
        long deltapm;
        bool referenced;
        long delta_after;   // from a measured delta of 1000000
    } pm[] = {
        { 0, false, 1000000 },
        { 354375, true, 1010099 },  // 1000000 * 357954 / 354375
        { 354376, true, 1000000 },
        { 357954, true, 1000000 },
        { 361532, true, 1000000 },
        { 361533, true, 990100 },   // 1000000 * 357954 / 361533
        { 715908, true, 500000 },
    };
    for (const auto &c : pm) {
        long delta = 1000000, deltatsc = 0;
        KEXPECT_EQ(lapic_detail::calibrate_by_pmtimer(c.deltapm, &delta, &deltatsc), c.referenced,
                   "deltapm %ld", c.deltapm);
        KEXPECT_EQ(delta, c.delta_after, "deltapm %ld", c.deltapm);
        KEXPECT_EQ(deltatsc, 0L, "deltapm %ld", c.deltapm);
    }
    {
        long delta = 1000, deltatsc = 2000000;
        lapic_detail::calibrate_by_pmtimer(715908, &delta, &deltatsc);
        KEXPECT_EQ(deltatsc, 1000000L);
    }
    static const struct { unsigned long deltaj; bool ok; } jiffies_cases[] = {
        { 22, false }, { 23, true }, { 25, true }, { 27, true }, { 28, false },
    };
    for (const auto &c : jiffies_cases)
        KEXPECT_EQ(lapic_detail::lapic_jiffies_delta_ok(c.deltaj), c.ok, "deltaj %lu", c.deltaj);
    KEXPECT(!lapic_detail::lapic_frequency_ok(3999));
    KEXPECT(lapic_detail::lapic_frequency_ok(4000));
}

namespace {
void test_eoi_write(u32, u32) {}
}

// A paravirtual EOI replaces the EOI write of every driver of the list;
// installing the same one twice is a bug reported once per driver.
KTEST(lapic, eoi_write_replaced_in_every_driver)
{
    unsigned int n = (unsigned int)(__apicdrivers_end - __apicdrivers);
    KASSERT(n >= 2 && n <= 8);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, n);
    void (*saved[8])(u32, u32);
    for (unsigned int i = 0; i < n; i++)
        saved[i] = __apicdrivers[i]->eoi_write;
    // Interrupts the other CPUs took meanwhile would never end.
    ktest_other_cpus_parked park;
    {
        irq_guard g;
        apic_set_eoi_write(test_eoi_write);
        for (unsigned int i = 0; i < n; i++) {
            KEXPECT(__apicdrivers[i]->eoi_write == test_eoi_write, "driver %s",
                    __apicdrivers[i]->name);
            __apicdrivers[i]->eoi_write = saved[i];
        }
    }
    irq_guard g;
    for (unsigned int i = 0; i < n; i++)
        __apicdrivers[i]->eoi_write = test_eoi_write;
    apic_set_eoi_write(test_eoi_write);
    for (unsigned int i = 0; i < n; i++)
        __apicdrivers[i]->eoi_write = saved[i];
}

// Suspend saves what resume writes back and leaves the APIC disabled.
KTEST(lapic, suspend_saves_the_registers)
{
    struct apic_pm_state_t saved = apic_pm_state;
    fake_apic_fixture fix;
    reg(APIC_LVR) = 0x00050014;
    static const struct { u32 r; u32 apic_pm_state_t::*field; u32 v; } regs[] = {
        { APIC_ID, &apic_pm_state_t::apic_id, 0x01000000 },
        { APIC_TASKPRI, &apic_pm_state_t::apic_taskpri, 0x10 },
        { APIC_LDR, &apic_pm_state_t::apic_ldr, 0x02000000 },
        { APIC_DFR, &apic_pm_state_t::apic_dfr, 0xffffffff },
        { APIC_SPIV, &apic_pm_state_t::apic_spiv, 0x1ff },
        { APIC_LVTT, &apic_pm_state_t::apic_lvtt, 0x200ef },
        { APIC_LVTPC, &apic_pm_state_t::apic_lvtpc, 0x400 },
        { APIC_LVT0, &apic_pm_state_t::apic_lvt0, 0x700 },
        { APIC_LVT1, &apic_pm_state_t::apic_lvt1, 0x400 },
        { APIC_LVTERR, &apic_pm_state_t::apic_lvterr, 0xfe },
        { APIC_TMICT, &apic_pm_state_t::apic_tmict, 12345 },
        { APIC_TDCR, &apic_pm_state_t::apic_tdcr, 0x3 },
        { APIC_LVTTHMR, &apic_pm_state_t::apic_thmr, 0xfa },
    };
    for (const auto &r : regs)
        reg(r.r) = r.v;
    apic_pm_state.active = 1;
    KEXPECT_EQ(lapic_suspend(), 0);
    for (const auto &r : regs)
        KEXPECT_EQ(apic_pm_state.*r.field, r.v, "register %#x", r.r);
    KEXPECT_EQ(reg(APIC_SPIV) & APIC_SPIV_APIC_ENABLED, 0u);
    KEXPECT_EQ(reg(APIC_LVT0), (u32)APIC_LVT_MASKED);
    apic_pm_state = saved;
}

KTEST(lapic, destinations_and_broadcast)
{
    // The first online CPU of both masks.
    unsigned int id = 0x77;
    KEXPECT_EQ(default_cpu_mask_to_apicid_and(cpumask_of(0), cpu_possible_mask, &id), 0);
    KEXPECT_EQ(id, (unsigned int)per_cpu(x86_cpu_to_apicid, 0));
    id = 0x77;
    int off = ktest_offline_cpu();
    KASSERT(off > 0);
    KEXPECT_EQ(default_cpu_mask_to_apicid_and(cpumask_of(0), cpumask_of(off), &id), -EINVAL);
    KEXPECT_EQ(default_cpu_mask_to_apicid_and(cpumask_of(off), cpu_possible_mask, &id), -EINVAL,
               "CPU %d is not online", off);
    KEXPECT_EQ(id, 0x77u);

    bool amd_k8 = boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf;
    static const struct { u32 lvr; unsigned int broadcast; } cases[] = {
        { 0x00050014, 0xff }, { 0x00050011, 0x0f }, { 0x00020001, 0x0f },
    };
    for (const auto &c : cases) {
        fake_apic_fixture fix;
        reg(APIC_LVR) = c.lvr;
        KEXPECT_EQ(get_physical_broadcast(), amd_k8 ? 0xffu : c.broadcast, "lvr %#x", c.lvr);
    }
    KEXPECT_EQ(hard_smp_processor_id(), (int)boot_cpu_physical_apicid);
}

// The APIC page is claimed in the I/O memory tree.
KTEST(lapic, page_is_a_busy_memory_resource)
{
    KASSERT(apic_phys);
    KEXPECT(lapic_resource.parent != nullptr);
    KEXPECT_EQ(lapic_resource.start, (resource_size_t)apic_phys);
    KEXPECT_EQ(lapic_resource.end, (resource_size_t)apic_phys + 0xfff);
    KEXPECT_EQ(lapic_resource.flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
}
