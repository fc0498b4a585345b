// The ethtool ioctl on lo and a dummy device: open commands for anyone,
// changes only with CAP_NET_ADMIN and refused without any change, the
// feature commands (one feature, flag word, feature blocks), string sets,
// the permanent address with a short buffer, timestamping defaults, and
// buffers that run into an unmapped page.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_link.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/ethtool.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr uint32_t NOBODY = 65534;
// Bits 16, 19 and 20, together 0x190000 in block 0. The single legacy command ETHTOOL_STSO is
// expected to clear and set all three at once.
constexpr uint32_t TSO_BITS = (1u << 16) | (1u << 19) | (1u << 20);
constexpr uint32_t SG_BIT = 1u << 0;

// Opened first in main, because each ioctl helper here goes through it. The device is picked by
// the name in the ifreq, so a unix socket serves as well as any other.
int usock;

// A command header followed by its data (the headers end in flexible arrays).
template <typename H, typename T, unsigned N>
struct withdata {
    // The data starts right behind the header, with no gap: an 8-byte ethtool_perm_addr with 32
    // bytes of address makes 40 bytes. An automatic object starts with undefined bytes, so callers
    // fill in the header before the call.
    alignas(8) unsigned char raw[sizeof(H) + N * sizeof(T)];
    H &h() { return *(H *)raw; }
    T *d() { return (T *)(raw + sizeof(H)); }
};
// A buffer placed at edge + 4096 - n has exactly n usable bytes before an access faults.
unsigned char *edge;        // a mapped page followed by an unmapped one

long ethtool(const char *name, void *buf)
{
    struct ifreq ifr = {};
    // Copies at most 15 characters, so the zeroed ifr keeps its terminator. The 16-character
    // "lo456789abcdefgh" is therefore sent without its final h.
    for (int i = 0; name[i] && i < IFNAMSIZ - 1; i++)
        ifr.ifr_name[i] = name[i];
    ifr.ifr_data = buf;
    return p_ioctl(usock, SIOCETHTOOL, (long)&ifr);
}

long get_value(const char *name, uint32_t cmd, uint32_t &data)
{
    // The filler shows whether the kernel wrote an answer, since a plain 0 would look like a valid
    // "off". The value is handed back even when the call fails.
    struct ethtool_value v = { cmd, 0xdeadbeef };
    long r = ethtool(name, &v);
    data = v.data;
    return r;
}

long set_value(const char *name, uint32_t cmd, uint32_t data)
{
    struct ethtool_value v = { cmd, data };
    return ethtool(name, &v);
}

// Room for exactly two blocks of 32 bits, which is what 41 features need.
struct features {
    uint32_t cmd, size;
    struct ethtool_get_features_block b[2];
};

long get_features(const char *name, features &f, uint32_t size = 2)
{
    // Fills every byte first, so that a field the kernel did not write still reads 0xa5a5a5a5
    // afterwards.
    for (unsigned i = 0; i < sizeof(f); i++)
        ((unsigned char *)&f)[i] = 0xa5;
    f.cmd = ETHTOOL_GFEATURES;
    f.size = size;
    return ethtool(name, &f);
}

// Both masks go into block 0: a bit in valid selects a feature and the same bit in requested gives
// its new state. Block 1 selects nothing. The result may be positive: ETHTOOL_F_UNSUPPORTED
// reports dropped bits and is not an errno.
long set_features(const char *name, uint32_t valid, uint32_t requested, uint32_t size = 2)
{
    struct {
        uint32_t cmd, size;
        struct ethtool_set_features_block b[2];
    } s = { ETHTOOL_SFEATURES, size, { { valid, requested }, { 0, 0 } } };
    return ethtool(name, &s);
}

// A failed read gives all ones, which also fails the checks that expect the TSO bits to be clear.
uint32_t active(const char *name)
{
    features f;
    return get_features(name, f) == 0 ? f.b[0].active : 0xffffffff;
}

// lo: changeable TSO family, fixed scatter-gather.
void lo_features()
{
    uint32_t v;
    features f;
    expect("lo: get features", get_features("lo", f), 0);
    expect("lo: two feature blocks", f.size, 2);
    // 0x3400 is bits 10, 12 and 13; bit 13 is the one tried further down as a change that must be
    // refused.
    expect("lo: never-changed set", f.b[0].never_changed, 0x3400);
    expect("lo: block 1 never-changed", f.b[1].never_changed, 0);
    check("lo: TSO changeable", (f.b[0].available & TSO_BITS) == TSO_BITS, "available");
    check("lo: SG fixed", !(f.b[0].available & SG_BIT), "available");
    // Feature 32 is the first of the second block: 32 / 32 = block 1, 32 % 32 = bit 0.
    expect("lo: rx-checksum active (bit 32)", f.b[1].active & 1, 1);
    // The reference for the rest of the function. Each successful change is undone and compared
    // with it, so a new check that alters lo must restore it too.
    uint32_t before = f.b[0].active;

    // A caller with too little room gets the first block and the size it would need, and nothing
    // is written past the room it announced.
    expect("lo: size 1 answers size 2", get_features("lo", f, 1), 0);
    expect("lo: size 1 answer", f.size, 2);
    expect("lo: size 1 leaves block 1 alone", f.b[1].available, 0xa5a5a5a5);

    expect("lo: get TSO", get_value("lo", ETHTOOL_GTSO, v), 0);
    expect("lo: TSO on", v, 1);
    expect("lo: TSO off", set_value("lo", ETHTOOL_STSO, 0), 0);
    expect("lo: TSO reads off", get_value("lo", ETHTOOL_GTSO, v), 0);
    expect("lo: TSO value off", v, 0);
    expect("lo: no TSO bit active", active("lo") & TSO_BITS, 0);
    expect("lo: TSO back on", set_value("lo", ETHTOOL_STSO, 1), 0);
    expect("lo: features as before", active("lo"), before);

    // Nothing of the transmit-checksum group is changeable on lo.
    expect("lo: set tx checksum: EOPNOTSUPP", set_value("lo", ETHTOOL_STXCSUM, 0), -EOPNOTSUPP);
    expect("lo: unchanged after tx checksum", active("lo"), before);

    // Feature blocks: a never-changeable bit, a bit past the 41, a bad size.
    expect("lo: set features with netns-local: EINVAL",
           set_features("lo", 1u << 13, 0), -EINVAL);
    expect("lo: set features size 1: EINVAL", set_features("lo", 1u << 16, 0, 1), -EINVAL);
    {
        // Spelled out here because set_features can only fill block 0. Bit 9 of block 1 is feature
        // 32 + 9 = 41, the first one past the valid numbers 0 to 40.
        struct {
            uint32_t cmd, size;
            struct ethtool_set_features_block b[2];
        } s = { ETHTOOL_SFEATURES, 2, { { 0, 0 }, { 1u << 9, 0 } } };
        expect("lo: set features bit 41: EINVAL", ethtool("lo", &s), -EINVAL);
    }
    expect("lo: unchanged after refused feature sets", active("lo"), before);
    // A fixed but legal bit is dropped with result bit 0; TSO is applied.
    expect("lo: set features TSO off, SG fixed",
           set_features("lo", TSO_BITS | SG_BIT, 0), ETHTOOL_F_UNSUPPORTED);
    expect("lo: TSO off through the blocks", active("lo") & TSO_BITS, 0);
    expect("lo: SG stayed", active("lo") & SG_BIT, before & SG_BIT);
    expect("lo: TSO back through the blocks", set_features("lo", TSO_BITS, TSO_BITS), 0);
    expect("lo: features as before after the blocks", active("lo"), before);

    // The legacy flag word: an unknown bit, a fixed feature.
    expect("lo: get flags", get_value("lo", ETHTOOL_GFLAGS, v), 0);
    expect("lo: no legacy flag active", v, 0);
    expect("lo: set flags unknown bit: EINVAL", set_value("lo", ETHTOOL_SFLAGS, 1), -EINVAL);
    expect("lo: set flags LRO (fixed): EOPNOTSUPP",
           set_value("lo", ETHTOOL_SFLAGS, ETH_FLAG_LRO), -EOPNOTSUPP);
    // Asking for the state already in force changes nothing, so it succeeds even though setting
    // LRO was just refused.
    expect("lo: set flags to what they are", set_value("lo", ETHTOOL_SFLAGS, 0), 0);
    expect("lo: unchanged after flags", active("lo"), before);
}

void string_sets(const char *name)
{
    withdata<struct ethtool_sset_info, uint32_t, 4> si;
    // Mask 0x13 asks for sets 0, 1 and 4. Answers are packed in order of the sets that exist, so
    // with only set 4 (mask 0x10) its count lands in slot 0, not slot 4.
    si.h() = { ETHTOOL_GSSET_INFO, 0, 0x13 };
    for (int i = 0; i < 4; i++)
        si.d()[i] = 0xffffffff;
    expect("sset info", ethtool(name, si.raw), 0);
    expect("sset info: only the feature set answers", (long)si.h().sset_mask, 0x10);
    expect("sset info: 41 feature names", si.d()[0], 41);
    expect("sset info: nothing after", si.d()[1], 0xffffffff);

    si.h().sset_mask = 0;
    si.h().cmd = ETHTOOL_GSSET_INFO;
    // A marker in a field that a written-back header would overwrite; if it survives, the kernel
    // copied nothing out.
    si.h().reserved = 77;
    expect("sset info: empty mask", ethtool(name, si.raw), 0);
    expect("sset info: empty mask writes nothing", si.h().reserved, 77);

    static withdata<struct ethtool_gstrings, char, 41 * ETH_GSTRING_LEN> gs;
    // Names sit in fixed slots of ETH_GSTRING_LEN bytes, so with 32-byte slots name 26 starts at
    // byte 832.
    auto str = [](int i) { return gs.d() + i * ETH_GSTRING_LEN; };
    gs.h() = { ETHTOOL_GSTRINGS, ETH_SS_FEATURES, 0 };
    expect("feature strings", ethtool(name, gs.raw), 0);
    expect("feature strings: count", gs.h().len, 41);
    check("feature string 0", streq(str(0), "tx-scatter-gather"), str(0));
    // A bit without a name still takes up a slot, which keeps each later name's index equal to its
    // feature bit.
    check("feature string 2 empty", str(2)[0] == 0, str(2));
    check("feature string 26", streq(str(26), "tx-mpls-segmentation"), str(26));
    check("feature string 40", streq(str(40), "l2-fwd-offload"), str(40));
    gs.h() = { ETHTOOL_GSTRINGS, ETH_SS_STATS, 0 };
    expect("statistics strings without driver: EOPNOTSUPP", ethtool(name, gs.raw), -EOPNOTSUPP);
}

// Holds the checks whose answers are the same for lo and the dummy, so main can run it on both.
void common(const char *name)
{
    struct ethtool_ts_info ts = {};
    ts.cmd = ETHTOOL_GET_TS_INFO;
    expect("timestamping", ethtool(name, &ts), 0);
    // 24 is 8 + 16, the flags for software receive stamps and for software reporting.
    expect("timestamping: software receive and reporting", ts.so_timestamping, 24);
    // ts was zeroed and 0 would be a valid clock index, so -1 proves that the kernel filled the
    // field in.
    expect("timestamping: no clock", ts.phc_index, -1);

    struct ethtool_cmd c = {};
    c.cmd = ETHTOOL_GSET;
    expect("link settings without driver: EOPNOTSUPP", ethtool(name, &c), -EOPNOTSUPP);
    struct ethtool_drvinfo di = {};
    di.cmd = ETHTOOL_GDRVINFO;
    expect("driver info without driver or parent: EOPNOTSUPP", ethtool(name, &di), -EOPNOTSUPP);

    // Values without a command.
    uint32_t v;
    expect("command 0: EOPNOTSUPP", get_value(name, 0, v), -EOPNOTSUPP);
    expect("command 13: EOPNOTSUPP", get_value(name, 13, v), -EOPNOTSUPP);
    expect("command 53: EOPNOTSUPP", get_value(name, 53, v), -EOPNOTSUPP);
    expect("command 70: EOPNOTSUPP", get_value(name, 70, v), -EOPNOTSUPP);

    // Buffers that end in the unmapped page.
    uint32_t *cmd = (uint32_t *)(edge + 4096 - 8);
    // Eight bytes remain before the hole: command and size can be read, but the first feature
    // block would be written to the unmapped page.
    cmd[0] = ETHTOOL_GFEATURES;
    cmd[1] = 2;
    expect("features into the unmapped page: EFAULT", ethtool(name, cmd), -EFAULT);
    // The strings header has three words, so at the same address its third one, len, already lies
    // in the hole.
    cmd[0] = ETHTOOL_GSTRINGS;
    cmd[1] = ETH_SS_FEATURES;
    expect("strings header past the mapping: EFAULT", ethtool(name, cmd), -EFAULT);
    cmd = (uint32_t *)(edge + 4096 - 12);
    // Four bytes lower the whole 12-byte header is readable, and the fault can only come when the
    // strings behind it are copied out.
    cmd[0] = ETHTOOL_GSTRINGS;
    cmd[1] = ETH_SS_FEATURES;
    cmd[2] = 0;
    expect("strings into the unmapped page: EFAULT", ethtool(name, cmd), -EFAULT);
    expect("null buffer: EFAULT", ethtool(name, nullptr), -EFAULT);
    expect("buffer in the unmapped page: EFAULT", ethtool(name, edge + 4096), -EFAULT);
    expect("kernel buffer: EFAULT", ethtool(name, (void *)0xc0001000), -EFAULT);
}

// Run as nobody: open commands work, the rest are refused.
int unprivileged(void *arg)
{
    const char *name = (const char *)arg;
    // Giving up all three ids drops the capabilities for good, hence this runs in a forked child.
    // Exit status 2 tells this failure from a failed check, which gives 1.
    if (u_setresuid(NOBODY, NOBODY, NOBODY))
        return 2;
    bool ok = true;
    uint32_t before = active(name);
    uint32_t v;
    features f;
    // Results are gathered in ok and leave through the exit status, as a forked child cannot
    // change its parent's variables. The &= does not short-circuit, so later checks still run
    // after a failure.
    ok &= u_expect("nobody: get features", get_features(name, f), 0);
    ok &= u_expect("nobody: get TSO", get_value(name, ETHTOOL_GTSO, v), 0);
    // Compares only against EPERM, because the permitted answer differs: lo reports a link, while
    // the dummy gives EOPNOTSUPP.
    ok &= u_expect("nobody: get link is open", get_value(name, ETHTOOL_GLINK, v) == -EPERM, 0);
    struct ethtool_cmd c = {};
    c.cmd = ETHTOOL_GSET;
    // The same error the privileged caller gets in common(), which shows that the request got past
    // the permission check.
    ok &= u_expect("nobody: link settings is open", ethtool(name, &c), -EOPNOTSUPP);
    ok &= u_expect("nobody: set TSO: EPERM", set_value(name, ETHTOOL_STSO, 0), -EPERM);
    ok &= u_expect("nobody: set features: EPERM", set_features(name, TSO_BITS, 0), -EPERM);
    ok &= u_expect("nobody: set flags: EPERM", set_value(name, ETHTOOL_SFLAGS, 0), -EPERM);
    struct ethtool_wolinfo wol = {};
    wol.cmd = ETHTOOL_GWOL;
    ok &= u_expect("nobody: wake-on-LAN: EPERM", ethtool(name, &wol), -EPERM);
    struct ethtool_eeprom ee = { ETHTOOL_GEEPROM, 0, 0, 4 };
    ok &= u_expect("nobody: EEPROM: EPERM", ethtool(name, &ee), -EPERM);
    // The same command gives EOPNOTSUPP to a privileged caller, so permission must be tested
    // before the command is looked up.
    ok &= u_expect("nobody: command 13: EPERM", get_value(name, 13, v), -EPERM);
    ok &= u_expect("nobody: command 70: EPERM", get_value(name, 70, v), -EPERM);
    ok &= u_expect("nobody: nothing changed", active(name), before);
    return ok ? 0 : 1;
}

// Gives 0 when the device is not found, as real indexes start at 1. The name must fit in ifr_name
// with its terminator, since the copy has no limit of its own.
int ifindex(const char *name)
{
    struct ifreq ifr = {};
    for (int i = 0; name[i]; i++)
        ifr.ifr_name[i] = name[i];
    if (p_ioctl(usock, SIOCGIFINDEX, (long)&ifr))
        return 0;
    return ifr.ifr_ifindex;
}

void set_up(const char *name, bool up)
{
    struct ifreq ifr = {};
    for (int i = 0; name[i]; i++)
        ifr.ifr_name[i] = name[i];
    // SIOCSIFFLAGS takes the whole flag word, so the current one is read first and only IFF_UP is
    // altered.
    expect("get flags", p_ioctl(usock, SIOCGIFFLAGS, (long)&ifr), 0);
    ifr.ifr_flags = (short)(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    expect(up ? "bring up" : "bring down", p_ioctl(usock, SIOCSIFFLAGS, (long)&ifr), 0);
}

// A dummy device through routing netlink; true when it exists.
bool make_dummy(const char *name, bool make)
{
    int s = (int)nl_socket(SOCK_RAW, NETLINK_ROUTE);
    msgbuf m;
    // NLM_F_ACK makes the kernel answer success too, as an NLMSG_ERROR message with error 0.
    // NLM_F_EXCL makes creation fail if the name is already taken.
    int msg = put_hdr(m, make ? RTM_NEWLINK : RTM_DELLINK,
                      (uint16_t)(NLM_F_REQUEST | NLM_F_ACK | (make ? NLM_F_CREATE | NLM_F_EXCL : 0)),
                      1);
    struct ifinfomsg ifi = {};
    // Deletion names its target by index; 0 on creation leaves the choice of index to the kernel.
    ifi.ifi_index = make ? 0 : ifindex(name);
    put_bytes(m, msg, &ifi, sizeof(ifi));
    if (make) {
        put_str(m, msg, IFLA_IFNAME, name);
        // Remembers where the nested attribute starts. It is put in empty, and its length is
        // patched once the kind has been appended, so that it covers both.
        int li = m.len;
        put_attr(m, msg, IFLA_LINKINFO, nullptr, 0);
        put_str(m, msg, IFLA_INFO_KIND, "dummy");
        ((struct nlattr *)(m.b + li))->nla_len = (uint16_t)(m.len - li);
    }
    // Stays -1 when the send falls short, nothing is received or the reply is of another type, so
    // each of these counts as failure.
    long err = -1;
    if (nl_sendto(s, m.b, m.len, 0) == m.len) {
        unsigned char buf[1024];
        if (nl_recv(s, buf, sizeof(buf), 0) > 0 &&
            ((struct nlmsghdr *)buf)->nlmsg_type == NLMSG_ERROR)
            err = ((struct nlmsgerr *)(buf + NLMSG_HDRLEN))->error;
    }
    p_close(s);
    return err == 0;
}

} // namespace

int main(int, char **, char **)
{
    usock = (int)sc(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
    check("socket", usock >= 0, "socket failed");
    edge = (unsigned char *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    // A failed call returns a small negative errno, which as an unsigned 32-bit address lies above
    // this limit: -12 is 0xfffffff4.
    check("edge pages", (unsigned long)edge < 0xfffff000ul, "mmap");
    // Mapping two pages and then dropping the second guarantees that the hole directly follows the
    // usable page.
    expect("unmap the second page", u_munmap(edge + 4096, 4096), 0);

    uint32_t v;
    expect("no such device: ENODEV", get_value("nosuchdev0", ETHTOOL_GLINK, v), -ENODEV);
    expect("16-byte name, cut: ENODEV", get_value("lo456789abcdefgh", ETHTOOL_GLINK, v), -ENODEV);

    // lo's driver reports link up whenever it is asked; a device that is
    // down has none.
    set_up("lo", false);
    expect("lo down: link", get_value("lo", ETHTOOL_GLINK, v), 0);
    expect("lo down: no link", v, 0);
    // lo stays up from here on, for the checks that follow.
    set_up("lo", true);
    expect("lo up: link", get_value("lo", ETHTOOL_GLINK, v), 0);
    expect("lo up: link up", v, 1);

    lo_features();
    string_sets("lo");
    common("lo");
    // The child gives up its ids, while this process keeps the rights it needs to create and
    // delete the dummy below.
    expect("nobody on lo", u_fork_wait(unprivileged, (void *)"lo"), 0);

    if (make_dummy("ethtdummy0", true)) {
        uint32_t v2;
        expect("dummy: no get_link: EOPNOTSUPP", get_value("ethtdummy0", ETHTOOL_GLINK, v2),
               -EOPNOTSUPP);
        expect("dummy: nothing changeable", set_value("ethtdummy0", ETHTOOL_STSO, 0), -EOPNOTSUPP);
        withdata<struct ethtool_perm_addr, unsigned char, 32> pa;
        // Five bytes is one short of the 6-byte address; the call must fail outright, not cut the
        // address.
        pa.h() = { ETHTOOL_GPERMADDR, 5 };
        expect("dummy: permanent address into 5 bytes: ETOOSMALL", ethtool("ethtdummy0", pa.raw),
               -525);
        expect("dummy: short buffer keeps its size", pa.h().size, 5);
        // size works both ways: it goes in as the room available, 32, and comes back as the
        // address length, 6.
        pa.h().size = 32;
        expect("dummy: permanent address", ethtool("ethtdummy0", pa.raw), 0);
        expect("dummy: address length", pa.h().size, 6);
        string_sets("ethtdummy0");
        common("ethtdummy0");
        expect("nobody on the dummy", u_fork_wait(unprivileged, (void *)"ethtdummy0"), 0);
        // Comes last, as the checks above need the device, and needs usock still open to look up
        // its index.
        check("dummy deleted", make_dummy("ethtdummy0", false), "RTM_DELLINK");
    } else {
        u_puts("ethtool: no dummy link type: the dummy checks are skipped\n");
    }
    return all_ok ? 0 : 1;
}
