// TCP option parsing over hostile option blocks and the option writer. Every
// header ends right before an inaccessible page, so a read past the bytes
// the segment holds faults the test.
#include <gtest/gtest.h>
// While the tovra headers are read, blkcnt_t is spelled tovra_blkcnt_t, so that a type they
// declare under that name cannot clash with the host's own. The #undef below gives the name back
// before further system headers come in.
#define blkcnt_t tovra_blkcnt_t
#include <tovra/tcp.h>
#include <tovra/byteorder.h>
#undef blkcnt_t
#include "host_log.h"
#include <string.h>
#include <sys/mman.h>
#include <string>
#include <vector>

using bytes = std::vector<u8>;

namespace {

// A received segment: a 20-byte header followed by opts, ending at a guard
// page. doff defaults to the header and options' length; a larger one
// claims bytes the buffer does not hold.
struct segment {
    struct sk_buff skb = {};
    struct tcphdr *th;

    // Places the segment so that its last byte is the last one of the first page: with 4 option
    // bytes the header starts at page_ + 4072. The second page allows no access, so reading a
    // single byte too many faults. Without syn the segment is a plain ACK.
    explicit segment(const bytes &opts, bool syn = true, int doff = -1)
    {
        size_t len = 20 + opts.size();
        void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        page_ = (u8 *)p;
        mprotect(page_ + 4096, 4096, PROT_NONE);
        u8 *hdr = page_ + 4096 - len;
        memset(hdr, 0, 20);
        memcpy(hdr + 20, opts.data(), opts.size());
        th = (struct tcphdr *)hdr;
        // Rounds up to whole words. Options that do not fill a word need an explicit doff: 2 bytes
        // would give 6 words, which claim 2 bytes more than are held.
        th->doff = doff >= 0 ? doff : (u16)((len + 3) / 4);
        th->syn = syn;
        th->ack = !syn;
        skb.head = page_;
        skb.data = hdr;
        // The tail is the first byte of the guard page, and option_length cuts an overlong data
        // offset there.
        skb.tail = skb.end = page_ + 4096;
        skb.len = (unsigned int)len;
        // Counted from head, so head has to be the start of the mapping and not the header.
        skb.transport_header = (u16)(hdr - page_);
    }
    ~segment() { munmap(page_, 8192); }
    // A copy would own the same mapping, and both destructors would unmap it.
    segment(const segment &) = delete;
    segment &operator=(const segment &) = delete;

private:
    u8 *page_;
};

// What one parse found, with the fields a caller could have preset.
struct parsed {
    int mss_clamp = 0;
    int wscale_ok = 0;
    int snd_wscale = 0;
    int saw_tstamp = 0;
    u32 tsval = 0, tsecr = 0;
    int sack_ok = 0;
    int sacked = 0;                     // the SACK option's offset
    // The parser stores -1, 0 or a cookie length up to 16, so a 99 that is still there shows that
    // foc was not written.
    int foc_len = 99;                   // untouched
    // Comparing all fields at once makes a row fail also when an option it does not mention leaves
    // a trace.
    bool operator==(const parsed &) const = default;
};

// gtest uses this to print both sides when a comparison of two results fails.
std::ostream &operator<<(std::ostream &os, const parsed &p)
{
    return os << "{mss " << p.mss_clamp << " ws_ok " << p.wscale_ok << " ws " << p.snd_wscale
              << " ts " << p.saw_tstamp << "/" << p.tsval << "/" << p.tsecr << " sack_ok "
              << p.sack_ok << " sacked " << p.sacked << " foc " << p.foc_len << "}";
}

// The state before the segment arrives. The defaults describe a connection that is not yet
// synchronised and has negotiated nothing, with a cookie record to fill.
struct parse_in {
    bool estab = false;
    bool tstamp_ok = false;
    int sack_ok = 0;
    u16 user_mss = 0;
    bool with_foc = true;
};

// Parses one option block in a segment of its own and collects the outcome. A received cookie is
// copied to cookie when that is given, which needs room for TCP_FASTOPEN_COOKIE_MAX bytes. The
// segment is unmapped on return, so results are copied out by value.
parsed parse(const bytes &opts, bool syn = true, const parse_in &in = {}, int doff = -1,
             u8 *cookie = nullptr)
{
    segment seg(opts, syn, doff);
    struct tcp_options_received rx = {};
    rx.saw_tstamp = 1;                  // every parse clears it
    rx.tstamp_ok = in.tstamp_ok;
    rx.sack_ok = (u16)in.sack_ok;
    rx.user_mss = in.user_mss;
    struct tcp_fastopen_cookie foc = {};
    foc.len = 99;
    tcp_parse_options(&seg.skb, &rx, in.estab, in.with_foc ? &foc : nullptr);
    if (cookie && foc.len > 0)
        memcpy(cookie, foc.val, (size_t)foc.len);
    parsed out;
    out.mss_clamp = rx.mss_clamp;
    out.wscale_ok = rx.wscale_ok;
    out.snd_wscale = rx.snd_wscale;
    out.saw_tstamp = rx.saw_tstamp;
    out.tsval = rx.rcv_tsval;
    out.tsecr = rx.rcv_tsecr;
    // Reports what the parser added: a preset sack_ok of 1 that it leaves alone reads as 0, so
    // rows that preset it need not expect it.
    out.sack_ok = rx.sack_ok - in.sack_ok;
    out.sacked = TCP_SKB_CB(&seg.skb)->sacked;
    out.foc_len = foc.len;
    return out;
}

// Builds an expected result from the defaults, so a row names just the fields that differ. A
// misspelt name aborts the test program instead of leaving a default in place unnoticed.
parsed with(std::initializer_list<std::pair<const char *, long>> fields)
{
    parsed p;
    for (auto &[name, v] : fields) {
        std::string n = name;
        if (n == "mss") p.mss_clamp = (int)v;
        else if (n == "ws_ok") p.wscale_ok = (int)v;
        else if (n == "ws") p.snd_wscale = (int)v;
        else if (n == "ts") p.saw_tstamp = (int)v;
        else if (n == "tsval") p.tsval = (u32)v;
        else if (n == "tsecr") p.tsecr = (u32)v;
        else if (n == "sack_ok") p.sack_ok = (int)v;
        else if (n == "sacked") p.sacked = (int)v;
        else if (n == "foc") p.foc_len = (int)v;
        else abort();
    }
    return p;
}

// Ten bytes, two short of three words, so the tests put two NOPs or other two-byte fillers beside
// it.
const bytes TS = { 8, 10, 0, 0, 0, 7, 0, 0, 0, 9 };    // TSval 7, TSecr 9

// Joins the parts without padding; the caller has to add the NOPs that fill the last word.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

// Blocks a peer can send: each is parsed without reading past what the
// segment holds, and gives what the Part says (or nothing for what it
// refuses).
TEST(TcpParseOptions, HostileBlocks)
{
    struct row {
        const char *what;
        bytes opts;
        bool syn;
        parse_in in;
        parsed want;
    };
    // An empty last column expects the defaults: nothing found. Several rows place a valid MSS
    // behind the byte that must stop the parse; if the walk went on, 1460 (5 * 256 + 0xb4) would
    // show up in the result. Rows about ignored or skipped options fill the rest of the word with
    // NOPs, so the walk can continue to the end.
    const std::vector<row> rows = {
        { "a kind in the last option byte has no length byte",
          { 1, 1, 1, 2 }, true, {}, {} },
        { "length 0 stops the parse", { 3, 0, 2, 4, 5, 0xb4 }, true, {}, {} },
        { "length 1 stops the parse", { 3, 1, 2, 4, 5, 0xb4 }, true, {}, {} },
        { "an option running past the header stops it", { 1, 1, 2, 4 }, true, {}, {} },
        { "an option past the end stops after what came before",
          cat({ { 2, 4, 5, 0xb4 }, { 30, 200, 0, 0 } }), true, {}, with({ { "mss", 1460 } }) },
        { "end of list ends it", { 0, 0, 2, 4, 5, 0xb4, 0, 0 }, true, {}, {} },
        { "MSS", { 2, 4, 5, 0xb4 }, true, {}, with({ { "mss", 1460 } }) },
        { "MSS without SYN is ignored", { 2, 4, 5, 0xb4 }, false, {}, {} },
        { "MSS on a synchronised connection is ignored", { 2, 4, 5, 0xb4 }, true,
          { .estab = true }, {} },
        { "MSS 0 is ignored", { 2, 4, 0, 0 }, true, {}, {} },
        { "MSS of length 3 is ignored", { 2, 3, 5, 1 }, true, {}, {} },
        { "the user MSS caps a larger one", { 2, 4, 5, 0xb4 }, true, { .user_mss = 1000 },
          with({ { "mss", 1000 } }) },
        { "the user MSS leaves a smaller one", { 2, 4, 1, 0 }, true, { .user_mss = 1000 },
          with({ { "mss", 256 } }) },
        { "window scale 14", { 1, 3, 3, 14 }, true, {}, with({ { "ws_ok", 1 }, { "ws", 14 } }) },
        { "window scale 15 is used as 14", { 1, 3, 3, 15 }, true, {},
          with({ { "ws_ok", 1 }, { "ws", 14 } }) },
        { "window scale 255 is used as 14", { 1, 3, 3, 255 }, true, {},
          with({ { "ws_ok", 1 }, { "ws", 14 } }) },
        { "window scale without SYN is ignored", { 1, 3, 3, 7 }, false, {}, {} },
        { "timestamps on a SYN", cat({ { 1, 1 }, TS }), true, {},
          with({ { "ts", 1 }, { "tsval", 7 }, { "tsecr", 9 } }) },
        { "timestamps not negotiated are ignored when synchronised", cat({ { 1, 1 }, TS }), false,
          { .estab = true }, {} },
        { "timestamps negotiated", cat({ { 1, 1 }, TS }), false,
          { .estab = true, .tstamp_ok = true },
          with({ { "ts", 1 }, { "tsval", 7 }, { "tsecr", 9 } }) },
        { "a timestamp of length 9 is skipped", { 8, 9, 0, 0, 0, 7, 0, 0, 0, 1, 1, 1 }, true, {},
          {} },
        { "SACK permitted", { 1, 1, 4, 2 }, true, {}, with({ { "sack_ok", 1 } }) },
        { "SACK permitted without SYN is ignored", { 1, 1, 4, 2 }, false, {}, {} },
        { "one SACK block", { 1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2 }, false,
          { .estab = true, .sack_ok = 1 }, with({ { "sacked", 22 } }) },
        { "four SACK blocks fill the header", cat({ { 5, 34 }, bytes(32, 0), { 1, 1, 1, 1, 1, 1 } }),
          false, { .estab = true, .sack_ok = 1 }, with({ { "sacked", 20 } }) },
        { "SACK of 9 bytes is ignored", { 5, 9, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1 }, false,
          { .estab = true, .sack_ok = 1 }, {} },
        { "SACK of 2 bytes carries no block", { 5, 2, 1, 1 }, false,
          { .estab = true, .sack_ok = 1 }, {} },
        { "SACK without SACK negotiated is ignored", { 1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2 },
          false, { .estab = true }, {} },
        { "five SACK blocks cannot fit", cat({ { 5, 42 }, bytes(38, 0) }), false,
          { .estab = true, .sack_ok = 1 }, {} },
        { "Fast Open cookie request", { 254, 4, 0xf9, 0x89 }, true, {}, with({ { "foc", 0 } }) },
        { "Fast Open of 5 bytes is ignored", { 254, 5, 0xf9, 0x89, 1, 1, 1, 1 }, true, {}, {} },
        { "Fast Open of 6 bytes is too short", { 254, 6, 0xf9, 0x89, 1, 2, 1, 1 }, true, {},
          with({ { "foc", -1 } }) },
        { "Fast Open of 22 bytes is too long", cat({ { 254, 22, 0xf9, 0x89 }, bytes(18, 7) }),
          true, {}, with({ { "foc", -1 } }) },
        { "Fast Open with another magic is ignored", { 254, 4, 0xf9, 0x88 }, true, {}, {} },
        { "Fast Open without SYN is ignored", { 254, 4, 0xf9, 0x89 }, false, {}, {} },
        { "Fast Open with no cookie record is ignored", { 254, 4, 0xf9, 0x89 }, true,
          { .with_foc = false }, {} },
        { "an unknown kind is skipped", cat({ { 99, 4, 1, 2 }, { 2, 4, 5, 0xb4 } }), true, {},
          with({ { "mss", 1460 } }) },
        { "an MD5 option is skipped", cat({ { 19, 18 }, bytes(16, 0xee), { 2, 4, 5, 0xb4 } }),
          true, {}, with({ { "mss", 1460 } }) },
    };
    for (const row &r : rows) {
        parsed got = parse(r.opts, r.syn, r.in);
        EXPECT_EQ(got, r.want) << r.what;
    }
}

// The data offset, not the buffer, bounds the options; and a data offset
// that claims more than the segment holds reads only what is there.
TEST(TcpParseOptions, DataOffsetBounds)
{
    // An MSS after the data offset's end is not an option.
    EXPECT_EQ(parse({ 1, 1, 1, 1, 2, 4, 5, 0xb4 }, true, {}, 6), parsed{});
    // Below 5 words there are no options, and the timestamp flag is cleared.
    EXPECT_EQ(parse({ 2, 4, 5, 0xb4 }, true, {}, 4), parsed{});
    // A data offset of 0 makes the length -20, and the loop is not entered.
    EXPECT_EQ(parse({ 2, 4, 5, 0xb4 }, true, {}, 0), parsed{});
    // 40 option bytes claimed, 4 held before the guard page.
    EXPECT_EQ(parse({ 2, 4, 5, 0xb4 }, true, {}, 15), with({ { "mss", 1460 } }));
    // 40 claimed, 2 held: the option's length byte is the last held byte.
    EXPECT_EQ(parse({ 1, 2 }, true, {}, 15), parsed{});
}

// A cookie of 4 to 16 bytes is copied exactly, nothing around it.
TEST(TcpParseOptions, FastOpenCookieBytes)
{
    // 4 and 16 are the two ends of the accepted range, and 8 lies inside it.
    for (int len : { 4, 8, 16 }) {
        // The length byte counts kind, length and the two magic bytes too, so 16 cookie bytes give
        // 20.
        bytes opts = { 254, (u8)(4 + len), 0xf9, 0x89 };
        for (int i = 0; i < len; ++i)
            opts.push_back((u8)(0xa0 + i));
        // The spare bytes keep cookie[len] inside the array for the longest cookie.
        u8 cookie[TCP_FASTOPEN_COOKIE_MAX + 4];
        memset(cookie, 0, sizeof(cookie));
        EXPECT_EQ(parse(opts, true, {}, -1, cookie).foc_len, len);
        for (int i = 0; i < len; ++i)
            EXPECT_EQ(cookie[i], 0xa0 + i) << len << " byte " << i;
        EXPECT_EQ(cookie[len], 0) << len;
    }
}

// Each illegal window scale logs one line naming the parser.
TEST(TcpParseOptions, IllegalWindowScaleIsLogged)
{
    // Taken before the parses, so lines logged by earlier tests are left out.
    u64 since = log_next_seq;
    parse({ 1, 3, 3, 15 });
    parse({ 1, 3, 3, 14 });
    std::string log = host_log_since(since);
    // The comparison is with the whole text, so it also shows that the second parse, with a scale
    // of 14, logs nothing.
    EXPECT_EQ(log, "TCP: tcp_parse_options: Illegal window scaling value 15 >14 received\n");
}

// The sysctls turn the SYN options off.
TEST(TcpParseOptions, SwitchedOff)
{
    // These switches are global and other tests rely on them being 1, so they are set back before
    // the result is checked.
    sysctl_tcp_window_scaling = 0;
    sysctl_tcp_timestamps = 0;
    sysctl_tcp_sack = 0;
    parsed got = parse(cat({ { 1, 3, 3, 7, 1, 1, 4, 2, 1, 1 }, TS }));
    sysctl_tcp_window_scaling = 1;
    sysctl_tcp_timestamps = 1;
    sysctl_tcp_sack = 1;
    EXPECT_EQ(got, parsed{});
    // The same block with the switches on gives all three options, which shows that the empty
    // result above came from the switches and not from a malformed block.
    EXPECT_EQ(parse(cat({ { 1, 3, 3, 7, 1, 1, 4, 2, 1, 1 }, TS })),
              with({ { "ws_ok", 1 }, { "ws", 7 }, { "sack_ok", 1 }, { "ts", 1 }, { "tsval", 7 },
                     { "tsecr", 9 } }));
}

// Covers the shortcut parser: the one layout it accepts, the correction of the echo, and headers
// it must refuse without changing tp.
TEST(TcpParseOptions, AlignedTimestamp)
{
    struct tcp_sock tp = {};
    tp.tsoffset = 5;
    {
        segment seg(cat({ { 1, 1 }, TS }), false);
        EXPECT_TRUE(tcp_parse_aligned_timestamp(&tp, seg.th));
        EXPECT_EQ(tp.rx_opt.saw_tstamp, 1);
        EXPECT_EQ(tp.rx_opt.rcv_tsval, 7u);
        EXPECT_EQ(tp.rx_opt.rcv_tsecr, 4u);     // less the offset
    }
    {
        // An echo of 0 stays 0.
        segment seg({ 1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 0 }, false);
        EXPECT_TRUE(tcp_parse_aligned_timestamp(&tp, seg.th));
        EXPECT_EQ(tp.rx_opt.rcv_tsecr, 0u);
    }
    // Reset here, so that the check after the loop can tell whether a refused header set it.
    tp.rx_opt.saw_tstamp = 0;
    // Each of these has the full 12 bytes, but its first word is not 1, 1, 8, 10: the timestamp
    // comes first, or an end of list stands where a NOP belongs.
    for (const bytes &opts : { cat({ TS, { 1, 1 } }), cat({ { 1, 0 }, TS }),
                               cat({ { 0, 1 }, TS }) }) {
        segment seg(opts, false);
        EXPECT_FALSE(tcp_parse_aligned_timestamp(&tp, seg.th));
    }
    EXPECT_EQ(tp.rx_opt.saw_tstamp, 0);
    // A header without options ends at the guard page: nothing is read.
    segment bare({}, false);
    EXPECT_FALSE(tcp_parse_aligned_timestamp(&tp, bare.th));
    // The pattern's first word alone is not enough.
    segment short_one({ 1, 1, 8, 10 }, false);
    EXPECT_FALSE(tcp_parse_aligned_timestamp(&tp, short_one.th));
}

// The returned pointer must lead to the digest whether the option comes first or behind others,
// and must be null for an option that is malformed or cannot be reached.
TEST(TcpParseOptions, Md5SignatureOption)
{
    // The sixteen values all differ, so a pointer that is off by one byte would not compare equal.
    bytes digest(16);
    for (int i = 0; i < 16; ++i)
        digest[i] = (u8)(0x30 + i);
    {
        segment seg(cat({ { 1, 1, 19, 18 }, digest }), false);
        const u8 *sig = tcp_parse_md5sig_option(seg.th);
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(bytes(sig, sig + 16), digest);
    }
    {
        // The walk has to step over a 10-byte timestamp and two NOPs, so the MD5 option starts 12
        // bytes into the options.
        segment seg(cat({ TS, { 1, 1, 19, 18 }, digest, { 0, 0 } }), false);
        const u8 *sig = tcp_parse_md5sig_option(seg.th);
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(bytes(sig, sig + 16), digest);
    }
    // The last three rows fail at different checks. Sixteen NOPs are fewer than the 18 bytes the
    // option needs, so no walk takes place. Nineteen NOPs and a kind pass that test but leave no
    // length byte. Behind twenty NOPs just 16 bytes remain for an option that claims 18.
    const std::vector<std::pair<const char *, bytes>> none = {
        { "length 17", cat({ { 1, 1, 19, 17 }, digest }) },
        { "length 19", cat({ { 1, 19, 19 }, digest, { 0 } }) },
        { "after the end of list", cat({ { 0, 0, 19, 18 }, digest }) },
        { "behind a length 0", cat({ { 3, 0, 19, 18 }, digest }) },
        { "behind a length 1", cat({ { 3, 1, 19, 18 }, digest }) },
        { "fewer than 18 option bytes", bytes(16, 1) },
        { "a kind in the last byte", cat({ bytes(19, 1), { 19 } }) },
        { "running past the header", cat({ bytes(20, 1), { 19, 18 }, bytes(14, 0) }) },
    };
    for (auto &[what, opts] : none) {
        segment seg(opts, false);
        EXPECT_EQ(tcp_parse_md5sig_option(seg.th), nullptr) << what;
    }
}

namespace {

// Runs the writer over a buffer filled with 0xcc and returns the first size bytes. The byte behind
// them must still be 0xcc, which catches output that is longer than expected; the 4 extra bytes
// keep that check inside buf when size is the full option space.
bytes write_options(struct tcp_sock *tp, struct tcp_out_options *opts, size_t size)
{
    u8 buf[MAX_TCP_OPTION_SPACE + 4];
    memset(buf, 0xcc, sizeof(buf));
    tcp_options_write((__be32 *)buf, tp, opts);
    EXPECT_EQ(buf[size], 0xcc) << "wrote past " << size;
    return bytes(buf, buf + size);
}

} // namespace

// The writer's bytes for the layouts the stack sends.
TEST(TcpOptionsWrite, Layouts)
{
    struct tcp_sock tp = {};
    {
        struct tcp_out_options o = {};
        o.options = OPTION_TS | OPTION_SACK_ADVERTISE | OPTION_WSCALE;
        o.mss = 1460;
        o.ws = 7;
        o.tsval = 0x01020304;
        o.tsecr = 0;
        // SACK-permitted (4, 2) stands where the timestamp would have its NOPs, so the sum is 4 +
        // 12 + 4 = 20 bytes.
        EXPECT_EQ(write_options(&tp, &o, 20),
                  (bytes{ 2, 4, 5, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7 }));
    }
    {
        struct tcp_out_options o = {};
        o.options = OPTION_MD5 | OPTION_SACK_ADVERTISE | OPTION_WSCALE;
        o.mss = 536;
        o.ws = 2;
        // This case calls the writer directly: the 16 bytes from buf + 4 on are left for the
        // digest and stay unset, so just the bytes around them can be compared.
        u8 buf[64];
        tcp_options_write((__be32 *)buf, &tp, &o);
        EXPECT_EQ(bytes(buf, buf + 4), (bytes{ 1, 1, 19, 18 }));
        EXPECT_EQ(o.hash_location, buf + 4);
        // The MSS follows at 20, behind 4 bytes of option header and 16 of digest; 536 is 2 * 256
        // + 24. Without a timestamp to share a word with, SACK-permitted gets its own, led by two
        // NOPs.
        EXPECT_EQ(bytes(buf + 20, buf + 32), (bytes{ 2, 4, 2, 24, 1, 1, 4, 2, 1, 3, 3, 2 }));
    }
    {
        // A pending D-SACK leads; writing clears it.
        tp.rx_opt.dsack = 1;
        tp.duplicate_sack[0] = { 100, 200 };
        tp.selective_acks[0] = { 300, 400 };
        tp.selective_acks[1] = { 500, 600 };
        struct tcp_out_options o = {};
        o.options = OPTION_TS;
        o.tsval = 1;
        o.tsecr = 2;
        // The count includes the D-SACK block, so two selective ACKs go with it. The size is 12
        // for the timestamp, 4 for the SACK header and 3 * 8 for the blocks: 40 in all.
        o.num_sack_blocks = 3;
        bytes got = write_options(&tp, &o, 40);
        EXPECT_EQ(bytes(got.begin(), got.begin() + 4), (bytes{ 1, 1, 8, 10 }));
        // The length byte is 2 + 3 * 8 = 26. Sequence numbers are in network order, so 300 reads
        // 0, 0, 1, 44.
        EXPECT_EQ(bytes(got.begin() + 12, got.end()),
                  (bytes{ 1, 1, 5, 26, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 1, 44, 0, 0, 1, 144,
                          0, 0, 1, 244, 0, 0, 2, 88 }));
        EXPECT_EQ(tp.rx_opt.dsack, 0);
        // Without one, the selective ACKs alone.
        o.num_sack_blocks = 2;
        // Relies on the write above having cleared dsack in the same tp: now 300 to 400 comes
        // first, and the length byte is 2 + 2 * 8 = 18.
        got = write_options(&tp, &o, 32);
        EXPECT_EQ(bytes(got.begin() + 12, got.end()),
                  (bytes{ 1, 1, 5, 18, 0, 0, 1, 44, 0, 0, 1, 144, 0, 0, 1, 244, 0, 0, 2, 88 }));
    }
    {
        struct tcp_fastopen_cookie foc = {};
        foc.len = 8;
        for (int i = 0; i < 8; ++i)
            foc.val[i] = (u8)(0x10 + i);
        struct tcp_out_options o = {};
        o.options = OPTION_FAST_OPEN_COOKIE;
        o.fastopen_cookie = &foc;
        EXPECT_EQ(write_options(&tp, &o, 12),
                  (bytes{ 254, 12, 0xf9, 0x89, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17 }));
        // The length byte says 10, but 12 bytes are written, as two NOPs fill the last word.
        foc.len = 6;
        EXPECT_EQ(write_options(&tp, &o, 12),
                  (bytes{ 254, 10, 0xf9, 0x89, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 1, 1 }));
        // With no cookie bytes the option is the bare request: kind, length and magic.
        foc.len = 0;
        EXPECT_EQ(write_options(&tp, &o, 4), (bytes{ 254, 4, 0xf9, 0x89 }));
    }
}

// What the writer sends, the parser reads back.
TEST(TcpOptionsWrite, ParsesBack)
{
    struct tcp_sock tp = {};
    struct tcp_fastopen_cookie foc = {};
    foc.len = 8;
    memcpy(foc.val, "cookie!!", 8);
    struct tcp_out_options o = {};
    o.options = OPTION_TS | OPTION_SACK_ADVERTISE | OPTION_WSCALE | OPTION_FAST_OPEN_COOKIE;
    o.mss = 1400;
    o.ws = 9;
    o.tsval = 123456;
    o.tsecr = 654321;
    o.fastopen_cookie = &foc;
    // 4 bytes of MSS, 12 of SACK-permitted and timestamp, 4 of window scale and 12 of cookie
    // option make 32.
    bytes opts = write_options(&tp, &o, 32);
    u8 cookie[TCP_FASTOPEN_COOKIE_MAX] = {};
    // Parsed as a SYN with estab off, since MSS, window scale and SACK-permitted are not taken
    // otherwise, and the cookie needs the SYN too.
    EXPECT_EQ(parse(opts, true, {}, -1, cookie),
              with({ { "mss", 1400 }, { "ws_ok", 1 }, { "ws", 9 }, { "ts", 1 }, { "tsval", 123456 },
                     { "tsecr", 654321 }, { "sack_ok", 1 }, { "foc", 8 } }));
    EXPECT_EQ(memcmp(cookie, "cookie!!", 8), 0);
}

// The header's bit fields sit where the wire puts them: the data offset in
// the high half of byte 12, the flags in byte 13 from FIN (low) to CWR.
TEST(TcpHeader, BitFieldsMatchTheWire)
{
    u8 raw[20] = {};
    raw[12] = 0x8f;                     // data offset 8, reserved bits set
    const struct {
        u8 byte;
        const char *flag;
    } flags[] = { { 0x01, "fin" }, { 0x02, "syn" }, { 0x04, "rst" }, { 0x08, "psh" },
                  { 0x10, "ack" }, { 0x20, "urg" }, { 0x40, "ece" }, { 0x80, "cwr" } };
    for (auto &f : flags) {
        raw[13] = f.byte;
        struct tcphdr th;
        // raw is a plain byte array, so it is copied into a real tcphdr rather than read through a
        // cast pointer.
        memcpy(&th, raw, sizeof(th));
        EXPECT_EQ(th.doff, 8) << f.flag;
        EXPECT_EQ(th.res1, 0xf) << f.flag;
        // A sum of 1 shows that one wire bit sets a single flag; the lookup by name below shows
        // that it is the right one.
        int set = th.fin + th.syn + th.rst + th.psh + th.ack + th.urg + th.ece + th.cwr;
        EXPECT_EQ(set, 1) << f.flag;
        std::string name = f.flag;
        int bit = name == "fin" ? th.fin : name == "syn" ? th.syn : name == "rst" ? th.rst
                : name == "psh" ? th.psh : name == "ack" ? th.ack : name == "urg" ? th.urg
                : name == "ece" ? th.ece : th.cwr;
        EXPECT_EQ(bit, 1) << f.flag;
        // The mask drops the low half of the word, which holds the window. For SYN the rest is
        // 0x8f020000.
        EXPECT_EQ(ntohl(tcp_flag_word(&th)) & 0xffff0000u, (0x8fu << 24) | ((u32)f.byte << 16))
            << f.flag;
    }
}
