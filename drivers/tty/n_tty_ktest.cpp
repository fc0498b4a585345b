// The standard line discipline on a test terminal whose driver records what
// it is asked to send: editing and echo forms byte for byte, the receive
// room and the line-length limit, parity marks and breaks, output
// processing calls, echo discard when the driver is stuck, throttling,
// packet-mode status taken from under a reader, and delivery against a
// reader on another CPU.
#include "n_tty_internal.h"
#include <tovra/ktest.h>
#include <tovra/delay.h>
#include <tovra/fs_file.h>
#include <tovra/jiffies.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/tty_flip.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/ktest_fs.h>
#include <x86/uaccess.h>

using namespace ntty;

namespace {

// Address limit over kernel memory, so reads can copy into test buffers.
using ktest_fs::kernel_ds;

// Everything the discipline touches besides the tty itself lives in this one allocation:
// rig_create points the tty at the driver, operations and port embedded here, so the rig must
// outlive the tty. A test that wants a fresh record sets out_len back to 0; the bytes in out are
// then overwritten.
struct rig {
    struct tty_struct *tty;
    struct tty_driver driver;
    struct tty_operations ops;
    struct tty_port port;
    struct file file;
    struct file_operations fops;
    char out[65536];     // bytes the driver sent
    size_t out_len;
    int room;            // write room the driver reports
    int write_calls;
    int throttles, unthrottles;
    bool slow;           // widen the driver's own unlocked window
};

rig *the_rig(struct tty_struct *tty) { return static_cast<rig *>(tty->driver_data); }

// Takes as many bytes as room and the rest of out allow, so the result may be short or 0. Accepted
// bytes use up room and nothing here gives it back: a test that wants the driver to drain sets
// room again.
int rig_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    rig *r = the_rig(tty);
    // Like a real driver, this relies on its callers' serialisation.
    size_t at = READ_ONCE(r->out_len);
    int n = min(count, r->room);
    n = min(n, (int)(sizeof(r->out) - at));
    memcpy(r->out + at, buf, n);
    // The delay sits between reading out_len and storing it. Two overlapping calls that both start
    // at 100 with 10 bytes would both store 110, one overwriting the other, and the byte counts in
    // echo_and_writer_share_the_driver would come out short.
    if (r->slow)
        udelay(5);
    WRITE_ONCE(r->out_len, at + n);
    r->room -= n;
    // Counts calls, not bytes, and includes those that accept nothing.
    r->write_calls++;
    return n;
}

int rig_write_room(struct tty_struct *tty) { return the_rig(tty)->room; }
void rig_throttle(struct tty_struct *tty) { the_rig(tty)->throttles++; }
void rig_unthrottle(struct tty_struct *tty) { the_rig(tty)->unthrottles++; }
// Stands in for the port's input work. Tests hand input straight to the discipline through feed,
// so if this work is queued it has nothing to do.
void rig_no_work(struct work_struct *) {}

// Far more than out can hold, so with this room the size of out is the limit that counts.
constexpr int AMPLE = 1 << 30;

// Builds by hand a terminal that no tty core registered, then opens the discipline on it. Returns
// nullptr if an allocation or the open fails, with nothing left allocated; otherwise the caller
// owns the rig and ends it with rig_destroy.
rig *rig_create(unsigned short type = TTY_DRIVER_TYPE_SERIAL)
{
    auto *r = static_cast<rig *>(vzalloc(sizeof(rig)));
    auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
    // One check covers both allocations, since vfree and kfree accept a null pointer.
    if (!r || !tty) {
        vfree(r);
        kfree(tty);
        return nullptr;
    }
    r->tty = tty;
    r->room = AMPLE;
    r->driver.type = type;
    r->driver.name = "ntest";
    r->ops.write = rig_write;
    r->ops.write_room = rig_write_room;
    r->ops.throttle = rig_throttle;
    r->ops.unthrottle = rig_unthrottle;
    // The work item has to be initialised even though it does nothing, because rig_destroy calls
    // cancel_work_sync on it.
    INIT_WORK(&r->port.buf.work, rig_no_work);
    r->port.itty = tty;
    r->file.f_op = &r->fops;

    tty->magic = TTY_MAGIC;
    kref_init(&tty->kref);
    tty->driver = &r->driver;
    tty->ops = &r->ops;
    init_ldsem(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    spin_lock_init(&tty->ctrl_lock);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    // Brings in the standard control characters. rig_settings leaves c_cc alone, so the edit cases
    // can type \x7f, \x15, \x17 and \x04 as erase, kill, word erase and EOF.
    tty->termios = tty_std_termios;
    strlcpy(tty->name, "ntest0", sizeof(tty->name));
    tty->port = &r->port;
    tty->driver_data = r;
    tty->count = 1;
    // Comes last because the discipline may use any of the fields and locks set up above. If it
    // fails there is nothing to close, so both allocations are simply freed.
    if (tty_ldisc_N_TTY.open(tty)) {
        kfree(tty);
        vfree(r);
        return nullptr;
    }
    return r;
}

// The order matters: the discipline closes while the tty is whole, the work is cancelled before
// the port holding it goes away, and the rig is freed last because the tty points into it.
void rig_destroy(rig *r)
{
    tty_ldisc_N_TTY.close(r->tty);
    cancel_work_sync(&r->port.buf.work);
    kfree(r->tty);
    vfree(r);
}

// Replaces the three flag words outright, so a 0 clears every bit of that word; c_cflag and c_cc
// stay as they were. The old settings are copied before the change and passed on, and the
// semaphore is held for writing to keep readers and the receive path out meanwhile.
void rig_settings(rig *r, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag)
{
    struct tty_struct *tty = r->tty;
    down_write(&tty->termios_rwsem);
    struct ktermios old = tty->termios;
    tty->termios.c_iflag = iflag;
    tty->termios.c_oflag = oflag;
    tty->termios.c_lflag = lflag;
    n_tty_set_termios(tty, &old);
    up_write(&tty->termios_rwsem);
}

// Returns how many bytes the discipline took, which can be fewer than n. flags, when given, holds
// one TTY_* value per byte; the explicit length lets the data contain zero bytes.
int feed(rig *r, const char *s, size_t n, const char *flags = nullptr)
{
    return n_tty_receive_buf2(r->tty, (const unsigned char *)s, (char *)flags, (int)n);
}

// Measures with strlen, so input containing a zero byte needs the form above.
int feed(rig *r, const char *s) { return feed(r, s, strlen(s)); }

// Non-blocking by default, so a read that finds nothing returns -EAGAIN instead of hanging the
// test. The mode is stored in the rig's one file, which writes use too; tests set f_flags
// themselves before writing.
ssize_t rig_read(rig *r, char *buf, size_t n, bool nonblock = true)
{
    kernel_ds lift;
    r->file.f_flags = nonblock ? O_NONBLOCK : 0;
    return tty_ldisc_N_TTY.read(r->tty, &r->file, as_user_ptr((unsigned char *)buf), n);
}

// Compares the whole record since out_len was last 0, so extra output fails as surely as missing
// output.
bool out_is(rig *r, const char *want, size_t n)
{
    return r->out_len == n && !memcmp(r->out, want, n);
}

// Cases mask single bits out of this set to reach the other echo forms. IEXTEN is needed for word
// erase, and ECHOCTL for showing \x01 as ^A.
constexpr tcflag_t CANON_ECHO = ICANON | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL | IEXTEN;

// The strings are measured with strlen, so none may contain a zero byte. In line, "" differs from
// nullptr: it expects a read of 0 bytes, end of file, rather than -EAGAIN.
struct edit_case {
    const char *name;
    tcflag_t lflag;
    const char *typed;
    const char *echo;
    const char *line;   // what a read returns; nullptr: nothing is readable
};

// Erase output follows columns, not bytes. In "ab\t" the tab runs from column 2 to 8, so erasing
// it sends six backspaces; a second tab from the left margin runs from 8 to 16 and takes eight.
// Word erase on "foo bar  " removes two blanks and three letters, hence five "\b \b", and keeps
// the blank after foo.
const edit_case edit_cases[] = {
    { "caret form takes two columns", CANON_ECHO, "ab\x01\x7f", "ab^A\b \b\b \b", nullptr },
    { "a further erase takes b", CANON_ECHO, "ab\x01\x7f\x7f\n", "ab^A\b \b\b \b\b \b\n", "a\n" },
    { "word erase", CANON_ECHO, "foo bar  \x17\n", "foo bar  \b \b\b \b\b \b\b \b\b \b\n", "foo \n" },
    { "word erase of blanks", CANON_ECHO, "  \x17\n", "  \b \b\b \b\n", "\n" },
    { "kill, ECHOK only", CANON_ECHO & ~ECHOKE, "ab\x15", "ab^U\n", nullptr },
    { "kill, ECHOKE", CANON_ECHO, "ab\x15", "ab\b \b\b \b", nullptr },
    { "tab erase after two columns", CANON_ECHO, "ab\t\x7f", "ab\t\b\b\b\b\b\b", nullptr },
    { "erase of a second tab", CANON_ECHO, "\t\t\x7f", "\t\t\b\b\b\b\b\b\b\b", nullptr },
    { "EOF at the start stores a mark and echoes nothing", CANON_ECHO, "\x04", "", "" },
    { "EOF after text ends the line", CANON_ECHO, "ab\x04", "ab", "ab" },
    { "nothing to erase: no output", CANON_ECHO, "\x7f\x15\x17", "", nullptr },
    { "erase after the last line end is refused", CANON_ECHO, "a\n\x7f", "a\n", "a\n" },
};

} // namespace

KTEST(n_tty, editing_and_echo)
{
    for (const edit_case &c : edit_cases) {
        rig *r = rig_create();
        KASSERT(r);
        // OPOST off: the echo is seen as the discipline produced it.
        rig_settings(r, 0, 0, c.lflag);
        feed(r, c.typed);
        KEXPECT(out_is(r, c.echo, strlen(c.echo)), "%s: echo %zu bytes", c.name, r->out_len);
        char buf[64];
        ssize_t n = rig_read(r, buf, sizeof(buf));
        // Cases without an expected line may still have text buffered, such as "ab" with no
        // newline. Canonical mode keeps it from the reader until the line ends.
        if (c.line)
            KEXPECT(n == (ssize_t)strlen(c.line) && !memcmp(buf, c.line, n), "%s: read %zd", c.name, n);
        else
            KEXPECT_EQ(n, (ssize_t)-EAGAIN, "%s", c.name);
        rig_destroy(r);
    }
}

KTEST(n_tty, utf8_erase_and_eof_after_exact_read)
{
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, IUTF8, 0, CANON_ECHO);
    // The character is three bytes but one column: the echo is 1 + 3 bytes typed, 3 to erase and 1
    // for the newline, 8 in all, and the line left to read is "x\n".
    feed(r, "x\xe2\x82\xac\x7f\n");
    KEXPECT(out_is(r, "x\xe2\x82\xac\b \b\n", 8), "one erase removes the whole character");
    char buf[16];
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)2);

    // A read of exactly the text leaves the EOF, which alone is consumed by
    // the next read, which then waits for more.
    feed(r, "ab\x04");
    KEXPECT_EQ(rig_read(r, buf, 2), (ssize_t)2);
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)-EAGAIN);
    // Here no text came before the EOF on its line, so the read reports 0 instead of skipping the
    // mark.
    feed(r, "\x04");
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)0, "EOF at the start of a line");
    rig_destroy(r);
}

KTEST(n_tty, receive_room_and_line_limit)
{
    // Static, as are the other large buffers in these tests, to keep them off the small kernel
    // stack.
    static char data[5000];
    memset(data, 'x', sizeof(data));

    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, 0, 0);
    KEXPECT_EQ(feed(r, data, 4000), 4000);
    KEXPECT_EQ(r->tty->receive_room, 95u, "4095 - 4000");
    KEXPECT_EQ(feed(r, data, 200), 95, "raw input stops at a full buffer");
    rig_destroy(r);

    // A canonical line without an end keeps taking bytes, but never more
    // than the ring holds; erase and newline still work at the limit.
    r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, 0, ICANON | IEXTEN);
    // All 5000 bytes count as taken although at most 4095 stay in the ring. Refusing them would
    // also shut out the erase or newline that can end the line.
    KEXPECT_EQ(feed(r, data, sizeof(data)), (int)sizeof(data));
    KEXPECT_EQ(r->tty->receive_room, 1u, "a full line without an end still takes one byte");
    KEXPECT(read_cnt(ldata_of(r->tty)) <= BUF_SIZE - 1, "count %zu", read_cnt(ldata_of(r->tty)));
    // The erase brings the count from 4095 to 4094 and the newline back to 4095, so the newline is
    // read at index 4094 with an x before it.
    feed(r, "\x7f\n");
    static char buf[8192];
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)4095);
    KEXPECT_EQ(buf[4094], '\n');
    KEXPECT_EQ(buf[4093], 'x');
    feed(r, "ok\n");
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)3);
    KEXPECT(!memcmp(buf, "ok\n", 3));
    rig_destroy(r);
}

KTEST(n_tty, flagged_input)
{
    struct flag_case {
        const char *name;
        tcflag_t iflag;
        char ch;
        char flag;
        const char *queued;
        size_t len;
    };
    // Expected bytes may include zeros, so their length is given separately. With PARMRK a bad
    // byte is queued behind \xff \x00 and a break as \xff \x00 \x00; a genuine \xff is doubled so
    // a reader can tell it from a mark. A len of 0 means the input was dropped and the read finds
    // nothing.
    const flag_case cases[] = {
        { "parity with PARMRK|INPCK", PARMRK | INPCK, 'x', TTY_PARITY, "\xff\x00x", 3 },
        { "parity with INPCK", INPCK, 'x', TTY_PARITY, "\x00", 1 },
        { "parity with INPCK|IGNPAR", INPCK | IGNPAR, 'x', TTY_PARITY, "", 0 },
        { "parity without INPCK", 0, 'x', TTY_FRAME, "x", 1 },
        { "0xff with PARMRK", PARMRK, '\xff', TTY_NORMAL, "\xff\xff", 2 },
        { "break with IGNBRK", IGNBRK | BRKINT, 0, TTY_BREAK, "", 0 },
        { "break with PARMRK", PARMRK, 0, TTY_BREAK, "\xff\x00\x00", 3 },
        { "plain break", 0, 0, TTY_BREAK, "\x00", 1 },
    };
    for (const flag_case &c : cases) {
        rig *r = rig_create();
        KASSERT(r);
        rig_settings(r, c.iflag, 0, 0);
        char flag = c.flag;
        feed(r, &c.ch, 1, &flag);
        char buf[8];
        ssize_t n = rig_read(r, buf, sizeof(buf));
        if (c.len)
            KEXPECT(n == (ssize_t)c.len && !memcmp(buf, c.queued, c.len), "%s: read %zd", c.name, n);
        else
            KEXPECT_EQ(n, (ssize_t)-EAGAIN, "%s", c.name);
        rig_destroy(r);
    }

    // BRKINT without NOFLSH discards what was buffered.
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, BRKINT, 0, 0);
    feed(r, "abc");
    char flag = TTY_BREAK, zero = 0;
    feed(r, &zero, 1, &flag);
    char buf[8];
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)-EAGAIN, "input flushed by the break");
    rig_destroy(r);
}

KTEST(n_tty, output_processing)
{
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, OPOST | ONLCR, 0);
    r->file.f_flags = 0;
    // The result counts the caller's bytes, 3, although the newline became two and the driver
    // received 4.
    KEXPECT_EQ(tty_ldisc_N_TTY.write(r->tty, &r->file, (const unsigned char *)"a\nb", 3), (ssize_t)3);
    // CR and NL must reach the driver in a single call; sent apart they would make this 4.
    KEXPECT_EQ(r->write_calls, 3, "a; CR NL; b");
    KEXPECT(out_is(r, "a\r\nb", 4));
    KEXPECT_EQ(ldata_of(r->tty)->column, 1u);

    // ONOCR: a carriage return in column 0 produces nothing (the first
    // one here is in column 1).
    r->out_len = 0;
    rig_settings(r, 0, OPOST | ONOCR, 0);
    tty_ldisc_N_TTY.write(r->tty, &r->file, (const unsigned char *)"\r\rx\r", 4);
    KEXPECT(out_is(r, "\rx\r", 3), "got %zu bytes", r->out_len);

    // A newline with ONLCR needs two bytes of room: one is not enough.
    r->out_len = 0;
    r->room = 1;
    rig_settings(r, 0, OPOST | ONLCR, 0);
    // Nothing refills room here, so a blocking write would wait forever. The empty record
    // afterwards shows that the CR was not sent without its NL.
    r->file.f_flags = O_NONBLOCK;
    KEXPECT_EQ(tty_ldisc_N_TTY.write(r->tty, &r->file, (const unsigned char *)"\n", 1), (ssize_t)-EAGAIN);
    KEXPECT_EQ(r->out_len, 0u);
    rig_destroy(r);
}

// Feeds 12000 bytes of echo to a driver that accepts none. The echo ring holds 4096, so older echo
// has to give way while input is still taken in full.
KTEST(n_tty, stuck_driver_discards_oldest_echo)
{
    static char data[3000];
    memset(data, 'e', sizeof(data));
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, 0, ECHO);
    r->room = 0;
    for (int i = 0; i < 4; i++) {
        KEXPECT_EQ(feed(r, data, sizeof(data)), (int)sizeof(data));
        static char buf[sizeof(data)];
        // Empties the input ring before the next round; otherwise the second 3000 bytes would not
        // fit and the feed would come up short.
        rig_read(r, buf, sizeof(buf));
    }
    n_tty_data *ld = ldata_of(r->tty);
    KEXPECT(ld->echo_head - ld->echo_tail < BUF_SIZE, "pending echo %zu", ld->echo_head - ld->echo_tail);
    // Once the driver has room again, what survived in the ring is sent: some echo, but less than
    // one ring's worth.
    r->room = AMPLE;
    down_read(&r->tty->termios_rwsem);
    process_echoes(r->tty);
    up_read(&r->tty->termios_rwsem);
    KEXPECT(r->out_len > 0 && r->out_len < BUF_SIZE, "echoed %zu", r->out_len);
    rig_destroy(r);
}

KTEST(n_tty, throttle_and_unthrottle)
{
    static char data[4096];
    memset(data, 't', sizeof(data));
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, 0, 0);
    // Room is 4095 minus the bytes held: 195 after 3900, and 95 after 100 more, which is below
    // THRESHOLD_THROTTLE.
    KEXPECT_EQ(feed(r, data, 3900), 3900);
    KEXPECT_EQ(r->throttles, 0, "room 195 stays above the mark");
    feed(r, data, 100);
    KEXPECT_EQ(r->throttles, 1, "room below 128 throttles");
    KEXPECT(test_bit(TTY_THROTTLED, &r->tty->flags));
    static char buf[4096];
    // Reading 3900 of the 4000 leaves 100, within THRESHOLD_UNTHROTTLE, so the driver is released
    // though the ring is not empty.
    KEXPECT_EQ(rig_read(r, buf, 3900), (ssize_t)3900);
    KEXPECT_EQ(r->unthrottles, 1, "a reader that leaves at most 128 unthrottles");
    KEXPECT(!test_bit(TTY_THROTTLED, &r->tty->flags));
    rig_destroy(r);
}

namespace {

// What switching packet mode on again, or a hang-up of the partner, does
// to pending status while the reader is between seeing it and taking it.
void status_taken_meanwhile(struct tty_struct *tty)
{
    spin_lock_irq(&tty->link->ctrl_lock);
    tty->link->ctrl_status = 0;
    spin_unlock_irq(&tty->link->ctrl_lock);
}

} // namespace

// A packet-mode read that saw status pending but finds it gone once it
// holds the partner's lock returns the data with a 0 byte before it, not
// a lone status byte of 0.
KTEST(n_tty, packet_read_of_status_taken_meanwhile)
{
    rig *r = rig_create();
    rig *peer = rig_create();
    KASSERT(r && peer);
    // The link is set one way, as it is r's read that looks at its partner's status.
    r->tty->link = peer->tty;
    rig_settings(r, 0, 0, 0);
    r->tty->packet = 1;
    KEXPECT_EQ(feed(r, "xy"), 2);
    char buf[8];

    // With both status and data waiting, the read returns the status byte by itself and leaves
    // "xy" queued for the second half of the test.
    peer->tty->ctrl_status = TIOCPKT_STOP;
    KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)1, "pending status alone");
    KEXPECT_EQ(buf[0], (char)TIOCPKT_STOP);

    peer->tty->ctrl_status = TIOCPKT_START;
    // The hook is filled in before the task, since a matching task is what arms the pause.
    packet_status_pause.fn = status_taken_meanwhile;
    WRITE_ONCE(packet_status_pause.task, current);
    // A filler other than 0 makes sure that a leading 0 found in buf was put there by the read.
    memset(buf, 0x55, sizeof(buf));
    ssize_t n = rig_read(r, buf, sizeof(buf));
    // Still being set would mean the read never reached the window between seeing the status and
    // taking it, and the checks below would prove nothing. The store that follows disarms the
    // pause in that case.
    KEXPECT(READ_ONCE(packet_status_pause.task) == nullptr, "the read was held");
    WRITE_ONCE(packet_status_pause.task, nullptr);
    KEXPECT_EQ(n, (ssize_t)3);
    KEXPECT(!memcmp(buf, "\0xy", 3), "data byte then data: %02x %02x %02x",
            (unsigned char)buf[0], (unsigned char)buf[1], (unsigned char)buf[2]);
    r->tty->packet = 0;
    // Unlinked before the peer is freed, so closing r cannot follow a pointer to freed memory.
    r->tty->link = nullptr;
    rig_destroy(peer);
    rig_destroy(r);
}

namespace {

// Its address is what matters: it differs from N_TTY's own wakeup.
void other_disc_write_wakeup(struct tty_struct *) {}

} // namespace

// A pseudo-terminal's reader wakes a partner under N_TTY itself; a partner
// under another discipline is left to the driver's unthrottle, which wakes
// it through its own discipline.
KTEST(n_tty, pty_reader_wakes_the_partner_by_its_discipline)
{
    static struct tty_ldisc_ops other_disc;
    // A copy of N_TTY with another write_wakeup, so the two partners otherwise behave alike.
    other_disc = tty_ldisc_N_TTY;
    other_disc.write_wakeup = other_disc_write_wakeup;
    const struct {
        const char *name;
        struct tty_ldisc_ops *partner;
        int unthrottles;
    } cases[] = {
        { "N_TTY partner", &tty_ldisc_N_TTY, 0 },
        { "partner under another discipline", &other_disc, 1 },
    };
    for (const auto &c : cases) {
        rig *r = rig_create(TTY_DRIVER_TYPE_PTY);
        rig *peer = rig_create();
        KASSERT(r && peer);
        // Lives on the stack for one pass of the loop, so the peer's ldisc pointer is cleared
        // before the pass ends.
        struct tty_ldisc peer_ld = { c.partner, peer->tty };
        peer->tty->ldisc = &peer_ld;
        r->tty->link = peer->tty;
        rig_settings(r, 0, 0, 0);
        KEXPECT_EQ(feed(r, "abc"), 3, "%s", c.name);
        // Three bytes are far from throttling the terminal, so the bit is set by hand; without it
        // an unthrottle would not reach the driver and the second case could not count one.
        set_bit(TTY_THROTTLED, &r->tty->flags);
        char buf[8];
        KEXPECT_EQ(rig_read(r, buf, sizeof(buf)), (ssize_t)3, "%s", c.name);
        KEXPECT_EQ(r->unthrottles, c.unthrottles, "%s", c.name);
        r->tty->link = nullptr;
        peer->tty->ldisc = nullptr;
        rig_destroy(peer);
        rig_destroy(r);
    }
}

namespace {

// Nearly 49 times the ring, so the indices wrap many times during the run.
constexpr size_t STREAM_BYTES = 200000;

// Shared with the feeder thread, which advances fed and sets done as its last use of the rig.
struct stream {
    rig *r;
    volatile bool done;
    size_t fed;
};

// The i >> 8 term keeps the sequence from repeating every 256 bytes: pattern(0) is 0, pattern(256)
// is 1 and pattern(4096) is 16. Losing or repeating a whole ring of data therefore shows up as a
// mismatch.
unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + (i >> 8)); }

int feeder(void *arg)
{
    auto *s = static_cast<stream *>(arg);
    unsigned char chunk[300];
    while (s->fed < STREAM_BYTES) {
        size_t n = min(sizeof(chunk), STREAM_BYTES - s->fed);
        for (size_t i = 0; i < n; i++)
            chunk[i] = pattern(s->fed + i);
        int took = n_tty_receive_buf2(s->r->tty, chunk, nullptr, (int)n);
        // Advances by what was taken, not by what was offered; the refused tail is generated again
        // at the right offset in the next pass.
        s->fed += took;
        if (!took)
            schedule_timeout_uninterruptible(1);
    }
    s->done = true;
    return 0;
}

} // namespace

KTEST(n_tty, delivery_in_order_against_a_reader)
{
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, 0, 0);
    r->tty->termios.c_cc[VMIN] = 1;
    stream s = { r, false, 0 };
    struct task_struct *t = kthread_run(feeder, &s, "ntty-feed");
    KASSERT(!IS_ERR(t));

    static char buf[1000];
    size_t got = 0;
    bool in_order = true;
    // Bounds the test, so a lost byte or wakeup ends in a failed count rather than a hang.
    unsigned long deadline = jiffies + 60 * HZ;
    while (got < STREAM_BYTES && time_before(jiffies, deadline)) {
        ssize_t n = rig_read(r, buf, sizeof(buf));
        if (n == -EAGAIN) {
            schedule_timeout_uninterruptible(1);
            continue;
        }
        KASSERT(n > 0, "read %zd", n);
        for (ssize_t i = 0; i < n; i++)
            in_order &= (unsigned char)buf[i] == pattern(got + i);
        got += n;
    }
    // The last byte can be read before the feeder has returned from the call that delivered it, so
    // the rig must wait for done.
    while (!s.done && time_before(jiffies, deadline))
        schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(got, STREAM_BYTES);
    KEXPECT(in_order, "bytes arrive in order");
    // A feeder that has not finished still uses the rig, which is then left allocated.
    if (s.done)
        rig_destroy(r);
}

namespace {

constexpr int RACE_ROUNDS = 500;

struct echo_race {
    rig *r;
    volatile bool started, done;
};

// Reads its input back after each feed: 500 rounds of 10 bytes make 5000, more than the ring
// holds, and refused input would produce no echo to count.
int echo_feeder(void *arg)
{
    auto *e = static_cast<echo_race *>(arg);
    char chunk[10];
    memset(chunk, 'e', sizeof(chunk));
    e->started = true;
    for (int i = 0; i < RACE_ROUNDS; i++) {
        feed(e->r, chunk, sizeof(chunk));
        char sink[64];
        rig_read(e->r, sink, sizeof(sink));
    }
    e->done = true;
    return 0;
}

} // namespace

// Echo from the receive path and a writer on another CPU share the
// driver: every byte of both arrives, none twice, none lost.
KTEST(n_tty, echo_and_writer_share_the_driver)
{
    // The race needs the echo and the writer on separate CPUs; with one CPU the test ends without
    // checking anything.
    if (num_online_cpus() < 2)
        return;
    rig *r = rig_create();
    KASSERT(r);
    rig_settings(r, 0, 0, ECHO);
    r->file.f_flags = 0;
    r->slow = true;
    echo_race e = { r, false, false };
    // Created stopped, so that it can be bound to its CPU before it first runs.
    struct task_struct *t = kthread_create(echo_feeder, &e, "ntty-echo");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (raw_smp_processor_id() + 1) % num_online_cpus());
    wake_up_process(t);
    unsigned long deadline = jiffies + 30 * HZ;
    // Spins rather than sleeps so that writing begins as soon as the feeder is running and the two
    // overlap.
    while (!e.started && time_before(jiffies, deadline))
        cpu_relax();
    const unsigned char w[10] = { 'w', 'w', 'w', 'w', 'w', 'w', 'w', 'w', 'w', 'w' };
    size_t writes = 0;
    while (!e.done && time_before(jiffies, deadline) && r->out_len < sizeof(r->out) - 2048) {
        KEXPECT_EQ(tty_ldisc_N_TTY.write(r->tty, &r->file, w, sizeof(w)), (ssize_t)sizeof(w));
        writes++;
    }
    while (!e.done && time_before(jiffies, deadline))
        schedule_timeout_uninterruptible(1);
    KASSERT(e.done);
    // Sends echo still held in the ring once both sides have stopped; without this the count of e
    // could fall short with nothing lost.
    down_read(&r->tty->termios_rwsem);
    process_echoes(r->tty);
    up_read(&r->tty->termios_rwsem);
    size_t ws = 0, es = 0;
    for (size_t i = 0; i < r->out_len; i++) {
        ws += r->out[i] == 'w';
        es += r->out[i] == 'e';
    }
    // The two letters tell the sources apart: 10 w per write and 5000 e in all. The total is
    // checked too, so a stray byte that is neither letter also fails.
    KEXPECT_EQ(ws, writes * 10);
    KEXPECT_EQ(es, (size_t)RACE_ROUNDS * 10);
    KEXPECT_EQ(r->out_len, ws + es);
    rig_destroy(r);
}
