// Controlling terminals and job control: which session a terminal belongs
// to and which of its process groups is in the foreground, the check that
// stops a background process from changing terminal state, and how a
// session gives its terminal up.
#include <tovra/tty.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/pid.h>
#include <tovra/rculist.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <uapi/tovra/signal.h>

namespace {

class tasklist_read_guard {
public:
    tasklist_read_guard() { read_lock(&tasklist_lock); }
    ~tasklist_read_guard() { read_unlock(&tasklist_lock); }
    tasklist_read_guard(const tasklist_read_guard &) = delete;
    tasklist_read_guard &operator=(const tasklist_read_guard &) = delete;
};

} // namespace

extern "C" {

int tty_check_change(struct tty_struct *tty)
{
    if (current->signal->tty != tty)
        return 0;

    rcu_read_lock();
    struct pid *pgrp = task_pgrp(current);
    int ret = 0;
    {
        spin_guard c(&tty->ctrl_lock);
        if (!tty->pgrp) {
            printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
            rcu_read_unlock();
            return 0;
        }
        if (pgrp == tty->pgrp) {
            rcu_read_unlock();
            return 0;
        }
    }
    if (is_ignored(SIGTTOU))
        ret = 0;
    else if (is_current_pgrp_orphaned())
        ret = -EIO;
    else {
        kill_pgrp(pgrp, SIGTTOU, 1);
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        ret = -ERESTARTSYS;
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(tty_check_change);

void __proc_set_tty(struct task_struct *task, struct tty_struct *tty)
{
    if (tty) {
        spin_guard c(&tty->ctrl_lock);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->pgrp = get_pid(task_pgrp(task));
        tty->session = get_pid(task_session(task));
    }
    if (task->signal->tty) {
        if (tty)
            pr_debug("tty not NULL!!\n");
        tty_kref_put(task->signal->tty);
    }
    put_pid(task->signal->tty_old_pgrp);
    task->signal->tty = tty_kref_get(tty);
    task->signal->tty_old_pgrp = nullptr;
}

void proc_clear_tty(struct task_struct *task)
{
    struct tty_struct *tty;
    {
        spin_guard g(&task->sighand->siglock);
        tty = task->signal->tty;
        task->signal->tty = nullptr;
    }
    if (tty)
        tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
    if (!session)
        return;
    struct task_struct *p;
    do_each_pid_task(session, PIDTYPE_SID, p) {
        proc_clear_tty(p);
    } while_each_pid_task(session, PIDTYPE_SID, p);
}

struct tty_struct *get_current_tty(void)
{
    spin_guard g(&current->sighand->siglock);
    return tty_kref_get(current->signal->tty);
}
EXPORT_SYMBOL(get_current_tty);

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
    spin_guard c(&tty->ctrl_lock);
    return get_pid(tty->pgrp);
}
EXPORT_SYMBOL(tty_get_pgrp);

void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;

    struct tty_struct *tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            __tty_hangup(tty, 1);
        } else {
            struct pid *pgrp = tty_get_pgrp(tty);
            if (pgrp) {
                kill_pgrp(pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(pgrp, SIGCONT, on_exit);
                put_pid(pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        struct pid *old_pgrp;
        {
            spin_guard g(&current->sighand->siglock);
            old_pgrp = current->signal->tty_old_pgrp;
            current->signal->tty_old_pgrp = nullptr;
        }
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    {
        spin_guard g(&current->sighand->siglock);
        put_pid(current->signal->tty_old_pgrp);
        current->signal->tty_old_pgrp = nullptr;
        tty = tty_kref_get(current->signal->tty);
        if (tty) {
            spin_guard c(&tty->ctrl_lock);
            put_pid(tty->session);
            put_pid(tty->pgrp);
            tty->session = nullptr;
            tty->pgrp = nullptr;
        }
    }
    if (tty)
        tty_kref_put(tty);

    tasklist_read_guard t;
    session_clear_tty(task_session(current));
}

void no_tty(void)
{
    disassociate_ctty(0);
    proc_clear_tty(current);
}
EXPORT_SYMBOL(no_tty);

} // extern "C"
