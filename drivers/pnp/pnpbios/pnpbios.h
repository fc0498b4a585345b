#pragma once
// Inside the PnP BIOS protocol: the structure found, the segment set-up,
// the node parser and the /proc files.
#include <tovra/pnpbios.h>
#include <tovra/pnp.h>

extern "C" {

extern union pnp_bios_install_struct *pnp_bios_install;
extern struct pnp_dev_node_info node_info;
extern int pnpbios_dont_use_current_config;
extern int pnpbios_disabled;
extern struct pnp_protocol pnpbios_protocol;

// A node buffer of node_info.max_node_size bytes (zeroed), or NULL.
struct pnp_bios_node *pnpbios_alloc_node(void);
// Whether a node the firmware returned lies within such a buffer.
bool pnpbios_node_fits(const struct pnp_bios_node *node);
// "PnPBIOS: <module>: <what the status means>" at error level.
void pnpbios_print_status(const char *module, u16 status);
// Points the thunk, code and data segments of every possible CPU at the
// firmware that header describes; the calls go there from then on.
void pnpbios_calls_init(union pnp_bios_install_struct *header);

// The first usable installation structure on a 16-byte boundary in
// [start, end) (kernel addresses), logging each one passed over; or NULL.
union pnp_bios_install_struct *pnpbios_find_install(unsigned long start, unsigned long end);

// Fills the device from the node's three streams; -EIO when one of them
// is malformed. Reads nothing past node->size bytes.
int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node);
// The device's resource list from the node's allocated stream alone.
int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node);
// Zeroes the data of every item of the allocated stream, heads kept;
// -EINVAL when it has no end tag.
int pnpbios_zero_allocated_stream(struct pnp_bios_node *node);
// Overwrites the node's allocated-resource items from the device's
// resources; -EINVAL when the stream has no end tag.
int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node);

// Start-up's refusals before the search (known_bad_board: a board whose
// firmware is known to crash), each logged: -ENODEV, or 0 to search.
int pnpbios_refusal(bool known_bad_board);
// The devices, the protocol and the /proc files from a structure found
// (start-up's steps after the search). 0 or the error start-up returns.
int pnpbios_probe_system(union pnp_bios_install_struct *header);
int pnpbios_proc_init(void);
void pnpbios_proc_exit(void);
int pnpbios_interface_attach_device(struct pnp_bios_node *node);
}
