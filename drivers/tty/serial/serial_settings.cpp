// The user side of the serial core: the port-settings requests, re-probing,
// modem-line waits, counters, the line attributes in sysfs and
// /proc/tty/driver/<driver name>.
#include <tovra/serial_core.h>
#include <tovra/tty.h>
#include <tovra/capability.h>
#include <tovra/device.h>
#include <tovra/sysfs.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/irqnr.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/time.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>
#include <uapi/tovra/ioctls.h>
#include "serial_internal.h"

using namespace serial_internal;

namespace {

bool io_error(struct tty_struct *tty)
{
    return test_bit(TTY_IO_ERROR, &tty->flags);
}

// Line mutex held.
void fill_info(struct uart_state *state, struct serial_struct *info)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;

    memset(info, 0, sizeof(*info));
    if (!uport)
        return;
    info->type = uport->type;
    info->line = uport->line;
    info->port = uport->iobase;
    info->irq = uport->irq;
    info->flags = uport->flags;
    info->xmit_fifo_size = uport->fifosize;
    info->baud_base = uport->uartclk / 16;
    info->close_delay = jiffies_to_msecs(port->close_delay) / 10;
    info->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                             ? ASYNC_CLOSING_WAIT_NONE
                             : jiffies_to_msecs(port->closing_wait) / 10;
    info->custom_divisor = uport->custom_divisor;
    info->hub6 = uport->hub6;
    info->io_type = uport->iotype;
    info->iomem_reg_shift = uport->regshift;
    info->iomem_base = (unsigned int)uport->mapbase;
}

void get_info(struct uart_state *state, struct serial_struct *info)
{
    mutex_guard g(&state->port.mutex);
    fill_info(state, info);
}

} // namespace

extern "C" {

// Line mutex held.
static int uart_set_info(struct tty_struct *tty, struct uart_state *state, struct serial_struct *new_info)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;
    unsigned long new_port = new_info->port;
    unsigned int change_irq, change_port, closing_wait, close_delay;
    unsigned int old_custom_divisor;
    upf_t old_flags, new_flags;
    int retval = 0;

    if (!uport)
        return -EIO;

    if (new_info->irq == 2)
        new_info->irq = 9;
    close_delay = msecs_to_jiffies(new_info->close_delay * 10);
    closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
                       ? ASYNC_CLOSING_WAIT_NONE
                       : msecs_to_jiffies(new_info->closing_wait * 10);

    change_irq = !(uport->flags & UPF_FIXED_PORT) && (unsigned int)new_info->irq != uport->irq;
    change_port = !(uport->flags & UPF_FIXED_PORT) &&
                  (new_port != uport->iobase ||
                   (unsigned long)new_info->iomem_base != uport->mapbase ||
                   new_info->hub6 != uport->hub6 ||
                   (unsigned char)new_info->io_type != uport->iotype ||
                   new_info->iomem_reg_shift != uport->regshift ||
                   (unsigned int)new_info->type != uport->type);

    old_flags = uport->flags;
    new_flags = new_info->flags;
    old_custom_divisor = uport->custom_divisor;

    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port ||
            (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (new_info->xmit_fifo_size &&
             (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
            ((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0)
            return -EPERM;
        uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
        uport->custom_divisor = new_info->custom_divisor;
        goto check_and_exit;
    }

    if (uport->ops->verify_port)
        retval = uport->ops->verify_port(uport, new_info);
    // The clock is baud_base * 16 in an unsigned int: larger bases would wrap.
    if (new_info->irq >= nr_irqs || new_info->irq < 0 || new_info->baud_base < 9600 ||
        new_info->baud_base > (int)(0xFFFFFFFFu / 16) || new_info->xmit_fifo_size < 0)
        retval = -EINVAL;
    if (retval)
        return retval;

    if (change_port || change_irq) {
        if (tty_port_users(port) > 1)
            return -EBUSY;
        shutdown(tty, state);
    }

    if (change_port) {
        unsigned long old_iobase = uport->iobase;
        phys_addr_t old_mapbase = uport->mapbase;
        unsigned int old_type = uport->type;
        unsigned char old_hub6 = uport->hub6;
        unsigned char old_iotype = uport->iotype;
        unsigned char old_shift = uport->regshift;

        if (old_type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);

        uport->iobase = new_port;
        uport->type = new_info->type;
        uport->hub6 = new_info->hub6;
        uport->iotype = new_info->io_type;
        uport->regshift = new_info->iomem_reg_shift;
        uport->mapbase = (unsigned long)new_info->iomem_base;

        if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
            retval = uport->ops->request_port(uport);
            if (retval && old_type != PORT_UNKNOWN) {
                // Back to the old resources; lose the type if even they are gone.
                uport->iobase = old_iobase;
                uport->type = old_type;
                uport->hub6 = old_hub6;
                uport->iotype = old_iotype;
                uport->regshift = old_shift;
                uport->mapbase = old_mapbase;
                if (uport->ops->request_port && uport->ops->request_port(uport))
                    uport->type = PORT_UNKNOWN;
                return -EBUSY;
            }
            retval = 0;
        }
    }

    if (change_irq)
        uport->irq = new_info->irq;
    if (!(uport->flags & UPF_FIXED_PORT))
        uport->uartclk = new_info->baud_base * 16;
    uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    uport->custom_divisor = new_info->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifosize = new_info->xmit_fifo_size;
    port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
    if (uport->type == PORT_UNKNOWN)
        return 0;
    if (tty_port_initialized(port)) {
        if (((old_flags ^ uport->flags) & UPF_SPD_MASK) ||
            old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPD_MASK) {
                char buf[TTY_NAME_LEN];
                printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n",
                       current->comm, tty_name(tty, buf));
            }
            change_speed(tty, state, nullptr);
        }
        return 0;
    }
    return startup(tty, state, true);
}

} // extern "C"

namespace {

int set_info_user(struct tty_struct *tty, struct uart_state *state,
                  user_ptr<struct serial_struct> arg)
{
    struct serial_struct info;

    if (copy_from_user(&info, arg, sizeof(info)))
        return -EFAULT;
    // The settings are read by the speed change: no TCSETS in between.
    down_write(&tty->termios_rwsem);
    int retval;
    {
        mutex_guard g(&state->port.mutex);
        retval = uart_set_info(tty, state, &info);
    }
    up_write(&tty->termios_rwsem);
    return retval;
}

int do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
    struct tty_port *port = &state->port;
    int ret = -EBUSY;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;

    struct uart_port *uport = state->uart_port;
    if (uport && tty_port_users(port) == 1) {
        shutdown(tty, state);
        if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);
        int flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        uport->ops->config_port(uport, flags);
        ret = startup(tty, state, true);
    }
    mutex_unlock(&port->mutex);
    return ret;
}

bool modem_changed(unsigned long mask, const struct uart_icount &now,
                   const struct uart_icount &prev)
{
    return ((mask & TIOCM_RNG) && now.rng != prev.rng) ||
           ((mask & TIOCM_DSR) && now.dsr != prev.dsr) ||
           ((mask & TIOCM_CD) && now.dcd != prev.dcd) ||
           ((mask & TIOCM_CTS) && now.cts != prev.cts);
}

// Sleeps until a selected modem-line counter moves. A hang-up or removal of
// the line ends the wait with EIO: nothing would ever wake it again.
int wait_modem_status(struct tty_struct *tty, struct uart_state *state, unsigned long arg)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;
    struct uart_icount cprev, cnow;
    int ret;

    if (!uport)
        return -EIO;
    {
        spin_guard g(&uport->lock);
        cprev = uport->icount;
        uport->ops->enable_ms(uport);
    }

    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&port->delta_msr_wait, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        {
            spin_guard g(&uport->lock);
            cnow = uport->icount;
        }
        if (modem_changed(arg, cnow, cprev)) {
            ret = 0;
            break;
        }
        if (io_error(tty) || state->uart_port != uport) {
            ret = -EIO;
            break;
        }
        schedule();
        if (signal_pending_flag(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cprev = cnow;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&port->delta_msr_wait, &wait);
    return ret;
}

// Line mutex held.
int get_lsr_info(struct tty_struct *tty, struct uart_state *state, user_ptr<unsigned int> arg)
{
    struct uart_port *uport = state->uart_port;
    unsigned int result = uport->ops->tx_empty(uport);

    // Not empty while a flow character or sendable ring data waits.
    if (uport->x_char ||
        (state->xmit.buf && !uart_circ_empty(&state->xmit) && !uart_tx_stopped(uport)))
        result &= ~TIOCSER_TEMT;
    return put_user(result, arg) ? -EFAULT : 0;
}

} // namespace

extern "C" int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    int ret = -ENOIOCTLCMD;

    switch (cmd) {
    case TIOCGSERIAL: {
        struct serial_struct info;
        get_info(state, &info);
        return copy_to_user(user_ptr<struct serial_struct>(arg), &info, sizeof(info))
                   ? -EFAULT : 0;
    }
    case TIOCSSERIAL:
        return set_info_user(tty, state, user_ptr<struct serial_struct>(arg));
    case TIOCSERCONFIG: {
        down_write(&tty->termios_rwsem);
        ret = do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    }
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        return 0;
    }

    if (io_error(tty))
        return -EIO;
    if (cmd == TIOCMIWAIT)
        return wait_modem_status(tty, state, arg);

    mutex_guard g(&port->mutex);
    struct uart_port *uport = state->uart_port;
    if (!uport || io_error(tty))
        return -EIO;
    if (cmd == TIOCSERGETLSR)
        return get_lsr_info(tty, state, user_ptr<unsigned int>(arg));
    if (uport->ops->ioctl)
        ret = uport->ops->ioctl(uport, cmd, arg);
    return ret;
}

extern "C" int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *uport = state->uart_port;
    struct uart_icount cnow;

    if (!uport)
        return -EIO;
    {
        spin_guard g(&uport->lock);
        cnow = uport->icount;
    }
    icount->cts = cnow.cts;
    icount->dsr = cnow.dsr;
    icount->rng = cnow.rng;
    icount->dcd = cnow.dcd;
    icount->rx = cnow.rx;
    icount->tx = cnow.tx;
    icount->frame = cnow.frame;
    icount->overrun = cnow.overrun;
    icount->parity = cnow.parity;
    icount->brk = cnow.brk;
    icount->buf_overrun = cnow.buf_overrun;
    return 0;
}

// --- /proc/tty/driver/<name> ---

// Tests: runs once a listed line's port is taken.
void (*uart_proc_line_hook)(struct uart_state *state);

namespace {

// Line mutex held: the port is neither removed nor reconfigured meanwhile.
void proc_line_locked(struct seq_file *m, struct uart_state *state)
{
    struct uart_port *uport = state->uart_port;
    bool mmio;

    if (!uport)
        return;
    if (auto hook = READ_ONCE(uart_proc_line_hook))
        hook(state);
    mmio = uport->iotype >= UPIO_MEM;
    const char *type = "unknown";
    if (uport->ops->type && uport->ops->type(uport))
        type = uport->ops->type(uport);
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", (int)uport->line, type,
               mmio ? "mmio:0x" : "port:",
               mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
               (int)uport->irq);

    if (uport->type == PORT_UNKNOWN) {
        seq_putc(m, '\n');
        return;
    }

    if (capable(CAP_SYS_ADMIN)) {
        unsigned int status;
        char stat_buf[32];

        int pm_state = state->pm_state;
        if (pm_state != UART_PM_STATE_ON)
            change_pm(state, UART_PM_STATE_ON);
        {
            spin_guard l(&uport->lock);
            status = uport->ops->get_mctrl(uport);
        }
        if (pm_state != UART_PM_STATE_ON)
            change_pm(state, pm_state);

        seq_printf(m, " tx:%u rx:%u", uport->icount.tx, uport->icount.rx);
        if (uport->icount.frame)
            seq_printf(m, " fe:%u", uport->icount.frame);
        if (uport->icount.parity)
            seq_printf(m, " pe:%u", uport->icount.parity);
        if (uport->icount.brk)
            seq_printf(m, " brk:%u", uport->icount.brk);
        if (uport->icount.overrun)
            seq_printf(m, " oe:%u", uport->icount.overrun);

        stat_buf[0] = stat_buf[1] = '\0';
        struct { unsigned int bit; bool from_mctrl; const char *text; } const lines[] = {
            {TIOCM_RTS, true, "|RTS"}, {TIOCM_CTS, false, "|CTS"}, {TIOCM_DTR, true, "|DTR"},
            {TIOCM_DSR, false, "|DSR"}, {TIOCM_CAR, false, "|CD"}, {TIOCM_RNG, false, "|RI"},
        };
        for (const auto &l : lines)
            if ((l.from_mctrl ? uport->mctrl : status) & l.bit)
                strlcat(stat_buf, l.text, sizeof(stat_buf));
        stat_buf[0] = ' ';
        seq_puts(m, stat_buf);
    }
    seq_putc(m, '\n');
}

void proc_line(struct seq_file *m, struct uart_driver *drv, int i)
{
    struct uart_state *state = drv->state + i;
    mutex_guard g(&state->port.mutex);
    proc_line_locked(m, state);
}

} // namespace

extern "C" {

static int uart_proc_show(struct seq_file *m, void *v)
{
    struct tty_driver *ttydrv = (struct tty_driver *)m->private_;
    struct uart_driver *drv = (struct uart_driver *)ttydrv->driver_state;

    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        proc_line(m, drv, i);
    return 0;
}

} // extern "C"

namespace {

int uart_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, uart_proc_show, PDE_DATA(inode));
}

} // namespace

extern const struct file_operations uart_proc_fops = {
    .llseek  = seq_lseek,
    .read    = seq_read,
    .open    = uart_proc_open,
    .release = single_release,
};

// --- line attributes ---

namespace {

struct uart_state *dev_state(struct device *dev)
{
    return (struct uart_state *)dev_get_drvdata(dev);
}

struct serial_struct line_info(struct device *dev)
{
    struct serial_struct tmp;
    get_info(dev_state(dev), &tmp);
    return tmp;
}

#define SERIAL_ATTR(_name, _fmt, _expr)                                                   \
    ssize_t _name##_show(struct device *dev, struct device_attribute *attr, char *buf) \
    {                                                                                     \
        struct serial_struct tmp = line_info(dev);                                         \
        return snprintf(buf, PAGE_SIZE, _fmt, _expr);                                     \
    }                                                                                     \
    struct device_attribute dev_attr_##_name = __DEVICE_ATTR_INIT(_name, 0440, _name##_show, nullptr);

SERIAL_ATTR(type, "%d\n", tmp.type)
SERIAL_ATTR(line, "%d\n", tmp.line)
SERIAL_ATTR(port, "0x%lX\n", (unsigned long)tmp.port)
SERIAL_ATTR(irq, "%d\n", tmp.irq)
SERIAL_ATTR(flags, "0x%X\n", (unsigned int)tmp.flags)
SERIAL_ATTR(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size)
SERIAL_ATTR(uartclk, "%d\n", tmp.baud_base * 16)
SERIAL_ATTR(close_delay, "%d\n", (int)tmp.close_delay)
SERIAL_ATTR(closing_wait, "%d\n", (int)tmp.closing_wait)
SERIAL_ATTR(custom_divisor, "%d\n", tmp.custom_divisor)
SERIAL_ATTR(io_type, "%d\n", (int)tmp.io_type)
SERIAL_ATTR(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base)
SERIAL_ATTR(iomem_reg_shift, "%d\n", (int)tmp.iomem_reg_shift)

struct attribute *tty_dev_attrs[] = {
    &dev_attr_type.attr,
    &dev_attr_line.attr,
    &dev_attr_port.attr,
    &dev_attr_irq.attr,
    &dev_attr_flags.attr,
    &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,
    &dev_attr_close_delay.attr,
    &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr,
    &dev_attr_io_type.attr,
    &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr,
    nullptr,
};

} // namespace

extern "C" const struct attribute_group tty_dev_attr_group = {
    .attrs = tty_dev_attrs,
};

extern const struct attribute_group *tty_dev_attr_groups[];
const struct attribute_group *tty_dev_attr_groups[] = {
    &tty_dev_attr_group,
    nullptr,
};
