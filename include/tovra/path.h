#pragma once
// A place in the name space: a mount and a dentry on it. A path that a
// lookup returns holds a reference on both; path_put drops them.
#include <tovra/types.h>

struct vfsmount;
struct dentry;

extern "C" {

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

// Takes a mount reference and a dentry reference.
void path_get(const struct path *path);
// Drops the dentry reference, then the mount reference.
void path_put(const struct path *path);

} // extern "C"

static inline bool path_equal(const struct path *a, const struct path *b)
{
    return a->mnt == b->mnt && a->dentry == b->dentry;
}
