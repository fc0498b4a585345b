#pragma once
// Inside the plug-and-play layer: the global lists and their lock, the text
// of the sysfs files, the bus's probe.
#include <tovra/pnp.h>
#include <tovra/spinlock.h>

extern "C" {

extern spinlock_t pnp_lock;             // sleeping here; guards every list below and each device's status
extern struct list_head pnp_protocols;
extern struct list_head pnp_global;
extern struct list_head pnp_cards;
extern struct list_head pnp_card_drivers;

void *pnp_alloc(long size);
void pnp_free_ids(struct pnp_id *id);
// Appends a copy of id, characters 3 to 6 in lower case.
struct pnp_id *pnp_append_id(struct pnp_id **head, const char *id);
int pnp_device_probe(struct device *dev);
int pnp_device_remove(struct device *dev);
const struct pnp_device_id *match_device(struct pnp_driver *drv, struct pnp_dev *dev);

// Bounded text writer of the sysfs files: one page; a piece that does not
// fit is dropped and ends the output.
struct pnp_info_buffer {
    char *buffer;
    char *curr;
    unsigned long size;
    unsigned long len;
    int stop;
    int error;
};

__printf(2, 3) void pnp_printf(struct pnp_info_buffer *buffer, const char *fmt, ...);
void pnp_print_option(struct pnp_info_buffer *buffer, const char *space,
                      struct pnp_option *option, int dep);
// Formats into buf (one page); the length written.
ssize_t pnp_format_options(struct pnp_dev *dev, char *buf);
ssize_t pnp_format_resources(struct pnp_dev *dev, char *buf);
ssize_t pnp_format_ids(struct pnp_dev *dev, char *buf);
// Parses the entries of a "set" command into the device's resource list.
void pnp_parse_resources(struct pnp_dev *dev, const char *buf);
// One written command; the byte count or a negative errno.
ssize_t pnp_resources_command(struct pnp_dev *dev, const char *buf, size_t count);

} // extern "C"
