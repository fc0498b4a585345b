// Audit records of the transform framework: policy and state changes with
// the identity of who asked, and the packets it refused (replays, integrity
// failures, unknown associations). Best effort: nothing is written when
// auditing is off or no buffer can be had.
#include <tovra/net/xfrm.h>
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/security.h>
#include <tovra/uidgid.h>
#include <tovra/user_namespace.h>
#include <tovra/export.h>
#include <tovra/byteorder.h>
#include "xfrm_internal.h"

// Writes one audit record per event in a fixed sequence: xfrm_audit_start opens a buffer and puts
// the op name first, helpers append their fields, and audit_log_end submits the result. A null
// buffer from the start step ends the entry point at once, so the helpers take a valid buffer for
// granted. Added fields begin with a space, which makes the order of the calls the order of the
// fields. Policy and state changes carry the requester's identity, while packet events carry
// addresses read from the packet. Nothing is kept between calls, and the entry points return no
// result.
static struct audit_buffer *xfrm_audit_start(const char *op)
{
    if (audit_enabled == 0)
        return nullptr;
    struct audit_buffer *audit_buf =
        audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_MAC_IPSEC_EVENT);
    if (audit_buf == nullptr)
        return nullptr;
    audit_log_format(audit_buf, "op=%s", op);
    return audit_buf;
}

// The auid is written as its number in the initial user namespace, whatever namespace the request
// came from. A secid of 0, or one that cannot be turned into text, falls back to the context of
// the current task, so the subject then tells who is running.
static void xfrm_audit_helper_usrinfo(kuid_t auid, u32 ses, u32 secid,
                                      struct audit_buffer *audit_buf)
{
    char *secctx;
    u32 secctx_len;

    audit_log_format(audit_buf, " auid=%u ses=%u", from_kuid(&init_user_ns, auid), ses);
    if (secid != 0 && security_secid_to_secctx(secid, &secctx, &secctx_len) == 0) {
        audit_log_format(audit_buf, " subj=%s", secctx);
        // Released only after audit_log_format has copied the text into the record.
        security_release_secctx(secctx, secctx_len);
    } else {
        audit_log_task_context(audit_buf);
    }
}

static void xfrm_audit_common_policyinfo(struct xfrm_policy *xp,
                                         struct audit_buffer *audit_buf)
{
    struct xfrm_sec_ctx *ctx = xp->security;
    struct xfrm_selector *sel = &xp->selector;

    // The precision limits the read to ctx_len bytes, so ctx_str needs no terminating zero.
    // Without a security context the three fields are left out together.
    if (ctx)
        audit_log_format(audit_buf, " sec_alg=%u sec_doi=%u sec_obj=%.*s", ctx->ctx_alg,
                         ctx->ctx_doi, (int)ctx->ctx_len, ctx->ctx_str);
    // A selector of another family, such as AF_UNSPEC, adds no address fields at all.
    switch (sel->family) {
    case AF_INET:
        audit_log_format(audit_buf, " src=%pI4", &sel->saddr.a4);
        if (sel->prefixlen_s != 32)
            audit_log_format(audit_buf, " src_prefixlen=%d", sel->prefixlen_s);
        audit_log_format(audit_buf, " dst=%pI4", &sel->daddr.a4);
        if (sel->prefixlen_d != 32)
            audit_log_format(audit_buf, " dst_prefixlen=%d", sel->prefixlen_d);
        break;
    case AF_INET6:
        audit_log_format(audit_buf, " src=%pI6", sel->saddr.a6);
        if (sel->prefixlen_s != 128)
            audit_log_format(audit_buf, " src_prefixlen=%d", sel->prefixlen_s);
        audit_log_format(audit_buf, " dst=%pI6", sel->daddr.a6);
        if (sel->prefixlen_d != 128)
            audit_log_format(audit_buf, " dst_prefixlen=%d", sel->prefixlen_d);
        break;
    }
}

extern "C" void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, kuid_t auid, u32 ses,
                                      u32 secid)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SPD-add");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_usrinfo(auid, ses, secid, audit_buf);
    // Here the result comes before the selector fields; the state records put it last.
    audit_log_format(audit_buf, " res=%u", result);
    xfrm_audit_common_policyinfo(xp, audit_buf);
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_policy_add);

extern "C" void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, kuid_t auid,
                                         u32 ses, u32 secid)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SPD-delete");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_usrinfo(auid, ses, secid, audit_buf);
    audit_log_format(audit_buf, " res=%u", result);
    xfrm_audit_common_policyinfo(xp, audit_buf);
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_policy_delete);

static void xfrm_audit_helper_sainfo(struct xfrm_state *x, struct audit_buffer *audit_buf)
{
    struct xfrm_sec_ctx *ctx = x->security;
    // Kept in network order in the state; converted once so that both printed forms agree. The
    // bytes 00 00 01 00 come out as spi=256(0x100).
    u32 spi = ntohl(x->id.spi);

    if (ctx)
        audit_log_format(audit_buf, " sec_alg=%u sec_doi=%u sec_obj=%.*s", ctx->ctx_alg,
                         ctx->ctx_doi, (int)ctx->ctx_len, ctx->ctx_str);
    switch (x->props.family) {
    case AF_INET:
        audit_log_format(audit_buf, " src=%pI4 dst=%pI4", &x->props.saddr.a4, &x->id.daddr.a4);
        break;
    case AF_INET6:
        audit_log_format(audit_buf, " src=%pI6 dst=%pI6", x->props.saddr.a6, x->id.daddr.a6);
        break;
    }
    audit_log_format(audit_buf, " spi=%u(0x%x)", spi, spi);
}

extern "C" void xfrm_audit_state_add(struct xfrm_state *x, int result, kuid_t auid, u32 ses,
                                     u32 secid)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SAD-add");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_usrinfo(auid, ses, secid, audit_buf);
    xfrm_audit_helper_sainfo(x, audit_buf);
    audit_log_format(audit_buf, " res=%u", result);
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_add);

extern "C" void xfrm_audit_state_delete(struct xfrm_state *x, int result, kuid_t auid, u32 ses,
                                        u32 secid)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SAD-delete");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_usrinfo(auid, ses, secid, audit_buf);
    xfrm_audit_helper_sainfo(x, audit_buf);
    audit_log_format(audit_buf, " res=%u", result);
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_delete);

// The packet's own addresses; a header that the buffer does not hold is
// left out rather than read past.
static void xfrm_audit_helper_pktinfo(struct sk_buff *skb, u16 family,
                                      struct audit_buffer *audit_buf)
{
    const u8 *nh = skb_network_header(skb);
    // Counts only the linear part of the buffer from the network header on, since that is where
    // the tail pointer ends. It is signed so that a header placed beyond the tail gives a negative
    // count and fails the tests below.
    int avail = (int)(skb_tail_pointer(skb) - nh);

    switch (family) {
    case AF_INET:
        // 20 bytes is the IPv4 header without options; the source sits at offset 12 and the
        // destination at 16.
        if (avail >= 20)
            audit_log_format(audit_buf, " src=%pI4 dst=%pI4", nh + 12, nh + 16);
        break;
    case AF_INET6:
        // The fixed IPv6 header is 40 bytes. The flow label is the low 20 bits of its first word:
        // bytes 60 0a bc de print as flowlbl=0xabcde, the mask dropping the traffic class bits in
        // nh[1].
        if (avail >= 40)
            audit_log_format(audit_buf, " src=%pI6 dst=%pI6 flowlbl=0x%x%02x%02x", nh + 8,
                             nh + 24, nh[1] & 0x0f, nh[2], nh[3]);
        break;
    }
}

// The SPI comes from the state. No sequence number is written, as none is passed in.
extern "C" void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SA-replay-overflow");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_pktinfo(skb, x->props.family, audit_buf);
    u32 spi = ntohl(x->id.spi);
    audit_log_format(audit_buf, " spi=%u(0x%x)", spi, spi);
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_replay_overflow);

// Addresses are read from the packet but the SPI from the matched state; net_seq arrives in
// network order and is converted for printing.
extern "C" void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb,
                                        __be32 net_seq)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SA-replayed-pkt");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_pktinfo(skb, x->props.family, audit_buf);
    u32 spi = ntohl(x->id.spi);
    audit_log_format(audit_buf, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_replay);

// For callers with no SPI or sequence number to give; the op name is the same as in the longer
// form, so only the missing fields tell the two apart.
extern "C" void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SA-notfound");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_pktinfo(skb, family, audit_buf);
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_notfound_simple);

extern "C" void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi,
                                          __be32 net_seq)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SA-notfound");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_pktinfo(skb, family, audit_buf);
    // There is no state to ask here, so the SPI is the one the caller took from the packet.
    u32 spi = ntohl(net_spi);
    audit_log_format(audit_buf, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_notfound);

extern "C" void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto)
{
    struct audit_buffer *audit_buf = xfrm_audit_start("SA-icv-failure");
    if (audit_buf == nullptr)
        return;
    xfrm_audit_helper_pktinfo(skb, x->props.family, audit_buf);
    __be32 net_spi, net_seq;
    // SPI and sequence number are read back out of the packet according to proto. When they cannot
    // be parsed, both variables stay unset and must not be printed, so the record ends after the
    // addresses.
    if (xfrm_parse_spi(skb, proto, &net_spi, &net_seq) == 0) {
        u32 spi = ntohl(net_spi);
        audit_log_format(audit_buf, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
    }
    audit_log_end(audit_buf);
}
EXPORT_SYMBOL_GPL(xfrm_audit_state_icvfail);
