// The tracing ring buffer on the running kernel: record sizes and page ends,
// time extends, overwrite and stop-when-full modes with their counters,
// discards and nested writers, the three readers, resizing while recording,
// a CPU going down while recording, waiting, and writers in task, timer,
// hard-interrupt and NMI context on every CPU at once with readers swapping
// pages, where every record is either read or counted as lost.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ring_buffer.h>
#include <tovra/trace_seq.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/hardirq.h>
#include <tovra/completion.h>
#include <tovra/timer.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <x86/irqflags.h>
#include <tovra/poll.h>
#include <tovra/irq_work.h>
#include <tovra/trace_clock.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include "ring_buffer_internal.h"

namespace {

// A clock the test moves by hand, on the CPU that writes.
volatile u64 fake_now;
u64 fake_clock() { return fake_now; }

struct buffer_owner {
    struct ring_buffer *rb;
    explicit buffer_owner(unsigned long size, unsigned flags) : rb(ring_buffer_alloc(size, flags)) {}
    ~buffer_owner()
    {
        if (rb)
            ring_buffer_free(rb);
    }
};

// Pins the test to its CPU, so that its writes land in one ring.
struct pinned {
    int cpu;
    pinned() { migrate_disable(); cpu = raw_smp_processor_id(); }
    ~pinned() { migrate_enable(); }
};

struct seq_record {
    u32 seq;
    u16 cpu;
    u16 ctx;
};

int write_seq(struct ring_buffer *rb, u32 seq, u16 ctx = 0)
{
    seq_record r = { seq, (u16)raw_smp_processor_id(), ctx };
    return ring_buffer_write(rb, sizeof(r), &r);
}

// The records of one CPU in order, with the lost counts they carry.
struct drained {
    unsigned long n;
    unsigned long lost;
    unsigned long records_with_loss;
    u32 first, last;
};

drained drain(struct ring_buffer *rb, int cpu)
{
    drained d = { 0, 0, 0, 0, 0 };
    struct ring_buffer_event *ev;
    unsigned long lost;
    while ((ev = ring_buffer_consume(rb, cpu, nullptr, &lost))) {
        auto *r = (seq_record *)ring_buffer_event_data(ev);
        if (!d.n)
            d.first = r->seq;
        d.last = r->seq;
        d.n++;
        d.lost += lost;
        d.records_with_loss += lost != 0;
    }
    return d;
}

void in_hardirq(void (*fn)(void *), void *arg)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_enter();
    fn(arg);
    irq_exit();
    local_irq_restore(flags);
}

void in_nmi_context(void (*fn)(void *), void *arg)
{
    unsigned long flags;
    local_irq_save(flags);
    nmi_enter();
    fn(arg);
    nmi_exit();
    local_irq_restore(flags);
}

u32 hdr(const struct ring_buffer_event *e) { u32 w; memcpy(&w, e, 4); return w; }

} // namespace

KTEST(ring_buffer, record_sizes_and_the_largest_payload)
{
    buffer_owner b(8 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    pinned p;
    struct row {
        unsigned long payload;
        unsigned reported;
    };
    const row rows[] = { { 0, 4 }, { 1, 4 }, { 112, 112 }, { 113, 116 }, { 4076, 4076 } };
    for (const row &r : rows) {
        struct ring_buffer_event *ev = ring_buffer_lock_reserve(b.rb, r.payload);
        KASSERT(ev, "payload %lu", r.payload);
        KEXPECT_EQ(ring_buffer_event_length(ev), r.reported, "payload %lu", r.payload);
        memset(ring_buffer_event_data(ev), (int)(r.payload & 0xff), r.payload);
        ring_buffer_unlock_commit(b.rb, ev);
    }
    KEXPECT(!ring_buffer_lock_reserve(b.rb, 4077));
    // After a long pause the largest record still fits: first on its page,
    // it needs no time extend.
    ring_buffer_set_clock(b.rb, fake_clock);
    fake_now = 1ULL << 40;
    struct ring_buffer_event *late = ring_buffer_lock_reserve(b.rb, 4076);
    KEXPECT(late);
    if (late)
        ring_buffer_discard_commit(b.rb, late);
    char big[16];
    KEXPECT_EQ(ring_buffer_write(b.rb, 4077, big), -EBUSY);
    KEXPECT_EQ(ring_buffer_entries_cpu(b.rb, p.cpu), ARRAY_SIZE(rows));
    for (const row &r : rows) {
        struct ring_buffer_event *ev = ring_buffer_consume(b.rb, p.cpu, nullptr, nullptr);
        KASSERT(ev, "payload %lu", r.payload);
        KEXPECT_EQ(ring_buffer_event_length(ev), r.reported, "payload %lu", r.payload);
        auto *data = (unsigned char *)ring_buffer_event_data(ev);
        if (r.payload)
            KEXPECT(data[0] == (r.payload & 0xff) && data[r.payload - 1] == (r.payload & 0xff),
                    "payload %lu", r.payload);
    }
    KEXPECT(!ring_buffer_consume(b.rb, p.cpu, nullptr, nullptr));
    KEXPECT_EQ(ring_buffer_read_events_cpu(b.rb, p.cpu), ARRAY_SIZE(rows));
}

// The rest of a page after a record that fills it to `end`: padding,
// a bare filler or nothing; the handed-out page ends where the data ends.
KTEST(ring_buffer, records_that_do_not_fit_go_to_the_next_page)
{
    const unsigned ends[] = { 4000, 4076, 4080, 4084 };
    fake_now = 0;
    for (unsigned end : ends) {
        buffer_owner b(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
        KASSERT(b.rb);
        ring_buffer_set_clock(b.rb, fake_clock);
        void *page = ring_buffer_alloc_read_page(b.rb, 0);
        KASSERT(page);
        {
            pinned p;
            static char payload[4096];
            memset(payload, 0x5a, sizeof(payload));
            KASSERT(ring_buffer_write(b.rb, end - 8, payload) == 0, "end %u", end);
            KASSERT(ring_buffer_write(b.rb, 100, payload) == 0, "end %u", end);
            KEXPECT_EQ(ring_buffer_bytes_cpu(b.rb, p.cpu), BUF_PAGE_SIZE + 104, "end %u", end);
            KEXPECT_EQ(ring_buffer_read_page(b.rb, &page, BUF_PAGE_SIZE_TOTAL, p.cpu, 1), 0, "end %u", end);
            auto *dpage = (struct buffer_data_page *)page;
            KEXPECT_EQ(local_read(&dpage->commit), (long)end, "end %u", end);
            auto *first = (struct ring_buffer_event *)dpage->data;
            KEXPECT_EQ(first->type_len, 0U, "end %u", end);
            KEXPECT_EQ(first->array[0], end - 4, "end %u", end);
            bool zero = true;
            for (unsigned i = end; i < BUF_PAGE_SIZE; i++)
                zero &= dpage->data[i] == 0;
            KEXPECT(zero, "end %u: the rest of the page is zero", end);
            KEXPECT_EQ(ring_buffer_bytes_cpu(b.rb, p.cpu), 104U, "end %u", end);
            // The second record is first on its page.
            u64 ts;
            struct ring_buffer_event *ev = ring_buffer_consume(b.rb, p.cpu, &ts, nullptr);
            KASSERT(ev, "end %u", end);
            KEXPECT_EQ(ring_buffer_event_length(ev), 100U, "end %u", end);
            KEXPECT_EQ(ev->time_delta, 0U, "end %u", end);
        }
        ring_buffer_free_read_page(b.rb, page);
    }
}

KTEST(ring_buffer, deltas_and_time_extends)
{
    buffer_owner b(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    ring_buffer_set_clock(b.rb, fake_clock);
    const u64 base = 1000;
    const u64 times[] = { base, base + 10, base + 10 + (1ULL << 27) + 5, base + 10 + (1ULL << 27) + 8,
                          base + (7ULL << 40) };
    void *page = ring_buffer_alloc_read_page(b.rb, 0);
    KASSERT(page);
    {
        pinned p;
        for (unsigned i = 0; i < ARRAY_SIZE(times); i++) {
            fake_now = times[i];
            KASSERT(write_seq(b.rb, i) == 0);
        }
        // The writer is on the page: it is copied, time extends included.
        KASSERT(ring_buffer_read_page(b.rb, &page, BUF_PAGE_SIZE_TOTAL, p.cpu, 0) == 0);
    }
    auto *dpage = (struct buffer_data_page *)page;
    KEXPECT_EQ(dpage->time_stamp, base);
    const u32 expect_types[] = { 2, 2, RINGBUF_TYPE_TIME_EXTEND, 2, 2, RINGBUF_TYPE_TIME_EXTEND, 2 };
    unsigned at = 0, k = 0;
    u64 t = dpage->time_stamp;
    unsigned seen = 0;
    while (at < (unsigned)local_read(&dpage->commit) && k < ARRAY_SIZE(expect_types)) {
        auto *e = (struct ring_buffer_event *)(dpage->data + at);
        KEXPECT_EQ(e->type_len, expect_types[k], "record %u header %#x", k, hdr(e));
        t += rb_format::time_advance(e);
        if (rb_format::is_data(e)) {
            KEXPECT_EQ(t, times[seen], "record %u", seen);
            seen++;
        }
        at += rb_format::event_length(e);
        k++;
    }
    KEXPECT_EQ(seen, ARRAY_SIZE(times));
    KEXPECT_EQ(at, (unsigned)local_read(&dpage->commit));
    ring_buffer_free_read_page(b.rb, page);
}

namespace {

void irq_writes_nine(void *arg)
{
    write_seq((struct ring_buffer *)arg, 9, 2);
}

} // namespace

// A discarded record left as padding (an interrupt's record lies behind
// it) moves no time, for the writer as for readers: the record after it
// keeps its own time.
KTEST(ring_buffer, a_discarded_record_left_as_padding_moves_no_time)
{
    buffer_owner b(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    ring_buffer_set_clock(b.rb, fake_clock);
    pinned p;
    fake_now = 1000;
    KASSERT(write_seq(b.rb, 0) == 0);
    fake_now = 1050;
    struct ring_buffer_event *outer = ring_buffer_lock_reserve(b.rb, sizeof(seq_record));
    KASSERT(outer);
    fake_now = 1060;
    in_hardirq(irq_writes_nine, b.rb);
    ring_buffer_discard_commit(b.rb, outer);
    fake_now = 1200;
    KASSERT(write_seq(b.rb, 1) == 0);
    const u32 seqs[] = { 0, 9, 1 };
    u64 times[3] = {};
    for (unsigned i = 0; i < ARRAY_SIZE(seqs); i++) {
        struct ring_buffer_event *ev = ring_buffer_consume(b.rb, p.cpu, &times[i], nullptr);
        KASSERT(ev, "record %u", i);
        KEXPECT_EQ(((seq_record *)ring_buffer_event_data(ev))->seq, seqs[i]);
    }
    KEXPECT_EQ(times[0], 1000U);
    KEXPECT_EQ(times[2], 1200U);
}

KTEST(ring_buffer, overwrite_mode_reports_exactly_what_was_lost)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    const u32 n = 3000;
    pinned p;
    for (u32 i = 0; i < n; i++)
        KASSERT(write_seq(b.rb, i) == 0, "record %u", i);
    unsigned long overrun = ring_buffer_overrun_cpu(b.rb, p.cpu);
    KEXPECT(overrun > 0);
    KEXPECT_EQ(ring_buffer_entries_cpu(b.rb, p.cpu), n - overrun);
    drained d = drain(b.rb, p.cpu);
    KEXPECT_EQ(d.n + overrun, n);
    KEXPECT_EQ(d.lost, overrun);
    KEXPECT_EQ(d.records_with_loss, 1U, "only the first record after the loss carries it");
    // The newest records survive, none missing among them.
    KEXPECT_EQ(d.last, n - 1);
    KEXPECT_EQ(d.first, n - d.n);
    KEXPECT_EQ(ring_buffer_dropped_events_cpu(b.rb, p.cpu), 0U);
}

KTEST(ring_buffer, stop_when_full_refuses_until_a_reader_frees_a_page)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, 0);
    KASSERT(b.rb);
    pinned p;
    u32 ok = 0;
    while (write_seq(b.rb, ok) == 0)
        ok++;
    const u32 refused = 50;
    for (u32 i = 0; i < refused; i++)
        KEXPECT_EQ(write_seq(b.rb, ok + 1 + i), -EBUSY);
    KEXPECT_EQ(ring_buffer_dropped_events_cpu(b.rb, p.cpu), refused + 1);
    KEXPECT_EQ(ring_buffer_overrun_cpu(b.rb, p.cpu), 0U);
    // Taking the oldest page into the reader frees one.
    KASSERT(ring_buffer_consume(b.rb, p.cpu, nullptr, nullptr));
    KEXPECT_EQ(write_seq(b.rb, 100000), 0);
    drained d = drain(b.rb, p.cpu);
    KEXPECT_EQ(d.n + 1, ok + 1);
    KEXPECT_EQ(d.lost, 0U);
    KEXPECT_EQ(d.last, 100000U);
}

namespace {

struct nest_state {
    struct ring_buffer *rb;
    struct ring_buffer_event *inner;
    struct ring_buffer_event *twice;
    bool empty_inside;
};

void nmi_writer(void *arg)
{
    auto *s = (nest_state *)arg;
    seq_record r = { 3, 0, 3 };
    s->inner = nullptr;
    if (struct ring_buffer_event *ev = ring_buffer_lock_reserve(s->rb, sizeof(r))) {
        memcpy(ring_buffer_event_data(ev), &r, sizeof(r));
        ring_buffer_unlock_commit(s->rb, ev);
        s->inner = ev;
    }
}

void irq_writer(void *arg)
{
    auto *s = (nest_state *)arg;
    seq_record r = { 2, 0, 2 };
    struct ring_buffer_event *ev = ring_buffer_lock_reserve(s->rb, sizeof(r));
    if (!ev)
        return;
    memcpy(ring_buffer_event_data(ev), &r, sizeof(r));
    // The same context again is refused while its first record is open.
    s->twice = ring_buffer_lock_reserve(s->rb, 8);
    in_nmi_context(nmi_writer, s);
    ring_buffer_unlock_commit(s->rb, ev);
}

} // namespace

KTEST(ring_buffer, nested_writers_and_discards)
{
    buffer_owner b(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    pinned p;
    nest_state s = { b.rb, nullptr, nullptr, false };

    // Discarding the newest record gives its space back.
    unsigned long bytes = ring_buffer_bytes_cpu(b.rb, p.cpu);
    struct ring_buffer_event *ev = ring_buffer_lock_reserve(b.rb, 40);
    KASSERT(ev);
    ring_buffer_discard_commit(b.rb, ev);
    KEXPECT_EQ(ring_buffer_bytes_cpu(b.rb, p.cpu), bytes);
    KEXPECT(ring_buffer_empty_cpu(b.rb, p.cpu));

    // Task, then interrupt, then NMI, each inside the one before.
    struct ring_buffer_event *outer = ring_buffer_lock_reserve(b.rb, sizeof(seq_record));
    KASSERT(outer);
    in_hardirq(irq_writer, &s);
    KEXPECT(s.inner, "an NMI writes inside an interrupt's record");
    KEXPECT(!s.twice, "a second reservation from the same context");
    // Nested records become visible with the outer one.
    KEXPECT(ring_buffer_empty_cpu(b.rb, p.cpu));
    KEXPECT_EQ(s.inner ? s.inner->time_delta : 99U, 0U, "a nested record has no delta");
    // Behind the nested records: the discard leaves padding.
    ring_buffer_discard_commit(b.rb, outer);
    KEXPECT(!ring_buffer_empty_cpu(b.rb, p.cpu));
    KEXPECT_EQ(ring_buffer_entries_cpu(b.rb, p.cpu), 2U);

    // Each reader skips the padding.
    struct ring_buffer_iter *it = ring_buffer_read_prepare(b.rb, p.cpu);
    KASSERT(it);
    ring_buffer_read_prepare_sync();
    ring_buffer_read_start(it);
    u32 order[4];
    unsigned n = 0;
    while ((ev = ring_buffer_read(it, nullptr)) && n < 4)
        order[n++] = ((seq_record *)ring_buffer_event_data(ev))->seq;
    ring_buffer_read_finish(it);
    KEXPECT_EQ(n, 2U);
    if (n == 2)
        KEXPECT(order[0] == 2 && order[1] == 3, "order %u %u", order[0], order[1]);
    ev = ring_buffer_peek(b.rb, p.cpu, nullptr, nullptr);
    KEXPECT(ev && ev->type_len != RINGBUF_TYPE_PADDING);
    drained d = drain(b.rb, p.cpu);
    KEXPECT_EQ(d.n, 2U);
    KEXPECT_EQ(d.first, 2U);
    KEXPECT_EQ(d.last, 3U);
}

KTEST(ring_buffer, iterator_reads_in_place_while_recording_and_resizing_wait)
{
    buffer_owner b(8 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    const u32 n = 1000;
    int cpu;
    {
        pinned p;
        cpu = p.cpu;
        for (u32 i = 0; i < n; i++)
            KASSERT(write_seq(b.rb, i) == 0);
        // A consuming read first, so that the iterator starts on the reader page.
        struct ring_buffer_event *ev = ring_buffer_consume(b.rb, cpu, nullptr, nullptr);
        KASSERT(ev && ((seq_record *)ring_buffer_event_data(ev))->seq == 0);
    }
    struct ring_buffer_iter *it = ring_buffer_read_prepare(b.rb, cpu);
    KASSERT(it);
    ring_buffer_read_prepare_sync();
    ring_buffer_read_start(it);
    {
        pinned p;
        if (p.cpu == cpu)
            KEXPECT_EQ(write_seq(b.rb, 9999), -EBUSY, "recording stops on the iterator's CPU");
    }
    KEXPECT_EQ(ring_buffer_resize(b.rb, 2 * BUF_PAGE_SIZE, -1), -EBUSY);
    for (int pass = 0; pass < 2; pass++) {
        u32 next = 1;
        struct ring_buffer_event *ev;
        bool ordered = true;
        while ((ev = ring_buffer_read(it, nullptr)))
            ordered &= ((seq_record *)ring_buffer_event_data(ev))->seq == next++;
        KEXPECT(ordered, "pass %d", pass);
        KEXPECT_EQ(next, n, "pass %d", pass);
        KEXPECT(ring_buffer_iter_empty(it), "pass %d", pass);
        ring_buffer_iter_reset(it);
    }
    ring_buffer_read_finish(it);
    KEXPECT_EQ(ring_buffer_entries_cpu(b.rb, cpu), n - 1, "nothing was consumed");
    KEXPECT_EQ(ring_buffer_resize(b.rb, 2 * BUF_PAGE_SIZE, -1), 2 * (int)BUF_PAGE_SIZE);
}

KTEST(ring_buffer, page_reads_refuse_and_carry_the_lost_count)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    void *page = ring_buffer_alloc_read_page(b.rb, 0);
    KASSERT(page);
    pinned p;
    KASSERT(write_seq(b.rb, 0) == 0);
    KEXPECT_EQ(ring_buffer_read_page(b.rb, &page, BUF_PAGE_HDR_SIZE, p.cpu, 0), -1);
    KEXPECT_EQ(ring_buffer_read_page(b.rb, nullptr, BUF_PAGE_SIZE_TOTAL, p.cpu, 0), -1);
    KEXPECT_EQ(ring_buffer_read_page(b.rb, &page, BUF_PAGE_SIZE_TOTAL, nr_cpu_ids, 0), -1);
    // The writer is on the only page with data: no whole page to give.
    KEXPECT_EQ(ring_buffer_read_page(b.rb, &page, BUF_PAGE_SIZE_TOTAL, p.cpu, 1), -1);
    ring_buffer_reset_cpu(b.rb, p.cpu);

    const u32 n = 2000;
    for (u32 i = 0; i < n; i++)
        KASSERT(write_seq(b.rb, i) == 0);
    unsigned long overrun = ring_buffer_overrun_cpu(b.rb, p.cpu);
    KASSERT(overrun > 0);
    KASSERT(ring_buffer_read_page(b.rb, &page, BUF_PAGE_SIZE_TOTAL, p.cpu, 1) == 0);
    auto *dpage = (struct buffer_data_page *)page;
    unsigned long commit = (unsigned long)local_read(&dpage->commit);
    KEXPECT(commit & RB_MISSED_EVENTS);
    KEXPECT(commit & RB_MISSED_STORED);
    unsigned long len = commit & RB_WRITE_MASK;
    KASSERT(len + 4 <= BUF_PAGE_SIZE);
    // Right after the data, outside the commit count.
    unsigned long stored;
    memcpy(&stored, dpage->data + len, 4);
    KEXPECT_EQ(stored, overrun);
    // The first record on the page follows the lost ones.
    auto *first = (seq_record *)(dpage->data + 4);
    KEXPECT_EQ(first->seq, (u32)overrun);
    ring_buffer_free_read_page(b.rb, page);
}

KTEST(ring_buffer, sizes_round_to_pages_and_reset_empties)
{
    buffer_owner b(0, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    KEXPECT_EQ(ring_buffer_size(b.rb, 0), 2 * BUF_PAGE_SIZE);
    struct row {
        unsigned long ask;
        int got;
    };
    const row rows[] = { { 0, 8168 }, { 1, 8168 }, { 4085, 8168 }, { 12253, 16336 }, { 12252, 12252 },
                         { 12252, 12252 } };
    for (const row &r : rows) {
        KEXPECT_EQ(ring_buffer_resize(b.rb, r.ask, -1), r.got, "ask %lu", r.ask);
        KEXPECT_EQ(ring_buffer_size(b.rb, 0), (unsigned long)r.got, "ask %lu", r.ask);
    }
    KEXPECT_EQ(ring_buffer_resize(b.rb, 100000, nr_cpu_ids), 100000, "a CPU without a buffer");
    // Rounded up to pages these would wrap to a tiny ring: no ring that
    // large fits, and nothing changes.
    const unsigned long huge[] = { ULONG_MAX, (ULONG_MAX >> 10) << 10, ULONG_MAX - BUF_PAGE_SIZE + 2 };
    for (unsigned long ask : huge) {
        KEXPECT_EQ(ring_buffer_resize(b.rb, ask, -1), -ENOMEM, "ask %lu", ask);
        KEXPECT_EQ(ring_buffer_size(b.rb, 0), 12252U, "ask %lu", ask);
        struct ring_buffer *big = ring_buffer_alloc(ask, 0);
        KEXPECT(!big, "ask %lu", ask);
        if (big)
            ring_buffer_free(big);
    }
    pinned p;
    for (u32 i = 0; i < 3000; i++)
        KASSERT(write_seq(b.rb, i) == 0);
    ring_buffer_reset_cpu(b.rb, p.cpu);
    unsigned long stats[] = { ring_buffer_entries_cpu(b.rb, p.cpu), ring_buffer_overrun_cpu(b.rb, p.cpu),
                              ring_buffer_bytes_cpu(b.rb, p.cpu), ring_buffer_read_events_cpu(b.rb, p.cpu),
                              ring_buffer_commit_overrun_cpu(b.rb, p.cpu),
                              ring_buffer_dropped_events_cpu(b.rb, p.cpu) };
    for (unsigned i = 0; i < ARRAY_SIZE(stats); i++)
        KEXPECT_EQ(stats[i], 0U, "statistic %u", i);
    KEXPECT(ring_buffer_empty(b.rb));
    KEXPECT_EQ(write_seq(b.rb, 7), 0);
    drained d = drain(b.rb, p.cpu);
    KEXPECT(d.n == 1 && d.first == 7 && d.lost == 0);
}

KTEST(ring_buffer, format_descriptions)
{
    static struct trace_seq s;
    trace_seq_init(&s);
    KEXPECT(ring_buffer_print_page_header(&s));
    ring_buffer_print_entry_header(&s);
    trace_seq_putc(&s, 0);
    const char *want =
        "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
        "\tfield: local_t commit;\toffset:8;\tsize:4;\tsigned:1;\n"
        "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
        "\tfield: char data;\toffset:12;\tsize:4084;\tsigned:1;\n"
        "# compressed entry header\n"
        "\ttype_len    :    5 bits\n"
        "\ttime_delta  :   27 bits\n"
        "\tarray       :   32 bits\n"
        "\n"
        "\tpadding     : type == 29\n"
        "\ttime_extend : type == 30\n"
        "\tdata max type_len  == 28\n";
    KEXPECT(!strcmp((const char *)s.buffer, want), "%s", (const char *)s.buffer);
}

namespace {

struct waiter_arg {
    struct ring_buffer *rb;
    int cpu;
    struct completion woke;
};

int waiter_fn(void *p)
{
    auto *w = (waiter_arg *)p;
    while (ring_buffer_empty_cpu(w->rb, w->cpu))
        ring_buffer_wait(w->rb, w->cpu);
    complete(&w->woke);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(ring_buffer, waiters_wake_on_data_and_bad_cpus_are_refused)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    KEXPECT_EQ(ring_buffer_wait(b.rb, nr_cpu_ids), -ENODEV);
    KEXPECT_EQ(ring_buffer_wait(b.rb, -5), -ENODEV);
    KEXPECT_EQ(ring_buffer_poll_wait(b.rb, nr_cpu_ids, nullptr, nullptr), -EINVAL);
    KEXPECT_EQ(ring_buffer_poll_wait(b.rb, 0, nullptr, nullptr), 0);
    KEXPECT(ring_buffer_empty_cpu(b.rb, nr_cpu_ids));
    int cpu = (int)cpumask_first(cpu_online_mask);
    waiter_arg w = { b.rb, cpu, {} };
    init_completion(&w.woke);
    struct task_struct *t = kthread_run(waiter_fn, &w, "rb_waiter");
    KASSERT(!IS_ERR(t));
    // Written on the waiter's CPU from a thread bound there.
    struct task_struct *writer = kthread_create(
        [](void *arg) -> int {
            auto *wa = (waiter_arg *)arg;
            write_seq(wa->rb, 1);
            return locking_ktest::wait_for_stop();
        },
        &w, "rb_wwriter");
    KASSERT(!IS_ERR(writer));
    kthread_bind(writer, (unsigned)cpu);
    wake_up_process(writer);
    wait_for_completion(&w.woke);
    KEXPECT_EQ(ring_buffer_poll_wait(b.rb, cpu, nullptr, nullptr), (int)(POLLIN | POLLRDNORM));
    KEXPECT_EQ(ring_buffer_poll_wait(b.rb, -1, nullptr, nullptr), (int)(POLLIN | POLLRDNORM));
    kthread_stop(writer);
    kthread_stop(t);
}

namespace {

// A reset of one CPU, started from inside a resize that holds the new
// pages it allocated and has not linked them in yet.
struct {
    struct completion go, done;
    struct ring_buffer *rb;
    int cpu;
    bool met;               // the reset ended or waits for the buffer mutex
    bool went_through;      // it ended while the resize held its pages
} reset_race;

int reset_during_resize(void *)
{
    wait_for_completion(&reset_race.go);
    ring_buffer_reset_cpu(reset_race.rb, reset_race.cpu);
    complete(&reset_race.done);
    return locking_ktest::wait_for_stop();
}

bool reset_met()
{
    return completion_done(&reset_race.done) || rt_mutex_has_waiters(&reset_race.rb->mutex.lock);
}

void hold_resize(struct ring_buffer *rb)
{
    complete(&reset_race.go);
    // A hang guard only; sleeping, so that the reset runs on one CPU too.
    unsigned long until = jiffies + 60 * HZ;
    while (!reset_met() && time_before(jiffies, until))
        schedule_timeout_uninterruptible(1);
    reset_race.met = reset_met();
    reset_race.went_through = completion_done(&reset_race.done);
    if (reset_race.went_through) {
        // The reset emptied the lists of new pages: going on would link
        // an empty list head into the ring.
        int cpu;
        for_each_cpu(cpu, rb->cpumask)
            if (list_empty(&rb->buffers[cpu]->new_pages))
                rb->buffers[cpu]->nr_pages_to_update = 0;
    }
}

unsigned ring_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    struct list_head *anchor = cpu_buffer->pages;
    unsigned n = 1;
    for (struct list_head *l = rb::list_of(anchor->next); l != anchor && n <= 64; l = rb::list_of(l->next))
        n++;
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    return n;
}

} // namespace

// A reset of a CPU (opening the trace file for truncation) meets a resize
// (a write of the buffer size) that has allocated its pages: the reset
// waits for the resize, which finds its pages where it left them.
KTEST(ring_buffer, a_reset_waits_for_a_resize_in_progress)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    int cpu;
    {
        pinned p;
        cpu = p.cpu;
        for (u32 i = 0; i < 100; i++)
            KASSERT(write_seq(b.rb, i) == 0);
    }
    init_completion(&reset_race.go);
    init_completion(&reset_race.done);
    reset_race.rb = b.rb;
    reset_race.cpu = cpu;
    reset_race.met = reset_race.went_through = false;
    struct task_struct *t = kthread_run(reset_during_resize, nullptr, "rb_reset_race");
    KASSERT(!IS_ERR(t));
    rb_detail::resize_allocated_pause.fn = hold_resize;
    WRITE_ONCE(rb_detail::resize_allocated_pause.task, current);
    int got = ring_buffer_resize(b.rb, 6 * BUF_PAGE_SIZE, -1);
    bool paused = !READ_ONCE(rb_detail::resize_allocated_pause.task);
    WRITE_ONCE(rb_detail::resize_allocated_pause.task, nullptr);
    if (!paused)
        complete(&reset_race.go);
    wait_for_completion(&reset_race.done);
    kthread_stop(t);

    KEXPECT(paused, "the resize never reached the pause");
    KEXPECT(reset_race.met, "the reset neither ended nor waited");
    KEXPECT(!reset_race.went_through, "the reset went through a resize in progress");
    KEXPECT_EQ(got, 6 * (int)BUF_PAGE_SIZE);
    int c;
    for_each_cpu(c, b.rb->cpumask) {
        KEXPECT_EQ(ring_buffer_size(b.rb, c), 6 * BUF_PAGE_SIZE, "cpu %d", c);
        KEXPECT_EQ(ring_pages(b.rb->buffers[c]), 6U, "cpu %d", c);
    }
    KEXPECT_EQ(ring_buffer_entries_cpu(b.rb, cpu), 0U, "the reset came after");
    pinned p;
    KEXPECT_EQ(write_seq(b.rb, 5), 0);
    drained d = drain(b.rb, p.cpu);
    KEXPECT(d.n == 1 && d.first == 5, "%lu records", d.n);
}

namespace {

void irq_commits_one(void *arg)
{
    write_seq((struct ring_buffer *)arg, 777, 2);
}

} // namespace

// The oldest page after a loss starts with a discarded record: the count
// goes out with the first record a reader sees.
KTEST(ring_buffer, a_loss_is_reported_past_a_discarded_record)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    pinned p;
    const u32 per_page = BUF_PAGE_SIZE / 12;
    u32 seq = 0;
    for (; seq < per_page; seq++)
        KASSERT(write_seq(b.rb, seq) == 0);
    // First on the second page, with an interrupt's record behind it.
    struct ring_buffer_event *first = ring_buffer_lock_reserve(b.rb, sizeof(seq_record));
    KASSERT(first);
    in_hardirq(irq_commits_one, b.rb);
    ring_buffer_discard_commit(b.rb, first);
    // Around again: the first page is overwritten.
    for (u32 i = 0; i < per_page + 10; i++, seq++)
        KASSERT(write_seq(b.rb, 1000 + seq) == 0);
    unsigned long overrun = ring_buffer_overrun_cpu(b.rb, p.cpu);
    KEXPECT_EQ(overrun, per_page);
    unsigned long lost = 0;
    struct ring_buffer_event *ev = ring_buffer_consume(b.rb, p.cpu, nullptr, &lost);
    KASSERT(ev);
    KEXPECT_EQ(((seq_record *)ring_buffer_event_data(ev))->seq, 777U);
    KEXPECT_EQ(lost, overrun);
}

// A jump of more than 2^59 clock units is warned about once and recorded
// all the same; a time extend holds 59 bits, so only a record that starts
// a page (whose time stamp has 64) keeps such a time exactly.
KTEST(ring_buffer, huge_time_jumps_warn_once_and_still_record)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    buffer_owner b(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    ring_buffer_set_clock(b.rb, fake_clock);
    const u64 times[] = { 1ULL << 60, (1ULL << 60) + 5, (1ULL << 61) + 5, (1ULL << 62) };
    pinned p;
    for (unsigned i = 0; i < ARRAY_SIZE(times); i++) {
        fake_now = times[i];
        KASSERT(write_seq(b.rb, i) == 0, "record %u", i);
    }
    for (unsigned i = 0; i < ARRAY_SIZE(times); i++) {
        u64 ts;
        KASSERT(ring_buffer_consume(b.rb, p.cpu, &ts, nullptr), "record %u", i);
        if (i < 2)
            KEXPECT_EQ(ts, times[i], "record %u", i);
    }
    KEXPECT(!ring_buffer_consume(b.rb, p.cpu, nullptr, nullptr));
}

namespace {

// An interrupting writer at every reading of the clock: each attempt of a
// writer finds the page it wanted already taken.
struct ring_buffer *storm_rb;
int storm_depth;
u64 storm_clock()
{
    if (storm_rb && !storm_depth) {
        storm_depth++;
        u32 word = 0;
        ring_buffer_write(storm_rb, sizeof(word), &word);
        storm_depth--;
    }
    return fake_now;
}

} // namespace

// A writer whose every attempt is beaten by an interrupting one gives up
// after a thousand of them and stops the buffer (with a warning) instead
// of trying on; the buffer records again once its owner re-enables it.
// The ring is larger than a thousand pages, so that the writer never comes
// round to its own commit before.
KTEST(ring_buffer, a_thousand_beaten_attempts_stop_the_buffer)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    buffer_owner b(1100 * BUF_PAGE_SIZE, 0);
    KASSERT(b.rb);
    pinned p;
    fake_now = 0;
    ring_buffer_set_clock(b.rb, storm_clock);
    static char whole_page[BUF_MAX_DATA_SIZE];
    storm_rb = b.rb;
    int ret = ring_buffer_write(b.rb, sizeof(whole_page), whole_page);
    storm_rb = nullptr;
    KEXPECT_EQ(ret, -EBUSY);
    KEXPECT(ring_buffer_entries_cpu(b.rb, p.cpu) >= 1000, "%lu interrupting records",
            ring_buffer_entries_cpu(b.rb, p.cpu));
    KEXPECT(!ring_buffer_record_is_on(b.rb));
    KEXPECT_EQ(write_seq(b.rb, 1), -EBUSY);
    ring_buffer_record_enable(b.rb);
    ring_buffer_set_clock(b.rb, fake_clock);
    KEXPECT_EQ(write_seq(b.rb, 2), 0);
}

namespace {

// An interrupting writer at each last look of the outermost committer,
// moving the tail onto the next page with a record that fills it.
struct ring_buffer *recheck_rb;
u32 recheck_left, recheck_seq;
void move_tail_at_recheck(struct ring_buffer_per_cpu *cpu_buffer)
{
    if (cpu_buffer->buffer != recheck_rb || !recheck_left)
        return;
    recheck_left--;
    static u32 whole_page[BUF_MAX_DATA_SIZE / 4];
    whole_page[0] = recheck_seq++;
    ring_buffer_write(recheck_rb, sizeof(whole_page), whole_page);
}

} // namespace

// A commit that interrupting writers keep sending after the tail, round
// after round, publishes their records: each round has its own budget of
// page steps, and only a round longer than it is a broken ring.
KTEST(ring_buffer, a_commit_chasing_a_moving_tail_has_a_budget_per_round)
{
    buffer_owner b(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KASSERT(b.rb);
    pinned p;
    // More page steps in all than 100 per page of the ring.
    const u32 rounds = 250;
    recheck_rb = b.rb;
    recheck_left = rounds;
    recheck_seq = 1000;
    WRITE_ONCE(rb_detail::commit_recheck_hook, move_tail_at_recheck);
    int ret = write_seq(b.rb, 1);
    WRITE_ONCE(rb_detail::commit_recheck_hook, nullptr);
    recheck_rb = nullptr;
    KEXPECT_EQ(ret, 0);
    KEXPECT_EQ(recheck_left, 0U);
    KEXPECT(ring_buffer_record_is_on(b.rb));
    drained d = drain(b.rb, p.cpu);
    KEXPECT(d.n >= 1 && d.last == 1000 + rounds - 1, "%lu records, last %u", d.n, d.last);
    KEXPECT_EQ(write_seq(b.rb, 2), 0);
}

namespace {

struct wakeup_race {
    struct ring_buffer *rb;
    struct completion queued;
    volatile bool freed;
    volatile bool irqs_back_on;
    bool was_queued;
};

// Commits with a reader announced and keeps its CPU's interrupts off, so
// that the queued wake-up cannot run, until the buffer is freed or a guard
// against a hang (a freeing that waits for the wake-up) has passed.
int commit_and_hold_irqs(void *arg)
{
    auto *r = (wakeup_race *)arg;
    struct ring_buffer_per_cpu *cpu_buffer = r->rb->buffers[raw_smp_processor_id()];
    unsigned long flags;
    local_irq_save(flags);
    WRITE_ONCE(r->rb->irq_work.waiters_pending, true);
    WRITE_ONCE(cpu_buffer->irq_work.waiters_pending, true);
    write_seq(r->rb, 1);
    r->was_queued = (READ_ONCE(r->rb->irq_work.work.flags) & IRQ_WORK_PENDING) &&
                    (READ_ONCE(cpu_buffer->irq_work.work.flags) & IRQ_WORK_PENDING);
    complete(&r->queued);
    // The raw clock: the corrected one stands still while interrupts are off.
    u64 start = trace_clock_local();
    while (!r->freed && trace_clock_local() - start < 200 * NSEC_PER_MSEC)
        cpu_relax();
    r->irqs_back_on = true;
    local_irq_restore(flags);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A reader announced itself, a record came in and the buffer goes away
// before the wake-up ran: freeing waits for the wake-up, which would
// otherwise run on freed memory.
KTEST(ring_buffer, freeing_waits_for_a_queued_wakeup)
{
    int other = (int)cpumask_next(raw_smp_processor_id(), cpu_online_mask);
    if (other >= nr_cpu_ids)
        other = (int)cpumask_first(cpu_online_mask);
    if (other == raw_smp_processor_id())
        return;     // needs a second CPU
    wakeup_race r = { ring_buffer_alloc(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE), {}, false, false, false };
    KASSERT(r.rb);
    init_completion(&r.queued);
    struct task_struct *t = kthread_create(commit_and_hold_irqs, &r, "rb_wakeup_race");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned)other);
    wake_up_process(t);
    wait_for_completion(&r.queued);
    ring_buffer_free(r.rb);
    bool early = !r.irqs_back_on;
    r.freed = true;
    kthread_stop(t);
    KEXPECT(r.was_queued);
    KEXPECT(!early);
}
