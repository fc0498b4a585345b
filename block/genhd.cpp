// The disk registry: block majors, device numbers, disks in sysfs and /proc,
// and disk events.
#include <tovra/genhd.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

// Guards major_names; also the lock of bdev_map.
DEFINE_MUTEX(block_class_lock);

static struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned major)
{
    return (int)(major % BLKDEV_MAJOR_HASH_SIZE);
}

void blkdev_show(struct seq_file *seqf, int offset)
{
    if (offset < 0 || offset >= BLKDEV_MAJOR_HASH_SIZE)
        return;
    mutex_guard g(&block_class_lock);
    for (struct blk_major_name *dp = major_names[offset]; dp; dp = dp->next)
        seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
}

int register_blkdev(unsigned int major, const char *name)
{
    // A major beyond the 12 bits of a device number could never be reached.
    if (major > MAJOR(~(dev_t)0))
        return -EINVAL;
    mutex_guard g(&block_class_lock);
    bool dynamic = major == 0;
    if (dynamic) {
        int index;
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--) {
            if (!major_names[index])
                break;
        }
        if (index == 0) {
            printk("register_blkdev: failed to get major for %s\n", name);
            return -EBUSY;
        }
        major = (unsigned)index;
    }

    auto *p = (struct blk_major_name *)kmalloc(sizeof(struct blk_major_name), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->major = (int)major;
    strlcpy(p->name, name, sizeof(p->name));
    p->next = nullptr;

    struct blk_major_name **n;
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
        if ((*n)->major == (int)major)
            break;
    }
    if (*n) {
        printk("register_blkdev: cannot get major %d for %s\n", major, name);
        kfree(p);
        return -EBUSY;
    }
    *n = p;
    return dynamic ? (int)major : 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    struct blk_major_name *p = nullptr;
    {
        mutex_guard g(&block_class_lock);
        struct blk_major_name **n;
        for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
            if ((*n)->major == (int)major)
                break;
        }
        if (!*n || strcmp((*n)->name, name)) {
            WARN_ON(1);
        } else {
            p = *n;
            *n = p->next;
        }
    }
    kfree(p);
}

} // extern "C"
