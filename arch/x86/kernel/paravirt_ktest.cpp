// The paravirtual operation sites on the running kernel: every site of the
// image holds what the patcher should have made of it, the patcher's rules
// on sites of our own, and the per-CPU lazy modes on every CPU.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/atomic.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/completion.h>
#include <x86/paravirt.h>
#include <x86/alternative.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include <x86/thread_info.h>
#include <x86/pgtable_types.h>
#include <x86/desc.h>
#include <x86/traps.h>
#include "../../../kernel/ktest/uprog.h"

extern "C" char __init_begin[], __init_end[];

namespace {

// Where each table's slots live, by patch type.
struct slot_range {
    unsigned first, count;
    void *base;
};
const slot_range slot_ranges[] = {
    { PARAVIRT_PATCH(pv_init_ops), sizeof(pv_init_ops) / sizeof(void *), &pv_init_ops },
    { PARAVIRT_PATCH(pv_time_ops), sizeof(pv_time_ops) / sizeof(void *), &pv_time_ops },
    { PARAVIRT_PATCH(pv_cpu_ops), sizeof(pv_cpu_ops) / sizeof(void *), &pv_cpu_ops },
    { PARAVIRT_PATCH(pv_irq_ops), sizeof(pv_irq_ops) / sizeof(void *), &pv_irq_ops },
    { PARAVIRT_PATCH(pv_apic_ops), sizeof(pv_apic_ops) / sizeof(void *), &pv_apic_ops },
    { PARAVIRT_PATCH(pv_mmu_ops), sizeof(pv_mmu_ops) / sizeof(void *), &pv_mmu_ops },
};

void **slot_of(unsigned type)
{
    for (const auto &r : slot_ranges)
        if (type >= r.first && type < r.first + r.count)
            return (void **)r.base + (type - r.first);
    return nullptr;
}

// The native instructions, written out here rather than taken from the
// patcher.
// A sequence that runs on is preceded by data-segment prefixes up to the
// site's end (one instruction of at most 15 bytes); the returns are
// followed by no-ops.
struct native_bytes {
    unsigned type;
    u8 len;
    u8 b[3];
    bool prefixed;
};
const native_bytes natives[] = {
    { PARAVIRT_PATCH(pv_irq_ops.irq_disable), 1, { 0xfa }, true },
    { PARAVIRT_PATCH(pv_irq_ops.irq_enable), 1, { 0xfb }, true },
    { PARAVIRT_PATCH(pv_irq_ops.save_fl), 2, { 0x9c, 0x58 }, true },
    { PARAVIRT_PATCH(pv_irq_ops.restore_fl), 2, { 0x50, 0x9d }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.clts), 2, { 0x0f, 0x06 }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.read_tsc), 2, { 0x0f, 0x31 }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.iret), 1, { 0xcf }, false },
    { PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit), 3, { 0xfb, 0x0f, 0x35 }, false },
    { PARAVIRT_PATCH(pv_mmu_ops.read_cr2), 3, { 0x0f, 0x20, 0xd0 }, true },
    { PARAVIRT_PATCH(pv_mmu_ops.read_cr3), 3, { 0x0f, 0x20, 0xd8 }, true },
    { PARAVIRT_PATCH(pv_mmu_ops.write_cr3), 3, { 0x0f, 0x22, 0xd8 }, true },
    { PARAVIRT_PATCH(pv_mmu_ops.flush_tlb_single), 3, { 0x0f, 0x01, 0x38 }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.read_cr0), 3, { 0x0f, 0x20, 0xc0 }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.write_cr0), 3, { 0x0f, 0x22, 0xc0 }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.read_cr4), 3, { 0x0f, 0x20, 0xe0 }, true },
    { PARAVIRT_PATCH(pv_cpu_ops.write_cr4), 3, { 0x0f, 0x22, 0xe0 }, true },
};

enum class outcome { native, nops, call, jump, trap, kept };

const char *outcome_name(outcome o)
{
    static const char *const names[] = { "native", "nops", "call", "jump", "trap", "kept" };
    return names[(int)o];
}

bool is_jump_type(unsigned type)
{
    return type == PARAVIRT_PATCH(pv_cpu_ops.iret) ||
           type == PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit) ||
           type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret32) ||
           type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64);
}

// What the native tables should make of a site, and the bytes that says.
// `orig` is the site before patching.
outcome expect_site(unsigned type, u16 clobbers, unsigned long addr, unsigned len,
                    const u8 *orig, u8 *out)
{
    memcpy(out, orig, len);
    if (noreplace_paravirt)
        return outcome::kept;
    auto fill = [&](const u8 *b, unsigned n) {
        memcpy(out, b, n);
        add_nops(out + n, len - n);
    };
    for (const auto &n : natives)
        if (n.type == type) {
            if (n.len > len)
                return outcome::kept;
            if (n.prefixed && len <= 15) {
                memset(out, 0x3e, len - n.len);
                memcpy(out + len - n.len, n.b, n.len);
            } else {
                fill(n.b, n.len);
            }
            return outcome::native;
        }
    // The two lock slots have no table here: they read as empty.
    constexpr unsigned ntypes = sizeof(struct paravirt_patch_template) / sizeof(void *);
    void **slot = slot_of(type);
    if (!slot && type >= ntypes)
        return outcome::kept;
    void *fn = slot ? *slot : nullptr;
    if (!fn) {
        if (len < 2)
            return outcome::kept;
        const u8 ud2[] = { 0x0f, 0x0b };
        fill(ud2, 2);
        return outcome::trap;
    }
    if (fn == (void *)_paravirt_nop || fn == (void *)_paravirt_ident_32 ||
        fn == (void *)_paravirt_ident_64) {
        fill(nullptr, 0);
        return outcome::nops;
    }
    bool jump = is_jump_type(type);
    if (len < 5 || (!jump && clobbers != CLBR_ANY))
        return outcome::kept;
    u8 rel[5] = { (u8)(jump ? 0xe9 : 0xe8) };
    s32 d = (s32)((unsigned long)fn - (addr + 5));
    memcpy(rel + 1, &d, 4);
    fill(rel, 5);
    return jump ? outcome::jump : outcome::call;
}

// The bytes the compiler wrote at a site: call *slot, jmp *slot for the
// entry code's returns, and push %eax; call *slot; pop %eax for its
// interrupt-flag sites, which keep every register.
unsigned original_site(unsigned type, unsigned len, u8 *out)
{
    unsigned at = 0;
    if (len == 8)
        out[at++] = 0x50;
    out[at++] = 0xff;
    out[at++] = is_jump_type(type) ? 0x25 : 0x15;
    u32 a = (u32)(unsigned long)slot_of(type);
    memcpy(out + at, &a, 4);
    at += 4;
    if (len == 8)
        out[at++] = 0x58;
    return at;
}

} // namespace

KTEST(paravirt, every_image_site_holds_what_the_patcher_chose)
{
    unsigned seen[6] = {};
    unsigned checked = 0;
    for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++) {
        // Start-up code is gone by now.
        if (p->instr >= (u8 *)__init_begin && p->instr < (u8 *)__init_end)
            continue;
        KASSERT((p->len == 6 || p->len == 8) && slot_of(p->instrtype), "site %p type %u len %u",
                p->instr, p->instrtype, p->len);
        KASSERT(p->clobbers == CLBR_ANY || p->clobbers == CLBR_EAX || p->clobbers == CLBR_NONE,
                "site %p clobbers %#x", p->instr, p->clobbers);
        u8 orig[8], want[8];
        original_site(p->instrtype, p->len, orig);
        outcome o = expect_site(p->instrtype, p->clobbers, (unsigned long)p->instr, p->len, orig,
                                want);
        seen[(int)o]++;
        checked++;
        if (memcmp(p->instr, want, p->len) != 0) {
            KEXPECT(false, "site %pS type %u (%s): %*ph, want %*ph", p->instr, p->instrtype,
                    outcome_name(o), (int)p->len, p->instr, (int)p->len, want);
            return;
        }
    }
    KEXPECT(checked > 100, "only %u sites", checked);
    // The interrupt flag, page-table batching and the C routines are all
    // reached through sites: each kind of rewrite must have happened.
    if (noreplace_paravirt) {
        KEXPECT_EQ(seen[(int)outcome::kept], checked);
    } else {
        KEXPECT(seen[(int)outcome::native] > 0);
        KEXPECT(seen[(int)outcome::nops] > 0);
        KEXPECT(seen[(int)outcome::call] > 0);
    }
}

namespace {

// An executable page: a site at 0, then "ret".
struct site_fixture {
    u8 *buf = nullptr;
    struct paravirt_patch_site rec = {};

    bool make(unsigned type, unsigned len, u16 clobbers)
    {
        buf = (u8 *)__vmalloc(PAGE_SIZE, GFP_KERNEL, PAGE_KERNEL_EXEC);
        if (!buf)
            return false;
        memset(buf, 0xcc, PAGE_SIZE);
        u8 call[8];
        original_site(type, 6, call);
        memcpy(buf, call, len < 6 ? len : 6);
        // A longer site: the call, then no-ops before the "ret".
        memset(buf + 6, 0x90, len > 6 ? len - 6 : 0);
        buf[len] = 0xc3;
        rec.instr = buf;
        rec.instrtype = (u8)type;
        rec.len = (u8)len;
        rec.clobbers = clobbers;
        return true;
    }
    ~site_fixture() { vfree(buf); }
};

PV_ABI unsigned long store_tr_spy(void)
{
    return 0x5a5a0001;
}

} // namespace

KTEST(paravirt, patcher_rewrites_sites_by_their_rules)
{
    struct site_case {
        const char *what;
        unsigned type;
        unsigned len;
        u16 clobbers;
        outcome want;       // under the native tables
    };
    const site_case cases[] = {
        { "restore_fl of 6: 4 prefixes, push; popf", PARAVIRT_PATCH(pv_irq_ops.restore_fl), 6,
          CLBR_EAX, outcome::native },
        { "save_fl of 1: too short for pushf; pop", PARAVIRT_PATCH(pv_irq_ops.save_fl), 1,
          CLBR_EAX, outcome::kept },
        { "write_cr3 of 13: 10 prefixes and the move", PARAVIRT_PATCH(pv_mmu_ops.write_cr3), 13,
          CLBR_ANY, outcome::native },
        { "irq_disable of 16: too long for prefixes, no-ops", PARAVIRT_PATCH(pv_irq_ops.irq_disable),
          16, CLBR_NONE, outcome::native },
        { "store_tr, any clobber: a direct call", PARAVIRT_PATCH(pv_cpu_ops.store_tr), 6, CLBR_ANY,
          outcome::call },
        { "store_tr, eax and edx only: kept", PARAVIRT_PATCH(pv_cpu_ops.store_tr), 6, CLBR_RET_REG,
          outcome::kept },
        { "store_tr of 4: no room for a call", PARAVIRT_PATCH(pv_cpu_ops.store_tr), 4, CLBR_ANY,
          outcome::kept },
        { "a no-op slot: all no-ops", PARAVIRT_PATCH(pv_mmu_ops.lazy_mode.enter), 6, CLBR_ANY,
          outcome::nops },
        { "an identity slot: all no-ops", PARAVIRT_PATCH(pv_mmu_ops.pte_val), 6, CLBR_RET_REG,
          outcome::nops },
        { "a NULL slot: the trap", PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret32), 6, CLBR_NONE,
          outcome::trap },
        { "iret: the instruction", PARAVIRT_PATCH(pv_cpu_ops.iret), 6, CLBR_NONE, outcome::native },
        { "start-up IPI hook: a no-op slot", PARAVIRT_PATCH(pv_apic_ops.startup_ipi_hook), 6,
          CLBR_ANY, outcome::nops },
        { "a lock slot: never filled, the trap", PARAVIRT_PATCH(pv_lock_ops.lock_spinning), 6,
          CLBR_ANY, outcome::trap },
        { "an unknown type: left alone", 200, 6, CLBR_ANY, outcome::kept },
    };
    for (const auto &c : cases) {
        site_fixture f;
        KASSERT(f.make(c.type, c.len, c.clobbers), "%s", c.what);
        u8 orig[16], want[16];
        memcpy(orig, f.buf, c.len);
        outcome o = expect_site(c.type, c.clobbers, (unsigned long)f.buf, c.len, orig, want);
        KEXPECT(o == (noreplace_paravirt ? outcome::kept : c.want), "%s: expected %s", c.what,
                outcome_name(o));
        apply_paravirt(&f.rec, &f.rec + 1);
        KEXPECT(memcmp(f.buf, want, c.len) == 0, "%s: %*ph, want %*ph", c.what, (int)c.len, f.buf,
                (int)c.len, want);
        KEXPECT_EQ(f.buf[c.len], 0xc3, "%s: the byte after the site", c.what);
    }

    // The rewritten call reaches the routine the slot held at patch time;
    // a kept site follows the slot as it is now.
    site_fixture called, kept;
    KASSERT(called.make(PARAVIRT_PATCH(pv_cpu_ops.store_tr), 6, CLBR_ANY));
    KASSERT(kept.make(PARAVIRT_PATCH(pv_cpu_ops.store_tr), 6, CLBR_RET_REG));
    apply_paravirt(&called.rec, &called.rec + 1);
    apply_paravirt(&kept.rec, &kept.rec + 1);
    using read_fn = PV_ABI unsigned long (*)(void);
    KEXPECT_EQ(((read_fn)called.buf)(), native_store_tr());
    auto saved = pv_cpu_ops.store_tr;
    pv_cpu_ops.store_tr = store_tr_spy;
    unsigned long via_called = ((read_fn)called.buf)();
    unsigned long via_kept = ((read_fn)kept.buf)();
    pv_cpu_ops.store_tr = saved;
    KEXPECT_EQ(via_kept, 0x5a5a0001ul);
    KEXPECT_EQ(via_called, noreplace_paravirt ? 0x5a5a0001ul : native_store_tr());

    // A target that destroys more than the site allows is refused.
    u8 buf[6] = {};
    KEXPECT_EQ(paravirt_patch_call(buf, (void *)store_tr_spy, CLBR_ANY, 0, CLBR_EAX, 6), 6u);
    KEXPECT_EQ(buf[0], 0);
    const char three[] = { 1, 2, 3 };
    KEXPECT_EQ(paravirt_patch_insns(buf, 2, three, three + 3), 2u);
    KEXPECT_EQ(buf[0], 0);
}

KTEST(paravirt, interrupt_flag_sites_report_and_change_the_flag)
{
    // save_fl's IF bit is what callers test: it must follow the real flag
    // through every form of site.
    unsigned long outer = arch_local_irq_save();
    KEXPECT(arch_irqs_disabled());
    KEXPECT_EQ(native_save_fl() & X86_EFLAGS_IF, 0ul);
    arch_local_irq_enable();
    KEXPECT_EQ(arch_local_save_flags() & X86_EFLAGS_IF, (unsigned long)X86_EFLAGS_IF);
    unsigned long inner = arch_local_irq_save();
    KEXPECT_EQ(inner & X86_EFLAGS_IF, (unsigned long)X86_EFLAGS_IF);
    KEXPECT(arch_irqs_disabled());
    arch_local_irq_restore(inner);
    KEXPECT(!arch_irqs_disabled());
    arch_local_irq_restore(outer);
    KEXPECT_EQ(arch_local_save_flags() & X86_EFLAGS_IF, outer & X86_EFLAGS_IF);
}

namespace {

struct lazy_counts {
    int enters, leaves;
};
lazy_counts lazy_calls;
// As a guest's would: they keep the CPU's mode.
PV_ABI void count_enter(void)
{
    lazy_calls.enters++;
    paravirt_enter_lazy_mmu();
}
PV_ABI void count_leave(void)
{
    lazy_calls.leaves++;
    paravirt_leave_lazy_mmu();
}

// Installs counting batch operations for a case; the image's own sites
// were patched with the native ones and do not see these.
struct lazy_ops_guard {
    struct pv_lazy_ops saved = pv_mmu_ops.lazy_mode;
    lazy_ops_guard()
    {
        lazy_calls = {};
        pv_mmu_ops.lazy_mode.enter = count_enter;
        pv_mmu_ops.lazy_mode.leave = count_leave;
    }
    ~lazy_ops_guard() { pv_mmu_ops.lazy_mode = saved; }
};

int parked_fn(void *)
{
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

} // namespace

KTEST(paravirt, batch_open_at_a_switch_resumes_with_its_own_task)
{
    struct task_struct *other = kthread_create(parked_fn, nullptr, "pv_lazy_other");
    KASSERT(!IS_ERR(other));
    lazy_ops_guard ops;
    struct task_struct *me = current;
    {
        irq_guard g;
        preempt_disable();
        pv_mmu_ops.lazy_mode.enter();
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
        // An interrupt handler on this CPU never batches.
        preempt_count_add(HARDIRQ_OFFSET);
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
        preempt_count_sub(HARDIRQ_OFFSET);
        paravirt_flush_lazy_mmu();
        KEXPECT(lazy_calls.leaves == 1 && lazy_calls.enters == 2, "flush: %d leaves %d enters",
                lazy_calls.leaves, lazy_calls.enters);
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU, "flushed, still batching");

        // me is switched out inside its batch: the batch closes and is
        // remembered with me, not with the CPU.
        paravirt_start_context_switch(me);
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
        KEXPECT_EQ(lazy_calls.leaves, 2);
        KEXPECT(test_ti_thread_flag(task_thread_info(me), TIF_LAZY_MMU_UPDATES));
        paravirt_end_context_switch(other);
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE, "the other task inherits none");
        KEXPECT_EQ(lazy_calls.enters, 2);

        // The other task goes and me comes back: its batch reopens.
        paravirt_start_context_switch(other);
        KEXPECT_EQ(lazy_calls.leaves, 2, "nothing to close for the other task");
        KEXPECT(!test_ti_thread_flag(task_thread_info(other), TIF_LAZY_MMU_UPDATES));
        paravirt_end_context_switch(me);
        KEXPECT_EQ(lazy_calls.enters, 3);
        KEXPECT(!test_ti_thread_flag(task_thread_info(me), TIF_LAZY_MMU_UPDATES));
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
        pv_mmu_ops.lazy_mode.leave();
        KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
        preempt_enable();
    }
    kthread_stop(other);
}

namespace {

constexpr int LAZY_MAX_CPUS = 32;

struct lazy_smp {
    struct completion go;
    atomic_t arrived;
    atomic_t left;
    int n;
    int mode_in[LAZY_MAX_CPUS];     // while the batching CPUs are in MMU mode
    int mode_irq[LAZY_MAX_CPUS];    // the same, from interrupt context
    int mode_after[LAZY_MAX_CPUS];
    int index_of_cpu[LAZY_MAX_CPUS];
    bool timed_out;
};

bool wait_count(atomic_t *v, int n, lazy_smp *s)
{
    unsigned long deadline = jiffies + 30 * HZ;
    while (atomic_read(v) < n) {
        if (time_after(jiffies, deadline)) {
            s->timed_out = true;
            return false;
        }
        cpu_relax();
    }
    return true;
}

struct lazy_arg {
    lazy_smp *s;
    int i;
};

int lazy_smp_fn(void *p)
{
    auto *a = (lazy_arg *)p;
    lazy_smp *s = a->s;
    const int i = a->i;
    // Every other CPU opens a batch; all look at their own mode while
    // those batches are open at once.
    const bool batches = (i % 2) == 0;
    // Spinning starts only once every thread is awake: the first one woken
    // may take the waker's CPU.
    wait_for_completion(&s->go);
    preempt_disable();
    if (batches)
        paravirt_enter_lazy_mmu();
    atomic_inc(&s->arrived);
    if (wait_count(&s->arrived, s->n, s)) {
        s->mode_in[i] = paravirt_get_lazy_mode();
        // Interrupts off: a real one ending inside the pretended handler
        // would leave its softirqs raised and their thread never woken.
        irq_guard g;
        preempt_count_add(HARDIRQ_OFFSET);
        s->mode_irq[i] = paravirt_get_lazy_mode();
        preempt_count_sub(HARDIRQ_OFFSET);
    }
    atomic_inc(&s->left);
    wait_count(&s->left, s->n, s);
    if (batches)
        paravirt_leave_lazy_mmu();
    s->mode_after[i] = paravirt_get_lazy_mode();
    preempt_enable();
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

} // namespace

KTEST(paravirt, lazy_mode_is_per_cpu_and_never_seen_from_interrupts)
{
    auto *s = (lazy_smp *)kzalloc(sizeof(lazy_smp), GFP_KERNEL);
    auto *args = (lazy_arg *)kcalloc(LAZY_MAX_CPUS, sizeof(lazy_arg), GFP_KERNEL);
    struct task_struct *tasks[LAZY_MAX_CPUS];
    KASSERT(s && args);
    int n = locking_ktest::make_bound_per_cpu(tasks, LAZY_MAX_CPUS, 1, [&](int i, int cpu) {
        args[i] = { s, i };
        return kthread_create(lazy_smp_fn, &args[i], "pv_lazy/%d", cpu);
    });
    // On one CPU only the interrupt rule is seen; the four-CPU runs see
    // batches open on some CPUs and not on others at once.
    KASSERT(n > 0);
    s->n = n;
    init_completion(&s->go);
    locking_ktest::wake_all(tasks, n);
    complete_all(&s->go);
    // Sleeping, so that the thread bound to this CPU gets to run.
    unsigned long deadline = jiffies + 60 * HZ;
    while (atomic_read(&s->left) < n && time_before(jiffies, deadline))
        msleep(1);
    KEXPECT_EQ(atomic_read(&s->left), n);
    // Each thread records its last mode before it parks.
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT(!s->timed_out);
    for (int i = 0; i < n; i++) {
        int want = (i % 2) == 0 ? PARAVIRT_LAZY_MMU : PARAVIRT_LAZY_NONE;
        KEXPECT_EQ(s->mode_in[i], want, "thread %d", i);
        KEXPECT_EQ(s->mode_irq[i], PARAVIRT_LAZY_NONE, "thread %d", i);
        KEXPECT_EQ(s->mode_after[i], PARAVIRT_LAZY_NONE, "thread %d", i);
    }
    kfree(args);
    kfree(s);
}

// A return that is not the processor's own in the table, for the entry's
// choice below: the same instruction at another address, with the native
// one's recovery, so that the sites that jump through the slot (the boot
// without patched sites) return as before.
extern "C" void ktest_other_iret(void);
asm(".pushsection .text, \"ax\"\n"
    ".globl ktest_other_iret\n"
    "ktest_other_iret:\n"
    "1: iret\n"
    ".popsection\n"
    ".pushsection __ex_table, \"a\"\n"
    ".balign 4\n"
    ".long 1b - .\n"
    ".long iret_exc - .\n"
    ".popsection");

// A return to a 16-bit stack segment goes through the espfix stack only
// under the processor's own return (the entry program checks that case by
// itself): under another the program sees the kernel's high half, since
// that return is to restore the stack. A case of the user-program suite,
// which runs only in boots that carry the test programs.
KTEST(uprog, espfix_is_for_the_native_interrupt_return_only)
{
    void *saved = READ_ONCE(pv_cpu_ops.iret);
    KASSERT(saved == (void *)native_iret);
    WRITE_ONCE(pv_cpu_ops.iret, (void *)ktest_other_iret);
    const char *const argv[] = { "entry", "other-return", nullptr };
    uprog_ktest_program_args(__kt, "entry", argv);
    WRITE_ONCE(pv_cpu_ops.iret, saved);
}
