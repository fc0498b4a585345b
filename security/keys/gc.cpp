// The key collector: the one place keys are freed. It reaps keys whose last
// reference went, purges links to expired, invalidated and dead keys from
// keyrings once the delay has passed, re-arms its timer for the next expiry
// and kills the keys of a type being unregistered.
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/wait.h>

void key_free_for_gc(struct key *key);

extern "C" {

static void key_garbage_collector(struct work_struct *work);
static void key_gc_timer_func(unsigned long data);

DECLARE_WORK(key_gc_work, key_garbage_collector);

} // extern "C"

namespace {

constexpr time_t GC_UNARMED = TIME_T_MAX;

DEFINE_SPINLOCK(key_gc_timer_lock);   // guards key_gc_next_run and the timer's arming

constexpr int KEY_GC_KEY_EXPIRED = 0;
constexpr int KEY_GC_REAP_KEYTYPE = 1;
constexpr int KEY_GC_REAPING_KEYTYPE = 2;

} // namespace

extern "C" {

DEFINE_TIMER(key_gc_timer, key_gc_timer_func, 0, 0);
time_t key_gc_next_run = GC_UNARMED;
unsigned long key_gc_flags;
struct key_type *key_gc_dead_keytype;

} // extern "C"

namespace {

// Collector state between passes; only the collector touches it.
constexpr u8 KEY_GC_REAP_AGAIN = 0x01;
constexpr u8 KEY_GC_REAPING_LINKS = 0x02;
constexpr u8 KEY_GC_SET_TIMER = 0x04;
constexpr u8 KEY_GC_REAPING_DEAD_1 = 0x10;
constexpr u8 KEY_GC_REAPING_DEAD_2 = 0x20;
constexpr u8 KEY_GC_REAPING_DEAD_3 = 0x40;
constexpr u8 KEY_GC_FOUND_DEAD_KEY = 0x80;
u8 gc_state;

int key_gc_wait_bit(void *flags)
{
    schedule();
    return 0;
}

} // namespace

extern "C" {

void key_schedule_gc(time_t gc_at)
{
    time_t now = keys::now();
    // Due already: this pass purges links too, as the timer's would.
    if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        key_schedule_gc_links();
        return;
    }
    spin_guard g(&key_gc_timer_lock);
    if (gc_at < key_gc_next_run) {
        key_gc_next_run = gc_at;
        // The delay in ticks, bounded so the sum cannot wrap.
        unsigned long seconds = (unsigned long)(gc_at - now);
        if (seconds > 30UL * 24 * 3600)
            seconds = 30UL * 24 * 3600;
        mod_timer(&key_gc_timer, jiffies + seconds * HZ);
    }
}

void key_schedule_gc_links(void)
{
    set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
    schedule_work(&key_gc_work);
}

static void key_gc_timer_func(unsigned long data)
{
    {
        spin_guard g(&key_gc_timer_lock);
        key_gc_next_run = GC_UNARMED;
    }
    key_schedule_gc_links();
}

void key_gc_keytype(struct key_type *ktype)
{
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    schedule_work(&key_gc_work);
    wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, key_gc_wait_bit, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

static void key_garbage_collector(struct work_struct *work)
{
    LIST_HEAD(graveyard);
    time_t now = keys::now();
    time_t limit = now > key_gc_delay ? now - key_gc_delay : key_gc_delay;
    time_t new_timer = GC_UNARMED;

    u8 state = (u8)((gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) << 1);
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags))
        state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
        state |= KEY_GC_REAPING_DEAD_1;

    spin_lock(&key_serial_lock);
    struct rb_node *cursor = rb_first(&key_serial_tree);
    while (cursor) {
        struct key *key = rb_entry(cursor, struct key, serial_node);
        cursor = rb_next(cursor);

        if (atomic_read(&key->usage) == 0) {
            // Only the collector erases keys, so the cursor stays valid.
            rb_erase(&key->serial_node, &key_serial_tree);
            list_add_tail(&key->graveyard_link, &graveyard);
            state |= KEY_GC_REAP_AGAIN;
            continue;
        }
        if ((state & KEY_GC_REAPING_DEAD_1) && key->type == key_gc_dead_keytype) {
            state |= KEY_GC_FOUND_DEAD_KEY;
            set_bit(KEY_FLAG_DEAD, &key->flags);
            key->perm = 0;
            continue;
        }
        if ((state & KEY_GC_SET_TIMER) && key->expiry > limit && key->expiry < new_timer)
            new_timer = key->expiry;
        if ((state & KEY_GC_REAPING_DEAD_2) && key->type == key_gc_dead_keytype)
            state |= KEY_GC_FOUND_DEAD_KEY;
        if (((state & KEY_GC_REAPING_LINKS) || (state & KEY_GC_REAPING_DEAD_2)) &&
            key->type == &key_type_keyring) {
            // The key cannot go while the collector holds the only right
            // to erase it; its reference count may drop meanwhile.
            spin_unlock(&key_serial_lock);
            keyring_gc(key, limit);
            spin_lock(&key_serial_lock);
        }
        if ((state & KEY_GC_REAPING_DEAD_3) && key->type == key_gc_dead_keytype) {
            spin_unlock(&key_serial_lock);
            down_write(&key->sem);
            struct key_type *old = key->type;
            key->type = &key_type_dead;
            if (old->destroy)
                old->destroy(key);
            memset(&key->payload, 0xbd, sizeof(key->payload));
            up_write(&key->sem);
            spin_lock(&key_serial_lock);
        }
        if (need_resched()) {
            spin_unlock(&key_serial_lock);
            cond_resched();
            spin_lock(&key_serial_lock);
        }
    }
    spin_unlock(&key_serial_lock);

    if ((state & KEY_GC_SET_TIMER) && new_timer != GC_UNARMED)
        key_schedule_gc(expiry_after(new_timer, (unsigned)key_gc_delay));

    if ((state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard)) {
        // Old keyring contents and payloads are out of use after this.
        synchronize_rcu();
        while (!list_empty(&graveyard)) {
            struct key *key = list_first_entry(&graveyard, struct key, graveyard_link);
            list_del(&key->graveyard_link);
            key_free_for_gc(key);
        }
    }

    if (state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        if (!(state & KEY_GC_FOUND_DEAD_KEY)) {
            state &= ~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
            state |= KEY_GC_REAPING_DEAD_3;
        } else {
            state |= KEY_GC_REAP_AGAIN;
        }
    }
    if (state & KEY_GC_REAPING_DEAD_3) {
        smp_mb();
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
        state &= ~KEY_GC_REAPING_DEAD_3;
    }
    gc_state = state;
    if (state & KEY_GC_REAP_AGAIN)
        schedule_work(&key_gc_work);
}

} // extern "C"
