// The test image's key manager from user space (/dev/xfrm_testkm): states
// and policies added, refused and removed with the errors the framework
// gives; messages whose lengths do not hold their bodies refused with
// nothing added; and, while the manager is open, per-socket policies
// compiled from its message through the IPv4 socket option.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/xfrm_testkm.h>

namespace {

// The mode is 0 because no caller passes O_CREAT. A failure comes back as a negative errno, which
// main() compares with -EBUSY directly.
long sys_open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_write(long fd, const void *b, unsigned long n)
{
    return u_sys(__NR_write, fd, (long)b, (long)n);
}

// Opened by main() before states() and policies() run; send() writes to it without testing it.
long dev = -1;
// Shared by all messages. send() does not bound-check, so header, body and extra bytes together
// must fit in 4200. Bytes past the body are whatever an earlier message left there.
unsigned char buf[4200];

void zero(void *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        ((unsigned char *)p)[i] = 0;
}

// With n == 0 neither pointer is touched, which is why send() may be given a null body for a
// flush.
void copy(void *d, const void *s, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        ((unsigned char *)d)[i] = ((const unsigned char *)s)[i];
}

// A message of type with a body of blen bytes; len_delta spoils the
// header's length, extra bytes are written beyond it.
long send(uint16_t type, const void *body, unsigned blen, int len_delta = 0, unsigned extra = 0)
{
    auto *h = (struct testkm_hdr *)buf;
    h->type = type;
    // Only the header sees len_delta, the write below does not: a delta of 8 claims 8 bytes more
    // than are written.
    h->len = (uint16_t)(sizeof(*h) + blen + len_delta);
    copy(buf + sizeof(*h), body, blen);
    long r = sys_write(dev, buf, sizeof(*h) + blen + extra);
    // A byte count becomes 0, so callers compare with 0 or a negative errno.
    return r < 0 ? r : 0;
}

// Swaps unconditionally, so it relies on a little-endian machine: 0xc0000201 becomes 0x010200c0,
// stored as c0 00 02 01.
__be32 be(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// The body and room for its keys.
struct sa_buf {
    // The 36 bytes hold a 16-byte cipher key followed by a 20-byte authentication key. m and keys
    // point into this object's own bytes, so pass it by reference: a copy's m and keys would still
    // refer to the original.
    alignas(8) unsigned char bytes[sizeof(struct testkm_sa_msg) + 36];
    struct testkm_sa_msg &m = *(struct testkm_sa_msg *)bytes;
    unsigned char *keys = bytes + sizeof(struct testkm_sa_msg);
};

// Rewrites the whole buffer, so calling it again also undoes whatever the previous case spoiled.
void esp_sa(sa_buf &s, uint32_t spi)
{
    zero(s.bytes, sizeof(s.bytes));
    s.m.id.daddr.a4 = be(0xc0000201);          // 192.0.2.1
    s.m.id.spi = be(spi);
    s.m.id.proto = IPPROTO_ESP;
    s.m.saddr.a4 = be(0xc0000202);
    s.m.family = AF_INET;
    s.m.mode = XFRM_MODE_TUNNEL;
    s.m.reqid = 4;
    // The counts include the terminating NUL: 8 + 1 here, 10 + 1 below.
    copy(s.m.ealg, "cbc(aes)", 9);
    copy(s.m.aalg, "hmac(sha1)", 11);
    s.m.ekey_bits = 128;
    s.m.akey_bits = 160;
    s.m.icv_bits = 96;
    for (int i = 0; i < 36; i++)
        s.keys[i] = (unsigned char)(i * 7 + 1);
}

void states()
{
    sa_buf s;
    esp_sa(s, 0x1001);
    const unsigned len = sizeof(s.m) + 16 + 20;
    expect("an ESP state", send(TESTKM_ADD_SA, s.bytes, len), 0);
    expect("  the same SPI again: EEXIST", send(TESTKM_ADD_SA, s.bytes, len), -EEXIST);

    static const struct {
        const char *what;
        unsigned blen;
        int len_delta;
        unsigned extra;
    } cut[] = {
        { "  keys one byte short: EINVAL", len - 1, 0, 0 },
        { "  a byte past the keys: EINVAL", len + 1, 0, 0 },
        { "  the body cut: EINVAL", 40, 0, 0 },
        { "  a header longer than the write: EINVAL", len, 8, 0 },
        { "  a write longer than the header: EINVAL", len, 0, 8 },
    };
    // A fresh SPI keeps EEXIST from hiding the error under test, and lets the delete further down
    // show that no refused message left a state.
    esp_sa(s, 0x1002);
    for (const auto &c : cut)
        expect(c.what, send(TESTKM_ADD_SA, s.bytes, c.blen, c.len_delta, c.extra), -EINVAL);
    // 127 bits still round up to 16 bytes, so the unchanged body length is not what is wrong here.
    s.m.ekey_bits = 127;
    expect("  a key of 127 bits: EINVAL", send(TESTKM_ADD_SA, s.bytes, len), -EINVAL);
    esp_sa(s, 0x1002);
    // Leaves no NUL in the first 64 bytes of the name; the next esp_sa() restores it.
    for (int i = 0; i < 64; i++)
        s.m.ealg[i] = 'x';
    expect("  a name without its end: EINVAL", send(TESTKM_ADD_SA, s.bytes, len), -EINVAL);
    esp_sa(s, 0x1002);
    copy(s.m.ealg, "cbc(nonesuch)", 14);
    expect("  an unknown algorithm: ENOSYS", send(TESTKM_ADD_SA, s.bytes, len), -ENOSYS);
    esp_sa(s, 0x1002);
    s.m.id.proto = IPPROTO_AH;
    expect("  no AH type: EPROTONOSUPPORT", send(TESTKM_ADD_SA, s.bytes, len), -EPROTONOSUPPORT);
    esp_sa(s, 0x1002);
    s.m.family = 3;
    expect("  family 3: EAFNOSUPPORT", send(TESTKM_ADD_SA, s.bytes, len), -EAFNOSUPPORT);
    esp_sa(s, 0x1002);
    s.m.sel.family = AF_INET;
    s.m.sel.prefixlen_d = 33;
    expect("  a /33 selector: EINVAL", send(TESTKM_ADD_SA, s.bytes, len), -EINVAL);

    // Only the first state was added.
    struct testkm_del_sa_msg d;
    // d starts uninitialised, and every byte of it is sent, including fields not set below.
    zero(&d, sizeof(d));
    d.daddr.a4 = be(0xc0000201);
    d.proto = IPPROTO_ESP;
    d.family = AF_INET;
    d.spi = be(0x1002);
    expect("nothing half-added: ESRCH", send(TESTKM_DEL_SA, &d, sizeof(d)), -ESRCH);
    d.spi = be(0x1001);
    expect("delete the state", send(TESTKM_DEL_SA, &d, sizeof(d)), 0);
    expect("  once: ESRCH", send(TESTKM_DEL_SA, &d, sizeof(d)), -ESRCH);
    // The state is already gone, so EINVAL instead of ESRCH shows that the length is checked
    // before the lookup.
    expect("  a short delete: EINVAL", send(TESTKM_DEL_SA, &d, sizeof(d) - 1), -EINVAL);
}

// Laid out like sa_buf, with the templates directly after the message, and the same caution about
// copying.
struct pol_buf {
    alignas(8) unsigned char bytes[sizeof(struct testkm_policy_msg) + 2 * sizeof(struct xfrm_tmpl)];
    struct testkm_policy_msg &m = *(struct testkm_policy_msg *)bytes;
    struct xfrm_tmpl *t = (struct xfrm_tmpl *)(bytes + sizeof(struct testkm_policy_msg));
};

void policies()
{
    pol_buf p;
    zero(p.bytes, sizeof(p.bytes));
    p.m.dir = XFRM_POLICY_OUT;
    p.m.sel.family = AF_INET;
    p.m.sel.daddr.a4 = be(0xc6336400);         // 198.51.100.0/24
    p.m.sel.prefixlen_d = 24;
    p.m.nr = 1;
    p.t[0].id.proto = IPPROTO_ESP;
    p.t[0].encap_family = AF_INET;
    p.t[0].mode = XFRM_MODE_TUNNEL;
    // Stays the length for one template while nr changes below, so a count of 2 or 200 disagrees
    // with the bytes sent.
    const unsigned one = sizeof(p.m) + sizeof(p.t[0]);
    expect("an output policy", send(TESTKM_ADD_POLICY, p.bytes, one), 0);
    expect("  again: EEXIST", send(TESTKM_ADD_POLICY, p.bytes, one), -EEXIST);
    p.m.nr = 2;
    expect("  two templates, one sent: EINVAL", send(TESTKM_ADD_POLICY, p.bytes, one), -EINVAL);
    p.m.nr = 200;
    expect("  200 templates: EINVAL", send(TESTKM_ADD_POLICY, p.bytes, one), -EINVAL);
    // Back to a matching count, so that the direction is the only thing wrong.
    p.m.nr = 1;
    p.m.dir = 3;
    expect("  a socket direction: EINVAL", send(TESTKM_ADD_POLICY, p.bytes, one), -EINVAL);
    p.m.dir = XFRM_POLICY_IN;
    p.t[0].mode = 9;
    expect("  mode 9: EINVAL", send(TESTKM_ADD_POLICY, p.bytes, one), -EINVAL);

    // The socket option compiles the same message without a header.
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    check("a socket", fd >= 0, "socket");
    // Mode 9 is still set from the last case and has to go before a policy can be accepted.
    p.t[0].mode = XFRM_MODE_TRANSPORT;
    p.m.dir = XFRM_POLICY_OUT;
    expect("IP_XFRM_POLICY through the manager",
           nl_setsockopt((int)fd, IPPROTO_IP, IP_XFRM_POLICY, p.bytes, (int)one), 0);
    // Setting the same policy twice succeeds here, whereas the device answered a repeated add with
    // EEXIST.
    expect("  replaced", nl_setsockopt((int)fd, IPPROTO_IP, IP_XFRM_POLICY, p.bytes, (int)one), 0);
    expect("  a cut template: EINVAL",
           nl_setsockopt((int)fd, IPPROTO_IP, IP_XFRM_POLICY, p.bytes, (int)one - 1), -EINVAL);
    p.m.dir = XFRM_POLICY_FWD;
    expect("  the forward direction: EINVAL",
           nl_setsockopt((int)fd, IPPROTO_IP, IP_XFRM_POLICY, p.bytes, (int)one), -EINVAL);
    sys_close(fd);

    expect("flush", send(TESTKM_FLUSH, nullptr, 0), 0);
    // Restores direction and mode to those of the first policy. The identical message got EEXIST
    // before, so success now proves that the flush removed it.
    p.m.dir = XFRM_POLICY_OUT;
    p.t[0].mode = XFRM_MODE_TUNNEL;
    expect("the policy is gone: added again", send(TESTKM_ADD_POLICY, p.bytes, one), 0);
    expect("flush", send(TESTKM_FLUSH, nullptr, 0), 0);
    expect("a flush with a body: EINVAL", send(TESTKM_FLUSH, p.bytes, 4), -EINVAL);
    expect("an unknown message: EINVAL", send(99, nullptr, 0), -EINVAL);
    // Bypasses send(), which cannot write less than a whole header.
    expect("a write shorter than a header: EINVAL", sys_write(dev, buf, 3), -EINVAL);
}

} // namespace

int main(int, char **, char **)
{
    // Directory and mount may already exist, so both outcomes count as success.
    long r = u_sys(__NR_mkdir, (long)"/dev", 0755);
    check("mkdir /dev", r == 0 || r == -17, "expected 0 or -EEXIST");
    r = u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    check("mount devtmpfs on /dev", r == 0 || r == -16, "expected 0 or -EBUSY");
    dev = sys_open("/dev/xfrm_testkm", O_WRONLY);
    // dev is negative here, so this expect() always fails and reports the errno; going on would
    // only write to a bad descriptor.
    if (dev < 0) {
        expect("open /dev/xfrm_testkm", dev, 0);
        return 1;
    }
    // Must run while dev is still open, as that is what makes the device busy.
    expect("a second opener: EBUSY", sys_open("/dev/xfrm_testkm", O_WRONLY), -EBUSY);
    states();
    policies();
    sys_close(dev);
    return all_ok ? 0 : 1;
}
