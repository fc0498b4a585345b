// The PnP BIOS protocol: start-up (the search, the node count, one PnP
// device per node), the protocol's get, set and disable through the
// node calls, the "pnpbios=" option and the docking-station watcher.
#include "pnpbios.h"
#include "../base.h"
#include <acpi/acpi.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/freezer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/kthread.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <x86/page.h>
#include <x86/paravirt_types.h>

extern "C" {

// Set by the ACPI protocol's "pnpacpi=off": then this protocol may run.
extern int pnpacpi_disabled;

union pnp_bios_install_struct *pnp_bios_install;
struct pnp_dev_node_info node_info;
int pnpbios_dont_use_current_config;
int pnpbios_disabled;

struct pnp_bios_node *pnpbios_alloc_node(void)
{
    if (node_info.max_node_size < sizeof(struct pnp_bios_node))
        return nullptr;
    return (struct pnp_bios_node *)kzalloc(node_info.max_node_size, GFP_KERNEL);
}

bool pnpbios_node_fits(const struct pnp_bios_node *node)
{
    return node->size >= sizeof(*node) && node->size <= node_info.max_node_size;
}

} // extern "C"

namespace {

bool node_is_dynamic(struct pnp_dev *dev)
{
    return dev->flags & PNPBIOS_DYNAMIC;
}

// The device's node in the current configuration, in a buffer the caller
// frees; NULL with *err set when it cannot be had.
struct pnp_bios_node *current_node(struct pnp_dev *dev, int *err)
{
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node) {
        *err = -ENOMEM;
        return nullptr;
    }
    u8 nodenum = (u8)dev->number;
    if (pnp_bios_get_dev_node(&nodenum, PNPMODE_DYNAMIC, node) || !pnpbios_node_fits(node)) {
        kfree(node);
        *err = -ENODEV;
        return nullptr;
    }
    return node;
}

// The node written back; a status of the firmware becomes -1.
int write_current_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    int ret = pnp_bios_set_dev_node((u8)dev->number, PNPMODE_DYNAMIC, node);
    return ret > 0 ? -1 : ret;
}

int pnpbios_get_resources(struct pnp_dev *dev)
{
    if (!node_is_dynamic(dev))
        return -EPERM;
    int ret = 0;
    struct pnp_bios_node *node = current_node(dev, &ret);
    if (!node)
        return ret;
    pnpbios_read_resources_from_node(dev, node);
    dev->active = pnp_is_active(dev);
    kfree(node);
    return 0;
}

int pnpbios_set_resources(struct pnp_dev *dev)
{
    if (!node_is_dynamic(dev))
        return -EPERM;
    int ret = 0;
    struct pnp_bios_node *node = current_node(dev, &ret);
    if (!node)
        return ret;
    if (pnpbios_write_resources_to_node(dev, node) < 0)
        ret = -EIO;
    else
        ret = write_current_node(dev, node);
    kfree(node);
    return ret;
}

int pnpbios_disable_resources(struct pnp_dev *dev)
{
    if (!node_is_dynamic(dev) || (dev->flags & PNPBIOS_NO_DISABLE))
        return -EPERM;
    int ret = 0;
    struct pnp_bios_node *node = current_node(dev, &ret);
    if (!node)
        return ret;
    if (pnpbios_zero_allocated_stream(node))
        printk(KERN_ERR "PnPBIOS: Resource structure did not contain an end tag.\n");
    ret = write_current_node(dev, node);
    kfree(node);
    return ret;
}

bool device_exists(unsigned int number)
{
    bool found = false;
    spin_lock(&pnp_lock);
    struct pnp_dev *dev;
    list_for_each_entry(dev, &pnpbios_protocol.devices, protocol_list) {
        if (dev->number == number) {
            found = true;
            break;
        }
    }
    spin_unlock(&pnp_lock);
    return found;
}

int insert_device(struct pnp_bios_node *node)
{
    if (device_exists(node->handle))
        return -EEXIST;
    char id[PNP_ID_LEN];
    pnp_eisa_id_to_string(node->eisa_id & PNP_EISA_ID_MASK, id);
    struct pnp_dev *dev = pnp_alloc_dev(&pnpbios_protocol, node->handle, id);
    if (!dev)
        return -ENOMEM;
    if (!pnpbios_node_fits(node) || pnpbios_parse_data_stream(dev, node)) {
        // Never registered: freed by hand.
        pnp_free_ids(dev->id);
        pnp_free_resources(dev);
        pnp_free_options(dev);
        kfree(dev);
        return -EIO;
    }
    dev->active = pnp_is_active(dev);
    dev->flags = node->flags;
    if (!(dev->flags & PNPBIOS_NO_CONFIG))
        dev->capabilities |= PNP_CONFIGURABLE;
    if (!(dev->flags & PNPBIOS_NO_DISABLE) && (dev->flags & PNPBIOS_DYNAMIC))
        dev->capabilities |= PNP_DISABLE;
    dev->capabilities |= PNP_READ;
    if (dev->flags & PNPBIOS_DYNAMIC)
        dev->capabilities |= PNP_WRITE;
    if (dev->flags & PNPBIOS_REMOVABLE)
        dev->capabilities |= PNP_REMOVABLE;
    if (!dev->active)
        pnp_free_resources(dev);
    if (int err = pnp_add_device(dev); err) {
        put_device(&dev->dev);
        return err;
    }
    pnpbios_interface_attach_device(node);
    return 0;
}

void build_devlist()
{
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return;
    unsigned int nodes_got = 0, devs = 0;
    u8 nodenum = 0;
    for (;;) {
        u8 thisnodenum = nodenum;
        int status = pnp_bios_get_dev_node(&nodenum,
                                           pnpbios_dont_use_current_config ? PNPMODE_STATIC
                                                                           : PNPMODE_DYNAMIC,
                                           node);
        if (status)
            break;
        nodes_got++;
        if (insert_device(node) == 0)
            devs++;
        if (nodenum <= thisnodenum) {
            printk(KERN_ERR "PnPBIOS: build_devlist: Node number 0x%x is out of sequence "
                            "following node 0x%x. Aborting.\n",
                   (unsigned int)nodenum, (unsigned int)thisnodenum);
            break;
        }
        if (nodenum == 0xff)
            break;
    }
    kfree(node);
    printk(KERN_INFO "PnPBIOS: %i node%s reported by PnP BIOS; %i recorded by driver\n",
           nodes_got, nodes_got != 1 ? "s" : "", devs);
}

int __init exploding_pnp_bios(const struct dmi_system_id *d)
{
    printk(KERN_WARNING "%s detected. Disabling PnPBIOS\n", d->ident);
    return 0;
}

const struct dmi_system_id pnpbios_dmi_table[] __initconst = {
    {
        .callback = exploding_pnp_bios,
        .ident = "Higraded P14H",
        .matches = {
            DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc."),
            DMI_MATCH(DMI_BIOS_VERSION, "07.00T"),
            DMI_MATCH(DMI_SYS_VENDOR, "Higraded"),
            DMI_MATCH(DMI_PRODUCT_NAME, "P14H"),
        },
    },
    {
        .callback = exploding_pnp_bios,
        .ident = "ASUS P4P800",
        .matches = {
            DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer Inc."),
            DMI_MATCH(DMI_BOARD_NAME, "P4P800"),
        },
    },
    {},
};

} // namespace

extern "C" {

struct pnp_protocol pnpbios_protocol = {
    .name = "Plug and Play BIOS",
    .get = pnpbios_get_resources,
    .set = pnpbios_set_resources,
    .disable = pnpbios_disable_resources,
};

int pnpbios_probe_system(union pnp_bios_install_struct *header)
{
    pnp_bios_install = header;
    pnpbios_calls_init(header);
    int ret = pnp_bios_dev_node_info(&node_info);
    if (ret) {
        printk(KERN_ERR "PnPBIOS: Unable to get node info.  Aborting.\n");
        return ret;
    }
    ret = pnp_register_protocol(&pnpbios_protocol);
    if (ret) {
        printk(KERN_ERR "PnPBIOS: Unable to register driver.  Aborting.\n");
        return ret;
    }
    if (pnpbios_proc_init())
        printk(KERN_ERR "PnPBIOS: Failed to create proc interface.\n");
    build_devlist();
    pnp_platform_devices = 1;
    return 0;
}

int pnpbios_refusal(bool known_bad_board)
{
    // A paravirtualised kernel's descriptor tables and low memory are not
    // the machine's: the firmware cannot be called from there.
    if (pnpbios_disabled || known_bad_board || pv_info.paravirt_enabled) {
        printk(KERN_INFO "PnPBIOS: Disabled\n");
        return -ENODEV;
    }
    if (!acpi_disabled && !pnpacpi_disabled) {
        pnpbios_disabled = 1;
        printk(KERN_INFO "PnPBIOS: Disabled by ACPI PNP\n");
        return -ENODEV;
    }
    return 0;
}

static int __init pnpbios_init(void)
{
    if (int ret = pnpbios_refusal(!pnpbios_disabled && dmi_check_system(pnpbios_dmi_table)))
        return ret;
    printk(KERN_INFO "PnPBIOS: Scanning system for PnP BIOS support...\n");
    union pnp_bios_install_struct *header = pnpbios_find_install(
        (unsigned long)__va(0xf0000UL), (unsigned long)__va(0x100000UL));
    if (!header) {
        printk(KERN_INFO "PnPBIOS: PnP BIOS support was not detected.\n");
        return -ENODEV;
    }
    return pnpbios_probe_system(header);
}
fs_initcall(pnpbios_init);

} // extern "C"

namespace {

// The dock's state as last seen: -1 unknown, 0 undocked, 1 docked.
int docked = -1;

bool pnp_dock_event(int dock, const struct pnp_docking_station_info *info)
{
    static const char *const path = "/sbin/pnpbios";
    char *argv[3] = { const_cast<char *>(path), const_cast<char *>("dock"), nullptr };
    auto *envp = (char **)kcalloc(20, sizeof(char *), GFP_KERNEL);
    auto *buf = (char *)kmalloc(256, GFP_KERNEL);
    if (!envp || !buf) {
        kfree(buf);
        kfree(envp);
        return false;
    }
    int i = 0;
    char *scratch = buf;
    envp[i++] = const_cast<char *>("HOME=/");
    envp[i++] = const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    envp[i++] = scratch;
    scratch += sprintf(scratch, "ACTION=%s", dock ? "add" : "remove") + 1;
    envp[i++] = scratch;
    sprintf(scratch, "DOCK=%x/%x/%x", info->location_id, info->serial, info->capabilities);
    envp[i] = nullptr;
    call_usermodehelper(path, argv, envp, UMH_WAIT_EXEC);
    kfree(buf);
    kfree(envp);
    return true;
}

int pnp_dock_thread(void *unused)
{
    set_freezable();
    while (!kthread_should_stop()) {
        msleep_interruptible(2000);
        if (try_to_freeze())
            continue;
        struct pnp_docking_station_info info = {};
        int status = pnp_bios_dock_station_info(&info);
        int d;
        if (status == PNP_FUNCTION_NOT_SUPPORTED)
            break;
        if (status == PNP_SYSTEM_NOT_DOCKED) {
            d = 0;
        } else if (status == PNP_SUCCESS) {
            d = 1;
        } else {
            pnpbios_print_status("pnp_dock_thread", (u16)status);
            continue;
        }
        if (d != docked && pnp_dock_event(d, &info))
            docked = d;
    }
    return 0;
}

} // namespace

extern "C" {

static int __init pnpbios_thread_init(void)
{
    if (pnpbios_disabled || !pnp_bios_present())
        return 0;
    struct task_struct *task = kthread_run(pnp_dock_thread, nullptr, "kpnpbiosd");
    return IS_ERR(task) ? PTR_ERR(task) : 0;
}
device_initcall(pnpbios_thread_init);

} // extern "C"

namespace {

// Words end at a comma; spaces, tabs and more commas after it are skipped.
int __init pnpbios_setup(char *str)
{
    while (str && *str) {
        if (strncmp(str, "off", 3) == 0)
            pnpbios_disabled = 1;
        if (strncmp(str, "on", 2) == 0)
            pnpbios_disabled = 0;
        int invert = strncmp(str, "no-", 3) == 0;
        if (invert)
            str += 3;
        if (strncmp(str, "curr", 4) == 0)
            pnpbios_dont_use_current_config = invert;
        str = strchr(str, ',');
        if (str)
            str += strspn(str, ", \t");
    }
    return 1;
}
__setup("pnpbios=", pnpbios_setup);

} // namespace
