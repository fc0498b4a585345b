// The microcode pass-through table against a hypervisor played by a
// platform-op hook of the simulator: only CPU 0 sends the update, whole.
#include "../../hvsim_xen_ktest.h"
#include <x86/microcode.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/string.h>
#include <tovra/xen/interface/platform.h>

namespace {

struct hv_microcode {
    int calls;
    long answer;
    u32 length;
    u8 first[8];
};
hv_microcode hv;

long answer_platform_op(const hvsim::xen::hcall_regs &r)
{
    auto *op = (struct xen_platform_op *)r.a1;
    if (op->cmd != XENPF_microcode_update)
        return hvsim::xen::PASS;
    if (op->interface_version != XENPF_INTERFACE_VERSION)
        return -EACCES;
    hv.calls++;
    hv.length = op->u.microcode.length;
    memcpy(hv.first, op->u.microcode.data, min(hv.length, (u32)sizeof(hv.first)));
    return hv.answer;
}

// The records of CPUs 0 and 1 for one case: the running vendor driver's
// are put aside and given back.
struct saved_records {
    saved_records()
    {
        for (int i = 0; i < 2; i++) {
            saved[i] = ucode_cpu_info[i].mc;
            ucode_cpu_info[i].mc = nullptr;
        }
        hv = {};
        old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, answer_platform_op);
    }
    ~saved_records()
    {
        hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, old);
        for (int i = 0; i < 2; i++) {
            microcode_xen_ops.microcode_fini_cpu(i);
            ucode_cpu_info[i].mc = saved[i];
        }
    }
    void *saved[2];
    hvsim::xen::hcall_hook old;
};

} // namespace

KTEST(hvsim_xen_microcode, only_cpu0_hands_over_the_update)
{
    saved_records rec;
    struct microcode_ops *ops = &microcode_xen_ops;
    static const char update[] = "UPDATE-BYTES-0123456789";
    {
        ktest_fs::kernel_ds ds;
        for (int cpu = 0; cpu < 2; cpu++)
            KEXPECT_EQ(ops->request_microcode_user(cpu, as_user_ptr((const void *)update),
                                                   sizeof(update)),
                       UCODE_OK, "cpu %d", cpu);
    }
    struct cpu_signature sig = { 1, 2, 3 };
    KEXPECT_EQ(ops->collect_cpu_info(0, &sig), 0);
    KEXPECT(sig.sig == 0 && sig.pf == 0 && sig.rev == 0);

    KEXPECT_EQ(ops->apply_microcode(1), 0);
    KEXPECT_EQ(hv.calls, 0);            // CPU 1's record is empty
    KEXPECT_EQ(ops->apply_microcode(0), 0);
    KEXPECT_EQ(hv.calls, 1);
    KEXPECT_EQ(hv.length, (u32)sizeof(update));
    KEXPECT(!memcmp(hv.first, update, sizeof(hv.first)));
    hv.answer = -EINVAL;
    KEXPECT_EQ(ops->apply_microcode(0), -EINVAL);

    // A user buffer that faults leaves no record behind.
    KEXPECT_EQ(ops->request_microcode_user(0, user_ptr<const void>(0x1000), 64), UCODE_NFOUND);
    KEXPECT(!ucode_cpu_info[0].mc);
    hv.calls = 0;
    KEXPECT_EQ(ops->apply_microcode(0), 0);
    KEXPECT_EQ(hv.calls, 0);
}
