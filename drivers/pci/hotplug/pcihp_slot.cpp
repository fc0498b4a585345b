// A hot-added device and everything below it programmed with the settings
// the firmware would have given them at start-up.
#include <tovra/export.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/pci_ids.h>
#include <tovra/string.h>

namespace {

// Registers of the advanced error reporting capability.
constexpr int AER_UNCOR_MASK = 0x08;
constexpr int AER_UNCOR_SEVER = 0x0c;
constexpr int AER_COR_MASK = 0x14;
constexpr int AER_CAP = 0x18;

extern "C" const struct hpp_type0 pci_default_type0 = {
    .revision = 1,
    .cache_line_size = 8,
    .latency_timer = 0x40,
    .enable_serr = 0,
    .enable_perr = 0,
};

u16 with_bit(u16 word, u16 bit, bool on)
{
    return on ? (u16)(word | bit) : (u16)(word & ~bit);
}

void program_hpp_type0(struct pci_dev *dev, const struct hpp_type0 *hpp)
{
    if (!hpp) {
        // PCI Express devices keep what they have.
        if (pci_is_pcie(dev))
            return;
        dev_info(&dev->dev, "using default PCI settings\n");
        hpp = &pci_default_type0;
    }
    if (hpp->revision > 1) {
        dev_warn(&dev->dev, "PCI settings rev %d not supported; using defaults\n", hpp->revision);
        hpp = &pci_default_type0;
    }
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, hpp->cache_line_size);
    pci_write_config_byte(dev, PCI_LATENCY_TIMER, hpp->latency_timer);
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    cmd = with_bit(cmd, PCI_COMMAND_SERR, hpp->enable_serr);
    cmd = with_bit(cmd, PCI_COMMAND_PARITY, hpp->enable_perr);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
        pci_write_config_byte(dev, PCI_SEC_LATENCY_TIMER, hpp->latency_timer);
        u16 ctl;
        pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctl);
        ctl = with_bit(ctl, PCI_BRIDGE_CTL_SERR, hpp->enable_serr);
        ctl = with_bit(ctl, PCI_BRIDGE_CTL_PARITY, hpp->enable_perr);
        pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctl);
    }
}

void program_hpp_type1(struct pci_dev *dev, const struct hpp_type1 *hpp)
{
    if (hpp)
        dev_warn(&dev->dev, "PCI-X settings not supported\n");
}

void program_hpp_type2(struct pci_dev *dev, const struct hpp_type2 *hpp)
{
    if (!hpp)
        return;
    if (hpp->revision > 1) {
        dev_warn(&dev->dev, "PCIe settings rev %d not supported\n", hpp->revision);
        return;
    }
    pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, (u16)~hpp->pci_exp_devctl_and,
                                       hpp->pci_exp_devctl_or);
    if (dev->subordinate)
        pcie_capability_clear_and_set_word(dev, PCI_EXP_LNKCTL, (u16)~hpp->pci_exp_lnkctl_and,
                                           hpp->pci_exp_lnkctl_or);
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return;
    const struct {
        int reg;
        u32 and_, or_;
    } aer[] = {
        {AER_UNCOR_MASK, hpp->unc_err_mask_and, hpp->unc_err_mask_or},
        {AER_UNCOR_SEVER, hpp->unc_err_sever_and, hpp->unc_err_sever_or},
        {AER_COR_MASK, hpp->cor_err_mask_and, hpp->cor_err_mask_or},
        {AER_CAP, hpp->adv_err_cap_and, hpp->adv_err_cap_or},
    };
    for (const auto &r : aer) {
        u32 v;
        pci_read_config_dword(dev, pos + r.reg, &v);
        pci_write_config_dword(dev, pos + r.reg, (v & r.and_) | r.or_);
    }
}

}  // namespace

extern "C" {

void pci_configure_slot(struct pci_dev *dev)
{
    // Only ordinary devices and PCI-to-PCI bridges; nothing below others.
    if (!(dev->hdr_type == PCI_HEADER_TYPE_NORMAL ||
          (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI)))
        return;
    if (dev->bus)
        pcie_bus_configure_settings(dev->bus);

    struct hotplug_params hpp;
    if (pci_get_hp_params(dev, &hpp)) {
        memset(&hpp, 0, sizeof(hpp));
        dev_warn(&dev->dev, "no hotplug settings from platform\n");
    }
    program_hpp_type2(dev, hpp.t2);
    program_hpp_type1(dev, hpp.t1);
    program_hpp_type0(dev, hpp.t0);

    if (dev->subordinate) {
        struct pci_dev *cdev;
        list_for_each_entry(cdev, &dev->subordinate->devices, bus_list)
            pci_configure_slot(cdev);
    }
}
EXPORT_SYMBOL_GPL(pci_configure_slot);

}  // extern "C"
