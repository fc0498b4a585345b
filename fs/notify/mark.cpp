// Marks: a group's interest in one inode or mount. Object lists are read
// without locks inside fsnotify_mark_srcu sections; a destroyed mark is
// unlinked at once and freed by the "fsnotify_mark" thread after a grace
// period, so that no dispatch still walks over it.
#include <tovra/fsnotify.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kthread.h>
#include <tovra/panic.h>
#include <tovra/export.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include "../mount.h"

extern "C" {

// Marks waiting for their grace period, and the thread that frees them.
DEFINE_SPINLOCK(destroy_lock);
// Filled by fsnotify_queue_for_destroy and emptied as a whole by the thread. Each entry carries
// the one reference that stood for the object's and the group's lists.
LIST_HEAD(destroy_list);
DECLARE_WAIT_QUEUE_HEAD(destroy_waitq);

// Leaves the mark with one reference, the creator's. It wipes the whole mark, so a mask must be
// set afterwards. The list heads need real initialisation, because list_empty on a zeroed head
// would report an entry.
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *))
{
    memset(mark, 0, sizeof(*mark));
    spin_lock_init(&mark->lock);
    atomic_set(&mark->refcnt, 1);
    INIT_LIST_HEAD(&mark->g_list);
    INIT_LIST_HEAD(&mark->destroy_list);
    INIT_LIST_HEAD(&mark->i.free_i_list);   // the same place as m.free_m_list
    mark->free_mark = free_mark;
}
EXPORT_SYMBOL_GPL(fsnotify_init_mark);

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
    atomic_inc(&mark->refcnt);
}

// The last put releases the mark's group reference and hands the memory to free_mark, so the
// caller must not touch the mark afterwards unless it holds another reference.
void fsnotify_put_mark(struct fsnotify_mark *mark)
{
    if (!atomic_dec_and_test(&mark->refcnt))
        return;
    if (mark->group)
        fsnotify_put_group(mark->group);
    mark->free_mark(mark);
}
EXPORT_SYMBOL_GPL(fsnotify_put_mark);

// Object lock held.
static u32 fsnotify_recalc_mask(struct hlist_head *head, size_t link_offset)
{
    // link_offset lets one loop serve both kinds of list: subtracting it from a node gives the
    // mark around it. Masks 0x2 and 0x100 combine to 0x102; an empty list gives 0.
    u32 mask = 0;
    for (struct hlist_node *n = head->first; n; n = n->next)
        mask |= ((struct fsnotify_mark *)((char *)n - link_offset))->mask;
    return mask;
}

static u32 recalc_inode_mask_locked(struct inode *inode)
{
    return fsnotify_recalc_mask(&inode->i_fsnotify_marks, offsetof(struct fsnotify_mark, i.i_list));
}

static u32 recalc_mount_mask_locked(struct mount *m)
{
    return fsnotify_recalc_mask(&m->mnt_fsnotify_marks, offsetof(struct fsnotify_mark, m.m_list));
}

// Reads the marks and stores the result under one hold of i_lock, so a concurrent add or removal
// cannot be overwritten by a stale sum.
void fsnotify_recalc_inode_mask(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    inode->i_fsnotify_mask = recalc_inode_mask_locked(inode);
    spin_unlock(&inode->i_lock);
    __fsnotify_update_child_dentry_flags(inode);
}
EXPORT_SYMBOL_GPL(fsnotify_recalc_inode_mask);

// The d_lock of the mount's root dentry guards the mount's marks, as i_lock does for an inode's.
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt)
{
    struct mount *m = real_mount(mnt);
    spin_guard g(&mnt->mnt_root->d_lock);
    m->mnt_fsnotify_mask = recalc_mount_mask_locked(m);
}

// mark->lock held. The object's combined mask is left alone, so whoever changes an attached mark
// must recompute it, as inotify_update_existing_watch does.
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
    mark->mask = mask;
    // A mark that wants events keeps its inode in memory.
    if ((mark->flags & MARK_FLAG_INODE) && mask && mark->i.inode &&
        !(mark->flags & MARK_FLAG_OBJECT_PINNED)) {
        // igrab fails for an inode already being freed. The flag then stays clear, so destruction
        // does not put a reference that was not taken.
        if (igrab(mark->i.inode))
            mark->flags |= MARK_FLAG_OBJECT_PINNED;
    }
}
EXPORT_SYMBOL_GPL(fsnotify_set_mark_mask_locked);

void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
    mark->ignored_mask = mask;
}

// Position in an object's list: priority first, then the larger group.
static bool fsnotify_mark_goes_before(struct fsnotify_group *a, struct fsnotify_group *b)
{
    // A group of priority 2 comes before one of priority 1. Equal priorities fall back to the
    // group address, which gives every object's list the same order.
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return (unsigned long)a > (unsigned long)b;
}

// Object lock held. Inserts mark into head in group order.
static int fsnotify_insert_mark(struct hlist_head *head, struct fsnotify_mark *mark,
                                struct hlist_node *link, size_t link_offset, int allow_dups)
{
    struct hlist_node *last = nullptr;
    for (struct hlist_node *n = head->first; n; n = n->next) {
        auto *lmark = (struct fsnotify_mark *)((char *)n - link_offset);
        last = n;
        // Tested before the order: a mark of the same group sits just where this one would go, so
        // the walk meets it before inserting.
        if (lmark->group == mark->group && !allow_dups)
            return -EEXIST;
        if (fsnotify_mark_goes_before(lmark->group, mark->group))
            continue;
        hlist_add_before_rcu(link, n);
        return 0;
    }
    // All entries go before this mark, so it is appended, or starts an empty list.
    if (last)
        hlist_add_behind_rcu(link, last);
    else
        hlist_add_head_rcu(link, head);
    return 0;
}

static int fsnotify_add_inode_mark(struct fsnotify_mark *mark, struct inode *inode,
                                   int allow_dups)
{
    mark->flags |= MARK_FLAG_INODE;
    spin_guard g(&inode->i_lock);
    // Set before insertion, so a reader that finds the mark in the list also finds its inode;
    // cleared again if insertion is refused.
    mark->i.inode = inode;
    int ret = fsnotify_insert_mark(&inode->i_fsnotify_marks, mark, &mark->i.i_list,
                                   offsetof(struct fsnotify_mark, i.i_list), allow_dups);
    if (ret)
        mark->i.inode = nullptr;
    inode->i_fsnotify_mask = recalc_inode_mask_locked(inode);
    return ret;
}

// Differs from the inode case in its lock and in fsnotify_mount_marks, which rises only on success
// and is lowered by fsnotify_detach_object.
static int fsnotify_add_vfsmount_mark(struct fsnotify_mark *mark, struct vfsmount *mnt,
                                      int allow_dups)
{
    struct mount *m = real_mount(mnt);
    mark->flags |= MARK_FLAG_VFSMOUNT;
    spin_guard g(&mnt->mnt_root->d_lock);
    mark->m.mnt = mnt;
    int ret = fsnotify_insert_mark(&m->mnt_fsnotify_marks, mark, &mark->m.m_list,
                                   offsetof(struct fsnotify_mark, m.m_list), allow_dups);
    if (ret)
        mark->m.mnt = nullptr;
    else
        atomic_inc(&fsnotify_mount_marks);
    m->mnt_fsnotify_mask = recalc_mount_mask_locked(m);
    return ret;
}

// Takes over one reference from the caller; the thread puts it after the grace period.
static void fsnotify_queue_for_destroy(struct fsnotify_mark *mark)
{
    spin_lock(&destroy_lock);
    list_add(&mark->destroy_list, &destroy_list);
    spin_unlock(&destroy_lock);
    wake_up(&destroy_waitq);
}

// group->mark_mutex held. Attaches the mark to the group and to exactly one object, an inode or a
// mount. Locks nest as mark_mutex, mark->lock, then i_lock or d_lock. On -EEXIST the mark is off
// both lists again, and the caller still has its own reference to put.
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
                             struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
    BUG_ON(!inode == !mnt);
    spin_lock(&mark->lock);
    mark->flags |= MARK_FLAG_ALIVE;
    fsnotify_get_group(group);
    mark->group = group;
    list_add(&mark->g_list, &group->marks_list);
    atomic_inc(&group->num_marks);
    fsnotify_get_mark(mark);    // the object's and the group's lists
    int ret = inode ? fsnotify_add_inode_mark(mark, inode, allow_dups)
                    : fsnotify_add_vfsmount_mark(mark, mnt, allow_dups);
    if (ret) {
        mark->flags &= ~MARK_FLAG_ALIVE;
        list_del_init(&mark->g_list);
        // Cleared because the group reference is put just below; otherwise the last
        // fsnotify_put_mark would put it a second time.
        mark->group = nullptr;
        atomic_dec(&group->num_marks);
        spin_unlock(&mark->lock);
        fsnotify_put_group(group);
        fsnotify_queue_for_destroy(mark);
        return ret;
    }
    // The mask may have been stored before the mark had an inode, as in inotify_new_watch. Setting
    // it again, with the flag and i.inode in place, takes the inode pin.
    fsnotify_set_mark_mask_locked(mark, mark->mask);
    spin_unlock(&mark->lock);
    if (inode)
        __fsnotify_update_child_dentry_flags(inode);
    return 0;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group,
                      struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
    mutex_guard g(&group->mark_mutex);
    return fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
}
EXPORT_SYMBOL_GPL(fsnotify_add_mark);

// Mark lock held: unlinks from the object and recomputes its mask.
static void fsnotify_detach_object(struct fsnotify_mark *mark)
{
    if (mark->flags & MARK_FLAG_INODE) {
        struct inode *inode = mark->i.inode;
        if (!inode)
            return;
        spin_guard g(&inode->i_lock);
        // The removed node keeps its next pointer, so a reader standing on it can still walk on.
        hlist_del_init_rcu(&mark->i.i_list);
        mark->i.inode = nullptr;
        inode->i_fsnotify_mask = recalc_inode_mask_locked(inode);
    } else if (mark->flags & MARK_FLAG_VFSMOUNT) {
        struct vfsmount *mnt = mark->m.mnt;
        if (!mnt)
            return;
        struct mount *m = real_mount(mnt);
        spin_guard g(&mnt->mnt_root->d_lock);
        hlist_del_init_rcu(&mark->m.m_list);
        mark->m.mnt = nullptr;
        atomic_dec(&fsnotify_mount_marks);
        m->mnt_fsnotify_mask = recalc_mount_mask_locked(m);
    }
}

// mark_mutex held on entry and return, but released in between for a live mark, so a walk over
// marks_list must restart afterwards. The caller needs its own reference: once the mark is queued,
// the thread may put the lists' one while freeing_mark still runs.
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
    spin_lock(&mark->lock);
    // The flag is cleared under mark->lock, so of several callers just one does the teardown.
    if (!(mark->flags & MARK_FLAG_ALIVE)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~MARK_FLAG_ALIVE;
    struct inode *pinned = nullptr;
    if ((mark->flags & (MARK_FLAG_INODE | MARK_FLAG_OBJECT_PINNED)) ==
        (MARK_FLAG_INODE | MARK_FLAG_OBJECT_PINNED)) {
        // Saved first, because fsnotify_detach_object clears i.inode.
        pinned = mark->i.inode;
        mark->flags &= ~MARK_FLAG_OBJECT_PINNED;
    }
    fsnotify_detach_object(mark);
    list_del_init(&mark->g_list);
    spin_unlock(&mark->lock);
    // iput may drop the last reference and sleep while evicting the inode, so it has to wait until
    // the spinlock is released.
    if (pinned)
        iput(pinned);

    mutex_unlock(&group->mark_mutex);
    fsnotify_queue_for_destroy(mark);
    // Runs without mark_mutex, so the hook must not rely on it.
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
    atomic_dec(&group->num_marks);
    mutex_lock(&group->mark_mutex);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
    mutex_guard g(&group->mark_mutex);
    fsnotify_destroy_mark_locked(mark, group);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_mark);

static struct fsnotify_mark *find_group_mark(struct hlist_head *head, size_t link_offset,
                                             struct fsnotify_group *group)
{
    for (struct hlist_node *n = head->first; n; n = n->next) {
        auto *mark = (struct fsnotify_mark *)((char *)n - link_offset);
        if (mark->group == group) {
            // Taken while the object lock still keeps the mark in the list; the caller must put
            // it.
            fsnotify_get_mark(mark);
            return mark;
        }
    }
    return nullptr;
}

struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode)
{
    spin_guard g(&inode->i_lock);
    return find_group_mark(&inode->i_fsnotify_marks, offsetof(struct fsnotify_mark, i.i_list),
                           group);
}
EXPORT_SYMBOL_GPL(fsnotify_find_inode_mark);

struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
                                                  struct vfsmount *mnt)
{
    spin_guard g(&mnt->mnt_root->d_lock);
    return find_group_mark(&real_mount(mnt)->mnt_fsnotify_marks,
                           offsetof(struct fsnotify_mark, m.m_list), group);
}

// Takes a group reference of its own for new_mark. Flags are not copied, and new_mark is put on no
// list.
void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old)
{
    fsnotify_get_group(old->group);
    new_mark->group = old->group;
    if (old->flags & MARK_FLAG_INODE)
        new_mark->i.inode = old->i.inode;
    else
        new_mark->m.mnt = old->m.mnt;
    new_mark->mask = old->mask;
    new_mark->free_mark = old->free_mark;
}

void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags)
{
    // Destroying drops mark_mutex in its middle: start over after each.
    for (;;) {
        mutex_lock(&group->mark_mutex);
        struct fsnotify_mark *mark, *found = nullptr;
        list_for_each_entry(mark, &group->marks_list, g_list) {
            if (mark->flags & flags) {
                found = mark;
                break;
            }
        }
        if (!found) {
            mutex_unlock(&group->mark_mutex);
            return;
        }
        // Keeps the mark alive through the stretch where the mutex is released.
        fsnotify_get_mark(found);
        fsnotify_destroy_mark_locked(found, group);
        mutex_unlock(&group->mark_mutex);
        fsnotify_put_mark(found);
    }
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group)
{
    // Matches each listed mark, since attaching sets MARK_FLAG_ALIVE.
    fsnotify_clear_marks_by_group_flags(group, ~0u);
}

void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_INODE);
}

void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_VFSMOUNT);
}

// The marks of a private list are destroyed one by one; each came with a
// reference. A mark leaves the list only once off its object, so that a
// second clearing of the same object never collects it twice.
static void destroy_collected(struct list_head *free_list, size_t free_offset)
{
    while (!list_empty(free_list)) {
        struct list_head *l = free_list->next;
        auto *mark = (struct fsnotify_mark *)((char *)l - free_offset);
        spin_lock(&mark->lock);
        struct fsnotify_group *group = mark->group;
        // fsnotify_destroy_mark still unlocks the group's mutex at its end, so the group must
        // outlast the call.
        if (group)
            fsnotify_get_group(group);
        spin_unlock(&mark->lock);
        if (group) {
            fsnotify_destroy_mark(mark, group);
            fsnotify_put_group(group);
        }
        list_del_init(l);
        fsnotify_put_mark(mark);
    }
}

// Marks are gathered under i_lock and destroyed after it is dropped, because destruction sleeps on
// mark_mutex and takes mark->lock before i_lock.
void fsnotify_clear_marks_by_inode(struct inode *inode)
{
    LIST_HEAD(free_list);
    spin_lock(&inode->i_lock);
    struct hlist_node *n = inode->i_fsnotify_marks.first;
    while (n) {
        auto *mark = hlist_entry(n, struct fsnotify_mark, i.i_list);
        n = n->next;
        // A linked free_i_list means another clearing of this inode has already collected the
        // mark.
        if (!list_empty(&mark->i.free_i_list))
            continue;
        list_add(&mark->i.free_i_list, &free_list);
        fsnotify_get_mark(mark);
    }
    spin_unlock(&inode->i_lock);
    destroy_collected(&free_list, offsetof(struct fsnotify_mark, i.free_i_list));
}

void fsnotify_clear_marks_by_mount(struct vfsmount *mnt)
{
    LIST_HEAD(free_list);
    struct mount *m = real_mount(mnt);
    spin_lock(&mnt->mnt_root->d_lock);
    struct hlist_node *n = m->mnt_fsnotify_marks.first;
    while (n) {
        auto *mark = hlist_entry(n, struct fsnotify_mark, m.m_list);
        n = n->next;
        if (!list_empty(&mark->m.free_m_list))
            continue;
        list_add(&mark->m.free_m_list, &free_list);
        fsnotify_get_mark(mark);
    }
    spin_unlock(&mnt->mnt_root->d_lock);
    destroy_collected(&free_list, offsetof(struct fsnotify_mark, m.free_m_list));
}

static int fsnotify_mark_destroy(void *)
{
    for (;;) {
        LIST_HEAD(private_destroy_list);
        spin_lock(&destroy_lock);
        // Taking the whole batch keeps the lock short and lets one grace period serve all its
        // marks. Marks queued later wait for the next round, as this grace period may have begun
        // before they were unlinked.
        list_replace_init(&destroy_list, &private_destroy_list);
        spin_unlock(&destroy_lock);
        if (!list_empty(&private_destroy_list)) {
            synchronize_srcu(&fsnotify_mark_srcu);
            struct fsnotify_mark *mark, *next;
            // The put can free the mark, so the next entry is fetched beforehand.
            list_for_each_entry_safe(mark, next, &private_destroy_list, destroy_list) {
                list_del_init(&mark->destroy_list);
                fsnotify_put_mark(mark);
            }
        }
        // The list is tested before sleeping, so a mark queued during the batch does not wait for
        // another wake-up.
        wait_event_interruptible(destroy_waitq, !list_empty(&destroy_list));
    }
    return 0;
}

static int __init fsnotify_mark_init(void)
{
    struct task_struct *thread = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
    // Without the thread, destroyed marks would pile up unfreed, so a failed start stops the boot.
    if (IS_ERR(thread))
        panic("unable to start fsnotify mark destruction thread.");
    return 0;
}
device_initcall(fsnotify_mark_init);

} // extern "C"

// fsnotify_init_mark sets up i.free_i_list alone, while fsnotify_clear_marks_by_mount tests
// m.free_m_list. At differing offsets that test would read a head that was not initialised.
static_assert(offsetof(struct fsnotify_mark, i.free_i_list) ==
              offsetof(struct fsnotify_mark, m.free_m_list));
