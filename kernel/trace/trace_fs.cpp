// The tracing directory: the control files of every trace array, the
// global array's tracer and option files, per-CPU directories, and the
// instances directory where mkdir and rmdir make and remove arrays.
#include <tovra/trace.h>
#include <tovra/trace_events.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/dcache.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/libfs.h>
#include <tovra/math64.h>
#include <tovra/ctype.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Lets user space read and steer trace arrays through debugfs. Each file's data pointer sits in
// the inode's i_private; the open handlers turn it into per-open state in private_data, which the
// read and write handlers use. tracing_open, tracing_entries_open, tracing_open_generic_tr and
// their kin take a reference on the array that the matching release drops, and instance_delete
// returns -EBUSY while one is held. trace_types_lock covers the current tracer, buffer sizes,
// clocks and the making and removing of instances. At boot tracer_init_debugfs builds the global
// array's tree, and a later mkdir in instances builds the same set of per-array files through
// init_tracer_debugfs.
struct dentry *d_tracer;
// Set once the missing directory has been logged, so that repeated calls of tracing_init_dentry_tr
// do not fill the log.
bool d_tracer_warned;
struct dentry *trace_instance_dir;
// Covers the static text buffer in tracing_cpumask_read as well as the mask change, so readers of
// different arrays also take turns.
DEFINE_MUTEX(tracing_cpumask_update_lock);

// --- Shared helpers ----------------------------------------------------------------------

struct trace_array *inode_tr(struct inode *inode)
{
    // i_private is the data pointer given to trace_create_file, so this holds just for files made
    // with a trace_array as data. For a file in options/ it would be a trace_option_dentry or a
    // bit index.
    return static_cast<struct trace_array *>(inode->i_private);
}

// The added one tells CPU 0 from no CPU at all: CPU 0 is stored as 1, and an i_cdev left null
// reads back in tracing_get_cpu as TRACE_PIPE_ALL_CPU. A null dentry, left by a failed
// trace_create_file, is skipped.
void set_inode_cpu(struct dentry *d, long cpu)
{
    // Regular debugfs files never use i_cdev: it carries the CPU + 1.
    if (d && d->d_inode)
        d->d_inode->i_cdev = reinterpret_cast<struct cdev *>(cpu + 1);
}

// Copies at most 63 bytes of user text into buf, NUL-terminated and stripped.
ssize_t copy_word_from_user(char *buf, size_t size, user_ptr<const char> ubuf, size_t cnt)
{
    // The NUL needs a byte of its own, so text that exactly fills the buffer is refused too: with
    // 64 bytes, 63 pass and 64 give -EINVAL. Nothing is cut short.
    if (cnt >= size)
        return -EINVAL;
    if (copy_from_user(buf, ubuf, cnt))
        return -EFAULT;
    buf[cnt] = 0;
    return (ssize_t)cnt;
}

ssize_t read_text(user_ptr<char> ubuf, size_t cnt, loff_t *ppos, const char *buf, size_t len)
{
    // simple_read_from_buffer copies from *ppos on and advances it. Callers therefore build the
    // whole text at each read, and a reader gets 0 once it has passed len.
    return simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, buf, len);
}

// A one-record sequential file over the inode's array, holding a reference.
int single_open_tr(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
    struct trace_array *tr = inode_tr(inode);
    // Tested before the reference is taken, so this exit has nothing to give back.
    if (tracing_disabled)
        return -ENODEV;
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    int ret = single_open(file, show, tr);
    // The VFS does not call release for a failed open, so the reference is dropped here; after a
    // successful one tracing_single_release_tr does it.
    if (ret < 0)
        trace_array_put(tr);
    return ret;
}

// An option file's text for one bit.
ssize_t read_bit(user_ptr<char> ubuf, size_t cnt, loff_t *ppos, bool set)
{
    return read_text(ubuf, cnt, ppos, set ? "1\n" : "0\n", 2);
}

// An option file's write: 0 or 1, else -EINVAL (or the parse error).
int parse_bit(user_ptr<const char> ubuf, size_t cnt, unsigned long *val)
{
    // kstrtoul_from_user accepts one trailing newline, so the output of echo parses. A 2 parses as
    // well and is then turned down by the range check.
    int ret = kstrtoul_from_user(ubuf, cnt, 10, val);
    if (ret)
        return ret;
    return *val > 1 ? -EINVAL : 0;
}

// --- trace ----------------------------------------------------------------------------------

int tracing_open(struct inode *inode, struct file *file)
{
    struct trace_array *tr = inode_tr(inode);
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    int cpu = tracing_get_cpu(inode);
    // A truncating open for writing, as made by echo > trace, is what clears the buffer. In a cpuN
    // directory just that CPU is reset.
    if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
        if (cpu == TRACE_PIPE_ALL_CPU)
            tracing_reset_online_cpus(&tr->trace_buffer);
        else
            tracing_reset(&tr->trace_buffer, cpu);
    }
    if (file->f_mode & FMODE_READ) {
        if (tracing_disabled) {
            trace_array_put(tr);
            return -ENODEV;
        }
        // Built before seq_open, so a failure here leaves no seq_file to undo. It is hung on the
        // seq_file afterwards, where tracing_release finds it.
        struct trace_iterator *iter = trace_iter_open(tr, cpu, false);
        if (IS_ERR(iter)) {
            trace_array_put(tr);
            return (int)PTR_ERR(iter);
        }
        int ret = seq_open(file, &tracer_seq_ops);
        if (ret) {
            // Undone in reverse order: the iterator goes before the reference on the array it
            // walks.
            trace_iter_close(iter);
            trace_array_put(tr);
            return ret;
        }
        static_cast<struct seq_file *>(file->private_data)->private_ = iter;
    }
    return 0;
}

int tracing_release(struct inode *inode, struct file *file)
{
    struct trace_array *tr = inode_tr(inode);
    // A write-only open made neither seq_file nor iterator, so private_data must not be used here;
    // the reference is all it holds.
    if (!(file->f_mode & FMODE_READ)) {
        trace_array_put(tr);
        return 0;
    }
    auto *m = static_cast<struct seq_file *>(file->private_data);
    trace_iter_close(static_cast<struct trace_iterator *>(m->private_));
    trace_array_put(tr);
    // seq_release frees m, so the iterator had to be fetched from it and closed first.
    return seq_release(inode, file);
}

ssize_t tracing_write_stub(struct file *filp, user_ptr<const char> ubuf, size_t count,
                           loff_t *ppos)
{
    // Claims the whole write, so that the writer neither fails nor tries again with the rest. The
    // data is not looked at.
    return (ssize_t)count;
}

loff_t tracing_seek(struct file *file, loff_t offset, int whence)
{
    // seq_lseek needs a seq_file set up by seq_open, which write-only opens of trace and snapshot
    // do not have. For those the position just goes back to 0.
    if (file->f_mode & FMODE_READ)
        return seq_lseek(file, offset, whence);
    file->f_pos = 0;
    return 0;
}

const struct file_operations tracing_fops = {
    .llseek = tracing_seek,
    .read = seq_read,
    .write = tracing_write_stub,
    .open = tracing_open,
    .release = tracing_release,
};

// --- snapshot ---------------------------------------------------------------------------------

int tracing_snapshot_open(struct inode *inode, struct file *file)
{
    struct trace_array *tr = inode_tr(inode);
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    int cpu = tracing_get_cpu(inode);
    // An open for both reading and writing takes this branch too, and its iterator then serves
    // tracing_snapshot_write as well.
    if (file->f_mode & FMODE_READ) {
        struct trace_iterator *iter = trace_iter_open(tr, cpu, true);
        if (IS_ERR(iter)) {
            trace_array_put(tr);
            return (int)PTR_ERR(iter);
        }
        int ret = seq_open(file, &tracer_seq_ops);
        if (ret) {
            trace_iter_close(iter);
            trace_array_put(tr);
            return ret;
        }
        static_cast<struct seq_file *>(file->private_data)->private_ = iter;
        return 0;
    }
    // Writers only need to know the array and the CPU.
    auto *m = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
    // The zeroed seq_file never goes through seq_open and merely carries the iterator, so the
    // write handler reaches it by the same path, private_data and then private_, whatever the open
    // mode.
    auto *iter = static_cast<struct trace_iterator *>(
        kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
    // kfree accepts null, so one exit covers either allocation failing.
    if (!m || !iter) {
        kfree(m);
        kfree(iter);
        trace_array_put(tr);
        return -ENOMEM;
    }
    iter->tr = tr;
    iter->trace_buffer = &tr->max_buffer;
    iter->cpu_file = cpu;
    m->private_ = iter;
    file->private_data = m;
    return 0;
}

// The number picks the action: 0 frees the snapshot buffer, 1 allocates it and takes a snapshot
// now, and other values clear what it holds. 0 and 1 concern the whole array and give -EINVAL on a
// per-CPU file, while writing 2 to cpu1/snapshot clears CPU 1 alone.
ssize_t tracing_snapshot_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                               loff_t *ppos)
{
    auto *m = static_cast<struct seq_file *>(filp->private_data);
    auto *iter = static_cast<struct trace_iterator *>(m->private_);
    struct trace_array *tr = iter->tr;
    int ret = tracing_update_buffers();
    if (ret < 0)
        return ret;
    unsigned long val;
    ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
    if (ret)
        return ret;
    // Held from the use_max_tr test to the end of the action. A current tracer that uses the max
    // buffer itself makes the write fail with -EBUSY.
    mutex_guard g(&trace_types_lock);
    if (tr->current_trace->use_max_tr)
        return -EBUSY;
    switch (val) {
    case 0:
        if (iter->cpu_file != TRACE_PIPE_ALL_CPU)
            return -EINVAL;
        tracing_free_snapshot_instance(tr);
        break;
    case 1:
        if (iter->cpu_file != TRACE_PIPE_ALL_CPU)
            return -EINVAL;
        ret = tracing_alloc_snapshot_instance(tr);
        if (ret < 0)
            return ret;
        {
            unsigned long flags;
            // With interrupts off the task cannot move to another CPU between reading the CPU
            // number and update_max_tr using it.
            local_irq_save(flags);
            update_max_tr(tr, current, smp_processor_id());
            local_irq_restore(flags);
        }
        break;
    default:
        // Without a snapshot there is nothing to clear, and the write still succeeds.
        if (tr->allocated_snapshot) {
            if (iter->cpu_file == TRACE_PIPE_ALL_CPU)
                tracing_reset_online_cpus(&tr->max_buffer);
            else
                tracing_reset(&tr->max_buffer, iter->cpu_file);
        }
        break;
    }
    *ppos += (loff_t)cnt;
    return (ssize_t)cnt;
}

int tracing_snapshot_release(struct inode *inode, struct file *file)
{
    // The mode decides here as it did at open: readers have a real seq_file and are released like
    // the trace file, while a write-only open has two plain allocations to free.
    if (file->f_mode & FMODE_READ)
        return tracing_release(inode, file);
    auto *m = static_cast<struct seq_file *>(file->private_data);
    kfree(m->private_);
    kfree(m);
    trace_array_put(inode_tr(inode));
    return 0;
}

const struct file_operations snapshot_fops = {
    .llseek = tracing_seek,
    .read = seq_read,
    .write = tracing_snapshot_write,
    .open = tracing_snapshot_open,
    .release = tracing_snapshot_release,
};

// --- Generic open with an array reference ------------------------------------------------------

const struct file_operations tracing_mark_fops = {
    .llseek = generic_file_llseek,
    .write = tracing_mark_write,
    .open = tracing_open_generic_tr,
    .release = tracing_release_generic_tr,
};

// --- tracing_cpumask ------------------------------------------------------------------------

ssize_t tracing_cpumask_read(struct file *filp, user_ptr<char> ubuf, size_t count, loff_t *ppos)
{
    auto *tr = static_cast<struct trace_array *>(filp->private_data);
    // Shared by all readers instead of taking NR_CPUS bytes of kernel stack, so the lock has to
    // stay held until read_text has copied the text out.
    static char mask_str[NR_CPUS + 1];
    mutex_guard g(&tracing_cpumask_update_lock);
    // One byte is held back for the newline: the mask and its NUL fill at most NR_CPUS bytes, so
    // the newline and a new NUL still fit in NR_CPUS + 1.
    int len = cpumask_scnprintf(mask_str, (int)sizeof(mask_str) - 1, &tr->tracing_cpumask);
    // A first read too short for the whole mask fails rather than hand out part of a hex number:
    // for the text f, len is 1 and count must be at least 3. Later reads skip the test, so the one
    // that finds the end gets 0 even with a small count.
    if ((size_t)len + 2 > count && *ppos == 0)
        return -EINVAL;
    len += snprintf(mask_str + len, sizeof(mask_str) - (size_t)len, "\n");
    return read_text(ubuf, count, ppos, mask_str, (size_t)len);
}

ssize_t tracing_cpumask_write(struct file *filp, user_ptr<const char> ubuf, size_t count,
                              loff_t *ppos)
{
    auto *tr = static_cast<struct trace_array *>(filp->private_data);
    cpumask_t mask;
    // Parsed into a local copy before the lock is taken, so a bad mask leaves the array as it was.
    int err = cpumask_parse_user(ubuf, (int)count, &mask);
    if (err)
        return err;
    mutex_guard g(&tracing_cpumask_update_lock);
    unsigned long flags;
    local_irq_save(flags);
    // Applied while tr->tracing_cpumask still holds the old mask, so both the old and the new one
    // are at hand; copying first would lose the old.
    tracing_cpumask_apply(tr, &mask);
    local_irq_restore(flags);
    cpumask_copy(&tr->tracing_cpumask, &mask);
    return (ssize_t)count;
}

const struct file_operations tracing_cpumask_fops = {
    .read = tracing_cpumask_read,
    .write = tracing_cpumask_write,
    .open = tracing_open_generic_tr,
    .release = tracing_release_generic_tr,
};

// --- trace_options ----------------------------------------------------------------------------

int tracing_trace_options_show(struct seq_file *m, void *v)
{
    auto *tr = static_cast<struct trace_array *>(m->private_);
    mutex_guard g(&trace_types_lock);
    // The index in this null-ended table is also the bit number in trace_flags: entry 3 is on when
    // the bit of value 8 is set. An option that is off is printed with no in front.
    for (int i = 0; trace_options[i]; i++) {
        if (trace_flags & (1u << i))
            seq_printf(m, "%s\n", trace_options[i]);
        else
            seq_printf(m, "no%s\n", trace_options[i]);
    }
    struct tracer_flags *tflags = tr->current_trace->flags;
    // The current tracer's own options follow in the same form. Their table ends at an entry with
    // a null name, and each entry brings its own bit mask.
    for (struct tracer_opt *o = tflags->opts; o && o->name; o++) {
        if (tflags->val & o->bit)
            seq_printf(m, "%s\n", o->name);
        else
            seq_printf(m, "no%s\n", o->name);
    }
    return 0;
}

int tracing_trace_options_open(struct inode *inode, struct file *file)
{
    return single_open_tr(inode, file, tracing_trace_options_show);
}

// Counterpart of single_open_tr for trace_options and trace_clock. The array is taken from the
// inode, so it does not depend on the seq_file that single_release frees.
int tracing_single_release_tr(struct inode *inode, struct file *file)
{
    trace_array_put(inode_tr(inode));
    return single_release(inode, file);
}

ssize_t tracing_trace_options_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                                    loff_t *ppos)
{
    // single_open makes a seq_file for write-only opens too, so the array can be had from it in
    // any mode.
    auto *m = static_cast<struct seq_file *>(filp->private_data);
    auto *tr = static_cast<struct trace_array *>(m->private_);
    char buf[64];
    ssize_t r = copy_word_from_user(buf, sizeof(buf), ubuf, cnt);
    if (r < 0)
        return r;
    int ret = trace_set_options(tr, buf);
    if (ret < 0)
        return ret;
    *ppos += (loff_t)cnt;
    return (ssize_t)cnt;
}

const struct file_operations tracing_iter_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = tracing_trace_options_write,
    .open = tracing_trace_options_open,
    .release = tracing_single_release_tr,
};

// --- buffer_size_kb and friends -------------------------------------------------------------------

struct ftrace_entries_info {
    // Carries the reference taken at open until tracing_entries_release drops it.
    struct trace_array *tr;
    // A CPU number, or TRACE_PIPE_ALL_CPU for the file in the array's own directory.
    int cpu;
};

// Serves the stats files as well as buffer_size_kb. Both need the CPU next to the array, which is
// why a small struct is allocated for each open.
int tracing_entries_open(struct inode *inode, struct file *filp)
{
    struct trace_array *tr = inode_tr(inode);
    if (tracing_disabled)
        return -ENODEV;
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    auto *info = static_cast<struct ftrace_entries_info *>(
        kzalloc(sizeof(struct ftrace_entries_info), GFP_KERNEL));
    if (!info) {
        trace_array_put(tr);
        return -ENOMEM;
    }
    info->tr = tr;
    info->cpu = tracing_get_cpu(inode);
    filp->private_data = info;
    return 0;
}

int tracing_entries_release(struct inode *inode, struct file *filp)
{
    auto *info = static_cast<struct ftrace_entries_info *>(filp->private_data);
    trace_array_put(info->tr);
    kfree(info);
    return 0;
}

ssize_t tracing_entries_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *info = static_cast<struct ftrace_entries_info *>(filp->private_data);
    struct trace_array *tr = info->tr;
    char buf[64];
    int r = 0;
    mutex_lock(&trace_types_lock);
    // For the whole array a single number is printed, or X once a CPU's size is found to differ
    // from the one picked up before it. entries counts bytes, so 1048576 prints as 1024.
    if (info->cpu == TRACE_PIPE_ALL_CPU) {
        int cpu, buf_size_same = 1;
        unsigned long size = 0;
        for_each_cpu (cpu, &tracing_buffer_mask) {
            unsigned long e = per_cpu_ptr(tr->trace_buffer.data, cpu)->entries;
            if (size == 0) {
                size = e;
            } else if (size != e) {
                buf_size_same = 0;
                break;
            }
        }
        if (buf_size_same) {
            // Until ring_buffer_expanded is set, the size the buffers are to grow to is shown
            // along with the present one.
            if (!ring_buffer_expanded)
                r = snprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size >> 10,
                             trace_buf_size >> 10);
            else
                r = snprintf(buf, sizeof(buf), "%lu\n", size >> 10);
        } else {
            r = snprintf(buf, sizeof(buf), "X\n");
        }
    } else {
        r = snprintf(buf, sizeof(buf), "%lu\n",
                     per_cpu_ptr(tr->trace_buffer.data, info->cpu)->entries >> 10);
    }
    mutex_unlock(&trace_types_lock);
    // The text is in a local buffer, so the copy to user space, which may fault and sleep, can
    // wait until the lock is dropped.
    return read_text(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_entries_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                              loff_t *ppos)
{
    auto *info = static_cast<struct ftrace_entries_info *>(filp->private_data);
    unsigned long val;
    int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
    if (ret)
        return ret;
    // A size of 0 is refused here; giving the memory back goes through free_buffer, whose release
    // resizes to 0.
    if (!val)
        return -EINVAL;
    // Sizes past the address space are no size at all.
    if (val > (ULONG_MAX >> 10))
        return -ENOMEM;
    // The user gives kilobytes and the resize takes bytes: 1408 becomes 1441792. The limit above
    // keeps the shift from losing high bits.
    ret = tracing_resize_ring_buffer(info->tr, val << 10, info->cpu);
    if (ret < 0)
        return ret;
    *ppos += (loff_t)cnt;
    return (ssize_t)cnt;
}

const struct file_operations tracing_entries_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_entries_read,
    .write = tracing_entries_write,
    .open = tracing_entries_open,
    .release = tracing_entries_release,
};

ssize_t tracing_total_entries_read(struct file *filp, user_ptr<char> ubuf, size_t cnt,
                                   loff_t *ppos)
{
    auto *tr = static_cast<struct trace_array *>(filp->private_data);
    char buf[64];
    unsigned long size = 0, expanded_size = 0;
    mutex_lock(&trace_types_lock);
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask) {
        // Each CPU is rounded down to kilobytes before adding, so the total agrees with the sum of
        // the per-CPU buffer_size_kb files.
        size += per_cpu_ptr(tr->trace_buffer.data, cpu)->entries >> 10;
        if (!ring_buffer_expanded)
            expanded_size += trace_buf_size >> 10;
    }
    int r;
    if (ring_buffer_expanded)
        r = snprintf(buf, sizeof(buf), "%lu\n", size);
    else
        r = snprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size, expanded_size);
    mutex_unlock(&trace_types_lock);
    return read_text(ubuf, cnt, ppos, buf, (size_t)r);
}

const struct file_operations tracing_total_entries_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_total_entries_read,
    .open = tracing_open_generic_tr,
    .release = tracing_release_generic_tr,
};

ssize_t tracing_free_buffer_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                                  loff_t *ppos)
{
    *ppos += (loff_t)cnt;
    // Takes any data and does nothing with it; the buffers are freed when the file is closed.
    return (ssize_t)cnt;
}

// Runs when the last descriptor of this open goes away, also when the process holding it dies, so
// the buffers are given up without a further command.
int tracing_free_buffer_release(struct inode *inode, struct file *filp)
{
    struct trace_array *tr = inode_tr(inode);
    // Recording is stopped first if the option asks for it, then the buffers shrink. The reference
    // taken at open keeps the array alive through both and is dropped last.
    if (trace_flags & TRACE_ITER_STOP_ON_FREE)
        tracer_tracing_off(tr);
    tracing_resize_ring_buffer(tr, 0, TRACE_PIPE_ALL_CPU);
    trace_array_put(tr);
    return 0;
}

const struct file_operations tracing_free_buffer_fops = {
    .write = tracing_free_buffer_write,
    .open = tracing_open_generic_tr,
    .release = tracing_free_buffer_release,
};

// --- trace_clock -------------------------------------------------------------------------------

int tracing_clock_show(struct seq_file *m, void *v)
{
    auto *tr = static_cast<struct trace_array *>(m->private_);
    // Prints the names on one line with the one in use in brackets, in the form: [local] global
    // counter.
    for (int i = 0; i < TRACE_NR_CLOCKS; i++)
        seq_printf(m, "%s%s%s%s", i ? " " : "", i == tr->clock_id ? "[" : "",
                   trace_clocks[i].name, i == tr->clock_id ? "]" : "");
    seq_putc(m, '\n');
    return 0;
}

int tracing_clock_open(struct inode *inode, struct file *file)
{
    return single_open_tr(inode, file, tracing_clock_show);
}

ssize_t tracing_clock_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                            loff_t *fpos)
{
    auto *m = static_cast<struct seq_file *>(filp->private_data);
    auto *tr = static_cast<struct trace_array *>(m->private_);
    char buf[64];
    ssize_t r = copy_word_from_user(buf, sizeof(buf), ubuf, cnt);
    if (r < 0)
        return r;
    // strim drops the newline that echo adds; with it no strcmp below would match.
    const char *clockstr = strim(buf);
    int i;
    for (i = 0; i < TRACE_NR_CLOCKS; i++)
        if (strcmp(trace_clocks[i].name, clockstr) == 0)
            break;
    // The name is looked up before recording is stopped, so an unknown clock changes nothing.
    if (i == TRACE_NR_CLOCKS)
        return -EINVAL;
    mutex_guard g(&trace_types_lock);
    // Stopped, the two buffers are not exchanged meanwhile (a snapshot may
    // come from any context): each would else keep its clock or its records.
    tracing_stop_array(tr);
    // tracing_clock_show and tracing_stats_read go by clock_id, so it has to change together with
    // the buffer's clock function.
    tr->clock_id = i;
    ring_buffer_set_clock(tr->trace_buffer.buffer, trace_clocks[i].func);
    // READ_ONCE loads the pointer a single time, so the hook tested is the hook called even if the
    // variable changes in between.
    if (auto hook = READ_ONCE(trace_detail::between_buffers_hook))
        hook(tr);
    if (tr->max_buffer.buffer)
        ring_buffer_set_clock(tr->max_buffer.buffer, trace_clocks[i].func);
    // Stamps of different clocks do not compare.
    tracing_reset_online_cpus(&tr->trace_buffer);
    tracing_reset_online_cpus(&tr->max_buffer);
    // Started again only after the resets, so that records stamped by the new clock do not land
    // among old ones.
    tracing_start_array(tr);
    *fpos += (loff_t)cnt;
    return (ssize_t)cnt;
}

const struct file_operations trace_clock_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = tracing_clock_write,
    .open = tracing_clock_open,
    .release = tracing_single_release_tr,
};

// --- tracing_on ------------------------------------------------------------------------------------

ssize_t rb_simple_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *tr = static_cast<struct trace_array *>(filp->private_data);
    char buf[64];
    int r = snprintf(buf, sizeof(buf), "%d\n", tracer_tracing_is_on(tr) ? 1 : 0);
    return read_text(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t rb_simple_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *tr = static_cast<struct trace_array *>(filp->private_data);
    unsigned long val;
    int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
    if (ret)
        return ret;
    if (tr->trace_buffer.buffer) {
        mutex_guard g(&trace_types_lock);
        // Any non-zero number turns recording on, so 5 works like 1. The buffer is switched first
        // and the tracer told second, in both directions; start and stop are optional callbacks.
        if (val) {
            tracer_tracing_on(tr);
            if (tr->current_trace->start)
                tr->current_trace->start(tr);
        } else {
            tracer_tracing_off(tr);
            if (tr->current_trace->stop)
                tr->current_trace->stop(tr);
        }
    }
    (*ppos)++;
    return (ssize_t)cnt;
}

const struct file_operations rb_simple_fops = {
    .llseek = default_llseek,
    .read = rb_simple_read,
    .write = rb_simple_write,
    .open = tracing_open_generic_tr,
    .release = tracing_release_generic_tr,
};

// --- per_cpu/cpuN/stats --------------------------------------------------------------------------

ssize_t tracing_stats_read(struct file *filp, user_ptr<char> ubuf, size_t count, loff_t *ppos)
{
    auto *info = static_cast<struct ftrace_entries_info *>(filp->private_data);
    struct trace_array *tr = info->tr;
    struct ring_buffer *rb = tr->trace_buffer.buffer;
    int cpu = info->cpu;
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t n = 0;
    auto put = [&](const char *fmt, auto... args) {
        // scnprintf returns what it really wrote, so n stays below PAGE_SIZE and the remaining
        // size cannot wrap, however many lines are added.
        n += (size_t)scnprintf(buf + n, PAGE_SIZE - n, fmt, args...);
    };
    put("entries: %ld\n", (long)ring_buffer_entries_cpu(rb, cpu));
    put("overrun: %ld\n", (long)ring_buffer_overrun_cpu(rb, cpu));
    put("commit overrun: %ld\n", (long)ring_buffer_commit_overrun_cpu(rb, cpu));
    put("bytes: %ld\n", (long)ring_buffer_bytes_cpu(rb, cpu));
    u64 oldest = ring_buffer_oldest_event_ts(rb, cpu);
    u64 now = ring_buffer_time_stamp(rb, cpu);
    // Clocks that count nanoseconds are shown as seconds and microseconds, others as the raw
    // count. Adding 500 rounds to the nearest microsecond: 1234567890 becomes 1234568, which
    // splits into 1 and 234568 and prints as 1.234568.
    if (trace_clocks[tr->clock_id].in_ns) {
        u32 usec;
        u64 t = div_u64(oldest + 500, 1000);
        u64 secs = div_u64_rem(t, 1000000, &usec);
        put("oldest event ts: %5llu.%06lu\n", secs, (unsigned long)usec);
        t = div_u64(now + 500, 1000);
        secs = div_u64_rem(t, 1000000, &usec);
        put("now ts: %5llu.%06lu\n", secs, (unsigned long)usec);
    } else {
        put("oldest event ts: %llu\n", oldest);
        put("now ts: %llu\n", now);
    }
    put("dropped events: %ld\n", (long)ring_buffer_dropped_events_cpu(rb, cpu));
    put("read events: %ld\n", (long)ring_buffer_read_events_cpu(rb, cpu));
    // The result is kept aside so that the page is freed whether or not the copy succeeded.
    ssize_t ret = read_text(ubuf, count, ppos, buf, n);
    kfree(buf);
    return ret;
}

const struct file_operations tracing_stats_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_stats_read,
    .open = tracing_entries_open,
    .release = tracing_entries_release,
};

// --- Global files --------------------------------------------------------------------------------

ssize_t tracing_set_trace_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    // Room for a name of MAX_TRACER_SIZE characters, the newline and the NUL.
    char buf[MAX_TRACER_SIZE + 2];
    int r;
    {
        mutex_guard g(&trace_types_lock);
        r = snprintf(buf, sizeof(buf), "%s\n", global_trace.current_trace->name);
    }
    return read_text(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_set_trace_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                                loff_t *ppos)
{
    char buf[MAX_TRACER_SIZE + 1];
    // Keeps the full length, since cnt may be cut below: the writer is told that all was taken and
    // does not send the rest as a second name.
    size_t ret = cnt;
    if (cnt > MAX_TRACER_SIZE)
        cnt = MAX_TRACER_SIZE;
    if (copy_from_user(buf, ubuf, cnt))
        return -EFAULT;
    buf[cnt] = 0;
    // Strips white space from the end, so nop with a newline is looked up as nop. The test i > 0
    // ends the loop for text made of blanks alone, which becomes empty.
    for (size_t i = cnt; i > 0 && isspace((unsigned char)buf[i - 1]); i--)
        buf[i - 1] = 0;
    int err = tracing_set_tracer(buf);
    if (err)
        return err;
    *ppos += (loff_t)ret;
    return (ssize_t)ret;
}

const struct file_operations set_tracer_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_set_trace_read,
    .write = tracing_set_trace_write,
    .open = tracing_open_generic,
};

int show_traces_show(struct seq_file *m, void *v)
{
    // The lock keeps the list still while t->next is followed. t->next also decides on the
    // separator, so no blank follows the last name.
    mutex_guard g(&trace_types_lock);
    for (struct tracer *t = trace_types_first(); t; t = t->next)
        seq_printf(m, "%s%s", t->name, t->next ? " " : "");
    seq_putc(m, '\n');
    return 0;
}

int show_traces_open(struct inode *inode, struct file *file)
{
    if (tracing_disabled)
        return -ENODEV;
    // The list of tracers belongs to no array, so no reference is taken and plain single_release
    // is enough.
    return single_open(file, show_traces_show, nullptr);
}

const struct file_operations show_traces_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = show_traces_open,
    .release = single_release,
};

ssize_t tracing_max_lat_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    // private_data is the address of the variable itself, so the same two handlers serve
    // tracing_max_latency and tracing_thresh.
    auto *ptr = static_cast<unsigned long *>(filp->private_data);
    char buf[64];
    // Kept in nanoseconds and shown in microseconds: 50000 prints as 50. A value with all bits set
    // prints as -1 instead of a huge quotient.
    int r = snprintf(buf, sizeof(buf), "%ld\n",
                     *ptr == (unsigned long)-1 ? -1L : (long)(*ptr / 1000));
    return read_text(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_max_lat_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                              loff_t *ppos)
{
    auto *ptr = static_cast<unsigned long *>(filp->private_data);
    unsigned long val;
    int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
    if (ret)
        return ret;
    // Keeps the multiplication below from wrapping. Writing 50 stores 50000.
    if (val > ULONG_MAX / 1000)
        return -EINVAL;
    *ptr = val * 1000;
    return (ssize_t)cnt;
}

const struct file_operations tracing_max_lat_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_max_lat_read,
    .write = tracing_max_lat_write,
    .open = tracing_open_generic,
};

// An array and not a pointer, so that sizeof in tracing_readme_read gives the length of the text;
// the closing NUL is taken off there.
const char readme_msg[] =
    "tracing mini-HOWTO:\n\n"
    "# echo 0 > tracing_on : quick way to disable tracing\n"
    "# echo 1 > tracing_on : quick way to re-enable tracing\n\n"
    " Important files:\n"
    "  trace\t\t\t- The static contents of the buffer\n"
    "\t\t\t  To clear the buffer write into this file: echo > trace\n"
    "  trace_pipe\t\t- A consuming read to see the contents of the buffer\n"
    "  current_tracer\t- function and latency tracers\n"
    "  available_tracers\t- list of configured tracers for current_tracer\n"
    "  buffer_size_kb\t- view and modify size of per cpu buffer\n"
    "  buffer_total_size_kb  - view total size of all cpu buffers\n\n"
    "  trace_clock\t\t- Change the clock used to order events\n"
    "       local:   Per cpu clock but may not be synced across CPUs\n"
    "      global:   Synced across CPUs but slows tracing down.\n"
    "     counter:   Not a clock, but just an increment\n"
    "      uptime:   Jiffy counter from time of boot\n"
    "        perf:   Same clock that perf events use\n"
    "\n  trace_marker\t\t- Writes into this file writes into the kernel buffer\n"
    "  tracing_cpumask\t- Limit which CPUs to trace (hex mask)\n"
    "  instances\t\t- Make sub-buffers with: mkdir instances/foo\n"
    "\t\t\t  Remove sub-buffer with rmdir\n"
    "  trace_options\t\t- Set format or modify how tracing happens\n"
    "\t\t\t  Disable an option by adding a suffix 'no' to the option name\n"
    "\n  snapshot\t\t- Like 'trace' but shows the content of the static snapshot buffer\n"
    "\t\t\t  Read the contents for more information\n"
    "  events/\t\t- Directory containing all trace event subsystems:\n"
    "      enable\t\t- Write 0/1 to enable/disable tracing of all events\n"
    "  events/<system>/\t- Directory containing all trace events for <system>:\n"
    "      enable\t\t- Write 0/1 to enable/disable tracing of all <system>\n"
    "\t\t\t  events\n"
    "      filter\t\t- If set, only events passing filter are traced\n"
    "  events/<system>/<event>/\t- Directory containing control files for\n"
    "\t\t\t  <event>:\n"
    "      enable\t\t- Write 0/1 to enable/disable tracing of <event>\n"
    "      filter\t\t- If set, only events passing filter are traced\n"
    "      trigger\t\t- If set, a command to perform when event is hit\n"
    "\t    Format: <trigger>[:count][if <filter>]\n"
    "\t   trigger: traceon, traceoff\n"
    "\t            enable_event:<system>:<event>\n"
    "\t            disable_event:<system>:<event>\n"
    "\t\t    stacktrace\n"
    "\t\t    snapshot\n"
    "\t   example: echo traceoff > events/block/block_unplug/trigger\n"
    "\t            echo traceoff:3 > events/block/block_unplug/trigger\n"
    "\t            echo 'enable_event:kmem:kmalloc:3 if nr_rq > 1' > \\\n"
    "\t                  events/block/block_unplug/trigger\n"
    "\t   The first disables tracing every time block_unplug is hit.\n"
    "\t   The second disables tracing the first 3 times block_unplug is hit.\n"
    "\t   The third enables the kmalloc event the first 3 times block_unplug\n"
    "\t     is hit and has value of greater than 1 for the 'nr_rq' event field.\n"
    "\t   Like function triggers, the counter is only decremented if it\n"
    "\t    enabled or disabled tracing.\n"
    "\t   To remove a trigger without a count:\n"
    "\t     echo '!<trigger> > <system>/<event>/trigger\n"
    "\t   To remove a trigger with a count:\n"
    "\t     echo '!<trigger>:0 > <system>/<event>/trigger\n"
    "\t   Filters can be ignored when removing a trigger.\n";

ssize_t tracing_readme_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    return read_text(ubuf, cnt, ppos, readme_msg, sizeof(readme_msg) - 1);
}

const struct file_operations tracing_readme_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_readme_read,
    .open = tracing_open_generic,
};

ssize_t tracing_saved_cmdlines_read(struct file *file, user_ptr<char> ubuf, size_t cnt,
                                    loff_t *ppos)
{
    // The list is laid out from the start in one page at each read, and *ppos then picks the part
    // to return.
    char *file_buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!file_buf)
        return -ENOMEM;
    size_t len = 0;
    char comm[TASK_COMM_LEN];
    for (int i = 0; i < 128; i++) {
        // A negative result marks a slot with nothing to show. Later slots may still be filled,
        // hence continue and not break.
        int pid = trace_saved_cmdline_at(i, comm);
        if (pid < 0)
            continue;
        int r = snprintf(file_buf + len, PAGE_SIZE - len, "%d %s\n", pid, comm);
        // snprintf returns the length it wanted, so a result that reaches the remaining room means
        // a cut line. len is not moved, which drops the partial record and ends the list there.
        if ((size_t)r >= PAGE_SIZE - len)
            break;
        len += (size_t)r;
    }
    ssize_t ret = read_text(ubuf, cnt, ppos, file_buf, len);
    kfree(file_buf);
    return ret;
}

const struct file_operations tracing_saved_cmdlines_fops = {
    .llseek = generic_file_llseek,
    .read = tracing_saved_cmdlines_read,
    .open = tracing_open_generic,
};

// --- options/ ------------------------------------------------------------------------------------

struct trace_option_dentry {
    // Null in the last element of a topts array, which is how the loops over it find the end.
    struct tracer_opt *opt;
    // Compared with the current tracer's flags in trace_options_write to tell whether the option
    // still belongs to the tracer in use.
    struct tracer_flags *flags;
    struct trace_array *tr;
    // The file in options/; cleared when the files are removed, while the rest of the element
    // stays valid.
    struct dentry *entry;
};

// The array whose files were created last and not yet removed, or null. It points into opts_cache,
// so dropping the pointer frees nothing.
struct trace_option_dentry *tracer_option_files;

// Each tracer's option files' data, made once and kept: a file still open
// after its tracer was replaced points into it.
struct tracer_opts_cache {
    struct tracer_opts_cache *next;
    struct tracer *tracer;
    struct trace_option_dentry *topts;
};
// One element for each tracer whose options have been shown. tracer_init_debugfs holds
// trace_types_lock while the list is searched and extended.
struct tracer_opts_cache *opts_cache;

ssize_t trace_options_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *topt = static_cast<struct trace_option_dentry *>(filp->private_data);
    return read_bit(ubuf, cnt, ppos, topt->flags->val & topt->opt->bit);
}

ssize_t trace_options_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                            loff_t *ppos)
{
    auto *topt = static_cast<struct trace_option_dentry *>(filp->private_data);
    unsigned long val;
    int ret = parse_bit(ubuf, cnt, &val);
    if (ret)
        return ret;
    // The double negation brings the masked bit down to 0 or 1: a set bit of value 4 compares as
    // 1. Writing the value already in force succeeds without a change.
    if (!!(topt->flags->val & topt->opt->bit) != val) {
        mutex_guard g(&trace_types_lock);
        // A file kept open across a change of tracer names another's option.
        if (topt->tr->current_trace->flags != topt->flags)
            return -ENODEV;
        // The last argument means negate, hence !val: writing 0 passes 1.
        ret = __set_tracer_option(topt->tr->current_trace, topt->flags, topt->opt, !val);
        if (ret)
            return ret;
    }
    *ppos += (loff_t)cnt;
    return (ssize_t)cnt;
}

const struct file_operations trace_options_fops = {
    .llseek = generic_file_llseek,
    .read = trace_options_read,
    .write = trace_options_write,
    .open = tracing_open_generic,
};

ssize_t trace_options_core_read(struct file *filp, user_ptr<char> ubuf, size_t cnt,
                                loff_t *ppos)
{
    // The pointer is no address but the option's index, put there by tracer_init_debugfs. Index 0
    // arrives as a null pointer and is valid, so it must be neither tested for null nor
    // dereferenced.
    long index = reinterpret_cast<long>(filp->private_data);
    return read_bit(ubuf, cnt, ppos, trace_flags & (1u << index));
}

ssize_t trace_options_core_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                                 loff_t *ppos)
{
    long index = reinterpret_cast<long>(filp->private_data);
    unsigned long val;
    int ret = parse_bit(ubuf, cnt, &val);
    if (ret)
        return ret;
    mutex_guard g(&trace_types_lock);
    // Goes through set_tracer_flag instead of changing trace_flags here, because the change may be
    // refused; the negative error then reaches the writer.
    ret = set_tracer_flag(&global_trace, 1u << index, (int)val);
    if (ret < 0)
        return ret;
    *ppos += (loff_t)cnt;
    return (ssize_t)cnt;
}

const struct file_operations trace_options_core_fops = {
    .llseek = generic_file_llseek,
    .read = trace_options_core_read,
    .write = trace_options_core_write,
    .open = tracing_open_generic,
};

struct dentry *trace_options_init_dentry(struct trace_array *tr)
{
    // Made on first need and remembered, since tracer_init_debugfs and trace_create_tracer_options
    // both ask for it.
    if (tr->options)
        return tr->options;
    struct dentry *d = tracing_init_dentry_tr(tr);
    if (!d)
        return nullptr;
    tr->options = debugfs_create_dir("options", d);
    if (!tr->options)
        pr_warn("Could not create debugfs directory 'options'\n");
    return tr->options;
}

// --- Per-CPU directories and the per-array files -----------------------------------------------

void tracing_init_debugfs_percpu(struct trace_array *tr, long cpu)
{
    // The first CPU's call makes the common directory, and the calls for the other CPUs reuse it.
    if (!tr->percpu_dir) {
        tr->percpu_dir = debugfs_create_dir("per_cpu", tr->dir);
        if (!tr->percpu_dir) {
            WARN_ONCE(1, "Could not create debugfs directory 'per_cpu/%d'\n", (int)cpu);
            return;
        }
    }
    // 30 bytes hold any long: three letters, at most 20 characters of number and the NUL.
    char cpu_dir[30];
    snprintf(cpu_dir, sizeof(cpu_dir), "cpu%ld", cpu);
    struct dentry *d_cpu = debugfs_create_dir(cpu_dir, tr->percpu_dir);
    if (!d_cpu) {
        pr_warn("Could not create debugfs '%s' entry\n", cpu_dir);
        return;
    }
    // Files such as trace and snapshot use the same handlers as in the array's directory; the CPU
    // recorded on the inode is what narrows them to one.
    set_inode_cpu(trace_create_file("trace_pipe", 0444, d_cpu, tr, &tracing_pipe_fops), cpu);
    set_inode_cpu(trace_create_file("trace", 0644, d_cpu, tr, &tracing_fops), cpu);
    set_inode_cpu(trace_create_file("trace_pipe_raw", 0444, d_cpu, tr, &tracing_buffers_fops),
                  cpu);
    set_inode_cpu(trace_create_file("stats", 0444, d_cpu, tr, &tracing_stats_fops), cpu);
    set_inode_cpu(trace_create_file("buffer_size_kb", 0444, d_cpu, tr, &tracing_entries_fops),
                  cpu);
    set_inode_cpu(trace_create_file("snapshot", 0644, d_cpu, tr, &snapshot_fops), cpu);
    set_inode_cpu(trace_create_file("snapshot_raw", 0444, d_cpu, tr, &snapshot_raw_fops), cpu);
}

// --- Instances -------------------------------------------------------------------------------------

int new_instance_create(const char *name)
{
    // Held from the search for the name to list_add, so two calls with the same name cannot both
    // pass the -EEXIST test.
    mutex_guard g(&trace_types_lock);
    struct trace_array *tr;
    list_for_each_entry (tr, &ftrace_trace_arrays, list) {
        if (tr->name && strcmp(tr->name, name) == 0)
            return -EEXIST;
    }
    tr = static_cast<struct trace_array *>(kzalloc(sizeof(struct trace_array), GFP_KERNEL));
    if (!tr)
        return -ENOMEM;
    // The caller's string belongs to a dentry and is only lent for the call, so the array needs
    // its own copy, freed in instance_delete.
    tr->name = kstrdup(name, GFP_KERNEL);
    if (!tr->name)
        goto out_free_tr;
    raw_spin_lock_init(&tr->start_lock);
    // An instance starts with nop_trace and all CPUs allowed. kzalloc has already left the
    // reference count and the directory pointers at zero.
    tr->current_trace = &nop_trace;
    cpumask_copy(&tr->tracing_cpumask, cpu_all_mask);
    INIT_LIST_HEAD(&tr->systems);
    INIT_LIST_HEAD(&tr->events);
    if (trace_array_alloc_buffers(tr, trace_buf_size) < 0)
        goto out_free_name;
    tr->dir = debugfs_create_dir(name, trace_instance_dir);
    if (!tr->dir)
        goto out_free_buffers;
    if (event_trace_add_tracer(tr->dir, tr)) {
        // The failed step may have left files behind, so the whole tree is removed and not just
        // the directory.
        debugfs_remove_recursive(tr->dir);
        goto out_free_buffers;
    }
    init_tracer_debugfs(tr, tr->dir);
    // Linked in last: until here the array is not on the list, so the error paths need no
    // list_del.
    list_add(&tr->list, &ftrace_trace_arrays);
    return 0;

// The labels fall through, each undoing one earlier step. Failures that get here are reported as
// -ENOMEM, whatever their cause.
out_free_buffers:
    trace_array_free_buffers(tr);
out_free_name:
    kfree(tr->name);
out_free_tr:
    kfree(tr);
    return -ENOMEM;
}

int instance_delete(const char *name)
{
    mutex_guard g(&trace_types_lock);
    struct trace_array *tr;
    bool found = false;
    list_for_each_entry (tr, &ftrace_trace_arrays, list) {
        if (tr->name && strcmp(tr->name, name) == 0) {
            found = true;
            break;
        }
    }
    if (!found)
        return -ENODEV;
    // Open files hold references, so an instance in use is not taken away from under its readers.
    if (tr->ref)
        return -EBUSY;
    // Off the list first, so that no search finds the array while it is taken apart. The files go
    // before the buffers they read, and the array itself goes last.
    list_del(&tr->list);
    event_trace_del_tracer(tr);
    debugfs_remove_recursive(tr->dir);
    trace_array_free_buffers(tr);
    kfree(tr->name);
    kfree(tr);
    return 0;
}

// The VFS holds the directory locks that creating and removing the
// instance's tree needs: they are let go meanwhile.
int instance_mkdir(struct inode *inode, struct dentry *dentry, umode_t mode)
{
    // Only the instances directory is expected here. The test comes before the unlock, so the
    // error return leaves the VFS's lock untouched.
    if (WARN_ON_ONCE(!trace_instance_dir || inode != trace_instance_dir->d_inode))
        return -ENOENT;
    mutex_unlock(&inode->i_mutex);
    int ret = new_instance_create(reinterpret_cast<const char *>(dentry->d_name.name));
    // Taken again because the VFS unlocks it itself after the call returns.
    mutex_lock(&inode->i_mutex);
    return ret;
}

int instance_rmdir(struct inode *inode, struct dentry *dentry)
{
    if (WARN_ON_ONCE(!trace_instance_dir || inode != trace_instance_dir->d_inode))
        return -ENOENT;
    mutex_unlock(&dentry->d_inode->i_mutex);
    mutex_unlock(&inode->i_mutex);
    int ret = instance_delete(reinterpret_cast<const char *>(dentry->d_name.name));
    // Retaken parent before child, as the VFS orders them. I_MUTEX_PARENT tells lockdep that
    // holding two inode mutexes is intended.
    mutex_lock_nested(&inode->i_mutex, I_MUTEX_PARENT);
    mutex_lock(&dentry->d_inode->i_mutex);
    return ret;
}

struct inode_operations instance_dir_inode_operations;

void create_trace_instances(struct dentry *d_tracer_dir)
{
    trace_instance_dir = debugfs_create_dir("instances", d_tracer_dir);
    if (WARN_ON(!trace_instance_dir))
        return;
    // The copy keeps the simple directory behaviour for everything but mkdir and rmdir. It is
    // filled in completely before the inode's i_op points to it.
    instance_dir_inode_operations = simple_dir_inode_operations;
    instance_dir_inode_operations.mkdir = instance_mkdir;
    instance_dir_inode_operations.rmdir = instance_rmdir;
    trace_instance_dir->d_inode->i_op = &instance_dir_inode_operations;
}

} // namespace

extern "C" {

loff_t tracing_lseek(struct file *file, loff_t offset, int whence)
{
    return tracing_seek(file, offset, whence);
}

int tracing_get_cpu(struct inode *inode)
{
    // Undoes the + 1 of set_inode_cpu: 1 gives CPU 0 and 4 gives CPU 3, while null gives
    // TRACE_PIPE_ALL_CPU.
    long v = reinterpret_cast<long>(inode->i_cdev);
    return v ? (int)(v - 1) : TRACE_PIPE_ALL_CPU;
}

// Takes no reference, so it fits data that outlives any open: global variables, option indexes and
// the cached trace_option_dentry elements.
int tracing_open_generic(struct inode *inode, struct file *filp)
{
    if (tracing_disabled)
        return -ENODEV;
    filp->private_data = inode->i_private;
    return 0;
}

// Must be paired with a release that calls trace_array_put, such as tracing_release_generic_tr or
// tracing_free_buffer_release. Without it the count stays up and rmdir of the instance keeps
// failing with -EBUSY.
int tracing_open_generic_tr(struct inode *inode, struct file *filp)
{
    struct trace_array *tr = inode_tr(inode);
    if (tracing_disabled)
        return -ENODEV;
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    filp->private_data = inode->i_private;
    return 0;
}

int tracing_release_generic_tr(struct inode *inode, struct file *file)
{
    trace_array_put(inode_tr(inode));
    return 0;
}

struct dentry *tracing_init_dentry_tr(struct trace_array *tr)
{
    // An instance has its directory from new_instance_create, so only the global array's is made
    // here, on first use and at the debugfs root.
    if (tr->dir)
        return tr->dir;
    // Before debugfs is up this returns null without the warning, and a later call tries again.
    if (!debugfs_initialized())
        return nullptr;
    if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
        tr->dir = debugfs_create_dir("tracing", nullptr);
    if (!tr->dir && !d_tracer_warned) {
        d_tracer_warned = true;
        pr_warn("Could not create debugfs directory 'tracing'\n");
    }
    return tr->dir;
}

struct dentry *tracing_init_dentry(void)
{
    return tracing_init_dentry_tr(&global_trace);
}

struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent,
                                 void *data, const struct file_operations *fops)
{
    struct dentry *ret = debugfs_create_file(name, mode, parent, data, fops);
    // A failure costs just this one file: it is logged and callers carry on with the others.
    if (!ret)
        pr_warn("Could not create debugfs '%s' entry\n", name);
    return ret;
}

void trace_destroy_tracer_options(void)
{
    if (!tracer_option_files)
        return;
    // Only the files go. The elements stay in opts_cache, and clearing entry keeps a removed
    // dentry from being used again.
    for (struct trace_option_dentry *t = tracer_option_files; t->opt; t++) {
        debugfs_remove(t->entry);
        t->entry = nullptr;
    }
    tracer_option_files = nullptr;
}

void trace_create_tracer_options(struct tracer *tracer)
{
    struct tracer_flags *flags = tracer->flags;
    // This exit, like the failures below, leaves tracer_option_files as it is, so the previous
    // tracer's files have to be destroyed beforehand.
    if (!flags || !flags->opts)
        return;
    struct dentry *d = trace_options_init_dentry(&global_trace);
    if (!d)
        return;
    struct tracer_opts_cache *c;
    // Stops at the tracer's element or at null; a tracer selected again gets its earlier array
    // back.
    for (c = opts_cache; c && c->tracer != tracer; c = c->next)
        ;
    if (!c) {
        int cnt = 0;
        while (flags->opts[cnt].name)
            cnt++;
        c = static_cast<struct tracer_opts_cache *>(
            kzalloc(sizeof(struct tracer_opts_cache), GFP_KERNEL));
        // One element more than there are options, so 3 options take 4. The extra one stays
        // zeroed, and its null opt ends the loops here and in trace_destroy_tracer_options.
        auto *topts = static_cast<struct trace_option_dentry *>(
            kcalloc((size_t)cnt + 1, sizeof(struct trace_option_dentry), GFP_KERNEL));
        if (!c || !topts) {
            kfree(c);
            kfree(topts);
            return;
        }
        for (int i = 0; i < cnt; i++) {
            topts[i].flags = flags;
            topts[i].opt = &flags->opts[i];
            topts[i].tr = &global_trace;
        }
        c->tracer = tracer;
        c->topts = topts;
        c->next = opts_cache;
        opts_cache = c;
    }
    // The element itself is the file's data, which is how trace_options_read and
    // trace_options_write come by flag word, bit and array.
    for (struct trace_option_dentry *t = c->topts; t->opt; t++)
        t->entry = trace_create_file(t->opt->name, 0644, d, t, &trace_options_fops);
    tracer_option_files = c->topts;
}

void init_tracer_debugfs(struct trace_array *tr, struct dentry *d)
{
    // Used for the global array at boot and for each new instance, so a file added here has to
    // work on the tr it is given and not on global_trace.
    trace_create_file("tracing_cpumask", 0644, d, tr, &tracing_cpumask_fops);
    trace_create_file("trace_options", 0644, d, tr, &tracing_iter_fops);
    trace_create_file("trace", 0644, d, tr, &tracing_fops);
    trace_create_file("trace_pipe", 0444, d, tr, &tracing_pipe_fops);
    trace_create_file("buffer_size_kb", 0644, d, tr, &tracing_entries_fops);
    trace_create_file("buffer_total_size_kb", 0444, d, tr, &tracing_total_entries_fops);
    trace_create_file("free_buffer", 0200, d, tr, &tracing_free_buffer_fops);
    trace_create_file("trace_marker", 0220, d, tr, &tracing_mark_fops);
    trace_create_file("trace_clock", 0644, d, tr, &trace_clock_fops);
    trace_create_file("tracing_on", 0644, d, tr, &rb_simple_fops);
    trace_create_file("snapshot", 0644, d, tr, &snapshot_fops);
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask)
        tracing_init_debugfs_percpu(tr, cpu);
}

static int __init tracer_init_debugfs(void)
{
    trace_access_lock_init();
    d_tracer = tracing_init_dentry();
    // Without the directory there are no files, but boot goes on: the result is still 0.
    if (!d_tracer)
        return 0;
    init_tracer_debugfs(&global_trace, d_tracer);
    trace_create_file("available_tracers", 0444, d_tracer, &global_trace, &show_traces_fops);
    trace_create_file("current_tracer", 0644, d_tracer, &global_trace, &set_tracer_fops);
    trace_create_file("tracing_max_latency", 0644, d_tracer, &tracing_max_latency,
                      &tracing_max_lat_fops);
    trace_create_file("tracing_thresh", 0644, d_tracer, &tracing_thresh, &tracing_max_lat_fops);
    trace_create_file("README", 0444, d_tracer, nullptr, &tracing_readme_fops);
    trace_create_file("saved_cmdlines", 0444, d_tracer, nullptr, &tracing_saved_cmdlines_fops);
    create_trace_instances(d_tracer);
    struct dentry *opts = trace_options_init_dentry(&global_trace);
    if (opts) {
        for (long i = 0; trace_options[i]; i++)
            trace_create_file(trace_options[i], 0644, opts, reinterpret_cast<void *>(i),
                              &trace_options_core_fops);
    }
    // A tracer selected before the directory could be made has no option files yet, so they are
    // created now, under the lock that also covers current_trace.
    mutex_lock(&trace_types_lock);
    trace_create_tracer_options(global_trace.current_trace);
    mutex_unlock(&trace_types_lock);
    return 0;
}
fs_initcall(tracer_init_debugfs);

} // extern "C"
