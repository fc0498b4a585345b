#pragma once
// Vital product data as a function stores it: small and large resources,
// and inside the read-only and read-write ones, keyword fields.
#include <tovra/types.h>

#define PCI_VPD_LRDT                0x80    // large resource data type
#define PCI_VPD_LRDT_ID(x)          ((x) | PCI_VPD_LRDT)
#define PCI_VPD_LTIN_ID_STRING      0x02
#define PCI_VPD_LTIN_RO_DATA        0x10
#define PCI_VPD_LTIN_RW_DATA        0x11
#define PCI_VPD_LRDT_ID_STRING      PCI_VPD_LRDT_ID(PCI_VPD_LTIN_ID_STRING)
#define PCI_VPD_LRDT_RO_DATA        PCI_VPD_LRDT_ID(PCI_VPD_LTIN_RO_DATA)
#define PCI_VPD_LRDT_RW_DATA        PCI_VPD_LRDT_ID(PCI_VPD_LTIN_RW_DATA)
#define PCI_VPD_STIN_END            0x0f
#define PCI_VPD_SRDT_END            (PCI_VPD_STIN_END << 3)     // 0x78
#define PCI_VPD_SRDT_TIN_MASK       0x78
#define PCI_VPD_SRDT_LEN_MASK       0x07
#define PCI_VPD_LRDT_TAG_SIZE       3
#define PCI_VPD_SRDT_TAG_SIZE       1
#define PCI_VPD_INFO_FLD_HDR_SIZE   3
#define PCI_VPD_RO_KEYWORD_PARTNO   "PN"
#define PCI_VPD_RO_KEYWORD_MFR_ID   "MN"
#define PCI_VPD_RO_KEYWORD_VENDOR0  "V0"
#define PCI_VPD_RO_KEYWORD_CHKSUM   "RV"

static inline u16 pci_vpd_lrdt_size(const u8 *lrdt)
{
    return (u16)(lrdt[1] + (lrdt[2] << 8));
}
static inline u8 pci_vpd_srdt_size(const u8 *srdt)
{
    return (*srdt) & PCI_VPD_SRDT_LEN_MASK;
}
static inline u8 pci_vpd_info_field_size(const u8 *info_field)
{
    return info_field[2];
}

extern "C" {
// Byte offsets of the first resource with tag `rdt` from `off`, or of the
// first field named `kw` in [off, off + len); -ENOENT when there is none.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len,
                              const char *kw);
}
