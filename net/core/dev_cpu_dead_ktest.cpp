// A CPU that dies with work of the receive and transmit paths on it: while
// it is dying (its CPU_DYING notification, interrupts off, never to run
// again) packets are put into its backlog, buffers on its completion queue
// and a device's NAPI context on its poll list. After the CPU is dead the
// live CPUs deliver every packet once, free every buffer and poll the
// context; the dead CPU's backlog context is left idle for its return.
#include "rxdev_fixture.h"
#include "dev_rx_internal.h"
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/interrupt.h>

using namespace rxtest;

namespace {

constexpr int PACKETS = 40, FREES = 12;
struct sk_buff *packets[PACKETS];
struct sk_buff *frees[FREES];
atomic_t freed;
DECLARE_WAIT_QUEUE_HEAD(freed_wq);
unsigned int victim;
int dying_cpu = -1;
struct napi_struct napi;
int napi_cpu = -1;
DECLARE_WAIT_QUEUE_HEAD(napi_wq);

void count_free(struct sk_buff *)
{
    atomic_inc(&freed);
    wake_up(&freed_wq);
}

int napi_poll(struct napi_struct *n, int budget)
{
    WRITE_ONCE(napi_cpu, raw_smp_processor_id());
    napi_complete(n);
    wake_up(&napi_wq);
    return 0;
}

int dying(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DYING || (unsigned long)hcpu != victim)
        return NOTIFY_OK;
    dying_cpu = raw_smp_processor_id();
    unsigned int qtail;
    for (struct sk_buff *skb : packets)
        enqueue_to_backlog(skb, (int)victim, &qtail);
    for (struct sk_buff *skb : frees)
        dev_kfree_skb_irq(skb);
    napi_schedule(&napi);
    return NOTIFY_OK;
}

struct notifier_block dying_nb = {
    .notifier_call = dying,
};

} // namespace

KTEST(dev_cpu_dead, backlog_completions_and_napi_move_to_a_live_cpu)
{
    // Four-CPU boots run it; one CPU has none to lose.
    if (num_online_cpus() < 2)
        return;
    victim = cpumask_last(cpu_online_mask);
    struct net_device *dev = create("cpud%d");
    struct record *rec = new_record(0, 4);
    KASSERT(dev && rec);
    struct recorder r;
    listen(&r, rec, P_TEST, dev);
    netif_napi_add(dev, &napi, napi_poll, 16);
    napi_enable(&napi);

    for (int i = 0; i < PACKETS; i++) {
        u32 w[2] = {be_word((u32)i), be_word(0x5eed)};
        packets[i] = frame(dev, P_TEST, w, sizeof(w));
        KASSERT(packets[i]);
    }
    atomic_set(&freed, 0);
    for (auto &skb : frees) {
        skb = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb);
        skb->destructor = count_free;
    }
    napi_cpu = -1;
    dying_cpu = -1;

    KASSERT(register_cpu_notifier(&dying_nb) == 0);
    int err = cpu_down(victim);
    unregister_cpu_notifier(&dying_nb);
    KASSERT(err == 0, "cpu_down(%u): %d", victim, err);
    KEXPECT_EQ(dying_cpu, (int)victim);

    KEXPECT(rec->wait_for(PACKETS), "%u of %d packets", rec->n, PACKETS);
    KEXPECT(wait_event_timeout(freed_wq, atomic_read(&freed) == FREES, 20 * HZ) > 0, "%d freed",
            atomic_read(&freed));
    KEXPECT(wait_event_timeout(napi_wq, READ_ONCE(napi_cpu) >= 0, 20 * HZ) > 0);
    KEXPECT(napi_cpu != (int)victim && cpu_online(napi_cpu), "napi polled on %d", napi_cpu);

    // Each packet once, in order, on live CPUs.
    KEXPECT_EQ(rec->n, (unsigned int)PACKETS);
    for (unsigned int i = 0; i < rec->n && i < (unsigned int)PACKETS; i++) {
        KEXPECT_EQ(rec->word[i], i, "packet %u", i);
        KEXPECT(rec->cpu[i] != victim, "packet %u on the dead CPU", i);
    }
    struct softnet_data *oldsd = &per_cpu(softnet_data, victim);
    KEXPECT_EQ(skb_queue_len(&oldsd->input_pkt_queue), 0u);
    KEXPECT_EQ(skb_queue_len(&oldsd->process_queue), 0u);
    KEXPECT(!oldsd->completion_queue);
    KEXPECT(list_empty(&oldsd->poll_list));
    // Its backlog context stays with it, idle, ready for its return.
    KEXPECT_EQ(oldsd->backlog.state, 0ul);

    KEXPECT_EQ(cpu_up(victim), 0);
    // Back, the CPU receives again through its own backlog.
    unsigned int before = rec->n;
    struct sk_buff *skb = frame(dev, P_TEST, "back", 4);
    KASSERT(skb);
    unsigned int qtail;
    local_bh_disable();
    KEXPECT_EQ(enqueue_to_backlog(skb, (int)victim, &qtail), NET_RX_SUCCESS);
    local_bh_enable();
    KEXPECT(rec->wait_for(before + 1));
    KEXPECT_EQ(rec->cpu[before], victim);

    napi_disable(&napi);
    netif_napi_del(&napi);
    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}
