// The clock framework over a test board whose clock registers are plain
// memory: usage counts along the chain, orphans and their adoption, parent
// loops, rate changes with their listeners (propagation, veto, a divider
// asking its parent), multiplexer choice and reparenting of a clock in use,
// the basic types' register arithmetic, the unused sweep, unregistering,
// the lookup's scoring, the debugfs files, and enables from every CPU.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/clk-provider.h>
#include <tovra/clkdev.h>
#include <tovra/slab.h>
#include <tovra/printk.h>

namespace {

// The debugfs test mounts at this path and builds the file names it reads by putting it in front
// of them.
constexpr const char *MNT = "/ktest-clk-dbg";

// The board's registers.
u32 regs[8];

// A basic type's record starts with its clk_hw: unregister, then free it.
void drop(struct clk *c)
{
    // Registration hands back an error pointer on failure, and that must not reach __clk_get_hw or
    // kfree.
    if (IS_ERR_OR_NULL(c))
        return;
    // The clk_hw has to be fetched before unregistering, because the clk may be gone once its last
    // reference is dropped. The kfree works since the clk_hw sits at the start of the allocation.
    // Clocks registered here with a clk_hw on the stack go straight to clk_unregister and must not
    // come through drop.
    struct clk_hw *hw = __clk_get_hw(c);
    clk_unregister(c);
    kfree(hw);
}

// Makes a source clock without a parent. Registering it also adopts the orphans that name it, so
// where a test calls this decides when its children get a parent. The result can be an error
// pointer.
struct clk *root(const char *name, unsigned long rate)
{
    return clk_register_fixed_rate(nullptr, name, nullptr, CLK_ROOT, rate);
}

// Rate-change events seen by one listener.
struct recorder {
    // The notifier chain hands back this block alone; record finds the surrounding recorder from
    // its address with container_of.
    struct notifier_block nb;
    int veto_event;             // answer NOTIFY_BAD to this event
    // Number of valid entries in the three arrays, which share one index. Tests set it back to 0
    // to start a new sequence without registering again.
    int n;
    unsigned long events[8], olds[8], news[8];
};

// Notifier callback that stores the event with its old and new rates, then answers it. A vetoed
// event is stored as well, so a vetoing listener's record shows the event it refused.
int record(struct notifier_block *nb, unsigned long event, void *data)
{
    auto *r = container_of(nb, struct recorder, nb);
    auto *d = static_cast<struct clk_notifier_data *>(data);
    // Events past the eighth are dropped rather than written beyond the arrays, but they still get
    // their answer below.
    if (r->n < 8) {
        r->events[r->n] = event;
        r->olds[r->n] = d->old_rate;
        r->news[r->n] = d->new_rate;
        r->n++;
    }
    return (int)event == r->veto_event ? NOTIFY_BAD : NOTIFY_OK;
}

// Clears the recorder and puts it on the clock's chain. The clearing also wipes the notifier
// block, so a recorder still registered somewhere must be unregistered before it is passed in
// again. The recorders live on the tests' stacks and have to be unregistered before the test
// returns.
void listen(struct recorder *r, struct clk *c, int veto = 0)
{
    *r = {};
    r->nb.notifier_call = record;
    r->veto_event = veto;
    clk_notifier_register(c, &r->nb);
}

// A clock whose prepare fails, to see that no count moves.
int failing_prepare(struct clk_hw *) { return -EIO; }
// Paired with first_parent in one ops table: the clock reports parent 0 at registration, and a
// later switch to another parent fails in the hardware step.
int failing_set_parent(struct clk_hw *, u8) { return -EIO; }
u8 first_parent(struct clk_hw *) { return 0; }
// Counts calls of counting_prepare, so a test can prove that a prepare did not reach a particular
// clock.
int prepares;
int counting_prepare(struct clk_hw *)
{
    prepares++;
    return 0;
}

} // namespace

// Builds a chain of oscillator, gate and divider and uses the divider alone, so what changes on
// the upper two comes from the framework passing usage up.
KTEST(clk, counts_follow_the_chain)
{
    // The two reports come from the deliberate misuses below: enabling before prepare, and
    // disabling once more than was enabled.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    regs[0] = 0;
    struct clk *osc = root("kt-osc", 24000000);
    struct clk *gate = clk_register_gate(nullptr, "kt-gate", "kt-osc", 0, &regs[0], 3, 0, nullptr);
    struct clk *div = clk_register_divider(nullptr, "kt-div", "kt-gate", 0, &regs[1], 0, 4, 0,
                                           nullptr);
    KASSERT(!IS_ERR(osc) && !IS_ERR(gate) && !IS_ERR(div));
    KEXPECT_EQ(clk_enable(div), -ESHUTDOWN, "enable before prepare");
    KEXPECT_EQ(__clk_get_enable_count(gate), 0u);
    KEXPECT_EQ(clk_prepare(div), 0);
    KEXPECT_EQ(clk_enable(div), 0);
    // The second enable raises the divider from 1 to 2 but leaves the gate at 1, since a clock
    // passes usage to its parent on its first enable and takes it back on its last disable.
    KEXPECT_EQ(clk_enable(div), 0);
    KEXPECT_EQ(regs[0], 1u << 3, "the gate opened");
    KEXPECT_EQ(__clk_get_enable_count(div), 2u);
    KEXPECT_EQ(__clk_get_enable_count(gate), 1u);
    KEXPECT_EQ(__clk_get_prepare_count(osc), 1u);
    clk_disable(div);
    KEXPECT_EQ(regs[0], 1u << 3, "still one user");
    clk_disable(div);
    KEXPECT_EQ(regs[0], 0u);
    KEXPECT_EQ(__clk_get_enable_count(osc), 0u);
    clk_disable(div);
    KEXPECT_EQ(__clk_get_enable_count(div), 0u, "below zero changes nothing");
    clk_unprepare(div);
    KEXPECT_EQ(__clk_get_prepare_count(osc), 0u);

    // A failing prepare leaves no count changed along the chain.
    static const struct clk_ops bad_ops = {.prepare = failing_prepare};
    static const char *const parents[] = {"kt-gate"};
    struct clk_init_data init = {"kt-bad", &bad_ops, parents, 1, 0};
    // This clk_hw is on the stack, so the clock is removed with clk_unregister before the test
    // returns and is not freed.
    struct clk_hw hw = {nullptr, &init};
    struct clk *bad = clk_register(nullptr, &hw);
    KASSERT(!IS_ERR(bad));
    KEXPECT_EQ(clk_prepare(bad), -EIO);
    KEXPECT_EQ(__clk_get_prepare_count(gate), 0u);
    KEXPECT_EQ(__clk_get_prepare_count(osc), 0u);
    clk_unregister(bad);
    // A null clock counts as a valid clock that does nothing: prepare and enable succeed and its
    // rate is 0.
    KEXPECT(!clk_prepare(nullptr) && !clk_enable(nullptr) && !clk_get_rate(nullptr));
    // Children go before their parents; a parent unregistered first would turn its children into
    // orphans.
    drop(div);
    drop(gate);
    drop(osc);
}

KTEST(clk, orphans_are_adopted_and_loops_refused)
{
    regs[1] = 1;                                    // divide by 2
    struct clk *child = clk_register_divider(nullptr, "kt-child", "kt-late", 0, &regs[1], 0, 4,
                                             0, nullptr);
    KASSERT(!IS_ERR(child));
    KEXPECT_EQ(__clk_get_parent(child), nullptr);
    KEXPECT_EQ(clk_get_rate(child), 0u, "an orphan has no rate");
    // Registering the missing parent is what links the waiting child. The divider's field of 1
    // means divide by 2, so 10 MHz at the parent gives 5 MHz.
    struct clk *late = root("kt-late", 10000000);
    KASSERT(!IS_ERR(late));
    KEXPECT_EQ(__clk_get_parent(child), late);
    KEXPECT_EQ(clk_get_rate(child), 5000000u);
    // Names are unique among registered clocks. The second registration yields an error pointer,
    // so there is nothing to free.
    KEXPECT_EQ(PTR_ERR(root("kt-late", 1)), -EEXIST);

    // An orphan already in use hands its usage to the parent that adopts it.
    struct clk *used = clk_register_fixed_factor(nullptr, "kt-used", "kt-late2", 0, 1, 2);
    KASSERT(!IS_ERR(used));
    // An orphan can be prepared and enabled although it has no parent to pass the usage to; its
    // counts are handed over at adoption.
    KEXPECT_EQ(clk_prepare_enable(used), 0);
    struct clk *late2 = root("kt-late2", 8000000);
    KASSERT(!IS_ERR(late2));
    KEXPECT_EQ(__clk_get_parent(used), late2);
    KEXPECT(__clk_get_prepare_count(late2) == 1 && __clk_get_enable_count(late2) == 1);
    KEXPECT_EQ(clk_get_rate(used), 4000000u);
    // Releasing the orphan must bring the adopting parent back to zero too, which shows the
    // handed-over usage was counted exactly once.
    clk_disable_unprepare(used);
    KEXPECT(__clk_get_prepare_count(late2) == 0 && __clk_get_enable_count(late2) == 0);
    drop(used);
    drop(late2);

    // A names B, B names A: B goes under A, A is not moved under B.
    struct clk *a = clk_register_fixed_factor(nullptr, "kt-loop-a", "kt-loop-b", 0, 1, 1);
    struct clk *b = clk_register_fixed_factor(nullptr, "kt-loop-b", "kt-loop-a", 0, 1, 1);
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    KEXPECT_EQ(__clk_get_parent(b), a);
    KEXPECT_EQ(__clk_get_parent(a), nullptr);
    // B is in A's list of possible parents, so the refusal here comes from B being below A. The
    // refusal for the child further down has the other cause: A is not in its list.
    KEXPECT_EQ(clk_set_parent(a, b), -EINVAL, "a parent below the clock");
    KEXPECT_EQ(__clk_get_parent(a), nullptr);
    KEXPECT_EQ(clk_set_parent(child, a), -EINVAL, "not a possible parent");
    drop(b);
    drop(a);
    drop(child);
    drop(late);
}

// Uses one divider with two fixed factors below it, and checks which listeners hear of a change,
// in what order, and with which rates.
KTEST(clk, rate_changes_propagate_with_listeners)
{
    // The field is four bits wide at bit 4; a value of 0 divides by 1, so the divider starts at
    // the full 100 MHz.
    regs[2] = 0;
    struct clk *osc = root("kt-osc100", 100000000);
    struct clk *div = clk_register_divider(nullptr, "kt-d1", "kt-osc100", 0, &regs[2], 4, 4, 0,
                                           nullptr);
    // Children are walked newest first: "kt-third" comes after "kt-half".
    struct clk *third = clk_register_fixed_factor(nullptr, "kt-third", "kt-d1", 0, 1, 3);
    struct clk *half = clk_register_fixed_factor(nullptr, "kt-half", "kt-d1", 0, 1, 2);
    KASSERT(!IS_ERR(osc) && !IS_ERR(div) && !IS_ERR(half) && !IS_ERR(third));
    struct recorder rd, rh;
    listen(&rd, div);
    listen(&rh, half);
    KEXPECT_EQ(clk_set_rate(div, 100000000), 0);
    KEXPECT_EQ(rd.n + rh.n, 0, "the current rate tells nobody");
    KEXPECT_EQ(clk_set_rate(div, 25000000), 0);
    // 100 MHz to 25 MHz needs divisor 4, stored as 4 - 1 = 3 in the field at bit 4, so the
    // register reads 0x30.
    KEXPECT_EQ(regs[2], 3u << 4);
    KEXPECT_EQ(clk_get_rate(div), 25000000u);
    KEXPECT_EQ(clk_get_rate(half), 12500000u);
    KASSERT(rd.n == 2 && rh.n == 2);
    KEXPECT(rd.events[0] == CLK_PRE_RATE_EVENT && rd.events[1] == CLK_POST_RATE_EVENT);
    KEXPECT(rd.olds[0] == 100000000 && rd.news[0] == 25000000 && rd.news[1] == 25000000);
    // The child's listener gets the child's own rates and not the divider's: 100 MHz / 2 = 50 MHz
    // before, 25 MHz / 2 = 12.5 MHz after.
    KEXPECT(rh.events[0] == CLK_PRE_RATE_EVENT && rh.olds[0] == 50000000 &&
            rh.news[0] == 12500000);
    // Rounding: 0 Hz is 1 Hz (the largest divisor), past the parent is the parent.
    KEXPECT_EQ(clk_round_rate(div, 0), 100000000 / 16);
    KEXPECT_EQ(clk_round_rate(div, 400000000), 100000000);

    // A veto from below: listeners after it are still told, everyone sees
    // the abort, nothing changes.
    clk_notifier_unregister(half, &rh.nb);
    listen(&rh, half, CLK_PRE_RATE_EVENT);
    struct recorder rt;
    // This listener is on the clock that is walked after the vetoing one, so its first event shows
    // the walk went on past the veto.
    listen(&rt, third);
    rd.n = 0;
    KEXPECT_EQ(clk_set_rate(div, 50000000), -EBUSY);
    KEXPECT_EQ(regs[2], 3u << 4);
    KEXPECT_EQ(clk_get_rate(half), 12500000u);
    // The divider's listener had already accepted the change; the abort tells it that the rate it
    // was promised will not come.
    KEXPECT(rd.n == 2 && rd.events[1] == CLK_ABORT_RATE_EVENT);
    KEXPECT(rh.n == 2 && rh.events[1] == CLK_ABORT_RATE_EVENT);
    KEXPECT(rt.n == 2 && rt.events[0] == CLK_PRE_RATE_EVENT && rt.events[1] == CLK_ABORT_RATE_EVENT);
    clk_notifier_unregister(third, &rt.nb);

    // Gated rate changes wait until the clock is unprepared.
    struct clk *g = clk_register_divider(nullptr, "kt-d2", "kt-osc100", CLK_GATED_RATE_CHANGE,
                                         &regs[3], 0, 4, 0, nullptr);
    KASSERT(!IS_ERR(g));
    // Prepared is enough to block the change; the clock is not enabled here.
    KEXPECT_EQ(clk_prepare(g), 0);
    KEXPECT_EQ(clk_set_rate(g, 50000000), -EBUSY);
    clk_unprepare(g);
    KEXPECT_EQ(clk_set_rate(g, 50000000), 0);
    // The divider does have a chain at this point, holding another block, so this covers a block
    // missing from an existing chain. The later call covers a clock whose chain is gone
    // altogether.
    KEXPECT_EQ(clk_notifier_unregister(div, &rh.nb), -ENOENT, "a block not on that clock's chain");
    clk_notifier_unregister(div, &rd.nb);
    clk_notifier_unregister(half, &rh.nb);
    KEXPECT_EQ(clk_notifier_unregister(div, &rd.nb), -ENOENT, "the record went with its last block");
    drop(g);
    drop(half);
    drop(third);
    drop(div);
    drop(osc);
}

// Stacks two dividers, the lower one allowed to ask its parent for a new rate, and checks that one
// request sets both.
KTEST(clk, divider_asks_its_parent)
{
    // Both dividers share this register: the parent has bits 0 to 2 (divisors 1 to 8) and the
    // child has bit 8 (divisor 1 or 2). A write for one must keep the other's bits.
    regs[4] = 0;
    struct clk *osc = root("kt-osc96", 96000000);
    struct clk *p = clk_register_divider(nullptr, "kt-pdiv", "kt-osc96", 0, &regs[4], 0, 3, 0,
                                         nullptr);
    struct clk *c = clk_register_divider(nullptr, "kt-cdiv", "kt-pdiv", CLK_RATE_FROM_PARENT,
                                         &regs[4], 8, 1, 0, nullptr);
    KASSERT(!IS_ERR(osc) && !IS_ERR(p) && !IS_ERR(c));
    struct recorder rp, rc;
    listen(&rp, p);
    listen(&rc, c);
    // The child alone reaches 48 MHz at best; its parent must change.
    KEXPECT_EQ(clk_set_rate(c, 12000000), 0);
    KEXPECT_EQ(clk_get_rate(p), 12000000u);
    KEXPECT_EQ(clk_get_rate(c), 12000000u);
    // 12 MHz can be had as 96 / 8 / 1 or as 96 / 4 / 2. The expected value settles the tie on the
    // child's smaller divisor: 7 in the parent's field and 0 in the child's.
    KEXPECT_EQ(regs[4], 7u, "parent divides by 8, child by 1");
    // Though two clocks are reprogrammed, each listener hears one pair of events, from the
    // starting rate straight to the final one.
    KEXPECT(rp.n == 2 && rp.olds[0] == 96000000 && rp.news[1] == 12000000);
    KEXPECT(rc.n == 2 && rc.olds[0] == 96000000 && rc.news[1] == 12000000);
    clk_notifier_unregister(p, &rp.nb);
    clk_notifier_unregister(c, &rc.nb);
    drop(c);
    drop(p);
    drop(osc);
}

KTEST(clk, mux_choice_and_reparenting_in_use)
{
    // The value 1 selects the second name, so the mux is expected to start under the 50 MHz
    // source.
    regs[5] = 1;
    struct clk *a = root("kt-48m", 48000000);
    struct clk *b = root("kt-50m", 50000000);
    // No clock named "kt-none" is registered in this test; a mux may list a parent that does not
    // exist, and the rate choice has to pass over it.
    static const char *const parents[] = {"kt-48m", "kt-50m", "kt-none"};
    struct clk *mux = clk_register_mux(nullptr, "kt-mux", parents, 3, 0, &regs[5], 0, 2, 0,
                                       nullptr);
    KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(mux));
    KEXPECT_EQ(__clk_get_parent(mux), b);
    KEXPECT_EQ(clk_prepare_enable(mux), 0);
    KEXPECT_EQ(__clk_get_enable_count(b), 1u);
    // Both sources are 1 MHz away from 49 MHz. The mux takes 48 MHz because it picks the fastest
    // parent that does not exceed the request.
    KEXPECT_EQ(clk_set_rate(mux, 49000000), 0);
    KEXPECT_EQ(__clk_get_parent(mux), a);
    KEXPECT_EQ(regs[5], 0u);
    KEXPECT_EQ(clk_get_rate(mux), 48000000u);
    // The mux's usage moved with it.
    KEXPECT(__clk_get_enable_count(a) == 1 && __clk_get_prepare_count(a) == 1);
    KEXPECT(__clk_get_enable_count(b) == 0 && __clk_get_prepare_count(b) == 0);
    KEXPECT_EQ(clk_set_parent(mux, a), 0, "already the parent");
    KEXPECT_EQ(clk_set_parent(mux, b), 0);
    KEXPECT_EQ(regs[5], 1u);
    KEXPECT(__clk_get_enable_count(a) == 0 && __clk_get_enable_count(b) == 1);
    // A listener's veto fails the switch with an error, nothing moved.
    struct recorder veto;
    listen(&veto, mux, CLK_PRE_RATE_EVENT);
    KEXPECT_EQ(clk_set_parent(mux, a), -EBUSY);
    KEXPECT_EQ(__clk_get_parent(mux), b);
    // Unlike in the vetoed rate change earlier, the listener records a single event here: the
    // refused switch is not followed by an abort. The new rate offered is that of the parent asked
    // for.
    KEXPECT(veto.n == 1 && veto.events[0] == CLK_PRE_RATE_EVENT && veto.news[0] == 48000000u);
    KEXPECT(__clk_get_enable_count(a) == 0 && __clk_get_enable_count(b) == 1);
    clk_notifier_unregister(mux, &veto.nb);
    clk_disable_unprepare(mux);

    // A refused hardware switch is undone: links, counts, rates.
    static const struct clk_ops bad_ops = {.set_parent = failing_set_parent,
                                           .get_parent = first_parent};
    static const char *const bp[] = {"kt-48m", "kt-50m"};
    struct clk_init_data init = {"kt-badmux", &bad_ops, bp, 2, 0};
    struct clk_hw hw = {nullptr, &init};
    struct clk *bad = clk_register(nullptr, &hw);
    KASSERT(!IS_ERR(bad));
    KEXPECT_EQ(clk_prepare_enable(bad), 0);
    KEXPECT_EQ(clk_set_parent(bad, b), -EIO);
    KEXPECT_EQ(__clk_get_parent(bad), a);
    KEXPECT_EQ(clk_get_rate(bad), 48000000u);
    // The clock was in use during the attempt, so its usage has to be back on the old parent in
    // full, with nothing left on the one that was tried.
    KEXPECT(__clk_get_enable_count(a) == 1 && __clk_get_enable_count(b) == 0 &&
            __clk_get_prepare_count(b) == 0);
    clk_disable_unprepare(bad);
    clk_unregister(bad);

    // Passes 2 as the count, so just the first two names of the array are possible parents of this
    // mux.
    struct clk *gated = clk_register_mux(nullptr, "kt-gmux", parents, 2,
                                         CLK_GATED_PARENT_CHANGE, &regs[6], 0, 1, 0, nullptr);
    KASSERT(!IS_ERR(gated));
    KEXPECT_EQ(clk_prepare(gated), 0);
    KEXPECT_EQ(clk_set_parent(gated, b), -EBUSY);
    clk_unprepare(gated);
    KEXPECT_EQ(clk_set_parent(gated, b), 0);
    drop(gated);
    drop(mux);
    drop(b);
    drop(a);

    // Rates of 2^31 Hz and more are rates, not errors.
    struct clk *ga = root("kt-2g4", 2400000000u);
    struct clk *gb = root("kt-3g", 3000000000u);
    static const char *const gp[] = {"kt-2g4", "kt-3g"};
    struct clk *gmux = clk_register_mux(nullptr, "kt-gigmux", gp, 2, 0, &regs[5], 0, 1, 0,
                                        nullptr);
    KASSERT(!IS_ERR(ga) && !IS_ERR(gb) && !IS_ERR(gmux));
    // The register still holds 1 from the first mux's last successful switch, which is why the
    // second source is the parent here. A change to the steps above that leaves another value
    // breaks this check.
    KEXPECT_EQ(__clk_get_parent(gmux), gb);
    // 3 GHz exceeds the request, so the mux has to go to 2.4 GHz.
    KEXPECT_EQ(clk_set_rate(gmux, 2500000000u), 0);
    KEXPECT_EQ(__clk_get_parent(gmux), ga);
    KEXPECT_EQ(clk_get_rate(gmux), 2400000000u);
    drop(gmux);
    drop(gb);
    drop(ga);
}

// Registers each basic type over a prepared register value and checks the rate or parent read from
// it, and the exact bits written back.
KTEST(clk, basic_type_arithmetic)
{
    // The one report belongs to the last case: a field value missing from the table, without the
    // flag that allows it.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    // Each entry is a field value followed by its divisor, and a divisor of 0 ends the table.
    // Field value 2 therefore means 12 MHz / 6 = 2 MHz.
    static const struct clk_div_table table[] = {{0, 1}, {1, 3}, {2, 6}, {0, 0}};
    struct {
        u8 flags;
        const struct clk_div_table *table;
        u32 field;
        unsigned long rate;
    } cases[] = {
        {0, nullptr, 3, 3000000},                          // v + 1
        {CLK_DIVIDER_VALUE_IS_DIV, nullptr, 3, 4000000},   // v
        {CLK_DIVIDER_EXPONENT, nullptr, 2, 3000000},       // 2^v
        {0, table, 2, 2000000},
        {CLK_DIVIDER_ALLOW_ZERO, table, 3, 12000000},      // no entry: the parent's rate, silently
        {0, table, 3, 12000000},                           // the same with the warning
    };
    struct clk *osc = root("kt-osc12", 12000000);
    KASSERT(!IS_ERR(osc));
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        // The field starts at bit 2, so the value is shifted there before registration, when the
        // divider reads it.
        regs[7] = cases[i].field << 2;
        struct clk *d = clk_register_divider_table(nullptr, "kt-tdiv", "kt-osc12", 0, &regs[7], 2,
                                                   3, cases[i].flags, cases[i].table, nullptr);
        KASSERT(!IS_ERR(d));
        KEXPECT_EQ(clk_get_rate(d), cases[i].rate, "case %u", i);
        drop(d);
    }
    // The table divider is programmed with the entry's value.
    regs[7] = 0xff00;
    struct clk *d = clk_register_divider_table(nullptr, "kt-tdiv", "kt-osc12", 0, &regs[7], 2, 3,
                                               0, table, nullptr);
    KASSERT(!IS_ERR(d));
    KEXPECT_EQ(clk_set_rate(d, 2000000), 0);
    // 12 MHz / 2 MHz = 6, and the entry with divisor 6 carries the value 2. Writing the usual 6 -
    // 1 = 5 would give a value the table does not have.
    KEXPECT_EQ(regs[7], 0xff00u | (2u << 2));
    drop(d);
    // Write-mask-high puts the field's mask in the high half, no read.
    regs[7] = 0xffff;
    d = clk_register_divider(nullptr, "kt-wdiv", "kt-osc12", 0, &regs[7], 4, 4,
                             CLK_DIVIDER_WRITE_MASK_HIGH, nullptr);
    KASSERT(!IS_ERR(d));
    KEXPECT_EQ(clk_set_rate(d, 4000000), 0);
    // Divisor 3 is stored as 2 at bit 4, and the field's mask 0xf appears 16 bits higher, at bit
    // 20. The other low bits, all ones before, read 0 because this kind of write is not merged
    // with the old value.
    KEXPECT_EQ(regs[7], (0xfu << 20) | (2u << 4));
    drop(d);
    // With the mask in the high half, a field must fit in the low 16 bits. Bits 10 to 17, bit 16
    // and bits 14 to 16 all reach past that, so the three registrations are refused.
    KEXPECT_EQ(PTR_ERR(clk_register_divider(nullptr, "kt-x", nullptr, 0, &regs[7], 10, 8,
                                            CLK_DIVIDER_WRITE_MASK_HIGH, nullptr)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(clk_register_gate(nullptr, "kt-x", nullptr, 0, &regs[7], 16,
                                         CLK_GATE_WRITE_MASK_HIGH, nullptr)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(clk_register_mux(nullptr, "kt-x", nullptr, 0, 0, &regs[7], 14, 3,
                                        CLK_MUX_WRITE_MASK_HIGH, nullptr)), -EINVAL);
    // A factor's product past 32 bits is divided whole.
    struct clk *f = clk_register_fixed_factor(nullptr, "kt-ff", "kt-osc12", 0, 1000, 3000);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(clk_get_rate(f), 4000000u);
    drop(f);
    // A mux value with no table entry has no parent.
    static const u32 mtable[] = {4, 7};
    // Both entries name the same clock, so a parent picked by mistake for the value 5 would show
    // up whichever index was chosen.
    static const char *const mp[] = {"kt-osc12", "kt-osc12"};
    regs[7] = 5;
    struct clk *m = clk_register_mux_table(nullptr, "kt-tmux", mp, 2, 0, &regs[7], 0, 7, 0, mtable,
                                           nullptr);
    KASSERT(!IS_ERR(m));
    KEXPECT_EQ(__clk_get_parent(m), nullptr);
    drop(m);
    drop(osc);
}

// A fixed factor that asks its parent for a rate past 32 bits asks for the
// fastest there is: 3 GHz from a halving factor over a 4 GHz source behind
// a divider comes as 2 GHz, not from the 1.7 GHz left of 6 GHz wrapped.
KTEST(clk, a_factor_asks_its_parent_for_no_wrapped_rate)
{
    struct clk *osc = root("kt-osc4g", 4000000000u);
    KASSERT(!IS_ERR(osc));
    // The field value 0 divides by 1, so the divider can pass on the full 4 GHz.
    regs[6] = 0;
    struct clk *d = clk_register_divider(nullptr, "kt-pdiv", "kt-osc4g", 0, &regs[6], 0, 4, 0,
                                         nullptr);
    KASSERT(!IS_ERR(d));
    struct clk *f = clk_register_fixed_factor(nullptr, "kt-half4g", "kt-pdiv",
                                              CLK_RATE_FROM_PARENT, 1, 2);
    KASSERT(!IS_ERR(f));
    // The factor needs 3 GHz * 2 = 6 GHz from its parent, and 6000000000 - 2^32 = 1705032704 is
    // the wrapped figure. The divider's best is 4 GHz, and half of that is the expected answer.
    KEXPECT_EQ(clk_round_rate(f, 3000000000u), 2000000000l);
    drop(f);
    drop(d);
    drop(osc);
}

// Asked for more than its parent gives, a divider runs at its fastest:
// divisor 1, or the smallest its table has.
KTEST(clk, divider_above_its_parent_takes_the_smallest_divisor)
{
    // The entry with the smallest divisor is not the first in either table, so a divider that
    // simply took the first entry would fail.
    static const struct clk_div_table with_one[] = {{2, 6}, {0, 1}, {1, 3}, {0, 0}};
    static const struct clk_div_table from_two[] = {{5, 4}, {3, 2}, {0, 0}};
    struct {
        u8 flags;
        const struct clk_div_table *table;
        u32 start;      // a field value with a divisor, at registration
        u32 field;
    } cases[] = {
        {0, nullptr, 2, 0},                         // v + 1 = 1
        {CLK_DIVIDER_VALUE_IS_DIV, nullptr, 2, 1},
        {CLK_DIVIDER_EXPONENT, nullptr, 2, 0},      // 2^0
        {0, with_one, 2, 0},
        {0, from_two, 5, 3},
    };
    struct clk *osc = root("kt-osc12", 12000000);
    KASSERT(!IS_ERR(osc));
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        // The top byte is a pattern outside the field, there to show that the write keeps the
        // other bits. Each start value differs from the expected one, so a register left untouched
        // fails too.
        regs[7] = 0x5a000000u | (cases[i].start << 2);
        struct clk *d = clk_register_divider_table(nullptr, "kt-tdiv", "kt-osc12", 0, &regs[7], 2,
                                                   3, cases[i].flags, cases[i].table, nullptr);
        KASSERT(!IS_ERR(d));
        // The operation is called directly because clk_set_rate works with a rounded rate, and
        // rounding already limits a request to the parent's rate. Here 12000000 / 48000000 is 0 in
        // whole numbers, which is no divisor and has to be raised to the smallest real one.
        KEXPECT_EQ(clk_divider_ops.set_rate(__clk_get_hw(d), 48000000, 12000000), 0);
        KEXPECT_EQ(regs[7], 0x5a000000u | (cases[i].field << 2), "case %u", i);
        drop(d);
    }
    drop(osc);
}

// Starts with gates that are open in the register although nobody has enabled them, then runs the
// sweep and looks at which bits remain.
KTEST(clk, unused_clocks_are_gated)
{
    u32 reg = (1u << 0) | (1u << 1) | (1u << 2);
    struct clk *osc = root("kt-osc-u", 1000000);
    struct clk *idle = clk_register_gate(nullptr, "kt-idle", "kt-osc-u", 0, &reg, 0, 0, nullptr);
    struct clk *kept = clk_register_gate(nullptr, "kt-kept", "kt-osc-u", CLK_KEEP_IF_UNUSED, &reg,
                                         1, 0, nullptr);
    struct clk *used = clk_register_gate(nullptr, "kt-used", "kt-osc-u", 0, &reg, 2, 0, nullptr);
    struct clk *orphan = clk_register_gate(nullptr, "kt-ugate", "kt-nobody", 0, &reg, 3, 0,
                                           nullptr);
    KASSERT(!IS_ERR(osc) && !IS_ERR(idle) && !IS_ERR(kept) && !IS_ERR(used) && !IS_ERR(orphan));
    KEXPECT_EQ(clk_prepare_enable(used), 0);
    // Opens the orphan's gate behind the framework's back: the bit is set while its enable count
    // stays 0, which is the state the sweep looks for.
    reg |= 1u << 3;
    clk_disable_unused();
    KEXPECT_EQ(reg, (1u << 1) | (1u << 2), "only the idle clocks, orphans too, are off");
    // The sweep closes the hardware without touching the counts, so the idle clock stays at 0 and
    // does not drop below it.
    KEXPECT(__clk_get_enable_count(idle) == 0 && __clk_get_enable_count(used) == 1);
    clk_disable_unprepare(used);
    drop(orphan);
    drop(used);
    drop(kept);
    drop(idle);
    drop(osc);
}

// Takes an extra reference on the oscillator before unregistering it, so the calls made afterwards
// still have a valid clk to work on.
KTEST(clk, unregistered_clock_answers_enxio)
{
    struct clk *osc = root("kt-osc-r", 1000000);
    struct clk *g = clk_register_gate(nullptr, "kt-rgate", "kt-osc-r", 0, &regs[0], 0, 0, nullptr);
    KASSERT(!IS_ERR(osc) && !IS_ERR(g));
    // Saved now because drop cannot be used here: the clk_hw must stay until the extra reference
    // has been given back.
    struct clk_hw *hw = __clk_get_hw(osc);
    KEXPECT_EQ(__clk_get(osc), 1);
    clk_unregister(osc);
    KEXPECT_EQ(__clk_get_parent(g), nullptr, "the child went to the orphans");
    KEXPECT_EQ(__clk_lookup("kt-osc-r"), nullptr);
    KEXPECT_EQ(clk_prepare(osc), -ENXIO);
    KEXPECT_EQ(clk_set_parent(g, osc), -ENXIO, "not back under a clock that is gone");
    KEXPECT_EQ(__clk_get_parent(g), nullptr);
    {
        // The capture covers just this block, in which the second unregister must report the clock
        // by name and do nothing else.
        ktest_console_capture cap;
        clk_unregister(osc);
        KEXPECT(cap.contains("clk_unregister: unregistered clock: kt-osc-r"));
    }
    // The reference goes first and the clk_hw after it, so no clk is left pointing at freed
    // memory.
    __clk_put(osc);
    kfree(hw);
    // The child can be adopted again by a new clock of that name.
    osc = root("kt-osc-r", 2000000);
    KASSERT(!IS_ERR(osc));
    KEXPECT_EQ(__clk_get_parent(g), osc);
    KEXPECT_EQ(clk_get_rate(g), 2000000u);
    drop(g);
    drop(osc);
}

// A holder keeps an unregistered clock past its parent's unregistering:
// the parent it still points at must stay its own, and the clock must not
// be linked back into the tree, which it would outlive.
KTEST(clk, unregistered_clock_outlives_its_parent_off_the_tree)
{
    struct clk *osc = root("kt-osc-h", 1000000);
    struct clk *g = clk_register_gate(nullptr, "kt-hgate", "kt-osc-h", 0, &regs[0], 0, 0, nullptr);
    KASSERT(!IS_ERR(osc) && !IS_ERR(g));
    struct clk_hw *ghw = __clk_get_hw(g);
    KEXPECT_EQ(__clk_get(g), 1);
    clk_unregister(g);
    // Our own hold on the parent ends here, while the unregistered child, kept by the reference
    // above, still points at it.
    drop(osc);
    // Made right after, it would take the old parent's memory if that went.
    static const struct clk_ops counting_ops = {.prepare = counting_prepare};
    struct clk_init_data init = {"kt-osc-h2", &counting_ops, nullptr, 0, CLK_ROOT};
    struct clk_hw hw = {nullptr, &init};
    struct clk *fresh = clk_register(nullptr, &hw);
    KASSERT(!IS_ERR(fresh));
    prepares = 0;
    KEXPECT_NE(__clk_get_parent(g), fresh, "the parent's memory went to a new clock");
    KEXPECT_EQ(clk_prepare(g), -ENXIO);
    KEXPECT_EQ(prepares, 0, "preparing the old child reached the new clock");
    KEXPECT_EQ(__clk_get_prepare_count(fresh), 0u);
    // Even a move to no parent is refused, since it would put the unregistered clock back on one
    // of the tree's lists.
    KEXPECT_EQ(clk_set_parent(g, nullptr), -ENXIO);
    KEXPECT_EQ(__clk_lookup("kt-hgate"), nullptr, "the unregistered clock went back on a list");
    __clk_put(g);
    kfree(ghw);
    // Its clk_hw and init data are on this stack frame, so it is unregistered without a kfree.
    clk_unregister(fresh);
}

// Registers lookups of different precision and checks that a request gets the best match, and that
// an entry which names something the request lacks does not match at all.
KTEST(clk, lookup_scores_device_and_connection)
{
    struct clk *x = root("kt-lk-x", 1), *y = root("kt-lk-y", 2);
    KASSERT(!IS_ERR(x) && !IS_ERR(y));
    struct clk_lookup *any = clkdev_alloc(x, nullptr, "ktdev-a");
    struct clk_lookup *named = clkdev_alloc(y, "x", "ktdev-a");
    // Entries store cut names: 19 characters of the device and 15 of the connection. A request
    // with the cut device name finds this entry; the full device name does not, as comparison is
    // exact.
    struct clk_lookup *longname = clkdev_alloc(x, "a-connection-name-too-long", "ktdev-%s",
                                               "with-a-long-name");
    KASSERT(any && named && longname);
    clkdev_add(any);
    clkdev_add(named);
    clkdev_add(longname);
    // The second case shows both rules: the entry for connection "x" is ruled out by "y", and the
    // entry without a connection serves instead. A null want stands for -ENOENT.
    struct {
        const char *dev, *con;
        struct clk *want;
    } cases[] = {
        {"ktdev-a", "x", y},
        {"ktdev-a", "y", x},
        {"ktdev-a", nullptr, x},
        {nullptr, "x", nullptr},
        {nullptr, nullptr, nullptr},
        {"ktdev-with-a-long-name", "a-connection-na", nullptr},
        {"ktdev-with-a-long-n", "a-connection-na", x},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        struct clk *c = clk_get_sys(cases[i].dev, cases[i].con);
        if (cases[i].want)
            KEXPECT_EQ(c, cases[i].want, "case %u", i);
        else
            KEXPECT_EQ(PTR_ERR(c), -ENOENT, "case %u", i);
    }
    // The alias is resolved without a device, and each entry here names one, so there is nothing
    // to point the alias at.
    KEXPECT_EQ(clk_add_alias("alias", "ktdev-b", "x", nullptr), -ENOENT);
    clk_put(clk_get_sys("ktdev-a", "x"));
    KEXPECT_EQ(clk_get_rate(y), 2u, "clk_put leaves the clock");
    // The lookup entries point at the clocks, so they are removed before the clocks are dropped.
    clkdev_drop(longname);
    clkdev_drop(named);
    clkdev_drop(any);
    KEXPECT_EQ(PTR_ERR(clk_get_sys("ktdev-a", nullptr)), -ENOENT);
    // An error pointer passed as the clock comes back as its own error code, so callers can hand
    // over a registration result unchecked.
    KEXPECT_EQ(clk_register_clkdev(static_cast<struct clk *>(ERR_PTR(-EPROBE_DEFER)), "c", "d"),
               -EPROBE_DEFER);
    drop(y);
    drop(x);
}

// Registers a child before its parent and follows it through debugfs, first among the orphans and
// then below the parent, before reading the two whole-tree files.
KTEST(clk, debugfs_shows_the_tree)
{
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    struct clk *c = clk_register_fixed_factor(nullptr, "kt-dbg-child", "kt-dbg-root", 0, 1, 4);
    KASSERT(!IS_ERR(c));
    char path[128];
    constexpr size_t LEN = 8192;
    char *buf = static_cast<char *>(kmalloc(LEN, GFP_KERNEL));
    KASSERT(buf);
    snprintf(path, sizeof(path), "%s/clk/orphans/kt-dbg-child/clk_rate", MNT);
    KEXPECT(ktest_fs::read_text(path, buf, LEN) > 0, "%s", path);
    struct clk *r = clk_register_fixed_rate_with_accuracy(nullptr, "kt-dbg-root", nullptr,
                                                          CLK_ROOT, 8000000, 50);
    KASSERT(!IS_ERR(r));
    // Preparing without enabling gives both clocks a prepare count of 1 and an enable count of 0,
    // so swapped columns would be noticed below.
    KEXPECT_EQ(clk_prepare(c), 0);
    snprintf(path, sizeof(path), "%s/clk/kt-dbg-root/kt-dbg-child/clk_rate", MNT);
    KEXPECT(ktest_fs::read_text(path, buf, LEN) > 0 && !strcmp(buf, "2000000\n"), "%s", buf);
    snprintf(path, sizeof(path), "%s/clk/orphans/kt-dbg-child/clk_rate", MNT);
    KEXPECT(ktest_fs::read_text(path, buf, LEN) < 0, "moved out of the orphans");
    snprintf(path, sizeof(path), "%s/clk/clk_summary", MNT);
    KASSERT(ktest_fs::read_text(path, buf, LEN) > 0);
    KEXPECT(!strncmp(buf, "   clock                        enable_cnt  prepare_cnt  rate        "
                          "accuracy\n----", 80), "%s", buf);
    // The child's line must directly follow its parent's, indented three more spaces. It shows the
    // parent's accuracy of 50, and 8 MHz / 4 = 2 MHz.
    KEXPECT(strstr(buf, "\n kt-dbg-root                    0           1            8000000    50         \n"
                        "    kt-dbg-child                0           1            2000000    50         \n") != nullptr, "%s", buf);
    snprintf(path, sizeof(path), "%s/clk/clk_dump", MNT);
    KASSERT(ktest_fs::read_text(path, buf, LEN) > 0);
    // A child is nested inside its parent's object, so the two closing braces at the end belong to
    // the child and then the parent. The search allows for other clocks in the dump.
    KEXPECT(buf[0] == '{' && strstr(buf, "\"kt-dbg-root\": { \"enable_count\": 0, \"prepare_count\""
                                         ": 1, \"rate\": 8000000, \"accuracy\": 50,\"kt-dbg-child\""
                                         ": { \"enable_count\": 0, \"prepare_count\": 1, \"rate\": "
                                         "2000000, \"accuracy\": 50}}"), "%s", buf);
    clk_unprepare(c);
    drop(c);
    drop(r);
    kfree(buf);
}

namespace {

// Shared by all the threads of the test, which is why the two counters are atomic. It lives on the
// test's stack, so every thread must have ended before the test returns.
struct smp_arg {
    struct clk *clk;
    u32 *reg;
    atomic_t bad;
    atomic_t done;
};

int enable_loop(void *data)
{
    auto *a = static_cast<struct smp_arg *>(data);
    for (int i = 0; i < 2000; i++) {
        // A failed enable took no count, so the loop skips the disable that would otherwise
        // unbalance it.
        if (clk_enable(a->clk)) {
            atomic_inc(&a->bad);
            continue;
        }
        // While this thread holds an enable the gate must stay open.
        if (!(READ_ONCE(*a->reg) & 1))
            atomic_inc(&a->bad);
        clk_disable(a->clk);
        if (i % 64 == 0)
            yield();
    }
    // Reported before waiting, so the test knows the loop is complete while the thread stays alive
    // for kthread_stop.
    atomic_inc(&a->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(clk, enables_from_every_cpu)
{
    u32 reg = 0;
    struct clk *osc = root("kt-osc-smp", 1000);
    struct clk *g = clk_register_gate(nullptr, "kt-smp-gate", "kt-osc-smp", 0, &reg, 0, 0,
                                      nullptr);
    KASSERT(!IS_ERR(osc) && !IS_ERR(g));
    // One prepare covers all threads. Without it each clk_enable would fail with -ESHUTDOWN and be
    // counted as bad.
    KASSERT(clk_prepare(g) == 0);
    struct smp_arg arg = {g, &reg, ATOMIC_INIT(0), ATOMIC_INIT(0)};
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int) {
        return kthread_create(enable_loop, &arg, "kt-clk/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    // Stopping a thread that has not run yet would skip its loop.
    while (atomic_read(&arg.done) < n)
        yield();
    // kthread_stop waits for the thread to exit, after which nothing uses the argument or the
    // register any more and the counts are final.
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&arg.bad), 0);
    // Each successful enable was paired with a disable, so a count other than 0 here, or a gate
    // bit still set, means an update was lost between CPUs.
    KEXPECT_EQ(__clk_get_enable_count(g), 0u);
    KEXPECT_EQ(__clk_get_enable_count(osc), 0u);
    KEXPECT_EQ(reg, 0u);
    clk_unprepare(g);
    drop(g);
    drop(osc);
}
