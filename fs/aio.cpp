// Asynchronous I/O contexts. Each context owns a ring of completion events
// in pages of a private file on the internal "aio" file system, mapped
// shared into the process; the ring's user address is the context's
// identifier and its header names the slot of the address space's table
// that holds the context. Requests complete by appending at the tail
// (completion_lock); readers, in the kernel or in the process, advance the
// head (ring_lock).
//
// Ring slots are handed to requests in per-CPU batches. A slot comes back
// only once its event has left the ring (read by io_getevents or consumed
// by the process moving the head), so the tail never laps unread events.
#include <tovra/aio.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/migrate.h>
#include <tovra/backing-dev.h>
#include <tovra/percpu-refcount.h>
#include <tovra/eventfd.h>
#include <tovra/blkdev.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/workqueue.h>
#include <tovra/completion.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include "file_internal.h"

namespace {

constexpr unsigned AIO_RING_PAGES = 8;      // ring page pointers kept inside the context
constexpr unsigned AIO_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(struct io_event);
constexpr unsigned AIO_EVENTS_OFFSET = sizeof(struct aio_ring) / sizeof(struct io_event);
// Largest doubled size: the ring and the requests stay below 256 MiB.
constexpr u64 AIO_MAX_EVENTS = 5162220;
// The most pointers one io_submit reads.
constexpr long AIO_MAX_SUBMIT = LONG_MAX / (long)sizeof(unsigned long);
constexpr size_t CACHELINE = 64;
constexpr unsigned long AIO_FS_MAGIC = AIO_RING_MAGIC;

static_assert(sizeof(struct aio_ring) == sizeof(struct io_event));

} // namespace

// Slots of one context cached on one CPU; touched with interrupts off.
struct kioctx_cpu {
    unsigned reqs_available;
};

// The contexts of one address space (mm_struct.ioctx_table): written under
// ioctx_lock, read under RCU; a slot is NULL when free.
struct kioctx_table {
    struct callback_head rcu;
    unsigned nr;
    struct kioctx *table[];
};

struct kioctx {
    struct percpu_ref users;            // callers using the context
    atomic_t dead;
    struct percpu_ref reqs;             // requests in flight, + 1 while users lives
    unsigned long user_id;              // the ring's user address
    struct kioctx_cpu *cpu;
    unsigned req_batch;                 // slots moved to and from a CPU at a time
    unsigned max_reqs;                  // charged to aio_nr
    unsigned nr_events;                 // ring slots
    unsigned long mmap_base;
    unsigned long mmap_size;            // 0: not to be unmapped
    struct page **ring_pages;
    long nr_pages;
    struct work_struct users_work;      // cancels and ends the set-up reference
    struct work_struct free_work;
    struct completion *requests_done;

    alignas(CACHELINE) atomic_t reqs_available;     // shared free slots

    // ctx_lock guards active_reqs and the cancel calls.
    alignas(CACHELINE) spinlock_t ctx_lock;
    struct list_head active_reqs;

    // ring_lock orders readers of the ring and excludes page migration.
    alignas(CACHELINE) struct mutex ring_lock;
    wait_queue_head_t wait;

    // completion_lock orders producers: tail, the header's tail word and
    // completed_events (events posted whose slots are not yet returned).
    alignas(CACHELINE) unsigned tail;
    unsigned completed_events;
    spinlock_t completion_lock;

    struct page *internal_pages[AIO_RING_PAGES];
    struct file *aio_ring_file;
    unsigned id;
};

extern "C" {

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
DEFINE_SPINLOCK(aio_nr_lock);       // aio_nr
struct vfsmount *aio_mnt;

} // extern "C"

namespace {

struct kmem_cache *kiocb_cachep;
struct kmem_cache *kioctx_cachep;

// A cancel function once cancellation was claimed.
kiocb_cancel_fn *const KIOCB_CANCELLED = (kiocb_cancel_fn *)~0UL;

} // namespace

extern "C" {

// The ring file: its pages never go to a disk, and a dirty page costs
// nothing, so the ring's mapping accounts no dirty pages.
static int aio_set_page_dirty(struct page *)
{
    return 0;
}

static int aio_migratepage(struct address_space *mapping, struct page *newpage,
                           struct page *old, enum migrate_mode mode)
{
    spin_guard g(&mapping->private_lock);
    auto *ctx = (struct kioctx *)mapping->private_data;
    if (!ctx)
        return -EINVAL;
    // Readers and a half-built ring hold ring_lock: try again later.
    if (!mutex_trylock(&ctx->ring_lock))
        return -EAGAIN;
    int rc = 0;
    pgoff_t idx = old->index;
    if (idx >= (pgoff_t)ctx->nr_pages)
        rc = -EINVAL;
    else if (ctx->ring_pages[idx] != old)
        rc = -EAGAIN;
    if (rc == 0) {
        get_page(newpage);
        // The ring's own reference is the extra one.
        rc = migrate_page_move_mapping(mapping, newpage, old, nullptr, mode, 1);
        if (rc != MIGRATEPAGE_SUCCESS) {
            put_page(newpage);
        } else {
            {
                spin_guard c(&ctx->completion_lock);
                migrate_page_copy(newpage, old);
                ctx->ring_pages[idx] = newpage;
            }
            put_page(old);
        }
    }
    mutex_unlock(&ctx->ring_lock);
    return rc;
}

extern const struct address_space_operations aio_ctx_aops;
const struct address_space_operations aio_ctx_aops = {
    .set_page_dirty = aio_set_page_dirty,
    .migratepage = aio_migratepage,
};

static int aio_ring_mmap(struct file *, struct vm_area_struct *vma)
{
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

extern const struct file_operations aio_ring_fops;
const struct file_operations aio_ring_fops = {
    .mmap = aio_ring_mmap,
};

static struct dentry *aio_mount(struct file_system_type *fs_type, int, const char *, void *)
{
    return mount_pseudo(fs_type, "aio:", nullptr, nullptr, AIO_FS_MAGIC);
}

struct file_system_type aio_fs = {
    .name = "aio",
    .mount = aio_mount,
    .kill_sb = kill_anon_super,
};


// ---- The ring ------------------------------------------------------------------------

static struct file *aio_private_file(struct kioctx *ctx, long nr_pages)
{
    struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
    if (IS_ERR(inode))
        return (struct file *)inode;
    inode->i_mapping->a_ops = &aio_ctx_aops;
    inode->i_mapping->private_data = ctx;
    inode->i_mapping->backing_dev_info = &noop_backing_dev_info;
    i_size_write(inode, (loff_t)PAGE_SIZE * nr_pages);

    struct qstr name = QSTR_INIT("[aio]", 5);
    struct path path;
    path.dentry = d_alloc_pseudo(aio_mnt->mnt_sb, &name);
    if (!path.dentry) {
        iput(inode);
        return (struct file *)ERR_PTR(-ENOMEM);
    }
    path.mnt = mntget(aio_mnt);
    d_instantiate(path.dentry, inode);
    struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &aio_ring_fops);
    if (IS_ERR(file)) {
        path_put(&path);
        return file;
    }
    file->f_flags = O_RDWR;
    file->private_data = ctx;
    return file;
}

// Detaches the ring file: migration finds no context from now on.
static void put_aio_ring_file(struct kioctx *ctx)
{
    struct file *file = ctx->aio_ring_file;
    if (!file)
        return;
    truncate_setsize(file_inode(file), 0);
    {
        spin_guard g(&file->f_inode->i_mapping->private_lock);
        file->f_inode->i_mapping->private_data = nullptr;
        ctx->aio_ring_file = nullptr;
    }
    fput(file);
}

static void aio_free_ring(struct kioctx *ctx)
{
    put_aio_ring_file(ctx);
    for (long i = 0; i < ctx->nr_pages; i++) {
        if (ctx->ring_pages[i])
            put_page(ctx->ring_pages[i]);
    }
    if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages)
        kfree(ctx->ring_pages);
    ctx->ring_pages = nullptr;
    ctx->nr_pages = 0;
}

static int aio_setup_ring(struct kioctx *ctx)
{
    unsigned nr_events = ctx->max_reqs + 2;
    size_t size = sizeof(struct aio_ring) + sizeof(struct io_event) * (size_t)nr_events;
    long nr_pages = (long)PFN_UP(size);

    struct file *file = aio_private_file(ctx, nr_pages);
    if (IS_ERR(file))
        return -EAGAIN;
    ctx->aio_ring_file = file;
    nr_events = (unsigned)((PAGE_SIZE * (size_t)nr_pages - sizeof(struct aio_ring)) /
                           sizeof(struct io_event));

    ctx->ring_pages = ctx->internal_pages;
    if (nr_pages > (long)AIO_RING_PAGES) {
        ctx->ring_pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(struct page *),
                                                  GFP_KERNEL);
        if (!ctx->ring_pages) {
            put_aio_ring_file(ctx);
            return -ENOMEM;
        }
    }
    long i;
    for (i = 0; i < nr_pages; i++) {
        struct page *page = find_or_create_page(file->f_inode->i_mapping, (pgoff_t)i,
                                                GFP_HIGHUSER | __GFP_ZERO);
        if (!page)
            break;
        SetPageUptodate(page);
        SetPageDirty(page);
        unlock_page(page);
        ctx->ring_pages[i] = page;
    }
    ctx->nr_pages = i;
    if (unlikely(i != nr_pages)) {
        aio_free_ring(ctx);
        return -EAGAIN;
    }

    struct mm_struct *mm = current->mm;
    ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
    unsigned long populate;
    down_write(&mm->mmap_sem);
    ctx->mmap_base = do_mmap_pgoff(file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                   0, &populate);
    up_write(&mm->mmap_sem);
    if (IS_ERR_VALUE(ctx->mmap_base)) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -EAGAIN;
    }
    ctx->user_id = ctx->mmap_base;
    ctx->nr_events = nr_events;

    auto *ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
    ring->nr = nr_events;
    ring->id = ~0U;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(struct aio_ring);
    kunmap_atomic(ring);
    return 0;
}

// ---- Free slots ----------------------------------------------------------------------

static void put_reqs_available(struct kioctx *ctx, unsigned nr)
{
    irq_guard g;
    struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
    kcpu->reqs_available += nr;
    while (kcpu->reqs_available >= ctx->req_batch * 2) {
        kcpu->reqs_available -= ctx->req_batch;
        atomic_add((int)ctx->req_batch, &ctx->reqs_available);
    }
}

static bool __get_reqs_available(struct kioctx *ctx)
{
    irq_guard g;
    struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
    if (!kcpu->reqs_available) {
        int avail = atomic_read(&ctx->reqs_available);
        for (;;) {
            if (avail < (int)ctx->req_batch)
                return false;
            int old = avail;
            avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
            if (avail == old)
                break;
        }
        kcpu->reqs_available += ctx->req_batch;
    }
    kcpu->reqs_available--;
    return true;
}

// Under completion_lock: returns the slots of posted events that are no
// longer in the ring. head comes from the process and is only trusted
// modulo the ring size; a wrong head can only let the process's own
// unread events be overwritten.
static void refill_reqs_available(struct kioctx *ctx, unsigned head, unsigned tail)
{
    head %= ctx->nr_events;
    unsigned in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    if (ctx->completed_events <= in_ring)
        return;
    unsigned done = ctx->completed_events - in_ring;
    ctx->completed_events -= done;
    put_reqs_available(ctx, done);
}

static unsigned ring_head(struct kioctx *ctx)
{
    auto *ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
    unsigned head = READ_ONCE(ring->head);
    kunmap_atomic(ring);
    return head;
}

static bool get_reqs_available(struct kioctx *ctx)
{
    if (__get_reqs_available(ctx))
        return true;
    {
        spin_guard g(&ctx->completion_lock);
        if (ctx->completed_events)
            refill_reqs_available(ctx, ring_head(ctx), ctx->tail);
    }
    return __get_reqs_available(ctx);
}

// ---- Contexts ------------------------------------------------------------------------

static void free_ioctx(struct work_struct *work)
{
    struct kioctx *ctx = container_of(work, struct kioctx, free_work);
    aio_free_ring(ctx);
    free_percpu(ctx->cpu);
    kmem_cache_free(kioctx_cachep, ctx);
}

// The last request is gone.
static void free_ioctx_reqs(struct percpu_ref *ref)
{
    struct kioctx *ctx = container_of(ref, struct kioctx, reqs);
    if (ctx->requests_done)
        complete(ctx->requests_done);
    INIT_WORK(&ctx->free_work, free_ioctx);
    schedule_work(&ctx->free_work);
}

// Claims the request's cancellation once and runs it. Under ctx_lock.
static int kiocb_cancel(struct kioctx *, struct kiocb *kiocb)
{
    kiocb_cancel_fn *cancel = READ_ONCE(kiocb->ki_cancel);
    for (;;) {
        if (!cancel || cancel == KIOCB_CANCELLED)
            return -EINVAL;
        kiocb_cancel_fn *old = cancel;
        cancel = cmpxchg(&kiocb->ki_cancel, old, KIOCB_CANCELLED);
        if (cancel == old)
            break;
    }
    return cancel(kiocb);
}

static void free_ioctx_users_work(struct work_struct *work)
{
    struct kioctx *ctx = container_of(work, struct kioctx, users_work);
    {
        spin_guard g(&ctx->ctx_lock);
        while (!list_empty(&ctx->active_reqs)) {
            struct kiocb *req = list_first_entry(&ctx->active_reqs, struct kiocb, ki_list);
            list_del_init(&req->ki_list);
            (void)kiocb_cancel(ctx, req);
        }
    }
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put(&ctx->reqs);
}

// No caller uses the context any more. The release runs with preemption
// off, where ctx_lock (a sleeping lock) cannot be taken: the cancellation
// runs from a work item.
static void free_ioctx_users(struct percpu_ref *ref)
{
    struct kioctx *ctx = container_of(ref, struct kioctx, users);
    INIT_WORK(&ctx->users_work, free_ioctx_users_work);
    schedule_work(&ctx->users_work);
}

static void aio_nr_sub(unsigned nr)
{
    spin_guard g(&aio_nr_lock);
    if (WARN_ON(aio_nr < nr))
        aio_nr = 0;
    else
        aio_nr -= nr;
}

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
    for (;;) {
        unsigned old_nr;
        {
            spin_guard g(&mm->ioctx_lock);
            struct kioctx_table *table = rcu_dereference_protected(mm->ioctx_table, true);
            old_nr = table ? table->nr : 1;
            for (unsigned i = 0; table && i < table->nr; i++) {
                if (!table->table[i]) {
                    ctx->id = i;
                    table->table[i] = ctx;
                    auto *ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
                    ring->id = i;
                    kunmap_atomic(ring);
                    return 0;
                }
            }
        }
        unsigned new_nr = old_nr * 4;
        auto *table = (struct kioctx_table *)kzalloc(
            sizeof(struct kioctx_table) + sizeof(struct kioctx *) * new_nr, GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        table->nr = new_nr;
        spin_guard g(&mm->ioctx_lock);
        struct kioctx_table *old = rcu_dereference_protected(mm->ioctx_table, true);
        if (!old) {
            rcu_assign_pointer(mm->ioctx_table, table);
        } else if (table->nr > old->nr) {
            memcpy(table->table, old->table, old->nr * sizeof(struct kioctx *));
            rcu_assign_pointer(mm->ioctx_table, table);
            kfree_rcu(old, rcu);
        } else {
            kfree(table);
        }
    }
}

// Unmaps what is still the ring where it was mapped: a process that
// unmapped it (or part of it) may have put memory of its own there.
static void aio_unmap_ring(struct mm_struct *mm, struct kioctx *ctx)
{
    const unsigned long base = ctx->mmap_base, end = base + ctx->mmap_size;
    struct address_space *ring = ctx->aio_ring_file->f_mapping;
    down_write(&mm->mmap_sem);
    for (unsigned long at = base; at < end;) {
        struct vm_area_struct *vma = find_vma(mm, at);
        if (!vma || vma->vm_start >= end)
            break;
        unsigned long from = max(vma->vm_start, at), to = min(vma->vm_end, end);
        bool ours = vma->vm_file && vma->vm_file->f_mapping == ring &&
                    vma->vm_pgoff + ((from - vma->vm_start) >> PAGE_SHIFT) ==
                        (from - base) >> PAGE_SHIFT;
        at = to;
        if (ours)
            do_munmap(mm, from, to - from);
    }
    up_write(&mm->mmap_sem);
}

// Tests only: called once a new context's ring is mapped, before it is
// charged and entered in the table.
void (*ioctx_alloc_mapped_hook)(unsigned long base, unsigned long size);

static struct kioctx *ioctx_alloc(unsigned nr_events_wanted)
{
    struct mm_struct *mm = current->mm;
    // Up to half the slots may sit in other CPUs' caches: double the size.
    // Counted wide, so that a huge request cannot wrap to a small one.
    u64 n = max_t(u64, nr_events_wanted, 4 * (u64)num_possible_cpus()) * 2;
    if (n > AIO_MAX_EVENTS)
        return (struct kioctx *)ERR_PTR(-EINVAL);
    if (n > 2 * (u64)READ_ONCE(aio_max_nr))
        return (struct kioctx *)ERR_PTR(-EAGAIN);

    auto *ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
    if (!ctx)
        return (struct kioctx *)ERR_PTR(-ENOMEM);
    ctx->max_reqs = (unsigned)n;
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    mutex_init(&ctx->ring_lock);
    // Held until the ring is complete: migration keeps away.
    mutex_lock(&ctx->ring_lock);
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->active_reqs);

    long err = -ENOMEM;
    if (percpu_ref_init(&ctx->users, free_ioctx_users))
        goto err;
    if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs))
        goto err;
    ctx->cpu = alloc_percpu(struct kioctx_cpu);
    if (!ctx->cpu)
        goto err;

    err = aio_setup_ring(ctx);
    if (err < 0)
        goto err;
    if (auto hook = READ_ONCE(ioctx_alloc_mapped_hook))
        hook(ctx->mmap_base, ctx->mmap_size);

    atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
    ctx->req_batch = (ctx->nr_events - 1) / (num_possible_cpus() * 4);
    if (ctx->req_batch < 1)
        ctx->req_batch = 1;

    {
        spin_guard g(&aio_nr_lock);
        u64 total = (u64)aio_nr + ctx->max_reqs;
        if (total > 2 * (u64)aio_max_nr || (unsigned long)total < aio_nr) {
            err = -EAGAIN;
            goto err_ctx;
        }
        aio_nr += ctx->max_reqs;
    }

    percpu_ref_get(&ctx->users);    // io_setup drops it
    percpu_ref_get(&ctx->reqs);     // free_ioctx_users drops it

    err = ioctx_add_table(ctx, mm);
    if (err)
        goto err_cleanup;
    mutex_unlock(&ctx->ring_lock);
    return ctx;

err_cleanup:
    aio_nr_sub(ctx->max_reqs);
err_ctx:
    // The mapping goes with the ring: it would only fault from now on.
    // Another thread may have put memory of its own in its place already.
    aio_unmap_ring(mm, ctx);
    aio_free_ring(ctx);
err:
    mutex_unlock(&ctx->ring_lock);
    free_percpu(ctx->cpu);
    free_percpu(ctx->reqs.pcpu_count);
    free_percpu(ctx->users.pcpu_count);
    kmem_cache_free(kioctx_cachep, ctx);
    return (struct kioctx *)ERR_PTR(err);
}

// A referenced context, or NULL. The slot read and the reference taken
// are one RCU-sched section: the kill's grace period cannot end between
// them.
static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
    u32 id;
    if (get_user(id, user_ptr<u32>(ctx_id + offsetof(struct aio_ring, id))))
        return nullptr;
    struct mm_struct *mm = current->mm;
    struct kioctx *ret = nullptr;
    rcu_read_lock();
    preempt_disable();
    struct kioctx_table *table = rcu_dereference(mm->ioctx_table);
    if (table && id < table->nr) {
        struct kioctx *ctx = READ_ONCE(table->table[id]);
        if (ctx && ctx->user_id == ctx_id) {
            percpu_ref_get(&ctx->users);
            ret = ctx;
        }
    }
    preempt_enable();
    rcu_read_unlock();
    return ret;
}

// Starts destroying a context; requests_done (may be NULL) is completed
// once its last request is gone.
static void kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct completion *requests_done)
{
    if (atomic_xchg(&ctx->dead, 1)) {
        if (requests_done)
            complete(requests_done);
        return;
    }
    {
        spin_guard g(&mm->ioctx_lock);
        struct kioctx_table *table = rcu_dereference_protected(mm->ioctx_table, true);
        if (!WARN_ON(!table || ctx->id >= table->nr || table->table[ctx->id] != ctx))
            table->table[ctx->id] = nullptr;
    }
    // Readers waiting for events see the context dying.
    wake_up_all(&ctx->wait);
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size)
        aio_unmap_ring(mm, ctx);
    ctx->requests_done = requests_done;
    percpu_ref_kill(&ctx->users);
}


void exit_aio(struct mm_struct *mm)
{
    struct kioctx_table *table = rcu_dereference_protected(mm->ioctx_table, true);
    if (!table)
        return;
    for (unsigned i = 0; i < table->nr; i++) {
        struct kioctx *ctx = table->table[i];
        if (!ctx)
            continue;
        // The whole address space is being unmapped anyway.
        ctx->mmap_size = 0;
        kill_ioctx(mm, ctx, nullptr);
    }
    WRITE_ONCE(mm->ioctx_table, nullptr);
    kfree(table);
}

long sys_io_setup(unsigned int nr_events, user_ptr<unsigned long> ctxp)
{
    unsigned long ctx;
    if (get_user(ctx, ctxp))
        return -EFAULT;
    if (ctx || nr_events == 0)
        return -EINVAL;
    struct kioctx *ioctx = ioctx_alloc(nr_events);
    if (IS_ERR(ioctx))
        return PTR_ERR(ioctx);
    long ret = put_user(ioctx->user_id, ctxp);
    if (ret)
        kill_ioctx(current->mm, ioctx, nullptr);
    percpu_ref_put(&ioctx->users);
    return ret;
}

long sys_io_destroy(unsigned long ctx)
{
    struct kioctx *ioctx = lookup_ioctx(ctx);
    if (likely(ioctx)) {
        struct completion requests_done;
        init_completion(&requests_done);
        kill_ioctx(current->mm, ioctx, &requests_done);
        percpu_ref_put(&ioctx->users);
        wait_for_completion(&requests_done);
        return 0;
    }
    return -EINVAL;
}


// ---- Reading events ------------------------------------------------------------------

static long aio_read_events_ring(struct kioctx *ctx, user_ptr<struct io_event> event, long nr)
{
    long ret = 0;
    mutex_guard g(&ctx->ring_lock);

    auto *ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
    unsigned head = READ_ONCE(ring->head);
    unsigned tail = READ_ONCE(ring->tail);
    kunmap_atomic(ring);
    // The events are read after the tail that covers them.
    smp_rmb();
    if (head == tail)
        return 0;
    head %= ctx->nr_events;
    tail %= ctx->nr_events;

    while (ret < nr) {
        if (head == tail)
            break;
        long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
        avail = min(avail, nr - ret);
        unsigned pos = head + AIO_EVENTS_OFFSET;
        avail = min(avail, (long)(AIO_EVENTS_PER_PAGE - pos % AIO_EVENTS_PER_PAGE));
        struct page *page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
        auto *ev = (struct io_event *)kmap(page);
        unsigned long left = copy_to_user(event + ret, ev + pos % AIO_EVENTS_PER_PAGE,
                                          sizeof(struct io_event) * (unsigned long)avail);
        kunmap(page);
        if (unlikely(left))
            return -EFAULT;
        ret += avail;
        head = (head + (unsigned)avail) % ctx->nr_events;
    }

    ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
    WRITE_ONCE(ring->head, head);
    kunmap_atomic(ring);
    return ret;
}

// One try: true when done (an error, or min_nr events gathered in *i).
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, user_ptr<struct io_event> event,
                     long *i)
{
    long ret = aio_read_events_ring(ctx, event + *i, nr - *i);
    if (ret > 0)
        *i += ret;
    if (unlikely(atomic_read(&ctx->dead)))
        ret = -EINVAL;
    if (!*i)
        *i = ret;
    return ret < 0 || *i >= min_nr;
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, user_ptr<struct io_event> event,
                 user_ptr<struct timespec> timeout)
{
    long ret = 0;
    bool finite = false;
    ktime_t until = { KTIME_MAX };
    if (timeout) {
        struct timespec ts;
        if (unlikely(copy_from_user(&ts, timeout, sizeof(ts))))
            return -EFAULT;
        finite = true;
        // Taken as it comes, signed: a negative nanosecond count shortens
        // the wait (ktime_set would read it as a large unsigned one).
        s64 ns = (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
        until = ktime_add(ktime_get(), ns_to_ktime(ns));
    }
    if (aio_read_events(ctx, min_nr, nr, event, &ret))
        return ret;

    DEFINE_WAIT(wait);
    bool fired = false;
    for (;;) {
        prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
        if (aio_read_events(ctx, min_nr, nr, event, &ret))
            break;
        if (signal_pending_flag(current) || fired)
            break;
        // A deadline already past (a timeout of zero or below) is over
        // now: the timer would only fire from the next interrupt, and the
        // caller would sleep until then.
        if (finite && ktime_compare(until, ktime_get()) <= 0)
            break;
        if (finite)
            fired = schedule_hrtimeout_range(&until, current->timer_slack_ns,
                                             HRTIMER_MODE_ABS) == 0;
        else
            schedule();
    }
    finish_wait(&ctx->wait, &wait);
    return ret;
}


long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr,
                      user_ptr<struct io_event> events, user_ptr<struct timespec> timeout)
{
    struct kioctx *ioctx = lookup_ioctx(ctx_id);
    if (unlikely(!ioctx))
        return -EINVAL;
    long ret = -EINVAL;
    if (likely(min_nr <= nr && min_nr >= 0))
        ret = read_events(ioctx, min_nr, nr, events, timeout);
    percpu_ref_put(&ioctx->users);
    if (!ret && signal_pending_flag(current))
        ret = -EINTR;
    return ret;
}

// ---- Requests ------------------------------------------------------------------------

void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel)
{
    struct kioctx *ctx = req->ki_ctx;
    spin_guard g(&ctx->ctx_lock);
    if (!req->ki_list.next)
        list_add(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = cancel;
}
EXPORT_SYMBOL(kiocb_set_cancel_fn);


static void kiocb_free(struct kiocb *req)
{
    if (req->ki_filp)
        fput(req->ki_filp);
    if (req->ki_eventfd)
        eventfd_ctx_put(req->ki_eventfd);
    kmem_cache_free(kiocb_cachep, req);
}


void aio_complete(struct kiocb *iocb, long res, long res2)
{
    if (is_sync_kiocb(iocb)) {
        // The waiter's frame may be gone once ki_ctx is set.
        struct task_struct *tsk = iocb->ki_obj.tsk;
        get_task_struct(tsk);
        iocb->ki_user_data = (u64)res;
        smp_wmb();
        WRITE_ONCE(iocb->ki_ctx, (struct kioctx *)ERR_PTR(-EXDEV));
        wake_up_process(tsk);
        put_task_struct(tsk);
        return;
    }

    struct kioctx *ctx = iocb->ki_ctx;
    if (iocb->ki_list.next) {
        spin_guard g(&ctx->ctx_lock);
        list_del(&iocb->ki_list);
    }

    {
        spin_guard g(&ctx->completion_lock);
        unsigned tail = ctx->tail;
        unsigned pos = tail + AIO_EVENTS_OFFSET;
        if (++tail >= ctx->nr_events)
            tail = 0;
        auto *ev_page = (struct io_event *)kmap_atomic(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]);
        struct io_event *event = ev_page + pos % AIO_EVENTS_PER_PAGE;
        event->obj = (u64)iocb->ki_obj.user;
        event->data = iocb->ki_user_data;
        event->res = res;
        event->res2 = res2;
        kunmap_atomic(ev_page);
        // The event is complete before the tail that shows it.
        smp_wmb();
        ctx->tail = tail;
        auto *ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
        WRITE_ONCE(ring->tail, tail);
        unsigned head = READ_ONCE(ring->head);
        kunmap_atomic(ring);
        ctx->completed_events++;
        if (ctx->completed_events > 1)
            refill_reqs_available(ctx, head, tail);
    }

    if (iocb->ki_eventfd)
        eventfd_signal(iocb->ki_eventfd, 1);
    kiocb_free(iocb);
    // The tail is visible before the check for sleepers.
    smp_mb();
    if (waitqueue_active(&ctx->wait))
        wake_up(&ctx->wait);
    percpu_ref_put(&ctx->reqs);
}
EXPORT_SYMBOL(aio_complete);

ssize_t wait_on_sync_kiocb(struct kiocb *req)
{
    while (!READ_ONCE(req->ki_ctx)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(req->ki_ctx))
            break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    smp_rmb();
    return (ssize_t)req->ki_user_data;
}
EXPORT_SYMBOL(wait_on_sync_kiocb);


typedef ssize_t (*aio_rw_op)(struct kiocb *, const struct iovec *, unsigned long, loff_t);

// 0 once the request is started (its completion posted or to come), or the
// submission error.
static ssize_t aio_run_iocb(struct kiocb *req, unsigned opcode, user_ptr<char> buf)
{
    struct file *file = req->ki_filp;
    struct iovec inline_vec;
    struct iovec *iovec = &inline_vec;
    unsigned long nr_segs = 1;
    int rw;
    fmode_t mode;
    aio_rw_op rw_op;
    ssize_t ret;

    switch (opcode) {
    case IOCB_CMD_PREAD:
    case IOCB_CMD_PREADV:
        mode = FMODE_READ;
        rw = READ;
        rw_op = file->f_op->aio_read;
        break;
    case IOCB_CMD_PWRITE:
    case IOCB_CMD_PWRITEV:
        mode = FMODE_WRITE;
        rw = WRITE;
        rw_op = file->f_op->aio_write;
        break;
    case IOCB_CMD_FSYNC:
    case IOCB_CMD_FDSYNC:
        if (!file->f_op->aio_fsync)
            return -EINVAL;
        ret = file->f_op->aio_fsync(req, opcode == IOCB_CMD_FDSYNC);
        goto done;
    default:
        return -EINVAL;
    }

    if (unlikely(!(file->f_mode & mode)))
        return -EBADF;
    if (!rw_op)
        return -EINVAL;
    if (opcode == IOCB_CMD_PREADV || opcode == IOCB_CMD_PWRITEV) {
        ret = rw_copy_check_uvector(rw, user_ptr_cast<const struct iovec>(buf),
                                    (unsigned long)req->ki_nbytes, 1, &inline_vec, &iovec);
        nr_segs = (unsigned long)req->ki_nbytes;
    } else {
        ret = (ssize_t)req->ki_nbytes;
        if (unlikely(!access_ok(rw == READ ? VERIFY_WRITE : VERIFY_READ, buf, req->ki_nbytes)))
            ret = -EFAULT;
        inline_vec.iov_base = user_ptr<void>(buf.addr());
        inline_vec.iov_len = req->ki_nbytes;
    }
    if (ret >= 0)
        ret = rw_verify_area(rw, file, &req->ki_pos, (size_t)ret);
    if (ret < 0) {
        if (iovec != &inline_vec)
            kfree(iovec);
        return ret;
    }
    req->ki_nbytes = (size_t)ret;

    if (req->ki_pos < 0) {
        ret = -EINVAL;
    } else if (rw == WRITE) {
        // A queued write may complete, and drop the request's file, before
        // the operation returns.
        get_file(file);
        file_start_write(file);
        ret = rw_op(req, iovec, nr_segs, req->ki_pos);
        file_end_write(file);
        fput(file);
    } else {
        ret = rw_op(req, iovec, nr_segs, req->ki_pos);
    }
    if (iovec != &inline_vec)
        kfree(iovec);

done:
    if (ret != -EIOCBQUEUED) {
        // A restart cannot be retried here.
        if (unlikely(ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ||
                     ret == -ERESTART_RESTARTBLOCK))
            ret = -EINTR;
        aio_complete(req, ret, 0);
    }
    return 0;
}

static long io_submit_one(struct kioctx *ctx, user_ptr<struct iocb> user_iocb, const struct iocb *iocb)
{
    if (unlikely(iocb->aio_reserved1 || iocb->aio_reserved2))
        return -EINVAL;
    // Buffers and counts that do not fit this machine's words.
    if (unlikely((iocb->aio_buf != (u64)(unsigned long)iocb->aio_buf) ||
                 (iocb->aio_nbytes != (u64)(size_t)iocb->aio_nbytes) ||
                 ((ssize_t)iocb->aio_nbytes < 0)))
        return -EINVAL;

    if (!get_reqs_available(ctx))
        return -EAGAIN;
    auto *req = (struct kiocb *)kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL);
    if (unlikely(!req)) {
        put_reqs_available(ctx, 1);
        return -EAGAIN;
    }
    percpu_ref_get(&ctx->reqs);
    req->ki_ctx = ctx;

    long ret;
    req->ki_filp = fget(iocb->aio_fildes);
    if (unlikely(!req->ki_filp)) {
        ret = -EBADF;
        goto out_put_req;
    }
    if (iocb->aio_flags & IOCB_FLAG_RESFD) {
        struct eventfd_ctx *efd = eventfd_ctx_fdget((int)iocb->aio_resfd);
        if (IS_ERR(efd)) {
            ret = PTR_ERR(efd);
            goto out_put_req;
        }
        req->ki_eventfd = efd;
    }
    if (unlikely(put_user(0U, user_ptr<u32>(user_iocb.addr() + offsetof(struct iocb, aio_key))))) {
        ret = -EFAULT;
        goto out_put_req;
    }
    req->ki_obj.user = user_iocb.addr();
    req->ki_user_data = iocb->aio_data;
    req->ki_pos = iocb->aio_offset;
    req->ki_nbytes = (size_t)iocb->aio_nbytes;

    ret = aio_run_iocb(req, iocb->aio_lio_opcode, user_ptr<char>((unsigned long)iocb->aio_buf));
    if (ret)
        goto out_put_req;
    return 0;

out_put_req:
    put_reqs_available(ctx, 1);
    percpu_ref_put(&ctx->reqs);
    kiocb_free(req);
    return ret;
}

// Under ctx_lock: the cancellable request of this block.
static struct kiocb *lookup_kiocb(struct kioctx *ctx, user_ptr<struct iocb> iocb, u32 key)
{
    if (key != 0)
        return nullptr;
    struct kiocb *kiocb;
    list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
        if (kiocb->ki_obj.user == iocb.addr())
            return kiocb;
    }
    return nullptr;
}


static long do_io_submit(unsigned long ctx_id, long nr, user_ptr<user_ptr<struct iocb>> iocbpp)
{
    if (unlikely(nr < 0))
        return -EINVAL;
    if (unlikely(nr > AIO_MAX_SUBMIT))
        nr = AIO_MAX_SUBMIT;
    if (unlikely(!access_ok(VERIFY_READ, iocbpp, (unsigned long)nr * sizeof(unsigned long))))
        return -EFAULT;
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;

    long i, ret = 0;
    struct blk_plug plug;
    blk_start_plug(&plug);
    for (i = 0; i < nr; i++) {
        unsigned long addr;
        if (unlikely(get_user(addr, user_ptr_cast<unsigned long>(iocbpp + i)))) {
            ret = -EFAULT;
            break;
        }
        user_ptr<struct iocb> user_iocb(addr);
        struct iocb tmp;
        if (unlikely(copy_from_user(&tmp, user_iocb, sizeof(tmp)))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, user_iocb, &tmp);
        if (ret)
            break;
    }
    blk_finish_plug(&plug);
    percpu_ref_put(&ctx->users);
    return i ? i : ret;
}

long sys_io_submit(unsigned long ctx_id, long nr, user_ptr<user_ptr<struct iocb>> iocbpp)
{
    return do_io_submit(ctx_id, nr, iocbpp);
}

long sys_io_cancel(unsigned long ctx_id, user_ptr<struct iocb> iocb, user_ptr<struct io_event>)
{
    u32 key;
    if (unlikely(get_user(key, user_ptr<u32>(iocb.addr() + offsetof(struct iocb, aio_key)))))
        return -EFAULT;
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    long ret = -EINVAL;
    {
        spin_guard g(&ctx->ctx_lock);
        struct kiocb *kiocb = lookup_kiocb(ctx, iocb, key);
        if (kiocb)
            ret = kiocb_cancel(ctx, kiocb);
    }
    // The completion event comes through the ring.
    if (!ret)
        ret = -EINPROGRESS;
    percpu_ref_put(&ctx->users);
    return ret;
}

static int __init aio_setup(void)
{
    aio_mnt = kern_mount(&aio_fs);
    if (IS_ERR(aio_mnt))
        panic("Failed to create aio fs mount.");
    kiocb_cachep = kmem_cache_create("kiocb", sizeof(struct kiocb), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), alignof(struct kioctx),
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    pr_debug("%s: sizeof(struct page) = %zu\n", __func__, sizeof(struct page));
    return 0;
}

} // extern "C"

fs_initcall(aio_setup);
