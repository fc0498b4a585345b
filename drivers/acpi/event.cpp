// ACPI events: the notifier chain for other kernel code and the generic
// netlink family that multicasts them to user space.
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/genetlink.h>
#include <tovra/init.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <uapi/tovra/acpi_event.h>

extern "C" {

BLOCKING_NOTIFIER_HEAD(acpi_chain_head);

int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data)
{
    struct acpi_bus_event event = {};
    strlcpy(event.device_class, dev->pnp.device_class, sizeof(event.device_class));
    strlcpy(event.bus_id, dev->pnp.bus_id, sizeof(event.bus_id));
    event.type = type;
    event.data = data;
    return blocking_notifier_call_chain(&acpi_chain_head, 0, &event) == NOTIFY_BAD ? -EINVAL : 0;
}
EXPORT_SYMBOL(acpi_notifier_call_chain);

int register_acpi_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&acpi_chain_head, nb);
}
EXPORT_SYMBOL(register_acpi_notifier);

int unregister_acpi_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}
EXPORT_SYMBOL(unregister_acpi_notifier);

static const struct genl_multicast_group acpi_event_mcgrps[] = {
    {ACPI_GENL_MCAST_GROUP_NAME},
};

struct genl_family acpi_event_genl_family = {
    .id = GENL_ID_GENERATE,
    .hdrsize = 0,
    .name = ACPI_GENL_FAMILY_NAME,
    .version = ACPI_GENL_VERSION,
    .maxattr = ACPI_GENL_ATTR_MAX,
};

// Concurrent senders may share a number: listeners tell events apart by
// their contents, not by this.
unsigned int acpi_event_seqnum;
// Set once at start-up, before any sender runs.
static bool acpi_event_family_registered;

int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data)
{
    // Not registered: ACPI is off, or registration failed at start-up.
    if (!acpi_event_family_registered)
        return -ENODEV;
    int size = nla_total_size(sizeof(struct acpi_genl_event)) + nla_total_size(0);
    struct sk_buff *skb = genlmsg_new((size_t)size, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    u32 seq = __atomic_fetch_add(&acpi_event_seqnum, 1, __ATOMIC_RELAXED);
    void *msg_header = genlmsg_put(skb, 0, seq, &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
    if (!msg_header) {
        nlmsg_free(skb);
        return -ENOMEM;
    }
    struct nlattr *attr = nla_reserve(skb, ACPI_GENL_ATTR_EVENT, sizeof(struct acpi_genl_event));
    if (!attr) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    auto *event = (struct acpi_genl_event *)nla_data(attr);
    memset(event, 0, sizeof(*event));
    // Longer texts are cut to the fields, still terminated.
    strlcpy(event->device_class, device_class, sizeof(event->device_class));
    strlcpy(event->bus_id, bus_id, sizeof(event->bus_id));
    event->type = type;
    event->data = (u32)data;
    genlmsg_end(skb, msg_header);
    genlmsg_multicast(&acpi_event_genl_family, skb, 0, 0, GFP_ATOMIC);
    return 0;
}
EXPORT_SYMBOL(acpi_bus_generate_netlink_event);

static int __init acpi_event_init(void)
{
    if (acpi_disabled)
        return 0;
    if (genl_register_family_with_ops_groups(&acpi_event_genl_family, nullptr, 0, acpi_event_mcgrps,
                                             ARRAY_SIZE(acpi_event_mcgrps)))
        pr_warn("ACPI: Failed to create genetlink family for ACPI event\n");
    else
        acpi_event_family_registered = true;
    return 0;
}
fs_initcall(acpi_event_init);

}  // extern "C"
