// Performance events: the mapped sample ring (a control page and a
// power-of-two number of data pages), lock-free reservation and writing of
// records from any context, the user page, the mapping of an event's
// descriptor and redirection of one event's output into another's ring.
#include "internal.h"
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/gfp.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/cpumask.h>
#include <tovra/fs_file.h>
#include <tovra/sched/signal.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/pagemap.h>
#include <tovra/poll.h>
#include <x86/perf_event.h>

namespace perf {

namespace {

inline unsigned long data_size(const struct perf_ring_buffer *rb)
{
    return (unsigned long)rb->nr_pages << PAGE_SHIFT;
}

void output_wakeup(struct perf_output_handle *handle)
{
    atomic_set(&handle->rb->poll, POLLIN | POLLRDNORM);
    handle->event->pending_wakeup = 1;
    irq_work_queue(&handle->event->pending);
}

// Only the outermost writer on the ring publishes the head, after every
// nested writer (an interrupt inside a write) is done.
void output_put_handle(struct perf_output_handle *handle)
{
    struct perf_ring_buffer *rb = handle->rb;
    for (;;) {
        unsigned long head = (unsigned long)atomic_long_read(&rb->head);
        if (!atomic_dec_and_test(&rb->nest))
            break;
        smp_mb();
        WRITE_ONCE(*(volatile u32 *)&rb->user_page->data_head, (u32)head);
        if (likely(head == (unsigned long)atomic_long_read(&rb->head))) {
            if (handle->wakeup != (unsigned long)atomic_long_read(&rb->wakeup))
                output_wakeup(handle);
            break;
        }
        atomic_inc(&rb->nest);
    }
    preempt_enable();
}

void rb_free_rcu(struct callback_head *head)
{
    rb_free(container_of(head, struct perf_ring_buffer, callback_head));
}

} // namespace

struct perf_ring_buffer *rb_alloc(int nr_pages, unsigned long watermark, int cpu, int flags)
{
    auto *rb = (struct perf_ring_buffer *)kzalloc(
        sizeof(struct perf_ring_buffer) + (size_t)nr_pages * sizeof(void *), GFP_KERNEL);
    if (!rb)
        return nullptr;
    rb->user_page = (struct perf_event_mmap_page *)get_zeroed_page(GFP_KERNEL);
    if (!rb->user_page)
        goto fail;
    for (int i = 0; i < nr_pages; i++) {
        rb->data_pages[i] = (void *)get_zeroed_page(GFP_KERNEL);
        if (!rb->data_pages[i]) {
            for (int j = 0; j < i; j++)
                free_page((unsigned long)rb->data_pages[j]);
            free_page((unsigned long)rb->user_page);
            goto fail;
        }
    }
    rb->nr_pages = nr_pages;
    {
        // Unsigned: a watermark from user space past 2 GiB is large, not
        // negative.
        unsigned long max_size = data_size(rb);
        rb->watermark = (long)(watermark < max_size ? watermark : max_size);
        if (!rb->watermark)
            rb->watermark = (long)(max_size / 2);
    }
    rb->overwrite = !(flags & PERF_RB_WRITABLE);
    atomic_set(&rb->refcount, 1);
    INIT_LIST_HEAD(&rb->event_list);
    spin_lock_init(&rb->event_lock);
    return rb;
fail:
    kfree(rb);
    return nullptr;
}

void rb_free(struct perf_ring_buffer *rb)
{
    free_page((unsigned long)rb->user_page);
    for (int i = 0; i < rb->nr_pages; i++)
        free_page((unsigned long)rb->data_pages[i]);
    kfree(rb);
}

struct page *perf_mmap_to_page(struct perf_ring_buffer *rb, unsigned long pgoff)
{
    if (pgoff > (unsigned long)rb->nr_pages)
        return nullptr;
    if (pgoff == 0)
        return virt_to_page(rb->user_page);
    return virt_to_page(rb->data_pages[pgoff - 1]);
}

struct perf_ring_buffer *ring_buffer_get(struct perf_event *event)
{
    rcu_read_lock();
    struct perf_ring_buffer *rb = rcu_dereference(event->rb);
    if (rb && !atomic_inc_not_zero(&rb->refcount))
        rb = nullptr;
    rcu_read_unlock();
    return rb;
}

void ring_buffer_put(struct perf_ring_buffer *rb)
{
    if (!atomic_dec_and_test(&rb->refcount))
        return;
    WARN_ON_ONCE(!list_empty(&rb->event_list));
    call_rcu(&rb->callback_head, rb_free_rcu);
}

void ring_buffer_attach(struct perf_event *event, struct perf_ring_buffer *rb)
{
    unsigned long flags;
    spin_lock_irqsave(&rb->event_lock, flags);
    if (list_empty(&event->rb_entry))
        list_add_rcu(&event->rb_entry, &rb->event_list);
    spin_unlock_irqrestore(&rb->event_lock, flags);
}

void ring_buffer_detach(struct perf_event *event, struct perf_ring_buffer *rb)
{
    unsigned long flags;
    spin_lock_irqsave(&rb->event_lock, flags);
    if (!list_empty(&event->rb_entry)) {
        list_del_rcu(&event->rb_entry);
        INIT_LIST_HEAD(&event->rb_entry);
    }
    spin_unlock_irqrestore(&rb->event_lock, flags);
    wake_up_all(&event->waitq);
}

void ring_buffer_wakeup(struct perf_event *event)
{
    rcu_read_lock();
    struct perf_ring_buffer *rb = rcu_dereference(event->rb);
    if (rb) {
        struct perf_event *e;
        list_for_each_entry_rcu(e, &rb->event_list, rb_entry)
            wake_up_all(&e->waitq);
    }
    rcu_read_unlock();
}

} // namespace perf

using namespace perf;

extern "C" {

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event,
                      unsigned int size)
{
    rcu_read_lock();
    // Inherited events write where their parent writes.
    if (event->parent)
        event = event->parent;
    struct perf_ring_buffer *rb = rcu_dereference(event->rb);
    if (unlikely(!rb || !rb->nr_pages)) {
        rcu_read_unlock();
        return -ENOSPC;
    }
    handle->rb = rb;
    handle->event = event;

    struct {
        struct perf_event_header header;
        u64 id;
        u64 lost;
    } lost_event;
    struct perf_sample_data sample_data;
    bool have_lost = atomic_long_read(&rb->lost) != 0;
    if (unlikely(have_lost)) {
        lost_event.header.size = sizeof(lost_event);
        perf_event_header__init_id(&lost_event.header, &sample_data, event);
        size += lost_event.header.size;
    }

    preempt_disable();
    atomic_inc(&rb->nest);
    handle->wakeup = (unsigned long)atomic_long_read(&rb->wakeup);
    unsigned long mask = data_size(rb) - 1, offset, head;
    do {
        unsigned long tail = READ_ONCE(*(volatile u32 *)&rb->user_page->data_tail);
        smp_mb();
        offset = (unsigned long)atomic_long_read(&rb->head);
        head = offset + size;
        if (!rb->overwrite && ((tail - offset - 1) & mask) < size) {
            atomic_long_inc(&rb->lost);
            output_put_handle(handle);
            rcu_read_unlock();
            return -ENOSPC;
        }
    } while ((unsigned long)atomic_long_cmpxchg(&rb->head, offset, head) != offset);

    if (head - (unsigned long)atomic_long_read(&rb->wakeup) > (unsigned long)rb->watermark)
        atomic_long_add(rb->watermark, &rb->wakeup);

    handle->page = (int)((offset >> PAGE_SHIFT) & (unsigned long)(rb->nr_pages - 1));
    offset &= PAGE_SIZE - 1;
    handle->addr = (char *)rb->data_pages[handle->page] + offset;
    handle->size = PAGE_SIZE - offset;

    if (unlikely(have_lost)) {
        lost_event.header.type = PERF_RECORD_LOST;
        lost_event.header.misc = 0;
        lost_event.id = event->id;
        lost_event.lost = (u64)(unsigned long)atomic_xchg(&rb->lost, 0);
        perf_output_copy(handle, &lost_event, sizeof(lost_event));
        perf_event__output_id_sample(event, handle, &sample_data);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(perf_output_begin);

unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
    auto *src = (const char *)buf;
    while (len) {
        unsigned long n = handle->size < len ? handle->size : len;
        if (src)
            memcpy(handle->addr, src, n);
        len -= (unsigned)n;
        handle->addr = (char *)handle->addr + n;
        if (src)
            src += n;
        handle->size -= n;
        if (!handle->size) {
            struct perf_ring_buffer *rb = handle->rb;
            handle->page = (handle->page + 1) & (rb->nr_pages - 1);
            handle->addr = rb->data_pages[handle->page];
            handle->size = PAGE_SIZE;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(perf_output_copy);

unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len)
{
    return perf_output_copy(handle, nullptr, len);
}

void perf_output_end(struct perf_output_handle *handle)
{
    output_put_handle(handle);
    rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(perf_output_end);

void perf_event_update_userpage(struct perf_event *event)
{
    rcu_read_lock();
    struct perf_ring_buffer *rb = rcu_dereference(event->rb);
    if (rb) {
        // The times and the clock in one section with interrupts off: a
        // switch between reading the clock and the event's stamps would
        // give times from before the switch against stamps from after it.
        unsigned long flags;
        local_irq_save(flags);
        u64 now, enabled, running;
        calc_timer_values(event, &now, &enabled, &running);
        struct perf_event_mmap_page *up = rb->user_page;
        ++up->lock;
        barrier();
        up->index = 0;
        if (event->state == PERF_EVENT_STATE_ACTIVE && !(event->hw.state & PERF_HES_STOPPED))
            up->index = (u32)event->pmu->event_idx(event);
        up->offset = (s64)event_count(event);
        if (up->index)
            up->offset -= atomic64_read(&event->hw.prev_count);
        up->time_enabled = enabled + (u64)atomic64_read(&event->child_total_time_enabled);
        up->time_running = running + (u64)atomic64_read(&event->child_total_time_running);
        arch_perf_update_userpage(up, now);
        barrier();
        ++up->lock;
        local_irq_restore(flags);
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(perf_event_update_userpage);

} // extern "C"

// ---- Mapping ------------------------------------------------------------------------

namespace {

extern "C" {
static int perf_mmap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *event = (struct perf_event *)vma->vm_file->private_data;
    int ret = VM_FAULT_SIGBUS;
    rcu_read_lock();
    struct perf_ring_buffer *rb = rcu_dereference(event->rb);
    if (rb && !(vmf->pgoff && (vmf->flags & FAULT_FLAG_WRITE))) {
        struct page *page = perf_mmap_to_page(rb, vmf->pgoff);
        if (page) {
            get_page(page);
            page->index = vmf->pgoff;     // what a later write fault names
            vmf->page = page;
            ret = 0;
        }
    }
    rcu_read_unlock();
    return ret;
}
} // extern "C"

// Only the user page (its data_tail) may be written by the reader. The page
// has no file mapping: it is handed back locked so that the fault path does
// not take it for truncated.
int perf_mmap_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    if (vmf->pgoff != 0)
        return VM_FAULT_SIGBUS;
    lock_page(vmf->page);
    return VM_FAULT_LOCKED;
}

extern "C" {
static void perf_mmap_open(struct vm_area_struct *vma)
{
    auto *event = (struct perf_event *)vma->vm_file->private_data;
    atomic_inc(&event->mmap_count);
    atomic_inc(&event->rb->mmap_count);
}

static void perf_mmap_close(struct vm_area_struct *vma)
{
    auto *event = (struct perf_event *)vma->vm_file->private_data;
    struct perf_ring_buffer *rb = ring_buffer_get(event);
    if (!rb)
        return;
    struct user_struct *mmap_user = rb->mmap_user;
    int mmap_locked = (int)rb->mmap_locked;
    unsigned long size = (unsigned long)rb->nr_pages + 1;

    // Two mappings closed at once (two processes sharing the descriptor)
    // would both read a count of zero after their decrements: only the one
    // that took it to zero tears the ring down.
    bool last = atomic_dec_and_test(&rb->mmap_count);
    if (atomic_dec_and_test(&event->mmap_count)) {
        mutex_guard g(&event->mmap_mutex);
        rcu_assign_pointer(event->rb, nullptr);
        ring_buffer_detach(event, rb);
        ring_buffer_put(rb);        // the event's reference
    }
    if (!last) {
        ring_buffer_put(rb);
        return;
    }
    // Last mapping: nobody may write into the ring any more.
    for (;;) {
        struct perf_event *e = nullptr;
        rcu_read_lock();
        list_for_each_entry_rcu(e, &rb->event_list, rb_entry) {
            if (atomic_inc_not_zero(&e->refcount))
                break;
        }
        rcu_read_unlock();
        if (&e->rb_entry == &rb->event_list || !e)
            break;
        {
            mutex_guard g(&e->mmap_mutex);
            if (e->rb == rb) {
                rcu_assign_pointer(e->rb, nullptr);
                ring_buffer_detach(e, rb);
                ring_buffer_put(rb);
            }
        }
        perf::event_put(e);
    }
    atomic_long_sub((long)size, &mmap_user->locked_vm);
    vma->vm_mm->pinned_vm -= (unsigned long)mmap_locked;
    free_uid(mmap_user);
    ring_buffer_put(rb);
}
} // extern "C"

} // namespace

extern "C" {

extern const struct vm_operations_struct perf_mmap_vmops = {
    .open = perf_mmap_open,
    .close = perf_mmap_close,
    .fault = perf_mmap_fault,
    .page_mkwrite = perf_mmap_mkwrite,
};

} // extern "C"

namespace {

bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }

} // namespace

int perf::mmap_event(struct file *file, struct vm_area_struct *vma)
{
    auto *event = (struct perf_event *)file->private_data;
    int ret = 0;
    vma->vm_flags |= VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP;
    vma->vm_ops = &perf_mmap_vmops;
    // One ring for all inherited copies would mix CPUs' writers.
    if (event->cpu == -1 && event->attr.inherit)
        return -EINVAL;
    if (!(vma->vm_flags & VM_SHARED))
        return -EINVAL;
    unsigned long vma_size = vma->vm_end - vma->vm_start;
    if (vma_size < PAGE_SIZE || (vma_size & (PAGE_SIZE - 1)))
        return -EINVAL;
    unsigned long nr_pages = vma_size / PAGE_SIZE - 1;
    if (nr_pages != 0 && !is_power_of_2(nr_pages))
        return -EINVAL;
    if (vma->vm_pgoff != 0)
        return -EINVAL;

    for (;;) {
        mutex_guard g(&event->mmap_mutex);
        struct perf_ring_buffer *rb = event->rb;
        if (rb) {
            if ((unsigned long)rb->nr_pages != nr_pages)
                return -EINVAL;
            if (atomic_inc_not_zero(&rb->mmap_count)) {
                atomic_inc(&event->mmap_count);
                return 0;
            }
            // A concurrent close is taking it down: look again.
            continue;
        }
        unsigned long user_extra = nr_pages + 1;
        unsigned long user_lock_limit =
            ((unsigned long)sysctl_perf_event_mlock >> (PAGE_SHIFT - 10)) * num_online_cpus();
        struct user_struct *user = current_user();
        unsigned long user_locked = (unsigned long)atomic_long_read(&user->locked_vm) + user_extra;
        unsigned long extra = 0;
        if (user_locked > user_lock_limit)
            extra = user_locked - user_lock_limit;
        unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        unsigned long locked = vma->vm_mm->pinned_vm + extra;
        if (locked > lock_limit && sysctl_perf_event_paranoid >= 0 && !capable(CAP_IPC_LOCK))
            return -EPERM;
        rb = rb_alloc((int)nr_pages, event->attr.watermark ? (unsigned long)event->attr.wakeup_watermark : 0,
                      event->cpu, (vma->vm_flags & VM_WRITE) ? PERF_RB_WRITABLE : 0);
        if (!rb)
            return -ENOMEM;
        atomic_set(&rb->mmap_count, 1);
        rb->mmap_locked = extra;
        rb->mmap_user = get_uid(user);
        atomic_long_add((long)user_extra, &user->locked_vm);
        vma->vm_mm->pinned_vm += extra;
        ring_buffer_attach(event, rb);
        rcu_assign_pointer(event->rb, rb);
        rb->user_page->cap_bit0_is_deprecated = 1;
        rb->user_page->size = 76;
        perf_event_update_userpage(event);
        atomic_inc(&event->mmap_count);
        return ret;
    }
}

extern "C" int perf_event_set_output(struct perf_event *event, struct perf_event *output_event)
{
    struct perf_ring_buffer *rb = nullptr;
    if (output_event) {
        if (output_event == event)
            return -EINVAL;
        if (output_event->cpu != event->cpu)
            return -EINVAL;
        if (output_event->cpu == -1 && output_event->ctx != event->ctx)
            return -EINVAL;
    }
    mutex_guard g(&event->mmap_mutex);
    if (atomic_read(&event->mmap_count))
        return -EINVAL;
    if (output_event) {
        rb = ring_buffer_get(output_event);
        if (!rb)
            return -EINVAL;
    }
    struct perf_ring_buffer *old_rb = event->rb;
    if (old_rb)
        ring_buffer_detach(event, old_rb);
    if (rb)
        ring_buffer_attach(event, rb);
    rcu_assign_pointer(event->rb, rb);
    if (old_rb) {
        ring_buffer_put(old_rb);
        wake_up_all(&event->waitq);
    }
    return 0;
}
