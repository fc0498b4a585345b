// The Xen keyboard and pointer against a display back end that the test
// plays as domain 0: its store nodes, the shared page and the event channel.
#include "../input_rec_ktest.h"
#include "../../xen/xenstore_sim_ktest.h"
#include "../../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/input.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/interface/io/kbdif.h>

namespace {

// Records the values the two Xen devices deliver.
struct kbd_handler {
    struct input_handler h;
    input_ktest::rec *kbd, *ptr;
} kh;

int kh_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    bool is_kbd = !strcmp(dev->name, "Xen Virtual Keyboard");
    if (!is_kbd && strcmp(dev->name, "Xen Virtual Pointer"))
        return -ENODEV;
    input_ktest::rec *r = input_ktest::rec_connect(handler, dev);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    (is_kbd ? kh.kbd : kh.ptr) = r;
    return 0;
}

void kh_disconnect(struct input_handle *handle)
{
    input_ktest::rec_disconnect(handle);
}

struct input_device_id kh_ids[] = {
    { .flags = INPUT_DEVICE_ID_MATCH_VENDOR, .vendor = 0x5853 },
    {},
};

bool node_is(const char *path, const char *want)
{
    char buf[32];
    return xs_sim::read(path, buf, sizeof(buf)) == 0 && !strcmp(buf, want);
}

int node_int(const char *path)
{
    char buf[32];
    if (xs_sim::read(path, buf, sizeof(buf)))
        return -1;
    return (int)simple_strtoul(buf, nullptr, 10);
}

void put_event(struct xenkbd_page *page, const union xenkbd_in_event &ev)
{
    memcpy(&XENKBD_IN_RING_REF(page, page->in_prod), &ev, sizeof(ev));
    wmb();
    page->in_prod++;
}

bool has(input_ktest::rec *r, unsigned int type, unsigned int code, int value)
{
    for (unsigned int i = 0; r && i < READ_ONCE(r->n); i++)
        if (r->v[i].type == type && r->v[i].code == code && r->v[i].value == value)
            return true;
    return false;
}

void no_hook(int, void *) {}

} // namespace

KTEST(hvsim_xen_kbd, events_reach_the_input_core)
{
    KASSERT(xs_sim::active());
    // The platform device starts the grant table in an HVM guest; none here.
    KASSERT(gnttab_init() == 0);
    kh = {};
    kh.h.connect = kh_connect;
    kh.h.disconnect = kh_disconnect;
    kh.h.events = input_ktest::rec_events;
    kh.h.name = "xenkbd-ktest";
    kh.h.id_table = kh_ids;
    KASSERT(input_register_handler(&kh.h) == 0);

    xs_sim::write("backend/vkbd/1/0/state", "1");
    xs_sim::write("device/vkbd/0/backend-id", "0");
    xs_sim::write("device/vkbd/0/backend", "backend/vkbd/1/0");
    xs_sim::write("device/vkbd/0/state", "1");
    KEXPECT(sleep_until([] { return node_is("device/vkbd/0/state", "3"); }, 60), "no Initialised");
    xs_sim::write("backend/vkbd/1/0/state", "4");       // straight to Connected
    KEXPECT(sleep_until([] { return node_is("device/vkbd/0/state", "4"); }, 60), "no Connected");
    KASSERT(kh.kbd && kh.ptr, "devices not seen");

    int gref = node_int("device/vkbd/0/page-gref"), port = node_int("device/vkbd/0/event-channel");
    KASSERT(gref > 0 && port > 0, "gref %d port %d", gref, port);
    auto *page = (struct xenkbd_page *)hvsim::xen::map_guest_grant(0, (grant_ref_t)gref, true);
    KASSERT(page);
    int remote = hvsim::xen::remote_bind(0, (evtchn_port_t)port, no_hook, nullptr);
    KASSERT(remote > 0, "bind %d", remote);

    // Indexes past the ring's length wrap: start at 50 so events sit in
    // entries 50, 0 and 1.
    page->in_cons = page->in_prod = 50;
    union xenkbd_in_event ev = {};
    ev.key.type = XENKBD_TYPE_KEY;
    ev.key.pressed = 1;
    ev.key.keycode = 30;                    // a key: the keyboard
    put_event(page, ev);
    ev.key.keycode = 0x110;                 // a button: the pointer
    put_event(page, ev);
    ev = {};
    ev.motion.type = XENKBD_TYPE_MOTION;
    ev.motion.rel_x = 5;
    ev.motion.rel_y = -3;
    ev.motion.rel_z = 1;
    put_event(page, ev);
    hvsim::xen::remote_notify(remote);
    KEXPECT(sleep_until([&] { return READ_ONCE(page->in_cons) == 53; }, 60), "cons %u", page->in_cons);
    KEXPECT(has(kh.kbd, EV_KEY, 30, 1));
    KEXPECT(has(kh.ptr, EV_KEY, 0x110, 1));
    KEXPECT(has(kh.ptr, EV_REL, REL_X, 5) && has(kh.ptr, EV_REL, REL_Y, -3));
    KEXPECT(has(kh.ptr, EV_REL, REL_WHEEL, -1));

    // A key neither device has is logged and dropped; a producer more than
    // a ring ahead is refused without reading the ring.
    unsigned int before = kh.kbd->n + kh.ptr->n;
    {
        ktest_console_capture cap;
        ev = {};
        ev.key.type = XENKBD_TYPE_KEY;
        ev.key.pressed = 1;
        ev.key.keycode = 0x2ff;
        put_event(page, ev);
        hvsim::xen::remote_notify(remote);
        KEXPECT(sleep_until([&] { return READ_ONCE(page->in_cons) == 54; }, 60));
        page->in_prod = page->in_cons + XENKBD_IN_RING_LEN + 3;
        hvsim::xen::remote_notify(remote);
        KEXPECT(sleep_until([&] { return READ_ONCE(page->in_cons) == page->in_prod; }, 60));
        const char *log = cap.finish();
        KEXPECT(strstr(log, "xen_kbdfront: unhandled keycode 0x2ff"), "log: %s", log);
    }
    KEXPECT_EQ(kh.kbd->n + kh.ptr->n, before);

    hvsim::xen::remote_close(remote);
    hvsim::xen::release_guest_grant(0, (grant_ref_t)gref, true);
    xs_sim::rm("device/vkbd");
    KEXPECT(xs_sim::watch_barrier());       // the devices are gone after it
    input_unregister_handler(&kh.h);
    kfree(kh.kbd);
    kfree(kh.ptr);
    xs_sim::rm("backend/vkbd");
}

// A connection that fails at its last store write is undone: unbinding the
// interrupt closes the event channel, which is then not closed once more
// (by then the port may be another device's).
KTEST(hvsim_xen_kbd, a_failed_connect_closes_its_event_channel_once)
{
    KASSERT(xs_sim::active());
    KASSERT(gnttab_init() == 0);
    char buf[96];
    xs_sim::refuse_writes_to("device/vkbd/1/event-channel", -ENOSPC);
    unsigned long closes = hvsim::xen::evtchn_ops(EVTCHNOP_close);
    {
        ktest_console_capture cap;
        xs_sim::make_node_pair("vkbd", "1");
        // The bus reports the failed probe once the driver has undone it.
        KEXPECT(sleep_until([&] {
                    return xs_sim::read("error/device/vkbd/1/error", buf, sizeof(buf)) == 0 &&
                           strstr(buf, "xenbus_dev_probe on");
                }, 60), "no probe failure reported");
        const char *log = cap.finish();
        KEXPECT(strstr(log, "writing xenstore"), "log: %s", log);
        KEXPECT(!strstr(log, "freeing event channel"), "log: %s", log);
    }
    KEXPECT_EQ(hvsim::xen::evtchn_ops(EVTCHNOP_close) - closes, 1UL);

    xs_sim::refuse_writes_to("", 0);
    xs_sim::rm("device/vkbd");
    KEXPECT(xs_sim::watch_barrier());
    xs_sim::rm("backend/vkbd");
    xs_sim::rm("error/device/vkbd");
}
