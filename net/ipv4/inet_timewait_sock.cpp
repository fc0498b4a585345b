// TIME-WAIT sockets: taking a closed connection's place in the hash tables
// and dying on time. Long waits sit on a slow wheel of 8 slots turned by
// one timer (a run kills at most 101; a work item finishes crowded slots),
// short ones on a calendar of 32-jiffy rows.
#include <tovra/inet_timewait_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/net_namespace.h>
#include <tovra/rculist_nulls.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

// Whether tw was on a death list; unlinks it. Caller holds death_lock.
bool inet_twsk_del_dead_node(struct inet_timewait_sock *tw)
{
    // A null pprev is the mark of being on no death list, which is why inet_twsk_alloc clears it
    // and why it is cleared again after the unlink. The answer tells the caller whether the death
    // row's reference and its share of tw_count are now the caller's to settle.
    if (!tw->tw_death_node.pprev)
        return false;
    __hlist_del(&tw->tw_death_node);
    tw->tw_death_node.pprev = nullptr;
    return true;
}

} // namespace

extern "C" {

// Out of both tables; the links' references go (the caller keeps one).
static void __inet_twsk_kill(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
    // Collects how many links this call really undid, 0 to 2, so that a second kill of the same tw
    // drops nothing twice. The two locks are taken one after the other, not nested.
    int refcnt;
    {
        spin_guard g(inet_ehash_lockp(hashinfo, tw->tw_hash));
        refcnt = inet_twsk_unhash(tw);
    }
    struct inet_bind_hashbucket *bhead =
        &hashinfo->bhash[inet_bhashfn(twsk_net(tw), tw->tw_num, hashinfo->bhash_size)];
    {
        spin_guard g(&bhead->lock);
        refcnt += inet_twsk_bind_unhash(tw, hashinfo);
    }
    // The caller's own reference must outlast the links' ones: with chain and bucket undone,
    // refcnt is 2 and the count must be at least 3. So the subtraction cannot reach zero, and
    // freeing is left to inet_twsk_put.
    BUG_ON(refcnt >= atomic_read(&tw->tw_refcnt));
    atomic_sub(refcnt, &tw->tw_refcnt);
}

// Kills the sockets of slow slot `slot`, dropping death_lock around each;
// 1 when it stopped at the quota. Caller holds death_lock.
static int inet_twdr_do_twkill_work(struct inet_timewait_death_row *twdr, const int slot)
{
    unsigned int killed = 0;
    int ret = 0;
    // The head is read afresh on each pass, because the list may change while death_lock is
    // dropped.
    while (!hlist_empty(&twdr->cells[slot])) {
        auto *tw = hlist_entry(twdr->cells[slot].first, struct inet_timewait_sock,
                               tw_death_node);
        // Unlinked before the lock is dropped: an inet_twsk_deschedule running meanwhile then
        // finds tw on no list and leaves the death row's reference to the put below.
        inet_twsk_del_dead_node(tw);
        spin_unlock(&twdr->death_lock);
        __inet_twsk_kill(tw, twdr->hashinfo);
        NET_INC_STATS_BH(twsk_net(tw), NET_MIB_TIMEWAITED);
        inet_twsk_put(tw);
        killed++;
        spin_lock(&twdr->death_lock);
        // Tested after the increment, so a slot of exactly 101 sockets returns 1 although it is
        // now empty; the next call finds nothing and returns 0.
        if (killed > INET_TWDR_TWKILL_QUOTA) {
            ret = 1;
            break;
        }
    }
    // Settled only at the end, under the lock. Until then tw_count still includes the killed
    // sockets, so a deschedule in between cannot bring it to zero and stop the timer.
    twdr->tw_count -= (int)killed;
    return ret;
}


// Caller holds the established bucket's lock.
int inet_twsk_unhash(struct inet_timewait_sock *tw)
{
    // Returns the number of references the caller has to drop, 0 when tw has already left the
    // chain.
    if (hlist_nulls_unhashed(&tw->tw_node))
        return 0;
    hlist_nulls_del_init_rcu(&tw->tw_node);
    return 1;
}

// Caller holds the bind chain's lock.
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
    // tw_tb doubles as the "still an owner" mark. tw leaves the owners before the bucket is
    // offered for destruction, since a bucket lives while it has one.
    struct inet_bind_bucket *tb = tw->tw_tb;
    if (!tb)
        return 0;
    __hlist_del(&tw->tw_bind_node);
    tw->tw_tb = nullptr;
    inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
    return 1;
}

void inet_twsk_free(struct inet_timewait_sock *tw)
{
    // Both pointers are read first because tw is gone after kmem_cache_free. The module reference
    // goes last, as the destructor and the slab belong to the protocol it pins.
    struct proto *prot = tw->tw_prot;
    struct module *owner = prot->owner;
    if (prot->twsk_prot->twsk_destructor)
        prot->twsk_prot->twsk_destructor((struct sock *)tw);
    kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
    module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
    if (atomic_dec_and_test(&tw->tw_refcnt))
        inet_twsk_free(tw);
}
EXPORT_SYMBOL_GPL(inet_twsk_put);

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, const int state)
{
    // The same proto is stored in tw_prot, so inet_twsk_free returns the object to the slab it
    // came from and drops the module reference taken below.
    struct proto *prot = sk->sk_prot_creator;
    auto *tw = (struct inet_timewait_sock *)kmem_cache_alloc(prot->twsk_prot->twsk_slab,
                                                             GFP_ATOMIC);
    if (!tw)
        return nullptr;
    const struct inet_sock *inet = inet_sk(sk);
    // Not cleared as a whole: a lock-free reader may still be walking
    // through the chain link of a reused object.
    tw->tw_daddr = inet->inet_daddr;
    tw->tw_rcv_saddr = inet->inet_rcv_saddr;
    tw->tw_bound_dev_if = sk->sk_bound_dev_if;
    tw->tw_tos = inet->tos;
    tw->tw_num = inet->inet_num;
    // Table walkers such as inet_twsk_purge recognise the object by this state; the state asked
    // for by the caller is kept in tw_substate.
    tw->tw_state = TCP_TIME_WAIT;
    tw->tw_substate = (unsigned char)state;
    tw->tw_sport = inet->inet_sport;
    tw->tw_dport = inet->inet_dport;
    tw->tw_family = sk->sk_family;
    tw->tw_reuse = sk->sk_reuse;
    // Kept so that a port-sharing bind of another user may take the port
    // from a connection that is only waiting out its time.
    tw->__tw_common.skc_reuseport = sk->sk_reuseport;
    // The socket's own hash puts tw in the same chain under the same lock, which lets the
    // hashdance swap the two in one locked step.
    tw->tw_hash = sk->sk_hash;
    tw->tw_ipv6only = 0;
    tw->tw_transparent = inet->transparent;
    tw->tw_flowlabel = 0;
    tw->tw_pad = 0;
    tw->tw_prot = prot;
    tw->tw_net = sock_net(sk);
    tw->tw_timeout = 0;
    tw->tw_rcv_wscale = 0;
    tw->tw_ttd = 0;
    tw->tw_tb = nullptr;
    // Only pprev is reset, which reads as unhashed; next stays as it was, unlike in the two nodes
    // below, whose lists are changed under locks.
    tw->tw_node.pprev = nullptr;
    tw->tw_bind_node.next = nullptr;
    tw->tw_bind_node.pprev = nullptr;
    tw->tw_death_node.next = nullptr;
    tw->tw_death_node.pprev = nullptr;
    // No lookup may take it before it is complete.
    atomic_set(&tw->tw_refcnt, 0);
    __module_get(prot->owner);
    return tw;
}
EXPORT_SYMBOL_GPL(inet_twsk_alloc);

// Expects a tw fresh from inet_twsk_alloc and leaves the caller one reference to put. With a bind
// bucket the count becomes 3: chain, caller and bucket.
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk,
                           struct inet_hashinfo *hashinfo)
{
    const struct inet_sock *inet = inet_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->sk_hash);
    struct inet_bind_hashbucket *bhead =
        &hashinfo->bhash[inet_bhashfn(sock_net(sk), inet->inet_num, hashinfo->bhash_size)];
    int refs = 2;                       // the hash chain and the caller

    {
        // Into the port's owners; the socket stays there until released.
        spin_guard g(&bhead->lock);
        tw->tw_tb = icsk->icsk_bind_hash;
        if (!WARN_ON(!icsk->icsk_bind_hash)) {
            hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
            refs++;
        }
    }
    bool was_hashed = false;
    {
        // Lookups find the socket or tw, never neither.
        spin_guard g(inet_ehash_lockp(hashinfo, sk->sk_hash));
        // Set before tw enters the chain, because a lookup passes over an object whose count is
        // zero.
        atomic_set(&tw->tw_refcnt, refs);
        hlist_nulls_add_head_rcu(&tw->tw_node, &ehead->chain);
        if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
            hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
            was_hashed = true;
        }
    }
    if (was_hashed)
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}
EXPORT_SYMBOL_GPL(__inet_twsk_hashdance);

// Puts tw on a death list or moves it to another. A first call takes a reference for the death
// row; a repeated one keeps the reference it has and only corrects tw_count, which is raised again
// at the end.
void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr,
                        const int timeo, const int timewait_len)
{
    struct hlist_head *list;
    // Rounded up to whole 32-jiffy rows so that nothing dies early: a timeo of 32 gives 1, 33
    // gives (33 + 31) >> 5 = 2.
    int slot = (timeo + (1 << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK;

    spin_guard_bh g(&twdr->death_lock);
    if (inet_twsk_del_dead_node(tw))
        twdr->tw_count--;
    else
        atomic_inc(&tw->tw_refcnt);     // the death row's

    if (slot >= INET_TWDR_RECYCLE_SLOTS) {
        if (timeo >= timewait_len) {
            // Seven slots ahead is the furthest possible: eight would wrap to the current slot,
            // which is the next to be emptied.
            slot = INET_TWDR_TWKILL_SLOTS - 1;
        } else {
            slot = DIV_ROUND_UP(timeo, twdr->period);
            if (slot >= INET_TWDR_TWKILL_SLOTS)
                slot = INET_TWDR_TWKILL_SLOTS - 1;
        }
        tw->tw_ttd = (u32)(jiffies + (unsigned long)timeo);
        // With the wheel at slot 6 and a wait of 2.5 periods, rounded up to 3, tw lands in (6 + 3)
        // & 7 = 1. The timer's fourth run from now empties it, after at least three full periods.
        slot = (twdr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1);
        list = &twdr->cells[slot];
    } else {
        unsigned long due = jiffies + ((unsigned long)slot << INET_TWDR_RECYCLE_TICK);
        tw->tw_ttd = (u32)due;
        // A negative hand means the calendar is idle, so row 0 starts at the present jiffy and
        // slot is already the row's index.
        if (twdr->twcal_hand < 0) {
            twdr->twcal_hand = 0;
            twdr->twcal_jiffie = jiffies;
            mod_timer(&twdr->twcal_timer, due);
        } else {
            // The timer is only ever pulled forward here; for later rows inet_twdr_twcal_tick sets
            // it again itself.
            if (time_after(twdr->twcal_timer.expires, due))
                mod_timer(&twdr->twcal_timer, due);
            slot = (twdr->twcal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        list = &twdr->twcal_row[slot];
    }
    hlist_add_head(&tw->tw_death_node, list);
    // The count covers wheel and calendar together, so the slow timer also runs while only
    // calendar rows are filled.
    if (twdr->tw_count++ == 0)
        mod_timer(&twdr->tw_timer, jiffies + (unsigned long)twdr->period);
}
EXPORT_SYMBOL_GPL(inet_twsk_schedule);

// The caller must hold a reference of its own. It works on a tw that is on no death list too: the
// tables are still cleared.
void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr)
{
    {
        spin_guard_bh g(&twdr->death_lock);
        if (inet_twsk_del_dead_node(tw)) {
            inet_twsk_put(tw);          // the caller still holds one
            if (--twdr->tw_count == 0)
                del_timer(&twdr->tw_timer);
        }
    }
    __inet_twsk_kill(tw, twdr->hashinfo);
}
EXPORT_SYMBOL(inet_twsk_deschedule);

void inet_twdr_hangman(unsigned long data)
{
    auto *twdr = (struct inet_timewait_death_row *)data;
    spin_guard g(&twdr->death_lock);
    // Returning without rearming is enough, as the next inet_twsk_schedule sees a zero count and
    // starts the timer.
    if (twdr->tw_count == 0)
        return;
    bool need_timer = false;
    if (inet_twdr_do_twkill_work(twdr, twdr->slot)) {
        // Left to the work item; this slot comes round again.
        twdr->thread_slots |= 1U << twdr->slot;
        schedule_work(&twdr->twkill_work);
        need_timer = true;
    } else {
        if (twdr->tw_count)
            need_timer = true;
        // Only an emptied slot is left behind; after a quota stop the wheel stands still and the
        // next run takes the same slot.
        twdr->slot = (twdr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
    }
    if (need_timer)
        mod_timer(&twdr->tw_timer, jiffies + (unsigned long)twdr->period);
}
EXPORT_SYMBOL_GPL(inet_twdr_hangman);

void inet_twdr_twkill_work(struct work_struct *work)
{
    auto *twdr = container_of(work, struct inet_timewait_death_row, twkill_work);
    // Checked again after each sweep, because death_lock is dropped during the kills and the timer
    // may mark a slot the loop has already passed.
    while (READ_ONCE(twdr->thread_slots)) {
        spin_guard_bh g(&twdr->death_lock);
        for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
            if (!(twdr->thread_slots & (1U << i)))
                continue;
            while (inet_twdr_do_twkill_work(twdr, i) != 0) {
                if (need_resched()) {
                    // Sleeping needs the lock released and bottom halves enabled; the kill
                    // routine's own plain unlock leaves them disabled.
                    spin_unlock_bh(&twdr->death_lock);
                    schedule();
                    spin_lock_bh(&twdr->death_lock);
                }
            }
            // A return of 0 means the slot was seen empty under the lock, which is still held
            // here.
            twdr->thread_slots &= ~(1U << i);
        }
    }
}
EXPORT_SYMBOL_GPL(inet_twdr_twkill_work);

void inet_twdr_twcal_tick(unsigned long data)
{
    auto *twdr = (struct inet_timewait_death_row *)data;
    unsigned long now = jiffies;
    int killed = 0;
    bool adv = false;

    spin_guard g(&twdr->death_lock);
    if (twdr->twcal_hand < 0)
        return;
    int slot = twdr->twcal_hand;
    unsigned long j = twdr->twcal_jiffie;
    for (int n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
        // With hand 5, twcal_jiffie 1000 and now 1040, rows 5 (1000) and 6 (1032) are emptied. Row
        // 7 (1064) becomes the new hand, and the timer goes to the first filled row from there on.
        if (time_before_eq(j, now)) {
            struct hlist_head *row = &twdr->twcal_row[slot];
            while (!hlist_empty(row)) {
                auto *tw = hlist_entry(row->first, struct inet_timewait_sock, tw_death_node);
                inet_twsk_del_dead_node(tw);
                // The table locks nest inside death_lock here, so code holding a chain lock must
                // not call anything that takes death_lock, such as inet_twsk_schedule.
                __inet_twsk_kill(tw, twdr->hashinfo);
                NET_INC_STATS_BH(twsk_net(tw), NET_MIB_TIMEWAITKILLED);
                inet_twsk_put(tw);
                killed++;
            }
        } else {
            if (!adv) {
                adv = true;
                twdr->twcal_jiffie = j;
                twdr->twcal_hand = slot;
            }
            if (!hlist_empty(&twdr->twcal_row[slot])) {
                mod_timer(&twdr->twcal_timer, j);
                goto out;
            }
        }
        j += 1UL << INET_TWDR_RECYCLE_TICK;
        slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
    }
    // Reached only when no later row holds a socket: the calendar goes idle, even if a new hand
    // was noted above.
    twdr->twcal_hand = -1;
out:
    twdr->tw_count -= killed;
    if (twdr->tw_count == 0)
        del_timer(&twdr->tw_timer);
}
EXPORT_SYMBOL_GPL(inet_twdr_twcal_tick);

// Kills the family's TIME-WAIT sockets whose namespace has a count of zero; those of live
// namespaces stay.
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr,
                     int family)
{
    if (!hashinfo->ehash)
        return;
    for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
        struct sock *sk;
        const struct hlist_nulls_node *node;
    restart_rcu:
        rcu_read_lock();
    restart:
        sk_nulls_for_each_rcu(sk, node, &head->chain) {
            if (sk->sk_state != TCP_TIME_WAIT)
                continue;
            struct inet_timewait_sock *tw = inet_twsk(sk);
            if (tw->tw_family != family || atomic_read(&twsk_net(tw)->count))
                continue;
            // A zero count means tw is being freed or is not complete yet.
            if (unlikely(!atomic_inc_not_zero(&tw->tw_refcnt)))
                continue;
            // Until the reference was taken the object could be freed and reused for another
            // connection, so the tests are repeated now that it is pinned.
            if (unlikely(tw->tw_family != family || atomic_read(&twsk_net(tw)->count))) {
                inet_twsk_put(tw);
                goto restart;
            }
            rcu_read_unlock();
            // The kill takes the table locks without disabling bottom halves itself. The walk's
            // place is lost once the RCU section ends, so the chain is then started over; it is
            // shorter by the killed tw.
            local_bh_disable();
            inet_twsk_deschedule(tw, twdr);
            local_bh_enable();
            inet_twsk_put(tw);
            goto restart_rcu;
        }
        // Followed a socket into another chain: this one again.
        if (get_nulls_value(node) != slot)
            goto restart;
        rcu_read_unlock();
    }
}
EXPORT_SYMBOL_GPL(inet_twsk_purge);

} // extern "C"
