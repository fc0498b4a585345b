#pragma once
// HVM parameters through hvm_op.
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/hvm/params.h>

static inline int hvm_get_parameter(int idx, u64 *value)
{
    struct xen_hvm_param xhv = { .domid = DOMID_SELF, .index = (u32)idx, .value = 0 };
    int r = HYPERVISOR_hvm_op(HVMOP_get_param, &xhv);
    if (r < 0)
        return r;
    *value = xhv.value;
    return r;
}

static inline int hvm_set_parameter(int idx, u64 value)
{
    struct xen_hvm_param xhv = { .domid = DOMID_SELF, .index = (u32)idx, .value = value };
    return HYPERVISOR_hvm_op(HVMOP_set_param, &xhv);
}
