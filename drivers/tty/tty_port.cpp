// Terminal ports: open counting, the wait for carrier, close with drain,
// hangup and the port's life; drivers route their open/close/hangup here
// and supply the hardware steps through tty_port_operations.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/termios.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/gfp.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/time.h>

namespace {

// The terminal lock is dropped around sleeps without touching the
// reference that the caller's tty_lock holds.
void tty_lock_drop(struct tty_struct *tty) { mutex_unlock(&tty->legacy_mutex); }
void tty_lock_retake(struct tty_struct *tty) { mutex_lock(&tty->legacy_mutex); }

bool tty_cflag(const struct tty_struct *tty, tcflag_t bits) { return tty->termios.c_cflag & bits; }

// The flag lets one shutdown through per activation, even when a close and a hangup race, and the
// mutex keeps it apart from the activate step in tty_port_open. tty may be null when a hangup
// finds no terminal attached.
void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
    mutex_guard g(&port->mutex);
    // Returning before the flag is cleared keeps a console line initialized, so the next open
    // skips activate.
    if (port->console)
        return;
    if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
        if (tty && tty_cflag(tty, HUPCL))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
}

// Runs on the last tty_port_put. The destruct callback owns the final free when there is one;
// otherwise kfree gets the port itself, so a port embedded in a larger structure needs a destruct.
void tty_port_destructor(struct kref *kref)
{
    struct tty_port *port = container_of(kref, struct tty_port, kref);
    // A terminal still delivers to this port: leaking it is the safe choice.
    if (WARN_ON(port->itty))
        return;
    if (port->xmit_buf)
        free_page((unsigned long)port->xmit_buf);
    // Has to come before the record is freed, because the receive work lives inside it.
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

} // namespace

extern "C" {

// Wipes the whole record, so ops, console and drain_delay have to be set after this call. The
// creator holds the one initial reference.
void tty_port_init(struct tty_port *port)
{
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->close_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    // Both are in jiffies: half a second and 30 seconds. With HZ at 250 that is 125 and 7500.
    port->close_delay = (50 * HZ) / 100;
    port->closing_wait = (3000 * HZ) / 100;
    kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
    // Valid lines are 0 to num - 1; with num = 4, index 4 warns and leaves the table alone.
    if (WARN_ON(index >= driver->num))
        return;
    // Drivers that allocate lines dynamically have no table: they link
    // their ports at install.
    if (!driver->ports)
        return;
    driver->ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
                                        unsigned index, struct device *device)
{
    // Linked first, so that an open arriving as soon as the device appears already finds its port.
    tty_port_link_device(port, driver, index);
    return tty_register_device(driver, index, device);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
                                             unsigned index, struct device *device,
                                             void *drvdata,
                                             const struct attribute_group **attr_grp)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

// A port that has its page keeps it and gets 0 again. The mutex stops two callers from both
// allocating and losing one page.
int tty_port_alloc_xmit_buf(struct tty_port *port)
{
    mutex_guard g(&port->buf_mutex);
    if (!port->xmit_buf)
        port->xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
    return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
    mutex_guard g(&port->buf_mutex);
    if (port->xmit_buf) {
        free_page((unsigned long)port->xmit_buf);
        port->xmit_buf = nullptr;
    }
}

void tty_port_destroy(struct tty_port *port)
{
    // Cancelled and waited for first, as the work could otherwise run on buffers that are being
    // freed. This can sleep, and so can a last tty_port_put.
    cancel_work_sync(&port->buf.work);
    tty_buffer_free_all(port);
}

void tty_port_put(struct tty_port *port)
{
    if (port)
        kref_put(&port->kref, tty_port_destructor);
}

// Reading the pointer and taking the reference form one step under the lock, so a hangup cannot
// drop the port's reference in between. The caller owes a tty_kref_put.
struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    struct tty_struct *tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    struct tty_struct *old = port->tty;
    // The new reference is taken before the old one goes, so setting the same terminal again, as a
    // second open does, cannot free it.
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_kref_put(old);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
    if (struct tty_struct *tty = tty_port_tty_get(port)) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    // CLOCAL means the modem lines are ignored, so a caller reporting lost carrier passes
    // check_clocal and such terminals stay up.
    if (tty && (!check_clocal || !tty_cflag(tty, CLOCAL)))
        tty_hangup(tty);
    tty_kref_put(tty);
}

int tty_port_carrier_raised(struct tty_port *port)
{
    // Without a callback carrier counts as present; otherwise a blocking open would wait for a
    // signal that cannot arrive.
    if (!port->ops || !port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

// Resets the count and detaches the terminal in one locked step. The port's reference moves to the
// local variable and keeps tty valid until the put after the shutdown.
void tty_port_hangup(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->count = 0;
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    struct tty_struct *tty = port->tty;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);

    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    // Woken after the shutdown, because the cleared ASYNCB_INITIALIZED is what tells a blocked
    // opener to give up.
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

// Expects the terminal lock held and the opener already counted. The lock is dropped around sleeps
// and held again on return.
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    // The lock must be free here so that the closer can finish. This open still fails afterwards;
    // -ERESTARTSYS has it started again from the beginning.
    if (tty_hung_up_p(filp) || test_bit(ASYNCB_CLOSING, &port->flags)) {
        tty_lock_drop(tty);
        wait_event_interruptible(port->close_wait, !test_bit(ASYNCB_CLOSING, &port->flags));
        tty_lock_retake(tty);
        return test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
    }

    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
        return 0;
    }
    if (filp->f_flags & O_NONBLOCK) {
        // Speed B0 means hang up, so DTR stays untouched when the CBAUD bits are zero.
        if (tty_cflag(tty, CBAUD))
            tty_port_raise_dtr_rts(port);
        set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
        return 0;
    }

    // Sampled once: a change of CLOCAL during the sleep does not end this wait.
    bool do_clocal = tty_cflag(tty, CLOCAL);
    unsigned long flags;
    // Blocked openers are not counted until they finish.
    spin_lock_irqsave(&port->lock, flags);
    // A hangup has already zeroed count, so a hung-up file must not be taken off again. The
    // increment after the loop has the same guard.
    if (!tty_hung_up_p(filp))
        port->count--;
    port->blocked_open++;
    spin_unlock_irqrestore(&port->lock, flags);

    int retval = 0;
    DEFINE_WAIT(wait);
    for (;;) {
        if (tty_cflag(tty, CBAUD) && test_bit(ASYNCB_INITIALIZED, &port->flags))
            tty_port_raise_dtr_rts(port);
        // Queued before the conditions are tested, so a wake between the tests and schedule() is
        // not lost.
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !test_bit(ASYNCB_INITIALIZED, &port->flags)) {
            retval = test_bit(ASYNCB_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (!test_bit(ASYNCB_CLOSING, &port->flags) &&
            (do_clocal || tty_port_carrier_raised(port)))
            break;
        if (signal_pending_flag(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        tty_lock_drop(tty);
        schedule();
        tty_lock_retake(tty);
    }
    finish_wait(&port->open_wait, &wait);

    // Success and failure both pass here: even a failed opener is counted again, and the close
    // that follows takes it off.
    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        port->count++;
    port->blocked_open--;
    if (retval == 0)
        set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    spin_unlock_irqrestore(&port->lock, flags);
    return retval;
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        ++port->count;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_tty_set(port, tty);

    {
        // Makes test and activation one step, so two first opens cannot both run activate.
        mutex_guard g(&port->mutex);
        if (!test_bit(ASYNCB_INITIALIZED, &port->flags)) {
            clear_bit(TTY_IO_ERROR, &tty->flags);
            if (port->ops && port->ops->activate) {
                // count stays raised: the close after the failed open corrects it.
                if (int retval = port->ops->activate(port, tty))
                    return retval;
            }
            // Set after success, so a failed activation is tried again by the next open and is not
            // shut down by the close.
            set_bit(ASYNCB_INITIALIZED, &port->flags);
        }
    }
    return tty_port_block_til_ready(port, tty, filp);
}

// Returns 1 when the last user has gone and the caller must shut down and then call
// tty_port_close_end, 0 when nothing is left to do.
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (tty_hung_up_p(filp)) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    // The terminal's count decides. With tty->count = 1 and port->count = 3, the port count
    // becomes 1 and the decrement below reaches 0.
    if (tty->count == 1 && port->count != 1) {
        pr_warn("tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        pr_warn("tty_port_close_start: count = %d\n", port->count);
        port->count = 0;
    }
    if (port->count) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    // Set before the sleeps below, so that openers arriving while the lock is dropped wait for
    // this close.
    set_bit(ASYNCB_CLOSING, &port->flags);
    tty->closing = 1;
    spin_unlock_irqrestore(&port->lock, flags);

    if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
        // Output that cannot flow is dropped instead of drained.
        if (tty->flow_stopped)
            tty_driver_flush_buffer(tty);
        else if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) {
            tty_lock_drop(tty);
            tty_wait_until_sent(tty, port->closing_wait);
            tty_lock_retake(tty);
        }
        if (port->drain_delay) {
            unsigned int bps = tty_termios_baud_rate(&tty->termios);
            long timeout;
            // Ten bits per character: drain_delay 256 at 9600 bps with HZ 250 gives 250 * 10 * 256
            // / 9600 = 66 jiffies, above the floor of 25. Slow or zero rates take a fixed two
            // seconds, which also avoids dividing by zero.
            if (bps > 1200)
                timeout = max_t(long, (HZ * 10 * port->drain_delay) / bps, HZ / 10);
            else
                timeout = 2 * HZ;
            tty_lock_drop(tty);
            schedule_timeout_interruptible(timeout);
            tty_lock_retake(tty);
        }
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    tty->closing = 0;
    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        // Holds blocked openers back for a while, so that a lowered DTR stays low long enough to
        // be noticed. The spinlock is released because this sleeps.
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
        wake_up_interruptible(&port->open_wait);
    }
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    // Cleared before close_wait is woken, since the waiters test this bit.
    clear_bit(ASYNCB_CLOSING, &port->flags);
    wake_up_interruptible(&port->close_wait);
    spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    tty_port_shutdown(port, tty);
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    // Drops the reference taken in tty_port_open, after the steps that still work on the terminal.
    tty_port_tty_set(port, nullptr);
}

} // extern "C"
