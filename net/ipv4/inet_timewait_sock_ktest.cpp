// TIME-WAIT sockets: the hash dance that puts one in a connection's place,
// the slots its timeout chooses on the calendar and the slow wheel, the
// per-run kill quota with the work item that finishes a crowded slot, the
// timers killing on time, and the purge of a dead namespace's sockets.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/workqueue.h>
#include "inet_hash_ktest.h"

using namespace inet_hash_ktest;

namespace {

const __be32 LOCAL = ip4(10, 2, 0, 1);
const __be32 PEER = ip4(192, 0, 2, 20);

// A TIME-WAIT object made from a connection template, held only by the
// caller (in no table and on no death row).
struct inet_timewait_sock *loose_tw(struct sock *from)
{
    struct inet_timewait_sock *tw = inet_twsk_alloc(from, TCP_TIME_WAIT);
    if (tw)
        atomic_set(&tw->tw_refcnt, 1);
    return tw;
}

bool on_list(const struct hlist_head *list, const struct inet_timewait_sock *tw)
{
    for (const struct hlist_node *n = list->first; n; n = n->next)
        if (n == &tw->tw_death_node)
            return true;
    return false;
}

// A death row whose slow wheel turns every `period` jiffies.
struct inet_timewait_death_row fast_row =
    INET_TIMEWAIT_DEATH_ROW_INIT(fast_row, 25, &table, 1000);

// A death row whose timers do nothing: what scheduling did stays to be
// looked at, however slowly the case runs.
struct inet_timewait_death_row still_row =
    INET_TIMEWAIT_DEATH_ROW_INIT(still_row, TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS, &table, 100);

void timer_does_nothing(unsigned long) {}

// still_row, its timers made to do nothing.
struct inet_timewait_death_row *still()
{
    still_row.twcal_timer.function = timer_does_nothing;
    still_row.tw_timer.function = timer_does_nothing;
    return &still_row;
}

// Empties a row's wheel when a case ends, however it ends: objects a
// failure left there would fail the cases after it.
class wheel_emptied_at_end {
public:
    explicit wheel_emptied_at_end(struct inet_timewait_death_row *dr) : dr_(dr) {}
    ~wheel_emptied_at_end()
    {
        flush_work(&dr_->twkill_work);
        for (auto &cell : dr_->cells) {
            while (struct hlist_node *n = READ_ONCE(cell.first)) {
                auto *tw = hlist_entry(n, struct inet_timewait_sock, tw_death_node);
                atomic_inc(&tw->tw_refcnt);
                inet_twsk_deschedule(tw, dr_);
                inet_twsk_put(tw);
            }
        }
        spin_guard_bh g(&dr_->death_lock);
        dr_->thread_slots = 0;
    }
    wheel_emptied_at_end(const wheel_emptied_at_end &) = delete;

private:
    struct inet_timewait_death_row *dr_;
};

} // namespace

// The object takes the connection's place in both tables: lookups find it
// and never the socket, its references are the chain's, the bucket's and
// the caller's, and a deschedule of an unscheduled one only unhashes it.
KTEST(inet_twsk, hash_dance_takes_the_connections_place)
{
    KASSERT(ready());
    struct sock *sk = make_sock(TCP_ESTABLISHED, LOCAL, 7000, PEER, 7001);
    KASSERT(sk && bind_port(sk));
    sk->sk_bound_dev_if = 3;
    inet_hash(sk);
    int inuse = sock_prot_inuse_get(&init_net, &prot);
    struct inet_timewait_sock *tw = inet_twsk_alloc(sk, TCP_FIN_WAIT2);
    KASSERT(tw);
    KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 0, "no lookup may take it yet");
    KEXPECT_EQ(tw->tw_state, TCP_TIME_WAIT);
    KEXPECT_EQ(tw->tw_substate, TCP_FIN_WAIT2);
    KEXPECT_EQ(tw->tw_hash, sk->sk_hash);
    KEXPECT_EQ(tw->tw_bound_dev_if, 3);
    KEXPECT_EQ(tw->tw_sport, htons(7000));

    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    __inet_twsk_hashdance(tw, sk, &table);
    KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 3);
    KEXPECT_EQ(tw->tw_tb, tb);
    KEXPECT_EQ(tb->num_owners, 1, "the bucket counts sockets only");
    KEXPECT(hlist_nulls_unhashed(&sk->sk_nulls_node));
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &prot), inuse - 1);
    struct sock *got = __inet_lookup_established(&init_net, &table, PEER, htons(7001), LOCAL,
                                                 7000, 3);
    KEXPECT_EQ(got, (struct sock *)tw);
    if (got)
        sock_gen_put(got);

    // The socket leaves its port; the object keeps the bucket alive.
    drop_sock(sk);
    KEXPECT_EQ(bucket_of(&init_net, 7000), tb);
    KEXPECT_EQ(tb->num_owners, 0);

    int freed = atomic_read(&tw_freed);
    inet_twsk_deschedule(tw, &death_row);
    KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 1);
    KEXPECT_EQ(tw->tw_tb, nullptr);
    KEXPECT_EQ(bucket_of(&init_net, 7000), nullptr, "freed with its last owner");
    KEXPECT_EQ(__inet_lookup_established(&init_net, &table, PEER, htons(7001), LOCAL, 7000, 3),
               nullptr);
    inet_twsk_put(tw);
    KEXPECT_EQ(atomic_read(&tw_freed), freed + 1);
    KEXPECT_EQ(ehash_entries(), 0);
}

// Timeouts up to 992 jiffies go on the calendar, longer ones on the slow
// wheel; one of the full TIME-WAIT length lands 7 slots ahead; scheduling
// again moves the object without another reference or count.
KTEST(inet_twsk, schedule_chooses_the_calendar_or_the_wheel)
{
    KASSERT(ready());
    struct sock *from = make_sock(TCP_ESTABLISHED, LOCAL, 7100, PEER, 7101);
    KASSERT(from);
    struct inet_timewait_death_row *dr = still();
    KASSERT(dr->tw_count == 0 && dr->twcal_hand == -1, "the row is idle");

    struct inet_timewait_sock *cal = loose_tw(from);
    struct inet_timewait_sock *wheel = loose_tw(from);
    KASSERT(cal && wheel);
    unsigned long before = jiffies;
    inet_twsk_schedule(cal, dr, 992, TCP_TIMEWAIT_LEN);
    KEXPECT_EQ(dr->twcal_hand, 0, "the calendar starts at its first row");
    KEXPECT(on_list(&dr->twcal_row[31], cal), "992 jiffies is row 31");
    KEXPECT(!time_before(cal->tw_ttd, before + 992) && !time_after(cal->tw_ttd, jiffies + 992));
    KEXPECT_EQ(atomic_read(&cal->tw_refcnt), 2, "the row's reference");
    KEXPECT_EQ(dr->tw_count, 1);
    KEXPECT(timer_pending(&dr->tw_timer), "the first object starts the wheel");

    int slot = dr->slot;
    inet_twsk_schedule(wheel, dr, 993, TCP_TIMEWAIT_LEN);
    int ahead = DIV_ROUND_UP(993, dr->period);
    KEXPECT(on_list(&dr->cells[(slot + ahead) & 7], wheel), "993 jiffies is the wheel");
    KEXPECT_EQ(dr->tw_count, 2);

    inet_twsk_schedule(wheel, dr, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
    KEXPECT(on_list(&dr->cells[(slot + 7) & 7], wheel), "the full length is 7 slots ahead");
    KEXPECT(!on_list(&dr->cells[(slot + ahead) & 7], wheel));
    KEXPECT_EQ(atomic_read(&wheel->tw_refcnt), 2, "moved, not referenced again");
    KEXPECT_EQ(dr->tw_count, 2);
    // A calendar object moved to the wheel leaves the calendar.
    inet_twsk_schedule(cal, dr, 5 * TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
    KEXPECT(!on_list(&dr->twcal_row[31], cal));
    KEXPECT(on_list(&dr->cells[(slot + 7) & 7], cal));

    int freed = atomic_read(&tw_freed);
    struct inet_timewait_sock *const each1[] = { cal, wheel };
    for (auto tw : each1) {
        inet_twsk_deschedule(tw, dr);
        KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 1);
        inet_twsk_put(tw);
    }
    KEXPECT_EQ(atomic_read(&tw_freed), freed + 2);
    KEXPECT_EQ(dr->tw_count, 0);
    KEXPECT(!timer_pending(&dr->tw_timer), "the wheel stops with the last object");
    drop_sock(from);
}

// One wheel run kills at most 101 objects of its slot; the kill work takes
// the rest, and the slot stays current until it is empty.
KTEST(inet_twsk, a_crowded_slot_is_finished_by_the_kill_work)
{
    KASSERT(ready());
    struct sock *from = make_sock(TCP_ESTABLISHED, LOCAL, 7200, PEER, 7201);
    KASSERT(from);
    // The wheel turns only by hand: filling the slot may take longer than
    // a turn of its timer on a slow host.
    struct inet_timewait_death_row *dr = still();
    KASSERT(dr->tw_count == 0);
    wheel_emptied_at_end empty(dr);
    constexpr int N = 250;
    int freed = atomic_read(&tw_freed);
    u64 tw_killed = net_mib(&init_net, NET_MIB_TIMEWAITED);
    int slot = dr->slot;
    for (int i = 0; i < N; i++) {
        struct inet_timewait_sock *tw = loose_tw(from);
        KASSERT(tw);
        inet_twsk_schedule(tw, dr, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);              // the row's reference remains
    }
    KEXPECT_EQ(dr->tw_count, N);
    // Turn the wheel by hand to the crowded slot.
    {
        spin_guard_bh g(&dr->death_lock);
        dr->slot = (slot + 7) & 7;
    }
    tw_counting_task = current;
    atomic_set(&tw_freed_by_task, 0);
    local_bh_disable();
    inet_twdr_hangman((unsigned long)dr);
    local_bh_enable();
    tw_counting_task = nullptr;
    KEXPECT_EQ(atomic_read(&tw_freed_by_task), 101, "the run's own kills");
    KEXPECT_EQ(dr->slot, (slot + 7) & 7, "the slot does not advance");
    KEXPECT(timer_pending(&dr->tw_timer));
    flush_work(&dr->twkill_work);
    KEXPECT_EQ(atomic_read(&tw_freed), freed + N);
    KEXPECT_EQ(dr->tw_count, 0);
    KEXPECT_EQ(dr->thread_slots, 0u);
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TIMEWAITED), tw_killed + N);
    // The next run finds nothing and lets the wheel stop.
    local_bh_disable();
    inet_twdr_hangman((unsigned long)dr);
    local_bh_enable();
    del_timer_sync(&dr->tw_timer);
    drop_sock(from);
}

// The real timers kill on time: the calendar at its row's time (counted as
// "TWKilled") and then goes idle; the slow wheel after 7 of its periods.
KTEST(inet_twsk, timers_kill_on_time)
{
    KASSERT(ready());
    struct sock *from = make_sock(TCP_ESTABLISHED, LOCAL, 7300, PEER, 7301);
    KASSERT(from);
    struct inet_timewait_death_row *dr = &fast_row;
    u64 cal_killed = net_mib(&init_net, NET_MIB_TIMEWAITKILLED);

    int freed = atomic_read(&tw_freed);
    struct inet_timewait_sock *tw = loose_tw(from);
    KASSERT(tw);
    inet_twsk_schedule(tw, dr, 64, 200);
    u32 due = tw->tw_ttd;
    inet_twsk_put(tw);
    KEXPECT(sleep_until([&] { return atomic_read(&tw_freed) == freed + 1; }, 60));
    KEXPECT(!time_before(tw_freed_at, (unsigned long)due), "died at %lu, due %u", tw_freed_at,
            due);
    KEXPECT(sleep_until([&] { return READ_ONCE(dr->twcal_hand) == -1; }, 60),
            "the calendar goes idle");
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TIMEWAITKILLED), cal_killed + 1);
    KEXPECT_EQ(dr->tw_count, 0);

    tw = loose_tw(from);
    KASSERT(tw);
    unsigned long start = jiffies;
    inet_twsk_schedule(tw, dr, 1000, 1000);
    inet_twsk_put(tw);
    KEXPECT(sleep_until([&] { return atomic_read(&tw_freed) == freed + 2; }, 60));
    KEXPECT(!time_before(tw_freed_at, start + 7 * (unsigned long)dr->period),
            "died after %lu jiffies", tw_freed_at - start);
    KEXPECT(sleep_until([&] { return !timer_pending(&dr->tw_timer); }, 60),
            "the wheel stops once empty");
    drop_sock(from);
}

// Namespace exit: TIME-WAIT objects of a namespace no longer in use are
// descheduled and freed; those of a live one stay.
KTEST(inet_twsk, purge_kills_only_a_dead_namespaces_objects)
{
    KASSERT(ready());
    // A namespace already at its end (use count 0); only its address and
    // count are read on this path.
    static struct net dead;
    atomic_set(&dead.count, 0);

    struct inet_timewait_sock *tws[2];
    struct net *nets[2] = { &dead, &init_net };
    for (int i = 0; i < 2; i++) {
        struct sock *sk = make_sock(TCP_ESTABLISHED, LOCAL, 7400, PEER, 7401);
        KASSERT(sk);
        if (nets[i] != &init_net) {
            put_net(sock_net(sk));
            sock_net_set(sk, nets[i]);
        }
        KASSERT(bind_port(sk));
        tws[i] = inet_twsk_alloc(sk, TCP_TIME_WAIT);
        KASSERT(tws[i]);
        sk->sk_hash = inet_ehashfn(nets[i], LOCAL, 7400, PEER, htons(7401));
        tws[i]->tw_hash = sk->sk_hash;
        __inet_twsk_hashdance(tws[i], sk, &table);
        inet_twsk_schedule(tws[i], &death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tws[i]);
        inet_put_port(sk);
        if (nets[i] != &init_net)
            sock_net_set(sk, get_net(&init_net));
        sock_put(sk);
    }
    int freed = atomic_read(&tw_freed);
    inet_twsk_purge(&table, &death_row, AF_INET6);
    KEXPECT_EQ(atomic_read(&tw_freed), freed, "another family stays");
    inet_twsk_purge(&table, &death_row, AF_INET);
    KEXPECT_EQ(atomic_read(&tw_freed), freed + 1);
    KEXPECT_EQ(bucket_of(&dead, 7400), nullptr);
    KEXPECT_EQ(death_row.tw_count, 1);
    struct sock *live = __inet_lookup_established(&init_net, &table, PEER, htons(7401), LOCAL,
                                                  7400, 0);
    KEXPECT_EQ(live, (struct sock *)tws[1]);
    if (live) {
        inet_twsk_deschedule(tws[1], &death_row);
        sock_gen_put(live);
    }
    KEXPECT_EQ(atomic_read(&tw_freed), freed + 2);
    KEXPECT_EQ(ehash_entries(), 0);
    KEXPECT_EQ(death_row.tw_count, 0);
}
