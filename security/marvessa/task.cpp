// Marvessa's task mediation: capabilities with a per-CPU cache of those
// already audited, ptrace between profiles, and resource limits a profile
// caps (checked on setrlimit, applied at exec into the profile).
#include "cxt.h"
#include <tovra/audit.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/percpu.h>
#include <tovra/ptrace.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/security.h>
#include <tovra/string.h>
#include <uapi/tovra/resource.h>

extern "C" {

// Decides what a confined task may do with capabilities, ptrace and resource limits. The
// capability and ptrace hooks ask the ordinary cap_ check first and consult the task's newest
// profile only if that passes. Tracing between different profiles comes down to CAP_SYS_PTRACE in
// mz_capable. Audited verdicts go through mz_audit, and what it returns becomes the answer. Both
// name tables are indexed by number, so the order of their strings matters.
const char *const mz_capability_names[MZ_CAP_NAMES] = {
    "chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid",
    "setpcap", "tovra_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw",
    "ipc_lock", "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct",
    "sys_admin", "sys_boot", "sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod",
    "lease", "audit_write", "audit_control", "setfcap", "mac_override", "mac_admin", "syslog",
    "wake_alarm", "block_suspend",
};

const char *const mz_rlimit_names[MZ_RLIM_NLIMITS] = {
    "cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile", "memlock", "as", "locks",
    "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

struct audit_cache {
    // A counted reference: while it is held, the address cannot be reused by a new profile that
    // would then match the cache by mistake.
    struct mz_profile *profile;
    kernel_cap_t caps;
};

DEFINE_PER_CPU(struct audit_cache, audit_cache);

} // extern "C"

namespace {

bool cap_in(const struct mz_cap_set &set, int cap)
{
    // The set is made of 32-bit words: cap 37 is bit 5 of cap[1]. A number outside 0 to 63 counts
    // as not in the set, and the range test must come first to keep the index and shift valid.
    return cap >= 0 && cap < 64 && (set.cap[cap >> 5] & (1u << (cap & 31)));
}

void capability_cb(struct audit_buffer *ab, struct mz_audit_data *sa)
{
    // audit_caps stores the number in the pointer itself, so cb_data must not be dereferenced
    // here.
    int cap = (int)(long)sa->cb_data;
    audit_log_format(ab, " capname=");
    // A capability without a name in the table is printed as a number instead of being read past
    // the end.
    if (cap >= 0 && cap < MZ_CAP_NAMES)
        audit_log_format(ab, "\"%s\"", mz_capability_names[cap]);
    else
        audit_log_format(ab, "\"%d\"", cap);
}

int audit_caps(struct mz_profile *profile, int cap, int error)
{
    int type = AUDIT_MZ_AUTO;
    // A global setting other than AUDIT_NORMAL overrides the profile's own.
    int audit_mode = mz_g_audit != AUDIT_NORMAL ? mz_g_audit : profile->audit;
    if (!error) {
        // A permitted use is recorded only when everything is audited or the profile lists this
        // capability for audit.
        if (audit_mode != AUDIT_ALL && !cap_in(profile->caps.audit, cap))
            return 0;
        type = AUDIT_MZ_AUDIT;
    } else if (mz_kill_mode(profile) || cap_in(profile->caps.kill, cap)) {
        // Decided before the quiet set is looked at, so a capability in both sets is not silenced.
        type = AUDIT_MZ_KILL;
    } else if (cap_in(profile->caps.quiet, cap) && audit_mode != AUDIT_NOQUIET &&
               audit_mode != AUDIT_ALL) {
        return mz_complain_mode(profile) ? 0 : error;
    }
    // Each CPU remembers what it audited for the last profile: a denial
    // repeated in a loop leaves one record.
    struct audit_cache *ent = get_cpu_ptr(&audit_cache);
    if (ent->profile == profile && cap_raised(ent->caps, cap)) {
        // get_cpu_ptr turned preemption off, so each way out of this section has to pair it with
        // put_cpu_ptr.
        put_cpu_ptr(ent);
        return mz_complain_mode(profile) ? 0 : error;
    }
    if (ent->profile != profile) {
        // The last reference goes through an RCU callback: safe here.
        mz_put_profile(ent->profile);
        ent->profile = mz_get_profile(profile);
        // Bits left from the previous profile would suppress the first records of this one.
        ent->caps = CAP_EMPTY_SET;
    }
    cap_raise(ent->caps, cap);
    put_cpu_ptr(ent);
    struct mz_audit_data sa = {};
    sa.op = OP_CAPABLE;
    sa.error = error;
    sa.cb_data = (void *)(long)cap;
    // Capability checks can be made where sleeping is not allowed, hence GFP_ATOMIC.
    return mz_audit(type, profile, GFP_ATOMIC, &sa, capability_cb);
}

struct mz_profile *task_profile(struct task_struct *task)
{
    // The RCU section keeps the task's credentials in place until the profile has a reference of
    // its own. Callers own that reference and must put it.
    rcu_read_lock();
    struct mz_profile *p = mz_get_newest_profile(mz_cred_profile(__task_cred(task)));
    rcu_read_unlock();
    return p;
}

struct ptrace_cb_data {
    struct mz_profile *target;
};

void ptrace_cb(struct audit_buffer *ab, struct mz_audit_data *sa)
{
    auto *d = static_cast<struct ptrace_cb_data *>(sa->cb_data);
    audit_log_format(ab, " target=");
    audit_log_untrustedstring(ab, d->target->base.hname);
}

struct rlimit_cb_data {
    unsigned int resource;
    unsigned long value;
};

void rlimit_cb(struct audit_buffer *ab, struct mz_audit_data *sa)
{
    auto *d = static_cast<struct rlimit_cb_data *>(sa->cb_data);
    // d->resource must be a valid index here; mz_task_setrlimit replaces larger numbers with 0
    // before it audits.
    audit_log_format(ab, " rlimit=%s value=%lu", mz_rlimit_names[d->resource], d->value);
}

} // namespace

extern "C" {

int mz_capable(struct mz_profile *profile, int cap, int audit)
{
    int error = cap_in(profile->caps.allow, cap) ? 0 : -EPERM;
    // A probe without audit gets the bare verdict and touches neither the log nor the per-CPU
    // cache.
    if (audit == SECURITY_CAP_NOAUDIT) {
        if (mz_complain_mode(profile))
            return 0;
        return error;
    }
    return audit_caps(profile, cap, error);
}

int marvessa_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
    int error = cap_capable(cred, ns, cap, audit);
    // A profile can only take away: what cap_capable refuses is not given back below.
    if (error)
        return error;
    struct mz_profile *profile = mz_get_newest_profile(mz_cred_profile(cred));
    if (profile && !profile_unconfined(profile))
        error = mz_capable(profile, cap, audit);
    mz_put_profile(profile);
    return error;
}

int marvessa_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted)
{
    int error = cap_capget(target, effective, inheritable, permitted);
    if (error)
        return error;
    struct mz_profile *profile = task_profile(target);
    // Complain mode lets refused capabilities through, so the reported sets are not narrowed for
    // it. The inheritable set is left as it is in every mode.
    if (profile && !profile_unconfined(profile) && !mz_complain_mode(profile)) {
        kernel_cap_t allow = { { profile->caps.allow.cap[0], profile->caps.allow.cap[1] } };
        *effective = cap_intersect(*effective, allow);
        *permitted = cap_intersect(*permitted, allow);
    }
    mz_put_profile(profile);
    return 0;
}

int mz_may_ptrace(struct mz_profile *tracer, struct mz_profile *tracee)
{
    if (tracer == tracee || profile_unconfined(tracer))
        return 0;
    return mz_capable(tracer, CAP_SYS_PTRACE, SECURITY_CAP_AUDIT);
}

int mz_ptrace(struct task_struct *tracer, struct task_struct *tracee)
{
    struct mz_profile *tracer_p = task_profile(tracer);
    int error = 0;
    if (tracer_p && !profile_unconfined(tracer_p)) {
        struct mz_profile *tracee_p = task_profile(tracee);
        error = mz_may_ptrace(tracer_p, tracee_p);
        struct ptrace_cb_data d = { tracee_p };
        struct mz_audit_data sa = {};
        sa.op = OP_PTRACE;
        sa.error = error;
        sa.cb_data = &d;
        error = mz_audit(AUDIT_MZ_AUTO, tracer_p, GFP_ATOMIC, &sa, ptrace_cb);
        // The audit data points at tracee_p, so this reference may go only after mz_audit has
        // returned.
        mz_put_profile(tracee_p);
    }
    mz_put_profile(tracer_p);
    return error;
}

int marvessa_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int error = cap_ptrace_access_check(child, mode);
    return error ? error : mz_ptrace(current, child);
}

int marvessa_ptrace_traceme(struct task_struct *parent)
{
    int error = cap_ptrace_traceme(parent);
    // The roles are swapped against the access check: the parent traces and the current task is
    // traced.
    return error ? error : mz_ptrace(parent, current);
}

int may_change_ptraced_domain(struct mz_profile *to)
{
    // The tracer is not pinned by a task reference, so its profile must be looked up and counted
    // within this section.
    rcu_read_lock();
    struct task_struct *tracer = (current->ptrace & PT_PTRACED) ? rcu_dereference(current->parent)
                                                                 : nullptr;
    struct mz_profile *tracer_p =
        tracer ? mz_get_newest_profile(mz_cred_profile(__task_cred(tracer))) : nullptr;
    rcu_read_unlock();
    int error = 0;
    if (tracer_p && !profile_unconfined(tracer_p))
        error = mz_may_ptrace(tracer_p, to);
    mz_put_profile(tracer_p);
    return error;
}

int mz_task_setrlimit(struct mz_profile *profile, struct task_struct *task, unsigned int resource,
                      struct rlimit *new_rlim)
{
    struct mz_profile *task_p = task_profile(task);
    int error = 0;
    // Limits may be set only for a task under the same profile, and a capped hard limit may not
    // exceed the cap. With mask bit 7 set and limits[7] at 1024, an rlim_max of 1024 passes and
    // 1025 gives -EACCES.
    if (task_p != profile ||
        (resource < MZ_RLIM_NLIMITS && (profile->rlimits.mask & (1u << resource)) &&
         new_rlim->rlim_max > profile->rlimits.limits[resource]))
        error = -EACCES;
    mz_put_profile(task_p);
    // The number is used as an index into the name table by rlimit_cb, so one out of range is
    // replaced by 0.
    struct rlimit_cb_data d = { resource < MZ_RLIM_NLIMITS ? resource : 0, new_rlim->rlim_max };
    struct mz_audit_data sa = {};
    sa.op = OP_SETRLIMIT;
    sa.error = error;
    sa.cb_data = &d;
    return mz_audit(AUDIT_MZ_AUTO, profile, GFP_KERNEL, &sa, rlimit_cb);
}

int marvessa_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim)
{
    confined_profile guard;
    if (!guard.get())
        return 0;
    return mz_task_setrlimit(guard.get(), task, resource, new_rlim);
}

void __mz_transition_rlimits(struct mz_profile *old, struct mz_profile *new_profile)
{
    struct task_struct *leader = current->group_leader;
    struct rlimit *rlim = current->signal->rlim;
    // The limits are shared by the whole thread group, and the group leader's lock guards them.
    task_lock(leader);
    if (old && old->rlimits.mask) {
        for (unsigned int i = 0, mask = 1; i < MZ_RLIM_NLIMITS; i++, mask <<= 1) {
            if (!(old->rlimits.mask & mask))
                continue;
            // Limits the old profile capped get init's soft value back, up to the present hard
            // limit; the hard limit itself is not raised. This must precede the new caps: with a
            // hard limit of 4096 and init at 1024 the soft limit becomes 1024, and a new cap of
            // 512 then brings both down to 512.
            unsigned long init_soft = init_task.signal->rlim[i].rlim_cur;
            rlim[i].rlim_cur = rlim[i].rlim_max < init_soft ? rlim[i].rlim_max : init_soft;
        }
    }
    for (unsigned int i = 0, mask = 1; i < MZ_RLIM_NLIMITS; i++, mask <<= 1) {
        if (!(new_profile->rlimits.mask & mask))
            continue;
        if (new_profile->rlimits.limits[i] < rlim[i].rlim_max)
            rlim[i].rlim_max = new_profile->rlimits.limits[i];
        // Lowering the hard limit may leave the soft one above it, which is not a valid pair.
        if (rlim[i].rlim_cur > rlim[i].rlim_max)
            rlim[i].rlim_cur = rlim[i].rlim_max;
    }
    task_unlock(leader);
}

} // extern "C"
