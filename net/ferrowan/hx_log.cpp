// Ferrowan logger registry: backends per protocol family, the active one per
// family and namespace, /proc/net/ferrowan/hx_log and the sysctls
// net.ferrowan.hx_log.<family> that choose them.
#include <tovra/ferrowan.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/net_namespace.h>
#include <tovra/nsproxy.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>

#define HX_LOGGER_NAME_LEN 64

extern "C" {

// Registered backends per family, in registration order; under hx_log_mutex.
struct list_head hx_loggers_l[HXPROTO_NUMPROTO];
// Guards registration, binding, the hx_log file and the logger sysctls.
DEFINE_MUTEX(hx_log_mutex);

// The backend whose node of family pf is node.
static struct hx_logger *logger_of(struct list_head *node, int pf)
{
    return (struct hx_logger *)((char *)(node - pf) - offsetof(struct hx_logger, list));
}

// The first backend of pf whose name str begins with (case-insensitive).
// Under hx_log_mutex.
static struct hx_logger *__find_logger(int pf, const char *str_logger)
{
    struct list_head *node;
    list_for_each(node, &hx_loggers_l[pf]) {
        struct hx_logger *log = logger_of(node, pf);
        if (!strncasecmp(str_logger, log->name, strlen(log->name)))
            return log;
    }
    return nullptr;
}

void hx_log_set(struct net *net, u8 pf, const struct hx_logger *logger)
{
    if (pf == HXPROTO_UNSPEC || pf >= HXPROTO_NUMPROTO)
        return;
    mutex_guard g(&hx_log_mutex);
    if (!rcu_access_pointer(net->hx.hx_loggers[pf]))
        rcu_assign_pointer(net->hx.hx_loggers[pf], logger);
}
EXPORT_SYMBOL(hx_log_set);

void hx_log_unset(struct net *net, const struct hx_logger *logger)
{
    mutex_lock(&hx_log_mutex);
    for (auto &active : net->hx.hx_loggers) {
        if (rcu_access_pointer(active) == logger)
            RCU_INIT_POINTER(active, nullptr);
    }
    mutex_unlock(&hx_log_mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(hx_log_unset);

int hx_log_register(u8 pf, struct hx_logger *logger)
{
    if (pf >= HXPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard g(&hx_log_mutex);
    // A node already in a family's list stays there: initialising it again
    // would cut that list.
    for (int i = 0; i < HXPROTO_NUMPROTO; i++) {
        struct list_head *node = &logger->list[i];
        if (!node->next)
            INIT_LIST_HEAD(node);
        if ((pf == HXPROTO_UNSPEC || i == pf) && list_empty(node))
            list_add_tail(node, &hx_loggers_l[i]);
    }
    return 0;
}
EXPORT_SYMBOL(hx_log_register);

void hx_log_unregister(struct hx_logger *logger)
{
    mutex_guard g(&hx_log_mutex);
    for (struct list_head &node : logger->list) {
        if (node.next && !list_empty(&node))
            list_del_init(&node);
    }
}
EXPORT_SYMBOL(hx_log_unregister);

int hx_log_bind_pf(struct net *net, u8 pf, const struct hx_logger *logger)
{
    if (pf >= HXPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard g(&hx_log_mutex);
    if (!__find_logger(pf, logger->name))
        return -ENOENT;
    rcu_assign_pointer(net->hx.hx_loggers[pf], logger);
    return 0;
}
EXPORT_SYMBOL(hx_log_bind_pf);

void hx_log_unbind_pf(struct net *net, u8 pf)
{
    if (pf >= HXPROTO_NUMPROTO)
        return;
    mutex_guard g(&hx_log_mutex);
    RCU_INIT_POINTER(net->hx.hx_loggers[pf], nullptr);
}
EXPORT_SYMBOL(hx_log_unbind_pf);

void hx_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                   const struct net_device *in, const struct net_device *out,
                   const struct hx_loginfo *loginfo, const char *fmt, ...)
{
    if (pf >= HXPROTO_NUMPROTO)
        return;
    rcu_read_lock();
    const struct hx_logger *logger = rcu_dereference(net->hx.hx_loggers[pf]);
    if (logger) {
        char prefix[HX_LOG_PREFIXLEN];
        va_list args;
        va_start(args, fmt);
        vsnprintf(prefix, sizeof(prefix), fmt, args);
        va_end(args);
        logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(hx_log_packet);

// ---- /proc/net/ferrowan/hx_log ------------------------------------------------------

static void *seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&hx_log_mutex);
    if (*pos >= HXPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

static void *seq_next(struct seq_file *s, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos >= HXPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

static void seq_stop(struct seq_file *s, void *v)
{
    mutex_unlock(&hx_log_mutex);
}

static int seq_show(struct seq_file *s, void *v)
{
    loff_t *pos = (loff_t *)v;
    struct net *net = seq_file_net(s);
    const struct hx_logger *logger =
        rcu_dereference_protected(net->hx.hx_loggers[*pos], true);
    if (!logger)
        seq_printf(s, "%2lld NONE (", *pos);
    else
        seq_printf(s, "%2lld %s (", *pos, logger->name);
    struct list_head *node;
    bool first = true;
    list_for_each(node, &hx_loggers_l[*pos]) {
        seq_printf(s, "%s%s", first ? "" : ",", logger_of(node, (int)*pos)->name);
        first = false;
    }
    seq_puts(s, ")\n");
    return 0;
}

static const struct seq_operations hxlog_seq_ops = {
    .start = seq_start,
    .stop = seq_stop,
    .next = seq_next,
    .show = seq_show,
};

static int hxlog_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &hxlog_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations hxlog_file_ops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = hxlog_open,
    .release = seq_release_net,
};

// ---- net.ferrowan.hx_log.<family> ---------------------------------------------------

char hx_log_sysctl_fnames[HXPROTO_NUMPROTO][3];
struct ctl_table hx_log_sysctl_table[HXPROTO_NUMPROTO + 1];

static int hx_log_proc_dostring(struct ctl_table *table, int write, user_ptr<void> buffer,
                                size_t *lenp, loff_t *ppos)
{
    int tindex = (int)(unsigned long)table->extra1;
    struct net *net = current->nsproxy->net_ns;
    if (write) {
        // The text as written, line end included.
        char buf[HX_LOGGER_NAME_LEN];
        size_t size = min_t(size_t, *lenp, sizeof(buf) - 1);
        if (copy_from_user(buf, user_ptr_cast<const void>(buffer), size))
            return -EFAULT;
        buf[size] = 0;
        if (!strcmp(buf, "NONE")) {
            hx_log_unbind_pf(net, (u8)tindex);
            return 0;
        }
        mutex_guard g(&hx_log_mutex);
        struct hx_logger *logger = __find_logger(tindex, buf);
        if (!logger)
            return -ENOENT;
        rcu_assign_pointer(net->hx.hx_loggers[tindex], logger);
        return 0;
    }
    char name[HX_LOGGER_NAME_LEN];
    {
        mutex_guard g(&hx_log_mutex);
        const struct hx_logger *logger = rcu_dereference_protected(
            net->hx.hx_loggers[tindex], true);
        strlcpy(name, logger ? logger->name : "NONE", sizeof(name));
    }
    struct ctl_table tmp = *table;
    tmp.data = name;
    tmp.maxlen = sizeof(name);
    return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

static int hx_log_net_init(struct net *net)
{
    if (!proc_create("hx_log", 0444, net->hx.proc_ferrowan, &hxlog_file_ops))
        return -ENOMEM;
    struct ctl_table *table = hx_log_sysctl_table;
    if (net_eq(net, &init_net)) {
        for (int i = 0; i < HXPROTO_NUMPROTO; i++) {
            snprintf(hx_log_sysctl_fnames[i], 3, "%d", i);
            hx_log_sysctl_table[i] = (struct ctl_table){
                .procname = hx_log_sysctl_fnames[i],
                .data = nullptr,
                .maxlen = HX_LOGGER_NAME_LEN,
                .mode = 0644,
                .proc_handler = hx_log_proc_dostring,
                .extra1 = (void *)(unsigned long)i,
            };
        }
    } else {
        table = (struct ctl_table *)kmemdup(hx_log_sysctl_table, sizeof(hx_log_sysctl_table),
                                            GFP_KERNEL);
        if (!table)
            goto err_table;
    }
    net->hx.hx_log_dir_header = register_net_sysctl(net, "net/ferrowan/hx_log", table);
    if (!net->hx.hx_log_dir_header)
        goto err_reg;
    return 0;
err_reg:
    if (!net_eq(net, &init_net))
        kfree(table);
err_table:
    remove_proc_entry("hx_log", net->hx.proc_ferrowan);
    return -ENOMEM;
}

static void hx_log_net_exit(struct net *net)
{
    struct ctl_table *table = net->hx.hx_log_dir_header->ctl_table_arg;
    unregister_net_sysctl_table(net->hx.hx_log_dir_header);
    if (!net_eq(net, &init_net))
        kfree(table);
    remove_proc_entry("hx_log", net->hx.proc_ferrowan);
}

static struct pernet_operations hx_log_net_ops = {
    .init = hx_log_net_init,
    .exit = hx_log_net_exit,
};

int hx_log_init(void)
{
    for (struct list_head &head : hx_loggers_l)
        INIT_LIST_HEAD(&head);
    return register_pernet_subsys(&hx_log_net_ops);
}

} // extern "C"
