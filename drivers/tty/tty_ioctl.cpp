// A terminal's settings record: reading and replacing it under its lock
// with the locked-bits rules, the get/set commands in their three user
// formats, flow control and flushing by command, draining output, soft
// carrier, and the small wrappers through which disciplines reach the
// driver.
#include <tovra/tty.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/ioctls.h>

namespace {

// Options of set_termios.
constexpr int TERMIOS_FLUSH = 1;
// WAIT lets queued output drain before the change. TERMIO and OLD pick the format of the user's
// record; with neither bit set it is read as a termios2.
constexpr int TERMIOS_WAIT = 2;
constexpr int TERMIOS_TERMIO = 4;
constexpr int TERMIOS_OLD = 8;

// A control character set to zero is switched off: TCIOFF and TCION then send nothing and still
// return 0.
constexpr cc_t DISABLED_CHAR = 0;
constexpr cc_t STOP_CHAR_XOFF = 0x13, START_CHAR_XON = 0x11;

// Shared hold on termios_rwsem for copying settings out. Users close its scope before they touch
// user memory, since such a copy may fault and sleep.
class termios_read_guard {
public:
    explicit termios_read_guard(struct tty_struct *tty) : tty_(tty) { down_read(&tty_->termios_rwsem); }
    ~termios_read_guard() { up_read(&tty_->termios_rwsem); }
    termios_read_guard(const termios_read_guard &) = delete;
    termios_read_guard &operator=(const termios_read_guard &) = delete;
private:
    struct tty_struct *tty_;
};

// Exclusive hold on termios_rwsem. Driver and discipline methods called in its scope may change
// tty->termios directly, but must not call anything that takes the lock again, such as
// tty_set_termios or tty_throttle.
class termios_write_guard {
public:
    explicit termios_write_guard(struct tty_struct *tty) : tty_(tty) { down_write(&tty_->termios_rwsem); }
    ~termios_write_guard() { up_write(&tty_->termios_rwsem); }
    termios_write_guard(const termios_write_guard &) = delete;
    termios_write_guard &operator=(const termios_write_guard &) = delete;
private:
    struct tty_struct *tty_;
};

// A waiting reference on the terminal's discipline, dropped at scope end.
class ldisc_ref_guard {
public:
    // With wait false this does not sleep for the discipline and may end up holding null, so users
    // test get() before using it.
    explicit ldisc_ref_guard(struct tty_struct *tty, bool wait)
        : ld_(wait ? tty_ldisc_ref_wait(tty) : tty_ldisc_ref(tty)) {}
    ~ldisc_ref_guard()
    {
        if (ld_)
            tty_ldisc_deref(ld_);
    }
    ldisc_ref_guard(const ldisc_ref_guard &) = delete;
    ldisc_ref_guard &operator=(const ldisc_ref_guard &) = delete;
    struct tty_ldisc *get() const { return ld_; }
private:
    struct tty_ldisc *ld_;
};

bool is_pty_master(const struct tty_struct *tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// Frozen bits, the line and control characters keep their old values.
void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
    struct ktermios *t = &tty->termios;
    const struct ktermios *locked = &tty->termios_locked;

    // A locked bit comes from the old word, an unlocked one from the new. With locked 0x0f, old
    // 0x35 and new 0xca the result is 0xc0 | 0x05 = 0xc5.
    t->c_iflag = (t->c_iflag & ~locked->c_iflag) | (old->c_iflag & locked->c_iflag);
    t->c_oflag = (t->c_oflag & ~locked->c_oflag) | (old->c_oflag & locked->c_oflag);
    t->c_cflag = (t->c_cflag & ~locked->c_cflag) | (old->c_cflag & locked->c_cflag);
    t->c_lflag = (t->c_lflag & ~locked->c_lflag) | (old->c_lflag & locked->c_lflag);
    // For c_line and the characters the locked record is a plain switch: a nonzero entry keeps the
    // old value, whatever that entry's number is.
    if (locked->c_line)
        t->c_line = old->c_line;
    for (int i = 0; i < NCCS; i++)
        if (locked->c_cc[i])
            t->c_cc[i] = old->c_cc[i];
}

// True when IXON is on and the stop and start characters are ^S and ^Q. With VSTOP moved to 0x01
// it is false although IXON is still set. tty_set_termios compares the answer before and after a
// change.
bool software_flow(const struct ktermios *t)
{
    return (t->c_iflag & IXON) && t->c_cc[VSTOP] == STOP_CHAR_XOFF &&
           t->c_cc[VSTART] == START_CHAR_XON;
}

// The user records from and to the kernel's.
void to_user_termios(struct termios *u, const struct ktermios *k)
{
    // Relies on struct termios having the layout of the start of ktermios, so the two must change
    // together.
    memcpy(u, k, sizeof(*u));
}

void to_user_termio(struct termio *u, const struct ktermios *k)
{
    u->c_iflag = (unsigned short)k->c_iflag;
    u->c_oflag = (unsigned short)k->c_oflag;
    u->c_cflag = (unsigned short)k->c_cflag;
    u->c_lflag = (unsigned short)k->c_lflag;
    u->c_line = k->c_line;
    memcpy(u->c_cc, k->c_cc, NCC);
}

// The 18-byte record replaces only the low halves of the flag words.
void from_user_termio(struct ktermios *k, const struct termio *u)
{
    // Flags above bit 15 do not fit the short record and would be lost by a plain assignment. A
    // kernel word 0x80001cb2 and a user word 0x04b9 give 0x800004b9.
    k->c_iflag = (k->c_iflag & 0xffff0000u) | u->c_iflag;
    k->c_oflag = (k->c_oflag & 0xffff0000u) | u->c_oflag;
    k->c_cflag = (k->c_cflag & 0xffff0000u) | u->c_cflag;
    k->c_lflag = (k->c_lflag & 0xffff0000u) | u->c_lflag;
    k->c_line = u->c_line;
    // Characters from NCC upward keep what k held, so k must be filled from the current settings
    // beforehand.
    memcpy(k->c_cc, u->c_cc, NCC);
}

// Does nothing if the discipline cannot be had at once or has no flush_buffer; the settings change
// that asked for the flush goes on regardless.
void flush_ldisc_input(struct tty_struct *tty)
{
    ldisc_ref_guard ld(tty, false);
    if (ld.get() && ld.get()->ops->flush_buffer)
        ld.get()->ops->flush_buffer(tty);
}

} // namespace

extern "C" {

// Builds the whole new record in tmp and leaves the locked bits to tty_set_termios. Each failure
// returns before that call, so an error leaves the settings as they were, though input may already
// be flushed when a signal ends the wait.
static int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
    if (int err = tty_check_change(tty); err)
        return err;

    struct ktermios tmp;
    {
        termios_read_guard g(tty);
        tmp = tty->termios;
    }

    // The user's record is read before any flush or wait, so a bad pointer returns -EFAULT with no
    // input discarded.
    if (opt & TERMIOS_TERMIO) {
        struct termio tio;
        if (copy_from_user(&tio, user_ptr<const void>(arg), sizeof(tio)))
            return -EFAULT;
        from_user_termio(&tmp, &tio);
    } else if (opt & TERMIOS_OLD) {
        struct termios t;
        if (copy_from_user(&t, user_ptr<const void>(arg), sizeof(t)))
            return -EFAULT;
        memcpy(&tmp, &t, sizeof(t));
    } else {
        struct termios2 t;
        if (copy_from_user(&t, user_ptr<const void>(arg), sizeof(t)))
            return -EFAULT;
        memcpy(&tmp, &t, sizeof(t));
    }

    // A termio has no speed fields, so tmp still holds the old numeric speeds here. They are
    // worked out again from the new flags: B1200 in c_cflag makes c_ospeed 1200.
    tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    tmp.c_ospeed = tty_termios_baud_rate(&tmp);

    if (opt & TERMIOS_FLUSH)
        flush_ldisc_input(tty);
    if (opt & TERMIOS_WAIT) {
        // Output already queued should leave under the old settings. The wait returns nothing, so
        // the pending signal is what shows that it was cut short.
        tty_wait_until_sent(tty, 0);
        if (signal_pending_flag(current))
            return -ERESTARTSYS;
    }
    tty_set_termios(tty, &tmp);
    return 0;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int set_termiox(struct tty_struct *tty, unsigned long arg, int opt)
{
    // A terminal without a termiox record refuses the command before user memory is read.
    if (!tty->termiox)
        return -EINVAL;
    struct termiox tnew;
    if (copy_from_user(&tnew, user_ptr<const void>(arg), sizeof(tnew)))
        return -EFAULT;
    if (opt & TERMIOS_FLUSH)
        flush_ldisc_input(tty);
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending_flag(current))
            return -ERESTARTSYS;
    }
    termios_write_guard g(tty);
    // Storing the new record is the driver's job; this function does not write tty->termiox
    // itself.
    if (tty->ops->set_termiox)
        tty->ops->set_termiox(tty, &tnew);
    return 0;
}

} // extern "C"

namespace {

// Sets or clears CLOCAL, lets the driver react, then looks at the bit again, because the driver
// may put it back. If the bit is not as asked the result is -EINVAL, and the driver's choice stays
// in the record.
int tty_change_softcar(struct tty_struct *tty, int on)
{
    tcflag_t bit = on ? CLOCAL : 0;
    termios_write_guard g(tty);
    struct ktermios old = tty->termios;
    tty->termios.c_cflag = (tty->termios.c_cflag & ~(tcflag_t)CLOCAL) | bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    return (tty->termios.c_cflag & CLOCAL) != bit ? -EINVAL : 0;
}

// A flow-control character ahead of queued output.
int send_prio_char(struct tty_struct *tty, char ch)
{
    // A driver with send_xchar handles the character itself, so neither the write lock nor the
    // stopped state matters here.
    if (tty->ops->send_xchar) {
        tty->ops->send_xchar(tty, ch);
        return 0;
    }
    if (tty_write_lock(tty, 0) < 0)
        return -ERESTARTSYS;
    // Without send_xchar the character goes through the ordinary write, which a stopped terminal
    // would hold back. It is started for this one byte and stopped again, all under the write lock
    // so that other writers cannot slip in between.
    bool was_stopped = tty->stopped;
    if (was_stopped)
        start_tty(tty);
    unsigned char c = (unsigned char)ch;
    tty->ops->write(tty, &c, 1);
    if (was_stopped)
        stop_tty(tty);
    tty_write_unlock(tty);
    return 0;
}

// Rec must already be in the user's layout, since its bytes go out as they are. A copy that fails
// even partly gives -EFAULT.
template <typename Rec>
int copy_record_out(unsigned long arg, const Rec &rec)
{
    return copy_to_user(user_ptr<void>(arg), &rec, sizeof(rec)) ? -EFAULT : 0;
}

int get_termios_cmd(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    struct ktermios k;
    {
        termios_read_guard g(tty);
        // TIOCGLCKTRMIOS differs from TCGETS just in which record is copied; both leave in the
        // termios format at the end.
        k = cmd == TIOCGLCKTRMIOS ? tty->termios_locked : tty->termios;
    }
    if (cmd == TCGETA) {
        struct termio t;
        to_user_termio(&t, &k);
        return copy_record_out(arg, t);
    }
    if (cmd == TCGETS2) {
        struct termios2 t;
        memcpy(&t, &k, sizeof(t));
        return copy_record_out(arg, t);
    }
    struct termios t;
    to_user_termios(&t, &k);
    return copy_record_out(arg, t);
}

int set_locked_termios(struct tty_struct *tty, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct ktermios k;
    {
        termios_read_guard g(tty);
        // The user's termios may cover only the front of a ktermios, so the rest of the lock
        // record is carried over from its present value.
        k = tty->termios_locked;
    }
    struct termios t;
    if (copy_from_user(&t, user_ptr<const void>(arg), sizeof(t)))
        return -EFAULT;
    memcpy(&k, &t, sizeof(t));
    termios_write_guard g(tty);
    tty->termios_locked = k;
    return 0;
}

} // namespace

extern "C" {

int tty_chars_in_buffer(struct tty_struct *tty)
{
    // No method means nothing is reported as queued, so tty_wait_until_sent goes straight to the
    // driver's own wait.
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}
EXPORT_SYMBOL(tty_chars_in_buffer);

int tty_write_room(struct tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}
EXPORT_SYMBOL(tty_write_room);

void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}
EXPORT_SYMBOL(tty_driver_flush_buffer);

// The bit test makes the driver hear of transitions alone: a second call in a row finds the bit
// set and skips the method. Callers must not hold termios_rwsem, which is taken here for writing.
void tty_throttle(struct tty_struct *tty)
{
    termios_write_guard g(tty);
    if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
        tty->ops->throttle(tty);
    // Ends any outstanding request, so that a later tty_throttle_safe or tty_unthrottle_safe does
    // not act on a stale one.
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}
EXPORT_SYMBOL(tty_throttle);

void tty_unthrottle(struct tty_struct *tty)
{
    termios_write_guard g(tty);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}
EXPORT_SYMBOL(tty_unthrottle);

// Throttles only while flow_change still asks for it. Returns 0 if the terminal is throttled on
// return, 1 if the request has gone or been reversed and the caller must look again.
int tty_throttle_safe(struct tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (test_bit(TTY_THROTTLED, &tty->flags))
        return 0;
    if (tty->flow_change != TTY_THROTTLE_SAFE)
        return 1;
    set_bit(TTY_THROTTLED, &tty->flags);
    if (tty->ops->throttle)
        tty->ops->throttle(tty);
    return 0;
}
EXPORT_SYMBOL(tty_throttle_safe);

// The mirror of tty_throttle_safe: 0 means not throttled on return, 1 means flow_change does not
// ask for unthrottling. The shared throttle_mutex keeps the two from interleaving.
int tty_unthrottle_safe(struct tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (!test_bit(TTY_THROTTLED, &tty->flags))
        return 0;
    if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
        return 1;
    clear_bit(TTY_THROTTLED, &tty->flags);
    if (tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    return 0;
}
EXPORT_SYMBOL(tty_unthrottle_safe);

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
    // Zero stands for no limit.
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    long limit = timeout;
    // Re-checked every slice as well: a driver that forgets to wake
    // write_wait when it drains must not leave the caller asleep for good.
    constexpr long slice = HZ / 10 ? HZ / 10 : 1;
    long left = timeout;
    while (tty_chars_in_buffer(tty)) {
        // The last slice is cut to what is left, so a limit that is not a multiple of the slice is
        // not overrun by a full one.
        long step = left == MAX_SCHEDULE_TIMEOUT ? slice : min(left, slice);
        long r = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), step);
        if (r < 0)
            return;
        if (left != MAX_SCHEDULE_TIMEOUT) {
            // r is the unused part of the step, so just the time really waited is charged. With HZ
            // 100 and a timeout of 20 the slice is 10; two fruitless slices take left from 20 to
            // 10 to 0 and end the loop.
            left -= step - r;
            if (left <= 0)
                break;
        }
        if (signal_pending_flag(current))
            return;
    }
    // Reached when the buffer is empty and also when time has run out, but not after a signal. The
    // driver is given the full original timeout, not the remainder.
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, (int)limit);
}
EXPORT_SYMBOL(tty_wait_until_sent);

// Takes no lock, so a driver can call it from its set_termios method, where termios_rwsem is
// already held for writing.
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}
EXPORT_SYMBOL(tty_encode_baud_rate);

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
    termios_write_guard g(tty);
    // The old record is needed four times below: for the locked bits, the flow comparison, the
    // driver and the discipline.
    struct ktermios old = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(tty, &old);

    if (tty->link && tty->link->packet) {
        bool old_flow = software_flow(&old);
        bool new_flow = software_flow(&tty->termios);
        // Old and new flags are combined, so turning EXTPROC on, turning it off, or any change
        // made while it is on counts as news for the master.
        bool extproc = ((old.c_lflag | tty->termios.c_lflag) & EXTPROC) != 0;
        if (old_flow != new_flow || extproc) {
            {
                spin_guard c(&tty->ctrl_lock);
                if (old_flow != new_flow) {
                    // Both flow bits go first, so an unread DOSTOP cannot stand beside a new
                    // NOSTOP.
                    tty->ctrl_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
                    tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
                }
                if (extproc)
                    tty->ctrl_status |= TIOCPKT_IOCTL;
            }
            // The status is complete before the master's readers wake, so they find it when they
            // look.
            wake_up_interruptible(&tty->link->read_wait);
        }
    }

    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);

    // Taken without waiting, since sleeping for the discipline here would keep termios_rwsem held
    // for writing.
    ldisc_ref_guard ld(tty, false);
    if (ld.get() && ld.get()->ops->set_termios)
        ld.get()->ops->set_termios(tty, &old);
    return 0;
}
EXPORT_SYMBOL(tty_set_termios);

// The flush after the job-control check; selector as TCFLSH takes it.
static int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    ldisc_ref_guard ld(tty, true);
    switch (arg) {
    case TCIFLUSH:
    case TCIOFLUSH:
        if (ld.get() && ld.get()->ops->flush_buffer) {
            ld.get()->ops->flush_buffer(tty);
            // With its input discarded the discipline has room again, so a throttled driver may
            // resume. This takes termios_rwsem for writing, so callers must not hold it.
            tty_unthrottle(tty);
        }
        if (arg == TCIOFLUSH)
            tty_driver_flush_buffer(tty);
        return 0;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        return 0;
    default:
        return -EINVAL;
    }
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    if (int err = tty_check_change(tty); err)
        return err;
    return __tty_perform_flush(tty, arg);
}
EXPORT_SYMBOL(tty_perform_flush);

int tty_mode_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg)
{
    // Settings commands on a master act on its slave's record. A master with no slave gets -EIO
    // for every command, unknown ones included.
    struct tty_struct *real_tty = is_pty_master(tty) ? tty->link : tty;
    if (!real_tty)
        return -EIO;

    switch (cmd) {
    case TCGETS:
    case TCGETA:
    case TCGETS2:
    case TIOCGLCKTRMIOS:
        return get_termios_cmd(real_tty, cmd, arg);
    // In the names F asks for flush and drain and W for drain alone; the 2 forms read a termios2,
    // the TCSETA forms a termio.
    case TCSETSF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, arg, TERMIOS_OLD);
    case TCSETSF2:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, arg, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, arg, 0);
    case TCSETAF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TIOCSLCKTRMIOS:
        return set_locked_termios(real_tty, arg);
    case TCGETX: {
        if (!real_tty->termiox)
            return -EINVAL;
        struct termiox x;
        {
            termios_read_guard g(real_tty);
            x = *real_tty->termiox;
        }
        return copy_record_out(arg, x);
    }
    case TCSETX:
        return set_termiox(real_tty, arg, 0);
    case TCSETXW:
        return set_termiox(real_tty, arg, TERMIOS_WAIT);
    case TCSETXF:
        return set_termiox(real_tty, arg, TERMIOS_FLUSH);
    case TIOCGSOFTCAR: {
        int on;
        {
            termios_read_guard g(real_tty);
            on = (real_tty->termios.c_cflag & CLOCAL) ? 1 : 0;
        }
        return put_user(on, user_ptr<int>(arg)) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
        unsigned int on;
        if (get_user(on, user_ptr<const unsigned int>(arg)))
            return -EFAULT;
        return tty_change_softcar(real_tty, on != 0);
    }
    default:
        // Tells the caller that the command was not handled here, as opposed to a handled one that
        // failed.
        return -ENOIOCTLCMD;
    }
}
EXPORT_SYMBOL(tty_mode_ioctl);

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCXONC: {
        if (int err = tty_check_change(tty); err)
            return err;
        switch (arg) {
        case TCOOFF: {
            bool stop = false;
            {
                spin_guard c(&tty->ctrl_lock);
                // flow_stopped remembers a stop made by this command, so a repeated TCOOFF does
                // nothing and TCOON restarts only what TCOOFF stopped.
                if (!tty->flow_stopped) {
                    tty->flow_stopped = 1;
                    stop = true;
                }
            }
            if (stop)
                stop_tty(tty);
            return 0;
        }
        case TCOON: {
            bool start = false;
            {
                spin_guard c(&tty->ctrl_lock);
                if (tty->flow_stopped) {
                    tty->flow_stopped = 0;
                    start = true;
                }
            }
            if (start)
                start_tty(tty);
            return 0;
        }
        // These act on the other end: the stop or start character is sent so that the far side
        // pauses or resumes its sending.
        case TCIOFF:
        case TCION: {
            cc_t ch = tty->termios.c_cc[arg == TCIOFF ? VSTOP : VSTART];
            return ch != DISABLED_CHAR ? send_prio_char(tty, (char)ch) : 0;
        }
        default:
            return -EINVAL;
        }
    }
    case TCFLSH:
        return tty_perform_flush(tty, arg);
    default:
        return tty_mode_ioctl(tty, filp, cmd, arg);
    }
}
EXPORT_SYMBOL(n_tty_ioctl_helper);

} // extern "C"
