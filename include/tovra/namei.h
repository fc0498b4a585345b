#pragma once
// Path names: importing them from user space, walking them to a place in
// the name space (lock-free first, with references when that cannot go on),
// opening and creating by name, and the lookup entry points built on that.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/path.h>
#include <tovra/dcache.h>

struct inode;
struct file;
struct audit_names;
struct vfsmount;

// Lookup flags.
#define LOOKUP_FOLLOW           0x0001  // follow a trailing symlink
#define LOOKUP_DIRECTORY        0x0002  // the result must be a directory
#define LOOKUP_AUTOMOUNT        0x0004  // trigger automounts on the last component
#define LOOKUP_PARENT           0x0010  // stop at the parent of the last component
#define LOOKUP_REVAL            0x0020  // forced revalidation
#define LOOKUP_RCU              0x0040  // lock-free walk
// Intents for the last component.
#define LOOKUP_OPEN             0x0100
#define LOOKUP_CREATE           0x0200
#define LOOKUP_EXCL             0x0400
#define LOOKUP_RENAME_TARGET    0x0800
#define LOOKUP_JUMPED           0x1000  // got here other than by a child lookup
#define LOOKUP_ROOT             0x2000  // root preset by the caller
#define LOOKUP_EMPTY            0x4000  // an empty path is accepted

// Type of the last component.
enum { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3, LAST_BIND = 4 };

#define MAX_NESTED_LINKS        8       // symlinks followed inside one another
#define MAXSYMLINKS             40      // symlinks and automounts per top-level walk
#define NAME_MAX                255     // bytes of one path component
#ifndef PATH_MAX
#define PATH_MAX                4096    // with the terminating NUL
#endif

// Result word of an open.
#define FILE_CREATED            1
#define FILE_OPENED             2

// A file system's open reports that the parent it was given is stale;
// never seen by user space.
#ifndef EOPENSTALE
#define EOPENSTALE              518
#endif

extern "C" {

// The state of one walk.
struct nameidata {
    struct path path;           // current place; referenced only outside RCU mode
    struct qstr last;           // last component seen, pointing into the name
    struct path root;           // root for absolute names and ".."; mnt NULL = unset
    struct inode *inode;        // inode of path.dentry
    unsigned int flags;         // LOOKUP_*
    unsigned int seq;           // d_seq of path.dentry sampled in RCU mode
    unsigned int m_seq;         // mount_lock sequence sampled at the start
    int last_type;              // LAST_*
    unsigned int depth;         // current symlink nesting
    char *saved_names[MAX_NESTED_LINKS + 1];    // link body at each depth
};

// A path name imported from user space (or wrapped from a kernel string).
struct filename {
    const char *name;           // the kernel copy
    user_ptr<const char> uptr;  // where it came from; 0 for kernel names
    struct audit_names *aname;  // audit record that refers to it
    bool separate;              // header allocated apart from the name buffer
};

// The decoded open flags, filled by the open system calls.
struct open_flags {
    int open_flag;              // flags the file keeps
    umode_t mode;               // S_IFREG | permission bits with O_CREAT/O_TMPFILE
    int acc_mode;               // MAY_* checked on an existing file; 0 for O_PATH
    int intent;                 // LOOKUP_OPEN/CREATE/EXCL for the last component
    int lookup_flags;           // LOOKUP_FOLLOW, LOOKUP_DIRECTORY
};

// Room for a name in the buffer that also holds its header.
#define EMBEDDED_NAME_MAX       (PATH_MAX - (int)sizeof(struct filename))

extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;

// ---- Importing names ---------------------------------------------------------
// May sleep. A struct filename or ERR_PTR(-EFAULT/-ENOENT/-ENAMETOOLONG/-ENOMEM).
struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty);
struct filename *getname(user_ptr<const char> filename);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);
// Frees the name now, whoever recorded it.
void final_putname(struct filename *name);

// ---- Whole-path lookups (referenced results, released with path_put) --------
int kern_path(const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                    unsigned int flags, struct path *path);
int user_path_at_empty(int dfd, user_ptr<const char> name, unsigned int flags,
                       struct path *path, int *empty);
int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path);
// The parent stays locked and is returned in path; the child may be negative.
struct dentry *kern_path_locked(const char *name, struct path *path);
// Parent lookup; the caller uses nd and releases the name with putname.
struct filename *user_path_parent(int dfd, user_ptr<const char> path, struct nameidata *nd,
                                  unsigned int flags);

// ---- Creation lookups: a negative dentry, parent locked, mount write access held
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
                                unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, user_ptr<const char> pathname, struct path *path,
                                unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);

// ---- Mount-point lookups (no revalidation of the last component) -------------
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
int user_path_mountpoint_at(int dfd, user_ptr<const char> name, unsigned int flags,
                            struct path *path);

// ---- One component below a directory whose i_mutex the caller holds ----------
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);

// ---- Mount crossing for callers that manage mount points themselves ---------
int follow_down_one(struct path *path);
int follow_down(struct path *path);
int follow_up(struct path *path);
// For follow_link implementations that resolve to a place directly.
void nd_jump_link(struct nameidata *nd, struct path *path);

// ---- Opening by name -----------------------------------------------------------
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_flags *op);
int may_open(struct path *path, int acc_mode, int flag);
// 0, or -ETXTBSY while the inode is denied write access (being executed).
int get_write_access(struct inode *inode);

// ---- Symlink bodies ---------------------------------------------------------------
void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd);
void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
int page_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen);
int page_symlink(struct inode *inode, const char *symname, int len);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
int generic_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen);
int vfs_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen, const char *link);

} // extern "C"

// The link body stored by a file system's follow_link for the current depth.
static inline void nd_set_link(struct nameidata *nd, char *path)
{
    nd->saved_names[nd->depth] = path;
}

static inline char *nd_get_link(struct nameidata *nd)
{
    return nd->saved_names[nd->depth];
}
