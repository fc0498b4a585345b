#pragma once
// Helpers of the DMA suites: a device with a mask that is never added, and
// threads that start together, one per CPU in turn.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/string.h>

struct ktest_dma_dev {
    struct device dev;
    u64 mask;
    ktest_dma_dev(u64 m, const char *name) : mask(m)
    {
        memset(&dev, 0, sizeof(dev));
        device_initialize(&dev);
        dev_set_name(&dev, "%s", name);
        dev.release = [](struct device *) {};
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = m;
    }
    ~ktest_dma_dev()
    {
        devres_release_all(&dev);
        put_device(&dev);
    }
    ktest_dma_dev(const ktest_dma_dev &) = delete;
    ktest_dma_dev &operator=(const ktest_dma_dev &) = delete;
};

// One racing thread: body returns the faults it saw.
struct ktest_racer {
    int (*body)(struct ktest_racer *r);
    void *ctx;
    int id;
    int bad;
    atomic_t *go;
    struct completion done;
};

// Runs body on n threads bound to the online CPUs in turn, all released at
// once; waits for them. False when a thread could not be made.
inline bool ktest_race(struct ktest_racer *r, int n, int (*body)(struct ktest_racer *), void *ctx)
{
    atomic_t go = ATOMIC_INIT(0);
    int started = 0;
    for (int i = 0; i < n; i++) {
        r[i].body = body;
        r[i].ctx = ctx;
        r[i].id = i + 1;
        r[i].bad = 0;
        r[i].go = &go;
        init_completion(&r[i].done);
        struct task_struct *t = kthread_create(
            [](void *data) -> int {
                auto *me = (struct ktest_racer *)data;
                while (!atomic_read(me->go))
                    cpu_relax();
                me->bad = me->body(me);
                complete(&me->done);
                return 0;
            },
            &r[i], "kt_race%d", i);
        if (IS_ERR(t))
            break;
        kthread_bind(t, (unsigned int)i % num_online_cpus());
        wake_up_process(t);
        started++;
    }
    atomic_set(&go, 1);
    for (int i = 0; i < started; i++)
        wait_for_completion(&r[i].done);
    return started == n;
}
