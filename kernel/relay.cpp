// Relay channels: per-CPU rings of sub-buffers in vmapped pages, filled by
// lock-free writers and drained by readers through read, poll, mmap and
// splice. Readers and writers meet only in the produced/consumed counters.
#include <tovra/relay.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/mutex.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/jiffies.h>
#include <tovra/poll.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/dcache.h>
#include <tovra/splice.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/uaccess.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/math64.h>

extern "C" {
LIST_HEAD(relay_channels);
DEFINE_MUTEX(relay_channels_mutex);
}

namespace {

// ---- Default callbacks: no files, no overwriting ------------------------------

int subbuf_start_default_callback(struct rchan_buf *buf, void *subbuf, void *prev_subbuf,
                                  size_t prev_padding)
{
    return relay_buf_full(buf) ? 0 : 1;
}

void buf_mapped_default_callback(struct rchan_buf *buf, struct file *filp) {}
void buf_unmapped_default_callback(struct rchan_buf *buf, struct file *filp) {}

struct dentry *create_buf_file_default_callback(const char *filename, struct dentry *parent,
                                                umode_t mode, struct rchan_buf *buf,
                                                int *is_global)
{
    return nullptr;
}

int remove_buf_file_default_callback(struct dentry *dentry)
{
    return -EINVAL;
}

struct rchan_callbacks default_channel_callbacks = {
    .subbuf_start = subbuf_start_default_callback,
    .buf_mapped = buf_mapped_default_callback,
    .buf_unmapped = buf_unmapped_default_callback,
    .create_buf_file = create_buf_file_default_callback,
    .remove_buf_file = remove_buf_file_default_callback,
};

void setup_callbacks(struct rchan *chan, struct rchan_callbacks *cb)
{
    if (!cb) {
        chan->cb = &default_channel_callbacks;
        return;
    }
    if (!cb->subbuf_start)
        cb->subbuf_start = subbuf_start_default_callback;
    if (!cb->buf_mapped)
        cb->buf_mapped = buf_mapped_default_callback;
    if (!cb->buf_unmapped)
        cb->buf_unmapped = buf_unmapped_default_callback;
    if (!cb->create_buf_file)
        cb->create_buf_file = create_buf_file_default_callback;
    if (!cb->remove_buf_file)
        cb->remove_buf_file = remove_buf_file_default_callback;
    chan->cb = cb;
}

// ---- Buffers ------------------------------------------------------------------

struct page **relay_alloc_page_array(unsigned int n_pages)
{
    size_t pa_size = n_pages * sizeof(struct page *);
    if (pa_size > PAGE_SIZE)
        return (struct page **)vzalloc(pa_size);
    return (struct page **)kzalloc(pa_size, GFP_KERNEL);
}

void relay_free_page_array(struct page **array)
{
    if (is_vmalloc_addr(array))
        vfree(array);
    else
        kfree(array);
}

void relay_free_pages(struct rchan_buf *buf, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        __free_page(buf->page_array[i]);
    relay_free_page_array(buf->page_array);
    buf->page_array = nullptr;
}

// The pages one by one, mapped contiguously and zeroed; each records its
// buffer for the splice path.
void *relay_alloc_buf(struct rchan_buf *buf, size_t *size)
{
    unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
    buf->page_array = relay_alloc_page_array(n_pages);
    if (!buf->page_array)
        return nullptr;
    unsigned int i;
    for (i = 0; i < n_pages; i++) {
        buf->page_array[i] = alloc_page(GFP_KERNEL);
        if (!buf->page_array[i])
            goto depopulate;
        set_page_private(buf->page_array[i], (unsigned long)buf);
    }
    {
        void *mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
        if (!mem)
            goto depopulate;
        memset(mem, 0, *size);
        buf->page_count = n_pages;
        return mem;
    }
depopulate:
    relay_free_pages(buf, i);
    return nullptr;
}

void relay_destroy_channel(struct kref *kref)
{
    kfree(container_of(kref, struct rchan, kref));
}

void relay_destroy_buf(struct rchan_buf *buf)
{
    struct rchan *chan = buf->chan;
    if (likely(buf->start)) {
        vunmap(buf->start);
        relay_free_pages(buf, buf->page_count);
    }
    if (chan->buf[buf->cpu] == buf)
        chan->buf[buf->cpu] = nullptr;
    kfree(buf->padding);
    kfree(buf);
    kref_put(&chan->kref, relay_destroy_channel);
}

// The last reference of a buffer: its file goes, then its memory.
void relay_remove_buf(struct kref *kref)
{
    struct rchan_buf *buf = container_of(kref, struct rchan_buf, kref);
    buf->chan->cb->remove_buf_file(buf->dentry);
    relay_destroy_buf(buf);
}

struct rchan_buf *relay_create_buf(struct rchan *chan)
{
    if (chan->n_subbufs > UINT_MAX / sizeof(size_t *))
        return nullptr;
    auto *buf = (struct rchan_buf *)kzalloc(sizeof(struct rchan_buf), GFP_KERNEL);
    if (!buf)
        return nullptr;
    buf->padding = (size_t *)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL);
    if (!buf->padding)
        goto free_buf;
    buf->start = relay_alloc_buf(buf, &chan->alloc_size);
    if (!buf->start)
        goto free_buf;
    buf->chan = chan;
    kref_get(&chan->kref);
    return buf;
free_buf:
    kfree(buf->padding);
    kfree(buf);
    return nullptr;
}

bool relay_buf_empty(struct rchan_buf *buf)
{
    return buf->subbufs_produced == buf->subbufs_consumed;
}

// Readers are woken from here, never from the writer, which may run where
// waking is not allowed.
void wakeup_readers(unsigned long data)
{
    auto *buf = (struct rchan_buf *)data;
    wake_up_interruptible(&buf->read_wait);
    mod_timer(&buf->timer, jiffies + 1);
}

} // namespace

extern "C" void __relay_reset(struct rchan_buf *buf, bool init)
{
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        kref_init(&buf->kref);
        setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
    } else {
        del_timer_sync(&buf->timer);
    }
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; i++)
        buf->padding[i] = 0;
    buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
    // A reset channel keeps waking its readers, as a new one does.
    mod_timer(&buf->timer, jiffies + 1);
}

namespace {

struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf, unsigned int cpu)
{
    char *tmpname = (char *)kzalloc(RELAY_NAME_MAX + 1, GFP_KERNEL);
    if (!tmpname)
        return nullptr;
    snprintf(tmpname, RELAY_NAME_MAX, "%s%d", chan->base_filename, cpu);
    struct dentry *dentry =
        chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, &chan->is_global);
    kfree(tmpname);
    return dentry;
}

void relay_set_buf_dentry(struct rchan_buf *buf, struct dentry *dentry)
{
    buf->dentry = dentry;
    i_size_write(buf->dentry->d_inode, (loff_t)buf->early_bytes);
}

} // namespace

extern "C" struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
    if (chan->is_global)
        return chan->buf[0];
    struct rchan_buf *buf = relay_create_buf(chan);
    if (!buf)
        return nullptr;
    if (chan->has_base_filename) {
        struct dentry *dentry = relay_create_buf_file(chan, buf, cpu);
        if (!dentry) {
            relay_destroy_buf(buf);
            return nullptr;
        }
        relay_set_buf_dentry(buf, dentry);
    }
    buf->cpu = cpu;
    __relay_reset(buf, true);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;
}

namespace {

void relay_close_buf(struct rchan_buf *buf)
{
    buf->finalized = 1;
    del_timer_sync(&buf->timer);
    kref_put(&buf->kref, relay_remove_buf);
}

// Every distinct buffer of the channel once.
template <typename F>
void for_each_chan_buf(struct rchan *chan, F fn)
{
    if (chan->is_global) {
        if (chan->buf[0])
            fn(chan->buf[0]);
        return;
    }
    for (unsigned int i = 0; i < NR_CPUS; i++)
        if (chan->buf[i])
            fn(chan->buf[i]);
}

struct rchan_percpu_buf_dispatcher {
    struct rchan_buf *buf;
    struct dentry *dentry;
};

void __relay_set_buf_dentry(void *info)
{
    auto *p = (struct rchan_percpu_buf_dispatcher *)info;
    relay_set_buf_dentry(p->buf, p->dentry);
}

} // namespace

extern "C" {

int relay_buf_full(struct rchan_buf *buf)
{
    size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
    return ready >= buf->chan->n_subbufs;
}
EXPORT_SYMBOL_GPL(relay_buf_full);

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
                         size_t n_subbufs, struct rchan_callbacks *cb, void *private_data)
{
    if (!(subbuf_size && n_subbufs))
        return nullptr;
    if (subbuf_size > UINT_MAX / n_subbufs)
        return nullptr;
    auto *chan = (struct rchan *)kzalloc(sizeof(struct rchan), GFP_KERNEL);
    if (!chan)
        return nullptr;
    chan->version = RELAYFS_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX);
    }
    setup_callbacks(chan, cb);
    kref_init(&chan->kref);

    // A CPU whose buffers were made before the channel was listed must not
    // come online before the loop below: it would write to no buffer.
    get_online_cpus();
    mutex_lock(&relay_channels_mutex);
    unsigned int i;
    for_each_online_cpu(i) {
        chan->buf[i] = relay_open_buf(chan, i);
        if (!chan->buf[i]) {
            for_each_chan_buf(chan, relay_close_buf);
            mutex_unlock(&relay_channels_mutex);
            put_online_cpus();
            kref_put(&chan->kref, relay_destroy_channel);
            return nullptr;
        }
    }
    list_add(&chan->list, &relay_channels);
    mutex_unlock(&relay_channels_mutex);
    put_online_cpus();
    return chan;
}
EXPORT_SYMBOL_GPL(relay_open);

// The files of a channel opened without a name. Each buffer learns its file
// on its own CPU, where its writer runs: the files are made first, in a
// context that may sleep.
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent)
{
    if (!chan || !base_filename)
        return -EINVAL;
    mutex_guard g(&relay_channels_mutex);
    if (unlikely(chan->has_base_filename))
        return -EEXIST;
    strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX);
    chan->has_base_filename = 1;
    chan->parent = parent;
    int err = 0;
    unsigned int i;
    for_each_online_cpu(i) {
        if (unlikely(!chan->buf[i])) {
            WARN_ONCE(1, KERN_ERR "CPU has no buffer!\n");
            err = -EINVAL;
            break;
        }
        struct dentry *dentry = relay_create_buf_file(chan, chan->buf[i], i);
        if (unlikely(!dentry)) {
            err = -EINVAL;
            break;
        }
        if (chan->is_global) {
            unsigned long flags;
            local_irq_save(flags);
            relay_set_buf_dentry(chan->buf[0], dentry);
            local_irq_restore(flags);
            break;
        }
        struct rchan_percpu_buf_dispatcher disp = { chan->buf[i], dentry };
        err = smp_call_function_single((int)i, __relay_set_buf_dentry, &disp, 1);
        if (err)
            break;
    }
    return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
    struct rchan *chan = buf->chan;
    if (unlikely(length > chan->subbuf_size))
        goto toobig;

    if (buf->offset != chan->subbuf_size + 1) {
        buf->prev_padding = chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
        buf->padding[old_subbuf] = buf->prev_padding;
        // The sub-buffer's bytes and padding before it counts as produced.
        smp_mb();
        buf->subbufs_produced++;
        size_t used = chan->subbuf_size - buf->padding[old_subbuf];
        if (buf->dentry)
            i_size_write(buf->dentry->d_inode, i_size_read(buf->dentry->d_inode) + (loff_t)used);
        else
            buf->early_bytes += used;
        smp_mb();
    }
    {
        void *old = buf->data;
        size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
        void *next = (char *)buf->start + new_subbuf * chan->subbuf_size;
        buf->offset = 0;
        if (!chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
            buf->offset = chan->subbuf_size + 1;
            return 0;
        }
        buf->data = next;
        buf->padding[new_subbuf] = 0;
    }
    if (unlikely(length + buf->offset > chan->subbuf_size))
        goto toobig;
    return length;

toobig:
    chan->last_toobig = length;
    return 0;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
    if (!chan)
        return;
    if (cpu >= NR_CPUS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs)
        return;
    struct rchan_buf *buf = chan->buf[cpu];
    if (subbufs_consumed > buf->subbufs_produced - buf->subbufs_consumed)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

void relay_flush(struct rchan *chan)
{
    if (!chan)
        return;
    mutex_guard g(&relay_channels_mutex);
    for_each_chan_buf(chan, [](struct rchan_buf *buf) { relay_switch_subbuf(buf, 0); });
}
EXPORT_SYMBOL_GPL(relay_flush);

void relay_reset(struct rchan *chan)
{
    if (!chan)
        return;
    mutex_guard g(&relay_channels_mutex);
    for_each_chan_buf(chan, [](struct rchan_buf *buf) { __relay_reset(buf, false); });
}
EXPORT_SYMBOL_GPL(relay_reset);

void relay_close(struct rchan *chan)
{
    if (!chan)
        return;
    mutex_guard g(&relay_channels_mutex);
    for_each_chan_buf(chan, relay_close_buf);
    if (chan->last_toobig)
        printk(KERN_WARNING "relay: one or more items not logged "
                            "[item size (%zd) > sub-buffer size (%zd)]\n",
               (ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
    list_del(&chan->list);
    kref_put(&chan->kref, relay_destroy_channel);
}
EXPORT_SYMBOL_GPL(relay_close);

} // extern "C"

// ---- The buffer files ---------------------------------------------------------

namespace {

int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *buf = (struct rchan_buf *)vma->vm_private_data;
    if (!buf || vmf->pgoff >= buf->page_count)
        return VM_FAULT_SIGBUS;
    struct page *page = buf->page_array[vmf->pgoff];
    get_page(page);
    vmf->page = page;
    return 0;
}

void relay_file_mmap_close(struct vm_area_struct *vma)
{
    auto *buf = (struct rchan_buf *)vma->vm_private_data;
    buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

const struct vm_operations_struct relay_file_mmap_ops = {
    .close = relay_file_mmap_close,
    .fault = relay_buf_fault,
};

int relay_mmap_buf(struct rchan_buf *buf, struct vm_area_struct *vma)
{
    if (!buf)
        return -EBADF;
    unsigned long length = vma->vm_end - vma->vm_start;
    if (length != (unsigned long)buf->chan->alloc_size)
        return -EINVAL;
    vma->vm_ops = &relay_file_mmap_ops;
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_private_data = buf;
    buf->chan->cb->buf_mapped(buf, vma->vm_file);
    return 0;
}

} // namespace

// Settles the counters after bytes_consumed more bytes were read at
// read_pos (0: at the first unconsumed sub-buffer).
extern "C" void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos,
                                        size_t bytes_consumed)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
        return;
    if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += bytes_consumed;
    size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
    if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
        // The sub-buffer being written is consumed only once it is full.
        if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
            return;
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
}

namespace {

// Whether anything is left to read; a reader the writer lapped skips to the
// oldest intact sub-buffer.
bool relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t produced = buf->subbufs_produced;

    relay_file_read_consume(buf, read_pos, 0);
    size_t consumed = buf->subbufs_consumed;

    if (unlikely(buf->offset > subbuf_size))
        return produced != consumed;

    if (unlikely(produced - consumed >= n_subbufs)) {
        consumed = produced - n_subbufs + 1;
        buf->subbufs_consumed = consumed;
        buf->bytes_consumed = 0;
    }
    produced = (produced % n_subbufs) * subbuf_size + buf->offset;
    consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    if (consumed > produced)
        produced += n_subbufs * subbuf_size;
    if (consumed == produced)
        return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
    return true;
}

// The bytes readable at read_pos in its sub-buffer, padding excluded.
size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t read_offset = read_pos % subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t write_subbuf = (size_t)((char *)buf->data - (char *)buf->start) / subbuf_size;
    size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
    if (read_subbuf == write_subbuf) {
        if (read_offset + padding < write_offset)
            return write_offset - (read_offset + padding);
        return 0;
    }
    return read_offset + padding < subbuf_size ? subbuf_size - padding - read_offset : 0;
}

// A splice position runs on past the end of the buffer (a read wraps it to
// 0): only its place in the buffer counts. 0 stays 0, the first byte not
// yet consumed.
size_t relay_file_pos_in_buf(loff_t file_pos, const struct rchan_buf *buf)
{
    u32 in_buf = 0;
    if (file_pos)
        div_u64_rem((u64)file_pos, (u32)(buf->chan->subbuf_size * buf->chan->n_subbufs), &in_buf);
    return in_buf;
}

size_t relay_file_read_start_pos(loff_t file_pos, struct rchan_buf *buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t consumed = buf->subbufs_consumed % n_subbufs;
    size_t read_pos = file_pos ? relay_file_pos_in_buf(file_pos, buf)
                               : consumed * subbuf_size + buf->bytes_consumed;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t read_offset = read_pos % subbuf_size;
    if (read_offset >= subbuf_size - padding) {
        read_subbuf = (read_subbuf + 1) % n_subbufs;
        read_pos = read_subbuf * subbuf_size;
    }
    return read_pos;
}

size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t end_pos;
    if (read_pos % subbuf_size + count + padding == subbuf_size)
        end_pos = (read_subbuf + 1) * subbuf_size;
    else
        end_pos = read_pos + count;
    if (end_pos >= subbuf_size * n_subbufs)
        end_pos = 0;
    return end_pos;
}

int relay_file_open(struct inode *inode, struct file *filp)
{
    auto *buf = (struct rchan_buf *)inode->i_private;
    kref_get(&buf->kref);
    filp->private_data = buf;
    return nonseekable_open(inode, filp);
}

int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
    return relay_mmap_buf((struct rchan_buf *)filp->private_data, vma);
}

unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
    auto *buf = (struct rchan_buf *)filp->private_data;
    if (buf->finalized)
        return POLLERR;
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        poll_wait(filp, &buf->read_wait, wait);
        if (!relay_buf_empty(buf))
            mask |= POLLIN | POLLRDNORM;
    }
    return mask;
}

int relay_file_release(struct inode *inode, struct file *filp)
{
    kref_put(&((struct rchan_buf *)filp->private_data)->kref, relay_remove_buf);
    return 0;
}

} // namespace

// Never blocks: nothing to read is the end of the file for now.
extern "C" ssize_t relay_file_read(struct file *filp, user_ptr<char> buffer, size_t count,
                                   loff_t *ppos)
{
    auto *buf = (struct rchan_buf *)filp->private_data;
    struct inode *inode = file_inode(filp);
    size_t copied = 0;
    if (!count)
        return 0;
    mutex_guard g(&inode->i_mutex);
    do {
        if (!relay_file_read_avail(buf, relay_file_pos_in_buf(*ppos, buf)))
            break;
        size_t read_start = relay_file_read_start_pos(*ppos, buf);
        size_t avail = relay_file_read_subbuf_avail(read_start, buf);
        if (!avail)
            break;
        if (avail > count)
            avail = count;
        if (copy_to_user(buffer + copied, (char *)buf->start + read_start, avail))
            break;
        copied += avail;
        count -= avail;
        relay_file_read_consume(buf, read_start, avail);
        *ppos = (loff_t)relay_file_read_end_pos(buf, read_start, avail);
    } while (count);
    return (ssize_t)copied;
}

namespace {

void relay_consume_bytes(struct rchan_buf *rbuf, size_t bytes_consumed)
{
    rbuf->bytes_consumed += bytes_consumed;
    if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
        relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
        rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
    }
}

// Each pipe buffer holds a reference of the channel buffer, so that its
// pages outlive a close of the channel while they sit in a pipe.
void relay_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    auto *rbuf = (struct rchan_buf *)page_private(buf->page);
    relay_consume_bytes(rbuf, buf->private_);
    kref_put(&rbuf->kref, relay_remove_buf);
}

void relay_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    kref_get(&((struct rchan_buf *)page_private(buf->page))->kref);
}

// The pages belong to the channel: never stolen.
int relay_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    return 1;
}

const struct pipe_buf_operations relay_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = relay_pipe_buf_release,
    .steal = relay_pipe_buf_steal,
    .get = relay_pipe_buf_get,
};

// A page the pipe did not take gives its reference back.
void relay_page_release(struct splice_pipe_desc *spd, unsigned int i)
{
    kref_put(&((struct rchan_buf *)page_private(spd->pages[i]))->kref, relay_remove_buf);
}

// Pages of the current sub-buffer into the pipe: the bytes spliced, with
// the sub-buffer's padding once its end went.
ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                            size_t len, unsigned int flags, int *nonpad_ret)
{
    auto *rbuf = (struct rchan_buf *)in->private_data;
    size_t subbuf_size = rbuf->chan->subbuf_size;
    unsigned int subbuf_pages = (unsigned int)(rbuf->chan->alloc_size >> PAGE_SHIFT);
    struct page *pages[PIPE_DEF_BUFFERS];
    struct partial_page partial[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &relay_pipe_buf_ops,
        .spd_release = relay_page_release,
    };
    if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
        return 0;
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    size_t read_start = relay_file_read_start_pos(*ppos, rbuf);
    size_t read_subbuf = read_start / subbuf_size;
    size_t padding = rbuf->padding[read_subbuf];
    size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
    unsigned int pidx = (unsigned int)(read_start / PAGE_SIZE) % subbuf_pages;
    unsigned int poff = (unsigned int)(read_start & ~PAGE_MASK);
    unsigned int nr_pages = subbuf_pages < spd.nr_pages_max ? subbuf_pages : spd.nr_pages_max;
    size_t total_len = 0;
    ssize_t ret = 0;

    for (; (unsigned int)spd.nr_pages < nr_pages && len; spd.nr_pages++) {
        size_t cur_pos = read_start + total_len;
        if (cur_pos >= nonpad_end)
            break;
        size_t this_len = PAGE_SIZE - poff;
        if (this_len > len)
            this_len = len;
        size_t priv = this_len;
        size_t this_end = cur_pos + this_len;
        if (this_end >= nonpad_end) {
            this_len = nonpad_end - cur_pos;
            priv = this_len + padding;
        }
        spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
        kref_get(&rbuf->kref);
        spd.partial[spd.nr_pages].offset = poff;
        spd.partial[spd.nr_pages].len = (unsigned int)this_len;
        spd.partial[spd.nr_pages].private_ = priv;
        len -= this_len;
        total_len += this_len;
        poff = 0;
        pidx = (pidx + 1) % subbuf_pages;
        if (this_end >= nonpad_end) {
            spd.nr_pages++;
            break;
        }
    }
    if (spd.nr_pages) {
        ret = splice_to_pipe(pipe, &spd);
        *nonpad_ret = (int)ret;
        if (ret >= 0 && (size_t)ret == total_len && read_start + (size_t)ret == nonpad_end)
            ret += (ssize_t)padding;
    }
    splice_shrink_spd(&spd);
    return ret;
}

} // namespace

extern "C" ssize_t relay_file_splice_read(struct file *in, loff_t *ppos,
                                          struct pipe_inode_info *pipe, size_t len,
                                          unsigned int flags)
{
    ssize_t spliced = 0, ret = 0;
    int nonpad_ret = 0;
    while (len && !spliced) {
        ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
        if (ret < 0)
            break;
        if (!ret) {
            if (flags & SPLICE_F_NONBLOCK)
                ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        len = (size_t)ret > len ? 0 : len - (size_t)ret;
        spliced += nonpad_ret;
        nonpad_ret = 0;
    }
    return spliced ? spliced : ret;
}


extern "C" {

const struct file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);

// A CPU coming up gets a buffer in every channel that lacks one.
int relay_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    unsigned int hotcpu = (unsigned int)(unsigned long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN: {
        mutex_guard g(&relay_channels_mutex);
        struct rchan *chan;
        list_for_each_entry(chan, &relay_channels, list) {
            if (chan->buf[hotcpu])
                continue;
            chan->buf[hotcpu] = relay_open_buf(chan, hotcpu);
            if (!chan->buf[hotcpu]) {
                printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n", hotcpu);
                return notifier_from_errno(-ENOMEM);
            }
        }
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block relay_cpu_nb = { .notifier_call = relay_hotcpu_callback };

int __init relay_init(void)
{
    register_cpu_notifier(&relay_cpu_nb);
    return 0;
}
early_initcall(relay_init);

} // extern "C"
