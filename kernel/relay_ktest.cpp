// Relay channels with their buffer files in debugfs, read back through a
// debugfs mount: dropping and overwriting when the reader lags, a reader
// that was lapped, refused sizes and too-large records, late files, mmap
// sizes, poll, the life of a buffer held open past the channel's close,
// splices over more than one lap and a channel opened while a CPU comes up.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/relay.h>
#include <tovra/debugfs.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/poll.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/string.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/splice.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>
#include "cpu_internal.h"

extern "C" int relay_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);

namespace {

constexpr const char *MNT = "/ktrelay";
constexpr size_t REC = 1000;    // four records fill a 4096-byte sub-buffer
struct dentry *dir;
int mapped, unmapped;

struct dentry *create_file(const char *filename, struct dentry *parent, umode_t mode,
                           struct rchan_buf *buf, int *is_global)
{
    return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

struct dentry *create_global_file(const char *filename, struct dentry *parent, umode_t mode,
                                  struct rchan_buf *buf, int *is_global)
{
    *is_global = 1;
    return create_file(filename, parent, mode, buf, is_global);
}

int removed;

int remove_file(struct dentry *d)
{
    removed++;
    debugfs_remove(d);
    return 0;
}

int overwrite(struct rchan_buf *buf, void *subbuf, void *prev, size_t prev_padding)
{
    return 1;
}

void on_mapped(struct rchan_buf *buf, struct file *f) { mapped++; }
void on_unmapped(struct rchan_buf *buf, struct file *f) { unmapped++; }

// The debugfs directory and its mount for a case's time.
struct relay_fixture {
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    relay_fixture() { dir = debugfs_create_dir("ktrelay", nullptr); }
    ~relay_fixture()
    {
        flush_delayed_fput();
        debugfs_remove_recursive(dir);
    }
    bool ok() const { return mnt.ok() && dir; }
};

// One record staging area per CPU: several CPUs write at once.
void write_record(struct rchan *chan, unsigned int seq)
{
    static char recs[NR_CPUS][REC];
    unsigned long flags;
    local_irq_save(flags);
    char *rec = recs[smp_processor_id()];
    rec[0] = (char)seq;
    rec[1] = (char)(seq >> 8);
    memset(rec + 2, 'a' + (int)(seq % 26), REC - 2);
    relay_write(chan, rec, REC);
    local_irq_restore(flags);
}

// The sequence numbers of the whole records in text (n bytes): their count,
// or -1 when a record is torn.
int records(const char *text, size_t n, unsigned int *seq, int max)
{
    if (n % REC)
        return -1;
    int k = 0;
    for (size_t off = 0; off < n && k < max; off += REC, k++) {
        unsigned int s = (unsigned char)text[off] | (unsigned char)text[off + 1] << 8;
        for (size_t i = 2; i < REC; i++)
            if (text[off + i] != (char)('a' + (int)(s % 26)))
                return -1;
        seq[k] = s;
    }
    return k;
}

// Reads what the open file gives until it reports nothing more.
ssize_t drain(struct file *f, loff_t *pos, char *buf, size_t size)
{
    ktest_fs::kernel_ds ds;
    size_t len = 0;
    ssize_t r;
    while (len < size && (r = vfs_read(f, as_user_ptr(buf + len), size - len, pos)) > 0)
        len += (size_t)r;
    return (ssize_t)len;
}

struct file *open_buf(const char *name)
{
    char path[64];
    snprintf(path, sizeof(path), "%s/ktrelay/%s", MNT, name);
    return filp_open(path, O_RDONLY, 0);
}

// The release runs now, before the case removes the files.
void close_file(struct file *f)
{
    filp_close(f, nullptr);
    flush_delayed_fput();
}

bool seq_run(const unsigned int *seq, int n, unsigned int first)
{
    for (int i = 0; i < n; i++)
        if (seq[i] != first + (unsigned int)i)
            return false;
    return true;
}

} // namespace

// Without overwriting, four full sub-buffers and no reader drop every later
// record until the reader takes them; reading on resumes where it stopped.
KTEST(relay, full_buffer_drops_until_read)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.create_buf_file = create_global_file;
    cb.remove_buf_file = remove_file;
    struct rchan *chan = relay_open("drop", dir, 4096, 4, &cb, nullptr);
    KASSERT(chan);
    KEXPECT_EQ(chan->alloc_size, 16384);
    for (unsigned int s = 0; s < 20; s++)
        write_record(chan, s);
    struct rchan_buf *rb = chan->buf[0];
    KEXPECT_EQ(rb->subbufs_produced, 4);
    KEXPECT_EQ(rb->offset, 4097, "marked full");
    KEXPECT_EQ(i_size_read(rb->dentry->d_inode), 16000);

    struct file *f = open_buf("drop0");
    KASSERT(!IS_ERR(f));
    auto *text = (char *)vmalloc(64 * 1024);
    unsigned int seq[64];
    loff_t pos = 0;
    ssize_t n = drain(f, &pos, text, 64 * 1024);
    KEXPECT_EQ(n, 16 * REC);
    int k = records(text, (size_t)n, seq, 64);
    KEXPECT_EQ(k, 16);
    KEXPECT(k == 16 && seq_run(seq, k, 0), "records out of order");
    KEXPECT_EQ(rb->subbufs_consumed, 4);

    // The next record starts a sub-buffer again; each read takes only what
    // is new, also from the sub-buffer being written.
    for (unsigned int s = 20; s < 23; s++) {
        write_record(chan, s);
        n = drain(f, &pos, text, 64 * 1024);
        KEXPECT_EQ(n, REC, "record %u", s);
        KEXPECT(records(text, (size_t)n, seq, 1) == 1 && seq[0] == s, "record %u", s);
    }
    KEXPECT_EQ(drain(f, &pos, text, 64 * 1024), 0);
    close_file(f);
    relay_close(chan);
    vfree(text);
}

// An overwriting channel keeps the newest sub-buffers: a reader the writer
// lapped starts at the oldest one still intact.
KTEST(relay, overwrite_lapped_reader)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.subbuf_start = overwrite;
    cb.create_buf_file = create_global_file;
    cb.remove_buf_file = remove_file;
    struct rchan *chan = relay_open("ring", dir, 4096, 4, &cb, nullptr);
    KASSERT(chan);
    for (unsigned int s = 0; s < 38; s++)
        write_record(chan, s);
    KEXPECT_EQ(chan->buf[0]->subbufs_produced, 9);

    struct file *f = open_buf("ring0");
    KASSERT(!IS_ERR(f));
    auto *text = (char *)vmalloc(64 * 1024);
    unsigned int seq[64];
    loff_t pos = 0;
    ssize_t n = drain(f, &pos, text, 64 * 1024);
    int k = records(text, (size_t)n, seq, 64);
    // Sub-buffers 6, 7 and 8 whole, then the two records of the current one.
    KEXPECT_EQ(k, 14, "read %zd bytes", n);
    KEXPECT(k == 14 && seq_run(seq, k, 24), "first %u", k > 0 ? seq[0] : 0);
    close_file(f);
    relay_close(chan);
    vfree(text);
}

// Sizes that cannot make a channel; a record larger than a sub-buffer is
// dropped, the next one still lands, and the close reports the drop.
KTEST(relay, bad_sizes_and_large_records)
{
    static const struct {
        size_t subbuf_size, n_subbufs;
    } refused[] = { { 0, 4 }, { 4096, 0 }, { 0x10000, 0x10000 }, { 0x80000000u, 2 } };
    for (const auto &r : refused)
        KEXPECT(!relay_open(nullptr, nullptr, r.subbuf_size, r.n_subbufs, nullptr, nullptr),
                "%zu x %zu", r.subbuf_size, r.n_subbufs);

    struct rchan *chan = relay_open(nullptr, nullptr, 100, 3, nullptr, nullptr);
    KASSERT(chan);
    KEXPECT_EQ(chan->alloc_size, 4096);
    relay_close(chan);

    chan = relay_open(nullptr, nullptr, 4096, 4, nullptr, nullptr);
    KASSERT(chan);
    static char big[5000];
    unsigned long flags;
    local_irq_save(flags);
    struct rchan_buf *rb = chan->buf[smp_processor_id()];
    relay_write(chan, big, sizeof(big));
    size_t after_big = rb->offset;
    write_record(chan, 7);
    size_t after_rec = rb->offset;
    local_irq_restore(flags);
    KEXPECT_EQ(after_big, 0);
    KEXPECT_EQ(after_rec, REC);
    KEXPECT_EQ(chan->last_toobig, 5000);
    ktest_console_capture cap;
    relay_close(chan);
    KEXPECT(cap.contains("relay: one or more items not logged [item size (5000) > sub-buffer size (4096)]"));
}

// A channel opened without files counts what it produced and hands it to
// the files made later; a second naming is refused.
KTEST(relay, late_files_keep_early_data)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.create_buf_file = create_file;
    cb.remove_buf_file = remove_file;
    struct rchan *chan = relay_open(nullptr, nullptr, 4096, 4, &cb, nullptr);
    KASSERT(chan);
    KEXPECT_EQ(relay_late_setup_files(nullptr, "late", dir), -EINVAL);
    KEXPECT_EQ(relay_late_setup_files(chan, nullptr, dir), -EINVAL);
    unsigned long flags;
    local_irq_save(flags);
    unsigned int cpu = smp_processor_id();
    for (unsigned int s = 0; s < 9; s++)
        write_record(chan, s);
    local_irq_restore(flags);
    KEXPECT_EQ(chan->buf[cpu]->early_bytes, 8000);
    KEXPECT_EQ(relay_late_setup_files(chan, "late", dir), 0);
    KEXPECT_EQ(relay_late_setup_files(chan, "again", dir), -EEXIST);
    KASSERT(chan->buf[cpu]->dentry);
    KEXPECT_EQ(i_size_read(chan->buf[cpu]->dentry->d_inode), 8000);

    char name[16];
    snprintf(name, sizeof(name), "late%u", cpu);
    struct file *f = open_buf(name);
    KASSERT(!IS_ERR(f));
    auto *text = (char *)vmalloc(16 * 1024);
    unsigned int seq[16];
    loff_t pos = 0;
    ssize_t n = drain(f, &pos, text, 16 * 1024);
    int k = records(text, (size_t)n, seq, 16);
    KEXPECT_EQ(k, 9);
    KEXPECT(k == 9 && seq_run(seq, k, 0));
    close_file(f);
    relay_close(chan);
    vfree(text);
}

// mmap takes exactly the buffer's size and tells the owner; poll reports
// data, then the channel's end; an open file keeps its buffer past close.
KTEST(relay, mmap_poll_and_close)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.create_buf_file = create_global_file;
    cb.remove_buf_file = remove_file;
    cb.buf_mapped = on_mapped;
    cb.buf_unmapped = on_unmapped;
    struct rchan *chan = relay_open("pm", dir, 4096, 4, &cb, nullptr);
    KASSERT(chan);
    struct file *f = open_buf("pm0");
    KASSERT(!IS_ERR(f));
    mapped = unmapped = 0;

    struct vm_area_struct vma = {};
    vma.vm_start = 0x40000000;
    vma.vm_end = vma.vm_start + 8192;
    vma.vm_file = f;
    KEXPECT_EQ(f->f_op->mmap(f, &vma), -EINVAL);
    vma.vm_end = vma.vm_start + 16384;
    KEXPECT_EQ(f->f_op->mmap(f, &vma), 0);
    KEXPECT_EQ(mapped, 1);
    KEXPECT(vma.vm_flags & VM_DONTEXPAND);
    struct vm_fault vmf = {};
    vmf.pgoff = 3;
    KEXPECT_EQ(vma.vm_ops->fault(&vma, &vmf), 0);
    KEXPECT(vmf.page == chan->buf[0]->page_array[3]);
    if (vmf.page)
        put_page(vmf.page);
    vmf.pgoff = 4;
    KEXPECT_EQ(vma.vm_ops->fault(&vma, &vmf), VM_FAULT_SIGBUS);
    vma.vm_ops->close(&vma);
    KEXPECT_EQ(unmapped, 1);

    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0);
    for (unsigned int s = 0; s < 5; s++)
        write_record(chan, s);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), POLLIN | POLLRDNORM);
    relay_reset(chan);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0, "after reset");
    loff_t pos = 0;
    static char text[REC];             // off the stack
    KEXPECT_EQ(drain(f, &pos, text, sizeof(text)), 0);

    relay_close(chan);
    // The file's reference keeps the buffer until it is closed.
    KEXPECT_EQ(f->f_op->poll(f, nullptr), POLLERR);
    close_file(f);
}

// Per-CPU buffers: each CPU's records land in its own file; a flush makes
// the partial sub-buffers readable; a CPU coming up gets its buffer.
KTEST(relay, per_cpu_buffers)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.create_buf_file = create_file;
    cb.remove_buf_file = remove_file;
    struct rchan *chan = relay_open("cpu", dir, 4096, 2, &cb, nullptr);
    KASSERT(chan);
    on_each_cpu([](void *info) { write_record((struct rchan *)info, smp_processor_id()); },
                chan, 1);
    relay_flush(chan);
    auto *text = (char *)vmalloc(8192);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KASSERT(chan->buf[cpu]);
        KEXPECT_EQ(chan->buf[cpu]->subbufs_produced, 1, "cpu %u", cpu);
        char name[16];
        snprintf(name, sizeof(name), "cpu%u", cpu);
        struct file *f = open_buf(name);
        KASSERT(!IS_ERR(f), "%s", name);
        loff_t pos = 0;
        unsigned int seq[2];
        ssize_t n = drain(f, &pos, text, 8192);
        KEXPECT(records(text, (size_t)n, seq, 2) == 1 && seq[0] == cpu, "%s: %zd bytes", name, n);
        close_file(f);
    }
    // A possible CPU that is not up: its buffer and file come with the
    // notification.
    unsigned int off = (unsigned int)nr_cpu_ids;
    for_each_possible_cpu(cpu)
        if (!cpu_online(cpu) && off == (unsigned int)nr_cpu_ids)
            off = cpu;
    if (off < (unsigned int)nr_cpu_ids) {
        KEXPECT(!chan->buf[off]);
        KEXPECT_EQ(relay_hotcpu_callback(nullptr, CPU_UP_PREPARE, (void *)(unsigned long)off),
                   NOTIFY_OK);
        KEXPECT(chan->buf[off] && chan->buf[off]->dentry);
    }
    relay_close(chan);
    vfree(text);
}

// Splice moves the finished sub-buffer's page without its padding; the
// pipe buffer's release counts the sub-buffer consumed. With nothing
// finished, a non-blocking splice is told to try again.
KTEST(relay, splice_moves_whole_subbuffers)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.create_buf_file = create_global_file;
    cb.remove_buf_file = remove_file;
    struct rchan *chan = relay_open("spl", dir, 4096, 4, &cb, nullptr);
    KASSERT(chan);
    struct rchan_buf *rb = chan->buf[0];
    for (unsigned int s = 0; s < 6; s++)
        write_record(chan, s);
    struct file *f = open_buf("spl0");
    KASSERT(!IS_ERR(f));
    struct pipe_inode_info *pipe = alloc_pipe_info();
    KASSERT(pipe);
    pipe->readers = 1;

    loff_t pos = 0;
    KEXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 65536, 0), 4000);
    KEXPECT_EQ(pos, 4096, "the padding is skipped");
    KEXPECT_EQ(pipe->nrbufs, 1);
    if (pipe->nrbufs == 1) {
        struct pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
        KEXPECT(pb->page == rb->page_array[0] && pb->offset == 0 && pb->len == 4000);
        unsigned int seq[4];
        KEXPECT(records((const char *)page_address(pb->page), pb->len, seq, 4) == 4 &&
                seq_run(seq, 4, 0), "the spliced bytes");
        KEXPECT_EQ(rb->subbufs_consumed, 0);
        pb->ops->release(pipe, pb);
        pb->ops = nullptr;
        pipe->nrbufs = 0;
        KEXPECT_EQ(rb->subbufs_consumed, 1, "release consumes the sub-buffer");
    }

    KEXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 65536, SPLICE_F_NONBLOCK), -EAGAIN);
    KEXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 65536, 0), 0);

    // Pages in the pipe keep the buffer past the channel's close.
    for (unsigned int s = 6; s < 9; s++)
        write_record(chan, s);
    KEXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 65536, 0), 4000);
    removed = 0;
    close_file(f);
    relay_close(chan);
    KEXPECT_EQ(removed, 0, "the buffer went while its pages sat in a pipe");
    if (pipe->nrbufs == 1) {
        struct pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
        unsigned int seq[4];
        KEXPECT(records((const char *)page_address(pb->page) + pb->offset, pb->len, seq, 4) == 4 &&
                seq_run(seq, 4, 4), "the second sub-buffer");
        pb->ops->release(pipe, pb);
        pb->ops = nullptr;
        pipe->nrbufs = 0;
    }
    KEXPECT_EQ(removed, 1);
    free_pipe_info(pipe);
}

namespace {

// Splices what the file gives into pipe and releases it again: the bytes.
ssize_t splice_and_release(struct file *f, loff_t *pos, struct pipe_inode_info *pipe,
                           unsigned int *seq, int *nrec)
{
    ssize_t r = f->f_op->splice_read(f, pos, pipe, 65536, 0);
    *nrec = 0;
    while (pipe->nrbufs) {
        struct pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
        if (*nrec >= 0) {
            int k = records((const char *)page_address(pb->page) + pb->offset, pb->len,
                            seq + *nrec, 8 - *nrec);
            *nrec = k < 0 ? -1 : *nrec + k;
        }
        pb->ops->release(pipe, pb);
        pb->ops = nullptr;
        pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
        pipe->nrbufs--;
    }
    return r;
}

} // namespace

// A splice position keeps growing past the end of the buffer: on the second
// lap the first sub-buffer is read with its own padding again.
KTEST(relay, splice_laps_the_buffer)
{
    relay_fixture fx;
    KASSERT(fx.ok());
    struct rchan_callbacks cb = {};
    cb.create_buf_file = create_global_file;
    cb.remove_buf_file = remove_file;
    struct rchan *chan = relay_open("lap", dir, 4096, 2, &cb, nullptr);
    KASSERT(chan);
    struct file *f = open_buf("lap0");
    KASSERT(!IS_ERR(f));
    struct pipe_inode_info *pipe = alloc_pipe_info();
    KASSERT(pipe);
    pipe->readers = 1;

    for (unsigned int s = 0; s < 8; s++)
        write_record(chan, s);
    relay_flush(chan);
    loff_t pos = 0;
    unsigned int seq[8];
    int n;
    KEXPECT_EQ(splice_and_release(f, &pos, pipe, seq, &n), 4000);
    KEXPECT(n == 4 && seq_run(seq, 4, 0));
    KEXPECT_EQ(splice_and_release(f, &pos, pipe, seq, &n), 4000);
    KEXPECT(n == 4 && seq_run(seq, 4, 4));
    KEXPECT_EQ(pos, 8192);

    // One record, then the sub-buffer ends: 3096 bytes of padding.
    write_record(chan, 8);
    relay_flush(chan);
    KEXPECT_EQ(splice_and_release(f, &pos, pipe, seq, &n), 1000);
    KEXPECT(n == 1 && seq[0] == 8, "%d records", n);
    KEXPECT_EQ(pos, 3 * 4096);

    // A read at that position past the buffer's end takes its place in the
    // buffer too: the next record, whole.
    write_record(chan, 9);
    relay_flush(chan);
    static char text[2 * REC];
    ssize_t got = drain(f, &pos, text, sizeof(text));
    KEXPECT_EQ(got, (ssize_t)REC);
    KEXPECT(got == (ssize_t)REC && records(text, REC, seq, 8) == 1 && seq[0] == 9,
            "%zd bytes read", got);

    close_file(f);
    relay_close(chan);
    free_pipe_info(pipe);
}


namespace {

struct opener {
    unsigned int cpu;
    struct rchan *chan;
    atomic_t done;
    struct task_struct *thread;
};
opener *coming;

int open_channel(void *arg)
{
    auto *o = (opener *)arg;
    o->chan = relay_open(nullptr, nullptr, 4096, 2, nullptr, nullptr);
    atomic_set(&o->done, 1);
    return wait_for_stop();
}

// After the relay callback gave the channels listed so far their buffers,
// and before the CPU is online: a channel opened now must still get one.
int open_while_coming_up(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    opener *o = coming;
    if ((action & ~CPU_TASKS_FROZEN) != CPU_UP_PREPARE || !o ||
        (unsigned int)(unsigned long)hcpu != o->cpu)
        return NOTIFY_OK;
    coming = nullptr;
    o->thread = kthread_run(open_channel, o, "relay-open");
    if (!IS_ERR(o->thread))
        locking_ktest::wait_until_blocked_on_or_done(o->thread, &cpu_hotplug.lock.lock, &o->done);
    return NOTIFY_OK;
}

struct notifier_block open_while_coming_up_nb = {
    .notifier_call = open_while_coming_up, .next = nullptr, .priority = -100,
};

} // namespace

KTEST(relay, channel_opened_while_a_cpu_comes_up)
{
    unsigned int cpu = locking_ktest::last_cpu_but_boot();
    if (cpu == (unsigned int)nr_cpu_ids)
        return;
    KASSERT(cpu_down(cpu) == 0);
    opener o = { cpu, nullptr, ATOMIC_INIT(0), nullptr };
    register_cpu_notifier(&open_while_coming_up_nb);
    coming = &o;
    KEXPECT_EQ(cpu_up(cpu), 0);
    coming = nullptr;
    unregister_cpu_notifier(&open_while_coming_up_nb);
    KASSERT(!IS_ERR_OR_NULL(o.thread));
    KEXPECT(sleep_until([&] { return atomic_read(&o.done) != 0; }, 60), "the open never ended");
    kthread_stop(o.thread);
    KASSERT(o.chan);
    KEXPECT(cpu_online(cpu));
    KEXPECT(o.chan->buf[cpu], "CPU %u online without a buffer", cpu);
    relay_close(o.chan);
}
