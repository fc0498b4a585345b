#pragma once
// Mapping memory for devices that read and write it by DMA. Without an I/O
// memory-management unit a bus address is the physical address; the
// platform's operations table (`dma_ops`, one for every device) checks it
// against the device's mask or bounces it through the software I/O TLB.
//
// Coherent buffers come first from the device's declared region, then from
// the platform's allocator. The calls that allocate may sleep unless the
// flags say otherwise; freeing coherent memory must not run with interrupts
// disabled.
#include <tovra/types.h>
#include <tovra/device.h>
#include <tovra/scatterlist.h>
#include <tovra/mm.h>
#include <tovra/bug.h>

enum dma_data_direction : int {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

static inline bool valid_dma_direction(int dir)
{
    return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

#define DMA_BIT_MASK(n)   (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
#define ISA_DMA_BIT_MASK  DMA_BIT_MASK(24)

// Attributes of a mapping; none are interpreted on this platform.
struct dma_attrs {
    unsigned long flags;
};

struct vm_area_struct;

struct dma_map_ops {
    void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                   struct dma_attrs *attrs);
    void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
                 struct dma_attrs *attrs);
    int (*mmap)(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
                dma_addr_t dma_addr, size_t size, struct dma_attrs *attrs);
    int (*get_sgtable)(struct device *dev, struct sg_table *sgt, void *cpu_addr,
                       dma_addr_t dma_addr, size_t size, struct dma_attrs *attrs);
    dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset,
                           size_t size, enum dma_data_direction dir, struct dma_attrs *attrs);
    void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size,
                       enum dma_data_direction dir, struct dma_attrs *attrs);
    int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents,
                  enum dma_data_direction dir, struct dma_attrs *attrs);
    void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents,
                     enum dma_data_direction dir, struct dma_attrs *attrs);
    void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                enum dma_data_direction dir);
    void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                   enum dma_data_direction dir);
    void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents,
                            enum dma_data_direction dir);
    void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
                               enum dma_data_direction dir);
    int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
    int (*dma_supported)(struct device *dev, u64 mask);
    int (*set_dma_mask)(struct device *dev, u64 mask);
    int is_phys;
};

// Flags of a declared coherent region.
#define DMA_MEMORY_MAP       0x01    // the region may be mapped into the kernel
#define DMA_MEMORY_IO        0x02    // the region is I/O memory
#define DMA_MEMORY_INCLUDES_CHILDREN 0x04
#define DMA_MEMORY_EXCLUSIVE 0x08    // no fallback to other memory when full

// A device's declared coherent region: one bit per page, set = allocated.
struct dma_coherent_mem {
    void *virt_base;
    dma_addr_t device_base;
    phys_addr_t pfn_base;
    int size;                       // pages
    int flags;
    unsigned long *bitmap;
};

// The bus address that mappings return on failure when the operations
// have no mapping_error of their own.
#define DMA_ERROR_CODE 0

extern "C" {
extern struct dma_map_ops *dma_ops;
extern struct dma_map_ops nommu_dma_ops;
// Stands in for a missing device in coherent allocations (24-bit mask).
extern struct device x86_dma_fallback_dev;

// Option flags of "iommu=" (and forbid_dac of the bridge fix-ups).
extern int no_iommu;
extern int force_iommu;
extern int iommu_merge;
extern int panic_on_overflow;
extern int iommu_sac_force;
extern int forbid_dac;          // > 0: no addresses above 4 GiB; -1: always allowed
extern int swiotlb;             // bounce buffering wanted
extern int iommu_pass_through;
int iommu_setup(char *p);

int dma_supported(struct device *dev, u64 mask);
int dma_set_mask(struct device *dev, u64 mask);

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);

// The platform's page allocator for coherent memory within the coherent mask.
void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
                                 gfp_t gfp, struct dma_attrs *attrs);
void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr,
                               dma_addr_t dma_handle, struct dma_attrs *attrs);

// Early in mem_init: chooses dma_ops; the initcall runs the late steps.
void pci_iommu_alloc(void);
int pci_iommu_init(void);

// Declared coherent regions: the declaration returns DMA_MEMORY_MAP or
// DMA_MEMORY_IO, or 0 on failure.
int dma_declare_coherent_memory(struct device *dev, phys_addr_t bus_addr,
                                dma_addr_t device_addr, size_t size, int flags);
void dma_release_declared_memory(struct device *dev);
void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size);
// 1 when the region handled the request (*ret may still be none), 0 to
// fall back to the platform's allocator.
int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_coherent(struct device *dev, int order, void *vaddr);
int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr,
                           size_t size, int *ret);

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
                    dma_addr_t dma_addr, size_t size);
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr,
                           dma_addr_t dma_addr, size_t size);

// Managed forms, released when the driver unbinds.
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dmam_declare_coherent_memory(struct device *dev, phys_addr_t bus_addr,
                                 dma_addr_t device_addr, size_t size, int flags);
void dmam_release_declared_memory(struct device *dev);
}

static inline struct dma_map_ops *get_dma_ops(struct device *dev)
{
    return dma_ops;
}

static inline bool is_device_dma_capable(struct device *dev)
{
    return dev->dma_mask != nullptr && *dev->dma_mask != 0;
}

static inline u64 dma_get_mask(struct device *dev)
{
    if (dev && dev->dma_mask && *dev->dma_mask)
        return *dev->dma_mask;
    return DMA_BIT_MASK(32);
}

static inline int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

static inline unsigned long dma_get_seg_boundary(struct device *dev)
{
    return dev && dev->dma_parms ? dev->dma_parms->segment_boundary_mask : 0xffffffffUL;
}

static inline dma_addr_t dma_map_page(struct device *dev, struct page *page, size_t offset,
                                      size_t size, enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    return get_dma_ops(dev)->map_page(dev, page, offset, size, dir, nullptr);
}

static inline void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size,
                                  enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->unmap_page)
        ops->unmap_page(dev, addr, size, dir, nullptr);
}

// For memory of the direct map (never a high-memory or vmalloc address).
static inline dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size,
                                        enum dma_data_direction dir)
{
    return dma_map_page(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir);
}

static inline void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size,
                                    enum dma_data_direction dir)
{
    dma_unmap_page(dev, addr, size, dir);
}

static inline int dma_map_sg(struct device *dev, struct scatterlist *sg, int nents,
                             enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    return get_dma_ops(dev)->map_sg(dev, sg, nents, dir, nullptr);
}

static inline void dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents,
                                enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->unmap_sg)
        ops->unmap_sg(dev, sg, nents, dir, nullptr);
}

static inline void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
                                           enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_single_for_cpu)
        ops->sync_single_for_cpu(dev, addr, size, dir);
}

static inline void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
                                              enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_single_for_device)
        ops->sync_single_for_device(dev, addr, size, dir);
}

static inline void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nents,
                                       enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_sg_for_cpu)
        ops->sync_sg_for_cpu(dev, sg, nents, dir);
}

static inline void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nents,
                                          enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_sg_for_device)
        ops->sync_sg_for_device(dev, sg, nents, dir);
}

static inline int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops->mapping_error)
        return ops->mapping_error(dev, dma_addr);
    return dma_addr == DMA_ERROR_CODE;
}

