// The network-device registry: allocation and release of devices, names
// and interface indexes, the per-namespace list with its name and index
// hashes, lookups, the device notifier chain, registration, renaming,
// boot parameters and the device-prefixed log helpers.
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/ethtool.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/gfp.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/dcache.h>
#include <tovra/hash.h>
#include <tovra/random.h>
#include <tovra/bitops.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include "dev_internal.h"

extern "C" {

// Keeps the registry of network devices and carries a device through its life. alloc_netdev_mqs
// builds it; register_netdevice names and numbers it and enters it in its namespace's list and two
// hashes; free_netdev releases it when it was never registered or has been unregistered. The list
// and hashes are changed under the RTNL and dev_base_lock with RCU list calls, so a reader needs
// one of these locks or an RCU read section. Notifiers hear of the steps and can refuse some.
// net_dev_init has to come before the first registration.
DEFINE_RWLOCK(dev_base_lock);
EXPORT_SYMBOL(dev_base_lock);

LIST_HEAD(net_todo_list);
RAW_NOTIFIER_HEAD(netdev_chain);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
// Lets one rename run at a time and gives readers something to sleep on. The sequence count after
// it lets netdev_get_name notice that a name changed while it was copied.
DEFINE_MUTEX(devnet_rename_mutex);
seqcount_t devnet_rename_seq = SEQCNT_ZERO(devnet_rename_seq);
// Stays 1 until net_dev_init has set up the namespace hashes. Until then register_netdevice stops
// at a BUG_ON, and a new notifier needs no replay, as no device can be registered yet.
int dev_boot_phase = 1;
struct netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

// An empty table, installed when setup chose none. Its address marks that state, so
// netdev_set_default_ethtool_ops can replace it without overriding a driver's own choice.
const struct ethtool_ops default_ethtool_ops = {};
EXPORT_SYMBOL_GPL(default_ethtool_ops);

// Pieces of other parts of the device layer; absent ones are skipped.
void dev_init_scheduler(struct net_device *dev) __attribute__((weak));
void linkwatch_init_dev(struct net_device *dev) __attribute__((weak));
int netdev_register_kobject(struct net_device *dev) __attribute__((weak));
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname) __attribute__((weak));
void netif_napi_del(struct napi_struct *napi) __attribute__((weak));
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
    __attribute__((weak));

} // extern "C"

// ---- locking check -------------------------------------------------------------------------

extern "C" void rtnl_assert_failed(const char *file, int line)
{
    // Only reports: the caller goes on without the lock.
    pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
}
EXPORT_SYMBOL(rtnl_assert_failed);

namespace netdev {

void announce_link(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    if (rtmsg_ifinfo)
        rtmsg_ifinfo(type, dev, change, flags);
}

} // namespace netdev

// ---- hashes and listing ----------------------------------------------------------------------

namespace {

// The bucket follows from the name, so a rename has to move the device to another chain, as
// dev_change_name does.
struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
    unsigned int hash = full_name_hash((const unsigned char *)name, strnlen(name, IFNAMSIZ));
    return &net->dev_name_head[hash_32(hash, NETDEV_HASHBITS)];
}

// The mask needs a power of two as table size. With 256 entries, indexes 1 and 257 would share a
// bucket.
struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
    return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

// Passes over 0 when the count wraps, so that 0 is never a current value.
void dev_base_seq_inc(struct net *net)
{
    while (++net->dev_base_seq == 0)
        ;
}

} // namespace

extern "C" {

// Makes the device visible to lookups. Its name and ifindex must be final, as they choose the
// buckets. The sequence count goes up so that a listing done in several parts can tell that the
// list changed.
void list_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(net);
}

// RCU readers may still be using the device on return, so a grace period has to pass before it is
// freed.
void unlist_netdevice(struct net_device *dev)
{
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_del_rcu(&dev->dev_list);
    hlist_del_rcu(&dev->name_hlist);
    hlist_del_rcu(&dev->index_hlist);
    write_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(dev_net(dev));
}

} // extern "C"

// ---- lookups ---------------------------------------------------------------------------------

extern "C" {

// Takes no reference: the caller holds the RTNL or dev_base_lock, and the pointer is good only as
// long as that lock is held.
struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist)
        if (!strncmp(dev->name, name, IFNAMSIZ))
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_name);

// For callers inside an RCU read section. To use the device after the section, take a reference
// while still in it.
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist)
        if (!strncmp(dev->name, name, IFNAMSIZ))
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(dev_get_by_name_rcu);

// The caller must drop the returned reference. It is taken before the read section ends, since
// after that the device could be freed.
struct net_device *dev_get_by_name(struct net *net, const char *name)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

// The three index lookups follow the rules of the three name lookups: a lock held here, an RCU
// section for the _rcu form, and a counted reference from dev_get_by_index.
struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_index);

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(dev_get_by_index_rcu);

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}
EXPORT_SYMBOL(dev_get_by_index);

// Copies the device's name into name, which needs room for IFNAMSIZ bytes; -ENODEV if the index is
// unknown. It may sleep when a rename gets in the way, so it can't be called from atomic context.
int netdev_get_name(struct net *net, char *name, int ifindex)
{
    for (;;) {
        // Doesn't wait for a rename that is under way; the retry check below then rejects the
        // copy, which could be a mix of both names.
        unsigned int seq = raw_seqcount_begin(&devnet_rename_seq);
        rcu_read_lock();
        struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        strcpy(name, dev->name);
        rcu_read_unlock();
        if (!read_seqcount_retry(&devnet_rename_seq, seq))
            return 0;
        // Sleep behind the renamer instead of spinning past it.
        mutex_lock(&devnet_rename_mutex);
        mutex_unlock(&devnet_rename_mutex);
    }
}

// Compares as many bytes as the device's own addr_len, so ha must be at least that long for
// devices of this type. The caller is in an RCU read section.
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
    struct net_device *dev;
    for_each_netdev_rcu(net, dev)
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(dev_getbyhwaddr_rcu);

struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    ASSERT_RTNL();
    struct net_device *dev;
    for_each_netdev(net, dev)
        if (dev->type == type)
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(__dev_getfirstbyhwtype);

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
    struct net_device *dev, *ret = nullptr;
    rcu_read_lock();
    for_each_netdev_rcu(net, dev)
        if (dev->type == type) {
            // Taken inside the read section, so the result stays valid after it.
            dev_hold(dev);
            ret = dev;
            break;
        }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(dev_getfirstbyhwtype);

struct net_device *dev_get_by_flags_rcu(struct net *net, unsigned short if_flags,
                                        unsigned short mask)
{
    struct net_device *dev;
    // The XOR leaves the bits that differ, and mask keeps those that matter: flags 0x43 and
    // if_flags 0x1 with mask 0x1 give 0x42 & 0x1 = 0, a match. A mask of 0 matches the first
    // device.
    for_each_netdev_rcu(net, dev)
        if (((dev->flags ^ if_flags) & mask) == 0)
            return dev;
    return nullptr;
}
EXPORT_SYMBOL(dev_get_by_flags_rcu);

// ---- names -----------------------------------------------------------------------------------

bool dev_valid_name(const char *name)
{
    if (*name == '\0')
        return false;
    if (strlen(name) >= IFNAMSIZ)
        return false;
    // The name also becomes a directory in sysfs, where these two and a slash would mean something
    // else.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++)
        if (*name == '/' || isspace((unsigned char)*name))
            return false;
    return true;
}
EXPORT_SYMBOL(dev_valid_name);

} // extern "C"

namespace netdev {

// Returns 0 for a plain name, 1 for a pattern with a single %d, else -EINVAL. The name later
// serves as the format of sscanf and snprintf with one int, so another conversion would reach for
// an argument that isn't there.
int name_pattern_check(const char *name)
{
    const char *p = strnchr(name, IFNAMSIZ - 1, '%');
    if (!p)
        return 0;
    if (p[1] != 'd' || strchr(p + 2, '%'))
        return -EINVAL;
    return 1;
}

} // namespace netdev

extern "C" {

// Writes the final name to buf and returns its unit, the lowest free one, or 0 for a plain name.
// With eth0 and eth2 listed, eth%d gives eth1 and returns 1. Nothing is reserved, so the caller
// must keep the RTNL until the device is listed.
int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
    int has_pattern = netdev::name_pattern_check(name);
    if (has_pattern < 0)
        return has_pattern;
    int i = 0;
    if (has_pattern) {
        // One page used as a bitmap, a bit per unit: 32768 units with 4096-byte pages.
        constexpr int max_netdevices = 8 * PAGE_SIZE;
        unsigned long *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
        if (!inuse)
            return -ENOMEM;
        struct net_device *d;
        for_each_netdev(net, d) {
            // The pattern is the format here, so names that don't fit it are skipped.
            if (sscanf(d->name, name, &i) != 1)
                continue;
            if (i < 0 || i >= max_netdevices)
                continue;
            // Printing the unit back must give the very name (eth01 is not unit 1).
            char tmp[IFNAMSIZ];
            snprintf(tmp, IFNAMSIZ, name, i);
            if (!strncmp(tmp, d->name, IFNAMSIZ))
                set_bit(i, inuse);
        }
        i = (int)find_first_zero_bit(inuse, max_netdevices);
        free_page((unsigned long)inuse);
    }
    if (buf != name)
        snprintf(buf, IFNAMSIZ, name, i);
    // Catches a plain name that is taken, and a number that doesn't fit. With IFNAMSIZ 16, a
    // 13-letter prefix and units 0 to 99 in use, unit 100 is cut to the name of unit 10, which is
    // found here.
    if (!__dev_get_by_name(net, buf))
        return i;
    return -ENFILE;
}

// Returns the unit and changes dev->name only on success. Just the pattern is checked here;
// dev_get_valid_name also checks the characters.
int dev_alloc_name(struct net_device *dev, const char *name)
{
    char buf[IFNAMSIZ];
    BUG_ON(!dev_net(dev));
    int ret = __dev_alloc_name(dev_net(dev), name, buf);
    if (ret >= 0)
        strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}
EXPORT_SYMBOL(dev_alloc_name);

} // extern "C"

namespace netdev {

// Checks name and puts the one to use in buf. A pattern returns its unit and a plain name 0; a
// malformed name gives -EINVAL and a plain one already in use -EEXIST.
int valid_name_into(struct net *net, char *buf, const char *name)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    if (strchr(name, '%'))
        return __dev_alloc_name(net, name, buf);
    if (__dev_get_by_name(net, name))
        return -EEXIST;
    if (buf != name)
        strlcpy(buf, name, IFNAMSIZ);
    return 0;
}

// A rename by pattern reports the unit to its caller.
int valid_name_unit(struct net *net, struct net_device *dev, const char *name)
{
    // The result is built aside, so dev->name survives a failure, and name may be dev->name
    // itself, as in register_netdevice.
    char buf[IFNAMSIZ];
    int ret = valid_name_into(net, buf, name);
    if (ret >= 0)
        strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

} // namespace netdev

extern "C" {

// Turns a unit into 0: eth%d that became eth3 returns 0, not 3.
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
    int ret = netdev::valid_name_unit(net, dev, name);
    return ret < 0 ? ret : 0;
}
EXPORT_SYMBOL(dev_get_valid_name);

// The search goes on from the last index given out, so a freed one is not used again until the
// count wraps. After 5, with 6 in use, it gives 7; after INT_MAX it starts again at 1. The result
// is always positive. The RTNL keeps two callers from getting the same number.
int dev_new_index(struct net *net)
{
    int ifindex = net->ifindex;
    for (;;) {
        if (ifindex >= INT_MAX || ++ifindex <= 0)
            ifindex = 1;
        if (!__dev_get_by_index(net, ifindex)) {
            net->ifindex = ifindex;
            return ifindex;
        }
    }
}

// ---- notifier chain ---------------------------------------------------------------------------

int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
                                  struct netdev_notifier_info *info)
{
    // A raw notifier chain has no lock of its own; the RTNL protects it.
    ASSERT_RTNL();
    info->dev = dev;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}
EXPORT_SYMBOL(call_netdevice_notifiers_info);

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info = {};
    return call_netdevice_notifiers_info(val, dev, &info);
}
EXPORT_SYMBOL(call_netdevice_notifiers);

} // extern "C"

namespace {

// Calls one block directly, past the chain, so that only a block that joins or leaves hears the
// replayed events.
int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info = {.dev = dev};
    return nb->notifier_call(nb, val, &info);
}

} // namespace

extern "C" {

// Adds nb and replays NETDEV_REGISTER for the devices already there, and NETDEV_UP for those that
// are running, so the new block needs no scan of its own. One hold of the RTNL covers both steps,
// so no device is missed or reported twice. If nb refuses a device, the replay is undone and nb is
// taken off the chain.
int register_netdevice_notifier(struct notifier_block *nb)
{
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err || dev_boot_phase) {
        rtnl_unlock();
        return err;
    }
    struct net *net;
    struct net_device *dev, *last = nullptr;
    for_each_net(net) {
        for_each_netdev(net, dev) {
            err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
            if (err) {
                last = dev;
                goto rollback;
            }
            if (!(dev->flags & IFF_UP))
                continue;
            call_netdevice_notifier(nb, NETDEV_UP, dev);
        }
    }
    rtnl_unlock();
    return 0;

rollback:
    // The same walk order leads back to the device that was refused, and the undoing stops in
    // front of it. If nb took A and B but refused C, only A and B are reported as gone.
    for_each_net(net) {
        for_each_netdev(net, dev) {
            if (dev == last)
                goto outroll;
            if (dev->flags & IFF_UP) {
                call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                call_netdevice_notifier(nb, NETDEV_DOWN, dev);
            }
            call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
        }
    }
outroll:
    raw_notifier_chain_unregister(&netdev_chain, nb);
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(register_netdevice_notifier);

int unregister_netdevice_notifier(struct notifier_block *nb)
{
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    // nb is already off the chain but is told that each device goes away, so it can release what
    // it keeps per device. If it wasn't registered, it gets no calls.
    if (!err) {
        struct net *net;
        struct net_device *dev;
        for_each_net(net) {
            for_each_netdev(net, dev) {
                if (dev->flags & IFF_UP) {
                    call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                    call_netdevice_notifier(nb, NETDEV_DOWN, dev);
                }
                call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
            }
        }
    }
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(unregister_netdevice_notifier);

// ---- references ------------------------------------------------------------------------------

int netdev_refcnt_read(const struct net_device *dev)
{
    // A reference may be dropped on another CPU than the one that took it: +1 on CPU 0 and -1 on
    // CPU 1 make 0. Only the sum means something, and it is exact only while no one takes or drops
    // references.
    int refcnt = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
    return refcnt;
}
EXPORT_SYMBOL(netdev_refcnt_read);

void synchronize_net(void)
{
    // Asks whether anyone holds the RTNL, not just the caller. If so, the faster but costlier wait
    // shortens the time others are kept waiting for it.
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);

// ---- allocation ---------------------------------------------------------------------------

} // extern "C"

namespace {

// Returns zeroed memory either way. The first try makes no noise, as vzalloc can still succeed
// when pages in one run are short; netdev_kvfree later tells the two kinds apart by address.
void *netdev_zalloc(size_t size, bool *vmalloced)
{
    void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_REPEAT);
    *vmalloced = false;
    if (!p) {
        p = vzalloc(size);
        *vmalloced = p != nullptr;
    }
    return p;
}

void netdev_kvfree(void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

// num_tx_queues must be set before the call. On failure _tx stays null, which free_netdev can
// handle.
int netif_alloc_netdev_queues(struct net_device *dev)
{
    unsigned int count = dev->num_tx_queues;
    BUG_ON(count < 1 || count > 65535);
    bool vm;
    auto *tx = (struct netdev_queue *)netdev_zalloc(count * sizeof(struct netdev_queue), &vm);
    if (!tx)
        return -ENOMEM;
    dev->_tx = tx;
    for (unsigned int i = 0; i < count; i++) {
        struct netdev_queue *q = &tx[i];
        spin_lock_init(&q->_xmit_lock);
        q->dev = dev;
        // No CPU has the number -1, so the queue starts with its transmit lock unowned.
        q->xmit_lock_owner = -1;
        dql_init(&q->dql, HZ);
    }
    spin_lock_init(&dev->tx_global_lock);
    return 0;
}

int netif_alloc_rx_queues(struct net_device *dev)
{
    unsigned int count = dev->num_rx_queues;
    BUG_ON(count < 1);
    auto *rx = (struct netdev_rx_queue *)kcalloc(count, sizeof(struct netdev_rx_queue),
                                                  GFP_KERNEL);
    if (!rx)
        return -ENOMEM;
    dev->_rx = rx;
    for (unsigned int i = 0; i < count; i++)
        rx[i].dev = dev;
    return 0;
}

// Stands in for the device class's release while devices are not in sysfs.
void netdev_plain_release(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    // free_netdev sets this state just before its put, so a device object that loses its last
    // reference too early is caught here.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    netdev_freemem(dev);
}

} // namespace

extern "C" {

void netdev_freemem(struct net_device *dev)
{
    // dev need not be the start of the allocation; padded is the way back to it.
    netdev_kvfree((char *)dev - dev->padded);
}

// Allocates a zeroed device, with a private area behind it if sizeof_priv is not 0. name may be a
// pattern such as eth%d, which registration resolves. setup runs when the lists are ready but
// before the queue counts, name and group are written, so it can't set those. Returns null on
// failure; otherwise the caller owns the device and releases it with free_netdev.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
                                    void (*setup)(struct net_device *), unsigned int txqs,
                                    unsigned int rxqs)
{
    BUG_ON(strlen(name) >= sizeof(((struct net_device *)nullptr)->name));
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t alloc_size = sizeof(struct net_device);
    if (sizeof_priv) {
        alloc_size = ALIGN(alloc_size, NETDEV_ALIGN);
        alloc_size += sizeof_priv;
    }
    // Spare room for aligning the start. Were NETDEV_ALIGN 32 and p an address ending in 0x10, dev
    // would begin 16 bytes further on and padded would be 16.
    alloc_size += NETDEV_ALIGN - 1;

    bool vm;
    void *p = netdev_zalloc(alloc_size, &vm);
    if (!p)
        return nullptr;
    auto *dev = (struct net_device *)PTR_ALIGN(p, NETDEV_ALIGN);
    dev->padded = (unsigned short)((char *)dev - (char *)p);

    dev->pcpu_refcnt = alloc_percpu(int);
    if (!dev->pcpu_refcnt)
        goto free_dev;
    if (dev_addr_init(dev))
        goto free_pcpu;
    dev_mc_init(dev);
    dev_uc_init(dev);

    dev_net_set(dev, &init_net);
    dev->gso_max_size = GSO_MAX_SIZE;
    dev->gso_max_segs = GSO_MAX_SEGS;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->all_adj_list.upper);
    INIT_LIST_HEAD(&dev->all_adj_list.lower);
    INIT_LIST_HEAD(&dev->todo_list);
    dev->priv_flags = IFF_XMIT_DST_RELEASE;
    setup(dev);

    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    if (netif_alloc_netdev_queues(dev))
        goto free_all;
    dev->num_rx_queues = rxqs;
    dev->real_num_rx_queues = rxqs;
    if (netif_alloc_rx_queues(dev))
        goto free_all;

    strcpy(dev->name, name);
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    return dev;

// free_netdev accepts queue arrays that are still null, and because the device was never
// registered it frees the memory at once.
free_all:
    free_netdev(dev);
    return nullptr;
free_pcpu:
    free_percpu(dev->pcpu_refcnt);
free_dev:
    netdev_kvfree(p);
    return nullptr;
}
EXPORT_SYMBOL(alloc_netdev_mqs);

// Takes a device that was never registered or is fully unregistered; another state stops at the
// BUG_ON. The first kind is freed directly, as its device object isn't in use yet; the second when
// the last reference to that object goes. The caller must not touch dev afterwards.
void free_netdev(struct net_device *dev)
{
    netdev_kvfree(dev->_tx);
    dev->_tx = nullptr;
    kfree(dev->_rx);
    dev->_rx = nullptr;
    kfree(dev->ingress_queue);
    dev->ingress_queue = nullptr;
    dev_addr_flush(dev);
    struct napi_struct *p, *n;
    // The safe walk is needed because each step takes its entry off the list.
    list_for_each_entry_safe(p, n, &dev->napi_list, dev_list) {
        if (netif_napi_del)
            netif_napi_del(p);
        else
            list_del_init(&p->dev_list);
    }
    free_percpu(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;

    if (dev->reg_state == NETREG_UNINITIALIZED) {
        netdev_freemem(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    // Must be set before put_device, which may run the release, and netdev_plain_release insists
    // on this state.
    dev->reg_state = NETREG_RELEASED;
    // The device object's release frees the memory once its last holder lets go.
    put_device(&dev->dev);
}
EXPORT_SYMBOL(free_netdev);

// Prepares a device that serves only to carry NAPI contexts and is never registered. The memory
// belongs to the caller and no reference counters are allocated, so it must not be given to
// dev_hold or free_netdev.
int init_dummy_netdev(struct net_device *dev)
{
    memset(dev, 0, sizeof(struct net_device));
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    set_bit(__LINK_STATE_START, &dev->state);
    return 0;
}
EXPORT_SYMBOL_GPL(init_dummy_netdev);

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}
EXPORT_SYMBOL_GPL(netdev_set_default_ethtool_ops);

// ---- registration ------------------------------------------------------------------------

int register_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    BUG_ON(!net);

    spin_lock_init(&dev->addr_list_lock);
    // Means not chosen yet. ndo_init may set it; otherwise the device's own index is filled in
    // below.
    dev->iflink = -1;

    int ret = dev_get_valid_name(net, dev, dev->name);
    if (ret < 0)
        return ret;

    if (dev->netdev_ops->ndo_init) {
        // A positive result is no errno and becomes -EIO. ndo_uninit is not called on this path,
        // so a failing ndo_init has to clean up after itself.
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            return ret;
        }
    }

    // A device that claims to filter VLAN tags must offer both calls, or the stack couldn't keep
    // its filter up to date.
    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
        (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
        WARN(1, "netdevice: %s\nBuggy VLAN acceleration in driver!\n", netdev_name(dev));
        ret = -EINVAL;
        goto err_uninit;
    }

    // Preset for an index that is taken. An ifindex set beforehand is kept if it is free; 0 asks
    // for a new one.
    ret = -EBUSY;
    if (!dev->ifindex)
        dev->ifindex = dev_new_index(net);
    else if (__dev_get_by_index(net, dev->ifindex))
        goto err_uninit;
    if (dev->iflink == -1)
        dev->iflink = dev->ifindex;

    dev->hw_features |= NETIF_F_SOFT_FEATURES;
    dev->features |= NETIF_F_SOFT_FEATURES;
    // Starts with the features that are both on and switchable. NETIF_F_NOCACHE_COPY joins
    // hw_features only after this, so adding it here makes it switchable but not wanted.
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG;
    dev->mpls_features |= NETIF_F_SG;

    // Notifiers can refuse here while there is little to undo: the device has no device object and
    // is on no list.
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_uninit;

    ret = netdev::add_device(dev);
    if (ret)
        goto err_uninit;
    // Set before list_netdevice, so that a lookup doesn't find the device in its uninitialized
    // state.
    dev->reg_state = NETREG_REGISTERED;

    __netdev_update_features(dev);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    if (linkwatch_init_dev)
        linkwatch_init_dev(dev);
    if (dev_init_scheduler)
        dev_init_scheduler(dev);
    // The registry's own reference, taken before others can find the device.
    dev_hold(dev);
    list_netdevice(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    // Type 0 is a permanent address; a random or borrowed one must not be recorded as such.
    if (!dev->addr_assign_type)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        // The device is listed and others may have taken it up, so a refusal now needs a full
        // unregistration and not just ndo_uninit.
        rollback_registered(dev);
        // Protocols drop their holds from RCU callbacks (an in_device's
        // last reference); the caller may free the device on return.
        rcu_barrier();
        dev->reg_state = NETREG_UNREGISTERED;
        // The hold that unregistration put on the device object; without
        // dropping it free_netdev would never free the device.
        kobject_put(&dev->dev.kobj);
        return ret;
    }
    // A device whose link ops have not finished setting it up is not announced yet, so listeners
    // don't see it half configured.
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
        netdev::announce_link(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
    return 0;

// Undoes a successful ndo_init. The jumps to this label come from steps before the device object
// was added.
err_uninit:
    if (dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    return ret;
}
EXPORT_SYMBOL(register_netdevice);

// For callers without the RTNL; one that already holds it would deadlock and must use
// register_netdevice.
int register_netdev(struct net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(register_netdev);

} // extern "C"

namespace netdev {

// The device object in sysfs (or, before the class exists, a plain one).
int add_device(struct net_device *dev)
{
    if (netdev_register_kobject)
        return netdev_register_kobject(dev);
    // Gives the object its first reference, the one that free_netdev drops with put_device.
    device_initialize(&dev->dev);
    dev->dev.release = netdev_plain_release;
    return 0;
}

} // namespace netdev

// ---- renaming --------------------------------------------------------------------------------

extern "C" int dev_change_name(struct net_device *dev, const char *newname)
{
    // Returns a negative error, or 0 or more on success: a pattern gives the unit it got, so
    // callers must test for less than 0. A device that is up can't be renamed.
    ASSERT_RTNL();
    BUG_ON(!dev_net(dev));
    struct net *net = dev_net(dev);
    if (dev->flags & IFF_UP)
        return -EBUSY;

    // The write section covers the device object's rename too, so netdev_get_name never returns a
    // name that was taken back because that step failed.
    mutex_lock(&devnet_rename_mutex);
    write_seqcount_begin(&devnet_rename_seq);
    if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
        write_seqcount_end(&devnet_rename_seq);
        mutex_unlock(&devnet_rename_mutex);
        return 0;
    }
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);
    // On the first pass err is 0 or the unit; after a notifier refuses, it holds that error. The
    // err >= 0 test below therefore allows one rollback and keeps a second refusal from looping.
    int err = netdev::valid_name_unit(net, dev, newname);
    if (err < 0) {
        write_seqcount_end(&devnet_rename_seq);
        mutex_unlock(&devnet_rename_mutex);
        return err;
    }

    int ret;
rollback:
    ret = device_is_registered(&dev->dev) ? device_rename(&dev->dev, dev->name) : 0;
    if (ret) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        write_seqcount_end(&devnet_rename_seq);
        mutex_unlock(&devnet_rename_mutex);
        return ret;
    }
    write_seqcount_end(&devnet_rename_seq);
    mutex_unlock(&devnet_rename_mutex);

    if (netdev_adjacent_rename_links)
        netdev_adjacent_rename_links(dev, oldname);

    // The entry moves to the bucket of its new name. Without the grace period between the two
    // steps, a reader standing on the entry would follow it into the other chain. Meanwhile
    // lookups by name miss the device, while those by index still find it.
    write_lock_bh(&dev_base_lock);
    hlist_del_rcu(&dev->name_hlist);
    write_unlock_bh(&dev_base_lock);
    synchronize_rcu();
    write_lock_bh(&dev_base_lock);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
    write_unlock_bh(&dev_base_lock);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (ret) {
        if (err >= 0) {
            err = ret;
            mutex_lock(&devnet_rename_mutex);
            write_seqcount_begin(&devnet_rename_seq);
            char tmp[IFNAMSIZ];
            // The two names change places for the second pass. If eth0 to lan0 was refused,
            // dev->name is eth0 again and oldname is lan0, the name that the links and the device
            // object carry at that point.
            memcpy(tmp, dev->name, IFNAMSIZ);
            memcpy(dev->name, oldname, IFNAMSIZ);
            memcpy(oldname, tmp, IFNAMSIZ);
            goto rollback;
        }
        pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
    }
    return err;
}
EXPORT_SYMBOL(dev_change_name);

// ---- boot parameters --------------------------------------------------------------------------

extern "C" {

// Copies the settings given at boot for dev->name into the device; 1 if there were some. The name
// must already be the final one, not a pattern.
int netdev_boot_setup_check(struct net_device *dev)
{
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
        struct netdev_boot_setup *s = &dev_boot_setup[i];
        if (s->name[0] != '\0' && s->name[0] != ' ' && !strcmp(dev->name, s->name)) {
            dev->irq = s->map.irq;
            dev->base_addr = s->map.base_addr;
            dev->mem_start = s->map.mem_start;
            dev->mem_end = s->map.mem_end;
            return 1;
        }
    }
    return 0;
}
EXPORT_SYMBOL(netdev_boot_setup_check);

// With prefix eth and unit 1 it looks for eth1. 1 says that such a device is already registered;
// otherwise the result is the base address given at boot, or 0 if there is none.
unsigned long netdev_boot_base(const char *prefix, int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, IFNAMSIZ, "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++)
        if (!strcmp(name, dev_boot_setup[i].name))
            return dev_boot_setup[i].map.base_addr;
    return 0;
}

} // extern "C"

namespace netdev {

// "irq,base,mem_start,mem_end,name" into the first free slot; 1 when stored.
int boot_setup(const char *str)
{
    // get_options puts the count in ints[0] and up to four numbers behind it: 9,0x300,eth0 gives
    // 2, 9 and 0x300 and leaves eth0 in str. Numbers left out stay 0 in the map.
    int ints[5];
    str = get_options(str, ARRAY_SIZE(ints), ints);
    // Without a name the settings could never be matched to a device.
    if (!str || !*str)
        return 0;
    struct ifmap map = {};
    if (ints[0] > 0)
        map.irq = (unsigned char)ints[1];
    if (ints[0] > 1)
        map.base_addr = (unsigned short)ints[2];
    if (ints[0] > 2)
        map.mem_start = (unsigned long)ints[3];
    if (ints[0] > 3)
        map.mem_end = (unsigned long)ints[4];
    for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
        struct netdev_boot_setup *s = &dev_boot_setup[i];
        if (s->name[0] == '\0' || s->name[0] == ' ') {
            memset(s->name, 0, sizeof(s->name));
            strlcpy(s->name, str, IFNAMSIZ);
            s->map = map;
            return 1;
        }
    }
    return 0;
}

} // namespace netdev

extern "C" {
static int __init netdev_boot_setup(char *str)
{
    return netdev::boot_setup(str);
}
}
// Both spellings fill the same table. The handler's 1 tells the option parser that the argument
// was used, 0 that it wasn't.
__setup_param("netdev=", netdev_boot_setup_netdev, netdev_boot_setup, 0);
__setup_param("ether=", netdev_boot_setup_ether, netdev_boot_setup, 0);

// ---- log helpers ----------------------------------------------------------------------------

extern "C" {

// Returns an empty string rather than null when there is no parent, driver or name, so the result
// can be printed directly.
const char *netdev_drivername(const struct net_device *dev)
{
    const struct device *parent = dev->dev.parent;
    if (!parent)
        return "";
    const struct device_driver *driver = parent->driver;
    if (driver && driver->name)
        return driver->name;
    return "";
}

} // extern "C"

namespace {

// KERN_ERR, for instance, is SOH and the digit 3 and gives 3; a string without such a prefix gives
// the default level.
int level_number(const char *level)
{
    // KERN_<LEVEL> is SOH followed by the digit.
    if (level[0] == '\001' && level[1] >= '0' && level[1] <= '7')
        return level[1] - '0';
    return LOGLEVEL_DEFAULT;
}

// Common end of the log helpers; dev may be null or have no parent. With a parent, the record is
// tied to it and names its driver and bus address too. The caller's format and arguments travel
// through %pV, so the prefix and the message come out in one call without a buffer in between.
void netdev_vprintk(const char *level, const struct net_device *dev, const char *format,
                    va_list *args)
{
    struct va_format vaf = {.fmt = format, .va = args};
    if (dev && dev->dev.parent)
        dev_printk_emit(level_number(level), dev->dev.parent, "%s%s %s %s: %pV", level,
                        dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
                        netdev_name(dev), &vaf);
    else if (dev)
        printk("%s%s: %pV", level, netdev_name(dev), &vaf);
    else
        printk("%s(NULL net_device): %pV", level, &vaf);
}

} // namespace

extern "C" void netdev_printk(const char *level, const struct net_device *dev,
                              const char *format, ...)
{
    va_list args;
    va_start(args, format);
    netdev_vprintk(level, dev, format, &args);
    va_end(args);
}
EXPORT_SYMBOL(netdev_printk);

// Each use defines and exports one function with a fixed level. Every function has to open its own
// va_list, as variable arguments can't be handed on directly.
#define DEFINE_NETDEV_PRINTK_LEVEL(func, level)                                       \
    extern "C" void func(const struct net_device *dev, const char *fmt, ...)          \
    {                                                                                 \
        va_list args;                                                                 \
        va_start(args, fmt);                                                          \
        netdev_vprintk(level, dev, fmt, &args);                                       \
        va_end(args);                                                                 \
    }                                                                                 \
    EXPORT_SYMBOL(func);

DEFINE_NETDEV_PRINTK_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_info, KERN_INFO)

// ---- per-namespace state ----------------------------------------------------------------

namespace {

// kmalloc doesn't clear the memory, so each list head has to be initialized; null if there is no
// memory.
struct hlist_head *netdev_create_hash()
{
    auto *hash = (struct hlist_head *)kmalloc(sizeof(struct hlist_head) * NETDEV_HASHENTRIES,
                                              GFP_KERNEL);
    if (hash)
        for (int i = 0; i < NETDEV_HASHENTRIES; i++)
            INIT_HLIST_HEAD(&hash[i]);
    return hash;
}

// The list head of init_net is left alone and must already be usable. When the second table fails,
// the first is freed here, because the exit handler doesn't run for an init that failed.
int netdev_init(struct net *net)
{
    if (net != &init_net)
        INIT_LIST_HEAD(&net->dev_base_head);
    net->dev_name_head = netdev_create_hash();
    if (!net->dev_name_head)
        return -ENOMEM;
    net->dev_index_head = netdev_create_hash();
    if (!net->dev_index_head) {
        kfree(net->dev_name_head);
        return -ENOMEM;
    }
    return 0;
}

void netdev_exit(struct net *net)
{
    kfree(net->dev_name_head);
    kfree(net->dev_index_head);
}

} // namespace

extern "C" {
struct pernet_operations netdev_net_ops = {
    .init = netdev_init,
    .exit = netdev_exit,
};
}

// ---- start-up -------------------------------------------------------------------------------

// The device core's start-up. The receive and transmit cores add their
// per-CPU state and softirqs here.
extern "C" int __init net_dev_init(void);
// The order matters: the hashes of each namespace must exist before a device is registered. An
// error from a step is reported as -ENOMEM, whatever it was.
extern "C" int __init net_dev_init(void)
{
    BUG_ON(!dev_boot_phase);
    if (dev_proc_init())
        return -ENOMEM;
    if (netdev_kobject_init())
        return -ENOMEM;
    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;
    // Cleared before the loopback operations are registered, since these register a device, which
    // would stop at the BUG_ON in register_netdevice.
    dev_boot_phase = 0;
    if (register_pernet_device(&loopback_net_ops))
        return -ENOMEM;
    // Exit handlers run in reverse order of registration, so a dying namespace gets rid of its
    // other devices first and loses its loopback device last.
    if (register_pernet_device(&default_device_ops))
        return -ENOMEM;
    return 0;
}
subsys_initcall(net_dev_init);
