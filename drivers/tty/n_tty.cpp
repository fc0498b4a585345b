// The standard line discipline, input half: mode computation, the receive
// path (editing, signals, flow control, parity marks), echo and the output
// processing of single characters that echo and write share.
#include "n_tty_internal.h"
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/ctype.h>
#include <tovra/fs_file.h>
#include <tovra/jiffies.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/string.h>
#include <tovra/tty_flip.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>

using namespace ntty;

namespace {

// Echo buffer operations: ECHO_OP_START followed by one of these.
constexpr unsigned char ECHO_OP_START = 0xff;
// Steps the tracked column back by one and sends nothing to the driver.
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
// Remembers the current column as the place where the echo of a canonical line begins. Erasing a
// tab later needs this starting point.
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
// Takes a third byte: the low bits hold a column count modulo 8, and bit 7 says that the count
// began at an earlier tab rather than at the start of the line.
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

// Below this many pending bytes commit_echoes leaves the output to a later flush.
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
// 4096 - (256 + 32) = 3808 pending bytes. From there on __process_echoes discards old echoes,
// which leaves a block and a little more free for new ones.
constexpr size_t ECHO_DISCARD_WATERMARK = BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);

constexpr unsigned long OVERRUN_REPORT_INTERVAL = HZ;

// In UTF-8 mode a byte of the form 10xxxxxx continues a character: 0xa9 & 0xc0 is 0x80. Such bytes
// take no column of their own and are erased together with their lead byte.
inline bool is_continuation(unsigned char c, const struct tty_struct *tty)
{
    return iflag(tty, IUTF8) && (c & 0xc0) == 0x80;
}

// A set bit sends the character through n_tty_receive_char_special. n_tty_set_termios rebuilds the
// map whenever a mode that needs it is on.
inline bool char_map_test(const n_tty_data *ld, unsigned char c)
{
    return test_bit(c, ld->char_map);
}

// Echo indexes run freely and are masked on access, so differences between them are byte counts.
inline unsigned char echo_buf_at(const n_tty_data *ld, size_t i)
{
    return ld->echo_buf[i & BUF_MASK];
}

// Never overwrites an unread byte: a full ring drops the byte. The room the
// receive path offers keeps this from happening except for the last-slot
// cases of a canonical line at capacity.
inline void put_tty_queue(unsigned char c, n_tty_data *ld)
{
    if (read_cnt(ld) >= BUF_SIZE)
        return;
    *read_buf_addr(ld, ld->read_head) = c;
    ld->read_head++;
}

// A canonical line keeps its last slot for a line end; ordinary bytes that
// do not fit are dropped so that erase, kill and newline still work.
inline bool canon_line_full(const n_tty_data *ld, unsigned int need)
{
    return ld->icanon && read_cnt(ld) + need > BUF_SIZE - 1;
}

// The byte is written before the head moves, so whoever sees the new head also finds the byte.
inline void add_echo_byte(unsigned char c, n_tty_data *ld)
{
    ld->echo_buf[ld->echo_head & BUF_MASK] = c;
    smp_wmb();
    ld->echo_head++;
}

void echo_move_back_col(n_tty_data *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

void echo_set_canon_col(n_tty_data *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

// Ten columns counted from a tab are stored as 10 & 7 = 2 with bit 7 added, 0x82. Whole tab stops
// make no difference to how far the cursor must go back, so the remainder is enough.
void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_data *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_ERASE_TAB, ld);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte((unsigned char)num_chars, ld);
}

void finish_erasing(n_tty_data *ld);

} // namespace

extern "C" {

// A plain 0xff would be taken as the start of an operation, so it is stored twice, and
// __process_echoes turns the pair back into one byte.
static void echo_char_raw(unsigned char c, n_tty_data *ld)
{
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        add_echo_byte(c, ld);
    }
}

// Differs from echo_char_raw in control characters: with ECHOCTL, 0x03 is stored behind a start
// byte and comes out as "^C". A tab is left alone so that it still moves to the next tab stop.
static void echo_char(unsigned char c, struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        if (lflag(tty, ECHOCTL) && iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(c, ld);
    }
}

// Sends one character with output processing and keeps the column up to date. Returns the room
// used, 0 when the character is swallowed, or -1 when it does not fit; after -1 the caller has to
// offer the same character again.
int do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
    n_tty_data *ld = ldata_of(tty);
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (oflag(tty, ONLRET))
            ld->column = 0;
        if (oflag(tty, ONLCR)) {
            // CR and LF go out together or not at all, so a retry cannot leave a lone CR behind.
            if (space < 2)
                return -1;
            ld->canon_column = ld->column = 0;
            tty->ops->write(tty, (const unsigned char *)"\r\n", 2);
            return 2;
        }
        ld->canon_column = ld->column;
        break;
    case '\r':
        // At column 0 the carriage return would change nothing, so it is dropped and uses no room.
        if (oflag(tty, ONOCR) && ld->column == 0)
            return 0;
        if (oflag(tty, OCRNL)) {
            // The changed character is sent by the common call at the end. The column returns to 0
            // only if a newline also does the work of a carriage return.
            c = '\n';
            if (oflag(tty, ONLRET))
                ld->canon_column = ld->column = 0;
            break;
        }
        ld->canon_column = ld->column = 0;
        break;
    case '\t': {
        // From column 10 the next stop is 6 away: 8 - (10 & 7). At column 8 it is a full 8.
        int spaces = 8 - (ld->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ld->column += spaces;
            tty->ops->write(tty, (const unsigned char *)"        ", spaces);
            return spaces;
        }
        ld->column += spaces;
        break;
    }
    case '\b':
        if (ld->column > 0)
            ld->column--;
        break;
    default:
        if (!iscntrl(c)) {
            if (oflag(tty, OLCUC))
                c = toupper(c);
            // Only the lead byte of a multi-byte character is counted, so the character takes one
            // column.
            if (!is_continuation(c, tty))
                ld->column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

// Caller holds output_lock. Returns the room used.
static size_t __process_echoes(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    int space = tty_write_room(tty);
    int old_space = space;
    // Works on a copy of the tail and moves it past an operation once that operation has been sent
    // whole. One that does not fit ends the loop and stays in the ring for the next call.
    size_t tail = ld->echo_tail;

    while (ld->echo_commit != tail) {
        unsigned char c = echo_buf_at(ld, tail);
        if (c == ECHO_OP_START) {
            unsigned char op = echo_buf_at(ld, tail + 1);
            if (op == ECHO_OP_ERASE_TAB) {
                unsigned int num_chars = echo_buf_at(ld, tail + 2);
                // Without a preceding tab the count starts at the line's first column, which need
                // not be 0 after a prompt. With canon_column 2 and a count of 2 the tab began at
                // column 4, so 8 - 4 = 4 backspaces undo it.
                if (!(num_chars & 0x80))
                    num_chars += ld->canon_column;
                int num_bs = 8 - (num_chars & 7);
                if (num_bs > space)
                    break;
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ld->column > 0)
                        ld->column--;
                }
                tail += 3;
            } else if (op == ECHO_OP_SET_CANON_COL) {
                ld->canon_column = ld->column;
                tail += 2;
            } else if (op == ECHO_OP_MOVE_BACK_COL) {
                if (ld->column > 0)
                    ld->column--;
                tail += 2;
            } else if (op == ECHO_OP_START) {
                if (space < 1)
                    break;
                tty_put_char(tty, ECHO_OP_START);
                ld->column++;
                space--;
                tail += 2;
            } else {
                // A control character shown in caret form, two columns.
                if (space < 2)
                    break;
                tty_put_char(tty, '^');
                // Flipping bit 6 gives the printable partner: 0x03 becomes 'C' and 0x7f becomes
                // '?'.
                tty_put_char(tty, op ^ 0x40);
                ld->column += 2;
                space -= 2;
                tail += 2;
            }
        } else {
            if (oflag(tty, OPOST)) {
                int used = do_output_char(c, tty, space);
                // No room for this character: the tail stays on it, so it is tried again later.
                if (used < 0)
                    break;
                space -= used;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space--;
            }
            tail++;
        }
    }

    // Output is stuck: drop the oldest echoes rather than let the ring wrap.
    while (ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        // Steps over whole operations, three bytes for a tab erase and two for the rest. Stopping
        // inside one would make its operand look like ordinary text.
        if (echo_buf_at(ld, tail) == ECHO_OP_START)
            tail += echo_buf_at(ld, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
        else
            tail++;
    }

    ld->echo_tail = tail;
    return (size_t)(old_space - space);
}

// Marks everything echoed so far as ready, but writes it out just when enough has gathered. What
// stays behind is sent by flush_echoes at the end of the delivery or by process_echoes.
static void commit_echoes(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    size_t head = ld->echo_head;
    smp_store_release(&ld->echo_mark, head);

    mutex_guard g(&ld->output_lock);
    // Both counts start at the tail: nr is what would be pending after this commit, old what an
    // earlier commit left unsent. With nothing left over, 100 pending bytes return here and 256 go
    // out.
    size_t nr = head - ld->echo_tail;
    size_t old = ld->echo_commit - ld->echo_tail;
    // Only once per block of pending bytes: echo output is batched.
    if (nr < ECHO_COMMIT_WATERMARK || nr % ECHO_BLOCK > old % ECHO_BLOCK)
        return;
    ld->echo_commit = head;
    if (__process_echoes(tty) && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Sends the echoes up to the last mark, without regard to the block size. Used where output may
// have become possible again, such as after a restart.
void process_echoes(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    size_t mark = smp_load_acquire(&ld->echo_mark);
    // Checked before taking the mutex, so the common case of no pending echo costs no lock.
    if (mark == ld->echo_tail)
        return;
    mutex_guard g(&ld->output_lock);
    ld->echo_commit = mark;
    if (__process_echoes(tty) && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Every pending echo byte goes out now (end of a delivery).
static void flush_echoes(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
        return;
    mutex_guard g(&ld->output_lock);
    // Goes up to the head itself, not to the last mark, so bytes that were added without a commit
    // are included.
    ld->echo_commit = ld->echo_head;
    smp_store_release(&ld->echo_mark, ld->echo_head);
    __process_echoes(tty);
}

// Tells how many bytes may be received now. A ring holding 4000 unread bytes gives 95, as one slot
// is held back; with 4095 it gives 0, or 1 if they form an unfinished canonical line.
static int receive_room(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    int left;
    if (iflag(tty, PARMRK))
        left = (int)(BUF_SIZE - 1) - (int)read_cnt(ld) * 3;
    else
        left = (int)(BUF_SIZE - 1) - (int)read_cnt(ld);
    // A canonical line without an end may always take one more byte, so
    // that erase, kill and line ends still arrive.
    if (left <= 0)
        left = ld->icanon && ld->canon_head == ld->read_tail;
    return left;
}

// Restarts the delivery of buffered input after n_tty_receive_buf_common stopped for want of room.
// Does nothing if it had not stopped or if there is still no room.
void n_tty_set_room(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (!ld->no_room || !receive_room(tty))
        return;
    // Cleared before the work is queued, because the work may run at once and set it again.
    ld->no_room = false;
    static DEFINE_RATELIMIT_STATE(rs_itty, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    static DEFINE_RATELIMIT_STATE(rs_halt, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    WARN(!tty->port->itty && __ratelimit(&rs_itty), "scheduling with invalid itty\n");
    WARN(test_bit(TTY_LDISC_HALTED, &tty->flags) && __ratelimit(&rs_halt),
         "scheduling buffer work for halted ldisc\n");
    queue_work(system_unbound_wq, &tty->port->buf.work);
}

// A terminal without a foreground process group gets no signal. tty_get_pgrp hands out a
// reference, which is dropped after use.
static void isig(int sig, struct tty_struct *tty)
{
    struct pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) {
        kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
}

// Flushes, restarts the output, echoes and then signals, in that order. Echoing before the flush
// would risk the driver throwing the "^C" away together with the old output. Since termios_rwsem
// is released during the flush, the settings may differ afterwards, and the flags are read anew
// below.
static void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c)
{
    if (!lflag(tty, NOFLSH)) {
        // Flushing needs termios_rwsem for writing.
        up_read(&tty->termios_rwsem);
        n_tty_flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        down_read(&tty->termios_rwsem);
    }
    // Output stopped by the stop character is resumed, as otherwise the echo and what the
    // signalled program prints would stay held up.
    if (iflag(tty, IXON))
        start_tty(tty);
    if (lflag(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
    isig(signal, tty);
}

// A break is ignored, turned into SIGINT, or queued as a NUL byte. With PARMRK it is queued as
// 0xff 0 0, so that a reader can tell it from a NUL that was really received.
static void n_tty_receive_break(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (iflag(tty, IGNBRK))
        return;
    if (iflag(tty, BRKINT)) {
        if (!lflag(tty, NOFLSH)) {
            up_read(&tty->termios_rwsem);
            n_tty_flush_buffer(tty);
            tty_driver_flush_buffer(tty);
            down_read(&tty->termios_rwsem);
        }
        isig(SIGINT, tty);
        return;
    }
    if (iflag(tty, PARMRK)) {
        put_tty_queue(0xff, ld);
        put_tty_queue(0, ld);
    }
    put_tty_queue(0, ld);
    if (waitqueue_active(&tty->read_wait))
        wake_up_interruptible(&tty->read_wait);
}

// Overruns are added up and reported in one message at most once a second, since the log would not
// keep up with one message for each.
static void n_tty_receive_overrun(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    ld->num_overrun++;
    // The second test treats a time stamp that lies ahead of jiffies as expired, so a wrapped
    // counter cannot silence the report for long.
    if (time_after(jiffies, ld->overrun_time + OVERRUN_REPORT_INTERVAL) ||
        time_after(ld->overrun_time, jiffies)) {
        printk(KERN_WARNING "%s: %d input overrun(s)\n", tty->name, ld->num_overrun);
        ld->overrun_time = jiffies;
        ld->num_overrun = 0;
    }
}

// With INPCK a bad byte is dropped, marked as 0xff 0 c, or replaced by NUL, with IGNPAR taking
// precedence over PARMRK. Without INPCK it is queued as if it were good.
static void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
    n_tty_data *ld = ldata_of(tty);
    if (iflag(tty, INPCK)) {
        if (iflag(tty, IGNPAR))
            return;
        if (iflag(tty, PARMRK)) {
            put_tty_queue(0xff, ld);
            put_tty_queue(0, ld);
            put_tty_queue(c, ld);
        } else {
            put_tty_queue(0, ld);
        }
    } else {
        put_tty_queue(c, ld);
    }
    if (waitqueue_active(&tty->read_wait))
        wake_up_interruptible(&tty->read_wait);
}

// Handles a byte the driver delivered with an error flag. A break and an overrun make no use of
// the byte itself.
static void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        printk(KERN_ERR "%s: unknown flag %d\n", tty->name, flag);
        break;
    }
}

} // extern "C"

namespace {

// Ends the run of deleted characters that eraser opens with a backslash under ECHOPRT: erasing
// "abc" shows "\cba/". Called before other echo so that new text is not mistaken for deleted text.
void finish_erasing(n_tty_data *ld)
{
    if (ld->erasing) {
        echo_char_raw('/', ld);
        ld->erasing = 0;
    }
}

// Echoes that gathered while the terminal was stopped are sent as soon as it runs again.
inline void restart_output(struct tty_struct *tty)
{
    start_tty(tty);
    process_echoes(tty);
}

// IXANY lets any character lift a stop made by the stop character, but not one recorded in
// flow_stopped.
inline bool ixany_restart_wanted(const struct tty_struct *tty)
{
    return tty->stopped && !tty->flow_stopped && iflag(tty, IXON) && iflag(tty, IXANY);
}

// The eighth bit goes first, so 0xc1 becomes 'A' and is then folded to 'a'.
inline unsigned char strip_and_fold(const struct tty_struct *tty, unsigned char c)
{
    if (iflag(tty, ISTRIP))
        c &= 0x7f;
    if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
        c = tolower(c);
    return c;
}

enum class erase_kind : unsigned char { erase, werase, kill };

// Handles erase, word erase and kill on the unfinished line, the bytes between canon_head and
// read_head. Finished lines lie before canon_head and cannot be touched. Moving read_head back
// removes the bytes; they remain in the ring long enough to work out the echo.
void eraser(unsigned char c, struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    erase_kind kind;

    // The line is empty, so there is nothing to erase and nothing to echo.
    if (ld->read_head == ld->canon_head)
        return;
    if (c == cc(tty, VERASE)) {
        kind = erase_kind::erase;
    } else if (c == cc(tty, VWERASE)) {
        kind = erase_kind::werase;
    } else {
        if (!lflag(tty, ECHO)) {
            ld->read_head = ld->canon_head;
            return;
        }
        // A kill that may not wipe the line from the screen drops it in one step, then echoes the
        // kill character and, with ECHOK, a newline.
        if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
            ld->read_head = ld->canon_head;
            finish_erasing(ld);
            echo_char(cc(tty, VKILL), tty);
            if (lflag(tty, ECHOK))
                echo_char_raw('\n', ld);
            return;
        }
        kind = erase_kind::kill;
    }

    int seen_alnums = 0;
    while (ld->read_head != ld->canon_head) {
        size_t head = ld->read_head;
        // Steps back over continuation bytes to the lead byte, so the two bytes 0xc3 0xa9 are
        // removed as one character.
        do {
            head--;
            c = read_buf(ld, head);
        } while (is_continuation(c, tty) && head != ld->canon_head);

        // The line starts inside a multi-byte character: leave it.
        if (is_continuation(c, tty))
            break;

        // Separators at the end go first, then the word: "foo bar " loses the blank and "bar" and
        // stops at the blank before it, which is the first separator after a word character.
        if (kind == erase_kind::werase) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }

        size_t cnt = ld->read_head - head;
        ld->read_head = head;
        if (lflag(tty, ECHO)) {
            // Printing-terminal style: the deleted characters are shown again instead of being
            // wiped out.
            if (lflag(tty, ECHOPRT)) {
                if (!ld->erasing) {
                    echo_char_raw('\\', ld);
                    ld->erasing = 1;
                }
                echo_char(c, tty);
                // The lead byte has been echoed already; this sends the remaining bytes of a
                // multi-byte character, in their original order.
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ld, head), ld);
                    echo_move_back_col(ld);
                }
            } else if (kind == erase_kind::erase && !lflag(tty, ECHOE)) {
                echo_char(cc(tty, VERASE), tty);
            } else if (c == '\t') {
                unsigned int num_chars = 0;
                bool after_tab = false;
                // How far the tab moved the cursor depends on where it began, so the columns
                // before it are counted back to the previous tab or the start of the line. For
                // "ab" and a tab the count is 2.
                size_t tail = ld->read_head;
                while (tail != ld->canon_head) {
                    tail--;
                    unsigned char p = read_buf(ld, tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    } else if (iscntrl(p)) {
                        if (lflag(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(p, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ld);
            } else {
                // The caret form of a control character is two columns wide.
                if (iscntrl(c) && lflag(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
                // Backspace, blank, backspace wipes one column. Together with the block above, a
                // control character shown as "^C" loses both of its columns; one that was not
                // shown in that form needs nothing.
                if (!iscntrl(c) || lflag(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
            }
        }
        // A plain erase removes one character, while the other two kinds go on.
        if (kind == erase_kind::erase)
            break;
        // A long kill must not outrun the echo ring.
        commit_echoes(tty);
    }
    // The whole line is gone, so the run of deleted characters is closed now and does not wait for
    // the next echo.
    if (ld->read_head == ld->canon_head && lflag(tty, ECHO))
        finish_erasing(ld);
}

// Stores c as the last byte of a line and makes the line readable. A value of 0 stands for end of
// file.
void end_line(struct tty_struct *tty, unsigned char c)
{
    n_tty_data *ld = ldata_of(tty);
    // The flag is set at the slot the byte is about to take, and canon_head is released last. A
    // reader that sees the new canon_head therefore finds both the byte and its end mark.
    set_bit(ld->read_head & BUF_MASK, ld->read_flags);
    put_tty_queue(c, ld);
    smp_store_release(&ld->canon_head, ld->read_head);
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    if (waitqueue_active(&tty->read_wait))
        wake_up_interruptible(&tty->read_wait);
}

// Takes a character without special meaning: echoes and queues it. Also used for a quoted
// character, which is why it does not look at the control characters.
void receive_char(struct tty_struct *tty, unsigned char c)
{
    n_tty_data *ld = ldata_of(tty);
    bool parmrk = c == 0xff && iflag(tty, PARMRK);

    if (ixany_restart_wanted(tty))
        restart_output(tty);
    // Checked before the echo, so a character that is dropped does not appear on the screen
    // either. A 0xff that must be doubled needs two slots.
    if (canon_line_full(ld, parmrk ? 2 : 1))
        return;
    if (lflag(tty, ECHO)) {
        finish_erasing(ld);
        // First character of a line: its starting column is recorded for the later erasing of
        // tabs.
        if (ld->canon_head == ld->read_head)
            echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    // With PARMRK a genuine 0xff is queued twice, so that a reader can tell it from the start of
    // an error mark.
    if (parmrk)
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

} // namespace

extern "C" {

// Returns 1 when c was the literal-next character.
static int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
    n_tty_data *ld = ldata_of(tty);

    // Flow control comes before everything else, so start and stop work in any mode and are
    // neither queued nor echoed.
    if (iflag(tty, IXON)) {
        if (c == cc(tty, VSTART)) {
            restart_output(tty);
            return 0;
        }
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
            return 0;
        }
    }

    // Signals are tested ahead of the line editing and act in non-canonical mode as well.
    if (lflag(tty, ISIG)) {
        if (c == cc(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return 0;
        } else if (c == cc(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return 0;
        } else if (c == cc(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return 0;
        }
    }

    if (ixany_restart_wanted(tty))
        restart_output(tty);

    // The mapping comes before the canonical tests, so a return turned into a newline ends the
    // line below.
    if (c == '\r') {
        if (iflag(tty, IGNCR))
            return 0;
        if (iflag(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && iflag(tty, INLCR)) {
        c = '\r';
    }

    if (ld->icanon) {
        // Word erase is an extension and needs IEXTEN; erase and kill do not.
        if (c == cc(tty, VERASE) || c == cc(tty, VKILL) ||
            (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
            eraser(c, tty);
            commit_echoes(tty);
            return 0;
        }
        if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
            // The note outlasts the call: if the quoted character comes in the next delivery,
            // receive_buf_normal finds this flag.
            ld->lnext = 1;
            if (lflag(tty, ECHO)) {
                finish_erasing(ld);
                if (lflag(tty, ECHOCTL)) {
                    // Shows a caret and moves back onto it, so the echo of the quoted character
                    // overwrites it.
                    echo_char_raw('^', ld);
                    echo_char_raw('\b', ld);
                    commit_echoes(tty);
                }
            }
            return 1;
        }
        // Starts a fresh screen line and echoes the unfinished input again. The input itself stays
        // as it is.
        if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
            finish_erasing(ld);
            echo_char(c, tty);
            echo_char_raw('\n', ld);
            for (size_t tail = ld->canon_head; tail != ld->read_head; tail++) {
                echo_char(read_buf(ld, tail), tty);
                // Committing inside the loop lets the output drain, since a long line could
                // otherwise fill the echo ring.
                commit_echoes(tty);
            }
            commit_echoes(tty);
            return 0;
        }
        if (c == '\n') {
            // ECHONL echoes the newline even when ECHO is off, as a password prompt needs.
            if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
                echo_char_raw('\n', ld);
                commit_echoes(tty);
            }
            end_line(tty, c);
            return 0;
        }
        if (c == cc(tty, VEOF)) {
            end_line(tty, 0);   // the EOF mark: never echoed, never returned
            return 0;
        }
        if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
            bool parmrk = c == 0xff && iflag(tty, PARMRK);
            // The line's end has its reserved slot, but a doubled 0xff needs one more, so the
            // character is dropped if that one is missing.
            if (parmrk && canon_line_full(ld, 1))
                return 0;
            if (lflag(tty, ECHO)) {
                if (ld->canon_head == ld->read_head)
                    echo_set_canon_col(ld);
                echo_char(c, tty);
                commit_echoes(tty);
            }
            if (parmrk)
                put_tty_queue(c, ld);
            end_line(tty, c);
            return 0;
        }
    }

    // Reached by characters that are in the map but have no function in the current mode, such as
    // a mapped return without ICANON. They are treated as ordinary input.
    bool parmrk = c == 0xff && iflag(tty, PARMRK);
    if (canon_line_full(ld, parmrk ? 2 : 1))
        return 0;
    if (lflag(tty, ECHO)) {
        finish_erasing(ld);
        if (c == '\n') {
            echo_char_raw('\n', ld);
        } else {
            if (ld->canon_head == ld->read_head)
                echo_set_canon_col(ld);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    if (parmrk)
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
    return 0;
}

// Takes the character after the literal-next character without looking for a special meaning, so a
// quoted interrupt character is queued as 0x03 and raises no signal. A byte with an error flag
// also uses up the quoting.
static void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag)
{
    ldata_of(tty)->lnext = 0;
    if (flag != TTY_NORMAL) {
        n_tty_receive_char_flagged(tty, c, flag);
        return;
    }
    receive_char(tty, strip_and_fold(tty, c));
}

} // extern "C"

namespace {

// Copies in two parts because the free space may wrap: with the head at slot 4090, 10 bytes go as
// 6 to the end and 4 to the start. The second length is 0 if nothing wraps. The count must not
// exceed receive_room.
void receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count)
{
    n_tty_data *ld = ldata_of(tty);
    size_t head = ld->read_head & BUF_MASK;
    size_t n = min_t(size_t, (size_t)count, BUF_SIZE - head);
    memcpy(read_buf_addr(ld, head), cp, n);
    ld->read_head += n;
    cp += n;
    count -= (int)n;

    head = ld->read_head & BUF_MASK;
    n = min_t(size_t, (size_t)count, BUF_SIZE - head);
    memcpy(read_buf_addr(ld, head), cp, n);
    ld->read_head += n;
}

// No echo, editing or signals, but error flags still count, which is what sets this apart from the
// plain copy above. A null fp means that all bytes arrived without error.
void receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ld = ldata_of(tty);
    char flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        if (flag == TTY_NORMAL)
            put_tty_queue(*cp++, ld);
        else
            n_tty_receive_char_flagged(tty, *cp++, flag);
    }
}

// A closing port only watches for flow-control characters.
void receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    char flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, *cp++, flag);
            continue;
        }
        unsigned char c = strip_and_fold(tty, *cp++);
        if (!iflag(tty, IXON))
            continue;
        // Without this a program waiting for its last output to drain could hang on a stopped
        // terminal. Under IXANY the signal characters do not restart the output.
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
        } else if (c == cc(tty, VSTART) ||
                   (tty->stopped && !tty->flow_stopped && iflag(tty, IXANY) &&
                    c != cc(tty, VINTR) && c != cc(tty, VQUIT) && c != cc(tty, VSUSP))) {
            restart_output(tty);
        }
    }
}

void receive_buf_standard(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ld = ldata_of(tty);
    // Worked out once for the whole chunk, so the usual case skips the conversion for each byte.
    bool fold = iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN)) || iflag(tty, PARMRK);
    char flag = TTY_NORMAL;

    while (count--) {
        if (fp)
            flag = *fp++;
        unsigned char c = *cp++;
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (fold) {
            c = strip_and_fold(tty, c);
            // With EXTPROC the other end does the editing, so the converted byte is queued without
            // echo or special treatment.
            if (lflag(tty, EXTPROC)) {
                put_tty_queue(c, ld);
                continue;
            }
        }
        if (!char_map_test(ld, c)) {
            receive_char(tty, c);
        } else if (n_tty_receive_char_special(tty, c) && count) {
            // The quoted character is taken from the same chunk, with its own flag. If the chunk
            // ends here, count is 0 and lnext remains set for the next one.
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
    }
}

void receive_buf_normal(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ld = ldata_of(tty);
    // Finishes a quoting that the previous delivery left open. The count is at least 1 here,
    // because the receive loop does not pass on empty chunks.
    if (ld->lnext) {
        char flag = fp ? *fp++ : TTY_NORMAL;
        n_tty_receive_char_lnext(tty, *cp++, flag);
        count--;
    }
    receive_buf_standard(tty, cp, fp, count);
    // Echo below the commit threshold would stay unseen until more input came, so it is sent at
    // the end of the chunk.
    flush_echoes(tty);
    if (tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Picks the cheapest path that the settings allow, from a plain copy up to full processing of each
// character.
void receive_chunk(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ld = ldata_of(tty);
    bool preops = iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN));

    if (ld->real_raw)
        receive_buf_real_raw(tty, cp, count);
    else if (ld->raw || (lflag(tty, EXTPROC) && !preops))
        receive_buf_raw(tty, cp, fp, count);
    else if (tty->closing && !lflag(tty, EXTPROC))
        receive_buf_closing(tty, cp, fp, count);
    else
        receive_buf_normal(tty, cp, fp, count);

    // Readers in canonical mode are woken by end_line when a line is complete; here the amount of
    // data decides. EXTPROC wakes them in either case.
    if ((!ld->icanon && read_cnt(ld) >= (size_t)ld->minimum_to_wake) || lflag(tty, EXTPROC)) {
        kill_fasync(&tty->fasync, SIGIO, POLL_IN);
        if (waitqueue_active(&tty->read_wait))
            wake_up_interruptible(&tty->read_wait);
    }
}

} // namespace

extern "C" {

// Feeds input to the line discipline in chunks no larger than the room and returns the number of
// bytes taken. The room is computed anew for each chunk because readers empty the ring meanwhile.
// A full canonical line takes one byte at a time, so a line end behind surplus input still gets
// through.
static int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp,
                                    const char *fp, int count, bool flow)
{
    int room = 0, rcvd = 0;

    // Held for reading so that the modes stay fixed during a chunk, apart from the places where a
    // signal or break flush lets go of it.
    down_read(&tty->termios_rwsem);
    n_tty_data *ld = ldata_of(tty);
    // Leaves only on n == 0, so room is the room after the last chunk.
    for (;;) {
        room = receive_room(tty);
        int n = min(count, room);
        if (!n)
            break;
        receive_chunk(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    }
    // Tells n_tty_set_room to restart the delivery later. Set only for callers that learn how much
    // was taken and can offer the rest again.
    if (!room && flow)
        ld->no_room = true;
    tty->receive_room = room;

    // Pseudo-terminals are paced by their writers, not throttled.
    if (tty->driver->type != TTY_DRIVER_TYPE_PTY) {
        for (;;) {
            __atomic_store_n(&tty->flow_change, TTY_THROTTLE_SAFE, __ATOMIC_SEQ_CST);
            if (room >= (int)THRESHOLD_THROTTLE)
                break;
            if (!tty_throttle_safe(tty))
                break;
        }
        __atomic_store_n(&tty->flow_change, 0, __ATOMIC_SEQ_CST);
    }
    up_read(&tty->termios_rwsem);
    return rcvd;
}

// The number of bytes taken is not passed on, so input beyond the room is lost unless the caller
// limits the count itself.
void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

// Derives the cached modes and the map of special characters from the new settings. A null old
// means that there were no earlier settings, and the line state is then always set up afresh.
void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
    n_tty_data *ld = ldata_of(tty);

    // Line marks made in one mode mean nothing in the other, so they are rebuilt when ICANON
    // changes. Other changes leave the pending input as it was.
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & ICANON) {
        bitmap_zero(ld->read_flags, BUF_SIZE);
        ld->line_start = ld->read_tail;
        // No finished line is pending: either lines are no longer used or nothing is waiting.
        if (!lflag(tty, ICANON) || !read_cnt(ld)) {
            ld->canon_head = ld->read_tail;
            ld->push = 0;
        } else {
            // Pending input becomes one line.
            set_bit((ld->read_head - 1) & BUF_MASK, ld->read_flags);
            ld->canon_head = ld->read_head;
            ld->push = 1;
        }
        // A half-finished erase echo or quoting does not carry over into the new mode.
        ld->erasing = 0;
        ld->lnext = 0;
    }

    ld->icanon = lflag(tty, ICANON);

    // If none of these modes is on, no character needs individual treatment and the map is not
    // used.
    if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) ||
        iflag(tty, INLCR) || lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) ||
        lflag(tty, ECHO) || iflag(tty, PARMRK)) {
        bitmap_zero(ld->char_map, 256);
        if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
            set_bit('\r', ld->char_map);
        if (iflag(tty, INLCR))
            set_bit('\n', ld->char_map);
        if (lflag(tty, ICANON)) {
            set_bit(cc(tty, VERASE), ld->char_map);
            set_bit(cc(tty, VKILL), ld->char_map);
            set_bit(cc(tty, VEOF), ld->char_map);
            set_bit('\n', ld->char_map);
            set_bit(cc(tty, VEOL), ld->char_map);
            if (lflag(tty, IEXTEN)) {
                set_bit(cc(tty, VWERASE), ld->char_map);
                set_bit(cc(tty, VLNEXT), ld->char_map);
                set_bit(cc(tty, VEOL2), ld->char_map);
                if (lflag(tty, ECHO))
                    set_bit(cc(tty, VREPRINT), ld->char_map);
            }
        }
        if (iflag(tty, IXON)) {
            set_bit(cc(tty, VSTART), ld->char_map);
            set_bit(cc(tty, VSTOP), ld->char_map);
        }
        if (lflag(tty, ISIG)) {
            set_bit(cc(tty, VINTR), ld->char_map);
            set_bit(cc(tty, VQUIT), ld->char_map);
            set_bit(cc(tty, VSUSP), ld->char_map);
        }
        // A control character set to 0 is disabled.
        clear_bit(0, ld->char_map);
        ld->raw = 0;
        ld->real_raw = 0;
    } else {
        ld->raw = 1;
        // A plain copy ignores the error flags, so it is chosen only if breaks and parity errors
        // need no treatment under these settings and the driver declares that it supports this
        // mode.
        ld->real_raw = (iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
                       (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) &&
                       (tty->driver->flags & TTY_DRIVER_REAL_RAW);
    }

    // The room depends on the mode, so input that was held back may fit now.
    n_tty_set_room(tty);

    // With IXON switched off no start character could lift an earlier stop any more, so the output
    // is restarted here.
    if (!iflag(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }

    // Sleeping readers and writers have to look again, since the conditions they wait for depend
    // on the modes.
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

// True if the current task blocks or ignores the signal, so sending it would not stop the task.
// Signal numbers start at 1 and the action table at 0, hence the subtraction.
int is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].sa.sa_handler.addr() == SIG_IGN;
}

} // extern "C"
