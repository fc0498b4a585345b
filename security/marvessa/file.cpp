// Marvessa's path names and file permissions: a path becomes a name, the
// name runs through the profile's file automaton, and the accept entry of
// the final state gives the owner's or the others' permissions.
#include "cxt.h"
#include <tovra/audit.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/path.h>
#include <tovra/proc_fs.h>
#include <tovra/fs_struct.h>
#include <tovra/nsproxy.h>
#include "../../fs/mount.h"
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

// One 7-bit set of an accept entry as permission bits.
static u32 map_old_perms(u32 old)
{
    u32 perm = old & 0xf;
    if (old & MZ_MAY_READ)
        perm |= MZ_PERM_META_READ;
    if (old & MZ_MAY_WRITE)
        perm |= MZ_PERM_META_WRITE | MZ_PERM_CREATE | MZ_PERM_DELETE | MZ_PERM_CHMOD | MZ_PERM_CHOWN;
    if (old & 0x10)
        perm |= MZ_PERM_LINK;
    if (old & 0x20)
        perm |= MZ_PERM_LOCK;
    if (old & 0x40)
        perm |= MZ_PERM_EXEC_MMAP;
    return perm;
}

} // extern "C"

namespace {

u32 table_u32(struct mz_dfa *dfa, int id, unsigned int state)
{
    struct table_header *t = dfa->tables[id];
    return t ? reinterpret_cast<const u32 *>(t->td_data)[state] : 0;
}

struct file_perms compute_perms(struct mz_dfa *dfa, unsigned int state, const struct path_cond *cond)
{
    struct file_perms perms = {};
    u32 acc = table_u32(dfa, YYTD_ID_ACCEPT, state);
    u32 acc2 = table_u32(dfa, YYTD_ID_ACCEPT2, state);
    if (uid_eq(current_fsuid(), cond->uid)) {
        perms.allow = map_old_perms(acc & 0x7f);
        perms.audit = map_old_perms(acc2 & 0x7f);
        perms.quiet = map_old_perms((acc2 >> 7) & 0x7f);
        perms.xindex = (u16)mz_dfa_map_xindex((u16)(acc & 0x3fff));
    } else {
        perms.allow = map_old_perms((acc >> 14) & 0x7f);
        perms.audit = map_old_perms((acc2 >> 14) & 0x7f);
        perms.quiet = map_old_perms((acc2 >> 21) & 0x7f);
        perms.xindex = (u16)mz_dfa_map_xindex((u16)((acc >> 14) & 0x3fff));
    }
    perms.allow |= MZ_PERM_META_READ;
    if (acc & 0x80000000u)
        perms.allow |= MZ_PERM_CHANGE_PROFILE;
    if (acc & 0x40000000u)
        perms.allow |= MZ_PERM_ONEXEC;
    return perms;
}

struct file_cb_data {
    u32 request;
    u32 denied;
    kuid_t ouid;
    const char *target;
};

void perm_letters(struct audit_buffer *ab, u32 mask)
{
    char s[10];
    int n = 0;
    if (mask & MZ_PERM_EXEC_MMAP)
        s[n++] = 'm';
    if (mask & (MZ_MAY_READ | MZ_PERM_META_READ))
        s[n++] = 'r';
    if (mask & (MZ_MAY_WRITE | MZ_PERM_META_WRITE | MZ_PERM_CHMOD | MZ_PERM_CHOWN))
        s[n++] = 'w';
    else if (mask & MZ_MAY_APPEND)
        s[n++] = 'a';
    if (mask & MZ_PERM_CREATE)
        s[n++] = 'c';
    if (mask & MZ_PERM_DELETE)
        s[n++] = 'd';
    if (mask & MZ_PERM_LINK)
        s[n++] = 'l';
    if (mask & MZ_PERM_LOCK)
        s[n++] = 'k';
    if (mask & MZ_MAY_EXEC)
        s[n++] = 'x';
    s[n] = '\0';
    audit_log_format(ab, "\"%s\"", s);
}

void file_audit_cb(struct audit_buffer *ab, struct mz_audit_data *sa)
{
    auto *d = static_cast<struct file_cb_data *>(sa->cb_data);
    if (d->request & 0x1fff) {
        audit_log_format(ab, " requested_mask=");
        perm_letters(ab, d->request);
    }
    if (d->denied & 0x1fff) {
        audit_log_format(ab, " denied_mask=");
        perm_letters(ab, d->denied);
    }
    if (d->request) {
        audit_log_format(ab, " fsuid=%d", __kuid_val(current_fsuid()));
        audit_log_format(ab, " ouid=%d", __kuid_val(d->ouid));
    }
    if (d->target) {
        audit_log_format(ab, " target=");
        audit_log_untrustedstring(ab, d->target);
    }
}

} // namespace

extern "C" {

unsigned int mz_str_perms(struct mz_dfa *dfa, unsigned int start, const char *name,
                          const struct path_cond *cond, struct file_perms *perms)
{
    if (!dfa) {
        *perms = {};
        return DFA_NOMATCH;
    }
    unsigned int state = mz_dfa_match(dfa, start, name);
    *perms = compute_perms(dfa, state, cond);
    return state;
}

int mz_path_name(const struct path *path, int flags, char **buffer, const char **name,
                 const char **info)
{
    *buffer = nullptr;
    *name = nullptr;
    *info = nullptr;
    int error = -ENAMETOOLONG;
    for (unsigned int size = 256; size <= mz_g_path_max; size *= 2) {
        char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        // One byte is kept for the directory's "/".
        char *res;
        const bool internal = path->mnt->mnt_flags & MNT_INTERNAL;
        if (internal) {
            // A kernel mount is in no namespace: its objects (shared
            // memory, for one) are named inside their file system.
            res = dentry_path_raw(path->dentry, buf, size - 1);
            if (!IS_ERR(res) && path->dentry->d_sb->s_magic == PROC_SUPER_MAGIC && !strncmp(res, "/sys/", 5)) {
                if (res - buf < 5) {
                    res = static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
                } else {
                    res -= 5;
                    memcpy(res, "/proc", 5);
                }
            }
        } else if (flags & PATH_CHROOT_REL) {
            struct path root = {};
            if (current->fs)
                get_fs_root(current->fs, &root);
            res = root.mnt ? __d_path(path, &root, buf, size - 1) : d_absolute_path(path, buf, size - 1);
            path_put(&root);
            // Outside the task's root: disconnected, like a failed walk.
            if (!res)
                res = static_cast<char *>(ERR_PTR(-EINVAL));
        } else {
            res = d_absolute_path(path, buf, size - 1);
        }
        if (IS_ERR(res) && PTR_ERR(res) == -ENAMETOOLONG) {
            kfree(buf);
            continue;
        }
        error = 0;
        const bool own_ns = current->nsproxy && real_mount(path->mnt)->mnt_ns == current->nsproxy->mnt_ns;
        // A mount of another namespace is not reachable from this one.
        bool disconnected = !internal && !IS_ERR(res) && !own_ns;
        if (IS_ERR(res) && internal) {
            kfree(buf);
            *info = "Failed name lookup";
            return PTR_ERR(res);
        }
        if (IS_ERR(res)) {
            disconnected = true;
            res = dentry_path_raw(path->dentry, buf, size - 1);
            if (IS_ERR(res)) {
                kfree(buf);
                if (PTR_ERR(res) == -ENAMETOOLONG)
                    continue;
                *info = "Failed name lookup";
                return PTR_ERR(res);
            }
        }
        *buffer = buf;
        *name = res;
        if (d_unlinked(path->dentry) && path->dentry->d_inode && !(flags & PATH_MEDIATE_DELETED)) {
            *info = "Failed name lookup - deleted entry";
            return -ENOENT;
        }
        const bool ns_connect = (flags & (PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT)) ==
                                    (PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT) && own_ns;
        if (disconnected && !(flags & PATH_CONNECT_PATH) && !ns_connect) {
            if (*res == '/')
                *name = res + 1;
            *info = "Failed name lookup - disconnected path";
            return -EACCES;
        }
        if ((flags & PATH_IS_DIR) && strcmp(res, "/")) {
            size_t len = strlen(res);
            res[len] = '/';
            res[len + 1] = '\0';
        }
        return error;
    }
    *info = "Failed name lookup - name too long";
    return error;
}

int mz_audit_file(struct mz_profile *profile, struct file_perms *perms, int op, u32 request,
                  const char *name, const char *target, kuid_t ouid, const char *info, int error)
{
    int type = AUDIT_MZ_AUTO;
    int audit_mode = mz_g_audit != AUDIT_NORMAL ? mz_g_audit : profile->audit;
    struct file_cb_data d = { request, 0, ouid, target };
    if (!error) {
        u32 mask = audit_mode == AUDIT_ALL ? request & 0xffff : request & perms->audit;
        if (!mask)
            return 0;
        d.request = mask;
        type = AUDIT_MZ_AUDIT;
    } else {
        u32 denied = request & ~perms->allow;
        if (denied & perms->kill)
            type = AUDIT_MZ_KILL;
        if (audit_mode != AUDIT_NOQUIET && audit_mode != AUDIT_ALL)
            denied &= ~perms->quiet;
        if (!denied)
            return mz_complain_mode(profile) ? 0 : error;
        d.request = request;
        d.denied = request & ~perms->allow;
    }
    struct mz_audit_data sa = {};
    sa.op = op;
    sa.info = info;
    sa.error = error;
    sa.name = name;
    sa.cb_data = &d;
    return mz_audit(type, profile, GFP_KERNEL, &sa, file_audit_cb);
}

int mz_path_perm(int op, struct mz_profile *profile, const struct path *path, int flags, u32 request,
                 const struct path_cond *cond)
{
    char *buffer;
    const char *name, *info;
    struct file_perms perms = {};
    if (path->dentry->d_inode && S_ISDIR(path->dentry->d_inode->i_mode))
        flags |= PATH_IS_DIR;
    int error = mz_path_name(path, profile->path_flags | flags, &buffer, &name, &info);
    if (error) {
        // A really deleted object is no longer named: nothing to mediate.
        if (error == -ENOENT && d_unlinked(path->dentry) && path->dentry->d_inode &&
            !path->dentry->d_inode->i_nlink) {
            perms.allow = request;
            info = nullptr;
            error = 0;
        }
    } else {
        mz_str_perms(profile->file.dfa, profile->file.start, name, cond, &perms);
        if (request & ~perms.allow)
            error = -EACCES;
    }
    error = mz_audit_file(profile, &perms, op, request, name, nullptr, cond->uid, info, error);
    kfree(buffer);
    return error;
}

int mz_file_perm(int op, struct mz_profile *profile, struct file *file, u32 request)
{
    struct inode *inode = file->f_path.dentry->d_inode;
    struct path_cond cond = { inode->i_uid, inode->i_mode };
    return mz_path_perm(op, profile, &file->f_path, PATH_DELEGATE_DELETED, request, &cond);
}

int mz_path_link(struct mz_profile *profile, struct dentry *old_dentry, const struct path *new_dir,
                 struct dentry *new_dentry)
{
    struct path link = { new_dir->mnt, new_dentry };
    struct path target = { new_dir->mnt, old_dentry };
    struct path_cond cond = { old_dentry->d_inode->i_uid, old_dentry->d_inode->i_mode };
    char *buffer = nullptr, *buffer2 = nullptr;
    const char *lname = nullptr, *tname = nullptr, *info = nullptr;
    struct file_perms lperms = {}, perms = {};
    u32 request = MZ_PERM_LINK;
    int error = mz_path_name(&link, profile->path_flags, &buffer, &lname, &info);
    if (error)
        goto audit;
    error = mz_path_name(&target, profile->path_flags, &buffer2, &tname, &info);
    if (error)
        goto audit;
    error = -EACCES;
    {
        unsigned int state = mz_str_perms(profile->file.dfa, profile->file.start, lname, &cond, &lperms);
        if (!(lperms.allow & MZ_PERM_LINK))
            goto audit;
        state = mz_dfa_next(profile->file.dfa, state, '\0');
        mz_str_perms(profile->file.dfa, state, tname, &cond, &perms);
        lperms.audit = perms.audit;
        lperms.quiet = perms.quiet;
        lperms.kill = perms.kill;
        if (!(perms.allow & MZ_PERM_LINK)) {
            // The pair refused it: without this the denial would go unrecorded.
            lperms.allow &= ~MZ_PERM_LINK;
            info = "target restricted";
            goto audit;
        }
        if (!(perms.allow & MZ_PERM_LOCK)) {
            lperms.allow |= MZ_PERM_LINK;
            error = 0;
            goto audit;
        }
        // The link may give no more than the target has.
        mz_str_perms(profile->file.dfa, profile->file.start, tname, &cond, &perms);
        request = lperms.allow & ~MZ_PERM_LINK;
        lperms.allow &= perms.allow | MZ_PERM_LINK;
        request |= MZ_PERM_LINK;
        if (request & ~lperms.allow)
            goto audit;
        if ((lperms.allow & MZ_MAY_EXEC) &&
            ((lperms.xindex & ~MZ_XT_UNSAFE) != (perms.xindex & ~MZ_XT_UNSAFE) ||
             ((lperms.xindex & MZ_XT_UNSAFE) && !(perms.xindex & MZ_XT_UNSAFE)))) {
            lperms.allow &= ~MZ_MAY_EXEC;
            request |= MZ_MAY_EXEC;
            info = "link not subset of target";
            goto audit;
        }
        error = 0;
    }
audit:
    error = mz_audit_file(profile, &lperms, OP_LINK, request, lname, tname, cond.uid, info, error);
    kfree(buffer);
    kfree(buffer2);
    return error;
}

} // extern "C"
