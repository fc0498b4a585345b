#pragma once
// Plug-and-play bus: devices and cards that firmware or an ISA PnP
// isolation described, their resources, options and drivers.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/device.h>
#include <tovra/ioport.h>
#include <tovra/mutex.h>
#include <tovra/pm.h>

#define PNP_NAME_LEN 50
#define PNP_MAX_DEVICES 8
#define PNP_ID_LEN 8

#define PNP_READ 0x0001
#define PNP_WRITE 0x0002
#define PNP_DISABLE 0x0004
#define PNP_CONFIGURABLE 0x0008
#define PNP_REMOVABLE 0x0010

#define PNP_READY 0x0000
#define PNP_ATTACHED 0x0001

#define PNP_DRIVER_RES_DO_NOT_CHANGE 0x0001
#define PNP_DRIVER_RES_DISABLE 0x0003

// Option flags: dependent bit, set number, priority.
#define PNP_OPTION_DEPENDENT 0x80000000
#define PNP_OPTION_SET_MASK 0xffff
#define PNP_OPTION_SET_SHIFT 12
#define PNP_OPTION_PRIORITY_MASK 0xfff
#define PNP_OPTION_PRIORITY_SHIFT 0
#define PNP_RES_PRIORITY_PREFERRED 0
#define PNP_RES_PRIORITY_ACCEPTABLE 1
#define PNP_RES_PRIORITY_FUNCTIONAL 2
#define PNP_RES_PRIORITY_INVALID PNP_OPTION_PRIORITY_MASK

#define IORESOURCE_AUTO 0x40000000
#define IORESOURCE_MEM_RANGELENGTH (1 << 2)
#define IORESOURCE_MEM_SHADOWABLE (1 << 5)
#define IORESOURCE_IRQ_OPTIONAL (1 << 5)
#define IORESOURCE_RANGELENGTH 0x00010000
#define IORESOURCE_SHADOWABLE 0x00020000

#define IORESOURCE_IO_FIXED (1 << 1)
#define IORESOURCE_MEM_CACHEABLE (1 << 1)
#define IORESOURCE_MEM_TYPE_MASK (3 << 3)
#define IORESOURCE_MEM_8BIT (0 << 3)
#define IORESOURCE_MEM_16BIT (1 << 3)
#define IORESOURCE_MEM_8AND16BIT (2 << 3)
#define IORESOURCE_MEM_32BIT (3 << 3)
#define IORESOURCE_MEM_EXPANSIONROM (1 << 6)

#define IORESOURCE_DMA_TYPE_MASK (3 << 0)
#define IORESOURCE_DMA_8BIT (0 << 0)
#define IORESOURCE_DMA_8AND16BIT (1 << 0)
#define IORESOURCE_DMA_16BIT (2 << 0)
#define IORESOURCE_DMA_MASTER (1 << 2)
#define IORESOURCE_DMA_BYTE (1 << 3)
#define IORESOURCE_DMA_WORD (1 << 4)
#define IORESOURCE_DMA_SPEED_MASK (3 << 6)
#define IORESOURCE_DMA_COMPATIBLE (0 << 6)
#define IORESOURCE_DMA_TYPEA (1 << 6)
#define IORESOURCE_DMA_TYPEB (2 << 6)
#define IORESOURCE_DMA_TYPEF (3 << 6)

#define PNP_IRQ_NR 256

struct pnp_dev;
struct pnp_card;
struct pnp_card_link;
struct proc_dir_entry;

extern "C" {

struct pnp_id {
    char id[PNP_ID_LEN];
    struct pnp_id *next;
};

struct pnp_protocol {
    struct list_head protocol_list;
    const char *name;
    int (*get)(struct pnp_dev *dev);
    int (*set)(struct pnp_dev *dev);
    int (*disable)(struct pnp_dev *dev);
    bool (*can_wakeup)(struct pnp_dev *dev);
    int (*suspend)(struct pnp_dev *dev, pm_message_t state);
    int (*resume)(struct pnp_dev *dev);
    unsigned char number;
    struct device dev;
    struct list_head cards;
    struct list_head devices;
};

struct pnp_resource {
    struct list_head list;
    struct resource res;
};

struct pnp_port {
    resource_size_t min;
    resource_size_t max;
    resource_size_t align;
    resource_size_t size;
    unsigned char flags;
};

struct pnp_irq_map {
    unsigned long bits[PNP_IRQ_NR / (8 * sizeof(unsigned long))];
};

struct pnp_irq {
    struct pnp_irq_map map;
    unsigned char flags;
};

struct pnp_dma {
    unsigned char map;
    unsigned char flags;
};

struct pnp_mem {
    resource_size_t min;
    resource_size_t max;
    resource_size_t align;
    resource_size_t size;
    unsigned char flags;
};

struct pnp_option {
    struct list_head list;
    unsigned int flags;
    unsigned long type;
    union {
        struct pnp_port port;
        struct pnp_irq irq;
        struct pnp_dma dma;
        struct pnp_mem mem;
    } u;
};

struct pnp_dev {
    struct device dev;
    u64 dma_mask;
    unsigned int number;
    int status;

    struct list_head global_list;
    struct list_head protocol_list;
    struct list_head card_list;
    struct list_head rdev_list;

    struct pnp_protocol *protocol;
    struct pnp_card *card;
    struct pnp_driver *driver;
    struct pnp_card_link *card_link;

    struct pnp_id *id;

    int active;
    int capabilities;
    unsigned int num_dependent_sets;
    struct list_head resources;
    struct list_head options;

    char name[PNP_NAME_LEN];
    int flags;
    struct proc_dir_entry *procent;
    void *data;
};

struct pnp_card {
    struct device dev;
    unsigned char number;
    struct list_head global_list;
    struct list_head protocol_list;
    struct list_head devices;

    struct pnp_protocol *protocol;
    struct pnp_id *id;

    char name[PNP_NAME_LEN];
    unsigned char pnpver;
    unsigned char productver;
    unsigned int serial;
    unsigned char checksum;
    struct proc_dir_entry *procdir;
};

struct pnp_card_link {
    struct pnp_card *card;
    struct pnp_card_driver *driver;
    void *driver_data;
    pm_message_t pm_state;
};

struct pnp_device_id {
    char id[PNP_ID_LEN];
    unsigned long driver_data;
};

struct pnp_card_device_id {
    char id[PNP_ID_LEN];
    unsigned long driver_data;
    struct {
        char id[PNP_ID_LEN];
    } devs[PNP_MAX_DEVICES];
};

struct pnp_driver {
    const char *name;
    const struct pnp_device_id *id_table;
    unsigned int flags;
    int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
    void (*remove)(struct pnp_dev *dev);
    void (*shutdown)(struct pnp_dev *dev);
    int (*suspend)(struct pnp_dev *dev, pm_message_t state);
    int (*resume)(struct pnp_dev *dev);
    struct device_driver driver;
};

struct pnp_card_driver {
    struct list_head global_list;
    const char *name;
    const struct pnp_card_device_id *id_table;
    unsigned int flags;
    int (*probe)(struct pnp_card_link *card, const struct pnp_card_device_id *card_id);
    void (*remove)(struct pnp_card_link *card);
    int (*suspend)(struct pnp_card_link *card, pm_message_t state);
    int (*resume)(struct pnp_card_link *card);
    struct pnp_driver link;
};

extern struct bus_type pnp_bus_type;
// Every registered device, in registration order (pnp_for_each_dev).
extern struct list_head pnp_global;

// Protocols and devices.
int pnp_register_protocol(struct pnp_protocol *protocol);
void pnp_unregister_protocol(struct pnp_protocol *protocol);
struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid);
struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id);
int pnp_add_device(struct pnp_dev *dev);
int __pnp_add_device(struct pnp_dev *dev);
void __pnp_remove_device(struct pnp_dev *dev);
void pnp_eisa_id_to_string(u32 id, char *str);
int compare_pnp_id(struct pnp_id *pos, const char *id);
int pnp_is_active(struct pnp_dev *dev);
int pnp_device_attach(struct pnp_dev *pnp_dev);
void pnp_device_detach(struct pnp_dev *pnp_dev);

// Cards.
struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid);
int pnp_add_card(struct pnp_card *card);
void pnp_remove_card(struct pnp_card *card);
int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev);
void pnp_remove_card_device(struct pnp_dev *dev);
struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id,
                                        struct pnp_dev *from);
void pnp_release_card_device(struct pnp_dev *dev);
int pnp_register_card_driver(struct pnp_card_driver *drv);
void pnp_unregister_card_driver(struct pnp_card_driver *drv);

// Drivers.
int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);

// Resources and options.
struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags);
struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags);
struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start,
                                         resource_size_t end, int flags);
struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start,
                                          resource_size_t end, int flags);
struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start,
                                          resource_size_t end);
struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res);
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num);
void pnp_free_resources(struct pnp_dev *dev);
void pnp_clean_resource_table(struct pnp_dev *dev);
int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags,
                              struct pnp_irq_map *map, unsigned char flags);
int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags,
                              unsigned char map, unsigned char flags);
int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags,
                               resource_size_t min, resource_size_t max,
                               resource_size_t align, resource_size_t size, unsigned char flags);
int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags,
                              resource_size_t min, resource_size_t max,
                              resource_size_t align, resource_size_t size, unsigned char flags);
void pnp_free_options(struct pnp_dev *dev);
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start,
                        resource_size_t size);
int pnp_range_reserved(resource_size_t start, resource_size_t end);

// Assignment and control.
int pnp_check_port(struct pnp_dev *dev, struct resource *res);
int pnp_check_mem(struct pnp_dev *dev, struct resource *res);
int pnp_check_irq(struct pnp_dev *dev, struct resource *res);
int pnp_check_dma(struct pnp_dev *dev, struct resource *res);
int pnp_auto_config_dev(struct pnp_dev *dev);
int pnp_assign_resources(struct pnp_dev *dev, int set);
int pnp_start_dev(struct pnp_dev *dev);
int pnp_stop_dev(struct pnp_dev *dev);
int pnp_activate_dev(struct pnp_dev *dev);
int pnp_disable_dev(struct pnp_dev *dev);

extern struct mutex pnp_res_mutex;
// Set once a firmware protocol has described the motherboard's devices.
extern int pnp_platform_devices;

} // extern "C"

#define to_pnp_dev(n) container_of(n, struct pnp_dev, dev)
#define to_pnp_card(n) container_of(n, struct pnp_card, dev)
#define to_pnp_driver(d) container_of(d, struct pnp_driver, driver)
#define to_pnp_protocol(n) container_of(n, struct pnp_protocol, dev)

static inline bool pnp_can_read(struct pnp_dev *dev)
{
    return dev->protocol->get && (dev->capabilities & PNP_READ);
}
static inline bool pnp_can_write(struct pnp_dev *dev)
{
    return dev->protocol->set && (dev->capabilities & PNP_WRITE);
}
static inline bool pnp_can_disable(struct pnp_dev *dev)
{
    return dev->protocol->disable && (dev->capabilities & PNP_DISABLE);
}
static inline bool pnp_can_configure(struct pnp_dev *dev)
{
    return !dev->active && (dev->capabilities & PNP_CONFIGURABLE);
}

// A resource that exists and is not marked disabled.
static inline bool pnp_resource_enabled(const struct resource *res)
{
    return res && !(res->flags & IORESOURCE_DISABLED);
}

#define pnp_for_each_dev(dev) list_for_each_entry(dev, &pnp_global, global_list)

static inline bool pnp_option_is_dependent(const struct pnp_option *option)
{
    return option->flags & PNP_OPTION_DEPENDENT;
}
static inline unsigned int pnp_option_set(const struct pnp_option *option)
{
    return (option->flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
}
static inline unsigned int pnp_option_priority(const struct pnp_option *option)
{
    return (option->flags >> PNP_OPTION_PRIORITY_SHIFT) & PNP_OPTION_PRIORITY_MASK;
}
static inline unsigned int pnp_new_dependent_set(struct pnp_dev *dev, int priority)
{
    return PNP_OPTION_DEPENDENT | (((dev->num_dependent_sets++) & PNP_OPTION_SET_MASK)
                                   << PNP_OPTION_SET_SHIFT) |
           ((priority & PNP_OPTION_PRIORITY_MASK) << PNP_OPTION_PRIORITY_SHIFT);
}
