// 8255 programmable peripheral interfaces as digital-I/O subdevices of the
// Ostrel framework: a stand-alone driver for chips at configured I/O
// bases, and the exported set-up and interrupt-sample functions for board
// drivers that carry an 8255 behind their own port access.
#include <tovra/ppidaq.h>
#include <tovra/ioport.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <x86/io.h>

// Port access goes through a function pointer kept in each subdevice's private data, so the same
// code serves a chip on the x86 I/O bus and one behind a board's own access routine. Set-up fills
// that private data, installs the instruction handlers and then programs the chip's directions
// from s->io_bits; the handlers later keep s->io_bits, s->state and the chip in step. The
// stand-alone driver claims four ports per configured base and runs the same set-up with the
// default access function. Commands need no programming here: a board's interrupt code calls the
// sample function, which queues one value and signals the end of a scan.
MODULE_DESCRIPTION("Ostrel low-level driver");
MODULE_LICENSE("GPL");

namespace {

// Offsets from the I/O base: ports A, B and C sit at 0, 1 and 2, the control register at 3, which
// makes up the four ports claimed per chip.
constexpr int _8255_SIZE = 4;
constexpr int _8255_DATA = 0;
constexpr int _8255_CR = 3;
// A set direction bit makes its group an input. With all four set next to the mode bit the word is
// 0x80 + 0x10 + 0x08 + 0x02 + 0x01 = 0x9b.
constexpr unsigned int CR_C_LO_IO = 0x01;
constexpr unsigned int CR_B_IO = 0x02;
constexpr unsigned int CR_A_IO = 0x10;
constexpr unsigned int CR_C_HI_IO = 0x08;
constexpr unsigned int CR_MODE_SET = 0x80;

struct subdev_8255_private *spriv(struct ostrel_subdevice *s)
{
    return (struct subdev_8255_private *)s->private_;
}

// Needs the private data, so it can be used only after subdev_8255_init has stored both the
// function and the base. For reads dir is 0 and data is ignored by the default function.
int io(struct ostrel_subdevice *s, int dir, int port, int data)
{
    struct subdev_8255_private *p = spriv(s);
    return p->io(dir, port, data, p->iobase);
}

} // namespace

extern "C" {

// The default access function. A write answers 0, a read the byte from the port; board functions
// must follow the same convention, since callers use the result of a read as data.
int subdev_8255_io(int dir, int port, int data, unsigned long iobase)
{
    if (dir) {
        outb((u8)data, (unsigned short)(iobase + port));
        return 0;
    }
    return inb((unsigned short)(iobase + port));
}

// Mode 0 for both groups; a group without outputs is an input.
void subdev_8255_do_config(struct ostrel_device *dev, struct ostrel_subdevice *s)
{
    // A set bit in io_bits means output, so a group is an input when its bits are all clear. With
    // io_bits 0x0f00ff, A and C low are outputs, and the word is 0x80 + 0x02 + 0x08 = 0x8a.
    unsigned int config = CR_MODE_SET;
    if (!(s->io_bits & 0x0000ff))
        config |= CR_A_IO;
    if (!(s->io_bits & 0x00ff00))
        config |= CR_B_IO;
    if (!(s->io_bits & 0x0f0000))
        config |= CR_C_LO_IO;
    if (!(s->io_bits & 0xf00000))
        config |= CR_C_HI_IO;
    io(s, 1, _8255_CR, (int)config);
}

int subdev_8255_insn(struct ostrel_device *dev, struct ostrel_subdevice *s,
                     struct ostrel_insn *insn, unsigned int *data)
{
    // data[0] carries the mask of channels to change and data[1] their new values. This must run
    // before data[1] is overwritten with the levels read back below.
    unsigned int mask = ostrel_dio_update_state(s, data);
    if (mask) {
        // Whole bytes are written from s->state, so channels outside the mask keep their last
        // value. Mask and value 1 << 20 touch port C alone, which gets 0x10 if its other state
        // bits are clear.
        if (mask & 0xff)
            io(s, 1, _8255_DATA, (int)(s->state & 0xff));
        if (mask & 0xff00)
            io(s, 1, _8255_DATA + 1, (int)((s->state >> 8) & 0xff));
        if (mask & 0xff0000)
            io(s, 1, _8255_DATA + 2, (int)((s->state >> 16) & 0xff));
    }
    // The three ports are read even when nothing was written, and after the writes when something
    // was. A lands in bits 0-7, B in 8-15 and C in 16-23.
    unsigned int v = (unsigned int)io(s, 0, _8255_DATA, 0) & 0xff;
    v |= ((unsigned int)io(s, 0, _8255_DATA + 1, 0) & 0xff) << 8;
    v |= ((unsigned int)io(s, 0, _8255_DATA + 2, 0) & 0xff) << 16;
    data[1] = v;
    return (int)insn->n;
}

int subdev_8255_insn_config(struct ostrel_device *dev, struct ostrel_subdevice *s,
                            struct ostrel_insn *insn, unsigned int *data)
{
    // Direction can't be set per channel, so the mask widens one channel to its whole group:
    // channel 18 gives 0x0f0000, which covers channels 16 to 19.
    unsigned int chan = CR_CHAN(insn->chanspec);
    unsigned int mask = chan < 8    ? 0x0000ff
                        : chan < 16 ? 0x00ff00
                        : chan < 20 ? 0x0f0000
                                    : 0xf00000;
    int ret = ostrel_dio_insn_config(dev, s, insn, data, mask);
    // Both a negative error and a positive count end the call here. A direction query takes this
    // way out with its answer in data, so it doesn't rewrite the control word.
    if (ret)
        return ret;
    subdev_8255_do_config(dev, s);
    return (int)insn->n;
}

// Samples come from the board's interrupt, started at once, one scan of
// one sample each: the only command there is.
int subdev_8255_cmdtest(struct ostrel_device *dev, struct ostrel_subdevice *s,
                        struct ostrel_cmd *cmd)
{
    int err = 0;
    // Cuts a trigger source down to the allowed bits. It counts an error if nothing is left or if
    // something was removed, so a source that was already 0 fails too.
    auto trig = [&](unsigned int &src, unsigned int allowed) {
        unsigned int tmp = src;
        src &= allowed;
        if (!src || tmp != src)
            err++;
    };
    trig(cmd->start_src, TRIG_NOW);
    trig(cmd->scan_begin_src, TRIG_EXT);
    trig(cmd->convert_src, TRIG_FOLLOW);
    trig(cmd->scan_end_src, TRIG_COUNT);
    trig(cmd->stop_src, TRIG_NONE);
    // Arguments aren't looked at until the sources are right. The structure has been narrowed
    // already, so TRIG_NONE | TRIG_COUNT as stop source fails once and passes when the caller
    // tries again.
    if (err)
        return 1;

    // Wrong arguments are replaced with the one accepted value, and all five are corrected in a
    // single pass before 3 is returned.
    auto arg = [&](unsigned int &a, unsigned int want) {
        if (a != want) {
            a = want;
            err++;
        }
    };
    arg(cmd->start_arg, 0);
    arg(cmd->scan_begin_arg, 0);
    arg(cmd->convert_arg, 0);
    arg(cmd->scan_end_arg, 1);
    arg(cmd->stop_arg, 0);
    if (err)
        return 3;
    return 0;
}

// Nothing to start: samples arrive when the board's interrupt code calls subdev_8255_interrupt.
int subdev_8255_cmd(struct ostrel_device *dev, struct ostrel_subdevice *s)
{
    return 0;
}

int subdev_8255_cancel(struct ostrel_device *dev, struct ostrel_subdevice *s)
{
    return 0;
}

int subdev_8255_init(struct ostrel_device *dev, struct ostrel_subdevice *s, subdev_8255_io_t iofn,
                     unsigned long iobase)
{
    auto *p = (struct subdev_8255_private *)ostrel_alloc_spriv(
        s, sizeof(struct subdev_8255_private));
    if (!p)
        return -ENOMEM;
    p->iobase = iobase;
    // A null iofn selects plain port I/O.
    p->io = iofn ? iofn : subdev_8255_io;
    s->type = OSTREL_SUBD_DIO;
    s->subdev_flags = SDF_READABLE | SDF_WRITABLE;
    s->n_chan = 24;
    s->range_table = &range_unipolar5;
    s->maxdata = 1;
    s->insn_bits = subdev_8255_insn;
    s->insn_config = subdev_8255_insn_config;
    // Comes last because it writes through p->io and p->iobase.
    subdev_8255_do_config(dev, s);
    return 0;
}
EXPORT_SYMBOL_GPL(subdev_8255_init);

int subdev_8255_init_irq(struct ostrel_device *dev, struct ostrel_subdevice *s,
                         subdev_8255_io_t iofn, unsigned long iobase)
{
    // The command hooks are added only after the plain set-up has succeeded, so a failure leaves
    // them as they were.
    int ret = subdev_8255_init(dev, s, iofn, iobase);
    if (ret)
        return ret;
    s->do_cmdtest = subdev_8255_cmdtest;
    s->do_cmd = subdev_8255_cmd;
    s->cancel = subdev_8255_cancel;
    return 0;
}
EXPORT_SYMBOL_GPL(subdev_8255_init_irq);

void subdev_8255_interrupt(struct ostrel_device *dev, struct ostrel_subdevice *s)
{
    // Port A is the low byte and port B the high byte: A 0x10 with B 0xa0 gives 0xa010. Port C
    // isn't sampled. s->async must exist by the time this is called.
    unsigned short d = (unsigned short)(io(s, 0, _8255_DATA, 0) & 0xff);
    d |= (unsigned short)((io(s, 0, _8255_DATA + 1, 0) & 0xff) << 8);
    ostrel_buf_put(s->async, d);
    // The flag has to be set before ostrel_event, which delivers what has gathered in events.
    s->async->events |= OSTREL_CB_EOS;
    ostrel_event(dev, s);
}
EXPORT_SYMBOL_GPL(subdev_8255_interrupt);

// One subdevice per leading non-zero option: the chips' I/O bases. A chip
// whose ports are taken leaves its subdevice unused.
int dev_8255_attach(struct ostrel_device *dev, struct ostrel_devconfig *it)
{
    int nsubdev = 0;
    while (nsubdev < OSTREL_NDEVCONFOPTS && it->options[nsubdev])
        nsubdev++;
    if (!nsubdev) {
        dev_warn(dev->class_dev, "no devices specified\n");
        return -EINVAL;
    }
    int ret = ostrel_alloc_subdevices(dev, nsubdev);
    if (ret)
        return ret;
    for (int i = 0; i < nsubdev; i++) {
        struct ostrel_subdevice *s = &dev->subdevices[i];
        // Options are signed ints; going through unsigned int first keeps a base with the top bit
        // set from being sign-extended.
        unsigned long iobase = (unsigned long)(unsigned int)it->options[i];
        if (__ostrel_request_region(dev, iobase, _8255_SIZE)) {
            s->type = OSTREL_SUBD_UNUSED;
        } else {
            // On failure the chips set up earlier in the loop keep their DIO type, by which detach
            // finds the regions to release.
            ret = subdev_8255_init(dev, s, nullptr, iobase);
            if (ret) {
                // Still unused, so detach would not give the ports back.
                release_region(iobase, _8255_SIZE);
                return ret;
            }
        }
    }
    return 0;
}

void dev_8255_detach(struct ostrel_device *dev)
{
    for (int i = 0; i < dev->n_subdevices; i++) {
        struct ostrel_subdevice *s = &dev->subdevices[i];
        // The type doubles as the record of who owns the ports: a chip whose region was refused is
        // unused, and its ports belong to someone else.
        if (s->type != OSTREL_SUBD_UNUSED)
            release_region(spriv(s)->iobase, _8255_SIZE);
    }
}

struct ostrel_driver dev_8255_driver = {
    .next = nullptr,
    .driver_name = "ppidaq",
    .module = THIS_MODULE,
    .attach = dev_8255_attach,
    .detach = dev_8255_detach,
};

int __init dev_8255_driver_init(void)
{
    return ostrel_driver_register(&dev_8255_driver);
}
module_init(dev_8255_driver_init);

void __exit dev_8255_driver_exit(void)
{
    ostrel_driver_unregister(&dev_8255_driver);
}
module_exit(dev_8255_driver_exit);

} // extern "C"
