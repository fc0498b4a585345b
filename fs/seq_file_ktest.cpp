// Sequential files: the output helpers' one-free-byte rule, and the reader
// over an iterator: whole and byte-wise reads, a record larger than the
// first buffer, reads and seeks into the middle of a record, skipped
// records, errors, single-record files and the list iterators.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/cred.h>
#include <tovra/uaccess.h>
#include <tovra/list.h>

// Exercises sequential files from two sides. The first two tests drive the output helpers on a
// hand-made seq_file over a stack array, where m.count tells how much was written and, once it
// equals m.size, that an append overflowed. The reader tests pass a seq_fixture to a seq_harness,
// which opens it through fx_ops on a bare struct file; expected() builds the same text
// independently in want, and what the reads put in got is compared with it. Single-record opens
// and the list iterators are then tested without the fixture.
KTEST(seq_file, appends_keep_one_byte_free)
{
    char buf[8];
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);

    // Seven bytes fit because 0 + 7 is below the size of 8; the empty string after it fits too, as
    // 7 + 0 still is.
    KEXPECT_EQ(seq_puts(&m, "1234567"), 0);
    KEXPECT_EQ(m.count, 7u);
    KEXPECT_EQ(seq_puts(&m, ""), 0);
    KEXPECT_EQ(seq_printf(&m, "%d", 8), -1, "the 8th byte would fill the buffer");
    // An append that does not fit sets count to the full size. That value is the overflow mark, so
    // the putc that follows fails as well.
    KEXPECT_EQ(m.count, sizeof(buf));
    KEXPECT_EQ(seq_putc(&m, 'x'), -1);

    // Setting count back by hand clears the overflow mark and leaves one free byte, which putc
    // takes although the string helpers refuse it.
    m.count = 7;
    KEXPECT_EQ(seq_putc(&m, '8'), 0, "putc may use the last byte");
    KEXPECT(memcmp(buf, "12345678", 8) == 0);

    m.count = 0;
    KEXPECT_EQ(seq_printf(&m, "%s:%3d", "ab", 5), 0);
    KEXPECT_EQ(m.count, 6u);
    KEXPECT(memcmp(buf, "ab:  5", 6) == 0);
    // 6 + 2 would reach the size of 8, so this overflows even though the two letters themselves
    // would fit.
    KEXPECT_EQ(seq_puts(&m, "cd"), -1);
    KEXPECT_EQ(m.count, sizeof(buf));

    m.count = 0;
    KEXPECT_EQ(seq_write(&m, "abcdefg", 7), 0);
    m.count = 0;
    KEXPECT_EQ(seq_write(&m, "abcdefgh", 8), -1, "a write that fills the buffer overflows");
}

KTEST(seq_file, formatting_helpers)
{
    char buf[32];
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);

    KEXPECT_EQ(seq_escape(&m, "a b", " "), 0);
    KEXPECT_EQ(m.count, 6u, "one escaped space is four bytes");
    KEXPECT(memcmp(buf, "a\\040b", 6) == 0);

    m.count = 0;
    // A delimiter of 0 prints no delimiter. The four calls give 1 + 14 + 4 + 1 = 20 bytes, so the
    // closing 9 stands directly behind -42.
    seq_put_decimal_ull(&m, 0, 7);
    seq_put_decimal_ull(&m, ' ', 1234567890123ULL);
    seq_put_decimal_ll(&m, ' ', -42);
    seq_put_decimal_ll(&m, 0, 9);
    KEXPECT_EQ(m.count, 20u);
    KEXPECT(memcmp(buf, "7 1234567890123 -429", 20) == 0, "%.*s", (int)m.count, buf);

    m.count = 0;
    // The width counts from here: "ab" is filled with four spaces to 6 columns, and the pad
    // character comes after them as the seventh byte.
    seq_setwidth(&m, 6);
    seq_puts(&m, "ab");
    seq_pad(&m, '|');
    KEXPECT_EQ(m.count, 7u);
    KEXPECT(memcmp(buf, "ab    |", 7) == 0);

    // With count at 30 of 32, a delimiter and one digit would end exactly at the size, which is
    // refused like any other append that fills the buffer.
    m.count = m.size - 2;
    KEXPECT_EQ(seq_put_decimal_ull(&m, ' ', 5), -1, "needs count + 2 < size");
    KEXPECT_EQ(m.count, m.size);

    // In place: the escaped output may not overtake its input.
    char s[16] = "xx  y";
    // The output starts two bytes before the input, and each escape writes four bytes for one
    // read. The first would already end at offset 4 while the input has only reached offset 3.
    KEXPECT(mangle_path(s, s + 2, " ") == nullptr, "two escapes cannot fit in place");
    char t[16] = "....ab";
    char *end = mangle_path(t, t + 4, " ");
    KEXPECT(end == t + 2 && memcmp(t, "ab", 2) == 0);
}

namespace {

// An iterator over `records` records; record i prints sizes[i] bytes of
// the letter 'a' + i, or is skipped (result 1) when skip_odd says so.
struct seq_fixture {
    int records;
    // Holds the byte count of each record, so a fixture has at most eight records.
    size_t sizes[8];
    bool skip_odd;
    int fail_at;            // show returns -EIO at this record, -1 for never
    // Raised by fx_start and fx_stop; the tests compare them to see that no iteration is left
    // open.
    int starts, stops;
};

// The cursor for record i is the number i + 1 cast to a pointer, because record 0 would otherwise
// be the null that means the end.
void *fx_start(struct seq_file *m, loff_t *pos)
{
    auto *fx = (seq_fixture *)m->private_;
    fx->starts++;
    return *pos < fx->records ? (void *)(long)(*pos + 1) : nullptr;
}

void *fx_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *fx = (seq_fixture *)m->private_;
    // The position moves even when the walk ends, so a later start at that position finds no
    // record instead of repeating the last one.
    ++*pos;
    return *pos < fx->records ? (void *)(long)(*pos + 1) : nullptr;
}

void fx_stop(struct seq_file *m, void *v)
{
    ((seq_fixture *)m->private_)->stops++;
}

int fx_show(struct seq_file *m, void *v)
{
    auto *fx = (seq_fixture *)m->private_;
    // Undoes the + 1 that fx_start and fx_next put into the cursor.
    int i = (int)(long)v - 1;
    if (i == fx->fail_at)
        return -EIO;
    if (fx->skip_odd && (i & 1)) {
        // Text is printed before the skip is reported, so the reader has to take it back; any
        // "junk" left over would show up in the comparisons.
        seq_puts(m, "junk");
        return SEQ_SKIP;
    }
    // An overflow ends the loop but still returns 0. The reader learns of it from the full buffer,
    // not from the result.
    for (size_t k = 0; k < fx->sizes[i]; k++)
        if (seq_putc(m, (char)('a' + i)))
            break;
    return 0;
}

const struct seq_operations fx_ops = { fx_start, fx_stop, fx_next, fx_show };

// The text the fixture should produce.
size_t expected(const seq_fixture &fx, char *out)
{
    // Takes no notice of fail_at, so it describes the output of a fixture without a failing
    // record. The out array must hold the sum of the sizes.
    size_t n = 0;
    for (int i = 0; i < fx.records; i++) {
        if (fx.skip_odd && (i & 1))
            continue;
        for (size_t k = 0; k < fx.sizes[i]; k++)
            out[n++] = (char)('a' + i);
    }
    return n;
}

struct seq_harness {
    struct file *file;
    mm_segment_t old_fs;

    explicit seq_harness(seq_fixture *fx, const struct seq_operations *ops = &fx_ops)
    {
        file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
        file->f_cred = current_cred();
        // Positional write is set here on purpose, so that a test can see the open clear it.
        file->f_mode = FMODE_READ | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
        if (seq_open(file, ops) == 0)
            seq()->private_ = fx;
        old_fs = get_fs();
        // The tests read into kernel arrays through as_user_ptr; under the user limit those
        // addresses would be refused. The destructor restores the old limit.
        set_fs(KERNEL_DS);
    }
    ~seq_harness()
    {
        set_fs(old_fs);
        seq_release(nullptr, file);
        kfree(file);
    }
    struct seq_file *seq() { return (struct seq_file *)file->private_data; }
    ssize_t read(char *buf, size_t n) { return seq_read(file, as_user_ptr(buf), n, &file->f_pos); }
    // Here pos is a by-value parameter, so the file's own position stays where it was.
    ssize_t pread(char *buf, size_t n, loff_t pos) { return seq_read(file, as_user_ptr(buf), n, &pos); }
};

char got[20000], want[20000];

} // namespace

KTEST(seq_file, whole_read_equals_bytewise_read)
{
    seq_fixture fx = { 5, { 3, 10, 1, 7, 4 }, false, -1, 0, 0 };
    size_t n = expected(fx, want);
    {
        seq_harness h(&fx);
        KEXPECT_EQ(h.read(got, sizeof(got)), (ssize_t)n);
        KEXPECT(memcmp(got, want, n) == 0);
        KEXPECT_EQ(h.read(got, sizeof(got)), 0, "second read is the end");
        KEXPECT_EQ(fx.starts, fx.stops, "every start has its stop");
        KEXPECT_EQ(h.file->f_mode & FMODE_PWRITE, 0u, "no positional writes on a sequential file");
    }
    // The block above has destroyed its harness. The counters start again for a fresh open that
    // yields the same 25 bytes one at a time.
    fx.starts = fx.stops = 0;
    {
        seq_harness h(&fx);
        size_t at = 0;
        ssize_t r;
        while ((r = h.read(got + at, 1)) == 1)
            at++;
        KEXPECT_EQ(r, 0);
        KEXPECT_EQ(at, n);
        KEXPECT(memcmp(got, want, n) == 0, "byte-wise text differs");
        KEXPECT_EQ(fx.starts, fx.stops);
    }
}

KTEST(seq_file, record_larger_than_the_buffer_is_retried)
{
    seq_fixture fx = { 3, { 5, 5000, 5 }, false, -1, 0, 0 };
    size_t n = expected(fx, want);
    seq_harness h(&fx);
    // The first read stops before the big record; the next one grows the
    // buffer and prints it whole.
    KEXPECT_EQ(h.read(got, sizeof(got)), 5);
    KEXPECT_EQ(h.read(got + 5, sizeof(got) - 5), 5005);
    KEXPECT(memcmp(got, want, n) == 0);
    KEXPECT_EQ(h.read(got, sizeof(got)), 0);
    KEXPECT_EQ(h.seq()->size, 8192u, "doubled once");

    // A record that would fill the 4096-byte buffer exactly overflows too.
    seq_fixture exact = { 1, { 4096 }, false, -1, 0, 0 };
    seq_harness h2(&exact);
    // 4096 bytes in a 4096-byte buffer leave count equal to size, the same state as an overflow,
    // so the record is printed again into 8192 bytes.
    KEXPECT_EQ(h2.read(got, sizeof(got)), 4096);
    KEXPECT_EQ(h2.seq()->size, 8192u);
}

KTEST(seq_file, positional_reads_and_seeks_replay)
{
    seq_fixture fx = { 5, { 3, 10, 6, 7, 4 }, false, -1, 0, 0 };
    size_t n = expected(fx, want);
    seq_harness h(&fx);
    // Inside the third record (offset 13 + 2).
    KEXPECT_EQ(h.pread(got, 5, 15), 5);
    KEXPECT(memcmp(got, want + 15, 5) == 0);
    // Exactly at a record boundary, then across records.
    KEXPECT_EQ(h.pread(got, 100, 13), (ssize_t)(n - 13));
    KEXPECT(memcmp(got, want + 13, n - 13) == 0);

    KEXPECT_EQ(seq_lseek(h.file, 0, 2 /* SEEK_END */), -EINVAL);
    KEXPECT_EQ(seq_lseek(h.file, -1, 0), -EINVAL);
    KEXPECT_EQ(seq_lseek(h.file, 20, 0), 20);
    KEXPECT_EQ(h.read(got, 4), 4);
    KEXPECT(memcmp(got, want + 20, 4) == 0);
    // The seek to 20 and the read of 4 left the position at 24, hence 14.
    KEXPECT_EQ(seq_lseek(h.file, -10, 1 /* SEEK_CUR */), 14);
    KEXPECT_EQ(h.read(got, 100), (ssize_t)(n - 14));
    KEXPECT(memcmp(got, want + 14, n - 14) == 0);
    // Past the end.
    KEXPECT_EQ(seq_lseek(h.file, 1000, 0), 1000);
    KEXPECT_EQ(h.read(got, 10), 0);
    KEXPECT_EQ(fx.starts, fx.stops);
}

KTEST(seq_file, skipped_records_leave_no_gap)
{
    seq_fixture fx = { 6, { 2, 3, 4, 5, 6, 7 }, true, -1, 0, 0 };
    // Records 0, 2 and 4 remain: 2 + 4 + 6 = 12 bytes.
    size_t n = expected(fx, want);
    seq_harness h(&fx);
    KEXPECT_EQ(h.read(got, sizeof(got)), (ssize_t)n);
    KEXPECT(memcmp(got, want, n) == 0, "%.*s", (int)n, got);
    // Offset 3 lies in the second kept record. If the replay counted the junk of record 1, these
    // bytes would come from elsewhere.
    KEXPECT_EQ(h.pread(got, 3, 3), 3, "a replay also drops them");
    KEXPECT(memcmp(got, want + 3, 3) == 0);
}

KTEST(seq_file, show_error_ends_the_read)
{
    seq_fixture fx = { 4, { 3, 3, 3, 3 }, false, 2, 0, 0 };
    seq_harness h(&fx);
    KEXPECT_EQ(h.read(got, sizeof(got)), 6, "the records before the failing one");
    // The error met behind good records was held back by the first read and is reported once no
    // text precedes it.
    KEXPECT_EQ(h.read(got, sizeof(got)), -EIO);
    KEXPECT_EQ(fx.starts, fx.stops);
}

// A read whose copy out faults keeps the records it made for the next
// read, whole: after a long record was taken in pieces, the next record
// is still served from its first byte, never from the old record's offset.
KTEST(seq_file, faulting_read_keeps_the_next_records_whole)
{
    seq_fixture fx = { 3, { 4000, 3000, 5 }, false, -1, 0, 0 };
    size_t n = expected(fx, want);
    seq_harness h(&fx);
    KEXPECT_EQ(h.read(got, 10), 10);
    KEXPECT_EQ(h.read(got + 10, 3990), 3990, "the rest of the first record");
    // A kernel address is refused under the user limit.
    set_fs(USER_DS);
    KEXPECT_EQ(h.read(got + 4000, 3000), -EFAULT);
    set_fs(KERNEL_DS);
    KEXPECT_EQ(h.file->f_pos, 4000);
    // Clears the area so that the comparison below can succeed only through bytes the retry
    // delivers.
    memset(got + 4000, 0, n - 4000);
    KEXPECT_EQ(h.read(got + 4000, sizeof(got) - 4000), (ssize_t)(n - 4000));
    KEXPECT(memcmp(got, want, n) == 0, "text after the fault: %.8s", got + 4000);
    KEXPECT_EQ(h.read(got, sizeof(got)), 0);
    KEXPECT_EQ(fx.starts, fx.stops);
}

namespace {
int single_show(struct seq_file *m, void *v)
{
    return seq_printf(m, "single %s\n", (const char *)m->private_);
}
}

KTEST(seq_file, single_open_reads_one_record)
{
    struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
    file->f_cred = current_cred();
    KASSERT(single_open(file, single_show, (void *)"rec") == 0);
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    // "single rec" and its newline are 11 bytes; the next read finds no second record and returns
    // 0.
    KEXPECT_EQ(seq_read(file, as_user_ptr(got), sizeof(got), &file->f_pos), 11);
    KEXPECT(memcmp(got, "single rec\n", 11) == 0);
    KEXPECT_EQ(seq_read(file, as_user_ptr(got), sizeof(got), &file->f_pos), 0);
    set_fs(old);
    single_release(nullptr, file);
    // A set private_data is taken as an embedded seq_file: start afresh.
    file->private_data = nullptr;

    KASSERT(single_open_size(file, single_show, (void *)"big", 20000) == 0);
    // The buffer has the requested size from the open on, without growing by overflow first.
    KEXPECT_EQ(((struct seq_file *)file->private_data)->size, 20000u);
    single_release(nullptr, file);
    kfree(file);
}

KTEST(seq_file, list_iterators)
{
    struct item {
        struct list_head link;
        struct hlist_node hnode;
    } items[3];
    LIST_HEAD(head);
    struct hlist_head hhead = { nullptr };
    // Both lists are filled at the front, so going from 2 down to 0 leaves them in the order 0, 1,
    // 2.
    for (int i = 2; i >= 0; i--) {
        list_add(&items[i].link, &head);
        hlist_add_head(&items[i].hnode, &hhead);
    }
    KEXPECT(seq_list_start(&head, 1) == &items[1].link);
    KEXPECT(seq_list_start(&head, 3) == nullptr);
    // The _head variants count the list head as position 0, which moves each item up by one:
    // position 1 is items[0].
    KEXPECT(seq_list_start_head(&head, 0) == &head);
    KEXPECT(seq_list_start_head(&head, 1) == &items[0].link);
    loff_t pos = 2;
    KEXPECT(seq_list_next(&items[2].link, &head, &pos) == nullptr);
    // The position advances although there is no next item, the same rule fx_next follows.
    KEXPECT_EQ(pos, 3);
    KEXPECT(seq_hlist_start_head(&hhead, 0) == SEQ_START_TOKEN);
    pos = 0;
    KEXPECT(seq_hlist_next(SEQ_START_TOKEN, &hhead, &pos) == &items[0].hnode);
    KEXPECT(seq_hlist_start(&hhead, 2) == &items[2].hnode);
    KEXPECT(seq_hlist_start_head(&hhead, 3) == &items[2].hnode);
}
