// The input core with test devices and recording handlers: the event
// path's state rules and noise filter, batching, filters and grabs, the
// auto-repeat, unregistration with keys held, key maps, minors, matching,
// and what /proc/bus/input, sysfs and the hot-plug variables show.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/input.h>
#include <tovra/input/mt.h>
#include <tovra/delay.h>
#include <tovra/fs.h>
#include <tovra/kobject.h>
#include <tovra/pid_namespace.h>
#include <tovra/poll.h>
#include <tovra/rtmutex.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "input_internal.h"
#include "input_rec_ktest.h"

using ktest_fs::read_text;

namespace {

constexpr __u16 KT_VENDOR = 0x7e57;
using input_ktest::rec_of;
using kt_rec = input_ktest::rec;
constexpr unsigned int KT_MAXREC = input_ktest::MAXREC;

struct kt_handler {
    struct input_handler h;
    kt_rec *rec;         // the newest connection
    unsigned int swallow_code;  // the filter's: key presses of this code
    int connects, disconnects, starts;
};

bool kt_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    auto *kh = container_of(handle->handler, struct kt_handler, h);
    input_ktest::record(rec_of(handle), type, code, value);
    return type == EV_KEY && code == kh->swallow_code && value == 1;
}

int kt_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *kh = container_of(handler, struct kt_handler, h);
    kt_rec *r = input_ktest::rec_connect(handler, dev);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    kh->rec = r;
    kh->connects++;
    return 0;
}

void kt_disconnect(struct input_handle *handle)
{
    auto *kh = container_of(handle->handler, struct kt_handler, h);
    kt_rec *r = rec_of(handle);
    input_ktest::rec_disconnect(handle);
    kh->disconnects++;
    // The test reads what the handle saw before it went: keep it until then.
    if (kh->rec != r)
        kfree(r);
}

void kt_start(struct input_handle *handle)
{
    container_of(handle->handler, struct kt_handler, h)->starts++;
}

struct input_device_id kt_ids[] = {
    { .flags = INPUT_DEVICE_ID_MATCH_VENDOR, .vendor = KT_VENDOR },
    {},
};

// A recording handler of the test devices, registered for the case's life.
struct kt_handler_guard {
    struct kt_handler kh = {};
    int error;
    kt_handler_guard(const char *name, bool filter)
    {
        // A filter only filters: what it leaves goes on to the others.
        kh.h.events = filter ? nullptr : input_ktest::rec_events;
        kh.h.filter = filter ? kt_filter : nullptr;
        kh.h.connect = kt_connect;
        kh.h.disconnect = kt_disconnect;
        kh.h.start = kt_start;
        kh.h.name = name;
        kh.h.id_table = kt_ids;
        kh.swallow_code = ~0u;
        error = input_register_handler(&kh.h);
    }
    ~kt_handler_guard()
    {
        if (!error)
            input_unregister_handler(&kh.h);
        kfree(kh.rec);
    }
    kt_rec *rec() { return kh.rec; }
};

// What the test devices' driver was told.
struct kt_driver_log {
    struct input_value v[64];
    unsigned int n;
    int opens, closes;
} kt_drv;

int kt_dev_event(struct input_dev *, unsigned int type, unsigned int code, int value)
{
    if (kt_drv.n < ARRAY_SIZE(kt_drv.v))
        kt_drv.v[kt_drv.n++] = { (__u16)type, (__u16)code, value };
    return 0;
}

int kt_dev_open(struct input_dev *)
{
    kt_drv.opens++;
    return 0;
}

void kt_dev_close(struct input_dev *)
{
    kt_drv.closes++;
}

// A keyboard-like test device: keys 1..127, LEDs 0..2, a sound, MSC_SCAN,
// REL_X, one absolute axis with fuzz 4. Its repeat values are preset (no
// repeat by the core, whose timer would add events at the host's pace)
// unless core_repeat.
struct input_dev *kt_make_dev(const char *name, bool core_repeat = false)
{
    struct input_dev *dev = input_allocate_device();
    if (!dev)
        return nullptr;
    dev->name = name;
    dev->id.bustype = BUS_VIRTUAL;
    dev->id.vendor = KT_VENDOR;
    dev->id.product = 1;
    dev->id.version = 1;
    for (unsigned int k = 1; k < 128; k++)
        input_set_capability(dev, EV_KEY, k);
    for (unsigned int l = 0; l < 3; l++)
        input_set_capability(dev, EV_LED, l);
    input_set_capability(dev, EV_SND, SND_BELL);
    input_set_capability(dev, EV_MSC, MSC_SCAN);
    input_set_capability(dev, EV_REL, REL_X);
    input_set_abs_params(dev, ABS_X, 0, 1000, 4, 0);
    __set_bit(EV_ABS, dev->evbit);
    __set_bit(EV_REP, dev->evbit);
    dev->event = kt_dev_event;
    dev->open = kt_dev_open;
    dev->close = kt_dev_close;
    if (!core_repeat)
        dev->rep[REP_DELAY] = 250;
    return dev;
}

struct kt_dev_guard {
    struct input_dev *dev;
    int error = -ENOMEM;
    explicit kt_dev_guard(const char *name = "ktest input", bool core_repeat = false)
        : dev(kt_make_dev(name, core_repeat))
    {
        if (dev) {
            error = input_register_device(dev);
            if (error) {
                input_free_device(dev);
                dev = nullptr;
            }
        }
    }
    void unregister()
    {
        if (dev)
            input_unregister_device(dev);
        dev = nullptr;
    }
    ~kt_dev_guard() { unregister(); }
};

bool kt_same(const struct input_value &a, unsigned int type, unsigned int code, int value)
{
    return a.type == type && a.code == code && a.value == value;
}

} // namespace

KTEST(input, event_path_keeps_state_and_drops_what_changes_nothing)
{
    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    kt_driver_log saved = kt_drv;
    kt_drv = {};
    kt_dev_guard d;
    KASSERT(d.dev && h.rec(), "registered and connected");
    KEXPECT_EQ(kt_drv.opens, 1, "the handle's open reached the driver");
    struct input_dev *dev = d.dev;
    kt_rec *r = h.rec();

    struct step {
        const char *what;
        unsigned int type, code;
        int value;
        bool passed;        // reaches the handler
        bool to_driver;     // reaches the driver's event at once
    };
    static const step steps[] = {
        { "a press", EV_KEY, 30, 1, true, false },
        { "the same press again", EV_KEY, 30, 1, false, false },
        { "a repeat always passes", EV_KEY, 30, 2, true, false },
        { "a repeat of a key that is up passes too", EV_KEY, 31, 2, true, false },
        { "the release", EV_KEY, 30, 0, true, false },
        { "a key the device lacks", EV_KEY, 200, 1, false, false },
        { "a key code past the highest", EV_KEY, KEY_MAX + 1, 1, false, false },
        { "relative 0 changes nothing", EV_REL, REL_X, 0, false, false },
        { "relative motion", EV_REL, REL_X, -3, true, false },
        { "an axis the device lacks", EV_REL, REL_Y, 5, false, false },
        { "LED on: driver and handlers", EV_LED, LED_CAPSL, 1, true, true },
        { "LED on again", EV_LED, LED_CAPSL, 1, false, false },
        { "sound: both, whatever the state", EV_SND, SND_BELL, 0, true, true },
        { "scan code: both", EV_MSC, MSC_SCAN, 0x1e, true, true },
        { "repeat delay changed", EV_REP, REP_DELAY, 500, true, true },
        { "repeat period changed", EV_REP, REP_PERIOD, 40, true, true },
        { "repeat delay unchanged", EV_REP, REP_DELAY, 500, false, false },
        { "negative repeat period", EV_REP, REP_PERIOD, -1, false, false },
        { "configuration marker: both", EV_SYN, SYN_CONFIG, 0, true, true },
        { "unknown marker", EV_SYN, 7, 0, false, false },
        { "a type the device lacks", EV_SW, 0, 1, false, false },
    };
    for (const step &s : steps) {
        unsigned int before = r->n, drv_before = kt_drv.n;
        input_event(dev, s.type, s.code, s.value);
        input_sync(dev);
        unsigned int got = r->n - before;
        // A passed value comes with its report marker; a lone marker is dropped.
        KEXPECT_EQ(got, s.passed ? 2u : 0u, "%s", s.what);
        if (s.passed && got == 2) {
            KEXPECT(kt_same(r->v[before], s.type, s.code, s.value), "%s", s.what);
            KEXPECT(kt_same(r->v[before + 1], EV_SYN, SYN_REPORT, 0), "%s", s.what);
        }
        KEXPECT_EQ(kt_drv.n - drv_before, s.to_driver ? 1u : 0u, "%s", s.what);
    }
    KEXPECT(test_bit(LED_CAPSL, dev->led));
    KEXPECT_EQ(dev->rep[REP_DELAY], 500);
    KEXPECT_EQ(r->dropped, 0u);
    d.unregister();
    KEXPECT_EQ(kt_drv.closes, 1, "the last close reached the driver");
    kt_drv = saved;
}

KTEST(input, absolute_axes_are_filtered_for_noise)
{
    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    kt_dev_guard d;
    KASSERT(d.dev && h.rec());
    kt_rec *r = h.rec();
    input_report_abs(d.dev, ABS_X, 100);
    input_sync(d.dev);
    KEXPECT_EQ(d.dev->absinfo[ABS_X].value, 100);

    // Fuzz 4 around the previous value (each step moves it).
    struct step {
        int in;
        int out;        // -1: dropped
    };
    static const step steps[] = {
        { 101, -1 },    // within half the fuzz: the old value, dropped
        { 103, -1 },    // within the fuzz: (3 * 100 + 103) / 4 = 100, dropped
        { 105, 102 },   // (3 * 100 + 105) / 4
        { 110, 110 },   // twice the fuzz from 102 is not strictly inside: unchanged
        { 104, 107 },   // within twice the fuzz: (110 + 104) / 2
        { 0, 0 },
    };
    for (const step &s : steps) {
        unsigned int before = r->n;
        input_report_abs(d.dev, ABS_X, s.in);
        input_sync(d.dev);
        if (s.out < 0) {
            KEXPECT_EQ(r->n, before, "%d dropped", s.in);
        } else {
            KEXPECT_EQ(r->n, before + 2, "%d passes", s.in);
            KEXPECT(kt_same(r->v[before], EV_ABS, ABS_X, s.out), "%d gives %d, got %d", s.in,
                    s.out, r->v[before].value);
        }
    }
}

KTEST(input, reports_are_batched_and_a_device_without_markers_still_delivers)
{
    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    kt_dev_guard d;
    KASSERT(d.dev && h.rec());
    kt_rec *r = h.rec();
    struct input_dev *dev = d.dev;
    // Keys and MSC (7), REL_X (1), ABS_X (1), the marker (1).
    KEXPECT_EQ(dev->hint_events_per_packet, 10u);
    KEXPECT_EQ(dev->max_vals, 12u);

    // One report of three values arrives as one batch.
    unsigned int b = r->batches;
    input_report_key(dev, 2, 1);
    input_report_key(dev, 3, 1);
    input_report_rel(dev, REL_X, 1);
    KEXPECT_EQ(r->batches, b, "nothing before the marker");
    input_sync(dev);
    KEXPECT_EQ(r->batches, b + 1);
    KEXPECT_EQ(r->n, 4u);

    // Never a marker: whole batches of max_vals - 2 values and a made-up one.
    unsigned int n = r->n;
    for (int i = 0; i < 10; i++)
        input_report_rel(dev, REL_X, 1);
    KEXPECT_EQ(r->batches, b + 2, "the full batch went");
    KEXPECT_EQ(r->n, n + 11);
    KEXPECT(kt_same(r->v[n + 10], EV_SYN, SYN_REPORT, 1), "closed by a marker of value 1");
    input_sync(dev);
    KEXPECT_EQ(r->batches, b + 2, "a marker with nothing before it is dropped");
}

KTEST(input, filters_come_first_and_swallow_what_they_take)
{
    kt_handler_guard plain("kt-record", false);
    KASSERT(!plain.error);
    kt_handler_guard filt("kt-filter", true);
    KASSERT(!filt.error);
    kt_dev_guard d("ktest input", true);
    KASSERT(d.dev && plain.rec() && filt.rec());
    KEXPECT_EQ(d.dev->rep[REP_DELAY], 250, "the core's repeat");
    KEXPECT_EQ(d.dev->rep[REP_PERIOD], 33);
    struct input_dev *dev = d.dev;
    KEXPECT(list_first_entry(&dev->h_list, struct input_handle, d_node) == &filt.rec()->handle,
            "the filter's handle heads the list although it connected second");

    // Auto-repeat by the core, quick enough for the test.
    input_event(dev, EV_REP, REP_DELAY, 10);
    input_event(dev, EV_REP, REP_PERIOD, 10);
    input_sync(dev);

    filt.kh.swallow_code = 40;
    kt_rec *r = plain.rec();
    unsigned int before = r->n;
    input_report_key(dev, 40, 1);
    input_sync(dev);
    KEXPECT_EQ(r->n, before + 1, "only the marker reaches the plain handler");
    KEXPECT(!timer_pending(&dev->timer), "a swallowed press arms no repeat");
    KEXPECT(filt.rec()->n >= 2 && kt_same(filt.rec()->v[filt.rec()->n - 2], EV_KEY, 40, 1),
            "the filter saw it");
    input_report_key(dev, 40, 0);
    input_sync(dev);

    // A press that passes repeats until any release.
    before = r->n;
    input_report_key(dev, 41, 1);
    input_sync(dev);
    KEXPECT(timer_pending(&dev->timer));
    auto repeats = [&] {
        unsigned int c = 0;
        for (unsigned int i = before; i < READ_ONCE(r->n); i++)
            c += kt_same(r->v[i], EV_KEY, 41, 2);
        return c;
    };
    KEXPECT(sleep_until([&] { return repeats() >= 3; }, 30), "repeats came: %u", repeats());
    input_report_key(dev, 42, 1);
    input_report_key(dev, 42, 0);
    input_sync(dev);
    KEXPECT(!timer_pending(&dev->timer), "another key's release stops the repeat");
    input_report_key(dev, 41, 0);
    input_sync(dev);
}

KTEST(input, a_grab_takes_every_event_and_injections_of_others_are_dropped)
{
    kt_handler_guard a("kt-a", false);
    kt_handler_guard b("kt-b", false);
    KASSERT(!a.error && !b.error);
    kt_dev_guard d;
    KASSERT(d.dev && a.rec() && b.rec());
    kt_rec *ra = a.rec(), *rb = b.rec();
    KEXPECT_EQ(input_grab_device(&ra->handle), 0);
    KEXPECT_EQ(input_grab_device(&rb->handle), -EBUSY);
    unsigned int na = ra->n, nb = rb->n;
    input_report_key(d.dev, 10, 1);
    input_sync(d.dev);
    KEXPECT_EQ(ra->n, na + 2);
    KEXPECT_EQ(rb->n, nb, "the other handle sees nothing");
    input_inject_event(&rb->handle, EV_KEY, 11, 1);
    input_inject_event(&rb->handle, EV_SYN, SYN_REPORT, 0);
    KEXPECT(!test_bit(11, d.dev->key), "the other's injection is dropped");
    input_inject_event(&ra->handle, EV_KEY, 11, 1);
    input_inject_event(&ra->handle, EV_SYN, SYN_REPORT, 0);
    KEXPECT(test_bit(11, d.dev->key), "the grabber's is processed");
    int starts = b.kh.starts;
    input_release_device(&ra->handle);
    KEXPECT_EQ(b.kh.starts, starts + 1, "the others are started again");
    nb = rb->n;
    input_report_key(d.dev, 10, 0);
    input_sync(d.dev);
    KEXPECT_EQ(rb->n, nb + 2, "after the release both see events");
}

KTEST(input, unregistering_releases_held_keys_before_the_handlers_go)
{
    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    kt_dev_guard d;
    KASSERT(d.dev && h.rec());
    kt_rec *r = h.rec();
    input_report_key(d.dev, 5, 1);
    input_report_key(d.dev, 77, 1);
    input_sync(d.dev);
    unsigned int before = r->n;
    int disconnects = h.kh.disconnects;
    d.unregister();
    KEXPECT_EQ(h.kh.disconnects, disconnects + 1);
    KASSERT(r->n == before + 3, "two releases and one marker, got %u", r->n - before);
    KEXPECT(kt_same(r->v[before], EV_KEY, 5, 0));
    KEXPECT(kt_same(r->v[before + 1], EV_KEY, 77, 0));
    KEXPECT(kt_same(r->v[before + 2], EV_SYN, SYN_REPORT, 1));
}

KTEST(input, key_maps_follow_the_table_and_release_keys_that_go)
{
    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    struct input_dev *dev = kt_make_dev("ktest keymap");
    KASSERT(dev);
    static __u16 table[4] = { 30, 31, 32, 30 };
    dev->keycode = table;
    dev->keycodesize = sizeof(table[0]);
    dev->keycodemax = ARRAY_SIZE(table);
    KASSERT(input_register_device(dev) == 0);
    kt_rec *r = h.rec();

    struct input_keymap_entry ke = {};
    ke.len = 1;
    ke.scancode[0] = 2;
    KEXPECT_EQ(input_get_keycode(dev, &ke), 0);
    KEXPECT_EQ(ke.keycode, 32u);
    KEXPECT_EQ(ke.len, 4);
    KEXPECT_EQ(ke.index, 2);

    struct bad {
        const char *what;
        __u8 flags, len;
        __u16 index;
        __u32 scancode, keycode;
    };
    static const bad bads[] = {
        { "length 3", 0, 3, 0, 1, 40 },
        { "scancode past the table", 0, 4, 0, 4, 40 },
        { "index past the table", INPUT_KEYMAP_BY_INDEX, 0, 9, 0, 40 },
        { "keycode past the highest", INPUT_KEYMAP_BY_INDEX, 0, 1, 0, KEY_MAX + 1 },
        { "keycode too wide for the table", INPUT_KEYMAP_BY_INDEX, 0, 1, 0, 0x10000 },
    };
    for (const bad &b : bads) {
        struct input_keymap_entry e = {};
        e.flags = b.flags;
        e.len = b.len;
        e.index = b.index;
        memcpy(e.scancode, &b.scancode, sizeof(b.scancode));
        e.keycode = b.keycode;
        KEXPECT_EQ(input_set_keycode(dev, &e), -EINVAL, "%s", b.what);
    }

    // Key 31 is down when its only entry is remapped: it is released.
    input_report_key(dev, 31, 1);
    input_sync(dev);
    unsigned int before = r->n;
    struct input_keymap_entry e = {};
    e.flags = INPUT_KEYMAP_BY_INDEX;
    e.index = 1;
    e.keycode = 200;
    KEXPECT_EQ(input_set_keycode(dev, &e), 0);
    KEXPECT_EQ(table[1], 200);
    KEXPECT(test_bit(200, dev->keybit) && !test_bit(31, dev->keybit));
    KASSERT(r->n == before + 2);
    KEXPECT(kt_same(r->v[before], EV_KEY, 31, 0) && kt_same(r->v[before + 1], EV_SYN, SYN_REPORT, 1));
    // Key 30 stays produced by the other entry that maps to it.
    e.index = 0;
    e.keycode = 201;
    KEXPECT_EQ(input_set_keycode(dev, &e), 0);
    KEXPECT(test_bit(30, dev->keybit), "entry 3 still gives it");
    // Mapping to 0 never advertises the reserved key.
    e.index = 3;
    e.keycode = KEY_RESERVED;
    KEXPECT_EQ(input_set_keycode(dev, &e), 0);
    KEXPECT(!test_bit(KEY_RESERVED, dev->keybit) && !test_bit(30, dev->keybit));
    input_unregister_device(dev);
}

KTEST(input, minors_come_from_the_legacy_range_then_the_dynamic_one)
{
    int a = input_get_new_minor(900, 2, false);
    int b = input_get_new_minor(900, 2, false);
    KEXPECT_EQ(a, 900);
    KEXPECT_EQ(b, 901);
    KEXPECT(input_get_new_minor(900, 2, false) < 0, "exhausted without the dynamic range");
    int c = input_get_new_minor(900, 2, true);
    KEXPECT(c >= INPUT_FIRST_DYNAMIC_DEV && c < 900, "dynamic minor %d", c);
    int d = input_get_new_minor(-1, 0, false);
    KEXPECT(d >= INPUT_FIRST_DYNAMIC_DEV && d != c, "a negative base is dynamic: %d", d);
    input_free_minor(901);
    KEXPECT_EQ(input_get_new_minor(900, 2, false), 901, "a freed one is reused");
    const int taken[] = { a, 901, c, d };
    for (int m : taken)
        if (m >= 0)
            input_free_minor((unsigned int)m);
}

namespace {
bool kt_match_never(struct input_handler *, struct input_dev *)
{
    return false;
}
}

KTEST(input, handlers_match_by_ids_and_capability_subsets)
{
    kt_dev_guard d;
    KASSERT(d.dev);
    struct input_device_id id = {};
    struct kt_handler kh = {};
    kh.h.events = input_ktest::rec_events;
    kh.h.connect = kt_connect;
    kh.h.disconnect = kt_disconnect;
    kh.h.name = "kt-match";
    struct input_device_id table[2] = {};
    kh.h.id_table = table;

    struct mcase {
        const char *what;
        unsigned long flags;
        __u16 vendor, product;
        unsigned int key;           // a key bit the entry asks for (0: none)
        unsigned int sw;            // a switch bit (~0u: none)
        bool with_match_never;
        bool connects;
    };
    static const mcase cases[] = {
        { "vendor and product", INPUT_DEVICE_ID_MATCH_VENDOR | INPUT_DEVICE_ID_MATCH_PRODUCT,
          KT_VENDOR, 1, 0, ~0u, false, true },
        { "another product", INPUT_DEVICE_ID_MATCH_VENDOR | INPUT_DEVICE_ID_MATCH_PRODUCT,
          KT_VENDOR, 2, 0, ~0u, false, false },
        { "a key it has", INPUT_DEVICE_ID_MATCH_VENDOR, KT_VENDOR, 0, 100, ~0u, false, true },
        { "a key it lacks", INPUT_DEVICE_ID_MATCH_VENDOR, KT_VENDOR, 0, 300, ~0u, false, false },
        { "a switch it lacks", INPUT_DEVICE_ID_MATCH_VENDOR, KT_VENDOR, 0, 0, 3, false, false },
        { "the highest switch code is not compared", INPUT_DEVICE_ID_MATCH_VENDOR, KT_VENDOR, 0, 0,
          SW_MAX, false, true },
        { "the handler's match refuses", INPUT_DEVICE_ID_MATCH_VENDOR, KT_VENDOR, 0, 0, ~0u, true,
          false },
    };
    for (const mcase &c : cases) {
        id = {};
        id.flags = c.flags;
        id.vendor = c.vendor;
        id.product = c.product;
        if (c.key)
            __set_bit(c.key, id.keybit);
        if (c.sw != ~0u)
            __set_bit(c.sw, id.swbit);
        table[0] = id;
        kh.h.match = c.with_match_never ? kt_match_never : nullptr;
        kh.connects = 0;
        kh.rec = nullptr;
        KASSERT(input_register_handler(&kh.h) == 0);
        KEXPECT_EQ(kh.connects, c.connects ? 1 : 0, "%s", c.what);
        input_unregister_handler(&kh.h);
        kfree(kh.rec);
    }
}

KTEST(input, information_texts_show_the_records)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // the full environment buffer
    // Bitmaps: leading zero words left out, inner zero words kept.
    unsigned long bm[4] = {};
    char buf[128];
    input_print_bitmap(buf, sizeof(buf), bm, 128, 0);
    KEXPECT(!strcmp(buf, "0"), "empty: %s", buf);
    bm[0] = 0x12;
    input_print_bitmap(buf, sizeof(buf), bm, 128, 0);
    KEXPECT(!strcmp(buf, "12"), "word 0 only: %s", buf);
    bm[2] = 0xa;
    input_print_bitmap(buf, sizeof(buf), bm, 128, 1);
    KEXPECT(!strcmp(buf, "a 0 12\n"), "words 2 and 0: %s", buf);

    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    int state = input_devices_state;
    kt_dev_guard d(nullptr);
    KASSERT(d.dev);
    struct input_dev *dev = d.dev;
    KEXPECT(input_devices_state != state, "the listing changed");

    // The module alias: no key below 0x71 although keys 1..127 exist.
    char *alias = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(alias);
    input_print_modalias(alias, PAGE_SIZE, dev, 0);
    static const char head[] = "input:b0006v7E57p0001e0001-e0,1,2,3,4,11,12,14,k71,72,";
    KEXPECT(!strncmp(alias, head, strlen(head)), "alias: %s", alias);
    KEXPECT(strstr(alias, ",7F,r0,a0,m4,l0,1,2,s1,f") != nullptr, "alias: %s", alias);

    // sysfs and /proc with no name, physical path or unique ID.
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    KASSERT(path);
    ktest_fs::mounted_fs sys("/ktest_input_sys", "sysfs");
    KASSERT(sys.ok());
    char file[160];
    snprintf(file, sizeof(file), "/ktest_input_sys%s/name", path);
    KEXPECT_EQ(read_text(file, buf, sizeof(buf)), 1);
    KEXPECT(!strcmp(buf, "\n"));
    snprintf(file, sizeof(file), "/ktest_input_sys%s/id/vendor", path);
    KEXPECT(read_text(file, buf, sizeof(buf)) > 0 && !strcmp(buf, "7e57\n"), "%s", buf);
    snprintf(file, sizeof(file), "/ktest_input_sys%s/capabilities/led", path);
    KEXPECT(read_text(file, buf, sizeof(buf)) > 0 && !strcmp(buf, "7\n"), "%s", buf);
    snprintf(file, sizeof(file), "/ktest_input_sys%s/capabilities/key", path);
    KEXPECT(read_text(file, buf, sizeof(buf)) > 0 && !strcmp(buf, "ffffffff ffffffff ffffffff fffffffe\n"),
            "%s", buf);

    char *proc = (char *)kmalloc(8192, GFP_KERNEL);
    KASSERT(proc);
    struct vfsmount *procfs = init_pid_ns.proc_mnt;
    KASSERT(ktest_fs::read_under(procfs, "bus/input/devices", proc, 8192) > 0);
    char block[512];
    snprintf(block, sizeof(block),
             "I: Bus=0006 Vendor=7e57 Product=0001 Version=0001\nN: Name=\"\"\nP: Phys=\n"
             "S: Sysfs=%s\nU: Uniq=\nH: Handlers=", path);
    const char *at = strstr(proc, block);
    KEXPECT(at != nullptr, "the head of the device's block:\n%s\nin:\n%s", block, proc);
    // Other handlers may hold the device too: the rest follows the handlers' line.
    static const char tail[] =
        "\nB: PROP=0\nB: EV=16001f\nB: KEY=ffffffff ffffffff ffffffff fffffffe\nB: REL=1\n"
        "B: ABS=1\nB: MSC=10\nB: LED=7\nB: SND=2\n\n";
    if (at) {
        const char *eol = strchr(at + strlen(block), '\n');
        KEXPECT(eol && strstr(at + strlen(block), "kt-record ") < eol, "our handler listed");
        KEXPECT(eol && !strncmp(eol, tail, strlen(tail)), "the bitmaps:\n%s", eol ? eol : "");
    }
    KASSERT(ktest_fs::read_under(procfs, "bus/input/handlers", proc, 8192) > 0);
    KEXPECT(strstr(proc, "Name=kt-record\n") != nullptr, "%s", proc);

    // Hot-plug variables: no NAME without a name.
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    KASSERT(env);
    KEXPECT_EQ(input_dev_uevent(&dev->dev, env), 0);
    bool product = false, name = false, modalias = false, led = false;
    for (int i = 0; i < env->envp_idx; i++) {
        product |= !strcmp(env->envp[i], "PRODUCT=6/7e57/1/1");
        name |= !strncmp(env->envp[i], "NAME=", 5);
        modalias |= !strncmp(env->envp[i], "MODALIAS=input:b0006v7E57", 25);
        led |= !strcmp(env->envp[i], "LED=7");
    }
    KEXPECT(product && !name && modalias && led);
    // A full buffer fails the event.
    env->buflen = UEVENT_BUFFER_SIZE - 8;
    env->envp_idx = 0;
    KEXPECT_EQ(input_dev_uevent(&dev->dev, env), -ENOMEM);

    kfree(env);
    kfree(proc);
    kfree(path);
    kfree(alias);
}

KTEST(input, the_devices_file_polls_readable_once_per_change)
{
    struct vfsmount *procfs = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(procfs->mnt_root, procfs, "bus/input/devices", O_RDONLY);
    KASSERT(!IS_ERR(f));
    // The first poll reports the state as news; after it, nothing until a change.
    f->f_op->poll(f, nullptr);
    KEXPECT_EQ(f->f_op->poll(f, nullptr) & POLLIN, 0u);
    {
        kt_dev_guard d;
        KASSERT(d.dev);
        KEXPECT(f->f_op->poll(f, nullptr) & POLLIN, "a device came");
        KEXPECT_EQ(f->f_op->poll(f, nullptr) & POLLIN, 0u, "only once");
    }
    KEXPECT(f->f_op->poll(f, nullptr) & POLLIN, "a device went");
    struct kt_handler kh = {};
    kh.h.events = input_ktest::rec_events;
    kh.h.connect = kt_connect;
    kh.h.disconnect = kt_disconnect;
    kh.h.name = "kt-poll";
    kh.h.id_table = kt_ids;
    KASSERT(input_register_handler(&kh.h) == 0);
    KEXPECT(f->f_op->poll(f, nullptr) & POLLIN, "a handler came");
    input_unregister_handler(&kh.h);
    kfree(kh.rec);
    __fput_sync(f);
}

namespace {
struct kt_storm {
    struct input_dev *dev;
    atomic_t done;
    int rounds;
    bool stop_churn;
};

int kt_storm_fn(void *p)
{
    auto *s = (kt_storm *)p;
    unsigned int key = 1 + (unsigned int)raw_smp_processor_id() % 100;
    for (int i = 0; i < s->rounds; i++) {
        input_report_key(s->dev, key, 1);
        input_sync(s->dev);
        input_report_key(s->dev, key, 0);
        input_sync(s->dev);
    }
    atomic_inc(&s->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

// Connects and disconnects a second handler while the reports flow: its
// handles join and leave the device's list under the readers.
int kt_churn_fn(void *p)
{
    auto *s = (kt_storm *)p;
    int rounds = 0;
    while (!READ_ONCE(s->stop_churn) || rounds < 3) {
        kt_handler_guard other("kt-churn", rounds & 1);
        rounds++;
    }
    atomic_inc(&s->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return rounds;
}
}

KTEST(input, reports_from_every_cpu_arrive_while_handlers_come_and_go)
{
    kt_handler_guard h("kt-record", false);
    KASSERT(!h.error);
    kt_dev_guard d;
    KASSERT(d.dev && h.rec());
    kt_rec *r = h.rec();
    r->n = 0;
    r->batches = 0;
    kt_storm s = { d.dev, ATOMIC_INIT(0), 60, false };
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 7, 1, [&](int, int cpu) {
        return kthread_create(kt_storm_fn, &s, "kt-input/%d", cpu);
    });
    KASSERT(n > 0);
    struct task_struct *churn = kthread_create(kt_churn_fn, &s, "kt-input-churn");
    KASSERT(!IS_ERR(churn));
    // Every value fits the record: four per round (two keys, two markers).
    s.rounds = (int)(KT_MAXREC / (4 * (unsigned int)n)) < 60 ? (int)(KT_MAXREC / (4 * (unsigned int)n)) : 60;
    locking_ktest::wake_all(tasks, n);
    wake_up_process(churn);
    KEXPECT(yield_until(&s.done, n));
    WRITE_ONCE(s.stop_churn, true);
    KEXPECT(yield_until(&s.done, n + 1));
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    kthread_stop(churn);
    // Reports of several CPUs may share a batch (one device is one stream),
    // but no key value is lost or doubled, and every batch ends in a marker.
    unsigned int keys = 0;
    bool closed = true;
    for (unsigned int i = 0; i < r->n; i++)
        keys += r->v[i].type == EV_KEY;
    closed = r->n && kt_same(r->v[r->n - 1], EV_SYN, SYN_REPORT, 0);
    KEXPECT_EQ(r->dropped, 0u);
    KEXPECT_EQ(keys, (unsigned int)(n * s.rounds * 2));
    KEXPECT(closed);
    for (unsigned int k = 0; k < KEY_CNT; k++)
        KEXPECT(!test_bit(k, d.dev->key), "key %u left down", k);
}

KTEST(input, set_capability_refuses_unknown_types)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 0);
    struct input_dev *dev = input_allocate_device();
    KASSERT(dev);
    ktest_console_capture cap;
    input_set_capability(dev, 9, 1);
    KEXPECT(cap.contains("input: input_set_capability: unknown type 9 (code 1)"));
    cap.finish();
    KEXPECT(!test_bit(9, dev->evbit));
    input_set_capability(dev, EV_KEY, KEY_MAX + 1);
    KEXPECT(!test_bit(EV_KEY, dev->evbit), "a code past the bitmap sets nothing");
    input_set_capability(dev, EV_PWR, 0);
    KEXPECT(test_bit(EV_PWR, dev->evbit));
    KEXPECT(!strncmp(dev_name(&dev->dev), "input", 5));
    input_free_device(dev);
}

// The batch of a device with tracking IDs but no slots is sized from the
// ID axis's width, clamped to 2..32 contacts: a range over the whole int
// must count as wide, not wrap into a narrow one.
KTEST(input, the_batch_estimate_clamps_the_tracking_range)
{
    static const struct {
        int min, max;
        unsigned int hint;  // contacts + marker, each contact's ID, keys and MSC
    } cases[] = {
        { 0, 9, 11 + 10 + 7 },
        { 0, 1000, 33 + 32 + 7 },
        { 0, INT_MAX, 33 + 32 + 7 },
        { INT_MIN, INT_MAX, 33 + 32 + 7 },
        { 5, 0, 3 + 2 + 7 },
    };
    for (const auto &c : cases) {
        struct input_dev *dev = input_allocate_device();
        KASSERT(dev);
        __set_bit(EV_ABS, dev->evbit);
        input_set_abs_params(dev, ABS_MT_TRACKING_ID, c.min, c.max, 0, 0);
        KASSERT(dev->absinfo);
        int error = input_register_device(dev);
        KEXPECT_EQ(error, 0);
        if (error) {
            input_free_device(dev);
            continue;
        }
        KEXPECT_EQ(dev->hint_events_per_packet, c.hint, "IDs %d..%d", c.min, c.max);
        input_unregister_device(dev);
    }
}

namespace {

// A registration that fails (a signal while it waits for the device list)
// while the driver, already reporting, is between finding the batch buffer
// and appending to it.
struct kt_reg_race {
    struct input_dev *dev;
    struct task_struct *registrar;
    int ret;
    bool done, in_window, freed_in_window, settled;
};
kt_reg_race *kt_reg_race_now;

constexpr unsigned long long KT_HANG_NS = 60000000000ULL;

int kt_register_until_signalled(void *p)
{
    auto *r = (kt_reg_race *)p;
    allow_signal(SIGKILL);
    r->ret = input_register_device(r->dev);
    WRITE_ONCE(r->done, true);
    return 0;
}

// On the event path, the event lock held.
void kt_fail_registration_in_window(struct input_dev *dev)
{
    kt_reg_race *r = kt_reg_race_now;
    r->in_window = true;
    send_sig(SIGKILL, r->registrar, 1);
    // Until the registration is over or waits for the lock held here.
    unsigned long long since = sched_clock();
    while (!READ_ONCE(r->done) && !rt_mutex_has_waiters(&dev->event_lock.lock) &&
           sched_clock() - since < KT_HANG_NS)
        yield();
    r->settled = READ_ONCE(r->done) || rt_mutex_has_waiters(&dev->event_lock.lock);
    r->freed_in_window = READ_ONCE(r->done);
}

} // namespace

KTEST(input, a_failed_registration_waits_for_the_report_being_batched)
{
    struct input_dev *dev = input_allocate_device();
    KASSERT(dev);
    input_set_capability(dev, EV_REL, REL_X);
    kt_reg_race r = { dev, nullptr, 1, false, false, false, false };
    kt_reg_race_now = &r;
    mutex_lock(&input_mutex);
    struct task_struct *t = kthread_create(kt_register_until_signalled, &r, "kt-input-reg");
    if (IS_ERR(t)) {
        mutex_unlock(&input_mutex);
        input_free_device(dev);
        KASSERT(false, "thread: %ld", PTR_ERR(t));
    }
    r.registrar = t;
    get_task_struct(t);
    wake_up_process(t);
    // It has published its buffer once it waits for the device list.
    unsigned long long since = sched_clock();
    while (!READ_ONCE(r.done) && !rt_mutex_has_waiters(&input_mutex.lock) &&
           sched_clock() - since < KT_HANG_NS)
        msleep(1);
    bool waiting = !READ_ONCE(r.done) && rt_mutex_has_waiters(&input_mutex.lock);
    if (waiting) {
        input_detail::batch_append_pause.fn = kt_fail_registration_in_window;
        WRITE_ONCE(input_detail::batch_append_pause.task, current);
        input_report_rel(dev, REL_X, 1);
        WRITE_ONCE(input_detail::batch_append_pause.task, nullptr);
    }
    mutex_unlock(&input_mutex);
    since = sched_clock();
    while (!(READ_ONCE(t->flags) & PF_EXITPIDONE) && sched_clock() - since < KT_HANG_NS)
        msleep(1);
    bool ended = READ_ONCE(t->flags) & PF_EXITPIDONE;
    put_task_struct(t);
    KASSERT(ended, "the registration ended");
    KEXPECT(waiting, "the registration waited for the device list");
    KEXPECT(r.in_window, "the report was held between finding the buffer and appending");
    KEXPECT(r.settled, "the registration neither ended nor waited for the lock");
    KEXPECT(!r.freed_in_window, "the buffer was freed under the report");
    KEXPECT(r.ret < 0, "interrupted: %d", r.ret);
    KEXPECT(!dev->vals);
    if (r.ret < 0)
        input_free_device(dev);
    else
        input_unregister_device(dev);
}
