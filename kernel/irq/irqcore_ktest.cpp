// The interrupt core on software lines: descriptor allocation and lookup,
// the lock helpers, the chip primitives, every flow handler driven through
// generic_handle_irq against a recording chip, re-send and deferred moves.
#include "internals.h"
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include <x86/irqflags.h>
#include <x86/hw_irq.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <tovra/hardirq.h>
#include <tovra/slab.h>

namespace {

// What the recording chip saw.
struct chip_calls {
    // Each recording callback adds one to its own field, and the tests compare the fields as exact
    // numbers after the struct has been zeroed. Since rec_mask_ack counts apart from rec_mask and
    // rec_ack, a test can tell one combined call from two single ones.
    unsigned int startup, shutdown, enable, disable, ack, mask, mask_ack, unmask, eoi;
    unsigned int retrigger, set_type, set_affinity;
    // The type as the chip received it, which shows what was stripped on the way: a request of
    // IRQ_TYPE_EDGE_FALLING | 0x30 has to arrive as 2.
    unsigned int last_type;
    // Both the test_line constructor and start() zero this with the rest, so a test that wants
    // another answer sets it after those calls.
    int set_type_ret;           // what irq_set_type answers
    unsigned int nocopy_type;   // stored by irq_set_type when answering NOCOPY
};
// One instance serves all lines. Two lines alive in the same test add to the same counters, and
// building a second test_line wipes what the first one recorded.
chip_calls calls;

// Left out of rec_chip_template, like shutdown, enable, disable and mask_ack, so that a plain line
// exercises the fallbacks. A test that wants the direct operation installs it on its own copy of
// the template.
unsigned int rec_startup(struct irq_data *) { calls.startup++; return 0; }
void rec_shutdown(struct irq_data *) { calls.shutdown++; }
void rec_enable(struct irq_data *) { calls.enable++; }
void rec_disable(struct irq_data *) { calls.disable++; }
void rec_ack(struct irq_data *) { calls.ack++; }
void rec_mask(struct irq_data *) { calls.mask++; }
void rec_mask_ack(struct irq_data *) { calls.mask_ack++; }
void rec_unmask(struct irq_data *) { calls.unmask++; }
void rec_eoi(struct irq_data *) { calls.eoi++; }
// Delivers nothing: a test that wants the re-sent interrupt to arrive calls fire() itself.
int rec_retrigger(struct irq_data *) { calls.retrigger++; return 1; }

// With IRQ_SET_MASK_OK_NOCOPY it stores nocopy_type in the line state instead of the requested
// type, so the two can be told apart afterwards: a rising edge is asked for, level low is stored,
// and 8 must survive in the state.
int rec_set_type(struct irq_data *d, unsigned int type)
{
    calls.set_type++;
    calls.last_type = type;
    if (calls.set_type_ret == IRQ_SET_MASK_OK_NOCOPY)
        irqd_set_trigger_type(d, calls.nocopy_type);
    return calls.set_type_ret;
}

// Accepts any mask without looking at it; the count alone shows whether a move got as far as the
// chip.
int rec_set_affinity(struct irq_data *, const struct cpumask *, bool)
{
    calls.set_affinity++;
    return IRQ_SET_MASK_OK;
}

// Masks and acknowledges in two steps, disables lazily, retriggers.
const struct irq_chip rec_chip_template = {
    .name             = "rec",
    .irq_ack          = rec_ack,
    .irq_mask         = rec_mask,
    .irq_unmask       = rec_unmask,
    .irq_eoi          = rec_eoi,
    .irq_set_affinity = rec_set_affinity,
    .irq_retrigger    = rec_retrigger,
    .irq_set_type     = rec_set_type,
};

// A software line on a private copy of the recording chip, freed at the end.
class test_line {
public:
    // The template is copied first, so a test may later change flags or callbacks through chip()
    // without disturbing other lines. The counters are cleared before the chip is installed, so
    // chip calls made by the set-up itself would still be counted; tests that care clear them
    // again.
    explicit test_line(irq_flow_handler_t flow, const struct irq_chip &tmpl = rec_chip_template)
        : chip_(tmpl)
    {
        memset(&calls, 0, sizeof(calls));
        // A negative result leaves desc_ null, which makes ok() false. The other methods use desc_
        // or irq_ unchecked, so a test has to assert ok() before calling them.
        irq_ = irq_alloc_desc(0);
        if (irq_ < 0)
            return;
        irq_set_chip_and_handler_name(irq_, &chip_, flow, "test");
        desc_ = irq_to_desc(irq_);
    }
    ~test_line()
    {
        if (irq_ < 0)
            return;
        // The actions are locals of the tests, declared after the line and therefore gone by the
        // time this runs. Unhooking the chain first keeps the freeing of the descriptor from
        // meeting pointers to dead stack objects.
        desc_->action = nullptr;
        irq_free_desc(irq_);
    }
    // A copy would free the same number twice, and the descriptor was given the address of this
    // object's chip_, which a copy would not share.
    test_line(const test_line &) = delete;
    test_line &operator=(const test_line &) = delete;

    bool ok() const { return desc_ != nullptr; }
    unsigned int irq() const { return irq_; }
    struct irq_desc *desc() const { return desc_; }
    struct irq_chip &chip() { return chip_; }

    // Enabled and unmasked, as after the first request.
    void start()
    {
        // irq_startup is a line primitive and wants the descriptor lock held. Afterwards the line
        // is neither disabled nor masked, and its depth is 0.
        raw_spin_guard_irqsave g(&desc_->lock);
        (void)irq_startup(desc_, false);
        // Discards the start-up's own chip calls. Without this a level line on the plain chip
        // would show two unmasks after one interrupt, one from the start-up and one from the flow
        // handler. Counters or answers set in calls before start() are lost too.
        memset(&calls, 0, sizeof(calls));
    }
    // One interrupt through the line's flow handler, as the entry code runs it.
    void fire()
    {
        // Flow handlers expect local interrupts off: desc_irqoff_guard takes the descriptor lock
        // without touching the preemption count. logging_handler calls fire() again from inside a
        // handler, so this guard also gets nested.
        irq_guard g;
        (void)generic_handle_irq(irq_);
    }
    // True if at least one of the given bits is set. So !state(A | B) proves both clear, while
    // proving both set takes two calls.
    bool state(unsigned int bits) const { return desc_->irq_data.state_use_accessors & bits; }

private:
    // The descriptor points here, so the chip must live as long as the line; the destructor frees
    // the number before the members go away.
    struct irq_chip chip_;
    // Signed, so that it can hold the error of a failed allocation; irq() converts it and is
    // meaningful only when ok() is true.
    int irq_ = -1;
    struct irq_desc *desc_ = nullptr;
};

// Passed to logging_handler as dev_id. It holds both what the handler should do and what happened,
// so one handler can play a device that claims the interrupt or one that answers IRQ_NONE.
struct handler_log {
    unsigned int runs;
    irqreturn_t ret;
    test_line *refire;          // fires this line again from inside the handler, once
};

irqreturn_t logging_handler(int irq, void *dev_id)
{
    auto *log = (handler_log *)dev_id;
    log->runs++;
    if (log->refire) {
        test_line *line = log->refire;
        // Cleared before firing, not after: if the nested interrupt or a second pass over the
        // chain runs this handler again, it finds null and does not fire once more. That is what
        // ends the edge test at two runs.
        log->refire = nullptr;
        // Another CPU taking the line's next edge while this one is busy.
        line->fire();
    }
    return log->ret;
}

// Appends to the chain without taking the descriptor lock and without starting the line, so it
// belongs before the first fire(). Handlers run in the order they were added, because
// handle_irq_event_percpu walks the chain from its head.
void add_action(struct irq_desc *desc, struct irqaction *action, handler_log *log, const char *name)
{
    memset(action, 0, sizeof(*action));
    action->handler = logging_handler;
    action->dev_id = log;
    action->irq = desc->irq_data.irq;
    action->name = name;
    // p points at the link to be filled, first the descriptor's own and then the next member of
    // the last action, so an empty chain needs no special case.
    struct irqaction **p = &desc->action;
    while (*p)
        p = &(*p)->next;
    *p = action;
}

// --- Numbers and descriptors -------------------------------------------------

KTEST(irqcore, alloc_descs_checks_arguments_and_space)
{
    // A private run high up, so that the cases do not meet the lines of the
    // running machine.
    const int base = 8000;
    // Takes 8000 and 8001, which stay in use through the table below.
    KASSERT(__irq_alloc_descs(base, base, 2, 0, nullptr) == base);

    // Every case must be refused. For example { base - 1, 0, 2 } covers 7999 and 8000: the first
    // is free, but the second is taken, so the run fails as a whole. A count of 0x80000000 would
    // be negative as a signed int, and still has to end in -ENOMEM rather than pass a bounds check
    // by wrapping.
    struct {
        int irq;
        unsigned int from, cnt;
        int expect;
    } const cases[] = {
        { -1, 0, 0, -EINVAL },                          // nothing asked for
        { base + 5, base + 6, 1, -EINVAL },             // from beyond the wanted number
        { base, 0, 1, -EEXIST },                        // wanted number in use
        { base + 1, base + 1, 1, -EEXIST },
        { base - 1, 0, 2, -EEXIST },                    // run overlaps a used number
        { IRQ_BITMAP_BITS - 1, 0, 2, -ENOMEM },         // run beyond the space
        { -1, IRQ_BITMAP_BITS, 1, -ENOMEM },
        { -1, 0, 0x80000000U, -ENOMEM },
    };
    for (const auto &c : cases) {
        int ret = __irq_alloc_descs(c.irq, c.from, c.cnt, 0, nullptr);
        KEXPECT_EQ(ret, c.expect, "irq=%d from=%u cnt=%u", c.irq, c.from, c.cnt);
        // Should a case wrongly succeed, its run is given back so that the cases after it are
        // still judged on their own.
        if (ret >= 0)
            irq_free_descs(ret, c.cnt);
    }
    // The overlapping case must not have kept the free half of its run: 7999 has no descriptor,
    // and the first used number from there on is 8000.
    KEXPECT(irq_to_desc(base - 1) == nullptr);
    KEXPECT_EQ(irq_get_next_irq(base - 1), base);

    // Without a wanted number the first free run at or above from is taken.
    int got = __irq_alloc_descs(-1, base, 3, 0, nullptr);
    // 8000 and 8001 are in use, so three numbers from 8000 onwards start at 8002 and end at 8004.
    KEXPECT_EQ(got, base + 2);
    if (got >= 0)
        irq_free_descs(got, 3);
    irq_free_descs(base, 2);
    KEXPECT(irq_to_desc(base) == nullptr && irq_to_desc(base + 1) == nullptr);
    // With both runs freed, the next used number is either past the end, when none is left, or
    // above 8004, the last number the second run had.
    KEXPECT(irq_get_next_irq(base) >= (unsigned int)nr_irqs || irq_get_next_irq(base) > base + 4);
}

KTEST(irqcore, run_ending_at_the_top_grows_nr_irqs)
{
    const unsigned int top = IRQ_BITMAP_BITS;
    // The run covers top - 2 and top - 1 and so fits exactly; a bounds check that is off by one
    // would refuse it.
    int irq = __irq_alloc_descs(top - 2, top - 2, 2, 0, nullptr);
    KASSERT(irq == (int)(top - 2), "got %d", irq);
    // nr_irqs is one past the highest number in use, and top - 1 is the highest there can be.
    KEXPECT_EQ(nr_irqs, top);
    KEXPECT(irq_to_desc(top - 1) != nullptr);
    KEXPECT(irq_to_desc(top) == nullptr);
    // Both numbers from top - 2 upwards are taken, so the search runs out of space instead of
    // starting again lower down.
    KEXPECT_EQ(__irq_alloc_descs(-1, top - 2, 1, 0, nullptr), -ENOMEM);
    irq_free_descs(top - 2, 2);
    KEXPECT(irq_to_desc(top - 2) == nullptr);
    // The raised value therefore stays for whatever runs after this test, which is why other tests
    // compute from nr_irqs and do not assume its size.
    KEXPECT_EQ(nr_irqs, top, "nr_irqs never shrinks");
}

KTEST(irqcore, failed_creation_leaves_nothing_of_the_run)
{
    const unsigned int from = 7000;
    // In a run of five, 1 fails before anything exists, 3 fails with two descriptors made, and 5
    // fails on the last with four to undo.
    const unsigned int fail_ats[] = { 1, 3, 5 };
    for (unsigned int fail_at : fail_ats) {
        irq_detail::desc_alloc_fail_after = fail_at;
        int ret = __irq_alloc_descs(-1, from, 5, 0, nullptr);
        // Disarmed by hand: if the call made fewer creations than expected, the rest of the
        // countdown would fail some unrelated allocation later.
        irq_detail::desc_alloc_fail_after = 0;
        KEXPECT_EQ(ret, -ENOMEM, "fail_at=%u", fail_at);
        for (unsigned int i = 0; i < 5; i++)
            KEXPECT(irq_to_desc(from + i) == nullptr, "fail_at=%u irq=%u", fail_at, from + i);
        // Descriptors and used numbers are recorded separately, so a missing descriptor does not
        // prove that the number was released. The next used number must lie beyond 7004.
        unsigned int next = irq_get_next_irq(from);
        KEXPECT(next >= from + 5, "fail_at=%u: bit %u left set", fail_at, next);
    }
    // The space is whole again: the same run can be had.
    int ret = __irq_alloc_descs(from, from, 5, 0, nullptr);
    KEXPECT_EQ(ret, (int)from);
    if (ret >= 0)
        irq_free_descs(from, 5);
}

KTEST(irqcore, free_and_reserve_respect_nr_irqs)
{
    int irq = irq_alloc_desc_from(6000, 0);
    KASSERT(irq >= 6000);
    // A range that passes nr_irqs is refused as a whole.
    irq_free_descs(irq, nr_irqs - irq + 1);
    // The range passed above ends at irq + (nr_irqs - irq + 1), which is nr_irqs + 1, one number
    // too far. Nothing of it may be freed, not even the valid part.
    KEXPECT(irq_to_desc(irq) != nullptr);
    // Starts right behind the last valid number, so it has nothing to free and must simply return.
    irq_free_descs(nr_irqs, 1);

    // Reserved numbers are used but have no descriptor.
    KEXPECT_EQ(irq_reserve_irqs(irq + 1, 2), 0);
    KEXPECT(irq_to_desc(irq + 1) == nullptr);
    // The reservation shows in the search for used numbers although the descriptor lookup above
    // finds nothing.
    KEXPECT_EQ(irq_get_next_irq(irq + 1), (unsigned int)irq + 1);
    KEXPECT_EQ(irq_reserve_irqs(irq, 1), -EEXIST);
    KEXPECT_EQ(irq_reserve_irqs(irq + 3, 0), -EINVAL);
    // nr_irqs - 1 is still valid, but the second number of the run would be nr_irqs itself.
    KEXPECT_EQ(irq_reserve_irqs(nr_irqs - 1, 2), -EINVAL);
    KEXPECT_EQ(__irq_alloc_descs(irq + 2, 0, 1, 0, nullptr), -EEXIST);
    // One call frees the number with a descriptor and the two that were merely reserved, irq + 1
    // and irq + 2.
    irq_free_descs(irq, 3);
    KEXPECT(irq_get_next_irq(irq) > (unsigned int)irq + 2);
}

KTEST(irqcore, numbers_without_descriptor_change_nothing)
{
    int irq = irq_alloc_desc_from(6100, 0);
    KASSERT(irq >= 0);
    // Allocating and freeing yields a number that is known to be inside the space and to have no
    // descriptor.
    irq_free_desc(irq);

    unsigned long flags;
    KEXPECT(irq_to_desc(irq) == nullptr);
    KEXPECT(irq_get_irq_data(irq) == nullptr);
    KEXPECT_EQ(generic_handle_irq(irq), -EINVAL);
    KEXPECT_EQ(generic_handle_irq(IRQ_BITMAP_BITS + 5), -EINVAL);
    KEXPECT_EQ(kstat_irqs(irq), 0U);
    KEXPECT_EQ(kstat_irqs_cpu(irq, 0), 0U);
    KEXPECT_EQ(irq_set_chip(irq, &dummy_irq_chip), -EINVAL);
    KEXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_EDGE_RISING), -EINVAL);
    KEXPECT_EQ(irq_set_chip_data(irq, &flags), -EINVAL);
    KEXPECT_EQ(irq_set_percpu_devid(irq), -EINVAL);
    // A null result means that nothing was locked, so no matching unlock follows.
    KEXPECT(__irq_get_desc_lock(irq, &flags, true, 0) == nullptr);
    // This call and the next return nothing; the check after them is the one place where a wrongly
    // created entry would show.
    irq_modify_status(irq, 0, IRQ_NOREQUEST);
    __irq_set_handler(irq, handle_level_irq, 0, nullptr);
    KEXPECT(irq_get_next_irq(irq) != (unsigned int)irq, "the calls left the number unused");
}

KTEST(irqcore, start_up_created_the_legacy_descriptors)
{
    for (unsigned int irq = 0; irq < NR_LEGACY_IRQS; irq++) {
        struct irq_desc *desc = irq_to_desc(irq);
        KEXPECT(desc != nullptr, "irq=%u", irq);
        if (desc)
            KEXPECT_EQ(desc->irq_data.irq, irq);
    }
    KEXPECT(cpumask_test_cpu(0, &irq_default_affinity));
}

KTEST(irqcore, desc_lock_checks_the_kind)
{
    test_line normal(handle_simple_irq), devid(handle_percpu_devid_irq);
    KASSERT(normal.ok() && devid.ok());
    KASSERT(irq_set_percpu_devid(devid.irq()) == 0);
    // A second call is refused, so the per-CPU enable mask of a line is not set up twice.
    KEXPECT_EQ(irq_set_percpu_devid(devid.irq()), -EINVAL, "already per-CPU");
    KEXPECT_EQ(devid.desc()->status_use_accessors & 0xfff00U, 0x31600U);
    KEXPECT(devid.desc()->percpu_enabled != nullptr);

    struct {
        test_line *line;
        unsigned int check;
        bool found;
    } const cases[] = {
        { &normal, 0, true },
        { &normal, IRQ_GET_DESC_CHECK_GLOBAL, true },
        { &normal, IRQ_GET_DESC_CHECK_PERCPU, false },
        { &devid, 0, true },
        { &devid, IRQ_GET_DESC_CHECK_GLOBAL, false },
        { &devid, IRQ_GET_DESC_CHECK_PERCPU, true },
    };
    // IRQ_GET_DESC_CHECK_GLOBAL is 1 and IRQ_GET_DESC_CHECK_PERCPU is 3. With 0 the kind is not
    // looked at and both lines are found; with bit 0 set, bit 1 has to match the kind of the line,
    // so the per-CPU-device-id line is refused for 1 and found for 3.
    for (const auto &c : cases) {
        unsigned long flags;
        struct irq_desc *desc = __irq_get_desc_lock(c.line->irq(), &flags, false, c.check);
        KEXPECT_EQ(desc != nullptr, c.found, "devid=%d check=%u", c.line == &devid, c.check);
        if (desc) {
            KEXPECT(irqs_disabled() && raw_spin_is_locked(&desc->lock));
            __irq_put_desc_unlock(desc, flags, false);
        }
    }
    // The refused lookups skip the unlock above, so a lookup that returned null but left
    // interrupts off would be caught here.
    KEXPECT(!irqs_disabled());
}

unsigned int bus_lock_calls, bus_unlock_calls;
bool lock_held_at_bus_lock;
void rec_bus_lock(struct irq_data *d)
{
    bus_lock_calls++;
    lock_held_at_bus_lock = raw_spin_is_locked(&irq_data_to_desc(d)->lock);
}
void rec_bus_sync_unlock(struct irq_data *d)
{
    bus_unlock_calls++;
    // ORed in, while rec_bus_lock assigns: the lock comes first, and a violation seen there must
    // not be erased by a good unlock.
    lock_held_at_bus_lock |= raw_spin_is_locked(&irq_data_to_desc(d)->lock);
}

KTEST(irqcore, bus_lock_wraps_the_descriptor_lock)
{
    struct irq_chip slow = rec_chip_template;
    slow.irq_bus_lock = rec_bus_lock;
    slow.irq_bus_sync_unlock = rec_bus_sync_unlock;
    // The callbacks are set before this because the line copies the chip; later changes to slow
    // would not reach it.
    test_line line(handle_level_irq, slow);
    KASSERT(line.ok());
    // Cleared after the line was built, since installing the chip and handler may itself have gone
    // through the bus lock.
    bus_lock_calls = bus_unlock_calls = 0;
    lock_held_at_bus_lock = false;

    KEXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_LEVEL_HIGH), 0);
    KEXPECT_EQ(bus_lock_calls, 1U);
    KEXPECT_EQ(bus_unlock_calls, 1U);
    KEXPECT(!lock_held_at_bus_lock, "the bus lock is taken outside the descriptor lock");

    // The plain forms leave the bus alone.
    KEXPECT_EQ(irq_set_chip_data(line.irq(), nullptr), 0);
    KEXPECT_EQ(bus_lock_calls, 1U);
}

KTEST(irqcore, modify_status_rebuilds_the_derived_state)
{
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    struct {
        unsigned long clr, set;
        unsigned int settings;     // expected settings & 0xfff0f
        unsigned int state;        // expected derived state bits
    } const cases[] = {
        { 0, IRQ_LEVEL | IRQ_TYPE_LEVEL_LOW, IRQ_LEVEL | 8, IRQD_LEVEL | 8 },
        { IRQ_LEVEL, IRQ_PER_CPU | IRQ_NO_BALANCING, IRQ_PER_CPU | IRQ_NO_BALANCING | 8,
          IRQD_PER_CPU | IRQD_NO_BALANCING | 8 },
        { ~0UL, IRQ_MOVE_PCNTXT | IRQ_TYPE_EDGE_BOTH, IRQ_MOVE_PCNTXT | 3, IRQD_MOVE_PCNTXT | 3 },
        // Bits outside the modifiable set are ignored.
        { ~0UL, 0xf0U | 0x100000U, 0, 0 },
    };
    const unsigned int derived = IRQD_LEVEL | IRQD_PER_CPU | IRQD_NO_BALANCING |
                                 IRQD_MOVE_PCNTXT | IRQD_TRIGGER_MASK;
    // The cases build on each other on one line. The second clears only IRQ_LEVEL, so the trigger
    // 8 from the first is still there next to the new bits; the third clears all modifiable bits
    // and ends with trigger 3 alone beside IRQ_MOVE_PCNTXT.
    for (const auto &c : cases) {
        irq_modify_status(line.irq(), c.clr, c.set);
        KEXPECT_EQ(line.desc()->status_use_accessors & 0xfff0fU, c.settings,
                   "clr=%#lx set=%#lx", c.clr, c.set);
        KEXPECT_EQ(line.desc()->irq_data.state_use_accessors & derived, c.state,
                   "clr=%#lx set=%#lx", c.clr, c.set);
    }
    // The line was not started, so it is still disabled. That bit is not derived from the settings
    // and must come through the rebuild.
    KEXPECT(line.state(IRQD_IRQ_DISABLED), "other state bits are kept");
}

KTEST(irqcore, dynamic_irq_cleanup_restores_the_defaults)
{
    test_line line(handle_level_irq);
    KASSERT(line.ok());
    struct irq_desc *desc = line.desc();
    // Starting gives depth 0 and an enabled line, so that the cleanup has something to undo.
    line.start();
    irq_modify_status(line.irq(), 0, IRQ_NOREQUEST | IRQ_LEVEL);
    // Any non-null pointer would do here and in the next call; the descriptor is merely at hand.
    irq_set_chip_data(line.irq(), desc);
    irq_set_handler_data(line.irq(), desc);
    line.fire();
    KEXPECT_EQ(kstat_irqs(line.irq()), 1U);

    dynamic_irq_cleanup(line.irq());
    KEXPECT(desc->irq_data.chip == &no_irq_chip);
    KEXPECT(desc->handle_irq == handle_bad_irq);
    KEXPECT(desc->irq_data.chip_data == nullptr && desc->irq_data.handler_data == nullptr);
    KEXPECT_EQ(desc->status_use_accessors & _IRQF_MODIFY_MASK, 0U);
    KEXPECT(line.state(IRQD_IRQ_DISABLED));
    KEXPECT_EQ(desc->depth, 1U);
    KEXPECT_EQ(kstat_irqs(line.irq()), 0U);
    // The constructor named the flow handler "test", so null shows that the name was really
    // dropped.
    KEXPECT(desc->name == nullptr && desc->owner == nullptr);
    KEXPECT_EQ(desc->irq_data.node, 0U);
}

// --- Set-up calls -------------------------------------------------------------

KTEST(irqcore, flow_handler_needs_a_chip)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    // Allocated directly, because test_line would install a chip and the point is a line that has
    // none.
    int irq = irq_alloc_desc(0);
    KASSERT(irq >= 0);
    struct irq_desc *desc = irq_to_desc(irq);
    __irq_set_handler(irq, handle_edge_irq, 0, "edge");
    // The refused call must leave nothing behind: neither handler nor name is taken over, and the
    // line stays disabled.
    KEXPECT(desc->handle_irq == handle_bad_irq);
    KEXPECT(desc->name == nullptr);
    KEXPECT(irqd_irq_disabled(&desc->irq_data));
    KEXPECT_EQ(irq_get_next_irq(irq), (unsigned int)irq);
    irq_free_desc(irq);
}

KTEST(irqcore, removing_the_flow_handler_masks_and_disables)
{
    test_line line(handle_level_irq);
    KASSERT(line.ok());
    line.start();
    // A null handler is not stored. It is replaced by handle_bad_irq, and the line is closed as
    // well, because nothing could serve an interrupt on it any more.
    irq_set_handler(line.irq(), nullptr);
    KEXPECT(line.desc()->handle_irq == handle_bad_irq);
    KEXPECT_EQ(calls.mask, 1U);
    KEXPECT_EQ(calls.ack, 1U);
    KEXPECT(line.state(IRQD_IRQ_MASKED) && line.state(IRQD_IRQ_DISABLED));
    KEXPECT_EQ(line.desc()->depth, 1U);
}

KTEST(irqcore, chained_handler_starts_a_closed_line)
{
    struct irq_chip chip = rec_chip_template;
    // With irq_startup present, starting the line shows as a single startup call that cannot be
    // mistaken for an ordinary unmask.
    chip.irq_startup = rec_startup;
    test_line line(handle_bad_irq, chip);
    KASSERT(line.ok());
    memset(&calls, 0, sizeof(calls));
    irq_set_chained_handler(line.irq(), handle_simple_irq);
    struct irq_desc *desc = line.desc();
    KEXPECT(desc->handle_irq == handle_simple_irq);
    // A chained line is closed to autoprobing, to requests and to threaded handlers. As nobody can
    // request it, setting the handler has to start it, which the checks below confirm.
    KEXPECT_EQ(desc->status_use_accessors & (IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD),
               (unsigned int)(IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD));
    KEXPECT_EQ(calls.startup, 1U);
    KEXPECT_EQ(desc->depth, 0U);
    KEXPECT(!line.state(IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED));
}

KTEST(irqcore, set_trigger_follows_the_chips_answer)
{
    struct {
        int chip_ret;
        unsigned int type, nocopy_type;
        int expect;
        unsigned int state_trigger, settings_trigger;
        bool level;
    } const cases[] = {
        { IRQ_SET_MASK_OK, IRQ_TYPE_LEVEL_HIGH, 0, 0, 4, 4, true },
        { IRQ_SET_MASK_OK, IRQ_TYPE_EDGE_FALLING | 0x30, 0, 0, 2, 2, false },
        // The chip wrote the state itself: kept, and copied to the settings.
        { IRQ_SET_MASK_OK_NOCOPY, IRQ_TYPE_EDGE_RISING, IRQ_TYPE_LEVEL_LOW, 0, 8, 8, true },
        { -EINVAL, IRQ_TYPE_LEVEL_LOW, 0, -EINVAL, 1, 1, false },
    };
    for (const auto &c : cases) {
        // A fresh line for each case, so no trigger carries over from the one before.
        test_line line(handle_level_irq);
        KASSERT(line.ok());
        // A known starting point: rising edge.
        calls.set_type_ret = IRQ_SET_MASK_OK;
        // Leaves 1 in both the state and the settings. The last case, which the chip refuses with
        // -EINVAL, must still show 1 in both.
        KASSERT(irq_set_irq_type(line.irq(), IRQ_TYPE_EDGE_RISING) == 0);
        // Set here and not earlier, because the constructor has just cleared calls.
        calls.set_type_ret = c.chip_ret;
        calls.nocopy_type = c.nocopy_type;
        KEXPECT_EQ(irq_set_irq_type(line.irq(), c.type), c.expect, "type=%#x", c.type);
        KEXPECT_EQ(calls.last_type, c.type & 0xf, "type=%#x", c.type);
        struct irq_desc *desc = line.desc();
        KEXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), c.state_trigger, "type=%#x", c.type);
        KEXPECT_EQ(desc->status_use_accessors & IRQ_TYPE_SENSE_MASK, c.settings_trigger,
                   "type=%#x", c.type);
        // The level flag has to follow the trigger that was finally recorded, not the one
        // requested: in the NOCOPY case a rising edge is requested but the line ends up as level.
        KEXPECT_EQ(irq_settings_is_level(desc), c.level, "type=%#x", c.type);
        KEXPECT_EQ(irqd_is_level_type(&desc->irq_data), c.level, "type=%#x", c.type);
    }

    // A chip that cannot change its trigger accepts any request.
    test_line plain(handle_level_irq);
    KASSERT(plain.ok());
    plain.chip().irq_set_type = nullptr;
    KEXPECT_EQ(irq_set_irq_type(plain.irq(), IRQ_TYPE_LEVEL_HIGH), 0);
    // The request is answered with 0, yet no trigger is recorded.
    KEXPECT_EQ(irqd_get_trigger_type(&plain.desc()->irq_data), 0U);
}

KTEST(irqcore, set_type_masked_chip_is_masked_around_the_change)
{
    struct {
        bool disabled;
        unsigned int unmasks;
    } const cases[] = { { false, 1 }, { true, 0 } };
    for (const auto &c : cases) {
        test_line line(handle_level_irq);
        KASSERT(line.ok());
        line.chip().flags = IRQCHIP_SET_TYPE_MASKED;
        line.start();
        // Sets just the state bit, leaving the line unmasked. The chip must then still be masked
        // for the change, but the line must not be opened afterwards, hence one mask and no
        // unmask.
        if (c.disabled)
            irqd_set(&line.desc()->irq_data, IRQD_IRQ_DISABLED);
        KEXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_EDGE_RISING), 0);
        KEXPECT_EQ(calls.mask, 1U, "disabled=%d", c.disabled);
        KEXPECT_EQ(calls.unmask, c.unmasks, "disabled=%d", c.disabled);
    }
}

// --- Line primitives ----------------------------------------------------------

KTEST(irqcore, primitives_fall_back_along_the_chip)
{
    // Each primitive on a chip with everything, and with the preferred
    // operation missing.
    struct irq_chip full = rec_chip_template;
    full.irq_startup = rec_startup;
    full.irq_shutdown = rec_shutdown;
    full.irq_enable = rec_enable;
    full.irq_disable = rec_disable;

    // Line a has the full chip and b the plain one. The counters are shared, so each group below
    // clears them and then reads them cumulatively after acting on one line and then the other.
    test_line a(handle_level_irq, full), b(handle_level_irq);
    KASSERT(a.ok() && b.ok());
    struct irq_desc *da = a.desc(), *db = b.desc();
    {
        irq_guard g;
        memset(&calls, 0, sizeof(calls));
        irq_startup(da, false);
        KEXPECT(calls.startup == 1 && calls.enable == 0);
        irq_startup(db, false);
        // This unmask comes from b alone: the check before it showed that a was started by one
        // startup call and no enable.
        KEXPECT(calls.unmask == 1, "no startup: enable, else unmask");
        KEXPECT(!irqd_irq_disabled(&db->irq_data) && db->depth == 0);

        memset(&calls, 0, sizeof(calls));
        irq_shutdown(da);
        KEXPECT(calls.shutdown == 1 && calls.disable == 0 && calls.mask == 0);
        irq_shutdown(db);
        KEXPECT(calls.mask == 1, "no shutdown or disable: mask");
        KEXPECT(irqd_irq_masked(&db->irq_data) && irqd_irq_disabled(&db->irq_data));
        KEXPECT_EQ(db->depth, 1U);

        memset(&calls, 0, sizeof(calls));
        irq_enable(da);
        irq_enable(db);
        // a contributes the enable and b the unmask; a chip with its own enable gets no extra
        // unmask.
        KEXPECT(calls.enable == 1 && calls.unmask == 1);
        KEXPECT(!irqd_irq_masked(&db->irq_data) && !irqd_irq_disabled(&db->irq_data));

        memset(&calls, 0, sizeof(calls));
        irq_disable(da);
        KEXPECT(calls.disable == 1 && irqd_irq_masked(&da->irq_data));
        irq_disable(db);
        // Without a disable operation the hardware is left alone and only the state changes; an
        // interrupt that still arrives is what masks the line.
        KEXPECT(calls.mask == 0 && !irqd_irq_masked(&db->irq_data), "lazy disable");
        KEXPECT(irqd_irq_disabled(&db->irq_data));
    }
}

KTEST(irqcore, lazy_disable_masks_at_the_next_interrupt_and_resends)
{
    // Level lines are not re-sent (the hardware still asserts them); edge
    // lines are, through the chip.
    struct {
        irq_flow_handler_t flow;
        bool level;
        unsigned int retriggers;
    } const cases[] = {
        { handle_edge_irq, false, 1 },
        { handle_level_irq, true, 0 },
        { handle_fasteoi_irq, false, 1 },
    };
    for (const auto &c : cases) {
        test_line line(c.flow);
        KASSERT(line.ok());
        handler_log log = { 0, IRQ_HANDLED, nullptr };
        struct irqaction action;
        add_action(line.desc(), &action, &log, "lazy");
        // The level case gets the IRQ_LEVEL setting as well as the level flow handler, so that the
        // re-send code sees it as a level line.
        if (c.level)
            irq_modify_status(line.irq(), 0, IRQ_LEVEL);
        line.start();
        {
            irq_guard g;
            irq_disable(line.desc());
        }
        KEXPECT(!line.state(IRQD_IRQ_MASKED), "level=%d", c.level);
        // The line is disabled but not masked, so this interrupt still arrives. The flow handler
        // must drop it, mask the line and remember it as pending.
        line.fire();
        KEXPECT_EQ(log.runs, 0U, "level=%d", c.level);
        KEXPECT(line.state(IRQD_IRQ_MASKED), "level=%d", c.level);
        KEXPECT(line.desc()->istate & IRQS_PENDING, "level=%d", c.level);
        {
            irq_guard g;
            irq_enable(line.desc());
            // Called after the enable, so that the line is already open for the re-sent interrupt.
            // For the edge and fasteoi lines pending turns into replay with one retrigger; for the
            // level line pending is dropped without one.
            check_irq_resend(line.desc(), line.irq());
        }
        KEXPECT(!(line.desc()->istate & IRQS_PENDING), "level=%d", c.level);
        KEXPECT_EQ(calls.retrigger, c.retriggers, "level=%d", c.level);
        KEXPECT_EQ(!!(line.desc()->istate & IRQS_REPLAY), c.retriggers == 1, "level=%d", c.level);
        // The re-sent interrupt arrives and clears the replay.
        line.fire();
        KEXPECT_EQ(log.runs, 1U, "level=%d", c.level);
        KEXPECT(!(line.desc()->istate & IRQS_REPLAY), "level=%d", c.level);
    }
}

KTEST(irqcore, resend_happens_once_per_pending_interrupt)
{
    test_line line(handle_edge_irq);
    KASSERT(line.ok());
    struct irq_desc *desc = line.desc();
    irq_guard g;
    struct {
        unsigned int istate_before;
        unsigned int retriggers;
        unsigned int istate_after;
    } const cases[] = {
        { 0, 0, 0 },
        { IRQS_PENDING, 1, IRQS_REPLAY },
        { IRQS_PENDING | IRQS_REPLAY, 0, IRQS_PENDING | IRQS_REPLAY },
    };
    // The state word is written directly to reach each combination. With a replay already under
    // way, a pending interrupt is neither re-sent nor forgotten: both bits stay as they were.
    for (const auto &c : cases) {
        calls.retrigger = 0;
        desc->istate = c.istate_before;
        check_irq_resend(desc, line.irq());
        KEXPECT_EQ(calls.retrigger, c.retriggers, "istate=%#x", c.istate_before);
        KEXPECT_EQ(desc->istate, c.istate_after, "istate=%#x", c.istate_before);
    }
    // Takes away the made-up state before the line is freed.
    desc->istate = 0;
}

// --- Flow handlers ------------------------------------------------------------

KTEST(irqcore, level_line_without_action_stays_masked_and_pending)
{
    test_line line(handle_level_irq);
    KASSERT(line.ok());
    line.start();
    line.fire();
    KEXPECT(line.state(IRQD_IRQ_MASKED));
    KEXPECT(line.desc()->istate & IRQS_PENDING);
    KEXPECT_EQ(calls.unmask, 0U);
    // Counted although nobody handled it. An edge line in the same situation is not counted, as
    // its own test below expects.
    KEXPECT_EQ(kstat_irqs(line.irq()), 1U);
}

KTEST(irqcore, level_line_runs_the_chain_between_mask_and_unmask)
{
    // A chip that combines mask and acknowledge gets the combined call.
    const bool combineds[] = { false, true };
    for (bool combined : combineds) {
        struct irq_chip chip = rec_chip_template;
        if (combined)
            chip.irq_mask_ack = rec_mask_ack;
        test_line line(handle_level_irq, chip);
        KASSERT(line.ok());
        // The first handler answers IRQ_NONE, and the second must run all the same: the chain is
        // walked to its end whatever a handler returns.
        handler_log first = { 0, IRQ_NONE, nullptr }, second = { 0, IRQ_HANDLED, nullptr };
        struct irqaction a1, a2;
        add_action(line.desc(), &a1, &first, "first");
        add_action(line.desc(), &a2, &second, "second");
        line.start();
        line.fire();
        KEXPECT(first.runs == 1 && second.runs == 1, "combined=%d", combined);
        KEXPECT_EQ(calls.mask_ack, combined ? 1U : 0U);
        // The plain chip makes two calls, one mask and one acknowledge; the combined chip must
        // make neither of them.
        KEXPECT_EQ(calls.mask + calls.ack, combined ? 0U : 2U);
        KEXPECT_EQ(calls.unmask, 1U, "combined=%d", combined);
        KEXPECT(!line.state(IRQD_IRQ_MASKED | IRQD_IRQ_INPROGRESS), "combined=%d", combined);
        KEXPECT(!(line.desc()->istate & IRQS_PENDING));
    }
}

KTEST(irqcore, one_shot_line_stays_masked_while_threads_are_due)
{
    const irq_flow_handler_t flows[] = { handle_level_irq, handle_fasteoi_irq };
    for (irq_flow_handler_t flow : flows) {
        test_line line(flow);
        KASSERT(line.ok());
        handler_log log = { 0, IRQ_HANDLED, nullptr };
        struct irqaction action;
        add_action(line.desc(), &action, &log, "oneshot");
        line.desc()->istate |= IRQS_ONESHOT;
        line.start();
        // A non-zero value stands for a thread of the line that still has to run. It is set by
        // hand, as no thread exists here.
        line.desc()->threads_oneshot = 1;
        line.fire();
        KEXPECT(line.state(IRQD_IRQ_MASKED), "flow=%pS", flow);
        KEXPECT_EQ(calls.unmask, 0U);
        line.desc()->threads_oneshot = 0;
        // With no thread due, the next interrupt passes through the same path and opens the line
        // at its end.
        line.fire();
        KEXPECT(!line.state(IRQD_IRQ_MASKED), "flow=%pS", flow);
        KEXPECT_EQ(log.runs, 2U);
        line.desc()->istate &= ~IRQS_ONESHOT;
    }
}

KTEST(irqcore, edge_arriving_while_busy_is_handled_again)
{
    test_line line(handle_edge_irq);
    KASSERT(line.ok());
    // Points the handler back at its own line. The nested fire() does not deadlock because
    // handle_irq_event drops the descriptor lock while the handlers run and marks the line in
    // progress.
    handler_log log = { 0, IRQ_HANDLED, &line };
    struct irqaction action;
    add_action(line.desc(), &action, &log, "edge");
    line.start();
    line.fire();
    // The second edge found the line busy: it masked and acknowledged it and
    // left it pending; the busy CPU unmasked it and ran the chain again.
    KEXPECT_EQ(log.runs, 2U);
    // One acknowledge per edge: the first for the interrupt being handled, the second for the one
    // that found the line busy.
    KEXPECT_EQ(calls.ack, 2U);
    KEXPECT_EQ(calls.mask, 1U);
    KEXPECT_EQ(calls.unmask, 1U);
    KEXPECT(!line.state(IRQD_IRQ_MASKED | IRQD_IRQ_INPROGRESS));
    KEXPECT(!(line.desc()->istate & IRQS_PENDING));
    // The edge that found the line busy is not counted, although it led to a second run of the
    // handler.
    KEXPECT_EQ(kstat_irqs(line.irq()), 1U);
}

KTEST(irqcore, edge_line_disabled_or_without_action_is_left_pending)
{
    const bool disableds[] = { false, true };
    for (bool disabled : disableds) {
        test_line line(handle_edge_irq);
        KASSERT(line.ok());
        handler_log log = { 0, IRQ_HANDLED, nullptr };
        struct irqaction action;
        // Two ways to reach the same path. The disabled line has an action but was not started,
        // and a new line is disabled; the other is started but has no action.
        if (disabled)
            add_action(line.desc(), &action, &log, "edge");
        else
            line.start();
        line.fire();
        KEXPECT_EQ(log.runs, 0U);
        KEXPECT(line.desc()->istate & IRQS_PENDING, "disabled=%d", disabled);
        KEXPECT(line.state(IRQD_IRQ_MASKED), "disabled=%d", disabled);
        KEXPECT_EQ(kstat_irqs(line.irq()), 0U, "disabled=%d", disabled);
    }
}

KTEST(irqcore, fasteoi_sends_eoi_for_dropped_interrupts_unless_told_not_to)
{
    enum class drop : u8 { none, disabled, no_action, in_progress };
    struct {
        drop why;
        bool eoi_if_handled;
        unsigned int eois, runs;
    } const cases[] = {
        { drop::none, false, 1, 1 },
        { drop::none, true, 1, 1 },
        { drop::disabled, false, 1, 0 },
        { drop::disabled, true, 0, 0 },
        { drop::no_action, false, 1, 0 },
        { drop::no_action, true, 0, 0 },
        { drop::in_progress, false, 1, 0 },
        { drop::in_progress, true, 0, 0 },
    };
    for (const auto &c : cases) {
        test_line line(handle_fasteoi_irq);
        KASSERT(line.ok());
        if (c.eoi_if_handled)
            line.chip().flags = IRQCHIP_EOI_IF_HANDLED;
        handler_log log = { 0, IRQ_HANDLED, nullptr };
        struct irqaction action;
        if (c.why != drop::no_action)
            add_action(line.desc(), &action, &log, "eoi");
        // Comes before the state bits below, since starting the line would clear the disabled bit
        // again.
        line.start();
        if (c.why == drop::disabled)
            irqd_set(&line.desc()->irq_data, IRQD_IRQ_DISABLED);
        // Imitates another CPU that is busy with the line, without really running a handler.
        if (c.why == drop::in_progress)
            irqd_set(&line.desc()->irq_data, IRQD_IRQ_INPROGRESS);
        line.fire();
        KEXPECT_EQ(calls.eoi, c.eois, "why=%d eoi_if_handled=%d", (int)c.why, c.eoi_if_handled);
        KEXPECT_EQ(log.runs, c.runs, "why=%d", (int)c.why);
        bool pending = line.desc()->istate & IRQS_PENDING;
        // An interrupt dropped because the line is in progress leaves no pending mark, unlike the
        // edge handler's treatment of a busy line.
        KEXPECT_EQ(pending, c.why == drop::disabled || c.why == drop::no_action, "why=%d",
                   (int)c.why);
        // In the in-progress case the bit was set by hand and no handler run clears it, so it is
        // removed before the line is freed.
        irqd_clear(&line.desc()->irq_data, IRQD_IRQ_INPROGRESS);
    }
}

KTEST(irqcore, simple_line_touches_no_chip)
{
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    handler_log log = { 0, IRQ_HANDLED, nullptr };
    struct irqaction action;
    add_action(line.desc(), &action, &log, "simple");
    line.start();
    line.fire();
    line.fire();
    KEXPECT_EQ(log.runs, 2U);
    KEXPECT_EQ(calls.mask + calls.unmask + calls.ack + calls.eoi, 0U);
    KEXPECT_EQ(kstat_irqs(line.irq()), 2U);
    KEXPECT_EQ(kstat_irqs_cpu(line.irq(), smp_processor_id()), 2U);
    // -1 and NR_CPUS lie just outside the valid range on either side and must read as 0 instead of
    // indexing past the per-CPU counters.
    KEXPECT_EQ(kstat_irqs_cpu(line.irq(), -1), 0U);
    KEXPECT_EQ(kstat_irqs_cpu(line.irq(), NR_CPUS), 0U);
}

// The cookie that devid_handler last received. It is reset to null before the interrupt, so that
// an old value cannot satisfy the check.
void *percpu_seen;
irqreturn_t devid_handler(int irq, void *dev_id)
{
    percpu_seen = dev_id;
    return IRQ_HANDLED;
}

KTEST(irqcore, per_cpu_lines_ack_run_and_eoi)
{
    test_line line(handle_percpu_irq);
    KASSERT(line.ok());
    handler_log log = { 0, IRQ_HANDLED, nullptr };
    struct irqaction action;
    add_action(line.desc(), &action, &log, "percpu");
    // The line was not started and is still disabled, yet the handler must run: this flow handler
    // does not look at the disabled state.
    line.fire();
    KEXPECT(log.runs == 1 && calls.ack == 1 && calls.eoi == 1);
    KEXPECT(!line.state(IRQD_IRQ_INPROGRESS));

    // A per-CPU-device-id line hands each CPU its own cookie.
    test_line devid(handle_percpu_devid_irq);
    KASSERT(devid.ok());
    int *cookies = alloc_percpu(int);
    KASSERT(cookies != nullptr);
    struct irqaction daction = {};
    daction.handler = devid_handler;
    daction.percpu_dev_id = cookies;
    // Fires with no action in place. The count of one end-of-interrupt belongs to this line alone,
    // because building it cleared the one recorded for the line above.
    devid.fire();
    KEXPECT_EQ(calls.eoi, 1U, "a line without action is still ended");
    devid.desc()->action = &daction;
    percpu_seen = nullptr;
    devid.fire();
    KEXPECT(percpu_seen == per_cpu_ptr(cookies, smp_processor_id()));
    // Both interrupts are counted, including the one that found no action.
    KEXPECT_EQ(kstat_irqs(devid.irq()), 2U);
    // The action refers to the cookies, so it is unhooked before they are freed.
    devid.desc()->action = nullptr;
    free_percpu(cookies);
}

irqreturn_t returns_wake_thread(int irq, void *dev_id)
{
    return IRQ_WAKE_THREAD;
}

KTEST(irqcore, wake_thread_without_thread_warns_once_per_action)
{
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    // Zeroed, so thread_fn is null and handle_irq_event_percpu takes the warning path instead of
    // waking a thread.
    struct irqaction a1 = {}, a2 = {};
    a1.handler = a2.handler = returns_wake_thread;
    a1.name = "first-dev";
    a2.name = "second-dev";
    a1.next = &a2;
    line.desc()->action = &a1;
    line.start();

    ktest_console_capture cap;
    // Three rounds over two actions return IRQ_WAKE_THREAD six times. warn_no_thread marks each
    // action on its first report, so exactly two messages may appear.
    for (int i = 0; i < 3; i++)
        line.fire();
    const char *text = cap.finish();

    const char *const names[] = { "first-dev", "second-dev" };
    for (const char *name : names) {
        char msg[128];
        snprintf(msg, sizeof(msg),
                 "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                 line.irq(), name);
        const char *at = strstr(text, msg);
        KEXPECT(at != nullptr, "%s", name);
        // Searching from one character past the first match finds a second copy if there is one.
        if (at)
            KEXPECT(strstr(at + 1, msg) == nullptr, "%s reported twice", name);
    }
}

irqreturn_t enables_interrupts(int irq, void *dev_id)
{
    local_irq_enable();
    return IRQ_HANDLED;
}

bool next_saw_disabled;
irqreturn_t records_irq_state(int irq, void *dev_id)
{
    next_saw_disabled = irqs_disabled();
    return IRQ_HANDLED;
}

KTEST(irqcore, handler_that_enables_interrupts_is_reported_once_and_corrected)
{
    // Two rounds but one report: WARN_ONCE prints the first time, while its result is still the
    // condition itself, so local_irq_disable runs in both rounds.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    struct irqaction bad = {}, next = {};
    bad.handler = enables_interrupts;
    bad.name = "enabler";
    bad.next = &next;
    next.handler = records_irq_state;
    line.desc()->action = &bad;
    line.start();
    for (int i = 0; i < 2; i++) {
        // Reset in each round, so a round in which the second handler did not run at all fails
        // too.
        next_saw_disabled = false;
        line.fire();
        KEXPECT(next_saw_disabled, "round %d: the next handler runs with interrupts off", i);
    }
}

unsigned int online_calls, offline_calls;
void rec_cpu_online(struct irq_data *) { online_calls++; }
void rec_cpu_offline(struct irq_data *) { offline_calls++; }

KTEST(irqcore, cpu_hooks_skip_disabled_lines_only_when_asked)
{
    struct {
        bool only_enabled, disabled;
        unsigned int calls;
    } const cases[] = {
        { false, false, 1 }, { false, true, 1 }, { true, false, 1 }, { true, true, 0 },
    };
    for (const auto &c : cases) {
        struct irq_chip chip = rec_chip_template;
        chip.irq_cpu_online = rec_cpu_online;
        chip.irq_cpu_offline = rec_cpu_offline;
        chip.flags = c.only_enabled ? IRQCHIP_ONOFFLINE_ENABLED : 0;
        test_line line(handle_simple_irq, chip);
        KASSERT(line.ok());
        if (!c.disabled)
            line.start();
        online_calls = offline_calls = 0;
        // The two calls take no line number. The exact counts hold because these hooks are
        // installed on this line's chip alone.
        irq_cpu_online();
        irq_cpu_offline();
        KEXPECT_EQ(online_calls, c.calls, "only_enabled=%d disabled=%d", c.only_enabled, c.disabled);
        KEXPECT_EQ(offline_calls, c.calls, "only_enabled=%d disabled=%d", c.only_enabled, c.disabled);
    }
}

irqreturn_t nested_thread_fn(int irq, void *dev_id)
{
    // ret is used as a result here: it starts as IRQ_HANDLED and turns to IRQ_NONE if the context
    // is wrong, which the test reads afterwards.
    auto *log = (handler_log *)dev_id;
    log->runs++;
    // Runs in the caller's thread, with interrupts on, outside the lock.
    if (irqs_disabled() || in_interrupt())
        log->ret = IRQ_NONE;
    return IRQ_HANDLED;
}

KTEST(irqcore, nested_line_runs_its_thread_function_in_the_callers_thread)
{
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    handler_log log = { 0, IRQ_HANDLED, nullptr };
    struct irqaction action = {};
    action.thread_fn = nested_thread_fn;
    action.dev_id = &log;
    line.desc()->action = &action;

    // The line has not been started, so it is disabled: the thread function must not run and the
    // interrupt stays pending.
    handle_nested_irq(line.irq());
    KEXPECT_EQ(log.runs, 0U, "disabled line");
    KEXPECT(line.desc()->istate & IRQS_PENDING);

    line.start();
    handle_nested_irq(line.irq());
    KEXPECT_EQ(log.runs, 1U);
    KEXPECT_EQ(log.ret, IRQ_HANDLED, "ran with interrupts on, outside interrupt context");
    KEXPECT(!line.state(IRQD_IRQ_INPROGRESS));
    // Two, because the interrupt dropped on the disabled line was counted as well.
    KEXPECT_EQ(kstat_irqs(line.irq()), 2U);
    // Beyond the number space; the call has no result to check and must simply return.
    handle_nested_irq(IRQ_BITMAP_BITS + 1);
}

KTEST(irqcore, bad_interrupt_is_reported_and_counted)
{
    // No chip or handler is installed, so the descriptor still has its default, handle_bad_irq.
    int irq = irq_alloc_desc(0);
    KASSERT(irq >= 0);
    struct irq_desc *desc = irq_to_desc(irq);
    irq_modify_status(irq, 0, IRQ_NOPROBE | IRQ_LEVEL);
    desc->istate |= IRQS_PENDING;

    ktest_console_capture cap;
    {
        irq_guard g;
        generic_handle_irq(irq);
    }
    const char *text = cap.finish();

    char head[96];
    // The count printed here is irq_count from the descriptor, not the per-CPU statistics, which
    // do go up to 1 and are checked at the end.
    snprintf(head, sizeof(head), "irq %d, desc: %p, depth: 1, count: 0, unhandled: 0", irq, desc);
    KEXPECT(strstr(text, head) != nullptr, "%s", text);
    KEXPECT(strstr(text, "->handle_irq():  ") != nullptr);
    KEXPECT(strstr(text, "handle_bad_irq") != nullptr);
    KEXPECT(strstr(text, "->action(): ") != nullptr);
    KEXPECT(strstr(text, "->action->handler()") == nullptr, "no action, no handler line");
    // The set flags, in their order, right-aligned.
    const char *level = strstr(text, "     IRQ_LEVEL set");
    // print_irq_desc pads names to 14 characters: IRQ_LEVEL has 9 and gets five spaces,
    // IRQ_NOPROBE has 11 and gets three, IRQS_PENDING has 12 and gets two. Settings and internal
    // state bits come from one table, so their order in the text is the table's.
    const char *noprobe = strstr(text, "   IRQ_NOPROBE set");
    const char *pending = strstr(text, "  IRQS_PENDING set");
    KEXPECT(level && noprobe && pending && level < noprobe && noprobe < pending, "%s", text);
    KEXPECT(strstr(text, "IRQ_NOREQUEST set") == nullptr);
    KEXPECT_EQ(kstat_irqs(irq), 1U);
    desc->istate = 0;
    irq_free_desc(irq);
}

// --- Deferred moves -----------------------------------------------------------

KTEST(irqcore, pending_move_is_applied_at_the_next_acknowledge)
{
    struct {
        bool masked_before;
        bool online_target;
        unsigned int masks, unmasks, set_affinities;
    } const cases[] = {
        { false, true, 1, 1, 1 },
        { true, true, 0, 0, 1 },     // a masked line stays masked
        { false, false, 1, 1, 0 },   // no online CPU in the request
    };
    for (const auto &c : cases) {
        test_line line(handle_edge_irq);
        KASSERT(line.ok());
        line.start();
        struct irq_data *d = &line.desc()->irq_data;
        // Declared after the line, so interrupts come back on before the line is freed.
        irq_guard g;
        if (c.masked_before)
            irqd_set(d, IRQD_IRQ_MASKED);
        cpumask_clear(line.desc()->pending_mask);
        // The other branch asks for the highest CPU number, standing for a CPU that is not online.
        // The request is then dropped: the line is masked and unmasked around the attempt, but the
        // chip is not asked to move it.
        if (c.online_target)
            cpumask_set_cpu(smp_processor_id(), line.desc()->pending_mask);
        else
            cpumask_set_cpu(NR_CPUS - 1, line.desc()->pending_mask);
        irqd_set_move_pending(d);
        irq_move_irq(d);
        KEXPECT_EQ(calls.mask, c.masks, "masked=%d", c.masked_before);
        KEXPECT_EQ(calls.unmask, c.unmasks, "masked=%d", c.masked_before);
        KEXPECT_EQ(calls.set_affinity, c.set_affinities, "online=%d", c.online_target);
        // The request is used up in all three cases, even where it could not be carried out, so it
        // is not tried again at the next interrupt.
        KEXPECT(!irqd_is_setaffinity_pending(d));
        KEXPECT(cpumask_empty(line.desc()->pending_mask));
        KEXPECT_EQ(irqd_irq_masked(d), c.masked_before);

        // Nothing pending: nothing happens.
        memset(&calls, 0, sizeof(calls));
        irq_move_irq(d);
        KEXPECT_EQ(calls.mask + calls.unmask + calls.set_affinity, 0U);
    }
}

KTEST(irqcore, move_of_an_unbalanced_line_warns_and_stays_pending)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_line line(handle_edge_irq);
    KASSERT(line.ok());
    irq_modify_status(line.irq(), 0, IRQ_NO_BALANCING);
    struct irq_data *d = &line.desc()->irq_data;
    irq_guard g;
    cpumask_set_cpu(smp_processor_id(), line.desc()->pending_mask);
    irqd_set_move_pending(d);
    // Called directly, without the checks and masking of irq_move_irq. A line that must not be
    // balanced should not have a move pending at all, hence the warning.
    irq_move_masked_irq(d);
    KEXPECT(irqd_is_setaffinity_pending(d));
    KEXPECT_EQ(calls.set_affinity, 0U);
    // A disabled line is not moved either.
    irq_modify_status(line.irq(), IRQ_NO_BALANCING, 0);
    irqd_set(d, IRQD_IRQ_DISABLED);
    // The move has to wait without a second warning, since one report is all the test allows; the
    // request is kept for when the line is enabled.
    irq_move_irq(d);
    KEXPECT(irqd_is_setaffinity_pending(d) && calls.set_affinity == 0);
}

// --- The interrupt entry ------------------------------------------------------

KTEST(irqcore, interrupt_entry_runs_the_descriptors_flow_handler)
{
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    handler_log log = { 0, IRQ_HANDLED, nullptr };
    struct irqaction action;
    add_action(line.desc(), &action, &log, "entry");
    line.start();

    struct pt_regs regs = {};
    // A frame that is zero except for the kernel code segment looks like an interrupt taken in
    // kernel mode.
    regs.cs = __KERNEL_CS;
    irq_guard g;
    KEXPECT(handle_irq(line.irq(), &regs));
    KEXPECT_EQ(log.runs, 1U);
    // False tells the entry code that the number has no descriptor; the largest unsigned value
    // below must give the same answer.
    KEXPECT(!handle_irq(IRQ_BITMAP_BITS + 3, &regs), "a number without descriptor");
    KEXPECT(!handle_irq((unsigned int)-1, &regs));
}

unsigned int test_flow_irq;
void test_flow(unsigned int irq, struct irq_desc *desc)
{
    test_flow_irq = irq;
}

// A real interrupt that arrives while an entry test has its flow handler set
// must still reach its own line, or its controller is never acknowledged.
KTEST(irqcore, test_flow_takes_only_numbers_without_descriptor)
{
    test_line line(handle_simple_irq);
    KASSERT(line.ok());
    handler_log log = { 0, IRQ_HANDLED, nullptr };
    struct irqaction action;
    add_action(line.desc(), &action, &log, "entry");
    line.start();

    struct pt_regs regs = {};
    regs.cs = __KERNEL_CS;
    irq_guard g;
    test_flow_irq = 0;
    // The hook is global, so it is in place just for the two calls below, and interrupts are off
    // on this CPU meanwhile.
    irq_detail::set_test_flow(test_flow);
    bool own = handle_irq(line.irq(), &regs);
    bool other = handle_irq(IRQ_BITMAP_BITS + 3, &regs);
    // Removed before the results are judged, so a failed check cannot leave the hook behind for
    // later interrupts.
    irq_detail::set_test_flow(nullptr);
    KEXPECT(own && log.runs == 1, "the line's own flow handler ran");
    KEXPECT(other && test_flow_irq == IRQ_BITMAP_BITS + 3, "the test's flow took the rest");
}

} // namespace
