// Event dispatch: which groups see an event on an inode or through a
// mount, forwarding of child events to a directory that watches its
// children, and the clean-up when inodes and mounts go away.
#include <tovra/fsnotify.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/export.h>
#include <tovra/rculist.h>
#include <tovra/string.h>
#include "../mount.h"

extern "C" {

struct srcu_struct fsnotify_mark_srcu;
atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

u32 fsnotify_get_cookie(void)
{
    return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}
EXPORT_SYMBOL_GPL(fsnotify_get_cookie);

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
    fsnotify_clear_marks_by_mount(mnt);
}

void __fsnotify_inode_delete(struct inode *inode)
{
    fsnotify_clear_marks_by_inode(inode);
}
EXPORT_SYMBOL_GPL(__fsnotify_inode_delete);

void __fsnotify_update_child_dentry_flags(struct inode *inode)
{
    if (!S_ISDIR(inode->i_mode))
        return;
    spin_guard g(&inode->i_lock);
    // Decided under the lock the mask is recomputed under: an answer taken
    // before it could land after a newer one and leave the children
    // unflagged while the directory watches them.
    bool watched = fsnotify_inode_watches_children(inode);
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        spin_lock(&alias->d_lock);
        struct dentry *child;
        list_for_each_entry(child, &alias->d_subdirs, d_u.d_child) {
            if (!child->d_inode)
                continue;
            spin_lock_nested(&child->d_lock, DENTRY_D_LOCK_NESTED);
            if (watched)
                child->d_flags |= DCACHE_PARENT_WATCHED;
            else
                child->d_flags &= ~DCACHE_PARENT_WATCHED;
            spin_unlock(&child->d_lock);
        }
        spin_unlock(&alias->d_lock);
    }
}

int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask)
{
    if (!dentry)
        dentry = path->dentry;
    if (!(dentry->d_flags & DCACHE_PARENT_WATCHED))
        return 0;
    struct dentry *parent = dget_parent(dentry);
    struct inode *p_inode = parent->d_inode;
    int ret = 0;
    if (unlikely(!p_inode || !fsnotify_inode_watches_children(p_inode))) {
        if (p_inode)
            __fsnotify_update_child_dentry_flags(p_inode);
    } else if (p_inode->i_fsnotify_mask & mask) {
        // A rename may replace the name while the event travels: a copy.
        unsigned char name[256];
        spin_lock(&dentry->d_lock);
        size_t len = min_t(size_t, dentry->d_name.len, sizeof(name) - 1);
        memcpy(name, dentry->d_name.name, len);
        spin_unlock(&dentry->d_lock);
        name[len] = 0;
        mask |= FSN_ON_CHILD;
        if (path)
            ret = fsnotify(p_inode, mask, path, FSNOTIFY_EVENT_PATH, name, 0);
        else
            ret = fsnotify(p_inode, mask, dentry->d_inode, FSNOTIFY_EVENT_INODE, name, 0);
    }
    dput(parent);
    return ret;
}
EXPORT_SYMBOL_GPL(__fsnotify_parent);

void fsnotify_unmount_inodes(struct list_head *list)
{
    struct inode *inode, *next_i, *need_iput = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next_i, list, i_sb_list) {
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
            !atomic_read(&inode->i_count)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        // The previous step may already hold this one for us.
        struct inode *need_iput_tmp = need_iput;
        need_iput = nullptr;
        if (inode != need_iput_tmp)
            __iget(inode);
        else
            need_iput_tmp = nullptr;
        spin_unlock(&inode->i_lock);
        // Hold the next inode so that it stays on the list while unlocked.
        if (&next_i->i_sb_list != list) {
            spin_lock(&next_i->i_lock);
            if (atomic_read(&next_i->i_count) &&
                !(next_i->i_state & (I_FREEING | I_WILL_FREE))) {
                __iget(next_i);
                need_iput = next_i;
            }
            spin_unlock(&next_i->i_lock);
        }
        spin_unlock(&inode_sb_list_lock);
        if (need_iput_tmp)
            iput(need_iput_tmp);
        fsnotify(inode, FSN_UNMOUNT, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
        __fsnotify_inode_delete(inode);
        iput(inode);
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (need_iput)
        iput(need_iput);
}

// Negative: a is met first in an object's mark list.
static int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
    if (a == b)
        return 0;
    if (a->priority != b->priority)
        return a->priority > b->priority ? -1 : 1;
    return (unsigned long)a > (unsigned long)b ? -1 : 1;
}

static int send_to_group(struct inode *to_tell, struct fsnotify_mark *inode_mark,
                         struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_is,
                         const unsigned char *file_name, u32 cookie)
{
    if (mask & FSN_MODIFY) {
        if (inode_mark && !(inode_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
            WRITE_ONCE(inode_mark->ignored_mask, 0u);
        if (vfsmount_mark && !(vfsmount_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
            WRITE_ONCE(vfsmount_mark->ignored_mask, 0u);
    }
    u32 test = mask & ~FSN_ON_CHILD;
    u32 inode_test = 0, vfsmount_test = 0;
    struct fsnotify_group *group = nullptr;
    if (inode_mark) {
        group = inode_mark->group;
        inode_test = test & READ_ONCE(inode_mark->mask) & ~READ_ONCE(inode_mark->ignored_mask);
    }
    if (vfsmount_mark) {
        group = vfsmount_mark->group;
        vfsmount_test = test & READ_ONCE(vfsmount_mark->mask) &
                        ~READ_ONCE(vfsmount_mark->ignored_mask);
        // An inode's ignore wins over the mount's interest.
        if (inode_mark)
            vfsmount_test &= ~READ_ONCE(inode_mark->ignored_mask);
    }
    if (!inode_test && !vfsmount_test)
        return 0;
    return group->ops->handle_event(group, to_tell, inode_mark, vfsmount_mark, mask, data,
                                    data_is, file_name, cookie);
}

static struct fsnotify_mark *mark_of_inode_node(struct hlist_node *n)
{
    return n ? hlist_entry(n, struct fsnotify_mark, i.i_list) : nullptr;
}

static struct fsnotify_mark *mark_of_mount_node(struct hlist_node *n)
{
    return n ? hlist_entry(n, struct fsnotify_mark, m.m_list) : nullptr;
}

atomic_t fsnotify_mount_marks;

int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is,
             const unsigned char *file_name, u32 cookie)
{
    struct mount *mnt = nullptr;
    if (data_is == FSNOTIFY_EVENT_PATH)
        mnt = real_mount(((struct path *)data)->mnt);
    // Nobody watches: no mark to send to, and none whose ignored mask a
    // change would clear. A mark added meanwhile misses an event that
    // happened before it.
    if (!READ_ONCE(to_tell->i_fsnotify_marks.first) &&
        (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks.first)))
        return 0;
    u32 test_mask = mask & ~FSN_ON_CHILD;
    bool inode_wants = (to_tell->i_fsnotify_mask & test_mask) != 0;
    bool mount_wants = mnt && (mnt->mnt_fsnotify_mask & test_mask);
    if (!(mask & FSN_MODIFY) && !inode_wants && !mount_wants)
        return 0;

    struct hlist_node *inode_node = nullptr, *vfsmount_node = nullptr;
    int ret = 0;
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    if ((mask & FSN_MODIFY) || inode_wants)
        inode_node = srcu_dereference(to_tell->i_fsnotify_marks.first, &fsnotify_mark_srcu);
    if (mnt && ((mask & FSN_MODIFY) || mount_wants)) {
        vfsmount_node = srcu_dereference(mnt->mnt_fsnotify_marks.first, &fsnotify_mark_srcu);
        inode_node = srcu_dereference(to_tell->i_fsnotify_marks.first, &fsnotify_mark_srcu);
    }
    while (inode_node || vfsmount_node) {
        struct fsnotify_mark *inode_mark = mark_of_inode_node(inode_node);
        struct fsnotify_mark *vfsmount_mark = mark_of_mount_node(vfsmount_node);
        if (inode_mark && vfsmount_mark) {
            int cmp = fsnotify_compare_groups(inode_mark->group, vfsmount_mark->group);
            if (cmp > 0)
                inode_mark = nullptr;
            else if (cmp < 0)
                vfsmount_mark = nullptr;
        }
        ret = send_to_group(to_tell, inode_mark, vfsmount_mark, mask, data, data_is, file_name,
                            cookie);
        if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
            break;
        ret = 0;
        if (inode_mark)
            inode_node = srcu_dereference(inode_node->next, &fsnotify_mark_srcu);
        if (vfsmount_mark)
            vfsmount_node = srcu_dereference(vfsmount_node->next, &fsnotify_mark_srcu);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return ret;
}
EXPORT_SYMBOL_GPL(fsnotify);

static int __init fsnotify_init(void)
{
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    return 0;
}
core_initcall(fsnotify_init);

} // extern "C"
