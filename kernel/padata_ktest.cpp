// Parallel processing with ordered completion: objects spread over the
// parallel CPUs come back to their serial functions in submission order on
// the serial CPU asked for, also when a later one finishes first and while
// a CPU leaves the parallel set; the limits on submissions; mask changes,
// their notifications and the sysfs files; the sets following CPU hotplug.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/padata.h>
#include <tovra/workqueue.h>
#include <tovra/kthread.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/bitmap.h>

namespace {

constexpr int MAX_OBJS = MAX_OBJ_NUM + 1;

struct pobj {
    struct padata_priv padata;
    int seq;
    int parallel_cpu;
};

struct prun {
    struct pobj *objs;
    // Serial functions of different serial CPUs run side by side: order
    // holds per serial CPU.
    int last_on_cpu[NR_CPUS];
    atomic_t out_of_order;
    u8 seen[MAX_OBJS];
    atomic_t serialised;
    atomic_t in_parallel;
    atomic_t wrong_serial_cpu;
    int gate_below;             // objects below this wait for the gate
    int gate;                   // set to let them go
    int parallel_per_cpu[NR_CPUS];
};

struct prun *run;

void obj_parallel(struct padata_priv *padata)
{
    auto *o = container_of(padata, struct pobj, padata);
    o->parallel_cpu = (int)smp_processor_id();
    __atomic_fetch_add(&run->parallel_per_cpu[o->parallel_cpu], 1, __ATOMIC_RELAXED);
    atomic_inc(&run->in_parallel);
    if (o->seq < run->gate_below)
        spin_until([] { return READ_ONCE(run->gate) != 0; }, 120);
    padata_do_serial(padata);
}

void obj_serial(struct padata_priv *padata)
{
    auto *o = container_of(padata, struct pobj, padata);
    if (padata->cb_cpu != (int)smp_processor_id())
        atomic_inc(&run->wrong_serial_cpu);
    int cpu = (int)smp_processor_id();
    if (o->seq <= run->last_on_cpu[cpu])
        atomic_inc(&run->out_of_order);
    run->last_on_cpu[cpu] = o->seq;
    run->seen[o->seq]++;
    atomic_inc(&run->serialised);
}

struct fixture {
    struct workqueue_struct *wq = nullptr;
    struct padata_instance *pinst = nullptr;

    bool init()
    {
        run = (struct prun *)kzalloc(sizeof(struct prun), GFP_KERNEL);
        if (!run)
            return false;
        for (int &l : run->last_on_cpu)
            l = -1;
        run->objs = (struct pobj *)kcalloc(MAX_OBJS, sizeof(struct pobj), GFP_KERNEL);
        wq = alloc_workqueue("ktest_padata", 0, 0);
        pinst = wq ? padata_alloc_possible(wq) : nullptr;
        return run->objs && pinst && padata_start(pinst) == 0;
    }
    ~fixture()
    {
        if (pinst)
            padata_free(pinst);
        if (wq)
            destroy_workqueue(wq);
        if (run)
            kfree(run->objs);
        kfree(run);
        run = nullptr;
    }
    int submit(int seq, int cb_cpu)
    {
        struct pobj *o = &run->objs[seq];
        o->seq = seq;
        o->padata.parallel = obj_parallel;
        o->padata.serial = obj_serial;
        return padata_do_parallel(pinst, &o->padata, cb_cpu);
    }
    // Whether objects 0 .. n-1 were serialised once each, in order on
    // every serial CPU.
    bool in_order(int n)
    {
        if (!sleep_until([&] { return atomic_read(&run->serialised) >= n; }, 120))
            return false;
        for (int i = 0; i < n; i++)
            if (run->seen[i] != 1)
                return false;
        return atomic_read(&run->serialised) == n && !atomic_read(&run->out_of_order);
    }
    void reset()
    {
        atomic_set(&run->serialised, 0);
        for (int &l : run->last_on_cpu)
            l = -1;
        memset(run->seen, 0, sizeof(run->seen));
    }
};

// The online CPUs in rotation, for the serial side.
int nth_online(int n)
{
    int cpu = (int)cpumask_first(cpu_online_mask);
    for (int i = 0; i < n % (int)num_online_cpus(); i++)
        cpu = (int)cpumask_next(cpu, cpu_online_mask);
    return cpu;
}

} // namespace

KTEST(padata, serial_calls_follow_submission_order)
{
    fixture f;
    KASSERT(f.init());
    int ncpus = (int)num_online_cpus();
    // With three CPUs or more, the first two wait until the third one's
    // parallel part is done: it must still be serialised third.
    if (ncpus >= 3)
        run->gate_below = 2;
    constexpr int N = 400;
    for (int i = 0; i < N; i++)
        KASSERT(f.submit(i, nth_online(i)) == 0, "object %d refused", i);
    if (ncpus >= 3) {
        KEXPECT(sleep_until([] { return atomic_read(&run->in_parallel) >= 3; }, 120));
        // The objects of the other CPUs wait for reordering while the
        // first two run (theirs wait behind them).
        int waiting = 0;
        for (int i = 0; i < N; i++)
            waiting += i % ncpus >= 2;
        KEXPECT(sleep_until([&] { return atomic_read(&f.pinst->pd->reorder_objects) == waiting; },
                            120));
        KEXPECT_EQ(atomic_read(&run->serialised), 0, "serialised before the first two");
        WRITE_ONCE(run->gate, 1);
    }
    KEXPECT(f.in_order(N), "serialised %d", atomic_read(&run->serialised));
    KEXPECT_EQ(atomic_read(&run->wrong_serial_cpu), 0);
    // The rotation gives every parallel CPU its share.
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(run->parallel_per_cpu[cpu], N / ncpus, "cpu %d", cpu);
    for (int i = 0; i < N; i++)
        KEXPECT_EQ(run->objs[i].parallel_cpu, nth_online(i), "object %d", i);
}

KTEST(padata, refused_submissions)
{
    fixture f;
    KASSERT(f.init());
    // All objects wait in their parallel part: the limit counts them.
    run->gate_below = MAX_OBJS;
    int cb = (int)cpumask_first(cpu_online_mask);
    for (int i = 0; i < MAX_OBJ_NUM; i++)
        KASSERT(f.submit(i, cb) == 0, "object %d refused", i);
    KEXPECT_EQ(f.submit(MAX_OBJ_NUM, cb), -EBUSY);
    WRITE_ONCE(run->gate, 1);
    KEXPECT(f.in_order(MAX_OBJ_NUM));

    // A serial CPU outside the serial mask.
    cpumask_t one = {};
    cpumask_set_cpu(cb, &one);
    KEXPECT_EQ(padata_set_cpumask(f.pinst, PADATA_CPU_SERIAL, &one), 0);
    KEXPECT_EQ(f.submit(0, cb + 1), -EINVAL);
    KEXPECT_EQ(f.submit(0, nr_cpu_ids + 5), -EINVAL);
    // A parallel mask without online CPUs stops the instance; a valid one
    // starts it again.
    cpumask_t none = {};
    KEXPECT_EQ(padata_set_cpumask(f.pinst, PADATA_CPU_PARALLEL, &none), 0);
    KEXPECT(f.pinst->flags & PADATA_INVALID);
    KEXPECT_EQ(f.submit(0, cb), -EINVAL);
    KEXPECT_EQ(padata_start(f.pinst), -EINVAL);
    KEXPECT_EQ(padata_set_cpumask(f.pinst, 3, &one), -EINVAL);
    KEXPECT_EQ(padata_set_cpumask(f.pinst, PADATA_CPU_PARALLEL, &one), 0);
    KEXPECT(!(f.pinst->flags & PADATA_INVALID));
    f.reset();
    KEXPECT_EQ(f.submit(0, cb), 0);
    KEXPECT(f.in_order(1));
    // Stopped: refused.
    padata_stop(f.pinst);
    KEXPECT_EQ(f.submit(1, cb), -EINVAL);
    KEXPECT_EQ(padata_add_cpu(f.pinst, cb, 0), -EINVAL);
    KEXPECT_EQ(padata_remove_cpu(f.pinst, cb, 4), -EINVAL);
}

namespace {

struct change_log {
    struct notifier_block nb;
    unsigned long events[8];
    int n;
};

int record_change(struct notifier_block *nb, unsigned long val, void *data)
{
    auto *c = container_of(nb, struct change_log, nb);
    if (c->n < 8)
        c->events[c->n++] = val;
    return NOTIFY_OK;
}

int remove_last_cpu(void *arg)
{
    auto *pinst = (struct padata_instance *)arg;
    int last = 0, cpu;
    for_each_online_cpu(cpu)
        last = cpu;
    return padata_remove_cpu(pinst, last, PADATA_CPU_PARALLEL);
}

} // namespace

KTEST(padata, mask_changes_notify_and_drain_in_order)
{
    fixture f;
    KASSERT(f.init());
    static struct change_log log;
    log = {};
    log.nb.notifier_call = record_change;
    KASSERT(padata_register_cpumask_notifier(f.pinst, &log.nb) == 0);

    // sysfs: the requested masks as hexadecimal bitmaps.
    struct kobject *kobj = &f.pinst->kobj;
    struct attribute *serial_attr = kobj->ktype->default_attrs[0];
    struct attribute *parallel_attr = kobj->ktype->default_attrs[1];
    KASSERT(!strcmp(serial_attr->name, "serial_cpumask"));
    char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(buf);
    char want[64];
    int len = bitmap_scnprintf(want, sizeof(want) - 1, cpumask_bits(cpu_possible_mask), nr_cpu_ids);
    strcpy(want + len, "\n");
    KEXPECT_EQ(kobj->ktype->sysfs_ops->show(kobj, serial_attr, buf), len + 1);
    KEXPECT(!strcmp(buf, want), "%s", buf);
    KEXPECT_EQ(kobj->ktype->sysfs_ops->store(kobj, parallel_attr, "zz", 2), -EINVAL);

    if (num_online_cpus() >= 2) {
        // Only the serial mask, only the parallel one, then both.
        KEXPECT_EQ(kobj->ktype->sysfs_ops->store(kobj, serial_attr, "1", 1), 1);
        cpumask_t first = {};
        cpumask_set_cpu(0, &first);
        len = bitmap_scnprintf(want, sizeof(want) - 1, cpumask_bits(&first), nr_cpu_ids);
        strcpy(want + len, "\n");
        KEXPECT_EQ(kobj->ktype->sysfs_ops->show(kobj, serial_attr, buf), len + 1);
        KEXPECT(!strcmp(buf, want), "%s", buf);
        KEXPECT_EQ(kobj->ktype->sysfs_ops->store(kobj, parallel_attr, "1", 1), 1);
        cpumask_t all;
        cpumask_copy(&all, cpu_possible_mask);
        KEXPECT_EQ(padata_set_cpumasks(f.pinst, &all, &all), 0);
        KEXPECT_EQ(log.n, 3);
        KEXPECT_EQ(log.events[0], PADATA_CPU_SERIAL);
        KEXPECT_EQ(log.events[1], PADATA_CPU_PARALLEL);
        KEXPECT_EQ(log.events[2], PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL);
    }

    // A CPU leaves the parallel set while objects are in flight: all of
    // them still come back in order. (The configuration built for the
    // removal leaves the CPU out of its serial set too.)
    constexpr int N = 600;
    int cb = (int)cpumask_first(cpu_online_mask);
    struct task_struct *remover = nullptr;
    for (int i = 0; i < N; i++) {
        int err;
        while ((err = f.submit(i, cb)) == -EBUSY)
            yield();
        KASSERT(err == 0, "object %d refused: %d", i, err);
        if (i == N / 2 && num_online_cpus() >= 2) {
            remover = kthread_run(remove_last_cpu, f.pinst, "ktest-padata");
            KASSERT(!IS_ERR(remover));
            get_task_struct(remover);
        }
    }
    KEXPECT(f.in_order(N), "serialised %d", atomic_read(&run->serialised));
    if (remover) {
        KEXPECT_EQ(kthread_stop(remover), 0);
        put_task_struct(remover);
    }
    KEXPECT_EQ(atomic_read(&run->wrong_serial_cpu), 0);
    padata_unregister_cpumask_notifier(f.pinst, &log.nb);
    kfree(buf);
}

// The only CPU of the parallel set goes down: the instance stops rather
// than spread objects over no CPU, and starts again when the CPU returns.
KTEST(padata, parallel_set_follows_its_cpu_down_and_up)
{
    if (num_online_cpus() < 2)
        return;
    fixture f;
    KASSERT(f.init());
    int last = 0, cpu;
    for_each_online_cpu(cpu)
        last = cpu;
    int cb = (int)cpumask_first(cpu_online_mask);
    cpumask_t one = {};
    cpumask_set_cpu((unsigned int)last, &one);
    KASSERT(padata_set_cpumask(f.pinst, PADATA_CPU_PARALLEL, &one) == 0);

    KASSERT(cpu_down((unsigned int)last) == 0);
    KEXPECT(f.pinst->flags & PADATA_INVALID);
    KEXPECT(!(f.pinst->flags & PADATA_INIT));
    KEXPECT_EQ(f.submit(0, cb), -EINVAL);

    KASSERT(cpu_up((unsigned int)last) == 0);
    KEXPECT(!(f.pinst->flags & PADATA_INVALID));
    KEXPECT_EQ(f.submit(0, cb), 0);
    KEXPECT(f.in_order(1));
    KEXPECT_EQ(run->objs[0].parallel_cpu, last);
    KEXPECT_EQ(atomic_read(&run->wrong_serial_cpu), 0);
}
