// PCI interrupt links: the penalty table that spreads PCI interrupts over
// the legacy IRQs, the boot options that adjust it, the reading of a link's
// possible and current IRQs, and the choice of its IRQ.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/achware.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/irqflags.h>

extern "C" {

// Chooses an IRQ for each PCI interrupt link and programs it through the firmware. The two check
// callbacks gather a link's possible and current IRQs from its resources, acpi_pci_link_pick_irq
// weighs the candidates by acpi_irq_penalty, where lower is better, and acpi_pci_link_set_irq
// writes a choice through _SRS. The penalty table is shared by the boot options,
// acpi_irq_penalty_init and acpi_penalize_isa_irq, so a change affects only picks made after it.
LIST_HEAD(acpi_link_list);

// By IRQ: 0-2 are always the ISA timer, keyboard and cascade; 3-8 usually
// ISA; 9-11 free for PCI; 12-15 used by ISA.
int acpi_irq_penalty[ACPI_MAX_IRQS] = {
    PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,
    PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
    PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
    PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE,
    PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,
    PIRQ_PENALTY_ISA_USED,
};

// Stays -1 until a boot option sets it. Being nonzero, -1 makes acpi_pci_link_pick_irq balance
// just as 1 does; only 0 keeps a link on its current IRQ.
int acpi_irq_balance = -1;

// Links count only if they are already on acpi_link_list with their possible IRQs read. The
// penalties are added, so a second run would count every link twice.
void acpi_irq_penalty_init(void)
{
    struct acpi_pci_link *link;
    list_for_each_entry(link, &acpi_link_list, list) {
        if (link->irq.possible_count) {
            // A link with many choices weighs lightly on each: with four possible IRQs, each gets
            // a quarter of the penalty. Entries from ACPI_MAX_ISA_IRQ up count in the division but
            // receive nothing.
            const int penalty = PIRQ_PENALTY_PCI_POSSIBLE / link->irq.possible_count;
            for (int i = 0; i < link->irq.possible_count; i++)
                if (link->irq.possible[i] < ACPI_MAX_ISA_IRQ)
                    acpi_irq_penalty[link->irq.possible[i]] += penalty;
        } else if (link->irq.active) {
            acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_POSSIBLE;
        }
    }
    // The ACPI interrupt's own line is made less attractive to links. Its number may lie beyond
    // the table, hence the bound.
    if (acpi_gbl_FADT.sci_interrupt < ACPI_MAX_IRQS)
        acpi_irq_penalty[acpi_gbl_FADT.sci_interrupt] += PIRQ_PENALTY_PCI_USING;
}

// Penalties accumulate over calls, and a number outside the table is ignored.
void acpi_penalize_isa_irq(int irq, int active)
{
    if (irq >= 0 && irq < ACPI_MAX_IRQS)
        acpi_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

// A resource walk callback: AE_OK moves on to the next resource, AE_CTRL_TERMINATE ends the walk,
// so the first IRQ descriptor that isn't blank decides. IRQs are appended at possible_count, so
// the caller passes a zeroed structure. A descriptor listing 5 and 10 leaves a count of 2.
acpi_status acpi_pci_link_check_possible(struct acpi_resource *resource, void *context)
{
    auto *irq = (struct acpi_pci_link_irq *)context;
    const u8 *list8 = nullptr;
    const u32 *list32 = nullptr;
    u32 count;
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
        return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ:
        count = resource->data.irq.interrupt_count;
        if (!count)
            return AE_OK;
        list8 = resource->data.irq.interrupts;
        irq->triggering = resource->data.irq.triggering;
        irq->polarity = resource->data.irq.polarity;
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        count = resource->data.extended_irq.interrupt_count;
        if (!count) {
            pr_warn("ACPI: Blank _PRS EXT IRQ resource\n");
            return AE_OK;
        }
        list32 = resource->data.extended_irq.interrupts;
        irq->triggering = resource->data.extended_irq.triggering;
        irq->polarity = resource->data.extended_irq.polarity;
        break;
    default:
        pr_err("ACPI: _PRS resource type 0x%x isn't an IRQ\n", resource->type);
        return AE_OK;
    }
    // Only IRQs that fit the byte-wide list are kept.
    for (u32 i = 0; i < count && i < ACPI_PCI_LINK_MAX_POSSIBLE; i++) {
        // The switch has set exactly one of the two lists.
        const u32 n = list8 ? list8[i] : list32[i];
        if (!n || n >= ACPI_MAX_IRQS) {
            pr_warn("ACPI: Invalid _PRS IRQ %d\n", n);
            continue;
        }
        irq->possible[irq->possible_count++] = (u8)n;
    }
    // Kept because acpi_pci_link_set_irq must describe the IRQ to _SRS with the same kind of
    // descriptor.
    irq->resource_type = (u8)resource->type;
    return AE_CTRL_TERMINATE;
}

// Works as a walk callback like the one above, with an int as context. The int is left untouched
// when no IRQ is described, so callers start it at 0 and read 0 as off. Only the first interrupt
// listed is taken.
acpi_status acpi_pci_link_check_current(struct acpi_resource *resource, void *context)
{
    int *irq = (int *)context;
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
        return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ:
        // A link that is off may describe no interrupt: not an error.
        if (!resource->data.irq.interrupt_count)
            return AE_OK;
        *irq = resource->data.irq.interrupts[0];
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        if (!resource->data.extended_irq.interrupt_count) {
            pr_warn("ACPI: Blank _CRS EXT IRQ resource\n");
            return AE_OK;
        }
        *irq = (int)resource->data.extended_irq.interrupts[0];
        break;
    default:
        pr_err("ACPI: _CRS resource type 0x%x isn't an IRQ\n", resource->type);
        return AE_OK;
    }
    return AE_CTRL_TERMINATE;
}

}  // extern "C"

void acpi_pci_link_exception(acpi_status status, const char *what)
{
    pr_err("ACPI Exception: %s, %s\n", acpi_format_exception(status), what);
}

// Hands _SRS a list of two resources: one IRQ descriptor and an end tag. A result of 0 means the
// evaluation succeeded, not that the link moved: firmware may ignore the request, so a caller that
// needs to know reads _CRS back.
int acpi_pci_link_set_irq(acpi_handle handle, const struct acpi_pci_link_irq *link_irq, int irq)
{
    if (!irq)
        return -EINVAL;
    // At resume this runs with interrupts off.
    auto *res = (struct acpi_resource *)kzalloc(2 * sizeof(struct acpi_resource),
                                                irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    // Level-triggered lines can be shared between devices; an edge on a shared line could be
    // missed.
    const u8 sharable = link_irq->triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
    switch (link_irq->resource_type) {
    case ACPI_RESOURCE_TYPE_IRQ:
        res[0].data.irq.triggering = link_irq->triggering;
        res[0].data.irq.polarity = link_irq->polarity;
        res[0].data.irq.sharable = sharable;
        res[0].data.irq.interrupt_count = 1;
        // The legacy descriptor encodes IRQs as a 16-bit mask, so 20 is stored here but refused
        // when the list is converted, and the caller gets -ENODEV.
        res[0].data.irq.interrupts[0] = (u8)irq;
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        res[0].data.extended_irq.producer_consumer = ACPI_CONSUMER;
        res[0].data.extended_irq.triggering = link_irq->triggering;
        res[0].data.extended_irq.polarity = link_irq->polarity;
        res[0].data.extended_irq.sharable = sharable;
        res[0].data.extended_irq.interrupt_count = 1;
        res[0].data.extended_irq.interrupts[0] = (u32)irq;
        break;
    default:
        pr_err("ACPI: Invalid Resource_type %d\n", link_irq->resource_type);
        kfree(res);
        return -EINVAL;
    }
    res[0].type = link_irq->resource_type;
    res[0].length = sizeof(struct acpi_resource);
    // The conversion of the list stops at the end tag.
    res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
    res[1].length = sizeof(struct acpi_resource);
    struct acpi_buffer buffer = {2 * sizeof(struct acpi_resource), res};
    const acpi_status status = acpi_set_current_resources(handle, &buffer);
    // Freed before the status is looked at, so success and failure both release it.
    kfree(res);
    if (ACPI_FAILURE(status)) {
        acpi_pci_link_exception(status, "Evaluating _SRS");
        return -ENODEV;
    }
    return 0;
}

// Returns the IRQ to use, or 0 when the link has no possible ones. It also clears irq->active when
// that IRQ isn't among the possible ones, but doesn't store the pick there.
int acpi_pci_link_pick_irq(struct acpi_pci_link_irq *irq)
{
    int i;
    for (i = 0; i < irq->possible_count; i++)
        if (irq->active == irq->possible[i])
            break;
    if (i == irq->possible_count) {
        if (acpi_strict)
            pr_warn("ACPI: _CRS %d not found in _PRS\n", irq->active);
        irq->active = 0;
    }
    int pick = irq->active ? irq->active
                           : irq->possible_count ? irq->possible[irq->possible_count - 1] : 0;
    // Only a strictly lower penalty replaces the pick, so a valid current IRQ survives a tie. With
    // 5, 10 and 11 possible at penalties 30, 20 and 20 and none active, the pick starts at 11, 10
    // merely ties, 5 is worse, and 11 stays.
    if (acpi_irq_balance || !irq->active) {
        // From the end, so that among equal penalties the last entry wins.
        for (i = irq->possible_count - 1; i >= 0; i--)
            if (acpi_irq_penalty[pick] > acpi_irq_penalty[irq->possible[i]])
                pick = irq->possible[i];
    }
    return pick;
}

extern "C" {

// Up to 16 IRQs separated by commas; stops at the first word that is not
// a number or at a number without a comma after it.
static void acpi_irq_penalty_update(char *str, int used)
{
    for (int i = 0; i < 16; i++) {
        int irq;
        // get_option moves str forward and returns 2 when a comma follows the number. "5,7" gives
        // 2 and then 1, so both are applied before the loop ends.
        const int retval = get_option(&str, &irq);
        if (!retval)
            break;
        if (irq >= 0 && irq < ACPI_MAX_IRQS) {
            // Marking as used adds to the penalty, while marking for PCI overwrites whatever had
            // built up. When both options name the same IRQ, their order on the command line
            // therefore matters.
            if (used)
                acpi_irq_penalty[irq] += PIRQ_PENALTY_ISA_USED;
            else
                acpi_irq_penalty[irq] = PIRQ_PENALTY_PCI_AVAILABLE;
        }
        if (retval != 2)
            break;
    }
}

// Returning 1 tells the option parser that the option was handled.
int acpi_irq_isa(char *str)
{
    acpi_irq_penalty_update(str, 1);
    return 1;
}

int acpi_irq_pci(char *str)
{
    acpi_irq_penalty_update(str, 0);
    return 1;
}

static int acpi_irq_balance_set(char *)
{
    acpi_irq_balance = 1;
    return 1;
}

static int acpi_irq_nobalance_set(char *)
{
    acpi_irq_balance = 0;
    return 1;
}

}  // extern "C"

// Each handler receives the text that follows its prefix.
__setup("acpi_irq_isa=", acpi_irq_isa);
__setup("acpi_irq_pci=", acpi_irq_pci);
// This and the next option write the same variable, so the later one on the command line wins.
__setup("acpi_irq_balance", acpi_irq_balance_set);
__setup("acpi_irq_nobalance", acpi_irq_nobalance_set);
