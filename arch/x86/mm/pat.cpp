// Memory types: the page-attribute table, reservations of physical ranges
// (RAM pages in their page flags, everything else in an interval tree),
// the hooks of user PFN mappings and the /dev/mem policy.
#include <x86/pat.h>
#include <x86/cacheflush.h>
#include <x86/cpufeature.h>
#include <x86/io.h>
#include <x86/kdebugfs.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/x86_init.h>
#include <tovra/bug.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/mm.h>
#include <tovra/page-flags.h>
#include <tovra/printk.h>
#include <tovra/rbtree_augmented.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>

extern "C" {

// Settled early: nopat clears it while boot parameters are parsed, and pat_init clears it when the
// first processor lacks the feature. Later code branches on it, so changing it once reservations
// exist would leave reserve_memtype and free_memtype out of step.
int pat_enabled = 1;
int pat_debug_enable;
// The PAT register as it was before pat_init first rewrote it. Zero doubles as the sign that no
// processor has been through pat_init yet.
u64 boot_pat_state;

// Guards memtype_rbroot and every struct memtype in it.
DEFINE_SPINLOCK(memtype_lock);
struct rb_root memtype_rbroot = RB_ROOT;

static int __init nopat(char *)
{
    pat_enabled = 0;
    printk(KERN_INFO "%s\n", "PAT support disabled.");
    return 0;
}
early_param("nopat", nopat);

static int __init pat_debug_setup(char *)
{
    pat_debug_enable = 1;
    return 0;
}
__setup("debugpat", pat_debug_setup);

// Arguments are evaluated only when debugpat is set, so they must have no side effects.
#define dprintk(fmt, ...)                                   \
    do {                                                    \
        if (pat_debug_enable)                               \
            printk(KERN_INFO fmt, ##__VA_ARGS__);           \
    } while (0)

// The PAT register belongs to one processor, so each CPU has to run this itself, the boot CPU
// first. Page table bits select a slot in that register, so processors with different contents
// would give the same mapping different memory types.
void pat_init(void)
{
    if (!pat_enabled)
        return;
    bool boot_cpu = !boot_pat_state;
    // On the first CPU a missing feature just turns PAT off. On a later one it is fatal, because
    // the others already run with the new table and mappings may rely on it.
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_PAT)) {
        if (boot_cpu) {
            pat_enabled = 0;
            printk(KERN_INFO "%s\n", "PAT not supported by CPU.");
            return;
        }
        printk(KERN_ERR "PAT enabled, but not supported by secondary CPU\n");
        BUG();
    }
    // The old value must be read before the write below replaces it. Once stored, it also makes
    // later calls take the secondary path.
    if (boot_cpu)
        rdmsrl(MSR_IA32_CR_PAT, boot_pat_state);
    wrmsrl(MSR_IA32_CR_PAT, PAT_VALUE_DEFAULT);
    if (boot_cpu)
        printk(KERN_INFO "x86 PAT enabled: cpu %d, old 0x%Lx, new 0x%Lx\n", smp_processor_id(),
               (unsigned long long)boot_pat_state, (unsigned long long)PAT_VALUE_DEFAULT);
}

// For log text only. Bits outside _PAGE_CACHE_MASK are ignored, so whole protection values may be
// passed.
const char *cattr_name(unsigned long flags)
{
    switch (flags & _PAGE_CACHE_MASK) {
    case _PAGE_CACHE_UC:
        return "uncached";
    case _PAGE_CACHE_UC_MINUS:
        return "uncached-minus";
    case _PAGE_CACHE_WB:
        return "write-back";
    case _PAGE_CACHE_WC:
        return "write-combining";
    default:
        return "broken";
    }
}

// ---- The interval tree of non-RAM reservations ----

static u64 compute_subtree_max_end(struct memtype *data)
{
    // The largest end among this node and its two children's cached maxima. The children must
    // already be correct, which is why the rbtree callbacks recompute from the bottom up.
    u64 max_end = data->end;
    if (data->rb.rb_right) {
        u64 child = rb_entry(data->rb.rb_right, struct memtype, rb)->subtree_max_end;
        if (child > max_end)
            max_end = child;
    }
    if (data->rb.rb_left) {
        u64 child = rb_entry(data->rb.rb_left, struct memtype, rb)->subtree_max_end;
        if (child > max_end)
            max_end = child;
    }
    return max_end;
}

// Generates the callbacks that keep subtree_max_end right through rotations and erasures. Every
// insert or erase has to go through the augmented rbtree calls with them, or the searches below
// would skip subtrees.
RB_DECLARE_CALLBACKS(static, memtype_rb_augment_cb, struct memtype, rb, u64, subtree_max_end,
                     compute_subtree_max_end)

static struct memtype *memtype_rb_lowest_match(struct rb_root *root, u64 start, u64 end)
{
    // Finds the overlapping entry with the lowest start; ranges are half open. With A
    // 0x3000-0x4000 at the root, B 0x1000-0x2000 on its left and C 0x5000-0x6000 on its right, a
    // search for 0x5000-0x6000 skips B (0x2000 is not above 0x5000), misses A, goes right and
    // returns C. A search for 0x2000-0x3000 touches A and B only at their edges and returns null.
    struct rb_node *node = root->rb_node;
    struct memtype *last_lower = nullptr;
    while (node) {
        struct memtype *data = rb_entry(node, struct memtype, rb);
        // Going left without looking back is enough. If something there ends after start, either
        // it overlaps, or it begins at or past end, and then so does everything to its right in
        // the tree.
        if (node->rb_left &&
            rb_entry(node->rb_left, struct memtype, rb)->subtree_max_end > start) {
            node = node->rb_left;
        } else if (data->start < end && start < data->end) {
            last_lower = data;
            break;
        } else if (start >= data->start) {
            node = node->rb_right;
        } else {
            // The request lies wholly below this node, and the nodes to the right start no lower,
            // so nothing can match.
            break;
        }
    }
    return last_lower;
}

// Next entry in order of start; null after the last. Overlapping entries need not be adjacent, so
// callers test each one again.
static struct memtype *memtype_next(struct memtype *m)
{
    struct rb_node *n = rb_next(&m->rb);
    return n ? rb_entry(n, struct memtype, rb) : nullptr;
}

static int memtype_conflict(u64 start, u64 end, unsigned long found, unsigned long other)
{
    printk(KERN_INFO "%s:%d conflicting memory types %Lx-%Lx %s<->%s\n", current->comm,
           current->pid, (unsigned long long)start, (unsigned long long)end, cattr_name(found),
           cattr_name(other));
    return -EBUSY;
}

// Both bounds must agree. Several entries may share a range, and any one of them will do for an
// erase, since conflict checking gives overlapping entries the same type.
static struct memtype *memtype_rb_exact_match(struct rb_root *root, u64 start, u64 end)
{
    for (struct memtype *m = memtype_rb_lowest_match(root, start, end); m && m->start < end;
         m = memtype_next(m))
        if (m->start == start && m->end == end)
            return m;
    return nullptr;
}

// Decides whether a range may join the tree. Without newtype, all overlapping entries must have
// the requested type. With it, the request takes over the type of the first overlap, and the rest
// must agree with that. For example, a WC request over two UC- entries yields UC-, but over a UC-
// entry followed by a WC one it fails with -EBUSY, although WC was asked for.
static int memtype_rb_check_conflict(struct rb_root *root, u64 start, u64 end,
                                     unsigned long reqtype, unsigned long *newtype)
{
    unsigned long found_type = reqtype;
    struct memtype *match = memtype_rb_lowest_match(root, start, end);
    if (match) {
        if (match->type != reqtype && !newtype)
            return memtype_conflict(start, end, found_type, match->type);
        dprintk("Overlap at 0x%Lx-0x%Lx\n", (unsigned long long)match->start,
                (unsigned long long)match->end);
        found_type = match->type;
        // Entries are sorted by start, so the walk can stop at the first one starting at or after
        // end. Earlier ones may still end before start, hence the overlap test.
        for (match = memtype_next(match); match && match->start < end; match = memtype_next(match))
            if (match->end > start && match->type != found_type)
                return memtype_conflict(start, end, found_type, match->type);
    }
    if (newtype)
        *newtype = found_type;
    return 0;
}

static void memtype_rb_insert(struct rb_root *root, struct memtype *newdata)
{
    // The caller has already ruled out conflicts and holds the lock. Equal starts go left, so
    // duplicates of a range are kept as separate nodes, one for each reservation.
    struct rb_node **node = &root->rb_node;
    struct rb_node *parent = nullptr;
    while (*node) {
        struct memtype *data = rb_entry(*node, struct memtype, rb);
        parent = *node;
        // Ancestors are raised on the way down, so the maxima are right before the rebalancing
        // below starts to rotate nodes and copy them.
        if (data->subtree_max_end < newdata->end)
            data->subtree_max_end = newdata->end;
        node = newdata->start <= data->start ? &(*node)->rb_left : &(*node)->rb_right;
    }
    newdata->subtree_max_end = newdata->end;
    rb_link_node(&newdata->rb, parent, node);
    rb_insert_augmented(&newdata->rb, root, &memtype_rb_augment_cb);
}

// Check and insert must happen under one hold of memtype_lock, or a conflicting range could slip
// in between. On success the tree refers to new_ itself, so it must stay allocated until
// rbt_memtype_erase returns it; on error it remains the caller's.
int rbt_memtype_check_insert(struct memtype *new_, unsigned long *ret_type)
{
    int err = memtype_rb_check_conflict(&memtype_rbroot, new_->start, new_->end, new_->type,
                                        ret_type);
    if (err)
        return err;
    // Record the type actually granted, not the one asked for, since later requests are compared
    // with it.
    if (ret_type)
        new_->type = *ret_type;
    memtype_rb_insert(&memtype_rbroot, new_);
    return 0;
}

// Unlinks one entry and hands it to the caller to free. Null means no entry has exactly these
// bounds; a partial overlap is left alone.
struct memtype *rbt_memtype_erase(u64 start, u64 end)
{
    struct memtype *data = memtype_rb_exact_match(&memtype_rbroot, start, end);
    if (!data)
        return nullptr;
    rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
    return data;
}

struct memtype *rbt_memtype_lookup(u64 addr)
{
    return memtype_rb_lowest_match(&memtype_rbroot, addr, addr + PAGE_SIZE);
}

// Positions count from 1, and 0 also gives the first entry. Returns 1 past the end. The copy lets
// the caller drop the lock, but its embedded rb links must not be followed.
int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos)
{
    struct rb_node *node = rb_first(&memtype_rbroot);
    for (int i = 1; node && i < pos; i++)
        node = rb_next(node);
    if (!node)
        return 1;
    *out = *rb_entry(node, struct memtype, rb);
    return 0;
}

// ---- RAM pages: the type lives in two page flags ----

// Neither flag: not reserved; PG_arch_1: WC; PG_uncached: UC-; both: WB.
static constexpr unsigned long _PGMT_MASK = (1UL << PG_arch_1) | (1UL << PG_uncached);
static constexpr unsigned long _PGMT_DEFAULT = 0;
static constexpr unsigned long _PGMT_WC = 1UL << PG_arch_1;
static constexpr unsigned long _PGMT_UC_MINUS = 1UL << PG_uncached;
static constexpr unsigned long _PGMT_WB = _PGMT_MASK;

// -1 when the flags carry no reservation.
static long flags_to_memtype(unsigned long flags)
{
    switch (flags & _PGMT_MASK) {
    case _PGMT_UC_MINUS:
        return _PAGE_CACHE_UC_MINUS;
    case _PGMT_WC:
        return _PAGE_CACHE_WC;
    case _PGMT_WB:
        return _PAGE_CACHE_WB;
    default:
        return -1;
    }
}

static long get_page_memtype(struct page *pg)
{
    // A relaxed load is enough for a snapshot; the type may change right after it unless the
    // caller owns the reservation.
    return flags_to_memtype(__atomic_load_n(&pg->flags, __ATOMIC_RELAXED));
}

static unsigned long memtype_to_flags(long memtype)
{
    switch (memtype) {
    case _PAGE_CACHE_WC:
        return _PGMT_WC;
    case _PAGE_CACHE_UC_MINUS:
        return _PGMT_UC_MINUS;
    case _PAGE_CACHE_WB:
        return _PGMT_WB;
    default:
        return _PGMT_DEFAULT;
    }
}

// memtype -1 clears the reservation.
static void set_page_memtype(struct page *pg, long memtype)
{
    const unsigned long memtype_flags = memtype_to_flags(memtype);
    // The flag word is shared with unrelated page flags that may change at the same time, so the
    // two bits are swapped in with a compare-and-exchange. A failed exchange reloads old, and the
    // next round builds the new word from that.
    unsigned long old = __atomic_load_n(&pg->flags, __ATOMIC_RELAXED);
    unsigned long new_;
    do {
        new_ = (old & ~_PGMT_MASK) | memtype_flags;
    } while (!__atomic_compare_exchange_n(&pg->flags, &old, new_, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
}

// Gives an untyped page the type in one step, so that of two callers only
// one can take it: -1, or the type the page already has (left untouched).
static long claim_page_memtype(struct page *pg, long memtype)
{
    const unsigned long memtype_flags = memtype_to_flags(memtype);
    unsigned long old = __atomic_load_n(&pg->flags, __ATOMIC_RELAXED);
    do {
        // Tested again after each failed exchange, because the competing change may have been
        // another claim of this page.
        if ((old & _PGMT_MASK) != _PGMT_DEFAULT)
            return flags_to_memtype(old);
    } while (!__atomic_compare_exchange_n(&pg->flags, &old, (old & ~_PGMT_MASK) | memtype_flags,
                                          false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return -1;
}

namespace {
// State carried between the runs of RAM that the walk reports: cur_pfn is the first frame not yet
// accounted for.
struct ram_walk_state {
    unsigned long cur_pfn;
    bool ram;
    bool not_ram;
};

int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages, void *arg)
{
    auto *state = static_cast<struct ram_walk_state *>(arg);
    // A run beginning beyond cur_pfn leaves a hole before it. Once both RAM and a hole have been
    // seen the answer is settled, and the nonzero return ends the walk.
    state->not_ram |= initial_pfn > state->cur_pfn;
    state->ram |= total_nr_pages > 0;
    state->cur_pfn = initial_pfn + total_nr_pages;
    return state->ram && state->not_ram;
}
} // namespace

// Returns 1 for all RAM, 0 for none and -1 for a mixture. Take frames 0x200 to 0x20f: RAM only in
// 0x208-0x20f is caught by the callback as a hole in front, while RAM only in 0x200-0x207 leaves
// cur_pfn at 0x208, below end_pfn 0x210, and is caught by the tail check.
int pat_pagerange_is_ram(resource_size_t start, resource_size_t end)
{
    unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
    // The end is rounded up so that a partly covered last page counts: an end of 0x200001 gives
    // end_pfn 0x201.
    unsigned long end_pfn = (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // The legacy ISA window counts as non-RAM.
    if (start_pfn < ISA_END_ADDRESS >> PAGE_SHIFT)
        start_pfn = ISA_END_ADDRESS >> PAGE_SHIFT;
    if (start_pfn >= end_pfn)
        return 0;
    struct ram_walk_state state = { start_pfn, false, false };
    int ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state,
                                    pagerange_is_ram_callback);
    if (ret > 0 || (state.ram && state.not_ram))
        return -1;
    // A tail past the last run is a gap too.
    if (state.ram && state.cur_pfn < end_pfn)
        return -1;
    return state.ram ? 1 : 0;
}

static int reserve_ram_pages_type(u64 start, u64 end, unsigned long req_type,
                                  unsigned long *new_type)
{
    // RAM reservations are exclusive: a page already claimed is refused even for the same type,
    // since two flag bits leave no room for a count.
    if (req_type == _PAGE_CACHE_UC) {
        // Strong uncached is not kept for RAM.
        WARN_ON_ONCE(1);
        req_type = _PAGE_CACHE_UC_MINUS;
    }
    // Each page is claimed on its own; a page another reservation holds
    // gives back the ones claimed so far, so none is left half taken.
    const u64 first = start >> PAGE_SHIFT;
    for (u64 pfn = first; pfn < end >> PAGE_SHIFT; ++pfn) {
        const long type = claim_page_memtype(pfn_to_page((unsigned long)pfn), (long)req_type);
        if (type == -1)
            continue;
        // Only pages below pfn were claimed here; the one at pfn belongs to someone else and must
        // keep its type. For 0x200000-0x203000 with frame 0x202 taken, frames 0x200 and 0x201 are
        // cleared again and new_type reports the type of 0x202.
        for (u64 undo = first; undo < pfn; ++undo)
            set_page_memtype(pfn_to_page((unsigned long)undo), -1);
        printk(KERN_INFO "reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], track 0x%lx, req 0x%lx\n",
               (unsigned long long)start, (unsigned long long)(end - 1), (unsigned long)type,
               req_type);
        if (new_type)
            *new_type = (unsigned long)type;
        return -EBUSY;
    }
    if (new_type)
        *new_type = req_type;
    return 0;
}

static void free_ram_pages_type(u64 start, u64 end)
{
    // Clears every page without checking who claimed it, so only the holder of the reservation may
    // call this.
    for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
        set_page_memtype(pfn_to_page((unsigned long)pfn), -1);
}

// ---- Reservations ----

static unsigned long pat_x_mtrr_type(u64 start, u64 end, unsigned long req_type)
{
    // Write-back holds only where the MTRRs agree over the whole range; otherwise the request is
    // lowered to UC-. Other types pass unchanged.
    if (req_type == _PAGE_CACHE_WB) {
        if (mtrr_type_lookup(start, end) != MTRR_TYPE_WRBACK)
            return _PAGE_CACHE_UC_MINUS;
        return _PAGE_CACHE_WB;
    }
    return req_type;
}

// Takes a reservation for start to end, end exclusive, which free_memtype must later release with
// the same bounds. With new_type the caller accepts another type and must look at what came back;
// with null a tracked range has to match exactly. new_type may be written even when the call
// fails, so test the return value first.
int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
    BUG_ON(start >= end);
    // No register slot offers write combining with PAT off, so such a request becomes UC-. Nothing
    // is recorded, and free_memtype returns early to match.
    if (!pat_enabled) {
        if (new_type)
            *new_type = req_type == _PAGE_CACHE_WC ? _PAGE_CACHE_UC_MINUS
                                                   : req_type & _PAGE_CACHE_MASK;
        return 0;
    }
    if (x86_platform.is_untracked_pat_range(start, end)) {
        if (new_type)
            *new_type = _PAGE_CACHE_WB;
        return 0;
    }
    unsigned long actual_type = pat_x_mtrr_type(start, end, req_type & _PAGE_CACHE_MASK);
    if (new_type)
        *new_type = actual_type;

    // RAM is claimed with the plain request rather than the MTRR-adjusted type, and new_type is
    // then overwritten. A mixture is refused because neither kind of record could cover all of it.
    int is_range_ram = pat_pagerange_is_ram(start, end);
    if (is_range_ram == 1)
        return reserve_ram_pages_type(start, end, req_type & _PAGE_CACHE_MASK, new_type);
    if (is_range_ram < 0)
        return -EINVAL;

    // Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock is held
    // below.
    auto *new_ = (struct memtype *)kzalloc(sizeof(struct memtype), GFP_KERNEL);
    if (!new_)
        return -ENOMEM;
    new_->start = start;
    new_->end = end;
    new_->type = actual_type;

    int err;
    {
        spin_guard g(&memtype_lock);
        err = rbt_memtype_check_insert(new_, new_type);
    }
    if (err) {
        printk(KERN_INFO "reserve_memtype failed [mem %#010Lx-%#010Lx], track %s, req %s\n",
               (unsigned long long)start, (unsigned long long)(end - 1), cattr_name(new_->type),
               cattr_name(req_type));
        // The failed insert never linked the entry, so it is still ours to free.
        kfree(new_);
        return err;
    }
    dprintk("reserve_memtype added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n",
            (unsigned long long)start, (unsigned long long)(end - 1), cattr_name(new_->type),
            cattr_name(req_type), new_type ? cattr_name(*new_type) : "-");
    return 0;
}
EXPORT_SYMBOL(reserve_memtype);

// Makes the same choices in the same order as reserve_memtype, so that each release reaches the
// record its reservation made. With 0x1000-0x3000 reserved, freeing 0x1000-0x2000 finds no exact
// match, returns -EINVAL and leaves the entry in place.
int free_memtype(u64 start, u64 end)
{
    if (!pat_enabled)
        return 0;
    if (x86_platform.is_untracked_pat_range(start, end))
        return 0;
    int is_range_ram = pat_pagerange_is_ram(start, end);
    if (is_range_ram == 1) {
        free_ram_pages_type(start, end);
        return 0;
    }
    if (is_range_ram < 0)
        return -EINVAL;

    struct memtype *entry;
    {
        spin_guard g(&memtype_lock);
        entry = rbt_memtype_erase(start, end);
    }
    if (!entry) {
        printk(KERN_INFO "%s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n", current->comm,
               current->pid, (unsigned long long)start, (unsigned long long)(end - 1));
        return -EINVAL;
    }
    // Already unlinked under the lock, so no lookup can reach it any more and it can be freed
    // outside.
    kfree(entry);
    dprintk("free_memtype request [mem %#010Lx-%#010Lx]\n", (unsigned long long)start,
            (unsigned long long)(end - 1));
    return 0;
}
EXPORT_SYMBOL(free_memtype);

unsigned long lookup_memtype(u64 paddr)
{
    if (x86_platform.is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
        return _PAGE_CACHE_WB;
    if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE)) {
        long type = get_page_memtype(pfn_to_page((unsigned long)(paddr >> PAGE_SHIFT)));
        // An unreserved RAM page has the normal kernel mapping type, write-back.
        return type == -1 ? _PAGE_CACHE_WB : (unsigned long)type;
    }
    // Held until the return, because the entry may be erased and freed as soon as the lock is
    // dropped. A device address nobody reserved is reported as UC-.
    spin_guard g(&memtype_lock);
    struct memtype *entry = rbt_memtype_lookup(paddr);
    return entry ? entry->type : _PAGE_CACHE_UC_MINUS;
}

// A write-combining or uncached-minus request must not be answered with
// write-back on a tracked range: the device would see cached accesses.
static bool is_new_memtype_allowed(u64 paddr, unsigned long size, unsigned long flags,
                                   unsigned long new_flags)
{
    if (x86_platform.is_untracked_pat_range(paddr, paddr + size))
        return true;
    return !((flags == _PAGE_CACHE_UC_MINUS || flags == _PAGE_CACHE_WC) &&
             new_flags == _PAGE_CACHE_WB);
}

// On entry type holds the wanted type, and on success the granted one; on failure it is left as it
// was. The caller must then map with the granted type and release with io_free_memtype.
int io_reserve_memtype(resource_size_t start, resource_size_t end, unsigned long *type)
{
    resource_size_t size = end - start;
    unsigned long req_type = *type;
    unsigned long new_type;
    WARN_ON_ONCE(iomem_map_sanity_check(start, (unsigned long)size));
    int ret = reserve_memtype(start, end, req_type, &new_type);
    if (ret)
        return ret;
    // The reservation comes first, so the type is settled before the kernel's own mapping is
    // changed to it. If either step here fails the reservation is given back.
    if (!is_new_memtype_allowed(start, (unsigned long)size, req_type, new_type) ||
        kernel_map_sync_memtype(start, (unsigned long)size, new_type) < 0) {
        free_memtype(start, end);
        return -EBUSY;
    }
    *type = new_type;
    return 0;
}
EXPORT_SYMBOL(io_reserve_memtype);

void io_free_memtype(resource_size_t start, resource_size_t end)
{
    free_memtype(start, end);
}
EXPORT_SYMBOL(io_free_memtype);

// Brings the kernel's direct mapping of these frames to the same type, since two mappings of one
// frame with different types are not coherent. Frames above the direct mapping, or whose first
// page is not RAM, need nothing.
int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags)
{
    u64 low_end = (u64)__pa(high_memory);
    if (base > low_end - 1 || !page_is_ram((unsigned long)(base >> PAGE_SHIFT)))
        return 0;
    // Only the part below high_memory has a direct mapping. With low_end 0x38000000, a base of
    // 0x37fff000 and size 0x3000, just 0x1000 bytes are changed.
    unsigned long id_sz = base + size > low_end ? (unsigned long)(low_end - base) : size;
    if (ioremap_change_attr((unsigned long)__va((unsigned long)base), id_sz, flags) < 0) {
        printk(KERN_INFO "%s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n",
               current->comm, current->pid, cattr_name(flags), (unsigned long long)base,
               (unsigned long long)(base + size - 1));
        return -EINVAL;
    }
    return 0;
}

// ---- User PFN mappings ----

static int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
    unsigned long want_flags = pgprot_val(*vma_prot) & _PAGE_CACHE_MASK;
    unsigned long flags;

    // Nonzero covers mixed ranges too: neither they nor pure RAM get a reservation here, and
    // free_pfn_range releases only when the same test gives 0.
    if (pat_pagerange_is_ram(paddr, paddr + size)) {
        // RAM keeps the type it was given; no reference is counted.
        if (!pat_enabled)
            return 0;
        flags = lookup_memtype(paddr);
        if (want_flags != flags) {
            printk(KERN_WARNING "%s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n",
                   current->comm, current->pid, cattr_name(want_flags), (unsigned long long)paddr,
                   (unsigned long long)(paddr + size - 1), cattr_name(flags));
            *vma_prot = __pgprot((pgprot_val(*vma_prot) & ~(u64)_PAGE_CACHE_MASK) | flags);
        }
        return 0;
    }

    int ret = reserve_memtype(paddr, paddr + size, want_flags, &flags);
    if (ret)
        return ret;
    if (flags != want_flags) {
        // A caller with strict_prot cannot take a different type. Others can, unless it would turn
        // an uncached or write-combining request into write-back; the new type is then put into
        // vma_prot for the page tables.
        if (strict_prot || !is_new_memtype_allowed(paddr, size, want_flags, flags)) {
            free_memtype(paddr, paddr + size);
            printk(KERN_ERR "%s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n",
                   current->comm, current->pid, cattr_name(want_flags), (unsigned long long)paddr,
                   (unsigned long long)(paddr + size - 1), cattr_name(flags));
            return -EINVAL;
        }
        *vma_prot = __pgprot((pgprot_val(*vma_prot) & ~(u64)_PAGE_CACHE_MASK) | flags);
    }
    if (kernel_map_sync_memtype(paddr, size, flags) < 0) {
        free_memtype(paddr, paddr + size);
        return -EINVAL;
    }
    return 0;
}

static void free_pfn_range(u64 paddr, unsigned long size)
{
    if (pat_pagerange_is_ram(paddr, paddr + size) == 0)
        free_memtype(paddr, paddr + size);
}

static pgprot_t with_type(pgprot_t prot, unsigned long type)
{
    // The old cache bits must be cleared first, or they would combine with the new ones into some
    // third type.
    return __pgprot((pgprot_val(prot) & ~(u64)_PAGE_CACHE_MASK) | type);
}

// The copied region needs a reservation of its own, because untrack_pfn will release one for each
// region. The range is read back from the page tables, which therefore have to be filled at
// vm_start.
int track_pfn_copy(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VM_PAT))
        return 0;
    unsigned long vma_size = vma->vm_end - vma->vm_start;
    resource_size_t paddr;
    unsigned long prot;
    if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    pgprot_t pgprot = __pgprot(prot);
    // Strict, because pgprot is a local copy: a changed type could not reach the mappings being
    // duplicated.
    return reserve_pfn_range(paddr, vma_size, &pgprot, 1);
}

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
                    unsigned long addr, unsigned long size)
{
    resource_size_t paddr = (resource_size_t)pfn << PAGE_SHIFT;
    // Only a mapping of the whole region owns a reservation, and VM_PAT records that so
    // untrack_pfn knows to release it. Smaller pieces just follow the type already in force.
    if (addr == vma->vm_start && size == vma->vm_end - vma->vm_start) {
        int ret = reserve_pfn_range(paddr, size, prot, 0);
        if (!ret)
            vma->vm_flags |= VM_PAT;
        return ret;
    }
    if (!pat_enabled)
        return 0;
    // A part of the region: every page must already have one type.
    unsigned long flags = lookup_memtype(paddr);
    // One prot value serves the whole piece, so a single page of another type makes it unusable.
    // The first page was looked up above, hence the start at PAGE_SIZE.
    for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
        if (lookup_memtype(paddr + off) != flags)
            return -EINVAL;
    *prot = with_type(vma->vm_page_prot, flags);
    return 0;
}

// Takes no reservation and leaves VM_PAT alone; the page simply gets whatever type its frame has
// now.
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn)
{
    if (!pat_enabled)
        return 0;
    *prot = with_type(vma->vm_page_prot, lookup_memtype((u64)pfn << PAGE_SHIFT));
    return 0;
}

void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size)
{
    if (!(vma->vm_flags & VM_PAT))
        return;
    resource_size_t paddr = (resource_size_t)pfn << PAGE_SHIFT;
    // Zero for both means the whole region. Its physical start is then read from the page tables,
    // so this must run before they are torn down.
    if (!paddr && !size) {
        unsigned long prot;
        if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
            WARN_ON_ONCE(1);
            return;
        }
        size = vma->vm_end - vma->vm_start;
    }
    free_pfn_range(paddr, size);
    // Cleared so that a second call for the region does not free a reservation it no longer holds.
    vma->vm_flags &= ~VM_PAT;
}

// Falls back to UC- without PAT, and on family 3 processors leaves the protection unchanged.
pgprot_t pgprot_writecombine(pgprot_t prot)
{
    if (pat_enabled)
        return with_type(prot, _PAGE_CACHE_WC);
    if (boot_cpu_data.x86 > 3)
        return with_type(prot, _PAGE_CACHE_UC_MINUS);
    return prot;
}
EXPORT_SYMBOL_GPL(pgprot_writecombine);

// ---- /dev/mem ----

int devmem_is_allowed(unsigned long pagenr)
{
    // With 4 KiB pages this is everything below 1 MiB, allowed even where it is RAM. Frame 256, at
    // 0x100000, is the first to face the checks below.
    if (pagenr < 256)
        return 1;
    if (iomem_is_exclusive((u64)pagenr << PAGE_SHIFT))
        return 0;
    return !page_is_ram(pagenr);
}

pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
                              pgprot_t vma_prot)
{
    return vma_prot;
}

int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
                                 pgprot_t *vma_prot)
{
    // O_DSYNC on the open file is how user space asks for uncached access.
    unsigned long flags = (file->f_flags & O_DSYNC) ? _PAGE_CACHE_UC_MINUS : _PAGE_CACHE_WB;
    // Without any way to type memory, what lies above RAM is a device.
    if (!pat_enabled && !cpu_has(&boot_cpu_data, X86_FEATURE_MTRR) &&
        !cpu_has(&boot_cpu_data, X86_FEATURE_K6_MTRR) &&
        !cpu_has(&boot_cpu_data, X86_FEATURE_CYRIX_ARR) &&
        !cpu_has(&boot_cpu_data, X86_FEATURE_CENTAUR_MCR) &&
        ((u64)pfn << PAGE_SHIFT) >= (u64)__pa(high_memory))
        flags = _PAGE_CACHE_UC;
    *vma_prot = with_type(*vma_prot, flags);
    return 1;
}

// ---- "pat_memtype_list" ----

static struct memtype *memtype_get_idx(loff_t pos)
{
    // Each sequence step works on a private copy, so no lock is held while the line is formatted.
    // The null return for a failed allocation looks like the end of the list to the reader.
    auto *print_entry = (struct memtype *)kzalloc(sizeof(struct memtype), GFP_KERNEL);
    if (!print_entry)
        return nullptr;
    int ret;
    {
        spin_guard g(&memtype_lock);
        ret = rbt_memtype_copy_nth_element(print_entry, pos);
    }
    if (ret) {
        kfree(print_entry);
        return nullptr;
    }
    return print_entry;
}

static void *memtype_seq_start(struct seq_file *seq, loff_t *pos)
{
    // Position 0 stands for the heading, and entries start at 1. A later read resumes at a nonzero
    // position and does not print the heading again.
    if (*pos == 0) {
        ++*pos;
        seq_printf(seq, "PAT memtype list:\n");
    }
    return memtype_get_idx(*pos);
}

static void *memtype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    // The previous copy is finished with once its line is shown. Each step searches again from the
    // first entry, so entries added or removed between steps can shift what is listed.
    kfree(v);
    ++*pos;
    return memtype_get_idx(*pos);
}

static void memtype_seq_stop(struct seq_file *seq, void *v)
{
    // Frees the copy still in hand when a read stops midway; at the end of the list v is null,
    // which kfree accepts.
    kfree(v);
}

static int memtype_seq_show(struct seq_file *seq, void *v)
{
    auto *print_entry = static_cast<struct memtype *>(v);
    seq_printf(seq, "%s @ 0x%Lx-0x%Lx\n", cattr_name(print_entry->type),
               (unsigned long long)print_entry->start, (unsigned long long)print_entry->end);
    return 0;
}

static const struct seq_operations memtype_seq_ops = {
    .start = memtype_seq_start,
    .stop = memtype_seq_stop,
    .next = memtype_seq_next,
    .show = memtype_seq_show,
};

static int memtype_seq_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &memtype_seq_ops);
}

static const struct file_operations memtype_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = memtype_seq_open,
    .release = seq_release,
};

static int __init pat_memtype_list_init(void)
{
    // With PAT off nothing enters the tree, so the file is not created.
    if (pat_enabled)
        debugfs_create_file("pat_memtype_list", S_IRUSR, arch_debugfs_dir, nullptr,
                            &memtype_fops);
    return 0;
}
late_initcall(pat_memtype_list_init);

} // extern "C"
