#pragma once
// The store client and the xenbus: paravirtual devices found in the store,
// their drivers, and the helpers both ends use to connect.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/device.h>
#include <tovra/completion.h>
#include <tovra/workqueue.h>
#include <tovra/notifier.h>
#include <tovra/xen/interface/io/xs_wire.h>
#include <tovra/xen/interface/xen.h>

#ifndef __ASSEMBLER__
extern "C" {

enum xenbus_state {
    XenbusStateUnknown = 0,
    XenbusStateInitialising = 1,
    XenbusStateInitWait = 2,
    XenbusStateInitialised = 3,
    XenbusStateConnected = 4,
    XenbusStateClosing = 5,
    XenbusStateClosed = 6,
    XenbusStateReconfiguring = 7,
    XenbusStateReconfigured = 8,
};

struct xenbus_transaction {
    u32 id;
};
#define XBT_NIL (xenbus_transaction{ 0 })

struct xenbus_watch {
    struct list_head list;
    const char *node;
    void (*callback)(struct xenbus_watch *watch, const char **vec, unsigned int len);
    u32 token_id;       // the store sees this number, never the object's address
};

enum xenstore_init {
    XS_UNKNOWN = 0,
    XS_PV = 1,
    XS_HVM = 2,
    XS_LOCAL = 3,
};

extern struct xenstore_domain_interface *xen_store_interface;
extern unsigned int xen_store_evtchn;
extern unsigned long xen_store_mfn;
extern int xenstored_ready;
extern enum xenstore_init xen_store_domain_type;
extern int xenwatch_pid;

const char *xenbus_strstate(enum xenbus_state state);

// Store requests; they may sleep. Pointers returned are allocated (the
// caller frees them) or error pointers.
void *xenbus_read(struct xenbus_transaction t, const char *dir, const char *node, unsigned int *len);
char **xenbus_directory(struct xenbus_transaction t, const char *dir, const char *node,
                        unsigned int *num);
int xenbus_exists(struct xenbus_transaction t, const char *dir, const char *node);
int xenbus_write(struct xenbus_transaction t, const char *dir, const char *node, const char *string);
int xenbus_mkdir(struct xenbus_transaction t, const char *dir, const char *node);
int xenbus_rm(struct xenbus_transaction t, const char *dir, const char *node);
__printf(4, 5) int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node,
                                 const char *fmt, ...);
__scanf(4, 5) int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node,
                               const char *fmt, ...);
int xenbus_gather(struct xenbus_transaction t, const char *dir, ...);
int xenbus_transaction_start(struct xenbus_transaction *t);
int xenbus_transaction_end(struct xenbus_transaction t, int abort);

int register_xenbus_watch(struct xenbus_watch *watch);
void unregister_xenbus_watch(struct xenbus_watch *watch);

// The user device's raw path: sends msg (header and body, msg->len bytes
// of body) and replaces the header with the reply's. Returns the reply
// body (allocated) or an error pointer.
void *xenbus_dev_request_and_reply(struct xsd_sockmsg *msg);

void xs_suspend(void);
void xs_resume(void);
void xs_suspend_cancel(void);
int xs_init(void);

int xb_init_comms(void);
void xb_deinit_comms(void);
int xb_write(const void *data, unsigned int len);
int xb_read(void *data, unsigned int len);
int xb_data_to_read(void);
int xb_wait_for_data_to_read(void);

struct xenbus_device {
    const char *devicetype;
    const char *nodename;
    const char *otherend;
    int otherend_id;
    struct xenbus_watch otherend_watch;
    struct device dev;
    enum xenbus_state state;
    struct completion down;
    struct work_struct work;
};

struct xenbus_device_id {
    char devicetype[32];
};

struct xenbus_driver {
    const struct xenbus_device_id *ids;
    int (*probe)(struct xenbus_device *dev, const struct xenbus_device_id *id);
    void (*otherend_changed)(struct xenbus_device *dev, enum xenbus_state backend_state);
    int (*remove)(struct xenbus_device *dev);
    int (*suspend)(struct xenbus_device *dev);
    int (*resume)(struct xenbus_device *dev);
    int (*uevent)(struct xenbus_device *dev, struct kobj_uevent_env *env);
    struct device_driver driver;
    int (*read_otherend_details)(struct xenbus_device *dev);
    int (*is_ready)(struct xenbus_device *dev);
};

struct xen_bus_type {
    const char *root;
    unsigned int levels;
    int (*get_bus_id)(char bus_id[20], const char *nodename);
    int (*probe)(struct xen_bus_type *bus, const char *type, const char *dir);
    void (*otherend_changed)(struct xenbus_watch *watch, const char **vec, unsigned int len);
    struct bus_type bus;
};

#define XEN_BUS_ID_SIZE 20

static inline struct xenbus_device *to_xenbus_device(struct device *dev)
{
    return container_of(dev, struct xenbus_device, dev);
}
static inline struct xenbus_driver *to_xenbus_driver(struct device_driver *drv)
{
    return container_of(drv, struct xenbus_driver, driver);
}

// Connection helpers of both ends (drivers/xen/xenbus/xenbus_client.cpp).
int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state);
int xenbus_frontend_closed(struct xenbus_device *dev);
// A front end follows a back end that closes: Closing, or Closed while the
// front end is not, closes it too. Any other state is left to the caller.
void xenbus_frontend_follow_close(struct xenbus_device *dev, enum xenbus_state backend_state);
__printf(3, 4) void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...);
// Writes a device's nodes in one transaction (write puts them), started
// again while the store answers -EAGAIN; a failure is reported on the device.
int xenbus_write_nodes(struct xenbus_device *dev,
                       int (*write)(struct xenbus_transaction t, struct xenbus_device *dev, void *arg),
                       void *arg);
__printf(3, 4) void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...);
int xenbus_watch_path(struct xenbus_device *dev, const char *path, struct xenbus_watch *watch,
                      void (*callback)(struct xenbus_watch *, const char **, unsigned int));
__printf(4, 5) int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
                                        void (*callback)(struct xenbus_watch *, const char **,
                                                         unsigned int),
                                        const char *pathfmt, ...);
int xenbus_grant_ring(struct xenbus_device *dev, unsigned long ring_mfn);
int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port);
int xenbus_bind_evtchn(struct xenbus_device *dev, int remote_port, int *port);
int xenbus_free_evtchn(struct xenbus_device *dev, int port);
// A page the other end granted, mapped at a fresh kernel address (*vaddr
// null on failure) or at a given one; the grant status or an errno.
int xenbus_map_ring_valloc(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
int xenbus_unmap_ring_vfree(struct xenbus_device *dev, void *vaddr);
// How ring pages are mapped: into a kernel area's entry (paravirtual) or
// onto a page from the balloon (translated); chosen when xenbus starts.
struct xenbus_ring_ops {
    int (*map)(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
    int (*unmap)(struct xenbus_device *dev, void *vaddr);
};
extern const struct xenbus_ring_ops ring_ops_pv, ring_ops_hvm;
void xenbus_ring_ops_init(void);
int xenbus_map_ring_valloc_pv(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
int xenbus_unmap_ring_vfree_pv(struct xenbus_device *dev, void *vaddr);
int xenbus_map_ring_valloc_hvm(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
int xenbus_unmap_ring_vfree_hvm(struct xenbus_device *dev, void *vaddr);
int xenbus_map_ring(struct xenbus_device *dev, grant_ref_t gnt_ref, grant_handle_t *handle,
                    void *vaddr);
int xenbus_unmap_ring(struct xenbus_device *dev, grant_handle_t handle, void *vaddr);
enum xenbus_state xenbus_read_driver_state(const char *path);

// The bus core (drivers/xen/xenbus/xenbus_bus.cpp) and the two buses.
int xenbus_register_driver_common(struct xenbus_driver *drv, struct xen_bus_type *bus);
void xenbus_unregister_driver(struct xenbus_driver *drv);
int xenbus_register_frontend(struct xenbus_driver *drv);
int xenbus_register_backend(struct xenbus_driver *drv);
int xenbus_probe_node(struct xen_bus_type *bus, const char *type, const char *nodename);
int xenbus_probe_devices(struct xen_bus_type *bus);
void xenbus_dev_changed(const char *node, struct xen_bus_type *bus);
void xenbus_otherend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len,
                             int ignore_on_shutdown);
int xenbus_read_otherend_details(struct xenbus_device *xendev, const char *id_node,
                                 const char *path_node);
int xenbus_match(struct device *dev, struct device_driver *drv);
int xenbus_dev_probe(struct device *dev);
int xenbus_dev_remove(struct device *dev);
void xenbus_dev_shutdown(struct device *dev);
int xenbus_dev_suspend(struct device *dev);
int xenbus_dev_resume(struct device *dev);
int xenbus_dev_cancel(struct device *dev);
int xenbus_dev_is_online(struct xenbus_device *dev);

int register_xenstore_notifier(struct notifier_block *nb);
void unregister_xenstore_notifier(struct notifier_block *nb);
void xenbus_probe(struct work_struct *work);

} // extern "C"
#endif
