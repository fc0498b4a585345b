#pragma once
// Kernel objects: the named, counted object behind every sysfs directory,
// sets of them (kset) and the hot-plug events they send to user space.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/spinlock.h>
#include <tovra/gfp.h>
#include <tovra/sysfs.h>
#include <tovra/kobject_ns.h>

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32          // variables per event
#define UEVENT_BUFFER_SIZE 2048     // bytes of variable text per event

struct kernfs_node;
struct kset;
struct kobj_type;

enum kobject_action {
    KOBJ_ADD = 0,
    KOBJ_REMOVE = 1,
    KOBJ_CHANGE = 2,
    KOBJ_MOVE = 3,
    KOBJ_ONLINE = 4,
    KOBJ_OFFLINE = 5,
    KOBJ_MAX = 6,
};

struct kobject {
    const char *name;               // owned; never holds '/'
    struct list_head entry;         // in kset->list, under kset->list_lock
    struct kobject *parent;         // counted while in sysfs
    struct kset *kset;
    struct kobj_type *ktype;
    struct kernfs_node *sd;         // its directory, referenced while in sysfs
    struct kref kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};
static_assert(sizeof(struct kobject) == 36);
static_assert(offsetof(struct kobject, kref) == 28);

struct kobj_type {
    void (*release)(struct kobject *kobj);          // frees the containing object
    const struct sysfs_ops *sysfs_ops;
    struct attribute **default_attrs;               // NULL-terminated
    const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
    const void *(*namespace_)(struct kobject *kobj); // `namespace` is a C++ keyword
};
static_assert(sizeof(struct kobj_type) == 20);

struct kobj_uevent_env {
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;                   // variables used
    char buf[UEVENT_BUFFER_SIZE];   // the variables, each NUL-terminated
    int buflen;                     // bytes of buf used
};
static_assert(sizeof(struct kobj_uevent_env) == 2184);

struct kset_uevent_ops {
    int (*filter)(struct kset *kset, struct kobject *kobj);         // 0 drops the event
    const char *(*name)(struct kset *kset, struct kobject *kobj);   // the subsystem
    int (*uevent)(struct kset *kset, struct kobject *kobj,
                  struct kobj_uevent_env *env);                     // non-zero aborts
};

struct kobj_attribute {
    struct attribute attr;
    ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr,
                     const char *buf, size_t count);
};

struct kset {
    struct list_head list;          // members, through kobject.entry
    spinlock_t list_lock;           // guards list
    struct kobject kobj;
    const struct kset_uevent_ops *uevent_ops;
};

extern "C" {
extern const struct sysfs_ops kobj_sysfs_ops;

extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
// Changed under uevent_sock_mutex, which also orders the sending of events.
extern u64 uevent_seqnum;
extern struct mutex uevent_sock_mutex;

// /sys/kernel.
extern struct kobject *kernel_kobj;

__printf(2, 3) int kobject_set_name(struct kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);

void kobject_init(struct kobject *kobj, struct kobj_type *ktype);
[[nodiscard]] __printf(3, 4) int kobject_add(struct kobject *kobj, struct kobject *parent,
                                             const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(struct kobject *kobj,
                                                      struct kobj_type *ktype,
                                                      struct kobject *parent,
                                                      const char *fmt, ...);
void kobject_del(struct kobject *kobj);

struct kobject *kobject_create(void);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);

[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);

struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);

const void *kobject_namespace(struct kobject *kobj);
// "/a/b/c" in a zeroed allocation the caller frees, or NULL.
char *kobject_get_path(struct kobject *kobj, gfp_t flag);

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u,
                                 struct kobject *parent_kobj);
// A new reference on the first member named name, or NULL.
struct kobject *kset_find_obj(struct kset *kset, const char *name);

// Hot-plug events. 0, or a negative error; events dropped on purpose give 0.
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
__printf(2, 3) int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...);
// Parses an action name as written to a "uevent" file: 0 or -EINVAL.
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
}

static inline const char *kobject_name(const struct kobject *kobj)
{
    return kobj->name;
}

static inline struct kobj_type *get_ktype(struct kobject *kobj)
{
    return kobj->ktype;
}

static inline struct kset *to_kset(struct kobject *kobj)
{
    return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline struct kset *kset_get(struct kset *k)
{
    return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
    kobject_put(&k->kobj);
}
