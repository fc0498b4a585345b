/*
 * Declares the data structures and entry points shared by SPI controllers, the devices behind them
 * and the drivers that talk to those devices. A driver links spi_transfer segments into an
 * initialised spi_message and submits it for a spi_device, whose master pointer leads to the
 * controller. While it waits, the message hangs by its own node in the controller's queue, and its
 * result is kept in the message's fields. Controllers plug in through the function pointers of
 * spi_master. The inline helpers convert between these types and the driver core objects embedded
 * in them, and pass reference counting and unregistration on to that core.
 */
#pragma once
// SPI core: controllers ("masters"), their peripheral devices on the bus
// "spi", and messages of transfers that a master's queue hands one at a
// time to its pump thread.
#include <tovra/types.h>
#include <tovra/completion.h>
#include <tovra/device.h>
#include <tovra/kthread.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>

struct spi_master;

// Sizes the names in devices, id tables and board entries alike, so a modalias fits from one to
// the other. The terminator counts, which leaves 31 characters.
#define SPI_NAME_SIZE 32

// Mode bits of a device; a master's mode_bits says which it supports.
#define SPI_CLOCK_PHASE      0x001
// Phase and polarity are the low two bits, so together they read as the usual SPI mode number:
// both set is mode 3.
#define SPI_CLOCK_POLARITY   0x002
#define SPI_CHIPSELECT_HIGH  0x004
#define SPI_LEAST_BIT_FIRST  0x008
#define SPI_THREE_WIRE       0x010
#define SPI_LOOPBACK         0x020
#define SPI_NO_CHIPSELECT    0x040
#define SPI_SLAVE_READY      0x080
#define SPI_TX_TWO_LINES     0x100
#define SPI_TX_FOUR_LINES    0x200
#define SPI_RX_TWO_LINES     0x400
#define SPI_RX_FOUR_LINES    0x800

// Lane counts of a transfer.
#define SPI_LANES_SINGLE 1
#define SPI_LANES_DUAL   2
#define SPI_LANES_QUAD   4

// Master flags.
#define SPI_MASTER_HALF       0x1   // half duplex only
#define SPI_MASTER_NO_RECEIVE 0x2
#define SPI_MASTER_NO_TRANSMIT 0x4

// The word sizes a bits_per_word_mask allows.
#define SPI_BPW_MASK(bits) (1u << ((bits) - 1))
// Sets bits min-1 to max-1. For 8 to 16 the first part gives 0xffff, the second clears 0x7f, and
// 0xff80 remains. Needs 1 <= min <= max <= 32, since a shift by 32 is undefined.
#define SPI_BPW_RANGE_MASK(min, max) ((0xffffffffu >> (32 - (max))) & ~((1u << ((min) - 1)) - 1))

struct spi_device {
    struct device dev;
    struct spi_master *master;
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;
    u16 mode;
    int irq;
    void *controller_state;
    void *controller_data;
    char modalias[SPI_NAME_SIZE];
    // A zeroed field means GPIO number 0, not the absence of one.
    int cs_gpio;                    // -ENOENT: none
};

// Holds pointers to the buffers, not copies, so both the buffers and this structure must outlive
// the message's processing.
struct spi_transfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned int len;
    dma_addr_t tx_dma;
    dma_addr_t rx_dma;
    // The three bit-fields share a storage unit, so writing one rewrites its neighbours;
    // concurrent writers need a lock. Three bits are enough for the largest lane count, 4 (binary
    // 100).
    unsigned cs_change : 1;
    unsigned tx_nbits : 3;
    unsigned rx_nbits : 3;
    u8 bits_per_word;
    u16 delay_usecs;
    u32 speed_hz;
    // The single node that links this transfer into a message, so it can belong to one message at
    // a time.
    struct list_head transfer_list;
};

struct spi_message {
    struct list_head transfers;
    struct spi_device *spi;
    unsigned is_dma_mapped : 1;
    // Receives only context, not the message, so context must lead to whatever the callback needs.
    void (*complete)(void *context);
    void *context;
    unsigned int frame_length;
    unsigned int actual_length;
    int status;
    // A node, unlike transfers, which is a list head: a message can wait in one queue at a time.
    struct list_head queue;         // the master's queue while waiting
    void *state;
};

struct spi_master {
    struct device dev;
    struct list_head list;          // in spi_master_list
    s16 bus_num;
    u16 num_chipselect;
    u16 dma_alignment;
    u16 mode_bits;
    u32 bits_per_word_mask;         // bit n-1: n bits per word; 0: any
    u32 min_speed_hz;
    u32 max_speed_hz;
    u16 flags;

    spinlock_t bus_lock_spinlock;
    struct mutex bus_lock_mutex;
    bool bus_lock_flag;

    int (*setup)(struct spi_device *spi);
    int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
    void (*cleanup)(struct spi_device *spi);

    bool queued;
    struct kthread_worker kworker;
    struct task_struct *kworker_task;
    struct kthread_work pump_messages;
    spinlock_t queue_lock;
    struct list_head queue;
    struct spi_message *cur_msg;
    bool busy;
    bool running;
    bool rt;
    bool auto_runtime_pm;
    bool cur_msg_prepared;
    struct completion xfer_completion;

    int (*prepare_transfer_hardware)(struct spi_master *master);
    int (*transfer_one_message)(struct spi_master *master, struct spi_message *mesg);
    int (*unprepare_transfer_hardware)(struct spi_master *master);
    int (*prepare_message)(struct spi_master *master, struct spi_message *message);
    int (*unprepare_message)(struct spi_master *master, struct spi_message *message);
    void (*set_cs)(struct spi_device *spi, bool enable);
    // 0: done; positive: spi_finalize_current_transfer follows; negative: error.
    int (*transfer_one)(struct spi_master *master, struct spi_device *spi,
                        struct spi_transfer *transfer);
    int *cs_gpios;                  // by chip select, optional
};

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_driver {
    const struct spi_device_id *id_table;   // ended by an empty name
    int (*probe)(struct spi_device *spi);
    int (*remove)(struct spi_device *spi);
    void (*shutdown)(struct spi_device *spi);
    int (*suspend)(struct spi_device *spi, pm_message_t mesg);
    int (*resume)(struct spi_device *spi);
    struct device_driver driver;
};

struct spi_board_info {
    char modalias[SPI_NAME_SIZE];
    const void *platform_data;
    void *controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u16 mode;
};

extern "C" {
extern struct bus_type spi_bus_type;

// Controllers.
struct spi_master *spi_alloc_master(struct device *dev, unsigned int size);
int spi_register_master(struct spi_master *master);
int devm_spi_register_master(struct device *dev, struct spi_master *master);
void spi_unregister_master(struct spi_master *master);
struct spi_master *spi_busnum_to_master(u16 bus_num);
int spi_master_suspend(struct spi_master *master);
int spi_master_resume(struct spi_master *master);
void spi_finalize_current_transfer(struct spi_master *master);
void spi_finalize_current_message(struct spi_master *master);
struct spi_message *spi_get_next_queued_message(struct spi_master *master);

// Devices.
struct spi_device *spi_alloc_device(struct spi_master *master);
int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
int spi_register_board_info(struct spi_board_info const *info, unsigned int n);
int spi_setup(struct spi_device *spi);

// Drivers.
int spi_register_driver(struct spi_driver *sdrv);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);

// Transfers.
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_async_locked(struct spi_device *spi, struct spi_message *message);
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_bus_lock(struct spi_master *master);
int spi_bus_unlock(struct spi_master *master);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx,
                        void *rxbuf, unsigned int n_rx);
}

// Steps back from the embedded member to its container, which is valid only for a device that
// really sits inside a spi_device. The type is not checked.
static inline struct spi_device *to_spi_device(struct device *dev)
{
    return dev ? container_of(dev, struct spi_device, dev) : nullptr;
}

static inline struct spi_master *to_spi_master(struct device *dev)
{
    return dev ? container_of(dev, struct spi_master, dev) : nullptr;
}

static inline struct spi_driver *to_spi_driver(struct device_driver *drv)
{
    // The null test matters: driver is not the first member, so subtracting its offset from null
    // would give a non-null, invalid pointer.
    return drv ? container_of(drv, struct spi_driver, driver) : nullptr;
}

// Unlike the get and put helpers, this needs a non-null master.
static inline void *spi_master_get_devdata(struct spi_master *master)
{
    return dev_get_drvdata(&master->dev);
}

// Takes a reference on the embedded device and returns the same pointer, or null when there was
// nothing to take. Balance each non-null result with spi_master_put.
static inline struct spi_master *spi_master_get(struct spi_master *master)
{
    if (!master || !get_device(&master->dev))
        return nullptr;
    return master;
}

static inline void spi_master_put(struct spi_master *master)
{
    if (master)
        put_device(&master->dev);
}

static inline struct spi_device *spi_dev_get(struct spi_device *spi)
{
    return (spi && get_device(&spi->dev)) ? spi : nullptr;
}

// The last reference may free the device, so the pointer must not be used afterwards unless
// another reference is held.
static inline void spi_dev_put(struct spi_device *spi)
{
    if (spi)
        put_device(&spi->dev);
}

static inline void spi_unregister_device(struct spi_device *spi)
{
    if (spi)
        device_unregister(&spi->dev);
}

static inline void spi_unregister_driver(struct spi_driver *sdrv)
{
    if (sdrv)
        driver_unregister(&sdrv->driver);
}

// Clears every field, so set complete, context and the rest afterwards, and add transfers only
// after this call. Running it on a filled message drops its list without unlinking the transfers.
static inline void spi_message_init(struct spi_message *m)
{
    *m = {};
    // Zeroed links are not an empty list: the head must point at itself, or the first
    // list_add_tail would follow a null prev.
    INIT_LIST_HEAD(&m->transfers);
}

static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
    // Transfers keep the order in which they are added.
    list_add_tail(&t->transfer_list, &m->transfers);
}

// A write is the combined call with an empty receive half, and its return value is passed through
// unchanged. spi_read mirrors this with an empty transmit half.
static inline int spi_write(struct spi_device *spi, const void *buf, size_t len)
{
    return spi_write_then_read(spi, buf, (unsigned int)len, nullptr, 0);
}

static inline int spi_read(struct spi_device *spi, void *buf, size_t len)
{
    return spi_write_then_read(spi, nullptr, 0, buf, (unsigned int)len);
}
