// The software I/O TLB with real copies: bounces in both directions on map,
// sync and unmap, high-memory buffers, masks below and above the pool, a
// full pool, scatter lists and several CPUs at once. Booted with
// "swiotlb=force" the boot's own pool and operations are used; otherwise
// each case makes a small pool after start-up and forces bouncing for its
// own calls.
#include <tovra/ktest.h>
#include <tovra/ktest_dma.h>
#include <tovra/swiotlb.h>
#include <tovra/dma-mapping.h>
#include <tovra/highmem.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

constexpr size_t SLAB = 1u << IO_TLB_SHIFT;
constexpr size_t SEGMENT = IO_TLB_SEGSIZE * SLAB;

struct test_dev : ktest_dma_dev {
    explicit test_dev(u64 m) : ktest_dma_dev(m, "tlb-test") {}
};

bool booted_forced() { return ktest_booted_with("swiotlb=force"); }

// A pool for the case; bouncing of every mapping or only of what the mask
// does not reach.
struct tlb_case {
    bool own_pool = false;
    int saved_force;
    bool ok = true;
    explicit tlb_case(bool force)
    {
        saved_force = swiotlb_force;
        if (!io_tlb_nslabs) {
            ok = swiotlb_late_init_with_default_size(512 << 10) == 0;
            own_pool = ok;
        }
        swiotlb_force = force ? 1 : 0;
    }
    ~tlb_case()
    {
        swiotlb_force = saved_force;
        if (own_pool)
            swiotlb_free();
    }
};

const struct dma_map_ops *ops() { return &swiotlb_dma_ops; }

bool in_pool(dma_addr_t a, size_t size)
{
    return a >= io_tlb_start && a + size <= io_tlb_end;
}

void fill(void *p, size_t n, unsigned char seed)
{
    for (size_t i = 0; i < n; i++)
        ((unsigned char *)p)[i] = (unsigned char)(seed + i * 7);
}

bool holds(const void *p, size_t n, unsigned char seed)
{
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char *)p)[i] != (unsigned char)(seed + i * 7))
            return false;
    return true;
}

void *slot(dma_addr_t a) { return phys_to_virt(a); }

bool list_is_fresh()
{
    for (unsigned long i = 0; i < io_tlb_nslabs; i++)
        if (io_tlb_list[i] != IO_TLB_SEGSIZE - i % IO_TLB_SEGSIZE)
            return false;
    return true;
}

// Pages of the order that `wanted` accepts, or none after a few hundred
// tries; the rejected ones are given back.
template <typename F> struct page *find_pages(unsigned int order, F wanted)
{
    struct page *found = nullptr, *rejects = nullptr;
    for (int tries = 0; tries < 256 && !found; tries++) {
        struct page *p = alloc_pages(GFP_HIGHUSER, order);
        if (!p)
            break;
        if (wanted(p)) {
            found = p;
        } else {
            set_page_private(p, (unsigned long)rejects);
            rejects = p;
        }
    }
    while (rejects) {
        struct page *next = (struct page *)page_private(rejects);
        set_page_private(rejects, 0);
        __free_pages(rejects, order);
        rejects = next;
    }
    return found;
}

} // namespace

KTEST(swiotlb, boot_chooses_the_operations)
{
    test_dev t(DMA_BIT_MASK(32));
    if (booted_forced()) {
        KEXPECT(dma_ops == &swiotlb_dma_ops);
        KEXPECT_EQ(swiotlb_force, 1);
        KEXPECT_EQ(io_tlb_nslabs, IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT);
        KEXPECT_EQ(swiotlb_size_or_default(), IO_TLB_DEFAULT_SIZE);
        KEXPECT(swiotlb_dma_supported(&t.dev, DMA_BIT_MASK(32)));
        KEXPECT(!swiotlb_dma_supported(&t.dev, io_tlb_end - 2));
        return;
    }
    // Not chosen: no pool is kept.
    KEXPECT(dma_ops == &nommu_dma_ops);
    KEXPECT_EQ(io_tlb_nslabs, 0u);
    KEXPECT_EQ(swiotlb_nr_tbl(), 0u);
    {
        tlb_case c(false);
        KASSERT(c.ok);
        KEXPECT_EQ(swiotlb_nr_tbl(), 256u);     // small pools are made too
        KEXPECT(list_is_fresh());
        KEXPECT_EQ(io_tlb_end - io_tlb_start, 256 * SLAB);
    }
    KEXPECT_EQ(io_tlb_nslabs, 0u);
    KEXPECT_EQ(io_tlb_start, 0u);
}

KTEST(swiotlb, bounces_copy_in_both_directions)
{
    tlb_case c(true);
    KASSERT(c.ok);
    test_dev t(DMA_BIT_MASK(32));
    const size_t n = 6000;
    auto *buf = (unsigned char *)kmalloc(n, GFP_KERNEL);
    KASSERT(buf != nullptr);
    struct page *pg = virt_to_page(buf);
    unsigned long off = offset_in_page(buf);

    fill(buf, n, 1);
    dma_addr_t a = ops()->map_page(&t.dev, pg, off, n, DMA_BIDIRECTIONAL, nullptr);
    KASSERT(in_pool(a, n), "at %llx", a);
    KEXPECT(holds(slot(a), n, 1));

    // Part of a mapping, from inside a later slab or across a slab's end:
    // just those bytes move, at the same offsets on both sides.
    auto *tlb = (unsigned char *)slot(a);
    fill(tlb, n, 9);
    ops()->sync_single_for_cpu(&t.dev, a + 3000, 500, DMA_BIDIRECTIONAL);
    KEXPECT(holds(buf, 3000, 1));
    KEXPECT(!memcmp(buf + 3000, tlb + 3000, 500));
    KEXPECT(holds(buf + 3500, n - 3500, (unsigned char)(1 + 3500 * 7)));
    fill(buf, n, 10);
    ops()->sync_single_for_device(&t.dev, a + SLAB - 1, 2, DMA_BIDIRECTIONAL);
    KEXPECT(holds(tlb, SLAB - 1, 9));
    KEXPECT(tlb[SLAB - 1] == buf[SLAB - 1] && tlb[SLAB] == buf[SLAB]);
    KEXPECT(holds(tlb + SLAB + 1, n - SLAB - 1, (unsigned char)(9 + (SLAB + 1) * 7)));

    fill(slot(a), n, 2);                                    // the device writes
    ops()->sync_single_for_cpu(&t.dev, a, n, DMA_BIDIRECTIONAL);
    KEXPECT(holds(buf, n, 2));
    fill(buf, n, 3);                                        // the CPU writes
    ops()->sync_single_for_device(&t.dev, a, n, DMA_BIDIRECTIONAL);
    KEXPECT(holds(slot(a), n, 3));
    fill(slot(a), n, 4);
    ops()->unmap_page(&t.dev, a, n, DMA_BIDIRECTIONAL, nullptr);
    KEXPECT(holds(buf, n, 4));

    // To the device: nothing comes back, not even on a sync for the CPU.
    a = ops()->map_page(&t.dev, pg, off, n, DMA_TO_DEVICE, nullptr);
    KASSERT(in_pool(a, n));
    KEXPECT(holds(slot(a), n, 4));
    fill(slot(a), n, 5);
    ops()->sync_single_for_cpu(&t.dev, a, n, DMA_TO_DEVICE);
    ops()->unmap_page(&t.dev, a, n, DMA_TO_DEVICE, nullptr);
    KEXPECT(holds(buf, n, 4));

    // From the device: the device's data arrives on sync and on unmap.
    a = ops()->map_page(&t.dev, pg, off, n, DMA_FROM_DEVICE, nullptr);
    KASSERT(in_pool(a, n));
    fill(slot(a), n, 6);
    ops()->sync_single_for_device(&t.dev, a, n, DMA_FROM_DEVICE);
    KEXPECT(holds(slot(a), n, 6));
    ops()->sync_single_for_cpu(&t.dev, a, n, DMA_FROM_DEVICE);
    KEXPECT(holds(buf, n, 6));
    fill(slot(a), n, 7);
    ops()->unmap_page(&t.dev, a, n, DMA_FROM_DEVICE, nullptr);
    KEXPECT(holds(buf, n, 7));

    // Through the generic calls when the boot chose bouncing.
    if (booted_forced()) {
        a = dma_map_single(&t.dev, buf, n, DMA_BIDIRECTIONAL);
        KEXPECT(!dma_mapping_error(&t.dev, a));
        KASSERT(in_pool(a, n));
        KEXPECT(holds(slot(a), n, 7));
        fill(slot(a), n, 8);
        dma_unmap_single(&t.dev, a, n, DMA_BIDIRECTIONAL);
        KEXPECT(holds(buf, n, 8));
    }
    kfree(buf);
    KEXPECT(list_is_fresh());
}

// Bounced pages in high memory go through atomic mappings page by page; a
// buffer above the mask is bounced without forcing; a pool above the mask
// gives the overflow buffer and leaves the buffer alone.
KTEST(swiotlb, high_memory_and_masks)
{
    tlb_case c(false);
    KASSERT(c.ok);
    struct page *pages =
        find_pages(1, [](struct page *p) { return !totalhigh_pages || PageHighMem(p); });
    KASSERT(pages != nullptr);
    KEXPECT(!totalhigh_pages || PageHighMem(pages), "high memory when there is some");
    auto fill_pages = [&](unsigned char seed) {
        for (int i = 0; i < 2; i++) {
            void *p = kmap(pages + i);
            for (size_t k = 0; k < PAGE_SIZE; k++)
                ((unsigned char *)p)[k] = (unsigned char)(seed + (i * PAGE_SIZE + k) * 7);
            kunmap(pages + i);
        }
    };
    // The bytes [off, off + n) of the two pages.
    auto pages_hold = [&](size_t off, size_t n, unsigned char seed) {
        bool ok = true;
        for (size_t k = off; k < off + n && ok; k++) {
            void *p = kmap(pages + k / PAGE_SIZE);
            ok = ((unsigned char *)p)[k % PAGE_SIZE] == (unsigned char)(seed + k * 7);
            kunmap(pages + k / PAGE_SIZE);
        }
        return ok;
    };
    const size_t off = 3000, n = 3000;                    // across the two pages
    phys_addr_t phys = page_to_phys(pages) + off;

    // A 32-bit mask reaches the pages: only forcing bounces them.
    {
        test_dev t(DMA_BIT_MASK(32));
        KEXPECT_EQ(ops()->map_page(&t.dev, pages, off, n, DMA_BIDIRECTIONAL, nullptr), phys);
        swiotlb_force = 1;
        fill_pages(10);
        dma_addr_t a = ops()->map_page(&t.dev, pages, off, n, DMA_BIDIRECTIONAL, nullptr);
        KASSERT(in_pool(a, n));
        bool same = true;
        for (size_t k = 0; k < n; k++)
            same &= ((unsigned char *)slot(a))[k] == (unsigned char)(10 + (off + k) * 7);
        KEXPECT(same, "copied in from both pages");
        for (size_t k = 0; k < n; k++)
            ((unsigned char *)slot(a))[k] = (unsigned char)(11 + (off + k) * 7);
        ops()->unmap_page(&t.dev, a, n, DMA_BIDIRECTIONAL, nullptr);
        KEXPECT(pages_hold(off, n, 11));
        KEXPECT(pages_hold(0, off, 10) && pages_hold(off + n, 2 * PAGE_SIZE - off - n, 10),
                "nothing around the buffer was touched");
        swiotlb_force = 0;
    }
    // Where memory lies above the pool: a mask that reaches the pool but not
    // the buffer bounces it; a mask below the pool gives the overflow buffer,
    // and the buffer keeps its data.
    struct page *above = find_pages(0, [](struct page *p) { return page_to_phys(p) >= io_tlb_end; });
    KEXPECT(above || !booted_forced() || !totalhigh_pages, "the forced run has memory above its pool");
    if (above) {
        const size_t m = PAGE_SIZE - off;
        auto *v = (unsigned char *)kmap(above);
        {
            test_dev t(io_tlb_end - 1);
            fill(v + off, m, 12);
            dma_addr_t a = ops()->map_page(&t.dev, above, off, m, DMA_FROM_DEVICE, nullptr);
            KEXPECT(in_pool(a, m), "at %llx, pool ends %llx", a, io_tlb_end);
            if (in_pool(a, m)) {
                fill(slot(a), m, 13);
                ops()->unmap_page(&t.dev, a, m, DMA_FROM_DEVICE, nullptr);
            }
            KEXPECT(holds(v + off, m, 13));
        }
        if (io_tlb_start > SLAB) {
            test_dev t(io_tlb_start - 1);
            fill(v + off, m, 14);
            dma_addr_t a = ops()->map_page(&t.dev, above, off, m, DMA_FROM_DEVICE, nullptr);
            KEXPECT_EQ(a, io_tlb_overflow_buffer);
            KEXPECT(ops()->mapping_error(&t.dev, a));
            ops()->unmap_page(&t.dev, a, m, DMA_FROM_DEVICE, nullptr);
            KEXPECT(holds(v + off, m, 14));
        }
        kunmap(above);
        __free_page(above);
    }
    KEXPECT(list_is_fresh());
    __free_pages(pages, 1);
}

KTEST(swiotlb, full_pool_gives_the_overflow_buffer)
{
    tlb_case c(true);
    KASSERT(c.ok);
    test_dev t(DMA_BIT_MASK(32));
    unsigned long segments = io_tlb_nslabs / IO_TLB_SEGSIZE;
    auto *taken = (phys_addr_t *)kcalloc(segments, sizeof(phys_addr_t), GFP_KERNEL);
    auto *buf = (unsigned char *)__get_free_pages(GFP_KERNEL, get_order(SEGMENT));
    KASSERT(taken && buf);
    const phys_addr_t error = ~(phys_addr_t)0;

    // Whole segments, never copied: the buffer only names an address.
    unsigned long n = 0;
    {
        ktest_console_capture cap;
        for (; n <= segments; n++) {
            phys_addr_t a = swiotlb_tbl_map_single(&t.dev, io_tlb_start, virt_to_phys(buf),
                                                   SEGMENT, DMA_FROM_DEVICE);
            if (a == error)
                break;
            taken[n] = a;
        }
    }
    KEXPECT_EQ(n, segments);

    fill(buf, PAGE_SIZE, 20);
    {
        ktest_console_capture cap;
        dma_addr_t a = ops()->map_page(&t.dev, virt_to_page(buf), 0, PAGE_SIZE,
                                       DMA_BIDIRECTIONAL, nullptr);
        KEXPECT_EQ(a, io_tlb_overflow_buffer);
        KEXPECT(ops()->mapping_error(&t.dev, a));
        ops()->unmap_page(&t.dev, a, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);

        struct scatterlist sg[2];
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], buf, 100);
        sg_set_buf(&sg[1], buf + 200, 100);
        KEXPECT_EQ(ops()->map_sg(&t.dev, sg, 2, DMA_TO_DEVICE, nullptr), 0);
        KEXPECT_EQ(sg_dma_len(&sg[0]), 0u);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "DMA: Out of SW-IOMMU space for 4096 bytes at device tlb-test\n"),
                "%s", text);
        KEXPECT(strstr(text, "DMA: Out of SW-IOMMU space for 100 bytes at device tlb-test\n"),
                "%s", text);
    }
    KEXPECT(holds(buf, PAGE_SIZE, 20));

    for (unsigned long i = 0; i < n; i++)
        swiotlb_tbl_unmap_single(&t.dev, taken[i], SEGMENT, DMA_TO_DEVICE);
    KEXPECT(list_is_fresh());
    free_pages((unsigned long)buf, get_order(SEGMENT));
    kfree(taken);
}

// A list that does not fit gives its slots back without copying stale slot
// contents over the caller's buffers.
KTEST(swiotlb, scatter_lists_bounce_and_unwind)
{
    tlb_case c(true);
    KASSERT(c.ok);
    test_dev t(DMA_BIT_MASK(32));
    auto *b0 = (unsigned char *)__get_free_pages(GFP_KERNEL, get_order(SEGMENT));
    auto *b1 = (unsigned char *)__get_free_pages(GFP_KERNEL, get_order(SEGMENT));
    KASSERT(b0 && b1);
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], b0 + 10, 5000);
    sg_set_buf(&sg[1], b1, 300);
    fill(b0 + 10, 5000, 30);
    fill(b1, 300, 31);
    KASSERT(ops()->map_sg(&t.dev, sg, 2, DMA_BIDIRECTIONAL, nullptr) == 2);
    KEXPECT(in_pool(sg[0].dma_address, 5000) && in_pool(sg[1].dma_address, 300));
    KEXPECT_EQ(sg_dma_len(&sg[0]), 5000u);
    KEXPECT(holds(slot(sg[0].dma_address), 5000, 30) && holds(slot(sg[1].dma_address), 300, 31));
    fill(slot(sg[0].dma_address), 5000, 32);
    fill(slot(sg[1].dma_address), 300, 33);
    ops()->sync_sg_for_cpu(&t.dev, sg, 2, DMA_BIDIRECTIONAL);
    KEXPECT(holds(b0 + 10, 5000, 32) && holds(b1, 300, 33));
    fill(slot(sg[0].dma_address), 5000, 34);
    ops()->unmap_sg(&t.dev, sg, 2, DMA_BIDIRECTIONAL, nullptr);
    KEXPECT(holds(b0 + 10, 5000, 34));
    KEXPECT(list_is_fresh());

    // Leave one segment free: the first whole-segment entry fits, the second not.
    unsigned long segments = io_tlb_nslabs / IO_TLB_SEGSIZE;
    auto *taken = (phys_addr_t *)kcalloc(segments, sizeof(phys_addr_t), GFP_KERNEL);
    KASSERT(taken != nullptr);
    for (unsigned long i = 0; i + 1 < segments; i++) {
        taken[i] = swiotlb_tbl_map_single(&t.dev, io_tlb_start, virt_to_phys(b1), SEGMENT,
                                          DMA_FROM_DEVICE);
        KASSERT(taken[i] != ~(phys_addr_t)0, "segment %lu", i);
    }
    // Stale data in the free segment, as an earlier user left it.
    for (unsigned long s = 0; s < io_tlb_nslabs; s += IO_TLB_SEGSIZE)
        if (io_tlb_list[s] == IO_TLB_SEGSIZE)
            memset(phys_to_virt(io_tlb_start + s * SLAB), 0xee, SEGMENT);
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], b0, SEGMENT);
    sg_set_buf(&sg[1], b1, SEGMENT);
    fill(b0, SEGMENT, 35);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(ops()->map_sg(&t.dev, sg, 2, DMA_FROM_DEVICE, nullptr), 0);
    }
    KEXPECT_EQ(sg_dma_len(&sg[0]), 0u);
    KEXPECT(holds(b0, SEGMENT, 35), "the failed list left the buffer alone");
    phys_addr_t again = swiotlb_tbl_map_single(&t.dev, io_tlb_start, virt_to_phys(b0), SEGMENT,
                                               DMA_FROM_DEVICE);
    KEXPECT(again != ~(phys_addr_t)0, "the first entry's slots came back");
    if (again != ~(phys_addr_t)0)
        swiotlb_tbl_unmap_single(&t.dev, again, SEGMENT, DMA_TO_DEVICE);
    for (unsigned long i = 0; i + 1 < segments; i++)
        swiotlb_tbl_unmap_single(&t.dev, taken[i], SEGMENT, DMA_TO_DEVICE);
    KEXPECT(list_is_fresh());
    kfree(taken);
    free_pages((unsigned long)b0, get_order(SEGMENT));
    free_pages((unsigned long)b1, get_order(SEGMENT));
}

// Coherent memory from the pool when the pages lie beyond the mask. Pool
// slots that shadow no buffer say so in every slab, or a sync inside a later
// slab would copy to low physical memory.
KTEST(swiotlb, coherent_memory_below_the_mask)
{
    tlb_case c(false);
    KASSERT(c.ok);
    test_dev t(io_tlb_end - 1);
    auto shadows_nothing = [&](phys_addr_t a, size_t size) {
        unsigned long first = (unsigned long)((a - io_tlb_start) >> IO_TLB_SHIFT);
        for (unsigned long i = 0; i < swiotlb_slots::slabs_for(size); i++)
            KEXPECT_EQ(io_tlb_orig_addr[first + i], 0u, "size %zu slab %lu", size, i);
    };
    const size_t sizes[] = { 100, 4096, 6000 };
    for (size_t size : sizes) {
        dma_addr_t h = 0;
        void *p = swiotlb_alloc_coherent(&t.dev, size, &h, GFP_KERNEL);
        KASSERT(p != nullptr, "size %zu", size);
        KEXPECT(h + size - 1 <= t.mask, "size %zu at %llx", size, h);
        KEXPECT_EQ(h, virt_to_phys(p));
        bool zero = true;
        for (size_t k = 0; k < size; k++)
            zero &= ((unsigned char *)p)[k] == 0;
        KEXPECT(zero, "size %zu", size);
        if (in_pool(h, size))
            shadows_nothing(h, size);
        fill(p, size, 40);
        swiotlb_free_coherent(&t.dev, size, p, h);
    }
    // The slots coherent memory takes when the pages lie beyond the mask
    // (where the pages land is the allocator's choice).
    phys_addr_t a = swiotlb_tbl_map_single(&t.dev, io_tlb_start, 0, 6000, DMA_FROM_DEVICE);
    KASSERT(in_pool(a, 6000));
    shadows_nothing(a, 6000);
    swiotlb_tbl_unmap_single(&t.dev, a, 6000, DMA_FROM_DEVICE);
    KEXPECT(list_is_fresh());
}

namespace {

// Every free block of one order from the DMA zone, chained through page
// private: once the zone gives no more, none of a larger order is free
// either. Single blocks go back on request, the rest at the end.
struct dma_blocks {
    unsigned int order;
    struct page *head = nullptr;
    unsigned long count = 0;
    explicit dma_blocks(unsigned int o) : order(o)
    {
        while (struct page *p = alloc_pages(GFP_DMA | __GFP_NOWARN, order)) {
            set_page_private(p, (unsigned long)head);
            head = p;
            count++;
        }
    }
    ~dma_blocks()
    {
        while (head)
            give_back(head);
    }
    static struct page *next(struct page *p) { return (struct page *)page_private(p); }
    bool buddies(struct page *x, struct page *y) const
    {
        return (page_to_pfn(x) ^ page_to_pfn(y)) == (1UL << order);
    }
    void give_back(struct page *p)
    {
        struct page **pp = &head;
        while (*pp != p)
            pp = (struct page **)&page_private(*pp);
        *pp = next(p);
        set_page_private(p, 0);
        __free_pages(p, order);
        count--;
    }
};

} // namespace

// A pool set up after start-up is halved after each failure only while it
// would still exceed 512 slabs (1 MiB): with no free DMA block above 512
// slabs, a 4 MiB request fails and leaves no pool; with one of 1024 slabs
// it gets that and says so.
KTEST(swiotlb, late_pool_halves_no_lower_than_1mib)
{
    if (io_tlb_nslabs)
        return;     // the boot's pool stays
    dma_blocks blocks(get_order(1u << 20));
    // Two buddies, and two blocks that are not, whose own buddies stay taken.
    struct page *a = nullptr, *b = nullptr, *c[2] = {};
    for (struct page *p = blocks.head; p && !a; p = dma_blocks::next(p))
        for (struct page *q = dma_blocks::next(p); q && !a; q = dma_blocks::next(q))
            if (blocks.buddies(p, q)) {
                a = p;
                b = q;
            }
    int n = 0;
    for (struct page *p = blocks.head; p && n < 2; p = dma_blocks::next(p))
        if (p != a && p != b && (n == 0 || !blocks.buddies(p, c[0])))
            c[n++] = p;
    KASSERT(a && n == 2, "%lu blocks of 1 MiB in the DMA zone", blocks.count);

    blocks.give_back(c[0]);
    blocks.give_back(c[1]);
    {
        ktest_console_capture cap;
        int rc = swiotlb_late_init_with_default_size(4 << 20);
        KEXPECT_EQ(rc, -ENOMEM, "%lu slabs taken", io_tlb_nslabs);
        if (!rc)
            swiotlb_free();
    }
    KEXPECT_EQ(io_tlb_nslabs, 0u);

    blocks.give_back(a);
    blocks.give_back(b);
    {
        ktest_console_capture cap;
        int rc = swiotlb_late_init_with_default_size(4 << 20);
        const char *text = cap.finish();
        KASSERT(rc == 0, "%d", rc);
        KEXPECT_EQ(io_tlb_nslabs, 1024u);
        KEXPECT(strstr(text, "Warning: only able to allocate 2 MB for software IO TLB\n"), "%s",
                text);
        KEXPECT(list_is_fresh());
        swiotlb_free();
    }
    KEXPECT_EQ(io_tlb_nslabs, 0u);
}

namespace {

int bounce_body(struct ktest_racer *r)
{
    auto *dev = (struct device *)r->ctx;
    auto *buf = (unsigned char *)kmalloc(9000, GFP_KERNEL);
    if (!buf)
        return 1;
    int bad = 0;
    for (int round = 0; round < 200; round++) {
        size_t n = 1 + (size_t)(round * 997 + r->id * 131) % 8192;
        unsigned char seed = (unsigned char)(r->id * 40 + round);
        fill(buf, n, seed);
        dma_addr_t a = swiotlb_dma_ops.map_page(dev, virt_to_page(buf), offset_in_page(buf), n,
                                                DMA_BIDIRECTIONAL, nullptr);
        if (!in_pool(a, n) || !holds(slot(a), n, seed)) {
            bad++;
            continue;
        }
        fill(slot(a), n, (unsigned char)(seed + 1));
        if (round % 16 == 0)
            cond_resched();
        swiotlb_dma_ops.unmap_page(dev, a, n, DMA_BIDIRECTIONAL, nullptr);
        if (!holds(buf, n, (unsigned char)(seed + 1)))
            bad++;
    }
    kfree(buf);
    return bad;
}

} // namespace

KTEST(swiotlb, cpus_bounce_at_once)
{
    tlb_case c(true);
    KASSERT(c.ok);
    test_dev t(DMA_BIT_MASK(32));
    static ktest_racer r[4];
    KASSERT(ktest_race(r, 4, bounce_body, &t.dev));
    for (auto &x : r)
        KEXPECT_EQ(x.bad, 0, "thread %d", x.id);
    KEXPECT(list_is_fresh());
}
