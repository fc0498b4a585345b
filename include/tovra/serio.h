#pragma once
// The serio bus: byte-stream ports (the keyboard controller's channels)
// and the drivers of the devices behind them. All binding happens in one
// work item that drains an event queue.
#include <tovra/device.h>
#include <tovra/interrupt.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/types.h>

struct module;

// A port's identity, and an entry of a driver's table (0xff: any).
struct serio_device_id {
    __u8 type;
    __u8 extra;
    __u8 id;
    __u8 proto;
};
static_assert(sizeof(struct serio_device_id) == 4);

#define SERIO_ANY      0xff
#define SERIO_8042     0x01
#define SERIO_RS232    0x02
#define SERIO_8042_XL  0x06
#define SERIO_PS2SER   0x22

// Flags of a received byte.
#define SERIO_TIMEOUT  (1 << 0)
#define SERIO_PARITY   (1 << 1)

struct serio_driver;

struct serio {
    void *port_data;
    char name[32];
    char phys[32];
    char firmware_id[128];
    bool manual_bind;
    struct serio_device_id id;
    spinlock_t lock;                    // held while a byte is delivered

    int (*write)(struct serio *serio, unsigned char byte);
    int (*open)(struct serio *serio);
    void (*close)(struct serio *serio);
    int (*start)(struct serio *serio);
    void (*stop)(struct serio *serio);

    struct serio *parent;
    struct list_head child_node;
    struct list_head children;
    unsigned int depth;

    struct serio_driver *drv;           // set while the port is open
    struct mutex drv_mutex;             // the driver's connect, reconnect, disconnect, cleanup

    struct device dev;
    struct list_head node;              // in serio_list
};

static inline struct serio *to_serio_port(struct device *d)
{
    return container_of(d, struct serio, dev);
}

struct serio_driver {
    const char *description;
    const struct serio_device_id *id_table;
    bool manual_bind;

    void (*write_wakeup)(struct serio *serio);
    irqreturn_t (*interrupt)(struct serio *serio, unsigned char data, unsigned int flags);
    int (*connect)(struct serio *serio, struct serio_driver *drv);
    int (*reconnect)(struct serio *serio);
    void (*disconnect)(struct serio *serio);
    void (*cleanup)(struct serio *serio);

    struct device_driver driver;
};

static inline struct serio_driver *to_serio_driver(struct device_driver *d)
{
    return container_of(d, struct serio_driver, driver);
}

enum serio_event_type {
    SERIO_RESCAN_PORT = 0,
    SERIO_RECONNECT_PORT = 1,
    SERIO_RECONNECT_SUBTREE = 2,
    SERIO_REGISTER_PORT = 3,
    SERIO_ATTACH_DRIVER = 4,
};

struct serio_event {
    enum serio_event_type type;
    void *object;
    struct module *owner;
    struct list_head node;
};

extern "C" {

extern struct bus_type serio_bus;
extern const struct dev_pm_ops serio_pm_ops;
extern struct list_head serio_list;
extern struct mutex serio_mutex;

void __serio_register_port(struct serio *serio, struct module *owner);
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
void serio_reconnect(struct serio *serio);
void serio_rescan(struct serio *serio);

[[nodiscard]] int __serio_register_driver(struct serio_driver *drv, struct module *owner,
                                          const char *mod_name);
void serio_unregister_driver(struct serio_driver *drv);
int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);

}

#define serio_register_port(serio) __serio_register_port((serio), THIS_MODULE)
#define serio_register_driver(drv) __serio_register_driver((drv), THIS_MODULE, KBUILD_MODNAME)

static inline int serio_write(struct serio *serio, unsigned char data)
{
    return serio->write ? serio->write(serio, data) : -1;
}

static inline void serio_drv_write_wakeup(struct serio *serio)
{
    if (serio->drv && serio->drv->write_wakeup)
        serio->drv->write_wakeup(serio);
}

static inline void *serio_get_drvdata(struct serio *serio)
{
    return dev_get_drvdata(&serio->dev);
}

static inline void serio_set_drvdata(struct serio *serio, void *data)
{
    dev_set_drvdata(&serio->dev, data);
}

// Pausing the receive path: taking the lock the delivery holds.
static inline void serio_pause_rx(struct serio *serio)
{
    spin_lock_irq(&serio->lock);
}

static inline void serio_continue_rx(struct serio *serio)
{
    spin_unlock_irq(&serio->lock);
}
