// Virtual Channel state of PCI Express functions (MFVC, VC and VC9): one
// walk sizes, saves and restores the port and VC arbitration tables and
// each VC's resource control, and re-enables a VC together with its link
// partner when a restore changes it.
#include <tovra/pci.h>
#include <tovra/delay.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

namespace {

struct vc_cap {
    u16 id;
    const char *name;
};

} // namespace

extern const vc_cap vc_caps[] = {
    { PCI_EXT_CAP_ID_MFVC, "MFVC" },
    { PCI_EXT_CAP_ID_VC, "VC" },
    { PCI_EXT_CAP_ID_VC9, "VC9" },
};

namespace {

// Dwords between the buffer and a table in configuration space.
void pci_vc_save_restore_dwords(struct pci_dev *dev, int pos, u32 *buf, int dwords, bool save)
{
    for (int i = 0; i < dwords; i++) {
        if (save)
            pci_read_config_dword(dev, pos + i * 4, &buf[i]);
        else
            pci_write_config_dword(dev, pos + i * 4, buf[i]);
    }
}

void pci_vc_load_arb_table(struct pci_dev *dev, int pos)
{
    u16 ctrl;
    pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
    pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE);
    if (!pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
        dev_err(&dev->dev, "VC arbitration table failed to load\n");
}

void pci_vc_load_port_arb_table(struct pci_dev *dev, int pos, int res)
{
    int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
    int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
    u32 ctrl;
    pci_read_config_dword(dev, ctrl_pos, &ctrl);
    pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
    if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
        dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", res);
}

// VCs are enabled from the downstream side of a link, on both ends at once.
void pci_vc_enable(struct pci_dev *dev, int pos, int res)
{
    if (pci_is_pcie(dev) && (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT ||
                             pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM))
        return;
    int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
    int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
    u32 ctrl;
    pci_read_config_dword(dev, ctrl_pos, &ctrl);
    u32 id = ctrl & PCI_VC_RES_CTRL_ID;

    struct pci_dev *link = nullptr;
    int status_pos2 = 0;
    u16 cap_id;
    pci_read_config_word(dev, pos, &cap_id);
    if (cap_id != PCI_EXT_CAP_ID_VC9 && !pci_is_root_bus(dev->bus)) {
        struct pci_dev *bridge = dev->bus->self;
        int pos2 = bridge ? pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_VC) : 0;
        if (pos2) {
            u32 cap1;
            pci_read_config_dword(bridge, pos2 + PCI_VC_PORT_CAP1, &cap1);
            int evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);
            // VC0 is always on: look from VC1 for the same ID.
            for (int i = 1; i <= evcc; i++) {
                int p = pos2 + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
                u32 ctrl2;
                pci_read_config_dword(bridge, p, &ctrl2);
                if ((ctrl2 & PCI_VC_RES_CTRL_ID) == id) {
                    link = bridge;
                    status_pos2 = pos2 + PCI_VC_RES_STATUS + i * PCI_CAP_VC_PER_VC_SIZEOF;
                    if (ctrl2 & PCI_VC_RES_CTRL_ENABLE)
                        pci_write_config_dword(bridge, p, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
                    pci_write_config_dword(bridge, p, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
                    break;
                }
            }
        }
    }
    pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
    unsigned int vc = id >> 24;
    if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
        dev_err(&dev->dev, "VC%u negotiation stuck pending\n", vc);
    if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
        dev_err(&link->dev, "VC%u negotiation stuck pending\n", vc);
}

unsigned int vc_arb_phases(u32 cap2)
{
    if (cap2 & PCI_VC_CAP2_128_PHASE)
        return 128;
    if (cap2 & PCI_VC_CAP2_64_PHASE)
        return 64;
    if (cap2 & PCI_VC_CAP2_32_PHASE)
        return 32;
    return 0;
}

unsigned int port_arb_phases(u32 rcap)
{
    if (rcap & PCI_VC_RES_CAP_256_PHASE)
        return 256;
    if (rcap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB))
        return 128;
    if (rcap & PCI_VC_RES_CAP_64_PHASE)
        return 64;
    if (rcap & PCI_VC_RES_CAP_32_PHASE)
        return 32;
    return 0;
}

} // namespace

// Without a buffer: the bytes the state of the capability at pos needs.
// With one: saves or restores into it; 0, or -ENOMEM when its size is
// not what the capability now needs.
static int pci_vc_do_save_buffer(struct pci_dev *dev, int pos,
                                 struct pci_cap_saved_state *save_state, bool save)
{
    if (save_state) {
        int want = pci_vc_do_save_buffer(dev, pos, nullptr, save);
        if (want != (int)save_state->cap.size) {
            dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
            return -ENOMEM;
        }
    }
    u8 *buf = save_state ? (u8 *)save_state->cap.data : nullptr;
    int len = 0;
    u32 cap1;
    pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
    int evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);
    int lpevcc = (int)((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
    unsigned int entry_size = 1u << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);

    if (buf) {
        if (save)
            pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16 *)buf);
        else
            pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, *(u16 *)buf);
        buf += 2;
    }
    len += 2;

    if (lpevcc) {
        u32 cap2;
        pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
        int offset = (int)((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;
        if (offset) {
            int size = (int)((unsigned int)(lpevcc + 1) * vc_arb_phases(cap2) * 4 / 8);
            if (size && buf) {
                pci_vc_save_restore_dwords(dev, pos + offset, (u32 *)buf, size / 4, save);
                if (!save)
                    pci_vc_load_arb_table(dev, pos);
                buf += size;
            }
            len += size;
        }
    }

    for (int i = 0; i < evcc + 1; i++) {
        u32 rcap;
        pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + i * PCI_CAP_VC_PER_VC_SIZEOF, &rcap);
        int offset = (int)((rcap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
        if (offset) {
            int size = (int)(entry_size * port_arb_phases(rcap) / 8);
            if (size && buf) {
                pci_vc_save_restore_dwords(dev, pos + offset, (u32 *)buf, size / 4, save);
                buf += size;
            }
            len += size;
        }
        if (buf) {
            int ctrl_pos = pos + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
            if (save) {
                pci_read_config_dword(dev, ctrl_pos, (u32 *)buf);
            } else {
                u32 saved, now;
                memcpy(&saved, buf, 4);
                pci_read_config_dword(dev, ctrl_pos, &now);
                u32 tmp = (saved & ~PCI_VC_RES_CTRL_ENABLE) | (now & PCI_VC_RES_CTRL_ENABLE);
                pci_write_config_dword(dev, ctrl_pos, tmp);
                if (saved & PCI_VC_RES_CTRL_ARB_SELECT)
                    pci_vc_load_port_arb_table(dev, pos, i);
                if ((saved ^ now) & PCI_VC_RES_CTRL_ENABLE)
                    pci_vc_enable(dev, pos, i);
            }
            buf += 4;
        }
        len += 4;
    }
    return buf ? 0 : len;
}

int pci_save_vc_state(struct pci_dev *dev)
{
    for (const vc_cap &c : vc_caps) {
        int pos = pci_find_ext_capability(dev, c.id);
        if (!pos)
            continue;
        struct pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, c.id);
        if (!save_state) {
            dev_err(&dev->dev, "%s buffer not found in %s\n", c.name, "pci_save_vc_state");
            return -ENOMEM;
        }
        int ret = pci_vc_do_save_buffer(dev, pos, save_state, true);
        if (ret) {
            dev_err(&dev->dev, "%s save unsuccessful %s\n", c.name, "pci_save_vc_state");
            return ret;
        }
    }
    return 0;
}

void pci_restore_vc_state(struct pci_dev *dev)
{
    for (const vc_cap &c : vc_caps) {
        int pos = pci_find_ext_capability(dev, c.id);
        struct pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, c.id);
        if (save_state && pos)
            pci_vc_do_save_buffer(dev, pos, save_state, false);
    }
}

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
    for (const vc_cap &c : vc_caps) {
        int pos = pci_find_ext_capability(dev, c.id);
        if (!pos)
            continue;
        int len = pci_vc_do_save_buffer(dev, pos, nullptr, false);
        if (pci_add_ext_cap_save_buffer(dev, c.id, (unsigned int)len))
            dev_err(&dev->dev, "unable to preallocate %s save buffer\n", c.name);
    }
}

} // extern "C"
