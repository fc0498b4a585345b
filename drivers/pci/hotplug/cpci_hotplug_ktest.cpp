// CompactPCI hot-swap with a simulated controller: boards with the Hot
// Swap capability appear and leave on a crafted bus 0a behind a bridge of
// a fake domain; ENUM# is asserted while any board latches INS or EXT.
// Polling and interrupt modes (a software line), insertion twice
// signalled, extraction through the power file, a board pulled without
// it, an ENUM# nobody raised, and the controller's refusals.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_irq.h>
#include <tovra/ktest_threads.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include "../fake_domain_ktest.h"
#include "cpci_hotplug.h"

namespace {

constexpr const char *MNT = "/ktcpcisys";
constexpr u8 BUS = 0x0a;
constexpr int CAP = 0x40;
constexpr int HS_CSR = CAP + 2;
constexpr int LATCHED = 0xfe;     // where the model keeps INS and EXT

u16 get16(const struct fake_fn *f, int where)
{
    u16 v;
    memcpy(&v, &f->cfg[where], 2);
    return v;
}

// HS_CSR: INS and EXT latch and clear when 1 is written back; LOO is
// plain.
void hs_read(struct fake_fn *f, int where, int size, u32 *val)
{
    if (where == HS_CSR && size == 2)
        *val = (*val & ~(u32)(HS_CSR_INS | HS_CSR_EXT)) | get16(f, LATCHED);
}

void hs_write(struct fake_fn *f, int where, int size, u32 val)
{
    if (where == HS_CSR && size == 2)
        put16(&f->cfg[LATCHED], (u16)(get16(f, LATCHED) & ~(val & (HS_CSR_INS | HS_CSR_EXT))));
}

void latch(struct fake_fn *f, u16 bits)
{
    put16(&f->cfg[LATCHED], (u16)(get16(f, LATCHED) | bits));
}

bool led(const struct fake_fn *f)
{
    return get16(f, HS_CSR) & HS_CSR_LOO;
}

// The controller's side.
struct sim {
    struct fake_fn *board[4];       // by device number 1-3
    int enable_irqs, disable_irqs, power_on, power_off;
    bool irq_on;
    bool enum_forced;
    // Powering off waits (under the slot list's lock) until this thread
    // waits for that lock; held tells whether it did.
    struct task_struct *hold_for;
    bool held;
    // Powering off tells it began and waits (under the lock) until told.
    bool hold_until_told, powering_off, told;
} S;

int q_enum(void)
{
    if (S.enum_forced)
        return 1;
    for (struct fake_fn *b : S.board)
        if (b && b->present && get16(b, LATCHED))
            return 1;
    return 0;
}
int q_enable_irq(void)
{
    S.enable_irqs++;
    S.irq_on = true;
    return 0;
}
int q_disable_irq(void)
{
    S.disable_irqs++;
    S.irq_on = false;
    return 0;
}
// Whether t waits for a lock that the caller holds.
bool waits_for_me(struct task_struct *t)
{
    struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
    return rt_mutex_real_waiter(w) && rt_mutex_owner(READ_ONCE(w->lock)) == current;
}

int q_set_power(struct slot *, int on)
{
    (on ? S.power_on : S.power_off)++;
    if (!on && S.hold_for) {
        // A guard against a thread that never comes.
        unsigned long limit = jiffies + 60 * HZ;
        while (!waits_for_me(S.hold_for) && time_before(jiffies, limit))
            msleep(1);
        S.held = waits_for_me(S.hold_for);
    }
    if (!on && S.hold_until_told) {
        WRITE_ONCE(S.powering_off, true);
        unsigned long limit = jiffies + 60 * HZ;
        while (!READ_ONCE(S.told) && time_before(jiffies, limit))
            msleep(1);
    }
    return 0;
}

struct cpci_hp_controller_ops poll_ops = {
    .query_enum = q_enum,
    .set_power = q_set_power,
};
struct cpci_hp_controller_ops irq_ops = {
    .enable_irq = q_enable_irq,
    .disable_irq = q_disable_irq,
    .set_power = q_set_power,
};

// Bus 0a behind 0:01.0; boards at device numbers 1-3, absent at first.
struct cpci_domain {
    struct pci_bus *root = nullptr;
    struct pci_bus *bus = nullptr;

    bool setup()
    {
        S = {};
        if (!new_domain())
            return false;
        struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0x7500, 0x060400, 1);
        set_buses(br, 0, BUS, BUS);
        for (u8 d = 1; d <= 3; d++) {
            struct fake_fn *b = add_fn(BUS, d, 0, 0x1111, (u16)(0x7600 + d), 0xff0000, 0);
            add_cap(b, CAP, PCI_CAP_ID_CHSWP, 0);
            put16(&b->cfg[HS_CSR], HS_CSR_LOO);
            b->on_read = hs_read;
            b->on_write = hs_write;
            b->present = false;
            S.board[d] = b;
        }
        root = scan_fake_domain();
        if (!root)
            return false;
        struct pci_dev *bridge = fake_dev(0, 1, 0);
        bus = bridge ? bridge->subordinate : nullptr;
        pci_dev_put(bridge);
        return bus != nullptr;
    }

    ~cpci_domain()
    {
        cpci_hp_stop();
        cpci_hp_unregister_controller(nullptr);
        if (root)
            remove_fake_domain(root);
        vfree(fd);
        fd = nullptr;
    }
};

bool present(u8 dev)
{
    struct pci_dev *d = fake_dev(BUS, dev, 0);
    pci_dev_put(d);
    return d != nullptr;
}

// A slot file's text, or "(errno)".
const char *slot_file(const char *slot, const char *file, char (&buf)[32])
{
    char path[96];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%s/%s", MNT, slot, file);
    ssize_t r = ktest_fs::read_text(path, buf, sizeof(buf));
    if (r < 0)
        snprintf(buf, sizeof(buf), "(%d)", (int)r);
    return buf;
}

ssize_t slot_write(const char *slot, const char *file, const char *text)
{
    char path[96], buf[8];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%s/%s", MNT, slot, file);
    snprintf(buf, sizeof(buf), "%s", text);
    return ktest_fs::path_io(path, O_WRONLY, buf, strlen(buf));
}

bool file_is(const char *slot, const char *file, const char *want)
{
    char buf[32];
    return !strcmp(slot_file(slot, file, buf), want);
}

constexpr unsigned int WAIT_S = 60;     // only against a hang

}  // namespace

KTEST(pci_cpci, controller_refusals)
{
    static struct cpci_hp_controller_ops none = {};
    static struct cpci_hp_controller_ops no_disable = {.enable_irq = q_enable_irq};
    static struct cpci_hp_controller_ops no_check = {.enable_irq = q_enable_irq,
                                                     .disable_irq = q_disable_irq};
    struct cpci_hp_controller c = {};
    KEXPECT_EQ(cpci_hp_register_controller(nullptr), -EINVAL);
    KEXPECT_EQ(cpci_hp_register_controller(&c), -EINVAL);
    // An interrupt needs both switches (checked before anything is
    // requested), a shared one its test, polling the line's state.
    c.irq = 0x7fff;     // no such line: a request would fail with -ENODEV
    c.ops = &no_disable;
    KEXPECT_EQ(cpci_hp_register_controller(&c), -EINVAL);
    c.ops = &no_check;
    c.irq_flags = IRQ_REQ_SHARED;
    KEXPECT_EQ(cpci_hp_register_controller(&c), -EINVAL);
    c.irq_flags = 0;
    KEXPECT_EQ(cpci_hp_register_controller(&c), -ENODEV);
    c.irq = 0;
    c.ops = &none;
    KEXPECT_EQ(cpci_hp_register_controller(&c), -EINVAL);
    // Nothing registered.
    KEXPECT_EQ(cpci_hp_unregister_controller(&c), -ENODEV);
    KEXPECT_EQ(cpci_hp_start(), -ENODEV);
    KEXPECT_EQ(cpci_hp_stop(), -ENODEV);
    KEXPECT_EQ(cpci_hp_register_bus(pci_find_bus(0, 0), 1, 1), -ENODEV);
    // One at a time; an empty slot list does not start.
    c.ops = &poll_ops;
    KASSERT(cpci_hp_register_controller(&c) == 0);
    struct cpci_hp_controller other = c;
    KEXPECT_EQ(cpci_hp_register_controller(&other), -1);
    KEXPECT_EQ(cpci_hp_start(), -ENODEV);
    KEXPECT_EQ(cpci_hp_unregister_bus(pci_find_bus(0, 0)), -1);
    KEXPECT_EQ(cpci_hp_unregister_controller(&c), 0);
}

KTEST(pci_cpci, boards_come_and_go_by_polling)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    cpci_domain d;
    KASSERT(d.setup());
    struct cpci_hp_controller c = {.ops = &poll_ops};
    KASSERT(cpci_hp_register_controller(&c) == 0);
    KASSERT(cpci_hp_register_bus(d.bus, 1, 3) == 0);
    static const char *const names[] = {"0a:01", "0a:02", "0a:03"};
    for (const char *name : names)
        KEXPECT(file_is(name, "adapter", "0\n"), "%s", name);
    // Writing 1 to attention switches the blue LED on, with the full length.
    S.board[1]->present = true;
    put16(&S.board[1]->cfg[HS_CSR], 0);
    KEXPECT_EQ(slot_write("0a:01", "attention", "1\n"), 2);
    KEXPECT(led(S.board[1]));
    KEXPECT(file_is("0a:01", "attention", "1\n"));
    S.board[1]->present = false;
    KEXPECT(file_is("0a:01", "attention", "0\n"));
    KEXPECT_EQ(slot_write("0a:01", "attention", "1"), (ssize_t)-ENODEV);

    KASSERT(cpci_hp_start() == 0);
    // Insertion: configured once, LED off, latch and adapter 1.
    S.board[2]->present = true;
    latch(S.board[2], HS_CSR_INS);
    KEXPECT(sleep_until([] { return present(2) && !q_enum(); }, WAIT_S));
    KEXPECT(sleep_until([] { return file_is("0a:02", "adapter", "1\n"); }, WAIT_S));
    KEXPECT(file_is("0a:02", "latch", "1\n"));
    KEXPECT(!led(S.board[2]));
    // The same insertion signalled again: warned about, not configured twice.
    {
        ktest_console_capture cap;
        latch(S.board[2], HS_CSR_INS);
        KEXPECT(sleep_until([&] { return cap.contains("cpci_hotplug: slot 0a:02 already inserted"); },
                            WAIT_S));
        KEXPECT(sleep_until([] { return !q_enum(); }, WAIT_S));
    }
    KEXPECT(present(2));
    // Extraction asked: latch 0 until user space powers the slot off.
    latch(S.board[2], HS_CSR_EXT);
    KEXPECT(sleep_until([] { return file_is("0a:02", "latch", "0\n"); }, WAIT_S));
    KEXPECT(present(2));
    KEXPECT_EQ(slot_write("0a:02", "power", "0"), 1);
    KEXPECT(!present(2));
    KEXPECT_EQ(get16(S.board[2], LATCHED), 0);
    KEXPECT(led(S.board[2]));
    KEXPECT(file_is("0a:02", "adapter", "0\n"));
    KEXPECT_EQ(S.power_off, 1);
    // Powered off again: nothing is there to unconfigure.
    KEXPECT_EQ(slot_write("0a:02", "power", "0"), (ssize_t)-ENODEV);

    // A board pulled while extracting, without the power file.
    S.board[3]->present = true;
    latch(S.board[3], HS_CSR_INS);
    KEXPECT(sleep_until([] { return file_is("0a:03", "adapter", "1\n"); }, WAIT_S));
    {
        ktest_console_capture cap;
        latch(S.board[3], HS_CSR_EXT);
        KEXPECT(sleep_until([] { return file_is("0a:03", "latch", "0\n"); }, WAIT_S));
        S.board[3]->present = false;
        KEXPECT(sleep_until([] { return file_is("0a:03", "adapter", "0\n"); }, WAIT_S));
        KEXPECT(cap.contains("cpci_hotplug: card in slot 0a:03 was improperly removed"));
        // That check saw nothing else: the thread ends.
        KEXPECT(sleep_until([&] { return cap.contains("cpci_hotplug: cannot find ENUM# source, shutting down"); },
                            WAIT_S));
    }
    // Started again, an ENUM# with no INS, no EXT and nothing extracting
    // ends the thread too.
    KEXPECT_EQ(cpci_hp_stop(), 0);
    KEXPECT_EQ(cpci_hp_start(), 0);
    {
        ktest_console_capture cap;
        S.enum_forced = true;
        KEXPECT(sleep_until([&] { return cap.contains("cpci_hotplug: cannot find ENUM# source, shutting down"); },
                            WAIT_S));
        S.enum_forced = false;
    }
    // An inserted board is no longer seen.
    S.board[1]->present = true;
    latch(S.board[1], HS_CSR_INS);
    msleep(300);
    KEXPECT(!present(1));
    // Started again without a stop, a thread that gave up is replaced.
    KEXPECT_EQ(cpci_hp_start(), 0);
    KEXPECT(sleep_until([] { return present(1) && file_is("0a:01", "adapter", "1\n"); }, WAIT_S),
            "a restarted core sees the board");
    KEXPECT_EQ(cpci_hp_stop(), 0);
    KEXPECT_EQ(cpci_hp_unregister_bus(d.bus), 0);
    KEXPECT(file_is("0a:01", "adapter", "(-2)"));
    KEXPECT_EQ(cpci_hp_unregister_controller(&c), 0);
}

namespace {

// The core's thread (the polling one unless named), with a reference, or null.
struct task_struct *core_thread(const char *comm = "cpci_hp_polld")
{
    struct task_struct *p, *found = nullptr;
    rcu_read_lock();
    for_each_process(p) {
        if ((p->flags & PF_KTHREAD) && !strcmp(p->comm, comm)) {
            get_task_struct(p);
            found = p;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

}  // namespace

// The thread checks again every 500 ms while a slot is extracting; when the
// power file ends the extraction as that check waits for the slot list,
// the check finds nothing to explain and no extraction left: that is no
// ENUM# without a source, and the thread goes on to see the next board.
KTEST(pci_cpci, extraction_ended_during_a_check_keeps_the_thread)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    cpci_domain d;
    KASSERT(d.setup());
    struct cpci_hp_controller c = {.ops = &poll_ops};
    KASSERT(cpci_hp_register_controller(&c) == 0);
    KASSERT(cpci_hp_register_bus(d.bus, 1, 2) == 0);
    KASSERT(cpci_hp_start() == 0);
    struct task_struct *t = core_thread();
    KASSERT(t);
    S.board[1]->present = true;
    latch(S.board[1], HS_CSR_INS);
    KEXPECT(sleep_until([] { return file_is("0a:01", "adapter", "1\n"); }, WAIT_S));
    latch(S.board[1], HS_CSR_EXT);
    KEXPECT(sleep_until([] { return file_is("0a:01", "latch", "0\n"); }, WAIT_S));
    {
        ktest_console_capture cap;
        S.hold_for = t;
        KEXPECT_EQ(slot_write("0a:01", "power", "0"), 1);
        S.hold_for = nullptr;
        KEXPECT(S.held, "the check waited for the power file");
        KEXPECT(!present(1));
        S.board[2]->present = true;
        latch(S.board[2], HS_CSR_INS);
        KEXPECT(sleep_until([] { return file_is("0a:02", "adapter", "1\n"); }, WAIT_S),
                "the next board is seen");
        KEXPECT(!cap.contains("cannot find ENUM# source"));
    }
    put_task_struct(t);
    KEXPECT_EQ(cpci_hp_stop(), 0);
    KEXPECT_EQ(cpci_hp_unregister_bus(d.bus), 0);
    KEXPECT_EQ(cpci_hp_unregister_controller(&c), 0);
}

namespace {

struct stopping {
    int disables;       // the handler's and the stopping's disabling done
    int result;
    atomic_t done;
    struct task_struct *t;
} T;

int stop_fn(void *)
{
    T.result = cpci_hp_stop();
    atomic_set(&T.done, 1);
    return wait_for_stop();
}

// Run by the event thread before it enables ENUM# again: the core is
// stopped meanwhile, as far as the stopping gets without this thread.
void stop_beside()
{
    T.t = locking_ktest::run_on_another_cpu(stop_fn, nullptr, "kt_cpci_stop");
    if (IS_ERR(T.t))
        return;
    unsigned long limit = jiffies + 60 * HZ;     // only against a hang
    while (READ_ONCE(S.disable_irqs) < T.disables && !kthread_should_stop() && time_before(jiffies, limit))
        msleep(1);
}

}  // namespace

KTEST(pci_cpci, enum_interrupt_wakes_the_thread)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    cpci_domain d;
    KASSERT(d.setup());
    int irq = irq_alloc_desc(0);
    KASSERT(irq > 0);
    irq_set_chip_and_handler_name((unsigned int)irq, &dummy_irq_chip, handle_simple_irq, "cpci");
    static int cookie;
    struct cpci_hp_controller c = {.irq = (unsigned int)irq, .dev_id = &cookie, .ops = &irq_ops};
    KASSERT(cpci_hp_register_controller(&c) == 0);
    KASSERT(cpci_hp_register_bus(d.bus, 2, 3) == 0);
    KASSERT(cpci_hp_start() == 0);
    KEXPECT_EQ(S.enable_irqs, 1);
    S.board[2]->present = true;
    latch(S.board[2], HS_CSR_INS);
    ktest_irq::fire_sync((unsigned int)irq);
    KEXPECT(sleep_until([] { return S.disable_irqs == 1; }, WAIT_S));
    // Configured, and ENUM# enabled again once nothing is left to do.
    KEXPECT(sleep_until([] { return present(2) && S.enable_irqs == 2; }, WAIT_S));
    KEXPECT(file_is("0a:02", "adapter", "1\n"));
    KEXPECT_EQ(cpci_hp_stop(), 0);
    KEXPECT_EQ(S.disable_irqs, 2);
    KEXPECT(!S.irq_on);

    // Stopped again as the thread is done with an ENUM#: the line stays
    // disabled once the core is stopped.
    KASSERT(cpci_hp_start() == 0);
    struct task_struct *t = core_thread("cpci_hp_eventd");
    KASSERT(t);
    T = {.disables = S.disable_irqs + 2, .result = 1, .done = ATOMIC_INIT(0), .t = nullptr};
    {
        pause_point_arm arm(cpci_irq_on_pause, stop_beside, t);
        S.board[3]->present = true;
        latch(S.board[3], HS_CSR_INS);
        ktest_irq::fire_sync((unsigned int)irq);
        KEXPECT(sleep_until([] { return atomic_read(&T.done) != 0; }, WAIT_S));
        KEXPECT(arm.reached());
    }
    put_task_struct(t);
    KEXPECT_EQ(T.result, 0);
    KEXPECT(present(3));
    KEXPECT(!S.irq_on, "ENUM# stays disabled once stopped");
    if (T.t && !IS_ERR(T.t))
        kthread_stop(T.t);
    KEXPECT_EQ(cpci_hp_unregister_controller(&c), 0);
    // The line is free again.
    KEXPECT_EQ(request_irq((unsigned int)irq, no_action, 0, "ktest", &cookie), 0);
    free_irq((unsigned int)irq, &cookie);
    irq_free_desc((unsigned int)irq);
}

namespace {

// Whether t waits for a lock that owner holds.
bool waits_for(struct task_struct *t, struct task_struct *owner)
{
    struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
    return rt_mutex_real_waiter(w) && rt_mutex_owner(READ_ONCE(w->lock)) == owner;
}

struct slot_call {
    const char *slot;       // a power write of 0 to it, else unregistering bus
    struct pci_bus *bus;
    long result;
    bool done;
};

// A polling controller with slots 1 to last, board 1 configured by its
// thread, the core stopped again.
struct board_1_configured {
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    cpci_domain d;
    struct cpci_hp_controller c = {.ops = &poll_ops};
    bool ok = false;

    explicit board_1_configured(u8 last)
    {
        if (!d.setup() || cpci_hp_register_controller(&c) || cpci_hp_register_bus(d.bus, 1, last) ||
            cpci_hp_start())
            return;
        S.board[1]->present = true;
        latch(S.board[1], HS_CSR_INS);
        ok = sleep_until([] { return file_is("0a:01", "adapter", "1\n"); }, WAIT_S) &&
             cpci_hp_stop() == 0;
    }
};

int slot_call_fn(void *data)
{
    auto *c = (struct slot_call *)data;
    c->result = c->slot ? slot_write(c->slot, "power", "0") : cpci_hp_unregister_bus(c->bus);
    WRITE_ONCE(c->done, true);
    return wait_for_stop();
}

struct unregistering {
    struct cpci_hp_controller *c;
    int result;
    atomic_t done;
    struct task_struct *t;
} U;

int unregister_fn(void *)
{
    U.result = cpci_hp_unregister_controller(U.c);
    atomic_set(&U.done, 1);
    return wait_for_stop();
}

// The controller goes while the power-off holds the slot list.
void unregister_beside(struct slot *)
{
    U.t = locking_ktest::run_on_another_cpu(unregister_fn, nullptr, "kt_cpci_unctl");
    if (!IS_ERR(U.t))
        locking_ktest::wait_until_blocked_by_or_done(U.t, current, &U.done);
}

}  // namespace

// Unregistering a bus while a power file write waits for the slot list:
// the slot's files are drained, so that write must get the list while the
// unregistering waits for it, not the other way round.
KTEST(pci_cpci, unregister_bus_beside_a_power_write)
{
    board_1_configured f(2);
    KASSERT(f.ok);
    // The first write holds the slot list while powering board 1 off; the
    // unregistering and then a write to slot 2 queue for the list.
    S.hold_until_told = true;
    slot_call w1 = {"0a:01", nullptr, 0, false}, u = {nullptr, f.d.bus, 0, false},
              w2 = {"0a:02", nullptr, 0, false};
    struct task_struct *t1 = kthread_run(slot_call_fn, &w1, "kt_cpci_w1");
    KASSERT(!IS_ERR(t1));
    KEXPECT(sleep_until([] { return READ_ONCE(S.powering_off); }, WAIT_S));
    struct task_struct *tu = kthread_run(slot_call_fn, &u, "kt_cpci_unreg");
    KASSERT(!IS_ERR(tu));
    KEXPECT(sleep_until([&] { return waits_for(tu, t1); }, WAIT_S));
    struct task_struct *t2 = kthread_run(slot_call_fn, &w2, "kt_cpci_w2");
    KASSERT(!IS_ERR(t2));
    KEXPECT(sleep_until([&] { return waits_for(t2, t1); }, WAIT_S));
    {
        ktest_console_capture cap;
        WRITE_ONCE(S.told, true);
        KEXPECT(sleep_until([&] { return READ_ONCE(u.done); }, WAIT_S), "unregistering ends");
        KEXPECT(sleep_until([&] { return READ_ONCE(w2.done); }, WAIT_S));
        // The unregistering may end before the first writer, preempted
        // after its write left the file, stores what the write returned.
        KEXPECT(sleep_until([&] { return READ_ONCE(w1.done); }, WAIT_S));
    }
    KEXPECT_EQ(w1.result, 1);
    KEXPECT_EQ(u.result, 0);
    // Slot 2 had no board to unconfigure.
    KEXPECT_EQ(w2.result, (long)-ENODEV);
    KEXPECT(file_is("0a:01", "adapter", "(-2)"));
    S.hold_until_told = false;
    kthread_stop(t1);
    kthread_stop(tu);
    kthread_stop(t2);
    KEXPECT_EQ(cpci_hp_unregister_controller(&f.c), 0);
}

// Unregistering the controller while a power file write has unconfigured
// its board: the write still powers the board off through that controller.
KTEST(pci_cpci, unregister_controller_beside_a_power_off)
{
    board_1_configured f(1);
    KASSERT(f.ok);
    U = {.c = &f.c, .result = 1, .done = ATOMIC_INIT(0), .t = nullptr};
    {
        pause_point_arm arm(cpci_unconfigured_pause, unregister_beside, current);
        KEXPECT_EQ(slot_write("0a:01", "power", "0"), 1);
        KEXPECT(arm.reached());
    }
    KASSERT(U.t && !IS_ERR(U.t));
    KEXPECT(sleep_until([] { return atomic_read(&U.done) != 0; }, WAIT_S));
    KEXPECT_EQ(U.result, 0);
    KEXPECT_EQ(S.power_off, 1, "the unconfigured board was powered off");
    KEXPECT(!present(1));
    kthread_stop(U.t);
}
