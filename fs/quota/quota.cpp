// The quotactl system call: a command on the file system mounted from a
// block device (or a sync of every file system), checked for privilege
// and passed to the super block's control operations; and the quota
// notices sent to listeners.
#include <tovra/quotaops.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/genetlink.h>
#include <tovra/user_namespace.h>
#include <tovra/printk.h>
#include <tovra/kdev_t.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Returns 0 or a negative error. Commands in the first group need no privilege, reading a quota
// needs none for one's own ID, and everything else, unknown commands included, needs
// CAP_SYS_ADMIN.
int check_quotactl_permission(struct super_block *sb, int type, int cmd, qid_t id)
{
    switch (cmd) {
    case Q_GETFMT:
    case Q_SYNC:
    case Q_GETINFO:
    case Q_XGETQSTAT:
    case Q_XGETQSTATV:
    case Q_XQUOTASYNC:
        break;
    case Q_GETQUOTA:
    case Q_XGETQUOTA:
        // One's own user ID, or a group one is in.
        if ((type == USRQUOTA && uid_eq(current_euid(), make_kuid(current_user_ns(), id))) ||
            (type == GRPQUOTA && in_egroup_p(make_kgid(current_user_ns(), id))))
            break;
        // Reading someone else's quota, or any project quota, ends up at the privilege check.
        [[fallthrough]];
    default:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
    }
    // The security module is asked even after the checks above have passed, and its answer is the
    // final result.
    return security_quotactl(cmd, type, (int)id, sb);
}

// Callback for iterate_supers, with arg pointing to the quota type. File systems without quota
// support are skipped, and the result of the sync is dropped, so one failure does not stop the
// walk.
void quota_sync_one(struct super_block *sb, void *arg)
{
    int type = *(int *)arg;
    if (sb->s_qcop && sb->s_qcop->quota_sync)
        sb->s_qcop->quota_sync(sb, type);
}

int quota_sync_all(int type)
{
    // This path does not go through do_quotactl, so the type has to be checked here.
    if (type != USRQUOTA && type != GRPQUOTA)
        return -EINVAL;
    // One permission question covers the whole walk, hence the null super block.
    int ret = security_quotactl(Q_SYNC, type, 0, nullptr);
    if (!ret)
        iterate_supers(quota_sync_one, &type);
    return ret;
}

// Turns quotas on by one of two methods. quota_on_meta takes no path and wins when both exist;
// quota_on needs the quota file that the caller resolved.
int quota_quotaon(struct super_block *sb, int type, qid_t id, struct path *path)
{
    const struct quotactl_ops *qcop = sb->s_qcop;
    if (!qcop->quota_on_meta && !qcop->quota_on)
        return -ENOSYS;
    if (qcop->quota_on_meta)
        return qcop->quota_on_meta(sb, type, (int)id);
    // The lookup error is reported only here, because with quota_on_meta the path plays no part
    // and a failed lookup must not matter.
    if (IS_ERR(path))
        return (int)PTR_ERR(path);
    return qcop->quota_on(sb, type, (int)id, path);
}

// Reports the format ID of the active quota of this type, or -ESRCH when quota is not active for
// it.
int quota_getfmt(struct super_block *sb, int type, user_ptr<void> addr)
{
    __u32 fmt;
    struct rw_semaphore *sem = &sb_dqopt(sb)->dqptr_sem;
    // The active test and the read of the format share one hold of the semaphore, so quota cannot
    // be turned off between them by a writer of it.
    down_read(sem);
    if (!sb_has_quota_active(sb, type)) {
        up_read(sem);
        return -ESRCH;
    }
    fmt = (__u32)sb_dqopt(sb)->info[type].dqi_fmt_id;
    up_read(sem);
    // Copied from the local variable after the unlock, since copying to user memory can fault and
    // sleep.
    return copy_to_user(addr, &fmt, sizeof(fmt)) ? -EFAULT : 0;
}

int quota_getinfo(struct super_block *sb, int type, user_ptr<void> addr)
{
    if (!sb->s_qcop->get_info)
        return -ENOSYS;
    struct if_dqinfo info;
    // Cleared first, so that fields the file system leaves alone reach the user as zero and not as
    // old stack contents.
    memset(&info, 0, sizeof(info));
    int ret = sb->s_qcop->get_info(sb, type, &info);
    if (!ret && copy_to_user(addr, &info, sizeof(info)))
        return -EFAULT;
    return ret;
}

int quota_setinfo(struct super_block *sb, int type, user_ptr<void> addr)
{
    struct if_dqinfo info;
    // The copy comes before the test for the operation, so a bad address gives -EFAULT even where
    // set_info is missing.
    if (copy_from_user(&info, addr, sizeof(info)))
        return -EFAULT;
    if (!sb->s_qcop->set_info)
        return -ENOSYS;
    return sb->s_qcop->set_info(sb, type, &info);
}

// Converts the extended record to the generic one that Q_GETQUOTA returns. All fields are filled,
// hence QIF_ALL at the end.
void copy_to_if_dqblk(struct if_dqblk *dst, const struct fs_disk_quota *src)
{
    memset(dst, 0, sizeof(*dst));
    dst->dqb_bhardlimit = src->d_blk_hardlimit;
    dst->dqb_bsoftlimit = src->d_blk_softlimit;
    dst->dqb_curspace = src->d_bcount;
    dst->dqb_ihardlimit = src->d_ino_hardlimit;
    dst->dqb_isoftlimit = src->d_ino_softlimit;
    dst->dqb_curinodes = src->d_icount;
    // Widened through a signed 64-bit type: a timer of -1 becomes all ones in 64 bits, and the
    // cast back to __s32 in copy_from_if_dqblk gives -1 again.
    dst->dqb_btime = (__u64)(s64)src->d_btimer;
    dst->dqb_itime = (__u64)(s64)src->d_itimer;
    dst->dqb_valid = QIF_ALL;
}

// Converts the generic record of Q_SETQUOTA to the extended one. Every value is copied, whether
// marked valid or not; d_fieldmask tells the file system which ones to apply.
void copy_from_if_dqblk(struct fs_disk_quota *dst, const struct if_dqblk *src)
{
    memset(dst, 0, sizeof(*dst));
    dst->d_blk_hardlimit = src->dqb_bhardlimit;
    dst->d_blk_softlimit = src->dqb_bsoftlimit;
    dst->d_bcount = src->dqb_curspace;
    dst->d_ino_hardlimit = src->dqb_ihardlimit;
    dst->d_ino_softlimit = src->dqb_isoftlimit;
    dst->d_icount = src->dqb_curinodes;
    dst->d_btimer = (__s32)src->dqb_btime;
    dst->d_itimer = (__s32)src->dqb_itime;
    // Each valid bit turns into its field bits, and a limits bit covers both soft and hard. For
    // example, QIF_BLIMITS | QIF_BTIME gives FS_DQ_BSOFT | FS_DQ_BHARD | FS_DQ_BTIMER, so the
    // inode values are carried along but not marked.
    unsigned int mask = 0;
    if (src->dqb_valid & QIF_BLIMITS)
        mask |= FS_DQ_BSOFT | FS_DQ_BHARD;
    if (src->dqb_valid & QIF_SPACE)
        mask |= FS_DQ_BCOUNT;
    if (src->dqb_valid & QIF_ILIMITS)
        mask |= FS_DQ_ISOFT | FS_DQ_IHARD;
    if (src->dqb_valid & QIF_INODES)
        mask |= FS_DQ_ICOUNT;
    if (src->dqb_valid & QIF_BTIME)
        mask |= FS_DQ_BTIMER;
    if (src->dqb_valid & QIF_ITIME)
        mask |= FS_DQ_ITIMER;
    dst->d_fieldmask = (__u16)mask;
}

// The caller's ID as a kqid of the type: -EINVAL when it maps to nothing.
int user_qid(int type, qid_t id, struct kqid *qid)
{
    *qid = make_kqid(current_user_ns(), (enum quota_type)type, id);
    // make_kqid halts on an unknown type, so the type must have passed the range check in
    // do_quotactl.
    return qid_valid(*qid) ? 0 : -EINVAL;
}

// The record of the caller's ID `id` of the type, in the extended form.
int get_fdq(struct super_block *sb, int type, qid_t id, struct fs_disk_quota *fdq)
{
    if (!sb->s_qcop->get_dqblk)
        return -ENOSYS;
    struct kqid qid;
    if (int err = user_qid(type, id, &qid))
        return err;
    return sb->s_qcop->get_dqblk(sb, qid, fdq);
}

// Both quota reads fetch the record through get_fdq; this one then converts it to the generic
// layout, while quota_getxquota hands it out as it is.
int quota_getquota(struct super_block *sb, int type, qid_t id, user_ptr<void> addr)
{
    struct fs_disk_quota fdq;
    if (int ret = get_fdq(sb, type, id, &fdq))
        return ret;
    struct if_dqblk idq;
    copy_to_if_dqblk(&idq, &fdq);
    return copy_to_user(addr, &idq, sizeof(idq)) ? -EFAULT : 0;
}

// Common end of both quota writes. The record holds the new values, and its d_fieldmask selects
// those to change.
int set_fdq(struct super_block *sb, int type, qid_t id, struct fs_disk_quota *fdq)
{
    if (!sb->s_qcop->set_dqblk)
        return -ENOSYS;
    struct kqid qid;
    if (int err = user_qid(type, id, &qid))
        return err;
    return sb->s_qcop->set_dqblk(sb, qid, fdq);
}

int quota_setquota(struct super_block *sb, int type, qid_t id, user_ptr<void> addr)
{
    struct if_dqblk idq;
    if (copy_from_user(&idq, addr, sizeof(idq)))
        return -EFAULT;
    struct fs_disk_quota fdq;
    copy_from_if_dqblk(&fdq, &idq);
    return set_fdq(sb, type, id, &fdq);
}

// Serves three commands (on, off and remove), so the command itself is passed on with the flags
// for the file system to tell them apart.
int quota_setxstate(struct super_block *sb, int cmd, user_ptr<void> addr)
{
    __u32 flags;
    if (copy_from_user(&flags, addr, sizeof(flags)))
        return -EFAULT;
    if (!sb->s_qcop->set_xstate)
        return -ENOSYS;
    return sb->s_qcop->set_xstate(sb, flags, cmd);
}

int quota_getxstate(struct super_block *sb, user_ptr<void> addr)
{
    if (!sb->s_qcop->get_xstate)
        return -ENOSYS;
    struct fs_quota_stat fqs;
    memset(&fqs, 0, sizeof(fqs));
    int ret = sb->s_qcop->get_xstate(sb, &fqs);
    if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
        return -EFAULT;
    return ret;
}

// Versioned form of quota_getxstate: the user's buffer is input as well as output, as its first
// byte names the layout wanted.
int quota_getxstatev(struct super_block *sb, user_ptr<void> addr)
{
    struct fs_quota_statv fqs;
    memset(&fqs, 0, sizeof(fqs));
    // Only the version byte is read; the rest of the structure stays zero from the memset.
    if (copy_from_user(&fqs.qs_version, addr, 1))
        return -EFAULT;
    // An unknown version is refused before anything is written, since the size copied out below
    // must match what the caller allocated.
    if (fqs.qs_version != FS_QSTATV_VERSION1)
        return -EINVAL;
    if (!sb->s_qcop->get_xstatev)
        return -ENOSYS;
    int ret = sb->s_qcop->get_xstatev(sb, &fqs);
    if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
        return -EFAULT;
    return ret;
}

// The user supplies the extended record directly, d_fieldmask included, so no conversion is
// needed.
int quota_setxquota(struct super_block *sb, int type, qid_t id, user_ptr<void> addr)
{
    struct fs_disk_quota fdq;
    if (copy_from_user(&fdq, addr, sizeof(fdq)))
        return -EFAULT;
    return set_fdq(sb, type, id, &fdq);
}

int quota_getxquota(struct super_block *sb, int type, qid_t id, user_ptr<void> addr)
{
    struct fs_disk_quota fdq;
    if (int ret = get_fdq(sb, type, id, &fdq))
        return ret;
    return copy_to_user(addr, &fdq, sizeof(fdq)) ? -EFAULT : 0;
}

// Runs one command on a super block the caller holds. The order matters: type range, then quota
// support, then permission, and only then the command. The helpers rely on this and use s_qcop
// without testing it for null.
int do_quotactl(struct super_block *sb, int type, int cmd, qid_t id, user_ptr<void> addr,
                struct path *path)
{
    // The XQM commands accept one type more than the others: a type equal to MAXQUOTAS passes for
    // Q_XGETQUOTA but gives -EINVAL for Q_GETFMT, which uses the type as an array index.
    if (type >= (XQM_COMMAND(cmd) ? MAXQUOTAS + 1 : MAXQUOTAS))
        return -EINVAL;
    if (!sb->s_qcop)
        return -ENOSYS;
    if (int ret = check_quotactl_permission(sb, type, cmd, id); ret < 0)
        return ret;
    switch (cmd) {
    case Q_QUOTAON:
        return quota_quotaon(sb, type, id, path);
    case Q_QUOTAOFF:
        // Operations are optional for a file system, so each pointer is tested before its call,
        // here or in the helper.
        if (!sb->s_qcop->quota_off)
            return -ENOSYS;
        return sb->s_qcop->quota_off(sb, type);
    case Q_GETFMT:
        return quota_getfmt(sb, type, addr);
    case Q_GETINFO:
        return quota_getinfo(sb, type, addr);
    case Q_SETINFO:
        return quota_setinfo(sb, type, addr);
    case Q_GETQUOTA:
        return quota_getquota(sb, type, id, addr);
    case Q_SETQUOTA:
        return quota_setquota(sb, type, id, addr);
    case Q_SYNC:
        if (!sb->s_qcop->quota_sync)
            return -ENOSYS;
        return sb->s_qcop->quota_sync(sb, type);
    case Q_XQUOTAON:
    case Q_XQUOTAOFF:
    case Q_XQUOTARM:
        return quota_setxstate(sb, cmd, addr);
    case Q_XGETQSTAT:
        return quota_getxstate(sb, addr);
    case Q_XGETQSTATV:
        return quota_getxstatev(sb, addr);
    case Q_XSETQLIM:
        return quota_setxquota(sb, type, id, addr);
    case Q_XGETQUOTA:
        return quota_getxquota(sb, type, id, addr);
    case Q_XQUOTASYNC:
        // Calls nothing in the file system: the command succeeds unless the mount is read-only.
        return (sb->s_flags & MS_RDONLY) ? -EROFS : 0;
    default:
        return -EINVAL;
    }
}

// Commands that change something wait for a frozen file system to thaw.
bool quotactl_cmd_write(int cmd)
{
    // Only the listed commands skip the wait. Any other command counts as a write, Q_GETQUOTA and
    // unknown ones included.
    switch (cmd) {
    case Q_GETFMT:
    case Q_GETINFO:
    case Q_SYNC:
    case Q_XGETQSTAT:
    case Q_XGETQSTATV:
    case Q_XGETQUOTA:
    case Q_XQUOTASYNC:
        return false;
    }
    return true;
}

// The mounted instance on the named block device, with s_umount held for
// reading (drop_super), or an error pointer.
struct super_block *quotactl_block(user_ptr<const char> special, int cmd)
{
    struct filename *tmp = getname(special);
    if (IS_ERR(tmp))
        return (struct super_block *)ERR_CAST(tmp);
    struct block_device *bdev = lookup_bdev(tmp->name);
    // The name is needed only for the lookup, so it is released before the result is tested, which
    // covers both outcomes.
    putname(tmp);
    if (IS_ERR(bdev))
        return (struct super_block *)ERR_CAST(bdev);
    // Both calls return with s_umount held for reading; the thawed variant also waits until the
    // file system is no longer frozen.
    struct super_block *sb = quotactl_cmd_write(cmd) ? get_super_thawed(bdev) : get_super(bdev);
    // Drops the reference from lookup_bdev. The super block found is held in its own right and
    // does not depend on it.
    bdput(bdev);
    // Null means that the device exists but no file system is mounted from it.
    return sb ? sb : (struct super_block *)ERR_PTR(-ENODEV);
}

} // namespace

extern "C" {

// Entry point. It splits the command, resolves the quota file if one is needed, finds and holds
// the super block, runs do_quotactl, and then releases the super block and the path.
long sys_quotactl(unsigned int cmd, user_ptr<const char> special, qid_t id, user_ptr<void> addr)
{
    // The command sits above SUBCMDSHIFT and the quota type in the low bits. The mask keeps the
    // type from being negative, so later checks need only an upper bound.
    int cmds = (int)(cmd >> SUBCMDSHIFT);
    int type = (int)(cmd & SUBCMDMASK);
    // Without a device only a sync makes sense, and it then covers every file system.
    if (!special) {
        if (cmds == Q_SYNC)
            return quota_sync_all(type);
        return -ENODEV;
    }
    // Resolved before the super block is held: the walk may need it.
    struct path path;
    // Three states: null when the command takes no path, an error pointer when the lookup failed,
    // or the resolved path, which holds a reference.
    struct path *pathp = nullptr;
    if (cmds == Q_QUOTAON) {
        int ret = user_path_at(AT_FDCWD, user_ptr<const char>(addr.addr()),
                               LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
        // A failed lookup does not end the call; the error travels on to quota_quotaon, which may
        // not need the path.
        pathp = ret ? (struct path *)ERR_PTR(ret) : &path;
    }
    long ret;
    struct super_block *sb = quotactl_block(special, cmds);
    if (IS_ERR(sb)) {
        ret = PTR_ERR(sb);
    } else {
        ret = do_quotactl(sb, type, cmds, id, addr, pathp);
        drop_super(sb);
    }
    // Done on both outcomes of quotactl_block, so the path reference is not leaked when the device
    // is not found. The other two states hold no reference.
    if (pathp && !IS_ERR(pathp))
        path_put(pathp);
    return ret;
}

// A second symbol for the same function, not a wrapper: both names have one address.
long SyS_quotactl(unsigned int cmd, user_ptr<const char> special, qid_t id,
                  user_ptr<void> addr) __attribute__((alias("sys_quotactl")));

// Warnings are broadcast on the "events" group of the generic-netlink
// family "VFS_DQUOT" in the initial namespace.
static const struct genl_multicast_group quota_mcgrps[] = {
    { .name = "events" },
};

// The name, ID, version and attribute numbers are what listeners in user space rely on, so
// changing them breaks those programs.
static struct genl_family quota_genl_family = {
    .id = GENL_ID_VFS_DQUOT,
    .hdrsize = 0,
    .name = "VFS_DQUOT",
    .version = 1,
    .maxattr = QUOTA_NL_A_MAX,
};

// Tells listeners that a quota event occurred for qid on the device. It returns nothing: a failure
// is logged and the message dropped, so the caller's operation is not affected.
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype)
{
    // Shared by all calls and raised atomically, so concurrent warnings get different numbers; the
    // first message carries 1.
    static atomic_t seq;
    // Four u32 and two u64 attributes.
    int msg_size = 4 * nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u64));
    // GFP_NOFS keeps memory reclaim from calling back into a file system, which could deadlock if
    // the caller is in the middle of a file system operation.
    struct sk_buff *skb = genlmsg_new((size_t)msg_size, GFP_NOFS);
    if (!skb) {
        printk(KERN_ERR "VFS: Not enough memory to send quota warning.\n");
        return;
    }
    void *msg_head = genlmsg_put(skb, 0, (u32)atomic_add_return(1, &seq), &quota_genl_family, 0,
                                 QUOTA_NL_C_WARNING);
    if (!msg_head) {
        printk(KERN_ERR "VFS: Cannot store netlink header in quota warning.\n");
        nlmsg_free(skb);
        return;
    }
    // The chain stops at the first attribute that does not fit. Adding one here means raising
    // msg_size to match. The munged conversions are used so that an ID is always present; the
    // caused ID is the current task's user, who may differ from the quota's owner.
    if (nla_put_u32(skb, QUOTA_NL_A_QTYPE, qid.type) ||
        nla_put_u64(skb, QUOTA_NL_A_EXCESS_ID, from_kqid_munged(&init_user_ns, qid)) ||
        nla_put_u32(skb, QUOTA_NL_A_WARNING, (u32)warntype) ||
        nla_put_u32(skb, QUOTA_NL_A_DEV_MAJOR, MAJOR(dev)) ||
        nla_put_u32(skb, QUOTA_NL_A_DEV_MINOR, MINOR(dev)) ||
        nla_put_u64(skb, QUOTA_NL_A_CAUSED_ID,
                    from_kuid_munged(&init_user_ns, current_uid()))) {
        printk(KERN_ERR "VFS: Not enough space to compose quota message!\n");
        nlmsg_free(skb);
        return;
    }
    // Sets the final length in the header, so it must follow the last attribute.
    genlmsg_end(skb, msg_head);
    // Takes over the buffer whatever the outcome, so it is not freed here. The result is ignored,
    // as having no listeners is normal.
    genlmsg_multicast(&quota_genl_family, skb, 0, 0, GFP_NOFS);
}
EXPORT_SYMBOL(quota_send_warning);

// Registers the family and its multicast group at start-up. A failure is only logged and 0 is
// still returned, since the quotactl call works without the notices.
static int __init quota_init(void)
{
    if (genl_register_family_with_ops_groups(&quota_genl_family, nullptr, 0, quota_mcgrps,
                                             ARRAY_SIZE(quota_mcgrps)))
        printk(KERN_ERR "VFS: Failed to create quota netlink interface.\n");
    return 0;
}
module_init(quota_init);

} // extern "C"
