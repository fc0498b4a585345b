// PCI interrupts and devices under Xen. The hypervisor owns interrupt
// routing and MSI addresses: GSIs and MSI vectors become PIRQs it hands
// out, which the event channels bind to IRQs. Three settings: a PV domain
// with a PCI front end, an HVM domain with PIRQs, and the initial domain,
// which also tells the hypervisor about every device and MMCONFIG area.
#include <x86/xen/pci.h>
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acrestyp.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/irq.h>
#include <tovra/msi.h>
#include <tovra/notifier.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>
#include <uapi/tovra/pci_regs.h>
#include <x86/acpi.h>
#include <x86/i8259.h>
#include <x86/io_apic.h>
#include <x86/pci_x86.h>
#include <x86/x86_init.h>

extern "C" {
// Null until a front end sets it. xen_setup_msi_irqs then fails with -ENODEV, and
// xen_teardown_msi_irqs skips the front end's part.
struct xen_pci_frontend_ops *xen_pci_frontend;
EXPORT_SYMBOL_GPL(xen_pci_frontend);

// One entry per device whose interrupts belong to another domain. xen_initdom_setup_msi_irqs looks
// here for the domain to map an MSI for.
LIST_HEAD(dev_domain_list);
// Guards dev_domain_list.
DEFINE_SPINLOCK(dev_domain_list_spinlock);
} // extern "C"

namespace {

// Whether the hypervisor knows the segment-aware commands: one flag for
// the MSI code, one for the device reports, each cleared on the first
// refusal.
bool msi_seg_supported = true;
// Cleared when PHYSDEVOP_pci_device_add answers -ENOSYS. xen_remove_device only reads it, so a
// removal uses the same family of commands as the last add settled on.
bool dev_seg_supported = true;

// Picks the name an MSI binding is given. Only whether prefix_pv is null matters: its text is not
// copied into the name, so "pcifront" with PCI_CAP_ID_MSIX gives "pcifront-msi-x" and null gives
// "msi-x".
const char *msi_name(int type, const char *prefix_pv)
{
    if (prefix_pv)
        return type == PCI_CAP_ID_MSIX ? "pcifront-msi-x" : "pcifront-msi";
    return type == PCI_CAP_ID_MSIX ? "msi-x" : "msi";
}

} // namespace

extern "C" {
// Registers a GSI as the PIRQ the hypervisor maps it to (the same number
// when set_pirq). Returns the IRQ, or -1.
static int xen_register_pirq(u32 gsi, int gsi_override, int triggering, bool set_pirq)
{
    // A GSI that is already bound keeps its IRQ, so registering it again makes no second mapping.
    if (int irq = xen_irq_from_gsi(gsi); irq > 0)
        return irq;
    struct physdev_map_pirq map_irq = {};
    map_irq.domid = DOMID_SELF;
    map_irq.type = MAP_PIRQ_TYPE_GSI;
    map_irq.index = (int)gsi;
    // Going in, -1 leaves the choice of PIRQ to the hypervisor. Coming back, the same field holds
    // the PIRQ that was granted, which is why it is read again below.
    map_irq.pirq = set_pirq ? (int)gsi : -1;
    if (int rc = HYPERVISOR_physdev_op(PHYSDEVOP_map_pirq, &map_irq); rc) {
        pr_warn("xen map irq failed %d\n", rc);
        return -1;
    }
    // Anything but edge counts as level, and only a level interrupt may be shared.
    bool shareable = triggering != ACPI_EDGE_SENSITIVE;
    const char *name = shareable ? "ioapic-level" : "ioapic-edge";
    // An answer past what the binding can hold is refused there.
    if (map_irq.pirq < 0)
        return -1;
    // The override changes only the GSI that the binding is recorded under. The hypervisor was
    // asked for the real gsi above, so with gsi 20 and override 9, GSI 20 is mapped and 9 is
    // bound.
    int irq = xen_bind_pirq_gsi_to_irq(gsi_override >= 0 ? (unsigned)gsi_override : gsi,
                                       (unsigned)map_irq.pirq, shareable, name);
    if (irq < 0)
        return -1;
    pr_debug("xen: --> pirq=%d -> irq=%d (gsi=%d)\n", map_irq.pirq, irq, gsi);
    return irq;
}
} // extern "C"

namespace {

// Maps and binds the GSI first, then tells the hypervisor its trigger and polarity. The result is
// that of the binding alone: a failed setup is logged but does not change the returned IRQ.
int xen_register_gsi(u32 gsi, int gsi_override, int triggering, int polarity)
{
    if (!xen_pv_domain())
        return -1;
    printk(KERN_DEBUG "xen: registering gsi %u triggering %d polarity %d\n", gsi, triggering,
           polarity);
    int irq = xen_register_pirq(gsi, gsi_override, triggering, true);
    struct physdev_setup_gsi setup_gsi = {};
    setup_gsi.gsi = (int)gsi;
    // The hypervisor's codes run opposite to ACPI's for the trigger: ACPI has level 0 and edge 1,
    // while here edge is 0 and level 1. Passing the ACPI value straight through would swap the
    // two. Polarity is 0 for active high and 1 for active low.
    setup_gsi.triggering = triggering == ACPI_EDGE_SENSITIVE ? 0 : 1;
    setup_gsi.polarity = polarity == ACPI_ACTIVE_HIGH ? 0 : 1;
    int rc = HYPERVISOR_physdev_op(PHYSDEVOP_setup_gsi, &setup_gsi);
    // Another registration of the same GSI gets this answer, so it is reported as information and
    // not as an error.
    if (rc == -EEXIST)
        printk(KERN_INFO "Already setup the GSI :%d\n", gsi);
    else if (rc)
        printk(KERN_ERR "Failed to setup GSI :%d, err_code:%d\n", gsi, rc);
    return irq;
}

// Registers the ACPI system control interrupt when the firmware overrides it; an
// acpi_sci_override_gsi of 0 means there is nothing to do. It calls xen_register_gsi directly
// because the acpi_register_gsi_xen hook has no way to pass an override.
void xen_setup_acpi_sci()
{
    int trigger, polarity;
    u32 gsi = acpi_sci_override_gsi;
    if (!gsi)
        return;
    if (int rc = acpi_get_override_irq(gsi, &trigger, &polarity); rc) {
        pr_warn("xen: acpi_get_override_irq failed for acpi sci, rc=%d\n", rc);
        return;
    }
    // acpi_get_override_irq answers with flags, nonzero for level and for active low. They must
    // become ACPI constants before xen_register_gsi compares them: a raw trigger of 1 would read
    // as ACPI_EDGE_SENSITIVE.
    trigger = trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
    polarity = polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
    printk(KERN_INFO "xen: sci override: global_irq=%d trigger=%d polarity=%d\n", gsi, trigger,
           polarity);
    unsigned int acpi_irq;
    // Stays -1, meaning no override, if ACPI has no IRQ for this GSI.
    int gsi_override = -1;
    if (acpi_gsi_to_irq(gsi, &acpi_irq) == 0)
        gsi_override = (int)acpi_irq;
    gsi = (u32)xen_register_gsi(gsi, gsi_override, trigger, polarity);
    printk(KERN_INFO "xen: acpi sci %d\n", gsi);
}

// Maps one MSI descriptor of the initial domain to a PIRQ of its owner.
int initdom_map_msi(struct pci_dev *dev, struct msi_desc *msidesc, int type, domid_t domid,
                    int *pirq)
{
    struct physdev_map_pirq map_irq = {};
    int seg = pci_domain_nr(dev->bus);
    map_irq.domid = domid;
    map_irq.type = MAP_PIRQ_TYPE_MSI_SEG;
    map_irq.index = -1;
    map_irq.pirq = -1;
    // The segment goes above the low 16 bits and the bus number below: segment 1, bus 0x20 gives
    // 0x10020.
    map_irq.bus = (seg << 16) | dev->bus->number;
    map_irq.devfn = (int)dev->devfn;
    // For MSI-X the hypervisor also needs the table entry and the base of the BAR holding the
    // table. The low bits of the table register, under PCI_MSIX_TABLE_BIR, are the number of that
    // BAR. For plain MSI both fields stay 0.
    if (type == PCI_CAP_ID_MSIX) {
        u32 table_offset;
        pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
        map_irq.entry_nr = msidesc->msi_attrib.entry_nr;
        map_irq.table_base = pci_resource_start(dev, table_offset & PCI_MSIX_TABLE_BIR);
    }
    // Starting from -EINVAL sends a call with the flag already cleared straight to the older
    // command below. For a nonzero segment, which that command cannot express, it becomes the
    // result without any hypercall.
    int ret = -EINVAL;
    if (msi_seg_supported)
        ret = HYPERVISOR_physdev_op(PHYSDEVOP_map_pirq, &map_irq);
    // -EINVAL can mean an unknown mapping type or a bad request, and the older type tells them
    // apart. If it gets any other answer, the segment-aware type was the trouble and is not tried
    // again. If it also gets -EINVAL, the request itself may be at fault and the flag stays set.
    if (ret == -EINVAL && !seg) {
        map_irq.type = MAP_PIRQ_TYPE_MSI;
        map_irq.bus = dev->bus->number;
        ret = HYPERVISOR_physdev_op(PHYSDEVOP_map_pirq, &map_irq);
        if (ret != -EINVAL)
            msi_seg_supported = false;
    }
    if (ret) {
        dev_warn(&dev->dev, "xen map irq failed %d for %d domain\n", ret, domid);
        return ret;
    }
    *pirq = map_irq.pirq;
    return 0;
}

// The ACPI node whose "_PXM" gives the device's proximity domain, walking
// up from the device's own (or its bus bridge's) node.
bool device_pxm(struct pci_dev *pdev, u32 *pxm)
{
    acpi_handle handle = ACPI_HANDLE(&pdev->dev);
    // A virtual function may have no ACPI node of its own, so the bridge above its physical
    // function is tried before the bridge of its own bus.
    if (!handle && pdev->is_virtfn && pdev->physfn && pdev->physfn->bus->bridge)
        handle = ACPI_HANDLE(pdev->physfn->bus->bridge);
    if (!handle && pdev->bus->bridge)
        handle = ACPI_HANDLE(pdev->bus->bridge);
    // The nearest node with a _PXM wins. Without a starting node the loop does not run, and *pxm
    // is left untouched whenever the result is false.
    while (handle) {
        unsigned long long v;
        if (ACPI_SUCCESS(acpi_evaluate_integer(handle, "_PXM", nullptr, &v))) {
            *pxm = (u32)v;
            return true;
        }
        acpi_handle parent;
        if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
            break;
        handle = parent;
    }
    return false;
}

// Reports a device with the segment-aware command, or with the older ones once that has been
// refused with -ENOSYS. Any other answer, success or failure, is final and is returned without a
// fallback.
int xen_add_device(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    int seg = pci_domain_nr(pci_dev->bus);
    u8 bus = pci_dev->bus->number;
    u8 devfn = (u8)pci_dev->devfn;
    struct pci_dev *physfn = pci_dev->is_virtfn ? pci_dev->physfn : nullptr;
    // Under ARI the whole devfn is a function number, so a nonzero slot part means a function
    // above 7: devfn 0x08 is function 8, not slot 1. Such a device has to be reported as an
    // extended function.
    bool extfn = pci_dev->bus->self && pci_dev->bus->self->ari_enabled &&
                 PCI_SLOT(pci_dev->devfn);
    int r = -ENOSYS;
    if (dev_seg_supported) {
        // The command with its one optional word, the proximity domain.
        alignas(4) u8 buf[sizeof(struct physdev_pci_device_add) + sizeof(u32)] = {};
        auto *add = (struct physdev_pci_device_add *)buf;
        add->seg = (u16)seg;
        add->bus = bus;
        add->devfn = devfn;
        // A virtual function is reported as one even if it also passes the extfn test; the older
        // command below keeps the same precedence.
        if (physfn) {
            add->flags = XEN_PCI_DEV_VIRTFN;
            add->physfn.bus = physfn->bus->number;
            add->physfn.devfn = (u8)physfn->devfn;
        } else if (extfn) {
            add->flags = XEN_PCI_DEV_EXTFN;
        }
        // optarr[0] is the extra word at the end of buf. The flag is or-ed in, as it must not wipe
        // out the VIRTFN or EXTFN flag set above.
        if (device_pxm(pci_dev, &add->optarr[0]))
            add->flags |= XEN_PCI_DEV_PXM;
        r = HYPERVISOR_physdev_op(PHYSDEVOP_pci_device_add, add);
        if (r != -ENOSYS)
            return r;
        dev_seg_supported = false;
    }
    // The older commands carry only bus and devfn, so a device in another segment would be taken
    // for the one at the same address in segment 0.
    if (seg)
        return -ENOSYS;
    if (physfn || extfn) {
        struct physdev_manage_pci_ext ext = {};
        ext.bus = bus;
        ext.devfn = devfn;
        ext.is_extfn = extfn && !physfn;
        ext.is_virtfn = physfn != nullptr;
        if (physfn) {
            ext.physfn.bus = physfn->bus->number;
            ext.physfn.devfn = (u8)physfn->devfn;
        }
        return HYPERVISOR_physdev_op(PHYSDEVOP_manage_pci_add_ext, &ext);
    }
    struct physdev_manage_pci manage = { .bus = bus, .devfn = devfn };
    return HYPERVISOR_physdev_op(PHYSDEVOP_manage_pci_add, &manage);
}

// Mirrors xen_add_device, but with no retry: whichever command the flag selects gives the result.
int xen_remove_device(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    int seg = pci_domain_nr(pci_dev->bus);
    if (dev_seg_supported) {
        struct physdev_pci_device device = { .seg = (u16)seg,
                                             .bus = pci_dev->bus->number,
                                             .devfn = (u8)pci_dev->devfn };
        return HYPERVISOR_physdev_op(PHYSDEVOP_pci_device_remove, &device);
    }
    if (seg)
        return -ENOSYS;
    struct physdev_manage_pci manage = { .bus = pci_dev->bus->number,
                                         .devfn = (u8)pci_dev->devfn };
    return HYPERVISOR_physdev_op(PHYSDEVOP_manage_pci_remove, &manage);
}

} // namespace

// Called for changes on the PCI bus. A refusal by the hypervisor is only logged, and the answer is
// NOTIFY_OK all the same, so the device is still added or removed.
int xen_pci::xen_pci_notifier(struct notifier_block *, unsigned long action, void *data)
{
    struct device *dev = (struct device *)data;
    int r;
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        r = xen_add_device(dev);
        break;
    case BUS_NOTIFY_DEL_DEVICE:
        r = xen_remove_device(dev);
        break;
    default:
        return NOTIFY_DONE;
    }
    if (r)
        dev_err(dev, "Failed to %s - passthrough or MSI/MSI-X might fail!\n",
                action == BUS_NOTIFY_ADD_DEVICE ? "add" : "delete");
    return NOTIFY_OK;
}

namespace {

struct notifier_block device_nb = {
    .notifier_call = xen_pci::xen_pci_notifier,
    .next = nullptr,
    .priority = 0,
};

// Only the initial domain reports devices. Elsewhere this returns 0, since having nothing to
// register is no failure of the initcall.
int register_xen_pci_notifier()
{
    if (!xen_initial_domain())
        return 0;
    return bus_register_notifier(&pci_bus_type, &device_nb);
}

// Reports each MMCONFIG area as reserved. One failure does not stop the rest, and -ENOSYS passes
// silently because a hypervisor without the command is an expected case.
int xen_mcfg_late()
{
    if (!xen_initial_domain() || !(pci_probe & PCI_PROBE_MMCONF))
        return 0;
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        struct physdev_pci_mmcfg_reserved r = {};
        r.address = cfg->address;
        r.segment = cfg->segment;
        r.start_bus = cfg->start_bus;
        r.end_bus = cfg->end_bus;
        r.flags = XEN_PCI_MMCFG_RESERVED;
        int rc = HYPERVISOR_physdev_op(PHYSDEVOP_pci_mmcfg_reserved, &r);
        if (rc && rc != -ENOSYS)
            pr_warn("Failed to report MMCONFIG reservation state for %s to hypervisor (%d)\n",
                    cfg->name, rc);
    }
    return 0;
}

} // namespace

extern "C" {

// Installed as pcibios_enable_irq in an unprivileged PV domain. The interrupt line in config space
// gives the GSI, and dev->irq is set only once the binding succeeds.
int xen_pcifront_enable_irq(struct pci_dev *dev)
{
    u8 gsi;
    if (int rc = pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &gsi); rc) {
        dev_warn(&dev->dev, "Xen PCI: failed to read interrupt line: %d\n", rc);
        return rc;
    }
    // The front end's GSI and PIRQ are the same number.
    int pirq = gsi;
    // GSIs 0 to 15 are the legacy interrupts and are bound unshared; from 16 up they may be
    // shared.
    int rc = xen_bind_pirq_gsi_to_irq(gsi, (unsigned)pirq, gsi > 15, "pcifront");
    if (rc < 0) {
        dev_warn(&dev->dev, "Xen PCI: failed to bind GSI%d (PIRQ%d) to IRQ: %d\n", gsi, pirq,
                 rc);
        return rc;
    }
    dev->irq = (unsigned)rc;
    dev_info(&dev->dev, "Xen PCI mapped GSI%d to IRQ%d\n", gsi, dev->irq);
    return 0;
}

// Passes set_pirq as false, so the hypervisor chooses the PIRQ and it may differ from the GSI. The
// polarity is not used. The PV hook below asks for PIRQ and GSI to be the same number.
int acpi_register_gsi_xen_hvm(struct device *, u32 gsi, int trigger, int)
{
    if (!xen_hvm_domain())
        return -1;
    return xen_register_pirq(gsi, -1, trigger, false);
}

int acpi_register_gsi_xen(struct device *, u32 gsi, int trigger, int polarity)
{
    return xen_register_gsi(gsi, -1, trigger, polarity);
}

// Has the front end enable MSI or MSI-X, which fills v with PIRQs, then binds these to the
// device's descriptors in list order: v[0] to the first, v[1] to the second. v is freed on every
// way out.
int xen_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
    // A positive result is no error: it tells the PCI core how many vectors could be had, so a
    // driver asking for 4 can try again with 1.
    if (type == PCI_CAP_ID_MSI && nvec > 1)
        return 1;
    int count = type == PCI_CAP_ID_MSIX ? nvec : 1;
    if (count <= 0)
        return -EINVAL;
    int *v = (int *)kcalloc((size_t)count, sizeof(int), GFP_KERNEL);
    if (!v)
        return -ENOMEM;
    // Remains the result when no front end is registered.
    int ret = -ENODEV;
    if (xen_pci_frontend) {
        if (type == PCI_CAP_ID_MSIX)
            ret = xen_pci_frontend->enable_msix ? xen_pci_frontend->enable_msix(dev, v, nvec)
                                                : -ENODEV;
        else
            ret = xen_pci_frontend->enable_msi ? xen_pci_frontend->enable_msi(dev, v) : -ENODEV;
    }
    if (ret) {
        dev_err(&dev->dev, "Xen PCI frontend has not registered MSI/MSI-X support!\n");
        kfree(v);
        return ret;
    }
    int i = 0;
    struct msi_desc *msidesc;
    list_for_each_entry(msidesc, &dev->msi_list, list) {
        // The front end answered one PIRQ per vector asked for: no more.
        if (i >= count)
            break;
        int irq = xen_bind_pirq_msi_to_irq(dev, msidesc, v[i], msi_name(type, "pcifront"),
                                           DOMID_SELF);
        if (irq < 0) {
            kfree(v);
            return irq;
        }
        i++;
    }
    kfree(v);
    return 0;
}

// Sets up each descriptor by itself. The PIRQ is carried in the MSI message, so a message left in
// the device from an earlier setup can lead back to a binding that still exists.
int xen_hvm_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
    if (type == PCI_CAP_ID_MSI && nvec > 1)
        return 1;
    struct msi_desc *msidesc;
    list_for_each_entry(msidesc, &dev->msi_list, list) {
        struct msi_msg msg;
        __read_msi_msg(msidesc, &msg);
        u32 named = xen_pci::msg_pirq(msg.address_lo, msg.address_hi);
        int pirq = (int)named;
        // With -1, a message that is not in the PIRQ form, or names a PIRQ out of range, takes the
        // path that allocates a new one.
        int irq = -1;
        // The device's own message: only a PIRQ the binding could hold.
        if (msg.data == XEN_PIRQ_MSI_DATA && named < XEN_NR_PIRQS)
            irq = xen_irq_from_pirq(named);
        if (irq > 0) {
            // Bound before (the device kept its message): keep that IRQ.
            dev_dbg(&dev->dev, "xen: msi already bound to pirq=%d\n", pirq);
            if (int rc = irq_set_msi_desc((unsigned)irq, msidesc); rc < 0)
                irq = rc;
        } else {
            pirq = xen_allocate_pirq_msi(dev, msidesc);
            if (pirq < 0) {
                irq = -ENODEV;
            } else {
                // Writes the PIRQ into the address words in the form msg_pirq reads at the top of
                // this loop, with the data word marking the message as this kind. The next setup
                // can then recognise it.
                struct msi_msg out = {};
                out.address_lo = xen_pci::msg_address_lo((u32)pirq);
                out.address_hi = xen_pci::msg_address_hi((u32)pirq);
                out.data = XEN_PIRQ_MSI_DATA;
                __write_msi_msg(msidesc, &out);
                dev_dbg(&dev->dev, "xen: msi bound to pirq=%d\n", pirq);
                irq = xen_bind_pirq_msi_to_irq(dev, msidesc, pirq, msi_name(type, nullptr),
                                               DOMID_SELF);
            }
        }
        if (irq < 0) {
            dev_err(&dev->dev, "Xen PCI frontend has not registered MSI/MSI-X support!\n");
            return irq;
        }
        dev_dbg(&dev->dev, "xen: msi --> pirq=%d --> irq=%d\n", pirq, irq);
    }
    return 0;
}

// Maps and binds one PIRQ per descriptor, for the domain that owns the device. Mapping and binding
// must name the same domid, so it is looked up once and passed to both.
int xen_initdom_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
    if (type == PCI_CAP_ID_MSI && nvec > 1)
        return 1;
    struct msi_desc *msidesc;
    list_for_each_entry(msidesc, &dev->msi_list, list) {
        int owner = xen_find_device_domain_owner(dev);
        // Domain 0 is a valid owner, so only a negative answer means that none is registered; the
        // device then belongs to this domain.
        domid_t domid = owner >= 0 ? (domid_t)owner : (domid_t)DOMID_SELF;
        int pirq;
        if (int ret = initdom_map_msi(dev, msidesc, type, domid, &pirq); ret)
            return ret;
        int irq = xen_bind_pirq_msi_to_irq(dev, msidesc, pirq, msi_name(type, nullptr), domid);
        if (irq < 0)
            return irq;
    }
    return 0;
}

// Asks the hypervisor to restore a device's MSI state. Any answer but -ENOSYS ends the matter,
// even an error; -ENOSYS clears the flag that initdom_map_msi also uses and falls through to the
// older command.
void xen_initdom_restore_msi_irqs(struct pci_dev *dev)
{
    int ret = 0;
    if (msi_seg_supported) {
        struct physdev_pci_device restore_ext = { .seg = (u16)pci_domain_nr(dev->bus),
                                                  .bus = dev->bus->number,
                                                  .devfn = (u8)dev->devfn };
        ret = HYPERVISOR_physdev_op(PHYSDEVOP_restore_msi_ext, &restore_ext);
        if (ret == -ENOSYS)
            msi_seg_supported = false;
        else if (ret)
            pr_warn("restore_msi_ext -> %d\n", ret);
        if (ret != -ENOSYS)
            return;
    }
    struct physdev_restore_msi restore = { .bus = dev->bus->number, .devfn = (u8)dev->devfn };
    ret = HYPERVISOR_physdev_op(PHYSDEVOP_restore_msi, &restore);
    if (ret && ret != -ENOSYS)
        pr_warn("restore_msi -> %d\n", ret);
}

// Tells the front end first, choosing the call by the first descriptor, since a device uses MSI or
// MSI-X but not both at once. The generic teardown runs in every case, with or without a front
// end.
void xen_teardown_msi_irqs(struct pci_dev *dev)
{
    if (xen_pci_frontend && !list_empty(&dev->msi_list)) {
        struct msi_desc *first = list_first_entry(&dev->msi_list, struct msi_desc, list);
        if (first->msi_attrib.is_msix) {
            if (xen_pci_frontend->disable_msix)
                xen_pci_frontend->disable_msix(dev);
        } else if (xen_pci_frontend->disable_msi) {
            xen_pci_frontend->disable_msi(dev);
        }
    }
    default_teardown_msi_irqs(dev);
}

void xen_teardown_msi_irq(unsigned int irq)
{
    xen_destroy_irq((int)irq);
}

// Takes the place of the mask hook in PV and initial domains, so no mask bit is written to the
// device from here. The HVM setup leaves both mask hooks as they were.
u32 xen_nop_msi_mask_irq(struct msi_desc *, u32, u32)
{
    return 0;
}

u32 xen_nop_msix_mask_irq(struct msi_desc *, u32)
{
    return 0;
}

// Claims interrupt setup for a PV domain that is not the initial one, and returns -ENODEV anywhere
// else before changing a hook.
int pci_xen_init(void)
{
    if (!xen_pv_domain() || xen_initial_domain())
        return -ENODEV;
    printk(KERN_INFO "PCI: setting up Xen PCI frontend stub\n");
    pcibios_set_cache_line_size();
    pcibios_enable_irq = xen_pcifront_enable_irq;
    // The enable hook was replaced, so the previous disable hook must not run on an IRQ it did not
    // set up.
    pcibios_disable_irq = nullptr;
    // The front end routes interrupts; the firmware's tables do not apply.
    acpi_noirq = 1;
    x86_msi.setup_msi_irqs = xen_setup_msi_irqs;
    x86_msi.teardown_msi_irq = xen_teardown_msi_irq;
    x86_msi.teardown_msi_irqs = xen_teardown_msi_irqs;
    x86_msi.msi_mask_irq = xen_nop_msi_mask_irq;
    x86_msi.msix_mask_irq = xen_nop_msix_mask_irq;
    return 0;
}

// Runs as an initcall on any boot, so a machine without the vector callback or the PIRQ feature
// gets 0 and keeps its hooks. Both are needed: the PIRQs come from the feature, and their events
// arrive through the callback.
int pci_xen_hvm_init(void)
{
    if (!xen_have_vector_callback || !xen_feature(XENFEAT_hvm_pirqs))
        return 0;
    __acpi_register_gsi = acpi_register_gsi_xen_hvm;
    x86_msi.setup_msi_irqs = xen_hvm_setup_msi_irqs;
    x86_msi.teardown_msi_irq = xen_teardown_msi_irq;
    return 0;
}

// Installs the MSI hooks, registers the ACPI interrupt with its own override, then routes later
// GSI registrations through Xen and maps the legacy interrupts.
int pci_xen_initial_domain(void)
{
    x86_msi.setup_msi_irqs = xen_initdom_setup_msi_irqs;
    x86_msi.teardown_msi_irq = xen_teardown_msi_irq;
    x86_msi.restore_msi_irqs = xen_initdom_restore_msi_irqs;
    x86_msi.msi_mask_irq = xen_nop_msi_mask_irq;
    x86_msi.msix_mask_irq = xen_nop_msix_mask_irq;
    xen_setup_acpi_sci();
    __acpi_register_gsi = acpi_register_gsi_xen;
    int nr_legacy = legacy_pic->nr_legacy_irqs;
    for (int irq = 0; irq < nr_legacy; irq++) {
        int trigger, polarity;
        // -1 means the IO-APIC tables have no entry for this interrupt, so it is skipped. For the
        // others, a trigger of 0 becomes edge and is bound unshared as "ioapic-edge".
        if (acpi_get_override_irq((u32)irq, &trigger, &polarity) == -1)
            continue;
        xen_register_pirq((u32)irq, -1, trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE,
                          true);
    }
    // Without an IO-APIC the legacy interrupts come from the 8259. They are bound directly, each
    // IRQ number serving as GSI and PIRQ alike, with no mapping call.
    if (nr_ioapics == 0) {
        for (int irq = 0; irq < nr_legacy; irq++)
            xen_bind_pirq_gsi_to_irq((unsigned)irq, (unsigned)irq, 0, "xt-pic");
    }
    return 0;
}

int xen_register_device_domain_owner(struct pci_dev *dev, u16 domain)
{
    // Allocated before the lock is taken, because GFP_KERNEL may sleep and that is not allowed
    // under a spinlock.
    auto *owner = (struct xen_device_domain_owner *)kzalloc(sizeof(struct xen_device_domain_owner),
                                                            GFP_KERNEL);
    if (!owner)
        return -ENODEV;
    spin_guard g(&dev_domain_list_spinlock);
    struct xen_device_domain_owner *o;
    // A device has at most one owner. A second registration gets -EEXIST, even for the same
    // domain, and the first entry stands. The check and the insertion share one hold of the lock,
    // so two callers cannot both add the device.
    list_for_each_entry(o, &dev_domain_list, list) {
        if (o->dev == dev) {
            kfree(owner);
            return -EEXIST;
        }
    }
    owner->domain = domain;
    owner->dev = dev;
    list_add_tail(&owner->list, &dev_domain_list);
    return 0;
}
EXPORT_SYMBOL_GPL(xen_register_device_domain_owner);

int xen_unregister_device_domain_owner(struct pci_dev *dev)
{
    struct xen_device_domain_owner *found = nullptr;
    {
        // The lock covers only the search and the unlinking. Once off the list, the entry can no
        // longer be reached by another walk, so it is freed after the block ends.
        spin_guard g(&dev_domain_list_spinlock);
        struct xen_device_domain_owner *o;
        list_for_each_entry(o, &dev_domain_list, list) {
            if (o->dev == dev) {
                list_del(&o->list);
                found = o;
                // Needed straight after list_del: the loop would otherwise step on through the
                // links of an entry no longer on the list.
                break;
            }
        }
    }
    if (!found)
        return -ENODEV;
    kfree(found);
    return 0;
}
EXPORT_SYMBOL_GPL(xen_unregister_device_domain_owner);

// Returns the owner's domain number or -ENODEV. Since 0 is a domain, callers must test for a
// negative value, not for zero.
int xen_find_device_domain_owner(struct pci_dev *dev)
{
    spin_guard g(&dev_domain_list_spinlock);
    struct xen_device_domain_owner *o;
    list_for_each_entry(o, &dev_domain_list, list)
        if (o->dev == dev)
            return o->domain;
    return -ENODEV;
}
EXPORT_SYMBOL_GPL(xen_find_device_domain_owner);

} // extern "C"

arch_initcall(pci_xen_hvm_init);
// At arch level, ahead of the subsystem-level calls, because a bus notifier hears only of devices
// added after it is registered.
arch_initcall(register_xen_pci_notifier);
// After every subsystem-level call: the MMCONFIG list is complete.
fs_initcall(xen_mcfg_late);
