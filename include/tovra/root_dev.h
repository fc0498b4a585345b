#pragma once
#include <tovra/kdev_t.h>

// The device of the root file system, as "root=" or the boot parameters
// named it (0: none), and the flags its mount uses.
#define Root_NFS MKDEV(0, 255)
#define Root_RAM0 MKDEV(1, 0)

extern "C" {
extern dev_t ROOT_DEV;
// MS_RDONLY | MS_SILENT unless the boot parameters or "rw" clear bit 0.
extern int root_mountflags;
// "root=" as given (at most 63 characters; empty: none) and "rootfstype="
// (a comma-separated list, or null): they also choose rootfs's backing.
extern char saved_root_name[64];
extern char *root_fs_names;
// The device number a root name ("8:3", "0803", "/dev/sda3",
// "PARTUUID=...") stands for, or 0.
dev_t name_to_dev_t(const char *name);
}
