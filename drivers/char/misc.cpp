// Misc devices: single character devices of small drivers on major 10,
// with fixed or dynamic minors, their nodes in class "misc" and /proc/misc.
#include <tovra/miscdevice.h>
#include <tovra/device.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bitops.h>

namespace {

constexpr int DYNAMIC_MINORS = 64;

} // namespace

extern "C" {

// Guards misc_list and misc_minors; held across a driver's open.
DEFINE_MUTEX(misc_mtx);
// Newest first.
LIST_HEAD(misc_list);
// Bit i stands for dynamic minor 63 - i.
unsigned long misc_minors[DYNAMIC_MINORS / BITS_PER_LONG];
struct class_ *misc_class;

static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(struct seq_file *seq, void *v)
{
    mutex_unlock(&misc_mtx);
}

static int misc_seq_show(struct seq_file *seq, void *v)
{
    const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

static const struct seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

static int misc_seq_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &misc_seq_ops);
}

extern const struct file_operations misc_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

// Caller holds misc_mtx. The device of that minor with a reference on its
// operations' owner, or NULL.
static const struct file_operations *misc_find_fops(int minor, struct miscdevice **found)
{
    struct miscdevice *c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor == minor) {
            if (!c->fops || !try_module_get(c->fops->owner))
                return nullptr;
            *found = c;
            return c->fops;
        }
    }
    return nullptr;
}

static int misc_open(struct inode *inode, struct file *file)
{
    int minor = (int)MINOR(inode->i_rdev);
    struct miscdevice *c = nullptr;
    int err = 0;

    mutex_lock(&misc_mtx);
    const struct file_operations *new_fops = misc_find_fops(minor, &c);
    if (!new_fops) {
        mutex_unlock(&misc_mtx);
        (void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        new_fops = misc_find_fops(minor, &c);
        if (!new_fops) {
            mutex_unlock(&misc_mtx);
            return -ENODEV;
        }
    }

    module_put(file->f_op->owner);
    file->f_op = new_fops;
    if (file->f_op->open) {
        file->private_data = c;
        err = file->f_op->open(inode, file);
    }
    mutex_unlock(&misc_mtx);
    return err;
}

extern const struct file_operations misc_fops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .open = misc_open,
};

int misc_register(struct miscdevice *misc)
{
    int err = 0;

    INIT_LIST_HEAD(&misc->list);
    mutex_guard g(&misc_mtx);

    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int i = (int)find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
        if (i >= DYNAMIC_MINORS)
            return -EBUSY;
        misc->minor = DYNAMIC_MINORS - i - 1;
        set_bit(i, misc_minors);
    } else {
        struct miscdevice *c;
        list_for_each_entry(c, &misc_list, list) {
            if (c->minor == misc->minor)
                return -EBUSY;
        }
        // A fixed minor in the dynamic range is no longer free for the pool.
        if (misc->minor < DYNAMIC_MINORS)
            set_bit(DYNAMIC_MINORS - misc->minor - 1, misc_minors);
    }

    dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
    misc->this_device = device_create(misc_class, misc->parent, dev, misc, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        int i = DYNAMIC_MINORS - misc->minor - 1;
        if (i < DYNAMIC_MINORS && i >= 0)
            clear_bit(i, misc_minors);
        err = (int)PTR_ERR(misc->this_device);
        misc->this_device = nullptr;
        return err;
    }

    // Newest first: the listing and the lookup see the latest registration.
    list_add(&misc->list, &misc_list);
    return 0;
}
EXPORT_SYMBOL(misc_register);

int misc_deregister(struct miscdevice *misc)
{
    // Tested under the lock that empties it: of two removals of one
    // device, the second must not destroy a node that reused the minor.
    mutex_guard g(&misc_mtx);
    if (WARN_ON(list_empty(&misc->list)))
        return -EINVAL;
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    int i = DYNAMIC_MINORS - misc->minor - 1;
    if (i < DYNAMIC_MINORS && i >= 0)
        clear_bit(i, misc_minors);
    return 0;
}
EXPORT_SYMBOL(misc_deregister);

static char *misc_devnode(struct device *dev, umode_t *mode)
{
    auto *c = (struct miscdevice *)dev_get_drvdata(dev);

    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

static int __init misc_init(void)
{
    struct proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
    misc_class = class_create(THIS_MODULE, "misc");
    int err = (int)PTR_ERR(misc_class);
    if (IS_ERR(misc_class))
        goto fail_remove;

    err = -EIO;
    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops))
        goto fail_printk;
    misc_class->devnode = misc_devnode;
    return 0;

fail_printk:
    printk("unable to get major %d for misc devices\n", MISC_MAJOR);
    class_destroy(misc_class);
fail_remove:
    if (ret)
        remove_proc_entry("misc", nullptr);
    misc_class = nullptr;
    return err;
}
subsys_initcall(misc_init);

} // extern "C"
