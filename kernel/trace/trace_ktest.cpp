// The tracing core from inside: the output-event registry up to its last
// type number, the symbolic print helpers and latency flags, saved command
// names, the tracer registry and selection, nested stops, the message
// writers' limits and stack records, line formats, the time-ordered merge
// of CPUs, the CPU mask, the console dump (directly and through the die
// chain), the statistics files, snapshots that land while both buffers
// change or a stop begins, the task a snapshot records, a tracer's own
// splice of trace_pipe, and a splice that comes during a read of the file.
#include <tovra/trace.h>
#include <tovra/trace_clock.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/notifier.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <x86/kdebug.h>
#include <x86/kprobes.h>
#include <uapi/tovra/fcntl.h>
#include "ring_buffer_internal.h"

extern "C" void trace_ktest_marker(void);

namespace {

constexpr const char *MNT = "/ktrace";

struct ring_buffer *gbuf()
{
    return global_trace.trace_buffer.buffer;
}

// Empties the global buffer and makes sure it records.
void fresh_global()
{
    tracing_on();
    tracing_reset_online_cpus(&global_trace.trace_buffer);
}

// Every record of the global buffer, consumed, in CPU order: the callback
// sees each one.
template <typename F>
int consume_all(F &&fn)
{
    int n = 0;
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask) {
        struct ring_buffer_event *ev;
        u64 ts;
        while ((ev = ring_buffer_consume(gbuf(), cpu, &ts, nullptr))) {
            fn(cpu, static_cast<struct trace_entry *>(ring_buffer_event_data(ev)),
               ring_buffer_event_length(ev));
            n++;
        }
    }
    return n;
}

enum print_line_t nop_out(struct trace_iterator *, int, struct trace_event *)
{
    return TRACE_TYPE_HANDLED;
}

struct trace_event_functions nop_funcs = { .trace = nop_out };

KTEST(trace_core, output_registry)
{
    // The NULL event and the fixed type above the reserved range warn.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    KEXPECT_EQ(register_ftrace_event(nullptr), 0);
    struct trace_event fixed = { .type = 20, .funcs = &nop_funcs };
    KEXPECT_EQ(register_ftrace_event(&fixed), 0);
    // A reserved type that is taken is refused silently.
    struct trace_event taken = { .type = TRACE_PRINT, .funcs = &nop_funcs };
    KEXPECT_EQ(register_ftrace_event(&taken), 0);

    // Dynamic numbers until none is left: 16..65535 minus those in use.
    const int max = 65536;
    auto *evs = static_cast<struct trace_event *>(vzalloc(sizeof(struct trace_event) * max));
    KASSERT(evs);
    int n = 0, last = 0;
    bool ascending = true;
    for (; n < max; n++) {
        evs[n].funcs = &nop_funcs;
        int t = register_ftrace_event(&evs[n]);
        if (!t)
            break;
        ascending &= t > last && t >= 16 && t <= 65535;
        last = t;
    }
    KEXPECT(ascending);
    KEXPECT(n > 0 && n < max - 16);
    // Every number is used now: the next one fails; a freed low one is
    // given out again, the lowest freed first.
    struct trace_event extra = { .funcs = &nop_funcs };
    KEXPECT_EQ(register_ftrace_event(&extra), 0);
    int low = evs[0].type, mid = evs[n / 2].type;
    unregister_ftrace_event(&evs[n / 2]);
    unregister_ftrace_event(&evs[0]);
    trace_event_read_lock();
    KEXPECT(ftrace_find_event(low) == nullptr);
    trace_event_read_unlock();
    extra.type = 0;
    KEXPECT_EQ(register_ftrace_event(&extra), low);
    struct trace_event extra2 = { .funcs = &nop_funcs };
    KEXPECT_EQ(register_ftrace_event(&extra2), mid);
    // Missing output functions become the nop printer.
    KEXPECT(extra.funcs->raw == trace_nop_print);
    unregister_ftrace_event(&extra);
    unregister_ftrace_event(&extra2);
    for (int i = 1; i < n; i++)
        if (i != n / 2)
            unregister_ftrace_event(&evs[i]);
    vfree(evs);
    trace_event_read_lock();
    KEXPECT(ftrace_find_event(TRACE_PRINT) != nullptr);
    KEXPECT(ftrace_find_event(last) == nullptr);
    trace_event_read_unlock();
}

KTEST(trace_core, print_helpers)
{
    static const struct trace_print_flags flags[] = {
        { 1, "A" }, { 2, "B" }, { 6, "BC" }, { 0, nullptr },
    };
    static struct trace_seq s;
    struct {
        unsigned long value;
        const char *text;
    } const flag_rows[] = {
        { 0, "" }, { 1, "A" }, { 3, "A|B" }, { 6, "B|0x4" }, { 9, "A|0x8" }, { 0x10, "0x10" },
    };
    for (auto &r : flag_rows) {
        trace_seq_init(&s);
        const char *t = ftrace_print_flags_seq(&s, "|", r.value, flags);
        KEXPECT(strcmp(t, r.text) == 0, "flags %lx: '%s', want '%s'", r.value, t, r.text);
    }
    struct {
        unsigned long value;
        const char *text;
    } const sym_rows[] = { { 1, "A" }, { 6, "BC" }, { 5, "0x5" } };
    for (auto &r : sym_rows) {
        trace_seq_init(&s);
        const char *t = ftrace_print_symbols_seq(&s, r.value, flags);
        KEXPECT(strcmp(t, r.text) == 0, "symbol %lx: '%s'", r.value, t);
    }
    static const struct trace_print_flags_u64 sym64[] = { { 1ULL << 40, "big" }, { 0, nullptr } };
    trace_seq_init(&s);
    KEXPECT(strcmp(ftrace_print_symbols_seq_u64(&s, 1ULL << 40, sym64), "big") == 0);
    trace_seq_init(&s);
    KEXPECT(strcmp(ftrace_print_symbols_seq_u64(&s, 3, sym64), "0x3") == 0);
    trace_seq_init(&s);
    const unsigned char bytes[] = { 0x0a, 0xff, 0x00 };
    KEXPECT(strcmp(ftrace_print_hex_seq(&s, bytes, 3), "0a ff 00") == 0);

    // Only the bare trampoline name is hidden; with offsets it shows.
    struct {
        unsigned long flags;
        const char *prefix;
    } const tramp_rows[] = {
        { 0, "[unknown/kretprobe'd]" },
        { TRACE_ITER_SYM_OFFSET, "kretprobe_trampoline+0x0/" },
    };
    for (auto &r : tramp_rows) {
        trace_seq_init(&s);
        seq_print_ip_sym(&s, (unsigned long)&kretprobe_trampoline, r.flags);
        s.buffer[s.len] = 0;
        KEXPECT(strncmp(reinterpret_cast<char *>(s.buffer), r.prefix, strlen(r.prefix)) == 0,
                "flags %lx: '%s'", r.flags, s.buffer);
    }

    struct {
        unsigned long state;
        char c;
    } const state_rows[] = { { 0, 'R' }, { 1, 'S' }, { 2, 'D' }, { 0x40, 'x' },
                             { 0x200, 'P' }, { 0x400, '?' }, { 0x6, 'D' } };
    for (auto &r : state_rows)
        KEXPECT_EQ(task_state_char(r.state), r.c, "state %lx", r.state);

    struct {
        unsigned char flags, pc, lazy;
        unsigned short md;
        const char *text;
    } const lat_rows[] = {
        { 0, 0, 0, 0, "......." },
        { TRACE_FLAG_IRQS_OFF | TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED, 2, 0, 0,
          "dN..2.." },
        { TRACE_FLAG_NEED_RESCHED, 0, 1, 3, ".n...13" },
        { TRACE_FLAG_PREEMPT_RESCHED | TRACE_FLAG_NEED_RESCHED_LAZY | TRACE_FLAG_HARDIRQ, 0x1f, 0,
          0, ".pLh1f.." },
        { TRACE_FLAG_SOFTIRQ, 0, 0, 0, "...s..." },
        { TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ | TRACE_FLAG_IRQS_NOSUPPORT, 0, 0, 0,
          "X..H..." },
    };
    for (auto &r : lat_rows) {
        struct trace_entry e = {};
        e.flags = r.flags;
        e.preempt_count = r.pc;
        e.preempt_lazy_count = r.lazy;
        e.migrate_disable = r.md;
        trace_seq_init(&s);
        trace_print_lat_fmt(&s, &e);
        s.buffer[s.len] = 0;
        KEXPECT(strcmp(reinterpret_cast<char *>(s.buffer), r.text) == 0, "'%s' want '%s'",
                s.buffer, r.text);
    }
}

// A task with only what the name cache reads.
struct task_struct *fake_task(int pid, const char *comm)
{
    auto *t = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
    if (t) {
        t->pid = pid;
        strlcpy(t->comm, comm, sizeof(t->comm));
    }
    return t;
}

void record_name(struct task_struct *t)
{
    // As a commit on this CPU would.
    preempt_disable();
    trace_cmdline_save_mark();
    tracing_record_cmdline(t);
    preempt_enable();
}

KTEST(trace_core, saved_cmdlines)
{
    tracing_on();
    struct task_struct *t = fake_task(0, "x");
    KASSERT(t);
    char comm[TASK_COMM_LEN];
    // 129 distinct pids: the first one's slot goes to the last.
    const int base = 31000;
    for (int i = 0; i < 129; i++) {
        t->pid = base + i;
        snprintf(t->comm, sizeof(t->comm), "kt%d", i);
        record_name(t);
    }
    trace_find_cmdline(base, comm);
    KEXPECT(strcmp(comm, "<...>") == 0, "evicted: %s", comm);
    trace_find_cmdline(base + 1, comm);
    KEXPECT(strcmp(comm, "kt1") == 0, "%s", comm);
    trace_find_cmdline(base + 128, comm);
    KEXPECT(strcmp(comm, "kt128") == 0, "%s", comm);
    // A saved name is overwritten in place.
    t->pid = base + 5;
    strlcpy(t->comm, "renamed", sizeof(t->comm));
    record_name(t);
    trace_find_cmdline(base + 5, comm);
    KEXPECT(strcmp(comm, "renamed") == 0, "%s", comm);
    // Out of range, idle, and while a reader holds the names still.
    t->pid = 40000;
    record_name(t);
    trace_find_cmdline(40000, comm);
    KEXPECT(strcmp(comm, "<...>") == 0);
    trace_find_cmdline(0, comm);
    KEXPECT(strcmp(comm, "<idle>") == 0);
    atomic_inc(&trace_record_cmdline_disabled);
    t->pid = base + 6;
    strlcpy(t->comm, "frozen", sizeof(t->comm));
    record_name(t);
    atomic_dec(&trace_record_cmdline_disabled);
    trace_find_cmdline(base + 6, comm);
    KEXPECT(strcmp(comm, "kt6") == 0, "%s", comm);
    kfree(t);
}

int fail_init(struct trace_array *)
{
    return -ENOSPC;
}

int max_inits;
int max_init(struct trace_array *)
{
    max_inits++;
    return 0;
}

struct tracer kt_max_tracer = { .name = "ktest_max", .init = max_init, .use_max_tr = true };
struct tracer kt_fail_tracer = { .name = "ktest_fail", .init = fail_init };
struct tracer kt_dup_tracer = { .name = "ktest_max" };
char long_name[101], ok_name[100];
struct tracer kt_long_tracer = { .name = long_name };
struct tracer kt_99_tracer = { .name = ok_name };
bool tracers_registered;

// Once per boot: a tracer stays registered.
bool register_test_tracers()
{
    if (tracers_registered)
        return true;
    bool ok = register_tracer(&kt_99_tracer) == 0;
    ok = register_tracer(&kt_max_tracer) == 0 && ok;
    ok = register_tracer(&kt_fail_tracer) == 0 && ok;
    tracers_registered = true;
    return ok;
}

KTEST(trace_core, tracers)
{
    memset(long_name, 'l', 100);
    memset(ok_name, 'k', 99);
    struct tracer nameless = {};
    KEXPECT_EQ(register_tracer(&nameless), -1);
    KEXPECT_EQ(register_tracer(&kt_long_tracer), -1);
    KEXPECT(register_test_tracers());
    struct tracer *head = trace_types_first();
    KEXPECT_EQ(register_tracer(&kt_dup_tracer), -1);
    KEXPECT(trace_types_first() == head);
    // Defaults filled in at registration.
    KEXPECT(kt_max_tracer.wait_pipe == default_wait_pipe && kt_max_tracer.flags);

    KEXPECT_EQ(tracing_set_tracer("nosuch"), -EINVAL);
    KEXPECT(global_trace.current_trace == &nop_trace);
    int inits = max_inits;
    KEXPECT_EQ(tracing_set_tracer("ktest_max"), 0);
    KEXPECT(global_trace.current_trace == &kt_max_tracer && kt_max_tracer.enabled);
    KEXPECT_EQ(max_inits, inits + 1);
    KEXPECT(global_trace.allocated_snapshot);
    KEXPECT_EQ(tracing_set_tracer("ktest_max"), 0);
    KEXPECT_EQ(max_inits, inits + 1);
    // Back to nop: the snapshot the tracer owned is freed.
    KEXPECT_EQ(tracing_set_tracer("nop"), 0);
    KEXPECT(!global_trace.allocated_snapshot && !kt_max_tracer.enabled);
    // A failing init leaves nop current, with nop's option files.
    KEXPECT_EQ(tracing_set_tracer("ktest_fail"), -ENOSPC);
    KEXPECT(global_trace.current_trace == &nop_trace);
    KEXPECT_EQ(tracing_set_tracer("nop"), 0);
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    ktest_fs::kernel_ds ds;
    char buf[16];
    KEXPECT_EQ(ktest_fs::read_text("/ktrace/tracing/options/test_nop_accept", buf, sizeof(buf)), 2);
}

KTEST(trace_core, nested_stop)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    fresh_global();
    tracing_stop();
    tracing_stop();
    KEXPECT_EQ(is_tracing_stopped(), 2);
    KEXPECT_EQ(trace_array_printk(&global_trace, _THIS_IP_, "stopped\n"), 8);
    tracing_start();
    KEXPECT_EQ(is_tracing_stopped(), 1);
    KEXPECT(ring_buffer_empty(gbuf()));
    tracing_start();
    KEXPECT_EQ(is_tracing_stopped(), 0);
    // One start too many: one warning, and the count stays at 0.
    tracing_start();
    KEXPECT_EQ(is_tracing_stopped(), 0);
    trace_array_printk(&global_trace, _THIS_IP_, "running\n");
    KEXPECT(!ring_buffer_empty(gbuf()));
    // Off: nothing is stored.
    fresh_global();
    tracing_off();
    KEXPECT(!tracing_is_on());
    trace_array_printk(&global_trace, _THIS_IP_, "off\n");
    KEXPECT(ring_buffer_empty(gbuf()));
    tracing_on();
}

void snapshot_midway(struct trace_array *)
{
    tracing_snapshot();
}

void stop_midway(struct trace_array *)
{
    tracing_stop();
}

void exchange_midway(struct trace_array *tr)
{
    unsigned long flags;
    local_irq_save(flags);
    update_max_tr(tr, current, smp_processor_id());
    local_irq_restore(flags);
}

// A snapshot from another context lands while the clock or the overwrite
// mode of both buffers changes, or while a stop begins: both buffers take
// the change, and a stopped array keeps its buffers.
KTEST(trace_core, exchange_midway)
{
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    ktest_fs::kernel_ds ds;
    KASSERT(tracing_alloc_snapshot() == 0);
    struct ring_buffer *a = global_trace.trace_buffer.buffer;
    struct ring_buffer *b = global_trace.max_buffer.buffer;
    WRITE_ONCE(trace_detail::between_buffers_hook, snapshot_midway);
    KEXPECT_EQ(ktest_fs::write_text("/ktrace/tracing/trace_clock", "counter"), 7);
    char noover[] = "nooverwrite";
    KEXPECT_EQ(trace_set_options(&global_trace, noover), 0);
    WRITE_ONCE(trace_detail::between_buffers_hook, nullptr);
    KEXPECT(a->clock == trace_clock_counter && b->clock == trace_clock_counter,
            "a buffer kept its clock");
    KEXPECT(!(a->flags & RB_FL_OVERWRITE) && !(b->flags & RB_FL_OVERWRITE),
            "a buffer kept overwriting");
    KEXPECT_EQ(ktest_fs::write_text("/ktrace/tracing/trace_clock", "local"), 5);
    char over[] = "overwrite";
    KEXPECT_EQ(trace_set_options(&global_trace, over), 0);
    KEXPECT_EQ(is_tracing_stopped(), 0);

    struct ring_buffer *main = global_trace.trace_buffer.buffer;
    WRITE_ONCE(trace_detail::before_exchange_hook, stop_midway);
    exchange_midway(&global_trace);
    WRITE_ONCE(trace_detail::before_exchange_hook, nullptr);
    KEXPECT(global_trace.trace_buffer.buffer == main, "exchanged while stopped");
    tracing_start();
    KEXPECT(!atomic_read(&global_trace.trace_buffer.buffer->record_disabled) &&
            !atomic_read(&global_trace.max_buffer.buffer->record_disabled));

    // Clearing every buffer: a snapshot between the two resets of an array.
    fresh_global();
    trace_array_printk(&global_trace, _THIS_IP_, "to the spare\n");
    tracing_snapshot();
    trace_array_printk(&global_trace, _THIS_IP_, "in the main\n");
    a = global_trace.trace_buffer.buffer;
    b = global_trace.max_buffer.buffer;
    KEXPECT(!ring_buffer_empty(a) && !ring_buffer_empty(b));
    WRITE_ONCE(trace_detail::between_buffers_hook, snapshot_midway);
    tracing_reset_all_online_cpus();
    WRITE_ONCE(trace_detail::between_buffers_hook, nullptr);
    KEXPECT(ring_buffer_empty(a) && ring_buffer_empty(b), "a buffer kept its records");
    KEXPECT_EQ(is_tracing_stopped(), 0);
    mutex_lock(&trace_types_lock);
    tracing_free_snapshot_instance(&global_trace);
    mutex_unlock(&trace_types_lock);
}

void snapshot_once(struct trace_array *)
{
    WRITE_ONCE(trace_detail::pipe_found_hook, nullptr);
    tracing_snapshot();
}

// A snapshot between a pipe read's finding a record and consuming it: the
// record goes from the buffer it was found in, and the one the exchange
// brought into the main buffer is read next, not dropped unread.
KTEST(trace_core, pipe_consumes_where_it_found)
{
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    ktest_fs::kernel_ds ds;
    KASSERT(tracing_alloc_snapshot() == 0);
    fresh_global();
    trace_array_printk(&global_trace, _THIS_IP_, "from the spare\n");
    tracing_snapshot();
    trace_array_printk(&global_trace, _THIS_IP_, "from the main\n");
    struct file *f = filp_open("/ktrace/tracing/trace_pipe", O_RDONLY | O_NONBLOCK, 0);
    KASSERT(!IS_ERR(f));
    static char text[2048];
    size_t got = 0;
    WRITE_ONCE(trace_detail::pipe_found_hook, snapshot_once);
    for (int reads = 0; reads < 8 && got < sizeof(text) - 1; reads++) {
        loff_t pos = 0;
        ssize_t n = vfs_read(f, as_user_ptr(text + got), sizeof(text) - 1 - got, &pos);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    WRITE_ONCE(trace_detail::pipe_found_hook, nullptr);
    text[got] = '\0';
    filp_close(f, nullptr);
    flush_delayed_fput();
    KEXPECT(strstr(text, "from the main"), "%s", text);
    KEXPECT(strstr(text, "from the spare"), "the record the exchange brought was dropped: %s", text);
    KEXPECT(ring_buffer_empty(global_trace.trace_buffer.buffer) &&
            ring_buffer_empty(global_trace.max_buffer.buffer), "a printed record was left");
    mutex_lock(&trace_types_lock);
    tracing_free_snapshot_instance(&global_trace);
    mutex_unlock(&trace_types_lock);
}

// A latency tracer's exchange between the resizes of its two buffers.
KTEST(trace_core, resize_midway)
{
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    ktest_fs::kernel_ds ds;
    KASSERT(register_test_tracers());
    KASSERT(tracing_set_tracer("ktest_max") == 0);
    struct ring_buffer *a = global_trace.trace_buffer.buffer;
    struct ring_buffer *b = global_trace.max_buffer.buffer;
    unsigned long before = ring_buffer_size(a, 0);
    WRITE_ONCE(trace_detail::between_buffers_hook, exchange_midway);
    KEXPECT_EQ(ktest_fs::write_text("/ktrace/tracing/buffer_size_kb", "64"), 2);
    WRITE_ONCE(trace_detail::between_buffers_hook, nullptr);
    KEXPECT(global_trace.trace_buffer.buffer == b, "no exchange between the resizes");
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask)
        KEXPECT(ring_buffer_size(a, cpu) == ring_buffer_size(b, cpu) &&
                    ring_buffer_size(a, cpu) < before,
                "CPU %d: %lu and %lu bytes", cpu, ring_buffer_size(a, cpu),
                ring_buffer_size(b, cpu));
    char kb[24];
    snprintf(kb, sizeof(kb), "%lu", before >> 10);
    KEXPECT(ktest_fs::write_text("/ktrace/tracing/buffer_size_kb", kb) > 0);
    KEXPECT_EQ(tracing_set_tracer("nop"), 0);
    KEXPECT(!global_trace.allocated_snapshot);
}

// The task a snapshot records: its subjective uid (not the file-system
// one, nor the real one of an override), nice value, pid and name.
KTEST(trace_core, snapshot_task)
{
    KASSERT(tracing_alloc_snapshot() == 0);
    struct cred *c = prepare_creds();
    KASSERT(c);
    c->uid = KUIDT_INIT(1201);
    c->fsuid = KUIDT_INIT(4321);
    const struct cred *old = override_creds(c);
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    update_max_tr(&global_trace, current, cpu);
    local_irq_restore(flags);
    revert_creds(old);
    put_cred(c);
    struct trace_array_cpu *d = per_cpu_ptr(global_trace.max_buffer.data, cpu);
    KEXPECT(__kuid_val(d->uid) == 1201, "uid %u", (unsigned)__kuid_val(d->uid));
    KEXPECT_EQ(d->pid, current->pid);
    KEXPECT_EQ((long)d->nice, (long)task_nice(current));
    KEXPECT(strcmp(d->comm, current->comm) == 0);
    mutex_lock(&trace_types_lock);
    tracing_free_snapshot_instance(&global_trace);
    mutex_unlock(&trace_types_lock);
}

ssize_t kt_splice(struct trace_iterator *, struct file *, loff_t *, struct pipe_inode_info *,
                  size_t, unsigned int)
{
    return 3;
}

struct tracer kt_splice_tracer = { .name = "ktest_splice", .splice_read = kt_splice };
bool splice_tracer_registered;

// A tracer's splice of trace_pipe that moved bytes is the answer, with or
// without records in the buffer.
KTEST(trace_core, pipe_splice_hook)
{
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    ktest_fs::kernel_ds ds;
    if (!splice_tracer_registered) {
        KASSERT(register_tracer(&kt_splice_tracer) == 0);
        splice_tracer_registered = true;
    }
    KASSERT(tracing_set_tracer("ktest_splice") == 0);
    fresh_global();
    struct file *f = filp_open("/ktrace/tracing/trace_pipe", O_RDONLY | O_NONBLOCK, 0);
    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!IS_ERR(f) && pipe) {
        pipe->readers = 1;
        loff_t pos = 0;
        KEXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 4096, 0), 3);
        trace_array_printk(&global_trace, _THIS_IP_, "spliced\n");
        KEXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 4096, 0), 3);
        KEXPECT_EQ(pipe->nrbufs, 0);
        KEXPECT(!ring_buffer_empty(gbuf()));
    }
    KEXPECT(!IS_ERR(f) && pipe);
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    flush_delayed_fput();
    if (pipe)
        free_pipe_info(pipe);
    KEXPECT_EQ(tracing_set_tracer("nop"), 0);
}

// A read of trace_pipe holds the file inside its tracer's read hook while
// the tracer changes and a splice of the same file comes: the splice
// waits for the read before it refreshes the file's copy of the tracer.
struct pipe_race {
    struct file *f;
    struct pipe_inode_info *pipe;
    struct completion in_hook, go;
    bool copy_kept;
    atomic_t spliced;
};
struct pipe_race *race_state;

ssize_t kt_read_pause(struct trace_iterator *iter, struct file *, user_ptr<char>, size_t,
                      loff_t *)
{
    complete(&race_state->in_hook);
    wait_for_completion(&race_state->go);
    race_state->copy_kept = READ_ONCE(iter->trace->read) == kt_read_pause;
    return -EAGAIN;
}

struct tracer kt_read_tracer = { .name = "ktest_read", .read = kt_read_pause };
bool read_tracer_registered;

int pipe_race_reader(void *data)
{
    auto *r = static_cast<struct pipe_race *>(data);
    char c;
    loff_t pos = 0;
    r->f->f_op->read(r->f, as_user_ptr(&c), 1, &pos);
    return locking_ktest::wait_for_stop();
}

int pipe_race_splicer(void *data)
{
    auto *r = static_cast<struct pipe_race *>(data);
    loff_t pos = 0;
    r->f->f_op->splice_read(r->f, &pos, r->pipe, 4096, 0);
    atomic_set(&r->spliced, 1);
    return locking_ktest::wait_for_stop();
}

KTEST(trace_core, pipe_tracer_refresh)
{
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    ktest_fs::kernel_ds ds;
    if (!read_tracer_registered) {
        KASSERT(register_tracer(&kt_read_tracer) == 0);
        read_tracer_registered = true;
    }
    KASSERT(tracing_set_tracer("ktest_read") == 0);
    fresh_global();
    struct pipe_race r = {};
    init_completion(&r.in_hook);
    init_completion(&r.go);
    race_state = &r;
    r.f = filp_open("/ktrace/tracing/trace_pipe", O_RDONLY | O_NONBLOCK, 0);
    r.pipe = alloc_pipe_info();
    struct task_struct *reader = nullptr, *splicer = nullptr;
    if (!IS_ERR(r.f) && r.pipe) {
        r.pipe->readers = 1;
        reader = kthread_run(pipe_race_reader, &r, "kt_pipe_read");
    }
    if (!IS_ERR_OR_NULL(reader)) {
        wait_for_completion(&r.in_hook);
        KEXPECT_EQ(tracing_set_tracer("nop"), 0);
        splicer = kthread_run(pipe_race_splicer, &r, "kt_pipe_splice");
        if (!IS_ERR(splicer)) {
            auto *iter = static_cast<struct trace_iterator *>(r.f->private_data);
            locking_ktest::wait_until_blocked_on_or_done(splicer, &iter->mutex.lock,
                                                         &r.spliced);
        }
        complete(&r.go);
        kthread_stop(reader);
        if (!IS_ERR(splicer))
            kthread_stop(splicer);
        KEXPECT(!IS_ERR(splicer) && r.copy_kept, "the tracer copy changed under a read");
    }
    KEXPECT(!IS_ERR_OR_NULL(reader));
    if (!IS_ERR(r.f))
        filp_close(r.f, nullptr);
    flush_delayed_fput();
    if (r.pipe)
        free_pipe_info(r.pipe);
    race_state = nullptr;
    KEXPECT_EQ(tracing_set_tracer("nop"), 0);
}

KTEST(trace_core, writers)
{
    trace_printk_init_buffers();
    fresh_global();
    static char text[1100];
    memset(text, 'w', sizeof(text) - 1);
    text[1024] = 0;
    KEXPECT_EQ(trace_array_printk(&global_trace, _THIS_IP_, "%s", text), 1024);
    text[1024] = 'w';
    text[1025] = 0;
    KEXPECT_EQ(trace_array_printk(&global_trace, _THIS_IP_, "%s", text), 1025);
    // Over 256 words of binary arguments: no record.
    text[1099] = 0;
    KEXPECT(__trace_bprintk(_THIS_IP_, "%s", text) > 256);
    KEXPECT_EQ(__trace_puts(_THIS_IP_, "puts", 4), 4);
    static const char bstr[] = "bputs";
    KEXPECT_EQ(__trace_bputs(_THIS_IP_, bstr), 1);
    int prints = 0, longest = 0, puts_ok = 0, bputs_ok = 0, others = 0;
    consume_all([&](int, struct trace_entry *e, unsigned len) {
        if (e->type == TRACE_PRINT) {
            auto *p = reinterpret_cast<struct print_entry *>(e);
            int l = (int)strnlen(p->buf, len - sizeof(*p));
            prints++;
            if (l > longest)
                longest = l;
            puts_ok += strcmp(p->buf, "puts\n") == 0;
        } else if (e->type == TRACE_BPUTS) {
            bputs_ok += reinterpret_cast<struct bputs_entry *>(e)->str == bstr;
        } else {
            others++;
        }
    });
    KEXPECT_EQ(prints, 2);
    KEXPECT_EQ(longest, 1023);
    KEXPECT_EQ(puts_ok, 1);
    KEXPECT_EQ(bputs_ok, 1);
    KEXPECT_EQ(others, 0);

    // Stacks follow a message only with the option; the dump always.
    int stacks = 0;
    auto count = [&](int, struct trace_entry *e, unsigned) { stacks += e->type == TRACE_STACK; };
    fresh_global();
    trace_array_printk(&global_trace, _THIS_IP_, "no stack\n");
    consume_all(count);
    KEXPECT_EQ(stacks, 0);
    KEXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_STACKTRACE, 1), 0);
    trace_array_printk(&global_trace, _THIS_IP_, "with stack\n");
    set_tracer_flag(&global_trace, TRACE_ITER_STACKTRACE, 0);
    consume_all(count);
    KEXPECT_EQ(stacks, 1);
    trace_dump_stack(0);
    int depth = 0;
    consume_all([&](int, struct trace_entry *e, unsigned) {
        if (e->type == TRACE_STACK)
            depth = reinterpret_cast<struct stack_entry *>(e)->size;
    });
    KEXPECT(depth > 0);
    // The option trace_printk off: puts records nothing.
    set_tracer_flag(&global_trace, TRACE_ITER_PRINTK, 0);
    KEXPECT_EQ(__trace_puts(_THIS_IP_, "x", 1), 0);
    KEXPECT_EQ(__trace_printk(_THIS_IP_, "x"), 0);
    set_tracer_flag(&global_trace, TRACE_ITER_PRINTK, 1);
    KEXPECT(ring_buffer_empty(gbuf()));
}

// One formatted line of the global buffer's first record.
void first_line(struct trace_iterator *iter, char *out, size_t size)
{
    out[0] = 0;
    if (!trace_find_next_entry_inc(iter))
        return;
    trace_seq_init(&iter->seq);
    print_trace_line(iter);
    size_t n = iter->seq.len < size - 1 ? iter->seq.len : size - 1;
    memcpy(out, iter->seq.buffer, n);
    out[n] = 0;
}

KTEST(trace_core, line_formats)
{
    unsigned long saved = trace_flags;
    struct {
        unsigned long set, clear;
        const char *has[3];
    } const rows[] = {
        { 0, 0, { "] ", "trace_ktest_marker: fmt-line\n", ": " } },
        { TRACE_ITER_RAW, 0, { "# ", " fmt-line\n", nullptr } },
        { 0, TRACE_ITER_CONTEXT_INFO, { "trace_ktest_marker: fmt-line\n", nullptr, nullptr } },
        { TRACE_ITER_PRINTK_MSGONLY, 0, { "fmt-line\n", nullptr, nullptr } },
        { TRACE_ITER_LATENCY_FMT, 0, { "us", "trace_ktest_marker: fmt-line\n", nullptr } },
        { TRACE_ITER_SYM_ADDR, 0, { "trace_ktest_marker <", ">: fmt-line\n", nullptr } },
    };
    for (auto &r : rows) {
        fresh_global();
        trace_flags = (saved | r.set) & ~r.clear;
        trace_array_printk(&global_trace, (unsigned long)&trace_ktest_marker, "fmt-line\n");
        struct trace_iterator *iter = trace_iter_open(&global_trace, TRACE_PIPE_ALL_CPU, false);
        KASSERT(!IS_ERR(iter));
        char line[256];
        first_line(iter, line, sizeof(line));
        trace_iter_close(iter);
        for (const char *h : r.has)
            if (h)
                KEXPECT(strstr(line, h), "options %lx: '%s' lacks '%s'", trace_flags, line, h);
    }
    trace_flags = saved;
}

u64 constant_ts;
u64 constant_clock()
{
    return constant_ts;
}

void print_here(void *text)
{
    trace_array_printk(&global_trace, _THIS_IP_, "%s\n", static_cast<const char *>(text));
}

KTEST(trace_core, merge_order)
{
    int other = cpumask_next(0, cpu_online_mask);
    if (other >= nr_cpu_ids)
        return;
    trace_printk_init_buffers();
    fresh_global();
    // After the reset's start time, or readers skip the records.
    constant_ts = global_trace.trace_buffer.time_start + 1000;
    ring_buffer_set_clock(gbuf(), constant_clock);
    // Equal stamps: CPU 0's record first although CPU 1 wrote first.
    smp_call_function_single(other, print_here, const_cast<char *>("from-other"), 1);
    smp_call_function_single(0, print_here, const_cast<char *>("from-zero"), 1);
    struct trace_iterator *iter = trace_iter_open(&global_trace, TRACE_PIPE_ALL_CPU, false);
    KASSERT(!IS_ERR(iter));
    char a[256], b[256];
    first_line(iter, a, sizeof(a));
    int cpu_a = iter->cpu;
    first_line(iter, b, sizeof(b));
    int cpu_b = iter->cpu;
    trace_iter_close(iter);
    ring_buffer_set_clock(gbuf(), trace_clocks[global_trace.clock_id].func);
    KEXPECT(strstr(a, "from-zero") && cpu_a == 0, "%s", a);
    KEXPECT(strstr(b, "from-other") && cpu_b == other, "%s", b);
    // Records from hard-interrupt context carry its flag: "] dnLh".
    const char *cols = strstr(b, "] ");
    KEXPECT(cols && cols[5] == 'h', "%s", b);
}

KTEST(trace_core, cpumask)
{
    int other = cpumask_next(0, cpu_online_mask);
    if (other >= nr_cpu_ids)
        return;
    trace_printk_init_buffers();
    fresh_global();
    cpumask_t mask;
    cpumask_copy(&mask, &global_trace.tracing_cpumask);
    cpumask_clear_cpu(other, &mask);
    unsigned long flags;
    local_irq_save(flags);
    tracing_cpumask_apply(&global_trace, &mask);
    local_irq_restore(flags);
    cpumask_copy(&global_trace.tracing_cpumask, &mask);
    smp_call_function_single(other, print_here, const_cast<char *>("masked"), 1);
    smp_call_function_single(0, print_here, const_cast<char *>("kept"), 1);
    KEXPECT(ring_buffer_empty_cpu(gbuf(), other));
    KEXPECT(!ring_buffer_empty_cpu(gbuf(), 0));
    cpumask_setall(&mask);
    local_irq_save(flags);
    tracing_cpumask_apply(&global_trace, &mask);
    local_irq_restore(flags);
    cpumask_copy(&global_trace.tracing_cpumask, &mask);
    smp_call_function_single(other, print_here, const_cast<char *>("back"), 1);
    KEXPECT(!ring_buffer_empty_cpu(gbuf(), other));
    KEXPECT(atomic_read(&per_cpu_ptr(global_trace.trace_buffer.data, other)->disabled) == 0);
}

KTEST(trace_core, console_dump)
{
    trace_printk_init_buffers();
    fresh_global();
    trace_array_printk(&global_trace, _THIS_IP_, "dump-line-one\n");
    trace_array_printk(&global_trace, _THIS_IP_, "dump-line-two\n");
    {
        ktest_console_capture cap;
        ftrace_dump(DUMP_ALL);
        const char *out = cap.finish();
        KEXPECT(strstr(out, "Dumping ftrace buffer:\n"));
        KEXPECT(strstr(out, "---------------------------------\n"));
        const char *one = strstr(out, "dump-line-one");
        const char *two = strstr(out, "dump-line-two");
        KEXPECT(one && two && one < two, "%s", out);
    }
    KEXPECT(ring_buffer_empty(gbuf()));
    KEXPECT(!tracing_is_on());
    {
        ktest_console_capture cap;
        ftrace_dump(static_cast<enum ftrace_dump_mode>(7));
        const char *out = cap.finish();
        KEXPECT(strstr(out, "Bad dumping mode, switching to all CPUs dump\n"));
        KEXPECT(strstr(out, "   (ftrace buffer empty)\n"));
    }
    // The oops path: the die chain dumps when asked at boot.
    fresh_global();
    trace_array_printk(&global_trace, _THIS_IP_, "before-oops\n");
    int saved = ftrace_dump_on_oops;
    ftrace_dump_on_oops = DUMP_ALL;
    {
        ktest_console_capture cap;
        notify_die(DIE_OOPS, "ktest", nullptr, 0, 0, 0);
        const char *out = cap.finish();
        KEXPECT(strstr(out, "Dumping ftrace buffer:") && strstr(out, "before-oops"), "%s", out);
    }
    // Only the failing CPU's records with orig_cpu.
    int other = cpumask_next(0, cpu_online_mask);
    if (other < nr_cpu_ids) {
        fresh_global();
        smp_call_function_single(other, print_here, const_cast<char *>("other-cpu"), 1);
        migrate_disable();
        print_here(const_cast<char *>("this-cpu"));
        ftrace_dump_on_oops = DUMP_ORIG;
        ktest_console_capture cap;
        notify_die(DIE_OOPS, "ktest", nullptr, 0, 0, 0);
        const char *out = cap.finish();
        migrate_enable();
        KEXPECT(strstr(out, "this-cpu") && !strstr(out, "other-cpu"), "%s", out);
        KEXPECT(!ring_buffer_empty_cpu(gbuf(), other));
    }
    ftrace_dump_on_oops = saved;
    fresh_global();
}

// A provider over a small array; its entries are the array's slots.
int stat_values[4];
int stat_count;
int stat_released;

void *kt_stat_start(struct tracer_stat *)
{
    return stat_count ? &stat_values[0] : nullptr;
}

void *kt_stat_next(void *prev, int idx)
{
    return idx < stat_count ? &stat_values[idx] : nullptr;
}

int kt_stat_cmp(void *a, void *b)
{
    return *static_cast<int *>(a) - *static_cast<int *>(b);
}

int kt_equal_cmp(void *, void *)
{
    return 0;
}

int kt_stat_show(struct seq_file *s, void *p)
{
    seq_printf(s, "v%d@%d\n", *static_cast<int *>(p),
               (int)(static_cast<int *>(p) - stat_values));
    return 0;
}

int kt_stat_headers(struct seq_file *s)
{
    seq_puts(s, "head\n");
    return 0;
}

void kt_stat_release(void *)
{
    stat_released++;
}

extern "C" const struct obs_kernel_param __setup_start[], __setup_end[];

// The numeric boot options through their registered handlers (the suite
// runs before the start-up code is freed): what each value leaves stored,
// a refused one leaving the setting as it was.
KTEST(trace_core, numeric_boot_options)
{
    auto handler = [](const char *name) -> int (*)(char *) {
        for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
            if (!strcmp(p->str, name))
                return p->setup_func;
        return nullptr;
    };
    static const struct {
        const char *option, *value;
        unsigned long *setting;
        bool taken;
        unsigned long stored;
    } cases[] = {
        { "trace_buf_size=", "2M", &trace_buf_size, true, 2097152 },
        { "trace_buf_size=", "0x3000", &trace_buf_size, true, 0x3000 },
        { "trace_buf_size=", "0", &trace_buf_size, false, 0 },
        { "trace_buf_size=", "none", &trace_buf_size, false, 0 },
        { "trace_buf_size=", "4G", &trace_buf_size, false, 0 },
        { "trace_buf_size=", "5G", &trace_buf_size, false, 0 },
        { "tracing_thresh=", "100", &tracing_thresh, true, 100000 },
        { "tracing_thresh=", "0x10", &tracing_thresh, true, 16000 },
        { "tracing_thresh=", "4294967", &tracing_thresh, true, 4294967000UL },
        { "tracing_thresh=", "4294968", &tracing_thresh, false, 0 },
        { "tracing_thresh=", "5000000", &tracing_thresh, false, 0 },
        { "tracing_thresh=", "12ms", &tracing_thresh, false, 0 },
    };
    for (const auto &c : cases) {
        int (*fn)(char *) = handler(c.option);
        KASSERT(fn, "%s registered", c.option);
        unsigned long saved = *c.setting;
        constexpr unsigned long UNTOUCHED = 77;
        *c.setting = UNTOUCHED;
        char text[24];
        strlcpy(text, c.value, sizeof(text));
        int taken = fn(text);
        unsigned long now = *c.setting;
        *c.setting = saved;
        KEXPECT_EQ(taken != 0, c.taken, "%s%s", c.option, c.value);
        KEXPECT_EQ(now, c.taken ? c.stored : UNTOUCHED, "%s%s", c.option, c.value);
    }
}

KTEST(trace_core, stat_files)
{
    ktest_fs::mounted_fs mnt{ MNT, "debugfs" };
    KASSERT(mnt.ok());
    struct tracer_stat bad = { .name = "kt_bad", .stat_start = kt_stat_start,
                               .stat_next = kt_stat_next };
    KEXPECT_EQ(register_stat_tracer(&bad), -EINVAL);
    KEXPECT_EQ(register_stat_tracer(nullptr), -EINVAL);
    struct tracer_stat ts = { .name = "kt_stat", .stat_start = kt_stat_start,
                              .stat_next = kt_stat_next, .stat_cmp = kt_stat_cmp,
                              .stat_show = kt_stat_show, .stat_release = kt_stat_release,
                              .stat_headers = kt_stat_headers };
    KASSERT(register_stat_tracer(&ts) == 0);
    KEXPECT_EQ(register_stat_tracer(&ts), -EINVAL);
    char buf[256];
    const char *path = "/ktrace/tracing/trace_stat/kt_stat";
    ktest_fs::kernel_ds ds;
    struct {
        int values[4];
        int count;
        int (*cmp)(void *, void *);
        const char *text;
    } const rows[] = {
        { { 3, 1, 2 }, 3, kt_stat_cmp, "head\nv3@0\nv2@2\nv1@1\n" },
        { { 0 }, 0, kt_stat_cmp, "head\n" },
        // Equal entries: the last inserted comes first.
        { { 5, 5, 5 }, 3, kt_equal_cmp, "head\nv5@2\nv5@1\nv5@0\n" },
    };
    for (auto &r : rows) {
        memcpy(stat_values, r.values, sizeof(stat_values));
        stat_count = r.count;
        ts.stat_cmp = r.cmp;
        stat_released = 0;
        ssize_t n = ktest_fs::read_text(path, buf, sizeof(buf));
        KEXPECT(n >= 0 && strcmp(buf, r.text) == 0, "'%s' want '%s'", buf, r.text);
        KEXPECT_EQ(stat_released, r.count);
    }

    // A file open when its provider goes: the snapshot is dropped then,
    // and the file reads nothing more from the provider, which may leave
    // with its module.
    struct file *f = filp_open(path, O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    stat_released = 0;
    unregister_stat_tracer(&ts);
    KEXPECT_EQ(stat_released, stat_count, "the snapshot went with the provider");
    loff_t pos = 0;
    KEXPECT_EQ(vfs_read(f, as_user_ptr(buf), sizeof(buf), &pos), 0);
    filp_close(f, nullptr);
    flush_delayed_fput();
    KEXPECT_EQ(stat_released, stat_count, "nothing released twice");
    KEXPECT(ktest_fs::read_text(path, buf, sizeof(buf)) < 0);
}

} // namespace

// The ip of the line-format records: a symbol the output resolves.
extern "C" void trace_ktest_marker(void) {}
