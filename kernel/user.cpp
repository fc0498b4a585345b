// Per-user accounting records, one per kernel UID, found through a small
// hash. A record lives while credentials or other users reference it and
// leaves the hash when its count reaches 0.
//
// alloc_uid looks up, allocates outside the lock and looks again; free_uid
// takes the lock only for the last reference, so a lookup never revives a
// record being freed. "processes" follows the real user: a set*uid past
// RLIMIT_NPROC only marks the task for exec to refuse.
#include <tovra/cred.h>
#include <tovra/key.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/list.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

#define UIDHASH_BITS 7
#define UIDHASH_SZ   (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

struct hlist_head uidhash_table[UIDHASH_SZ];
DEFINE_SPINLOCK(uidhash_lock);
static struct kmem_cache *uid_cachep;

// Never freed: the initial credentials and every task of root hold it.
struct user_struct root_user = {
    .__count = { 1 },
    .processes = { 1 },
    .uid = GLOBAL_ROOT_UID,
};

static struct hlist_head *uidhashentry(kuid_t uid)
{
    uid_t v = __kuid_val(uid);
    return &uidhash_table[((v >> UIDHASH_BITS) + v) & UIDHASH_MASK];
}

// uidhash_lock held. A hit takes a reference.
static struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *head)
{
    lockdep_assert_held(&uidhash_lock);
    struct user_struct *user;
    hlist_for_each_entry(user, head, uidhash_node) {
        if (uid_eq(user->uid, uid)) {
            atomic_inc(&user->__count);
            return user;
        }
    }
    return nullptr;
}

static void free_user_record(struct user_struct *up)
{
    key_put(up->uid_keyring);
    key_put(up->session_keyring);
    kmem_cache_free(uid_cachep, up);
}

struct user_struct *find_user(kuid_t uid)
{
    spin_guard g(&uidhash_lock);
    return uid_hash_find(uid, uidhashentry(uid));
}

void free_uid(struct user_struct *up)
{
    if (!up)
        return;
    // The lock is taken only for the last reference: a lookup that finds
    // the record under the lock can never revive one being freed.
    if (!atomic_dec_and_lock(&up->__count, &uidhash_lock))
        return;
    // root_user is never freed: it holds a reference of its own for good.
    if (WARN_ON(up == &root_user)) {
        atomic_inc(&up->__count);
        spin_unlock(&uidhash_lock);
        return;
    }
    hlist_del_init(&up->uidhash_node);
    spin_unlock(&uidhash_lock);
    free_user_record(up);
}
EXPORT_SYMBOL_GPL(free_uid);

struct user_struct *alloc_uid(kuid_t uid)
{
    struct hlist_head *head = uidhashentry(uid);
    struct user_struct *up;
    {
        spin_guard g(&uidhash_lock);
        up = uid_hash_find(uid, head);
    }
    if (up)
        return up;

    struct user_struct *fresh = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
    if (!fresh)
        return nullptr;
    fresh->uid = uid;
    atomic_set(&fresh->__count, 1);

    // Another task may have added the same user meanwhile.
    {
        spin_guard g(&uidhash_lock);
        up = uid_hash_find(uid, head);
        if (!up) {
            hlist_add_head(&fresh->uidhash_node, head);
            return fresh;
        }
    }
    free_user_record(fresh);
    return up;
}

static int __init uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    for (int n = 0; n < UIDHASH_SZ; n++)
        INIT_HLIST_HEAD(uidhash_table + n);
    spin_guard g(&uidhash_lock);
    hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    return 0;
}
module_init(uid_cache_init);

} // extern "C"
