// In-kernel tests of event filters and triggers on real events: the test
// events and the scheduler's switch event through their "filter" and
// "trigger" files, the subsystem filter, the actions of every command,
// filters and triggers replaced while every CPU fires the event, and the
// spare buffer made and freed while every CPU takes snapshots or is refused
// a snapshot command.
#include "trace_events_ktest_events.h"
#include "trace_events_internal.h"
#include <tovra/trace.h>
#include <tovra/trace_events_filter.h>
#include <tovra/trace_events_trigger.h>
#include <tovra/ring_buffer.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/slab.h>

using namespace trace_events;
using namespace ktest_fs;

namespace {

constexpr const char *CTX_FILTER = "/ktdbg/tracing/events/te_test/te_test_ctx/filter";
constexpr const char *STR_FILTER = "/ktdbg/tracing/events/te_test/te_test_strings/filter";
constexpr const char *FLAGS_FILTER = "/ktdbg/tracing/events/te_test/te_test_flags/filter";
constexpr const char *SYS_FILTER = "/ktdbg/tracing/events/te_test/filter";
constexpr const char *CTX_TRIGGER = "/ktdbg/tracing/events/te_test/te_test_ctx/trigger";

struct ftrace_event_file *te_file(const char *name)
{
    mutex_guard g(&event_mutex);
    return find_event_file(top_trace_array(), "te_test", name);
}

int te_type(const char *name)
{
    struct ftrace_event_file *file = te_file(name);
    return file ? file->event_call->event.type : -1;
}

void drain_all()
{
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    int cpu;
    for_each_possible_cpu(cpu)
        while (ring_buffer_consume(buffer, cpu, nullptr, nullptr))
            ;
}

// Events, filters and triggers of the global array off before and after a
// case, recording on for it.
struct clean_events {
    bool was_on = tracing_is_on();
    mounted_fs fs{ "/ktdbg", "debugfs" };
    clean_events() { reset(); }
    ~clean_events()
    {
        reset();
        if (!was_on)
            tracing_off();
    }
    void reset()
    {
        {
            mutex_guard g(&event_mutex);
            clear_event_triggers(top_trace_array());
        }
        ftrace_clear_events(top_trace_array());
        write_text(SYS_FILTER, "0");
        write_text("/ktdbg/tracing/events/sched/filter", "0");
        tracing_on();
        drain_all();
    }
    clean_events(const clean_events &) = delete;
    clean_events &operator=(const clean_events &) = delete;
};

ssize_t write_exact(const char *path, const char *text)
{
    return path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

// The sequence numbers of this CPU's records of one event, as a bit mask.
template <typename Seq>
unsigned consume_mask(int type, Seq seq_of)
{
    unsigned mask = 0;
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    int cpu = raw_smp_processor_id();
    while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
        auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
        if (ent->type == type)
            mask |= 1u << (seq_of(ent) & 31);
    }
    return mask;
}

unsigned ctx_seq(struct trace_entry *ent)
{
    unsigned seq;
    memcpy(&seq, (char *)ent + 24, 4);
    return seq;
}

unsigned str_seq(struct trace_entry *ent)
{
    int seq;
    memcpy(&seq, (char *)ent + 16, 4);
    return (unsigned)seq;
}

// Seq 0..9 of te_test_ctx with ctx = seq % 3, on this CPU: the kept mask.
unsigned fire_ctx_ten()
{
    int type = te_type("te_test_ctx");
    migrate_disable();
    drain_all();
    preempt_disable();
    for (unsigned seq = 0; seq < 10; seq++)
        trace_te_test_ctx(raw_smp_processor_id(), (int)(seq % 3), seq);
    preempt_enable();
    unsigned mask = consume_mask(type, ctx_seq);
    migrate_enable();
    return mask;
}

unsigned fire_strings()
{
    int type = te_type("te_test_strings");
    migrate_disable();
    drain_all();
    preempt_disable();
    trace_te_test_strings(1, nullptr, "xyz", 3);
    trace_te_test_strings(2, "", "abcdef", 0);
    trace_te_test_strings(3, "hello", "hi there", 2);
    preempt_enable();
    unsigned mask = consume_mask(type, str_seq);
    migrate_enable();
    return mask;
}

template <typename... B>
constexpr unsigned bits(B... b)
{
    return ((1u << b) | ... | 0u);
}

} // namespace

// An event's filter file: integers, strings and groupings keep exactly the
// matching records; "0" keeps all again.
KTEST(trace_filter, filter_file_keeps_matching_records)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(trace_set_clr_event("te_test", nullptr, 1) == 0);
    struct case_ {
        const char *path, *text;
        unsigned kept;
    };
    static const case_ cases[] = {
        { CTX_FILTER, "seq == 3", bits(3) },
        { CTX_FILTER, "seq >= 7 || ctx == 0", bits(0, 3, 6, 7, 8, 9) },
        { CTX_FILTER, "(seq < 5 && ctx != 1) || seq == 9", bits(0, 2, 3, 9) },
        { CTX_FILTER, "seq & 1", bits(1, 3, 5, 7, 9) },
        { CTX_FILTER, "common_pid != 0 && seq < 0x2", bits(0, 1) },
        { CTX_FILTER, "  0  ", 0x3ff },
        { STR_FILTER, "a ~ he*", bits(3) },
        { STR_FILTER, "b == xyz", bits(1) },
        { STR_FILTER, "a == \"(null)\"", bits(1) },
        { STR_FILTER, "a ~ *l*", bits(1, 3) },
        { STR_FILTER, "b != hi && seq > 1", bits(2) },
        { STR_FILTER, "0", bits(1, 2, 3) },
    };
    for (const case_ &c : cases) {
        KEXPECT_EQ(write_exact(c.path, c.text), (ssize_t)strlen(c.text), "%s", c.text);
        unsigned kept = c.path == CTX_FILTER ? fire_ctx_ten() : fire_strings();
        KEXPECT_EQ(kept, c.kept, "%s", c.text);
    }
    char buf[128];
    KEXPECT(read_text(CTX_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "none\n"), "%s", buf);
    KEXPECT_EQ(write_exact(CTX_FILTER, "ctx == 2"), 8);
    KEXPECT(read_text(CTX_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "ctx == 2\n"), "%s", buf);
}

// The switch event keeps only the records whose previous task is this one.
KTEST(trace_filter, sched_switch_prev_pid)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    char text[48];
    snprintf(text, sizeof(text), "prev_pid == %d", current->pid);
    KASSERT(write_exact("/ktdbg/tracing/events/sched/sched_switch/filter", text) ==
            (ssize_t)strlen(text));
    struct ftrace_event_file *file;
    {
        mutex_guard g(&event_mutex);
        file = find_event_file(top_trace_array(), "sched", "sched_switch");
    }
    KASSERT(file);
    struct ftrace_event_field *field = trace_find_event_field(file->event_call, "prev_pid");
    KASSERT(field);
    KASSERT(trace_set_clr_event("sched", "sched_switch", 1) == 0);
    drain_all();
    for (int i = 0; i < 3; i++)
        msleep(1);
    KASSERT(trace_set_clr_event("sched", "sched_switch", 0) == 0);
    int type = file->event_call->event.type;
    int mine = 0, others = 0;
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    int cpu;
    for_each_possible_cpu(cpu) {
        while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
            auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
            if (ent->type != type)
                continue;
            int pid;
            memcpy(&pid, (char *)ent + field->offset, 4);
            if (pid == current->pid)
                mine++;
            else
                others++;
        }
    }
    // Each sleep switched this task out once at least.
    KEXPECT(mine >= 3, "%d", mine);
    KEXPECT_EQ(others, 0);
}

// Refused texts: the error, the text with its report in the file, and a
// refused filter that is never evaluated (every record kept).
KTEST(trace_filter, refused_filters_keep_their_report)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(trace_set_clr_event("te_test", nullptr, 1) == 0);
    struct case_ {
        const char *text, *message;
    };
    static const case_ cases[] = {
        { "seq == (", "Unbalanced parens" },
        { "(seq == 1", "Unbalanced parens" },
        { "seq ~ 1", "Illegal operation for field type" },
        { "a < 3", "Illegal operation for field type" },
        { "nosuch == 1", "Field not found" },
        { "seq == abc", "Illegal integer value" },
        { "a == x && seq", "Meaningless filter expression" },
        { "", "Meaningless filter expression" },
        { "seq = 1", "Invalid operator" },
        { "seq == 1 seq == 2", "Illegal integer value" },
    };
    static char buf[512], want[512];
    for (const case_ &c : cases) {
        // A good filter first: the refused one replaces it, unevaluated.
        KEXPECT_EQ(write_exact(STR_FILTER, "seq == 2"), 8);
        KEXPECT_EQ(write_exact(STR_FILTER, c.text), -EINVAL, "%s", c.text);
        // The file adds its newline after the report's own.
        snprintf(want, sizeof(want), "%s\n^\nparse_error: %s\n\n", c.text, c.message);
        KEXPECT(read_text(STR_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, want), "%s", buf);
        KEXPECT_EQ(fire_strings(), bits(1, 2, 3), "%s", c.text);
    }
    // A text of a page or more is refused before it is parsed.
    static char page[PAGE_SIZE];
    memset(page, ' ', sizeof(page));
    KEXPECT_EQ(path_io(STR_FILTER, O_WRONLY, page, sizeof(page)), -EINVAL);
    KEXPECT_EQ(write_exact(STR_FILTER, "0"), 1);
    KEXPECT(read_text(STR_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "none\n"), "%s", buf);
}

// An event that keeps one filter for every array keeps it when an instance
// goes.
KTEST(trace_filter, a_shared_filter_outlives_an_instance)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    const char *fn_filter = "/ktdbg/tracing/events/ftrace/function/filter";
    KASSERT(write_exact(fn_filter, "ip != 0") == 7);
    KASSERT(make_dir("/ktdbg/tracing/instances/tfshared") == 0);
    {
        kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktdbg/tracing/instances/tfshared")), 0);
    }
    static char buf[64];
    KEXPECT(read_text(fn_filter, buf, sizeof(buf)) > 0 && !strcmp(buf, "ip != 0\n"), "%s", buf);
    KEXPECT_EQ(write_exact(fn_filter, "0"), 1);
}

// The subsystem filter sets the text on every event that has its fields,
// leaves the others, shows the banner after success and its report after a
// failure that changed nothing; "0" clears them all.
KTEST(trace_filter, subsystem_filter)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(trace_set_clr_event("te_test", nullptr, 1) == 0);
    static char buf[512];
    KEXPECT_EQ(write_exact(SYS_FILTER, "seq == 2"), 8);
    KEXPECT(read_text(SYS_FILTER, buf, sizeof(buf)) > 0 && !strncmp(buf, "### global filter ###\n", 22),
            "%s", buf);
    KEXPECT(read_text(CTX_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "seq == 2\n"), "%s", buf);
    KEXPECT(read_text(STR_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "seq == 2\n"), "%s", buf);
    // The flags event has no seq: untouched.
    KEXPECT(read_text(FLAGS_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "none\n"), "%s", buf);
    KEXPECT_EQ(fire_ctx_ten(), bits(2));
    KEXPECT_EQ(fire_strings(), bits(2));

    KEXPECT_EQ(write_exact(SYS_FILTER, "nosuch == 1"), -EINVAL);
    KEXPECT(read_text(SYS_FILTER, buf, sizeof(buf)) > 0 &&
                !strcmp(buf, "nosuch == 1\n^\nparse_error: Couldn't find or set field in one of "
                             "a subsystem's events\n\n"),
            "%s", buf);
    KEXPECT(read_text(CTX_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "seq == 2\n"), "%s", buf);
    KEXPECT_EQ(fire_ctx_ten(), bits(2));
    // Fields every event has, but no tree: refused as a whole, like above.
    KEXPECT_EQ(write_exact(SYS_FILTER, "(seq == 1)(seq == 3)"), -EINVAL);
    KEXPECT(read_text(SYS_FILTER, buf, sizeof(buf)) > 0 &&
                !strcmp(buf, "(seq == 1)(seq == 3)\n^\nparse_error: Couldn't find or set field in "
                             "one of a subsystem's events\n\n"),
            "%s", buf);
    KEXPECT(read_text(CTX_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "seq == 2\n"), "%s", buf);
    KEXPECT_EQ(fire_ctx_ten(), bits(2));

    KEXPECT_EQ(write_exact(SYS_FILTER, "0"), 1);
    KEXPECT(read_text(CTX_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "none\n"), "%s", buf);
    KEXPECT(read_text(STR_FILTER, buf, sizeof(buf)) > 0 && !strcmp(buf, "none\n"), "%s", buf);
    KEXPECT_EQ(fire_ctx_ten(), 0x3ffu);
}

namespace {

struct firing {
    atomic_t stop;
    atomic_t rounds;
};

int fire_loop(void *arg)
{
    auto *f = (struct firing *)arg;
    unsigned seq = 0;
    while (!atomic_read(&f->stop)) {
        preempt_disable();
        for (int i = 0; i < 16; i++, seq++)
            trace_te_test_ctx(raw_smp_processor_id(), (int)(seq % 3), seq % 10);
        preempt_enable();
        atomic_inc(&f->rounds);
        cond_resched();
    }
    return locking_ktest::wait_for_stop();
}

// Threads fire the event on every CPU while body changes what is attached.
template <typename Body>
void while_firing(struct ktest *__kt, Body body)
{
    static struct firing f;
    atomic_set(&f.stop, 0);
    atomic_set(&f.rounds, 0);
    struct task_struct *tasks[NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [](int i, int cpu) {
        return kthread_create(fire_loop, &f, "tf_fire/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    KEXPECT(yield_until(&f.rounds, n));
    body();
    int before = atomic_read(&f.rounds);
    // They kept firing through the changes.
    KEXPECT(yield_until(&f.rounds, before + n));
    atomic_set(&f.stop, 1);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
}

} // namespace

// Filters replaced and cleared while every CPU evaluates them: a replaced
// filter is freed only after no CPU can be in it.
KTEST(trace_filter, replaced_while_every_cpu_fires)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    static const char *const texts[] = { "seq == 1", "ctx == 2 || seq > 7", "0",
                                         "(seq < 5 && ctx != 1) || seq == 9", "seq ==" };
    while_firing(__kt, [] {
        for (int i = 0; i < 40; i++)
            write_exact(CTX_FILTER, texts[i % ARRAY_SIZE(texts)]);
    });
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 0) == 0);
    KEXPECT_EQ(write_exact(CTX_FILTER, "seq == 4"), 8);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    KEXPECT_EQ(fire_ctx_ten(), bits(4));
}

// --- Triggers ----------------------------------------------------------------------------

namespace {

constexpr const char *HEADER =
    "# Available triggers:\n# traceon traceoff snapshot stacktrace enable_event disable_event\n";

bool trigger_text_is(const char *want)
{
    static char buf[512];
    ssize_t r = read_text(CTX_TRIGGER, buf, sizeof(buf));
    if (r < 0 || strcmp(buf, want)) {
        pr_info("trigger file: %s\n", r < 0 ? "(error)" : buf);
        return false;
    }
    return true;
}

void fire_ctx(unsigned seq)
{
    preempt_disable();
    trace_te_test_ctx(raw_smp_processor_id(), (int)(seq % 3), seq);
    preempt_enable();
}

void fire_flags(unsigned long v)
{
    preempt_disable();
    trace_te_test_flags(v);
    preempt_enable();
}

} // namespace

// The trigger file's lines, the commands' grammar and what a refused
// command leaves: nothing.
KTEST(trace_trigger, file_lines_and_refused_commands)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    struct ftrace_event_file *file = te_file("te_test_ctx");
    KASSERT(file);
    KEXPECT(trigger_text_is(HEADER));
    struct line_case {
        const char *cmd, *line;
    };
    static const line_case lines[] = {
        { "traceoff:3 if seq == 1", "traceoff:count=3 if seq == 1\n" },
        { "traceon 5", "traceon:count=5\n" },
        { "traceon:0x10", "traceon:count=16\n" },
        { "traceon", "traceon:unlimited\n" },
        { "stacktrace if ctx != 2  ", "stacktrace:unlimited if ctx != 2\n" },
        { "snapshot:2", "snapshot:count=2\n" },
        { "enable_event:te_test:te_test_flags:2", "enable_event:te_test:te_test_flags:count=2\n" },
        { "disable_event:te_test:te_test_strings if seq > 3",
          "disable_event:te_test:te_test_strings:unlimited if seq > 3\n" },
    };
    for (const line_case &c : lines) {
        KEXPECT_EQ(write_exact(CTX_TRIGGER, c.cmd), (ssize_t)strlen(c.cmd), "%s", c.cmd);
        KEXPECT(trigger_text_is(c.line), "%s", c.cmd);
        // Removal by kind: any ! of the command word's kind.
        char off[64];
        snprintf(off, sizeof(off), "!%s", c.cmd);
        KEXPECT_EQ(write_exact(CTX_TRIGGER, off), (ssize_t)strlen(off), "%s", off);
        KEXPECT(trigger_text_is(HEADER), "%s", off);
    }
    write_text("/ktdbg/tracing/snapshot", "0");

    struct bad_case {
        const char *cmd;
        ssize_t err;
    };
    static const bad_case bad[] = {
        { " traceon", -EINVAL },
        { "traceon:", -EINVAL },
        { "traceon:x", -EINVAL },
        { "traceon::3", -EINVAL },
        { "traceon:99999999999", -ERANGE },
        { "traceon if", -EINVAL },
        { "traceon ife seq == 1", -EINVAL },
        { "traceon if seq ==", -EINVAL },
        { "traceon if nosuch == 1", -EINVAL },
        { "bogus", -EINVAL },
        { "enable_event", -EINVAL },
        { "enable_event:te_test", -EINVAL },
        { "enable_event:te_test:nosuch", -EINVAL },
        { "enable_event:te_test:te_test_flags:", -EINVAL },
        { "enable_event:te_test:te_test_flags if nosuch == 1", -EINVAL },
    };
    for (const bad_case &c : bad) {
        KEXPECT_EQ(write_exact(CTX_TRIGGER, c.cmd), c.err, "%s", c.cmd);
        KEXPECT(trigger_text_is(HEADER), "%s", c.cmd);
        KEXPECT_EQ(atomic_read(&file->tm_ref), 0, "%s", c.cmd);
        KEXPECT(!(READ_ONCE(file->flags) & (FTRACE_EVENT_FL_TRIGGER_MODE |
                                            FTRACE_EVENT_FL_SOFT_MODE | FTRACE_EVENT_FL_ENABLED)),
                "%s: %lx", c.cmd, file->flags);
    }
    // The flags event was never left in soft mode by the refused commands.
    struct ftrace_event_file *flags = te_file("te_test_flags");
    KASSERT(flags);
    KEXPECT_EQ(atomic_read(&flags->sm_ref), 0);

    // One of a kind: traceon and traceoff exclude each other, an enable and
    // a disable trigger for one target too; ! removes whichever is there.
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "traceoff"), 8);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "traceon"), -EEXIST);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "enable_event:te_test:te_test_flags"), 34);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "disable_event:te_test:te_test_flags"), -EEXIST);
    KEXPECT(trigger_text_is("enable_event:te_test:te_test_flags:unlimited\ntraceoff:unlimited\n"));
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!traceon"), 8);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!disable_event:te_test:te_test_flags"), 36);
    KEXPECT(trigger_text_is(HEADER));
    // A ! for nothing succeeds.
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!stacktrace"), 11);
    KEXPECT_EQ(atomic_read(&file->tm_ref), 0);
    KEXPECT_EQ(atomic_read(&flags->sm_ref), 0);
}

// traceon and traceoff with counts: a count drops only when the trigger
// acts, 0 keeps it attached but idle; the event itself stays silent.
KTEST(trace_trigger, traceon_traceoff_counts)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "traceoff:2 if seq == 5"), 22);
    fire_ctx(4);
    KEXPECT(tracing_is_on());
    fire_ctx(5);
    KEXPECT(!tracing_is_on());
    // Off already: the count stays.
    fire_ctx(5);
    KEXPECT(trigger_text_is("traceoff:count=1 if seq == 5\n"));
    tracing_on();
    fire_ctx(5);
    KEXPECT(!tracing_is_on());
    KEXPECT(trigger_text_is("traceoff:count=0 if seq == 5\n"));
    tracing_on();
    fire_ctx(5);
    KEXPECT(tracing_is_on());
    // In trigger mode only: the event's own records are suppressed.
    migrate_disable();
    drain_all();
    fire_ctx(5);
    KEXPECT_EQ(consume_mask(te_type("te_test_ctx"), ctx_seq), 0u);
    migrate_enable();
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!traceoff"), 9);

    KEXPECT_EQ(write_exact(CTX_TRIGGER, "traceon:1"), 9);
    tracing_off();
    fire_ctx(0);
    KEXPECT(tracing_is_on());
    tracing_off();
    fire_ctx(0);
    KEXPECT(!tracing_is_on());
    tracing_on();
}

// enable_event and disable_event switch their target's records on and off
// through its soft mode; removing the trigger takes the target out of it.
KTEST(trace_trigger, enable_disable_event)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    struct ftrace_event_file *target = te_file("te_test_flags");
    KASSERT(target);
    int flags_type = te_type("te_test_flags");
    auto flags_recorded = [flags_type](unsigned long v) {
        migrate_disable();
        drain_all();
        fire_flags(v);
        bool seen = consume_mask(flags_type, [](struct trace_entry *) { return 0u; }) != 0;
        migrate_enable();
        return seen;
    };
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "enable_event:te_test:te_test_flags:1 if seq == 3"), 48);
    KEXPECT(READ_ONCE(target->flags) & FTRACE_EVENT_FL_SOFT_MODE);
    KEXPECT(!flags_recorded(1));
    fire_ctx(2);
    KEXPECT(!flags_recorded(1));
    fire_ctx(3);
    KEXPECT(flags_recorded(1));
    KEXPECT(trigger_text_is("enable_event:te_test:te_test_flags:count=0 if seq == 3\n"));
    // Leaving soft mode keeps the state the trigger set: enabled.
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!enable_event:te_test:te_test_flags"), 35);
    KEXPECT_EQ(READ_ONCE(target->flags) & (FTRACE_EVENT_FL_SOFT_MODE | FTRACE_EVENT_FL_ENABLED),
               (unsigned long)FTRACE_EVENT_FL_ENABLED);
    KEXPECT(flags_recorded(1));

    // A disable trigger on the enabled target; removed after it fired, the
    // target stays off.
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "disable_event:te_test:te_test_flags"), 35);
    KEXPECT(flags_recorded(1));
    fire_ctx(0);
    KEXPECT(!flags_recorded(1));
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!disable_event:te_test:te_test_flags"), 36);
    KEXPECT(!(READ_ONCE(target->flags) & (FTRACE_EVENT_FL_SOFT_MODE | FTRACE_EVENT_FL_ENABLED)),
            "%lx", target->flags);
    KEXPECT(!flags_recorded(1));
}

// An enable trigger whose target could not be attached leaves the target
// out of soft mode, so the next one attaches it. The target's own probe,
// put there first, makes the attachment fail.
KTEST(trace_trigger, a_target_that_failed_to_attach_is_attached_by_the_next)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    struct ftrace_event_file *target = te_file("te_test_flags");
    KASSERT(target);
    void *probe = target->event_call->event_class->probe;
    KASSERT(tracepoint_probe_register("te_test_flags", probe, target) == 0);
    KEXPECT(write_exact(CTX_TRIGGER, "enable_event:te_test:te_test_flags") < 0);
    KEXPECT_EQ(tracepoint_probe_unregister("te_test_flags", probe, target), 0);
    KEXPECT_EQ(READ_ONCE(target->flags) & (FTRACE_EVENT_FL_SOFT_MODE |
                                           FTRACE_EVENT_FL_SOFT_DISABLED |
                                           FTRACE_EVENT_FL_ENABLED), 0ul, "%lx", target->flags);
    KEXPECT(trigger_text_is(HEADER));

    int flags_type = te_type("te_test_flags");
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "enable_event:te_test:te_test_flags"), 34);
    KEXPECT(READ_ONCE(target->flags) & FTRACE_EVENT_FL_ENABLED, "%lx", target->flags);
    migrate_disable();
    drain_all();
    fire_ctx(0);
    fire_flags(1);
    KEXPECT(consume_mask(flags_type, [](struct trace_entry *) { return 0u; }) != 0);
    migrate_enable();
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!enable_event:te_test:te_test_flags"), 35);
}

namespace {

int hits_in_window;

void fire_ctx_in_window(struct ftrace_event_file *)
{
    hits_in_window++;
    fire_ctx(0);
}

} // namespace

// A filtered trigger is on the event's list, and the event attached, a
// moment before TRIGGER_COND is raised for it: a hit then has no record to
// filter and must leave the trigger alone. Both as the event's first
// trigger and beside one already there.
KTEST(trace_trigger, a_hit_before_the_filter_counts_leaves_a_filtered_trigger_alone)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    static const char *const before[] = { nullptr, "enable_event:te_test:te_test_flags" };
    for (const char *other : before) {
        if (other)
            KEXPECT_EQ(write_exact(CTX_TRIGGER, other), (ssize_t)strlen(other));
        hits_in_window = 0;
        WRITE_ONCE(trigger_published_hook, fire_ctx_in_window);
        KEXPECT_EQ(write_exact(CTX_TRIGGER, "traceoff if seq == 5"), 20);
        WRITE_ONCE(trigger_published_hook, nullptr);
        KEXPECT_EQ(hits_in_window, 1);
        KEXPECT(tracing_is_on(), "%s", other ? other : "first");
        tracing_on();
        fire_ctx(5);
        KEXPECT(!tracing_is_on(), "%s", other ? other : "first");
        tracing_on();
        KEXPECT_EQ(write_exact(CTX_TRIGGER, "!traceoff"), 9);
    }
}

namespace {

// The file whose flags the writer in the window changes.
struct ftrace_event_file *filling_file;

void raise_cond_while_filling()
{
    set_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &filling_file->flags);
}

void drop_cond_while_filling()
{
    clear_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &filling_file->flags);
}

} // namespace

// A writer changes TRIGGER_COND while a hit fills its record: the hit runs
// its triggers once all the same, as the flags were when it began (without
// the record, or with it). A snapshot count tells the runs.
KTEST(trace_trigger, a_hit_runs_its_triggers_once_while_the_condition_changes)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    filling_file = te_file("te_test_ctx");
    KASSERT(filling_file);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    struct change {
        const char *filtered;    // a second trigger that raises the condition
        void (*in_window)();
    };
    static const change changes[] = {
        { nullptr, raise_cond_while_filling },
        { "traceon if seq == 99", drop_cond_while_filling },
    };
    for (const change &c : changes) {
        KEXPECT_EQ(write_exact(CTX_TRIGGER, "snapshot:10"), 11);
        if (c.filtered)
            KEXPECT_EQ(write_exact(CTX_TRIGGER, c.filtered), (ssize_t)strlen(c.filtered));
        WRITE_ONCE(te_test_ctx_assign_hook, c.in_window);
        fire_ctx(1);
        WRITE_ONCE(te_test_ctx_assign_hook, nullptr);
        static char buf[256];
        KEXPECT(read_text(CTX_TRIGGER, buf, sizeof(buf)) > 0);
        KEXPECT(strstr(buf, "snapshot:count=9\n"), "%s", buf);
        {
            mutex_guard g(&event_mutex);
            clear_event_triggers(top_trace_array());
        }
    }
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 0) == 0);
    write_text("/ktdbg/tracing/snapshot", "0");
}

namespace {

struct late_action {
    struct task_struct *remover;
    struct ftrace_event_file *target;
    atomic_t in_action, removing, done;
} late;

// Holds the hit inside the disable action until the remover has either
// taken the target out of soft mode or gone to sleep waiting for the hit.
void hold_disable_action(struct ftrace_event_file *)
{
    atomic_set(&late.in_action, 1);
    spin_until(
        [] {
            return atomic_read(&late.removing) &&
                   (!(READ_ONCE(late.target->flags) & FTRACE_EVENT_FL_SOFT_MODE) ||
                    READ_ONCE(late.remover->state) != TASK_RUNNING);
        },
        60);
}

int fire_ctx_once(void *)
{
    fire_ctx(0);
    atomic_set(&late.done, 1);
    return wait_for_stop();
}

} // namespace

// A disable trigger is removed while a hit on another CPU is inside its
// action: the target leaves soft mode only after that hit, so it ends as
// after any disable trigger that fired (off), never enabled but silenced
// with no soft user left.
KTEST(trace_trigger, a_removed_disable_trigger_still_running_leaves_its_target_plain)
{
    // The four-CPU boot runs it.
    if (num_online_cpus() < 2)
        return;
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    struct ftrace_event_file *target = te_file("te_test_flags");
    KASSERT(target);
    late.remover = current;
    late.target = target;
    atomic_set(&late.in_action, 0);
    atomic_set(&late.removing, 0);
    atomic_set(&late.done, 0);
    // Both plainly enabled: no probe is detached on the way.
    KASSERT(trace_set_clr_event("te_test", "te_test_flags", 1) == 0);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "disable_event:te_test:te_test_flags"), 35);
    WRITE_ONCE(event_enable_trigger_hook, hold_disable_action);
    struct task_struct *t = kthread_create(fire_ctx_once, nullptr, "late_disable");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, cpumask_next(raw_smp_processor_id(), cpu_online_mask));
    wake_up_process(t);
    KEXPECT(sleep_until([] { return atomic_read(&late.in_action) != 0; }, 60));
    atomic_set(&late.removing, 1);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!disable_event:te_test:te_test_flags"), 36);
    KEXPECT(sleep_until([] { return atomic_read(&late.done) != 0; }, 60));
    WRITE_ONCE(event_enable_trigger_hook, nullptr);
    kthread_stop(t);
    unsigned long flags = READ_ONCE(target->flags);
    KEXPECT(!(flags & (FTRACE_EVENT_FL_SOFT_MODE | FTRACE_EVENT_FL_SOFT_DISABLED)), "%lx",
            flags);
    int flags_type = te_type("te_test_flags");
    migrate_disable();
    drain_all();
    fire_flags(1);
    bool recorded = consume_mask(flags_type, [](struct trace_entry *) { return 0u; }) != 0;
    migrate_enable();
    KEXPECT_EQ(recorded, !!(flags & FTRACE_EVENT_FL_ENABLED), "%lx", flags);
}

// A stack trace runs after the commit: its record follows the event's.
// A snapshot swaps the buffer holding the records before it.
KTEST(trace_trigger, stacktrace_and_snapshot)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    KASSERT(trace_set_clr_event("te_test", "te_test_ctx", 1) == 0);
    int ctx_type = te_type("te_test_ctx");
    struct ftrace_event_file *file = te_file("te_test_ctx");
    KASSERT(file);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "stacktrace:1"), 12);
    KEXPECT(READ_ONCE(file->flags) & FTRACE_EVENT_FL_TRIGGER_COND);
    struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
    migrate_disable();
    int cpu = raw_smp_processor_id();
    drain_all();
    fire_ctx(1);
    fire_ctx(2);
    int order[4] = { -1, -1, -1, -1 }, n = 0;
    while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
        auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
        if ((ent->type == ctx_type || ent->type == TRACE_STACK) && n < 4)
            order[n++] = ent->type;
    }
    migrate_enable();
    KEXPECT_EQ(n, 3);
    KEXPECT(order[0] == ctx_type && order[1] == TRACE_STACK && order[2] == ctx_type,
            "%d %d %d", order[0], order[1], order[2]);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!stacktrace"), 11);
    KEXPECT(!(READ_ONCE(file->flags) & FTRACE_EVENT_FL_TRIGGER_COND));

    KEXPECT_EQ(write_exact(CTX_TRIGGER, "snapshot if seq == 9"), 20);
    struct trace_array *tr = top_trace_array();
    KEXPECT(tr->allocated_snapshot);
    migrate_disable();
    cpu = raw_smp_processor_id();
    drain_all();
    fire_ctx(7);
    fire_ctx(9);
    fire_ctx(8);
    unsigned live = consume_mask(ctx_type, ctx_seq), saved = 0;
    while (struct ring_buffer_event *ev = ring_buffer_consume(tr->max_buffer.buffer, cpu, nullptr,
                                                               nullptr)) {
        auto *ent = (struct trace_entry *)ring_buffer_event_data(ev);
        if (ent->type == ctx_type)
            saved |= 1u << ctx_seq(ent);
    }
    migrate_enable();
    KEXPECT(saved & bits(7), "%x", saved);
    KEXPECT(!(live & bits(7)) && (live & bits(8)), "%x", live);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!snapshot"), 9);
    write_text("/ktdbg/tracing/snapshot", "0");
    KEXPECT(!tr->allocated_snapshot);
}

// A "snapshot" command that is refused gives back the spare buffer its write
// made, and keeps one that was there before it.
KTEST(trace_trigger, a_refused_snapshot_command_keeps_no_buffer_it_made)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    struct trace_array *tr = top_trace_array();
    constexpr const char *SNAPSHOT = "/ktdbg/tracing/snapshot";
    write_text(SNAPSHOT, "0");
    KASSERT(!tr->allocated_snapshot);
    struct refused {
        const char *cmd;
        int ret;
    };
    static const refused cases[] = {
        { "snapshot:12x", -EINVAL },
        { "snapshot:99999999999", -ERANGE },
        { "snapshot:5 if seq ==", -EINVAL },
        { "snapshot if nosuchfield == 1", -EINVAL },
    };
    for (const refused &c : cases) {
        KEXPECT_EQ(write_exact(CTX_TRIGGER, c.cmd), (ssize_t)c.ret, "%s", c.cmd);
        KEXPECT(!tr->allocated_snapshot, "%s: the buffer stayed", c.cmd);
    }
    // A second snapshot trigger on the event after the buffer was given
    // back by the snapshot file: refused, and the buffer goes again.
    KASSERT(write_exact(CTX_TRIGGER, "snapshot") == 8);
    KEXPECT(tr->allocated_snapshot);
    write_text(SNAPSHOT, "0");
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "snapshot:3"), (ssize_t)-EEXIST);
    KEXPECT(!tr->allocated_snapshot);
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!snapshot"), 9);
    // A buffer the snapshot file made stays through a refused command.
    write_text(SNAPSHOT, "1");
    KASSERT(tr->allocated_snapshot);
    for (const refused &c : cases) {
        KEXPECT_EQ(write_exact(CTX_TRIGGER, c.cmd), (ssize_t)c.ret, "%s", c.cmd);
        KEXPECT(tr->allocated_snapshot, "%s: another's buffer went", c.cmd);
    }
    write_text(SNAPSHOT, "0");
    KEXPECT(!tr->allocated_snapshot);
}

// Triggers added and removed while every CPU fires the event, and an
// instance deleted with triggers on its events.
KTEST(trace_trigger, changed_while_every_cpu_fires)
{
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    static const char *const cmds[] = {
        "traceon if seq == 1", "enable_event:te_test:te_test_flags:3 if ctx == 2",
        "stacktrace:2 if seq > 8", "!traceon", "!enable_event:te_test:te_test_flags",
        "!stacktrace",
    };
    while_firing(__kt, [] {
        for (int i = 0; i < 24; i++)
            write_exact(CTX_TRIGGER, cmds[i % ARRAY_SIZE(cmds)]);
    });
    KEXPECT(trigger_text_is(HEADER));
    struct ftrace_event_file *flags = te_file("te_test_flags");
    KASSERT(flags);
    KEXPECT_EQ(atomic_read(&flags->sm_ref), 0);
    tracing_on();

    KASSERT(make_dir("/ktdbg/tracing/instances/tftrig") == 0);
    KEXPECT_EQ(write_exact("/ktdbg/tracing/instances/tftrig/events/te_test/te_test_ctx/trigger",
                           "enable_event:te_test:te_test_flags if seq == 1"),
               46);
    KEXPECT_EQ(write_exact("/ktdbg/tracing/instances/tftrig/events/te_test/te_test_ctx/filter",
                           "seq == 1"),
               8);
    fire_ctx(1);
    {
        kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktdbg/tracing/instances/tftrig")), 0);
    }
    // The global array's event never saw a trigger.
    KEXPECT_EQ(atomic_read(&te_file("te_test_ctx")->tm_ref), 0);
}

// --- The spare buffer against snapshots on other CPUs ------------------------------------

namespace {

constexpr const char *SNAPSHOT_FILE = "/ktdbg/tracing/snapshot";
constexpr const char *SIZE_FILE = "/ktdbg/tracing/buffer_size_kb";

// Small buffers for a case, so that making and freeing the spare one is
// quick; the size as it was afterwards. The spare one is freed first.
struct small_buffers {
    char old[32] = {};
    bool ok = false;
    small_buffers()
    {
        write_text(SNAPSHOT_FILE, "0");
        ok = read_text(SIZE_FILE, old, sizeof(old)) > 0 && write_text(SIZE_FILE, "16") == 2;
    }
    ~small_buffers()
    {
        write_text(SNAPSHOT_FILE, "0");
        if (old[0])
            write_text(SIZE_FILE, old);
    }
    small_buffers(const small_buffers &) = delete;
    small_buffers &operator=(const small_buffers &) = delete;
};

// Snapshot takers: each fires the event that carries a "snapshot" trigger
// and calls tracing_snapshot itself, and parks while the writer looks.
struct snap_race {
    atomic_t stop;
    atomic_t pause;
    atomic_t parked;
    atomic_t rounds;
    atomic_t exchanges;
};

int snapshot_taker(void *arg)
{
    auto *r = (struct snap_race *)arg;
    struct trace_array *tr = top_trace_array();
    unsigned seq = 0;
    while (!atomic_read(&r->stop)) {
        if (atomic_read(&r->pause)) {
            atomic_inc(&r->parked);
            while (atomic_read(&r->pause) && !atomic_read(&r->stop))
                msleep(1);
            atomic_dec(&r->parked);
            continue;
        }
        // A snapshot that found no buffer turned recording off.
        if (!tracing_is_on())
            tracing_on();
        preempt_disable();
        trace_te_test_ctx(raw_smp_processor_id(), 0, seq++ % 10);
        struct ring_buffer *before = READ_ONCE(tr->trace_buffer.buffer);
        tracing_snapshot();
        if (READ_ONCE(tr->trace_buffer.buffer) != before)
            atomic_inc(&r->exchanges);
        preempt_enable();
        atomic_inc(&r->rounds);
        // A pass through the scheduler ends the free's grace period soon.
        schedule();
    }
    return locking_ktest::wait_for_stop();
}

// The buffers as the last write of the snapshot file left them: the main
// one keeps its size, the spare one is as large or at the minimum.
bool snapshot_state_is(bool allocated, const unsigned long *full, unsigned long least)
{
    struct trace_array *tr = top_trace_array();
    mutex_guard g(&trace_types_lock);
    bool ok = tr->allocated_snapshot == allocated;
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask) {
        if (!full[cpu])
            continue;           // no buffer for a CPU that never came up
        unsigned long live = ring_buffer_size(tr->trace_buffer.buffer, cpu);
        unsigned long spare = ring_buffer_size(tr->max_buffer.buffer, cpu);
        if (live != full[cpu] || spare != (allocated ? full[cpu] : least)) {
            pr_info("cpu %d: main %lu (want %lu), spare %lu, allocated %d (want %d)\n", cpu,
                    live, full[cpu], spare, tr->allocated_snapshot, allocated);
            ok = false;
        }
    }
    return ok;
}

bool snapshot_file_says(bool allocated)
{
    static char buf[256];
    write_text(SNAPSHOT_FILE, "2");
    if (read_text(SNAPSHOT_FILE, buf, sizeof(buf)) <= 0)
        return false;
    return strstr(buf, allocated ? "* Snapshot is allocated *" : "* Snapshot is freed *");
}

} // namespace

// The snapshot file frees and allocates the spare buffer while snapshot
// triggers and kernel callers on every CPU exchange it: an exchange never
// meets a buffer being shrunk, and the file says what it was told.
KTEST(trace_trigger, snapshots_on_every_cpu_while_the_spare_buffer_comes_and_goes)
{
    // The four-CPU boot runs it.
    if (num_online_cpus() < 2)
        return;
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    struct trace_array *tr = top_trace_array();
    small_buffers small;
    KASSERT(small.ok);
    static unsigned long full[NR_CPUS];
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask)
        full[cpu] = ring_buffer_size(tr->trace_buffer.buffer, cpu);
    unsigned long least =
        ring_buffer_size(tr->max_buffer.buffer, cpumask_first(&tracing_buffer_mask));
    KASSERT(write_exact(CTX_TRIGGER, "snapshot") == 8);

    static struct snap_race r;
    atomic_set(&r.stop, 0);
    atomic_set(&r.pause, 0);
    atomic_set(&r.parked, 0);
    atomic_set(&r.rounds, 0);
    atomic_set(&r.exchanges, 0);
    struct task_struct *tasks[NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [](int, int c) {
        return kthread_create(snapshot_taker, &r, "snap_take/%d", c);
    });
    KASSERT(n > 1, "%d threads", n);
    locking_ktest::wake_all(tasks, n);
    int bad = 0;
    for (int round = 0; round < 12 && !bad; round++) {
        for (int one = 0; one < 2; one++) {
            int from = atomic_read(&r.rounds);
            KEXPECT_EQ(write_text(SNAPSHOT_FILE, one ? "1" : "0"), 1);
            // The takers ran beside the write (or right after it).
            KEXPECT(sleep_until_done(&r.rounds, from + n, &r.rounds));
            atomic_set(&r.pause, 1);
            KEXPECT(sleep_until_done(&r.parked, n, &r.rounds));
            if (!snapshot_state_is(one, full, least))
                bad++;
            atomic_set(&r.pause, 0);
        }
    }
    KEXPECT(!bad, "buffers not as the file was told");
    KEXPECT(atomic_read(&r.exchanges) > 0, "no exchange was made");
    atomic_set(&r.stop, 1);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT(snapshot_file_says(true));
    write_text(SNAPSHOT_FILE, "0");
    KEXPECT(snapshot_file_says(false) && snapshot_state_is(false, full, least));
    KEXPECT_EQ(write_exact(CTX_TRIGGER, "!snapshot"), 9);
}

namespace {

// Writers of a refused "snapshot" command, each making the spare buffer
// and giving it back, parking while the case looks: done[i] counts writer
// i's finished writes.
struct refuse_race {
    atomic_t stop;
    atomic_t pause;
    atomic_t parked;
    atomic_t refused;
    atomic_t done[NR_CPUS];
};

struct refuse_writer {
    struct refuse_race *r;
    int i;
};

int refused_snapshot_writer(void *arg)
{
    auto *w = (struct refuse_writer *)arg;
    struct refuse_race *r = w->r;
    while (!atomic_read(&r->stop)) {
        if (atomic_read(&r->pause)) {
            atomic_inc(&r->parked);
            while (atomic_read(&r->pause) && !atomic_read(&r->stop))
                msleep(1);
            atomic_dec(&r->parked);
            continue;
        }
        if (write_exact(CTX_TRIGGER, "snapshot:12x") == -EINVAL)
            atomic_inc(&r->refused);
        atomic_inc(&r->done[w->i]);
        schedule();
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

// Refused "snapshot" commands on every CPU but one: among themselves they
// leave no buffer behind; while the snapshot file frees it and a kernel user
// on the last CPU asks for it again, a buffer asked for after a command made
// it stays.
KTEST(trace_trigger, refused_snapshot_commands_on_every_cpu_keep_only_a_buffer_asked_for)
{
    // Two writers at least and the file's own CPU: the four-CPU boot.
    if (num_online_cpus() < 3)
        return;
    clean_events ce;
    KASSERT(ce.fs.ok(), "debugfs: %d", ce.fs.err);
    KASSERT(tracing_update_buffers() == 0);
    struct trace_array *tr = top_trace_array();
    small_buffers small;
    KASSERT(small.ok);
    static struct refuse_race r;
    static struct refuse_writer w[NR_CPUS];
    atomic_set(&r.stop, 0);
    atomic_set(&r.pause, 0);
    atomic_set(&r.parked, 0);
    atomic_set(&r.refused, 0);
    struct task_struct *tasks[NR_CPUS];
    int last = (int)cpumask_last(cpu_online_mask), n = 0, c;
    for_each_online_cpu(c) {
        if (c == last)
            break;
        atomic_set(&r.done[n], 0);
        w[n] = { &r, n };
        struct task_struct *t = kthread_create(refused_snapshot_writer, &w[n], "snap_refuse/%d", c);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned int)c);
        tasks[n++] = t;
    }
    set_cpus_allowed_ptr(current, cpumask_of(last));
    locking_ktest::wake_all(tasks, n);
    // Every writer's write that began after now has ended.
    static int from[NR_CPUS];
    auto all_wrote = [&] {
        for (int i = 0; i < n; i++)
            from[i] = atomic_read(&r.done[i]);
        for (int i = 0; i < n; i++)
            if (!sleep_until_done(&r.done[i], from[i] + 2, &r.done[i]))
                return false;
        return true;
    };

    // Among themselves, the last one to make the buffer gives it back.
    int kept = 0;
    for (int round = 0; round < 4; round++) {
        KEXPECT(sleep_until_done(&r.refused, atomic_read(&r.refused) + 10, &r.refused));
        atomic_set(&r.pause, 1);
        KEXPECT(sleep_until_done(&r.parked, n, &r.refused));
        if (READ_ONCE(tr->allocated_snapshot))
            kept++;
        atomic_set(&r.pause, 0);
    }
    KEXPECT(!kept, "a buffer nobody asked for stayed after %d of 4 rounds", kept);
    write_text(SNAPSHOT_FILE, "0");

    int lost = 0;
    for (int round = 0; round < 10; round++) {
        write_text(SNAPSHOT_FILE, "0");
        // Right after a command made the buffer, before it is refused: the
        // lock the command holds then is the one its refusal waits for.
        KEXPECT(spin_until([tr] { return READ_ONCE(tr->allocated_snapshot); }, 60));
        KEXPECT_EQ(tracing_alloc_snapshot(), 0);
        // A command that made the buffer before that request is over.
        KEXPECT(all_wrote());
        if (!READ_ONCE(tr->allocated_snapshot))
            lost++;
    }
    KEXPECT(!lost, "%d of 10 buffers asked for went", lost);
    atomic_set(&r.stop, 1);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    KEXPECT(tr->allocated_snapshot && snapshot_file_says(true));
    write_text(SNAPSHOT_FILE, "0");
    KEXPECT(!tr->allocated_snapshot && snapshot_file_says(false));
}
