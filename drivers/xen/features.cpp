// The hypervisor's feature flags and the legacy multiplexed forms of the
// event-channel and physical-device hypercalls.
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>

namespace {

// What a legacy command reads from and writes back into the caller's
// block; the legacy message has room for the largest, but only a block as
// large as the command's own is ever touched.
struct compat_cmd {
    int cmd;
    u8 in, out;
};

constexpr compat_cmd evtchn_cmds[] = {
    { EVTCHNOP_bind_interdomain, 12, 12 }, { EVTCHNOP_bind_virq, 12, 12 },
    { EVTCHNOP_bind_pirq, 12, 12 },        { EVTCHNOP_close, 4, 0 },
    { EVTCHNOP_send, 4, 0 },               { EVTCHNOP_status, 24, 24 },
    { EVTCHNOP_alloc_unbound, 8, 8 },      { EVTCHNOP_bind_ipi, 8, 8 },
    { EVTCHNOP_bind_vcpu, 8, 0 },          { EVTCHNOP_unmask, 4, 0 },
};

constexpr compat_cmd physdev_cmds[] = {
    { PHYSDEVOP_IRQ_UNMASK_NOTIFY, 0, 0 }, { PHYSDEVOP_irq_status_query, 8, 8 },
    { PHYSDEVOP_set_iopl, 4, 0 },          { PHYSDEVOP_set_iobitmap, 8, 0 },
    { PHYSDEVOP_apic_read, 12, 12 },       { PHYSDEVOP_apic_write, 12, 0 },
    { PHYSDEVOP_alloc_irq_vector, 8, 8 },
};

template <size_t N>
const compat_cmd *find(const compat_cmd (&table)[N], int cmd)
{
    for (const auto &c : table)
        if (c.cmd == cmd)
            return &c;
    return nullptr;
}

template <typename Op, size_t N>
int compat_call(const compat_cmd (&table)[N], int cmd, void *arg, int (*call)(Op *))
{
    static_assert(sizeof(Op::u) >= 12);
    Op op = {};
    op.cmd = (u32)cmd;
    const compat_cmd *c = find(table, cmd);
    if (c && c->in && arg)
        memcpy(&op.u, arg, c->in);
    int rc = call(&op);
    if (c && c->out && arg)
        memcpy(arg, &op.u, c->out);
    else if (!c)
        WARN_ON(rc != -ENOSYS);
    return rc;
}

} // namespace

extern "C" {

u8 xen_features[XENFEAT_NR_FLAGS];
EXPORT_SYMBOL_GPL(xen_features);

void xen_setup_features(void)
{
    struct xen_feature_info fi = { .submap_idx = 0, .submap = 0 };
    if (HYPERVISOR_xen_version(XENVER_get_features, &fi) < 0)
        return;
    for (unsigned int j = 0; j < 32; j++)
        xen_features[j] = !!(fi.submap & (1u << j));
}
EXPORT_SYMBOL_GPL(xen_setup_features);

int xen_event_channel_op_compat(int cmd, void *arg)
{
    return compat_call(evtchn_cmds, cmd, arg, HYPERVISOR_event_channel_op_compat);
}
EXPORT_SYMBOL_GPL(xen_event_channel_op_compat);

int xen_physdev_op_compat(int cmd, void *arg)
{
    return compat_call(physdev_cmds, cmd, arg, HYPERVISOR_physdev_op_compat);
}
EXPORT_SYMBOL_GPL(xen_physdev_op_compat);

} // extern "C"
