// The four per-namespace tunables under /proc/sys/net/core: replay-event
// settings kept for key managers, larval drop and the acquire lifetime.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/sysctl.h>
#include <tovra/user_namespace.h>
#include "xfrm_internal.h"

// Gives a network namespace its own set of the four files. The static table is only a template.
// Setup stores the defaults, duplicates the template, points the copy at the namespace's fields
// and registers it. Teardown gets the copy back from the registered header, so it may run only
// after setup has succeeded. An entry with a null name ends a table, so clearing the first name
// hides all four files.
static const struct ctl_table xfrm_table[] = {
    {
        .procname = "xfrm_aevent_etime",
        .maxlen = sizeof(u32),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "xfrm_aevent_rseqth",
        .maxlen = sizeof(u32),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "xfrm_larval_drop",
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "xfrm_acq_expires",
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

extern "C" int xfrm_sysctl_init(struct net *net)
{
    net->xfrm.sysctl_aevent_etime = 10;
    net->xfrm.sysctl_aevent_rseqth = 2;
    net->xfrm.sysctl_larval_drop = 1;
    net->xfrm.sysctl_acq_expires = 30;

    auto *table = (struct ctl_table *)kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL);
    if (!table)
        return -ENOMEM;
    // Fields are tied to entries by index, so the order must match xfrm_table.
    table[0].data = &net->xfrm.sysctl_aevent_etime;
    table[1].data = &net->xfrm.sysctl_aevent_rseqth;
    table[2].data = &net->xfrm.sysctl_larval_drop;
    table[3].data = &net->xfrm.sysctl_acq_expires;
    // Not shown in namespaces that an unprivileged user owns.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;

    net->xfrm.sysctl_hdr = register_net_sysctl(net, "net/core", table);
    if (!net->xfrm.sysctl_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

extern "C" void xfrm_sysctl_fini(struct net *net)
{
    // The table pointer is read first because unregistering gives up the header, and the table is
    // freed last because the files use it until then.
    struct ctl_table *table = net->xfrm.sysctl_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->xfrm.sysctl_hdr);
    kfree(table);
}
