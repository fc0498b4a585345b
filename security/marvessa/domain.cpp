// Marvessa's domain transitions at exec: the exec rule's target by name
// or transition table, the onexec profile, null profiles for learning in
// complain mode, environment scrubbing and the moved resource limits.
#include "cxt.h"
#include <tovra/binfmts.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/string.h>
#include <tovra/slab.h>

namespace {

// The best attachment among the profiles of head for the program name:
// an exact name wins at once, else the longest matching attachment.
struct mz_profile *__attach_match(const char *name, struct list_head *head)
{
    struct mz_profile *candidate = nullptr;
    int len = 0;
    struct mz_profile *p;
    list_for_each_entry_rcu(p, head, base.list) {
        if (p->flags & PFLAG_NULL)
            continue;
        if (p->xmatch && p->xmatch_len > len) {
            unsigned int state = mz_dfa_match(p->xmatch, DFA_START, name);
            struct table_header *t = p->xmatch->tables[YYTD_ID_ACCEPT];
            u32 perm = t ? reinterpret_cast<const u32 *>(t->td_data)[state] & 0x7f : 0;
            if (perm & MZ_MAY_EXEC) {
                candidate = p;
                len = p->xmatch_len;
            }
        } else if (!p->xmatch && !strcmp(p->base.name, name)) {
            return p;
        }
    }
    return candidate;
}

struct mz_profile *find_attach(struct list_head *head, const char *name)
{
    rcu_read_lock();
    struct mz_profile *p = __attach_match(name, head);
    p = p && kref_get_unless_zero(&p->count) ? p : nullptr;
    rcu_read_unlock();
    return p;
}

// The transition table's entry: ":ns\0profile" names another namespace,
// '@' names nothing yet.
struct mz_profile *x_table_lookup(struct mz_profile *profile, u32 xindex)
{
    u32 index = xindex & MZ_XT_INDEX_MASK;
    if (index >= (u32)profile->file.trans.size)
        return nullptr;
    const char *name = profile->file.trans.table[index];
    if (xindex & MZ_XT_CHILD) {
        rcu_read_lock();
        struct mz_profile *p;
        struct mz_profile *found = nullptr;
        list_for_each_entry_rcu(p, &profile->base.profiles, base.list) {
            if (!strcmp(p->base.name, name) && kref_get_unless_zero(&p->count)) {
                found = p;
                break;
            }
        }
        rcu_read_unlock();
        return found;
    }
    if (*name == '@')
        return nullptr;
    if (*name == ':') {
        const char *ns_name = name + 1;
        const char *pname = ns_name + strlen(ns_name) + 1;
        if (!*pname)
            pname = profile->base.hname;
        struct mz_namespace *ns = mz_find_namespace(profile->ns, ns_name);
        if (!ns)
            return nullptr;
        struct mz_profile *p = mz_lookup_profile(ns, pname);
        mz_put_profile(ns->unconfined);
        return p;
    }
    return mz_lookup_profile(profile->ns, name);
}

struct mz_profile *x_to_profile(struct mz_profile *profile, const char *name, u32 xindex)
{
    switch (xindex & MZ_XT_TYPE_MASK) {
    case MZ_XT_NAME:
        return find_attach((xindex & MZ_XT_CHILD) ? &profile->base.profiles
                                                  : &profile->ns->base.profiles,
                           name);
    case MZ_XT_TABLE:
        return x_table_lookup(profile, xindex);
    default:
        return nullptr;
    }
}

void mz_clear_task_cxt_trans(struct mz_task_cxt *cxt)
{
    mz_put_profile(cxt->previous);
    mz_put_profile(cxt->onexec);
    cxt->previous = cxt->onexec = nullptr;
    cxt->token = 0;
}

} // namespace

extern "C" {

struct file_perms change_profile_perms(struct mz_profile *profile, struct mz_namespace *ns,
                                       const char *name, u32 request, unsigned int start)
{
    struct file_perms perms = {};
    if (profile_unconfined(profile)) {
        perms.allow = MZ_PERM_CHANGE_PROFILE | MZ_PERM_ONEXEC;
        return perms;
    }
    struct mz_dfa *dfa = profile->file.dfa;
    if (!dfa)
        return perms;
    struct path_cond cond = { current_fsuid(), 0 };
    unsigned int state = start;
    if (ns != profile->ns) {
        state = mz_dfa_match(dfa, state, ns->base.name);
        state = mz_dfa_next(dfa, state, ':');
    }
    mz_str_perms(dfa, state, name, &cond, &perms);
    // Any rule naming the target counts: audit and quiet bits included.
    if ((perms.allow | perms.audit | perms.quiet | perms.kill) & request)
        perms.allow |= request;
    return perms;
}

int mz_set_current_onexec(struct mz_profile *profile)
{
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    struct mz_task_cxt *cxt = cred_cxt(cred);
    mz_put_profile(cxt->onexec);
    cxt->onexec = mz_get_profile(profile);
    commit_creds(cred);
    return 0;
}

int marvessa_bprm_set_creds(struct tovra_binprm *bprm)
{
    int error = cap_bprm_set_creds(bprm);
    if (error)
        return error;
    if (bprm->cred_prepared)
        return 0;
    struct mz_task_cxt *cxt = cred_cxt(bprm->cred);
    struct mz_profile *profile = mz_get_newest_profile(cxt->profile);
    struct mz_profile *new_profile = nullptr;
    struct mz_namespace *ns = profile->ns;
    struct inode *inode = file_inode(bprm->file);
    struct path_cond cond = { inode->i_uid, inode->i_mode };
    struct file_perms perms = {};
    char *buffer = nullptr;
    const char *name = nullptr, *info = nullptr;
    char target[128] = "";
    unsigned int state = profile->file.start;

    error = mz_path_name(&bprm->file->f_path, profile->path_flags, &buffer, &name, &info);
    if (error) {
        if (profile_unconfined(profile) || (profile->flags & PFLAG_IX_ON_NAME_ERROR))
            error = 0;
        name = bprm->filename;
        goto audit;
    }
    if (profile_unconfined(profile)) {
        new_profile = cxt->onexec ? mz_get_newest_profile(cxt->onexec)
                                  : find_attach(&ns->base.profiles, name);
        if (!new_profile)
            goto cleanup;
        goto apply;
    }
    state = mz_str_perms(profile->file.dfa, state, name, &cond, &perms);
    if (cxt->onexec) {
        info = "change_profile onexec";
        error = -EACCES;
        if (!(perms.allow & MZ_PERM_ONEXEC))
            goto audit;
        // The onexec target is matched after the exec rule's own name.
        state = mz_dfa_next(profile->file.dfa, state, '\0');
        struct file_perms cp = change_profile_perms(profile, cxt->onexec->ns,
                                                    cxt->onexec->base.hname, MZ_PERM_ONEXEC, state);
        if (!(cp.allow & MZ_PERM_ONEXEC))
            goto audit;
        error = 0;
        new_profile = mz_get_newest_profile(cxt->onexec);
        goto apply;
    }
    if (perms.allow & MZ_MAY_EXEC) {
        new_profile = x_to_profile(profile, name, perms.xindex);
        if (!new_profile) {
            if (perms.xindex & MZ_XT_INHERIT) {
                // No scrubbing, no personality change: the profile stays.
                info = "ix fallback";
                new_profile = mz_get_profile(profile);
                goto x_clear;
            } else if (perms.xindex & MZ_XT_UNCONFINED) {
                new_profile = mz_get_newest_profile(ns->unconfined);
                info = "ux fallback";
            } else {
                error = -ENOENT;
                info = "profile not found";
                perms.allow &= ~MZ_MAY_EXEC;
            }
        }
    } else if (mz_complain_mode(profile)) {
        new_profile = mz_new_null_profile(profile, 0);
        if (!new_profile) {
            error = -ENOMEM;
            info = "could not create null profile";
        } else {
            error = -EACCES;
        }
        perms.xindex |= MZ_XT_UNSAFE;
    } else {
        error = -EACCES;
    }
    if (!new_profile)
        goto audit;
    if (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS) {
        error = -EPERM;
        goto cleanup;
    }
    if (bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_PTRACE_CAP)) {
        int e = may_change_ptraced_domain(new_profile);
        if (e) {
            error = e;
            strlcpy(target, new_profile->base.hname, sizeof(target));
            goto audit;
        }
    }
    if (!(perms.xindex & MZ_XT_UNSAFE)) {
        if (mz_g_debug)
            pr_debug("Marvessa: scrubbing environment variables for %s profile=%s\n", name,
                     new_profile->base.hname);
        bprm->unsafe |= MZ_SECURE_EXEC_FLAG;
    }
apply:
    bprm->per_clear |= PER_CLEAR_ON_SETID;
x_clear:
    strlcpy(target, new_profile->base.hname, sizeof(target));
    mz_put_profile(cxt->profile);
    cxt->profile = new_profile;
    new_profile = nullptr;
    mz_clear_task_cxt_trans(cxt);
audit:
    error = mz_audit_file(profile, &perms, OP_EXEC, MZ_MAY_EXEC, name, target[0] ? target : nullptr,
                          cond.uid, info, error);
cleanup:
    mz_put_profile(new_profile);
    mz_put_profile(profile);
    kfree(buffer);
    return error;
}

int marvessa_bprm_secureexec(struct tovra_binprm *bprm)
{
    int rc = cap_bprm_secureexec(bprm);
    if (!rc && (bprm->unsafe & MZ_SECURE_EXEC_FLAG))
        rc = 1;
    return rc;
}

void marvessa_bprm_committing_creds(struct tovra_binprm *bprm)
{
    struct mz_profile *profile = mz_get_newest_profile(mz_current_profile());
    struct mz_task_cxt *new_cxt = cred_cxt(bprm->cred);
    if (new_cxt->profile != profile && !profile_unconfined(new_cxt->profile)) {
        current->pdeath_signal = 0;
        __mz_transition_rlimits(profile, new_cxt->profile);
    }
    mz_put_profile(profile);
}

void marvessa_bprm_committed_creds(struct tovra_binprm *bprm)
{
    (void)bprm;
}

} // extern "C"
