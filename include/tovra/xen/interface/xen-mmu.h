#pragma once
// The hypervisor's records for batched calls and page-table updates, as it
// publishes them for 32-bit guests.
#include <tovra/types.h>

// Hypercall numbers the paravirtual MMU and batch code issue. A header that
// lists them all may define them again with the same values.
#define __HYPERVISOR_mmu_update        1
#define __HYPERVISOR_stack_switch      3
#define __HYPERVISOR_fpu_taskswitch    5
#define __HYPERVISOR_update_descriptor 10
#define __HYPERVISOR_memory_op         12
#define __HYPERVISOR_multicall         13
#define __HYPERVISOR_update_va_mapping 14
#define __HYPERVISOR_grant_table_op    20
#define __HYPERVISOR_mmuext_op         26

// Low bits of an mmu_update pointer.
#define MMU_NORMAL_PT_UPDATE      0
#define MMU_PT_UPDATE_PRESERVE_AD 2

// mmuext_op commands.
#define MMUEXT_PIN_L1_TABLE      0
#define MMUEXT_PIN_L3_TABLE      2
#define MMUEXT_UNPIN_TABLE       4
#define MMUEXT_NEW_BASEPTR       5
#define MMUEXT_TLB_FLUSH_LOCAL   6
#define MMUEXT_INVLPG_LOCAL      7
#define MMUEXT_TLB_FLUSH_MULTI   8
#define MMUEXT_INVLPG_MULTI      9
#define MMUEXT_TLB_FLUSH_ALL     10
#define MMUEXT_SET_LDT           13

// update_va_mapping flags.
#define UVMF_NONE       0
#define UVMF_TLB_FLUSH  1
#define UVMF_INVLPG     2
#define UVMF_ALL        4

#define DOMID_SELF 0x7FF0U

#ifndef __ASSEMBLER__
extern "C" {
// One queued hypercall of a batch: the hypervisor writes `result`.
struct multicall_entry {
    unsigned long op;
    long result;
    unsigned long args[6];
};

// One page-table write: the machine address of the entry (low bits: the
// kind of update) and the new value.
struct mmu_update {
    u64 ptr;
    u64 val;
};

struct mmuext_op {
    unsigned int cmd;
    union {
        unsigned long mfn;
        unsigned long linear_addr;
    } arg1;
    union {
        unsigned int nr_ents;
        unsigned long vcpumask;
        unsigned long src_mfn;
    } arg2;
};
}

static_assert(sizeof(struct multicall_entry) == 32);
static_assert(offsetof(struct multicall_entry, result) == 4);
static_assert(offsetof(struct multicall_entry, args) == 8);
static_assert(sizeof(struct mmu_update) == 16);
static_assert(offsetof(struct mmu_update, val) == 8);
static_assert(sizeof(struct mmuext_op) == 12);
static_assert(offsetof(struct mmuext_op, arg2) == 8);
#endif
