// Spy handlers for drivers: link quality per peer address, with a
// threshold event when a watched peer crosses the low or high mark.
#include <tovra/iw_handler.h>
#include <tovra/netdevice.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/export.h>

extern "C" {

static struct iw_spy_data *get_spydata(struct net_device *dev)
{
    if (dev->wireless_data && dev->wireless_data->spy_data)
        return dev->wireless_data->spy_data;
    return nullptr;
}

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info,
                       union iwreq_data *wrqu, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    // Readers in the receive path see no entry while the addresses change.
    spydata->spy_number = 0;
    smp_wmb();
    auto *address = (struct sockaddr *)extra;
    int n = wrqu->data.length > IW_MAX_SPY ? IW_MAX_SPY : wrqu->data.length;
    for (int i = 0; i < n; i++)
        memcpy(spydata->spy_address[i], address[i].sa_data, 6);
    memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
    smp_wmb();
    spydata->spy_number = n;
    return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info,
                       union iwreq_data *wrqu, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    auto *address = (struct sockaddr *)extra;
    int n = spydata->spy_number;
    wrqu->data.length = (u16)n;
    for (int i = 0; i < n; i++) {
        memcpy(address[i].sa_data, spydata->spy_address[i], 6);
        address[i].sa_family = 1;   // ARPHRD_ETHER
    }
    if (n > 0)
        memcpy(extra + sizeof(struct sockaddr) * n, spydata->spy_stat,
               sizeof(struct iw_quality) * n);
    for (int i = 0; i < n; i++)
        spydata->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info,
                          union iwreq_data *wrqu, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    auto *threshold = (struct iw_thrspy *)extra;
    spydata->spy_thr_low = threshold->low;
    spydata->spy_thr_high = threshold->high;
    memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
    return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info,
                          union iwreq_data *wrqu, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    auto *threshold = (struct iw_thrspy *)extra;
    threshold->low = spydata->spy_thr_low;
    threshold->high = spydata->spy_thr_high;
    return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

static void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata,
                                 unsigned char *address, struct iw_quality *wstats)
{
    union iwreq_data wrqu = {};
    wrqu.data.length = 1;
    wrqu.data.flags = 0;
    struct iw_thrspy threshold = {};
    memcpy(threshold.addr.sa_data, address, 6);
    threshold.addr.sa_family = 1;   // ARPHRD_ETHER
    threshold.qual = *wstats;
    threshold.low = spydata->spy_thr_low;
    threshold.high = spydata->spy_thr_high;
    wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (char *)&threshold);
}

void wireless_spy_update(struct net_device *dev, unsigned char *address,
                         struct iw_quality *wstats)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return;
    int n = spydata->spy_number;
    if (n <= 0)
        return;
    smp_rmb();
    if (n > IW_MAX_SPY)
        n = IW_MAX_SPY;
    int match = -1;
    for (int i = 0; i < n; i++) {
        if (!memcmp(address, spydata->spy_address[i], 6)) {
            spydata->spy_stat[i] = *wstats;
            match = i;
        }
    }
    if (match < 0)
        return;
    if (spydata->spy_thr_under[match]) {
        if (wstats->level > spydata->spy_thr_high.level) {
            spydata->spy_thr_under[match] = 0;
            iw_send_thrspy_event(dev, spydata, address, wstats);
        }
    } else if (wstats->level < spydata->spy_thr_low.level) {
        spydata->spy_thr_under[match] = 1;
        iw_send_thrspy_event(dev, spydata, address, wstats);
    }
}
EXPORT_SYMBOL(wireless_spy_update);

} // extern "C"
