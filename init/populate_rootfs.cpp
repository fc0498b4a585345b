// Start-up: rootfs is filled from the archive built into the image, then
// from the initial RAM disk the loader left, whose memory is then freed.
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/init.h>
#include <tovra/initrd.h>
#include <tovra/printk.h>
#include <tovra/mm.h>
#include "initramfs.h"

extern "C" {

// The built-in archive (generated at build time, in start-up data).
extern char __initramfs_start[];
extern unsigned long __initramfs_size;

static int __initdata do_retain_initrd;

static int __init retain_initrd_param(char *str)
{
    if (*str)
        return 0;
    do_retain_initrd = 1;
    return 1;
}
__setup("retain_initrd", retain_initrd_param);

void free_init_pages(const char *what, unsigned long begin, unsigned long end);

// Only whole pages of the disk: a page it shares at its start was not
// reserved for it alone. Its last page was (the reservation rounds up).
static void __init free_initrd(void)
{
    // FIXME(#38): a disk overlapping the crash kernel's
    // reserved memory is cleared and freed only outside it.
    if (!do_retain_initrd) {
        free_init_pages("initrd", PAGE_ALIGN(initrd_start), PAGE_ALIGN(initrd_end));
        initrd_start = 0;
        initrd_end = 0;
    }
}

static int __init populate_rootfs(void)
{
    // Without a root there is nothing to unpack into (and no name to walk).
    if (!current->fs || !current->fs->root.mnt) {
        printk(KERN_ERR "initramfs: no root file system to unpack into\n");
        return 0;
    }
    const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
    if (err)
        panic("%s", err);
    if (initrd_start) {
        printk(KERN_INFO "Unpacking initramfs...\n");
        err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
        if (err)
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
        free_initrd();
    }
    // The archive may hold the default I/O scheduler's module: loaded
    // before the device init calls make their queues.
    load_default_modules();
    return 0;
}
rootfs_initcall(populate_rootfs);

} // extern "C"
