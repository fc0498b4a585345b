// The hypervisor console core: console slots claimed by back ends, the
// terminal driver /dev/hvcN with its output buffer, the kernel console, and
// the polling thread khvcd that moves bytes both ways where the back end
// has no interrupt or cannot take more output.
#include <tovra/hvc_console.h>
#include <tovra/atomic.h>
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/freezer.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kthread.h>
#include <tovra/list.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/tty_driver.h>
#include <tovra/sysrq.h>
#include <tovra/tty_flip.h>
#include <tovra/pause_point.h>

namespace hvc_detail {
pause_point_of<struct hvc_struct *> destruct_pause;
pause_point_of<int> instantiate_pause;
}

extern "C" {

LIST_HEAD(hvc_structs);
DEFINE_SPINLOCK(hvc_structs_lock);
struct tty_driver *hvc_driver;
atomic_t hvc_needs_init = ATOMIC_INIT(-1);
struct task_struct *hvc_task;
int hvc_kicked;
unsigned long timeout = 10;  // the polling back-off, milliseconds
int sysrq_pressed;

u32 vtermnos[MAX_NR_HVC_CONSOLES] = {
    0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
    0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
};
const struct hv_ops *cons_ops[MAX_NR_HVC_CONSOLES];
int last_hvc = -1;

#define MIN_TIMEOUT 10
#define MAX_TIMEOUT 2000

// The object of a terminal index, referenced; or none. hvc_structs_lock held.
static struct hvc_struct *hvc_get_by_index_locked(int index)
{
    unsigned long flags;
    struct hvc_struct *hp;
    list_for_each_entry(hp, &hvc_structs, next) {
        spin_lock_irqsave(&hp->lock, flags);
        // An object whose last reference went stays listed until its
        // destructor unlinks it: it is found no more.
        if (hp->index == index && kref_get_unless_zero(&hp->port.kref)) {
            spin_unlock_irqrestore(&hp->lock, flags);
            return hp;
        }
        spin_unlock_irqrestore(&hp->lock, flags);
    }
    return nullptr;
}

static struct hvc_struct *hvc_get_by_index(int index)
{
    spin_lock(&hvc_structs_lock);
    struct hvc_struct *hp = hvc_get_by_index_locked(index);
    spin_unlock(&hvc_structs_lock);
    return hp;
}

// --- The kernel console ----------------------------------------------------------------

static bool hvc_slot_free(int index)
{
    return index < 0 || index >= MAX_NR_HVC_CONSOLES || vtermnos[index] == 0xffffffffu;
}

static void hvc_console_print(struct console *co, const char *b, unsigned count)
{
    char c[N_OUTBUF];
    unsigned i = 0, n = 0;
    int r, donecr = 0, index = co->index;
    // A console that is no slot's (index -1, or past the table) prints nowhere.
    if (hvc_slot_free(index) || !cons_ops[index])
        return;
    while (count > 0 || i > 0) {
        if (count > 0 && i < sizeof(c)) {
            if (b[n] == '\n' && !donecr) {
                c[i++] = '\r';
                donecr = 1;
            } else {
                c[i++] = b[n++];
                donecr = 0;
                --count;
            }
        } else {
            r = cons_ops[index]->put_chars(vtermnos[index], c, (int)i);
            if (r <= 0) {
                // Busy retry for as long as the back end says later.
                if (r != -EAGAIN)
                    i = 0;
            } else if (r > 0) {
                i -= (unsigned)r;
                if (i > 0)
                    memmove(c, c + r, i);
            }
        }
    }
}

static struct tty_driver *hvc_console_device(struct console *c, int *index)
{
    if (hvc_slot_free(c->index))
        return nullptr;
    *index = c->index;
    return hvc_driver;
}

static int hvc_console_setup(struct console *co, char *)
{
    return hvc_slot_free(co->index) ? -ENODEV : 0;
}

struct console hvc_console = {
    .name = "hvc",
    .write = hvc_console_print,
    .device = hvc_console_device,
    .setup = hvc_console_setup,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

// A slot was filled: the console may now be its slot's.
static void hvc_check_console(int index)
{
    if (hvc_console.flags & CON_ENABLED)
        return;
    if (index == hvc_console.index)
        register_console(&hvc_console);
}

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops)
{
    if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
        return -1;
    // Checked and claimed under the lock hvc_alloc hands out slots under:
    // it could otherwise give this slot to another terminal in between.
    spin_lock(&hvc_structs_lock);
    if (vtermnos[index] != 0xffffffffu) {
        spin_unlock(&hvc_structs_lock);
        return -1;
    }
    struct hvc_struct *hp = hvc_get_by_index_locked(index);
    if (hp) {
        spin_unlock(&hvc_structs_lock);
        tty_port_put(&hp->port);
        return -1;
    }
    hvc_detail::instantiate_pause.reached(index);
    vtermnos[index] = vtermno;
    cons_ops[index] = ops;
    if (last_hvc < index)
        last_hvc = index;
    spin_unlock(&hvc_structs_lock);
    hvc_check_console(index);
    return 0;
}
EXPORT_SYMBOL_GPL(hvc_instantiate);

void hvc_kick(void)
{
    hvc_kicked = 1;
    wake_up_process(hvc_task);
}
EXPORT_SYMBOL_GPL(hvc_kick);

static void hvc_unthrottle(struct tty_struct *)
{
    hvc_kick();
}

// --- Terminal operations -----------------------------------------------------------------

static int hvc_install(struct tty_driver *driver, struct tty_struct *tty)
{
    struct hvc_struct *hp = hvc_get_by_index(tty->index);
    if (!hp)
        return -ENODEV;
    tty->driver_data = hp;
    int rc = tty_port_install(&hp->port, driver, tty);
    if (rc)
        tty_port_put(&hp->port);
    return rc;
}

static int hvc_open(struct tty_struct *tty, struct file *)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    unsigned long flags;
    int rc = 0;
    spin_lock_irqsave(&hp->port.lock, flags);
    // Only the first open attaches the back end.
    if (hp->port.count++ > 0) {
        spin_unlock_irqrestore(&hp->port.lock, flags);
        hvc_kick();
        return 0;
    }
    spin_unlock_irqrestore(&hp->port.lock, flags);
    tty_port_tty_set(&hp->port, tty);
    if (hp->ops->notifier_add)
        rc = hp->ops->notifier_add(hp, hp->data);
    if (rc) {
        // The close that follows finds no object and lowers nothing: undo
        // the count here, or every later open would take itself for a
        // second one and never attach. A hang-up meanwhile zeroed it.
        spin_lock_irqsave(&hp->port.lock, flags);
        if (hp->port.count > 0)
            hp->port.count--;
        spin_unlock_irqrestore(&hp->port.lock, flags);
        tty_port_tty_set(&hp->port, nullptr);
        tty->driver_data = nullptr;
        tty_port_put(&hp->port);
        printk(KERN_ERR "hvc_open: request_irq failed with rc %d.\n", rc);
    } else if ((tty->termios.c_cflag & 0x100f) && hp->ops->dtr_rts) {
        // The line is up: raise its modem lines.
        hp->ops->dtr_rts(hp, 1);
    }
    hvc_kick();
    return rc;
}

static void hvc_close(struct tty_struct *tty, struct file *filp)
{
    if (tty_hung_up_p(filp))
        return;
    auto *hp = (struct hvc_struct *)tty->driver_data;
    if (!hp)
        return;
    unsigned long flags;
    spin_lock_irqsave(&hp->port.lock, flags);
    if (--hp->port.count == 0) {
        spin_unlock_irqrestore(&hp->port.lock, flags);
        tty_port_tty_set(&hp->port, nullptr);
        if ((tty->termios.c_cflag & 0x400) && hp->ops->dtr_rts)
            hp->ops->dtr_rts(hp, 0);
        if (hp->ops->notifier_del)
            hp->ops->notifier_del(hp, hp->data);
        cancel_work_sync(&hp->tty_resize);
        // The terminal lock is not held: khvcd may still drain.
        tty_unlock(tty);
        tty_wait_until_sent(tty, HZ / 100 ? HZ / 100 : 1);
        tty_lock(tty);
    } else {
        if (hp->port.count < 0)
            printk(KERN_ERR "hvc_close %X: oops, count is %d\n", hp->vtermno, hp->port.count);
        spin_unlock_irqrestore(&hp->port.lock, flags);
    }
}

static void hvc_cleanup(struct tty_struct *tty)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    if (hp)
        tty_port_put(&hp->port);
}

static void hvc_hangup(struct tty_struct *tty)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    if (!hp)
        return;
    cancel_work_sync(&hp->tty_resize);
    unsigned long flags;
    spin_lock_irqsave(&hp->port.lock, flags);
    // After the final close a hang-up has nothing to undo.
    if (hp->port.count <= 0) {
        spin_unlock_irqrestore(&hp->port.lock, flags);
        return;
    }
    hp->port.count = 0;
    spin_unlock_irqrestore(&hp->port.lock, flags);
    tty_port_tty_set(&hp->port, nullptr);
    spin_lock_irqsave(&hp->lock, flags);
    hp->n_outbuf = 0;
    spin_unlock_irqrestore(&hp->lock, flags);
    if (hp->ops->notifier_hangup)
        hp->ops->notifier_hangup(hp, hp->data);
}

// The object's lock held.
static int hvc_push(struct hvc_struct *hp)
{
    int n = hp->ops->put_chars(hp->vtermno, hp->outbuf, hp->n_outbuf);
    if (n <= 0) {
        if (n == 0 || n == -EAGAIN) {
            hp->do_wakeup = 1;
            return 0;
        }
        // The back end refused it for good: it is lost.
        hp->n_outbuf = 0;
        hp->do_wakeup = 1;
        return n;
    }
    hp->n_outbuf -= n;
    if (hp->n_outbuf > 0)
        memmove(hp->outbuf, hp->outbuf + n, (size_t)hp->n_outbuf);
    else
        hp->do_wakeup = 1;
    return n;
}

static int hvc_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    if (!hp)
        return -EPIPE;
    if (hp->port.count <= 0)
        return -EIO;
    int written = 0;
    unsigned long flags;
    spin_lock_irqsave(&hp->lock, flags);
    if (hp->n_outbuf > 0)
        hvc_push(hp);
    while (count > 0 && hp->n_outbuf < hp->outbuf_size) {
        int rsize = hp->outbuf_size - hp->n_outbuf;
        if (rsize > count)
            rsize = count;
        memcpy(hp->outbuf + hp->n_outbuf, buf, (size_t)rsize);
        count -= rsize;
        buf += rsize;
        hp->n_outbuf += rsize;
        written += rsize;
        hvc_push(hp);
    }
    spin_unlock_irqrestore(&hp->lock, flags);
    if (hp->n_outbuf)
        hvc_kick();
    return written;
}

static int hvc_write_room(struct tty_struct *tty)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    return hp ? hp->outbuf_size - hp->n_outbuf : 0;
}

static int hvc_chars_in_buffer(struct tty_struct *tty)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    return hp ? hp->n_outbuf : 0;
}

static int hvc_tiocmget(struct tty_struct *tty)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    if (!hp || !hp->ops->tiocmget)
        return -EINVAL;
    return hp->ops->tiocmget(hp);
}

static int hvc_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
    auto *hp = (struct hvc_struct *)tty->driver_data;
    if (!hp || !hp->ops->tiocmset)
        return -EINVAL;
    return hp->ops->tiocmset(hp, set, clear);
}

extern const struct tty_operations hvc_ops;
const struct tty_operations hvc_ops = {
    .install = hvc_install,
    .open = hvc_open,
    .close = hvc_close,
    .cleanup = hvc_cleanup,
    .write = hvc_write,
    .write_room = hvc_write_room,
    .chars_in_buffer = hvc_chars_in_buffer,
    .unthrottle = hvc_unthrottle,
    .hangup = hvc_hangup,
    .tiocmget = hvc_tiocmget,
    .tiocmset = hvc_tiocmset,
};

// --- Polling ---------------------------------------------------------------------------

int hvc_poll(struct hvc_struct *hp)
{
    int poll_mask = 0;
    int read_total = 0;
    unsigned long flags;
    spin_lock_irqsave(&hp->lock, flags);
    if (hp->n_outbuf > 0) {
        int written = hvc_push(hp);
        if (hp->n_outbuf > 0) {
            poll_mask |= HVC_POLL_WRITE;
            // Partly out: try again at once; nothing out: the short wait.
            timeout = written > 0 ? 0 : MIN_TIMEOUT;
        }
    }
    struct tty_struct *tty = tty_port_tty_get(&hp->port);
    if (!tty) {
        spin_unlock_irqrestore(&hp->lock, flags);
        return poll_mask;
    }
    if (!test_bit(TTY_THROTTLED, &tty->flags)) {
        if (!hp->irq_requested)
            poll_mask |= HVC_POLL_READ;
        for (;;) {
            int count = tty_buffer_request_room(&hp->port, N_INBUF);
            if (count == 0) {
                poll_mask |= HVC_POLL_READ;
                break;
            }
            char buf[N_INBUF];
            int n = hp->ops->get_chars(hp->vtermno, buf, count);
            if (n <= 0) {
                if (n == -EPIPE) {
                    // The line is gone.
                    spin_unlock_irqrestore(&hp->lock, flags);
                    tty_hangup(tty);
                    spin_lock_irqsave(&hp->lock, flags);
                } else if (n == -EAGAIN) {
                    poll_mask |= HVC_POLL_READ;
                }
                break;
            }
            for (int i = 0; i < n; ++i) {
                // On the console, Ctrl-O then a key is a SysRq request; Ctrl-O
                // twice is one Ctrl-O.
                if (hp->index == hvc_console.index && buf[i] == '\x0f') {
                    sysrq_pressed = !sysrq_pressed;
                    if (sysrq_pressed)
                        continue;
                } else if (hp->index == hvc_console.index && sysrq_pressed) {
                    handle_sysrq(buf[i]);
                    sysrq_pressed = 0;
                    continue;
                }
                tty_insert_flip_char(&hp->port, (unsigned char)buf[i], 0);
            }
            read_total += n;
        }
    }
    if (hp->do_wakeup) {
        hp->do_wakeup = 0;
        tty_wakeup(tty);
    }
    spin_unlock_irqrestore(&hp->lock, flags);
    if (read_total) {
        timeout = MIN_TIMEOUT;
        tty_flip_buffer_push(&hp->port);
    }
    tty_kref_put(tty);
    return poll_mask;
}
EXPORT_SYMBOL_GPL(hvc_poll);

void __hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
    hp->ws = ws;
    schedule_work(&hp->tty_resize);
}
EXPORT_SYMBOL_GPL(__hvc_resize);

static void hvc_set_winsz(struct work_struct *work)
{
    struct hvc_struct *hp = container_of(work, struct hvc_struct, tty_resize);
    struct tty_struct *tty = tty_port_tty_get(&hp->port);
    if (!tty)
        return;
    unsigned long flags;
    spin_lock_irqsave(&hp->lock, flags);
    struct winsize ws = hp->ws;
    spin_unlock_irqrestore(&hp->lock, flags);
    tty_do_resize(tty, &ws);
    tty_kref_put(tty);
}

static int khvcd(void *)
{
    set_freezable();
    do {
        int poll_mask = 0;
        hvc_kicked = 0;
        try_to_freeze();
        smp_mb();
        spin_lock(&hvc_structs_lock);
        struct hvc_struct *hp;
        list_for_each_entry(hp, &hvc_structs, next)
            poll_mask |= hvc_poll(hp);
        spin_unlock(&hvc_structs_lock);
        if (hvc_kicked)
            continue;
        set_current_state(TASK_INTERRUPTIBLE);
        // A kick since the round began runs the next one at once.
        if (!hvc_kicked) {
            if (poll_mask == 0) {
                schedule();
            } else {
                if (timeout < MAX_TIMEOUT)
                    timeout += (timeout >> 6) + 1;
                __set_current_state(TASK_RUNNING);
                msleep_interruptible((unsigned int)timeout);
            }
        }
        __set_current_state(TASK_RUNNING);
    } while (!kthread_should_stop());
    return 0;
}

// --- Interrupts of back ends -----------------------------------------------------------------

static irqreturn_t hvc_handle_interrupt(int, void *dev_instance)
{
    if (hvc_poll((struct hvc_struct *)dev_instance))
        hvc_kick();
    return IRQ_HANDLED;
}

int notifier_add_irq(struct hvc_struct *hp, int irq)
{
    if (!irq) {
        hp->irq_requested = 0;
        return 0;
    }
    int rc = request_irq((unsigned int)irq, hvc_handle_interrupt, 0, "hvc_console", hp);
    if (!rc)
        hp->irq_requested = 1;
    return rc;
}
EXPORT_SYMBOL_GPL(notifier_add_irq);

void notifier_del_irq(struct hvc_struct *hp, int irq)
{
    if (!hp->irq_requested)
        return;
    free_irq((unsigned int)irq, hp);
    hp->irq_requested = 0;
}
EXPORT_SYMBOL_GPL(notifier_del_irq);

void notifier_hangup_irq(struct hvc_struct *hp, int irq)
{
    notifier_del_irq(hp, irq);
}
EXPORT_SYMBOL_GPL(notifier_hangup_irq);

// --- Objects and the driver --------------------------------------------------------------------

static void hvc_port_destruct(struct tty_port *port)
{
    struct hvc_struct *hp = container_of(port, struct hvc_struct, port);
    // A resize the back end asked for after the last close may still be
    // queued: it would run on the freed object.
    cancel_work_sync(&hp->tty_resize);
    hvc_detail::destruct_pause.reached(hp);
    unsigned long flags;
    spin_lock(&hvc_structs_lock);
    spin_lock_irqsave(&hp->lock, flags);
    list_del(&hp->next);
    spin_unlock_irqrestore(&hp->lock, flags);
    spin_unlock(&hvc_structs_lock);
    kfree(hp);
}

static const struct tty_port_operations hvc_port_ops = {
    .destruct = hvc_port_destruct,
};

static int hvc_init(void)
{
    struct tty_driver *drv = tty_alloc_driver(HVC_ALLOC_TTY_ADAPTERS,
                                              TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(drv))
        return (int)PTR_ERR(drv);
    drv->driver_name = "hvc";
    drv->name = "hvc";
    drv->major = HVC_MAJOR;
    drv->minor_start = 0;
    drv->type = TTY_DRIVER_TYPE_SYSTEM;
    drv->init_termios = tty_std_termios;
    tty_set_operations(drv, &hvc_ops);
    hvc_task = kthread_run(khvcd, nullptr, "khvcd");
    int err;
    if (IS_ERR(hvc_task)) {
        printk(KERN_ERR "Couldn't create kthread for console.\n");
        err = (int)PTR_ERR(hvc_task);
        hvc_task = nullptr;
        goto put_tty;
    }
    err = tty_register_driver(drv);
    if (err) {
        printk(KERN_ERR "Couldn't register hvc console driver\n");
        goto stop_thread;
    }
    // Whoever sees the driver sees it whole.
    smp_mb();
    hvc_driver = drv;
    return 0;
stop_thread:
    kthread_stop(hvc_task);
    hvc_task = nullptr;
put_tty:
    put_tty_driver(drv);
    return err;
}

struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
    // The driver is made once, by the first back end.
    if (atomic_inc_not_zero(&hvc_needs_init)) {
        int err = hvc_init();
        if (err)
            return (struct hvc_struct *)ERR_PTR(err);
    }
    auto *hp = (struct hvc_struct *)kzalloc(sizeof(struct hvc_struct) + (size_t)outbuf_size, GFP_KERNEL);
    if (!hp)
        return (struct hvc_struct *)ERR_PTR(-ENOMEM);
    hp->vtermno = vtermno;
    hp->data = data;
    hp->ops = ops;
    hp->outbuf_size = outbuf_size;
    hp->outbuf = (char *)(hp + 1);
    tty_port_init(&hp->port);
    hp->port.ops = &hvc_port_ops;
    INIT_WORK(&hp->tty_resize, hvc_set_winsz);
    spin_lock_init(&hp->lock);
    spin_lock(&hvc_structs_lock);
    int i;
    // A console slot claimed earlier for this terminal makes it that index.
    for (i = 0; i < MAX_NR_HVC_CONSOLES; i++)
        if (vtermnos[i] == hp->vtermno && cons_ops[i] == hp->ops)
            break;
    if (i >= MAX_NR_HVC_CONSOLES)
        i = ++last_hvc;
    hp->index = i;
    if (i < MAX_NR_HVC_CONSOLES) {
        cons_ops[i] = ops;
        vtermnos[i] = vtermno;
    }
    list_add_tail(&hp->next, &hvc_structs);
    spin_unlock(&hvc_structs_lock);
    hvc_check_console(i);
    return hp;
}
EXPORT_SYMBOL_GPL(hvc_alloc);

int hvc_remove(struct hvc_struct *hp)
{
    struct tty_struct *tty = tty_port_tty_get(&hp->port);
    unsigned long flags;
    spin_lock_irqsave(&hp->lock, flags);
    if (hp->index < MAX_NR_HVC_CONSOLES) {
        console_lock();
        vtermnos[hp->index] = 0xffffffffu;
        cons_ops[hp->index] = nullptr;
        console_unlock();
    }
    spin_unlock_irqrestore(&hp->lock, flags);
    // The back end's reference; open terminals keep theirs.
    tty_port_put(&hp->port);
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(hvc_remove);

static int __init hvc_console_init(void)
{
    register_console(&hvc_console);
    return 0;
}

static initcall_t __con_initcall_hvc __used __section(".con_initcall.init") = hvc_console_init;

}
