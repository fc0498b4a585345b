/*
 * Fixes the argument blocks through which a domain's parameters, dying page tables and memory
 * types pass.
 */
#pragma once
// Commands of the hvm_op hypercall.
#include <tovra/xen/interface/xen.h>

#define HVMOP_set_param           0
#define HVMOP_get_param           1
#define HVMOP_pagetable_dying     9
#define HVMOP_get_mem_type        15

#ifndef __ASSEMBLER__
extern "C" {

struct xen_hvm_param {
    domid_t domid;
    u32 index;
    u64 value;
};
static_assert(sizeof(struct xen_hvm_param) == 16);

struct xen_hvm_pagetable_dying {
    domid_t domid;
    u64 gpa;
};
// This is 2 + 2 padding + 8: it holds only where u64 aligns to 4 bytes, as on 32-bit x86.
static_assert(sizeof(struct xen_hvm_pagetable_dying) == 12);

struct xen_hvm_get_mem_type {
    domid_t domid;
    u16 mem_type;      // out
    u16 pad[2];
    u64 pfn;
};
static_assert(sizeof(struct xen_hvm_get_mem_type) == 16);

} // extern "C"
#endif
