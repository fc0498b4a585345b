// Netlink attribute streams: validation against a policy, parsing into a
// table by type, lookup, payload helpers, and building into a packet buffer;
// the header of a netlink message.
#include <tovra/netlink.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/ratelimit.h>
#include <tovra/export.h>

extern "C" const u16 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    [NLA_UNSPEC] = 0,
    [NLA_U8] = sizeof(u8),
    [NLA_U16] = sizeof(u16),
    [NLA_U32] = sizeof(u32),
    [NLA_U64] = sizeof(u64),
    [NLA_STRING] = 0,
    [NLA_FLAG] = 0,
    [NLA_MSECS] = sizeof(u64),
    [NLA_NESTED] = NLA_HDRLEN,
    [NLA_NESTED_COMPAT] = 0,
    [NLA_NUL_STRING] = 0,
    [NLA_BINARY] = 0,
    [NLA_S8] = sizeof(s8),
    [NLA_S16] = sizeof(s16),
    [NLA_S32] = sizeof(s32),
    [NLA_S64] = sizeof(s64),
};
static_assert(ARRAY_SIZE(nla_attr_minlen) == __NLA_TYPE_MAX);

namespace {

const char *current_comm()
{
    return current->comm;
}


// Room for an attribute of attrlen payload bytes. Negative lengths and
// lengths the 16-bit length field cannot hold are refused.
bool attr_fits(const struct sk_buff *skb, int attrlen)
{
    return attrlen >= 0 && attrlen <= U16_MAX - NLA_HDRLEN &&
           skb_tailroom(skb) >= nla_total_size(attrlen);
}

// Room for attrlen bytes padded to the alignment, without a header.
bool raw_fits(const struct sk_buff *skb, int attrlen)
{
    return attrlen >= 0 && attrlen <= INT_MAX - NLA_ALIGNTO &&
           skb_tailroom(skb) >= NLA_ALIGN(attrlen);
}

} // namespace

extern "C" {
static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
    int type = nla_type(nla);
    int attrlen = nla_len(nla);

    if (type <= 0 || type > maxtype)
        return 0;

    const struct nla_policy *pt = &policy[type];
    BUG_ON(pt->type > NLA_TYPE_MAX);
    const char *payload = (const char *)nla_data(nla);

    switch (pt->type) {
    case NLA_FLAG:
        if (attrlen > 0)
            return -ERANGE;
        break;

    case NLA_NUL_STRING: {
        int minlen = pt->len ? min_t(int, attrlen, pt->len + 1) : attrlen;
        if (!minlen || !memchr(payload, '\0', minlen))
            return -EINVAL;
        [[fallthrough]];
    }
    case NLA_STRING:
        if (attrlen < 1)
            return -ERANGE;
        if (pt->len) {
            if (payload[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                return -ERANGE;
        }
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            return -ERANGE;
        break;

    case NLA_NESTED_COMPAT: {
        // A fixed structure of len bytes, optionally followed by a stream.
        int fixed = NLA_ALIGN(pt->len);
        if (attrlen < pt->len)
            return -ERANGE;
        if (attrlen < fixed)
            break;
        if (attrlen < fixed + NLA_HDRLEN)
            return -ERANGE;
        const struct nlattr *inner = (const struct nlattr *)(payload + fixed);
        if (attrlen < fixed + inner->nla_len)
            return -ERANGE;
        break;
    }

    case NLA_NESTED:
        // The stream inside is left to its user, who parses it with its
        // own policy.
        if (attrlen == 0)
            break;
        [[fallthrough]];
    default: {
        int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
        if (attrlen < minlen)
            return -ERANGE;
        break;
    }
    }
    return 0;
}
}

extern "C" int nla_validate(const struct nlattr *head, int len, int maxtype,
                            const struct nla_policy *policy)
{
    const struct nlattr *nla;
    int rem;

    nla_for_each_attr(nla, head, len, rem) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0)
            return err;
    }
    return 0;
}
EXPORT_SYMBOL(nla_validate);

extern "C" int nla_policy_len(const struct nla_policy *p, int n)
{
    int len = 0;

    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}
EXPORT_SYMBOL(nla_policy_len);

extern "C" int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
                         const struct nla_policy *policy)
{
    static DEFINE_RATELIMIT_STATE(leftover_rs, DEFAULT_RATELIMIT_INTERVAL,
                                  DEFAULT_RATELIMIT_BURST);
    const struct nlattr *nla;
    int rem;

    memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type > 0 && type <= maxtype) {
            if (policy) {
                int err = validate_nla(nla, maxtype, policy);
                if (err < 0)
                    return err;
            }
            tb[type] = (struct nlattr *)nla;
        }
    }

    if (unlikely(rem > 0) && __ratelimit(&leftover_rs))
        pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
                rem, current_comm());
    return 0;
}
EXPORT_SYMBOL(nla_parse);

extern "C" struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
    const struct nlattr *nla;
    int rem;

    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == attrtype)
            return (struct nlattr *)nla;
    return nullptr;
}
EXPORT_SYMBOL(nla_find);

extern "C" size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
    size_t srclen = nla_len(nla);
    const char *src = (const char *)nla_data(nla);

    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    if (dstsize > 0) {
        size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        memset(dst, 0, dstsize);
        memcpy(dst, src, len);
    }
    return srclen;
}
EXPORT_SYMBOL(nla_strlcpy);

extern "C" int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
    int minlen = clamp_t(int, count, 0, nla_len(src));
    memcpy(dest, nla_data(src), minlen);
    return minlen;
}
EXPORT_SYMBOL(nla_memcpy);

extern "C" int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}
EXPORT_SYMBOL(nla_memcmp);

extern "C" int nla_strcmp(const struct nlattr *nla, const char *str)
{
    int len = (int)strlen(str);
    const char *buf = (const char *)nla_data(nla);
    int attrlen = nla_len(nla);

    if (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;
    int d = attrlen - len;
    if (d == 0)
        d = memcmp(buf, str, len);
    return d;
}
EXPORT_SYMBOL(nla_strcmp);

// The padding is zeroed, the payload is the caller's to fill.
extern "C" struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    struct nlattr *nla = (struct nlattr *)skb_put(skb, nla_total_size(attrlen));
    nla->nla_type = (u16)attrtype;
    nla->nla_len = (u16)nla_attr_size(attrlen);
    memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));
    return nla;
}
EXPORT_SYMBOL(__nla_reserve);

extern "C" void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    void *start = skb_put(skb, NLA_ALIGN(attrlen));
    memset(start, 0, NLA_ALIGN(attrlen));
    return start;
}
EXPORT_SYMBOL(__nla_reserve_nohdr);

extern "C" struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    if (unlikely(!attr_fits(skb, attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(nla_reserve);

extern "C" void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    if (unlikely(!raw_fits(skb, attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}
EXPORT_SYMBOL(nla_reserve_nohdr);

extern "C" void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    if (attrlen)
        memcpy(nla_data(nla), data, attrlen);
}
EXPORT_SYMBOL(__nla_put);

extern "C" void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);
    if (attrlen)
        memcpy(start, data, attrlen);
}
EXPORT_SYMBOL(__nla_put_nohdr);

extern "C" int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    if (unlikely(!attr_fits(skb, attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}
EXPORT_SYMBOL(nla_put);

extern "C" int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(!raw_fits(skb, attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}
EXPORT_SYMBOL(nla_put_nohdr);

extern "C" int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(!raw_fits(skb, attrlen)))
        return -EMSGSIZE;
    if (attrlen)
        memcpy(skb_put(skb, attrlen), data, attrlen);
    return 0;
}
EXPORT_SYMBOL(nla_append);

// The whole message must fit: a payload length from a caller's arithmetic
// never makes the header land past the buffer.
extern "C" struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type,
                                        int len, int flags)
{
    if (unlikely(len < 0 || len > INT_MAX - NLMSG_HDRLEN - (int)NLMSG_ALIGNTO ||
                 skb_tailroom(skb) < nlmsg_total_size(len)))
        return nullptr;
    int size = nlmsg_msg_size(len);
    struct nlmsghdr *nlh = (struct nlmsghdr *)skb_put(skb, (unsigned int)NLMSG_ALIGN(size));
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_len = (u32)size;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    memset((unsigned char *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN(size) - size);
    return nlh;
}
EXPORT_SYMBOL(__nlmsg_put);
