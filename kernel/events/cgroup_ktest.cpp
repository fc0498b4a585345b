// Control-group events on a "perf_event" hierarchy of their own, counted by
// a test PMU that counts the work units its CPU does while the event is on:
// tasks of two groups (one nested) taking turns on one CPU, a running task
// that moves group, a task that exits, the opening errors, and groups
// switching on every CPU at once.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_cgroup.h>
#include <tovra/perf_event.h>
#include <tovra/perf_event_cgroup.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/ktest_threads.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Work units done on each CPU; a test thread does one at a time.
DEFINE_PER_CPU(atomic64_t, work_done);

// Ends only once the CPU's clock has moved while the worker held the CPU,
// so that its group's time grew: a short round could otherwise fall inside
// a stand of the clock.
void work(int units)
{
    for (int i = 0; i < units; i++) {
        atomic64_inc(this_cpu_ptr(&work_done));
        if (i % 64 == 63)
            yield();
    }
    if (units)
        hold_cpu_until_clock_moves();
}

int wpmu_event_init(struct perf_event *event);

void wpmu_read(struct perf_event *event)
{
    s64 now = atomic64_read(this_cpu_ptr(&work_done));
    s64 prev = atomic64_xchg(&event->hw.prev_count, now);
    atomic64_add(now - prev, &event->count);
}

void wpmu_start(struct perf_event *event, int)
{
    atomic64_set(&event->hw.prev_count, atomic64_read(this_cpu_ptr(&work_done)));
    event->hw.state = 0;
}

void wpmu_stop(struct perf_event *event, int)
{
    if (!(event->hw.state & PERF_HES_STOPPED))
        wpmu_read(event);
    event->hw.state = PERF_HES_STOPPED | PERF_HES_UPTODATE;
}

int wpmu_add(struct perf_event *event, int flags)
{
    event->hw.state = PERF_HES_STOPPED;
    if (flags & PERF_EF_START)
        wpmu_start(event, 0);
    return 0;
}

void wpmu_del(struct perf_event *event, int) { wpmu_stop(event, 0); }

struct pmu work_pmu = {
    .task_ctx_nr = perf_hw_context,
    .event_init = wpmu_event_init,
    .add = wpmu_add,
    .del = wpmu_del,
    .start = wpmu_start,
    .stop = wpmu_stop,
    .read = wpmu_read,
};

int wpmu_event_init(struct perf_event *event)
{
    return event->attr.type == (u32)work_pmu.type ? 0 : -ENOENT;
}

constexpr const char *TOP = "/ktperfcg";

// The hierarchy with p, p/g and h, and the PMU, for one case.
struct fixture {
    bool ok = false;
    bool pmu = false;
    int err = 0;    // of the first step that failed
    fixture()
    {
        err = perf_pmu_register(&work_pmu, "ktest_work", -1);
        pmu = err == 0;
        if (!err)
            err = ktest_cgroup::mount_cg(TOP, "perf_event");
        static const char *const dirs[] = { "/ktperfcg/p", "/ktperfcg/p/g", "/ktperfcg/h" };
        for (const char *dir : dirs)
            if (!err)
                err = ktest_fs::make_dir(dir);
        ok = err == 0;
    }
    ~fixture()
    {
        flush_delayed_fput();
        ktest_cgroup::remove_dir_once_left("/ktperfcg/p/g");
        ktest_cgroup::remove_dir_once_left("/ktperfcg/p");
        ktest_cgroup::remove_dir_once_left("/ktperfcg/h");
        ktest_cgroup::drain_destruction();
        ktest_cgroup::unmount(TOP);
        if (pmu)
            perf_pmu_unregister(&work_pmu);
    }
};

struct perf_event_attr work_attr()
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = (u32)work_pmu.type;
    a.size = sizeof(a);
    a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    return a;
}

long open_dir(const char *path)
{
    ktest_fs::kernel_ds ds;
    return sys_open(as_user_ptr(path), O_RDONLY | O_DIRECTORY, 0);
}

void close_fd(long fd)
{
    if (fd >= 0)
        sys_close((unsigned)fd);
}

// An event of the work PMU on cpu for the group at path (none: every task).
long open_event(const char *path, int cpu, int group_fd = -1)
{
    struct perf_event_attr a = work_attr();
    long dir = path ? open_dir(path) : -1;
    if (path && dir < 0)
        return dir;
    long fd;
    {
        ktest_fs::kernel_ds ds;
        fd = sys_perf_event_open(as_user_ptr(&a), path ? (pid_t)dir : -1, cpu, group_fd,
                                 path ? PERF_FLAG_PID_CGROUP : 0);
    }
    close_fd(dir);
    return fd;
}

struct reading {
    u64 count, enabled, running;
};

reading read_event(long fd)
{
    reading r = {};
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return r;
    r.count = perf_event_read_value((struct perf_event *)f.file->private_data, &r.enabled,
                                    &r.running);
    fdput(f);
    return r;
}

// A worker: joins its group, then does each round of work when told to.
struct worker {
    const char *group;
    int rounds[3];
    struct completion go[3];
    struct completion done[3];
    const char *move_to;    // moves itself here after round 0
    int err;
};

int worker_thread(void *arg)
{
    auto *w = (worker *)arg;
    for (int i = 0; i < 3; i++) {
        wait_for_completion(&w->go[i]);
        if (i == 1 && w->move_to) {
            struct cgroup *c = ktest_cgroup::cgroup_at(w->move_to);
            w->err = c ? ktest_cgroup::move(c, current) : -ENOENT;
        }
        work(w->rounds[i]);
        complete(&w->done[i]);
    }
    return kthread_wait_for_stop();
}

struct task_struct *start_worker(worker *w, int cpu)
{
    for (int i = 0; i < 3; i++) {
        init_completion(&w->go[i]);
        init_completion(&w->done[i]);
    }
    struct task_struct *t = kthread_create(worker_thread, w, "perfcg-work");
    if (IS_ERR(t))
        return t;
    get_task_struct(t);
    kthread_bind(t, (unsigned)cpu);
    struct cgroup *c = ktest_cgroup::cgroup_at(w->group);
    if (!c || ktest_cgroup::move(c, t)) {
        kthread_stop(t);
        put_task_struct(t);
        return (struct task_struct *)ERR_PTR(-ENOENT);
    }
    wake_up_process(t);
    return t;
}

// Waits past the exit until the task has left its group, so that the
// group can go.
void stop_worker(struct task_struct *t)
{
    kthread_stop(t);
    while (READ_ONCE(t->cgroups) != &init_css_set)
        yield();
    put_task_struct(t);
}

// Work on cpu by a task of the top group, outside p, g and h.
void outside_work(int cpu, int units)
{
    worker w = { TOP, { units, 0, 0 } };
    struct task_struct *t = start_worker(&w, cpu);
    if (IS_ERR(t))
        return;
    for (int i = 0; i < 3; i++) {
        complete(&w.go[i]);
        wait_for_completion(&w.done[i]);
    }
    stop_worker(t);
}

int last_cpu()
{
    int cpu, last = 0;
    for_each_online_cpu(cpu)
        last = cpu;
    return last;
}

} // namespace

// Tasks of g (inside p) and h take turns on one CPU: each group's event
// counts its own tasks' work only, p's counts g's, the plain CPU event
// counts both; the groups' times are disjoint parts of the CPU's time, and
// h's time stands still while only g's task runs.
KTEST(perf_cgroup, tasks_of_two_groups_on_one_cpu)
{
    fixture fx;
    KASSERT(fx.ok, "fixture: %d", fx.err);
    int cpu = last_cpu();
    long all = open_event(nullptr, cpu);
    long g = open_event("/ktperfcg/p/g", cpu), p = open_event("/ktperfcg/p", cpu);
    long h = open_event("/ktperfcg/h", cpu);
    KASSERT(all >= 0 && g >= 0 && p >= 0 && h >= 0);

    worker a = { "/ktperfcg/p/g", { 1000, 3000, 0 } };
    worker b = { "/ktperfcg/h", { 0, 2000, 0 } };
    struct task_struct *ta = start_worker(&a, cpu), *tb = start_worker(&b, cpu);
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));

    // b has gone to sleep on its first round: h's time stands from here.
    while (!wait_task_inactive(tb, TASK_UNINTERRUPTIBLE))
        yield();
    reading h0 = read_event(h);
    complete(&a.go[0]);
    wait_for_completion(&a.done[0]);
    reading g1 = read_event(g), h1 = read_event(h);
    KEXPECT_EQ(g1.count, 1000u);
    KEXPECT(g1.enabled > 0 && g1.running > 0);
    KEXPECT_EQ(h1.enabled, h0.enabled, "h's time runs while only g's task runs");
    KEXPECT_EQ(h1.count, 0u);

    complete(&b.go[0]);
    wait_for_completion(&b.done[0]);
    complete(&a.go[1]);
    complete(&b.go[1]);
    wait_for_completion(&a.done[1]);
    wait_for_completion(&b.done[1]);
    // Work done here by a task of neither group.
    outside_work(cpu, 500);

    reading rg = read_event(g), rp = read_event(p), rh = read_event(h), ra = read_event(all);
    KEXPECT_EQ(rg.count, 4000u);
    KEXPECT_EQ(rp.count, 4000u, "a parent counts its child's tasks");
    KEXPECT_EQ(rh.count, 2000u);
    KEXPECT_EQ(ra.count, 6500u);
    KEXPECT_EQ(rp.enabled, rg.enabled, "p's time is g's: no task of p's own ran");
    KEXPECT(rg.enabled + rh.enabled <= ra.enabled, "%llu + %llu > %llu", rg.enabled,
            rh.enabled, ra.enabled);
    KEXPECT(rh.enabled > 0 && rh.running <= rh.enabled);

    for (int i = 2; i < 3; i++) {
        complete(&a.go[i]);
        complete(&b.go[i]);
    }
    stop_worker(ta);
    stop_worker(tb);
    close_fd(all);
    close_fd(g);
    close_fd(p);
    close_fd(h);
    flush_delayed_fput();
    KEXPECT_EQ(atomic_read(&per_cpu(perf_cgroup_events, cpu)), 0);
}

// A running task that moves itself from g to h: its later work is h's.
// A task of g that exits leaves the CPU outside g, so g counts no more.
KTEST(perf_cgroup, moving_and_exiting_tasks_take_their_events_along)
{
    fixture fx;
    KASSERT(fx.ok, "fixture: %d", fx.err);
    int cpu = last_cpu();
    long g = open_event("/ktperfcg/p/g", cpu), h = open_event("/ktperfcg/h", cpu);
    long all = open_event(nullptr, cpu);
    KASSERT(g >= 0 && h >= 0 && all >= 0);

    worker a = { "/ktperfcg/p/g", { 300, 700, 0 }, {}, {}, "/ktperfcg/h" };
    struct task_struct *ta = start_worker(&a, cpu);
    KASSERT(!IS_ERR(ta));
    for (int i = 0; i < 2; i++) {
        complete(&a.go[i]);
        wait_for_completion(&a.done[i]);
    }
    KEXPECT_EQ(a.err, 0);
    KEXPECT_EQ(read_event(g).count, 300u);
    KEXPECT_EQ(read_event(h).count, 700u);

    // The exit: a g task whose last switch goes to tasks outside g.
    worker e = { "/ktperfcg/p/g", { 0, 0, 0 } };
    struct task_struct *te = start_worker(&e, cpu);
    KASSERT(!IS_ERR(te));
    for (int i = 0; i < 3; i++) {
        complete(&e.go[i]);
        wait_for_completion(&e.done[i]);
    }
    stop_worker(te);
    outside_work(cpu, 400);
    KEXPECT_EQ(read_event(g).count, 300u, "an exited task's group stays on its CPU");
    KEXPECT_EQ(read_event(all).count, 1400u);

    complete(&a.go[2]);
    stop_worker(ta);
    close_fd(g);
    close_fd(h);
    close_fd(all);
}

namespace {

// Works for g, then spins without leaving its CPU while another CPU moves
// it, then works again.
struct spinner {
    atomic_t spinning;
    atomic_t moved;
    struct completion done;
};

int spinner_thread(void *arg)
{
    auto *s = (spinner *)arg;
    work(300);
    preempt_disable();
    atomic_set(&s->spinning, 1);
    const u64 start = sched_clock();
    while (!atomic_read(&s->moved) && sched_clock() - start < 60ULL * NSEC_PER_SEC)
        cpu_relax();
    for (int i = 0; i < 700; i++)
        atomic64_inc(this_cpu_ptr(&work_done));
    preempt_enable();
    complete(&s->done);
    return kthread_wait_for_stop();
}

} // namespace

// A task moved from another CPU while it runs, never switching out: the
// move's call to its CPU takes the old group's events off at once, so its
// later work is the new group's only.
KTEST(perf_cgroup, a_task_moved_by_another_cpu_while_it_runs)
{
    if (num_online_cpus() < 2)
        return;
    fixture fx;
    KASSERT(fx.ok, "fixture: %d", fx.err);
    int cpu = last_cpu();
    long g = open_event("/ktperfcg/p/g", cpu), h = open_event("/ktperfcg/h", cpu);
    KASSERT(g >= 0 && h >= 0);
    struct cgroup *cg = ktest_cgroup::cgroup_at("/ktperfcg/p/g");
    struct cgroup *ch = ktest_cgroup::cgroup_at("/ktperfcg/h");
    KASSERT(cg && ch);
    spinner s = {};
    init_completion(&s.done);
    struct task_struct *t = kthread_create(spinner_thread, &s, "perfcg-spin");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    kthread_bind(t, (unsigned)cpu);
    int err = ktest_cgroup::move(cg, t);
    if (!err) {
        wake_up_process(t);
        const u64 start = sched_clock();
        while (!atomic_read(&s.spinning) && sched_clock() - start < 60ULL * NSEC_PER_SEC)
            yield();
        err = ktest_cgroup::move(ch, t);
        atomic_set(&s.moved, 1);
        wait_for_completion(&s.done);
    }
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(read_event(g).count, 300u, "the old group counted the moved task");
    KEXPECT_EQ(read_event(h).count, 700u);
    if (err) {
        atomic_set(&s.moved, 1);
        wake_up_process(t);
    }
    stop_worker(t);
    close_fd(g);
    close_fd(h);
}

// The opening rules with the control-group flag.
KTEST(perf_cgroup, opening_errors)
{
    fixture fx;
    KASSERT(fx.ok, "fixture: %d", fx.err);
    struct perf_event_attr a = work_attr();
    long dir = open_dir("/ktperfcg/p");
    long notdir = open_dir("/");
    KASSERT(dir >= 0 && notdir >= 0);
    long leader = open_event("/ktperfcg/h", 0);
    KASSERT(leader >= 0);
    const struct {
        long pid;
        int cpu;
        long group_fd;
        long err;
        const char *what;
    } cases[] = {
        { dir, -1, -1, -EINVAL, "no CPU" },
        { -1, 0, -1, -EINVAL, "no group" },
        { 1000, 0, -1, -EBADF, "not a descriptor" },
        { notdir, 0, -1, -EBADF, "not a cgroup directory" },
        { dir, 0, leader, -EINVAL, "a leader of another group" },
    };
    for (const auto &c : cases) {
        long fd;
        {
            ktest_fs::kernel_ds ds;
            fd = sys_perf_event_open(as_user_ptr(&a), (pid_t)c.pid, c.cpu, (int)c.group_fd,
                                     PERF_FLAG_PID_CGROUP);
        }
        KEXPECT_EQ(fd, c.err, "%s", c.what);
        close_fd(fd);
    }
    long member = open_event("/ktperfcg/h", 0, (int)leader);
    KEXPECT(member >= 0, "a member of the leader's own group");
    close_fd(member);
    close_fd(leader);
    close_fd(dir);
    close_fd(notdir);
    flush_delayed_fput();
    KEXPECT_EQ(atomic_read(&per_cpu(perf_cgroup_events, 0)), 0);
}

// On every CPU at once, a g task and an h task take turns: each CPU's
// events count exactly that CPU's tasks of their group.
KTEST(perf_cgroup, groups_switch_on_every_cpu)
{
    fixture fx;
    KASSERT(fx.ok, "fixture: %d", fx.err);
    constexpr int MAX = 8;
    long g[MAX], h[MAX];
    struct workers {
        worker g[MAX], h[MAX];
    };
    auto *ws = (workers *)kzalloc(sizeof(workers), GFP_KERNEL);
    KASSERT(ws);
    worker *wg = ws->g, *wh = ws->h;
    struct task_struct *tg[MAX], *th[MAX];
    int cpus[MAX], n = 0, cpu;
    for_each_online_cpu(cpu) {
        if (n == MAX)
            break;
        cpus[n] = cpu;
        g[n] = open_event("/ktperfcg/p/g", cpu);
        h[n] = open_event("/ktperfcg/h", cpu);
        KASSERT(g[n] >= 0 && h[n] >= 0);
        wg[n] = { "/ktperfcg/p/g", { 500 + 100 * n, 0, 0 } };
        wh[n] = { "/ktperfcg/h", { 800 + 10 * n, 0, 0 } };
        tg[n] = start_worker(&wg[n], cpu);
        th[n] = start_worker(&wh[n], cpu);
        KASSERT(!IS_ERR(tg[n]) && !IS_ERR(th[n]));
        n++;
    }
    for (int i = 0; i < n; i++) {
        complete(&wg[i].go[0]);
        complete(&wh[i].go[0]);
    }
    for (int i = 0; i < n; i++) {
        wait_for_completion(&wg[i].done[0]);
        wait_for_completion(&wh[i].done[0]);
    }
    for (int i = 0; i < n; i++) {
        KEXPECT_EQ(read_event(g[i]).count, (u64)(500 + 100 * i), "CPU %d", cpus[i]);
        KEXPECT_EQ(read_event(h[i]).count, (u64)(800 + 10 * i), "CPU %d", cpus[i]);
    }
    for (int i = 0; i < n; i++) {
        for (int r = 1; r < 3; r++) {
            complete(&wg[i].go[r]);
            complete(&wh[i].go[r]);
        }
        stop_worker(tg[i]);
        stop_worker(th[i]);
        close_fd(g[i]);
        close_fd(h[i]);
    }
    kfree(ws);
}

// A PMU's CPU context moved to another CPU takes its group events along:
// they count the group's task there, and the per-CPU counts move with them.
KTEST(perf_cgroup, a_migrated_context_takes_its_group_events_along)
{
    if (num_online_cpus() < 2)
        return;
    fixture fx;
    KASSERT(fx.ok, "fixture: %d", fx.err);
    int dst = last_cpu(), src = cpumask_first(cpu_online_mask);
    long g = open_event("/ktperfcg/p/g", src);
    KASSERT(g >= 0);
    KEXPECT_EQ(atomic_read(&per_cpu(perf_cgroup_events, src)), 1);
    perf_pmu_migrate_context(&work_pmu, src, dst);
    KEXPECT_EQ(atomic_read(&per_cpu(perf_cgroup_events, src)), 0);
    KEXPECT_EQ(atomic_read(&per_cpu(perf_cgroup_events, dst)), 1);
    worker a = { "/ktperfcg/p/g", { 250, 0, 0 } };
    struct task_struct *ta = start_worker(&a, dst);
    KASSERT(!IS_ERR(ta));
    for (int i = 0; i < 3; i++) {
        complete(&a.go[i]);
        wait_for_completion(&a.done[i]);
    }
    stop_worker(ta);
    KEXPECT_EQ(read_event(g).count, 250u);
    close_fd(g);
    flush_delayed_fput();
    KEXPECT_EQ(atomic_read(&per_cpu(perf_cgroup_events, dst)), 0);
}
