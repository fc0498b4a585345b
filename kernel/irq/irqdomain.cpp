// Interrupt domains: translation of a controller's hardware numbers into
// kernel interrupt numbers. Domain creation, removal, association and the
// walks of the domain list take irq_domain_mutex and so sleep; the radix
// maps change under revmap_trees_mutex and are read under RCU; the linear
// maps are read without a lock.
#define pr_fmt(fmt) "irq: " fmt

#include <tovra/irqdomain.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/interrupt.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>

namespace irqdomain_detail {

// No firmware tree exists: every node is nameless and on no memory node.
const char *node_name(struct device_node *node)
{
    return "<no-node>";
}

int node_nid(struct device_node *node)
{
    return -1;
}

} // namespace irqdomain_detail

using irqdomain_detail::node_name;
using irqdomain_detail::node_nid;

extern "C" {

// irq_domain_add links at the head, so a walk meets the newest domain first, and irq_find_host
// lets the newest one win when two answer to the same node.
LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);         // guards irq_domain_list and every association
// One mutex serves the trees of all domains. irq_domain_associate takes it while holding
// irq_domain_mutex, so code needing both must lock in that order.
DEFINE_MUTEX(revmap_trees_mutex);       // guards the changes of every radix reverse map
// Stands in for a null domain in irq_create_mapping, irq_create_direct_mapping and
// irq_find_mapping, and for a null node in irq_create_of_mapping.
struct irq_domain *irq_default_domain;  // under irq_domain_mutex for removal

// Creates an empty domain. The struct and its linear table of size entries share one zeroed
// allocation, so a fresh table reads as unmapped and a single kfree releases both. hwirq_max and
// direct_max are exclusive limits; hardware numbers from size up to hwirq_max go to the radix
// tree. Returns null on failure.
struct irq_domain *__irq_domain_add(struct device_node *of_node, int size,
                                    irq_hw_number_t hwirq_max, int direct_max,
                                    const struct irq_domain_ops *ops, void *host_data)
{
    // The casts to size_t below would turn a negative size into a huge one.
    if (WARN_ON(size < 0))
        return nullptr;
    size_t bytes;
    // Both builtins return true on overflow. Size 16 asks for 16 unsigned ints plus the struct; a
    // sum that wrapped would yield a block shorter than the table.
    if (__builtin_mul_overflow((size_t)size, sizeof(unsigned int), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(struct irq_domain), &bytes))
        return nullptr;
    auto *domain = (struct irq_domain *)kzalloc_node(bytes, GFP_KERNEL, node_nid(of_node));
    if (WARN_ON(!domain))
        return nullptr;

    // Tree nodes are allocated with GFP_KERNEL, so an insertion may sleep; irq_domain_associate
    // does it under mutexes, not spinlocks.
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->of_node = of_node;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = size;
    domain->revmap_direct_max_irq = direct_max;

    {
        // The domain is linked last, with its fields filled in, because irq_find_host may call its
        // match operation as soon as the mutex is free.
        mutex_guard g(&irq_domain_mutex);
        list_add(&domain->link, &irq_domain_list);
    }
    pr_debug("Added domain %s\n", domain->name);
    return domain;
}
EXPORT_SYMBOL_GPL(__irq_domain_add);

// The caller has disposed of every mapping first.
void irq_domain_remove(struct irq_domain *domain)
{
    {
        mutex_guard g(&irq_domain_mutex);
        // This test covers the radix tree alone; an entry left in the linear table raises no
        // warning.
        WARN_ON(domain->revmap_tree.rnode);
        list_del(&domain->link);
        // A removed default must not be handed out again: later calls with a null domain then find
        // no default and return 0.
        if (irq_default_domain == domain)
            irq_default_domain = nullptr;
    }
    pr_debug("Removed domain %s\n", domain->name);
    kfree(domain);
}
EXPORT_SYMBOL_GPL(irq_domain_remove);

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
                                         unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain = __irq_domain_add(of_node, size, size, 0, ops, host_data);
    if (!domain)
        return nullptr;

    if (first_irq > 0) {
        // Asks for exactly first_irq onwards. Failure is tolerated because the descriptors may
        // exist already; where one does not, irq_domain_associate warns and skips that line.
        int rc = irq_alloc_descs(first_irq, first_irq, size, node_nid(of_node));
        if (rc < 0)
            pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
        irq_domain_associate_many(domain, first_irq, 0, size);
    }
    return domain;
}
EXPORT_SYMBOL_GPL(irq_domain_add_simple);

// Maps a fixed range whose descriptors must exist beforehand, since none are allocated here. The
// table is indexed by the hardware number itself, so it also covers those below the range:
// first_hwirq 10 and size 4 give 14 entries, of which 0 to 9 stay empty.
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
                                         unsigned int first_irq, irq_hw_number_t first_hwirq,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain = __irq_domain_add(of_node, first_hwirq + size, first_hwirq + size,
                                                 0, ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, size);
    return domain;
}
EXPORT_SYMBOL_GPL(irq_domain_add_legacy);

struct irq_domain *irq_find_host(struct device_node *node)
{
    mutex_guard g(&irq_domain_mutex);
    struct irq_domain *h;
    list_for_each_entry(h, &irq_domain_list, link) {
        // A match operation decides alone, and of_node is then not consulted. Without one the node
        // pointers are compared, and a domain with a null of_node matches nothing, not even a null
        // node.
        int rc = h->ops && h->ops->match ? h->ops->match(h, node)
                                         : (h->of_node != nullptr && h->of_node == node);
        if (rc)
            return h;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(irq_find_host);

void irq_set_default_host(struct irq_domain *domain)
{
    pr_debug("Default domain set to @0x%p\n", domain);
    irq_default_domain = domain;
}
EXPORT_SYMBOL_GPL(irq_set_default_host);

// Caller holds irq_domain_mutex, under which every entry is made.
static bool hwirq_mapped(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    // The acquire load pairs with the release stores in irq_domain_associate and
    // irq_domain_disassociate. Zero marks a free slot, which is why 0 cannot serve as a line
    // number.
    if (hwirq < domain->revmap_size)
        return __atomic_load_n(&domain->linear_revmap[hwirq], __ATOMIC_ACQUIRE) != 0;
    // The tree is read under RCU because revmap_trees_mutex is not held here. The entry is
    // compared with null and not dereferenced, so the result may be used after the unlock.
    rcu_read_lock();
    bool mapped = radix_tree_lookup(&domain->revmap_tree, hwirq) != nullptr;
    rcu_read_unlock();
    return mapped;
}

// Removes irq from domain: the line stops taking requests and interrupts
// before its hardware number is forgotten. May sleep.
static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
    struct irq_data *irq_data = irq_get_irq_data(irq);
    if (WARN(!irq_data || irq_data->domain != domain,
             "virq%i doesn't exist; cannot disassociate\n", irq))
        return;

    // Saved now because the field is cleared below, before the reverse entry is looked up by it.
    irq_hw_number_t hwirq = irq_data->hwirq;
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    // No handler may still run on another CPU when unmap tears down.
    synchronize_irq(irq);
    if (domain->ops && domain->ops->unmap)
        domain->ops->unmap(domain, irq);
    // Orders the removal of the handler and the driver's unmap before the clearing of the
    // association below.
    smp_mb();

    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    // The same comparison chose the map in irq_domain_associate, so the entry is removed from
    // where it was put.
    if (hwirq < domain->revmap_size) {
        __atomic_store_n(&domain->linear_revmap[hwirq], 0u, __ATOMIC_RELEASE);
    } else {
        mutex_guard g(&revmap_trees_mutex);
        radix_tree_delete(&domain->revmap_tree, hwirq);
    }
}

// Ties an allocated line to a hardware number. The forward fields are set first, then the driver's
// map runs, and the reverse entry is stored last, so irq_find_mapping cannot return a line through
// either reverse map before its set-up succeeded. A failure after the fields are set rolls them
// back. Returns 0 or a negative error.
int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);

    // The limit is exclusive: with hwirq_max 8, numbers 0 to 7 pass and 8 is refused.
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq,
             domain->name))
        return -EINVAL;
    if (WARN(!irq_data, "error: virq%i is not allocated", virq))
        return -EINVAL;

    {
        mutex_guard g(&irq_domain_mutex);
        // Both tested under the mutex that sets them: two callers that
        // raced for the line, or for the hardware number, would otherwise
        // both map it and leave one reverse entry naming the wrong line.
        if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
            return -EINVAL;
        // Returned without a warning, since losing a race is normal; irq_create_mapping uses this
        // code to look up the winner's line.
        if (hwirq_mapped(domain, hwirq))
            return -EEXIST;
        // Set before map is called, so the driver already finds domain and hardware number in the
        // line's irq_data.
        irq_data->hwirq = hwirq;
        irq_data->domain = domain;
        int ret = 0;
        if (domain->ops && domain->ops->map) {
            // -EPERM fails the association like other errors but prints no message, so a driver
            // can quietly refuse a reserved number.
            ret = domain->ops->map(domain, virq, hwirq);
            if (ret != 0 && ret != -EPERM)
                pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name,
                        hwirq, virq, ret);
        }
        // The name is borrowed from the chip of the first line mapped successfully, not copied, so
        // that string must outlive its use by the domain.
        if (ret == 0 && !domain->name && irq_data->chip)
            domain->name = irq_data->chip->name;

        if (ret == 0) {
            // The two maps hold different things: the table stores the line number, the tree a
            // pointer to irq_data from which irq_find_mapping reads the number.
            if (hwirq < domain->revmap_size) {
                __atomic_store_n(&domain->linear_revmap[hwirq], virq, __ATOMIC_RELEASE);
            } else {
                mutex_guard t(&revmap_trees_mutex);
                ret = radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
            }
            // The tree could not grow: the driver's set-up is undone too.
            if (ret != 0 && domain->ops && domain->ops->unmap)
                domain->ops->unmap(domain, virq);
        }
        if (ret != 0) {
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            return ret;
        }
    }

    // Lifts the ban on requests only once the mapping is complete; irq_domain_disassociate sets it
    // again.
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_associate);

// Maps count consecutive pairs: bases 40 and 10 with count 3 give 10 to 40, 11 to 41 and 12 to 42.
// A failed pair is skipped and not reported to the caller; a count of zero or less does nothing.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
                               irq_hw_number_t hwirq_base, int count)
{
    pr_debug("%s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, node_name(domain->of_node),
             irq_base, (int)hwirq_base, count);
    for (int i = 0; i < count; i++)
        (void)irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}
EXPORT_SYMBOL_GPL(irq_domain_associate_many);

// Picks a free line and uses its number as the hardware number too, for controllers that can be
// programmed with it. Returns 0 on failure, with the descriptor given back.
unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;

    int virq = irq_alloc_desc_from(1, node_nid(domain->of_node));
    if (virq <= 0) {
        pr_debug("create_direct virq allocation failed\n");
        return 0;
    }
    // The search starts at 1 and goes upwards, so a result at or over the limit means that no
    // lower number was free. A limit of 1 refuses every number, as 1 >= 1.
    if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
        pr_err("ERROR: no free irqs available below %i maximum\n",
               domain->revmap_direct_max_irq);
        irq_free_desc(virq);
        return 0;
    }
    pr_debug("create_direct obtained virq %d\n", virq);

    if (irq_domain_associate(domain, virq, virq)) {
        irq_free_desc(virq);
        return 0;
    }
    return virq;
}
EXPORT_SYMBOL_GPL(irq_create_direct_mapping);

// Returns the existing line for a hardware number or makes one. The lookup takes no mutex, so two
// callers may both miss and both allocate a descriptor; irq_domain_associate lets one win, and the
// other frees its own and returns the winner's. Returns 0 on failure.
unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    pr_debug("irq_create_mapping(0x%p, 0x%lx)\n", domain, hwirq);

    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
        return 0;
    }

    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        pr_debug("-> existing mapping on virq %d\n", virq);
        return virq;
    }

    // Prefer the number equal to the hardware one, so simple machines get
    // readable numbers.
    unsigned int hint = hwirq % (unsigned int)nr_irqs;
    if (hint == 0)
        hint++;
    int node = node_nid(domain->of_node);
    int got = irq_alloc_desc_from(hint, node);
    // The first search only looks upwards from the hint; this one also reaches the free numbers
    // below it.
    if (got <= 0)
        got = irq_alloc_desc_from(1, node);
    if (got <= 0) {
        pr_debug("-> virq allocation failed\n");
        return 0;
    }

    int ret = irq_domain_associate(domain, got, hwirq);
    if (ret) {
        irq_free_desc(got);
        // Another caller mapped it meanwhile: its number is the one.
        return ret == -EEXIST ? irq_find_mapping(domain, hwirq) : 0;
    }
    pr_debug("irq %lu on domain %s mapped to virtual irq %u\n", hwirq, node_name(domain->of_node),
             (unsigned int)got);
    return got;
}
EXPORT_SYMBOL_GPL(irq_create_mapping);

// Claims exactly irq_base to irq_base + count - 1. If one of them is taken, nothing is associated
// and the error is returned. Success means that the descriptors were allocated; single refusals
// inside irq_domain_associate_many do not change the result.
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
                               irq_hw_number_t hwirq_base, int count)
{
    int ret = irq_alloc_descs(irq_base, irq_base, count, node_nid(domain->of_node));
    if (unlikely(ret < 0))
        return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}
EXPORT_SYMBOL_GPL(irq_create_strict_mappings);

// Turns a specifier into a line: find the domain, translate the cells, map the number, then set
// the trigger. Returns 0 if one of the first three steps fails.
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
    struct irq_domain *domain = irq_data->np ? irq_find_host(irq_data->np) : irq_default_domain;
    if (!domain) {
        pr_warn("no irq domain found for %s !\n", node_name(irq_data->np));
        return 0;
    }
    // A specifier never carries more cells than its record holds.
    if (irq_data->args_count < 0 || irq_data->args_count > MAX_PHANDLE_ARGS)
        return 0;

    irq_hw_number_t hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (domain->ops && domain->ops->xlate) {
        if (domain->ops->xlate(domain, irq_data->np, irq_data->args, irq_data->args_count, &hwirq,
                               &type))
            return 0;
    } else {
        // Without a translator the first cell is the hardware number, and type stays
        // IRQ_TYPE_NONE, which leaves the line's trigger alone.
        if (irq_data->args_count < 1)
            return 0;
        hwirq = irq_data->args[0];
    }

    unsigned int virq = irq_create_mapping(domain, hwirq);
    if (!virq)
        return virq;

    // irq_create_mapping may have returned an older line, so the trigger is touched only where the
    // specifier names one that differs from the current setting.
    if (type != IRQ_TYPE_NONE && type != irq_get_trigger_type(virq))
        irq_set_irq_type(virq, type);
    return virq;
}
EXPORT_SYMBOL_GPL(irq_create_of_mapping);

// Undoes irq_create_mapping. The association goes first, because the radix tree points to the
// line's irq_data and the number may be reused once the descriptor is freed. Zero or a line
// without descriptor is ignored; a line without domain warns and stays allocated.
void irq_dispose_mapping(unsigned int virq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (!virq || !irq_data)
        return;

    struct irq_domain *domain = irq_data->domain;
    if (WARN_ON(domain == nullptr))
        return;

    irq_domain_disassociate(domain, virq);
    irq_free_desc(virq);
}
EXPORT_SYMBOL_GPL(irq_dispose_mapping);

// Looks for a line in three places: the direct range, the linear table, then the radix tree. It
// takes no mutex and returns 0 where nothing is mapped.
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;

    if (hwirq < domain->revmap_direct_max_irq) {
        struct irq_data *data = irq_get_irq_data(hwirq);
        if (data && data->domain == domain && data->hwirq == hwirq)
            return hwirq;
    }

    if (hwirq < domain->revmap_size)
        return __atomic_load_n(&domain->linear_revmap[hwirq], __ATOMIC_ACQUIRE);

    rcu_read_lock();
    auto *data = (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
    // The number is copied out inside the RCU section, as the entry may be removed after it.
    unsigned int irq = data ? data->irq : 0;
    rcu_read_unlock();
    return irq;
}
EXPORT_SYMBOL_GPL(irq_find_mapping);

// Reads the hardware number from the first cell, ignores further cells and reports no trigger.
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, irq_hw_number_t *out_hwirq,
                             unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_xlate_onecell);

// Needs both cells and keeps only the trigger bits of the second, dropping other flags stored
// beside them.
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, irq_hw_number_t *out_hwirq,
                             unsigned int *out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_xlate_twocell);

// The second cell is optional, and when present it is passed on unmasked: 0xf4 stays 0xf4, where
// irq_domain_xlate_twocell would mask it.
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
                                const u32 *intspec, unsigned int intsize,
                                irq_hw_number_t *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] : IRQ_TYPE_NONE;
    return 0;
}
EXPORT_SYMBOL_GPL(irq_domain_xlate_onetwocell);

// There is no map or unmap here, so irq_domain_associate just records the numbers and the owner
// has to set chip and handler itself.
const struct irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};
EXPORT_SYMBOL_GPL(irq_domain_simple_ops);

} // extern "C"
