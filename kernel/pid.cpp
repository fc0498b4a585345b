// Process identifiers: the per-namespace number bitmaps, the global hash
// of (number, namespace) pairs and the links between tasks and their
// struct pid objects.
//
// Numbers come from a rotating cursor that wraps to RESERVED_PIDS, so fresh
// numbers avoid the low ones daemons keep. The hash changes under pidmap_lock
// and is read under RCU.
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/bitops.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/cpumask.h>
#include <tovra/user_namespace.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <tovra/printk.h>

extern "C" {

// An exclusive limit: the highest number handed out is pid_max - 1. pidmap_init raises it on
// machines with many CPUs, but not above pid_max_max.
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// The chains link struct upid entries, not struct pid objects. A pid at level 2 is therefore in
// three chains, once for each namespace that can see it.
struct hlist_head *pid_hash;
unsigned int pidhash_shift = 4;

// Guards the hash insertions and removals, nr_hashed of every namespace and
// the installation of bitmap pages. Bits and nr_free change atomically
// outside it.
DEFINE_SPINLOCK(pidmap_lock);

// nr_hashed holds the count of hashed numbers and, in the same word, the PIDNS_HASH_ADDING flag.
// While the flag is set alloc_pid admits new members; once it is cleared the word is the plain
// count that free_pid tests for 2, 1 and 0.
struct pid_namespace init_pid_ns = {
    .kref = KREF_INIT(2),
    .pidmap = { { ATOMIC_INIT(BITS_PER_PAGE), nullptr } },
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .level = 0,
    .user_ns = &init_user_ns,
    .proc_inum = PROC_PID_INIT_INO,
};
EXPORT_SYMBOL_GPL(init_pid_ns);

// The static pid with number 0. pidmap_init marks that number as used, so alloc_pidmap cannot give
// it to another task.
struct pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = { { nullptr }, { nullptr }, { nullptr } },
    .rcu = {},
    .numbers = { { .nr = 0, .ns = &init_pid_ns, .pid_chain = { nullptr, nullptr } } },
};

} // extern "C"

namespace {

// Keeps the top pidhash_shift bits of a 32-bit product, so a shift of 4 gives buckets 0 to 15. The
// shift must not be 0, as shifting by 32 is undefined. The namespace address is part of the key
// because the same number exists in many namespaces.
inline unsigned int pid_hashfn(int nr, const struct pid_namespace *ns)
{
    return ((unsigned int)nr + (unsigned int)(unsigned long)ns) * 0x9E370001U >>
           (32 - pidhash_shift);
}

// Undoes the split into block and bit offset. With 4096-byte pages a block has 32768 bits, so bit
// 5 of block 1 is number 32773.
inline int mk_pid(const struct pid_namespace *pid_ns, const struct pidmap *map, int off)
{
    return (int)(map - pid_ns->pidmap) * BITS_PER_PAGE + off;
}

inline int find_next_offset(const struct pidmap *map, int off)
{
    return (int)find_next_zero_bit((unsigned long *)map->page, BITS_PER_PAGE, (unsigned long)off);
}

// Whether a comes before b when counting up from base, with wrap.
inline bool pid_before(int base, int a, int b)
{
    // The unsigned differences measure the distance upwards from base. With base 32000, 32500 is
    // 500 away, while 310 gives a huge distance because it lies beyond the wrap, so 32500 comes
    // first.
    return (unsigned int)(a - base) < (unsigned int)(b - base);
}

// The cursor never moves backwards: another allocator may have stored a
// number beyond ours meanwhile.
void set_last_pid(struct pid_namespace *pid_ns, int base, int pid)
{
    // Say two callers both start from 100 and take 101 and 102. If 102 is stored first, the caller
    // with 101 sees that it is not before its own number and stops. If 101 is stored first, the
    // caller with 102 retries against 101 and wins.
    int prev;
    int last_write = base;
    do {
        prev = last_write;
        last_write = __sync_val_compare_and_swap(&pid_ns->last_pid, prev, pid);
    } while (prev != last_write && pid_before(base, last_write, pid));
}

} // namespace

extern "C" {

// A free number in pid_ns above the cursor, wrapping to RESERVED_PIDS; -1
// when the range is full, -ENOMEM without a bitmap page. May sleep.
int alloc_pidmap(struct pid_namespace *pid_ns)
{
    // Read once without a lock and kept as the base for set_last_pid. A stale value costs only a
    // longer search, because the atomic bit operation below decides who owns a number.
    int last = pid_ns->last_pid;
    int pid = last + 1;
    if (pid >= pid_max)
        pid = RESERVED_PIDS;
    int offset = pid & BITS_PER_PAGE_MASK;
    struct pidmap *map = &pid_ns->pidmap[pid / BITS_PER_PAGE];
    // The block of the cursor is visited twice, the second time from its start.
    int max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;
    // With a pid_max of 32768 and one block of 32768 bits, a start at offset 301 gives max_scan 1
    // and so two visits; a start at offset 0 covers the block in one.
    for (int i = 0; i <= max_scan; ++i) {
        if (unlikely(!map->page)) {
            // Allocated before taking the lock because GFP_KERNEL may sleep. Another caller can
            // install a page meanwhile, hence the second test under the lock; the page that lost
            // the race is freed below.
            void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);
            {
                spin_guard g(&pidmap_lock);
                if (!map->page) {
                    map->page = page;
                    page = nullptr;
                }
            }
            kfree(page);
            // Still null only if our allocation failed and nobody else installed a page either.
            if (unlikely(!map->page))
                return -ENOMEM;
        }
        // The counter only saves scanning a full block. It is updated after the bit and can lag
        // behind, so the inner loop must also cope with finding no clear bit.
        if (likely(atomic_read(&map->nr_free))) {
            for (;;) {
                if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(pid_ns, last, pid);
                    return pid;
                }
                offset = find_next_offset(map, offset);
                if (offset >= BITS_PER_PAGE)
                    break;
                pid = mk_pid(pid_ns, map, offset);
                // A block can reach past pid_max, so a clear bit found there is not a usable
                // number.
                if (pid >= pid_max)
                    break;
            }
        }
        // The last block to search is the one that holds pid_max - 1; after it the search goes
        // back to block 0.
        if (map < &pid_ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &pid_ns->pidmap[0];
            offset = RESERVED_PIDS;
            // The search began just above RESERVED_PIDS and has already covered the rest of the
            // range, so another round is pointless.
            if (unlikely(last == offset))
                break;
        }
        pid = mk_pid(pid_ns, map, offset);
    }
    return -1;
}

void free_pidmap(struct upid *upid)
{
    int nr = upid->nr;
    struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
    // The cursor is left where it is, so the number normally comes up again only once the search
    // has wrapped round to it.
    clear_bit(nr & BITS_PER_PAGE_MASK, (unsigned long *)map->page);
    atomic_inc(&map->nr_free);
}

// The lowest number in use above last, or -1. No lock is taken, so the answer may be out of date
// by the time the caller looks it up.
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
    // last is unsigned, so a negative number from a caller is refused here as well, before it can
    // index the block array.
    if (last >= PID_MAX_LIMIT)
        return -1;
    int offset = (int)((last + 1) & BITS_PER_PAGE_MASK);
    struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
    struct pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
    for (; map < end; map++, offset = 0) {
        // A block without a page has never handed out a number.
        if (unlikely(!map->page))
            continue;
        offset = (int)find_next_bit((unsigned long *)map->page, BITS_PER_PAGE,
                                    (unsigned long)offset);
        if (offset < BITS_PER_PAGE)
            return mk_pid(pid_ns, map, offset);
    }
    return -1;
}

void put_pid(struct pid *pid)
{
    if (!pid)
        return;
    // The namespace is read first, since pid is gone after the free below. Its own reference is
    // dropped last because the cache pointer is read from it.
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    // A count of 1 means the caller holds the last reference, which spares the atomic decrement.
    if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
        kmem_cache_free(ns->pid_cachep, pid);
        put_pid_ns(ns);
    }
}
EXPORT_SYMBOL_GPL(put_pid);

static void delayed_put_pid(struct callback_head *rhp)
{
    put_pid(container_of(rhp, struct pid, rcu));
}

// Takes the pid out of the hash at every level, then releases its numbers, and drops the reference
// set by alloc_pid only after a grace period.
void free_pid(struct pid *pid)
{
    {
        spin_guard g(&pidmap_lock);
        for (unsigned int i = 0; i <= pid->level; i++) {
            struct upid *upid = pid->numbers + i;
            struct pid_namespace *ns = upid->ns;
            hlist_del_rcu(&upid->pid_chain);
            // While PIDNS_HASH_ADDING is set the word is the flag plus the count, so a live
            // namespace with members left falls to the default. Cases 2, 1 and 0 are reached once
            // disable_pid_allocation has cleared the flag; the flag alone means that the count
            // fell to zero with adding still allowed.
            switch (--ns->nr_hashed) {
            case 2:
            case 1:
                // Only the init (and maybe one of its threads) is left: it
                // may be waiting in zap_pid_ns_processes.
                wake_up_process(ns->child_reaper);
                break;
            case PIDNS_HASH_ADDING:
                // The first process of a new namespace failed to fork.
                WARN_ON(ns->child_reaper);
                // Clearing the whole word also clears the flag, so alloc_pid admits nobody to this
                // namespace any more.
                ns->nr_hashed = 0;
                // The cleanup is left to a work item because this code holds a spinlock and cannot
                // sleep.
                schedule_work(&ns->proc_work);
                break;
            case 0:
                schedule_work(&ns->proc_work);
                break;
            default:
                break;
            }
        }
    }
    // Numbers are released only after the old entries have left the hash. Otherwise a reused
    // number could be hashed twice in the same namespace.
    for (unsigned int i = 0; i <= pid->level; i++)
        free_pidmap(pid->numbers + i);
    // A lookup that found the pid before the removal may still be reading it under RCU, so its
    // memory has to outlive those readers.
    call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *alloc_pid(struct pid_namespace *ns)
{
    struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
    if (!pid)
        return nullptr;

    struct pid_namespace *tmp = ns;
    pid->level = ns->level;
    int i;
    // Takes one number in the pid's own namespace and one in each ancestor up to level 0. A pid at
    // level 2 fills numbers[2], numbers[1] and numbers[0], in that order.
    for (i = (int)ns->level; i >= 0; i--) {
        int nr = alloc_pidmap(tmp);
        if (nr < 0)
            goto out_free;
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }
    // Number 1 of a namespace: the kernel's own proc mount of it.
    if (pid->numbers[ns->level].nr == 1 && pid_ns_prepare_proc(ns))
        goto out_free;

    // Keeps the namespace alive for as long as the pid exists; put_pid drops this reference
    // together with the object.
    get_pid_ns(ns);
    atomic_set(&pid->count, 1);
    for (int type = 0; type < PIDTYPE_MAX; ++type)
        INIT_HLIST_HEAD(&pid->tasks[type]);

    {
        spin_guard g(&pidmap_lock);
        // Tested under the same lock that disable_pid_allocation takes, so once that function has
        // returned no further number can be hashed in this namespace.
        if (ns->nr_hashed & PIDNS_HASH_ADDING) {
            for (struct upid *upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
                // This makes the pid visible to readers without a lock, so its numbers, count and
                // task lists have to be filled in before this point.
                hlist_add_head_rcu(&upid->pid_chain,
                                   &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
                upid->ns->nr_hashed++;
            }
            return pid;
        }
    }
    // The namespace's init is dying: no new members. A proc mount made for
    // this number above has no number left to release it.
    if (pid->numbers[ns->level].nr == 1)
        pid_ns_release_proc(ns);
    put_pid_ns(ns);
    i = -1;
out_free:
    // Frees only what was obtained: i is the level that failed, and the increment steps past it. A
    // failure at level 0 of a level 2 pid frees levels 1 and 2; with i at -1 every level is freed.
    while (++i <= (int)ns->level)
        free_pidmap(pid->numbers + i);
    kmem_cache_free(ns->pid_cachep, pid);
    return nullptr;
}

void disable_pid_allocation(struct pid_namespace *ns)
{
    spin_guard g(&pidmap_lock);
    // Only the flag goes; the count stays, so the removals that follow in free_pid can reach 2, 1
    // and 0.
    ns->nr_hashed &= ~PIDNS_HASH_ADDING;
}

// The result carries no reference. The caller has to stay in an RCU read section while using it,
// or take a reference before leaving it.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
    struct upid *pnr;
    hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain) {
        // A namespace at level n is stored at numbers[n], so stepping back n entries gives
        // numbers[0], and subtracting that field's offset gives the struct pid.
        if (pnr->nr == nr && pnr->ns == ns)
            return (struct pid *)((char *)(pnr - ns->level) - offsetof(struct pid, numbers));
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(find_pid_ns);

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
    return ns_of_pid(task_pid(tsk));
}
EXPORT_SYMBOL_GPL(task_active_pid_ns);

struct pid *find_vpid(int nr)
{
    return find_pid_ns(nr, task_active_pid_ns(current));
}
EXPORT_SYMBOL_GPL(find_vpid);

void attach_pid(struct task_struct *task, enum pid_type type)
{
    // link->pid must already be set, as it selects the list that the task joins.
    struct pid_link *link = &task->pids[type];
    hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
    struct pid_link *link = &task->pids[type];
    struct pid *pid = link->pid;
    hlist_del_rcu(&link->node);
    link->pid = new_pid;
    // The number stays taken while a task uses the pid in any role. A process group, for example,
    // keeps the pid of a leader that has already gone.
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&pid->tasks[tmp]))
            return;
    free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
    __change_pid(task, type, nullptr);
}

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
    // The old pid may be freed in this call if the task was its last user; the new one is already
    // in the link when attach_pid reads it.
    __change_pid(task, type, pid);
    attach_pid(task, type);
}

void transfer_pid(struct task_struct *old_task, struct task_struct *new_task,
                  enum pid_type type)
{
    new_task->pids[type].pid = old_task->pids[type].pid;
    // The new node takes the old one's place in a single step, so the list is never empty in
    // between and the pid is not freed.
    hlist_replace_rcu(&old_task->pids[type].node, &new_task->pids[type].node);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
    if (!first)
        return nullptr;
    // The node lies in pids[type]. Stepping back type entries gives pids[0], whose offset is a
    // constant that container_of can use.
    auto *link = container_of(first, struct pid_link, node) - type;
    return container_of(link, struct task_struct, pids[0]);
}
EXPORT_SYMBOL(pid_task);

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr)
{
    return find_task_by_pid_ns(vnr, task_active_pid_ns(current));
}

struct task_struct *find_get_task_by_vpid(pid_t vnr)
{
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(vnr);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    rcu_read_lock();
    // The links other than PIDTYPE_PID are looked up on the group leader, so a thread gives the
    // same answer as its leader.
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    struct pid *pid = get_pid(rcu_dereference(task->pids[type].pid));
    rcu_read_unlock();
    return pid;
}
EXPORT_SYMBOL_GPL(get_task_pid);

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    rcu_read_lock();
    struct task_struct *result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL_GPL(get_pid_task);

struct pid *find_get_pid(pid_t nr)
{
    rcu_read_lock();
    struct pid *pid = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return pid;
}
EXPORT_SYMBOL_GPL(find_get_pid);

// Returns 0 when the pid is not visible in ns. A pid at level 2 asked about a level 1 namespace
// reads numbers[1]; the comparison of ns then rejects another level 1 namespace that is not its
// ancestor.
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
    if (pid && ns && ns->level <= pid->level) {
        struct upid *upid = &pid->numbers[ns->level];
        if (upid->ns == ns)
            return upid->nr;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(pid_nr_ns);

pid_t pid_vnr(struct pid *pid)
{
    return pid_nr_ns(pid, task_active_pid_ns(current));
}
EXPORT_SYMBOL_GPL(pid_vnr);

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    pid_t nr = 0;
    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(current);
    // A task that has been detached no longer has a pid in its link, and the result stays 0. A
    // null ns means the caller's own namespace.
    if (likely(pid_alive(task))) {
        if (type != PIDTYPE_PID)
            task = task->group_leader;
        nr = pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
    }
    rcu_read_unlock();
    return nr;
}
EXPORT_SYMBOL(__task_pid_nr_ns);

pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return pid_nr_ns(task_tgid(tsk), ns);
}
EXPORT_SYMBOL(task_tgid_nr_ns);

// The struct pid with the lowest number >= nr in use in ns, or null. Under RCU.
struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
    struct pid *pid;
    do {
        pid = find_pid_ns(nr, ns);
        if (pid)
            break;
        // A set bit does not guarantee a hash entry: alloc_pid sets it before hashing, and
        // free_pid clears it after removal. The loop moves on past such numbers until a lookup
        // succeeds or next_pidmap returns -1.
        nr = next_pidmap(ns, (unsigned int)nr);
    } while (nr > 0);
    return pid;
}

void __init pidhash_init(void)
{
    unsigned int shift = pidhash_shift;
    pid_hash = (struct hlist_head *)alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
                                                            HASH_EARLY | HASH_SMALL, &shift,
                                                            nullptr, 0, 4096);
    // pid_hashfn must use the size the table really got, so this has to be stored before the first
    // insertion or lookup.
    pidhash_shift = shift;
    // Early tables come zeroed from the boot allocator: every bucket is an
    // empty list already.
}

void __init pidmap_init(void)
{
    int cpus = (int)num_possible_cpus();
    // 64 possible CPUs ask for at least 65536 numbers, but pid_max_max still caps the result.
    pid_max = min(pid_max_max, max(pid_max, 1024 * cpus));
    pid_max_min = max(pid_max_min, 8 * cpus);
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

    // Installed here and not on first use, because number 0 must be marked before alloc_pidmap can
    // run.
    init_pid_ns.pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
    BUG_ON(!init_pid_ns.pidmap[0].page);
    // Number 0 is the idle tasks' and is never handed out.
    set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
    // SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 0,
                                               SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

long sys_getpid(void)
{
    // Threads of one process share this number; sys_gettid gives each its own.
    return task_tgid_vnr(current);
}

long sys_gettid(void)
{
    return task_pid_vnr(current);
}

// The parent may be changing under a concurrent exit: read it under RCU.
long sys_getppid(void)
{
    rcu_read_lock();
    long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
    rcu_read_unlock();
    return pid;
}

} // extern "C"
