// Settings and driver wrappers on a hand-made terminal whose driver and
// discipline record their calls: locked bits, the hardware part kept for
// drivers without set_termios, packet-mode status of a partner, soft
// carrier refused by the driver, the throttle protocols, flush selectors,
// bounded draining, and the settings commands of a master acting on its
// slave; and settings replaced while others read them, with throttling,
// on several CPUs.
#include <tovra/ktest.h>
#include <tovra/tty.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/ioctls.h>

namespace {

// What the recording methods saw. The counters are plain integers; in the threaded test the
// settings and throttle methods run with termios_rwsem held for writing, which keeps their
// increments apart.
struct calls {
    int set_termios, throttle, unthrottle, flush, ld_flush, ld_set_termios, wait_until_sent;
    int wait_timeout;
    struct ktermios old;
    int chars;              // what chars_in_buffer reports
    bool force_clocal;      // the driver cannot clear CLOCAL
};
// Driver and discipline methods receive just the terminal, so they find the record through this
// pointer. It belongs to the latest fixture, so a test can have one fixture at a time.
calls *rec;

void drv_set_termios(struct tty_struct *tty, struct ktermios *old)
{
    rec->set_termios++;
    // Copied by value, because old points at a local of the caller that is gone once
    // tty_set_termios returns.
    rec->old = *old;
    // Runs after the new settings are in place, so tty_change_softcar finds CLOCAL set again when
    // it checks.
    if (rec->force_clocal)
        tty->termios.c_cflag |= CLOCAL;
}
void drv_throttle(struct tty_struct *) { rec->throttle++; }
void drv_unthrottle(struct tty_struct *) { rec->unthrottle++; }
void drv_flush(struct tty_struct *) { rec->flush++; }
// The number stays put unless a test changes it, which lets a test model output that does not
// drain.
int drv_chars(struct tty_struct *) { return rec->chars; }
void drv_wait_until_sent(struct tty_struct *, int timeout)
{
    rec->wait_until_sent++;
    rec->wait_timeout = timeout;
}
void ld_flush(struct tty_struct *) { rec->ld_flush++; }
void ld_set_termios(struct tty_struct *, struct ktermios *) { rec->ld_set_termios++; }

// Without chars_in_buffer the terminal counts as drained, so no settings command on it sleeps in
// the wait loop.
const struct tty_operations full_ops = {
    .set_termios = drv_set_termios,
    .throttle = drv_throttle,
    .unthrottle = drv_unthrottle,
    .flush_buffer = drv_flush,
    .wait_until_sent = drv_wait_until_sent,
};
// Without set_termios the core falls back to tty_termios_copy_hw; chars_in_buffer is there for the
// draining test.
const struct tty_operations bare_ops = {
    .chars_in_buffer = drv_chars,
    .wait_until_sent = drv_wait_until_sent,
};

struct tty_ldisc_ops rec_ldops = {
    .name = "rec",
    .flush_buffer = ld_flush,
    .set_termios = ld_set_termios,
};

// One terminal (and optionally its master) with just what these calls use.
struct fixture {
    calls c = {};
    struct tty_driver drv = {};
    struct tty_driver master_drv = {};
    struct tty_struct *tty = nullptr, *master = nullptr;
    struct tty_ldisc ld = {};

    struct tty_struct *make(struct tty_driver *d, const struct tty_operations *ops)
    {
        // Zeroed memory supplies the rest: no link, no packet mode, no throttled bit and nothing
        // locked. Whatever lock or queue a test reaches has to be initialised below.
        auto *t = (struct tty_struct *)kzalloc(sizeof(struct tty_struct), GFP_KERNEL);
        if (!t)
            return nullptr;
        t->magic = TTY_MAGIC;
        t->driver = d;
        t->ops = ops;
        init_rwsem(&t->termios_rwsem);
        mutex_init(&t->throttle_mutex);
        mutex_init(&t->atomic_write_lock);
        spin_lock_init(&t->ctrl_lock);
        init_waitqueue_head(&t->write_wait);
        init_waitqueue_head(&t->read_wait);
        init_ldsem(&t->ldisc_sem);
        t->termios = tty_std_termios;
        // The numeric speeds must agree with the B38400 in the standard flags, as the tests
        // compare both.
        t->termios.c_ispeed = t->termios.c_ospeed = 38400;
        return t;
    }

    explicit fixture(const struct tty_operations *ops)
    {
        // Must come before any call that reaches a method, since the methods write through rec.
        rec = &c;
        drv.type = TTY_DRIVER_TYPE_SERIAL;
        tty = make(&drv, ops);
        if (tty) {
            ld.ops = &rec_ldops;
            ld.tty = tty;
            // The discipline lives inside the fixture and is not freed apart from it. On a failed
            // allocation tty stays null, which each test checks first.
            tty->ldisc = &ld;
        }
    }

    // Turns the terminal into the slave of a pseudo-terminal pair.
    bool pair()
    {
        // Both driver records change type, because is_pty_master looks at type and subtype
        // together. Needs a terminal that was allocated, as it reads tty->ops.
        drv.type = master_drv.type = TTY_DRIVER_TYPE_PTY;
        drv.subtype = PTY_TYPE_SLAVE;
        master_drv.subtype = PTY_TYPE_MASTER;
        master = make(&master_drv, tty->ops);
        if (!master)
            return false;
        // Linked both ways: tty_mode_ioctl goes from master to slave, tty_set_termios from slave
        // to master.
        master->link = tty;
        tty->link = master;
        return true;
    }

    ~fixture()
    {
        // The master is null unless pair() was called and worked, and kfree accepts null.
        kfree(master);
        kfree(tty);
        rec = nullptr;
    }
};

// While one exists, the user-copy routines accept kernel addresses, so tests can pass pointers to
// their own locals. The old limit is read by the member initialiser, before the constructor body
// changes it.
class kernel_buffers {
    mm_segment_t fs = get_fs();
public:
    kernel_buffers() { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(fs); }
};

} // namespace

KTEST(tty_termios, locked_bits_and_characters_keep_their_values)
{
    fixture f(&full_ops);
    KASSERT(f.tty);
    struct tty_struct *tty = f.tty;
    tty->termios_locked.c_cflag = CLOCAL;
    tty->termios_locked.c_lflag = ECHO;
    // Any nonzero value locks the character; 1 is not the value it is held to.
    tty->termios_locked.c_cc[VINTR] = 1;
    tty->termios_locked.c_line = 1;
    tty->termios.c_line = 0;

    struct ktermios n = tty->termios;
    // Toggled rather than set, so the request differs from the old bit whichever way the standard
    // settings have it.
    n.c_cflag ^= CLOCAL;
    n.c_lflag &= ~(tcflag_t)(ECHO | ICANON);
    n.c_cc[VINTR] = 7;
    n.c_cc[VQUIT] = 8;
    n.c_line = 5;
    KEXPECT_EQ(tty_set_termios(tty, &n), 0);
    KEXPECT_EQ(tty->termios.c_cflag & CLOCAL, tty_std_termios.c_cflag & CLOCAL, "locked bit");
    KEXPECT_EQ(tty->termios.c_lflag & ECHO, (tcflag_t)ECHO, "locked bit");
    KEXPECT_EQ(tty->termios.c_lflag & ICANON, 0u, "unlocked bit changes");
    // The old VINTR, ^C, stays: neither the requested 7 nor the 1 in the lock record.
    KEXPECT_EQ(tty->termios.c_cc[VINTR], 3, "locked character");
    KEXPECT_EQ(tty->termios.c_cc[VQUIT], 8, "unlocked character");
    KEXPECT_EQ(tty->termios.c_line, 0, "locked line");
    KEXPECT_EQ(f.c.set_termios, 1, "the driver hears of it once");
    KEXPECT_EQ(f.c.old.c_cc[VQUIT], tty_std_termios.c_cc[VQUIT], "with the old record");
    KEXPECT_EQ(f.c.ld_set_termios, 1, "so does the discipline");
}

KTEST(tty_termios, driver_without_set_termios_keeps_hardware_part)
{
    fixture f(&bare_ops);
    KASSERT(f.tty);
    struct tty_struct *tty = f.tty;
    struct ktermios n = tty->termios;
    // Mixes hardware bits, the speed and stop bits, with HUPCL and CLOCAL, which the software
    // handles, to show where tty_termios_copy_hw draws the line.
    n.c_cflag = (n.c_cflag & ~(tcflag_t)(CBAUD | HUPCL)) | B9600 | CSTOPB | CLOCAL;
    n.c_ospeed = 9600;
    n.c_lflag &= ~(tcflag_t)ECHO;
    tty_set_termios(tty, &n);
    // The request for B9600 is undone because no driver carried it out; a record showing 9600
    // would misstate the line.
    KEXPECT_EQ(tty->termios.c_cflag & CBAUD, (tcflag_t)B38400, "speed kept");
    KEXPECT_EQ(tty->termios.c_cflag & CSTOPB, 0u, "framing kept");
    KEXPECT_EQ(tty->termios.c_ospeed, 38400u);
    KEXPECT_EQ(tty->termios.c_cflag & (HUPCL | CLOCAL), (tcflag_t)CLOCAL, "soft bits taken");
    KEXPECT_EQ(tty->termios.c_lflag & ECHO, 0u, "other words taken");
}

KTEST(tty_termios, packet_partner_hears_flow_and_extproc_changes)
{
    fixture f(&bare_ops);
    KASSERT(f.tty && f.pair());
    struct tty_struct *tty = f.tty;
    struct ktermios n = tty->termios;   // IXON with ^S/^Q: software flow
    KEXPECT_EQ(n.c_iflag & IXON, (tcflag_t)IXON);

    // Flow really changes here, so the zero status below is due to packet mode being off and not
    // to a missing change.
    n.c_iflag &= ~(tcflag_t)IXON;
    tty_set_termios(tty, &n);
    KEXPECT_EQ(tty->ctrl_status, 0, "no packet mode, no status");

    f.master->packet = 1;
    n.c_iflag |= IXON;
    tty_set_termios(tty, &n);
    KEXPECT_EQ(tty->ctrl_status, TIOCPKT_DOSTOP);
    // IXON stays on, yet the stop character is no longer ^S, so software_flow turns false and
    // NOSTOP is reported.
    n.c_cc[VSTOP] = 0x01;                // flow on other characters: no flow
    tty_set_termios(tty, &n);
    KEXPECT_EQ(tty->ctrl_status, TIOCPKT_NOSTOP, "the old flow bit is cleared");
    // Cleared by hand, as no reader is there to collect it; otherwise the next check would see the
    // earlier NOSTOP.
    tty->ctrl_status = 0;
    tty_set_termios(tty, &n);
    KEXPECT_EQ(tty->ctrl_status, 0, "no change, no status");
    // Flow stays as it was, so TIOCPKT_IOCTL stands alone in the status.
    n.c_lflag |= EXTPROC;
    tty_set_termios(tty, &n);
    KEXPECT_EQ(tty->ctrl_status, TIOCPKT_IOCTL);
}

KTEST(tty_termios, throttle_protocols)
{
    fixture f(&full_ops);
    KASSERT(f.tty);
    struct tty_struct *tty = f.tty;

    tty_throttle(tty);
    tty_throttle(tty);
    KEXPECT_EQ(f.c.throttle, 1, "the driver is throttled once");
    KEXPECT(test_bit(TTY_THROTTLED, &tty->flags));
    tty_unthrottle(tty);
    tty_unthrottle(tty);
    KEXPECT_EQ(f.c.unthrottle, 1);
    KEXPECT(!test_bit(TTY_THROTTLED, &tty->flags));

    // From here the driver has been throttled and unthrottled once each, so the next accepted
    // request brings the throttle count to 2.
    tty->flow_change = TTY_FLOW_NO_CHANGE;
    KEXPECT_EQ(tty_throttle_safe(tty), 1, "not asked for: retry");
    KEXPECT_EQ(f.c.throttle, 1);
    tty->flow_change = TTY_UNTHROTTLE_SAFE;
    KEXPECT_EQ(tty_throttle_safe(tty), 1, "the opposite request: retry");
    tty->flow_change = TTY_THROTTLE_SAFE;
    KEXPECT_EQ(tty_throttle_safe(tty), 0);
    KEXPECT_EQ(f.c.throttle, 2);
    // The bit is tested before flow_change, so an already throttled terminal gives 0 without
    // another driver call.
    KEXPECT_EQ(tty_throttle_safe(tty), 0, "already throttled");
    KEXPECT_EQ(f.c.throttle, 2);
    // flow_change still holds TTY_THROTTLE_SAFE, so unthrottling is declined and the terminal
    // stays throttled.
    KEXPECT_EQ(tty_unthrottle_safe(tty), 1, "throttle request outstanding");
    tty->flow_change = TTY_UNTHROTTLE_SAFE;
    KEXPECT_EQ(tty_unthrottle_safe(tty), 0);
    KEXPECT_EQ(f.c.unthrottle, 2);
    tty_throttle(tty);
    KEXPECT_EQ(tty->flow_change, TTY_FLOW_NO_CHANGE, "a plain throttle ends the request");
}

KTEST(tty_termios, flush_selectors)
{
    fixture f(&full_ops);
    KASSERT(f.tty);
    struct {
        unsigned long sel;
        int ret, ld_flush, drv_flush;
    } cases[] = {
        { TCIFLUSH, 0, 1, 0 },
        { TCOFLUSH, 0, 0, 1 },
        { TCIOFLUSH, 0, 1, 1 },
        { 3, -EINVAL, 0, 0 },
        { (unsigned long)-1, -EINVAL, 0, 0 },
    };
    for (auto &c : cases) {
        // Both counters start from zero for each row, so the expected numbers are per call and not
        // running totals.
        f.c.ld_flush = f.c.flush = 0;
        KEXPECT_EQ(tty_perform_flush(f.tty, c.sel), c.ret, "selector %lu", c.sel);
        KEXPECT_EQ(f.c.ld_flush, c.ld_flush, "selector %lu", c.sel);
        KEXPECT_EQ(f.c.flush, c.drv_flush, "selector %lu", c.sel);
    }
}

KTEST(tty_termios, soft_carrier_the_driver_refuses)
{
    fixture f(&full_ops);
    KASSERT(f.tty);
    kernel_buffers k;
    unsigned int off = 0, on = 1;
    int got = -1;
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TIOCSSOFTCAR, (unsigned long)&on), 0);
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TIOCGSOFTCAR, (unsigned long)&got), 0);
    KEXPECT_EQ(got, 1);
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TIOCSSOFTCAR, (unsigned long)&off), 0);
    KEXPECT_EQ(f.tty->termios.c_cflag & CLOCAL, 0u);
    // From now on the driver sets CLOCAL again on every settings call, so switching off fails
    // while switching on still succeeds.
    f.c.force_clocal = true;
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TIOCSSOFTCAR, (unsigned long)&off), -EINVAL);
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TIOCSSOFTCAR, (unsigned long)&on), 0);
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, 0x5499, 0), -ENOIOCTLCMD, "not ours");
}

KTEST(tty_termios, master_commands_act_on_the_slave)
{
    fixture f(&full_ops);
    KASSERT(f.tty && f.pair());
    kernel_buffers k;
    // Makes the two records differ, so reading the wrong one would show.
    f.master->termios.c_lflag = 0;
    struct termios t;
    KEXPECT_EQ(tty_mode_ioctl(f.master, nullptr, TCGETS, (unsigned long)&t), 0);
    KEXPECT_EQ(t.c_lflag, tty_std_termios.c_lflag, "the slave's record");
    t.c_lflag &= ~(tcflag_t)ECHO;
    KEXPECT_EQ(tty_mode_ioctl(f.master, nullptr, TCSETS, (unsigned long)&t), 0);
    KEXPECT_EQ(f.tty->termios.c_lflag & ECHO, 0u, "set on the slave");
    KEXPECT_EQ(f.master->termios.c_lflag, 0u, "the master's own untouched");

    struct termio old;
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TCGETA, (unsigned long)&old), 0);
    // Set after TCGETA, so the short record cannot know of it; the bit survives TCSETA only if the
    // high half is left alone.
    f.tty->termios.c_cflag |= CRTSCTS;
    old.c_cflag = (unsigned short)((old.c_cflag & ~CBAUD) | B1200);
    KEXPECT_EQ(tty_mode_ioctl(f.tty, nullptr, TCSETA, (unsigned long)&old), 0);
    KEXPECT_EQ(f.tty->termios.c_cflag & CRTSCTS, (tcflag_t)CRTSCTS, "high half kept");
    // Needs the driver with a set_termios method; without one the old speed would be put back.
    KEXPECT_EQ(f.tty->termios.c_ospeed, 1200u, "speeds follow the fields");
}

KTEST(tty_termios, draining_is_bounded)
{
    fixture f(&bare_ops);
    KASSERT(f.tty);
    // Nothing queued: the loop is skipped and the driver's own wait is called directly.
    f.c.chars = 0;
    tty_wait_until_sent(f.tty, 0);
    KEXPECT_EQ(f.c.wait_until_sent, 1, "the driver finishes the job");
    KEXPECT_EQ(f.c.wait_timeout, (int)MAX_SCHEDULE_TIMEOUT, "no limit");

    // Output that never drains and nobody who wakes the waiter.
    f.c.chars = 5;
    unsigned long start = jiffies;
    // HZ / 5 is two slices of HZ / 10. With five characters stuck, both run out and the loop ends
    // on the time limit.
    tty_wait_until_sent(f.tty, HZ / 5);
    unsigned long took = jiffies - start;
    // The lower bound shows that the whole limit was waited; the upper one is loose to allow for a
    // busy machine.
    KEXPECT(took >= HZ / 5 && took < 5 * HZ, "waited %lu jiffies", took);
    KEXPECT_EQ(f.c.wait_until_sent, 2);
    KEXPECT_EQ(f.c.wait_timeout, (int)(HZ / 5));
}

namespace {

// Shared by all the threads and kept on the test's stack, so the test has to outlast them. done
// counts both starts and finishes.
struct stress {
    struct tty_struct *tty;
    struct ktermios a, b;
    atomic_t done, torn, errors;
    struct completion finished;
};

constexpr int stress_threads = 4, stress_rounds = 400;

// Even threads replace the record and throttle; odd ones read it whole.
int stress_thread(void *arg)
{
    auto *s = (stress *)arg;
    // The first thread to start gets 0 and so is a writer, which means at least one thread
    // throttles.
    int me = atomic_inc_return(&s->done) - 1;   // used as an id only
    for (int i = 0; i < stress_rounds; i++) {
        if (me & 1) {
            struct termios2 t;
            mm_segment_t fs = get_fs();
            set_fs(KERNEL_DS);
            if (tty_mode_ioctl(s->tty, nullptr, TCGETS2, (unsigned long)&t))
                atomic_inc(&s->errors);
            set_fs(fs);
            // Correct as long as the record is one of the two whole ones at all times; a mix of a
            // and b matches neither.
            if (memcmp(&t, &s->a, sizeof(t)) && memcmp(&t, &s->b, sizeof(t)))
                atomic_inc(&s->torn);
        } else {
            // Odd rounds install a and throttle, even rounds install b and unthrottle, so both the
            // record and the throttled bit keep changing.
            struct ktermios n = (i & 1) ? s->a : s->b;
            tty_set_termios(s->tty, &n);
            if (i & 1)
                tty_throttle(s->tty);
            else
                tty_unthrottle(s->tty);
        }
        if ((i & 31) == 0)
            cond_resched();
    }
    // Four starts and four finishes make 8, so the thread that brings done to 8 is the last one to
    // finish.
    if (atomic_inc_return(&s->done) == 2 * stress_threads)
        complete(&s->finished);
    return 0;
}

} // namespace

KTEST(tty_termios, concurrent_settings_and_throttling)
{
    fixture f(&full_ops);
    KASSERT(f.tty);
    stress s;
    s.tty = f.tty;
    s.a = f.tty->termios;
    s.b = s.a;
    // Different in every word, so that a torn copy shows.
    s.b.c_iflag ^= IXON;
    // The flag words changed here lie near the front of the record and VEOL2 further back, so a
    // copy interrupted between them mixes the two.
    s.b.c_oflag ^= OPOST;
    s.b.c_lflag ^= ECHO;
    s.b.c_cc[VEOL2] = 0x42;
    s.b.c_ospeed = s.b.c_ispeed = 38400;
    atomic_set(&s.done, 0);
    atomic_set(&s.torn, 0);
    atomic_set(&s.errors, 0);
    init_completion(&s.finished);
    for (int i = 0; i < stress_threads; i++) {
        struct task_struct *t = kthread_run(stress_thread, &s, "ktest-termios%d", i);
        KASSERT(!IS_ERR(t));
    }
    // The bound turns a deadlock between the locks into a failed test instead of an endless wait.
    KASSERT(wait_for_completion_timeout(&s.finished, 60 * HZ) != 0, "threads hang");
    KEXPECT_EQ(atomic_read(&s.errors), 0);
    KEXPECT_EQ(atomic_read(&s.torn), 0, "a reader saw half of a record");
    // The driver hears only of transitions.
    int throttled = test_bit(TTY_THROTTLED, &f.tty->flags) ? 1 : 0;
    // Transitions alternate and start from unthrottled, so throttles exceed unthrottles by one
    // while the bit is set and equal them otherwise. Missing exclusion or a repeated call would
    // upset the balance.
    KEXPECT_EQ(f.c.throttle, f.c.unthrottle + throttled, "%d throttles, %d unthrottles",
               f.c.throttle, f.c.unthrottle);
    KEXPECT(f.c.throttle > 0);
}
