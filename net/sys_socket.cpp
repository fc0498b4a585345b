// The socket system calls: the socketcall multiplexer and its handlers,
// sendmsg/recvmsg with their batched forms, and the address copies.
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/net_namespace.h>
#include <tovra/syscalls.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/slab.h>
#include <tovra/security.h>
#include <tovra/uaccess.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/poll.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/time.h>
#include <tovra/auditsc.h>

extern "C" {
// A null return means failure, with the reason left in *err. On success *fput_needed tells
// fput_light whether a file reference has to be dropped, so it must be kept until the call is done
// with the socket.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed);
}

namespace {

// Drops what sockfd_lookup_light took.
void fput_light(struct socket *sock, int fput_needed)
{
    // Without FDPUT_FPUT the lookup took no reference, and dropping one here would release a
    // reference held by somebody else.
    if (fput_needed & FDPUT_FPUT)
        fput(sock->file);
}

// A socket looked up for the length of one call.
class sock_lookup {
public:
    // After a failed lookup get() is null and err() holds the code to return. A handler must test
    // get() before it uses the socket.
    explicit sock_lookup(int fd) { sock_ = sockfd_lookup_light(fd, &err_, &fput_needed_); }
    // Runs on each way out of a handler, so handlers can return early without a cleanup label. The
    // return value, including the result of the protocol call, is computed before the reference
    // goes.
    ~sock_lookup()
    {
        if (sock_)
            fput_light(sock_, fput_needed_);
    }
    // A copy would make two destructors drop the one reference.
    sock_lookup(const sock_lookup &) = delete;
    sock_lookup &operator=(const sock_lookup &) = delete;
    struct socket *get() const { return sock_; }
    int err() const { return err_; }

private:
    struct socket *sock_ = nullptr;
    int err_ = 0;
    int fput_needed_ = 0;
};

} // namespace

// ---- addresses -----------------------------------------------------------------------

int move_addr_to_kernel(user_ptr<void> uaddr, int ulen, struct __kernel_sockaddr_storage *kaddr)
{
    // The bound is the size of the caller's buffer. The sign test matters because ulen is widened
    // to unsigned long for the copy, where a negative value would become huge.
    if (ulen < 0 || ulen > (int)sizeof(struct __kernel_sockaddr_storage))
        return -EINVAL;
    // Nothing is written to kaddr here, so a caller that accepts a zero length must go by the
    // length and not read the address.
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
        return -EFAULT;
    return audit_sockaddr(ulen, kaddr);
}
EXPORT_SYMBOL(move_addr_to_kernel);

// ulen is read as the room the user has and written back as the real size. With room for 8 bytes
// and a klen of 16, 8 bytes are copied and 16 is stored; with room for 0, nothing is copied and 16
// is still stored.
int move_addr_to_user(struct __kernel_sockaddr_storage *kaddr, int klen, user_ptr<void> uaddr,
                      user_ptr<int> ulen)
{
    // klen comes from kernel code, not from the user, so a value beyond the storage means kernel
    // memory has already been overrun.
    BUG_ON(klen > (int)sizeof(struct __kernel_sockaddr_storage));
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    // Clamping before the sign test means a negative klen also ends in -EINVAL rather than in the
    // copy.
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    if (len) {
        // An audited call records the whole address, not the copied part.
        if (audit_sockaddr(klen, kaddr))
            return -ENOMEM;
        if (copy_to_user(uaddr, kaddr, (unsigned long)len))
            return -EFAULT;
    }
    // The caller learns the full size even when the copy was cut.
    return put_user(klen, ulen);
}
EXPORT_SYMBOL(move_addr_to_user);

// ---- creation ------------------------------------------------------------------------

namespace {

// The flags the type argument may carry: 0 or -EINVAL.
int split_type_flags(int *type, int *flags)
{
    *flags = *type & ~SOCK_TYPE_MASK;
    // Bits outside the type mask may only be these two. SOCK_STREAM | SOCK_CLOEXEC splits into
    // type SOCK_STREAM and flags SOCK_CLOEXEC; on a refusal *type still has its flag bits.
    if (*flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    *type &= SOCK_TYPE_MASK;
    return 0;
}

} // namespace

long sys_socket(int family, int type, int protocol)
{
    int flags;
    if (int err = split_type_flags(&type, &flags); err)
        return err;
    struct socket *sock;
    int retval = sock_create(family, type, protocol, &sock);
    if (retval < 0)
        return retval;
    retval = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
    // On failure the socket still belongs to this function. On success retval is the descriptor,
    // and the socket then lives and dies with its file.
    if (retval < 0)
        sock_release(sock);
    return retval;
}

// Ownership moves step by step: a socket without a file is freed with sock_release, one with a
// file through fput. Each error path below depends on how far that has got.
long sys_socketpair(int family, int type, int protocol, user_ptr<int> usockvec)
{
    int flags;
    if (int err = split_type_flags(&type, &flags); err)
        return err;
    flags &= O_CLOEXEC | O_NONBLOCK;

    struct socket *sock1, *sock2;
    int err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        return err;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0)
        goto out_release_1;
    // Joined before any descriptor or file exists, so a family that refuses leaves just the two
    // sockets to undo.
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0)
        goto out_release_both;
    {
        // This only reserves a number. Until fd_install it refers to no file, and put_unused_fd
        // can still hand it back.
        int fd1 = get_unused_fd_flags((unsigned int)flags);
        if (unlikely(fd1 < 0)) {
            err = fd1;
            goto out_release_both;
        }
        int fd2 = get_unused_fd_flags((unsigned int)flags);
        if (unlikely(fd2 < 0)) {
            err = fd2;
            put_unused_fd((unsigned int)fd1);
            goto out_release_both;
        }
        struct file *newfile1 = sock_alloc_file(sock1, flags, nullptr);
        if (IS_ERR(newfile1)) {
            err = (int)PTR_ERR(newfile1);
            put_unused_fd((unsigned int)fd1);
            put_unused_fd((unsigned int)fd2);
            // Neither socket has a file yet, so the shared label may release both directly.
            goto out_release_both;
        }
        struct file *newfile2 = sock_alloc_file(sock2, flags, nullptr);
        if (IS_ERR(newfile2)) {
            err = (int)PTR_ERR(newfile2);
            // The first file releases sock1 when it goes.
            fput(newfile1);
            put_unused_fd((unsigned int)fd1);
            put_unused_fd((unsigned int)fd2);
            // sock2 never got a file and is released by hand. Jumping to out_release_both instead
            // would release sock1 a second time.
            sock_release(sock2);
            return err;
        }
        // The numbers are copied out before the files are installed, since an installed descriptor
        // can be used or closed by another thread at once and could not be taken back. If the
        // second store fails, fd1 has already been written to user memory but refers to nothing.
        if (put_user(fd1, usockvec) || put_user(fd2, usockvec + 1)) {
            fput(newfile1);
            fput(newfile2);
            put_unused_fd((unsigned int)fd1);
            put_unused_fd((unsigned int)fd2);
            return -EFAULT;
        }
        // Only a pair the caller learnt of is recorded.
        audit_fd_pair(fd1, fd2);
        // The descriptor table takes over the file references here, so no step that can fail may
        // follow.
        fd_install((unsigned int)fd1, newfile1);
        fd_install((unsigned int)fd2, newfile2);
        return 0;
    }

// The labels fall through, newest socket first, and may be reached only while neither socket has a
// file.
out_release_both:
    sock_release(sock2);
out_release_1:
    sock_release(sock1);
    return err;
}

long sys_bind(int fd, user_ptr<struct sockaddr> umyaddr, int addrlen)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    struct __kernel_sockaddr_storage address;
    // This also bounds addrlen, so the security hook and the protocol get a length between 0 and
    // the size of address.
    int err = move_addr_to_kernel(umyaddr, addrlen, &address);
    if (err < 0)
        return err;
    err = security_socket_bind(sock, (struct sockaddr *)&address, addrlen);
    if (err)
        return err;
    return sock->ops->bind(sock, (struct sockaddr *)&address, addrlen);
}

long sys_listen(int fd, int backlog)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    // Unsigned: a negative backlog means the most allowed.
    unsigned int somaxconn = (unsigned int)sock_net(sock->sk)->core.sysctl_somaxconn;
    // With a limit of 128, a backlog of -1 converts to 4294967295 and becomes 128, while 0 stays
    // 0. The security hook below sees the clamped value.
    if ((unsigned int)backlog > somaxconn)
        backlog = (int)somaxconn;
    int err = security_socket_listen(sock, backlog);
    if (err)
        return err;
    return sock->ops->listen(sock, backlog);
}

// The socket, descriptor and file are all set up before the protocol's accept is called, so
// running out of any of them does not cost a connection that was already taken.
long sys_accept4(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen,
                 int flags)
{
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();

    struct socket *newsock = sock_alloc();
    if (!newsock)
        return -ENFILE;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The new socket uses the operations of the listening one and needs its own reference on the
    // module that holds them. The unconditional form relies on the listening socket already
    // keeping that module loaded.
    __module_get(newsock->ops->owner);

    int newfd = get_unused_fd_flags((unsigned int)flags);
    if (unlikely(newfd < 0)) {
        sock_release(newsock);
        return newfd;
    }
    struct file *newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
    if (IS_ERR(newfile)) {
        // The socket has no file here, so it is released directly; from the next step on, out_fd
        // does it through the file.
        put_unused_fd((unsigned int)newfd);
        sock_release(newsock);
        return PTR_ERR(newfile);
    }

    int err = security_socket_accept(sock, newsock);
    if (err)
        goto out_fd;
    // Whether this waits depends on the listening file's flags. The flags argument of the call
    // applies to the new file alone.
    err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
    if (err < 0)
        goto out_fd;
    // A null address pointer means the caller does not want the peer, and upeer_addrlen is then
    // not touched.
    if (upeer_sockaddr) {
        struct __kernel_sockaddr_storage address;
        int len;
        // Whatever the protocol's reason, the caller sees -ECONNABORTED, and the accepted
        // connection is dropped with the file.
        if (newsock->ops->getname(newsock, (struct sockaddr *)&address, &len, 2) < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    // Installed last, after the address copy, because out_fd can undo the work only while the
    // descriptor is not visible.
    fd_install((unsigned int)newfd, newfile);
    return newfd;

out_fd:
    // The file releases the new socket.
    fput(newfile);
    put_unused_fd((unsigned int)newfd);
    return err;
}

long sys_accept(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen)
{
    return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

long sys_connect(int fd, user_ptr<struct sockaddr> uservaddr, int addrlen)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    struct __kernel_sockaddr_storage address;
    int err = move_addr_to_kernel(uservaddr, addrlen, &address);
    if (err < 0)
        return err;
    err = security_socket_connect(sock, (struct sockaddr *)&address, addrlen);
    if (err)
        return err;
    // The file flags are handed over so that the protocol can tell a non-blocking connect from one
    // that may wait.
    return sock->ops->connect(sock, (struct sockaddr *)&address, addrlen,
                              (int)sock->file->f_flags);
}

namespace {

// Serves both name calls: peer picks the security hook and is passed on to the protocol, 0 for the
// local address and 1 for the remote one.
long get_name(int fd, user_ptr<struct sockaddr> usockaddr, user_ptr<int> usockaddr_len, int peer)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    int err = peer ? security_socket_getpeername(sock) : security_socket_getsockname(sock);
    if (err)
        return err;
    struct __kernel_sockaddr_storage address;
    int len;
    err = sock->ops->getname(sock, (struct sockaddr *)&address, &len, peer);
    if (err)
        return err;
    return move_addr_to_user(&address, len, usockaddr, usockaddr_len);
}

} // namespace

long sys_getsockname(int fd, user_ptr<struct sockaddr> usockaddr, user_ptr<int> usockaddr_len)
{
    return get_name(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, user_ptr<struct sockaddr> usockaddr, user_ptr<int> usockaddr_len)
{
    return get_name(fd, usockaddr, usockaddr_len, 1);
}

// ---- plain sends and receives --------------------------------------------------------

long sys_sendto(int fd, user_ptr<void> buff, size_t len, unsigned int flags,
                user_ptr<struct sockaddr> addr, int addr_len)
{
    // An oversized request is cut, not refused: 3 GiB becomes 2147483647 bytes. This has to
    // precede the iovec, which must carry the same length as the send.
    if (len > INT_MAX)
        len = INT_MAX;
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    struct iovec iov = { buff, len };
    struct __kernel_sockaddr_storage address;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With no address the zeroed header keeps a null name of length 0, which is how sys_send
    // reaches a connected peer.
    if (addr) {
        int err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            return err;
        msg.msg_name = &address;
        msg.msg_namelen = addr_len;
    }
    // The file's non-blocking mode becomes a flag of this one message, so the layers below need to
    // look at the message flags alone.
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    return sock_sendmsg(sock, &msg, len);
}

long sys_send(int fd, user_ptr<void> buff, size_t len, unsigned int flags)
{
    return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

long sys_recvfrom(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags,
                  user_ptr<struct sockaddr> addr, user_ptr<int> addr_len)
{
    if (size > INT_MAX)
        size = INT_MAX;
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    struct iovec iov = { ubuf, size };
    struct __kernel_sockaddr_storage address;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A null name tells the receiving side that no address is wanted.
    msg.msg_name = addr ? &address : nullptr;
    // Starts at 0 so that a protocol that fills in no address gives length 0; move_addr_to_user
    // then copies no address bytes and stores 0 as the size.
    msg.msg_namelen = 0;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    int err = sock_recvmsg(sock, &msg, size, (int)flags);
    if (err >= 0 && addr) {
        // The user's buffer size is read only now, after the data has arrived. If this copy fails,
        // its error replaces the byte count.
        int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    return err;
}

long sys_recv(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags)
{
    return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

long sys_setsockopt(int fd, int level, int optname, user_ptr<char> optval, int optlen)
{
    // Refused before the conversion to unsigned below, where -1 would turn into 4294967295.
    if (optlen < 0)
        return -EINVAL;
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    int err = security_socket_setsockopt(sock, level, optname);
    if (err)
        return err;
    // Options at this level are common to all sockets and do not go through the protocol's
    // operations; any other level does.
    if (level == SOL_SOCKET)
        return sock_setsockopt(sock, level, optname, optval, (unsigned int)optlen);
    return sock->ops->setsockopt(sock, level, optname, optval, (unsigned int)optlen);
}

long sys_getsockopt(int fd, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    int err = security_socket_getsockopt(sock, level, optname);
    if (err)
        return err;
    if (level == SOL_SOCKET)
        return sock_getsockopt(sock, level, optname, optval, optlen);
    return sock->ops->getsockopt(sock, level, optname, optval, optlen);
}

long sys_shutdown(int fd, int how)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    int err = security_socket_shutdown(sock, how);
    if (err)
        return err;
    return sock->ops->shutdown(sock, how);
}

// ---- messages ------------------------------------------------------------------------

namespace {

// The destination of the previous datagram of a sendmmsg batch.
struct used_address {
    struct __kernel_sockaddr_storage name;
    unsigned int name_len;
};

// Reads the header; a negative name length is refused, a long one clamped.
int copy_msghdr_in(struct msghdr *kmsg, user_ptr<struct user_msghdr> umsg)
{
    // The header is copied in one piece, so the two structures must agree in layout. This checks
    // the size alone; the field offsets have to be kept in step by hand.
    static_assert(sizeof(*kmsg) == sizeof(struct user_msghdr));
    if (copy_from_user(kmsg, umsg, sizeof(*kmsg)))
        return -EFAULT;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    // A long length is tolerated where sys_bind would refuse it: with a 128-byte storage, 200
    // becomes 128.
    if (kmsg->msg_namelen > (int)sizeof(struct __kernel_sockaddr_storage))
        kmsg->msg_namelen = sizeof(struct __kernel_sockaddr_storage);
    return 0;
}

// The vector array for msg: iovstack when it fits, else an allocation.
int alloc_iov(struct msghdr *msg, struct iovec *iovstack, struct iovec **iov)
{
    *iov = iovstack;
    // Checked before the multiplication below, so the allocation size is bounded and cannot
    // overflow.
    if (msg->msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    if (msg->msg_iovlen > UIO_FASTIOV) {
        *iov = (struct iovec *)kmalloc(msg->msg_iovlen * sizeof(struct iovec), GFP_KERNEL);
        // *iov is null here, so callers return at once instead of going to the label that compares
        // and frees it.
        if (!*iov)
            return -ENOMEM;
    }
    return 0;
}

} // namespace

extern "C" {

// Sends one message for both sys_sendmsg and sys_sendmmsg. used_address is null for a single send
// and otherwise carries the last checked destination from one message to the next.
static long ___sys_sendmsg(struct socket *sock, user_ptr<struct user_msghdr> msg,
                     struct msghdr *msg_sys, unsigned int flags, struct used_address *used_address)
{
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    // Room for small control data on the stack, aligned for the headers.
    unsigned char ctl[sizeof(struct cmsghdr) + 20] __attribute__((aligned(sizeof(long))));
    unsigned char *ctl_buf = ctl;
    size_t ctl_len = 0;
    struct __kernel_sockaddr_storage address;
    int total_len;

    long err = copy_msghdr_in(msg_sys, msg);
    if (err)
        return err;
    err = alloc_iov(msg_sys, iovstack, &iov);
    if (err)
        return err;

    // The result is the total byte count of the vectors, or a negative error.
    err = verify_iovec(msg_sys, iov, &address, VERIFY_READ);
    if (err < 0)
        goto out_freeiov;
    total_len = (int)err;

    // Shared by the two failures that follow: control data that is too long and an allocation that
    // fails.
    err = -ENOBUFS;
    // The length is narrowed to int for sock_kmalloc and sock_kfree_s, so larger values must stop
    // here.
    if (msg_sys->msg_controllen > INT_MAX)
        goto out_freeiov;
    ctl_len = msg_sys->msg_controllen;
    if (ctl_len) {
        if (ctl_len > sizeof(ctl)) {
            // This memory is charged to the socket, so it must be given back with the same length,
            // which is why ctl_len is kept unchanged until the end.
            ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL);
            if (!ctl_buf)
                goto out_freeiov;
        }
        err = -EFAULT;
        if (copy_from_user(ctl_buf, msg_sys->msg_control_user, ctl_len))
            goto out_freectl;
        // From here the header points at the kernel copy, so later changes to the user's buffer do
        // not affect the message.
        msg_sys->msg_control = ctl_buf;
    }
    // Flags found in the user's header are discarded; the system call argument is what counts.
    msg_sys->msg_flags = flags;
    if (sock->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;

    // A batch to one destination checks it with the security module once.
    if (used_address && msg_sys->msg_name &&
        used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
        !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
        // For destinations A, A, B, A only the second message comes here. The last one is checked
        // again, because B has replaced A in the record.
        err = sock_sendmsg_nosec(sock, msg_sys, (size_t)total_len);
        goto out_freectl;
    }
    err = sock_sendmsg(sock, msg_sys, (size_t)total_len);
    // Recorded only after a successful send, so a destination the security module refused can
    // never skip the check on the next message.
    if (used_address && err >= 0) {
        used_address->name_len = (unsigned int)msg_sys->msg_namelen;
        if (msg_sys->msg_name)
            memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
    }

out_freectl:
    // The pointer comparison tells an allocated buffer from the stack one. Both labels leave err
    // alone, so it still holds the byte count or the error.
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

static long ___sys_recvmsg(struct socket *sock, user_ptr<struct user_msghdr> msg,
                     struct msghdr *msg_sys, unsigned int flags, int nosec)
{
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    struct __kernel_sockaddr_storage addr;
    int total_len;

    long err = copy_msghdr_in(msg_sys, msg);
    if (err)
        return err;
    err = alloc_iov(msg_sys, iovstack, &iov);
    if (err)
        return err;

    // The user's name buffer and control buffer, before the header is
    // pointed at kernel copies.
    user_ptr<void> uaddr((unsigned long)msg_sys->msg_name);
    user_ptr<void> cmsg_ptr = msg_sys->msg_control_user;

    err = verify_iovec(msg_sys, iov, &addr, VERIFY_WRITE);
    if (err < 0)
        goto out_freeiov;
    total_len = (int)err;

    // The protocol sets this to the size of the address it found. The room the user offered is not
    // lost, as move_addr_to_user reads it again from the user's header.
    msg_sys->msg_namelen = 0;
    // This field is now an output that is copied back to the user. Only the close-on-exec request
    // is carried in, for descriptors that arrive as control data.
    msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = (nosec ? sock_recvmsg_nosec : sock_recvmsg)(sock, msg_sys, (size_t)total_len, (int)flags);
    if (err < 0)
        goto out_freeiov;
    {
        // The byte count is set aside because err is reused by the copies back to the user.
        int len = (int)err;
        if (uaddr) {
            err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr,
                                    user_ptr<int>(msg.addr() + offsetof(struct user_msghdr, msg_namelen)));
            if (err < 0)
                goto out_freeiov;
        }
        err = put_user(msg_sys->msg_flags,
                       user_ptr<unsigned int>(msg.addr() + offsetof(struct user_msghdr, msg_flags)));
        if (err)
            goto out_freeiov;
        // The receive path advances the control pointer as it writes, so the distance covered is
        // the length used: from 0x1000 to 0x1014 gives 20.
        size_t used = msg_sys->msg_control_user.addr() - cmsg_ptr.addr();
        err = put_user(used,
                       user_ptr<size_t>(msg.addr() + offsetof(struct user_msghdr, msg_controllen)));
        if (err)
            goto out_freeiov;
        err = len;
    }

out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

} // extern "C"

long sys_sendmsg(int fd, user_ptr<struct user_msghdr> msg, unsigned int flags)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    struct msghdr msg_sys;
    return ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr);
}

long sys_recvmsg(int fd, user_ptr<struct user_msghdr> msg, unsigned int flags)
{
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();
    struct msghdr msg_sys;
    return ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
}

long sys_sendmmsg(int fd, user_ptr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags)
{
    // A longer batch is shortened, not refused, and the caller learns from the returned count how
    // far it got.
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();

    struct used_address used_address;
    // Marks the record as empty. Name lengths are clamped to the storage size, so none can equal
    // this value and the first message is fully checked.
    used_address.name_len = UINT_MAX;
    struct msghdr msg_sys;
    unsigned int datagrams = 0;
    long err = 0;
    user_ptr<struct mmsghdr> entry = mmsg;
    while (datagrams < vlen) {
        err = ___sys_sendmsg(sock, user_ptr<struct user_msghdr>(entry.addr()), &msg_sys, flags,
                              &used_address);
        if (err < 0)
            break;
        // err changes here from a byte count to the result of the store. A message counts only
        // once its length has reached the user.
        err = put_user((unsigned int)err,
                       user_ptr<unsigned int>(entry.addr() + offsetof(struct mmsghdr, msg_len)));
        if (err)
            break;
        ++entry;
        ++datagrams;
    }
    // A partial batch reports its count; the error is not kept.
    if (datagrams != 0)
        return datagrams;
    // No message was counted: this is the error of the first entry, or 0 when vlen is 0.
    return err;
}

long sys_recvmmsg(int fd, user_ptr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags,
                  user_ptr<struct timespec> timeout)
{
    struct timespec end_time, timeout_sys;
    // The relative timeout becomes an absolute end time, so the time spent on each message counts
    // against the whole batch. Without a timeout both structures stay unset and must not be read.
    if (timeout) {
        if (copy_from_user(&timeout_sys, timeout, sizeof(timeout_sys)))
            return -EFAULT;
        if (poll_select_set_timeout(&end_time, timeout_sys.tv_sec, timeout_sys.tv_nsec))
            return -EINVAL;
    }

    sock_lookup l(fd);
    struct socket *sock = l.get();
    if (!sock)
        return l.err();

    // An error already pending on the socket is reported before anything is received. This is also
    // how an error stored at the end of an earlier batch gets back to the caller.
    long err = sock_error(sock->sk);
    if (err)
        return err;

    struct msghdr msg_sys;
    unsigned int datagrams = 0;
    user_ptr<struct mmsghdr> entry = mmsg;
    while (datagrams < vlen) {
        err = ___sys_recvmsg(sock, user_ptr<struct user_msghdr>(entry.addr()), &msg_sys,
                              flags & ~MSG_WAITFORONE, (int)datagrams);
        if (err < 0)
            break;
        err = put_user((unsigned int)err,
                       user_ptr<unsigned int>(entry.addr() + offsetof(struct mmsghdr, msg_len)));
        if (err)
            break;
        ++entry;
        ++datagrams;

        // After the first message the rest are taken without waiting.
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;

        // The clock is looked at only after a message has arrived, so the timeout limits the batch
        // but does not cut short a receive that is waiting.
        if (timeout) {
            ktime_get_ts(&timeout_sys);
            // Normalizing handles the borrow: an end at 10.2 s and a clock at 9.7 s give 1 s and
            // -500000000 ns, which becomes 0 s and 500000000 ns.
            set_normalized_timespec(&timeout_sys, end_time.tv_sec - timeout_sys.tv_sec,
                                    (s64)end_time.tv_nsec - timeout_sys.tv_nsec);
            // Past the end, the remainder is set to zero so that the user never gets a negative
            // time back.
            if (timeout_sys.tv_sec < 0) {
                timeout_sys.tv_sec = 0;
                timeout_sys.tv_nsec = 0;
                break;
            }
            if (timeout_sys.tv_sec == 0 && timeout_sys.tv_nsec == 0)
                break;
        }
        // Out-of-band data ends the batch.
        if (msg_sys.msg_flags & MSG_OOB)
            break;
    }

    long ret;
    // The loop ended without an error: the batch was full, time ran out, out-of-band data came, or
    // vlen was 0.
    if (err == 0) {
        ret = datagrams;
    } else if (datagrams == 0) {
        ret = err;
    } else {
        // Reported by the next call on the socket.
        if (err != -EAGAIN)
            sock->sk->sk_err = (int)-err;
        // Messages already delivered must not be hidden by a later error. If three arrive and the
        // fourth fails with -ECONNREFUSED, the call returns 3 and the error waits in sk_err;
        // -EAGAIN is not kept, since it only says that nothing more was queued.
        ret = datagrams;
    }
    // The time left is written back only if messages were received. If this store fails, -EFAULT
    // replaces the count.
    if (ret > 0 && timeout && copy_to_user(timeout, &timeout_sys, sizeof(timeout_sys)))
        return -EFAULT;
    return ret;
}

// ---- the multiplexer -----------------------------------------------------------------

namespace {

// Turns a number of arguments into bytes. The largest entry, 6 words of 4 bytes, is 24 and fits
// the unsigned char.
constexpr unsigned char AL(int x) { return (unsigned char)(x * sizeof(unsigned long)); }

// Argument bytes of each call; entry 0 has no call.
constexpr unsigned char nargs[21] = {
    AL(0), AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
    AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4),
};
// Five words making 20 bytes and four making 16 hold only for a 4-byte unsigned long, so a build
// with another word size stops here.
static_assert(nargs[SYS_RECVMMSG] == 20 && nargs[SYS_SENDMMSG] == 16);

} // namespace

long sys_socketcall(int call, user_ptr<unsigned long> args)
{
    // Must come before the table lookup, which call indexes directly. Adding a call means
    // extending this bound, nargs and the switch together.
    if (call < 1 || call > SYS_SENDMMSG)
        return -EINVAL;
    unsigned int len = nargs[call];
    unsigned long a[6];
    static_assert(sizeof(a) >= 24);
    if (len > sizeof(a))
        return -EINVAL;
    // Only len bytes are filled and the rest of a stays unset, so a case below may read no more
    // words than its nargs entry allows. For SYS_LISTEN that is a[0] and a[1].
    if (copy_from_user(a, args, len))
        return -EFAULT;
    if (int err = audit_socketcall((int)(len / sizeof(a[0])), a); err)
        return err;

    // Both words can be read for any call, since the smallest entry from 1 upwards is two
    // arguments.
    int a0 = (int)a[0];
    int a1 = (int)a[1];
    using sa = user_ptr<struct sockaddr>;
    using ip = user_ptr<int>;
    using mp = user_ptr<struct user_msghdr>;

    switch (call) {
    case SYS_SOCKET:
        return sys_socket(a0, a1, (int)a[2]);
    case SYS_BIND:
        return sys_bind(a0, sa(a[1]), (int)a[2]);
    case SYS_CONNECT:
        return sys_connect(a0, sa(a[1]), (int)a[2]);
    case SYS_LISTEN:
        return sys_listen(a0, a1);
    case SYS_ACCEPT:
        // Plain accept is accept4 without flags, so both share one path.
        return sys_accept4(a0, sa(a[1]), ip(a[2]), 0);
    case SYS_GETSOCKNAME:
        return sys_getsockname(a0, sa(a[1]), ip(a[2]));
    case SYS_GETPEERNAME:
        return sys_getpeername(a0, sa(a[1]), ip(a[2]));
    case SYS_SOCKETPAIR:
        return sys_socketpair(a0, a1, (int)a[2], ip(a[3]));
    case SYS_SEND:
        return sys_send(a0, user_ptr<void>(a[1]), a[2], (unsigned int)a[3]);
    case SYS_SENDTO:
        return sys_sendto(a0, user_ptr<void>(a[1]), a[2], (unsigned int)a[3], sa(a[4]), (int)a[5]);
    case SYS_RECV:
        return sys_recv(a0, user_ptr<void>(a[1]), a[2], (unsigned int)a[3]);
    case SYS_RECVFROM:
        return sys_recvfrom(a0, user_ptr<void>(a[1]), a[2], (unsigned int)a[3], sa(a[4]), ip(a[5]));
    case SYS_SHUTDOWN:
        return sys_shutdown(a0, a1);
    case SYS_SETSOCKOPT:
        return sys_setsockopt(a0, a1, (int)a[2], user_ptr<char>(a[3]), (int)a[4]);
    case SYS_GETSOCKOPT:
        return sys_getsockopt(a0, a1, (int)a[2], user_ptr<char>(a[3]), ip(a[4]));
    case SYS_SENDMSG:
        return sys_sendmsg(a0, mp(a[1]), (unsigned int)a[2]);
    case SYS_SENDMMSG:
        return sys_sendmmsg(a0, user_ptr<struct mmsghdr>(a[1]), (unsigned int)a[2],
                            (unsigned int)a[3]);
    case SYS_RECVMSG:
        return sys_recvmsg(a0, mp(a[1]), (unsigned int)a[2]);
    case SYS_RECVMMSG:
        return sys_recvmmsg(a0, user_ptr<struct mmsghdr>(a[1]), (unsigned int)a[2],
                            (unsigned int)a[3], user_ptr<struct timespec>(a[4]));
    case SYS_ACCEPT4:
        return sys_accept4(a0, sa(a[1]), ip(a[2]), (int)a[3]);
    }
    return -EINVAL;
}

// The handler names the multiplexer's table gives some calls.
long SyS_bind(int fd, user_ptr<struct sockaddr> umyaddr, int addrlen)
    __attribute__((alias("sys_bind")));
// An alias is a second symbol for the same code, with no extra call. Its signature must be kept
// equal to that of the function it names.
long SyS_connect(int fd, user_ptr<struct sockaddr> uservaddr, int addrlen)
    __attribute__((alias("sys_connect")));
long SyS_accept(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen)
    __attribute__((alias("sys_accept")));
long SyS_accept4(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen,
                 int flags) __attribute__((alias("sys_accept4")));
long SyS_socketpair(int family, int type, int protocol, user_ptr<int> usockvec)
    __attribute__((alias("sys_socketpair")));
long SyS_getsockopt(int fd, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
    __attribute__((alias("sys_getsockopt")));
long SyS_sendmsg(int fd, user_ptr<struct user_msghdr> msg, unsigned int flags)
    __attribute__((alias("sys_sendmsg")));
