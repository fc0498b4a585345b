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

int register_xenstore_notifier(struct notifier_block *nb);
void unregister_xenstore_notifier(struct notifier_block *nb);
void xenbus_probe(struct work_struct *work);

} // extern "C"
#endif
