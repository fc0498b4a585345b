// Grant tables: the guest's table of permissions for other domains (v1
// or v2 layout), its free list of references with waiting callbacks,
// deferred revocation of grants still mapped, and the batched map, unmap
// and copy of other domains' grants with retry of busy ones.
//
// A reference outside the table in use is refused before any entry is
// touched: callers pass references they got from rings and stores the
// other end writes.
#define pr_fmt(fmt) "xen:grant_table: " fmt
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/xen/features.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/xen.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/processor.h>

#include <x86/xen/page.h>

namespace {

// With 4096-byte pages and 4-byte references, one page holds 1024 slots, so reference 1500 lives
// in page 1 at slot 476.
constexpr unsigned RPP = PAGE_SIZE / sizeof(grant_ref_t);   // free-list slots per page
constexpr unsigned SPP = PAGE_SIZE / sizeof(grant_status_t);

} // namespace

extern "C" {

// One mapping seen through either layout. The mapping code fills addr, and the version picked in
// gnttab_request_version decides whether v1 or v2 may be used to index it.
union {
    struct grant_entry_v1 *v1;
    union grant_entry_v2 *v2;
    void *addr;
} gnttab_shared;

// Used by the v2 layout alone, where the in-use bits live here and not beside the flags; one
// status word per reference.
grant_status_t *grstatus;
int grant_table_version;
// Set by gnttab_request_version and used by every size calculation here, so the version must be
// settled first. With 4096-byte pages it is 512 for the 8-byte v1 entries.
unsigned grefs_per_grant_frame;
unsigned int nr_grant_frames;
const struct gnttab_ops *gnttab_interface;
// A two-level array with one link per reference. A slot holds the next reference while its own is
// on the free list or on a caller's private list; both kinds of list end in GNTTAB_LIST_END.
grant_ref_t **gnttab_list;
unsigned int gnttab_free_count;
grant_ref_t gnttab_free_head;
// Waiters owned by their callers and linked through their own next field, so queueing needs no
// allocation. A waiter must stay alive until it has run or been cancelled.
struct gnttab_free_callback *gnttab_free_callback_list;
// Guards the free list, the counts, growth, callbacks and deferred list.
DEFINE_SPINLOCK(gnttab_list_lock);

} // extern "C"

namespace {

// The limit seen by the first query. Zero means not asked yet; after that gnttab_max_grant_frames
// never returns more than this, because gnttab_list was sized from it.
unsigned int boot_max_nr_grant_frames;
// Becomes true as the last step of gnttab_init. Until then gref_ok refuses all references and
// get_free_entries hands out none.
bool initialised;

grant_ref_t &gnttab_entry(grant_ref_t entry)
{
    return gnttab_list[entry / RPP][entry % RPP];
}

// A reference of the table as it is now (the reserved ones included).
bool gref_ok(grant_ref_t ref)
{
    // The bound follows growth: one v1 frame accepts 0 to 511 and refuses 512, and after a second
    // frame is added the limit is 1023.
    return initialised && ref < nr_grant_frames * grefs_per_grant_frame;
}

unsigned int nr_status_frames(unsigned int nr_grant_frames_)
{
    BUG_ON(grefs_per_grant_frame == 0);
    // Rounds up, so a partly used status page still counts. For 9 frames of 256 v2 entries there
    // are 2304 references, and with 2048 status words to a page that gives 2 pages.
    return (nr_grant_frames_ * grefs_per_grant_frame + SPP - 1) / SPP;
}

// Runs with gnttab_list_lock held and interrupts off, so a callback must not sleep or call
// anything that takes the lock, such as allocating or freeing references; it would deadlock on
// itself.
void do_free_callbacks(void)
{
    struct gnttab_free_callback *callback = gnttab_free_callback_list, *next;
    // The whole list is detached first, and waiters whose count is not met are pushed back one at
    // a time. They return in reverse order, so no waiter can rely on its place in the queue.
    gnttab_free_callback_list = nullptr;
    while (callback) {
        // Read before the callback runs, since next is cleared below and the owner may reuse the
        // structure from inside fn.
        next = callback->next;
        // Nothing is reserved for a waiter. With 5 references free, two waiters for 5 both run, so
        // a callback is only a hint to try the allocation again, which can still fail.
        if (gnttab_free_count >= callback->count) {
            callback->next = nullptr;
            callback->fn(callback->arg);
        } else {
            callback->next = gnttab_free_callback_list;
            gnttab_free_callback_list = callback;
        }
        callback = next;
    }
}

void check_free_callbacks(void)
{
    if (unlikely(gnttab_free_callback_list))
        do_free_callbacks();
}

} // namespace

extern "C" {

static int gnttab_map(unsigned int start_idx, unsigned int end_idx);

} // extern "C"

namespace {

// Adds the references of frames that gnttab_expand has already mapped. The caller holds
// gnttab_list_lock, which is why the pages come from GFP_ATOMIC.
int grow_gnttab_list(unsigned int more_frames)
{
    unsigned int new_nr_grant_frames = nr_grant_frames + more_frames;
    unsigned int extra_entries = more_frames * grefs_per_grant_frame;
    // Link pages and grant frames grow at different rates. With 512 references per frame and 1024
    // slots per page, going from 1 frame to 2 needs no new page, and going from 2 to 3 needs one.
    unsigned int nr_glist_frames = (nr_grant_frames * grefs_per_grant_frame + RPP - 1) / RPP;
    unsigned int new_nr_glist_frames = (new_nr_grant_frames * grefs_per_grant_frame + RPP - 1) / RPP;
    for (unsigned int i = nr_glist_frames; i < new_nr_glist_frames; i++) {
        gnttab_list[i] = (grant_ref_t *)get_zeroed_page(GFP_ATOMIC);
        if (!gnttab_list[i]) {
            // Only the pages added by this call are released. The counts and the free list have
            // not been touched yet, so a failure leaves the allocator as it was.
            for (unsigned int j = nr_glist_frames; j < i; j++) {
                free_page((unsigned long)gnttab_list[j]);
                gnttab_list[j] = nullptr;
            }
            return -ENOMEM;
        }
    }
    // Chains the new references in ascending order, leaving out the last one, which is linked to
    // the old free list next. Growing from 1 to 2 frames of 512 links 512 to 513 and so on up to
    // 1023.
    for (unsigned int i = grefs_per_grant_frame * nr_grant_frames;
         i < grefs_per_grant_frame * new_nr_grant_frames - 1; i++)
        gnttab_entry(i) = i + 1;
    gnttab_entry(grefs_per_grant_frame * new_nr_grant_frames - 1) = gnttab_free_head;
    // The new run goes in front of what was free, so the head is its first reference, and the old
    // head follows its last.
    gnttab_free_head = grefs_per_grant_frame * nr_grant_frames;
    gnttab_free_count += extra_entries;
    nr_grant_frames = new_nr_grant_frames;
    // Comes after the counts are updated, as waiters are judged by gnttab_free_count.
    check_free_callbacks();
    return 0;
}

// Called with gnttab_list_lock held. It rounds the shortfall up to whole frames: with 512
// references per frame, 600 missing ones ask for 2 frames.
int gnttab_expand(unsigned int req_entries)
{
    unsigned int cur = nr_grant_frames;
    unsigned int extra = (req_entries + grefs_per_grant_frame - 1) / grefs_per_grant_frame;
    if (cur + extra > gnttab_max_grant_frames())
        return -ENOSPC;
    // The frames are mapped before their references join the free list, so no reference is handed
    // out without an entry behind it. If the list cannot grow, nr_grant_frames is unchanged and a
    // later attempt maps the same range again.
    int rc = gnttab_map(cur, cur + extra - 1);
    if (rc == 0)
        rc = grow_gnttab_list(extra);
    return rc;
}

} // namespace

extern "C" {

static int get_free_entries(unsigned count)
{
    unsigned long flags;
    spin_lock_irqsave(&gnttab_list_lock, flags);
    // Zero must be refused here: the code below detaches the head whatever the count, so a request
    // for none would take a reference without lowering the free count.
    if (!initialised || count == 0) {
        spin_unlock_irqrestore(&gnttab_list_lock, flags);
        return -ENOSPC;
    }
    if (gnttab_free_count < count) {
        // Asks only for the shortfall. With 3 free and 10 wanted it asks for 7, and the lock stays
        // held across the growth, so nobody else can take the new references.
        int rc = gnttab_expand(count - gnttab_free_count);
        if (rc < 0) {
            spin_unlock_irqrestore(&gnttab_list_lock, flags);
            return rc;
        }
    }
    // Cuts the first count links off as a chain. With a free list of 10, 11, 12, 13 and a count of
    // 3, it returns 10, slot 12 becomes the end mark and 13 is the new head.
    grant_ref_t ref, head;
    ref = head = gnttab_free_head;
    gnttab_free_count -= count;
    while (count-- > 1)
        head = gnttab_entry(head);
    gnttab_free_head = gnttab_entry(head);
    gnttab_entry(head) = GNTTAB_LIST_END;
    spin_unlock_irqrestore(&gnttab_list_lock, flags);
    return (int)ref;
}

} // extern "C"

namespace {

// Takes gnttab_list_lock itself, so it must not be called with the lock held. It may run waiting
// callbacks before it returns. The caller must have revoked the grant, as the reference can be
// handed out again at once.
void put_free_entry(grant_ref_t ref)
{
    unsigned long flags;
    spin_lock_irqsave(&gnttab_list_lock, flags);
    gnttab_entry(ref) = gnttab_free_head;
    gnttab_free_head = ref;
    gnttab_free_count++;
    check_free_callbacks();
    spin_unlock_irqrestore(&gnttab_list_lock, flags);
}

// ---- the two layouts ----

void gnttab_update_entry_v1(grant_ref_t ref, domid_t domid, unsigned long frame, unsigned flags)
{
    gnttab_shared.v1[ref].domid = domid;
    gnttab_shared.v1[ref].frame = (u32)frame;
    // The flags make the entry live, and the other domain may use it as soon as they are visible.
    // The fence keeps the domain and frame stores ahead of them; the v2 writers below keep the
    // same order.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(gnttab_shared.v1[ref].flags, (u16)flags);
}

void gnttab_update_entry_v2(grant_ref_t ref, domid_t domid, unsigned long frame, unsigned flags)
{
    gnttab_shared.v2[ref].hdr.domid = domid;
    gnttab_shared.v2[ref].full_page.frame = frame;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(gnttab_shared.v2[ref].hdr.flags, (u16)(GTF_permit_access | flags));
}

// Narrows the grant to length bytes from page_off. Both are cut to 16 bits here, so the range
// check in gnttab_grant_foreign_access_subpage_ref has to come first.
void gnttab_update_subpage_entry_v2(grant_ref_t ref, domid_t domid, unsigned long frame, int flags,
                                    unsigned page_off, unsigned length)
{
    gnttab_shared.v2[ref].sub_page.frame = frame;
    gnttab_shared.v2[ref].sub_page.page_off = (u16)page_off;
    gnttab_shared.v2[ref].sub_page.length = (u16)length;
    gnttab_shared.v2[ref].hdr.domid = domid;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(gnttab_shared.v2[ref].hdr.flags, (u16)(GTF_permit_access | GTF_sub_page | flags));
}

// Names another domain's grant instead of a frame: trans_gref is a reference in the table of
// trans_domid, so it is not checked against this guest's table.
void gnttab_update_trans_entry_v2(grant_ref_t ref, domid_t domid, int flags, domid_t trans_domid,
                                  grant_ref_t trans_gref)
{
    gnttab_shared.v2[ref].transitive.trans_domid = trans_domid;
    gnttab_shared.v2[ref].transitive.gref = trans_gref;
    gnttab_shared.v2[ref].hdr.domid = domid;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(gnttab_shared.v2[ref].hdr.flags, (u16)(GTF_transitive | flags));
}

int gnttab_query_foreign_access_v1(grant_ref_t ref)
{
    return READ_ONCE(gnttab_shared.v1[ref].flags) & (GTF_reading | GTF_writing);
}

int gnttab_query_foreign_access_v2(grant_ref_t ref)
{
    return READ_ONCE(grstatus[ref]) & (GTF_reading | GTF_writing);
}

// Returns 1 once the entry is cleared and 0 while the other side still reads or writes through it,
// in which case the entry is left as it was.
int gnttab_end_foreign_access_ref_v1(grant_ref_t ref, int)
{
    u16 *pflags = &gnttab_shared.v1[ref].flags;
    u16 flags = READ_ONCE(*pflags);
    do {
        if (flags & (GTF_reading | GTF_writing))
            return 0;
    } while (!__atomic_compare_exchange_n(pflags, &flags, (u16)0, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return 1;
}

// Unlike v1, the permission is withdrawn even when this returns 0, so a retry only waits for the
// existing use to end.
int gnttab_end_foreign_access_ref_v2(grant_ref_t ref, int)
{
    WRITE_ONCE(gnttab_shared.v2[ref].hdr.flags, (u16)0);
    // The in-use bits sit in another word, so a single exchange cannot cover both. The full fence
    // makes the cleared flags visible before the status is read; without it, a use that began in
    // between could be missed.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (READ_ONCE(grstatus[ref]) & (GTF_reading | GTF_writing))
        return 0;
    return 1;
}

// Reclaims the entry before a transfer starts (0), or waits for the
// transfer to complete and returns the frame it brought.
template <typename Frame>
unsigned long end_transfer(u16 *pflags, Frame read_frame)
{
    u16 flags;
    // Until the other side commits, the entry can be taken back by swapping the flags for zero. If
    // the swap fails because the flags changed, the loop reads them again and may find the commit.
    while (!((flags = READ_ONCE(*pflags)) & GTF_transfer_committed)) {
        if (__atomic_compare_exchange_n(pflags, &flags, (u16)0, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return 0;
        cpu_relax();
    }
    // Once committed, the transfer can no longer be withdrawn, so this spins until it completes,
    // without a time limit.
    while (!(READ_ONCE(*pflags) & GTF_transfer_completed))
        cpu_relax();
    // The completed flag announces the frame number. The fence keeps the read of the frame from
    // moving ahead of the flag, where it could see the value from before the transfer.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    unsigned long frame = read_frame();
    BUG_ON(frame == 0);
    return frame;
}

unsigned long gnttab_end_foreign_transfer_ref_v1(grant_ref_t ref)
{
    return end_transfer(&gnttab_shared.v1[ref].flags,
                        [ref] { return (unsigned long)READ_ONCE(gnttab_shared.v1[ref].frame); });
}

unsigned long gnttab_end_foreign_transfer_ref_v2(grant_ref_t ref)
{
    return end_transfer(&gnttab_shared.v2[ref].hdr.flags, [ref] {
        return (unsigned long)READ_ONCE(gnttab_shared.v2[ref].full_page.frame);
    });
}

int gnttab_map_frames_v1(xen_pfn_t *frames, unsigned int nr_gframes)
{
    return arch_gnttab_map_shared(frames, nr_gframes, gnttab_max_grant_frames(), &gnttab_shared.addr);
}

void gnttab_unmap_frames_v1(void)
{
    arch_gnttab_unmap(gnttab_shared.addr, nr_grant_frames);
}

int gnttab_map_frames_v2(xen_pfn_t *frames, unsigned int nr_gframes)
{
    // The status area is sized from the shared frames being mapped, so both grow together whenever
    // gnttab_map runs.
    unsigned int nr_sframes = nr_status_frames(nr_gframes);
    u64 *sframes = (u64 *)kcalloc(nr_sframes, sizeof(u64), GFP_ATOMIC);
    if (!sframes)
        return -ENOMEM;
    struct gnttab_get_status_frames getframes = {};
    getframes.dom = DOMID_SELF;
    getframes.nr_frames = nr_sframes;
    getframes.frame_list = sframes;
    int rc = HYPERVISOR_grant_table_op(GNTTABOP_get_status_frames, &getframes, 1);
    if (rc == -ENOSYS) {
        kfree(sframes);
        return -ENOSYS;
    }
    BUG_ON(rc || getframes.status);
    rc = arch_gnttab_map_status(sframes, nr_sframes, nr_status_frames(gnttab_max_grant_frames()),
                                &grstatus);
    BUG_ON(rc);
    kfree(sframes);
    rc = arch_gnttab_map_shared(frames, nr_gframes, gnttab_max_grant_frames(), &gnttab_shared.addr);
    BUG_ON(rc);
    return 0;
}

void gnttab_unmap_frames_v2(void)
{
    arch_gnttab_unmap(gnttab_shared.addr, nr_grant_frames);
    // Both sizes come from nr_grant_frames, which must still be the count the frames were mapped
    // with.
    arch_gnttab_unmap(grstatus, nr_status_frames(nr_grant_frames));
}

} // namespace

extern "C" {

// The extern gives the table external linkage, which a const at this scope would not have in C++.
// The two null entries are how the availability checks learn that v1 has no sub-page or transitive
// grants.
extern const struct gnttab_ops gnttab_v1_ops = {
    .map_frames = gnttab_map_frames_v1,
    .unmap_frames = gnttab_unmap_frames_v1,
    .update_entry = gnttab_update_entry_v1,
    .end_foreign_access_ref = gnttab_end_foreign_access_ref_v1,
    .end_foreign_transfer_ref = gnttab_end_foreign_transfer_ref_v1,
    .query_foreign_access = gnttab_query_foreign_access_v1,
    .update_subpage_entry = nullptr,
    .update_trans_entry = nullptr,
};

extern const struct gnttab_ops gnttab_v2_ops = {
    .map_frames = gnttab_map_frames_v2,
    .unmap_frames = gnttab_unmap_frames_v2,
    .update_entry = gnttab_update_entry_v2,
    .end_foreign_access_ref = gnttab_end_foreign_access_ref_v2,
    .end_foreign_transfer_ref = gnttab_end_foreign_transfer_ref_v2,
    .query_foreign_access = gnttab_query_foreign_access_v2,
    .update_subpage_entry = gnttab_update_subpage_entry_v2,
    .update_trans_entry = gnttab_update_trans_entry_v2,
};

// Must run before gnttab_setup, at first start and on resume alike, because it sets the entry
// count per frame and the operations that gnttab_map uses. A failed hypercall counts as version 1.
static void gnttab_request_version(void)
{
    struct gnttab_set_version gsv = { .version = 1 };
    int rc = HYPERVISOR_grant_table_op(GNTTABOP_set_version, &gsv, 1);
    if (rc == 0 && gsv.version == 2) {
        grant_table_version = 2;
        grefs_per_grant_frame = PAGE_SIZE / sizeof(union grant_entry_v2);
        gnttab_interface = &gnttab_v2_ops;
    } else if (grant_table_version == 2) {
        // A restored domain that had v2 entries cannot go back.
        panic("we need grant tables version 2, but only version 1 is available");
    } else {
        grant_table_version = 1;
        grefs_per_grant_frame = PAGE_SIZE / sizeof(struct grant_entry_v1);
        gnttab_interface = &gnttab_v1_ops;
    }
    pr_info("Grant tables using version %d layout\n", grant_table_version);
}

// Makes the table reach end_idx. Only the auto-translated path uses start_idx; the other path asks
// for the whole list from frame 0, so growing from 1 frame to 3 sets up all 3 again.
static int gnttab_map(unsigned int start_idx, unsigned int end_idx)
{
    unsigned int nr_gframes = end_idx + 1;
    if (xen_feature(XENFEAT_auto_translated_physmap)) {
        BUG_ON(xen_auto_xlat_grant_frames.count < nr_gframes);
        // Starting from the highest index lets the hypervisor grow its table once, at the first
        // call, and not at each step. The index is signed so that a start of 0 ends the loop at
        // -1.
        for (int i = (int)end_idx; i >= (int)start_idx; i--) {
            struct xen_add_to_physmap xatp = {};
            xatp.domid = DOMID_SELF;
            xatp.idx = (xen_ulong_t)i;
            xatp.space = XENMAPSPACE_grant_table;
            xatp.gpfn = xen_auto_xlat_grant_frames.pfn[i];
            int rc = HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp);
            if (rc != 0) {
                pr_warn("grant table add_to_physmap failed, err=%d\n", rc);
                return rc;
            }
        }
        return 0;
    }
    // Atomic because gnttab_expand gets here with gnttab_list_lock held and interrupts off.
    xen_pfn_t *frames = (xen_pfn_t *)kcalloc(nr_gframes, sizeof(xen_pfn_t), GFP_ATOMIC);
    if (!frames)
        return -ENOMEM;
    struct gnttab_setup_table setup = {};
    setup.dom = DOMID_SELF;
    setup.nr_frames = nr_gframes;
    setup.frame_list = frames;
    int rc = HYPERVISOR_grant_table_op(GNTTABOP_setup_table, &setup, 1);
    if (rc == -ENOSYS) {
        kfree(frames);
        return -ENOSYS;
    }
    BUG_ON(rc || setup.status);
    rc = gnttab_interface->map_frames(frames, nr_gframes);
    kfree(frames);
    BUG_ON(rc);
    return 0;
}

static int gnttab_setup(void)
{
    // The limit is asked for again because after a resume the host may allow fewer frames than
    // this guest already uses; the table cannot shrink, so that is an error.
    unsigned int max_nr_gframes = gnttab_max_grant_frames();
    if (max_nr_gframes < nr_grant_frames)
        return -ENOSYS;
    // An auto-translated guest needs its window prepared by gnttab_setup_auto_xlat_frames first.
    // Without it this fails, and gnttab_init reports -ENODEV.
    if (xen_feature(XENFEAT_auto_translated_physmap) && gnttab_shared.addr == nullptr) {
        gnttab_shared.addr = xen_auto_xlat_grant_frames.vaddr;
        if (gnttab_shared.addr == nullptr) {
            pr_warn("gnttab share frames (addr=0x%08lx) is not mapped!\n",
                    (unsigned long)xen_auto_xlat_grant_frames.vaddr);
            return -ENOMEM;
        }
    }
    return gnttab_map(0, nr_grant_frames - 1);
}

} // extern "C"

namespace {

// ---- deferred revocation ----

struct deferred_entry {
    // Linked on deferred_list, except while the timer handler is working on it.
    struct list_head list;
    grant_ref_t ref;
    bool ro;
    u16 warn_delay;
    unsigned long page;
};
constexpr unsigned long DEFER_DELAY = HZ;

} // namespace

extern "C" {

LIST_HEAD(deferred_list);
static void gnttab_handle_deferred(unsigned long);
DEFINE_TIMER(deferred_timer, gnttab_handle_deferred, 0, 0);

static void gnttab_handle_deferred(unsigned long)
{
    // At most ten entries are tried per run, which bounds the time spent in the timer; the rest
    // wait for the next run.
    unsigned int nr = 10;
    struct deferred_entry *first = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&gnttab_list_lock, flags);
    while (nr--) {
        if (list_empty(&deferred_list))
            break;
        struct deferred_entry *entry = list_first_entry(&deferred_list, struct deferred_entry, list);
        // Entries that fail go to the back of the list, so meeting the first failed one again
        // means the whole list has been tried in this run.
        if (entry == first)
            break;
        // Taken off the list before the lock is dropped, so that put_free_entry, which takes the
        // lock itself, can be called below.
        list_del(&entry->list);
        spin_unlock_irqrestore(&gnttab_list_lock, flags);
        // Quietly: the entry was refused when deferred, and a warning per
        // run would drown the pending notice warn_delay paces.
        if (gnttab_interface->end_foreign_access_ref(entry->ref, entry->ro)) {
            put_free_entry(entry->ref);
            if (entry->page) {
                printk(KERN_DEBUG pr_fmt("freeing g.e. %#x (pfn %#lx)\n"), entry->ref,
                       page_to_pfn(virt_to_page((void *)entry->page)));
                free_page(entry->page);
            } else {
                pr_info("freeing g.e. %#x\n", entry->ref);
            }
            kfree(entry);
            entry = nullptr;
        } else {
            // Starts at 60 and drops by one for each failed try, so the first notice comes on the
            // 60th.
            if (!--entry->warn_delay)
                pr_info("g.e. %#x still pending\n", entry->ref);
            if (!first)
                first = entry;
        }
        spin_lock_irqsave(&gnttab_list_lock, flags);
        if (entry)
            list_add_tail(&entry->list, &deferred_list);
        else if (list_empty(&deferred_list))
            break;
    }
    // The timer is armed again only while something is left, so an empty list costs nothing; the
    // next gnttab_add_deferred starts it.
    if (!list_empty(&deferred_list) && !timer_pending(&deferred_timer))
        mod_timer(&deferred_timer, jiffies + DEFER_DELAY);
    spin_unlock_irqrestore(&gnttab_list_lock, flags);
}

} // extern "C"

namespace {

// Takes over a reference that could not be revoked, along with its page. If the record cannot be
// allocated, both are leaked on purpose: the other domain may still reach the page, so neither can
// be reused.
void gnttab_add_deferred(grant_ref_t ref, bool readonly, unsigned long page)
{
    struct deferred_entry *entry = (struct deferred_entry *)kmalloc(sizeof(*entry), GFP_ATOMIC);
    const char *what = "leaking";
    if (entry) {
        entry->ref = ref;
        entry->ro = readonly;
        entry->page = page;
        entry->warn_delay = 60;
        unsigned long flags;
        spin_lock_irqsave(&gnttab_list_lock, flags);
        list_add_tail(&entry->list, &deferred_list);
        if (!timer_pending(&deferred_timer))
            mod_timer(&deferred_timer, jiffies + DEFER_DELAY);
        spin_unlock_irqrestore(&gnttab_list_lock, flags);
        what = "deferring";
    }
    long pfn = page ? (long)page_to_pfn(virt_to_page((void *)page)) : -1;
    if (entry)
        printk(KERN_DEBUG "%s g.e. %#x (pfn %#lx)\n", what, ref, (unsigned long)pfn);
    else
        printk(KERN_WARNING "%s g.e. %#x (pfn %#lx)\n", what, ref, (unsigned long)pfn);
}

// ---- retry of busy grants ----

template <typename T>
void gnttab_retry_eagain_gop(unsigned int cmd, T *gop, s16 *status, const char *func)
{
    // Sleeps 1 ms, then 2, up to 255, so a grant that stays busy is tried 255 times over at least
    // 32 seconds and then marked GNTST_bad_page. Since it sleeps, the map and copy calls that use
    // it must not run in atomic context.
    unsigned delay = 1;
    do {
        BUG_ON(HYPERVISOR_grant_table_op(cmd, gop, 1));
        if (*status == GNTST_eagain)
            msleep(delay++);
    } while (*status == GNTST_eagain && delay < 256);
    if (delay >= 256) {
        pr_err("%s: %s eagain grant\n", func, current->comm);
        *status = GNTST_bad_page;
    }
}

} // namespace

extern "C" {

// Filled by gnttab_setup_auto_xlat_frames for auto-translated guests. A count other than zero
// means it is in use, and gnttab_map needs it to cover every frame it maps.
struct grant_frames xen_auto_xlat_grant_frames;

void gnttab_grant_foreign_access_ref(grant_ref_t ref, domid_t domid, unsigned long frame,
                                     int readonly)
{
    if (WARN_ON(!gref_ok(ref)))
        return;
    gnttab_interface->update_entry(ref, domid, frame, GTF_permit_access | (readonly ? GTF_readonly : 0));
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_ref);

int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly)
{
    // Any failure to get a reference, running out of memory included, reaches the caller as
    // -ENOSPC. On success the reference is the return value, so callers test for a negative
    // number.
    int ref = get_free_entries(1);
    if (unlikely(ref < 0))
        return -ENOSPC;
    gnttab_grant_foreign_access_ref((grant_ref_t)ref, domid, frame, readonly);
    return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access);

bool gnttab_subpage_grants_available(void)
{
    return gnttab_interface && gnttab_interface->update_subpage_entry != nullptr;
}

bool gnttab_trans_grants_available(void)
{
    return gnttab_interface && gnttab_interface->update_trans_entry != nullptr;
}

int gnttab_grant_foreign_access_subpage_ref(grant_ref_t ref, domid_t domid, unsigned long frame,
                                            int flags, unsigned page_off, unsigned length)
{
    if (flags & (GTF_accept_transfer | GTF_reading | GTF_writing | GTF_transitive))
        return -EPERM;
    if (!gnttab_subpage_grants_available())
        return -ENOSYS;
    // The window stays inside its page.
    if (!gref_ok(ref) || page_off >= PAGE_SIZE || length > PAGE_SIZE - page_off)
        return -EINVAL;
    gnttab_interface->update_subpage_entry(ref, domid, frame, flags, page_off, length);
    return 0;
}

int gnttab_grant_foreign_access_subpage(domid_t domid, unsigned long frame, int flags,
                                        unsigned page_off, unsigned length)
{
    if (!gnttab_subpage_grants_available())
        return -ENOSYS;
    int ref = get_free_entries(1);
    if (unlikely(ref < 0))
        return -ENOSPC;
    // The checks in the _ref call can still refuse the flags or the window; the reference has not
    // been granted then and goes straight back to the free list.
    int rc = gnttab_grant_foreign_access_subpage_ref((grant_ref_t)ref, domid, frame, flags,
                                                     page_off, length);
    if (rc < 0) {
        put_free_entry((grant_ref_t)ref);
        return rc;
    }
    return ref;
}

int gnttab_grant_foreign_access_trans_ref(grant_ref_t ref, domid_t domid, int flags,
                                          domid_t trans_domid, grant_ref_t trans_gref)
{
    if (flags & (GTF_accept_transfer | GTF_reading | GTF_writing | GTF_sub_page))
        return -EPERM;
    if (!gnttab_trans_grants_available())
        return -ENOSYS;
    if (!gref_ok(ref))
        return -EINVAL;
    gnttab_interface->update_trans_entry(ref, domid, flags, trans_domid, trans_gref);
    return 0;
}

int gnttab_grant_foreign_access_trans(domid_t domid, int flags, domid_t trans_domid,
                                      grant_ref_t trans_gref)
{
    if (!gnttab_trans_grants_available())
        return -ENOSYS;
    int ref = get_free_entries(1);
    if (unlikely(ref < 0))
        return -ENOSPC;
    int rc = gnttab_grant_foreign_access_trans_ref((grant_ref_t)ref, domid, flags, trans_domid,
                                                   trans_gref);
    if (rc < 0) {
        put_free_entry((grant_ref_t)ref);
        return rc;
    }
    return ref;
}

int gnttab_query_foreign_access(grant_ref_t ref)
{
    if (!gref_ok(ref))
        return 0;
    return gnttab_interface->query_foreign_access(ref);
}
EXPORT_SYMBOL_GPL(gnttab_query_foreign_access);

int gnttab_end_foreign_access_ref(grant_ref_t ref, int readonly)
{
    if (WARN_ON(!gref_ok(ref)))
        return 0;
    if (gnttab_interface->end_foreign_access_ref(ref, readonly))
        return 1;
    pr_warn("WARNING: g.e. %#x still in use!\n", ref);
    return 0;
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_access_ref);

// Ends the grant and gives up both the reference and the page, now or later through the deferred
// list. The caller must touch neither afterwards; a page of 0 means there is none to free.
void gnttab_end_foreign_access(grant_ref_t ref, int readonly, unsigned long page)
{
    if (WARN_ON(!gref_ok(ref) || ref < NR_RESERVED_ENTRIES))
        return;
    if (gnttab_end_foreign_access_ref(ref, readonly)) {
        put_free_entry(ref);
        if (page != 0)
            free_page(page);
    } else {
        gnttab_add_deferred(ref, readonly, page);
    }
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_access);

void gnttab_grant_foreign_transfer_ref(grant_ref_t ref, domid_t domid, unsigned long pfn)
{
    if (WARN_ON(!gref_ok(ref)))
        return;
    gnttab_interface->update_entry(ref, domid, pfn, GTF_accept_transfer);
}

int gnttab_grant_foreign_transfer(domid_t domid, unsigned long pfn)
{
    int ref = get_free_entries(1);
    if (unlikely(ref < 0))
        return -ENOSPC;
    gnttab_grant_foreign_transfer_ref((grant_ref_t)ref, domid, pfn);
    return ref;
}

unsigned long gnttab_end_foreign_transfer_ref(grant_ref_t ref)
{
    if (WARN_ON(!gref_ok(ref)))
        return 0;
    return gnttab_interface->end_foreign_transfer_ref(ref);
}

unsigned long gnttab_end_foreign_transfer(grant_ref_t ref)
{
    unsigned long frame = gnttab_end_foreign_transfer_ref(ref);
    // The call above only warns about a bad reference and returns 0, so it is checked again before
    // it is freed. A frame of 0 for a good reference means no transfer had started, and the
    // reference is still released.
    if (gref_ok(ref) && ref >= NR_RESERVED_ENTRIES)
        put_free_entry(ref);
    return frame;
}

void gnttab_free_grant_reference(grant_ref_t ref)
{
    // Never a reserved one, never one outside the table.
    if (WARN_ON(!gref_ok(ref) || ref < NR_RESERVED_ENTRIES))
        return;
    put_free_entry(ref);
}
EXPORT_SYMBOL_GPL(gnttab_free_grant_reference);

// Returns a whole private chain, such as what is left from gnttab_alloc_grant_references. The
// grants in it must already have ended, since nothing here revokes them.
void gnttab_free_grant_references(grant_ref_t head)
{
    if (head == GNTTAB_LIST_END)
        return;
    if (WARN_ON(!gref_ok(head)))
        return;
    unsigned long flags;
    spin_lock_irqsave(&gnttab_list_lock, flags);
    grant_ref_t ref = head;
    unsigned count = 1;
    unsigned limit = nr_grant_frames * grefs_per_grant_frame;
    // Finds the tail and counts the chain so that it can be joined to the free list in one step.
    // The limit keeps a chain that loops from spinning here forever with the lock held.
    while (gnttab_entry(ref) != GNTTAB_LIST_END && count <= limit) {
        ref = gnttab_entry(ref);
        count++;
    }
    gnttab_entry(ref) = gnttab_free_head;
    gnttab_free_head = head;
    gnttab_free_count += count;
    check_free_callbacks();
    spin_unlock_irqrestore(&gnttab_list_lock, flags);
}
EXPORT_SYMBOL_GPL(gnttab_free_grant_references);

// Hands over a private chain of count references, to be used through claim and release. If too few
// are free and the table cannot grow, nothing is taken and head is not written.
int gnttab_alloc_grant_references(u16 count, grant_ref_t *head)
{
    int h = get_free_entries(count);
    if (h < 0)
        return -ENOSPC;
    *head = (grant_ref_t)h;
    return 0;
}
EXPORT_SYMBOL_GPL(gnttab_alloc_grant_references);

int gnttab_empty_grant_references(const grant_ref_t *private_head)
{
    return *private_head == GNTTAB_LIST_END;
}

// Pops the first reference of a private chain. No lock is taken, as the chain belongs to the
// caller, who must keep others from using the same head at the same time.
int gnttab_claim_grant_reference(grant_ref_t *private_head)
{
    grant_ref_t g = *private_head;
    if (unlikely(g == GNTTAB_LIST_END))
        return -ENOSPC;
    *private_head = gnttab_entry(g);
    return (int)g;
}
EXPORT_SYMBOL_GPL(gnttab_claim_grant_reference);

// Puts a reference back on the private chain, not on the shared free list, so gnttab_free_count
// does not change and no waiter is woken.
void gnttab_release_grant_reference(grant_ref_t *private_head, grant_ref_t release)
{
    gnttab_entry(release) = *private_head;
    *private_head = release;
}
EXPORT_SYMBOL_GPL(gnttab_release_grant_reference);

// If enough references are already free, fn runs before this returns, with gnttab_list_lock held.
// A callback that has run is off the list and must be requested again for the next shortage.
void gnttab_request_free_callback(struct gnttab_free_callback *callback, void (*fn)(void *),
                                  void *arg, u16 count)
{
    unsigned long flags;
    spin_lock_irqsave(&gnttab_list_lock, flags);
    // Already queued: nothing changes.
    for (struct gnttab_free_callback *cb = gnttab_free_callback_list; cb; cb = cb->next)
        if (cb == callback)
            goto out;
    callback->fn = fn;
    callback->arg = arg;
    callback->count = count;
    callback->next = gnttab_free_callback_list;
    gnttab_free_callback_list = callback;
    check_free_callbacks();
out:
    spin_unlock_irqrestore(&gnttab_list_lock, flags);
}
EXPORT_SYMBOL_GPL(gnttab_request_free_callback);

void gnttab_cancel_free_callback(struct gnttab_free_callback *callback)
{
    unsigned long flags;
    spin_lock_irqsave(&gnttab_list_lock, flags);
    // Walks the links themselves, so removing the first waiter needs no special case. A callback
    // that has already run is not found, and nothing happens.
    for (struct gnttab_free_callback **pcb = &gnttab_free_callback_list; *pcb; pcb = &(*pcb)->next) {
        if (*pcb == callback) {
            *pcb = callback->next;
            break;
        }
    }
    spin_unlock_irqrestore(&gnttab_list_lock, flags);
}
EXPORT_SYMBOL_GPL(gnttab_cancel_free_callback);

// Only a failure of the hypercall itself is fatal. Errors of single grants stay in each status
// field, which the caller must check.
void gnttab_batch_map(struct gnttab_map_grant_ref *batch, unsigned count)
{
    if (HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, batch, count))
        BUG();
    for (struct gnttab_map_grant_ref *op = batch; op < batch + count; op++)
        if (op->status == GNTST_eagain)
            gnttab_retry_eagain_gop(GNTTABOP_map_grant_ref, op, &op->status, "gnttab_batch_map");
}
EXPORT_SYMBOL_GPL(gnttab_batch_map);

void gnttab_batch_copy(struct gnttab_copy *batch, unsigned count)
{
    if (HYPERVISOR_grant_table_op(GNTTABOP_copy, batch, count))
        BUG();
    for (struct gnttab_copy *op = batch; op < batch + count; op++)
        if (op->status == GNTST_eagain)
            gnttab_retry_eagain_gop(GNTTABOP_copy, op, &op->status, "gnttab_batch_copy");
}
EXPORT_SYMBOL_GPL(gnttab_batch_copy);

// A result of 0 does not mean that every grant was mapped: the status of each operation must still
// be checked.
int gnttab_map_refs(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
                    struct page **pages, unsigned int count)
{
    int ret = HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, map_ops, count);
    if (ret)
        return ret;
    for (unsigned i = 0; i < count; i++)
        if (map_ops[i].status == GNTST_eagain)
            gnttab_retry_eagain_gop(GNTTABOP_map_grant_ref, map_ops + i, &map_ops[i].status,
                                    "gnttab_map_refs");
    if (!pages)
        return 0;
    if (xen_feature(XENFEAT_auto_translated_physmap)) {
        for (unsigned i = 0; i < count; i++) {
            // A failed grant has no machine frame, so its translation is left alone.
            if (map_ops[i].status)
                continue;
            set_phys_to_machine(map_ops[i].host_addr >> PAGE_SHIFT,
                                (unsigned long)(map_ops[i].dev_bus_addr >> PAGE_SHIFT));
        }
        return 0;
    }
    return m2p_add_overrides(map_ops, kmap_ops, pages, count);
}
EXPORT_SYMBOL_GPL(gnttab_map_refs);

int gnttab_unmap_refs(struct gnttab_unmap_grant_ref *unmap_ops,
                      struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
                      unsigned int count)
{
    int ret = HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, unmap_ops, count);
    if (ret || !pages)
        return ret;
    if (xen_feature(XENFEAT_auto_translated_physmap)) {
        // The translations are dropped for every page of the batch, undoing what gnttab_map_refs
        // recorded.
        for (unsigned i = 0; i < count; i++)
            set_phys_to_machine(page_to_pfn(pages[i]), INVALID_P2M_ENTRY);
        return 0;
    }
    return m2p_remove_overrides(kmap_ops, pages, count);
}
EXPORT_SYMBOL_GPL(gnttab_unmap_refs);

unsigned int gnttab_max_grant_frames(void)
{
    struct gnttab_query_size query = {};
    query.dom = DOMID_SELF;
    int rc = HYPERVISOR_grant_table_op(GNTTABOP_query_size, &query, 1);
    // If the query fails, 4 frames are assumed. The lower of the host's present answer and the
    // first one is returned: after a first answer of 32, a later 64 still gives 32 and a later 16
    // gives 16.
    unsigned int xen_max = (rc || query.status != GNTST_okay) ? 4 : query.max_nr_frames;
    if (!boot_max_nr_grant_frames)
        boot_max_nr_grant_frames = xen_max;
    return xen_max < boot_max_nr_grant_frames ? xen_max : boot_max_nr_grant_frames;
}
EXPORT_SYMBOL_GPL(gnttab_max_grant_frames);

// Prepares the window at addr where an auto-translated guest will see its table, with room for the
// maximum so that growth never has to move it. A second call is refused until
// gnttab_free_auto_xlat_frames has run.
int gnttab_setup_auto_xlat_frames(phys_addr_t addr)
{
    if (xen_auto_xlat_grant_frames.count)
        return -EINVAL;
    unsigned int max_nr_gframes = gnttab_max_grant_frames();
    void *vaddr = (void *)ioremap_nocache(addr, PAGE_SIZE * max_nr_gframes);
    if (!vaddr) {
        pr_warn("Failed to ioremap gnttab share frames (addr=%pa)!\n", &addr);
        return -ENOMEM;
    }
    xen_pfn_t *pfn = (xen_pfn_t *)kcalloc(max_nr_gframes, sizeof(pfn[0]), GFP_KERNEL);
    if (!pfn) {
        iounmap(vaddr);
        return -ENOMEM;
    }
    // The window is contiguous: an addr of 0xf2000000 gives frame numbers 0xf2000, 0xf2001 and so
    // on.
    for (unsigned int i = 0; i < max_nr_gframes; i++)
        pfn[i] = (xen_pfn_t)((addr >> PAGE_SHIFT) + i);
    xen_auto_xlat_grant_frames.vaddr = vaddr;
    xen_auto_xlat_grant_frames.pfn = pfn;
    xen_auto_xlat_grant_frames.count = max_nr_gframes;
    return 0;
}
EXPORT_SYMBOL_GPL(gnttab_setup_auto_xlat_frames);

void gnttab_free_auto_xlat_frames(void)
{
    if (!xen_auto_xlat_grant_frames.count)
        return;
    kfree(xen_auto_xlat_grant_frames.pfn);
    iounmap(xen_auto_xlat_grant_frames.vaddr);
    xen_auto_xlat_grant_frames.pfn = nullptr;
    xen_auto_xlat_grant_frames.count = 0;
    xen_auto_xlat_grant_frames.vaddr = nullptr;
}
EXPORT_SYMBOL_GPL(gnttab_free_auto_xlat_frames);

// A domain that never started its table (an HVM guest whose platform
// device has not called gnttab_init) has nothing to map again.
int gnttab_resume(void)
{
    if (!initialised)
        return 0;
    gnttab_request_version();
    return gnttab_setup();
}

// Drops only the mappings. The frame count and the free list stay, so gnttab_resume can map as
// many frames again.
int gnttab_suspend(void)
{
    gnttab_interface->unmap_frames();
    return 0;
}

int gnttab_init(void)
{
    // A second caller (the platform device after a test) finds it done.
    if (initialised)
        return 0;
    gnttab_request_version();
    nr_grant_frames = 1;
    unsigned int max_nr_grant_frames = gnttab_max_grant_frames();
    unsigned int nr_init_grefs = nr_grant_frames * grefs_per_grant_frame;
    // The array of page pointers is sized for the largest table at once, so grow_gnttab_list only
    // fills slots and never moves it. For 32 frames of 512 references that is 16 pointers.
    unsigned int max_nr_glist_frames = (max_nr_grant_frames * grefs_per_grant_frame + RPP - 1) / RPP;
    gnttab_list = (grant_ref_t **)kcalloc(max_nr_glist_frames, sizeof(grant_ref_t *), GFP_KERNEL);
    if (!gnttab_list)
        return -ENOMEM;
    unsigned int nr_glist_frames = (nr_init_grefs + RPP - 1) / RPP;
    unsigned int i;
    for (i = 0; i < nr_glist_frames; i++) {
        gnttab_list[i] = (grant_ref_t *)get_zeroed_page(GFP_KERNEL);
        if (!gnttab_list[i])
            goto ini_nomem;
    }
    if (gnttab_setup() < 0) {
        for (i = 0; i < nr_glist_frames; i++)
            free_page((unsigned long)gnttab_list[i]);
        kfree(gnttab_list);
        gnttab_list = nullptr;
        return -ENODEV;
    }
    // References below NR_RESERVED_ENTRIES never enter the free list, so they are not handed out;
    // the freeing functions refuse them for the same reason.
    for (i = NR_RESERVED_ENTRIES; i < nr_init_grefs - 1; i++)
        gnttab_entry(i) = i + 1;
    gnttab_entry(nr_init_grefs - 1) = GNTTAB_LIST_END;
    gnttab_free_count = nr_init_grefs - NR_RESERVED_ENTRIES;
    gnttab_free_head = NR_RESERVED_ENTRIES;
    initialised = true;
    printk("Grant table initialized\n");
    return 0;
ini_nomem:
    // Frees the pages allocated before the one that failed. The cast ends the loop when the
    // unsigned index goes below 0, also when the very first allocation failed.
    for (i--; (int)i >= 0; i--)
        free_page((unsigned long)gnttab_list[i]);
    kfree(gnttab_list);
    gnttab_list = nullptr;
    return -ENOMEM;
}
EXPORT_SYMBOL_GPL(gnttab_init);

static int __init __gnttab_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    // The platform PCI device of an HVM guest starts the table later.
    if (xen_hvm_domain())
        return 0;
    return gnttab_init();
}
core_initcall(__gnttab_init);

} // extern "C"
