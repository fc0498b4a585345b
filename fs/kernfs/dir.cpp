// kernfs node tree: creation, sibling order, lookup, removal with
// deactivation, rename, references, directory reading, name lookup and
// dentry revalidation.
#include "kernfs-internal.h"
#include <tovra/kernel.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/readdir.h>
#include <tovra/libfs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/completion.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/timekeeping.h>

extern "C" {

// Keeps a tree of reference-counted nodes and shows it to the VFS as directories, files and links.
// Each directory orders its children in a red-black tree by hash, namespace tag and name, with
// kernfs_mutex guarding links and names. Creation goes through kernfs_new_node and kernfs_add_one;
// removal collects nodes under the mutex and drains and releases them after dropping it. A
// directory can have its files made late, so entry points that need its children call kernfs_fill
// before taking kernfs_mutex. Dentries and open directories hold node references, and revalidation
// compares a dentry with its node's present place.
DEFINE_MUTEX(kernfs_mutex);

} // extern "C"

namespace {

// A byte's share of the hash, h = (h + (c << 4) + (c >> 4)) * 11 with the
// byte sign-extended, multiplied by 11 and by 121 = 11 * 11: two bytes are
// then one step, h * 121 + first * 121 + second * 11.
struct name_hash_tables {
    u32 x11[256], x121[256];
};

constexpr name_hash_tables make_name_hash_tables()
{
    name_hash_tables t{};
    for (unsigned b = 0; b < 256; b++) {
        // Sign extension makes byte 0x80 count as 0xffffff80. For 'a' (97), f is 1552 + 6 = 1558,
        // giving 17138 in x11 and 188518 in x121.
        u32 c = (u32)(s32)(signed char)b;
        u32 f = (c << 4) + (c >> 4);
        t.x11[b] = f * 11;
        t.x121[b] = f * 121;
    }
    return t;
}

constexpr name_hash_tables name_hash = make_name_hash_tables();

} // namespace

extern "C" {

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    u32 h = 0;
    const unsigned char *p = (const unsigned char *)name;
    for (;; p += 2) {
        unsigned a = p[0];
        if (!a)
            break;
        unsigned b = p[1];
        // An odd length leaves one byte, which takes the single step h * 11.
        if (!b) {
            h = h * 11 + name_hash.x11[a];
            break;
        }
        // For "ab" this gives 188518 + 17314 = 205832, the same as two single steps: 1558 * 11 =
        // 17138, then (17138 + 1574) * 11.
        h = h * 121 + name_hash.x121[a] + name_hash.x11[b];
    }
    return kernfs_hash_finish(h, ns);
}

// Orders by hash first, then tag, then name. Insertion and lookup both descend by this order, and
// directory reading depends on the hash being the leading key, so a change here affects all three.
// The sign of the hash difference is right while two hashes lie less than 2^31 apart.
static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
                               const struct kernfs_node *kn)
{
    if (hash != kn->hash)
        return (int)(hash - kn->hash);
    if (ns != kn->ns)
        return (int)((u32)(unsigned long)ns - (u32)(unsigned long)kn->ns);
    return strcmp(name, kn->name);
}

// Under kernfs_mutex. -EEXIST when an equal sibling is there.
static int kernfs_link_sibling(struct kernfs_node *kn)
{
    // Needs the node's parent, hash, name and tag set beforehand. Keeping the address of the child
    // pointer lets the loop end at the very slot where the new node is linked.
    struct rb_node **node = &kn->parent->dir.children.rb_node;
    struct rb_node *parent = nullptr;

    while (*node) {
        struct kernfs_node *pos = rb_to_kn(*node);
        parent = *node;
        int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
        if (result < 0)
            node = &pos->rb.rb_left;
        else if (result > 0)
            node = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs++;
    return 0;
}

// Under kernfs_mutex.
static void kernfs_unlink_sibling(struct kernfs_node *kn)
{
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
}

static noinline void kernfs_set_parent_times(struct kernfs_node *parent)
{
    struct iattr *ia = &parent->iattr->ia_iattr;
    ia->ia_ctime = ia->ia_mtime = current_kernel_time();
}

// Out of line: the time's 8-byte-aligned frame is realigned here only, not
// in every caller that adds or removes a node.
static void kernfs_touch_parent(struct kernfs_node *parent)
{
    // A node without iattr has no stored times to update.
    if (parent->iattr)
        kernfs_set_parent_times(parent);
}

} // extern "C"

namespace {

// Fills run one at a time under kernfs_fill_mutex (taken before
// kernfs_mutex); kernfs_filling is the task running one, whose own
// additions to the directory must not wait for themselves. Removals stay
// out of it, as they drain active files whose own operations may fill or
// remove: a directory removed during its fill refuses the rest (-ENOENT).
DEFINE_MUTEX(kernfs_fill_mutex);
// Written only under kernfs_fill_mutex but read without it. That is enough for the comparison with
// current, since only the running task ever stores itself here.
struct task_struct *kernfs_filling;

// False for the filling task even on other directories, as it already holds kernfs_fill_mutex and
// would block on itself.
bool kernfs_fill_pending(const struct kernfs_node *kn)
{
    return kn && kernfs_type(kn) == KERNFS_DIR && READ_ONCE(kn->dir.fill) &&
           READ_ONCE(kernfs_filling) != current;
}

// Makes kn's files now if they are still to come.
void kernfs_fill(struct kernfs_node *kn)
{
    if (likely(!kernfs_fill_pending(kn)))
        return;
    mutex_guard g(&kernfs_fill_mutex);
    // Kept in a local because __kernfs_remove can clear dir.fill without holding the fill mutex.
    void (*fill)(struct kernfs_node *) = kn->dir.fill;
    // Looked at again under the mutex: another task may have finished the fill while this one
    // waited, or the directory may have been removed.
    if (!fill || (READ_ONCE(kn->flags) & KERNFS_REMOVED))
        return;
    WRITE_ONCE(kernfs_filling, current);
    fill(kn);
    // Cleared only once fill has returned. A task arriving during the fill still finds it pending
    // and waits on the mutex instead of seeing a half-made directory.
    WRITE_ONCE(kn->dir.fill, nullptr);
    WRITE_ONCE(kernfs_filling, nullptr);
}

} // namespace

extern "C" {

// Puts off making the directory's files. The first creation in it, lookup, removal by name, rename
// into it or read of it runs fill through kernfs_fill.
void kernfs_set_fill(struct kernfs_node *kn, void (*fill)(struct kernfs_node *kn))
{
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    WRITE_ONCE(kn->dir.fill, fill);
}
EXPORT_SYMBOL_GPL(kernfs_set_fill);

// Takes an active reference, which holds off the end of a file's removal until kernfs_put_active.
// NULL means the node is being or has been deactivated, and the owner's callbacks must not be
// entered.
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    int v = atomic_read(&kn->active);
    for (;;) {
        if (v < 0)
            return nullptr;
        // A compare-and-exchange and not a plain increment, so that the count cannot rise once the
        // bias has made it negative. On a lost race the value found is tested again.
        int old = atomic_cmpxchg(&kn->active, v, v + 1);
        if (old == v)
            return kn;
        v = old;
    }
}
EXPORT_SYMBOL_GPL(kernfs_get_active);

void kernfs_put_active(struct kernfs_node *kn)
{
    if (!kn)
        return;
    // The count equals the bare bias only when removal has begun and this was the last user. With
    // two users the count is bias + 2; the second put brings it to the bias and wakes the remover.
    if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS)
        complete(kn->u.completion);
}
EXPORT_SYMBOL_GPL(kernfs_put_active);

// After this returns, no owner callback runs on kn and none can start.
static void kernfs_deactivate(struct kernfs_node *kn)
{
    if (kernfs_type(kn) != KERNFS_FILE)
        return;
    DECLARE_COMPLETION_ONSTACK(wait);
    // Stored before the bias is added, because from that moment a put on another CPU may complete
    // it.
    kn->u.completion = &wait;
    // If the sum is exactly the bias there were no users, no put will signal, and waiting would
    // never end.
    if (atomic_add_return(KN_DEACTIVATED_BIAS, &kn->active) != KN_DEACTIVATED_BIAS)
        wait_for_completion(&wait);
}

void kernfs_get(struct kernfs_node *kn)
{
    if (!kn)
        return;
    WARN_ON(!atomic_read(&kn->count));
    atomic_inc(&kn->count);
}
EXPORT_SYMBOL_GPL(kernfs_get);

// Each node holds a reference on its parent, so freeing one may free the next. The loop climbs
// that chain without recursion: the last put of a file whose removed directory was kept only by
// that file frees both.
void kernfs_put(struct kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    // Fetched before the loop because it is found through the node, which is about to be freed,
    // and the inode number must go back to it.
    struct kernfs_root *root = kernfs_root(kn);
    for (;;) {
        struct kernfs_node *parent = kn->parent;
        WARN(!(kn->flags & KERNFS_REMOVED), "kernfs: free using entry: %s/%s\n",
             parent ? parent->name : "", kn->name);
        // Gives back the reference kernfs_create_link took on the target.
        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target_kn);
        if (!(kn->flags & KERNFS_STATIC_NAME))
            kfree((void *)kn->name);
        if (kn->iattr)
            kernfs_free_iattrs(kn->iattr);
        ida_simple_remove(&root->ino_ida, kn->ino);
        kmem_cache_free(kernfs_node_cache, kn);

        if (!parent) {
            // The root node went: the hierarchy is gone.
            ida_destroy(&root->ino_ida);
            kfree(root);
            return;
        }
        kn = parent;
        if (!atomic_dec_and_test(&kn->count))
            return;
    }
}
EXPORT_SYMBOL_GPL(kernfs_put);

// Writes the parents' part first by recursion and returns the length the full path needs, even
// when it does not fit. For "/a/bc" and a buffer of 4, the text ends as "/a/" and the result is 5.
// The root itself gives the empty string.
static size_t kernfs_path_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
    if (!kn->parent) {
        if (buflen)
            buf[0] = '\0';
        return 0;
    }
    size_t len = kernfs_path_locked(kn->parent, buf, buflen);
    len += strlcpy(buf + min(len, buflen), "/", buflen > len ? buflen - len : 0);
    len += strlcpy(buf + min(len, buflen), kn->name, buflen > len ? buflen - len : 0);
    return len;
}

// Returns buf whether or not the path was cut short; the length is not passed on.
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
    mutex_guard g(&kernfs_mutex);
    kernfs_path_locked(kn, buf, buflen);
    return buf;
}
EXPORT_SYMBOL_GPL(kernfs_path);

static struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name,
                                             umode_t mode, unsigned flags)
{
    const char *copy = name;
    if (!(flags & KERNFS_STATIC_NAME)) {
        copy = kstrdup(name, GFP_KERNEL);
        if (!copy)
            return nullptr;
    }
    auto *kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
    if (!kn)
        goto err_name;
    {
        // Numbers start at 1, so 0 is not handed out; the end value 0 means no upper limit.
        int ino = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
        if (ino < 0)
            goto err_node;
        kn->ino = (unsigned int)ino;
    }
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, 0);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = copy;
    kn->mode = mode;
    // A new node counts as removed until kernfs_add_one links it. This lets kernfs_put free a node
    // whose add was refused without the warning about freeing one in use.
    kn->flags = (unsigned short)(flags | KERNFS_REMOVED);
    return kn;

err_node:
    kmem_cache_free(kernfs_node_cache, kn);
err_name:
    if (!(flags & KERNFS_STATIC_NAME))
        kfree((void *)copy);
    return nullptr;
}

// Returns a node that is not yet linked but already holds a reference on its parent, which
// kernfs_put gives back. Must be called without kernfs_mutex, since a fill takes that mutex to add
// its files.
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
                                    unsigned flags)
{
    // Its name checked against the files still to come.
    kernfs_fill(parent);
    struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), name, mode, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

// Opens a section in which nodes are added or removed; kernfs_addrm_finish must close it, on
// failure too, because it is what unlocks kernfs_mutex.
void kernfs_addrm_start(struct kernfs_addrm_cxt *acxt)
{
    acxt->removed = nullptr;
    mutex_lock(&kernfs_mutex);
}

// A directory with namespaces needs a tag and one without must get none; either mismatch warns and
// fails.
static bool kernfs_ns_check(struct kernfs_node *parent, const char *name, const void *ns)
{
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != (ns != nullptr)) {
        WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
             parent->name, name);
        return false;
    }
    return true;
}

// Must run inside an addrm section. On failure the node stays unlinked and still belongs to the
// caller, who drops it with kernfs_put.
int kernfs_add_one(struct kernfs_addrm_cxt *acxt, struct kernfs_node *kn)
{
    struct kernfs_node *parent = kn->parent;
    if (!kernfs_ns_check(parent, kn->name, kn->ns))
        return -EINVAL;
    if (kernfs_type(parent) != KERNFS_DIR)
        return -EINVAL;
    // Tested under kernfs_mutex, so the parent cannot be removed between this test and the
    // linking.
    if (parent->flags & KERNFS_REMOVED)
        return -ENOENT;
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    if (int ret = kernfs_link_sibling(kn); ret)
        return ret;
    // A fill's files leave the directory's times as they were.
    if (READ_ONCE(kernfs_filling) != current)
        kernfs_touch_parent(parent);
    kn->flags &= (unsigned short)~KERNFS_REMOVED;
    return 0;
}

void kernfs_addrm_finish(struct kernfs_addrm_cxt *acxt)
{
    // Unlocked before draining: an active user may itself need kernfs_mutex to finish, and waiting
    // for it with the mutex held would deadlock.
    mutex_unlock(&kernfs_mutex);
    while (acxt->removed) {
        struct kernfs_node *kn = acxt->removed;
        BUG_ON(!(kn->flags & KERNFS_REMOVED));
        // The next node is read first, because kernfs_deactivate writes to kn->u and kernfs_put
        // may free kn.
        acxt->removed = kn->u.removed_list;
        kernfs_deactivate(kn);
        kernfs_unmap_bin_file(kn);
        // Drops the reference the node has had since its creation; others who still hold one keep
        // the memory alive.
        kernfs_put(kn);
    }
}

static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
    while (kernfs_type(pos) == KERNFS_DIR) {
        struct rb_node *rb = rb_first(&pos->dir.children);
        if (!rb)
            break;
        pos = rb_to_kn(rb);
    }
    return pos;
}

// Walks the subtree children first: NULL starts at the leftmost leaf, then come the next sibling's
// leftmost leaf or, without a sibling, the parent. It ends after root.
static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos,
                                                       struct kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    if (struct rb_node *rb = rb_next(&pos->rb))
        return kernfs_leftmost_descendant(rb_to_kn(rb));
    return pos->parent;
}

// Under the section's mutex.
static void __kernfs_remove(struct kernfs_addrm_cxt *acxt, struct kernfs_node *kn)
{
    if (!kn)
        return;
    pr_debug("kernfs %s: removing\n", kn->name);

    struct kernfs_node *next = kernfs_next_descendant_post(nullptr, kn);
    while (next) {
        struct kernfs_node *pos = next;
        // Worked out before pos is unlinked, as rb_next needs pos still in its tree.
        next = kernfs_next_descendant_post(pos, kn);
        // Passes over a node already taken out, so a second removal of the same node does not
        // queue it or drop its creation reference twice.
        if (pos->flags & KERNFS_REMOVED)
            continue;
        if (pos->parent) {
            kernfs_unlink_sibling(pos);
            kernfs_touch_parent(pos->parent);
        }
        pos->flags |= KERNFS_REMOVED;
        if (kernfs_type(pos) == KERNFS_DIR)
            pos->dir.fill = nullptr;
        // Pushed at the head, so the list runs against the walk: a directory d with files a and b
        // is visited as a, b, d and finished as d, b, a. The children's references keep d in
        // memory until they are released.
        pos->u.removed_list = acxt->removed;
        acxt->removed = pos;
    }
}

// The caller holds kernfs_mutex. The result carries no reference and may be used only while the
// mutex is held, unless the caller takes one.
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name,
                                   const void *ns)
{
    if (!kernfs_ns_check(parent, name, ns))
        return nullptr;
    if (kernfs_type(parent) != KERNFS_DIR)
        return nullptr;
    unsigned int hash = kernfs_name_hash(name, ns);
    struct rb_node *node = parent->dir.children.rb_node;
    while (node) {
        struct kernfs_node *kn = rb_to_kn(node);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
                                           const void *ns)
{
    kernfs_fill(parent);
    mutex_guard g(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    // Taken before the mutex is released, so a removal cannot free the node in between. A NULL
    // from the search passes through.
    kernfs_get(kn);
    return kn;
}
EXPORT_SYMBOL_GPL(kernfs_find_and_get_ns);

struct kernfs_root *kernfs_create_root(struct kernfs_dir_ops *kdops, void *priv)
{
    auto *root = (struct kernfs_root *)kzalloc(sizeof(struct kernfs_root), GFP_KERNEL);
    if (!root)
        return (struct kernfs_root *)ERR_PTR(-ENOMEM);
    ida_init(&root->ino_ida);
    struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | S_IRUGO | S_IXUGO, KERNFS_DIR);
    if (!kn) {
        ida_destroy(&root->ino_ida);
        kfree(root);
        return (struct kernfs_root *)ERR_PTR(-ENOMEM);
    }
    // The root has no parent and never goes through kernfs_add_one, so it is marked as in use
    // here.
    kn->flags &= (unsigned short)~KERNFS_REMOVED;
    kn->priv = priv;
    kn->dir.root = root;
    root->dir_ops = kdops;
    root->kn = kn;
    return root;
}

// The kernfs_root itself is freed by kernfs_put once the last node reference is gone, which may be
// later than this call.
void kernfs_destroy_root(struct kernfs_root *root)
{
    kernfs_remove(root->kn);
}

// On success the new node's first reference stands for its place in the tree and is dropped by
// removal, so the caller takes its own if it must outlive that. Failure is an ERR_PTR, with the
// node already released.
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name,
                                         umode_t mode, void *priv, const void *ns)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, (umode_t)(mode | S_IFDIR), KERNFS_DIR);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    // Not parent->dir.root: a parent that is no directory (refused by the
    // add) has no such field, and the release of the refused node returns
    // its inode number through this root.
    kn->dir.root = kernfs_root(parent);
    kn->ns = ns;
    kn->priv = priv;

    struct kernfs_addrm_cxt acxt;
    kernfs_addrm_start(&acxt);
    int rc = kernfs_add_one(&acxt, kn);
    kernfs_addrm_finish(&acxt);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
                                       struct kernfs_node *target)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, KERNFS_LINK);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    // The link takes its target's tag, so it is found in the same namespace as the target.
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    // Keeps the target in memory as long as the link exists, even if the target is removed from
    // the tree first.
    kernfs_get(target);

    struct kernfs_addrm_cxt acxt;
    kernfs_addrm_start(&acxt);
    int rc = kernfs_add_one(&acxt, kn);
    kernfs_addrm_finish(&acxt);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name,
                                         umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv,
                                         const void *ns, bool name_is_static,
                                         struct lock_class_key *key)
{
    unsigned flags = KERNFS_FILE;
    if (name_is_static)
        flags |= KERNFS_STATIC_NAME;
    // Type bits passed in mode are masked off, so the node is a regular file whatever the caller
    // gave.
    struct kernfs_node *kn =
        kernfs_new_node(parent, name, (umode_t)((mode & S_IALLUGO) | S_IFREG), flags);
    if (!kn)
        return (struct kernfs_node *)ERR_PTR(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;

    struct kernfs_addrm_cxt acxt;
    kernfs_addrm_start(&acxt);
    int rc = kernfs_add_one(&acxt, kn);
    kernfs_addrm_finish(&acxt);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (struct kernfs_node *)ERR_PTR(rc);
}

// Has to come before the first child: once the flag is set, lookups demand a tag, and children
// added without one could not be found.
void kernfs_enable_ns(struct kernfs_node *kn)
{
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR && kn->dir.children.rb_node);
    kn->flags |= KERNFS_NS;
}

void kernfs_remove(struct kernfs_node *kn)
{
    struct kernfs_addrm_cxt acxt;
    kernfs_addrm_start(&acxt);
    __kernfs_remove(&acxt, kn);
    kernfs_addrm_finish(&acxt);
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        WARN(1, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_fill(parent);
    struct kernfs_addrm_cxt acxt;
    kernfs_addrm_start(&acxt);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    if (kn)
        __kernfs_remove(&acxt, kn);
    kernfs_addrm_finish(&acxt);
    // The node may be freed by now; the pointer is only compared with NULL and not followed.
    return kn ? 0 : -ENOENT;
}

// A node counts as its own ancestor, so moving a directory into itself is refused as well.
static bool kernfs_is_ancestor(const struct kernfs_node *kn, const struct kernfs_node *of)
{
    for (; of; of = of->parent)
        if (of == kn)
            return true;
    return false;
}

// The checks and the one allocation come before the node is unlinked, so an error leaves the tree
// as it was. A rename to the same place, tag and name succeeds without doing anything.
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent,
                     const char *new_name, const void *new_ns)
{
    struct kernfs_node *old_parent;
    const char *old_name = nullptr;
    kernfs_fill(new_parent);
    {
        mutex_guard g(&kernfs_mutex);
        if ((kn->flags | new_parent->flags) & KERNFS_REMOVED)
            return -ENOENT;
        // A root cannot move; a directory cannot move below itself.
        if (!kn->parent || kernfs_type(new_parent) != KERNFS_DIR ||
            kernfs_is_ancestor(kn, new_parent))
            return -EINVAL;
        if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
            return 0;
        // As for an add: a node whose tag does not fit its new directory
        // would be linked where no lookup can find it.
        if (!kernfs_ns_check(new_parent, new_name, new_ns))
            return -EINVAL;
        if (kernfs_find_ns(new_parent, new_name, new_ns))
            return -EEXIST;

        if (strcmp(kn->name, new_name)) {
            const char *copy = kstrdup(new_name, GFP_KERNEL);
            if (!copy)
                return -ENOMEM;
            // A static name belongs to whoever made the node and is not freed. The flag is cleared
            // because the new name is an allocated copy that kernfs_put must free.
            if (kn->flags & KERNFS_STATIC_NAME)
                kn->flags &= (unsigned short)~KERNFS_STATIC_NAME;
            else
                old_name = kn->name;
            kn->name = copy;
        }

        // Unlinked while parent still names the old directory, since that directory's tree and
        // subdirs count are the ones to correct.
        kernfs_unlink_sibling(kn);
        kernfs_get(new_parent);
        old_parent = kn->parent;
        kn->ns = new_ns;
        kn->hash = kernfs_name_hash(kn->name, kn->ns);
        kn->parent = new_parent;
        // Cannot collide: the name and tag were checked free above.
        WARN_ON(kernfs_link_sibling(kn));
    }
    // Readers of the name hold kernfs_mutex, so the old copy is unused now.
    kfree((void *)old_name);
    // Gives back the reference the node held on its old parent. It waits until the mutex is
    // released, as it may free a whole chain of nodes.
    kernfs_put(old_parent);
    return 0;
}

} // extern "C"

// ---- Directory reading ---------------------------------------------------------

namespace {

// The first node whose hash is at or after the position.
struct kernfs_node *kernfs_dir_lower_bound(struct kernfs_node *parent, loff_t hash)
{
    struct kernfs_node *found = nullptr;
    struct rb_node *node = parent->dir.children.rb_node;
    while (node) {
        struct kernfs_node *kn = rb_to_kn(node);
        // Going left on equality finds the first of several equal hashes. With 10, 20, 20 and 35,
        // position 15 or 20 gives the first 20, and position 36 gives NULL.
        if ((loff_t)kn->hash >= hash) {
            found = kn;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    return found;
}

// Where a read at position hash goes on. `pos` is the node the read handled
// last (its reference is dropped here): while it is still in place the read
// goes on from it (*valid). Once it is gone the read goes on from the first
// node at or after the position; taking the nearest node of the descent
// instead could pass over its successor for good.
struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                   struct kernfs_node *pos, bool *valid)
{
    *valid = false;
    if (pos) {
        *valid = !(pos->flags & KERNFS_REMOVED) && pos->parent == parent &&
                 hash == (loff_t)pos->hash;
        // When *valid is set, pos may still be used after this put: it is linked, so its creation
        // reference remains, and kernfs_mutex keeps removal out.
        kernfs_put(pos);
        if (!*valid)
            pos = nullptr;
    }
    // Positions 0 and 1 belong to the dot entries, and INT_MAX marks a directory read to its end,
    // so neither starts a search.
    if (!pos && hash > 1 && hash < INT_MAX)
        pos = kernfs_dir_lower_bound(parent, hash);
    while (pos && pos->ns != ns)
        pos = rb_to_kn(rb_next(&pos->rb));
    return pos;
}

struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                        struct kernfs_node *pos)
{
    bool valid;
    pos = kernfs_dir_pos(ns, parent, hash, pos, &valid);
    // Steps on only from a node still in place. Otherwise kernfs_dir_pos has already picked the
    // node to go on with, and another step would skip it.
    if (pos && valid) {
        do
            pos = rb_to_kn(rb_next(&pos->rb));
        while (pos && pos->ns != ns);
    }
    return pos;
}

// Drops the node reference a partly finished read left in private_data; after a complete read it
// is NULL, which kernfs_put accepts.
int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
    kernfs_put((struct kernfs_node *)filp->private_data);
    return 0;
}

loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    mutex_guard g(&inode->i_mutex);
    return generic_file_llseek(file, offset, whence);
}

} // namespace

// Can stop at any entry and go on in a later call: the position is the entry's hash and
// private_data holds a reference to its node. kernfs_mutex is dropped around each dir_emit, so the
// place is worked out afresh after every entry.
extern "C" int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    auto *parent = (struct kernfs_node *)dentry->d_fsdata;

    if (!dir_emit_dots(file, ctx))
        return 0;

    kernfs_fill(parent);
    mutex_lock(&kernfs_mutex);
    // Without namespaces the tag is NULL, which matches children that have none.
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dentry->d_sb)->ns : nullptr;
    auto *pos = (struct kernfs_node *)file->private_data;
    bool valid;
    for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos, &valid); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        // A rename may free the name once the mutex is dropped.
        char name[NAME_MAX + 1];
        strlcpy(name, pos->name, sizeof(name));
        // The file type bits of the mode are the directory entry type: S_IFDIR, 0040000, gives 4
        // and S_IFREG, 0100000, gives 8.
        unsigned int type = (pos->mode >> 12) & 15;
        u64 ino = pos->ino;

        // Position and reference are saved before the mutex is dropped. If dir_emit then refuses
        // the entry, the next call finds this node still valid and offers it again.
        ctx->pos = pos->hash;
        file->private_data = pos;
        kernfs_get(pos);

        // dir_emit may copy to user memory and sleep on a page fault, which must not happen with
        // the tree locked.
        mutex_unlock(&kernfs_mutex);
        if (!dir_emit(ctx, name, (int)strlen(name), ino, type))
            return 0;
        mutex_lock(&kernfs_mutex);
    }
    mutex_unlock(&kernfs_mutex);
    file->private_data = nullptr;
    // Makes a further read find nothing, because kernfs_dir_pos does not search from INT_MAX.
    ctx->pos = INT_MAX;
    return 0;
}

// ---- Name lookup and revalidation -----------------------------------------------

namespace {

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
    // The check takes a mutex and may sleep, which an RCU walk does not allow; -ECHILD makes the
    // VFS try again with references held.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // A name found missing earlier may exist by now, so a negative dentry is looked up afresh.
    if (!dentry->d_inode)
        return 0;

    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    {
        mutex_guard g(&kernfs_mutex);
        // The dentry stands only if its node is still linked, has the same parent and name, and
        // carries this mount's tag where the parent uses tags. A rename through kernfs_rename_ns
        // thus shows up here, as it does not touch dentries.
        bool valid = !(kn->flags & KERNFS_REMOVED) &&
                     dentry->d_parent->d_fsdata == kn->parent &&
                     !strcmp((const char *)dentry->d_name.name, kn->name) &&
                     !(kn->parent && kernfs_ns_enabled(kn->parent) &&
                       kernfs_info(dentry->d_sb)->ns != kn->ns);
        if (valid)
            return 1;
    }
    // Something mounted on or below keeps the dentry.
    if (d_mountpoint(dentry) || have_submounts(dentry))
        return 1;
    return 0;
}

// Gives back the reference kernfs_iop_lookup stored in d_fsdata; a dentry that got no node has
// NULL there.
void kernfs_dop_release(struct dentry *dentry)
{
    kernfs_put((struct kernfs_node *)dentry->d_fsdata);
}

} // namespace

extern "C" {

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    auto *parent = (struct kernfs_node *)dentry->d_parent->d_fsdata;
    // Filled before the mutex is taken, as the fill adds its files under that same mutex.
    kernfs_fill(parent);
    mutex_guard g(&kernfs_mutex);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
    struct kernfs_node *kn = kernfs_find_ns(parent, (const char *)dentry->d_name.name, ns);
    if (!kn)
        return nullptr;
    kernfs_get(kn);
    // Stored before the inode is made: should that fail, kernfs_dop_release still finds the
    // reference and drops it.
    dentry->d_fsdata = kn;
    struct inode *inode = kernfs_get_inode(dir->i_sb, kn);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOMEM);
    return d_splice_alias(inode, dentry);
}

} // extern "C"

namespace {

// Leaves the work to the hierarchy's owner through dir_ops; nothing is added to the tree here.
// Without such an operation the answer is -EPERM, and the same goes for rmdir and rename.
int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    auto *parent = (struct kernfs_node *)dir->i_private;
    struct kernfs_dir_ops *ops = kernfs_root(parent)->dir_ops;
    if (!ops || !ops->mkdir)
        return -EPERM;
    return ops->mkdir(parent, (const char *)dentry->d_name.name, mode);
}

int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct kernfs_dir_ops *ops = kernfs_root(kn)->dir_ops;
    if (!ops || !ops->rmdir)
        return -EPERM;
    return ops->rmdir(kn);
}

// The callback gets the node, the new parent's node and the new name; it has to move the node
// itself, for which kernfs_rename_ns exists.
int kernfs_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                      struct dentry *new_dentry)
{
    auto *kn = (struct kernfs_node *)old_dentry->d_fsdata;
    auto *new_parent = (struct kernfs_node *)new_dir->i_private;
    struct kernfs_dir_ops *ops = kernfs_root(kn)->dir_ops;
    if (!ops || !ops->rename)
        return -EPERM;
    return ops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
}

} // namespace

extern "C" {

const struct dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

const struct inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

// iterate and release belong together: what kernfs_fop_readdir leaves in private_data is dropped
// by release, so replacing one means replacing the other.
const struct file_operations kernfs_dir_fops = {
    .llseek = kernfs_dir_fop_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

} // extern "C"
