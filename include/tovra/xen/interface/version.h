/*
 * Numbers the xen_version queries and shapes the buffers for some of their answers.
 */
#pragma once
// Sub-commands of the xen_version hypercall.
#include <tovra/xen/interface/xen.h>

#define XENVER_version      0
#define XENVER_extraversion 1
#define XENVER_compile_info 2
#define XENVER_capabilities 3
#define XENVER_changeset    4
#define XENVER_platform_parameters 5
#define XENVER_get_features 6
#define XENVER_pagesize     7
#define XENVER_guest_handle 8

#ifndef __ASSEMBLER__
extern "C" {

// An array type: as a function parameter it decays to a pointer, so sizeof there no longer gives
// 16.
typedef char xen_extraversion_t[16];

struct xen_platform_parameters {
    xen_ulong_t virt_start;
};

struct xen_feature_info {
    // Set by the caller; feature 35 is bit 3 of submap 1.
    u32 submap_idx;
    u32 submap;        // out
};
static_assert(sizeof(struct xen_feature_info) == 8);

} // extern "C"
#endif
