// Request-key construction: a key that nobody holds is made by user space.
// The kernel creates it under construction with an authorisation key that
// lets one helper, "/sbin/request-key", instantiate exactly that key, runs the
// helper with a private session keyring holding the authorisation, and the
// requester waits for the outcome. A helper that does not finish within
// its time is killed and the key negated.
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>

namespace {

constexpr unsigned key_negative_timeout = 60;
// How long a helper may take before it is killed and the key negated.
constexpr unsigned long request_key_helper_timeout = 10 * HZ;

} // namespace

extern "C" {

static int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    key->payload.data = const_cast<void *>(prep->data);
    return 0;
}

static void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
    auto *rka = static_cast<const struct request_key_auth *>(key->payload.data);
    seq_puts(m, "key:");
    seq_puts(m, key->description);
    if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags) && !test_bit(KEY_FLAG_NEGATIVE, &key->flags))
        seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const struct key *key, user_ptr<char> buffer, size_t buflen)
{
    auto *rka = static_cast<const struct request_key_auth *>(key->payload.data);
    long ret = (long)rka->callout_len;
    if (buffer && buflen > 0) {
        size_t n = min(buflen, rka->callout_len);
        if (copy_to_user(buffer, rka->callout_info, n) != 0)
            ret = -EFAULT;
    }
    return ret;
}

// The requester's credentials are not needed once the target is made.
static void request_key_auth_revoke(struct key *key)
{
    auto *rka = static_cast<struct request_key_auth *>(key->payload.data);
    if (rka && rka->cred) {
        put_cred(rka->cred);
        rka->cred = nullptr;
    }
}

static void request_key_auth_destroy(struct key *key)
{
    auto *rka = static_cast<struct request_key_auth *>(key->payload.data);
    if (!rka)
        return;
    if (rka->cred)
        put_cred(rka->cred);
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    kfree(rka->callout_info);
    kfree(rka);
}

struct key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(struct request_key_auth),
    .instantiate = request_key_auth_instantiate,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
};

struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
                                 struct key *dest_keyring)
{
    auto *rka = static_cast<struct request_key_auth *>(kzalloc(sizeof(struct request_key_auth),
                                                               GFP_KERNEL));
    if (!rka)
        return static_cast<struct key *>(ERR_PTR(-ENOMEM));
    rka->callout_info = static_cast<char *>(kmemdup(callout_info, callout_len, GFP_KERNEL));
    if (!rka->callout_info && callout_len) {
        kfree(rka);
        return static_cast<struct key *>(ERR_PTR(-ENOMEM));
    }
    rka->callout_len = callout_len;

    const struct cred *cred = current_cred();
    if (struct key *auth = cred->request_key_auth) {
        // A helper that itself requests a key: the new request is made on
        // behalf of the original requester.
        down_read(&auth->sem);
        if (test_bit(KEY_FLAG_REVOKED, &auth->flags)) {
            up_read(&auth->sem);
            kfree(rka->callout_info);
            kfree(rka);
            return static_cast<struct key *>(ERR_PTR(-EKEYREVOKED));
        }
        auto *irka = static_cast<struct request_key_auth *>(auth->payload.data);
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&auth->sem);
    } else {
        rka->cred = get_cred(cred);
        rka->pid = current->pid;
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);

    char desc[20];
    snprintf(desc, sizeof(desc), "%x", target->serial);
    struct key *authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid,
                                    cred, KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW,
                                    KEY_ALLOC_NOT_IN_QUOTA);
    if (IS_ERR(authkey)) {
        put_cred(rka->cred);
        key_put(rka->target_key);
        key_put(rka->dest_keyring);
        kfree(rka->callout_info);
        kfree(rka);
        return authkey;
    }
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        // The key owns nothing yet: undo by hand, then let it go.
        put_cred(rka->cred);
        key_put(rka->target_key);
        key_put(rka->dest_keyring);
        kfree(rka->callout_info);
        kfree(rka);
        key_revoke(authkey);
        key_put(authkey);
        return static_cast<struct key *>(ERR_PTR(ret));
    }
    return authkey;
}

} // extern "C"

namespace {

int authkey_match(const struct key *key, const void *description)
{
    return strcmp(key->description, static_cast<const char *>(description)) == 0;
}

} // namespace

extern "C" {

struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
    char description[16];
    snprintf(description, sizeof(description), "%x", target_id);
    struct keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_request_key_auth;
    ctx.index_key.description = description;
    ctx.cred = current_cred();
    ctx.match = authkey_match;
    ctx.match_data = description;
    ctx.flags = KEYRING_SEARCH_LOOKUP_DIRECT;
    key_ref_t authkey_ref = search_process_keyrings(&ctx);
    if (IS_ERR(authkey_ref)) {
        long err = PTR_ERR(authkey_ref);
        return static_cast<struct key *>(ERR_PTR(err == -EAGAIN ? -ENOKEY : err));
    }
    struct key *authkey = key_ref_to_ptr(authkey_ref);
    if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        key_put(authkey);
        return static_cast<struct key *>(ERR_PTR(-EKEYREVOKED));
    }
    return authkey;
}

void complete_request_key(struct key_construction *cons, int error)
{
    if (error < 0)
        key_negate_and_link(cons->key, key_negative_timeout, nullptr, cons->authkey);
    else
        key_revoke(cons->authkey);
    key_put(cons->key);
    key_put(cons->authkey);
    kfree(cons);
}
EXPORT_SYMBOL(complete_request_key);

} // extern "C"

namespace {

struct helper_context {
    struct key *session;        // the "_req" keyring, the helper's session keyring
    struct task_struct *task;   // the helper once it runs, referenced
    spinlock_t lock;            // guards task
};

int umh_keys_init(struct subprocess_info *info, struct cred *new_cred)
{
    auto *ctx = static_cast<struct helper_context *>(info->data);
    {
        spin_guard g(&ctx->lock);
        ctx->task = current;
        get_task_struct(current);
    }
    return install_session_keyring_to_cred(new_cred, ctx->session);
}

// The helper's time is up: kill it, which ends the requester's wait.
struct helper_watchdog {
    struct delayed_work work;
    struct helper_context *ctx;
};

void helper_timed_out(struct work_struct *work)
{
    auto *w = container_of(to_delayed_work(work), struct helper_watchdog, work);
    spin_guard g(&w->ctx->lock);
    if (w->ctx->task) {
        pr_warn("request-key: helper pid %d timed out\n", w->ctx->task->pid);
        send_sig(SIGKILL, w->ctx->task, 1);
    }
}

int call_sbin_request_key(struct key_construction *cons, const char *op, void *aux)
{
    const struct cred *cred = current_cred();
    struct key *key = cons->key, *authkey = cons->authkey;
    int ret = install_user_keyrings();
    if (ret < 0) {
        complete_request_key(cons, ret);
        return ret;
    }
    char desc[20];
    snprintf(desc, sizeof(desc), "_req.%u", key->serial);
    struct key *keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred,
                                        KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                                        KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) {
        ret = (int)PTR_ERR(keyring);
        complete_request_key(cons, ret);
        return ret;
    }
    ret = key_link(keyring, authkey);
    if (ret < 0) {
        key_put(keyring);
        complete_request_key(cons, ret);
        return ret;
    }

    char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
    snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
    snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
    snprintf(key_str, sizeof(key_str), "%d", key->serial);
    snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d",
             cred->thread_keyring ? cred->thread_keyring->serial : 0);
    snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d",
             cred->process_keyring ? cred->process_keyring->serial : 0);
    struct key *session;
    rcu_read_lock();
    session = rcu_dereference(cred->session_keyring);
    if (!session)
        session = cred->user->session_keyring;
    snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", session ? session->serial : 0);
    rcu_read_unlock();

    char path[] = "/sbin/request-key";
    char *argv[] = { path, const_cast<char *>(op), key_str, uid_str, gid_str,
                     keyring_str[0], keyring_str[1], keyring_str[2], nullptr };
    char home[] = "HOME=/", pathenv[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char *envp[] = { home, pathenv, nullptr };

    struct helper_context ctx = { keyring, nullptr, {} };
    spin_lock_init(&ctx.lock);
    struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL,
                                                             umh_keys_init, nullptr, &ctx);
    if (!info) {
        ret = -ENOMEM;
    } else {
        struct helper_watchdog watchdog;
        watchdog.ctx = &ctx;
        INIT_DELAYED_WORK_ONSTACK(&watchdog.work, helper_timed_out);
        schedule_delayed_work(&watchdog.work, request_key_helper_timeout);
        ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
        cancel_delayed_work_sync(&watchdog.work);
        if (ret >= 0) {
            // The helper's own status counts for nothing once the key is made.
            ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0
                      ? -ENOKEY
                      : 0;
        }
        spin_guard g(&ctx.lock);
        if (ctx.task)
            put_task_struct(ctx.task);
        ctx.task = nullptr;
    }
    key_put(keyring);
    complete_request_key(cons, ret);
    return ret;
}

int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux,
                  struct key *dest_keyring)
{
    auto *cons = static_cast<struct key_construction *>(kmalloc(sizeof(struct key_construction),
                                                                GFP_KERNEL));
    if (!cons)
        return -ENOMEM;
    struct key *authkey = request_key_auth_new(key, callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) {
        kfree(cons);
        return (int)PTR_ERR(authkey);
    }
    cons->key = key_get(key);
    cons->authkey = key_get(authkey);
    int ret;
    if (key->type->request_key) {
        ret = key->type->request_key(cons, "create", aux);
    } else {
        ret = call_sbin_request_key(cons, "create", aux);
    }
    WARN_ON(ret < 0 && !test_bit(KEY_FLAG_REVOKED, &authkey->flags));
    key_put(authkey);
    return ret;
}

// The destination with a reference, or NULL.
struct key *construct_get_dest_keyring(struct key *dest_keyring)
{
    if (dest_keyring)
        return key_get(dest_keyring);
    const struct cred *cred = current_cred();
    struct key *dest = nullptr;
    switch (cred->jit_keyring) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        if (struct key *authkey = cred->request_key_auth) {
            down_read(&authkey->sem);
            auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
            if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags))
                dest = key_get(rka->dest_keyring);
            up_read(&authkey->sem);
            if (dest)
                break;
        }
        [[fallthrough]];
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        dest = key_get(cred->thread_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        dest = key_get(cred->process_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
        rcu_read_lock();
        dest = key_get(rcu_dereference(cred->session_keyring));
        rcu_read_unlock();
        if (dest)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
        dest = key_get(cred->user->session_keyring);
        break;
    case KEY_REQKEY_DEFL_USER_KEYRING:
        dest = key_get(cred->user->uid_keyring);
        break;
    default:
        break;
    }
    return dest;
}

} // namespace

extern "C" {

struct key *request_key_and_link(struct key_type *type, const char *description,
                                 const void *callout_info, size_t callout_len, void *aux,
                                 struct key *dest_keyring, unsigned long flags)
{
    struct keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.description = description;
    ctx.cred = current_cred();
    ctx.match = type->match;
    ctx.match_data = description;
    ctx.flags = KEYRING_SEARCH_LOOKUP_DIRECT;
    if (!ctx.match)
        return static_cast<struct key *>(ERR_PTR(-ENOKEY));

    key_ref_t key_ref = search_process_keyrings(&ctx);
    if (!IS_ERR(key_ref)) {
        struct key *key = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            int ret = key_link(dest_keyring, key);
            if (ret < 0) {
                key_put(key);
                return static_cast<struct key *>(ERR_PTR(ret));
            }
        }
        return key;
    }
    if (PTR_ERR(key_ref) != -EAGAIN)
        return static_cast<struct key *>(ERR_CAST(key_ref));
    if (!callout_info)
        return static_cast<struct key *>(ERR_PTR(-ENOKEY));

    struct key_user *user = key_user_lookup(current_fsuid());
    if (!user)
        return static_cast<struct key *>(ERR_PTR(-ENOMEM));
    struct key *dest = construct_get_dest_keyring(dest_keyring);

    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (type->read)
        perm |= KEY_POS_READ;
    if (type == &key_type_keyring || type->update)
        perm |= KEY_POS_WRITE;

    struct key *key;
    bool construct = false;
    {
        mutex_guard g(&user->cons_lock);
        key = key_alloc(type, description, current_fsuid(), current_fsgid(), current_cred(), perm,
                        flags);
        if (!IS_ERR(key)) {
            set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
            struct keyring_index_key index_key = key->index_key;
            struct assoc_array_edit *edit = nullptr;
            int ret = 0;
            if (dest)
                ret = __key_link_begin(dest, &index_key, &edit);
            if (ret < 0) {
                key_put(key);
                key = static_cast<struct key *>(ERR_PTR(ret));
            } else {
                // Allocation and the second search are one step against a
                // requester of the same key: it finds this one and waits.
                mutex_lock(&key_construction_mutex);
                key_ref = search_process_keyrings(&ctx);
                if (!IS_ERR(key_ref)) {
                    mutex_unlock(&key_construction_mutex);
                    key_put(key);
                    key = key_ref_to_ptr(key_ref);
                    if (dest) {
                        ret = __key_link_check_live_key(dest, key);
                        if (ret == 0)
                            __key_link(key, &edit);
                        if (ret < 0) {
                            key_put(key);
                            key = static_cast<struct key *>(ERR_PTR(ret));
                        }
                    }
                } else {
                    if (dest)
                        __key_link(key, &edit);
                    mutex_unlock(&key_construction_mutex);
                    construct = true;
                }
                if (dest)
                    __key_link_end(dest, &index_key, edit);
            }
        }
    }
    key_user_put(user);
    if (!IS_ERR(key) && construct) {
        int ret = construct_key(key, callout_info, callout_len, aux, dest);
        if (ret < 0) {
            key_negate_and_link(key, key_negative_timeout, nullptr, nullptr);
            key_put(key);
            key = static_cast<struct key *>(ERR_PTR(ret));
        }
    }
    key_put(dest);
    return key;
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description,
                                     const void *callout_info, size_t callout_len, void *aux)
{
    struct key *key = request_key_and_link(type, description, callout_info, callout_len, aux,
                                           nullptr, KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(key)) {
        int ret = wait_for_key_construction(key, false);
        if (ret < 0) {
            key_put(key);
            return static_cast<struct key *>(ERR_PTR(ret));
        }
    }
    return key;
}
EXPORT_SYMBOL(request_key_with_auxdata);

struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
    size_t callout_len = callout_info ? strlen(callout_info) : 0;
    return request_key_with_auxdata(type, description, callout_info, callout_len, nullptr);
}
EXPORT_SYMBOL(request_key);

// The key at once, possibly still under construction: the caller waits
// with wait_for_key_construction when it needs the outcome.
struct key *request_key_async(struct key_type *type, const char *description,
                              const void *callout_info, size_t callout_len)
{
    return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
                                KEY_ALLOC_IN_QUOTA);
}
EXPORT_SYMBOL(request_key_async);

struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
                                           const void *callout_info, size_t callout_len,
                                           void *aux)
{
    return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr,
                                KEY_ALLOC_IN_QUOTA);
}
EXPORT_SYMBOL(request_key_async_with_auxdata);

} // extern "C"
