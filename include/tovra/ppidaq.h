#pragma once
// 8255 programmable peripheral interfaces as Ostrel digital-I/O subdevices.
#include <tovra/ostrel.h>

// Port access: dir 0 reads port 0-3 of the chip at iobase (the byte read),
// dir 1 writes data there (0).
typedef int (*subdev_8255_io_t)(int dir, int port, int data, unsigned long iobase);

struct subdev_8255_private {
    unsigned long iobase;
    subdev_8255_io_t io;
};
static_assert(sizeof(struct subdev_8255_private) == 8);

extern "C" {
int subdev_8255_init(struct ostrel_device *dev, struct ostrel_subdevice *s, subdev_8255_io_t io,
                     unsigned long iobase);
int subdev_8255_init_irq(struct ostrel_device *dev, struct ostrel_subdevice *s,
                         subdev_8255_io_t io, unsigned long iobase);
void subdev_8255_interrupt(struct ostrel_device *dev, struct ostrel_subdevice *s);
}
