#pragma once
// The northbridges of multi-node processors: their misc (function 3) and
// link (function 4) devices, for GART flushing, L3 partitioning and the
// MMCONFIG window.
#include <tovra/types.h>

struct pci_dev;
struct pci_device_id;
struct resource;

#define AMD_NB_GART             0x1
#define AMD_NB_L3_INDEX_DISABLE 0x2
#define AMD_NB_L3_PARTITIONING  0x4

#define AMD_GART_FLUSH_POLLS    10000   // about 10 ms

extern "C" {

struct amd_l3_cache {
    unsigned indices;
    u8 subcaches[4];
};

struct amd_northbridge {
    struct pci_dev *misc;
    struct pci_dev *link;
    struct amd_l3_cache l3_cache;
    void *bank4;
};

struct amd_northbridge_info {
    u16 num;
    u64 flags;
    struct amd_northbridge *nb;
};

extern struct amd_northbridge_info amd_northbridges;
extern const struct pci_device_id amd_nb_misc_ids[];
extern const struct pci_device_id amd_nb_link_ids[];

bool early_is_amd_nb(u32 device);
struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids);
int amd_cache_northbridges(void);
// Flushes every northbridge's GART cache and waits for each to finish;
// one that has not after AMD_GART_FLUSH_POLLS polls a microsecond apart
// is given up with a warning. Callable with interrupts off.
void amd_flush_garts(void);
// Saves each northbridge's GART cache-control word, which every flush
// writes back; 0, or -ENOMEM with GART support turned off.
int amd_cache_gart(void);
int amd_get_mmconfig_range(struct resource *res);
int amd_get_subcaches(int cpu);
int amd_set_subcaches(int cpu, unsigned long mask);
}

static inline u16 amd_nb_num(void) { return amd_northbridges.num; }
static inline bool amd_nb_has_feature(unsigned feature)
{
    return (amd_northbridges.flags & feature) == feature;
}
static inline struct amd_northbridge *node_to_amd_nb(int node)
{
    return (node < amd_northbridges.num) ? &amd_northbridges.nb[node] : nullptr;
}
