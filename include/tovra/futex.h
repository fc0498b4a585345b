#pragma once
// Futexes: the kernel side of user-space locks. Sleepers queue on a hashed
// bucket keyed by the memory holding the word; PI futexes add a kernel
// rt_mutex that stands for the user-space owner.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/list.h>
#include <tovra/plist.h>
#include <tovra/rtmutex.h>
#include <tovra/spinlock.h>
#include <tovra/ktime.h>
#include <uapi/tovra/futex.h>

struct inode;
struct mm_struct;
struct task_struct;
struct restart_block;

// Key type in the low bits of offset (the word's offset is a multiple of 4).
#define FUT_OFF_INODE    1   // file page: inode referenced
#define FUT_OFF_MMSHARED 2   // shared anonymous: mm_count referenced

union futex_key {
    struct {
        unsigned long pgoff;
        struct inode *inode;
        int offset;
    } shared;
    struct {
        unsigned long address;
        struct mm_struct *mm;
        int offset;
    } priv;
    struct {
        unsigned long word;
        void *ptr;
        int offset;
    } both;
};
static_assert(sizeof(union futex_key) == 12);

#define FUTEX_KEY_INIT (union futex_key){ .both = { .word = 0, .ptr = nullptr, .offset = 0 } }

// Flags handed down from the decoder.
#define FLAGS_SHARED     0x01
#define FLAGS_CLOCKRT    0x02
#define FLAGS_HAS_TIMEOUT 0x04

struct futex_pi_state {
    struct list_head list;      // on owner->pi_state_list, under owner->pi_lock
    struct rt_mutex pi_mutex;
    struct task_struct *owner;  // NULL once the owner died
    atomic_t refcount;
    union futex_key key;
};

// One sleeper, on its own stack. lock_ptr NULL: woken and unqueued.
struct futex_q {
    struct plist_node list;
    struct task_struct *task;
    spinlock_t *lock_ptr;
    union futex_key key;
    struct futex_pi_state *pi_state;
    struct rt_mutex_waiter *rt_waiter;
    union futex_key *requeue_pi_key;
    u32 bitset;
};

struct futex_hash_bucket {
    atomic_t waiters;
    spinlock_t lock;
    struct plist_head chain;
} __aligned(64);

extern "C" {
extern struct futex_hash_bucket *futex_queues;
extern unsigned long futex_hashsize;
extern int futex_cmpxchg_enabled;

long do_futex(user_ptr<u32> uaddr, int op, u32 val, ktime_t *timeout, user_ptr<u32> uaddr2,
              u32 val2, u32 val3);
long SyS_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<struct timespec> utime,
               user_ptr<u32> uaddr2, u32 val3);
long futex_wait_restart(struct restart_block *restart);

// Exit: called from mm_release for a task giving up its memory.
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
int handle_futex_death(user_ptr<u32> uaddr, struct task_struct *curr, int pi);

// User-word atomics with page faults disabled: 0 or -EFAULT.
int futex_atomic_cmpxchg_inatomic(u32 *uval, user_ptr<u32> uaddr, u32 oldval, u32 newval);
int futex_atomic_op_inuser(int encoded_op, user_ptr<u32> uaddr);
}
