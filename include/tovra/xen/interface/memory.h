/*
 * Carries requests that change or query a domain's memory, with frame numbers passed as arrays
 * that the caller owns.
 */
#pragma once
// Commands of the memory_op hypercall.
#include <tovra/xen/interface/xen.h>

#define XENMEM_increase_reservation 0
#define XENMEM_decrease_reservation 1
#define XENMEM_maximum_ram_page     2
#define XENMEM_current_reservation  3
#define XENMEM_maximum_reservation  4
#define XENMEM_populate_physmap     6
#define XENMEM_add_to_physmap       7
#define XENMEM_memory_map           9
#define XENMEM_machine_memory_map   10
#define XENMEM_exchange             11
#define XENMEM_machphys_mapping     12

#define XENMAPSPACE_shared_info 0
#define XENMAPSPACE_grant_table 1
#define XENMAPSPACE_gmfn        2

#ifndef __ASSEMBLER__
extern "C" {

struct xen_memory_reservation {
    xen_pfn_t *extent_start;
    xen_ulong_t nr_extents;
    // A power of two: order 9 makes each extent 512 pages, or 2 MiB, and extent_start still has
    // one element per extent.
    unsigned int extent_order;
    unsigned int address_bits;
    domid_t domid;
};
static_assert(sizeof(struct xen_memory_reservation) == 20);

// Both sides must cover the same number of pages: 512 extents of order 0 can be exchanged for one
// of order 9.
struct xen_memory_exchange {
    struct xen_memory_reservation in;
    struct xen_memory_reservation out;
    xen_ulong_t nr_exchanged;
};

struct xen_add_to_physmap {
    domid_t domid;
    u16 size;
    // One of XENMAPSPACE_*; it decides what idx counts.
    unsigned int space;
    xen_ulong_t idx;
    xen_pfn_t gpfn;
};
static_assert(sizeof(struct xen_add_to_physmap) == 16);

struct xen_memory_map {
    unsigned int nr_entries;
    void *buffer;
};

struct xen_machphys_mapping {
    xen_ulong_t v_start, v_end;
    xen_ulong_t max_mfn;
};

} // extern "C"
#endif
