// Stand-ins for TCP's receive calls until their code comes; each gives
// the "not available" answer.
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/errno.h>

extern "C" {

// FIXME(#45): the receive calls copy from the receive queue.
int tcp_recvmsg(struct kiocb *, struct sock *, struct msghdr *, size_t, int, int, int *)
{
    return -EOPNOTSUPP;
}

// FIXME(#45): the receive calls hand data to kernel consumers.
int tcp_read_sock(struct sock *, read_descriptor_t *, sk_read_actor_t)
{
    return -EOPNOTSUPP;
}

// FIXME(#45): the receive calls splice into pipes.
ssize_t tcp_splice_read(struct socket *, loff_t *, struct pipe_inode_info *, size_t,
                        unsigned int)
{
    return -EOPNOTSUPP;
}

// FIXME(#45): the receive calls walk the receive queue.
struct sk_buff *tcp_recv_skb(struct sock *, u32, u32 *)
{
    return nullptr;
}

// FIXME(#45): the receive calls update the window after reading.
void tcp_cleanup_rbuf(struct sock *, int)
{
}

// FIXME(#45): the receive calls process the prequeue.
void tcp_prequeue_process(struct sock *)
{
}

// FIXME(#45): the receive calls report readiness.
unsigned int tcp_poll(struct file *, struct socket *, struct poll_table_struct *)
{
    return 0;
}

// FIXME(#45): the receive calls answer the queue-size commands.
int tcp_ioctl(struct sock *, int, unsigned long)
{
    return -ENOIOCTLCMD;
}

} // extern "C"
