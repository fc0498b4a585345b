// Terminal ports: defaults and the reference life, open/close counting with
// activation and shutdown, console ports, the blocking wait for carrier
// (carrier, CLOCAL, signals, hangup) and DTR/RTS on non-blocking opens.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/fs.h>
#include "tty_ldisc_ktest_fixture.h"

using namespace tty_ktest;

namespace {

// Counters and settings shared by the callbacks and the tests. There is a single instance, so a
// test has to start by zeroing it, directly or through port_line.
struct port_log {
    int activates, shutdowns, destructs;
    int dtr_up, dtr_down;
    bool carrier;
    int activate_result;
};
struct port_log plog;

// The opener thread reads this while the test thread changes it, hence READ_ONCE here and
// WRITE_ONCE there.
int tp_carrier_raised(struct tty_port *port) { return READ_ONCE(plog.carrier); }
void tp_dtr_rts(struct tty_port *port, int raise) { raise ? plog.dtr_up++ : plog.dtr_down++; }
void tp_shutdown(struct tty_port *port) { plog.shutdowns++; }
int tp_activate(struct tty_port *port, struct tty_struct *tty)
{
    plog.activates++;
    return plog.activate_result;
}
// tty_port_destructor leaves the record to this callback, so the free has to happen here.
void tp_destruct(struct tty_port *port)
{
    plog.destructs++;
    kfree(port);
}

const struct tty_port_operations tp_ops = {
    .carrier_raised = tp_carrier_raised,
    .dtr_rts = tp_dtr_rts,
    .shutdown = tp_shutdown,
    .activate = tp_activate,
    .destruct = tp_destruct,
};

// A zeroed file carrying just the open flags; the test frees it with kfree.
struct file *fake_file(unsigned int f_flags)
{
    auto *f = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
    if (f)
        f->f_flags = f_flags;
    return f;
}

// Gives an opened line with the logging callbacks attached, or null after undoing a failed open.
// The callbacks go in after fake_line_open, so the counters start with the test's own opens.
struct fake_line *port_line()
{
    plog = {};
    struct fake_line *l = fake_line_create(0);
    if (!l)
        return nullptr;
    if (fake_line_open(l)) {
        fake_line_destroy(l);
        return nullptr;
    }
    l->port.ops = &tp_ops;
    // Closing waits are the discipline of the driver's drain; not tested here.
    l->port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    return l;
}

} // namespace

KTEST(tty_port, defaults_and_reference_life)
{
    plog = {};
    auto *port = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
    KASSERT(port);
    // Garbage in the record makes the zero checks below prove that tty_port_init clears it.
    memset(port, 0x5a, sizeof(*port));
    tty_port_init(port);
    // 50 * HZ / 100 and 3000 * HZ / 100, with HZ at 250.
    KEXPECT_EQ(port->close_delay, 125u);
    KEXPECT_EQ(port->closing_wait, 7500u);
    KEXPECT_EQ(kref_read(&port->kref), 1u);
    KEXPECT_EQ(port->count, 0);
    KEXPECT_EQ(port->flags, 0ul);
    KEXPECT(port->tty == nullptr && port->xmit_buf == nullptr);
    port->ops = &tp_ops;
    KEXPECT_EQ(tty_port_alloc_xmit_buf(port), 0);
    KEXPECT(port->xmit_buf != nullptr);
    unsigned char *x = port->xmit_buf;
    KEXPECT_EQ(tty_port_alloc_xmit_buf(port), 0);
    KEXPECT(port->xmit_buf == x, "one page per port");

    tty_port_get(port);
    tty_port_put(port);
    KEXPECT_EQ(plog.destructs, 0);
    // Frees the transmit page and then, through tp_destruct, the port; it must not be touched
    // after this.
    tty_port_put(port);
    KEXPECT_EQ(plog.destructs, 1, "the last put calls destruct");
    tty_port_put(nullptr);
}

KTEST(tty_port, last_put_with_a_terminal_attached_leaks_the_port)
{
    // Accounts for the WARN_ON in tty_port_destructor.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    plog = {};
    auto *port = (struct tty_port *)kzalloc(sizeof(struct tty_port), GFP_KERNEL);
    KASSERT(port);
    tty_port_init(port);
    port->ops = &tp_ops;
    static struct tty_struct dummy;
    port->itty = &dummy;
    tty_port_put(port);
    KEXPECT_EQ(plog.destructs, 0, "a terminal may still deliver to it");
    // The destructor returned before freeing anything, so the test detaches the terminal and
    // releases the port by hand.
    port->itty = nullptr;
    tty_port_destroy(port);
    kfree(port);
}

KTEST(tty_port, open_close_counting_activation_and_shutdown)
{
    struct fake_line *l = port_line();
    KASSERT(l);
    struct tty_port *port = &l->port;
    struct tty_struct *tty = l->tty;
    // Non-blocking, because plog starts without carrier and a blocking open would stop this single
    // thread.
    struct file *filp = fake_file(O_NONBLOCK);
    KASSERT(filp);

    tty_lock(tty);
    unsigned int refs = kref_read(&tty->kref);
    // Kept by hand throughout, since tty_port_close_start compares it with port->count and forces
    // the latter to 1 when this is 1.
    tty->count = 1;
    set_bit(TTY_IO_ERROR, &tty->flags);
    KEXPECT_EQ(tty_port_open(port, tty, filp), 0);
    KEXPECT_EQ(plog.activates, 1);
    KEXPECT(!test_bit(TTY_IO_ERROR, &tty->flags), "activation clears the error flag");
    KEXPECT_EQ(port->count, 1);
    KEXPECT(port->tty == tty);
    KEXPECT_EQ(kref_read(&tty->kref), refs + 1, "the port holds a reference");
    KEXPECT(test_bit(ASYNCB_INITIALIZED, &port->flags) && test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags));
    KEXPECT_EQ(plog.dtr_up, 1, "a non-blocking open raises DTR with a speed set");

    tty->count = 2;
    KEXPECT_EQ(tty_port_open(port, tty, filp), 0);
    KEXPECT_EQ(plog.activates, 1, "activated once");
    KEXPECT_EQ(port->count, 2);

    // The count goes from 2 to 1, so tty_port_close_start returns 0 and the hardware stays up.
    tty_port_close(port, tty, filp);
    KEXPECT_EQ(port->count, 1);
    KEXPECT_EQ(plog.shutdowns, 0);
    tty->count = 1;
    tty_port_close(port, tty, filp);
    KEXPECT_EQ(port->count, 0);
    KEXPECT_EQ(plog.shutdowns, 1);
    KEXPECT_EQ(plog.dtr_down, 1, "HUPCL lowers DTR");
    KEXPECT(!(port->flags & (ASYNC_INITIALIZED | ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING)),
            "flags %#lx", port->flags);
    KEXPECT(test_bit(TTY_IO_ERROR, &tty->flags));
    KEXPECT(port->tty == nullptr);
    KEXPECT_EQ(kref_read(&tty->kref), refs, "and gives it back");
    KEXPECT(!tty->closing);

    // A line carrying a console is never shut down.
    port->console = 1;
    // Activates again, as the last close cleared the initialized bit; this time the close leaves
    // the bit set.
    KEXPECT_EQ(tty_port_open(port, tty, filp), 0);
    tty_port_close(port, tty, filp);
    KEXPECT_EQ(plog.shutdowns, 1);
    KEXPECT(test_bit(ASYNCB_INITIALIZED, &port->flags));
    port->console = 0;

    // Counts that disagree are corrected: the last terminal close closes the port.
    port->count = 3;
    // 3 is forced to 1 and then decremented to 0. The bit left over from the console round lets
    // the shutdown run.
    tty_port_close(port, tty, filp);
    KEXPECT_EQ(port->count, 0);
    KEXPECT_EQ(plog.shutdowns, 2);

    // A failed activation is returned; the count stays for the close to correct.
    plog.activate_result = -EIO;
    // The count went up before activate failed. The close brings it back to 0 without a shutdown,
    // because the initialized bit was not set.
    KEXPECT_EQ(tty_port_open(port, tty, filp), -EIO);
    KEXPECT_EQ(port->count, 1);
    KEXPECT(!test_bit(ASYNCB_INITIALIZED, &port->flags));
    tty_port_close(port, tty, filp);
    KEXPECT_EQ(port->count, 0);

    // B0: a non-blocking open leaves DTR alone.
    plog.activate_result = 0;
    int up = plog.dtr_up;
    tty->termios.c_cflag &= ~CBAUD;
    KEXPECT_EQ(tty_port_open(port, tty, filp), 0);
    KEXPECT_EQ(plog.dtr_up, up);
    tty_port_close(port, tty, filp);
    tty_unlock(tty);
    kfree(filp);
    // From here the port functions find no callbacks, so the teardown is not logged.
    l->port.ops = nullptr;
    fake_line_destroy(l);
}

namespace {

// The test fills in l and filp before starting the thread, and reads result once done is 1.
struct opener {
    struct fake_line *l;
    struct file *filp;
    atomic_t done;
    int result;
};

// Opens under the terminal lock, as tty_port_open expects, and then stays alive so that
// kthread_stop has a thread to stop.
int opener_fn(void *data)
{
    auto *o = (struct opener *)data;
    struct tty_struct *tty = o->l->tty;
    tty_lock(tty);
    o->result = tty_port_open(&o->l->port, tty, o->filp);
    tty_unlock(tty);
    atomic_set(&o->done, 1);
    return wait_for_stop();
}

} // namespace

KTEST(tty_port, blocking_open_waits_for_carrier)
{
    struct fake_line *l = port_line();
    KASSERT(l);
    struct tty_port *port = &l->port;
    struct tty_struct *tty = l->tty;
    static struct opener o;
    o = {};
    o.l = l;
    o.filp = fake_file(0);
    KASSERT(o.filp);
    tty->count = 1;
    // Has to precede the thread, since the wait samples CLOCAL once at its start.
    tty->termios.c_cflag &= ~CLOCAL;

    struct task_struct *t = kthread_run(opener_fn, &o, "ldopen");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    // A further tenth of a second shows that the opener stays blocked and was not just caught on
    // its way through.
    schedule_timeout_uninterruptible(HZ / 10);
    KEXPECT_EQ(atomic_read(&o.done), 0, "no carrier: the open waits");
    KEXPECT_EQ(port->blocked_open, 1);
    KEXPECT_EQ(port->count, 0, "a blocked opener is not counted");
    KEXPECT(plog.dtr_up >= 1, "DTR is raised while waiting");

    // The terminal lock is free while the opener sleeps.
    tty_lock(tty);
    // Reaching this line is the check: a lock held across the opener's schedule() would hang the
    // test.
    tty_unlock(tty);

    WRITE_ONCE(plog.carrier, true);
    // The carrier changes before the wake, because the woken opener tests it again and would go
    // back to sleep on the old value.
    wake_up_interruptible(&port->open_wait);
    KEXPECT(yield_until(&o.done, 1));
    KEXPECT_EQ(o.result, 0);
    KEXPECT_EQ(port->count, 1);
    KEXPECT_EQ(port->blocked_open, 0);
    KEXPECT(test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags));
    kthread_stop(t);

    tty_lock(tty);
    tty_port_close(port, tty, o.filp);
    // CLOCAL: no carrier needed.
    WRITE_ONCE(plog.carrier, false);
    tty->termios.c_cflag |= CLOCAL;
    // Leaves the loop on the first pass without sleeping, so the test thread can run it.
    KEXPECT_EQ(tty_port_open(port, tty, o.filp), 0);
    tty_port_close(port, tty, o.filp);

    // A pending signal ends the wait with a restart.
    tty->termios.c_cflag &= ~CLOCAL;
    // With no carrier and CLOCAL off, the loop gets as far as its signal check and leaves before
    // schedule().
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(tty_port_open(port, tty, o.filp), -ERESTARTSYS);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(port->count, 1, "the close that follows corrects it");
    KEXPECT_EQ(port->blocked_open, 0);
    tty_port_close(port, tty, o.filp);
    KEXPECT_EQ(port->count, 0);
    tty_unlock(tty);
    kfree(o.filp);
    l->port.ops = nullptr;
    fake_line_destroy(l);
}

KTEST(tty_port, hangup_ends_a_blocked_open)
{
    // The first pass expects a restart; the second sets ASYNCB_HUP_NOTIFY and expects -EAGAIN.
    for (int notify = 0; notify < 2; notify++) {
        struct fake_line *l = port_line();
        KASSERT(l);
        struct tty_port *port = &l->port;
        static struct opener o;
        o = {};
        o.l = l;
        o.filp = fake_file(0);
        KASSERT(o.filp);
        l->tty->count = 1;
        l->tty->termios.c_cflag &= ~CLOCAL;
        if (notify)
            set_bit(ASYNCB_HUP_NOTIFY, &port->flags);

        struct task_struct *t = kthread_run(opener_fn, &o, "ldopen");
        KASSERT(!IS_ERR(t));
        wait_until_asleep(t);
        KEXPECT_EQ(port->blocked_open, 1);
        // The shutdown inside clears the initialized bit before open_wait is woken, and the opener
        // ends on that bit. The counter shows that the hangup itself shut the hardware down, with
        // no close involved.
        tty_port_hangup(port);
        KEXPECT(yield_until(&o.done, 1));
        KEXPECT_EQ(o.result, notify ? -EAGAIN : -ERESTARTSYS, "notify=%d", notify);
        KEXPECT_EQ(plog.shutdowns, 1);
        KEXPECT(port->tty == nullptr);
        KEXPECT(test_bit(TTY_IO_ERROR, &l->tty->flags));
        KEXPECT(!test_bit(ASYNCB_INITIALIZED, &port->flags));
        kthread_stop(t);
        kfree(o.filp);
        port->ops = nullptr;
        fake_line_destroy(l);
    }
}
