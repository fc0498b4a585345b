// Start-up: rootfs is filled from the archive built into the image, then
// from the initial RAM disk the loader left, whose memory is then freed.
#include <tovra/kexec.h>
#include <x86/microcode.h>
#include <tovra/string.h>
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

// The disk held file data only: its pages are ordinary writable,
// non-executable memory already and go back as they are, unfilled (the
// fill of freed start-up code is for code that might still be called).
static void __init free_initrd_pages(unsigned long start, unsigned long end)
{
    free_reserved_area((void *)start, (void *)end, -1, "initrd");
}

// Only whole pages of the disk: a page it shares at its start was not
// reserved for it alone. Its last page was (the reservation rounds up).
static void __init free_initrd(void)
{
    // The early microcode patches live in the disk until copied.
    save_microcode_in_initrd();
    if (!do_retain_initrd) {
        unsigned long start = PAGE_ALIGN(initrd_start), end = PAGE_ALIGN(initrd_end);
        // The crash kernel's memory is not ours to free: a disk over it is
        // cleared, and only the parts outside go back.
        unsigned long ck_start = 0, ck_end = 0;
        if (crashk_res.end > crashk_res.start && crashk_res.start < __pa(high_memory)) {
            ck_start = (unsigned long)__va(crashk_res.start);
            ck_end = (unsigned long)__va(min_t(unsigned long long, crashk_res.end + 1,
                                               __pa(high_memory)));
        }
        if (ck_end && initrd_start < ck_end && initrd_end > ck_start) {
            memset((void *)initrd_start, 0, initrd_end - initrd_start);
            if (start < ck_start)
                free_initrd_pages(start, ck_start & PAGE_MASK);
            if (end > ck_end)
                free_initrd_pages(PAGE_ALIGN(ck_end), end);
        } else {
            free_initrd_pages(start, end);
        }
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
