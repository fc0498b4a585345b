// SPI core: the bus "spi" and the class "spi_master", devices from board
// tables, message validation, and each queued master's message pump (a
// kthread worker) that runs the transfers with chip-select handling.
#include <tovra/spi/spi.h>
#include <acpi/acpi_bus.h>
#include <tovra/acpi_resource.h>
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gpio.h>
#include <tovra/init.h>
#include <tovra/kthread.h>
#include <tovra/pm.h>
#include <tovra/pm_runtime.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <x86/page.h>
#include <trace/events/spi.h>

extern "C" {

// One board table entry, kept for as long as the system runs. The list links these structures
// themselves, so a master registered later can still get its devices from board_info.
struct boardinfo {
    struct list_head list;
    struct spi_board_info board_info;
};

LIST_HEAD(board_list);
LIST_HEAD(spi_master_list);
// Guards both lists above. Whichever of a board entry and its master arrives second finds the
// other under this lock, so the pair is matched once, in either order.
DEFINE_MUTEX(board_lock);
// Makes the check for a taken chip select and the device_add that follows one step in
// spi_add_device.
static DEFINE_MUTEX(spi_add_lock);
// Counts down from the top of the s16 range. The first master without a number of its own becomes
// bus 32766 and the next 32765, which keeps them away from the low numbers that boards fix.
static atomic_t dyn_bus_id = ATOMIC_INIT(S16_MAX);

#define SPI_BUFSIZ 64u
// Shared bounce buffer of spi_write_then_read, allocated once in spi_init and used under buf_lock.
static u8 *buf;
static DEFINE_MUTEX(buf_lock);

// --- the bus ---

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *out)
{
    int len = acpi_device_modalias(dev, out, (int)PAGE_SIZE - 1);
    // -ENODEV means the device has no ACPI identity, and the plain SPI name is used instead. Any
    // other result, a length or an error, is final.
    if (len != -ENODEV)
        return len;
    return sprintf(out, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}
static DEVICE_ATTR_RO(modalias);

static struct attribute *spi_dev_attrs[] = {
    &dev_attr_modalias.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(spi_dev);

// The table ends at an entry with an empty name, and a null table counts as empty. Names must
// match exactly, case included.
static const struct spi_device_id *spi_match_id(const struct spi_device_id *id,
                                                const struct spi_device *sdev)
{
    for (; id && id->name[0]; id++)
        if (!strcmp(sdev->modalias, id->name))
            return id;
    return nullptr;
}

// Gives a driver the table entry its device matched, so it can read that entry's data. The result
// is null for an unbound device and also for one bound by ACPI or by driver name without a fitting
// entry.
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
    if (!sdev->dev.driver)
        return nullptr;
    return spi_match_id(to_spi_driver(sdev->dev.driver)->id_table, sdev);
}
EXPORT_SYMBOL_GPL(spi_get_device_id);

// Tries ACPI first, then the id table, then the driver's name. A driver that has an id table is
// not matched by name, so its own name must be in the table if devices use it as their modalias.
static int spi_match_device(struct device *dev, struct device_driver *drv)
{
    const struct spi_device *spi = to_spi_device(dev);
    const struct spi_driver *sdrv = to_spi_driver(drv);
    if (acpi_driver_match_device(dev, drv))
        return 1;
    if (sdrv->id_table)
        return !!spi_match_id(sdrv->id_table, spi);
    return strcmp(spi->modalias, drv->name) == 0;
}

// Chooses between the ACPI and the SPI alias the same way as modalias_show, so that the event and
// the sysfs file name the same module.
static int spi_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    int rc = acpi_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

// Used for drivers without dev_pm_ops. An unbound device, or a driver without the hook, counts as
// suspended and does not hold up the system's sleep.
static int spi_legacy_suspend(struct device *dev, pm_message_t message)
{
    struct spi_driver *drv = to_spi_driver(dev->driver);
    if (drv && drv->suspend)
        return drv->suspend(to_spi_device(dev), message);
    dev_dbg(dev, "... can't suspend\n");
    return 0;
}

static int spi_legacy_resume(struct device *dev)
{
    struct spi_driver *drv = to_spi_driver(dev->driver);
    if (drv && drv->resume)
        return drv->resume(to_spi_device(dev));
    dev_dbg(dev, "... can't resume\n");
    return 0;
}

// Decides which of the two power management styles a device gets. A driver with dev_pm_ops has its
// old suspend and resume hooks ignored, so both are not run for one event.
static bool spi_driver_has_pm(struct device *dev)
{
    return dev->driver && dev->driver->pm;
}

static int spi_pm_suspend(struct device *dev)
{
    return spi_driver_has_pm(dev) ? pm_generic_suspend(dev) : spi_legacy_suspend(dev, PMSG_SUSPEND);
}

static int spi_pm_resume(struct device *dev)
{
    return spi_driver_has_pm(dev) ? pm_generic_resume(dev) : spi_legacy_resume(dev);
}

static int spi_pm_freeze(struct device *dev)
{
    // The old hook serves suspend, freeze and poweroff alike and can tell them apart by the
    // message passed to it.
    return spi_driver_has_pm(dev) ? pm_generic_freeze(dev) : spi_legacy_suspend(dev, PMSG_FREEZE);
}

static int spi_pm_thaw(struct device *dev)
{
    return spi_driver_has_pm(dev) ? pm_generic_thaw(dev) : spi_legacy_resume(dev);
}

static int spi_pm_poweroff(struct device *dev)
{
    return spi_driver_has_pm(dev) ? pm_generic_poweroff(dev)
                                  : spi_legacy_suspend(dev, PMSG_HIBERNATE);
}

static int spi_pm_restore(struct device *dev)
{
    return spi_driver_has_pm(dev) ? pm_generic_restore(dev) : spi_legacy_resume(dev);
}

extern const struct dev_pm_ops spi_pm = {
    .suspend = spi_pm_suspend,
    .resume = spi_pm_resume,
    .freeze = spi_pm_freeze,
    .thaw = spi_pm_thaw,
    .poweroff = spi_pm_poweroff,
    .restore = spi_pm_restore,
};

struct bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
    .pm = &spi_pm,
};
EXPORT_SYMBOL_GPL(spi_bus_type);

static int spi_drv_probe(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    // The power domain is attached before the driver's probe, which may already talk to the
    // device, and is detached again if that probe fails.
    acpi_dev_pm_attach(dev, true);
    int ret = sdrv->probe(to_spi_device(dev));
    if (ret)
        acpi_dev_pm_detach(dev, true);
    return ret;
}

static int spi_drv_remove(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    int ret = sdrv->remove(to_spi_device(dev));
    // Detached after the driver's remove, which may still need the device powered, and whatever
    // remove returned.
    acpi_dev_pm_detach(dev, true);
    return ret;
}

static void spi_drv_shutdown(struct device *dev)
{
    to_spi_driver(dev->driver)->shutdown(to_spi_device(dev));
}

// Puts the typed wrappers in place just for the hooks the driver has. The wrappers call their hook
// without a null test, so they must not be installed for a missing one. The hooks have to be set
// before this call.
int spi_register_driver(struct spi_driver *sdrv)
{
    sdrv->driver.bus = &spi_bus_type;
    if (sdrv->probe)
        sdrv->driver.probe = spi_drv_probe;
    if (sdrv->remove)
        sdrv->driver.remove = spi_drv_remove;
    if (sdrv->shutdown)
        sdrv->driver.shutdown = spi_drv_shutdown;
    return driver_register(&sdrv->driver);
}
EXPORT_SYMBOL_GPL(spi_register_driver);

// --- devices ---

static void spidev_release(struct device *dev)
{
    struct spi_device *spi = to_spi_device(dev);
    if (spi->master->cleanup)
        spi->master->cleanup(spi);
    spi_master_put(spi->master);
    kfree(spi);
}

// The new device holds a reference on its master until spidev_release. It is initialized but not
// yet added, so a caller that gives up must use spi_dev_put rather than kfree, or the master's
// reference is lost.
struct spi_device *spi_alloc_device(struct spi_master *master)
{
    if (!spi_master_get(master))
        return nullptr;
    auto *spi = (struct spi_device *)kzalloc(sizeof(struct spi_device), GFP_KERNEL);
    if (!spi) {
        dev_err(&master->dev, "cannot alloc spi_device\n");
        spi_master_put(master);
        return nullptr;
    }
    spi->master = master;
    spi->dev.parent = &master->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    // Zero is a valid GPIO number to spi_set_cs, so the zeroed field has to be made negative to
    // mean that there is no GPIO.
    spi->cs_gpio = -ENOENT;
    device_initialize(&spi->dev);
    return spi;
}
EXPORT_SYMBOL_GPL(spi_alloc_device);

// Called for each device on the bus. A nonzero result ends the walk, so the first other device
// with the same master and chip select makes the add fail with -EBUSY.
static int spi_dev_check(struct device *dev, void *data)
{
    struct spi_device *spi = to_spi_device(dev);
    struct spi_device *new_spi = (struct spi_device *)data;
    if (spi != new_spi && spi->master == new_spi->master &&
        spi->chip_select == new_spi->chip_select)
        return -EBUSY;
    return 0;
}

// Names the device, checks that its chip select is free, sets it up and makes it visible. On
// failure the caller still owns the reference and has to drop it.
int spi_add_device(struct spi_device *spi)
{
    struct spi_master *master = spi->master;
    struct device *dev = master->dev.parent;
    // Chip selects run from 0 to num_chipselect - 1. The check comes first because the number is
    // later used as an index into cs_gpios.
    if (spi->chip_select >= master->num_chipselect) {
        dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
        return -EINVAL;
    }
    struct acpi_device *adev = ACPI_COMPANION(&spi->dev);
    // A device described by ACPI is named after its ACPI node. Others get bus and chip select, for
    // example spi0.1 for chip select 1 on bus 0.
    int status = adev ? dev_set_name(&spi->dev, "spi-%s", dev_name(&adev->dev))
                      : dev_set_name(&spi->dev, "%s.%u", dev_name(&master->dev),
                                     spi->chip_select);
    if (status)
        return status;

    // Held to the end of the function. Without it two devices for one chip select could both pass
    // the check before either was on the bus.
    mutex_guard g(&spi_add_lock);
    status = bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check);
    if (status) {
        dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
        return status;
    }
    if (master->cs_gpios)
        spi->cs_gpio = master->cs_gpios[spi->chip_select];
    // Has to come before device_add, which may bind a driver at once. The driver's probe then
    // finds the mode and word size already settled.
    status = spi_setup(spi);
    if (status < 0) {
        dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        return status;
    }
    status = device_add(&spi->dev);
    if (status < 0)
        dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
    else
        dev_dbg(dev, "registered child %s\n", dev_name(&spi->dev));
    return status;
}
EXPORT_SYMBOL_GPL(spi_add_device);

// Builds a device from a board entry and adds it. The caller gets null on any failure, and the
// reason is not passed on.
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip)
{
    struct spi_device *proxy = spi_alloc_device(master);
    if (!proxy)
        return nullptr;
    WARN_ON(strnlen(chip->modalias, sizeof(chip->modalias)) >= sizeof(proxy->modalias));
    proxy->chip_select = (u8)chip->chip_select;
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    strlcpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
    proxy->dev.platform_data = (void *)chip->platform_data;
    proxy->controller_data = chip->controller_data;
    proxy->controller_state = nullptr;
    // A chip select past the 8 bits would alias another device's.
    int status = chip->chip_select > U8_MAX ? -EINVAL : spi_add_device(proxy);
    if (status < 0) {
        // Dropping the reference runs spidev_release, which frees the device and gives back its
        // hold on the master.
        spi_dev_put(proxy);
        return nullptr;
    }
    return proxy;
}
EXPORT_SYMBOL_GPL(spi_new_device);

static void spi_match_master_to_boardinfo(struct spi_master *master, struct spi_board_info *bi)
{
    lockdep_assert_held(&board_lock);
    // Bus numbers are compared as s16. A board entry for bus 40000 turns into -25536 and fits no
    // registered master, as those have numbers from 0 up.
    if (master->bus_num != (s16)bi->bus_num)
        return;
    if (!spi_new_device(master, bi))
        dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
}

// Copies the n entries, so the caller's table may be discarded afterwards. Each copy is offered to
// the masters already registered, and later masters find it on board_list. A device that cannot be
// created is logged and does not fail the call.
int spi_register_board_info(struct spi_board_info const *info, unsigned int n)
{
    if (!n)
        return 0;
    auto *bi = (struct boardinfo *)kcalloc(n, sizeof(struct boardinfo), GFP_KERNEL);
    if (!bi)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++, bi++, info++) {
        bi->board_info = *info;
        // Taken anew for each entry and released at the end of each pass.
        mutex_guard g(&board_lock);
        list_add_tail(&bi->list, &board_list);
        struct spi_master *master;
        list_for_each_entry(master, &spi_master_list, list)
            spi_match_master_to_boardinfo(master, &bi->board_info);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(spi_register_board_info);

// Checks the device's mode against what the master can do, fills in the default word size and
// calls the driver's setup. It may be called again by a driver that has changed mode, speed or
// word size.
int spi_setup(struct spi_device *spi)
{
    const u16 two_four_tx = SPI_TX_TWO_LINES | SPI_TX_FOUR_LINES;
    const u16 two_four_rx = SPI_RX_TWO_LINES | SPI_RX_FOUR_LINES;
    if ((spi->mode & two_four_tx) == two_four_tx || (spi->mode & two_four_rx) == two_four_rx) {
        dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
        return -EINVAL;
    }
    // With three wires one data line serves both directions, so there are no lines for dual or
    // quad transfers.
    if ((spi->mode & SPI_THREE_WIRE) && (spi->mode & (two_four_tx | two_four_rx)))
        return -EINVAL;
    unsigned int bad_bits = spi->mode & ~spi->master->mode_bits;
    // Missing dual or quad support is not fatal, as the device can still be driven over one line.
    // The bits are cleared from the mode, and __spi_validate then refuses transfers that ask for
    // the extra lanes. Other unsupported bits, such as a clock phase the master lacks, would
    // garble the data and are an error.
    const unsigned int ugly_bits = bad_bits & (two_four_tx | two_four_rx);
    if (ugly_bits) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
        spi->mode &= (u16)~ugly_bits;
        bad_bits &= ~ugly_bits;
    }
    if (bad_bits) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
        return -EINVAL;
    }
    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    int status = 0;
    if (spi->master->setup)
        status = spi->master->setup(spi);
    dev_dbg(&spi->dev, "setup mode %d, %s%s%s%s%u bits/w, %u Hz max --> %d\n",
            (int)(spi->mode & (SPI_CLOCK_PHASE | SPI_CLOCK_POLARITY)),
            (spi->mode & SPI_CHIPSELECT_HIGH) ? "cs_high, " : "",
            (spi->mode & SPI_LEAST_BIT_FIRST) ? "lsb, " : "",
            (spi->mode & SPI_THREE_WIRE) ? "3wire, " : "",
            (spi->mode & SPI_LOOPBACK) ? "loopback, " : "", spi->bits_per_word,
            spi->max_speed_hz, status);
    return status;
}
EXPORT_SYMBOL_GPL(spi_setup);

// --- the message pump ---

static void spi_set_cs(struct spi_device *spi, bool enable)
{
    if (spi->mode & SPI_CHIPSELECT_HIGH)
        enable = !enable;
    if (spi->cs_gpio >= 0)
        gpio_set_value((unsigned)spi->cs_gpio, !enable);
    else if (spi->master->set_cs)
        spi->master->set_cs(spi, !enable);
}

// Default transfer_one_message for masters that supply transfer_one. It selects the device, runs
// the transfers in order, sleeping for those that finish later, and finalizes the message itself.
// The message must not be touched after that, as its owner may have reused or freed it.
static int spi_transfer_one_message(struct spi_master *master, struct spi_message *msg)
{
    bool keep_cs = false;
    int ret = 0;
    spi_set_cs(msg->spi, true);
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        trace_spi_transfer_start(msg, xfer);
        // Reset before the transfer starts. Done afterwards, it could wipe out a completion that
        // an interrupt had already signalled, and the wait below would not end.
        reinit_completion(&master->xfer_completion);
        ret = master->transfer_one(master, msg->spi, xfer);
        if (ret < 0) {
            dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
            break;
        }
        // The driver returns a negative error, 0 for a transfer already finished, or a positive
        // value for one still running that it will end with spi_finalize_current_transfer.
        if (ret > 0) {
            ret = 0;
            wait_for_completion(&master->xfer_completion);
        }
        trace_spi_transfer_stop(msg, xfer);
        // The driver may have set an error on the message while the transfer ran. The remaining
        // transfers are then dropped and that status is kept.
        if (msg->status != -EINPROGRESS)
            break;
        if (xfer->delay_usecs)
            udelay(xfer->delay_usecs);
        // Between two transfers cs_change means a short deselect of 10 microseconds. On the last
        // transfer it means the opposite: the device stays selected after the message ends.
        if (xfer->cs_change) {
            if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
                keep_cs = true;
            } else {
                spi_set_cs(msg->spi, false);
                udelay(10);
                spi_set_cs(msg->spi, true);
            }
        }
        // Counted after the checks above, so actual_length covers the transfers that went through.
        // If the second of two 4-byte transfers fails, it is 4.
        msg->actual_length += xfer->len;
    }
    // An error deselects the device even if cs_change asked to keep it selected.
    if (ret != 0 || !keep_cs)
        spi_set_cs(msg->spi, false);
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
    spi_finalize_current_message(master);
    return ret;
}

// Called by a master's driver when a transfer for which transfer_one returned a positive value has
// ended. It wakes the pump thread waiting in spi_transfer_one_message.
void spi_finalize_current_transfer(struct spi_master *master)
{
    complete(&master->xfer_completion);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_transfer);

// A message the pump could not even start ends with `status`.
static void spi_fail_current_message(struct spi_master *master, int status)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    // Marking the master idle makes the next pump run see was_busy as false and try the power-up
    // and preparation again for the next message. It must be done before finalizing, which queues
    // that run.
    master->busy = false;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    master->cur_msg->status = status;
    spi_finalize_current_message(master);
}

// Runs in the master's worker thread and handles one message per run, or shuts the hardware down
// when there is nothing to do. Finalizing a message queues the next run, so the chain goes on
// until a run finds the queue empty and puts the master to rest.
static void spi_pump_messages(struct kthread_work *work)
{
    struct spi_master *master = container_of(work, struct spi_master, pump_messages);
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    // A message still running (the driver finalises it later) keeps the
    // hardware prepared however empty the queue is.
    if (master->cur_msg) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return;
    }
    // A stopped master takes this way even with messages still queued, so none is started after
    // running is cleared.
    if (list_empty(&master->queue) || !master->running) {
        if (!master->busy) {
            spin_unlock_irqrestore(&master->queue_lock, flags);
            return;
        }
        // The busy mark stands for powered and prepared hardware. The first run that finds no work
        // clears it and undoes the preparation; later ones return early above, so the power
        // reference is put once for each time it was taken.
        master->busy = false;
        spin_unlock_irqrestore(&master->queue_lock, flags);
        trace_spi_master_idle(master);
        if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
            dev_err(&master->dev, "failed to unprepare transfer hardware\n");
        if (master->auto_runtime_pm) {
            pm_runtime_mark_last_busy(master->dev.parent);
            pm_runtime_put_autosuspend(master->dev.parent);
        }
        return;
    }
    // The message leaves the queue and the master becomes busy under one lock. spi_stop_queue
    // therefore cannot see an empty queue and an idle master while a message is about to start.
    master->cur_msg = list_first_entry(&master->queue, struct spi_message, queue);
    list_del_init(&master->cur_msg->queue);
    const bool was_busy = master->busy;
    master->busy = true;
    spin_unlock_irqrestore(&master->queue_lock, flags);

    if (!was_busy)
        trace_spi_master_busy(master);
    int ret;
    // Power and preparation are needed on the step from idle to busy. Messages that follow
    // directly find the master still busy and skip both.
    if (!was_busy && master->auto_runtime_pm) {
        ret = pm_runtime_get_sync(master->dev.parent);
        if (ret < 0) {
            dev_err(&master->dev, "Failed to power device: %d\n", ret);
            // The failed get still counted a use.
            pm_runtime_put_noidle(master->dev.parent);
            spi_fail_current_message(master, ret);
            return;
        }
    }
    if (!was_busy && master->prepare_transfer_hardware) {
        ret = master->prepare_transfer_hardware(master);
        if (ret) {
            dev_err(&master->dev, "failed to prepare transfer hardware\n");
            // Balances the pm_runtime_get_sync above, since the master returns to idle and the
            // idle branch will not put it.
            if (master->auto_runtime_pm)
                pm_runtime_put(master->dev.parent);
            spi_fail_current_message(master, ret);
            return;
        }
    }
    if (master->prepare_message) {
        ret = master->prepare_message(master, master->cur_msg);
        if (ret) {
            dev_err(&master->dev, "failed to prepare message: %d\n", ret);
            // Unlike the two failures above, busy stays set here: the hardware is powered and
            // prepared, and a later run either uses it for the next message or shuts it down.
            master->cur_msg->status = ret;
            spi_finalize_current_message(master);
            return;
        }
        // Tells spi_finalize_current_message that unprepare_message is owed for this message. It
        // is not set when prepare_message failed or does not exist.
        master->cur_msg_prepared = true;
    }
    trace_spi_message_start(master->cur_msg);
    // This function has to see to it that spi_finalize_current_message is called, now or later.
    // Until then cur_msg stays set and the pump starts nothing else.
    ret = master->transfer_one_message(master, master->cur_msg);
    if (ret)
        dev_err(&master->dev, "failed to transfer one message from queue\n");
}

// Lets a driver look at the next message without taking it off the queue. The result is null when
// the queue is empty.
struct spi_message *spi_get_next_queued_message(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    struct spi_message *next =
        list_empty(&master->queue) ? nullptr
                                   : list_first_entry(&master->queue, struct spi_message, queue);
    spin_unlock_irqrestore(&master->queue_lock, flags);
    return next;
}
EXPORT_SYMBOL_GPL(spi_get_next_queued_message);

// Ends the running message: frees the slot for the next one, undoes prepare_message and tells the
// owner. The status must be set before the call, because the owner reads it in its callback.
void spi_finalize_current_message(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    struct spi_message *mesg = master->cur_msg;
    // Taken here: once the pump may run, the next message owns the mark.
    const bool prepared = master->cur_msg_prepared;
    master->cur_msg_prepared = false;
    master->cur_msg = nullptr;
    // Queued for every finished message, even with an empty queue, since that run is the one that
    // idles the hardware. It also lets spi_queued_transfer leave out the wake-up while the master
    // is busy.
    queue_kthread_work(&master->kworker, &master->pump_messages);
    spin_unlock_irqrestore(&master->queue_lock, flags);
    if (!mesg)
        return;
    if (prepared && master->unprepare_message) {
        int ret = master->unprepare_message(master, mesg);
        if (ret)
            dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
    }
    mesg->state = nullptr;
    trace_spi_message_done(mesg);
    // The last use of the message. In spi_write_then_read, for instance, it lives on the stack of
    // the waiting caller and is gone soon after this call.
    if (mesg->complete)
        mesg->complete(mesg->context);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_message);

// Creates the worker thread but leaves the queue stopped. The work item can be set up after the
// thread has started because nothing is queued to it before spi_start_queue.
static int spi_init_queue(struct spi_master *master)
{
    master->running = false;
    master->busy = false;
    init_kthread_worker(&master->kworker);
    master->kworker_task =
        kthread_run(kthread_worker_fn, &master->kworker, "%s", dev_name(&master->dev));
    if (IS_ERR(master->kworker_task)) {
        dev_err(&master->dev, "failed to create message pump task\n");
        master->kworker_task = nullptr;
        return -ENOMEM;
    }
    init_kthread_work(&master->pump_messages, spi_pump_messages);
    if (master->rt) {
        struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
        dev_info(&master->dev, "will run message pump with realtime priority\n");
        sched_setscheduler(master->kworker_task, SCHED_FIFO, &param);
    }
    return 0;
}

// Used at registration and on resume. A queue that is already running or still busy is refused
// with -EBUSY. The pump is kicked once, so messages left on the queue get started.
static int spi_start_queue(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    if (master->running || master->busy) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return -EBUSY;
    }
    master->running = true;
    master->cur_msg = nullptr;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    queue_kthread_work(&master->kworker, &master->pump_messages);
    return 0;
}

static int spi_stop_queue(struct spi_master *master)
{
    unsigned long flags;
    // At 10 ms for each round this waits up to about 5 seconds for the queue to drain.
    unsigned int limit = 500;
    spin_lock_irqsave(&master->queue_lock, flags);
    // New messages may still come; the queue is only stopped once the pump
    // drained it and idled.
    while ((!list_empty(&master->queue) || master->busy) && limit--) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        msleep(10);
        spin_lock_irqsave(&master->queue_lock, flags);
    }
    int ret = 0;
    if (!list_empty(&master->queue) || master->busy)
        ret = -EBUSY;
    else
        master->running = false;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    if (ret)
        dev_warn(&master->dev, "could not stop message queue\n");
    return ret;
}

// Messages the pump will never start end with `status`.
static void spi_fail_queued_messages(struct spi_master *master, int status)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    while (!list_empty(&master->queue)) {
        struct spi_message *msg = list_first_entry(&master->queue, struct spi_message, queue);
        list_del_init(&msg->queue);
        // The lock is dropped around the callback, which may submit another message and would
        // otherwise deadlock on it. As running is false by now, such a message is refused and the
        // loop comes to an end.
        spin_unlock_irqrestore(&master->queue_lock, flags);
        msg->status = status;
        msg->state = nullptr;
        if (msg->complete)
            msg->complete(msg->context);
        spin_lock_irqsave(&master->queue_lock, flags);
    }
    spin_unlock_irqrestore(&master->queue_lock, flags);
}

// The pump thread and its work live in the master: however busy the queue
// still is, they go before the master can. A queue that would not stop in
// time refuses new messages, lets the running one end, and fails the rest.
static int spi_destroy_queue(struct spi_master *master)
{
    int ret = spi_stop_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem destroying queue\n");
        unsigned long flags;
        spin_lock_irqsave(&master->queue_lock, flags);
        master->running = false;
        spin_unlock_irqrestore(&master->queue_lock, flags);
    }
    // Lets the pump runs already queued finish before the thread is stopped. The messages still
    // waiting are failed after that, when the pump can no longer take one from the list.
    flush_kthread_worker(&master->kworker);
    kthread_stop(master->kworker_task);
    master->kworker_task = nullptr;
    spi_fail_queued_messages(master, -ESHUTDOWN);
    return ret;
}

// The transfer hook of queued masters. It is called with bus_lock_spinlock held and interrupts
// off, so it must not sleep; it just appends the message and wakes the pump.
static int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg)
{
    struct spi_master *master = spi->master;
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    if (!master->running) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return -ESHUTDOWN;
    }
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &master->queue);
    // A busy master needs no wake-up, as the end of its current message queues the pump anyway.
    if (!master->busy)
        queue_kthread_work(&master->kworker, &master->pump_messages);
    spin_unlock_irqrestore(&master->queue_lock, flags);
    return 0;
}

// Sets up the pump for a master that has no transfer hook of its own. A driver's
// transfer_one_message is kept; otherwise the generic loop is used, and the driver must then
// supply transfer_one.
static int spi_master_initialize_queue(struct spi_master *master)
{
    master->queued = true;
    master->transfer = spi_queued_transfer;
    if (!master->transfer_one_message)
        master->transfer_one_message = spi_transfer_one_message;
    int ret = spi_init_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem initializing queue\n");
        master->queued = false;
        return ret;
    }
    ret = spi_start_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem starting queue\n");
        // The thread already exists at this point and has to be stopped before the master can go.
        spi_destroy_queue(master);
        master->queued = false;
        return ret;
    }
    return 0;
}

// --- masters ---

static void spi_master_release(struct device *dev)
{
    struct spi_master *master = to_spi_master(dev);
    // The reference spi_alloc_master took.
    put_device(master->dev.parent);
    kfree(master);
}

struct class_ spi_master_class = {
    .name = "spi_master",
    .owner = THIS_MODULE,
    .dev_release = spi_master_release,
};

// Allocates the master and size bytes of zeroed driver data in one block. Both are freed by
// spi_master_release, so a driver that does not get as far as registering must drop its reference
// instead of calling kfree.
struct spi_master *spi_alloc_master(struct device *dev, unsigned int size)
{
    if (!dev || size > INT_MAX - sizeof(struct spi_master))
        return nullptr;
    auto *master = (struct spi_master *)kzalloc(sizeof(struct spi_master) + size, GFP_KERNEL);
    if (!master)
        return nullptr;
    device_initialize(&master->dev);
    master->bus_num = -1;
    master->num_chipselect = 1;
    master->dev.class_ = &spi_master_class;
    master->dev.parent = get_device(dev);
    INIT_LIST_HEAD(&master->queue);
    INIT_LIST_HEAD(&master->list);
    spin_lock_init(&master->queue_lock);
    // The driver's data begins right behind the master structure and is reached through the
    // device's drvdata.
    dev_set_drvdata(&master->dev, &master[1]);
    return master;
}
EXPORT_SYMBOL_GPL(spi_alloc_master);

// A child's SPI connection and first usable interrupt. Every descriptor is
// skipped, so nothing is converted into the list.
static int acpi_spi_add_resource(struct acpi_resource *ares, void *data)
{
    auto *spi = (struct spi_device *)data;
    if (ares->type == ACPI_RESOURCE_TYPE_SERIAL_BUS &&
        ares->data.common_serial_bus.type == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
        const struct acpi_resource_spi_serialbus *sb = &ares->data.spi_serial_bus;
        // A selection the chip-select field cannot hold would alias a
        // lower one.
        if (sb->device_selection > 0xFF)
            return -EINVAL;
        spi->chip_select = (u8)sb->device_selection;
        spi->max_speed_hz = sb->connection_speed;
        // Firmware's second phase, high idle clock and active-high select become the mode bits
        // that spi_setup checks later.
        if (sb->clock_phase == ACPI_SPI_SECOND_PHASE)
            spi->mode |= SPI_CLOCK_PHASE;
        if (sb->clock_polarity == ACPI_SPI_START_HIGH)
            spi->mode |= SPI_CLOCK_POLARITY;
        if (sb->device_polarity == ACPI_SPI_ACTIVE_HIGH)
            spi->mode |= SPI_CHIPSELECT_HIGH;
    } else if (spi->irq < 0) {
        struct resource r = {};
        if (acpi_dev_resource_interrupt(ares, 0, &r) && !(r.flags & IORESOURCE_DISABLED))
            spi->irq = (int)r.start;
    }
    return 1;
}

// Called for each child of the master's ACPI node. It returns AE_OK even for children it skips or
// cannot add, so that the walk goes on to their siblings; running out of memory ends it.
static acpi_status acpi_spi_add_device(acpi_handle handle, u32, void *data, void **)
{
    auto *master = (struct spi_master *)data;
    struct acpi_device *adev;
    if (acpi_bus_get_device(handle, &adev) || acpi_bus_get_status(adev) || !adev->status.present)
        return AE_OK;
    struct spi_device *spi = spi_alloc_device(master);
    if (!spi) {
        dev_err(&master->dev, "failed to allocate SPI device for %s\n", dev_name(&adev->dev));
        return AE_NO_MEMORY;
    }
    spi->dev.acpi_node.companion = adev;
    spi->irq = -1;
    struct list_head list;
    INIT_LIST_HEAD(&list);
    int ret = acpi_dev_get_resources(adev, &list, acpi_spi_add_resource, spi);
    if (ret < 0) {
        // Firmware's mistake in one child leaves its siblings alone.
        dev_warn(&master->dev, "bad SPI resources of %s: %d\n", dev_name(&adev->dev), ret);
        spi_dev_put(spi);
        return AE_OK;
    }
    acpi_dev_free_resource_list(&list);
    // A speed of 0 means that no SPI connection with a usable speed was found among the resources,
    // so the child is not treated as an SPI device.
    if (!spi->max_speed_hz) {
        spi_dev_put(spi);
        return AE_OK;
    }
    adev->power.flags.ignore_parent = true;
    strlcpy(spi->modalias, acpi_device_hid(adev), sizeof(spi->modalias));
    if (spi_add_device(spi)) {
        // Set just before the add and taken back here, so that a child without an SPI device keeps
        // its usual power dependency on its parent.
        adev->power.flags.ignore_parent = false;
        dev_err(&master->dev, "failed to add SPI device %s from ACPI\n", dev_name(&adev->dev));
        spi_dev_put(spi);
    }
    return AE_OK;
}

static void acpi_register_spi_devices(struct spi_master *master)
{
    acpi_handle handle = ACPI_HANDLE(master->dev.parent);
    if (!handle)
        return;
    // A depth of 1 visits the direct children of the controller and not what lies below them.
    acpi_status status = acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, acpi_spi_add_device,
                                             nullptr, master, nullptr);
    if (ACPI_FAILURE(status))
        dev_warn(&master->dev, "failed to enumerate SPI slaves\n");
}

// Gives the master its bus number, makes it visible, starts its queue and then creates its devices
// from the board tables and ACPI. The master needs a parent and at least one chip select. On
// failure the caller keeps its reference and has to drop it.
int spi_register_master(struct spi_master *master)
{
    struct device *dev = master->dev.parent;
    if (!dev)
        return -ENODEV;
    if (master->num_chipselect == 0)
        return -EINVAL;
    bool dynamic = false;
    if (master->bus_num < 0) {
        const int id = atomic_dec_return(&dyn_bus_id);
        // Past 0 the numbers would alias fixed ones.
        if (id < 0)
            return -EBUSY;
        master->bus_num = (s16)id;
        dynamic = true;
    }
    // The locks and the completion must be ready before device_add, after which the master can be
    // found by others.
    spin_lock_init(&master->bus_lock_spinlock);
    mutex_init(&master->bus_lock_mutex);
    master->bus_lock_flag = false;
    init_completion(&master->xfer_completion);
    int status = dev_set_name(&master->dev, "spi%u", (unsigned)master->bus_num);
    if (status)
        return status;
    status = device_add(&master->dev);
    if (status < 0)
        return status;
    dev_dbg(dev, "registered master %s%s\n", dev_name(&master->dev), dynamic ? " (dynamic)" : "");

    // A driver with its own transfer hook does without the queue and the pump thread. Its queued
    // flag is not set here, so suspend, resume and unregistering skip the queue for it.
    if (master->transfer) {
        dev_info(dev, "master is unqueued, this is deprecated\n");
    } else {
        status = spi_master_initialize_queue(master);
        if (status) {
            device_del(&master->dev);
            return status;
        }
    }
    {
        // The queue is already running here, since a driver bound to one of these devices may send
        // messages from its probe.
        mutex_guard g(&board_lock);
        list_add_tail(&master->list, &spi_master_list);
        struct boardinfo *bi;
        list_for_each_entry(bi, &board_list, list)
            spi_match_master_to_boardinfo(master, &bi->board_info);
    }
    acpi_register_spi_devices(master);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_register_master);

static void devm_spi_unregister(struct device *, void *res)
{
    spi_unregister_master(*(struct spi_master **)res);
}

int devm_spi_register_master(struct device *dev, struct spi_master *master)
{
    // Allocated before registering, so that running out of memory leaves nothing to undo. The
    // entry is added to the device after success, and the master is then unregistered when the
    // parent is unbound.
    auto **ptr = (struct spi_master **)devres_alloc(devm_spi_unregister, sizeof(struct spi_master *), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    int ret = spi_register_master(master);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = master;
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_spi_register_master);

// Returns 0 so that device_for_each_child goes on to the remaining children.
static int __unregister(struct device *dev, void *)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

// Stops the queue, takes the master off the list so that board entries and lookups no longer find
// it, then removes its devices and finally the master. The last step drops a reference and may
// free the master, so a caller that still needs it must hold one of its own.
void spi_unregister_master(struct spi_master *master)
{
    if (master->queued && spi_destroy_queue(master))
        dev_err(&master->dev, "queue remove failed\n");
    {
        mutex_guard g(&board_lock);
        list_del(&master->list);
    }
    device_for_each_child(&master->dev, nullptr, __unregister);
    device_unregister(&master->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_master);

// Returns the master with a reference the caller has to drop, or null if no master has the number.
// The reference is taken under board_lock, so the master cannot leave the list and be freed in
// between.
struct spi_master *spi_busnum_to_master(u16 bus_num)
{
    mutex_guard g(&board_lock);
    struct spi_master *master;
    list_for_each_entry(master, &spi_master_list, list)
        if (master->bus_num == (s16)bus_num)
            return spi_master_get(master);
    return nullptr;
}
EXPORT_SYMBOL_GPL(spi_busnum_to_master);

// Waits for the queue to drain. A queue that stays busy gives -EBUSY and keeps running, so the
// driver should not power the controller down then.
int spi_master_suspend(struct spi_master *master)
{
    if (!master->queued)
        return 0;
    int ret = spi_stop_queue(master);
    if (ret)
        dev_err(&master->dev, "queue stop failed\n");
    return ret;
}
EXPORT_SYMBOL_GPL(spi_master_suspend);

int spi_master_resume(struct spi_master *master)
{
    if (!master->queued)
        return 0;
    int ret = spi_start_queue(master);
    if (ret)
        dev_err(&master->dev, "queue restart failed\n");
    return ret;
}
EXPORT_SYMBOL_GPL(spi_master_resume);

// --- submission ---

static bool spi_lanes_valid(unsigned int nbits)
{
    return nbits == SPI_LANES_SINGLE || nbits == SPI_LANES_DUAL || nbits == SPI_LANES_QUAD;
}

// Checks a message before it reaches the master and fills in defaults in the transfers themselves.
// A message sent again keeps the word size, speed and lanes filled in the first time, even if the
// device's settings have changed since.
static int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;
    if (list_empty(&message->transfers) || !message->complete)
        return -EINVAL;
    struct spi_transfer *xfer;
    // With half duplex or three wires a single transfer cannot send and receive at once, though a
    // message may do both in separate transfers.
    if ((master->flags & SPI_MASTER_HALF) || (spi->mode & SPI_THREE_WIRE)) {
        list_for_each_entry(xfer, &message->transfers, transfer_list) {
            if (xfer->rx_buf && xfer->tx_buf)
                return -EINVAL;
            if ((master->flags & SPI_MASTER_NO_TRANSMIT) && xfer->tx_buf)
                return -EINVAL;
            if ((master->flags & SPI_MASTER_NO_RECEIVE) && xfer->rx_buf)
                return -EINVAL;
        }
    }
    message->frame_length = 0;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
        // Tested before adding, so that the total in frame_length cannot wrap around.
        if (xfer->len > UINT_MAX - message->frame_length)
            return -EINVAL;
        message->frame_length += xfer->len;
        if (!xfer->bits_per_word)
            xfer->bits_per_word = spi->bits_per_word;
        if (!xfer->speed_hz) {
            xfer->speed_hz = spi->max_speed_hz;
            // The cap applies to a speed taken from the device: a 20 MHz device on a 10 MHz master
            // runs at 10 MHz. A transfer that asks for 20 MHz itself is refused further down.
            if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz)
                xfer->speed_hz = master->max_speed_hz;
        }
        // Words are moved whole: a transfer of another size than words of
        // 1, 2 or 4 bytes would make the controller run past a buffer.
        const unsigned int bpw = xfer->bits_per_word;
        if (bpw == 0 || bpw > 32)
            return -EINVAL;
        if (master->bits_per_word_mask && !(master->bits_per_word_mask & SPI_BPW_MASK(bpw)))
            return -EINVAL;
        // Words of 9 to 16 bits take two bytes in memory and longer ones four. With 12-bit words a
        // transfer of 6 bytes is three words, while one of 5 bytes is refused.
        const unsigned int word_bytes = bpw <= 8 ? 1 : bpw <= 16 ? 2 : 4;
        if (xfer->len % word_bytes)
            return -EINVAL;
        if (master->min_speed_hz && xfer->speed_hz < master->min_speed_hz)
            return -EINVAL;
        if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz)
            return -EINVAL;
        if (xfer->tx_buf && !xfer->tx_nbits)
            xfer->tx_nbits = SPI_LANES_SINGLE;
        if (xfer->rx_buf && !xfer->rx_nbits)
            xfer->rx_nbits = SPI_LANES_SINGLE;
        if (xfer->tx_buf) {
            if (!spi_lanes_valid(xfer->tx_nbits))
                return -EINVAL;
            // A device wired for four lines may also use two, but quad needs the four-line bit
            // itself.
            if (xfer->tx_nbits == SPI_LANES_DUAL &&
                !(spi->mode & (SPI_TX_TWO_LINES | SPI_TX_FOUR_LINES)))
                return -EINVAL;
            if (xfer->tx_nbits == SPI_LANES_QUAD && !(spi->mode & SPI_TX_FOUR_LINES))
                return -EINVAL;
        }
        if (xfer->rx_buf) {
            if (!spi_lanes_valid(xfer->rx_nbits))
                return -EINVAL;
            if (xfer->rx_nbits == SPI_LANES_DUAL &&
                !(spi->mode & (SPI_RX_TWO_LINES | SPI_RX_FOUR_LINES)))
                return -EINVAL;
            if (xfer->rx_nbits == SPI_LANES_QUAD && !(spi->mode & SPI_RX_FOUR_LINES))
                return -EINVAL;
        }
    }
    message->status = -EINPROGRESS;
    return 0;
}

// Must be called with bus_lock_spinlock held, as both callers do. That keeps submissions to one
// master apart, and means the transfer hook may not sleep.
static int __spi_async(struct spi_device *spi, struct spi_message *message)
{
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    message->spi = spi;
    trace_spi_message_submit(message);
    return spi->master->transfer(spi, message);
}

// Queues a message and returns without waiting. It gives -EBUSY while someone holds the bus
// through spi_bus_lock. When it returns 0, the message must stay in place until its complete
// callback runs.
int spi_async(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    int ret = master->bus_lock_flag ? -EBUSY : __spi_async(spi, message);
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(spi_async);

// For the holder of the bus lock, so the flag is not looked at. __spi_sync uses it as well,
// because it respects the bus lock by way of the mutex.
int spi_async_locked(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    int ret = __spi_async(spi, message);
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(spi_async_locked);

static void spi_complete(void *arg)
{
    complete((struct completion *)arg);
}

// Sends a message and sleeps until it is done, replacing any complete callback the caller had set.
// It must not be called from a context that cannot sleep. The result is the submission error or,
// failing that, the message's own status.
static int __spi_sync(struct spi_device *spi, struct spi_message *message, bool bus_locked)
{
    DECLARE_COMPLETION_ONSTACK(done);
    struct spi_master *master = spi->master;
    // Set before submitting, since validation refuses a message without a callback and the pump
    // may finish it at once.
    message->complete = spi_complete;
    message->context = &done;
    if (!bus_locked)
        mutex_lock(&master->bus_lock_mutex);
    int status = spi_async_locked(spi, message);
    // Released before waiting, so several tasks can have synchronous messages queued on one
    // master. The mutex covers the submission, not the transfer.
    if (!bus_locked)
        mutex_unlock(&master->bus_lock_mutex);
    if (status == 0) {
        wait_for_completion(&done);
        status = message->status;
    }
    // The context pointed at this function's stack and must not outlive it.
    message->context = nullptr;
    return status;
}

int spi_sync(struct spi_device *spi, struct spi_message *message)
{
    return __spi_sync(spi, message, false);
}
EXPORT_SYMBOL_GPL(spi_sync);

int spi_sync_locked(struct spi_device *spi, struct spi_message *message)
{
    return __spi_sync(spi, message, true);
}
EXPORT_SYMBOL_GPL(spi_sync_locked);

// Reserves the bus for the caller: the mutex holds off spi_sync from other tasks and the flag
// makes spi_async fail. The holder has to use the _locked calls, as spi_sync would wait for the
// mutex it already holds. Messages queued earlier still run.
int spi_bus_lock(struct spi_master *master)
{
    mutex_lock(&master->bus_lock_mutex);
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    master->bus_lock_flag = true;
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_lock);

int spi_bus_unlock(struct spi_master *master)
{
    // Cleared while the mutex is still held. Done after the unlock, it could wipe out the flag of
    // a task that has just taken the bus.
    master->bus_lock_flag = false;
    mutex_unlock(&master->bus_lock_mutex);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_unlock);

// Writes n_tx bytes and reads n_rx bytes in one message. The caller's buffers need not suit DMA,
// as the data passes through a kernel buffer. It sleeps, and rxbuf is left alone on failure.
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx,
                        void *rxbuf, unsigned int n_rx)
{
    if (n_tx > UINT_MAX - n_rx)
        return -EINVAL;
    const unsigned int total = n_tx + n_rx;
    u8 *local_buf;
    // The shared buffer serves requests of up to 64 bytes in all. A larger request, or one that
    // finds the buffer in use, allocates its own rather than waiting.
    if (total > SPI_BUFSIZ || !mutex_trylock(&buf_lock)) {
        local_buf = (u8 *)kmalloc(max(SPI_BUFSIZ, total), GFP_KERNEL | GFP_DMA);
        if (!local_buf)
            return -ENOMEM;
    } else {
        local_buf = buf;
    }
    struct spi_message message;
    struct spi_transfer x[2] = {};
    spi_message_init(&message);
    if (n_tx) {
        x[0].len = n_tx;
        x[0].tx_buf = local_buf;
        spi_message_add_tail(&x[0], &message);
    }
    if (n_rx) {
        x[1].len = n_rx;
        // The reply lands right behind the command. With 1 byte to send and 2 to receive, the
        // command is at offset 0 and the reply at offsets 1 and 2.
        x[1].rx_buf = local_buf + n_tx;
        spi_message_add_tail(&x[1], &message);
    }
    if (n_tx)
        memcpy(local_buf, txbuf, n_tx);
    int status = spi_sync(spi, &message);
    if (status == 0 && n_rx)
        memcpy(rxbuf, local_buf + n_tx, n_rx);
    // The buffer's address tells which way was taken above, and so whether to release the lock or
    // free the memory.
    if (local_buf == buf)
        mutex_unlock(&buf_lock);
    else
        kfree(local_buf);
    return status;
}
EXPORT_SYMBOL_GPL(spi_write_then_read);

// Sets up the buffer, the bus and the class in that order and undoes them in reverse on failure.
static int __init spi_init(void)
{
    buf = (u8 *)kmalloc(SPI_BUFSIZ, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int status = bus_register(&spi_bus_type);
    if (status < 0)
        goto err_bus;
    status = class_register(&spi_master_class);
    if (status < 0)
        goto err_class;
    return 0;
err_class:
    bus_unregister(&spi_bus_type);
err_bus:
    kfree(buf);
    buf = nullptr;
    return status;
}
// Runs early in the boot sequence, so that the bus exists before the drivers started at later
// initcall levels register with it.
postcore_initcall(spi_init);

} // extern "C"
