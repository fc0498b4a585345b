// In-kernel tests of path text across mounts: mount objects of the test's
// own (never attached to the name space) over scratch super blocks.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/errno.h>
#include "scratch_sb_ktest.h"
#include "mount.h"

using namespace scratch_ktest;

namespace {

// A mount of root; attached at mountpoint of parent when parent is given.
void fake_mount(struct mount *m, struct dentry *root, struct mount *parent,
                struct dentry *mountpoint, struct mnt_namespace *ns)
{
    memset(m, 0, sizeof(*m));
    m->mnt.mnt_root = root;
    m->mnt.mnt_sb = root->d_sb;
    m->mnt_parent = parent ? parent : m;
    m->mnt_mountpoint = parent ? mountpoint : root;
    m->mnt_ns = ns;
}

} // namespace

KTEST(d_path, text_across_mounts)
{
    struct super_block *sb = new_sb();
    struct super_block *sb2 = new_sb();
    KASSERT(sb && sb2);
    struct dentry *root = new_root(sb);
    struct dentry *root2 = new_root(sb2);
    KASSERT(root && root2);
    struct dentry *usr = add_child(root, "usr", S_IFDIR | 0755);
    struct dentry *lib = add_child(usr, "lib", S_IFDIR | 0755);
    struct dentry *mnt = add_child(root, "mnt", S_IFDIR | 0755);
    struct dentry *x = add_child(root2, "x", S_IFREG | 0644);
    KASSERT(usr && lib && mnt && x);

    static struct mnt_namespace ns;
    static struct mount top, below;
    fake_mount(&top, root, nullptr, nullptr, &ns);
    fake_mount(&below, root2, &top, mnt, &ns);

    char buf[64];
    struct path top_root = { &top.mnt, root };
    struct path p_lib = { &top.mnt, lib };
    struct path p_x = { &below.mnt, x };
    struct path p_below_root = { &below.mnt, root2 };

    char *s = __d_path(&p_lib, &top_root, buf, sizeof(buf));
    KEXPECT(s && !IS_ERR(s) && !strcmp(s, "/usr/lib"), "got %s", s && !IS_ERR(s) ? s : "?");
    s = __d_path(&p_x, &top_root, buf, sizeof(buf));
    KEXPECT(s && !IS_ERR(s) && !strcmp(s, "/mnt/x"), "got %s", s && !IS_ERR(s) ? s : "?");
    s = __d_path(&p_below_root, &top_root, buf, sizeof(buf));
    KEXPECT(s && !IS_ERR(s) && !strcmp(s, "/mnt"));
    s = __d_path(&top_root, &top_root, buf, sizeof(buf));
    KEXPECT(s && !IS_ERR(s) && !strcmp(s, "/"), "the root itself");

    // Relative to a root that is not above the path: nothing.
    struct path usr_root = { &top.mnt, usr };
    KEXPECT(__d_path(&p_x, &usr_root, buf, sizeof(buf)) == nullptr);
    s = __d_path(&p_lib, &usr_root, buf, sizeof(buf));
    KEXPECT(s && !IS_ERR(s) && !strcmp(s, "/lib"));

    // From the global root; a tree mounted nowhere is refused.
    s = d_absolute_path(&p_x, buf, sizeof(buf));
    KEXPECT(!IS_ERR(s) && !strcmp(s, "/mnt/x"));
    top.mnt_ns = nullptr;
    KEXPECT_EQ(PTR_ERR(d_absolute_path(&p_x, buf, sizeof(buf))), -EINVAL);
    top.mnt_ns = &ns;

    // Exactly enough room, then one byte less.
    s = __d_path(&p_x, &top_root, buf, 7);
    KEXPECT(s && !IS_ERR(s) && !strcmp(s, "/mnt/x"));
    KEXPECT_EQ(PTR_ERR(__d_path(&p_x, &top_root, buf, 6)), -ENAMETOOLONG);

    // An unlinked entry says so.
    d_drop(x);
    s = d_path(&p_x, buf, sizeof(buf));
    KEXPECT(!IS_ERR(s) && !strcmp(s, "/mnt/x (deleted)"), "got %s", IS_ERR(s) ? "?" : s);

    dput(x);
    dput(mnt);
    dput(lib);
    dput(usr);
    kill_sb(sb2);
    kill_sb(sb);
}

namespace {

char *pipe_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

const struct dentry_operations pseudo_dops = { .d_dname = pipe_dname };

} // namespace

KTEST(d_path, pseudo_files_name_themselves_unless_mounted)
{
    struct super_block *sb = new_sb(&pseudo_dops);
    KASSERT(sb);
    struct dentry *root = new_root(sb);
    KASSERT(root);
    struct qstr empty = qstr_of("");
    struct dentry *d = d_alloc_pseudo(sb, &empty);
    KASSERT(d);
    struct inode *inode = new_test_inode(sb, S_IFIFO | 0600);
    KASSERT(inode);
    inode->i_ino = 77;
    d_instantiate(d, inode);

    static struct mnt_namespace ns;
    static struct mount m;
    fake_mount(&m, root, nullptr, nullptr, &ns);
    char buf[64];
    struct path p = { &m.mnt, d };
    char *s = d_path(&p, buf, sizeof(buf));
    KEXPECT(!IS_ERR(s) && !strcmp(s, "pipe:[77]"), "got %s", IS_ERR(s) ? "?" : s);
    // The mounted root of such a file system prints as a path.
    struct path pr = { &m.mnt, root };
    s = d_path(&pr, buf, sizeof(buf));
    KEXPECT(!IS_ERR(s) && !strcmp(s, "/"), "got %s", IS_ERR(s) ? "?" : s);

    dput(d);
    kill_sb(sb);
}
