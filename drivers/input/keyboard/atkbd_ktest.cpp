// The AT keyboard: every key QEMU's keyboard can send, typed through the
// monitor and read back as key codes from the real controller; and the
// decoder on a simulated translated port: self-test bytes, the Pause
// sequence, doubled makes, keys without break codes, unknown codes, the
// typematic rate, probes of keyboards that answer oddly, and the settings
// written in sysfs that rebuild the keyboard.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pause_point.h>
#include <tovra/delay.h>
#include <tovra/input.h>
#include <tovra/libps2.h>
#include <tovra/serio.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include "../input_rec_ktest.h"

extern "C" {
extern struct work_struct serio_event_work;
}

namespace atkbd_detail {
extern pause_point_of<struct serio *> connect_unregistered_pause;
}

using ktest_fs::write_text;

namespace {

// Records the key events of the keyboards whose physical path starts with
// `prefix`.
using ak_rec = input_ktest::rec;

const char *ak_prefix;
ak_rec *ak_last;

void ak_events(struct input_handle *handle, const struct input_value *vals, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        if (vals[i].type == EV_KEY)
            input_ktest::record(input_ktest::rec_of(handle), vals[i].type, vals[i].code, vals[i].value);
}

bool ak_match(struct input_handler *, struct input_dev *dev)
{
    return ak_prefix && dev->phys && !strncmp(dev->phys, ak_prefix, strlen(ak_prefix));
}

int ak_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    ak_rec *r = input_ktest::rec_connect(handler, dev);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    ak_last = r;
    return 0;
}

void ak_disconnect(struct input_handle *handle)
{
    if (ak_last == input_ktest::rec_of(handle))
        ak_last = nullptr;
    input_ktest::rec_disconnect(handle);
    kfree(input_ktest::rec_of(handle));
}

struct input_device_id ak_ids[] = {
    { .flags = INPUT_DEVICE_ID_MATCH_BUS, .bustype = BUS_I8042 },
    {},
};

struct input_handler ak_handler = {
    .events = ak_events,
    .match = ak_match,
    .connect = ak_connect,
    .disconnect = ak_disconnect,
    .name = "ak-rec",
    .id_table = ak_ids,
};

struct ak_handler_guard {
    int error;
    explicit ak_handler_guard(const char *prefix)
    {
        ak_prefix = prefix;
        ak_last = nullptr;
        error = input_register_handler(&ak_handler);
    }
    ~ak_handler_guard()
    {
        if (!error)
            input_unregister_handler(&ak_handler);
        ak_prefix = nullptr;
    }
};

// Every key QEMU's monitor can name on a PC keyboard, with its key code.
struct ak_key {
    const char *qemu;
    unsigned short code;
};
const ak_key ak_keys[] = {
    { "esc", KEY_ESC }, { "1", KEY_1 }, { "2", KEY_2 }, { "3", KEY_3 }, { "4", KEY_4 },
    { "5", KEY_5 }, { "6", KEY_6 }, { "7", KEY_7 }, { "8", KEY_8 }, { "9", KEY_9 },
    { "0", KEY_0 }, { "minus", KEY_MINUS }, { "equal", KEY_EQUAL }, { "backspace", KEY_BACKSPACE },
    { "tab", KEY_TAB }, { "q", KEY_Q }, { "w", KEY_W }, { "e", KEY_E }, { "r", KEY_R },
    { "t", KEY_T }, { "y", KEY_Y }, { "u", KEY_U }, { "i", KEY_I }, { "o", KEY_O }, { "p", KEY_P },
    { "bracket_left", KEY_LEFTBRACE }, { "bracket_right", KEY_RIGHTBRACE }, { "ret", KEY_ENTER },
    { "ctrl", KEY_LEFTCTRL }, { "a", KEY_A }, { "s", KEY_S }, { "d", KEY_D }, { "f", KEY_F },
    { "g", KEY_G }, { "h", KEY_H }, { "j", KEY_J }, { "k", KEY_K }, { "l", KEY_L },
    { "semicolon", KEY_SEMICOLON }, { "apostrophe", KEY_APOSTROPHE }, { "grave_accent", KEY_GRAVE },
    { "shift", KEY_LEFTSHIFT }, { "backslash", KEY_BACKSLASH }, { "z", KEY_Z }, { "x", KEY_X },
    { "c", KEY_C }, { "v", KEY_V }, { "b", KEY_B }, { "n", KEY_N }, { "m", KEY_M },
    { "comma", KEY_COMMA }, { "dot", KEY_DOT }, { "slash", KEY_SLASH }, { "shift_r", KEY_RIGHTSHIFT },
    { "kp_multiply", KEY_KPASTERISK }, { "alt", KEY_LEFTALT }, { "spc", KEY_SPACE },
    { "caps_lock", KEY_CAPSLOCK }, { "f1", KEY_F1 }, { "f2", KEY_F2 }, { "f3", KEY_F3 },
    { "f4", KEY_F4 }, { "f5", KEY_F5 }, { "f6", KEY_F6 }, { "f7", KEY_F7 }, { "f8", KEY_F8 },
    { "f9", KEY_F9 }, { "f10", KEY_F10 }, { "num_lock", KEY_NUMLOCK }, { "scroll_lock", KEY_SCROLLLOCK },
    { "kp_7", KEY_KP7 }, { "kp_8", KEY_KP8 }, { "kp_9", KEY_KP9 }, { "kp_subtract", KEY_KPMINUS },
    { "kp_4", KEY_KP4 }, { "kp_5", KEY_KP5 }, { "kp_6", KEY_KP6 }, { "kp_add", KEY_KPPLUS },
    { "kp_1", KEY_KP1 }, { "kp_2", KEY_KP2 }, { "kp_3", KEY_KP3 }, { "kp_0", KEY_KP0 },
    { "kp_decimal", KEY_KPDOT }, { "less", KEY_102ND }, { "f11", KEY_F11 }, { "f12", KEY_F12 },
    { "kp_enter", KEY_KPENTER }, { "ctrl_r", KEY_RIGHTCTRL }, { "kp_divide", KEY_KPSLASH },
    { "alt_r", KEY_RIGHTALT }, { "home", KEY_HOME }, { "up", KEY_UP }, { "pgup", KEY_PAGEUP },
    { "left", KEY_LEFT }, { "right", KEY_RIGHT }, { "end", KEY_END }, { "down", KEY_DOWN },
    { "pgdn", KEY_PAGEDOWN }, { "insert", KEY_INSERT }, { "delete", KEY_DELETE },
    { "meta_l", KEY_LEFTMETA }, { "meta_r", KEY_RIGHTMETA }, { "compose", KEY_COMPOSE },
    { "pause", KEY_PAUSE }, { "print", KEY_SYSRQ }, { "sysrq", KEY_SYSRQ },
    { "kp_equals", KEY_KPEQUAL }, { "ro", KEY_RO }, { "kp_comma", KEY_KPJPCOMMA },
    { "audiomute", KEY_MUTE }, { "volumedown", KEY_VOLUMEDOWN }, { "volumeup", KEY_VOLUMEUP },
    { "audionext", KEY_NEXTSONG }, { "audioprev", KEY_PREVIOUSSONG }, { "audiostop", KEY_STOPCD },
    { "audioplay", KEY_PLAYPAUSE }, { "calculator", KEY_CALC }, { "mail", KEY_MAIL },
    { "computer", KEY_COMPUTER }, { "ac_home", KEY_HOMEPAGE }, { "ac_back", KEY_BACK },
    { "ac_forward", KEY_FORWARD }, { "ac_refresh", KEY_REFRESH }, { "ac_bookmarks", KEY_BOOKMARKS },
    { "power", KEY_POWER }, { "sleep", KEY_SLEEP }, { "wake", KEY_WAKEUP },
};

bool ak_pressed_and_released(const ak_rec *r, unsigned int from, unsigned short code)
{
    bool down = false;
    for (unsigned int i = from; i < r->n; i++) {
        if (r->v[i].code != code)
            continue;
        if (r->v[i].value == 1)
            down = true;
        else if (r->v[i].value == 0 && down)
            return true;
    }
    return false;
}

} // namespace

KTEST(atkbd_keys, every_key_qemu_sends_arrives_as_its_key_code)
{
    ak_handler_guard g("isa0060/serio0");
    KASSERT(!g.error && ak_last, "the keyboard on the KBD port is there");
    ak_rec *r = ak_last;
    KEXPECT(!strcmp(r->handle.dev->name, "AT Translated Set 2 keyboard"), "%s", r->handle.dev->name);
    KEXPECT(!strcmp(r->handle.dev->phys, "isa0060/serio0/input0"));
    KEXPECT_EQ(r->handle.dev->id.version, 0xab41, "a translated keyboard's identity");
    unsigned int missing = 0;
    for (const ak_key &k : ak_keys) {
        unsigned int from = READ_ONCE(r->n);
        printk(KERN_ERR "KTEST MONITOR sendkey %s\n", k.qemu);
        bool seen = sleep_until([&] { return ak_pressed_and_released(r, from, k.code); }, 10);
        if (!seen) {
            missing++;
            KEXPECT(seen, "%s: no press and release of key %u (got %u events)", k.qemu, k.code,
                    READ_ONCE(r->n) - from);
        }
        // Nothing else came with it (Pause sends no release of its own prefix).
        for (unsigned int i = from; i < READ_ONCE(r->n); i++)
            KEXPECT(r->v[i].code == k.code, "%s also gave key %u", k.qemu, r->v[i].code);
        if (missing > 8)
            break;
    }
}

// --- A simulated translated keyboard ---------------------------------------------------------

namespace {

struct ak_sim {
    unsigned char sent[64];
    unsigned int nsent;
    bool no_getid;          // get-ID unanswered (LEDs still acknowledged)
    unsigned char id0;      // the first identity byte
    unsigned char set;      // what a read of the scancode set answers
    bool after_f0;          // the next byte is the parameter of 0xf0
};

int ak_sim_write(struct serio *serio, unsigned char byte)
{
    auto *sim = (struct ak_sim *)serio->port_data;
    if (sim->nsent < sizeof(sim->sent))
        sim->sent[sim->nsent++] = byte;
    bool param_of_f0 = sim->after_f0;
    sim->after_f0 = byte == 0xf0 && !param_of_f0;
    if (param_of_f0 && byte == 0) {
        serio_interrupt(serio, 0xfa, 0);
        serio_interrupt(serio, sim->set, 0);
        return 0;
    }
    if (byte == 0xe8 && !param_of_f0) {
        // No vendor identity: refused at once.
        serio_interrupt(serio, 0xfe, 0);
        return 0;
    }
    if (byte == 0xf2) {
        if (sim->no_getid)
            return 0;
        serio_interrupt(serio, 0xfa, 0);
        serio_interrupt(serio, sim->id0, 0);
        if (ps2_is_keyboard_id(sim->id0))
            serio_interrupt(serio, 0x41, 0);
        return 0;
    }
    serio_interrupt(serio, 0xfa, 0);
    return 0;
}

struct ak_port {
    ak_sim sim = {};
    struct serio *port = nullptr;
    explicit ak_port(unsigned char id0 = 0xab, bool no_getid = false, __u8 type = SERIO_8042_XL,
                     bool manual_bind = false)
    {
        sim.id0 = id0;
        sim.no_getid = no_getid;
        sim.set = 2;
        port = (struct serio *)kzalloc(sizeof(struct serio), GFP_KERNEL);
        if (!port)
            return;
        port->id.type = type;
        port->manual_bind = manual_bind;
        port->write = ak_sim_write;
        port->port_data = &sim;
        strlcpy(port->name, "ktest keyboard port", sizeof(port->name));
        strlcpy(port->phys, "ktest/kbd0", sizeof(port->phys));
        serio_register_port(port);
        flush_work(&serio_event_work);
    }
    ~ak_port()
    {
        if (port)
            serio_unregister_port(port);
    }
    template <unsigned long N> void send(const unsigned char (&b)[N])
    {
        for (unsigned char c : b)
            serio_interrupt(port, c, 0);
    }
};

struct ak_expect {
    unsigned short code;
    int value;
};

template <unsigned long N>
bool ak_saw(const ak_rec *r, unsigned int from, const ak_expect (&e)[N])
{
    if (r->n - from != N)
        return false;
    for (unsigned long i = 0; i < N; i++)
        if (r->v[from + i].code != e[i].code || r->v[from + i].value != e[i].value)
            return false;
    return true;
}

} // namespace

KTEST(atkbd, the_decoder_reads_translated_sequences)
{
    ak_handler_guard g("ktest/kbd0");
    KASSERT(!g.error);
    ak_port kb;
    KASSERT(kb.port && ak_last, "bound, probed and registered");
    ak_rec *r = ak_last;
    struct input_dev *dev = r->handle.dev;
    KEXPECT(!strcmp(dev->name, "AT Translated Set 2 keyboard"));
    KEXPECT_EQ(dev->id.version, 0xab41);

    // Left Shift's release is 0xaa: a key, not the keyboard's self-test.
    unsigned int from = r->n;
    const unsigned char shift[] = { 0x2a, 0xaa };
    kb.send(shift);
    const ak_expect shift_e[] = { { KEY_LEFTSHIFT, 1 }, { KEY_LEFTSHIFT, 0 } };
    KEXPECT(ak_saw(r, from, shift_e), "shift: %u events", r->n - from);

    // Pause: 0xe1, a swallowed byte, then the code at the 0xe0 offset.
    from = r->n;
    const unsigned char pause[] = { 0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5 };
    kb.send(pause);
    const ak_expect pause_e[] = { { KEY_PAUSE, 1 }, { KEY_PAUSE, 0 } };
    KEXPECT(ak_saw(r, from, pause_e), "pause: %u events", r->n - from);

    // A second make of a held key soon after the first is a press; later, a repeat.
    from = r->n;
    const unsigned char a2[] = { 0x1e, 0x1e };
    kb.send(a2);
    msleep(200);    // past half the repeat delay (125 ms)
    const unsigned char a1[] = { 0x1e, 0x9e };
    kb.send(a1);
    // The doubled press is a press of a key that is down: the core drops it.
    // Had it been a repeat (2) it would pass.
    const ak_expect a_e[] = { { KEY_A, 1 }, { KEY_A, 2 }, { KEY_A, 0 } };
    KEXPECT(ak_saw(r, from, a_e), "doubled make: %u events", r->n - from);

    // Hanja sends no break code: press and release from one byte.
    from = r->n;
    const unsigned char hanja[] = { 0xf1 };
    kb.send(hanja);
    const ak_expect hanja_e[] = { { KEY_HANJA, 1 }, { KEY_HANJA, 0 } };
    KEXPECT(ak_saw(r, from, hanja_e), "hanja: %u events", r->n - from);

    // A code with no key: no key event, the keyboard goes on.
    from = r->n;
    const unsigned char unknown[] = { 0x00, 0x80, 0x1e, 0x9e };
    kb.send(unknown);
    const ak_expect unknown_e[] = { { KEY_A, 1 }, { KEY_A, 0 } };
    KEXPECT(ak_saw(r, from, unknown_e), "after an unknown code: %u events", r->n - from);

    // The typematic rate: 40 ms is sent as 42 ms (index 2) and written back.
    kb.sim.nsent = 0;
    input_event(dev, EV_REP, REP_PERIOD, 40);
    KEXPECT(sleep_until([&] { return kb.sim.nsent >= 2; }, 10), "the rate was sent");
    KEXPECT(kb.sim.sent[0] == 0xf3 && kb.sim.sent[1] == 0x02, "%02x %02x", kb.sim.sent[0],
            kb.sim.sent[1]);
    KEXPECT_EQ(dev->rep[REP_PERIOD], 42);

    // LEDs: Caps Lock is bit 2 of the keyboard's byte.
    kb.sim.nsent = 0;
    input_event(dev, EV_LED, LED_CAPSL, 1);
    KEXPECT(sleep_until([&] { return kb.sim.nsent >= 2; }, 10), "the LEDs were sent");
    KEXPECT(kb.sim.sent[0] == 0xed && kb.sim.sent[1] == 0x04, "%02x %02x", kb.sim.sent[0],
            kb.sim.sent[1]);

    // 0xaa alone: the keyboard reset itself and is probed again.
    kb.sim.nsent = 0;
    const unsigned char bat[] = { 0xaa };
    kb.send(bat);
    flush_work(&serio_event_work);
    KEXPECT(kb.sim.nsent >= 1 && kb.sim.sent[0] == 0xf2, "reconnected: get-ID sent again");
    from = r->n;
    kb.send(a1);
    KEXPECT(ak_saw(r, from, unknown_e), "keys work after the reconnect");
}

KTEST(atkbd, keyboards_that_answer_oddly)
{
    ak_handler_guard g("ktest/kbd0");
    KASSERT(!g.error);
    {
        // Get-ID answered by a mouse: no keyboard, no input device.
        ak_port mouse(0x00);
        KASSERT(mouse.port);
        KEXPECT(!mouse.port->drv, "not bound");
        KEXPECT(ak_last == nullptr);
    }
    {
        // No answer to get-ID, but the LEDs are taken: identity 0xabba.
        ak_port quiet(0xab, true);
        KASSERT(quiet.port);
        KASSERT(ak_last, "bound");
        KEXPECT_EQ(ak_last->handle.dev->id.version, 0xabba);
    }
}

namespace {

// A file of the keyboard's serio port in the sysfs mounted at /ktest_atkbd_sys.
struct ak_file {
    char path[112];
    ak_file(struct serio *port, const char *name)
    {
        snprintf(path, sizeof(path), "/ktest_atkbd_sys/bus/serio/devices/%s/%s", dev_name(&port->dev), name);
    }
};

} // namespace

KTEST(atkbd, settings_written_in_sysfs_rebuild_the_keyboard)
{
    ak_handler_guard g("ktest/kbd0");
    KASSERT(!g.error);
    ktest_fs::mounted_fs sys("/ktest_atkbd_sys", "sysfs");
    KASSERT(sys.ok());
    char buf[16];
    {
        // A prefix pending when the key map is rebuilt does not move the
        // keys without break codes.
        ak_port kb;
        KASSERT(kb.port && ak_last);
        const unsigned char e0[] = { 0xe0 };
        kb.send(e0);
        KEXPECT_EQ(write_text(ak_file(kb.port, "softraw").path, "0"), 1);
        ak_rec *r = ak_last;
        KASSERT(r && r->handle.dev->mscbit[0] & BIT_MASK(MSC_RAW), "a new device reports raw bytes");
        // The prefix still belongs to the next byte.
        unsigned int from = r->n;
        const unsigned char up[] = { 0x48, 0xe0, 0xc8 };
        kb.send(up);
        const ak_expect up_e[] = { { KEY_UP, 1 }, { KEY_UP, 0 } };
        KEXPECT(ak_saw(r, from, up_e), "up: %u events", r->n - from);
        from = r->n;
        const unsigned char hangeul[] = { 0xf2 };
        kb.send(hangeul);
        const ak_expect hangeul_e[] = { { KEY_HANGEUL, 1 }, { KEY_HANGEUL, 0 } };
        KEXPECT(ak_saw(r, from, hangeul_e), "hangeul: %u events", r->n - from);
    }
    {
        // Set 3 asked of a raw keyboard: one that reads back another set is
        // put back to set 2 and decoded as set 2; one that takes it is set 3.
        ak_port kb(0xab, false, SERIO_8042);
        KASSERT(kb.port && ak_last);
        struct {
            unsigned char reads_back;
            const char *set, *name;
        } const cases[] = {
            { 2, "2\n", "AT Raw Set 2 keyboard" },
            { 3, "3\n", "AT Raw Set 3 keyboard" },
        };
        ak_file set(kb.port, "set");
        for (const auto &c : cases) {
            kb.sim.set = c.reads_back;
            KEXPECT_EQ(write_text(set.path, "3"), 1);
            KEXPECT(ktest_fs::read_text(set.path, buf, sizeof(buf)) > 0 && !strcmp(buf, c.set),
                    "reads back %u: set %s", c.reads_back, buf);
            KEXPECT(ak_last && !strcmp(ak_last->handle.dev->name, c.name), "%s",
                    ak_last ? ak_last->handle.dev->name : "(none)");
        }
    }
}

namespace {

struct ak_window {
    const char *path;
    ssize_t written;
    bool registered;
};
ak_window ak_win;

void ak_write_while_unregistered(struct serio *)
{
    ak_win.registered = ak_last != nullptr;
    ak_win.written = write_text(ak_win.path, "1");
}

} // namespace

// Until the keyboard's input device is registered its files are not there:
// a write to them replaces that device.
KTEST(atkbd, the_files_come_after_the_input_device)
{
    ak_handler_guard g("ktest/kbd0");
    KASSERT(!g.error);
    ktest_fs::mounted_fs sys("/ktest_atkbd_sys", "sysfs");
    KASSERT(sys.ok());
    ak_port kb(0xab, false, SERIO_8042_XL, true);
    KASSERT(kb.port && !kb.port->drv, "waits to be bound");
    ak_file force_release(kb.port, "force_release");
    ak_win = { force_release.path, 0, true };
    atkbd_detail::connect_unregistered_pause.fn = ak_write_while_unregistered;
    WRITE_ONCE(atkbd_detail::connect_unregistered_pause.task, current);
    // The binding runs the connect in this task.
    KEXPECT_EQ(write_text(ak_file(kb.port, "drvctl").path, "atkbd"), 5);
    bool paused = !READ_ONCE(atkbd_detail::connect_unregistered_pause.task);
    WRITE_ONCE(atkbd_detail::connect_unregistered_pause.task, nullptr);
    KASSERT(paused, "the connect went by the point");
    KEXPECT(!ak_win.registered, "paused before the registration");
    KEXPECT_EQ(ak_win.written, (ssize_t)-ENOENT, "no file before the device is registered");
    KASSERT(kb.port->drv && ak_last, "bound and registered");
    KEXPECT_EQ(write_text(force_release.path, "1"), 1, "the file is there afterwards");
}
