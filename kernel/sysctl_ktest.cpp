// Sysctl handlers and registry: the numeric parsers and their bounds, the
// ulong skip rule, strings, bitmaps, jiffies conversions, taint; the
// registry's refusals and messages, nested tables, and unregistration
// waiting for a reader. Files are reached through the namespace's proc mount.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sysctl.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/completion.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/delay.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/readdir.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/pid_namespace.h>
#include <tovra/poll.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/kstrtox.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include "ktest/kernel_sysctl.h"
#include "../fs/proc/sysctl_internal.h"

namespace {

// Kernel buffers pass as user buffers for the lifetime of the object.
struct kernel_buffers {
    // This initializer runs before the constructor body, so fs holds the limit from before
    // KERNEL_DS. Nested objects therefore restore in reverse order, on early returns too.
    mm_segment_t fs = get_fs();
    kernel_buffers() { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(fs); }
};

// The length passed leaves out the terminating NUL, and *len comes back as the handler set it,
// which is the number of bytes consumed. pos is taken by value, so the position the handler moves
// to is lost; a write in several pieces has to call the handler itself.
int write_text(struct ctl_table *t, const char *text, size_t *len, loff_t pos = 0)
{
    kernel_buffers kb;
    *len = strlen(text);
    return t->proc_handler(t, 1, as_user_ptr((void *)text), len, &pos);
}

// The text read at pos, NUL-terminated, in out (size bytes of room).
int read_text(struct ctl_table *t, char *out, size_t size, loff_t pos = 0)
{
    kernel_buffers kb;
    // One byte is held back for the NUL, so a size of 4 lets the handler put out at most 3
    // characters.
    size_t len = size - 1;
    int err = t->proc_handler(t, 0, as_user_ptr((void *)out), &len, &pos);
    // After an error len says nothing about the buffer, so the text becomes empty and callers can
    // still compare or print it.
    out[err ? 0 : len] = 0;
    return err;
}

// extra1 and extra2 hold pointers, so the bounds must be objects and not constants.
int zero = 0, hundred = 100;

} // namespace

// Writes each text to a single int bounded by 0 and 100. Accepted texts may have leading blanks
// and a hex or octal prefix; a refused one must leave the variable as it was.
KTEST(sysctl, intvec_minmax_parses_and_bounds)
{
    struct ctl_table t = { .procname = "v", .maxlen = sizeof(int), .mode = 0644,
                           .proc_handler = proc_dointvec_minmax, .extra1 = &zero,
                           .extra2 = &hundred };
    // The consumed count includes separators: "5\n" takes both bytes, and "1 2 3" takes the digit
    // and the blank after it, leaving "2 3" to the caller.
    const struct {
        const char *text;
        int ret;
        int value;      // after the write; 7 when refused
        size_t len;     // consumed, when it succeeded
    } cases[] = {
        { "5\n", 0, 5, 2 },
        { "  42", 0, 42, 4 },
        { "0x10", 0, 16, 4 },
        { "010", 0, 8, 3 },
        { "1 2 3", 0, 1, 2 },           // one element: the rest is left over
        { "5x", -EINVAL, 7, 0 },
        { "   ", -EINVAL, 7, 0 },
        { "-", -EINVAL, 7, 0 },
        { "x5", -EINVAL, 7, 0 },
        { "101", -EINVAL, 7, 0 },
        { "-1", -EINVAL, 7, 0 },
        { "99999999999999999999999", -EINVAL, 7, 0 },
        { "4294967296", -EINVAL, 7, 0 },        // past unsigned long: never wraps
        { "4294967301", -EINVAL, 7, 0 },        // would wrap to 5
    };
    for (const auto &c : cases) {
        // Each case starts from 7, which is within the bounds and is not the result of any
        // accepted text, so a refused write that still stored something shows up.
        int v = 7;
        t.data = &v;
        size_t len;
        int ret = write_text(&t, c.text, &len);
        KEXPECT_EQ(ret, c.ret, "write '%s'", c.text);
        KEXPECT_EQ(v, c.value, "write '%s'", c.text);
        // The count is compared only after success; the zeros in the refused rows are fillers.
        if (!c.ret)
            KEXPECT_EQ(len, c.len, "bytes consumed by '%s'", c.text);
    }
}

// An int array is printed with tabs between the values and a newline after the last. The output
// exists only at position 0, so a program that reads until it gets nothing stops after one round.
KTEST(sysctl, intvec_reads_whole_at_zero_only)
{
    int v[2] = { -5, 2147483647 };
    struct ctl_table t = { .procname = "v", .data = v, .maxlen = sizeof(v), .mode = 0644,
                           .proc_handler = proc_dointvec };
    char buf[64];
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "-5\t2147483647\n") == 0, "read '%s'", buf);
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf), 1), 0);
    KEXPECT(buf[0] == 0, "a read at position 1 gives nothing: '%s'", buf);
    // Three bytes are available here, just enough for "-5" and the tab; the second number is
    // dropped.
    KEXPECT_EQ(read_text(&t, buf, 4), 0);
    KEXPECT(strcmp(buf, "-5\t") == 0, "output cut at the length: '%s'", buf);

    size_t len;
    // The magnitude 2147483648 fits an int only with the minus sign. The same digits without it
    // are refused below, and v[0] keeps INT_MIN.
    KEXPECT_EQ(write_text(&t, "-2147483648 9", &len), 0);
    KEXPECT(v[0] == INT_MIN && v[1] == 9, "%d %d", v[0], v[1]);
    KEXPECT_EQ(write_text(&t, "2147483648", &len), -EINVAL, "int overflow is refused");
    KEXPECT_EQ(v[0], INT_MIN);
}

// Unlike the int handler, this one does not fail on a value out of bounds: the write succeeds and
// the element concerned keeps its old value.
KTEST(sysctl, ulongvec_skips_refused_values)
{
    unsigned long v[3] = { 7, 7, 7 };
    unsigned long lo = 1, hi = 10;
    struct ctl_table t = { .procname = "v", .data = v, .maxlen = sizeof(v), .mode = 0644,
                           .proc_handler = proc_doulongvec_minmax, .extra1 = &lo,
                           .extra2 = &hi };
    size_t len;
    // A skipped value still uses up its element: 0 is below 1 and 11 is above 10, so v[0] and v[2]
    // stay 7 while 5 goes to v[1], not to v[0].
    KEXPECT_EQ(write_text(&t, "0 5 11", &len), 0);
    KEXPECT(v[0] == 7 && v[1] == 5 && v[2] == 7, "%lu %lu %lu", v[0], v[1], v[2]);
    KEXPECT_EQ(write_text(&t, "-3 4", &len), 0, "a negative value is skipped too");
    KEXPECT(v[0] == 7 && v[1] == 4, "%lu %lu", v[0], v[1]);
    // Elements without a value in the text are left alone: v[1] keeps the 4 from the write before
    // and v[2] its first 7.
    KEXPECT_EQ(write_text(&t, "3\n", &len), 0, "fewer values than elements, then a newline");
    KEXPECT(v[0] == 3 && v[1] == 4 && len == 2, "%lu %lu len %zu", v[0], v[1], len);
    char buf[64];
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "3\t4\t7\n") == 0, "read '%s'", buf);

    unsigned long j = 0;
    // This table has no extra1 or extra2, so the write of 1000 is not bounded. 1000 ms is one
    // second, which is HZ jiffies, and the read converts back.
    struct ctl_table ms = { .procname = "ms", .data = &j, .maxlen = sizeof(j), .mode = 0644,
                            .proc_handler = proc_doulongvec_ms_jiffies_minmax };
    KEXPECT_EQ(write_text(&ms, "1000", &len), 0);
    KEXPECT_EQ(j, (unsigned long)HZ, "milliseconds stored as jiffies");
    KEXPECT_EQ(read_text(&ms, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "1000\n") == 0, "read '%s'", buf);
}

// Each handler stores jiffies but speaks its own unit. Every case writes a number, checks the
// stored jiffies and reads it back through the same handler, so a conversion wrong in one
// direction only is noticed.
KTEST(sysctl, jiffies_conversions)
{
    int v = 0;
    struct ctl_table t = { .procname = "v", .data = &v, .maxlen = sizeof(v), .mode = 0644 };
    char buf[32];
    size_t len;
    const struct {
        proc_handler *h;
        const char *text;
        int stored;
        const char *reads;
    } cases[] = {
        { proc_dointvec_jiffies, "2", 2 * HZ, "2\n" },
        { proc_dointvec_jiffies, "-3", -3 * HZ, "-3\n" },
        { proc_dointvec_ms_jiffies, "100", HZ / 10, "100\n" },
        { proc_dointvec_userhz_jiffies, "100", HZ, "100\n" },
    };
    for (const auto &c : cases) {
        // The cases share one table and one variable; only the handler changes.
        t.proc_handler = c.h;
        KEXPECT_EQ(write_text(&t, c.text, &len), 0, "'%s'", c.text);
        KEXPECT_EQ(v, c.stored, "'%s'", c.text);
        KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
        KEXPECT(strcmp(buf, c.reads) == 0, "'%s' reads '%s'", c.text, buf);
    }
    t.proc_handler = proc_dointvec_jiffies;
    // A value that neither refused write could produce, so the check after the first one shows
    // that nothing was stored.
    v = 1;
    // With HZ at 250 this is the first count that does not fit: 8589935 * 250 = 2147483750, above
    // INT_MAX (2147483647), while 8589934 * 250 = 2147483500 still fits.
    KEXPECT_EQ(write_text(&t, "8589935", &len), -EINVAL, "seconds past INT_MAX jiffies");
    KEXPECT_EQ(v, 1);
    t.proc_handler = proc_dointvec_ms_jiffies;
    // The sign is refused for milliseconds, although the seconds handler took -3 above.
    KEXPECT_EQ(write_text(&t, "-5", &len), -EINVAL, "no negative milliseconds");
}

// Covers where a string ends on a write (newline or a full buffer) and how the position counts: a
// read honours it, a write ignores it.
KTEST(sysctl, strings)
{
    char s[8] = "old";
    struct ctl_table t = { .procname = "s", .data = s, .maxlen = sizeof(s), .mode = 0644,
                           .proc_handler = proc_dostring };
    size_t len;
    // The string stops at the newline, yet all 11 bytes count as consumed, so the caller does not
    // send "world" as a second write that would replace "hello".
    KEXPECT_EQ(write_text(&t, "hello\nworld", &len), 0);
    KEXPECT(strcmp(s, "hello") == 0 && len == 11, "'%s' len %zu", s, len);
    // Ten characters meet a buffer of 8: seven are kept and the last byte is the NUL. The write
    // succeeds all the same.
    KEXPECT_EQ(write_text(&t, "abcdefghij", &len), 0);
    KEXPECT(strcmp(s, "abcdefg") == 0, "cut to maxlen - 1: '%s'", s);
    char buf[32];
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "abcdefg\n") == 0, "'%s'", buf);
    // Strings, unlike int arrays, can be read from a position inside them: skipping 3 of "abcdefg"
    // leaves "defg", and the newline is added after it.
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf), 3), 0);
    KEXPECT(strcmp(buf, "defg\n") == 0, "from position 3: '%s'", buf);
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf), 20), 0);
    KEXPECT(buf[0] == 0, "past the end: '%s'", buf);
    KEXPECT_EQ(write_text(&t, "x", &len, 5), 0);
    KEXPECT(strcmp(s, "x") == 0, "a write replaces the whole string at any position");
}

// A bitmap is written and read as a list of numbers and ranges. A write at position 0 replaces the
// old bits; one at a later position adds to them.
KTEST(sysctl, large_bitmap_ranges)
{
    unsigned long bits = 0;
    unsigned long *bitmap = &bits;
    // data points to the pointer to the bitmap, not to the bitmap, and maxlen counts bits, not
    // bytes: 8 allows the numbers 0 to 7.
    struct ctl_table t = { .procname = "b", .data = &bitmap, .maxlen = 8, .mode = 0644,
                           .proc_handler = proc_do_large_bitmap };
    size_t len;
    char buf[32];
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "\n") == 0, "empty: '%s'", buf);
    // Bits 1, 2, 3 and 5 give 2 + 4 + 8 + 32 = 46, which is 0x2e.
    KEXPECT_EQ(write_text(&t, "1-3,5\n", &len), 0);
    KEXPECT_EQ(bits, 0x2eUL);
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "1-3,5\n") == 0, "'%s'", buf);
    // Reversed, out of range (8 is one past the last bit), signed, wrongly separated, unfinished
    // and doubled ranges. "1;2" and "2-3-4" begin with valid input, so the unchanged bitmap also
    // shows that no half-parsed list is applied.
    const char *bad[] = { "3-1", "8", "1-8", "-1", "1;2", "1-", "2-3-4" };
    for (const char *b : bad) {
        KEXPECT_EQ(write_text(&t, b, &len), -EINVAL, "'%s'", b);
        KEXPECT_EQ(bits, 0x2eUL, "'%s' leaves the bitmap", b);
    }
    // Bit 7 is 0x80, and 0x2e | 0x80 = 0xae.
    KEXPECT_EQ(write_text(&t, "7", &len, 6), 0, "a later piece of one write");
    KEXPECT_EQ(bits, 0xaeUL, "ORed in");
    // Bits 0 and 7 give 0x81; 1, 2, 3 and 5 from the earlier writes are gone.
    KEXPECT_EQ(write_text(&t, "0,7", &len), 0);
    KEXPECT_EQ(bits, 0x81UL, "replaced at position 0");
}

// A list longer than one write's page goes in pieces, as write(2) would
// pass the rest after a short count: a number the page cuts in two must
// not be taken as two numbers, nor the rest of the list be lost.
KTEST(sysctl, large_bitmap_long_list_in_pieces)
{
    constexpr unsigned int nbits = 2048;
    // The bitmap and the text are static because 9000 bytes are too much for a kernel stack.
    static unsigned long bits[BITS_TO_LONGS(nbits)];
    unsigned long *bitmap = bits;
    struct ctl_table t = { .procname = "b", .data = &bitmap, .maxlen = nbits, .mode = 0644,
                           .proc_handler = proc_do_large_bitmap };
    // The list is 8898 bytes long: 18 for the one-digit numbers with their commas, 270 for two
    // digits, 3600 for three, 5000 for 1000 to 1999, and 10 for the last range.
    constexpr size_t room = 9000;
    static char text[room];
    // "1,2,...,1999,2000-2047\n": the page ends inside "1041".
    size_t total = 0;
    for (unsigned int i = 1; i < 2000; i++)
        total += (size_t)snprintf(text + total, room - total, "%u,", i);
    total += (size_t)snprintf(text + total, room - total, "2000-2047\n");
    // A text within one page would never be cut, and the case would prove nothing. snprintf
    // returns the length it wanted, so a text that did not fit shows as total reaching room.
    KASSERT(total > PAGE_SIZE && total < room);

    // All bits start set. The list does not name bit 0, so finding it clear later proves that the
    // old contents were dropped.
    bitmap_fill(bits, nbits);
    // One position runs through all the calls: the handler advances it, so only the first piece is
    // at 0 and replaces the bitmap. write_text would start each piece at its own copy.
    loff_t pos = 0;
    size_t done = 0;
    unsigned int pieces = 0;
    {
        kernel_buffers kb;
        // The limit of 8 ends the loop if the handler keeps taking only a few bytes. With
        // 4096-byte pages three pieces are enough; the first ends after "1040,", at byte 4093.
        while (done < total && pieces < 8) {
            // Each call offers all that is left, and len comes back as the part taken, so the next
            // piece starts at the first number not yet parsed.
            size_t len = total - done;
            int err = proc_do_large_bitmap(&t, 1, as_user_ptr((void *)(text + done)), &len,
                                           &pos);
            KEXPECT_EQ(err, 0, "piece at %zu", done);
            if (err || !len)
                break;
            KEXPECT(len < PAGE_SIZE, "a piece is what one page held: %zu", len);
            done += len;
            pieces++;
        }
    }
    KEXPECT_EQ(done, total);
    KEXPECT_EQ((loff_t)done, pos);
    KEXPECT(!test_bit(0, bits), "the first piece replaced the old bitmap");
    // If "1041" were taken as two numbers, its halves would hit bits already in the list and bit
    // 1041 would be missing, so the weight would fall short of 2047.
    KEXPECT_EQ((unsigned int)bitmap_weight(bits, nbits), nbits - 1, "bits 1 to 2047, nothing else");
    char buf[32];
    KEXPECT_EQ(read_text(&t, buf, sizeof(buf)), 0);
    KEXPECT(strcmp(buf, "1-2047\n") == 0, "'%s'", buf);
}

// Writes to the taint entry are ORed into tainted_mask: 4096 sets bit 12, and 0 changes nothing.
KTEST(sysctl, taint_only_adds)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    // The mask is global and a write through the handler cannot clear a bit, so the old value is
    // put back by direct assignment at the end.
    unsigned long saved = tainted_mask;
    struct ctl_table t = { .procname = "tainted", .maxlen = sizeof(long), .mode = 0644,
                           .proc_handler = proc_taint };
    size_t len;
    KEXPECT_EQ(write_text(&t, "4096", &len), 0);
    KEXPECT(tainted_mask & (1UL << 12), "bit 12 set");
    KEXPECT_EQ(write_text(&t, "0", &len), 0);
    KEXPECT(tainted_mask & (1UL << 12), "writing 0 leaves it set");
    tainted_mask = saved;
}

// ---- The registry, seen through the namespace's proc mount ----

namespace {

// Looks names up from the root of the proc mount, so paths start with "sys/". The mount is
// borrowed from the pid namespace; no reference is taken or dropped here.
struct proc_mount {
    // The namespace's own internal mount.
    struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
    bool ok() const { return !IS_ERR_OR_NULL(mnt); }
    struct file *open(const char *name, int flags)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (err)
            return static_cast<struct file *>(ERR_PTR(err));
        // The open file takes its own reference to the path, so the one from the lookup is dropped
        // whether the open worked or not.
        struct file *f = dentry_open(&path, flags, current_cred());
        path_put(&path);
        return f;
    }
    // Returns 0 when the name is found and a negative error otherwise, so it must not be used as a
    // truth value.
    int exists(const char *name)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (!err)
            path_put(&path);
        return err;
    }
};

// The position is local: every call reads from the start and leaves the file's own position alone,
// so one open file can be read again later.
ssize_t file_read(struct file *f, char *buf, size_t size)
{
    kernel_buffers kb;
    loff_t pos = 0;
    ssize_t n = vfs_read(f, as_user_ptr(buf), size - 1, &pos);
    // An error or an empty read gives an empty string, and n still tells the caller which.
    buf[n > 0 ? n : 0] = 0;
    return n;
}

// The tables end with an empty entry, which is where registration stops counting.
int reg_a = 11, reg_b = 22;
struct ctl_table reg_table[] = {
    { .procname = "a", .data = &reg_a, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_dointvec },
    { .procname = "b", .data = &reg_b, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_dointvec },
    {},
};
// Shares only the name "b" with reg_table, so registering both in one directory must collide.
struct ctl_table dup_table[] = {
    { .procname = "b", .data = &reg_b, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_dointvec },
    {},
};

} // namespace

// The second registration must fail as a whole and report the full name, while the first table
// stays readable until it is unregistered.
KTEST(sysctl, duplicates_are_refused_and_the_first_stays)
{
    proc_mount pm;
    KASSERT(pm.ok());
    struct ctl_table_header *h = register_sysctl("ktest_sysctl", reg_table);
    KASSERT(h != nullptr);
    {
        ktest_console_capture cap;
        KEXPECT(register_sysctl("ktest_sysctl", dup_table) == nullptr);
        KEXPECT(cap.contains("sysctl duplicate entry: /ktest_sysctl//b"), "%s", cap.finish());
    }
    struct file *f = pm.open("sys/ktest_sysctl/b", O_RDONLY);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    char buf[32];
    KEXPECT_EQ(file_read(f, buf, sizeof(buf)), 3L);
    KEXPECT(strcmp(buf, "22\n") == 0, "'%s'", buf);
    fput(f);
    // The directory's dentry goes only once no child is in use.
    flush_delayed_fput();
    KEXPECT_EQ(pm.exists("sys/ktest_sysctl/a"), 0);
    unregister_sysctl_table(h);
    KEXPECT_EQ(pm.exists("sys/ktest_sysctl/a"), -ENOENT);
    KEXPECT_EQ(pm.exists("sys/ktest_sysctl"), -ENOENT, "the directory went with its table");
}

KTEST(sysctl, table_checks_report_every_entry)
{
    // Each entry has one fault: execute bits in the mode, no data, no maxlen, no handler. The
    // messages for all four must come from the one call, so the check goes on after the first
    // fault.
    struct ctl_table bad[] = {
        { .procname = "m", .data = &reg_a, .maxlen = sizeof(int), .mode = 0755,
          .proc_handler = proc_dointvec },
        { .procname = "d", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
        { .procname = "l", .data = &reg_a, .mode = 0644, .proc_handler = proc_dointvec },
        { .procname = "h", .data = &reg_a, .maxlen = sizeof(int), .mode = 0644 },
        {},
    };
    ktest_console_capture cap;
    KEXPECT(register_sysctl("ktest_bad", bad) == nullptr);
    KEXPECT(cap.contains("sysctl table check failed: ktest_bad/m bogus .mode 0755"), "mode");
    KEXPECT(cap.contains("ktest_bad/d No data"), "data");
    KEXPECT(cap.contains("ktest_bad/l No maxlen"), "maxlen");
    KEXPECT(cap.contains("ktest_bad/h No proc_handler"), "%s", cap.finish());
}

KTEST(sysctl, paths_and_nested_tables)
{
    proc_mount pm;
    KASSERT(pm.ok());
    // The leading, doubled and trailing slashes reduce to the directories ktest_path and sub.
    struct ctl_table_header *h = register_sysctl("/ktest_path//sub/", reg_table);
    KASSERT(h != nullptr);
    KEXPECT_EQ(pm.exists("sys/ktest_path/sub/a"), 0, "empty components are skipped");
    {
        ktest_console_capture cap;
        // "a" is a file of the table above and cannot hold "x"; the -20 in the message is
        // -ENOTDIR.
        KEXPECT(register_sysctl("ktest_path/sub/a/x", dup_table) == nullptr);
        KEXPECT(cap.contains("sysctl could not get directory: /ktest_path/sub//a -20"), "%s",
                cap.finish());
    }
    unregister_sysctl_table(h);

    // The arrays are written from the inside out because child points to the inner one. They live
    // on the stack, so the header must be unregistered before the function returns.
    struct ctl_table leaf[] = {
        { .procname = "f2", .data = &reg_b, .maxlen = sizeof(int), .mode = 0444,
          .proc_handler = proc_dointvec },
        {},
    };
    struct ctl_table mixed[] = {
        { .procname = "f1", .data = &reg_a, .maxlen = sizeof(int), .mode = 0644,
          .proc_handler = proc_dointvec },
        { .procname = "d", .mode = 0555, .child = leaf },
        {},
    };
    struct ctl_table top[] = {
        { .procname = "ktest_nest", .mode = 0555, .child = mixed },
        {},
    };
    // One header stands for the whole nest, files and subdirectory alike, and one unregistration
    // removes all of it.
    h = register_sysctl_table(top);
    KASSERT(h != nullptr);
    KEXPECT_EQ(pm.exists("sys/ktest_nest/f1"), 0);
    struct file *f = pm.open("sys/ktest_nest/d/f2", O_RDONLY);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    char buf[16];
    file_read(f, buf, sizeof(buf));
    KEXPECT(strcmp(buf, "22\n") == 0, "'%s'", buf);
    fput(f);
    flush_delayed_fput();
    unregister_sysctl_table(h);
    KEXPECT_EQ(pm.exists("sys/ktest_nest"), -ENOENT);
    // The refused registration had already walked into ktest_path/sub. Had it kept a reference
    // there, the directories would outlive their table.
    KEXPECT_EQ(pm.exists("sys/ktest_path"), -ENOENT, "after a refused registration too");
}

namespace {

// Shared by the test, the handler and the two threads. entered tells the test that the reader is
// inside the handler; release lets the reader go on.
struct slow_state {
    struct completion entered;
    struct completion release;
    struct file *file;
    atomic_t unregistered;
    struct ctl_table_header *header;
    ssize_t read_result;
};
// A sysctl handler gets no private argument, so the state is reached through this pointer, which
// must be set before the table is registered.
slow_state *slow;

// Blocks in the middle of a read, which keeps the table's header in use for as long as the test
// wants.
int slow_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                 loff_t *ppos)
{
    complete(&slow->entered);
    wait_for_completion(&slow->release);
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

int slow_reader(void *)
{
    char buf[16];
    // Stored before the thread waits to be stopped, so the test can read the result once
    // kthread_stop has returned.
    slow->read_result = file_read(slow->file, buf, sizeof(buf));
    return wait_for_stop();
}

int unregisterer(void *)
{
    unregister_sysctl_table(slow->header);
    atomic_set(&slow->unregistered, 1);
    return wait_for_stop();
}

} // namespace

// Order matters here: the reader enters the handler, the remover starts and must block, the reader
// is released, and only then may unregistration return.
KTEST(sysctl, unregistration_waits_for_a_reader)
{
    proc_mount pm;
    KASSERT(pm.ok());
    static slow_state state;
    slow = &state;
    init_completion(&state.entered);
    init_completion(&state.release);
    atomic_set(&state.unregistered, 0);
    struct ctl_table table[] = {
        { .procname = "slow", .data = &reg_a, .maxlen = sizeof(int), .mode = 0644,
          .proc_handler = slow_handler },
        {},
    };
    state.header = register_sysctl("ktest_slow", table);
    KASSERT(state.header != nullptr);
    state.file = pm.open("sys/ktest_slow/slow", O_RDONLY);
    KASSERT(!IS_ERR(state.file));

    struct task_struct *reader = kthread_run(slow_reader, nullptr, "sysctl_reader");
    KASSERT(!IS_ERR(reader));
    // Without this wait the remover could win the race, and the read would find the table gone
    // before reaching the handler.
    wait_for_completion(&state.entered);
    struct task_struct *remover = kthread_run(unregisterer, nullptr, "sysctl_unreg");
    KASSERT(!IS_ERR(remover));
    // Gives the remover time to return too early. If it is merely slow to start, the counter is
    // still 0, so a loaded machine cannot make the check below fail.
    msleep(50);
    KEXPECT_EQ(atomic_read(&state.unregistered), 0, "waits while the reader is inside");
    complete(&state.release);
    KEXPECT(yield_until(&state.unregistered, 1), "returns once the reader left");
    kthread_stop(reader);
    kthread_stop(remover);
    // The three bytes are "11\n", the value of reg_a.
    KEXPECT_EQ(state.read_result, 3L, "the read that was inside completed");
    char buf[16];
    // The file is still open but its table is gone. A read that still reached the handler would
    // block, since release was completed once and the first reader used that up.
    KEXPECT_EQ(file_read(state.file, buf, sizeof(buf)), (ssize_t)-ENOENT,
               "later reads of the open file");
    fput(state.file);
}

namespace {

// A table set of its own: its tables show in the global tree as links.
struct ctl_table_root link_root;
// link_target is the header of the table in link_root's own set; going_link is the header of its
// link in the global tree, and stays null unless the link was seen going.
struct ctl_table_header *link_target;
struct ctl_table_header *going_link;
struct task_struct *going_link_task;

int link_unregisterer(void *)
{
    unregister_sysctl_table(link_target);
    return wait_for_stop();
}

// At the link, while the walk has its header in use: the linked table
// starts to go, and its link header with it.
void unregister_at_link(struct ctl_table_header *head, struct ctl_table *entry)
{
    // The hook is called for other entries too; only the link named "aaa" matters.
    if (!S_ISLNK(entry->mode) || strcmp(entry->procname, "aaa"))
        return;
    // Cleared before the thread is started, so the walk triggers the unregistration only once.
    WRITE_ONCE(proc_sys_readdir_entry_hook, nullptr);
    going_link = head;
    // The walk holds this header in use and unregistration waits for its users, so doing it on
    // this thread would wait for itself.
    struct task_struct *t = kthread_run(link_unregisterer, nullptr, "sysctl_unlink");
    if (IS_ERR(t)) {
        going_link = nullptr;
        return;
    }
    // Returns to the walk only once the header is marked as going, which is the state under test.
    // If that does not happen in time, going_link is cleared and the test fails, but the thread is
    // still recorded so that it gets stopped.
    if (!sleep_until([head] { return READ_ONCE(head->unregistering) != nullptr; }, 60))
        going_link = nullptr;
    going_link_task = t;
}

// ctx must stay the first member: the walk is given its address and list_actor casts that back to
// the whole listing.
struct listing {
    struct dir_context ctx;
    int n;
    char names[4][8];
};

int list_actor(void *buf, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = (listing *)buf;
    // Refuses a fifth name, or one that leaves no room for the NUL in 8 bytes, instead of writing
    // past the array.
    if (l->n == 4 || len >= 8)
        return -EINVAL;
    // The name comes with a length, so the terminator is added here.
    memcpy(l->names[l->n], name, len);
    l->names[l->n++][len] = 0;
    return 0;
}

} // namespace

// A directory walk reaches a link whose table is just being unregistered. It must leave the link
// out, carry on to the next entry and finish without an error.
KTEST(sysctl, listing_skips_a_link_that_is_going)
{
    proc_mount pm;
    KASSERT(pm.ok());
    struct ctl_table global[] = {
        { .procname = "zzz", .data = &reg_a, .maxlen = sizeof(int), .mode = 0444,
          .proc_handler = proc_dointvec },
        {},
    };
    struct ctl_table linked[] = {
        { .procname = "aaa", .data = &reg_b, .maxlen = sizeof(int), .mode = 0444,
          .proc_handler = proc_dointvec },
        {},
    };
    // The root is static, so what an earlier run left in it is cleared before the set is prepared.
    memset(&link_root, 0, sizeof(link_root));
    setup_sysctl_set(&link_root.default_set, &link_root, nullptr);
    struct ctl_table_header *g = register_sysctl("ktest_links", global);
    KASSERT(g != nullptr);
    link_target = __register_sysctl_table(&link_root.default_set, "ktest_links", linked);
    KASSERT(link_target != nullptr);
    KEXPECT_EQ(pm.exists("sys/ktest_links/aaa"), 0, "the link leads to the set's entry");

    struct file *f = pm.open("sys/ktest_links", O_RDONLY | O_DIRECTORY);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    going_link = nullptr;
    going_link_task = nullptr;
    WRITE_ONCE(proc_sys_readdir_entry_hook, unregister_at_link);
    listing l{{list_actor, 0}, 0, {}};
    KEXPECT_EQ(iterate_dir(f, &l.ctx), 0);
    // Cleared again in case the walk never came to the link and the hook did not clear itself.
    WRITE_ONCE(proc_sys_readdir_entry_hook, nullptr);
    fput(f);
    // Stopping the thread waits for it to finish, so the linked table is gone before its set is
    // retired below.
    if (going_link_task)
        kthread_stop(going_link_task);
    KEXPECT(going_link != nullptr, "the link was going while the walk stood at it");
    KEXPECT_EQ(l.n, 3, "'.', '..' and zzz");
    KEXPECT(l.n == 3 && !strcmp(l.names[2], "zzz"), "'%s'", l.n > 2 ? l.names[2] : "");
    flush_delayed_fput();
    unregister_sysctl_table(g);
    // The set may go only after its last table, which the thread unregistered.
    retire_sysctl_set(&link_root.default_set);
    KEXPECT_EQ(pm.exists("sys/ktest_links"), -ENOENT);
}

// A notification is seen by the next poll of an open file and is used up by it; the poll after
// that is back to the first answer.
KTEST(sysctl, poll_reports_each_notification_once)
{
    proc_mount pm;
    KASSERT(pm.ok());
    static DEFINE_CTL_TABLE_POLL(test_poll);
    struct ctl_table table[] = {
        { .procname = "p", .data = &reg_a, .maxlen = sizeof(int), .mode = 0644,
          .proc_handler = proc_dointvec, .poll = &test_poll },
        { .procname = "q", .data = &reg_b, .maxlen = sizeof(int), .mode = 0644,
          .proc_handler = proc_dointvec },
        {},
    };
    struct ctl_table_header *h = register_sysctl("ktest_poll", table);
    KASSERT(h != nullptr);
    struct file *f = pm.open("sys/ktest_poll/p", O_RDONLY);
    KASSERT(!IS_ERR(f));
    struct file *g = pm.open("sys/ktest_poll/q", O_RDONLY);
    KASSERT(!IS_ERR(g));
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u, "nothing before the first notification");
    proc_sys_poll_notify(&test_poll);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x4bu, "the notification");
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u, "reported once");
    KEXPECT_EQ(g->f_op->poll(g, nullptr), 0x145u, "an entry without a poll record");
    fput(g);
    // f is still open here: an open file alone does not hold up unregistration, only an operation
    // in progress does.
    unregister_sysctl_table(h);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x18u, "unregistered: error and hang-up");
    fput(f);
}

// ---- cad_pid: readers racing the swaps that free the old pid ----

namespace {

// The test thread alone fills written and raises nr_written; the readers scan the first nr_written
// entries. 512 leaves ample room for the 100 rounds.
struct cad_race {
    struct ctl_table *table;
    atomic_t stop;
    // Process IDs written so far; a read may only show one of them or 1.
    int written[512];
    atomic_t nr_written;
    atomic_t bad;
    int bad_value;
};
cad_race *cad;

int cad_read(struct ctl_table *t, int *value)
{
    char buf[24];
    int err = read_text(t, buf, sizeof(buf));
    *value = err ? -1 : (int)simple_strtol(buf, nullptr, 10);
    return err;
}

// Reads the entry until told to stop and checks each value against the IDs written so far. A
// failed read counts as bad too.
int cad_reader(void *)
{
    while (!atomic_read(&cad->stop)) {
        int v;
        int err = cad_read(cad->table, &v);
        // Taken after the read: every value written before it is in.
        int n = atomic_read(&cad->nr_written);
        bool known = !err && v == 1;
        for (int i = 0; !known && i < n; i++)
            known = READ_ONCE(cad->written[i]) == v;
        // Only the reader that raises bad from 0 to 1 stores bad_value, so the report shows the
        // first failure and later ones do not overwrite it.
        if (!known && atomic_inc_return(&cad->bad) == 1)
            cad->bad_value = err ? err : v;
        cond_resched();
    }
    return wait_for_stop();
}

// Does nothing but exist: its process ID is what the test writes to cad_pid.
int cad_victim(void *)
{
    return wait_for_stop();
}

int cad_write(struct ctl_table *t, int nr)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", nr);
    size_t len;
    return write_text(t, text, &len);
}

} // namespace

// Each swap drops the only reference of a process that is gone, so the old
// pid is freed while readers on the other CPUs look at the variable.
KTEST(sysctl, cad_pid_swaps_race_readers)
{
    // The readers need CPUs of their own (the four-CPU run has them).
    if (num_online_cpus() < 2)
        return;
    struct ctl_table *t = ktest_sysctl::kernel_entry("cad_pid");
    KASSERT(t);
    static cad_race state;
    memset(&state, 0, sizeof(state));
    cad = &state;
    cad->table = t;
    int saved;
    // The rounds end by writing 1, not the saved value, so the entry must hold 1 at the start.
    KASSERT(cad_read(t, &saved) == 0 && saved == 1, "%d", saved);

    struct task_struct *readers[NR_CPUS];
    int n = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        // Leaves the current CPU to the thread that does the swaps.
        if (cpu == (unsigned int)raw_smp_processor_id() || n == NR_CPUS)
            continue;
        struct task_struct *r = kthread_create(cad_reader, nullptr, "cad_reader/%u", cpu);
        KASSERT(!IS_ERR(r));
        // Binding must come before the wake-up, while the new thread has not yet run.
        kthread_bind(r, cpu);
        readers[n++] = r;
    }
    locking_ktest::wake_all(readers, n);

    // Without the locked read a reader saw a freed pid within a few dozen
    // swaps. Each swap waits out the readers' lock traffic and a grace
    // period, slow on a loaded host: the case says how far it is.
    constexpr int rounds = 100;
    for (int i = 0; i < rounds && !atomic_read(&cad->bad); i++) {
        if (i && i % 25 == 0)
            pr_info("cad_pid race: %d of %d swaps\n", i, rounds);
        struct task_struct *k = kthread_run(cad_victim, nullptr, "cad_victim");
        KASSERT(!IS_ERR(k));
        int nr = task_pid_nr(k);
        // The ID is entered and counted before it is written to the entry. In the other order a
        // reader could see it first and report a correct value as bad.
        WRITE_ONCE(cad->written[i], nr);
        atomic_set(&cad->nr_written, i + 1);
        KEXPECT_EQ(cad_write(t, nr), 0);
        kthread_stop(k);
        // Gone and unhashed, its last other reference dropped after a grace
        // period: cad_pid holds the only one.
        KEXPECT(sleep_until([&] {
            // The lookup needs the RCU read lock. The result is only compared with null and not
            // used after the unlock.
            rcu_read_lock();
            bool hashed = find_vpid(nr) != nullptr;
            rcu_read_unlock();
            return !hashed;
        }, 60));
        synchronize_rcu();
        // Replacing the victim's ID drops the last reference, so its pid is freed here, under the
        // eyes of the readers.
        KEXPECT_EQ(cad_write(t, 1), 0);
    }
    // The readers leave their loop on this flag, not on the stop request, so it must be set first
    // or kthread_stop would wait forever.
    atomic_set(&cad->stop, 1);
    for (int i = 0; i < n; i++)
        kthread_stop(readers[i]);
    KEXPECT_EQ(atomic_read(&cad->bad), 0, "a read showed %d", cad->bad_value);
    int now;
    KEXPECT(cad_read(t, &now) == 0 && now == 1, "%d", now);
}
