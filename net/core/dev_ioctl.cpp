// The interface-configuration ioctls of every socket: a struct ifreq names
// the interface; reads run under RCU, changes under rtnl_lock, driver
// requests go to ndo_do_ioctl; SIOCGIFCONF lists addresses through the
// per-family callbacks.
#include <tovra/netdevice.h>
#include <tovra/ethtool.h>
#include <tovra/iw_handler.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/kmod.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/net_tstamp.h>

static_assert(sizeof(struct ifreq) == 32);
static_assert(sizeof(struct ifconf) == 8);
static_assert(sizeof(struct hwtstamp_config) == 12);


extern "C" {

gifconf_func_t *gifconf_list[NPROTO];

// Terminates the name at its 16th byte and cuts an alias suffix (":1");
// returns where the colon was, or null.
static char *ifreq_cut_name(struct ifreq *ifr)
{
    ifr->ifr_name[IFNAMSIZ - 1] = '\0';
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = '\0';
    return colon;
}

static int dev_ifname(struct net *net, user_ptr<struct ifreq> arg)
{
    struct ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    if (int err = netdev_get_name(net, ifr.ifr_name, ifr.ifr_ifindex); err)
        return err;
    if (copy_to_user(arg, &ifr, sizeof(ifr)))
        return -EFAULT;
    return 0;
}

static int dev_ifconf(struct net *net, user_ptr<struct ifconf> arg)
{
    struct ifconf ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc)))
        return -EFAULT;

    user_ptr<char> pos((unsigned long)ifc.ifc_buf);
    int len = ifc.ifc_len;
    int total = 0;
    struct net_device *dev;
    for_each_netdev(net, dev) {
        for (int i = 0; i < NPROTO; i++) {
            if (!gifconf_list[i])
                continue;
            int done;
            if (!pos)
                done = gifconf_list[i](dev, nullptr, 0);
            else
                done = gifconf_list[i](dev, pos + total, len - total);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc.ifc_len = total;
    return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

// Reads, under RCU.
static int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;

    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = (short)dev_get_flags(dev);
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = (int)dev->mtu;
        return 0;
    case SIOCGIFHWADDR:
        if (!dev->addr_len)
            memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
        else
            memcpy(ifr->ifr_hwaddr.sa_data, dev->dev_addr,
                   min_t(size_t, sizeof(ifr->ifr_hwaddr.sa_data), (size_t)dev->addr_len));
        ifr->ifr_hwaddr.sa_family = dev->type;
        return 0;
    case SIOCGIFSLAVE:
        return -EINVAL;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = dev->mem_start;
        ifr->ifr_map.mem_end = dev->mem_end;
        ifr->ifr_map.base_addr = (unsigned short)dev->base_addr;
        ifr->ifr_map.irq = (unsigned char)dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = dev->ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = (int)dev->tx_queue_len;
        return 0;
    default:
        // Only the reads above are dispatched here.
        WARN_ON(1);
        return -ENOTTY;
    }
}

static int net_hwtstamp_validate(struct ifreq *ifr)
{
    struct hwtstamp_config cfg;
    if (copy_from_user(&cfg, user_ptr<struct hwtstamp_config>((unsigned long)ifr->ifr_data),
                       sizeof(cfg)))
        return -EFAULT;
    if (cfg.flags)
        return -EINVAL;
    if ((unsigned int)cfg.tx_type > HWTSTAMP_TX_ONESTEP_SYNC)
        return -ERANGE;
    if ((unsigned int)cfg.rx_filter > HWTSTAMP_FILTER_PTP_V2_DELAY_REQ)
        return -ERANGE;
    return 0;
}

static bool is_driver_ioctl(unsigned int cmd)
{
    return (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || cmd == SIOCBONDENSLAVE ||
           cmd == SIOCBONDRELEASE || cmd == SIOCBONDSETHWADDR || cmd == SIOCBONDSLAVEINFOQUERY ||
           cmd == SIOCBONDINFOQUERY || cmd == SIOCBONDCHANGEACTIVE || cmd == SIOCGMIIPHY ||
           cmd == SIOCGMIIREG || cmd == SIOCSMIIREG || cmd == SIOCBRADDIF ||
           cmd == SIOCBRDELIF || cmd == SIOCSHWTSTAMP || cmd == SIOCGHWTSTAMP ||
           cmd == SIOCWANDEV;
}

// Changes and driver requests, under rtnl_lock.
static int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const struct net_device_ops *ops = dev->netdev_ops;

    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_flags);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        return dev_set_mac_address(dev, &ifr->ifr_hwaddr);
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
               min_t(size_t, sizeof(ifr->ifr_hwaddr.sa_data), (size_t)dev->addr_len));
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCSIFMAP:
        if (ops->ndo_set_config) {
            if (!netif_device_present(dev))
                return -ENODEV;
            return ops->ndo_set_config(dev, &ifr->ifr_map);
        }
        return -EOPNOTSUPP;
    case SIOCADDMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_add_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
    case SIOCDELMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_del_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        dev->tx_queue_len = (unsigned long)ifr->ifr_qlen;
        return 0;
    case SIOCSIFNAME:
        ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
        return dev_change_name(dev, ifr->ifr_newname);
    case SIOCSHWTSTAMP:
        if (int err = net_hwtstamp_validate(ifr); err)
            return err;
        [[fallthrough]];
    default:
        if (!is_driver_ioctl(cmd))
            return -EINVAL;
        if (!ops->ndo_do_ioctl)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
    }
}

enum class ioctl_class : u8 {
    read,               // any caller, under RCU, copied back
    ethtool,            // ethtool checks its own rights
    admin_copyback,     // namespace administrator, copied back
    admin_init_ns,      // also the initial namespace's administrator, not copied back
    admin,              // namespace administrator, not copied back
    any,                // any caller, not copied back
    any_copyback,       // any caller, copied back with the name as cut
    unknown,
};

static ioctl_class classify(unsigned int cmd)
{
    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
        return ioctl_class::read;
    case SIOCETHTOOL:
        return ioctl_class::ethtool;
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSIFNAME:
        return ioctl_class::admin_copyback;
    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
        return ioctl_class::admin_init_ns;
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
        return ioctl_class::admin;
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
        return ioctl_class::any;
    case SIOCWANDEV:
    case SIOCGHWTSTAMP:
        return ioctl_class::any_copyback;
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
            return ioctl_class::any_copyback;
        return ioctl_class::unknown;
    }
}

} // extern "C"

extern "C" {

int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
    if (family >= NPROTO)
        return -EINVAL;
    gifconf_list[family] = gifconf;
    return 0;
}
EXPORT_SYMBOL(register_gifconf);

void dev_load(struct net *net, const char *name)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    rcu_read_unlock();
    if (dev)
        return;

    int no_module = -1;
    if (capable(CAP_NET_ADMIN))
        no_module = request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE)) {
        if (!request_module("%s", name))
            pr_warn("Loading kernel module for a network device with CAP_SYS_MODULE "
                    "(deprecated).  Use CAP_NET_ADMIN and alias netdev-%s instead.\n",
                    name);
    }
}
EXPORT_SYMBOL(dev_load);

int dev_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    if (cmd == SIOCGIFCONF) {
        rtnl_lock();
        int ret = dev_ifconf(net, user_ptr_cast<struct ifconf>(arg));
        rtnl_unlock();
        return ret;
    }
    if (cmd == SIOCGIFNAME)
        return dev_ifname(net, user_ptr_cast<struct ifreq>(arg));

    ioctl_class cls = classify(cmd);
    if (cls == ioctl_class::unknown && !(cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
        return -ENOTTY;

    struct ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    char *colon = ifreq_cut_name(&ifr);
    if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST)
        return wext_handle_ioctl(net, &ifr, cmd, arg);

    int ret;
    bool copy_back;
    switch (cls) {
    case ioctl_class::read:
        dev_load(net, ifr.ifr_name);
        rcu_read_lock();
        ret = dev_ifsioc_locked(net, &ifr, cmd);
        rcu_read_unlock();
        copy_back = true;
        break;
    case ioctl_class::ethtool:
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ethtool(net, &ifr);
        rtnl_unlock();
        copy_back = true;
        break;
    case ioctl_class::admin_copyback:
    case ioctl_class::admin_init_ns:
    case ioctl_class::admin:
        if (cls == ioctl_class::admin_init_ns && !capable(CAP_NET_ADMIN))
            return -EPERM;
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case ioctl_class::any:
    case ioctl_class::any_copyback:
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(net, &ifr, cmd);
        rtnl_unlock();
        copy_back = cls == ioctl_class::admin_copyback || cls == ioctl_class::any_copyback;
        break;
    case ioctl_class::unknown:
        return -ENOTTY;
    }

    if (!ret && copy_back) {
        // The driver-private requests return the name as it was cut.
        if (colon && cls != ioctl_class::any_copyback)
            *colon = ':';
        if (copy_to_user(arg, &ifr, sizeof(ifr)))
            ret = -EFAULT;
    }
    return ret;
}

} // extern "C"
