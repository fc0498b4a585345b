#pragma once
// The least Ostrel data-acquisition framework that its drivers call: the
// device, subdevice, instruction and command records, driver registration,
// subdevice and private-area allocation, the digital-I/O helpers, sample
// buffers and events, and I/O-region claims. Modules see these layouts.
#include <tovra/types.h>

struct device;
struct module;
struct ostrel_device;
struct ostrel_subdevice;

#define OSTREL_SUBD_UNUSED  0
#define OSTREL_SUBD_DIO     5

#define SDF_READABLE        0x00010000
#define SDF_WRITABLE        0x00020000

#define TRIG_NONE           0x00000001
#define TRIG_NOW            0x00000002
#define TRIG_FOLLOW         0x00000004
#define TRIG_COUNT          0x00000020
#define TRIG_EXT            0x00000040

#define OSTREL_CB_EOS       0x00000001      // end of scan

#define INSN_CONFIG_DIO_INPUT   0
#define INSN_CONFIG_DIO_OUTPUT  1
#define INSN_CONFIG_DIO_QUERY   2

#define CR_CHAN(a)          ((a) & 0xffff)
#define OSTREL_NDEVCONFOPTS 32
#define OSTREL_ASYNC_SAMPLES 64

struct ostrel_krange {
    int min, max;       // in millionths of a unit
    unsigned int flags;
};

struct ostrel_lrange {
    int length;
    struct ostrel_krange range[1];
};

// A subdevice's sample ring and the events waiting for delivery.
struct ostrel_async {
    unsigned int events;
    unsigned int head, count;
    unsigned short samples[OSTREL_ASYNC_SAMPLES];
};

struct ostrel_insn {
    unsigned int insn;
    unsigned int n;
    unsigned int subdev;
    unsigned int chanspec;
};

struct ostrel_cmd {
    unsigned int subdev;
    unsigned int flags;
    unsigned int start_src, start_arg;
    unsigned int scan_begin_src, scan_begin_arg;
    unsigned int convert_src, convert_arg;
    unsigned int scan_end_src, scan_end_arg;
    unsigned int stop_src, stop_arg;
};

struct ostrel_subdevice {
    struct ostrel_device *device;
    int type;
    int n_chan;
    int subdev_flags;
    void *private_;             // the design's `private`
    struct ostrel_async *async;
    unsigned int io_bits;       // 1: the channel is an output
    unsigned int maxdata;
    const struct ostrel_lrange *range_table;
    unsigned int state;         // output values, bit n for channel n
    int (*insn_bits)(struct ostrel_device *, struct ostrel_subdevice *, struct ostrel_insn *,
                     unsigned int *);
    int (*insn_config)(struct ostrel_device *, struct ostrel_subdevice *, struct ostrel_insn *,
                       unsigned int *);
    int (*do_cmd)(struct ostrel_device *, struct ostrel_subdevice *);
    int (*do_cmdtest)(struct ostrel_device *, struct ostrel_subdevice *, struct ostrel_cmd *);
    int (*cancel)(struct ostrel_device *, struct ostrel_subdevice *);
};

struct ostrel_devconfig {
    char board_name[20];
    int options[OSTREL_NDEVCONFOPTS];
};

struct ostrel_driver {
    struct ostrel_driver *next;
    const char *driver_name;
    struct module *module;
    int (*attach)(struct ostrel_device *, struct ostrel_devconfig *);
    void (*detach)(struct ostrel_device *);
};

struct ostrel_device {
    struct device *class_dev;       // messages name it
    const char *board_name;
    struct ostrel_driver *driver;
    int n_subdevices;
    struct ostrel_subdevice *subdevices;
    unsigned int events_delivered;  // ostrel_event calls that found events
};

extern "C" {
extern const struct ostrel_lrange range_unipolar5;

int ostrel_driver_register(struct ostrel_driver *driver);
int ostrel_driver_unregister(struct ostrel_driver *driver);
void *ostrel_alloc_spriv(struct ostrel_subdevice *s, size_t size);
int ostrel_alloc_subdevices(struct ostrel_device *dev, int num_subdevices);
// Frees the subdevices with their private areas and rings.
void ostrel_free_subdevices(struct ostrel_device *dev);
// Applies the write mask data[0] with the values data[1] to s->state; the mask.
unsigned int ostrel_dio_update_state(struct ostrel_subdevice *s, unsigned int *data);
// Applies a direction instruction to the channel's group (mask; the
// channel alone for 0) in io_bits: 0, the query's instruction length, or
// -EINVAL.
int ostrel_dio_insn_config(struct ostrel_device *dev, struct ostrel_subdevice *s,
                           struct ostrel_insn *insn, unsigned int *data, unsigned int mask);
// False when the ring is full.
bool ostrel_buf_put(struct ostrel_async *async, unsigned short sample);
void ostrel_event(struct ostrel_device *dev, struct ostrel_subdevice *s);
int __ostrel_request_region(struct ostrel_device *dev, unsigned long start, unsigned long len);
// The framework's side of a device: attaches the named driver with the
// configuration (0 or its error) and detaches it again.
int ostrel_device_attach(struct ostrel_device *dev, const char *driver_name,
                         struct ostrel_devconfig *it);
void ostrel_device_detach(struct ostrel_device *dev);
}
