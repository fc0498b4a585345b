// The calls that read and change a process's identity and niceness: nice
// values of threads, process groups and users; the set*id calls with their
// permission rules and the per-user process count; the ID getters; and the
// process-group and session calls job control rests on.
#include <tovra/cn_proc.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/spinlock.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/resource.h>
#include <tovra/tty.h>
#include <tovra/sched/autogroup.h>


namespace {

// Walks every thread of every process of a process group (under RCU or
// tasklist_lock).
template <typename Fn>
void for_each_pgrp_thread(struct pid *pgrp, Fn fn)
{
    struct task_struct *g;
    // The outer loop yields the processes linked to the group and the inner one starts at g
    // itself, so a process with a single thread still gets its one call of fn.
    do_each_pid_task(pgrp, PIDTYPE_PGID, g) {
        struct task_struct *t = g;
        do {
            fn(t);
        } while_each_thread(g, t);
    } while_each_pid_task(pgrp, PIDTYPE_PGID, g);
}

template <typename Fn>
void for_each_thread_of_system(Fn fn)
{
    struct task_struct *g, *t;
    // The two macros form a double loop, over processes and then their threads, so a break would
    // leave only the inner one. The result of fn is ignored and the walk runs to its end.
    do_each_thread(g, t) {
        fn(t);
    } while_each_thread(g, t);
}

// Under RCU. The caller may renice p if it owns it or holds CAP_SYS_NICE
// where p's capabilities hold.
bool set_one_prio_perm(struct task_struct *p)
{
    const struct cred *cred = current_cred();
    const struct cred *pcred = __task_cred(p);
    // It is the caller's effective user that counts, against either the real or the effective user
    // of p. A caller with euid 1000 may thus renice a task with uid 1000 and euid 0.
    if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
        return true;
    return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

} // namespace

extern "C" {

// The result so far in, the new one out: the last error met wins, a first
// success turns -ESRCH into 0.
static int set_one_prio(struct task_struct *p, int niceval, int error)
{
    if (!set_one_prio_perm(p))
        return -EPERM;
    // Raising the nice value needs no further right; lowering it does. Going from 5 to 10 skips
    // can_nice, while going from 5 to 0 fails with -EACCES unless can_nice agrees.
    if (niceval < task_nice(p) && !can_nice(p, niceval))
        return -EACCES;
    int no_nice = security_task_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    // Only the initial -ESRCH is cleared, so an earlier failure survives later successes. Over
    // three threads with success, -EPERM, success, the result goes -ESRCH, 0, -EPERM, -EPERM,
    // although two threads were reniced.
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
    return error;
}

} // extern "C"

namespace {

// Calls fn for every thread that which/who names, under RCU and
// tasklist_lock (read). -EINVAL for an unknown which.
template <typename Fn>
int for_each_prio_target(int which, int who, Fn fn)
{
    // Checked before any lock is taken, so this return has nothing to undo. Every later path has
    // to leave through the end of the switch, where both locks are dropped.
    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;
    const struct cred *cred = current_cred();
    rcu_read_lock();
    read_lock(&tasklist_lock);
    switch (which) {
    case PRIO_PROCESS: {
        // Only the one thread is visited here, not its whole process. When the lookup finds
        // nothing, fn is never called and the caller's starting value of -ESRCH stands.
        struct task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
        break;
    }
    case PRIO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        for_each_pgrp_thread(pgrp, fn);
        break;
    }
    case PRIO_USER: {
        // A who of 0 means the caller's real user, whereas other values are read in the caller's
        // user namespace.
        kuid_t uid = who ? make_kuid(cred->user_ns, (uid_t)who) : cred->uid;
        // A user with no record has no task either.
        struct user_struct *user = nullptr;
        // The caller's own record is kept alive by its credentials, so the lookup, with the
        // reference that free_uid gives back below, is needed only for another user.
        if (!uid_eq(uid, cred->uid)) {
            user = find_user(uid);
            if (!user)
                break;
        }
        for_each_thread_of_system([&](struct task_struct *p) {
            // Tasks are matched by their real user. A task_pid_vnr of 0 means the task has no
            // number in the caller's pid namespace, and such tasks are left out.
            if (uid_eq(task_uid(p), uid) && task_pid_vnr(p))
                fn(p);
        });
        free_uid(user);
        break;
    }
    }
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return 0;
}

} // namespace

extern "C" {

long sys_setpriority(int which, int who, int niceval)
{
    // Values out of range are clamped, not refused: -100 becomes -20 and 100 becomes 19.
    if (niceval < -20)
        niceval = -20;
    if (niceval > 19)
        niceval = 19;
    int error = -ESRCH;
    // The lambda feeds each result into the next call through error, which starts as -ESRCH so
    // that a walk without targets reports just that. ret is nonzero only for an unknown which.
    int ret = for_each_prio_target(which, who, [&](struct task_struct *p) {
        error = set_one_prio(p, niceval, error);
    });
    return ret ? ret : error;
}

// 20 - nice, so that the result is never negative.
long sys_getpriority(int which, int who)
{
    long retval = -ESRCH;
    int ret = for_each_prio_target(which, who, [&](struct task_struct *p) {
        // The largest value wins, which is the most favoured thread: nice -20 gives 40, nice 19
        // gives 1. With threads at nice 0 and 10 the values are 20 and 10, and the call returns
        // 20.
        long niceval = 20 - task_nice(p);
        if (niceval > retval)
            retval = niceval;
    });
    return ret ? ret : retval;
}

} // extern "C"

// ---- User and group IDs -----------------------------------------------------

namespace {

// The ID -1 in the set*id calls means "leave this one alone". It has no mapping, so map_uids must
// let it pass and callers must test for it before they use the mapped value.
constexpr uid_t unchanged = (uid_t)-1;

} // namespace

extern "C" {

// A change of the real user moves the process to the new user's record.
// Going over RLIMIT_NPROC does not fail the call; the next exec does.
static int set_user(struct cred *new_cred)
{
    // Reads new_cred->uid, so callers store the new real user first. The new record is obtained
    // before the old one is released; on failure new_cred still holds its old record and
    // abort_creds can release it as usual.
    struct user_struct *new_user = alloc_uid(new_cred->uid);
    if (!new_user)
        return -EAGAIN;
    // The count is taken before this process is added to it, hence >=: with a limit of 10 and 10
    // processes already there, the flag is set. The root user's record is exempt.
    if ((unsigned long)atomic_read(&new_user->processes) >= rlimit(RLIMIT_NPROC) &&
        new_user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
    free_uid(new_cred->user);
    new_cred->user = new_user;
    return 0;
}

} // extern "C"

namespace {

// The caller's IDs mapped in; -EINVAL for one without a mapping that is
// not "unchanged".
bool map_uids(struct user_namespace *ns, const uid_t *in, kuid_t *out, int n)
{
    for (int i = 0; i < n; i++) {
        out[i] = make_kuid(ns, in[i]);
        // An entry of -1 leaves an invalid ID in out and still counts as success, so out[i] may be
        // used only where in[i] is not -1.
        if (in[i] != unchanged && !uid_valid(out[i]))
            return false;
    }
    return true;
}

bool map_gids(struct user_namespace *ns, const gid_t *in, kgid_t *out, int n)
{
    for (int i = 0; i < n; i++) {
        out[i] = make_kgid(ns, in[i]);
        if (in[i] != (gid_t)-1 && !gid_valid(out[i]))
            return false;
    }
    return true;
}

// Prepares a copy, lets edit change it (0 or an error) and commits it, or
// aborts it on any error.
template <typename Edit>
long change_creds(Edit edit)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    // The edit works on a private copy and compares against the credentials still in force, so an
    // error halfway through leaves the caller's identity untouched. commit_creds and abort_creds
    // both consume the copy; exactly one of them must run.
    long ret = edit(new_cred, current_cred());
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

// Whether id is one of the caller's own or the caller holds cap.
bool uid_allowed(const struct cred *old, kuid_t id, bool real, bool eff, bool saved)
{
    // The flags choose which of the old IDs count as the caller's own. The capability comes last,
    // so it is asked for only when none of the chosen IDs matches.
    return (real && uid_eq(id, old->uid)) || (eff && uid_eq(id, old->euid)) ||
           (saved && uid_eq(id, old->suid)) || ns_capable(old->user_ns, CAP_SETUID);
}

bool gid_allowed(const struct cred *old, kgid_t id, bool real, bool eff, bool saved)
{
    return (real && gid_eq(id, old->gid)) || (eff && gid_eq(id, old->egid)) ||
           (saved && gid_eq(id, old->sgid)) || ns_capable(old->user_ns, CAP_SETGID);
}

} // namespace

extern "C" {

long sys_setregid(gid_t rgid, gid_t egid)
{
    const gid_t in[2] = { rgid, egid };
    kgid_t k[2];
    if (!map_gids(current_user_ns(), in, k, 2))
        return -EINVAL;
    return change_creds([&](struct cred *new_cred, const struct cred *old) -> long {
        if (rgid != (gid_t)-1) {
            // The real group may be set to the old real or effective group, but not to the saved
            // one; the effective group below may take any of the three.
            if (!gid_allowed(old, k[0], true, true, false))
                return -EPERM;
            new_cred->gid = k[0];
        }
        if (egid != (gid_t)-1) {
            if (!gid_allowed(old, k[1], true, true, true))
                return -EPERM;
            new_cred->egid = k[1];
        }
        // The saved group follows the new effective one when the real group is given or the
        // effective group becomes something other than the old real group. This must come after
        // egid is stored, as must the fsgid line.
        if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(k[1], old->gid)))
            new_cred->sgid = new_cred->egid;
        new_cred->fsgid = new_cred->egid;
        return 0;
    });
}

long sys_setgid(gid_t gid)
{
    kgid_t kgid = make_kgid(current_user_ns(), gid);
    if (!gid_valid(kgid))
        return -EINVAL;
    return change_creds([&](struct cred *new_cred, const struct cred *old) -> long {
        // With the capability all four group IDs change and the old ones are gone. Without it only
        // egid and fsgid move, and only to the real or saved group, so the caller can switch back
        // later.
        if (ns_capable(old->user_ns, CAP_SETGID))
            new_cred->gid = new_cred->sgid = kgid;
        else if (!gid_eq(kgid, old->gid) && !gid_eq(kgid, old->sgid))
            return -EPERM;
        new_cred->egid = new_cred->fsgid = kgid;
        return 0;
    });
}

long sys_setreuid(uid_t ruid, uid_t euid)
{
    const uid_t in[2] = { ruid, euid };
    kuid_t k[2];
    if (!map_uids(current_user_ns(), in, k, 2))
        return -EINVAL;
    return change_creds([&](struct cred *new_cred, const struct cred *old) -> long {
        if (ruid != unchanged) {
            if (!uid_allowed(old, k[0], true, true, false))
                return -EPERM;
            new_cred->uid = k[0];
        }
        if (euid != unchanged) {
            if (!uid_allowed(old, k[1], true, true, true))
                return -EPERM;
            new_cred->euid = k[1];
        }
        // Compared with the old credentials, so that setting the real user to its present value
        // does not touch the user record or the process-limit flag.
        if (!uid_eq(new_cred->uid, old->uid)) {
            int err = set_user(new_cred);
            if (err < 0)
                return err;
        }
        // With uid 1000, euid 0 and suid 0, setreuid(-1, 1000) keeps suid 0, since 1000 is the old
        // real user, and the process can return to 0. setreuid(1000, 1000) sets suid to 1000 as
        // well.
        if (ruid != unchanged || (euid != unchanged && !uid_eq(k[1], old->uid)))
            new_cred->suid = new_cred->euid;
        new_cred->fsuid = new_cred->euid;
        // The hook runs last because it is handed the finished IDs next to the old ones. Its error
        // becomes the result of the edit and makes change_creds drop the copy.
        return security_task_fix_setuid(new_cred, old, SECURITY_SETID_RE);
    });
}

long sys_setuid(uid_t uid)
{
    kuid_t kuid = make_kuid(current_user_ns(), uid);
    if (!uid_valid(kuid))
        return -EINVAL;
    return change_creds([&](struct cred *new_cred, const struct cred *old) -> long {
        // A privileged caller gives up its real and saved user too. Any other caller keeps both:
        // with uid 1000 and suid 33 it can move its effective user between 1000 and 33 as often as
        // it likes.
        if (ns_capable(old->user_ns, CAP_SETUID)) {
            new_cred->uid = new_cred->suid = kuid;
            if (!uid_eq(kuid, old->uid)) {
                int err = set_user(new_cred);
                if (err < 0)
                    return err;
            }
        } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
            return -EPERM;
        }
        new_cred->euid = new_cred->fsuid = kuid;
        return security_task_fix_setuid(new_cred, old, SECURITY_SETID_ID);
    });
}

long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    const uid_t in[3] = { ruid, euid, suid };
    kuid_t k[3];
    if (!map_uids(current_user_ns(), in, k, 3))
        return -EINVAL;
    return change_creds([&](struct cred *new_cred, const struct cred *old) -> long {
        // Each given ID may be any of the three old ones, so an unprivileged caller can permute
        // them. Unlike in setreuid, the saved user is also accepted as the new real user.
        for (int i = 0; i < 3; i++) {
            if (in[i] != unchanged && !uid_allowed(old, k[i], true, true, true))
                return -EPERM;
        }
        if (ruid != unchanged) {
            new_cred->uid = k[0];
            if (!uid_eq(k[0], old->uid)) {
                int err = set_user(new_cred);
                if (err < 0)
                    return err;
            }
        }
        if (euid != unchanged)
            new_cred->euid = k[1];
        if (suid != unchanged)
            new_cred->suid = k[2];
        // The file-system user follows the effective one even when euid was passed as -1, which
        // undoes an earlier setfsuid.
        new_cred->fsuid = new_cred->euid;
        return security_task_fix_setuid(new_cred, old, SECURITY_SETID_RES);
    });
}

long sys_getresuid(user_ptr<uid_t> ruidp, user_ptr<uid_t> euidp, user_ptr<uid_t> suidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    // The writes stop at the first that fails, so after -EFAULT some of the earlier pointers may
    // already hold their values. An ID without a mapping in the namespace is reported as the
    // overflow ID, not as an error.
    if (put_user(from_kuid_munged(ns, cred->uid), ruidp) ||
        put_user(from_kuid_munged(ns, cred->euid), euidp) ||
        put_user(from_kuid_munged(ns, cred->suid), suidp))
        return -EFAULT;
    return 0;
}

long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
    const gid_t in[3] = { rgid, egid, sgid };
    kgid_t k[3];
    if (!map_gids(current_user_ns(), in, k, 3))
        return -EINVAL;
    return change_creds([&](struct cred *new_cred, const struct cred *old) -> long {
        for (int i = 0; i < 3; i++) {
            if (in[i] != (gid_t)-1 && !gid_allowed(old, k[i], true, true, true))
                return -EPERM;
        }
        if (rgid != (gid_t)-1)
            new_cred->gid = k[0];
        if (egid != (gid_t)-1)
            new_cred->egid = k[1];
        if (sgid != (gid_t)-1)
            new_cred->sgid = k[2];
        new_cred->fsgid = new_cred->egid;
        return 0;
    });
}

long sys_getresgid(user_ptr<gid_t> rgidp, user_ptr<gid_t> egidp, user_ptr<gid_t> sgidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    if (put_user(from_kgid_munged(ns, cred->gid), rgidp) ||
        put_user(from_kgid_munged(ns, cred->egid), egidp) ||
        put_user(from_kgid_munged(ns, cred->sgid), sgidp))
        return -EFAULT;
    return 0;
}

// The old file-system ID, whatever happens.
long sys_setfsuid(uid_t uid)
{
    const struct cred *old = current_cred();
    uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
    kuid_t kuid = make_kuid(old->user_ns, uid);
    // An ID without a mapping, such as -1, changes nothing and so serves to query the present
    // value.
    if (!uid_valid(kuid))
        return old_fsuid;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return old_fsuid;
    if (!uid_eq(kuid, old->fsuid) && uid_allowed(old, kuid, true, true, true)) {
        new_cred->fsuid = kuid;
        // A refusal by the hook falls through to abort_creds like a missing permission does. The
        // caller sees no difference in the result and learns the outcome only by asking again.
        if (security_task_fix_setuid(new_cred, old, SECURITY_SETID_FS) == 0) {
            commit_creds(new_cred);
            return old_fsuid;
        }
    }
    abort_creds(new_cred);
    return old_fsuid;
}

long sys_setfsgid(gid_t gid)
{
    const struct cred *old = current_cred();
    gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
    kgid_t kgid = make_kgid(old->user_ns, gid);
    // All checks come before prepare_creds here, so no path has a copy to abort.
    if (!gid_valid(kgid) || gid_eq(kgid, old->fsgid))
        return old_fsgid;
    if (!gid_allowed(old, kgid, true, true, true))
        return old_fsgid;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return old_fsgid;
    new_cred->fsgid = kgid;
    commit_creds(new_cred);
    return old_fsgid;
}

long sys_getuid(void)
{
    return from_kuid_munged(current_user_ns(), current_uid());
}

long sys_geteuid(void)
{
    return from_kuid_munged(current_user_ns(), current_euid());
}

long sys_getgid(void)
{
    return from_kgid_munged(current_user_ns(), current_gid());
}

long sys_getegid(void)
{
    return from_kgid_munged(current_user_ns(), current_egid());
}

} // extern "C"

// ---- Process groups and sessions --------------------------------------------

extern "C" {

long sys_setpgid(pid_t pid, pid_t pgid)
{
    struct task_struct *group_leader = current->group_leader;
    // With both arguments 0 the whole process gets a group numbered after itself, whichever of its
    // threads makes the call, since the number is taken from the group leader.
    if (!pid)
        pid = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    rcu_read_lock();
    // Held for writing from the lookup to change_pid, so that the parent, session and group tested
    // below cannot change before the move. The lambda lets every refusal return directly and still
    // reach the unlocks.
    write_lock_irq(&tasklist_lock);
    long err = [&]() -> long {
        struct task_struct *p = find_task_by_vpid(pid);
        if (!p)
            return -ESRCH;
        if (!thread_group_leader(p))
            return -EINVAL;
        if (same_thread_group(p->real_parent, group_leader)) {
            // A child: only while it is in our session and has not
            // executed a program.
            if (task_session(p) != task_session(group_leader))
                return -EPERM;
            if (!(p->flags & PF_FORKNOEXEC))
                return -EACCES;
        } else if (p != group_leader) {
            return -ESRCH;
        }
        // A session leader stays in its own group, even when its parent asks.
        if (p->signal->leader)
            return -EPERM;
        struct pid *pgrp = task_pid(p);
        // When pgid equals pid the process heads its own group and there is nothing to look up.
        // Otherwise the group must already have a member in the caller's session; an unknown
        // number gives -EPERM, not -ESRCH.
        if (pgid != pid) {
            pgrp = find_vpid(pgid);
            struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
            if (!g || task_session(g) != task_session(group_leader))
                return -EPERM;
        }
        int ret = security_task_setpgid(p, pgid);
        if (ret)
            return ret;
        if (task_pgrp(p) != pgrp)
            change_pid(p, PIDTYPE_PGID, pgrp);
        return 0;
    }();
    write_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

} // extern "C"

// The group or session pid of pid (0: the caller) as seen by the caller.
template <typename Of, typename Hook>
static long get_special_pid(pid_t pid, Of of, Hook hook)
{
    rcu_read_lock();
    long ret = [&]() -> long {
        // The caller's own group or session is returned without asking the hook.
        if (!pid)
            return pid_vnr(of(current));
        struct task_struct *p = find_task_by_vpid(pid);
        if (!p)
            return -ESRCH;
        struct pid *grp = of(p);
        if (!grp)
            return -ESRCH;
        int err = hook(p);
        if (err)
            return err;
        // Still under RCU, which keeps grp valid while it is turned into a number of the caller's
        // pid namespace.
        return pid_vnr(grp);
    }();
    rcu_read_unlock();
    return ret;
}

extern "C" {

long sys_getpgid(pid_t pid)
{
    return get_special_pid(pid, task_pgrp, security_task_getpgid);
}

long sys_getpgrp(void)
{
    return sys_getpgid(0);
}

long sys_getsid(pid_t pid)
{
    return get_special_pid(pid, task_session, security_task_getsid);
}

long sys_setsid(void)
{
    struct task_struct *group_leader = current->group_leader;
    struct pid *sid = task_pid(group_leader);
    pid_t session = pid_vnr(sid);
    long err = -EPERM;

    write_lock_irq(&tasklist_lock);
    // Not again for a session leader; and never while another process
    // group carries our number, which would end up in two sessions.
    if (!group_leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
        group_leader->signal->leader = 1;
        // Session and group both take the leader's own pid; a link that already points there is
        // left alone.
        if (task_session(group_leader) != sid)
            change_pid(group_leader, PIDTYPE_SID, sid);
        if (task_pgrp(group_leader) != sid)
            change_pid(group_leader, PIDTYPE_PGID, sid);
        proc_clear_tty(group_leader);
        err = session;
    }
    write_unlock_irq(&tasklist_lock);
    // A session number is positive, so this is the success case. The notifications run after the
    // lock is dropped and not at all when the call was refused.
    if (err > 0) {
        proc_sid_connector(group_leader);
        sched_autogroup_create_attach(group_leader);
    }
    return err;
}

} // extern "C"
