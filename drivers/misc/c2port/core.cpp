// C2 port core: bit-level C2 frames on the two lines a board driver drives,
// the flash-programming command sequences on top of them, and the class
// "c2port" whose devices carry the identification, access, reset, erase
// and flash files.
#include <tovra/c2port.h>
#include <tovra/device.h>
#include <tovra/sysfs.h>
#include <tovra/idr.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/delay.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <x86/irqflags.h>

#define DRIVER_NAME    "c2port"
#define DRIVER_VERSION "0.51.0"

MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
MODULE_LICENSE("GPL");

extern "C" {
// Guards c2port_idr while a port number is taken or given back. No sleeping call is made under it.
DEFINE_SPINLOCK(c2port_idr_lock);
DEFINE_IDR(c2port_idr);
// Set by c2port_init and needed by each registration, since c2port_device_register creates its
// device in this class.
struct class_ *c2port_class;
}

// Holds the shared flash file record's size from its setting to the
// creation of the port's files.
static DEFINE_MUTEX(c2port_flash_size_mutex);

extern "C" {

// Target registers, status bits, commands and the accepted reply.
constexpr u8 C2PORT_DEVICEID = 0x00;
constexpr u8 C2PORT_REVID = 0x01;
// Takes the two-byte sequence that c2port_store_flash_access sends to enter programming mode.
constexpr u8 C2PORT_FPCTL = 0x02;
// Carries everything of a flash command: the command byte, its parameters, the data and the
// target's replies. The address register is pointed here once per command and stays there while
// the polls read status.
constexpr u8 C2PORT_FPDAT = 0xB4;
// This bit and the next are tested in the byte c2port_read_ar returns: reading the address
// register yields the target's status, not the address written before.
constexpr u8 C2PORT_INBUSY = 0x02;
constexpr u8 C2PORT_OUTREADY = 0x01;
constexpr u8 C2PORT_BLOCK_READ = 0x06;
constexpr u8 C2PORT_BLOCK_WRITE = 0x07;
constexpr u8 C2PORT_DEVICE_ERASE = 0x03;
constexpr u8 C2PORT_COMMAND_OK = 0x0D;

// The handlers name the device they were called for: the files are there
// before registration has stored the device in the port.
static struct c2port_device *port_of(struct device *dev)
{
    return (struct c2port_device *)dev_get_drvdata(dev);
}

// ---- Line primitives ------------------------------------------------------------

// The low phase lasts its nominal time only with interrupts off.
static void c2port_reset(struct c2port_device *dev)
{
    // The same pulse as a clock strobe, but low for 25 us instead of 1: the length of the low
    // phase is all that sets a reset apart. Interrupts are switched back on unconditionally, so
    // callers must come with them enabled.
    struct c2port_ops *ops = dev->ops;
    local_irq_disable();
    ops->c2ck_set(dev, 0);
    udelay(25);
    ops->c2ck_set(dev, 1);
    local_irq_enable();
    udelay(1);
}

// One clock pulse, the step every bit and frame edge is built from. An interrupt in the low phase
// could stretch it towards the length c2port_reset uses, hence the disabled interrupts. The
// c2ck_set operation therefore must not sleep. The high phase may last longer without harm to the
// frame.
static void c2port_strobe_ck(struct c2port_device *dev)
{
    struct c2port_ops *ops = dev->ops;
    local_irq_disable();
    ops->c2ck_set(dev, 0);
    udelay(1);
    ops->c2ck_set(dev, 1);
    local_irq_enable();
    udelay(1);
}

// The level is put on the data line before the pulse, so that it is stable when the clock rises.
static void send_bit(struct c2port_device *dev, int bit)
{
    dev->ops->c2d_set(dev, bit);
    c2port_strobe_ck(dev);
}

// The reverse order of send_bit: the pulse makes the target put out its next bit, which is sampled
// after the rising edge.
static int receive_bit(struct c2port_device *dev)
{
    c2port_strobe_ck(dev);
    return dev->ops->c2d_get(dev);
}

// Lowest bit first: 0xB4 goes out as 0, 0, 1, 0, 1, 1, 0, 1.
static void send_byte(struct c2port_device *dev, u8 data)
{
    for (int i = 0; i < 8; i++)
        send_bit(dev, (data >> i) & 1);
}

static u8 receive_byte(struct c2port_device *dev)
{
    // Bits arrive lowest first, so each enters at the top and is shifted down by the later ones.
    // The sequence 1, 0, 1, 1, 0, 0, 0, 0 ends as 0x0D.
    u8 data = 0;
    for (int i = 0; i < 8; i++) {
        data >>= 1;
        if (receive_bit(dev))
            data |= 0x80;
    }
    return data;
}

// ---- Frames -------------------------------------------------------------------

static void c2port_write_ar(struct c2port_device *dev, u8 addr)
{
    // Direction 0 lets the host drive the data line and 1 releases it. The two INS bits, lowest
    // first, select the frame: 3 writes the address register, 2 reads it, 1 writes data and 0
    // reads data. Address frames have no wait phase, so this one has no failure to report.
    struct c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);              // START
    ops->c2d_dir(dev, 0);
    send_bit(dev, 1);                   // INS
    send_bit(dev, 1);
    send_byte(dev, addr);
    ops->c2d_dir(dev, 1);
    c2port_strobe_ck(dev);              // STOP
}

// The line must be released before the first received bit, or host and target would both drive it.
// There is no wait phase, so the result is 0 whatever the target does; the callers judge the byte
// itself.
static int c2port_read_ar(struct c2port_device *dev, u8 *addr)
{
    struct c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    send_bit(dev, 0);
    send_bit(dev, 1);
    ops->c2d_dir(dev, 1);
    *addr = receive_byte(dev);
    c2port_strobe_ck(dev);
    return 0;
}

// The target pulls C2D high when it is done: at most 20 samples.
static int c2port_wait_target(struct c2port_device *dev)
{
    // Each sample costs a clock pulse, so the wait is part of the frame: the target sees these
    // edges too.
    for (int i = 0; i < 20; i++) {
        if (receive_bit(dev))
            return 0;
        udelay(1);
    }
    return -EIO;
}

// Writes one byte to the register last selected with c2port_write_ar. The two LENGTH bits are 0
// for a single byte. After the line is released the target holds the frame until it has taken the
// byte, and a target that never signals this gives -EIO.
static int c2port_write_dr(struct c2port_device *dev, u8 data)
{
    struct c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    send_bit(dev, 1);                   // INS
    send_bit(dev, 0);
    send_bit(dev, 0);                   // LENGTH
    send_bit(dev, 0);
    send_byte(dev, data);
    ops->c2d_dir(dev, 1);
    if (c2port_wait_target(dev))
        return -EIO;
    c2port_strobe_ck(dev);
    return 0;
}

// Reads one byte from the register last selected. The wait comes before the data here, because the
// target must have the byte ready before it is clocked out. On -EIO *data is left untouched, so
// callers check the result first.
static int c2port_read_dr(struct c2port_device *dev, u8 *data)
{
    struct c2port_ops *ops = dev->ops;
    c2port_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    for (int i = 0; i < 4; i++)         // INS and LENGTH
        send_bit(dev, 0);
    ops->c2d_dir(dev, 1);
    if (c2port_wait_target(dev))
        return -EIO;
    *data = receive_byte(dev);
    c2port_strobe_ck(dev);
    return 0;
}

// Waits until the target has taken the last byte written. One status read is 12 pulses of 2 us
// plus the 1 us pause, about 25 us, so the 20 tries span roughly 500 us of delays.
static int c2port_poll_in_busy(struct c2port_device *dev)
{
    u8 addr;
    for (int i = 0; i < 20; i++) {
        c2port_read_ar(dev, &addr);
        if (!(addr & C2PORT_INBUSY))
            return 0;
        udelay(1);
    }
    return -EIO;
}

// Waits until the target has a byte to hand over. At about 25 us a try, the 10000 tries come to
// some 250 ms of delays, which leaves room for an erase or the end of a block write. The callers
// hold the port's mutex throughout.
static int c2port_poll_out_ready(struct c2port_device *dev)
{
    u8 addr;
    for (int i = 0; i < 10000; i++) {
        c2port_read_ar(dev, &addr);
        if (addr & C2PORT_OUTREADY)
            return 0;
        udelay(1);
    }
    return -EIO;
}

// Output ready, then the reply byte, which must accept the command.
static int c2port_status(struct c2port_device *dev)
{
    // Needs the address register at C2PORT_FPDAT. A transport failure comes back as -EIO, while a
    // reply other than C2PORT_COMMAND_OK becomes -EBUSY, so callers can tell a silent target from
    // a refusing one.
    u8 status;
    int ret = c2port_poll_out_ready(dev);
    if (ret < 0)
        return ret;
    ret = c2port_read_dr(dev, &status);
    if (ret < 0)
        return ret;
    return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// A byte to the programming data register, then the wait for the target.
static int c2port_feed(struct c2port_device *dev, u8 data)
{
    c2port_write_dr(dev, data);
    return c2port_poll_in_busy(dev);
}

// Command byte, its acceptance, offset and count, and their acceptance.
static int c2port_flash_command(struct c2port_device *dev, u8 cmd, loff_t offset, u8 n)
{
    // Selected once: the status polls between the bytes only read the address register, so all
    // later data frames still reach C2PORT_FPDAT.
    c2port_write_ar(dev, C2PORT_FPDAT);
    int ret = c2port_feed(dev, cmd);
    // The reply is asked for only if the command byte was taken; the parameters follow only an
    // accepted command.
    if (ret < 0 || (ret = c2port_status(dev)) < 0)
        return ret;
    // The offset goes high byte first. A piece of 56 bytes at offset 200 sends 0x00, 0xC8, 0x38.
    if ((ret = c2port_feed(dev, (u8)(offset >> 8))) < 0 ||
        (ret = c2port_feed(dev, (u8)offset)) < 0 || (ret = c2port_feed(dev, n)) < 0)
        return ret;
    return c2port_status(dev);
}

static size_t flash_size(const struct c2port_device *dev)
{
    // The cast comes first so that the product is formed in size_t: 64 bytes times 4 blocks gives
    // 256.
    return (size_t)dev->ops->block_size * dev->ops->blocks_num;
}

// ---- Attribute files -------------------------------------------------------------

static ssize_t c2port_show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", port_of(dev)->name);
}

static ssize_t c2port_show_flash_blocks_num(struct device *dev, struct device_attribute *attr,
                                            char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->ops->blocks_num);
}

static ssize_t c2port_show_flash_block_size(struct device *dev, struct device_attribute *attr,
                                            char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->ops->block_size);
}

static ssize_t c2port_show_flash_size(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", (int)flash_size(port_of(dev)));
}

static ssize_t access_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->access);
}

static ssize_t c2port_show_flash_access(struct device *dev, struct device_attribute *attr,
                                        char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->flash_access);
}

// Shared by dev_id and rev_id, which differ only in the register selected. Both leave the address
// register changed, which is why each flash command selects its own register again.
static ssize_t c2port_show_id(struct device *dev, char *buf, u8 reg)
{
    struct c2port_device *c2dev = port_of(dev);
    u8 data;
    int ret;
    {
        // The flags change under the mutex: a port switched off meanwhile
        // sees no traffic.
        mutex_guard g(&c2dev->mutex);
        // Tested under the mutex, not before it. The early return also drops the guard.
        if (!c2dev->access)
            return -EBUSY;
        c2port_write_ar(c2dev, reg);
        ret = c2port_read_dr(c2dev, &data);
    }
    // The message is logged after the mutex is released, and data is used only when the read
    // succeeded.
    if (ret < 0) {
        dev_err(dev, "cannot read from %s\n", c2dev->name);
        return ret;
    }
    return sprintf(buf, "%d\n", data);
}

ssize_t access_store(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count)
{
    struct c2port_device *c2dev = port_of(dev);
    int status;
    // Parsed before the lock is taken, so refused text changes nothing. A trailing newline, as
    // echo adds, does no harm.
    if (sscanf(buf, "%d", &status) != 1)
        return -EINVAL;
    mutex_guard g(&c2dev->mutex);
    // Any nonzero number counts as on: writing 7 reads back as 1. Switching off leaves
    // flash_access as it was, so the flash handlers have to test both flags.
    c2dev->access = !!status;
    if (c2dev->access) {
        // The clock idles high before the lines are connected.
        c2dev->ops->c2ck_set(c2dev, 1);
        c2dev->ops->access(c2dev, 1);
        // The data line starts released; each frame takes it only while the host sends.
        c2dev->ops->c2d_dir(c2dev, 1);
    } else {
        c2dev->ops->access(c2dev, 0);
    }
    return (ssize_t)count;
}

ssize_t c2port_store_reset(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t count)
{
    struct c2port_device *c2dev = port_of(dev);
    mutex_guard g(&c2dev->mutex);
    if (!c2dev->access)
        return -EBUSY;
    c2port_reset(c2dev);
    // The flag is cleared along with the reset, so flash access has to be enabled again before the
    // next erase, read or write. The text written to the file is not looked at.
    c2dev->flash_access = 0;
    return (ssize_t)count;
}

ssize_t c2port_show_dev_id(struct device *dev, struct device_attribute *attr, char *buf)
{
    return c2port_show_id(dev, buf, C2PORT_DEVICEID);
}

ssize_t c2port_show_rev_id(struct device *dev, struct device_attribute *attr, char *buf)
{
    return c2port_show_id(dev, buf, C2PORT_REVID);
}

ssize_t c2port_store_flash_access(struct device *dev, struct device_attribute *attr,
                                  const char *buf, size_t count)
{
    struct c2port_device *c2dev = port_of(dev);
    int status;
    if (sscanf(buf, "%d", &status) != 1)
        return -EINVAL;
    int ret = 0;
    {
        mutex_guard g(&c2dev->mutex);
        // Without access even a 0 is refused, and the flag stays as it is.
        if (!c2dev->access) {
            ret = -EBUSY;
        } else {
            c2dev->flash_access = !!status;
            // Only enabling talks to the target; writing 0 clears the flag and sends nothing.
            if (c2dev->flash_access) {
                c2port_write_ar(c2dev, C2PORT_FPCTL);
                // The second byte follows only if the first was taken, and the 25 ms pause only a
                // complete sequence. The pause runs under the mutex, so no other operation reaches
                // the target during it.
                if ((ret = c2port_write_dr(c2dev, 0x02)) == 0 &&
                    (ret = c2port_write_dr(c2dev, 0x01)) == 0)
                    mdelay(25);
            }
        }
    }
    if (ret < 0) {
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
        return ret;
    }
    return (ssize_t)count;
}

ssize_t c2port_store_flash_erase(struct device *dev, struct device_attribute *attr,
                                 const char *buf, size_t count)
{
    struct c2port_device *c2dev = port_of(dev);
    int ret;
    {
        mutex_guard g(&c2dev->mutex);
        // Erasing needs both flags. Whatever text is written starts it, and it covers the whole
        // flash.
        if (!c2dev->access || !c2dev->flash_access)
            return -EBUSY;
        c2port_write_ar(c2dev, C2PORT_FPDAT);
        ret = c2port_feed(c2dev, C2PORT_DEVICE_ERASE);
        if (ret == 0)
            ret = c2port_status(c2dev);
        // The three key bytes must arrive in this order, after the command was accepted; the chain
        // stops at the first failure. The wait for output after the last one lasts until the erase
        // has ended.
        if (ret == 0 && (ret = c2port_feed(c2dev, 0xDE)) == 0 &&
            (ret = c2port_feed(c2dev, 0xAD)) == 0 && (ret = c2port_feed(c2dev, 0xA5)) == 0)
            ret = c2port_poll_out_ready(c2dev);
    }
    if (ret < 0) {
        dev_err(dev, "cannot erase %s flash\n", c2dev->name);
        return ret;
    }
    return (ssize_t)count;
}

// Returns at most 128 bytes a call, so a reader has to come back for the rest, as with any short
// read. The flags are tested before the offset: a port without access gives -EBUSY even past the
// end.
ssize_t c2port_read_flash_data(struct file *filp, struct kobject *kobj,
                               struct bin_attribute *attr, char *buffer, loff_t offset,
                               size_t count)
{
    struct c2port_device *c2dev = port_of(kobj_to_dev(kobj));
    size_t size = flash_size(c2dev);
    size_t n = 128;
    int ret;
    {
        mutex_guard g(&c2dev->mutex);
        if (!c2dev->access || !c2dev->flash_access)
            return -EBUSY;
        // The sign is tested before the cast, which would turn a negative offset into a huge one.
        // Past the end is end of file, not an error.
        if (offset < 0 || (u64)offset >= size)
            return 0;
        // Cut to what is left of the flash, then to what was asked for: with 256 bytes of flash,
        // offset 250 and count 20 give 6.
        if (size - (size_t)offset < n)
            n = size - (size_t)offset;
        if (count < n)
            n = count;
        // An empty read ends before any frame is sent.
        if (!n)
            return 0;
        ret = c2port_flash_command(c2dev, C2PORT_BLOCK_READ, offset, (u8)n);
        // The target announces each byte separately. A failure at any byte makes the whole call
        // fail, even if part of the buffer is already filled.
        for (size_t i = 0; ret == 0 && i < n; i++) {
            if ((ret = c2port_poll_out_ready(c2dev)) == 0)
                ret = c2port_read_dr(c2dev, (u8 *)&buffer[i]);
        }
    }
    if (ret < 0) {
        dev_err(kobj_to_dev(kobj), "cannot read %s flash\n", c2dev->name);
        return ret;
    }
    return (ssize_t)n;
}

ssize_t c2port_write_flash_data(struct file *filp, struct kobject *kobj,
                                struct bin_attribute *attr, char *buffer, loff_t offset,
                                size_t count)
{
    struct c2port_device *c2dev = port_of(kobj_to_dev(kobj));
    size_t size = flash_size(c2dev);
    int ret;
    // A longer write is shortened, not refused: 200 bytes at offset 0 return 128, and the writer
    // continues from there.
    size_t n = count <= 128 ? count : 128;
    {
        mutex_guard g(&c2dev->mutex);
        if (!c2dev->access || !c2dev->flash_access)
            return -EBUSY;
        if (offset < 0 || (u64)offset >= size) {
            // Unlike a read, a write past the end is an error, and it goes through the same
            // message as a transfer failure.
            ret = -EINVAL;
        } else {
            if (size - (size_t)offset < n)
                n = size - (size_t)offset;
            ret = c2port_flash_command(c2dev, C2PORT_BLOCK_WRITE, offset, (u8)n);
            for (size_t i = 0; ret == 0 && i < n; i++) {
                // Each byte must be taken by the target before the next is sent.
                if ((ret = c2port_write_dr(c2dev, (u8)buffer[i])) == 0)
                    ret = c2port_poll_in_busy(c2dev);
            }
            // The last byte being taken does not yet mean the block is finished; the target
            // signals that with output ready.
            if (ret == 0)
                ret = c2port_poll_out_ready(c2dev);
        }
    }
    if (ret < 0) {
        dev_err(kobj_to_dev(kobj), "cannot write %s flash\n", c2dev->name);
        return ret;
    }
    return (ssize_t)n;
}

} // extern "C"

namespace {

DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);
DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
// This macro derives the handlers' names from the attribute, so access_show and access_store must
// keep theirs.
DEVICE_ATTR_RW(access);
DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);
DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

struct attribute *c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

} // namespace

extern "C" {

// One record serves all ports. Its size of 0 is a placeholder that each registration replaces
// under c2port_flash_size_mutex.
struct bin_attribute bin_attr_flash_data =
    __BIN_ATTR(flash_data, 0644, c2port_read_flash_data, c2port_write_flash_data, 0);

static struct bin_attribute *c2port_bin_attrs[] = { &bin_attr_flash_data, nullptr };

// Attached to the class in c2port_init, so the files are created together with each device.
static const struct attribute_group c2port_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = c2port_attrs,
    .bin_attrs = c2port_bin_attrs,
};

static const struct attribute_group *c2port_groups[] = { &c2port_group, nullptr };

// Returns the new port or an ERR_PTR, never null. The name is copied, cut to the field's size, but
// ops and devdata are kept as pointers and must stay valid until c2port_device_unregister.
struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata)
{
    // The rest of the core calls these five without testing them, so a port lacking one is refused
    // before anything is allocated.
    if (unlikely(!ops) || unlikely(!ops->access || !ops->c2d_dir || !ops->c2ck_set ||
                                   !ops->c2d_get || !ops->c2d_set))
        return (struct c2port_device *)ERR_PTR(-EINVAL);

    auto *c2dev = (struct c2port_device *)kzalloc(sizeof(struct c2port_device), GFP_KERNEL);
    if (unlikely(!c2dev))
        return (struct c2port_device *)ERR_PTR(-ENOMEM);

    // Memory for the number is set aside here, where sleeping is allowed, because the allocation
    // under the spinlock must not sleep.
    idr_preload(GFP_KERNEL);
    int id;
    {
        spin_guard g(&c2port_idr_lock);
        // Takes the lowest free number from 0 up; an end of 0 means no upper limit.
        id = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
    }
    idr_preload_end();
    if (id < 0) {
        kfree(c2dev);
        return (struct c2port_device *)ERR_PTR(id);
    }
    c2dev->id = id;

    // Its files can be used as soon as the device exists: the port is
    // complete, lines off, before that.
    strlcpy(c2dev->name, name, sizeof(c2dev->name));
    c2dev->ops = ops;
    c2dev->private_data = devdata;
    mutex_init(&c2dev->mutex);
    c2dev->access = c2dev->flash_access = 0;
    ops->access(c2dev, 0);

    // Each port's file takes the size current at its creation: the shared
    // record keeps this port's size until its files exist, whatever a
    // second registration does meanwhile.
    {
        mutex_guard g(&c2port_flash_size_mutex);
        bin_attr_flash_data.size = (size_t)ops->blocks_num * ops->block_size;
        // The port is handed over as driver data here, so port_of works for a handler that runs
        // before this call has returned.
        c2dev->dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", id);
    }
    if (IS_ERR(c2dev->dev)) {
        // The error is saved first, because it is stored in the port that is about to be freed.
        int err = (int)PTR_ERR(c2dev->dev);
        {
            spin_guard g(&c2port_idr_lock);
            idr_remove(&c2port_idr, id);
        }
        kfree(c2dev);
        return (struct c2port_device *)ERR_PTR(err);
    }
    dev_set_drvdata(c2dev->dev, c2dev);

    dev_info(c2dev->dev, "C2 port %s added\n", name);
    dev_info(c2dev->dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name,
             ops->blocks_num, ops->block_size, ops->blocks_num * ops->block_size);
    return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

void c2port_device_unregister(struct c2port_device *c2dev)
{
    // Null is accepted and ignored, but an ERR_PTR from a failed registration must not be passed.
    if (!c2dev)
        return;
    dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);
    // The device goes before its number: a port registered meanwhile that
    // took the number would find "c2port<n>" still there and fail.
    device_unregister(c2dev->dev);
    {
        spin_guard g(&c2port_idr_lock);
        idr_remove(&c2port_idr, c2dev->id);
    }
    // Freed last: the files' handlers reach the port through its device, and its number is read
    // just above.
    kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

int __init c2port_init(void)
{
    printk(KERN_INFO "Silicon Labs C2 port support v. " DRIVER_VERSION "\n");
    c2port_class = class_create(THIS_MODULE, "c2port");
    if (IS_ERR(c2port_class)) {
        printk(KERN_ERR "c2port: failed to allocate class\n");
        return (int)PTR_ERR(c2port_class);
    }
    // Set before any port can register, since devices get their files from the class when they are
    // created.
    c2port_class->dev_groups = c2port_groups;
    return 0;
}
module_init(c2port_init);

void __exit c2port_exit(void)
{
    // Ports must be unregistered before this, as their devices belong to the class.
    class_destroy(c2port_class);
}
module_exit(c2port_exit);

} // extern "C"
