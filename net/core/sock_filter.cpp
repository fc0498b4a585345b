// Filter programs attached to sockets: attaching, detaching and reading one
// back under the socket lock, the socket's reference and option-memory
// charge, and the check every receive path makes. Receive paths read the
// program under RCU; a replaced one is freed a grace period later.
#include <tovra/filter.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/rcupdate.h>
#include <tovra/security.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/sock.h>
#include <tovra/uaccess.h>

extern "C" {

bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
    atomic_inc(&fp->refcnt);
    atomic_add((int)sk_filter_size(fp->len), &sk->sk_omem_alloc);
    return true;
}
EXPORT_SYMBOL(sk_filter_charge);

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
    atomic_sub((int)sk_filter_size(fp->len), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}
EXPORT_SYMBOL(sk_filter_uncharge);

int sk_filter(struct sock *sk, struct sk_buff *skb)
{
    // Memory of the emergency reserve is only for sockets that serve it.
    if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    int err = security_sock_rcv_skb(sk, skb);
    if (err)
        return err;

    // Most sockets have no filter: no read section for them.
    if (!rcu_access_pointer(sk->sk_filter))
        return 0;
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter) {
        unsigned int pkt_len = SK_RUN_FILTER(filter, skb);
        err = pkt_len ? pskb_trim(skb, pkt_len) : -EPERM;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(sk_filter);

int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (!fprog->filter.addr())
        return -EINVAL;

    unsigned int fsize = sizeof(struct sock_filter) * fprog->len;
    unsigned int sk_fsize = sk_filter_size(fprog->len);
    struct sk_filter *fp = (struct sk_filter *)sock_kmalloc(sk, (int)sk_fsize, GFP_KERNEL);
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insns, fprog->filter, fsize)) {
        sock_kfree_s(sk, fp, (int)sk_fsize);
        return -EFAULT;
    }
    atomic_set(&fp->refcnt, 1);
    fp->len = fprog->len;
    fp->bpf_func = sk_run_filter;

    if (int err = sk_chk_filter(fp->insns, fp->len); err) {
        sk_filter_uncharge(sk, fp);
        return err;
    }

    struct sk_filter *old_fp = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
    rcu_assign_pointer(sk->sk_filter, fp);
    if (old_fp)
        sk_filter_uncharge(sk, old_fp);
    return 0;
}
EXPORT_SYMBOL_GPL(sk_attach_filter);

int sk_detach_filter(struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
    if (!filter)
        return -ENOENT;
    RCU_INIT_POINTER(sk->sk_filter, nullptr);
    sk_filter_uncharge(sk, filter);
    return 0;
}
EXPORT_SYMBOL_GPL(sk_detach_filter);

int sk_get_filter(struct sock *sk, user_ptr<struct sock_filter> ubuf, unsigned int len)
{
    int ret = 0;
    lock_sock(sk);
    struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
    if (!filter)
        goto out;
    ret = (int)filter->len;
    if (!len)
        goto out;
    ret = -EINVAL;
    if (len < filter->len)
        goto out;
    ret = -EFAULT;
    for (unsigned int i = 0; i < filter->len; i++) {
        struct sock_filter fb;
        sk_decode_filter(&filter->insns[i], &fb);
        if (copy_to_user(ubuf + i, &fb, sizeof(fb)))
            goto out;
    }
    ret = (int)filter->len;
out:
    release_sock(sk);
    return ret;
}

} // extern "C"
