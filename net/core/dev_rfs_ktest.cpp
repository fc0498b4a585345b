// Receive flow steering across CPUs: a flow goes to the CPU where its
// socket last read, and moves to a new one only once the old CPU has taken
// off every packet it queued there, so the flow stays in order.
#include "rxdev_fixture.h"
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <tovra/jump_label.h>
#include <tovra/flow_keys.h>

using namespace rxtest;

namespace {

// An IPv4/UDP frame of one flow with seq after the UDP header.
struct sk_buff *flow_frame(struct net_device *dev, u32 seq)
{
    u8 b[32] = {};
    b[0] = 0x45;
    b[8] = 64;
    b[9] = 17;
    u32 src = cpu_to_be32(0x0a000001), dst = cpu_to_be32(0x0a0000ff);
    memcpy(b + 12, &src, 4);
    memcpy(b + 16, &dst, 4);
    u32 ports = cpu_to_be32(4000u << 16 | 53);
    memcpy(b + 20, &ports, 4);
    u32 s = cpu_to_be32(seq);
    memcpy(b + 28, &s, 4);
    return frame(dev, ETH_P_IP, b, sizeof(b));
}

} // namespace

KTEST(dev_rfs, a_flow_follows_its_socket_once_the_old_cpu_caught_up)
{
    // Four-CPU boots run it: the test's CPU and two others.
    if (num_online_cpus() < 3)
        return;
    struct net_device *dev = create("rfs%d");
    struct record *rec = new_record(28, 28);
    auto *dev_table = (struct rps_dev_flow_table *)kzalloc(RPS_DEV_FLOW_TABLE_SIZE(256), GFP_KERNEL);
    auto *sock_table = (struct rps_sock_flow_table *)kzalloc(RPS_SOCK_FLOW_TABLE_SIZE(256), GFP_KERNEL);
    KASSERT(dev && rec && dev_table && sock_table);
    struct recorder r;
    listen(&r, rec, ETH_P_IP, dev);
    dev_table->mask = 255;
    for (unsigned int i = 0; i < 256; i++) {
        dev_table->flows[i].cpu = RPS_NO_CPU;
        dev_table->flows[i].filter = RPS_NO_FILTER;
    }
    sock_table->mask = 255;
    for (unsigned int i = 0; i < 256; i++)
        sock_table->ents[i] = RPS_NO_CPU;

    struct sk_buff *probe = flow_frame(dev, 0);
    KASSERT(probe);
    skb_reset_network_header(probe);
    u32 slot = skb_get_hash(probe) & 255;
    kfree_skb(probe);

    // The test runs on a, the flow's first CPU; b is where its socket
    // reads next.
    unsigned int a = cpumask_first(cpu_online_mask);
    unsigned int b = cpumask_next(a, cpu_online_mask);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(a)) == 0);
    rcu_assign_pointer(dev->_rx[0].rps_flow_table, dev_table);
    rcu_assign_pointer(rps_sock_flow_table, sock_table);
    static_key_slow_inc(&rps_needed);

    // Bottom halves off on a: what is queued there waits for the end of
    // the section.
    WRITE_ONCE(sock_table->ents[slot], (u16)a);
    local_bh_disable();
    for (u32 i = 0; i < 5; i++)
        netif_rx(flow_frame(dev, i));
    KEXPECT_EQ(rec->n, 0u);
    // The socket moved to b, but a still holds the flow's packets: the
    // flow stays on a.
    WRITE_ONCE(sock_table->ents[slot], (u16)b);
    for (u32 i = 5; i < 10; i++)
        netif_rx(flow_frame(dev, i));
    local_bh_enable();
    KASSERT(rec->wait_for(10), "%u of 10", rec->n);
    // a caught up: now the flow goes to b.
    for (u32 i = 10; i < 15; i++)
        netif_rx_ni(flow_frame(dev, i));
    KASSERT(rec->wait_for(15), "%u of 15", rec->n);
    for (unsigned int i = 0; i < 15 && i < rec->n; i++) {
        KEXPECT_EQ(rec->word[i], i, "packet %u", i);
        KEXPECT_EQ((unsigned int)rec->cpu[i], i < 10 ? a : b, "packet %u", i);
    }
    KEXPECT_EQ(dev_table->flows[slot].cpu, (u16)b);

    static_key_slow_dec(&rps_needed);
    RCU_INIT_POINTER(rps_sock_flow_table, nullptr);
    RCU_INIT_POINTER(dev->_rx[0].rps_flow_table, nullptr);
    synchronize_net();
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    kfree(sock_table);
    kfree(dev_table);
    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}
