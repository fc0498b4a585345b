// Cpusets through their file system ("cpuset", the cgroup file system
// with the cpuset controller and no prefixes): refused writes that change
// nothing, the sibling, parent and child rules, a thread confined to its
// cpuset's CPU, the scheduling domains the cpusets ask for, a cpuset whose
// last CPU goes offline handing its thread to the parent, the per-process
// /proc files, and the memory-pressure filter. Run on one and on four CPUs.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpuset.h>
#include <tovra/cgroup.h>
#include <tovra/cpu.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include "cpuset_internal.h"
#include "sched/sched.h"

using namespace ktest_fs;

namespace {

constexpr const char *kRoot = "/cpuset_ktest";
constexpr const char *kProc = "/cpuset_ktest_proc";

// The cpuset hierarchy mounted for one case, with the cpusets it makes
// removed (deepest first) and the top one's flags restored at its end.
class cpuset_fs {
public:
    cpuset_fs() : fs_(kRoot, "cpuset") {}
    ~cpuset_fs()
    {
        for (int i = ndirs_ - 1; i >= 0; i--) {
            char p[96];
            path(p, sizeof(p), dirs_[i]);
            kernel_ds ds;
            sys_rmdir(as_user_ptr(p));
        }
        write("sched_load_balance", "1");
        // Removed cpusets go offline after a grace period; until then they
        // still count for their siblings (an exclusive one for the next
        // case's).
        yield_until([] { return READ_ONCE(number_of_cpusets) == 1; }, 60);
    }
    bool ok() const { return fs_.ok(); }
    int err() const { return fs_.err; }

    // Makes the cpuset rel (a path below the top one).
    int mkdir(const char *rel)
    {
        char p[96];
        path(p, sizeof(p), rel);
        int err = make_dir(p);
        if (!err && ndirs_ < (int)ARRAY_SIZE(dirs_))
            dirs_[ndirs_++] = rel;
        return err;
    }
    // Writes text to the file rel: 0 or the negative errno.
    int write(const char *rel, const char *text)
    {
        char p[96];
        path(p, sizeof(p), rel);
        ssize_t r = write_text(p, text);
        return r < 0 ? (int)r : 0;
    }
    int write_num(const char *rel, long long v)
    {
        char t[24];
        snprintf(t, sizeof(t), "%lld", v);
        return write(rel, t);
    }
    // The file rel, or "<errno>" when it cannot be read.
    const char *read(const char *rel)
    {
        char p[96];
        path(p, sizeof(p), rel);
        ssize_t r = read_text(p, buf_, sizeof(buf_));
        if (r < 0)
            snprintf(buf_, sizeof(buf_), "<%d>", (int)r);
        return buf_;
    }
    int move(const char *dir, struct task_struct *t)
    {
        char rel[64];
        snprintf(rel, sizeof(rel), "%s/tasks", dir);
        return write_num(rel, task_pid_nr(t));
    }

private:
    void path(char *p, size_t n, const char *rel) { snprintf(p, n, "%s/%s", kRoot, rel); }
    mounted_fs fs_;
    const char *dirs_[8] = {};
    int ndirs_ = 0;
    char buf_[128];
};

// A thread that notes every CPU it runs on, a tick at a time.
struct roamer {
    atomic_t seen;          // bit n: it ran on CPU n since the last reset
    atomic_t rounds;
    struct task_struct *task;
};

int roam(void *arg)
{
    auto *r = (roamer *)arg;
    while (!kthread_should_stop()) {
        // No migration between reading the CPU and noting it.
        preempt_disable();
        atomic_or(1 << smp_processor_id(), &r->seen);
        preempt_enable();
        atomic_inc(&r->rounds);
        schedule_timeout_interruptible(1);
    }
    return 0;
}

bool start_roamer(roamer *r)
{
    atomic_set(&r->seen, 0);
    atomic_set(&r->rounds, 0);
    r->task = kthread_run(roam, r, "cpuset_roamer");
    return !IS_ERR(r->task);
}

// Stops the roamer and waits until it has left its cgroup: the stop
// returns once the thread gave up its memory, before the rest of its exit.
void stop_roamer(roamer *r)
{
    struct task_struct *t = r->task;
    get_task_struct(t);
    kthread_stop(t);
    yield_until([t] { return READ_ONCE(t->exit_state) != 0; }, 60);
    put_task_struct(t);
}

// The CPUs the roamer runs on from now, over n more rounds.
int cpus_over_rounds(roamer *r, int n)
{
    atomic_set(&r->seen, 0);
    int start = atomic_read(&r->rounds);
    yield_until([&] { return atomic_read(&r->rounds) >= start + n; }, 60);
    return atomic_read(&r->seen);
}

// The highest online CPU.
unsigned int last_online_cpu()
{
    unsigned int last = 0;
    for (unsigned int cpu = 0; cpu < (unsigned int)nr_cpu_ids; cpu++)
        if (cpu_online(cpu))
            last = cpu;
    return last;
}

// The list form of the CPUs first to last.
void cpu_range(char *buf, size_t len, unsigned int first, unsigned int last)
{
    if (first == last)
        snprintf(buf, len, "%u", first);
    else
        snprintf(buf, len, "%u-%u", first, last);
}

// Reads /proc/<pid>/name of t into buf.
const char *proc_file_of(struct task_struct *t, const char *name, char *buf, size_t len)
{
    char p[64];
    snprintf(p, sizeof(p), "%s/%d/%s", kProc, task_pid_nr(t), name);
    ssize_t r = read_text(p, buf, len);
    if (r < 0)
        snprintf(buf, len, "<%d>", (int)r);
    return buf;
}

} // namespace

KTEST(cpuset, refused_writes_change_nothing)
{
    cpuset_fs fs;
    KASSERT(fs.ok(), "mount: %d", fs.err());
    KASSERT(fs.mkdir("a") == 0);
    KASSERT(fs.write("a/mems", "0") == 0);
    KASSERT(fs.write("a/cpus", "0") == 0);

    char offline[8];
    snprintf(offline, sizeof(offline), "%u", last_online_cpu() + 1);
    char max_level[16];
    snprintf(max_level, sizeof(max_level), "%d", sched_domain_level_max);
    const struct {
        const char *file;
        const char *text;
        int want;               // 0: any error
    } cases[] = {
        { "cpus", "0", -EACCES },                       // the top cpuset's
        { "mems", "0", -EACCES },
        { "a/cpus", "abc", 0 },
        { "a/cpus", "0-", 0 },
        { "a/cpus", "99", 0 },
        { "a/cpus", "0-31", -EINVAL },                  // possible, not active
        { "a/cpus", "0-4294967296", 0 },
        { "a/cpus", "-1", 0 },
        { "a/cpus", offline, -EINVAL },
        { "a/mems", "1", 0 },
        { "a/mems", "x", 0 },
        { "a/sched_relax_domain_level", "-2", -EINVAL },
        { "a/sched_relax_domain_level", max_level, -EINVAL },
        { "a/sched_relax_domain_level", "zz", 0 },
        { "a/cpu_exclusive", "yes", 0 },
        { "a/memory_pressure", "1", -EACCES },
    };
    for (auto &c : cases) {
        int r = fs.write(c.file, c.text);
        if (c.want)
            KEXPECT_EQ(r, c.want, "%s <- \"%s\"", c.file, c.text);
        else
            KEXPECT(r < 0, "%s <- \"%s\": %d", c.file, c.text, r);
    }
    KEXPECT(!strcmp(fs.read("a/cpus"), "0\n"), "cpus \"%s\"", fs.read("a/cpus"));
    KEXPECT(!strcmp(fs.read("a/mems"), "0\n"), "mems \"%s\"", fs.read("a/mems"));
    KEXPECT(!strcmp(fs.read("a/sched_relax_domain_level"), "-1\n"));
    KEXPECT(!strcmp(fs.read("a/cpu_exclusive"), "0\n"));
    // The top cpuset keeps the active CPUs.
    char want[64];
    int n = cpulist_scnprintf(want, sizeof(want), cpu_active_mask);
    snprintf(want + n, sizeof(want) - (size_t)n, "\n");
    KEXPECT(!strcmp(fs.read("cpus"), want), "top cpus \"%s\", want \"%s\"", fs.read("cpus"), want);
}

KTEST(cpuset, siblings_parents_and_children)
{
    cpuset_fs fs;
    KASSERT(fs.ok(), "mount: %d", fs.err());
    KASSERT(fs.mkdir("a") == 0 && fs.mkdir("b") == 0 && fs.mkdir("a/c") == 0);
    KASSERT(fs.write("a/mems", "0") == 0 && fs.write("a/cpus", "0") == 0);
    KASSERT(fs.write("a/cpu_exclusive", "1") == 0);
    // An exclusive sibling keeps its CPUs to itself either way round.
    KEXPECT_EQ(fs.write("b/cpus", "0"), -EINVAL);
    KEXPECT_EQ(fs.write("b/cpu_exclusive", "1"), 0);
    KEXPECT_EQ(fs.write("b/cpus", "0"), -EINVAL);
    KEXPECT(!strcmp(fs.read("b/cpus"), "\n"), "b cpus \"%s\"", fs.read("b/cpus"));
    // A child stays within its parent, and the parent around its child.
    KEXPECT_EQ(fs.write("a/c/cpu_exclusive", "1"), 0);
    KEXPECT_EQ(fs.write("a/c/cpus", "0"), 0);
    KEXPECT_EQ(fs.write("a/cpus", ""), -EBUSY);
    KEXPECT_EQ(fs.write("a/cpu_exclusive", "0"), -EBUSY);
    if (num_online_cpus() > 1) {
        char c1[8];
        snprintf(c1, sizeof(c1), "%u", last_online_cpu());
        KEXPECT_EQ(fs.write("a/c/cpus", c1), -EACCES, "outside the parent");
    }
    KEXPECT(!strcmp(fs.read("a/c/cpus"), "0\n"));
    KEXPECT(!strcmp(fs.read("a/cpus"), "0\n"));

    // A cpuset with a task keeps some CPUs and nodes; one without takes
    // no task.
    roamer r;
    KASSERT(start_roamer(&r));
    KEXPECT_EQ(fs.move("b", r.task), -ENOSPC, "b has no CPUs");
    KEXPECT_EQ(fs.move("a/c", r.task), -ENOSPC, "c has no nodes");
    KEXPECT_EQ(fs.write("a/c/mems", "0"), 0);
    KEXPECT_EQ(fs.move("a/c", r.task), 0);
    KEXPECT_EQ(fs.write("a/c/cpus", ""), -ENOSPC);
    KEXPECT_EQ(fs.write("a/c/mems", ""), -ENOSPC);
    KEXPECT(!strcmp(fs.read("a/c/cpus"), "0\n"));
    stop_roamer(&r);
    KEXPECT_EQ(fs.write("a/c/cpus", ""), 0, "empty once the task left");
}

KTEST(cpuset, confines_a_thread_to_its_cpu)
{
    cpuset_fs fs;
    KASSERT(fs.ok(), "mount: %d", fs.err());
    mounted_fs proc(kProc, "proc");
    KASSERT(proc.ok(), "proc: %d", proc.err);
    unsigned int cpu = last_online_cpu();
    char list[8];
    snprintf(list, sizeof(list), "%u", cpu);
    KASSERT(fs.mkdir("one") == 0);
    KASSERT(fs.write("one/mems", "0") == 0 && fs.write("one/cpus", list) == 0);

    roamer r;
    KASSERT(start_roamer(&r));
    constexpr size_t len = 4096;
    char *buf = (char *)kmalloc(len, GFP_KERNEL);
    KASSERT(buf);
    KEXPECT(!strcmp(proc_file_of(r.task, "cpuset", buf, len), "/\n"), "\"%s\"", buf);
    KEXPECT_EQ(fs.move("one", r.task), 0);
    KEXPECT_EQ(cpus_over_rounds(&r, 30), 1 << cpu, "confined to CPU %u", cpu);
    // Its own affinity cannot take it out.
    KEXPECT_EQ(sched_setaffinity(task_pid_nr(r.task), cpu_possible_mask), 0);
    KEXPECT(cpumask_equal(&r.task->cpus_allowed, cpumask_of(cpu)));
    KEXPECT_EQ(cpus_over_rounds(&r, 30), 1 << cpu);
    KEXPECT(!strcmp(proc_file_of(r.task, "cpuset", buf, len), "/one\n"), "\"%s\"", buf);
    proc_file_of(r.task, "status", buf, len);
    KEXPECT(strstr(buf, "\nMems_allowed:\t1\nMems_allowed_list:\t0\nvoluntary_ctxt_switches:"),
            "status \"%s\"", buf);
    // Back in the top cpuset it may go anywhere again.
    KEXPECT_EQ(fs.move("", r.task), 0);
    KEXPECT(cpumask_equal(&r.task->cpus_allowed, cpu_possible_mask));
    stop_roamer(&r);
    kfree(buf);
    KEXPECT(!strcmp(fs.read("one/tasks"), ""), "tasks \"%s\"", fs.read("one/tasks"));
}

KTEST(cpuset, sched_domains_follow_load_balancing)
{
    cpuset_fs fs;
    KASSERT(fs.ok(), "mount: %d", fs.err());
    unsigned int last = last_online_cpu();
    char low[16], high[16], all[16];
    cpu_range(low, sizeof(low), 0, last / 2);
    cpu_range(high, sizeof(high), last / 2 + 1, last);
    cpu_range(all, sizeof(all), 0, last);
    // A balanced cpuset without CPUs makes no domain.
    KASSERT(fs.mkdir("low") == 0 && fs.mkdir("high") == 0 && fs.mkdir("empty") == 0);
    KASSERT(fs.write("low/mems", "0") == 0 && fs.write("low/cpus", low) == 0);
    if (last > 0)
        KASSERT(fs.write("high/mems", "0") == 0 && fs.write("high/cpus", high) == 0);

    struct expectation {
        const char *what;
        int ndoms;
        const char *doms[2];
        int level;
    };
    auto check = [&](const expectation &e) {
        cpumask_var_t *doms;
        struct sched_domain_attr *attr;
        int n = cpuset_internal::current_sched_domains(&doms, &attr);
        KEXPECT_EQ(n, e.ndoms, "%s", e.what);
        for (int i = 0; doms && i < n && i < e.ndoms; i++) {
            char got[32];
            cpulist_scnprintf(got, sizeof(got), doms[i]);
            KEXPECT(!strcmp(got, e.doms[i]), "%s: domain %d \"%s\", want \"%s\"", e.what, i,
                    got, e.doms[i]);
            if (attr)
                KEXPECT_EQ(attr[i].relax_domain_level, e.level, "%s: domain %d", e.what, i);
        }
        if (doms)
            free_sched_domains(doms, (unsigned int)n);
        kfree(attr);
    };
    check({ "top balanced", 1, { all }, -1 });
    KASSERT(fs.write("sched_load_balance", "0") == 0);
    if (last > 0) {
        check({ "two halves", 2, { low, high }, -1 });
        // The live partition follows: the halves have their own root domains.
        KEXPECT(cpu_rq(0)->rd != cpu_rq(last)->rd);
        KEXPECT(cpu_rq(0)->rd == cpu_rq(last / 2)->rd);
        // Overlapping cpusets share one domain.
        KEXPECT_EQ(fs.write("high/cpus", all), 0);
        check({ "overlap", 1, { all }, -1 });
        KEXPECT_EQ(fs.write("high/sched_load_balance", "0"), 0);
        check({ "high not balanced", 1, { low }, -1 });
        KEXPECT_EQ(fs.write("high/cpus", high), 0);
    } else {
        check({ "one cpuset", 1, { low }, -1 });
    }
    KEXPECT_EQ(fs.write("sched_load_balance", "1"), 0);
    check({ "top balanced again", 1, { all }, -1 });
    KEXPECT(cpu_rq(0)->rd == cpu_rq(last)->rd);
}

KTEST(cpuset, last_cpu_offline_moves_tasks_to_parent)
{
    if (num_online_cpus() < 2) {
        printk(KERN_INFO "cpuset: one CPU online, nothing to take down\n");
        return;
    }
    cpuset_fs fs;
    KASSERT(fs.ok(), "mount: %d", fs.err());
    mounted_fs proc(kProc, "proc");
    KASSERT(proc.ok(), "proc: %d", proc.err);
    unsigned int cpu = last_online_cpu();
    char one[8], all[16];
    cpu_range(one, sizeof(one), cpu, cpu);
    cpu_range(all, sizeof(all), 0, cpu);
    KASSERT(fs.mkdir("p") == 0 && fs.mkdir("p/only") == 0);
    KASSERT(fs.write("p/mems", "0") == 0 && fs.write("p/cpus", all) == 0);
    KASSERT(fs.write("p/only/mems", "0") == 0 && fs.write("p/only/cpus", one) == 0);
    roamer r;
    KASSERT(start_roamer(&r));
    KASSERT(fs.move("p/only", r.task) == 0);
    KEXPECT_EQ(cpus_over_rounds(&r, 10), 1 << cpu);

    KASSERT(cpu_down(cpu) == 0);
    cpuset_internal::flush_hotplug_work();
    char buf[64];
    KEXPECT(!strcmp(proc_file_of(r.task, "cpuset", buf, sizeof(buf)), "/p\n"), "\"%s\"", buf);
    KEXPECT(!strcmp(fs.read("p/only/cpus"), "\n"), "\"%s\"", fs.read("p/only/cpus"));
    KEXPECT(!strcmp(fs.read("p/only/tasks"), ""), "\"%s\"", fs.read("p/only/tasks"));
    int seen = cpus_over_rounds(&r, 10);
    KEXPECT(seen && !(seen & ~(int)((1u << cpu) - 1)), "ran on %#x", seen);

    KEXPECT_EQ(cpu_up(cpu), 0);
    cpuset_internal::flush_hotplug_work();
    // A CPU that comes back returns to the top cpuset only.
    cpu_range(buf, sizeof(buf) - 1, 0, cpu - 1);
    strcat(buf, "\n");
    KEXPECT(!strcmp(fs.read("p/cpus"), buf), "p cpus \"%s\", want \"%s\"", fs.read("p/cpus"),
            buf);
    stop_roamer(&r);
}

KTEST(cpuset, memory_pressure_filter)
{
    using namespace cpuset_internal;
    struct fmeter fm;
    fmeter_init(&fm);
    // Events and reads at given seconds, with the rate each read gives.
    const struct {
        bool event;
        time_t at;
        int rate;
    } steps[] = {
        { true, 1000, 0 },          // a long idle time decays nothing from 0
        { false, 1000, 0 },         // the event waits for its second to end
        { false, 1001, 67 },        // 1000 x (1000 - 933) / 1000
        { false, 1003, 57 },        // 67 x 933 / 1000 = 62, then 57
        { true, 1003, 0 },
        { true, 1003, 0 },
        { false, 1003, 57 },        // both still pending
        { false, 1004, 187 },       // 57 x 933 / 1000 + 2000 x 67 / 1000
        { false, 1204, 0 },         // decayed to nothing
    };
    for (auto &s : steps) {
        if (s.event)
            fmeter_markevent_at(&fm, s.at);
        else
            KEXPECT_EQ(fmeter_getrate_at(&fm, s.at), s.rate, "read at %ld", (long)s.at);
    }
    // Bursts of events in one second: the count's cap bounds the rate
    // however many come (a storm neither overflows nor outgrows it), and
    // the decay stops after 99 seconds (63, where 100 would give 58).
    const struct {
        int events;
        int next_second;
        int much_later;
    } bursts[] = {
        { 1, 67, 0 },
        { 1000, 67000, 63 },
        { 100000, 67000, 63 },
    };
    for (auto &b : bursts) {
        fmeter_init(&fm);
        for (int i = 0; i < b.events; i++)
            fmeter_markevent_at(&fm, 5);
        KEXPECT_EQ(fmeter_getrate_at(&fm, 5), 0, "%d events", b.events);
        KEXPECT_EQ(fmeter_getrate_at(&fm, 6), b.next_second, "%d events", b.events);
        KEXPECT_EQ(fmeter_getrate_at(&fm, 6 + 500), b.much_later, "%d events", b.events);
    }
}
