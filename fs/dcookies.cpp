// Directory cookies: each pins its path until the last registered user
// leaves. A cookie from user space is only compared with the table's
// entries, never followed.
#include <tovra/dcookies.h>
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/path.h>
#include <tovra/mount.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/string.h>
#include <tovra/errno.h>

extern "C" {

// Maps dentry addresses back to path names through a hash table that exists only while somebody is
// registered. The first registration creates the slab cache and the table; the last leave frees
// the entries and then both. In between, get_dcookie adds a dentry once and hands out its address,
// and the lookup call turns such an address into text. dcookie_mutex covers these steps, and a
// non-empty user list implies that cache and table are there.
struct dcookie_struct {
    struct path path;
    struct list_head hash_list;
};
static_assert(sizeof(struct dcookie_struct) == 16);

struct dcookie_user {
    struct list_head next;
};

// Guards the users, the table and the cache.
DEFINE_MUTEX(dcookie_mutex);
LIST_HEAD(dcookie_users);
static struct kmem_cache *dcookie_cache;
struct list_head *dcookie_hashtable;
// Must be a power of two, because dcookie_hash masks with hash_size - 1. A 4096-byte page of
// 8-byte list heads gives 512 buckets.
size_t hash_size;

static inline bool is_live(void)
{
    return !list_empty(&dcookie_users);
}

static inline unsigned long dcookie_value(struct dcookie_struct *dcs)
{
    return (unsigned long)dcs->path.dentry;
}

// Dentries are 64-byte aligned at least: the low bits say nothing.
static size_t dcookie_hash(unsigned long dcookie)
{
    // With 512 buckets, 0xc1234580 shifted by 6 is 0x3048d16, and its low nine bits select bucket
    // 0x116.
    return (dcookie >> 6) & (hash_size - 1);
}

static struct dcookie_struct *find_dcookie(unsigned long dcookie)
{
    struct list_head *list = dcookie_hashtable + dcookie_hash(dcookie);
    struct dcookie_struct *dcs;
    list_for_each_entry(dcs, list, hash_list)
        if (dcookie_value(dcs) == dcookie)
            return dcs;
    return nullptr;
}

static void hash_dcookie(struct dcookie_struct *dcs)
{
    list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
}

static struct dcookie_struct *alloc_dcookie(const struct path *path)
{
    auto *dcs = (struct dcookie_struct *)kmem_cache_alloc(dcookie_cache, GFP_KERNEL);
    if (!dcs)
        return nullptr;
    struct dentry *d = path->dentry;
    // d_flags is a shared word, so the read-modify-write needs d_lock; dcookie_mutex only orders
    // cookie code against itself.
    spin_lock(&d->d_lock);
    d->d_flags |= DCACHE_COOKIE;
    spin_unlock(&d->d_lock);
    dcs->path = *path;
    // The copy in the entry needs its own references to mount and dentry; free_dcookie drops them
    // with path_put.
    path_get(path);
    hash_dcookie(dcs);
    return dcs;
}

int get_dcookie(const struct path *path, unsigned long *cookie)
{
    mutex_guard g(&dcookie_mutex);
    // Without a user there is no table to insert into, so this test has to come before
    // alloc_dcookie.
    if (!is_live())
        return -EINVAL;
    if (path->dentry->d_flags & DCACHE_COOKIE) {
        // The entry is there: the flag is set and cleared with it.
        *cookie = (unsigned long)path->dentry;
        return 0;
    }
    if (!alloc_dcookie(path))
        return -ENOMEM;
    *cookie = (unsigned long)path->dentry;
    return 0;
}

long sys_lookup_dcookie(u64 cookie64, user_ptr<char> buf, size_t len)
{
    unsigned long cookie = (unsigned long)cookie64;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    long err = -EINVAL;
    mutex_lock(&dcookie_mutex);
    char *kbuf = nullptr;
    char *path;
    size_t pathlen;
    struct dcookie_struct *dcs;
    if (!is_live())
        goto out;
    dcs = find_dcookie(cookie);
    if (!dcs)
        goto out;
    err = -ENOMEM;
    kbuf = (char *)__get_free_page(GFP_KERNEL);
    if (!kbuf)
        goto out;
    // Built under the mutex: the entry and its references stay meanwhile.
    path = d_path(&dcs->path, kbuf, PAGE_SIZE);
    // From here on only the private page is used, so the copy to user space, which may fault and
    // sleep, runs without the mutex.
    mutex_unlock(&dcookie_mutex);
    if (IS_ERR(path)) {
        err = PTR_ERR(path);
        goto out_free;
    }
    err = -ERANGE;
    // d_path builds the name against the end of the page, so the distance to that end includes the
    // NUL: "/" starts at kbuf + 4094 and counts 2.
    pathlen = (size_t)(kbuf + PAGE_SIZE - path);
    if (pathlen <= len) {
        err = (long)pathlen;
        if (copy_to_user(buf, path, pathlen))
            err = -EFAULT;
    }
out_free:
    free_page((unsigned long)kbuf);
    return err;
out:
    mutex_unlock(&dcookie_mutex);
    return err;
}
extern "C" long SyS_lookup_dcookie(u64 cookie64, user_ptr<char> buf, size_t len)
    __attribute__((alias("sys_lookup_dcookie")));

static int dcookie_init(void)
{
    dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0,
                                      nullptr);
    if (!dcookie_cache)
        return -ENOMEM;
    dcookie_hashtable = (struct list_head *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!dcookie_hashtable) {
        // Undo the first half, so that a failed start leaves nothing behind and the next
        // registration can begin afresh.
        kmem_cache_destroy(dcookie_cache);
        dcookie_cache = nullptr;
        return -ENOMEM;
    }
    hash_size = PAGE_SIZE / sizeof(struct list_head);
    for (size_t i = 0; i < hash_size; i++)
        INIT_LIST_HEAD(dcookie_hashtable + i);
    return 0;
}

static void free_dcookie(struct dcookie_struct *dcs)
{
    struct dentry *d = dcs->path.dentry;
    spin_lock(&d->d_lock);
    // The flag goes before path_put, which may drop the last reference to the dentry; the entry
    // goes last because it holds the path being put.
    d->d_flags &= ~DCACHE_COOKIE;
    spin_unlock(&d->d_lock);
    path_put(&dcs->path);
    kmem_cache_free(dcookie_cache, dcs);
}

static void dcookie_exit(void)
{
    for (size_t i = 0; i < hash_size; i++) {
        struct list_head *list = dcookie_hashtable + i;
        struct dcookie_struct *dcs, *n;
        // The safe variant remembers the next entry, since the current one is freed inside the
        // loop.
        list_for_each_entry_safe(dcs, n, list, hash_list) {
            list_del(&dcs->hash_list);
            free_dcookie(dcs);
        }
    }
    kfree(dcookie_hashtable);
    dcookie_hashtable = nullptr;
    kmem_cache_destroy(dcookie_cache);
    dcookie_cache = nullptr;
}

struct dcookie_user *dcookie_register(void)
{
    auto *user = (struct dcookie_user *)kmalloc(sizeof(struct dcookie_user), GFP_KERNEL);
    if (!user)
        return nullptr;
    mutex_guard g(&dcookie_mutex);
    // Tables come first, list_add second: the list must not show a user while the table is
    // missing.
    if (!is_live() && dcookie_init()) {
        kfree(user);
        return nullptr;
    }
    list_add(&user->next, &dcookie_users);
    return user;
}

void dcookie_unregister(struct dcookie_user *user)
{
    mutex_guard g(&dcookie_mutex);
    list_del(&user->next);
    kfree(user);
    // Tested after list_del, so the list is empty exactly when the leaving user was the last.
    if (!is_live())
        dcookie_exit();
}

} // extern "C"
