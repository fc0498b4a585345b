// A real device moving data through the DMA API: the emulator's "edu" board
// copies a buffer from memory into its own and back, through the direct
// operations and through the bounce buffers. Its engine reaches only 28
// address bits, so the run that has the board ("swiotlb_edu_ktest") keeps
// memory below 256 MiB. Without the board the case has nothing to drive.
#include <tovra/ktest.h>
#include <tovra/dma-mapping.h>
#include <tovra/swiotlb.h>
#include <tovra/pci.h>
#include <tovra/delay.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <x86/io.h>

namespace {

constexpr unsigned int EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_ID = 0x00, EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_COUNT = 0x90,
                       EDU_DMA_CMD = 0x98;
constexpr u32 EDU_DMA_RUN = 0x1, EDU_DMA_TO_MEMORY = 0x2;
constexpr u32 EDU_BUFFER = 0x40000;            // the board's own 4 KiB

// One transfer; false when the engine does not finish within a generous
// guest time (it takes 100 ms of virtual time).
bool edu_dma(void __iomem *regs, u32 src, u32 dst, u32 count, u32 cmd)
{
    writel(src, (char *)regs + EDU_DMA_SRC);
    writel(dst, (char *)regs + EDU_DMA_DST);
    writel(count, (char *)regs + EDU_DMA_COUNT);
    writel(cmd | EDU_DMA_RUN, (char *)regs + EDU_DMA_CMD);
    unsigned long end = jiffies + 30 * HZ;
    while (readl((char *)regs + EDU_DMA_CMD) & EDU_DMA_RUN) {
        if (time_after(jiffies, end))
            return false;
        msleep(5);
    }
    return true;
}

void fill(unsigned char *p, size_t n, unsigned char seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)(seed + i * 13);
}

} // namespace

KTEST(swiotlb_edu, board_copies_through_the_dma_api)
{
    struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
    if (!ktest_booted_with("swiotlb_edu_ktest")) {
        pci_dev_put(pdev);
        return;
    }
    KASSERT(pdev != nullptr, "the run has an edu board");
    // The firmware placed the board's registers; decoding and mastering are
    // switched on here directly, without claiming its regions.
    u16 cmd;
    KASSERT(pci_read_config_word(pdev, PCI_COMMAND, &cmd) == 0);
    KASSERT(pci_write_config_word(pdev, PCI_COMMAND,
                                  cmd | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER) == 0);
    struct device *dev = &pdev->dev;
    KEXPECT_EQ(dma_set_mask(dev, DMA_BIT_MASK(28)), 0);
    void __iomem *regs = ioremap_nocache(pci_resource_start(pdev, 0), PAGE_SIZE);
    KASSERT(regs != nullptr);
    KEXPECT_EQ(readl((char *)regs + EDU_ID) & 0xff, 0xedu);

    const size_t n = 3000;
    auto *out = (unsigned char *)kmalloc(n, GFP_KERNEL);
    auto *in = (unsigned char *)kmalloc(n, GFP_KERNEL);
    KASSERT(out && in);
    // Through the boot's operations (bounce buffers when forced), then
    // through the direct ones.
    const struct dma_map_ops *tables[] = { dma_ops, &nommu_dma_ops };
    for (int k = 0; k < 2; k++) {
        const struct dma_map_ops *o = tables[k];
        unsigned char seed = (unsigned char)(50 + k);
        fill(out, n, seed);
        memset(in, 0, n);
        dma_addr_t a = o->map_page(dev, virt_to_page(out), offset_in_page(out), n, DMA_TO_DEVICE,
                                   nullptr);
        dma_addr_t b = o->map_page(dev, virt_to_page(in), offset_in_page(in), n, DMA_FROM_DEVICE,
                                   nullptr);
        KASSERT(a + n - 1 <= DMA_BIT_MASK(28) && b + n - 1 <= DMA_BIT_MASK(28),
                "table %d: %llx %llx", k, a, b);
        if (o == &swiotlb_dma_ops)
            KEXPECT(a != virt_to_phys(out) && b != virt_to_phys(in), "bounced");
        KEXPECT(edu_dma(regs, (u32)a, EDU_BUFFER, n, 0), "table %d: to the board", k);
        KEXPECT(edu_dma(regs, EDU_BUFFER, (u32)b, n, EDU_DMA_TO_MEMORY), "table %d: back", k);
        if (o->sync_single_for_cpu)
            o->sync_single_for_cpu(dev, b, n, DMA_FROM_DEVICE);
        KEXPECT(!memcmp(in, out, n), "table %d: seen after the sync", k);
        memset(in, 0, n);
        if (o->unmap_page) {
            o->unmap_page(dev, a, n, DMA_TO_DEVICE, nullptr);
            o->unmap_page(dev, b, n, DMA_FROM_DEVICE, nullptr);
        }
        if (o == &swiotlb_dma_ops)
            KEXPECT(!memcmp(in, out, n), "table %d: copied back on unmap", k);
    }
    KEXPECT(dma_ops == &swiotlb_dma_ops, "the run bounces");

    iounmap(regs);
    kfree(out);
    kfree(in);
    dma_set_mask(dev, DMA_BIT_MASK(32));
    KEXPECT_EQ(pci_write_config_word(pdev, PCI_COMMAND, cmd), 0);
    pci_dev_put(pdev);
}
