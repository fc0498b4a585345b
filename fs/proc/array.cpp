// The status texts of a process or thread: stat (one line of numbers that
// process listers parse), status (labelled lines), statm (page counts) and
// a thread's children. Values are read without stopping the task.
#include <tovra/delayacct.h>
#include "internal.h"
#include <tovra/ptrace.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/fdtable.h>
#include <tovra/kernel_stat.h>
#include <tovra/seq_file.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/cpumask.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/time.h>
#include <x86/process.h>
#include <uapi/tovra/resource.h>
#include <tovra/tty.h>
#include <tovra/kdev_t.h>
#include <tovra/cpuset.h>

extern "C" {

// Indexed by the position of the highest state bit plus one, with index 0 for no bit set, so the
// order is tied to the state bits. The stat line prints only the first character of a text, so
// each must begin with a letter of its own.
extern const char *const task_state_array[] = {
    "R (running)",    "S (sleeping)", "D (disk sleep)", "T (stopped)",
    "t (tracing stop)", "Z (zombie)", "X (dead)",
};

// Joins the run state and the exit state and reports the highest of the six low bits. A state of 2
// gives fls 2 and "D (disk sleep)"; bit 16 gives 5 and "Z (zombie)"; no bit gives "R (running)".
static const char *get_task_state(struct task_struct *tsk)
{
    unsigned int state = ((unsigned int)tsk->state | (unsigned int)tsk->exit_state) & 0x3f;
    unsigned int index = state ? (unsigned int)fls(state) : 0;
    // Six bits reach index 6 at most, the last text. The clamp keeps the lookup inside the table
    // should the mask above be widened.
    if (index >= ARRAY_SIZE(task_state_array))
        index = ARRAY_SIZE(task_state_array) - 1;
    return task_state_array[index];
}

// Tick counts at 1/100 s.
static unsigned long long ticks_to_clock(unsigned long long t)
{
    return jiffies_to_clock_t((unsigned long)t);
}

// ---- status ------------------------------------------------------------------

static void task_name(struct seq_file *m, struct task_struct *p)
{
    // The name is copied under the task lock because it can be rewritten meanwhile, and is printed
    // from the copy once the lock is gone. Backslash and newline are escaped: a raw newline in a
    // name would start a new line in a format that is read line by line.
    char tcomm[TASK_COMM_LEN];
    task_lock(p);
    memcpy(tcomm, p->comm, sizeof(tcomm));
    task_unlock(p);
    tcomm[TASK_COMM_LEN - 1] = '\0';
    seq_puts(m, "Name:\t");
    for (const char *s = tcomm; *s; s++) {
        if (*s == '\\')
            seq_puts(m, "\\\\");
        else if (*s == '\n')
            seq_puts(m, "\\n");
        else
            seq_putc(m, *s);
    }
    seq_putc(m, '\n');
}

// Prints the lines from State to Groups. Process ids are translated to the pid namespace given,
// user and group ids to the user namespace of the reader, and ids without a mapping there show as
// the overflow id.
static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                       struct task_struct *p)
{
    struct user_namespace *user_ns = m->user_ns;
    rcu_read_lock();
    // Once the task is unhashed its parent pointer can no longer be relied on, so the parent reads
    // as 0. The RCU section keeps the parent's memory while its number is taken.
    pid_t ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
    pid_t tpid = 0;
    if (pid_alive(p) && p->ptrace) {
        // While a task is traced, parent is the tracer and real_parent remains the process that
        // PPid reports.
        struct task_struct *tracer = rcu_dereference(p->parent);
        if (tracer)
            tpid = task_pid_nr_ns(tracer, ns);
    }
    // The credentials are used for printing long after the RCU section, so they need a reference
    // of their own. It is dropped only after the group list, which belongs to them.
    const struct cred *cred = get_cred(__task_cred(p));
    rcu_read_unlock();

    seq_printf(m,
               "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
               "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
               get_task_state(p), task_tgid_nr_ns(p, ns), 0, pid_nr_ns(pid, ns), ppid, tpid,
               from_kuid_munged(user_ns, cred->uid), from_kuid_munged(user_ns, cred->euid),
               from_kuid_munged(user_ns, cred->suid), from_kuid_munged(user_ns, cred->fsuid),
               from_kgid_munged(user_ns, cred->gid), from_kgid_munged(user_ns, cred->egid),
               from_kgid_munged(user_ns, cred->sgid), from_kgid_munged(user_ns, cred->fsgid));

    int max_fds = 0;
    // An exiting task gives up its files, which is why the pointer is tested under the task lock;
    // such a task shows 0. The inner RCU section is for the descriptor table, which is replaced
    // when it grows.
    task_lock(p);
    if (p->files) {
        rcu_read_lock();
        max_fds = (int)files_fdtable(p->files)->max_fds;
        rcu_read_unlock();
    }
    task_unlock(p);
    seq_printf(m, "FDSize:\t%d\nGroups:\t", max_fds);
    struct group_info *group_info = cred->group_info;
    for (int g = 0; group_info && g < group_info->ngroups; g++)
        seq_printf(m, "%d ", from_kgid_munged(user_ns, GROUP_AT(group_info, g)));
    put_cred(cred);
    seq_putc(m, '\n');
}

// Writes a set as one hexadecimal number. A set holding only signal 9 has bit 8 set, so its last
// word prints as 00000100.
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
    seq_puts(m, header);
    // Signal n is bit n-1; the highest signals come first.
    for (int i = _NSIG_WORDS - 1; i >= 0; i--)
        seq_printf(m, "%08lx", set->sig[i]);
    seq_putc(m, '\n');
}

// Sorts the handlers into ignored and caught; signals with the default action land in neither set.
// It only adds bits, so callers empty both sets first, and they hold the signal lock so that the
// handler table stays. Entry 0 of the table belongs to signal 1, hence the two counters.
static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catch_)
{
    struct k_sigaction *k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        unsigned long h = k->sa.sa_handler.addr();
        if (h == SIG_IGN)
            sigaddset(ign, i);
        else if (h != SIG_DFL)
            sigaddset(catch_, i);
    }
}

// Takes a snapshot of all signal state under the signal lock and prints it afterwards, so that the
// lock is not held while text is formatted.
static void task_sig(struct seq_file *m, struct task_struct *p)
{
    sigset_t pending, shpending, blocked, ignored, caught;
    sigemptyset(&pending);
    sigemptyset(&shpending);
    sigemptyset(&blocked);
    sigemptyset(&ignored);
    sigemptyset(&caught);
    int num_threads = 0;
    unsigned long qsize = 0, qlim = 0;
    unsigned long flags;
    // The lock cannot be had once the task has given up its signal handling. The signal structure
    // is then left alone, and the lines still appear, filled with the zeros set above.
    if (lock_task_sighand(p, &flags)) {
        pending = p->pending.signal;
        shpending = p->signal->shared_pending.signal;
        blocked = p->blocked;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = p->signal->nr_threads;
        rcu_read_lock();
        // The count of queued signals belongs to the user, not to the task, so SigQ sets a figure
        // for all of the user's processes against this task's limit.
        qsize = (unsigned long)atomic_read(&__task_cred(p)->user->sigpending);
        rcu_read_unlock();
        qlim = task_rlimit(p, RLIMIT_SIGPENDING);
        unlock_task_sighand(p, &flags);
    }
    seq_printf(m, "Threads:\t%d\n", num_threads);
    seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
    render_sigset_t(m, "SigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

// Prints the two 32-bit words as one number, high word first. The mask 0x1f keeps capabilities 32
// to 36 of the high word; capability 32 alone prints as 0000000100000000.
static void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
    seq_puts(m, header);
    // Capabilities above the last one are never shown.
    seq_printf(m, "%08x%08x\n", a->cap[1] & 0x1f, a->cap[0]);
}

// The four sets are copied within one RCU section from one credential structure, so they belong
// together even if the task changes its credentials meanwhile.
static void task_cap(struct seq_file *m, struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    kernel_cap_t inh = cred->cap_inheritable, prm = cred->cap_permitted,
                 eff = cred->cap_effective, bnd = cred->cap_bset;
    rcu_read_unlock();
    render_cap_t(m, "CapInh:\t", &inh);
    render_cap_t(m, "CapPrm:\t", &prm);
    render_cap_t(m, "CapEff:\t", &eff);
    render_cap_t(m, "CapBnd:\t", &bnd);
}

// The same mask is shown twice, as a bitmap and as ranges: processors 0 to 3 read "0-3" in the
// second form.
static void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
    seq_puts(m, "Cpus_allowed:\t");
    seq_bitmap(m, cpumask_bits(&task->cpus_allowed), nr_cpu_ids);
    seq_puts(m, "\nCpus_allowed_list:\t");
    seq_bitmap_list(m, cpumask_bits(&task->cpus_allowed), nr_cpu_ids);
    seq_putc(m, '\n');
}

// The order of the calls is the order of the lines in the file. The caller keeps the task
// referenced throughout.
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                    struct task_struct *task)
{
    task_name(m, task);
    task_state(m, ns, pid, task);
    struct mm_struct *mm = get_task_mm(task);
    // Kernel threads and tasks past their exit have no address space, and their text simply lacks
    // the memory lines.
    if (mm) {
        task_mem(m, mm);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    seq_printf(m, "Seccomp:\t%d\n", READ_ONCE(task->seccomp.mode));
    task_cpus_allowed(m, task);
    cpuset_task_status_allowed(m, task);
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n",
               task->nvcsw, task->nivcsw);
    return 0;
}

// ---- stat -------------------------------------------------------------------

static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                        struct task_struct *task, int whole)
{
    // These defaults are what gets printed when the address space or the signal lock cannot be
    // had: -1 for the process group, the session and the terminal's group, 0 for the rest.
    unsigned long vsize = 0, eip = 0, esp = 0, rsslim = 0;
    long priority, nice;
    int tty_pgrp = -1, tty_nr = 0;
    sigset_t sigign, sigcatch;
    char state;
    pid_t ppid = 0, pgid = -1, sid = -1;
    int num_threads = 0;
    int permitted;
    struct mm_struct *mm;
    unsigned long long start_time;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
    unsigned long cutime = 0, cstime = 0, utime = 0, stime = 0;
    unsigned long cgtime = 0, gtime = 0;
    unsigned long flags;
    char tcomm[TASK_COMM_LEN];

    state = *get_task_state(task);
    // Decides which fields carry real values: registers, wait address, memory layout and exit code
    // need it. The line itself is produced for every reader, so a refusal must change values and
    // never the number of fields.
    permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
    mm = get_task_mm(task);
    if (mm) {
        vsize = task_vsize(mm);
        if (permitted) {
            struct pt_regs *regs = task_pt_regs(task);
            eip = regs->ip;
            esp = regs->sp;
        }
    }

    task_lock(task);
    memcpy(tcomm, task->comm, sizeof(tcomm));
    task_unlock(task);
    tcomm[TASK_COMM_LEN - 1] = '\0';

    sigemptyset(&sigign);
    sigemptyset(&sigcatch);

    // Holding the signal lock keeps the signal structure and the thread list in place for
    // everything read in this block, the terminal, session and group included.
    if (lock_task_sighand(task, &flags)) {
        struct signal_struct *sig = task->signal;
        if (struct tty_struct *tty = sig->tty) {
            // The terminal returns its foreground group with a reference, which is dropped as soon
            // as the number is taken.
            struct pid *pgrp = tty_get_pgrp(tty);
            tty_pgrp = pid_nr_ns(pgrp, ns);
            put_pid(pgrp);
            tty_nr = (int)new_encode_dev(tty_devnum(tty));
        }
        num_threads = sig->nr_threads;
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);

        // A process total is the sum over its live threads plus what exited threads left in the
        // signal structure. Two threads with 10 and 5 minor faults and 20 left behind give 35.
        if (whole) {
            struct task_struct *t = task;
            do {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
            } while_each_thread(task, t);
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            thread_group_cputime_adjusted(task, &utime, &stime);
            gtime += sig->gtime;
        }
        sid = task_session_nr_ns(task, ns);
        // The signal lock does not keep the parent: it may be reaped and
        // freed once this task is handed to another.
        rcu_read_lock();
        ppid = task_tgid_nr_ns(rcu_dereference(task->real_parent), ns);
        rcu_read_unlock();
        pgid = task_pgrp_nr_ns(task, ns);
        unlock_task_sighand(task, &flags);
    }

    unsigned long wchan;
    // A process of several threads has no single place where it waits, so it gets the same
    // all-ones value as a reader without permission.
    if (!permitted || (whole && num_threads >= 2))
        wchan = ~0UL;
    else
        wchan = get_wchan(task);
    // For one thread only its own counters count. The figures for waited-for children still come
    // from the signal structure, so they are alike in all threads of a process.
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        task_cputime_adjusted(task, &utime, &stime);
        gtime = task->gtime;
    }

    priority = task_prio(task);
    nice = task_nice(task);
    // The seconds are widened to 64 bits before the multiplication, as nanoseconds overflow 32
    // bits after about four seconds. A start at 5.25 s is 5250000000 ns, or 525 units of 1/100 s.
    start_time = nsec_to_clock_t((u64)task->real_start_time.tv_sec * NSEC_PER_SEC +
                                 (u64)task->real_start_time.tv_nsec);

    // From here on the order of the calls is the format, as readers find fields by position. The
    // name is not escaped and may contain blanks or a closing parenthesis, so the fields begin
    // after the last parenthesis of the line.
    seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
    seq_put_decimal_ll(m, ' ', ppid);
    seq_put_decimal_ll(m, ' ', pgid);
    seq_put_decimal_ll(m, ' ', sid);
    seq_put_decimal_ll(m, ' ', tty_nr);
    seq_put_decimal_ll(m, ' ', tty_pgrp);
    seq_put_decimal_ull(m, ' ', task->flags);
    seq_put_decimal_ull(m, ' ', min_flt);
    seq_put_decimal_ull(m, ' ', cmin_flt);
    seq_put_decimal_ull(m, ' ', maj_flt);
    seq_put_decimal_ull(m, ' ', cmaj_flt);
    seq_put_decimal_ull(m, ' ', ticks_to_clock(utime));
    seq_put_decimal_ull(m, ' ', ticks_to_clock(stime));
    seq_put_decimal_ll(m, ' ', (long long)ticks_to_clock(cutime));
    seq_put_decimal_ll(m, ' ', (long long)ticks_to_clock(cstime));
    seq_put_decimal_ll(m, ' ', priority);
    seq_put_decimal_ll(m, ' ', nice);
    seq_put_decimal_ll(m, ' ', num_threads);
    // The fixed zeros here and below keep their columns occupied so that later fields do not move.
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', start_time);
    seq_put_decimal_ull(m, ' ', vsize);
    seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, ' ', rsslim);
    // A reader without permission sees 1 where there is an address space and 0 where there is
    // none, so the two cases stay distinct without giving away an address.
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, ' ', esp);
    seq_put_decimal_ull(m, ' ', eip);
    // The bitmaps are shown only for the first 31 signals, as the field
    // has always been.
    seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', wchan);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ll(m, ' ', task->exit_signal);
    seq_put_decimal_ll(m, ' ', task_cpu(task));
    seq_put_decimal_ull(m, ' ', task->rt_priority);
    seq_put_decimal_ull(m, ' ', task->policy);
    seq_put_decimal_ull(m, ' ', delayacct_blkio_ticks(task));
    seq_put_decimal_ull(m, ' ', ticks_to_clock(gtime));
    seq_put_decimal_ll(m, ' ', (long long)ticks_to_clock(cgtime));

    // Both branches write seven fields, so the exit code keeps its place.
    if (mm && permitted) {
        seq_put_decimal_ull(m, ' ', mm->start_data);
        seq_put_decimal_ull(m, ' ', mm->end_data);
        seq_put_decimal_ull(m, ' ', mm->start_brk);
        seq_put_decimal_ull(m, ' ', mm->arg_start);
        seq_put_decimal_ull(m, ' ', mm->arg_end);
        seq_put_decimal_ull(m, ' ', mm->env_start);
        seq_put_decimal_ull(m, ' ', mm->env_end);
    } else {
        seq_printf(m, " 0 0 0 0 0 0 0");
    }
    seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    return 0;
}

// The line of a single thread: times and faults are its own.
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                  struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 0);
}

// The line of a whole process, with times and faults summed over its threads.
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                   struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 1);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                   struct task_struct *task)
{
    (void)ns;
    (void)pid;
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        size = task_statm(mm, &shared, &text, &data, &resident);
        mmput(mm);
    }
    // A delimiter of 0 writes none, so the line starts with the number. Without an address space
    // all seven columns are 0.
    seq_put_decimal_ull(m, 0, size);
    seq_put_decimal_ull(m, ' ', resident);
    seq_put_decimal_ull(m, ' ', shared);
    seq_put_decimal_ull(m, ' ', text);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', data);
    seq_put_decimal_ull(m, ' ', 0);
    seq_putc(m, '\n');
    return 0;
}

// ---- task/<tid>/children -----------------------------------------------------------

struct proc_children_private {
    struct inode *inode;
};

// Finds the child at index pos and returns its pid with a reference, or null at the end of the
// list. With the previous child at hand it goes straight to the next one; otherwise it counts from
// the head of the list. The task list lock keeps the children linked while either is done.
static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
    struct pid *pid = nullptr;
    read_lock(&tasklist_lock);
    struct task_struct *start = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (!start)
        goto out;
    // The previous child, if it is still ours, leads to its successor.
    if (pid_prev) {
        struct task_struct *task = pid_task(pid_prev, PIDTYPE_PID);
        // The previous child may have exited, been unlinked or gone to another parent since it was
        // shown. Its links are then no guide to this list, and the count below takes over.
        if (task && task->real_parent == start && !list_empty(&task->sibling)) {
            if (list_is_last(&task->sibling, &start->children))
                goto out;
            // Taking the first entry after the child's own link, not after the list head, yields
            // its successor. The test for the last child above keeps this from wrapping round to
            // the head.
            task = list_first_entry(&task->sibling, struct task_struct, sibling);
            pid = get_pid(task_pid(task));
            goto out;
        }
    }
    {
        struct task_struct *task;
        list_for_each_entry(task, &start->children, sibling) {
            // Index 0 is the first child. If the list ends before the count does, pid stays null
            // and the sequence is over.
            if (pos-- == 0) {
                pid = get_pid(task_pid(task));
                break;
            }
        }
    }
out:
    read_unlock(&tasklist_lock);
    return pid;
}

// The number is the one the child has in the pid namespace of this mount.
static int children_seq_show(struct seq_file *seq, void *v)
{
    struct inode *inode = (struct inode *)seq->private_;
    seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, (struct pid_namespace *)inode->i_sb->s_fs_info));
    return 0;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
    return get_children_pid((struct inode *)seq->private_, nullptr, *pos);
}

// The old entry leads to the new one, so its reference is dropped only after the search. The
// position moves even at the end of the list.
static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct pid *pid = get_children_pid((struct inode *)seq->private_, (struct pid *)v, *pos + 1);
    put_pid((struct pid *)v);
    ++*pos;
    return pid;
}

// Drops the reference of the entry at which the walk stopped; the entries before it were released
// by children_seq_next.
static void children_seq_stop(struct seq_file *seq, void *v)
{
    (void)seq;
    put_pid((struct pid *)v);
}

extern const struct seq_operations children_seq_ops = {
    .start = children_seq_start,
    .stop = children_seq_stop,
    .next = children_seq_next,
    .show = children_seq_show,
};

// seq_open creates the seq_file behind private_data, so the inode can be stored only after it has
// succeeded.
static int children_seq_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &children_seq_ops);
    if (ret)
        return ret;
    ((struct seq_file *)file->private_data)->private_ = inode;
    return 0;
}

static int children_seq_release(struct inode *inode, struct file *file)
{
    seq_release(inode, file);
    return 0;
}

const struct file_operations proc_tid_children_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = children_seq_open,
    .release = children_seq_release,
};

} // extern "C"
