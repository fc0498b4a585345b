// In-kernel tests of probe events. Kernel probe events: definitions with
// every kind of fetch argument on functions of this file, their records in
// "trace", the format file, the listing and the profile; refused
// definitions leave nothing behind; busy events are kept; hits from every
// CPU are counted. User probe events: refused definitions, generated names,
// and records at a test program's entry point.
#include <tovra/trace_probe.h>
#include <tovra/trace.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kallsyms.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <uapi/tovra/elf.h>
#include "../ktest/uprog.h"

using namespace ktest_fs;

struct tkp_obj {
    u32 v;
    u32 bits;
    struct tkp_obj *next;
};

extern "C" {
u32 tkp_word = 0x89abcdef;

// Probed only here; the compiler may not see through them.
noinline long tkp_target(long a, const char *s, struct tkp_obj *o)
{
    asm volatile("" : : "r"(s) : "memory");
    return a * 2 + (long)o->v;
}

noinline long tkp_stack_caller(long v)
{
    struct tkp_obj o = { 1, 0, nullptr };
    long r = tkp_target(v, "stack", &o);
    asm volatile("" : "+r"(r) : : "memory");
    return r;
}

noinline long tkp_smp_target(long v)
{
    asm volatile("" : "+r"(v) : : "memory");
    return v;
}
}

namespace {

constexpr const char *DBG = "/kttkp";
constexpr const char *EVENTS = "/kttkp/tracing/kprobe_events";
constexpr const char *PROFILE = "/kttkp/tracing/kprobe_profile";
constexpr const char *TRACE = "/kttkp/tracing/trace";
constexpr const char *UEVENTS = "/kttkp/tracing/uprobe_events";
constexpr const char *UPROFILE = "/kttkp/tracing/uprobe_profile";

struct tracing_dir {
    mounted_fs fs{ DBG, "debugfs" };
};

ssize_t write_file(const char *path, const char *text, int extra_flags = 0)
{
    return path_io(path, O_WRONLY | extra_flags, const_cast<char *>(text), strlen(text));
}

// The file read whole (a read may stop at a page), NUL-terminated.
ssize_t read_all(const char *path, char *buf, size_t len)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t r = 0;
    {
        kernel_ds ds;
        while (got < len - 1 &&
               (r = vfs_read(f, as_user_ptr(buf + got), len - 1 - got, &pos)) > 0)
            got += (size_t)r;
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    buf[got] = '\0';
    return r < 0 ? r : (ssize_t)got;
}

// Every definition removed and the trace emptied, also when a case fails.
struct clean_probes {
    clean_probes() { clear(); }
    ~clean_probes() { clear(); }
    static void clear()
    {
        write_file("/kttkp/tracing/events/enable", "0");
        write_file(EVENTS, "", O_TRUNC);
        write_file(UEVENTS, "", O_TRUNC);
        write_file(TRACE, "", O_TRUNC);
    }
};

// The profile's hit and miss counts of event, or false when it is not listed.
bool profile_of(const char *event, unsigned long *hits, unsigned long *misses)
{
    static char buf[4096];
    if (read_all(PROFILE, buf, sizeof(buf)) < 0)
        return false;
    for (char *line = buf; line && *line; ) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        char name[64];
        if (sscanf(line, "%63s %lu %lu", name, hits, misses) == 3 && !strcmp(name, event))
            return true;
        line = nl ? nl + 1 : nullptr;
    }
    return false;
}

} // namespace

// Entry and return probes with every fetch-argument kind and type: the
// records in "trace", the format file, the listing and the profile.
KTEST(trace_kprobe, every_fetch_argument)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    char def[512];
    snprintf(def, sizeof(def),
             "p:tkp/ent tkp_target a=$stack1 s=+0($stack2):string o=+0($stack3):u16 "
             "bits=+4($stack3):b4@4/32 neg=$stack1:s8 wide=$stack1:s64 sym=@tkp_smp_target:u8 "
             "symoff=@tkp_smp_target+1:u16 mem=@0x%lx:u32 nxt=+0(+8($stack3)):x32 sp=$stack "
             "miss=+0(+8(+8($stack3))):string\n"
             "r:tkp/ret tkp_target rv=$retval rvs=$retval:s32 rv64=$retval:u64\n",
             (unsigned long)&tkp_word);
    // "x32" is no type: the first line stands alone.
    KEXPECT_EQ(write_file(EVENTS, def), -EINVAL);
    char *x = strstr(def, ":x32");
    memcpy(x, ":u32", 4);
    KASSERT(write_file(EVENTS, def) == (ssize_t)strlen(def));
    KASSERT(write_file("/kttkp/tracing/events/tkp/enable", "1") == 1);

    static struct tkp_obj last = { 7, 0, nullptr };
    static struct tkp_obj obj = { 0xbeef, 0xa5, &last };
    KEXPECT_EQ(tkp_target(-3, "kstr", &obj), -6 + 0xbeef);
    KASSERT(write_file("/kttkp/tracing/events/tkp/enable", "0") == 1);

    char *text = (char *)vmalloc(16384);
    KASSERT(text);
    KASSERT(read_all(TRACE, text, 16384) > 0);
    const char *ent = strstr(text, "ent: (tkp_target+0x0/");
    KASSERT(ent, "%s", text);
    KEXPECT(strstr(ent, ") a=0xfffffffd s=\"kstr\" o=0xbeef bits=0xa neg=-3 wide=4294967293"
                         " sym=0x55 symoff=0xe589 mem=0x89abcdef nxt=0x7 sp=0x"),
            "%.300s", ent);
    KEXPECT(strstr(ent, " miss=(fault)\n"), "%.300s", ent);
    KEXPECT(strstr(text, "ret: (") && strstr(text, " <- tkp_target) rv=0xbee9 rvs=48873"
                                                   " rv64=0xbee9\n"),
            "%s", text);

    KASSERT(read_all("/kttkp/tracing/events/tkp/ent/format", text, 16384) > 0);
    const char *fields[] = {
        "field:unsigned long __probe_ip;\toffset:16;\tsize:4;\tsigned:0;",
        "field:u32 a;\toffset:20;\tsize:4;\tsigned:0;",
        "field:__data_loc char[] s;\toffset:24;\tsize:4;\tsigned:1;",
        "field:u16 o;\toffset:28;\tsize:2;\tsigned:0;",
        "field:u32 bits;\toffset:30;\tsize:4;\tsigned:0;",
        "field:s8 neg;\toffset:34;\tsize:1;\tsigned:1;",
        "field:s64 wide;\toffset:35;\tsize:8;\tsigned:1;",
        "print fmt: \"(%lx) a=0x%x s=\\\"%s\\\" o=0x%x bits=0x%x neg=%d wide=%Ld",
        "\", REC->__probe_ip, REC->a, __get_str(s), REC->o, REC->bits, REC->neg, REC->wide,",
    };
    for (const char *f : fields)
        KEXPECT(strstr(text, f), "%s not in:\n%s", f, text);
    KASSERT(read_all("/kttkp/tracing/events/tkp/ret/format", text, 16384) > 0);
    KEXPECT(strstr(text, "field:unsigned long __probe_func;\toffset:16;") &&
                strstr(text, "field:unsigned long __probe_ret_ip;\toffset:20;") &&
                strstr(text, "field:u32 rv;\toffset:24;") &&
                strstr(text, "REC->__probe_func, REC->__probe_ret_ip, REC->rv, REC->rvs"),
            "%s", text);

    KASSERT(read_all(EVENTS, text, 16384) > 0);
    KEXPECT(strstr(text, "p:tkp/ent tkp_target a=$stack1 s=+0($stack2):string o=+0($stack3):u16 "
                         "bits=+4($stack3):b4@4/32 neg=$stack1:s8"),
            "%s", text);
    KEXPECT(strstr(text, "\nr:tkp/ret tkp_target rv=$retval rvs=$retval:s32 rv64=$retval:u64\n"),
            "%s", text);
    unsigned long hits = 0, misses = 1;
    KEXPECT(profile_of("ent", &hits, &misses) && hits == 1 && misses == 0, "%lu %lu", hits,
            misses);
    KEXPECT(profile_of("ret", &hits, &misses) && hits == 1 && misses == 0, "%lu %lu", hits,
            misses);
    // Disabled, the probes stay defined and count nothing.
    tkp_target(1, "x", &obj);
    KEXPECT(profile_of("ent", &hits, &misses) && hits == 1, "%lu", hits);
    vfree(text);
}

// Refused definitions: the error, and nothing listed or under events/.
KTEST(trace_kprobe, refused_definitions)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    unsigned long size = 0, off = 0;
    KASSERT(kallsyms_lookup_size_offset((unsigned long)tkp_target, &size, &off) && size > 2);
    char past[64], inside[64];
    snprintf(past, sizeof(past), "p:tkp/past tkp_target+%lu", size);
    // push %ebp, then the two bytes of mov %esp,%ebp.
    KASSERT(((const u8 *)tkp_target)[0] == 0x55 && ((const u8 *)tkp_target)[1] == 0x89);
    snprintf(inside, sizeof(inside), "p:tkp/inside tkp_target+2");
    static const struct { const char *def; int ret; } fixed[] = {
        { "x tkp_target", -EINVAL },
        { "p:/e tkp_target", -EINVAL },
        { "p:tkp/ tkp_target", -EINVAL },
        { "p:1bad tkp_target", -EINVAL },
        { "p:tkp/e", -EINVAL },
        { "-", -EINVAL },
        { "-:tkp/nosuch", -ENOENT },
        { "r 4096", -EINVAL },
        { "r tkp_target+4", -EINVAL },
        { "p 0x12zz", -EINVAL },
        { "p tkp_target+zz", -EINVAL },
        { "p:tkp/e no_such_function_here", -ENOENT },
        { "p:tkp/e tkp_target a=$stack1 a=$stack2", -EINVAL },
        { "p:tkp/e tkp_target common_pid=$stack1", -EINVAL },
        { "p:tkp/e tkp_target __probe_ip=$stack1", -EINVAL },
        { "p:tkp/e tkp_target 1a=$stack1", -EINVAL },
        { "p:tkp/e tkp_target x=$retval", -EINVAL },
        { "p:tkp/e tkp_target x=+8$stack1", -EINVAL },
        { "p:tkp/e tkp_target x=$stack2049", -EINVAL },
        { "p:tkp/e tkp_target x=$stack:u64", -EINVAL },
        { "p:tkp/e tkp_target x=@+4", -EINVAL },
        { "p:tkp/e tkp_target x=+0(+0(+0(+0(+0(+0(+0(+0(+0($stack1))))))))):u8", -EINVAL },
        { "p:tkp/e tkp_target x=$stack1:b4@30/32", -EINVAL },
        { "p kt_nomod:func", -EINVAL },
    };
    static char text[1024];
    struct { const char *def; int ret; } cases[ARRAY_SIZE(fixed) + 2];
    for (size_t i = 0; i < ARRAY_SIZE(fixed); i++)
        cases[i] = { fixed[i].def, fixed[i].ret };
    cases[ARRAY_SIZE(fixed)] = { past, -EINVAL };
    cases[ARRAY_SIZE(fixed) + 1] = { inside, -EINVAL };
    for (auto &c : cases) {
        KEXPECT_EQ(write_file(EVENTS, c.def), c.ret, "%s", c.def);
        KEXPECT(read_all(EVENTS, text, sizeof(text)) == 0, "%s left %s", c.def, text);
        struct file *f = filp_open("/kttkp/tracing/events/tkp", O_RDONLY, 0);
        KEXPECT(IS_ERR(f), "%s left events/tkp", c.def);
        if (!IS_ERR(f))
            filp_close(f, nullptr);
    }
    // A module's function before the module: defined, waiting for it.
    KEXPECT_EQ(write_file(EVENTS, "p:tkp/later kt_nomod:func x=$stack1"), 35);
    KEXPECT(read_all(EVENTS, text, sizeof(text)) > 0 &&
                !strcmp(text, "p:tkp/later kt_nomod:func x=$stack1\n"),
            "%s", text);
    // Generated names, and a second definition of a name replaces the first.
    KEXPECT_EQ(write_file(EVENTS, "p tkp_target\nr tkp_target\np:tkp/later tkp_target+1\n"), 51);
    KEXPECT(read_all(EVENTS, text, sizeof(text)) > 0 &&
                !strcmp(text, "p:kprobes/p_tkp_target_0 tkp_target\n"
                              "r:kprobes/r_tkp_target_0 tkp_target\n"
                              "p:tkp/later tkp_target+1\n"),
            "%s", text);
}

// An enabled event is neither deleted nor truncated away; disabled it goes.
KTEST(trace_kprobe, busy_events_are_kept)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    KASSERT(write_file(EVENTS, "p:tkp/a tkp_target\np:tkp/b tkp_target v=$stack1\n") == 48);
    KASSERT(write_file("/kttkp/tracing/events/tkp/b/enable", "1") == 1);
    KEXPECT_EQ(write_file(EVENTS, "-:tkp/b"), -EBUSY);
    KEXPECT_EQ(write_file(EVENTS, "p:tkp/b tkp_target"), -EBUSY);
    KEXPECT_EQ(write_file(EVENTS, "", O_TRUNC), -EBUSY);
    char text[512];
    KEXPECT(read_all(EVENTS, text, sizeof(text)) > 0 &&
                !strcmp(text, "p:tkp/a tkp_target\np:tkp/b tkp_target v=$stack1\n"),
            "%s", text);
    static struct tkp_obj obj = { 1, 0, nullptr };
    tkp_target(5, "", &obj);
    unsigned long hits = 0, misses = 0;
    KEXPECT(profile_of("a", &hits, &misses) && hits == 0, "a %lu", hits);
    KEXPECT(profile_of("b", &hits, &misses) && hits == 1, "b %lu", hits);
    KASSERT(write_file("/kttkp/tracing/events/tkp/b/enable", "0") == 1);
    KEXPECT_EQ(write_file(EVENTS, "-:tkp/b"), 7);
    KEXPECT_EQ(write_file(EVENTS, "-:tkp/b"), -ENOENT);
    KEXPECT(read_all(EVENTS, text, sizeof(text)) > 0 && !strcmp(text, "p:tkp/a tkp_target\n"),
            "%s", text);
    KEXPECT_EQ(write_file(EVENTS, "", O_TRUNC), 0);
    KEXPECT_EQ(read_all(EVENTS, text, sizeof(text)), 0);
    struct file *f = filp_open("/kttkp/tracing/events/tkp", O_RDONLY, 0);
    KEXPECT(IS_ERR(f));
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    // The probe is gone from the code too.
    tkp_target(5, "", &obj);
}

namespace {

constexpr int SMP_CALLS = 300;
atomic_t smp_calls;

int smp_caller(void *arg)
{
    long v = (long)arg;
    for (int i = 0; i < SMP_CALLS; i++) {
        tkp_smp_target(v);
        atomic_inc(&smp_calls);
    }
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

// Threads on every CPU hit one probe, started after it is armed: every hit
// is counted and recorded with its argument.
KTEST(trace_kprobe, hits_from_every_cpu)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    KASSERT(write_file(EVENTS, "p:tkp/smp tkp_smp_target v=$stack1:s32") == 38);
    KASSERT(write_file("/kttkp/tracing/events/tkp/smp/enable", "1") == 1);
    struct task_struct *tasks[NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [](int i, int) {
        return kthread_create(smp_caller, (void *)(long)(i + 1), "tkp_smp/%d", i);
    });
    KASSERT(n > 0);
    atomic_set(&smp_calls, 0);
    locking_ktest::wake_all(tasks, n);
    // A thread stopped before it ran would never call.
    KEXPECT(sleep_until_done(&smp_calls, n * SMP_CALLS, &smp_calls));
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KASSERT(write_file("/kttkp/tracing/events/tkp/smp/enable", "0") == 1);
    unsigned long hits = 0, misses = 1;
    KEXPECT(profile_of("smp", &hits, &misses) && hits == (unsigned long)(n * SMP_CALLS) &&
                misses == 0,
            "%lu %lu of %d", hits, misses, n * SMP_CALLS);
    size_t len = 128 * 1024;
    char *text = (char *)vmalloc(len);
    KASSERT(text);
    KASSERT(read_all(TRACE, text, len) > 0);
    int seen[NR_CPUS + 1] = {};
    for (const char *p = text; (p = strstr(p, "smp: (tkp_smp_target+0x0/")); p++) {
        const char *v = strstr(p, ") v=");
        long val = v ? simple_strtol(v + 4, nullptr, 10) : 0;
        if (val >= 1 && val <= n)
            seen[val]++;
    }
    for (int i = 1; i <= n; i++)
        KEXPECT_EQ(seen[i], SMP_CALLS, "thread %d", i);
    vfree(text);
}

namespace {

struct arming_race {
    struct task_struct *t;
    atomic_t done;
    bool enabled_in_window;
};
arming_race arm_race;

int enable_arm_event(void *)
{
    write_file("/kttkp/tracing/events/tkp/arm/enable", "1");
    atomic_set(&arm_race.done, 1);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

// The event exists, its probe is not registered with the core yet: a second
// writer enables the event now.
void enable_while_arming(const char *event)
{
    if (strcmp(event, "arm"))
        return;
    trace_kprobe_arming_hook = nullptr;
    struct task_struct *t = kthread_run(enable_arm_event, nullptr, "tkp_arm");
    if (IS_ERR(t))
        return;
    get_task_struct(t);
    arm_race.t = t;
    locking_ktest::wait_until_blocked_on_or_done(t, &event_mutex.lock, &arm_race.done);
    arm_race.enabled_in_window = atomic_read(&arm_race.done);
}

} // namespace

// An enable that comes while a definition is being registered with the
// probe core waits for it; the probe is armed and fires.
KTEST(trace_kprobe, enabled_while_registering)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    arm_race.t = nullptr;
    arm_race.enabled_in_window = false;
    atomic_set(&arm_race.done, 0);
    trace_kprobe_arming_hook = enable_while_arming;
    ssize_t w = write_file(EVENTS, "p:tkp/arm tkp_smp_target");
    trace_kprobe_arming_hook = nullptr;
    KASSERT(arm_race.t, "the hook did not start the enabling thread");
    KEXPECT(sleep_until([] { return atomic_read(&arm_race.done) != 0; }, 60));
    kthread_stop(arm_race.t);
    put_task_struct(arm_race.t);
    KEXPECT_EQ(w, 24);
    KEXPECT(!arm_race.enabled_in_window, "the event was enabled while its probe was registered");
    tkp_smp_target(1);
    unsigned long hits = 0, misses = 0;
    KEXPECT(profile_of("arm", &hits, &misses) && hits == 1, "hits %lu", hits);
    write_file("/kttkp/tracing/events/tkp/arm/enable", "0");
}

namespace {

constexpr const char *UTARGET = "/bin/uprobe_target";

// The file offset of the program's entry point, through its load segments;
// -1 when not found.
long entry_offset(const char *path)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return -1;
    long off = -1;
    Elf32_Ehdr eh;
    Elf32_Phdr ph;
    if (kernel_read(f, 0, (char *)&eh, sizeof(eh)) == (int)sizeof(eh) &&
        eh.e_phentsize == sizeof(ph) && eh.e_phnum <= 32)
        for (unsigned i = 0; i < eh.e_phnum && off < 0; i++)
            if (kernel_read(f, eh.e_phoff + i * sizeof(ph), (char *)&ph, sizeof(ph)) ==
                    (int)sizeof(ph) &&
                ph.p_type == PT_LOAD && eh.e_entry >= ph.p_vaddr &&
                eh.e_entry < ph.p_vaddr + ph.p_filesz)
                off = (long)(eh.e_entry - ph.p_vaddr + ph.p_offset);
    filp_close(f, nullptr);
    return off;
}

} // namespace

// Refused user probe definitions leave nothing; generated names start with
// "p_" for return probes too, so the second replaces the first.
KTEST(trace_uprobe, definitions)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    // Each refusal says why: every fault of the probe point with one line.
    constexpr const char *POINT = "Failed to parse address or file.\n";
    static const struct { const char *def; int ret; const char *says; } cases[] = {
        { "x /bin/uprobe_target:0x10", -EINVAL,
          "Probe definition must be started with 'p', 'r' or '-'.\n" },
        { "p /bin/uprobe_target", -EINVAL, POINT },
        { "p 0x4f0", -EINVAL, "probe point must be have a filename.\n" },
        { "p", -EINVAL, "Probe point is not specified.\n" },
        { "p /bin:0x10", -EINVAL, POINT },
        { "p /no/such/file:0x10", -ENOENT, POINT },
        { "p /bin/uprobe_target:0x7fffffff", -EINVAL, POINT },
        { "p /bin/uprobe_target:zz", -EINVAL, POINT },
        { "p /bin/uprobe_target:0x10 x=@ut_leaf", -EINVAL, "Parse error at argument[0]. (-22)\n" },
        { "p /bin/uprobe_target:0x10 x=$retval", -EINVAL, "Parse error at argument[0]. (-22)\n" },
        { "p /bin/uprobe_target:0x10 common_pid=%ax", -EINVAL,
          "Argument[0] name 'common_pid" },
        { "p:1up /bin/uprobe_target:0x10", -EINVAL, "Failed to allocate trace_uprobe.(-22)\n" },
        { "-:uprobes/nosuch", -ENOENT, "Event uprobes/nosuch doesn't exist.\n" },
    };
    static char text[4096];
    for (auto &c : cases) {
        ktest_console_capture cap;
        KEXPECT_EQ(write_file(UEVENTS, c.def), c.ret, "%s", c.def);
        const char *said = cap.finish();
        KEXPECT(strstr(said, c.says) != nullptr, "%s said: %s", c.def, said);
        KEXPECT(read_all(UEVENTS, text, sizeof(text)) == 0, "%s left %s", c.def, text);
    }
    KEXPECT_EQ(write_file(UEVENTS, "p /bin/uprobe_target:0x10 x=@+0x10 s=$stack3:s16"), 48);
    KEXPECT(read_all(UEVENTS, text, sizeof(text)) > 0 &&
                !strcmp(text, "p:uprobes/p_uprobe_0x10 /bin/uprobe_target:0x00000010 x=@+0x10"
                              " s=$stack3:s16\n"),
            "%s", text);
    KEXPECT_EQ(write_file(UEVENTS, "r /bin/uprobe_target:0x10"), 25);
    KEXPECT(read_all(UEVENTS, text, sizeof(text)) > 0 &&
                !strcmp(text, "r:uprobes/p_uprobe_0x10 /bin/uprobe_target:0x00000010\n"),
            "%s", text);
    KEXPECT(read_all("/kttkp/tracing/events/uprobes/p_uprobe_0x10/format", text,
                     sizeof(text)) > 0 &&
                strstr(text, "field:unsigned long __probe_ret_ip;\toffset:20;"),
            "%s", text);
    KEXPECT_EQ(write_file(UEVENTS, "-:p_uprobe_0x10"), 15);
    KEXPECT_EQ(read_all(UEVENTS, text, sizeof(text)), 0);
}

// A probe at the program's entry point: the arguments from its initial
// stack (the argument count and strings), the file's first word through a
// file offset, a fault, the profile; disabled, it records nothing.
KTEST(trace_uprobe, records_at_program_entry)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    long off = entry_offset(UTARGET);
    KASSERT(off > 0);
    char def[256];
    snprintf(def, sizeof(def),
             "p:tup/start %s:0x%lx argc=$stack0 arg0=+0($stack1):string "
             "arg1=+0($stack2):string magic=@+0:u32 high=@+1:b4@4/8 none=+0($stack4):string",
             UTARGET, off);
    KASSERT(write_file(UEVENTS, def) == (ssize_t)strlen(def));
    KASSERT(write_file("/kttkp/tracing/events/tup/start/enable", "1") == 1);
    // Two arrays may not both enable it.
    const char *const argv[] = { "uprobe_target", "calls", "1", nullptr };
    struct uprog_result r = uprog_run("uprobe_target", argv, nullptr);
    KEXPECT(r.error == 0 && r.status == 0, "%d %d", r.error, r.status);
    KASSERT(write_file("/kttkp/tracing/events/tup/start/enable", "0") == 1);
    r = uprog_run("uprobe_target", argv, nullptr);
    KEXPECT(r.error == 0 && r.status == 0, "%d %d", r.error, r.status);

    char *text = (char *)vmalloc(16384);
    KASSERT(text);
    KASSERT(read_all(TRACE, text, 16384) > 0);
    const char *line = strstr(text, "start: (0x");
    KASSERT(line, "%s", text);
    KEXPECT(strstr(line, ") argc=0x3 arg0=\"uprobe_target\" arg1=\"calls\" magic=0x464c457f"
                         " high=0x4 none=(fault)\n"),
            "%.300s", line);
    KEXPECT(!strstr(line + 1, "start: (0x"), "two records: %s", text);
    KASSERT(read_all(UPROFILE, text, 16384) > 0);
    KEXPECT(strstr(text, "  /bin/uprobe_target start ") && strstr(text, " 1\n"), "%s", text);
    vfree(text);
}

// A probe event takes filters like every event: on a number, on a string
// argument, and a bad expression is refused.
KTEST(trace_kprobe, filtered_records)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    KASSERT(write_file(EVENTS, "p:tkp/f tkp_target a=$stack1:s32 s=+0($stack2):string\n") == 54);
    const char *filter = "/kttkp/tracing/events/tkp/f/filter";
    KEXPECT_EQ(write_file(filter, "a > 2 && s != \"skip\""), 20);
    KEXPECT(write_file(filter, "a > ") < 0);
    KEXPECT_EQ(write_file(filter, "a > 2 && s != \"skip\""), 20);
    KASSERT(write_file("/kttkp/tracing/events/tkp/f/enable", "1") == 1);
    static struct tkp_obj obj = { 0, 0, nullptr };
    const struct { long a; const char *s; } calls[] = {
        { 1, "low" }, { 3, "kept" }, { 4, "skip" }, { -5, "negative" }, { 9, "also" },
    };
    for (auto &c : calls)
        tkp_target(c.a, c.s, &obj);
    KASSERT(write_file("/kttkp/tracing/events/tkp/f/enable", "0") == 1);
    char *text = (char *)vmalloc(16384);
    KASSERT(text);
    KASSERT(read_all(TRACE, text, 16384) > 0);
    int n = 0;
    for (const char *p = text; (p = strstr(p, " f: (")); p++)
        n++;
    KEXPECT_EQ(n, 2, "%s", text);
    KEXPECT(strstr(text, "a=3 s=\"kept\"\n") && strstr(text, "a=9 s=\"also\"\n"), "%s", text);
    unsigned long hits = 0, misses = 0;
    KEXPECT(profile_of("f", &hits, &misses) && hits == 5, "%lu", hits);
    vfree(text);
}

// With "stacktrace" on, a kernel probe event's record is followed by a
// stack record with the probed function and then its caller. (The walker
// keeps the frames below the registers it is given too: the handler's.)
KTEST(trace_kprobe, stack_trace_of_the_probed_code)
{
    tracing_dir d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    clean_probes clean;
    KASSERT(write_file(EVENTS, "p:tkp/st tkp_target\n") > 0);
    const char *options = "/kttkp/tracing/trace_options";
    KASSERT(write_file("/kttkp/tracing/events/tkp/st/enable", "1") == 1);
    KASSERT(write_file(options, "stacktrace") > 0);
    tkp_stack_caller(3);
    write_file(options, "nostacktrace");
    KASSERT(write_file("/kttkp/tracing/events/tkp/st/enable", "0") == 1);
    char *text = (char *)vmalloc(16384);
    KASSERT(text);
    KASSERT(read_all(TRACE, text, 16384) > 0);
    const char *hit = strstr(text, " st: (");
    KASSERT(hit, "%.400s", text);
    const char *stack = strstr(hit, "<stack trace>\n");
    KASSERT(stack, "%.600s", hit);
    // The record's frames: the lines up to the next record.
    const char *next = stack + 14;
    while (!strncmp(next, " => ", 4)) {
        const char *nl = strchr(next, '\n');
        if (!nl)
            break;
        next = nl + 1;
    }
    size_t len = (size_t)(next - stack);
    static char frames[1024];
    len = len < sizeof(frames) - 1 ? len : sizeof(frames) - 1;
    memcpy(frames, stack, len);
    frames[len] = '\0';
    // One line in the messages.
    for (char *c = frames; *c; c++)
        if (*c == '\n')
            *c = '|';
    const char *probed = strstr(frames, "=> tkp_target|");
    const char *caller = strstr(frames, "=> tkp_stack_caller|");
    KEXPECT(probed && caller && probed < caller, "%s", frames);
    vfree(text);
}
