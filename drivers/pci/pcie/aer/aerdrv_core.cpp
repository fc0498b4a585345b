// AER's work: a function's error reporting switch, finding the functions
// a root port's message names, reading and clearing their registers, and
// the recovery that asks every affected driver through its error handlers,
// resets the link after a fatal error and resumes them; also the queue of
// errors firmware reports.
#define MODULE_PARAM_PREFIX "aerdriver."
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "../portdrv.h"
#include "aerdrv.h"

extern "C" {

// Turns root port messages and firmware reports into recovery. For a root message, aer_isr takes a
// source from the port's ring, aer_isr_one_error splits it by severity, find_source_device lists
// the reporting functions, and these are printed and then handled. Firmware reports wait in a ring
// of their own and name their function directly, so their work item skips the search. Both paths
// meet in do_recovery, which runs rounds of driver callbacks over the affected bus and merges the
// votes into one result. It sleeps on device locks, so it must be called from process context
// without spinlocks held.
bool nosourceid;
module_param(nosourceid, bool, 0);

#define PCI_EXP_AER_FLAGS \
    (PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE | PCI_EXP_DEVCTL_URRE)

// Refuses with -EIO when firmware owns the function's errors or the AER capability is absent;
// otherwise the result is that of the register update. The flags are set together and the other
// device control bits stay as they were.
int pci_enable_pcie_error_reporting(struct pci_dev *dev)
{
    if (pcie_aer_get_firmware_first(dev))
        return -EIO;
    if (!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
        return -EIO;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_AER_FLAGS);
}
EXPORT_SYMBOL_GPL(pci_enable_pcie_error_reporting);

int pci_disable_pcie_error_reporting(struct pci_dev *dev)
{
    if (pcie_aer_get_firmware_first(dev))
        return -EIO;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_AER_FLAGS, 0);
}
EXPORT_SYMBOL_GPL(pci_disable_pcie_error_reporting);

// Writing the value back clears the bits that read as one. An error logged between the read and
// the write under another bit survives.
int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev)
{
    const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return -EIO;
    u32 status = 0;
    pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
    if (status)
        pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
    return 0;
}
EXPORT_SYMBOL_GPL(pci_cleanup_aer_uncorrect_error_status);

// ---- finding the reporters ----

// The listed device keeps a reference until the message is processed, so
// that a removal meanwhile cannot free it.
static int add_error_device(struct aer_err_info *e_info, struct pci_dev *dev)
{
    if (e_info->error_dev_num >= AER_MAX_MULTI_ERR_DEVICES)
        return -ENOSPC;
    e_info->dev[e_info->error_dev_num++] = pci_dev_get(dev);
    return 0;
}

// Drops the references add_error_device took. Resetting the count makes a second call harmless and
// leaves the structure ready for the next message.
static void put_error_devices(struct aer_err_info *e_info)
{
    for (int i = 0; i < e_info->error_dev_num; i++)
        pci_dev_put(e_info->dev[i]);
    e_info->error_dev_num = 0;
}

// With nosourceid set, or a bus number of 0 in the ID, the match by ID is skipped and the
// registers decide. ID 0x0300 names bus 3, devfn 0, and is compared directly, while 0x0008 has no
// bus part and goes on to the register checks.
static bool is_error_source(struct pci_dev *dev, struct aer_err_info *e_info)
{
    // A source ID with a bus number names the reporter, unless several
    // reported: then their registers decide.
    if (!nosourceid && (e_info->id >> 8)) {
        if (e_info->id == (((unsigned int)dev->bus->number << 8) | dev->devfn))
            return true;
        if (!e_info->multi_error_valid)
            return false;
    }
    if (!pci_is_enabled(dev))
        return false;
    if (!pci_is_pcie(dev))
        return false;
    // A function with none of the reporting enables set cannot have sent the message, whatever its
    // status register holds.
    u16 devctl = 0;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &devctl);
    if (!(devctl & PCI_EXP_AER_FLAGS))
        return false;
    const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return false;
    u32 status = 0, mask = 0;
    if (e_info->severity == AER_CORRECTABLE) {
        pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &status);
        pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &mask);
    } else {
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &mask);
    }
    // Only unmasked errors count: status 0x1001 with mask 0x1000 leaves 0x0001, hence true, while
    // status 0x1000 with that mask gives false.
    return status & ~mask;
}

// Non-zero stops the walk: the list is full, or one source was enough.
static int find_device_iter(struct pci_dev *dev, void *data)
{
    auto *e_info = (struct aer_err_info *)data;
    if (!is_error_source(dev, e_info))
        return 0;
    if (add_error_device(e_info, dev))
        return 1;
    return e_info->multi_error_valid ? 0 : 1;
}

bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info)
{
    e_info->error_dev_num = 0;
    // The port itself is tried first, as it can be the reporter. The list was just emptied, so a
    // non-zero return here means that the port was added and is the single source sought. With
    // several errors flagged the walk below goes on even if the port was added.
    if (find_device_iter(parent, e_info))
        return true;
    if (parent->subordinate)
        pci_walk_bus(parent->subordinate, find_device_iter, e_info);
    if (!e_info->error_dev_num) {
        dev_printk(KERN_DEBUG, &parent->dev, "can't find device of ID%04x\n", e_info->id);
        return false;
    }
    return true;
}

// ---- recovery ----

static bool is_bridge_header(const struct pci_dev *dev)
{
    return dev->hdr_type & PCI_HEADER_TYPE_BRIDGE;
}

static const struct pci_error_handlers *driver_err_handler(struct pci_dev *dev)
{
    return dev->driver ? dev->driver->err_handler : nullptr;
}

// Votes in the first round of recovery and records the new channel state, which the driver can see
// before its handler runs. The device lock keeps the driver from being unbound between looking up
// its handlers and calling them.
static int report_error_detected(struct pci_dev *dev, void *data)
{
    auto *result_data = (struct aer_broadcast_data *)data;
    device_lock(&dev->dev);
    dev->error_state = result_data->state;
    const struct pci_error_handlers *eh = driver_err_handler(dev);
    pci_ers_result_t vote;
    if (!eh || !eh->error_detected) {
        if (result_data->state == pci_channel_io_frozen && !is_bridge_header(dev))
            dev_printk(KERN_DEBUG, &dev->dev, "device has %s\n",
                       dev->driver ? "no AER-aware driver" : "no driver");
        // A function nobody can recover stops the recovery of its link; a
        // bridge without a say does not.
        vote = is_bridge_header(dev) ? PCI_ERS_RESULT_NONE : PCI_ERS_RESULT_NO_AER_DRIVER;
    } else {
        vote = eh->error_detected(dev, result_data->state);
    }
    result_data->result = (enum pci_ers_result)merge_result(result_data->result, vote);
    device_unlock(&dev->dev);
    return 0;
}

// The vote of a driver's handler, when it has one, merged in.
static void merge_vote(struct pci_dev *dev, void *data,
                       pci_ers_result_t (*pci_error_handlers::*handler)(struct pci_dev *))
{
    auto *result_data = (struct aer_broadcast_data *)data;
    device_lock(&dev->dev);
    const struct pci_error_handlers *eh = driver_err_handler(dev);
    // The member pointer picks the callback, so the mmio_enabled and slot_reset rounds share this
    // code. A driver without that callback leaves the result as it stands.
    if (eh && eh->*handler)
        result_data->result =
            (enum pci_ers_result)merge_result(result_data->result, (eh->*handler)(dev));
    device_unlock(&dev->dev);
}

static int report_mmio_enabled(struct pci_dev *dev, void *data)
{
    merge_vote(dev, data, &pci_error_handlers::mmio_enabled);
    return 0;
}

static int report_slot_reset(struct pci_dev *dev, void *data)
{
    merge_vote(dev, data, &pci_error_handlers::slot_reset);
    return 0;
}

// The state returns to normal before the driver's resume runs, so the driver finds its channel
// usable. This round merges no vote.
static int report_resume(struct pci_dev *dev, void *data)
{
    device_lock(&dev->dev);
    dev->error_state = pci_channel_io_normal;
    const struct pci_error_handlers *eh = driver_err_handler(dev);
    if (eh && eh->resume)
        eh->resume(dev);
    device_unlock(&dev->dev);
    return 0;
}

// A bridge's error concerns its downstream link: everything below it is
// asked. An endpoint's concerns its upstream link: everything on its bus.
static pci_ers_result_t broadcast_error_message(struct pci_dev *dev, enum pci_channel_state state,
                                                const char *error_mesg,
                                                int (*cb)(struct pci_dev *, void *))
{
    dev_printk(KERN_DEBUG, &dev->dev, "broadcast %s message\n", error_mesg);
    // The starting value is what the round yields if nobody votes. On an empty bus error_detected
    // gives CAN_RECOVER, which leads to the mmio_enabled round; that one gives RECOVERED, and
    // recovery succeeds.
    struct aer_broadcast_data result_data = {
        state,
        cb == report_error_detected ? PCI_ERS_RESULT_CAN_RECOVER : PCI_ERS_RESULT_RECOVERED,
    };
    if (is_bridge_header(dev)) {
        // The walk covers only what is below the bridge, so the bridge's own state is set here and
        // restored after the resume round, together with clearing its uncorrectable status.
        if (cb == report_error_detected)
            dev->error_state = state;
        if (dev->subordinate)
            pci_walk_bus(dev->subordinate, cb, &result_data);
        if (cb == report_resume) {
            pci_cleanup_aer_uncorrect_error_status(dev);
            dev->error_state = pci_channel_io_normal;
        }
    } else {
        pci_walk_bus(dev->bus, cb, &result_data);
    }
    return result_data.result;
}

// A non-zero return ends the walk over the port's children at the first AER service; if none is
// bound, the caller's pointer stays null.
static int find_aer_service_iter(struct device *device, void *data)
{
    struct pcie_port_service_driver *service_driver = bound_service_driver(device);
    if (service_driver && service_driver->service == PCIE_PORT_SERVICE_AER) {
        *(struct pcie_port_service_driver **)data = service_driver;
        return 1;
    }
    return 0;
}

static struct pcie_port_service_driver *find_aer_service(struct pci_dev *dev)
{
    struct pcie_port_service_driver *drv = nullptr;
    device_for_each_child(&dev->dev, &drv, find_aer_service_iter);
    return drv;
}

static pci_ers_result_t default_reset_link(struct pci_dev *dev)
{
    pci_reset_bridge_secondary_bus(dev);
    dev_printk(KERN_DEBUG, &dev->dev, "downstream link has been reset\n");
    return PCI_ERS_RESULT_RECOVERED;
}

static pci_ers_result_t reset_link(struct pci_dev *dev)
{
    // The link to reset is the one below a bridge, or the one above an endpoint, which belongs to
    // the bridge owning its bus. A device on a root bus has no such bridge, and udev is null.
    struct pci_dev *udev = is_bridge_header(dev) ? dev : dev->bus->self;
    if (!udev) {
        dev_printk(KERN_DEBUG, &dev->dev, "no link-reset support at upstream device %s\n",
                   "(none)");
        return PCI_ERS_RESULT_DISCONNECT;
    }
    struct pcie_port_service_driver *driver = find_aer_service(udev);
    pci_ers_result_t status;
    // The service's own reset comes first, because for a root port it also silences and clears the
    // root error registers. Without it a plain secondary bus reset serves downstream and root
    // ports; other types count as disconnected.
    if (driver && driver->reset_link) {
        status = driver->reset_link(udev);
    } else if (pci_pcie_type(udev) == PCI_EXP_TYPE_DOWNSTREAM ||
               pci_pcie_type(udev) == PCI_EXP_TYPE_ROOT_PORT) {
        status = default_reset_link(udev);
    } else {
        dev_printk(KERN_DEBUG, &dev->dev, "no link-reset support at upstream device %s\n",
                   pci_name(udev));
        return PCI_ERS_RESULT_DISCONNECT;
    }
    if (status != PCI_ERS_RESULT_RECOVERED) {
        dev_printk(KERN_DEBUG, &dev->dev, "link reset at upstream device %s failed\n",
                   pci_name(udev));
        return PCI_ERS_RESULT_DISCONNECT;
    }
    return status;
}

// The rounds run in order, and each may choose the next: CAN_RECOVER leads to mmio_enabled, and if
// that round or the first one ends in NEED_RESET, slot_reset follows. Only RECOVERED reaches
// resume. For a fatal error the link is reset after the drivers were told and before they are
// asked to touch their devices again.
void do_recovery(struct pci_dev *dev, int severity)
{
    const enum pci_channel_state state =
        severity == AER_FATAL ? pci_channel_io_frozen : pci_channel_io_normal;
    pci_ers_result_t status =
        broadcast_error_message(dev, state, "error_detected", report_error_detected);
    if (severity == AER_FATAL && reset_link(dev) != PCI_ERS_RESULT_RECOVERED)
        goto failed;
    if (status == PCI_ERS_RESULT_CAN_RECOVER)
        status = broadcast_error_message(dev, state, "mmio_enabled", report_mmio_enabled);
    if (status == PCI_ERS_RESULT_NEED_RESET)
        status = broadcast_error_message(dev, state, "slot_reset", report_slot_reset);
    if (status != PCI_ERS_RESULT_RECOVERED)
        goto failed;
    broadcast_error_message(dev, state, "resume", report_resume);
    dev_info(&dev->dev, "AER: Device recovery successful\n");
    return;
failed:
    dev_info(&dev->dev, "AER: Device recovery failed\n");
}

// ---- one root message ----

int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info)
{
    info->status = 0;
    info->tlp_header_valid = 0;
    const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    // Without the capability there is nothing to read, but still a report.
    if (!pos)
        return 1;
    if (info->severity == AER_CORRECTABLE) {
        pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &info->status);
        pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &info->mask);
        if (!(info->status & ~info->mask))
            return 0;
    } else if (is_bridge_header(dev) || info->severity == AER_NONFATAL) {
        // A fatal error may have taken an endpoint's link down: its
        // registers are left alone.
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &info->status);
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &info->mask);
        if (!(info->status & ~info->mask))
            return 0;
        u32 cap = 0;
        pci_read_config_dword(dev, pos + PCI_ERR_CAP, &cap);
        info->first_error = PCI_ERR_CAP_FEP(cap);
        if (info->status & AER_LOG_TLP_MASKS) {
            info->tlp_header_valid = 1;
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG, &info->tlp.dw0);
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 4, &info->tlp.dw1);
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 8, &info->tlp.dw2);
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 12, &info->tlp.dw3);
        }
    }
    return 1;
}

static void handle_error_source(struct pci_dev *dev, struct aer_err_info *info)
{
    if (info->severity == AER_CORRECTABLE) {
        // Correctable errors need no recovery: clearing them is all.
        const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
        // Writes back the bits read earlier, so a correctable error of another kind logged since
        // then stays pending.
        if (pos)
            pci_write_config_dword(dev, pos + PCI_ERR_COR_STATUS, info->status);
    } else {
        do_recovery(dev, info->severity);
    }
}

// Every error is printed before any recovery changes the state.
static void aer_process_err_devices(struct aer_err_info *e_info)
{
    for (int i = 0; i < e_info->error_dev_num; i++) {
        if (get_device_error_info(e_info->dev[i], e_info))
            aer_print_error(e_info->dev[i], e_info);
    }
    // The registers are read again because e_info holds only the last device printed. A device
    // whose errors have been cleared meanwhile returns 0 and is skipped.
    for (int i = 0; i < e_info->error_dev_num; i++) {
        if (get_device_error_info(e_info->dev[i], e_info))
            handle_error_source(e_info->dev[i], e_info);
    }
}

// References are dropped whether or not a source was found; with an empty list that does nothing.
static void aer_handle_message(struct pci_dev *port, struct aer_err_info *e_info)
{
    aer_print_port_info(port, e_info);
    if (find_source_device(port, e_info))
        aer_process_err_devices(e_info);
    put_error_devices(e_info);
}

void aer_isr_one_error(struct pcie_device *p_device, struct aer_err_source *e_src)
{
    auto *e_info = (struct aer_err_info *)kzalloc(sizeof(struct aer_err_info), GFP_KERNEL);
    if (!e_info) {
        dev_printk(KERN_DEBUG, &p_device->port->dev,
                   "Can't allocate mem when processing AER errors\n");
        return;
    }
    // A root message may carry a correctable and an uncorrectable error:
    // the correctable one first.
    if (e_src->status & PCI_ERR_ROOT_COR_RCV) {
        // The ID word holds two sources: 0x03000008 gives 0x0008 for the correctable error and
        // 0x0300 for the uncorrectable one. The same e_info serves both in turn.
        e_info->id = ERR_COR_ID(e_src->id);
        e_info->severity = AER_CORRECTABLE;
        e_info->multi_error_valid = !!(e_src->status & PCI_ERR_ROOT_MULTI_COR_RCV);
        aer_handle_message(p_device->port, e_info);
    }
    if (e_src->status & PCI_ERR_ROOT_UNCOR_RCV) {
        e_info->id = ERR_UNCOR_ID(e_src->id);
        e_info->severity = (e_src->status & PCI_ERR_ROOT_FATAL_RCV) ? AER_FATAL : AER_NONFATAL;
        e_info->multi_error_valid = !!(e_src->status & PCI_ERR_ROOT_MULTI_UNCOR_RCV);
        aer_handle_message(p_device->port, e_info);
    }
    kfree(e_info);
}

// Copies the oldest source out under the lock, so its slot may be refilled while the copy is
// processed. Equal indexes mean empty.
static bool get_e_source(struct aer_rpc *rpc, struct aer_err_source *e_src)
{
    spin_guard g(&rpc->e_lock);
    if (rpc->prod_idx == rpc->cons_idx)
        return false;
    *e_src = rpc->e_sources[rpc->cons_idx];
    rpc->cons_idx++;
    if (rpc->cons_idx == AER_ERROR_SOURCES_MAX)
        rpc->cons_idx = 0;
    return true;
}

// Drains the ring in one run, since several interrupts may have queued sources before the work
// item started. The wake-up comes after the ring reads empty, which is the condition aer_remove
// waits for.
void aer_isr(struct work_struct *work)
{
    struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
    struct aer_err_source e_src;
    mutex_lock(&rpc->rpc_mutex);
    while (get_e_source(rpc, &e_src))
        aer_isr_one_error(rpc->rpd, &e_src);
    mutex_unlock(&rpc->rpc_mutex);
    wake_up(&rpc->wait_release);
}

// ---- errors firmware reports ----

#define AER_RECOVER_RING_SIZE 16

// The registers are copied: the firmware's block they come from is
// reused for its next report long before the work item may run.
struct aer_recover_entry {
    u8 bus;
    u8 devfn;
    u16 domain;
    int severity;
    struct aer_capability_regs regs;
};

struct aer_recover_fifo {
    struct aer_recover_entry entries[AER_RECOVER_RING_SIZE];
    // Index of the oldest entry. Together with count it tells a full ring from an empty one, so
    // all 16 slots can be used.
    unsigned int head;
    unsigned int count;
};
struct aer_recover_fifo aer_recover_ring;
// Guards aer_recover_ring.
DEFINE_SPINLOCK(aer_recover_ring_lock);

static void aer_recover_work_func(struct work_struct *work);
DECLARE_WORK(aer_recover_work, aer_recover_work_func);

// The caller's register block is needed only until this returns. The new entry goes behind the
// last one: with head 14 and count 3 the slot is 17 % 16 = 1. When 16 entries are waiting, the
// report is dropped with a message.
void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
                       struct aer_capability_regs *aer_regs)
{
    bool queued = false;
    {
        spin_guard g(&aer_recover_ring_lock);
        if (aer_recover_ring.count < AER_RECOVER_RING_SIZE) {
            struct aer_recover_entry *e =
                &aer_recover_ring.entries[(aer_recover_ring.head + aer_recover_ring.count) %
                                          AER_RECOVER_RING_SIZE];
            e->bus = (u8)bus;
            e->devfn = (u8)devfn;
            e->domain = (u16)domain;
            e->severity = severity;
            memcpy(&e->regs, aer_regs, sizeof(e->regs));
            aer_recover_ring.count++;
            queued = true;
        }
    }
    if (queued)
        schedule_work(&aer_recover_work);
    else
        pr_err("AER recover: Buffer overflow when recovering AER for %04x:%02x:%02x:%x\n",
               domain, bus, PCI_SLOT(devfn), PCI_FUNC(devfn));
}
EXPORT_SYMBOL_GPL(aer_recover_queue);

static bool aer_recover_get(struct aer_recover_entry *entry)
{
    spin_guard g(&aer_recover_ring_lock);
    if (!aer_recover_ring.count)
        return false;
    *entry = aer_recover_ring.entries[aer_recover_ring.head];
    aer_recover_ring.head = (aer_recover_ring.head + 1) % AER_RECOVER_RING_SIZE;
    aer_recover_ring.count--;
    return true;
}

// The ring lock is held only inside aer_recover_get, so printing and recovery run without it and
// new reports can be queued meanwhile. The lookup returns the device with a reference, which keeps
// it alive through recovery and is dropped at the end. An entry whose device is not found is
// skipped, and the loop goes on with the next.
static void aer_recover_work_func(struct work_struct *work)
{
    struct aer_recover_entry entry;
    while (aer_recover_get(&entry)) {
        struct pci_dev *pdev = pci_get_domain_bus_and_slot(entry.domain, entry.bus, entry.devfn);
        if (!pdev) {
            pr_err("AER recover: Can not find pci_dev for %04x:%02x:%02x:%x\n", entry.domain,
                   entry.bus, PCI_SLOT(entry.devfn), PCI_FUNC(entry.devfn));
            continue;
        }
        cper_print_aer(pdev, entry.severity, &entry.regs);
        do_recovery(pdev, entry.severity);
        pci_dev_put(pdev);
    }
}

}  // extern "C"
