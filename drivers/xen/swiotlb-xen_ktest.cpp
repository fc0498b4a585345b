// The paravirtual bounce-buffer mapping over the software IO TLB's pool,
// in an auto-translated domain of the simulator (bus addresses equal
// physical ones, so that the pool can be the core's own): mappings that
// fail give their slots back without copying stale pool bytes over the
// caller's buffers.
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/dma-mapping.h>
#include <tovra/gfp.h>
#include <tovra/ktest.h>
#include <tovra/ktest_dma.h>
#include <tovra/mm.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/swiotlb.h>
#include <tovra/xen/features.h>
#include <tovra/xen/swiotlb-xen.h>

extern "C" {
extern int xen_swiotlb;
int pci_xen_swiotlb_init_late(void);
}

namespace {

constexpr size_t SLAB = 1u << IO_TLB_SHIFT;
constexpr size_t SEGMENT = IO_TLB_SEGSIZE * SLAB;
constexpr phys_addr_t NO_SLOT = ~(phys_addr_t)0;

// The core's pool (a small one of the case's own when there is none)
// doubling as the Xen pool, every mapping bounced.
struct xen_pool {
    xen_pool()
    {
        saved_force = swiotlb_force;
        saved_auto = xen_features[XENFEAT_auto_translated_physmap];
        if (!io_tlb_nslabs) {
            ok = swiotlb_late_init_with_default_size(512 << 10) == 0;
            own = ok;
        }
        if (ok) {
            xen_io_tlb_start = (char *)phys_to_virt(io_tlb_start);
            xen_io_tlb_end = (char *)phys_to_virt(io_tlb_end);
        }
        xen_features[XENFEAT_auto_translated_physmap] = 1;
        swiotlb_force = 1;
    }
    ~xen_pool()
    {
        swiotlb_force = saved_force;
        xen_features[XENFEAT_auto_translated_physmap] = saved_auto;
        xen_io_tlb_start = xen_io_tlb_end = nullptr;
        if (own)
            swiotlb_free();
    }
    bool ok = true, own = false;
    int saved_force;
    u8 saved_auto;
};

bool list_is_fresh()
{
    for (unsigned long i = 0; i < io_tlb_nslabs; i++)
        if (io_tlb_list[i] != IO_TLB_SEGSIZE - i % IO_TLB_SEGSIZE)
            return false;
    return true;
}

bool all(const u8 *p, size_t n, u8 v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

} // namespace

KTEST(hvsim_xen_swiotlb, full_pool_leaves_the_list_alone)
{
    xen_pool pool;
    KASSERT(pool.ok);
    ktest_dma_dev t(DMA_BIT_MASK(32), "xen-tlb");
    auto *b0 = (u8 *)__get_free_pages(GFP_KERNEL, get_order(SEGMENT));
    auto *b1 = (u8 *)__get_free_pages(GFP_KERNEL, get_order(SEGMENT));
    unsigned long segments = io_tlb_nslabs / IO_TLB_SEGSIZE;
    auto *taken = (phys_addr_t *)kcalloc(segments, sizeof(phys_addr_t), GFP_KERNEL);
    KASSERT(b0 && b1 && taken);
    // One segment left: the first whole-segment entry fits, the second not.
    for (unsigned long i = 0; i + 1 < segments; i++) {
        taken[i] = swiotlb_tbl_map_single(&t.dev, io_tlb_start, virt_to_phys(b1), SEGMENT,
                                          DMA_FROM_DEVICE);
        KASSERT(taken[i] != NO_SLOT, "segment %lu", i);
    }
    for (unsigned long s = 0; s < io_tlb_nslabs; s += IO_TLB_SEGSIZE)
        if (io_tlb_list[s] == IO_TLB_SEGSIZE)
            memset(phys_to_virt(io_tlb_start + s * SLAB), 0xee, SEGMENT);
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], b0, SEGMENT);
    sg_set_buf(&sg[1], b1, SEGMENT);
    memset(b0, 0x5a, SEGMENT);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(xen_swiotlb_map_sg_attrs(&t.dev, sg, 2, DMA_FROM_DEVICE, nullptr), 0);
    }
    KEXPECT_EQ(sg_dma_len(&sg[0]), 0u);
    KEXPECT(all(b0, SEGMENT, 0x5a), "the failed list left the buffer alone");
    for (unsigned long i = 0; i + 1 < segments; i++)
        swiotlb_tbl_unmap_single(&t.dev, taken[i], SEGMENT, DMA_TO_DEVICE);
    KEXPECT(list_is_fresh(), "the first entry's slots came back");
    kfree(taken);
    free_pages((unsigned long)b0, get_order(SEGMENT));
    free_pages((unsigned long)b1, get_order(SEGMENT));
}

KTEST(hvsim_xen_swiotlb, masks_against_the_pool)
{
    xen_pool pool;
    KASSERT(pool.ok);
    KASSERT(io_tlb_start > 0);
    auto *buf = (u8 *)__get_free_page(GFP_KERNEL);
    KASSERT(buf);
    struct page *page = virt_to_page(buf);
    {
        // A slot the device cannot reach is given back, nothing copied.
        ktest_dma_dev low(io_tlb_start - 1, "xen-tlb-low");
        memset(buf, 0x3c, PAGE_SIZE);
        KEXPECT(!xen_swiotlb_dma_supported(&low.dev, io_tlb_start - 1));
        KEXPECT_EQ(xen_swiotlb_set_dma_mask(&low.dev, io_tlb_start - 1), -EIO);
        dma_addr_t a = xen_swiotlb_map_page(&low.dev, page, 0, 512, DMA_FROM_DEVICE, nullptr);
        KEXPECT_EQ(a, 0ull);
        KEXPECT(xen_swiotlb_dma_mapping_error(&low.dev, a));
        KEXPECT(all(buf, PAGE_SIZE, 0x3c));
        KEXPECT(list_is_fresh());
    }
    {
        ktest_dma_dev t(DMA_BIT_MASK(32), "xen-tlb");
        KEXPECT(xen_swiotlb_dma_supported(&t.dev, DMA_BIT_MASK(32)));
        // Forced: through a slot, copied back on unmap.
        memset(buf, 0x11, PAGE_SIZE);
        dma_addr_t a = xen_swiotlb_map_page(&t.dev, page, 0, 512, DMA_BIDIRECTIONAL, nullptr);
        KASSERT(a >= io_tlb_start && a + 512 <= io_tlb_end);
        memset(phys_to_virt(a), 0x22, 512);
        xen_swiotlb_unmap_page(&t.dev, a, 512, DMA_BIDIRECTIONAL, nullptr);
        KEXPECT(all(buf, 512, 0x22) && all(buf + 512, PAGE_SIZE - 512, 0x11));
        // Not forced and reachable: the buffer itself.
        swiotlb_force = 0;
        a = xen_swiotlb_map_page(&t.dev, page, 16, 512, DMA_TO_DEVICE, nullptr);
        KEXPECT_EQ(a, virt_to_phys(buf) + 16);
        xen_swiotlb_unmap_page(&t.dev, a, 512, DMA_TO_DEVICE, nullptr);
        KEXPECT(list_is_fresh());
    }
    free_page((unsigned long)buf);
}

KTEST(hvsim_xen_swiotlb, late_set_up_of_the_layer_happens_once)
{
    // A front end that needs the layer after boot sets it up; a second one
    // asking again must find it in use, not get a new pool laid over the
    // one that holds the first one's mappings. No pool of the core's on
    // this boot: the layer's pool becomes the core's.
    KASSERT(io_tlb_nslabs == 0);
    struct dma_map_ops *saved_ops = dma_ops;
    int saved_used = xen_swiotlb;
    u8 saved_auto = xen_features[XENFEAT_auto_translated_physmap];
    xen_features[XENFEAT_auto_translated_physmap] = 1;
    xen_swiotlb = 0;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(pci_xen_swiotlb_init_late(), 0);
    }
    char *pool = xen_io_tlb_start;
    KEXPECT(pool != nullptr);
    KEXPECT_EQ(dma_ops, &xen_swiotlb_dma_ops);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(pci_xen_swiotlb_init_late(), 0);
    }
    KEXPECT_EQ(xen_io_tlb_start, pool);
    KEXPECT_EQ(io_tlb_start, pool ? (phys_addr_t)virt_to_phys(pool) : 0);
    dma_ops = saved_ops;
    xen_swiotlb = saved_used;
    xen_features[XENFEAT_auto_translated_physmap] = saved_auto;
    swiotlb_free();
    xen_io_tlb_start = xen_io_tlb_end = nullptr;
}
