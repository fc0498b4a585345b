// CPU 3 goes down and up while UDP senders on every CPU talk over the IPv4
// and IPv6 loopback, with receive steering spreading the flows over all
// CPUs: every cross-CPU call and backlog wake-up meets a CPU on its way
// down. Nothing may warn, and every backlog empties at the end.
#include "../../kernel/cpu_ktest.h"
#include "../ipv6/ipv6_ktest.h"
#include <tovra/cpu.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/ipv6.h>
#include <tovra/jump_label.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/llist.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>
#include "dev_rx_internal.h"
#include <uapi/tovra/in.h>
#include <uapi/tovra/socket.h>

using namespace cpu_ktest;

namespace {

constexpr int SENDERS = 4;      // two IPv4, two IPv6
constexpr int FLOWS = 8;        // sockets per sender, each its own hash
constexpr unsigned short BASE_PORT = 47100;

struct sender {
    struct socket *sock[FLOWS];
    bool v6;
    unsigned short dport;
    atomic_t *sent;
    bool *stop;
};

int send_loop(void *arg)
{
    auto *s = (sender *)arg;
    char buf[64];
    memset(buf, 'u', sizeof(buf));
    unsigned int i = 0;
    while (!READ_ONCE(*s->stop) && !kthread_should_stop()) {
        struct sockaddr_in a4 = {};
        struct sockaddr_in6 a6 = {};
        struct msghdr m = {};
        if (s->v6) {
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(s->dport);
            a6.sin6_addr = in6addr_loopback;
            m.msg_name = &a6;
            m.msg_namelen = sizeof(a6);
        } else {
            a4.sin_family = AF_INET;
            a4.sin_port = htons(s->dport);
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m.msg_name = &a4;
            m.msg_namelen = sizeof(a4);
        }
        struct kvec v = { buf, sizeof(buf) };
        if (kernel_sendmsg(s->sock[i++ % FLOWS], &m, &v, 1, sizeof(buf)) == (int)sizeof(buf))
            atomic_inc(s->sent);
        if (!(i % 16))
            cond_resched();
    }
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

struct socket *bound_udp(bool v6, unsigned short port)
{
    struct socket *sock = nullptr;
    if (sock_create_kern(v6 ? PF_INET6 : PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
        return nullptr;
    int err;
    if (v6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
    } else {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
    }
    if (err) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

// The receivers only need room, not the data. Bounded: the senders refill
// the queue while it empties.
void drain(struct socket *sock)
{
    char buf[64];
    for (int n = 0; n < 1024; n++) {
        struct msghdr m = {};
        struct kvec v = { buf, sizeof(buf) };
        if (kernel_recvmsg(sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
            return;
    }
}

bool backlogs_empty(void)
{
    int cpu;
    for_each_online_cpu(cpu) {
        struct softnet_data *sd = &per_cpu(softnet_data, cpu);
        if (skb_queue_len(&sd->input_pkt_queue) || skb_queue_len(&sd->process_queue))
            return false;
    }
    return true;
}

// Hang guards, not speed checks: on a loaded host this guest has gone
// seconds without running its senders while a CPU went down and came
// back; a backlog whose wake-up was lost stays full for good.
template <typename F> bool wait_long(F cond)
{
    return sleep_until(cond, 60);
}

} // namespace

KTEST(cpu_hotplug, udp_loopback_senders_across_cycles)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    ipv6_ktest::loopback_up up;
    KASSERT(up.err == 0);
    struct net_device *lo = init_net.loopback_dev;

    // Steering over every possible CPU: flows that hash to the one going
    // down find it offline, or catch it on the way.
    auto *map = (struct rps_map *)kzalloc(RPS_MAP_SIZE(nr_cpu_ids), GFP_KERNEL);
    KASSERT(map);
    int cpu;
    for_each_online_cpu(cpu)
        map->cpus[map->len++] = (u16)cpu;
    KASSERT(!rcu_access_pointer(lo->_rx[0].rps_map));
    rcu_assign_pointer(lo->_rx[0].rps_map, map);
    static_key_slow_inc(&rps_needed);

    struct socket *rx[2] = { bound_udp(false, BASE_PORT), bound_udp(true, BASE_PORT) };
    KASSERT(rx[0] && rx[1]);
    static sender s[SENDERS];
    static bool stop;
    static atomic_t sent;
    stop = false;
    atomic_set(&sent, 0);
    struct task_struct *t[SENDERS] = {};
    for (int k = 0; k < SENDERS; k++) {
        s[k] = {};
        s[k].v6 = k & 1;
        s[k].dport = BASE_PORT;
        s[k].sent = &sent;
        s[k].stop = &stop;
        for (int f = 0; f < FLOWS; f++) {
            s[k].sock[f] = bound_udp(s[k].v6, (unsigned short)(BASE_PORT + 1 + k * FLOWS + f));
            KASSERT(s[k].sock[f], "sender %d flow %d", k, f);
        }
        t[k] = kthread_create(send_loop, &s[k], "udpsend%d", k);
        KASSERT(!IS_ERR(t[k]));
        get_task_struct(t[k]);
        wake_up_process(t[k]);
    }

    const int cycles = 60;
    for (int i = 0; i < cycles; i++) {
        int before = atomic_read(&sent);
        KEXPECT(wait_long([&] { return atomic_read(&sent) > before + 200; }),
                "cycle %d: %d sent, backlogs %s", i, atomic_read(&sent) - before,
                backlogs_empty() ? "empty" : "not empty");
        int err = cpu_down(3);
        KASSERT(err == 0, "cycle %d: cpu_down %d", i, err);
        before = atomic_read(&sent);
        KEXPECT(wait_long([&] { return atomic_read(&sent) > before + 200; }),
                "cycle %d (CPU 3 down): %d sent, backlogs %s", i, atomic_read(&sent) - before,
                backlogs_empty() ? "empty" : "not empty");
        err = cpu_up(3);
        KASSERT(err == 0, "cycle %d: cpu_up %d", i, err);
        drain(rx[0]);
        drain(rx[1]);
    }

    WRITE_ONCE(stop, true);
    for (auto *task : t) {
        kthread_stop(task);
        put_task_struct(task);
    }
    // A wake-up lost to the CPU that went away leaves its backlog full.
    KEXPECT(wait_long(backlogs_empty));

    static_key_slow_dec(&rps_needed);
    RCU_INIT_POINTER(lo->_rx[0].rps_map, nullptr);
    synchronize_net();
    kfree(map);
    for (auto &snd : s)
        for (auto *sock : snd.sock)
            sock_release(sock);
    sock_release(rx[0]);
    sock_release(rx[1]);
}

extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(struct llist_head, call_single_queue);
}

namespace {

// A call queued for CPU 3 while it was online whose interrupt reaches it
// only once it is dying: the notifier, ahead of the call layer's, queues it
// on the dying CPU and raises the interrupt there.
struct late_call {
    struct call_single_data csd;
    int ran_on;
    bool online_then;
    bool irqs_off_then;
};
late_call late;

void late_call_fn(void *)
{
    late.ran_on = smp_processor_id();
    late.online_then = cpu_online(smp_processor_id());
    late.irqs_off_then = irqs_disabled();
}

int queue_late_call(struct notifier_block *, unsigned long action, void *hcpu)
{
    if (hcpu_to_cpu(hcpu) != 3 || (action & ~CPU_TASKS_FROZEN) != CPU_DYING)
        return NOTIFY_OK;
    late.csd.func = late_call_fn;
    late.csd.flags = CSD_FLAG_LOCK;
    if (llist_add(&late.csd.llist, this_cpu_ptr(&call_single_queue)))
        apic->send_IPI_self(CALL_FUNCTION_SINGLE_VECTOR);
    return NOTIFY_OK;
}

struct notifier_block late_call_nb = { queue_late_call, nullptr, 100 };

} // namespace

// The dying CPU runs what was queued for it before it went: nothing warns,
// and the call's record is free again before the CPU is dead.
KTEST(cpu_hotplug, a_call_queued_before_the_down_runs_on_the_dying_cpu)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    late = {};
    late.ran_on = -1;
    KASSERT(register_cpu_notifier(&late_call_nb) == 0);
    int err = cpu_down(3);
    unregister_cpu_notifier(&late_call_nb);
    KASSERT(err == 0);
    KEXPECT_EQ(late.ran_on, 3);
    KEXPECT(!late.online_then && late.irqs_off_then);
    KEXPECT(!(READ_ONCE(late.csd.flags) & CSD_FLAG_LOCK));
    KEXPECT_EQ(cpu_up(3), 0);
}

// A packet steered to CPU 3 by a choice made before CPU 3 went down (the
// sender preempted in between) goes to the sender's own backlog, not to a
// dead CPU's, which nothing would wake.
KTEST(cpu_hotplug, a_packet_steered_to_a_cpu_gone_down_is_delivered)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    struct net_device *lo = init_net.loopback_dev;
    struct softnet_data *sd3 = &per_cpu(softnet_data, 3);
    KASSERT(cpu_down(3) == 0);
    unsigned int before = sd3->input_queue_tail;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_put(skb, 32);
    skb_reset_network_header(skb);
    skb->dev = lo;
    skb->protocol = htons(0x88b5);      // nobody's: dropped once received
    unsigned int qtail;
    local_bh_disable();
    migrate_disable();
    enqueue_to_backlog(skb, 3, &qtail);
    migrate_enable();
    local_bh_enable();
    KEXPECT_EQ(sd3->input_queue_tail, before);
    KEXPECT(wait_for(backlogs_empty));
    KEXPECT_EQ(skb_queue_len(&sd3->input_pkt_queue), 0u);
    KEXPECT_EQ(cpu_up(3), 0);
}

namespace {

// On CPU 3, interrupts off: the backlog taken off the poll list again, as
// a failed case leaves it (scheduled without its bit, never polled off).
void unlist_backlog(void *)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    if (!test_bit(NAPI_STATE_SCHED, &sd->backlog.state) && !list_empty(&sd->backlog.poll_list))
        list_del_init(&sd->backlog.poll_list);
}

} // namespace

// A steering wake-up sent before its CPU went down and came back reaches a
// backlog whose death drained it (nothing to do, not scheduled): it must
// leave it alone. Scheduled without its bit, the backlog would stay first
// on the poll list for good, never polled and never removed. A packet
// steered there afterwards still arrives.
KTEST(cpu_hotplug, a_backlog_wake_up_that_outlived_its_packets_is_ignored)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    ipv6_ktest::loopback_up up;
    KASSERT(up.err == 0);
    struct softnet_data *sd3 = &per_cpu(softnet_data, 3);
    KASSERT(wait_for([&] { return !READ_ONCE(sd3->backlog.state); }), "CPU 3's backlog idle");
    preempt_disable();
    __smp_call_function_single(3, &sd3->csd, 0);
    preempt_enable();
    KASSERT(wait_for([&] { return !(READ_ONCE(sd3->csd.flags) & CSD_FLAG_LOCK); }));
    // Read from here: a backlog stuck first on the list keeps CPU 3's
    // receive softirq (a real-time thread) busy for good.
    bool listed = READ_ONCE(sd3->backlog.poll_list.next) != &sd3->backlog.poll_list;
    KEXPECT(!listed, "the idle backlog was put on the poll list");
    if (listed)
        smp_call_function_single(3, unlist_backlog, nullptr, 1);

    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_put(skb, 32);
    skb_reset_network_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->protocol = htons(0x88b5);
    unsigned int head = sd3->input_queue_head, qtail;
    local_bh_disable();
    migrate_disable();
    enqueue_to_backlog(skb, 3, &qtail);
    migrate_enable();
    local_bh_enable();
    KEXPECT(wait_for([&] { return (int)(READ_ONCE(sd3->input_queue_head) - head) >= 1; }),
            "the packet steered to CPU 3 taken");
}

// A sender holds the wake-up of CPU 3's backlog (its bit set by the packet
// it queued there, the wake-up still on its list, the sender preempted)
// while CPU 3 goes down: the death takes the packet, the wake-up finds CPU
// 3 gone. Once CPU 3 is back, a packet steered there must still be taken;
// with the bit left set no packet there would ever wake the backlog again.
KTEST(cpu_hotplug, a_wake_up_held_while_its_cpu_went_down_frees_the_backlog)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    ipv6_ktest::loopback_up up;
    KASSERT(up.err == 0);
    struct softnet_data *sd3 = &per_cpu(softnet_data, 3);
    KASSERT(wait_for([&] { return !READ_ONCE(sd3->backlog.state); }), "CPU 3's backlog idle");

    auto packet = [] {
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        if (skb) {
            skb_put(skb, 32);
            skb_reset_network_header(skb);
            skb->dev = init_net.loopback_dev;
            skb->protocol = htons(0x88b5);     // nobody's: dropped once received
        }
        return skb;
    };
    struct sk_buff *skb = packet();
    KASSERT(skb);
    // What enqueue_to_backlog does for a remote target, the list kept here.
    unsigned long flags;
    raw_spin_lock_irqsave(&sd3->input_pkt_queue.raw_lock, flags);
    bool first = !skb_queue_len(&sd3->input_pkt_queue) &&
                 !__test_and_set_bit(NAPI_STATE_SCHED, &sd3->backlog.state);
    if (first) {
        __skb_queue_tail(&sd3->input_pkt_queue, skb);
        sd3->input_queue_tail++;
        sd3->rps_ipi_next = nullptr;
    }
    raw_spin_unlock_irqrestore(&sd3->input_pkt_queue.raw_lock, flags);
    if (!first)
        kfree_skb(skb);
    KASSERT(first, "CPU 3's backlog taken meanwhile");

    KASSERT(cpu_down(3) == 0);
    KEXPECT_EQ(skb_queue_len(&sd3->input_pkt_queue), 0u);
    net_rps_send_ipi(sd3);
    KASSERT(cpu_up(3) == 0);

    skb = packet();
    KASSERT(skb);
    unsigned int head = sd3->input_queue_head, qtail;
    local_bh_disable();
    migrate_disable();
    enqueue_to_backlog(skb, 3, &qtail);
    migrate_enable();
    local_bh_enable();
    KEXPECT(wait_for([&] { return (int)(READ_ONCE(sd3->input_queue_head) - head) >= 1; }),
            "the packet steered to CPU 3 after its return taken (backlog state %lx)",
            READ_ONCE(sd3->backlog.state));
    if (test_bit(NAPI_STATE_SCHED, &sd3->backlog.state) && skb_queue_len(&sd3->input_pkt_queue)) {
        // Left asleep: wake it, so the suites after this one run.
        preempt_disable();
        __smp_call_function_single(3, &sd3->csd, 0);
        preempt_enable();
        KEXPECT(wait_for(backlogs_empty));
    }
}
