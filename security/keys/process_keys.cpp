// Process keyrings: a task's thread, process and session keyrings and its
// user's two keyrings, which root every search; the lookup of key IDs
// (special IDs included) and the joining of session keyrings.
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <tovra/wait.h>

extern "C" {

DEFINE_MUTEX(key_session_mutex);
DEFINE_MUTEX(key_user_keyring_mutex);

} // extern "C"

namespace {

constexpr key_perm_t USER_KEYRING_PERM = KEY_POS_ALL & ~KEY_POS_SETATTR;

// A keyring of this name owned by uid, taken with a reference; or a new one.
// A keyring of the name made first by another user is not adopted: the user
// gets its own, which the user record then keeps.
struct key *get_user_keyring(const char *name, kuid_t uid, const struct cred *cred, bool *made)
{
    struct key *keyring = find_keyring_by_name(name, true);
    if (!IS_ERR(keyring)) {
        if (uid_eq(keyring->uid, uid)) {
            *made = false;
            return keyring;
        }
        key_put(keyring);
    }
    *made = true;
    return keyring_alloc(name, uid, INVALID_GID, cred, USER_KEYRING_PERM | KEY_USR_ALL,
                         KEY_ALLOC_IN_QUOTA, nullptr);
}

int wait_bit_interruptible(void *flags)
{
    schedule();
    return signal_pending_flag(current) ? -ERESTARTSYS : 0;
}

int wait_bit_uninterruptible(void *flags)
{
    schedule();
    return 0;
}

} // namespace

extern "C" {

int install_user_keyrings(void)
{
    const struct cred *cred = current_cred();
    struct user_struct *user = cred->user;
    if (READ_ONCE(user->uid_keyring) && READ_ONCE(user->session_keyring))
        return 0;
    mutex_guard g(&key_user_keyring_mutex);
    if (user->uid_keyring && user->session_keyring)
        return 0;
    uid_t uid = from_kuid(cred->user_ns, user->uid);
    char buf[20];
    snprintf(buf, sizeof(buf), "_uid.%u", uid);
    bool made;
    struct key *uid_keyring = get_user_keyring(buf, user->uid, cred, &made);
    if (IS_ERR(uid_keyring))
        return (int)PTR_ERR(uid_keyring);
    snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
    struct key *session_keyring = get_user_keyring(buf, user->uid, cred, &made);
    if (IS_ERR(session_keyring)) {
        key_put(uid_keyring);
        return (int)PTR_ERR(session_keyring);
    }
    if (made) {
        if (int ret = key_link(session_keyring, uid_keyring); ret < 0) {
            key_put(session_keyring);
            key_put(uid_keyring);
            return ret;
        }
    }
    user->uid_keyring = uid_keyring;
    user->session_keyring = session_keyring;
    return 0;
}

int install_thread_keyring_to_cred(struct cred *new_cred)
{
    struct key *keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred,
                                        KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN,
                                        nullptr);
    if (IS_ERR(keyring))
        return (int)PTR_ERR(keyring);
    new_cred->thread_keyring = keyring;
    return 0;
}

int install_process_keyring_to_cred(struct cred *new_cred)
{
    if (new_cred->process_keyring)
        return -EEXIST;
    struct key *keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred,
                                        KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN,
                                        nullptr);
    if (IS_ERR(keyring))
        return (int)PTR_ERR(keyring);
    new_cred->process_keyring = keyring;
    return 0;
}

int install_session_keyring_to_cred(struct cred *cred, struct key *keyring)
{
    if (!keyring) {
        unsigned long flags = cred->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", cred->uid, cred->gid, cred,
                                KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, nullptr);
        if (IS_ERR(keyring))
            return (int)PTR_ERR(keyring);
    } else {
        __key_get(keyring);
    }
    struct key *old = cred->session_keyring;
    rcu_assign_pointer(cred->session_keyring, keyring);
    key_put(old);
    return 0;
}

static int install_thread_keyring(void)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    int ret = new_cred->thread_keyring ? 0 : install_thread_keyring_to_cred(new_cred);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

static int install_process_keyring(void)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    int ret = install_process_keyring_to_cred(new_cred);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

static int install_session_keyring(struct key *keyring)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    int ret = install_session_keyring_to_cred(new_cred, keyring);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

void key_fsuid_changed(struct task_struct *tsk)
{
    const struct cred *cred = tsk->cred;
    if (struct key *keyring = cred->thread_keyring) {
        down_write(&keyring->sem);
        keyring->uid = cred->fsuid;
        up_write(&keyring->sem);
    }
}

void key_fsgid_changed(struct task_struct *tsk)
{
    const struct cred *cred = tsk->cred;
    if (struct key *keyring = cred->thread_keyring) {
        down_write(&keyring->sem);
        keyring->gid = cred->fsgid;
        up_write(&keyring->sem);
    }
}

} // extern "C"

namespace {

// Folds one keyring's search result into the remembered ones: success
// beats a negative key (-ENOKEY), which beats nothing found (-EAGAIN),
// which beats any other error.
struct search_outcome {
    key_ref_t ret = nullptr;
    key_ref_t err = (key_ref_t)ERR_PTR(-EAGAIN);

    bool take(key_ref_t key_ref, bool first)
    {
        if (!IS_ERR(key_ref)) {
            ret = key_ref;
            return true;
        }
        switch (PTR_ERR(key_ref)) {
        case -EAGAIN:
            if (first || !ret)
                ret = key_ref;
            break;
        case -ENOKEY:
            ret = key_ref;
            break;
        default:
            err = key_ref;
            break;
        }
        return false;
    }
};

} // namespace

extern "C" {

key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx)
{
    const struct cred *cred = ctx->cred;
    search_outcome out;
    if (cred->thread_keyring) {
        if (out.take(keyring_search_aux(make_key_ref(cred->thread_keyring, true), ctx), true))
            return out.ret;
    }
    if (cred->process_keyring) {
        if (out.take(keyring_search_aux(make_key_ref(cred->process_keyring, true), ctx), false))
            return out.ret;
    }
    struct key *session;
    rcu_read_lock();
    session = key_get(rcu_dereference(cred->session_keyring));
    rcu_read_unlock();
    if (!session)
        session = key_get(cred->user->session_keyring);
    if (session) {
        bool found = out.take(keyring_search_aux(make_key_ref(session, true), ctx), false);
        key_put(session);
        if (found)
            return out.ret;
    }
    return out.ret ? out.ret : out.err;
}

key_ref_t search_process_keyrings(struct keyring_search_context *ctx)
{
    key_ref_t key_ref = search_my_process_keyrings(ctx);
    if (!IS_ERR(key_ref))
        return key_ref;
    key_ref_t err = key_ref;
    // A helper constructing a key also searches the requester's keyrings.
    const struct cred *cred = ctx->cred;
    struct key *authkey = cred->request_key_auth;
    if (authkey && cred == current_cred() && ctx->index_key.type != &key_type_request_key_auth) {
        down_read(&authkey->sem);
        if (key_validate(authkey) == 0) {
            auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
            ctx->cred = rka->cred;
            key_ref = search_process_keyrings(ctx);
            ctx->cred = cred;
            up_read(&authkey->sem);
            if (!IS_ERR(key_ref))
                return key_ref;
        } else {
            up_read(&authkey->sem);
            key_ref = err;
        }
        if (PTR_ERR(err) == -ENOKEY || PTR_ERR(key_ref) == -ENOKEY)
            return (key_ref_t)ERR_PTR(-ENOKEY);
        if (PTR_ERR(err) == -EACCES)
            return key_ref;
    }
    return err;
}

int lookup_user_key_possessed(const struct key *key, const void *target)
{
    return key == target;
}

int wait_for_key_construction(struct key *key, bool intr)
{
    int ret = wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT,
                          intr ? wait_bit_interruptible : wait_bit_uninterruptible,
                          intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret < 0)
        return ret;
    if (test_bit(KEY_FLAG_NEGATIVE, &key->flags)) {
        smp_rmb();
        return -key->type_data.reject_error;
    }
    return key_validate(key);
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned perm)
{
    struct key *key;
    key_ref_t key_ref;
    int ret;
    const struct cred *cred;

try_again:
    cred = get_cred(current_cred());
    key_ref = (key_ref_t)ERR_PTR(-ENOKEY);
    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
        if (!cred->thread_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_thread_keyring();
            if (ret < 0) {
                key_ref = (key_ref_t)ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        key = __key_get(cred->thread_keyring);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_PROCESS_KEYRING:
        if (!cred->process_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_process_keyring();
            if (ret < 0 && ret != -EEXIST) {
                key_ref = (key_ref_t)ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        key = __key_get(cred->process_keyring);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_SESSION_KEYRING:
        if (!cred->session_keyring) {
            if (install_user_keyrings() < 0)
                goto error;
            if (lflags & KEY_LOOKUP_CREATE)
                ret = join_session_keyring(nullptr);
            else
                ret = install_session_keyring(cred->user->session_keyring);
            if (ret < 0) {
                key_ref = (key_ref_t)ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        } else if (cred->session_keyring == cred->user->session_keyring &&
                   (lflags & KEY_LOOKUP_CREATE)) {
            ret = join_session_keyring(nullptr);
            if (ret < 0) {
                key_ref = (key_ref_t)ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        rcu_read_lock();
        key = __key_get(rcu_dereference(cred->session_keyring));
        rcu_read_unlock();
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING:
        if (!cred->user->uid_keyring || !cred->user->session_keyring) {
            if (install_user_keyrings() < 0)
                goto error;
        }
        key = __key_get(id == KEY_SPEC_USER_KEYRING ? cred->user->uid_keyring
                                                    : cred->user->session_keyring);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_GROUP_KEYRING:
        key_ref = (key_ref_t)ERR_PTR(-EINVAL);
        goto error;
    case KEY_SPEC_REQKEY_AUTH_KEY:
        key = cred->request_key_auth;
        if (!key)
            goto error;
        __key_get(key);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_REQUESTOR_KEYRING:
        if (!cred->request_key_auth)
            goto error;
        down_read(&cred->request_key_auth->sem);
        if (test_bit(KEY_FLAG_REVOKED, &cred->request_key_auth->flags)) {
            key_ref = (key_ref_t)ERR_PTR(-EKEYREVOKED);
            key = nullptr;
        } else {
            auto *rka = static_cast<struct request_key_auth *>(cred->request_key_auth->payload.data);
            key = key_get(rka->dest_keyring);
        }
        up_read(&cred->request_key_auth->sem);
        if (!key)
            goto error;
        key_ref = make_key_ref(key, true);
        break;
    default:
        key_ref = (key_ref_t)ERR_PTR(-EINVAL);
        if (id < 1)
            goto error;
        key = key_lookup(id);
        if (IS_ERR(key)) {
            key_ref = (key_ref_t)ERR_CAST(key);
            goto error;
        }
        key_ref = make_key_ref(key, false);
        {
            // Possessed when the caller's own keyrings reach it.
            struct keyring_search_context ctx = {};
            ctx.index_key = key->index_key;
            ctx.match_data = key;
            ctx.match = lookup_user_key_possessed;
            ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
            ctx.cred = cred;
            key_ref_t skey_ref = search_process_keyrings(&ctx);
            if (!IS_ERR(skey_ref)) {
                key_put(key);
                key_ref = skey_ref;
            }
        }
        break;
    }

    if (lflags & KEY_LOOKUP_FOR_UNLINK) {
        ret = 0;
        goto done;
    }
    key = key_ref_to_ptr(key_ref);
    if (!(lflags & KEY_LOOKUP_PARTIAL)) {
        ret = wait_for_key_construction(key, true);
        if (ret == -ERESTARTSYS)
            goto invalid_key;
        if (ret < 0 && perm)
            goto invalid_key;
        ret = -EIO;
        if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
            goto invalid_key;
    } else if (perm) {
        ret = key_validate(key);
        if (ret < 0)
            goto invalid_key;
    }
    ret = key_task_permission(key_ref, cred, perm);
    if (ret < 0)
        goto invalid_key;
    key->last_used_at = keys::now();
done:
    put_cred(cred);
    return key_ref;

invalid_key:
    key_ref_put(key_ref);
    key_ref = (key_ref_t)ERR_PTR(ret);
    goto done;

error:
    put_cred(cred);
    return key_ref;

reget_creds:
    put_cred(cred);
    goto try_again;
}
EXPORT_SYMBOL(lookup_user_key);

long join_session_keyring(const char *name)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();
    long ret;
    if (!name) {
        ret = install_session_keyring_to_cred(new_cred, nullptr);
        if (ret < 0) {
            abort_creds(new_cred);
            return ret;
        }
        key_serial_t serial = new_cred->session_keyring->serial;
        ret = commit_creds(new_cred);
        return ret == 0 ? serial : ret;
    }
    mutex_guard g(&key_session_mutex);
    struct key *keyring = find_keyring_by_name(name, false);
    if (PTR_ERR(keyring) == -ENOKEY) {
        keyring = keyring_alloc(name, old->uid, old->gid, old,
                                KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK,
                                KEY_ALLOC_IN_QUOTA, nullptr);
        if (IS_ERR(keyring)) {
            abort_creds(new_cred);
            return PTR_ERR(keyring);
        }
    } else if (IS_ERR(keyring)) {
        abort_creds(new_cred);
        return PTR_ERR(keyring);
    } else if (keyring == new_cred->session_keyring) {
        key_put(keyring);
        abort_creds(new_cred);
        return 0;
    }
    ret = install_session_keyring_to_cred(new_cred, keyring);
    if (ret < 0) {
        key_put(keyring);
        abort_creds(new_cred);
        return ret;
    }
    commit_creds(new_cred);
    ret = keyring->serial;
    key_put(keyring);
    return ret;
}

static int __init init_root_keyring(void)
{
    return install_user_keyrings();
}
late_initcall(init_root_keyring);

} // extern "C"
