#pragma once
// Character-device numbers: claimed ranges and the cdev objects that give
// opened device files their operations.
#include <tovra/types.h>
#include <tovra/kdev_t.h>
#include <tovra/kobject.h>
#include <tovra/fs_file.h>

struct inode;
struct module;
struct seq_file;

#define CHRDEV_MAJOR_HASH_SIZE 255

// A driver's binding of a number range to its operations. list and the
// inodes' i_cdev/i_devices are guarded by cdev_lock.
struct cdev {
    struct kobject kobj;        // its type's release frees or purges the cdev
    struct module *owner;
    const struct file_operations *ops;
    struct list_head list;
    dev_t dev;
    unsigned int count;
};

struct backing_dev_info;

extern "C" {
extern const struct file_operations def_chr_fops;
// Marks a character device's files as mappable in every way (/dev/mem).
extern struct backing_dev_info directly_mappable_cdev_bdi;

int register_chrdev_region(dev_t from, unsigned int count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count,
                        const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
void cdev_del(struct cdev *p);
// A reference on the cdev and its owner module, or NULL.
struct cdev *cdev_get(struct cdev *p);
void cdev_put(struct cdev *p);
// Inode eviction: unbind the inode from its cdev.
void cd_forget(struct inode *inode);
int chrdev_open(struct inode *inode, struct file *filp);
// One chain of /proc/devices' character section.
void chrdev_show(struct seq_file *f, long offset);
void chrdev_init(void);
} // extern "C"

static inline int register_chrdev(unsigned int major, const char *name,
                                  const struct file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}
