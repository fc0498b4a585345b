// Wireless extensions: the 0x8B00-0x8BFF requests checked against the
// description tables and handed to the driver's handlers through a kernel
// buffer; changes turned into events (RTM_NEWLINK with IFLA_WIRELESS) built
// in any context and sent later from a work item.
#include <tovra/iw_handler.h>
#include "wext.h"
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_link.h>
#include <uapi/tovra/rtnetlink.h>

extern "C" {

// Every row leaves the second field of the description at zero; the other arguments fill the
// header type, token size, token minimum, token maximum and flags in that order.
#define ROW(h, size, min, max, fl) { h, 0, size, min, max, fl }
// For rows whose data sits behind a user pointer: size is the bytes per token, and min and max
// bound the token count, not the byte count.
#define P(size, min, max, fl) ROW(IW_HEADER_TYPE_POINT, size, min, max, fl)

// A const object at namespace scope has internal linkage in C++, even inside an extern "C" block,
// so the extern declaration before the definition is what makes the table visible to other units.
extern const struct iw_ioctl_description standard_ioctl[];
// Indexed by the request's distance from SIOCIWFIRST. Even entries describe sets and odd ones
// gets. Non-pointer rows need only the header type and flags. For pointer rows, max times size
// gives the kernel buffer, so row 0x34 allows 40 to 104 bytes. A limit lower than what a handler
// writes would let it run past that buffer.
const struct iw_ioctl_description standard_ioctl[] = {
    [0x00] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x01] = ROW(IW_HEADER_TYPE_CHAR, 0, 0, 0, IW_DESCR_FLAG_DUMP),
    [0x02] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, IW_DESCR_FLAG_EVENT),
    [0x03] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, IW_DESCR_FLAG_DUMP),
    [0x04] = ROW(IW_HEADER_TYPE_FREQ, 0, 0, 0, IW_DESCR_FLAG_EVENT),
    [0x05] = ROW(IW_HEADER_TYPE_FREQ, 0, 0, 0, IW_DESCR_FLAG_DUMP),
    [0x06] = ROW(IW_HEADER_TYPE_UINT, 0, 0, 0, IW_DESCR_FLAG_EVENT),
    [0x07] = ROW(IW_HEADER_TYPE_UINT, 0, 0, 0, IW_DESCR_FLAG_DUMP),
    [0x08] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x09] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x0A] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x0B] = P(1, 0, 568, IW_DESCR_FLAG_DUMP),
    [0x0C] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x0D] = P(sizeof(struct iw_priv_args), 0, 16, IW_DESCR_FLAG_NOMAX),
    [0x0E] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x0F] = P(1, 0, sizeof(struct iw_statistics), IW_DESCR_FLAG_DUMP),
    [0x10] = P(sizeof(struct sockaddr), 0, IW_MAX_SPY, 0),
    [0x11] = P(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, IW_MAX_SPY, 0),
    [0x12] = P(sizeof(struct iw_thrspy), 1, 1, 0),
    [0x13] = P(sizeof(struct iw_thrspy), 1, 1, 0),
    [0x14] = ROW(IW_HEADER_TYPE_ADDR, 0, 0, 0, 0),
    [0x15] = ROW(IW_HEADER_TYPE_ADDR, 0, 0, 0, IW_DESCR_FLAG_DUMP),
    [0x16] = P(1, 20, 20, 0),
    [0x17] = P(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, 64, IW_DESCR_FLAG_NOMAX),
    [0x18] = P(1, 0, 316, 0),
    [0x19] = P(1, 0, 4096, IW_DESCR_FLAG_NOMAX),
    [0x1A] = P(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_EVENT),
    [0x1B] = P(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_DUMP),
    [0x1C] = P(1, 0, IW_ESSID_MAX_SIZE, 0),
    [0x1D] = P(1, 0, IW_ESSID_MAX_SIZE, 0),
    [0x1E] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x1F] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x20] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x21] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x22] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x23] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x24] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x25] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x26] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x27] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x28] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x29] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x2A] = P(1, 0, IW_ENCODING_TOKEN_MAX, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT),
    [0x2B] = P(1, 0, IW_ENCODING_TOKEN_MAX, IW_DESCR_FLAG_DUMP | IW_DESCR_FLAG_RESTRICT),
    [0x2C] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x2D] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x2E] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x2F] = ROW(IW_HEADER_TYPE_NULL, 0, 0, 0, 0),
    [0x30] = P(1, 0, IW_GENERIC_IE_MAX, 0),
    [0x31] = P(1, 0, IW_GENERIC_IE_MAX, 0),
    [0x32] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x33] = ROW(IW_HEADER_TYPE_PARAM, 0, 0, 0, 0),
    [0x34] = P(1, 40, 104, 0),
    [0x35] = P(1, 40, 104, 0),
    [0x36] = P(1, 36, 36, 0),
};
// The last index is 0x36, which is 54, so there are 55 entries. Code that bounds an index uses the
// array size, so a new row at the end changes which requests are accepted.
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == 55);

extern const struct iw_ioctl_description standard_event[];
// The same layout for events that are not requests, indexed from the first event number. Only
// wireless_send_event reads it, to check the payload length and to choose the size of the fixed
// part.
const struct iw_ioctl_description standard_event[] = {
    [0x0] = ROW(IW_HEADER_TYPE_ADDR, 0, 0, 0, 0),
    [0x1] = ROW(IW_HEADER_TYPE_QUAL, 0, 0, 0, 0),
    [0x2] = P(1, 0, IW_CUSTOM_MAX, 0),
    [0x3] = ROW(IW_HEADER_TYPE_ADDR, 0, 0, 0, 0),
    [0x4] = ROW(IW_HEADER_TYPE_ADDR, 0, 0, 0, 0),
    [0x5] = P(1, 0, IW_GENERIC_IE_MAX, 0),
    [0x6] = P(1, 0, 28, 0),
    [0x7] = P(1, 0, IW_GENERIC_IE_MAX, 0),
    [0x8] = P(1, 0, IW_GENERIC_IE_MAX, 0),
    [0x9] = P(1, 0, 24, 0),
};
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == 10);
#undef P
#undef ROW

// Bytes of an event's fixed part by header type, length and number included.
extern const int event_type_size[];
// Indexed by header type. Zeros fill the numbers that no header type uses; every type named in the
// two tables above has a nonzero entry. A pointer event counts 4 bytes here, for length and flags,
// and its payload is added separately.
const int event_type_size[] = {
    IW_EV_LCP_LEN, 0, IW_EV_LCP_LEN + 16, 0, IW_EV_LCP_LEN + 4, IW_EV_LCP_LEN + 8,
    IW_EV_LCP_LEN + 16, 0, IW_EV_LCP_LEN + 4, IW_EV_LCP_LEN + 8, IW_EV_LCP_LEN + 4,
};

extern const int iw_priv_type_size[];
// Bytes per element for each of the eight values that the type bits of a private argument word can
// take. A zero makes the computed payload size zero, whatever the element count.
const int iw_priv_type_size[] = { 0, 1, 1, 0, 4, 8, 16, 0 };

// The handler table: the device's own, else the configuration layer's.
static const struct iw_handler_def *handler_table(struct net_device *dev)
{
    // The presence of a table decides, not its contents: a device table with an empty slot is not
    // completed from the configuration layer's table.
    if (dev->wireless_handlers)
        return dev->wireless_handlers;
    // The device may have no wireless configuration data, or may not be tied to a wiphy yet, so
    // both pointers are tested before use.
    if (dev->ieee80211_ptr && dev->ieee80211_ptr->wiphy)
        return dev->ieee80211_ptr->wiphy->wext;
    return nullptr;
}

struct iw_statistics *get_wireless_stats(struct net_device *dev)
{
    // Unlike handler_table, this tests for the callback as well, so a driver table without a
    // statistics function still falls through to the configuration layer.
    if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
        return dev->wireless_handlers->get_wireless_stats(dev);
    if (dev->ieee80211_ptr && dev->ieee80211_ptr->wiphy && dev->ieee80211_ptr->wiphy->wext &&
        dev->ieee80211_ptr->wiphy->wext->get_wireless_stats)
        return dev->ieee80211_ptr->wiphy->wext->get_wireless_stats(dev);
    return nullptr;
}

// Runs through ioctl_standard_call like a driver handler. Row 0x0F of the request table gives
// extra room for exactly one iw_statistics.
static int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *info,
                                  union iwreq_data *wrqu, char *extra)
{
    struct iw_statistics *stats = get_wireless_stats(dev);
    if (!stats)
        return -EOPNOTSUPP;
    memcpy(extra, stats, sizeof(*stats));
    wrqu->data.length = sizeof(*stats);
    // The copy was made first, so this caller still sees which values were fresh. Clearing the
    // marks in the driver's own structure lets the next reader tell whether anything changed
    // since.
    if (wrqu->data.flags != 0)
        stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}

// Returns the driver's list of private requests. The length counts iw_priv_args entries, not
// bytes.
static int iw_handler_get_private(struct net_device *dev, struct iw_request_info *info,
                                  union iwreq_data *wrqu, char *extra)
{
    const struct iw_handler_def *def = dev->wireless_handlers;
    if (!def || def->num_private_args == 0 || !def->private_args)
        return -EOPNOTSUPP;
    // The buffer holds at least as many entries as the caller's length, because row 0x0D is marked
    // NOMAX. Once that length covers num_private_args, the memcpy below fits even when the driver
    // has more than the 16 entries of the table.
    if (wrqu->data.length < def->num_private_args) {
        wrqu->data.length = def->num_private_args;
        return -E2BIG;
    }
    wrqu->data.length = def->num_private_args;
    memcpy(extra, def->private_args, sizeof(struct iw_priv_args) * wrqu->data.length);
    return 0;
}

// The commit handler's result after a handler asked for it.
static int call_commit_handler(struct net_device *dev)
{
    const struct iw_handler_def *def = handler_table(dev);
    // Slot 0 is the commit request. A device that is down is not committed, and the result is 0,
    // so the set that asked for the commit still succeeds.
    if (netif_running(dev) && def && def->num_standard > 0 && def->standard[0])
        return def->standard[0](dev, nullptr, nullptr, nullptr);
    return 0;
}

// Carries one pointer request through a kernel buffer: check the length, copy in for a set, call
// the handler, copy out for a get, then announce the change. The handler sees only extra, never
// user memory.
static int ioctl_standard_iw_point(struct iw_point *iwp, unsigned int cmd,
                                   const struct iw_ioctl_description *descr, iw_handler handler,
                                   struct net_device *dev, struct iw_request_info *info)
{
    // For sets this maximum is enough because longer input is refused below. Gets may enlarge it.
    int user_length = 0, extra_size = descr->token_size * descr->max_tokens;
    int essid_compat = 0;

    // Old tools count the terminating NUL of ESSID and nickname.
    if (cmd == SIOCSIWESSID || cmd == SIOCGIWESSID || cmd == SIOCSIWNICKN ||
        cmd == SIOCGIWNICKN) {
        // One more than the maximum can only be a name of full length plus its NUL, so no look at
        // the bytes is needed.
        if (iwp->length == descr->max_tokens + 1) {
            essid_compat = 1;
        } else if (IW_IS_SET(cmd) && iwp->length != 0) {
            // A shorter name is fetched just to look at its last byte. A name of four letters
            // passed with length 5 ends in NUL, so the length becomes 4 for the handler; passed
            // with length 4 it stays as it is.
            char essid[IW_ESSID_MAX_SIZE + 1];
            unsigned int len = (unsigned int)iwp->length * descr->token_size;
            if (len > IW_ESSID_MAX_SIZE)
                return -EFAULT;
            if (copy_from_user(essid, user_ptr<void>((unsigned long)iwp->pointer), len))
                return -EFAULT;
            if (essid[iwp->length - 1] == '\0')
                essid_compat = 1;
        }
    }
    // From here to the handler's return the length excludes the NUL, so the limits below apply to
    // the name itself.
    iwp->length -= (u16)essid_compat;

    if (IW_IS_SET(cmd)) {
        if (!iwp->pointer && iwp->length != 0)
            return -EFAULT;
        if (iwp->length > descr->max_tokens)
            return -E2BIG;
        if (iwp->length < descr->min_tokens)
            return -EINVAL;
    } else {
        if (!iwp->pointer)
            return -EFAULT;
        // Kept because the length field is about to be overwritten, first with the table maximum
        // and then by the handler, while the result must still be compared with what the caller
        // can hold.
        user_length = iwp->length;
        // NOMAX requests may return more than the table states, so the buffer grows with the
        // caller's. A scan request with length 10000 gets 10000 bytes instead of 4096. The length
        // is 16 bits wide, which bounds the allocation.
        if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
            extra_size = user_length * descr->token_size;
    }

    // Zeroed, so bytes the handler leaves unwritten reach the caller as zeros and not as old
    // kernel memory.
    char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
    if (!extra)
        return -ENOMEM;
    int err = 0;
    if (IW_IS_SET(cmd) && iwp->length != 0) {
        if (copy_from_user(extra, user_ptr<void>((unsigned long)iwp->pointer),
                           (unsigned long)iwp->length * descr->token_size)) {
            err = -EFAULT;
            goto out;
        }
        if (cmd == SIOCSIWENCODEEXT) {
            // The key must lie inside what was copied.
            u16 key_len;
            memcpy(&key_len, extra + 38, sizeof(key_len));
            // The two bytes at offset 38 hold the key length and the key starts at 40. A 13-byte
            // key therefore needs a length of at least 53; otherwise a handler trusting key_len
            // would read beyond the user's data.
            if (iwp->length < 40 + key_len) {
                err = -EFAULT;
                goto out;
            }
        }
    }
    // Tells the handler how much room extra has, regardless of the caller's length. For NOMAX
    // requests the caller's own length stays, matching the buffer sized from it.
    if (IW_IS_GET(cmd) && !(descr->flags & IW_DESCR_FLAG_NOMAX))
        iwp->length = descr->max_tokens;

    err = handler(dev, info, (union iwreq_data *)iwp, extra);
    iwp->length += (u16)essid_compat;

    if (!err && IW_IS_GET(cmd)) {
        // The caller's buffer is too small for the answer. With room for 10 tokens and 16
        // returned, nothing is copied and the call fails.
        if (user_length < iwp->length) {
            err = -E2BIG;
            goto out;
        }
        // The driver's length may not exceed the buffer it was given.
        if ((int)iwp->length * descr->token_size > extra_size) {
            err = -E2BIG;
            goto out;
        }
        if (copy_to_user(user_ptr<void>((unsigned long)iwp->pointer), extra,
                         (unsigned long)iwp->length * descr->token_size)) {
            err = -EFAULT;
            goto out;
        }
    }

    // In the request table only sets carry the EVENT flag. A handler asking for a commit has
    // accepted the value, so that counts as success here.
    if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EIWCOMMIT)) {
        union iwreq_data *data = (union iwreq_data *)iwp;
        // Restricted requests carry key material. Listeners learn that it changed and see its
        // length and flags, but not the bytes.
        if (descr->flags & IW_DESCR_FLAG_RESTRICT)
            wireless_send_event(dev, cmd, data, nullptr);
        else
            wireless_send_event(dev, cmd, data, extra);
    }
out:
    kfree(extra);
    return err;
}

static int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
                               struct iw_request_info *info, iw_handler handler)
{
    // A request below SIOCIWFIRST wraps to a huge unsigned index, so this one comparison rejects
    // both ends.
    if (IW_IOCTL_IDX(cmd) >= sizeof(standard_ioctl) / sizeof(standard_ioctl[0]))
        return -EOPNOTSUPP;
    const struct iw_ioctl_description *descr = &standard_ioctl[IW_IOCTL_IDX(cmd)];
    int ret;
    if (descr->header_type != IW_HEADER_TYPE_POINT) {
        ret = handler(dev, info, &iwr->u, nullptr);
        if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
            wireless_send_event(dev, cmd, &iwr->u, nullptr);
    } else {
        ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
    }
    // EIWCOMMIT is a message between handler and core, not an error for the user, so the commit's
    // own result replaces it.
    if (ret == -EIWCOMMIT)
        ret = call_commit_handler(dev);
    return ret;
}

// The size of a private request's payload, or 0 when the request data
// itself carries it.
static int get_priv_size(__u16 args)
{
    // The low bits give the element count and the bits from 12 up the type. Three elements of type
    // 4 make 3 * 4 = 12 bytes.
    int num = args & IW_PRIV_SIZE_MASK;
    int type = (args & IW_PRIV_TYPE_MASK) >> 12;
    return num * iw_priv_type_size[type];
}

// Sizes a variable-length answer from the count the handler reported, capped at the declared one.
// If 16 four-byte elements are declared, a report of 3 copies 12 bytes and a report of 20 copies
// 64, so the copy cannot leave the buffer.
static int adjust_priv_size(__u16 args, struct iw_point *iwp)
{
    int num = iwp->length;
    int max = args & IW_PRIV_SIZE_MASK;
    int type = (args & IW_PRIV_TYPE_MASK) >> 12;
    if (max < num)
        num = max;
    return num * iw_priv_type_size[type];
}

static int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
                              struct iw_request_info *info, iw_handler handler)
{
    const struct iw_handler_def *def = handler_table(dev);
    // Stays null when the driver does not describe the request; the size is then 0 and the handler
    // works on the request structure itself.
    const struct iw_priv_args *descr = nullptr;
    for (int i = 0; def && def->private_args && i < def->num_private_args; i++) {
        if (cmd == def->private_args[i].cmd) {
            descr = &def->private_args[i];
            break;
        }
    }

    int extra_size = 0;
    if (descr) {
        if (IW_IS_SET(cmd)) {
            // An entry with an empty name describes a sub-request, whose number takes the first
            // four bytes of the request data. A fixed payload of 12 bytes still fits beside it in
            // the 16-byte union, while one of 16 bytes must go through the user pointer.
            int offset = descr->name[0] == '\0' ? sizeof(__u32) : 0;
            extra_size = get_priv_size(descr->set_args);
            if ((descr->set_args & IW_PRIV_SIZE_FIXED) &&
                extra_size + offset <= (int)sizeof(union iwreq_data))
                extra_size = 0;
        } else {
            extra_size = get_priv_size(descr->get_args);
            if ((descr->get_args & IW_PRIV_SIZE_FIXED) &&
                extra_size <= (int)sizeof(union iwreq_data))
                extra_size = 0;
        }
    }

    int ret;
    if (extra_size == 0) {
        // The data is inline, so both arguments point at the same union and there is nothing to
        // copy to or from user space here.
        ret = handler(dev, info, &iwr->u, (char *)&iwr->u);
    } else {
        struct iw_point *iwp = &iwr->u.data;
        if (IW_IS_SET(cmd)) {
            if (!iwp->pointer && iwp->length != 0)
                return -EFAULT;
            // The caller's count may not exceed the declared one, from which extra was sized.
            if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
                return -E2BIG;
        } else if (!iwp->pointer) {
            return -EFAULT;
        }
        char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
        if (!extra)
            return -ENOMEM;
        if (IW_IS_SET(cmd) && iwp->length != 0 &&
            copy_from_user(extra, user_ptr<void>((unsigned long)iwp->pointer),
                           (unsigned long)extra_size)) {
            kfree(extra);
            return -EFAULT;
        }
        ret = handler(dev, info, &iwr->u, extra);
        if (!ret && IW_IS_GET(cmd)) {
            // A fixed-size answer is copied whole and the reported length is ignored; a variable
            // one follows the handler's count.
            int n = (descr->get_args & IW_PRIV_SIZE_FIXED) ? extra_size
                                                           : adjust_priv_size(descr->get_args, iwp);
            if (copy_to_user(user_ptr<void>((unsigned long)iwp->pointer), extra,
                             (unsigned long)n))
                ret = -EFAULT;
        }
        kfree(extra);
    }
    if (ret == -EIWCOMMIT)
        ret = call_commit_handler(dev);
    return ret;
}

// Runs under the rtnl lock taken by wext_handle_ioctl, which keeps the device found by name from
// going away while its handlers run.
static int wireless_process_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd,
                                  struct iw_request_info *info)
{
    struct net_device *dev = __dev_get_by_name(net, iwr->ifr_ifrn.ifrn_name);
    if (!dev)
        return -ENODEV;
    // Statistics come from the driver's table whatever else it offers.
    if (cmd == SIOCGIWSTATS)
        return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_iwstats);
    if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
        return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_private);
    // Placed after the two queries above, so statistics and the private list can be read even
    // while the device is detached. Everything that goes on to a driver's own handler needs it
    // present.
    if (!netif_device_present(dev))
        return -ENODEV;

    const struct iw_handler_def *def = handler_table(dev);
    iw_handler handler = nullptr;
    if (def) {
        unsigned int idx = cmd - SIOCIWFIRST;
        // An empty slot inside the standard range leaves handler null and does not try the private
        // table. For requests below SIOCIWFIRSTPRIV the subtraction in the second test wraps to a
        // large value and fails.
        if (idx < def->num_standard)
            handler = def->standard[idx];
        else if (cmd - SIOCIWFIRSTPRIV < def->num_private && def->private_)
            handler = def->private_[cmd - SIOCIWFIRSTPRIV];
    }
    if (!handler) {
        // Drivers without a handler for the request get it raw. The cast is valid because
        // wext_handle_ioctl asserts that both structures have the same size.
        if (dev->netdev_ops->ndo_do_ioctl)
            return dev->netdev_ops->ndo_do_ioctl(dev, (struct ifreq *)iwr, (int)cmd);
        return -EOPNOTSUPP;
    }
    if (cmd < SIOCIWFIRSTPRIV)
        return ioctl_standard_call(dev, iwr, cmd, info, handler);
    return ioctl_private_call(dev, iwr, cmd, info, handler);
}

int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, user_ptr<void> arg)
{
    static_assert(sizeof(struct iwreq) == sizeof(struct ifreq));
    struct iw_request_info info = { (__u16)cmd, 0 };
    auto *iwr = (struct iwreq *)ifr;

    // Reading the encoding settings returns keys, so those two gets need the same privilege as a
    // set.
    if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) &&
        !capable(CAP_NET_ADMIN))
        return -EPERM;
    // Must come before rtnl_lock: this may load a module, and a driver registering its device
    // during loading takes that lock itself.
    dev_load(net, iwr->ifr_ifrn.ifrn_name);
    rtnl_lock();
    int ret = wireless_process_ioctl(net, iwr, cmd, &info);
    rtnl_unlock();
    // The request is a kernel copy, so lengths and inline values that the handler changed reach
    // the caller only through this copy. Failed requests and sets leave the user's structure
    // untouched.
    if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(struct iwreq)))
        return -EFAULT;
    return ret;
}

// ---- events ----

static void wireless_nlevent_process(struct work_struct *work)
{
    rtnl_lock();
    struct net *net;
    for_each_net(net) {
        struct sk_buff *skb;
        // Empties each queue and does not count events per run, so one run delivers whatever
        // several senders have queued.
        while ((skb = skb_dequeue(&net->wext_nlevents)))
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
    }
    rtnl_unlock();
}

// One work item serves all namespaces, which is why its function walks every one of them.
DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

static int wext_pernet_init(struct net *net)
{
    skb_queue_head_init(&net->wext_nlevents);
    return 0;
}

// Events still waiting when a namespace goes away are freed undelivered.
static void wext_pernet_exit(struct net *net)
{
    skb_queue_purge(&net->wext_nlevents);
}

struct pernet_operations wext_pernet_ops = {
    .init = wext_pernet_init,
    .exit = wext_pernet_exit,
};

static int __init wireless_nlevent_init(void)
{
    // Registration runs the init function for namespaces that already exist as well as for later
    // ones, so each has a queue before an event is added to it.
    return register_pernet_subsys(&wext_pernet_ops);
}

// The link message head: interface header and name; null when it does not fit.
static struct nlmsghdr *rtnetlink_ifinfo_prep(struct net_device *dev, struct sk_buff *skb)
{
    // Port and sequence number are zero because this is a notification and answers no request.
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(struct ifinfomsg), 0);
    if (!nlh)
        return nullptr;
    auto *r = (struct ifinfomsg *)nlmsg_data(nlh);
    r->ifi_family = AF_UNSPEC;
    r->__ifi_pad = 0;
    r->ifi_type = dev->type;
    r->ifi_index = dev->ifindex;
    r->ifi_flags = dev_get_flags(dev);
    // No interface flag changed; the news is in the wireless attribute added by the caller.
    r->ifi_change = 0;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
        nlmsg_cancel(skb, nlh);
        return nullptr;
    }
    return nlh;
}

void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu,
                         const char *extra)
{
    const struct iw_ioctl_description *descr = nullptr;
    if (cmd == SIOCGIWSCAN && extra) {
        WARN_ONCE(1, "%s (WE) : Wireless Event (cmd=0x%04X) with a payload: dropped\n",
                  dev->name, cmd);
        // Only the payload is dropped, despite the wording of the warning. The event itself is
        // still sent, telling listeners that scan results are ready to be fetched.
        extra = nullptr;
    }
    if (cmd <= SIOCIWLAST) {
        unsigned int idx = IW_IOCTL_IDX(cmd);
        // Private requests also fall at or below SIOCIWLAST, but their index lies beyond the 55
        // rows, so they end in the unknown-event error below.
        if (idx < sizeof(standard_ioctl) / sizeof(standard_ioctl[0]))
            descr = &standard_ioctl[idx];
    } else {
        unsigned int idx = IW_EVENT_IDX(cmd);
        if (idx < sizeof(standard_event) / sizeof(standard_event[0]))
            descr = &standard_event[idx];
    }
    if (!descr) {
        netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
        return;
    }

    int extra_len = 0;
    if (descr->header_type == IW_HEADER_TYPE_POINT) {
        if (wrqu->data.length > descr->max_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd,
                       wrqu->data.length);
            return;
        }
        if (wrqu->data.length < descr->min_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd,
                       wrqu->data.length);
            return;
        }
        // Without extra the event still reports the length and flags from wrqu but has no bytes
        // behind them; this is how restricted requests are announced.
        if (extra)
            extra_len = wrqu->data.length * descr->token_size;
    }
    int hdr_len = event_type_size[descr->header_type];
    // For an ESSID of four letters this is IW_EV_LCP_LEN + 4 for the fixed part plus 4 for the
    // name.
    int event_len = hdr_len + extra_len;

    // Callers may hold locks or run in interrupt context, so the allocation must not sleep. If it
    // fails the event is lost silently, since the function has no way to report it.
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
    if (!skb)
        return;
    struct nlmsghdr *nlh = rtnetlink_ifinfo_prep(dev, skb);
    if (!nlh) {
        WARN_ONCE(1, "wireless event: no room for the link header\n");
        kfree_skb(skb);
        return;
    }
    struct nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, event_len);
    if (!nla) {
        kfree_skb(skb);
        return;
    }
    auto *event = (struct iw_event *)nla_data(nla);
    // Reserved attribute space is not cleared, so any gap in the fixed part would otherwise carry
    // old memory to listeners. The payload needs no clearing, as it is overwritten in full.
    memset(event, 0, (size_t)hdr_len);
    event->len = (__u16)event_len;
    event->cmd = (__u16)cmd;
    if (descr->header_type == IW_HEADER_TYPE_POINT) {
        // The length and flags of the iw_point, never the user pointer.
        memcpy((char *)event + IW_EV_LCP_LEN, (char *)wrqu + 4, (size_t)(hdr_len - IW_EV_LCP_LEN));
        if (extra_len)
            memcpy((char *)event + hdr_len, extra, (size_t)extra_len);
    } else {
        memcpy((char *)event + IW_EV_LCP_LEN, wrqu, (size_t)(hdr_len - IW_EV_LCP_LEN));
    }
    nlmsg_end(skb, nlh);

    // The message is queued before the work is scheduled. If the work is already pending,
    // queue_work adds nothing, but the run to come finds this message too.
    skb_queue_tail(&dev_net(dev)->wext_nlevents, skb);
    queue_work(system_unbound_wq, &wireless_nlevent_work);
}
EXPORT_SYMBOL(wireless_send_event);

} // extern "C"

// The subsys level runs before ordinary device drivers are initialised, so the queues exist by the
// time a built-in driver can send an event.
subsys_initcall(wireless_nlevent_init);
