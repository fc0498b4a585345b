#pragma once
// AGP: the registry of host bridges, their chipset drivers' operations, the
// memory blocks bound into the aperture through the bridge's translation
// table, and the generic operations most chipsets share.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>

struct pci_dev;
struct page;
struct module;
struct scatterlist;
struct vm_operations_struct;

enum chipset_type { NOT_SUPPORTED = 0, SUPPORTED = 1 };
enum aper_size_type {
    U8_APER_SIZE = 0, U16_APER_SIZE = 1, U32_APER_SIZE = 2, LVL2_APER_SIZE = 3, FIXED_APER_SIZE = 4
};

struct aper_size_info_8 { int size; int num_entries; int page_order; u8 size_value; };
struct aper_size_info_16 { int size; int num_entries; int page_order; u16 size_value; };
struct aper_size_info_32 { int size; int num_entries; int page_order; u32 size_value; };
struct aper_size_info_lvl2 { int size; int num_entries; u32 size_value; };
struct aper_size_info_fixed { int size; int num_entries; int page_order; };

struct gatt_mask {
    unsigned long mask;
    u32 type;
};

struct agp_version {
    u16 major;
    u16 minor;
};

#define AGP_USER_TYPES          0x10000u
#define AGP_PAGE_DESTROY_UNMAP  1
#define AGP_PAGE_DESTROY_FREE   2
#define AGP_ERRATA_FASTWRITES   0x1
#define AGP_ERRATA_SBA          0x2
#define AGP_ERRATA_1X           0x4
#define AGP_MAX_KEYS            131072
#define AGP_MINOR               175

// AGP capability registers, from the capability's offset.
#define AGPSTAT                 0x04
#define AGPCMD                  0x08
#define AGPCTRL                 0x10
#define AGPAPSIZE               0x14
#define AGPGARTLO               0x18
#define AGPCTRL_GTLBEN          0x80
#define AGPCTRL_APERENB         0x100
#define AGPCTRL_LEGACY          0x200

// Status and command word bits.
#define AGPSTAT2_1X             0x1u
#define AGPSTAT2_2X             0x2u
#define AGPSTAT2_4X             0x4u
#define AGPSTAT3_4X             0x1u
#define AGPSTAT3_8X             0x2u
#define AGPSTAT3_RSVD           0x4u
#define AGPSTAT_MODE_3_0        0x8u
#define AGPSTAT_FW              0x10u
#define AGPSTAT_AGP_ENABLE      0x100u
#define AGPSTAT_SBA             0x200u
#define AGPSTAT_CAL_MASK        0x1C00u
#define AGPSTAT_ARQSZ           0xE000u
#define AGPSTAT_ARQSZ_SHIFT     13
#define AGPSTAT_RQ_DEPTH        0xFF000000u
#define AGPSTAT2_RSVD_MASK      0x00FFFCC8u
#define AGPSTAT3_RSVD_MASK      0x00FF00C4u

struct agp_bridge_data;
struct agp_memory;

struct agp_bridge_driver {
    struct module *owner;
    const void *aperture_sizes;
    int num_aperture_sizes;
    enum aper_size_type size_type;
    bool cant_use_aperture;
    bool needs_scratch_page;
    const struct gatt_mask *masks;
    int (*fetch_size)(void);
    int (*configure)(void);
    void (*agp_enable)(struct agp_bridge_data *, u32);
    void (*cleanup)(void);
    void (*tlb_flush)(struct agp_memory *);
    unsigned long (*mask_memory)(struct agp_bridge_data *, phys_addr_t, int);
    void (*cache_flush)(void);
    int (*create_gatt_table)(struct agp_bridge_data *);
    int (*free_gatt_table)(struct agp_bridge_data *);
    int (*insert_memory)(struct agp_memory *, long, int);
    int (*remove_memory)(struct agp_memory *, long, int);
    struct agp_memory *(*alloc_by_type)(size_t, int);
    void (*free_by_type)(struct agp_memory *);
    struct page *(*agp_alloc_page)(struct agp_bridge_data *);
    int (*agp_alloc_pages)(struct agp_bridge_data *, struct agp_memory *, size_t);
    void (*agp_destroy_page)(struct page *, int flags);
    void (*agp_destroy_pages)(struct agp_memory *);
    int (*agp_type_to_mask_type)(struct agp_bridge_data *, int);
};

struct agp_bridge_data {
    const struct agp_version *version;
    const struct agp_bridge_driver *driver;
    const struct vm_operations_struct *vm_ops;
    void *previous_size;
    void *current_size;
    void *dev_private_data;
    struct pci_dev *dev;
    u32 *gatt_table;
    u32 *gatt_table_real;
    unsigned long scratch_page;
    struct page *scratch_page_page;
    phys_addr_t scratch_page_dma;
    unsigned long gart_bus_addr;
    unsigned long gatt_bus_addr;
    u32 mode;
    enum chipset_type type;
    unsigned long *key_list;
    atomic_t current_memory_agp;
    atomic_t agp_in_use;
    int max_memory_agp;
    int aperture_size_idx;
    int capndx;
    int flags;
    char major_version;
    char minor_version;
    struct list_head list;
    u32 apbase_config;
    struct list_head mapped_list;
    spinlock_t mapped_lock;
};

struct agp_memory {
    struct agp_memory *next;
    struct agp_memory *prev;
    struct agp_bridge_data *bridge;
    struct page **pages;
    size_t page_count;
    int key;
    int num_scratch_pages;
    long pg_start;
    u32 type;
    u32 physical;
    bool is_bound;
    bool is_flushed;
    struct list_head mapped_list;
    struct scatterlist *sg_list;
    int num_sg;
};

struct agp_kern_info {
    struct agp_version version;
    struct pci_dev *device;
    enum chipset_type chipset;
    unsigned long mode;
    unsigned long aper_base;
    size_t aper_size;
    int max_memory;
    int current_memory;
    bool cant_use_aperture;
    unsigned long page_mask;
    const struct vm_operations_struct *vm_ops;
};

extern "C" {
extern struct list_head agp_bridges;
extern struct agp_bridge_data *agp_bridge;
extern struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *);
extern int agp_off;
extern int agp_try_unsupported_boot;
extern int agp_memory_reserved;
extern const struct aper_size_info_16 agp3_generic_sizes[11];
extern u32 *agp_gatt_table;

struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *pdev);
struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev);
void agp_backend_release(struct agp_bridge_data *bridge);
struct agp_bridge_data *agp_alloc_bridge(void);
void agp_put_bridge(struct agp_bridge_data *bridge);
int agp_add_bridge(struct agp_bridge_data *bridge);
void agp_remove_bridge(struct agp_bridge_data *bridge);
struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type);
void agp_free_memory(struct agp_memory *mem);
int agp_bind_memory(struct agp_memory *mem, long pg_start);
int agp_unbind_memory(struct agp_memory *mem);
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info);
void agp_enable(struct agp_bridge_data *bridge, u32 mode);
struct agp_memory *agp_create_memory(int scratch_pages);
void agp_alloc_page_array(size_t size, struct agp_memory *mem);
void agp_free_page_array(struct agp_memory *mem);
void agp_free_key(int key);
int agp_num_entries(void);

int agp_generic_create_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_free_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_insert_memory(struct agp_memory *mem, long pg_start, int type);
int agp_generic_remove_memory(struct agp_memory *mem, long pg_start, int type);
struct agp_memory *agp_generic_alloc_by_type(size_t page_count, int type);
void agp_generic_free_by_type(struct agp_memory *mem);
struct page *agp_generic_alloc_page(struct agp_bridge_data *bridge);
int agp_generic_alloc_pages(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t count);
void agp_generic_destroy_page(struct page *page, int flags);
void agp_generic_destroy_pages(struct agp_memory *mem);
unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, phys_addr_t addr, int type);
int agp_generic_type_to_mask_type(struct agp_bridge_data *bridge, int type);
void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode);
void global_cache_flush(void);
int agp3_generic_fetch_size(void);
int agp3_generic_configure(void);
void agp3_generic_tlbflush(struct agp_memory *mem);
void agp3_generic_cleanup(void);
void get_agp_version(struct agp_bridge_data *bridge);
u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_agpstat);
void agp_device_command(u32 bridge_agpstat, bool agp_v3);
struct agp_memory *agp_generic_alloc_user(size_t page_count, int type);
// The isochronous set-up of AGP 3.5 bridges; 0 or an error.
int agp_3_5_enable(struct agp_bridge_data *bridge);

// The Intel graphics translation table, for the Intel AGP driver and a
// graphics driver: set-up (1) or not (0), the reference dropped, enabling,
// its sizes, clearing and filling ranges of entries, the chipset flush.
struct sg_table;
int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu_pdev,
                     struct agp_bridge_data *bridge);
void intel_gmch_remove(void);
bool intel_enable_gtt(void);
void intel_gtt_get(u64 *gtt_total, u64 *stolen_size, phys_addr_t *mappable_base,
                   u64 *mappable_end);
void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries);
void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags);
void intel_gtt_chipset_flush(void);

int agp_frontend_initialize(void);
void agp_frontend_cleanup(void);
}
