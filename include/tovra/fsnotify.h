#pragma once
// The notification hooks the file-system code calls where files change.
// Each sends to the object and, through parent forwarding, to a directory
// that watches its children; without listeners each costs a flag or mask
// test.
#include <tovra/fsnotify_backend.h>
#include <tovra/dcache.h>
#include <tovra/fs_attr.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_iops.h>
#include <tovra/stat.h>
#include <tovra/auditsc.h>

// A directory watches its children when a mark asks for child events.
static inline bool fsnotify_inode_watches_children(const struct inode *inode)
{
    if (!(inode->i_fsnotify_mask & FSN_ON_CHILD))
        return false;
    return (inode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD) != 0;
}

// d_lock held: the dentry's flag follows its parent's interest.
static inline void __fsnotify_update_dcache_flags(struct dentry *dentry)
{
    struct dentry *parent = dentry->d_parent;
    if (parent->d_inode && fsnotify_inode_watches_children(parent->d_inode))
        dentry->d_flags |= DCACHE_PARENT_WATCHED;
    else
        dentry->d_flags &= ~DCACHE_PARENT_WATCHED;
}

// Whether an event on the inode may reach a mark: one of its own, or one
// on some mount. A mark added meanwhile misses an event that happened
// before it.
static inline bool fsnotify_may_be_marked(const struct inode *inode)
{
    return READ_ONCE(inode->i_fsnotify_marks.first) || atomic_read(&fsnotify_mount_marks);
}

static inline u32 fsnotify_isdir(const struct inode *inode)
{
    return S_ISDIR(inode->i_mode) ? FSN_ISDIR : 0;
}

static inline int fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask)
{
    if (!dentry)
        dentry = path->dentry;
    if (!(dentry->d_flags & DCACHE_PARENT_WATCHED))
        return 0;
    return __fsnotify_parent(path, dentry, mask);
}

// The path events of an open file: to the parent, then the object. Files
// the kernel made for itself may have no name, and then nobody to tell.
static inline int fsnotify_file_event(struct file *file, u32 mask)
{
    struct path *path = &file->f_path;
    if (unlikely(!path->dentry))
        return 0;
    struct inode *inode = file_inode(file);
    // Most files have no watcher: the directory bit waits until one may.
    bool parent = path->dentry->d_flags & DCACHE_PARENT_WATCHED;
    if (!parent && !fsnotify_may_be_marked(inode))
        return 0;
    mask |= fsnotify_isdir(inode);
    int ret = parent ? __fsnotify_parent(path, path->dentry, mask) : 0;
    if (ret || !fsnotify_may_be_marked(inode))
        return ret;
    return fsnotify(inode, mask, path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

// Permission requests: non-zero denies.
static inline int fsnotify_perm(struct file *file, int mask)
{
    if (file->f_mode & FMODE_NONOTIFY)
        return 0;
    u32 fsnotify_mask;
    if (mask & MAY_OPEN)
        fsnotify_mask = FSN_OPEN_PERM;
    else if (mask & MAY_READ)
        fsnotify_mask = FSN_ACCESS_PERM;
    else
        return 0;
    struct path *path = &file->f_path;
    if (unlikely(!path->dentry))
        return 0;
    int ret = fsnotify_parent(path, nullptr, fsnotify_mask);
    if (ret || !fsnotify_may_be_marked(file_inode(file)))
        return ret;
    return fsnotify(file_inode(file), fsnotify_mask, path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

static inline void fsnotify_access(struct file *file)
{
    if (!(file->f_mode & FMODE_NONOTIFY))
        fsnotify_file_event(file, FSN_ACCESS);
}

static inline void fsnotify_modify(struct file *file)
{
    if (!(file->f_mode & FMODE_NONOTIFY))
        fsnotify_file_event(file, FSN_MODIFY);
}

static inline void fsnotify_open(struct file *file)
{
    fsnotify_file_event(file, FSN_OPEN);
}

static inline void fsnotify_close(struct file *file)
{
    if (!(file->f_mode & FMODE_NONOTIFY))
        fsnotify_file_event(file, (file->f_mode & FMODE_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

// An inode event to the parent (inode data) and the object.
static inline void fsnotify_dentry_event(struct dentry *dentry, u32 mask)
{
    struct inode *inode = dentry->d_inode;
    mask |= fsnotify_isdir(inode);
    fsnotify_parent(nullptr, dentry, mask);
    fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

static inline void fsnotify_xattr(struct dentry *dentry)
{
    fsnotify_dentry_event(dentry, FSN_ATTRIB);
}

static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
    u32 mask = 0;
    if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
        mask |= FSN_ATTRIB;
    if (ia_valid & ATTR_SIZE)
        mask |= FSN_MODIFY;
    if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= FSN_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= FSN_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= FSN_MODIFY;
    if (mask)
        fsnotify_dentry_event(dentry, mask);
}

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
    audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
    fsnotify(dir, FSN_CREATE, dentry->d_inode, FSNOTIFY_EVENT_INODE, dentry->d_name.name, 0);
}

static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
    audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
    fsnotify(dir, FSN_CREATE | FSN_ISDIR, dentry->d_inode, FSNOTIFY_EVENT_INODE,
             dentry->d_name.name, 0);
}

static inline void fsnotify_link_count(struct inode *inode)
{
    fsnotify(inode, FSN_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
    fsnotify_link_count(inode);
    audit_inode_child(dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
    fsnotify(dir, FSN_CREATE, inode, FSNOTIFY_EVENT_INODE, new_dentry->d_name.name, 0);
}

// After the rename: moved carries the new name, old_name the old one.
static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir,
                                 const unsigned char *old_name, bool isdir,
                                 struct inode *target, struct dentry *moved)
{
    struct inode *source = moved->d_inode;
    u32 cookie = fsnotify_get_cookie();
    u32 old_dir_mask = FSN_ON_CHILD | FSN_MOVED_FROM;
    u32 new_dir_mask = FSN_ON_CHILD | FSN_MOVED_TO;
    if (old_dir == new_dir)
        old_dir_mask |= FSN_DN_RENAME;
    if (isdir) {
        old_dir_mask |= FSN_ISDIR;
        new_dir_mask |= FSN_ISDIR;
    }
    fsnotify(old_dir, old_dir_mask, source, FSNOTIFY_EVENT_INODE, old_name, cookie);
    fsnotify(new_dir, new_dir_mask, source, FSNOTIFY_EVENT_INODE, moved->d_name.name, cookie);
    if (target)
        fsnotify_link_count(target);
    if (source)
        fsnotify(source, FSN_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, 0);
    audit_inode_child(new_dir, moved, AUDIT_TYPE_CHILD_CREATE);
}

static inline void fsnotify_nameremove(struct dentry *dentry, bool isdir)
{
    fsnotify_parent(nullptr, dentry, FSN_DELETE | (isdir ? FSN_ISDIR : 0));
}

static inline void fsnotify_inoderemove(struct inode *inode)
{
    fsnotify(inode, FSN_DELETE_SELF, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
    __fsnotify_inode_delete(inode);
}
