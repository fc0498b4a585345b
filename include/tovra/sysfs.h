#pragma once
// sysfs: kobjects as directories, their attributes as files and their
// references as links, over one kernfs hierarchy.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/kernfs.h>

struct kobject;
struct module;
struct file;
struct vm_area_struct;

// One attribute file. `name` is not copied: the attribute outlives its files.
struct attribute {
    const char *name;
    umode_t mode;
};

struct bin_attribute;

struct attribute_group {
    const char *name;   // subdirectory, or NULL for the object's own directory
    // 0 leaves attrs[index] out; other bits are or'ed into its mode.
    umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
    struct attribute **attrs;            // NULL-terminated, may be NULL
    struct bin_attribute **bin_attrs;    // NULL-terminated, may be NULL
};

struct bin_attribute {
    struct attribute attr;
    size_t size;        // shown as the file size; 0 = no limit
    void *private_;     // the design's `private` (a C++ keyword)
    // count is at most 4096.
    ssize_t (*read)(struct file *file, struct kobject *kobj, struct bin_attribute *battr,
                    char *buf, loff_t off, size_t count);
    ssize_t (*write)(struct file *file, struct kobject *kobj, struct bin_attribute *battr,
                     char *buf, loff_t off, size_t count);
    int (*mmap)(struct file *file, struct kobject *kobj, struct bin_attribute *battr,
                struct vm_area_struct *vma);
};

// Per kobject type. show fills a zeroed 4096-byte buffer and returns the
// length; store gets a NUL-terminated buffer of count (<= 4096) bytes.
struct sysfs_ops {
    ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf,
                     size_t count);
};

#define __ATTR(_name, _mode, _show, _store) \
    { .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .show = _show, .store = _store }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_WO(_name) __ATTR(_name, 0200, nullptr, _name##_store)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)
#define __ATTR_NULL { .attr = { .name = nullptr } }

#define __BIN_ATTR(_name, _mode, _read, _write, _size)                                  \
    { .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .size = _size,               \
      .private_ = nullptr, .read = _read, .write = _write, .mmap = nullptr }

// Defines NAME_groups from NAME_attrs.
#define ATTRIBUTE_GROUPS(_name)                                                         \
    static const struct attribute_group _name##_group = {                               \
        .name = nullptr, .is_visible = nullptr, .attrs = _name##_attrs,                 \
        .bin_attrs = nullptr };                                                          \
    static const struct attribute_group *_name##_groups[] = { &_name##_group, nullptr }

extern "C" {
extern struct kernfs_node *sysfs_root_kn;
// The "fs" kobject, /sys/fs.
extern struct kobject *fs_kobj;

// Directories; the kobject layer calls these.
int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj,
                      const void *new_ns);

// Attribute files.
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute **attrs);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr,
                            const char *group);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attrs);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
                                  const char *group);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr,
                           bool is_bin, umode_t mode, const void *ns);
int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin);

// Wakes pollers of attribute `attr` in subdirectory `dir` (either may be NULL).
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
// Runs func(data) later from the "sysfsd" work queue, so that a store may
// remove its own object. -EAGAIN while a call for kobj is pending.
int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data,
                            struct module *owner);

// Groups.
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
// grp's directory (grp is named) now, its files when something first looks
// into it (kernfs_set_fill): fill(kn) makes them, sysfs_fill_group(kn, grp)
// and what else belongs there.
int sysfs_create_group_deferred(struct kobject *kobj, const struct attribute_group *grp,
                                void (*fill)(struct kernfs_node *kn));
int sysfs_fill_group(struct kernfs_node *kn, const struct attribute_group *grp);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name,
                            struct kobject *target, const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name,
                                  const char *link_name);

// Links; a NULL kobj means the sysfs root.
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old_name,
                         const char *new_name, const void *new_ns);

int sysfs_init(void);
}

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_get(struct kernfs_node *kn)
{
    kernfs_get(kn);
}

static inline void sysfs_put(struct kernfs_node *kn)
{
    kernfs_put(kn);
}
