// Mounting the real root file system when the initial RAM file system has
// no "/init": the boot options that name it, and process 1's steps to mount
// it and make it its root.
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/errno.h>
#include <tovra/syscalls.h>
#include <tovra/async.h>
#include <tovra/device.h>
#include <tovra/devtmpfs.h>
#include <tovra/genhd.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/stat.h>
#include "do_mounts.h"

extern "C" {

int __initdata mount_initrd = 1;
char *__initdata root_device_name;
char __initdata saved_root_name[64];
char *__initdata root_fs_names;
dev_t ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;

char *__initdata root_mount_data;
int __initdata root_delay;

static int __init no_initrd(char *str)
{
    mount_initrd = 0;
    return 1;
}
__setup("noinitrd", no_initrd);

// Nothing in this build reads it.
static int __initdata rd_load_disk;

static int __init load_ramdisk(char *str)
{
    rd_load_disk = (int)simple_strtol(str, nullptr, 0) & 3;
    return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init readonly(char *str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
    strlcpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
    root_delay = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("rootdelay=", root_delay_setup);

static dev_t __init lookup_disk(const char *name, int partno)
{
    return blk_lookup_devt(name, partno);
}

static int __init match_dev_by_uuid(struct device *dev, const void *data)
{
    const struct uuidcmp *cmp = (const struct uuidcmp *)data;
    struct hd_struct *part = dev_to_part(dev);
    if (!part->info || strncasecmp(cmp->uuid, part->info->uuid, (size_t)cmp->len))
        return 0;
    return 1;
}

// The partition whose UUID matches, or the one offset slots after it on
// the same disk.
static dev_t __init lookup_partuuid(const struct uuidcmp *cmp, int offset)
{
    struct device *dev = class_find_device(&block_class, nullptr, cmp, match_dev_by_uuid);
    if (!dev)
        return 0;
    dev_t res = 0;
    if (!offset) {
        res = dev->devt;
    } else {
        struct hd_struct *base = dev_to_part(dev);
        struct hd_struct *part = disk_get_part(part_to_disk(base), base->partno + offset);
        if (part) {
            res = part_devt(part);
            put_device(part_to_dev(part));
        }
    }
    put_device(dev);
    return res;
}

static const struct root_lookup kernel_lookup = { lookup_disk, lookup_partuuid };

dev_t name_to_dev_t(const char *name)
{
    return root_name_to_dev(name, &kernel_lookup);
}

static const char *__init bdevname_of(dev_t dev, char *buf, size_t size)
{
    int partno = 0;
    struct gendisk *disk = get_gendisk(dev, &partno);
    char name[BDEVNAME_SIZE];
    if (!disk)
        return __bdevname(dev, buf);
    snprintf(buf, size, "%s", disk_name(disk, partno, name));
    // The lookup took the driver's module as well as the disk.
    struct module *owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
    return buf;
}

// The file-system types to try, in one page of NUL-separated names ended by
// an empty one: "rootfstype=" split at commas, or every registered type
// that needs a device.
static void __init get_fs_names(char *page)
{
    char *s = page;
    if (root_fs_names) {
        strlcpy(page, root_fs_names, PAGE_SIZE - 1);
        for (; *s; s++) {
            if (*s == ',')
                *s = '\0';
        }
        s[1] = '\0';
        return;
    }
    int len = get_filesystem_list(page);
    page[len] = '\0';
    for (char *p = page - 1; p; p = strchr(p, '\n')) {
        p++;
        if (*p == '\0')
            break;
        if (*p++ != '\t')
            continue;               // "nodev\t...": needs no device
        while ((*s = *p++) != '\n')
            s++;
        *s++ = '\0';
    }
    *s = '\0';
}

static int __init do_mount_root(char *name, char *fs, int flags, void *data)
{
    int err = (int)sys_mount(as_user_ptr(name), as_user_ptr((char *)"/root"), as_user_ptr(fs),
                             flags, as_user_ptr(data));
    if (err)
        return err;
    sys_chdir(as_user_ptr((const char *)"/root"));
    struct super_block *s = current->fs->pwd.dentry->d_sb;
    ROOT_DEV = s->s_dev;
    printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n",
           s->s_type->name, s->s_flags & MS_RDONLY ? " readonly" : "", MAJOR(ROOT_DEV),
           MINOR(ROOT_DEV));
    return 0;
}

void __init mount_block_root(const char *name, int flags)
{
    char *fs_names = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", name);
    char b[32];
    get_fs_names(fs_names);
retry:
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
        int err = do_mount_root(const_cast<char *>(name), p, flags, root_mount_data);
        switch (err) {
        case 0:
            kfree(fs_names);
            return;
        case -EACCES:
            flags |= MS_RDONLY;
            goto retry;
        case -EINVAL:
            continue;
        }
        // Anything else: the device itself is the trouble.
        printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name,
               bdevname_of(ROOT_DEV, b, sizeof(b)), err);
        printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
        printk_all_partitions();
        panic("VFS: Unable to mount root fs on %s", bdevname_of(ROOT_DEV, b, sizeof(b)));
    }
    printk("List of all partitions:\n");
    printk_all_partitions();
    printk("No filesystem could mount root, tried: ");
    for (char *p = fs_names; *p; p += strlen(p) + 1)
        printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    panic("VFS: Unable to mount root fs on %s", bdevname_of(ROOT_DEV, b, sizeof(b)));
}

static int __init create_dev(const char *name, dev_t dev)
{
    sys_unlink(as_user_ptr(name));
    return (int)sys_mknod(as_user_ptr(name), S_IFBLK | 0600, new_encode_dev(dev));
}

void __init mount_root(void)
{
    create_dev("/dev/root", ROOT_DEV);
    mount_block_root("/dev/root", root_mountflags);
}

// An old-style RAM disk is never loaded in this build: its node is made
// and a stale image removed.
static void __init initrd_load(void)
{
    if (mount_initrd)
        create_dev("/dev/ram", Root_RAM0);
    sys_unlink(as_user_ptr((const char *)"/initrd.image"));
}

void __init prepare_namespace(void)
{
    // Without rootfs there is no name to walk: nothing to mount onto.
    if (!current->fs || !current->fs->root.mnt) {
        printk(KERN_ERR "VFS: no root file system to mount the root onto\n");
        return;
    }
    if (root_delay) {
        printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
        msleep(root_delay * 1000);
    }
    // Every device known by now has had its drivers offered.
    wait_for_device_probe();

    if (saved_root_name[0]) {
        root_device_name = saved_root_name;
        if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
            mount_block_root(root_device_name, root_mountflags);
            goto out;
        }
        ROOT_DEV = name_to_dev_t(root_device_name);
        if (strncmp(root_device_name, "/dev/", 5) == 0)
            root_device_name += 5;
    }

    initrd_load();

    if (ROOT_DEV == 0 && root_wait) {
        printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
        while (driver_probe_done() != 0 ||
               (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
            msleep(100);
        async_synchronize_full();
    }

    mount_root();
out:
    devtmpfs_mount("dev");
    sys_mount(as_user_ptr((char *)"."), as_user_ptr((char *)"/"), nullptr, MS_MOVE, nullptr);
    sys_chroot(as_user_ptr((const char *)"."));
}

} // extern "C"
