// DMA engine over a memcpy controller whose kernel thread does the copies
// and completes descriptors from its own context, as an interrupt would:
// the per-CPU channel table, transfers with callbacks from every CPU,
// exclusive requests, waits, unmap pools, channels going away, ACPI lookup
// (request-line ranges, and FixedDMA lines of devices in the suite's table).
#include "dmaengine_internal.h"
#include <tovra/dmaengine.h>
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/platform_device.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/wait.h>
#include <acpi/acpi_bus.h>
#include <uapi/tovra/fcntl.h>
#include <x86/page.h>
#include "../acpi/ktest_acpi.h"
#include "../acpi/ktest_aml.h"

using ktest_fs::kernel_ds;
using ktest_fs::mounted_fs;
using ktest_fs::read_text;

namespace {

struct kt_desc {
    struct dma_async_tx_descriptor tx;
    struct list_head node;
    dma_addr_t dst, src;
    size_t len;
};

struct kt_chan {
    struct dma_chan chan;
    spinlock_t lock;
    struct list_head submitted, issued;
    atomic_t allocs, frees, copies;
    bool hold;                      // the thread leaves its work alone
    int alloc_err;                  // what allocating its resources gives, when not 0
};

constexpr int kt_max_chans = 3;

struct kt_dma {
    struct dma_device dd;
    kt_chan ch[kt_max_chans];
    int nr;
    struct platform_device *pdev;
    u64 mask;
    struct task_struct *thread;
    wait_queue_head_t wq;
    bool registered;
};

kt_chan *kt_of(struct dma_chan *chan)
{
    return container_of(chan, kt_chan, chan);
}

kt_dma *kt_dev_of(struct dma_chan *chan)
{
    return container_of(chan->device, kt_dma, dd);
}

int kt_alloc(struct dma_chan *chan)
{
    if (kt_of(chan)->alloc_err)
        return kt_of(chan)->alloc_err;
    atomic_inc(&kt_of(chan)->allocs);
    chan->completed_cookie = chan->cookie = 1;
    return 1;
}

void kt_free(struct dma_chan *chan)
{
    atomic_inc(&kt_of(chan)->frees);
}

dma_cookie_t kt_submit(struct dma_async_tx_descriptor *tx)
{
    kt_chan *c = kt_of(tx->chan);
    auto *d = container_of(tx, kt_desc, tx);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    dma_cookie_t cookie = c->chan.cookie + 1;
    if (cookie < 1)
        cookie = 1;
    c->chan.cookie = cookie;
    WRITE_ONCE(tx->cookie, cookie);
    list_add_tail(&d->node, &c->submitted);
    spin_unlock_irqrestore(&c->lock, flags);
    return cookie;
}

struct dma_async_tx_descriptor *kt_prep_memcpy(struct dma_chan *chan, dma_addr_t dest,
                                               dma_addr_t src, size_t len, unsigned long flags)
{
    auto *d = (kt_desc *)kzalloc(sizeof(kt_desc), GFP_NOWAIT);
    if (!d)
        return nullptr;
    dma_async_tx_descriptor_init(&d->tx, chan);
    d->tx.cookie = -EBUSY;
    d->tx.flags = (enum dma_ctrl_flags)flags;
    d->tx.tx_submit = kt_submit;
    d->dst = dest;
    d->src = src;
    d->len = len;
    return &d->tx;
}

enum dma_status kt_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *st)
{
    const dma_cookie_t done = READ_ONCE(chan->completed_cookie);
    if (st) {
        st->last = done;
        st->used = READ_ONCE(chan->cookie);
        st->residue = 0;
    }
    return cookie - done <= 0 ? DMA_COMPLETE : DMA_IN_PROGRESS;
}

void kt_issue(struct dma_chan *chan)
{
    kt_chan *c = kt_of(chan);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    list_splice_tail_init(&c->submitted, &c->issued);
    spin_unlock_irqrestore(&c->lock, flags);
    wake_up(&kt_dev_of(chan)->wq);
}

// The next issued descriptor of a channel that is not held.
kt_desc *kt_next(kt_dma *k, kt_chan **from)
{
    for (int i = 0; i < k->nr; i++) {
        kt_chan *c = &k->ch[i];
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        kt_desc *d = nullptr;
        if (!READ_ONCE(c->hold) && !list_empty(&c->issued)) {
            d = list_first_entry(&c->issued, kt_desc, node);
            list_del(&d->node);
        }
        spin_unlock_irqrestore(&c->lock, flags);
        if (d) {
            *from = c;
            return d;
        }
    }
    return nullptr;
}

bool kt_has_work(kt_dma *k)
{
    for (int i = 0; i < k->nr; i++)
        if (!READ_ONCE(k->ch[i].hold) && !list_empty_careful(&k->ch[i].issued))
            return true;
    return false;
}

// The controller's engine: copies, then completes as its interrupt would.
int kt_engine(void *arg)
{
    auto *k = (kt_dma *)arg;
    while (!kthread_should_stop()) {
        wait_event_interruptible(k->wq, kt_has_work(k) || kthread_should_stop());
        kt_chan *c;
        kt_desc *d;
        while ((d = kt_next(k, &c))) {
            memcpy(phys_to_virt((phys_addr_t)d->dst), phys_to_virt((phys_addr_t)d->src), d->len);
            atomic_inc(&c->copies);
            WRITE_ONCE(c->chan.completed_cookie, d->tx.cookie);
            dma_descriptor_unmap(&d->tx);
            if (d->tx.callback)
                d->tx.callback(d->tx.callback_param);
            kfree(d);
        }
    }
    return 0;
}

struct kt_fixture {
    kt_dma *k = nullptr;
    bool ok = false;

    // Channel `refused` (when not -1) cannot have its resources: -ENODEV.
    explicit kt_fixture(int nr, bool privately = false, bool memcpy_cap = true, int refused = -1)
    {
        k = (kt_dma *)kzalloc(sizeof(kt_dma), GFP_KERNEL);
        if (!k)
            return;
        k->nr = nr;
        init_waitqueue_head(&k->wq);
        static atomic_t seq;
        k->pdev = platform_device_register_simple("ktest-memcpy-dma", atomic_inc_return(&seq),
                                                  nullptr, 0);
        if (IS_ERR(k->pdev))
            return;
        k->mask = DMA_BIT_MASK(32);
        k->pdev->dev.dma_mask = &k->mask;
        k->pdev->dev.coherent_dma_mask = k->mask;
        struct dma_device *dd = &k->dd;
        INIT_LIST_HEAD(&dd->channels);
        if (memcpy_cap)
            dma_cap_set(DMA_MEMCPY, dd->cap_mask);
        else
            dma_cap_set(DMA_SG, dd->cap_mask);
        if (privately)
            dma_cap_set(DMA_PRIVATE, dd->cap_mask);
        dd->dev = &k->pdev->dev;
        dd->device_alloc_chan_resources = kt_alloc;
        dd->device_free_chan_resources = kt_free;
        dd->device_prep_dma_memcpy = kt_prep_memcpy;
        dd->device_prep_dma_sg = [](struct dma_chan *, struct scatterlist *, unsigned int,
                                    struct scatterlist *, unsigned int,
                                    unsigned long) -> struct dma_async_tx_descriptor * {
            return nullptr;
        };
        dd->device_tx_status = kt_status;
        dd->device_issue_pending = kt_issue;
        for (int i = 0; i < nr; i++) {
            kt_chan *c = &k->ch[i];
            spin_lock_init(&c->lock);
            INIT_LIST_HEAD(&c->submitted);
            INIT_LIST_HEAD(&c->issued);
            c->alloc_err = i == refused ? -ENODEV : 0;
            list_add_tail(&c->chan.device_node, &dd->channels);
        }
        k->thread = kthread_run(kt_engine, k, "ktest-dma%d", k->pdev->id);
        if (IS_ERR(k->thread)) {
            k->thread = nullptr;
            return;
        }
        get_task_struct(k->thread);
        ok = dma_async_device_register(dd) == 0;
        k->registered = ok;
    }

    void unregister()
    {
        if (k && k->registered) {
            dma_async_device_unregister(&k->dd);
            k->registered = false;
        }
    }

    ~kt_fixture()
    {
        if (!k)
            return;
        unregister();
        if (k->thread) {
            kthread_stop(k->thread);
            put_task_struct(k->thread);
        }
        if (!IS_ERR_OR_NULL(k->pdev))
            platform_device_unregister(k->pdev);
        kfree(k);
    }

    struct dma_chan *chan(int i) { return &k->ch[i].chan; }
};

// A general client for the scope of a case, so a failed assertion does
// not leave one behind for the next case.
struct general_client {
    int held = 0;
    void get()
    {
        dmaengine_get();
        held++;
    }
    void put()
    {
        dmaengine_put();
        held--;
    }
    ~general_client()
    {
        while (held)
            put();
    }
};

struct cpu_entry {
    enum dma_transaction_type type;
    struct dma_chan *chan;
};

void read_entry(void *arg)
{
    auto *e = (cpu_entry *)arg;
    e->chan = dma_find_channel(e->type);
}

struct dma_chan *entry_of(int cpu, enum dma_transaction_type type = DMA_MEMCPY)
{
    cpu_entry e = { type, nullptr };
    smp_call_function_single(cpu, read_entry, &e, 1);
    return e.chan;
}

long read_attr(struct dma_chan *chan, const char *attr)
{
    char path[96], buf[32];
    snprintf(path, sizeof(path), "/ktdma/class/dma/%s/%s", dma_chan_name(chan), attr);
    if (read_text(path, buf, sizeof(buf)) <= 0)
        return -1;
    return simple_strtol(buf, nullptr, 10);
}

} // namespace

// General clients: the table spreads the referenced channels over the
// online CPUs in turn, a controller registered under clients joins it, and
// the last client's going frees every channel and empties the table.
KTEST(dmaengine, per_cpu_table_balanced)
{
    mounted_fs sys{"/ktdma", "sysfs"};
    general_client gc;
    kt_fixture a(2);
    KASSERT(a.ok && sys.ok());
    KEXPECT_EQ(dma_find_channel(DMA_MEMCPY), (struct dma_chan *)nullptr);

    gc.get();
    int cpu, n = 0;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(entry_of(cpu), a.chan(n % 2), "cpu %d", cpu);
        KEXPECT_EQ(entry_of(cpu, DMA_SG), (struct dma_chan *)nullptr, "cpu %d", cpu);
        n++;
    }
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(a.chan(i)->client_count, 1);
        KEXPECT_EQ(a.chan(i)->table_count, (n + 1 - i) / 2);
        KEXPECT_EQ(atomic_read(&a.k->ch[i].allocs), 1);
        KEXPECT_EQ(read_attr(a.chan(i), "in_use"), 1L);
    }

    // A second client counts on every channel; a controller that comes
    // now is referenced for both and takes its turn in the table.
    gc.get();
    kt_fixture b(1);
    KASSERT(b.ok);
    KEXPECT_EQ(b.chan(0)->client_count, 2);
    KEXPECT_EQ(a.chan(0)->client_count, 2);
    struct dma_chan *want[] = { a.chan(0), a.chan(1), b.chan(0) };
    n = 0;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(entry_of(cpu), want[n % 3], "cpu %d", cpu);
        n++;
    }
    KEXPECT_EQ(net_dma_find_channel(), dma_find_channel(DMA_MEMCPY));

    // A controller one of whose channels cannot be had is refused, and the
    // references its other channel took for the two clients are given back.
    {
        kt_fixture c(2, false, true, 1);
        KEXPECT(!c.ok);
        KEXPECT_EQ(c.chan(0)->client_count, 0);
        KEXPECT_EQ(atomic_read(&c.k->ch[0].allocs), 1);
        KEXPECT_EQ(atomic_read(&c.k->ch[0].frees), 1);
        n = 0;
        for_each_online_cpu(cpu) {
            KEXPECT_EQ(entry_of(cpu), want[n % 3], "cpu %d", cpu);
            n++;
        }
    }

    gc.put();
    KEXPECT_EQ(a.chan(1)->client_count, 1);
    KEXPECT_EQ(atomic_read(&a.k->ch[1].frees), 0);
    gc.put();
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(a.chan(i)->client_count, 0);
        KEXPECT_EQ(atomic_read(&a.k->ch[i].frees), 1);
    }
    KEXPECT_EQ(atomic_read(&b.k->ch[0].frees), 1);
    for_each_online_cpu(cpu)
        KEXPECT_EQ(entry_of(cpu), (struct dma_chan *)nullptr, "cpu %d", cpu);
}

namespace {

constexpr int copies_per_thread = 64;
constexpr size_t copy_len = 700;

struct copier {
    struct task_struct *engine;
    atomic_t callbacks, wrong_context, started, finished;
    atomic_t bad_data, bad_status;
    unsigned long helper_bytes[NR_CPUS];
};

struct cb_arg {
    copier *cp;
    struct completion done;
};

void copy_done(void *param)
{
    auto *a = (cb_arg *)param;
    if (current != a->cp->engine)
        atomic_inc(&a->cp->wrong_context);
    atomic_inc(&a->cp->callbacks);
    complete(&a->done);
}

int copy_thread(void *arg)
{
    auto *cp = (copier *)arg;
    const int cpu = raw_smp_processor_id();
    u8 *src = (u8 *)kmalloc(copy_len, GFP_KERNEL);
    u8 *dst = (u8 *)kmalloc(copy_len, GFP_KERNEL);
    atomic_inc(&cp->started);
    for (int i = 0; src && dst && i < copies_per_thread; i++) {
        for (size_t j = 0; j < copy_len; j++)
            src[j] = (u8)(cpu * 31 + i * 7 + j);
        memset(dst, 0, copy_len);
        struct dma_chan *chan = dma_find_channel(DMA_MEMCPY);
        if (!chan) {
            atomic_inc(&cp->bad_status);
            break;
        }
        if (i % 2) {
            // The helper: mapping, statistics, the unmap record.
            dma_cookie_t cookie = dma_async_memcpy_buf_to_buf(chan, dst, src, copy_len);
            if (cookie < 0 || dma_sync_wait(chan, cookie) != DMA_COMPLETE)
                atomic_inc(&cp->bad_status);
            else
                cp->helper_bytes[cpu] += copy_len;
        } else {
            // By hand, with a completion callback.
            cb_arg a = { cp, {} };
            init_completion(&a.done);
            struct dma_async_tx_descriptor *tx = dmaengine_prep_dma_memcpy(
                chan, virt_to_phys(dst), virt_to_phys(src), copy_len, DMA_PREP_INTERRUPT);
            if (!tx) {
                atomic_inc(&cp->bad_status);
                continue;
            }
            tx->callback = copy_done;
            tx->callback_param = &a;
            if (dmaengine_submit(tx) < 0)
                atomic_inc(&cp->bad_status);
            dma_issue_pending_all();
            wait_for_completion(&a.done);
        }
        if (memcmp(src, dst, copy_len))
            atomic_inc(&cp->bad_data);
    }
    kfree(src);
    kfree(dst);
    atomic_inc(&cp->finished);
    return 0;
}

} // namespace

// Every online CPU copies through its table channel at once, half by the
// helper with a synchronous wait and half with a callback, which runs in
// the engine's thread; the class files sum the helper's copies.
KTEST(dmaengine, transfers_with_callbacks_on_all_cpus)
{
    mounted_fs sys{"/ktdma", "sysfs"};
    general_client gc;
    kt_fixture f(2);
    KASSERT(f.ok && sys.ok());
    gc.get();
    auto *cp = (copier *)kzalloc(sizeof(copier), GFP_KERNEL);
    KASSERT(cp);
    cp->engine = f.k->thread;
    struct task_struct *tasks[NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [&](int, int cpu) {
        return kthread_create(copy_thread, cp, "ktest-dmacopy/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    KEXPECT(sleep_until([&] { return atomic_read(&cp->finished) == n; }, 120));

    const int by_hand = n * copies_per_thread / 2;
    KEXPECT_EQ(atomic_read(&cp->callbacks), by_hand);
    KEXPECT_EQ(atomic_read(&cp->wrong_context), 0);
    KEXPECT_EQ(atomic_read(&cp->bad_data), 0);
    KEXPECT_EQ(atomic_read(&cp->bad_status), 0);
    KEXPECT_EQ(atomic_read(&f.k->ch[0].copies) + atomic_read(&f.k->ch[1].copies),
               n * copies_per_thread);
    if (n > 1)
        for (int i = 0; i < 2; i++)
            KEXPECT(atomic_read(&f.k->ch[i].copies) > 0, "channel %d idle", i);

    unsigned long bytes = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        bytes += cp->helper_bytes[cpu];
    const long helper_copies = n * copies_per_thread / 2;
    KEXPECT_EQ(read_attr(f.chan(0), "memcpy_count") + read_attr(f.chan(1), "memcpy_count"),
               helper_copies);
    KEXPECT_EQ((unsigned long)(read_attr(f.chan(0), "bytes_transferred") +
                               read_attr(f.chan(1), "bytes_transferred")),
               bytes);
    kfree(cp);
}

namespace {
bool pick_second(struct dma_chan *chan, void *param)
{
    return chan == param;
}
} // namespace

// Exclusive use: capabilities nobody has, controllers in general use,
// busy channels, the filter, and a channel released twice.
KTEST(dmaengine, exclusive_requests)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    general_client gc;
    kt_fixture pub(2);
    kt_fixture priv(2, true);
    KASSERT(pub.ok && priv.ok);

    dma_cap_mask_t mask;
    dma_cap_zero(mask);
    dma_cap_set(DMA_XOR, mask);
    KEXPECT_EQ(dma_request_channel(mask, nullptr, nullptr), (struct dma_chan *)nullptr);

    dma_cap_zero(mask);
    dma_cap_set(DMA_MEMCPY, mask);
    // The filter sees every free channel and picks one.
    struct dma_chan *c = dma_request_channel(mask, pick_second, priv.chan(1));
    KASSERT(c == priv.chan(1));
    KEXPECT_EQ(c->client_count, 1);
    KEXPECT_EQ(priv.k->dd.privatecnt, 2u);
    KEXPECT_EQ(dma_get_slave_channel(c), (struct dma_chan *)nullptr);

    // The public controller is shared while a general client holds it.
    gc.get();
    KEXPECT_EQ(dma_request_channel(mask, pick_second, pub.chan(0)), (struct dma_chan *)nullptr);
    struct dma_chan *shared = dma_find_channel(DMA_MEMCPY);
    KEXPECT(shared && shared->device == &pub.k->dd);
    gc.put();

    // Free again: taking it makes it private and takes it out of the table.
    struct dma_chan *p = dma_request_channel(mask, pick_second, pub.chan(0));
    KEXPECT_EQ(p, pub.chan(0));
    KEXPECT(dma_has_cap(DMA_PRIVATE, pub.k->dd.cap_mask));
    gc.get();
    KEXPECT_EQ(pub.chan(1)->client_count, 0);
    KEXPECT_EQ(dma_find_channel(DMA_MEMCPY), (struct dma_chan *)nullptr);
    gc.put();
    if (p)
        dma_release_channel(p);
    KEXPECT(!dma_has_cap(DMA_PRIVATE, pub.k->dd.cap_mask));
    KEXPECT_EQ(pub.k->dd.privatecnt, 0u);

    dma_release_channel(c);
    KEXPECT_EQ(atomic_read(&priv.k->ch[1].frees), 1);
    // The second release warns and drops nothing.
    dma_release_channel(c);
    KEXPECT_EQ(c->client_count, 0);
    KEXPECT_EQ(atomic_read(&priv.k->ch[1].frees), 1);
    KEXPECT_EQ(priv.k->dd.privatecnt, 1u);
    KEXPECT(dma_has_cap(DMA_PRIVATE, priv.k->dd.cap_mask));

    struct dma_chan *s = dma_get_slave_channel(priv.chan(0));
    KEXPECT_EQ(s, priv.chan(0));
    // Another slave user of the controller gets the channel left free.
    dma_cap_set(DMA_SLAVE, priv.k->dd.cap_mask);
    struct dma_chan *any = dma_get_any_slave_channel(&priv.k->dd);
    KEXPECT_EQ(any, priv.chan(1));
    KEXPECT_EQ(any ? any->client_count : 0, 1);
    KEXPECT_EQ(dma_get_any_slave_channel(&priv.k->dd), (struct dma_chan *)nullptr, "none left");
    if (any)
        dma_release_channel(any);
    if (s)
        dma_release_channel(s);
}

// A transfer that never completes times the wait out; once the engine
// runs again the same cookie completes.
KTEST(dmaengine, sync_wait_deadline)
{
    kt_fixture f(1, true);
    KASSERT(f.ok);
    KEXPECT_EQ(dma_wait_for_async_tx(nullptr), DMA_COMPLETE);
    dma_cap_mask_t mask;
    dma_cap_zero(mask);
    dma_cap_set(DMA_MEMCPY, mask);
    struct dma_chan *chan = dma_request_channel(mask, nullptr, nullptr);
    KASSERT(chan == f.chan(0));
    constexpr size_t len = 64;
    u8 *src = (u8 *)kmalloc(len, GFP_KERNEL), *dst = (u8 *)kzalloc(len, GFP_KERNEL);
    KASSERT(src && dst);
    memset(src, 0x5a, len);
    WRITE_ONCE(f.k->ch[0].hold, true);
    dma_cookie_t cookie = dma_async_memcpy_buf_to_buf(chan, dst, src, len);
    KASSERT(cookie > 0);
    const unsigned long start = jiffies;
    KEXPECT_EQ(dma_sync_wait(chan, cookie), DMA_ERROR);
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(5000)));
    KEXPECT_EQ(atomic_read(&f.k->ch[0].copies), 0);
    WRITE_ONCE(f.k->ch[0].hold, false);
    KEXPECT_EQ(dma_sync_wait(chan, cookie), DMA_COMPLETE);
    KEXPECT_EQ(memcmp(src, dst, len), 0);
    dma_release_channel(chan);
    kfree(src);
    kfree(dst);
}

// Records come from the pool of their size class and go back on the last
// put.
KTEST(dmaengine, unmap_pools)
{
    struct {
        int nr;
        int pool;
    } cases[] = { { 1, 2 }, { 2, 2 }, { 3, 16 }, { 16, 16 }, { 17, 128 }, { 128, 128 },
                  { 129, 256 }, { 256, 256 } };
    for (auto &c : cases) {
        struct dmaengine_unmap_data *u = dmaengine_get_unmap_data(nullptr, c.nr, GFP_KERNEL);
        KASSERT(u, "nr %d", c.nr);
        KEXPECT_EQ((int)u->map_cnt, c.nr);
        KEXPECT_EQ(kref_read(&u->kref), 1u);
        const size_t want = sizeof(*u) + sizeof(dma_addr_t) * c.pool;
        KEXPECT(ksize(u) >= want && ksize(u) < want + 64, "nr %d: %zu bytes", c.nr, ksize(u));
        kref_get(&u->kref);
        dmaengine_unmap_put(u);
        KEXPECT_EQ(kref_read(&u->kref), 1u);
        dmaengine_unmap_put(u);
    }
}

// A controller that goes while a general client still holds its channels:
// a warning, the table no longer names them, and a class file kept open
// answers -ENODEV.
KTEST(dmaengine, channels_go_away_under_clients)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    mounted_fs sys{"/ktdma", "sysfs"};
    general_client gc;
    kt_fixture gone(1);         // first: the table names it on every count of CPUs
    kt_fixture keep(1);
    KASSERT(keep.ok && gone.ok && sys.ok());
    gc.get();
    char path[96];
    snprintf(path, sizeof(path), "/ktdma/class/dma/%s/in_use", dma_chan_name(gone.chan(0)));
    struct file *f = filp_open(path, O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    int cpu;
    bool named = false;
    for_each_online_cpu(cpu)
        named = named || entry_of(cpu) == gone.chan(0);
    KEXPECT(named);

    gone.unregister();
    for_each_online_cpu(cpu)
        KEXPECT_EQ(entry_of(cpu), keep.chan(0), "cpu %d", cpu);
    char buf[16];
    loff_t pos = 0;
    ssize_t r;
    {
        kernel_ds ds;
        r = vfs_read(f, as_user_ptr(buf), sizeof(buf), &pos);
    }
    KEXPECT_EQ(r, (ssize_t)-ENODEV);
    filp_close(f, nullptr);
    flush_delayed_fput();

    gc.put();
    KEXPECT_EQ(keep.chan(0)->client_count, 0);
    // The client's reference on the gone channel was never given back.
    KEXPECT_EQ(atomic_read(&gone.k->ch[0].frees), 0);
}

namespace {
struct xlate_log {
    struct acpi_dma *adma[2];
    int calls[2];
    int slave_id[2];
    struct dma_chan *answer[2];
} xl;

template <int I> struct dma_chan *log_xlate(struct acpi_dma_spec *spec, struct acpi_dma *adma)
{
    xl.adma[I] = adma;
    xl.calls[I]++;
    xl.slave_id[I] = spec->slave_id;
    return xl.answer[I];
}

// A CSRT of `groups` DMA groups after the table header.
struct csrt_image {
    u8 bytes[36 + 3 * 52];
    u32 len = 36;
    void add(u32 group_len, u32 info_len, u32 mmio, u32 gsi, u16 base, u16 count)
    {
        u8 *g = bytes + len;
        memset(g, 0, 52);
        memcpy(g, &group_len, 4);
        memcpy(g + 4, "KTST", 4);
        memcpy(g + 20, &info_len, 4);
        memcpy(g + 24 + 4, &mmio, 4);
        memcpy(g + 24 + 12, &gsi, 4);
        memcpy(g + 24 + 20, &base, 2);
        memcpy(g + 24 + 22, &count, 2);
        len += 52;
    }
};
} // namespace

// The request-line ranges of the CSRT groups, with lengths the firmware got
// wrong; and the lookup: a line outside a controller's range never reaches
// its translation, one inside arrives relative to the range's base.
KTEST(dmaengine, acpi_ranges_and_lookup)
{
    struct {
        const char *what;
        u32 group_len, info_len;
        u16 base, count;
        u16 want_base, want_end;
    } cases[] = {
        { "matching group", 52, 28, 16, 8, 16, 23 },
        { "no lines", 52, 28, 0, 0, 0, 0 },
        { "shared info of another size", 52, 24, 16, 8, 0, 0 },
        { "group shorter than its header", 20, 28, 16, 8, 0, 0 },
        { "group past the table", 4000, 28, 16, 8, 0, 0 },
    };
    for (auto &c : cases) {
        struct platform_device *pdev = platform_device_register_simple("ktest-acpi-dma", -1,
                                                                       nullptr, 0);
        KASSERT(!IS_ERR(pdev));
        struct acpi_dma adma = {};
        adma.dev = &pdev->dev;
        csrt_image t;
        t.add(52, 28, 0x1000, 9, 1, 1);          // another controller's group
        t.add(c.group_len, c.info_len, 0xfed00000, 7, c.base, c.count);
        acpi_dma_parse_csrt_groups(&adma, t.bytes, t.len, 0xfed00000, 7);
        KEXPECT_EQ(adma.base_request_line, c.want_base, "%s", c.what);
        KEXPECT_EQ(adma.end_request_line, c.want_end, "%s", c.what);
        platform_device_unregister(pdev);
    }

    struct acpi_device *adev = adev_of("\\_SB.PCI0");
    KASSERT(adev);
    struct platform_device *pd[2];
    for (int i = 0; i < 2; i++) {
        pd[i] = platform_device_register_simple("ktest-acpi-dma", i, nullptr, 0);
        KASSERT(!IS_ERR(pd[i]));
        pd[i]->dev.acpi_node.companion = adev;
    }
    KEXPECT_EQ(acpi_dma_controller_register(&pd[0]->dev, nullptr, nullptr), -EINVAL);
    KEXPECT_EQ(acpi_dma_controller_free(&pd[0]->dev), -ENODEV);
    KASSERT(acpi_dma_controller_register(&pd[0]->dev, log_xlate<0>, nullptr) == 0);
    KASSERT(acpi_dma_controller_register(&pd[1]->dev, log_xlate<1>, nullptr) == 0);
    xl = {};
    struct acpi_dma_spec spec = { 3, 40, nullptr };
    KEXPECT_EQ(acpi_dma_lookup_spec(&spec), (struct dma_chan *)nullptr);
    KEXPECT(xl.calls[0] == 1 && xl.calls[1] == 1);
    KASSERT(xl.adma[0] && xl.adma[1]);
    // Only the second controller serves lines 32-47.
    xl.adma[1]->base_request_line = 32;
    xl.adma[1]->end_request_line = 47;
    xl.adma[0]->base_request_line = 0;
    xl.adma[0]->end_request_line = 15;
    struct dma_chan dummy = {};
    xl.answer[1] = &dummy;
    xl.calls[0] = xl.calls[1] = 0;
    KEXPECT_EQ(acpi_dma_lookup_spec(&spec), &dummy);
    KEXPECT_EQ(xl.calls[0], 0);
    KEXPECT_EQ(xl.slave_id[1], 8);
    // A line in no range reaches nobody.
    spec.slave_id = 50;
    xl.calls[0] = xl.calls[1] = 0;
    KEXPECT_EQ(acpi_dma_lookup_spec(&spec), (struct dma_chan *)nullptr);
    KEXPECT(xl.calls[0] == 0 && xl.calls[1] == 0);
    KEXPECT_EQ(acpi_dma_request_slave_chan_by_name(&pd[0]->dev, "dma"), (struct dma_chan *)nullptr);
    KEXPECT_EQ(dma_request_slave_channel(&pd[0]->dev, "tx"), (struct dma_chan *)nullptr);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(acpi_dma_controller_free(&pd[i]->dev), 0);
        pd[i]->dev.acpi_node.companion = nullptr;
        platform_device_unregister(pd[i]);
    }
}

namespace {
// FixedDMA(line, channel, 32-bit).
void fixed_dma(u8 *o, u16 line, u16 chan)
{
    const u8 d[] = { 0x55, (u8)line, (u8)(line >> 8), (u8)chan, (u8)(chan >> 8), 2 };
    memcpy(o, d, sizeof(d));
}

u8 dma_table[512];

// \KDMC the controller; \KDMU a consumer with lines 11 ("tx") and 12
// ("rx") on channels 1 and 0, a memory range between them; \KDMB a
// FixedDMA one byte short; \KDMN a channel the controller lacks.
int dma_fixture()
{
    static int state = 1;
    if (state != 1)
        return state;
    ktest_aml_writer w = ktest_aml_begin(dma_table, sizeof(dma_table));
    u32 at = w.device("KDMC");
    w.name_str("_HID", "TQDM0001");
    w.close(at);

    static u8 u[32];
    fixed_dma(u, 11, 1);
    const u8 mem[] = { 0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xd0, 0xfe, 0x00, 0x04, 0x00, 0x00 };
    memcpy(u + 6, mem, sizeof(mem));
    fixed_dma(u + 18, 12, 0);
    u[24] = 0x79;
    u[25] = 0;
    at = w.device("KDMU");
    w.name_str("_HID", "TQDM0002");
    w.name_buf("_CRS", u, 26);
    w.close(at);

    static u8 b[8];
    fixed_dma(b, 11, 1);
    b[0] = 0x54;  // four bytes of payload: the width falls outside
    b[5] = 0x79;
    b[6] = 0;
    at = w.device("KDMB");
    w.name_str("_HID", "TQDM0002");
    w.name_buf("_CRS", b, 7);
    w.close(at);

    static u8 n[8];
    fixed_dma(n, 11, 2);
    n[6] = 0x79;
    n[7] = 0;
    at = w.device("KDMN");
    w.name_str("_HID", "TQDM0002");
    w.name_buf("_CRS", n, 8);
    w.close(at);
    if (!w.fits())
        return state = -ENOSPC;
    ktest_aml_finish(w, "TQADMA");
    const char *const paths[] = { "\\KDMC", "\\KDMU", "\\KDMB", "\\KDMN" };
    return state = ktest_acpi_load_and_scan((struct acpi_table_header *)dma_table, paths);
}

struct fixed_log {
    int calls;
    int slave_id;
} fl;

bool same_chan_id(struct dma_chan *chan, void *param)
{
    auto *spec = (struct acpi_dma_spec *)param;
    return chan->device->dev == spec->dev && chan->chan_id == spec->chan_id;
}

struct dma_chan *logging_simple_xlate(struct acpi_dma_spec *spec, struct acpi_dma *adma)
{
    fl.calls++;
    fl.slave_id = spec->slave_id;
    return acpi_dma_simple_xlate(spec, adma);
}

// A platform device on the ACPI node of `path`, gone with the scope.
struct acpi_consumer {
    struct platform_device *pdev = nullptr;
    explicit acpi_consumer(const char *path, int id)
    {
        struct platform_device_info info = {};
        info.acpi_node = adev_of(path);
        info.name = "ktest-dma-consumer";
        info.id = id;
        if (!info.acpi_node)
            return;
        pdev = platform_device_register_full(&info);
        if (IS_ERR(pdev))
            pdev = nullptr;
    }
    ~acpi_consumer()
    {
        if (pdev)
            platform_device_unregister(pdev);
    }
    struct device *dev() { return &pdev->dev; }
};
} // namespace

// A device's FixedDMA descriptors, counted apart from its other resources,
// turn into channels of the controller through its translation: "tx" the
// first, "rx" the second; an index past them, a malformed descriptor and a
// channel the controller lacks give none.
KTEST(dmaengine, acpi_fixed_dma_channels)
{
    KASSERT(dma_fixture() == 0);
    kt_fixture k(2, true);
    KASSERT(k.ok);
    acpi_consumer u("\\KDMU", 1), b("\\KDMB", 2), n("\\KDMN", 3);
    KASSERT(u.pdev && b.pdev && n.pdev);
    struct acpi_device *ctl = adev_of("\\KDMC");
    KASSERT(ctl);
    k.k->pdev->dev.acpi_node.companion = ctl;
    struct acpi_dma_filter_info info = {};
    dma_cap_set(DMA_MEMCPY, info.dma_cap);
    info.filter_fn = same_chan_id;
    KASSERT(acpi_dma_controller_register(&k.k->pdev->dev, logging_simple_xlate, &info) == 0);

    struct {
        struct device *dev;
        const char *name;
        int want_chan;      // -1: none
        int want_calls, want_slave_id;
    } cases[] = {
        { u.dev(), "tx", 1, 1, 11 },
        { u.dev(), "rx", 0, 1, 12 },
        { u.dev(), "dma", -1, 0, 0 },
        { b.dev(), "tx", -1, 0, 0 },
        { n.dev(), "tx", -1, 1, 11 },
    };
    for (auto &c : cases) {
        fl = {};
        struct dma_chan *ch = acpi_dma_request_slave_chan_by_name(c.dev, c.name);
        KEXPECT_EQ(ch, c.want_chan < 0 ? nullptr : k.chan(c.want_chan), "%s %s",
                   dev_name(c.dev), c.name);
        KEXPECT_EQ(fl.calls, c.want_calls, "%s %s", dev_name(c.dev), c.name);
        if (c.want_calls)
            KEXPECT_EQ(fl.slave_id, c.want_slave_id, "%s %s", dev_name(c.dev), c.name);
        if (ch) {
            KEXPECT_EQ(ch->client_count, 1);
            dma_release_channel(ch);
        }
    }
    fl = {};
    KEXPECT_EQ(acpi_dma_request_slave_chan_by_index(u.dev(), 2), (struct dma_chan *)nullptr);
    KEXPECT_EQ(fl.calls, 0);
    // The general route for an ACPI device, and a channel in use is not
    // handed out twice.
    struct dma_chan *tx = dma_request_slave_channel(u.dev(), "tx");
    KEXPECT_EQ(tx, k.chan(1));
    KEXPECT_EQ(dma_request_slave_channel(u.dev(), "tx"), (struct dma_chan *)nullptr);
    if (tx)
        dma_release_channel(tx);
    KEXPECT_EQ(acpi_dma_controller_free(&k.k->pdev->dev), 0);
    k.k->pdev->dev.acpi_node.companion = nullptr;
}
