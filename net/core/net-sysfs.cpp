// The sysfs class "net": /sys/class/net/<name> with one file per device
// property, the statistics directory and the queues directory with its
// receive- and transmit-steering and byte-queue-limit files. A device's
// directory is seen only in sysfs mounts of its own network namespace.
#include <tovra/pm_runtime.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/netdev_xmit.h>
#include <tovra/jump_label.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/ethtool.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/kobject_ns.h>
#include <tovra/sysfs.h>
#include <tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/nsproxy.h>
#include <tovra/sock.h>
#include <tovra/signal.h>
#include <tovra/bitmap.h>
#include <tovra/cpumask.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/kstrtox.h>
#include <tovra/jiffies.h>
#include <tovra/dynamic_queue_limits.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

// A queue attribute kind without the operation answers -EIO.
template <typename Queue, typename Attr>
ssize_t queue_attr_show(Queue *queue, Attr *attribute, char *buf)
{
    if (!attribute->show)
        return -EIO;
    return attribute->show(queue, attribute, buf);
}

template <typename Queue, typename Attr>
ssize_t queue_attr_store(Queue *queue, Attr *attribute, const char *buf, size_t count)
{
    if (!attribute->store)
        return -EIO;
    return attribute->store(queue, attribute, buf, count);
}

// The tag of a queue's objects: its device's namespace when the class is
// namespace-aware.
const void *queue_namespace(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    if (dev->class_ && dev->class_->ns_type)
        return dev->class_->namespace_(dev);
    return nullptr;
}

} // namespace

extern "C" {

static const char fmt_hex[] = "%#x\n";
static const char fmt_dec[] = "%d\n";
static const char fmt_udec[] = "%u\n";
static const char fmt_ulong[] = "%lu\n";
static const char fmt_u64[] = "%llu\n";

// Not being unregistered.
static inline bool dev_isalive(const struct net_device *dev)
{
    return dev->reg_state <= NETREG_REGISTERED;
}

// Reading the simple numeric files, under the read side of dev_base_lock.
static ssize_t netdev_show(const struct device *dev, struct device_attribute *attr, char *buf,
                    ssize_t (*format)(const struct net_device *, char *))
{
    struct net_device *ndev = to_net_dev(dev);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(ndev))
        ret = (*format)(ndev, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETDEVICE_SHOW(field, format_string)                                             \
    static ssize_t format_##field(const struct net_device *dev, char *buf)                     \
    {                                                                                   \
        return sprintf(buf, format_string, dev->field);                                 \
    }                                                                                   \
    static ssize_t field##_show(struct device *dev, struct device_attribute *attr,      \
                                char *buf)                                              \
    {                                                                                   \
        return netdev_show(dev, attr, buf, format_##field);                             \
    }

#define NETDEVICE_SHOW_RO(field, format_string)                                          \
    NETDEVICE_SHOW(field, format_string)                                                 \
    static struct device_attribute dev_attr_##field = __ATTR_RO(field);

#define NETDEVICE_SHOW_RW(field, format_string)                                          \
    NETDEVICE_SHOW(field, format_string)                                                 \
    static struct device_attribute dev_attr_##field = __ATTR_RW(field);

// Restarts the system call when rtnl_mutex is busy: sysfs file removal
// under rtnl_mutex waits for the readers of the files.
static ssize_t restart_syscall_rtnl()
{
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

// Writing the numeric files: CAP_NET_ADMIN over the device's namespace, a
// number with automatic base, the setter under rtnl_mutex.
static ssize_t netdev_store(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t len, int (*set)(struct net_device *, unsigned long))
{
    struct net_device *netdev = to_net_dev(dev);
    struct net *net = dev_net(netdev);
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unsigned long new_val;
    if (int ret = kstrtoul(buf, 0, &new_val); ret)
        return ret;
    if (!rtnl_trylock())
        return restart_syscall_rtnl();
    ssize_t ret = 0;
    if (dev_isalive(netdev)) {
        ret = (*set)(netdev, new_val);
        if (ret == 0)
            ret = (ssize_t)len;
    }
    rtnl_unlock();
    return ret;
}

NETDEVICE_SHOW_RO(dev_id, fmt_hex)
NETDEVICE_SHOW_RO(addr_assign_type, fmt_dec)
NETDEVICE_SHOW_RO(addr_len, fmt_dec)
NETDEVICE_SHOW_RO(iflink, fmt_dec)
NETDEVICE_SHOW_RO(ifindex, fmt_dec)
NETDEVICE_SHOW_RO(type, fmt_dec)
NETDEVICE_SHOW_RO(link_mode, fmt_dec)

static ssize_t address_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(ndev))
        ret = sysfs_format_mac(buf, ndev->dev_addr, ndev->addr_len);
    read_unlock(&dev_base_lock);
    return ret;
}
static struct device_attribute dev_attr_address = __ATTR_RO(address);

static ssize_t broadcast_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    if (dev_isalive(ndev))
        return sysfs_format_mac(buf, ndev->broadcast, ndev->addr_len);
    return -EINVAL;
}
static struct device_attribute dev_attr_broadcast = __ATTR_RO(broadcast);

static int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
    if (!netif_running(dev))
        return -EINVAL;
    return dev_change_carrier(dev, new_carrier != 0);
}

static ssize_t carrier_store(struct device *dev, struct device_attribute *attr, const char *buf,
                      size_t len)
{
    return netdev_store(dev, attr, buf, len, change_carrier);
}

static ssize_t carrier_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sprintf(buf, fmt_dec, !!netif_carrier_ok(netdev));
    return -EINVAL;
}
static struct device_attribute dev_attr_carrier = __ATTR_RW(carrier);

static ssize_t speed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock())
        return restart_syscall_rtnl();
    ssize_t ret = -EINVAL;
    if (netif_running(netdev)) {
        struct ethtool_cmd cmd;
        if (!__ethtool_get_settings(netdev, &cmd))
            ret = sprintf(buf, fmt_udec, ethtool_cmd_speed(&cmd));
    }
    rtnl_unlock();
    return ret;
}
static struct device_attribute dev_attr_speed = __ATTR_RO(speed);

static ssize_t duplex_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock())
        return restart_syscall_rtnl();
    ssize_t ret = -EINVAL;
    if (netif_running(netdev)) {
        struct ethtool_cmd cmd;
        if (!__ethtool_get_settings(netdev, &cmd)) {
            const char *duplex;
            switch (cmd.duplex) {
            case DUPLEX_HALF:
                duplex = "half";
                break;
            case DUPLEX_FULL:
                duplex = "full";
                break;
            default:
                duplex = "unknown";
                break;
            }
            ret = sprintf(buf, "%s\n", duplex);
        }
    }
    rtnl_unlock();
    return ret;
}
static struct device_attribute dev_attr_duplex = __ATTR_RO(duplex);

static ssize_t dormant_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sprintf(buf, fmt_dec, !!netif_dormant(netdev));
    return -EINVAL;
}
static struct device_attribute dev_attr_dormant = __ATTR_RO(dormant);

extern const char *const operstates[] = {
    "unknown",
    "notpresent",   // currently unused
    "down",
    "lowerlayerdown",
    "testing",      // currently unused
    "dormant",
    "up",
};

static ssize_t operstate_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const struct net_device *netdev = to_net_dev(dev);
    read_lock(&dev_base_lock);
    unsigned char operstate = netdev->operstate;
    if (!netif_running(netdev))
        operstate = IF_OPER_DOWN;
    read_unlock(&dev_base_lock);
    if (operstate >= ARRAY_SIZE(operstates))
        return -EINVAL;
    return sprintf(buf, "%s\n", operstates[operstate]);
}
static struct device_attribute dev_attr_operstate = __ATTR_RO(operstate);

static int change_mtu(struct net_device *dev, unsigned long new_mtu)
{
    return dev_set_mtu(dev, (int)new_mtu);
}

static ssize_t mtu_store(struct device *dev, struct device_attribute *attr, const char *buf,
                  size_t len)
{
    return netdev_store(dev, attr, buf, len, change_mtu);
}
NETDEVICE_SHOW_RW(mtu, fmt_dec)

static int change_flags(struct net_device *dev, unsigned long new_flags)
{
    return dev_change_flags(dev, (unsigned int)new_flags);
}

static ssize_t flags_store(struct device *dev, struct device_attribute *attr, const char *buf,
                    size_t len)
{
    return netdev_store(dev, attr, buf, len, change_flags);
}
NETDEVICE_SHOW_RW(flags, fmt_hex)

static int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
    dev->tx_queue_len = new_len;
    return 0;
}

static ssize_t tx_queue_len_store(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(dev, attr, buf, len, change_tx_queue_len);
}
NETDEVICE_SHOW_RW(tx_queue_len, fmt_ulong)

static ssize_t ifalias_store(struct device *dev, struct device_attribute *attr, const char *buf,
                      size_t len)
{
    struct net_device *netdev = to_net_dev(dev);
    struct net *net = dev_net(netdev);
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // One trailing newline is the echo's, not the alias's.
    size_t count = len;
    if (count > 0 && buf[count - 1] == '\n')
        --count;
    if (!rtnl_trylock())
        return restart_syscall_rtnl();
    ssize_t ret = dev_set_alias(netdev, buf, count);
    rtnl_unlock();
    return ret < 0 ? ret : (ssize_t)len;
}

static ssize_t ifalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock())
        return restart_syscall_rtnl();
    ssize_t ret = 0;
    if (netdev->ifalias)
        ret = sprintf(buf, "%s\n", netdev->ifalias);
    rtnl_unlock();
    return ret;
}
static struct device_attribute dev_attr_ifalias = __ATTR_RW(ifalias);

static int change_group(struct net_device *dev, unsigned long new_group)
{
    dev_set_group(dev, (int)new_group);
    return 0;
}

static ssize_t netdev_group_store(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t len)
{
    return netdev_store(dev, attr, buf, len, change_group);
}
static ssize_t format_group(const struct net_device *dev, char *buf)
{
    return sprintf(buf, fmt_dec, dev->group);
}

static ssize_t netdev_group_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return netdev_show(dev, attr, buf, format_group);
}
static struct device_attribute dev_attr_netdev_group = __ATTR_RW(netdev_group);

static ssize_t phys_port_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (!rtnl_trylock())
        return restart_syscall_rtnl();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        struct netdev_phys_port_id ppid;
        ret = dev_get_phys_port_id(netdev, &ppid);
        if (!ret)
            ret = sprintf(buf, "%*phN\n", ppid.id_len, ppid.id);
    }
    rtnl_unlock();
    return ret;
}
static struct device_attribute dev_attr_phys_port_id = __ATTR_RO(phys_port_id);

struct attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr,
    &dev_attr_type.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_iflink.attr,
    &dev_attr_ifindex.attr,
    &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,
    &dev_attr_address.attr,
    &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,
    &dev_attr_duplex.attr,
    &dev_attr_dormant.attr,
    &dev_attr_operstate.attr,
    &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,
    &dev_attr_mtu.attr,
    &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,
    &dev_attr_phys_port_id.attr,
    nullptr,
};

extern const struct attribute_group net_class_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = net_class_attrs,
    .bin_attrs = nullptr,
};

const struct attribute_group *net_class_groups[] = {
    &net_class_group,
    nullptr,
};

// ---- statistics ----

static ssize_t netstat_show(const struct device *d, struct device_attribute *attr, char *buf,
                     unsigned long offset)
{
    struct net_device *dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    WARN_ON(offset > sizeof(struct rtnl_link_stats64) || offset % sizeof(u64) != 0);
    read_lock(&dev_base_lock);
    if (dev_isalive(dev)) {
        struct rtnl_link_stats64 temp;
        const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
        ret = sprintf(buf, fmt_u64, *(const u64 *)((const u8 *)stats + offset));
    }
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETSTAT_ENTRY(name)                                                               \
    static ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf) \
    {                                                                                    \
        return netstat_show(d, attr, buf, offsetof(struct rtnl_link_stats64, name));     \
    }                                                                                    \
    static struct device_attribute dev_attr_##name = __ATTR_RO(name);

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)

struct attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.attr,
    &dev_attr_tx_packets.attr,
    &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,
    &dev_attr_rx_errors.attr,
    &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,
    &dev_attr_tx_dropped.attr,
    &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,
    &dev_attr_rx_length_errors.attr,
    &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,
    &dev_attr_rx_frame_errors.attr,
    &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr,
    &dev_attr_tx_aborted_errors.attr,
    &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,
    &dev_attr_tx_heartbeat_errors.attr,
    &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,
    &dev_attr_tx_compressed.attr,
    nullptr,
};
static_assert(ARRAY_SIZE(netstat_attrs) - 1 == sizeof(struct rtnl_link_stats64) / sizeof(u64));

extern const struct attribute_group netstat_group = {
    .name = "statistics",
    .is_visible = nullptr,
    .attrs = netstat_attrs,
    .bin_attrs = nullptr,
};

// Wireless devices get an empty "wireless" directory: wireless extensions
// are not built.
static struct attribute *wireless_attrs[] = { nullptr };
extern const struct attribute_group wireless_group = {
    .name = "wireless",
    .is_visible = nullptr,
    .attrs = wireless_attrs,
    .bin_attrs = nullptr,
};

// ---- receive queues ----

struct rx_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, char *buf);
    ssize_t (*store)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr,
                     const char *buf, size_t len);
};

static inline struct rx_queue_attribute *to_rx_queue_attr(struct attribute *attr)
{
    return container_of(attr, struct rx_queue_attribute, attr);
}

static inline struct netdev_rx_queue *to_rx_queue(struct kobject *kobj)
{
    return container_of(kobj, struct netdev_rx_queue, kobj);
}

static ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    return queue_attr_show(to_rx_queue(kobj), to_rx_queue_attr(attr), buf);
}

static ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                                   size_t count)
{
    return queue_attr_store(to_rx_queue(kobj), to_rx_queue_attr(attr), buf, count);
}

extern const struct sysfs_ops rx_queue_sysfs_ops = {
    .show = rx_queue_attr_show,
    .store = rx_queue_attr_store,
};

// The bitmap in hex and a newline; -EINVAL when the page has no room left
// for the newline.
static ssize_t show_cpumask_page(char *buf, const struct cpumask *mask)
{
    size_t len = (size_t)cpumask_scnprintf(buf, (int)PAGE_SIZE, mask);
    if (PAGE_SIZE - len < 2)
        return -EINVAL;
    len += (size_t)sprintf(buf + len, "\n");
    return (ssize_t)len;
}

static ssize_t show_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *attribute,
                     char *buf)
{
    cpumask_var_t mask;
    if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
        return -ENOMEM;
    rcu_read_lock();
    struct rps_map *map = rcu_dereference(queue->rps_map);
    if (map) {
        for (unsigned int i = 0; i < map->len; i++)
            cpumask_set_cpu(map->cpus[i], mask);
    }
    rcu_read_unlock();
    ssize_t len = show_cpumask_page(buf, mask);
    free_cpumask_var(mask);
    return len;
}

static DEFINE_SPINLOCK(rps_map_lock);

static ssize_t store_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *attribute,
                      const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    cpumask_var_t mask;
    if (!alloc_cpumask_var(&mask, GFP_KERNEL))
        return -ENOMEM;
    int err = bitmap_parse(buf, (unsigned int)len, cpumask_bits(mask), (int)nr_cpumask_bits);
    if (err) {
        free_cpumask_var(mask);
        return err;
    }

    // At least a cache line.
    size_t size = max_t(size_t, RPS_MAP_SIZE(cpumask_weight(mask)), SMP_CACHE_BYTES);
    auto *map = (struct rps_map *)kzalloc(size, GFP_KERNEL);
    if (!map) {
        free_cpumask_var(mask);
        return -ENOMEM;
    }
    unsigned int i = 0;
    unsigned int cpu;
    for_each_cpu_and(cpu, mask, cpu_online_mask)
        map->cpus[i++] = (u16)cpu;
    if (i) {
        map->len = i;
    } else {
        kfree(map);
        map = nullptr;
    }

    struct rps_map *old_map;
    {
        spin_guard g(&rps_map_lock);
        old_map = rcu_dereference_protected(queue->rps_map, lockdep_is_held(&rps_map_lock));
        rcu_assign_pointer(queue->rps_map, map);
    }
    if (map)
        static_key_slow_inc(&rps_needed);
    if (old_map) {
        kfree_rcu(old_map, rcu);
        static_key_slow_dec(&rps_needed);
    }
    free_cpumask_var(mask);
    return (ssize_t)len;
}

static ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue,
                                    struct rx_queue_attribute *attr, char *buf)
{
    unsigned long val = 0;
    rcu_read_lock();
    struct rps_dev_flow_table *flow_table = rcu_dereference(queue->rps_flow_table);
    if (flow_table)
        val = (unsigned long)flow_table->mask + 1;
    rcu_read_unlock();
    return sprintf(buf, fmt_ulong, val);
}

static void rps_dev_flow_table_release(struct rcu_head *rcu)
{
    struct rps_dev_flow_table *table = container_of(rcu, struct rps_dev_flow_table, rcu);
    vfree(table);
}

static DEFINE_SPINLOCK(rps_dev_flow_lock);

static ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue,
                                     struct rx_queue_attribute *attr, const char *buf,
                                     size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned long count;
    if (int rc = kstrtoul(buf, 0, &count); rc < 0)
        return rc;

    struct rps_dev_flow_table *table = nullptr;
    if (count) {
        // The next power of two less one, by smearing the bits down: no
        // rounding that could overflow.
        unsigned long mask = count - 1;
        while ((mask | (mask >> 1)) != mask)
            mask |= mask >> 1;
        // The table's size must fit an unsigned long.
        if (mask > (ULONG_MAX - RPS_DEV_FLOW_TABLE_SIZE(1)) / sizeof(struct rps_dev_flow))
            return -EINVAL;
        table = (struct rps_dev_flow_table *)vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1));
        if (!table)
            return -ENOMEM;
        table->mask = (unsigned int)mask;
        for (unsigned long i = 0; i <= mask; i++)
            table->flows[i].cpu = RPS_NO_CPU;
    }

    struct rps_dev_flow_table *old_table;
    {
        spin_guard g(&rps_dev_flow_lock);
        old_table = rcu_dereference_protected(queue->rps_flow_table,
                                              lockdep_is_held(&rps_dev_flow_lock));
        rcu_assign_pointer(queue->rps_flow_table, table);
    }
    if (old_table)
        call_rcu(&old_table->rcu, rps_dev_flow_table_release);
    return (ssize_t)len;
}

static struct rx_queue_attribute rps_cpus_attribute = {
    .attr = { .name = "rps_cpus", .mode = 0644 },
    .show = show_rps_map,
    .store = store_rps_map,
};

static struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
    .attr = { .name = "rps_flow_cnt", .mode = 0644 },
    .show = show_rps_dev_flow_table_cnt,
    .store = store_rps_dev_flow_table_cnt,
};

struct attribute *rx_queue_default_attrs[] = {
    &rps_cpus_attribute.attr,
    &rps_dev_flow_table_cnt_attribute.attr,
    nullptr,
};

static void rx_queue_release(struct kobject *kobj)
{
    struct netdev_rx_queue *queue = to_rx_queue(kobj);
    struct rps_map *map = rcu_dereference_protected(queue->rps_map, 1);
    if (map) {
        RCU_INIT_POINTER(queue->rps_map, nullptr);
        kfree_rcu(map, rcu);
    }
    struct rps_dev_flow_table *flow_table = rcu_dereference_protected(queue->rps_flow_table, 1);
    if (flow_table) {
        RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
        call_rcu(&flow_table->rcu, rps_dev_flow_table_release);
    }
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

static const void *rx_queue_namespace(struct kobject *kobj)
{
    return queue_namespace(to_rx_queue(kobj)->dev);
}

struct kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_attrs = rx_queue_default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = rx_queue_namespace,
};

// The queues' kobjects, "rx-N" or "tx-N" with their group (when there is
// one): for old_num..new_num-1 they are added, for new_num..old_num-1 they
// go; a failed add takes back the ones this call added.
static int queue_update_kobjects(struct net_device *dev, int old_num, int new_num,
                                 struct kobject *(*kobj_of)(struct net_device *, int),
                                 struct kobj_type *ktype, const char *name_fmt,
                                 const struct attribute_group *group)
{
    int i;
    int error = 0;
    for (i = old_num; i < new_num; i++) {
        struct kobject *kobj = kobj_of(dev, i);
        kobj->kset = dev->queues_kset;
        error = kobject_init_and_add(kobj, ktype, nullptr, name_fmt, i);
        if (!error && group)
            error = sysfs_create_group(kobj, group);
        // The queue's release drops a device reference: take it first.
        dev_hold(dev);
        if (error) {
            kobject_put(kobj);
            new_num = old_num;
            break;
        }
        kobject_uevent(kobj, KOBJ_ADD);
    }
    while (--i >= new_num) {
        if (group)
            sysfs_remove_group(kobj_of(dev, i), group);
        kobject_put(kobj_of(dev, i));
    }
    return error;
}

// ---- transmit queues ----

struct netdev_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf);
    ssize_t (*store)(struct netdev_queue *queue, struct netdev_queue_attribute *attr,
                     const char *buf, size_t len);
};

static inline struct netdev_queue_attribute *to_netdev_queue_attr(struct attribute *attr)
{
    return container_of(attr, struct netdev_queue_attribute, attr);
}

static inline struct netdev_queue *to_netdev_queue(struct kobject *kobj)
{
    return container_of(kobj, struct netdev_queue, kobj);
}

static ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    return queue_attr_show(to_netdev_queue(kobj), to_netdev_queue_attr(attr), buf);
}

static ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr,
                                       const char *buf, size_t count)
{
    return queue_attr_store(to_netdev_queue(kobj), to_netdev_queue_attr(attr), buf, count);
}

extern const struct sysfs_ops netdev_queue_sysfs_ops = {
    .show = netdev_queue_attr_show,
    .store = netdev_queue_attr_store,
};

static ssize_t show_trans_timeout(struct netdev_queue *queue, struct netdev_queue_attribute *attribute,
                           char *buf)
{
    unsigned long trans_timeout;
    spin_lock_irq(&queue->_xmit_lock);
    trans_timeout = queue->trans_timeout;
    spin_unlock_irq(&queue->_xmit_lock);
    return sprintf(buf, "%lu", trans_timeout);
}

static struct netdev_queue_attribute queue_trans_timeout = {
    .attr = { .name = "tx_timeout", .mode = 0444 },
    .show = show_trans_timeout,
    .store = nullptr,
};

// ---- byte queue limits ----

static ssize_t bql_show(char *buf, unsigned int value)
{
    return sprintf(buf, "%u\n", value);
}

static ssize_t bql_set(const char *buf, size_t count, unsigned int *pvalue)
{
    unsigned int value;
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = DQL_MAX_LIMIT;
    } else {
        if (int err = kstrtouint(buf, 10, &value); err < 0)
            return err;
        if (value > DQL_MAX_LIMIT)
            return -EINVAL;
    }
    *pvalue = value;
    return (ssize_t)count;
}

static ssize_t bql_show_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *attr,
                           char *buf)
{
    struct dql *dql = &queue->dql;
    return sprintf(buf, "%u\n", jiffies_to_msecs(dql->slack_hold_time));
}

static ssize_t bql_set_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *attribute,
                          const char *buf, size_t len)
{
    struct dql *dql = &queue->dql;
    unsigned int value;
    if (int err = kstrtouint(buf, 10, &value); err < 0)
        return err;
    dql->slack_hold_time = msecs_to_jiffies(value);
    return (ssize_t)len;
}

static struct netdev_queue_attribute bql_hold_time_attribute = {
    .attr = { .name = "hold_time", .mode = 0644 },
    .show = bql_show_hold_time,
    .store = bql_set_hold_time,
};

static ssize_t bql_show_inflight(struct netdev_queue *queue, struct netdev_queue_attribute *attr,
                          char *buf)
{
    struct dql *dql = &queue->dql;
    return sprintf(buf, "%u\n", dql->num_queued - dql->num_completed);
}

static struct netdev_queue_attribute bql_inflight_attribute = {
    .attr = { .name = "inflight", .mode = 0444 },
    .show = bql_show_inflight,
    .store = nullptr,
};

#define BQL_ATTR(NAME, FIELD)                                                            \
    static ssize_t bql_show_##NAME(struct netdev_queue *queue, struct netdev_queue_attribute *attr, \
                            char *buf)                                                   \
    {                                                                                    \
        return bql_show(buf, queue->dql.FIELD);                                          \
    }                                                                                    \
    static ssize_t bql_set_##NAME(struct netdev_queue *queue, struct netdev_queue_attribute *attr, \
                           const char *buf, size_t len)                                  \
    {                                                                                    \
        return bql_set(buf, len, &queue->dql.FIELD);                                     \
    }                                                                                    \
    static struct netdev_queue_attribute bql_##NAME##_attribute = {                             \
        .attr = { .name = #NAME, .mode = 0644 },                                         \
        .show = bql_show_##NAME,                                                         \
        .store = bql_set_##NAME,                                                         \
    };

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, max_limit)
BQL_ATTR(limit_min, min_limit)

static struct attribute *dql_attrs[] = {
    &bql_limit_attribute.attr,
    &bql_limit_max_attribute.attr,
    &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr,
    &bql_inflight_attribute.attr,
    nullptr,
};

extern const struct attribute_group dql_group = {
    .name = "byte_queue_limits",
    .is_visible = nullptr,
    .attrs = dql_attrs,
    .bin_attrs = nullptr,
};

static unsigned int netdev_queue_index(struct netdev_queue *queue)
{
    struct net_device *dev = queue->dev;
    unsigned long i = (unsigned long)(queue - dev->_tx);
    BUG_ON(queue < dev->_tx || i >= dev->num_tx_queues);
    return (unsigned int)i;
}

static ssize_t show_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *attribute,
                            char *buf)
{
    struct net_device *dev = queue->dev;
    unsigned int index = netdev_queue_index(queue);
    cpumask_var_t mask;
    if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
        return -ENOMEM;
    rcu_read_lock();
    struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps) {
        int cpu;
        for_each_possible_cpu(cpu) {
            if (cpu >= nr_cpu_ids)
                break;
            struct xps_map *map = rcu_dereference(dev_maps->cpu_map[cpu]);
            if (!map)
                continue;
            for (u32 j = 0; j < map->len; j++) {
                if (map->queues[j] == index) {
                    cpumask_set_cpu((unsigned int)cpu, mask);
                    break;
                }
            }
        }
    }
    rcu_read_unlock();
    ssize_t len = show_cpumask_page(buf, mask);
    free_cpumask_var(mask);
    return len;
}

static ssize_t store_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *attribute,
                             const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned int index = netdev_queue_index(queue);
    cpumask_var_t mask;
    if (!alloc_cpumask_var(&mask, GFP_KERNEL))
        return -ENOMEM;
    int err = bitmap_parse(buf, (unsigned int)len, cpumask_bits(mask), (int)nr_cpumask_bits);
    if (!err)
        err = netif_set_xps_queue(queue->dev, mask, (u16)index);
    free_cpumask_var(mask);
    return err ? err : (ssize_t)len;
}

static struct netdev_queue_attribute xps_cpus_attribute = {
    .attr = { .name = "xps_cpus", .mode = 0644 },
    .show = show_xps_map,
    .store = store_xps_map,
};

struct attribute *netdev_queue_default_attrs[] = {
    &queue_trans_timeout.attr,
    &xps_cpus_attribute.attr,
    nullptr,
};

static void netdev_queue_release(struct kobject *kobj)
{
    struct netdev_queue *queue = to_netdev_queue(kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

static const void *netdev_queue_namespace(struct kobject *kobj)
{
    return queue_namespace(to_netdev_queue(kobj)->dev);
}

struct kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = netdev_queue_default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = netdev_queue_namespace,
};

static struct kobject *rx_queue_kobj(struct net_device *dev, int index)
{
    return &dev->_rx[index].kobj;
}

static struct kobject *tx_queue_kobj(struct net_device *dev, int index)
{
    return &dev->_tx[index].kobj;
}

} // extern "C"

extern "C" {
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
}

extern "C" {

static int register_queue_kobjects(struct net_device *dev)
{
    int error = 0, txq = 0, rxq = 0;
    int real_rx = 0, real_tx = 0;

    dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
    if (!dev->queues_kset)
        return -ENOMEM;
    real_rx = (int)dev->real_num_rx_queues;
    real_tx = (int)dev->real_num_tx_queues;

    error = net_rx_queue_update_kobjects(dev, 0, real_rx);
    if (error)
        goto error;
    rxq = real_rx;

    error = netdev_queue_update_kobjects(dev, 0, real_tx);
    if (error)
        goto error;
    txq = real_tx;
    return 0;

error:
    netdev_queue_update_kobjects(dev, txq, 0);
    net_rx_queue_update_kobjects(dev, rxq, 0);
    // The kset holds the device object: left behind, it would keep a
    // reference into a device its caller frees.
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
    return error;
}

static void remove_queue_kobjects(struct net_device *dev)
{
    net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, 0);
    kset_unregister(dev->queues_kset);
}

// ---- the class ----

static bool net_current_may_mount(void)
{
    struct net *net = current->nsproxy->net_ns;
    return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

static void *net_grab_current_ns(void)
{
    struct net *ns = current->nsproxy->net_ns;
    if (ns)
        atomic_inc(&ns->passive);
    return ns;
}

static const void *net_initial_ns(void)
{
    return &init_net;
}

static const void *net_netlink_ns(struct sock *sk)
{
    return sock_net(sk);
}

static int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
    struct net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Called when the last reference to the device's sysfs object goes.
static void netdev_release(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    netdev_freemem(dev);
}

static const void *net_namespace(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    return dev_net(dev);
}

} // extern "C"

extern "C" {

extern const struct kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};
EXPORT_SYMBOL_GPL(net_ns_type_operations);

struct class_ net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace,
};

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    return queue_update_kobjects(dev, old_num, new_num, rx_queue_kobj, &rx_queue_ktype, "rx-%u",
                                 dev->sysfs_rx_queue_group);
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    return queue_update_kobjects(dev, old_num, new_num, tx_queue_kobj, &netdev_queue_ktype,
                                 "tx-%u", &dql_group);
}

void netdev_unregister_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    kobject_get(&dev->kobj);
    remove_queue_kobjects(ndev);
    pm_runtime_set_memalloc_noio(dev, false);
    device_del(dev);
}

int netdev_register_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    const struct attribute_group **groups = ndev->sysfs_groups;

    device_initialize(dev);
    dev->class_ = &net_class;
    dev->platform_data = ndev;
    dev->groups = groups;
    dev_set_name(dev, "%s", ndev->name);

    // Slot 0 may hold the driver's group.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    if (ndev->ieee80211_ptr || ndev->wireless_handlers)
        *groups++ = &wireless_group;

    int error = device_add(dev);
    if (error)
        return error;
    error = register_queue_kobjects(ndev);
    if (error) {
        device_del(dev);
        return error;
    }
    // Its runtime resume may be what a block device's swap or write-back
    // waits on (a network disk): no I/O from its allocations.
    pm_runtime_set_memalloc_noio(dev, true);
    return 0;
}

int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_create_file_ns);

void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_remove_file_ns);

int __init netdev_kobject_init(void)
{
    kobj_ns_type_register(&net_ns_type_operations);
    return class_register(&net_class);
}

} // extern "C"
