#pragma once
// The software I/O TLB: a pool of low memory that every device reaches,
// carved into 2048-byte slabs. A mapping the device cannot reach (or every
// mapping, when forced) gets a run of slabs within one 128-slab segment;
// data is copied in before the device reads and out after it writes.
#include <tovra/types.h>

#define IO_TLB_SHIFT   11
#define IO_TLB_SEGSIZE 128
#define IO_TLB_DEFAULT_SIZE (64UL << 20)
// Handed out instead of a mapping when the pool is full.
#define IO_TLB_OVERFLOW_SIZE (32UL << 10)

struct device;
struct page;
struct scatterlist;
struct dma_attrs;
struct dma_map_ops;
enum dma_data_direction : int;

enum dma_sync_target {
    SYNC_FOR_CPU = 0,
    SYNC_FOR_DEVICE = 1,
};

extern "C" {
extern unsigned long io_tlb_nslabs;
extern phys_addr_t io_tlb_start, io_tlb_end;
extern phys_addr_t io_tlb_overflow_buffer;
extern int swiotlb_force;
extern bool no_iotlb_memory;
extern int late_alloc;
// Guarded by io_tlb_lock.
extern unsigned int *io_tlb_list;
extern unsigned int io_tlb_index;
extern phys_addr_t *io_tlb_orig_addr;

// Parses the value of "swiotlb=" (early option).
int setup_io_tlb_npages(char *str);

void swiotlb_init(int verbose);
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose);
int swiotlb_late_init_with_default_size(size_t default_size);
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs);
void swiotlb_print_info(void);
void swiotlb_free(void);
unsigned long swiotlb_nr_tbl(void);
unsigned long swiotlb_size_or_default(void);

// The slot allocator. Returns the pool address of the first slab, or all
// ones when no run fits. May sleep (the table lock sleeps).
phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
                                   phys_addr_t orig_addr, size_t size,
                                   enum dma_data_direction dir);
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
                              enum dma_data_direction dir);
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
                             enum dma_data_direction dir, enum dma_sync_target target);

void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
                             gfp_t flags);
void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr);
dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
                            size_t size, enum dma_data_direction dir, struct dma_attrs *attrs);
void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                        enum dma_data_direction dir, struct dma_attrs *attrs);
int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                         enum dma_data_direction dir, struct dma_attrs *attrs);
void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                            enum dma_data_direction dir, struct dma_attrs *attrs);
int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
                   enum dma_data_direction dir);
void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
                      enum dma_data_direction dir);
void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                 enum dma_data_direction dir);
void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                    enum dma_data_direction dir);
void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
                             enum dma_data_direction dir);
void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
                                enum dma_data_direction dir);
int swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int swiotlb_dma_supported(struct device *hwdev, u64 mask);
void swiotlb_full(struct device *dev, size_t size, enum dma_data_direction dir, int do_panic);

// The platform's choice of operations (bounce buffering when "iommu=soft"
// or "swiotlb=force").
extern struct dma_map_ops swiotlb_dma_ops;
int pci_swiotlb_detect_override(void);
int pci_swiotlb_detect_4gb(void);
void pci_swiotlb_init(void);
void pci_swiotlb_late_init(void);
}

// The slot tables, apart from the pool they describe (portable). `list[i]`
// holds, for a free slab, the length of the free run from it to the end of
// its segment; 0 for a slab in use. The caller serialises.
namespace swiotlb_slots {

// Fresh entries: 128 - (i mod 128).
void reset_list(unsigned int *list, unsigned long nslabs);

// Finds and takes a run of nslots slabs for a mapping of `size` bytes,
// starting the walk at *index and moving it past the run. offset_slots is
// the pool's position in slabs within the device's segment boundary,
// max_slots that boundary in slabs (a power of two). Returns the first slab
// or -1 when none fits.
long take(unsigned int *list, unsigned long nslabs, unsigned int *index, size_t size,
          unsigned long offset_slots, unsigned long max_slots);

// Returns the run of slabs for `size` bytes at `index`.
void put_back(unsigned int *list, unsigned long nslabs, unsigned long index, size_t size);

inline unsigned long slabs_for(size_t size)
{
    return (size + (1UL << IO_TLB_SHIFT) - 1) >> IO_TLB_SHIFT;
}

// The value of "swiotlb=": *nslabs changes only when a number is given
// (rounded up to whole segments, at most what a 32-bit size can hold);
// *force is set by the word "force". Never fails.
void parse_option(const char *str, unsigned long *nslabs, int *force);

} // namespace swiotlb_slots
