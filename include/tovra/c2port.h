#pragma once
// The C2 programming interface of small microcontrollers: a board driver
// owns the clock and data lines and registers a port with the operations
// that drive them; the core frames C2 transactions on top and offers the
// class "c2port" with identification, access, reset, erase and the flash.
#include <tovra/types.h>
#include <tovra/mutex.h>

struct device;

#define C2PORT_NAME_LEN 32

struct c2port_device;

// Supplied and owned by the board driver; a module sees this layout.
struct c2port_ops {
    unsigned short block_size;      // flash block size in bytes
    unsigned short blocks_num;      // number of flash blocks
    void (*access)(struct c2port_device *dev, int status);     // lines on (1) or off (0)
    void (*c2d_dir)(struct c2port_device *dev, int dir);       // 0: host drives; 1: released
    int (*c2d_get)(struct c2port_device *dev);
    void (*c2d_set)(struct c2port_device *dev, int status);
    void (*c2ck_set)(struct c2port_device *dev, int status);
};
static_assert(sizeof(struct c2port_ops) == 24);

struct c2port_device {
    unsigned int access : 1;
    unsigned int flash_access : 1;
    int id;
    char name[C2PORT_NAME_LEN];
    struct c2port_ops *ops;
    struct mutex mutex;             // every C2 transaction and flag change
    struct device *dev;
    void *private_data;
};

extern "C" {
// The new port, or an error pointer (-EINVAL without the five line
// operations).
struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata);
void c2port_device_unregister(struct c2port_device *dev);
}
