// In-kernel tests of the trace event framework and the events: format files
// against the golden tables, the record template, set_event and the enable
// files, records from every context on every CPU, the scheduler's switch
// records in the trace, and "trace_event=" at boot.
#define TRACE_EVENTS_DEFINE
#include "trace_events_ktest_events.h"
#include "trace_events_internal.h"
#include <tovra/trace.h>
#include <tovra/ktest.h>
#include <tovra/vmalloc.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/interrupt.h>
#include <tovra/smp.h>
#include <tovra/slab.h>
#include <tovra/init.h>
#include <tovra/delay.h>
#include <x86/nmi.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>
#include <tovra/module.h>
#include <tovra/signal.h>
#include <tovra/workqueue.h>
#include <tovra/percpu.h>
#include <tovra/bug.h>
#include <tovra/perf_event.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/namei.h>
#include <tovra/readdir.h>

using namespace trace_events;
using namespace ktest_fs;

void (*te_test_ctx_assign_hook)(void);

namespace {

struct golden_row {
    const char *system, *event, *fields;
};
constexpr golden_row golden[] = {
#include "trace_events_golden.inc"
};

struct ftrace_event_call *find_call(const char *system, const char *name)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *call;
    list_for_each_entry(call, &ftrace_events, list) {
        if (!strcmp(call->name, name) && !strcmp(call->event_class->system, system))
            return call;
    }
    return nullptr;
}

struct ftrace_event_file *global_file(const char *system, const char *name)
{
    mutex_guard g(&event_mutex);
    return find_event_file(top_trace_array(), system, name);
}

bool file_on(const char *system, const char *name)
{
    struct ftrace_event_file *file = global_file(system, name);
    return file && (READ_ONCE(file->flags) & FTRACE_EVENT_FL_ENABLED);
}

// Every event of the global array off again, whatever a case left, and
// recording on for the case (an earlier oops or warning may have switched
// it off); the switch comes back as it was.
struct events_off {
    bool was_on = tracing_is_on();
    events_off()
    {
        ftrace_clear_events(top_trace_array());
        tracing_on();
    }
    ~events_off()
    {
        ftrace_clear_events(top_trace_array());
        if (!was_on)
            tracing_off();
    }
    events_off(const events_off &) = delete;
    events_off &operator=(const events_off &) = delete;
};

// The length of the line that starts at p, its newline included.
size_t line_len(const char *p)
{
    const char *nl = strchr(p, '\n');
    return nl ? (size_t)(nl - p + 1) : strlen(p);
}

struct seq_buf {
    struct trace_seq *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
    seq_buf() { if (s) trace_seq_init(s); }
    ~seq_buf() { kfree(s); }
    seq_buf(const seq_buf &) = delete;
    seq_buf &operator=(const seq_buf &) = delete;
    // The text so far, NUL-terminated.
    const char *text()
    {
        s->buffer[s->len < sizeof(s->buffer) ? s->len : sizeof(s->buffer) - 1] = '\0';
        return (const char *)s->buffer;
    }
};

} // namespace

// The field lines of every format file as the event tables give them: a
// changed offset, size, type or signedness fails here, and so does an
// event without a row.
KTEST(trace_events, format_matches_golden)
{
    seq_buf sb;
    KASSERT(sb.s);
    for (const golden_row &row : golden) {
        struct ftrace_event_call *call = find_call(row.system, row.event);
        KEXPECT(call, "%s:%s", row.system, row.event);
        if (!call)
            continue;
        trace_seq_init(sb.s);
        {
            mutex_guard g(&event_mutex);
            KEXPECT(print_event_format(sb.s, call), "%s", row.event);
        }
        const char *text = sb.text();
        char head[96];
        snprintf(head, sizeof(head), "name: %s\nID: %d\nformat:\n", row.event, call->event.type);
        KEXPECT(!strncmp(text, head, strlen(head)), "%s: %.40s", row.event, text);
        const char *fields = strstr(text, "format:\n");
        const char *end = fields ? strstr(fields, "\nprint fmt: \"") : nullptr;
        KEXPECT(fields && end, "%s", row.event);
        if (!fields || !end)
            continue;
        fields += 8;
        // Line by line, so that a failure names the line.
        const char *want = row.fields;
        while (*want && fields < end) {
            size_t n = line_len(want);
            KEXPECT(!strncmp(want, fields, n), "%s: want %.*s got %.*s", row.event, (int)n - 1,
                    want, (int)line_len(fields) - 1, fields);
            if (strncmp(want, fields, n))
                break;
            want += n;
            fields += n;
        }
        KEXPECT(!*want && fields == end, "%s: extra or missing field lines", row.event);
    }
    // No event of a system with rows goes without its own row.
    size_t listed = 0;
    {
        mutex_guard g(&event_mutex);
        struct ftrace_event_call *call;
        list_for_each_entry(call, &ftrace_events, list)
            for (const golden_row &row : golden)
                if (!strcmp(call->event_class->system, row.system)) {
                    listed++;
                    break;
                }
    }
    KEXPECT_EQ(listed, ARRAY_SIZE(golden));
}

namespace {

// A reader's iterator over one record, for the output functions.
struct one_record_iter {
    struct trace_iterator *iter =
        (struct trace_iterator *)kzalloc(sizeof(struct trace_iterator), GFP_KERNEL);
    ~one_record_iter() { kfree(iter); }
    one_record_iter() = default;
    one_record_iter(const one_record_iter &) = delete;
    one_record_iter &operator=(const one_record_iter &) = delete;
    // The event's text line for the record, or null when it printed nothing.
    const char *print(struct trace_event *event, void *record)
    {
        iter->ent = (struct trace_entry *)record;
        trace_seq_init(&iter->seq);
        trace_seq_init(&iter->tmp_seq);
        enum print_line_t r = event->funcs->trace(iter, 0, event);
        if (r != TRACE_TYPE_HANDLED)
            return nullptr;
        iter->seq.buffer[iter->seq.len] = '\0';
        return (const char *)iter->seq.buffer;
    }
};

// Takes this CPU's records off the global buffer, in order, and copies
// those of the two event types into their arrays (at most 256 bytes of
// each, max of each); sets how many of each there were.
void consume_types(int cpu, int type_a, unsigned char (*a)[256], int *na, int type_b,
                   unsigned char (*b)[256], int *nb, int max)
{
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    *na = *nb = 0;
    while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
        auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
        unsigned len = ring_buffer_event_length(ev);
        unsigned char *dst = nullptr;
        if (ent->type == type_a && *na < max)
            dst = a[(*na)++];
        else if (ent->type == type_b && *nb < max)
            dst = b[(*nb)++];
        if (dst)
            memcpy(dst, ent, len < 256 ? len : 256);
    }
}

} // namespace

// Dynamic strings: a null source is "(null)", an empty one a single NUL, a
// counted text stops at its count; the locators follow one another after
// the fixed part. The output prints them, and flags in table order with the
// rest in hexadecimal.
KTEST(trace_events, record_template)
{
    events_off off;
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(trace_set_clr_event("te_test", nullptr, 1) == 0);
    int cpu = raw_smp_processor_id();
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    while (ring_buffer_consume(buffer, cpu, nullptr, nullptr))
        ;
    {
        // All on this CPU's buffer.
        preempt_disable();
        trace_te_test_strings(1, nullptr, "xyz", 3);
        trace_te_test_strings(2, "", "abcdef", 0);
        trace_te_test_strings(3, "hello", "hi there", 2);
        trace_te_test_flags(0);
        trace_te_test_flags(1 | 8);
        trace_te_test_flags(1 | 4 | 16);
        preempt_enable();
    }
    KASSERT(trace_set_clr_event("te_test", nullptr, 0) == 0);

    static unsigned char recs[3][256], frecs[3][256];
    int nrecs, nfrecs;
    consume_types(cpu, event_te_test_strings.event.type, recs, &nrecs,
                  event_te_test_flags.event.type, frecs, &nfrecs, 3);
    KASSERT(nrecs == 3 && nfrecs == 3, "%d %d", nrecs, nfrecs);
    struct case_ {
        int seq;
        const char *a, *b, *line;
    };
    static const case_ strings[] = {
        { 1, "(null)", "xyz", "te_test_strings: seq=1 a=(null) b=xyz\n" },
        { 2, "", "", "te_test_strings: seq=2 a= b=\n" },
        { 3, "hello", "hi", "te_test_strings: seq=3 a=hello b=hi\n" },
    };
    one_record_iter it;
    KASSERT(it.iter);
    for (int i = 0; i < 3; i++) {
        auto *rec = (struct ftrace_raw_te_test_strings *)recs[i];
        const case_ &c = strings[i];
        KEXPECT_EQ(rec->seq, c.seq);
        u32 a = rec->__data_loc_a, b = rec->__data_loc_b;
        KEXPECT_EQ(a & 0xffff, sizeof(*rec), "seq %d", c.seq);
        KEXPECT_EQ(a >> 16, strlen(c.a) + 1, "seq %d", c.seq);
        KEXPECT_EQ(b & 0xffff, sizeof(*rec) + (a >> 16), "seq %d", c.seq);
        KEXPECT_EQ(b >> 16, strlen(c.b) + 1, "seq %d", c.seq);
        KEXPECT(!strcmp((const char *)rec + (a & 0xffff), c.a), "seq %d", c.seq);
        KEXPECT(!strcmp((const char *)rec + (b & 0xffff), c.b), "seq %d", c.seq);
        const char *line = it.print(&event_te_test_strings.event, rec);
        KEXPECT(line && !strcmp(line, c.line), "%s", line ? line : "(nothing)");
    }

    static const char *const flag_lines[] = {
        "te_test_flags: v=\n",
        "te_test_flags: v=A|D\n",
        "te_test_flags: v=A|0x14\n",
    };
    for (int i = 0; i < 3; i++) {
        const char *line = it.print(&event_te_test_flags.event, frecs[i]);
        KEXPECT(line && !strcmp(line, flag_lines[i]), "%s", line ? line : "(nothing)");
    }
}

// A record of another type given to an event's output function prints
// nothing from it, with one warning.
KTEST(trace_events, foreign_record_unhandled)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct ftrace_raw_te_test_flags rec = {};
    rec.ent.type = (unsigned short)event_te_test_strings.event.type;
    one_record_iter it;
    KASSERT(it.iter);
    it.iter->ent = &rec.ent;
    trace_seq_init(&it.iter->seq);
    trace_seq_init(&it.iter->tmp_seq);
    KEXPECT_EQ(event_te_test_flags.event.funcs->trace(it.iter, 0, &event_te_test_flags.event),
               TRACE_TYPE_UNHANDLED);
    KEXPECT_EQ(it.iter->seq.len, 0u);
}

namespace {

struct raw_capture {
    unsigned char bytes[64];
    u32 size;
    int samples;
};

void capture_raw(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *)
{
    auto *c = (raw_capture *)event->overflow_handler_context;
    c->samples++;
    if (data->raw) {
        c->size = data->raw->size;
        memcpy(c->bytes, data->raw->data, min_t(u32, data->raw->size, sizeof(c->bytes)));
    }
}

struct perf_event *raw_sampler(const char *name, raw_capture *c)
{
    struct ftrace_event_call *call = find_call("te_test", name);
    if (!call)
        return (struct perf_event *)ERR_PTR(-ENOENT);
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof(a);
    a.config = (u64)call->event.type;
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_RAW;
    // Bound to this thread: nothing else's hits reach it.
    return perf_event_create_kernel_counter(&a, -1, current, capture_raw, c);
}

} // namespace

// The perf staging record of a CPU is shared by every event: the padding
// between a record's fields never shows the bytes of the record before it.
KTEST(trace_events, perf_record_padding_is_zero)
{
    static raw_capture strs, pad;
    memset(&strs, 0, sizeof(strs));
    memset(&pad, 0, sizeof(pad));
    struct perf_event *es = raw_sampler("te_test_strings", &strs);
    KASSERT(!IS_ERR(es), "err %ld", PTR_ERR(es));
    struct perf_event *ep = raw_sampler("te_test_pad", &pad);
    if (IS_ERR(ep))
        perf_event_release_kernel(es);
    KASSERT(!IS_ERR(ep), "err %ld", PTR_ERR(ep));
    {
        // One CPU, one recursion level: one staging record for both.
        preempt_disable();
        trace_te_test_strings(-1, "\xff\xff\xff\xff\xff\xff\xff\xff", "", 0);
        trace_te_test_pad('c', 0x01020304);
        preempt_enable();
    }
    perf_event_release_kernel(ep);
    perf_event_release_kernel(es);
    KASSERT(strs.samples == 1 && pad.samples == 1, "%d %d", strs.samples, pad.samples);
    auto *rec = (struct ftrace_raw_te_test_pad *)pad.bytes;
    KEXPECT_EQ(pad.size, ((sizeof(*rec) + 4 + 7) & ~7u) - 4);
    KEXPECT_EQ(rec->ent.type, (unsigned short)event_te_test_pad.event.type);
    KEXPECT_EQ(rec->c, 'c');
    KEXPECT_EQ(rec->v, 0x01020304);
    const unsigned char *gap = pad.bytes + __builtin_offsetof(struct ftrace_raw_te_test_pad, c) + 1;
    KEXPECT(gap[0] == 0 && gap[1] == 0 && gap[2] == 0, "gap %02x %02x %02x", gap[0], gap[1],
            gap[2]);
}

// The switch record's state text: the state bits through the flags table,
// R when none, and + for a preempted task.
KTEST(trace_events, sched_switch_state_text)
{
    struct ftrace_event_call *call = find_call("sched", "sched_switch");
    KASSERT(call);
    struct state_case {
        long state;
        const char *text;
    };
    static const state_case cases[] = {
        { 0, "prev_state=R ==>" },
        { 1024, "prev_state=R+ ==>" },
        { 1, "prev_state=S ==>" },
        { 2 | 128, "prev_state=D|K ==>" },
        { 64, "prev_state=x ==>" },
    };
    one_record_iter it;
    KASSERT(it.iter);
    for (const state_case &c : cases) {
        // The layout of the table: the golden test holds it to these offsets.
        unsigned char rec[68] = {};
        ((struct trace_entry *)rec)->type = (unsigned short)call->event.type;
        memcpy(rec + 16, "prev", 5);
        memcpy(rec + 40, &c.state, 4);
        memcpy(rec + 44, "next", 5);
        int pid = 7;
        memcpy(rec + 60, &pid, 4);
        const char *line = it.print(&call->event, rec);
        KEXPECT(line && strstr(line, c.text) && strstr(line, "next_comm=next next_pid=7"),
                "state %ld: %s", c.state, line ? line : "(nothing)");
    }
}

namespace {

constexpr const char *DBG = "/ktdbg";
constexpr const char *SET_EVENT = "/ktdbg/tracing/set_event";

struct tracing_dir {
    mounted_fs fs{ DBG, "debugfs" };
};

ssize_t write_file(const char *path, const char *text, size_t n, int extra_flags = 0)
{
    return path_io(path, O_WRONLY | extra_flags, const_cast<char *>(text), n);
}

ssize_t write_str(const char *path, const char *text)
{
    return write_file(path, text, strlen(text));
}

// The file read whole into buf (up to len - 1 bytes), NUL-terminated: its
// length or an error. A read may hand out less than asked (the trace text
// comes a page at a time): it reads until the end.
ssize_t read_all(const char *path, char *buf, size_t len)
{
    buf[0] = '\0';
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t r = 0;
    {
        kernel_ds ds;
        while (got < len - 1 && (r = vfs_read(f, as_user_ptr(buf + got), len - 1 - got, &pos)) > 0)
            got += (size_t)r;
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    buf[got] = '\0';
    return r < 0 && !got ? r : (ssize_t)got;
}

} // namespace

// set_event words: system and event, the system alone, an event in any
// system, a bare word that names either; "!" turns off; a word that matches
// nothing and a word too long fail.
KTEST(trace_events, set_event_words)
{
    events_off off;
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    struct word_case {
        const char *word;
        ssize_t ret;            // 0: the whole word
        bool sw, wakeup, kstop; // sched_switch, sched_wakeup, sched_kthread_stop after it
    };
    static const word_case cases[] = {
        { "sched:sched_switch\n", 0, true, false, false },
        { "sched_switch\n", 0, true, false, false },
        { ":sched_wakeup\n", 0, false, true, false },
        { "*:sched_wakeup\n", 0, false, true, false },
        { "sched:\n", 0, true, true, true },
        { "sched:*\n", 0, true, true, true },
        { "sched\n", 0, true, true, true },
        { "sched:no_such_event\n", -EINVAL, false, false, false },
        { "no_such_word\n", -EINVAL, false, false, false },
    };
    for (const word_case &c : cases) {
        // Opening with truncation turns everything off first.
        KASSERT(write_file(SET_EVENT, "", 0, O_TRUNC) == 0);
        ssize_t want = c.ret ? c.ret : (ssize_t)strlen(c.word);
        KEXPECT_EQ(write_str(SET_EVENT, c.word), want, "%s", c.word);
        KEXPECT_EQ(file_on("sched", "sched_switch"), c.sw, "%s", c.word);
        KEXPECT_EQ(file_on("sched", "sched_wakeup"), c.wakeup, "%s", c.word);
        KEXPECT_EQ(file_on("sched", "sched_kthread_stop"), c.kstop, "%s", c.word);
        KEXPECT(!file_on("task", "task_rename"), "%s", c.word);
    }
    // "!" turns a whole system off; the others stay.
    KEXPECT_EQ(write_str(SET_EVENT, "sched\n"), 6);
    KEXPECT_EQ(write_str(SET_EVENT, "task:task_rename\n"), 17);
    KEXPECT_EQ(write_str(SET_EVENT, "!sched:*\n"), 9);
    KEXPECT(!file_on("sched", "sched_switch"));
    KEXPECT(!file_on("sched", "sched_wakeup"));
    KEXPECT(file_on("task", "task_rename"));
    // Reading lists what is on, as system:event.
    char buf[256];
    KEXPECT_EQ(read_all(SET_EVENT, buf, sizeof(buf)), 17);
    KEXPECT(!strcmp(buf, "task:task_rename\n"), "%s", buf);
    // One word per write: the caller sees the first word consumed.
    KEXPECT_EQ(write_str(SET_EVENT, "sched:sched_switch sched:sched_wakeup\n"), 19);
    KEXPECT(file_on("sched", "sched_switch"));
    KEXPECT(!file_on("sched", "sched_wakeup"));
    // A last word without white space after it counts when the file closes,
    // whose result is the word's; the word may come in pieces.
    struct last_word {
        const char *pieces[2];
        int closed;
        bool wakeup;
    };
    static const last_word lasts[] = {
        { { "sched:sched_wakeup", nullptr }, 0, true },
        { { "sched:sched_", "wakeup" }, 0, true },
        { { "no_such_word", nullptr }, -EINVAL, false },
    };
    for (const last_word &c : lasts) {
        KASSERT(write_file(SET_EVENT, "", 0, O_TRUNC) == 0);
        struct file *f = filp_open(SET_EVENT, O_WRONLY, 0);
        KASSERT(!IS_ERR(f));
        loff_t pos = 0;
        {
            kernel_ds ds;
            for (const char *p : c.pieces)
                if (p)
                    KEXPECT_EQ(vfs_write(f, as_user_ptr(p), strlen(p), &pos), (ssize_t)strlen(p), "%s", p);
        }
        KEXPECT_EQ(filp_close(f, nullptr), c.closed, "%s", c.pieces[0]);
        flush_delayed_fput();
        KEXPECT_EQ(file_on("sched", "sched_wakeup"), c.wakeup, "%s", c.pieces[0]);
    }
    // White space alone is consumed whole.
    KEXPECT_EQ(write_str(SET_EVENT, "   \n"), 4);
    // A word of 200 characters is refused.
    static char longword[202];
    memset(longword, 'a', 200);
    longword[200] = '\n';
    KEXPECT_EQ(write_file(SET_EVENT, longword, 201), -EINVAL);
    // available_events lists the events with their systems (room for all of them).
    static char avail[32768];
    KEXPECT(read_all("/ktdbg/tracing/available_events", avail, sizeof(avail)) > 0);
    KEXPECT(strstr(avail, "sched:sched_switch\n"));
    KEXPECT(strstr(avail, "raw_syscalls:sys_enter\n"));
    KEXPECT(strstr(avail, "printk:console\n"));
}

// The enable files of an event, of its system and of all events, with soft
// mode; the id and format files.
KTEST(trace_events, enable_files)
{
    events_off off;
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    const char *ev = "/ktdbg/tracing/events/sched/sched_switch/enable";
    const char *sys = "/ktdbg/tracing/events/sched/enable";
    const char *all = "/ktdbg/tracing/events/enable";
    char buf[64];
    struct step {
        const char *path;      // written, or null for reads only
        const char *text;
        ssize_t ret;
        const char *ev, *sys, *all;   // what the three read after it
    };
    static const step steps[] = {
        { nullptr, nullptr, 0, "0\n", "0\n", "0\n" },
        { ev, "1", 1, "1\n", "X\n", "X\n" },
        { ev, "2", -EINVAL, "1\n", "X\n", "X\n" },
        { sys, "1\n", 2, "1\n", "1\n", "X\n" },
        { ev, "0\n", 2, "0\n", "X\n", "X\n" },
        { sys, "0", 1, "0\n", "0\n", "0\n" },
        { sys, "x", -EINVAL, "0\n", "0\n", "0\n" },
    };
    for (const step &s : steps) {
        if (s.path)
            KEXPECT_EQ(write_str(s.path, s.text), s.ret, "%s <- %s", s.path, s.text);
        KEXPECT(read_all(ev, buf, sizeof(buf)) > 0 && !strcmp(buf, s.ev), "ev %s", buf);
        KEXPECT(read_all(sys, buf, sizeof(buf)) > 0 && !strcmp(buf, s.sys), "sys %s", buf);
        KEXPECT(read_all(all, buf, sizeof(buf)) > 0 && !strcmp(buf, s.all), "all %s", buf);
    }

    // Soft mode: registered but silent ("0*"), then a plain enable records
    // ("1*"); two soft users need two soft disables.
    struct ftrace_event_file *file = global_file("sched", "sched_switch");
    KASSERT(file);
    KEXPECT_EQ(trace_event_enable_disable(file, 1, 1), 0);
    KEXPECT(read_all(ev, buf, sizeof(buf)) > 0 && !strcmp(buf, "0*\n"), "%s", buf);
    KEXPECT(READ_ONCE(file->flags) & FTRACE_EVENT_FL_ENABLED);
    KEXPECT_EQ(write_str(ev, "1"), 1);
    KEXPECT(read_all(ev, buf, sizeof(buf)) > 0 && !strcmp(buf, "1*\n"), "%s", buf);
    KEXPECT_EQ(trace_event_enable_disable(file, 1, 1), 0);
    KEXPECT_EQ(trace_event_enable_disable(file, 0, 1), 0);
    KEXPECT(READ_ONCE(file->flags) & FTRACE_EVENT_FL_SOFT_MODE);
    // A plain disable leaves a file in soft mode registered.
    KEXPECT_EQ(write_str(ev, "0"), 1);
    KEXPECT(READ_ONCE(file->flags) & FTRACE_EVENT_FL_ENABLED);
    KEXPECT(read_all(ev, buf, sizeof(buf)) > 0 && !strcmp(buf, "0*\n"), "%s", buf);
    KEXPECT_EQ(trace_event_enable_disable(file, 0, 1), 0);
    KEXPECT(!(READ_ONCE(file->flags) & (FTRACE_EVENT_FL_ENABLED | FTRACE_EVENT_FL_SOFT_MODE)));
    KEXPECT(read_all(ev, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"), "%s", buf);

    // id and format.
    struct ftrace_event_call *call = find_call("sched", "sched_switch");
    KASSERT(call);
    char want[32];
    snprintf(want, sizeof(want), "%d\n", call->event.type);
    KEXPECT(read_all("/ktdbg/tracing/events/sched/sched_switch/id", buf, sizeof(buf)) > 0 &&
            !strcmp(buf, want), "%s", buf);
    static char fmt[4096];
    KEXPECT(read_all("/ktdbg/tracing/events/sched/sched_switch/format", fmt, sizeof(fmt)) > 0);
    KEXPECT(!strncmp(fmt, "name: sched_switch\nID: ", 23));
    KEXPECT(strstr(fmt, "print fmt: \"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s"
                        " ==> next_comm=%s next_pid=%d next_prio=%d\", REC->prev_comm"));
    KEXPECT(strstr(fmt, "__print_flags(REC->prev_state & (1024-1), \"|\""));
    // The ring buffer's own descriptions.
    KEXPECT(read_all("/ktdbg/tracing/events/header_page", fmt, sizeof(fmt)) > 0 &&
            strstr(fmt, "field:"));
    KEXPECT(read_all("/ktdbg/tracing/events/header_event", fmt, sizeof(fmt)) > 0);
}

namespace {

// Records from task, softirq, hard-interrupt and NMI context on every CPU at
// once.
constexpr int CTX_TASK = 0, CTX_SOFTIRQ = 1, CTX_HARDIRQ = 2, CTX_NMI = 3, NR_CTX = 4;
constexpr unsigned ROUNDS = 200;

struct ctx_state {
    atomic_t fired[NR_CPUS][NR_CTX];
    atomic_t nmi_pending[NR_CPUS];
    atomic_t done;
    atomic_t progress;
    struct tasklet_struct tasklet[NR_CPUS];
};
ctx_state *ctx_st;

void ctx_tasklet(unsigned long cpu)
{
    int here = raw_smp_processor_id();
    trace_te_test_ctx(here, CTX_SOFTIRQ, in_serving_softirq());
    atomic_inc(&ctx_st->fired[here][CTX_SOFTIRQ]);
    (void)cpu;
}

void ctx_ipi(void *)
{
    int here = raw_smp_processor_id();
    trace_te_test_ctx(here, CTX_HARDIRQ, 0);
    atomic_inc(&ctx_st->fired[here][CTX_HARDIRQ]);
}

int ctx_nmi(unsigned int, struct pt_regs *)
{
    int here = raw_smp_processor_id();
    if (!ctx_st || atomic_read(&ctx_st->nmi_pending[here]) <= 0)
        return NMI_DONE;
    trace_te_test_ctx(here, CTX_NMI, 0);
    atomic_inc(&ctx_st->fired[here][CTX_NMI]);
    atomic_dec(&ctx_st->nmi_pending[here]);
    return NMI_HANDLED;
}

int ctx_thread(void *arg)
{
    int cpu = (int)(long)arg;
    int next = cpumask_next(cpu, cpu_online_mask);
    if (next >= nr_cpu_ids)
        next = cpumask_first(cpu_online_mask);
    for (unsigned i = 0; i < ROUNDS; i++) {
        // Bound to cpu: every task record lands in its buffer.
        trace_te_test_ctx(cpu, CTX_TASK, i);
        atomic_inc(&ctx_st->fired[cpu][CTX_TASK]);
        tasklet_schedule(&ctx_st->tasklet[cpu]);
        if (next != cpu) {
            smp_call_function_single(next, ctx_ipi, nullptr, 1);
            // One NMI outstanding per CPU, so that none merges with another;
            // only this thread sends to next.
            atomic_inc(&ctx_st->nmi_pending[next]);
            apic->send_IPI_mask(cpumask_of(next), NMI_VECTOR);
            while (atomic_read(&ctx_st->nmi_pending[next]) > 0)
                cpu_relax();
        }
        atomic_inc(&ctx_st->progress);
    }
    atomic_inc(&ctx_st->done);
    return 0;
}

} // namespace

KTEST(trace_events, every_context_every_cpu)
{
    events_off off;
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(tracing_is_on());
    ctx_st = (ctx_state *)kzalloc(sizeof(ctx_state), GFP_KERNEL);
    KASSERT(ctx_st);
    int cpu;
    for_each_online_cpu(cpu)
        tasklet_init(&ctx_st->tasklet[cpu], ctx_tasklet, (unsigned long)cpu);
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    for_each_online_cpu(cpu) {
        while (ring_buffer_consume(buffer, cpu, nullptr, nullptr))
            ;
    }
    unsigned long overrun0 = ring_buffer_overruns(buffer);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    KASSERT(register_nmi_handler(NMI_LOCAL, ctx_nmi, 0, "te_ktest") == 0);
    static struct task_struct *tasks[NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [](int, int c) {
        return kthread_create(ctx_thread, (void *)(long)c, "te_ctx/%d", c);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    bool done = sleep_until_done(&ctx_st->done, n, &ctx_st->progress);
    unregister_nmi_handler(NMI_LOCAL, "te_ktest");
    KASSERT(done);
    // The last tasklets may still be pending.
    for_each_online_cpu(cpu)
        tasklet_kill(&ctx_st->tasklet[cpu]);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 0) == 0);

    int type = event_te_test_ctx.event.type;
    for_each_online_cpu(cpu) {
        unsigned seen[NR_CTX] = {};
        unsigned next_seq = 0;
        while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
            auto *rec = (struct ftrace_raw_te_test_ctx *)ring_buffer_event_data(ev);
            if (rec->ent.type != type)
                continue;
            KEXPECT_EQ(rec->cpu, cpu);
            unsigned char ctx_flags = rec->ent.flags & (TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ);
            // Softirqs run in tasks here, which say so themselves: their
            // records carry no interrupt flag.
            static const unsigned char want_flags[NR_CTX] = { 0, 0, TRACE_FLAG_HARDIRQ,
                                                              TRACE_FLAG_HARDIRQ };
            KASSERT(rec->ctx >= 0 && rec->ctx < NR_CTX);
            KEXPECT_EQ(ctx_flags, want_flags[rec->ctx], "cpu %d ctx %d", cpu, rec->ctx);
            if (rec->ctx == CTX_TASK) {
                KEXPECT_EQ(rec->seq, next_seq, "cpu %d", cpu);
                next_seq = rec->seq + 1;
            } else if (rec->ctx == CTX_SOFTIRQ) {
                KEXPECT_EQ(rec->seq, 1u, "cpu %d: not in a softirq", cpu);
            }
            seen[rec->ctx]++;
        }
        for (int c = 0; c < NR_CTX; c++)
            KEXPECT_EQ(seen[c], (unsigned)atomic_read(&ctx_st->fired[cpu][c]), "cpu %d ctx %d",
                       cpu, c);
        KEXPECT_EQ(atomic_read(&ctx_st->fired[cpu][CTX_TASK]), (int)ROUNDS, "cpu %d", cpu);
        // Each CPU is the next one of exactly one thread when there are two or more.
        if (num_online_cpus() > 1) {
            KEXPECT_EQ(atomic_read(&ctx_st->fired[cpu][CTX_HARDIRQ]), (int)ROUNDS, "cpu %d", cpu);
            KEXPECT_EQ(atomic_read(&ctx_st->fired[cpu][CTX_NMI]), (int)ROUNDS, "cpu %d", cpu);
        }
    }
    KEXPECT_EQ(ring_buffer_overruns(buffer), overrun0);
    kfree(ctx_st);
    ctx_st = nullptr;
}

namespace {

int switch_partner(void *arg)
{
    auto *flag = (atomic_t *)arg;
    atomic_set(flag, 1);
    return 0;
}

} // namespace

// With sched_switch on, a switch to a thread and back shows in the trace
// with its context columns.
KTEST(trace_events, sched_switch_in_trace)
{
    events_off off;
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    // An empty trace to start from.
    KASSERT(write_file("/ktdbg/tracing/trace", "", 0, O_TRUNC) == 0);
    KASSERT(write_str("/ktdbg/tracing/events/sched/sched_switch/enable", "1") == 1);
    static atomic_t ran;
    atomic_set(&ran, 0);
    struct task_struct *t = kthread_create(switch_partner, &ran, "te_switch");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, raw_smp_processor_id());
    pid_t pid = t->pid;
    wake_up_process(t);
    KASSERT(yield_until(&ran, 1));
    KASSERT(write_str("/ktdbg/tracing/events/sched/sched_switch/enable", "0") == 1);
    KEXPECT(ring_buffer_entries(top_trace_array()->trace_buffer.buffer) > 0);
    // Every switch on every CPU while the event was on: on a busy host that
    // is more than a few pages of text.
    constexpr size_t TEXT = 1 << 20;
    struct vbuf {
        char *p = (char *)vmalloc(TEXT);
        ~vbuf() { vfree(p); }
    } buf;
    char *text = buf.p;
    KASSERT(text);
    KASSERT(read_all("/ktdbg/tracing/trace", text, TEXT) > 0);
    char want[64];
    // A new thread still carries its maker's name at its first switch.
    snprintf(want, sizeof(want), " next_pid=%d next_prio=", pid);
    const char *line = strstr(text, want);
    KEXPECT(line, "%s in %.300s", want, text);
    if (line) {
        // Back to the start of the line: task-pid, [CPU], flags, time, event.
        const char *start = line;
        while (start > text && start[-1] != '\n')
            start--;
        // The CPU column: three digits in brackets, a CPU that exists.
        const char *br = strchr(start, '[');
        KEXPECT(br && br < line && br[4] == ']' && isdigit(br[1]) && isdigit(br[2]) &&
                isdigit(br[3]) && simple_strtoul(br + 1, nullptr, 10) < (unsigned long)nr_cpu_ids,
                "%.200s", start);
        KEXPECT(strstr(start, " sched_switch: prev_comm=") &&
                strstr(start, " sched_switch: prev_comm=") < line, "%.200s", start);
    }
}

namespace {

// The boot list's effect as start-up left it, before any case changes it.
bool boot_stick_numa, boot_move_numa, boot_switch;

int __init snapshot_boot_events(void)
{
    boot_stick_numa = file_on("sched", "sched_stick_numa");
    boot_move_numa = file_on("sched", "sched_move_numa");
    boot_switch = file_on("sched", "sched_switch");
    return 0;
}
late_initcall(snapshot_boot_events);

} // namespace

// "trace_event=" at boot: the boot of this suite names two events that
// nothing fires, an empty word and a word that matches nothing.
KTEST(trace_event_boot, boot_list_applied)
{
    KASSERT(strstr(saved_command_line, "trace_event="), "needs its boot's option");
    KEXPECT(boot_stick_numa);
    KEXPECT(boot_move_numa);
    KEXPECT(!boot_switch);
}

namespace {

struct module fake_mod;
// An event that only the fake module carries, on a test class.
struct ftrace_event_call mod_call;
struct ftrace_event_class mod_class;
struct ftrace_event_call *mod_calls[] = { &mod_call };

int mod_notify(unsigned long state)
{
    return trace_module_notify(nullptr, state, &fake_mod);
}

void mod_setup(unsigned int taints)
{
    fake_mod = {};
    strlcpy(fake_mod.name, "te_fakemod", sizeof(fake_mod.name));
    fake_mod.taints = taints;
    fake_mod.trace_events = mod_calls;
    fake_mod.num_trace_events = 1;
    mod_call = {};
    INIT_LIST_HEAD(&mod_call.list);
    // Without an output number of its own: a number freed at departure
    // would leave a gap in the registry for the cases after this one.
    mod_class = event_class_te_test_modclass;
    mod_class.raw_init = nullptr;
    INIT_LIST_HEAD(&mod_class.fields);
    mod_call.event_class = &mod_class;
    mod_call.name = "te_test_modevent";
    mod_call.event.funcs = &ftrace_event_type_funcs_te_test_modclass;
    mod_call.print_fmt = print_fmt_te_test_modclass;
}

} // namespace

// A module's events get files in every array while it is there; an open
// file of one answers -ENODEV after the module left; a departing module
// whose event was ever on clears the buffers; a bad taint gets no events.
KTEST(trace_events, module_events_arrive_and_leave)
{
    events_off off;
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    const char *enable = "/ktdbg/tracing/events/te_test/te_test_modevent/enable";
    char buf[32];
    mod_setup(0);
    KEXPECT_EQ(mod_notify(MODULE_STATE_COMING), 0);
    KEXPECT(find_call("te_test", "te_test_modevent") == &mod_call);
    KEXPECT(read_all(enable, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"), "%s", buf);
    KEXPECT_EQ(write_str(enable, "1"), 1);
    KEXPECT(mod_call.flags & TRACE_EVENT_FL_WAS_ENABLED);
    KEXPECT_EQ(write_str(enable, "0"), 1);
    // Something in the buffers for the departure to clear.
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    trace_te_test_ctx(0, 0, 0);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 0) == 0);
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    KEXPECT(ring_buffer_entries(buffer) > 0);

    // Triggers on the departing event: its own probe and its target's soft
    // mode go with them.
    const char *trigger = "/ktdbg/tracing/events/te_test/te_test_modevent/trigger";
    KEXPECT_EQ(write_str(trigger, "traceoff"), 8);
    KEXPECT_EQ(write_str(trigger, "enable_event:te_test:te_test_ctx"), 32);
    struct ftrace_event_file *mod_file = global_file("te_test", "te_test_modevent");
    struct ftrace_event_file *target = global_file("te_test", "te_test_ctx");
    KASSERT(mod_file && target);
    KEXPECT(READ_ONCE(target->flags) & FTRACE_EVENT_FL_SOFT_MODE);

    struct file *f = filp_open(enable, O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(mod_notify(MODULE_STATE_GOING), 0);
    // The probe was attached by name; the key is only compared.
    KEXPECT_EQ(tracepoint_probe_unregister("te_test_modevent", mod_class.probe, mod_file),
               -ENOENT);
    KEXPECT(!(READ_ONCE(target->flags) & (FTRACE_EVENT_FL_SOFT_MODE | FTRACE_EVENT_FL_ENABLED)),
            "%lx", target->flags);
    KEXPECT(!find_call("te_test", "te_test_modevent"));
    KEXPECT(!global_file("te_test", "te_test_modevent"));
    KEXPECT_EQ(ring_buffer_entries(buffer), 0ul);
    {
        loff_t pos = 0;
        kernel_ds ds;
        KEXPECT_EQ(vfs_read(f, as_user_ptr(buf), sizeof(buf), &pos), -ENODEV);
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    KEXPECT_EQ(read_all(enable, buf, sizeof(buf)), -ENOENT);
    // The test system keeps its other events and its directory.
    KEXPECT(read_all("/ktdbg/tracing/events/te_test/enable", buf, sizeof(buf)) > 0);

    mod_setup(1U << TAINT_FORCED_MODULE);
    KEXPECT_EQ(mod_notify(MODULE_STATE_COMING), 0);
    KEXPECT(!find_call("te_test", "te_test_modevent"));
    KEXPECT_EQ(mod_notify(MODULE_STATE_GOING), 0);
}

namespace {

// The names an event directory lists, "." and ".." left out (at most 8).
struct listing {
    struct dir_context ctx;
    int n;
    char names[8][16];
};

int list_actor(void *buf, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = (listing *)buf;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    if (l->n == 8 || len >= 16)
        return -EINVAL;
    memcpy(l->names[l->n], name, len);
    l->names[l->n++][len] = '\0';
    return 0;
}

// The listing of dir matches want exactly, each name once.
bool lists_exactly(const char *dir, const char *const *want, int n)
{
    struct file *f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return false;
    listing l{{list_actor, 0}, 0, {}};
    int err = iterate_dir(f, &l.ctx);
    filp_close(f, nullptr);
    flush_delayed_fput();
    if (err || l.n != n)
        return false;
    for (int i = 0; i < n; i++) {
        int seen = 0;
        for (int j = 0; j < l.n; j++)
            seen += !strcmp(want[i], l.names[j]);
        if (seen != 1)
            return false;
    }
    return true;
}

} // namespace

// An event directory's files come with the first look into it, whichever
// look that is (a listing, a lookup of one of them, a lookup of a name it
// lacks): afterwards it lists each of them once, they work, and they carry
// the directory's times. One never looked into goes with its event.
KTEST(trace_events, event_dir_first_look)
{
    events_off off;
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    const char *dir = "/ktdbg/tracing/events/te_test/te_test_modevent";
    const char *enable = "/ktdbg/tracing/events/te_test/te_test_modevent/enable";
    // The test event has no output number: no "id".
    static const char *const files[] = { "enable", "filter", "trigger", "format" };
    static const char *const looks[] = { nullptr, "format", "nosuch" };
    char buf[32];
    for (const char *look : looks) {
        mod_setup(0);
        KASSERT(mod_notify(MODULE_STATE_COMING) == 0);
        if (!look) {
            KEXPECT(lists_exactly(dir, files, ARRAY_SIZE(files)), "first look a listing");
        } else {
            char path[96];
            snprintf(path, sizeof(path), "%s/%s", dir, look);
            struct path p, dp;
            int err = kern_path(path, 0, &p);
            KEXPECT_EQ(err, strcmp(look, "nosuch") ? 0 : -ENOENT, "%s", look);
            if (!err) {
                KASSERT(kern_path(dir, 0, &dp) == 0);
                struct inode *fi = p.dentry->d_inode, *di = dp.dentry->d_inode;
                auto same = [](const auto &a, const auto &b) {
                    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
                };
                KEXPECT(same(fi->i_mtime, di->i_mtime) && same(fi->i_ctime, di->i_ctime), "%s",
                        look);
                KEXPECT(fi->i_private == &mod_call, "format shows the event");
                path_put(&dp);
                path_put(&p);
            }
            KEXPECT(lists_exactly(dir, files, ARRAY_SIZE(files)), "after a lookup of %s", look);
        }
        KEXPECT(read_all(enable, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"), "%s", buf);
        KEXPECT_EQ(mod_notify(MODULE_STATE_GOING), 0);
        KEXPECT_EQ(read_all(enable, buf, sizeof(buf)), -ENOENT);
    }
    mod_setup(0);
    KASSERT(mod_notify(MODULE_STATE_COMING) == 0);
    KEXPECT_EQ(mod_notify(MODULE_STATE_GOING), 0);
    struct path p;
    KEXPECT_EQ(kern_path(dir, 0, &p), -ENOENT, "never looked into");
}

// An instance has its own event files: enabling one there leaves the
// global array's off and records into the instance only; its removal
// takes its event files with it.
KTEST(trace_events, instance_event_files)
{
    events_off off;
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    const char *inst = "/ktdbg/tracing/instances/te_inst";
    KASSERT(make_dir(inst) == 0);
    struct trace_array *tr = nullptr;
    {
        mutex_guard g(&trace_types_lock);
        struct trace_array *t;
        list_for_each_entry(t, &ftrace_trace_arrays, list)
            if (t->name && !strcmp(t->name, "te_inst"))
                tr = t;
    }
    KASSERT(tr);
    KEXPECT_EQ(write_str("/ktdbg/tracing/instances/te_inst/set_event", "sched:sched_switch\n"), 19);
    struct ftrace_event_file *file;
    {
        mutex_guard g(&event_mutex);
        file = find_event_file(tr, "sched", "sched_switch");
    }
    KASSERT(file);
    KEXPECT(READ_ONCE(file->flags) & FTRACE_EVENT_FL_ENABLED);
    KEXPECT(!file_on("sched", "sched_switch"));
    char buf[64];
    KEXPECT(read_all("/ktdbg/tracing/instances/te_inst/events/sched/sched_switch/enable", buf,
                     sizeof(buf)) > 0 && !strcmp(buf, "1\n"), "%s", buf);
    KEXPECT(read_all("/ktdbg/tracing/events/sched/sched_switch/enable", buf, sizeof(buf)) > 0 &&
            !strcmp(buf, "0\n"), "%s", buf);
    // A switch lands in the instance's buffer, not the global one.
    struct ring_buffer *global = top_trace_array()->trace_buffer.buffer;
    int cpu;
    for_each_online_cpu(cpu)
        while (ring_buffer_consume(global, cpu, nullptr, nullptr))
            ;
    msleep(1);
    KEXPECT_EQ(write_str("/ktdbg/tracing/instances/te_inst/events/sched/sched_switch/enable", "0"), 1);
    KEXPECT(ring_buffer_entries(tr->trace_buffer.buffer) > 0);
    KEXPECT_EQ(ring_buffer_entries(global), 0ul);
    {
        kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr(inst)), 0);
    }
    KEXPECT_EQ(read_all("/ktdbg/tracing/instances/te_inst/set_event", buf, sizeof(buf)), -ENOENT);
}

namespace {

// The records of one event type on every CPU, copied out (at most 8).
int consume_event(struct ftrace_event_call *call, unsigned char (*recs)[256], int *cpus)
{
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    int n = 0, cpu;
    for_each_online_cpu(cpu) {
        while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
            auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
            if (ent->type != call->event.type || n == 8)
                continue;
            unsigned len = ring_buffer_event_length(ev);
            memcpy(recs[n], ent, len < 256 ? len : 256);
            cpus[n++] = cpu;
        }
    }
    return n;
}

int sleeper(void *)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

void nop_work_fn(struct work_struct *) {}

} // namespace

// What the probes take from their arguments: a signal sent with the
// kernel's private information records code 128 (and a kernel thread
// ignores it); a work item queued without a CPU records 32 and its pool's
// CPU; a module reference records this CPU's count only.
KTEST(trace_events, probe_assignments)
{
    events_off off;
    KASSERT(tracing_update_buffers() == 0);
    static unsigned char recs[8][256];
    int cpus[8];

    struct ftrace_event_call *gen = find_call("signal", "signal_generate");
    KASSERT(gen);
    struct task_struct *t = kthread_run(sleeper, nullptr, "te_sigtarget");
    KASSERT(!IS_ERR(t));
    KASSERT(trace_set_clr_event("signal", "signal_generate", 1) == 0);
    send_sig_info(SIGUSR1, SEND_SIG_PRIV, t);
    KASSERT(trace_set_clr_event("signal", "signal_generate", 0) == 0);
    int n = consume_event(gen, recs, cpus);
    bool found = false;
    for (int i = 0; i < n; i++) {
        // sig 16, errno 20, code 24, pid 44, group 48, result 52
        int v[6];
        memcpy(&v[0], recs[i] + 16, 4);
        memcpy(&v[1], recs[i] + 20, 4);
        memcpy(&v[2], recs[i] + 24, 4);
        memcpy(&v[3], recs[i] + 44, 4);
        memcpy(&v[5], recs[i] + 52, 4);
        if (v[3] != t->pid)
            continue;
        found = true;
        KEXPECT_EQ(v[0], SIGUSR1);
        KEXPECT_EQ(v[1], 0);
        KEXPECT_EQ(v[2], 128);
        KEXPECT_EQ(v[5], 1, "result: ignored");
    }
    KEXPECT(found, "%d records", n);
    kthread_stop(t);

    struct ftrace_event_call *qw = find_call("workqueue", "workqueue_queue_work");
    KASSERT(qw);
    static struct work_struct w;
    INIT_WORK(&w, nop_work_fn);
    KASSERT(trace_set_clr_event("workqueue", "workqueue_queue_work", 1) == 0);
    int here;
    {
        preempt_disable();
        here = raw_smp_processor_id();
        queue_work(system_wq, &w);
        preempt_enable();
    }
    flush_work(&w);
    KASSERT(trace_set_clr_event("workqueue", "workqueue_queue_work", 0) == 0);
    n = consume_event(qw, recs, cpus);
    found = false;
    for (int i = 0; i < n; i++) {
        void *work;
        unsigned req_cpu, cpu;
        memcpy(&work, recs[i] + 16, 4);
        memcpy(&req_cpu, recs[i] + 28, 4);
        memcpy(&cpu, recs[i] + 32, 4);
        if (work != &w)
            continue;
        found = true;
        KEXPECT_EQ(req_cpu, 32u);
        KEXPECT_EQ(cpu, (unsigned)here);
    }
    KEXPECT(found, "%d records", n);

    // Three references on this CPU, then one on another: its record counts
    // that CPU's one only.
    if (num_online_cpus() < 2)
        return;
    struct ftrace_event_call *get = find_call("module", "module_get");
    KASSERT(get);
    static struct module mod;
    mod = {};
    strlcpy(mod.name, "te_refmod", sizeof(mod.name));
    mod.state = MODULE_STATE_LIVE;
    mod.refptr = (struct module_ref *)__alloc_percpu(sizeof(struct module_ref), 4);
    KASSERT(mod.refptr);
    int first = raw_smp_processor_id();
    int other = cpumask_next(first, cpu_online_mask);
    if (other >= nr_cpu_ids)
        other = cpumask_first(cpu_online_mask);
    KASSERT(trace_set_clr_event("module", "module_get", 1) == 0);
    for (int i = 0; i < 3; i++)
        KEXPECT(try_module_get(&mod));
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(other)) == 0);
    KEXPECT(try_module_get(&mod));
    KEXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(first)), 0);
    KASSERT(trace_set_clr_event("module", "module_get", 0) == 0);
    n = consume_event(get, recs, cpus);
    int seen_first = 0, seen_other = 0;
    for (int i = 0; i < n; i++) {
        int refcnt;
        memcpy(&refcnt, recs[i] + 20, 4);
        if (cpus[i] == first)
            KEXPECT_EQ(refcnt, ++seen_first, "cpu %d", first);
        else if (cpus[i] == other)
            KEXPECT_EQ(refcnt, ++seen_other, "cpu %d", other);
    }
    KEXPECT_EQ(seen_first, 3);
    KEXPECT_EQ(seen_other, 1);
    free_percpu(mod.refptr);
}

// The module_load taints through the flags table, and the rest in hexadecimal.
KTEST(trace_events, module_load_taint_text)
{
    struct ftrace_event_call *call = find_call("module", "module_load");
    KASSERT(call);
    struct taint_case {
        unsigned int taints;
        const char *line;
    };
    static const taint_case cases[] = {
        { 0x403, "module_load: te PFC\n" },
        { 0x4, "module_load: te 0x4\n" },
        { 0, "module_load: te \n" },
    };
    one_record_iter it;
    KASSERT(it.iter);
    for (const taint_case &c : cases) {
        unsigned char rec[32] = {};
        ((struct trace_entry *)rec)->type = (unsigned short)call->event.type;
        memcpy(rec + 16, &c.taints, 4);
        u32 loc = te_data_loc(3, 24);
        memcpy(rec + 20, &loc, 4);
        memcpy(rec + 24, "te", 3);
        const char *line = it.print(&call->event, rec);
        KEXPECT(line && !strcmp(line, c.line), "%#x: %s", c.taints, line ? line : "(nothing)");
    }
}
