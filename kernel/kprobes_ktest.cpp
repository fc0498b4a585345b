// The kprobes core on real kernel functions: probes, return probes and
// jump probes on the open and getpid calls, the registration rules, several
// probes on one address, disabling and global disarming with the debugfs
// files, probes hit from interrupt context, a probe removed while other CPUs
// run through it, and probes on a departing module's code.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pause_point.h>
#include <tovra/completion.h>
#include <tovra/sched_clock.h>
#include <tovra/stop_machine.h>
#include <tovra/kprobes.h>
#include <tovra/kallsyms.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/hardirq.h>
#include <tovra/percpu.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/vmalloc.h>
#include <tovra/extable.h>
#include <uapi/tovra/elf.h>

using namespace ktest_fs;

namespace {

constexpr const char *DBG = "/ktkprobes";
constexpr const char *LIST = "/ktkprobes/kprobes/list";
constexpr const char *ENABLED = "/ktkprobes/kprobes/enabled";

kprobe_opcode_t *sym(const char *name)
{
    return (kprobe_opcode_t *)kallsyms_lookup_name(name);
}

// Opens "/" through the open call with flags: the descriptor is closed.
long open_root(int flags)
{
    static char root[] = "/";
    long fd;
    {
        kernel_ds ds;
        fd = do_sys_open(AT_FDCWD, as_user_ptr((const char *)root), flags, 0);
    }
    if (fd >= 0)
        sys_close((unsigned int)fd);
    return fd;
}

// The order handlers ran in, as letters.
char order[16];
int order_len;
void ran(char c)
{
    if (order_len < (int)sizeof(order) - 1)
        order[order_len++] = c;
    order[order_len] = 0;
}
void order_reset()
{
    order_len = 0;
    order[0] = 0;
}

int pre_a(struct kprobe *, struct pt_regs *) { ran('a'); return 0; }
int pre_b(struct kprobe *, struct pt_regs *) { ran('b'); return 0; }
void post_a(struct kprobe *, struct pt_regs *, unsigned long) { ran('A'); }
int brk_x(struct kprobe *, struct pt_regs *) { return 0; }

// The jump probe's view of the open call's arguments.
struct {
    int dfd;
    unsigned long filename;
    int flags;
    int hits;
} jseen;

long jp_do_sys_open(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
    jseen.dfd = dfd;
    jseen.filename = filename.addr();
    jseen.flags = flags;
    jseen.hits++;
    ran('j');
    jprobe_return();
    return 0;
}

struct {
    int hits;
    long ax;
    kprobe_opcode_t *ret_addr;
    unsigned long entry_stamp;  // what the entry handler left in the instance
    unsigned long entries;
} rseen;

struct rp_data {
    unsigned long stamp;
};

int rp_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    ((rp_data *)ri->data)->stamp = 0x5eed0000ul + ++rseen.entries;
    return 0;
}

int rp_handler(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    rseen.hits++;
    rseen.ax = (long)regs->ax;
    rseen.ret_addr = ri->ret_addr;
    rseen.entry_stamp = ((rp_data *)ri->data)->stamp;
    return 0;
}

} // namespace

KTEST(kprobes, probe_jprobe_and_kretprobe_on_open_and_getpid_report_hits)
{
    struct kprobe kp = {};
    kp.symbol_name = "do_sys_open";
    kp.pre_handler = pre_a;
    kp.post_handler = post_a;
    struct jprobe jp = {};
    jp.kp.symbol_name = "do_sys_open";
    jp.entry = (void *)jp_do_sys_open;
    KASSERT(register_kprobe(&kp) == 0);
    KASSERT(register_jprobe(&jp) == 0);
    KEXPECT_EQ(kp.addr, sym("do_sys_open"));

    order_reset();
    jseen = {};
    long fd = open_root(O_RDONLY | O_CLOEXEC);
    KEXPECT(fd >= 0, "%ld", fd);
    // The jump probe carries a break handler, so it runs last; the
    // step and the post handler follow.
    KEXPECT(!strcmp(order, "ajA"), "%s", order);
    KEXPECT_EQ(jseen.hits, 1);
    KEXPECT_EQ(jseen.dfd, AT_FDCWD);
    KEXPECT_EQ(jseen.flags, O_RDONLY | O_CLOEXEC);
    KEXPECT(jseen.filename != 0);
    unregister_jprobe(&jp);
    unregister_kprobe(&kp);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT_EQ(order_len, 0);
    KEXPECT_EQ(*sym("do_sys_open"), kp.opcode);

    struct kretprobe rp = {};
    rp.kp.symbol_name = "sys_getpid";
    rp.handler = rp_handler;
    rp.entry_handler = rp_entry;
    rp.data_size = sizeof(rp_data);
    KASSERT(register_kretprobe(&rp) == 0);
    rseen = {};
    for (int i = 1; i <= 3; i++) {
        long pid = sys_getpid();
        KEXPECT_EQ(rseen.hits, i);
        KEXPECT_EQ(rseen.ax, pid);
        KEXPECT_EQ(rseen.entry_stamp, 0x5eed0000ul + (unsigned long)i);
    }
    KEXPECT(rseen.ret_addr && rseen.ret_addr != (kprobe_opcode_t *)kretprobe_trampoline &&
            kernel_text_address((unsigned long)rseen.ret_addr));
    KEXPECT_EQ(rp.nmissed, 0);
    unregister_kretprobe(&rp);
    sys_getpid();
    KEXPECT_EQ(rseen.hits, 3);
}

namespace {

int nested_outer(struct kretprobe_instance *, struct pt_regs *) { ran('O'); return 0; }
int nested_inner(struct kretprobe_instance *, struct pt_regs *) { ran('I'); return 0; }

} // namespace

KTEST(kprobes, nested_return_probes_return_in_order)
{
    struct kretprobe outer = {}, inner = {};
    outer.kp.symbol_name = "do_sys_open";
    outer.handler = nested_outer;
    inner.kp.symbol_name = "do_filp_open";
    inner.handler = nested_inner;
    struct kretprobe *rps[] = {&outer, &inner};
    KASSERT(register_kretprobes(rps, 2) == 0);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT(!strcmp(order, "IO"), "%s", order);
    unregister_kretprobes(rps, 2);
    KEXPECT_EQ(outer.nmissed + inner.nmissed, 0);
}

KTEST(kprobes, registration_refuses_what_cannot_be_probed)
{
    static int some_data;
    struct {
        const char *what;
        kprobe_opcode_t *addr;
        const char *symbol;
        unsigned int offset;
        int err;
    } cases[] = {
        {"address and symbol", sym("do_sys_open"), "do_sys_open", 0, -EINVAL},
        {"neither", nullptr, nullptr, 0, -EINVAL},
        {"unknown symbol", nullptr, "kprobes_no_such_function", 0, -ENOENT},
        {"preempt_schedule", nullptr, "preempt_schedule", 0, -EINVAL},
        {"a probe handler itself", (kprobe_opcode_t *)register_kprobe, nullptr, 0, -EINVAL},
        {"the breakpoint trap", nullptr, "do_int3", 0, -EINVAL},
        {"the die chain the trap walks", nullptr, "notify_die", 0, -EINVAL},
        {"the notifier walk", nullptr, "notifier_call_chain", 0, -EINVAL},
        {"the single-step trap", nullptr, "do_debug", 0, -EINVAL},
        {"the patcher's trap", nullptr, "poke_int3_handler", 0, -EINVAL},
        {"the text patcher", nullptr, "text_poke", 0, -EINVAL},
        {"the patcher that waits for every CPU", nullptr, "text_poke_sync", 0, -EINVAL},
        {"data", (kprobe_opcode_t *)&some_data, nullptr, 0, -EINVAL},
    };
    for (auto &c : cases) {
        struct kprobe kp = {};
        kp.addr = c.addr;
        kp.symbol_name = c.symbol;
        kp.offset = c.offset;
        KEXPECT_EQ(register_kprobe(&kp), c.err, "%s", c.what);
    }
    // The fault paths may be probed.
    static const char *const allowed[] = { "do_page_fault", "__do_page_fault",
                                           "do_general_protection", "fixup_exception" };
    for (const char *name : allowed) {
        struct kprobe kp = {};
        kp.symbol_name = name;
        int err = register_kprobe(&kp);
        KEXPECT_EQ(err, 0, "%s", name);
        if (err == 0)
            unregister_kprobe(&kp);
    }
    struct kprobe kp = {};
    kp.symbol_name = "do_sys_open";
    KASSERT(register_kprobe(&kp) == 0);
    kp.symbol_name = nullptr;   // the address is resolved now
    KEXPECT_EQ(register_kprobe(&kp), -EINVAL);
    unregister_kprobe(&kp);

    // The blacklists' addresses come from the link: each must be what a
    // lookup by name gives (0 for a name the kernel lacks), in table order.
    for (struct kprobe_blackpoint *kb = kprobe_blacklist; kb->name; kb++)
        KEXPECT_EQ(kb->start_addr, kallsyms_lookup_name(kb->name), "%s", kb->name);
    for (struct kretprobe_blackpoint *kb = kretprobe_blacklist; kb->name; kb++)
        KEXPECT_EQ((unsigned long)kb->addr, kallsyms_lookup_name(kb->name), "%s", kb->name);

    // The return-probe blacklist.
    struct kretprobe rp = {};
    rp.kp.symbol_name = "__switch_to";
    KEXPECT_EQ(register_kretprobe(&rp), -EINVAL);
    KEXPECT_EQ(register_kprobes(nullptr, 0), -EINVAL);
    KEXPECT_EQ(register_jprobes(nullptr, 0), -EINVAL);
    // A jump probe's entry must be a function's start.
    struct jprobe jp = {};
    jp.kp.symbol_name = "do_sys_open";
    jp.entry = (char *)jp_do_sys_open + 1;
    KEXPECT_EQ(register_jprobe(&jp), -EINVAL);
}

KTEST(kprobes, probes_on_one_address_and_disabling_them)
{
    kprobe_opcode_t *addr = sym("do_sys_open");
    kprobe_opcode_t orig = *addr;
    struct kprobe a = {}, b = {}, x = {}, y = {};
    a.addr = b.addr = x.addr = y.addr = addr;
    a.pre_handler = pre_a;
    b.pre_handler = pre_b;
    x.break_handler = brk_x;
    y.break_handler = brk_x;
    KASSERT(register_kprobe(&a) == 0);
    KASSERT(register_kprobe(&x) == 0);
    KASSERT(register_kprobe(&b) == 0);
    // One break handler per address.
    KEXPECT_EQ(register_kprobe(&y), -EEXIST);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    // Registration order, except that a break-handler probe goes last;
    // the one without a break handler went to the front.
    KEXPECT(!strcmp(order, "ba"), "%s", order);

    KEXPECT_EQ(disable_kprobe(&a), 0);
    KEXPECT_EQ(*addr, BREAKPOINT_INSTRUCTION);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT(!strcmp(order, "b"), "%s", order);
    KEXPECT_EQ(disable_kprobe(&b), 0);
    KEXPECT_EQ(disable_kprobe(&x), 0);
    KEXPECT_EQ(*addr, orig);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT_EQ(order_len, 0);
    KEXPECT_EQ(enable_kprobe(&a), 0);
    KEXPECT_EQ(*addr, BREAKPOINT_INSTRUCTION);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT(!strcmp(order, "a"), "%s", order);

    unregister_kprobe(&b);
    KEXPECT_EQ(*addr, BREAKPOINT_INSTRUCTION);
    // Only the disabled x is left: the breakpoint goes.
    unregister_kprobe(&a);
    KEXPECT_EQ(*addr, orig);
    unregister_kprobe(&x);
    KEXPECT_EQ(*addr, orig);
    KEXPECT_EQ(disable_kprobe(&a), -EINVAL);
    KEXPECT_EQ(enable_kprobe(&a), -EINVAL);
}

namespace {

struct dbgfs {
    mounted_fs fs{ DBG, "debugfs" };
};

// The list's line for the probe at name+0x0, or null.
bool list_line(const char *name, char *line, size_t len)
{
    static char buf[4096];
    if (read_text(LIST, buf, sizeof(buf)) < 0)
        return false;
    char want[64];
    snprintf(want, sizeof(want), "  %s+0x0  ", name);
    char *at = strstr(buf, want);
    if (!at)
        return false;
    char *start = at;
    while (start > buf && start[-1] != '\n')
        start--;
    char *end = strchr(at, '\n');
    size_t n = end ? (size_t)(end - start) : strlen(start);
    n = min(n, len - 1);
    memcpy(line, start, n);
    line[n] = 0;
    return true;
}

} // namespace

KTEST(kprobes, debugfs_list_and_global_disarming)
{
    dbgfs d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    kprobe_opcode_t *open_addr = sym("do_sys_open");
    kprobe_opcode_t *getpid_addr = sym("sys_getpid");
    struct kprobe kp = {};
    kp.symbol_name = "do_sys_open";
    kp.pre_handler = pre_a;
    struct kretprobe rp = {};
    rp.kp.symbol_name = "sys_getpid";
    rp.handler = rp_handler;
    KASSERT(register_kprobe(&kp) == 0);
    KASSERT(register_kretprobe(&rp) == 0);

    char line[160];
    KEXPECT(list_line("do_sys_open", line, sizeof(line)) && strstr(line, "  k  ") &&
                !strstr(line, "["),
            "%s", line);
    KEXPECT(list_line("sys_getpid", line, sizeof(line)) && strstr(line, "  r  "), "%s", line);
    KEXPECT_EQ(disable_kprobe(&kp), 0);
    KEXPECT(list_line("do_sys_open", line, sizeof(line)) && strstr(line, "[DISABLED]"), "%s",
            line);
    KEXPECT_EQ(enable_kprobe(&kp), 0);

    char buf[8];
    KEXPECT_EQ(read_text(ENABLED, buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "1\n"), "%s", buf);
    KEXPECT_EQ(write_text(ENABLED, "0"), 1);
    KEXPECT_EQ(*open_addr, kp.opcode);
    KEXPECT_EQ(*getpid_addr, rp.kp.opcode);
    // Writing it again changes nothing.
    KEXPECT_EQ(write_text(ENABLED, "n"), 1);
    KEXPECT_EQ(read_text(ENABLED, buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "0\n"), "%s", buf);
    // A probe registered while disarmed is not armed.
    struct kprobe late = {};
    late.symbol_name = "do_filp_open";
    KASSERT(register_kprobe(&late) == 0);
    KEXPECT_EQ(*late.addr, late.opcode);
    // Probes disabled and enabled again while disarmed, alone on their
    // address or carried with another, are armed with the rest.
    struct kprobe late2 = {};
    late2.symbol_name = "do_filp_open";
    KASSERT(register_kprobe(&late2) == 0);
    KEXPECT_EQ(disable_kprobe(&kp), 0);
    KEXPECT_EQ(disable_kprobe(&late), 0);
    KEXPECT_EQ(disable_kprobe(&late2), 0);
    KEXPECT_EQ(enable_kprobe(&kp), 0);
    KEXPECT_EQ(enable_kprobe(&late2), 0);
    KEXPECT_EQ(*open_addr, kp.opcode);
    KEXPECT_EQ(*late.addr, late.opcode);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT_EQ(order_len, 0);
    KEXPECT_EQ(write_text(ENABLED, "maybe"), (ssize_t)-EINVAL);
    KEXPECT_EQ(write_text(ENABLED, "Yes"), 3);
    KEXPECT_EQ(*open_addr, BREAKPOINT_INSTRUCTION);
    KEXPECT_EQ(*late.addr, BREAKPOINT_INSTRUCTION);
    order_reset();
    KEXPECT(open_root(O_RDONLY) >= 0);
    KEXPECT(!strcmp(order, "a"), "%s", order);

    unregister_kprobe(&late2);
    unregister_kprobe(&late);
    unregister_kretprobe(&rp);
    unregister_kprobe(&kp);
    KEXPECT(!list_line("do_sys_open", line, sizeof(line)));
}

namespace {

atomic_t irq_hits;
atomic_t irq_hits_outside;

int count_irq_pre(struct kprobe *p, struct pt_regs *regs)
{
    if (in_irq())
        atomic_inc(&irq_hits);
    else
        atomic_inc(&irq_hits_outside);
    return 0;
}

} // namespace

KTEST(kprobes, a_probe_is_hit_from_interrupt_context)
{
    // The tick runs it in hard-interrupt context on every CPU that is not
    // idle: this one stays busy (a sleeping poll lets every CPU idle with
    // its tick stopped, and on a quiet guest no tick comes).
    struct kprobe kp = {};
    kp.symbol_name = "update_process_times";
    kp.pre_handler = count_irq_pre;
    atomic_set(&irq_hits, 0);
    atomic_set(&irq_hits_outside, 0);
    KASSERT(register_kprobe(&kp) == 0);
    const unsigned long long end = sched_clock() + 60ULL * NSEC_PER_SEC;
    while (atomic_read(&irq_hits) < 5 && sched_clock() < end)
        cpu_relax();
    bool seen = atomic_read(&irq_hits) >= 5;
    unregister_kprobe(&kp);
    KEXPECT(seen, "%d", atomic_read(&irq_hits));
    KEXPECT_EQ(atomic_read(&irq_hits_outside), 0);
    KEXPECT_EQ(kp.nmissed, 0ul);
}

namespace {

constexpr int MAX_RUNNERS = 8;
atomic_t runner_errors;
atomic_t runner_calls;
atomic_t in_handler;
atomic_t posts_elsewhere;
bool handlers_released;
bool runners_stop;

// Called only by this case's threads.
noinline long kpt_smp_target(long v)
{
    barrier();
    return v + 1;
}

// Holds every other CPU inside the probe until its breakpoint is gone (or
// the case lets it go): the disabling waits for every CPU to serialise
// after it writes the instruction back.
int hold_other_cpu(struct kprobe *p, struct pt_regs *regs)
{
    if (smp_processor_id() == 0)
        return 0;
    atomic_inc(&in_handler);
    while (!READ_ONCE(handlers_released) && READ_ONCE(*p->addr) == BREAKPOINT_INSTRUCTION)
        cpu_relax();
    return 0;
}

void post_other_cpu(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
    if (smp_processor_id() != 0)
        atomic_inc(&posts_elsewhere);
}

int target_runner(void *)
{
    for (long i = 0; !READ_ONCE(runners_stop); i++) {
        if (kpt_smp_target(i) != i + 1)
            atomic_inc(&runner_errors);
        atomic_inc(&runner_calls);
        // A context switch: grace periods must not wait on us.
        yield();
    }
    return wait_for_stop();
}

} // namespace

KTEST(kprobes, a_probe_disabled_while_other_cpus_run_through_it)
{
    if (num_online_cpus() < 2)
        return;
    struct kprobe kp = {};
    kp.addr = (kprobe_opcode_t *)kpt_smp_target;
    kp.pre_handler = hold_other_cpu;
    kp.post_handler = post_other_cpu;
    atomic_set(&runner_errors, 0);
    atomic_set(&runner_calls, 0);
    atomic_set(&in_handler, 0);
    atomic_set(&posts_elsewhere, 0);
    handlers_released = false;
    runners_stop = false;
    KASSERT(register_kprobe(&kp) == 0);

    struct task_struct *tasks[MAX_RUNNERS];
    int n = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu == 0 || n == MAX_RUNNERS)
            continue;
        struct task_struct *t = kthread_create(target_runner, nullptr, "kpt_run%d", cpu);
        if (IS_ERR(t))
            break;
        kthread_bind(t, (unsigned int)cpu);
        tasks[n++] = t;
    }
    // The other CPUs spin in the probe with interrupts off until released:
    // a stop of every CPU meanwhile (a clock-source change on a loaded host)
    // would wait for them while holding this CPU. It waits for the case.
    mutex_lock(&stop_cpus_mutex);
    locking_ktest::wake_all(tasks, n);
    // Every other CPU stands inside the probe, between its breakpoint and
    // the step of the copied instruction, when the probe is disabled.
    ktest_stall_guard guard(&in_handler);
    while (atomic_read(&in_handler) < n && !guard.stuck())
        cpu_relax();
    KEXPECT_EQ(atomic_read(&in_handler), n);
    KEXPECT_EQ(disable_kprobe(&kp), 0);
    KEXPECT_EQ(*kp.addr, kp.opcode);
    WRITE_ONCE(handlers_released, true);
    mutex_unlock(&stop_cpus_mutex);
    ktest_stall_guard calls(&runner_calls);
    while (atomic_read(&posts_elsewhere) < n && !calls.stuck())
        yield();
    KEXPECT(atomic_read(&posts_elsewhere) >= n, "%d of %d", atomic_read(&posts_elsewhere), n);
    // They go on calling it, now without the probe.
    int before = atomic_read(&runner_calls);
    while (atomic_read(&runner_calls) < before + 10 * n && !calls.stuck())
        yield();
    WRITE_ONCE(runners_stop, true);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    unregister_kprobe(&kp);
    KEXPECT_EQ(atomic_read(&runner_errors), 0);
    KEXPECT(!kprobe_running());
}

namespace {

atomic_t flip_calls[MAX_RUNNERS];
atomic_t flip_hits[NR_CPUS];
bool flip_stop;

noinline long kpt_flip_target(long v)
{
    barrier();
    return v ^ 1;
}

int flip_runner(void *arg)
{
    atomic_t *calls = (atomic_t *)arg;
    for (long i = 0; !READ_ONCE(flip_stop); i++) {
        kpt_flip_target(i);
        atomic_inc(calls);
        // Grace periods must not wait on us.
        if ((i & 63) == 0)
            yield();
    }
    return wait_for_stop();
}

int count_flip_hit(struct kprobe *p, struct pt_regs *regs)
{
    atomic_inc(&flip_hits[smp_processor_id()]);
    return 0;
}

} // namespace

KTEST(kprobes, a_probe_armed_and_removed_again_and_again_while_other_cpus_run_through_it)
{
    // Each CPU must take the breakpoint soon after it is written and run
    // the instruction again soon after it is restored: a CPU that kept a
    // copy of the code from before either write would stay behind it.
    if (num_online_cpus() < 2)
        return;
    struct task_struct *tasks[MAX_RUNNERS];
    int cpus[MAX_RUNNERS];
    int n = 0;
    int cpu;
    flip_stop = false;
    for_each_online_cpu(cpu) {
        if (cpu == smp_processor_id() || n == MAX_RUNNERS)
            continue;
        atomic_set(&flip_calls[n], 0);
        atomic_set(&flip_hits[cpu], 0);
        struct task_struct *t = kthread_create(flip_runner, &flip_calls[n], "kpt_flip%d", cpu);
        if (IS_ERR(t))
            break;
        kthread_bind(t, (unsigned int)cpu);
        cpus[n] = cpu;
        tasks[n++] = t;
    }
    locking_ktest::wake_all(tasks, n);
    struct kprobe kp = {};
    bool registered = false;
    bool ok = true;
    for (int round = 0; round < 40 && ok; round++) {
        kp = {};
        kp.addr = (kprobe_opcode_t *)kpt_flip_target;
        kp.pre_handler = count_flip_hit;
        KASSERT(register_kprobe(&kp) == 0);
        registered = true;
        for (int i = 0; i < n && ok; i++) {
            int hits = atomic_read(&flip_hits[cpus[i]]);
            int calls = atomic_read(&flip_calls[i]);
            ktest_stall_guard guard(&flip_calls[i]);
            while (atomic_read(&flip_hits[cpus[i]]) == hits &&
                   atomic_read(&flip_calls[i]) - calls < 100000 && !guard.stuck())
                yield();
            ok = atomic_read(&flip_hits[cpus[i]]) != hits;
            KEXPECT(ok, "round %d: CPU %d ran %d calls past the armed probe", round, cpus[i],
                    atomic_read(&flip_calls[i]) - calls);
        }
        if (!ok)
            break;
        unregister_kprobe(&kp);
        registered = false;
        for (int i = 0; i < n && ok; i++) {
            int calls = atomic_read(&flip_calls[i]);
            ktest_stall_guard guard(&flip_calls[i]);
            while (atomic_read(&flip_calls[i]) - calls < 1000 && !guard.stuck())
                yield();
            ok = atomic_read(&flip_calls[i]) - calls >= 1000;
            KEXPECT(ok, "round %d: CPU %d stopped at the removed probe", round, cpus[i]);
        }
        if (!ok) {
            // A probe at the site again lets a stuck CPU through.
            kp = {};
            kp.addr = (kprobe_opcode_t *)kpt_flip_target;
            kp.pre_handler = count_flip_hit;
            KASSERT(register_kprobe(&kp) == 0);
            registered = true;
        }
    }
    WRITE_ONCE(flip_stop, true);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    if (registered)
        unregister_kprobe(&kp);
    KEXPECT(!kprobe_running());
}

namespace {

// A module's core holding one function: push ebp; mov esp,ebp;
// mov $42,eax; pop ebp; ret.
const u8 fake_code[] = {0x55, 0x89, 0xe5, 0xb8, 0x2a, 0, 0, 0, 0x5d, 0xc3};

struct module fake_mod;
Elf32_Sym fake_symtab[2];
char fake_strtab[] = "\0kpfm_func";

class fake_code_module {
public:
    fake_code_module()
    {
        memset(&fake_mod, 0, sizeof(fake_mod));
        core_ = (u8 *)module_alloc(PAGE_SIZE);
        refs_ = alloc_percpu(struct module_ref);
        if (!core_ || !refs_)
            return;
        memcpy(core_, fake_code, sizeof(fake_code));
        strlcpy(fake_mod.name, "kt_kpfake", sizeof(fake_mod.name));
        fake_mod.state = MODULE_STATE_LIVE;
        fake_mod.module_core = core_;
        fake_mod.core_size = PAGE_SIZE;
        fake_mod.core_text_size = 16;
        fake_mod.refptr = refs_;
        memset(fake_symtab, 0, sizeof(fake_symtab));
        fake_symtab[1].st_name = 1;
        fake_symtab[1].st_value = (Elf32_Addr)(unsigned long)core_;
        fake_symtab[1].st_info = 't';
        fake_symtab[1].st_shndx = 1;
        fake_mod.symtab = fake_symtab;
        fake_mod.num_symtab = 2;
        fake_mod.strtab = fake_strtab;
        mutex_guard g(&module_mutex);
        saved_min_ = module_addr_min;
        saved_max_ = module_addr_max;
        module_addr_min = min(module_addr_min, (unsigned long)core_);
        module_addr_max = max(module_addr_max, (unsigned long)core_ + PAGE_SIZE);
        list_add_rcu(&fake_mod.list, &modules);
        linked_ = true;
    }
    ~fake_code_module()
    {
        if (linked_) {
            mutex_guard g(&module_mutex);
            list_del_rcu(&fake_mod.list);
            module_addr_min = saved_min_;
            module_addr_max = saved_max_;
        }
        synchronize_sched();
        if (core_)
            module_free(nullptr, core_);
        if (refs_)
            free_percpu(refs_);
    }
    bool ok() const { return linked_; }
    long call() const { return ((long (*)(void))core_)(); }
    u8 *core_ = nullptr;

private:
    struct module_ref *refs_ = nullptr;
    bool linked_ = false;
    unsigned long saved_min_ = 0, saved_max_ = 0;
};

int count_a(struct kprobe *, struct pt_regs *) { ran('a'); return 0; }
int count_b(struct kprobe *, struct pt_regs *) { ran('b'); return 0; }

} // namespace

KTEST(kprobes, probes_on_a_departing_module_are_gone)
{
    dbgfs d;
    KASSERT(d.fs.ok(), "debugfs: %d", d.fs.err);
    fake_code_module m;
    KASSERT(m.ok());
    struct kprobe kp = {};
    kp.addr = m.core_;
    kp.pre_handler = count_a;
    KASSERT(register_kprobe(&kp) == 0);
    struct kprobe mid = {};
    mid.addr = m.core_ + 2;     // inside mov %esp,%ebp
    KEXPECT_EQ(register_kprobe(&mid), -EILSEQ);
    order_reset();
    KEXPECT_EQ(m.call(), 42l);
    KEXPECT(!strcmp(order, "a"), "%s", order);
    char line[160];
    KEXPECT(list_line("kpfm_func", line, sizeof(line)) && strstr(line, "kt_kpfake") &&
                !strstr(line, "["),
            "%s", line);

    kprobes_module_callback(nullptr, MODULE_STATE_GOING, &fake_mod);
    KEXPECT(kprobe_gone(&kp));
    KEXPECT(list_line("kpfm_func", line, sizeof(line)) && strstr(line, "[GONE]") &&
                !strstr(line, "[DISABLED]"),
            "%s", line);
    KEXPECT_EQ(enable_kprobe(&kp), -EINVAL);

    // New code at the same address: a new probe revives the address,
    // the gone one stays silent.
    memcpy(m.core_, fake_code, sizeof(fake_code));
    struct kprobe again = {};
    again.addr = m.core_;
    again.pre_handler = count_b;
    KEXPECT_EQ(register_kprobe(&again), 0);
    order_reset();
    KEXPECT_EQ(m.call(), 42l);
    KEXPECT(!strcmp(order, "b"), "%s", order);
    unregister_kprobe(&again);
    unregister_kprobe(&kp);
    KEXPECT_EQ(m.core_[0], fake_code[0]);
}

extern "C" pause_point_of<struct kprobe *> register_kprobe_checked_pause;

namespace {

struct second_registration {
    struct task_struct *task;
    struct completion started;
    atomic_t done;
    int ret;
    bool finished_inside;       // while the first one was still at work
};
second_registration second_reg;

int register_second(void *data)
{
    complete(&second_reg.started);
    second_reg.ret = register_kprobe((struct kprobe *)data);
    atomic_set(&second_reg.done, 1);
    return wait_for_stop();
}

// The first registration found the probe unregistered: the second goes now.
void start_second_registration(struct kprobe *p)
{
    second_reg.task = ktest_kthread_run_here(register_second, p, "kpreg2");
    if (IS_ERR(second_reg.task)) {
        second_reg.task = nullptr;
        return;
    }
    wait_for_completion(&second_reg.started);
    locking_ktest::wait_until_blocked_or_done(second_reg.task, &second_reg.done);
    second_reg.finished_inside = atomic_read(&second_reg.done);
    // Hashed by the second already: take it out, or the first would hash
    // it a second time.
    if (second_reg.finished_inside && second_reg.ret == 0)
        unregister_kprobe(p);
}

} // namespace

KTEST(kprobes, a_probe_registered_twice_at_once_or_again_stays_as_it_was)
{
    kprobe_opcode_t *addr = sym("do_sys_open");
    struct kprobe p = {};
    p.addr = addr;
    p.pre_handler = pre_a;
    second_reg = {};
    init_completion(&second_reg.started);
    register_kprobe_checked_pause.fn = start_second_registration;
    WRITE_ONCE(register_kprobe_checked_pause.task, current);
    KEXPECT_EQ(register_kprobe(&p), 0);
    KEXPECT(!READ_ONCE(register_kprobe_checked_pause.task), "never paused");
    WRITE_ONCE(register_kprobe_checked_pause.task, nullptr);
    KASSERT(second_reg.task);
    KEXPECT(!second_reg.finished_inside, "the second registration went through the first");
    KEXPECT(sleep_until([] { return atomic_read(&second_reg.done) != 0; }, 60));
    KEXPECT_EQ(second_reg.ret, -EINVAL);
    kthread_stop(second_reg.task);
    KEXPECT(get_kprobe(addr) == &p && list_empty(&p.list));
    unregister_kprobe(&p);
    KEXPECT(!get_kprobe(addr));

    // Given an address and an offset: registered again, the resolved
    // address plus the offset is elsewhere (here the kprobes code itself),
    // but the probe is still where it was.
    kprobe_opcode_t *elsewhere = (kprobe_opcode_t *)register_kprobe;
    unsigned int offset = (unsigned int)(elsewhere - addr);
    struct kprobe q = {};
    q.addr = addr - offset;
    q.offset = offset;
    KASSERT(register_kprobe(&q) == 0);
    KEXPECT(q.addr == addr);
    KEXPECT_EQ(register_kprobe(&q), -EINVAL);
    KEXPECT(q.addr == addr, "moved to %p", q.addr);
    q.addr = addr;
    unregister_kprobe(&q);
    KEXPECT(!get_kprobe(addr));

    // A return probe registered again keeps the instances it hands out.
    struct kretprobe rp = {};
    rp.kp.addr = sym("sys_getpid");
    rp.handler = rp_handler;
    rp.entry_handler = rp_entry;
    rp.data_size = sizeof(rp_data);
    rp.maxactive = 2;
    KASSERT(register_kretprobe(&rp) == 0);
    KEXPECT_EQ(register_kretprobe(&rp), -EINVAL);
    rseen = {};
    sys_getpid();
    KEXPECT_EQ(rseen.hits, 1);
    KEXPECT_EQ(rp.nmissed, 0);
    unregister_kretprobe(&rp);
}
