// In-kernel tests of the path walk: the component hash, roots and "..",
// trailing slashes, symlink limits, creation lookups, one-component lookups
// and mount crossing, on a tree built in the root file system.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/kernel.h>
#include <tovra/fs_struct.h>
#include <tovra/fs_file.h>
#include <tovra/sched.h>
#include <tovra/ktest_fs.h>
#include <tovra/ramfs.h>
#include <uapi/tovra/inotify.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>
#include <tovra/syscalls.h>
#include "mount.h"
#include "namei_internal.h"

namespace {

using ktest_fs::make_dir;

int make_file(const char *name)
{
    struct path parent;
    struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    int err = vfs_create(parent.dentry->d_inode, d, S_IFREG | 0644, true);
    done_path_create(&parent, d);
    return err;
}

int make_link(const char *name, const char *body)
{
    struct path parent;
    struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    int err = vfs_symlink(parent.dentry->d_inode, d, body);
    done_path_create(&parent, d);
    return err;
}

// The dentry a lookup ends at (a reference is taken and dropped), or an error.
long resolve(const char *name, unsigned int flags, struct path *out = nullptr)
{
    struct path p;
    int err = kern_path(name, flags, &p);
    if (err)
        return err;
    if (out) {
        *out = p;
        return 0;
    }
    path_put(&p);
    return 0;
}

bool same_place(const char *a, const char *b, unsigned int flags = LOOKUP_FOLLOW)
{
    struct path pa, pb;
    if (kern_path(a, flags, &pa))
        return false;
    if (kern_path(b, flags, &pb)) {
        path_put(&pa);
        return false;
    }
    bool same = path_equal(&pa, &pb);
    path_put(&pa);
    path_put(&pb);
    return same;
}

// Walks every component of name but the last in one mode (LOOKUP_RCU or 0):
// whether it stayed in that mode, whether it reached want, and whether the
// inode it carries on is that place's (the next component's permission
// check reads it).
struct dir_walk {
    int err;
    bool stayed;
    bool reached;
    bool inode_ok;
};

dir_walk walk_dirs(const char *name, unsigned int mode, const struct path *want)
{
    struct nameidata nd;
    struct file *base;
    dir_walk w = {};
    w.err = path_init(AT_FDCWD, name, mode | LOOKUP_PARENT, &nd, &base);
    if (!w.err)
        w.err = link_path_walk(name, &nd);     // on failure the walk is over
    if (w.err)
        return w;
    w.stayed = (nd.flags & LOOKUP_RCU) == mode;
    w.reached = path_equal(&nd.path, want);
    w.inode_ok = nd.inode == nd.path.dentry->d_inode;
    terminate_walk(&nd);
    if (nd.root.mnt && !(nd.flags & LOOKUP_ROOT))
        path_put(&nd.root);
    return w;
}

// The whole lookup in one mode, without falling back to the other: 0 when
// it ended at want with want's inode, 1 at another place, 2 with another
// inode.
long lookup_in_mode(const char *name, unsigned int mode, const struct path *want)
{
    struct nameidata nd;
    int err = path_lookupat(AT_FDCWD, name, mode, &nd);
    if (err)
        return err;
    long r = !path_equal(&nd.path, want) ? 1 : nd.inode != want->dentry->d_inode ? 2 : 0;
    path_put(&nd.path);
    return r;
}

// The case's thread with a working directory of its own; the record it
// shares with other threads comes back afterwards.
struct own_pwd {
    struct fs_struct *shared, *mine;
    explicit own_pwd(const struct path *pwd) : shared(current->fs), mine(copy_fs_struct(shared))
    {
        if (!mine)
            return;
        set_fs_pwd(mine, pwd);
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
    }
    ~own_pwd()
    {
        if (!mine)
            return;
        task_lock(current);
        current->fs = shared;
        task_unlock(current);
        free_fs_struct(mine);
    }
};

} // namespace

KTEST(namei, component_hash_matches_the_dcache_hash)
{
    static const char *const names[] = {
        "a", "ab", "abc", "abcd", "abcde", "abcdefgh", "abcdefghi", ".", "..",
        "x/y", "long-component-name/rest", "\xff\x80\x7f", "a//b", "1234/",
    };
    for (const char *s : names) {
        u32 hash;
        unsigned long len = hash_name(s, &hash);
        unsigned long want_len = 0;
        while (s[want_len] && s[want_len] != '/')
            want_len++;
        KEXPECT_EQ(len, want_len, "name \"%s\"", s);
        KEXPECT_EQ(hash, full_name_hash((const unsigned char *)s, (unsigned int)want_len),
                   "name \"%s\"", s);
    }
    // A name that ends in the last bytes of a page is read without touching
    // the next page.
    auto *page = (char *)__get_free_page(GFP_KERNEL);
    KASSERT(page);
    for (int tail = 1; tail <= 6; tail++) {
        char *s = page + PAGE_SIZE - tail;
        memset(s, 'q', (size_t)tail - 1);
        s[tail - 1] = 0;
        u32 hash;
        KEXPECT_EQ(hash_name(s, &hash), (unsigned long)(tail - 1), "tail %d", tail);
        KEXPECT_EQ(hash, full_name_hash((const unsigned char *)s, (unsigned int)tail - 1));
    }
    free_page((unsigned long)page);
}

KTEST(namei, root_and_dotdot_never_leave_the_root)
{
    KASSERT(make_dir("/ktn_root") == 0 || resolve("/ktn_root", 0) == 0);
    make_dir("/ktn_root/a");
    make_dir("/ktn_root/a/b");
    KEXPECT(same_place("/", "/.."), "\"..\" at the root stays there");
    KEXPECT(same_place("/", "/ktn_root/a/../../../.."));
    KEXPECT(same_place("/ktn_root/a", "/ktn_root/a/b/.."));
    KEXPECT(same_place("/ktn_root/a", "//ktn_root///a/./"));
    // A preset root confines both ".." and absolute names.
    struct path root;
    KASSERT(kern_path("/ktn_root/a", 0, &root) == 0);
    struct path p;
    KEXPECT_EQ(vfs_path_lookup(root.dentry, root.mnt, "../..", 0, &p), 0);
    KEXPECT(path_equal(&p, &root), "\"..\" stops at a preset root");
    path_put(&p);
    KEXPECT_EQ(vfs_path_lookup(root.dentry, root.mnt, "/b", 0, &p), 0);
    KEXPECT(p.dentry->d_parent == root.dentry, "absolute names start at the preset root");
    path_put(&p);
    path_put(&root);
    // The parent lookup of "/" reports a root as the last component.
    struct nameidata nd;
    struct filename fn = {};
    fn.name = "/";
    KEXPECT_EQ(filename_lookup(AT_FDCWD, &fn, LOOKUP_PARENT, &nd), 0);
    KEXPECT_EQ(nd.last_type, LAST_ROOT);
    path_put(&nd.path);
}

KTEST(namei, trailing_slash_needs_a_directory)
{
    make_dir("/ktn_slash");
    make_dir("/ktn_slash/d");
    KASSERT(make_file("/ktn_slash/f") == 0 || resolve("/ktn_slash/f", 0) == 0);
    make_link("/ktn_slash/ld", "d");
    make_link("/ktn_slash/lf", "f");
    struct { const char *name; unsigned int flags; long want; } cases[] = {
        { "/ktn_slash/f", 0, 0 },
        { "/ktn_slash/f/", 0, -ENOTDIR },
        { "/ktn_slash/f//", 0, -ENOTDIR },
        { "/ktn_slash/f/.", 0, -ENOTDIR },
        { "/ktn_slash/d/", 0, 0 },
        { "/ktn_slash/ld/", 0, 0 },         // a trailing slash follows the link
        { "/ktn_slash/lf/", 0, -ENOTDIR },
        { "/ktn_slash/f", LOOKUP_DIRECTORY, -ENOTDIR },
        { "/ktn_slash/nothing/", 0, -ENOENT },
        { "/ktn_slash/nothing/x", 0, -ENOENT },
        { "/ktn_slash/f/x", 0, -ENOTDIR },
    };
    for (auto &c : cases)
        KEXPECT_EQ(resolve(c.name, c.flags), c.want, "%s flags %#x", c.name, c.flags);
    KEXPECT(same_place("/ktn_slash/ld/", "/ktn_slash/d", 0));
    KEXPECT(!same_place("/ktn_slash/ld", "/ktn_slash/d", 0), "no follow without the slash");
    KEXPECT(same_place("/ktn_slash/ld", "/ktn_slash/d", LOOKUP_FOLLOW));
}

KTEST(namei, symlinks_nest_eight_deep_and_forty_in_total)
{
    char name[64], body[64];
    make_dir("/ktn_ln");
    make_dir("/ktn_ln/d");
    make_file("/ktn_ln/d/t");
    // n0 -> d, nK -> nK-1/. : walking "nK/t" nests K + 1 links.
    make_link("/ktn_ln/n0", "d");
    for (int k = 1; k <= 8; k++) {
        snprintf(name, sizeof(name), "/ktn_ln/n%d", k);
        snprintf(body, sizeof(body), "n%d/.", k - 1);
        KEXPECT_EQ(make_link(name, body), 0);
    }
    KEXPECT_EQ(resolve("/ktn_ln/n7/t", 0), 0, "8 nested links");
    KEXPECT_EQ(resolve("/ktn_ln/n8/t", 0), -ELOOP, "a 9th nesting");
    // c0 -> d, cK -> cK-1 : resolving "cK" follows K + 1 links in a row.
    make_link("/ktn_ln/c0", "d");
    for (int k = 1; k <= 40; k++) {
        snprintf(name, sizeof(name), "/ktn_ln/c%d", k);
        snprintf(body, sizeof(body), "c%d", k - 1);
        KEXPECT_EQ(make_link(name, body), 0);
    }
    KEXPECT_EQ(resolve("/ktn_ln/c39", LOOKUP_FOLLOW), 0, "40 links in a row");
    KEXPECT_EQ(resolve("/ktn_ln/c40", LOOKUP_FOLLOW), -ELOOP, "41 links in a row");
    KEXPECT_EQ(resolve("/ktn_ln/c40", 0), 0, "the link itself without follow");
    make_link("/ktn_ln/la", "lb");
    make_link("/ktn_ln/lb", "la");
    KEXPECT_EQ(resolve("/ktn_ln/la", LOOKUP_FOLLOW), -ELOOP);
    KEXPECT_EQ(resolve("/ktn_ln/la/x", 0), -ELOOP);
    // Absolute bodies restart at the root.
    make_link("/ktn_ln/abs", "/ktn_ln/d/t");
    KEXPECT(same_place("/ktn_ln/abs", "/ktn_ln/d/t"));
    make_link("/ktn_ln/dangling", "nowhere");
    KEXPECT_EQ(resolve("/ktn_ln/dangling", LOOKUP_FOLLOW), -ENOENT);
    KEXPECT_EQ(current->link_count, 0, "nesting count back to zero");
}

KTEST(namei, creation_lookups)
{
    make_dir("/ktn_create");
    struct path parent;
    struct { const char *name; unsigned int flags; long want; } cases[] = {
        { "/ktn_create/a/", 0, -ENOENT },       // only directories take a slash
        { "/ktn_create/.", 0, -EEXIST },
        { "/ktn_create/..", 0, -EEXIST },
        { "/", 0, -EEXIST },
        { "/ktn_create", 0, -EEXIST },
        { "/ktn_create/none/x", 0, -ENOENT },
        { "/ktn_create/a", 0, 0 },
        { "/ktn_create/a/", LOOKUP_DIRECTORY, 0 },
    };
    for (auto &c : cases) {
        struct dentry *d = kern_path_create(AT_FDCWD, c.name, &parent, c.flags);
        KEXPECT_EQ(IS_ERR(d) ? PTR_ERR(d) : 0, c.want, "%s", c.name);
        if (!IS_ERR(d)) {
            KEXPECT(d->d_inode == nullptr, "a negative dentry");
            KEXPECT(mutex_is_locked(&parent.dentry->d_inode->i_mutex), "parent locked");
            done_path_create(&parent, d);
        }
    }
    // kern_path_locked hands over the locked parent and a negative child.
    struct path locked;
    struct dentry *d = kern_path_locked("/ktn_create/b", &locked);
    KASSERT(!IS_ERR(d));
    KEXPECT(!d->d_inode);
    KEXPECT(mutex_is_locked(&locked.dentry->d_inode->i_mutex));
    dput(d);
    mutex_unlock(&locked.dentry->d_inode->i_mutex);
    path_put(&locked);
    d = kern_path_locked("/ktn_create/..", &locked);
    KEXPECT_EQ(IS_ERR(d) ? PTR_ERR(d) : 0, -EINVAL);
}

KTEST(namei, one_component_lookup_refuses_paths_and_dots)
{
    make_dir("/ktn_one");
    struct path dir;
    KASSERT(kern_path("/ktn_one", 0, &dir) == 0);
    mutex_lock(&dir.dentry->d_inode->i_mutex);
    struct { const char *name; int len; } bad[] = {
        { "", 0 }, { ".", 1 }, { "..", 2 }, { "a/b", 3 }, { "a\0b", 3 },
    };
    for (auto &b : bad) {
        struct dentry *d = lookup_one_len(b.name, dir.dentry, b.len);
        KEXPECT_EQ(IS_ERR(d) ? PTR_ERR(d) : 0, -EACCES, "len %d", b.len);
        if (!IS_ERR(d))
            dput(d);
    }
    struct dentry *d = lookup_one_len("...", dir.dentry, 3);
    KEXPECT(!IS_ERR(d) && !d->d_inode, "\"...\" is an ordinary absent name");
    if (!IS_ERR(d))
        dput(d);
    mutex_unlock(&dir.dentry->d_inode->i_mutex);
    path_put(&dir);
}

KTEST(namei, mount_crossing_and_dotdot_across_a_mount)
{
    make_dir("/ktn_mnt");
    make_dir("/ktn_mnt/mp");
    KASSERT(do_mount("none", "/ktn_mnt/mp", "ramfs", 0, nullptr) == 0);
    struct path top, mp_parent;
    KASSERT(kern_path("/ktn_mnt/mp", 0, &top) == 0);
    KASSERT(kern_path("/ktn_mnt", 0, &mp_parent) == 0);
    KEXPECT(top.mnt != mp_parent.mnt, "the walk crossed onto the new mount");
    KEXPECT(top.dentry == top.mnt->mnt_root, "at the mounted root");
    KEXPECT_EQ(make_dir("/ktn_mnt/mp/inside"), 0);
    KEXPECT(same_place("/ktn_mnt/mp/inside/../..", "/ktn_mnt"),
            "\"..\" from a mount's root goes to the mount point's parent");
    // The mount-point lookup stops on the top mount too.
    struct path mpt;
    KEXPECT_EQ(kern_path_mountpoint(AT_FDCWD, "/ktn_mnt/mp", &mpt, 0), 0);
    KEXPECT(path_equal(&mpt, &top));
    path_put(&mpt);
    // follow_up goes back to the covered directory.
    struct path up = top;
    path_get(&up);
    KEXPECT_EQ(follow_up(&up), 1);
    KEXPECT(up.mnt == mp_parent.mnt && up.dentry->d_parent == mp_parent.dentry);
    path_put(&up);
    path_put(&top);
    path_put(&mp_parent);
}

// ".." from the root of a mount goes to the mount point's parent in the
// lock-free walk and in the reference walk alike, from an absolute name or
// from a working directory at that root, also through mounts stacked on
// one point, and from a bind mount of a subdirectory, whose root is not its
// file system's root.
KTEST(namei, dotdot_at_a_mount_root_crosses_in_both_walk_modes)
{
    make_dir("/ktn_up");
    make_dir("/ktn_up/mp");
    make_dir("/ktn_up/src");
    make_dir("/ktn_up/src/sub");
    KASSERT(make_file("/ktn_up/x") == 0 || resolve("/ktn_up/x", 0) == 0);
    struct path above;
    KASSERT(kern_path("/ktn_up", 0, &above) == 0);
    const struct {
        const char *walk;       // ends at /ktn_up with "x" left over
        const char *full;       // ends at /ktn_up
    } names[] = {
        { "/ktn_up/mp/../x", "/ktn_up/mp/.." },
        { "/ktn_up/mp/in/../../x", "/ktn_up/mp/in/../.." },
        { "../x", ".." },
        { "in/../../x", "in/../.." },
        { "./../x", "./.." },
    };
    const unsigned int modes[] = { LOOKUP_RCU, 0 };
    // 0: a mount, 1: another stacked on it, 2: a bind mount on top.
    for (int stacked = 0; stacked < 3; stacked++) {
        if (stacked < 2)
            KASSERT(do_mount("none", "/ktn_up/mp", "ramfs", 0, nullptr) == 0);
        else
            KASSERT(do_mount("/ktn_up/src/sub", "/ktn_up/mp", nullptr, MS_BIND, nullptr) == 0);
        KASSERT(make_dir("/ktn_up/mp/in") == 0);
        struct path top;
        KASSERT(kern_path("/ktn_up/mp", 0, &top) == 0);
        KEXPECT(top.dentry == top.mnt->mnt_root && top.mnt != above.mnt);
        KEXPECT(stacked < 2 || top.dentry != top.dentry->d_sb->s_root,
                "the bind mount's root is a subdirectory");
        {
            own_pwd cwd(&top);
            KASSERT(cwd.mine);
            for (const auto &n : names) {
                // A reference walk first fills the cache, so that the
                // lock-free one finds every name and stays lock-free.
                KEXPECT(same_place(n.full, "/ktn_up"), "%s", n.full);
                for (unsigned int mode : modes) {
                    dir_walk w = walk_dirs(n.walk, mode, &above);
                    KEXPECT_EQ(w.err, 0, "%s mode %#x stacked %d", n.walk, mode, stacked);
                    KEXPECT(w.stayed, "%s mode %#x: left its mode", n.walk, mode);
                    KEXPECT(w.reached, "%s mode %#x stacked %d: not at the mount point's parent",
                            n.walk, mode, stacked);
                    KEXPECT(w.inode_ok, "%s mode %#x stacked %d: another place's inode", n.walk,
                            mode, stacked);
                    KEXPECT_EQ(lookup_in_mode(n.full, mode, &above), 0, "%s mode %#x stacked %d",
                               n.full, mode, stacked);
                }
            }
        }
        path_put(&top);
    }
    path_put(&above);
}

// ".." that arrives at a directory something was mounted on afterwards
// (from a working directory the mount covered) goes on to the mounted root,
// in both walk modes.
KTEST(namei, dotdot_onto_a_covered_directory_enters_the_mount_in_both_walk_modes)
{
    make_dir("/ktn_cov");
    make_dir("/ktn_cov/a");
    make_dir("/ktn_cov/a/b");
    struct path below;
    KASSERT(kern_path("/ktn_cov/a/b", 0, &below) == 0);
    {
        ktest_fs::mounted_fs m("/ktn_cov/a", "ramfs");
        KASSERT(m.ok(), "mount: %d", m.err);
        KASSERT(make_dir("/ktn_cov/a/in") == 0);
        struct path top;
        KASSERT(kern_path("/ktn_cov/a", 0, &top) == 0);
        KEXPECT(top.dentry == top.mnt->mnt_root && top.mnt != below.mnt);
        {
            own_pwd cwd(&below);
            KASSERT(cwd.mine);
            // A reference walk first fills the cache for the lock-free one.
            KEXPECT_EQ(resolve("../in", 0), 0);
            const unsigned int modes[] = { LOOKUP_RCU, 0 };
            for (unsigned int mode : modes) {
                dir_walk w = walk_dirs("../in", mode, &top);
                KEXPECT_EQ(w.err, 0, "mode %#x", mode);
                KEXPECT(w.stayed, "mode %#x: left its mode", mode);
                KEXPECT(w.reached, "mode %#x: not on the mounted root", mode);
                KEXPECT(w.inode_ok, "mode %#x: the covered directory's inode", mode);
                KEXPECT_EQ(lookup_in_mode("..", mode, &top), 0, "mode %#x", mode);
            }
        }
        path_put(&top);
    }
    path_put(&below);
}

// Lookups in a removed working directory fail, and leave no reference on
// it, on its parent or on a dentry made for the lookup (each would pin the
// directory).
KTEST(namei, lookups_in_a_removed_directory_leave_no_reference)
{
    make_dir("/ktn_dead");
    KASSERT(make_dir("/ktn_dead/gone") == 0);
    struct path gone, parent;
    KASSERT(kern_path("/ktn_dead/gone", 0, &gone) == 0);
    KASSERT(kern_path("/ktn_dead", 0, &parent) == 0);
    own_pwd cwd(&gone);
    KASSERT(cwd.mine);
    {
        struct path locked;
        struct dentry *d = kern_path_locked("/ktn_dead/gone", &locked);
        KASSERT(!IS_ERR(d));
        KEXPECT_EQ(vfs_rmdir(locked.dentry->d_inode, d), 0);
        dput(d);
        mutex_unlock(&locked.dentry->d_inode->i_mutex);
        path_put(&locked);
    }
    KASSERT(IS_DEADDIR(gone.dentry->d_inode));
    const unsigned int refs_gone = d_count(gone.dentry), refs_parent = d_count(parent.dentry);
    const struct {
        const char *name;
        long want;
    } cases[] = {
        { "x", -ENOENT }, { "./x", -ENOENT }, { "x/..", -ENOENT }, { "x/", -ENOENT },
        { ".", 0 }, { "..", 0 }, { "../gone", -ENOENT },
    };
    for (int round = 0; round < 20; round++) {
        for (const auto &c : cases) {
            struct path p;
            long err = kern_path(c.name, 0, &p);
            KEXPECT_EQ(err, c.want, "lookup %s", c.name);
            if (!err)
                path_put(&p);
        }
        struct path at;
        struct dentry *d = kern_path_create(AT_FDCWD, "x", &at, 0);
        KEXPECT_EQ(PTR_ERR_OR_ZERO(d), -ENOENT, "creation lookup");
        if (!IS_ERR(d))
            done_path_create(&at, d);
        const int opens[] = { O_RDONLY, O_CREAT | O_RDWR, O_CREAT | O_EXCL | O_WRONLY };
        for (int flags : opens) {
            struct file *f = filp_open("x", flags, 0600);
            KEXPECT_EQ(PTR_ERR_OR_ZERO(f), -ENOENT, "open flags %#x", flags);
            if (!IS_ERR(f))
                filp_close(f, nullptr);
        }
    }
    KEXPECT_EQ(d_count(gone.dentry), refs_gone, "references on the removed directory");
    KEXPECT_EQ(d_count(parent.dentry), refs_parent, "references on its parent");
    path_put(&gone);
    path_put(&parent);
}

namespace {

// A directory whose file system learns of names the cache has already
// recorded as absent: its revalidation sends every negative entry back to
// the lookup, which knows the names once they are published.
bool late_published;

int late_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    return dentry->d_inode ? 1 : 0;
}

const struct dentry_operations late_dops = { .d_revalidate = late_revalidate };

struct dentry *late_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct inode *inode = nullptr;
    if (late_published && dentry->d_name.len > 4 && !memcmp(dentry->d_name.name, "late", 4)) {
        inode = ramfs_get_inode(dir->i_sb, dir, S_IFREG | 0644, 0);
        if (!inode)
            return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    d_add(dentry, inode);
    if (inode)
        dget(dentry);       // pinned like the file system's own files
    return nullptr;
}

struct inode_operations late_dir_iops;

// A mounted directory whose inode operations a case replaces with ops, a
// copy of its own to change: the directory's own come back at the end.
struct hooked_dir {
    struct path top = {};
    struct inode *dir = nullptr;
    const struct inode_operations *saved = nullptr;
    hooked_dir(const char *path, struct inode_operations *ops)
    {
        if (kern_path(path, 0, &top))
            return;
        dir = top.dentry->d_inode;
        saved = dir->i_op;
        *ops = *saved;
        dir->i_op = ops;
    }
    ~hooked_dir()
    {
        if (!dir)
            return;
        dir->i_op = saved;
        path_put(&top);
    }
    hooked_dir(const hooked_dir &) = delete;
    hooked_dir &operator=(const hooked_dir &) = delete;
};

} // namespace

// A cached negative entry of a file system that revalidates is not the
// final word in either walk mode: the name is found once the file system
// knows it, by a lookup and by an open.
KTEST(namei, negative_entries_are_revalidated_in_both_walk_modes)
{
    ktest_fs::mounted_fs m("/ktn_late", "ramfs");
    KASSERT(m.ok(), "mount: %d", m.err);
    hooked_dir h("/ktn_late", &late_dir_iops);
    KASSERT(h.dir);
    late_dir_iops.lookup = late_lookup;
    struct path &top = h.top;
    top.dentry->d_sb->s_d_op = &late_dops;
    late_published = false;

    KEXPECT_EQ(resolve("/ktn_late/late1", 0), -ENOENT);
    KEXPECT_EQ(PTR_ERR(filp_open("/ktn_late/late2", O_RDONLY, 0)), -ENOENT);
    struct qstr late1 = QSTR_INIT("late1", 5);
    struct dentry *neg = d_hash_and_lookup(top.dentry, &late1);
    KEXPECT(neg && !IS_ERR(neg) && !neg->d_inode, "the miss is cached as a negative entry");
    if (neg && !IS_ERR(neg))
        dput(neg);

    late_published = true;
    KEXPECT_EQ(resolve("/ktn_late/late1", 0), 0, "lookup after the name appeared");
    struct file *f = filp_open("/ktn_late/late2", O_RDONLY, 0);
    KEXPECT_EQ(PTR_ERR_OR_ZERO(f), 0, "open after the name appeared");
    if (!IS_ERR(f))
        filp_close(f, nullptr);

    late_published = false;
    top.dentry->d_sb->s_d_op = nullptr;
}

namespace {

// A directory whose file system creates in one step with the open: it opens
// the new file itself for names beginning with 'o', and leaves the open to
// the caller for the others.
int atomic_create(struct inode *dir, struct dentry *dentry, struct file *file,
                  unsigned int open_flag, umode_t mode, int *opened)
{
    if (!(open_flag & O_CREAT))
        return finish_no_open(file, nullptr);
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);
    if (!inode)
        return -ENOMEM;
    d_add(dentry, inode);
    dget(dentry);       // pinned like the file system's own files
    *opened |= FILE_CREATED;
    if (dentry->d_name.name[0] == 'o')
        return finish_open(file, dentry, nullptr, opened);
    return finish_no_open(file, nullptr);
}

struct inode_operations atomic_dir_iops;

} // namespace

// A file that the file system creates in its atomic open is announced to
// watchers of the directory like any other creation, whether the file
// system opened it or left that to the caller.
KTEST(namei, atomic_open_creations_are_announced)
{
    ktest_fs::mounted_fs m("/ktn_atomic", "ramfs");
    KASSERT(m.ok(), "mount: %d", m.err);
    hooked_dir h("/ktn_atomic", &atomic_dir_iops);
    KASSERT(h.dir);
    atomic_dir_iops.atomic_open = atomic_create;

    ktest_fs::kernel_ds ds;
    long fd = sys_inotify_init1(IN_NONBLOCK);
    KASSERT(fd >= 0, "inotify: %ld", fd);
    KEXPECT(sys_inotify_add_watch((int)fd, as_user_ptr((const char *)"/ktn_atomic"), IN_CREATE) >= 0);

    const char *names[] = { "/ktn_atomic/opened", "/ktn_atomic/left" };
    for (const char *name : names) {
        struct file *f = filp_open(name, O_CREAT | O_RDWR, 0644);
        KEXPECT_EQ(PTR_ERR_OR_ZERO(f), 0, "%s", name);
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        KEXPECT_EQ(resolve(name, 0), 0, "%s exists", name);
    }

    static char buf[512];
    long n = sys_read((unsigned int)fd, as_user_ptr(buf), sizeof(buf));
    int opened = 0, left = 0, others = 0;
    for (long at = 0; n > 0 && at + (long)sizeof(struct inotify_event) <= n;) {
        auto *ev = (struct inotify_event *)(buf + at);
        if ((ev->mask & IN_CREATE) && ev->len && !strcmp(ev->name, "opened"))
            opened++;
        else if ((ev->mask & IN_CREATE) && ev->len && !strcmp(ev->name, "left"))
            left++;
        else
            others++;
        at += sizeof(struct inotify_event) + ev->len;
    }
    KEXPECT_EQ(opened, 1, "read: %ld", n);
    KEXPECT_EQ(left, 1, "read: %ld", n);
    KEXPECT_EQ(others, 0);

    sys_close((unsigned int)fd);
}

namespace {

// A link that leads to itself, as a descriptor's link does: through it a
// symbolic link can be named as a bind mount's source and mount point.
void *follow_to_self(struct dentry *dentry, struct nameidata *nd)
{
    struct path self = { nd->path.mnt, dentry };
    path_get(&self);
    nd_jump_link(nd, &self);
    return nullptr;
}

struct inode_operations self_link_iops;

} // namespace

// Opening a name on which a symbolic link is bind-mounted follows the
// mounted link from the walk's lock-free first attempt; the link's mount,
// which that attempt holds no reference on, keeps its count.
KTEST(namei, opening_a_link_mounted_on_a_link_keeps_the_mount_count)
{
    make_dir("/ktn_lnm");
    KASSERT(make_file("/ktn_lnm/f") == 0 || resolve("/ktn_lnm/f", 0) == 0);
    KASSERT(make_link("/ktn_lnm/src", "f") == 0 || resolve("/ktn_lnm/src", 0) == 0);
    KASSERT(make_link("/ktn_lnm/mp", "f") == 0 || resolve("/ktn_lnm/mp", 0) == 0);
    struct path src, mp, file;
    KASSERT(kern_path("/ktn_lnm/src", 0, &src) == 0);
    KASSERT(kern_path("/ktn_lnm/mp", 0, &mp) == 0);
    KASSERT(kern_path("/ktn_lnm/f", 0, &file) == 0);
    struct inode *src_inode = src.dentry->d_inode, *mp_inode = mp.dentry->d_inode;
    const struct inode_operations *saved = src_inode->i_op, *mp_saved = mp_inode->i_op;
    self_link_iops = *saved;
    self_link_iops.follow_link = follow_to_self;
    self_link_iops.put_link = nullptr;
    src_inode->i_op = &self_link_iops;
    mp_inode->i_op = &self_link_iops;
    long err = do_mount("/ktn_lnm/src", "/ktn_lnm/mp", nullptr, MS_BIND, nullptr);
    src_inode->i_op = saved;
    mp_inode->i_op = mp_saved;
    KEXPECT_EQ(err, 0, "bind mount of a link on a link");
    struct path top;
    if (!err && kern_path("/ktn_lnm/mp", 0, &top) == 0) {
        KEXPECT(top.mnt != mp.mnt && top.dentry == src.dentry, "on the mounted link");
        struct mount *bind = real_mount(top.mnt);
        int before = mnt_get_count(bind);
        for (int i = 0; i < 3; i++) {
            struct file *f = filp_open("/ktn_lnm/mp", O_RDONLY, 0);
            KEXPECT_EQ(PTR_ERR_OR_ZERO(f), 0, "open %d", i);
            if (IS_ERR(f))
                continue;
            KEXPECT(f->f_path.dentry == file.dentry, "the link's body was followed");
            __fput_sync(f);
        }
        int after = mnt_get_count(bind);
        KEXPECT_EQ(after, before, "the bind mount's count");
        // Give back what was lost, so that the mount can go.
        for (; after < before; after++)
            mntget(top.mnt);
        path_put(&top);
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_umount(as_user_ptr((char *)"/ktn_lnm/mp"), UMOUNT_NOFOLLOW), 0);
    }
    path_put(&file);
    path_put(&mp);
    path_put(&src);
}
