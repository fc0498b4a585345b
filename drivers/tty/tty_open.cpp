// Opening and releasing terminal files, creating a terminal on the first
// open of its line and tearing it down after the last close, hanging a
// terminal up, the secure attention key, and asynchronous notification.
#include <tovra/tty.h>
#include <tovra/vt_kern.h>
#include <tovra/bug.h>
#include <tovra/capability.h>
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fdtable.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/pid.h>
#include <tovra/rculist.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/signal.h>

namespace {

// Connects files to terminals and takes both apart again. tty_open finds or creates the terminal
// under tty_mutex, puts the file on its list, calls the driver, and may make it the caller's
// controlling terminal; tty_release undoes this and frees the terminal once neither it nor its pty
// partner is in use. A hangup leaves the files open but swaps their operations. tty_mutex is taken
// before a terminal's own lock, and the open count, the file list and the closing and hangup flags
// tie the paths together. Queued hangup and SAK work each hold a terminal reference.
constexpr unsigned TTY_MAJOR_NR = 4;
constexpr unsigned TTYAUX_MAJOR_NR = 5;

bool is_pty_master(const struct tty_struct *tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// Limits the two messages in tty_init_dev, which share this state, to bursts of 10 per 5 seconds.
DEFINE_RATELIMIT_STATE(tty_open_rs, 5 * HZ, 10);

// /dev/tty: the caller's controlling terminal. Null for any other number.
struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
    if (device != MKDEV(TTYAUX_MAJOR_NR, 0))
        return nullptr;
    struct tty_struct *tty = get_current_tty();
    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENXIO);
    // Never blocks in the driver; the caller's own flags come back after.
    filp->f_flags |= O_NONBLOCK;
    // tty_mutex, held by the caller, keeps it alive.
    tty_kref_put(tty);
    return tty;
}

// The driver of a device number, with a reference; tty_mutex held.
struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *noctty, int *index)
{
    // This number stands for whichever virtual console is in the foreground at the time of the
    // open. Such an open never gives the caller a controlling terminal, hence noctty.
    if (device == MKDEV(TTY_MAJOR, 0)) {
        if (!console_driver)
            return (struct tty_driver *)ERR_PTR(-ENODEV);
        *index = fg_console;
        *noctty = 1;
        return tty_driver_kref_get(console_driver);
    }
    if (device == MKDEV(TTYAUX_MAJOR_NR, 1)) {
        struct tty_driver *console_driver = console_device(index);
        if (!console_driver)
            return (struct tty_driver *)ERR_PTR(-ENODEV);
        // Like /dev/tty: the console's line (a serial port without
        // carrier, say) must not hold the open.
        filp->f_flags |= O_NONBLOCK;
        *noctty = 1;
        return tty_driver_kref_get(console_driver);
    }
    struct tty_driver *driver = get_tty_driver(device, index);
    if (!driver)
        return (struct tty_driver *)ERR_PTR(-ENODEV);
    return driver;
}

// Null means that the line has no terminal yet, and tty_open then creates one; a driver's own
// lookup may also return an error pointer, which tty_open passes on.
struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct inode *inode, int idx)
{
    if (driver->ops->lookup)
        return driver->ops->lookup(driver, inode, idx);
    return driver->ttys[idx];
}

// Another open of a live terminal; the terminal lock held.
int tty_reopen(struct tty_struct *tty)
{
    if (test_bit(TTY_CLOSING, &tty->flags) || test_bit(TTY_HUPPING, &tty->flags))
        return -EIO;
    // A pty master can be open only once. Its open also counts on the slave, so the slave's count
    // stays above zero while the master is open; tty_release takes that share off again.
    if (is_pty_master(tty)) {
        if (tty->count)
            return -EIO;
        tty->link->count++;
    }
    tty->count++;
    WARN_ON(!tty->ldisc);
    return 0;
}

void tty_del_file(struct file *filp)
{
    auto *priv = (struct tty_file_private *)filp->private_data;
    {
        spin_guard g(&tty_files_lock);
        list_del(&priv->list);
    }
    tty_free_file(filp);
}

// Checks that the terminal, its driver table and its pty partner still point at each other. A
// nonzero result makes tty_release stop before it calls the driver or changes a count. With num
// 64, the valid indexes are 0 to 63.
int tty_release_checks(struct tty_struct *tty, int idx)
{
    char name[TTY_NAME_LEN];
    if (idx < 0 || (unsigned)idx >= tty->driver->num) {
        pr_debug("%s: bad idx when trying to free (%s)\n", "tty_release_checks", tty_name(tty, name));
        return -1;
    }
    // Such terminals are not looked up in the driver's table, so the comparisons below do not
    // apply to them.
    if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
        return 0;
    if (tty != tty->driver->ttys[idx]) {
        pr_debug("%s: driver.table[%d] not tty for (%s)\n", "tty_release_checks", idx,
                 tty_name(tty, name));
        return -1;
    }
    if (tty->driver->other) {
        struct tty_struct *o_tty = tty->link;
        if (o_tty != tty->driver->other->ttys[idx]) {
            pr_debug("%s: other->table[%d] not o_tty for (%s)\n", "tty_release_checks", idx,
                     tty_name(tty, name));
            return -1;
        }
        if (o_tty->link != tty) {
            pr_debug("%s: bad pty pointers\n", "tty_release_checks");
            return -1;
        }
    }
    return 0;
}

// Wakes sleepers of a closing terminal; true when there were any.
bool wake_closing(struct tty_struct *tty)
{
    bool woke = false;
    if (waitqueue_active(&tty->read_wait)) {
        wake_up_poll(&tty->read_wait, POLLIN);
        woke = true;
    }
    if (waitqueue_active(&tty->write_wait)) {
        wake_up_poll(&tty->write_wait, POLLOUT);
        woke = true;
    }
    return woke;
}

} // namespace

extern "C" {

static int __tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        return 0;
    int retval = fasync_helper(fd, filp, on, &tty->fasync);
    // Zero means that the file's entry did not change and a negative value is an error; the
    // discipline is told only about a real change.
    if (retval <= 0)
        return retval;

    if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
        if (ld->ops->fasync)
            ld->ops->fasync(tty, on);
        tty_ldisc_deref(ld);
    }
    if (!on)
        return retval;

    struct pid *pid;
    enum pid_type type;
    {
        // Signals go to the foreground group if there is one, otherwise to the calling task. The
        // reference is taken under ctrl_lock because a hangup can drop pgrp as soon as the lock is
        // free.
        spin_guard c(&tty->ctrl_lock);
        if (tty->pgrp) {
            pid = tty->pgrp;
            type = PIDTYPE_PGID;
        } else {
            pid = task_pid(current);
            type = PIDTYPE_PID;
        }
        get_pid(pid);
    }
    retval = __f_setown(filp, pid, type, 0);
    put_pid(pid);
    return retval;
}

} // extern "C"

namespace {

// Clears the session's ties to a hung-up terminal: SIGHUP and SIGCONT to
// the session leader, which remembers the foreground group. Returns how
// many controlling-terminal references were cleared.
int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
    int refs = 0;
    struct pid *tty_pgrp = nullptr;
    struct task_struct *p;
    // A held copy: the leader giving the terminal up clears and drops the
    // session under ctrl_lock alone, meanwhile.
    struct pid *session;
    {
        spin_guard c(&tty->ctrl_lock);
        session = get_pid(tty->session);
    }

    read_lock(&tasklist_lock);
    if (session) {
        do_each_pid_task(session, PIDTYPE_SID, p) {
            spin_guard g(&p->sighand->siglock);
            // Clearing the pointer hands its terminal reference to the caller, which puts one for
            // each counted: three processes tied to this terminal give refs 3 and three puts in
            // __tty_hangup.
            if (p->signal->tty == tty) {
                p->signal->tty = nullptr;
                refs++;
            }
            if (!p->signal->leader)
                continue;
            __group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
            __group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
            put_pid(p->signal->tty_old_pgrp);
            spin_guard c(&tty->ctrl_lock);
            // Drops the group kept from an earlier leader in the same walk, so that at most one
            // reference is left to put after the loop.
            put_pid(tty_pgrp);
            tty_pgrp = get_pid(tty->pgrp);
            p->signal->tty_old_pgrp = get_pid(tty->pgrp);
        } while_each_pid_task(session, PIDTYPE_SID, p);
    }
    read_unlock(&tasklist_lock);
    put_pid(session);

    if (tty_pgrp) {
        // The foreground group gets SIGHUP here only when exit_session is set; tty_vhangup and the
        // queued hangup both pass 0.
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

int this_tty(const void *t, struct file *file, unsigned fd)
{
    // Only files with this read operation are sure to carry terminal data in private_data, so this
    // test must come before file_tty.
    if (file->f_op->read != tty_read)
        return 0;
    // iterate_fd stops at the first nonzero result, so the descriptor is returned plus one: fd 0
    // gives 1, and __do_SAK subtracts the one again when it prints.
    return file_tty(file) == t ? (int)fd + 1 : 0;
}

} // namespace

extern "C" {

// Allocates the link between file and terminal but puts it on no list. Until tty_add_file has run,
// tty_free_file is enough to undo this; afterwards tty_del_file must unlink it first.
int tty_alloc_file(struct file *filp)
{
    auto *priv = (struct tty_file_private *)kmalloc(sizeof(struct tty_file_private), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    filp->private_data = priv;
    return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *filp)
{
    auto *priv = (struct tty_file_private *)filp->private_data;
    priv->tty = tty;
    priv->file = filp;
    spin_guard g(&tty_files_lock);
    list_add(&priv->list, &tty->tty_files);
}

void tty_free_file(struct file *filp)
{
    void *priv = filp->private_data;
    filp->private_data = nullptr;
    kfree(priv);
}

int tty_hung_up_p(struct file *filp)
{
    return filp && filp->f_op == &hung_up_tty_fops;
}
EXPORT_SYMBOL(tty_hung_up_p);

// Runs the whole hangup under the terminal lock: files are disarmed first, then the session is
// signalled, the discipline reset and the driver told. A null terminal is ignored.
void __tty_hangup(struct tty_struct *tty, int exit_session)
{
    if (!tty)
        return;

    struct file *f = nullptr;
    {
        spin_guard g(&redirect_lock);
        if (redirect && file_tty(redirect) == tty) {
            // The reference held by redirect moves to f. It is put on both ways out, after the
            // spinlock and the terminal lock have been released.
            f = redirect;
            redirect = nullptr;
        }
    }

    tty_lock(tty);
    // A second hangup does nothing until a successful tty_open clears this bit.
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }
    set_bit(TTY_HUPPING, &tty->flags);
    check_tty_count(tty, "tty_hangup");

    struct file *cons_filp = nullptr;
    int closecount = 0;
    {
        spin_guard g(&tty_files_lock);
        struct tty_file_private *priv;
        list_for_each_entry(priv, &tty->tty_files, list) {
            struct file *filp = priv->file;
            if (filp->f_op->write == redirected_tty_write)
                cons_filp = filp;
            // A console file fails this test too, so it is remembered in cons_filp but keeps its
            // operations and is not counted.
            if (filp->f_op->write != tty_write)
                continue;
            closecount++;
            __tty_fasync(-1, filp, 0);
            filp->f_op = &hung_up_tty_fops;
        }
    }

    int refs = tty_signal_session_leader(tty, exit_session);
    while (refs-- > 0)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty);

    {
        spin_guard c(&tty->ctrl_lock);
        clear_bit(TTY_THROTTLED, &tty->flags);
        clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        tty->ctrl_status = 0;
    }

    // A /dev/console file keeps the line open: close the others' share.
    if (cons_filp) {
        // With two ordinary files and one console file, closecount is 2 and the driver sees two
        // closes, both with the console's file; its hangup method is not called.
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }

    set_bit(TTY_HUPPED, &tty->flags);
    clear_bit(TTY_HUPPING, &tty->flags);
    tty_unlock(tty);
    if (f)
        fput(f);
}

void do_tty_hangup(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    __tty_hangup(tty, 0);
    tty_kref_put(tty);
}

// A queued hangup holds its terminal: the last put reuses this work item
// for the release and must never find it queued, nor free what it runs on.
void tty_hangup(struct tty_struct *tty)
{
    tty_kref_get(tty);
    // schedule_work returns false if the item is already queued. That queued run has its own
    // reference, so the one just taken goes back.
    if (!schedule_work(&tty->hangup_work))
        tty_kref_put(tty);
}
EXPORT_SYMBOL(tty_hangup);

void tty_vhangup(struct tty_struct *tty)
{
    __tty_hangup(tty, 0);
}
EXPORT_SYMBOL(tty_vhangup);

void tty_vhangup_self(void)
{
    struct tty_struct *tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

void __do_SAK(struct tty_struct *tty)
{
    if (!tty)
        return;
    // A hangup may drop the session meanwhile: hold it while walking it.
    struct pid *session;
    {
        spin_guard c(&tty->ctrl_lock);
        session = get_pid(tty->session);
    }

    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    read_lock(&tasklist_lock);
    struct task_struct *g, *p;
    do_each_pid_task(session, PIDTYPE_SID, p) {
        printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
               task_pid_nr(p), p->comm);
        send_sig(SIGKILL, p, 1);
    } while_each_pid_task(session, PIDTYPE_SID, p);

    // The second pass catches processes outside the session that have this terminal as their
    // controlling terminal or hold a descriptor for it.
    do_each_thread(g, p) {
        if (p->signal->tty == tty) {
            printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
                   task_pid_nr(p), p->comm);
            send_sig(SIGKILL, p, 1);
            continue;
        }
        // Keeps the task's file table from being replaced or dropped while its descriptors are
        // searched.
        task_lock(p);
        int i = iterate_fd(p->files, 0, this_tty, tty);
        if (i != 0) {
            printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
                   task_pid_nr(p), p->comm, i - 1);
            force_sig(SIGKILL, p);
        }
        task_unlock(p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    put_pid(session);
}

void do_SAK_work(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
    __do_SAK(tty);
    tty_kref_put(tty);
}

// Like a queued hangup, a queued SAK holds its terminal.
void do_SAK(struct tty_struct *tty)
{
    if (!tty)
        return;
    tty_kref_get(tty);
    if (!schedule_work(&tty->SAK_work))
        tty_kref_put(tty);
}
EXPORT_SYMBOL(do_SAK);

int tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        return 0;
    tty_lock(tty);
    int retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

// Creates the terminal of one line. The caller holds tty_mutex, which release_tty expects on the
// failure path. On success the terminal comes back locked, and tty_open relies on that; on failure
// the result is an error pointer and no lock is left held.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    if (!try_module_get(driver->owner))
        return (struct tty_struct *)ERR_PTR(-ENODEV);

    struct tty_struct *tty = alloc_tty_struct();
    if (!tty) {
        module_put(driver->owner);
        return (struct tty_struct *)ERR_PTR(-ENOMEM);
    }
    initialize_tty_struct(tty, driver, idx);

    tty_lock(tty);
    int retval = driver->ops->install ? driver->ops->install(driver, tty)
                                      : tty_standard_install(driver, tty);
    // A failed install leaves nothing to take out of the driver's table, so the steps are undone
    // by hand here; later failures go through release_tty.
    if (retval < 0) {
        tty_unlock(tty);
        deinitialize_tty_struct(tty);
        free_tty_struct(tty);
        module_put(driver->owner);
        return (struct tty_struct *)ERR_PTR(retval);
    }

    // An install method may already have set the port; the driver's array only fills the gap.
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (!tty->port) {
        // Going on would crash on the first received byte: refuse the open.
        if (__ratelimit(&tty_open_rs))
            printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel "
                   "later. Fix the driver!\n", "tty_init_dev", driver->name);
        retval = -ENODEV;
    } else {
        tty->port->itty = tty;
        retval = tty_ldisc_setup(tty, tty->link);
        if (retval && __ratelimit(&tty_open_rs))
            printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
    }
    if (retval) {
        // release_tty may free the terminal, so its lock must be let go first.
        tty_unlock(tty);
        release_tty(tty, idx);
        return (struct tty_struct *)ERR_PTR(retval);
    }
    return tty;
}
EXPORT_SYMBOL(tty_init_dev);

// Takes the terminal out of its driver and drops the references to it and to its partner. The
// caller holds tty_mutex but not the terminal lock, and must not touch the terminal afterwards.
void release_tty(struct tty_struct *tty, int idx)
{
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_free_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    // The ports lose their terminal before the buffer work is cancelled; cancel_work_sync then
    // waits for a run already in progress, so that none outlives the terminal.
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link && tty->link->port)
        tty->link->port->itty = nullptr;
    if (tty->port)
        cancel_work_sync(&tty->port->buf.work);

    // The partner goes first, because the link is read from tty, which the last put may free.
    if (tty->link)
        tty_kref_put(tty->link);
    tty_kref_put(tty);
}

// Runs for every close of a terminal file, also after a failed driver open. Driver close, count
// and file list are handled each time; the teardown at the end runs only when both sides of a pair
// are done.
int tty_release(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, inode, "tty_release"))
        return 0;

    tty_lock(tty);
    check_tty_count(tty, "tty_release");
    __tty_fasync(-1, filp, 0);

    int idx = tty->index;
    struct tty_struct *o_tty = tty->link;
    bool is_master = is_pty_master(tty);
    if (tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }

    if (tty->ops->close)
        tty->ops->close(tty, filp);
    // tty_mutex has to be taken before terminal locks, so this one is dropped here and taken again
    // in the loop.
    tty_unlock(tty);

    char name[TTY_NAME_LEN];
    bool self_closing, partner_closing;
    // Sleepers must leave before the terminal can go.
    for (;;) {
        mutex_lock(&tty_mutex);
        tty_lock_pair(tty, o_tty);
        // The counts still include this file. When a master closes, its own share on the slave is
        // allowed for: a slave count of 1 means no slave file is open, while 2 means one still is
        // and the teardown must wait for it.
        self_closing = tty->count <= 1;
        partner_closing = o_tty && o_tty->count <= (is_master ? 1 : 0);
        bool woke = false;
        if (self_closing)
            woke |= wake_closing(tty);
        if (partner_closing)
            woke |= wake_closing(o_tty);
        // Leaves the loop with tty_mutex and both terminal locks held, so the two closing
        // decisions stay true for the decrements below. Otherwise all are dropped, to let the
        // woken sleepers run and leave.
        if (!woke)
            break;
        printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", "tty_release",
               tty_name(tty, name));
        tty_unlock_pair(tty, o_tty);
        mutex_unlock(&tty_mutex);
        schedule();
    }

    if (is_master) {
        if (--o_tty->count < 0) {
            printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", "tty_release",
                   o_tty->count, tty_name(o_tty, name));
            o_tty->count = 0;
        }
    }
    if (--tty->count < 0) {
        printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", "tty_release", tty->count,
               tty_name(tty, name));
        tty->count = 0;
    }

    tty_del_file(filp);

    // From here on tty_reopen answers -EIO, which keeps new opens out after the locks are released
    // and before the terminal leaves the driver's table.
    if (self_closing)
        set_bit(TTY_CLOSING, &tty->flags);
    if (partner_closing)
        set_bit(TTY_CLOSING, &o_tty->flags);
    if (self_closing || partner_closing) {
        read_lock(&tasklist_lock);
        session_clear_tty(tty->session);
        if (o_tty)
            session_clear_tty(o_tty->session);
        read_unlock(&tasklist_lock);
    }

    mutex_unlock(&tty_mutex);
    tty_unlock_pair(tty, o_tty);

    // A master closed while a slave file is open stops here; the close of the last slave file then
    // finds the master's count at 0 and does the teardown for both.
    if (!self_closing || (o_tty && !partner_closing))
        return 0;

    tty_ldisc_release(tty, o_tty);
    // Waits for hangup and SAK work already queued. No terminal lock may be held here, since the
    // hangup work takes it and the wait would never end.
    flush_work(&tty->hangup_work);
    flush_work(&tty->SAK_work);
    if (o_tty) {
        flush_work(&o_tty->hangup_work);
        flush_work(&o_tty->SAK_work);
    }
    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
    return 0;
}

int tty_open(struct inode *inode, struct file *filp)
{
    dev_t device = inode->i_rdev;
    // The lookups may set O_NONBLOCK for the driver's open, so the caller's flags are put back on
    // the error returns, and right after the driver's open.
    unsigned int saved_flags = filp->f_flags;

    nonseekable_open(inode, filp);

    for (;;) {
        if (tty_alloc_file(filp))
            return -ENOMEM;
        int noctty = (filp->f_flags & O_NOCTTY) != 0;
        int index = -1;
        struct tty_driver *driver = nullptr;

        // Held from the lookup to the reopen or creation, so that a last close cannot free the
        // terminal in between and two first opens cannot both create it.
        mutex_lock(&tty_mutex);
        struct tty_struct *tty = tty_open_current_tty(device, filp);
        if (!tty) {
            driver = tty_lookup_driver(device, filp, &noctty, &index);
            if (IS_ERR(driver)) {
                mutex_unlock(&tty_mutex);
                tty_free_file(filp);
                filp->f_flags = saved_flags;
                return (int)PTR_ERR(driver);
            }
            tty = tty_driver_lookup_tty(driver, inode, index);
        }
        if (IS_ERR(tty)) {
            // the lookup's error, or /dev/tty without a controlling terminal
        } else if (tty) {
            tty_lock(tty);
            int err = tty_reopen(tty);
            if (err < 0) {
                tty_unlock(tty);
                tty = (struct tty_struct *)ERR_PTR(err);
            }
        } else {
            tty = tty_init_dev(driver, index);
        }
        mutex_unlock(&tty_mutex);
        // The driver reference only covered lookup and creation. For /dev/tty no driver was looked
        // up, so there is none to put.
        if (driver)
            tty_driver_kref_put(driver);
        if (IS_ERR(tty)) {
            tty_free_file(filp);
            filp->f_flags = saved_flags;
            return (int)PTR_ERR(tty);
        }

        // The file joins the list before the driver's open, so that a failure below can be undone
        // by an ordinary tty_release.
        tty_add_file(tty, filp);
        check_tty_count(tty, "tty_open");
        if (is_pty_master(tty))
            noctty = 1;

        int retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
        filp->f_flags = saved_flags;

        if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
            retval = -EBUSY;

        if (retval) {
            // tty_release takes the terminal lock itself, so it must be free by now.
            tty_unlock(tty);
            tty_release(inode, filp);
            if (retval != -ERESTARTSYS)
                return retval;
            // With a signal pending, -ERESTARTSYS goes back to the caller; without one, the open
            // is tried again from the start.
            if (signal_pending_flag(current))
                return retval;
            schedule();
            // A hangup during the driver's open may have swapped the file's operations; without
            // this the retried open would yield a file that counts as hung up.
            if (filp->f_op == &hung_up_tty_fops)
                filp->f_op = &tty_fops;
            continue;
        }

        // Makes the terminal open to a new hangup, which would otherwise return early.
        clear_bit(TTY_HUPPED, &tty->flags);
        tty_unlock(tty);

        mutex_lock(&tty_mutex);
        tty_lock(tty);
        {
            spin_guard g(&current->sighand->siglock);
            // The terminal becomes the controlling one only for a session leader that has none,
            // and only if no other session owns it. Holding tty_mutex, the terminal lock and
            // siglock keeps test and assignment together.
            if (!noctty && current->signal->leader && !current->signal->tty && !tty->session)
                __proc_set_tty(current, tty);
        }
        tty_unlock(tty);
        mutex_unlock(&tty_mutex);
        return 0;
    }
}

} // extern "C"
