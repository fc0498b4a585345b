#pragma once
// The firmware loader: drivers ask for an image by file name and get it
// from the kernel's own table, from the firmware directories of the root
// file system, or (when allowed) from a user-space helper through sysfs.
#include <tovra/types.h>
#include <tovra/gfp.h>

struct device;
struct module;
struct page;

struct firmware {
    size_t size;
    const u8 *data;
    struct page **pages;    // the pages of an image user space wrote, else none
    void *priv;             // the shared buffer; none for a built-in image
};

// An image linked into the kernel, found by its exact name.
struct builtin_fw {
    const char *name;
    const void *data;
    unsigned long size;
};

extern "C" {
// Seconds a user-space load may take (0: no limit).
extern int loading_timeout;
// loading_timeout in ticks, MAX_SCHEDULE_TIMEOUT for no limit.
unsigned long firmware_loading_timeout(void);

[[nodiscard]] int request_firmware(const struct firmware **fw, const char *name,
                                   struct device *device);
// As request_firmware, without the user-space fallback.
[[nodiscard]] int request_firmware_direct(const struct firmware **fw, const char *name,
                                          struct device *device);
// Runs the request on the system work queue and calls cont(fw, context)
// with the image or none.
[[nodiscard]] int request_firmware_nowait(struct module *module, bool uevent, const char *name,
                                          struct device *device, gfp_t gfp, void *context,
                                          void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
}
