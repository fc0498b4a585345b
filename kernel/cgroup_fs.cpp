// The control-group file system: one super block per hierarchy, a
// directory per cgroup, control files described by struct cftype, and the
// core's own files. The data model, migration and the life cycle of
// cgroups are kernel/cgroup.cpp's; this file turns mounts, directory
// operations and file reads and writes into calls of it.
#include <tovra/cgroup.h>
#include <tovra/cgroup_fs.h>
#include "cgroup_internal.h"
#include <tovra/backing-dev.h>
#include <tovra/cred.h>
#include <tovra/ctype.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/libfs.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/xattr.h>
#include <uapi/tovra/xattr.h>

// The longest write a control file takes when its cftype names none.
#define CGROUP_LOCAL_BUFFER_SIZE 64

// Mounting parses the options and lets sget find a super block whose hierarchy matches or set up a
// new one, which cgroup_setup_root then fills and cgroup_kill_sb later takes apart. Directories
// and control files exist as pinned dentries, with d_fsdata leading from a directory to its cgroup
// and from a file to its cfent. Reads go through seq_file, and writes through cgroup_file_write,
// to the callbacks of the file's cftype. Locks nest in this order: the directory's i_mutex,
// cgroup_mutex, cgroup_root_mutex, css_set_lock.
static_assert(sizeof(((struct cgroupfs_root *)nullptr)->release_agent_path) >= PATH_MAX);

namespace {

// For directory dentries. A file's d_fsdata holds a cfent instead, and the cast would not notice
// the mix-up.
struct cgroup *d_cgrp(struct dentry *dentry)
{
    return static_cast<struct cgroup *>(dentry->d_fsdata);
}

struct cfent *d_cfe(struct dentry *dentry)
{
    return static_cast<struct cfent *>(dentry->d_fsdata);
}

struct cgroupfs_root *sb_root(struct super_block *sb)
{
    return static_cast<struct cgroupfs_root *>(sb->s_fs_info);
}

struct inode *cgroup_new_inode(umode_t mode, struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    // The owner comes from the credentials in force, which is why cgroup_setup_root switches them
    // before it creates the base files.
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
    inode->i_mapping->backing_dev_info = &cgroup_backing_dev_info;
    return inode;
}

umode_t cgroup_file_mode(const struct cftype *cft)
{
    // An explicit mode wins. Otherwise the callbacks decide: a cftype with read_u64 and write_u64
    // gets 0444 | 0200 = 0644, and one with trigger alone gets 0200.
    if (cft->mode)
        return cft->mode;
    umode_t mode = 0;
    if (cft->read_u64 || cft->read_s64 || cft->seq_show)
        mode |= S_IRUGO;
    if (cft->write_u64 || cft->write_s64 || cft->write_string || cft->trigger)
        mode |= S_IWUSR;
    return mode;
}

} // namespace

extern "C" {

// ---- Inodes, files and directories ------------------------------------------

int cgroup_create_file(struct dentry *dentry, umode_t mode, struct super_block *sb)
{
    if (!dentry)
        return -ENOENT;
    if (dentry->d_inode)
        return -EEXIST;
    struct inode *inode = cgroup_new_inode(mode, sb);
    if (!inode)
        return -ENOMEM;
    // A new directory is handed back with its i_mutex held, so that the caller can fill it before
    // others get in and must unlock it afterwards. A regular file comes back unlocked.
    if (S_ISDIR(mode)) {
        inode->i_op = &cgroup_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // "." and the parent's entry for it.
        inc_nlink(inode);
        inc_nlink(dentry->d_parent->d_inode);
        // The new inode is nobody else's yet: the lock is free, and taking it
        // here, inside cgroup_mutex, cannot wait on anyone.
        WARN_ON_ONCE(!mutex_trylock(&inode->i_mutex));
    } else if (S_ISREG(mode)) {
        inode->i_size = 0;
        inode->i_fop = &cgroup_file_operations;
        inode->i_op = &cgroup_file_inode_operations;
    }
    d_instantiate(dentry, inode);
    // The tree lives in the dentry cache: pinned until removed.
    dget(dentry);
    return 0;
}

} // extern "C"

namespace {

// The directory's i_mutex and cgroup_mutex held.
int cgroup_add_file(struct cgroup *cgrp, struct cftype *cft)
{
    struct dentry *dir = cgrp->dentry;
    char name[CGROUP_FILE_NAME_MAX] = {};
    // The freezer's "state" becomes "freezer.state", or plain "state" on a hierarchy mounted with
    // noprefix. Core files have no controller and get no prefix.
    if (cft->ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX)) {
        strlcpy(name, cft->ss->name, sizeof(name));
        strlcat(name, ".", sizeof(name));
    }
    strlcat(name, cft->name, sizeof(name));

    auto *cfe = static_cast<struct cfent *>(kzalloc(sizeof(struct cfent), GFP_KERNEL));
    if (!cfe)
        return -ENOMEM;
    struct dentry *dentry = lookup_one_len(name, dir, (int)strlen(name));
    if (IS_ERR(dentry)) {
        kfree(cfe);
        return (int)PTR_ERR(dentry);
    }
    // Two entries of one name: the second must not take over the first's
    // dentry, whose record would then be freed under it.
    int error = -EEXIST;
    if (!dentry->d_inode) {
        cfe->type = cft;
        cfe->dentry = dentry;
        // This has to be in place before the dentry gets its inode, because from then on an open
        // finds the record through it.
        dentry->d_fsdata = cfe;
        simple_xattrs_init(&cfe->xattrs);
        error = cgroup_create_file(dentry, cgroup_file_mode(cft) | S_IFREG, cgrp->root->sb);
        if (!error) {
            list_add_tail(&cfe->node, &cgrp->files);
            // The dentry owns the record now and cgroup_diput will free it; with the pointer
            // cleared, the kfree below does nothing.
            cfe = nullptr;
        } else {
            dentry->d_fsdata = nullptr;
        }
    }
    // Gives back the reference from the lookup. A file that was created stays, held by the pin
    // from cgroup_create_file.
    dput(dentry);
    kfree(cfe);
    return error;
}

// The directory's i_mutex and cgroup_mutex held. A cgroup whose creation
// failed half-way may lack the file.
void cgroup_rm_file(struct cgroup *cgrp, const struct cftype *cft)
{
    struct cfent *cfe;
    list_for_each_entry(cfe, &cgrp->files, node) {
        // A null cft matches the first file on the list.
        if (cft && cfe->type != cft)
            continue;
        struct dentry *d = cfe->dentry;
        // simple_unlink drops the pin from cgroup_create_file, so this reference keeps the dentry,
        // and the cfe that goes with it, until the record is off the list. cgroup_diput warns
        // about a record that is still linked.
        dget(d);
        d_delete(d);
        simple_unlink(cgrp->dentry->d_inode, d);
        list_del_init(&cfe->node);
        dput(d);
        // The loop must end here: the dput may have freed cfe, and the next step would read its
        // list node.
        break;
    }
}

} // namespace

extern "C" {

// The table ends at the entry with an empty name. When an add fails, the files made before it
// stay, and the caller undoes them by calling again with is_add false; that pass skips over files
// that were never created.
int cgroup_addrm_files(struct cgroup *cgrp, struct cftype cfts[], bool is_add)
{
    for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
        if ((cft->flags & CFTYPE_INSANE) && cgroup_sane_behavior(cgrp))
            continue;
        // The top cgroup is the one without a parent. The freezer's files carry this flag, so its
        // "state" does not appear in the root directory.
        if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgrp->parent)
            continue;
        if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgrp->parent)
            continue;
        if (is_add) {
            int ret = cgroup_add_file(cgrp, cft);
            if (ret) {
                pr_warn("cgroup_addrm_files: failed to add %s, err=%d\n", cft->name, ret);
                return ret;
            }
        } else {
            cgroup_rm_file(cgrp, cft);
        }
    }
    return 0;
}

void cgroup_clear_dir(struct cgroup *cgrp, unsigned long subsys_mask)
{
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys(ss, i) {
        if (!test_bit(i, &subsys_mask))
            continue;
        struct cftype_set *set;
        list_for_each_entry(set, &ss->cftsets, node)
            cgroup_addrm_files(cgrp, set->cfts, false);
    }
}

int cgroup_populate_dir(struct cgroup *cgrp, unsigned long subsys_mask)
{
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys(ss, i) {
        if (!test_bit(i, &subsys_mask))
            continue;
        struct cftype_set *set;
        list_for_each_entry(set, &ss->cftsets, node) {
            int ret = cgroup_addrm_files(cgrp, set->cfts, true);
            if (ret < 0) {
                // This also covers controllers the loop had not reached, which does no harm
                // because removing an absent file is a no-op.
                cgroup_clear_dir(cgrp, subsys_mask);
                return ret;
            }
        }
    }
    return 0;
}

// Called with cgroup_mutex held, which it releases. Adds or removes the
// files of cfts in every cgroup of the controller's mounted hierarchy that
// existed before the call; newer ones got them at creation.
static int cgroup_cfts_commit(struct cftype *cfts, bool is_add)
{
    struct cgroup_subsys *ss = cfts ? cfts[0].ss : nullptr;
    // Null cfts is just a way to release the mutex, a controller on the dummy root has no
    // directories to change, and a super block whose s_active is zero is already going away.
    // Otherwise the increment keeps the super block until deactivate_super below.
    if (!cfts || ss->root == &cgroup_dummy_root || !atomic_inc_not_zero(&ss->root->sb->s_active)) {
        mutex_unlock(&cgroup_mutex);
        return 0;
    }
    struct super_block *sb = ss->root->sb;
    struct cgroup *top = &ss->root->top_cgroup;
    // Read under cgroup_mutex, this number splits old cgroups from new. If it is 8, the cgroup
    // numbered 7 is updated here, while one that gets 8 later was created after the controller's
    // list of sets had changed and is left alone.
    u64 update_before = cgroup_serial_nr_next;
    mutex_unlock(&cgroup_mutex);

    struct cgroup_subsys_state *css, *prev = nullptr;
    int ret = 0;
    rcu_read_lock();
    css_for_each_descendant_pre(css, cgroup_css(top, ss)) {
        struct cgroup *cgrp = css->cgroup;
        // The reference keeps the css, and through it the directory, for
        // the unlocked part and for the walk's next step from it.
        if (cgroup_is_dead(cgrp) || !css_tryget(css))
            continue;
        rcu_read_unlock();
        // The walk needed prev to find the current css, which now holds a reference of its own, so
        // the older one can go.
        if (prev)
            css_put(prev);
        prev = css;
        struct inode *inode = cgrp->dentry->d_inode;
        // Mutexes may sleep, hence the RCU section was left first. i_mutex nests outside
        // cgroup_mutex, which is why cgroup_mutex could not be kept from the start; the cgroup may
        // have died in between and is tested again.
        mutex_lock(&inode->i_mutex);
        mutex_lock(&cgroup_mutex);
        if (cgrp->serial_nr < update_before && !cgroup_is_dead(cgrp))
            ret = cgroup_addrm_files(cgrp, cfts, is_add);
        mutex_unlock(&cgroup_mutex);
        mutex_unlock(&inode->i_mutex);
        rcu_read_lock();
        if (ret)
            break;
    }
    rcu_read_unlock();
    if (prev)
        css_put(prev);
    // Dropping the last active reference runs cgroup_kill_sb, which takes i_mutex and
    // cgroup_mutex, so this waits until both are released.
    deactivate_super(sb);
    return ret;
}

// The set is found by the address of the table, so the caller passes the very array it gave to
// cgroup_add_cftypes. Unlinking it before the commit means that cgroups created from then on do
// not get the files.
int cgroup_rm_cftypes(struct cftype *cfts)
{
    if (!cfts || !cfts[0].ss)
        return -ENOENT;
    mutex_lock(&cgroup_mutex);
    struct cftype_set *set;
    list_for_each_entry(set, &cfts[0].ss->cftsets, node) {
        if (set->cfts == cfts) {
            list_del(&set->node);
            kfree(set);
            (void)cgroup_cfts_commit(cfts, false);
            return 0;
        }
    }
    (void)cgroup_cfts_commit(nullptr, false);
    return -ENOENT;
}
EXPORT_SYMBOL_GPL(cgroup_rm_cftypes);

int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
    auto *set = static_cast<struct cftype_set *>(kzalloc(sizeof(struct cftype_set), GFP_KERNEL));
    if (!set)
        return -ENOMEM;
    // cgroup_add_file takes the name prefix from this field, cgroup_file_open picks the css by it,
    // and cgroup_cfts_commit and cgroup_rm_cftypes read it from the first entry.
    for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++)
        cft->ss = ss;
    mutex_lock(&cgroup_mutex);
    set->cfts = cfts;
    list_add_tail(&set->node, &ss->cftsets);
    int ret = cgroup_cfts_commit(cfts, true);
    // The commit stops at the first cgroup that fails and leaves the earlier ones with their
    // files; this removes them again. The commit has released cgroup_mutex, so cgroup_rm_cftypes
    // can take it.
    if (ret)
        (void)cgroup_rm_cftypes(cfts);
    return ret;
}
EXPORT_SYMBOL_GPL(cgroup_add_cftypes);

} // extern "C"

// ---- Open, read and write ---------------------------------------------------

namespace {

// A cftype without iterator callbacks is shown as a single record: position 0 yields a non-null
// token, so show runs once, and position 1 yields null, which ends the file.
void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos)
{
    struct cftype *cft = seq_cft(seq);
    if (cft->seq_start)
        return cft->seq_start(seq, ppos);
    // One record, at position 0.
    return *ppos ? nullptr : SEQ_START_TOKEN;
}

void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos)
{
    struct cftype *cft = seq_cft(seq);
    if (cft->seq_next)
        return cft->seq_next(seq, v, ppos);
    // The position has to advance even though nothing follows; otherwise the next read would start
    // at 0 and print the record again.
    ++*ppos;
    return nullptr;
}

void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
    struct cftype *cft = seq_cft(seq);
    if (cft->seq_stop)
        cft->seq_stop(seq, v);
}

int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
    struct cftype *cft = seq_cft(m);
    struct cgroup_subsys_state *css = seq_css(m);
    if (cft->seq_show)
        return cft->seq_show(m, arg);
    // Without seq_show the value becomes one decimal line, so a read_u64 that returns 1 prints "1"
    // and a newline. A file with no read callback ends in -EINVAL.
    if (cft->read_u64)
        seq_printf(m, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
    else if (cft->read_s64)
        seq_printf(m, "%lld\n", (long long)cft->read_s64(css, cft));
    else
        return -EINVAL;
    return 0;
}

const struct seq_operations cgroup_seq_operations = {
    .start = cgroup_seqfile_start,
    .stop = cgroup_seqfile_stop,
    .next = cgroup_seqfile_next,
    .show = cgroup_seqfile_show,
};

} // namespace

extern "C" {

static int cgroup_file_open(struct inode *inode, struct file *file)
{
    struct cfent *cfe = d_cfe(file->f_path.dentry);
    struct cftype *cft = cfe->type;
    struct cgroup *cgrp = d_cgrp(cfe->dentry->d_parent);
    int err = generic_file_open(inode, file);
    if (err)
        return err;

    struct cgroup_subsys_state *css;
    // RCU keeps the css from being freed between the lookup and css_tryget, which fails once the
    // css is being shut down. Core files have a null cft->ss and take no reference, hence the
    // tests of css->ss before each css_put.
    rcu_read_lock();
    css = cgroup_css(cgrp, cft->ss);
    if (cft->ss && (!css || !css_tryget(css)))
        css = nullptr;
    rcu_read_unlock();
    if (!css)
        return -ENODEV;
    // A file belongs to one cgroup; its css does not change while the file
    // exists.
    WARN_ON_ONCE(cfe->css && cfe->css != css);
    cfe->css = css;

    auto *of = static_cast<struct cgroup_open_file *>(
        __seq_open_private(file, &cgroup_seq_operations, sizeof(struct cgroup_open_file)));
    if (of) {
        of->cfe = cfe;
        return 0;
    }
    // Release does not run for a file whose open failed, so the reference must be given back here.
    if (css->ss)
        css_put(css);
    return -ENOMEM;
}

static int cgroup_file_release(struct inode *inode, struct file *file)
{
    struct cfent *cfe = d_cfe(file->f_path.dentry);
    struct cgroup_subsys_state *css = cfe->css;
    // Pairs with the css_tryget in cgroup_file_open. The reference lasts as long as the file is
    // open, so cgroup_file_write can use cfe->css without taking one of its own.
    if (css->ss)
        css_put(css);
    return seq_release_private(inode, file);
}

static ssize_t cgroup_file_write(struct file *file, user_ptr<const char> userbuf, size_t nbytes,
                                 loff_t *ppos)
{
    struct cfent *cfe = d_cfe(file->f_path.dentry);
    struct cftype *cft = cfe->type;
    struct cgroup_subsys_state *css = cfe->css;
    // The limit is exclusive: without max_write_len it is 63, so a write of 62 bytes passes and
    // one of 63 gets -E2BIG. Checking it before the kmalloc also bounds the allocation.
    size_t max_bytes = cft->max_write_len ? cft->max_write_len : CGROUP_LOCAL_BUFFER_SIZE - 1;
    if (nbytes >= max_bytes)
        return -E2BIG;
    auto *buf = static_cast<char *>(kmalloc(nbytes + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret;
    if (copy_from_user(buf, userbuf, nbytes)) {
        ret = -EFAULT;
    } else {
        buf[nbytes] = '\0';
        if (cft->write_string) {
            // Leading and trailing blanks are removed, so "FROZEN" followed by a newline reaches
            // freezer_write as the bare word it compares with.
            ret = cft->write_string(css, cft, strim(buf));
        } else if (cft->write_u64) {
            unsigned long long v;
            // Base 0 lets the prefix choose the radix, so "16" and "0x10" both give 16. A trailing
            // newline is accepted, and text that is no number or does not fit returns an error
            // without calling the callback.
            ret = kstrtoull(buf, 0, &v);
            if (!ret)
                ret = cft->write_u64(css, cft, v);
        } else if (cft->write_s64) {
            long long v;
            ret = kstrtoll(buf, 0, &v);
            if (!ret)
                ret = cft->write_s64(css, cft, v);
        } else if (cft->trigger) {
            // The text written is ignored. The write itself is the event, and private_ tells the
            // callback which file it came from.
            ret = cft->trigger(css, (unsigned int)cft->private_);
        } else {
            ret = -EINVAL;
        }
    }
    kfree(buf);
    // A callback returns 0 for success, which is reported as the whole write consumed; a nonzero
    // result goes back to the writer as it is.
    return ret ? ret : (ssize_t)nbytes;
}

const struct file_operations cgroup_file_operations = {
    .llseek = generic_file_llseek,
    .read = seq_read,
    .write = cgroup_file_write,
    .open = cgroup_file_open,
    .release = cgroup_file_release,
};

} // extern "C"

// ---- Extended attributes ----------------------------------------------------

namespace {

// A directory's attributes live in its cgroup and a file's in its cfent, so they last as long as
// the object the dentry stands for.
struct simple_xattrs *d_xattrs(struct dentry *dentry)
{
    if (S_ISDIR(dentry->d_inode->i_mode))
        return &d_cgrp(dentry)->xattrs;
    return &d_cfe(dentry)->xattrs;
}

// 0 when the hierarchy keeps attributes and the name is one it keeps.
int xattr_check(struct dentry *dentry, const char *name)
{
    if (!(sb_root(dentry->d_sb)->flags & CGRP_ROOT_XATTR))
        return -EOPNOTSUPP;
    // strncmp is nonzero on a mismatch, so a name is refused when it has neither prefix: "user.x"
    // gets -EINVAL and "trusted.x" passes.
    if (strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) &&
        strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
        return -EINVAL;
    return 0;
}

} // namespace

extern "C" {

static int cgroup_setxattr(struct dentry *dentry, const char *name, const void *val, size_t size,
                           int flags)
{
    if (int err = xattr_check(dentry, name))
        return err;
    return simple_xattr_set(d_xattrs(dentry), name, val, size, flags);
}

static ssize_t cgroup_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
    if (int err = xattr_check(dentry, name))
        return err;
    return simple_xattr_get(d_xattrs(dentry), name, buf, size);
}

static ssize_t cgroup_listxattr(struct dentry *dentry, char *buf, size_t size)
{
    // There is no name to check when listing, so the mount flag is tested directly.
    if (!(sb_root(dentry->d_sb)->flags & CGRP_ROOT_XATTR))
        return -EOPNOTSUPP;
    return simple_xattr_list(d_xattrs(dentry), buf, size);
}

static int cgroup_removexattr(struct dentry *dentry, const char *name)
{
    if (int err = xattr_check(dentry, name))
        return err;
    return simple_xattr_remove(d_xattrs(dentry), name);
}

// ---- Directory operations ---------------------------------------------------

static int cgroup_rmdir(struct inode *unused_dir, struct dentry *dentry)
{
    // The VFS calls in with the directory's i_mutex already held, which keeps the order of i_mutex
    // before cgroup_mutex.
    mutex_lock(&cgroup_mutex);
    int ret = cgroup_destroy_locked(d_cgrp(dentry));
    mutex_unlock(&cgroup_mutex);
    return ret;
}

static int cgroup_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                         struct dentry *new_dentry)
{
    if (!S_ISDIR(old_dentry->d_inode->i_mode))
        return -ENOTDIR;
    if (new_dentry->d_inode)
        return -EEXIST;
    // A move to another directory would change the cgroup's parent; a rename changes the name
    // alone.
    if (old_dir != new_dir)
        return -EIO;
    struct cgroup *cgrp = d_cgrp(old_dentry);
    if (cgroup_sane_behavior(cgrp))
        return -EPERM;
    // The copy is made before simple_rename, so running out of memory leaves both the dentry and
    // cgrp->name as they were.
    struct cgroup_name *name = cgroup_alloc_name(new_dentry);
    if (!name)
        return -ENOMEM;
    int ret = simple_rename(old_dir, old_dentry, new_dir, new_dentry);
    if (ret) {
        kfree(name);
        return ret;
    }
    // Readers of the name hold RCU; the directory's i_mutex orders writers.
    struct cgroup_name *old_name = cgrp->name;
    rcu_assign_pointer(cgrp->name, name);
    kfree_rcu(old_name, callback_head);
    return 0;
}

const struct inode_operations cgroup_dir_inode_operations = {
    .lookup = simple_lookup,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = cgroup_rename,
    .setxattr = cgroup_setxattr,
    .getxattr = cgroup_getxattr,
    .listxattr = cgroup_listxattr,
    .removexattr = cgroup_removexattr,
};

const struct inode_operations cgroup_file_inode_operations = {
    .setxattr = cgroup_setxattr,
    .getxattr = cgroup_getxattr,
    .listxattr = cgroup_listxattr,
    .removexattr = cgroup_removexattr,
};

// Runs when a dentry lets go of its inode, which may be long after the unlink if a file is still
// open. The cgroup or cfent behind d_fsdata therefore outlives its users. A file can still look up
// its cgroup here because a dentry holds a reference on its parent.
static void cgroup_diput(struct dentry *dentry, struct inode *inode)
{
    if (S_ISDIR(inode->i_mode)) {
        cgroup_free_fn(d_cgrp(dentry));
    } else {
        struct cfent *cfe = d_cfe(dentry);
        struct cgroup *cgrp = d_cgrp(dentry->d_parent);
        // A top cgroup's files go with the super block, unlinked or not.
        WARN_ONCE(!list_empty(&cfe->node) && cgrp != &cgrp->root->top_cgroup,
                  "cfe still linked for %s\n", cfe->type->name);
        simple_xattrs_free(&cfe->xattrs);
        kfree(cfe);
    }
    iput(inode);
}

// An unreferenced dentry is dropped at once instead of staying cached, so cgroup_diput follows the
// last dput directly.
const struct dentry_operations cgroup_dops = {
    .d_delete = always_delete_dentry,
    .d_iput = cgroup_diput,
};

} // extern "C"

// ---- Mount options ----------------------------------------------------------

extern "C" {

// Caller holds cgroup_mutex (the registry and the disabled flags stay put).
// On error the texts already copied stay in opts for the caller to free.
int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts)
{
    // Zeroing comes first so that the caller can free both texts after a failure at whatever
    // token.
    memset(opts, 0, sizeof(*opts));
    bool all_ss = false, one_ss = false;
    unsigned long mask = (unsigned long)-1;
    struct cgroup_subsys *ss;
    int i;
    char *token, *o = data;
    // strsep cuts the caller's string in place. Null data yields no token and ends in the default
    // below, while an empty token, as in "xattr,,noprefix", is an error.
    while ((token = strsep(&o, ",")) != nullptr) {
        if (!*token)
            return -EINVAL;
        if (!strcmp(token, "none")) {
            opts->none = true;
            continue;
        }
        if (!strcmp(token, "all")) {
            // "all" and a named controller exclude each other in either order: this catches the
            // name that came first, and the test of all_ss in the controller loop catches the
            // reverse.
            if (one_ss)
                return -EINVAL;
            all_ss = true;
            continue;
        }
        if (!strcmp(token, "__DEVEL__sane_behavior")) {
            opts->flags |= CGRP_ROOT_SANE_BEHAVIOR;
            continue;
        }
        if (!strcmp(token, "noprefix")) {
            opts->flags |= CGRP_ROOT_NOPREFIX;
            continue;
        }
        if (!strcmp(token, "clone_children")) {
            opts->cpuset_clone_children = true;
            continue;
        }
        if (!strcmp(token, "xattr")) {
            opts->flags |= CGRP_ROOT_XATTR;
            continue;
        }
        if (!strncmp(token, "release_agent=", 14)) {
            if (opts->release_agent)
                return -EINVAL;
            // PATH_MAX - 1 characters and the terminator fit release_agent_path, as the
            // static_assert at the top ensures, so the later strlcpy calls do not shorten the path
            // further.
            opts->release_agent = kstrndup(token + 14, PATH_MAX - 1, GFP_KERNEL);
            if (!opts->release_agent)
                return -ENOMEM;
            continue;
        }
        if (!strncmp(token, "name=", 5)) {
            const char *name = token + 5;
            if (!*name)
                return -EINVAL;
            for (const char *p = name; *p; p++) {
                if (!isalnum(*p) && *p != '-' && *p != '.' && *p != '_')
                    return -EINVAL;
            }
            if (opts->name)
                return -EINVAL;
            opts->name = kstrndup(name, MAX_CGROUP_ROOT_NAMELEN - 1, GFP_KERNEL);
            if (!opts->name)
                return -ENOMEM;
            continue;
        }
        bool found = false;
        for_each_subsys(ss, i) {
            if (strcmp(token, ss->name))
                continue;
            // A disabled controller is passed over, so naming it ends in -ENOENT just like an
            // unknown word.
            if (ss->disabled)
                continue;
            if (all_ss)
                return -EINVAL;
            set_bit(i, &opts->subsys_mask);
            one_ss = true;
            found = true;
            break;
        }
        if (!found)
            return -ENOENT;
    }

    // Nothing named: every enabled controller.
    if (all_ss || (!one_ss && !opts->none && !opts->name)) {
        // If no controller is enabled the mask stays 0, and the checks at the end decide whether a
        // name makes up for it.
        for_each_subsys(ss, i) {
            if (!ss->disabled)
                set_bit(i, &opts->subsys_mask);
        }
    }

    if (opts->flags & CGRP_ROOT_SANE_BEHAVIOR) {
        pr_warn("cgroup: sane_behavior: this is still under development and its behaviors will "
                "change, proceed at your own risk\n");
        if (opts->flags & CGRP_ROOT_NOPREFIX) {
            pr_err("cgroup: sane_behavior: noprefix is not allowed\n");
            return -EINVAL;
        }
        if (opts->cpuset_clone_children) {
            pr_err("cgroup: sane_behavior: clone_children is not allowed\n");
            return -EINVAL;
        }
    }

    // "noprefix" keeps the old cpuset file names; no other controller has any.
    if (cpuset_subsys_id < CGROUP_SUBSYS_COUNT)
        mask = ~(1UL << cpuset_subsys_id);
    // Were cpuset_subsys_id 0, mask would have every bit but the lowest: a subsys_mask of 1 passes
    // with noprefix and 3 is refused. Without a cpuset controller mask keeps all its bits, and
    // noprefix is refused with any controller.
    if ((opts->flags & CGRP_ROOT_NOPREFIX) && (opts->subsys_mask & mask))
        return -EINVAL;

    // "name=x" alone passes with an empty mask and asks to join that hierarchy. "none,name=x" asks
    // for one without controllers, "none" alone is refused here, and "none,freezer" by the next
    // test.
    if (!opts->subsys_mask && !opts->name)
        return -EINVAL;
    if (opts->subsys_mask && opts->none)
        return -EINVAL;
    return 0;
}

} // extern "C"

namespace {

// kfree accepts null, so this also fits a parse that stopped half-way, and clearing the pointers
// makes a second call harmless.
void drop_parsed_options(struct cgroup_sb_opts *opts)
{
    kfree(opts->release_agent);
    kfree(opts->name);
    opts->release_agent = nullptr;
    opts->name = nullptr;
}

} // namespace

// ---- Super blocks and mounts ------------------------------------------------

namespace {

// A root for a new hierarchy when the options name controllers or "none";
// null when they only name a hierarchy to join.
struct cgroupfs_root *cgroup_root_from_opts(struct cgroup_sb_opts *opts)
{
    if (!opts->subsys_mask && !opts->none)
        return nullptr;
    auto *root = static_cast<struct cgroupfs_root *>(kzalloc(sizeof(struct cgroupfs_root),
                                                             GFP_KERNEL));
    if (!root)
        return static_cast<struct cgroupfs_root *>(ERR_PTR(-ENOMEM));
    init_cgroup_root(root);
    // Set now: cgroup_test_super matches on it before the set-up ends.
    root->subsys_mask = opts->subsys_mask;
    root->flags = opts->flags;
    if (opts->release_agent)
        strlcpy(root->release_agent_path, opts->release_agent, sizeof(root->release_agent_path));
    if (opts->name)
        strlcpy(root->name, opts->name, sizeof(root->name));
    if (opts->cpuset_clone_children)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->top_cgroup.flags);
    return root;
}

void cgroup_free_root(struct cgroupfs_root *root)
{
    if (!root)
        return;
    // An id still set would mean that cgroup_hierarchy_idr goes on pointing at the memory freed
    // below. A root that was never set up has 0 from its kzalloc.
    WARN_ON_ONCE(root->hierarchy_id);
    idr_destroy(&root->cgroup_idr);
    kfree(root);
}

// Caller holds cgroup_mutex.
int cgroup_init_root_id(struct cgroupfs_root *root)
{
    // Ids start at 2, and an end of 0 means no upper limit. Cyclic allocation moves on from the
    // last id given out, so a released number is not handed out again right away.
    int id = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 2, 0, GFP_KERNEL);
    if (id < 0)
        return id;
    root->hierarchy_id = id;
    return 0;
}

// Caller holds cgroup_mutex.
void cgroup_exit_root_id(struct cgroupfs_root *root)
{
    // Zero means that no id is held. A failed cgroup_setup_root calls this and cgroup_kill_sb
    // calls it again for the same root, so the second call must do nothing.
    if (root->hierarchy_id) {
        idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
        root->hierarchy_id = 0;
    }
}

} // namespace

extern "C" {

// Under sb_lock: must not sleep.
static int cgroup_test_super(struct super_block *sb, void *data)
{
    auto *opts = static_cast<struct cgroup_sb_opts *>(data);
    struct cgroupfs_root *root = sb_root(sb);
    if (opts->name && strcmp(opts->name, root->name))
        return 0;
    // Naming controllers, or "none", demands exactly the same set: "freezer" does not match a
    // hierarchy that has the freezer and one more. With "name=x" alone the set is not compared.
    if ((opts->subsys_mask || opts->none) && opts->subsys_mask != root->subsys_mask)
        return 0;
    return 1;
}

static int cgroup_set_super(struct super_block *sb, void *data)
{
    auto *opts = static_cast<struct cgroup_sb_opts *>(data);
    // Only a name, and no hierarchy of that name.
    if (!opts->new_root)
        return -EINVAL;
    int ret = set_anon_super(sb, nullptr);
    if (ret)
        return ret;
    // From here on the super block owns the new root, and cgroup_kill_sb frees it. cgroup_mount
    // compares this pointer with opts.new_root to tell a new super block from a joined one.
    sb->s_fs_info = opts->new_root;
    opts->new_root->sb = sb;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = CGROUP_SUPER_MAGIC;
    sb->s_op = &cgroup_ops;
    return 0;
}

} // extern "C"

namespace {

int cgroup_get_rootdir(struct super_block *sb)
{
    struct inode *inode = cgroup_new_inode(S_IFDIR | 0755, sb);
    if (!inode)
        return -ENOMEM;
    inode->i_fop = &simple_dir_operations;
    inode->i_op = &cgroup_dir_inode_operations;
    inc_nlink(inode);
    // d_make_root releases the inode itself when it fails, so the error path must not call iput.
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    // The root dentry stands for the top cgroup, which lives as long as the
    // hierarchy: only the dentries below it free what they stand for.
    sb->s_d_op = &cgroup_dops;
    return 0;
}

// A new hierarchy on a new super block: its root directory, base files,
// controllers and links. s_umount held; the super block is dropped on error.
int cgroup_setup_root(struct super_block *sb)
{
    struct cgroupfs_root *root = sb_root(sb);
    struct cgroup *root_cgrp = &root->top_cgroup;
    int ret = cgroup_get_rootdir(sb);
    if (ret)
        return ret;
    struct inode *inode = sb->s_root->d_inode;
    // The guards release the locks on every return, which a failure depends on: cgroup_mount then
    // calls deactivate_locked_super, and cgroup_kill_sb takes the same three again.
    mutex_guard gi(&inode->i_mutex);
    mutex_guard gc(&cgroup_mutex);
    mutex_guard gr(&cgroup_root_mutex);

    // The range from 0 up to but excluding 1 leaves a single choice, so the top cgroup gets id 0.
    root_cgrp->id = idr_alloc(&root->cgroup_idr, root_cgrp, 0, 1, GFP_KERNEL);
    if (root_cgrp->id < 0)
        return root_cgrp->id;
    if (root->name[0]) {
        struct cgroupfs_root *existing;
        // cgroup_test_super would have joined a hierarchy with this name and the same controllers.
        // A match here therefore means the name is taken by one with a different set.
        list_for_each_entry(existing, &cgroup_roots, root_list) {
            if (!strcmp(existing->name, root->name))
                return -EBUSY;
        }
    }
    // Only holders of cgroup_mutex add css sets: the count stays.
    LIST_HEAD(tmp_links);
    // The links are allocated ahead because they are handed out under css_set_lock, where sleeping
    // is not allowed and a failure could no longer be undone. Sets that vanish meanwhile leave
    // spare links, which are freed at the end.
    ret = allocate_cgrp_cset_links(css_set_count, &tmp_links);
    if (ret)
        return ret;
    ret = cgroup_init_root_id(root);
    if (ret) {
        free_cgrp_cset_links(&tmp_links);
        return ret;
    }
    // Both directions must be set before files are added: cgroup_add_file finds the directory
    // through cgrp->dentry, and an open file finds its cgroup through the parent's d_fsdata.
    sb->s_root->d_fsdata = root_cgrp;
    root_cgrp->dentry = sb->s_root;

    // The files belong to the hierarchy, not to whoever mounted it first.
    const struct cred *cred = override_creds(&init_cred);
    ret = cgroup_addrm_files(root_cgrp, cgroup_base_files, true);
    if (!ret)
        ret = rebind_subsystems(root, root->subsys_mask, 0);
    revert_creds(cred);
    if (ret) {
        // Some base files may not exist yet, which the removal tolerates. The root itself is not
        // freed here; that happens in cgroup_kill_sb when cgroup_mount drops the super block.
        free_cgrp_cset_links(&tmp_links);
        cgroup_addrm_files(root_cgrp, cgroup_base_files, false);
        cgroup_exit_root_id(root);
        return ret;
    }

    // Bound: nothing may fail from here on.
    list_add(&root->root_list, &cgroup_roots);
    cgroup_root_count++;
    write_lock(&css_set_lock);
    // Linking the existing css sets to the top cgroup is what places the tasks that are already
    // running in the new hierarchy.
    for (unsigned int i = 0; i < ARRAY_SIZE(css_set_table); i++) {
        struct css_set *cset;
        hlist_for_each_entry(cset, &css_set_table[i], hlist)
            link_css_set(&tmp_links, cset, root_cgrp);
    }
    write_unlock(&css_set_lock);
    free_cgrp_cset_links(&tmp_links);
    BUG_ON(!list_empty(&root_cgrp->children));
    BUG_ON(root->number_of_cgroups != 1);
    return 0;
}

} // namespace

extern "C" {

static struct dentry *cgroup_mount(struct file_system_type *fs_type, int flags,
                                   const char *unused_dev_name, void *data)
{
    struct cgroup_sb_opts opts;
    int ret;
    {
        // cgroup_mutex is held for the parse alone. cgroup_setup_root takes it again inside the
        // directory's i_mutex, so keeping it across sget would deadlock.
        mutex_guard g(&cgroup_mutex);
        ret = parse_cgroupfs_options(static_cast<char *>(data), &opts);
    }
    if (ret)
        goto out_err;
    {
        struct cgroupfs_root *new_root = cgroup_root_from_opts(&opts);
        if (IS_ERR(new_root)) {
            ret = (int)PTR_ERR(new_root);
            goto out_err;
        }
        opts.new_root = new_root;
    }
    {
        struct super_block *sb = sget(fs_type, cgroup_test_super, cgroup_set_super, 0, &opts);
        if (IS_ERR(sb)) {
            ret = (int)PTR_ERR(sb);
            // No super block took the new root, so it is freed by hand. After a failed
            // cgroup_setup_root, deactivate_locked_super does that through cgroup_kill_sb, and a
            // second free here would be wrong.
            cgroup_free_root(opts.new_root);
            goto out_err;
        }
        struct cgroupfs_root *root = sb_root(sb);
        if (root == opts.new_root) {
            BUG_ON(sb->s_root);
            ret = cgroup_setup_root(sb);
            if (ret) {
                deactivate_locked_super(sb);
                goto out_err;
            }
        } else {
            cgroup_free_root(opts.new_root);
            // XOR leaves the flags that differ: an existing xattr against a requested
            // xattr,noprefix leaves noprefix. Such a difference draws a warning and the existing
            // flags stay in force, unless either side has sane_behavior, which makes it an error.
            if ((root->flags ^ opts.flags) & CGRP_ROOT_OPTION_MASK) {
                if ((root->flags | opts.flags) & CGRP_ROOT_SANE_BEHAVIOR) {
                    pr_err("cgroup: sane_behavior: new mount options should match the existing "
                           "superblock\n");
                    ret = -EINVAL;
                    deactivate_locked_super(sb);
                    goto out_err;
                }
                pr_warn("cgroup: new mount options do not match the existing superblock, will be "
                        "ignored\n");
            }
        }
        drop_parsed_options(&opts);
        // The caller gets its own reference to the root dentry, with s_umount still held from
        // sget, as the VFS expects of a mount callback.
        return dget(sb->s_root);
    }
out_err:
    drop_parsed_options(&opts);
    return static_cast<struct dentry *>(ERR_PTR(ret));
}

static void cgroup_kill_sb(struct super_block *sb)
{
    struct cgroupfs_root *root = sb_root(sb);
    struct cgroup *cgrp = &root->top_cgroup;
    BUG_ON(root->number_of_cgroups != 1);
    BUG_ON(!list_empty(&cgrp->children));
    // A set-up that failed early has no root directory yet.
    struct inode *dir = sb->s_root ? sb->s_root->d_inode : nullptr;
    if (dir)
        mutex_lock(&dir->i_mutex);
    {
        mutex_guard gc(&cgroup_mutex);
        mutex_guard gr(&cgroup_root_mutex);
        // subsys_mask is filled in before anything is bound, so the mask cannot tell whether there
        // is something to unbind after a failed set-up; the flag does.
        if (root->flags & CGRP_ROOT_SUBSYS_BOUND) {
            int ret = rebind_subsystems(root, 0, root->subsys_mask);
            BUG_ON(ret);
        }
        write_lock(&css_set_lock);
        struct cgrp_cset_link *link, *tmp;
        // A link sits on two lists, the cgroup's and the css set's, and must leave both before it
        // is freed. The safe variant fetches the next entry before this one goes.
        list_for_each_entry_safe(link, tmp, &cgrp->cset_links, cset_link) {
            list_del(&link->cset_link);
            list_del(&link->cgrp_link);
            kfree(link);
        }
        write_unlock(&css_set_lock);
        // The root joins cgroup_roots in the last stage of cgroup_setup_root, together with the
        // count, so an empty list node means that neither needs undoing.
        if (!list_empty(&root->root_list)) {
            list_del(&root->root_list);
            cgroup_root_count--;
        }
        cgroup_exit_root_id(root);
    }
    if (dir)
        mutex_unlock(&dir->i_mutex);
    simple_xattrs_free(&cgrp->xattrs);
    // This drops the remaining file dentries, and cgroup_diput reads the top cgroup and its root
    // for them, so the root may be freed only afterwards.
    kill_litter_super(sb);
    // The top cgroup's id lists are pending destruction on a timer that
    // would otherwise fire on the freed root.
    cgroup_pidlist_destroy_all(cgrp);
    cgroup_free_root(root);
}

static int cgroup_remount(struct super_block *sb, int *flags, char *data)
{
    struct cgroupfs_root *root = sb_root(sb);
    if (root->flags & CGRP_ROOT_SANE_BEHAVIOR) {
        pr_err("cgroup: sane_behavior: remount is not allowed\n");
        return -EINVAL;
    }
    struct cgroup_sb_opts opts;
    int ret;
    {
        mutex_guard gi(&sb->s_root->d_inode->i_mutex);
        mutex_guard gc(&cgroup_mutex);
        mutex_guard gr(&cgroup_root_mutex);
        // The parser's defaults apply here too: a remount that names no controller, no name and no
        // "none" asks for every enabled controller, not for the present set.
        ret = parse_cgroupfs_options(data, &opts);
        if (ret)
            goto out;
        if (opts.subsys_mask != root->subsys_mask || opts.release_agent)
            pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n",
                    task_tgid_nr(current), current->comm);
        if (((opts.flags ^ root->flags) & CGRP_ROOT_OPTION_MASK) ||
            (opts.name && strcmp(opts.name, root->name))) {
            pr_err("cgroup: option or name mismatch, new: 0x%lx \"%s\", old: 0x%lx \"%s\"\n",
                   opts.flags & CGRP_ROOT_OPTION_MASK, opts.name ? opts.name : "",
                   root->flags & CGRP_ROOT_OPTION_MASK, root->name);
            ret = -EINVAL;
            goto out;
        }
        // The count includes the top cgroup, so more than 1 means that there are cgroups below it,
        // and the set of controllers can no longer change.
        if (root->number_of_cgroups > 1) {
            ret = -EBUSY;
            goto out;
        }
        // The two masks are the differences between the sets. Going from binary 0110 to 0011 adds
        // 0001 and removes 0100, while the shared 0010 is left untouched.
        ret = rebind_subsystems(root, opts.subsys_mask & ~root->subsys_mask,
                                root->subsys_mask & ~opts.subsys_mask);
        // Copied after the rebind has succeeded, so a refused remount keeps the old path.
        if (!ret && opts.release_agent)
            strlcpy(root->release_agent_path, opts.release_agent,
                    sizeof(root->release_agent_path));
out:;
    }
    drop_parsed_options(&opts);
    return ret;
}

static int cgroup_show_options(struct seq_file *seq, struct dentry *dentry)
{
    struct cgroupfs_root *root = sb_root(dentry->d_sb);
    // cgroup_remount changes the controllers and the release agent path under this mutex, so the
    // line printed does not mix old and new settings.
    mutex_guard g(&cgroup_root_mutex);
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys(ss, i) {
        // The comma comes first because these words are appended to the generic mount options the
        // VFS has already printed.
        if (test_bit(i, &root->subsys_mask))
            seq_printf(seq, ",%s", ss->name);
    }
    if (root->flags & CGRP_ROOT_SANE_BEHAVIOR)
        seq_puts(seq, ",sane_behavior");
    if (root->flags & CGRP_ROOT_NOPREFIX)
        seq_puts(seq, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR)
        seq_puts(seq, ",xattr");
    if (root->release_agent_path[0])
        seq_printf(seq, ",release_agent=%s", root->release_agent_path);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->top_cgroup.flags))
        seq_puts(seq, ",clone_children");
    if (root->name[0])
        seq_printf(seq, ",name=%s", root->name);
    return 0;
}

// generic_delete_inode has an inode discarded with its last reference instead of cached; there is
// no backing store to read it from again.
const struct super_operations cgroup_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .remount_fs = cgroup_remount,
    .show_options = cgroup_show_options,
};

struct file_system_type cgroup_fs_type = {
    .name = "cgroup",
    .mount = cgroup_mount,
    .kill_sb = cgroup_kill_sb,
};

} // extern "C"
