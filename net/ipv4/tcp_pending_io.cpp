// Stand-ins for TCP's send and receive calls and its offload callbacks
// until their code comes; each gives the "not available" answer.
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/slab.h>
#include <tovra/gro.h>
#include <tovra/errno.h>

extern "C" {

// FIXME(#45): the send calls copy into the write queue.
int tcp_sendmsg(struct kiocb *, struct sock *, struct msghdr *, size_t)
{
    return -EOPNOTSUPP;
}

// FIXME(#45): the send calls copy into the write queue.
int tcp_sendpage(struct sock *, struct page *, int, size_t, int)
{
    return -EOPNOTSUPP;
}

// FIXME(#45): the send calls size segments for offload; until then one MSS.
int tcp_send_mss(struct sock *sk, int *size_goal, int)
{
    *size_goal = (int)tcp_sk(sk)->mss_cache;
    return (int)tcp_sk(sk)->mss_cache;
}

// FIXME(#45): the send calls push their queued data.
void tcp_push(struct sock *, int, int, int, int)
{
}

// FIXME(#45): the send calls build write-queue buffers.
struct sk_buff *sk_stream_alloc_skb(struct sock *, int, gfp_t)
{
    return nullptr;
}

// FIXME(#45): the send calls free the Fast Open request.
void tcp_free_fastopen_req(struct tcp_sock *tp)
{
    kfree(tp->fastopen_req);
    tp->fastopen_req = nullptr;
}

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

// FIXME(#45): TCP's offload callbacks cut and merge segments.
struct sk_buff *tcp_gso_segment(struct sk_buff *, netdev_features_t)
{
    return (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
}

// FIXME(#45): TCP's offload callbacks cut and merge segments.
int tcp_v4_gso_send_check(struct sk_buff *)
{
    return -EINVAL;
}

// FIXME(#45): TCP's offload callbacks cut and merge segments; until then
// every segment goes up alone.
struct sk_buff **tcp_gro_receive(struct sk_buff **, struct sk_buff *skb)
{
    NAPI_GRO_CB(skb)->flush = 1;
    return nullptr;
}

// FIXME(#45): TCP's offload callbacks cut and merge segments.
struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    return tcp_gro_receive(head, skb);
}

// FIXME(#45): TCP's offload callbacks cut and merge segments.
int tcp_gro_complete(struct sk_buff *)
{
    return 0;
}

// FIXME(#45): TCP's offload callbacks cut and merge segments.
int tcp4_gro_complete(struct sk_buff *, int)
{
    return 0;
}

} // extern "C"
