#pragma once
// Inside the plug-and-play layer: the global lists and their lock, the text
// of the sysfs files, the bus's probe.
#include <tovra/pnp.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/pause_point.h>

// Item types of the resource data stream: small items by their name
// (bits 6-3 of the tag), large items by their whole tag byte.
#define PNP_ITEM_PNPVER 0x01
#define PNP_ITEM_LOGDEVID 0x02
#define PNP_ITEM_COMPATID 0x03
#define PNP_ITEM_IRQ 0x04
#define PNP_ITEM_DMA 0x05
#define PNP_ITEM_STARTDEP 0x06
#define PNP_ITEM_ENDDEP 0x07
#define PNP_ITEM_IOPORT 0x08
#define PNP_ITEM_FIXEDIO 0x09
#define PNP_ITEM_VENDOR 0x0e
#define PNP_ITEM_END 0x0f
#define PNP_ITEM_MEM24 0x81
#define PNP_ITEM_ANSISTR 0x82
#define PNP_ITEM_UNICODESTR 0x83
#define PNP_ITEM_VENDOR_LARGE 0x84
#define PNP_ITEM_MEM32 0x85
#define PNP_ITEM_FIXEDMEM32 0x86

namespace pnp_detail {
// Tests only: reached by a range check at each other device it looks at.
extern pause_point_of<struct pnp_dev *> conflict_walk_pause;
}

extern "C" {

extern spinlock_t pnp_lock;             // sleeping here; guards every list below and each device's status
extern struct list_head pnp_protocols;
extern struct list_head pnp_global;
extern struct list_head pnp_cards;
extern struct list_head pnp_card_drivers;
// Card add and removal and card-driver registration and removal, each with
// its walk of the other list: a card driver's probe sleeps, and a walk
// must not meet an entry freed meanwhile. Taken before any device's lock
// and before pnp_lock.
extern struct mutex pnp_card_mutex;

void *pnp_alloc(long size);
void pnp_free_ids(struct pnp_id *id);
// Appends a copy of id, characters 3 to 6 in lower case.
struct pnp_id *pnp_append_id(struct pnp_id **head, const char *id);
// The ID fix-ups: every table entry matching one of the device's IDs, in
// table order.
void pnp_fixup_device(struct pnp_dev *dev);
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
// Registers the option one item of the resource data stream describes, or
// opens or closes a dependent set (*option_flags follows). The I/O item's
// information byte gives 16-bit decoding when it has a bit of
// io_decode_mask. 0 when done, -1 for a length wrong for the type, 1 for a
// type that is no option.
int pnp_parse_option_item(struct pnp_dev *dev, unsigned int *option_flags, unsigned int type,
                          const u8 *data, unsigned int size, unsigned int io_decode_mask);
// Parses the entries of a "set" command into the device's resource list.
void pnp_parse_resources(struct pnp_dev *dev, const char *buf);
// One written command; the byte count or a negative errno.
ssize_t pnp_resources_command(struct pnp_dev *dev, const char *buf, size_t count);

} // extern "C"
