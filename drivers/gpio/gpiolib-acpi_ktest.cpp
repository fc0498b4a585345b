// ACPI GPIO over test chips in memory whose ACPI nodes come from the
// suite's own table: a consumer's GPIO connections resolved to lines (by
// index, through the library, with the table fallback), _AEI events that
// run their _Exx/_Lxx or _EVT method from the chip's interrupts (edge and
// level flows on software lines), their removal, refused event tables, and
// events with lookups from every CPU. The methods also write a line to the
// firmware debug port, which a boot with that port shows the host.
#include <tovra/ktest.h>
#include <tovra/ktest_irq.h>
#include <tovra/ktest_threads.h>
#include <tovra/slab.h>
#include "gpiolib-acpi_ktest_aml.h"
#include "gpiolib-acpi_ktest_chip.h"

namespace {

using namespace acpi_gpio_aml;
using acpi_gpio_ktest::acpi_chip;
using acpi_gpio_ktest::aml_int;

void event_method(ktest_aml_writer &w, const char *name, u8 args, u32 code, const char *line)
{
    acpi_gpio_aml::event_method(w, name, args, code, line, "\\KGDB");
}

u32 device_open(ktest_aml_writer &w, const char *name)
{
    return acpi_gpio_aml::device_open(w, name, "TQGP0001");
}

constexpr u16 PIN_PAST_A = 40;  // chip A has 32 lines
u8 table[3072];

// \TGA0: _E1F, _L05 (and the decoys _L1F, _E05), no _EVT; its _AEI also
// names pin 7 (no method), pin 0x1F again, a pin past the chip and an I/O
// connection. \TGB0: _EVT and _L03. \TGC0: a good event, then a
// descriptor whose path lies past it. \TGD0: _EVT for pin 4 twice and
// pin 6, whose line the case holds. \TGU0: a consumer; \TGX0: no chip.
int fixture()
{
    static int state = 1;
    if (state != 1)
        return state;
    ktest_aml_writer w = ktest_aml_begin(table, sizeof(table));
    w.byte_region("KGDR", 1, 0x402, "KGDB");

    u32 at = device_open(w, "TGA0");
    static res_builder aei;
    aei.gpio(CONN_INT, INT_EDGE, 0x1F, "\\TGA0").gpio(CONN_INT, INT_LEVEL, 5, "\\TGA0")
        .gpio(CONN_INT, INT_EDGE, 7, "\\TGA0").gpio(CONN_INT, INT_LEVEL, 0x1F, "\\TGA0")
        .gpio(CONN_INT, INT_EDGE, PIN_PAST_A, "\\TGA0").gpio(CONN_IO, 0, 3, "\\TGA0").end();
    w.name_buf("_AEI", aei.b, aei.n);
    event_method(w, "_E1F", 0, 0xE1F, "KTGPIO-A-E1F");
    event_method(w, "_L1F", 0, 0x11F, "KTGPIO-A-L1F");
    event_method(w, "_E05", 0, 0xE05, "KTGPIO-A-E05");
    event_method(w, "_L05", 0, 0x105, "KTGPIO-A-L05");
    event_method(w, "_E28", 0, 0xE28, "KTGPIO-A-E28");  // pin 40, past the chip
    w.close(at);

    at = device_open(w, "TGB0");
    static res_builder aeib;
    aeib.gpio(CONN_INT, INT_EDGE, 2, "\\TGB0").gpio(CONN_INT, INT_LEVEL, 3, "\\TGB0").end();
    w.name_buf("_AEI", aeib.b, aeib.n);
    event_method(w, "_EVT", 1, ~0u, "KTGPIO-B-EVT");
    event_method(w, "_L03", 0, 0x103, "KTGPIO-B-L03");
    w.close(at);

    at = device_open(w, "TGC0");
    static res_builder aeic;
    aeic.gpio(CONN_INT, INT_EDGE, 1, "\\TGC0");
    static u8 bad[32];
    u32 n = gpio_res(bad, CONN_INT, INT_EDGE, 2, "\\TGC0");
    put_unaligned_le16(0x40, bad + 17);  // the path past the descriptor
    aeic.raw(bad, n).end();
    w.name_buf("_AEI", aeic.b, aeic.n);
    event_method(w, "_E01", 0, 0xE01, "KTGPIO-C-E01");
    w.close(at);

    at = device_open(w, "TGD0");
    static res_builder aeid;
    aeid.gpio(CONN_INT, INT_EDGE, 4, "\\TGD0").gpio(CONN_INT, INT_EDGE, 4, "\\TGD0")
        .gpio(CONN_INT, INT_EDGE, 6, "\\TGD0").end();
    w.name_buf("_AEI", aeid.b, aeid.n);
    event_method(w, "_EVT", 1, ~0u, "KTGPIO-D-EVT");
    w.close(at);

    at = device_open(w, "TGU0");
    const u8 mem[] = {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xd0, 0xfe, 0x00, 0x04, 0x00, 0x00};
    static res_builder crs;
    crs.gpio(CONN_IO, 0, 3, "\\TGA0").raw(mem, sizeof(mem))
        .gpio(CONN_INT, INT_EDGE | INT_ACTIVE_LOW, 0x1F, "\\TGA0")
        .gpio(CONN_IO, 0, PIN_PAST_A, "\\TGA0").gpio(CONN_IO, 0, 1, "\\NOPE")
        .gpio(CONN_IO, 0, 2, "^TGB0").gpio(CONN_IO, 0, 1, "\\TGX0")
        .gpio(CONN_IO, INT_ACTIVE_LOW, 4, "\\TGB0").end();
    w.name_buf("_CRS", crs.b, crs.n);
    w.close(at);

    at = w.device("TGX0");
    w.name_str("_HID", "TQGP0002");
    w.close(at);
    if (!w.fits())
        return state = -ENOSPC;
    ktest_aml_finish(w, "TQAGPIO");
    const char *const paths[] = {"\\TGA0", "\\TGB0", "\\TGC0", "\\TGD0", "\\TGU0", "\\TGX0"};
    return state = ktest_acpi_load_and_scan((struct acpi_table_header *)table, paths);
}

irqreturn_t busy_handler(int, void *) { return IRQ_HANDLED; }

}  // namespace

KTEST(acpi_gpio, connections_resolve_by_index_and_through_the_library)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    acpi_chip a("\\TGA0", 1, 32), b("\\TGB0", 2, 8);
    KASSERT(a.ok && b.ok);
    KASSERT(a.add() == 0);
    KASSERT(b.add() == 0);
    struct platform_device_info info = {};
    info.acpi_node = adev_of("\\TGU0");
    info.name = "kt-acpi-gpio-user";
    info.id = -1;
    struct platform_device *user = platform_device_register_full(&info);
    KASSERT(!IS_ERR(user));
    struct device *dev = &user->dev;
    const struct {
        int index;
        int gpio;    // or the error
        bool gpioint, active_low;
    } cases[] = {
        {0, a.gc.base + 3, false, false},
        {1, a.gc.base + 0x1F, true, true},      // the memory descriptor between is not counted
        {2, -EINVAL, false, false},             // pin past the chip
        {3, -ENODEV, false, false},             // no such node
        {4, b.gc.base + 2, false, false},       // a path relative to the consumer
        {5, -ENODEV, false, false},             // a node without a chip
        {6, b.gc.base + 4, false, false},       // active low, but not an interrupt
        {7, -ENOENT, false, false},
        {100, -ENOENT, false, false},
    };
    for (const auto &c : cases) {
        struct acpi_gpio_info gi = {true, true};
        struct gpio_desc *d = acpi_get_gpiod_by_index(dev, c.index, &gi);
        if (c.gpio < 0) {
            KEXPECT_EQ(PTR_ERR(d), c.gpio, "index %d", c.index);
            KEXPECT(gi.gpioint && gi.active_low, "index %d: info untouched without a line", c.index);
            continue;
        }
        KEXPECT(!IS_ERR(d) && desc_to_gpio(d) == c.gpio, "index %d: %ld", c.index, PTR_ERR(d));
        KEXPECT_EQ(gi.gpioint, c.gpioint, "index %d", c.index);
        KEXPECT_EQ(gi.active_low, c.active_low, "index %d", c.index);
    }
    KEXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(nullptr, 0, nullptr)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(&a.pdev->dev, 0, nullptr)), -ENOENT, "no _CRS");
    struct platform_device *plain = platform_device_register_simple("kt-acpi-gpio-plain", -1, nullptr, 0);
    KASSERT(!IS_ERR(plain));
    KEXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(&plain->dev, 0, nullptr)), -ENODEV);

    // Through the library: the line is requested, active-low only for an
    // active-low interrupt connection; an ACPI error is final, -ENOENT
    // falls back to the lookup tables.
    struct gpio_desc *d0 = gpiod_get_index(dev, "reset", 0);
    struct gpio_desc *d1 = gpiod_get_index(dev, "irq", 1);
    struct gpio_desc *d6 = gpiod_get_index(dev, "low", 6);
    KASSERT(!IS_ERR(d0) && !IS_ERR(d1) && !IS_ERR(d6));
    KEXPECT_EQ(desc_to_gpio(d1), a.gc.base + 0x1F);
    KEXPECT_EQ(gpiod_is_active_low(d0), 0);
    KEXPECT_EQ(gpiod_is_active_low(d1), 1);
    KEXPECT_EQ(gpiod_is_active_low(d6), 0);
    KEXPECT_EQ(gpiochip_is_requested(&a.gc, 0x1F) != nullptr, true);
    KEXPECT_EQ(PTR_ERR(gpiod_get_index(dev, "x", 2)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(gpiod_get_index(dev, "x", 7)), -ENOENT);
    // Added once a boot: the library has no way to take a table back.
    static struct gpiod_lookup_table *fallback;
    if (!fallback) {
        const struct gpiod_lookup entries[] = {
            GPIO_LOOKUP_IDX("\\TGB0", 7, "x", 7, GPIO_ACTIVE_HIGH),
            {},
        };
        fallback = static_cast<struct gpiod_lookup_table *>(
            kzalloc(sizeof(*fallback) + sizeof(entries), GFP_KERNEL));
        KASSERT(fallback);
        fallback->dev_id = "kt-acpi-gpio-user";
        memcpy(fallback->table, entries, sizeof(entries));
        gpiod_add_lookup_table(fallback);
    }
    struct gpio_desc *d7 = gpiod_get_index(dev, "x", 7);
    KEXPECT(!IS_ERR(d7) && desc_to_gpio(d7) == b.gc.base + 7, "%ld", PTR_ERR(d7));
    KEXPECT_EQ(PTR_ERR(gpiod_get_index(dev, "x", 3)), -ENODEV, "the table does not hide ACPI's error");
    if (!IS_ERR(d7))
        gpiod_put(d7);
    KEXPECT_EQ(a.remove(), -EBUSY, "a requested line keeps the chip");
    gpiod_put(d0);
    gpiod_put(d1);
    gpiod_put(d6);
    platform_device_unregister(plain);
    platform_device_unregister(user);
    KEXPECT_EQ(b.remove(), 0);
    KEXPECT_EQ(a.remove(), 0);
}

KTEST(acpi_gpio, events_run_their_methods_on_edge_and_level_until_removed)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    acpi_chip a("\\TGA0", 3, 32, 1u << 5), b("\\TGB0", 4, 8, 1u << 3);
    KASSERT(a.ok && b.ok);
    {
        ktest_console_capture cap;
        KASSERT(a.add() == 0);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "GPIO pin 31 listed twice in _AEI") != nullptr, "%s", text);
    }
    KASSERT(b.add() == 0);
    // Pin 7 has no method and A no _EVT; pin 40 is past the chip (its
    // line never asked for); the I/O connection is no event.
    for (unsigned pin = 0; pin < 32; pin++)
        KEXPECT_EQ(a.events_on(pin), pin == 0x1F || pin == 5 ? 1 : 0, "A pin %u", pin);
    KEXPECT(!a.to_irq_past_chip);
    for (unsigned pin = 0; pin < 8; pin++)
        KEXPECT_EQ(b.events_on(pin), pin == 2 || pin == 3 ? 1 : 0, "B pin %u", pin);

    const struct {
        acpi_chip *chip;
        const char *node;
        unsigned pin;
        unsigned long long last;  // what the method stored
    } fires[] = {
        {&a, "\\TGA0", 0x1F, 0xE1F},  // edge: _E1F, not _L1F
        {&a, "\\TGA0", 5, 0x105},     // level: _L05, not _E05
        {&b, "\\TGB0", 2, 2},         // _EVT with the pin
        {&b, "\\TGB0", 3, 0x103},     // its own _L03 before _EVT
        {&a, "\\TGA0", 0x1F, 0xE1F},
    };
    unsigned long long hits_a = aml_int("\\TGA0", "HITS"), hits_b = aml_int("\\TGB0", "HITS");
    for (const auto &f : fires) {
        const int unmasks = f.chip->unmasks;
        ktest_irq::fire_sync(f.chip->irq(f.pin));
        // A level line stays masked until its method ran.
        if (f.pin == 5 || (f.chip == &b && f.pin == 3))
            KEXPECT_EQ(f.chip->unmasks, unmasks + 1, "%s pin %u", f.node, f.pin);
        KEXPECT_EQ(f.chip->masked, 0u, "%s pin %u", f.node, f.pin);
        unsigned long long &hits = f.chip == &a ? hits_a : hits_b;
        hits++;
        KEXPECT_EQ(aml_int(f.node, "LAST"), f.last, "%s pin %u", f.node, f.pin);
        KEXPECT_EQ(aml_int(f.node, "HITS"), hits, "%s pin %u", f.node, f.pin);
    }
    // Removal frees every event's line; the chip comes back with them.
    KEXPECT_EQ(a.remove(), 0);
    KEXPECT_EQ(a.events_on(0x1F), 0);
    KEXPECT_EQ(a.events_on(5), 0);
    {
        ktest_console_capture cap;
        KASSERT(a.add() == 0);
        const char *text = cap.finish();
        KEXPECT(!strstr(text, "Failed to request IRQ"), "%s", text);
    }
    KEXPECT_EQ(a.events_on(0x1F), 1);
    ktest_irq::fire_sync(a.irq(0x1F));
    KEXPECT_EQ(aml_int("\\TGA0", "HITS"), hits_a + 1);
    KEXPECT_EQ(b.remove(), 0);
    KEXPECT_EQ(b.events_on(2), 0);
    KEXPECT_EQ(b.events_on(3), 0);
    KEXPECT_EQ(a.remove(), 0);
    KEXPECT_EQ(a.events_on(0x1F), 0);
}

KTEST(acpi_gpio, refused_event_tables_leave_nothing_half_registered)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    // A descriptor that does not parse refuses the whole _AEI: the good
    // event before it is not registered either.
    acpi_chip c("\\TGC0", 5, 8);
    KASSERT(c.ok);
    {
        ktest_console_capture cap;
        KASSERT(c.add() == 0);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "Failed to read _AEI") != nullptr, "%s", text);
    }
    KEXPECT_EQ(c.events_on(1), 0);
    KEXPECT_EQ(c.remove(), 0);

    // Pin 4 twice: the second is refused before any request. Pin 6's
    // line is held by someone else: its request fails and leaves no
    // record, so removal frees only pin 4's and leaves the holder's.
    acpi_chip d("\\TGD0", 6, 8);
    KASSERT(d.ok);
    static int holder;
    KASSERT(request_irq(d.irq(6), busy_handler, 0, "kt-holder", &holder) == 0);
    {
        ktest_console_capture cap;
        KASSERT(d.add() == 0);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "GPIO pin 4 listed twice in _AEI") != nullptr, "%s", text);
        char want[64];
        snprintf(want, sizeof(want), "Failed to request IRQ %u ACPI event handler", d.irq(6));
        KEXPECT(strstr(text, want) != nullptr, "%s", text);
    }
    KEXPECT_EQ(d.events_on(4), 1);
    ktest_irq::fire_sync(d.irq(4));
    KEXPECT_EQ(aml_int("\\TGD0", "LAST"), 4u);
    KEXPECT_EQ(d.remove(), 0);
    KEXPECT_EQ(d.events_on(4), 0);
    struct irqaction *act = irq_to_desc(d.irq(6))->action;
    KEXPECT(act && act->dev_id == &holder && !act->next);
    free_irq(d.irq(6), &holder);
}

namespace {

struct every_cpu {
    acpi_chip *a, *b;
    struct device *user;
    atomic_t bad_lookups;
    atomic_t done;
};

int fire_and_look_up(void *data)
{
    auto *e = (every_cpu *)data;
    const int me = raw_smp_processor_id();
    for (int i = 0; i < 100; i++) {
        // Each CPU its own line: A's edge pin, A's level pin, B's two.
        switch ((me + i) & 3) {
        case 0: ktest_irq::fire_sync(e->a->irq(0x1F)); break;
        case 1: ktest_irq::fire_sync(e->a->irq(5)); break;
        case 2: ktest_irq::fire_sync(e->b->irq(2)); break;
        default: ktest_irq::fire_sync(e->b->irq(3)); break;
        }
        struct acpi_gpio_info gi;
        struct gpio_desc *d = acpi_get_gpiod_by_index(e->user, 1, &gi);
        if (IS_ERR(d) || desc_to_gpio(d) != e->a->gc.base + 0x1F || !gi.gpioint)
            atomic_inc(&e->bad_lookups);
        if (i % 16 == 0)
            yield();
    }
    atomic_inc(&e->done);
    return locking_ktest::wait_for_stop();
}

}  // namespace

KTEST(acpi_gpio, events_and_lookups_from_every_cpu)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    acpi_chip a("\\TGA0", 7, 32, 1u << 5), b("\\TGB0", 8, 8, 1u << 3);
    KASSERT(a.ok && b.ok);
    KASSERT(a.add() == 0 && b.add() == 0);
    struct platform_device_info info = {};
    info.acpi_node = adev_of("\\TGU0");
    info.name = "kt-acpi-gpio-user";
    info.id = 1;
    struct platform_device *user = platform_device_register_full(&info);
    KASSERT(!IS_ERR(user));
    every_cpu e = {&a, &b, &user->dev, ATOMIC_INIT(0), ATOMIC_INIT(0)};
    const unsigned long long before = aml_int("\\TGA0", "HITS") + aml_int("\\TGB0", "HITS");
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int) {
        return kthread_create(fire_and_look_up, &e, "kt-agpio/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    while (atomic_read(&e.done) < n)
        yield();
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&e.bad_lookups), 0);
    // Interrupts of one line that come while its method runs fold into
    // one run; every line ran at least once, none more often than fired.
    const unsigned long long ran = aml_int("\\TGA0", "HITS") + aml_int("\\TGB0", "HITS") - before;
    KEXPECT(ran >= 4 && ran <= 100ull * (unsigned)n, "%llu runs", ran);
    platform_device_unregister(user);
    KEXPECT_EQ(b.remove(), 0);
    KEXPECT_EQ(a.remove(), 0);
    KEXPECT_EQ(a.events_on(0x1F) | a.events_on(5) | b.events_on(2) | b.events_on(3), 0);
}
