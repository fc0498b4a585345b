// The ethtool ioctl: one command per call against the driver's
// ethtool_ops, under rtnl_lock (taken by the ioctl router). Buffers live in
// user memory; variable parts are sized by the driver's counts, never by
// the caller's claims alone.
#include <tovra/ethtool.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>
#include <tovra/device.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/socket.h>

namespace {

using uptr = user_ptr<char>;

constexpr unsigned int EEPROM_CHUNK = 4096;       // one page of kernel buffer
constexpr u32 MAX_RULE_LOCS = 2097152;            // caps the location buffer
constexpr netdev_features_t NEVER_CHANGEABLE =
    NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
// One bit for each feature position below NETDEV_FEATURE_COUNT. ethtool_set_features tests a
// caller's mask against it to refuse bits that stand for no feature.
constexpr netdev_features_t ALL_FEATURES = ((netdev_features_t)1 << NETDEV_FEATURE_COUNT) - 1;
// Rounds up to 32-bit words, the unit in which feature masks cross to user space: a count of 41,
// for example, gives (41 + 31) / 32 = 2 blocks.
constexpr int FEATURE_BLOCKS = (NETDEV_FEATURE_COUNT + 31) / 32;
// 0x3400 is bits 10, 12 and 13, the positions of "vlan-challenged", "tx-lockless" and
// "netns-local" in netdev_features_strings. The build stops if the bit numbering moves, since
// callers of the ioctl see these positions.
static_assert(NEVER_CHANGEABLE == 0x3400);
static_assert(FEATURE_BLOCKS == 2);

// One identify command at a time in the whole system; under rtnl_lock.
bool ethtool_phys_id_busy;

// The commands anyone may run.
bool ethtool_cmd_open(u32 cmd)
{
    // A command missing from this list needs CAP_NET_ADMIN in dev_ethtool, and that includes some
    // that only read, such as ETHTOOL_GREGS, ETHTOOL_GEEPROM and ETHTOOL_GWOL. A new command is
    // therefore restricted until it is added here.
    switch (cmd) {
    case ETHTOOL_GSET: case ETHTOOL_GDRVINFO: case ETHTOOL_GMSGLVL: case ETHTOOL_GLINK:
    case ETHTOOL_GCOALESCE: case ETHTOOL_GRINGPARAM: case ETHTOOL_GPAUSEPARAM:
    case ETHTOOL_GRXCSUM: case ETHTOOL_GTXCSUM: case ETHTOOL_GSG: case ETHTOOL_GSTRINGS:
    case ETHTOOL_GSTATS: case ETHTOOL_GTSO: case ETHTOOL_GPERMADDR: case ETHTOOL_GUFO:
    case ETHTOOL_GGSO: case ETHTOOL_GFLAGS: case ETHTOOL_GPFLAGS: case ETHTOOL_GRXFH:
    case ETHTOOL_GGRO: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE: case ETHTOOL_GRXCLSRLALL: case ETHTOOL_GSSET_INFO:
    case ETHTOOL_GRXFHINDIR: case ETHTOOL_GFEATURES: case ETHTOOL_GCHANNELS:
    case ETHTOOL_GET_TS_INFO: case ETHTOOL_GEEE:
        return true;
    default:
        return false;
    }
}

// The feature bits a one-feature command reads or changes.
netdev_features_t ethtool_get_feature_mask(u32 cmd)
{
    // The get and set forms of a feature share one mask, which may hold several bits. ethtool_run
    // reports 1 when at least one of them is active, while ethtool_set_one_feature changes all
    // those the device lets it change.
    switch (cmd) {
    case ETHTOOL_GTXCSUM: case ETHTOOL_STXCSUM:
        return NETIF_F_ALL_CSUM | NETIF_F_SCTP_CSUM;
    case ETHTOOL_GRXCSUM: case ETHTOOL_SRXCSUM:
        return NETIF_F_RXCSUM;
    case ETHTOOL_GSG: case ETHTOOL_SSG:
        return NETIF_F_SG;
    case ETHTOOL_GTSO: case ETHTOOL_STSO:
        return NETIF_F_ALL_TSO;
    case ETHTOOL_GUFO: case ETHTOOL_SUFO:
        return NETIF_F_UFO;
    case ETHTOOL_GGSO: case ETHTOOL_SGSO:
        return NETIF_F_GSO;
    case ETHTOOL_GGRO: case ETHTOOL_SGRO:
        return NETIF_F_GRO;
    default:
        // Not reachable from user input: ethtool_run calls this, directly or through
        // ethtool_set_one_feature, for just the commands listed above. A new one-feature command
        // has to be added in both switches.
        BUG();
    }
}

// A driver operation's answer; one without an answer cannot fail.
template <typename... A>
int call_op(void (*op)(A...), A... args)
{
    op(args...);
    return 0;
}

// The overload for operations that do return a result. Overload resolution on the function
// pointer's type picks between the two, so get_fixed and set_value need no separate version for
// void operations.
template <typename... A>
int call_op(int (*op)(A...), A... args)
{
    return op(args...);
}

// A header and the len bytes after it, back to the caller.
template <typename H>
int copy_out(uptr useraddr, const H &hdr, const void *data = nullptr, unsigned long len = 0)
{
    // The header goes first, so a fault in the data part leaves the caller with an updated header
    // and -EFAULT.
    if (copy_to_user(useraddr, &hdr, sizeof(hdr)))
        return -EFAULT;
    // With len 0 the data pointer is not used and may be null, which callers with an empty
    // variable part rely on.
    if (len && copy_to_user(useraddr + sizeof(hdr), data, len))
        return -EFAULT;
    return 0;
}

// A zeroed structure with its command, filled by the driver and copied back.
template <typename R, typename T>
int get_fixed(struct net_device *dev, uptr useraddr, u32 cmd, R (*op)(struct net_device *, T *))
{
    // The operation pointer comes straight from the driver's table, where an unimplemented command
    // is null; the test here spares ethtool_run one per command.
    if (!op)
        return -EOPNOTSUPP;
    // The value initialization matters because the whole structure goes to user space: fields that
    // the driver leaves alone read as zero there instead of showing old stack contents.
    T data{};
    data.cmd = cmd;
    // Only a negative answer stops the copy. A positive one counts as success here and the caller
    // of the ioctl gets 0, unlike in pass_fixed, which hands back every nonzero answer.
    if (int err = call_op(op, dev, &data); err < 0)
        return err;
    return copy_out(useraddr, data);
}

// The caller's structure, handed to the driver; with copy_back it goes
// back as the driver left it when the driver answers 0.
template <typename T>
int pass_fixed(struct net_device *dev, uptr useraddr, int (*op)(struct net_device *, T *),
               bool copy_back = false)
{
    if (!op)
        return -EOPNOTSUPP;
    T data;
    if (copy_from_user(&data, useraddr, sizeof(data)))
        return -EFAULT;
    // The driver works on the kernel's copy, so whatever it changes stays invisible to the caller
    // unless copy_back is set.
    int err = op(dev, &data);
    if (err || !copy_back)
        return err;
    return copy_out(useraddr, data);
}

// Answers with a value the kernel has already worked out. The overload below asks the driver for
// it first.
int get_value(uptr useraddr, u32 cmd, u32 value)
{
    struct ethtool_value edata = { cmd, value };
    return copy_out(useraddr, edata);
}

// For drivers' u32 getters. Their return value is data and not an error code, so no answer of
// theirs is read as a failure.
int get_value(struct net_device *dev, uptr useraddr, u32 cmd, u32 (*op)(struct net_device *))
{
    if (!op)
        return -EOPNOTSUPP;
    return get_value(useraddr, cmd, op(dev));
}

// Copies in the whole command and value pair but takes the value alone; the command was already
// read and dispatched on by dev_ethtool. On a fault the output is left unset, so callers must test
// the result first.
int read_value(uptr useraddr, u32 &value)
{
    struct ethtool_value edata;
    if (copy_from_user(&edata, useraddr, sizeof(edata)))
        return -EFAULT;
    value = edata.data;
    return 0;
}

// The caller's value word, handed to the driver.
template <typename R>
int set_value(struct net_device *dev, uptr useraddr, R (*op)(struct net_device *, u32))
{
    if (!op)
        return -EOPNOTSUPP;
    u32 value;
    if (int err = read_value(useraddr, value); err)
        return err;
    // ethtool_set_flags comes through here as well as the drivers' setters, as its signature is
    // the same. Setters that return void yield 0.
    return call_op(op, dev, value);
}

// Combines the driver's own description with sizes that tell a caller how large its buffers for
// the later commands must be.
int ethtool_get_drvinfo(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        // Without get_drvinfo, the parent device and its bound driver still supply two names.
        // strlcpy truncates to the field and keeps it terminated.
        strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->get_sset_count) {
        // A negative count means that the driver lacks that set; the field then keeps the zero
        // from the initialization. Only get_sset_count is needed here, whereas sset_count also
        // wants get_strings.
        if (int rc = ops->get_sset_count(dev, ETH_SS_TEST); rc >= 0)
            info.testinfo_len = (u32)rc;
        if (int rc = ops->get_sset_count(dev, ETH_SS_STATS); rc >= 0)
            info.n_stats = (u32)rc;
        if (int rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS); rc >= 0)
            info.n_priv_flags = (u32)rc;
    }
    if (ops->get_regs_len)
        info.regdump_len = (u32)ops->get_regs_len(dev);
    if (ops->get_eeprom_len)
        info.eedump_len = (u32)ops->get_eeprom_len(dev);
    return copy_out(useraddr, info);
}

// The count of one string set, or a negative error.
int sset_count(struct net_device *dev, int sset)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    // The feature names belong to the kernel and not to the driver, so this set exists even for a
    // device without string operations.
    if (sset == ETH_SS_FEATURES)
        return NETDEV_FEATURE_COUNT;
    if (ops->get_sset_count && ops->get_strings)
        return ops->get_sset_count(dev, sset);
    return -EOPNOTSUPP;
}

// Answers a bit mask of string sets with the subset that exists and a packed array of their
// counts. Asked for bits 1 and 3 when only set 3 exists, it returns the mask 0x8 and a single
// count. The caller pairs counts with sets by walking the returned mask from the lowest bit up.
int ethtool_get_sset_info(struct net_device *dev, uptr useraddr)
{
    struct ethtool_sset_info info;
    if (copy_from_user(&info, useraddr, sizeof(info)))
        return -EFAULT;
    u64 sset_mask = info.sset_mask;
    // An empty request succeeds without anything being written back.
    if (!sset_mask)
        return 0;

    // One slot per bit of the mask, so n cannot run past the end.
    u32 counts[64];
    int n = 0;
    info.sset_mask = 0;
    for (int i = 0; i < 64; i++) {
        if (!(sset_mask & (1ULL << i)))
            continue;
        // An error for one set just leaves its bit clear; the command as a whole still succeeds.
        int rc = sset_count(dev, i);
        if (rc >= 0) {
            info.sset_mask |= 1ULL << i;
            counts[n++] = (u32)rc;
        }
    }
    info.cmd = ETHTOOL_GSSET_INFO;
    info.reserved = 0;
    return copy_out(useraddr, info, counts, n * sizeof(u32));
}

// Sends back a header with the number of strings, then that many fixed-width slots of
// ETH_GSTRING_LEN bytes. The driver's count sizes the buffer, and the length in the caller's
// header is overwritten without being read, so the caller must have asked for the count
// beforehand.
int ethtool_get_strings(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_gstrings gstrings;
    if (copy_from_user(&gstrings, useraddr, sizeof(gstrings)))
        return -EFAULT;
    int count;
    if (gstrings.string_set == ETH_SS_FEATURES) {
        count = NETDEV_FEATURE_COUNT;
    } else {
        if (!ops->get_sset_count || !ops->get_strings)
            return -EOPNOTSUPP;
        count = ops->get_sset_count(dev, (int)gstrings.string_set);
        if (count < 0)
            return count;
    }
    // Zeroed, so bytes behind a short name that the driver does not write go out as zeros. A null
    // result is an error only when the count is not zero.
    u8 *data = (u8 *)vzalloc((unsigned long)count * ETH_GSTRING_LEN);
    if (count && !data)
        return -ENOMEM;
    // The table's size is NETDEV_FEATURE_COUNT times ETH_GSTRING_LEN, exactly what was allocated
    // for this set.
    if (gstrings.string_set == ETH_SS_FEATURES)
        memcpy(data, netdev_features_strings, sizeof(netdev_features_strings));
    else
        ops->get_strings(dev, gstrings.string_set, data);
    gstrings.len = (u32)count;
    int ret = copy_out(useraddr, gstrings, data, (unsigned long)count * ETH_GSTRING_LEN);
    vfree(data);
    return ret;
}

// Dumps the registers. The buffer has the driver's full length even if the caller asked for less,
// because get_regs is not bound to stop at the caller's length; the cut is made when copying out.
int ethtool_get_regs(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    struct ethtool_regs regs;
    if (copy_from_user(&regs, useraddr, sizeof(regs)))
        return -EFAULT;
    int reglen = ops->get_regs_len(dev);
    if (reglen < 0)
        return reglen;
    // With a driver length of 512, a request for 4096 becomes 512, while one for 100 stays 100 and
    // receives the first 100 bytes of the dump.
    if (regs.len > (u32)reglen)
        regs.len = (u32)reglen;
    void *regbuf = nullptr;
    if (reglen) {
        regbuf = vzalloc((unsigned long)reglen);
        if (!regbuf)
            return -ENOMEM;
    }
    ops->get_regs(dev, &regs, regbuf);
    // The driver may not grow the length past what the caller may take.
    if (regs.len > (u32)reglen)
        regs.len = (u32)reglen;
    // A driver length of 0 leaves no buffer, and the header goes back alone.
    int ret = copy_out(useraddr, regs, regbuf, regbuf ? regs.len : 0);
    vfree(regbuf);
    return ret;
}

// Length 0, wrap-around and ranges past the end are refused.
bool eeprom_range_ok(const struct ethtool_eeprom &ee, u32 total_len)
{
    // The sum is 32 bits wide, so a wrapped one comes out no larger than the offset: 0xfffffff0 +
    // 0x20 gives 0x10 and is refused. Of a 256-byte EEPROM, offset 250 with length 6 passes and
    // length 7 does not.
    return ee.offset + ee.len > ee.offset && ee.offset + ee.len <= total_len;
}

// Copies in the header and moves [offset, offset + len) of a total_len
// EEPROM through one page, a chunk per step(header, page, user buffer),
// until the first error; with report the header goes back with the bytes
// moved and the starting offset.
template <typename Step>
int eeprom_chunks(uptr useraddr, u32 total_len, bool report, Step step)
{
    struct ethtool_eeprom eeprom;
    if (copy_from_user(&eeprom, useraddr, sizeof(eeprom)))
        return -EFAULT;
    // The check and the whole loop use this one kernel copy of the header, so a caller that
    // rewrites its memory meanwhile cannot move the range.
    if (!eeprom_range_ok(eeprom, total_len))
        return -EINVAL;
    u8 *data = (u8 *)kmalloc(EEPROM_CHUNK, GFP_USER);
    if (!data)
        return -ENOMEM;

    u32 bytes_remaining = eeprom.len;
    uptr userbuf = useraddr + sizeof(eeprom);
    int ret = 0;
    while (bytes_remaining > 0) {
        // From here on the header describes the current chunk and not the request, since that is
        // what step passes to the driver. A length of 10000 goes in chunks of 4096, 4096 and 1808.
        eeprom.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : EEPROM_CHUNK;
        ret = step(&eeprom, data, userbuf);
        // Any nonzero answer ends the transfer. The position is not advanced for the failed chunk,
        // so the pointer and the offset count only completed ones.
        if (ret)
            break;
        userbuf += eeprom.len;
        eeprom.offset += eeprom.len;
        bytes_remaining -= eeprom.len;
    }
    kfree(data);
    // Writes stop here: the caller's header stays as it was, and the result of the last step is
    // the answer.
    if (!report)
        return ret;
    // The distance the user pointer has travelled is the number of bytes moved. If the third chunk
    // of 10000 bytes fails, the length becomes 8192, and taking that from the advanced offset
    // restores the starting one.
    eeprom.len = (u32)(userbuf - (useraddr + sizeof(eeprom)));
    eeprom.offset -= eeprom.len;
    // The header is written even after a failed step, so the caller learns how much arrived. The
    // step's own error is returned unless this copy faults too.
    return copy_out(useraddr, eeprom) ? -EFAULT : ret;
}

// The read half shared by the device's EEPROM and a plugged module's; they differ only in the
// driver's getter and in where the total length comes from.
int ethtool_get_any_eeprom(struct net_device *dev, uptr useraddr,
                           int (*getter)(struct net_device *, struct ethtool_eeprom *, u8 *),
                           u32 total_len)
{
    return eeprom_chunks(useraddr, total_len, true,
                         [&](struct ethtool_eeprom *ee, u8 *data, uptr userbuf) {
        if (int ret = getter(dev, ee, data); ret)
            return ret;
        return copy_to_user(userbuf, data, ee->len) ? -EFAULT : 0;
    });
}

int ethtool_get_eeprom(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    return ethtool_get_any_eeprom(dev, useraddr, ops->get_eeprom, (u32)ops->get_eeprom_len(dev));
}

int ethtool_set_eeprom(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    return eeprom_chunks(useraddr, (u32)ops->get_eeprom_len(dev), false,
                         [&](struct ethtool_eeprom *ee, u8 *data, uptr userbuf) {
        // The chunk must be complete in kernel memory before the driver is called, so a fault
        // writes nothing of this chunk. Earlier chunks have already been handed over.
        if (copy_from_user(data, userbuf, ee->len))
            return -EFAULT;
        return ops->set_eeprom(dev, ee, data);
    });
}

int ethtool_get_module_eeprom(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_module_info || !ops->get_module_eeprom)
        return -EOPNOTSUPP;
    struct ethtool_modinfo modinfo{};
    // The module decides its size, so it is asked again on each call rather than taken from the
    // caller.
    if (int ret = ops->get_module_info(dev, &modinfo); ret)
        return ret;
    return ethtool_get_any_eeprom(dev, useraddr, ops->get_module_eeprom, modinfo.eeprom_len);
}

// A header whose count field the driver's size of string set sset fills,
// followed by that many u64 values from fill.
template <typename H>
int get_u64_set(struct net_device *dev, uptr useraddr, int sset, u32 H::*count,
                void (*fill)(struct net_device *, H *, u64 *))
{
    // Serves both the self-test and the statistics. The count is a pointer to member because the
    // two headers keep it in differently named fields, len and n_stats.
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!fill || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n = ops->get_sset_count(dev, sset);
    if (n < 0)
        return n;
    // A driver that offers the operation but counts no values is reported, yet the command goes on
    // and returns the header alone.
    WARN_ON(n == 0);
    H hdr;
    if (copy_from_user(&hdr, useraddr, sizeof(hdr)))
        return -EFAULT;
    // Overwrites the caller's count before the driver runs, so the driver and the caller both see
    // the number of values the buffer really holds.
    hdr.*count = (u32)n;
    u64 *data = (u64 *)kcalloc((size_t)n, sizeof(u64), GFP_USER);
    if (n && !data)
        return -ENOMEM;
    fill(dev, &hdr, data);
    // The header is copied after fill, which gets a writable pointer to it, so what the driver
    // changes there reaches the caller.
    int ret = copy_out(useraddr, hdr, data, (unsigned long)n * sizeof(u64));
    kfree(data);
    return ret;
}

// The caller states the room it has and gets the real length back: with 32 bytes of room and a
// 6-byte address, size returns as 6 and six bytes follow. Too little room is refused, not answered
// with a cut address.
int ethtool_get_perm_addr(struct net_device *dev, uptr useraddr)
{
    struct ethtool_perm_addr epaddr;
    if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
        return -EFAULT;
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    return copy_out(useraddr, epaddr, dev->perm_addr, epaddr.size);
}

// The hashing commands exchange only the part before the flow spec.
size_t rxnfc_size(u32 cmd)
{
    // A caller of these two commands may have allocated only the shorter part. Moving the full
    // structure would read past it, or overwrite what lies behind it on the way back.
    if (cmd == ETHTOOL_GRXFH || cmd == ETHTOOL_SRXFH)
        return __builtin_offsetof(struct ethtool_rxnfc, fs);
    return sizeof(struct ethtool_rxnfc);
}

int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    // Zeroed because a hashing command fills only the first part; the driver then finds zeros in
    // the rest.
    struct ethtool_rxnfc info{};
    size_t info_size = rxnfc_size(cmd);
    if (copy_from_user(&info, useraddr, info_size))
        return -EFAULT;

    u32 *rule_buf = nullptr;
    if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt > 0) {
        // At four bytes a location, the cap limits this request to 8 MiB of kernel memory. The
        // count is the caller's own, so it must be bounded before it sizes an allocation.
        if (info.rule_cnt > MAX_RULE_LOCS)
            return -ENOMEM;
        rule_buf = (u32 *)kcalloc(info.rule_cnt, sizeof(u32), GFP_USER);
        if (!rule_buf)
            return -ENOMEM;
    }
    // The driver may not report more locations than the buffer holds.
    u32 rule_cnt = info.rule_cnt;
    int ret = ops->get_rxnfc(dev, &info, rule_buf);
    // Positive answers are not errors: the structure is still copied back and the value becomes
    // the result of the ioctl.
    if (ret < 0)
        goto out;
    if (copy_to_user(useraddr, &info, info_size)) {
        ret = -EFAULT;
        goto out;
    }
    if (rule_buf) {
        // The driver may have changed rule_cnt in the structure, so the smaller number counts.
        // With room for 100, an answer of 20 copies 20 locations and one of 150 copies 100.
        u32 n = info.rule_cnt < rule_cnt ? info.rule_cnt : rule_cnt;
        if (copy_to_user(useraddr + sizeof(info), rule_buf, n * sizeof(u32)))
            ret = -EFAULT;
    }
// Reached on success as well; rule_buf is null for commands that return no locations, and kfree
// accepts that.
out:
    kfree(rule_buf);
    return ret;
}

int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_rxnfc)
        return -EOPNOTSUPP;
    struct ethtool_rxnfc info{};
    size_t info_size = rxnfc_size(cmd);
    if (copy_from_user(&info, useraddr, info_size))
        return -EFAULT;
    int rc = ops->set_rxnfc(dev, &info);
    if (rc)
        return rc;
    // Of the commands that come here, only an insertion sends the structure back, so that the
    // caller sees what the driver changed in it, such as a location it picked.
    if (cmd == ETHTOOL_SRXCLSRLINS && copy_to_user(useraddr, &info, info_size))
        return -EFAULT;
    return 0;
}

// Reads the table that spreads received flows over the rings. The usual order is a first call with
// size 0 to learn the device's size and a second one with a buffer of that size.
int ethtool_get_rxfh_indir(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh_indir)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    uptr size_addr = useraddr + __builtin_offsetof(struct ethtool_rxfh_indir, size);
    u32 user_size;
    if (copy_from_user(&user_size, size_addr, sizeof(user_size)))
        return -EFAULT;
    // Written before the caller's size is judged, so a call refused below for lack of room also
    // learns the size it needs.
    if (copy_to_user(size_addr, &dev_size, sizeof(dev_size)))
        return -EFAULT;
    // A size of 0 asks for the device's size only.
    if (user_size == 0)
        return 0;
    // A larger buffer is accepted, and only the device's number of entries is written to it.
    if (user_size < dev_size)
        return -EINVAL;
    u32 *indir = (u32 *)kcalloc(dev_size, sizeof(u32), GFP_USER);
    if (!indir)
        return -ENOMEM;
    int ret = ops->get_rxfh_indir(dev, indir);
    if (!ret && copy_to_user(useraddr + sizeof(struct ethtool_rxfh_indir), indir,
                             dev_size * sizeof(u32)))
        ret = -EFAULT;
    kfree(indir);
    return ret;
}

// Replaces the whole table or, with a size of 0, restores an even spread. The table is built and
// checked completely in kernel memory before the driver sees it, so a bad entry leaves the device
// unchanged.
int ethtool_set_rxfh_indir(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->set_rxfh_indir || !ops->get_rxnfc)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    if (copy_from_user(&user_size, useraddr + __builtin_offsetof(struct ethtool_rxfh_indir, size),
                       sizeof(user_size)))
        return -EFAULT;
    // Unlike in the read, a larger size is refused too: a partial or overlong table has no defined
    // meaning.
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;

    u32 *indir = (u32 *)kcalloc(dev_size, sizeof(u32), GFP_USER);
    if (!indir)
        return -ENOMEM;
    // The number of receive rings comes from the driver's get_rxnfc, called as for
    // ETHTOOL_GRXRINGS, which is why that operation is required above.
    struct ethtool_rxnfc rx_rings{};
    rx_rings.cmd = ETHTOOL_GRXRINGS;
    int ret = ops->get_rxnfc(dev, &rx_rings, nullptr);
    if (ret)
        goto out;
    // Without a ring the table has no valid entry.
    if (rx_rings.data == 0) {
        ret = -EINVAL;
        goto out;
    }
    // The default deals the rings out in turn: 8 entries over 3 rings become 0, 1, 2, 0, 1, 2, 0,
    // 1. The modulo depends on the test for zero rings above.
    if (user_size == 0) {
        for (u32 i = 0; i < dev_size; i++)
            indir[i] = (u32)(i % rx_rings.data);
    } else {
        if (copy_from_user(indir, useraddr + sizeof(struct ethtool_rxfh_indir),
                           dev_size * sizeof(u32))) {
            ret = -EFAULT;
            goto out;
        }
        for (u32 i = 0; i < dev_size; i++) {
            // Rings are numbered from 0, so with 4 rings the entries 0 to 3 are valid and 4 is
            // refused.
            if (indir[i] >= rx_rings.data) {
                ret = -EINVAL;
                goto out;
            }
        }
    }
    ret = ops->set_rxfh_indir(dev, indir);
out:
    kfree(indir);
    return ret;
}

// Reports four feature masks cut into 32-bit blocks, the lowest bits first. Bit 32, "rx-checksum",
// therefore appears as bit 0 of block 1.
int ethtool_get_features(struct net_device *dev, uptr useraddr)
{
    struct ethtool_get_features_block features[FEATURE_BLOCKS];
    for (int i = 0; i < FEATURE_BLOCKS; i++) {
        features[i].available = (u32)(dev->hw_features >> (32 * i));
        features[i].requested = (u32)(dev->wanted_features >> (32 * i));
        features[i].active = (u32)(dev->features >> (32 * i));
        features[i].never_changed = (u32)(NEVER_CHANGEABLE >> (32 * i));
    }
    u32 copy_size;
    if (copy_from_user(&copy_size, useraddr + __builtin_offsetof(struct ethtool_gfeatures, size),
                       sizeof(copy_size)))
        return -EFAULT;
    // A caller with room for fewer blocks gets just those, and one that claims more gets no more
    // than exist.
    if (copy_size > FEATURE_BLOCKS)
        copy_size = FEATURE_BLOCKS;
    // The size sent back is the kernel's block count and not the number copied, so a caller that
    // passed 0 or 1 can see that there are more.
    struct ethtool_gfeatures cmd = { ETHTOOL_GFEATURES, FEATURE_BLOCKS };
    return copy_out(useraddr, cmd, features, copy_size * sizeof(features[0]));
}

// Changes the features selected by the valid mask and leaves the others alone. A non-negative
// result is a set of flags: ETHTOOL_F_UNSUPPORTED for selected features the device cannot switch,
// ETHTOOL_F_WISH for ones whose state differs from the request.
int ethtool_set_features(struct net_device *dev, uptr useraddr)
{
    struct ethtool_sfeatures cmd;
    if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
        return -EFAULT;
    // Exactly the kernel's block count is required, which also makes the fixed-size copy below
    // match what the caller provided.
    if (cmd.size != FEATURE_BLOCKS)
        return -EINVAL;
    struct ethtool_set_features_block features[FEATURE_BLOCKS];
    if (copy_from_user(features, useraddr + sizeof(cmd), sizeof(features)))
        return -EFAULT;
    netdev_features_t valid = 0, wanted = 0;
    for (int i = 0; i < FEATURE_BLOCKS; i++) {
        // The cast comes before the shift: a 32-bit value shifted by 32 for block 1 would be
        // undefined.
        valid |= (netdev_features_t)features[i].valid << (32 * i);
        wanted |= (netdev_features_t)features[i].requested << (32 * i);
    }
    if (valid & ~ALL_FEATURES)
        return -EINVAL;
    if (valid & NEVER_CHANGEABLE)
        return -EINVAL;
    int ret = 0;
    // Features that are real but not switchable on this device are dropped from the request and
    // flagged; the remaining ones are still applied.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= ETHTOOL_F_UNSUPPORTED;
    }
    // Clear, then set: selected bits take the requested value, and requested bits outside the
    // valid mask have no effect.
    dev->wanted_features &= ~valid;
    dev->wanted_features |= wanted & valid;
    __netdev_update_features(dev);
    // Compared after the update, which settles what is really active: a feature can be wanted and
    // still be off, for instance because another one that it depends on is off.
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= ETHTOOL_F_WISH;
    return ret;
}

int ethtool_set_one_feature(struct net_device *dev, uptr useraddr, u32 ethcmd)
{
    u32 value;
    if (int err = read_value(useraddr, value); err)
        return err;
    // Reduced to what the device can switch, so a group is changed in part if only some of its
    // bits are switchable. Only an empty remainder is an error.
    netdev_features_t mask = ethtool_get_feature_mask(ethcmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (value)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    // Changing wanted_features alone has no effect on the device; this call works out the active
    // set from it.
    __netdev_update_features(dev);
    return 0;
}

// The legacy flag word and the feature bits behind it.
constexpr struct {
    u32 flag;
    netdev_features_t feature;
} legacy_flags[] = {
    { ETH_FLAG_TXVLAN, NETIF_F_HW_VLAN_CTAG_TX },
    { ETH_FLAG_RXVLAN, NETIF_F_HW_VLAN_CTAG_RX },
    { ETH_FLAG_LRO, NETIF_F_LRO },
    { ETH_FLAG_NTUPLE, NETIF_F_NTUPLE },
    { ETH_FLAG_RXHASH, NETIF_F_RXHASH },
};

// Translates active features into the old flag word. Features without an entry in the table do not
// show up in it.
u32 flags_from_features(netdev_features_t features)
{
    u32 flags = 0;
    for (const auto &f : legacy_flags)
        if (features & f.feature)
            flags |= f.flag;
    return flags;
}

// The word gives the complete wanted state of the legacy flags and not a change to it: a flag left
// out is switched off. It is compared with the active features, so flags that already have the
// right state need no support from the device.
int ethtool_set_flags(struct net_device *dev, u32 data)
{
    u32 known = 0;
    netdev_features_t features = 0, mask = 0;
    for (const auto &f : legacy_flags) {
        known |= f.flag;
        mask |= f.feature;
        if (data & f.flag)
            features |= f.feature;
    }
    if (data & ~known)
        return -EINVAL;
    netdev_features_t changed = (features ^ dev->features) & mask;
    // Either all changes are possible or none is made. If LRO can be switched but ntuple cannot,
    // toggling both gives -EINVAL, and toggling ntuple alone gives -EOPNOTSUPP.
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    // Only the differing bits are touched, so a wish recorded earlier for another feature
    // survives.
    dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
    __netdev_update_features(dev);
    return 0;
}

// Fetches a dump in two driver calls: get_dump_flag tells its full length, then get_dump_data
// fills a buffer of that length. The caller receives the smaller of that and its own length.
int ethtool_get_dump_data(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_dump_data || !ops->get_dump_flag)
        return -EOPNOTSUPP;
    struct ethtool_dump dump;
    if (copy_from_user(&dump, useraddr, sizeof(dump)))
        return -EFAULT;
    struct ethtool_dump tmp{};
    tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
    if (int ret = ops->get_dump_flag(dev, &tmp); ret)
        return ret;
    u32 dev_len = tmp.len;
    u32 len = dev_len < dump.len ? dev_len : dump.len;
    // Nothing to copy, be it for want of a dump or of room, is reported as -EFAULT and not as an
    // empty success.
    if (!len)
        return -EFAULT;
    dump.len = len;
    // Sized by the driver's length and not by the shortened one: for an 8192-byte dump and a
    // caller with 4096 bytes, the driver may still write all 8192, and the first 4096 go out.
    u8 *data = (u8 *)vzalloc(dev_len);
    if (!data)
        return -ENOMEM;
    int ret = ops->get_dump_data(dev, &dump, data);
    if (ret)
        goto out;
    // The driver may answer with its full length: only len bytes go out.
    WARN_ON(dump.len != len && dump.len != dev_len);
    dump.len = len;
    ret = copy_out(useraddr, dump, data, len);
out:
    vfree(data);
    return ret;
}

int ethtool_get_ts_info(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_ts_info info{};
    info.cmd = ETHTOOL_GET_TS_INFO;
    // No PHY device has a driver in this kernel: phydev is never set.
    int err = 0;
    if (ops->get_ts_info) {
        err = ops->get_ts_info(dev, &info);
    } else {
        // What a driver without the operation is credited with: software stamps on receive and
        // none on transmit. An index of -1 means that there is no hardware clock.
        info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        info.phc_index = -1;
    }
    if (err)
        return err;
    return copy_out(useraddr, info);
}

// Makes a port's light blink so that someone can find it. The driver's answer to ETHTOOL_ID_ACTIVE
// selects the way: 0 when it blinks by itself, and a positive number of on and off cycles per
// second when this code has to toggle. It enters and leaves with rtnl_lock held but sleeps without
// it.
int ethtool_phys_id(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_phys_id)
        return -EOPNOTSUPP;
    // The lock alone cannot keep two of these apart, as it is released during the blinking; the
    // flag spans that time. It is read and written only under the lock.
    if (ethtool_phys_id_busy)
        return -EBUSY;
    // A value of 0 means no time limit in both branches below; the blinking then lasts until a
    // signal arrives or, when toggling, the driver fails.
    u32 seconds;
    if (int err = read_value(useraddr, seconds); err)
        return err;
    int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;

    // The blinking runs without the lock; the reference keeps the device.
    ethtool_phys_id_busy = true;
    dev_hold(dev);
    rtnl_unlock();
    if (rc == 0) {
        // The driver blinks by itself. A long period would overflow the
        // jiffies count: past what a sleep can take it means no limit.
        long timeout = MAX_SCHEDULE_TIMEOUT;
        if (seconds && seconds < (u32)(MAX_SCHEDULE_TIMEOUT / HZ))
            timeout = (long)seconds * HZ;
        schedule_timeout_interruptible(timeout);
    } else {
        // rc is the driver's answer to each toggle from here on: the steps
        // per second come from its first one.
        const int steps = 2 * rc;
        // With HZ 250 and an answer of 2 there are 4 steps a second, 62 jiffies apart. An answer
        // of 200 would give 250 / 400 = 0, hence the minimum of one jiffy.
        long interval = HZ / steps;
        if (interval < 1)
            interval = 1;
        // One pass lasts about a second. Zero is tested before the decrement, so an unlimited run
        // does not wrap the counter, and 3 seconds give three passes.
        do {
            // The step count is even, so a pass starts with on and ends with off: for 4 steps, on,
            // off, on, off.
            for (int i = steps; i > 0; i--) {
                // Held just for the driver call, so other network configuration can go on between
                // toggles.
                rtnl_lock();
                rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
                rtnl_unlock();
                if (rc)
                    break;
                schedule_timeout_interruptible(interval);
                // Leaves the pass early; the outer condition sees the same pending signal and ends
                // the loop. Being interrupted is not an error, so the result stays 0.
                if (signal_pending_flag(current))
                    break;
            }
        } while (!rc && !signal_pending_flag(current) && (seconds == 0 || --seconds > 0));
    }
    // The caller expects the lock to be held on return, and the flag must be cleared under it.
    rtnl_lock();
    // Gives back only the reference taken above. The one that dev_ethtool holds covers the last
    // driver call below.
    dev_put(dev);
    ethtool_phys_id_busy = false;
    ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

int ethtool_flash_device(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->flash_device)
        return -EOPNOTSUPP;
    struct ethtool_flash efl;
    if (copy_from_user(&efl, useraddr, sizeof(efl)))
        return -EFAULT;
    // The name comes from user memory and may lack a terminator. Setting the last byte bounds it
    // for a driver that treats it as a string.
    efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
    return ops->flash_device(dev, &efl);
}

int ethtool_reset(struct net_device *dev, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->reset)
        return -EOPNOTSUPP;
    struct ethtool_value reset;
    if (copy_from_user(&reset, useraddr, sizeof(reset)))
        return -EFAULT;
    // The driver gets a pointer to the word of requested parts and may change it; on success the
    // word goes back as it left it.
    if (int ret = ops->reset(dev, &reset.data); ret)
        return ret;
    return copy_out(useraddr, reset);
}

// One command; the device's ops are known non-null.
int ethtool_run(struct net_device *dev, u32 ethcmd, uptr useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    switch (ethcmd) {
    case ETHTOOL_GSET:
        // __ethtool_get_settings stands in for a driver operation and reports a missing one
        // itself.
        return get_fixed(dev, useraddr, ethcmd, __ethtool_get_settings);
    case ETHTOOL_SSET:
        return pass_fixed(dev, useraddr, ops->set_settings);
    case ETHTOOL_GDRVINFO:
        return ethtool_get_drvinfo(dev, useraddr);
    case ETHTOOL_GREGS:
        return ethtool_get_regs(dev, useraddr);
    case ETHTOOL_GWOL:
        return get_fixed(dev, useraddr, ethcmd, ops->get_wol);
    case ETHTOOL_SWOL:
        return pass_fixed(dev, useraddr, ops->set_wol);
    case ETHTOOL_GMSGLVL:
        return get_value(dev, useraddr, ethcmd, ops->get_msglevel);
    case ETHTOOL_SMSGLVL:
        return set_value(dev, useraddr, ops->set_msglevel);
    case ETHTOOL_NWAY_RST:
        if (!ops->nway_reset)
            return -EOPNOTSUPP;
        // Takes no argument from the caller, so the user structure is not looked at beyond the
        // command word.
        return ops->nway_reset(dev);
    case ETHTOOL_GLINK:
        if (!ops->get_link)
            return -EOPNOTSUPP;
        // A device that is not running has no link, whatever the driver says.
        return get_value(useraddr, ethcmd, netif_running(dev) && ops->get_link(dev));
    case ETHTOOL_GEEPROM:
        return ethtool_get_eeprom(dev, useraddr);
    case ETHTOOL_SEEPROM:
        return ethtool_set_eeprom(dev, useraddr);
    case ETHTOOL_GCOALESCE:
        return get_fixed(dev, useraddr, ethcmd, ops->get_coalesce);
    case ETHTOOL_SCOALESCE:
        return pass_fixed(dev, useraddr, ops->set_coalesce);
    case ETHTOOL_GRINGPARAM:
        return get_fixed(dev, useraddr, ethcmd, ops->get_ringparam);
    case ETHTOOL_SRINGPARAM:
        return pass_fixed(dev, useraddr, ops->set_ringparam);
    case ETHTOOL_GPAUSEPARAM:
        return get_fixed(dev, useraddr, ethcmd, ops->get_pauseparam);
    case ETHTOOL_SPAUSEPARAM:
        return pass_fixed(dev, useraddr, ops->set_pauseparam);
    case ETHTOOL_TEST:
        return get_u64_set<struct ethtool_test>(dev, useraddr, ETH_SS_TEST, &ethtool_test::len,
                                                ops->self_test);
    case ETHTOOL_GSTRINGS:
        return ethtool_get_strings(dev, useraddr);
    case ETHTOOL_PHYS_ID:
        return ethtool_phys_id(dev, useraddr);
    case ETHTOOL_GSTATS:
        return get_u64_set<struct ethtool_stats>(dev, useraddr, ETH_SS_STATS,
                                                 &ethtool_stats::n_stats, ops->get_ethtool_stats);
    case ETHTOOL_GPERMADDR:
        return ethtool_get_perm_addr(dev, useraddr);
    case ETHTOOL_GFLAGS:
        // Built from the active features, the same set ethtool_set_flags compares with, so writing
        // back the word just read changes nothing.
        return get_value(useraddr, ethcmd, flags_from_features(dev->features));
    case ETHTOOL_SFLAGS:
        return set_value(dev, useraddr, ethtool_set_flags);
    case ETHTOOL_GPFLAGS:
        return get_value(dev, useraddr, ethcmd, ops->get_priv_flags);
    case ETHTOOL_SPFLAGS:
        return set_value(dev, useraddr, ops->set_priv_flags);
    case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE: case ETHTOOL_GRXCLSRLALL:
        return ethtool_get_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_SRXFH: case ETHTOOL_SRXCLSRLDEL: case ETHTOOL_SRXCLSRLINS:
        return ethtool_set_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_FLASHDEV:
        return ethtool_flash_device(dev, useraddr);
    case ETHTOOL_RESET:
        return ethtool_reset(dev, useraddr);
    case ETHTOOL_GSSET_INFO:
        return ethtool_get_sset_info(dev, useraddr);
    case ETHTOOL_GRXFHINDIR:
        return ethtool_get_rxfh_indir(dev, useraddr);
    case ETHTOOL_SRXFHINDIR:
        return ethtool_set_rxfh_indir(dev, useraddr);
    case ETHTOOL_GFEATURES:
        return ethtool_get_features(dev, useraddr);
    case ETHTOOL_SFEATURES:
        return ethtool_set_features(dev, useraddr);
    case ETHTOOL_GTXCSUM: case ETHTOOL_GRXCSUM: case ETHTOOL_GSG: case ETHTOOL_GTSO:
    case ETHTOOL_GUFO: case ETHTOOL_GGSO: case ETHTOOL_GGRO:
        // Reduced to 0 or 1, because a feature bit can lie above the 32 bits that the value has
        // room for: "rx-checksum" is bit 32 and would be cut off.
        return get_value(useraddr, ethcmd, !!(dev->features & ethtool_get_feature_mask(ethcmd)));
    case ETHTOOL_STXCSUM: case ETHTOOL_SRXCSUM: case ETHTOOL_SSG: case ETHTOOL_STSO:
    case ETHTOOL_SUFO: case ETHTOOL_SGSO: case ETHTOOL_SGRO:
        return ethtool_set_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_GCHANNELS:
        return get_fixed(dev, useraddr, ethcmd, ops->get_channels);
    case ETHTOOL_SCHANNELS:
        return pass_fixed(dev, useraddr, ops->set_channels);
    case ETHTOOL_SET_DUMP:
        return pass_fixed(dev, useraddr, ops->set_dump);
    case ETHTOOL_GET_DUMP_FLAG:
        // The structure goes both ways for this command and for ETHTOOL_GMODULEINFO: the driver
        // sees the caller's fields and its answer is copied back.
        return pass_fixed(dev, useraddr, ops->get_dump_flag, true);
    case ETHTOOL_GET_DUMP_DATA:
        return ethtool_get_dump_data(dev, useraddr);
    case ETHTOOL_GET_TS_INFO:
        return ethtool_get_ts_info(dev, useraddr);
    case ETHTOOL_GMODULEINFO:
        return pass_fixed(dev, useraddr, ops->get_module_info, true);
    case ETHTOOL_GMODULEEEPROM:
        return ethtool_get_module_eeprom(dev, useraddr);
    case ETHTOOL_GEEE:
        return get_fixed(dev, useraddr, ethcmd, ops->get_eee);
    case ETHTOOL_SEEE:
        return pass_fixed(dev, useraddr, ops->set_eee);
    default:
        return -EOPNOTSUPP;
    }
}

} // namespace

extern "C" {

// The index is the feature's bit number: "netns-local" is entry 13 and feature bit 13. User space
// matches names to the bits of the feature blocks by position, so the order must follow the bit
// numbering, and a new feature needs its name at its own index.
const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic",
    "tx-checksum-ipv6", "highdma", "tx-scatter-gather-fraglist", "tx-vlan-hw-insert",
    "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged", "tx-generic-segmentation",
    "tx-lockless", "netns-local", "rx-gro", "rx-lro",
    "tx-tcp-segmentation", "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation",
    "tx-tcp6-segmentation", "tx-fcoe-segmentation", "tx-gre-segmentation",
    "tx-ipip-segmentation", "tx-sit-segmentation", "tx-udp_tnl-segmentation",
    "tx-mpls-segmentation", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu",
    "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback",
    "rx-fcs", "rx-all", "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter", "l2-fwd-offload",
};

// A ready-made get_link for drivers that keep the carrier state current; it reads that state and
// does not touch the hardware.
u32 ethtool_op_get_link(struct net_device *dev)
{
    return netif_carrier_ok(dev) ? 1 : 0;
}
EXPORT_SYMBOL(ethtool_op_get_link);

// A ready-made get_ts_info for drivers that stamp outgoing packets in software. It differs from
// the fallback in ethtool_get_ts_info by adding the transmit flag.
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
    (void)dev;
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                            SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}
EXPORT_SYMBOL(ethtool_op_get_ts_info);

// Exported so that kernel code can ask for a device's link settings without an ioctl. The caller
// must hold rtnl_lock.
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_settings)
        return -EOPNOTSUPP;
    // Cleared here although get_fixed passes a zeroed structure, since other callers may not; a
    // driver then has to fill only the fields it knows.
    memset(cmd, 0, sizeof(*cmd));
    cmd->cmd = ETHTOOL_GSET;
    return dev->ethtool_ops->get_settings(dev, cmd);
}
EXPORT_SYMBOL(__ethtool_get_settings);

// The entry point for the ioctl. It finds the device by name, checks the caller's right to the
// command, and brackets the command with the driver's begin and complete. Afterwards it announces
// a change of features, whichever command caused it.
int dev_ethtool(struct net *net, struct ifreq *ifr)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    uptr useraddr((unsigned long)ifr->ifr_data);
    u32 ethcmd;
    // Only the command word is read at first, since the size of the structure behind the pointer
    // depends on it. Handlers that take input copy their whole structure from the same address.
    if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    // The capability is checked in the user namespace that owns this network namespace, so its
    // administrator can configure the devices in it without rights over the whole system.
    if (!ethtool_cmd_open(ethcmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;

    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (ops->begin) {
        // If begin fails, neither the command nor complete runs. Once it has succeeded, complete
        // follows whatever the command returned.
        if (int rc = ops->begin(dev); rc < 0)
            return rc;
    }
    // The identify command drops rtnl_lock while it blinks, and the device
    // may be unregistered meanwhile: this reference keeps it for the
    // command's last driver calls and the checks after it.
    dev_hold(dev);
    netdev_features_t old_features = dev->features;
    int rc = ethtool_run(dev, ethcmd, useraddr);
    if (ops->complete)
        ops->complete(dev);
    // Compared once here, so the commands that change features need no announcement of their own.
    if (old_features != dev->features)
        netdev_features_change(dev);
    // Must stay the last use of the device: the reference may be the one that kept it through an
    // identify command.
    dev_put(dev);
    return rc;
}

} // extern "C"
