#pragma once
// User namespaces: the ID maps between a namespace and the kernel's global
// IDs, and the tree of namespaces in which capabilities hold.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>

struct cred;
struct file;
struct seq_operations;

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
    // Its gid map came from a writer without CAP_SETGID in the parent: the
    // groups inherited from outside stay (a group may deny access).
    bool setgroups_denied;
};

extern "C" {
extern struct user_namespace init_user_ns;

// Frees ns and every ancestor whose last reference it held.
void free_user_ns(struct user_namespace *ns);
// Makes a child of new_cred's namespace and moves new_cred into it, with
// every capability there. 0, -EUSERS, -EPERM, -ENOMEM or the inode-number
// allocator's error.
int create_user_ns(struct cred *new_cred);
// Without CLONE_NEWUSER 0; otherwise credentials in a new namespace in
// *new_cred, or the error.
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);

// False when ns or an ancestor had its gid map written without privilege.
bool userns_may_setgroups(const struct user_namespace *ns);

// The extents of a map written to a /proc file, checked for form (three
// numbers a line, at most UID_GID_MAP_MAX_EXTENTS lines, no empty, wrapping
// or overlapping range); text is changed. 0 or -EINVAL.
int parse_id_map(char *text, struct uid_gid_map *map);

// /proc/<pid>/uid_map, gid_map and projid_map: the seq file's private data
// is the namespace shown.
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(struct file *file, user_ptr<const char> buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct file *file, user_ptr<const char> buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct file *file, user_ptr<const char> buf, size_t size,
                              loff_t *ppos);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

static inline void put_user_ns(struct user_namespace *ns)
{
    if (ns && atomic_dec_and_test(&ns->count))
        free_user_ns(ns);
}
