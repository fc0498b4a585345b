// The low-power subsystem (LPSS) devices of two Intel chip families: a
// scan handler that maps each device's private register block, fixes up
// the serial ports and makes the platform device, and the latency-
// tolerance (LTR) registers in sysfs of the devices that have them.
// A device that needs a clock gets it below the "clk-lpt" root clock: a
// lookup of the root itself, or a shared fixed-rate clock and its own gate.
#include <tovra/pm_runtime.h>
#include <tovra/clk-provider.h>
#include <tovra/clkdev.h>
#include <acpi/acpi_bus.h>
#include <tovra/acpi_resource.h>
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/notifier.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <x86/io.h>

#define LPSS_CLK_SIZE 0x04
#define LPSS_LTR_SIZE 0x18

// Private registers, from the descriptor's prv_offset.
#define LPSS_GENERAL 0x08
#define LPSS_GENERAL_LTR_MODE_SW (1u << 2)
#define LPSS_GENERAL_UART_RTS_OVRD (1u << 3)
#define LPSS_SW_LTR 0x10
#define LPSS_AUTO_LTR 0x14
#define LPSS_TX_INT 0x20
#define LPSS_TX_INT_MASK (1u << 1)

extern "C" {

struct lpss_shared_clock {
    const char *name;
    unsigned long rate;
    struct clk *clk;
};

struct lpss_private_data;

struct lpss_device_desc {
    bool clk_required;
    const char *clkdev_name;
    bool ltr_required;
    unsigned int prv_offset;
    size_t prv_size_override;
    bool clk_gate;
    struct lpss_shared_clock *shared_clock;
    void (*setup)(struct lpss_private_data *pdata);
};

struct lpss_private_data {
    void __iomem *mmio_base;
    resource_size_t mmio_size;
    struct clk *clk;
    const struct lpss_device_desc *dev_desc;
};

struct platform_device *lpss_clk_dev;

static void lpss_uart_setup(struct lpss_private_data *pdata)
{
    u8 __iomem *prv = (u8 __iomem *)pdata->mmio_base + pdata->dev_desc->prv_offset;
    writel(readl(prv + LPSS_TX_INT) | LPSS_TX_INT_MASK, prv + LPSS_TX_INT);
    writel(readl(prv + LPSS_GENERAL) | LPSS_GENERAL_UART_RTS_OVRD, prv + LPSS_GENERAL);
}

extern const struct lpss_device_desc lpss_dma_desc = {
    .clk_required = true, .clkdev_name = "hclk", .ltr_required = false, .prv_offset = 0,
    .prv_size_override = 0, .clk_gate = false, .shared_clock = nullptr, .setup = nullptr,
};

extern const struct lpss_device_desc lpt_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_gate = true, .shared_clock = nullptr, .setup = nullptr,
};

extern const struct lpss_device_desc lpt_uart_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_gate = true, .shared_clock = nullptr, .setup = lpss_uart_setup,
};

extern const struct lpss_device_desc lpt_sdio_dev_desc = {
    .clk_required = false, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x1000,
    .prv_size_override = 0x1018, .clk_gate = false, .shared_clock = nullptr, .setup = nullptr,
};

struct lpss_shared_clock uart_clock = {"uart_clk", 44236800, nullptr};
struct lpss_shared_clock spi_clock = {"spi_clk", 50000000, nullptr};
struct lpss_shared_clock i2c_clock = {"i2c_clk", 100000000, nullptr};

extern const struct lpss_device_desc byt_uart_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_gate = true, .shared_clock = &uart_clock, .setup = lpss_uart_setup,
};

extern const struct lpss_device_desc byt_spi_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0x400,
    .prv_size_override = 0, .clk_gate = true, .shared_clock = &spi_clock, .setup = nullptr,
};

extern const struct lpss_device_desc byt_sdio_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0,
    .prv_size_override = 0, .clk_gate = false, .shared_clock = nullptr, .setup = nullptr,
};

extern const struct lpss_device_desc byt_i2c_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_gate = false, .shared_clock = &i2c_clock, .setup = nullptr,
};

#define LPSS_ID(id, desc) {id, (unsigned long)&(desc)}
#define LPSS_PLAIN(id) {id, 0}

extern const struct acpi_device_id acpi_lpss_device_ids[] = {
    LPSS_ID("INTL9C60", lpss_dma_desc),
    LPSS_ID("INT33C0", lpt_dev_desc), LPSS_ID("INT33C1", lpt_dev_desc),
    LPSS_ID("INT33C2", lpt_dev_desc), LPSS_ID("INT33C3", lpt_dev_desc),
    LPSS_ID("INT3430", lpt_dev_desc), LPSS_ID("INT3431", lpt_dev_desc),
    LPSS_ID("INT3432", lpt_dev_desc), LPSS_ID("INT3433", lpt_dev_desc),
    LPSS_ID("INT33C4", lpt_uart_dev_desc), LPSS_ID("INT33C5", lpt_uart_dev_desc),
    LPSS_ID("INT3434", lpt_uart_dev_desc), LPSS_ID("INT3435", lpt_uart_dev_desc),
    LPSS_ID("INT33C6", lpt_sdio_dev_desc), LPSS_ID("INT3436", lpt_sdio_dev_desc),
    LPSS_ID("80860F0A", byt_uart_dev_desc),
    LPSS_ID("80860F0E", byt_spi_dev_desc),
    LPSS_ID("80860F14", byt_sdio_dev_desc),
    LPSS_ID("80860F41", byt_i2c_dev_desc),
    LPSS_PLAIN("INT33C7"), LPSS_PLAIN("INT33B2"), LPSS_PLAIN("INT3437"),
    {"", 0},
};

// The root clock's data, or NULL while no clock driver serves "clk-lpt".
static struct lpss_clk_data *lpss_root_clock(void)
{
    if (!lpss_clk_dev) {
        struct platform_device *pd = platform_device_register_simple("clk-lpt", -1, nullptr, 0);
        if (IS_ERR(pd))
            return nullptr;
        lpss_clk_dev = pd;
    }
    return (struct lpss_clk_data *)dev_get_drvdata(&lpss_clk_dev->dev);
}

// 0 when the device has its clock.
static int register_device_clock(struct acpi_device *adev, struct lpss_private_data *pdata)
{
    struct lpss_clk_data *clk_data = lpss_root_clock();
    if (!clk_data)
        return -ENODEV;
    const struct lpss_device_desc *dev_desc = pdata->dev_desc;
    const char *devname = dev_name(&adev->dev);
    if (dev_desc->clkdev_name)
        return clk_register_clkdev(clk_data->clk, dev_desc->clkdev_name, "%s", devname);
    if (!pdata->mmio_base || pdata->mmio_size < dev_desc->prv_offset + LPSS_CLK_SIZE)
        return -ENODATA;
    const char *parent = clk_data->name;
    struct lpss_shared_clock *shared_clock = dev_desc->shared_clock;
    if (shared_clock) {
        struct clk *clk = shared_clock->clk;
        if (!clk) {
            clk = clk_register_fixed_rate(nullptr, shared_clock->name, "lpss_clk", 0,
                                          shared_clock->rate);
            // A failed registration is tried again by the next device.
            if (IS_ERR(clk))
                return (int)PTR_ERR(clk);
            shared_clock->clk = clk;
        }
        parent = shared_clock->name;
        pdata->clk = clk;
    }
    if (dev_desc->clk_gate) {
        struct clk *clk = clk_register_gate(nullptr, devname, parent, 0,
                                            (u8 __iomem *)pdata->mmio_base + dev_desc->prv_offset,
                                            0, 0, nullptr);
        if (IS_ERR(clk))
            return (int)PTR_ERR(clk);
        pdata->clk = clk;
    }
    if (!pdata->clk)
        return -ENODEV;
    return clk_register_clkdev(pdata->clk, nullptr, "%s", devname);
}

// A device that is skipped keeps no mapping.
static void lpss_free(struct lpss_private_data *pdata)
{
    if (pdata->mmio_base)
        iounmap(pdata->mmio_base);
    kfree(pdata);
}

// Only the memory resources: the private block is in the first one.
static int is_memory(struct acpi_resource *res, void *)
{
    struct resource r;
    return !acpi_dev_resource_memory(res, &r);
}

static int acpi_lpss_create_device(struct acpi_device *adev, const struct acpi_device_id *id)
{
    const auto *dev_desc = (const struct lpss_device_desc *)id->driver_data;
    if (!dev_desc)
        return acpi_create_platform_device(adev, id);
    auto *pdata = (struct lpss_private_data *)kzalloc(sizeof(struct lpss_private_data), GFP_KERNEL);
    if (!pdata)
        return -ENOMEM;
    LIST_HEAD(resource_list);
    int ret = acpi_dev_get_resources(adev, &resource_list, is_memory, nullptr);
    if (ret < 0) {
        kfree(pdata);
        return ret;
    }
    struct resource_list_entry *rentry;
    list_for_each_entry(rentry, &resource_list, node) {
        if (resource_type(&rentry->res) == IORESOURCE_MEM) {
            pdata->mmio_size = dev_desc->prv_size_override ? dev_desc->prv_size_override
                                                           : resource_size(&rentry->res);
            pdata->mmio_base = ioremap_nocache(rentry->res.start, (unsigned long)pdata->mmio_size);
            break;
        }
    }
    acpi_dev_free_resource_list(&resource_list);
    pdata->dev_desc = dev_desc;

    if (dev_desc->clk_required && register_device_clock(adev, pdata)) {
        // Skip the device, but continue the namespace scan.
        lpss_free(pdata);
        return 0;
    }
    // The ACPI object's power state may not match the device's.
    if (acpi_device_fix_up_power(adev)) {
        lpss_free(pdata);
        return 0;
    }
    if (dev_desc->setup && pdata->mmio_base)
        dev_desc->setup(pdata);
    adev->driver_data = pdata;
    ret = acpi_create_platform_device(adev, id);
    if (ret > 0)
        return ret;
    adev->driver_data = nullptr;
    lpss_free(pdata);
    return ret;
}

// The register at the private offset `reg` of the device's block, under
// its power lock: -EAGAIN while the device is suspended at run time.
static int lpss_reg_read(struct device *dev, unsigned int reg, u32 *val)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (WARN_ON(!adev))
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    auto *pdata = (struct lpss_private_data *)adev->driver_data;
    int ret = 0;
    if (pm_runtime_suspended(dev))
        ret = -EAGAIN;
    else if (WARN_ON(!pdata || !pdata->mmio_base))
        ret = -ENODEV;
    else
        *val = readl((u8 __iomem *)pdata->mmio_base + pdata->dev_desc->prv_offset + reg);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return ret;
}

static ssize_t lpss_ltr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned int reg = !strcmp(attr->attr.name, "auto_ltr") ? LPSS_AUTO_LTR : LPSS_SW_LTR;
    u32 ltr_value = 0;
    int ret = lpss_reg_read(dev, reg, &ltr_value);
    if (ret)
        return ret;
    return snprintf(buf, PAGE_SIZE, "%08x\n", ltr_value);
}

static ssize_t lpss_ltr_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    u32 ltr_mode = 0;
    int ret = lpss_reg_read(dev, LPSS_GENERAL, &ltr_mode);
    if (ret)
        return ret;
    return snprintf(buf, PAGE_SIZE, "%s\n", ltr_mode & LPSS_GENERAL_LTR_MODE_SW ? "sw" : "auto");
}

static struct device_attribute dev_attr_auto_ltr = __ATTR(auto_ltr, 0400, lpss_ltr_show, nullptr);
static struct device_attribute dev_attr_sw_ltr = __ATTR(sw_ltr, 0400, lpss_ltr_show, nullptr);
static struct device_attribute dev_attr_ltr_mode = __ATTR(ltr_mode, 0400, lpss_ltr_mode_show, nullptr);

static struct attribute *lpss_attrs[] = {
    &dev_attr_auto_ltr.attr,
    &dev_attr_sw_ltr.attr,
    &dev_attr_ltr_mode.attr,
    nullptr,
};

extern const struct attribute_group lpss_attr_group = {
    .name = "lpss_ltr",
    .is_visible = nullptr,
    .attrs = lpss_attrs,
    .bin_attrs = nullptr,
};

static int acpi_lpss_platform_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    auto *pdev = to_platform_device((struct device *)data);
    const struct acpi_device_id *id = acpi_match_device(acpi_lpss_device_ids, &pdev->dev);
    if (!id || !id->driver_data)
        return 0;
    struct acpi_device *adev = ACPI_COMPANION(&pdev->dev);
    if (!adev)
        return 0;
    auto *pdata = (struct lpss_private_data *)adev->driver_data;
    if (!pdata || !pdata->mmio_base || !pdata->dev_desc->ltr_required)
        return 0;
    if (pdata->mmio_size < pdata->dev_desc->prv_offset + LPSS_LTR_SIZE) {
        dev_err(&pdev->dev, "MMIO size insufficient to access LTR\n");
        return 0;
    }
    if (action == BUS_NOTIFY_ADD_DEVICE)
        return sysfs_create_group(&pdev->dev.kobj, &lpss_attr_group);
    if (action == BUS_NOTIFY_DEL_DEVICE)
        sysfs_remove_group(&pdev->dev.kobj, &lpss_attr_group);
    return 0;
}

struct notifier_block acpi_lpss_nb = {
    .notifier_call = acpi_lpss_platform_notify,
    .next = nullptr,
    .priority = 0,
};

struct acpi_scan_handler lpss_handler = {
    .ids = acpi_lpss_device_ids,
    .list_node = {nullptr, nullptr},
    .attach = acpi_lpss_create_device,
    .detach = nullptr,
    .hotplug = {},
};

void __init acpi_lpss_init(void)
{
    if (lpt_clk_init())
        return;
    bus_register_notifier(&platform_bus_type, &acpi_lpss_nb);
    acpi_scan_add_handler(&lpss_handler);
}

}  // extern "C"
