// The server's Fast Open secret: one AES key, random unless an
// administrator sets one, from which each client address pair's cookie is
// derived. Replacing the key swaps the whole context under RCU, so a
// cookie is always made under one complete key.
#include <tovra/tcp.h>
#include <tovra/crypto.h>
#include <tovra/net_utils.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include "tcp_fastopen_internal.h"

extern "C" {

int sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;

struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;

}

extern "C" {
// Serialises replacements of tcp_fastopen_ctx; readers use RCU.
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

void tcp_fastopen_ctx_free(struct callback_head *head)
{
    auto *ctx = container_of(head, struct tcp_fastopen_context, rcu);
    crypto_free_cipher(ctx->tfm);
    kzfree(ctx);
}

} // extern "C"

namespace {

// May sleep: the first cookie is made from a SYN's receive path, which runs
// in a task here. With keep_installed, a key already in place stays.
int fastopen_install(const void *key, unsigned int len, bool keep_installed)
{
    // The context holds one 128-bit key; a longer one would not fit it.
    if (len != TCP_FASTOPEN_KEY_LENGTH)
        return -EINVAL;
    auto *ctx = (struct tcp_fastopen_context *)kmalloc(sizeof(struct tcp_fastopen_context), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
    int err;
    if (IS_ERR(ctx->tfm)) {
        err = (int)PTR_ERR(ctx->tfm);
        goto error;
    }
    err = crypto_cipher_setkey(ctx->tfm, (const u8 *)key, len);
    if (err) {
        pr_err("TCP: TFO cipher key error: %d\n", err);
        crypto_free_cipher(ctx->tfm);
        goto error;
    }
    memcpy(ctx->key, key, len);

    {
        struct tcp_fastopen_context *old;
        bool install;
        {
            spin_guard g(&tcp_fastopen_ctx_lock);
            old = rcu_dereference_protected(tcp_fastopen_ctx, true);
            install = !old || !keep_installed;
            if (install)
                rcu_assign_pointer(tcp_fastopen_ctx, ctx);
        }
        if (!install)
            tcp_fastopen_ctx_free(&ctx->rcu);       // never seen by a reader
        else if (old)
            call_rcu(&old->rcu, tcp_fastopen_ctx_free);
    }
    return 0;

error:
    pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
    kfree(ctx);
    return err;
}

} // namespace

pause_point_of<> fastopen_random_key_pause;

extern "C" {

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
    return fastopen_install(key, len, false);
}

// The random key is made once; an administrator's key set before the first
// cookie keeps it from ever being installed, and so does one set while the
// first cookie is on its way from drawing the key to installing it.
static u8 tcp_fastopen_random_key[TCP_FASTOPEN_KEY_LENGTH];

void tcp_fastopen_init_key_once(bool publish)
{
    if (net_get_random_once(tcp_fastopen_random_key, sizeof(tcp_fastopen_random_key)) &&
        publish) {
        fastopen_random_key_pause.reached();
        fastopen_install(tcp_fastopen_random_key, sizeof(tcp_fastopen_random_key), true);
    }
}

void tcp_fastopen_cookie_gen(__be32 src, __be32 dst, struct tcp_fastopen_cookie *foc)
{
    tcp_fastopen_init_key_once(true);

    __be32 path[4] = { src, dst, 0, 0 };
    static_assert(sizeof(path) == TCP_FASTOPEN_COOKIE_MAX && sizeof(foc->val) >= sizeof(path));
    rcu_read_lock();
    struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx) {
        crypto_cipher_encrypt_one(ctx->tfm, foc->val, (const u8 *)path);
        foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    }
    rcu_read_unlock();
}

} // extern "C"
