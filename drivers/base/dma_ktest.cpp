// Coherent DMA memory: the platform allocator's masks and zone retry, mask
// checks and the "iommu=" words, direct mappings, declared regions, and the
// managed forms released when a driver detaches.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_dma.h>
#include <tovra/dma-mapping.h>
#include <tovra/dmapool.h>
#include <tovra/devres.h>
#include <tovra/genalloc.h>
#include <tovra/memblock.h>
#include <tovra/mm_types.h>
#include <tovra/platform_device.h>
#include <tovra/bitmap.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <x86/iommu_table.h>

namespace {

struct test_dev : ktest_dma_dev {
    explicit test_dev(u64 m) : ktest_dma_dev(m, "dma-test") {}
};

bool all_zero(const void *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char *)p)[i])
            return false;
    return true;
}

// Physical space above RAM that nothing decodes: a device's "own memory"
// for the declared regions (its contents are not read back).
phys_addr_t hole_above_ram()
{
    return ALIGN((phys_addr_t)max_pfn << PAGE_SHIFT, (phys_addr_t)256 << 20) + ((phys_addr_t)256 << 20);
}

constexpr dma_addr_t DEVICE_BASE = 0x40000000;

unsigned long region_used(struct device *dev)
{
    struct dma_coherent_mem *mem = dev->dma_mem;
    return bitmap_weight(mem->bitmap, mem->size);
}

} // namespace

KTEST(dma, coherent_memory_lies_within_the_mask)
{
    const u64 masks[] = { DMA_BIT_MASK(24), DMA_BIT_MASK(26), DMA_BIT_MASK(32), DMA_BIT_MASK(64) };
    const size_t sizes[] = { 1, 4096, 5000, 65536 };
    for (u64 m : masks) {
        test_dev t(m);
        for (size_t size : sizes) {
            dma_addr_t h = 0;
            void *p = dma_alloc_coherent(&t.dev, size, &h, GFP_KERNEL);
            KASSERT(p != nullptr, "mask %llx size %zu", m, size);
            KEXPECT(h + size - 1 <= m, "mask %llx size %zu at %llx", m, size, h);
            KEXPECT_EQ(h, virt_to_phys(p), "mask %llx size %zu", m, size);
            KEXPECT(all_zero(p, size), "mask %llx size %zu", m, size);
            dma_free_coherent(&t.dev, size, p, h);
        }
    }

    // Without a device the fallback device's 24-bit mask applies; without a
    // mask there is nothing.
    dma_addr_t h = 0;
    void *p = dma_alloc_coherent(nullptr, 4096, &h, GFP_KERNEL);
    KASSERT(p != nullptr);
    KEXPECT(h + 4095 <= DMA_BIT_MASK(24), "at %llx", h);
    dma_free_coherent(nullptr, 4096, p, h);
    test_dev none(0);
    none.dev.dma_mask = nullptr;
    KEXPECT(dma_alloc_coherent(&none.dev, 4096, &h, GFP_KERNEL) == nullptr);
}

// The allocator itself: a low mask without the DMA zone retries there once;
// a zero mask means 24 bits for a DMA-zone request.
KTEST(dma, generic_allocator_retries_in_the_dma_zone)
{
    struct {
        u64 coherent_mask;
        gfp_t gfp;
        u64 limit;
    } cases[] = {
        { DMA_BIT_MASK(24), GFP_KERNEL, DMA_BIT_MASK(24) },
        { DMA_BIT_MASK(24), GFP_KERNEL | GFP_DMA, DMA_BIT_MASK(24) },
        { 0, GFP_KERNEL | GFP_DMA, DMA_BIT_MASK(24) },
        { 0, GFP_KERNEL, DMA_BIT_MASK(32) },
    };
    for (const auto &c : cases) {
        test_dev t(c.coherent_mask);
        const size_t sizes[] = { 100, 3 * PAGE_SIZE };
        for (size_t size : sizes) {
            dma_addr_t h = 0;
            void *p = dma_generic_alloc_coherent(&t.dev, size, &h, c.gfp, nullptr);
            KASSERT(p != nullptr, "mask %llx gfp %#x", c.coherent_mask, c.gfp);
            KEXPECT(h + size - 1 <= c.limit, "mask %llx gfp %#x at %llx", c.coherent_mask,
                    c.gfp, h);
            dma_generic_free_coherent(&t.dev, size, p, h, nullptr);
        }
    }
}

static void check_iommu_words(struct ktest *__kt);

KTEST(dma, mask_checks_and_iommu_words)
{
    const int saved[] = { no_iommu, force_iommu, iommu_merge, panic_on_overflow,
                          iommu_sac_force, forbid_dac, swiotlb, iommu_pass_through };
    test_dev t(DMA_BIT_MASK(32));

    struct {
        u64 mask;
        int forbid, sac;
        int supported;
        const char *message;
    } masks[] = {
        { DMA_BIT_MASK(23), 0, 0, 0, nullptr },
        { DMA_BIT_MASK(24), 0, 0, 1, nullptr },
        { DMA_BIT_MASK(64), 0, 0, 1, nullptr },
        { DMA_BIT_MASK(64), 1, 0, 0, "PCI: Disallowing DAC for device" },
        { DMA_BIT_MASK(32), 1, 0, 1, nullptr },
        { DMA_BIT_MASK(64), -1, 0, 1, nullptr },
        { DMA_BIT_MASK(40), 0, 1, 0, "Force SAC with mask ffffffffff" },
        { DMA_BIT_MASK(39), 0, 1, 1, nullptr },
    };
    for (const auto &c : masks) {
        forbid_dac = c.forbid;
        iommu_sac_force = c.sac;
        ktest_console_capture cap;
        KEXPECT_EQ(dma_supported(&t.dev, c.mask), c.supported, "mask %llx", c.mask);
        const char *text = cap.finish();
        if (c.message)
            KEXPECT(strstr(text, c.message) != nullptr, "mask %llx: %s", c.mask, text);
    }
    forbid_dac = 0;
    iommu_sac_force = 0;
    KEXPECT_EQ(dma_set_mask(&t.dev, DMA_BIT_MASK(16)), -EIO);
    KEXPECT_EQ(t.mask, DMA_BIT_MASK(32));
    KEXPECT_EQ(dma_set_mask(&t.dev, DMA_BIT_MASK(28)), 0);
    KEXPECT_EQ(t.mask, DMA_BIT_MASK(28));
    t.dev.dma_mask = nullptr;
    KEXPECT_EQ(dma_set_mask(&t.dev, DMA_BIT_MASK(32)), -EIO);
    t.dev.dma_mask = &t.mask;
    check_iommu_words(__kt);

    no_iommu = saved[0];
    force_iommu = saved[1];
    iommu_merge = saved[2];
    panic_on_overflow = saved[3];
    iommu_sac_force = saved[4];
    forbid_dac = saved[5];
    swiotlb = saved[6];
    iommu_pass_through = saved[7];
}

// Apart from the test so that its frame stays small beside a device.
static noinline void check_iommu_words(struct ktest *__kt)
{
    struct {
        const char *words;
        int ret;
        int no, force, merge, panic, sac, dac, soft, pt;
    } words[] = {
        { "off", 0, 1, 0, 1, 0, 0, 0, 0, 0 },
        { "forcesac", 0, 0, 1, 1, 0, 1, 0, 0, 0 },
        { "force,noforce", 0, 0, 0, 0, 0, 0, 0, 0, 0 },
        { "panic,nomerge", 0, 0, 0, 0, 1, 0, 0, 0, 0 },
        { "biomerge,nopanic", 0, 0, 1, 1, 0, 0, 0, 0, 0 },
        { "nodac,soft,pt", 0, 0, 0, 1, 0, 0, 1, 1, 1 },
        { "allowdac", 0, 0, 0, 1, 0, 0, 0, 0, 0 },
        { "nodac,usedac,soft", 1, 0, 0, 1, 0, 0, -1, 0, 0 },   // usedac ends the list
    };
    for (const auto &w : words) {
        no_iommu = force_iommu = iommu_merge = panic_on_overflow = 0;
        iommu_sac_force = forbid_dac = swiotlb = iommu_pass_through = 0;
        char buf[32];
        strlcpy(buf, w.words, sizeof(buf));
        KEXPECT_EQ(iommu_setup(buf), w.ret, "%s", w.words);
        const int got[] = { no_iommu, force_iommu, iommu_merge, panic_on_overflow,
                            iommu_sac_force, forbid_dac, swiotlb, iommu_pass_through };
        const int want[] = { w.no, w.force, w.merge, w.panic, w.sac, w.dac, w.soft, w.pt };
        for (size_t i = 0; i < ARRAY_SIZE(got); i++)
            KEXPECT_EQ(got[i], want[i], "%s: flag %zu", w.words, i);
    }
    iommu_merge = 0;
    KEXPECT_EQ(iommu_setup(nullptr), -EINVAL);
    KEXPECT_EQ(iommu_merge, 1);
}

// The direct operations: a range ending exactly at the mask passes, one
// byte more fails, with the message only for masks of 32 bits and more.
KTEST(dma, direct_mappings_check_the_mask)
{
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page != nullptr);
    dma_addr_t bus = page_to_phys(page);
    test_dev t(bus + PAGE_SIZE - 1);
    const struct dma_map_ops *ops = &nommu_dma_ops;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(ops->map_page(&t.dev, page, 0, PAGE_SIZE, DMA_TO_DEVICE, nullptr), bus);
        KEXPECT_EQ(ops->map_page(&t.dev, page, 1, PAGE_SIZE, DMA_TO_DEVICE, nullptr), 0);
        KEXPECT_EQ(ops->map_page(nullptr, page, 1, PAGE_SIZE, DMA_TO_DEVICE, nullptr), bus + 1);
        const char *text = cap.finish();
        KEXPECT(!strstr(text, "nommu_"), "%s", text);
    }
    // A range past 4 GiB: only the page's number is used, never its contents.
    t.mask = DMA_BIT_MASK(32);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(ops->map_page(&t.dev, pfn_to_page(0xfffff), 0xfff, 2, DMA_FROM_DEVICE, nullptr),
                   0);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "nommu_map_single: overflow ffffffff+2 of device mask ffffffff"),
                "%s", text);
    }
    t.dev.dma_mask = nullptr;
    KEXPECT_EQ(ops->map_page(&t.dev, page, 0, 16, DMA_TO_DEVICE, nullptr), 0);
    t.dev.dma_mask = &t.mask;

    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], page, 512, 0);
    sg_set_page(&sg[1], page, 512, 1024);
    t.mask = bus + 1024 + 511;
    KEXPECT_EQ(ops->map_sg(&t.dev, sg, 2, DMA_TO_DEVICE, nullptr), 2);
    KEXPECT_EQ(sg[1].dma_address, bus + 1024);
    KEXPECT_EQ(sg[1].dma_length, 512u);
    t.mask = bus + 1024 + 510;
    KEXPECT_EQ(ops->map_sg(&t.dev, sg, 2, DMA_TO_DEVICE, nullptr), 0);
    __free_page(page);
}

KTEST(dma, declared_region_serves_first)
{
    test_dev t(DMA_BIT_MASK(32));
    phys_addr_t bus = hole_above_ram();
    KASSERT(dma_declare_coherent_memory(&t.dev, bus, DEVICE_BASE, 4 * PAGE_SIZE,
                                        DMA_MEMORY_MAP) == DMA_MEMORY_MAP);
    struct dma_coherent_mem *mem = t.dev.dma_mem;
    KASSERT(mem != nullptr);
    KEXPECT_EQ(mem->size, 4);
    KEXPECT_EQ(mem->pfn_base, bus >> PAGE_SHIFT);
    // One region per device: a second declaration fails and changes nothing.
    KEXPECT_EQ(dma_declare_coherent_memory(&t.dev, bus + (1 << 20), 0, PAGE_SIZE, DMA_MEMORY_IO), 0);
    KEXPECT(t.dev.dma_mem == mem);
    KEXPECT_EQ(dma_declare_coherent_memory(&t.dev, bus, 0, PAGE_SIZE, 0), 0);

    dma_addr_t ha, hb, hc, hd;
    char *base = (char *)mem->virt_base;
    void *a = dma_alloc_coherent(&t.dev, 4096, &ha, GFP_KERNEL);
    void *b = dma_alloc_coherent(&t.dev, 5000, &hb, GFP_KERNEL);      // 2 pages, 2-aligned
    void *c = dma_alloc_coherent(&t.dev, 100, &hc, GFP_KERNEL);
    KEXPECT(a == base && ha == DEVICE_BASE);
    KEXPECT(b == base + 2 * PAGE_SIZE && hb == DEVICE_BASE + 2 * PAGE_SIZE);
    KEXPECT(c == base + PAGE_SIZE && hc == DEVICE_BASE + PAGE_SIZE);
    KEXPECT_EQ(region_used(&t.dev), 4u);
    // Full, not exclusive: the platform allocator takes over.
    void *d = dma_alloc_coherent(&t.dev, 4096, &hd, GFP_KERNEL);
    KASSERT(d != nullptr);
    KEXPECT_EQ(hd, virt_to_phys(d));
    dma_free_coherent(&t.dev, 4096, d, hd);

    // User mappings of region buffers: 3 pages from page 2 of 4 do not fit.
    struct vm_area_struct vma;
    memset(&vma, 0, sizeof(vma));
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + 3 * PAGE_SIZE;
    vma.vm_pgoff = 2;
    int ret = 0;
    KEXPECT_EQ(dma_mmap_from_coherent(&t.dev, &vma, base, 4 * PAGE_SIZE, &ret), 1);
    KEXPECT_EQ(ret, -ENXIO);
    KEXPECT_EQ(dma_mmap_from_coherent(&t.dev, &vma, d, PAGE_SIZE, &ret), 0);
    KEXPECT_EQ(dma_mmap_from_coherent(&t.dev, &vma, base + PAGE_SIZE, 4 * PAGE_SIZE, &ret), 0);

    dma_free_coherent(&t.dev, 4096, a, ha);
    dma_free_coherent(&t.dev, 5000, b, hb);
    dma_free_coherent(&t.dev, 100, c, hc);
    KEXPECT_EQ(region_used(&t.dev), 0u);

    // Pages marked occupied are skipped; ranges outside the region refused.
    KEXPECT(dma_mark_declared_memory_occupied(&t.dev, DEVICE_BASE + PAGE_SIZE + 100, 10) ==
            base + PAGE_SIZE);
    KEXPECT(dma_mark_declared_memory_occupied(&t.dev, DEVICE_BASE + PAGE_SIZE, 10) ==
            ERR_PTR(-EBUSY));
    KEXPECT(dma_mark_declared_memory_occupied(&t.dev, DEVICE_BASE + 4 * PAGE_SIZE, 1) ==
            ERR_PTR(-EINVAL));
    KEXPECT(dma_mark_declared_memory_occupied(&t.dev, DEVICE_BASE + 3 * PAGE_SIZE, 2 * PAGE_SIZE) ==
            ERR_PTR(-EINVAL));
    KEXPECT(dma_mark_declared_memory_occupied(&t.dev, DEVICE_BASE - PAGE_SIZE, 1) ==
            ERR_PTR(-EINVAL));
    a = dma_alloc_coherent(&t.dev, 4096, &ha, GFP_KERNEL);
    b = dma_alloc_coherent(&t.dev, 4096, &hb, GFP_KERNEL);
    KEXPECT(a == base && b == base + 2 * PAGE_SIZE);
    dma_release_declared_memory(&t.dev);
    KEXPECT(t.dev.dma_mem == nullptr);

    // Exclusive: a full region is the end of it.
    KASSERT(dma_declare_coherent_memory(&t.dev, bus, DEVICE_BASE, PAGE_SIZE,
                                        DMA_MEMORY_IO | DMA_MEMORY_EXCLUSIVE) == DMA_MEMORY_IO);
    a = dma_alloc_coherent(&t.dev, 4096, &ha, GFP_KERNEL);
    KEXPECT(a != nullptr);
    KEXPECT(dma_alloc_coherent(&t.dev, 4096, &hb, GFP_KERNEL) == nullptr);
    KEXPECT(dma_alloc_coherent(&t.dev, 2 * PAGE_SIZE, &hb, GFP_KERNEL) == nullptr);
    dma_release_declared_memory(&t.dev);
}

namespace {

enum class probe_kind : u8 { buffers_and_pools, declaration };
probe_kind probe_does;
struct {
    void *buf[2];
    dma_addr_t handle[2];
    struct dma_pool *pool, *pool2;
    struct gen_pool *gpool;
    int result;
} probed;

int dma_probe(struct platform_device *pdev)
{
    struct device *dev = &pdev->dev;
    probed = {};
    probed.result = -ENOMEM;
    switch (probe_does) {
    case probe_kind::buffers_and_pools:
        for (int i = 0; i < 2; i++) {
            probed.buf[i] = dmam_alloc_coherent(dev, PAGE_SIZE, &probed.handle[i], GFP_KERNEL);
            if (!probed.buf[i])
                return -ENOMEM;
        }
        probed.pool = dmam_pool_create("ktest-managed", dev, 32, 0, 0);
        probed.pool2 = dmam_pool_create("ktest-managed2", dev, 64, 0, 0);
        probed.gpool = devm_gen_pool_create(dev, 5, -1);
        if (!probed.pool || !probed.pool2 || !probed.gpool)
            return -ENOMEM;
        break;
    case probe_kind::declaration:
        if (dmam_declare_coherent_memory(dev, hole_above_ram(), DEVICE_BASE, 2 * PAGE_SIZE,
                                         DMA_MEMORY_MAP) != DMA_MEMORY_MAP)
            return -ENOMEM;
        break;
    }
    probed.result = 0;
    return 0;
}

int dma_remove(struct platform_device *) { return 0; }

} // namespace

KTEST(dma, managed_resources_go_when_the_driver_detaches)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    ktest_fs::mounted_fs sys{"/ktdma", "sysfs"};
    struct platform_driver drv = {};
    drv.probe = dma_probe;
    drv.remove = dma_remove;
    drv.driver.name = "ktest-dma";
    KASSERT(platform_driver_register(&drv) == 0);

    // Buffers from a region the test declared, a pool and a special pool.
    struct platform_device *pdev = platform_device_alloc("ktest-dma", 1);
    KASSERT(pdev != nullptr);
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
    KASSERT(dma_declare_coherent_memory(&pdev->dev, hole_above_ram(), DEVICE_BASE, 4 * PAGE_SIZE,
                                        DMA_MEMORY_MAP) == DMA_MEMORY_MAP);
    probe_does = probe_kind::buffers_and_pools;
    KASSERT(platform_device_add(pdev) == 0);
    KEXPECT_EQ(probed.result, 0);
    KEXPECT(pdev->dev.driver == &drv.driver);
    KEXPECT_EQ(region_used(&pdev->dev), 2u);
    KEXPECT(dev_get_gen_pool(&pdev->dev) == probed.gpool);
    dma_addr_t h;
    void *block = dma_pool_alloc(probed.pool, GFP_KERNEL, &h);
    KEXPECT(block != nullptr);
    dma_pool_free(probed.pool, block, h);
    char buf[256] = {};
    KEXPECT(ktest_fs::path_io("/ktdma/devices/platform/ktest-dma.1/pools", O_RDONLY, buf,
                              sizeof(buf) - 1) > 0);
    KEXPECT(strstr(buf, "ktest-managed ") && strstr(buf, "ktest-managed2 "), "%s", buf);
    // A managed pool destroyed early leaves no record behind; an unmanaged
    // one given to the managed destroy is destroyed with a warning.
    dmam_pool_destroy(probed.pool2);
    struct dma_pool *plain = dma_pool_create("ktest-plain", &pdev->dev, 16, 0, 0);
    KEXPECT(plain != nullptr);
    if (plain)
        dmam_pool_destroy(plain);
    memset(buf, 0, sizeof(buf));
    KEXPECT(ktest_fs::path_io("/ktdma/devices/platform/ktest-dma.1/pools", O_RDONLY, buf,
                              sizeof(buf) - 1) > 0);
    KEXPECT(strstr(buf, "ktest-managed ") && !strstr(buf, "ktest-managed2") &&
            !strstr(buf, "ktest-plain"), "%s", buf);

    device_release_driver(&pdev->dev);
    KEXPECT(pdev->dev.driver == nullptr);
    KEXPECT_EQ(region_used(&pdev->dev), 0u);
    KEXPECT(list_empty(&pdev->dev.dma_pools));
    KEXPECT_EQ(ktest_fs::path_io("/ktdma/devices/platform/ktest-dma.1/pools", O_RDONLY, buf,
                                 sizeof(buf) - 1),
               -ENOENT);
    KEXPECT(dev_get_gen_pool(&pdev->dev) == nullptr);
    dma_release_declared_memory(&pdev->dev);
    platform_device_unregister(pdev);

    // A managed declaration goes with the driver, the region with it.
    pdev = platform_device_alloc("ktest-dma", 2);
    KASSERT(pdev != nullptr);
    probe_does = probe_kind::declaration;
    KASSERT(platform_device_add(pdev) == 0);
    KEXPECT_EQ(probed.result, 0);
    KEXPECT(pdev->dev.dma_mem != nullptr);
    device_release_driver(&pdev->dev);
    KEXPECT(pdev->dev.dma_mem == nullptr);
    platform_device_unregister(pdev);
    platform_driver_unregister(&drv);
}

KTEST(dma, managed_frees_find_their_records)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    test_dev t(DMA_BIT_MASK(32));
    dma_addr_t h;
    void *p = dmam_alloc_coherent(&t.dev, 3000, &h, GFP_KERNEL);
    KASSERT(p != nullptr);
    dmam_free_coherent(&t.dev, 3000, p, h);
    KEXPECT_EQ(devres_release_all(&t.dev), 0);

    // Never allocated with the managed form: freed, with a warning.
    p = dma_alloc_coherent(&t.dev, 3000, &h, GFP_KERNEL);
    KASSERT(p != nullptr);
    dmam_free_coherent(&t.dev, 3000, p, h);
    dmam_release_declared_memory(&t.dev);

    p = dma_alloc_coherent(&t.dev, 5000, &h, GFP_KERNEL);
    KASSERT(p != nullptr);
    struct sg_table sgt;
    KEXPECT_EQ(dma_common_get_sgtable(&t.dev, &sgt, p, h, 5000), 0);
    KEXPECT_EQ(sgt.nents, 1u);
    KEXPECT(sg_page(sgt.sgl) == virt_to_page(p));
    KEXPECT_EQ(sgt.sgl->length, 2 * PAGE_SIZE);
    KEXPECT_EQ(sgt.sgl->offset, 0u);
    sg_free_table(&sgt);
    dma_free_coherent(&t.dev, 5000, p, h);
}

namespace {

int detect_a() { return 0; }
int detect_b() { return 0; }
int detect_c() { return 0; }
int detect_x() { return 0; }
int detect_y() { return 0; }

} // namespace

// Dependencies run first whatever the link order; a cycle is reported and
// broken rather than swapped forever.
KTEST(dma, iommu_candidates_are_ordered_by_dependency)
{
    struct iommu_table_entry t[] = {
        { detect_c, detect_a, nullptr, nullptr, 0 },
        { detect_a, detect_b, nullptr, nullptr, 0 },
        { detect_b, nullptr, nullptr, nullptr, 0 },
    };
    sort_iommu_table(t, t + 3);
    KEXPECT(t[0].detect == detect_b && t[1].detect == detect_a && t[2].detect == detect_c);
    {
        ktest_console_capture cap;
        check_iommu_entries(t, t + 3);
        const char *text = cap.finish();
        KEXPECT(!strstr(text, "CYCLIC") && !strstr(text, "EXECUTION ORDER"), "%s", text);
    }

    struct iommu_table_entry cyc[] = {
        { detect_x, detect_y, nullptr, nullptr, 0 },
        { detect_y, detect_x, nullptr, nullptr, 0 },
    };
    sort_iommu_table(cyc, cyc + 2);
    ktest_console_capture cap;
    check_iommu_entries(cyc, cyc + 2);
    const char *text = cap.finish();
    KEXPECT(strstr(text, "CYCLIC DEPENDENCY FOUND!") && strstr(text, "BREAKING IT."), "%s", text);
    KEXPECT(!cyc[0].depend != !cyc[1].depend, "one dependency is cleared");
}
