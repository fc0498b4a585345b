// The fix-up table's runner, the start-up pass that releases the final
// phase for the devices found before it, and the core's own fix-ups.
#include <tovra/pci.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/timekeeping.h>
#include "pci.h"

extern "C" {

bool pci_apply_fixup_final_quirks;

// Host bridges: sizing their BARs must never turn off the decoding that
// memory itself goes through.
static void quirk_mmio_always_on(struct pci_dev *dev)
{
    dev->mmio_always_on = 1;
}
DECLARE_PCI_FIXUP_CLASS_EARLY(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, PCI_CLASS_BRIDGE_HOST, 8,
                              quirk_mmio_always_on);

static void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f,
                          const struct pci_fixup *end)
{
    for (; f < end; f++) {
        if (!pci_fixup_matches(*f, dev->vendor, dev->device, dev->class_))
            continue;
        dev_dbg(&dev->dev, "calling %pF\n", f->hook);
        if (!initcall_debug) {
            f->hook(dev);
            continue;
        }
        pr_debug("calling  %pF @ %i for %s\n", f->hook, current->pid, pci_name(dev));
        ktime_t calltime = ktime_get();
        f->hook(dev);
        s64 delta = ktime_get().tv64 - calltime.tv64;
        pr_debug("pci fixup %pF returned after %lld usecs for %s\n", f->hook,
                 (long long)((u64)delta >> 10), pci_name(dev));
        (void)delta;
    }
}

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
    static constexpr struct {
        const struct pci_fixup *start, *end;
    } runs[pci_fixup_nr_passes] = {
        [pci_fixup_early] = { __start_pci_fixups_early, __end_pci_fixups_early },
        [pci_fixup_header] = { __start_pci_fixups_header, __end_pci_fixups_header },
        [pci_fixup_final] = { __start_pci_fixups_final, __end_pci_fixups_final },
        [pci_fixup_enable] = { __start_pci_fixups_enable, __end_pci_fixups_enable },
        [pci_fixup_resume] = { __start_pci_fixups_resume, __end_pci_fixups_resume },
        [pci_fixup_suspend] = { __start_pci_fixups_suspend, __end_pci_fixups_suspend },
        [pci_fixup_resume_early] = { __start_pci_fixups_resume_early,
                                     __end_pci_fixups_resume_early },
    };
    if ((unsigned int)pass >= pci_fixup_nr_passes)
        return;
    // Devices found before the start-up pass get their final phase from it.
    if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
        return;
    pci_do_fixups(dev, runs[pass].start, runs[pass].end);
}
EXPORT_SYMBOL(pci_fixup_device);

static int __init pci_apply_final_quirks(void)
{
    struct pci_dev *dev = nullptr;
    u8 cls = 0;
    if (pci_cache_line_size)
        printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
    pci_apply_fixup_final_quirks = true;
    for_each_pci_dev(dev) {
        pci_fixup_device(pci_fixup_final, dev);
        // The devices' cache line size, while it is not known: the first
        // value seen, or the default when two disagree.
        if (pci_cache_line_size)
            continue;
        u8 tmp = 0;
        pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
        if (!tmp || cls == tmp)
            continue;
        if (!cls) {
            cls = tmp;
            continue;
        }
        printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2,
               tmp << 2, pci_dfl_cache_line_size << 2);
        pci_cache_line_size = pci_dfl_cache_line_size;
    }
    if (!pci_cache_line_size) {
        printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", cls << 2,
               pci_dfl_cache_line_size << 2);
        pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
    }
    return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

} // extern "C"
