// The test image's ESP transform type (protocol 50) for IPv4 and IPv6:
// AES in CBC mode from the crypto API with an HMAC-SHA1-96 authenticator
// built on the SHA-1 hash, and the protocol handlers that hand ESP packets
// to the transform framework. Not in the normal image.
#include "xfrm_test_ktest.h"

#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/random.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/udp.h>
#include <uapi/tovra/udp.h>

namespace {

constexpr unsigned kEspHdr = 8;
constexpr unsigned kBlock = TEST_ESP_BLOCK;

// The UDP header (and the two zero words of the non-IKE form) before an
// ESP header carried in UDP.
unsigned encap_len(const struct xfrm_state *x)
{
    if (!x->encap)
        return 0;
    return x->encap->encap_type == UDP_ENCAP_ESPINUDP_NON_IKE ? sizeof(struct udphdr) + 8
                                                              : sizeof(struct udphdr);
}

unsigned mode_header_len(const struct xfrm_state *x)
{
    if (x->props.mode != XFRM_MODE_TUNNEL)
        return 0;
    return x->props.family == AF_INET6 ? sizeof(struct ipv6hdr) : sizeof(struct iphdr);
}

int test_esp_init_state(struct xfrm_state *x)
{
    if (!x->ealg || !x->aalg || x->aead)
        return -EINVAL;
    if (x->encap && (x->props.family != AF_INET || (x->encap->encap_type != UDP_ENCAP_ESPINUDP &&
                                                   x->encap->encap_type != UDP_ENCAP_ESPINUDP_NON_IKE)))
        return -EINVAL;
    if (strcmp(x->ealg->alg_name, "cbc(aes)") || strcmp(x->aalg->alg_name, "hmac(sha1)"))
        return -ENOSYS;
    if (x->aalg->alg_trunc_len != TEST_ESP_ICV_LEN * 8 || x->aalg->alg_key_len % 8 ||
        x->ealg->alg_key_len % 8)
        return -EINVAL;
    struct test_esp_keys *e;
    int err = test_esp_keys_new(reinterpret_cast<const u8 *>(x->ealg->alg_key),
                                x->ealg->alg_key_len / 8,
                                reinterpret_cast<const u8 *>(x->aalg->alg_key),
                                x->aalg->alg_key_len / 8, &e);
    if (err)
        return err;
    x->data = e;
    x->props.header_len = encap_len(x) + kEspHdr + kBlock + mode_header_len(x);
    x->props.trailer_len = kBlock + 1 + TEST_ESP_ICV_LEN;
    return 0;
}

void test_esp_destroy(struct xfrm_state *x)
{
    test_esp_keys_free(static_cast<struct test_esp_keys *>(x->data));
    x->data = nullptr;
}

bool uses_esn(const struct xfrm_state *x)
{
    return x->props.flags & XFRM_STATE_ESN;
}

// On entry the mode has left the network header at the outer IP header,
// the transport header where the ESP header (or the UDP header carrying
// it) goes and the data at the plaintext; the mac header names the
// next-header byte to patch.
int test_esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
    auto *e = static_cast<struct test_esp_keys *>(x->data);
    unsigned plen = skb->len;
    unsigned pad = (kBlock - (plen + 2) % kBlock) % kBlock;
    unsigned tail = pad + 2 + TEST_ESP_ICV_LEN;
    int gap = skb->data - skb_transport_header(skb);
    unsigned encap = encap_len(x);
    if (gap != int(encap + kEspHdr + kBlock))
        return -EINVAL;
    if (skb_linearize(skb))
        return -ENOMEM;
    if (skb_cloned(skb) || skb_tailroom(skb) < int(tail)) {
        // Expanding moves the data: keep the header offsets.
        if (pskb_expand_head(skb, 0, tail, GFP_ATOMIC))
            return -ENOMEM;
    }
    u8 *mac = skb_mac_header(skb);
    u8 next = *mac;
    *mac = encap ? IPPROTO_UDP : IPPROTO_ESP;
    u8 *t = skb_put(skb, pad + 2);
    for (unsigned i = 0; i < pad; i++)
        t[i] = u8(i + 1);
    t[pad] = u8(pad);
    t[pad + 1] = next;
    u8 *esph = skb_transport_header(skb) + encap;
    *reinterpret_cast<__be32 *>(esph) = x->id.spi;
    *reinterpret_cast<__be32 *>(esph + 4) = htonl(XFRM_SKB_CB(skb)->seq.output.low);
    u8 *iv = esph + kEspHdr;
    get_random_bytes(iv, kBlock);
    int err = test_esp_cbc(e, iv, skb->data, plen + pad + 2, true);
    if (err)
        return err;
    __be32 hi = htonl(XFRM_SKB_CB(skb)->seq.output.hi);
    test_esp_piece pieces[] = {{esph, unsigned(kEspHdr + kBlock + plen + pad + 2)}, {&hi, 4}};
    err = test_esp_icv(e, pieces, uses_esn(x) ? 2 : 1, skb_put(skb, TEST_ESP_ICV_LEN));
    if (err)
        return err;
    if (encap) {
        auto *uh = reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
        uh->source = x->encap->encap_sport;
        uh->dest = x->encap->encap_dport;
        uh->len = htons(u16(skb_tail_pointer(skb) - skb_transport_header(skb)));
        uh->check = 0;
        memset(uh + 1, 0, encap - sizeof(*uh));
    }
    skb_push(skb, skb->data - skb_network_header(skb));
    return 0;
}

// On entry the data starts at the ESP header. Returns the next header,
// with the data at the payload and the transport header where the mode
// moves the headers that came before ESP.
int test_esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
    auto *e = static_cast<struct test_esp_keys *>(x->data);
    if (skb_linearize_cow(skb) || skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    unsigned len = skb->len;
    if (len < kEspHdr + kBlock + kBlock + TEST_ESP_ICV_LEN ||
        (len - kEspHdr - kBlock - TEST_ESP_ICV_LEN) % kBlock)
        return -EINVAL;
    u8 *esph = skb->data;
    unsigned clen = len - kEspHdr - kBlock - TEST_ESP_ICV_LEN;
    u8 want[TEST_ESP_ICV_LEN];
    __be32 hi = XFRM_SKB_CB(skb)->seq.input.hi;
    test_esp_piece pieces[] = {{esph, len - TEST_ESP_ICV_LEN}, {&hi, 4}};
    if (test_esp_icv(e, pieces, uses_esn(x) ? 2 : 1, want))
        return -EINVAL;
    if (test_esp_icv_differs(want, esph + len - TEST_ESP_ICV_LEN))
        return -EBADMSG;
    u8 *ct = esph + kEspHdr + kBlock;
    if (test_esp_cbc(e, esph + kEspHdr, ct, clen, false))
        return -EINVAL;
    unsigned padlen = ct[clen - 2];
    u8 next = ct[clen - 1];
    if (padlen + 2 > clen)
        return -EINVAL;
    // What UDP carried the packet in stays behind: the mode moves only the
    // IP headers.
    int before = esph - skb_network_header(skb) - int(encap_len(x));
    if (pskb_trim(skb, kEspHdr + kBlock + clen - padlen - 2))
        return -EINVAL;
    __skb_pull(skb, kEspHdr + kBlock);
    skb_set_transport_header(skb, -before);
    skb->ip_summed = CHECKSUM_NONE;
    return next ? next : -EINVAL;
}

// The largest packet whose ESP form fits in mtu: the payload and its
// two trailer bytes padded to the block, after the headers and the ICV.
u32 test_esp_get_mtu(struct xfrm_state *x, int mtu)
{
    u32 net_adj = 0;
    if (x->props.mode != XFRM_MODE_TUNNEL)
        net_adj = x->props.family == AF_INET6 ? sizeof(struct ipv6hdr) : sizeof(struct iphdr);
    return ((u32(mtu) - x->props.header_len - TEST_ESP_ICV_LEN - net_adj) & ~(kBlock - 1)) +
           net_adj - 2;
}

const struct xfrm_type test_esp4_type = {
    .description = "ESP4-TEST",
    .owner = nullptr,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = test_esp_init_state,
    .destructor = test_esp_destroy,
    .input = test_esp_input,
    .output = test_esp_output,
    .get_mtu = test_esp_get_mtu,
};

const struct xfrm_type test_esp6_type = {
    .description = "ESP6-TEST",
    .owner = nullptr,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = test_esp_init_state,
    .destructor = test_esp_destroy,
    .input = test_esp_input,
    .output = test_esp_output,
    .hdr_offset = xfrm6_find_1stfragopt,
    .get_mtu = test_esp_get_mtu,
};

// Errors about our own packets change nothing: the tests send no more
// than a path holds.
void test_esp4_err(struct sk_buff *skb, u32 info) {}

const struct net_protocol test_esp4_protocol = {
    .handler = xfrm4_rcv,
    .err_handler = test_esp4_err,
    .no_policy = 1,
    .netns_ok = 1,
};

const struct inet6_protocol test_esp6_protocol = {
    .handler = xfrm6_rcv,
    .flags = INET6_PROTO_NOPOLICY,
};

bool registered;

}  // namespace

int test_esp_register(void)
{
    if (registered)
        return 0;
    int err = xfrm_register_type(&test_esp4_type, AF_INET);
    if (err)
        return err;
    err = xfrm_register_type(&test_esp6_type, AF_INET6);
    if (!err)
        err = inet_add_protocol(&test_esp4_protocol, IPPROTO_ESP);
    if (!err)
        err = inet6_add_protocol(&test_esp6_protocol, IPPROTO_ESP);
    if (!err)
        err = test_modes_register();
    if (err)
        return err;
    registered = true;
    return 0;
}
