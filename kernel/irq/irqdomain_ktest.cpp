// Interrupt domains: mappings through the linear and the radix reverse
// maps, refused associations, translators, host lookup, the default and
// legacy domains.
#include <tovra/ktest.h>
#include <tovra/irqdomain.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/errno.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/ktest_threads.h>
#include <tovra/irqnr.h>
#include "internals.h"

namespace {

// The map operation of the test domains: lines get the dummy chip; a few
// hardware numbers are refused with a chosen error.
constexpr irq_hw_number_t HW_PROTECTED = 6;     // -EPERM: refused silently
constexpr irq_hw_number_t HW_BROKEN = 7;        // -EIO: refused with a message
// Shared by the tests using test_ops; a test that checks a count resets it first.
int maps, unmaps;

int test_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
    if (hw == HW_PROTECTED)
        return -EPERM;
    if (hw == HW_BROKEN)
        return -EIO;
    // Counted after the refusals, so maps holds successful set-ups only.
    maps++;
    // The chip also gives a nameless domain its name, since irq_domain_associate reads it right
    // after this returns.
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    return 0;
}

void test_unmap(struct irq_domain *d, unsigned int virq)
{
    unmaps++;
}

// There is no match operation, so irq_find_host compares of_node for these domains.
const struct irq_domain_ops test_ops = {
    .map = test_map,
    .unmap = test_unmap,
    .xlate = irq_domain_xlate_twocell,
};

// Reads the flag that irq_domain_associate clears at its very end, so true means the association
// went through. A freed line gives false.
bool line_requestable(unsigned int virq)
{
    struct irq_desc *desc = irq_to_desc(virq);
    return desc && !(desc->status_use_accessors & IRQ_NOREQUEST);
}

} // namespace

// Both reverse maps: small hardware numbers in the linear map, the rest in
// the radix tree (a domain without linear map keeps every one there).
KTEST(irqdomain, mappings_are_created_once_found_and_disposed)
{
    // Each row sets the table size, the exclusive limit and the number to map. Numbers 0 and 15
    // are the two ends of a 16-entry table, and 16 is the first that falls to the tree.
    struct {
        int linear;
        irq_hw_number_t hwirq_max;
        irq_hw_number_t hw;
    } const cases[] = {
        { 16, 16, 0 },
        { 16, 16, 15 },
        { 16, 5000, 16 },       // just past the linear map
        { 0, 5000, 3 },         // tree only
        { 0, ~0UL, 4095 },
    };
    for (const auto &c : cases) {
        struct irq_domain *d = __irq_domain_add(nullptr, c.linear, c.hwirq_max, 0, &test_ops, nullptr);
        KASSERT(d);
        maps = unmaps = 0;

        unsigned int virq = irq_create_mapping(d, c.hw);
        KEXPECT(virq != 0, "linear=%d hw=%lu", c.linear, c.hw);
        // The second call must end at the lookup, before a descriptor is allocated, which the map
        // count of 1 confirms.
        KEXPECT_EQ(irq_create_mapping(d, c.hw), virq, "hw=%lu: the same number again", c.hw);
        KEXPECT_EQ(maps, 1, "hw=%lu", c.hw);
        KEXPECT_EQ(irq_find_mapping(d, c.hw), virq, "hw=%lu", c.hw);
        // For number 15 the neighbour is 16, so this lookup crosses from the table into the empty
        // tree and must still give 0.
        KEXPECT_EQ(irq_find_mapping(d, c.hw + 1), 0u, "hw=%lu: neighbour unmapped", c.hw);
        struct irq_data *data = irq_get_irq_data(virq);
        KASSERT(data);
        KEXPECT_EQ(data->hwirq, c.hw);
        KEXPECT_EQ(data->domain, d);
        KEXPECT(line_requestable(virq), "hw=%lu: the mapped line may be requested", c.hw);
        KEXPECT_EQ(d->name, dummy_irq_chip.name, "a nameless domain takes its chip's name");

        irq_dispose_mapping(virq);
        KEXPECT_EQ(unmaps, 1, "hw=%lu", c.hw);
        KEXPECT_EQ(irq_find_mapping(d, c.hw), 0u, "hw=%lu: gone", c.hw);
        KEXPECT(irq_to_desc(virq) == nullptr, "hw=%lu: descriptor freed", c.hw);
        // Rows served by the linear table pass this trivially; for the others it shows that the
        // entry was deleted, without which irq_domain_remove would warn.
        KEXPECT(d->revmap_tree.rnode == nullptr, "hw=%lu: tree emptied", c.hw);
        irq_domain_remove(d);
    }
}

// A refused map leaves no trace: no number, no descriptor, no reverse
// entry, and the domain keeps no name from it.
KTEST(irqdomain, refused_map_undoes_the_association)
{
    // With no linear table a stray reverse entry would end up in the tree, where the check after
    // the loop sees it. The limit of 64 lets both refused numbers reach test_map.
    struct irq_domain *d = __irq_domain_add(nullptr, 0, 64, 0, &test_ops, nullptr);
    KASSERT(d);
    const irq_hw_number_t refused[] = { HW_PROTECTED, HW_BROKEN };
    for (irq_hw_number_t hw : refused) {
        unsigned int before = irq_get_next_irq(0);
        KEXPECT_EQ(irq_create_mapping(d, hw), 0u, "hw=%lu", hw);
        KEXPECT_EQ(irq_find_mapping(d, hw), 0u, "hw=%lu", hw);
        KEXPECT_EQ(irq_get_next_irq(0), before, "hw=%lu: descriptor freed again", hw);
        // The name is taken only after map returned 0, so a refusal must leave it null.
        KEXPECT(d->name == nullptr, "hw=%lu", hw);
    }
    KEXPECT(d->revmap_tree.rnode == nullptr);

    // The line itself stays usable for another association.
    int virq = irq_alloc_desc(-1);
    KASSERT(virq > 0);
    // Called directly, the association returns the driver's own error, which irq_create_mapping
    // turns into 0.
    KEXPECT_EQ(irq_domain_associate(d, virq, HW_PROTECTED), -EPERM);
    struct irq_data *data = irq_get_irq_data(virq);
    KEXPECT(data->domain == nullptr && data->hwirq == 0);
    // The same line takes a number that test_map accepts, proving that the rollback cleared its
    // domain; otherwise it would count as already associated.
    KEXPECT_EQ(irq_domain_associate(d, virq, 9), 0);
    KEXPECT_EQ(irq_find_mapping(d, 9), (unsigned int)virq);
    irq_dispose_mapping(virq);
    irq_domain_remove(d);
}

KTEST(irqdomain, bad_associations_warn_and_change_nothing)
{
    // The four warnings are the number over the limit, the missing descriptor, the line already
    // associated and the mapping without a domain.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 4);
    struct irq_domain *d = __irq_domain_add(nullptr, 8, 8, 0, &test_ops, nullptr);
    struct irq_domain *other = __irq_domain_add(nullptr, 8, 8, 0, &test_ops, nullptr);
    KASSERT(d && other);
    int virq = irq_alloc_desc(-1);
    KASSERT(virq > 0);

    KEXPECT_EQ(irq_domain_associate(d, virq, 8), -EINVAL, "hwirq beyond hwirq_max");
    // Allocating a number and freeing it at once yields one that is valid but has no descriptor.
    int unallocated = irq_alloc_desc(-1);
    KASSERT(unallocated > 0);
    irq_free_desc(unallocated);
    KEXPECT_EQ(irq_domain_associate(d, unallocated, 1), -EINVAL, "no descriptor");
    KEXPECT_EQ(irq_domain_associate(d, virq, 2), 0);
    // Number 3 is in range and free in the other domain, so the line's existing owner is the sole
    // reason for the refusal.
    KEXPECT_EQ(irq_domain_associate(other, virq, 3), -EINVAL, "already associated");
    // The failed attempt must leave the first association whole, in the line's own data as well as
    // in both domains' reverse maps.
    KEXPECT_EQ(irq_get_irq_data(virq)->domain, d);
    KEXPECT_EQ(irq_find_mapping(other, 3), 0u);
    KEXPECT_EQ(irq_find_mapping(d, 2), (unsigned int)virq);

    // Neither domain nor default domain: nothing to map into.
    irq_set_default_host(nullptr);
    KEXPECT_EQ(irq_create_mapping(nullptr, 1), 0u);

    irq_dispose_mapping(virq);
    irq_domain_remove(other);
    irq_domain_remove(d);
}

KTEST(irqdomain, translators_read_their_cells)
{
    typedef int (*xlate_t)(struct irq_domain *, struct device_node *, const u32 *, unsigned int,
                           irq_hw_number_t *, unsigned int *);
    // Expected results for the cells 33 and 0xf4. Refused rows expect 0 in both outputs, because a
    // translator returns its error before writing to them.
    struct {
        const char *what;
        xlate_t xlate;
        unsigned int cells;
        int ret;
        irq_hw_number_t hw;
        unsigned int type;
    } const cases[] = {
        { "onecell/0", irq_domain_xlate_onecell, 0, -EINVAL, 0, 0 },
        { "onecell/2", irq_domain_xlate_onecell, 2, 0, 33, IRQ_TYPE_NONE },
        { "twocell/1", irq_domain_xlate_twocell, 1, -EINVAL, 0, 0 },
        { "twocell/2", irq_domain_xlate_twocell, 2, 0, 33, 0xf4 & IRQ_TYPE_SENSE_MASK },
        { "onetwocell/0", irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0 },
        { "onetwocell/1", irq_domain_xlate_onetwocell, 1, 0, 33, IRQ_TYPE_NONE },
        { "onetwocell/2", irq_domain_xlate_onetwocell, 2, 0, 33, 0xf4 },
    };
    // One warning for each row with too few cells: onecell/0, twocell/1 and onetwocell/0.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 3);
    // The array has two cells throughout; a row's cell count tells the translator how many of them
    // it may use.
    const u32 spec[] = { 33, 0xf4 };
    for (const auto &c : cases) {
        irq_hw_number_t hw = 0;
        unsigned int type = 0;
        KEXPECT_EQ(c.xlate(nullptr, nullptr, spec, c.cells, &hw, &type), c.ret, "%s", c.what);
        KEXPECT_EQ(hw, c.hw, "%s", c.what);
        KEXPECT_EQ(type, c.type, "%s", c.what);
    }
}

namespace {

// Only the addresses of these objects matter: they are cast to device_node pointers and compared,
// while node_name and node_nid do not look inside.
struct device_node_stub {
    int unused;
};
device_node_stub node_a, node_b;

// Ignores of_node and answers to node_b alone, so a domain without a node can still be found.
int match_b(struct irq_domain *d, struct device_node *node)
{
    return node == (struct device_node *)&node_b;
}

const struct irq_domain_ops match_ops = { .match = match_b };

} // namespace

KTEST(irqdomain, hosts_are_found_by_match_or_node_newest_first)
{
    auto *a = (struct device_node *)&node_a;
    auto *b = (struct device_node *)&node_b;
    struct irq_domain *by_node = __irq_domain_add(a, 1, 1, 0, &test_ops, nullptr);
    struct irq_domain *older_by_node = __irq_domain_add(a, 1, 1, 0, &test_ops, nullptr);
    struct irq_domain *by_match = __irq_domain_add(nullptr, 1, 1, 0, &match_ops, nullptr);
    KASSERT(by_node && older_by_node && by_match);
    // The older one was added last: the list is newest first.
    KEXPECT_EQ(irq_find_host(a), older_by_node);
    // This domain was added with a null of_node, so nothing but its match operation can lead to
    // it.
    KEXPECT_EQ(irq_find_host(b), by_match);
    KEXPECT(irq_find_host(nullptr) == nullptr, "a NULL node matches no NULL of_node");
    irq_domain_remove(older_by_node);
    // Removing the newer of two domains on one node uncovers the one behind it in the list.
    KEXPECT_EQ(irq_find_host(a), by_node);
    irq_domain_remove(by_match);
    irq_domain_remove(by_node);
    KEXPECT(irq_find_host(a) == nullptr);
}

// Specifiers with a NULL node go to the default domain; the trigger cell
// reaches the line.
KTEST(irqdomain, specifiers_map_through_the_default_domain)
{
    // The single warning comes from the two-cell translator given one cell. The other refusals
    // below return 0 without one.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct irq_domain *d = __irq_domain_add(nullptr, 32, 32, 0, &test_ops, nullptr);
    KASSERT(d);
    irq_set_default_host(d);

    // The null node selects the default domain; cell 12 is the hardware number and the second cell
    // the trigger.
    struct of_phandle_args spec = { nullptr, 2, { 12, IRQ_TYPE_EDGE_RISING } };
    unsigned int virq = irq_create_of_mapping(&spec);
    KEXPECT(virq != 0);
    KEXPECT_EQ(irq_find_mapping(nullptr, 12), virq, "lookups default to it as well");
    KEXPECT_EQ(irq_create_mapping(nullptr, 12), virq);

    spec.args_count = 1;
    KEXPECT_EQ(irq_create_of_mapping(&spec), 0u, "the two-cell translator warns and refuses");
    // The count is refused before the translator runs, so the cells past the end of the array are
    // not read and no second warning appears.
    spec.args_count = MAX_PHANDLE_ARGS + 1;
    KEXPECT_EQ(irq_create_of_mapping(&spec), 0u, "more cells than the record holds");

    // Removing the default domain forgets it.
    irq_dispose_mapping(virq);
    irq_domain_remove(d);
    KEXPECT_EQ(irq_find_mapping(nullptr, 12), 0u);
    // Two cells are valid again, so the missing default domain is the one reason left for the
    // refusal.
    spec.args_count = 2;
    KEXPECT_EQ(irq_create_of_mapping(&spec), 0u, "no domain for a NULL node");
}

KTEST(irqdomain, legacy_and_strict_domains_map_their_ranges)
{
    // A legacy domain allocates no descriptors, so four consecutive ones, from 1 upwards, must
    // exist before it is added.
    int base = irq_alloc_descs(-1, 1, 4, -1);
    KASSERT(base > 0);
    maps = 0;
    struct irq_domain *d = irq_domain_add_legacy(nullptr, 4, base, 10, &test_ops, nullptr);
    KASSERT(d);
    // The table reaches from 0 to the end of the range: 10 + 4 = 14 entries.
    KEXPECT_EQ(d->revmap_size, 14u);
    KEXPECT_EQ(maps, 4);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(irq_find_mapping(d, 10 + i), (unsigned int)(base + i), "i=%d", i);
    // Number 9 lies in the unused front part of the table, just below the range.
    KEXPECT_EQ(irq_find_mapping(d, 9), 0u);
    for (int i = 0; i < 4; i++)
        irq_dispose_mapping(base + i);
    irq_domain_remove(d);

    // Strict mappings allocate exactly the numbers asked for.
    base = irq_alloc_descs(-1, 1, 3, -1);
    KASSERT(base > 0);
    // The block is allocated and freed to learn a base with three free numbers in a row, which the
    // strict call then claims by number.
    irq_free_descs(base, 3);
    d = __irq_domain_add(nullptr, 0, 100, 0, &test_ops, nullptr);
    KASSERT(d);
    KEXPECT_EQ(irq_create_strict_mappings(d, base, 50, 3), 0);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(irq_find_mapping(d, 50 + i), (unsigned int)(base + i), "i=%d", i);
    // The first number is in use, so the call fails at the allocation and hardware number 60 is
    // not associated.
    KEXPECT(irq_create_strict_mappings(d, base, 60, 1) < 0, "the numbers are taken");
    for (int i = 0; i < 3; i++)
        irq_dispose_mapping(base + i);
    irq_domain_remove(d);
}

// Direct mappings use the kernel number as hardware number, only below the
// domain's limit.
KTEST(irqdomain, direct_mappings_stay_below_their_limit)
{
    // The limit of 1 << 20, or 1048576, leaves ample room for a line number. With no linear table
    // the association also puts an entry in the tree.
    struct irq_domain *d = __irq_domain_add(nullptr, 0, ~0UL, 1 << 20, &test_ops, nullptr);
    KASSERT(d);
    unsigned int virq = irq_create_direct_mapping(d);
    KASSERT(virq != 0);
    KEXPECT_EQ(irq_get_irq_data(virq)->hwirq, virq);
    KEXPECT_EQ(irq_find_mapping(d, virq), virq);
    irq_dispose_mapping(virq);
    // Both routes must be closed: the direct test finds the line no longer owned by this domain,
    // and the tree entry is gone.
    KEXPECT_EQ(irq_find_mapping(d, virq), 0u);
    irq_domain_remove(d);

    unsigned int before = irq_get_next_irq(0);
    // The search for a line begins at 1, and 1 is not below a limit of 1, so even the lowest
    // number is given back.
    d = __irq_domain_add(nullptr, 0, ~0UL, 1, &test_ops, nullptr);
    KASSERT(d);
    KEXPECT_EQ(irq_create_direct_mapping(d), 0u, "no number below 1");
    KEXPECT_EQ(irq_get_next_irq(0), before, "the descriptor was freed again");
    irq_domain_remove(d);
}

// The simple domain allocates its descriptors, or finds them there already.
KTEST(irqdomain, simple_domain_maps_from_its_first_line)
{
    int base = irq_alloc_descs(-1, 1, 2, -1);
    KASSERT(base > 0);
    irq_free_descs(base, 2);
    // In round 0 the domain allocates the two descriptors itself. In round 1 its allocation fails
    // because they exist, and it must carry on and map them all the same.
    for (int round = 0; round < 2; round++) {
        // Round 1 finds the descriptors allocated beforehand.
        if (round == 1)
            KASSERT(irq_alloc_descs(base, base, 2, -1) == base);
        struct irq_domain *d = irq_domain_add_simple(nullptr, 2, base, &test_ops, nullptr);
        KASSERT(d);
        KEXPECT_EQ(irq_find_mapping(d, 0), (unsigned int)base, "round %d", round);
        KEXPECT_EQ(irq_find_mapping(d, 1), (unsigned int)base + 1, "round %d", round);
        // Disposal also frees the descriptors, which lets round 1 allocate the same two numbers
        // again.
        irq_dispose_mapping(base);
        irq_dispose_mapping(base + 1);
        irq_domain_remove(d);
    }
}

namespace {

// A map operation that holds one hardware number's first mapping (and
// with it irq_domain_mutex) until the test lets it go.
constexpr irq_hw_number_t HW_SLOW = 3;
// in_map tells the test that the first mapping has begun, release lets it finish, and maps counts
// the calls for HW_SLOW. It is global so that both slow_map_op and the test can reach it.
struct slow_map {
    struct completion in_map, release;
    int maps;
} slow;

int slow_map_op(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
    // The count is tested before it is raised, so the first call alone waits. A wrongful second
    // call would run straight through and leave the count at 2 for the test to catch.
    if (hw == HW_SLOW && slow.maps++ == 0) {
        complete(&slow.in_map);
        // The wait is bounded, so a test that went wrong does not leave irq_domain_mutex held for
        // good.
        wait_for_completion_timeout(&slow.release, msecs_to_jiffies(60000));
    }
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    return 0;
}

const struct irq_domain_ops slow_ops = { .map = slow_map_op };

// Counts the descriptors of the whole system, so a leaked one shows up whatever number it got.
unsigned int allocated_descs()
{
    unsigned int n = 0, irq;
    for_each_active_irq(irq)
        n++;
    return n;
}

// Argument and result of one task. The test keeps these on its stack, so it stops the tasks before
// the objects go out of scope.
struct creator {
    struct irq_domain *d;
    unsigned int virq;
    struct completion done;
};

int create_slow(void *p)
{
    auto *c = (creator *)p;
    c->virq = irq_create_mapping(c->d, HW_SLOW);
    // Signalled after virq is stored, so a test that has waited for done reads the final number.
    // The task then stays until kthread_stop collects it.
    complete(&c->done);
    return wait_for_stop();
}

} // namespace

// Two tasks create the mapping of one hardware number at once: the second
// found none and waits for irq_domain_mutex while the first maps. Both get
// the first one's line; the second's descriptor is given back.
KTEST(irqdomain, racing_creators_of_one_number_share_its_line)
{
    // HW_SLOW is 3, so 16 entries place it in the table and 0 entries send it to the tree.
    const struct {
        const char *what;
        int linear;
    } cases[] = { { "linear map", 16 }, { "radix map", 0 } };
    for (const auto &c : cases) {
        struct irq_domain *d = __irq_domain_add(nullptr, c.linear, 16, 0, &slow_ops, nullptr);
        KASSERT(d, "%s", c.what);
        slow.maps = 0;
        init_completion(&slow.in_map);
        init_completion(&slow.release);
        creator first = { d, 0, {} }, second = { d, 0, {} };
        init_completion(&first.done);
        init_completion(&second.done);
        unsigned int before = allocated_descs();

        struct task_struct *t1 = kthread_run(create_slow, &first, "ktest-map1");
        KASSERT(!IS_ERR(t1), "%s", c.what);
        // From here the first task is inside map and holds irq_domain_mutex. Its reverse entry is
        // stored only after map returns, so the second task's lookup is bound to miss.
        bool in_map = wait_for_completion_timeout(&slow.in_map, msecs_to_jiffies(60000)) > 0;
        struct task_struct *t2 = in_map ? kthread_run(create_slow, &second, "ktest-map2") : nullptr;
        // The second creator is queued on the mutex the first one holds.
        bool queued = false;
        // Releasing the first task before the second is queued would let the second find a
        // finished mapping, and no race would be tested. The loop gives up after 60000 rounds of
        // at least one millisecond.
        for (int i = 0; t2 && !IS_ERR(t2) && i < 60000 && !queued; i++) {
            if (task_queued_on_lock(t2))
                queued = true;
            else
                msleep(1);
        }
        // Done even if the second task was not seen waiting, so that the first can leave map and
        // be stopped.
        complete(&slow.release);
        KEXPECT(in_map && queued, "%s: the second creator waited for the first", c.what);
        KEXPECT(wait_for_completion_timeout(&first.done, msecs_to_jiffies(60000)) > 0, "%s",
                c.what);
        // The second task exists only if the first reached map and the creation succeeded, so it
        // is waited for and stopped only then.
        if (t2 && !IS_ERR(t2)) {
            KEXPECT(wait_for_completion_timeout(&second.done, msecs_to_jiffies(60000)) > 0, "%s",
                    c.what);
            kthread_stop(t2);
        }
        kthread_stop(t1);

        KEXPECT(first.virq != 0, "%s", c.what);
        // The second task's association fails with -EEXIST, so it frees its own descriptor and
        // looks up the line of the first.
        KEXPECT_EQ(second.virq, first.virq, "%s: one line for one number", c.what);
        KEXPECT_EQ(slow.maps, 1, "%s: mapped once", c.what);
        KEXPECT_EQ(irq_find_mapping(d, HW_SLOW), first.virq, "%s", c.what);
        irq_dispose_mapping(first.virq);
        KEXPECT_EQ(irq_find_mapping(d, HW_SLOW), 0u, "%s: gone", c.what);
        // The first line is freed by the disposal and the second task's spare by
        // irq_create_mapping, so the count must be back where it began.
        KEXPECT_EQ(allocated_descs(), before, "%s: no descriptor left over", c.what);
        irq_domain_remove(d);
    }
}
