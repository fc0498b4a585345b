#pragma once
// DMA for a paravirtual domain: bus (machine) addresses, with a bounce
// pool exchanged with the hypervisor for machine-contiguous low memory
// (drivers/xen/swiotlb-xen.cpp). The operation table that installs these
// is the platform's (arch/x86/xen/pci-swiotlb-xen.cpp).
#include <tovra/types.h>

struct device;
struct page;
struct scatterlist;
struct dma_attrs;
struct dma_map_ops;
enum dma_data_direction : int;

extern "C" {
// The pool: kernel addresses of its ends and its 2048-byte slots.
extern char *xen_io_tlb_start, *xen_io_tlb_end;
extern unsigned long xen_io_tlb_nslabs;

// 0, or (late) the software IO TLB's error; early failures panic.
int xen_swiotlb_init(int verbose, bool early);

void *xen_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
                                 gfp_t flags, struct dma_attrs *attrs);
void xen_swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr,
                               dma_addr_t dev_addr, struct dma_attrs *attrs);
dma_addr_t xen_swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
                                size_t size, enum dma_data_direction dir,
                                struct dma_attrs *attrs);
void xen_swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                            enum dma_data_direction dir, struct dma_attrs *attrs);
int xen_swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                             enum dma_data_direction dir, struct dma_attrs *attrs);
void xen_swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                                enum dma_data_direction dir, struct dma_attrs *attrs);
void xen_swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                     enum dma_data_direction dir);
void xen_swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                        enum dma_data_direction dir);
void xen_swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sgl, int nelems,
                                 enum dma_data_direction dir);
void xen_swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sgl, int nelems,
                                    enum dma_data_direction dir);
int xen_swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int xen_swiotlb_dma_supported(struct device *hwdev, u64 mask);
int xen_swiotlb_set_dma_mask(struct device *dev, u64 dma_mask);

extern struct dma_map_ops xen_swiotlb_dma_ops;
}
