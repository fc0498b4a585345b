#pragma once
// What the AGP core, its generic operations and the device file share
// beyond the exported interface.
#include <tovra/agp_backend.h>
#include <tovra/mutex.h>
#include <tovra/ioport.h>
#include <tovra/pause_point.h>
#include <tovra/pci.h>
#include <tovra/types.h>

// A chipset a driver knows by device ID, with the name it logs.
struct agp_device_ids {
    unsigned short device_id;
    enum chipset_type chipset;
    const char *chipset_name;
    int (*chipset_setup)(struct pci_dev *pdev);     // none in these drivers
};

constexpr struct agp_device_ids agp_named_id(unsigned short device_id, const char *name)
{
    return { device_id, SUPPORTED, name, nullptr };
}

// The AGP memory limit for a given amount of RAM, in pages.
int agp_memory_limit_pages(unsigned long ram_pages);

// The lowest free key of the bridge, taken; -1 when all are in use.
extern "C" {
int agp_get_key(struct agp_bridge_data *bridge);
}

// Aperture-size rows of every type begin with size and num_entries; these
// reach the rest by the driver's row type.
const void *agp_size_row(const struct agp_bridge_driver *drv, int index);
int agp_row_entries(const struct agp_bridge_driver *drv, const void *row);
int agp_row_order(const struct agp_bridge_driver *drv, const void *row);
u32 agp_row_value(const struct agp_bridge_driver *drv, const void *row);
// pg_start and count inside a table of `entries`, without overflow.
bool agp_range_fits(long pg_start, size_t count, long entries);

// The row of agp_bridge's driver whose register value is `value` made the
// current and previous size; its MiB, or 0 when no row has that value.
int agp_fetch_size_by_value(u32 value);

// Sets `mask` in a configuration dword and waits for the chipset to clear
// it again; after `timeout` jiffies a warning and -ETIMEDOUT, so that a
// chipset that never answers cannot hold the caller for ever.
int agp_flush_and_wait(struct pci_dev *dev, int where, u32 mask, unsigned long timeout,
                       const char *what);

// A chipset record over the generic one-level table and page operations,
// with the chipset's own register operations.
constexpr struct agp_bridge_driver agp_one_level_driver(
    const void *sizes, int num_sizes, enum aper_size_type size_type, const struct gatt_mask *masks,
    int (*fetch_size)(void), int (*configure)(void), void (*cleanup)(void),
    void (*tlb_flush)(struct agp_memory *))
{
    struct agp_bridge_driver d = {};
    d.aperture_sizes = sizes;
    d.num_aperture_sizes = num_sizes;
    d.size_type = size_type;
    d.needs_scratch_page = true;
    d.masks = masks;
    d.fetch_size = fetch_size;
    d.configure = configure;
    d.agp_enable = agp_generic_enable;
    d.cleanup = cleanup;
    d.tlb_flush = tlb_flush;
    d.mask_memory = agp_generic_mask_memory;
    d.cache_flush = global_cache_flush;
    d.create_gatt_table = agp_generic_create_gatt_table;
    d.free_gatt_table = agp_generic_free_gatt_table;
    d.insert_memory = agp_generic_insert_memory;
    d.remove_memory = agp_generic_remove_memory;
    d.alloc_by_type = agp_generic_alloc_by_type;
    d.free_by_type = agp_generic_free_by_type;
    d.agp_alloc_page = agp_generic_alloc_page;
    d.agp_alloc_pages = agp_generic_alloc_pages;
    d.agp_destroy_page = agp_generic_destroy_page;
    d.agp_destroy_pages = agp_generic_destroy_pages;
    d.agp_type_to_mask_type = agp_generic_type_to_mask_type;
    return d;
}

// A PCI ID row of a host bridge (class 0x060000 exactly).
constexpr struct pci_device_id agp_host_bridge_id(u32 vendor, u32 device, unsigned long data)
{
    struct pci_device_id id = {};
    id.vendor = vendor;
    id.device = device;
    id.subvendor = PCI_ANY_ID;
    id.subdevice = PCI_ANY_ID;
    id.class_ = 0x060000;
    id.class_mask = 0xffffff;
    id.driver_data = data;
    return id;
}

struct intel_agp_driver_description {
    unsigned int chip_id;
    const char *name;
    const struct agp_bridge_driver *driver;
};

// A chipset driver's bridge record for pdev: driver, capability and the
// mode word from it; nullptr when memory ran out.
struct agp_bridge_data *agp_chipset_bridge(struct pci_dev *pdev,
                                           const struct agp_bridge_driver *drv, int capndx);
// The remove of the chipset drivers that keep the bridge as driver data.
void agp_chipset_remove(struct pci_dev *pdev);
// Configuration saved, then the power state the system asks for.
int agp_chipset_suspend(struct pci_dev *pdev, pm_message_t state);

struct agp_file_private {
    struct agp_file_private *next;
    struct agp_file_private *prev;
    pid_t my_pid;
    unsigned long access_flags;
};

#define AGP_FF_ALLOW_CLIENT     0
#define AGP_FF_ALLOW_CONTROLLER 1
#define AGP_FF_IS_CLIENT        2
#define AGP_FF_IS_CONTROLLER    3
#define AGP_FF_IS_VALID         4

struct agp_segment_priv {
    long pg_start;
    size_t pg_count;
    u64 prot;
};

struct agp_client {
    struct agp_client *next;
    struct agp_client *prev;
    pid_t pid;
    int num_segments;
    struct agp_segment_priv **segments;
};

struct agp_controller {
    struct agp_controller *next;
    struct agp_controller *prev;
    pid_t pid;
    int num_clients;
    struct agp_memory *pool;
    struct agp_client *clients;
};

struct agp_front_data {
    struct mutex agp_mutex;
    struct agp_controller *current_controller;
    struct agp_controller *controllers;
    struct agp_file_private *file_priv_list;
    bool used_by_controller;
    bool backend_acquired;
    // The bridge whose removal has begun: no controller takes it again,
    // though it stays agp_bridge until its driver frees it.
    struct agp_bridge_data *removed_bridge;
};

extern struct agp_front_data agp_fe;
extern const struct file_operations agp_fops;
// Frees what the device file holds of a bridge being removed.
void agp_frontend_drop_bridge(struct agp_bridge_data *bridge);
// Tests only: removal between the device file's release of the bridge and
// the release of its table.
extern pause_point_of<struct agp_bridge_data *> agp_remove_pause;
// Tests only: a bridge record just before it is freed.
extern pause_point_of<struct agp_bridge_data *> agp_put_pause;

// The nForce driver's state: the companion functions on the bridge's bus,
// the write-back-cache flush bits, the first pages of the aperture, and the
// part of the table a small aperture uses.
struct nvidia_private_data {
    struct pci_dev *dev_1;
    struct pci_dev *dev_2;
    struct pci_dev *dev_3;
    u32 wbc_mask;
    volatile u32 *aperture;
    int num_active_entries;
    long pg_offset;
};
extern "C" {
extern struct nvidia_private_data nvidia_private;
extern const struct agp_bridge_driver nvidia_driver;
}

// Two-level tables: a directory page and page tables of 1024 entries, each
// page uncached and filled at first with one entry.
struct agp_page_map {
    u32 *real;          // the page's ordinary address
    u32 *remapped;      // the address written through (the same page)
};
// Each chipset family's page maps, of the one layout the helpers below serve.
struct ati_page_map : agp_page_map {};
struct amd_page_map : agp_page_map {};
struct serverworks_page_map : agp_page_map {};

template <typename Map>
struct agp_lvl2_table {
    Map dir;
    Map *tables;
    int num_tables;
};

// The directory and num_tables page tables, all entries `fill`; 0 or
// -ENOMEM with nothing left allocated.
template <typename Map>
int agp_lvl2_create(struct agp_lvl2_table<Map> *t, int num_tables, u32 fill);
template <typename Map>
void agp_lvl2_free(struct agp_lvl2_table<Map> *t);
// pg_start and count inside the bridge's current row: agp_num_entries
// counts none for two-level tables.
bool agp_lvl2_fits(const struct agp_bridge_data *bridge, long pg_start, size_t count);
// The bridge's table fields pointed at the directory.
template <typename Map>
void agp_lvl2_attach(struct agp_lvl2_table<Map> *t, struct agp_bridge_data *bridge);
// The tables for the current row over the aperture at BAR 0, each entered
// in the directory slot of its 4 MiB, and attached; 0 or -ENOMEM.
template <typename Map>
int agp_lvl2_create_bridge_table(struct agp_lvl2_table<Map> *t, struct agp_bridge_data *bridge);
// The tables released and the bridge's table fields cleared; 0.
template <typename Map>
int agp_lvl2_free_bridge_table(struct agp_lvl2_table<Map> *t, struct agp_bridge_data *bridge);
// Binding and unbinding through the tables, with the checks of the
// one-level operations; the driver's TLB flush at the end.
template <typename Map>
int agp_lvl2_insert(struct agp_lvl2_table<Map> *t, struct agp_memory *mem, long pg_start, int type);
template <typename Map>
int agp_lvl2_remove(struct agp_lvl2_table<Map> *t, struct agp_memory *mem, long pg_start, int type);
// The two-level drivers' records: their own table and register operations
// over the generic mask, cache flush and page operations.
constexpr struct agp_bridge_driver agp_two_level_driver(
    const struct aper_size_info_lvl2 *sizes, int num_sizes, const struct gatt_mask *masks,
    bool scratch, int (*fetch_size)(void), int (*configure)(void), void (*cleanup)(void),
    void (*tlb_flush)(struct agp_memory *), int (*create)(struct agp_bridge_data *),
    int (*free)(struct agp_bridge_data *), int (*insert)(struct agp_memory *, long, int),
    int (*remove)(struct agp_memory *, long, int))
{
    struct agp_bridge_driver d = agp_one_level_driver(sizes, num_sizes, LVL2_APER_SIZE, masks,
                                                      fetch_size, configure, cleanup, tlb_flush);
    d.needs_scratch_page = scratch;
    d.create_gatt_table = create;
    d.free_gatt_table = free;
    d.insert_memory = insert;
    d.remove_memory = remove;
    return d;
}

// The Intel graphics translation table's single state record.
struct intel_gtt_driver;
struct _intel_private {
    const struct intel_gtt_driver *driver;
    struct pci_dev *pcidev;         // the graphics function
    struct pci_dev *bridge_dev;
    u8 __iomem *registers;
    phys_addr_t gtt_phys_addr;
    u32 PGETBL_save;
    u32 __iomem *gtt;
    bool clear_fake_agp;            // scrub the aperture before the next bind
    int num_dcache_entries;
    void __iomem *i9xx_flush_page;
    void *i81x_gtt_table;
    struct resource ifp_resource;
    int resource_valid;
    struct page *scratch_page;
    phys_addr_t scratch_page_dma;
    int refcount;
    phys_addr_t gma_bus_addr;
    unsigned int stolen_size;
    unsigned int gtt_total_entries;
    unsigned int gtt_mappable_entries;
};
extern "C" {
extern struct _intel_private intel_private;
extern const struct agp_bridge_driver intel_fake_agp_driver;
// The table's mappings and scratch page released (the fake AGP driver's
// cleanup).
void intel_gtt_cleanup(void);
}
