#pragma once
// The hypervisor's platform PCI device of an HVM guest, and what front-end
// drivers ask about the emulated devices it unplugged.
#include <tovra/types.h>

#define XEN_PLATFORM_VENDOR_ID 0x5853
#define XEN_PLATFORM_DEVICE_ID 0x0001

extern "C" {
// Whether the guest is to use paravirtual devices (of a kind).
bool xen_has_pv_devices(void);
bool xen_has_pv_nic_devices(void);
bool xen_has_pv_disk_devices(void);
bool xen_has_pv_and_legacy_disk_devices(void);

// The platform device's memory window, and how much of it is handed out.
extern unsigned long platform_mmio;
extern unsigned long platform_mmiolen;
extern unsigned long platform_mmio_alloc;
// The next `len` bytes of the window; running past its end is fatal.
unsigned long alloc_xen_mmio(unsigned long len);
}

namespace xen_platform {

// The event callback of a device on a legacy line is that line; above 15
// it is the device's INTx pin (callback type 1).
constexpr u64 callback_via(unsigned int irq, unsigned int segment, unsigned int bus,
                           unsigned int devfn, unsigned int pin)
{
    if (irq < 16)
        return irq;
    return (1ULL << 56) | ((u64)(segment & 0xffff) << 32) | ((u64)(bus & 0xff) << 16) |
           ((u64)(devfn & 0xff) << 8) | (u64)((pin - 1) & 3);
}

} // namespace xen_platform
