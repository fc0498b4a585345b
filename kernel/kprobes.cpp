// The machine-independent kprobes core: registration and its safety checks,
// the probe hash table, several probes on one address (aggregates),
// enabling and global arming, return and jump probes, the executable slot
// cache, module departure and the debugfs files "list" and "enabled".
#include <tovra/kprobes.h>
#include <tovra/kallsyms.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/extable.h>
#include <tovra/jump_label.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs_file.h>
#include <tovra/libfs.h>
#include <tovra/uaccess.h>
#include <tovra/spinlock.h>
#include <tovra/pause_point.h>
#include <x86/kdebug.h>

extern "C" {

struct kretprobe_table_lock {
    raw_spinlock_t lock;
} __attribute__((aligned(64)));

// Hash buckets and their lists change under kprobe_mutex with RCU list
// operations; the trap side reads them with preemption off.
struct hlist_head kprobe_table[KPROBE_TABLE_SIZE];
// Return instances in use, by task; each bucket under its own lock.
struct hlist_head kretprobe_inst_table[KPROBE_TABLE_SIZE];
struct kretprobe_table_lock kretprobe_table_locks[KPROBE_TABLE_SIZE];

// Registration, unregistration, enabling and module handling.
DEFINE_MUTEX(kprobe_mutex);
// The carried probe whose handler runs on this CPU.
DEFINE_PER_CPU(struct kprobe *, kprobe_instance);

bool kprobes_all_disarmed;
int kprobes_initialized;

static inline unsigned int hash_ptr6(const void *p)
{
    return ((u32)(unsigned long)p * 0x9e370001u) >> (32 - KPROBE_HASH_BITS);
}

static raw_spinlock_t *kretprobe_table_lock_ptr(unsigned long hash)
{
    return &kretprobe_table_locks[hash].lock;
}

// Beyond the first five, what every hit or arming of a probe runs through:
// the breakpoint trap up to the kprobe handler (int3, do_int3, the patcher's
// poke_int3_handler, notify_die and the notifier chain it walks), where a
// probe traps again before it is known and recurses without end; the
// single-step trap (debug, do_debug), which every stepped copy ends in and
// where a hit finds the probe mid-step, an unrecoverable state; and the
// text patcher (text_poke, text_poke_sync), which arms and disarms the
// probes themselves.
// The fault paths are allowed: they meet a probe mid-step only when the
// stepped copy itself faults.
#define KPROBE_BLACKLIST(X)                                                     \
    X(preempt_schedule) X(native_get_debugreg) X(irq_entries_start)             \
    X(common_interrupt) X(mcount) X(int3) X(debug) X(do_int3) X(do_debug)       \
    X(poke_int3_handler) X(notify_die) X(atomic_notifier_call_chain)            \
    X(__atomic_notifier_call_chain) X(notifier_call_chain) X(text_poke)        \
    X(text_poke_sync)
#define KRETPROBE_BLACKLIST(X) X(__switch_to)

#define KPROBE_BL_ENTRY(n) {#n, 0, 0},
#define KRETPROBE_BL_ENTRY(n) {#n, nullptr},
#define KPROBE_BL_REF(n) ".weak " #n "\n\t.long " #n "\n\t"

struct kprobe_blackpoint kprobe_blacklist[] = {
    KPROBE_BLACKLIST(KPROBE_BL_ENTRY)
    {nullptr, 0, 0},
};

} // extern "C"

extern "C" {
struct kretprobe_blackpoint kretprobe_blacklist[] = {
    KRETPROBE_BLACKLIST(KRETPROBE_BL_ENTRY)
    {nullptr, nullptr},
};
}

// The entries' addresses, in the tables' order, come from the link: a weak
// reference is 0 for a name the kernel lacks. Looking the names up at
// start-up walked the whole symbol table, the biggest step of start-up.
asm(".pushsection .rodata,\"a\"\n\t.balign 4\n"
    "kprobe_blacklist_link:\n\t" KPROBE_BLACKLIST(KPROBE_BL_REF)
    "\nkretprobe_blacklist_link:\n\t" KRETPROBE_BLACKLIST(KPROBE_BL_REF)
    "\n\t.popsection");
extern "C" const unsigned long kprobe_blacklist_link[];
extern "C" const unsigned long kretprobe_blacklist_link[];

extern "C" {
constexpr int kretprobe_blacklist_size = ARRAY_SIZE(kretprobe_blacklist);

// ---- Instruction slots ----

struct kprobe_insn_page {
    struct list_head list;
    kprobe_opcode_t *insns;     // one executable page
    struct kprobe_insn_cache *cache;
    int nused;
    int ngarbage;
    char slot_used[];
};

static void *alloc_insn_page(void)
{
    return module_alloc(PAGE_SIZE);
}

static void free_insn_page(void *page)
{
    module_free(nullptr, page);
}

static int slots_per_page(struct kprobe_insn_cache *c)
{
    return (int)(PAGE_SIZE / c->insn_size);
}

// Frees a slot; true when its page went too. Cache mutex held.
static bool collect_one_slot(struct kprobe_insn_page *kip, int idx)
{
    kip->slot_used[idx] = SLOT_CLEAN;
    kip->nused--;
    if (kip->nused)
        return false;
    // The last page stays: a probe will want a slot again soon.
    if (!list_is_singular(&kip->cache->pages)) {
        list_del(&kip->list);
        kip->cache->free(kip->insns);
        kfree(kip);
    }
    return true;
}

// Cache mutex held; sleeps for a grace period.
static void collect_garbage_slots(struct kprobe_insn_cache *c)
{
    // No CPU may still run in a released slot.
    synchronize_sched();
    struct kprobe_insn_page *kip, *next;
    list_for_each_entry_safe(kip, next, &c->pages, list) {
        if (kip->ngarbage == 0)
            continue;
        kip->ngarbage = 0;
        for (int i = 0; i < slots_per_page(c); i++)
            if (kip->slot_used[i] == SLOT_DIRTY && collect_one_slot(kip, i))
                break;
    }
    c->nr_garbage = 0;
}

} // extern "C"

extern "C" {

struct kprobe_insn_cache kprobe_insn_slots = {
    .mutex = __MUTEX_INITIALIZER(kprobe_insn_slots.mutex),
    .alloc = alloc_insn_page,
    .free = free_insn_page,
    .pages = LIST_HEAD_INIT(kprobe_insn_slots.pages),
    .insn_size = KPROBE_INSN_SLOT_SIZE,
    .nr_garbage = 0,
};

kprobe_opcode_t __kprobes *__get_insn_slot(struct kprobe_insn_cache *c)
{
    mutex_guard g(&c->mutex);
    for (;;) {
        struct kprobe_insn_page *kip;
        list_for_each_entry(kip, &c->pages, list) {
            if (kip->nused >= slots_per_page(c))
                continue;
            for (int i = 0; i < slots_per_page(c); i++) {
                if (kip->slot_used[i] == SLOT_CLEAN) {
                    kip->slot_used[i] = SLOT_USED;
                    kip->nused++;
                    return kip->insns + i * c->insn_size;
                }
            }
            // The count said there was room: believe the states.
            kip->nused = slots_per_page(c);
            WARN_ON(1);
        }
        if (!c->nr_garbage)
            break;
        collect_garbage_slots(c);
    }
    auto *kip = (struct kprobe_insn_page *)kmalloc(
        sizeof(struct kprobe_insn_page) + (size_t)slots_per_page(c), GFP_KERNEL);
    if (!kip)
        return nullptr;
    kip->insns = (kprobe_opcode_t *)c->alloc();
    if (!kip->insns) {
        kfree(kip);
        return nullptr;
    }
    INIT_LIST_HEAD(&kip->list);
    memset(kip->slot_used, SLOT_CLEAN, (size_t)slots_per_page(c));
    kip->slot_used[0] = SLOT_USED;
    kip->nused = 1;
    kip->ngarbage = 0;
    kip->cache = c;
    list_add(&kip->list, &c->pages);
    return kip->insns;
}

void __kprobes __free_insn_slot(struct kprobe_insn_cache *c, kprobe_opcode_t *slot, int dirty)
{
    mutex_guard g(&c->mutex);
    struct kprobe_insn_page *kip;
    list_for_each_entry(kip, &c->pages, list) {
        long idx = ((long)slot - (long)kip->insns) / (long)c->insn_size;
        if (idx < 0 || idx >= slots_per_page(c))
            continue;
        // A slot released twice must not count twice.
        if (WARN_ON(kip->slot_used[idx] != SLOT_USED))
            return;
        if (dirty) {
            kip->slot_used[idx] = SLOT_DIRTY;
            kip->ngarbage++;
            if (++c->nr_garbage > slots_per_page(c))
                collect_garbage_slots(c);
        } else {
            collect_one_slot(kip, (int)idx);
        }
        return;
    }
    WARN_ON(1);
}

// ---- The hash table ----

struct kprobe __kprobes *get_kprobe(void *addr)
{
    struct hlist_head *head = &kprobe_table[hash_ptr6(addr)];
    struct kprobe *p;
    hlist_for_each_entry_rcu(p, head, hlist) {
        if (p->addr == addr)
            return p;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(get_kprobe);

} // extern "C"

extern "C" {

static int aggr_pre_handler(struct kprobe *p, struct pt_regs *regs);
static void aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags);
static int aggr_fault_handler(struct kprobe *p, struct pt_regs *regs, int trapnr);
static int aggr_break_handler(struct kprobe *p, struct pt_regs *regs);

static inline bool kprobe_aggrprobe(struct kprobe *p)
{
    return p->pre_handler == aggr_pre_handler;
}

static inline bool kprobe_unused(struct kprobe *p)
{
    return kprobe_aggrprobe(p) && kprobe_disabled(p) && list_empty(&p->list);
}

static inline void set_kprobe_instance(struct kprobe *kp)
{
    __this_cpu_write(kprobe_instance, kp);
}

static inline void reset_kprobe_instance(void)
{
    __this_cpu_write(kprobe_instance, nullptr);
}

// Under text_mutex.
static void __arm_kprobe(struct kprobe *p)
{
    if (kprobe_ftrace(p))
        return;
    arch_arm_kprobe(p);
}

static void __disarm_kprobe(struct kprobe *p)
{
    if (kprobe_ftrace(p))
        return;
    arch_disarm_kprobe(p);
}

static void arm_kprobe(struct kprobe *p)
{
    mutex_guard g(&text_mutex);
    __arm_kprobe(p);
}

static void disarm_kprobe(struct kprobe *p)
{
    mutex_guard g(&text_mutex);
    __disarm_kprobe(p);
}

// The handlers of an aggregate run every carried probe's in order.
static int __kprobes aggr_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct kprobe *kp;
    list_for_each_entry_rcu(kp, &p->list, list) {
        if (kp->pre_handler && !kprobe_disabled(kp)) {
            set_kprobe_instance(kp);
            if (kp->pre_handler(kp, regs))
                return 1;
        }
        reset_kprobe_instance();
    }
    return 0;
}

static void __kprobes aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
    struct kprobe *kp;
    list_for_each_entry_rcu(kp, &p->list, list) {
        if (kp->post_handler && !kprobe_disabled(kp)) {
            set_kprobe_instance(kp);
            kp->post_handler(kp, regs, flags);
            reset_kprobe_instance();
        }
    }
}

static int __kprobes aggr_fault_handler(struct kprobe *p, struct pt_regs *regs, int trapnr)
{
    struct kprobe *cur = __this_cpu_read(kprobe_instance);
    // Only the probe whose handler faulted is asked.
    if (cur && cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
        return 1;
    return 0;
}

static int __kprobes aggr_break_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct kprobe *cur = __this_cpu_read(kprobe_instance);
    int ret = 0;
    if (cur && cur->break_handler && cur->break_handler(cur, regs))
        ret = 1;
    reset_kprobe_instance();
    return ret;
}

} // extern "C"

extern "C" {

void __kprobes kprobes_inc_nmissed_count(struct kprobe *p)
{
    if (!kprobe_aggrprobe(p)) {
        p->nmissed++;
        return;
    }
    struct kprobe *kp;
    list_for_each_entry_rcu(kp, &p->list, list)
        kp->nmissed++;
}

// ---- Return-probe instances ----

void __kprobes recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head)
{
    struct kretprobe *rp = ri->rp;
    hlist_del(&ri->hlist);
    INIT_HLIST_NODE(&ri->hlist);
    if (likely(rp)) {
        raw_spin_lock(&rp->lock);
        hlist_add_head(&ri->hlist, &rp->free_instances);
        raw_spin_unlock(&rp->lock);
    } else {
        // Its kretprobe is gone: the caller frees it.
        hlist_add_head(&ri->hlist, head);
    }
}

struct hlist_head __kprobes *kretprobe_inst_table_head(struct task_struct *tsk)
{
    return &kretprobe_inst_table[hash_ptr6(tsk)];
}

void __kprobes kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head,
                                   unsigned long *flags)
{
    unsigned int hash = hash_ptr6(tsk);
    *head = &kretprobe_inst_table[hash];
    raw_spin_lock_irqsave(kretprobe_table_lock_ptr(hash), *flags);
}

void __kprobes kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags)
{
    raw_spin_unlock_irqrestore(kretprobe_table_lock_ptr(hash_ptr6(tsk)), *flags);
}

void __kprobes kprobe_flush_task(struct task_struct *tk)
{
    if (unlikely(!kprobes_initialized))
        return;
    struct hlist_head empty_rp;
    INIT_HLIST_HEAD(&empty_rp);
    struct hlist_head *head;
    unsigned long flags;
    kretprobe_hash_lock(tk, &head, &flags);
    struct kretprobe_instance *ri;
    struct hlist_node *tmp;
    hlist_for_each_entry_safe(ri, tmp, head, hlist) {
        if (ri->task == tk)
            recycle_rp_inst(ri, &empty_rp);
    }
    kretprobe_hash_unlock(tk, &flags);
    hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
        hlist_del(&ri->hlist);
        kfree(ri);
    }
}

void dump_kprobe(struct kprobe *kp)
{
    printk(KERN_WARNING "Dumping kprobe:\n");
    printk(KERN_WARNING "Name: %s\nAddress: %p\nOffset: %x\n", kp->symbol_name, kp->addr,
           kp->offset);
}

} // extern "C"

extern "C" {

static void free_inst_list(struct hlist_head *list)
{
    struct kretprobe_instance *ri;
    struct hlist_node *next;
    hlist_for_each_entry_safe(ri, next, list, hlist) {
        hlist_del(&ri->hlist);
        kfree(ri);
    }
}

static void free_rp_inst(struct kretprobe *rp)
{
    free_inst_list(&rp->free_instances);
}

// Detaches the instances still in use from rp, then frees the free ones.
static void cleanup_rp_inst(struct kretprobe *rp)
{
    for (unsigned int hash = 0; hash < KPROBE_TABLE_SIZE; hash++) {
        raw_spinlock_t *lock = kretprobe_table_lock_ptr(hash);
        unsigned long flags;
        raw_spin_lock_irqsave(lock, flags);
        struct kretprobe_instance *ri;
        hlist_for_each_entry(ri, &kretprobe_inst_table[hash], hlist) {
            if (ri->rp == rp)
                ri->rp = nullptr;
        }
        raw_spin_unlock_irqrestore(lock, flags);
    }
    free_rp_inst(rp);
}

// ---- Aggregates ----

// The probe p among those that own an address, or null.
static struct kprobe *__get_valid_kprobe(struct kprobe *p)
{
    struct kprobe *ap = get_kprobe(p->addr);
    if (unlikely(!ap))
        return nullptr;
    if (p != ap) {
        struct kprobe *list_p;
        list_for_each_entry_rcu(list_p, &ap->list, list)
            if (list_p == p)
                return ap;
        return nullptr;
    }
    return ap;
}

// 0 unless p is already registered. kprobe_mutex held.
static int check_kprobe_rereg(struct kprobe *p)
{
    return __get_valid_kprobe(p) ? -EINVAL : 0;
}

static void copy_kprobe(struct kprobe *ap, struct kprobe *p)
{
    p->opcode = ap->opcode;
    p->ainsn = ap->ainsn;
}

// A new probe p joins the aggregate ap.
static int add_new_kprobe(struct kprobe *ap, struct kprobe *p)
{
    if (p->break_handler) {
        if (ap->break_handler)
            return -EEXIST;
        list_add_tail_rcu(&p->list, &ap->list);
        ap->break_handler = aggr_break_handler;
    } else {
        list_add_rcu(&p->list, &ap->list);
    }
    if (p->post_handler && !ap->post_handler)
        ap->post_handler = aggr_post_handler;
    return 0;
}

static void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
    copy_kprobe(p, ap);
    ap->addr = p->addr;
    ap->flags = p->flags & ~KPROBE_FLAG_OPTIMIZED;
    ap->pre_handler = aggr_pre_handler;
    ap->fault_handler = aggr_fault_handler;
    if (p->post_handler && !kprobe_gone(p))
        ap->post_handler = aggr_post_handler;
    if (p->break_handler && !kprobe_gone(p))
        ap->break_handler = aggr_break_handler;
    INIT_LIST_HEAD(&ap->list);
    INIT_HLIST_NODE(&ap->hlist);
    list_add_rcu(&p->list, &ap->list);
    hlist_replace_rcu(&p->hlist, &ap->hlist);
}

// p goes onto the address that orig owns. kprobe_mutex held.
static int register_aggr_kprobe(struct kprobe *orig_p, struct kprobe *p)
{
    int ret = 0;
    struct kprobe *ap = orig_p;

    jump_label_lock();
    get_online_cpus();
    mutex_lock(&text_mutex);
    if (!kprobe_aggrprobe(orig_p)) {
        ap = (struct kprobe *)kzalloc(sizeof(*ap), GFP_KERNEL);
        if (!ap) {
            ret = -ENOMEM;
            goto out;
        }
        init_aggr_kprobe(ap, orig_p);
    } else if (kprobe_unused(ap)) {
        printk(KERN_ERR "Error: There should be no unused kprobe here.\n");
        BUG();
    }

    if (kprobe_gone(ap)) {
        // A new module reuses the code the old one's probe stood on.
        ret = arch_prepare_kprobe(ap);
        if (ret)
            goto out;
        ap->flags = (ap->flags & ~KPROBE_FLAG_GONE) | KPROBE_FLAG_DISABLED;
    }
    copy_kprobe(ap, p);
    ret = add_new_kprobe(ap, p);

out:
    mutex_unlock(&text_mutex);
    put_online_cpus();
    jump_label_unlock();

    if (ret == 0 && kprobe_disabled(ap) && !kprobe_disabled(p)) {
        ap->flags &= ~KPROBE_FLAG_DISABLED;
        if (!kprobes_all_disarmed)
            arm_kprobe(ap);
    }
    return ret;
}

static bool within_kprobe_blacklist(unsigned long addr)
{
    if (addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end)
        return true;
    for (struct kprobe_blackpoint *kb = kprobe_blacklist; kb->name; kb++) {
        if (!kb->start_addr)
            continue;
        // An unknown size still covers the first byte.
        unsigned long end = kb->start_addr + (kb->range ? kb->range : 1);
        if (addr >= kb->start_addr && addr < end)
            return true;
    }
    return false;
}

// The address p->addr, or symbol_name+offset: exactly one must be given.
static kprobe_opcode_t *kprobe_addr(struct kprobe *p)
{
    kprobe_opcode_t *addr = p->addr;
    if ((p->symbol_name && p->addr) || (!p->symbol_name && !p->addr))
        return (kprobe_opcode_t *)ERR_PTR(-EINVAL);
    if (p->symbol_name) {
        unsigned long a = kallsyms_lookup_name(p->symbol_name);
        if (!a)
            return (kprobe_opcode_t *)ERR_PTR(-ENOENT);
        addr = (kprobe_opcode_t *)a;
    }
    addr = (kprobe_opcode_t *)((char *)addr + p->offset);
    if (addr)
        return addr;
    return (kprobe_opcode_t *)ERR_PTR(-EINVAL);
}

static int check_kprobe_address_safe(struct kprobe *p, struct module **probed_mod)
{
    int ret = 0;
    unsigned long addr = (unsigned long)p->addr;
    *probed_mod = nullptr;
    jump_label_lock();
    preempt_disable();
    if (!kernel_text_address(addr) || within_kprobe_blacklist(addr) ||
        jump_label_text_reserved(p->addr, p->addr)) {
        ret = -EINVAL;
        goto out;
    }
    *probed_mod = __module_text_address(addr);
    if (*probed_mod) {
        if (unlikely(!try_module_get(*probed_mod))) {
            *probed_mod = nullptr;
            ret = -ENOENT;
            goto out;
        }
        // Init text goes once the module is live.
        struct module *m = *probed_mod;
        bool in_init = addr >= (unsigned long)m->module_init &&
                       addr < (unsigned long)m->module_init + m->init_text_size;
        if (in_init && m->state != MODULE_STATE_COMING) {
            module_put(m);
            *probed_mod = nullptr;
            ret = -ENOENT;
        }
    }
out:
    preempt_enable();
    jump_label_unlock();
    return ret;
}

} // extern "C"

extern "C" {

// Tests only: a registration that found its probe not yet registered.
pause_point_of<struct kprobe *> register_kprobe_checked_pause;

// p goes to addr, resolved from it. One kprobe_mutex section from the check
// to the hashing: a second registration of the same probe in between would
// reset its links and hash it twice. The check looks where a registered
// probe sits, before its address is overwritten (an offset would move it
// elsewhere). kprobe_mutex held.
static int __register_kprobe(struct kprobe *p, kprobe_opcode_t *addr)
{
    if (int ret = check_kprobe_rereg(p))
        return ret;
    register_kprobe_checked_pause.reached(p);
    p->addr = addr;

    p->flags &= KPROBE_FLAG_DISABLED;
    p->nmissed = 0;
    INIT_LIST_HEAD(&p->list);

    struct module *probed_mod;
    if (int ret = check_kprobe_address_safe(p, &probed_mod))
        return ret;

    int ret = 0;
    {
        struct kprobe *old_p = get_kprobe(p->addr);
        if (old_p) {
            ret = register_aggr_kprobe(old_p, p);
        } else {
            {
                mutex_guard t(&text_mutex);
                ret = arch_prepare_kprobe(p);
            }
            if (!ret) {
                INIT_HLIST_NODE(&p->hlist);
                hlist_add_head_rcu(&p->hlist, &kprobe_table[hash_ptr6(p->addr)]);
                if (!kprobes_all_disarmed && !kprobe_disabled(p))
                    arm_kprobe(p);
            }
        }
    }
    if (probed_mod)
        module_put(probed_mod);
    return ret;
}

int __kprobes register_kprobe(struct kprobe *p)
{
    kprobe_opcode_t *addr = kprobe_addr(p);
    if (IS_ERR(addr))
        return (int)PTR_ERR(addr);
    mutex_guard g(&kprobe_mutex);
    return __register_kprobe(p, addr);
}
EXPORT_SYMBOL_GPL(register_kprobe);

} // extern "C"

extern "C" {

// Disables p; the owner of its address, or null when p is not registered.
// kprobe_mutex held.
static struct kprobe *__disable_kprobe(struct kprobe *p)
{
    struct kprobe *orig_p = __get_valid_kprobe(p);
    if (unlikely(!orig_p))
        return nullptr;
    if (!kprobe_disabled(p)) {
        if (p != orig_p)
            p->flags |= KPROBE_FLAG_DISABLED;
        // The breakpoint goes when no carried probe still wants it.
        bool all_disabled = true;
        if (p != orig_p) {
            struct kprobe *kp;
            list_for_each_entry_rcu(kp, &orig_p->list, list)
                if (!kprobe_disabled(kp))
                    all_disabled = false;
        }
        if (p == orig_p || all_disabled) {
            if (!kprobes_all_disarmed && !kprobe_disabled(orig_p))
                disarm_kprobe(orig_p);
            orig_p->flags |= KPROBE_FLAG_DISABLED;
        }
    }
    return orig_p;
}

// kprobe_mutex held.
static int __unregister_kprobe_top(struct kprobe *p)
{
    struct kprobe *ap = __disable_kprobe(p);
    if (!ap)
        return -EINVAL;
    if (ap == p) {
        hlist_del_rcu(&ap->hlist);
        return 0;
    }
    // A carried probe.
    if (list_is_singular(&ap->list) && kprobe_disabled(ap)) {
        hlist_del_rcu(&ap->hlist);
        return 0;
    }
    if (p->break_handler && !kprobe_gone(p))
        ap->break_handler = nullptr;
    if (p->post_handler && !kprobe_gone(p)) {
        bool other = false;
        struct kprobe *list_p;
        list_for_each_entry_rcu(list_p, &ap->list, list)
            if (list_p != p && list_p->post_handler)
                other = true;
        if (!other)
            ap->post_handler = nullptr;
    }
    list_del_rcu(&p->list);
    return 0;
}

static void __unregister_kprobe_bottom(struct kprobe *p)
{
    if (list_empty(&p->list)) {
        arch_remove_kprobe(p);
    } else if (list_is_singular(&p->list)) {
        // The aggregate's last probe: the aggregate goes with it.
        struct kprobe *ap = list_entry(p->list.next, struct kprobe, list);
        list_del(&p->list);
        arch_remove_kprobe(ap);
        kfree(ap);
    }
}

} // extern "C"

extern "C" {

int __kprobes register_kprobes(struct kprobe **kps, int num)
{
    if (num <= 0)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        int ret = register_kprobe(kps[i]);
        if (ret < 0) {
            if (i > 0)
                unregister_kprobes(kps, i);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(register_kprobes);

void __kprobes unregister_kprobe(struct kprobe *p)
{
    unregister_kprobes(&p, 1);
}
EXPORT_SYMBOL_GPL(unregister_kprobe);

void __kprobes unregister_kprobes(struct kprobe **kps, int num)
{
    if (num <= 0)
        return;
    {
        mutex_guard g(&kprobe_mutex);
        for (int i = 0; i < num; i++)
            if (__unregister_kprobe_top(kps[i]) < 0)
                kps[i]->addr = nullptr;
    }
    synchronize_sched();
    for (int i = 0; i < num; i++)
        if (kps[i]->addr)
            __unregister_kprobe_bottom(kps[i]);
}
EXPORT_SYMBOL_GPL(unregister_kprobes);

int __kprobes disable_kprobe(struct kprobe *kp)
{
    mutex_guard g(&kprobe_mutex);
    return __disable_kprobe(kp) ? 0 : -EINVAL;
}
EXPORT_SYMBOL_GPL(disable_kprobe);

int __kprobes enable_kprobe(struct kprobe *kp)
{
    mutex_guard g(&kprobe_mutex);
    struct kprobe *p = __get_valid_kprobe(kp);
    if (unlikely(!p) || kprobe_gone(kp))
        return -EINVAL;
    if (p != kp)
        kp->flags &= ~KPROBE_FLAG_DISABLED;
    // While all probes are disarmed the owner only waits for the global
    // arming, which skips disabled owners: its bit goes now, its breakpoint
    // then.
    if (kprobe_disabled(p)) {
        p->flags &= ~KPROBE_FLAG_DISABLED;
        if (!kprobes_all_disarmed)
            arm_kprobe(p);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(enable_kprobe);

// ---- Jump probes ----

int __kprobes register_jprobes(struct jprobe **jps, int num)
{
    if (num <= 0)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        struct jprobe *jp = jps[i];
        unsigned long offset = 0;
        int ret = -EINVAL;
        // The entry must be the start of a function.
        if (kallsyms_lookup_size_offset((unsigned long)jp->entry, nullptr, &offset) &&
            offset == 0) {
            jp->kp.pre_handler = setjmp_pre_handler;
            jp->kp.break_handler = longjmp_break_handler;
            ret = register_kprobe(&jp->kp);
        }
        if (ret < 0) {
            if (i > 0)
                unregister_jprobes(jps, i);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(register_jprobes);

int __kprobes register_jprobe(struct jprobe *jp)
{
    return register_jprobes(&jp, 1);
}
EXPORT_SYMBOL_GPL(register_jprobe);

void __kprobes unregister_jprobe(struct jprobe *jp)
{
    unregister_jprobes(&jp, 1);
}
EXPORT_SYMBOL_GPL(unregister_jprobe);

void __kprobes unregister_jprobes(struct jprobe **jps, int num)
{
    if (num <= 0)
        return;
    {
        mutex_guard g(&kprobe_mutex);
        for (int i = 0; i < num; i++)
            if (__unregister_kprobe_top(&jps[i]->kp) < 0)
                jps[i]->kp.addr = nullptr;
    }
    synchronize_sched();
    for (int i = 0; i < num; i++)
        if (jps[i]->kp.addr)
            __unregister_kprobe_bottom(&jps[i]->kp);
}
EXPORT_SYMBOL_GPL(unregister_jprobes);

// ---- Return probes ----

int __kprobes pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs)
{
    struct kretprobe *rp = container_of(p, struct kretprobe, kp);
    struct kretprobe_instance *ri = nullptr;
    unsigned long flags;

    raw_spin_lock_irqsave(&rp->lock, flags);
    if (!hlist_empty(&rp->free_instances)) {
        ri = hlist_entry(rp->free_instances.first, struct kretprobe_instance, hlist);
        hlist_del(&ri->hlist);
    }
    raw_spin_unlock_irqrestore(&rp->lock, flags);
    if (!ri) {
        rp->nmissed++;
        return 0;
    }
    ri->rp = rp;
    ri->task = current;
    if (rp->entry_handler && rp->entry_handler(ri, regs)) {
        raw_spin_lock_irqsave(&rp->lock, flags);
        hlist_add_head(&ri->hlist, &rp->free_instances);
        raw_spin_unlock_irqrestore(&rp->lock, flags);
        return 0;
    }
    arch_prepare_kretprobe(ri, regs);
    INIT_HLIST_NODE(&ri->hlist);
    struct hlist_head *head;
    kretprobe_hash_lock(current, &head, &flags);
    hlist_add_head(&ri->hlist, head);
    kretprobe_hash_unlock(current, &flags);
    return 0;
}

int __kprobes register_kretprobe(struct kretprobe *rp)
{
    kprobe_opcode_t *addr = kprobe_addr(&rp->kp);
    if (IS_ERR(addr))
        return (int)PTR_ERR(addr);
    if (kretprobe_blacklist_size > 1)
        for (int i = 0; kretprobe_blacklist[i].name; i++)
            if (kretprobe_blacklist[i].addr == addr)
                return -EINVAL;

    int maxactive = rp->maxactive;
    if (maxactive <= 0)
        maxactive = max(10, 2 * (int)num_possible_cpus());
    HLIST_HEAD(fresh);
    for (int i = 0; i < maxactive; i++) {
        auto *inst = (struct kretprobe_instance *)kmalloc(
            sizeof(struct kretprobe_instance) + rp->data_size, GFP_KERNEL);
        if (!inst) {
            free_inst_list(&fresh);
            return -ENOMEM;
        }
        INIT_HLIST_NODE(&inst->hlist);
        hlist_add_head(&inst->hlist, &fresh);
    }

    // A registered kretprobe's lock and instances are in use by its
    // handlers: a second registration must not touch them.
    mutex_guard g(&kprobe_mutex);
    if (check_kprobe_rereg(&rp->kp)) {
        free_inst_list(&fresh);
        return -EINVAL;
    }
    rp->kp.pre_handler = pre_handler_kretprobe;
    rp->kp.post_handler = nullptr;
    rp->kp.fault_handler = nullptr;
    rp->kp.break_handler = nullptr;
    rp->maxactive = maxactive;
    raw_spin_lock_init(&rp->lock);
    INIT_HLIST_HEAD(&rp->free_instances);
    hlist_move_list(&fresh, &rp->free_instances);
    rp->nmissed = 0;
    int ret = __register_kprobe(&rp->kp, addr);
    if (ret != 0)
        free_rp_inst(rp);
    return ret;
}
EXPORT_SYMBOL_GPL(register_kretprobe);

int __kprobes register_kretprobes(struct kretprobe **rps, int num)
{
    if (num <= 0)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        int ret = register_kretprobe(rps[i]);
        if (ret < 0) {
            if (i > 0)
                unregister_kretprobes(rps, i);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(register_kretprobes);

void __kprobes unregister_kretprobe(struct kretprobe *rp)
{
    unregister_kretprobes(&rp, 1);
}
EXPORT_SYMBOL_GPL(unregister_kretprobe);

void __kprobes unregister_kretprobes(struct kretprobe **rps, int num)
{
    if (num <= 0)
        return;
    {
        mutex_guard g(&kprobe_mutex);
        for (int i = 0; i < num; i++)
            if (__unregister_kprobe_top(&rps[i]->kp) < 0)
                rps[i]->kp.addr = nullptr;
    }
    synchronize_sched();
    for (int i = 0; i < num; i++) {
        if (rps[i]->kp.addr) {
            __unregister_kprobe_bottom(&rps[i]->kp);
            cleanup_rp_inst(rps[i]);
        }
    }
}
EXPORT_SYMBOL_GPL(unregister_kretprobes);

} // extern "C"

// ---- Modules ----

extern "C" {

// The code under p is freed: mark it gone and release its slot, without
// restoring the byte (the memory goes). kprobe_mutex held.
static void kill_kprobe(struct kprobe *p)
{
    p->flags |= KPROBE_FLAG_GONE;
    if (kprobe_aggrprobe(p)) {
        struct kprobe *kp;
        list_for_each_entry_rcu(kp, &p->list, list)
            kp->flags |= KPROBE_FLAG_GONE;
        p->post_handler = nullptr;
        p->break_handler = nullptr;
    }
    arch_remove_kprobe(p);
}

static bool within_range(unsigned long addr, void *start, unsigned int size)
{
    return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

} // extern "C"

extern "C" int kprobes_module_callback(struct notifier_block *nb, unsigned long val, void *data)
{
    auto *mod = (struct module *)data;
    if (val != MODULE_STATE_GOING && val != MODULE_STATE_LIVE)
        return NOTIFY_DONE;
    bool checkcore = val == MODULE_STATE_GOING;
    mutex_guard g(&kprobe_mutex);
    for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
        struct kprobe *p;
        hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
            unsigned long a = (unsigned long)p->addr;
            if (within_range(a, mod->module_init, mod->init_text_size) ||
                (checkcore && within_range(a, mod->module_core, mod->core_text_size)))
                if (!kprobe_gone(p))
                    kill_kprobe(p);
        }
    }
    return NOTIFY_DONE;
}

extern "C" {
struct notifier_block kprobe_module_nb = {
    .notifier_call = kprobes_module_callback,
    .next = nullptr,
    .priority = 0,
};

struct notifier_block kprobe_exceptions_nb = {
    .notifier_call = kprobe_exceptions_notify,
    .next = nullptr,
    .priority = 0x7fffffff,     // before every other die notifier
};
}

extern "C" {

static int __init init_kprobes(void)
{
    for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
        INIT_HLIST_HEAD(&kprobe_table[i]);
        INIT_HLIST_HEAD(&kretprobe_inst_table[i]);
        raw_spin_lock_init(&kretprobe_table_locks[i].lock);
    }
    for (int i = 0; kprobe_blacklist[i].name; i++)
        kprobe_blacklist[i].start_addr = kprobe_blacklist_link[i];
    for (int i = 0; kretprobe_blacklist[i].name; i++)
        kretprobe_blacklist[i].addr = (void *)kretprobe_blacklist_link[i];
    for (struct kprobe_blackpoint *kb = kprobe_blacklist; kb->name; kb++) {
        unsigned long size = 0, offset = 0;
        if (kb->start_addr && kallsyms_lookup_size_offset(kb->start_addr, &size, &offset))
            kb->range = size;
        else
            kb->range = 0;
    }
    for (int i = 0; kretprobe_blacklist[i].name; i++)
        if (!kretprobe_blacklist[i].addr)
            printk("kretprobe: lookup failed: %s\n", kretprobe_blacklist[i].name);
    kprobes_all_disarmed = false;
    int err = arch_init_kprobes();
    if (!err)
        err = register_die_notifier(&kprobe_exceptions_nb);
    if (!err)
        err = register_module_notifier(&kprobe_module_nb);
    kprobes_initialized = err == 0;
    return err;
}
device_initcall(init_kprobes);

// ---- debugfs ----

static void report_probe(struct seq_file *pi, struct kprobe *p, const char *sym, unsigned long offset,
                  const char *modname, struct kprobe *pp)
{
    const char *kprobe_type;
    if (p->pre_handler == pre_handler_kretprobe)
        kprobe_type = "r";
    else if (p->pre_handler == setjmp_pre_handler)
        kprobe_type = "j";
    else
        kprobe_type = "k";
    // The file is world-readable: addresses only for those allowed to see them.
    if (sym)
        seq_printf(pi, "%pK  %s  %s+0x%x  %s ", p->addr, kprobe_type, sym,
                   (unsigned int)offset, modname ? modname : " ");
    else
        seq_printf(pi, "%pK  %s  %pK ", p->addr, kprobe_type, p->addr);
    if (!pp)
        pp = p;
    seq_printf(pi, "%s%s%s%s\n", kprobe_gone(p) ? "[GONE]" : "",
               (kprobe_disabled(p) && !kprobe_gone(p)) ? "[DISABLED]" : "",
               kprobe_optimized(pp) ? "[OPTIMIZED]" : "", kprobe_ftrace(pp) ? "[FTRACE]" : "");
}

static void *kprobe_seq_start(struct seq_file *f, loff_t *pos)
{
    return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}

static void *kprobe_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}

static void kprobe_seq_stop(struct seq_file *f, void *v) {}

static int show_kprobe_addr(struct seq_file *pi, void *v)
{
    unsigned int i = (unsigned int)*(loff_t *)v;
    char namebuf[KSYM_NAME_LEN];
    preempt_disable();
    struct kprobe *p;
    hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
        unsigned long offset = 0;
        char *modname = nullptr;
        const char *sym = kallsyms_lookup((unsigned long)p->addr, nullptr, &offset, &modname,
                                          namebuf);
        if (kprobe_aggrprobe(p)) {
            struct kprobe *kp;
            list_for_each_entry_rcu(kp, &p->list, list)
                report_probe(pi, kp, sym, offset, modname, p);
        } else {
            report_probe(pi, p, sym, offset, modname, nullptr);
        }
    }
    preempt_enable();
    return 0;
}

static const struct seq_operations kprobes_seq_ops = {
    .start = kprobe_seq_start,
    .stop = kprobe_seq_stop,
    .next = kprobe_seq_next,
    .show = show_kprobe_addr,
};

static int kprobes_open(struct inode *inode, struct file *filp)
{
    return seq_open(filp, &kprobes_seq_ops);
}

static const struct file_operations debugfs_kprobes_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kprobes_open,
    .release = seq_release,
};

static void arm_all_kprobes(void)
{
    mutex_guard g(&kprobe_mutex);
    if (!kprobes_all_disarmed)
        return;
    // Cleared first, so that a probe enabled meanwhile is armed once.
    kprobes_all_disarmed = false;
    for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
        struct kprobe *p;
        hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist)
            if (!kprobe_disabled(p))
                arm_kprobe(p);
    }
    printk(KERN_INFO "Kprobes globally enabled\n");
}

static void disarm_all_kprobes(void)
{
    mutex_guard g(&kprobe_mutex);
    if (kprobes_all_disarmed)
        return;
    kprobes_all_disarmed = true;
    printk(KERN_INFO "Kprobes globally disabled\n");
    for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
        struct kprobe *p;
        hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist)
            if (!arch_trampoline_kprobe(p) && !kprobe_disabled(p))
                disarm_kprobe(p);
    }
    // No CPU may still be inside a handler of a disarmed probe afterwards.
    synchronize_sched();
}

static ssize_t read_enabled_file_bool(struct file *file, user_ptr<char> user_buf, size_t count,
                               loff_t *ppos)
{
    const char *buf = kprobes_all_disarmed ? "0\n" : "1\n";
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_enabled_file_bool(struct file *file, user_ptr<const char> user_buf, size_t count,
                                loff_t *ppos)
{
    char buf[32];
    size_t buf_size = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_buf, buf_size))
        return -EFAULT;
    buf[buf_size] = 0;
    switch (buf[0]) {
    case 'y': case 'Y': case '1':
        arm_all_kprobes();
        break;
    case 'n': case 'N': case '0':
        disarm_all_kprobes();
        break;
    default:
        return -EINVAL;
    }
    return (ssize_t)count;
}

static const struct file_operations fops_kp = {
    .llseek = default_llseek,
    .read = read_enabled_file_bool,
    .write = write_enabled_file_bool,
};

static int __init debugfs_kprobe_init(void)
{
    struct dentry *dir = debugfs_create_dir("kprobes", nullptr);
    if (!dir)
        return -ENOMEM;
    if (!debugfs_create_file("list", 0444, dir, nullptr, &debugfs_kprobes_operations) ||
        !debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp)) {
        debugfs_remove(dir);
        return -ENOMEM;
    }
    return 0;
}
late_initcall(debugfs_kprobe_init);

} // extern "C"
