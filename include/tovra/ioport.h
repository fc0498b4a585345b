#pragma once
// The tree of I/O-port and physical-memory ranges, the region helpers that
// drivers claim their registers with, and the small range arrays.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>

#define IORESOURCE_BITS         0x000000ff
#define IORESOURCE_TYPE_BITS    0x00001f00
#define IORESOURCE_IO           0x00000100
#define IORESOURCE_MEM          0x00000200
#define IORESOURCE_IRQ          0x00000400
#define IORESOURCE_DMA          0x00000800
#define IORESOURCE_BUS          0x00001000
#define IORESOURCE_PREFETCH     0x00002000
#define IORESOURCE_READONLY     0x00004000
#define IORESOURCE_CACHEABLE    0x00008000
#define IORESOURCE_SIZEALIGN    0x00040000
#define IORESOURCE_STARTALIGN   0x00080000
#define IORESOURCE_MEM_64       0x00100000
#define IORESOURCE_WINDOW       0x00200000
#define IORESOURCE_MUXED        0x00400000
#define IORESOURCE_EXCLUSIVE    0x08000000
#define IORESOURCE_DISABLED     0x10000000
#define IORESOURCE_UNSET        0x20000000  // no address assigned yet
#define IORESOURCE_BUSY         0x80000000

// Bits of IORESOURCE_BITS by resource type.
#define IORESOURCE_IRQ_HIGHEDGE  (1 << 0)
#define IORESOURCE_IRQ_LOWEDGE   (1 << 1)
#define IORESOURCE_IRQ_HIGHLEVEL (1 << 2)
#define IORESOURCE_IRQ_LOWLEVEL  (1 << 3)
#define IORESOURCE_IRQ_SHAREABLE (1 << 4)
#define IORESOURCE_MEM_WRITEABLE (1 << 0)
#define IORESOURCE_IO_16BIT_ADDR (1 << 0)

extern "C" {

struct resource {
    resource_size_t start;
    resource_size_t end;            // inclusive
    const char *name;
    unsigned long flags;
    struct resource *parent, *sibling, *child;  // children sorted by start
};
static_assert(sizeof(struct resource) == 36);

struct resource_constraint {
    resource_size_t min, max, align;
    resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
                              resource_size_t);
    void *alignf_data;
};

// Half-open: [start, end); end 0 marks an empty slot.
struct range {
    u64 start;
    u64 end;
};

extern struct resource ioport_resource;
extern struct resource iomem_resource;
extern rwlock_t resource_lock;
extern wait_queue_head_t muxed_resource_wait;
extern int strict_iomem_checks;

struct resource *request_resource_conflict(struct resource *root, struct resource *new_);
int request_resource(struct resource *root, struct resource *new_);
int release_resource(struct resource *old);
void release_child_resources(struct resource *r);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_);
int insert_resource(struct resource *parent, struct resource *new_);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_);
int allocate_resource(struct resource *root, struct resource *new_, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void *, const struct resource *,
                                                resource_size_t, resource_size_t),
                      void *alignf_data);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
void reserve_region_with_split(struct resource *root, resource_size_t start,
                               resource_size_t end, const char *name);

struct resource *__request_region(struct resource *parent, resource_size_t start,
                                  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
int __check_region(struct resource *parent, resource_size_t start, resource_size_t n);
// Device-managed claims: released when the device's driver unbinds.
struct device;
struct resource *__devm_request_region(struct device *dev, struct resource *parent,
                                       resource_size_t start, resource_size_t n,
                                       const char *name);
void __devm_release_region(struct device *dev, struct resource *parent,
                           resource_size_t start, resource_size_t n);

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);

int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(struct range *range, int az, u64 start, u64 end);
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);

// The architecture trims a candidate gap (nothing to trim on this machine).
void arch_remove_reservations(struct resource *avail);

// ISA DMA channels 0-7; 4 is the cascade between the two controllers.
#define MAX_DMA_CHANNELS 8
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
// The ISA DMA controllers' registers (their byte flip-flops) are shared:
// programming a channel holds this lock, with interrupts off.
unsigned long claim_dma_lock(void);
void release_dma_lock(unsigned long flags);
}

static inline resource_size_t resource_size(const struct resource *res)
{
    return res->end - res->start + 1;
}
static inline unsigned long resource_type(const struct resource *res)
{
    return res->flags & IORESOURCE_TYPE_BITS;
}

#define request_region(start, n, name)     __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
    __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n)           __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n)       __release_region(&iomem_resource, (start), (n))
#define devm_request_region(dev, start, n, name) \
    __devm_request_region((dev), &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) \
    __devm_request_region((dev), &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region((dev), &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) \
    __devm_release_region((dev), &iomem_resource, (start), (n))
#define check_region(start, n)             __check_region(&ioport_resource, (start), (n))
#define check_mem_region(start, n)         __check_region(&iomem_resource, (start), (n))
