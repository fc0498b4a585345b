// ethtool against a driver of the suite's own: page-sized EEPROM chunks
// with partial progress on failure, link status of a stopped device, the
// receive-hash table and its default fill, the identify command's
// exclusion and toggling, string-set counts, statistics, rule locations
// capped to the caller's buffer, dump lengths, and the begin/complete hooks
// with the feature-change announcement, and a device unregistered while
// identify blinks without the lock.
#include <tovra/ktest.h>
#include <tovra/ethtool.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <uapi/tovra/if.h>

namespace {

struct fake {
    u32 eeprom_len;
    int eeprom_calls;
    u32 chunk[8];
    int fail_at;                // eeprom call that fails, 1-based; 0 none
    int link_calls;
    u32 indir_size, rings;
    u32 indir[256];
    int phys_states[16];
    int nphys;
    int phys_answer;            // to ETHTOOL_ID_ACTIVE
    long nested;                // a second identify from inside the first
    int toggles;                // ETHTOOL_ID_ON and ETHTOOL_ID_OFF calls
    int refuse_toggle;          // the toggle answered -EIO, 1-based; 0: the nested call
    int begins, completes, begin_answer;
    int ref_at_inactive;        // the device's references at ETHTOOL_ID_INACTIVE
    u32 rule_report;            // rule_cnt the driver claims
    u32 dump_len;
};

fake F;

// A command header followed by its data (the headers end in flexible arrays).
template <typename H, typename T, unsigned N>
struct withdata {
    alignas(8) u8 raw[sizeof(H) + N * sizeof(T)];
    H &h() { return *(H *)raw; }
    T *d() { return (T *)(raw + sizeof(H)); }
};

struct net_device *fdev;

int f_get_eeprom_len(struct net_device *) { return (int)F.eeprom_len; }
int f_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
    F.chunk[F.eeprom_calls & 7] = ee->len;
    if (++F.eeprom_calls == F.fail_at)
        return -EIO;
    for (u32 i = 0; i < ee->len; i++)
        data[i] = (u8)((ee->offset + i) * 7);
    return 0;
}
u32 f_get_link(struct net_device *) { F.link_calls++; return 1; }
u32 f_indir_size(struct net_device *) { return F.indir_size; }
int f_get_indir(struct net_device *, u32 *indir)
{
    memcpy(indir, F.indir, F.indir_size * sizeof(u32));
    return 0;
}
int f_set_indir(struct net_device *, const u32 *indir)
{
    memcpy(F.indir, indir, F.indir_size * sizeof(u32));
    return 0;
}
int f_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *locs)
{
    switch (info->cmd) {
    case ETHTOOL_GRXRINGS:
        info->data = F.rings;
        return 0;
    case ETHTOOL_GRXCLSRLALL:
        for (u32 i = 0; i < info->rule_cnt; i++)
            locs[i] = 100 + i;
        info->rule_cnt = F.rule_report;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}
long run(const char *name, void *buf);
int f_set_phys_id(struct net_device *dev, enum ethtool_phys_id_state state)
{
    F.phys_states[F.nphys++ & 15] = state;
    if (state == ETHTOOL_ID_INACTIVE)
        F.ref_at_inactive = netdev_refcnt_read(dev);
    if (state == ETHTOOL_ID_ACTIVE)
        return F.phys_answer;
    if ((state == ETHTOOL_ID_ON || state == ETHTOOL_ID_OFF) && F.refuse_toggle)
        return ++F.toggles == F.refuse_toggle ? -EIO : 0;
    if (state == ETHTOOL_ID_ON) {
        struct ethtool_value v = { ETHTOOL_PHYS_ID, 1 };
        F.nested = run(fdev->name, &v);
        return -EIO;            // stop the blinking at once
    }
    return 0;
}
int f_sset_count(struct net_device *, int sset)
{
    switch (sset) {
    case ETH_SS_TEST: return 3;
    case ETH_SS_STATS: return 5;
    default: return -EOPNOTSUPP;
    }
}
void f_get_strings(struct net_device *, u32 sset, u8 *data)
{
    for (int i = 0; i < f_sset_count(nullptr, (int)sset); i++)
        snprintf((char *)data + i * ETH_GSTRING_LEN, ETH_GSTRING_LEN, "stat%d", i);
}
void f_get_stats(struct net_device *, struct ethtool_stats *, u64 *data)
{
    for (int i = 0; i < 5; i++)
        data[i] = 0x100000000ULL * i + 1;
}
void f_self_test(struct net_device *, struct ethtool_test *t, u64 *data)
{
    t->flags |= ETH_TEST_FL_FAILED;
    for (int i = 0; i < 3; i++)
        data[i] = (u64)i;
}
int f_get_regs_len(struct net_device *) { return 64; }
void f_get_regs(struct net_device *, struct ethtool_regs *regs, void *p)
{
    regs->version = 9;
    memset(p, 0x5a, 64);
}
int f_begin(struct net_device *) { F.begins++; return F.begin_answer; }
void f_complete(struct net_device *) { F.completes++; }
int f_get_dump_flag(struct net_device *, struct ethtool_dump *d)
{
    d->flag = 3;
    d->len = F.dump_len;
    return 0;
}
int f_get_dump_data(struct net_device *, struct ethtool_dump *d, void *p)
{
    memset(p, 0x33, F.dump_len);
    d->len = F.dump_len;
    return 0;
}

const struct ethtool_ops fake_ethtool_ops = {
    .get_regs_len = f_get_regs_len,
    .get_regs = f_get_regs,
    .get_link = f_get_link,
    .get_eeprom_len = f_get_eeprom_len,
    .get_eeprom = f_get_eeprom,
    .self_test = f_self_test,
    .get_strings = f_get_strings,
    .set_phys_id = f_set_phys_id,
    .get_ethtool_stats = f_get_stats,
    .begin = f_begin,
    .complete = f_complete,
    .get_sset_count = f_sset_count,
    .get_rxnfc = f_get_rxnfc,
    .get_rxfh_indir_size = f_indir_size,
    .get_rxfh_indir = f_get_indir,
    .set_rxfh_indir = f_set_indir,
    .get_dump_flag = f_get_dump_flag,
    .get_dump_data = f_get_dump_data,
};

netdev_tx_t f_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const struct net_device_ops fake_netdev_ops = { .ndo_start_xmit = f_xmit };

void fake_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &fake_netdev_ops;
    dev->ethtool_ops = &fake_ethtool_ops;
    dev->destructor = free_netdev;
    dev->hw_features = NETIF_F_TSO | NETIF_F_SG;
    dev->features = NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM;
}

// One command as the ioctl router runs it: under rtnl_lock, with a kernel buffer.
long run(const char *name, void *buf)
{
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_data = buf;
    kernel_ds_guard ds;
    return dev_ethtool(&init_net, &ifr);
}

long run_locked(void *buf)
{
    rtnl_lock();
    long r = run(fdev->name, buf);
    rtnl_unlock();
    return r;
}

struct net_device *fake_new()
{
    memset(&F, 0, sizeof(F));
    struct net_device *dev = alloc_netdev(0, "ethtfake%d", fake_setup);
    if (dev && register_netdev(dev)) {
        free_netdev(dev);
        dev = nullptr;
    }
    return dev;
}

void fake_down()
{
    unregister_netdev(fdev);
    fdev = nullptr;
}

} // namespace

KTEST(ethtool, eeprom_reads_in_page_chunks_and_reports_partial_progress)
{
    fdev = fake_new();
    KASSERT(fdev);
    F.eeprom_len = 20000;
    u8 *buf = (u8 *)vzalloc(sizeof(struct ethtool_eeprom) + 12000);
    KASSERT(buf);
    auto *ee = (struct ethtool_eeprom *)buf;

    *ee = { ETHTOOL_GEEPROM, 0, 100, 10000 };
    KEXPECT_EQ(run_locked(ee), 0);
    KEXPECT_EQ(F.eeprom_calls, 3);
    KEXPECT_EQ(F.chunk[0], 4096u);
    KEXPECT_EQ(F.chunk[1], 4096u);
    KEXPECT_EQ(F.chunk[2], 1808u);
    KEXPECT_EQ(ee->len, 10000u);
    KEXPECT_EQ(ee->offset, 100u);
    bool same = true;
    for (u32 i = 0; i < 10000; i++)
        same &= ee->data[i] == (u8)((100 + i) * 7);
    KEXPECT(same);

    // The second chunk fails: the first one is reported, from the start.
    F.eeprom_calls = 0;
    F.fail_at = 2;
    *ee = { ETHTOOL_GEEPROM, 0, 100, 10000 };
    KEXPECT_EQ(run_locked(ee), -EIO);
    KEXPECT_EQ(ee->len, 4096u);
    KEXPECT_EQ(ee->offset, 100u);

    // Length 0, past the end, wrapping: refused before the driver is asked.
    F.eeprom_calls = 0;
    static const struct { u32 offset, len; } bad[] = {
        { 0, 0 }, { 19999, 2 }, { 0, 20001 }, { 0xfffffff0u, 0x20 }, { 16, 0xfffffff8u },
    };
    for (const auto &b : bad) {
        *ee = { ETHTOOL_GEEPROM, 0, b.offset, b.len };
        KEXPECT_EQ(run_locked(ee), -EINVAL, "offset %u len %u", b.offset, b.len);
    }
    KEXPECT_EQ(F.eeprom_calls, 0);
    vfree(buf);
    fake_down();
}

KTEST(ethtool, link_of_a_stopped_device_is_0_without_the_driver)
{
    fdev = fake_new();
    KASSERT(fdev);
    struct ethtool_value v = { ETHTOOL_GLINK, 77 };
    KEXPECT_EQ(run_locked(&v), 0);
    KEXPECT_EQ(v.data, 0u);
    KEXPECT_EQ(F.link_calls, 0);
    rtnl_lock();
    KEXPECT_EQ(dev_open(fdev), 0);
    rtnl_unlock();
    v = { ETHTOOL_GLINK, 77 };
    KEXPECT_EQ(run_locked(&v), 0);
    KEXPECT_EQ(v.data, 1u);
    KEXPECT_EQ(F.link_calls, 1);
    KEXPECT_EQ(ethtool_op_get_link(fdev), netif_carrier_ok(fdev) ? 1u : 0u);
    fake_down();
}

KTEST(ethtool, receive_hash_table_default_fill_and_checks)
{
    fdev = fake_new();
    KASSERT(fdev);
    F.indir_size = 128;
    F.rings = 4;
    withdata<struct ethtool_rxfh_indir, u32, 130> t;
    u32 *ring = t.d();

    // A size query, a short table, then the default fill.
    t.h() = { ETHTOOL_GRXFHINDIR, 0 };
    KEXPECT_EQ(run_locked(t.raw), 0);
    KEXPECT_EQ(t.h().size, 128u);
    t.h() = { ETHTOOL_GRXFHINDIR, 127 };
    KEXPECT_EQ(run_locked(t.raw), -EINVAL);
    t.h() = { ETHTOOL_SRXFHINDIR, 0 };
    KEXPECT_EQ(run_locked(t.raw), 0);
    bool dflt = true;
    for (u32 i = 0; i < 128; i++)
        dflt &= F.indir[i] == i % 4;
    KEXPECT(dflt);

    // An entry naming a ring that does not exist changes nothing.
    t.h() = { ETHTOOL_SRXFHINDIR, 128 };
    for (u32 i = 0; i < 128; i++)
        ring[i] = 3 - i % 4;
    ring[77] = 4;
    KEXPECT_EQ(run_locked(t.raw), -EINVAL);
    KEXPECT_EQ(F.indir[1], 1u);
    t.h() = { ETHTOOL_SRXFHINDIR, 64 };
    KEXPECT_EQ(run_locked(t.raw), -EINVAL);
    ring[77] = 2;
    t.h() = { ETHTOOL_SRXFHINDIR, 128 };
    KEXPECT_EQ(run_locked(t.raw), 0);
    t.h() = { ETHTOOL_GRXFHINDIR, 130 };
    ring[128] = 0xeeee;
    KEXPECT_EQ(run_locked(t.raw), 0);
    KEXPECT_EQ(t.h().size, 128u);
    KEXPECT_EQ(ring[0], 3u);
    KEXPECT_EQ(ring[77], 2u);
    KEXPECT_EQ(ring[128], 0xeeeeu);

    // A driver without a receive ring gets no table that divides by zero.
    F.rings = 0;
    t.h() = { ETHTOOL_SRXFHINDIR, 0 };
    KEXPECT_EQ(run_locked(t.raw), -EINVAL);
    F.indir_size = 0;
    t.h() = { ETHTOOL_GRXFHINDIR, 0 };
    KEXPECT_EQ(run_locked(t.raw), -EOPNOTSUPP);
    fake_down();
}

KTEST(ethtool, a_second_identify_while_one_blinks_is_busy)
{
    fdev = fake_new();
    KASSERT(fdev);
    F.phys_answer = 1;          // toggled by the framework, 1 Hz
    struct ethtool_value v = { ETHTOOL_PHYS_ID, 1 };
    KEXPECT_EQ(run_locked(&v), -EIO);
    KEXPECT_EQ(F.nested, -EBUSY);
    KEXPECT_EQ(F.nphys, 3);
    KEXPECT_EQ(F.phys_states[0], ETHTOOL_ID_ACTIVE);
    KEXPECT_EQ(F.phys_states[1], ETHTOOL_ID_ON);
    KEXPECT_EQ(F.phys_states[2], ETHTOOL_ID_INACTIVE);
    // The flag is clear again: a refusal at ACTIVE returns at once.
    F.phys_answer = -EAGAIN;
    F.nphys = 0;
    KEXPECT_EQ(run_locked(&v), -EAGAIN);
    KEXPECT_EQ(F.nphys, 1);
    fake_down();
}

namespace {

// Ends each interruptible sleep of `sleeper` within a tick or so.
struct waker {
    struct task_struct *sleeper;
};

int waker_fn(void *arg)
{
    auto *w = (struct waker *)arg;
    while (!kthread_should_stop()) {
        wake_up_state(w->sleeper, TASK_INTERRUPTIBLE);
        schedule_timeout_uninterruptible(1);
    }
    return 0;
}

} // namespace

// A driver toggled by the framework is toggled through every second of the
// period, and a pending signal ends the blinking after the step it
// interrupted.
KTEST(ethtool, identify_toggles_for_every_second_and_stops_at_a_signal)
{
    fdev = fake_new();
    KASSERT(fdev);
    F.phys_answer = 1;          // 1 Hz: on and off in each second
    F.refuse_toggle = 3;        // the first toggle of the second second
    struct waker w = { current };
    struct task_struct *t = kthread_run(waker_fn, &w, "ethtool-waker");
    KASSERT(!IS_ERR(t));
    struct ethtool_value v = { ETHTOOL_PHYS_ID, 2 };
    long r = run_locked(&v);
    kthread_stop(t);
    KEXPECT_EQ(r, -EIO);
    KEXPECT_EQ(F.toggles, 3);
    KEXPECT_EQ(F.nphys, 5);
    KEXPECT_EQ(F.phys_states[3], ETHTOOL_ID_ON);
    KEXPECT_EQ(F.phys_states[4], ETHTOOL_ID_INACTIVE);

    // No limit: only the signal ends it, after the step it interrupted.
    F.nphys = F.toggles = 0;
    F.refuse_toggle = 100;
    v.data = 0;
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    r = run_locked(&v);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(r, 0);
    KEXPECT_EQ(F.toggles, 1);
    KEXPECT_EQ(F.nphys, 3);
    KEXPECT_EQ(F.phys_states[1], ETHTOOL_ID_ON);
    KEXPECT_EQ(F.phys_states[2], ETHTOOL_ID_INACTIVE);
    fake_down();
}

// A driver that blinks by itself sleeps the caller's seconds; periods
// whose jiffies overflow a long still sleep (until the signal here), never
// with a bad time-out that returns at once.
KTEST(ethtool, identify_for_long_periods_sleeps_until_interrupted)
{
    fdev = fake_new();
    KASSERT(fdev);
    static const u32 periods[] = { 8589935, 0x80000000u, 0xffffffffu, 0 };
    for (u32 seconds : periods) {
        F.nphys = 0;
        struct ethtool_value v = { ETHTOOL_PHYS_ID, seconds };
        ktest_console_capture cap;
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        KEXPECT_EQ(run_locked(&v), 0, "seconds %u", seconds);
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
        KEXPECT(!strstr(cap.finish(), "wrong timeout"), "seconds %u", seconds);
        KEXPECT_EQ(F.nphys, 2, "seconds %u", seconds);
        KEXPECT_EQ(F.phys_states[1], ETHTOOL_ID_INACTIVE);
    }
    fake_down();
}

namespace {

struct blink_run {
    long rc;
    struct completion identified, unregistered;
};

int identify_until_woken(void *arg)
{
    auto *b = (struct blink_run *)arg;
    struct ethtool_value v = { ETHTOOL_PHYS_ID, 0 };
    b->rc = run_locked(&v);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    complete(&b->identified);
    return 0;
}

int unregister_fake(void *arg)
{
    auto *b = (struct blink_run *)arg;
    unregister_netdev(fdev);
    complete(&b->unregistered);
    return 0;
}

// Waits for cond, at most ten seconds (a hang guard only).
template <typename C>
bool await(C cond)
{
    for (int i = 0; i < 10000 && !cond(); i++)
        msleep(1);
    return cond();
}

} // namespace

// The device is unregistered while identify blinks without rtnl_lock: the
// unregistration waits for the command, whose last driver calls still find
// the device held.
KTEST(ethtool, a_device_unregistered_while_it_blinks_stays_held_to_the_end)
{
    fdev = fake_new();
    KASSERT(fdev);
    F.phys_answer = 0;          // blinks by itself: the command sleeps until woken
    F.ref_at_inactive = -1;
    struct blink_run b = {};
    b.rc = 1;
    init_completion(&b.identified);
    init_completion(&b.unregistered);
    struct task_struct *blinker = kthread_run(identify_until_woken, &b, "ethtool-blink");
    KASSERT(!IS_ERR(blinker));
    get_task_struct(blinker);
    // Once the driver was told to start, taking the lock means the command
    // let it go for its sleep.
    KASSERT(await([] { return READ_ONCE(F.nphys) >= 1; }));
    rtnl_lock();
    rtnl_unlock();
    struct task_struct *t = kthread_run(unregister_fake, &b, "ethtool-unreg");
    KASSERT(!IS_ERR(t));
    // Unregistered and waiting for the last reference.
    KASSERT(await([] { return READ_ONCE(fdev->reg_state) == NETREG_UNREGISTERED; }));
    set_tsk_thread_flag(blinker, TIF_SIGPENDING);
    wake_up_state(blinker, TASK_INTERRUPTIBLE);
    KASSERT(wait_for_completion_timeout(&b.identified, 30 * HZ));
    KASSERT(wait_for_completion_timeout(&b.unregistered, 30 * HZ));
    put_task_struct(blinker);
    fdev = nullptr;             // freed by its destructor
    KEXPECT_EQ(b.rc, 0);
    KEXPECT(F.ref_at_inactive > 0, "references %d", F.ref_at_inactive);
    KEXPECT_EQ(F.completes, 1);
}

KTEST(ethtool, counts_strings_statistics_self_test_and_registers)
{
    fdev = fake_new();
    KASSERT(fdev);
    struct ethtool_drvinfo di = {};
    di.cmd = ETHTOOL_GDRVINFO;
    // No get_drvinfo and no parent driver.
    KEXPECT_EQ(run_locked(&di), -EOPNOTSUPP);

    withdata<struct ethtool_sset_info, u32, 8> si = {};
    si.h() = { ETHTOOL_GSSET_INFO, 0, 0x17 };
    KEXPECT_EQ(run_locked(si.raw), 0);
    KEXPECT_EQ(si.h().sset_mask, 0x13ull);
    KEXPECT_EQ(si.d()[0], 3u);
    KEXPECT_EQ(si.d()[1], 5u);
    KEXPECT_EQ(si.d()[2], 41u);

    withdata<struct ethtool_gstrings, char, 5 * ETH_GSTRING_LEN> gs = {};
    gs.h() = { ETHTOOL_GSTRINGS, ETH_SS_STATS, 0 };
    KEXPECT_EQ(run_locked(gs.raw), 0);
    KEXPECT_EQ(gs.h().len, 5u);
    KEXPECT_EQ(strcmp(gs.d() + 4 * ETH_GSTRING_LEN, "stat4"), 0);
    gs.h() = { ETHTOOL_GSTRINGS, ETH_SS_PRIV_FLAGS, 0 };
    KEXPECT_EQ(run_locked(gs.raw), -EOPNOTSUPP);

    withdata<struct ethtool_stats, u64, 6> st = {};
    st.h() = { ETHTOOL_GSTATS, 1 };
    st.d()[5] = 0xabcd;
    KEXPECT_EQ(run_locked(st.raw), 0);
    KEXPECT_EQ(st.h().n_stats, 5u);
    KEXPECT_EQ(st.d()[4], 0x400000001ull);
    KEXPECT_EQ(st.d()[5], 0xabcdull);

    withdata<struct ethtool_test, u64, 4> te = {};
    te.h() = { ETHTOOL_TEST, ETH_TEST_FL_OFFLINE, 0, 0 };
    for (int i = 0; i < 4; i++)
        te.d()[i] = 9;
    KEXPECT_EQ(run_locked(te.raw), 0);
    KEXPECT_EQ(te.h().len, 3u);
    KEXPECT_EQ(te.h().flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));
    KEXPECT_EQ(te.d()[2], 2ull);
    KEXPECT_EQ(te.d()[3], 9ull);

    // Registers: the caller's length caps what goes out.
    withdata<struct ethtool_regs, u8, 80> rg = {};
    rg.h() = { ETHTOOL_GREGS, 0, 16 };
    KEXPECT_EQ(run_locked(rg.raw), 0);
    KEXPECT_EQ(rg.h().version, 9u);
    KEXPECT_EQ(rg.h().len, 16u);
    KEXPECT_EQ(rg.d()[15], 0x5a);
    KEXPECT_EQ(rg.d()[16], 0);
    fake_down();
}

KTEST(ethtool, rule_locations_and_dump_stay_in_the_callers_buffer)
{
    fdev = fake_new();
    KASSERT(fdev);
    withdata<struct ethtool_rxnfc, u32, 4> r = {};
    u32 *locs = r.d();
    r.h().cmd = ETHTOOL_GRXCLSRLALL;
    r.h().rule_cnt = 3;
    locs[3] = 0xeeee;
    F.rule_report = 3;
    KEXPECT_EQ(run_locked(r.raw), 0);
    KEXPECT_EQ(locs[0], 100u);
    KEXPECT_EQ(locs[2], 102u);
    KEXPECT_EQ(locs[3], 0xeeeeu);
    // A driver claiming more rules than the caller made room for.
    F.rule_report = 1000;
    locs[2] = 0;
    KEXPECT_EQ(run_locked(r.raw), 0);
    KEXPECT_EQ(locs[2], 102u);
    KEXPECT_EQ(locs[3], 0xeeeeu);
    r.h().rule_cnt = 2097153;
    KEXPECT_EQ(run_locked(r.raw), -ENOMEM);

    F.dump_len = 100;
    withdata<struct ethtool_dump, u8, 64> d = {};
    d.h() = { ETHTOOL_GET_DUMP_DATA, 0, 0, 50 };
    KEXPECT_EQ(run_locked(d.raw), 0);
    KEXPECT_EQ(d.h().len, 50u);
    KEXPECT_EQ(d.d()[49], 0x33);
    KEXPECT_EQ(d.d()[50], 0);
    d.h() = { ETHTOOL_GET_DUMP_DATA, 0, 0, 0 };
    KEXPECT_EQ(run_locked(d.raw), -EFAULT);
    fake_down();
}

struct feat_counter {
    struct notifier_block nb;
    struct net_device *dev;
    int changes;
};
feat_counter FC;

int count_feat(struct notifier_block *, unsigned long event, void *ptr)
{
    if (event == NETDEV_FEAT_CHANGE && netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr) == FC.dev)
        FC.changes++;
    return NOTIFY_DONE;
}

KTEST(ethtool, hooks_bracket_every_command_and_changes_are_announced)
{
    fdev = fake_new();
    KASSERT(fdev);
    FC = { { count_feat }, fdev, 0 };
    KASSERT(register_netdevice_notifier(&FC.nb) == 0);
    FC.changes = 0;

    struct ethtool_value v = { ETHTOOL_GTSO, 0 };
    KEXPECT_EQ(run_locked(&v), 0);
    KEXPECT_EQ(v.data, 1u);
    KEXPECT_EQ(FC.changes, 0);
    // A failing command still completes.
    v = { ETHTOOL_SWOL, 0 };
    KEXPECT_EQ(run_locked(&v), -EOPNOTSUPP);
    KEXPECT_EQ(F.begins, 2);
    KEXPECT_EQ(F.completes, 2);

    v = { ETHTOOL_STSO, 0 };
    KEXPECT_EQ(run_locked(&v), 0);
    KEXPECT_EQ(FC.changes, 1);
    KEXPECT_EQ(fdev->features & NETIF_F_TSO, 0ull);
    // The same value again changes nothing and announces nothing.
    KEXPECT_EQ(run_locked(&v), 0);
    KEXPECT_EQ(FC.changes, 1);

    // A refusing begin hook: no command, no complete.
    F.begin_answer = -EBUSY;
    v = { ETHTOOL_STSO, 1 };
    KEXPECT_EQ(run_locked(&v), -EBUSY);
    KEXPECT_EQ(fdev->features & NETIF_F_TSO, 0ull);
    KEXPECT_EQ(F.completes, 4);
    KEXPECT_EQ(F.begins, 5);

    struct ethtool_cmd c;
    rtnl_lock();
    KEXPECT_EQ(__ethtool_get_settings(fdev, &c), -EOPNOTSUPP);
    rtnl_unlock();
    struct ethtool_ts_info ts = {};
    KEXPECT_EQ(ethtool_op_get_ts_info(fdev, &ts), 0);
    KEXPECT_EQ(ts.so_timestamping, 26u);
    KEXPECT_EQ(ts.phc_index, -1);

    unregister_netdevice_notifier(&FC.nb);
    fake_down();
}

KTEST(ethtool, dump_flag_answers_in_the_callers_header)
{
    fdev = fake_new();
    KASSERT(fdev);
    F.dump_len = 77;
    struct ethtool_dump d = { ETHTOOL_GET_DUMP_FLAG, 5, 0, 0 };
    KEXPECT_EQ(run_locked(&d), 0);
    KEXPECT_EQ(d.cmd, (u32)ETHTOOL_GET_DUMP_FLAG);
    KEXPECT_EQ(d.version, 5u);
    KEXPECT_EQ(d.flag, 3u);
    KEXPECT_EQ(d.len, 77u);
    // Without the driver's operation the caller's structure stays as it was.
    struct ethtool_modinfo mi = { ETHTOOL_GMODULEINFO, 9, 0, {} };
    KEXPECT_EQ(run_locked(&mi), -EOPNOTSUPP);
    KEXPECT_EQ(mi.type, 9u);
    fake_down();
}
