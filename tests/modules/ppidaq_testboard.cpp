// A board for the 8255 driver: one simulated chip behind the board's own
// port access, set up with interrupt samples, whose pins, latches and
// control word a script reaches through the parameters; and, when the
// chips' bases are given at load, a stand-alone "ppidaq" device attached
// through the framework on those I/O ports.
//   pins: the levels outside drives on the inputs (A | B << 8 | C << 16)
//   control, latch: the last control word and the output latches
//   dio: "CHANNEL in" or "CHANNEL out" configures the channel's group;
//        reads the direction word
//   bits: "MASK VALUE" (hex) writes the masked channels; reads the ports
//   written: the ports the last "bits" write touched, in order
//   irq: writing N raises the board's interrupt N times
//   samples: the buffered samples (hex) and the events taken so far
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/ppidaq.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/printk.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("8255 test board: a simulated chip with interrupt samples");

namespace {

// Latched outputs and the outside levels; a read gives the latch where
// the control word makes the port's group an output.
struct chip {
    unsigned int latch, pins;
    u8 control;
    char written[4];
    int nwritten;

    unsigned int outputs() const
    {
        unsigned int m = 0;
        if (!(control & 0x10))
            m |= 0x0000ff;
        if (!(control & 0x02))
            m |= 0x00ff00;
        if (!(control & 0x01))
            m |= 0x0f0000;
        if (!(control & 0x08))
            m |= 0xf00000;
        return m;
    }
};
constinit chip sim;

int sim_io(int dir, int port, int data, unsigned long iobase)
{
    if (dir) {
        if (port == 3) {
            sim.control = (u8)data;
        } else {
            unsigned int shift = 8 * (unsigned int)port;
            sim.latch = (sim.latch & ~(0xffu << shift)) | (unsigned int)(data & 0xff) << shift;
            if (sim.nwritten < 3)
                sim.written[sim.nwritten++] = (char)('A' + port);
        }
        return 0;
    }
    if (port == 3)
        return 0;
    unsigned int out = sim.outputs();
    unsigned int v = (sim.latch & out) | (sim.pins & ~out);
    return (int)((v >> (8 * port)) & 0xff);
}

struct ostrel_device board;
struct ostrel_device standalone;
bool board_ready;
int base0, base1;

struct ostrel_subdevice *sub() { return board_ready ? &board.subdevices[0] : nullptr; }

int dio_set(const char *val, const struct kernel_param *kp)
{
    struct ostrel_subdevice *s = sub();
    unsigned int chan;
    char dir[4];
    if (!s)
        return -ENODEV;
    if (sscanf(val, "%u %3s", &chan, dir) != 2 || chan >= 24)
        return -EINVAL;
    unsigned int data[2] = { 0, 0 };
    if (!strcmp(dir, "out"))
        data[0] = INSN_CONFIG_DIO_OUTPUT;
    else if (strcmp(dir, "in"))
        return -EINVAL;
    struct ostrel_insn insn = { 0, 2, 0, chan };
    int r = s->insn_config(&board, s, &insn, data);
    return r == 2 ? 0 : r < 0 ? r : -EIO;
}

int dio_get(char *buf, const struct kernel_param *kp)
{
    struct ostrel_subdevice *s = sub();
    return s ? sprintf(buf, "%06x", s->io_bits) : -ENODEV;
}

int bits_set(const char *val, const struct kernel_param *kp)
{
    struct ostrel_subdevice *s = sub();
    unsigned int data[2];
    if (!s)
        return -ENODEV;
    if (sscanf(val, "%x %x", &data[0], &data[1]) != 2)
        return -EINVAL;
    sim.nwritten = 0;
    memset(sim.written, 0, sizeof(sim.written));
    struct ostrel_insn insn = { 0, 2, 0, 0 };
    return s->insn_bits(&board, s, &insn, data) == 2 ? 0 : -EIO;
}

int bits_get(char *buf, const struct kernel_param *kp)
{
    struct ostrel_subdevice *s = sub();
    if (!s)
        return -ENODEV;
    unsigned int data[2] = { 0, 0 };
    struct ostrel_insn insn = { 0, 2, 0, 0 };
    if (s->insn_bits(&board, s, &insn, data) != 2)
        return -EIO;
    return sprintf(buf, "%06x", data[1]);
}

int written_get(char *buf, const struct kernel_param *kp)
{
    return sprintf(buf, "%s", sim.written);
}

int irq_set(const char *val, const struct kernel_param *kp)
{
    struct ostrel_subdevice *s = sub();
    unsigned int n;
    if (!s)
        return -ENODEV;
    if (kstrtouint(val, 0, &n) || n > OSTREL_ASYNC_SAMPLES)
        return -EINVAL;
    for (unsigned int i = 0; i < n; i++)
        subdev_8255_interrupt(&board, s);
    return 0;
}

int samples_get(char *buf, const struct kernel_param *kp)
{
    struct ostrel_subdevice *s = sub();
    if (!s)
        return -ENODEV;
    const struct ostrel_async *a = s->async;
    int n = 0;
    for (unsigned int i = 0; i < a->count; i++)
        n += sprintf(buf + n, "%04x ", a->samples[(a->head + i) % OSTREL_ASYNC_SAMPLES]);
    return n + sprintf(buf + n, "events %u", board.events_delivered);
}

const struct kernel_param_ops dio_ops = { .flags = 0, .set = dio_set, .get = dio_get, .free = nullptr };
const struct kernel_param_ops bits_ops = { .flags = 0, .set = bits_set, .get = bits_get, .free = nullptr };
const struct kernel_param_ops written_ops = { .flags = 0, .set = nullptr, .get = written_get, .free = nullptr };
const struct kernel_param_ops irq_ops = { .flags = 0, .set = irq_set, .get = nullptr, .free = nullptr };
const struct kernel_param_ops samples_ops = { .flags = 0, .set = nullptr, .get = samples_get, .free = nullptr };

} // namespace

module_param_named(pins, sim.pins, uint, 0644);
module_param_named(control, sim.control, byte, 0444);
module_param_named(latch, sim.latch, uint, 0444);
module_param(base0, int, 0444);
MODULE_PARM_DESC(base0, "I/O base of the stand-alone device's first chip (none: 0)");
module_param(base1, int, 0444);
MODULE_PARM_DESC(base1, "I/O base of its second chip");
__module_param_call(MODULE_PARAM_PREFIX, dio, &dio_ops, nullptr, 0644, -1);
__module_param_call(MODULE_PARAM_PREFIX, bits, &bits_ops, nullptr, 0644, -1);
__module_param_call(MODULE_PARAM_PREFIX, written, &written_ops, nullptr, 0444, -1);
__module_param_call(MODULE_PARAM_PREFIX, irq, &irq_ops, nullptr, 0200, -1);
__module_param_call(MODULE_PARAM_PREFIX, samples, &samples_ops, nullptr, 0444, -1);

static int __init ppidaq_testboard_init(void)
{
    int ret = ostrel_alloc_subdevices(&board, 1);
    if (!ret)
        ret = subdev_8255_init_irq(&board, &board.subdevices[0], sim_io, 0);
    if (ret) {
        ostrel_free_subdevices(&board);
        return ret;
    }
    board_ready = true;
    if (base0) {
        struct ostrel_devconfig it = {};
        it.options[0] = base0;
        it.options[1] = base1;
        ret = ostrel_device_attach(&standalone, "ppidaq", &it);
        printk(KERN_INFO "ppidaq_testboard: stand-alone attach: %d, %d subdevices\n", ret,
               standalone.n_subdevices);
    }
    return 0;
}

static void __exit ppidaq_testboard_exit(void)
{
    ostrel_device_detach(&standalone);
    board_ready = false;
    ostrel_free_subdevices(&board);
}

module_init(ppidaq_testboard_init);
module_exit(ppidaq_testboard_exit);
