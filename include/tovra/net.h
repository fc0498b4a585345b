#pragma once
// The file-level socket: an inode of the internal "sockfs", its family's
// operations table, and the registry of address families.
#include <tovra/types.h>
#include <tovra/wait.h>
#include <tovra/user_ptr.h>
#include <tovra/errno.h>
#include <uapi/tovra/socket.h>

struct sock;
struct file;
struct inode;
struct net;
struct page;
struct kiocb;
struct module;
struct msghdr;
struct kvec;
struct vm_area_struct;
struct poll_table_struct;
struct pipe_inode_info;
struct fasync_struct;

typedef enum {
    SS_FREE = 0,            // not allocated
    SS_UNCONNECTED,
    SS_CONNECTING,
    SS_CONNECTED,
    SS_DISCONNECTING,
} socket_state;

// Bits of socket::flags; the wake-up code reads them concurrently, so they
// change only with atomic bit operations.
#define SOCK_ASYNC_NOSPACE  0   // an asynchronous writer waits for send space
#define SOCK_ASYNC_WAITDATA 1   // an asynchronous reader waits for data
#define SOCK_NOSPACE        2   // the socket ran out of send space
#define SOCK_PASSCRED       3
#define SOCK_PASSSEC        4
#define SOCK_EXTERNALLY_ALLOCATED 5 // embedded in its owner: neither counted nor freed here

// What sock_wake_async signals.
enum {
    SOCK_WAKE_IO,
    SOCK_WAKE_WAITD,
    SOCK_WAKE_SPACE,
    SOCK_WAKE_URG,
};

// Freed only after an RCU grace period, so wake-ups under RCU stay valid.
struct socket_wq {
    wait_queue_head_t wait;
    struct fasync_struct *fasync_list;
    struct callback_head rcu;
};

struct socket {
    socket_state state;
    short type;
    unsigned long flags;
    struct socket_wq *wq;
    struct file *file;              // null while the socket has none
    struct sock *sk;
    const struct proto_ops *ops;    // null once released
};

struct proto_ops {
    int family;
    struct module *owner;
    int (*release)(struct socket *sock);
    int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
    int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
    int (*socketpair)(struct socket *sock1, struct socket *sock2);
    int (*accept)(struct socket *sock, struct socket *newsock, int flags);
    int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
    unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
    int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
    int (*listen)(struct socket *sock, int len);
    int (*shutdown)(struct socket *sock, int flags);
    int (*setsockopt)(struct socket *sock, int level, int optname, user_ptr<char> optval,
                      unsigned int optlen);
    int (*getsockopt)(struct socket *sock, int level, int optname, user_ptr<char> optval,
                      user_ptr<int> optlen);
    int (*sendmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len);
    int (*recvmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len,
                   int flags);
    int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
    ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size,
                        int flags);
    ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
                           size_t len, unsigned int flags);
    int (*set_peek_off)(struct sock *sk, int val);
};

struct net_proto_family {
    int family;
    int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
    struct module *owner;
};

extern "C" {
// 0, -ENOBUFS for a family >= NPROTO, -EEXIST when the slot is taken.
int sock_register(const struct net_proto_family *fam);
// Waits for a grace period: no create of the family runs afterwards. May sleep.
void sock_unregister(int family);

int __sock_create(struct net *net, int family, int type, int proto, struct socket **res, int kern);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
struct socket *sock_alloc(void);
// The file, or ERR_PTR; on failure the socket stays for the caller's sock_release.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
void sock_release(struct socket *sock);

// With a file reference; null and *err = -EBADF or -ENOTSOCK.
struct socket *sockfd_lookup(int fd, int *err);
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed);
struct socket *sock_from_file(struct file *file, int *err);
int sock_map_fd(struct socket *sock, int flags);

int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg, size_t len);
int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_wake_async(struct socket *sock, int how, int band);

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
                   size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
                   size_t len, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval,
                      unsigned int optlen);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
int kernel_sock_shutdown(struct socket *sock, int how);

// Fallback operations for families.
int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_setsockopt(struct socket *, int, int, user_ptr<char>, unsigned int);
int sock_no_getsockopt(struct socket *, int, int, user_ptr<char>, user_ptr<int>);
int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t);
int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size,
                         int flags);

// Hooks of the bridge, VLAN and DLCI ioctls; null clears.
void brioctl_set(int (*hook)(struct net *, unsigned int, user_ptr<void>));
void vlan_ioctl_set(int (*hook)(struct net *, user_ptr<void>));
void dlci_ioctl_set(int (*hook)(unsigned int, user_ptr<void>));

extern const struct file_operations bad_sock_fops;
}

// A socket and its inode in one sockfs object; each finds the other by position.
#include <tovra/fs_inode.h>
struct socket_alloc {
    struct socket socket;
    struct inode vfs_inode;
};

static inline struct socket *SOCKET_I(struct inode *inode)
{
    return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}

static inline struct inode *SOCK_INODE(struct socket *socket)
{
    return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

extern "C" {
// The first line of /proc/net/sockstat.
struct seq_file;
void socket_seq_show(struct seq_file *seq);
}

// The socket calls the multiplexer dispatches to (recvmmsg and sendmmsg also
// have table slots: <tovra/syscalls.h>).
extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, user_ptr<int> usockvec);
long sys_bind(int fd, user_ptr<struct sockaddr> umyaddr, int addrlen);
long sys_connect(int fd, user_ptr<struct sockaddr> uservaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen);
long sys_accept4(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen,
                 int flags);
long sys_getsockname(int fd, user_ptr<struct sockaddr> usockaddr, user_ptr<int> usockaddr_len);
long sys_getpeername(int fd, user_ptr<struct sockaddr> usockaddr, user_ptr<int> usockaddr_len);
long sys_send(int fd, user_ptr<void> buff, size_t len, unsigned int flags);
long sys_sendto(int fd, user_ptr<void> buff, size_t len, unsigned int flags,
                user_ptr<struct sockaddr> addr, int addr_len);
long sys_recv(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags);
long sys_recvfrom(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags,
                  user_ptr<struct sockaddr> addr, user_ptr<int> addr_len);
long sys_setsockopt(int fd, int level, int optname, user_ptr<char> optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
long sys_shutdown(int fd, int how);
long sys_sendmsg(int fd, user_ptr<struct user_msghdr> msg, unsigned int flags);
long sys_recvmsg(int fd, user_ptr<struct user_msghdr> msg, unsigned int flags);
long SyS_bind(int fd, user_ptr<struct sockaddr> umyaddr, int addrlen);
long SyS_connect(int fd, user_ptr<struct sockaddr> uservaddr, int addrlen);
long SyS_accept(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen);
long SyS_accept4(int fd, user_ptr<struct sockaddr> upeer_sockaddr, user_ptr<int> upeer_addrlen,
                 int flags);
long SyS_socketpair(int family, int type, int protocol, user_ptr<int> usockvec);
long SyS_getsockopt(int fd, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
long SyS_sendmsg(int fd, user_ptr<struct user_msghdr> msg, unsigned int flags);
}
