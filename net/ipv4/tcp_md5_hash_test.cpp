// MD5 signatures of TCP segments: which bytes the digests take and in what
// order (recorded by a stand-in hash), a known digest, failures that must
// leave a zeroed signature, and the checks of the user's key record.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/ip.h>
#include <tovra/tcp.h>
#include <tovra/scatterlist.h>
#include <tovra/byteorder.h>
#include <tovra/socket.h>
#undef blkcnt_t
#include "guarded_copy.h"
#include <string.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <string>
#include <vector>

using bytes = std::vector<u8>;

struct shash_desc;
extern "C" {
int md5_init(struct shash_desc *desc);
int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int md5_final(struct shash_desc *desc, u8 *out);
extern int host_user_fault_countdown;
}

namespace {

// A hashing state that records what it was given and digests it with the
// built-in MD5; a countdown makes the n-th step fail.
struct recorder {
    bytes fed;
    int fail_at = -1;                   // step number that fails, -1 none
    int steps = 0;
    alignas(8) unsigned char desc_mem[256];       // a descriptor with its MD5 state
    struct shash_desc *desc() { return (struct shash_desc *)desc_mem; }
    bool step() { return steps++ == fail_at; }
};
recorder rec;
bool pool_available = true;

int rec_init(struct hash_desc *)
{
    if (rec.step())
        return -EINVAL;
    rec.fed.clear();
    return md5_init(rec.desc());
}

int rec_update(struct hash_desc *, struct scatterlist *sg, unsigned int nbytes)
{
    if (rec.step())
        return -EINVAL;
    EXPECT_LE(nbytes, sg->length);
    const u8 *p = (const u8 *)sg_virt(sg);
    rec.fed.insert(rec.fed.end(), p, p + nbytes);
    return md5_update(rec.desc(), p, nbytes);
}

int rec_final(struct hash_desc *, u8 *out)
{
    if (rec.step())
        return -EINVAL;
    return md5_final(rec.desc(), out);
}

struct crypto_hash rec_tfm;
struct tcp_md5sig_pool host_pool;
int pool_depth;

} // namespace

// This CPU's hashing state: the recorder.
extern "C" struct tcp_md5sig_pool *tcp_get_md5sig_pool(void)
{
    if (!pool_available)
        return nullptr;
    pool_depth++;
    return &host_pool;
}

extern "C" void tcp_put_md5sig_pool(void)
{
    pool_depth--;
}

namespace {

const __be32 SADDR = htonl(0x0a000001), DADDR = htonl(0x0a000002);

struct key_holder {
    struct tcp_md5sig_key key = {};
    explicit key_holder(const std::string &k)
    {
        key.keylen = (u8)k.size();
        memcpy(key.key, k.data(), k.size());
    }
};

// The 20 fixed header bytes, with a checksum the digest must ignore.
bytes fixed_header(unsigned doff)
{
    bytes h = { 0x00, 0xb3, 0x9c, 0x40, 1, 2, 3, 4, 5, 6, 7, 8,
                (u8)(doff << 4), 0x18, 0x10, 0x00, 0xbe, 0xef, 0, 0 };
    return h;
}

bytes pseudo(__be32 s, __be32 d, unsigned len)
{
    bytes p(12);
    memcpy(&p[0], &s, 4);
    memcpy(&p[4], &d, 4);
    p[9] = 6;
    p[10] = (u8)(len >> 8);
    p[11] = (u8)len;
    return p;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (const bytes &b : parts)
        r.insert(r.end(), b.begin(), b.end());
    return r;
}

// A received segment: IPv4 header, TCP header with options, the linear
// payload ending at an inaccessible page, then payload in page fragments
// and in buffers of the fragment list.
struct segment {
    struct sk_buff skb = {};
    struct skb_shared_info shinfo = {};
    struct sk_buff children[2] = {};
    struct skb_shared_info child_shinfo[2] = {};
    u8 *page;
    u8 *frag_page;

    segment(const bytes &tcp, const bytes &linear_payload, const std::vector<bytes> &frags,
            const std::vector<bytes> &list)
    {
        size_t len = 20 + tcp.size() + linear_payload.size();
        void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        page = (u8 *)p;
        mprotect(page + 4096, 4096, PROT_NONE);
        u8 *ip = page + 4096 - len;
        memset(ip, 0, 20);
        auto *iph = (struct iphdr *)ip;
        iph->saddr = SADDR;
        iph->daddr = DADDR;
        memcpy(ip + 20, tcp.data(), tcp.size());
        memcpy(ip + 20 + tcp.size(), linear_payload.data(), linear_payload.size());
        skb.head = page;
        skb.data = ip + 20;                 // at the TCP header, as on receive
        skb.tail = page + 4096;
        skb.end = (unsigned char *)&shinfo;
        skb.network_header = (u16)(ip - page);
        skb.transport_header = (u16)(ip + 20 - page);
        skb.len = (unsigned)(tcp.size() + linear_payload.size());

        frag_page = (u8 *)aligned_alloc(4096, 4096);
        size_t at = 0;
        for (const bytes &f : frags) {
            memcpy(frag_page + at, f.data(), f.size());
            skb_frag_t *fr = &shinfo.frags[shinfo.nr_frags++];
            fr->page.p = virt_to_page(frag_page);
            fr->page_offset = (u16)at;
            fr->size = (u16)f.size();
            skb.len += (unsigned)f.size();
            skb.data_len += (unsigned)f.size();
            at += f.size() + 7;
        }
        struct sk_buff **link = &shinfo.frag_list;
        for (size_t i = 0; i < list.size(); i++) {
            // Each child's data starts past headers of its own that must
            // not be hashed.
            u8 *buf = frag_page + 2048 + i * 512;
            memset(buf, 0xee, 40);
            memcpy(buf + 40, list[i].data(), list[i].size());
            struct sk_buff *c = &children[i];
            c->head = buf;
            c->data = buf + 40;
            c->transport_header = 20;
            c->len = (unsigned)list[i].size();
            c->end = (unsigned char *)&child_shinfo[i];
            *link = c;
            link = &c->next;
            skb.len += c->len;
            skb.data_len += c->len;
        }
    }
    ~segment()
    {
        munmap(page, 8192);
        free(frag_page);
    }
    segment(const segment &) = delete;
    segment &operator=(const segment &) = delete;
};

std::string hex(const u8 *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class tcp_md5_hash : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec = recorder();
        pool_available = true;
        pool_depth = 0;
        rec_tfm.base.crt_hash.init = rec_init;
        rec_tfm.base.crt_hash.update = rec_update;
        rec_tfm.base.crt_hash.final = rec_final;
        rec_tfm.base.crt_hash.digestsize = 16;
        host_pool.md5_desc.tfm = &rec_tfm;
    }
    void TearDown() override { EXPECT_EQ(pool_depth, 0) << "pool not put back"; }
};

} // namespace

TEST_F(tcp_md5_hash, known_digest_of_a_received_segment)
{
    key_holder k("secret");
    segment seg(fixed_header(5), { 'h', 'e', 'l', 'l', 'o' }, {}, {});
    u8 out[16];
    ASSERT_EQ(tcp_v4_md5_hash_skb((char *)out, &k.key, nullptr, nullptr, &seg.skb), 0);
    EXPECT_EQ(hex(out, 16), "0c7cd95b2fb156df3b8322854e9f1a5f");
}

// Where the payload lives changes nothing in what is hashed: options and
// checksum never, each payload byte once, the fragment list's own headers
// never.
TEST_F(tcp_md5_hash, segment_bytes_in_order_wherever_they_live)
{
    bytes opts = { 1, 1, 19, 18, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                   0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa };
    bytes tcp = cat({ fixed_header(10), opts });
    struct layout {
        const char *what;
        bytes linear;
        std::vector<bytes> frags, list;
    } cases[] = {
        { "header only", {}, {}, {} },
        { "linear payload", { 1, 2, 3 }, {}, {} },
        { "page fragments", { 1 }, { { 2, 3 }, { 4, 5, 6 } }, {} },
        { "fragment list", {}, { { 7 } }, { { 8, 9 }, { 10 } } },
    };
    key_holder k(std::string(80, 'k'));
    for (const layout &c : cases) {
        segment seg(tcp, c.linear, c.frags, c.list);
        bytes payload = c.linear;
        for (const bytes &f : c.frags)
            payload.insert(payload.end(), f.begin(), f.end());
        for (const bytes &f : c.list)
            payload.insert(payload.end(), f.begin(), f.end());
        bytes hdr = fixed_header(10);
        hdr[16] = hdr[17] = 0;
        bytes want = cat({ pseudo(SADDR, DADDR, (unsigned)(tcp.size() + payload.size())), hdr,
                           payload, bytes(80, 'k') });
        u8 out[16];
        ASSERT_EQ(tcp_v4_md5_hash_skb((char *)out, &k.key, nullptr, nullptr, &seg.skb), 0)
            << c.what;
        EXPECT_EQ(rec.fed, want) << c.what;
    }
}

// A data offset claiming more than the segment holds hashes no payload
// and reads nothing past the buffer (the page after it faults).
TEST_F(tcp_md5_hash, data_offset_past_the_segment_reads_nothing_beyond)
{
    key_holder k("k");
    for (unsigned doff : { 6u, 15u }) {
        segment seg(fixed_header(doff), {}, {}, {});
        u8 out[16];
        ASSERT_EQ(tcp_v4_md5_hash_skb((char *)out, &k.key, nullptr, nullptr, &seg.skb), 0);
        bytes hdr = fixed_header(doff);
        hdr[16] = hdr[17] = 0;
        EXPECT_EQ(rec.fed, cat({ pseudo(SADDR, DADDR, 20), hdr, { 'k' } })) << doff;
    }
}

// A reply's header alone: the pseudo-header takes the addresses as given
// and the header's own length.
TEST_F(tcp_md5_hash, reply_header_with_its_addresses)
{
    key_holder k("pw");
    bytes tcp = cat({ fixed_header(6), { 1, 1, 1, 1 } });
    u8 out[16];
    ASSERT_EQ(tcp_v4_md5_hash_hdr((char *)out, &k.key, SADDR, DADDR,
                                  (const struct tcphdr *)tcp.data()),
              0);
    bytes hdr = fixed_header(6);
    hdr[16] = hdr[17] = 0;
    EXPECT_EQ(rec.fed, cat({ pseudo(DADDR, SADDR, 24), hdr, { 'p', 'w' } }));
}

// No hashing state, or any step failing: 1 and a zeroed signature, with
// the state given back.
TEST_F(tcp_md5_hash, failures_zero_the_signature)
{
    key_holder k("secret");
    bytes tcp = fixed_header(5);
    for (int fail = -2; fail < 6; fail++) {
        SetUp();
        pool_available = fail != -2;
        rec.fail_at = fail;
        u8 out[16];
        memset(out, 0x5a, sizeof(out));
        segment seg(tcp, { 1 }, {}, {});
        int r = tcp_v4_md5_hash_skb((char *)out, &k.key, nullptr, nullptr, &seg.skb);
        u8 out2[16];
        memset(out2, 0x5a, sizeof(out2));
        SetUp();
        pool_available = fail != -2;
        rec.fail_at = fail;
        int r2 = tcp_v4_md5_hash_hdr((char *)out2, &k.key, SADDR, DADDR,
                                     (const struct tcphdr *)tcp.data());
        // Six steps for a segment with payload, five for a bare header.
        EXPECT_EQ(r, fail != -1 ? 1 : 0) << fail;
        EXPECT_EQ(r2, fail != -1 && fail != 5 ? 1 : 0) << fail;
        if (r) {
            EXPECT_EQ(hex(out, 16), std::string(32, '0')) << fail;
        }
        if (r2) {
            EXPECT_EQ(hex(out2, 16), std::string(32, '0')) << fail;
        }
        EXPECT_EQ(pool_depth, 0) << fail;
    }
}

namespace {

struct tcp_md5sig record(sa_family_t family, unsigned keylen)
{
    struct tcp_md5sig cmd = {};
    auto *sin = (struct sockaddr_in *)&cmd.tcpm_addr;
    sin->sin_family = family;
    sin->sin_addr.s_addr = DADDR;
    cmd.tcpm_keylen = (u16)keylen;
    memset(cmd.tcpm_key, 'x', sizeof(cmd.tcpm_key));
    return cmd;
}

} // namespace

TEST(tcp_md5sig_record, lengths_family_and_faults)
{
    struct {
        const char *what;
        struct tcp_md5sig cmd;
        int optlen;
        int fault_after;                // bytes copied before a fault, -1 none
        int want;
    } cases[] = {
        { "full record", record(AF_INET, 16), 216, -1, 0 },
        { "longest key", record(AF_INET, 80), 216, -1, 0 },
        { "delete", record(AF_INET, 0), 216, -1, 0 },
        { "longer option", record(AF_INET, 16), 4096, -1, 0 },
        { "one byte short", record(AF_INET, 16), 215, -1, -EINVAL },
        { "no length", record(AF_INET, 16), 0, -1, -EINVAL },
        { "negative length", record(AF_INET, 16), -1, -1, -EINVAL },
        { "key too long", record(AF_INET, 81), 216, -1, -EINVAL },
        { "key length 0xffff", record(AF_INET, 0xffff), 216, -1, -EINVAL },
        { "IPv6 family", record(AF_INET6, 16), 216, -1, -EINVAL },
        { "no family", record(AF_UNSPEC, 16), 216, -1, -EINVAL },
        { "fault at the end", record(AF_INET, 16), 216, 215, -EFAULT },
        { "fault at once", record(AF_INET, 16), 216, 0, -EFAULT },
    };
    for (const auto &c : cases) {
        // The record ends right before an inaccessible page.
        void *user = host_guarded_copy(&c.cmd, sizeof(c.cmd));
        struct tcp_md5sig out;
        host_user_fault_countdown = c.fault_after;
        int r = tcp_md5sig_copy_record(&out, user_ptr<char>((unsigned long)user), c.optlen);
        host_user_fault_countdown = -1;
        EXPECT_EQ(r, c.want) << c.what;
        if (r == 0) {
            EXPECT_EQ(memcmp(&out, &c.cmd, sizeof(out)), 0) << c.what;
        }
    }
}
