#pragma once
// User namespaces: the ID maps between a namespace and the kernel's global
// IDs, and the tree of namespaces in which capabilities hold.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>

#define UID_GID_MAP_MAX_EXTENTS 5

struct uid_gid_extent {
    u32 first;              // first ID as seen inside the namespace
    u32 lower_first;        // the kernel ID it maps to
    u32 count;
};

struct uid_gid_map {
    u32 nr_extents;         // written once; 0 maps nothing
    struct uid_gid_extent extent[UID_GID_MAP_MAX_EXTENTS];
};

struct user_namespace {
    struct uid_gid_map uid_map;
    struct uid_gid_map gid_map;
    struct uid_gid_map projid_map;
    atomic_t count;
    struct user_namespace *parent;      // holds a reference; null for the initial one
    int level;
    kuid_t owner;                       // effective IDs of the creator
    kgid_t group;
    unsigned int proc_inum;
};

extern "C" {
extern struct user_namespace init_user_ns;
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

// FIXME(#42): child namespaces are never created yet, so
// no reference on one can drop to zero; freeing comes with their creation.
static inline void put_user_ns(struct user_namespace *ns)
{
    if (ns)
        atomic_dec(&ns->count);
}
