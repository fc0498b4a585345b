// The key calls from user space: adding, describing, reading, updating,
// searching, linking and unlinking keys; the refusals of bad input (sizes,
// descriptions, reserved and over-long type names, loops, bad options); the
// quota of a user; two users and a keyring name that one of them squats on
// for the other; timeouts (one that would wrap the clock), revocation and
// the collector's purge of links and unreferenced keys; /proc/keys and
// /proc/key-users; threads racing on one keyring and one key.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/keyctl.h>

namespace {

bool all_ok = true;

void expect(const char *name, long got, long want)
{
    bool ok = got == want;
    char detail[48] = "got -";
    char *end = u_put_decimal(detail + (got < 0 ? 5 : 4), got < 0 ? -got : got);
    *end = 0;
    u_report(name, ok, ok ? "" : detail);
    all_ok &= ok;
}

void check(const char *name, bool ok, const char *detail = "")
{
    u_report(name, ok, ok ? "" : detail);
    all_ok &= ok;
}

long add_key(const char *type, const char *desc, const void *payload, long plen, long ring)
{
    return u_sys(__NR_add_key, (long)type, (long)desc, (long)payload, plen, ring);
}

long keyctl(long op, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return u_sys(__NR_keyctl, op, a, b, c, d);
}

size_t len(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

bool same(const char *a, const char *b, size_t n) { return u_memcmp(a, b, n) == 0; }

// The whole of a small file, NUL-terminated; its length or -errno.
long read_file(const char *path, char *buf, size_t size)
{
    long fd = u_sys(__NR_open, (long)path, 0);
    if (fd < 0)
        return fd;
    size_t n = 0;
    for (long r; n + 1 < size && (r = u_sys(__NR_read, fd, (long)(buf + n), (long)(size - 1 - n))) > 0;)
        n += (size_t)r;
    buf[n] = 0;
    u_sys(__NR_close, fd);
    return (long)n;
}

long write_file(const char *path, const char *text)
{
    long fd = u_sys(__NR_open, (long)path, 1);
    if (fd < 0)
        return fd;
    long r = u_write((int)fd, text, len(text));
    u_sys(__NR_close, fd);
    return r < 0 ? r : 0;
}

// The line of /proc/keys for serial (by its 8 hexadecimal digits), copied
// into line; false when there is none.
bool proc_keys_line(long serial, char *line, size_t size)
{
    static char buf[65536];
    if (read_file("/proc/keys", buf, sizeof(buf)) < 0)
        return false;
    char hex[9];
    for (int i = 0; i < 8; i++)
        hex[i] = "0123456789abcdef"[(serial >> (28 - 4 * i)) & 0xf];
    hex[8] = 0;
    for (char *p = buf; *p;) {
        char *nl = p;
        while (*nl && *nl != '\n')
            nl++;
        if (same(p, hex, 8)) {
            size_t n = (size_t)(nl - p) < size - 1 ? (size_t)(nl - p) : size - 1;
            for (size_t i = 0; i < n; i++)
                line[i] = p[i];
            line[n] = 0;
            return true;
        }
        p = *nl ? nl + 1 : nl;
    }
    return false;
}

bool contains(const char *s, const char *what)
{
    size_t n = len(what);
    for (; *s; s++)
        if (same(s, what, n))
            return true;
    return false;
}

void sleep_ms(long ms)
{
    struct { long s, ns; } ts = { ms / 1000, (ms % 1000) * 1000000 };
    u_sys(__NR_nanosleep, (long)&ts, 0);
}

// Waits (a generous guard of 20 s) until done() holds, for the collector.
template <typename F> bool wait_for(F done)
{
    for (int i = 0; i < 200; i++) {
        if (done())
            return true;
        sleep_ms(100);
    }
    return done();
}

// Descriptions that fill the text "user;0;0;3f010000;" + description: it
// is cut to 4,094 characters and the reported length, at most 4,096, is
// all text and NULs. A 4,096-byte update of no key just before leaves its
// copied payload in the heap block the text is likely formatted into; the
// user buffer is poisoned, and nothing past the reported length may be
// written.
void describe_long_descriptions(long ring)
{
    static const struct {
        size_t desc_len;
        long result;
    } cases[] = { { 4075, 4094 }, { 4076, 4095 }, { 4077, 4096 }, { 4095, 4096 } };
    static char desc[4096], dirt[4096], out[8192];
    for (auto &c : dirt)
        c = 'Z';
    const char prefix[] = "user;0;0;3f010000;";
    const size_t plen = sizeof(prefix) - 1;
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.desc_len; i++)
            desc[i] = 'L';
        desc[c.desc_len] = 0;
        long k = add_key("user", desc, "x", 1, ring);
        expect("a long description", k > 2 ? 0 : k, 0);
        expect("a 4096-byte update of no key", keyctl(KEYCTL_UPDATE, 0x7ffffff0, (long)dirt, sizeof(dirt)), -ENOKEY);
        for (auto &b : out)
            b = (char)0xaa;
        long n = keyctl(KEYCTL_DESCRIBE, k, (long)out, sizeof(out));
        expect("describe's length for a long description", n, c.result);
        size_t text = plen + c.desc_len < 4094 ? plen + c.desc_len : 4094;
        bool ok = n == c.result && same(out, prefix, plen);
        for (size_t i = plen; ok && i < text; i++)
            ok = out[i] == 'L';
        for (size_t i = text; ok && i < (size_t)n; i++)
            ok = out[i] == 0;
        ok = ok && (unsigned char)out[n] == 0xaa;
        check("the text, then NULs up to the length, then nothing", ok);
        keyctl(KEYCTL_UNLINK, k, ring);
    }
}

void basic_calls()
{
    long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    check("an anonymous session keyring", ring > 2);
    expect("the session keyring is it", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING), ring);
    long k = add_key("user", "alpha", "secret", 6, KEY_SPEC_SESSION_KEYRING);
    check("add a user key", k > 2);
    char buf[128];
    long n = keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf));
    const char want[] = "user;0;0;3f010000;alpha";
    expect("describe's length", n, sizeof(want));
    check("describe's text", n == sizeof(want) && same(buf, want, sizeof(want)), buf);
    expect("read the payload", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), 6);
    check("read's bytes", same(buf, "secret", 6));
    expect("read's size with no buffer", keyctl(KEYCTL_READ, k, 0, 0), 6);
    expect("update", keyctl(KEYCTL_UPDATE, k, (long)"changed!", 8), 0);
    expect("read after update", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), 8);
    expect("the same description replaces", add_key("user", "alpha", "v3", 2, KEY_SPEC_SESSION_KEYRING), k);
    expect("search finds it", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"alpha", 0), k);
    expect("search for none", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"beta", 0), -ENOKEY);

    // Nested keyrings, links and loops.
    long a = add_key("keyring", "ring-a", nullptr, 0, ring);
    long b = add_key("keyring", "ring-b", nullptr, 0, a);
    check("two nested keyrings", a > 2 && b > 2);
    long inner = add_key("user", "inner", "x", 1, b);
    expect("search descends", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"inner", 0), inner);
    expect("a loop through a link", keyctl(KEYCTL_LINK, a, b), -EDEADLK);
    expect("a keyring into itself", keyctl(KEYCTL_LINK, a, a), -EDEADLK);
    expect("link a key twice", keyctl(KEYCTL_LINK, inner, a), 0);
    {
        long serials[8];
        long got = keyctl(KEYCTL_READ, a, (long)serials, sizeof(serials));
        expect("keyring a has two links", got, 8);
        expect("a 6-byte keyring read", keyctl(KEYCTL_READ, a, (long)serials, 6), -EINVAL);
    }
    expect("unlink", keyctl(KEYCTL_UNLINK, inner, a), 0);
    expect("unlink again", keyctl(KEYCTL_UNLINK, inner, a), -ENOENT);
    // A chain of eight keyrings: seven levels below its top, one more than
    // a search goes; six below its second.
    long chain[8];
    chain[0] = add_key("keyring", "depth-0", nullptr, 0, ring);
    for (int i = 1; i < 8; i++)
        chain[i] = add_key("keyring", "depth", nullptr, 0, chain[i - 1]);
    long top = add_key("keyring", "deep-top", nullptr, 0, ring);
    expect("six levels below link", keyctl(KEYCTL_LINK, chain[1], top), 0);
    long top2 = add_key("keyring", "deep-top-2", nullptr, 0, ring);
    expect("seven levels below are too deep", keyctl(KEYCTL_LINK, chain[0], top2), -ELOOP);

    // Bad input.
    static char big[33000];
    for (auto &c : big)
        c = 'x';
    expect("an empty user payload", add_key("user", "e", "", 0, ring), -EINVAL);
    expect("a 32768-byte user payload", add_key("user", "big", big, 32768, ring), -EINVAL);
    expect("a payload over a mebibyte", add_key("user", "huge", big, 1 << 20, ring), -EINVAL);
    expect("an empty description", add_key("user", "", "x", 1, ring), -EINVAL);
    static char longdesc[4200];
    for (auto &c : longdesc)
        c = 'd';
    longdesc[4199] = 0;
    expect("a description over 4096 bytes", add_key("user", longdesc, "x", 1, ring), -EINVAL);
    expect("a reserved type", add_key(".request_key_auth", "x", "x", 1, ring), -EPERM);
    expect("a 32-character type", add_key("0123456789abcdef0123456789abcdef", "x", "x", 1, ring), -EINVAL);
    expect("an unknown type", add_key("nosuchtype", "x", "x", 1, ring), -ENODEV);
    expect("a type at a bad address", add_key((const char *)0x1000, "x", "x", 1, ring), -EFAULT);
    expect("a payload at a bad address", add_key("user", "p", (const char *)0x1000, 4, ring), -EFAULT);
    expect("a logon key without a service", add_key("logon", "name", "x", 1, ring), -EINVAL);
    expect("a logon key starting with the colon", add_key("logon", ":name", "x", 1, ring), -EINVAL);
    long logon = add_key("logon", "svc:name", "pw", 2, ring);
    check("a logon key", logon > 2);
    expect("reading a logon key", keyctl(KEYCTL_READ, logon, (long)buf, sizeof(buf)), -EOPNOTSUPP);
    expect("keyctl option 22", keyctl(22), -EOPNOTSUPP);
    describe_long_descriptions(ring);
    expect("setperm with an invalid bit", keyctl(KEYCTL_SETPERM, k, 0x40000000), -EINVAL);
    expect("reject with a restart code", keyctl(KEYCTL_REJECT, k, 10, 512, 0), -EINVAL);
    expect("instantiate without authority", keyctl(KEYCTL_INSTANTIATE, k, (long)"x", 1, 0), -EPERM);
    expect("the group keyring", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING), -EINVAL);
    expect("no thread keyring without create", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0), -ENOKEY);
    expect("default request keyring", keyctl(KEYCTL_SET_REQKEY_KEYRING, -1), 0);
    expect("the group default is refused", keyctl(KEYCTL_SET_REQKEY_KEYRING, 6), -EINVAL);
    expect("a thread default", keyctl(KEYCTL_SET_REQKEY_KEYRING, 1), 0);
    long tid = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0);
    check("makes a thread keyring", tid > 2);
    expect("twice keeps it", keyctl(KEYCTL_SET_REQKEY_KEYRING, 1), 1);
    expect("the same thread keyring", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0), tid);
    keyctl(KEYCTL_SET_REQKEY_KEYRING, 0);
    expect("keyctl request_key finds a key", u_sys(__NR_request_key, (long)"user", (long)"alpha", 0, 0), k);
    expect("request_key with nothing to find", u_sys(__NR_request_key, (long)"user", (long)"none", 0, 0), -ENOKEY);
    expect("clear", keyctl(KEYCTL_CLEAR, a), 0);
    char line[256];
    check("/proc/keys lists the user key", proc_keys_line(k, line, sizeof(line)) &&
          contains(line, " I--Q--- ") && contains(line, " perm 3f010000     0     0 user      alpha: 2"), line);
}

// A uid-1000 child: its keys and quota, with a limit of 10 keys.
int quota_child(void *)
{
    all_ok = true;
    expect("uid 1000", u_setresuid(1000, 1000, 1000), 0);
    long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    check("a session keyring for 1000", ring > 2);
    long made = 0, last = 0;
    char desc[8] = "q0";
    for (int i = 0; i < 20; i++) {
        desc[1] = (char)('a' + i);
        last = add_key("user", desc, "1234", 4, ring);
        if (last < 0)
            break;
        made++;
    }
    expect("quota exhaustion", last, -EDQUOT);
    expect("the keyring and eight keys fit in nine", made, 8);
    char buf[4096];
    read_file("/proc/key-users", buf, sizeof(buf));
    check("/proc/key-users shows the limit reached", contains(buf, " 1000: ") && contains(buf, " 9/10 "), buf);
    return all_ok ? 0 : 1;
}

// A uid-1001 child: root's key is found by serial but neither possessed
// nor readable.
int other_user(void *arg)
{
    all_ok = true;
    long key = (long)arg;
    expect("uid 1001", u_setresuid(1001, 1001, 1001), 0);
    // A session keyring of its own: the inherited one would possess the key.
    check("a session keyring for 1001", keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) > 2);
    char buf[16];
    expect("another user's key is not readable", keyctl(KEYCTL_READ, key, (long)buf, sizeof(buf)), -EACCES);
    expect("nor writable", keyctl(KEYCTL_UPDATE, key, (long)"x", 1), -EACCES);
    return all_ok ? 0 : 1;
}

void quotas()
{
    expect("maxkeys 10", write_file("/proc/sys/kernel/keys/maxkeys", "10"), 0);
    expect("the uid-1000 quota", u_fork_wait(quota_child, nullptr), 0);
    expect("maxkeys 200", write_file("/proc/sys/kernel/keys/maxkeys", "200"), 0);
    long mine = add_key("user", "root-only", "x", 1, KEY_SPEC_SESSION_KEYRING);
    expect("a second user", u_fork_wait(other_user, (void *)mine), 0);
}

int victim(void *)
{
    all_ok = true;
    expect("uid 1002", u_setresuid(1002, 1002, 1002), 0);
    long mine = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
    check("1002 gets a user keyring", mine > 2);
    char buf[128];
    long n = keyctl(KEYCTL_DESCRIBE, mine, (long)buf, sizeof(buf));
    check("owned by 1002, not by the squatter", n > 0 && same(buf, "keyring;1002;", 13), buf);
    expect("it can hold 1002's keys", add_key("user", "mine", "x", 1, KEY_SPEC_USER_KEYRING) > 2, 1);
    return all_ok ? 0 : 1;
}

// Another user (root here) makes a keyring named as 1002's user keyring
// before 1002 first needs one: 1002 must get its own.
void squatting()
{
    long fake = add_key("keyring", "_uid.1002", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    check("a keyring named for 1002", fake > 2);
    expect("the squatted name is not adopted", u_fork_wait(victim, nullptr), 0);
}

void timeouts_and_collection()
{
    long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    long k = add_key("user", "short", "x", 1, ring);
    expect("a 1-second timeout", keyctl(KEYCTL_SET_TIMEOUT, k, 1), 0);
    long far = add_key("user", "far", "x", 1, ring);
    expect("the largest timeout", keyctl(KEYCTL_SET_TIMEOUT, far, 0xffffffff), 0);
    char line[256];
    check("the largest timeout is weeks away, not past",
          proc_keys_line(far, line, sizeof(line)) && contains(line, "w 3f010000"), line);
    char buf[8];
    expect("a far key still reads", keyctl(KEYCTL_READ, far, (long)buf, sizeof(buf)), 1);
    sleep_ms(2100);
    expect("expired", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), -EKEYEXPIRED);
    check("/proc/keys shows it expired", proc_keys_line(k, line, sizeof(line)) && contains(line, " expd "), line);
    long upd = add_key("user", "updated", "x", 1, ring);
    keyctl(KEYCTL_SET_TIMEOUT, upd, 100);
    check("a 100-second timeout shows minutes", proc_keys_line(upd, line, sizeof(line)) && contains(line, "  1m "), line);
    expect("update", keyctl(KEYCTL_UPDATE, upd, (long)"y", 1), 0);
    check("update clears the timeout", proc_keys_line(upd, line, sizeof(line)) && contains(line, " perm "), line);

    // Revoked and expired keys lose their links once the delay passes.
    // With the default delay a revoked key stays linked, and says so.
    long kept = add_key("user", "revoked-kept", "x", 1, ring);
    expect("revoke", keyctl(KEYCTL_REVOKE, kept), 0);
    expect("a revoked key", keyctl(KEYCTL_READ, kept, (long)buf, sizeof(buf)), -EKEYREVOKED);
    expect("a search meets it", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"revoked-kept", 0), -EKEYREVOKED);
    expect("gc_delay 0", write_file("/proc/sys/kernel/keys/gc_delay", "0"), 0);
    long rv = add_key("user", "revoked", "x", 1, ring);
    expect("revoke with no delay", keyctl(KEYCTL_REVOKE, rv), 0);
    check("the revoked key's link is purged", wait_for([&] {
              return keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"revoked", 0) == -ENOKEY;
          }));
    check("and the key itself is reaped", wait_for([&] { return !proc_keys_line(rv, line, sizeof(line)); }));
    long ex = add_key("user", "expiring", "x", 1, ring);
    keyctl(KEYCTL_SET_TIMEOUT, ex, 1);
    check("an expired key's link is purged and the key reaped",
          wait_for([&] { return !proc_keys_line(ex, line, sizeof(line)); }));
    long gone = add_key("user", "unlinked", "x", 1, ring);
    keyctl(KEYCTL_UNLINK, gone, ring);
    check("an unreferenced key is reaped",
          wait_for([&] { return keyctl(KEYCTL_DESCRIBE, gone, 0, 0) == -ENOKEY; }));
    expect("gc_delay 300", write_file("/proc/sys/kernel/keys/gc_delay", "300"), 0);
}

// A uid-1003 requester whose key goes to a keyring nobody may search: the
// helper (root) neither possesses the key nor may view or change it, and
// reaches it only as the holder of its authorisation key.
int unreachable_requester(void *)
{
    all_ok = true;
    expect("uid 1003", u_setresuid(1003, 1003, 1003), 0);
    long ses = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    check("a session keyring for 1003", ses > 2);
    long dest = add_key("keyring", "unsearchable", nullptr, 0, ses);
    // Possessor and user: view and write, no search.
    expect("no search on the destination", keyctl(KEYCTL_SETPERM, dest, 0x05050000), 0);
    long k = u_sys(__NR_request_key, (long)"user", (long)"rk-probe", (long)"probe", dest);
    // -101, -102, -103: the helper's describe, timeout, label step failed.
    expect("the helper describes, times and labels the key it makes", k > 2 ? 0 : k, 0);
    return all_ok ? 0 : 1;
}

// Keys made by /sbin/request-key (usr/sbin): instantiated (also by a helper
// that adds a key of the same type first), negated, rejected, left alone by
// a helper that fails, and not answered by one that hangs until its time is
// up; no authorisation key is left behind.
void request_key_upcalls()
{
    long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    auto request = [](const char *desc, const char *callout) {
        return u_sys(__NR_request_key, (long)"user", (long)desc, (long)callout, 0);
    };
    long k = request("rk-made", "instantiate:made by the helper");
    check("the helper instantiates", k > 2);
    char buf[64];
    expect("its payload", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), 18);
    check("its bytes", same(buf, "made by the helper", 18));
    // The default destination: the first of the thread, process and session
    // keyrings that exists, here the thread keyring made above.
    expect("it is in the thread keyring",
           keyctl(KEYCTL_SEARCH, KEY_SPEC_THREAD_KEYRING, (long)"user", (long)"rk-made", 0), k);
    expect("a second request finds it", request("rk-made", "fail"), k);
    long added = request("rk-adds", "add:made after adding");
    expect("a helper adds a key of the requested type meanwhile", added > 2 ? 0 : added, 0);
    expect("the helper negates", request("rk-neg", "negate"), -ENOKEY);
    char line[256];
    long neg = keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"rk-neg", 0);
    expect("a search meets the negative key", neg, -ENOKEY);
    expect("a second request fails at once", request("rk-neg", "instantiate:x"), -ENOKEY);
    expect("the helper rejects", request("rk-rej", "reject:127"), -127);
    expect("a helper that fails", request("rk-fail", "fail"), -ENOKEY);
    expect("a helper that never answers", request("rk-hang", "hang"), -ENOKEY);
    expect("a helper through its authority", u_fork_wait(unreachable_requester, nullptr), 0);
    expect("instantiating without the authority", keyctl(KEYCTL_INSTANTIATE, k, (long)"x", 1, 0), -EPERM);
    expect("assuming an authority nobody gave", keyctl(KEYCTL_ASSUME_AUTHORITY, k), -ENOKEY);
    static char keys_text[65536];
    check("no authorisation key is left", wait_for([&] {
              read_file("/proc/keys", keys_text, sizeof(keys_text));
              return !contains(keys_text, ".request_");
          }), keys_text);
    check("nor a request keyring", !contains(keys_text, "_req."), keys_text);
    (void)line;
}

// Root's charged keys and bytes, from /proc/key-users; false when absent.
bool root_charge(long *keys, long *bytes)
{
    static char buf[4096];
    if (read_file("/proc/key-users", buf, sizeof(buf)) < 0)
        return false;
    for (char *p = buf; *p;) {
        while (*p == ' ')
            p++;
        if (p[0] == '0' && p[1] == ':') {
            // "%5d %d/%d %d/%d %d/%d": usage, keys/instantiated, charged
            // keys/limit, charged bytes/limit.
            long v[7] = {};
            int n = 0;
            for (char *q = p + 2; *q && *q != '\n' && n < 7; q++) {
                if (*q < '0' || *q > '9')
                    continue;
                while (*q >= '0' && *q <= '9')
                    v[n] = v[n] * 10 + (*q++ - '0');
                n++;
                q--;
            }
            *keys = v[3];
            *bytes = v[5];
            return n == 7;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

struct race_state {
    long ring, key;
    volatile int bad;       // the first unexpected result, by thread
    volatile long bad_result;
    volatile uint32_t go;   // all threads start together
    int ctid[4];
};
race_state race;

constexpr int RACE_ROUNDS = 10000;
// More descriptions than one node of the keyring's array holds: links go
// into and out of nodes below the root.
constexpr int RACE_DESCS = 40;

// One thread's share: its step decides which call it makes next, so that
// the four threads interleave every kind of call on the same keyring.
int race_thread(void *arg)
{
    long t = (long)arg;
    char desc[] = "race-00";
    char buf[256];
    while (!race.go)
        u_futex(&race.go, 0 /* FUTEX_WAIT */, 0);
    for (int i = 0; i < RACE_ROUNDS && !race.bad; i++) {
        int d = (i * 7 + (int)t * 13) % RACE_DESCS;
        desc[5] = (char)('0' + d / 10);
        desc[6] = (char)('0' + d % 10);
        long r;
        bool ok;
        switch ((i + t) % 5) {
        case 0:
            r = add_key("user", desc, "payload", 7, race.ring);
            ok = r > 2;
            break;
        case 1: {
            long k = keyctl(KEYCTL_SEARCH, race.ring, (long)"user", (long)desc, 0);
            r = k > 2 ? keyctl(KEYCTL_UNLINK, k, race.ring) : k;
            // Another thread may unlink it between the search and the unlink.
            ok = r == 0 || r == -ENOKEY || r == -ENOENT;
            break;
        }
        case 2:
            r = keyctl(KEYCTL_READ, race.ring, (long)buf, sizeof(buf));
            ok = r >= 0 && r % 4 == 0;
            break;
        case 3:
            r = keyctl(KEYCTL_UPDATE, race.key, (long)"0123456789", 1 + (i + t) % 10);
            if (r == 0) {
                r = keyctl(KEYCTL_READ, race.key, (long)buf, sizeof(buf));
                ok = r >= 1 && r <= 10 && same(buf, "0123456789", (size_t)(r > 0 ? r : 0));
            } else {
                ok = false;
            }
            break;
        default:
            r = (i + t) % 125 == 4 ? keyctl(KEYCTL_CLEAR, race.ring) : 0;
            ok = r == 0;
            break;
        }
        if (!ok && !race.bad) {
            race.bad_result = r;
            race.bad = (int)(t * 1000 + (i + t) % 5 + 1);
        }
    }
    return 0;
}

// Threads of one process racing on one keyring and one key: links added,
// replaced and removed, the keyring read and cleared, the key updated and
// read. Every call answers as it would alone, and once the keyring and the
// key are gone root's charge is back where it was.
void threads_racing()
{
    // Unlinked keys stay charged until the collector reaps them, which the
    // racing threads outrun: root's limits are lifted meanwhile.
    expect("root_maxkeys lifted", write_file("/proc/sys/kernel/keys/root_maxkeys", "1000000"), 0);
    expect("root_maxbytes lifted", write_file("/proc/sys/kernel/keys/root_maxbytes", "100000000"), 0);
    long ses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1);
    long keys0, bytes0;
    check("the charge before", root_charge(&keys0, &bytes0));
    race.ring = add_key("keyring", "race-ring", nullptr, 0, ses);
    race.key = add_key("user", "race-key", "x", 1, ses);
    check("a keyring and a key to race on", race.ring > 2 && race.key > 2);
    race.bad = 0;
    race.go = 0;
    for (long t = 0; t < 4; t++) {
        race.ctid[t] = 1;
        long tid = u_spawn(race_thread, (void *)t,
                           0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                               0x200000 /* CLONE_CHILD_CLEARTID */,
                           &race.ctid[t]);
        if (tid <= 0)
            race.ctid[t] = 0;
    }
    race.go = 1;
    u_futex(&race.go, 1 /* FUTEX_WAKE */, 4);
    for (int t = 0; t < 4; t++)
        while (race.ctid[t] != 0)
            u_futex((volatile uint32_t *)&race.ctid[t], 0 /* FUTEX_WAIT */, (uint32_t)race.ctid[t]);
    expect("racing threads: every call as alone (thread*1000+call)", race.bad, 0);
    expect("racing threads: the unexpected result", race.bad_result, 0);
    // What the keyring holds afterwards is whole: every link listed is a key
    // of the race, found again by its description and unlinked once.
    static long serials[RACE_DESCS + 1];
    long n = keyctl(KEYCTL_READ, race.ring, (long)serials, sizeof(serials));
    check("the keyring's links after the race", n >= 0 && n % 4 == 0 && n <= 4 * RACE_DESCS);
    bool whole = n >= 0;
    for (long i = 0; whole && i < n / 4; i++) {
        char text[64];
        long m = keyctl(KEYCTL_DESCRIBE, serials[i], (long)text, sizeof(text));
        // "user;0;0;3f010000;race-NN" and its NUL: the description ends it.
        whole = m > 8 && m <= (long)sizeof(text) && contains(text, ";race-") &&
                keyctl(KEYCTL_SEARCH, race.ring, (long)"user", (long)(text + m - 8), 0) ==
                    serials[i] &&
                keyctl(KEYCTL_UNLINK, serials[i], race.ring) == 0;
    }
    check("every link found by its description and unlinked", whole);
    expect("the keyring empty", keyctl(KEYCTL_READ, race.ring, (long)serials, sizeof(serials)), 0);
    expect("the key unlinked", keyctl(KEYCTL_UNLINK, race.key, ses), 0);
    expect("the keyring unlinked", keyctl(KEYCTL_UNLINK, race.ring, ses), 0);
    long keys = -1, bytes = -1;
    check("the charge is given back", wait_for([&] {
              return root_charge(&keys, &bytes) && keys == keys0 && bytes == bytes0;
          }), "charge not back");
    expect("root_maxkeys back", write_file("/proc/sys/kernel/keys/root_maxkeys", "200"), 0);
    expect("root_maxbytes back", write_file("/proc/sys/kernel/keys/root_maxbytes", "20000"), 0);
}

} // namespace

int main(int, char **, char **)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    basic_calls();
    quotas();
    squatting();
    timeouts_and_collection();
    request_key_upcalls();
    threads_racing();
    return all_ok ? 0 : 1;
}
