// /sbin/request-key for the test images: the helper the kernel runs to make
// a key that was requested with callout data. The callout names what to do:
// "instantiate:DATA" (the key gets DATA), "add:DATA" (adds a key of its own
// first, then instantiates), "negate", "reject:ERRNO", "fail" (exit
// without touching the key), "hang" (never answer) or "probe" (below).
// It first checks
// what the kernel handed it: its arguments and a session keyring "_req.N"
// holding the authority for key N.
//   request-key create KEY UID GID THREAD-KEYRING PROCESS-KEYRING SESSION-KEYRING
#include <tovra_user.h>
#include <uapi/tovra/keyctl.h>

namespace {

long keyctl(long op, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return u_sys(__NR_keyctl, op, a, b, c, d);
}

long parse(const char *s)
{
    long v = 0;
    bool neg = *s == '-';
    for (s += neg; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return neg ? -v : v;
}

bool starts(const char *s, const char *prefix)
{
    for (; *prefix; s++, prefix++)
        if (*s != *prefix)
            return false;
    return true;
}

// Instantiates the key with the text, into the requester's destination.
int instantiate(long key, const char *data)
{
    long len = 0;
    while (data[len])
        len++;
    return keyctl(KEYCTL_INSTANTIATE, key, (long)data, len, KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 7;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc != 8 || !starts(argv[1], "create") || argv[1][6])
        return 2;
    long key = parse(argv[2]);
    char want[32] = "_req.";
    char *end = u_put_decimal(want + 5, (unsigned long)key);
    *end = 0;
    char desc[128];
    long n = keyctl(KEYCTL_DESCRIBE, KEY_SPEC_SESSION_KEYRING, (long)desc, sizeof(desc) - 1);
    if (n <= 0)
        return 3;
    desc[n] = 0;
    // "keyring;UID;GID;PERM;_req.N": the description after the fourth ';'.
    const char *p = desc;
    for (int semis = 0; *p && semis < 4; p++)
        semis += *p == ';';
    for (const char *w = want;; p++, w++) {
        if (*p != *w)
            return 4;
        if (!*w)
            break;
    }
    if (keyctl(KEYCTL_ASSUME_AUTHORITY, key) <= 0)
        return 5;
    char callout[256];
    n = keyctl(KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, (long)callout, sizeof(callout) - 1);
    if (n < 0)
        return 6;
    callout[n] = 0;
    if (starts(callout, "instantiate:"))
        return instantiate(key, callout + 12);
    if (starts(callout, "add:")) {
        // The requester holds the key's type while this runs; adding a key
        // of that type must not wait for it. A failed add rejects with 104.
        long own = u_sys(__NR_add_key, (long)"user", (long)"helper's own", (long)"y", 1,
                         KEY_SPEC_SESSION_KEYRING);
        if (own <= 2)
            return keyctl(KEYCTL_REJECT, key, 60, 104, KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 10;
        return instantiate(key, callout + 4);
    }
    if (starts(callout, "negate"))
        return keyctl(KEYCTL_NEGATE, key, 60, KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 8;
    if (starts(callout, "reject:"))
        return keyctl(KEYCTL_REJECT, key, 60, parse(callout + 7), KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 9;
    if (starts(callout, "probe")) {
        // Describe, set a timeout on and read the label of the key through
        // the authority alone: the requester keeps the key where this
        // helper's own permissions do not reach. A failed step rejects the
        // key with 101, 102 or 103; success instantiates it with "probed".
        char text[256];
        long r = keyctl(KEYCTL_DESCRIBE, key, (long)text, sizeof(text));
        if (r <= 5 || !starts(text, "user;"))
            return keyctl(KEYCTL_REJECT, key, 60, 101, KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 10;
        if (keyctl(KEYCTL_SET_TIMEOUT, key, 1000) != 0)
            return keyctl(KEYCTL_REJECT, key, 60, 102, KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 10;
        if (keyctl(KEYCTL_GET_SECURITY, key, (long)text, sizeof(text)) < 1)
            return keyctl(KEYCTL_REJECT, key, 60, 103, KEY_SPEC_REQUESTOR_KEYRING) == 0 ? 0 : 10;
        return instantiate(key, "probed");
    }
    if (starts(callout, "hang")) {
        for (;;)
            u_sys(__NR_pause);
    }
    return 1;
}
