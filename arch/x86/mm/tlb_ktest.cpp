// Cross-CPU TLB flushes: a kernel mapping changed behind every CPU's TLB is
// seen by all of them after the flush, whichever way the flush goes (page
// by page or whole), a remote flush request acts on a CPU that runs the
// address space it names, and a CPU lazy in an address space leaves it
// when a flush of that space reaches it.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpumask.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/vmalloc.h>
#include <x86/hardirq.h>
#include <x86/pgtable.h>
#include <x86/pgtable_32.h>
#include <x86/tlbflush.h>

namespace {

constexpr u32 WORDS[2] = { 0xaaaa5555, 0x5555aaaa };

// A vmap'ed page whose entry the test points at one of two pages without
// flushing, so every CPU that read it before keeps the old translation
// until a flush reaches it.
struct tlb_probe {
    struct page *pages[2];
    volatile u32 *va;
    pte_t *ptep;
    int cur;                    // the page the entry points at
    u32 seen[NR_CPUS];
};

void read_probe(void *arg)
{
    auto *p = static_cast<struct tlb_probe *>(arg);
    p->seen[smp_processor_id()] = *p->va;
}

pte_t *kernel_pte(unsigned long va)
{
    pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(va), va), va);
    return pte_offset_kernel(pmd, va);
}

bool probe_init(struct tlb_probe *p)
{
    *p = {};
    for (int i = 0; i < 2; i++) {
        p->pages[i] = alloc_page(GFP_KERNEL);
        if (!p->pages[i])
            return false;
        *(u32 *)page_address(p->pages[i]) = WORDS[i];
    }
    p->va = (volatile u32 *)vmap(p->pages, 1, VM_MAP, PAGE_KERNEL);
    if (!p->va)
        return false;
    p->ptep = kernel_pte((unsigned long)p->va);
    return true;
}

void probe_exit(struct tlb_probe *p)
{
    if (p->va)
        vunmap((const void *)p->va);
    for (struct page *page : p->pages)
        if (page)
            __free_page(page);
}

// Every CPU caches the current translation, then the entry moves to the
// other page behind their backs. Returns how many CPUs still read the old
// word: a missed flush is only visible where a TLB kept the entry.
unsigned int retarget_behind_tlbs(struct tlb_probe *p)
{
    on_each_cpu(read_probe, p, 1);
    p->cur ^= 1;
    set_pte(p->ptep, pfn_pte(page_to_pfn(p->pages[p->cur]), PAGE_KERNEL));
    on_each_cpu(read_probe, p, 1);
    unsigned int stale = 0, cpu;
    for_each_online_cpu(cpu)
        stale += p->seen[cpu] == WORDS[p->cur ^ 1];
    return stale;
}

// The range flush's choice between page by page and everything depends on
// the TLB size tuning; the cases set it and put it back.
struct tlb_tuning {
    s8 shift;
    u16 lld;
};

tlb_tuning set_tuning(tlb_tuning t)
{
    tlb_tuning old = { tlb_flushall_shift, tlb_lld_4k };
    tlb_flushall_shift = t.shift;
    tlb_lld_4k = t.lld;
    return old;
}

} // namespace

KTEST(tlb, kernel_mapping_change_reaches_every_cpu)
{
    struct tlb_probe p;
    KASSERT(probe_init(&p));
    struct {
        const char *name;
        tlb_tuning tuning;
        void (*flush)(unsigned long va);
    } const cases[] = {
        { "page by page", { 0, 64 },
          [](unsigned long va) { flush_tlb_kernel_range(va, va + PAGE_SIZE); } },
        { "range past the TLB size", { 0, 0 },
          [](unsigned long va) { flush_tlb_kernel_range(va, va + PAGE_SIZE); } },
        { "range flushing off", { -1, 64 },
          [](unsigned long va) { flush_tlb_kernel_range(va, va + 2 * PAGE_SIZE); } },
        { "to the end", { 0, 64 },
          [](unsigned long va) { flush_tlb_kernel_range(va, TLB_FLUSH_ALL); } },
        { "flush_tlb_all", { 0, 64 }, [](unsigned long va) { flush_tlb_all(); } },
    };
    unsigned int stale = 0;
    for (const auto &c : cases) {
        stale += retarget_behind_tlbs(&p);
        tlb_tuning old = set_tuning(c.tuning);
        c.flush((unsigned long)p.va);
        set_tuning(old);
        on_each_cpu(read_probe, &p, 1);
        unsigned int cpu;
        for_each_online_cpu(cpu)
            KEXPECT_EQ(p.seen[cpu], WORDS[p.cur], "%s: cpu=%u", c.name, cpu);
    }
    KEXPECT(stale > 0, "no TLB kept the old entry: the probe cannot see a missed flush");
    probe_exit(&p);
}

namespace {

struct remote_state {
    struct tlb_state set;       // what the target's state becomes
    struct tlb_state old;
};

// Holds its CPU without a task switch (one would load the TLB state of the
// next task's space) while the CPU still takes interrupts and calls.
struct cpu_holder {
    volatile int held;
    volatile int release;
};

int hold_cpu_fn(void *arg)
{
    auto *h = static_cast<struct cpu_holder *>(arg);
    preempt_disable();
    h->held = 1;
    while (!h->release)
        cpu_relax();
    preempt_enable();
    return wait_for_stop();
}

void swap_tlb_state(void *arg)
{
    auto *r = static_cast<struct remote_state *>(arg);
    r->old = { this_cpu_read(cpu_tlbstate.active_mm), this_cpu_read(cpu_tlbstate.state) };
    this_cpu_write(cpu_tlbstate.active_mm, r->set.active_mm);
    this_cpu_write(cpu_tlbstate.state, r->set.state);
}

} // namespace

KTEST(tlb, remote_request_flushes_a_cpu_running_its_address_space)
{
    unsigned int target = cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
    if (target >= (unsigned int)nr_cpu_ids)
        return;     // one CPU: nothing remote to ask
    struct tlb_probe p;
    KASSERT(probe_init(&p));
    static struct cpu_holder holder;
    holder = {};
    struct task_struct *h = kthread_create(hold_cpu_fn, &holder, "tlb_hold");
    KASSERT(!IS_ERR(h));
    // Released on every way out of the case.
    struct holder_guard {
        struct task_struct *t;
        ~holder_guard()
        {
            holder.release = 1;
            kthread_stop(t);
        }
    } guard = { h };
    kthread_bind(h, target);
    locking_ktest::make_fifo(h, 0);
    wake_up_process(h);
    while (!holder.held)
        cpu_relax();
    // Any distinct pointer names the address space; none is dereferenced.
    static int space_tag;
    auto *mm = reinterpret_cast<struct mm_struct *>(&space_tag);
    unsigned long va = (unsigned long)p.va;
    struct {
        const char *name;
        unsigned long start, end;
    } const cases[] = {
        { "one page", va, 0 },
        { "a range", va - PAGE_SIZE, va + 2 * PAGE_SIZE },
        { "whole space", 0, TLB_FLUSH_ALL },
    };
    for (const auto &c : cases) {
        retarget_behind_tlbs(&p);
        struct remote_state r = { { mm, TLBSTATE_OK }, {} };
        KASSERT(smp_call_function_single((int)target, swap_tlb_state, &r, 1) == 0);
        unsigned int before = per_cpu(irq_stat, target).irq_tlb_count;
        // A global mapping survives a CR3 reload on real processors, so
        // only the one-page and range cases are expected to show it.
        preempt_disable();
        native_flush_tlb_others(cpumask_of(target), mm, c.start, c.end);
        preempt_enable();
        KEXPECT_EQ(per_cpu(irq_stat, target).irq_tlb_count, before + 1, "%s", c.name);
        struct remote_state back = { r.old, {} };
        KASSERT(smp_call_function_single((int)target, swap_tlb_state, &back, 1) == 0);
        if (c.end != TLB_FLUSH_ALL) {
            KASSERT(smp_call_function_single((int)target, read_probe, &p, 1) == 0);
            KEXPECT_EQ(p.seen[target], WORDS[p.cur], "%s: cpu=%u", c.name, target);
        }
    }
    // Bring every CPU in line before the page is unmapped and freed.
    flush_tlb_all();
    probe_exit(&p);
}

namespace {

// A thread on the target CPU that borrows an address space, in lazy mode
// or in use, and then holds the CPU without a task switch (one would change
// the state under test) while the CPU still takes calls.
struct space_holder {
    struct mm_struct *mm;
    bool lazy;
    unsigned int off;           // what differs from the state the case wants
    volatile int held;
    volatile int release;
};

int borrow_and_hold(void *arg)
{
    auto *h = static_cast<struct space_holder *>(arg);
    use_mm(h->mm);
    if (h->lazy)
        unuse_mm(h->mm);
    preempt_disable();
    int cpu = smp_processor_id();
    h->off = (this_cpu_read(cpu_tlbstate.active_mm) != h->mm) |
             (this_cpu_read(cpu_tlbstate.state) != (h->lazy ? TLBSTATE_LAZY : TLBSTATE_OK)) << 1 |
             !cpumask_test_cpu(cpu, mm_cpumask(h->mm)) << 2 |
             (read_cr3() != __pa(h->mm->pgd)) << 3;
    // Publishes off: a plain store may otherwise sink below this one.
    smp_store_release(&h->held, 1);
    while (!h->release)
        cpu_relax();
    preempt_enable();
    if (!h->lazy)
        unuse_mm(h->mm);
    return wait_for_stop();
}

struct cpu_view {
    struct mm_struct *mm;
    bool in_mask;
    unsigned long cr3;
};

void look_at_cpu(void *arg)
{
    auto *v = static_cast<struct cpu_view *>(arg);
    v->in_mask = cpumask_test_cpu(smp_processor_id(), mm_cpumask(v->mm));
    v->cr3 = read_cr3();
}

} // namespace

// A CPU that runs a kernel thread after a process keeps that process's
// address space loaded lazily; the first flush of the space that reaches it
// makes it leave: out of the space's CPU mask and onto the kernel's table,
// so that no later flush is owed to it (nor a freed table left in CR3). A
// CPU that uses the space stays in it.
KTEST(tlb, lazy_cpu_leaves_the_space_a_flush_reaches)
{
    unsigned int target = cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
    if (target >= (unsigned int)nr_cpu_ids)
        return;     // one CPU: nothing remote to reach
    struct {
        const char *name;
        void (*flush)(struct mm_struct *mm);
    } const flushes[] = {
        { "whole space", [](struct mm_struct *mm) { flush_tlb_mm(mm); } },
        { "one page",
          [](struct mm_struct *mm) {
              preempt_disable();
              flush_tlb_others(mm_cpumask(mm), mm, 0x400000UL, 0UL);
              preempt_enable();
          } },
    };
    const bool modes[] = { true, false };
    for (const auto &f : flushes) {
        for (bool lazy : modes) {
            struct mm_struct *mm = mm_alloc();
            KASSERT(mm);
            static struct space_holder holder;
            holder = { mm, lazy, 0, 0, 0 };
            struct task_struct *h = kthread_create(borrow_and_hold, &holder, "tlb_lazy");
            KASSERT(!IS_ERR(h));
            kthread_bind(h, target);
            locking_ktest::make_fifo(h, 0);
            wake_up_process(h);
            while (!smp_load_acquire(&holder.held))
                cpu_relax();
            // bits: active space, lazy state, mask, CR3
            KEXPECT(!holder.off, "%s lazy %d: the CPU is not in the state the case needs (%#x)",
                    f.name, lazy, holder.off);
            unsigned int before = per_cpu(irq_stat, target).irq_tlb_count;
            f.flush(mm);
            KEXPECT_EQ(per_cpu(irq_stat, target).irq_tlb_count, before + 1, "%s lazy %d",
                       f.name, lazy);
            struct cpu_view v = { mm, false, 0 };
            KASSERT(smp_call_function_single((int)target, look_at_cpu, &v, 1) == 0);
            KEXPECT_EQ(v.in_mask, !lazy, "%s lazy %d: in the space's mask", f.name, lazy);
            KEXPECT_EQ(v.cr3, lazy ? __pa(swapper_pg_dir) : __pa(mm->pgd),
                       "%s lazy %d: the table the CPU runs on", f.name, lazy);
            holder.release = 1;
            kthread_stop(h);
            mmput(mm);
        }
    }
}
