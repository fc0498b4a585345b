// The filter interpreter over real packet buffers: loads from the linear
// part and from a page fragment, across their boundary and past the end,
// around the link-layer and network headers, and the ancillary properties.
#include <tovra/ktest.h>
#include <tovra/byteorder.h>
#include <tovra/filter.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/skbuff.h>
#include <tovra/smp.h>
#include <tovra/string.h>

namespace {

// A packet of 20 linear bytes 0..19 and 12 bytes 20..31 in a page
// fragment; a 14-byte link-layer header (bytes 0xe0..) before the data, the
// network header at the data.
struct frag_packet {
    struct sk_buff *skb = nullptr;
    frag_packet()
    {
        skb = alloc_skb(128, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 32);
        u8 *p = skb_put(skb, 20);
        for (int i = 0; i < 20; i++)
            p[i] = (u8)i;
        skb_reset_network_header(skb);
        skb_set_mac_header(skb, -14);
        for (int i = 0; i < 14; i++)
            skb_mac_header(skb)[i] = (u8)(0xe0 + i);
        struct page *page = alloc_page(GFP_KERNEL);
        if (!page) {
            kfree_skb(skb);
            skb = nullptr;
            return;
        }
        u8 *q = (u8 *)page_address(page);
        for (int i = 0; i < 12; i++)
            q[100 + i] = (u8)(20 + i);
        skb_add_rx_frag(skb, 0, page, 100, 12, PAGE_SIZE);
    }
    ~frag_packet()
    {
        if (skb)
            kfree_skb(skb);
    }
};

// Checks prog and runs it over skb.
u32 run(struct sock_filter *prog, unsigned int len, const struct sk_buff *skb)
{
    if (sk_chk_filter(prog, len))
        return 0xdeadbeef;
    return sk_run_filter(skb, prog);
}

#define RUN(skb, ...)                                                                 \
    ({                                                                               \
        struct sock_filter _p[] = { __VA_ARGS__ };                                    \
        run(_p, sizeof(_p) / sizeof(_p[0]), skb);                                     \
    })

constexpr u16 LDW = BPF_LD | BPF_W | BPF_ABS, LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS;
constexpr u16 RETA = BPF_RET | BPF_A, RETK = BPF_RET | BPF_K;

} // namespace

KTEST(filter, loads_from_linear_data_and_fragments)
{
    frag_packet fp;
    struct sk_buff *skb = fp.skb;
    KASSERT(skb);
    KEXPECT_EQ(skb->len, 32u);
    KEXPECT_EQ(skb->data_len, 12u);
    struct {
        const char *what;
        u16 code;
        u32 k;
        u32 want;
    } cases[] = {
        { "linear word", LDW, 0, 0x00010203 },
        { "last linear word", LDW, 16, 0x10111213 },
        { "word across the boundary", LDW, 18, 0x12131415 },
        { "half-word across the boundary", LDH, 19, 0x1314 },
        { "word in the fragment", LDW, 24, 0x18191a1b },
        { "last byte", LDB, 31, 0x1f },
        { "last word", LDW, 28, 0x1c1d1e1f },
        { "word past the end", LDW, 29, 0 },
        { "byte past the end", LDB, 32, 0 },
        { "far past the end", LDW, 0x7ffffff0, 0 },
        { "network header", LDW, (u32)SKF_NET_OFF, 0x00010203 },
        { "link-layer header", LDH, (u32)SKF_LL_OFF + 12, 0xeced },
        { "link layer into the data", LDW, (u32)SKF_LL_OFF + 12, 0xeced0001 },
        // Negative offsets read only the linear part.
        { "network offset into the fragment", LDB, (u32)SKF_NET_OFF + 20, 0 },
        { "below the link-layer offsets", LDB, (u32)SKF_LL_OFF - 1, 0 },
    };
    for (auto &c : cases) {
        // Adds 1 so that a load of 0 differs from an ended run.
        u32 got = RUN(skb, BPF_STMT(c.code, c.k), BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 1), BPF_STMT(RETA, 0));
        KEXPECT_EQ(got, c.want ? c.want + 1 : 0, "%s", c.what);
    }
    KEXPECT_EQ(RUN(skb, BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(RETA, 0)), 32u);
    // The netlink searches need linear data.
    KEXPECT_EQ(RUN(skb, BPF_STMT(LDB, (u32)(SKF_AD_OFF + SKF_AD_NLATTR)), BPF_STMT(RETK, 1)), 0u);
}

KTEST(filter, ancillary_properties_of_a_buffer)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_put(skb, 8);
    skb->protocol = htons(0x0800);
    skb->pkt_type = 3;
    skb->mark = 0x12345678;
    skb->queue_mapping = 5;
    skb->rxhash = 0xabcdef01;
    skb->vlan_tci = 0x1000 | 0x123;
    struct {
        const char *what;
        int off;
        u32 want;
    } cases[] = {
        { "protocol in host order", SKF_AD_PROTOCOL, 0x0800 },
        { "packet type", SKF_AD_PKTTYPE, 3 },
        { "mark", SKF_AD_MARK, 0x12345678 },
        { "queue", SKF_AD_QUEUE, 5 },
        { "receive hash", SKF_AD_RXHASH, 0xabcdef01 },
        { "VLAN tag", SKF_AD_VLAN_TAG, 0x123 },
        { "VLAN tag present", SKF_AD_VLAN_TAG_PRESENT, 1 },
    };
    for (auto &c : cases)
        KEXPECT_EQ(RUN(skb, BPF_STMT(LDW, (u32)(SKF_AD_OFF + c.off)), BPF_STMT(RETA, 0)), c.want, "%s", c.what);
    skb->vlan_tci = 0x123;
    KEXPECT_EQ(RUN(skb, BPF_STMT(LDW, (u32)(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)), BPF_STMT(RETA, 0)), 0u);
    // No device: the device loads end the run.
    KEXPECT_EQ(RUN(skb, BPF_STMT(LDW, (u32)(SKF_AD_OFF + SKF_AD_IFINDEX)), BPF_STMT(RETK, 1)), 0u);
    KEXPECT_EQ(RUN(skb, BPF_STMT(LDW, (u32)(SKF_AD_OFF + SKF_AD_HATYPE)), BPF_STMT(RETK, 1)), 0u);
    {
        migrate_disable();
        u32 cpu = (u32)smp_processor_id();
        KEXPECT_EQ(RUN(skb, BPF_STMT(LDW, (u32)(SKF_AD_OFF + SKF_AD_CPU)), BPF_STMT(RETA, 0)), cpu);
        migrate_enable();
    }
    kfree_skb(skb);
}
