// Key objects: allocation with serial numbers and per-user quotas, the life
// states (instantiated, negative, revoked, invalidated, expired), the type
// registry and permission checks. Keys are freed only by the collector.
#include "internal.h"
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/percpu-rwsem.h>
#include <tovra/printk.h>
#include <tovra/random.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/user_namespace.h>
#include <tovra/wait.h>

extern "C" {

struct rb_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);
// Readers share it: a requester holds its type while user space makes the
// key, and the helper's own calls look types up meanwhile.
struct percpu_rw_semaphore key_types_sem;
LIST_HEAD(key_types_list);

struct key_user root_key_user = {
    .node = {},
    .cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
    .lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
    .usage = ATOMIC_INIT(3),
    .nkeys = ATOMIC_INIT(2),
    .nikeys = ATOMIC_INIT(2),
    .uid = GLOBAL_ROOT_UID,
    .qnkeys = 0,
    .qnbytes = 0,
};

struct key_type key_type_dead = {
    .name = "dead",
};

} // extern "C"

namespace {

struct kmem_cache *key_jar;

// Charges one key and bytes to user unless overrun is allowed; -EDQUOT
// when either limit would be reached or the count would wrap.
int charge(struct key_user *user, unsigned bytes, bool check)
{
    spin_guard g(&user->lock);
    if (check) {
        int maxkeys = keys::maxkeys_for(user->uid);
        int maxbytes = keys::maxbytes_for(user->uid);
        if (user->qnkeys + 1 >= maxkeys || user->qnbytes + (long long)bytes >= maxbytes)
            return -EDQUOT;
    }
    user->qnkeys++;
    user->qnbytes += bytes;
    return 0;
}

void uncharge(struct key_user *user, unsigned bytes)
{
    spin_guard g(&user->lock);
    user->qnkeys--;
    user->qnbytes -= bytes;
}

// A fresh random serial of at least 3, made unique in the tree.
void key_alloc_serial(struct key *key)
{
    do {
        get_random_bytes(&key->serial, sizeof(key->serial));
        key->serial = (key_serial_t)((u32)key->serial >> 1);
    } while (key->serial < 3);

    spin_guard g(&key_serial_lock);
attempt_insertion:
    struct rb_node *parent = nullptr, **p = &key_serial_tree.rb_node;
    while (*p) {
        parent = *p;
        struct key *xkey = rb_entry(parent, struct key, serial_node);
        if (key->serial < xkey->serial)
            p = &(*p)->rb_left;
        else if (key->serial > xkey->serial)
            p = &(*p)->rb_right;
        else
            goto serial_exists;
    }
    rb_link_node(&key->serial_node, parent, p);
    rb_insert_color(&key->serial_node, &key_serial_tree);
    return;

serial_exists:
    // Walk forward from the taken number to the first gap; the step past
    // the largest serial wraps in unsigned arithmetic, not by overflow.
    for (;;) {
        key->serial = (key_serial_t)((u32)key->serial + 1);
        if (key->serial < 3) {
            key->serial = 3;
            goto attempt_insertion;
        }
        parent = rb_next(parent);
        if (!parent)
            goto attempt_insertion;
        struct key *xkey = rb_entry(parent, struct key, serial_node);
        if (key->serial < xkey->serial)
            goto attempt_insertion;
    }
}

void mark_key_instantiated(struct key *key, int reject_error)
{
    atomic_inc(&key->user->nikeys);
    if (reject_error < 0) {
        key->type_data.reject_error = -reject_error;
        set_bit(KEY_FLAG_NEGATIVE, &key->flags);
    }
    smp_wmb();
    set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
}

} // namespace

namespace keys {

time_t now()
{
    return (time_t)get_seconds();
}

int maxkeys_for(kuid_t uid)
{
    return uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxkeys : key_quota_maxkeys;
}

int maxbytes_for(kuid_t uid)
{
    return uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxbytes : key_quota_maxbytes;
}

} // namespace keys

extern "C" {

struct key_user *key_user_lookup(kuid_t uid)
{
    struct key_user *candidate = nullptr;
    for (;;) {
        {
            spin_guard g(&key_user_lock);
            struct rb_node *parent = nullptr, **p = &key_user_tree.rb_node;
            while (*p) {
                parent = *p;
                struct key_user *user = rb_entry(parent, struct key_user, node);
                if (uid_lt(uid, user->uid)) {
                    p = &(*p)->rb_left;
                } else if (uid_gt(uid, user->uid)) {
                    p = &(*p)->rb_right;
                } else {
                    atomic_inc(&user->usage);
                    kfree(candidate);
                    return user;
                }
            }
            if (candidate) {
                rb_link_node(&candidate->node, parent, p);
                rb_insert_color(&candidate->node, &key_user_tree);
                return candidate;
            }
        }
        // Allocated unlocked; the lookup runs again before it is inserted.
        candidate = static_cast<struct key_user *>(kzalloc(sizeof(struct key_user), GFP_KERNEL));
        if (!candidate)
            return nullptr;
        atomic_set(&candidate->usage, 1);
        mutex_init(&candidate->cons_lock);
        spin_lock_init(&candidate->lock);
        candidate->uid = uid;
    }
}

void key_user_put(struct key_user *user)
{
    if (!user)
        return;
    // The last reference is dropped under the tree's lock, so a lookup
    // never finds a record being freed.
    spin_lock(&key_user_lock);
    if (atomic_dec_and_test(&user->usage)) {
        rb_erase(&user->node, &key_user_tree);
        spin_unlock(&key_user_lock);
        kfree(user);
        return;
    }
    spin_unlock(&key_user_lock);
}

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
                      const struct cred *cred, key_perm_t perm, unsigned long flags)
{
    if (!desc || !*desc)
        return static_cast<struct key *>(ERR_PTR(-EINVAL));
    if (type->vet_description) {
        if (int ret = type->vet_description(desc); ret < 0)
            return static_cast<struct key *>(ERR_PTR(ret));
    }
    size_t desclen = strlen(desc);
    // Descriptions are copied with a limit of a page by the system calls;
    // the charge must fit the 16-bit field too.
    if (desclen > 4096)
        return static_cast<struct key *>(ERR_PTR(-EINVAL));
    unsigned quotalen = (unsigned)(desclen + 1 + type->def_datalen);

    struct key_user *user = key_user_lookup(uid);
    if (!user)
        return static_cast<struct key *>(ERR_PTR(-ENOMEM));
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        if (int ret = charge(user, quotalen, !(flags & KEY_ALLOC_QUOTA_OVERRUN)); ret) {
            key_user_put(user);
            return static_cast<struct key *>(ERR_PTR(ret));
        }
    }

    auto *key = static_cast<struct key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    char *description = key ? static_cast<char *>(kmemdup(desc, desclen + 1, GFP_KERNEL)) : nullptr;
    if (!description) {
        if (key)
            kmem_cache_free(key_jar, key);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
            uncharge(user, quotalen);
        key_user_put(user);
        return static_cast<struct key *>(ERR_PTR(-ENOMEM));
    }
    atomic_set(&key->usage, 1);
    init_rwsem(&key->sem);
    key->index_key.type = type;
    key->index_key.description = description;
    key->index_key.desc_len = desclen;
    key->user = user;
    key->quotalen = (unsigned short)quotalen;
    key->datalen = (unsigned short)type->def_datalen;
    key->uid = uid;
    key->gid = gid;
    key->perm = perm;
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
        key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_TRUSTED)
        key->flags |= 1UL << KEY_FLAG_TRUSTED;

    if (int ret = security_key_alloc(key, cred, flags); ret < 0) {
        kfree(description);
        kmem_cache_free(key_jar, key);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
            uncharge(user, quotalen);
        key_user_put(user);
        return static_cast<struct key *>(ERR_PTR(ret));
    }
    atomic_inc(&user->nkeys);
    key_alloc_serial(key);
    return key;
}
EXPORT_SYMBOL(key_alloc);

int key_payload_reserve(struct key *key, size_t datalen)
{
    if (datalen > 0xffff)
        return -EDQUOT;
    int delta = (int)datalen - key->datalen;
    if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
        struct key_user *user = key->user;
        spin_guard g(&user->lock);
        int maxbytes = keys::maxbytes_for(key->uid);
        if (delta > 0 && ((long long)user->qnbytes + delta >= maxbytes ||
                          key->quotalen + delta > 0xffff))
            return -EDQUOT;
        user->qnbytes += delta;
        key->quotalen = (unsigned short)(key->quotalen + delta);
    }
    key->datalen = (unsigned short)datalen;
    return 0;
}
EXPORT_SYMBOL(key_payload_reserve);

// Under key_construction_mutex's protection (taken here). The link into
// keyring was prepared by the caller.
static int __key_instantiate_and_link(struct key *key, struct key_preparsed_payload *prep,
                                      struct key *keyring, struct key *authkey,
                                      struct assoc_array_edit **_edit)
{
    int ret = -EBUSY;
    bool awaken = false;
    {
        mutex_guard g(&key_construction_mutex);
        if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
            ret = key->type->instantiate(key, prep);
            if (ret == 0) {
                mark_key_instantiated(key, 0);
                if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
                    awaken = true;
                if (keyring)
                    __key_link(key, _edit);
                if (authkey)
                    key_revoke(authkey);
            }
        }
    }
    if (awaken)
        wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
    return ret;
}

int key_instantiate_and_link(struct key *key, const void *data, size_t datalen,
                             struct key *keyring, struct key *authkey)
{
    struct key_preparsed_payload prep = {};
    prep.data = data;
    prep.datalen = datalen;
    prep.quotalen = key->type->def_datalen;
    if (key->type->preparse) {
        if (int ret = key->type->preparse(&prep); ret < 0)
            return ret;
    }
    struct assoc_array_edit *edit = nullptr;
    int ret = 0;
    // A link that could not begin holds no locks to end.
    bool linking = false;
    if (keyring) {
        ret = __key_link_begin(keyring, &key->index_key, &edit);
        linking = ret == 0;
        if (linking)
            ret = __key_link_check_live_key(keyring, key);
    }
    if (ret == 0)
        ret = __key_instantiate_and_link(key, &prep, keyring, authkey, &edit);
    if (linking)
        __key_link_end(keyring, &key->index_key, edit);
    if (key->type->preparse && key->type->free_preparse)
        key->type->free_preparse(&prep);
    return ret;
}
EXPORT_SYMBOL(key_instantiate_and_link);

int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey)
{
    struct assoc_array_edit *edit = nullptr;
    int link_ret = 0;
    bool linking = false;
    if (keyring) {
        link_ret = __key_link_begin(keyring, &key->index_key, &edit);
        linking = link_ret == 0;
        if (linking)
            link_ret = __key_link_check_live_key(keyring, key);
    }
    int ret = -EBUSY;
    bool awaken = false;
    {
        mutex_guard g(&key_construction_mutex);
        if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
            mark_key_instantiated(key, -(int)error);
            key->expiry = expiry_after(keys::now(), timeout);
            key_schedule_gc(expiry_after(key->expiry, (unsigned)key_gc_delay));
            if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
                awaken = true;
            ret = 0;
            if (keyring && link_ret == 0)
                __key_link(key, &edit);
            if (authkey)
                key_revoke(authkey);
        }
    }
    if (linking)
        __key_link_end(keyring, &key->index_key, edit);
    if (awaken)
        wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
    return ret == 0 ? link_ret : ret;
}
EXPORT_SYMBOL(key_reject_and_link);

void key_put(struct key *key)
{
    if (key && atomic_dec_and_test(&key->usage))
        schedule_work(&key_gc_work);
}
EXPORT_SYMBOL(key_put);

struct key *key_lookup(key_serial_t id)
{
    spin_guard g(&key_serial_lock);
    struct rb_node *n = key_serial_tree.rb_node;
    while (n) {
        struct key *key = rb_entry(n, struct key, serial_node);
        if (id < key->serial) {
            n = n->rb_left;
        } else if (id > key->serial) {
            n = n->rb_right;
        } else {
            // A key whose last reference went waits for the collector.
            if (atomic_read(&key->usage) == 0)
                break;
            __key_get(key);
            return key;
        }
    }
    return static_cast<struct key *>(ERR_PTR(-ENOKEY));
}

int register_key_type(struct key_type *ktype)
{
    percpu_down_write(&key_types_sem);
    int ret = -EEXIST;
    struct key_type *p;
    bool exists = false;
    list_for_each_entry(p, &key_types_list, link) {
        if (strcmp(p->name, ktype->name) == 0) {
            exists = true;
            break;
        }
    }
    if (!exists) {
        list_add(&ktype->link, &key_types_list);
        pr_notice("Key type %s registered\n", ktype->name);
        ret = 0;
    }
    percpu_up_write(&key_types_sem);
    return ret;
}
EXPORT_SYMBOL(register_key_type);

void unregister_key_type(struct key_type *ktype)
{
    percpu_down_write(&key_types_sem);
    list_del_init(&ktype->link);
    percpu_up_write(&key_types_sem);
    // Off the list, the type is found by no new lookup: holding it for
    // reading keeps out only the writers, as a downgrade would.
    percpu_down_read(&key_types_sem);
    key_gc_keytype(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    percpu_up_read(&key_types_sem);
}
EXPORT_SYMBOL(unregister_key_type);

struct key_type *key_type_lookup(const char *type)
{
    percpu_down_read(&key_types_sem);
    struct key_type *ktype;
    list_for_each_entry(ktype, &key_types_list, link) {
        if (strcmp(ktype->name, type) == 0)
            return ktype;
    }
    percpu_up_read(&key_types_sem);
    return static_cast<struct key_type *>(ERR_PTR(-ENOKEY));
}

void key_type_put(struct key_type *ktype)
{
    percpu_up_read(&key_types_sem);
}

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
    struct key *key = key_ref_to_ptr(key_ref);
    if (int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE); ret < 0)
        return ret;
    if (!key->type->update)
        return -EOPNOTSUPP;
    struct key_preparsed_payload prep = {};
    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = key->type->def_datalen;
    if (key->type->preparse) {
        if (int ret = key->type->preparse(&prep); ret < 0)
            return ret;
    }
    int ret;
    {
        down_write(&key->sem);
        ret = key->type->update(key, &prep);
        if (ret == 0)
            clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
        up_write(&key->sem);
    }
    if (key->type->preparse && key->type->free_preparse)
        key->type->free_preparse(&prep);
    return ret;
}
EXPORT_SYMBOL(key_update);

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                               const void *payload, size_t plen, key_perm_t perm,
                               unsigned long flags)
{
    struct keyring_index_key index_key = {};
    index_key.type = key_type_lookup(type);
    if (IS_ERR(index_key.type))
        return (key_ref_t)ERR_PTR(-ENODEV);
    struct key *keyring = key_ref_to_ptr(keyring_ref);
    struct key_preparsed_payload prep = {};
    struct assoc_array_edit *edit = nullptr;
    key_ref_t key_ref = (key_ref_t)ERR_PTR(-EINVAL);
    struct key *key;
    int ret;

    if (!index_key.type->match || !index_key.type->instantiate ||
        (!description && !index_key.type->preparse))
        goto error_put_type;
    key_ref = (key_ref_t)ERR_PTR(-ENOTDIR);
    if (keyring->type != &key_type_keyring)
        goto error_put_type;

    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = index_key.type->def_datalen;
    prep.trusted = flags & KEY_ALLOC_TRUSTED;
    if (index_key.type->preparse) {
        ret = index_key.type->preparse(&prep);
        if (ret < 0) {
            key_ref = (key_ref_t)ERR_PTR(ret);
            goto error_free_prep;
        }
        if (!description)
            description = prep.description;
    }
    key_ref = (key_ref_t)ERR_PTR(-EINVAL);
    if (!description)
        goto error_free_prep;
    index_key.description = description;
    keys::key_set_index_key(&index_key);

    key_ref = (key_ref_t)ERR_PTR(-EPERM);
    if (!prep.trusted && test_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags))
        goto error_free_prep;
    flags |= prep.trusted ? KEY_ALLOC_TRUSTED : 0;

    ret = __key_link_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        key_ref = (key_ref_t)ERR_PTR(ret);
        goto error_free_prep;
    }
    ret = key_task_permission(keyring_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0) {
        key_ref = (key_ref_t)ERR_PTR(ret);
        goto error_link_end;
    }

    if (index_key.type->update) {
        key_ref = find_key_to_update(keyring_ref, &index_key);
        if (key_ref)
            goto found_matching_key;
    }

    if (perm == (key_perm_t)-1) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
        perm |= KEY_USR_VIEW;
        if (index_key.type->read)
            perm |= KEY_POS_READ;
        if (index_key.type == &key_type_keyring || index_key.type->update)
            perm |= KEY_POS_WRITE;
    }

    key = key_alloc(index_key.type, index_key.description, current_fsuid(), current_fsgid(),
                    current_cred(), perm, flags);
    if (IS_ERR(key)) {
        key_ref = (key_ref_t)ERR_CAST(key);
        goto error_link_end;
    }
    ret = __key_instantiate_and_link(key, &prep, keyring, nullptr, &edit);
    if (ret < 0) {
        key_put(key);
        key_ref = (key_ref_t)ERR_PTR(ret);
        goto error_link_end;
    }
    key_ref = make_key_ref(key, is_key_possessed(keyring_ref));

error_link_end:
    __key_link_end(keyring, &index_key, edit);
error_free_prep:
    if (index_key.type->preparse && index_key.type->free_preparse)
        index_key.type->free_preparse(&prep);
error_put_type:
    key_type_put(index_key.type);
    return key_ref;

found_matching_key:
    // An update of the existing key instead of a new one.
    __key_link_end(keyring, &index_key, edit);
    edit = nullptr;
    {
        struct key *existing = key_ref_to_ptr(key_ref);
        ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
        if (ret == 0 && !existing->type->update)
            ret = -EEXIST;
        if (ret == 0) {
            down_write(&existing->sem);
            ret = existing->type->update(existing, &prep);
            if (ret == 0)
                clear_bit(KEY_FLAG_NEGATIVE, &existing->flags);
            up_write(&existing->sem);
        }
        if (ret < 0) {
            key_ref_put(key_ref);
            key_ref = (key_ref_t)ERR_PTR(ret);
        }
    }
    goto error_free_prep;
}
EXPORT_SYMBOL(key_create_or_update);

void key_revoke(struct key *key)
{
    down_write_nested(&key->sem, 1);
    if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->type->revoke)
        key->type->revoke(key);
    time_t now = keys::now();
    if (key->expiry == 0 || key->expiry > now) {
        key->revoked_at = now;
        key_schedule_gc(expiry_after(now, (unsigned)key_gc_delay));
    }
    up_write(&key->sem);
}
EXPORT_SYMBOL(key_revoke);

void key_invalidate(struct key *key)
{
    if (!test_bit(KEY_FLAG_INVALIDATED, &key->flags)) {
        down_write_nested(&key->sem, 1);
        if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
            key_schedule_gc_links();
        up_write(&key->sem);
    }
}
EXPORT_SYMBOL(key_invalidate);

void key_set_timeout(struct key *key, unsigned timeout)
{
    time_t expiry = 0;
    down_write(&key->sem);
    if (timeout > 0)
        expiry = expiry_after(keys::now(), timeout);
    key->expiry = expiry;
    if (expiry)
        key_schedule_gc(expiry_after(expiry, (unsigned)key_gc_delay));
    up_write(&key->sem);
}
EXPORT_SYMBOL(key_set_timeout);

int key_validate(const struct key *key)
{
    unsigned long flags = READ_ONCE(key->flags);
    if (flags & (1UL << KEY_FLAG_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
        return -EKEYREVOKED;
    if (key->expiry && keys::now() >= key->expiry)
        return -EKEYEXPIRED;
    return 0;
}
EXPORT_SYMBOL(key_validate);

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
    struct key *key = key_ref_to_ptr(key_ref);
    key_perm_t kperm;
    if (uid_eq(key->uid, cred->fsuid)) {
        kperm = key->perm >> 16;
    } else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL) &&
               (gid_eq(key->gid, cred->fsgid) ||
                groups_search(cred->group_info, key->gid))) {
        kperm = key->perm >> 8;
    } else {
        kperm = key->perm;
    }
    if (is_key_possessed(key_ref))
        kperm |= key->perm >> 24;
    kperm &= KEY_NEED_ALL;
    if ((perm & KEY_NEED_ALL & ~kperm) != 0)
        return -EACCES;
    return security_key_permission(key_ref, cred, perm);
}
EXPORT_SYMBOL(key_task_permission);

// Before the hook layer starts, from the start-up sequence.
void __init key_init(void)
{
    key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0,
                                SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (percpu_init_rwsem(&key_types_sem))
        panic("Cannot set up the key type semaphore\n");
    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);
    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

} // extern "C"

// For the collector: the last step of a key's life.
void key_free_for_gc(struct key *key)
{
    security_key_free(key);
    if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags))
        uncharge(key->user, key->quotalen);
    atomic_dec(&key->user->nkeys);
    if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
        atomic_dec(&key->user->nikeys);
    key_user_put(key->user);
    if (key->type->destroy)
        key->type->destroy(key);
    kfree(key->description);
    kmem_cache_free(key_jar, key);
}
