// Searching a copy of a function's vital product data: resources by tag,
// and information fields by keyword inside one resource.
#include <tovra/pci_vpd.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" {

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
    unsigned int i;

    for (i = off; i < len;) {
        u8 val = buf[i];
        if (val & PCI_VPD_LRDT) {
            // Only a header wholly inside the data can be trusted.
            if (i + PCI_VPD_LRDT_TAG_SIZE > len)
                break;
            if (val == rdt)
                return (int)i;
            i += PCI_VPD_LRDT_TAG_SIZE + pci_vpd_lrdt_size(&buf[i]);
        } else {
            u8 tag = val & ~PCI_VPD_SRDT_LEN_MASK;
            if (tag == rdt)
                return (int)i;
            if (tag == PCI_VPD_SRDT_END)
                break;
            i += PCI_VPD_SRDT_TAG_SIZE + pci_vpd_srdt_size(&buf[i]);
        }
    }
    return -ENOENT;
}
EXPORT_SYMBOL_GPL(pci_vpd_find_tag);

int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len,
                              const char *kw)
{
    for (unsigned int i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
        if (buf[i + 0] == kw[0] && buf[i + 1] == kw[1])
            return (int)i;
        i += PCI_VPD_INFO_FLD_HDR_SIZE + pci_vpd_info_field_size(&buf[i]);
    }
    return -ENOENT;
}
EXPORT_SYMBOL_GPL(pci_vpd_find_info_keyword);

} // extern "C"
