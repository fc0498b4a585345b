// Line disciplines: the registry of kinds, per-terminal instances, the
// reference protocol, switching, hangup reset and release; the terminal
// lock; /proc/tty/ldiscs.
//
// Users hold ldisc_sem for reading (the flip work only tries). Switch,
// hangup and release hold it for writing on both ends of a pair, lower
// address first, and a failed switch reopens the old kind, else N_TTY.
// Order: tty_mutex, ldisc_sem (writers), the terminal lock, termios_rwsem,
// ctrl_lock.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/termios.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/fs.h>
#include <tovra/poll.h>

extern "C" {

// The registry; tty_ldiscs_lock also covers every kind's refcount.
DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

} // extern "C"

namespace {

constexpr long LDISC_SWITCH_TIMEOUT = 5 * HZ;

} // namespace

extern "C" {

static struct tty_ldisc_ops *get_ldops(int disc)
{
    raw_spin_guard_irqsave g(&tty_ldiscs_lock);
    struct tty_ldisc_ops *ldops = tty_ldiscs[disc];
    if (!ldops)
        return (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
    if (!try_module_get(ldops->owner))
        return (struct tty_ldisc_ops *)ERR_PTR(-EAGAIN);
    ldops->refcount++;
    return ldops;
}

static void put_ldops(struct tty_ldisc_ops *ldops)
{
    raw_spin_guard_irqsave g(&tty_ldiscs_lock);
    ldops->refcount--;
    module_put(ldops->owner);
}


// A new, unopened instance of discipline disc for tty, or an error pointer.
static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return (struct tty_ldisc *)ERR_PTR(-EINVAL);

    struct tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        request_module("tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return (struct tty_ldisc *)ERR_CAST(ldops);
    }

    auto *ld = (struct tty_ldisc *)kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL);
    if (!ld) {
        put_ldops(ldops);
        return (struct tty_ldisc *)ERR_PTR(-ENOMEM);
    }
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

} // extern "C"

namespace {

void tty_ldisc_put(struct tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = (cc_t)disc;
    up_write(&tty->termios_rwsem);
}

} // namespace

extern "C" {

static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

} // extern "C"

namespace {

int tty_ldisc_lock(struct tty_struct *tty, long timeout)
{
    if (!ldsem_down_write(&tty->ldisc_sem, timeout))
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

} // namespace

extern "C" {

// Both write sides, lower address first; all or nothing.
static int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, long timeout)
{
    if (WARN_ON_ONCE(tty == tty2))
        tty2 = nullptr;
    if (!tty2)
        return tty_ldisc_lock(tty, timeout);

    struct tty_struct *first = tty < tty2 ? tty : tty2;
    struct tty_struct *second = tty < tty2 ? tty2 : tty;
    if (!ldsem_down_write(&first->ldisc_sem, timeout))
        return -EBUSY;
    if (!ldsem_down_write(&second->ldisc_sem, timeout)) {
        ldsem_up_write(&first->ldisc_sem);
        return -EBUSY;
    }
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    set_bit(TTY_LDISC_HALTED, &tty2->flags);
    return 0;
}

} // extern "C"

namespace {

void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    tty_ldisc_lock_pair_timeout(tty, tty2, MAX_SCHEDULE_TIMEOUT);
}

void tty_ldisc_enable_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    if (tty2 == tty)
        tty2 = nullptr;
    tty_ldisc_unlock(tty);
    if (tty2)
        tty_ldisc_unlock(tty2);
}

// Put back a discipline after the new one failed to open: the old
// number, else N_TTY. Failing N_TTY leaves the terminal unusable.
void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, old->ops->num);
    if (WARN_ON(IS_ERR(ld)))
        ld = nullptr;
    if (ld) {
        tty->ldisc = ld;
        tty_set_termios_ldisc(tty, old->ops->num);
        if (tty_ldisc_open(tty, ld) >= 0)
            return;
        tty_ldisc_put(ld);
    }

    ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: get");
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, N_TTY);
    int r = tty_ldisc_open(tty, ld);
    if (r < 0) {
        char name[TTY_NAME_LEN];
        panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, name), r);
    }
}

} // namespace

extern "C" {

// Replace the discipline with a new instance of disc (closed and dropped
// old one); the new one is not opened.
static int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld))
        return PTR_ERR(ld);
    if (tty->ldisc) {
        // A discipline whose reopen failed at an earlier hangup is closed.
        if (test_bit(TTY_LDISC_OPEN, &tty->flags))
            tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    return 0;
}

} // extern "C"

namespace {

void tty_reset_termios(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    up_write(&tty->termios_rwsem);
}

void tty_ldisc_kill(struct tty_struct *tty)
{
    if (!tty->ldisc)
        return;
    // A terminal whose setup failed arrives with its discipline unopened.
    if (test_bit(TTY_LDISC_OPEN, &tty->flags))
        tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
    tty_set_termios_ldisc(tty, N_TTY);
}

void queue_flip_work(struct tty_struct *tty)
{
    if (tty && tty->port)
        schedule_work(&tty->port->buf.work);
}

// /proc/tty/ldiscs: one line per registered number.
void *tty_ldiscs_seq_start(struct seq_file *m, loff_t *pos)
{
    return (*pos < NR_LDISCS) ? pos : nullptr;
}

void *tty_ldiscs_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return (*pos < NR_LDISCS) ? pos : nullptr;
}

void tty_ldiscs_seq_stop(struct seq_file *m, void *v) {}

int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
    int i = (int)*(loff_t *)v;
    struct tty_ldisc_ops *ldops = get_ldops(i);
    if (IS_ERR(ldops))
        return 0;
    seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
    put_ldops(ldops);
    return 0;
}

} // namespace

extern "C" {

extern const struct seq_operations tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

} // extern "C"

namespace {

int proc_tty_ldiscs_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &tty_ldiscs_seq_ops);
}

} // namespace

extern "C" {

const struct file_operations tty_ldiscs_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_tty_ldiscs_open,
    .release = seq_release,
};

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    raw_spin_guard_irqsave g(&tty_ldiscs_lock);
    tty_ldiscs[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    return 0;
}

// An empty slot unregisters successfully: the caller's goal holds.
int tty_unregister_ldisc(int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    raw_spin_guard_irqsave g(&tty_ldiscs_lock);
    if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
        return -EBUSY;
    tty_ldiscs[disc] = nullptr;
    return 0;
}

void tty_ldisc_begin(void)
{
    (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
}

// Returns nullptr (with a warning) for a terminal that has lost its
// discipline to release: callers must not dereference it then.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    struct tty_ldisc *ld = tty->ldisc;
    if (WARN_ON_ONCE(!ld)) {
        ldsem_up_read(&tty->ldisc_sem);
        return nullptr;
    }
    return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
    if (!ldsem_down_read_trylock(&tty->ldisc_sem))
        return nullptr;
    struct tty_ldisc *ld = tty->ldisc;
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
    ldsem_up_read(&ld->tty->ldisc_sem);
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return PTR_ERR(new_ldisc);

    struct tty_struct *o_tty = tty->link;
    int retval = tty_ldisc_lock_pair_timeout(tty, o_tty, LDISC_SWITCH_TIMEOUT);
    if (retval) {
        tty_ldisc_put(new_ldisc);
        return retval;
    }

    if (tty->ldisc && tty->ldisc->ops->num == disc) {
        tty_ldisc_enable_pair(tty, o_tty);
        tty_ldisc_put(new_ldisc);
        return 0;
    }

    tty_lock(tty);
    if (test_bit(TTY_HUPPING, &tty->flags) || test_bit(TTY_HUPPED, &tty->flags) || !tty->ldisc) {
        tty_ldisc_enable_pair(tty, o_tty);
        tty_ldisc_put(new_ldisc);
        tty_unlock(tty);
        return -EIO;
    }

    struct tty_ldisc *old_ldisc = tty->ldisc;
    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
        tty_ldisc_put(new_ldisc);
        tty_ldisc_restore(tty, old_ldisc);
    }

    if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc)
        tty->ops->set_ldisc(tty);

    tty_ldisc_put(old_ldisc);
    tty_ldisc_enable_pair(tty, o_tty);
    // Input queued during the change waited for us.
    queue_flip_work(tty);
    queue_flip_work(o_tty);
    tty_unlock(tty);
    return retval;
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_hangup(struct tty_struct *tty)
{
    bool reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;

    if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }

    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
    wake_up_interruptible_poll(&tty->read_wait, POLLIN);

    // Lock order puts ldisc_sem above the terminal lock. The caller's
    // reference stays: only the mutex is dropped.
    mutex_unlock(&tty->legacy_mutex);
    tty_ldisc_lock_pair(tty, tty->link);
    mutex_lock(&tty->legacy_mutex);

    if (tty->ldisc) {
        int err = 1;
        if (!reset && !tty_ldisc_reinit(tty, tty->termios.c_line))
            err = tty_ldisc_open(tty, tty->ldisc);
        if (reset || err) {
            if (tty_ldisc_reinit(tty, N_TTY))
                panic("n_tty: get");
            WARN_ON(tty_ldisc_open(tty, tty->ldisc));
        }
    }
    tty_ldisc_enable_pair(tty, tty->link);
    if (reset)
        tty_reset_termios(tty);
}

void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
    tty_ldisc_lock_pair(tty, o_tty);
    tty_lock_pair(tty, o_tty);

    tty_ldisc_kill(tty);
    if (o_tty && o_tty != tty)
        tty_ldisc_kill(o_tty);

    tty_unlock_pair(tty, o_tty);
    // The halted flags stay: nothing may use these disciplines again.
    ldsem_up_write(&tty->ldisc_sem);
    if (o_tty && o_tty != tty)
        ldsem_up_write(&o_tty->ldisc_sem);
}

void tty_ldisc_init(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: init_tty");
    tty->ldisc = ld;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_ldisc_flush(struct tty_struct *tty)
{
    if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }
    tty_buffer_flush(tty);
}

void tty_lock(struct tty_struct *tty)
{
    if (tty->magic != TTY_MAGIC) {
        pr_err("L Bad %p\n", tty);
        WARN_ON(1);
        return;
    }
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(struct tty_struct *tty)
{
    if (tty->magic != TTY_MAGIC) {
        pr_err("U Bad %p\n", tty);
        WARN_ON(1);
        return;
    }
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    if (!tty2 || tty2 == tty) {
        tty_lock(tty);
        return;
    }
    if (tty < tty2) {
        tty_lock(tty);
        tty_lock(tty2);
    } else {
        tty_lock(tty2);
        tty_lock(tty);
    }
}

void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    tty_unlock(tty);
    if (tty2 && tty2 != tty)
        tty_unlock(tty2);
}

} // extern "C"
