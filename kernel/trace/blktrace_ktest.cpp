// Block I/O tracing on the RAM test disk: the trace ioctls and their
// refusals, the relay records of a known I/O pattern (from every CPU at
// once), the category and sector filters, the block trace events' text,
// and the flag and command texts.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/blktrace_api.h>
#include <tovra/ftrace.h>
#include <tovra/trace.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/fs_file.h>
#include <tovra/genhd.h>
#include <tovra/elevator.h>
#include <tovra/blk-cgroup.h>
#include <tovra/cgroup.h>
#include <tovra/capability.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/sched.h>
#include <uapi/tovra/blkdev_ioctl.h>
#include "../../drivers/block/testblk_ktest.h"
#include "../../block/blk.h"
#include "../../security/cred_sandbox_ktest.h"

using namespace ktest_fs;

extern "C" struct blkcg_policy blkcg_policy_throtl;

namespace {

constexpr const char *DBG = "/ktblk";

struct traced_disk : opened_test_disk {
    mounted_fs fs{ DBG, "debugfs" };
    struct page *page = alloc_page(GFP_KERNEL);
    char name[BLKTRACE_BDEV_SIZE] = {};

    traced_disk() : opened_test_disk(test_disk_config(8192, TESTBLK_MODE_RQ)) {}
    ~traced_disk()
    {
        if (bdev)
            ioctl(BLKTRACETEARDOWN, nullptr);
        if (page)
            __free_page(page);
    }
    bool ok() const { return opened_test_disk::ok() && fs.ok() && page; }
    int ioctl(unsigned cmd, void *arg)
    {
        kernel_ds ds;
        return blk_trace_ioctl(bdev, cmd, user_ptr<void>((unsigned long)arg));
    }
    int setup(u16 mask = 0, u64 start = 0, u64 end = 0, u32 bufsize = 16384, u32 nr = 4)
    {
        struct blk_user_trace_setup b = {};
        b.act_mask = mask;
        b.buf_size = bufsize;
        b.buf_nr = nr;
        b.start_lba = start;
        b.end_lba = end;
        int r = ioctl(BLKTRACESETUP, &b);
        if (!r)
            memcpy(name, b.name, sizeof(name));
        return r;
    }
    // One page at sector; rw 0 reads, REQ_WRITE writes.
    int io(int rw, sector_t sector)
    {
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        if (!bio)
            return -ENOMEM;
        bio->bi_bdev = bdev;
        bio->bi_iter.bi_sector = sector;
        bio_add_page(bio, page, PAGE_SIZE, 0);
        int err = submit_bio_wait(rw, bio);
        bio_put(bio);
        return err;
    }
    dev_t devt() const { return disk_devt(dev->disk); }
};

// Every record of one CPU's relay file, read after the trace stopped.
struct cpu_records {
    char *buf = (char *)kmalloc(65536, GFP_KERNEL);
    ssize_t len = 0;

    cpu_records(const char *name, int cpu)
    {
        if (!buf)
            return;
        char path[96];
        snprintf(path, sizeof(path), "%s/block/%s/trace%d", DBG, name, cpu);
        struct file *f = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(f)) {
            len = PTR_ERR(f);
            return;
        }
        loff_t pos = 0;
        ssize_t r;
        {
            kernel_ds ds;
            while (len < 65536 && (r = vfs_read(f, as_user_ptr(buf + len), 65536 - len, &pos)) > 0)
                len += r;
        }
        filp_close(f, nullptr);
        flush_delayed_fput();
    }
    ~cpu_records() { kfree(buf); }
    // Calls fn(record, payload) for each; false when a record is torn.
    template <typename F> bool each(F fn) const
    {
        ssize_t off = 0;
        while (off + (ssize_t)sizeof(blk_io_trace) <= len) {
            struct blk_io_trace t;
            memcpy(&t, buf + off, sizeof(t));
            if (t.magic != (BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION))
                return false;
            off += sizeof(t);
            if (off + t.pdu_len > len)
                return false;
            fn(t, buf + off);
            off += t.pdu_len;
        }
        return off == len;
    }
};

// Tracing on, its buffers at their working size, and no options that change
// the text lines, whatever earlier cases left; put back at the end.
struct tracing_text {
    int was_on = tracing_is_on();
    int ok = tracing_update_buffers();
    char options[64];
    tracing_text()
    {
        tracing_on();
        snprintf(options, sizeof(options), "%s/tracing/trace_options", DBG);
        static const char *const plain[] = { "nobin\n", "noraw\n", "nohex\n", "noverbose\n",
                                             "context-info\n" };
        for (const char *o : plain)
            write_text(options, o);
    }
    ~tracing_text()
    {
        if (!was_on)
            tracing_off();
    }
};

} // namespace

// The ioctls' refusals: sizes of zero or past what a relay channel takes, a
// second setup, start, stop and teardown out of turn, an unknown command and
// a record that cannot be read.
KTEST(blktrace, ioctls_refuse_bad_input)
{
    traced_disk d;
    KASSERT(d.ok());
    struct size_case {
        u32 size, nr;
        int ret;
    };
    static const size_case sizes[] = {
        { 0, 4, -EINVAL },
        { 4096, 0, -EINVAL },
        { 0x40000000, 0x40000000, -EINVAL },
        // Too small for a message record; past the sub-buffer bound; a
        // channel per CPU larger than memory.
        { BLK_TRACE_MIN_SUBBUF - 1, 4, -EINVAL },
        { BLK_TRACE_MAX_SUBBUF + 1, 1, -EINVAL },
        { BLK_TRACE_MAX_SUBBUF, 0x10000, -EINVAL },
        { BLK_TRACE_MIN_SUBBUF, 2, 0 },
    };
    for (const size_case &c : sizes) {
        int r = d.setup(0, 0, 0, c.size, c.nr);
        KEXPECT_EQ(r, c.ret, "%u x %u", c.size, c.nr);
        if (!r)
            KEXPECT_EQ(d.ioctl(BLKTRACETEARDOWN, nullptr), 0);
    }
    KEXPECT_EQ(d.ioctl(BLKTRACESTART, nullptr), -EINVAL);
    KEXPECT_EQ(d.ioctl(BLKTRACESTOP, nullptr), -EINVAL);
    KEXPECT_EQ(d.ioctl(BLKTRACETEARDOWN, nullptr), -EINVAL);
    KEXPECT_EQ(d.ioctl(0x1277, nullptr), -ENOTTY);
    KEXPECT_EQ(blk_trace_ioctl(d.bdev, BLKTRACESETUP, user_ptr<void>(1)), -EFAULT);

    KASSERT(d.setup() == 0);
    KEXPECT(!strcmp(d.name, d.dev->disk->disk_name), "%s", d.name);
    KEXPECT_EQ(d.setup(), -EBUSY);
    KEXPECT_EQ(d.ioctl(BLKTRACESTOP, nullptr), -EINVAL);
    KEXPECT_EQ(d.ioctl(BLKTRACESTART, nullptr), 0);
    KEXPECT_EQ(d.ioctl(BLKTRACESTART, nullptr), -EINVAL);
    KEXPECT_EQ(d.ioctl(BLKTRACESTOP, nullptr), 0);
    KEXPECT_EQ(d.ioctl(BLKTRACESTOP, nullptr), -EINVAL);
    KEXPECT_EQ(d.ioctl(BLKTRACESTART, nullptr), 0);
    // Torn down while running: stopped and gone, directory and all.
    KEXPECT_EQ(d.ioctl(BLKTRACETEARDOWN, nullptr), 0);
    char path[96];
    snprintf(path, sizeof(path), "%s/block/%s/dropped", DBG, d.name);
    char text[16];
    KEXPECT_EQ(read_text(path, text, sizeof(text)), -ENOENT);
    KEXPECT_EQ(d.setup(), 0);
}

// A write of 8 sectors at 2048 and a read at 4096: queue, get-request,
// insert, issue and complete records with the sector, bytes, categories and
// the writer's pid, a process note naming it and a timestamp note; the
// message file and a scheduler switch add message notes; "dropped" reads 0.
KTEST(blktrace, records_of_known_io)
{
    traced_disk d;
    KASSERT(d.ok());
    KASSERT(d.setup() == 0);
    KASSERT(d.ioctl(BLKTRACESTART, nullptr) == 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 2048), 0);
    KEXPECT_EQ(d.io(0, 4096), 0);
    char path[96];
    snprintf(path, sizeof(path), "%s/block/%s/msg", DBG, d.name);
    KEXPECT_EQ(write_text(path, "hello"), 5);
    KEXPECT_EQ(elevator_change(bdev_get_queue(d.bdev), "deadline"), 0);
    char longmsg[130];
    memset(longmsg, 'x', sizeof(longmsg));
    KEXPECT_EQ(path_io(path, O_WRONLY, longmsg, 128), -EINVAL);
    KASSERT(d.ioctl(BLKTRACESTOP, nullptr) == 0);

    struct want {
        u32 action;             // code and the categories that must be set
        u64 sector;
        u32 bytes;
        bool my_pid;
        int seen;
    };
    const u32 W = BLK_TC_ACT(BLK_TC_WRITE | BLK_TC_SYNC), R = BLK_TC_ACT(BLK_TC_READ | BLK_TC_SYNC);
    want wants[] = {
        { BLK_TA_QUEUE | W, 2048, 4096, true, 0 },
        { BLK_TA_GETRQ | W, 2048, 4096, true, 0 },
        { BLK_TA_INSERT | W | BLK_TC_ACT(BLK_TC_FS), 2048, 4096, true, 0 },
        { BLK_TA_ISSUE | W | BLK_TC_ACT(BLK_TC_FS), 2048, 4096, false, 0 },
        { BLK_TA_COMPLETE | W | BLK_TC_ACT(BLK_TC_FS), 2048, 4096, false, 0 },
        { BLK_TA_QUEUE | R, 4096, 4096, true, 0 },
        { BLK_TA_COMPLETE | R | BLK_TC_ACT(BLK_TC_FS), 4096, 4096, false, 0 },
    };
    int process_notes = 0, stamps = 0, messages = 0, switches = 0, torn = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_records recs(d.name, cpu);
        KEXPECT(recs.len >= 0, "cpu %d: %d", cpu, (int)recs.len);
        torn += !recs.each([&](const blk_io_trace &t, const char *pdu) {
            KEXPECT_EQ(t.device, (u32)d.devt());
            KEXPECT_EQ(t.cpu, (u32)cpu);
            if (t.action == BLK_TN_PROCESS)
                process_notes += t.pid == (u32)current->pid && t.pdu_len == 16 &&
                                 !strncmp(pdu, current->comm, 16);
            stamps += t.action == BLK_TN_TIMESTAMP && t.pdu_len == 8;
            messages += t.action == BLK_TN_MESSAGE && t.pdu_len == 5 && !memcmp(pdu, "hello", 5);
            switches += t.action == BLK_TN_MESSAGE && t.pdu_len == 20 &&
                        !memcmp(pdu, "elv switch: deadline", 20);
            for (want &w : wants)
                if ((t.action & w.action) == w.action && (t.action & 0xffff) == (w.action & 0xffff) &&
                    t.sector == w.sector && t.bytes == w.bytes && !t.error &&
                    (!w.my_pid || t.pid == (u32)current->pid))
                    w.seen++;
        });
    }
    KEXPECT_EQ(torn, 0);
    for (const want &w : wants)
        KEXPECT_EQ(w.seen, 1, "action %#x sector %llu", w.action, (unsigned long long)w.sector);
    KEXPECT_EQ(process_notes, 1);
    KEXPECT_EQ(stamps, 1);
    KEXPECT_EQ(messages, 1);
    KEXPECT_EQ(switches, 1);
    snprintf(path, sizeof(path), "%s/block/%s/dropped", DBG, d.name);
    char text[16] = {};
    KEXPECT_EQ(read_text(path, text, sizeof(text)), 2);
    KEXPECT(!strcmp(text, "0\n"), "%s", text);
}

namespace {

struct child_io {
    traced_disk *d;
    int ret;
};

int read_in_child(void *arg)
{
    auto *c = (child_io *)arg;
    c->ret = c->d->io(0, 1024);
    return 0;
}

} // namespace

// A child forked after its parent was named in the running trace gets a
// process note of its own: the generation it was last named in is not its
// parent's.
KTEST(blktrace, forked_child_is_named_in_the_trace)
{
    traced_disk d;
    KASSERT(d.ok());
    KASSERT(d.setup() == 0);
    KASSERT(d.ioctl(BLKTRACESTART, nullptr) == 0);
    KEXPECT_EQ(d.io(0, 4096), 0);
    child_io c = { &d, -1 };
    pid_t pid = kernel_thread(read_in_child, &c, SIGCHLD);
    KASSERT(pid > 0, "pid=%d", pid);
    KEXPECT_EQ(sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), (long)pid);
    KEXPECT_EQ(c.ret, 0);
    KASSERT(d.ioctl(BLKTRACESTOP, nullptr) == 0);

    int parent_notes = 0, child_notes = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_records recs(d.name, cpu);
        KEXPECT(recs.len >= 0, "cpu %d: %d", cpu, (int)recs.len);
        recs.each([&](const blk_io_trace &t, const char *) {
            if (t.action != BLK_TN_PROCESS)
                return;
            parent_notes += t.pid == (u32)current->pid;
            child_notes += t.pid == (u32)pid;
        });
    }
    KEXPECT_EQ(parent_notes, 1);
    KEXPECT_EQ(child_notes, 1, "the child is named once");
}

// The category mask keeps completions only, the sector range [1000, 3000]
// only the I/O inside it.
KTEST(blktrace, mask_and_range_filter)
{
    traced_disk d;
    KASSERT(d.ok());
    KASSERT(d.setup(BLK_TC_COMPLETE, 1000, 3000) == 0);
    KASSERT(d.ioctl(BLKTRACESTART, nullptr) == 0);
    static const sector_t sectors[] = { 8, 1000, 2048, 3000, 3008, 6000 };
    for (sector_t s : sectors)
        KEXPECT_EQ(d.io(REQ_WRITE, s), 0);
    KASSERT(d.ioctl(BLKTRACESTOP, nullptr) == 0);
    int seen[ARRAY_SIZE(sectors)] = {};
    int others = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_records recs(d.name, cpu);
        KEXPECT(recs.each([&](const blk_io_trace &t, const char *) {
            if ((t.action & 0xffff) != __BLK_TA_COMPLETE || !(t.action >> 16 & BLK_TC_NOTIFY)) {
                bool matched = false;
                for (size_t i = 0; i < ARRAY_SIZE(sectors); i++)
                    if ((t.action & 0xffff) == __BLK_TA_COMPLETE && t.sector == sectors[i]) {
                        seen[i]++;
                        matched = true;
                    }
                others += !matched && !(t.action >> 16 & BLK_TC_NOTIFY);
            }
        }));
    }
    static const int want[] = { 0, 1, 1, 1, 0, 0 };
    for (size_t i = 0; i < ARRAY_SIZE(sectors); i++)
        KEXPECT_EQ(seen[i], want[i], "sector %llu", (unsigned long long)sectors[i]);
    KEXPECT_EQ(others, 0);
}

namespace {

struct cpu_writer {
    traced_disk *d;
    sector_t base;
    int err;
    struct completion done;
};

constexpr int kWrites = 16;

int cpu_writer_fn(void *arg)
{
    auto *w = (cpu_writer *)arg;
    for (int i = 0; i < kWrites && !w->err; i++)
        w->err = w->d->io(REQ_WRITE, w->base + 8 * (sector_t)i);
    complete(&w->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A writer bound to every CPU at once: each CPU's file holds only its own
// records, numbered 1, 2, 3 ... without a gap, and each writer's queue
// records are all in its CPU's file.
KTEST(blktrace, per_cpu_files_from_every_cpu)
{
    traced_disk d;
    KASSERT(d.ok());
    KASSERT(d.setup(0, 0, 0, 65536, 2) == 0);
    KASSERT(d.ioctl(BLKTRACESTART, nullptr) == 0);
    static cpu_writer writers[NR_CPUS];
    struct task_struct *tasks[NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [&](int i, int cpu) {
        writers[i].d = &d;
        writers[i].base = 256 * (sector_t)cpu;
        writers[i].err = 0;
        init_completion(&writers[i].done);
        return kthread_create(cpu_writer_fn, &writers[i], "ktblk/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    // A thread stopped before it ran would never run its function.
    for (int i = 0; i < n; i++) {
        wait_for_completion(&writers[i].done);
        kthread_stop(tasks[i]);
    }
    KASSERT(d.ioctl(BLKTRACESTOP, nullptr) == 0);
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(writers[i].err, 0);
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_records recs(d.name, cpu);
        u32 next = 1;
        int gaps = 0, mine = 0, wrong_cpu = 0;
        bool whole = recs.each([&](const blk_io_trace &t, const char *) {
            wrong_cpu += t.cpu != (u32)cpu;
            if (t.action >> 16 & BLK_TC_NOTIFY)
                return;
            gaps += t.sequence != next;
            next = t.sequence + 1;
            mine += (t.action & 0xffff) == __BLK_TA_QUEUE && t.sector >= 256 * (u64)cpu &&
                    t.sector < 256 * (u64)cpu + 8 * kWrites;
        });
        KEXPECT(whole, "cpu %d", cpu);
        KEXPECT_EQ(gaps, 0, "cpu %d", cpu);
        KEXPECT_EQ(wrong_cpu, 0, "cpu %d", cpu);
        KEXPECT_EQ(mine, kWrites, "cpu %d", cpu);
    }
}

// The block events' text lines for the same write and read.
KTEST(blktrace, block_event_lines)
{
    traced_disk d;
    KASSERT(d.ok());
    tracing_text tt;
    KASSERT(tt.ok == 0);
    char set_event[64];
    snprintf(set_event, sizeof(set_event), "%s/tracing/set_event", DBG);
    char trace[64];
    snprintf(trace, sizeof(trace), "%s/tracing/trace", DBG);
    KASSERT(path_io(trace, O_WRONLY | O_TRUNC, const_cast<char *>(""), 0) == 0);
    KASSERT(write_text(set_event, "block:*\n") > 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 2048), 0);
    KEXPECT_EQ(d.io(0, 4096), 0);
    KASSERT(path_io(set_event, O_WRONLY | O_TRUNC, const_cast<char *>(""), 0) == 0);

    char *text = (char *)kmalloc(65536, GFP_KERNEL);
    KASSERT(text);
    ssize_t r = path_io(trace, O_RDONLY, text, 65535);
    text[r > 0 ? r : 0] = '\0';
    unsigned ma = MAJOR(d.devt()), mi = MINOR(d.devt());
    static char lines[6][96];
    snprintf(lines[0], 96, "block_bio_queue: %u,%u WS 2048 + 8 [%s]\n", ma, mi, current->comm);
    snprintf(lines[1], 96, "block_getrq: %u,%u WS 2048 + 8 [%s]\n", ma, mi, current->comm);
    snprintf(lines[2], 96, "block_rq_insert: %u,%u WS 0 () 2048 + 8 [%s]\n", ma, mi, current->comm);
    snprintf(lines[3], 96, "block_rq_issue: %u,%u WS 0 () 2048 + 8 [", ma, mi);
    snprintf(lines[4], 96, "block_rq_complete: %u,%u WS () 2048 + 8 [0]\n", ma, mi);
    snprintf(lines[5], 96, "block_rq_complete: %u,%u RS () 4096 + 8 [0]\n", ma, mi);
    for (const char *l : lines)
        KEXPECT(strstr(text, l), "missing %s in %.300s", l, text);
    kfree(text);
}

// The flag letters of request flags and the dump of packet commands: one
// trailing zero and " .." stand for the zeros at the end.
KTEST(blktrace, flag_and_command_text)
{
    struct rwbs_case {
        u64 rw;
        int bytes;
        const char *text;
    };
    static const rwbs_case rwbs[] = {
        { 0, 0, "N" },
        { 0, 512, "R" },
        { REQ_WRITE | REQ_SYNC, 4096, "WS" },
        { REQ_FLUSH | REQ_WRITE | REQ_FUA, 0, "FWF" },
        { REQ_DISCARD | REQ_SECURE, 4096, "DE" },
        { REQ_WRITE | REQ_DISCARD, 4096, "W" },
        { REQ_RAHEAD | REQ_META, 4096, "RAM" },
        { REQ_FLUSH | REQ_WRITE | REQ_FUA | REQ_RAHEAD | REQ_SYNC | REQ_META | REQ_SECURE, 1,
          "FWFASME" },
    };
    for (const rwbs_case &c : rwbs) {
        char text[RWBS_LEN + 1];
        memset(text, '#', sizeof(text));
        blk_fill_rwbs(text, c.rw, c.bytes);
        KEXPECT(!strcmp(text, c.text), "%#llx: %s", (unsigned long long)c.rw, text);
    }

    struct cmd_case {
        int type;
        unsigned char bytes[BLK_MAX_CDB];
        unsigned short len;
        const char *text;
    };
    static const cmd_case cmds[] = {
        { REQ_TYPE_BLOCK_PC, { 0x12, 1, 2, 0, 0, 0, 0, 0 }, 8, "12 01 02 00 .." },
        { REQ_TYPE_BLOCK_PC, { 0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0 }, 10, "28 00 00 00 10 00 00 00 08 00" },
        { REQ_TYPE_BLOCK_PC, { 0, 0, 0, 0, 0, 0 }, 6, "00 .." },
        { REQ_TYPE_BLOCK_PC, { 0xa0, 0xb1 }, 2, "a0 b1" },
        { REQ_TYPE_FS, { 0x12, 1 }, 2, "" },
    };
    static struct request rq;
    for (const cmd_case &c : cmds) {
        memset(&rq, 0, sizeof(rq));
        rq.cmd_type = (enum rq_cmd_type_bits)c.type;
        memcpy(rq.__cmd, c.bytes, sizeof(c.bytes));
        rq.cmd = rq.__cmd;
        rq.cmd_len = c.len;
        char text[3 * BLK_MAX_CDB + 1];
        memset(text, '#', sizeof(text));
        blk_dump_cmd(text, &rq);
        KEXPECT(!strcmp(text, c.text), "want %s got %s", c.text, text);
    }
}

// With the "blk" tracer current, a trace that was set up (started or not)
// writes into the tracing buffer: the short lines of the write and its
// completion, a message, and with "blk_classic" the header and the lines
// with device, CPU, time and pid instead of the generic prefix; a marker
// written among them prints as a marker in both forms.
KTEST(blktrace, blk_tracer_lines)
{
    traced_disk d;
    KASSERT(d.ok());
    tracing_text tt;
    KASSERT(tt.ok == 0);
    char tracer[64], trace[64], options[64], msg[96];
    snprintf(tracer, sizeof(tracer), "%s/tracing/current_tracer", DBG);
    snprintf(trace, sizeof(trace), "%s/tracing/trace", DBG);
    snprintf(options, sizeof(options), "%s/tracing/trace_options", DBG);
    KASSERT(d.setup() == 0);
    snprintf(msg, sizeof(msg), "%s/block/%s/msg", DBG, d.name);
    KASSERT(write_text(tracer, "blk\n") > 0);
    KASSERT(path_io(trace, O_WRONLY | O_TRUNC, const_cast<char *>(""), 0) == 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 2048), 0);
    // Started too: its time note stays out of the tracer's buffer.
    KEXPECT_EQ(d.ioctl(BLKTRACESTART, nullptr), 0);
    KEXPECT_EQ(write_text(msg, "hello"), 5);

    char *text = (char *)kmalloc(65536, GFP_KERNEL);
    KASSERT(text);
    auto read_trace = [&]() {
        ssize_t r = path_io(trace, O_RDONLY, text, 65535);
        text[r > 0 ? r : 0] = '\0';
    };
    read_trace();
    unsigned ma = MAJOR(d.devt()), mi = MINOR(d.devt());
    static char lines[4][96];
    snprintf(lines[0], 96, "%3u,%-3u  Q  WS 2048 + 8 [%s]\n", ma, mi, current->comm);
    snprintf(lines[1], 96, "%3u,%-3u  I  WS 2048 + 8 [%s]\n", ma, mi, current->comm);
    snprintf(lines[2], 96, "%3u,%-3u  C  WS 2048 + 8 [0]\n", ma, mi);
    snprintf(lines[3], 96, "%3u,%-3u  m   N hello\n", ma, mi);
    for (const char *l : lines)
        KEXPECT(strstr(text, l), "missing %s in %.300s", l, text);
    // Only messages among the notes: a time note would print as a queue line.
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%3u,%-3u  Q   N [", ma, mi);
    KEXPECT(!strstr(text, "Unknown action") && !strstr(text, stamp), "%.200s", text);

    // A marker among the block records keeps its own text in classic mode.
    char marker[64];
    snprintf(marker, sizeof(marker), "%s/tracing/trace_marker", DBG);
    KASSERT(write_text(marker, "not-a-block-record") > 0);
    KASSERT(write_text(options, "blk_classic\n") > 0);
    read_trace();
    KEXPECT(strstr(text, "# DEV   CPU TIMESTAMP     PID ACT FLG\n#  |     |     |           |   |   |\n"));
    KEXPECT(strstr(text, "not-a-block-record\n") && !strstr(text, "Unknown action"), "%.600s",
            text);
    char head[32];
    snprintf(head, sizeof(head), "\n%3u,%-3u ", ma, mi);
    char tail[64];
    snprintf(tail, sizeof(tail), " %5u  Q  WS 2048 + 8 [%s]\n", (unsigned)current->pid, current->comm);
    const char *at = strstr(text, tail);
    KEXPECT(at, "missing %s", tail);
    // Device, CPU and "seconds.nanoseconds" come first on the classic line.
    if (at) {
        const char *line = at;
        while (line > text && line[-1] != '\n')
            line--;
        KEXPECT(!strncmp(line - 1, head, strlen(head)), "%.60s", line);
        const char *dot = strchr(line, '.');
        KEXPECT(dot && dot < at && at - dot == 10, "%.60s", line);
    }
    write_text(options, "noblk_classic\n");
    write_text(tracer, "nop\n");
    kfree(text);
}

// Without CAP_SYS_ADMIN none of the four commands acts: no trace is made,
// and another's trace is neither started, stopped nor torn down.
KTEST(blktrace, trace_ioctls_need_sys_admin)
{
    traced_disk d;
    KASSERT(d.ok());
    auto no_admin = [](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_ADMIN); };
    {
        cred_sandbox sandbox(no_admin);
        KASSERT(sandbox.ok());
        KEXPECT_EQ(d.setup(), -EPERM);
    }
    KEXPECT(!READ_ONCE(bdev_get_queue(d.bdev)->blk_trace));
    KASSERT(d.setup() == 0);
    {
        cred_sandbox sandbox(no_admin);
        KASSERT(sandbox.ok());
        static const unsigned cmds[] = { BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN };
        for (unsigned cmd : cmds)
            KEXPECT_EQ(d.ioctl(cmd, nullptr), -EPERM, "%#x", cmd);
    }
    KEXPECT_EQ(d.ioctl(BLKTRACESTART, nullptr), 0);
    KEXPECT_EQ(d.ioctl(BLKTRACESTOP, nullptr), 0);
}

namespace {

struct open_file {
    struct file *f;
    open_file(const char *path, int flags) : f(filp_open(path, flags, 0)) {}
    ~open_file()
    {
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        flush_delayed_fput();
    }
    bool ok() const { return !IS_ERR(f); }
    ssize_t read(char *buf, size_t n)
    {
        kernel_ds ds;
        loff_t pos = 0;
        ssize_t r = vfs_read(f, as_user_ptr(buf), n - 1, &pos);
        buf[r > 0 ? r : 0] = '\0';
        return r;
    }
    ssize_t write(const char *text)
    {
        kernel_ds ds;
        loff_t pos = 0;
        return vfs_write(f, as_user_ptr(text), strlen(text), &pos);
    }
};

} // namespace

// "dropped" and "msg" opened before teardown: the dropped count still reads
// as it was, a message is refused and lands in no trace, the new trace made
// meanwhile keeps its own files; the "blk" tracer is current throughout, so
// a message written into the old trace would show.
KTEST(blktrace, files_held_open_across_teardown)
{
    traced_disk d;
    KASSERT(d.ok());
    tracing_text tt;
    KASSERT(tt.ok == 0);
    // Two small sub-buffers: the writes below overflow them.
    KASSERT(d.setup(0, 0, 0, 4096, 2) == 0);
    char path[96];
    snprintf(path, sizeof(path), "%s/block/%s/dropped", DBG, d.name);
    open_file dropped(path, O_RDONLY);
    snprintf(path, sizeof(path), "%s/block/%s/msg", DBG, d.name);
    open_file msg(path, O_WRONLY);
    KASSERT(dropped.ok() && msg.ok());
    // Without their references the reads below would reach freed memory,
    // which only a poisoning boot would show.
    struct blk_trace *bt = READ_ONCE(bdev_get_queue(d.bdev)->blk_trace);
    KEXPECT_EQ(atomic_read(&bt->ref.refcount), 3, "the queue's and the two files'");
    KASSERT(d.ioctl(BLKTRACESTART, nullptr) == 0);
    for (int i = 0; i < 64; i++)
        KASSERT(d.io(REQ_WRITE, (sector_t)i * 8) == 0);
    KASSERT(d.ioctl(BLKTRACESTOP, nullptr) == 0);
    char before[16], after[16];
    KASSERT(dropped.read(before, sizeof(before)) > 0);
    KEXPECT(strcmp(before, "0\n"), "nothing dropped");

    KASSERT(d.ioctl(BLKTRACETEARDOWN, nullptr) == 0);
    char tracer[64], trace[64];
    snprintf(tracer, sizeof(tracer), "%s/tracing/current_tracer", DBG);
    snprintf(trace, sizeof(trace), "%s/tracing/trace", DBG);
    KASSERT(write_text(tracer, "blk\n") > 0);
    KASSERT(path_io(trace, O_WRONLY | O_TRUNC, const_cast<char *>(""), 0) == 0);
    KEXPECT_EQ(dropped.read(after, sizeof(after)), (ssize_t)strlen(before));
    KEXPECT(!strcmp(before, after), "%s then %s", before, after);
    KEXPECT_EQ(msg.write("stale"), -ENODEV);
    KEXPECT_EQ(read_text(path, after, sizeof(after)), -ENOENT);

    // The new trace may take the old one's memory: the old files must not.
    KASSERT(d.setup() == 0);
    KEXPECT_EQ(msg.write("stale"), -ENODEV);
    KEXPECT_EQ(dropped.read(after, sizeof(after)), (ssize_t)strlen(before));
    KEXPECT(!strcmp(before, after), "%s then %s", before, after);
    {
        open_file fresh(path, O_WRONLY);
        KASSERT(fresh.ok());
        KEXPECT_EQ(fresh.write("fresh"), 5);
    }
    char *text = (char *)kmalloc(8192, GFP_KERNEL);
    KASSERT(text);
    ssize_t r = path_io(trace, O_RDONLY, text, 8191);
    text[r > 0 ? r : 0] = '\0';
    KEXPECT(strstr(text, "N fresh\n") && !strstr(text, "stale"), "%.300s", text);
    kfree(text);
    write_text(tracer, "nop\n");
}

namespace {

void tear_down_queue_trace(struct request_queue *q)
{
    blk_trace_shutdown(q);
}

} // namespace

// A teardown between a scheduler switch and its note: the note goes into
// no trace. The "blk" tracer is current and "msg" is held open, so the old
// trace's memory stays and a note written into it would show; a message
// written before the teardown shows that such notes reach the text.
KTEST(blktrace, scheduler_switch_note_after_teardown)
{
    traced_disk d;
    KASSERT(d.ok());
    tracing_text tt;
    KASSERT(tt.ok == 0);
    struct request_queue *q = bdev_get_queue(d.bdev);
    char was[ELV_NAME_MAX];
    strlcpy(was, q->elevator->type->elevator_name, sizeof(was));
    const char *other = strcmp(was, "noop") ? "noop" : "deadline";
    KASSERT(d.setup() == 0);
    char path[96], tracer[64], trace[64];
    snprintf(path, sizeof(path), "%s/block/%s/msg", DBG, d.name);
    open_file msg(path, O_WRONLY);
    KASSERT(msg.ok());
    snprintf(tracer, sizeof(tracer), "%s/tracing/current_tracer", DBG);
    snprintf(trace, sizeof(trace), "%s/tracing/trace", DBG);
    KASSERT(write_text(tracer, "blk\n") > 0);
    KASSERT(path_io(trace, O_WRONLY | O_TRUNC, const_cast<char *>(""), 0) == 0);
    KEXPECT_EQ(msg.write("before"), 6);

    elv_detail::switch_note_pause = { current, tear_down_queue_trace };
    KEXPECT_EQ(elevator_change(q, other), 0);
    KEXPECT(!READ_ONCE(elv_detail::switch_note_pause.task), "the switch passed the point");
    elv_detail::switch_note_pause.task = nullptr;
    KEXPECT(!READ_ONCE(q->blk_trace));

    char *text = (char *)kmalloc(8192, GFP_KERNEL);
    KASSERT(text);
    ssize_t r = path_io(trace, O_RDONLY, text, 8191);
    text[r > 0 ? r : 0] = '\0';
    KEXPECT(strstr(text, "N before\n") && !strstr(text, "elv switch"), "%.300s", text);
    kfree(text);
    write_text(tracer, "nop\n");
    KEXPECT_EQ(elevator_change(q, was), 0);
}

namespace {

constexpr const char *SYS = "/ktblksys_trace";

struct sysfs_disk : traced_disk {
    mounted_fs sys{ SYS, "sysfs" };
    char path[128];
    bool ok() const { return traced_disk::ok() && sys.ok(); }
    const char *attr(const char *name)
    {
        snprintf(path, sizeof(path), "%s/block/%s/trace/%s", SYS, dev->disk->disk_name, name);
        return path;
    }
    ssize_t show(const char *name, char *buf, size_t n) { return read_text(attr(name), buf, n); }
    ssize_t store(const char *name, const char *text) { return write_text(attr(name), text); }
};

} // namespace

// The attributes make and drop a trace without a channel, and set its mask,
// pid and sector range: names and hex for the mask (a name made of hex
// digits is a name), decimal for the rest.
KTEST(blktrace, sysfs_trace_attributes)
{
    sysfs_disk d;
    KASSERT(d.ok());
    struct request_queue *q = bdev_get_queue(d.bdev);
    char buf[128];
    KEXPECT_EQ(d.show("enable", buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "0\n"), "%s", buf);
    static const char *const others[] = { "act_mask", "pid", "start_lba", "end_lba" };
    for (const char *a : others) {
        KEXPECT(d.show(a, buf, sizeof(buf)) > 0 && !strcmp(buf, "disabled\n"), "%s: %s", a, buf);
        KEXPECT_EQ(d.store(a, "12x"), -EINVAL, "%s", a);
    }
    KEXPECT_EQ(d.store("enable", "0"), -EINVAL);
    KEXPECT(!READ_ONCE(q->blk_trace));

    struct mask_case {
        const char *in;
        int ret;
        const char *shown;
    };
    static const mask_case masks[] = {
        { "read,WRITE", 10, "read,write\n" },
        { "0x3", 3, "read,write\n" },
        { "3\n", 2, "read,write\n" },
        { "fs", 2, "fs\n" },
        { " flush, ,Fua\n", 13, "flush,fua\n" },
        { "ahead,discard,drv_data", 22, "ahead,discard,drv_data\n" },
        { "ffff", 4, "read,write,flush,sync,queue,requeue,issue,complete,fs,pc,ahead,meta,"
                     "discard,drv_data,fua\n" },
        { "foo", -EINVAL, nullptr },
        { "read,foo", -EINVAL, nullptr },
    };
    // The first store makes the trace.
    for (const mask_case &c : masks) {
        KEXPECT_EQ(d.store("act_mask", c.in), c.ret, "%s", c.in);
        if (c.shown) {
            KEXPECT(d.show("act_mask", buf, sizeof(buf)) > 0 && !strcmp(buf, c.shown), "%s: %s",
                    c.in, buf);
        }
    }
    KEXPECT(d.show("enable", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"), "%s", buf);
    KEXPECT_EQ(d.store("enable", "1"), -EBUSY);
    KEXPECT_EQ(d.setup(), -EBUSY);
    KEXPECT_EQ(d.store("pid", "4242\n"), 5);
    KEXPECT(d.show("pid", buf, sizeof(buf)) > 0 && !strcmp(buf, "4242\n"), "%s", buf);
    KEXPECT_EQ(d.store("pid", "0"), 1);
    KEXPECT_EQ(d.store("start_lba", "2048"), 4);
    KEXPECT_EQ(d.store("end_lba", "2100"), 4);
    KEXPECT(d.show("end_lba", buf, sizeof(buf)) > 0 && !strcmp(buf, "2100\n"), "%s", buf);
    // A record passes with any one of its categories in the mask.
    KEXPECT_EQ(d.store("act_mask", "write\n"), 6);

    // Such a trace records only while the "blk" tracer is current, in the
    // range and categories set above.
    tracing_text tt;
    KASSERT(tt.ok == 0);
    char tracer[64], trace[64];
    snprintf(tracer, sizeof(tracer), "%s/tracing/current_tracer", DBG);
    snprintf(trace, sizeof(trace), "%s/tracing/trace", DBG);
    KEXPECT_EQ(d.io(REQ_WRITE, 2048), 0);
    KASSERT(write_text(tracer, "blk\n") > 0);
    KASSERT(path_io(trace, O_WRONLY | O_TRUNC, const_cast<char *>(""), 0) == 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 2056), 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 4096), 0);
    KEXPECT_EQ(d.io(0, 2064), 0);
    char *text = (char *)kmalloc(16384, GFP_KERNEL);
    KASSERT(text);
    ssize_t r = path_io(trace, O_RDONLY, text, 16383);
    text[r > 0 ? r : 0] = '\0';
    unsigned ma = MAJOR(d.devt()), mi = MINOR(d.devt());
    char want[96];
    snprintf(want, sizeof(want), "%3u,%-3u  Q  WS 2056 + 8 [%s]\n", ma, mi, current->comm);
    KEXPECT(strstr(text, want), "missing %s in %.400s", want, text);
    snprintf(want, sizeof(want), "%3u,%-3u  C  WS 2056 + 8 [0]\n", ma, mi);
    KEXPECT(strstr(text, want), "missing %s in %.400s", want, text);
    // Outside the range, a read, before the tracer.
    static const char *const absent[] = { " 4096 + 8", " 2064 + 8", " 2048 + 8" };
    for (const char *a : absent)
        KEXPECT(!strstr(text, a), "%s in %.400s", a, text);
    kfree(text);
    write_text(tracer, "nop\n");

    KEXPECT_EQ(d.store("enable", "0"), 1);
    KEXPECT(!READ_ONCE(q->blk_trace));
    KEXPECT(d.show("enable", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"), "%s", buf);
    KEXPECT_EQ(d.store("enable", "1"), 1);
    KEXPECT(d.show("act_mask", buf, sizeof(buf)) > 0 && !strcmp(buf, masks[6].shown), "%s", buf);
    KEXPECT_EQ(d.store("enable", "0"), 1);
    // The probe count came back to where it was: an ioctl trace works.
    KEXPECT_EQ(d.setup(), 0);
}

namespace {

struct cftype *throttle_file(const char *name)
{
    for (struct cftype *cft = blkcg_policy_throtl.cftypes; cft->name[0]; cft++)
        if (!strcmp(cft->name, name))
            return cft;
    return nullptr;
}

} // namespace

// Schedulers and throttling write their notes into a running trace: cfq's
// of a sync queue name its process, throttling's the group's cgroup path.
KTEST(blktrace, scheduler_and_throttle_notes)
{
    traced_disk d;
    KASSERT(d.ok());
    struct request_queue *q = bdev_get_queue(d.bdev);
    char was[ELV_NAME_MAX];
    strlcpy(was, q->elevator->type->elevator_name, sizeof(was));
    KASSERT(elevator_change(q, "cfq") == 0);
    struct cftype *limit = throttle_file("throttle.write_iops_device");
    KASSERT(limit && limit->write_string);
    KASSERT(d.setup() == 0);
    KASSERT(d.ioctl(BLKTRACESTART, nullptr) == 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 2048), 0);
    char line[64];
    snprintf(line, sizeof(line), "%u:%u 100000", MAJOR(d.devt()), MINOR(d.devt()));
    KEXPECT_EQ(limit->write_string(&blkcg_root.css, limit, line), 0);
    KEXPECT_EQ(d.io(REQ_WRITE, 4096), 0);
    snprintf(line, sizeof(line), "%u:%u 0", MAJOR(d.devt()), MINOR(d.devt()));
    KEXPECT_EQ(limit->write_string(&blkcg_root.css, limit, line), 0);
    KASSERT(d.ioctl(BLKTRACESTOP, nullptr) == 0);

    char insert[48];
    int n = snprintf(insert, sizeof(insert), "cfq%dS insert_request", current->pid);
    static const char limit_note[] = "throtl / limit change rbps=";
    int inserts = 0, limits = 0, torn = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_records recs(d.name, cpu);
        torn += !recs.each([&](const blk_io_trace &t, const char *pdu) {
            if (t.action != BLK_TN_MESSAGE)
                return;
            inserts += t.pdu_len == n && !memcmp(pdu, insert, n);
            limits += t.pdu_len > sizeof(limit_note) - 1 &&
                      !memcmp(pdu, limit_note, sizeof(limit_note) - 1);
        });
    }
    KEXPECT_EQ(torn, 0);
    KEXPECT_EQ(inserts, 2, "%s", insert);
    KEXPECT_EQ(limits, 2);
    KEXPECT_EQ(elevator_change(q, was), 0);
}

namespace {

// Threads that share one disk's trace: two set it up, start, stop and tear
// it down through a partition each, one reads and sets its sysfs attributes.
struct trace_racer {
    struct block_device *bdev;      // a partition, or null for the sysfs one
    sysfs_disk *d;
    int rounds;
    int unexpected;
    atomic_t *done;
    atomic_t *progress;
};

constexpr int kRaceRounds = 200;

int ioctl_racer_fn(void *arg)
{
    auto *r = (trace_racer *)arg;
    for (int i = 0; i < r->rounds; i++) {
        struct blk_user_trace_setup b = {};
        b.buf_size = 4096;
        b.buf_nr = 2;
        kernel_ds ds;
        static const unsigned cmds[] = { BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN };
        int ret = blk_trace_ioctl(r->bdev, BLKTRACESETUP, user_ptr<void>((unsigned long)&b));
        r->unexpected += ret && ret != -EBUSY;
        for (unsigned cmd : cmds) {
            ret = blk_trace_ioctl(r->bdev, cmd, user_ptr<void>());
            r->unexpected += ret && ret != -EINVAL;
        }
        atomic_inc(r->progress);
    }
    atomic_inc(r->done);
    return locking_ktest::wait_for_stop();
}

int sysfs_racer_fn(void *arg)
{
    auto *r = (trace_racer *)arg;
    static const char *const shown[] = { "enable", "act_mask", "pid", "start_lba", "end_lba" };
    char buf[128];
    for (int i = 0; i < r->rounds; i++) {
        for (const char *a : shown)
            r->unexpected += r->d->show(a, buf, sizeof(buf)) <= 0;
        ssize_t ret = r->d->store(i & 1 ? "enable" : "act_mask", i & 1 ? "0" : "read");
        r->unexpected += ret < 0 && ret != -EINVAL && ret != -EBUSY;
        atomic_inc(r->progress);
    }
    atomic_inc(r->done);
    return locking_ktest::wait_for_stop();
}

struct opened_part {
    struct block_device *bdev = nullptr;
    explicit opened_part(struct gendisk *disk, int partno)
    {
        struct hd_struct *part = disk_get_part(disk, partno);
        if (!part)
            return;
        struct block_device *b = blkdev_get_by_dev(part_devt(part), FMODE_READ | FMODE_WRITE, nullptr);
        put_device(part_to_dev(part));
        if (!IS_ERR(b))
            bdev = b;
    }
    ~opened_part()
    {
        if (bdev)
            blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    }
};

// A disk whose trace runs from construction to destruction, on the debugfs
// instance another fixture mounted.
struct kept_trace : opened_test_disk {
    int ret = -ENODEV;
    kept_trace() : opened_test_disk(test_disk_config(8192, TESTBLK_MODE_RQ))
    {
        if (!opened_test_disk::ok())
            return;
        struct blk_user_trace_setup b = {};
        b.buf_size = 4096;
        b.buf_nr = 2;
        kernel_ds ds;
        ret = blk_trace_ioctl(bdev, BLKTRACESETUP, user_ptr<void>((unsigned long)&b));
    }
    ~kept_trace()
    {
        kernel_ds ds;
        if (!ret)
            blk_trace_ioctl(bdev, BLKTRACETEARDOWN, user_ptr<void>());
    }
    bool ok() const { return opened_test_disk::ok() && !ret; }
};

} // namespace

// The trace is the queue's, which the partitions share: set-up and teardown
// through two partitions at once, beside a sysfs reader and writer of the
// whole disk's attributes, from different CPUs, never meet a trace freed
// under them, and leave the queue without one.
KTEST(blktrace, partitions_and_sysfs_race_on_the_queues_trace)
{
    sysfs_disk d;
    KASSERT(d.ok());
    {
        struct blkpg_partition bp = {};
        struct blkpg_ioctl_arg a = {};
        a.op = BLKPG_ADD_PARTITION;
        a.data = (u32)(unsigned long)&bp;
        for (int pno = 1; pno <= 2; pno++) {
            bp.pno = pno;
            bp.start = (s64)pno * 2048 * 512;
            bp.length = 1024 * 512;
            kernel_ds ds;
            KASSERT(blkdev_ioctl(d.bdev, FMODE_READ | FMODE_WRITE, BLKPG, (unsigned long)&a) == 0,
                    "p%d", pno);
        }
    }
    opened_part p1(d.dev->disk, 1), p2(d.dev->disk, 2);
    KASSERT(p1.bdev && p2.bdev);
    struct request_queue *q = bdev_get_queue(d.bdev);
    KEXPECT_EQ(bdev_get_queue(p1.bdev), q);
    // Another disk traced throughout, as on a machine where any disk is:
    // the block trace points stay registered, so the raced set-ups and
    // teardowns patch no code. Each patched site waits for every CPU four
    // times, and with halted CPUs on a loaded host 400 rounds of that took
    // minutes.
    kept_trace other;
    KASSERT(other.ok());
    atomic_t done = ATOMIC_INIT(0), progress = ATOMIC_INIT(0);
    static trace_racer racers[3];
    racers[0] = { p1.bdev, &d, kRaceRounds, 0, &done, &progress };
    racers[1] = { p2.bdev, &d, kRaceRounds, 0, &done, &progress };
    racers[2] = { nullptr, &d, kRaceRounds, 0, &done, &progress };
    struct task_struct *tasks[3];
    int cpus = (int)num_online_cpus();
    for (int i = 0; i < 3; i++) {
        tasks[i] = kthread_create(i < 2 ? ioctl_racer_fn : sysfs_racer_fn, &racers[i], "ktblkrace/%d", i);
        KASSERT(!IS_ERR(tasks[i]));
        kthread_bind(tasks[i], (unsigned)(i % cpus));
    }
    locking_ktest::wake_all(tasks, 3);
    KEXPECT(sleep_until_done(&done, 3, &progress), "%d of 3 done", atomic_read(&done));
    for (int i = 0; i < 3; i++)
        kthread_stop(tasks[i]);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(racers[i].unexpected, 0, "racer %d", i);
    // Whatever was left is the queue's one trace: one teardown removes it.
    kernel_ds ds;
    int ret = blk_trace_ioctl(d.bdev, BLKTRACETEARDOWN, user_ptr<void>());
    KEXPECT(ret == 0 || ret == -EINVAL, "%d", ret);
    KEXPECT(!READ_ONCE(q->blk_trace));
    // A fresh trace works through a partition afterwards.
    struct blk_user_trace_setup b = {};
    b.buf_size = 4096;
    b.buf_nr = 2;
    KEXPECT_EQ(blk_trace_ioctl(p1.bdev, BLKTRACESETUP, user_ptr<void>((unsigned long)&b)), 0);
    KEXPECT_EQ(blk_trace_ioctl(p2.bdev, BLKTRACESTART, user_ptr<void>()), 0);
    KEXPECT_EQ(blk_trace_ioctl(p2.bdev, BLKTRACETEARDOWN, user_ptr<void>()), 0);
}
