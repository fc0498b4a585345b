// In-kernel tests of the event tables: each system on, one real timer,
// high-resolution timer, interval-timer setting, idle tick stop, interrupt,
// tasklet, interrupt vector, page fault, machine-check record, slab object
// and page block, packet buffer and socket driven
// through the code that fires the events, and the records' fields and text
// checked.
#include <trace/events/timer.h>
#include <trace/events/irq.h>
#include <trace/events/irq_vectors.h>
#include <trace/events/exceptions.h>
#include <trace/events/mce.h>
#include <trace/events/kmem.h>
#include <trace/events/skb.h>
#include <trace/events/sock.h>
#include <trace/events/power.h>
#include <trace/events/rpm.h>
#include <trace/events/regmap.h>
#include <trace/events/ras.h>
#include <trace/events/random.h>
#include <trace/events/xen.h>
#include "event_tables_ktest.h"
#include <tovra/trace.h>
#include <tovra/perf_event.h>
#include <tovra/ktest.h>
#include <tovra/ktest_irq.h>
#include <tovra/ktest_threads.h>
#include <tovra/delay.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/mman.h>
#include <tovra/uaccess.h>
#include <x86/desc.h>
#include <tovra/extable.h>
#include <tovra/net.h>
#include <tovra/kthread.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/in.h>
#include <x86/irq_vectors.h>
#include <x86/hardirq.h>
#include "../../mm/borrowed_space_ktest.h"
#include "../../arch/x86/kernel/cpu/mcheck/mce_ktest.h"
#include "../../drivers/base/power/pm_ktest.h"
#include <tovra/new.h>
#include "../../drivers/base/regmap/testboard_ktest.h"
#include <tovra/pci.h>
#include <tovra/aer.h>
#include <acpi/cper.h>
#include <tovra/random.h>
#include "../../drivers/cpufreq/cpufreq_testdrv_ktest.h"
#include <trace/events/nmi.h>
#include <trace/events/swiotlb.h>
#include <tovra/ktest_dma.h>
#include <tovra/swiotlb.h>
#include <tovra/dma-mapping.h>
#include <x86/nmi.h>
#include <x86/apic.h>

using namespace event_tables_ktest;

namespace {

atomic_t wheel_runs;

} // namespace

// C names, so that the records print them as written.
extern "C" {
static void te_tbl_wheel_fn(unsigned long data)
{
    (void)data;
    atomic_inc(&wheel_runs);
}
static enum hrtimer_restart te_tbl_hr_fn(struct hrtimer *timer);
}

// A wheel timer armed on this CPU: init, start with its expiry, taken off
// the wheel, then the function's run between entry and exit, all on the one
// CPU in that order; a re-arm of the pending timer cancels it first.
KTEST(trace_event_tables, wheel_timer_life)
{
    events_on on("timer");
    KASSERT(on.ok);
    static struct timer_list t;
    atomic_set(&wheel_runs, 0);
    unsigned long expires;
    int cpu;
    {
        preempt_disable();
        cpu = smp_processor_id();
        setup_timer(&t, te_tbl_wheel_fn, 0);
        t.expires = expires = jiffies + 2;
        add_timer_on(&t, cpu);
        preempt_enable();
    }
    KASSERT(yield_until([] { return atomic_read(&wheel_runs) == 1; }, 10));
    // Armed, then moved while pending (a cancel first), then deleted (a cancel).
    mod_timer(&t, jiffies + 100000);
    mod_timer(&t, jiffies + 200000);
    unsigned long moved = t.expires;
    del_timer_sync(&t);
    KASSERT(trace_set_clr_event("timer", nullptr, 0) == 0);
    records recs;
    KASSERT(recs.r);
    recs.take(object_is(&t));

    int init = event_type("timer", "timer_init"), start = event_type("timer", "timer_start"),
        cancel = event_type("timer", "timer_cancel"),
        entry = event_type("timer", "timer_expire_entry"),
        exit = event_type("timer", "timer_expire_exit");
    // The first run's records, in order on the timer's CPU.
    const int order[] = { init, start, cancel, entry, exit };
    int i = 0;
    for (int want : order) {
        while (i < recs.n && (recs.r[i].cpu != cpu || recs.r[i].type() != want))
            i++;
        KEXPECT(i < recs.n, "type %d missing or out of order (%d records)", want, recs.n);
    }
    printer pr;
    KASSERT(pr.iter);
    int at;
    const records::rec *s = recs.first(start, &at);
    KASSERT(s);
    KEXPECT_EQ(s->at<void *>(20), (void *)te_tbl_wheel_fn);
    KEXPECT_EQ(s->at<unsigned long>(24), expires);
    char want[128];
    snprintf(want, sizeof(want), "timer=%p function=te_tbl_wheel_fn expires=%lu [timeout=%ld]\n", &t,
             expires, (long)(expires - s->at<unsigned long>(28)));
    KEXPECT(!strcmp(pr.print(s), want), "%s", pr.print(s));
    const records::rec *e = recs.first(entry);
    KASSERT(e);
    KEXPECT_EQ(e->at<void *>(24), (void *)te_tbl_wheel_fn);
    // It ran no earlier than its expiry.
    KEXPECT((long)(e->at<unsigned long>(20) - expires) >= 0, "now %lu expires %lu",
            e->at<unsigned long>(20), expires);
    // The move: its start has the expiry the timer got, slack included.
    int starts = 0;
    const records::rec *move = nullptr;
    for (int j = 0; j < recs.n; j++)
        if (recs.r[j].type() == start && ++starts == 3)
            move = &recs.r[j];
    KASSERT(move, "%d starts", starts);
    KEXPECT_EQ(move->at<unsigned long>(24), moved);
    KEXPECT_EQ(recs.count(cancel), 3);
    KEXPECT_EQ(recs.count(exit), 1);
    // Same layout, told apart by the type alone.
    const records::rec *x = recs.first(exit);
    KASSERT(x);
    snprintf(want, sizeof(want), "timer=%p\n", &t);
    KEXPECT(!strcmp(pr.print(x), want), "%s", pr.print(x));
}

namespace {
atomic_t hr_runs;
} // namespace

static enum hrtimer_restart te_tbl_hr_fn(struct hrtimer *timer)
{
    (void)timer;
    atomic_inc(&hr_runs);
    return HRTIMER_NORESTART;
}

// A relative monotonic high-resolution timer: init with its clock and mode,
// start with both expiries, the expiry's cancel, then entry (now past the
// expiry) and exit around the callback on the CPU that ran it.
KTEST(trace_event_tables, hrtimer_life)
{
    events_on on("timer");
    KASSERT(on.ok);
    static struct hrtimer t;
    atomic_set(&hr_runs, 0);
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t.function = te_tbl_hr_fn;
    hrtimer_start_range_ns(&t, ktime_set(0, 2000000), 500000, HRTIMER_MODE_REL);
    KASSERT(yield_until([] { return atomic_read(&hr_runs) == 1; }, 10));
    hrtimer_cancel(&t);
    KASSERT(trace_set_clr_event("timer", nullptr, 0) == 0);
    records recs;
    KASSERT(recs.r);
    recs.take(object_is(&t));
    printer pr;
    KASSERT(pr.iter);
    char want[160];

    const records::rec *init = recs.first(event_type("timer", "hrtimer_init"));
    KASSERT(init);
    KEXPECT_EQ(init->at<clockid_t>(20), CLOCK_MONOTONIC);
    snprintf(want, sizeof(want), "hrtimer=%p clockid=CLOCK_MONOTONIC mode=HRTIMER_MODE_REL\n", &t);
    KEXPECT(!strcmp(pr.print(init), want), "%s", pr.print(init));

    const records::rec *start = recs.first(event_type("timer", "hrtimer_start"));
    KASSERT(start);
    KEXPECT_EQ(start->at<void *>(20), (void *)te_tbl_hr_fn);
    s64 hard = start->at<s64>(24), soft = start->at<s64>(32);
    // The range puts the hard expiry half a millisecond after the soft one.
    KEXPECT_EQ(hard - soft, 500000);

    int entry_type = event_type("timer", "hrtimer_expire_entry");
    int at;
    const records::rec *entry = recs.first(entry_type, &at);
    KASSERT(entry);
    KEXPECT(entry->at<s64>(20) >= soft, "now %lld soft %lld", entry->at<s64>(20), soft);
    KEXPECT_EQ(entry->at<void *>(28), (void *)te_tbl_hr_fn);
    snprintf(want, sizeof(want), "hrtimer=%p function=te_tbl_hr_fn now=%llu\n", &t,
             (unsigned long long)entry->at<s64>(20));
    KEXPECT(!strcmp(pr.print(entry), want), "%s", pr.print(entry));
    // On the CPU that ran it: its cancel before, its exit after.
    int cancel_type = event_type("timer", "hrtimer_cancel");
    int exit_type = event_type("timer", "hrtimer_expire_exit");
    bool cancel_before = false, exit_after = false;
    for (int j = 0; j < recs.n; j++) {
        if (recs.r[j].cpu != entry->cpu)
            continue;
        cancel_before |= j < at && recs.r[j].type() == cancel_type;
        exit_after |= j > at && recs.r[j].type() == exit_type;
    }
    KEXPECT(cancel_before && exit_after, "cancel %d exit %d", cancel_before, exit_after);
}

namespace {

struct itimer_case {
    int which;
    struct itimerval v;
};
const itimer_case itimer_cases[] = {
    { ITIMER_REAL, { { 0, 0 }, { 100, 5 } } },
    { ITIMER_VIRTUAL, { { 2, 250000 }, { 1000, 5 } } },
    { ITIMER_PROF, { { 0, 0 }, { 2000, 999999 } } },
};
atomic_t itimer_done;

// In a thread of its own: a process's group CPU timer, once started, runs
// until an expiry pass, and the test runner's process must not keep it.
int itimer_setter(void *arg)
{
    (void)arg;
    struct itimerval zero = {};
    int bad = 0;
    for (const itimer_case &c : itimer_cases) {
        struct itimerval v = c.v;
        bad |= do_setitimer(c.which, &v, nullptr) | do_setitimer(c.which, &zero, nullptr);
    }
    atomic_set(&itimer_done, bad ? 2 : 1);
    return 0;
}

} // namespace

// The three interval timers' settings: which as setitimer numbers them, the
// real timer's expiry 0, the parts of the value and interval printed as they
// are.
KTEST(trace_event_tables, itimer_state_settings)
{
    events_on on("timer", "itimer_state");
    KASSERT(on.ok);
    atomic_set(&itimer_done, 0);
    struct task_struct *t = kthread_run(itimer_setter, nullptr, "te_itimer");
    KASSERT(!IS_ERR(t));
    KASSERT(yield_until(&itimer_done, 1));
    KEXPECT_EQ(atomic_read(&itimer_done), 1);
    KASSERT(trace_set_clr_event("timer", nullptr, 0) == 0);
    records recs;
    KASSERT(recs.r);
    recs.take([](const unsigned char *, int) { return true; });
    KASSERT(recs.n == 6, "%d records", recs.n);
    printer pr;
    KASSERT(pr.iter);
    for (const itimer_case &c : itimer_cases) {
        const records::rec *set = nullptr;
        for (int j = 0; j < recs.n && !set; j++)
            if (recs.r[j].at<int>(16) == c.which && recs.r[j].at<long>(24) == c.v.it_value.tv_sec)
                set = &recs.r[j];
        KASSERT(set, "which %d", c.which);
        cputime_t expires = set->at<cputime_t>(20);
        KEXPECT(c.which == ITIMER_REAL ? expires == 0 : expires != 0, "which %d expires %lu",
                c.which, expires);
        char want[128];
        snprintf(want, sizeof(want), "which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld\n",
                 c.which, (unsigned long long)expires, c.v.it_value.tv_sec, c.v.it_value.tv_usec,
                 c.v.it_interval.tv_sec, c.v.it_interval.tv_usec);
        KEXPECT(!strcmp(pr.print(set), want), "%s", pr.print(set));
    }
}

// A CPU going idle stops its tick: success and a one-blank message.
KTEST(trace_event_tables, tick_stop_on_idle)
{
    events_on on("timer", "tick_stop");
    KASSERT(on.ok);
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    // Sleeping lets this CPU idle; the guard only bounds a kernel that never stops it.
    for (int i = 0; i < 1000 && !ring_buffer_entries(buffer); i++)
        msleep(10);
    KASSERT(trace_set_clr_event("timer", "tick_stop", 0) == 0);
    records recs;
    KASSERT(recs.r);
    recs.take([](const unsigned char *, int) { return true; });
    KASSERT(recs.n > 0);
    const records::rec *r = &recs.r[0];
    KEXPECT_EQ(r->at<int>(16), 1);
    u32 loc = r->at<u32>(20);
    KEXPECT_EQ(loc, (2u << 16) | 24u);
    printer pr;
    KASSERT(pr.iter);
    KEXPECT(!strcmp(pr.print(r), "success=yes msg= \n"), "%s", pr.print(r));
}

namespace {

irqreturn_t handled_fn(int irq, void *dev)
{
    (void)irq;
    atomic_inc((atomic_t *)dev);
    return IRQ_HANDLED;
}

irqreturn_t unhandled_fn(int irq, void *dev)
{
    (void)irq;
    atomic_inc((atomic_t *)dev);
    return IRQ_NONE;
}

} // namespace

// One interrupt on a shared software line with two handlers: each one's
// entry with its name and exit with what it returned, in the line's order,
// on the CPU that took it.
KTEST(trace_event_tables, irq_handlers_on_a_shared_line)
{
    int n = irq_alloc_desc(0);
    KASSERT(n >= 0);
    unsigned int irq = (unsigned int)n;
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    static atomic_t a, b;
    atomic_set(&a, 0);
    atomic_set(&b, 0);
    KASSERT(request_irq(irq, handled_fn, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "te-first", &a) == 0);
    KASSERT(request_irq(irq, unhandled_fn, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "te-second", &b) == 0);
    {
        events_on on("irq", nullptr);
        KASSERT(on.ok);
        ktest_irq::fire(irq);
        KASSERT(trace_set_clr_event("irq", nullptr, 0) == 0);
        KEXPECT(atomic_read(&a) == 1 && atomic_read(&b) == 1);
        int entry = event_type("irq", "irq_handler_entry"), exit = event_type("irq", "irq_handler_exit");
        records recs;
        KASSERT(recs.r);
        recs.take([irq, entry, exit](const unsigned char *ent, int len) {
            int type = ((const struct trace_entry *)ent)->type;
            int rirq;
            memcpy(&rirq, ent + 16, sizeof(rirq));
            return len >= 24 && (type == entry || type == exit) && rirq == (int)irq;
        });
        KASSERT(recs.n == 4, "%d records", recs.n);
        printer pr;
        KASSERT(pr.iter);
        char want[4][64];
        snprintf(want[0], 64, "irq=%u name=te-first\n", irq);
        snprintf(want[1], 64, "irq=%u ret=handled\n", irq);
        snprintf(want[2], 64, "irq=%u name=te-second\n", irq);
        snprintf(want[3], 64, "irq=%u ret=unhandled\n", irq);
        for (int i = 0; i < 4; i++) {
            KEXPECT_EQ(recs.r[i].cpu, recs.r[0].cpu);
            KEXPECT(!strcmp(pr.print(&recs.r[i]), want[i]), "%d: %s", i, pr.print(&recs.r[i]));
        }
        // The name is a string of the record: its locator points past the fixed part.
        KEXPECT_EQ(recs.r[0].at<u32>(20), ((u32)sizeof("te-first") << 16) | 24u);
    }
    free_irq(irq, &b);
    free_irq(irq, &a);
    irq_free_desc(irq);
}

namespace {

atomic_t tasklet_runs;
void tasklet_fn(unsigned long data)
{
    (void)data;
    atomic_inc(&tasklet_runs);
}

} // namespace

// A tasklet scheduled on this CPU: the tasklet softirq raised, then run
// between its entry and exit, on this CPU and in that order.
KTEST(trace_event_tables, softirq_raise_and_run)
{
    static struct tasklet_struct t;
    tasklet_init(&t, tasklet_fn, 0);
    atomic_set(&tasklet_runs, 0);
    int cpu;
    {
        events_on on("irq", nullptr);
        KASSERT(on.ok);
        {
            // The raise, and with it the pending run, belong to this CPU.
            local_bh_disable();
            cpu = smp_processor_id();
            tasklet_schedule(&t);
            local_bh_enable();
        }
        KASSERT(yield_until([] { return atomic_read(&tasklet_runs) == 1; }, 10));
        KASSERT(trace_set_clr_event("irq", nullptr, 0) == 0);
        int raise = event_type("irq", "softirq_raise"), entry = event_type("irq", "softirq_entry"),
            exit = event_type("irq", "softirq_exit");
        records recs;
        KASSERT(recs.r);
        recs.take([cpu, raise, entry, exit](const unsigned char *ent, int) {
            int type = ((const struct trace_entry *)ent)->type;
            unsigned int vec;
            memcpy(&vec, ent + 16, sizeof(vec));
            (void)cpu;
            return vec == TASKLET_SOFTIRQ && (type == raise || type == entry || type == exit);
        });
        const int order[] = { raise, entry, exit };
        int i = 0;
        for (int want : order) {
            while (i < recs.n && (recs.r[i].cpu != cpu || recs.r[i].type() != want))
                i++;
            KEXPECT(i < recs.n, "type %d missing or out of order (%d records)", want, recs.n);
        }
        printer pr;
        KASSERT(pr.iter);
        const records::rec *e = recs.first(entry);
        KASSERT(e);
        KEXPECT(!strcmp(pr.print(e), "vec=6 [action=TASKLET]\n"), "%s", pr.print(e));
    }
    tasklet_kill(&t);
}

namespace {

constexpr unsigned long FAULT_ADDR = 0x20000000UL;

} // namespace

// A kernel write to a user page not yet there: the kernel fault's record
// has the address, the writing instruction in kernel text and the write
// bit without the user bit; the events load the tracing interrupt table
// while on and the normal one after.
KTEST(trace_event_tables, page_fault_kernel_on_first_touch)
{
    borrowed_space space;
    KASSERT(space.mm);
    KASSERT(vm_mmap(nullptr, FAULT_ADDR, PAGE_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == FAULT_ADDR);
    records recs;
    KASSERT(recs.r);
    {
        events_on on("exceptions", nullptr);
        KASSERT(on.ok);
        KEXPECT_EQ(READ_ONCE(trace_idt_ctr), 1);
        int v = 42;
        KASSERT(copy_to_user(user_ptr<void>(FAULT_ADDR + 8), &v, sizeof(v)) == 0);
        KASSERT(trace_set_clr_event("exceptions", nullptr, 0) == 0);
        KEXPECT_EQ(READ_ONCE(trace_idt_ctr), 0);
        recs.take([](const unsigned char *ent, int) {
            unsigned long a;
            memcpy(&a, ent + 16, sizeof(a));
            return (a & PAGE_MASK) == FAULT_ADDR;
        });
    }
    KASSERT(recs.n == 1, "%d records", recs.n);
    const records::rec *r = &recs.r[0];
    KEXPECT_EQ(r->type(), event_type("exceptions", "page_fault_kernel"));
    KEXPECT_EQ(r->at<unsigned long>(16), FAULT_ADDR + 8);
    unsigned long ip = r->at<unsigned long>(20), err = r->at<unsigned long>(24);
    KEXPECT(core_kernel_text(ip), "ip %#lx", ip);
    KEXPECT_EQ(err & 6, 2ul, "error code %#lx", err);
    printer pr;
    KASSERT(pr.iter);
    // The user address is a number, the kernel one a name.
    char want[160];
    snprintf(want, sizeof(want), "address=%pf ip=%pf error_code=0x%lx\n", (void *)(FAULT_ADDR + 8),
             (void *)ip, err);
    KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
    KEXPECT(!strncmp(pr.print(r), "address=0x20000008 ip=", 22), "%s", pr.print(r));
    KEXPECT(!strstr(pr.print(r), "ip=0x"), "%s", pr.print(r));
}

namespace {

atomic_t ipi_runs;
void ipi_fn(void *info)
{
    (void)info;
    atomic_inc(&ipi_runs);
}

// The local timer interrupts the online CPUs took.
unsigned long timer_irqs()
{
    unsigned long n = 0;
    int cpu;
    for_each_online_cpu(cpu)
        n += READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);
    return n;
}

} // namespace

// The local timer's vector on some CPU, and a function call sent to another
// CPU: entry then exit with the vector, on the CPU that took it.
KTEST(trace_event_tables, vectors_of_the_tick_and_a_call)
{
    events_on on("irq_vectors", nullptr);
    KASSERT(on.ok);
    int target = -1;
    atomic_set(&ipi_runs, 0);
    const unsigned long ticks_before = timer_irqs();
    {
        // Not moved between the choice and the call: the call to its own
        // CPU would run without an interrupt.
        preempt_disable();
        int self = smp_processor_id(), cpu;
        for_each_online_cpu(cpu)
            if (cpu != self && target < 0)
                target = cpu;
        int err = target >= 0 ? smp_call_function_single(target, ipi_fn, nullptr, 1) : 0;
        preempt_enable();
        KASSERT(err == 0);
    }
    // Ticks come by themselves; the guard bounds a machine that takes none.
    // Three on one CPU since the events went on leave its second one whole
    // in the buffer: a count of records alone ended at once on a fast host
    // with none of a tick.
    const unsigned long ticks_wanted = ticks_before + 2 * num_online_cpus() + 1;
    for (int i = 0; i < 1000 && timer_irqs() < ticks_wanted; i++)
        msleep(1);
    KASSERT(trace_set_clr_event("irq_vectors", nullptr, 0) == 0);
    records recs;
    KASSERT(recs.r);
    // Ticks go on until the events are off, more of them the slower the
    // host: a few of them are kept, so that the call's records, taken CPU by
    // CPU after them, still find room.
    int ticks = 0;
    recs.take([&ticks](const unsigned char *ent, int) {
        int v;
        memcpy(&v, ent + 16, sizeof(v));
        if (v == LOCAL_TIMER_VECTOR)
            return ticks++ < 16;
        return v == CALL_FUNCTION_SINGLE_VECTOR;
    });
    struct case_ {
        const char *entry, *exit;
        int vector;
        bool wanted;
    };
    const case_ cases[] = {
        { "local_timer_entry", "local_timer_exit", LOCAL_TIMER_VECTOR, true },
        { "call_function_single_entry", "call_function_single_exit", CALL_FUNCTION_SINGLE_VECTOR,
          target >= 0 },
    };
    printer pr;
    KASSERT(pr.iter);
    for (const case_ &c : cases) {
        if (!c.wanted)
            continue;
        int entry = event_type("irq_vectors", c.entry), exit = event_type("irq_vectors", c.exit);
        // The first entry whose exit follows on its CPU: an interrupt taken
        // while the events went off may have left its entry only.
        const records::rec *e = recs.first(entry);
        KASSERT(e, "%s", c.entry);
        bool exit_after = false;
        for (int i = 0; i < recs.n && !exit_after; i++) {
            if (recs.r[i].type() != entry)
                continue;
            for (int j = i + 1; j < recs.n && !exit_after; j++)
                exit_after = recs.r[j].cpu == recs.r[i].cpu && recs.r[j].type() == exit &&
                             recs.r[j].at<int>(16) == c.vector;
            if (exit_after)
                e = &recs.r[i];
        }
        KEXPECT_EQ(e->at<int>(16), c.vector, "%s", c.entry);
        KEXPECT(exit_after, "%s", c.exit);
        if (c.vector == CALL_FUNCTION_SINGLE_VECTOR)
            KEXPECT_EQ(e->cpu, target);
        char want[32];
        snprintf(want, sizeof(want), "vector=%d\n", c.vector);
        KEXPECT(!strcmp(pr.print(e), want), "%s", pr.print(e));
    }
    if (target >= 0)
        KEXPECT_EQ(atomic_read(&ipi_runs), 1);
}

// A sampling perf event on the irq-work exit is refused: its overflow would
// queue irq work whose interrupt ends there again. Counting on it, and
// sampling on the entry, stay allowed.
KTEST(trace_event_tables, irq_work_exit_refuses_sampling)
{
    struct case_ {
        const char *event;
        u64 period;
        long err;
    };
    const case_ cases[] = {
        { "irq_work_exit", 1, -EPERM },
        { "irq_work_exit", 0, 0 },
        { "irq_work_entry", 1, 0 },
    };
    for (const case_ &c : cases) {
        int type = event_type("irq_vectors", c.event);
        KASSERT(type > 0, "%s", c.event);
        struct perf_event_attr a;
        memset(&a, 0, sizeof(a));
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof(a);
        a.config = (u64)type;
        a.sample_period = c.period;
        struct perf_event *e =
            perf_event_create_kernel_counter(&a, raw_smp_processor_id(), nullptr, nullptr, nullptr);
        KEXPECT_EQ(IS_ERR(e) ? PTR_ERR(e) : 0, c.err, "%s period %llu", c.event,
                   (unsigned long long)c.period);
        if (!IS_ERR(e))
            perf_event_release_kernel(e);
    }
}

// A logged machine-check record: every field from the record, the status,
// address and miscellaneous registers as 16 digits, the CPU and the bank
// right after their labels.
KTEST(trace_event_tables, mce_record_as_logged)
{
    saved_log keep;
    struct mce m;
    mce_setup(&m);
    m.bank = 4;
    m.extcpu = 5;
    m.status = 0xbe00000000800400ull;
    m.addr = 0x1234;
    m.misc = 0x86;
    m.cs = 0x10;
    m.ip = 0xc1000000ull;
    m.tsc = 0xabcdef;
    m.mcgstatus = 5;
    {
        events_on on("mce", nullptr);
        KASSERT(on.ok);
        mce_log(&m);
        KASSERT(trace_set_clr_event("mce", nullptr, 0) == 0);
    }
    records recs;
    KASSERT(recs.r);
    recs.take([](const unsigned char *, int) { return true; });
    KASSERT(recs.n == 1, "%d records", recs.n);
    const records::rec *r = &recs.r[0];
    KEXPECT_EQ(r->len >= 99, true, "length %d", r->len);
    KEXPECT_EQ(r->at<u64>(32), m.status);
    KEXPECT_EQ(r->at<u64>(72), m.time);
    KEXPECT_EQ(r->at<u32>(80), 5u);
    KEXPECT_EQ(r->at<u32>(84), m.cpuid);
    KEXPECT_EQ(r->at<u8>(97), 4);
    printer pr;
    KASSERT(pr.iter);
    char want[320];
    snprintf(want, sizeof(want),
             "CPU: 5, MCGc/s: %llx/5, MC4: be00000000800400, ADDR/MISC: 0000000000001234/"
             "0000000000000086, RIP: 10:<00000000c1000000>, TSC: abcdef, PROCESSOR: %u:%x, "
             "TIME: %llu, SOCKET: %u, APIC: %x\n",
             m.mcgcap, m.cpuvendor, m.cpuid, m.time, m.socketid, m.apicid);
    KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
}

// The allocations of the kmem cases, from a function whose name the call
// sites must print.
extern "C" {
static noinline void *te_tbl_alloc(size_t size, gfp_t gfp)
{
    void *p = kmalloc(size, gfp);
    barrier();
    return p;
}
static noinline void te_tbl_free(const void *p)
{
    kfree(p);
    barrier();
}
}

// Objects of the general caches and of a named one, each allocation with
// its caller, sizes and flags (composites as one name, 0 by its own name),
// each free with its caller and object.
KTEST(trace_event_tables, kmem_objects)
{
    struct case_ {
        size_t size;
        gfp_t gfp;
        const char *flags;
    };
    static const case_ cases[] = {
        { 100, GFP_KERNEL, "GFP_KERNEL" },
        { 64, GFP_KERNEL | __GFP_ZERO, "GFP_KERNEL|GFP_ZERO" },
        { 8, GFP_ATOMIC, "GFP_ATOMIC" },
        { 3000, GFP_NOIO, "GFP_NOIO" },
        { 20, GFP_NOWAIT, "GFP_NOWAIT" },
        // Past the largest cache: a block of pages, its whole size reserved.
        { 3 * PAGE_SIZE, GFP_KERNEL, "GFP_KERNEL" },
    };
    constexpr int N = ARRAY_SIZE(cases);
    void *objs[N] = {};
    size_t reserved[N] = {};
    struct kmem_cache *cache = kmem_cache_create("te_tbl_cache", 72, 0, 0, nullptr);
    KASSERT(cache);
    void *obj = nullptr;
    {
        events_on on("kmem", nullptr);
        KASSERT(on.ok);
        for (int i = 0; i < N; i++) {
            objs[i] = te_tbl_alloc(cases[i].size, cases[i].gfp);
            reserved[i] = ksize(objs[i]);
        }
        obj = kmem_cache_alloc(cache, GFP_KERNEL);
        kmem_cache_free(cache, obj);
        for (int i = 0; i < N; i++)
            te_tbl_free(objs[i]);
        KASSERT(trace_set_clr_event("kmem", nullptr, 0) == 0);
    }
    kmem_cache_destroy(cache);
    for (int i = 0; i < N; i++)
        KASSERT(objs[i], "%d", i);
    KASSERT(obj);
    int kmalloc_t = event_type("kmem", "kmalloc"), kfree_t = event_type("kmem", "kfree"),
        cache_alloc_t = event_type("kmem", "kmem_cache_alloc"),
        cache_free_t = event_type("kmem", "kmem_cache_free");
    records recs;
    KASSERT(recs.r);
    recs.take([&](const unsigned char *ent, int len) {
        int type = ((const struct trace_entry *)ent)->type;
        const void *p;
        if (len < 24 || (type != kmalloc_t && type != kfree_t && type != cache_alloc_t &&
                         type != cache_free_t))
            return false;
        memcpy(&p, ent + 20, sizeof(p));
        for (void *o : objs)
            if (p == o)
                return true;
        return p == obj;
    });
    printer pr;
    KASSERT(pr.iter);
    char site[64];
    for (int i = 0; i < N; i++) {
        const records::rec *a = nullptr, *f = nullptr;
        for (int j = 0; j < recs.n; j++) {
            if (recs.r[j].at<void *>(20) != objs[i])
                continue;
            if (recs.r[j].type() == kmalloc_t)
                a = &recs.r[j];
            else if (recs.r[j].type() == kfree_t)
                f = &recs.r[j];
        }
        KASSERT(a && f, "%zu: alloc %p free %p", cases[i].size, a, f);
        size_t got = a->at<size_t>(28);
        KEXPECT_EQ(a->at<size_t>(24), cases[i].size);
        KEXPECT(got >= cases[i].size && got == reserved[i], "%zu: %zu reserved, %zu by ksize",
                cases[i].size, got, reserved[i]);
        KEXPECT_EQ(a->at<gfp_t>(32), cases[i].gfp);
        snprintf(site, sizeof(site), "%pf", (void *)a->at<unsigned long>(16));
        KEXPECT(!strcmp(site, "te_tbl_alloc"), "%zu: %s", cases[i].size, site);
        snprintf(site, sizeof(site), "%pf", (void *)f->at<unsigned long>(16));
        KEXPECT(!strcmp(site, "te_tbl_free"), "%zu: %s", cases[i].size, site);
        char want[160];
        snprintf(want, sizeof(want), "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s\n",
                 a->at<unsigned long>(16), objs[i], cases[i].size, got, cases[i].flags);
        KEXPECT(!strcmp(pr.print(a), want), "%s", pr.print(a));
    }
    const records::rec *ca = recs.first(cache_alloc_t), *cf = recs.first(cache_free_t);
    KASSERT(ca && cf);
    KEXPECT_EQ(ca->at<void *>(20), obj);
    KEXPECT_EQ(ca->at<size_t>(24), (size_t)72);
    KEXPECT_EQ(cf->at<void *>(20), obj);
}

// A block of four pages: its allocation with order, flags and type, its
// free with the same descriptor; the frame number printed is the
// descriptor's index.
KTEST(trace_event_tables, kmem_page_block)
{
    struct page *page;
    {
        events_on on("kmem", "mm_page_alloc");
        KASSERT(on.ok);
        KASSERT(trace_set_clr_event("kmem", "mm_page_free", 1) == 0);
        page = alloc_pages(GFP_KERNEL, 2);
        KASSERT(page);
        __free_pages(page, 2);
        KASSERT(trace_set_clr_event("kmem", nullptr, 0) == 0);
    }
    records recs;
    KASSERT(recs.r);
    recs.take(object_is(page));
    const records::rec *a = recs.first(event_type("kmem", "mm_page_alloc"));
    const records::rec *f = recs.first(event_type("kmem", "mm_page_free"));
    KASSERT(a && f, "%d records", recs.n);
    KEXPECT_EQ(a->at<unsigned int>(20), 2u);
    KEXPECT_EQ(a->at<gfp_t>(24), GFP_KERNEL);
    KEXPECT_EQ(a->at<int>(28), MIGRATE_UNMOVABLE);
    KEXPECT_EQ(f->at<unsigned int>(20), 2u);
    printer pr;
    KASSERT(pr.iter);
    char want[128];
    snprintf(want, sizeof(want), "page=%p pfn=%lu order=2 migratetype=0 gfp_flags=GFP_KERNEL\n",
             page, page_to_pfn(page));
    KEXPECT(!strcmp(pr.print(a), want), "%s", pr.print(a));
    snprintf(want, sizeof(want), "page=%p pfn=%lu order=2\n", page, page_to_pfn(page));
    KEXPECT(!strcmp(pr.print(f), want), "%s", pr.print(f));
}

extern "C" {
static noinline void te_tbl_drop(struct sk_buff *skb)
{
    kfree_skb(skb);
    barrier();
}
}

// A buffer dropped with a second reference out: only the last drop reports,
// with the dropping function and the protocol in host order; a consumed
// buffer reports once, as consumed.
KTEST(trace_event_tables, skb_dropped_and_consumed)
{
    struct sk_buff *dropped = alloc_skb(128, GFP_KERNEL), *consumed = alloc_skb(64, GFP_KERNEL);
    KASSERT(dropped && consumed);
    dropped->protocol = htons(ETH_P_IP);
    {
        events_on on("skb", nullptr);
        KASSERT(on.ok);
        skb_get(dropped);
        te_tbl_drop(dropped);
        te_tbl_drop(dropped);
        consume_skb(consumed);
        KASSERT(trace_set_clr_event("skb", nullptr, 0) == 0);
    }
    records recs;
    KASSERT(recs.r);
    recs.take([dropped, consumed](const unsigned char *ent, int len) {
        void *p;
        memcpy(&p, ent + 16, sizeof(p));
        return len >= 20 && (p == dropped || p == consumed);
    });
    int kfree_t = event_type("skb", "kfree_skb"), consume_t = event_type("skb", "consume_skb");
    KEXPECT_EQ(recs.count(kfree_t), 1);
    KEXPECT_EQ(recs.count(consume_t), 1);
    const records::rec *k = recs.first(kfree_t), *c = recs.first(consume_t);
    KASSERT(k && c);
    KEXPECT_EQ(k->at<void *>(16), (void *)dropped);
    KEXPECT_EQ(k->at<unsigned short>(24), (unsigned short)ETH_P_IP);
    char site[64];
    snprintf(site, sizeof(site), "%pf", k->at<void *>(20));
    KEXPECT(!strcmp(site, "te_tbl_drop"), "%s", site);
    KEXPECT_EQ(c->at<void *>(16), (void *)consumed);
    printer pr;
    KASSERT(pr.iter);
    char want[96];
    snprintf(want, sizeof(want), "skbaddr=%p protocol=2048 location=%p\n", dropped,
             k->at<void *>(20));
    KEXPECT(!strcmp(pr.print(k), want), "%s", pr.print(k));
}

// A socket whose receive memory is at its limit refuses the buffer: the
// record has the memory, the buffer's true size and the limit.
KTEST(trace_event_tables, sock_receive_queue_full)
{
    struct socket *sock;
    KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock) == 0);
    struct sock *sk = sock->sk;
    sk->sk_rcvbuf = 0;
    struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
    KASSERT(skb);
    {
        events_on on("sock", nullptr);
        KASSERT(on.ok);
        KEXPECT_EQ(sock_queue_rcv_skb(sk, skb), -ENOMEM);
        KASSERT(trace_set_clr_event("sock", nullptr, 0) == 0);
    }
    unsigned int truesize = skb->truesize;
    kfree_skb(skb);
    sock_release(sock);
    records recs;
    KASSERT(recs.r);
    recs.take([](const unsigned char *, int) { return true; });
    KASSERT(recs.n == 1, "%d records", recs.n);
    printer pr;
    KASSERT(pr.iter);
    char want[96];
    snprintf(want, sizeof(want), "rmem_alloc=0 truesize=%u sk_rcvbuf=0\n", truesize);
    KEXPECT(!strcmp(pr.print(&recs.r[0]), want), "%s", pr.print(&recs.r[0]));
}

// ---- Power, runtime PM, register maps, PCIe errors, entropy, Xen ----

namespace {

// Per CPU: idle entries and exits seen by a probe beside the event's, and
// calls that found RCU not watching.
atomic_t idle_enters[NR_CPUS], idle_exits[NR_CPUS];
atomic_t idle_unwatched;

void te_idle_probe(void *, unsigned int state, unsigned int cpu_id)
{
    if (!rcu_is_watching())
        atomic_inc(&idle_unwatched);
    if (cpu_id >= NR_CPUS)
        return;
    atomic_inc(state == (unsigned int)PWR_EVENT_EXIT ? &idle_exits[cpu_id] : &idle_enters[cpu_id]);
}

bool every_cpu_idled()
{
    int cpu;
    for_each_online_cpu(cpu)
        if (atomic_read(&idle_enters[cpu]) == 0 || atomic_read(&idle_exits[cpu]) == 0)
            return false;
    return true;
}

bool system_is(int type, const char *system)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *call;
    list_for_each_entry(call, &ftrace_events, list)
        if (call->event.type == type)
            return !strcmp(call->event_class->system, system);
    return false;
}

// Records of up to five types.
auto of_types(int a, int b = -2, int c = -2, int d = -2, int e = -2)
{
    return [=](const unsigned char *ent, int len) {
        int t = ((const struct trace_entry *)ent)->type;
        return len >= 16 && (t == a || t == b || t == c || t == d || t == e);
    };
}

} // namespace

// Every online CPU enters and leaves idle through the idle loop with the
// event on; each probe call finds RCU watching (the idle loop has left it),
// and the records carry the CPU that wrote them, leaving with state -1.
KTEST(trace_event_tables, cpu_idle_from_the_idle_loop)
{
    for (int i = 0; i < NR_CPUS; i++) {
        atomic_set(&idle_enters[i], 0);
        atomic_set(&idle_exits[i], 0);
    }
    atomic_set(&idle_unwatched, 0);
    events_on on("power", "cpu_idle");
    KASSERT(on.ok);
    KASSERT(register_trace_cpu_idle(te_idle_probe, nullptr) == 0);
    unsigned long long end = sched_clock() + 60000000000ULL;
    while (!every_cpu_idled() && sched_clock() < end)
        msleep(1);
    KEXPECT(every_cpu_idled());
    KEXPECT_EQ(trace_set_clr_event("power", "cpu_idle", 0), 0);
    KEXPECT_EQ(unregister_trace_cpu_idle(te_idle_probe, nullptr), 0);
    synchronize_sched();
    KEXPECT_EQ(atomic_read(&idle_unwatched), 0);

    int type = event_type("power", "cpu_idle");
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(type));
    KASSERT(recs.n > 0);
    printer pr;
    KASSERT(pr.iter);
    bool left = false;
    for (int i = 0; i < recs.n; i++) {
        KEXPECT_EQ(recs.r[i].at<u32>(20), (u32)recs.r[i].cpu);
        KEXPECT_EQ(recs.r[i].len, 24);
        if (recs.r[i].at<u32>(16) != 0xffffffffu || left)
            continue;
        left = true;
        char want[64];
        snprintf(want, sizeof(want), "state=4294967295 cpu_id=%d\n", recs.r[i].cpu);
        KEXPECT(!strcmp(pr.print(&recs.r[i]), want), "%s", pr.print(&recs.r[i]));
    }
    KEXPECT(left);
}

// A runtime suspend and resume of a test device: each operation's entry
// record with the device's counters, and its return record naming the
// operation by its address.
KTEST(trace_event_tables, runtime_pm_of_a_test_device)
{
    KASSERT(pm_ktest::bus_setup());
    struct pm_ktest::pm_dev *d = pm_ktest::new_dev("te-rpm", nullptr);
    KASSERT(d);
    {
        events_on on("rpm");
        KASSERT(on.ok);
        KEXPECT_EQ(pm_runtime_suspend(&d->dev), 0);
        KEXPECT_EQ(pm_runtime_get_sync(&d->dev), 0);
        KEXPECT_EQ(trace_set_clr_event("rpm", nullptr, 0), 0);
        int susp = event_type("rpm", "rpm_suspend"), res = event_type("rpm", "rpm_resume"),
            ret = event_type("rpm", "rpm_return_int");
        records recs;
        KASSERT(recs.r);
        recs.take([&](const unsigned char *ent, int len) {
            // Only this device's: the name follows the fixed part.
            u32 loc;
            memcpy(&loc, ent + 16, 4);
            return len > 20 && (loc & 0xffff) < (u32)len && !strcmp((const char *)ent + (loc & 0xffff), "te-rpm");
        });
        printer pr;
        KASSERT(pr.iter);
        const records::rec *s = recs.first(susp);
        KASSERT(s);
        KEXPECT_EQ(s->at<u32>(16), (7u << 16) | 48);   // the name's place and length
        KEXPECT_EQ(s->at<int>(24), 0);              // usage count
        KEXPECT_EQ(s->at<int>(28), 0);              // disable depth
        char want[96];
        snprintf(want, sizeof(want), "te-rpm flags-%x cnt-0  dep-0  auto-%d p-0 irq-0 child-0\n",
                 s->at<int>(20), s->at<int>(32));
        KEXPECT(!strcmp(pr.print(s), want), "%s", pr.print(s));
        int at;
        const records::rec *r = recs.first(res, &at);
        KASSERT(r);
        KEXPECT_EQ(r->at<int>(24), 1);              // the get counted first
        // The first return is the suspend's, the last the resume's.
        const records::rec *first_ret = recs.first(ret);
        KASSERT(first_ret);
        const char *line = pr.print(first_ret);
        KEXPECT(!strncmp(line, "rpm_suspend+0x", 14) && strstr(line, ":te-rpm ret=0\n"), "%s", line);
        const records::rec *last_ret = nullptr;
        for (int i = 0; i < recs.n; i++)
            if (recs.r[i].type() == ret)
                last_ret = &recs.r[i];
        line = pr.print(last_ret);
        KEXPECT(!strncmp(line, "rpm_resume+0x", 13) && strstr(line, ":te-rpm ret=0\n"), "%s", line);
    }
    pm_runtime_put_sync(&d->dev);
    pm_ktest::del_dev(d);
    pm_ktest::bus_teardown();
}

// Register writes and reads on the test board: the single write with its
// bus transfer, a block read counted in registers, no write record while
// the map is cache-only, and a map without a device named "(null)".
KTEST(trace_event_tables, register_map_traffic)
{
    regmap_board::fixture f(79, 2);
    KASSERT(f.ok());
    struct regmap_config c = {};
    c.reg_bits = 8;
    c.val_bits = 16;
    c.max_register = 32;
    c.cache_type = REGCACHE_FLAT;
    struct regmap *map = regmap_init(f.dev, &regmap_board::sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    struct regmap *anon = regmap_init(nullptr, &regmap_board::sync_bus, f.b, &c);
    KASSERT(!IS_ERR(anon));
    events_on on("regmap");
    KASSERT(on.ok);
    KEXPECT_EQ(regmap_write(map, 3, 0x1234), 0);
    u16 block[4];
    regcache_cache_bypass(map, true);
    KEXPECT_EQ(regmap_raw_read(map, 8, block, sizeof(block)), 0);
    regcache_cache_bypass(map, false);
    regcache_cache_only(map, true);
    KEXPECT_EQ(regmap_write(map, 5, 0x55), 0);
    regcache_cache_only(map, false);
    KEXPECT_EQ(regmap_write(anon, 6, 0x66), 0);
    KEXPECT_EQ(trace_set_clr_event("regmap", nullptr, 0), 0);
    int wr = event_type("regmap", "regmap_reg_write"), rs = event_type("regmap", "regmap_hw_read_start"),
        only = event_type("regmap", "regmap_cache_only"),
        ws = event_type("regmap", "regmap_hw_write_start");
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(wr, rs, only, ws));
    printer pr;
    KASSERT(pr.iter);
    const struct { int type; const char *line; } want[] = {
        { wr, "regmap-testboard.79 reg=3 val=1234\n" },
        { ws, "regmap-testboard.79 reg=3 count=1\n" },
        { rs, "regmap-testboard.79 reg=8 count=4\n" },
        { only, "regmap-testboard.79 flag=1\n" },
        { only, "regmap-testboard.79 flag=0\n" },
        { wr, "(null) reg=6 val=66\n" },
        { ws, "(null) reg=6 count=1\n" },
    };
    int i = 0;
    for (auto &w : want) {
        while (i < recs.n && recs.r[i].type() != w.type)
            i++;
        KEXPECT(i < recs.n && !strcmp(pr.print(&recs.r[i]), w.line), "want %s got %s", w.line,
                i < recs.n ? pr.print(&recs.r[i]) : "(none)");
        i++;
    }
    // The cache-only write went nowhere: two write records in all.
    KEXPECT_EQ(recs.count(wr), 2);
    regmap_exit(anon);
    regmap_exit(map);
}

// PCIe errors as a firmware record reports them: the severity's word, the
// status decoded by the severity's table with the masked bits cleared,
// and the empty line after each record.
KTEST(trace_event_tables, pcie_error_records)
{
    static struct pci_dev pdev;
    memset(&pdev, 0, sizeof(pdev));
    pdev.dev.init_name = "0000:00:1c.0";
    events_on on("ras");
    KASSERT(on.ok);
    const struct { int sev; u32 status, mask; const char *line; } cases[] = {
        { CPER_SEV_CORRECTED, 0x41, 0, "0000:00:1c.0 PCIe Bus Error: severity=Corrected, "
                                       "Receiver Error|Bad TLP\n\n" },
        { CPER_SEV_CORRECTED, 0x1041, 0x41, "0000:00:1c.0 PCIe Bus Error: severity=Corrected, "
                                            "Replay Timer Timeout\n\n" },
        { CPER_SEV_FATAL, 0x1000, 0, "0000:00:1c.0 PCIe Bus Error: severity=Fatal, "
                                     "Poisoned TLP\n\n" },
        { CPER_SEV_RECOVERABLE, 0x4000, 0, "0000:00:1c.0 PCIe Bus Error: "
                                           "severity=Uncorrected, non-fatal, Completion Timeout\n\n" },
    };
    for (auto &t : cases) {
        struct aer_capability_regs regs = {};
        if (t.sev == CPER_SEV_CORRECTED) {
            regs.cor_status = t.status;
            regs.cor_mask = t.mask;
        } else {
            regs.uncor_status = t.status;
            regs.uncor_mask = t.mask;
        }
        cper_print_aer(&pdev, t.sev, &regs);
    }
    KEXPECT_EQ(trace_set_clr_event("ras", nullptr, 0), 0);
    int type = event_type("ras", "aer_event");
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(type));
    KASSERT(recs.n == (int)ARRAY_SIZE(cases), "%d records", recs.n);
    printer pr;
    KASSERT(pr.iter);
    for (int i = 0; i < recs.n; i++)
        KEXPECT(!strcmp(pr.print(&recs.r[i]), cases[i].line), "%s", pr.print(&recs.r[i]));
}

// Entropy added and taken: a device's bytes with the caller, the credit to
// the input pool, and a kernel extraction with its step through the pool.
KTEST(trace_event_tables, entropy_added_and_taken)
{
    events_on on("random");
    KASSERT(on.ok);
    static const char seed[] = "trace event tables";
    add_device_randomness(seed, sizeof(seed));
    u8 out[10];
    get_random_bytes(out, sizeof(out));
    KEXPECT_EQ(trace_set_clr_event("random", nullptr, 0), 0);
    int dev = event_type("random", "add_device_randomness"),
        grb = event_type("random", "get_random_bytes"),
        ext = event_type("random", "extract_entropy"),
        mix = event_type("random", "mix_pool_bytes_nolock");
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(dev, grb, ext, mix));
    printer pr;
    KASSERT(pr.iter);
    const records::rec *d = recs.first(dev);
    KASSERT(d);
    KEXPECT_EQ(d->at<int>(16), (int)sizeof(seed));
    const char *line = pr.print(d);
    KEXPECT(!strncmp(line, "bytes 19 caller ", 16) && strstr(line, "entropy_added_and_taken"), "%s",
            line);
    const records::rec *g = recs.first(grb);
    KASSERT(g);
    KEXPECT_EQ(g->at<int>(16), 10);
    const records::rec *e = recs.first(ext);
    KASSERT(e);
    KEXPECT(!strcmp(e->at<const char *>(16), "nonblocking"));
    line = pr.print(e);
    static const char head[] = "nonblocking pool: nbytes 10 entropy_count ";
    KEXPECT(!strncmp(line, head, sizeof(head) - 1) &&
            strstr(line, "caller get_random_bytes+0x"), "%s", line);
    // Each extracted block folds its hash back: 20 bytes every time.
    const records::rec *m = recs.first(mix);
    KASSERT(m);
    KEXPECT_EQ(m->at<int>(20), 20);
}

// System-wide quality-of-service requests: add, update and remove with the
// class's name, the aggregate's change, and the remove's value -1; a timed
// request whose time is up goes back to the default as an update with -1.
KTEST(trace_event_tables, pm_qos_requests)
{
    static struct pm_qos_request req;
    memset(&req, 0, sizeof(req));
    events_on on("power");
    KASSERT(on.ok);
    // Idle records are not this case's: only its own types are kept.
    KEXPECT_EQ(trace_set_clr_event("power", "cpu_idle", 0), 0);
    pm_qos_add_request(&req, PM_QOS_NETWORK_LATENCY, 1234);
    pm_qos_update_request(&req, 777);
    // A long time-out: the flush runs the expiry now.
    pm_qos_update_request_timeout(&req, 555, 1000000);
    flush_delayed_work(&req.work);
    KEXPECT_EQ(req.node.prio, PM_QOS_NETWORK_LAT_DEFAULT_VALUE);
    pm_qos_remove_request(&req);
    KEXPECT_EQ(trace_set_clr_event("power", nullptr, 0), 0);
    int add = event_type("power", "pm_qos_add_request"),
        upd = event_type("power", "pm_qos_update_request"),
        tmo = event_type("power", "pm_qos_update_request_timeout"),
        rem = event_type("power", "pm_qos_remove_request"),
        tgt = event_type("power", "pm_qos_update_target");
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(add, upd, tmo, rem, tgt));
    printer pr;
    KASSERT(pr.iter);
    const struct { int type; const char *line; } want[] = {
        { add, "pm_qos_class=NETWORK_LATENCY value=1234\n" },
        { tgt, "action=ADD_REQ prev_value=" },
        { upd, "pm_qos_class=NETWORK_LATENCY value=777\n" },
        { tgt, "action=UPDATE_REQ prev_value=" },
        { tmo, "pm_qos_class=NETWORK_LATENCY value=555, timeout_us=1000000\n" },
        { upd, "pm_qos_class=NETWORK_LATENCY value=-1\n" },
        { tgt, "action=UPDATE_REQ prev_value=" },
        { rem, "pm_qos_class=NETWORK_LATENCY value=-1\n" },
        { tgt, "action=REMOVE_REQ prev_value=" },
    };
    int i = 0;
    for (auto &w : want) {
        while (i < recs.n && recs.r[i].type() != w.type)
            i++;
        KEXPECT(i < recs.n && !strncmp(pr.print(&recs.r[i]), w.line, strlen(w.line)), "want %s got %s",
                w.line, i < recs.n ? pr.print(&recs.r[i]) : "(none)");
        i++;
    }
}

namespace {
extern "C" void te_tbl_xen_cb(void *data) { (void)data; }
} // namespace

// The Xen guest's events through their tracepoints with made-up
// arguments (the guest's code fires them under the hypervisor): each
// record's line, a table of cases.
KTEST(trace_event_tables, xen_event_lines)
{
    events_on on("xen");
    KASSERT(on.ok);
    // An entry as the hypervisor publishes it: op, result, six words.
    unsigned long mc[8] = { 26, 0, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6 };
    unsigned long mc_noname[8] = { 11, 0, 7, 0, 0, 0, 0, 0 };
    struct desc_struct gdt_desc = { 0x0000ffff, 0x00cf9a00 };
    struct desc_ptr idt = { 0x7ff, 0xc1234000 };
    struct cpumask mask = {};
    cpumask_set_cpu(0, &mask);
    cpumask_set_cpu(1, &mask);
    cpumask_set_cpu(5, &mask);
    pte_t *ptep = (pte_t *)0xc0101008;
    trace_xen_mc_batch(PARAVIRT_LAZY_NONE);
    trace_xen_mc_issue(PARAVIRT_LAZY_MMU);
    trace_xen_mc_entry_alloc(24);
    trace_xen_mc_entry((struct multicall_entry *)mc, 2);
    trace_xen_mc_entry((struct multicall_entry *)mc_noname, 1);
    trace_xen_mc_extend_args(26, 8, XEN_MC_XE_NO_SPACE);
    trace_xen_mc_extend_args(60, 16, (enum xen_mc_extend_args)7);
    trace_xen_mc_flush_reason(XEN_MC_FL_BATCH);
    trace_xen_mc_flush_reason((enum xen_mc_flush_reason)9);
    trace_xen_mc_flush(32, 100, 0);
    trace_xen_mc_callback(te_tbl_xen_cb, (void *)0x1234);
    trace_xen_mmu_write_cr3(true, 0x1c0000);
    trace_xen_mmu_flush_tlb_others(&mask, (struct mm_struct *)0xc2000000, 0x1000, 0x3000);
    trace_xen_mmu_flush_tlb(0);
    trace_xen_mmu_alloc_ptpage((struct mm_struct *)0xc2000000, 0x345, 3, false);
    trace_xen_mmu_set_pte(ptep, __pte(0x8000000012345067ULL));
    trace_xen_mmu_set_pmd((pmd_t *)ptep, __pmd(0));
    trace_xen_cpu_write_gdt_entry(gdt_page.gdt, 12, &gdt_desc, 16);
    trace_xen_cpu_load_idt(&idt);
    trace_xen_cpu_write_ldt_entry((struct desc_struct *)0xc3000000, 3, 0);
    KEXPECT_EQ(trace_set_clr_event("xen", nullptr, 0), 0);
    static const char *const lines[] = {
        "start batch LAZY_NONE\n",
        "start batch LAZY_MMU\n",
        "alloc entry 24 arg bytes\n",
        "op 26(mmuext_op) args [a1, b2, 0, 0, 0, 0]\n",
        "op 11 args [7, 0, 0, 0, 0, 0]\n",
        "extending op 26(mmuext_op) by 8 bytes res NO_SPACE\n",
        "extending op 60 by 16 bytes res ???\n",
        "flush reason BATCH\n",
        "flush reason ??\n",
        "flushing 32 hypercalls, 100 arg bytes, 0 callbacks\n",
        "callback te_tbl_xen_cb, data 00001234\n",
        "kernel cr3 1c0000\n",
        "ncpus 3 mm c2000000 addr 1000, end 3000\n",
        "\n",
        "mm c2000000  pfn 345  level 3  unpinned\n",
        "ptep c0101008 pteval 8000000012345067 (raw 8000000012345067)\n",
        "pmdp c0101008 pmdval 0000000000000000 (raw 0000000000000000)\n",
        nullptr,    // the GDT entry: the table's address varies
        "addr c1234000\n",
        "dt c3000000  entrynum 3  entry 0000000000000000\n",
    };
    records recs;
    KASSERT(recs.r);
    recs.take([](const unsigned char *ent, int len) {
        return len >= 16 && system_is(((const struct trace_entry *)ent)->type, "xen");
    });
    // All on the case's CPU, in the order fired.
    KASSERT(recs.n == (int)ARRAY_SIZE(lines), "%d records", recs.n);
    printer pr;
    KASSERT(pr.iter);
    for (int i = 0; i < recs.n; i++) {
        KEXPECT_EQ(recs.r[i].cpu, recs.r[0].cpu);
        const char *line = pr.print(&recs.r[i]);
        char want[96];
        if (!lines[i])
            snprintf(want, sizeof(want), "dt %p  entrynum 12  type 16  desc 00cf9a000000ffff\n",
                     gdt_page.gdt);
        KEXPECT(!strcmp(line, lines[i] ? lines[i] : want), "%d: want %s got %s", i,
                lines[i] ? lines[i] : want, line);
    }
    // A local flush is the common header alone.
    const records::rec *flush = recs.first(event_type("xen", "xen_mmu_flush_tlb"));
    KASSERT(flush);
    KEXPECT_EQ(flush->len, 16);
    // The "format" files name each level's value function on the rebuilt
    // entry, and the width as twice the value's size.
    static const struct { const char *event, *text; } fmts[] = {
        { "xen_mmu_set_pte", "(int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval))" },
        { "xen_mmu_set_pte_at", "pte_val(native_make_pte(REC->pteval))" },
        { "xen_mmu_set_domain_pte", "pte_val(native_make_pte(REC->pteval))" },
        { "xen_mmu_ptep_modify_prot_start", "pte_val(native_make_pte(REC->pteval))" },
        { "xen_mmu_set_pmd", "(int)sizeof(pmdval_t) * 2, (unsigned long long)pmd_val(native_make_pmd(REC->pmdval))" },
        { "xen_mmu_set_pud", "(int)sizeof(pudval_t) * 2, (unsigned long long)pgd_val(native_make_pgd(REC->pudval))" },
    };
    for (const auto &f : fmts) {
        const char *print_fmt = nullptr;
        {
            mutex_guard g(&event_mutex);
            struct ftrace_event_call *call;
            list_for_each_entry(call, &ftrace_events, list)
                if (!strcmp(call->name, f.event))
                    print_fmt = call->print_fmt;
        }
        KEXPECT(print_fmt && strstr(print_fmt, f.text), "%s: %s", f.event,
                print_fmt ? print_fmt : "(none)");
    }
}

// A frequency change through the core with the test driver: one record per
// CPU of the policy, with the new frequency in kHz.
namespace {

// Every policy under the named governor: under "performance" only the
// case changes a frequency once the policy is set (ondemand would change
// some on its own).
bool all_policies_governed_by(const char *name)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
        if (!policy)
            return false;
        struct cpufreq_policy np;
        char buf[CPUFREQ_NAME_LEN];
        strlcpy(buf, name, sizeof(buf));
        int err = cpufreq_get_policy(&np, cpu);
        if (!err)
            err = cpufreq_parse_governor(buf, &np.policy, &np.governor);
        if (!err) {
            down_write(&policy->rwsem);
            err = cpufreq_set_policy(policy, &np);
            up_write(&policy->rwsem);
        }
        cpufreq_cpu_put(policy);
        if (err)
            return false;
    }
    return true;
}

} // namespace

KTEST(trace_event_tables, cpu_frequency_of_a_change)
{
    KASSERT(cpufreq_testdrv::testdrv_register(cpufreq_testdrv::config()) == 0);
    if (!all_policies_governed_by("performance")) {
        cpufreq_testdrv::testdrv_unregister();
        KASSERT(false, "the performance governor for every policy");
    }
    struct cpufreq_policy *policy = cpufreq_cpu_get(0);
    KASSERT(policy);
    unsigned int ncpus = cpumask_weight(policy->cpus);
    {
        events_on on("power", "cpu_frequency");
        KASSERT(on.ok);
        KEXPECT_EQ(cpufreq_driver_target(policy, 600000, CPUFREQ_RELATION_L), 0);
        KEXPECT_EQ(policy->cur, 600000u);
        KEXPECT_EQ(trace_set_clr_event("power", nullptr, 0), 0);
        records recs;
        KASSERT(recs.r);
        recs.take(of_types(event_type("power", "cpu_frequency")));
        KEXPECT_EQ(recs.n, (int)ncpus);
        printer pr;
        KASSERT(pr.iter);
        for (int i = 0; i < recs.n; i++) {
            unsigned int cpu = recs.r[i].at<u32>(20);
            KEXPECT(cpumask_test_cpu((int)cpu, policy->cpus), "cpu %u", cpu);
            char want[48];
            snprintf(want, sizeof(want), "state=600000 cpu_id=%u\n", cpu);
            KEXPECT(!strcmp(pr.print(&recs.r[i]), want), "%s", pr.print(&recs.r[i]));
        }
    }
    cpufreq_cpu_put(policy);
    // A CPU keeps its governor across its policy's removal.
    KEXPECT(all_policies_governed_by("ondemand"));
    cpufreq_testdrv::testdrv_unregister();
}

// A wakeup source held and let go, with the combined event counter; a
// device's latency request added, changed and removed (-1) by name.
KTEST(trace_event_tables, wakeup_source_and_device_requests)
{
    KASSERT(pm_ktest::bus_setup());
    struct pm_ktest::pm_dev *d = pm_ktest::new_dev("te-qos", nullptr);
    KASSERT(d);
    struct wakeup_source *ws = wakeup_source_register("te-ws");
    KASSERT(ws);
    static struct dev_pm_qos_request req;
    memset(&req, 0, sizeof(req));
    {
        events_on on("power");
        KASSERT(on.ok);
        KEXPECT_EQ(trace_set_clr_event("power", "cpu_idle", 0), 0);
        __pm_stay_awake(ws);
        __pm_relax(ws);
        KEXPECT(dev_pm_qos_add_request(&d->dev, &req, DEV_PM_QOS_LATENCY, 100) >= 0);
        KEXPECT(dev_pm_qos_update_request(&req, 50) >= 0);
        KEXPECT(dev_pm_qos_remove_request(&req) >= 0);
        KEXPECT_EQ(trace_set_clr_event("power", nullptr, 0), 0);
        int act = event_type("power", "wakeup_source_activate"),
            deact = event_type("power", "wakeup_source_deactivate"),
            add = event_type("power", "dev_pm_qos_add_request"),
            upd = event_type("power", "dev_pm_qos_update_request"),
            rem = event_type("power", "dev_pm_qos_remove_request");
        records recs;
        KASSERT(recs.r);
        recs.take(of_types(act, deact, add, upd, rem));
        printer pr;
        KASSERT(pr.iter);
        const records::rec *a = recs.first(act), *z = recs.first(deact);
        KASSERT(a && z);
        // The counter is 32 bits wide; the upper half stays clear.
        KEXPECT_EQ(a->at<u32>(24), 0u);
        char want[64];
        snprintf(want, sizeof(want), "te-ws state=0x%x\n", a->at<u32>(20));
        KEXPECT(!strcmp(pr.print(a), want), "%s", pr.print(a));
        // Letting go counts the event as registered and no longer in progress.
        KEXPECT(z->at<u32>(20) != a->at<u32>(20));
        KEXPECT(!strncmp(pr.print(z), "te-ws state=0x", 14), "%s", pr.print(z));
        const records::rec *r = recs.first(add);
        KASSERT(r);
        KEXPECT(!strcmp(pr.print(r), "device=te-qos type=DEV_PM_QOS_LATENCY new_value=100\n"), "%s",
                pr.print(r));
        r = recs.first(upd);
        KASSERT(r);
        KEXPECT(!strcmp(pr.print(r), "device=te-qos type=DEV_PM_QOS_LATENCY new_value=50\n"), "%s",
                pr.print(r));
        r = recs.first(rem);
        KASSERT(r);
        KEXPECT(!strcmp(pr.print(r), "device=te-qos type=DEV_PM_QOS_LATENCY new_value=-1\n"), "%s",
                pr.print(r));
    }
    wakeup_source_unregister(ws);
    pm_ktest::del_dev(d);
    pm_ktest::bus_teardown();
}

namespace {
atomic_t nmi_wanted;
} // namespace

extern "C" int te_tbl_nmi(unsigned int type, struct pt_regs *regs)
{
    (void)type;
    (void)regs;
    if (atomic_read(&nmi_wanted) <= 0)
        return NMI_DONE;
    atomic_dec(&nmi_wanted);
    return NMI_HANDLED;
}

// An NMI sent to this CPU: the record of the case's handler, with the run
// time the dispatcher measured and what the handler answered.
KTEST(trace_event_tables, nmi_handler_run)
{
    atomic_set(&nmi_wanted, 0);
    KASSERT(register_nmi_handler(NMI_LOCAL, te_tbl_nmi, 0, "te_tbl") == 0);
    {
        events_on on("nmi");
        KASSERT(on.ok);
        atomic_set(&nmi_wanted, 1);
        preempt_disable();
        apic->send_IPI_self(NMI_VECTOR);
        unsigned long long end = sched_clock() + 30000000000ULL;
        while (atomic_read(&nmi_wanted) > 0 && sched_clock() < end)
            cpu_relax();
        preempt_enable();
        KEXPECT_EQ(atomic_read(&nmi_wanted), 0);
        KEXPECT_EQ(trace_set_clr_event("nmi", nullptr, 0), 0);
    }
    unregister_nmi_handler(NMI_LOCAL, "te_tbl");
    records recs;
    KASSERT(recs.r);
    recs.take([](const unsigned char *ent, int len) {
        void *h;
        memcpy(&h, ent + 16, sizeof(h));
        return len >= 32 && h == (void *)te_tbl_nmi;
    });
    KASSERT(recs.n == 1, "%d records", recs.n);
    const records::rec *r = &recs.r[0];
    s64 delta = r->at<s64>(20);
    KEXPECT(delta >= 0 && delta <= 0x7fffffff, "%lld", (long long)delta);
    KEXPECT_EQ(r->at<int>(28), 1);
    printer pr;
    KASSERT(pr.iter);
    char want[80];
    snprintf(want, sizeof(want), "te_tbl_nmi() delta_ns: %lld handled: 1\n", (long long)delta);
    KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
}

// Mappings through the software translation buffer: bounced when forced,
// with the device's mask and the address; a mapping the device reaches
// directly records nothing.
KTEST(trace_event_tables, swiotlb_bounced_mappings)
{
    bool own_pool = false;
    if (!io_tlb_nslabs) {
        KASSERT(swiotlb_late_init_with_default_size(512 << 10) == 0);
        own_pool = true;
    }
    int saved_force = swiotlb_force;
    ktest_dma_dev wide(DMA_BIT_MASK(32), "te-tlb");
    auto *buf = (unsigned char *)kmalloc(100, GFP_KERNEL);
    KASSERT(buf);
    struct page *pg = virt_to_page(buf);
    unsigned long off = offset_in_page(buf);
    phys_addr_t phys = page_to_phys(pg) + off;
    {
        events_on on("swiotlb");
        KASSERT(on.ok);
        swiotlb_force = 0;
        dma_addr_t a = swiotlb_map_page(&wide.dev, pg, off, 100, DMA_TO_DEVICE, nullptr);
        KEXPECT_EQ(a, (dma_addr_t)phys);
        swiotlb_unmap_page(&wide.dev, a, 100, DMA_TO_DEVICE, nullptr);
        swiotlb_force = 1;
        a = swiotlb_map_page(&wide.dev, pg, off, 100, DMA_TO_DEVICE, nullptr);
        swiotlb_unmap_page(&wide.dev, a, 100, DMA_TO_DEVICE, nullptr);
        // The mask as it is when the mapping is made.
        wide.mask = DMA_BIT_MASK(24);
        a = swiotlb_map_page(&wide.dev, pg, off, 64, DMA_TO_DEVICE, nullptr);
        swiotlb_unmap_page(&wide.dev, a, 64, DMA_TO_DEVICE, nullptr);
        swiotlb_force = saved_force;
        KEXPECT_EQ(trace_set_clr_event("swiotlb", nullptr, 0), 0);
    }
    kfree(buf);
    if (own_pool)
        swiotlb_free();
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(event_type("swiotlb", "swiotlb_bounced")));
    KASSERT(recs.n == 2, "%d records", recs.n);
    printer pr;
    KASSERT(pr.iter);
    char want[128];
    snprintf(want, sizeof(want), "dev_name: te-tlb dma_mask=ffffffff dev_addr=%llx size=100 swiotlb_force\n",
             (unsigned long long)phys);
    KEXPECT(!strcmp(pr.print(&recs.r[0]), want), "%s", pr.print(&recs.r[0]));
    snprintf(want, sizeof(want), "dev_name: te-tlb dma_mask=ffffff dev_addr=%llx size=64 swiotlb_force\n",
             (unsigned long long)phys);
    KEXPECT(!strcmp(pr.print(&recs.r[1]), want), "%s", pr.print(&recs.r[1]));
}

// A system-sleep transition of a parent and child: each callback's time
// report names the device, its parent (none for the top) and the phase.
KTEST(trace_event_tables, device_callback_times)
{
    KASSERT(pm_ktest::bus_setup());
    pm_ktest::isolate_dpm_list();
    struct pm_ktest::pm_dev *p = pm_ktest::new_dev("te-slp-p", nullptr);
    struct pm_ktest::pm_dev *c = pm_ktest::new_dev("te-slp-c", p);
    KASSERT(p && c);
    pm_runtime_forbid(&p->dev);
    pm_runtime_forbid(&c->dev);
    {
        events_on on("power", "device_pm_report_time");
        KASSERT(on.ok);
        KEXPECT_EQ(dpm_suspend_start(PMSG_SUSPEND), 0);
        dpm_resume_end(PMSG_RESUME);
        KEXPECT_EQ(trace_set_clr_event("power", nullptr, 0), 0);
    }
    pm_ktest::del_dev(c);
    pm_ktest::del_dev(p);
    pm_ktest::restore_dpm_list();
    pm_ktest::bus_teardown();
    records recs;
    KASSERT(recs.r);
    recs.take(of_types(event_type("power", "device_pm_report_time")));
    printer pr;
    KASSERT(pr.iter);
    bool child_suspend = false, parent_resume = false;
    for (int i = 0; i < recs.n; i++) {
        const char *line = pr.print(&recs.r[i]);
        KEXPECT(recs.r[i].at<s64>(36) >= 0, "%s", line);
        KEXPECT(strstr(line, " err=0\n"), "%s", line);
        if (strstr(line, " te-slp-c parent=te-slp-p state=suspend ops="))
            child_suspend = true;
        if (strstr(line, " te-slp-p parent=none state=resume ops="))
            parent_resume = true;
    }
    KEXPECT(child_suspend && parent_resume, "%d records", recs.n);
}
