// In-kernel tests of the directory-entry cache on a scratch super block:
// the name hash, name storage, entry types, both lookups, references and
// killing, deletion and invalidation, the LRU and shrinking, moves and
// aliases, path text, and concurrent use with several CPUs.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/timer.h>
#include <tovra/kernel.h>
#include "scratch_sb_ktest.h"
#include "dcache_internal.h"
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/syscalls.h>
#include <tovra/namei.h>
#include <tovra/sched.h>

using namespace scratch_ktest;

namespace {

// The hash as words are defined: little-endian 4-byte words, each added
// then multiplied by 9; the tail bytes added last.
u32 reference_hash(const char *s)
{
    u32 h = 0;
    size_t n = strlen(s), i = 0;
    for (; i + 4 <= n; i += 4)
        h = (h + ((u32)(u8)s[i] | (u32)(u8)s[i + 1] << 8 | (u32)(u8)s[i + 2] << 16 |
                  (u32)(u8)s[i + 3] << 24)) * 9;
    u32 tail = 0;
    for (size_t k = 0; i + k < n; k++)
        tail |= (u32)(u8)s[i + k] << (8 * k);
    return h + tail;
}

} // namespace

KTEST(dcache, name_hash)
{
    static const struct {
        const char *name;
        u32 want;       // 0: compare with the reference form only
    } cases[] = {
        { "", 0 },
        { "a", 0x61 },
        { "abcd", 0x64636261u * 9 },
        { "abcde", 0x64636261u * 9 + 0x65 },
        { "abcdefgh", 0 },
        { "a-much-longer-name-of-many-words", 0 },
    };
    for (auto &c : cases) {
        u32 h = full_name_hash((const unsigned char *)c.name, strlen(c.name));
        KEXPECT_EQ(h, reference_hash(c.name), "name \"%s\"", c.name);
        if (c.want || !*c.name)
            KEXPECT_EQ(h, c.want, "name \"%s\"", c.name);
    }
    // Names that differ only after the first word still differ.
    KEXPECT_NE(full_name_hash((const unsigned char *)"abcdX", 5),
               full_name_hash((const unsigned char *)"abcdY", 5));
    // Only the given length counts.
    KEXPECT_EQ(full_name_hash((const unsigned char *)"abcdZZZ", 4),
               full_name_hash((const unsigned char *)"abcd", 4));
}

KTEST(dcache, names_inline_up_to_35_bytes)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    KEXPECT(root->d_name.len == 1 && root->d_name.name[0] == '/' && IS_ROOT(root));

    char name[64];
    static const unsigned lens[] = { 1, 35, 36, 63 };
    for (unsigned len : lens) {
        memset(name, 'n', len);
        name[len] = 0;
        struct dentry *d = d_alloc_name(root, name);
        KASSERT(d);
        KEXPECT_EQ(d->d_name.name == d->d_iname, len <= 35, "len %u", len);
        KEXPECT_EQ(d->d_name.len, len);
        KEXPECT_EQ(d->d_name.name[len], 0, "stored names end in NUL");
        KEXPECT(!memcmp(d->d_name.name, name, len));
        KEXPECT(d->d_parent == root && d_unhashed(d) && d_is_negative(d));
        dput(d);
    }
    dput(root);
    sb->s_root = nullptr;
    kill_sb(sb);
}

KTEST(dcache, entry_type_follows_the_inode)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);

    static const struct {
        const char *name;
        umode_t mode;
        const struct inode_operations *iops;
        unsigned int flags;     // extra i_flags
        unsigned int type;
    } cases[] = {
        { "dir", S_IFDIR | 0755, &dir_iops, 0, DCACHE_DIRECTORY_TYPE },
        { "autodir", S_IFDIR | 0755, &autodir_iops, 0, DCACHE_AUTODIR_TYPE },
        { "link", S_IFLNK | 0777, &symlink_iops, 0, DCACHE_SYMLINK_TYPE },
        { "file", S_IFREG | 0644, &autodir_iops, 0, DCACHE_FILE_TYPE },
        { "fifo", S_IFIFO | 0644, &autodir_iops, 0, DCACHE_FILE_TYPE },
        { "auto", S_IFDIR | 0755, &dir_iops, S_AUTOMOUNT,
          DCACHE_DIRECTORY_TYPE | DCACHE_NEED_AUTOMOUNT },
    };
    for (auto &c : cases) {
        struct dentry *d = d_alloc_name(root, c.name);
        KASSERT(d);
        struct inode *inode = new_test_inode(sb, c.mode, c.iops);
        KASSERT(inode);
        inode->i_flags |= c.flags;
        d_add(d, inode);
        KEXPECT_EQ(d->d_flags & (DCACHE_ENTRY_TYPE | DCACHE_NEED_AUTOMOUNT), c.type, "%s",
                   c.name);
        KEXPECT(d->d_inode == inode && !d_unhashed(d), "%s", c.name);
        KEXPECT(d_is_dir(d) == S_ISDIR(c.mode), "%s", c.name);
        // Deleting makes it negative again.
        d_delete(d);
        KEXPECT(d_is_negative(d) && !d->d_inode && !(d->d_flags & DCACHE_ENTRY_TYPE), "%s",
                c.name);
        dput(d);
    }
    // The answers about lookup and follow_link are cached in the inode.
    KEXPECT(d_make_root(nullptr) == nullptr);
    dput(root);
    sb->s_root = nullptr;
    kill_sb(sb);
}

KTEST(dcache, lookups_find_hashed_names_only)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *dir = add_child(root, "dir", S_IFDIR | 0755);
    struct dentry *file = add_child(dir, "file", S_IFREG | 0644);
    struct dentry *neg = add_child(dir, "missing", 0);
    KASSERT(dir && file && neg);

    struct qstr q = qstr_of("file");
    struct dentry *found = d_lookup(dir, &q);
    KEXPECT(found == file);
    KEXPECT_EQ(d_count(file), 2);
    dput(found);
    // Same name, other parent.
    KEXPECT(d_lookup(root, &q) == nullptr);
    // A different name of the same length.
    struct qstr other = qstr_of("fild");
    KEXPECT(d_lookup(dir, &other) == nullptr);

    // A negative entry is found as such.
    struct qstr qm = qstr_of("missing");
    found = d_lookup(dir, &qm);
    KEXPECT(found == neg && d_is_negative(found));
    dput(found);

    // The lock-free lookup takes no reference; its sequence validates.
    rcu_read_lock();
    unsigned seq;
    found = __d_lookup_rcu(dir, &q, &seq);
    KEXPECT(found == file);
    KEXPECT(!read_seqcount_retry(&file->d_seq, seq));
    rcu_read_unlock();
    KEXPECT_EQ(d_count(file), 1);

    // d_hash_and_lookup fills the hash itself.
    struct qstr raw = { { { 0, 4 } }, (const unsigned char *)"file" };
    found = d_hash_and_lookup(dir, &raw);
    KEXPECT(found == file);
    dput(found);

    // Dropped names are gone for both lookups; a sequence taken before fails.
    rcu_read_lock();
    found = __d_lookup_rcu(dir, &q, &seq);
    rcu_read_unlock();
    d_drop(file);
    KEXPECT(read_seqcount_retry(&file->d_seq, seq), "unhashing moves d_seq");
    KEXPECT(d_lookup(dir, &q) == nullptr);
    rcu_read_lock();
    KEXPECT(__d_lookup_rcu(dir, &q, &seq) == nullptr);
    rcu_read_unlock();

    KEXPECT_EQ(d_validate(file, dir), 1);
    KEXPECT_EQ(d_count(file), 2);
    dput(file);
    KEXPECT_EQ(d_validate(file, root), 0);

    dput(file);
    dput(neg);
    dput(dir);
    kill_sb(sb);
}

namespace {

// Compares names without regard to case, hashing them alike.
int ci_hash(const struct dentry *dentry, struct qstr *name)
{
    u32 h = 0;
    for (u32 i = 0; i < name->len; i++)
        h = h * 31 + (name->name[i] | 0x20);
    name->hash = h;
    return 0;
}

int ci_compare(const struct dentry *parent, const struct dentry *dentry, unsigned int len,
               const char *str, const struct qstr *name)
{
    if (len != name->len)
        return 1;
    for (unsigned i = 0; i < len; i++)
        if ((str[i] | 0x20) != (name->name[i] | 0x20))
            return 1;
    return 0;
}

const struct dentry_operations ci_dops = { .d_hash = ci_hash, .d_compare = ci_compare };

} // namespace

KTEST(dcache, compare_and_hash_operations_decide_lookups)
{
    struct super_block *sb = new_sb(&ci_dops);
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    KEXPECT((root->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE)) ==
            (DCACHE_OP_HASH | DCACHE_OP_COMPARE));

    struct qstr q = { { { 0, 6 } }, (const unsigned char *)"ReadMe" };
    KEXPECT_EQ(ci_hash(root, &q), 0);
    struct dentry *d = d_alloc(root, &q);
    KASSERT(d);
    d_add(d, new_test_inode(sb, S_IFREG | 0644));

    struct qstr lower = { { { 0, 6 } }, (const unsigned char *)"readme" };
    struct dentry *found = d_hash_and_lookup(root, &lower);
    KEXPECT(found == d);
    dput(found);
    ci_hash(root, &lower);
    unsigned seq;
    rcu_read_lock();
    KEXPECT(__d_lookup_rcu(root, &lower, &seq) == d);
    rcu_read_unlock();

    dput(d);
    kill_sb(sb);
}

KTEST(dcache, last_dput_of_unhashed_frees_the_chain)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    dput(nullptr);

    // root <- a <- b <- c, only c referenced by us once a and b lose theirs.
    struct dentry *a = d_alloc_name(root, "a");
    KASSERT(a);
    struct dentry *b = d_alloc_name(a, "b");
    KASSERT(b);
    struct dentry *c = d_alloc_name(b, "c");
    KASSERT(c);
    dput(a);
    dput(b);
    KEXPECT_EQ(d_count(a), 1);
    KEXPECT_EQ(d_count(b), 1);
    KEXPECT_EQ(d_count(root), 2);

    dput(c);        // c unhashed: freed, then b, then a
    KEXPECT_EQ(atomic_read(&calls.released), 3);
    KEXPECT_EQ(d_count(root), 1);
    KEXPECT(list_empty(&root->d_subdirs));

    // A hashed entry stays cached when its last reference goes.
    struct dentry *kept = add_child(root, "kept", S_IFREG | 0600);
    KASSERT(kept);
    dput(kept);
    KEXPECT_EQ(atomic_read(&calls.released), 3);
    KEXPECT(kept->d_flags & DCACHE_LRU_LIST);
    KEXPECT(kept->d_flags & DCACHE_REFERENCED);
    KEXPECT_EQ(d_count(kept), 0);

    kill_sb(sb);
    KEXPECT_EQ(atomic_read(&calls.released), 5, "kept and root at unmount");
}

namespace {

int always_delete(const struct dentry *dentry)
{
    return 1;
}

const struct dentry_operations deleting_dops = {
    .d_delete = always_delete,
    .d_release = count_release,
};

} // namespace

KTEST(dcache, d_delete_operation_frees_hashed_on_last_dput)
{
    struct super_block *sb = new_sb(&deleting_dops);
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *d = add_child(root, "x", S_IFREG | 0600);
    KASSERT(d);
    KEXPECT(!d_unhashed(d));
    int evicted = atomic_read(&calls.evicted);
    dput(d);
    KEXPECT_EQ(atomic_read(&calls.released), 1);
    KEXPECT_EQ(atomic_read(&calls.evicted), evicted + 1, "its inode goes too");
    KEXPECT(list_empty(&root->d_subdirs));
    kill_sb(sb);
}

KTEST(dcache, d_delete_with_another_holder_only_unhashes)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *d = add_child(root, "shared", S_IFREG | 0600);
    KASSERT(d);
    struct inode *inode = d->d_inode;
    dget(d);
    clear_nlink(inode);
    d_delete(d);
    KEXPECT(d_unhashed(d));
    KEXPECT(d->d_inode == inode, "the inode stays attached");
    KEXPECT_EQ(atomic_read(&calls.evicted), 0);
    dput(d);
    KEXPECT_EQ(atomic_read(&calls.evicted), 0);
    dput(d);        // last reference of an unhashed entry: killed, inode evicted
    KEXPECT_EQ(atomic_read(&calls.evicted), 1);
    KEXPECT_EQ(atomic_read(&calls.released), 1);

    // Sole holder: the entry turns negative and stays hashed.
    d = add_child(root, "alone", S_IFREG | 0600);
    KASSERT(d);
    clear_nlink(d->d_inode);
    unsigned seq = d->d_seq.sequence;
    d_delete(d);
    KEXPECT(!d_unhashed(d) && d_is_negative(d));
    KEXPECT_EQ(atomic_read(&calls.evicted), 2);
    KEXPECT_NE(d->d_seq.sequence, seq);
    dput(d);
    kill_sb(sb);
}

KTEST(dcache, invalidate_and_shrink_parent)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *dir = add_child(root, "dir", S_IFDIR | 0755);
    KASSERT(dir);
    struct dentry *kids[4];
    for (int i = 0; i < 4; i++) {
        char name[8];
        snprintf(name, sizeof(name), "k%d", i);
        kids[i] = add_child(dir, name, S_IFREG | 0600);
        KASSERT(kids[i]);
    }

    // All children in use: nothing to free, and no endless loop.
    shrink_dcache_parent(dir);
    KEXPECT_EQ(atomic_read(&calls.released), 0);
    for (int i = 0; i < 4; i++)
        KEXPECT(!d_unhashed(kids[i]));

    // Used by someone else: a directory stays.
    dget(dir);
    KEXPECT_EQ(d_invalidate(dir), -EBUSY);
    dput(dir);

    // Unused children go; then the unused directory may be dropped.
    for (int i = 0; i < 4; i++)
        dput(kids[i]);
    KEXPECT_EQ(d_invalidate(dir), 0);
    KEXPECT_EQ(atomic_read(&calls.released), 4);
    KEXPECT(d_unhashed(dir) && list_empty(&dir->d_subdirs));
    KEXPECT_EQ(d_invalidate(dir), 0, "an unhashed entry is already invalid");

    // A mount point is never dropped.
    struct dentry *mp = add_child(root, "mp", S_IFDIR | 0755);
    KASSERT(mp);
    KEXPECT_EQ(d_set_mounted(mp), 0);
    KEXPECT(d_mountpoint(mp));
    KEXPECT_EQ(d_invalidate(mp), -EBUSY);
    KEXPECT_EQ(have_submounts(root), 1);
    KEXPECT_EQ(check_submounts_and_drop(root), -EBUSY);
    spin_lock(&mp->d_lock);
    mp->d_flags &= ~DCACHE_MOUNTED;
    spin_unlock(&mp->d_lock);
    KEXPECT_EQ(have_submounts(root), 0);
    // Mounting on an unhashed entry fails.
    KEXPECT_EQ(d_set_mounted(dir), -ENOENT);
    dput(mp);
    dput(dir);

    kill_sb(sb);
}

KTEST(dcache, lru_second_chance_and_pruning)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *d = add_child(root, "cached", S_IFREG | 0600);
    KASSERT(d);
    dput(d);
    KEXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 1);

    // Referenced since it was put there: rotated, not freed.
    KEXPECT_EQ(prune_dcache_sb(sb, 1, 0), 0);
    KEXPECT(!(d->d_flags & DCACHE_REFERENCED));
    KEXPECT_EQ(atomic_read(&calls.released), 0);
    // Now it goes.
    KEXPECT_EQ(prune_dcache_sb(sb, 1, 0), 1);
    KEXPECT_EQ(atomic_read(&calls.released), 1);
    KEXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 0);

    // Looked up again while on the LRU: the scan takes it off without
    // freeing it.
    d = add_child(root, "again", S_IFREG | 0600);
    KASSERT(d);
    dput(d);
    struct qstr q = qstr_of("again");
    struct dentry *found = d_lookup(root, &q);
    KEXPECT(found == d);
    KEXPECT_EQ(prune_dcache_sb(sb, 10, 0), 1);
    KEXPECT(!(d->d_flags & DCACHE_LRU_LIST));
    KEXPECT_EQ(atomic_read(&calls.released), 1);
    dput(found);
    KEXPECT(d->d_flags & DCACHE_LRU_LIST, "the last dput puts it back");

    shrink_dcache_sb(sb);
    KEXPECT_EQ(atomic_read(&calls.released), 2);
    KEXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 0);
    kill_sb(sb);
}

KTEST(dcache, referenced_on_a_shrink_list_survives)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *d = add_child(root, "victim", S_IFREG | 0600);
    KASSERT(d);
    dput(d);

    // Collect it the way a shrinker does, then use it before the list is
    // processed.
    LIST_HEAD(dispose);
    spin_lock(&d->d_lock);
    KEXPECT(list_lru_del(&sb->s_dentry_lru, &d->d_lru));
    d->d_flags &= ~DCACHE_LRU_LIST;
    list_add(&d->d_lru, &dispose);
    d->d_flags |= DCACHE_LRU_LIST | DCACHE_SHRINK_LIST;
    dget_dlock(d);
    spin_unlock(&d->d_lock);

    shrink_dentry_list(&dispose);
    KEXPECT(list_empty(&dispose));
    KEXPECT_EQ(atomic_read(&calls.released), 0);
    KEXPECT(!(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)));
    KEXPECT_EQ(d_count(d), 1);

    // Killed by someone else while on the list: the list's owner frees it.
    spin_lock(&d->d_lock);
    list_add(&d->d_lru, &dispose);
    d->d_flags |= DCACHE_LRU_LIST | DCACHE_SHRINK_LIST;
    spin_unlock(&d->d_lock);
    d_drop(d);
    dput(d);        // unhashed: killed, but it stays on our list
    KEXPECT_EQ(atomic_read(&calls.released), 1);
    KEXPECT(!list_empty(&dispose));
    shrink_dentry_list(&dispose);
    KEXPECT(list_empty(&dispose));
    kill_sb(sb);
}

KTEST(dcache, move_swaps_names_and_parents)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *d1 = add_child(root, "d1", S_IFDIR | 0755);
    struct dentry *d2 = add_child(root, "d2", S_IFDIR | 0755);
    KASSERT(d1 && d2);

    static const char long_name[] = "a-name-of-more-than-thirty-five-bytes-0123456789";
    struct dentry *f = add_child(d1, long_name, S_IFREG | 0600);
    KASSERT(f);
    KEXPECT(f->d_name.name != f->d_iname);

    // Long name onto a short one in another directory.
    struct dentry *t = d_alloc_name(d2, "s");
    KASSERT(t);
    d_add(t, nullptr);
    d_move(f, t);
    KEXPECT(f->d_parent == d2 && t->d_parent == d1);
    KEXPECT(f->d_name.len == 1 && !strcmp((const char *)f->d_name.name, "s"));
    KEXPECT(d_unhashed(t) && !d_unhashed(f));
    KEXPECT(!strcmp((const char *)t->d_name.name, long_name), "target took the old name");
    struct qstr qs = qstr_of("s"), ql = qstr_of(long_name);
    struct dentry *found = d_lookup(d2, &qs);
    KEXPECT(found == f);
    dput(found);
    KEXPECT(d_lookup(d1, &ql) == nullptr);
    dput(t);

    // And back onto a long name.
    t = d_alloc_name(d1, long_name);
    KASSERT(t);
    d_add(t, nullptr);
    d_move(f, t);
    KEXPECT(f->d_parent == d1 && !strcmp((const char *)f->d_name.name, long_name));
    KEXPECT(f->d_name.len == sizeof(long_name) - 1);
    KEXPECT(!strcmp((const char *)t->d_name.name, "s"));
    found = d_lookup(d1, &ql);
    KEXPECT(found == f);
    dput(found);
    KEXPECT(d_lookup(d2, &qs) == nullptr);
    dput(t);

    // Ancestry.
    KEXPECT(d_ancestor(root, f) == d1);
    KEXPECT(d_ancestor(d2, f) == nullptr);
    KEXPECT_EQ(is_subdir(f, root), 1);
    KEXPECT_EQ(is_subdir(f, d2), 0);
    KEXPECT_EQ(is_subdir(d1, d1), 1);

    struct dentry *p = dget_parent(f);
    KEXPECT(p == d1);
    dput(p);

    dput(f);
    dput(d1);
    dput(d2);
    kill_sb(sb);
}

KTEST(dcache, dentry_path_text)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *a = add_child(root, "usr", S_IFDIR | 0755);
    struct dentry *b = add_child(a, "lib", S_IFDIR | 0755);
    KASSERT(a && b);
    char buf[32];

    char *p = dentry_path_raw(b, buf, sizeof(buf));
    KASSERT(!IS_ERR(p));
    KEXPECT(!strcmp(p, "/usr/lib"), "got \"%s\"", p);
    p = dentry_path_raw(root, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/"));
    // Exactly enough room: "/usr/lib" and its NUL.
    p = dentry_path_raw(b, buf + sizeof(buf) - 9, 9);
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/usr/lib"));
    KEXPECT_EQ(PTR_ERR(dentry_path_raw(b, buf, 8)), -ENAMETOOLONG);
    KEXPECT_EQ(PTR_ERR(dentry_path_raw(b, buf, 1)), -ENAMETOOLONG);

    char text[64];
    snprintf(text, sizeof(text), "%pd|%pd2|%pd3|%pd", b, b, b, root);
    KEXPECT(!strcmp(text, "lib|usr/lib|/usr/lib|/"), "got \"%s\"", text);

    d_drop(b);
    p = dentry_path(b, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/usr/lib//deleted"), "got \"%s\"", IS_ERR(p) ? "" : p);
    KEXPECT_EQ(PTR_ERR(dentry_path(b, buf, 9)), -ENAMETOOLONG);

    p = simple_dname(b, buf, sizeof(buf));
    KEXPECT(!IS_ERR(p) && !strcmp(p, "/lib (deleted)"), "got \"%s\"", IS_ERR(p) ? "" : p);
    p = dynamic_dname(b, buf, sizeof(buf), "pipe:[%d]", 42);
    KEXPECT(!IS_ERR(p) && !strcmp(p, "pipe:[42]"));
    KEXPECT_EQ(PTR_ERR(dynamic_dname(b, buf, 9, "pipe:[%d]", 42)), -ENAMETOOLONG);

    dput(b);
    dput(a);
    kill_sb(sb);
}

KTEST(dcache, aliases_of_an_inode)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);

    KEXPECT_EQ(PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
    KEXPECT_EQ(PTR_ERR(d_obtain_alias((struct inode *)ERR_PTR(-EIO))), -EIO);

    // A directory found by number has no name yet: a disconnected root.
    struct inode *dir_inode = new_test_inode(sb, S_IFDIR | 0755);
    KASSERT(dir_inode);
    ihold(dir_inode);
    struct dentry *anon = d_obtain_alias(dir_inode);
    KASSERT(!IS_ERR(anon));
    KEXPECT(IS_ROOT(anon) && (anon->d_flags & DCACHE_DISCONNECTED) && !d_unhashed(anon));
    KEXPECT(!hlist_bl_empty(&sb->s_anon));
    // Asked again: the same alias.
    ihold(dir_inode);
    struct dentry *again = d_obtain_alias(dir_inode);
    KEXPECT(again == anon);
    dput(again);
    struct dentry *any = d_find_any_alias(dir_inode);
    KEXPECT(any == anon);
    dput(any);

    // Lookup finds the directory under a name: the anonymous alias moves there.
    struct dentry *named = d_alloc_name(root, "found");
    KASSERT(named);
    struct dentry *res = d_splice_alias(dir_inode, named);
    KEXPECT(res == anon);
    KEXPECT(anon->d_parent == root && !strcmp((const char *)anon->d_name.name, "found"));
    KEXPECT(hlist_bl_empty(&sb->s_anon));
    struct qstr q = qstr_of("found");
    struct dentry *found = d_lookup(root, &q);
    KEXPECT(found == anon);
    dput(found);
    dput(res);
    dput(named);

    // A regular file: spliced in place.
    struct dentry *fd = d_alloc_name(root, "file");
    KASSERT(fd);
    struct inode *fi = new_test_inode(sb, S_IFREG | 0600);
    KASSERT(fi);
    KEXPECT(d_splice_alias(fi, fd) == nullptr);
    KEXPECT(fd->d_inode == fi && !d_unhashed(fd));
    struct dentry *alias = d_find_alias(fi);
    KEXPECT(alias == fd);
    dput(alias);

    // A directory with an alias already: a second one is refused.
    struct dentry *second = d_alloc_name(root, "second");
    KASSERT(second);
    ihold(dir_inode);
    KEXPECT_EQ(d_instantiate_no_diralias(second, dir_inode), -EBUSY);
    dput(second);

    // Same parent and name: the existing alias is used.
    struct dentry *dup = d_alloc_name(root, "file");
    KASSERT(dup);
    ihold(fi);
    struct dentry *u = d_instantiate_unique(dup, fi);
    KEXPECT(u == fd);
    dput(u);
    dput(dup);

    // An ancestor may not become its own descendant.
    struct dentry *child = add_child(anon, "child", S_IFDIR | 0755);
    KASSERT(child);
    struct dentry *loop = d_alloc_name(child, "loop");
    KASSERT(loop);
    ihold(dir_inode);
    struct dentry *lres = d_materialise_unique(loop, dir_inode);
    KEXPECT_EQ(PTR_ERR(lres), -ELOOP);
    dput(loop);
    dput(child);

    dput(fd);
    dput(anon);
    kill_sb(sb);
}

// A case-insensitive lookup attaches what it found under the name as stored:
// a new entry, an entry already known by that name, or a negative one of that
// name, which turns positive in place (it is hashed already).
KTEST(dcache, lookup_attaches_under_the_exact_case_name)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *asked = d_alloc_name(root, "name");
    KASSERT(asked);

    // Not known yet: a new entry of the stored name.
    struct inode *file = new_test_inode(sb, S_IFREG | 0600);
    KASSERT(file);
    struct qstr exact = qstr_of("Name");
    struct dentry *got = d_add_ci(asked, file, &exact);
    KASSERT(!IS_ERR_OR_NULL(got));
    KEXPECT(got != asked && got->d_inode == file && !d_unhashed(got));
    KEXPECT(!strcmp((const char *)got->d_name.name, "Name"));
    // Known by that name with this inode: the known entry, the inode dropped.
    ihold(file);
    struct dentry *again = d_add_ci(asked, file, &exact);
    KEXPECT(again == got);
    KEXPECT_EQ(atomic_read(&file->i_count), 1);
    dput(again);
    dput(got);

    // A negative entry of the stored name, for a directory and a file.
    static const char *const names[] = { "Dir", "File" };
    static const umode_t modes[] = { S_IFDIR | 0755, S_IFREG | 0600 };
    for (int i = 0; i < 2; i++) {
        struct dentry *neg = add_child(root, names[i], 0);
        KASSERT(neg && !d_unhashed(neg) && !neg->d_inode);
        struct inode *inode = new_test_inode(sb, modes[i]);
        KASSERT(inode);
        struct qstr q = qstr_of(names[i]);
        struct dentry *res = d_add_ci(asked, inode, &q);
        KEXPECT(res == neg, "%s", names[i]);
        KEXPECT(neg->d_inode == inode && !d_unhashed(neg), "%s", names[i]);
        struct dentry *found = d_lookup(root, &q);
        KEXPECT(found == neg, "%s", names[i]);
        dput(found);
        if (!IS_ERR_OR_NULL(res))
            dput(res);
        dput(neg);
    }
    dput(asked);
    kill_sb(sb);
}

KTEST(dcache, unmount_frees_everything)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    dentry_stat_refresh();
    // Pinned the way an in-memory file system pins its entries.
    for (int i = 0; i < 3; i++) {
        char name[8];
        snprintf(name, sizeof(name), "d%d", i);
        struct dentry *d = add_child(root, name, S_IFDIR | 0755);
        KASSERT(d);
        for (int j = 0; j < 3; j++) {
            snprintf(name, sizeof(name), "f%d", j);
            KASSERT(add_child(d, name, S_IFREG | 0600));
        }
    }
    struct inode *anon_inode = new_test_inode(sb, S_IFREG | 0600);
    KASSERT(anon_inode);
    struct dentry *anon = d_obtain_alias(anon_inode);
    KASSERT(!IS_ERR(anon));
    dput(anon);

    d_genocide(root);
    kill_sb(sb);
    KEXPECT_EQ(atomic_read(&calls.released), 1 + 3 + 9 + 1);
    KEXPECT_EQ(atomic_read(&calls.evicted), 1 + 3 + 9 + 1);
}

namespace {

// Makes the subtree walker meet a child that looks killed when it climbs
// back from it, on the lock-free pass and on the first pass holding
// rename_lock; with noretry the second pass also forbids another.
struct kill_probe {
    struct dentry *top, *dir, *leaf;
    int passes, finishes;
    bool noretry;
};

enum d_walk_ret probe_enter(void *data, struct dentry *d)
{
    auto *p = (kill_probe *)data;
    if (d == p->top) {
        p->passes++;
    } else if (d == p->dir) {
        p->dir->d_flags &= ~DCACHE_DENTRY_KILLED;
    } else if (d == p->leaf && p->passes <= 2) {
        // The walk holds dir's lock while it is in dir's children.
        p->dir->d_flags |= DCACHE_DENTRY_KILLED;
        if (p->passes == 2 && p->noretry)
            return D_WALK_NORETRY;
    }
    return D_WALK_CONTINUE;
}

void probe_finish(void *data)
{
    ((kill_probe *)data)->finishes++;
}

} // namespace

// A child killed while the walker climbs back from it makes the walk start
// again even on a pass that holds rename_lock: that pass lets the lock go
// before the next one takes it, and before a walk that may not retry ends.
KTEST(dcache, subtree_walk_gives_up_rename_lock_on_every_retry)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *dir = add_child(root, "dir", S_IFDIR | 0755);
    KASSERT(dir);
    struct dentry *leaf = add_child(dir, "leaf", S_IFREG | 0600);
    KASSERT(leaf);

    const struct {
        bool noretry;
        int passes, finishes;
    } cases[] = {
        { true, 2, 0 },     // ends after the locked pass
        { false, 3, 1 },    // a second locked pass completes
    };
    for (const auto &c : cases) {
        kill_probe p = { root, dir, leaf, 0, 0, c.noretry };
        d_walk(root, &p, probe_enter, probe_finish);
        bool leaked = spin_lock_owned_by_current(&rename_lock.lock.lock);
        if (leaked)
            read_sequnlock_excl(&rename_lock);
        spin_lock(&dir->d_lock);
        dir->d_flags &= ~DCACHE_DENTRY_KILLED;
        spin_unlock(&dir->d_lock);
        // A walk that kept the lock would take it a second time next.
        KASSERT(!leaked, "noretry %d: the walk returned holding rename_lock", c.noretry);
        KEXPECT_EQ(p.passes, c.passes, "noretry %d", c.noretry);
        KEXPECT_EQ(p.finishes, c.finishes, "noretry %d", c.noretry);
    }

    d_genocide(root);
    kill_sb(sb);
}

KTEST(dcache, tmpfile_gets_a_number_name)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct dentry *d = d_alloc_name(root, "/");
    KASSERT(d);
    struct inode *inode = new_test_inode(sb, S_IFREG | 0600);
    KASSERT(inode);
    inode->i_ino = 1234;
    d_tmpfile(d, inode);
    KEXPECT(!strcmp((const char *)d->d_name.name, "#1234"));
    KEXPECT_EQ(d->d_name.len, 5);
    KEXPECT_EQ(inode->i_nlink, 0);
    KEXPECT(d->d_inode == inode && d_unhashed(d));
    dput(d);
    KEXPECT_EQ(atomic_read(&calls.evicted), 1);
    kill_sb(sb);
}

// ---- Several CPUs ----

namespace {

struct churn_shared {
    struct dentry *dir;
    atomic_t stop;
    atomic_t errors;
    atomic_t done;
};

struct churn_arg {
    churn_shared *shared;
    int id;
};

// Creates, finds, deletes and drops names of its own and looks up a name
// that always exists, while other threads do the same and one shrinks.
int churn_thread(void *arg)
{
    auto *a = (struct churn_arg *)arg;
    churn_shared *c = a->shared;
    struct qstr stable = qstr_of("stable");
    char name[16];
    for (unsigned n = 0; !atomic_read(&c->stop); n++) {
        snprintf(name, sizeof(name), "t%d-%u", a->id, n % 8);
        struct qstr q = qstr_of(name);
        struct dentry *d = d_lookup(c->dir, &q);
        if (!d) {
            d = d_alloc(c->dir, &q);
            if (!d) {
                atomic_inc(&c->errors);
                break;
            }
            d_add(d, new_test_inode(c->dir->d_sb, S_IFREG | 0600));
        }
        if (n % 3 == 0) {
            if (d->d_inode)
                clear_nlink(d->d_inode);
            d_delete(d);
        } else if (n % 5 == 0) {
            d_drop(d);
        }
        dput(d);
        struct dentry *s = d_lookup(c->dir, &stable);
        if (!s)
            atomic_inc(&c->errors);
        dput(s);
        if (n % 32 == 0)
            cond_resched();
    }
    atomic_inc(&c->done);
    return locking_ktest::wait_for_stop();
}

int shrink_thread(void *arg)
{
    auto *c = (churn_shared *)arg;
    while (!atomic_read(&c->stop)) {
        shrink_dcache_parent(c->dir);
        prune_dcache_sb(c->dir->d_sb, 16, 0);
        prune_icache_sb(c->dir->d_sb, 16, 0);
        cond_resched();
    }
    atomic_inc(&c->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(dcache, concurrent_lookups_kills_and_shrinking)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    churn_shared c = {};
    c.dir = add_child(root, "dir", S_IFDIR | 0755);
    KASSERT(c.dir);
    struct dentry *stable = add_child(c.dir, "stable", S_IFREG | 0600);
    KASSERT(stable);
    dentry_stat_refresh();
    long before = dentry_stat.nr_dentry;

    constexpr int NR = 4;
    churn_arg args[NR];
    struct task_struct *threads[NR + 1];
    for (int i = 0; i < NR; i++) {
        args[i] = { &c, i };
        threads[i] = kthread_run(churn_thread, &args[i], "dchurn/%d", i);
        KASSERT(!IS_ERR(threads[i]));
    }
    threads[NR] = kthread_run(shrink_thread, &c, "dshrink");
    KASSERT(!IS_ERR(threads[NR]));
    msleep(400);
    atomic_set(&c.stop, 1);
    while (atomic_read(&c.done) < NR + 1)
        msleep(1);
    for (auto *t : threads)
        kthread_stop(t);

    KEXPECT_EQ(atomic_read(&c.errors), 0);
    shrink_dcache_parent(c.dir);
    KEXPECT(list_is_singular(&c.dir->d_subdirs), "only the pinned name is left");
    rcu_barrier();
    dentry_stat_refresh();
    KEXPECT_EQ(dentry_stat.nr_dentry, before);
    dput(stable);
    dput(c.dir);
    kill_sb(sb);
}

namespace {

struct mover {
    struct dentry *dir;
    struct dentry *moving;
    atomic_t stop;
    atomic_t done;
    atomic_t moves;
};

// Renames one entry back and forth between "a" and "b".
int mover_thread(void *arg)
{
    auto *m = (struct mover *)arg;
    for (unsigned n = 0; !atomic_read(&m->stop); n++) {
        struct dentry *t = d_alloc_name(m->dir, (n & 1) ? "a" : "b");
        if (!t)
            break;
        d_add(t, nullptr);
        d_move(m->moving, t);
        dput(t);
        atomic_inc(&m->moves);
        if (n % 16 == 0)
            cond_resched();
    }
    atomic_inc(&m->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// What a lock-free lookup read is only trusted after its d_seq check; a
// rename must make every such check fail that could see a stale name.
KTEST(dcache, rcu_lookup_validates_against_renames)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    mover m = {};
    m.dir = add_child(root, "dir", S_IFDIR | 0755);
    KASSERT(m.dir);
    m.moving = add_child(m.dir, "a", S_IFREG | 0600);
    KASSERT(m.moving);
    dentry_stat_refresh();
    long unused_before = dentry_stat.nr_unused;

    struct task_struct *t = kthread_run(mover_thread, &m, "dmover");
    KASSERT(!IS_ERR(t));
    struct qstr qa = qstr_of("a");
    int trusted = 0, wrong = 0, locked_found = 0;
    for (int i = 0; i < 200000 && (i < 2000 || atomic_read(&m.moves) < 200); i++) {
        unsigned seq;
        rcu_read_lock();
        struct dentry *d = __d_lookup_rcu(m.dir, &qa, &seq);
        if (d) {
            bool name_ok = READ_ONCE(d->d_name.len) == 1 &&
                           READ_ONCE(d->d_name.name)[0] == 'a' && READ_ONCE(d->d_parent) == m.dir;
            if (!read_seqcount_retry(&d->d_seq, seq)) {
                trusted++;
                if (!name_ok)
                    wrong++;
            }
        }
        rcu_read_unlock();
        d = d_lookup(m.dir, &qa);
        if (d) {
            locked_found++;
            dput(d);
        }
        if (i % 256 == 0)
            cond_resched();
    }
    atomic_set(&m.stop, 1);
    while (!atomic_read(&m.done))
        msleep(1);
    kthread_stop(t);

    KEXPECT_EQ(wrong, 0, "of %d trusted results", trusted);
    KEXPECT(atomic_read(&m.moves) > 0);

    dput(m.moving);
    shrink_dcache_parent(m.dir);
    dentry_stat_refresh();
    KEXPECT_EQ(dentry_stat.nr_unused, unused_before, "nothing left counted as unused");
    dput(m.dir);
    kill_sb(sb);
}

namespace {

// A dget_parent held after it read the parent, until the case has moved the
// child away and killed that parent.
struct parent_race {
    struct dentry *child;
    struct dentry *parent;          // the one dget_parent is to read
    struct task_struct *reader;
    atomic_t reading;
    atomic_t go;
    atomic_t revived;               // a reference was taken on a dead count
    struct dentry *got;
    atomic_t done;
};

parent_race *the_race;

void hold_parent_read(struct dentry *parent, bool referenced)
{
    parent_race *r = READ_ONCE(the_race);
    if (!r || current != r->reader || parent != r->parent)
        return;
    if (referenced) {
        if ((int)parent->d_lockref.count < 0)
            atomic_set(&r->revived, 1);
        return;
    }
    atomic_set(&r->reading, 1);
    // Preemptible: on one CPU the case runs while this spins.
    unsigned long long since = sched_clock();
    while (!atomic_read(&r->go) && sched_clock() - since < 60000000000ULL)
        cpu_relax();
}

int parent_reader(void *arg)
{
    auto *r = (parent_race *)arg;
    r->got = dget_parent(r->child);
    atomic_set(&r->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A parent read by dget_parent's lock-free attempt just before the child
// moved away and the parent was removed is dead by the time a reference is
// tried: it is not revived, and the new parent is returned.
KTEST(dcache, dget_parent_never_revives_a_parent_killed_after_a_move)
{
    ktest_fs::make_dir("/ktd_dp");
    KASSERT(ktest_fs::make_dir("/ktd_dp/p1") == 0);
    KASSERT(ktest_fs::make_dir("/ktd_dp/p1/d") == 0);
    KASSERT(ktest_fs::make_dir("/ktd_dp/p2") == 0);
    struct path child, p2;
    KASSERT(kern_path("/ktd_dp/p1/d", 0, &child) == 0);
    KASSERT(kern_path("/ktd_dp/p2", 0, &p2) == 0);
    static parent_race r;
    r = {};
    r.child = child.dentry;
    r.parent = child.dentry->d_parent;
    struct task_struct *t = kthread_create(parent_reader, &r, "dparent");
    KASSERT(!IS_ERR(t));
    r.reader = t;
    WRITE_ONCE(the_race, &r);
    WRITE_ONCE(dget_parent_hook, hold_parent_read);
    wake_up_process(t);
    KEXPECT(sleep_until([&] { return atomic_read(&r.reading) != 0; }, 60));
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_rename(as_user_ptr("/ktd_dp/p1/d"), as_user_ptr("/ktd_dp/p2/d")), 0);
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktd_dp/p1")), 0);
    }
    // The reader's read section still keeps the killed parent's memory.
    KEXPECT_EQ(r.parent->d_lockref.count, LOCKREF_DEAD, "the old parent was killed");
    atomic_set(&r.go, 1);
    KEXPECT(sleep_until([&] { return atomic_read(&r.done) != 0; }, 60));
    kthread_stop(t);
    WRITE_ONCE(dget_parent_hook, nullptr);
    WRITE_ONCE(the_race, nullptr);
    KEXPECT_EQ(atomic_read(&r.revived), 0, "a reference on the dead parent");
    KEXPECT(r.got == p2.dentry, "the parent after the move");
    dput(r.got);
    path_put(&p2);
    path_put(&child);
}
