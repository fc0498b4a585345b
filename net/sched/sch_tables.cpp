// Tables the shaping disciplines share: size tables (a packet's length
// replaced by a lookup before queueing), rate tables with the detection of
// ATM cell framing, and the multiply-and-shift form of a byte rate. Portable:
// the host tests build it.
#include <tovra/pkt_sched.h>
#include <tovra/netlink.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/math64.h>

namespace {

// Table contents come from user space: a shift of 32 or more empties the
// value instead of being undefined.
constexpr u32 shr(u32 v, unsigned int n) { return n >= 32 ? 0 : v >> n; }

constexpr struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {
    [TCA_STAB_UNSPEC] = {},
    [TCA_STAB_BASE] = { .type = NLA_UNSPEC, .len = 0 },
    [TCA_STAB_DATA] = { .type = NLA_BINARY, .len = 0 },
};

constexpr int ATM_CELL_PAYLOAD = 48;
constexpr u32 ATM_DETECT_MAX_RATE = 12500000;   // 100 Mbit/s in bytes

// The link layer a rate table was computed for: ATM framing rounds every
// size up to whole 48-byte cells, so two sizes within one cell cost the same.
u8 detect_linklayer(const struct tc_ratespec *r, const u32 *rtab)
{
    if (r->rate > ATM_DETECT_MAX_RATE || rtab[0] == 0) {
        pr_debug("TC linklayer: Giving up ATM detection\n");
        return TC_LINKLAYER_ETHERNET;
    }
    u32 low = roundup((u32)r->mpu, (u32)ATM_CELL_PAYLOAD);
    u32 high = low + ATM_CELL_PAYLOAD;
    int low_cell = (int)shr(low, r->cell_log);
    int high_cell = (int)shr(high, r->cell_log) - 1;
    if (high_cell > 255 || low_cell >= high_cell)
        return TC_LINKLAYER_ETHERNET;
    if (rtab[low_cell] == rtab[high_cell]) {
        pr_debug("TC linklayer: Detected ATM, low(%d)=high(%d)=%u\n", low_cell, high_cell,
                 rtab[high_cell]);
        return TC_LINKLAYER_ATM;
    }
    return TC_LINKLAYER_ETHERNET;
}

void stab_free_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct qdisc_size_table, rcu));
}

} // namespace

extern "C" {

// Routing-netlink lock held.
struct qdisc_rate_table *qdisc_rtab_list;

LIST_HEAD(qdisc_stab_list);
DEFINE_SPINLOCK(qdisc_stab_lock);

void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf,
                               u64 rate64)
{
    memset(r, 0, sizeof(*r));
    r->overhead = conf->overhead;
    r->rate_bytes_ps = max_t(u64, conf->rate, rate64);
    r->linklayer = conf->linklayer & TC_LINKLAYER_MASK;
    r->mult = 1;
    // The largest mult that fits 32 bits keeps (len * mult) >> shift exact
    // to well under a nanosecond per byte.
    if (r->rate_bytes_ps > 0) {
        u64 factor = 1000000000ULL;
        for (;;) {
            r->mult = (u32)div64_u64(factor, r->rate_bytes_ps);
            if ((r->mult & (1U << 31)) || (factor & (1ULL << 63)))
                break;
            factor <<= 1;
            r->shift++;
        }
    }
}
EXPORT_SYMBOL(psched_ratecfg_precompute);

struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt)
{
    struct nlattr *tb[TCA_STAB_MAX + 1];
    int err = nla_parse_nested(tb, TCA_STAB_MAX, opt, stab_policy);
    if (err < 0)
        return (struct qdisc_size_table *)ERR_PTR(err);
    if (!tb[TCA_STAB_BASE] || nla_len(tb[TCA_STAB_BASE]) != (int)sizeof(struct tc_sizespec))
        return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
    struct tc_sizespec s;
    memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));

    const u16 *tab = nullptr;
    if (s.tsize > 0) {
        if (!tb[TCA_STAB_DATA] || (u64)nla_len(tb[TCA_STAB_DATA]) != (u64)s.tsize * sizeof(u16))
            return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
        tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
    }
    size_t data_bytes = (size_t)s.tsize * sizeof(u16);

    spin_lock(&qdisc_stab_lock);
    struct qdisc_size_table *stab;
    list_for_each_entry(stab, &qdisc_stab_list, list) {
        if (memcmp(&stab->szopts, &s, sizeof(s)))
            continue;
        if (tab && memcmp(stab->data, tab, data_bytes))
            continue;
        stab->refcnt++;
        spin_unlock(&qdisc_stab_lock);
        return stab;
    }
    spin_unlock(&qdisc_stab_lock);

    stab = (struct qdisc_size_table *)kmalloc(sizeof(*stab) + data_bytes, GFP_KERNEL);
    if (!stab)
        return (struct qdisc_size_table *)ERR_PTR(-ENOMEM);
    stab->refcnt = 1;
    stab->szopts = s;
    if (tab)
        memcpy(stab->data, tab, data_bytes);

    spin_lock(&qdisc_stab_lock);
    list_add_tail(&stab->list, &qdisc_stab_list);
    spin_unlock(&qdisc_stab_lock);
    return stab;
}
EXPORT_SYMBOL(qdisc_get_stab);

void qdisc_put_stab(struct qdisc_size_table *tab)
{
    if (!tab)
        return;
    spin_lock(&qdisc_stab_lock);
    bool last = --tab->refcnt == 0;
    if (last)
        list_del(&tab->list);
    spin_unlock(&qdisc_stab_lock);
    if (last)
        call_rcu(&tab->rcu, stab_free_rcu);
}
EXPORT_SYMBOL(qdisc_put_stab);

void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
    // The overhead, alignment and table come from user space: worked out in
    // 64 bits, a length past 32 bits is the largest one, not what wraps.
    const struct tc_sizespec *s = &stab->szopts;
    s64 pkt_len = (s64)skb->len + s->overhead;
    if (s->tsize > 0) {
        s64 slot = pkt_len + s->cell_align;
        u64 cell = (slot < 0 || s->cell_log >= 64) ? 0 : (u64)slot >> s->cell_log;
        u32 rem;
        u64 rounds = div_u64_rem(cell, s->tsize, &rem);
        u64 len = rounds ? (u64)stab->data[s->tsize - 1] * rounds + stab->data[rem]
                         : stab->data[rem];
        if (len > (s->size_log >= 32 ? 0 : U32_MAX >> s->size_log))
            len = U32_MAX;
        else if (s->size_log < 32)
            len <<= s->size_log;
        pkt_len = (s64)len;
    }
    qdisc_skb_cb(skb)->pkt_len = (u32)clamp_t(s64, pkt_len, 1, U32_MAX);
}
EXPORT_SYMBOL(__qdisc_calculate_pkt_len);

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab)
{
    if (!tab || r->rate == 0 || r->cell_log == 0 || nla_len(tab) != TC_RTAB_SIZE)
        return nullptr;
    for (struct qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
        if (!memcmp(&rtab->rate, r, sizeof(*r)) &&
            !memcmp(rtab->data, nla_data(tab), TC_RTAB_SIZE)) {
            rtab->refcnt++;
            return rtab;
        }
    }
    struct qdisc_rate_table *rtab =
        (struct qdisc_rate_table *)kmalloc(sizeof(*rtab), GFP_KERNEL);
    if (!rtab)
        return nullptr;
    rtab->rate = *r;
    rtab->refcnt = 1;
    memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
    if (r->linklayer == TC_LINKLAYER_UNAWARE)
        r->linklayer = detect_linklayer(r, rtab->data);
    rtab->next = qdisc_rtab_list;
    qdisc_rtab_list = rtab;
    return rtab;
}
EXPORT_SYMBOL(qdisc_get_rtab);

void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
    if (!tab || --tab->refcnt)
        return;
    for (struct qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
        if (*rtabp == tab) {
            *rtabp = tab->next;
            kfree(tab);
            return;
        }
    }
}
EXPORT_SYMBOL(qdisc_put_rtab);

} // extern "C"
