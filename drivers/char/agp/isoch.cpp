// AGP 3.5 isochronous set-up: the bridge's isochronous bandwidth,
// transactions per period and request-queue slots divided among the AGP
// 3.0 display and multimedia masters, with a division of the request queue
// alone as the fall-back.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/list.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

namespace {

// Offsets from the AGP capability.
constexpr int AGPNISTAT = 0x0C;
constexpr int AGPNICMD = 0x20;
// Tested in the bridge's AGPSTAT before anything is allocated; without it agp_3_5_enable returns
// -ENODEV and writes no register.
constexpr u32 AGPSTAT_ISOCH = 1u << 17;
// A capability list longer than this loops: configuration space holds at
// most 48 capabilities of 4 bytes above the header.
constexpr int MAX_CAPS = 48;

} // namespace

// One AGP 3.0 master found by the scan. The entry owns a reference on dev, so whoever unlinks it
// must also drop that reference and free the entry, as free_list does.
struct agp_3_5_dev {
    struct list_head list;
    // Zero from kzalloc until check_master stores the offset. The sort and both ways of dividing
    // the queue address registers relative to it, so no entry may reach them unchecked.
    u8 capndx;
    // Filled in by the sort alone, as its key; the division reads the register again into
    // isoch_data.
    u32 maxbw;
    struct pci_dev *dev;
};

// The working figures of one master while the division is computed. The array runs in the order of
// the sorted list, so the last element is the master of largest bandwidth and takes whatever is
// left over.
struct isoch_data {
    u32 maxbw;
    u32 n;
    u32 y;
    u32 l;
    u32 rq;
    struct agp_3_5_dev *dev;
};

namespace {

// Before the first entry of strictly larger bandwidth: ascending, stable.
void agp_3_5_dev_list_insert(struct list_head *head, struct agp_3_5_dev *cur)
{
    // When no entry is larger the loop ends with pos at the head itself, and adding before the
    // head means appending, which also covers the empty list. Inserting 4 into 2, 4, 8 stops at 8
    // and gives 2, 4, 4, 8.
    struct list_head *pos;
    list_for_each(pos, head) {
        auto *n = list_entry(pos, struct agp_3_5_dev, list);
        if (n->maxbw > cur->maxbw)
            break;
    }
    list_add_tail(&cur->list, pos);
}

// An insertion sort through a local list: each entry is unlinked, its bandwidth read from bits 16
// to 23 of its status, and put in its place. The head is empty by the time the sorted list is
// spliced back, so no entry is lost or doubled.
void agp_3_5_dev_list_sort(struct list_head *head)
{
    LIST_HEAD(sorted);
    while (!list_empty(head)) {
        auto *cur = list_first_entry(head, struct agp_3_5_dev, list);
        list_del(&cur->list);
        u32 nistat = 0;
        pci_read_config_dword(cur->dev, cur->capndx + AGPNISTAT, &nistat);
        cur->maxbw = (nistat >> 16) & 0xff;
        agp_3_5_dev_list_insert(&sorted, cur);
    }
    list_splice(&sorted, head);
}

// Queue slots needed for v transactions: Y of 0 or 1 leaves v as it is, 2 doubles it and 3
// multiplies it by four, so 6 transactions at Y = 3 take 24 slots. The test keeps Y = 0 from
// shifting by a negative amount.
u32 shift_by_y(u32 v, u32 y)
{
    return y > 1 ? v << (y - 1) : v;
}

// Works out the whole division in the array first and writes to the masters only once every limit
// has been met, so a failure leaves their command registers as they were for the fall-back. The
// value of ndevs must equal the length of the list and be at least 1, since it sizes the array and
// is a divisor.
int agp_3_5_isochronous_node_enable(struct agp_bridge_data *bridge, struct list_head *head,
                                    unsigned int ndevs)
{
    struct pci_dev *td = bridge->dev;
    auto *master = (struct isoch_data *)kcalloc(ndevs, sizeof(struct isoch_data), GFP_KERNEL);
    if (!master)
        return -ENOMEM;
    int ret = -ENODEV;
    agp_3_5_dev_list_sort(head);

    u32 tnistat = 0, tstatus = 0;
    pci_read_config_dword(td, bridge->capndx + AGPNISTAT, &tnistat);
    pci_read_config_dword(td, bridge->capndx + AGPSTAT, &tstatus);
    u32 target_maxbw = (tnistat >> 16) & 0xff;
    u32 target_y = (tnistat >> 6) & 0x3;
    u32 target_rq = (tstatus >> 24) & 0xff;
    // One Y serves the bridge and all masters, so the largest wanted by any of them is taken,
    // starting from the bridge's own.
    u32 y_max = target_y;

    u32 tot_bw = 0, tot_n = 0, tot_rq = 0;
    unsigned int i = 0;
    struct agp_3_5_dev *cur;
    list_for_each_entry(cur, head, list) {
        u32 mnistat = 0;
        pci_read_config_dword(cur->dev, cur->capndx + AGPNISTAT, &mnistat);
        master[i].maxbw = (mnistat >> 16) & 0xff;
        master[i].n = (mnistat >> 8) & 0xff;
        master[i].y = (mnistat >> 6) & 0x3;
        master[i].l = (mnistat >> 3) & 0x7;
        master[i].dev = cur;
        tot_bw += master[i].maxbw;
        if (master[i].y > y_max)
            y_max = master[i].y;
        i++;
    }
    if (tot_bw > target_maxbw) {
        dev_err(&td->dev, "isochronous bandwidth required by AGP 3.0 devices exceeds that "
                          "which is supported by the AGP 3.0 bridge!\n");
        goto out;
    }

    {
        // The transactions the bridge can take per period depend on Y.
        u16 tnicmd = 0;
        // Only the two Y bits are replaced. The status is read again afterwards because the N used
        // below must be the one that belongs to the new Y.
        pci_read_config_word(td, bridge->capndx + AGPNICMD, &tnicmd);
        tnicmd = (u16)((tnicmd & ~0x00c0u) | ((y_max & 0x3) << 6));
        pci_write_config_word(td, bridge->capndx + AGPNICMD, tnicmd);
        pci_read_config_dword(td, bridge->capndx + AGPNISTAT, &tnistat);
    }
    {
        // The block closes before the out label because C++ rejects a goto that jumps over an
        // initialised variable still in scope at its target.
        u32 target_n = (tnistat >> 8) & 0xff;
        for (i = 0; i < ndevs; i++) {
            master[i].y = y_max;
            // With Y = 1, bandwidths of 2 and 4 become 1 and 2 transactions.
            master[i].n = master[i].maxbw / (y_max + 1);
            tot_n += master[i].n;
        }
        if (tot_n > target_n) {
            dev_err(&td->dev, "number of isochronous transactions per period required by AGP "
                              "3.0 devices exceeds that which is supported by the AGP 3.0 "
                              "bridge!\n");
            goto out;
        }
        for (i = 0; i < ndevs; i++) {
            master[i].rq = shift_by_y(master[i].n, y_max);
            tot_rq += master[i].rq;
        }
        // The spare transactions go to the last master. Its rq was computed before this, and
        // rem_isoch below adds the slots that match. With the bridge's N at 4 and masters of 1 and
        // 2, the last one rises to 3.
        master[ndevs - 1].n += target_n - tot_n;

        u32 rq_isoch = shift_by_y(target_n, y_max);
        // More isochronous slots than the queue has would leave the
        // asynchronous share negative.
        if (tot_rq > rq_isoch || rq_isoch > target_rq) {
            dev_err(&td->dev, "number of request queue slots required by the isochronous "
                              "bandwidth requested by AGP 3.0 devices exceeds the number "
                              "provided by the AGP 3.0 bridge!\n");
            goto out;
        }
        // The slots not used for isochronous traffic are shared evenly, the last master also
        // taking both remainders. With 32 slots, N = 4, Y = 1 and masters needing 1 and 2,
        // rq_async is 28, step 14 and rem_isoch 1, which gives 15 and 17, together the full 32.
        u32 rq_async = target_rq - rq_isoch;
        u32 step = rq_async / ndevs;
        u32 rem_async = step + rq_async % ndevs;
        u32 rem_isoch = rq_isoch - tot_rq;

        for (i = 0; i < ndevs; i++) {
            cur = master[i].dev;
            master[i].rq += i == ndevs - 1 ? rem_async + rem_isoch : step;
            u32 mcmd = 0;
            pci_read_config_dword(cur->dev, cur->capndx + AGPCMD, &mcmd);
            // The shares add up to target_rq, which is at most 255, so the mask cuts nothing off.
            mcmd = (mcmd & ~AGPSTAT_RQ_DEPTH) | ((master[i].rq & 0xff) << 24);
            pci_write_config_dword(cur->dev, cur->capndx + AGPCMD, mcmd);
            u16 mnicmd = 0;
            pci_read_config_word(cur->dev, cur->capndx + AGPNICMD, &mnicmd);
            mnicmd = (u16)((mnicmd & 0x3fu) | ((master[i].n & 0xff) << 8) |
                           ((master[i].y & 0x3) << 6));
            pci_write_config_word(cur->dev, cur->capndx + AGPNICMD, mnicmd);
        }
    }
    ret = 0;
out:
    kfree(master);
    return ret;
}

// Divides the bridge's queue evenly, the last master on the list taking the remainder: 32 slots
// among three give 10, 10 and 12. A zero ndevs would divide by zero, which the caller's test
// prevents.
void agp_3_5_nonisochronous_node_enable(struct agp_bridge_data *bridge, struct list_head *head,
                                        unsigned int ndevs)
{
    u32 tstatus = 0;
    pci_read_config_dword(bridge->dev, bridge->capndx + AGPSTAT, &tstatus);
    u32 trq = (tstatus >> 24) & 0xff;
    u32 mrq = trq / ndevs;
    u32 rem = mrq + trq % ndevs;
    unsigned int i = 0;
    struct agp_3_5_dev *cur;
    list_for_each_entry(cur, head, list) {
        u32 mcmd = 0;
        pci_read_config_dword(cur->dev, cur->capndx + AGPCMD, &mcmd);
        mcmd = (mcmd & ~AGPSTAT_RQ_DEPTH) | (((++i == ndevs ? rem : mrq) & 0xff) << 24);
        pci_write_config_dword(cur->dev, cur->capndx + AGPCMD, mcmd);
    }
}

// Drops the reference and memory of each entry and leaves the list empty; an empty list is
// accepted.
void free_list(struct list_head *head)
{
    while (!list_empty(head)) {
        auto *cur = list_first_entry(head, struct agp_3_5_dev, list);
        list_del(&cur->list);
        pci_dev_put(cur->dev);
        kfree(cur);
    }
}

// The AGP capability of a master behind the bridge, checked for AGP 3.0
// mode; 0 or -ENODEV with the reason logged.
int check_master(struct agp_bridge_data *bridge, struct agp_3_5_dev *cur)
{
    struct pci_dev *dev = cur->dev;
    u8 mcapndx = 0;
    pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &mcapndx);
    u32 mcapid = 0;
    // Walks the capability list by hand. A zero pointer ends it, and the count stops a list that
    // points back into itself.
    for (int n = 0; ; n++) {
        if (mcapndx == 0 || n == MAX_CAPS) {
            dev_err(&bridge->dev->dev, "woah!  Non-AGP device %s on secondary bus of AGP 3.5 "
                                       "bridge!\n", pci_name(dev));
            return -ENODEV;
        }
        mcapndx &= 0xfc;
        pci_read_config_dword(dev, mcapndx, &mcapid);
        if ((mcapid & 0xff) == PCI_CAP_ID_AGP)
            break;
        mcapndx = (u8)((mcapid >> 8) & 0xff);
    }
    // Bits 20 to 23 hold the major version: 0x00350002 has capability id 2 and major version 3,
    // and passes.
    if (((mcapid >> 20) & 0xf) <= 2) {
        dev_err(&bridge->dev->dev, "woah!  AGP 2.0 device %s on secondary bus of AGP 3.5 "
                                   "bridge operating with AGP 3.0 electricals!\n", pci_name(dev));
        return -ENODEV;
    }
    cur->capndx = mcapndx;
    u32 mstatus = 0;
    pci_read_config_dword(dev, mcapndx + AGPSTAT, &mstatus);
    if (!(mstatus & AGPSTAT_MODE_3_0)) {
        dev_err(&bridge->dev->dev, "woah!  AGP 3.x device %s not operating in AGP 3.x mode on "
                                   "secondary bus of AGP 3.5 bridge operating with AGP 3.0 "
                                   "electricals!\n", pci_name(dev));
        return -ENODEV;
    }
    return 0;
}

} // namespace

// Collects the masters, checks each one, then divides the bridge between them. Returns 0 when
// there is no master to serve. After the fall-back it still returns the isochronous error, so a
// non-zero result does not mean that the queue was left undivided.
extern "C" int agp_3_5_enable(struct agp_bridge_data *bridge)
{
    u32 tstatus = 0;
    pci_read_config_dword(bridge->dev, bridge->capndx + AGPSTAT, &tstatus);
    if (!(tstatus & AGPSTAT_ISOCH))
        return -ENODEV;

    LIST_HEAD(head);
    unsigned int ndevs = 0;
    int ret = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (!pci_find_capability(dev, PCI_CAP_ID_AGP))
            continue;
        u32 base_class = (dev->class_ >> 16) & 0xff;
        // Bridges can carry an AGP capability too, and this test keeps them from being counted as
        // masters.
        if (base_class != PCI_BASE_CLASS_DISPLAY && base_class != PCI_BASE_CLASS_MULTIMEDIA) {
            // An AGP capability on a device of no class is odd enough to say.
            if ((dev->class_ >> 8) == PCI_CLASS_NOT_DEFINED)
                dev_info(&bridge->dev->dev, "wacky, found unclassified AGP device %s [%04x/%04x]\n",
                         pci_name(dev), dev->vendor, dev->device);
            continue;
        }
        auto *cur = (struct agp_3_5_dev *)kzalloc(sizeof(struct agp_3_5_dev), GFP_KERNEL);
        if (!cur) {
            // The iterator holds a reference on the current device and drops it only on moving on,
            // so leaving the loop early has to drop it here.
            pci_dev_put(dev);
            free_list(&head);
            return -ENOMEM;
        }
        // The entry needs a reference of its own, as the iterator's is gone after the next step.
        cur->dev = pci_dev_get(dev);
        list_add(&cur->list, &head);
        ndevs++;
    }

    struct agp_3_5_dev *cur, *next;
    // The safe form fetches the next entry beforehand, because the body may free the current one.
    list_for_each_entry_safe(cur, next, &head, list) {
        u16 status = 0;
        pci_read_config_word(cur->dev, PCI_STATUS, &status);
        if (!(status & PCI_STATUS_CAP_LIST)) {
            // Lost its capabilities since the scan: no capability to divide on.
            list_del(&cur->list);
            pci_dev_put(cur->dev);
            kfree(cur);
            ndevs--;
            continue;
        }
        ret = check_master(bridge, cur);
        if (ret)
            goto out;
    }
    if (ndevs) {
        ret = agp_3_5_isochronous_node_enable(bridge, &head, ndevs);
        if (ret) {
            dev_info(&bridge->dev->dev, "something bad happened setting up isochronous xfers; "
                                        "falling back to non-isochronous xfer mode\n");
            agp_3_5_nonisochronous_node_enable(bridge, &head, ndevs);
        }
    }
out:
    free_list(&head);
    return ret;
}
