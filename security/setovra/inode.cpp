// The type-enforcement module's superblock and inode labels: context mount
// options, the labelling behaviours, the delayed set-up of superblocks seen
// before the first policy, labels of new files and the "security.setovra"
// attribute.
#include "include/avc.h"
#include "include/objsec.h"
#include "ss/services.h"
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/capability.h>
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_iops.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mount.h>
#include <tovra/parser.h>
#include <tovra/printk.h>
#include <tovra/security.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <tovra/xattr.h>
#include <uapi/tovra/xattr.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/stat.h>

extern "C" {

enum { Opt_error = -1, Opt_context = 1, Opt_fscontext = 2, Opt_defcontext = 3, Opt_rootcontext = 4,
       Opt_labelsupport = 5 };

const struct match_token tokens[] = {
    { Opt_context, "context=%s" },
    { Opt_fscontext, "fscontext=%s" },
    { Opt_defcontext, "defcontext=%s" },
    { Opt_rootcontext, "rootcontext=%s" },
    { Opt_labelsupport, "seclabel" },
    { Opt_error, nullptr },
};

} // extern "C"

namespace {

struct kmem_cache *sel_inode_cache;

constexpr int NUM_MNT_OPTS = 5;
constexpr size_t INITCONTEXTLEN = 255;
constexpr unsigned long NATIVE_LABELS_FLAG = 1;

const char *const labeling_behaviors[7] = {
    "uses xattr", "uses transition SIDs", "uses task SIDs", "uses genfs_contexts",
    "not configured for labeling", "uses mountpoint labeling", "uses native labeling",
};

#define MOUNT_INVALID_MSG "SETovra: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n"

void free_mnt_opts(struct security_mnt_opts *opts)
{
    if (opts->mnt_opts)
        for (int i = 0; i < opts->num_mnt_opts; i++)
            kfree(opts->mnt_opts[i]);
    kfree(opts->mnt_opts);
    kfree(opts->mnt_opts_flags);
    opts->mnt_opts = nullptr;
    opts->mnt_opts_flags = nullptr;
    opts->num_mnt_opts = 0;
}

struct inode *root_inode_of(const struct super_block *sb)
{
    return sb->s_root ? sb->s_root->d_inode : nullptr;
}

// ---- Inode records ---------------------------------------------------------

int setovra_inode_alloc_security(struct inode *inode)
{
    auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(sel_inode_cache, GFP_NOFS));
    if (!isec)
        return -ENOMEM;
    mutex_init(&isec->lock);
    INIT_LIST_HEAD(&isec->list);
    isec->inode = inode;
    isec->sid = SETOVRA_SID_UNLABELED;
    isec->sclass = SECCLASS_FILE;
    isec->task_sid = current_sid();
    inode->i_security = isec;
    return 0;
}

void inode_free_rcu(struct callback_head *head)
{
    kmem_cache_free(sel_inode_cache, container_of(head, struct inode_security_struct, rcu));
}

void setovra_inode_free_security(struct inode *inode)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return;
    if (struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb)) {
        spin_guard g(&sbsec->isec_lock);
        if (!list_empty(&isec->list))
            list_del_init(&isec->list);
    }
    inode->i_security = nullptr;
    call_rcu(&isec->rcu, inode_free_rcu);
}

void setovra_d_instantiate(struct dentry *dentry, struct inode *inode)
{
    if (inode)
        (void)inode_doinit_with_dentry(inode, dentry);
}

void setovra_inode_getsecid(const struct inode *inode, u32 *secid)
{
    *secid = isec_of(inode) ? isec_of(inode)->sid : 0;
}

// The attribute read straight from the file system into a buffer of the
// caller's (freed by it); the value's length or a negative errno.
int read_label_xattr(struct inode *inode, struct dentry *dentry, char **out)
{
    size_t len = INITCONTEXTLEN;
    char *context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS));
    if (!context)
        return -ENOMEM;
    ssize_t rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVRA, context, len);
    if (rc == -ERANGE) {
        kfree(context);
        rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVRA, nullptr, 0);
        if (rc < 0)
            return (int)rc;
        // The length comes from the disk: a huge one is only an allocation failure.
        len = (size_t)rc;
        context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS | __GFP_NOWARN));
        if (!context)
            return -ENOMEM;
        rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVRA, context, len);
    }
    if (rc < 0) {
        kfree(context);
        return (int)rc;
    }
    context[rc] = 0;
    *out = context;
    return (int)rc;
}

// The label of an inode of a file system labelled by path rules under
// /proc: the numbered task directories all count as one.
int proc_path_sid(struct dentry *dentry, u16 sclass, u32 *sid)
{
    char *buffer = reinterpret_cast<char *>(__get_free_page(GFP_NOFS));
    if (!buffer)
        return -ENOMEM;
    char *path = dentry_path_raw(dentry, buffer, PAGE_SIZE);
    int rc;
    if (IS_ERR(path)) {
        rc = (int)PTR_ERR(path);
    } else {
        while (path[1] >= '0' && path[1] <= '9') {
            path[1] = '/';
            path++;
        }
        rc = security_genfs_sid("proc", path, sclass, sid);
    }
    free_page(reinterpret_cast<unsigned long>(buffer));
    return rc;
}

// Labels the inode by its file system's behaviour; the record's lock is
// held. initialized is set on success unless the inode is left for later.
int label_inode_locked(struct inode *inode, struct dentry *opt_dentry, struct inode_security_struct *isec,
                       struct superblock_security_struct *sbsec)
{
    switch (sbsec->behavior) {
    case SETOVRA_FS_USE_NATIVE:
        break;
    case SETOVRA_FS_USE_XATTR: {
        if (!inode->i_op->getxattr) {
            isec->sid = sbsec->def_sid;
            break;
        }
        struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
        if (!dentry)
            return 0;   // labelled on the next instantiation
        char *context = nullptr;
        int rc = read_label_xattr(inode, dentry, &context);
        dput(dentry);
        if (rc == -ENODATA) {
            isec->sid = sbsec->def_sid;
            break;
        }
        if (rc < 0) {
            if (rc != -ENOMEM)
                pr_warn("SETovra: %s:  getxattr returned %d for dev=%s ino=%ld\n", __func__, -rc,
                        inode->i_sb->s_id, (long)inode->i_ino);
            return rc;
        }
        u32 sid;
        int err = security_context_to_sid_default(context, (u32)rc, &sid, sbsec->def_sid, GFP_NOFS);
        if (err == -EINVAL) {
            if (printk_ratelimit())
                pr_notice("SETovra: inode=%lu on dev=%s was found to have an invalid context=%s.  "
                                  "This indicates you may need to relabel the inode or the filesystem in "
                                  "question.\n", inode->i_ino, inode->i_sb->s_id, context);
        } else if (err) {
            pr_warn("SETovra: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n", __func__, context,
                    -err, inode->i_sb->s_id, (long)inode->i_ino);
        } else {
            isec->sid = sid;
        }
        kfree(context);
        break;
    }
    case SETOVRA_FS_USE_TASK:
        isec->sid = isec->task_sid;
        break;
    case SETOVRA_FS_USE_TRANS: {
        isec->sid = sbsec->sid;
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
        u32 sid;
        if (int rc = security_transition_sid(isec->task_sid, sbsec->sid, isec->sclass, nullptr, &sid))
            return rc;
        isec->sid = sid;
        break;
    }
    case SETOVRA_FS_USE_MNTPOINT:
        isec->sid = sbsec->mntpoint_sid;
        break;
    default:
        isec->sid = sbsec->sid;
        if ((sbsec->flags & SE_SBPROC) && !S_ISLNK(inode->i_mode)) {
            struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
            if (!dentry)
                return 0;
            isec->sclass = inode_mode_to_security_class(inode->i_mode);
            u32 sid;
            int rc = proc_path_sid(dentry, isec->sclass, &sid);
            dput(dentry);
            if (rc)
                return rc;
            isec->sid = sid;
        }
        break;
    }
    isec->initialized = 1;
    return 0;
}

// ---- Superblocks -----------------------------------------------------------

int setovra_sb_alloc_security(struct super_block *sb)
{
    auto *sbsec = static_cast<struct superblock_security_struct *>(
        kzalloc(sizeof(struct superblock_security_struct), GFP_KERNEL));
    if (!sbsec)
        return -ENOMEM;
    mutex_init(&sbsec->lock);
    INIT_LIST_HEAD(&sbsec->isec_head);
    spin_lock_init(&sbsec->isec_lock);
    sbsec->sb = sb;
    sbsec->sid = SETOVRA_SID_UNLABELED;
    sbsec->def_sid = SETOVRA_SID_FILE;
    sbsec->mntpoint_sid = SETOVRA_SID_UNLABELED;
    sb->s_security = sbsec;
    return 0;
}

void setovra_sb_free_security(struct super_block *sb)
{
    kfree(sb->s_security);
    sb->s_security = nullptr;
}

bool is_context_option(const char *opt, size_t len)
{
    auto starts = [&](const char *p) { size_t n = strlen(p); return len >= n && !strncmp(opt, p, n); };
    return starts("context=") || starts("fscontext=") || starts("defcontext=") || starts("rootcontext=") ||
           starts("seclabel");
}

// Appends a context option to *to ('|' between them), without its quotes.
void take_context_option(char **to, const char *from, bool *first, size_t len)
{
    char *p = *to;
    if (!*first)
        *p++ = '|';
    *first = false;
    for (size_t i = 0; i < len; i++)
        if (from[i] != '"')
            *p++ = from[i];
    *to = p;
}

void take_option(char **to, const char *from, bool *first, size_t len)
{
    if (!*first)
        *(*to)++ = ',';
    *first = false;
    memcpy(*to, from, len);
    *to += len;
}

// Splits the text in orig (NUL-terminated within a page): context options
// go to copy, the rest back to orig. Neither can outgrow the input.
int split_options(char *orig, char *copy)
{
    char *nosec_save = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
    if (!nosec_save)
        return -ENOMEM;
    char *nosec = nosec_save, *sec = copy, *curr = orig, *end = orig;
    bool first_nosec = true, first_sec = true, open_quote = false;
    do {
        if (*end == '"')
            open_quote = !open_quote;
        if ((*end == ',' && !open_quote) || *end == '\0') {
            size_t len = (size_t)(end - curr);
            if (is_context_option(curr, len))
                take_context_option(&sec, curr, &first_sec, len);
            else
                take_option(&nosec, curr, &first_nosec, len);
            curr = end + 1;
        }
    } while (*end++);
    strcpy(orig, nosec_save);
    free_page(reinterpret_cast<unsigned long>(nosec_save));
    return 0;
}

int setovra_sb_copy_data(char *orig, char *copy)
{
    return split_options(orig, copy);
}

int setovra_sb_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
    char *context = nullptr, *defcontext = nullptr, *fscontext = nullptr, *rootcontext = nullptr;
    int rc = -EINVAL;
    opts->mnt_opts = nullptr;
    opts->mnt_opts_flags = nullptr;
    opts->num_mnt_opts = 0;
    char *p;
    while ((p = strsep(&options, "|")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        char **slot = nullptr;
        bool clash = false;
        switch (match_token(p, tokens, args)) {
        case Opt_context:
            clash = context || defcontext;
            slot = &context;
            break;
        case Opt_fscontext:
            clash = fscontext;
            slot = &fscontext;
            break;
        case Opt_rootcontext:
            clash = rootcontext;
            slot = &rootcontext;
            break;
        case Opt_defcontext:
            clash = context || defcontext;
            slot = &defcontext;
            break;
        case Opt_labelsupport:
            continue;
        default:
            pr_warn("SETovra:  unknown mount option\n");
            goto out_err;
        }
        if (clash) {
            pr_warn("SETovra:  duplicate or incompatible mount options\n");
            goto out_err;
        }
        *slot = match_strdup(&args[0]);
        if (!*slot) {
            rc = -ENOMEM;
            goto out_err;
        }
    }
    rc = -ENOMEM;
    opts->mnt_opts = static_cast<char **>(kcalloc(NUM_MNT_OPTS, sizeof(char *), GFP_ATOMIC));
    opts->mnt_opts_flags = static_cast<int *>(kcalloc(NUM_MNT_OPTS, sizeof(int), GFP_ATOMIC));
    if (!opts->mnt_opts || !opts->mnt_opts_flags) {
        kfree(opts->mnt_opts);
        kfree(opts->mnt_opts_flags);
        opts->mnt_opts = nullptr;
        opts->mnt_opts_flags = nullptr;
        goto out_err;
    }
    {
        const struct {
            char *text;
            int flag;
        } order[] = { { fscontext, SE_FSCONTEXT_MNT }, { context, SE_CONTEXT_MNT },
                      { rootcontext, SE_ROOTCONTEXT_MNT }, { defcontext, SE_DEFCONTEXT_MNT } };
        for (auto &o : order)
            if (o.text) {
                opts->mnt_opts[opts->num_mnt_opts] = o.text;
                opts->mnt_opts_flags[opts->num_mnt_opts++] = o.flag;
            }
    }
    return 0;
out_err:
    kfree(context);
    kfree(defcontext);
    kfree(fscontext);
    kfree(rootcontext);
    return rc;
}

// The SID an option set on the superblock (0 for a root without a record).
u32 stored_sid(const struct superblock_security_struct *sbsec, const struct inode *root, int flag)
{
    switch (flag) {
    case SE_FSCONTEXT_MNT:
        return sbsec->sid;
    case SE_CONTEXT_MNT:
        return sbsec->mntpoint_sid;
    case SE_ROOTCONTEXT_MNT:
        return root && isec_of(root) ? isec_of(root)->sid : 0;
    default:
        return sbsec->def_sid;
    }
}

// Whether an option differs from what an earlier mount set.
bool bad_option(const struct superblock_security_struct *sbsec, u16 flag, u32 old_sid, u32 new_sid)
{
    if (sbsec->flags & SE_SBINITIALIZED)
        return !(sbsec->flags & flag) || old_sid != new_sid;
    return sbsec->flags & flag;
}

int superblock_has_perm(const struct cred *cred, struct super_block *sb, u32 perms, struct common_audit_data *ad)
{
    return avc_has_perm(cred_sid(cred), sbsec_of(sb)->sid, SECCLASS_FILESYSTEM, perms, ad);
}

int may_context_mount_sb_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
    u32 tsid = cred_sid(cred);
    if (int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr))
        return rc;
    return avc_has_perm(tsid, sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, nullptr);
}

int may_context_mount_inode_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
    if (int rc = avc_has_perm(cred_sid(cred), sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr))
        return rc;
    return avc_has_perm(sid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, nullptr);
}

// Labels the waiting inodes; the superblock is marked set up already, so
// none joins the list again. Each record leaves the list while the lock
// is held, with a reference taken on its inode first: once the lock drops
// the inode may be freed, and its record with it.
void label_waiting_inodes(struct superblock_security_struct *sbsec)
{
    spin_lock(&sbsec->isec_lock);
    while (!list_empty(&sbsec->isec_head)) {
        auto *isec = list_first_entry(&sbsec->isec_head, struct inode_security_struct, list);
        struct inode *inode = igrab(isec->inode);
        list_del_init(&isec->list);
        spin_unlock(&sbsec->isec_lock);
        if (inode) {
            if (!IS_PRIVATE(inode))
                (void)inode_doinit_with_dentry(inode, nullptr);
            iput(inode);
        }
        spin_lock(&sbsec->isec_lock);
    }
    spin_unlock(&sbsec->isec_lock);
}

// The superblock record's lock is held.
int sb_finish_set_opts(struct super_block *sb)
{
    struct superblock_security_struct *sbsec = sbsec_of(sb);
    struct dentry *root = sb->s_root;
    struct inode *root_inode = root_inode_of(sb);
    if (!root_inode)
        return -EINVAL;
    if (sbsec->behavior == SETOVRA_FS_USE_XATTR) {
        if (!root_inode->i_op->getxattr) {
            pr_warn("SETovra: (dev %s, type %s) has no xattr support\n", sb->s_id, sb->s_type->name);
            return -EOPNOTSUPP;
        }
        ssize_t rc = root_inode->i_op->getxattr(root, XATTR_NAME_SETOVRA, nullptr, 0);
        if (rc < 0 && rc != -ENODATA) {
            if (rc == -EOPNOTSUPP)
                pr_warn("SETovra: (dev %s, type %s) has no security xattr handler\n", sb->s_id,
                        sb->s_type->name);
            else
                pr_warn("SETovra: (dev %s, type %s) getxattr errno %d\n", sb->s_id, sb->s_type->name,
                        (int)-rc);
            return (int)rc;
        }
    }
    if (sbsec->behavior < 1 || sbsec->behavior > ARRAY_SIZE(labeling_behaviors))
        pr_err("SETovra: initialized (dev %s, type %s), unknown behavior\n", sb->s_id, sb->s_type->name);
    else
        pr_debug("SETovra: initialized (dev %s, type %s), %s\n", sb->s_id, sb->s_type->name,
                 labeling_behaviors[sbsec->behavior - 1]);
    sbsec->flags |= SE_SBINITIALIZED;
    if (sbsec->behavior == SETOVRA_FS_USE_XATTR || sbsec->behavior == SETOVRA_FS_USE_TRANS ||
        sbsec->behavior == SETOVRA_FS_USE_TASK || !strcmp(sb->s_type->name, "sysfs") ||
        !strcmp(sb->s_type->name, "rootfs"))
        sbsec->flags |= SE_SBLABEL_MNT;
    int rc = inode_doinit_with_dentry(root_inode, root);
    label_waiting_inodes(sbsec);
    return rc;
}

int setovra_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
                         unsigned long *set_kern_flags)
{
    const struct cred *cred = current_cred();
    struct superblock_security_struct *sbsec = sbsec_of(sb);
    if (!sbsec)
        return 0;
    const char *name = sb->s_type->name;
    struct inode *root_inode = root_inode_of(sb);
    struct inode_security_struct *root_isec = root_inode ? isec_of(root_inode) : nullptr;
    u32 fscontext_sid = 0, context_sid = 0, rootcontext_sid = 0, defcontext_sid = 0;
    int num_opts = opts->num_mnt_opts;
    mutex_guard g(&sbsec->lock);
    if (!ss_initialized) {
        if (!num_opts)
            return 0;   // the delayed set-up labels it
        pr_warn("SETovra: Unable to set superblock options before the security server is initialized\n");
        return -EINVAL;
    }
    if (kern_flags && !set_kern_flags)
        return -EINVAL;
    if ((sbsec->flags & SE_SBINITIALIZED) && (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA) && !num_opts)
        return 0;
    for (int i = 0; i < num_opts; i++) {
        int flag = opts->mnt_opts_flags[i];
        if (flag == SE_SBLABEL_MNT)
            continue;
        u32 sid;
        const char *text = opts->mnt_opts[i];
        if (int rc = security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL)) {
            pr_warn("SETovra: security_context_to_sid(%s) failed for (dev %s, type %s) errno=%d\n", text,
                    sb->s_id, name, rc);
            return rc;
        }
        switch (flag) {
        case SE_FSCONTEXT_MNT:
            fscontext_sid = sid;
            break;
        case SE_CONTEXT_MNT:
            context_sid = sid;
            break;
        case SE_ROOTCONTEXT_MNT:
            if (!root_isec)
                return -EINVAL;
            rootcontext_sid = sid;
            break;
        case SE_DEFCONTEXT_MNT:
            defcontext_sid = sid;
            break;
        default:
            return -EINVAL;
        }
        if (bad_option(sbsec, (u16)flag, stored_sid(sbsec, root_inode, flag), sid)) {
            pr_warn(MOUNT_INVALID_MSG, sb->s_id, name);
            return -EINVAL;
        }
        sbsec->flags |= (u16)flag;
    }
    if (sbsec->flags & SE_SBINITIALIZED) {
        if ((sbsec->flags & SE_MNTMASK) && !num_opts) {
            pr_warn(MOUNT_INVALID_MSG, sb->s_id, name);
            return -EINVAL;
        }
        return 0;
    }
    if (!strcmp(name, "proc"))
        sbsec->flags |= SE_SBPROC;
    if (!sbsec->behavior) {
        if (int rc = security_fs_use(sb, &sbsec->behavior, &sbsec->sid)) {
            pr_warn("%s: security_fs_use(%s) returned %d\n", __func__, name, rc);
            return rc;
        }
    }
    if (fscontext_sid) {
        if (int rc = may_context_mount_sb_relabel(fscontext_sid, sbsec, cred))
            return rc;
        sbsec->sid = fscontext_sid;
    }
    if ((kern_flags & NATIVE_LABELS_FLAG) && !context_sid) {
        sbsec->behavior = SETOVRA_FS_USE_NATIVE;
        *set_kern_flags |= NATIVE_LABELS_FLAG;
    }
    if (context_sid) {
        int rc = fscontext_sid ? may_context_mount_inode_relabel(context_sid, sbsec, cred)
                               : may_context_mount_sb_relabel(context_sid, sbsec, cred);
        if (rc)
            return rc;
        if (!fscontext_sid)
            sbsec->sid = context_sid;
        if (!rootcontext_sid)
            rootcontext_sid = context_sid;
        sbsec->mntpoint_sid = context_sid;
        sbsec->behavior = SETOVRA_FS_USE_MNTPOINT;
    }
    if (rootcontext_sid) {
        if (!root_isec)
            return -EINVAL;
        if (int rc = may_context_mount_inode_relabel(rootcontext_sid, sbsec, cred))
            return rc;
        root_isec->sid = rootcontext_sid;
        root_isec->initialized = 1;
    }
    if (defcontext_sid) {
        if (sbsec->behavior != SETOVRA_FS_USE_XATTR && sbsec->behavior != SETOVRA_FS_USE_NATIVE) {
            pr_warn("SETovra: defcontext option is invalid for this filesystem type\n");
            return -EINVAL;
        }
        if (defcontext_sid != sbsec->def_sid)
            if (int rc = may_context_mount_inode_relabel(defcontext_sid, sbsec, cred))
                return rc;
        sbsec->def_sid = defcontext_sid;
    }
    return sb_finish_set_opts(sb);
}

int setovra_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
    const struct superblock_security_struct *oldsbsec = sbsec_of(oldsb);
    struct superblock_security_struct *newsbsec = sbsec_of(newsb);
    if (!ss_initialized || !oldsbsec || !newsbsec)
        return 0;
    struct inode *old_root = root_inode_of(oldsb), *new_root = root_inode_of(newsb);
    if (!old_root || !new_root || !(oldsbsec->flags & SE_SBINITIALIZED))
        return -EINVAL;
    struct inode_security_struct *old_risec = isec_of(old_root), *new_risec = isec_of(new_root);
    if (newsbsec->flags & SE_SBINITIALIZED) {
        u16 oldflags = oldsbsec->flags & SE_MNTMASK, newflags = newsbsec->flags & SE_MNTMASK;
        bool same = oldflags == newflags;
        if (same && (oldflags & SE_FSCONTEXT_MNT))
            same = oldsbsec->sid == newsbsec->sid;
        if (same && (oldflags & SE_CONTEXT_MNT))
            same = oldsbsec->mntpoint_sid == newsbsec->mntpoint_sid;
        if (same && (oldflags & SE_DEFCONTEXT_MNT))
            same = oldsbsec->def_sid == newsbsec->def_sid;
        if (same && (oldflags & SE_ROOTCONTEXT_MNT))
            same = old_risec && new_risec && old_risec->sid == new_risec->sid;
        if (same)
            return 0;
        pr_warn(MOUNT_INVALID_MSG, newsb->s_id, newsb->s_type->name);
        return -EBUSY;
    }
    mutex_guard g(&newsbsec->lock);
    newsbsec->flags = oldsbsec->flags;
    newsbsec->sid = oldsbsec->sid;
    newsbsec->def_sid = oldsbsec->def_sid;
    newsbsec->behavior = oldsbsec->behavior;
    if (oldsbsec->flags & SE_CONTEXT_MNT) {
        u32 sid = oldsbsec->mntpoint_sid;
        if (!(oldsbsec->flags & SE_FSCONTEXT_MNT))
            newsbsec->sid = sid;
        if (!(oldsbsec->flags & SE_ROOTCONTEXT_MNT) && new_risec)
            new_risec->sid = sid;
        newsbsec->mntpoint_sid = sid;
    }
    if ((oldsbsec->flags & SE_ROOTCONTEXT_MNT) && old_risec && new_risec)
        new_risec->sid = old_risec->sid;
    // The copied flags say set up; the finishing step sets that again.
    newsbsec->flags &= (u16)~SE_SBINITIALIZED;
    return sb_finish_set_opts(newsb);
}

int setovra_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
    if (int rc = superblock_doinit(sb, data))
        return rc;
    if (flags & MS_KERNMOUNT)
        return 0;
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = sb->s_root;
    return superblock_has_perm(current_cred(), sb, FILESYSTEM__MOUNT, &ad);
}

int setovra_sb_remount(struct super_block *sb, void *data)
{
    struct superblock_security_struct *sbsec = sbsec_of(sb);
    if (!sbsec || !(sbsec->flags & SE_SBINITIALIZED) || !data || (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA))
        return 0;
    char *secdata = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
    if (!secdata)
        return -ENOMEM;
    struct security_mnt_opts opts = {};
    int rc = split_options(static_cast<char *>(data), secdata);
    if (!rc)
        rc = setovra_sb_parse_opts_str(secdata, &opts);
    struct inode *root_inode = root_inode_of(sb);
    for (int i = 0; !rc && i < opts.num_mnt_opts; i++) {
        int flag = opts.mnt_opts_flags[i];
        if (flag == SE_SBLABEL_MNT)
            continue;
        const char *text = opts.mnt_opts[i];
        u32 sid;
        rc = security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL);
        if (rc) {
            pr_warn("SETovra: security_context_to_sid(%s) failed for (dev %s, type %s) errno=%d\n", text,
                    sb->s_id, sb->s_type->name, rc);
            break;
        }
        if (bad_option(sbsec, (u16)flag, stored_sid(sbsec, root_inode, flag), sid)) {
            pr_warn("SETovra: unable to change security options during remount (dev %s, type=%s)\n", sb->s_id,
                    sb->s_type->name);
            rc = -EINVAL;
        }
    }
    free_mnt_opts(&opts);
    free_page(reinterpret_cast<unsigned long>(secdata));
    return rc;
}

// One option of a mount listing; a context with a comma goes in quotes.
void show_option(struct seq_file *m, const char *prefix, const char *context)
{
    seq_putc(m, ',');
    seq_puts(m, prefix);
    bool quote = strchr(context, ',');
    if (quote)
        seq_putc(m, '"');
    seq_puts(m, context);
    if (quote)
        seq_putc(m, '"');
}

int setovra_sb_show_options(struct seq_file *m, struct super_block *sb)
{
    const struct superblock_security_struct *sbsec = sbsec_of(sb);
    if (!sbsec || !(sbsec->flags & SE_SBINITIALIZED) || !ss_initialized)
        return 0;
    struct inode *root_inode = root_inode_of(sb);
    const struct {
        u16 flag;
        const char *prefix;
        u32 sid;
    } order[] = {
        { SE_FSCONTEXT_MNT, "fscontext=", sbsec->sid },
        { SE_CONTEXT_MNT, "context=", sbsec->mntpoint_sid },
        { SE_DEFCONTEXT_MNT, "defcontext=", sbsec->def_sid },
        { SE_ROOTCONTEXT_MNT, "rootcontext=",
          root_inode && isec_of(root_inode) ? isec_of(root_inode)->sid : 0 },
    };
    // Every text first: a failed conversion shows nothing at all.
    char *texts[4] = {};
    int rc = 0;
    for (int i = 0; i < 4 && !rc; i++) {
        if (!(sbsec->flags & order[i].flag))
            continue;
        u32 len;
        rc = security_sid_to_context(order[i].sid, &texts[i], &len);
    }
    if (!rc) {
        for (int i = 0; i < 4; i++)
            if (texts[i])
                show_option(m, order[i].prefix, texts[i]);
        if (sbsec->flags & SE_SBLABEL_MNT) {
            seq_putc(m, ',');
            seq_puts(m, "seclabel");
        }
    }
    for (char *t : texts)
        kfree(t);
    return rc == -EINVAL ? 0 : rc;
}

int setovra_sb_statfs(struct dentry *dentry)
{
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry->d_sb->s_root;
    return superblock_has_perm(current_cred(), dentry->d_sb, FILESYSTEM__GETATTR, &ad);
}

int setovra_sb_mount(const char *, struct path *path, const char *, unsigned long flags, void *)
{
    const struct cred *cred = current_cred();
    if (flags & MS_REMOUNT)
        return superblock_has_perm(cred, path->dentry->d_sb, FILESYSTEM__REMOUNT, nullptr);
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = *path;
    return inode_has_perm(cred, path->dentry->d_inode, FILE__MOUNTON, &ad);
}

int setovra_sb_umount(struct vfsmount *mnt, int)
{
    return superblock_has_perm(current_cred(), mnt->mnt_sb, FILESYSTEM__UNMOUNT, nullptr);
}

int setovra_quotactl(int cmds, int, int, struct super_block *sb)
{
    if (!sb)
        return 0;
    switch (cmds) {
    case 0x800001:
    case 0x800002:
    case 0x800003:
    case 0x800006:
    case 0x800008:
        return superblock_has_perm(current_cred(), sb, FILESYSTEM__QUOTAMOD, nullptr);
    case 0x800004:
    case 0x800005:
    case 0x800007:
        return superblock_has_perm(current_cred(), sb, FILESYSTEM__QUOTAGET, nullptr);
    default:
        return 0;
    }
}

int setovra_quota_on(struct dentry *dentry)
{
    return dentry_has_perm(current_cred(), dentry, FILE__QUOTAON);
}

// ---- Labels of new files ---------------------------------------------------

// The SID a new file named qstr under dir would get.
int new_file_sid(struct inode *dir, const struct qstr *qstr, u16 tclass, u32 *out)
{
    auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    u32 create_sid = tsec ? tsec->create_sid : 0;
    if (sbsec && (sbsec->flags & SE_SBINITIALIZED) && sbsec->behavior == SETOVRA_FS_USE_MNTPOINT) {
        *out = sbsec->mntpoint_sid;
        return 0;
    }
    if (create_sid && sbsec && (sbsec->flags & SE_SBLABEL_MNT)) {
        *out = create_sid;
        return 0;
    }
    return security_transition_sid(current_sid(), isec_of(dir)->sid, tclass, qstr, out);
}

int setovra_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                const char **name, void **value, size_t *len)
{
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    if (!sbsec || !isec_of(dir) || !isec_of(inode))
        return -EOPNOTSUPP;
    u32 newsid;
    u16 tclass = inode_mode_to_security_class(inode->i_mode);
    if (int rc = new_file_sid(dir, qstr, tclass, &newsid)) {
        pr_warn("%s:  security_transition_sid failed, rc=%d (dev=%s ino=%ld)\n", __func__, rc,
                inode->i_sb->s_id, (long)inode->i_ino);
        return rc;
    }
    if (sbsec->flags & SE_SBINITIALIZED) {
        struct inode_security_struct *isec = isec_of(inode);
        isec->sclass = tclass;
        isec->sid = newsid;
        isec->initialized = 1;
    }
    if (!ss_initialized || !(sbsec->flags & SE_SBLABEL_MNT))
        return -EOPNOTSUPP;
    if (name)
        *name = XATTR_SETOVRA_SUFFIX;
    if (value && len) {
        char *context;
        u32 clen;
        if (int rc = security_sid_to_context_force(newsid, &context, &clen))
            return rc;
        *value = context;
        *len = clen;
    }
    return 0;
}

int setovra_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen)
{
    struct inode *dir = dentry->d_parent ? dentry->d_parent->d_inode : nullptr;
    if (!dir || !isec_of(dir))
        return -EOPNOTSUPP;
    u32 newsid;
    auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    if (tsec && tsec->create_sid && !(sbsec && sbsec->behavior == SETOVRA_FS_USE_MNTPOINT)) {
        newsid = tsec->create_sid;
    } else if (int rc = security_transition_sid(current_sid(), isec_of(dir)->sid,
                                                inode_mode_to_security_class((umode_t)mode), name, &newsid)) {
        pr_warn("%s: security_transition_sid failed, rc=%d\n", __func__, rc);
        return rc;
    }
    return security_sid_to_context(newsid, reinterpret_cast<char **>(ctx), ctxlen);
}

// ---- The label attribute ---------------------------------------------------

// Other "security." attributes need the capability module's consent; then
// setattr on the inode.
int check_other_xattr(struct dentry *dentry, const char *name)
{
    if (int rc = cap_inode_setxattr(dentry, name, nullptr, 0, 0))
        return rc;
    return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

void audit_invalid_context(const char *op, const void *value, size_t size)
{
    struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SETOVRA_ERR);
    if (!ab)
        return;
    audit_log_format(ab, "op=%s invalid_context=", op);
    const char *str = static_cast<const char *>(value);
    size_t n = str ? size : 0;
    if (n && !str[n - 1])
        n--;
    audit_log_n_untrustedstring(ab, str ? str : "", n);
    audit_log_end(ab);
}

int setovra_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
    if (strcmp(name, XATTR_NAME_SETOVRA))
        return check_other_xattr(dentry, name);
    struct inode *inode = dentry->d_inode;
    struct inode_security_struct *isec = isec_of(inode);
    struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb);
    if (!isec || !sbsec || !(sbsec->flags & SE_SBLABEL_MNT))
        return -EOPNOTSUPP;
    if (!inode_owner_or_capable(inode))
        return -EPERM;
    u32 sid = current_sid();
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry;
    u16 tclass = isec->sclass;
    if (int rc = avc_has_perm(sid, isec->sid, tclass, FILE__RELABELFROM, &ad))
        return rc;
    u32 newsid;
    int rc = value && size ? security_context_to_sid(static_cast<const char *>(value), (u32)size, &newsid, GFP_KERNEL)
                           : -EINVAL;
    if (rc == -EINVAL) {
        if (value && size && !setovra_capable(current_cred(), &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_AUDIT)) {
            rc = security_context_to_sid_force(static_cast<const char *>(value), (u32)size, &newsid);
        } else {
            audit_invalid_context("setxattr", value, size);
            return -EINVAL;
        }
    }
    if (rc)
        return rc;
    if ((rc = avc_has_perm(sid, newsid, tclass, FILE__RELABELTO, &ad)))
        return rc;
    if ((rc = security_validate_transition(isec->sid, newsid, sid, tclass)))
        return rc;
    return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

void setovra_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
    if (strcmp(name, XATTR_NAME_SETOVRA))
        return;
    struct inode *inode = dentry->d_inode;
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return;
    u32 newsid;
    int rc = value && size ? security_context_to_sid_force(static_cast<const char *>(value), (u32)size, &newsid)
                           : -EINVAL;
    if (rc) {
        pr_err("SETovra:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id, inode->i_ino, -rc);
        return;
    }
    isec->sclass = inode_mode_to_security_class(inode->i_mode);
    isec->sid = newsid;
    isec->initialized = 1;
}

int setovra_inode_getxattr(struct dentry *dentry, const char *)
{
    return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int setovra_inode_listxattr(struct dentry *dentry)
{
    return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int setovra_inode_removexattr(struct dentry *dentry, const char *name)
{
    if (!strcmp(name, XATTR_NAME_SETOVRA))
        return -EACCES;
    return check_other_xattr(dentry, name);
}

int setovra_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
    if (strcmp(name, XATTR_SETOVRA_SUFFIX) || !isec_of(inode))
        return -EOPNOTSUPP;
    char *context;
    u32 size;
    u32 sid = isec_of(inode)->sid;
    int rc = !setovra_capable(current_cred(), &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_NOAUDIT)
                 ? security_sid_to_context_force(sid, &context, &size)
                 : security_sid_to_context(sid, &context, &size);
    if (rc)
        return rc;
    if (alloc)
        *buffer = context;
    else
        kfree(context);
    return (int)size;
}

int setovra_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (strcmp(name, XATTR_SETOVRA_SUFFIX) || !isec)
        return -EOPNOTSUPP;
    if (!value || !size)
        return -EACCES;
    u32 newsid;
    if (int rc = security_context_to_sid(static_cast<const char *>(value), (u32)size, &newsid, GFP_KERNEL))
        return rc;
    isec->sclass = inode_mode_to_security_class(inode->i_mode);
    isec->sid = newsid;
    isec->initialized = 1;
    return 0;
}

int setovra_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
    constexpr size_t len = sizeof(XATTR_NAME_SETOVRA);
    if (buffer && len <= buffer_size)
        memcpy(buffer, XATTR_NAME_SETOVRA, len);
    return (int)len;
}

int setovra_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
    return setovra_inode_setsecurity(inode, XATTR_SETOVRA_SUFFIX, ctx, ctxlen, 0);
}

int setovra_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
    return __vfs_setxattr_noperm(dentry, XATTR_NAME_SETOVRA, ctx, ctxlen, 0);
}

int setovra_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
    int len = setovra_inode_getsecurity(inode, XATTR_SETOVRA_SUFFIX, ctx, true);
    if (len < 0)
        return len;
    *ctxlen = (u32)len;
    return 0;
}

} // namespace

extern "C" {

u16 inode_mode_to_security_class(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFSOCK:
        return SECCLASS_SOCK_FILE;
    case S_IFLNK:
        return SECCLASS_LNK_FILE;
    case S_IFREG:
        return SECCLASS_FILE;
    case S_IFBLK:
        return SECCLASS_BLK_FILE;
    case S_IFDIR:
        return SECCLASS_DIR;
    case S_IFCHR:
        return SECCLASS_CHR_FILE;
    case S_IFIFO:
        return SECCLASS_FIFO_FILE;
    default:
        return SECCLASS_FILE;
    }
}

int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return 0;
    int rc = 0;
    if (!isec->initialized) {
        mutex_guard g(&isec->lock);
        struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb);
        if (isec->initialized || !sbsec) {
            // labelled meanwhile, or a file system the module never saw
        } else if (!(sbsec->flags & SE_SBINITIALIZED)) {
            spin_guard sg(&sbsec->isec_lock);
            if (list_empty(&isec->list))
                list_add(&isec->list, &sbsec->isec_head);
        } else {
            rc = label_inode_locked(inode, opt_dentry, isec, sbsec);
        }
    }
    if (isec->sclass == SECCLASS_FILE)
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
    return rc;
}

int superblock_doinit(struct super_block *sb, void *data)
{
    struct security_mnt_opts opts = {};
    if (data && !(sb->s_type->fs_flags & FS_BINARY_MOUNTDATA))
        if (int rc = setovra_sb_parse_opts_str(static_cast<char *>(data), &opts))
            return rc;
    int rc = setovra_set_mnt_opts(sb, &opts, 0, nullptr);
    free_mnt_opts(&opts);
    return rc;
}

void delayed_superblock_init(struct super_block *sb, void *)
{
    (void)superblock_doinit(sb, nullptr);
}

void setovra_inode_hooks_init(struct security_operations *o)
{
    sel_inode_cache = kmem_cache_create("setovra_inode_security", sizeof(struct inode_security_struct), 0,
                                        SLAB_PANIC, nullptr);
    o->sb_alloc_security = setovra_sb_alloc_security;
    o->sb_free_security = setovra_sb_free_security;
    o->sb_copy_data = setovra_sb_copy_data;
    o->sb_remount = setovra_sb_remount;
    o->sb_kern_mount = setovra_sb_kern_mount;
    o->sb_show_options = setovra_sb_show_options;
    o->sb_statfs = setovra_sb_statfs;
    o->sb_mount = setovra_sb_mount;
    o->sb_umount = setovra_sb_umount;
    o->sb_set_mnt_opts = setovra_set_mnt_opts;
    o->sb_clone_mnt_opts = setovra_sb_clone_mnt_opts;
    o->sb_parse_opts_str = setovra_sb_parse_opts_str;
    o->quotactl = setovra_quotactl;
    o->quota_on = setovra_quota_on;
    o->dentry_init_security = setovra_dentry_init_security;
    o->inode_alloc_security = setovra_inode_alloc_security;
    o->inode_free_security = setovra_inode_free_security;
    o->inode_init_security = setovra_inode_init_security;
    o->inode_setxattr = setovra_inode_setxattr;
    o->inode_post_setxattr = setovra_inode_post_setxattr;
    o->inode_getxattr = setovra_inode_getxattr;
    o->inode_listxattr = setovra_inode_listxattr;
    o->inode_removexattr = setovra_inode_removexattr;
    o->inode_getsecurity = setovra_inode_getsecurity;
    o->inode_setsecurity = setovra_inode_setsecurity;
    o->inode_listsecurity = setovra_inode_listsecurity;
    o->inode_getsecid = setovra_inode_getsecid;
    o->d_instantiate = setovra_d_instantiate;
    o->inode_notifysecctx = setovra_inode_notifysecctx;
    o->inode_setsecctx = setovra_inode_setsecctx;
    o->inode_getsecctx = setovra_inode_getsecctx;
}

} // extern "C"
