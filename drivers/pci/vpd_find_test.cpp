#include <gtest/gtest.h>
#include <vector>
#include <tovra/errno.h>
#include <tovra/pci_vpd.h>

namespace {

// An identifier string "AB", a read-only resource with fields PN and SN,
// then the end tag.
const std::vector<u8> vpd = {
    0x82, 0x02, 0x00, 'A', 'B',                             // 0: ID string
    0x90, 0x0b, 0x00,                                       // 5: read-only, 11 bytes
    'P', 'N', 0x03, '1', '2', '3',                          // 8
    'S', 'N', 0x02, 'x', 'y',                               // 14
    0x78,                                                   // 19: end
};

TEST(pci_vpd_find, tags_and_keywords)
{
    struct {
        const char *what;
        std::vector<u8> buf;
        unsigned int off, len;
        u8 rdt;
        int want;
    } tags[] = {
        { "first resource", vpd, 0, (unsigned)vpd.size(), PCI_VPD_LRDT_ID_STRING, 0 },
        { "skips the ID string", vpd, 0, (unsigned)vpd.size(), PCI_VPD_LRDT_RO_DATA, 5 },
        { "end tag found as a tag", vpd, 0, (unsigned)vpd.size(), PCI_VPD_SRDT_END, 19 },
        { "absent tag stops at the end tag", vpd, 0, (unsigned)vpd.size(),
          PCI_VPD_LRDT_RW_DATA, -ENOENT },
        { "end tag first", { 0x78, 0x90, 0, 0 }, 0, 4, PCI_VPD_LRDT_RO_DATA, -ENOENT },
        // A large header cut by the length is not trusted.
        { "header past len", vpd, 0, 7, PCI_VPD_LRDT_RO_DATA, -ENOENT },
        // A length pointing far past the data ends the walk.
        { "huge length", { 0x82, 0xff, 0xff, 0x90, 0, 0 }, 0, 6, PCI_VPD_LRDT_RO_DATA, -ENOENT },
    };
    for (const auto &c : tags)
        EXPECT_EQ(pci_vpd_find_tag(c.buf.data(), c.off, c.len, c.rdt), c.want) << c.what;

    int ro = pci_vpd_find_tag(vpd.data(), 0, (unsigned)vpd.size(), PCI_VPD_LRDT_RO_DATA);
    ASSERT_EQ(ro, 5);
    unsigned int start = ro + PCI_VPD_LRDT_TAG_SIZE;
    unsigned int len = pci_vpd_lrdt_size(&vpd[ro]);
    struct {
        const char *kw;
        unsigned int len;
        int want;
    } kws[] = {
        { "PN", len, 8 },
        { "SN", len, 14 },
        { "RV", len, -ENOENT },
        // The second field's header does not fit in 8 bytes.
        { "SN", 8, -ENOENT },
        { "SN", 9, 14 },
    };
    for (const auto &c : kws)
        EXPECT_EQ(pci_vpd_find_info_keyword(vpd.data(), start, c.len, c.kw), c.want)
            << c.kw << " in " << c.len;
}

} // namespace
