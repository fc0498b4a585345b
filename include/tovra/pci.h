#pragma once
// The PCI bus: functions (struct pci_dev), bus segments (struct pci_bus),
// host bridges, drivers and the configuration-space road that all of them
// use. Configuration accessors never sleep; everything that scans, adds,
// removes, binds or looks up may sleep unless a line says otherwise.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/device.h>
#include <tovra/ioport.h>
#include <tovra/spinlock.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/pm.h>
#include <tovra/msi.h>
#include <tovra/errno.h>
#include <tovra/pci_ids.h>
#include <uapi/tovra/pci_regs.h>
#include <tovra/pci_vpd.h>
#include <tovra/pci_fixup.h>

struct pci_bus;
struct pci_dev;
struct pci_slot;
struct pci_vpd;
struct pci_sriov;
struct pci_ats;
struct pci_driver;
struct pcie_link_state;
struct proc_dir_entry;
struct msi_controller;
struct bin_attribute;

// The indices of struct pci_dev's resources.
enum {
    PCI_STD_RESOURCES = 0,
    PCI_STD_RESOURCE_END = 5,
    PCI_ROM_RESOURCE = 6,
    PCI_IOV_RESOURCES = 7,
    PCI_IOV_RESOURCE_END = 12,
    PCI_BRIDGE_RESOURCES = 13,          // 13 I/O, 14 memory, 15 prefetchable, 16 CardBus
    PCI_BRIDGE_RESOURCE_END = 16,
    PCI_NUM_RESOURCES = 17,
    DEVICE_COUNT_RESOURCE = PCI_NUM_RESOURCES,
};
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_SRIOV_NUM_BARS      6

// Flag bits of PCI resources beyond the generic ones of ioport.h.
#define IORESOURCE_PCI_FIXED        0x00000010  // never moved
#define IORESOURCE_ROM_ENABLE       0x00000001  // ROM decoding enabled
#define IORESOURCE_ROM_SHADOW       0x00000002  // shadow copy at 0xc0000
#define IORESOURCE_ROM_COPY         0x00000004  // copy in memory
#define IORESOURCE_ROM_BIOS_COPY    0x00000008  // BIOS copy

// Power states.
typedef int pci_power_t;
#define PCI_D0      ((pci_power_t)0)
#define PCI_D1      ((pci_power_t)1)
#define PCI_D2      ((pci_power_t)2)
#define PCI_D3hot   ((pci_power_t)3)
#define PCI_D3cold  ((pci_power_t)4)
#define PCI_UNKNOWN ((pci_power_t)5)
#define PCI_POWER_ERROR ((pci_power_t)-1)

// Error-recovery state of a function's channel.
typedef unsigned int pci_channel_state_t;
enum pci_channel_state : unsigned int {
    pci_channel_io_normal = 1,
    pci_channel_io_frozen = 2,
    pci_channel_io_perm_failure = 3,
};

typedef unsigned short pci_dev_flags_t;
enum pci_dev_flags : unsigned short {
    PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG = 1,  // keep INTx on while MSI is used
    PCI_DEV_FLAGS_NO_D3 = 2,
    PCI_DEV_FLAGS_ASSIGNED = 4,
};

typedef unsigned short pci_bus_flags_t;
enum pci_bus_flags : unsigned short {
    PCI_BUS_FLAGS_NO_MSI = 1,
    PCI_BUS_FLAGS_NO_MMRBC = 2,
};

// Bus-speed codes of max_bus_speed and cur_bus_speed.
enum pci_bus_speed : unsigned char {
    PCI_SPEED_33MHz = 0x00,
    PCI_SPEED_66MHz = 0x01,
    PCI_SPEED_66MHz_PCIX = 0x02,
    PCI_SPEED_100MHz_PCIX = 0x03,
    PCI_SPEED_133MHz_PCIX = 0x04,
    PCI_SPEED_66MHz_PCIX_ECC = 0x05,
    PCI_SPEED_100MHz_PCIX_ECC = 0x06,
    PCI_SPEED_133MHz_PCIX_ECC = 0x07,
    PCI_SPEED_66MHz_PCIX_266 = 0x09,
    PCI_SPEED_100MHz_PCIX_266 = 0x0a,
    PCI_SPEED_133MHz_PCIX_266 = 0x0b,
    AGP_UNKNOWN = 0x0c,
    AGP_1X = 0x0d,
    AGP_2X = 0x0e,
    AGP_4X = 0x0f,
    AGP_8X = 0x10,
    PCI_SPEED_66MHz_PCIX_533 = 0x11,
    PCI_SPEED_100MHz_PCIX_533 = 0x12,
    PCI_SPEED_133MHz_PCIX_533 = 0x13,
    PCIE_SPEED_2_5GT = 0x14,
    PCIE_SPEED_5_0GT = 0x15,
    PCIE_SPEED_8_0GT = 0x16,
    PCI_SPEED_UNKNOWN = 0xff,
};

// BAR kinds for pci_resource_bar and the sizing code.
enum pci_bar_type {
    pci_bar_unknown,    // standard BAR: the register says which
    pci_bar_io,
    pci_bar_mem32,
    pci_bar_mem64,
};

// PCI BIOS result codes on the configuration road.
#define PCIBIOS_SUCCESSFUL          0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED  0x81
#define PCIBIOS_BAD_VENDOR_ID       0x83
#define PCIBIOS_DEVICE_NOT_FOUND    0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED          0x88
#define PCIBIOS_BUFFER_TOO_SMALL    0x89

// A positive PCI BIOS code as a negative errno.
static inline int pcibios_err_to_errno(int err)
{
    if (err <= PCIBIOS_SUCCESSFUL)
        return err;
    switch (err) {
    case PCIBIOS_FUNC_NOT_SUPPORTED: return -ENOENT;
    case PCIBIOS_BAD_VENDOR_ID: return -ENOTTY;
    case PCIBIOS_DEVICE_NOT_FOUND: return -ENODEV;
    case PCIBIOS_BAD_REGISTER_NUMBER: return -EFAULT;
    case PCIBIOS_SET_FAILED: return -EIO;
    case PCIBIOS_BUFFER_TOO_SMALL: return -ENOSPC;
    }
    return -ENOTTY;
}

// Values of pci_flags.
#define PCI_REASSIGN_ALL_RSRC   0x00000001
#define PCI_REASSIGN_ALL_BUS    0x00000002
#define PCI_PROBE_ONLY          0x00000004
#define PCI_CAN_SKIP_ISA_ALIGN  0x00000008
#define PCI_ENABLE_PROC_DOMAINS 0x00000010
#define PCI_COMPAT_DOMAIN_0     0x00000020
#define PCI_SCAN_ALL_PCIE_DEVS  0x00000040

// Policies of PCI Express payload tuning.
enum pcie_bus_config_types {
    PCIE_BUS_TUNE_OFF = 0,
    PCIE_BUS_SAFE = 1,
    PCIE_BUS_PERFORMANCE = 2,
    PCIE_BUS_PEER2PEER = 3,
};

// What a lost-interrupt note suspects.
enum pci_lost_interrupt_reason {
    PCI_LOST_IRQ_NO_INFORMATION = 0,
    PCI_LOST_IRQ_DISABLE_MSI = 1,
    PCI_LOST_IRQ_DISABLE_MSIX = 2,
    PCI_LOST_IRQ_DISABLE_ACPI = 3,
};

// Which space a user mapping of a BAR is in.
enum pci_mmap_state {
    pci_mmap_io,
    pci_mmap_mem,
};


extern "C" {

// One PCI function.
struct pci_dev {
    struct list_head bus_list;          // in bus->devices, under pci_bus_sem
    struct pci_bus *bus;                // counted reference
    struct pci_bus *subordinate;        // bus behind this bridge
    void *sysdata;
    struct proc_dir_entry *procent;
    struct pci_slot *slot;

    unsigned int devfn;
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int class_;                // 24 bits: base class, sub-class, interface
    u8 revision;
    u8 hdr_type;                        // without the multi-function bit
    u8 pcie_cap;                        // 0: not PCI Express
    u8 msi_cap;
    u8 msix_cap;
    u8 pcie_mpss : 3;
    u8 rom_base_reg;
    u8 pin;                             // 0 none, 1-4 INTA-INTD
    u16 pcie_flags_reg;

    struct pci_driver *driver;
    u64 dma_mask;
    struct device_dma_parameters dma_parms;

    pci_power_t current_state;
    u8 pm_cap;
    unsigned int pme_support : 5;
    unsigned int pme_interrupt : 1;
    unsigned int pme_poll : 1;
    unsigned int d1_support : 1;
    unsigned int d2_support : 1;
    unsigned int no_d1d2 : 1;
    unsigned int no_d3cold : 1;
    unsigned int d3cold_allowed : 1;
    unsigned int mmio_always_on : 1;    // decoding stays on while BARs are sized
    unsigned int wakeup_prepared : 1;
    unsigned int runtime_d3cold : 1;
    unsigned int d3_delay;
    unsigned int d3cold_delay;
    struct pcie_link_state *link_state;

    pci_channel_state_t error_state;
    struct device dev;

    int cfg_size;                       // 256, or 4096 with the extended space
    unsigned int irq;
    struct resource resource[DEVICE_COUNT_RESOURCE];

    bool match_driver;                  // false while being added
    unsigned int transparent : 1;       // subtractive-decode bridge
    unsigned int multifunction : 1;
    // Each its own memory location, changed only under its lock (the rescan
    // lock, pci_lock): a store to a neighbouring bit from another CPU must
    // not write back a stale copy.
    unsigned int : 0;
    unsigned int is_added : 1;
    unsigned int : 0;
    unsigned int is_busmaster : 1;
    unsigned int no_msi : 1;
    unsigned int : 0;
    unsigned int block_cfg_access : 1;  // user configuration access waits
    unsigned int : 0;
    unsigned int broken_parity_status : 1;
    unsigned int irq_reroute_variant : 2; // INTEL_IRQ_REROUTE_VARIANT: through the bridge's boot interrupt
    unsigned int msi_enabled : 1;
    unsigned int msix_enabled : 1;
    unsigned int ari_enabled : 1;
    unsigned int is_managed : 1;
    unsigned int needs_freset : 1;
    unsigned int state_saved : 1;
    unsigned int is_physfn : 1;
    unsigned int is_virtfn : 1;
    unsigned int reset_fn : 1;
    unsigned int is_hotplug_bridge : 1;
    unsigned int __aer_firmware_first_valid : 1;
    unsigned int __aer_firmware_first : 1;
    unsigned int broken_intx_masking : 1;
    unsigned int io_window_1k : 1;
    pci_dev_flags_t dev_flags;
    atomic_t enable_cnt;

    u32 saved_config_space[16];
    struct hlist_head saved_cap_space;
    struct bin_attribute *rom_attr;
    int rom_attr_enabled;
    struct bin_attribute *res_attr[DEVICE_COUNT_RESOURCE];
    struct bin_attribute *res_attr_wc[DEVICE_COUNT_RESOURCE];
    struct list_head msi_list;
    const struct attribute_group **msi_irq_groups;
    struct pci_vpd *vpd;
    union {
        struct pci_sriov *sriov;
        struct pci_dev *physfn;
    };
    struct pci_ats *ats;
    phys_addr_t rom;
    size_t romlen;
};

static inline struct pci_dev *to_pci_dev(struct device *dev)
{
    return container_of(dev, struct pci_dev, dev);
}

static inline struct pci_dev *pci_physfn(struct pci_dev *dev)
{
    return dev->is_virtfn ? dev->physfn : dev;
}

// One bus segment.
struct pci_bus {
    struct list_head node;              // in parent->children or pci_root_buses
    struct pci_bus *parent;
    struct list_head children;
    struct list_head devices;           // in scan order
    struct pci_dev *self;               // bridge leading here; none for a root bus
    struct list_head slots;
    struct resource *resource[PCI_BRIDGE_RESOURCE_NUM];
    struct list_head resources;         // further windows (struct pci_bus_resource)
    struct resource busn_res;           // [number, subordinate]

    struct pci_ops *ops;
    struct msi_controller *msi;
    void *sysdata;                      // first field: the domain
    struct proc_dir_entry *procdir;

    unsigned char number;
    unsigned char primary;
    unsigned char max_bus_speed;
    unsigned char cur_bus_speed;
    char name[48];

    unsigned short bridge_ctl;
    pci_bus_flags_t bus_flags;
    struct device *bridge;              // counted reference
    struct device dev;                  // class "pci_bus", "%04x:%02x"
    struct bin_attribute *legacy_io;
    struct bin_attribute *legacy_mem;
    unsigned int is_added : 1;          // platform fix-ups have run
};

#define to_pci_bus(n) container_of(n, struct pci_bus, dev)

// A physical slot: a device number on a bus, named by the platform or a
// hot-plug driver, under /sys/bus/pci/slots; freed with its last reference.
struct hotplug_slot;
struct pci_slot {
    struct pci_bus *bus;
    struct list_head list;              // in bus->slots
    struct hotplug_slot *hotplug;
    unsigned char number;               // device number; 0xff: none
    struct kobject kobj;
};

#define to_pci_slot(s) container_of(s, struct pci_slot, kobj)

// A file of a slot's directory; a missing operation reads or writes -EIO.
struct pci_slot_attribute {
    struct attribute attr;
    ssize_t (*show)(struct pci_slot *slot, char *buf);
    ssize_t (*store)(struct pci_slot *slot, const char *buf, size_t len);
};
#define to_pci_slot_attr(a) container_of(a, struct pci_slot_attribute, attr)

static inline const char *pci_slot_name(const struct pci_slot *slot)
{
    return kobject_name(&slot->kobj);
}

extern struct kset *pci_slots_kset;
// The slot slot_nr (-1: a new one without number) of parent, created or
// found with a reference; an error pointer on failure.
struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
                                 struct hotplug_slot *hotplug);
void pci_destroy_slot(struct pci_slot *slot);

static inline bool pci_is_root_bus(const struct pci_bus *pbus)
{
    return !pbus->parent;
}

static inline bool pci_has_subordinate(const struct pci_dev *dev)
{
    return dev->subordinate != nullptr;
}

static inline bool pci_is_bridge(const struct pci_dev *dev)
{
    return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}

// Configuration access of one bus; both return 0 or a positive PCI BIOS code.
struct pci_ops {
    int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
    int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_host_bridge_window {
    struct list_head list;
    struct resource *res;               // CPU-side
    resource_size_t offset;             // CPU address minus bus address
};

struct pci_host_bridge {
    struct device dev;                  // "pci%04x:%02x"
    struct pci_bus *bus;                // the root bus
    struct list_head windows;           // struct pci_host_bridge_window
    void (*release_fn)(struct pci_host_bridge *);
    void *release_data;
};

#define to_pci_host_bridge(n) container_of(n, struct pci_host_bridge, dev)

// A window of a bus beyond the four bridge windows.
#define PCI_SUBTRACTIVE_DECODE 0x1
struct pci_bus_resource {
    struct list_head list;
    struct resource *res;
    unsigned int flags;
};

struct pci_bus_region {
    dma_addr_t start;
    dma_addr_t end;
};

// Vital product data.
struct pci_vpd_ops {
    ssize_t (*read)(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
    ssize_t (*write)(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
    void (*release)(struct pci_dev *dev);
};

struct pci_vpd {
    unsigned int len;
    const struct pci_vpd_ops *ops;
    struct bin_attribute *attr;
};

// Matching of drivers.
struct pci_device_id {
    u32 vendor, device;                 // PCI_ANY_ID matches anything
    u32 subvendor, subdevice;
    u32 class_, class_mask;             // 24-bit class compared under the mask
    unsigned long driver_data;
};
static_assert(sizeof(struct pci_device_id) == 28);   // module ID tables

struct pci_dynid {
    struct list_head node;
    struct pci_device_id id;
};

#define PCI_DEVICE(vend, dev) \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
#define PCI_DEVICE_SUB(vend, dev, subvend, subdev) \
    .vendor = (vend), .device = (dev), .subvendor = (subvend), .subdevice = (subdev)
#define PCI_DEVICE_CLASS(dev_class, dev_class_mask) \
    .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, \
    .subdevice = PCI_ANY_ID, .class_ = (dev_class), .class_mask = (dev_class_mask)
#define PCI_VDEVICE(vend, dev) \
    .vendor = PCI_VENDOR_ID_##vend, .device = (dev), .subvendor = PCI_ANY_ID, \
    .subdevice = PCI_ANY_ID, .class_ = 0, .class_mask = 0

typedef unsigned int pci_ers_result_t;
enum pci_ers_result : unsigned int {
    PCI_ERS_RESULT_NONE = 1,
    PCI_ERS_RESULT_CAN_RECOVER = 2,
    PCI_ERS_RESULT_NEED_RESET = 3,
    PCI_ERS_RESULT_DISCONNECT = 4,
    PCI_ERS_RESULT_RECOVERED = 5,
    PCI_ERS_RESULT_NO_AER_DRIVER = 6,
};

struct pci_error_handlers {
    pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t error);
    pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
    pci_ers_result_t (*link_reset)(struct pci_dev *dev);
    pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
    void (*resume)(struct pci_dev *dev);
};

struct pci_dynids {
    spinlock_t lock;                    // guards list
    struct list_head list;              // struct pci_dynid
};

struct pci_driver {
    struct list_head node;
    const char *name;
    const struct pci_device_id *id_table;   // ended by vendor, subvendor and class_mask all 0
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
    int (*suspend)(struct pci_dev *dev, pm_message_t state);
    int (*suspend_late)(struct pci_dev *dev, pm_message_t state);
    int (*resume_early)(struct pci_dev *dev);
    int (*resume)(struct pci_dev *dev);
    void (*shutdown)(struct pci_dev *dev);
    int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
    const struct pci_error_handlers *err_handler;
    struct device_driver driver;
    struct pci_dynids dynids;
};

#define to_pci_driver(drv) container_of(drv, struct pci_driver, driver)

// ---- global state ----

extern struct bus_type pci_bus_type;
extern struct list_head pci_root_buses;     // under pci_bus_sem
extern struct rw_semaphore pci_bus_sem;
extern raw_spinlock_t pci_lock;             // around every pci_ops call
extern struct resource busn_resource;       // bus numbers 0-255, "PCI busn"
extern unsigned int pci_flags;
extern enum pcie_bus_config_types pcie_bus_config;
extern bool pcie_ari_disabled;
extern bool pcie_ports_disabled;          // "pcie_ports=compat": no port services
extern int pci_domains_supported;
extern struct device_type pci_dev_type;
extern struct class_ pcibus_class;
extern struct pci_driver pci_compat_driver;
extern unsigned int pcibios_max_latency;
extern u8 pci_cache_line_size;              // 4-byte units, 0 unknown
extern u8 pci_dfl_cache_line_size;
extern int pci_pci_problems;
extern int isa_dma_bridge_buggy;
#define INTEL_IRQ_REROUTE_VARIANT 1

// Bits of pci_pci_problems: DMA paths between buses that a chipset breaks.
#define PCIPCI_FAIL         1   // direct PCI-to-PCI transfers fail
#define PCIPCI_TRITON       2
#define PCIPCI_NATOMA       4
#define PCIPCI_VIAETBF      8
#define PCIPCI_VSFX         16
#define PCIPCI_ALIMAGIK     32
#define PCIAGP_FAIL         64  // direct PCI-to-AGP transfers fail

static inline void pci_set_flags(int flags) { pci_flags = flags; }
static inline void pci_add_flags(int flags) { pci_flags |= flags; }
static inline void pci_clear_flags(int flags) { pci_flags &= ~flags; }
static inline int pci_has_flag(int flag) { return pci_flags & flag; }

// ---- configuration access ----

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);

// Sleep while the device is blocked; a positive platform code becomes -EINVAL.
int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val);

void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_vpd_pci22_init(struct pci_dev *dev);

// ---- capabilities ----

int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
int pci_find_next_ext_capability(struct pci_dev *dev, int pos, int cap);

// ---- scanning ----

struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops,
                                    void *sysdata, struct list_head *resources);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops,
                                  void *sysdata, struct list_head *resources);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops,
                                      void *sysdata);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_slot(struct pci_bus *bus, int devfn);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout);
int pci_setup_device(struct pci_dev *dev);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
int pci_cfg_space_size(struct pci_dev *dev);
int pci_cfg_space_size_ext(struct pci_dev *dev);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
int no_pci_devices(void);
void pci_sort_breadthfirst(void);
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res,
                    unsigned int reg);

// ---- bridges and bus numbers ----

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max);
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max);
void pci_bus_release_busn_res(struct pci_bus *b);
void pci_read_bridge_bases(struct pci_bus *child);
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);
void pcie_bus_configure_settings(struct pci_bus *bus);
int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
// The negotiated lane count of a link (Link Status bits 4-9), or unknown.
enum pcie_link_width : unsigned char {
    PCIE_LNK_WIDTH_UNKNOWN = 0xff,
};
// The slowest speed and narrowest width of the links from dev up to its
// root (each unknown when no link told it); 0 or a failed read's error.
int pcie_get_minimum_link(struct pci_dev *dev, enum pci_bus_speed *speed,
                          enum pcie_link_width *width);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
int pci_hp_add_bridge(struct pci_dev *dev);

// ---- adding, removing, windows ----

int pci_bus_add_device(struct pci_dev *dev);
void pci_bus_add_devices(const struct pci_bus *bus);
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
struct pci_bus *pci_bus_get(struct pci_bus *bus);
void pci_bus_put(struct pci_bus *bus);
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_add_resource_offset(struct list_head *resources, struct resource *res,
                             resource_size_t offset);
void pci_free_resource_list(struct list_head *resources);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge,
                                 void (*release_fn)(struct pci_host_bridge *),
                                 void *release_data);
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
void pci_bus_remove_resources(struct pci_bus *bus);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size,
                           resource_size_t align, resource_size_t min, unsigned long type_mask,
                           resource_size_t (*alignf)(void *, const struct resource *,
                                                     resource_size_t, resource_size_t),
                           void *alignf_data);
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region,
                             struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res,
                             struct pci_bus_region *region);
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
void pci_remove_bus(struct pci_bus *bus);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);

#define pci_bus_for_each_resource(bus, res, i) \
    for (i = 0; (res = pci_bus_resource_n(bus, i)) || i < PCI_BRIDGE_RESOURCE_NUM; i++)

// ---- drivers ----

[[nodiscard]] int __pci_register_driver(struct pci_driver *drv, struct module *owner,
                                        const char *mod_name);
#define pci_register_driver(driver) __pci_register_driver(driver, THIS_MODULE, KBUILD_MODNAME)
void pci_unregister_driver(struct pci_driver *drv);
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device,
                  unsigned int subvendor, unsigned int subdevice, unsigned int class_,
                  unsigned int class_mask, unsigned long driver_data);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
int pci_uevent(struct device *dev, struct kobj_uevent_env *env);

#define module_pci_driver(__pci_driver) \
    module_driver(__pci_driver, pci_register_driver, pci_unregister_driver)

// ---- lookup (results carry a reference: pci_dev_put) ----

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
int pci_dev_present(const struct pci_device_id *ids);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
struct pci_bus *pci_find_bus(int domain, int busnr);
struct pci_dev *pci_find_upstream_pcie_bridge(struct pci_dev *pdev);

#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)

// ---- enabling, regions, bus mastering, INTx ----

[[nodiscard]] int pci_enable_device(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_io(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags);
int pci_reenable_device(struct pci_dev *dev);
[[nodiscard]] int pcim_enable_device(struct pci_dev *dev);
void pcim_pin_device(struct pci_dev *dev);

// Managed mappings of the standard BARs, one table per function, undone
// when its driver detaches. May sleep.
#define PCIM_IOMAP_MAX PCI_ROM_RESOURCE
struct pcim_iomap_devres {
    void __iomem *table[PCIM_IOMAP_MAX];
};
static_assert(sizeof(struct pcim_iomap_devres) == 24);    // drivers index it
void pcim_iomap_release(struct device *gendev, void *res);
// The function's table, made (empty) on first use; NULL without memory.
void __iomem *const *pcim_iomap_table(struct pci_dev *pdev);
// BAR 0-5 mapped through pci_iomap and entered; NULL when it cannot be
// mapped, the table cannot be had or the BAR is already in it.
void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr);
// Requests and maps each BAR of mask; on a failure what was done is
// undone: -EINVAL for a BAR without length or outside 0-5, the request's
// error, or -ENOMEM.
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
// The same, with the other standard BARs requested (not mapped) as well.
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);
void pci_disable_device(struct pci_dev *dev);
void pci_disable_enabled_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
void pcibios_set_master(struct pci_dev *dev);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);
bool pci_intx_mask_supported(struct pci_dev *dev);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);

int pci_request_region(struct pci_dev *dev, int bar, const char *name);
int pci_request_region_exclusive(struct pci_dev *dev, int bar, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);
int pci_request_selected_regions(struct pci_dev *dev, int mask, const char *name);
int pci_request_selected_regions_exclusive(struct pci_dev *dev, int mask, const char *name);
void pci_release_selected_regions(struct pci_dev *dev, int mask);
int pci_request_regions(struct pci_dev *dev, const char *name);
int pci_request_regions_exclusive(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar);
// A cookie for the cookie accessors: ports or uncached memory; maxlen 0 is the whole BAR.
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);

int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size);
int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask);
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
bool pci_device_is_present(struct pci_dev *pdev);
int pci_set_vga_state(struct pci_dev *pdev, bool decode, unsigned int command_bits, u32 flags);
void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32));
void pci_fixup_cardbus(struct pci_bus *bus);
// 1 once none of mask is set in the word at pos (up to 700 ms), else 0.
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
int pci_wait_for_pending_transaction(struct pci_dev *dev);

// Resets. probe: only answer 0 if the reset would work, -ENOTTY if not.
enum pcie_reset_state {
    pcie_deassert_reset = 1,
    pcie_warm_reset = 2,
    pcie_hot_reset = 3,
};
int pci_reset_function(struct pci_dev *dev);
int pci_try_reset_function(struct pci_dev *dev);
int __pci_reset_function(struct pci_dev *dev);
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_probe_reset_function(struct pci_dev *dev);
int pci_probe_reset_slot(struct pci_slot *slot);
int pci_reset_slot(struct pci_slot *slot);
int pci_try_reset_slot(struct pci_slot *slot);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_reset_bus(struct pci_bus *bus);
int pci_try_reset_bus(struct pci_bus *bus);
void pci_reset_bridge_secondary_bus(struct pci_dev *dev);
int pci_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state);
int pcibios_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state);
// Device-specific answers from the quirk tables.
int pci_dev_specific_reset(struct pci_dev *dev, int probe);
struct pci_dev *pci_get_dma_source(struct pci_dev *dev);
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
void pci_configure_ari(struct pci_dev *dev);
extern int pci_acs_enable;
void pci_request_acs(void);
void pci_enable_acs(struct pci_dev *dev);
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags);
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags);
// The platform's part in power transitions and wake-up (one table for the
// system); run_wake is optional.
struct pci_platform_pm_ops {
    bool (*is_manageable)(struct pci_dev *dev);
    int (*set_state)(struct pci_dev *dev, pci_power_t state);
    pci_power_t (*choose_state)(struct pci_dev *dev);
    int (*sleep_wake)(struct pci_dev *dev, bool enable);
    int (*run_wake)(struct pci_dev *dev, bool enable);
};
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state);
void pci_dev_d3_sleep(struct pci_dev *dev);
int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state);
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
void pci_pm_init(struct pci_dev *dev);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);
void pci_pme_active(struct pci_dev *dev, bool enable);
bool pci_check_pme_status(struct pci_dev *dev);
int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset);
void pci_pme_wakeup_bus(struct pci_bus *bus);
pci_power_t pci_target_state(struct pci_dev *dev);
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state);
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
bool pci_dev_run_wake(struct pci_dev *dev);
int pci_finish_runtime_suspend(struct pci_dev *dev);
// Around a user's configuration access: the device stays out of D3cold.
void pci_config_pm_runtime_get(struct pci_dev *dev);
void pci_config_pm_runtime_put(struct pci_dev *dev);
void pci_power_up(struct pci_dev *dev);
extern const struct dev_pm_ops pci_dev_pm_ops;
extern const char *pci_power_names[];
extern unsigned int pci_pm_d3_delay;

// Saved configuration state: the header, and one buffer per capability
// whose registers need their own order.
struct pci_cap_saved_data {
    u16 cap_nr;
    bool cap_extended;
    unsigned int size;                  // bytes of data
    u32 data[];
};
static_assert(sizeof(struct pci_cap_saved_data) == 8);  // records of the exported blob

struct pci_cap_saved_state {
    struct hlist_node next;
    struct pci_cap_saved_data cap;
};

struct pci_saved_state;
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
int pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap);
struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap);
int pci_enable_resources(struct pci_dev *dev, int mask);

// ---- SR-IOV: virtual functions of a physical function ----

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn);
void pci_disable_sriov(struct pci_dev *dev);
// From a driver's interrupt handler: 1 when a VF migration request was
// taken (the migration task is queued), else 0.
int pci_sriov_migration(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
int pci_vfs_assigned(struct pci_dev *dev);
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs);
int pci_sriov_get_totalvfs(struct pci_dev *dev);

// ---- resources: claiming, assignment, bridge windows, ROMs ----

int pci_claim_resource(struct pci_dev *dev, int resource);
// 0, a negative error, or 1 when neither a new range nor the firmware's fitted.
int pci_assign_resource(struct pci_dev *dev, int resno);
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize,
                          resource_size_t min_align);
void pci_update_resource(struct pci_dev *dev, int resno);
void pci_disable_bridge_window(struct pci_dev *dev);
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(const struct pci_bus *bus);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_setup_bridge(struct pci_bus *bus);
void pci_setup_cardbus(struct pci_bus *bus);
int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom);
void pci_cleanup_rom(struct pci_dev *pdev);
size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size);
void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size);
enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev);

#define PCI_VGA_STATE_CHANGE_BRIDGE (1 << 0)
#define PCI_VGA_STATE_CHANGE_DECODES (1 << 1)

// ---- hooks the architecture provides ----

char *pcibios_setup(char *str);
void pcibios_fixup_bus(struct pci_bus *bus);
void pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
int pcibios_add_device(struct pci_dev *dev);
void pcibios_release_device(struct pci_dev *dev);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
int pcibios_assign_all_busses(void);
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
resource_size_t pcibios_align_resource(void *data, const struct resource *res,
                                       resource_size_t size, resource_size_t align);
// The address firmware had given a BAR that was moved, until assignment ends.
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx);
void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
struct vm_area_struct;
int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma,
                        enum pci_mmap_state mmap_state, int write_combine);

} // extern "C"

// ---- small inline helpers ----

static inline int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
    return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
    return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
    return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
    return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
    return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
    return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

static inline int pci_domain_nr(const struct pci_bus *bus)
{
    // The platform data's first field is the domain.
    return bus->sysdata ? *(const int *)bus->sysdata : 0;
}

static inline const char *pci_name(const struct pci_dev *pdev)
{
    return dev_name(&pdev->dev);
}

static inline void *pci_get_drvdata(struct pci_dev *pdev)
{
    return dev_get_drvdata(&pdev->dev);
}
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data)
{
    dev_set_drvdata(&pdev->dev, data);
}

static inline bool pci_is_pcie(const struct pci_dev *dev)
{
    return dev->pcie_cap != 0;
}
static inline u16 pcie_caps_reg(const struct pci_dev *dev)
{
    return dev->pcie_flags_reg;
}
static inline int pci_pcie_type(const struct pci_dev *dev)
{
    return (pcie_caps_reg(dev) & PCI_EXP_FLAGS_TYPE) >> 4;
}
static inline int pci_pcie_cap(const struct pci_dev *dev)
{
    return dev->pcie_cap;
}
static inline bool pci_is_enabled(const struct pci_dev *pdev)
{
    return atomic_read(&pdev->enable_cnt) > 0;
}
static inline bool pci_is_managed(const struct pci_dev *pdev)
{
    return pdev->is_managed;
}

#define pci_resource_start(dev, bar)    ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar)      ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar)    ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar) \
    ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == \
      pci_resource_start((dev), (bar))) ? 0 : resource_size(&(dev)->resource[(bar)]))

#define dev_is_pci(d) ((d)->bus == &pci_bus_type)
