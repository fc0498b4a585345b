#pragma once
// Mount propagation between peer groups and their slaves; the name-space
// code's side of it.
#include "mount.h"

static inline bool IS_MNT_SHARED(struct mount *m)
{
    return m->mnt.mnt_flags & MNT_SHARED;
}
static inline bool IS_MNT_SLAVE(struct mount *m)
{
    return m->mnt_master != nullptr;
}
// Copied or made by the current change and not yet committed.
static inline bool IS_MNT_NEW(struct mount *m)
{
    return !m->mnt_ns;
}
static inline bool IS_MNT_UNBINDABLE(struct mount *m)
{
    return m->mnt.mnt_flags & MNT_UNBINDABLE;
}
static inline bool IS_MNT_MARKED(struct mount *m)
{
    return m->mnt.mnt_flags & MNT_MARKED;
}
static inline void SET_MNT_MARK(struct mount *m)
{
    m->mnt.mnt_flags |= MNT_MARKED;
}
static inline void CLEAR_MNT_MARK(struct mount *m)
{
    m->mnt.mnt_flags &= ~MNT_MARKED;
}
static inline void CLEAR_MNT_SHARED(struct mount *m)
{
    m->mnt.mnt_flags &= ~MNT_SHARED;
}
// mount_lock held.
static inline void set_mnt_shared(struct mount *m)
{
    m->mnt.mnt_flags &= ~MNT_SHARED_MASK;
    m->mnt.mnt_flags |= MNT_SHARED;
}

extern "C" {
// All under namespace_sem held for writing.
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list);
int propagate_umount(struct hlist_head *list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
// Under namespace_sem held at least for reading.
int get_dominating_id(struct mount *mnt, const struct path *root);

// fs/namespace.cpp
void mnt_release_group_id(struct mount *mnt);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
}
