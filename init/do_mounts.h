#pragma once
// Mounting the root file system: shared by the start-up code of init/.
#include <tovra/root_dev.h>
#include <tovra/init.h>

extern "C" {
// The name after "/dev/" within saved_root_name.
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

// The look-ups behind a root name, so that the parser can be tested alone:
// a disk by name and partition number (0: the whole disk), and the
// partition whose UUID matches plus offset on the same disk; 0 for none.
struct root_lookup {
    dev_t (*disk)(const char *name, int partno);
    dev_t (*partuuid)(const struct uuidcmp *cmp, int offset);
};
dev_t root_name_to_dev(const char *name, const struct root_lookup *lookup);
