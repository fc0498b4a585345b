// The file-level socket: sockfs inodes, the address-family registry, socket
// creation and release, the file operations of a socket file and the kernel
// wrappers around a family's operations. The system calls are in
// net/sys_socket.cpp.
#include <tovra/ferrowan.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/net_namespace.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/fs_super.h>
#include <tovra/dcache.h>
#include <tovra/mount.h>
#include <tovra/libfs.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/security.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/seq_file.h>
#include <tovra/poll.h>
#include <tovra/busy_poll.h>
#include <uapi/tovra/poll.h>
#include <tovra/uaccess.h>
#include <tovra/splice.h>
#include <tovra/highmem.h>
#include <tovra/sched.h>
#include <tovra/mutex.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/xattr.h>
#include <tovra/aio.h>
#include <tovra/cred.h>
#include <tovra/nsproxy.h>
#include <tovra/netdevice.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/errno.h>

// sock_map_fd hands the same flags word to get_unused_fd_flags, which reads O_CLOEXEC, and to
// sock_alloc_file, which tests O_NONBLOCK. The SOCK_ and O_ bits must therefore stay equal, or one
// of the two would be lost.
static_assert(SOCK_CLOEXEC == O_CLOEXEC);
static_assert(SOCK_NONBLOCK == O_NONBLOCK);

#define SOCKFS_MAGIC 0x534F434B

extern "C" {
// Set once by sock_init and used by sock_alloc and sock_alloc_file for their superblock, so no
// socket can be made before the mount exists.
struct vfsmount *sock_mnt;
}

extern "C" {

struct kmem_cache *sock_inode_cachep;

// Registered families, read under RCU, written under net_family_lock.
const struct net_proto_family *net_families[NPROTO];
// Serialises writers alone. Readers in __sock_create take no lock and rely on RCU, so a changed
// slot needs a grace period before the old family may go.
DEFINE_SPINLOCK(net_family_lock);

// Counts per CPU, so one CPU's value may be negative. The sum over the CPUs is what has a meaning;
// see socket_seq_show.
DEFINE_PER_CPU(int, sockets_in_use);

} // extern "C"

namespace {

// Each mutex is held both while its hook is changed and while the hook runs in sock_ioctl.
// Clearing a hook thus waits for a running call, after which the module behind it has no caller
// left inside through this path.
DEFINE_MUTEX(br_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*br_ioctl_hook)(struct net *, unsigned int, user_ptr<void>);
int (*vlan_ioctl_hook)(struct net *, user_ptr<void>);
int (*dlci_ioctl_hook)(unsigned int, user_ptr<void>);

} // namespace

// ---- sockfs --------------------------------------------------------------------------

extern "C" {

// Objects come back from the cache with the socket fields of their last user, since init_once
// prepares the inode part alone. Every field that later code tests for null, such as ops, sk and
// file, has to be set here on each allocation.
static struct inode *sock_alloc_inode(struct super_block *sb)
{
    auto *ei = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    // The wait queue is an allocation of its own, so that wake-ups can hold it under RCU apart
    // from the inode. If it fails, the object just taken goes back to the cache and the caller
    // sees null.
    auto *wq = (struct socket_wq *)kmalloc(sizeof(struct socket_wq), GFP_KERNEL);
    if (!wq) {
        kmem_cache_free(sock_inode_cachep, ei);
        return nullptr;
    }
    init_waitqueue_head(&wq->wait);
    wq->fasync_list = nullptr;
    ei->socket.wq = wq;
    ei->socket.state = SS_UNCONNECTED;
    ei->socket.flags = 0;
    ei->socket.ops = nullptr;
    ei->socket.sk = nullptr;
    ei->socket.file = nullptr;
    return &ei->vfs_inode;
}

static void sock_free_inode_rcu(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_alloc, vfs_inode));
}

// The wait queue outlives the inode by a grace period: wake-ups under RCU
// may still hold it.
static void sock_destroy_inode(struct inode *inode)
{
    struct socket_alloc *ei = container_of(inode, struct socket_alloc, vfs_inode);
    // Pairs with the read-side section in sock_wake_async: a waker that has already fetched the
    // pointer may finish with it before the memory is freed.
    kfree_rcu(ei->socket.wq, rcu);
    // The inode also waits for a grace period, because lookups under RCU may still be reading it.
    // The callback finds the whole socket_alloc from the i_rcu field inside the inode.
    call_rcu(&inode->i_rcu, sock_free_inode_rcu);
}

// The slab constructor: it runs when the cache sets up an object, not on each allocation, so it
// may hold just the state that survives a free and reuse.
static void init_once(void *foo)
{
    auto *ei = (struct socket_alloc *)foo;
    inode_init_once(&ei->vfs_inode);
}

static const struct super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

// Builds the name when it is asked for, from the inode number: a socket with inode 4711 reads as
// socket:[4711]. The dentry's stored name is the protocol name instead, which sockfs_getxattr
// returns.
static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations sockfs_dentry_operations = {
    .d_dname = sockfs_dname,
};

static struct dentry *sockfs_mount(struct file_system_type *fs_type, int flags,
                                   const char *dev_name, void *data)
{
    return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

struct file_system_type sock_fs_type = {
    .name = "sockfs",
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

#define XATTR_SOCKPROTONAME_SUFFIX "sockprotoname"
#define XATTR_NAME_SOCKPROTONAME (XATTR_SYSTEM_PREFIX XATTR_SOCKPROTONAME_SUFFIX)
// sizeof counts the closing NUL, which is taken off here; sockfs_listxattr adds it back because
// names in the list are NUL-terminated.
#define XATTR_NAME_SOCKPROTONAME_LEN (sizeof(XATTR_NAME_SOCKPROTONAME) - 1)

// The value is the dentry's name, set by sock_alloc_file, with its NUL. For the name TCP the size
// is 3 + 1 = 4: a null value returns 4 as a size query, a buffer of 3 gives -ERANGE, and a buffer
// of 4 is filled.
static ssize_t sockfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    if (strcmp(name, XATTR_NAME_SOCKPROTONAME))
        return -ENODATA;
    const char *proto_name = (const char *)dentry->d_name.name;
    size_t proto_size = dentry->d_name.len + 1;
    if (value) {
        if (proto_size > size)
            return -ERANGE;
        memcpy(value, proto_name, proto_size);
    }
    return (ssize_t)proto_size;
}

// Lists the security module's names first and the protocol name behind them. With a null buffer
// both parts are just measured. With 30 bytes of security names the total is 30 + 21 = 51, so a
// buffer of 50 bytes gets -ERANGE although the first part fits.
static ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    ssize_t len = security_inode_listsecurity(dentry->d_inode, buffer, size);
    if (len < 0)
        return len;
    ssize_t used = len;
    if (buffer) {
        // Checked before the buffer pointer moves: the security hook may report a length larger
        // than the space it was given.
        if ((size_t)len > size)
            return -ERANGE;
        buffer += len;
    }
    len = XATTR_NAME_SOCKPROTONAME_LEN + 1;
    used += len;
    if (buffer) {
        if (size < (size_t)used)
            return -ERANGE;
        memcpy(buffer, XATTR_NAME_SOCKPROTONAME, len);
    }
    return used;
}

extern const struct inode_operations sockfs_inode_ops;
const struct inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

} // extern "C"

// ---- socket objects ------------------------------------------------------------------

struct socket *sock_alloc(void)
{
    // The new inode carries one reference, which is the socket's lifetime. sock_release drops it
    // while there is no file; once sock_alloc_file succeeds, the file's dentry owns it.
    struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    struct socket *sock = SOCKET_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFSOCK | S_IRWXUGO;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_op = &sockfs_inode_ops;
    // Balanced in sock_release, possibly on another CPU.
    this_cpu_add(sockets_in_use, 1);
    return sock;
}
EXPORT_SYMBOL(sock_alloc);

// Ends a socket in one of two ways. Without a file it drops the inode, and the socket memory with
// it, so the caller must not touch sock afterwards. With a file, as when called from sock_close,
// the inode is left to the file's dentry.
void sock_release(struct socket *sock)
{
    if (sock->ops) {
        // The owner is read before the call and put after it: the release code lives in that
        // module, so the reference must last until it has returned. Clearing ops in between keeps
        // a second call from releasing the family's part twice.
        struct module *owner = sock->ops->owner;
        sock->ops->release(sock);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->wq->fasync_list)
        printk(KERN_ERR "sock_release: fasync list not empty!\n");
    // Such a socket has its storage elsewhere, so neither the count nor an inode reference is
    // given back for it.
    if (test_bit(SOCK_EXTERNALLY_ALLOCATED, &sock->flags))
        return;
    this_cpu_add(sockets_in_use, -1);
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    // The inode goes with the file.
    sock->file = nullptr;
}
EXPORT_SYMBOL(sock_release);

extern "C" const struct file_operations socket_file_ops;

// Ties a socket to a new file. On success the file owns the inode reference. On failure the caller
// still owns the socket and has to release it, whichever step failed.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
    struct qstr name = {};
    name.name = (const unsigned char *)dname;
    name.len = (u32)strlen(dname);
    struct path path;
    path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
    if (unlikely(!path.dentry))
        return (struct file *)ERR_PTR(-ENOMEM);
    path.mnt = mntget(sock_mnt);
    // From here the dentry owns the inode reference, so dropping the path also drops the inode.
    // That is why the failure branch below takes an extra one first, while the earlier return
    // needs none.
    d_instantiate(path.dentry, SOCK_INODE(sock));
    SOCK_INODE(sock)->i_fop = &socket_file_ops;

    struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &socket_file_ops);
    if (IS_ERR(file)) {
        // The dentry takes the inode with it: keep one for sock_release.
        ihold(path.dentry->d_inode);
        path_put(&path);
        return file;
    }
    sock->file = file;
    // Just O_NONBLOCK is taken from the flags; close-on-exec belongs to the descriptor and was
    // handled by get_unused_fd_flags.
    file->f_flags = O_RDWR | (flags & O_NONBLOCK);
    file->private_data = sock;
    return file;
}
EXPORT_SYMBOL(sock_alloc_file);

// The descriptor is reserved first and installed last, because other threads can use or close it
// as soon as it is installed. On a negative result the socket is still the caller's to release.
int sock_map_fd(struct socket *sock, int flags)
{
    int fd = get_unused_fd_flags((unsigned int)flags);
    if (unlikely(fd < 0))
        return fd;
    struct file *newfile = sock_alloc_file(sock, flags, nullptr);
    if (likely(!IS_ERR(newfile))) {
        fd_install((unsigned int)fd, newfile);
        return fd;
    }
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(newfile);
}
EXPORT_SYMBOL(sock_map_fd);

struct socket *sock_from_file(struct file *file, int *err)
{
    // The address of the operations table is what marks a file as a socket; private_data may be
    // read as one after this test alone. On success err is left as it was.
    if (file->f_op == &socket_file_ops)
        return (struct socket *)file->private_data;
    *err = -ENOTSOCK;
    return nullptr;
}
EXPORT_SYMBOL(sock_from_file);

// On success the reference taken by fget stays with the caller, who drops it through the socket's
// file. On failure it has been dropped here.
struct socket *sockfd_lookup(int fd, int *err)
{
    struct file *file = fget((unsigned int)fd);
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    struct socket *sock = sock_from_file(file, err);
    if (!sock)
        fput(file);
    return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

// Like sockfd_lookup, but fdget may avoid taking a reference; fput_needed tells the caller what to
// undo and is written on success alone. err holds -EBADF even when a socket is returned, so test
// the pointer, not err.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
    struct fd f = fdget((unsigned int)fd);
    *err = -EBADF;
    if (f.file) {
        struct socket *sock = sock_from_file(f.file, err);
        if (likely(sock)) {
            *fput_needed = (int)f.flags;
            return sock;
        }
        fdput(f);
    }
    return nullptr;
}

// ---- the family registry and socket creation -----------------------------------------

int sock_register(const struct net_proto_family *ops)
{
    if (ops->family >= NPROTO) {
        printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    int err;
    spin_lock(&net_family_lock);
    // The first registration of a family wins; a second one gets -EEXIST and leaves the slot
    // alone.
    if (net_families[ops->family]) {
        err = -EEXIST;
    } else {
        // Publishes the fully built ops with the ordering that readers in __sock_create depend on.
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    spin_unlock(&net_family_lock);
    printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
    return err;
}
EXPORT_SYMBOL(sock_register);

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&net_family_lock);
    RCU_INIT_POINTER(net_families[family], nullptr);
    spin_unlock(&net_family_lock);
    // A reader may have fetched the family just before the slot was cleared and not yet taken its
    // module reference. Waiting here lets it finish, so the caller may free the ops or unload once
    // this returns.
    synchronize_rcu();
    printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}
EXPORT_SYMBOL(sock_unregister);

// Makes the socket, then finds the family and lets it fill in ops and sk. Two module references
// are involved: one on the family for the time of its create call, and one on the ops' owner that
// lasts until sock_release. On failure res is not written.
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res,
                  int kern)
{
    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX)
        return -EINVAL;

    if (family == PF_INET && type == SOCK_PACKET) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        // The old spelling of a packet socket: PF_INET with SOCK_PACKET goes on as PF_PACKET. This
        // comes before the security hook and the table lookup, so both see the family really used.
        family = PF_PACKET;
    }

    int err = security_socket_create(family, type, protocol, kern);
    if (err)
        return err;

    struct socket *sock = sock_alloc();
    if (!sock) {
        static DEFINE_RATELIMIT_STATE(no_sock_rs, 5 * HZ, 10);
        if (__ratelimit(&no_sock_rs))
            printk(KERN_WARNING "socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = (short)type;

    // Loading a module sleeps, so it must happen before the RCU section. The pointer is just
    // tested here; the real lookup follows, since the load may have failed or the family may have
    // gone again.
    if (!rcu_access_pointer(net_families[family]))
        request_module("net-pf-%d", family);

    rcu_read_lock();
    const struct net_proto_family *pf = rcu_dereference(net_families[family]);
    err = -EAFNOSUPPORT;
    // Taken inside the RCU section: the reference keeps pf valid once the section ends, which the
    // create call needs because it may sleep.
    if (!pf || !try_module_get(pf->owner)) {
        rcu_read_unlock();
        goto out_release;
    }
    rcu_read_unlock();

    err = pf->create(net, sock, protocol, kern);
    if (err < 0)
        goto out_module_put;

    // The family's ops are pinned now; the family module may go.
    if (!try_module_get(sock->ops->owner)) {
        err = -EAFNOSUPPORT;
        goto out_module_busy;
    }
    module_put(pf->owner);
    // The family's reference is already dropped here, so a refusal jumps past module_put. The ops
    // stay set, and sock_release then runs the family's release and puts the ops' owner.
    err = security_socket_post_create(sock, family, type, protocol, kern);
    if (err)
        goto out_sock_release;
    *res = sock;
    return 0;

out_module_busy:
out_module_put:
    // The family's ops must not run: no release call.
    sock->ops = nullptr;
    module_put(pf->owner);
out_sock_release:
    sock_release(sock);
    return err;
out_release:
    sock_release(sock);
    return err;
}
EXPORT_SYMBOL(__sock_create);

// Uses the caller's network namespace and marks the socket as a user's; sock_create_kern uses
// init_net and sets kern.
int sock_create(int family, int type, int protocol, struct socket **res)
{
    return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}
EXPORT_SYMBOL(sock_create);

int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
    return __sock_create(&init_net, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(sock_create_kern);

// Makes a bare socket: no family is looked up, and ops and sk stay null. A caller that sets ops
// must also take a reference on their owner, as kernel_accept does, because sock_release puts one.
int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
    int err = security_socket_create(family, type, protocol, 1);
    if (err)
        return err;
    struct socket *sock = sock_alloc();
    if (!sock)
        return -ENOMEM;
    sock->type = (short)type;
    err = security_socket_post_create(sock, family, type, protocol, 1);
    if (err) {
        sock_release(sock);
        return err;
    }
    *res = sock;
    return 0;
}
EXPORT_SYMBOL(sock_create_lite);

// ---- sending and receiving -----------------------------------------------------------

namespace {

// Sockets serve synchronous requests: a family that queues one is waited for.
int sync_result(struct kiocb *iocb, int ret)
{
    // The request lives on the caller's stack, so returning while it is still queued would leave
    // the family with a dangling pointer.
    if (ret == -EIOCBQUEUED)
        ret = (int)wait_on_sync_kiocb(iocb);
    return ret;
}

void init_sync_iocb(struct kiocb *iocb, struct socket *sock, size_t size)
{
    *iocb = {};
    // Null for a socket that was never given a file, such as one the kernel keeps for itself.
    iocb->ki_filp = sock->file;
    iocb->ki_obj.tsk = current;
    iocb->ki_nbytes = size;
}

} // namespace

// Skips the security hook, so a caller must have passed that check already; sock_sendmsg is the
// form that makes it.
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size)
{
    struct kiocb iocb;
    init_sync_iocb(&iocb, sock, size);
    return sync_result(&iocb, sock->ops->sendmsg(&iocb, sock, msg, size));
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
    int err = security_socket_sendmsg(sock, msg, (int)size);
    if (err)
        return err;
    return sock_sendmsg_nosec(sock, msg, size);
}
EXPORT_SYMBOL(sock_sendmsg);

int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct kiocb iocb;
    init_sync_iocb(&iocb, sock, size);
    return sync_result(&iocb, sock->ops->recvmsg(&iocb, sock, msg, size, flags));
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    int err = security_socket_recvmsg(sock, msg, (int)size, flags);
    if (err)
        return err;
    return sock_recvmsg_nosec(sock, msg, size, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

// The kernel vectors stand in for user ones while the address limit covers
// the whole address space; struct kvec and struct iovec share their layout.
static_assert(sizeof(struct kvec) == sizeof(struct iovec));

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
                   size_t size)
{
    // Must stay in scope over the whole call: the family copies through msg_iov as if it were user
    // memory. Any vector the caller had put in msg is replaced.
    kernel_ds_guard ds;
    msg->msg_iov = (struct iovec *)vec;
    msg->msg_iovlen = num;
    return sock_sendmsg(sock, msg, size);
}
EXPORT_SYMBOL(kernel_sendmsg);

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
                   size_t size, int flags)
{
    kernel_ds_guard ds;
    msg->msg_iov = (struct iovec *)vec;
    msg->msg_iovlen = num;
    return sock_recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(kernel_recvmsg);

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
    return sock->ops->bind(sock, addr, addrlen);
}
EXPORT_SYMBOL(kernel_bind);

int kernel_listen(struct socket *sock, int backlog)
{
    return sock->ops->listen(sock, backlog);
}
EXPORT_SYMBOL(kernel_listen);

// The new socket gets its ops after the family has accepted. On an accept failure ops is therefore
// still null, and sock_release frees the socket without calling the family. newsock is then null.
int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
    struct sock *sk = sock->sk;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    err = sock->ops->accept(sock, *newsock, flags);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    // Cannot fail, unlike try_module_get: the listening socket already holds a reference on the
    // same owner. sock_release of the new socket puts this one.
    __module_get((*newsock)->ops->owner);
    return err;
}
EXPORT_SYMBOL(kernel_accept);

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
    return sock->ops->connect(sock, addr, addrlen, flags);
}
EXPORT_SYMBOL(kernel_connect);

int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
    return sock->ops->getname(sock, addr, addrlen, 0);
}
EXPORT_SYMBOL(kernel_getsockname);

int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
    return sock->ops->getname(sock, addr, addrlen, 1);
}
EXPORT_SYMBOL(kernel_getpeername);

int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    kernel_ds_guard ds;
    // Both pointers are kernel addresses dressed as user ones, which works while the guard above
    // is in scope. SOL_SOCKET options go to the generic code, other levels to the family.
    user_ptr<char> uoptval((unsigned long)optval);
    user_ptr<int> uoptlen((unsigned long)optlen);
    if (level == SOL_SOCKET)
        return sock_getsockopt(sock, level, optname, uoptval, uoptlen);
    return sock->ops->getsockopt(sock, level, optname, uoptval, uoptlen);
}
EXPORT_SYMBOL(kernel_getsockopt);

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval,
                      unsigned int optlen)
{
    kernel_ds_guard ds;
    user_ptr<char> uoptval((unsigned long)optval);
    if (level == SOL_SOCKET)
        return sock_setsockopt(sock, level, optname, uoptval, optlen);
    return sock->ops->setsockopt(sock, level, optname, uoptval, optlen);
}
EXPORT_SYMBOL(kernel_setsockopt);

int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    if (sock->ops->sendpage)
        return (int)sock->ops->sendpage(sock, page, offset, size, flags);
    return (int)sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage);

int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
    kernel_ds_guard ds;
    return sock->ops->ioctl(sock, (unsigned int)cmd, arg);
}
EXPORT_SYMBOL(kernel_sock_ioctl);

int kernel_sock_shutdown(struct socket *sock, int how)
{
    return sock->ops->shutdown(sock, how);
}
EXPORT_SYMBOL(kernel_sock_shutdown);

// ---- asynchronous owners -------------------------------------------------------------

int sock_wake_async(struct socket *sock, int how, int band)
{
    if (!sock)
        return -1;
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sock->wq);
    if (!wq || !wq->fasync_list) {
        rcu_read_unlock();
        return -1;
    }
    switch (how) {
    case SOCK_WAKE_WAITD:
        // A reader already waiting for data is woken by other means, so no signal is sent.
        if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        // Signals just when a writer had run out of space, and clears the mark in the same atomic
        // step, so one shortage gives one signal even if two CPUs free space together.
        if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    rcu_read_unlock();
    return 0;
}
EXPORT_SYMBOL(sock_wake_async);

void brioctl_set(int (*hook)(struct net *, unsigned int, user_ptr<void>))
{
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}
EXPORT_SYMBOL(brioctl_set);

void vlan_ioctl_set(int (*hook)(struct net *, user_ptr<void>))
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}
EXPORT_SYMBOL(vlan_ioctl_set);

void dlci_ioctl_set(int (*hook)(unsigned int, user_ptr<void>))
{
    mutex_lock(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
    mutex_unlock(&dlci_ioctl_mutex);
}
EXPORT_SYMBOL(dlci_ioctl_set);

void socket_seq_show(struct seq_file *seq)
{
    int counter = 0;
    int cpu;
    // Possible CPUs, not just online ones, as a CPU that went away keeps its share. A socket made
    // on CPU 0 and released on CPU 1 leaves +1 and -1, which add up to 0.
    for_each_possible_cpu(cpu)
        counter += per_cpu(sockets_in_use, cpu);
    // Increments and decrements may run on different CPUs.
    if (counter < 0)
        counter = 0;
    seq_printf(seq, "sockets: used %d\n", counter);
}

// ---- file operations -----------------------------------------------------------------

extern "C" {

// A message of the file's vector alone. Field by field: an aggregate
// initialiser had the compiler clear the whole header in a loop first.
static inline void init_iov_msghdr(struct msghdr *msg, const struct iovec *iov,
                                   unsigned long nr_segs, unsigned int flags)
{
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_iov = const_cast<struct iovec *>(iov);
    msg->msg_iovlen = nr_segs;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_flags = flags;
    // With 8-byte longs the seven fields fill 56 bytes, padding included. A field that changes
    // this size stops the build until it is set above, as the header starts out as stack garbage.
    static_assert(sizeof(*msg) == 7 * sizeof(long), "a new message field needs its value here");
}

static ssize_t sock_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                             loff_t pos)
{
    // A socket has no position, so a read at an offset is refused.
    if (pos != 0)
        return -ESPIPE;
    size_t size = iov_length(iov, nr_segs);
    // An empty read ends here without asking the family, so it neither blocks nor takes a message.
    // sock_aio_write has no such exit: an empty write can be a message of its own.
    if (size == 0)
        return 0;
    struct file *file = iocb->ki_filp;
    auto *sock = (struct socket *)file->private_data;
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    struct msghdr msg;
    init_iov_msghdr(&msg, iov, nr_segs, (unsigned int)flags);
    int err = security_socket_recvmsg(sock, &msg, (int)size, flags);
    if (err)
        return err;
    // The caller's own request is passed on, so -EIOCBQUEUED goes back to the caller instead of
    // being waited for as in sock_recvmsg.
    return sock->ops->recvmsg(iocb, sock, &msg, size, flags);
}

static ssize_t sock_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                              loff_t pos)
{
    if (pos != 0)
        return -ESPIPE;
    size_t size = iov_length(iov, nr_segs);
    struct file *file = iocb->ki_filp;
    auto *sock = (struct socket *)file->private_data;
    unsigned int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    // Each write to a sequenced-packet socket is a complete record, and write has no flags by
    // which the caller could say so.
    if (sock->type == SOCK_SEQPACKET)
        flags |= MSG_EOR;
    struct msghdr msg;
    init_iov_msghdr(&msg, iov, nr_segs, flags);
    int err = security_socket_sendmsg(sock, &msg, (int)size);
    if (err)
        return err;
    return sock->ops->sendmsg(iocb, sock, &msg, size);
}

static unsigned int sock_poll(struct file *file, struct poll_table_struct *wait)
{
    auto *sock = (struct socket *)file->private_data;
    unsigned int busy_flag = 0;
    // The busy bit tells select and poll that spinning may pay; one pass
    // over the device queue when they ask for it.
    if (sock->sk && sk_can_busy_loop(sock->sk)) {
        busy_flag = POLL_BUSY_LOOP;
        // The table may be null when the caller wants just the current state, so it is tested
        // before its key is read.
        if (wait && (wait->_key & POLL_BUSY_LOOP))
            sk_busy_loop(sock->sk, 1);
    }
    return busy_flag | sock->ops->poll(file, sock, wait);
}

static long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd,
                          unsigned long arg)
{
    int err = sock->ops->ioctl(sock, cmd, arg);
    // What the family does not know may be an interface request.
    if (err == -ENOIOCTLCMD)
        err = dev_ioctl(net, cmd, user_ptr<void>(arg));
    return err;
}

static long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *sock = (struct socket *)file->private_data;
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    user_ptr<void> argp(arg);

    // The sixteen device-private commands and the wireless range go straight to the device code;
    // the family never sees them.
    if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) ||
        (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
        return dev_ioctl(net, cmd, argp);

    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP: {
        int pid;
        if (get_user(pid, user_ptr<int>(arg)))
            return -EFAULT;
        return f_setown(sock->file, (unsigned long)pid, 1);
    }
    case FIOGETOWN:
    case SIOCGPGRP:
        return put_user(f_getown(sock->file), user_ptr<int>(arg));
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR: {
        // This unlocked look merely decides whether to load the module; the test under the mutex
        // decides the call. The load must stay outside the mutex, since a module setting its hook
        // through brioctl_set takes the same one. If there is still no hook, the result is
        // -ENOPKG.
        if (!br_ioctl_hook)
            request_module("bridge");
        long err = -ENOPKG;
        mutex_lock(&br_ioctl_mutex);
        if (br_ioctl_hook)
            err = br_ioctl_hook(net, cmd, argp);
        mutex_unlock(&br_ioctl_mutex);
        return err;
    }
    case SIOCGIFVLAN:
    case SIOCSIFVLAN: {
        if (!vlan_ioctl_hook)
            request_module("8021q");
        long err = -ENOPKG;
        mutex_lock(&vlan_ioctl_mutex);
        if (vlan_ioctl_hook)
            err = vlan_ioctl_hook(net, argp);
        mutex_unlock(&vlan_ioctl_mutex);
        return err;
    }
    case SIOCADDDLCI:
    case SIOCDELDLCI: {
        if (!dlci_ioctl_hook)
            request_module("dlci");
        long err = -ENOPKG;
        mutex_lock(&dlci_ioctl_mutex);
        if (dlci_ioctl_hook)
            err = dlci_ioctl_hook(cmd, argp);
        mutex_unlock(&dlci_ioctl_mutex);
        return err;
    }
    default:
        return sock_do_ioctl(net, sock, cmd, arg);
    }
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
    auto *sock = (struct socket *)file->private_data;
    return sock->ops->mmap(file, sock, vma);
}

// Files made by sock_alloc_file do not pass through open; this answers attempts to open a socket's
// inode by a path.
static int sock_no_open(struct inode *irrelevant, struct file *dontcare)
{
    return -ENXIO;
}

static int sock_close(struct inode *inode, struct file *filp)
{
    // The socket's file is still set here, so sock_release leaves the inode to the dentry that is
    // being dropped with the file.
    sock_release(SOCKET_I(inode));
    return 0;
}

static int sock_fasync(int fd, struct file *filp, int on)
{
    auto *sock = (struct socket *)filp->private_data;
    struct sock *sk = sock->sk;
    if (!sk)
        return -EINVAL;
    // The socket lock keeps the SOCK_FASYNC flag in step with the list when two callers add and
    // remove entries at once.
    lock_sock(sk);
    struct socket_wq *wq = sock->wq;
    // A failed entry changed nothing: the flag stays as the list is.
    int err = fasync_helper(fd, filp, on, &wq->fasync_list);
    if (err >= 0) {
        if (!wq->fasync_list)
            sock_reset_flag(sk, SOCK_FASYNC);
        else
            sock_set_flag(sk, SOCK_FASYNC);
    }
    release_sock(sk);
    // The helper may return a positive value for a changed list; callers get 0 for any success.
    return err < 0 ? err : 0;
}

static ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size,
                             loff_t *ppos, int more)
{
    auto *sock = (struct socket *)file->private_data;
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    flags |= more;
    return kernel_sendpage(sock, page, offset, size, flags);
}

static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe,
                                size_t len, unsigned int flags)
{
    auto *sock = (struct socket *)file->private_data;
    if (unlikely(!sock->ops->splice_read))
        return -EINVAL;
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

// Besides serving the calls, this table's address is how sock_from_file recognises a socket, so
// socket files must not be given a copy of it.
const struct file_operations socket_file_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .aio_read = sock_aio_read,
    .aio_write = sock_aio_write,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

// A socket inode found on a disk file system (a bound local-family name):
// opening it is refused, like a socket's /proc link.
const struct file_operations bad_sock_fops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .open = sock_no_open,
};

} // extern "C"

// ---- start-up ------------------------------------------------------------------------

extern "C" {

// The order matters: the inode cache must exist before the mount, which allocates its root inode
// through sock_alloc_inode. The cache needs no null check because SLAB_PANIC stops the boot if it
// cannot be made.
static int __init sock_init(void)
{
    // /proc/sys/net before anything registers a table under it.
    if (int err = net_sysctl_init(); err)
        return err;
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT |
                                              SLAB_MEM_SPREAD | SLAB_PANIC,
                                          init_once);
    int err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = (int)PTR_ERR(sock_mnt);
        // Clears the error pointer so that the global does not keep a value that looks like a
        // mount.
        sock_mnt = nullptr;
        unregister_filesystem(&sock_fs_type);
        return err;
    }
    return ferrowan_init();
}

} // extern "C"

// Runs early among the initcalls, so that the mount and cache are there when protocol families in
// later levels register and create sockets.
core_initcall(sock_init);
