#pragma once
// The path walk's own helpers, shared by the files of the name code (walk,
// open, name-space calls, symlink bodies) and their tests. Nothing outside
// fs/namei*.cpp and fs/stat.cpp, fs/statfs.cpp, fs/utimes.cpp uses these.
#include <tovra/fs.h>
#include <tovra/namei.h>

struct file;

extern "C" {

// Whole attempts and the retry ladder over them.
int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
              struct file **fp);
int link_path_walk(const char *name, struct nameidata *nd);
int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd);
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd);

// Single steps. On error each of these has ended the walk (nd->path released)
// unless it says otherwise.
int walk_component(struct nameidata *nd, struct path *path, int follow);
int handle_dots(struct nameidata *nd, int type);
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode);
int lookup_slow(struct nameidata *nd, struct path *path);
int complete_walk(struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
int unlazy_walk(struct nameidata *nd, struct dentry *dentry);
int follow_link(struct path *link, struct nameidata *nd, void **cookie);
void put_link(struct nameidata *nd, struct path *link, void *cookie);
int may_follow_link(struct path *link, struct nameidata *nd);
int follow_managed(struct path *path, unsigned int flags);
void follow_mount(struct path *path);

// Lookups under the directory's i_mutex.
struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags,
                             bool *need_lookup);
struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, unsigned int flags);
struct dentry *lookup_hash(struct nameidata *nd);

// Length of the component at name (up to '/' or NUL) and its dcache hash.
unsigned long hash_name(const char *name, u32 *hashp);

void put_write_access(struct inode *inode);

// The generic checks of name-space changes (the directory's i_mutex held).
int may_create(struct inode *dir, struct dentry *child);
int may_delete(struct inode *dir, struct dentry *victim, bool isdir);

} // extern "C"

// The path's references: its dentry always, its mount only when it differs
// from the walk's current mount (the walk's reference covers it otherwise).
static inline void path_put_conditional(struct path *path, struct nameidata *nd)
{
    dput(path->dentry);
    if (path->mnt != nd->path.mnt)
        mntput(path->mnt);
}

// Move the walk onto path, handing over path's references.
static inline void path_to_nameidata(const struct path *path, struct nameidata *nd)
{
    if (!(nd->flags & LOOKUP_RCU)) {
        dput(nd->path.dentry);
        if (nd->path.mnt != path->mnt)
            mntput(nd->path.mnt);
    }
    nd->path.mnt = path->mnt;
    nd->path.dentry = path->dentry;
}

static inline bool should_follow_link(struct dentry *dentry, int follow)
{
    return d_is_symlink(dentry) && follow;
}

// A trailing slash follows the last component.
static inline bool nd_trailing_slash(const struct nameidata *nd)
{
    return nd->last.name[nd->last.len] != 0;
}

#ifndef IS_POSIXACL
#define IS_POSIXACL(inode) ((inode)->i_sb->s_flags & MS_POSIXACL)
#endif

// Nesting classes of i_mutex (the lock validator is not built; the class
// documents the order: parent before child).
#ifndef I_MUTEX_PARENT
#define I_MUTEX_NORMAL  0
#define I_MUTEX_PARENT  1
#define I_MUTEX_CHILD   2
#endif
