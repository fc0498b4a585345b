// The serio bus, the PS/2 command library and the keyboard controller:
// a simulated PS/2 device behind a port of our own answers each command
// byte as a test scripts it (acknowledgements, refusals, silence); the
// event queue merges repeated requests and forgets a child whose parent
// goes first; the control files; and QEMU's own i8042 with its keyboard:
// identity, LEDs, keys typed through the monitor, the panic blinker's
// swallowed acknowledgements.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include "i8042_internal.h"
#include <tovra/i8042.h>
#include <tovra/libps2.h>
#include <tovra/panic.h>
#include <tovra/serio.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>

extern "C" {
extern struct work_struct serio_event_work;
extern unsigned char i8042_suppress_kbd_ack;
}

using ktest_fs::write_text;

namespace {

constexpr __u8 KT_SERIO_TYPE = 0x7e;    // a port type no real driver takes

// The test driver: PS/2 commands through the library, other bytes recorded.
struct kt_ps2 {
    struct ps2dev ps2;
    unsigned char bytes[64];
    unsigned int n;
    unsigned int flagged;
};

struct kt_counts {
    int connects, disconnects, reconnects;
} kt_cnt;

irqreturn_t kt_ps2_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
    auto *k = (struct kt_ps2 *)serio_get_drvdata(serio);
    if (!k)
        return IRQ_HANDLED;
    if (flags)
        k->flagged++;
    if ((k->ps2.flags & PS2_FLAG_ACK) && ps2_handle_ack(&k->ps2, data))
        return IRQ_HANDLED;
    if ((k->ps2.flags & PS2_FLAG_CMD) && ps2_handle_response(&k->ps2, data))
        return IRQ_HANDLED;
    if (k->n < sizeof(k->bytes))
        k->bytes[k->n++] = data;
    return IRQ_HANDLED;
}

int kt_ps2_connect(struct serio *serio, struct serio_driver *drv)
{
    auto *k = (struct kt_ps2 *)kzalloc(sizeof(struct kt_ps2), GFP_KERNEL);
    if (!k)
        return -ENOMEM;
    ps2_init(&k->ps2, serio);
    serio_set_drvdata(serio, k);
    int error = serio_open(serio, drv);
    if (error) {
        serio_set_drvdata(serio, nullptr);
        kfree(k);
        return error;
    }
    kt_cnt.connects++;
    return 0;
}

void kt_ps2_disconnect(struct serio *serio)
{
    auto *k = (struct kt_ps2 *)serio_get_drvdata(serio);
    serio_close(serio);
    serio_set_drvdata(serio, nullptr);
    kfree(k);
    kt_cnt.disconnects++;
}

int kt_ps2_reconnect(struct serio *)
{
    kt_cnt.reconnects++;
    return 0;
}

const struct serio_device_id kt_sim_ids[] = {
    { KT_SERIO_TYPE, SERIO_ANY, SERIO_ANY, SERIO_ANY },
    { 0, 0, 0, 0 },
};

struct serio_driver kt_sim_driver = {
    .description = "ktest PS/2 device driver",
    .id_table = kt_sim_ids,
    .interrupt = kt_ps2_interrupt,
    .connect = kt_ps2_connect,
    .reconnect = kt_ps2_reconnect,
    .disconnect = kt_ps2_disconnect,
    .driver = { .name = "kt-ps2" },
};

// The simulated device: what it answers to each byte it is sent.
struct kt_sim {
    unsigned char sent[32];
    unsigned int nsent;
    // Up to 3 reply bytes for a sent byte; a byte not listed gets silence.
    struct answer {
        unsigned char byte, n, reply[3];
    } answers[8];
    unsigned int nanswers;
    int starts;
};

int kt_sim_write(struct serio *serio, unsigned char byte)
{
    auto *sim = (struct kt_sim *)serio->port_data;
    if (sim->nsent < sizeof(sim->sent))
        sim->sent[sim->nsent++] = byte;
    for (unsigned int a = 0; a < sim->nanswers; a++)
        if (sim->answers[a].byte == byte)
            for (unsigned int i = 0; i < sim->answers[a].n; i++)
                serio_interrupt(serio, sim->answers[a].reply[i], 0);
    return 0;
}

int kt_sim_start(struct serio *serio)
{
    ((struct kt_sim *)serio->port_data)->starts++;
    return 0;
}

void kt_sim_say(struct kt_sim *sim, unsigned char byte, int n, unsigned char a = 0,
                unsigned char b = 0, unsigned char c = 0)
{
    unsigned int i = 0;
    while (i < sim->nanswers && sim->answers[i].byte != byte)
        i++;
    if (i == ARRAY_SIZE(sim->answers))
        return;
    if (i == sim->nanswers)
        sim->nanswers++;
    sim->answers[i] = { byte, (unsigned char)n, { a, b, c } };
}

struct serio *kt_make_port(struct kt_sim *sim, struct serio *parent = nullptr)
{
    auto *serio = (struct serio *)kzalloc(sizeof(struct serio), GFP_KERNEL);
    if (!serio)
        return nullptr;
    serio->id.type = KT_SERIO_TYPE;
    serio->write = kt_sim_write;
    serio->start = kt_sim_start;
    serio->port_data = sim;
    serio->parent = parent;
    strlcpy(serio->name, "ktest PS/2 port", sizeof(serio->name));
    strlcpy(serio->phys, "ktest/serio0", sizeof(serio->phys));
    return serio;
}

// A simulated port registered, with the test driver bound, for a case.
struct kt_bench {
    kt_sim sim = {};
    struct serio *port = nullptr;
    int error;
    bool registered = false;
    kt_bench()
    {
        kt_cnt = {};
        // Unregistration leaves a driver in manual mode; a new one starts automatic.
        kt_sim_driver.manual_bind = false;
        error = serio_register_driver(&kt_sim_driver);
        if (error)
            return;
        registered = true;
        port = kt_make_port(&sim);
        if (!port) {
            error = -ENOMEM;
            return;
        }
        serio_register_port(port);
        flush_work(&serio_event_work);
        flush_work(&serio_event_work);
    }
    ~kt_bench()
    {
        if (port)
            serio_unregister_port(port);
        if (registered)
            serio_unregister_driver(&kt_sim_driver);
    }
    struct kt_ps2 *drv() { return (struct kt_ps2 *)serio_get_drvdata(port); }
};

} // namespace

KTEST(serio, ps2_commands_follow_the_device_s_answers)
{
    kt_bench b;
    KASSERT(!b.error && b.port);
    KASSERT(b.drv(), "the test driver bound to the port");
    struct ps2dev *ps2 = &b.drv()->ps2;

    struct pcase {
        const char *what;
        unsigned int command;
        unsigned char answer[3];
        int nanswer;
        int rc;
        unsigned char param0, param1;   // the caller's bytes after it (preset 0x5a 0x5a)
    };
    static const pcase cases[] = {
        { "a keyboard's identity", PS2_CMD_GETID, { 0xfa, 0xab, 0x83 }, 3, 0, 0xab, 0x83 },
        { "a mouse's identity ends after one byte", PS2_CMD_GETID, { 0xfa, 0x00 }, 2, 0, 0x00, 0x5a },
        { "a mouse id counts as the acknowledgement", PS2_CMD_GETID, { 0x03 }, 1, 0, 0x03, 0x5a },
        { "0xaa to get-ID is no keyboard either", PS2_CMD_GETID, { 0xfa, 0xaa }, 2, 0, 0xaa, 0x5a },
        { "a reset answered with its test result only", PS2_CMD_RESET_BAT, { 0xfa, 0xaa }, 2, 0, 0xaa, 0x5a },
        { "a reset with the identity byte", PS2_CMD_RESET_BAT, { 0xfa, 0xaa, 0x00 }, 3, 0, 0xaa, 0x00 },
        { "a refused command", PS2_CMD_GETID, { 0xfe }, 1, -1, 0x5a, 0x5a },
        { "no acknowledgement at all", PS2_CMD_GETID, {}, 0, -1, 0x5a, 0x5a },
        { "a keyboard whose second byte never comes", PS2_CMD_GETID, { 0xfa, 0xab }, 2, -1, 0xab, 0x5a },
    };
    for (const pcase &c : cases) {
        unsigned char byte = c.command & 0xff;
        kt_sim_say(&b.sim, byte, c.nanswer, c.answer[0], c.answer[1], c.answer[2]);
        unsigned char param[2] = { 0x5a, 0x5a };
        KEXPECT_EQ(ps2_command(ps2, param, c.command), c.rc, "%s", c.what);
        KEXPECT(param[0] == c.param0 && param[1] == c.param1, "%s: %02x %02x", c.what, param[0], param[1]);
        KEXPECT_EQ(ps2->flags, 0ul, "%s: no command left pending", c.what);
    }

    // Parameters go out one by one, each acknowledged.
    kt_sim_say(&b.sim, 0xed, 1, 0xfa);
    kt_sim_say(&b.sim, 0x07, 1, 0xfa);
    b.sim.nsent = 0;
    unsigned char leds = 0x07;
    KEXPECT_EQ(ps2_command(ps2, &leds, PS2_CMD_SETLEDS), 0);
    KEXPECT(b.sim.nsent == 2 && b.sim.sent[0] == 0xed && b.sim.sent[1] == 0x07);

    // A refusal, then an error for the same byte.
    kt_sim_say(&b.sim, 0xf4, 1, 0xfe);
    KEXPECT_EQ(ps2_sendbyte(ps2, 0xf4, 200), -254);
    kt_sim_say(&b.sim, 0xf4, 1, 0xfc);
    KEXPECT_EQ(ps2_sendbyte(ps2, 0xf4, 200), -252);
    KEXPECT_EQ(ps2->nak, 0xfc);
    KEXPECT(!(ps2->flags & PS2_FLAG_NAK), "the refused-once bit is gone");
    KEXPECT(ps2_is_keyboard_id(0xab) && !ps2_is_keyboard_id(0x00) && !ps2_is_keyboard_id(0xaa));

    // A drain that got nothing ends with its time: later bytes are the driver's.
    struct kt_ps2 *k = b.drv();
    k->n = 0;
    ps2_drain(ps2, 2, 20);
    serio_interrupt(b.port, 0x9c, 0);
    KEXPECT(k->n == 1 && k->bytes[0] == 0x9c, "the byte after the drain reached the driver (%u)", k->n);
    KEXPECT_EQ(ps2->flags, 0ul);
}

KTEST(serio, a_reset_without_its_result_fails_after_the_long_wait)
{
    kt_bench b;
    KASSERT(!b.error && b.drv());
    kt_sim_say(&b.sim, 0xff, 1, 0xfa);
    unsigned char param[2] = { 0x11, 0x22 };
    unsigned long start = jiffies;
    KEXPECT_EQ(ps2_command(&b.drv()->ps2, param, PS2_CMD_RESET_BAT), -1);
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(4000)), "it waited the reset's time");
    KEXPECT(param[0] == 0x11 && param[1] == 0x22, "the caller's bytes are kept");
}

KTEST(serio, repeated_requests_merge_and_bytes_without_a_driver_rescan)
{
    kt_bench b;
    KASSERT(!b.error && b.drv());
    // The work is held off while both requests are queued.
    mutex_lock(&serio_mutex);
    b.port->dev.bus->pm->resume(&b.port->dev);
    b.port->dev.bus->pm->resume(&b.port->dev);
    mutex_unlock(&serio_mutex);
    flush_work(&serio_event_work);
    KEXPECT_EQ(kt_cnt.reconnects, 1, "two resumes back to back: one reconnect");

    serio_reconnect(b.port);
    flush_work(&serio_event_work);
    KEXPECT_EQ(kt_cnt.reconnects, 2);

    // Unbound and in manual mode, the port still reports what arrives.
    b.port->manual_bind = true;
    mutex_lock(&serio_mutex);
    device_release_driver(&b.port->dev);
    mutex_unlock(&serio_mutex);
    KEXPECT(!b.port->drv);
    KEXPECT_EQ(serio_interrupt(b.port, 0x12, SERIO_PARITY), IRQ_NONE, "a flagged byte is not news");
    KEXPECT_EQ(serio_interrupt(b.port, 0x12, 0), IRQ_HANDLED, "a clean byte asks for a rescan");
    flush_work(&serio_event_work);
    KEXPECT(!b.port->drv, "manual mode: the rescan binds nothing");
    b.port->manual_bind = false;
    serio_rescan(b.port);
    flush_work(&serio_event_work);
    KEXPECT(b.port->drv == &kt_sim_driver, "automatic again: the rescan binds it");
}

KTEST(serio, the_control_file_binds_by_keyword_or_driver_name)
{
    kt_bench b;
    KASSERT(!b.error && b.drv());
    ktest_fs::mounted_fs sys("/ktest_serio_sys", "sysfs");
    KASSERT(sys.ok());
    char file[96];
    snprintf(file, sizeof(file), "/ktest_serio_sys/bus/serio/devices/%s/drvctl", dev_name(&b.port->dev));
    KEXPECT_EQ(write_text(file, "none\n"), -EINVAL, "a newline makes it no keyword");
    KEXPECT(b.port->drv);
    KEXPECT_EQ(write_text(file, "none"), 4);
    KEXPECT(!b.port->drv, "disconnected");
    KEXPECT_EQ(write_text(file, "no-such-driver"), -EINVAL);
    KEXPECT_EQ(write_text(file, "kt-ps2"), 6);
    KEXPECT(b.port->drv == &kt_sim_driver, "bound by name");
    KEXPECT_EQ(write_text(file, "resc"), 4, "a prefix of a keyword is the keyword");
    KEXPECT(b.port->drv == &kt_sim_driver, "rescanned and bound again");

    char buf[64];
    snprintf(file, sizeof(file), "/ktest_serio_sys/bus/serio/devices/%s/modalias", dev_name(&b.port->dev));
    KEXPECT(ktest_fs::read_text(file, buf, sizeof(buf)) > 0 && !strcmp(buf, "serio:ty7Epr00id00ex00\n"), "%s", buf);
    snprintf(file, sizeof(file), "/ktest_serio_sys/bus/serio/devices/%s/bind_mode", dev_name(&b.port->dev));
    KEXPECT_EQ(write_text(file, "man"), 3);
    KEXPECT(b.port->manual_bind);
    KEXPECT_EQ(write_text(file, "sometimes"), -EINVAL);
    KEXPECT_EQ(write_text(file, "auto"), 4);
    KEXPECT(!b.port->manual_bind);
}

namespace {
struct kt_unreg {
    struct serio *parent;
    atomic_t done;
};

int kt_unreg_fn(void *p)
{
    auto *u = (kt_unreg *)p;
    serio_unregister_port(u->parent);
    atomic_set(&u->done, 1);
    return 0;
}
}

KTEST(serio, a_child_still_queued_goes_with_its_parent)
{
    kt_bench b;
    KASSERT(!b.error && b.drv());
    kt_sim child_sim = {};
    struct serio *child = kt_make_port(&child_sim, b.port);
    KASSERT(child);
    kt_unreg u = { b.port, ATOMIC_INIT(0) };
    // The unregistration (a FIFO thread) takes serio_mutex before the event
    // work does, so the child's registration is still queued when it runs.
    mutex_lock(&serio_mutex);
    serio_register_port(child);
    struct task_struct *t = kthread_create(kt_unreg_fn, &u, "kt-serio-unreg");
    KASSERT(!IS_ERR(t));
    locking_ktest::make_fifo(t, 10);
    wake_up_process(t);
    locking_ktest::wait_until_blocked(t);
    mutex_unlock(&serio_mutex);
    KEXPECT(yield_until(&u.done, 1));
    b.port = nullptr;
    flush_work(&serio_event_work);
    KEXPECT_EQ(child_sim.starts, 0, "the child was never added");
    KEXPECT_EQ(kt_cnt.disconnects, 1, "the parent's driver let go");
}

// --- QEMU's keyboard controller ---------------------------------------------------------

namespace {
const struct serio_device_id kt_i8042_ids[] = {
    { SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY },
    { SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY },
    { 0, 0, 0, 0 },
};

struct serio_driver kt_i8042_driver = {
    .description = "ktest keyboard driver",
    .id_table = kt_i8042_ids,
    .manual_bind = true,
    .interrupt = kt_ps2_interrupt,
    .connect = kt_ps2_connect,
    .disconnect = kt_ps2_disconnect,
    .driver = { .name = "kt-i8042" },
};

bool kt_filter_all(unsigned char, unsigned char, struct serio *)
{
    return true;
}

bool kt_filter_other(unsigned char, unsigned char, struct serio *)
{
    return false;
}

struct serio *kt_find_port(const char *phys)
{
    struct serio *serio, *found = nullptr;
    mutex_lock(&serio_mutex);
    list_for_each_entry(serio, &serio_list, node)
        if (!strcmp(serio->phys, phys))
            found = serio;
    mutex_unlock(&serio_mutex);
    return found;
}
}

KTEST(serio, the_keyboard_behind_qemu_s_controller_answers_and_types)
{
    struct serio *kbd = kt_find_port("isa0060/serio0");
    KASSERT(kbd, "the KBD port exists");
    KEXPECT(!strcmp(kbd->name, "i8042 KBD port"));
    KEXPECT(i8042_check_port_owner(kbd));
    KEXPECT_EQ(kbd->id.type, SERIO_8042_XL, "translated by default");

    KASSERT(serio_register_driver(&kt_i8042_driver) == 0);
    ktest_fs::mounted_fs sys("/ktest_serio_sys", "sysfs");
    KASSERT(sys.ok());
    char file[96];
    snprintf(file, sizeof(file), "/ktest_serio_sys/bus/serio/devices/%s/drvctl", dev_name(&kbd->dev));
    // Whoever holds the keyboard lends it to the test, and gets it back.
    KEXPECT_EQ(write_text(file, "kt-i8042"), 8);
    auto *k = (struct kt_ps2 *)serio_get_drvdata(kbd);
    KASSERT(kbd->drv == &kt_i8042_driver && k);

    unsigned char param[2] = { 0, 0 };
    KEXPECT_EQ(ps2_command(&k->ps2, param, PS2_CMD_GETID), 0);
    KEXPECT(param[0] == 0xab && (param[1] == 0x41 || param[1] == 0x83), "id %02x %02x", param[0], param[1]);
    unsigned char leds = 0x07;
    KEXPECT_EQ(ps2_command(&k->ps2, &leds, PS2_CMD_SETLEDS), 0);
    leds = 0;
    KEXPECT_EQ(ps2_command(&k->ps2, &leds, PS2_CMD_SETLEDS), 0);

    unsigned char ctr;
    KEXPECT_EQ(i8042_command(&ctr, I8042_CMD_CTL_RCTR), 0);
    KEXPECT((ctr & I8042_CTR_KBDINT) && !(ctr & I8042_CTR_KBDDIS), "ctr %02x", ctr);

    // A key typed through QEMU's monitor: make and break, scancode set 1.
    unsigned int before = READ_ONCE(k->n);
    printk(KERN_ERR "KTEST MONITOR sendkey a\n");
    KEXPECT(sleep_until([&] { return READ_ONCE(k->n) >= before + 2; }, 30), "bytes %u", k->n - before);
    if (k->n >= before + 2)
        KEXPECT(k->bytes[before] == 0x1e && k->bytes[before + 1] == 0x9e, "%02x %02x",
                k->bytes[before], k->bytes[before + 1]);

    // The panic blinker's acknowledgements never reach the driver. It runs
    // with the line held off, as at a panic: the first acknowledgement then
    // waits unread when the LED byte follows, and the emulator's keyboard
    // drops it, as a keyboard drops a reply that a new command overtakes.
    // Exactly one arrives; it is swallowed, one stays expected. (With the
    // line open the count depended on how soon the interrupt thread read
    // the first one.)
    KASSERT(panic_blink);
    before = READ_ONCE(k->n);
    static const int states[] = { 1, 0 };
    for (int state : states) {
        disable_irq((unsigned)i8042_kbd_irq);
        panic_blink(state);
        enable_irq((unsigned)i8042_kbd_irq);
        KEXPECT(sleep_until([] { return READ_ONCE(i8042_suppress_kbd_ack) == 1; }, 10),
                "blink %d: one acknowledgement swallowed, %d still expected", state,
                (int)READ_ONCE(i8042_suppress_kbd_ack));
        msleep(20);
        KEXPECT_EQ(READ_ONCE(i8042_suppress_kbd_ack), (unsigned char)1, "blink %d", state);
        // Nothing more comes for the one still expected: the keyboard's
        // own acknowledgements must reach the driver again.
        WRITE_ONCE(i8042_suppress_kbd_ack, 0);
    }
    KEXPECT_EQ(READ_ONCE(k->n), before, "nothing else arrived");

    // One platform filter at a time, removed only by itself.
    KEXPECT_EQ(i8042_install_filter(kt_filter_all), 0);
    KEXPECT_EQ(i8042_install_filter(kt_filter_other), -EBUSY);
    KEXPECT_EQ(i8042_remove_filter(kt_filter_other), -EINVAL);
    KEXPECT_EQ(i8042_remove_filter(kt_filter_all), 0);

    KEXPECT_EQ(write_text(file, "rescan"), 6);
    KEXPECT(kbd->drv != &kt_i8042_driver, "given back");
    serio_unregister_driver(&kt_i8042_driver);
}
