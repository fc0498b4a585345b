#pragma once
// Name-space tags of kobjects: a directory whose type tags its children shows
// each reader only the entries of the reader's name space (one registered
// operations table per name-space kind).
#include <tovra/types.h>

struct kobject;
struct sock;

enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET = 1,
    KOBJ_NS_TYPES = 2,
};

struct kobj_ns_type_operations {
    enum kobj_ns_type type;
    bool (*current_may_mount)(void);
    void *(*grab_current_ns)(void);
    const void *(*netlink_ns)(struct sock *sk);
    const void *(*initial_ns)(void);
    void (*drop_ns)(void *ns);
};

extern "C" {
// 0; -EINVAL for a kind other than KOBJ_NS_TYPE_NET; -EBUSY when taken.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
// The operations that tag the children of parent, or NULL.
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent);
// The operations that tag kobj itself (its parent's child operations).
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj);

// Each calls the registered operation of type; with none registered the
// first gives true and the others NULL (drop does nothing).
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);
}
