// The initial domain's sleep entry: the firmware's sleep-control values go
// to the hypervisor, which puts the machine to sleep itself.
#include <tovra/bug.h>
#include <tovra/types.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/platform.h>

extern "C" {
int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt);
int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
}

namespace {

// Returns 1 (the hypervisor took over) whatever the command answers, or -1
// for values the command's 16-bit fields (8 bits extended) cannot carry.
int xen_acpi_notify_hypervisor_state(u8 sleep_state, u32 val_a, u32 val_b, bool extended)
{
    const unsigned bits = extended ? 8 : 16;
    if (WARN((val_a >> bits) || (val_b >> bits),
             "Using more than %u bits of sleep control values %#x/%#x!"
             " Please report this case.\n",
             bits, val_a, val_b))
        return -1;
    struct xen_platform_op op = {};
    op.cmd = XENPF_enter_acpi_sleep;
    op.u.enter_acpi_sleep.val_a = (u16)val_a;
    op.u.enter_acpi_sleep.val_b = (u16)val_b;
    op.u.enter_acpi_sleep.sleep_state = sleep_state;
    op.u.enter_acpi_sleep.flags = extended ? XENPF_ACPI_SLEEP_EXTENDED : 0;
    (void)HYPERVISOR_dom0_op(&op);
    return 1;
}

} // namespace

extern "C" {

int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt)
{
    return xen_acpi_notify_hypervisor_state(sleep_state, pm1a_cnt, pm1b_cnt, false);
}

int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
    return xen_acpi_notify_hypervisor_state(sleep_state, val_a, val_b, true);
}

} // extern "C"
