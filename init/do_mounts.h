#pragma once
// Mounting the root file system: shared by the start-up code of init/.
#include <tovra/root_dev.h>
#include <tovra/init.h>

extern "C" {
// "root=" as given (at most 63 characters) and the name after "/dev/".
extern char saved_root_name[64];
extern char *root_device_name;
// Cleared by "noinitrd".
extern int mount_initrd;
// "rootwait": wait until the root device shows up.
extern int root_wait;

// A partition UUID to compare: the text and how many characters count.
struct uuidcmp {
    const char *uuid;
    int len;
};

// Process 1, when the initial RAM file system has no "/init": mounts the
// real root and makes it the root of process 1.
void prepare_namespace(void);
void mount_root(void);
void mount_block_root(const char *name, int flags);
}
