// The Fast Open key: made at random by the first cookie, replaced whole by
// a new key, and the cookie as AES-128 of the address pair (checked against
// the output of another AES implementation).
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/tcp.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "tcp_fastopen_internal.h"

namespace {

__be32 addr(u8 a, u8 b, u8 c, u8 d)
{
    u8 bytes[4] = { a, b, c, d };
    __be32 v;
    memcpy(&v, bytes, 4);
    return v;
}

struct tcp_fastopen_context *current_ctx()
{
    rcu_read_lock();
    struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
    rcu_read_unlock();
    return ctx;
}

struct tcp_fastopen_cookie cookie_for(__be32 src, __be32 dst)
{
    struct tcp_fastopen_cookie foc;
    memset(&foc, 0, sizeof(foc));
    foc.len = -1;
    tcp_fastopen_cookie_gen(src, dst, &foc);
    return foc;
}

} // namespace

// One case, in order: nothing of this boot has made a cookie before it.
KTEST(tcp_fastopen, key_is_random_then_set_and_cookies_follow_it)
{
    // The first cookie makes the random key; later ones keep it.
    KASSERT(current_ctx() == nullptr, "a key exists before any cookie");
    struct tcp_fastopen_cookie a = cookie_for(addr(10, 0, 0, 1), addr(10, 0, 0, 2));
    struct tcp_fastopen_context *ctx = current_ctx();
    KASSERT(ctx != nullptr);
    KEXPECT_EQ(a.len, TCP_FASTOPEN_COOKIE_SIZE);
    static const u8 zero[TCP_FASTOPEN_KEY_LENGTH] = {};
    KEXPECT(memcmp(ctx->key, zero, sizeof(zero)) != 0, "the random key is all zeros");
    struct tcp_fastopen_cookie b = cookie_for(addr(10, 0, 0, 1), addr(10, 0, 0, 2));
    KEXPECT_EQ(current_ctx(), ctx);
    KEXPECT(memcmp(a.val, b.val, TCP_FASTOPEN_COOKIE_SIZE) == 0);

    // A key of another length is refused and the context stays.
    u8 wrong[32] = { 1, 2, 3 };
    static const unsigned int lengths[] = { 0, 15, 24, 32 };
    for (unsigned int len : lengths)
        KEXPECT_EQ(tcp_fastopen_reset_cipher(wrong, len), -EINVAL, "length %u", len);
    KEXPECT_EQ(current_ctx(), ctx);
    b = cookie_for(addr(10, 0, 0, 1), addr(10, 0, 0, 2));
    KEXPECT(memcmp(a.val, b.val, TCP_FASTOPEN_COOKIE_SIZE) == 0);

    // An administrator's key, as the setting installs it: the cookie is
    // AES-128 under 00 01 .. 0f of 0a000001 c0a80102 then eight zero bytes
    // (and of the same with the last address byte 3).
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    for (int i = 0; i < TCP_FASTOPEN_KEY_LENGTH; i++)
        key[i] = (u8)i;
    tcp_fastopen_init_key_once(false);
    KASSERT(tcp_fastopen_reset_cipher(key, sizeof(key)) == 0);
    KEXPECT(current_ctx() != ctx);
    KEXPECT(memcmp(current_ctx()->key, key, sizeof(key)) == 0);
    static const u8 want12[8] = { 0xe7, 0x18, 0xe7, 0xd1, 0x44, 0x28, 0xba, 0x33 };
    static const u8 want13[8] = { 0xa1, 0x66, 0x9f, 0x9b, 0xcc, 0x2f, 0xea, 0xc2 };
    struct tcp_fastopen_cookie c12 = cookie_for(addr(10, 0, 0, 1), addr(192, 168, 1, 2));
    struct tcp_fastopen_cookie c13 = cookie_for(addr(10, 0, 0, 1), addr(192, 168, 1, 3));
    KEXPECT_EQ(c12.len, 8);
    KEXPECT(memcmp(c12.val, want12, 8) == 0, "cookie %8phN", c12.val);
    KEXPECT(memcmp(c13.val, want13, 8) == 0, "cookie %8phN", c13.val);
    // The source matters as much as the destination.
    struct tcp_fastopen_cookie swapped = cookie_for(addr(192, 168, 1, 2), addr(10, 0, 0, 1));
    KEXPECT(memcmp(swapped.val, c12.val, 8) != 0);

    // Another key: cookies of the old one no longer match.
    key[15] ^= 1;
    struct tcp_fastopen_context *old = current_ctx();
    KASSERT(tcp_fastopen_reset_cipher(key, sizeof(key)) == 0);
    KEXPECT(current_ctx() != old);
    struct tcp_fastopen_cookie again = cookie_for(addr(10, 0, 0, 1), addr(192, 168, 1, 2));
    KEXPECT(memcmp(again.val, c12.val, 8) != 0);
}

namespace {

const char *const admin_key_text = "00010203-04050607-08090a0b-0c0d0e0f";
ssize_t admin_key_written;

// The administrator's write through the setting, while the first cookie
// holds its freshly drawn key.
void admin_sets_key()
{
    admin_key_written = ktest_fs::write_text("/kttfo_proc/sys/net/ipv4/tcp_fastopen_key",
                                             admin_key_text);
}

} // namespace

// A boot of its own (the random key is drawn once per boot, and the case
// above needs it still undrawn): an administrator's key set between the
// first cookie's drawing of the random key and its installing stays, and
// that cookie is made under it.
KTEST(tcp_fastopen_first_key, set_key_outlives_the_first_cookie)
{
    KASSERT(current_ctx() == nullptr, "a key exists before any cookie");
    ktest_fs::mounted_fs proc("/kttfo_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    fastopen_random_key_pause.fn = admin_sets_key;
    WRITE_ONCE(fastopen_random_key_pause.task, current);
    struct tcp_fastopen_cookie first = cookie_for(addr(10, 0, 0, 1), addr(192, 168, 1, 2));
    bool reached = !READ_ONCE(fastopen_random_key_pause.task);
    WRITE_ONCE(fastopen_random_key_pause.task, nullptr);
    KASSERT(reached);
    KEXPECT_EQ(admin_key_written, (ssize_t)strlen(admin_key_text));

    struct tcp_fastopen_context *ctx = current_ctx();
    KASSERT(ctx != nullptr);
    static const u32 words[4] = { 0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f };
    KEXPECT(memcmp(ctx->key, words, sizeof(words)) == 0, "key %16phN", ctx->key);
    char text[64] = {};
    KEXPECT(ktest_fs::read_text("/kttfo_proc/sys/net/ipv4/tcp_fastopen_key", text,
                                sizeof(text)) > 0);
    KEXPECT(!strncmp(text, admin_key_text, strlen(admin_key_text)), "read back %s", text);
    KEXPECT_EQ(first.len, TCP_FASTOPEN_COOKIE_SIZE);
    struct tcp_fastopen_cookie again = cookie_for(addr(10, 0, 0, 1), addr(192, 168, 1, 2));
    KEXPECT(memcmp(first.val, again.val, TCP_FASTOPEN_COOKIE_SIZE) == 0);
    KEXPECT_EQ(current_ctx(), ctx);
}
