#include <gtest/gtest.h>
#include <cstdlib>
#include "../../arch/x86/xen/hypercall_mock.h"
#include "host_doubles.h"
#include <tovra/blk_types.h>
#include <tovra/bio.h>
#include <tovra/mm.h>
#include <tovra/xen/biomerge.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/features.h>
#include <x86/xen/page.h>

// The feature table is a host double (features.cpp is no host source).

TEST(xen_biomerge, adjacent_guest_pages_merge_only_on_adjacent_machine_frames)
{
    p2m_domain d(64);
    enum xen_domain_type saved = xen_domain_type;
    u8 saved_xlat = xen_features[XENFEAT_auto_translated_physmap];
    xen_domain_type = XEN_PV_DOMAIN;
    xen_features[XENFEAT_auto_translated_physmap] = 0;
    char *buf = (char *)aligned_alloc(4096, 2 * 4096);
    struct page *p0 = virt_to_page(buf), *p1 = virt_to_page(buf + 4096);
    ASSERT_EQ(page_to_pfn(p0) + 1, page_to_pfn(p1));
    struct {
        unsigned long mfn0, mfn1;
        unsigned int len0, off1;     // the first segment's length, the second's offset
        bool want;
    } cases[] = {
        { 10, 11, 4096, 0, true },
        { 10, 12, 4096, 0, false },
        { 11, 10, 4096, 0, false },
        { 10, 10, 4096, 0, true },      // one machine frame shown twice
        { 10, 11, 2048, 0, false },     // a gap in guest memory
        { 10, 11, 4096, 512, false },
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(set_phys_to_machine(page_to_pfn(p0), c.mfn0));
        ASSERT_TRUE(set_phys_to_machine(page_to_pfn(p1), c.mfn1));
        struct bio_vec v0 = { p0, c.len0, 0 }, v1 = { p1, 512, c.off1 };
        EXPECT_EQ(xen_biovec_phys_mergeable(&v0, &v1), c.want)
            << "frames " << c.mfn0 << ", " << c.mfn1 << " len " << c.len0 << " off " << c.off1;
    }
    // The block layer's merge test asks it too.
    ASSERT_TRUE(set_phys_to_machine(page_to_pfn(p0), 10));
    ASSERT_TRUE(set_phys_to_machine(page_to_pfn(p1), 12));
    {
        struct bio_vec v0 = { p0, 4096, 0 }, v1 = { p1, 512, 0 };
        EXPECT_FALSE(BIOVEC_PHYS_MERGEABLE(&v0, &v1)) << "PV, machine frames apart";
        xen_domain_type = XEN_NATIVE;
        EXPECT_TRUE(BIOVEC_PHYS_MERGEABLE(&v0, &v1)) << "native";
        xen_domain_type = XEN_PV_DOMAIN;
    }
    // Inside one page the frame is the same.
    struct bio_vec a = { p0, 100, 0 }, b = { p0, 100, 100 };
    EXPECT_TRUE(xen_biovec_phys_mergeable(&a, &b));
    // Translated guests: their own frames count, whatever the table says.
    ASSERT_TRUE(set_phys_to_machine(page_to_pfn(p1), 12));
    struct bio_vec v0 = { p0, 4096, 0 }, v1 = { p1, 512, 0 };
    xen_features[XENFEAT_auto_translated_physmap] = 1;
    EXPECT_TRUE(xen_biovec_phys_mergeable(&v0, &v1)) << "auto-translated PV";
    xen_features[XENFEAT_auto_translated_physmap] = 0;
    xen_domain_type = XEN_HVM_DOMAIN;
    EXPECT_TRUE(xen_biovec_phys_mergeable(&v0, &v1)) << "HVM";
    xen_domain_type = saved;
    xen_features[XENFEAT_auto_translated_physmap] = saved_xlat;
    free(buf);
}
