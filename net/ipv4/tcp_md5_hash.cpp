// TCP MD5 signatures: the digest of one segment (pseudo-header, fixed
// header, payload, key) through a CPU's hashing state (tcp_output.cpp keeps
// the states), and the check of the key record user space hands in.
// Portable: the host tests run it.
#include <tovra/ip.h>
#include <tovra/tcp.h>
#include <tovra/scatterlist.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/socket.h>

extern "C" {

int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th)
{
    // Options are not hashed and the checksum counts as zero.
    struct tcphdr hdr;
    memcpy(&hdr, th, sizeof(hdr));
    hdr.check = 0;
    struct scatterlist sg;
    sg_init_one(&sg, &hdr, sizeof(hdr));
    return crypto_hash_update(&hp->md5_desc, &sg, sizeof(hdr));
}
EXPORT_SYMBOL(tcp_md5_hash_header);

// The linear bytes from `from` to the end of the linear part (none when
// `from` lies past it), the page fragments, then each buffer of the
// fragment list from its own data on.
static int md5_hash_skb_bytes(struct tcp_md5sig_pool *hp, const struct sk_buff *skb,
                              const u8 *from)
{
    struct scatterlist sg;
    struct hash_desc *desc = &hp->md5_desc;
    const u8 *end = skb->data + skb_headlen(skb);
    unsigned int head_data_len = end > from ? (unsigned int)(end - from) : 0;

    sg_init_table(&sg, 1);
    sg_set_buf(&sg, head_data_len ? from : skb->data, head_data_len);
    if (crypto_hash_update(desc, &sg, head_data_len))
        return 1;

    const struct skb_shared_info *shi = skb_shinfo(skb);
    for (unsigned int i = 0; i < shi->nr_frags; i++) {
        const skb_frag_t *f = &shi->frags[i];
        sg_set_page(&sg, f->page.p, skb_frag_size(f), f->page_offset);
        if (crypto_hash_update(desc, &sg, skb_frag_size(f)))
            return 1;
    }

    const struct sk_buff *frag_iter;
    skb_walk_frags(skb, frag_iter) {
        if (md5_hash_skb_bytes(hp, frag_iter, frag_iter->data))
            return 1;
    }
    return 0;
}

int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb,
                          unsigned int header_len)
{
    // Counted from the TCP header, wherever it sits in the linear part.
    return md5_hash_skb_bytes(hp, skb, (const u8 *)tcp_hdr(skb) + header_len);
}
EXPORT_SYMBOL(tcp_md5_hash_skb_data);

int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key)
{
    struct scatterlist sg;
    sg_init_one(&sg, key->key, key->keylen);
    return crypto_hash_update(&hp->md5_desc, &sg, key->keylen);
}
EXPORT_SYMBOL(tcp_md5_hash_key);

int tcp_v4_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, __be32 daddr, __be32 saddr,
                                 int nbytes)
{
    struct tcp4_pseudohdr *bp = &hp->md5_blk.ip4;
    bp->saddr = saddr;
    bp->daddr = daddr;
    bp->pad = 0;
    bp->protocol = IPPROTO_TCP;
    bp->len = htons((u16)nbytes);
    struct scatterlist sg;
    sg_init_one(&sg, bp, sizeof(*bp));
    return crypto_hash_update(&hp->md5_desc, &sg, sizeof(*bp));
}

int tcp_md5_sign_segment(char *md5_hash, const struct tcp_md5sig_key *key,
                         const struct tcphdr *th, const struct sk_buff *skb,
                         int (*pseudo)(struct tcp_md5sig_pool *hp, const void *arg),
                         const void *arg)
{
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (!hp)
        goto clear_hash_noput;
    if (crypto_hash_init(&hp->md5_desc))
        goto clear_hash;
    if (pseudo(hp, arg))
        goto clear_hash;
    if (tcp_md5_hash_header(hp, th))
        goto clear_hash;
    if (skb && tcp_md5_hash_skb_data(hp, skb, th->doff << 2))
        goto clear_hash;
    if (tcp_md5_hash_key(hp, key))
        goto clear_hash;
    if (crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash))
        goto clear_hash;
    tcp_put_md5sig_pool();
    return 0;

clear_hash:
    tcp_put_md5sig_pool();
clear_hash_noput:
    memset(md5_hash, 0, 16);
    return 1;
}
EXPORT_SYMBOL(tcp_md5_sign_segment);

namespace {

struct v4_pseudo {
    __be32 daddr, saddr;
    int len;
};

int v4_pseudo_hash(struct tcp_md5sig_pool *hp, const void *arg)
{
    auto *p = (const v4_pseudo *)arg;
    return tcp_v4_md5_hash_pseudoheader(hp, p->daddr, p->saddr, p->len);
}

// The signature over the pseudo-header for len bytes, the TCP header, the
// payload of skb when there is one, and the key; zeros and 1 when it fails.
int tcp_v4_md5_sign(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
                    __be32 saddr, const struct tcphdr *th, int len, const struct sk_buff *skb)
{
    const v4_pseudo p = { daddr, saddr, len };
    return tcp_md5_sign_segment(md5_hash, key, th, skb, v4_pseudo_hash, &p);
}

} // namespace

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
                        __be32 saddr, const struct tcphdr *th)
{
    return tcp_v4_md5_sign(md5_hash, key, daddr, saddr, th, th->doff << 2, nullptr);
}

int tcp_v4_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    __be32 saddr, daddr;
    if (sk) {
        saddr = inet_sk(sk)->inet_saddr;
        daddr = inet_sk(sk)->inet_daddr;
    } else if (req) {
        saddr = inet_rsk(req)->ir_loc_addr;
        daddr = inet_rsk(req)->ir_rmt_addr;
    } else {
        const struct iphdr *iph = ip_hdr(skb);
        saddr = iph->saddr;
        daddr = iph->daddr;
    }
    return tcp_v4_md5_sign(md5_hash, key, daddr, saddr, th, (int)skb->len, skb);
}
EXPORT_SYMBOL(tcp_v4_md5_hash_skb);

int tcp_md5sig_copy_record(struct tcp_md5sig *cmd, user_ptr<char> optval, int optlen)
{
    if (optlen < (int)sizeof(*cmd))
        return -EINVAL;
    if (copy_from_user(cmd, optval, sizeof(*cmd)))
        return -EFAULT;
    const auto *sin = (const struct sockaddr_in *)&cmd->tcpm_addr;
    if (sin->sin_family != AF_INET)
        return -EINVAL;
    if (cmd->tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
        return -EINVAL;
    return 0;
}

}
