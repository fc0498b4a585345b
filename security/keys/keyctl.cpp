// The key system calls: add_key, request_key and keyctl. Each copies its
// arguments in, resolves key IDs with the permission its operation needs and
// calls the core; every reference and buffer is released on every path.
#include "internal.h"
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/task_work.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>
#include <tovra/vmalloc.h>
#include <tovra/fs_file.h>
#include <uapi/tovra/uio.h>

namespace {

constexpr size_t KEY_MAX_DESC_SIZE = 4096;
constexpr size_t KEY_MAX_PAYLOAD = 1024 * 1024 - 1;
constexpr size_t KEY_MAX_UPDATE = 4096;

// A kernel copy of a string or buffer from user space, freed at scope end.
struct kbuf {
    void *p = nullptr;
    ~kbuf()
    {
        if (p && is_vmalloc_addr(p))
            vfree(p);
        else
            kfree(p);
    }
    char *str() const { return static_cast<char *>(p); }
};

// 0, or -EFAULT, -EINVAL (empty, 32 bytes or more), -EPERM (a kernel type).
long key_get_type_from_user(char *type, user_ptr<const char> _type, unsigned len)
{
    long ret = strncpy_from_user(type, _type, len);
    if (ret < 0)
        return ret;
    if (ret == 0 || ret >= (long)len)
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

// The payload from user space: plen bytes, the page allocator's virtual
// space for large ones when the object allocator has none.
long copy_payload(kbuf &buf, user_ptr<const void> payload, size_t plen)
{
    if (!payload || plen == 0)
        return 0;
    buf.p = kmalloc(plen, GFP_KERNEL | __GFP_NOWARN);
    if (!buf.p && plen > PAGE_SIZE)
        buf.p = vmalloc(plen);
    if (!buf.p)
        return -ENOMEM;
    if (copy_from_user(buf.p, payload, plen) != 0)
        return -EFAULT;
    return 0;
}

long dup_string(kbuf &buf, user_ptr<const char> s)
{
    char *p = strndup_user(s, KEY_MAX_DESC_SIZE);
    if (IS_ERR(p))
        return PTR_ERR(p);
    buf.p = p;
    return 0;
}

struct key_ref_holder {
    key_ref_t ref = nullptr;
    ~key_ref_holder()
    {
        if (ref && !IS_ERR(ref))
            key_ref_put(ref);
    }
    long get(key_serial_t id, unsigned long flags, unsigned perm)
    {
        ref = lookup_user_key(id, flags, perm);
        if (IS_ERR(ref)) {
            long err = PTR_ERR(ref);
            ref = nullptr;
            return err;
        }
        return 0;
    }
    struct key *key() const { return key_ref_to_ptr(ref); }
};

// A lookup that, on -EACCES, lets the holder of key id's authorisation key
// (a helper constructing it) through without the permission.
long get_or_as_constructor(key_ref_holder &key, key_serial_t id, unsigned long flags,
                           unsigned perm)
{
    long ret = key.get(id, flags, perm);
    if (ret != -EACCES)
        return ret;
    struct key *instkey = key_get_instantiation_authkey(id);
    if (IS_ERR(instkey))
        return ret;
    key_put(instkey);
    return key.get(id, KEY_LOOKUP_PARTIAL, 0);
}

} // namespace

extern "C" {

long sys_add_key(user_ptr<const char> _type, user_ptr<const char> _description,
                 user_ptr<const void> _payload, size_t plen, key_serial_t ringid)
{
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    char type[32];
    if (long ret = key_get_type_from_user(type, _type, sizeof(type)); ret < 0)
        return ret;
    kbuf description, payload;
    if (_description) {
        if (long ret = dup_string(description, _description); ret < 0)
            return ret;
        if (!*description.str()) {
            kfree(description.p);
            description.p = nullptr;
        }
    }
    if (long ret = copy_payload(payload, _payload, plen); ret < 0)
        return ret;
    key_ref_holder keyring;
    if (long ret = keyring.get(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE); ret < 0)
        return ret;
    key_ref_t key_ref = key_create_or_update(keyring.ref, type, description.str(), payload.p,
                                             payload.p ? plen : 0, (key_perm_t)-1,
                                             KEY_ALLOC_IN_QUOTA);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

long sys_request_key(user_ptr<const char> _type, user_ptr<const char> _description,
                     user_ptr<const char> _callout_info, key_serial_t destringid)
{
    char type[32];
    if (long ret = key_get_type_from_user(type, _type, sizeof(type)); ret < 0)
        return ret;
    kbuf description, callout;
    if (long ret = dup_string(description, _description); ret < 0)
        return ret;
    if (_callout_info) {
        if (long ret = dup_string(callout, _callout_info); ret < 0)
            return ret;
    }
    key_ref_holder dest;
    if (destringid) {
        if (long ret = dest.get(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE); ret < 0)
            return ret;
    }
    struct key_type *ktype = key_type_lookup(type);
    if (IS_ERR(ktype))
        return PTR_ERR(ktype);
    size_t callout_len = callout.p ? strlen(callout.str()) : 0;
    struct key *key = request_key_and_link(ktype, description.str(), callout.p, callout_len,
                                           nullptr, dest.ref ? dest.key() : nullptr,
                                           KEY_ALLOC_IN_QUOTA);
    long ret;
    if (IS_ERR(key)) {
        ret = PTR_ERR(key);
    } else {
        ret = wait_for_key_construction(key, true);
        if (ret == 0)
            ret = key->serial;
        key_put(key);
    }
    key_type_put(ktype);
    return ret;
}

// The name the wrapped entry of the call carries.
long SyS_request_key(user_ptr<const char> _type, user_ptr<const char> _description,
                     user_ptr<const char> _callout_info, key_serial_t destringid)
    __attribute__((alias("sys_request_key")));

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_holder key;
    if (long ret = key.get(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH); ret < 0)
        return ret;
    return key.key()->serial;
}

static long keyctl_join_session_keyring(user_ptr<const char> _name)
{
    kbuf name;
    if (_name) {
        if (long ret = dup_string(name, _name); ret < 0)
            return ret;
    }
    return join_session_keyring(name.str());
}

static long keyctl_update_key(key_serial_t id, user_ptr<const void> _payload, size_t plen)
{
    if (plen > KEY_MAX_UPDATE)
        return -EINVAL;
    kbuf payload;
    if (long ret = copy_payload(payload, _payload, plen); ret < 0)
        return ret;
    key_ref_holder key;
    if (long ret = key.get(id, 0, KEY_NEED_WRITE); ret < 0)
        return ret;
    return key_update(key.ref, payload.p, payload.p ? plen : 0);
}

static long keyctl_revoke_key(key_serial_t id)
{
    key_ref_holder key;
    long ret = key.get(id, 0, KEY_NEED_WRITE);
    if (ret == -EACCES)
        ret = key.get(id, 0, KEY_NEED_SETATTR);
    if (ret < 0)
        return ret;
    key_revoke(key.key());
    return 0;
}

static long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_holder key;
    if (long ret = key.get(id, 0, KEY_NEED_SEARCH); ret < 0)
        return ret;
    key_invalidate(key.key());
    return 0;
}

static long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_holder keyring;
    long ret = keyring.get(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (ret < 0) {
        // The administrator may clear keyrings marked for it.
        if (!capable(CAP_SYS_ADMIN))
            return ret;
        key_ref_holder any;
        if (any.get(ringid, 0, 0) < 0 || !test_bit(KEY_FLAG_ROOT_CAN_CLEAR, &any.key()->flags))
            return ret;
        return keyring_clear(any.key());
    }
    return keyring_clear(keyring.key());
}

static long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_holder keyring, key;
    if (long ret = keyring.get(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE); ret < 0)
        return ret;
    if (long ret = key.get(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK); ret < 0)
        return ret;
    return key_link(keyring.key(), key.key());
}

static long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_holder keyring, key;
    if (long ret = keyring.get(ringid, 0, KEY_NEED_WRITE); ret < 0)
        return ret;
    if (long ret = key.get(id, KEY_LOOKUP_FOR_UNLINK, 0); ret < 0)
        return ret;
    return key_unlink(keyring.key(), key.key());
}

static long keyctl_describe_key(key_serial_t keyid, user_ptr<char> buffer, size_t buflen)
{
    key_ref_holder key;
    if (long ret = get_or_as_constructor(key, keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW); ret < 0)
        return ret;
    struct key *k = key.key();
    char *tmpbuf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!tmpbuf)
        return -ENOMEM;
    int len = snprintf(tmpbuf, 4095, "%s;%d;%d;%08x;%s", k->type->name,
                       from_kuid_munged(current_user_ns(), k->uid),
                       from_kgid_munged(current_user_ns(), k->gid), k->perm,
                       k->description ? k->description : "");
    // The text cut to 4094 characters, then NUL bytes up to the length.
    long ret = min(len, 4095) + 1;
    // A text cut short fills the reported length with NULs: the last byte
    // is beyond what snprintf writes.
    if (len > 4094) {
        tmpbuf[4094] = '\0';
        tmpbuf[4095] = '\0';
    }
    if (buffer && buflen > 0) {
        size_t n = min(buflen, (size_t)ret);
        if (copy_to_user(buffer, tmpbuf, n) != 0)
            ret = -EFAULT;
    }
    kfree(tmpbuf);
    return ret;
}

static long keyctl_keyring_search(key_serial_t ringid, user_ptr<const char> _type,
                                  user_ptr<const char> _description, key_serial_t destringid)
{
    char type[32];
    if (long ret = key_get_type_from_user(type, _type, sizeof(type)); ret < 0)
        return ret;
    kbuf description;
    if (long ret = dup_string(description, _description); ret < 0)
        return ret;
    key_ref_holder keyring, dest;
    if (long ret = keyring.get(ringid, 0, KEY_NEED_SEARCH); ret < 0)
        return ret;
    if (destringid) {
        if (long ret = dest.get(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE); ret < 0)
            return ret;
    }
    struct key_type *ktype = key_type_lookup(type);
    if (IS_ERR(ktype))
        return PTR_ERR(ktype);
    key_ref_t key_ref = keyring_search(keyring.ref, ktype, description.str());
    key_type_put(ktype);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref) == -EAGAIN ? -ENOKEY : PTR_ERR(key_ref);
    long ret = 0;
    if (dest.ref) {
        ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
        if (ret == 0)
            ret = key_link(dest.key(), key_ref_to_ptr(key_ref));
    }
    if (ret == 0)
        ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_read_key(key_serial_t keyid, user_ptr<char> buffer, size_t buflen)
{
    key_ref_holder key;
    if (key.get(keyid, 0, 0) < 0)
        return -ENOKEY;
    long ret = key_task_permission(key.ref, current_cred(), KEY_NEED_READ);
    if (ret == -EACCES && is_key_possessed(key.ref))
        ret = 0;
    if (ret < 0)
        return ret;
    struct key *k = key.key();
    if ((ret = key_validate(k)) < 0)
        return ret;
    if (!k->type->read)
        return -EOPNOTSUPP;
    down_read(&k->sem);
    ret = k->type->read(k, buffer, buflen);
    up_read(&k->sem);
    return ret;
}

static long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    if (user != (uid_t)-1 && !uid_valid(uid))
        return -EINVAL;
    if (group != (gid_t)-1 && !gid_valid(gid))
        return -EINVAL;
    if (user == (uid_t)-1 && group == (gid_t)-1)
        return 0;
    key_ref_holder key;
    if (long ret = key.get(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR); ret < 0)
        return ret;
    struct key *k = key.key();
    struct key_user *newowner = nullptr;
    long ret = -EACCES;
    down_write(&k->sem);
    if (!capable(CAP_SYS_ADMIN)) {
        if (user != (uid_t)-1 && !uid_eq(k->uid, uid))
            goto out;
        if (group != (gid_t)-1 && !gid_eq(gid, k->gid) && !in_group_p(gid))
            goto out;
    }
    if (user != (uid_t)-1 && !uid_eq(uid, k->uid)) {
        ret = -ENOMEM;
        newowner = key_user_lookup(uid);
        if (!newowner)
            goto out;
        if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
            int maxkeys = keys::maxkeys_for(uid), maxbytes = keys::maxbytes_for(uid);
            spin_lock(&newowner->lock);
            if (newowner->qnkeys + 1 >= maxkeys ||
                (long long)newowner->qnbytes + k->quotalen >= maxbytes) {
                spin_unlock(&newowner->lock);
                ret = -EDQUOT;
                goto out;
            }
            newowner->qnkeys++;
            newowner->qnbytes += k->quotalen;
            spin_unlock(&newowner->lock);
            spin_lock(&k->user->lock);
            k->user->qnkeys--;
            k->user->qnbytes -= k->quotalen;
            spin_unlock(&k->user->lock);
        }
        atomic_dec(&k->user->nkeys);
        atomic_inc(&newowner->nkeys);
        if (test_bit(KEY_FLAG_INSTANTIATED, &k->flags)) {
            atomic_dec(&k->user->nikeys);
            atomic_inc(&newowner->nikeys);
        }
        struct key_user *zapowner = k->user;
        k->user = newowner;
        k->uid = uid;
        newowner = zapowner;    // dropped below
    }
    if (group != (gid_t)-1)
        k->gid = gid;
    ret = 0;
out:
    up_write(&k->sem);
    key_user_put(newowner);
    return ret;
}

static long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
        return -EINVAL;
    key_ref_holder key;
    if (long ret = key.get(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR); ret < 0)
        return ret;
    struct key *k = key.key();
    long ret = -EACCES;
    down_write(&k->sem);
    if (capable(CAP_SYS_ADMIN) || uid_eq(k->uid, current_fsuid())) {
        k->perm = perm;
        ret = 0;
    }
    up_write(&k->sem);
    return ret;
}

static long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
        return current_cred()->jit_keyring;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    long ret;
    switch (reqkey_defl) {
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        ret = new_cred->thread_keyring ? 0 : install_thread_keyring_to_cred(new_cred);
        break;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        ret = install_process_keyring_to_cred(new_cred);
        if (ret == -EEXIST)
            ret = 0;
        break;
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_USER_KEYRING:
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        ret = 0;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    long old = new_cred->jit_keyring;
    new_cred->jit_keyring = (unsigned char)reqkey_defl;
    commit_creds(new_cred);
    return old;
}

static long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_holder key;
    if (long ret = get_or_as_constructor(key, id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL,
                                         KEY_NEED_SETATTR);
        ret < 0)
        return ret;
    key_set_timeout(key.key(), timeout);
    return 0;
}

static long keyctl_get_security(key_serial_t keyid, user_ptr<char> buffer, size_t buflen)
{
    key_ref_holder key;
    if (long ret = get_or_as_constructor(key, keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW); ret < 0)
        return ret;
    char *context = nullptr;
    long ret = security_key_getsecurity(key.key(), &context);
    if (ret == 0) {
        ret = 1;
        if (buffer && buflen > 0 && copy_to_user(buffer, "", 1) != 0)
            ret = -EFAULT;
    } else if (ret > 0) {
        if (buffer && buflen > 0 && copy_to_user(buffer, context, min(buflen, (size_t)ret)) != 0)
            ret = -EFAULT;
        kfree(context);
    }
    return ret;
}

// Runs in the parent on its way back to user space: its own credentials,
// with the session keyring its child chose.
static void key_change_session_keyring(struct callback_head *twork)
{
    const struct cred *old = current_cred();
    struct cred *new_cred = container_of(twork, struct cred, rcu);
    if (unlikely(current->flags & PF_EXITING)) {
        put_cred(new_cred);
        return;
    }
    new_cred->uid = old->uid;
    new_cred->euid = old->euid;
    new_cred->suid = old->suid;
    new_cred->fsuid = old->fsuid;
    new_cred->gid = old->gid;
    new_cred->egid = old->egid;
    new_cred->sgid = old->sgid;
    new_cred->fsgid = old->fsgid;
    new_cred->user = get_uid(old->user);
    new_cred->user_ns = get_user_ns(old->user_ns);
    new_cred->group_info = get_group_info(old->group_info);
    new_cred->securebits = old->securebits;
    new_cred->cap_inheritable = old->cap_inheritable;
    new_cred->cap_permitted = old->cap_permitted;
    new_cred->cap_effective = old->cap_effective;
    new_cred->cap_bset = old->cap_bset;
    new_cred->jit_keyring = old->jit_keyring;
    new_cred->thread_keyring = key_get(old->thread_keyring);
    new_cred->process_keyring = key_get(old->process_keyring);
    security_transfer_creds(new_cred, old);
    commit_creds(new_cred);
}

static long keyctl_session_to_parent(void)
{
    key_ref_holder keyring;
    if (long ret = keyring.get(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK); ret < 0)
        return ret;
    struct cred *cred = cred_alloc_blank();
    if (!cred)
        return -ENOMEM;
    cred->session_keyring = key_ref_to_ptr(keyring.ref);
    keyring.ref = nullptr;
    struct callback_head *newwork = &cred->rcu;
    init_task_work(newwork, key_change_session_keyring);

    struct callback_head *oldwork = nullptr;
    long ret = -EPERM;
    {
        write_lock_irq(&tasklist_lock);
        struct task_struct *me = current;
        struct task_struct *parent = me->real_parent;
        const struct cred *mycred = current_cred();
        const struct cred *pcred = __task_cred(parent);
        if (parent->pid <= 1 || !parent->mm)
            goto unlock;
        if (!thread_group_empty(parent))
            goto unlock;
        ret = 0;
        if (pcred == mycred || pcred->session_keyring == mycred->session_keyring)
            goto unlock;
        ret = -EPERM;
        if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
            !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
            !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
            goto unlock;
        if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
            !uid_eq(mycred->session_keyring->uid, mycred->euid))
            goto unlock;
        oldwork = task_work_cancel(parent, key_change_session_keyring);
        ret = task_work_add(parent, newwork, true);
        if (ret == 0)
            newwork = nullptr;
    unlock:
        write_unlock_irq(&tasklist_lock);
    }
    if (oldwork)
        put_cred(container_of(oldwork, struct cred, rcu));
    if (newwork)
        put_cred(cred);
    return ret;
}

// Installs authkey (or none) as the caller's assumed authority.
static long keyctl_change_reqkey_auth(struct key *authkey)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    key_put(new_cred->request_key_auth);
    new_cred->request_key_auth = key_get(authkey);
    return commit_creds(new_cred);
}

// The destination for an instantiation: none, a keyring the caller may
// write, or the one the requester asked for.
static long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka,
                                      struct key **_dest_keyring)
{
    *_dest_keyring = nullptr;
    if (ringid == 0)
        return 0;
    if (ringid > 0) {
        key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dkref))
            return PTR_ERR(dkref);
        *_dest_keyring = key_ref_to_ptr(dkref);
        return 0;
    }
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *_dest_keyring = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

// The caller's assumed authority when it is for key id, else NULL.
static struct key *authority_for(key_serial_t id)
{
    struct key *authkey = current_cred()->request_key_auth;
    if (!authkey)
        return nullptr;
    auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
    if (test_bit(KEY_FLAG_REVOKED, &authkey->flags) || !rka || rka->target_key->serial != id)
        return nullptr;
    return authkey;
}

static long keyctl_instantiate_key_common(key_serial_t id, const struct iovec *iov, unsigned ioc,
                                          size_t plen, key_serial_t ringid)
{
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    struct key *instkey = authority_for(id);
    if (!instkey)
        return -EPERM;
    auto *rka = static_cast<struct request_key_auth *>(instkey->payload.data);
    kbuf payload;
    if (plen) {
        payload.p = kmalloc(plen, GFP_KERNEL | __GFP_NOWARN);
        if (!payload.p && plen > PAGE_SIZE)
            payload.p = vmalloc(plen);
        if (!payload.p)
            return -ENOMEM;
        size_t at = 0;
        for (unsigned i = 0; i < ioc; i++) {
            if (copy_from_user(static_cast<char *>(payload.p) + at, iov[i].iov_base,
                               iov[i].iov_len) != 0)
                return -EFAULT;
            at += iov[i].iov_len;
        }
    }
    struct key *dest_keyring;
    if (long ret = get_instantiation_keyring(ringid, rka, &dest_keyring); ret < 0)
        return ret;
    long ret = key_instantiate_and_link(rka->target_key, payload.p, plen, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
    return ret;
}

static long keyctl_instantiate_key(key_serial_t id, user_ptr<const void> payload, size_t plen,
                                   key_serial_t ringid)
{
    if (payload && plen) {
        struct iovec iov = { user_ptr<void>(payload.addr()), plen };
        return keyctl_instantiate_key_common(id, &iov, 1, plen, ringid);
    }
    return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
}

static long keyctl_instantiate_key_iov(key_serial_t id, user_ptr<const struct iovec> _iov,
                                       unsigned ioc, key_serial_t ringid)
{
    if (!_iov || ioc == 0)
        return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    ssize_t plen = rw_copy_check_uvector(WRITE, _iov, ioc, UIO_FASTIOV, iovstack, &iov);
    long ret = plen < 0 ? plen : keyctl_instantiate_key_common(id, iov, ioc, (size_t)plen, ringid);
    if (iov != iovstack)
        kfree(iov);
    return ret;
}

static long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    if (error <= 0 || error >= 4095 || error == 512 || error == 513 || error == 514 ||
        error == 516)
        return -EINVAL;
    struct key *instkey = authority_for(id);
    if (!instkey)
        return -EPERM;
    auto *rka = static_cast<struct request_key_auth *>(instkey->payload.data);
    struct key *dest_keyring;
    if (long ret = get_instantiation_keyring(ringid, rka, &dest_keyring); ret < 0)
        return ret;
    long ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
    return ret;
}

static long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
    return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

static long keyctl_assume_authority(key_serial_t id)
{
    if (id < 0)
        return -EINVAL;
    if (id == 0)
        return keyctl_change_reqkey_auth(nullptr);
    struct key *authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    long ret = keyctl_change_reqkey_auth(authkey);
    if (ret == 0)
        ret = authkey->serial;
    key_put(authkey);
    return ret;
}

long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                unsigned long arg5)
{
    switch (option) {
    case KEYCTL_GET_KEYRING_ID:
        return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
    case KEYCTL_JOIN_SESSION_KEYRING:
        return keyctl_join_session_keyring(user_ptr<const char>(arg2));
    case KEYCTL_UPDATE:
        return keyctl_update_key((key_serial_t)arg2, user_ptr<const void>(arg3), arg4);
    case KEYCTL_REVOKE:
        return keyctl_revoke_key((key_serial_t)arg2);
    case KEYCTL_CHOWN:
        return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
    case KEYCTL_SETPERM:
        return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
    case KEYCTL_DESCRIBE:
        return keyctl_describe_key((key_serial_t)arg2, user_ptr<char>(arg3), arg4);
    case KEYCTL_CLEAR:
        return keyctl_keyring_clear((key_serial_t)arg2);
    case KEYCTL_LINK:
        return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
    case KEYCTL_UNLINK:
        return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
    case KEYCTL_SEARCH:
        return keyctl_keyring_search((key_serial_t)arg2, user_ptr<const char>(arg3),
                                     user_ptr<const char>(arg4), (key_serial_t)arg5);
    case KEYCTL_READ:
        return keyctl_read_key((key_serial_t)arg2, user_ptr<char>(arg3), arg4);
    case KEYCTL_INSTANTIATE:
        return keyctl_instantiate_key((key_serial_t)arg2, user_ptr<const void>(arg3), arg4,
                                      (key_serial_t)arg5);
    case KEYCTL_INSTANTIATE_IOV:
        return keyctl_instantiate_key_iov((key_serial_t)arg2, user_ptr<const struct iovec>(arg3),
                                          (unsigned)arg4, (key_serial_t)arg5);
    case KEYCTL_NEGATE:
        return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
    case KEYCTL_REJECT:
        return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4,
                                 (key_serial_t)arg5);
    case KEYCTL_SET_REQKEY_KEYRING:
        return keyctl_set_reqkey_keyring((int)arg2);
    case KEYCTL_SET_TIMEOUT:
        return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
    case KEYCTL_ASSUME_AUTHORITY:
        return keyctl_assume_authority((key_serial_t)arg2);
    case KEYCTL_GET_SECURITY:
        return keyctl_get_security((key_serial_t)arg2, user_ptr<char>(arg3), arg4);
    case KEYCTL_SESSION_TO_PARENT:
        return keyctl_session_to_parent();
    case KEYCTL_INVALIDATE:
        return keyctl_invalidate_key((key_serial_t)arg2);
    default:
        return -EOPNOTSUPP;
    }
}

} // extern "C"
