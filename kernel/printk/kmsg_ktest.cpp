// Readers of the log inside the kernel: crash dumpers (registration errors,
// reason filtering, line iteration and the backwards block window), a
// /dev/kmsg record with a dictionary, and the console-level actions of
// syslog raced from every CPU.
#include <tovra/ktest.h>
#include <tovra/kmsg_dump.h>
#include <tovra/syslog.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/fs.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>

namespace {

struct dump_result {
    int calls;
    enum kmsg_dump_reason reason;
    bool marker_line;           // get_line met the marker
    char first[512];            // the newest block
    size_t first_len;
    char second[512];           // the block before it
    size_t second_len;
    bool inactive_after;
};

dump_result result;

void test_dump(struct kmsg_dumper *d, enum kmsg_dump_reason reason)
{
    result.calls++;
    result.reason = reason;

    char line[256];
    size_t len;
    while (kmsg_dump_get_line(d, false, line, sizeof(line), &len))
        if (len && strnstr(line, "klog-dump-marker-2", len))
            result.marker_line = true;

    kmsg_dump_rewind(d);
    kmsg_dump_get_buffer(d, true, result.first, sizeof(result.first), &result.first_len);
    kmsg_dump_get_buffer(d, true, result.second, sizeof(result.second), &result.second_len);
}

void no_dump(struct kmsg_dumper *, enum kmsg_dump_reason)
{
    result.calls += 100;
}

// Blocks of every size over the newest records: each ends with the newest
// one whole, or is empty when not even that one fits.
struct block_result {
    int calls;
    size_t newest_len;          // the newest record as get_line gives it
    char newest[256];
    int bad_size;               // the first size that went wrong, or 0
    size_t bad_len;
    char bad[512];
};

block_result blocks;

// The text of a record's line past its "<N>[time] " prefix.
const char *line_body(const char *line)
{
    if (*line == '<')
        if (const char *p = strchr(line, '>'))
            line = p + 1;
    if (*line == '[')
        if (const char *p = strstr(line, "] "))
            line = p + 2;
    return line;
}

void block_dump(struct kmsg_dumper *d, enum kmsg_dump_reason)
{
    blocks.calls++;
    // The window starts four records before its end: every tail of it fits
    // the sizes below, whatever else the log holds.
    u64 seqs[4] = {};
    u32 idxs[4] = {};
    int n = 0;
    size_t len;
    char line[256];
    for (;;) {
        seqs[n % 4] = d->cur_seq;
        idxs[n % 4] = d->cur_idx;
        if (!kmsg_dump_get_line(d, true, line, sizeof(line) - 1, &len))
            break;
        line[len] = 0;
        memcpy(blocks.newest, line, len + 1);
        blocks.newest_len = len;
        n++;
    }
    if (n < 3 || !blocks.newest_len)
        return;
    const u64 start_seq = seqs[(n - 3) % 4];
    const u32 start_idx = idxs[(n - 3) % 4];
    const u64 end_seq = d->next_seq;
    const u32 end_idx = d->next_idx;
    const char *body = line_body(blocks.newest);
    const size_t body_len = strlen(body);

    static char block[512];
    for (size_t size = 1; size <= sizeof(block) && !blocks.bad_size; size++) {
        d->cur_seq = start_seq;
        d->cur_idx = start_idx;
        d->next_seq = end_seq;
        d->next_idx = end_idx;
        size_t got = 0;
        bool ok = kmsg_dump_get_buffer(d, true, block, size, &got);
        bool fits = size > blocks.newest_len;
        if (!ok || got >= size ||
            (fits ? got < body_len || memcmp(block + got - body_len, body, body_len)
                  : got != 0)) {
            blocks.bad_size = (int)size;
            blocks.bad_len = got;
            memcpy(blocks.bad, block, got < sizeof(blocks.bad) ? got : sizeof(blocks.bad) - 1);
            blocks.bad[got < sizeof(blocks.bad) ? got : sizeof(blocks.bad) - 1] = 0;
        }
    }
}

} // namespace

KTEST(kmsg, dumper_registration)
{
    struct kmsg_dumper none = {};
    KEXPECT_EQ(kmsg_dump_register(&none), -EINVAL, "no callback");

    struct kmsg_dumper d = {};
    d.dump = test_dump;
    KEXPECT_EQ(kmsg_dump_unregister(&d), -EINVAL, "not registered");
    KEXPECT_EQ(kmsg_dump_register(&d), 0);
    KEXPECT_EQ(kmsg_dump_register(&d), -EBUSY);
    KEXPECT_EQ(kmsg_dump_unregister(&d), 0);
    KEXPECT_EQ(kmsg_dump_unregister(&d), -EINVAL);

    char line[64];
    size_t len = 99;
    KEXPECT(!kmsg_dump_get_line(&d, false, line, sizeof(line), &len), "inactive");
    KEXPECT_EQ(len, 0u);
    KEXPECT(!kmsg_dump_get_buffer(&d, false, line, sizeof(line), &len));
}

KTEST(kmsg, dump_reasons_lines_and_blocks)
{
    struct kmsg_dumper d = {};
    d.dump = test_dump;
    struct kmsg_dumper panic_only = {};
    panic_only.dump = no_dump;
    panic_only.max_reason = KMSG_DUMP_PANIC;
    KASSERT(kmsg_dump_register(&d) == 0);
    KASSERT(kmsg_dump_register(&panic_only) == 0);

    printk(KERN_INFO "klog-dump-marker-1\n");
    printk(KERN_INFO "klog-dump-marker-2\n");
    printk(KERN_INFO "klog-dump-marker-3\n");

    memset(&result, 0, sizeof(result));
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT_EQ(result.calls, 1, "only the dumper whose limit allows an oops");
    KEXPECT_EQ(result.reason, KMSG_DUMP_OOPS);
    KEXPECT(result.marker_line);
    KEXPECT(!d.active, "active only during the call");

    // The newest block ends with the newest record; the next block is the
    // one before it, with no overlap.
    result.first[result.first_len < sizeof(result.first) ? result.first_len : 0] = 0;
    result.second[result.second_len < sizeof(result.second) ? result.second_len : 0] = 0;
    KEXPECT(result.first_len > 0 && result.first[0] == '<', "%s", result.first);
    KEXPECT(strstr(result.first, "klog-dump-marker-3\n") != nullptr, "%s", result.first);
    KEXPECT(result.first[result.first_len - 1] == '\n');
    KEXPECT(result.second_len > 0, "an earlier block");
    KEXPECT(strstr(result.second, "klog-dump-marker-3") == nullptr, "%s", result.second);

    // Shutdown reasons pass only with always_kmsg_dump.
    memset(&result, 0, sizeof(result));
    kmsg_dump(KMSG_DUMP_HALT);
    KEXPECT_EQ(result.calls, 0);
    always_kmsg_dump = true;
    kmsg_dump(KMSG_DUMP_HALT);
    always_kmsg_dump = false;
    KEXPECT_EQ(result.calls, 1);
    KEXPECT_EQ(result.reason, KMSG_DUMP_HALT);

    KEXPECT_EQ(kmsg_dump_unregister(&d), 0);
    KEXPECT_EQ(kmsg_dump_unregister(&panic_only), 0);
    memset(&result, 0, sizeof(result));
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT_EQ(result.calls, 0, "unregistered dumpers are not called");
}

KTEST(kmsg, devkmsg_record_with_dictionary)
{
    auto *file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
    KASSERT(file);
    file->f_flags = O_RDONLY | O_NONBLOCK;
    file->f_op = &kmsg_fops;
    KASSERT(kmsg_fops.open(nullptr, file) == 0);
    KEXPECT_EQ(kmsg_fops.llseek(file, 0, SEEK_END), 0);

    static const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
    printk_emit(0, 6, dict, sizeof(dict) - 1, "klog dict\\test\n");

    static char buf[512];
    loff_t pos = 0;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);      // the reads copy into this kernel buffer
    ssize_t n = kmsg_fops.read(file, as_user_ptr(buf), sizeof(buf) - 1, &pos);
    ssize_t again = kmsg_fops.read(file, as_user_ptr(buf + 500), 8, &pos);
    set_fs(old_fs);
    KASSERT(n > 0, "read gave %zd", n);
    buf[n] = 0;
    const char *text = strchr(buf, ';');
    KEXPECT(!strncmp(buf, "6,", 2), "%s", buf);
    KEXPECT(text && text[-1] == '-', "%s", buf);
    KEXPECT(text && !strcmp(text, ";klog dict\\x5ctest\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n"),
            "%s", buf);
    KEXPECT_EQ(again, -EAGAIN);

    KEXPECT_EQ(kmsg_fops.llseek(file, 1, SEEK_SET), -ESPIPE);
    KEXPECT_EQ(kmsg_fops.release(nullptr, file), 0);
    kfree(file);
}

KTEST(kmsg, a_block_of_any_size_keeps_the_newest_record)
{
    struct kmsg_dumper d = {};
    d.dump = block_dump;
    printk(KERN_INFO "klog-block-a\n");
    printk(KERN_INFO "klog-block-bb\n");
    printk(KERN_INFO "klog-block-ccc\n");
    memset(&blocks, 0, sizeof(blocks));
    KASSERT(kmsg_dump_register(&d) == 0);
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT_EQ(kmsg_dump_unregister(&d), 0);
    KASSERT(blocks.calls == 1 && blocks.newest_len, "calls %d", blocks.calls);
    KEXPECT(!blocks.bad_size, "size %d gave %zu bytes (newest: %s): %s", blocks.bad_size,
            blocks.bad_len, blocks.newest, blocks.bad);
}

extern "C" int saved_console_loglevel;

namespace {

struct level_race {
    struct completion done;
    int rounds;
};

// Console off and on again, as a log daemon does around its own output.
int console_off_on(void *data)
{
    auto *r = (struct level_race *)data;
    for (int i = 0; i < r->rounds; i++) {
        do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_PROC);
        do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_PROC);
    }
    complete(&r->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// The level saved by "off" is the one before any "off": an "off" on another
// CPU between the test for a saved level and the saving must not make the
// minimum the level that "on" restores, for good.
KTEST(syslog_smp, console_off_and_on_from_every_cpu_restore_the_level)
{
    static struct level_race r;
    struct task_struct *tasks[8];
    const int before = console_loglevel;
    const int min_level = minimum_console_loglevel;
    // The race needs two distinct levels to be seen.
    console_loglevel = min_level < 7 ? 7 : 8;
    const int level = console_loglevel;
    KASSERT(saved_console_loglevel == -1);

    init_completion(&r.done);
    r.rounds = 20000;
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int, int cpu) {
        return kthread_create(console_off_on, &r, "conlevel/%d", cpu);
    });
    KASSERT(n > 1, "threads: %d", n);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&r.done);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);

    int after = console_loglevel, saved = saved_console_loglevel;
    console_loglevel = before;
    saved_console_loglevel = -1;
    KEXPECT_EQ(after, level);
    KEXPECT_EQ(saved, -1);
}
