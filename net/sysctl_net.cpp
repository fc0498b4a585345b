// The per-namespace sysctl root: /proc/sys/net shows the tables of the
// reader's network namespace, and the namespace's administrators get the
// owner's rights on them.
#include <tovra/net_namespace.h>
#include <tovra/sysctl.h>
#include <tovra/nsproxy.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/uidgid.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>

extern "C" {

static struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *root,
                                                   struct nsproxy *namespaces)
{
    (void)root;
    return &namespaces->net_ns->sysctls;
}

static int is_seen(struct ctl_table_set *set)
{
    return &current->nsproxy->net_ns->sysctls == set;
}

// Owner bits for the namespace's administrators and its root user, group
// bits for members of its root group.
static int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
    struct net *net = container_of(head->set, struct net, sysctls);
    kuid_t root_uid = make_kuid(net->user_ns, 0);
    kgid_t root_gid = make_kgid(net->user_ns, 0);
    if (ns_capable(net->user_ns, CAP_NET_ADMIN) || uid_eq(root_uid, current_euid())) {
        int mode = (table->mode >> 6) & 7;
        return (mode << 6) | (mode << 3) | mode;
    }
    if (in_egroup_p(root_gid)) {
        int mode = (table->mode >> 3) & 7;
        return (table->mode & ~7) | mode;
    }
    return table->mode;
}

struct ctl_table_root net_sysctl_root = {
    .lookup = net_ctl_header_lookup,
    .permissions = net_ctl_permissions,
};

static int sysctl_net_init(struct net *net)
{
    setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
    return 0;
}

static void sysctl_net_exit(struct net *net)
{
    retire_sysctl_set(&net->sysctls);
}

static struct pernet_operations sysctl_pernet_ops = {
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
};

static struct ctl_table empty[1];
static struct ctl_table_header *net_header;

int __init net_sysctl_init(void)
{
    // Start-up calls it once; a second call finds the root in place.
    if (net_header)
        return 0;
    // /proc/sys/net exists even where no namespace registered a table.
    net_header = register_sysctl("net", empty);
    if (!net_header)
        return -ENOMEM;
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret) {
        unregister_sysctl_table(net_header);
        net_header = nullptr;
        return ret;
    }
    register_sysctl_root(&net_sysctl_root);
    return 0;
}

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path,
                                             struct ctl_table *table)
{
    return __register_sysctl_table(&net->sysctls, path, table);
}
EXPORT_SYMBOL_GPL(register_net_sysctl);

void unregister_net_sysctl_table(struct ctl_table_header *header)
{
    unregister_sysctl_table(header);
}
EXPORT_SYMBOL_GPL(unregister_net_sysctl_table);

} // extern "C"
