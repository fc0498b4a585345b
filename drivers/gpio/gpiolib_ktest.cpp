// The GPIO library over test chips whose lines are bits in memory: the
// number space (dynamic bases, refused and overlapping ranges), requests
// and their undoing, directions and levels with active-low and the
// open-drain/open-source emulation, interrupt marking, lookup tables with
// device-managed lines, the debugfs "gpio" file, one line contended from
// every CPU, and an auto-request racing the removal of its line's chip.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/gpio.h>
#include <tovra/platform_device.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/tracepoint.h>
#include <trace/events/gpio.h>
#include "gpiolib_internal.h"

namespace {

// A chip whose direction and level registers are words in memory.
struct mem_chip {
    // The chip is embedded by value, so a callback that is handed only the gpio_chip pointer can
    // step back to the words around it with container_of.
    struct gpio_chip gc;
    // Bit n of this word and of the two below belongs to the line at offset n.
    u32 out;        // 1: output
    // The raw level, before any active-low translation. Turning a line to input leaves it alone,
    // so reading the line then gives the level last driven.
    u32 level;
    // Follows the library's request and free callbacks; tests compare it with 0 to show that every
    // request was undone.
    u32 requested;
};

// Valid only for a gpio_chip that sits inside a mem_chip.
mem_chip *to_mem(struct gpio_chip *gc) { return container_of(gc, mem_chip, gc); }

// Refuses nothing, not even a bit that is already set, so an -EBUSY seen by a test comes from the
// library and not from the chip.
int mem_request(struct gpio_chip *gc, unsigned off)
{
    to_mem(gc)->requested |= 1u << off;
    return 0;
}
void mem_free(struct gpio_chip *gc, unsigned off) { to_mem(gc)->requested &= ~(1u << off); }
// The register has 1 for output but the callback answers 0 for output and 1 for input, hence the
// negation: with out = 2, offset 1 gives 0 and offset 0 gives 1.
int mem_get_direction(struct gpio_chip *gc, unsigned off) { return !(to_mem(gc)->out & (1u << off)); }
int mem_input(struct gpio_chip *gc, unsigned off)
{
    to_mem(gc)->out &= ~(1u << off);
    return 0;
}
void mem_set(struct gpio_chip *gc, unsigned off, int v)
{
    if (v)
        to_mem(gc)->level |= 1u << off;
    else
        to_mem(gc)->level &= ~(1u << off);
}
// The level is written before the direction bit, so the line never shows up as an output that
// still has its old level.
int mem_output(struct gpio_chip *gc, unsigned off, int v)
{
    mem_set(gc, off, v);
    to_mem(gc)->out |= 1u << off;
    return 0;
}
// The double negation brings the masked bit down to 0 or 1; for offset 6 the mask alone would give
// 64.
int mem_get(struct gpio_chip *gc, unsigned off) { return !!(to_mem(gc)->level & (1u << off)); }
int mem_to_irq(struct gpio_chip *, unsigned off) { return 40 + (int)off; }

// Wipes the whole structure first, so it must not run on a registered chip. Afterwards all lines
// are low inputs, and callbacks not set here, such as the debounce one, stay null. A base of -1
// asks the library to choose the numbers.
void init_chip(mem_chip *c, const char *label, int base, u16 ngpio)
{
    *c = {};
    c->gc.label = label;
    c->gc.base = base;
    c->gc.ngpio = ngpio;
    c->gc.request = mem_request;
    c->gc.free = mem_free;
    c->gc.get_direction = mem_get_direction;
    c->gc.direction_input = mem_input;
    c->gc.direction_output = mem_output;
    c->gc.get = mem_get;
    c->gc.set = mem_set;
    c->gc.to_irq = mem_to_irq;
}

} // namespace

// Three chips stay registered while the table tries further ranges against them. The chips live on
// the stack, so each one added must be removed before its scope ends.
KTEST(gpio, number_space)
{
    mem_chip a, b, fixed;
    init_chip(&a, "kt-gpio-a", -1, 32);
    init_chip(&b, "kt-gpio-b", -1, 32);
    init_chip(&fixed, "kt-gpio-f", 100, 16);
    KASSERT(gpiochip_add(&a.gc) == 0);
    KASSERT(gpiochip_add(&b.gc) == 0);
    // Dynamic bases are handed out from the top of a space of 256 numbers: 256 - 32 = 224 for the
    // first chip, then 224 - 32 = 192 for the second.
    KEXPECT_EQ(a.gc.base, 224);
    KEXPECT_EQ(b.gc.base, 192);
    KASSERT(gpiochip_add(&fixed.gc) == 0);
    // Occupied at this point are 100-115, 192-223 and 224-255. So 250 + 8 = 258 runs past 256,
    // 110-125 shares 110-115 with the fixed chip, and 116-123 and 92-99 touch it without sharing a
    // number.
    struct {
        int base;
        u16 ngpio;
        int err;
    } cases[] = {
        {250, 8, -EINVAL},      // past the space
        {110, 16, -EBUSY},      // overlaps the fixed chip's end
        {90, 16, -EBUSY},       // overlaps its start
        {96, 32, -EBUSY},       // covers it
        {200, 8, -EBUSY},       // inside a dynamic chip
        {116, 8, 0},            // just after it
        {92, 8, 0},             // just before it
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        mem_chip c;
        init_chip(&c, "kt-gpio-x", cases[i].base, cases[i].ngpio);
        int err = gpiochip_add(&c.gc);
        KEXPECT_EQ(err, cases[i].err, "case %u", i);
        if (!err) {
            KEXPECT_EQ(gpiod_to_chip(gpio_to_desc((unsigned)cases[i].base)), &c.gc);
            // Removed within the same round, because c goes out of scope here and the next case
            // must meet the same occupied ranges.
            KEXPECT_EQ(gpiochip_remove(&c.gc), 0);
        }
    }
    KEXPECT_EQ(gpiod_to_chip(gpio_to_desc(116)), nullptr, "a removed chip's lines are free");
    // The next dynamic chip goes below the lowest gap that fits.
    mem_chip c;
    // The free run under the second chip is 116-191, 76 numbers, so 64 lines fit at its top: 192 -
    // 64 = 128.
    init_chip(&c, "kt-gpio-c", -1, 64);
    KEXPECT_EQ(gpiochip_add(&c.gc), 0);
    KEXPECT_EQ(c.gc.base, 128);
    KEXPECT_EQ(gpiochip_remove(&c.gc), 0);
    KEXPECT_EQ(gpiochip_remove(&fixed.gc), 0);
    KEXPECT_EQ(gpiochip_remove(&b.gc), 0);
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}

KTEST(gpio, requests_and_their_undoing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    mem_chip a;
    init_chip(&a, "kt-gpio-r", 40, 8);
    KASSERT(gpiochip_add(&a.gc) == 0);
    KEXPECT_EQ(gpio_request(41, "first"), 0);
    KEXPECT_EQ(gpio_request(41, "second"), -EBUSY);
    // Number 41 is offset 1 of a chip based at 40. The label must still be the first one, so the
    // refused request has not overwritten it.
    KEXPECT(!strcmp(gpiochip_is_requested(&a.gc, 1), "first"));
    KEXPECT_EQ(a.requested, 1u << 1);
    // 48 is inside the number space but has no chip, which may still arrive, so the caller is told
    // to defer. 300 can never become valid and is a plain error.
    KEXPECT_EQ(gpio_request(48, "nochip"), -EPROBE_DEFER, "past the chip");
    KEXPECT_EQ(gpio_request(300, "x"), -EINVAL, "past the space");
    KEXPECT_EQ(gpio_to_desc(256), nullptr);
    KEXPECT_EQ(gpiochip_remove(&a.gc), -EBUSY);
    KEXPECT_EQ(gpiod_to_chip(gpio_to_desc(41)), &a.gc, "a refused removal changes nothing");
    // The array stops at its first failure and frees what it took, last first.
    const struct gpio arr[] = {{42, GPIOF_IN, "a0"}, {43, GPIOF_OUT_INIT_HIGH, "a1"},
                               {41, GPIOF_IN, "a2"}};
    KEXPECT_EQ(gpio_request_array(arr, 3), -EBUSY);
    KEXPECT_EQ(gpiochip_is_requested(&a.gc, 2), nullptr);
    KEXPECT_EQ(gpiochip_is_requested(&a.gc, 3), nullptr);
    // The chip's free callback clears only the request bit, so the level driven on offset 3
    // survives the undoing and proves that the second entry was really set up.
    KEXPECT_EQ(a.level, 1u << 3, "the second line was driven before the failure");
    // The same array without its last entry now succeeds, which also shows that the undoing left
    // 42 and 43 free to take.
    KEXPECT_EQ(gpio_request_array(arr, 2), 0);
    gpio_free_array(arr, 2);
    // The export flag is refused, and the line must not stay requested because of that.
    KEXPECT_EQ(gpio_request_one(44, GPIOF_OUT_INIT_LOW | GPIO_REQ_EXPORT, "exp"), -ENOSYS);
    KEXPECT_EQ(gpiochip_is_requested(&a.gc, 4), nullptr);
    // Auto-request of a line nobody asked for (with its warning), freed as usual.
    KEXPECT_EQ(gpio_direction_input(45), 0);
    KEXPECT(!strcmp(gpiochip_is_requested(&a.gc, 5), "[auto]"));
    gpio_free(45);
    gpio_free(41);
    gpio_free(41);
    KEXPECT_EQ(a.requested, 0u);
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}

namespace {

// Point at chips on the racing test's stack, so they are good only while that test runs. They must
// be set before the pause point is armed.
mem_chip *leaving_chip, *arriving_chip;
// The -1 keeps a callback that never ran from looking like a successful one, as the test requires
// both values to be 0.
int removed, added = -1;

// In the window of an auto-request: the line's chip goes and another
// takes its numbers.
void replace_chip(struct gpio_desc *)
{
    // Removal comes first: both chips claim 40-47, so adding the new one while the old one is
    // registered would be refused as an overlap. The removal can succeed because no line is
    // requested yet.
    removed = gpiochip_remove(&leaving_chip->gc);
    added = gpiochip_add(&arriving_chip->gc);
}

} // namespace

// A direction call on an unrequested line whose chip is replaced between
// its look at the chip and the auto-request neither drives the old chip
// nor takes the new chip's line.
KTEST(gpio, an_auto_request_racing_the_removal_of_its_chip)
{
    mem_chip a, b;
    init_chip(&a, "kt-gpio-old", 40, 8);
    init_chip(&b, "kt-gpio-new", 40, 8);
    a.out = 1u << 6;
    KASSERT(gpiochip_add(&a.gc) == 0);
    leaving_chip = &a;
    arriving_chip = &b;
    // Armed for the current task, so the replacement happens inside the direction call below and
    // the race needs no second thread.
    pause_point_arm arm(gpio_detail::autorequest_pause, replace_chip, current);
    KEXPECT_EQ(gpio_direction_input(46), -EINVAL);
    KEXPECT(arm.reached(), "the window was reached");
    KASSERT(removed == 0 && added == 0, "%d %d", removed, added);
    KEXPECT_EQ(a.out, 1u << 6, "the removed chip was not driven");
    KEXPECT_EQ(gpiochip_is_requested(&b.gc, 6), nullptr);
    KEXPECT_EQ(b.requested, 0u);
    gpio_free(46);
    KEXPECT_EQ(gpiochip_remove(&b.gc), 0);
}

KTEST(gpio, directions_levels_and_irqs)
{
    mem_chip a;
    init_chip(&a, "kt-gpio-d", 60, 8);
    KASSERT(gpiochip_add(&a.gc) == 0);
    struct gpio_desc *d0 = gpio_to_desc(60), *d1 = gpio_to_desc(61), *d2 = gpio_to_desc(62);
    KASSERT(gpio_request(60, "out") == 0 && gpio_request(61, "drain") == 0 &&
            gpio_request(62, "source") == 0);
    KEXPECT_EQ(gpiod_direction_output(d0, 1), 0);
    KEXPECT(a.out & 1 && a.level & 1);
    KEXPECT_EQ(gpiod_get_direction(d0), 0);
    KEXPECT_EQ(gpiod_get_value(d0), 1);
    // The flag is set straight in the descriptor. The chip's level is still 1, so the logical
    // reading turns to 0 without any write.
    set_bit(GPIO_DESC_ACTIVE_LOW, &d0->flags);
    KEXPECT_EQ(gpiod_get_value(d0), 0, "active low inverts");
    // A logical 1 on an active-low line is written as raw 0; the raw setter further down skips the
    // inversion and puts the level back to 1.
    gpiod_set_value(d0, 1);
    KEXPECT_EQ(a.level & 1, 0u);
    KEXPECT_EQ(gpiod_get_raw_value(d0), 0);
    gpiod_set_raw_value(d0, 1);
    KEXPECT_EQ(a.level & 1, 1u);

    // Open drain drives 0 and lets 1 float (input); open source the reverse.
    set_bit(GPIO_DESC_OPEN_DRAIN, &d1->flags);
    set_bit(GPIO_DESC_OPEN_SOURCE, &d2->flags);
    // For each line the driven value comes before the floating one, so the second case has to turn
    // an output back into an input.
    struct {
        struct gpio_desc *d;
        int value;
        bool out;
    } cases[] = {
        {d1, 0, true}, {d1, 1, false}, {d2, 1, true}, {d2, 0, false},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        gpiod_set_value(cases[i].d, cases[i].value);
        unsigned bit = 1u << (desc_to_gpio(cases[i].d) - 60);
        KEXPECT_EQ(!!(a.out & bit), cases[i].out, "case %u", i);
        // The library keeps its own direction flag, and it must agree with the chip's register
        // after every emulated write.
        KEXPECT_EQ(test_bit(GPIO_DESC_IS_OUT, &cases[i].d->flags), cases[i].out, "case %u", i);
    }
    KEXPECT_EQ(gpiod_direction_output(d1, 1), 0);
    KEXPECT_EQ(a.out & 2, 0u, "an open-drain 1 is an input");

    // Interrupt lines: only inputs, and they stay inputs.
    KEXPECT_EQ(gpiod_lock_as_irq(d0), -EIO, "an output");
    KEXPECT_EQ(gpiod_direction_input(d0), 0);
    KEXPECT_EQ(gpio_lock_as_irq(&a.gc, 0), 0);
    KEXPECT_EQ(gpiod_direction_output(d0, 0), -EIO);
    KEXPECT_EQ(a.out & 1, 0u);
    KEXPECT_EQ(gpio_lock_as_irq(&a.gc, 8), -EINVAL, "past the chip");
    KEXPECT_EQ(gpiod_to_irq(d0), 40);
    gpio_unlock_as_irq(&a.gc, 0);
    KEXPECT_EQ(gpiod_direction_output(d0, 0), 0);
    KEXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
    // Taking the callback away from the registered chip separates a chip without interrupts,
    // -ENXIO, from a null descriptor, -EINVAL.
    a.gc.to_irq = nullptr;
    KEXPECT_EQ(gpiod_to_irq(d0), -ENXIO);
    KEXPECT_EQ(gpiod_set_debounce(d0, 10), -ENOTSUPP);
    gpio_free(60);
    // The active-low flag was set by hand above and never cleared, so only gpio_free can have
    // removed it.
    KEXPECT_EQ(gpiod_is_active_low(d0), 0, "freeing forgets the line's options");
    gpio_free(61);
    KEXPECT(!test_bit(GPIO_DESC_OPEN_DRAIN, &d1->flags));
    gpio_free(62);
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}

namespace {

// Allocates the table header and its entries in one block, the entries right behind the header and
// closed by an empty one. Returns null when memory is short, which the caller checks.
struct gpiod_lookup_table *make_table()
{
    static const struct gpiod_lookup entries[] = {
        GPIO_LOOKUP_IDX("kt-gpio-l", 3, "reset", 0, GPIO_ACTIVE_LOW),
        GPIO_LOOKUP_IDX("kt-gpio-l", 4, "led", 1, GPIO_ACTIVE_HIGH),
        GPIO_LOOKUP_IDX("kt-gpio-l", 5, nullptr, 2, GPIO_OPEN_DRAIN),
        GPIO_LOOKUP_IDX("kt-nochip", 0, "gone", 0, GPIO_ACTIVE_HIGH),
        GPIO_LOOKUP_IDX("kt-gpio-l", 8, "far", 0, GPIO_ACTIVE_HIGH),
        {},
    };
    auto *t = static_cast<struct gpiod_lookup_table *>(
        kzalloc(sizeof(struct gpiod_lookup_table) + sizeof(entries), GFP_KERNEL));
    if (t) {
        t->dev_id = "ktgpio-dev";
        memcpy(t->table, entries, sizeof(entries));
    }
    return t;
}

} // namespace

KTEST(gpio, lookup_tables_and_managed_lines)
{
    // Static and added once: the table is never taken off the library's list, so a second run must
    // reuse it and not link it again.
    static struct gpiod_lookup_table *table;
    if (!table) {
        table = make_table();
        KASSERT(table);
        gpiod_add_lookup_table(table);
    }
    mem_chip a;
    init_chip(&a, "kt-gpio-l", 70, 8);
    KASSERT(gpiochip_add(&a.gc) == 0);
    // With id -1 the device name gets no number appended, so it equals the table's dev_id.
    struct platform_device *p = platform_device_register_simple("ktgpio-dev", -1, nullptr, 0);
    KASSERT(!IS_ERR(p));
    // "led" exists only with index 1, so asking for index 0 finds no entry, while "anything" with
    // index 2 reaches the entry without a name.
    struct {
        const char *con;
        unsigned idx;
        long result;        // a number, or an error
    } cases[] = {
        {"reset", 0, 73}, {"led", 1, 74}, {"led", 0, -ENOENT}, {"anything", 2, 75},
        {"gone", 0, -ENODEV}, {"far", 0, -EINVAL},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        struct gpio_desc *d = gpiod_get_index(&p->dev, cases[i].con, cases[i].idx);
        if (cases[i].result < 0) {
            KEXPECT_EQ(PTR_ERR(d), cases[i].result, "case %u", i);
            continue;
        }
        KASSERT(!IS_ERR(d), "case %u: %ld", i, PTR_ERR(d));
        KEXPECT_EQ(desc_to_gpio(d), cases[i].result, "case %u", i);
        KEXPECT(!strcmp(gpiochip_is_requested(&a.gc, cases[i].result - 70), cases[i].con));
        // Put back in each round, so that "reset" can be taken again by the managed calls below.
        gpiod_put(d);
    }
    KEXPECT_EQ(PTR_ERR(gpiod_get(nullptr, "reset")), -ENOENT, "no table for no device");
    struct gpio_desc *reset = devm_gpiod_get(&p->dev, "reset");
    KASSERT(!IS_ERR(reset));
    KEXPECT_EQ(gpiod_is_active_low(reset), 1);
    KEXPECT_EQ(PTR_ERR(devm_gpiod_get(&p->dev, "reset")), -EBUSY);
    KEXPECT_EQ(devm_gpio_request(&p->dev, 76, "m"), 0);
    devm_gpio_free(&p->dev, 76);
    KEXPECT_EQ(gpiochip_is_requested(&a.gc, 6), nullptr);
    KEXPECT_EQ(devm_gpio_request_one(&p->dev, 77, GPIOF_OUT_INIT_HIGH, "m1"), 0);
    KEXPECT_EQ(a.level & (1u << 7), 1u << 7);
    KEXPECT_EQ(gpiochip_remove(&a.gc), -EBUSY);
    platform_device_unregister(p);
    KEXPECT_EQ(a.requested, 0u, "the device's lines went with it");
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}

KTEST(gpio, debugfs_lists_requested_lines)
{
    ktest_fs::mounted_fs mnt{"/ktest-gpio-dbg", "debugfs"};
    KASSERT(mnt.err == 0);
    mem_chip a, b;
    init_chip(&a, "kt-gpio-s", 150, 4);
    // No label and no requested line, but can_sleep set: this chip should yield a bare header with
    // the "can sleep" note.
    init_chip(&b, nullptr, 160, 2);
    b.gc.can_sleep = true;
    KASSERT(gpiochip_add(&a.gc) == 0 && gpiochip_add(&b.gc) == 0);
    KASSERT(gpio_request_one(151, GPIOF_OUT_INIT_HIGH, "kt-led") == 0);
    // Longer than the 20-character label column, so the listing must cut it to
    // "a-label-longer-than-", while "kt-led" is padded to the same width.
    KASSERT(gpio_request_one(152, GPIOF_IN, "a-label-longer-than-twenty") == 0);
    KASSERT(gpio_lock_as_irq(&a.gc, 2) == 0);
    // Static, to keep 2048 bytes off the kernel stack.
    static char buf[2048];
    KASSERT(ktest_fs::read_text("/ktest-gpio-dbg/gpio", buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, "GPIOs 150-153, kt-gpio-s:\n"
                        " gpio-151 (kt-led              ) out hi    \n"
                        " gpio-152 (a-label-longer-than-) in  lo IRQ\n"
                        "\nGPIOs 160-161, can sleep:\n") != nullptr, "%s", buf);
    gpio_unlock_as_irq(&a.gc, 2);
    gpio_free(151);
    gpio_free(152);
    KEXPECT_EQ(gpiochip_remove(&b.gc), 0);
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}

namespace {

struct contend {
    // Threads that are between a successful request and its free; more than 1 means that exclusion
    // failed.
    atomic_t holders;
    atomic_t overlap;
    atomic_t wins;
    // Threads that have finished their loop.
    atomic_t done;
};

int contend_loop(void *data)
{
    auto *c = static_cast<struct contend *>(data);
    for (int i = 0; i < 1000; i++) {
        if (gpio_request(180, "kt-contend"))
            continue;
        if (atomic_inc_return(&c->holders) != 1)
            atomic_inc(&c->overlap);
        atomic_inc(&c->wins);
        // Must come before gpio_free: once the line is free another thread can win it at once, and
        // it would count 2 holders where there was no overlap.
        atomic_dec(&c->holders);
        gpio_free(180);
        if (i % 32 == 0)
            yield();
    }
    atomic_inc(&c->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(gpio, one_line_from_every_cpu)
{
    mem_chip a;
    init_chip(&a, "kt-gpio-smp", 180, 1);
    KASSERT(gpiochip_add(&a.gc) == 0);
    // Shared by all threads but on this stack, so every thread has to be stopped before the test
    // returns.
    struct contend c = {ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0)};
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int) {
        return kthread_create(contend_loop, &c, "kt-gpio/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    // Stopping a thread that has not run yet would skip its loop.
    while (atomic_read(&c.done) < n)
        yield();
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&c.overlap), 0, "two holders of one line");
    // Without a single win the overlap check would pass while proving nothing.
    KEXPECT(atomic_read(&c.wins) > 0);
    KEXPECT_EQ(a.requested, 0u);
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}

namespace {

// What the two trace points saw, in order: 'd' direction (in, err) or 'v'
// value (get, value), with the line number.
struct gpio_trace_log {
    struct entry {
        char kind;
        unsigned gpio;
        int a, b;
    } e[16];
    int n;
};

gpio_trace_log gpio_log;

void on_direction(void *, unsigned gpio, int in, int err)
{
    // Records beyond the sixteenth are dropped, so a flood of events cannot write past the array.
    if (gpio_log.n < 16)
        gpio_log.e[gpio_log.n++] = { 'd', gpio, in, err };
}

void on_value(void *, unsigned gpio, int get, int value)
{
    if (gpio_log.n < 16)
        gpio_log.e[gpio_log.n++] = { 'v', gpio, get, value };
}

// Stands in for mem_input during a single call, to show that a failed direction change is traced
// with its error.
int mem_input_fails(struct gpio_chip *, unsigned) { return -EIO; }

} // namespace

KTEST(gpio, trace_points_of_directions_and_values)
{
    mem_chip a;
    init_chip(&a, "kt-gpio-t", 70, 4);
    KASSERT(gpiochip_add(&a.gc) == 0);
    KASSERT(gpio_request(70, "t0") == 0 && gpio_request(71, "t1") == 0);
    struct gpio_desc *d0 = gpio_to_desc(70), *d1 = gpio_to_desc(71);
    set_bit(GPIO_DESC_OPEN_DRAIN, &d1->flags);
    // Cleared before the probes are registered, so that records of an earlier run cannot shift the
    // comparison.
    gpio_log = {};
    KASSERT(register_trace_gpio_direction(on_direction, nullptr) == 0);
    KASSERT(register_trace_gpio_value(on_value, nullptr) == 0);
    KEXPECT_EQ(gpiod_direction_output(d0, 1), 0);
    KEXPECT_EQ(gpiod_get_raw_value(d0), 1);
    gpiod_set_raw_value(d0, 0);
    gpiod_set_raw_value(d1, 1);         // an open-drain 1: switched to input
    gpiod_set_raw_value(d1, 0);         // and 0: driven as an output
    a.gc.direction_input = mem_input_fails;
    KEXPECT_EQ(gpiod_direction_input(d0), -EIO);
    a.gc.direction_input = mem_input;
    // Both probes go before the comparison, so nothing after this point can add to the log.
    unregister_trace_gpio_direction(on_direction, nullptr);
    unregister_trace_gpio_value(on_value, nullptr);
    static const gpio_trace_log::entry want[] = {
        { 'd', 70, 0, 0 }, { 'v', 70, 0, 1 },   // to output, then the value written
        { 'v', 70, 1, 1 },                      // a read
        { 'v', 70, 0, 0 },                      // a write
        { 'v', 71, 0, 1 }, { 'd', 71, 1, 0 },   // open drain: a 1 lets the line float
        { 'v', 71, 0, 0 }, { 'd', 71, 0, 0 },
        { 'd', 70, 1, -EIO },                   // the chip's error is recorded
    };
    KEXPECT_EQ(gpio_log.n, (int)ARRAY_SIZE(want));
    // Bounded by the shorter of the two lists, so with a record missing or extra the rest is still
    // compared without reading past either end.
    for (int i = 0; i < gpio_log.n && i < (int)ARRAY_SIZE(want); i++) {
        const auto &g = gpio_log.e[i], &w = want[i];
        KEXPECT(g.kind == w.kind && g.gpio == w.gpio && g.a == w.a && g.b == w.b,
                "record %d: %c %u %d %d, want %c %u %d %d", i, g.kind, g.gpio, g.a, g.b, w.kind,
                w.gpio, w.a, w.b);
    }
    gpio_free(70);
    gpio_free(71);
    KEXPECT_EQ(gpiochip_remove(&a.gc), 0);
}
