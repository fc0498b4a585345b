#pragma once
// The kernel's message header and the helpers that move addresses, vectors
// and control messages between a program and the socket layer.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/uio.h>
#include <uapi/tovra/socket.h>

// Same layout as user_msghdr. After the system call copied it in, msg_name
// points at a kernel address buffer and msg_iov at a kernel copy of the
// vector array (whose segments are user addresses, or kernel ones under
// kernel_ds_guard). msg_control is the kernel copy of the control data on
// the sending side and the user buffer (msg_control_user) on the receiving
// side, which put_cmsg advances.
struct msghdr {
    void *msg_name;
    int msg_namelen;
    struct iovec *msg_iov;
    size_t msg_iovlen;
    union {
        void *msg_control;
        user_ptr<void> msg_control_user;
    };
    size_t msg_controllen;
    unsigned int msg_flags;
};
static_assert(sizeof(struct msghdr) == sizeof(struct user_msghdr));
static_assert(__builtin_offsetof(struct msghdr, msg_control) ==
              __builtin_offsetof(struct user_msghdr, msg_control));
static_assert(__builtin_offsetof(struct msghdr, msg_flags) ==
              __builtin_offsetof(struct user_msghdr, msg_flags));

// The kernel copy of the control messages (sending side).
#define CMSG_FIRSTHDR(msg)      __cmsg_firsthdr((msg)->msg_control, (msg)->msg_controllen)
#define CMSG_NXTHDR(msg, cmsg)  __cmsg_nxthdr((msg)->msg_control, (msg)->msg_controllen, (cmsg))
// Whether cmsg lies wholly within the msg's control data, header included.
#define CMSG_OK(msg, cmsg)                                                                  \
    ((cmsg)->cmsg_len >= sizeof(struct cmsghdr) &&                                          \
     (cmsg)->cmsg_len <= (unsigned long)((msg)->msg_controllen -                            \
                                         ((char *)(cmsg) - (char *)(msg)->msg_control)))

// Vector modes of verify_iovec.
#define VERIFY_READ     0   // sending: the name is copied in
#define VERIFY_WRITE    1   // receiving: the name is only pointed at the buffer

extern "C" {
// ulen outside 0..MAX_SOCK_ADDR: -EINVAL; -EFAULT.
int move_addr_to_kernel(user_ptr<void> uaddr, int ulen, struct __kernel_sockaddr_storage *kaddr);
// Copies min(klen, *ulen) bytes and stores klen at ulen: 0, -EINVAL or -EFAULT.
int move_addr_to_user(struct __kernel_sockaddr_storage *kaddr, int klen, user_ptr<void> uaddr,
                      user_ptr<int> ulen);

// Copies msg's vector array from user memory into iov and the name into
// address: the total length (at most INT_MAX), or a negative errno.
int verify_iovec(struct msghdr *m, struct iovec *iov, struct __kernel_sockaddr_storage *address,
                 int mode);
// Copies without moving the vector; offset bytes into it. 0 or -EFAULT.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
int memcpy_toiovecend(const struct iovec *iov, unsigned char *kdata, int offset, int len);
int csum_partial_copy_fromiovecend(unsigned char *kdata, struct iovec *iov, int offset,
                                   unsigned int len, __wsum *csump);
unsigned long iov_pages(const struct iovec *iov, int offset, unsigned long nr_segs);

// Appends one control message to a receiver's buffer; a short buffer sets
// MSG_CTRUNC. 0 or -EFAULT.
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
}
