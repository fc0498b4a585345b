// The tracing ring buffer with every CPU at once: writers in task, timer,
// hard-interrupt and NMI context on each CPU while readers on other CPUs
// consume records and take whole pages; resizing while recording; a CPU
// going down while recording, and one coming up after the buffer was made.
// In each case every record written is either read or counted as lost.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ring_buffer.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <x86/nmi.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>

namespace {

enum writer_ctx : u16 { CTX_TASK, CTX_TIMER, CTX_IRQ, CTX_NMI, NR_CTX };

// 16 bytes with its header: pages never fill exactly, so that a page
// reader always gets the lost count stored.
struct rec {
    u32 seq;
    u16 cpu;
    u16 ctx;
    u32 pad;
};
static_assert(sizeof(rec) == 12);

struct stream_check {
    u32 seen;       // records read
    long last;      // last sequence number read, -1 none
};

struct stress {
    struct ring_buffer *rb;
    int stop;                               // writers stop
    int readers_stop;
    u32 written[NR_CPUS][NR_CTX];           // each slot written by one context only
    u32 refused[NR_CPUS][NR_CTX];
    unsigned long consumed[NR_CPUS];
    unsigned long lost[NR_CPUS];
    stream_check streams[NR_CPUS][NR_CTX];
    int order_errors;
    int bad_records;
    atomic_t nmi_pending[NR_CPUS];
    struct timer_list timers[NR_CPUS];
    atomic_t tasks_done;
};

stress *the_stress;

// Reserve, number, commit: the number counts successful writes, so that a
// gap in a stream is a lost record, never a refused one.
void write_rec(stress *s, u16 ctx)
{
    struct ring_buffer_event *ev = ring_buffer_lock_reserve(s->rb, sizeof(rec));
    if (!ev) {
        // Each context stays on its CPU here, or is between writes.
        s->refused[raw_smp_processor_id()][ctx]++;
        return;
    }
    int cpu = raw_smp_processor_id();
    auto *r = (rec *)ring_buffer_event_data(ev);
    r->seq = s->written[cpu][ctx];
    r->cpu = (u16)cpu;
    r->ctx = ctx;
    r->pad = 0;
    ring_buffer_unlock_commit(s->rb, ev);
    s->written[cpu][ctx]++;
}

void check_rec(stress *s, int cpu, const rec *r, unsigned long lost)
{
    if (r->cpu != cpu || r->ctx >= NR_CTX) {
        s->bad_records++;
        return;
    }
    stream_check &st = s->streams[cpu][r->ctx];
    if ((long)r->seq <= st.last)
        s->order_errors++;
    st.last = r->seq;
    st.seen++;
    s->consumed[cpu]++;
    s->lost[cpu] += lost;
}

// Decodes a page as user space does: the lost count sits after the data.
void check_page(stress *s, int cpu, struct buffer_data_page *page)
{
    unsigned long commit = (unsigned long)local_read(&page->commit);
    unsigned long len = commit & RB_WRITE_MASK;
    unsigned long lost = 0;
    if (commit & RB_MISSED_EVENTS) {
        if (!(commit & RB_MISSED_STORED))
            s->bad_records++;
        else
            memcpy(&lost, page->data + len, sizeof(lost));
    }
    for (unsigned long at = 0; at < len;) {
        auto *e = (struct ring_buffer_event *)(page->data + at);
        unsigned whole = rb_format::event_length(e);
        if (!whole)
            break;
        if (rb_format::is_data(e)) {
            check_rec(s, cpu, (const rec *)ring_buffer_event_data(e), lost);
            lost = 0;
        }
        at += whole;
    }
}

// Even CPUs' rings are consumed record by record, odd ones page by page.
bool read_some(stress *s, int cpu, void **page)
{
    if (cpu % 2 == 0) {
        unsigned long lost;
        struct ring_buffer_event *ev = ring_buffer_consume(s->rb, cpu, nullptr, &lost);
        if (!ev)
            return false;
        check_rec(s, cpu, (const rec *)ring_buffer_event_data(ev), lost);
        return true;
    }
    if (ring_buffer_read_page(s->rb, page, BUF_PAGE_SIZE_TOTAL, cpu, 0) < 0)
        return false;
    check_page(s, cpu, (struct buffer_data_page *)*page);
    return true;
}

int reader_fn(void *arg)
{
    stress *s = the_stress;
    int parity = (int)(long)arg;
    void *page = ring_buffer_alloc_read_page(s->rb, 0);
    for (;;) {
        bool stopping = READ_ONCE(s->readers_stop);
        bool any = false;
        int cpu;
        for_each_online_cpu(cpu)
            if (cpu % 2 == parity && page)
                while (read_some(s, cpu, &page))
                    any = true;
        if (stopping && !any)
            break;
        cond_resched();
    }
    if (page)
        ring_buffer_free_read_page(s->rb, page);
    return locking_ktest::wait_for_stop();
}

int task_writer_fn(void *arg)
{
    stress *s = the_stress;
    u32 n = (u32)(unsigned long)arg;
    for (u32 i = 0; i < n; i++) {
        write_rec(s, CTX_TASK);
        if ((i & 255) == 0)
            cond_resched();
    }
    atomic_inc(&s->tasks_done);
    return locking_ktest::wait_for_stop();
}

void timer_writer(unsigned long data)
{
    stress *s = the_stress;
    write_rec(s, CTX_TIMER);
    if (!READ_ONCE(s->stop))
        mod_timer(&s->timers[data], jiffies + 1);
}

void irq_writer(void *arg)
{
    write_rec((stress *)arg, CTX_IRQ);
}

int nmi_writer(unsigned int type, struct pt_regs *regs)
{
    (void)type, (void)regs;
    stress *s = the_stress;
    if (!s)
        return NMI_DONE;
    int cpu = raw_smp_processor_id();
    if (atomic_read(&s->nmi_pending[cpu]) <= 0)
        return NMI_DONE;
    write_rec(s, CTX_NMI);
    atomic_dec(&s->nmi_pending[cpu]);
    return NMI_HANDLED;
}

struct task_struct *start_bound(int (*fn)(void *), void *arg, int cpu, const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s/%d", name, cpu);
    if (IS_ERR(t))
        return t;
    kthread_bind(t, (unsigned)cpu);
    wake_up_process(t);
    return t;
}

// After the readers drained: every record read or counted lost, in order;
// in stop-when-full mode nothing lost and every refusal counted.
void judge(struct ktest *__kt, stress *s, bool overwrite)
{
    KEXPECT_EQ(s->order_errors, 0);
    KEXPECT_EQ(s->bad_records, 0);
    int cpu;
    for_each_online_cpu(cpu) {
        unsigned long written = 0, refused = 0;
        for (int c = 0; c < NR_CTX; c++) {
            written += s->written[cpu][c];
            refused += s->refused[cpu][c];
        }
        unsigned long overrun = ring_buffer_overrun_cpu(s->rb, cpu);
        KEXPECT_EQ(s->consumed[cpu] + overrun, written, "cpu %d: read %lu lost %lu", cpu,
                   s->consumed[cpu], overrun);
        KEXPECT_EQ(s->lost[cpu], overrun, "cpu %d: lost counts reported", cpu);
        KEXPECT_EQ(ring_buffer_entries_cpu(s->rb, cpu), 0U, "cpu %d", cpu);
        if (!overwrite) {
            KEXPECT_EQ(overrun, 0U, "cpu %d", cpu);
            KEXPECT_EQ(ring_buffer_dropped_events_cpu(s->rb, cpu) +
                           ring_buffer_commit_overrun_cpu(s->rb, cpu),
                       refused, "cpu %d: refusals counted", cpu);
        }
    }
}

void every_context(struct ktest *__kt, unsigned flags)
{
    auto *s = (stress *)kzalloc(sizeof(stress), GFP_KERNEL);
    KASSERT(s);
    s->rb = ring_buffer_alloc(4 * BUF_PAGE_SIZE, flags);
    if (!s->rb) {
        kfree(s);
        KASSERT(false, "no buffer");
    }
    for (auto &row : s->streams)
        for (auto &st : row)
            st.last = -1;
    the_stress = s;
    KASSERT(register_nmi_handler(NMI_LOCAL, nmi_writer, 0, "rb_ktest") == 0);

    struct task_struct *readers[2], *writers[NR_CPUS] = {};
    for (int i = 0; i < 2; i++)
        readers[i] = kthread_run(reader_fn, (void *)(long)i, "rb_reader%d", i);
    int cpu, ncpus = 0;
    for_each_online_cpu(cpu) {
        setup_timer(&s->timers[cpu], timer_writer, (unsigned long)cpu);
        s->timers[cpu].expires = jiffies + 1;
        add_timer_on(&s->timers[cpu], cpu);
        writers[cpu] = start_bound(task_writer_fn, (void *)30000UL, cpu, "rb_writer");
        ncpus++;
    }
    // Interrupts and NMIs on the other CPUs until the task writers are done;
    // one NMI outstanding per CPU, so that none merges with another.
    unsigned rounds = 0;
    while (atomic_read(&s->tasks_done) < ncpus) {
        int me = get_cpu();
        for_each_online_cpu(cpu) {
            if (cpu == me)
                continue;
            smp_call_function_single(cpu, irq_writer, s, 1);
            atomic_inc(&s->nmi_pending[cpu]);
            apic->send_IPI_mask(cpumask_of(cpu), NMI_VECTOR);
        }
        for_each_online_cpu(cpu)
            while (atomic_read(&s->nmi_pending[cpu]) > 0)
                cpu_relax();
        put_cpu();
        rounds++;
        cond_resched();
    }
    WRITE_ONCE(s->stop, 1);
    for_each_online_cpu(cpu) {
        del_timer_sync(&s->timers[cpu]);
        kthread_stop(writers[cpu]);
    }
    WRITE_ONCE(s->readers_stop, 1);
    for (auto *r : readers)
        kthread_stop(r);
    unregister_nmi_handler(NMI_LOCAL, "rb_ktest");
    the_stress = nullptr;

    judge(__kt, s, flags);
    u32 irq_writes = 0, nmi_writes = 0;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(s->written[cpu][CTX_TASK] + s->refused[cpu][CTX_TASK], 30000U, "cpu %d", cpu);
        if (flags)
            KEXPECT_EQ(s->refused[cpu][CTX_TASK], 0U, "cpu %d: overwriting refuses nothing", cpu);
        irq_writes += s->written[cpu][CTX_IRQ] + s->refused[cpu][CTX_IRQ];
        nmi_writes += s->written[cpu][CTX_NMI] + s->refused[cpu][CTX_NMI];
    }
    // Every interrupt and NMI sent tried its record.
    if (ncpus > 1) {
        KEXPECT_EQ(irq_writes, rounds * (u32)(ncpus - 1), "flags %u", flags);
        KEXPECT_EQ(nmi_writes, rounds * (u32)(ncpus - 1), "flags %u", flags);
    }
    ring_buffer_free(s->rb);
    kfree(s);
}

} // namespace

KTEST(ring_buffer_smp, writers_in_every_context_and_readers_swapping_pages)
{
    every_context(__kt, RB_FL_OVERWRITE);
    every_context(__kt, 0);
}

namespace {

int steady_writer_fn(void *arg)
{
    (void)arg;
    stress *s = the_stress;
    while (!READ_ONCE(s->stop)) {
        for (int i = 0; i < 64; i++)
            write_rec(s, CTX_TASK);
        cond_resched();
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(ring_buffer_smp, resizing_while_recording_keeps_the_accounts)
{
    auto *s = (stress *)kzalloc(sizeof(stress), GFP_KERNEL);
    KASSERT(s);
    s->rb = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    if (!s->rb) {
        kfree(s);
        KASSERT(false, "no buffer");
    }
    for (auto &row : s->streams)
        for (auto &st : row)
            st.last = -1;
    the_stress = s;
    struct task_struct *writers[NR_CPUS] = {}, *readers[2];
    int cpu;
    for_each_online_cpu(cpu)
        writers[cpu] = start_bound(steady_writer_fn, nullptr, cpu, "rb_steady");
    for (int i = 0; i < 2; i++)
        readers[i] = kthread_run(reader_fn, (void *)(long)i, "rb_reader%d", i);
    const unsigned long pages[] = { 2, 16, 3, 9, 2, 2, 32, 5 };
    for (int round = 0; round < 3; round++) {
        for (unsigned long p : pages) {
            int got = ring_buffer_resize(s->rb, p * BUF_PAGE_SIZE, -1);
            KEXPECT_EQ(got, (int)(p * BUF_PAGE_SIZE), "pages %lu", p);
            for_each_online_cpu(cpu)
                KEXPECT_EQ(ring_buffer_size(s->rb, cpu), p * BUF_PAGE_SIZE, "cpu %d pages %lu", cpu, p);
        }
        // One CPU alone.
        int last = (int)cpumask_last(cpu_online_mask);
        KEXPECT_EQ(ring_buffer_resize(s->rb, 7 * BUF_PAGE_SIZE, last), (int)(7 * BUF_PAGE_SIZE));
        KEXPECT_EQ(ring_buffer_size(s->rb, last), 7 * BUF_PAGE_SIZE);
    }
    WRITE_ONCE(s->stop, 1);
    for_each_online_cpu(cpu)
        kthread_stop(writers[cpu]);
    WRITE_ONCE(s->readers_stop, 1);
    for (auto *r : readers)
        kthread_stop(r);
    the_stress = nullptr;
    judge(__kt, s, true);
    ring_buffer_free(s->rb);
    kfree(s);
}

namespace {

constexpr int hot_cpu = 3;

int wandering_writer_fn(void *arg)
{
    (void)arg;
    stress *s = the_stress;
    while (!READ_ONCE(s->stop)) {
        write_rec(s, CTX_TASK);
        cond_resched();
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(ring_buffer_smp, a_cpu_going_down_keeps_its_records_readable)
{
    if (!cpu_online(hot_cpu))
        return;
    auto *s = (stress *)kzalloc(sizeof(stress), GFP_KERNEL);
    KASSERT(s);
    s->rb = ring_buffer_alloc(64 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    if (!s->rb) {
        kfree(s);
        KASSERT(false, "no buffer");
    }
    for (auto &row : s->streams)
        for (auto &st : row)
            st.last = -1;
    the_stress = s;
    // Allowed on the CPU only: when it goes down the writer moves and goes on.
    struct task_struct *t = kthread_create(wandering_writer_fn, nullptr, "rb_wander");
    KASSERT(!IS_ERR(t));
    set_cpus_allowed_ptr(t, cpumask_of(hot_cpu));
    wake_up_process(t);
    while (!READ_ONCE(s->written[hot_cpu][CTX_TASK]))
        cond_resched();
    KEXPECT_EQ(cpu_down(hot_cpu), 0);
    u32 on_hot = READ_ONCE(s->written[hot_cpu][CTX_TASK]);
    // Until it has written elsewhere.
    int cpu;
    for (;;) {
        u32 elsewhere = 0;
        for_each_online_cpu(cpu)
            elsewhere += READ_ONCE(s->written[cpu][CTX_TASK]);
        if (elsewhere > 100)
            break;
        cond_resched();
    }
    WRITE_ONCE(s->stop, 1);
    kthread_stop(t);
    KEXPECT_EQ(s->written[hot_cpu][CTX_TASK], on_hot, "nothing is written on an offline CPU");
    // Resized while down: the change is made from here, the oldest pages go.
    KEXPECT_EQ(ring_buffer_resize(s->rb, 9 * BUF_PAGE_SIZE, -1), (int)(9 * BUF_PAGE_SIZE));
    KEXPECT_EQ(ring_buffer_size(s->rb, hot_cpu), 9 * BUF_PAGE_SIZE);
    KEXPECT_EQ(ring_buffer_entries_cpu(s->rb, hot_cpu), (unsigned long)on_hot - ring_buffer_overrun_cpu(s->rb, hot_cpu));
    // The offline CPU's ring is read like any other.
    unsigned long lost;
    struct ring_buffer_event *ev;
    while ((ev = ring_buffer_consume(s->rb, hot_cpu, nullptr, &lost)))
        check_rec(s, hot_cpu, (const rec *)ring_buffer_event_data(ev), lost);
    for_each_online_cpu(cpu)
        while ((ev = ring_buffer_consume(s->rb, cpu, nullptr, &lost)))
            check_rec(s, cpu, (const rec *)ring_buffer_event_data(ev), lost);
    KEXPECT_EQ(s->consumed[hot_cpu] + ring_buffer_overrun_cpu(s->rb, hot_cpu), on_hot);
    KEXPECT(s->consumed[hot_cpu] > 0);
    judge(__kt, s, true);

    // A buffer made while the CPU is down gets its ring when it comes up:
    // as many pages as the others when they agree, else two.
    struct ring_buffer *same = ring_buffer_alloc(5 * BUF_PAGE_SIZE, 0);
    struct ring_buffer *mixed = ring_buffer_alloc(5 * BUF_PAGE_SIZE, 0);
    KASSERT(same && mixed);
    KEXPECT_EQ(ring_buffer_size(same, hot_cpu), 0U);
    KEXPECT_EQ(ring_buffer_resize(mixed, 3 * BUF_PAGE_SIZE, 0), (int)(3 * BUF_PAGE_SIZE));
    KEXPECT_EQ(cpu_up(hot_cpu), 0);
    KEXPECT_EQ(ring_buffer_size(same, hot_cpu), 5 * BUF_PAGE_SIZE);
    KEXPECT_EQ(ring_buffer_size(mixed, hot_cpu), 2 * BUF_PAGE_SIZE);
    ring_buffer_free(same);
    ring_buffer_free(mixed);
    ring_buffer_free(s->rb);
    the_stress = nullptr;
    kfree(s);
}
