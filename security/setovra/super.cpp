// The type-enforcement module's superblock labels: the context mount
// options (split from the others, parsed, compared with earlier mounts of
// the superblock, shown in listings), the behaviour from the policy, the
// delayed set-up of superblocks seen before the first policy, and the
// mount, statistics and quota checks.
#include "include/avc.h"
#include "include/objsec.h"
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
#include <uapi/tovra/mount.h>

extern "C" {

enum { Opt_error = -1, Opt_context = 1, Opt_fscontext = 2, Opt_defcontext = 3, Opt_rootcontext = 4,
       Opt_labelsupport = 5 };

const struct match_token tokens[] __local_c_name(tokens) = {
    { Opt_context, "context=%s" },
    { Opt_fscontext, "fscontext=%s" },
    { Opt_defcontext, "defcontext=%s" },
    { Opt_rootcontext, "rootcontext=%s" },
    { Opt_labelsupport, "seclabel" },
    { Opt_error, nullptr },
};

} // extern "C"

namespace {

constexpr int NUM_MNT_OPTS = 5;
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

} // namespace

extern "C" {

// The superblock record's lock is held.
static int sb_finish_set_opts(struct super_block *sb)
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
    // Labels-supported shows together with set-up: a file made on a
    // superblock that shows set up but not yet labels-supported would get
    // its label as on a file system without labels, and not stored.
    u16 label_flag = 0;
    if (sbsec->behavior == SETOVRA_FS_USE_XATTR || sbsec->behavior == SETOVRA_FS_USE_TRANS ||
        sbsec->behavior == SETOVRA_FS_USE_TASK || !strcmp(sb->s_type->name, "sysfs") ||
        !strcmp(sb->s_type->name, "rootfs"))
        label_flag = SE_SBLABEL_MNT;
    {
        // Under the waiting list's lock: a labelling that found the
        // superblock not set up queues its inode before this, and the list
        // is emptied below; one after it labels its inode itself.
        spin_guard g(&sbsec->isec_lock);
        WRITE_ONCE(sbsec->flags, (u16)(sbsec->flags | SE_SBINITIALIZED | label_flag));
    }
    if (auto hook = READ_ONCE(sb_finish_set_up_hook))
        hook(sb);
    int rc = inode_doinit_with_dentry(root_inode, root);
    label_waiting_inodes(sbsec);
    return rc;
}

} // extern "C"

namespace {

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
    // Whether the new superblock is set up is decided under its lock: a
    // mount setting it up meanwhile would otherwise have its settings
    // overwritten by the copy.
    mutex_guard g(&newsbsec->lock);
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
    // Not marked set up until the finishing step: a labelling in between
    // would use settings half copied.
    newsbsec->flags = oldsbsec->flags & (u16)~SE_SBINITIALIZED;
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

} // namespace

extern "C" {

void (*sb_finish_set_up_hook)(struct super_block *sb);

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

void setovra_super_hooks_init(struct security_operations *o)
{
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
}

} // extern "C"
