// The graphics translation table of Intel chipsets with integrated
// graphics: one state record shared by a GATT-less AGP bridge driver and
// the interface a graphics driver would use.
#include "agp.h"
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/ioport.h>
#include <tovra/jiffies.h>
#include <tovra/mm.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <x86/cacheflush.h>
#include <x86/io.h>
#include <x86/msr.h>
#include <x86/pci_x86.h>

extern "C" {

struct intel_gtt_driver {
    unsigned int gen : 8;
    unsigned int is_g33 : 1;
    unsigned int is_pineview : 1;
    unsigned int is_ironlake : 1;
    unsigned int has_pgtbl_enable : 1;
    unsigned int dma_mask_size : 8;
    int (*setup)(void);
    void (*cleanup)(void);
    void (*write_entry)(dma_addr_t addr, unsigned int entry, unsigned int flags);
    bool (*check_flags)(unsigned int flags);
    void (*chipset_flush)(void);
};

struct intel_gtt_driver_description {
    unsigned int gmch_chip_id;
    const char *name;
    const struct intel_gtt_driver *gtt_driver;
};

struct _intel_private intel_private;

} // extern "C"

namespace {

constexpr int I810_PGETBL_CTL = 0x2020;
constexpr int I965_PGETBL_CTL2 = 0x20C4;
constexpr int I915_GFX_FLUSH_CNTL = 0x2170;
constexpr int I810_DRAM_CTL = 0x3000;
constexpr int I830_RDRAM_CHANNEL_TYPE = 0x03010;
constexpr int I830_HIC = 0x70;
constexpr int I830_GMCH_CTRL = 0x52;
constexpr int I810_SMRAM_MISCC = 0x70;
constexpr int I965_IFPADDR = 0x70;
constexpr int I915_IFPADDR = 0x60;
constexpr u32 PTE_VALID = 1;
constexpr u32 PTE_LOCAL = 0x2;
constexpr u32 PTE_CACHED = 0x6;
constexpr unsigned int AGP_DCACHE_MEMORY = 1;
constexpr unsigned int AGP_PHYS_MEMORY = 2;
constexpr unsigned int AGP_USER_MEMORY = AGP_USER_TYPES;
constexpr unsigned int AGP_USER_CACHED_MEMORY = AGP_USER_TYPES + 1;
constexpr int ddt[4] = { 0, 16, 32, 64 };
constexpr unsigned int KB = 1024, MB = 1024 * 1024;

struct pci_dev *bridge_dev() { return intel_private.bridge_dev; }
const struct intel_gtt_driver *drv() { return intel_private.driver; }
bool is_g33_type() { return drv()->is_g33; }

u32 reg_read(int where) { return readl(intel_private.registers + where); }
void reg_write(int where, u32 v) { writel(v, intel_private.registers + where); }
u16 gmch_ctrl()
{
    u16 v = 0;
    pci_read_config_word(bridge_dev(), I830_GMCH_CTRL, &v);
    return v;
}

// A read of the last entry written, so that the writes reach the device
// before the caller goes on.
void read_back_last(unsigned int entry)
{
    (void)readl(intel_private.gtt + entry);
}

} // namespace

extern "C" {

static void i810_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
    u32 pte_flags = PTE_VALID;
    if (flags == AGP_DCACHE_MEMORY)
        pte_flags |= PTE_LOCAL;
    else if (flags == AGP_USER_CACHED_MEMORY)
        pte_flags |= PTE_CACHED;
    writel((u32)addr | pte_flags, intel_private.gtt + entry);
}

static void i830_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
    u32 pte_flags = PTE_VALID;
    if (flags == AGP_USER_CACHED_MEMORY)
        pte_flags |= PTE_CACHED;
    writel((u32)addr | pte_flags, intel_private.gtt + entry);
}

static void i965_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
    // Address bits 35:32 go into bits 7:4.
    u32 high = (u32)((u64)addr >> 28) & 0xf0;
    i830_write_entry((dma_addr_t)((u32)addr | high), entry, flags);
}

static bool i830_check_flags(unsigned int flags)
{
    return flags == 0 || flags == AGP_PHYS_MEMORY || flags == AGP_USER_MEMORY ||
           flags == AGP_USER_CACHED_MEMORY;
}

static int i810_setup(void)
{
    struct page *table = alloc_pages(GFP_KERNEL | __GFP_ZERO, 4);
    if (!table)
        return -ENOMEM;
    intel_private.i81x_gtt_table = page_address(table);
    u64 reg_addr = pci_resource_start(intel_private.pcidev, 1);
    intel_private.registers = (u8 __iomem *)ioremap(reg_addr, 64 * KB);
    if (!intel_private.registers) {
        __free_pages(table, 4);
        intel_private.i81x_gtt_table = nullptr;
        return -ENOMEM;
    }
    reg_write(I810_PGETBL_CTL, (u32)page_to_phys(table) | 1);
    intel_private.gtt_phys_addr = reg_addr + 0x10000;
    // The state record outlives a removal: a probe again reads afresh.
    intel_private.num_dcache_entries = 0;
    if (reg_read(I810_DRAM_CTL) & 1) {
        dev_info(&intel_private.pcidev->dev, "detected 4MB dedicated video ram\n");
        intel_private.num_dcache_entries = 1024;
    }
    return 0;
}

static void i810_cleanup(void)
{
    reg_write(I810_PGETBL_CTL, 0);
    if (intel_private.i81x_gtt_table)
        __free_pages(virt_to_page(intel_private.i81x_gtt_table), 4);
    intel_private.i81x_gtt_table = nullptr;
}

static int i830_setup(void)
{
    u64 reg_addr = pci_resource_start(intel_private.pcidev, 1);
    intel_private.registers = (u8 __iomem *)ioremap(reg_addr, 64 * KB);
    if (!intel_private.registers)
        return -ENOMEM;
    intel_private.gtt_phys_addr = reg_addr + 0x10000;
    return 0;
}

static void i830_cleanup(void) {}

static void i830_chipset_flush(void)
{
    wbinvd_on_all_cpus();
    reg_write(I830_HIC, reg_read(I830_HIC) | (1u << 31));
    unsigned long end = jiffies + msecs_to_jiffies(1000);
    while (reg_read(I830_HIC) & (1u << 31)) {
        if (time_after(jiffies, end))
            break;
        udelay(50);
    }
}

} // extern "C"

namespace {

resource_size_t flush_page_align(void *, const struct resource *res, resource_size_t,
                                 resource_size_t)
{
    return res->start;
}

int intel_alloc_chipset_flush_resource(void)
{
    return pci_bus_alloc_resource(bridge_dev()->bus, &intel_private.ifp_resource, PAGE_SIZE,
                                  PAGE_SIZE, PCIBIOS_MIN_MEM, 0, flush_page_align, bridge_dev());
}

// A page the firmware placed: claimed where possible, used either way.
void claim_placed_flush_page(u64 start)
{
    intel_private.ifp_resource.start = start;
    intel_private.ifp_resource.end = start + PAGE_SIZE;
    intel_private.resource_valid = 1;
    if (request_resource(&iomem_resource, &intel_private.ifp_resource))
        intel_private.resource_valid = 0;
}

void intel_i965_g33_setup_chipset_flush(void)
{
    u32 temp_hi = 0, temp_lo = 0;
    pci_read_config_dword(bridge_dev(), I965_IFPADDR + 4, &temp_hi);
    pci_read_config_dword(bridge_dev(), I965_IFPADDR, &temp_lo);
    if (!(temp_lo & 1)) {
        if (intel_alloc_chipset_flush_resource())
            return;
        intel_private.resource_valid = 1;
        u64 start = intel_private.ifp_resource.start;
        pci_write_config_dword(bridge_dev(), I965_IFPADDR + 4, (u32)(start >> 32));
        pci_write_config_dword(bridge_dev(), I965_IFPADDR, (u32)start | 1);
    } else {
        claim_placed_flush_page(((u64)temp_hi << 32) | (temp_lo & ~1u));
    }
}

void intel_i915_setup_chipset_flush(void)
{
    u32 temp = 0;
    pci_read_config_dword(bridge_dev(), I915_IFPADDR, &temp);
    if (!(temp & 1)) {
        if (intel_alloc_chipset_flush_resource())
            return;
        intel_private.resource_valid = 1;
        pci_write_config_dword(bridge_dev(), I915_IFPADDR,
                               (u32)intel_private.ifp_resource.start | 1);
    } else {
        claim_placed_flush_page(temp & ~1u);
    }
}

void intel_i9xx_setup_flush(void)
{
    if (intel_private.ifp_resource.start)
        return;
    intel_private.ifp_resource.name = "Intel Flush Page";
    intel_private.ifp_resource.flags = IORESOURCE_MEM;
    if (is_g33_type() || drv()->gen >= 4)
        intel_i965_g33_setup_chipset_flush();
    else
        intel_i915_setup_chipset_flush();
    if (intel_private.ifp_resource.start)
        intel_private.i9xx_flush_page =
            (u8 __iomem *)ioremap(intel_private.ifp_resource.start, PAGE_SIZE);
    if (!intel_private.i9xx_flush_page)
        dev_err(&intel_private.pcidev->dev, "can't ioremap flush page - no chipset flushing\n");
}

} // namespace

extern "C" {

static int i9xx_setup(void)
{
    u64 reg_addr = pci_resource_start(intel_private.pcidev, 0);
    intel_private.registers = (u8 __iomem *)ioremap(reg_addr, 512 * KB);
    if (!intel_private.registers)
        return -ENOMEM;
    switch (drv()->gen) {
    case 3:
        intel_private.gtt_phys_addr = pci_resource_start(intel_private.pcidev, 3);
        break;
    case 5:
        intel_private.gtt_phys_addr = reg_addr + 2 * MB;
        break;
    default:
        intel_private.gtt_phys_addr = reg_addr + 512 * KB;
        break;
    }
    intel_i9xx_setup_flush();
    return 0;
}

static void i9xx_cleanup(void)
{
    if (intel_private.i9xx_flush_page)
        iounmap(intel_private.i9xx_flush_page);
    intel_private.i9xx_flush_page = nullptr;
    if (intel_private.resource_valid)
        release_resource(&intel_private.ifp_resource);
    intel_private.ifp_resource.start = 0;
    intel_private.resource_valid = 0;
}

static void i9xx_chipset_flush(void)
{
    if (intel_private.i9xx_flush_page)
        writel(1, intel_private.i9xx_flush_page);
}

extern const struct intel_gtt_driver i81x_gtt_driver = {
    .gen = 1, .is_g33 = 0, .is_pineview = 0, .is_ironlake = 0, .has_pgtbl_enable = 1,
    .dma_mask_size = 32, .setup = i810_setup, .cleanup = i810_cleanup,
    .write_entry = i810_write_entry, .check_flags = i830_check_flags, .chipset_flush = nullptr,
};
extern const struct intel_gtt_driver i8xx_gtt_driver = {
    .gen = 2, .is_g33 = 0, .is_pineview = 0, .is_ironlake = 0, .has_pgtbl_enable = 1,
    .dma_mask_size = 32, .setup = i830_setup, .cleanup = i830_cleanup,
    .write_entry = i830_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i830_chipset_flush,
};
extern const struct intel_gtt_driver i915_gtt_driver = {
    .gen = 3, .is_g33 = 0, .is_pineview = 0, .is_ironlake = 0, .has_pgtbl_enable = 1,
    .dma_mask_size = 32, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
    .write_entry = i830_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i9xx_chipset_flush,
};
extern const struct intel_gtt_driver g33_gtt_driver = {
    .gen = 3, .is_g33 = 1, .is_pineview = 0, .is_ironlake = 0, .has_pgtbl_enable = 0,
    .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
    .write_entry = i965_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i9xx_chipset_flush,
};
extern const struct intel_gtt_driver pineview_gtt_driver = {
    .gen = 3, .is_g33 = 1, .is_pineview = 1, .is_ironlake = 0, .has_pgtbl_enable = 0,
    .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
    .write_entry = i965_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i9xx_chipset_flush,
};
extern const struct intel_gtt_driver i965_gtt_driver = {
    .gen = 4, .is_g33 = 0, .is_pineview = 0, .is_ironlake = 0, .has_pgtbl_enable = 1,
    .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
    .write_entry = i965_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i9xx_chipset_flush,
};
extern const struct intel_gtt_driver g4x_gtt_driver = {
    .gen = 5, .is_g33 = 0, .is_pineview = 0, .is_ironlake = 0, .has_pgtbl_enable = 0,
    .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
    .write_entry = i965_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i9xx_chipset_flush,
};
extern const struct intel_gtt_driver ironlake_gtt_driver = {
    .gen = 5, .is_g33 = 0, .is_pineview = 0, .is_ironlake = 1, .has_pgtbl_enable = 0,
    .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
    .write_entry = i965_write_entry, .check_flags = i830_check_flags,
    .chipset_flush = i9xx_chipset_flush,
};

extern const struct intel_gtt_driver_description intel_gtt_chipsets[] = {
    { 0x7121, "i810", &i81x_gtt_driver },
    { 0x7123, "i810", &i81x_gtt_driver },
    { 0x7125, "i810", &i81x_gtt_driver },
    { 0x1132, "i815", &i81x_gtt_driver },
    { 0x3577, "830M", &i8xx_gtt_driver },
    { 0x2562, "845G", &i8xx_gtt_driver },
    { 0x358E, "854", &i8xx_gtt_driver },
    { 0x3582, "855GM", &i8xx_gtt_driver },
    { 0x2572, "865", &i8xx_gtt_driver },
    { 0x258A, "E7221 (i915)", &i915_gtt_driver },
    { 0x2582, "915G", &i915_gtt_driver },
    { 0x2592, "915GM", &i915_gtt_driver },
    { 0x2772, "945G", &i915_gtt_driver },
    { 0x27A2, "945GM", &i915_gtt_driver },
    { 0x27AE, "945GME", &i915_gtt_driver },
    { 0x2972, "946GZ", &i965_gtt_driver },
    { 0x2982, "G35", &i965_gtt_driver },
    { 0x2992, "965Q", &i965_gtt_driver },
    { 0x29A2, "965G", &i965_gtt_driver },
    { 0x2A02, "965GM", &i965_gtt_driver },
    { 0x2A12, "965GME/GLE", &i965_gtt_driver },
    { 0x29C2, "G33", &g33_gtt_driver },
    { 0x29B2, "Q35", &g33_gtt_driver },
    { 0x29D2, "Q33", &g33_gtt_driver },
    { 0xA011, "GMA3150", &pineview_gtt_driver },
    { 0xA001, "GMA3150", &pineview_gtt_driver },
    { 0x2A42, "GM45", &g4x_gtt_driver },
    { 0x2E02, "Eaglelake", &g4x_gtt_driver },
    { 0x2E12, "Q45/Q43", &g4x_gtt_driver },
    { 0x2E22, "G45/G43", &g4x_gtt_driver },
    { 0x2E42, "B43", &g4x_gtt_driver },
    { 0x2E92, "B43", &g4x_gtt_driver },
    { 0x2E32, "G41", &g4x_gtt_driver },
    { 0x0042, "HD Graphics", &ironlake_gtt_driver },
    { 0x0046, "HD Graphics", &ironlake_gtt_driver },
    { 0, nullptr, nullptr },
};

extern const struct aper_size_info_fixed intel_fake_agp_sizes[5] = {
    { 32, 8192, 3 }, { 64, 16384, 4 }, { 128, 32768, 5 }, { 256, 65536, 6 }, { 512, 131072, 7 },
};

} // extern "C"

namespace {

unsigned int intel_gtt_stolen_size(void)
{
    if (drv()->gen == 1)
        return 0;
    u16 gmch = gmch_ctrl();
    unsigned int stolen = 0;
    bool local = false;
    u16 bridge_id = bridge_dev()->device;
    if (bridge_id == 0x2560 || bridge_id == 0x3575) {
        switch (gmch & 0x70) {
        case 0x10: {
            u8 rdct = readb(intel_private.registers + I830_RDRAM_CHANNEL_TYPE);
            stolen = (unsigned int)(((rdct >> 5) & 1) + 1) * (unsigned int)ddt[(rdct >> 3) & 3] * MB;
            local = true;
            break;
        }
        case 0x20: stolen = 512 * KB; break;
        case 0x30: stolen = 1 * MB; break;
        case 0x40: stolen = 8 * MB; break;
        default: stolen = 0; break;
        }
    } else {
        static constexpr unsigned int mib[16] = { 0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160,
                                                  224, 352, 0, 0 };
        stolen = mib[(gmch >> 4) & 0xf] * MB;
    }
    if (stolen)
        dev_info(&bridge_dev()->dev, "detected %dK %s memory\n", (int)(stolen / KB),
                 local ? "local" : "stolen");
    else
        dev_info(&bridge_dev()->dev, "no pre-allocated video memory detected\n");
    return stolen;
}

void i965_adjust_pgetbl_size(unsigned int size_flag)
{
    u32 ctl2 = reg_read(I965_PGETBL_CTL2);
    reg_write(I965_PGETBL_CTL2, ctl2 & ~1u);
    u32 ctl = reg_read(I810_PGETBL_CTL);
    reg_write(I810_PGETBL_CTL, (ctl & ~0xeu) | size_flag);
}

unsigned int i965_gtt_total_entries(void)
{
    if (drv()->gen == 5) {
        switch ((gmch_ctrl() >> 8) & 0xf) {
        case 0x1: case 0x9: i965_adjust_pgetbl_size(6); break;
        case 0x3: case 0xB: i965_adjust_pgetbl_size(8); break;
        case 0xA: i965_adjust_pgetbl_size(10); break;
        default: break;
        }
    }
    switch (reg_read(I810_PGETBL_CTL) & 0xe) {
    case 0: return 128 * KB;
    case 2: return 64 * KB;
    case 4: return 32 * KB;
    case 6: return 256 * KB;
    case 8: return 512 * KB;
    case 10: return 384 * KB;
    default:
        dev_info(&intel_private.pcidev->dev, "unknown page table size, assuming 512KB\n");
        return 128 * KB;
    }
}

} // namespace

extern "C" {

static unsigned int intel_gtt_mappable_entries(void)
{
    if (drv()->gen == 1) {
        u32 smram = 0;
        pci_read_config_dword(bridge_dev(), I810_SMRAM_MISCC, &smram);
        return (smram & (1u << 16)) ? 32 * MB / PAGE_SIZE : 64 * MB / PAGE_SIZE;
    }
    if (drv()->gen == 2)
        return (gmch_ctrl() & 1) ? 64 * MB / PAGE_SIZE : 128 * MB / PAGE_SIZE;
    return (unsigned int)(pci_resource_len(intel_private.pcidev, 2) >> PAGE_SHIFT);
}

} // extern "C"

namespace {

unsigned int intel_gtt_total_entries(void)
{
    if (is_g33_type() || drv()->gen >= 4)
        return i965_gtt_total_entries();
    return intel_gtt_mappable_entries();
}

void unmap_registers()
{
    if (intel_private.registers)
        iounmap(intel_private.registers);
    intel_private.registers = nullptr;
}

void free_scratch_page()
{
    struct page *page = intel_private.scratch_page;
    if (!page)
        return;
    set_pages_wb(page, 1);
    put_page(page);
    __free_page(page);
    intel_private.scratch_page = nullptr;
}

int intel_gtt_init(void)
{
    int ret = drv()->setup();
    if (ret)
        return ret;
    intel_private.gtt_mappable_entries = intel_gtt_mappable_entries();
    intel_private.gtt_total_entries = intel_gtt_total_entries();
    intel_private.PGETBL_save = reg_read(I810_PGETBL_CTL) & ~1u;
    if (drv()->has_pgtbl_enable)
        intel_private.PGETBL_save |= 1;
    dev_info(&bridge_dev()->dev, "detected gtt size: %dK total, %dK mappable\n",
             (int)intel_private.gtt_total_entries * 4, (int)intel_private.gtt_mappable_entries * 4);

    unsigned long gtt_bytes = (unsigned long)intel_private.gtt_total_entries * 4;
    u32 __iomem *gtt = nullptr;
    if (drv()->gen >= 3)
        gtt = (u32 __iomem *)ioremap_wc(intel_private.gtt_phys_addr, gtt_bytes);
    if (!gtt)
        gtt = (u32 __iomem *)ioremap_nocache(intel_private.gtt_phys_addr, gtt_bytes);
    if (!gtt) {
        drv()->cleanup();
        unmap_registers();
        return -ENOMEM;
    }
    intel_private.gtt = gtt;
    global_cache_flush();
    intel_private.stolen_size = intel_gtt_stolen_size();

    struct page *page = alloc_page(GFP_KERNEL | GFP_DMA32 | __GFP_ZERO);
    if (!page) {
        drv()->cleanup();
        iounmap(intel_private.gtt);
        intel_private.gtt = nullptr;
        unmap_registers();
        return -ENOMEM;
    }
    get_page(page);
    set_pages_uc(page, 1);
    intel_private.scratch_page = page;
    intel_private.scratch_page_dma = page_to_phys(page);
    intel_private.gma_bus_addr = pci_resource_start(intel_private.pcidev, drv()->gen <= 2 ? 0 : 2);
    return 0;
}

// The scratch page's entries for a range, the last one read back.
void clear_range(unsigned int first_entry, unsigned int num_entries)
{
    for (unsigned int i = first_entry; i < first_entry + num_entries; i++)
        drv()->write_entry(intel_private.scratch_page_dma, i, 0);
    if (num_entries)
        read_back_last(first_entry + num_entries - 1);
}

// A range inside the table, checked without overflow.
bool in_table(long pg_start, size_t count)
{
    long total = (long)intel_private.gtt_total_entries;
    return pg_start >= 0 && pg_start <= total && count <= (size_t)(total - pg_start);
}

} // namespace

extern "C" {

bool intel_enable_gtt(void)
{
    struct pci_dev *gfx = intel_private.pcidev;
    if (drv()->gen == 2) {
        u16 gmch = gmch_ctrl();
        pci_write_config_word(bridge_dev(), I830_GMCH_CTRL, (u16)(gmch | 4));
        if (!(gmch_ctrl() & 4)) {
            dev_err(&gfx->dev, "failed to enable the GTT: GMCH_CTRL=%x\n", gmch_ctrl());
            return false;
        }
    }
    if (drv()->gen >= 3)
        reg_write(I915_GFX_FLUSH_CNTL, 0);
    reg_write(I810_PGETBL_CTL, intel_private.PGETBL_save);
    if (drv()->has_pgtbl_enable) {
        u32 reg = reg_read(I810_PGETBL_CTL);
        if (!(reg & 1)) {
            dev_err(&gfx->dev, "failed to enable the GTT: PGETBL=%x [expected %x]\n", reg,
                    intel_private.PGETBL_save);
            return false;
        }
    }
    if (drv()->gen >= 3)
        reg_write(I915_GFX_FLUSH_CNTL, 0);
    return true;
}
EXPORT_SYMBOL(intel_enable_gtt);

void intel_gmch_remove(void)
{
    if (--intel_private.refcount)
        return;
    if (intel_private.pcidev)
        pci_dev_put(intel_private.pcidev);
    if (intel_private.bridge_dev)
        pci_dev_put(intel_private.bridge_dev);
    intel_private.pcidev = intel_private.bridge_dev = nullptr;
    intel_private.driver = nullptr;
}
EXPORT_SYMBOL(intel_gmch_remove);

void intel_gtt_get(u64 *gtt_total, u64 *stolen_size, phys_addr_t *mappable_base,
                   u64 *mappable_end)
{
    *gtt_total = (u64)intel_private.gtt_total_entries << PAGE_SHIFT;
    *stolen_size = intel_private.stolen_size;
    *mappable_base = intel_private.gma_bus_addr;
    *mappable_end = (u64)intel_private.gtt_mappable_entries << PAGE_SHIFT;
}
EXPORT_SYMBOL(intel_gtt_get);

void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries)
{
    if (!in_table(first_entry, num_entries))
        return;
    clear_range(first_entry, num_entries);
}
EXPORT_SYMBOL(intel_gtt_clear_range);

void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags)
{
    unsigned int j = pg_start;
    struct scatterlist *sg;
    unsigned int i;
    for_each_sg(st->sgl, sg, st->nents, i) {
        unsigned int len = sg_dma_len(sg) >> PAGE_SHIFT;
        for (unsigned int m = 0; m < len; m++) {
            // Past the table: the rest of the list is dropped, not written.
            if (j >= intel_private.gtt_total_entries)
                goto out;
            drv()->write_entry(sg_dma_address(sg) + ((dma_addr_t)m << PAGE_SHIFT), j, flags);
            j++;
        }
    }
out:
    if (j > pg_start)
        read_back_last(j - 1);
}
EXPORT_SYMBOL(intel_gtt_insert_sg_entries);

void intel_gtt_chipset_flush(void)
{
    if (drv() && drv()->chipset_flush)
        drv()->chipset_flush();
}
EXPORT_SYMBOL(intel_gtt_chipset_flush);

int intel_fake_agp_fetch_size(void)
{
    unsigned int aper_mib = intel_private.gtt_mappable_entries * PAGE_SIZE / MB;
    for (int i = 0; i < 5; i++) {
        if ((unsigned int)intel_fake_agp_sizes[i].size == aper_mib) {
            agp_bridge->current_size = agp_bridge->previous_size =
                (void *)&intel_fake_agp_sizes[i];
            agp_bridge->aperture_size_idx = i;
            return intel_fake_agp_sizes[i].size;
        }
    }
    return 0;
}

int intel_fake_agp_configure(void)
{
    if (!intel_enable_gtt())
        return -EIO;
    intel_private.clear_fake_agp = true;
    agp_bridge->gart_bus_addr = (unsigned long)intel_private.gma_bus_addr;
    return 0;
}

void intel_fake_agp_enable(struct agp_bridge_data *, u32) {}

void intel_gtt_cleanup(void)
{
    // A registration that fails after the core undid the set-up comes
    // here a second time; every set-up maps the registers, which the
    // first undo left unmapped.
    if (!intel_private.registers)
        return;
    drv()->cleanup();
    if (intel_private.gtt)
        iounmap(intel_private.gtt);
    intel_private.gtt = nullptr;
    unmap_registers();
    free_scratch_page();
}

int intel_fake_agp_create_gatt_table(struct agp_bridge_data *bridge)
{
    bridge->gatt_table_real = nullptr;
    bridge->gatt_table = nullptr;
    bridge->gatt_bus_addr = 0;
    return 0;
}

int intel_fake_agp_free_gatt_table(struct agp_bridge_data *)
{
    return 0;
}

int intel_fake_agp_insert_entries(struct agp_memory *mem, long pg_start, int type)
{
    if (intel_private.clear_fake_agp) {
        unsigned int start = intel_private.stolen_size / PAGE_SIZE;
        unsigned int end = intel_private.gtt_mappable_entries;
        if (start < end)
            clear_range(start, end - start);
        intel_private.clear_fake_agp = false;
    }
    if (drv()->gen == 1 && (unsigned int)type == AGP_DCACHE_MEMORY) {
        long n = intel_private.num_dcache_entries;
        if (pg_start < 0 || pg_start > n || mem->page_count > (size_t)(n - pg_start))
            return -EINVAL;
        if (!mem->is_flushed)
            global_cache_flush();
        for (long i = pg_start; i < pg_start + (long)mem->page_count; i++)
            drv()->write_entry((dma_addr_t)i * PAGE_SIZE, (unsigned int)i, type);
        // A block of no pages (a chipset without dedicated memory makes
        // them) writes nothing: there is no last entry to read back.
        if (mem->page_count)
            read_back_last((unsigned int)(pg_start + (long)mem->page_count - 1));
        return 0;
    }
    if (mem->page_count == 0) {
        mem->is_flushed = true;
        return 0;
    }
    if (!in_table(pg_start, mem->page_count) || (u32)type != mem->type ||
        !drv()->check_flags((unsigned int)type)) {
        mem->is_flushed = true;
        return -EINVAL;
    }
    if (!mem->is_flushed)
        global_cache_flush();
    for (size_t j = 0; j < mem->page_count; j++)
        drv()->write_entry(page_to_phys(mem->pages[j]), (unsigned int)(pg_start + (long)j),
                           (unsigned int)type);
    read_back_last((unsigned int)(pg_start + (long)mem->page_count - 1));
    mem->is_flushed = true;
    return 0;
}

int intel_fake_agp_remove_entries(struct agp_memory *mem, long pg_start, int)
{
    if (mem->page_count == 0)
        return 0;
    if (!in_table(pg_start, mem->page_count))
        return -EINVAL;
    clear_range((unsigned int)pg_start, (unsigned int)mem->page_count);
    return 0;
}

struct agp_memory *intel_fake_agp_alloc_by_type(size_t pg_count, int type)
{
    if ((unsigned int)type == AGP_DCACHE_MEMORY) {
        if (drv()->gen != 1 || pg_count != (size_t)intel_private.num_dcache_entries)
            return nullptr;
        struct agp_memory *mem = agp_create_memory(1);
        if (!mem)
            return nullptr;
        mem->type = AGP_DCACHE_MEMORY;
        mem->page_count = pg_count;
        mem->num_scratch_pages = 0;
        agp_free_page_array(mem);
        return mem;
    }
    if ((unsigned int)type != AGP_PHYS_MEMORY || (pg_count != 1 && pg_count != 4))
        return nullptr;
    struct page *page;
    if (pg_count == 1) {
        page = agp_bridge->driver->agp_alloc_page(agp_bridge);
    } else {
        page = alloc_pages(GFP_KERNEL | GFP_DMA32, 2);
        if (page && set_pages_uc(page, 4) < 0) {
            set_pages_wb(page, 4);
            __free_pages(page, 2);
            page = nullptr;
        }
        if (page) {
            get_page(page);
            atomic_inc(&agp_bridge->current_memory_agp);
        }
    }
    if (!page)
        return nullptr;
    struct agp_memory *mem = agp_create_memory((int)pg_count);
    if (!mem) {
        if (pg_count == 4) {
            set_pages_wb(page, 4);
            put_page(page);
            __free_pages(page, 2);
            atomic_dec(&agp_bridge->current_memory_agp);
        } else {
            agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_UNMAP);
            agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_FREE);
        }
        return nullptr;
    }
    for (size_t i = 0; i < pg_count; i++)
        mem->pages[i] = page + i;
    mem->page_count = pg_count;
    mem->num_scratch_pages = (int)pg_count;
    mem->type = AGP_PHYS_MEMORY;
    mem->physical = (u32)page_to_phys(page);
    return mem;
}

void intel_i810_free_by_type(struct agp_memory *curr)
{
    agp_free_key(curr->key);
    if (curr->type == AGP_PHYS_MEMORY && curr->pages) {
        if (curr->page_count == 4) {
            struct page *page = curr->pages[0];
            set_pages_wb(page, 4);
            put_page(page);
            __free_pages(page, 2);
            atomic_dec(&agp_bridge->current_memory_agp);
        } else {
            agp_bridge->driver->agp_destroy_page(curr->pages[0], AGP_PAGE_DESTROY_UNMAP);
            agp_bridge->driver->agp_destroy_page(curr->pages[0], AGP_PAGE_DESTROY_FREE);
        }
        agp_free_page_array(curr);
    }
    kfree(curr);
}

} // extern "C"

namespace {

constexpr struct agp_bridge_driver make_fake_agp_driver()
{
    struct agp_bridge_driver d = {};
    d.aperture_sizes = intel_fake_agp_sizes;
    d.num_aperture_sizes = 5;
    d.size_type = FIXED_APER_SIZE;
    d.needs_scratch_page = false;
    d.fetch_size = intel_fake_agp_fetch_size;
    d.configure = intel_fake_agp_configure;
    d.agp_enable = intel_fake_agp_enable;
    d.cleanup = intel_gtt_cleanup;
    d.cache_flush = global_cache_flush;
    d.create_gatt_table = intel_fake_agp_create_gatt_table;
    d.free_gatt_table = intel_fake_agp_free_gatt_table;
    d.insert_memory = intel_fake_agp_insert_entries;
    d.remove_memory = intel_fake_agp_remove_entries;
    d.alloc_by_type = intel_fake_agp_alloc_by_type;
    d.free_by_type = intel_i810_free_by_type;
    d.agp_alloc_page = agp_generic_alloc_page;
    d.agp_alloc_pages = agp_generic_alloc_pages;
    d.agp_destroy_page = agp_generic_destroy_page;
    d.agp_destroy_pages = agp_generic_destroy_pages;
    return d;
}

// The graphics function of a row without one given: the first function
// 0 with the row's ID.
struct pci_dev *find_gmch(unsigned int device)
{
    struct pci_dev *gmch = pci_get_device(PCI_VENDOR_ID_INTEL, device, nullptr);
    if (gmch && PCI_FUNC(gmch->devfn) != 0)
        gmch = pci_get_device(PCI_VENDOR_ID_INTEL, device, gmch);
    return gmch;
}

} // namespace

extern "C" {

const struct agp_bridge_driver intel_fake_agp_driver = make_fake_agp_driver();

int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu_pdev,
                     struct agp_bridge_data *bridge)
{
    if (intel_private.driver) {
        intel_private.refcount++;
        return 1;
    }
    const struct intel_gtt_driver_description *row = intel_gtt_chipsets;
    for (; row->name; row++) {
        if (gpu_pdev) {
            if (gpu_pdev->device == row->gmch_chip_id) {
                intel_private.pcidev = pci_dev_get(gpu_pdev);
                break;
            }
        } else if ((intel_private.pcidev = find_gmch(row->gmch_chip_id)) != nullptr) {
            break;
        }
    }
    if (!row->name)
        return 0;
    intel_private.driver = row->gtt_driver;
    intel_private.refcount++;
    if (bridge) {
        bridge->driver = &intel_fake_agp_driver;
        bridge->dev_private_data = &intel_private;
        bridge->dev = bridge_pdev;
    }
    intel_private.bridge_dev = pci_dev_get(bridge_pdev);
    dev_info(&bridge_pdev->dev, "Intel %s Chipset\n", row->name);

    unsigned int bits = drv()->dma_mask_size;
    if (dma_set_mask(&intel_private.pcidev->dev, DMA_BIT_MASK(bits)))
        dev_err(&intel_private.pcidev->dev, "set gfx device dma mask %d-bit failed!\n", bits);
    else
        (void)dma_set_coherent_mask(&intel_private.pcidev->dev, DMA_BIT_MASK(bits));

    if (intel_gtt_init() != 0) {
        intel_gmch_remove();
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(intel_gmch_probe);

} // extern "C"
