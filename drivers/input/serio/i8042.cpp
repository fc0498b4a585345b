// The PC keyboard controller: register access and commands, the shared
// interrupt handler with the multiplexer's channel decoding and the byte
// filters, the probe that tests and configures the chip and creates one
// serio port per usable channel, reset and resume, and the panic blinker.
#define pr_fmt(fmt) "i8042: " fmt
#define MODULE_PARAM_PREFIX "i8042."
#include <tovra/i8042.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/jiffies.h>
#include <tovra/moduleparam.h>
#include <tovra/panic.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/serio.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/io.h>
#include "i8042_internal.h"

extern "C" {

// The handler and the probe read these as live flags. i8042_direct is not purely a user setting:
// i8042_controller_init also sets it when it finds translation already off in the chip.
bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_reset, i8042_direct,
    i8042_dumbkbd, i8042_noloop, i8042_notimeout, i8042_dritek, i8042_nopnp, i8042_debug;
module_param_named(nokbd, i8042_nokbd, bool, 0444);
module_param_named(noaux, i8042_noaux, bool, 0444);
module_param_named(nomux, i8042_nomux, bool, 0444);
module_param_named(unlock, i8042_unlock, bool, 0444);
module_param_named(reset, i8042_reset, bool, 0444);
module_param_named(direct, i8042_direct, bool, 0444);
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0444);
module_param_named(noloop, i8042_noloop, bool, 0444);
module_param_named(notimeout, i8042_notimeout, bool, 0444);
module_param_named(dritek, i8042_dritek, bool, 0444);
module_param_named(nopnp, i8042_nopnp, bool, 0444);
// The only switch that root can flip through sysfs at run time; the others have mode 0444 there.
module_param_named(debug, i8042_debug, bool, 0600);

// Port 0x60 carries data both ways, while 0x64 gives the status byte when read and takes a command
// when written.
int i8042_data_reg = 0x60;
int i8042_command_reg = 0x64;
int i8042_kbd_irq = 1;
int i8042_aux_irq = 12;
bool i8042_bypass_aux_irq_test;
char i8042_kbd_firmware_id[128];
char i8042_aux_firmware_id[128];
unsigned long i8042_start_time;

// 10000 polls of 50 us make about half a second, the longest that one wait for a buffer flag lasts
// before it fails.
#define I8042_CTL_TIMEOUT   10000   // polls of 50 us
#define I8042_BUFFER_SIZE   16

#define I8042_KBD_PORT_NO   0
#define I8042_AUX_PORT_NO   1
#define I8042_MUX_PORT_NO   2
#define I8042_NUM_MUX_PORTS 4
#define I8042_NUM_PORTS     (I8042_NUM_MUX_PORTS + 2)

// One slot for each possible port: 0 is the keyboard, 1 the plain AUX port, and 2 to 5 the
// multiplexer's channels 0 to 3. A slot is in use while its serio is not null.
struct i8042_port {
    struct serio *serio;
    int irq;
    // Set by i8042_start and cleared by i8042_stop. The interrupt handler passes bytes to the
    // serio only while this is true, so a created port receives nothing before it is started.
    bool exists;
    // The channel number 0 to 3 on a multiplexer, or -1 for the keyboard and the plain AUX port.
    // i8042_aux_write chooses its command by it.
    signed char mux;
};

struct i8042_port i8042_ports[I8042_NUM_PORTS];
// The control byte as it was found at probe. i8042_controller_reset writes it back, and
// i8042_controller_resume starts from it.
unsigned char i8042_initial_ctr;
// The driver's copy of the chip's control byte. Code changes bits here first and then sends the
// whole byte with I8042_CMD_CTL_WCTR, so a bit left wrong here reaches the chip with the next
// write.
unsigned char i8042_ctr;
bool i8042_mux_present;
bool i8042_kbd_irq_registered;
bool i8042_aux_irq_registered;
// How many keyboard acknowledgements i8042_filter still has to swallow; the panic blinker sets it
// to 2 for its two bytes.
unsigned char i8042_suppress_kbd_ack;
// Called with i8042_lock held and interrupts off, so a filter must not sleep or call
// i8042_command, which would take the same lock again.
i8042_filter_t i8042_platform_filter;
// Keeps a command, its parameters and its replies together, so that the interrupt handler cannot
// read a reply as if it were input. It also guards the filter pointer and the handler's static
// state.
DEFINE_SPINLOCK(i8042_lock);
DEFINE_MUTEX(i8042_mutex);
struct platform_device *i8042_platform_device;
DECLARE_COMPLETION(i8042_aux_irq_delivered);
bool i8042_irq_being_tested;

static irqreturn_t i8042_interrupt(int irq, void *dev_id);

static inline int i8042_read_data(void) { return inb((u16)i8042_data_reg); }
static inline int i8042_read_status(void) { return inb((u16)i8042_command_reg); }
static inline void i8042_write_data(int val) { outb((u8)val, (u16)i8042_data_reg); }
static inline void i8042_write_command(int val) { outb((u8)val, (u16)i8042_command_reg); }

// A sleeping lock for callers that need several commands in a row without another such caller in
// between. i8042_command does not take it, so it may be called with the mutex held.
void i8042_lock_chip(void)
{
    mutex_lock(&i8042_mutex);
}
EXPORT_SYMBOL(i8042_lock_chip);

void i8042_unlock_chip(void)
{
    mutex_unlock(&i8042_mutex);
}
EXPORT_SYMBOL(i8042_unlock_chip);

// There is room for one filter; a second one gets -EBUSY until the first is removed.
int i8042_install_filter(i8042_filter_t filter)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    if (i8042_platform_filter)
        ret = -EBUSY;
    else
        i8042_platform_filter = filter;
    spin_unlock_irqrestore(&i8042_lock, flags);
    return ret;
}
EXPORT_SYMBOL(i8042_install_filter);

// The caller must name the filter that is installed, or gets -EINVAL. Since filters run under the
// same lock, no CPU is still inside the filter once this has returned 0.
int i8042_remove_filter(i8042_filter_t filter)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    if (i8042_platform_filter != filter)
        ret = -EINVAL;
    else
        i8042_platform_filter = nullptr;
    spin_unlock_irqrestore(&i8042_lock, flags);
    return ret;
}
EXPORT_SYMBOL(i8042_remove_filter);

// Compares pointers only and reads nothing through port, so a serio of another driver can be
// passed and gives false.
bool i8042_check_port_owner(const struct serio *port)
{
    for (int i = 0; i < I8042_NUM_PORTS; i++)
        if (i8042_ports[i].serio == port)
            return true;
    return false;
}
EXPORT_SYMBOL(i8042_check_port_owner);

// --- Register access ---------------------------------------------------------------------

static int i8042_wait_read(void)
{
    for (int i = 0; i < I8042_CTL_TIMEOUT; i++) {
        if (i8042_read_status() & I8042_STR_OBF)
            return 0;
        udelay(50);
    }
    return -1;
}

// The input buffer flag stays set until the chip has taken the previous byte; a write before that
// could overwrite it.
static int i8042_wait_write(void)
{
    for (int i = 0; i < I8042_CTL_TIMEOUT; i++) {
        if (!(i8042_read_status() & I8042_STR_IBF))
            return 0;
        udelay(50);
    }
    return -1;
}

// Drops what the controller holds; more than its buffer means it never empties.
static int i8042_flush(void)
{
    unsigned long flags;
    int count = 0, retval = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    unsigned char str;
    while ((str = (unsigned char)i8042_read_status()) & I8042_STR_OBF) {
        // Sixteen bytes are read and dropped; if the flag is still set on the next look, the
        // answer is -EIO. Where no chip answers, reads commonly give 0xff, which looks like a
        // buffer that never empties.
        if (count++ < I8042_BUFFER_SIZE) {
            udelay(50);
            unsigned char data = (unsigned char)i8042_read_data();
            i8042_dbg("%02x <- i8042 (flush, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
        } else {
            retval = -EIO;
            break;
        }
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return retval;
}

// The lock held.
static int __i8042_command(unsigned char *param, int command)
{
    // Refused before the chip is touched, so callers see the same failure as from a chip that does
    // not support the loop command.
    if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
        return -1;
    int error = i8042_wait_write();
    if (error)
        return error;
    i8042_dbg("%02x -> i8042 (command)\n", command & 0xff);
    i8042_write_command(command & 0xff);
    // The command word carries its own lengths: bits 12 to 15 count the parameter bytes, bits 8 to
    // 11 the reply bytes, and the low byte goes to the chip. So 0x1059 sends 0x59, then one
    // parameter, and expects no reply.
    for (int i = 0; i < ((command >> 12) & 0xf); i++) {
        error = i8042_wait_write();
        if (error)
            return error;
        i8042_dbg("%02x -> i8042 (parameter)\n", param[i]);
        i8042_write_data(param[i]);
    }
    for (int i = 0; i < ((command >> 8) & 0xf); i++) {
        error = i8042_wait_read();
        if (error) {
            i8042_dbg("     -- i8042 (timeout)\n");
            return error;
        }
        // A loop reply must be marked as coming from the AUX side. A byte without that mark is a
        // keyboard byte that got in first, and it is left in the buffer unread.
        if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
            i8042_dbg("     -- i8042 (auxerr)\n");
            return -1;
        }
        // Replies overwrite the parameters from param[0] on, so the caller's buffer must hold the
        // larger of the two counts.
        param[i] = (unsigned char)i8042_read_data();
        i8042_dbg("%02x <- i8042 (return)\n", param[i]);
    }
    return 0;
}

int i8042_command(unsigned char *param, int command)
{
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    int retval = __i8042_command(param, command);
    spin_unlock_irqrestore(&i8042_lock, flags);
    return retval;
}
EXPORT_SYMBOL(i8042_command);

// --- Port operations -----------------------------------------------------------------------

static int i8042_kbd_write(struct serio *, unsigned char c)
{
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    int retval = i8042_wait_write();
    if (!retval) {
        i8042_dbg("%02x -> i8042 (kbd-data)\n", c);
        i8042_write_data(c);
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return retval;
}

static int i8042_aux_write(struct serio *serio, unsigned char c)
{
    auto *port = (struct i8042_port *)serio->port_data;
    // The channel is added to the low byte of the command: mux 2 sends I8042_CMD_MUX_SEND + 2, and
    // mux -1 sends the plain AUX command.
    return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + port->mux);
}

// Off and on again, then whatever arrived meanwhile is drained.
static void i8042_port_close(struct serio *serio)
{
    int irq_bit, disable_bit;
    const char *port_name;
    // Only the keyboard and the plain AUX port have this as their close method, so whatever is not
    // the AUX port is the keyboard.
    if (serio == i8042_ports[I8042_AUX_PORT_NO].serio) {
        irq_bit = I8042_CTR_AUXINT;
        disable_bit = I8042_CTR_AUXDIS;
        port_name = "AUX";
    } else {
        irq_bit = I8042_CTR_KBDINT;
        disable_bit = I8042_CTR_KBDDIS;
        port_name = "KBD";
    }
    i8042_ctr &= (unsigned char)~irq_bit;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
        pr_warn("Can't write CTR while closing %s port\n", port_name);
    udelay(50);
    // The port ends up enabled with its interrupt on, although it is closed: bytes that come later
    // are still read by the handler and do not block the buffer that both devices share.
    i8042_ctr &= (unsigned char)~disable_bit;
    i8042_ctr |= (unsigned char)irq_bit;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
        pr_err("Can't reactivate %s port\n", port_name);
    i8042_interrupt(0, nullptr);
}

static int i8042_start(struct serio *serio)
{
    auto *port = (struct i8042_port *)serio->port_data;
    port->exists = true;
    // Makes the new value of exists visible to the handler on other CPUs before any later step of
    // the start.
    smp_mb();
    return 0;
}

// No interrupt handler may hold the port when its serio is forgotten.
static void i8042_stop(struct serio *serio)
{
    auto *port = (struct i8042_port *)serio->port_data;
    port->exists = false;
    // A handler that read exists before it was cleared may still be using the serio. Both lines
    // are waited for, and only then is the pointer dropped; clearing exists first keeps new
    // handlers from picking it up.
    synchronize_irq((unsigned int)i8042_aux_irq);
    synchronize_irq((unsigned int)i8042_kbd_irq);
    port->serio = nullptr;
}

// --- The interrupt handler ---------------------------------------------------------------

// The lock held: swallows the acknowledgements of the panic blinker's
// commands and what the platform filter takes.
static bool i8042_filter(unsigned char data, unsigned char str, struct serio *serio)
{
    if (unlikely(i8042_suppress_kbd_ack)) {
        // Only keyboard bytes count: a mouse can send 0xfa or 0xfe too, and swallowing that would
        // break its driver's exchange.
        if ((~str & I8042_STR_AUXDATA) && (data == 0xfa || data == 0xfe)) {
            i8042_suppress_kbd_ack--;
            i8042_dbg("Extra keyboard ACK - filtered out\n");
            return true;
        }
    }
    if (i8042_platform_filter && i8042_platform_filter(data, str, serio)) {
        i8042_dbg("Filtered out by platform filter\n");
        return true;
    }
    return false;
}

// Takes one byte per call. It is also called by hand with irq 0, after a close, a resume or a
// thaw, to fetch a byte whose interrupt was lost; an empty buffer is then normal and is not
// logged.
static irqreturn_t i8042_interrupt(int irq, void *)
{
    // The status and time of the last multiplexed byte, kept between calls and touched only under
    // i8042_lock.
    static unsigned long last_transmit;
    static unsigned char last_str;
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    // The status must be read before the data, because it describes the byte now waiting and
    // reading the data lets the next one in.
    unsigned char str = (unsigned char)i8042_read_status();
    if (unlikely(~str & I8042_STR_OBF)) {
        spin_unlock_irqrestore(&i8042_lock, flags);
        if (irq)
            i8042_dbg("Interrupt %d, without any data\n", irq);
        return IRQ_NONE;
    }
    unsigned char data = (unsigned char)i8042_read_data();
    unsigned int dfl = 0;
    int port_no;
    if (i8042_mux_present && (str & I8042_STR_AUXDATA)) {
        if (str & I8042_STR_MUXERR) {
            i8042_dbg("MUX error, status is %02x, data is %02x\n", str, data);
            // A byte soon after another of a channel is that channel's; the
            // error bit is set on it by some controllers.
            switch (data) {
            default:
                // Within a tenth of a second of the last byte, the data is kept and the earlier
                // status supplies its channel. After a longer gap the byte counts as an error and
                // falls through to the timeout case.
                if (time_before(jiffies, last_transmit + HZ / 10)) {
                    str = last_str;
                    break;
                }
                [[fallthrough]];
            case 0xfc:
            case 0xfd:
            case 0xfe:
                dfl = SERIO_TIMEOUT;
                data = 0xfe;
                break;
            case 0xff:
                dfl = SERIO_PARITY;
                data = 0xfe;
                break;
            }
        }
        // The top two status bits name the channel: 10 in binary is channel 2, so the byte goes to
        // slot 4.
        port_no = I8042_MUX_PORT_NO + ((str >> 6) & 3);
        last_str = str;
        last_transmit = jiffies;
    } else {
        // Without a multiplexer the status has separate parity and timeout bits, and both may be
        // reported at once. The notimeout option hides only the second.
        dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) |
              ((str & I8042_STR_TIMEOUT) && !i8042_notimeout ? SERIO_TIMEOUT : 0);
        port_no = (str & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
    }
    struct i8042_port *port = &i8042_ports[port_no];
    struct serio *serio = port->exists ? port->serio : nullptr;
    i8042_dbg("%02x <- i8042 (interrupt, %d, %d%s%s)\n", data, port_no, irq,
              dfl & SERIO_PARITY ? ", bad parity" : "", dfl & SERIO_TIMEOUT ? ", timeout" : "");
    // Runs even when serio is null, so the platform filter also sees bytes from a port that has
    // not been started.
    bool filtered = i8042_filter(data, str, serio);
    spin_unlock_irqrestore(&i8042_lock, flags);
    // Called after the lock is released: a serio driver may answer from its interrupt method, and
    // the write methods take i8042_lock themselves.
    if (likely(serio && !filtered))
        serio_interrupt(serio, data, dfl);
    return IRQ_HANDLED;
}

// --- Enabling ports and the multiplexer ----------------------------------------------------

// Clears the port's disable bit and sets its interrupt bit; undone when
// the controller refuses the CTR.
static int i8042_enable_port(unsigned char int_bit, unsigned char dis_bit, const char *failure)
{
    i8042_ctr &= (unsigned char)~dis_bit;
    i8042_ctr |= int_bit;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        // Puts the driver's copy back, or the next write of i8042_ctr for another reason would
        // turn this port on after all.
        i8042_ctr &= (unsigned char)~int_bit;
        i8042_ctr |= dis_bit;
        pr_err("%s", failure);
        return -EIO;
    }
    return 0;
}

static int i8042_enable_kbd_port(void)
{
    return i8042_enable_port(I8042_CTR_KBDINT, I8042_CTR_KBDDIS, "Failed to enable KBD port\n");
}

static int i8042_enable_aux_port(void)
{
    return i8042_enable_port(I8042_CTR_AUXINT, I8042_CTR_AUXDIS, "Failed to enable AUX port\n");
}

// A prefix command selects a channel and the enable that follows applies to it, so the two must
// stay paired. The channels share the AUX interrupt, which is turned on last and alone decides the
// result.
static int i8042_enable_mux_ports(void)
{
    unsigned char param;
    for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
        i8042_command(&param, I8042_CMD_MUX_PFX + i);
        i8042_command(&param, I8042_CMD_AUX_ENABLE);
    }
    return i8042_enable_aux_port();
}

// Enters (on) or leaves multiplexing mode by its loop sequence; the
// controller's version comes back on success.
static int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
    // An old byte still in the buffer would be taken for the first loop reply and spoil the
    // comparison.
    i8042_flush();
    unsigned char param, val;
    param = val = 0xf0;
    if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
        return -1;
    param = val = multiplex ? 0x56 : 0xf6;
    if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
        return -1;
    // The first two bytes must come back unchanged, but this one must not: a plain controller
    // echoes 0xa4, while a multiplexer answers with its version. A reply of 0x11 is printed as rev
    // 1.1 by i8042_check_mux.
    param = val = multiplex ? 0xa4 : 0xa5;
    if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val)
        return -1;
    // What legacy USB emulation answers: no multiplexer either.
    if (param == 0xac)
        return -1;
    if (mux_version)
        *mux_version = param;
    return 0;
}

static int i8042_check_mux(void)
{
    unsigned char mux_version;
    if (i8042_set_mux_mode(true, &mux_version))
        return -1;
    pr_info("Detected active multiplexing controller, rev %d.%d\n", (mux_version >> 4) & 0xf,
            mux_version & 0xf);
    // AUX stays off until the channel ports exist and the real handler is installed;
    // i8042_enable_mux_ports then turns it on.
    i8042_ctr |= I8042_CTR_AUXDIS;
    i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_err("Failed to disable AUX port, can't use MUX\n");
        return -EIO;
    }
    // From here on the handler reads the top status bits as a channel number, so this is set only
    // once the mode switch and the CTR write have both worked.
    i8042_mux_present = true;
    return 0;
}

// Stands in for i8042_interrupt during i8042_check_aux. Any byte it finds is read and dropped, but
// only the 0xa5 sent by the test, arriving from the AUX side, completes it.
static irqreturn_t i8042_aux_test_irq(int, void *)
{
    irqreturn_t ret = IRQ_NONE;
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    unsigned char str = (unsigned char)i8042_read_status();
    if (str & I8042_STR_OBF) {
        unsigned char data = (unsigned char)i8042_read_data();
        i8042_dbg("%02x <- i8042 (aux_test_irq, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
        if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
            complete(&i8042_aux_irq_delivered);
        ret = IRQ_HANDLED;
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return ret;
}

// Sets or clears the AUX disable bit by command, waiting for the CTR to show it.
static int i8042_toggle_aux(bool on)
{
    unsigned char param;
    if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
        return -1;
    for (int i = 0; i < 100; i++) {
        udelay(50);
        if (i8042_command(&param, I8042_CMD_CTL_RCTR))
            return -1;
        // The bit means disabled, so it is inverted before the comparison: with on true the loop
        // ends when the bit is clear, with on false when it is set.
        if (!(param & I8042_CTR_AUXDIS) == on)
            return 0;
    }
    return -1;
}

// Finds out whether there is an AUX port whose interrupt arrives, and returns 0 if so. It loops a
// byte through the chip, toggles the port, then sends a second looped byte that must raise the
// interrupt. The port is left disabled for i8042_setup_aux to enable.
static int i8042_check_aux(void)
{
    int retval = -1;
    bool irq_registered = false;
    bool aux_loop_broken = false;
    unsigned char param;

    i8042_flush();
    param = 0x5a;
    retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
    // The loop test failed or gave back another byte. Replies of 0, 0xfa and 0xff to the interface
    // test still count as a port; other values, or no reply, mean there is none.
    if (retval || param != 0x5a) {
        // The interface test then tells whether there is an AUX port at all.
        if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff))
            return -1;
        // The command was answered but with the wrong byte, so the loop cannot be used for the
        // interrupt test below.
        if (!retval)
            aux_loop_broken = true;
    }
    if (i8042_toggle_aux(false)) {
        pr_warn("Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
        pr_warn("If AUX port is really absent please use the 'i8042.noaux' option\n");
    }
    if (i8042_toggle_aux(true))
        return -1;

    // The interrupt test needs a working loop command; without one, or when told to skip it, the
    // port is accepted on the strength of the toggle test.
    if (i8042_noloop || i8042_bypass_aux_irq_test || aux_loop_broken) {
        retval = 0;
        goto out;
    }
    if (request_irq((unsigned int)i8042_aux_irq, i8042_aux_test_irq, IRQ_REQ_SHARED, "i8042",
                    i8042_platform_device))
        goto out;
    irq_registered = true;
    if (i8042_enable_aux_port())
        goto out;
    {
        unsigned long flags;
        // The completion is reset and the byte sent under one lock, so the test handler cannot
        // look at the byte before the flag is set.
        spin_lock_irqsave(&i8042_lock, flags);
        reinit_completion(&i8042_aux_irq_delivered);
        i8042_irq_being_tested = true;
        param = 0xa5;
        // Masking with 0xf0ff clears the reply count, so the command returns without reading the
        // looped byte. It stays in the buffer and must raise the AUX interrupt, which is what is
        // being tested.
        retval = __i8042_command(&param, I8042_CMD_AUX_LOOP & 0xf0ff);
        spin_unlock_irqrestore(&i8042_lock, flags);
    }
    if (retval)
        goto out;
    if (wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250)) == 0) {
        i8042_dbg("     -- i8042 (aux irq test timeout)\n");
        // The byte did not arrive by interrupt and may still be in the buffer, where it would be
        // taken for the reply to the next command.
        i8042_flush();
        retval = -1;
    }
out:
    i8042_irq_being_tested = false;
    // Success and failure both end here with the port off and its interrupt masked, before the
    // test handler is removed.
    i8042_ctr |= I8042_CTR_AUXDIS;
    i8042_ctr &= (unsigned char)~I8042_CTR_AUXINT;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
        retval = -1;
    if (irq_registered)
        free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
    return retval;
}

// --- Controller set-up, reset and resume ---------------------------------------------------

static int i8042_controller_check(void)
{
    if (i8042_flush()) {
        pr_err("No controller found\n");
        return -ENODEV;
    }
    return 0;
}

// Tries six times with 50 ms after each wrong answer, about 300 ms in all. Only a chip that does
// not answer the command gives an error; a wrong answer does not.
static int i8042_controller_selftest(void)
{
    unsigned char param;
    int i = 0;
    do {
        if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
            pr_err("i8042 controller selftest timeout\n");
            return -ENODEV;
        }
        if (param == I8042_RET_CTL_TEST)
            return 0;
        i8042_dbg("i8042 controller selftest: %#x != %#x\n", param, I8042_RET_CTL_TEST);
        msleep(50);
    } while (i++ < 5);
    // Some controllers never pass but work: go on.
    pr_info("giving up on controller selftest, continuing anyway...\n");
    return 0;
}

static void i8042_dritek_enable(void)
{
    unsigned char param = 0x90;
    // 0x1059 is command 0x59 with one parameter byte and no reply.
    int error = i8042_command(&param, 0x1059);
    if (error)
        pr_warn("Failed to enable DRITEK extension: %d\n", error);
}

static int i8042_controller_init(void)
{
    unsigned char ctr[2];
    int n = 0;
    // Some controllers answer garbage at first: two equal reads in a row.
    do {
        if (n >= 10) {
            pr_err("Unable to get stable CTR read\n");
            return -EIO;
        }
        if (n != 0)
            udelay(50);
        // The reads go to the two array places in turn, so the places always hold the last two.
        // With 0x00, 0x65, 0x65 the loop ends after the third read; after ten without a match it
        // gives up.
        if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
            pr_err("Can't read CTR while initializing i8042\n");
            return -EIO;
        }
    } while (n < 2 || ctr[0] != ctr[1]);
    // Saved before any bit is changed, so that reset can hand the chip back as it was found.
    i8042_initial_ctr = i8042_ctr = ctr[0];
    // The keyboard stays off during the AUX tests that follow in the probe, so a key press cannot
    // mix with their replies.
    i8042_ctr |= I8042_CTR_KBDDIS;
    i8042_ctr &= (unsigned char)~I8042_CTR_KBDINT;
    {
        unsigned long flags;
        spin_lock_irqsave(&i8042_lock, flags);
        // The status bit is clear when the lock is active, hence the inversion.
        if (~i8042_read_status() & I8042_STR_KEYLOCK) {
            if (i8042_unlock)
                i8042_ctr |= I8042_CTR_IGNKEYLOCK;
            else
                pr_warn("Warning: Keylock active\n");
        }
        spin_unlock_irqrestore(&i8042_lock, flags);
    }
    // Translation already off means the keyboard's codes arrive raw. i8042_direct records this,
    // and i8042_create_kbd_port then gives the port the type SERIO_8042 instead of SERIO_8042_XL.
    if (~i8042_ctr & I8042_CTR_XLATE)
        i8042_direct = true;
    if (i8042_direct)
        i8042_ctr &= (unsigned char)~I8042_CTR_XLATE;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_err("Can't write CTR while initializing i8042\n");
        return -EIO;
    }
    i8042_flush();
    return 0;
}

// Quiets both ports, leaves multiplexing mode, runs the self-test if asked and restores the
// control byte found at probe. That write comes last because the self-test can change the control
// byte.
static void i8042_controller_reset(bool force)
{
    i8042_flush();
    i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
    i8042_ctr &= (unsigned char)~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
        pr_warn("Can't write CTR while resetting\n");
    if (i8042_mux_present)
        i8042_set_mux_mode(false, nullptr);
    if (i8042_reset || force)
        i8042_controller_selftest();
    if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
        pr_warn("Can't restore CTR\n");
}

static int i8042_controller_resume(bool force)
{
    int error = i8042_controller_check();
    if (error)
        return error;
    if (i8042_reset || force) {
        error = i8042_controller_selftest();
        if (error)
            return error;
    }
    // Rebuilt from the saved byte because i8042_controller_reset left both ports disabled in
    // i8042_ctr. Both start off here as well and are enabled one by one below.
    i8042_ctr = i8042_initial_ctr;
    if (i8042_direct)
        i8042_ctr &= (unsigned char)~I8042_CTR_XLATE;
    i8042_ctr |= I8042_CTR_AUXDIS | I8042_CTR_KBDDIS;
    i8042_ctr &= (unsigned char)~(I8042_CTR_AUXINT | I8042_CTR_KBDINT);
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_warn("Can't write CTR to resume, retrying...\n");
        msleep(50);
        if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
            pr_err("CTR write retry failed\n");
            return -EIO;
        }
    }
    // These settings do not survive a reset of the chip, so the extension and the multiplexing
    // mode are set up again before the ports are enabled.
    if (i8042_dritek)
        i8042_dritek_enable();
    if (i8042_mux_present) {
        if (i8042_set_mux_mode(true, nullptr) || i8042_enable_mux_ports())
            pr_warn("failed to resume active multiplexor, mouse won't work\n");
    } else if (i8042_ports[I8042_AUX_PORT_NO].serio) {
        i8042_enable_aux_port();
    }
    if (i8042_ports[I8042_KBD_PORT_NO].serio)
        i8042_enable_kbd_port();
    // A byte that came while the interrupts were off would hold the buffer full and might raise no
    // interrupt of its own.
    i8042_interrupt(0, nullptr);
    return 0;
}

// --- Ports -------------------------------------------------------------------------------

static int i8042_create_kbd_port(void)
{
    struct i8042_port *port = &i8042_ports[I8042_KBD_PORT_NO];
    auto *serio = (struct serio *)kzalloc(sizeof(struct serio), GFP_KERNEL);
    if (!serio)
        return -ENOMEM;
    serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
    // With no write method, nothing can be sent to a keyboard declared dumb; it can only deliver
    // bytes.
    serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
    serio->start = i8042_start;
    serio->stop = i8042_stop;
    serio->close = i8042_port_close;
    serio->port_data = port;
    serio->dev.parent = &i8042_platform_device->dev;
    strlcpy(serio->name, "i8042 KBD port", sizeof(serio->name));
    strlcpy(serio->phys, I8042_KBD_PHYS_DESC, sizeof(serio->phys));
    strlcpy(serio->firmware_id, i8042_kbd_firmware_id, sizeof(serio->firmware_id));
    port->serio = serio;
    port->irq = i8042_kbd_irq;
    port->mux = -1;
    return 0;
}

// A negative idx makes the plain AUX port in slot 1, and 0 to 3 a channel in slots 2 to 5. The idx
// is also stored as mux, which is how i8042_aux_write gets its -1.
static int i8042_create_aux_port(int idx)
{
    int port_no = idx < 0 ? I8042_AUX_PORT_NO : I8042_MUX_PORT_NO + idx;
    struct i8042_port *port = &i8042_ports[port_no];
    auto *serio = (struct serio *)kzalloc(sizeof(struct serio), GFP_KERNEL);
    if (!serio)
        return -ENOMEM;
    serio->id.type = SERIO_8042;
    serio->write = i8042_aux_write;
    serio->start = i8042_start;
    serio->stop = i8042_stop;
    serio->port_data = port;
    serio->dev.parent = &i8042_platform_device->dev;
    if (idx < 0) {
        strlcpy(serio->name, "i8042 AUX port", sizeof(serio->name));
        strlcpy(serio->phys, I8042_AUX_PHYS_DESC, sizeof(serio->phys));
        strlcpy(serio->firmware_id, i8042_aux_firmware_id, sizeof(serio->firmware_id));
        // Only the plain port gets the close method. On a channel, i8042_port_close would not
        // recognise the serio and would switch the keyboard off and on instead.
        serio->close = i8042_port_close;
    } else {
        snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", idx);
        // The physical path counts channels from 1 while the name counts from 0, so idx 0 gives
        // AUX0 and the number 1 in the path.
        snprintf(serio->phys, sizeof(serio->phys), I8042_MUX_PHYS_DESC, idx + 1);
    }
    port->serio = serio;
    port->mux = (signed char)idx;
    port->irq = i8042_aux_irq;
    return 0;
}

static void i8042_free_kbd_port(void)
{
    kfree(i8042_ports[I8042_KBD_PORT_NO].serio);
    i8042_ports[I8042_KBD_PORT_NO].serio = nullptr;
}

// For ports that were never registered. kfree ignores null, so this also works when only some of
// the channels were created or none was.
static void i8042_free_aux_ports(void)
{
    for (int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++) {
        kfree(i8042_ports[i].serio);
        i8042_ports[i].serio = nullptr;
    }
}

static void i8042_register_ports(void)
{
    for (int i = 0; i < I8042_NUM_PORTS; i++) {
        struct serio *serio = i8042_ports[i].serio;
        if (serio) {
            printk(KERN_INFO "serio: %s at %#lx,%#lx irq %d\n", serio->name,
                   (unsigned long)i8042_data_reg, (unsigned long)i8042_command_reg,
                   i8042_ports[i].irq);
            serio_register_port(serio);
        }
    }
}

// For ports already handed to the serio core: they are unregistered there and not freed here.
static void i8042_unregister_ports(void)
{
    for (int i = 0; i < I8042_NUM_PORTS; i++) {
        if (i8042_ports[i].serio) {
            serio_unregister_port(i8042_ports[i].serio);
            i8042_ports[i].serio = nullptr;
        }
    }
}

// The flags tell which lines i8042_interrupt really holds, so this can be called after a partial
// set-up, and a second call does nothing.
static void i8042_free_irqs(void)
{
    if (i8042_aux_irq_registered)
        free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
    if (i8042_kbd_irq_registered)
        free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
    i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

// Slots are filled before the handler is installed, and the port is enabled only after that, so
// that its first byte finds a handler. Later steps are undone in reverse order.
static int i8042_setup_aux(void)
{
    if (i8042_check_aux())
        return -ENODEV;
    int (*aux_enable)(void);
    int error;
    // A controller that is not a multiplexer, or the nomux option, leads to one plain port;
    // otherwise all four channels get one, whether or not a device is attached.
    if (i8042_nomux || i8042_check_mux()) {
        error = i8042_create_aux_port(-1);
        if (error)
            goto err_free_ports;
        aux_enable = i8042_enable_aux_port;
    } else {
        for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
            error = i8042_create_aux_port(i);
            if (error)
                goto err_free_ports;
        }
        aux_enable = i8042_enable_mux_ports;
    }
    error = request_irq((unsigned int)i8042_aux_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042",
                        i8042_platform_device);
    if (error)
        goto err_free_ports;
    // A port that cannot be enabled is no port: the probe goes on without it.
    if (aux_enable())
        goto err_free_irq;
    i8042_aux_irq_registered = true;
    return 0;
err_free_irq:
    free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
err_free_ports:
    i8042_free_aux_ports();
    return error;
}

static int i8042_setup_kbd(void)
{
    int error = i8042_create_kbd_port();
    if (error)
        return error;
    error = request_irq((unsigned int)i8042_kbd_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042",
                        i8042_platform_device);
    if (error)
        goto err_free_port;
    error = i8042_enable_kbd_port();
    if (error)
        goto err_free_irq;
    // Set only at the end: the error path has released the line itself, and i8042_free_irqs must
    // not release it again.
    i8042_kbd_irq_registered = true;
    return 0;
err_free_irq:
    free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
err_free_port:
    i8042_free_kbd_port();
    return error;
}

static int i8042_probe(struct platform_device *dev)
{
    i8042_platform_device = dev;
    int error;
    if (i8042_reset) {
        error = i8042_controller_selftest();
        if (error)
            return error;
    }
    // Must come before the ports are set up: it settles i8042_direct, which decides the keyboard
    // port's type, and i8042_ctr, which each enable changes.
    error = i8042_controller_init();
    if (error)
        return error;
    if (i8042_dritek)
        i8042_dritek_enable();
    if (!i8042_noaux) {
        error = i8042_setup_aux();
        // Having no AUX port, or an AUX interrupt taken by someone else, is no reason to lose the
        // keyboard. Other errors, such as -ENOMEM, end the probe.
        if (error && error != -ENODEV && error != -EBUSY)
            goto out_fail;
    }
    if (!i8042_nokbd) {
        error = i8042_setup_kbd();
        if (error)
            goto out_fail;
    }
    // Registered only after both set-ups have succeeded, so the failure path can simply free the
    // ports.
    i8042_register_ports();
    return 0;
out_fail:
    // i8042_setup_kbd has already freed its own port when it fails, so only the AUX ports are left
    // to free.
    i8042_free_aux_ports();
    i8042_free_irqs();
    i8042_controller_reset(false);
    i8042_platform_device = nullptr;
    return error;
}

static int i8042_remove(struct platform_device *)
{
    // The serio drivers are detached while the handler still works, since closing a port uses it.
    // The chip is reset last because closing turns the ports on again.
    i8042_unregister_ports();
    i8042_free_irqs();
    i8042_controller_reset(false);
    i8042_platform_device = nullptr;
    return 0;
}

static void i8042_shutdown(struct platform_device *)
{
    i8042_controller_reset(false);
}

static int i8042_pm_suspend(struct device *)
{
    // Forces the self-test even without the reset option, as i8042_pm_resume does on the way back.
    i8042_controller_reset(true);
    return 0;
}

static int i8042_pm_resume(struct device *)
{
    return i8042_controller_resume(true);
}

// Nothing was reset on this path, so it is enough to fetch a byte that may be waiting.
static int i8042_pm_thaw(struct device *)
{
    i8042_interrupt(0, nullptr);
    return 0;
}

static int i8042_pm_reset(struct device *)
{
    i8042_controller_reset(false);
    return 0;
}

static int i8042_pm_restore(struct device *)
{
    return i8042_controller_resume(false);
}

const struct dev_pm_ops i8042_pm_ops = {
    .suspend = i8042_pm_suspend,
    .resume = i8042_pm_resume,
    .thaw = i8042_pm_thaw,
    .poweroff = i8042_pm_reset,
    .restore = i8042_pm_restore,
};

// There is no probe method here: i8042_init passes i8042_probe to platform_create_bundle, which
// binds it once to the device it creates.
struct platform_driver i8042_driver = {
    .remove = i8042_remove,
    .shutdown = i8042_shutdown,
    .driver = { .name = "i8042", .pm = &i8042_pm_ops },
};

// --- The panic blinker ---------------------------------------------------------------------

// No lock: the kernel is dying and a holder may never release it.
static long i8042_panic_blink(int state)
{
    long delay = 0;
    // Waits 1 ms and adds it to delay; true from the 11th call on. The budget is shared by all the
    // waits in the function, so a dead controller costs about 11 ms per blink.
    auto wait_once = [&] {
        mdelay(1);
        return ++delay > 10;
    };
    // A nonzero state gives 0x05 and zero gives 0, so alternating states make the lights blink.
    unsigned char led = state ? 0x01 | 0x04 : 0;
    while (i8042_read_status() & I8042_STR_IBF)
        if (wait_once())
            return delay;
    i8042_dbg("%02x -> i8042 (panic blink)\n", 0xed);
    // Counted before the write: the acknowledgement may be handled at once on another CPU.
    i8042_suppress_kbd_ack = 2;
    i8042_write_data(0xed);
    if (wait_once())
        return delay;
    while (i8042_read_status() & I8042_STR_IBF)
        if (wait_once())
            return delay;
    if (wait_once())
        return delay;
    i8042_dbg("%02x -> i8042 (panic blink)\n", led);
    i8042_write_data(led);
    wait_once();
    return delay;
}

// Platform data first, because it may settle what the register access relies on, then a check that
// a chip answers at all, and only then the device and its probe. Errors undo the platform step.
static int __init i8042_init(void)
{
    i8042_start_time = jiffies;
    int err = i8042_platform_init();
    if (err)
        return err;
    err = i8042_controller_check();
    if (err)
        goto err_platform_exit;
    {
        struct platform_device *pdev = platform_create_bundle(&i8042_driver, i8042_probe, nullptr,
                                                              0, nullptr, 0);
        if (IS_ERR(pdev)) {
            err = (int)PTR_ERR(pdev);
            goto err_platform_exit;
        }
    }
    // Installed only after the device was created, so a panic on a machine without the controller
    // does not poll its ports.
    panic_blink = i8042_panic_blink;
    return 0;
err_platform_exit:
    i8042_platform_exit();
    return err;
}
module_init(i8042_init);

}
