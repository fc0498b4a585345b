#pragma once
// Calls into the hypervisor. Hypercall n is a near call to hypercall_page
// + 32 * n with its arguments in EBX, ECX, EDX, ESI, EDI (a 64-bit one in
// two, low half first) and the result in EAX, negative on error.
//
// Host builds (or a file that defines TOVRA_XEN_HYPERCALL_MOCK before
// including this) call xen_mock_hypercall() with the number and the five
// argument words instead of the page; the host tests' recording hypervisor
// supplies it.
#include <tovra/xen/interface/xen.h>
#include <tovra/xen/interface/event_channel.h>
#include <tovra/xen/interface/grant_table.h>
#include <tovra/xen/interface/hvm/hvm_op.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/interface/platform.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/interface/version.h>

#define XEN_HYPERCALL_SLOT 32

#ifndef __ASSEMBLER__
extern "C" {
// A page of kernel text the hypervisor fills with one stub per hypercall.
extern char hypercall_page[4096];
#if defined(TOVRA_HOST) && !defined(TOVRA_XEN_HYPERCALL_MOCK)
#define TOVRA_XEN_HYPERCALL_MOCK 1
#endif
#ifdef TOVRA_XEN_HYPERCALL_MOCK
long xen_mock_hypercall(unsigned int op, unsigned long a1, unsigned long a2, unsigned long a3,
                        unsigned long a4, unsigned long a5);
#endif
}

namespace xen_hcall {

#ifdef TOVRA_XEN_HYPERCALL_MOCK
template <unsigned int N>
inline long call(unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
                 unsigned long a4 = 0, unsigned long a5 = 0)
{
    return xen_mock_hypercall(N, a1, a2, a3, a4, a5);
}
#else
// The stub may change every argument register: all are outputs too.
template <unsigned int N>
inline long call(unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
                 unsigned long a4 = 0, unsigned long a5 = 0)
{
    static_assert(N < 4096 / XEN_HYPERCALL_SLOT);
    long res;
    asm volatile("call hypercall_page + %c[off]"
                 : "=a"(res), "+b"(a1), "+c"(a2), "+d"(a3), "+S"(a4), "+D"(a5)
                 : [off] "i"(N * XEN_HYPERCALL_SLOT)
                 : "memory", "cc");
    return res;
}
#endif

template <typename T>
inline unsigned long ptr(T *p)
{
    return (unsigned long)p;
}

} // namespace xen_hcall

// The wrappers, one per hypercall, named as the callers know them.
static inline int HYPERVISOR_set_trap_table(const struct trap_info *table)
{
    return (int)xen_hcall::call<__HYPERVISOR_set_trap_table>(xen_hcall::ptr(table));
}

static inline int HYPERVISOR_mmu_update(struct mmu_update *req, int count, int *success_count,
                                        domid_t domid)
{
    return (int)xen_hcall::call<__HYPERVISOR_mmu_update>(xen_hcall::ptr(req), (unsigned long)count,
                                                         xen_hcall::ptr(success_count), domid);
}

static inline int HYPERVISOR_mmuext_op(struct mmuext_op *op, int count, int *success_count,
                                       domid_t domid)
{
    return (int)xen_hcall::call<__HYPERVISOR_mmuext_op>(xen_hcall::ptr(op), (unsigned long)count,
                                                        xen_hcall::ptr(success_count), domid);
}

static inline int HYPERVISOR_set_gdt(unsigned long *frame_list, int entries)
{
    return (int)xen_hcall::call<__HYPERVISOR_set_gdt>(xen_hcall::ptr(frame_list),
                                                      (unsigned long)entries);
}

static inline int HYPERVISOR_stack_switch(unsigned long ss, unsigned long esp)
{
    return (int)xen_hcall::call<__HYPERVISOR_stack_switch>(ss, esp);
}

static inline int HYPERVISOR_fpu_taskswitch(int set)
{
    return (int)xen_hcall::call<__HYPERVISOR_fpu_taskswitch>((unsigned long)set);
}

static inline int HYPERVISOR_platform_op(void *op)
{
    return (int)xen_hcall::call<__HYPERVISOR_platform_op>(xen_hcall::ptr(op));
}

// A platform command with the interface version this kernel speaks.
static inline int HYPERVISOR_dom0_op(struct xen_platform_op *op)
{
    op->interface_version = XENPF_INTERFACE_VERSION;
    return HYPERVISOR_platform_op(op);
}

static inline int HYPERVISOR_set_debugreg(int reg, unsigned long value)
{
    return (int)xen_hcall::call<__HYPERVISOR_set_debugreg>((unsigned long)reg, value);
}

static inline unsigned long HYPERVISOR_get_debugreg(int reg)
{
    return (unsigned long)xen_hcall::call<__HYPERVISOR_get_debugreg>((unsigned long)reg);
}

static inline int HYPERVISOR_update_descriptor(u64 ma, u64 desc)
{
    return (int)xen_hcall::call<__HYPERVISOR_update_descriptor>((u32)ma, (u32)(ma >> 32), (u32)desc,
                                                                (u32)(desc >> 32));
}

static inline int HYPERVISOR_memory_op(unsigned int cmd, void *arg)
{
    return (int)xen_hcall::call<__HYPERVISOR_memory_op>(cmd, xen_hcall::ptr(arg));
}

static inline int HYPERVISOR_multicall(struct multicall_entry *calls, u32 nr_calls)
{
    return (int)xen_hcall::call<__HYPERVISOR_multicall>(xen_hcall::ptr(calls), nr_calls);
}

static inline int HYPERVISOR_update_va_mapping(unsigned long va, u64 new_val, unsigned long flags)
{
    return (int)xen_hcall::call<__HYPERVISOR_update_va_mapping>(va, (u32)new_val,
                                                                (u32)(new_val >> 32), flags);
}

static inline long HYPERVISOR_set_timer_op(u64 timeout)
{
    return xen_hcall::call<__HYPERVISOR_set_timer_op>((u32)timeout, (u32)(timeout >> 32));
}

static inline int HYPERVISOR_event_channel_op_compat(struct evtchn_op *op)
{
    return (int)xen_hcall::call<__HYPERVISOR_event_channel_op_compat>(xen_hcall::ptr(op));
}

static inline int HYPERVISOR_xen_version(int cmd, void *arg)
{
    return (int)xen_hcall::call<__HYPERVISOR_xen_version>((unsigned long)cmd, xen_hcall::ptr(arg));
}

static inline int HYPERVISOR_console_io(int cmd, int count, const char *str)
{
    return (int)xen_hcall::call<__HYPERVISOR_console_io>((unsigned long)cmd, (unsigned long)count,
                                                         xen_hcall::ptr(str));
}

static inline int HYPERVISOR_physdev_op_compat(struct physdev_op *op)
{
    return (int)xen_hcall::call<__HYPERVISOR_physdev_op_compat>(xen_hcall::ptr(op));
}

static inline int HYPERVISOR_grant_table_op(unsigned int cmd, void *uop, unsigned int count)
{
    return (int)xen_hcall::call<__HYPERVISOR_grant_table_op>(cmd, xen_hcall::ptr(uop), count);
}

static inline int HYPERVISOR_vm_assist(unsigned int cmd, unsigned int type)
{
    return (int)xen_hcall::call<__HYPERVISOR_vm_assist>(cmd, type);
}

static inline int HYPERVISOR_vcpu_op(int cmd, int vcpuid, void *extra_args)
{
    return (int)xen_hcall::call<__HYPERVISOR_vcpu_op>((unsigned long)cmd, (unsigned long)vcpuid,
                                                      xen_hcall::ptr(extra_args));
}

static inline int HYPERVISOR_sched_op(int cmd, void *arg)
{
    return (int)xen_hcall::call<__HYPERVISOR_sched_op>((unsigned long)cmd, xen_hcall::ptr(arg));
}

static inline int HYPERVISOR_callback_op(int cmd, void *arg)
{
    return (int)xen_hcall::call<__HYPERVISOR_callback_op>((unsigned long)cmd, xen_hcall::ptr(arg));
}

static inline int HYPERVISOR_hvm_op(int op, void *arg)
{
    return (int)xen_hcall::call<__HYPERVISOR_hvm_op>((unsigned long)op, xen_hcall::ptr(arg));
}

static inline unsigned long HYPERVISOR_hvm_op_raw(int op, unsigned long arg)
{
    return (unsigned long)xen_hcall::call<__HYPERVISOR_hvm_op>((unsigned long)op, arg);
}

// The event-channel and physical-device calls fall back to the legacy
// multiplexed forms on a hypervisor that lacks them.
extern "C" int xen_event_channel_op_compat(int cmd, void *arg);
extern "C" int xen_physdev_op_compat(int cmd, void *arg);

static inline int HYPERVISOR_event_channel_op(int cmd, void *arg)
{
    int rc = (int)xen_hcall::call<__HYPERVISOR_event_channel_op>((unsigned long)cmd,
                                                                 xen_hcall::ptr(arg));
    if (rc == -38)
        rc = xen_event_channel_op_compat(cmd, arg);
    return rc;
}

static inline int HYPERVISOR_physdev_op(int cmd, void *arg)
{
    int rc = (int)xen_hcall::call<__HYPERVISOR_physdev_op>((unsigned long)cmd, xen_hcall::ptr(arg));
    if (rc == -38)
        rc = xen_physdev_op_compat(cmd, arg);
    return rc;
}

static inline int HYPERVISOR_suspend(unsigned long start_info_mfn)
{
    struct sched_shutdown r = { .reason = SHUTDOWN_suspend };
    // The third argument is the start-info frame a PV domain resumes with.
    return (int)xen_hcall::call<__HYPERVISOR_sched_op>(SCHEDOP_shutdown, xen_hcall::ptr(&r),
                                                       start_info_mfn);
}

#endif
