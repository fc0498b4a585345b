// The standard line discipline, user half: read (canonical lines, MIN and
// TIME, job control, packet mode), write with output processing, poll,
// ioctl, open, close and flush, and the operations table.
#include "n_tty_internal.h"
#include <tovra/atomic.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/fs_file.h>
#include <tovra/jiffies.h>
#include <tovra/pid.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/spinlock.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <tovra/wait.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/auditsc.h>

using namespace ntty;

namespace {

// The EOF mark stored at the end of an EOF-terminated line.
constexpr unsigned char EOF_MARK = 0;

// The canonical copy ended on an EOF after text: nothing to return, read on.
constexpr int EOF_AFTER_TEXT = 1;

// A wait-queue entry that remembers a wake-up: the sleeper may call
// functions that sleep (and so reset its state) between its checks and its
// sleep without losing one.
struct woken_wait {
    // Lives on the sleeper's stack in n_tty_read and n_tty_write, so both must take it off the
    // wait queue before they return.
    wait_queue_t wq;
    bool woken;
};

int woken_wake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    // The flag is stored before the task is woken. woken_sleep does the reverse, setting its state
    // and then loading the flag, so one side sees the other and no wake-up falls between them.
    auto *w = container_of(wait, woken_wait, wq);
    __atomic_store_n(&w->woken, true, __ATOMIC_SEQ_CST);
    return default_wake_function(wait, mode, sync, key);
}

void woken_init(woken_wait *w)
{
    init_waitqueue_entry(&w->wq, current);
    w->wq.func = woken_wake;
    w->woken = false;
}

// Called before the checks that decide to sleep.
inline void woken_arm(woken_wait *w)
{
    __atomic_store_n(&w->woken, false, __ATOMIC_SEQ_CST);
}

// Sleeps unless a wake-up came since woken_arm. Returns the time left.
long woken_sleep(woken_wait *w, long timeout)
{
    // The state must be set before woken is loaded. A wake-up that comes after the load then finds
    // the task in TASK_INTERRUPTIBLE and makes it runnable, so schedule_timeout does not sleep
    // through it. When the sleep is skipped, the timeout comes back unchanged.
    set_current_state(TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&w->woken, __ATOMIC_SEQ_CST) && !signal_pending_flag(current))
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    return timeout;
}

// Keeps a multi-byte UTF-8 character to one column. The pair 0xC3 0xA9 is one letter: 0xC3 & 0xc0
// is 0xC0 and counts, 0xA9 & 0xc0 is 0x80 and does not.
inline bool is_continuation(unsigned char c, const struct tty_struct *tty)
{
    return iflag(tty, IUTF8) && (c & 0xc0) == 0x80;
}

inline bool is_console_file(struct file *file)
{
    return file->f_op->write == redirected_tty_write;
}

// amount: bytes wanted in non-canonical mode.
bool input_available(struct tty_struct *tty, int amount)
{
    n_tty_data *ld = ldata_of(tty);
    // In canonical mode one complete line is enough and amount is ignored. With EXTPROC the line
    // marks are not used, so bytes are counted instead. n_tty_read picks its copy routine by the
    // same test, and the two must stay in step, or a reader could be told of input its copy
    // routine cannot take.
    if (ld->icanon && !lflag(tty, EXTPROC))
        return smp_load_acquire(&ld->canon_head) != ld->read_tail;
    // Head and tail run freely and are masked only when used as an index, so the unsigned
    // difference is the fill level even after a wrap. The acquire makes the bytes below read_head
    // visible before they are copied.
    return smp_load_acquire(&ld->read_head) - ld->read_tail >= (size_t)amount;
}

// Bytes a reader may take now.
size_t readable(const struct tty_struct *tty, const n_tty_data *ld)
{
    // In canonical mode an unfinished line does not count: after "ab\ncd" this gives 3, not 5.
    return ld->icanon ? ld->canon_head - ld->read_tail : read_cnt(ld);
}

// Returns 0 when the read may go on. A tty that is not the caller's controlling terminal has no
// job control here, and a missing pgrp is logged and let through.
int job_control(struct tty_struct *tty, struct file *file)
{
    if (is_console_file(file) || current->signal->tty != tty)
        return 0;

    spin_lock_irq(&tty->ctrl_lock);
    if (!tty->pgrp) {
        printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
    } else if (task_pgrp(current) != tty->pgrp) {
        spin_unlock_irq(&tty->ctrl_lock);
        // Stopping the group would be no use if SIGTTIN is ignored, and nobody could resume it if
        // it is orphaned, so the read fails. Otherwise the whole group gets the signal, and
        // -ERESTARTSYS lets the read start again once the group is continued in the foreground.
        if (is_ignored(SIGTTIN) || is_current_pgrp_orphaned())
            return -EIO;
        kill_pgrp(task_pgrp(current), SIGTTIN, 1);
        set_thread_flag(TIF_SIGPENDING);
        return -ERESTARTSYS;
    }
    spin_unlock_irq(&tty->ctrl_lock);
    return 0;
}

} // namespace

extern "C" {

// Returns 0 or -EFAULT; a failed copy takes nothing from the ring.
static int copy_from_read_buf(struct tty_struct *tty, user_ptr<unsigned char> *b, size_t *nr)
{
    n_tty_data *ld = ldata_of(tty);
    size_t head = smp_load_acquire(&ld->read_head);
    size_t tail = ld->read_tail & BUF_MASK;
    // Three limits: what is waiting, what lies before the end of the ring, and what the caller
    // asked for. In a ring of 4096 with tail at 4090 and 10 bytes waiting, this call takes 6 and a
    // second call the other 4.
    size_t n = min(min(head - ld->read_tail, BUF_SIZE - tail), *nr);
    if (!n)
        return 0;

    size_t uncopied = copy_to_user(*b, read_buf_addr(ld, tail), n);
    // From here n is what really reached the user. With n at 100 and 40 uncopied, 60 bytes leave
    // the ring and are added to *b, though the result is -EFAULT.
    n -= uncopied;
    bool is_eof = n == 1 && read_buf(ld, tail) == cc(tty, VEOF);
    tty_audit_add_data(tty, read_buf_addr(ld, tail), n, ld->icanon);
    // The release comes after the copy and the audit, because the producer may overwrite these
    // slots as soon as it sees the new tail.
    smp_store_release(&ld->read_tail, ld->read_tail + n);
    // With EXTPROC a lone EOF that empties the buffer is an end of file.
    if (lflag(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail)
        n = 0;
    *b += (long)n;
    *nr -= n;
    return uncopied ? -EFAULT : 0;
}

} // extern "C"

namespace {

// At most one line, at most *nr bytes of it. 0, EOF_AFTER_TEXT or -EFAULT.
int canon_copy_from_read_buf(struct tty_struct *tty, user_ptr<unsigned char> *b, size_t *nr)
{
    n_tty_data *ld = ldata_of(tty);
    size_t n = min(*nr, smp_load_acquire(&ld->canon_head) - ld->read_tail);
    if (!n)
        return 0;

    size_t tail = ld->read_tail & BUF_MASK;
    size_t size = min(tail + n, (size_t)BUF_SIZE);
    // Each set bit in read_flags marks the slot of a line end. The search runs to the end of the
    // ring first and goes on from slot 0 only if the range wraps.
    size_t eol = find_next_bit(ld->read_flags, size, tail);
    // The part of n that lies past the wrap. In a ring of 4096 with tail 4094 and n 6, size is
    // 4096 and more is 4. A line end in slot 1 then gives ((1 - 4094) & 4095) + 1 = 4 bytes: slots
    // 4094, 4095, 0 and 1.
    size_t more = n - (size - tail);
    bool found;
    if (eol == BUF_SIZE && more) {
        eol = find_next_bit(ld->read_flags, more, 0);
        found = eol != more;
    } else {
        found = eol != size;
    }

    // Without a line end the whole n bytes go; with one, up to and including it.
    if (found)
        n = ((eol - tail) & BUF_MASK) + 1;
    // c is what leaves the ring, n what the user gets. They differ by one when the line ends in an
    // EOF mark, which is consumed but not delivered.
    size_t c = n;

    int ret = 0;
    // While push is set the flagged byte is data, even if its value equals EOF_MARK.
    if (found && !ld->push && ld->read_buf[eol] == EOF_MARK) {
        n--;
        // Say "abc" plus EOF is read with a 3-byte buffer. The first read takes the text and
        // leaves read_tail past line_start. The next finds only the mark, and returning 0 bytes
        // would look like end of file, so the caller is told to read on. A mark at line_start is a
        // real end of file and gives 0.
        if (!n && ld->read_tail != ld->line_start)
            ret = EOF_AFTER_TEXT;
    }

    size_t first = min(n, BUF_SIZE - tail);
    if (copy_to_user(*b, read_buf_addr(ld, tail), first) ||
        (n > first && copy_to_user(*b + (long)first, ld->read_buf, n - first)))
        return -EFAULT;
    // Canonical lines are what a login session types: recorded as well.
    tty_audit_add_data(tty, read_buf_addr(ld, tail), first, 1);
    if (n > first)
        tty_audit_add_data(tty, ld->read_buf, n - first, 1);
    *b += (long)n;
    *nr -= n;

    // The bit is cleared before read_tail is released. In the other order the producer could reuse
    // the slot for a new line end and have its mark wiped out.
    if (found)
        clear_bit(eol, ld->read_flags);
    smp_store_release(&ld->read_tail, ld->read_tail + c);

    // line_start moves only when a whole line is consumed, so a line read in pieces keeps its
    // start. A pushed piece clears push and leaves line_start alone.
    if (found) {
        if (!ld->push)
            ld->line_start = ld->read_tail;
        else
            ld->push = 0;
        tty_audit_push(tty);
    }
    return ret;
}

} // namespace

extern "C" {

static void n_tty_write_wakeup(struct tty_struct *tty)
{
    // The bit is tested and cleared in one step, so each request set by n_tty_write yields at most
    // one SIGIO.
    if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
        kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

} // extern "C"

namespace {

void check_unthrottle(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);

    // A pseudo-terminal is never throttled: wake the writer on the other side
    // when that side is ours too. A partner under another discipline keeps
    // its own state: the driver's unthrottle below wakes it through it.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        // A pair's end without its partner has nobody to wake.
        if (!tty->link)
            return;
        // The reference keeps the partner's discipline in place while its ops are looked at, and
        // is dropped on both paths.
        struct tty_ldisc *peer = tty_ldisc_ref(tty->link);
        if (peer && peer->ops->write_wakeup == n_tty_write_wakeup) {
            if (readable(tty, ld) <= THRESHOLD_UNTHROTTLE && tty->count) {
                n_tty_set_room(tty);
                n_tty_write_wakeup(tty->link);
                if (waitqueue_active(&tty->link->write_wait))
                    wake_up_interruptible_poll(&tty->link->write_wait, POLLOUT);
            }
            tty_ldisc_deref(peer);
            return;
        }
        if (peer)
            tty_ldisc_deref(peer);
    }

    for (;;) {
        // flow_change is announced before the fill level is read, and the level is read again
        // after each unthrottle that took effect, so the decision does not rest on an old level.
        // The loop ends when the buffer is too full, the tty has no users or there was nothing to
        // undo.
        __atomic_store_n(&tty->flow_change, TTY_UNTHROTTLE_SAFE, __ATOMIC_SEQ_CST);
        if (readable(tty, ld) > THRESHOLD_UNTHROTTLE || !tty->count)
            break;
        n_tty_set_room(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    __atomic_store_n(&tty->flow_change, TTY_FLOW_NO_CHANGE, __ATOMIC_SEQ_CST);
}

// Writes the longest prefix that needs no per-character output work.
// Returns the driver's result.
ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, size_t nr)
{
    n_tty_data *ld = ldata_of(tty);
    mutex_guard g(&ld->output_lock);

    // The length is cut to the driver's room before the scan, because the scan already moves
    // column for each byte it passes.
    int space = tty_write_room(tty);
    if (space <= 0)
        return 0;
    if (nr > (size_t)space)
        nr = space;

    size_t i;
    // The scan stops at the first byte that has to be expanded, dropped or changed, and
    // n_tty_write gives that byte to process_output. With ONLCR, "ab\ncd" sends "ab" here, then
    // the newline on its own, then "cd" in the next block.
    for (i = 0; i < nr; i++) {
        unsigned char c = buf[i];
        if (c == '\n') {
            if (oflag(tty, ONLRET))
                ld->column = 0;
            if (oflag(tty, ONLCR))
                break;
            ld->canon_column = ld->column;
        } else if (c == '\r') {
            if ((oflag(tty, ONOCR) && ld->column == 0) || oflag(tty, OCRNL))
                break;
            ld->canon_column = ld->column = 0;
        } else if (c == '\t') {
            break;
        } else if (c == '\b') {
            if (ld->column > 0)
                ld->column--;
        } else if (!iscntrl(c)) {
            if (oflag(tty, OLCUC))
                break;
            if (!is_continuation(c, tty))
                ld->column++;
        }
    }
    return tty->ops->write(tty, buf, (int)i);
}

// Handles the one byte that stopped process_output_block. A negative result means it was not
// written, so the caller must keep it and try again.
int process_output(unsigned char c, struct tty_struct *tty)
{
    mutex_guard g(&ldata_of(tty)->output_lock);
    return do_output_char(c, tty, tty_write_room(tty));
}

// Readable bytes for FIONREAD: a canonical EOF mark is not data.
size_t inq_count(struct tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (!lflag(tty, ICANON))
        return read_cnt(ld);
    // Starts from all bytes of complete lines and takes one off for each EOF mark: "ab\n" followed
    // by a mark holds 4 bytes and reports 3. When push is set, the last byte before canon_head is
    // data and stays counted.
    size_t nr = ld->canon_head - ld->read_tail;
    for (size_t i = ld->read_tail; i != ld->canon_head; i++) {
        size_t pos = i & BUF_MASK;
        bool pushed = ld->push && i + 1 == ld->canon_head;
        if (test_bit(pos, ld->read_flags) && !pushed && ld->read_buf[pos] == EOF_MARK)
            nr--;
    }
    return nr;
}

} // namespace

void ntty::reset_buffer_flags(n_tty_data *ld)
{
    // Needs the ring to itself: n_tty_open calls it before disc_data is set, and
    // n_tty_flush_buffer holds termios_rwsem for writing. The bitmap must go with the positions,
    // or old marks would cut new lines short.
    ld->read_head = ld->canon_head = ld->read_tail = 0;
    ld->echo_head = ld->echo_tail = ld->echo_commit = ld->echo_mark = 0;
    ld->line_start = 0;
    ld->erasing = 0;
    ld->push = 0;
    bitmap_zero(ld->read_flags, BUF_SIZE);
}

namespace ntty {
// Reached in n_tty_read between the unlocked look at ctrl_status and the locked take, the gap in
// which the status can be taken by someone else.
pause_point_of<struct tty_struct *> packet_status_pause;
}

extern "C" {

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
    struct tty_struct *link = tty->link;
    if (!link)
        return;
    // The status is kept on this end but read by the other, whose n_tty_read takes and zeroes it
    // under this same lock. The bit is ORed in so that status not yet read survives.
    spin_lock_irq(&tty->ctrl_lock);
    if (link->packet) {
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        if (waitqueue_active(&link->read_wait))
            wake_up_interruptible(&link->read_wait);
    }
    spin_unlock_irq(&tty->ctrl_lock);
}

void n_tty_flush_buffer(struct tty_struct *tty)
{
    // Readers hold this lock for reading except while asleep, so none is in the middle of a copy
    // when the positions drop to 0. One that was asleep checks the ring afresh after it wakes.
    down_write(&tty->termios_rwsem);
    if (n_tty_data *ld = ldata_of(tty)) {
        reset_buffer_flags(ld);
        n_tty_set_room(tty);
        if (tty->link)
            n_tty_packet_mode_flush(tty);
    }
    up_write(&tty->termios_rwsem);
}

static ssize_t n_tty_chars_in_buffer(struct tty_struct *tty)
{
    WARN_ONCE(1, "%s is deprecated and scheduled for removal.", __func__);
    down_write(&tty->termios_rwsem);
    ssize_t n = (ssize_t)readable(tty, ldata_of(tty));
    up_write(&tty->termios_rwsem);
    return n;
}

static int n_tty_open(struct tty_struct *tty)
{
    // On failure the tty has not been touched yet. The ring and locks are set up before disc_data
    // makes them reachable.
    auto *ld = static_cast<n_tty_data *>(vzalloc(sizeof(n_tty_data)));
    if (!ld)
        return -ENOMEM;
    ld->overrun_time = jiffies;
    mutex_init(&ld->atomic_read_lock);
    mutex_init(&ld->output_lock);
    reset_buffer_flags(ld);
    ld->column = ld->canon_column = 0;
    ld->minimum_to_wake = 1;
    ld->num_overrun = 0;
    ld->no_room = false;
    ld->lnext = 0;
    tty->disc_data = ld;
    tty->closing = 0;
    // Flip-buffer work may run again.
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

static void n_tty_close(struct tty_struct *tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    vfree(tty->disc_data);
    tty->disc_data = nullptr;
}

static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, user_ptr<unsigned char> buf,
                          size_t nr)
{
    n_tty_data *ld = ldata_of(tty);
    user_ptr<unsigned char> b = buf;
    ssize_t retval = 0;

    if (int c = job_control(tty, file); c < 0)
        return c;

    // atomic_read_lock is held for the whole read, sleeps included, so readers take turns and one
    // reader's bytes are not mixed with another's.
    if (file->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ld->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    down_read(&tty->termios_rwsem);

    // In canonical mode minimum stays 0 and one copy ends the read. VMIN 5 with VTIME 0 waits
    // without limit for 5 bytes. VMIN 5 with VTIME 2 waits without limit for the first byte, then
    // at most 2 tenths of a second for more. VMIN 0 with VTIME 3 waits 3 tenths for a single byte,
    // and with both 0 the timeout is 0, so an empty ring returns at once.
    int minimum = 0;
    long time = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (!ld->icanon) {
        minimum = cc(tty, VMIN);
        if (minimum) {
            time = (HZ / 10) * cc(tty, VTIME);
            if (time)
                ld->minimum_to_wake = 1;
            else if (!waitqueue_active(&tty->read_wait) || ld->minimum_to_wake > minimum)
                ld->minimum_to_wake = minimum;
        } else {
            timeout = (HZ / 10) * cc(tty, VTIME);
            ld->minimum_to_wake = minimum = 1;
        }
    }

    bool packet = tty->packet;
    woken_wait wait;
    woken_init(&wait);
    add_wait_queue(&tty->read_wait, &wait.wq);
    while (nr) {
        // A status byte travels alone. If this read already holds data, it returns that first and
        // leaves the status for the next read.
        if (packet && READ_ONCE(tty->link->ctrl_status)) {
            if (b != buf)
                break;
            packet_status_pause.reached(tty);
            spin_lock_irq(&tty->link->ctrl_lock);
            unsigned char cs = tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irq(&tty->link->ctrl_lock);
            // Taken meanwhile (packet mode switched on again, a hang-up):
            // no status after all, so this read carries data.
            if (cs) {
                tty_audit_add_data(tty, &cs, 1, ld->icanon);
                if (put_user(cs, b)) {
                    retval = -EFAULT;
                    break;
                }
                b++;
                nr--;
                break;
            }
        }

        // Must come before the checks below: input arriving after a check sets the flag again and
        // woken_sleep returns at once.
        woken_arm(&wait);
        long copied = b - buf;
        // Lowers the wake threshold to what is still missing: with minimum 10 and 4 bytes copied
        // it becomes 6. It is never raised here.
        if (minimum - copied < ld->minimum_to_wake && minimum - copied >= 1)
            ld->minimum_to_wake = minimum - copied;

        if (!input_available(tty, 1)) {
            // The other end has gone, but its last output may still be queued. The lock is dropped
            // while that is delivered, and only a ring that is still empty gives -EIO.
            if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
                up_read(&tty->termios_rwsem);
                tty_flush_to_ldisc(tty);
                down_read(&tty->termios_rwsem);
                if (!input_available(tty, 1)) {
                    retval = -EIO;
                    break;
                }
            } else {
                // A hang-up or an expired timeout ends the read with 0 bytes and no error. As
                // input is tested first, data that arrives just as the time runs out is still
                // returned.
                if (tty_hung_up_p(file) || !timeout)
                    break;
                if (file->f_flags & O_NONBLOCK) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending_flag(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                n_tty_set_room(tty);
                // The lock is not held across the sleep, or a flush, which needs it for writing,
                // would block until input came.
                up_read(&tty->termios_rwsem);
                timeout = woken_sleep(&wait, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }

        // In packet mode each read starts with one marker byte. The test on b keeps it from being
        // sent again when the loop comes round, and it is part of the returned count.
        if (packet && b == buf) {
            if (put_user((unsigned char)TIOCPKT_DATA, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
        }

        if (ld->icanon && !lflag(tty, EXTPROC)) {
            int r = canon_copy_from_read_buf(tty, &b, &nr);
            if (r == EOF_AFTER_TEXT)
                continue;
            if (r < 0) {
                retval = r;
                break;
            }
        } else {
            // Twice: the second copy takes what wrapped round the ring.
            int r = copy_from_read_buf(tty, &b, &nr);
            if (!r)
                r = copy_from_read_buf(tty, &b, &nr);
            if (r < 0) {
                retval = r;
                break;
            }
        }

        check_unthrottle(tty);

        // With minimum 5 and 3 bytes so far the loop goes on. In canonical mode any result ends
        // it, even 0 bytes, which is how end of file reaches the caller.
        if (b - buf >= minimum)
            break;
        if (time)
            timeout = time;
    }
    n_tty_set_room(tty);
    up_read(&tty->termios_rwsem);

    remove_wait_queue(&tty->read_wait, &wait.wq);
    // Tested after our own entry is gone, so only other sleepers count. While one remains, its
    // threshold is left as it is.
    if (!waitqueue_active(&tty->read_wait))
        ld->minimum_to_wake = minimum;

    mutex_unlock(&ld->atomic_read_lock);
    // Bytes already delivered win over an error or signal, since they have left the ring and the
    // caller must learn of them.
    if (b - buf)
        retval = b - buf;
    return retval;
}

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf,
                           size_t nr)
{
    const unsigned char *b = buf;
    ssize_t retval = 0;

    if (lflag(tty, TOSTOP) && !is_console_file(file)) {
        if (int err = tty_check_change(tty); err)
            return err;
    }

    down_read(&tty->termios_rwsem);
    // Pending echoes go out before the new output.
    process_echoes(tty);

    woken_wait wait;
    woken_init(&wait);
    add_wait_queue(&tty->write_wait, &wait.wq);
    for (;;) {
        woken_arm(&wait);
        if (signal_pending_flag(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // A pair whose other end has no open users would never drain, so the write fails instead
        // of waiting.
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (oflag(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    // -EAGAIN means wait and try again, so it leaves only the inner loop. Other
                    // errors end the write.
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto out;
                }
                b += num;
                nr -= num;
                if (!nr)
                    break;
                // b stays on the byte that did not fit, and the next round starts with it. This is
                // also the way out when the block call wrote 0 for lack of room.
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            n_tty_data *ld = ldata_of(tty);
            while (nr > 0) {
                int c;
                {
                    // Held for one driver call at a time, so echo output that takes the same lock
                    // can get in between. The length is capped because the driver takes an int.
                    mutex_guard g(&ld->output_lock);
                    c = tty->ops->write(tty, b, (int)min(nr, (size_t)0x7fffffff));
                }
                if (c < 0) {
                    retval = c;
                    goto out;
                }
                if (!c)
                    break;
                b += c;
                nr -= c;
            }
        }
        if (!nr)
            break;
        if (file->f_flags & O_NONBLOCK) {
            retval = -EAGAIN;
            break;
        }
        // Dropped for the sleep as in n_tty_read, so that waiting for room does not hold up a
        // change that needs the lock for writing.
        up_read(&tty->termios_rwsem);
        woken_sleep(&wait, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
out:
    remove_wait_queue(&tty->write_wait, &wait.wq);
    // Writers on an asynchronous file learn of room through SIGIO.
    if ((size_t)(b - buf) != nr && tty->fasync)
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    up_read(&tty->termios_rwsem);
    // A partial write reports its count, and the error shows only when nothing was written.
    return (b - buf) ? b - buf : retval;
}

static unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
    n_tty_data *ld = ldata_of(tty);
    unsigned int mask = 0;

    // Both queues are joined before the state is examined, so a change just after the checks still
    // wakes the poller.
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    // With VMIN 10 and VTIME 0, input counts as ready only at 10 bytes. If VTIME is set, or VMIN
    // is 0, one byte is enough.
    int amount = cc(tty, VTIME) ? 1 : max(1, (int)cc(tty, VMIN));
    if (input_available(tty, amount))
        mask |= POLLIN | POLLRDNORM;
    if (tty->packet && tty->link && tty->link->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file))
        mask |= POLLHUP;
    // With nothing to read yet, the wake threshold is set to match the readiness test above, so
    // the poller is woken when that test would pass.
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
        if (cc(tty, VMIN) && !cc(tty, VTIME))
            ld->minimum_to_wake = cc(tty, VMIN);
        else
            ld->minimum_to_wake = 1;
    }
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
        tty_chars_in_buffer(tty) < (int)OPOST_BLOCK_LIMIT && tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

static int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd,
                       unsigned long arg)
{
    switch (cmd) {
    case TIOCOUTQ:
        return put_user(tty_chars_in_buffer(tty), user_ptr<int>(arg));
    case TIOCINQ: {
        // Taken for writing to shut out readers, so read_tail cannot move during the count. It is
        // released before put_user, which may sleep.
        down_write(&tty->termios_rwsem);
        int n = (int)inq_count(tty);
        up_write(&tty->termios_rwsem);
        return put_user(n, user_ptr<int>(arg));
    }
    default:
        return n_tty_ioctl_helper(tty, file, cmd, arg);
    }
}

static void n_tty_fasync(struct tty_struct *tty, int on)
{
    n_tty_data *ld = ldata_of(tty);
    // A sleeping reader has set the threshold it needs, so it is left alone.
    if (waitqueue_active(&tty->read_wait))
        return;
    if (on)
        ld->minimum_to_wake = 1;
    else if (!tty->fasync)
        ld->minimum_to_wake = BUF_SIZE;   // no SIGIO for partial input
}

// write_wakeup also serves as an identity: check_unthrottle compares the partner's entry with it,
// so a discipline that inherits the table and keeps this entry takes the direct wake-up path.
struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .fasync = n_tty_fasync,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
    *ops = tty_ldisc_N_TTY;
    // The copied table may carry this discipline's live reference count, so the bookkeeping fields
    // start afresh for the new one. The name and number are copied too, and remain until the
    // caller replaces them.
    ops->owner = nullptr;
    ops->refcount = ops->flags = 0;
}

} // extern "C"
