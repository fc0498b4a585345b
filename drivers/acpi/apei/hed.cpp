// The hardware error device ("PNP0C33"): its notifications fan out to the
// chain that SCI-notified error sources join.
#include <acpi/apei.h>
#include <tovra/export.h>
#include <tovra/notifier.h>

extern "C" {

BLOCKING_NOTIFIER_HEAD(acpi_hed_notify_list);

int register_acpi_hed_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_acpi_hed_notifier);

void unregister_acpi_hed_notifier(struct notifier_block *nb)
{
    blocking_notifier_chain_unregister(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_acpi_hed_notifier);

// FIXME(#40): the ACPI driver "hardware_error_device" (class
// "hardware_error", one "PNP0C33" device) calls this from its notify
// handler once ACPI devices are bound to drivers.
void acpi_hed_notify(void)
{
    blocking_notifier_call_chain(&acpi_hed_notify_list, 0, nullptr);
}

}  // extern "C"
