// The 8255 driver on simulated chips reached through a test port-access
// function: control words for every direction choice, digital-bits
// instructions, the command test, the interrupt sample path, and the
// stand-alone driver's attach and detach with I/O-region claims.
#include <tovra/ktest.h>
#include <tovra/ppidaq.h>
#include <tovra/ioport.h>
#include <tovra/string.h>
#include <tovra/errno.h>

extern "C" {
extern struct ostrel_driver dev_8255_driver;
}

namespace {

// Two chips: latched outputs, the levels outside drives on inputs, and the
// ports written, in order.
struct chip {
    // Writes land in latch or control while reads come from pins, so a value read back in a test
    // never comes from an earlier write.
    u8 latch[3], pins[3], control;
};
chip chips[2];
// The first sixteen writes as port and data pairs. nwrites goes on counting after the log is full,
// so the count stays right when entries are no longer kept.
int writes[16][2];
int nwrites;

int sim_io(int dir, int port, int data, unsigned long iobase)
{
    // The low bit of the base picks the chip, which lets a test see whether the driver passes its
    // iobase through unchanged in that bit.
    chip &c = chips[iobase & 1];
    if (dir) {
        if (nwrites < 16) {
            writes[nwrites][0] = port;
            writes[nwrites][1] = data;
        }
        nwrites++;
        if (port == 3)
            c.control = (u8)data;
        else
            c.latch[port] = (u8)data;
        return 0;
    }
    // The control register reads as 0 here; its last value is checked through chip.control
    // instead.
    return port < 3 ? c.pins[port] : 0;
}

// A device with one subdevice, built without the driver's attach. The chips and the write count
// are globals, so the constructor clears them for each test; pins must therefore be set after the
// device is made.
struct sim_device {
    struct ostrel_device dev = {};
    sim_device()
    {
        memset(chips, 0, sizeof(chips));
        nwrites = 0;
        ostrel_alloc_subdevices(&dev, 1);
    }
    ~sim_device() { ostrel_free_subdevices(&dev); }
    struct ostrel_subdevice *s() { return &dev.subdevices[0]; }
};

// Issues one configuration instruction of length 2: data[0] is the operation and data[1] receives
// the answer of a query. On success the driver returns the instruction length, hence the 2 the
// tests expect.
int config(struct ostrel_device *dev, struct ostrel_subdevice *s, unsigned int chan,
           unsigned int op, unsigned int *answer = nullptr)
{
    struct ostrel_insn insn = { 0, 2, 0, chan };
    unsigned int data[2] = { op, 0 };
    int r = s->insn_config(dev, s, &insn, data);
    if (answer)
        *answer = data[1];
    return r;
}

} // namespace

// Direction changes go by group (A, B, C low, C high), and each rewrites
// the control word.
KTEST(ppidaq, directions_and_control_words)
{
    sim_device d;
    struct ostrel_subdevice *s = d.s();
    KASSERT(subdev_8255_init(&d.dev, s, sim_io, 1) == 0);
    KEXPECT_EQ(s->type, OSTREL_SUBD_DIO);
    KEXPECT_EQ(s->n_chan, 24);
    KEXPECT_EQ(s->subdev_flags, SDF_READABLE | SDF_WRITABLE);
    KEXPECT(s->range_table == &range_unipolar5);
    KEXPECT(!s->do_cmd, "plain set-up has no commands");
    // No channel has been made an output yet, so the control write at the end of set-up carries
    // 0x80 with the four input bits.
    KEXPECT_EQ(chips[1].control, 0x9b, "all inputs");

    // The steps build on one another and their order matters. From 0x9b, making A an output clears
    // 0x10 for 0x8b, C low clears 0x01 for 0x8a, B clears 0x02 for 0x88 and C high clears 0x08 for
    // 0x80. Turning A and then C low back into inputs adds 0x10 and 0x01 again, ending at 0x91.
    static const struct {
        unsigned int chan, op;
        unsigned int io_bits;
        u8 control;
    } steps[] = {
        { 3, INSN_CONFIG_DIO_OUTPUT, 0x0000ff, 0x8b },
        { 18, INSN_CONFIG_DIO_OUTPUT, 0x0f00ff, 0x8a },
        { 9, INSN_CONFIG_DIO_OUTPUT, 0x0fffff, 0x88 },
        { 23, INSN_CONFIG_DIO_OUTPUT, 0xffffff, 0x80 },
        { 0, INSN_CONFIG_DIO_INPUT, 0xffff00, 0x90 },
        { 16, INSN_CONFIG_DIO_INPUT, 0xf0ff00, 0x91 },
    };
    for (const auto &st : steps) {
        KEXPECT_EQ(config(&d.dev, s, st.chan, st.op), 2, "chan %u", st.chan);
        KEXPECT_EQ(s->io_bits, st.io_bits, "chan %u", st.chan);
        KEXPECT_EQ(chips[1].control, st.control, "chan %u", st.chan);
    }
    unsigned int answer = 9;
    int before = nwrites;
    // The table leaves C high and B as outputs, so channel 21 answers output and channel 2, in
    // port A, answers input.
    KEXPECT_EQ(config(&d.dev, s, 21, INSN_CONFIG_DIO_QUERY, &answer), 2);
    KEXPECT_EQ(answer, INSN_CONFIG_DIO_OUTPUT);
    KEXPECT_EQ(config(&d.dev, s, 2, INSN_CONFIG_DIO_QUERY, &answer), 2);
    KEXPECT_EQ(answer, INSN_CONFIG_DIO_INPUT);
    KEXPECT_EQ(config(&d.dev, s, 2, 77), -EINVAL);
    KEXPECT_EQ(nwrites, before, "a query or a refusal wrote the chip");
}

// Bits: only the ports the mask touches are written, all three are read.
KTEST(ppidaq, digital_bits)
{
    sim_device d;
    struct ostrel_subdevice *s = d.s();
    KASSERT(subdev_8255_init(&d.dev, s, sim_io, 0) == 0);
    chips[0].pins[0] = 0x11;
    chips[0].pins[1] = 0x22;
    chips[0].pins[2] = 0x33;
    // Drops the control word written during set-up, so that the counts below cover the instruction
    // alone.
    nwrites = 0;
    struct ostrel_insn insn = { 0, 2, 0, 0 };
    // Channel 20 is bit 4 of port C, hence the single write of 0x10 to port 2.
    unsigned int data[2] = { 1u << 20, 1u << 20 };
    KEXPECT_EQ(s->insn_bits(&d.dev, s, &insn, data), 2);
    KEXPECT_EQ(nwrites, 1);
    KEXPECT(writes[0][0] == 2 && writes[0][1] == 0x10, "wrote port %d: %#x", writes[0][0],
            writes[0][1]);
    // The levels come from the pins: C 0x33, B 0x22 and A 0x11 joined from the top. The 0x10 just
    // written doesn't show up in them.
    KEXPECT_EQ(data[1], 0x332211);
    KEXPECT_EQ(s->state, 1u << 20);

    nwrites = 0;
    // Both words are set anew because the previous call replaced data[1] with the levels it read.
    // The mask lets just bit 0 of port A through, so 0xff there becomes 0x01, while port B takes
    // 0xa5 whole.
    data[0] = 0x00ff01;
    data[1] = 0x00a5ff;
    KEXPECT_EQ(s->insn_bits(&d.dev, s, &insn, data), 2);
    KEXPECT_EQ(nwrites, 2);
    KEXPECT(writes[0][0] == 0 && writes[0][1] == 0x01 && writes[1][0] == 1 && writes[1][1] == 0xa5,
            "A then B");
    // Bit 20 from the first instruction survives, although port C wasn't written this time:
    // 0x100000 + 0xa500 + 0x01.
    KEXPECT_EQ(s->state, 0x10a501);

    nwrites = 0;
    // With an empty mask the values left in data[1] are ignored.
    data[0] = 0;
    KEXPECT_EQ(s->insn_bits(&d.dev, s, &insn, data), 2);
    KEXPECT_EQ(nwrites, 0, "a read-only instruction wrote");
}

// The command test forces the one command there is; the interrupt puts A
// and B into the ring as one sample and signals the end of the scan.
KTEST(ppidaq, command_test_and_interrupt_samples)
{
    sim_device d;
    struct ostrel_subdevice *s = d.s();
    KASSERT(subdev_8255_init_irq(&d.dev, s, sim_io, 0) == 0);
    KASSERT(s->do_cmdtest && s->do_cmd && s->cancel);

    struct ostrel_cmd good = {};
    good.start_src = TRIG_NOW;
    good.scan_begin_src = TRIG_EXT;
    good.convert_src = TRIG_FOLLOW;
    good.scan_end_src = TRIG_COUNT;
    good.stop_src = TRIG_NONE;
    good.scan_end_arg = 1;
    // Every case starts from a fresh copy, since the test function alters the command it is given.
    struct ostrel_cmd c = good;
    KEXPECT_EQ(s->do_cmdtest(&d.dev, s, &c), 0);
    c = good;
    c.start_src = TRIG_EXT;
    KEXPECT_EQ(s->do_cmdtest(&d.dev, s, &c), 1);
    // TRIG_EXT isn't allowed as start source, so masking leaves nothing; in the stop source below
    // the allowed bit survives, yet the call still fails.
    KEXPECT_EQ(c.start_src, 0);
    c = good;
    c.stop_src = TRIG_NONE | TRIG_COUNT;
    KEXPECT_EQ(s->do_cmdtest(&d.dev, s, &c), 1);
    KEXPECT_EQ(c.stop_src, TRIG_NONE);
    c = good;
    // Two wrong arguments show that one call corrects both rather than stopping at the first.
    c.scan_end_arg = 8;
    c.convert_arg = 5;
    KEXPECT_EQ(s->do_cmdtest(&d.dev, s, &c), 3);
    KEXPECT_EQ(c.scan_end_arg, 1);
    KEXPECT_EQ(c.convert_arg, 0);
    KEXPECT_EQ(s->do_cmd(&d.dev, s), 0);
    KEXPECT_EQ(s->cancel(&d.dev, s), 0);

    for (unsigned int i = 0; i < 3; i++) {
        chips[0].pins[0] = (u8)(0x10 + i);
        chips[0].pins[1] = (u8)(0xa0 + i);
        // Port C gets a value of its own so that it would be noticed if it leaked into a sample.
        chips[0].pins[2] = 0xee;
        subdev_8255_interrupt(&d.dev, s);
    }
    KEXPECT_EQ(s->async->count, 3);
    KEXPECT_EQ(s->async->samples[0], 0xa010);
    KEXPECT_EQ(s->async->samples[2], 0xa212);
    // Each interrupt raises the end-of-scan flag and delivers it at once, so none is pending and
    // the device counts three deliveries.
    KEXPECT_EQ(s->async->events, 0, "events not delivered");
    KEXPECT_EQ(d.dev.events_delivered, 3);
}

namespace {

// Probes by claiming: if the claim succeeds it is given back at once, so the answer leaves the
// region as it was found. The length of 4 matches what the driver claims per chip.
bool region_free(unsigned long start)
{
    struct resource *r = request_region(start, 4, "ktppidaq");
    if (r)
        release_region(start, 4);
    return r != nullptr;
}

} // namespace

// The stand-alone driver: one subdevice per leading non-zero base; a chip
// whose ports are taken is left unused and not released at detach.
KTEST(ppidaq, attach_and_detach)
{
    constexpr unsigned long B = 0x2300;
    struct ostrel_device dev = {};
    struct ostrel_devconfig it = {};
    {
        ktest_console_capture cap;
        // With no base configured the attach must fail and say why; the same dev is then used
        // again for the good attach.
        KEXPECT_EQ(ostrel_device_attach(&dev, "ppidaq", &it), -EINVAL);
        KEXPECT(cap.contains("no devices specified"));
    }
    it.options[0] = (int)B;
    it.options[1] = (int)(B + 0x10);
    it.options[3] = (int)(B + 0x20);       // after the first zero: not a chip
    KASSERT(ostrel_device_attach(&dev, "ppidaq", &it) == 0);
    KEXPECT_EQ(dev.n_subdevices, 2);
    KEXPECT_EQ(dev.subdevices[1].type, OSTREL_SUBD_DIO);
    KEXPECT(!region_free(B) && !region_free(B + 0x10), "regions not claimed");
    KEXPECT(region_free(B + 0x20));
    ostrel_device_detach(&dev);
    KEXPECT(region_free(B) && region_free(B + 0x10), "regions kept after detach");

    // Someone else's chip.
    struct resource *other = request_region(B + 0x10, 4, "ktother");
    KASSERT(other);
    KASSERT(ostrel_device_attach(&dev, "ppidaq", &it) == 0);
    KEXPECT_EQ(dev.subdevices[1].type, OSTREL_SUBD_UNUSED);
    KEXPECT_EQ(dev.subdevices[0].type, OSTREL_SUBD_DIO);
    ostrel_device_detach(&dev);
    KEXPECT(!region_free(B + 0x10), "detach released another's region");
    release_region(B + 0x10, 4);

    // Fills each option so that no zero ends the count and the array bound has to. Bases 0x10
    // apart keep the four-port regions from overlapping; the last is 0x2400 + 0x1f0 = 0x25f0.
    for (int i = 0; i < OSTREL_NDEVCONFOPTS; i++)
        it.options[i] = (int)(B + 0x100 + 0x10 * (unsigned long)i);
    KASSERT(ostrel_device_attach(&dev, "ppidaq", &it) == 0);
    KEXPECT_EQ(dev.n_subdevices, 32);
    ostrel_device_detach(&dev);
    KEXPECT(region_free(B + 0x100 + 0x10 * 31));
    KEXPECT(!strcmp(dev_8255_driver.driver_name, "ppidaq"));
}
