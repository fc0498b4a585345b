// /proc/devices: the registered character-device majors, then the block
// majors.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/cdev.h>
#include <tovra/genhd.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>

namespace {

constexpr loff_t BLKDEV_SLOTS = BLKDEV_MAJOR_HASH_SIZE;

} // namespace

extern "C" {

static int devinfo_show(struct seq_file *f, void *v)
{
    loff_t i = *(loff_t *)v;
    if (i < CHRDEV_MAJOR_HASH_SIZE) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, (long)i);
    } else {
        i -= CHRDEV_MAJOR_HASH_SIZE;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        blkdev_show(f, (int)i);
    }
    return 0;
}

static void *devinfo_start(struct seq_file *f, loff_t *pos)
{
    if (*pos < CHRDEV_MAJOR_HASH_SIZE + BLKDEV_SLOTS)
        return pos;
    return nullptr;
}

static void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos >= CHRDEV_MAJOR_HASH_SIZE + BLKDEV_SLOTS)
        return nullptr;
    return pos;
}

static void devinfo_stop(struct seq_file *f, void *v)
{
}

extern const struct seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

static int devinfo_open(struct inode *inode, struct file *filp)
{
    return seq_open(filp, &devinfo_ops);
}

extern const struct file_operations proc_devinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

static int __init proc_devices_init(void)
{
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    return 0;
}

} // extern "C"

fs_initcall(proc_devices_init);
