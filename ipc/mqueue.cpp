// POSIX message queues: each queue is a file of the per-namespace "mqueue"
// file system holding a tree of priority nodes; senders and receivers that
// must wait hand messages over directly, and one process may ask to be told
// (signal or netlink cookie) when a message arrives in an empty queue.
#include <tovra/mqueue.h>
#include <tovra/msg.h>
#include <tovra/ipc.h>
#include <tovra/ipc_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/libfs.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/poll.h>
#include <tovra/rbtree.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/posix-timers.h>
#include <tovra/pid.h>
#include <tovra/hrtimer.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/nsproxy.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>
#include <tovra/auditsc.h>

// Implements the POSIX queue calls on top of an internal file system, one mount per IPC namespace,
// where a queue is an inode and its messages hang off that inode. Opening and unlinking go through
// the directory under its mutex; sending and receiving take the queue's own lock and either use
// the tree, hand a message straight to a sleeping peer, or sleep in wq_sleep. The global mq_lock
// covers accounting and the link from superblock to namespace. A queue's memory is charged to its
// creator at creation and refunded when the inode is evicted.
#define MQUEUE_MAGIC 0x19800202
#define DIRENT_SIZE 20
#define FILENT_SIZE 80
#define SEND 0
#define RECV 1
// A waiter starts at NONE and is moved to PENDING and then READY by the task that serves it, under
// the queue's lock.
#define STATE_NONE 0
#define STATE_PENDING 1
#define STATE_READY 2
// Ceilings for creators with CAP_SYS_RESOURCE, who are not held to the namespace's limits.
#define HARD_MSGMAX 65536
#define HARD_MSGSIZEMAX (16 * 1024 * 1024)

extern "C" {
extern const struct file_operations mqueue_file_operations;
extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct super_operations mqueue_super_ops;
}

namespace {

// One node exists for each priority that has messages queued, so finding the next message costs a
// walk over priorities and not over messages.
struct posix_msg_tree_node {
    ::rb_node rb_node;
    list_head msg_list;     // this priority's messages, oldest first
    int priority;
};

// Lives on the sleeping task's stack. For a sender, msg is the message it brings; for a receiver,
// it is filled in by the waker. Once state is READY the sleeper may return and the record is gone,
// so the waker must not touch it afterwards.
struct ext_wait_queue {
    task_struct *task;
    list_head list;
    msg_msg *msg;
    volatile int state;
};

// One queue; lock guards everything but the inode.
struct mqueue_inode_info {
    spinlock_t lock;
    inode vfs_inode;
    wait_queue_head_t wait_q;
    rb_root msg_tree;
    // At most one spare tree node, so that an insertion under the lock seldom has to allocate
    // atomically.
    posix_msg_tree_node *node_cache;
    // mq_maxmsg and mq_msgsize stay fixed after creation: eviction computes the refund from them,
    // and the send and receive calls read mq_msgsize without the lock.
    mq_attr attr;
    // The notify fields mean something only while notify_owner is set; they are not cleared when a
    // registration ends.
    sigevent notify;
    pid *notify_owner;
    user_namespace *notify_user_ns;
    user_struct *user;
    sock *notify_sock;
    sk_buff *notify_cookie;
    // Indexed by SEND and RECV.
    ext_wait_queue e_wait_q[2];
    // Message bytes plus the size of each tree node held, the spare one included. On a new queue,
    // a 100-byte send makes it 24 + 100 = 124; the receive adds a spare node (148), then frees the
    // emptied one and drops the message, leaving 24.
    unsigned long qsize;
};

} // namespace

extern "C" {

DEFINE_SPINLOCK(mq_lock);   // namespace queue counts, per-user bytes, sb->ns

} // extern "C"

namespace {
kmem_cache *mqueue_inode_cachep;

mqueue_inode_info *MQUEUE_I(inode *ino) { return container_of(ino, mqueue_inode_info, vfs_inode); }

// Takes a reference, and needs mq_lock held so that mq_clear_sbinfo cannot clear the pointer in
// between. Callers must test for null, which is what a superblock holds once its namespace has
// died.
ipc_namespace *__get_ns_from_inode(inode *ino)
{
    return get_ipc_ns((ipc_namespace *)ino->i_sb->s_fs_info);
}

ipc_namespace *get_ns_from_inode(inode *ino)
{
    spin_guard g(&mq_lock);
    return __get_ns_from_inode(ino);
}

// In 64 bits: a queue made through a mount of the file system takes the
// namespace's defaults unchecked, and their product may pass 32 bits.
u64 mq_charge(const mq_attr &a)
{
    // The worst case gives each message a priority of its own, so nodes are counted per message up
    // to MQ_PRIO_MAX. With 10 messages of 8192 bytes, the charge is 10 message headers, 10 * 24 =
    // 240 bytes of nodes and 81920 bytes of data.
    u64 mq_treesize = (u64)a.mq_maxmsg * sizeof(msg_msg) +
                      min((u64)a.mq_maxmsg, (u64)MQ_PRIO_MAX) * sizeof(posix_msg_tree_node);
    return mq_treesize + (u64)a.mq_maxmsg * (u64)a.mq_msgsize;
}

// The node size enters each user's charge, so a larger node would let fewer queues fit within the
// same RLIMIT_MSGQUEUE.
static_assert(sizeof(posix_msg_tree_node) == 24);

// Called with the lock held. It fails only when a new priority needs a node and neither the spare
// nor an atomic allocation provides one; the queue is then unchanged and the message still belongs
// to the caller.
int msg_insert(msg_msg *msg, mqueue_inode_info *info)
{
    rb_node **p = &info->msg_tree.rb_node, *parent = nullptr;
    posix_msg_tree_node *leaf;
    while (*p) {
        parent = *p;
        leaf = rb_entry(parent, posix_msg_tree_node, rb_node);
        if (leaf->priority == msg->m_type)
            goto insert_msg;
        // Lower priorities go left, so the rightmost node is the highest priority, which is where
        // msg_get looks.
        p = msg->m_type < leaf->priority ? &(*p)->rb_left : &(*p)->rb_right;
    }
    if (info->node_cache) {
        leaf = info->node_cache;
        // The spare node is already counted in qsize, so only a freshly allocated one is added.
        info->node_cache = nullptr;
    } else {
        leaf = (posix_msg_tree_node *)kmalloc(sizeof(*leaf), GFP_ATOMIC);
        if (!leaf)
            return -ENOMEM;
        info->qsize += sizeof(*leaf);
    }
    INIT_LIST_HEAD(&leaf->msg_list);
    leaf->priority = (int)msg->m_type;
    rb_link_node(&leaf->rb_node, parent, p);
    rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
    info->attr.mq_curmsgs++;
    info->qsize += msg->m_ts;
    // Adding at the tail keeps messages of equal priority in order of arrival.
    list_add_tail(&msg->m_list, &leaf->msg_list);
    return 0;
}

// Takes the oldest message of the highest priority off the queue, or returns null if it is empty.
// The lock must be held, and the caller then owns the message and must free it.
msg_msg *msg_get(mqueue_inode_info *info)
{
    for (;;) {
        rb_node *parent = rb_last(&info->msg_tree);
        if (!parent) {
            if (info->attr.mq_curmsgs) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    printk(KERN_WARNING "Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
                }
                info->attr.mq_curmsgs = 0;
            }
            return nullptr;
        }
        auto *leaf = rb_entry(parent, posix_msg_tree_node, rb_node);
        if (list_empty(&leaf->msg_list)) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_WARNING "Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
            }
            rb_erase(&leaf->rb_node, &info->msg_tree);
            if (info->node_cache) {
                info->qsize -= sizeof(*leaf);
                kfree(leaf);
            } else {
                info->node_cache = leaf;
            }
            // The empty node is gone from the tree, so the search starts again at the new
            // rightmost one.
            continue;
        }
        msg_msg *msg = list_first_entry(&leaf->msg_list, msg_msg, m_list);
        list_del(&msg->m_list);
        // A node must not stay in the tree without messages. The emptied one becomes the spare if
        // there is none, and otherwise is freed and taken off qsize.
        if (list_empty(&leaf->msg_list)) {
            rb_erase(&leaf->rb_node, &info->msg_tree);
            if (info->node_cache) {
                info->qsize -= sizeof(*leaf);
                kfree(leaf);
            } else {
                info->node_cache = leaf;
            }
        }
        info->attr.mq_curmsgs--;
        info->qsize -= msg->m_ts;
        return msg;
    }
}

} // namespace

extern "C" {

// Builds the root directory or a queue. For a queue, a null attr selects the namespace's defaults,
// each capped by its maximum: with msg_max 10 and msg_default 20, the queue holds 10 messages.
static inode *mqueue_get_inode(super_block *sb, ipc_namespace *ipc_ns, umode_t mode, mq_attr *attr)
{
    inode *ino = new_inode(sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    ino->i_ino = get_next_ino();
    ino->i_mode = mode;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_mtime = ino->i_ctime = ino->i_atime = current_kernel_time();
    if (S_ISREG(mode)) {
        mqueue_inode_info *info = MQUEUE_I(ino);
        ino->i_fop = &mqueue_file_operations;
        ino->i_size = FILENT_SIZE;
        // The slab constructor prepares only the embedded inode, and a recycled object keeps its
        // old contents. These fields must be set before the first failure exit, because eviction
        // reads them.
        spin_lock_init(&info->lock);
        init_waitqueue_head(&info->wait_q);
        INIT_LIST_HEAD(&info->e_wait_q[0].list);
        INIT_LIST_HEAD(&info->e_wait_q[1].list);
        info->notify_owner = nullptr;
        info->notify_user_ns = nullptr;
        info->qsize = 0;
        info->user = nullptr;
        info->msg_tree = RB_ROOT;
        info->node_cache = nullptr;
        memset(&info->attr, 0, sizeof(info->attr));
        info->attr.mq_maxmsg = (s32)min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
        info->attr.mq_msgsize = (s32)min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
        if (attr) {
            info->attr.mq_maxmsg = attr->mq_maxmsg;
            info->attr.mq_msgsize = attr->mq_msgsize;
        }
        u64 mq_bytes = mq_charge(info->attr);
        user_struct *u = current_user();
        spin_lock(&mq_lock);
        // The check and the charge share one hold of mq_lock; otherwise two creations by the same
        // user could each fit alone and together pass the limit.
        if ((u64)u->mq_bytes + mq_bytes > rlimit(RLIMIT_MSGQUEUE)) {
            spin_unlock(&mq_lock);
            iput(ino);      // the charge is refunded only for a charged user
            return (inode *)ERR_PTR(-EMFILE);
        }
        u->mq_bytes += (unsigned long)mq_bytes;
        spin_unlock(&mq_lock);
        // A set user marks the inode as charged, which is what eviction goes by.
        info->user = get_uid(u);
    } else if (S_ISDIR(mode)) {
        inc_nlink(ino);
        ino->i_size = 2 * DIRENT_SIZE;
        ino->i_op = &mqueue_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
    }
    return ino;
}

} // extern "C"

namespace {

int mqueue_fill_super(super_block *sb, void *data, int)
{
    auto *ns = (ipc_namespace *)sb->s_fs_info;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = MQUEUE_MAGIC;
    sb->s_op = &mqueue_super_ops;
    inode *ino = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr);
    if (IS_ERR(ino))
        return (int)PTR_ERR(ino);
    // d_make_root consumes the inode even when it fails, so there is nothing to release here.
    sb->s_root = d_make_root(ino);
    return sb->s_root ? 0 : -ENOMEM;
}

} // namespace

extern "C" {

static dentry *mqueue_mount(file_system_type *fs_type, int flags, const char *, void *data)
{
    // A kernel mount comes from mq_init_ns, which passes the new namespace as data. A user's mount
    // shows the caller's current namespace, and needs CAP_SYS_ADMIN in the user namespace that
    // owns it.
    if (!(flags & MS_KERNMOUNT)) {
        ipc_namespace *ns = current->nsproxy->ipc_ns;
        if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
            return (dentry *)ERR_PTR(-EPERM);
        data = ns;
    }
    return mount_ns(fs_type, flags, data, mqueue_fill_super);
}

} // extern "C"

namespace {

// Run by the slab when an object is first set up, not at each allocation, so it may hold only
// state that survives reuse.
void init_once(void *foo)
{
    auto *p = (mqueue_inode_info *)foo;
    inode_init_once(&p->vfs_inode);
}

} // namespace

extern "C" {

static inode *mqueue_alloc_inode(super_block *)
{
    auto *ei = (mqueue_inode_info *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);
    return ei ? &ei->vfs_inode : nullptr;
}

} // extern "C"

namespace {

void mqueue_i_callback(callback_head *head)
{
    inode *ino = container_of(head, inode, i_rcu);
    kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(ino));
}

} // namespace

extern "C" {

static void mqueue_destroy_inode(inode *ino)
{
    // Freeing waits for an RCU grace period because path lookups may still be reading the inode
    // without a reference.
    call_rcu(&ino->i_rcu, mqueue_i_callback);
}

} // extern "C"

namespace {

void remove_notification(mqueue_inode_info *info);

} // namespace

extern "C" {

static void mqueue_evict_inode(inode *ino)
{
    clear_inode(ino);
    if (S_ISDIR(ino->i_mode))
        return;
    // Null when the namespace has already died; otherwise the reference keeps it alive until its
    // queue count is lowered.
    ipc_namespace *ipc_ns = get_ns_from_inode(ino);
    mqueue_inode_info *info = MQUEUE_I(ino);
    {
        spin_guard g(&info->lock);
        while (msg_msg *msg = msg_get(info))
            free_msg(msg);
        kfree(info->node_cache);
        info->node_cache = nullptr;
        // A process sharing the owner's descriptors may close the last one:
        // the registration, and the pid, namespace and socket it holds,
        // end with the queue.
        if (info->notify_owner)
            remove_notification(info);
    }
    // An inode that failed its charge has no user. Its count is not lowered here, since
    // mqueue_create does that itself on failure.
    if (user_struct *u = info->user) {
        unsigned long mq_bytes = (unsigned long)mq_charge(info->attr);   // charged whole
        spin_lock(&mq_lock);
        u->mq_bytes -= mq_bytes;
        // A namespace already gone kept no count of this queue.
        if (ipc_ns)
            ipc_ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        free_uid(u);
    }
    if (ipc_ns)
        put_ipc_ns(ipc_ns);
}


static int mqueue_create(inode *dir, dentry *d, umode_t mode, bool)
{
    // do_create leaves the requested attributes in d_fsdata, as the create operation has no
    // argument for them. It is null when the caller gave none or the file is created through an
    // ordinary mount.
    auto *attr = (mq_attr *)d->d_fsdata;
    ipc_namespace *ipc_ns;
    {
        spin_guard g(&mq_lock);
        ipc_ns = __get_ns_from_inode(dir);
        if (!ipc_ns)
            return -EACCES;
        if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
            // put_ipc_ns may drop the last reference, and ipc_ns_put_last takes mq_lock for that,
            // so the lock is let go around it. It is taken again because the guard releases it on
            // return.
            spin_unlock(&mq_lock);
            put_ipc_ns(ipc_ns);
            spin_lock(&mq_lock);
            return -ENOSPC;
        }
        // The slot is claimed before the inode exists, so concurrent creators cannot pass the
        // limit together; a failure below gives it back.
        ipc_ns->mq_queues_count++;
    }
    inode *ino = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
    if (IS_ERR(ino)) {
        spin_lock(&mq_lock);
        ipc_ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        put_ipc_ns(ipc_ns);
        return (int)PTR_ERR(ino);
    }
    put_ipc_ns(ipc_ns);
    dir->i_size += DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = dir->i_atime = current_kernel_time();
    d_instantiate(d, ino);
    // This extra reference keeps the queue's name, and so its messages, in place while nobody has
    // it open. mqueue_unlink drops it.
    dget(d);
    return 0;
}


static int mqueue_unlink(inode *dir, dentry *d)
{
    inode *ino = d->d_inode;
    dir->i_ctime = dir->i_mtime = dir->i_atime = current_kernel_time();
    dir->i_size -= DIRENT_SIZE;
    // Only the name goes away. Tasks that still have the queue open go on using it, and it is
    // evicted after the last of them closes it.
    drop_nlink(ino);
    dput(d);
    return 0;
}


static ssize_t mqueue_read_file(file *filp, user_ptr<char> u_data, size_t count, loff_t *off)
{
    mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    char buffer[FILENT_SIZE];
    {
        spin_guard g(&info->lock);
        // The owner's pid is shown as the reader's pid namespace sees it, and the notification
        // fields read 0 when nobody is registered.
        snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n",
                 info->qsize, info->notify_owner ? info->notify.sigev_notify : 0,
                 (info->notify_owner && info->notify.sigev_notify == SIGEV_SIGNAL)
                     ? info->notify.sigev_signo : 0,
                 info->notify_owner ? pid_vnr(info->notify_owner) : 0);
    }
    buffer[sizeof(buffer) - 1] = '\0';
    // The copy to user space may fault and sleep, so it uses the local buffer after the lock is
    // released.
    ssize_t ret = simple_read_from_buffer(user_ptr<void>(u_data.addr()), count, off, buffer,
                                          strlen(buffer));
    if (ret <= 0)
        return ret;
    file_inode(filp)->i_atime = file_inode(filp)->i_ctime = current_kernel_time();
    return ret;
}

} // extern "C"

namespace {

void remove_notification(mqueue_inode_info *info)
{
    // A thread-style registration sends its cookie even when cancelled, with the last byte telling
    // removal from arrival, so the listener on the socket is not left waiting. The caller holds
    // the lock.
    if (info->notify_owner && info->notify.sigev_notify == SIGEV_THREAD) {
        info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = NOTIFY_REMOVED;
        netlink_sendskb(info->notify_sock, info->notify_cookie);
    }
    put_pid(info->notify_owner);
    if (info->notify_user_ns)
        put_user_ns(info->notify_user_ns);
    info->notify_owner = nullptr;
    info->notify_user_ns = nullptr;
}

} // namespace

extern "C" {

static int mqueue_flush_file(file *filp, fl_owner_t)
{
    mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    spin_guard g(&info->lock);
    // Flush runs at each close of a descriptor, not just the last. The owner therefore loses its
    // registration by closing any of its descriptors for this queue, even if it has others.
    if (task_tgid(current) == info->notify_owner)
        remove_notification(info);
    return 0;
}


static unsigned int mqueue_poll_file(file *filp, poll_table *poll_tab)
{
    mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    // The poller joins the wait queue before the state is read, so a message that arrives in
    // between still wakes it.
    poll_wait(filp, &info->wait_q, poll_tab);
    unsigned int retval = 0;
    spin_guard g(&info->lock);
    if (info->attr.mq_curmsgs)
        retval = POLLIN | POLLRDNORM;
    if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
        retval |= POLLOUT | POLLWRNORM;
    return retval;
}

} // extern "C"

namespace {

// Waiters run from the lowest to the highest priority; the last is served first.
void wq_add(mqueue_inode_info *info, int sr, ext_wait_queue *ewp)
{
    ewp->task = current;
    ext_wait_queue *walk;
    list_for_each_entry(walk, &info->e_wait_q[sr].list, list) {
        // A smaller static_prio is a higher priority. With waiters at 130, 120 and 110, a new one
        // at 120 goes in front of the existing 120; as service starts from the tail, the earlier
        // of the two equals is served first.
        if (walk->task->static_prio <= current->static_prio) {
            list_add_tail(&ewp->list, &walk->list);
            return;
        }
    }
    list_add_tail(&ewp->list, &info->e_wait_q[sr].list);
}

} // namespace

extern "C" {

// Entered with info->lock held; returns without it.
static int wq_sleep(mqueue_inode_info *info, int sr, ktime_t *timeout, ext_wait_queue *ewp)
{
    int retval;
    wq_add(info, sr, ewp);
    for (;;) {
        // The state is set before the lock is dropped, so a wake-up that comes before the task has
        // gone to sleep makes the schedule call return at once and is not lost.
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&info->lock);
        int time = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);
        // PENDING means the waker has chosen this task and is about to finish. Leaving now would
        // free the stack record while the waker still writes to it.
        while (ewp->state == STATE_PENDING)
            cpu_relax();
        if (ewp->state == STATE_READY) {
            retval = 0;
            goto out;
        }
        spin_lock(&info->lock);
        // A hand-over may have completed just before the lock was obtained. It is checked before
        // signal and time-out, so a message that has changed hands is not reported as a failure.
        if (ewp->state == STATE_READY) {
            retval = 0;
            goto out_unlock;
        }
        if (signal_pending_flag(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (time == 0) {
            retval = -ETIMEDOUT;
            break;
        }
    }
    // Only a waiter that gives up unlinks itself; a served one was unlinked by its waker.
    list_del(&ewp->list);
out_unlock:
    spin_unlock(&info->lock);
out:
    return retval;
}

} // extern "C"

namespace {

ext_wait_queue *wq_get_first_waiter(mqueue_inode_info *info, int sr)
{
    // The tail holds the waiter to serve first, as wq_add orders the list; a list pointing back at
    // its own head is empty.
    list_head *ptr = info->e_wait_q[sr].list.prev;
    if (ptr == &info->e_wait_q[sr].list)
        return nullptr;
    return list_entry(ptr, ext_wait_queue, list);
}

void set_cookie(sk_buff *skb, char code)
{
    skb->data[NOTIFY_COOKIE_LEN - 1] = code;
}

// A message just arrived: tell the registered process if the queue was empty.
void __do_notify(mqueue_inode_info *info)
{
    // A count of 1 after the insertion means that the queue was empty before it. A message handed
    // directly to a waiting receiver never comes here, so it leaves the registration in place.
    if (info->notify_owner && info->attr.mq_curmsgs == 1) {
        switch (info->notify.sigev_notify) {
        case SIGEV_NONE:
            break;
        case SIGEV_SIGNAL: {
            siginfo sig_i = {};
            sig_i.si_signo = info->notify.sigev_signo;
            sig_i.si_errno = 0;
            sig_i.si_code = SI_MESGQ;
            sig_i.si_value = info->notify.sigev_value;
            rcu_read_lock();
            // The sender's pid and uid are translated into the namespaces of the process being
            // told, where the sender's own numbers could mean another process or user.
            sig_i.si_pid = task_tgid_nr_ns(current, ns_of_pid(info->notify_owner));
            sig_i.si_uid = from_kuid_munged(info->notify_user_ns, current_uid());
            rcu_read_unlock();
            kill_pid_info(info->notify.sigev_signo, &sig_i, info->notify_owner);
            break;
        }
        case SIGEV_THREAD:
            set_cookie(info->notify_cookie, NOTIFY_WOKENUP);
            netlink_sendskb(info->notify_sock, info->notify_cookie);
            break;
        }
        // A registration serves once: after this message the process must register again, and
        // others may.
        put_pid(info->notify_owner);
        put_user_ns(info->notify_user_ns);
        info->notify_owner = nullptr;
        info->notify_user_ns = nullptr;
    }
    // Pollers are woken for each queued message, whether or not anybody was registered.
    wake_up(&info->wait_q);
}

// The time-out as given is kept in *ts for the audit record.
int prepare_timeout(user_ptr<const struct timespec> u_abs_timeout, ktime_t *expires,
                    struct timespec *ts)
{
    // Returns 0 with *expires filled, or a negative error with it untouched. A tv_nsec of
    // 1000000000 is refused, as it would be a whole second.
    if (copy_from_user(ts, u_abs_timeout, sizeof(*ts)))
        return -EFAULT;
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    *expires = timespec_to_ktime(*ts);
    return 0;
}

// Returns 0 if a queue of this shape may be created. The signs are tested first, because the casts
// to unsigned and the division below depend on positive values.
int mq_attr_ok(ipc_namespace *ipc_ns, mq_attr *attr)
{
    if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
        return -EINVAL;
    if (capable(CAP_SYS_RESOURCE)) {
        if (attr->mq_maxmsg > HARD_MSGMAX || attr->mq_msgsize > HARD_MSGSIZEMAX)
            return -EINVAL;
    } else if ((unsigned)attr->mq_maxmsg > ipc_ns->mq_msg_max ||
               (unsigned)attr->mq_msgsize > ipc_ns->mq_msgsize_max) {
        return -EINVAL;
    }
    // Dividing avoids the overflow being tested for. With a 32-bit unsigned long, 65536 messages
    // allow at most 65535 bytes each, although either hard limit alone would allow more.
    if ((unsigned long)attr->mq_msgsize > ULONG_MAX / (unsigned long)attr->mq_maxmsg)
        return -EOVERFLOW;
    unsigned long mq_treesize = (unsigned long)attr->mq_maxmsg * sizeof(msg_msg) +
                                min((unsigned long)attr->mq_maxmsg, (unsigned long)MQ_PRIO_MAX) *
                                    sizeof(posix_msg_tree_node);
    unsigned long total = (unsigned long)attr->mq_maxmsg * (unsigned long)attr->mq_msgsize;
    // An unsigned sum that wraps comes out smaller than either part.
    if (total + mq_treesize < total)
        return -EOVERFLOW;
    return 0;
}

// Called with the directory's mutex held and write access to the mount. Limits are checked here
// for the given attributes or the defaults; the charge to the user is made later, in
// mqueue_get_inode.
file *do_create(ipc_namespace *ipc_ns, inode *dir, path *p, int oflag, umode_t mode, mq_attr *attr)
{
    const cred *c = current_cred();
    int ret;
    mq_attr def;
    if (attr) {
        ret = mq_attr_ok(ipc_ns, attr);
        if (ret)
            return (file *)ERR_PTR(ret);
    } else {
        def = {};
        def.mq_maxmsg = (s32)min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
        def.mq_msgsize = (s32)min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
        // The defaults are checked as well, since their product can be too large even when each is
        // within its own limit.
        ret = mq_attr_ok(ipc_ns, &def);
        if (ret)
            return (file *)ERR_PTR(ret);
    }
    mode &= ~current_umask();
    p->dentry->d_fsdata = attr;
    ret = vfs_create(dir, p->dentry, (umode_t)(mode | S_IFREG), true);
    // attr is on the stack of sys_mq_open, so the dentry must not keep the pointer after the
    // creation.
    p->dentry->d_fsdata = nullptr;
    if (ret)
        return (file *)ERR_PTR(ret);
    return dentry_open(p, oflag, c);
}

file *do_open(path *p, int oflag)
{
    static const int oflag2acc[O_ACCMODE] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE };
    // Both access bits together name no valid mode, and would index past the three entries of the
    // table.
    if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
        return (file *)ERR_PTR(-EINVAL);
    if (inode_permission(p->dentry->d_inode, oflag2acc[oflag & O_ACCMODE]))
        return (file *)ERR_PTR(-EACCES);
    return dentry_open(p, oflag, current_cred());
}

// A descriptor of a queue file, or -EBADF.
struct mq_fd {
    struct fd f;
    inode *ino;
};

// On success the caller must release out->f with fdput; on failure nothing is held.
long mq_fdget(int mqdes, mq_fd *out)
{
    out->f = fdget((unsigned)mqdes);
    if (!out->f.file)
        return -EBADF;
    out->ino = file_inode(out->f.file);
    // The operations table identifies a queue: the inode of another kind of file is not embedded
    // in a mqueue_inode_info, and MQUEUE_I would yield a bad pointer for it.
    if (out->f.file->f_op != &mqueue_file_operations) {
        fdput(out->f);
        return -EBADF;
    }
    return 0;
}

// Hand-over to a waiting receiver, with preemption off so that the waiter
// never spins on a preempted waker.
void pipelined_send(mqueue_inode_info *info, msg_msg *message, ext_wait_queue *receiver)
{
    // Needs the lock held. The message never enters the tree, so neither the count nor qsize
    // changes, and the receiver now owns it.
    receiver->msg = message;
    list_del(&receiver->list);
    receiver->state = STATE_PENDING;
    wake_up_process(receiver->task);
    // The barrier makes the message and the unlinking visible before READY, at which point the
    // receiver stops waiting and uses them.
    smp_wmb();
    receiver->state = STATE_READY;
}

// Locks the queue, with a spare priority node in it if one could be had:
// the allocation may sleep, so it comes before the lock.
void lock_with_spare_node(mqueue_inode_info *info)
{
    posix_msg_tree_node *new_leaf = nullptr;
    // This look without the lock is only a hint, and the test is repeated once the lock is held.
    // The spare may have appeared meanwhile, in which case the new node is freed; if allocation
    // failed, msg_insert makes its own attempt.
    if (!info->node_cache)
        new_leaf = (posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);
    spin_lock(&info->lock);
    if (!info->node_cache && new_leaf) {
        INIT_LIST_HEAD(&new_leaf->msg_list);
        info->node_cache = new_leaf;
        info->qsize += sizeof(*new_leaf);
    } else {
        kfree(new_leaf);
    }
}

// Fills the slot a receiver has just freed with the message of the first waiting sender, so the
// caller must hold the lock and have removed a message. If no sender waits, pollers are told that
// there is room.
void pipelined_receive(mqueue_inode_info *info)
{
    ext_wait_queue *sender = wq_get_first_waiter(info, SEND);
    if (!sender) {
        wake_up_interruptible(&info->wait_q);
        return;
    }
    if (msg_insert(sender->msg, info))
        return;
    list_del(&sender->list);
    sender->state = STATE_PENDING;
    wake_up_process(sender->task);
    smp_wmb();
    sender->state = STATE_READY;
}

} // namespace

extern "C" {

const file_operations mqueue_file_operations = {
    .llseek = default_llseek,
    .read = mqueue_read_file,
    .poll = mqueue_poll_file,
    .flush = mqueue_flush_file,
};

const inode_operations mqueue_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = mqueue_create,
    .unlink = mqueue_unlink,
};

const super_operations mqueue_super_ops = {
    .alloc_inode = mqueue_alloc_inode,
    .destroy_inode = mqueue_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = mqueue_evict_inode,
    .statfs = simple_statfs,
};

static struct file_system_type mqueue_fs_type = {
    .name = "mqueue",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = mqueue_mount,
    .kill_sb = kill_litter_super,
};

// Sets the limits and mounts the file system for a new namespace. On failure mq_mnt is left null,
// which ipc_ns_put_last reads as nothing to unmount.
int mq_init_ns(struct ipc_namespace *ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = 256;
    ns->mq_msg_max = 10;
    ns->mq_msgsize_max = 8192;
    ns->mq_msg_default = 10;
    ns->mq_msgsize_default = 8192;
    ns->mq_mnt = kern_mount_data(&mqueue_fs_type, ns);
    if (IS_ERR(ns->mq_mnt)) {
        int err = (int)PTR_ERR(ns->mq_mnt);
        ns->mq_mnt = nullptr;
        return err;
    }
    return 0;
}

void mq_clear_sbinfo(struct ipc_namespace *ns)
{
    // User mounts may outlive the namespace; from now on their superblock leads to null, and
    // creating a queue through them fails with -EACCES. The caller holds mq_lock.
    ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

void mq_put_mnt(struct ipc_namespace *ns)
{
    kern_unmount(ns->mq_mnt);
}

// The namespace's last reference: under mq_lock so that code reaching the
// namespace through a superblock never revives a dying one.
bool ipc_ns_put_last(struct ipc_namespace *ns)
{
    // Returns true just for the caller that dropped the last reference, which must then dispose of
    // the namespace.
    if (!atomic_dec_and_lock(&ns->count, &mq_lock))
        return false;
    if (ns->mq_mnt)
        mq_clear_sbinfo(ns);
    spin_unlock(&mq_lock);
    // Unmounting can sleep and evicts queues, which take mq_lock themselves, so it waits until the
    // lock is released.
    if (ns->mq_mnt)
        mq_put_mnt(ns);
    return true;
}

long sys_mq_open(user_ptr<const char> u_name, int oflag, umode_t mode,
                 user_ptr<struct mq_attr> u_attr)
{
    mq_attr attr;
    if (u_attr && copy_from_user(&attr, u_attr, sizeof(attr)))
        return -EFAULT;
    audit_mq_open(oflag, mode, u_attr ? &attr : nullptr);
    filename *name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
    vfsmount *mnt = ipc_ns->mq_mnt;
    dentry *root = mnt->mnt_root;
    // The descriptor is reserved first, so that running out of them cannot leave behind a newly
    // created queue.
    long fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        putname(name);
        return fd;
    }
    // A failure here is kept and not returned at once: on a read-only mount, existing queues can
    // still be opened, and only creation reports the error.
    int ro = mnt_want_write(mnt);
    long error = 0;
    // The mutex spans lookup and creation, so two callers with O_CREAT cannot both find the name
    // free.
    mutex_lock(&root->d_inode->i_mutex);
    path p;
    p.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
    if (IS_ERR(p.dentry)) {
        error = PTR_ERR(p.dentry);
    } else {
        p.mnt = mntget(mnt);
        file *filp;
        if (oflag & O_CREAT) {
            if (p.dentry->d_inode) {
                audit_inode(name, p.dentry, 0);
                filp = (oflag & O_EXCL) ? (file *)ERR_PTR(-EEXIST) : do_open(&p, oflag);
            } else if (ro) {
                filp = (file *)ERR_PTR(ro);
            } else {
                audit_inode_parent_hidden(name, root);
                filp = do_create(ipc_ns, root->d_inode, &p, oflag, mode, u_attr ? &attr : nullptr);
            }
        } else if (!p.dentry->d_inode) {
            filp = (file *)ERR_PTR(-ENOENT);
        } else {
            audit_inode(name, p.dentry, 0);
            filp = do_open(&p, oflag);
        }
        if (IS_ERR(filp))
            error = PTR_ERR(filp);
        else
            fd_install((unsigned)fd, filp);
        path_put(&p);
    }
    if (error) {
        put_unused_fd((unsigned)fd);
        fd = error;
    }
    mutex_unlock(&root->d_inode->i_mutex);
    if (!ro)
        mnt_drop_write(mnt);
    putname(name);
    return fd;
}

long sys_mq_unlink(user_ptr<const char> u_name)
{
    filename *name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
    vfsmount *mnt = ipc_ns->mq_mnt;
    audit_inode_parent_hidden(name, mnt->mnt_root);
    long err = mnt_want_write(mnt);
    if (err) {
        putname(name);
        return err;
    }
    inode *held = nullptr;
    mutex_lock_nested(&mnt->mnt_root->d_inode->i_mutex, I_MUTEX_PARENT);
    dentry *d = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        held = d->d_inode;
        if (!held) {
            err = -ENOENT;
        } else {
            // Holding the inode moves its eviction, which frees all the queued messages, to the
            // iput after the directory mutex is released.
            ihold(held);
            err = vfs_unlink(d->d_parent->d_inode, d, nullptr);
        }
        dput(d);
    }
    mutex_unlock(&mnt->mnt_root->d_inode->i_mutex);
    if (held)
        iput(held);
    mnt_drop_write(mnt);
    putname(name);
    return err;
}

long sys_mq_timedsend(int mqdes, user_ptr<const char> u_msg_ptr, size_t msg_len,
                      unsigned int msg_prio, user_ptr<const struct timespec> u_abs_timeout)
{
    ktime_t expires, *timeout = nullptr;
    struct timespec ts;
    if (u_abs_timeout) {
        int res = prepare_timeout(u_abs_timeout, &expires, &ts);
        if (res)
            return res;
        timeout = &expires;
    }
    // Valid priorities run from 0 to MQ_PRIO_MAX - 1.
    if (msg_prio >= (unsigned)MQ_PRIO_MAX)
        return -EINVAL;
    audit_mq_sendrecv(mqdes, msg_len, msg_prio, timeout ? &ts : nullptr);
    mq_fd f;
    if (long err = mq_fdget(mqdes, &f); err)
        return err;
    mqueue_inode_info *info = MQUEUE_I(f.ino);
    long ret;
    msg_msg *msg_ptr;
    audit_inode(nullptr, f.f.file->f_path.dentry, 0);
    if (!(f.f.file->f_mode & FMODE_WRITE)) {
        ret = -EBADF;
        goto out_fput;
    }
    if (msg_len > (size_t)info->attr.mq_msgsize) {
        ret = -EMSGSIZE;
        goto out_fput;
    }
    // The copy from user space may sleep, so the message is built before the lock is taken. It
    // belongs to this function until msg_ptr is cleared.
    msg_ptr = load_msg(user_ptr<const void>(u_msg_ptr.addr()), msg_len);
    if (IS_ERR(msg_ptr)) {
        ret = PTR_ERR(msg_ptr);
        goto out_fput;
    }
    msg_ptr->m_ts = msg_len;
    // The priority is stored as the message's type, which is the key msg_insert sorts by.
    msg_ptr->m_type = msg_prio;
    lock_with_spare_node(info);
    if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
        if (f.f.file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
        } else {
            ext_wait_queue wait;
            wait.task = current;
            wait.msg = msg_ptr;
            wait.state = STATE_NONE;
            // wq_sleep returns with the lock released, hence the jump past the unlock. The wait
            // record may live on this stack because the call does not return while a waker is
            // using it.
            ret = wq_sleep(info, SEND, timeout, &wait);
            // Taken by a receiver into the queue: the message is theirs.
            if (!ret)
                msg_ptr = nullptr;
            goto out_free;
        }
    } else {
        // Receivers wait only when the queue is empty, so handing the message over directly cannot
        // overtake one already queued.
        ext_wait_queue *receiver = wq_get_first_waiter(info, RECV);
        if (receiver) {
            preempt_disable();
            pipelined_send(info, msg_ptr, receiver);
            preempt_enable();
        } else {
            ret = msg_insert(msg_ptr, info);
            if (ret)
                goto out_unlock;
            __do_notify(info);
        }
        f.ino->i_atime = f.ino->i_mtime = f.ino->i_ctime = current_kernel_time();
        msg_ptr = nullptr;
        ret = 0;
    }
out_unlock:
    spin_unlock(&info->lock);
out_free:
    if (msg_ptr)
        free_msg(msg_ptr);
out_fput:
    fdput(f.f);
    return ret;
}

long sys_mq_timedreceive(int mqdes, user_ptr<char> u_msg_ptr, size_t msg_len,
                         user_ptr<unsigned int> u_msg_prio,
                         user_ptr<const struct timespec> u_abs_timeout)
{
    ktime_t expires, *timeout = nullptr;
    struct timespec ts;
    if (u_abs_timeout) {
        int res = prepare_timeout(u_abs_timeout, &expires, &ts);
        if (res)
            return res;
        timeout = &expires;
    }
    audit_mq_sendrecv(mqdes, msg_len, 0, timeout ? &ts : nullptr);
    mq_fd f;
    if (long err = mq_fdget(mqdes, &f); err)
        return err;
    mqueue_inode_info *info = MQUEUE_I(f.ino);
    long ret;
    msg_msg *msg_ptr = nullptr;
    audit_inode(nullptr, f.f.file->f_path.dentry, 0);
    if (!(f.f.file->f_mode & FMODE_READ)) {
        ret = -EBADF;
        goto out_fput;
    }
    // The buffer must fit the largest message the queue allows, not just the next one: with
    // mq_msgsize at 8192, a 4096-byte buffer is refused even if a 10-byte message is waiting.
    if (msg_len < (size_t)info->attr.mq_msgsize) {
        ret = -EMSGSIZE;
        goto out_fput;
    }
    lock_with_spare_node(info);
    if (info->attr.mq_curmsgs == 0) {
        if (f.f.file->f_flags & O_NONBLOCK) {
            spin_unlock(&info->lock);
            ret = -EAGAIN;
        } else {
            ext_wait_queue wait;
            wait.task = current;
            wait.state = STATE_NONE;
            ret = wq_sleep(info, RECV, timeout, &wait);
            // pipelined_send sets wait.msg before it marks the record ready, so the pointer has
            // meaning only when ret is 0, which is tested below before it is used.
            msg_ptr = wait.msg;
        }
    } else {
        msg_ptr = msg_get(info);
        f.ino->i_atime = f.ino->i_mtime = f.ino->i_ctime = current_kernel_time();
        preempt_disable();
        // Runs after the message was taken out, so a waiting sender's message fits without passing
        // mq_maxmsg.
        pipelined_receive(info);
        preempt_enable();
        spin_unlock(&info->lock);
        ret = 0;
    }
    if (ret == 0) {
        // The result is the length of the message. By now it has left the queue, so it is freed
        // here even if the copy to the user fails.
        ret = (long)msg_ptr->m_ts;
        if ((u_msg_prio && put_user((unsigned)msg_ptr->m_type, u_msg_prio)) ||
            store_msg(user_ptr<void>(u_msg_ptr.addr()), msg_ptr, msg_ptr->m_ts))
            ret = -EFAULT;
        free_msg(msg_ptr);
    }
out_fput:
    fdput(f.f);
    return ret;
}

// A null u_notification cancels the caller's own registration and does nothing if another process
// holds it. Otherwise the call registers the caller, and just one process can be registered at a
// time.
long sys_mq_notify(int mqdes, user_ptr<const struct sigevent> u_notification)
{
    sigevent notification;
    sk_buff *nc = nullptr;
    sock *sk = nullptr;
    long ret;
    if (u_notification) {
        if (copy_from_user(&notification, u_notification, sizeof(notification)))
            return -EFAULT;
    }
    audit_mq_notify(mqdes, u_notification ? &notification : nullptr);
    if (u_notification) {
        if (notification.sigev_notify != SIGEV_NONE &&
            notification.sigev_notify != SIGEV_SIGNAL &&
            notification.sigev_notify != SIGEV_THREAD)
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_SIGNAL &&
            (notification.sigev_signo < 0 || notification.sigev_signo > _NSIG))
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_THREAD) {
            // The cookie and its socket are prepared before the queue is locked, since these steps
            // can sleep.
            nc = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
            if (!nc)
                return -ENOMEM;
            if (copy_from_user(nc->data,
                               user_ptr<const void>(notification.sigev_value.sival_ptr.addr()),
                               NOTIFY_COOKIE_LEN)) {
                kfree_skb(nc);
                return -EFAULT;
            }
            skb_put(nc, NOTIFY_COOKIE_LEN);
            for (;;) {
                // For thread-style notification sigev_signo carries a socket descriptor, not a
                // signal number.
                struct fd sf = fdget((unsigned)notification.sigev_signo);
                if (!sf.file) {
                    kfree_skb(nc);
                    return -EBADF;
                }
                sk = netlink_getsockbyfilp(sf.file);
                fdput(sf);
                if (IS_ERR(sk)) {
                    kfree_skb(nc);
                    return PTR_ERR(sk);
                }
                long timeo = MAX_SCHEDULE_TIMEOUT;
                ret = netlink_attachskb(sk, nc, &timeo, nullptr);
                // In this case netlink_attachskb waited for room and gave up its hold on the
                // socket, while the cookie is still ours for the next attempt.
                if (ret == 1)
                    continue;   // asked to look the socket up again
                if (ret) {
                    // netlink_attachskb dropped the socket and the buffer.
                    return ret;
                }
                break;
            }
        }
    }
    mq_fd f;
    ret = mq_fdget(mqdes, &f);
    if (ret)
        goto out;
    {
        mqueue_inode_info *info = MQUEUE_I(f.ino);
        spin_lock(&info->lock);
        if (!u_notification) {
            if (info->notify_owner == task_tgid(current)) {
                remove_notification(info);
                f.ino->i_atime = f.ino->i_ctime = current_kernel_time();
            }
        } else if (info->notify_owner) {
            ret = -EBUSY;
        } else {
            switch (notification.sigev_notify) {
            case SIGEV_NONE:
                info->notify.sigev_notify = SIGEV_NONE;
                break;
            case SIGEV_THREAD:
                info->notify_sock = sk;
                info->notify_cookie = nc;
                // The registration now owns socket and cookie; clearing the locals keeps the
                // clean-up at the end from releasing them.
                sk = nullptr;
                nc = nullptr;
                info->notify.sigev_notify = SIGEV_THREAD;
                break;
            case SIGEV_SIGNAL:
                info->notify.sigev_signo = notification.sigev_signo;
                info->notify.sigev_value = notification.sigev_value;
                info->notify.sigev_notify = SIGEV_SIGNAL;
                break;
            }
            // These references keep the pid and user namespace usable for the signal even if the
            // process exits first; remove_notification or __do_notify drops them.
            info->notify_owner = get_pid(task_tgid(current));
            info->notify_user_ns = get_user_ns(current_user_ns());
            f.ino->i_atime = f.ino->i_ctime = current_kernel_time();
        }
        spin_unlock(&info->lock);
        fdput(f.f);
    }
out:
    // Reached with these set when the descriptor was bad or the queue already had an owner: the
    // attached cookie is then taken back from the socket.
    if (sk)
        netlink_detachskb(sk, nc);
    else if (nc)
        kfree_skb(nc);
    return ret;
}

long sys_mq_getsetattr(int mqdes, user_ptr<const struct mq_attr> u_mqstat,
                       user_ptr<struct mq_attr> u_omqstat)
{
    mq_attr mqstat, omqstat;
    if (u_mqstat) {
        if (copy_from_user(&mqstat, u_mqstat, sizeof(mqstat)))
            return -EFAULT;
        // Only O_NONBLOCK can be changed. Other flags are refused, while the size fields of the
        // request are ignored.
        if (mqstat.mq_flags & ~O_NONBLOCK)
            return -EINVAL;
    }
    mq_fd f;
    if (long err = mq_fdget(mqdes, &f); err)
        return err;
    mqueue_inode_info *info = MQUEUE_I(f.ino);
    spin_lock(&info->lock);
    omqstat = info->attr;
    // The flag belongs to the open file and not to the queue, so two opens of one queue can
    // differ. It is read before the change below, so the caller gets the old state.
    omqstat.mq_flags = f.f.file->f_flags & O_NONBLOCK;
    if (u_mqstat) {
        audit_mq_getsetattr(mqdes, &mqstat);
        // f_lock nests inside the queue's lock, and guards f_flags against other changes to the
        // same open file.
        spin_lock(&f.f.file->f_lock);
        if (mqstat.mq_flags & O_NONBLOCK)
            f.f.file->f_flags |= O_NONBLOCK;
        else
            f.f.file->f_flags &= ~O_NONBLOCK;
        spin_unlock(&f.f.file->f_lock);
        f.ino->i_atime = f.ino->i_ctime = current_kernel_time();
    }
    spin_unlock(&info->lock);
    long ret = 0;
    // Done after unlocking because the copy may sleep. A failure here does not undo a flag change
    // already made.
    if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(omqstat)))
        ret = -EFAULT;
    fdput(f.f);
    return ret;
}

static int __init init_mqueue_fs(void)
{
    // The cache comes first because a mount allocates inodes from it, and the type must be
    // registered before mq_init_ns mounts it.
    mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(mqueue_inode_info), 0,
                                            SLAB_HWCACHE_ALIGN, init_once);
    if (!mqueue_inode_cachep)
        return -ENOMEM;
    int error = register_filesystem(&mqueue_fs_type);
    if (error) {
        kmem_cache_destroy(mqueue_inode_cachep);
        return error;
    }
    spin_lock_init(&mq_lock);
    struct ctl_table_header *sysctls = mq_register_sysctl_table();
    error = mq_init_ns(&init_ipc_ns);
    if (error) {
        // The header may be null if registration failed; the queues then work with limits that
        // cannot be tuned.
        if (sysctls)
            unregister_sysctl_table(sysctls);
        unregister_filesystem(&mqueue_fs_type);
        kmem_cache_destroy(mqueue_inode_cachep);
    }
    return error;
}
device_initcall(init_mqueue_fs);

} // extern "C"
