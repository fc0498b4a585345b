// Audit tree watches: a rule's tree of directories under one path, kept as
// chunks (notification marks of their own group) on the root inode of every
// mount under that path. A chunk lists the trees that own it; a system call
// collects the chunks on the way from each name it looks up to the root, and
// a tree rule matches when one of them belongs to its tree.
//
// A chunk's owner array never changes size: adding or removing an owner
// replaces the chunk by a new one with a new mark on the same inode, so that
// system calls can find chunks under RCU alone.
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/kthread.h>
#include <tovra/fs.h>
#include <tovra/fs_inode.h>
#include <tovra/dcache.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/fsnotify_backend.h>

// Set in a slot's index while a tagging or trimming pass has not confirmed it.
static constexpr unsigned SLOT_MARKED = 1u << 31;

struct audit_tree {
    atomic_t count;
    int goner;                      // dying: no new chunks, pruned soon
    struct audit_chunk *root;       // the chunk on the tree's own root inode
    struct list_head chunks;        // the slots owned, through node.list
    struct list_head rules;         // through each rule's rlist
    struct list_head list;          // tree_list, prune_list or a call's killed trees
    struct list_head same_root;     // in the root chunk's trees
    struct rcu_head head;
    char pathname[];
};

// One owner slot of a chunk.
struct audit_node {
    struct list_head list;          // in the owner's chunks
    struct audit_tree *owner;       // referenced; none after a failed shrink
    unsigned index;                 // own position, SLOT_MARKED
};

struct audit_chunk {
    struct list_head hash;          // in chunk_hash_heads, read under RCU
    struct fsnotify_mark mark;
    struct list_head trees;         // the trees rooted here, through same_root
    int dead;
    int count;
    atomic_long_t refs;             // its own, plus one per system call holding it
    struct rcu_head head;
    struct audit_node owners[];
};

extern "C" {

// All live trees, and the dead ones waiting for the prune thread (oldest
// first); both under audit_filter_mutex. Every walker of tree_list also holds
// audit_cmd_mutex, so the walk cursors left in it meet no other walker.
LIST_HEAD(tree_list);
LIST_HEAD(prune_list);
struct fsnotify_group *audit_tree_group;

static constexpr unsigned HASH_SIZE = 128;
// Chunks by inode; written under hash_lock, read under RCU.
struct list_head chunk_hash_heads[HASH_SIZE];
// Guards chunks' owners and trees, trees' roots and chunks, and the hash.
static spinlock_t hash_lock __local_c_name(hash_lock) = __SPIN_LOCK_UNLOCKED(hash_lock);

// ---- Trees ----

static struct audit_tree *alloc_tree(const char *s)
{
    size_t sz = strlen(s) + 1;
    auto *tree = (struct audit_tree *)kmalloc(sizeof(struct audit_tree) + sz, GFP_KERNEL);
    if (!tree)
        return nullptr;
    atomic_set(&tree->count, 1);
    tree->goner = 0;
    tree->root = nullptr;
    INIT_LIST_HEAD(&tree->chunks);
    INIT_LIST_HEAD(&tree->rules);
    INIT_LIST_HEAD(&tree->list);
    INIT_LIST_HEAD(&tree->same_root);
    memcpy(tree->pathname, s, sz);
    return tree;
}

static void get_tree(struct audit_tree *tree)
{
    atomic_inc(&tree->count);
}

static void free_tree_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct audit_tree, head));
}

// System calls may still hold chunks naming the tree: freed after a grace period.
static void put_tree(struct audit_tree *tree)
{
    if (atomic_dec_and_test(&tree->count))
        call_rcu(&tree->head, free_tree_rcu);
}

const char *audit_tree_path(struct audit_tree *tree)
{
    return tree->pathname;
}

void audit_put_tree(struct audit_tree *tree)
{
    put_tree(tree);
}

// ---- Chunks ----

static void free_chunk(struct audit_chunk *chunk)
{
    for (int i = 0; i < chunk->count; i++)
        if (chunk->owners[i].owner)
            put_tree(chunk->owners[i].owner);
    kfree(chunk);
}

void audit_put_chunk(struct audit_chunk *chunk)
{
    if (atomic_dec_and_test(&chunk->refs))
        free_chunk(chunk);
}

static void put_chunk_rcu(struct rcu_head *head)
{
    audit_put_chunk(container_of(head, struct audit_chunk, head));
}

// The mark's last reference: lookups under RCU may still be walking to it.
static void audit_tree_destroy_watch(struct fsnotify_mark *entry)
{
    auto *chunk = container_of(entry, struct audit_chunk, mark);
    call_rcu(&chunk->head, put_chunk_rcu);
}

static struct audit_chunk *alloc_chunk(int count)
{
    size_t size = sizeof(struct audit_chunk) + (size_t)count * sizeof(struct audit_node);
    auto *chunk = (struct audit_chunk *)kzalloc(size, GFP_KERNEL);
    if (!chunk)
        return nullptr;
    INIT_LIST_HEAD(&chunk->hash);
    INIT_LIST_HEAD(&chunk->trees);
    chunk->count = count;
    atomic_set(&chunk->refs, 1);
    for (int i = 0; i < count; i++) {
        INIT_LIST_HEAD(&chunk->owners[i].list);
        chunk->owners[i].index = (unsigned)i;
    }
    fsnotify_init_mark(&chunk->mark, audit_tree_destroy_watch);
    // A mask that no event carries: it pins the inode, so that a pruned
    // dentry does not take the chunk with it.
    chunk->mark.mask = FSN_IGNORED;
    return chunk;
}

// A chunk that never got a mark on an inode: freed like any other.
static void drop_unused_chunk(struct audit_chunk *chunk)
{
    fsnotify_put_mark(&chunk->mark);
}

static struct list_head *chunk_hash(const struct inode *inode)
{
    unsigned long n = (unsigned long)inode / 64;
    return chunk_hash_heads + n % HASH_SIZE;
}

// hash_lock held; the chunk's mark is attached.
static void insert_hash(struct audit_chunk *chunk)
{
    struct inode *inode = chunk->mark.i.inode;
    if (WARN_ON(!inode))
        return;
    list_add_rcu(&chunk->hash, chunk_hash(inode));
}

// Under RCU.
struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
    struct list_head *list = chunk_hash(inode);
    struct audit_chunk *p;
    list_for_each_entry_rcu(p, list, hash) {
        // A chunk on its way out may have dropped its last reference.
        if (READ_ONCE(p->mark.i.inode) == inode && atomic_inc_not_zero(&p->refs))
            return p;
    }
    return nullptr;
}

int audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree)
{
    for (int n = 0; n < chunk->count; n++)
        if (READ_ONCE(chunk->owners[n].owner) == tree)
            return 1;
    return 0;
}

static struct audit_chunk *find_chunk(struct audit_node *p)
{
    p -= p->index & ~SLOT_MARKED;
    return (struct audit_chunk *)((char *)p - offsetof(struct audit_chunk, owners));
}

// A new mark of the tree group on the inode of old, for chunk. Called with
// the group's mark_mutex held, which keeps old's mark from being destroyed.
static int add_mark_beside_locked(struct audit_chunk *chunk, struct fsnotify_mark *old)
{
    chunk->mark.mask = old->mask;
    return fsnotify_add_mark_locked(&chunk->mark, audit_tree_group, old->i.inode, nullptr, 1);
}

static bool mark_attached_locked(struct fsnotify_mark *mark)
{
    return (mark->flags & MARK_FLAG_ALIVE) && mark->i.inode;
}

// hash_lock held: repoints every tree rooted at chunk, after a replacement.
static void repoint_roots(struct audit_chunk *chunk)
{
    struct audit_tree *owner;
    list_for_each_entry(owner, &chunk->trees, same_root)
        owner->root = chunk;
}

// Removes the slot p from its chunk. Called with hash_lock held, which it
// drops and retakes; p has left its tree's chunks when it returns, so that
// loops over a tree's slots always end.
static void untag_chunk(struct audit_node *p)
{
    struct audit_chunk *chunk = find_chunk(p);
    struct fsnotify_mark *entry = &chunk->mark;
    struct audit_chunk *new_chunk = nullptr;
    int size = chunk->count - 1;

    fsnotify_get_mark(entry);
    spin_unlock(&hash_lock);
    if (size)
        new_chunk = alloc_chunk(size);

    mutex_lock(&audit_tree_group->mark_mutex);
    struct audit_tree *owner = p->owner;
    if (chunk->dead || !mark_attached_locked(entry)) {
        // Replaced or evicted meanwhile; an eviction still running unlinks
        // the slots too.
        spin_lock(&hash_lock);
        list_del_init(&p->list);
        spin_unlock(&hash_lock);
        mutex_unlock(&audit_tree_group->mark_mutex);
        if (new_chunk)
            drop_unused_chunk(new_chunk);
        goto out;
    }

    if (!size) {
        chunk->dead = 1;
        spin_lock(&hash_lock);
        list_del_init(&chunk->trees);
        if (owner && owner->root == chunk)
            owner->root = nullptr;
        list_del_init(&p->list);
        list_del_rcu(&chunk->hash);
        spin_unlock(&hash_lock);
        mutex_unlock(&audit_tree_group->mark_mutex);
        fsnotify_destroy_mark(entry, audit_tree_group);
        goto out;
    }

    if (!new_chunk)
        goto fallback;
    if (add_mark_beside_locked(new_chunk, entry)) {
        drop_unused_chunk(new_chunk);
        goto fallback;
    }

    chunk->dead = 1;
    spin_lock(&hash_lock);
    list_replace_init(&chunk->trees, &new_chunk->trees);
    if (owner && owner->root == chunk) {
        list_del_init(&owner->same_root);
        owner->root = nullptr;
    }
    for (int i = 0, j = 0; j <= size; j++) {
        struct audit_node *from = &chunk->owners[j];
        if (from == p) {
            list_del_init(&p->list);
            continue;
        }
        struct audit_tree *s = from->owner;
        new_chunk->owners[i].owner = s;
        new_chunk->owners[i].index = from->index - (unsigned)j + (unsigned)i;
        if (s) {
            get_tree(s);
            list_replace_init(&from->list, &new_chunk->owners[i].list);
        }
        i++;
    }
    list_replace_rcu(&chunk->hash, &new_chunk->hash);
    repoint_roots(new_chunk);
    spin_unlock(&hash_lock);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_destroy_mark(entry, audit_tree_group);
    fsnotify_put_mark(&new_chunk->mark);    // the initial reference
    goto out;

fallback:
    // No smaller chunk: this one keeps an empty slot.
    spin_lock(&hash_lock);
    if (owner && owner->root == chunk) {
        list_del_init(&owner->same_root);
        owner->root = nullptr;
    }
    list_del_init(&p->list);
    p->owner = nullptr;
    spin_unlock(&hash_lock);
    mutex_unlock(&audit_tree_group->mark_mutex);
    if (owner)
        put_tree(owner);
out:
    fsnotify_put_mark(entry);
    spin_lock(&hash_lock);
}

// hash_lock held: the new slot of tree in chunk, marked until confirmed.
static void add_owner_locked(struct audit_chunk *chunk, int n, struct audit_tree *tree)
{
    struct audit_node *p = &chunk->owners[n];
    p->index = (unsigned)n | SLOT_MARKED;
    p->owner = tree;
    get_tree(tree);
    list_add(&p->list, &tree->chunks);
    if (!tree->root) {
        tree->root = chunk;
        list_add(&tree->same_root, &chunk->trees);
    }
}

// The inode has no chunk yet.
static int create_chunk(struct inode *inode, struct audit_tree *tree)
{
    struct audit_chunk *chunk = alloc_chunk(1);
    if (!chunk)
        return -ENOMEM;
    struct fsnotify_mark *entry = &chunk->mark;
    mutex_lock(&audit_tree_group->mark_mutex);
    if (fsnotify_add_mark_locked(entry, audit_tree_group, inode, nullptr, 0)) {
        mutex_unlock(&audit_tree_group->mark_mutex);
        drop_unused_chunk(chunk);
        return -ENOSPC;
    }
    spin_lock(&hash_lock);
    if (tree->goner) {
        spin_unlock(&hash_lock);
        chunk->dead = 1;
        mutex_unlock(&audit_tree_group->mark_mutex);
        fsnotify_destroy_mark(entry, audit_tree_group);
        fsnotify_put_mark(entry);
        return 0;
    }
    add_owner_locked(chunk, 0, tree);
    insert_hash(chunk);
    spin_unlock(&hash_lock);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_put_mark(entry);       // the initial reference
    return 0;
}

// Makes tree an owner of the chunk on inode.
static int tag_chunk(struct inode *inode, struct audit_tree *tree)
{
    struct fsnotify_mark *old_entry = fsnotify_find_inode_mark(audit_tree_group, inode);
    if (!old_entry)
        return create_chunk(inode, tree);
    auto *old = container_of(old_entry, struct audit_chunk, mark);

    spin_lock(&hash_lock);
    for (int n = 0; n < old->count; n++) {
        if (old->owners[n].owner == tree) {
            spin_unlock(&hash_lock);
            fsnotify_put_mark(old_entry);
            return 0;
        }
    }
    spin_unlock(&hash_lock);

    struct audit_chunk *chunk = alloc_chunk(old->count + 1);
    if (!chunk) {
        fsnotify_put_mark(old_entry);
        return -ENOMEM;
    }
    struct fsnotify_mark *chunk_entry = &chunk->mark;

    mutex_lock(&audit_tree_group->mark_mutex);
    if (!mark_attached_locked(old_entry)) {
        // The old mark is going away with its inode.
        mutex_unlock(&audit_tree_group->mark_mutex);
        drop_unused_chunk(chunk);
        fsnotify_put_mark(old_entry);
        return -ENOENT;
    }
    if (add_mark_beside_locked(chunk, old_entry)) {
        mutex_unlock(&audit_tree_group->mark_mutex);
        drop_unused_chunk(chunk);
        fsnotify_put_mark(old_entry);
        return -ENOSPC;
    }

    spin_lock(&hash_lock);
    if (tree->goner) {
        spin_unlock(&hash_lock);
        chunk->dead = 1;
        mutex_unlock(&audit_tree_group->mark_mutex);
        fsnotify_destroy_mark(chunk_entry, audit_tree_group);
        fsnotify_put_mark(chunk_entry);
        fsnotify_put_mark(old_entry);
        return 0;
    }
    list_replace_init(&old->trees, &chunk->trees);
    for (int n = 0; n < old->count; n++) {
        struct audit_node *p = &chunk->owners[n], *q = &old->owners[n];
        struct audit_tree *s = q->owner;
        p->owner = s;
        p->index = q->index;
        if (!s)
            continue;
        get_tree(s);
        list_replace_init(&q->list, &p->list);
    }
    list_replace_rcu(&old->hash, &chunk->hash);
    repoint_roots(chunk);
    old->dead = 1;
    add_owner_locked(chunk, chunk->count - 1, tree);
    spin_unlock(&hash_lock);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_destroy_mark(old_entry, audit_tree_group);
    fsnotify_put_mark(chunk_entry);     // the initial reference
    fsnotify_put_mark(old_entry);       // the search's
    return 0;
}

static int tag_mount(struct vfsmount *mnt, void *arg)
{
    return tag_chunk(mnt->mnt_root->d_inode, (struct audit_tree *)arg);
}

static int compare_root(struct vfsmount *mnt, void *arg)
{
    return mnt->mnt_root->d_inode == arg;
}

// hash_lock held: a tagging pass confirmed the tree's slots.
static void unmark_slots_locked(struct audit_tree *tree)
{
    struct audit_node *node;
    list_for_each_entry(node, &tree->chunks, list)
        node->index &= ~SLOT_MARKED;
}

// ---- Rules ----

static void audit_tree_log_remove_rule(struct audit_krule *rule)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    if (!ab)
        return;
    audit_log_format(ab, "op=");
    audit_log_string(ab, "remove rule");
    audit_log_format(ab, " dir=");
    audit_log_untrustedstring(ab, rule->tree->pathname);
    audit_log_key(ab, rule->filterkey);
    audit_log_format(ab, " list=%d res=1", (int)rule->listnr);
    audit_log_end(ab);
}

// audit_filter_mutex held. A rule still being added (no tree pointer yet)
// is only unlinked: its adder sees that and gives up.
static void kill_rules(struct audit_tree *tree)
{
    struct audit_krule *rule, *next;
    list_for_each_entry_safe(rule, next, &tree->rules, rlist) {
        struct audit_entry *entry = container_of(rule, struct audit_entry, rule);
        list_del_init(&rule->rlist);
        if (!rule->tree)
            continue;
        audit_tree_log_remove_rule(rule);
        rule->tree = nullptr;
        list_del_rcu(&entry->list);
        list_del(&rule->list);
        audit_rule_unlisted(rule);
        call_rcu(&entry->rcu, audit_free_rule_rcu);
    }
}

// Untags every slot of a dead tree and drops the list's reference on it.
static void prune_one(struct audit_tree *victim)
{
    spin_lock(&hash_lock);
    while (!list_empty(&victim->chunks)) {
        auto *p = list_entry(victim->chunks.next, struct audit_node, list);
        untag_chunk(p);
    }
    spin_unlock(&hash_lock);
    put_tree(victim);
}

// Untags the slots still marked. Without audit_filter_mutex.
static void trim_marked(struct audit_tree *tree)
{
    spin_lock(&hash_lock);
    if (tree->goner) {
        spin_unlock(&hash_lock);
        return;
    }
    for (struct list_head *p = tree->chunks.next, *q; p != &tree->chunks; p = q) {
        q = p->next;
        if (list_entry(p, struct audit_node, list)->index & SLOT_MARKED)
            list_move(p, &tree->chunks);
    }
    while (!list_empty(&tree->chunks)) {
        auto *node = list_entry(tree->chunks.next, struct audit_node, list);
        if (!(node->index & SLOT_MARKED))
            break;
        untag_chunk(node);
    }
    if (tree->root || tree->goner) {
        spin_unlock(&hash_lock);
        return;
    }
    tree->goner = 1;
    spin_unlock(&hash_lock);
    mutex_lock(&audit_filter_mutex);
    kill_rules(tree);
    list_del_init(&tree->list);
    mutex_unlock(&audit_filter_mutex);
    prune_one(tree);
}

static int prune_tree_thread(void *)
{
    mutex_lock(&audit_cmd_mutex);
    mutex_lock(&audit_filter_mutex);
    while (!list_empty(&prune_list)) {
        auto *victim = list_entry(prune_list.next, struct audit_tree, list);
        list_del_init(&victim->list);
        mutex_unlock(&audit_filter_mutex);
        prune_one(victim);
        mutex_lock(&audit_filter_mutex);
    }
    mutex_unlock(&audit_filter_mutex);
    mutex_unlock(&audit_cmd_mutex);
    return 0;
}

// A thread that cannot start leaves the trees for the next pruning.
static void audit_schedule_prune(void)
{
    struct task_struct *t = kthread_run(prune_tree_thread, nullptr, "audit_prune_tree");
    if (IS_ERR(t))
        pr_debug("audit: prune thread not started (%ld)\n", PTR_ERR(t));
}

void audit_kill_trees(struct list_head *list)
{
    // Only the call's own task fills the list.
    if (list_empty(list))
        return;
    mutex_lock(&audit_cmd_mutex);
    mutex_lock(&audit_filter_mutex);
    while (!list_empty(list)) {
        auto *victim = list_entry(list->next, struct audit_tree, list);
        kill_rules(victim);
        list_del_init(&victim->list);
        mutex_unlock(&audit_filter_mutex);
        prune_one(victim);
        mutex_lock(&audit_filter_mutex);
    }
    mutex_unlock(&audit_filter_mutex);
    mutex_unlock(&audit_cmd_mutex);
}

int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
    if (pathname[0] != '/' || rule->listnr != AULIST_EXIT || op != Audit_equal ||
        rule->inode_f || rule->watch || rule->tree)
        return -EINVAL;
    if (!audit_tree_group)
        return -EOPNOTSUPP;
    rule->tree = alloc_tree(pathname);
    return rule->tree ? 0 : -ENOMEM;
}

// Called with audit_filter_mutex held; drops and retakes it.
int audit_add_tree_rule(struct audit_krule *rule)
{
    struct audit_tree *seed = rule->tree, *tree;
    rule->tree = nullptr;
    list_for_each_entry(tree, &tree_list, list) {
        if (!strcmp(seed->pathname, tree->pathname)) {
            put_tree(seed);
            rule->tree = tree;
            list_add(&rule->rlist, &tree->rules);
            return 0;
        }
    }
    tree = seed;
    list_add(&tree->list, &tree_list);
    // The tree pointer stays empty until tagging is done: kill_rules tells
    // a rule being added by it.
    list_add(&rule->rlist, &tree->rules);
    mutex_unlock(&audit_filter_mutex);

    struct path path;
    int err = kern_path(tree->pathname, 0, &path);
    if (err)
        goto untouched;
    {
        struct vfsmount *mnt = collect_mounts(&path);
        path_put(&path);
        if (IS_ERR(mnt)) {
            err = (int)PTR_ERR(mnt);
            goto untouched;
        }
        get_tree(tree);
        err = iterate_mounts(tag_mount, tree, mnt);
        drop_collected_mounts(mnt);
    }
    if (err) {
        // Every slot of a new tree is marked: it loses its root here and
        // is pruned, unless an eviction already made it a goner.
        trim_marked(tree);
        mutex_lock(&audit_filter_mutex);
        list_del_init(&rule->rlist);
        put_tree(tree);
        return err;
    }
    spin_lock(&hash_lock);
    unmark_slots_locked(tree);
    spin_unlock(&hash_lock);

    mutex_lock(&audit_filter_mutex);
    if (list_empty(&rule->rlist)) {
        // Killed meanwhile: whoever killed it owns the tree's list reference.
        put_tree(tree);
        return -ENOENT;
    }
    rule->tree = tree;
    put_tree(tree);
    return 0;

untouched:
    // No chunk was made: nobody else can have seen the tree.
    mutex_lock(&audit_filter_mutex);
    list_del_init(&tree->list);
    list_del_init(&rule->rlist);
    put_tree(tree);
    return err;
}

// Called with audit_filter_mutex held.
int audit_remove_tree_rule(struct audit_krule *rule)
{
    struct audit_tree *tree = rule->tree;
    if (!tree)
        return 0;
    bool prune = false;
    {
        spin_guard g(&hash_lock);
        list_del_init(&rule->rlist);
        rule->tree = nullptr;
        if (list_empty(&tree->rules) && !tree->goner) {
            tree->root = nullptr;
            list_del_init(&tree->same_root);
            tree->goner = 1;
            list_move_tail(&tree->list, &prune_list);
            prune = true;
        }
    }
    if (prune)
        audit_schedule_prune();
    return 1;
}

void audit_trim_trees(void)
{
    struct list_head cursor;
    mutex_lock(&audit_filter_mutex);
    list_add(&cursor, &tree_list);
    while (cursor.next != &tree_list) {
        auto *tree = list_entry(cursor.next, struct audit_tree, list);
        get_tree(tree);
        list_move(&cursor, &tree->list);
        mutex_unlock(&audit_filter_mutex);

        struct path path;
        if (!kern_path(tree->pathname, 0, &path)) {
            struct vfsmount *root_mnt = collect_mounts(&path);
            path_put(&path);
            if (!IS_ERR(root_mnt)) {
                spin_lock(&hash_lock);
                struct audit_node *node;
                list_for_each_entry(node, &tree->chunks, list) {
                    struct inode *inode = READ_ONCE(find_chunk(node)->mark.i.inode);
                    node->index |= SLOT_MARKED;
                    if (inode && iterate_mounts(compare_root, inode, root_mnt))
                        node->index &= ~SLOT_MARKED;
                }
                spin_unlock(&hash_lock);
                trim_marked(tree);
                drop_collected_mounts(root_mnt);
            }
        }
        put_tree(tree);
        mutex_lock(&audit_filter_mutex);
    }
    list_del(&cursor);
    mutex_unlock(&audit_filter_mutex);
}

int audit_tag_tree(char *old, char *new_path)
{
    struct path path1, path2;
    int err = kern_path(new_path, 0, &path2);
    if (err)
        return err;
    struct vfsmount *tagged = collect_mounts(&path2);
    path_put(&path2);
    if (IS_ERR(tagged))
        return (int)PTR_ERR(tagged);
    err = kern_path(old, 0, &path1);
    if (err) {
        drop_collected_mounts(tagged);
        return err;
    }

    // Trees handled move in front of the barrier; the cursor walks the rest.
    struct list_head cursor, barrier;
    int failed = 0;
    mutex_lock(&audit_filter_mutex);
    list_add(&barrier, &tree_list);
    list_add(&cursor, &barrier);
    while (cursor.next != &tree_list) {
        auto *tree = list_entry(cursor.next, struct audit_tree, list);
        get_tree(tree);
        list_move(&cursor, &tree->list);
        mutex_unlock(&audit_filter_mutex);

        bool good_one = false;
        if (!kern_path(tree->pathname, 0, &path2)) {
            good_one = path_is_under(&path1, &path2);
            path_put(&path2);
        }
        if (good_one)
            failed = iterate_mounts(tag_mount, tree, tagged);

        mutex_lock(&audit_filter_mutex);
        // A tree that failed halfway moves too: its new slots are undone below.
        if (good_one) {
            spin_guard g(&hash_lock);
            if (!tree->goner)
                list_move(&tree->list, &tree_list);
        }
        put_tree(tree);
        if (failed)
            break;
    }

    while (barrier.prev != &tree_list) {
        auto *tree = list_entry(barrier.prev, struct audit_tree, list);
        get_tree(tree);
        list_move(&tree->list, &barrier);
        mutex_unlock(&audit_filter_mutex);
        if (!failed) {
            spin_guard g(&hash_lock);
            unmark_slots_locked(tree);
        } else {
            trim_marked(tree);
        }
        put_tree(tree);
        mutex_lock(&audit_filter_mutex);
    }
    list_del(&barrier);
    list_del(&cursor);
    mutex_unlock(&audit_filter_mutex);
    path_put(&path1);
    drop_collected_mounts(tagged);
    return failed;
}

// ---- The notification side ----

// The chunk's inode is going away, or its mark is destroyed: the trees
// rooted here die. Inside a system call they go to the call's list and die
// at its end, since this may run under the call's own file-system locks.
static void evict_chunk(struct audit_chunk *chunk)
{
    // Replacements set dead under the mark mutex, before their destroy.
    if (chunk->dead)
        return;
    chunk->dead = 1;
    bool need_prune = false;
    mutex_lock(&audit_filter_mutex);
    spin_lock(&hash_lock);
    struct list_head *postponed = audit_killed_trees();
    while (!list_empty(&chunk->trees)) {
        auto *owner = list_entry(chunk->trees.next, struct audit_tree, same_root);
        owner->goner = 1;
        owner->root = nullptr;
        list_del_init(&owner->same_root);
        spin_unlock(&hash_lock);
        if (!postponed) {
            kill_rules(owner);
            list_move_tail(&owner->list, &prune_list);
            need_prune = true;
        } else {
            list_move(&owner->list, postponed);
        }
        spin_lock(&hash_lock);
    }
    list_del_rcu(&chunk->hash);
    for (int n = 0; n < chunk->count; n++)
        list_del_init(&chunk->owners[n].list);
    spin_unlock(&hash_lock);
    mutex_unlock(&audit_filter_mutex);
    if (need_prune)
        audit_schedule_prune();
}

static int audit_tree_handle_event(struct fsnotify_group *, struct inode *,
                                   struct fsnotify_mark *, struct fsnotify_mark *, u32, void *,
                                   int, const unsigned char *, u32)
{
    return 0;
}

static void audit_tree_freeing_mark(struct fsnotify_mark *entry, struct fsnotify_group *)
{
    evict_chunk(container_of(entry, struct audit_chunk, mark));
}

extern const struct fsnotify_ops audit_tree_ops = {
    .handle_event = audit_tree_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = audit_tree_freeing_mark,
    .free_event = nullptr,
};

static int __init audit_tree_init(void)
{
    for (unsigned i = 0; i < HASH_SIZE; i++)
        INIT_LIST_HEAD(&chunk_hash_heads[i]);
    struct fsnotify_group *g = fsnotify_alloc_group(&audit_tree_ops);
    if (IS_ERR_OR_NULL(g)) {
        audit_panic("cannot initialize fsnotify group for rectree watches");
        return 0;
    }
    audit_tree_group = g;
    return 0;
}
device_initcall(audit_tree_init);

} // extern "C"
