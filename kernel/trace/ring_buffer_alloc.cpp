// The tracing ring buffer's lifecycle: creation and freeing, resizing while
// recording goes on, per-CPU buffers for CPUs that come up later, reset,
// the ring's integrity check and the per-CPU statistics.
#include "ring_buffer_internal.h"
#include <tovra/trace_clock.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <x86/irqflags.h>

using namespace rb;

namespace {

// Structure sizes are rounded up to a multiple of this before allocation, so a 100-byte structure
// takes 128 bytes.
constexpr size_t rb_cache_bytes = 64;

// Fails rather than retry hard or wake the out-of-memory killer.
constexpr gfp_t rb_page_gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;

#define for_each_buffer_cpu(buffer, cpu) for_each_cpu(cpu, (buffer)->cpumask)

// Pages for size bytes of data, at least 2; rounded up without wrapping,
// since sizes come from user space.
unsigned long rb_pages_for(unsigned long size)
{
    // With 4084 data bytes to a page, 10000 bytes give 2 full pages plus a remainder, so 3 pages;
    // 0 and 4000 bytes both end up at the minimum of 2.
    unsigned long nr_pages = size / BUF_PAGE_SIZE + (size % BUF_PAGE_SIZE != 0);
    return nr_pages < 2 ? 2 : nr_pages;
}

// A ring whose size in bytes does not fit the int a resize answers with
// is larger than the address space can hold.
constexpr unsigned long rb_max_pages = INT_MAX / BUF_PAGE_SIZE;

// Makes one page in two allocations, a zeroed descriptor and the data page it points to, and
// returns null with nothing left allocated if either fails. The page is linked nowhere yet, and
// the caller owns it.
struct buffer_page *alloc_buffer_page(gfp_t gfp)
{
    auto *bpage = (struct buffer_page *)kzalloc(ALIGN(sizeof(struct buffer_page), rb_cache_bytes), gfp);
    if (!bpage)
        return nullptr;
    unsigned long addr = __get_free_page(gfp);
    if (!addr) {
        kfree(bpage);
        return nullptr;
    }
    bpage->page = (struct buffer_data_page *)addr;
    // The descriptor was zeroed by its allocator but the data page was not, so the two header
    // fields are set by hand.
    bpage->page->time_stamp = 0;
    local_set(&bpage->page->commit, 0);
    return bpage;
}

} // namespace

extern "C" {

// Adds nr_pages fresh pages to a list the caller has initialised. It is all or nothing: on failure
// the list is emptied again, so the caller has no pages of its own to clean up. Callers pass at
// least 1, since a new ring has 2 pages or more and a resize calls this only to grow.
static int __rb_allocate_pages(long nr_pages, struct list_head *pages)
{
    WARN_ON(!nr_pages);
    for (long i = 0; i < nr_pages; i++) {
        struct buffer_page *bpage = alloc_buffer_page(rb_page_gfp);
        if (!bpage) {
            rb_free_page_list(pages);
            return -ENOMEM;
        }
        // Each page goes in at the front, so the list runs in reverse order of allocation; that
        // does not matter for empty pages.
        list_add(&bpage->list, pages);
    }
    return 0;
}

// The neighbours of the anchor point back to it and carry no flags.
static int rb_check_list(struct ring_buffer_per_cpu *cpu_buffer, struct list_head *list)
{
    if (RB_WARN_ON(cpu_buffer, list_of(list->prev) != list->prev))
        return 1;
    if (RB_WARN_ON(cpu_buffer, list_of(list->next) != list->next))
        return 1;
    return 0;
}

// Takes a fully built ring whose readers and writers are gone. The reader page is freed on its own
// because it is not linked into the ring.
static void rb_free_cpu_buffer(struct ring_buffer_per_cpu *cpu_buffer)
{
    free_buffer_page(cpu_buffer->reader_page);
    // Clears the head flag from the links, so that the walk below can follow and compare plain
    // pointers.
    rb_head_page_deactivate(cpu_buffer);
    struct list_head *head = cpu_buffer->pages;
    if (head) {
        struct list_head *l = head->next;
        while (l != head) {
            struct list_head *next = l->next;
            free_buffer_page(container_of(l, struct buffer_page, list));
            l = next;
        }
        // The anchor is itself a page of the ring, not a separate list head. It goes last because
        // the loop compares against it to know when to stop.
        free_buffer_page(container_of(head, struct buffer_page, list));
    }
    kfree(cpu_buffer);
}

} // extern "C"

namespace {

// The work runs in the timer softirq, which may be a thread below the
// caller's priority on the caller's CPU: sleep rather than spin.
void rb_sync_irq_work(struct rb_irq_work *w)
{
    // The acquire load makes everything the handler did visible before the caller goes on to free
    // the memory it used. As the wait sleeps, this may only be called where sleeping is allowed.
    while (__atomic_load_n(&w->work.flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY)
        schedule_timeout_uninterruptible(1);
}

// Serves both the wake-up work of the whole buffer and the one that each CPU's ring has.
void rb_init_irq_work(struct rb_irq_work *w)
{
    init_irq_work(&w->work, rb_wake_up_waiters);
    init_waitqueue_head(&w->waiters);
    w->waiters_pending = false;
}

} // namespace

extern "C" {

static void update_pages_handler(struct work_struct *work);

// Builds an empty ring of nr_pages linked pages plus one reader page, which nr_pages does not
// count: a ring of 8 takes 9 data pages. It returns null with everything freed on failure. It does
// not enter the ring in buffer->buffers; the callers do that, and may sleep here.
static struct ring_buffer_per_cpu *rb_allocate_cpu_buffer(struct ring_buffer *buffer, long nr_pages, int cpu)
{
    auto *cpu_buffer = (struct ring_buffer_per_cpu *)kzalloc(
        ALIGN(sizeof(struct ring_buffer_per_cpu), rb_cache_bytes), GFP_KERNEL);
    if (!cpu_buffer)
        return nullptr;
    cpu_buffer->cpu = cpu;
    cpu_buffer->buffer = buffer;
    raw_spin_lock_init(&cpu_buffer->reader_lock);
    cpu_buffer->lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
    INIT_WORK(&cpu_buffer->update_pages_work, update_pages_handler);
    init_completion(&cpu_buffer->update_done);
    rb_init_irq_work(&cpu_buffer->irq_work);
    // The list must be valid and empty from the start, because the error path of a resize frees
    // this list on every CPU, including those that were given no pages.
    INIT_LIST_HEAD(&cpu_buffer->new_pages);

    struct buffer_page *reader = alloc_buffer_page(GFP_KERNEL);
    if (!reader)
        goto fail_free_buffer;
    // The low bits of list pointers carry the head flags.
    if (RB_WARN_ON(cpu_buffer, (unsigned long)reader & RB_FLAG_MASK)) {
        free_buffer_page(reader);
        goto fail_free_buffer;
    }
    cpu_buffer->reader_page = reader;
    INIT_LIST_HEAD(&reader->list);

    {
        LIST_HEAD(pages);
        if (__rb_allocate_pages(nr_pages, &pages))
            goto fail_free_reader;
        // The ring is the list without its temporary head.
        cpu_buffer->pages = pages.next;
        // The temporary head lives on the stack, so it has to be unlinked before this block ends.
        // What stays is a circle of pages in which any page can serve as the anchor.
        list_del(&pages);
        cpu_buffer->nr_pages = (unsigned)nr_pages;
    }
    // head_page is still null at this point, so the check skips looking up the head.
    rb_check_pages(cpu_buffer);
    cpu_buffer->head_page = page_of(cpu_buffer->pages);
    // Head, tail and commit on the same page are the state of an empty ring; rb_reset_cpu returns
    // to it. The head flag is set afterwards, since it belongs on the link to head_page.
    cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
    rb_head_page_activate(cpu_buffer);
    return cpu_buffer;

// The labels undo the steps in reverse order, and each falls through to the next.
fail_free_reader:
    free_buffer_page(cpu_buffer->reader_page);
fail_free_buffer:
    kfree(cpu_buffer);
    return nullptr;
}

// Runs on the ring's CPU (or with it offline), under its reader_lock: only
// a writer that interrupts us can race, and the compare-and-swap on the
// head pointer defeats it.
static bool rb_insert_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct list_head *pages = &cpu_buffer->new_pages;
    bool success = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    // An interrupting writer may move the head between the lookup and the swap, so each attempt
    // looks the head up again. Ten failures in a row are treated as a broken ring.
    for (int retries = 10; retries > 0; retries--) {
        struct buffer_page *head = rb_set_head_page(cpu_buffer);
        if (!head)
            break;
        struct list_head *head_list = &head->list;
        struct list_head *prev = head_list->prev;
        struct list_head *first = pages->next, *last = pages->prev;
        auto *head_with_bit = (struct list_head *)((unsigned long)head_list | RB_PAGE_HEAD);
        // Both ends of the new chain are joined up before the swap makes it reachable. With P
        // before head H and new pages N1 and N2, the ring becomes P, N1, N2, H, and the head flag
        // moves from the link in P to the link in N2. The writer thus fills the new pages before
        // it reaches the oldest data in H.
        last->next = head_with_bit;
        first->prev = prev;
        // The swap succeeds only if the link still leads to the same head with its flag set. Had a
        // writer changed either, a plain store would wipe out its update.
        if (cmpxchg(&prev->next, head_with_bit, first) == head_with_bit) {
            head_list->prev = last;
            success = true;
            break;
        }
    }
    // The pages now belong to the ring, so the list has to forget them; otherwise a later cleanup
    // would free pages in use.
    if (success)
        INIT_LIST_HEAD(pages);
    RB_WARN_ON(cpu_buffer, !success);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    if (!success) {
        // The links between the new pages are intact; their ends point into
        // the ring.
        struct list_head *l = pages->next, *last = pages->prev;
        // The walk cannot wait to come back to the list head, as the last page's next link was
        // overwritten above. It stops at the last page instead, and reads each link before freeing
        // the page that holds it.
        for (;;) {
            struct list_head *next = l->next;
            bool end = l == last;
            free_buffer_page(container_of(l, struct buffer_page, list));
            if (end)
                break;
            l = next;
        }
        INIT_LIST_HEAD(pages);
    }
    return success;
}

// The oldest pages go: the ones after the tail.
static bool rb_remove_pages(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    // Unlike the insertion, this changes the links with plain stores, so recording on this ring is
    // held off until they are consistent again.
    atomic_inc(&cpu_buffer->record_disabled);
    struct list_head *tail_list = &cpu_buffer->tail_page->list;
    // A writer on the reader page: removal starts after where it re-enters.
    if (cpu_buffer->tail_page == cpu_buffer->reader_page)
        tail_list = list_of(tail_list->next);
    struct list_head *to_remove = tail_list;
    struct buffer_page *first = page_of(to_remove->next);
    unsigned long head_bit = 0;
    // Steps over the pages to remove and notes whether a link into one of them carried the head
    // flag. nr_pages is always at least 2 below the ring's count, because a resize never aims
    // below 2 pages.
    for (unsigned long n = 0; n < nr_pages; n++) {
        to_remove = to_remove->next;
        head_bit |= (unsigned long)to_remove & RB_PAGE_HEAD;
        to_remove = list_of(to_remove);
    }
    struct buffer_page *last = page_of(to_remove);
    // The link after the last removed page keeps its own flag: the page
    // after it may be the head.
    unsigned long raw_next = (unsigned long)to_remove->next;
    struct list_head *next = list_of(to_remove->next);
    // In a ring T, A, B, C with the tail at T and the head at A, removing 2 pages takes out A and
    // B. The flag found on the link to A is put on the new link from T to C, and C becomes the
    // head. Without this the ring would have no head.
    tail_list->next = (struct list_head *)(raw_next | head_bit);
    next->prev = tail_list;
    // The old anchor may be among the removed pages, so the anchor moves to a page that is known
    // to stay.
    cpu_buffer->pages = next;
    if (head_bit)
        cpu_buffer->head_page = page_of(next);
    // `read` stays: no iterator is open during a resize (resize_disabled,
    // raised under the mutex), and the statistics count on it.
    atomic_dec(&cpu_buffer->record_disabled);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    RB_WARN_ON(cpu_buffer, list_empty(cpu_buffer->pages));

    // The pages are out of the ring by now and can be freed without the lock. Their links to each
    // other were left as they were, so the chain still leads from first to last. The countdown
    // must end at 0, which confirms that exactly nr_pages pages were freed.
    long removed = (long)nr_pages;
    struct buffer_page *page = first;
    for (;;) {
        struct buffer_page *victim = page;
        page = page_of(victim->list.next);
        long entries = page_entries(victim);
        if (entries) {
            // Events lost with a page count as overrun, so the number of unread events drops with
            // them. With 100 written, 10 read and 30 on the removed page, ring_buffer_entries_cpu
            // goes from 90 to 60.
            local_add(entries, &cpu_buffer->overrun);
            local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
        }
        free_buffer_page(victim);
        removed--;
        if (victim == last)
            break;
    }
    return !RB_WARN_ON(cpu_buffer, removed);
}

} // extern "C"

namespace {

// Applies the change stored in nr_pages_to_update: a positive count inserts the pages waiting in
// new_pages, a negative one removes that many. Callers leave out a count of 0. nr_pages changes
// only on success, so it keeps matching the real ring.
void rb_update_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
    bool success;
    if (cpu_buffer->nr_pages_to_update > 0)
        success = rb_insert_pages(cpu_buffer);
    else
        success = rb_remove_pages(cpu_buffer, (unsigned long)-cpu_buffer->nr_pages_to_update);
    if (success)
        cpu_buffer->nr_pages += cpu_buffer->nr_pages_to_update;
}

} // namespace

extern "C" {

// Resizes the ring on its own CPU for ring_buffer_resize, which waits on update_done. That
// function also clears nr_pages_to_update afterwards, so this one leaves it alone.
static void update_pages_handler(struct work_struct *work)
{
    auto *cpu_buffer = container_of(work, struct ring_buffer_per_cpu, update_pages_work);
    rb_update_pages(cpu_buffer);
    complete(&cpu_buffer->update_done);
}

// Gives a CPU its ring just before it first comes up. Other events are ignored, so a CPU that goes
// down keeps its ring and data and finds them again on its return. If allocation fails, the CPU
// still comes up, but its mask bit stays clear and it has no ring.
static int rb_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    struct ring_buffer *buffer = container_of(self, struct ring_buffer, cpu_notify);
    long cpu = (long)hcpu;
    if (action != CPU_UP_PREPARE && action != CPU_UP_PREPARE_FROZEN)
        return NOTIFY_OK;
    if (cpumask_test_cpu((int)cpu, buffer->cpumask))
        return NOTIFY_OK;
    unsigned nr_pages = 0;
    int cpu_i;
    // The new ring copies the size of the others if they all agree: 8, 8 and 8 pages give 8, while
    // 8, 8 and 4 give the minimum of 2.
    for_each_buffer_cpu(buffer, cpu_i) {
        unsigned n = buffer->buffers[cpu_i]->nr_pages;
        if (!nr_pages) {
            nr_pages = n;
        } else if (n != nr_pages) {
            nr_pages = 2;
            break;
        }
    }
    if (!nr_pages)
        nr_pages = 2;
    struct ring_buffer_per_cpu *cpu_buffer = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
    if (!cpu_buffer) {
        WARN(1, "failed to allocate ring buffer on CPU %ld\n", cpu);
        return NOTIFY_OK;
    }
    buffer->buffers[cpu] = cpu_buffer;
    // Writers test the mask, then use the pointer.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    cpumask_set_cpu((unsigned)cpu, buffer->cpumask);
    return NOTIFY_OK;
}

} // extern "C"

namespace {

// Puts the ring back to empty without allocating or freeing pages. The caller holds reader_lock
// and the ring's own lock, has recording disabled and has waited for writers to finish.
void rb_reset_cpu(struct ring_buffer_per_cpu *cpu_buffer)
{
    // This comes before head_page changes, because the flag sits on the link to the old head. Left
    // there, it would mark a second head once the new one is activated.
    rb_head_page_deactivate(cpu_buffer);
    cpu_buffer->head_page = page_of(cpu_buffer->pages);
    struct buffer_page *head = cpu_buffer->head_page;
    local_set(&head->write, 0);
    local_set(&head->entries, 0);
    local_set(&head->page->commit, 0);
    head->read = 0;
    cpu_buffer->tail_page = cpu_buffer->commit_page = head;

    struct buffer_page *reader = cpu_buffer->reader_page;
    INIT_LIST_HEAD(&reader->list);
    local_set(&reader->write, 0);
    local_set(&reader->entries, 0);
    local_set(&reader->page->commit, 0);
    reader->read = 0;
    INIT_LIST_HEAD(&cpu_buffer->new_pages);

    local_set(&cpu_buffer->entries_bytes, 0);
    local_set(&cpu_buffer->overrun, 0);
    local_set(&cpu_buffer->commit_overrun, 0);
    local_set(&cpu_buffer->dropped_events, 0);
    local_set(&cpu_buffer->entries, 0);
    local_set(&cpu_buffer->committing, 0);
    local_set(&cpu_buffer->commits, 0);
    cpu_buffer->read = 0;
    cpu_buffer->read_bytes = 0;
    cpu_buffer->write_stamp = 0;
    cpu_buffer->read_stamp = 0;
    cpu_buffer->lost_events = 0;
    cpu_buffer->last_overrun = 0;
    rb_head_page_activate(cpu_buffer);
}

} // namespace

extern "C++" {
namespace rb_detail {
// ring_buffer_resize reaches this point with the buffer's mutex held, after allocating the new
// pages and before it holds off CPU hotplug.
pause_point_of<struct ring_buffer *> resize_allocated_pause;
}
}

extern "C" {

// Frees the data page first, since its address is kept in the descriptor. It does not unlink
// anything, so the page must already be out of reach.
void free_buffer_page(struct buffer_page *bpage)
{
    free_page((unsigned long)bpage->page);
    kfree(bpage);
}

// Frees the pages of a plain list (no ring, no flags) and empties it.
void rb_free_page_list(struct list_head *pages)
{
    struct list_head *l = pages->next;
    while (l != pages) {
        struct list_head *next = l->next;
        free_buffer_page(container_of(l, struct buffer_page, list));
        l = next;
    }
    INIT_LIST_HEAD(pages);
}

// Walks the whole ring and checks that every link is matched by the one pointing back; returns 0
// if so and -1 otherwise. The head flag is off during the walk, so no writer or reader may be
// active: callers check a ring that is not yet in use, or stop recording and hold reader_lock.
int rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct list_head *head = cpu_buffer->pages;
    if (cpu_buffer->head_page)
        rb_set_head_page(cpu_buffer);
    // The comparisons below use raw pointers, and a flag left in a link would make a sound ring
    // look broken.
    rb_head_page_deactivate(cpu_buffer);
    if (RB_WARN_ON(cpu_buffer, head->next->prev != head))
        return -1;
    if (RB_WARN_ON(cpu_buffer, head->prev->next != head))
        return -1;
    if (rb_check_list(cpu_buffer, head))
        return -1;
    for (struct list_head *l = head->next; l != head; l = l->next) {
        if (RB_WARN_ON(cpu_buffer, l->next->prev != l))
            return -1;
        if (RB_WARN_ON(cpu_buffer, l->prev->next != l))
            return -1;
        if (rb_check_list(cpu_buffer, l))
            return -1;
    }
    rb_head_page_activate(cpu_buffer);
    return 0;
}

// Creates a buffer with a ring of at least size bytes for each CPU now online. It returns null if
// the size is too large or memory runs out, after freeing what was built. The caller ends its life
// with ring_buffer_free.
struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key)
{
    auto *buffer = (struct ring_buffer *)kzalloc(ALIGN(sizeof(struct ring_buffer), rb_cache_bytes),
                                                 GFP_KERNEL);
    if (!buffer)
        return nullptr;
    unsigned long pages = rb_pages_for(size);
    if (pages > rb_max_pages) {
        kfree(buffer);
        return nullptr;
    }
    long nr_pages = (long)pages;
    buffer->flags = flags;
    buffer->clock = trace_clock_local;
    buffer->reader_lock_key = key;
    rb_init_irq_work(&buffer->irq_work);
    mutex_init(&buffer->mutex);

    // Held from the copy of the online mask until the notifier is registered, so that no CPU can
    // come up in between and be left without a ring. The notifier is therefore registered through
    // the variant that does not take this lock itself.
    cpu_maps_update_begin();
    cpumask_copy(buffer->cpumask, cpu_online_mask);
    buffer->cpus = nr_cpu_ids;
    // The array has a slot for every possible CPU number, so rb_cpu_notify can fill one in later
    // without reallocating. The zeroed slots also tell the failure path which rings were built.
    buffer->buffers = (struct ring_buffer_per_cpu **)kzalloc(
        ALIGN(sizeof(void *) * (size_t)nr_cpu_ids, rb_cache_bytes), GFP_KERNEL);
    int cpu;
    if (!buffer->buffers)
        goto fail;
    for_each_buffer_cpu(buffer, cpu) {
        buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, cpu);
        if (!buffer->buffers[cpu])
            goto fail;
    }
    buffer->cpu_notify.notifier_call = rb_cpu_notify;
    buffer->cpu_notify.priority = 0;
    __register_cpu_notifier(&buffer->cpu_notify);
    cpu_maps_update_done();
    return buffer;

fail:
    if (buffer->buffers) {
        for_each_buffer_cpu(buffer, cpu)
            if (buffer->buffers[cpu])
                rb_free_cpu_buffer(buffer->buffers[cpu]);
        kfree(buffer->buffers);
    }
    cpu_maps_update_done();
    kfree(buffer);
    return nullptr;
}
EXPORT_SYMBOL_GPL(__ring_buffer_alloc);

// Ends the buffer's life. Nothing here stops recording or reading, so the caller must have ended
// both.
void ring_buffer_free(struct ring_buffer *buffer)
{
    cpu_maps_update_begin();
    // With the notifier gone, no CPU coming up can add a ring while the rings are being freed.
    __unregister_cpu_notifier(&buffer->cpu_notify);
    int cpu;
    // A commit just before may have queued a reader wake-up that runs at
    // the next tick of its CPU: it must not find the buffer freed.
    rb_sync_irq_work(&buffer->irq_work);
    for_each_buffer_cpu(buffer, cpu) {
        rb_sync_irq_work(&buffer->buffers[cpu]->irq_work);
        rb_free_cpu_buffer(buffer->buffers[cpu]);
    }
    cpu_maps_update_done();
    kfree(buffer->buffers);
    kfree(buffer);
}
EXPORT_SYMBOL_GPL(ring_buffer_free);

// Sets the size of one CPU's ring, or of all rings if cpu_id is -1, and returns the size after
// rounding up to whole pages: 10000 bytes become 3 pages, and the answer is 12252. New pages are
// allocated before any ring is touched, so running out of memory leaves all rings as they were.
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id)
{
    if (!buffer)
        return (int)size;
    if (cpu_id != -1 && (cpu_id < 0 || cpu_id >= nr_cpu_ids || !cpumask_test_cpu(cpu_id, buffer->cpumask)))
        return (int)size;
    unsigned long nr_pages = rb_pages_for(size);
    if (nr_pages > rb_max_pages)
        return -ENOMEM;
    size = nr_pages * BUF_PAGE_SIZE;

    mutex_lock(&buffer->mutex);
    // Iterators raise the count under the mutex (ring_buffer_read_prepare),
    // so no iterator can start while pages change.
    if (atomic_read(&buffer->resize_disabled)) {
        mutex_unlock(&buffer->mutex);
        return -EBUSY;
    }
    int cpu;
    if (cpu_id == -1) {
        for_each_buffer_cpu(buffer, cpu) {
            struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            // Both counts fit an int because of rb_max_pages. Going from 10 pages to 6 stores -4,
            // and a shrinking ring needs no allocation.
            cpu_buffer->nr_pages_to_update = (int)nr_pages - (int)cpu_buffer->nr_pages;
            if (cpu_buffer->nr_pages_to_update <= 0)
                continue;
            INIT_LIST_HEAD(&cpu_buffer->new_pages);
            if (__rb_allocate_pages(cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages))
                goto out_err;
        }
        rb_detail::resize_allocated_pause.reached(buffer);
        // From here until the last wait no CPU may come or go, since work queued on a CPU has to
        // run on that CPU.
        get_online_cpus();
        // Keeps this task on its CPU, so that the ring found to be local below is still local
        // while it is being changed.
        migrate_disable();
        for_each_buffer_cpu(buffer, cpu) {
            struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            if (!cpu_buffer->nr_pages_to_update)
                continue;
            if (cpu == raw_smp_processor_id() || !cpu_online(cpu)) {
                rb_update_pages(cpu_buffer);
                // Marks the ring as done. The second loop would otherwise wait for a completion
                // that nobody signals.
                cpu_buffer->nr_pages_to_update = 0;
            } else {
                // The work is queued on all CPUs before the first wait, so the rings are resized
                // in parallel.
                schedule_work_on(cpu, &cpu_buffer->update_pages_work);
            }
        }
        migrate_enable();
        for_each_buffer_cpu(buffer, cpu) {
            struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            if (!cpu_buffer->nr_pages_to_update)
                continue;
            if (cpu_online(cpu))
                wait_for_completion(&cpu_buffer->update_done);
            cpu_buffer->nr_pages_to_update = 0;
        }
        put_online_cpus();
    } else {
        struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu_id];
        if (nr_pages != cpu_buffer->nr_pages) {
            cpu_buffer->nr_pages_to_update = (int)nr_pages - (int)cpu_buffer->nr_pages;
            INIT_LIST_HEAD(&cpu_buffer->new_pages);
            if (cpu_buffer->nr_pages_to_update > 0 &&
                __rb_allocate_pages(cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages))
                goto out_err;
            rb_detail::resize_allocated_pause.reached(buffer);
            get_online_cpus();
            migrate_disable();
            if (cpu_id == raw_smp_processor_id() || !cpu_online(cpu_id)) {
                rb_update_pages(cpu_buffer);
                migrate_enable();
            } else {
                schedule_work_on(cpu_id, &cpu_buffer->update_pages_work);
                migrate_enable();
                wait_for_completion(&cpu_buffer->update_done);
            }
            cpu_buffer->nr_pages_to_update = 0;
            put_online_cpus();
        }
    }
    // Recording is off, so the rings are quiet: a good moment to check them.
    if (atomic_read(&buffer->record_disabled)) {
        // The extra count keeps recording off even if someone enables it during the check, and the
        // grace period that follows lets writers already under way finish.
        atomic_inc(&buffer->record_disabled);
        synchronize_sched();
        for_each_buffer_cpu(buffer, cpu) {
            struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            unsigned long flags;
            raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
            rb_check_pages(cpu_buffer);
            raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
        }
        atomic_dec(&buffer->record_disabled);
    }
    mutex_unlock(&buffer->mutex);
    return (int)size;

out_err:
    // Covers every CPU even when only one was being resized. The others have an empty list and a
    // count of 0, so nothing happens to them.
    for_each_buffer_cpu(buffer, cpu) {
        struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
        cpu_buffer->nr_pages_to_update = 0;
        rb_free_page_list(&cpu_buffer->new_pages);
    }
    mutex_unlock(&buffer->mutex);
    return -ENOMEM;
}
EXPORT_SYMBOL_GPL(ring_buffer_resize);

// Empties one CPU's ring. While it runs, a resize fails with -EBUSY and recording on this ring is
// disabled. A CPU without a ring is ignored.
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer)
        return;
    // Under the mutex, as an iterator does: a resize that passed its check
    // finishes first, since a reset would drop the new pages it holds.
    mutex_lock(&buffer->mutex);
    atomic_inc(&buffer->resize_disabled);
    mutex_unlock(&buffer->mutex);
    atomic_inc(&cpu_buffer->record_disabled);
    // Writers in progress finish first.
    synchronize_sched();
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    // A commit still open after the grace period means the ring's state is not understood, so it
    // is reported and the reset is skipped.
    if (!RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing))) {
        arch_spin_lock(&cpu_buffer->lock);
        rb_reset_cpu(cpu_buffer);
        arch_spin_unlock(&cpu_buffer->lock);
    }
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    atomic_dec(&cpu_buffer->record_disabled);
    atomic_dec(&buffer->resize_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_reset_cpu);

// Resets the rings one after another, so other CPUs may go on recording while one is being
// emptied.
void ring_buffer_reset(struct ring_buffer *buffer)
{
    int cpu;
    for_each_buffer_cpu(buffer, cpu)
        ring_buffer_reset_cpu(buffer, cpu);
}
EXPORT_SYMBOL_GPL(ring_buffer_reset);

// The size in bytes of data the linked pages can hold, without the reader page, so 8168 for the
// smallest ring. A CPU without a ring gives 0.
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? (unsigned long)BUF_PAGE_SIZE * cpu_buffer->nr_pages : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_size);

// Events still waiting to be read: with 100 written, 30 lost to overrun and 20 read, the answer is
// 50. The counters are read without a lock, so the result is approximate while recording goes on.
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer)
        return 0;
    return (unsigned long)local_read(&cpu_buffer->entries) -
           ((unsigned long)local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}
EXPORT_SYMBOL_GPL(ring_buffer_entries_cpu);

unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->overrun) : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_overrun_cpu);

unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->commit_overrun) : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_commit_overrun_cpu);

unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->dropped_events) : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_dropped_events_cpu);

unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? cpu_buffer->read : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_events_cpu);

unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer)
        return 0;
    return (unsigned long)local_read(&cpu_buffer->entries_bytes) - cpu_buffer->read_bytes;
}
EXPORT_SYMBOL_GPL(ring_buffer_bytes_cpu);

// Answers with the time stamp of a page, not of a single event. If the writer is still on the
// reader page, that page is used; otherwise the head page is. The result is 0 if the CPU has no
// ring or no head is found.
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer)
        return 0;
    unsigned long flags;
    // Keeps the choice of page and the read of its time stamp together, with no reader or resize
    // changing the pages in between.
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    struct buffer_page *bpage = cpu_buffer->tail_page == cpu_buffer->reader_page
                                    ? cpu_buffer->reader_page
                                    : rb_set_head_page(cpu_buffer);
    u64 ret = bpage ? bpage->page->time_stamp : 0;
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_oldest_event_ts);

unsigned long ring_buffer_entries(struct ring_buffer *buffer)
{
    unsigned long entries = 0;
    int cpu;
    for_each_buffer_cpu(buffer, cpu)
        entries += ring_buffer_entries_cpu(buffer, cpu);
    return entries;
}
EXPORT_SYMBOL_GPL(ring_buffer_entries);

unsigned long ring_buffer_overruns(struct ring_buffer *buffer)
{
    unsigned long overruns = 0;
    int cpu;
    // CPUs in the mask always have a ring, because the pointer is stored before the bit is set, so
    // no null check is needed.
    for_each_buffer_cpu(buffer, cpu)
        overruns += (unsigned long)local_read(&buffer->buffers[cpu]->overrun);
    return overruns;
}
EXPORT_SYMBOL_GPL(ring_buffer_overruns);

} // extern "C"
