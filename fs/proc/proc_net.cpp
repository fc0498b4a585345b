// /proc/net: every network namespace has its own "net" directory entry,
// never registered in the tree; /proc/PID/net shows the one of PID's
// namespace and the root's "net" link points at "self/net".
#include "internal.h"
#include <tovra/seq_file_net.h>
#include <tovra/net_namespace.h>
#include <tovra/nsproxy.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/stat.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>

extern "C" {

// The namespace of a file below a "net" entry, with a count reference;
// NULL once it is dying.
static struct net *get_proc_net(const struct inode *inode)
{
    return maybe_get_net((struct net *)proc_get_parent_data(inode));
}

// The namespace reference taken here belongs to the open file and is given back by
// seq_release_net, so the two must be paired. A dying namespace gives -ENXIO. The private area has
// to be at least a seq_net_private, since the net pointer is stored in it.
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops,
                 int size)
{
    BUG_ON(size < (int)sizeof(struct seq_net_private));
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    auto *p = (struct seq_net_private *)__seq_open_private(file, ops, size);
    if (!p) {
        put_net(net);
        return -ENOMEM;
    }
    p->net = net;
    return 0;
}
EXPORT_SYMBOL_GPL(seq_open_net);

int single_open_net(struct inode *inode, struct file *file,
                    int (*show)(struct seq_file *, void *))
{
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    // The namespace travels as the seq_file's private pointer. Only a failed open drops the
    // reference here; otherwise single_release_net does.
    int err = single_open(file, show, net);
    if (err < 0)
        put_net(net);
    return err;
}
EXPORT_SYMBOL_GPL(single_open_net);

int seq_release_net(struct inode *inode, struct file *file)
{
    // The net pointer lives in the private area that seq_release_private frees, so it has to be
    // read first.
    put_net(seq_file_net((struct seq_file *)file->private_data));
    return seq_release_private(inode, file);
}
EXPORT_SYMBOL_GPL(seq_release_net);

int single_release_net(struct inode *inode, struct file *file)
{
    // single_release frees the seq_file, so the namespace is fetched from it beforehand.
    put_net(seq_file_single_net((struct seq_file *)file->private_data));
    return single_release(inode, file);
}
EXPORT_SYMBOL_GPL(single_release_net);

// The network namespace of the directory's process, with a reference.
static struct net *get_proc_task_net(struct inode *dir)
{
    struct net *net = nullptr;
    // The read section keeps the task and its nsproxy in place until the reference on the net is
    // taken. An exited task, or one whose nsproxy is already gone, gives a null result.
    rcu_read_lock();
    struct task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (task) {
        struct nsproxy *ns = rcu_dereference(task->nsproxy);
        if (ns)
            net = get_net(ns->net_ns);
    }
    rcu_read_unlock();
    return net;
}

static struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry,
                                           unsigned int flags)
{
    (void)flags;
    struct net *net = get_proc_task_net(dir);
    struct dentry *de = (struct dentry *)ERR_PTR(-ENOENT);
    if (net) {
        // The lookup runs in the namespace's own entry, which proc_net_ns_exit frees, so the
        // reference is held across it.
        de = proc_lookup_de(net->proc_net, dir, dentry);
        put_net(net);
    }
    return de;
}

static int proc_tgid_net_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    (void)mnt;
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    struct net *net = get_proc_task_net(inode);
    if (net) {
        // The link count comes from the process's namespace; without one the inode's own count
        // stands.
        stat->nlink = net->proc_net->nlink;
        put_net(net);
    }
    return 0;
}

static int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
    struct net *net = get_proc_task_net(file_inode(file));
    if (!net)
        return -EINVAL;
    int ret = proc_readdir_de(net->proc_net, file, ctx);
    put_net(net);
    return ret;
}

const struct file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_net_readdir,
};

const struct inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .getattr = proc_tgid_net_getattr,
};

static int proc_net_ns_init(struct net *net)
{
    static const char name[] = "net";
    // The entry is built by hand, with room for its name behind it. It gets proc_root as parent
    // but is not linked there, so only the per-process operations reach it.
    auto *netd = (struct proc_dir_entry *)kzalloc(sizeof(struct proc_dir_entry) + sizeof(name),
                                                   GFP_KERNEL);
    if (!netd)
        return -ENOMEM;
    netd->data = net;
    netd->nlink = 2;
    // sizeof(name) is 4 with the terminator, so namelen is 3 while the copy below takes all 4
    // bytes.
    netd->namelen = sizeof(name) - 1;
    netd->parent = &proc_root;
    netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
    atomic_set(&netd->count, 1);
    spin_lock_init(&netd->pde_unload_lock);
    INIT_LIST_HEAD(&netd->pde_openers);
    memcpy(netd->name, name, sizeof(name));

    // The net is passed as data for "stat" too. The two pointers in net are set only once both
    // entries exist, so a failure leaves nothing but netd to free.
    struct proc_dir_entry *net_statd = proc_mkdir_data("stat", 0, netd, net);
    if (!net_statd) {
        kfree(netd);
        return -EEXIST;
    }
    net->proc_net = netd;
    net->proc_net_stat = net_statd;
    return 0;
}

static void proc_net_ns_exit(struct net *net)
{
    // The child goes first, because its removal still looks in the parent that is freed next.
    remove_proc_entry("stat", net->proc_net);
    kfree(net->proc_net);
}

struct pernet_operations proc_net_ns_ops = {
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
};

int __init proc_net_init(void)
{
    proc_symlink("net", nullptr, "self/net");
    return register_pernet_subsys(&proc_net_ns_ops);
}

} // extern "C"
