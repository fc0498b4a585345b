// Swap areas and their slots: the per-slot count bytes (with continuation
// pages for counts above one byte), slot allocation (sequential runs on
// rotating disks, per-CPU clusters on solid-state ones), swapon and swapoff
// with the pass that brings every swapped page back, and /proc/swaps.
//
// Locking: swapon_mutex, then swap_lock (the area list and the global
// counters), then an area's lock (its map, counters and cluster lists).
#include <tovra/memcontrol.h>
#include <tovra/page_cgroup.h>
#include <tovra/oom.h>
#include <tovra/swap.h>
#include "swap_internal.h"
#include <tovra/shmem_fs.h>
#include <tovra/swapops.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mman.h>
#include <tovra/highmem.h>
#include <tovra/pagemap.h>
#include <tovra/rmap.h>
#include <tovra/ksm.h>
#include <tovra/vmalloc.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/random.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/namei.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_blockdev.h>
#include <tovra/blkdev.h>
#include <tovra/genhd.h>
#include <tovra/seq_file.h>
#include <tovra/proc_fs.h>
#include <uapi/tovra/sysinfo.h>
#include <tovra/syscalls.h>
#include <tovra/writeback.h>

#include <tovra/export.h>
#include <tovra/init.h>
#include <x86/pgtable.h>

extern "C" {

// Guards the swap_list links, the swap_info table, total_swap_pages and least_priority. swap_list
// threads the active areas by index, from highest to lowest priority, and an area's own lock nests
// inside this one. get_swap_page lets go of this lock before it scans, so the list can change
// during a scan and has to be read again afterwards.
DEFINE_SPINLOCK(swap_lock);
// Guards the list of address spaces that hangs off init_mm.mmlist, which try_to_unuse walks and
// sys_swapoff empties once no slot is in use. In sys_swapoff it is taken inside swap_lock and an
// area's lock.
DEFINE_SPINLOCK(mmlist_lock);
// Held while an area is added to or removed from what /proc/swaps shows. swap_start takes it and
// swap_stop releases it, so the areas being listed keep their map and file for the whole walk.
DEFINE_MUTEX(swapon_mutex);
// Indexed by an area's type, the same number a swap entry carries. A descriptor is not freed once
// it is stored here: a later swapon reuses it, so a stale entry still leads to valid memory and a
// usable lock.
struct swap_info_struct *swap_info[MAX_SWAPFILES];
int nr_swapfiles;
struct swap_list_t swap_list = {-1, -1};
// Free slots that can be handed out, reserved before the scan and given back if it finds none. It
// drops below zero during swapoff: an area of 1000 pages with 300 in use takes 700 to -300, and
// each freed slot then adds one until it reaches 0. Tests for free space therefore compare with <=
// 0.
atomic_long_t nr_swap_pages;
long total_swap_pages;
// The lowest automatic priority handed out so far. Each swapon without a priority takes the next
// lower number, so the first gets -1 and the second -2, and an area activated earlier is
// preferred.
int least_priority;
// Type of the best-priority area that had a slot freed since get_swap_page last looked, or -1.
// swap_entry_free sets it with compare and exchange, without swap_lock, and get_swap_page takes it
// with an exchange that resets it.
atomic_t highest_priority_index = ATOMIC_INIT(-1);
// Counts swapons and swapoffs. Every open /proc/swaps file remembers the value it last saw, and
// poll reports a change when the two differ.
atomic_t proc_poll_event = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

static const char Bad_file[] = "Bad swap file entry ";
static const char Unused_file[] = "Unused swap file entry ";
static const char Bad_offset[] = "Bad swap offset entry ";
static const char Unused_offset[] = "Unused swap offset entry ";

} // extern "C"

extern "C++" {
namespace swap_detail {
// These three are reached with the swap entry at hand: just before swap_info_get takes the area
// lock, just after it, and while try_to_unuse waits with the page unlocked. The second one runs
// under a spinlock, so nothing done there may sleep.
pause_point info_get_unlocked;
pause_point info_get_locked;
pause_point unuse_waits_for_teardown;
}
}

// Area lock held. A swapon sets the size before it installs the map, and a
// failed one leaves the size behind.
static inline bool slot_in_map(const struct swap_info_struct *p, unsigned long offset)
{
    // Both tests are needed: after a failed swapon max can be nonzero with no map, and after
    // swapoff max is 0 and the map is null. Indexing swap_map for an entry from elsewhere is
    // allowed only once this holds.
    return offset < p->max && p->swap_map;
}

namespace {

// Strips only the cache flag. The continuation flag stays, so the result can be compared with
// SWAP_COUNT_BAD and SWAP_COUNT_SHMEM or tested for zero, but it is not a plain number of
// references.
inline unsigned char swap_count(unsigned char ent) { return ent & ~SWAP_COUNT_CACHE; }

// ---- Cluster lists --------------------------------------------------------------------------

inline bool cluster_is_null(const struct swap_cluster_info *ci) { return ci->flags & CLUSTER_FLAG_NEXT_NULL; }
inline bool cluster_is_free(const struct swap_cluster_info *ci) { return ci->flags & CLUSTER_FLAG_FREE; }
// data has two meanings. While a cluster is on a list it is the index of the next cluster, and
// while the cluster is in use it is the number of used slots. Head, tail and per-CPU index records
// use it as a cluster index too.
inline unsigned int cluster_next(const struct swap_cluster_info *ci) { return ci->data; }
inline unsigned int cluster_count(const struct swap_cluster_info *ci) { return ci->data; }
// Leaves the flags alone, so a cluster on the free list keeps its free mark when another is linked
// behind it. Indexes and counts are cut to 24 bits.
inline void cluster_set_next(struct swap_cluster_info *ci, unsigned int n) { ci->data = n & 0xffffff; }
inline void cluster_set_count(struct swap_cluster_info *ci, unsigned int c) { ci->data = c & 0xffffff; }
inline void cluster_set_flag(struct swap_cluster_info *ci, unsigned int f) { ci->flags = f & 0xff; }
inline void cluster_set_next_flag(struct swap_cluster_info *ci, unsigned int n, unsigned int f)
{
    ci->flags = f & 0xff;
    ci->data = n & 0xffffff;
}
// Emptiness needs a flag of its own, because 0 is a valid cluster index.
inline void cluster_set_null(struct swap_cluster_info *ci)
{
    ci->flags = CLUSTER_FLAG_NEXT_NULL;
    ci->data = 0;
}

// Appends cluster idx to the list head..tail, whose links live in ci.
void cluster_list_add_tail(struct swap_cluster_info *ci, struct swap_cluster_info *head,
                           struct swap_cluster_info *tail, unsigned int idx, unsigned int flag)
{
    // Adding 3 and then 5 to an empty list sets head and tail to 3, then ci[3] to 5 and tail to 5.
    // The caller holds the area lock, or is still setting up an area that no one else can reach.
    if (cluster_is_null(head)) {
        cluster_set_next_flag(head, idx, 0);
        cluster_set_next_flag(tail, idx, 0);
    } else {
        unsigned int t = cluster_next(tail);
        cluster_set_next(&ci[t], idx);
        cluster_set_next_flag(tail, idx, 0);
    }
    // Overwrites the cluster's count with a link of 0, so a cluster may be added only when its
    // count no longer matters. The flag tells a free cluster from one that waits for its discard,
    // which gets 0.
    cluster_set_next_flag(&ci[idx], 0, flag);
}

// Takes the head and returns its index. The list must not be empty, since a null head would read
// as cluster 0. The removed cluster keeps its old link and flags, which the caller has to reset.
unsigned int cluster_list_del_first(struct swap_cluster_info *ci, struct swap_cluster_info *head,
                                    struct swap_cluster_info *tail)
{
    unsigned int idx = cluster_next(head);
    // Head and tail name the same cluster, so it was the last one and both become null. Otherwise
    // the head moves on to the link stored in the removed cluster.
    if (cluster_next(tail) == idx) {
        cluster_set_null(head);
        cluster_set_null(tail);
    } else {
        cluster_set_next_flag(head, cluster_next(&ci[idx]), 0);
    }
    return idx;
}

// Called under the area lock when the last slot of a cluster was freed. Whole clusters can be
// overwritten here because one that reaches past the end of the area, or holds the header, keeps a
// nonzero count and does not get this far.
void swap_cluster_schedule_discard(struct swap_info_struct *si, unsigned int idx)
{
    // The bad bytes keep every scanner out until the discard completed.
    memset(si->swap_map + idx * SWAPFILE_CLUSTER, SWAP_COUNT_BAD, SWAPFILE_CLUSTER);
    cluster_list_add_tail(si->cluster_info, &si->discard_cluster_head, &si->discard_cluster_tail,
                          idx, 0);
    // The discard can sleep and the freeing task holds spinlocks, so a worker does it. An
    // allocator that runs out of free clusters may do the work first, in which case the worker
    // finds the list empty.
    queue_work(system_unbound_wq, &si->discard_work);
}

} // namespace

extern "C" {

// Counts a slot as used in its cluster, 256 slots each: slot 700 belongs to cluster 2, which spans
// 512 to 767. The first slot taken from a free cluster also takes that cluster off the free list.
// Areas without cluster_info return at once.
static void inc_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *cluster_info,
                           unsigned long page_nr)
{
    if (!cluster_info)
        return;
    unsigned int idx = (unsigned int)(page_nr / SWAPFILE_CLUSTER);
    if (cluster_is_free(&cluster_info[idx])) {
        // Only the head of the free list is ever taken.
        BUG_ON(cluster_next(&p->free_cluster_head) != idx);
        // Until now data held the link to the next free cluster. The list has to be advanced
        // before the count is set to 0, or the link to the rest of the free list would be lost.
        cluster_list_del_first(cluster_info, &p->free_cluster_head, &p->free_cluster_tail);
        cluster_set_flag(&cluster_info[idx], 0);
        cluster_set_count(&cluster_info[idx], 0);
    }
    BUG_ON(cluster_count(&cluster_info[idx]) >= SWAPFILE_CLUSTER);
    cluster_set_count(&cluster_info[idx], cluster_count(&cluster_info[idx]) + 1);
}

} // extern "C"

namespace {

// The counterpart for a freed slot. When the count reaches 0 the cluster goes to the tail of the
// discard list or the free list, so clusters freed earlier are used first.
void dec_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *cluster_info,
                           unsigned long page_nr)
{
    if (!cluster_info)
        return;
    unsigned int idx = (unsigned int)(page_nr / SWAPFILE_CLUSTER);
    BUG_ON(cluster_count(&cluster_info[idx]) == 0);
    cluster_set_count(&cluster_info[idx], cluster_count(&cluster_info[idx]) - 1);
    if (cluster_count(&cluster_info[idx]) != 0)
        return;
    // Requiring SWP_WRITEOK means that freeing slots during swapoff queues no new discards. That
    // is why one flush_work in sys_swapoff, after every slot came back, is enough.
    if ((p->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
        swap_cluster_schedule_discard(p, idx);
        return;
    }
    cluster_list_add_tail(cluster_info, &p->free_cluster_head, &p->free_cluster_tail, idx,
                          CLUSTER_FLAG_FREE);
}

// Some CPU's future cluster: free but not the head of the free list.
bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
    // Taking a slot from such a cluster would trip the check in inc_cluster_info_page that only
    // the head of the free list leaves it. scan_swap_map repeats this test until the offset has no
    // conflict.
    unsigned int idx = (unsigned int)(offset / SWAPFILE_CLUSTER);
    bool conflict = !cluster_is_null(&si->free_cluster_head) &&
                    idx != cluster_next(&si->free_cluster_head) &&
                    cluster_is_free(&si->cluster_info[idx]);
    if (!conflict)
        return false;
    // Forgets this CPU's cluster, so the next call of scan_swap_map_try_ssd_cluster picks the
    // current head of the free list.
    struct percpu_cluster *percpu = this_cpu_ptr(si->percpu_cluster);
    cluster_set_null(&percpu->index);
    return true;
}

// ---- Discards ---------------------------------------------------------------------------------

// Discards nr_pages slots from start_page on the device, extent by extent.
void discard_swap_cluster(struct swap_info_struct *si, unsigned long start_page,
                          unsigned long nr_pages)
{
    // Starts at the extent used last, since requests tend to fall close together. The extents form
    // a ring through first_swap_extent, so the walk can begin anywhere.
    struct swap_extent *se = si->curr_swap_extent;
    bool found_extent = false;
    while (nr_pages) {
        if (se->start_page <= start_page && start_page < se->start_page + se->nr_pages) {
            // Say an extent has pages 100 to 149 at block 1000, and 64 pages from 120 are wanted.
            // The offset is 20, so 30 pages go at block 1020 and the other 34 are looked up in the
            // extents that follow. Blocks here are page sized and are shifted to 512-byte sectors
            // for the device.
            unsigned long offset = start_page - se->start_page;
            sector_t start_block = se->start_block + offset;
            sector_t nr_blocks = se->nr_pages - offset;
            if (nr_blocks > nr_pages)
                nr_blocks = nr_pages;
            start_page += (unsigned long)nr_blocks;
            nr_pages -= (unsigned long)nr_blocks;
            if (!found_extent)
                si->curr_swap_extent = se;
            found_extent = true;
            if (blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9),
                                     nr_blocks << (PAGE_SHIFT - 9), GFP_NOIO, 0))
                break;
        }
        se = list_entry(se->list.next, struct swap_extent, list);
        // A full turn without finding the page ends the loop. Once an extent was found
        // curr_swap_extent has moved, and the walk goes on until nr_pages runs out or a discard
        // fails.
        if (se == si->curr_swap_extent && !found_extent)
            break;
    }
}

} // namespace

extern "C" {

// Empties the discard list, moving each cluster to the free list when its discard is done. Called
// and left with the area lock held, but drops it on the way, so a caller must read again whatever
// it took from the area before.
static void swap_do_scheduled_discard(struct swap_info_struct *si)
{
    lockdep_assert_held(&si->lock);
    struct swap_cluster_info *info = si->cluster_info;
    while (!cluster_is_null(&si->discard_cluster_head)) {
        unsigned int idx = cluster_list_del_first(info, &si->discard_cluster_head,
                                                  &si->discard_cluster_tail);
        // Issuing a discard can sleep. The cluster is on neither list meanwhile, and the list head
        // is read afresh on each turn because other tasks may add clusters while the lock is free.
        spin_unlock(&si->lock);
        discard_swap_cluster(si, idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
        spin_lock(&si->lock);
        cluster_list_add_tail(info, &si->free_cluster_head, &si->free_cluster_tail, idx,
                              CLUSTER_FLAG_FREE);
        // Clears the bad marks, which makes the slots available. The discard's result is not
        // looked at: a cluster whose discard failed is put to use all the same.
        memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
    }
}

} // extern "C"

namespace {

// ---- Scanning ------------------------------------------------------------------------------

} // namespace

extern "C" {

// This CPU's cluster; false when the whole free list and discard list are
// empty (the caller scans the map directly).
static bool scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset,
                                   unsigned long *scan_base)
{
new_cluster:
    // Read again after each jump here, because swap_do_scheduled_discard drops the lock and the
    // task may go on with a different CPU's record.
    struct percpu_cluster *cluster = this_cpu_ptr(si->percpu_cluster);
    if (cluster_is_null(&cluster->index)) {
        if (!cluster_is_null(&si->free_cluster_head)) {
            // Only notes the head and leaves it on the free list. The cluster comes off when
            // inc_cluster_info_page counts its first slot, so until then two CPUs can hold the
            // same one.
            cluster->index = si->free_cluster_head;
            cluster->next = cluster_next(&cluster->index) * SWAPFILE_CLUSTER;
        } else if (!cluster_is_null(&si->discard_cluster_head)) {
            // No free cluster is left but some wait for their discard, so it is done right here.
            // The lock was dropped for that, hence the fresh start from cluster_next.
            swap_do_scheduled_discard(si);
            *scan_base = *offset = si->cluster_next;
            goto new_cluster;
        } else {
            return false;
        }
    }
    // Other CPUs may have taken slots of this cluster meanwhile.
    unsigned long tmp = cluster->next;
    // The cluster's end, cut at the size of the area. With cluster 3 the search runs from next to
    // 1023, or to 999 if the area has 1000 slots.
    unsigned long end = (cluster_next(&cluster->index) + 1) * SWAPFILE_CLUSTER;
    if (end > si->max)
        end = si->max;
    bool found = false;
    while (tmp < end) {
        if (!si->swap_map[tmp]) {
            found = true;
            break;
        }
        tmp++;
    }
    if (!found) {
        // The cluster is used up from next onwards. Dropping it and starting over ends, at the
        // latest, when both lists are empty and the function returns false.
        cluster_set_null(&cluster->index);
        goto new_cluster;
    }
    cluster->next = (unsigned int)(tmp + 1);
    *offset = tmp;
    *scan_base = tmp;
    return true;
}

} // extern "C"

namespace {

// Tries to free a slot holding only a clean cache page. Caller holds no lock.
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset)
{
    // Freeing goes through the page cache page and needs its lock, which is only tried: the caller
    // is in the middle of an allocation and can take another slot. Returns 0 if there is no page,
    // the page is locked, or try_to_free_swap refuses.
    swp_entry_t entry = swp_entry((unsigned long)si->type, offset);
    struct page *page = find_get_page(swap_address_space(entry), entry.val);
    if (!page)
        return 0;
    int ret = 0;
    if (trylock_page(page)) {
        ret = try_to_free_swap(page);
        unlock_page(page);
    }
    put_page(page);
    return ret;
}

} // namespace

extern "C" {

// Finds a free slot, marks it with usage and returns its offset, or 0 if there is none. Slot 0
// holds the header and is marked bad, so 0 cannot be a real result. Entered and left with the area
// lock held, though it is dropped during long searches, so the caller's earlier view of the area
// may be out of date.
unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage)
{
    lockdep_assert_held(&si->lock);
    unsigned long offset;
    unsigned long scan_base;
    unsigned long last_in_cluster = 0;
    int latency_ration = SWAPFILE_CLUSTER;

    // Adds to a counter kept above the flag bits, since several tasks can scan at once.
    // sys_swapoff waits for it to reach zero before it takes the map away, which is what lets the
    // loops below read swap_map without the lock. Each way out subtracts it again.
    si->flags += SWP_SCANNING;
    scan_base = offset = si->cluster_next;

    if (si->cluster_info) {
        // The result is not needed: on false the offset stays at cluster_next and the scan below
        // goes through the map slot by slot.
        scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
        goto checks;
    }

    // cluster_nr counts how many more slots to take in sequence before a new run is looked for,
    // which keeps writes to a rotating disk together.
    if (unlikely(!si->cluster_nr--)) {
        // With fewer than 256 free slots no free run of that length can exist, so the search is
        // spared and the scan goes on from cluster_next.
        if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
            si->cluster_nr = SWAPFILE_CLUSTER - 1;
            goto checks;
        }
        spin_unlock(&si->lock);

        // A run of 256 free slots, searched without the lock; the slots
        // found are checked again under it.
        scan_base = offset = si->lowest_bit;
        // last_in_cluster is where the run would end if every slot up to it is free. From
        // lowest_bit 1 it is 256. A used slot 10 moves it to 266, and on reaching 266 the run
        // starts at 266 - 255 = 11.
        last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
        for (; last_in_cluster <= si->highest_bit; offset++) {
            if (si->swap_map[offset])
                last_in_cluster = offset + SWAPFILE_CLUSTER;
            else if (offset == last_in_cluster) {
                spin_lock(&si->lock);
                offset -= SWAPFILE_CLUSTER - 1;
                si->cluster_next = (unsigned int)offset;
                si->cluster_nr = SWAPFILE_CLUSTER - 1;
                goto checks;
            }
            // Yields the CPU after each 256 or so slots looked at, as a large area would otherwise
            // keep it busy for long. This is possible only because the lock is not held here.
            if (unlikely(--latency_ration < 0)) {
                cond_resched();
                latency_ration = SWAPFILE_CLUSTER;
            }
        }
        // The search began at the lowest free slot: nothing lies below it
        // to search again.
        offset = scan_base;
        spin_lock(&si->lock);
        si->cluster_nr = SWAPFILE_CLUSTER - 1;
    }

checks:
    // Every jump to this label holds the lock and starts the tests from the top, because the area
    // may have changed while it was free. Clusters are checked first, since inc_cluster_info_page
    // relies on it.
    if (si->cluster_info) {
        while (scan_swap_map_ssd_cluster_conflict(si, offset))
            scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
    }
    // swapoff clears this flag before it brings pages back. Stopping here keeps new slots from
    // appearing behind its walk.
    if (!(si->flags & SWP_WRITEOK))
        goto no_page;
    // highest_bit is 0 when the area is full, and sys_swapoff sets it to 0 to turn scanners away.
    if (!si->highest_bit)
        goto no_page;
    if (offset > si->highest_bit)
        scan_base = offset = si->lowest_bit;

    // A cache-only slot is reused once swap runs short.
    if (vm_swap_full() && si->swap_map[offset] == SWAP_COUNT_CACHE) {
        spin_unlock(&si->lock);
        // The lock has to go first, since freeing the slot takes it again through swap_info_get.
        // On success the slot is tested anew from the top, as another task may have taken it.
        // Otherwise the scan moves on.
        int swap_was_freed = __try_to_reclaim_swap(si, offset);
        spin_lock(&si->lock);
        if (swap_was_freed)
            goto checks;
        goto scan;
    }

    if (si->swap_map[offset])
        goto scan;

    // lowest_bit and highest_bit only bound the free slots: no free slot lies outside them, but
    // the slots at the bounds may be in use. Freeing a slot widens them again.
    if (offset == si->lowest_bit)
        si->lowest_bit++;
    if (offset == si->highest_bit)
        si->highest_bit--;
    si->inuse_pages++;
    // The last free slot is gone. With lowest_bit at max and highest_bit at 0, whichever slot is
    // freed next becomes both bounds.
    if (si->inuse_pages == si->pages) {
        si->lowest_bit = si->max;
        si->highest_bit = 0;
    }
    si->swap_map[offset] = usage;
    inc_cluster_info_page(si, si->cluster_info, offset);
    si->cluster_next = (unsigned int)(offset + 1);
    si->flags -= SWP_SCANNING;
    return offset;

scan:
    // Looks from the slot after offset up to highest_bit, then from lowest_bit up to where the
    // scan began. This runs without the lock, so a slot that looks usable is only a candidate and
    // goes back through the checks.
    spin_unlock(&si->lock);
    while (++offset <= si->highest_bit) {
        if (!si->swap_map[offset]) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (vm_swap_full() && si->swap_map[offset] == SWAP_COUNT_CACHE) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (unlikely(--latency_ration < 0)) {
            cond_resched();
            latency_ration = SWAPFILE_CLUSTER;
        }
    }
    offset = si->lowest_bit;
    while (offset < scan_base) {
        if (!si->swap_map[offset]) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (vm_swap_full() && si->swap_map[offset] == SWAP_COUNT_CACHE) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (unlikely(--latency_ration < 0)) {
            cond_resched();
            latency_ration = SWAPFILE_CLUSTER;
        }
        offset++;
    }
    spin_lock(&si->lock);

no_page:
    si->flags -= SWP_SCANNING;
    return 0;
}
EXPORT_SYMBOL(scan_swap_map);

// Allocates one slot for a page entering the swap cache, marked SWAP_COUNT_CACHE with no
// references yet. Returns an entry of 0 when nothing is free. Areas are tried by priority, and
// those of equal priority take turns through swap_list.next.
swp_entry_t get_swap_page(void)
{
    swp_entry_t none = {0};
    spin_lock(&swap_lock);
    if (atomic_long_read(&nr_swap_pages) <= 0)
        goto noswap;
    // Reserves the slot before any area is searched, because swap_lock is dropped during the scan.
    // If every area turns out full the reservation is returned at the end.
    atomic_long_dec(&nr_swap_pages);

    // With areas A and B at priority 5 and C at 1, the walk tries A and B, and B's successor has
    // another priority, so it returns to the head once. It then tries A, B and C in order, and the
    // second wrap, set while C is tried, ends the loop.
    for (int type = swap_list.next, wrapped = 0; type >= 0 && wrapped < 2;) {
        struct swap_info_struct *si;
        int hp_index = atomic_xchg(&highest_priority_index, -1);
        // A slot of a higher-priority area was freed since the last call.
        if (hp_index != -1 && hp_index != type &&
            swap_info[type]->prio < swap_info[hp_index]->prio &&
            (swap_info[hp_index]->flags & SWP_WRITEOK)) {
            type = hp_index;
            swap_list.next = type;
        }
        si = swap_info[type];
        int next = si->next;
        if (next < 0 || (!wrapped && si->prio != swap_info[next]->prio)) {
            next = swap_list.head;
            wrapped++;
        }

        spin_lock(&si->lock);
        if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
            spin_unlock(&si->lock);
            type = next;
            continue;
        }
        // Moved on before the scan, so that another CPU calling meanwhile starts with the next
        // area of the same priority.
        swap_list.next = next;
        spin_unlock(&swap_lock);
        // The scan may drop and retake the area lock.
        pgoff_t offset = scan_swap_map(si, SWAP_COUNT_CACHE);
        spin_unlock(&si->lock);
        if (offset)
            return swp_entry((unsigned long)type, offset);
        spin_lock(&swap_lock);
        // The list may have changed while swap_lock was free, so the local next can no longer be
        // trusted and the position is read again.
        type = swap_list.next;
    }

    atomic_long_inc(&nr_swap_pages);
noswap:
    spin_unlock(&swap_lock);
    return none;
}
EXPORT_SYMBOL(get_swap_page);

// Takes a slot from one given area with a count of 1 and no cache flag, so the caller owns a
// reference that it returns with swap_free. The free counter is lowered before the scan and
// restored if the scan fails.
swp_entry_t get_swap_page_of_type(int type)
{
    swp_entry_t none = {0};
    if (type < 0 || type >= nr_swapfiles)
        return none;
    struct swap_info_struct *si = swap_info[type];
    spin_lock(&si->lock);
    if (si->flags & SWP_WRITEOK) {
        atomic_long_dec(&nr_swap_pages);
        pgoff_t offset = scan_swap_map(si, 1);
        if (offset) {
            spin_unlock(&si->lock);
            return swp_entry((unsigned long)type, offset);
        }
        atomic_long_inc(&nr_swap_pages);
    }
    spin_unlock(&si->lock);
    return none;
}

// Checks an entry and returns its area with the area's lock held, which the caller must release.
// An entry of 0 gives null silently. One with an unknown type, an offset outside the map or an
// unused slot gives null with a message, and no lock is held.
struct swap_info_struct *swap_info_get(swp_entry_t entry)
{
    struct swap_info_struct *p;
    unsigned long offset, type;
    const char *msg;

    if (!entry.val)
        return nullptr;
    type = swp_type(entry);
    if (type >= (unsigned long)READ_ONCE(nr_swapfiles)) {
        msg = Bad_file;
        goto bad;
    }
    // Pairs with the write barrier in alloc_swap_info: a type below the nr_swapfiles just read is
    // sure to have its swap_info pointer in place.
    smp_rmb();
    p = swap_info[type];
    swap_detail::info_get_unlocked.reached(entry);
    // Checked under the lock: swapoff clears the map and its size, and
    // another task may free the slot, under it.
    spin_lock(&p->lock);
    swap_detail::info_get_locked.reached(entry);
    offset = swp_offset(entry);
    if (!(p->flags & SWP_USED))
        msg = Unused_file;
    else if (!slot_in_map(p, offset))
        msg = Bad_offset;
    else if (!p->swap_map[offset])
        msg = Unused_offset;
    else
        return p;
    // The three failures found under the lock come here. An unknown type jumps past the unlock,
    // since no area was locked for it.
    spin_unlock(&p->lock);
bad:
    printk(KERN_ERR "swap_free: %s%08lx\n", msg, entry.val);
    return nullptr;
}


// Carries a count into, or borrows it from, the continuation pages of the
// slot's map page: the count is d0 + 63 * (d1 + 128 * (d2 + ...)).
static bool swap_count_continued(struct swap_info_struct *si, pgoff_t offset, unsigned char count)
{
    lockdep_assert_held(&si->lock);
    // The map is vmalloc memory, so each of its pages has a struct page whose lru can head the
    // list of continuation pages. A slot uses the byte at the same offset in every page of that
    // list.
    struct page *head = vmalloc_to_page(si->swap_map + offset);
    if (page_private(head) != SWAP_MAP_CONT_HEAD) {
        BUG_ON(count & SWAP_COUNT_CONTINUED);
        return false;
    }
    offset &= ~PAGE_MASK;
    struct page *page = list_entry(head->lru.next, struct page, lru);
    unsigned char *map = (unsigned char *)kmap_atomic(page) + offset;

    // The slot has had no continuation until now, so whatever its byte holds in the first page is
    // stale and is overwritten with 1.
    if (count == SWAP_COUNT_MAX)
        goto init_map;

    if (count == (SWAP_COUNT_MAX | SWAP_COUNT_CONTINUED)) {
        // Incrementing: skip the full digits that continue.
        while (*map == (SWAP_CONT_COUNT_MAX | SWAP_COUNT_CONTINUED)) {
            kunmap_atomic(map);
            page = list_entry(page->lru.next, struct page, lru);
            BUG_ON(page == head);
            map = (unsigned char *)kmap_atomic(page) + offset;
        }
        if (*map == SWAP_CONT_COUNT_MAX) {
            kunmap_atomic(map);
            page = list_entry(page->lru.next, struct page, lru);
            // The top digit is full and no page follows. The bytes have only been read so far, so
            // the caller can add a page and try again.
            if (page == head)
                return false;   // a page must be added first
            map = (unsigned char *)kmap_atomic(page) + offset;
init_map:
            *map = 0;           // pages are not zeroed when added
        }
        *map += 1;
        kunmap_atomic(map);
        // Carries: every full digit that was skipped becomes 0 with the continued flag. The walk
        // goes back towards the head, as in 199 + 1, where both nines turn to 0.
        page = list_entry(page->lru.prev, struct page, lru);
        while (page != head) {
            map = (unsigned char *)kmap_atomic(page) + offset;
            *map = SWAP_COUNT_CONTINUED;
            kunmap_atomic(map);
            page = list_entry(page->lru.prev, struct page, lru);
        }
        return true;
    }

    // Decrementing: skip the zero digits that continue.
    BUG_ON(count != SWAP_COUNT_CONTINUED);
    while (*map == SWAP_COUNT_CONTINUED) {
        kunmap_atomic(map);
        page = list_entry(page->lru.next, struct page, lru);
        BUG_ON(page == head);
        map = (unsigned char *)kmap_atomic(page) + offset;
    }
    BUG_ON(*map == 0);
    *map -= 1;
    // The top digit is used up, so the digit below it must lose its continued flag. Count carries
    // this down: the first digit written back gets 127 without the flag, and all lower ones get
    // it.
    if (*map == 0)
        count = 0;
    kunmap_atomic(map);
    page = list_entry(page->lru.prev, struct page, lru);
    while (page != head) {
        map = (unsigned char *)kmap_atomic(page) + offset;
        *map = (unsigned char)(SWAP_CONT_COUNT_MAX | count);
        count = SWAP_COUNT_CONTINUED;
        kunmap_atomic(map);
        page = list_entry(page->lru.prev, struct page, lru);
    }
    // False tells the caller that the slot's own byte is the whole count again. From 63, the byte
    // 1 drops to 0 and the slot becomes a plain 62. From 126, the byte goes from 2 to 1 and the
    // slot becomes 62 with the continued flag, which is 125.
    return count == SWAP_COUNT_CONTINUED;
}


// Drops one reference, or the cache flag if usage is SWAP_COUNT_CACHE, and returns the byte that
// remains. 0 means the slot is free, and SWAP_COUNT_CACHE alone means that only the swap cache
// keeps it. The caller holds the area lock, normally from swap_info_get.
static unsigned char swap_entry_free(struct swap_info_struct *p, swp_entry_t entry, unsigned char usage)
{
    lockdep_assert_held(&p->lock);
    unsigned long offset = swp_offset(entry);
    unsigned char count = p->swap_map[offset];
    unsigned char has_cache = count & SWAP_COUNT_CACHE;
    count &= (unsigned char)~SWAP_COUNT_CACHE;

    if (usage == SWAP_COUNT_CACHE) {
        BUG_ON(!has_cache);
        has_cache = 0;
    } else if (count == SWAP_COUNT_SHMEM) {
        count = 0;
    } else if (count == SWAP_COUNT_BAD || count == 0) {
        // Nothing to drop: a bad slot never changes, and a cache-only
        // slot has no reference to lose.
    } else if ((count & ~SWAP_COUNT_CONTINUED) <= SWAP_COUNT_MAX) {
        // The own digit is 0 but higher digits exist, so one is borrowed from the continuation
        // pages and the digit starts again at its maximum.
        if (count == SWAP_COUNT_CONTINUED) {
            if (swap_count_continued(p, offset, count))
                count = SWAP_COUNT_MAX | SWAP_COUNT_CONTINUED;
            else
                count = SWAP_COUNT_MAX;
        } else {
            count--;
        }
    }

    if (!count)
        mem_cgroup_uncharge_swap(entry);
    usage = count | has_cache;
    p->swap_map[offset] = usage;

    if (!usage) {
        // A free byte with the cluster's count still unadjusted would be wrong, so the two change
        // under the same lock. This may mark the whole cluster bad again until its discard is
        // done.
        dec_cluster_info_page(p, p->cluster_info, offset);
        if (offset < p->lowest_bit)
            p->lowest_bit = (unsigned int)offset;
        if (offset > p->highest_bit)
            p->highest_bit = (unsigned int)offset;
        // Points the next allocation at this area if it outranks the one
        // recorded.
        for (;;) {
            int old = atomic_read(&highest_priority_index);
            if (old != -1 && p->prio <= swap_info[old]->prio)
                break;
            if (atomic_cmpxchg(&highest_priority_index, old, p->type) == old)
                break;
        }
        // Also counts slots freed from an area that is being swapped off. sys_swapoff took off the
        // full size of the area, and these increments make up for the part that was in use.
        atomic_long_inc(&nr_swap_pages);
        p->inuse_pages--;
        // Tells the disk's driver, if it asks for this, that the slot's contents are no longer
        // needed. It is called under the area's spinlock, so the hook must not sleep.
        if (p->flags & SWP_BLKDEV) {
            struct gendisk *disk = p->bdev->bd_disk;
            if (disk && disk->fops->swap_slot_free_notify)
                disk->fops->swap_slot_free_notify(p->bdev, offset);
        }
    }
    return usage;
}


void swap_free(swp_entry_t entry)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        swap_entry_free(p, entry, 1);
        spin_unlock(&p->lock);
    }
}
EXPORT_SYMBOL(swap_free);

// Drops the swap cache's hold on the slot. The memory group is told whether references remain,
// before the lock is released, so that the slot cannot be reused in between.
void swapcache_free(swp_entry_t entry, struct page *page)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        unsigned char count = swap_entry_free(p, entry, SWAP_COUNT_CACHE);
        // With mappings left the slot keeps the page's group.
        if (page)
            mem_cgroup_uncharge_swapcache(page, entry, count != 0);
        spin_unlock(&p->lock);
    }
}

// The references left on the page's slot, without the cache's own. Used as a zero, one or more
// test: for a continued count the result is the raw byte with its flag. Returns 0 if the entry is
// not valid. The page must be in the swap cache, as page_private is taken as an entry.
int page_swapcount(struct page *page)
{
    swp_entry_t entry;
    entry.val = page_private(page);
    struct swap_info_struct *p = swap_info_get(entry);
    if (!p)
        return 0;
    int count = swap_count(p->swap_map[swp_offset(entry)]);
    spin_unlock(&p->lock);
    return count;
}

// Tells a write fault whether it may write to the page in place rather than copy it. Page table
// mappings and swap references are added up: one mapping and no reference gives 1, while one
// mapping and one reference gives 2, since another space can still read this data from the slot.
bool reuse_swap_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (unlikely(PageKsm(page)))
        return false;
    int count = page_mapcount(page);
    if (count <= 1 && PageSwapCache(page)) {
        count += page_swapcount(page);
        if (count == 1 && !PageWriteback(page)) {
            // The sole user is about to change the page, so the slot is given up. The page is
            // marked dirty because its only other copy goes with the slot. During writeback it
            // stays in the cache.
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
    }
    return count <= 1;
}

// Takes a locked page out of the swap cache if no page table still refers to its slot, which frees
// the slot. The page must not be under writeback, as the device is still being given its data for
// that slot.
bool try_to_free_swap(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!PageSwapCache(page))
        return false;
    if (PageWriteback(page))
        return false;
    if (page_swapcount(page))
        return false;
    // While hibernation writes its image the slot may already be in it.
    if (pm_suspended_storage())
        return false;
    delete_from_swap_cache(page);
    SetPageDirty(page);
    return true;
}

// Drops a page table's reference when the entry itself goes away, and the cached page too if
// nothing else needs it. Returns 1 for entries that are not swap entries, otherwise whether the
// entry was valid.
int free_swap_and_cache(swp_entry_t entry)
{
    struct page *page = nullptr;
    if (non_swap_entry(entry))
        return 1;
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        // The lookup happens while the area lock keeps the slot from being reused. The page lock
        // is only tried, because it can sleep and a spinlock is held. If that fails the page
        // simply stays in the cache for reclaim.
        if (swap_entry_free(p, entry, 1) == SWAP_COUNT_CACHE) {
            page = find_get_page(swap_address_space(entry), entry.val);
            if (page && !trylock_page(page)) {
                put_page(page);
                page = nullptr;
            }
        }
        spin_unlock(&p->lock);
    }
    if (page) {
        // Only this copy holds the data once it leaves the cache.
        if (PageSwapCache(page) && !PageWriteback(page) &&
            (!page_mapped(page) || vm_swap_full())) {
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
        unlock_page(page);
        put_page(page);
    }
    return p != nullptr;
}

// Adds a reference, the tmpfs mark or the cache flag, as usage says. Returns -EINVAL for an entry
// that names no slot or cannot be counted, -ENOENT for a bad or free slot, -EEXIST if the cache
// flag is already set, and -ENOMEM if the count needs another continuation page.
int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
    if (non_swap_entry(entry))
        return -EINVAL;
    unsigned long type = swp_type(entry);
    if (type >= (unsigned long)READ_ONCE(nr_swapfiles)) {
        printk(KERN_ERR "swap_dup: %s%08lx\n", Bad_file, entry.val);
        return -EINVAL;
    }
    smp_rmb();
    struct swap_info_struct *p = swap_info[type];
    unsigned long offset = swp_offset(entry);
    int err = 0;

    spin_lock(&p->lock);
    if (unlikely(!slot_in_map(p, offset))) {
        spin_unlock(&p->lock);
        return -EINVAL;
    }
    unsigned char count = p->swap_map[offset];
    if (unlikely(count == SWAP_COUNT_BAD)) {
        spin_unlock(&p->lock);
        return -ENOENT;
    }
    unsigned char has_cache = count & SWAP_COUNT_CACHE;
    count &= (unsigned char)~SWAP_COUNT_CACHE;

    if (usage == SWAP_COUNT_CACHE) {
        // The cache flag can be set only on a slot that has references and no flag yet, so of
        // several tasks that fault on the same entry just one gets to read it in. The others see
        // -EEXIST.
        if (!has_cache && count)
            has_cache = SWAP_COUNT_CACHE;
        else if (has_cache)
            err = -EEXIST;
        else
            err = -ENOENT;
    } else if (count || has_cache) {
        // A digit below the maximum is simply raised. One above it is the tmpfs mark, which does
        // not count references. At the maximum the carry goes into the continuation pages, and
        // -ENOMEM leaves the byte as it was.
        unsigned char digit = count & (unsigned char)~SWAP_COUNT_CONTINUED;
        if (digit < SWAP_COUNT_MAX)
            count = (unsigned char)(count + usage);
        else if (digit > SWAP_COUNT_MAX)
            err = -EINVAL;
        else if (swap_count_continued(p, offset, count))
            count = SWAP_COUNT_CONTINUED;
        else
            err = -ENOMEM;
    } else {
        err = -ENOENT;
    }
    p->swap_map[offset] = count | has_cache;
    spin_unlock(&p->lock);
    return err;
}

int swap_shmem_alloc(swp_entry_t entry)
{
    return __swap_duplicate(entry, SWAP_COUNT_SHMEM);
}

// Adds a reference for a copied page table entry. When the count needs a continuation page one is
// added and the attempt repeated, as another task may have used up the room in between. GFP_ATOMIC
// allows a call under a page table lock. Errors other than -ENOMEM are not passed on.
int swap_duplicate(swp_entry_t entry)
{
    int err = 0;
    while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
        err = add_swap_count_continuation(entry, GFP_ATOMIC);
    return err;
}
EXPORT_SYMBOL(swap_duplicate);

int swapcache_prepare(swp_entry_t entry)
{
    return __swap_duplicate(entry, SWAP_COUNT_CACHE);
}

// Makes room for counts above one byte by hanging another page on the slot's map page. It does not
// change the count, so the caller repeats its __swap_duplicate afterwards. A return of 0 can also
// mean that nothing had to be added.
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
    // Allocated before any lock: the caller may not sleep for it.
    struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM);
    struct swap_info_struct *si = swap_info_get(entry);
    if (!si) {
        // The slot was freed meanwhile: the caller finds that out.
        if (page)
            __free_page(page);
        return 0;
    }
    pgoff_t offset = swp_offset(entry);
    unsigned char count = swap_count(si->swap_map[offset]);
    if ((count & ~SWAP_COUNT_CONTINUED) != SWAP_COUNT_MAX) {
        // Another task added the continuation first.
        spin_unlock(&si->lock);
        if (page)
            __free_page(page);
        return 0;
    }
    // Reported only now, because a failed allocation does not matter if the slot is gone or no
    // longer needs the page.
    if (!page) {
        spin_unlock(&si->lock);
        return -ENOMEM;
    }

    struct page *head = vmalloc_to_page(si->swap_map + offset);
    offset &= ~PAGE_MASK;
    // The first continuation for this map page sets up its list. SWP_CONTINUED on the area tells
    // sys_swapoff that there are such pages to free.
    if (!page_private(head)) {
        BUG_ON(count & SWAP_COUNT_CONTINUED);
        INIT_LIST_HEAD(&head->lru);
        set_page_private(head, SWAP_MAP_CONT_HEAD);
        si->flags |= SWP_CONTINUED;
    }

    // An existing page with room at this offset serves.
    struct page *list_page;
    list_for_each_entry(list_page, &head->lru, lru) {
        unsigned char *map = (unsigned char *)kmap_atomic(list_page) + offset;
        unsigned char c = *map;
        kunmap_atomic(map);
        if ((c & ~SWAP_COUNT_CONTINUED) != SWAP_CONT_COUNT_MAX)
            goto out_free;
    }
    // Appended at the end, because the order of the list is the order of the digits. Each page
    // serves every slot whose byte lies on this map page.
    list_add_tail(&page->lru, &head->lru);
    page = nullptr;
out_free:
    spin_unlock(&si->lock);
    if (page)
        __free_page(page);
    return 0;
}

// Runs on the work queue, so that the discard can sleep. It takes the area lock that
// swap_do_scheduled_discard expects to find held.
void swap_discard_work(struct work_struct *work)
{
    struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);
    spin_lock(&si->lock);
    swap_do_scheduled_discard(si);
    spin_unlock(&si->lock);
}

// ---- Extents and lookups -----------------------------------------------------------------

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page,
                    unsigned long nr_pages, sector_t start_block)
{
    // The first extent is part of the descriptor and doubles as the head of the list, so nothing
    // has to be allocated for it. Returns the number of extents added, which the callers sum up,
    // or -ENOMEM.
    if (start_page == 0) {
        struct swap_extent *se = &sis->first_swap_extent;
        sis->curr_swap_extent = se;
        se->start_page = 0;
        se->nr_pages = nr_pages;
        se->start_block = start_block;
        return 1;
    }
    struct list_head *lh = sis->first_swap_extent.list.prev;
    struct swap_extent *se = list_entry(lh, struct swap_extent, list);
    // Extents must be added in page order without gaps, because the lookups rely on their covering
    // every slot.
    BUG_ON(se->start_page + se->nr_pages != start_page);
    // Grows the last extent if the new blocks follow directly. With pages 0 to 9 at blocks 500 to
    // 509, page 10 at block 510 is merged and 0 returned, while page 10 at block 600 starts a new
    // extent.
    if (se->start_block + se->nr_pages == start_block) {
        se->nr_pages += nr_pages;
        return 0;
    }
    struct swap_extent *new_se = (struct swap_extent *)kmalloc(sizeof(*se), GFP_KERNEL);
    if (!new_se)
        return -ENOMEM;
    new_se->start_page = start_page;
    new_se->nr_pages = nr_pages;
    new_se->start_block = start_block;
    list_add_tail(&new_se->list, &sis->first_swap_extent.list);
    return 1;
}

// Frees the allocated extents and, if the file system activated the file itself, lets it undo
// that. It needs swap_file, so it must run before that pointer is cleared. Both swapoff and a
// failed swapon use it.
void destroy_swap_extents(struct swap_info_struct *sis)
{
    while (!list_empty(&sis->first_swap_extent.list)) {
        struct swap_extent *se = list_entry(sis->first_swap_extent.list.next,
                                            struct swap_extent, list);
        list_del(&se->list);
        kfree(se);
    }
    if (sis->flags & SWP_FILE) {
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        sis->flags &= ~SWP_FILE;
        mapping->a_ops->swap_deactivate(swap_file);
    }
}

// Translates a slot to its page-sized block on the device. The extent found is remembered as the
// place where the next lookup starts, which saves walking the list for neighbouring slots. The
// entry must belong to an area in use, as nothing is checked here.
sector_t map_swap_entry(swp_entry_t entry, struct block_device **bdev)
{
    struct swap_info_struct *sis = swap_info[swp_type(entry)];
    *bdev = sis->bdev;
    pgoff_t offset = swp_offset(entry);
    struct swap_extent *start_se = sis->curr_swap_extent;
    struct swap_extent *se = start_se;
    for (;;) {
        if (se->start_page <= offset && offset < se->start_page + se->nr_pages)
            return se->start_block + (offset - se->start_page);
        se = list_entry(se->list.next, struct swap_extent, list);
        sis->curr_swap_extent = se;
        BUG_ON(se == start_se);     // the extents cover every slot
    }
}

sector_t map_swap_page(struct page *page, struct block_device **bdev)
{
    swp_entry_t entry;
    entry.val = page_private(page);
    return map_swap_entry(entry, bdev);
}

// Returns 0 for an unknown or inactive area, which for a valid one would be the block of the
// header.
sector_t swapdev_block(int type, pgoff_t offset)
{
    if (type < 0 || type >= nr_swapfiles)
        return 0;
    if (!(swap_info[type]->flags & SWP_WRITEOK))
        return 0;
    struct block_device *bdev;
    return map_swap_entry(swp_entry((unsigned long)type, offset), &bdev);
}

// Finds an active area by device and first block, or the first active one if device is 0. The
// block device comes back with a reference from bdgrab that the caller has to drop.
int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p)
{
    spin_guard g(&swap_lock);
    for (int type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *sis = swap_info[type];
        if (!(sis->flags & SWP_WRITEOK))
            continue;
        if (!device) {
            if (bdev_p)
                *bdev_p = bdgrab(sis->bdev);
            return type;
        }
        struct block_device *bdev = sis->bdev;
        if (bdev && bdev->bd_dev == device &&
            sis->first_swap_extent.start_block == offset) {
            if (bdev_p)
                *bdev_p = bdgrab(bdev);
            return type;
        }
    }
    return -ENODEV;
}

// The usable slots of an area, or just its free ones. The cast to unsigned turns a negative type
// into a large number, so one comparison rejects both ends.
unsigned int count_swap_pages(int type, int free)
{
    unsigned int n = 0;
    spin_guard g(&swap_lock);
    if ((unsigned int)type < (unsigned int)nr_swapfiles) {
        struct swap_info_struct *sis = swap_info[type];
        spin_guard ga(&sis->lock);
        if (sis->flags & SWP_WRITEOK) {
            n = sis->pages;
            if (free)
                n -= sis->inuse_pages;
        }
    }
    return n;
}

// An area being swapped off has left both totals at its full size, but its slots in use still hold
// data. Adding them back corrects this: for 1000 pages with 300 in use, the free total stands at
// -300 and ends up as 0.
void si_swapinfo(struct sysinfo *val)
{
    unsigned long nr_to_be_unused = 0;
    spin_guard g(&swap_lock);
    for (int type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += si->inuse_pages;
    }
    val->freeswap = (unsigned long)atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
    val->totalswap = (unsigned long)total_swap_pages + nr_to_be_unused;
}

struct swap_info_struct *page_swap_info(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    swp_entry_t swap;
    swap.val = page_private(page);
    return swap_info[swp_type(swap)];
}

struct address_space *__page_file_mapping(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    return page_swap_info(page)->swap_file->f_mapping;
}
EXPORT_SYMBOL_GPL(__page_file_mapping);

pgoff_t __page_file_index(struct page *page)
{
    swp_entry_t swap;
    swap.val = page_private(page);
    BUG_ON(!PageSwapCache(page));
    return swp_offset(swap);
}
EXPORT_SYMBOL_GPL(__page_file_index);

} // extern "C"

// ---- Bringing pages back ------------------------------------------------------------------

extern "C" {

// Replaces the swap entry by the page; 1 when replaced, 0 when the entry
// changed meanwhile, or a negative error.
static int unuse_pte(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry,
              struct page *page)
{
    struct page *swapcache = page;
    // A page shared by KSM may not fit this mapping, in which case a private copy comes back,
    // locked and referenced. From here on page and swapcache can differ, and every way out must
    // release the copy.
    page = ksm_might_need_to_copy(page, vma, addr);
    if (unlikely(!page))
        return -ENOMEM;
    struct mem_cgroup *memcg;
    // Charged before the page table lock is taken, because GFP_KERNEL may sleep. The charge is
    // cancelled if the entry turns out to have changed.
    if (mem_cgroup_try_charge_swapin(vma->vm_mm, page, GFP_KERNEL, &memcg)) {
        if (page != swapcache) {
            unlock_page(page);
            put_page(page);
        }
        return -ENOMEM;
    }
    spinlock_t *ptl;
    int ret = 1;
    pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t swp_pte = swp_entry_to_pte(entry);
    // The soft-dirty mark is not part of the entry that was built here, so it is removed before
    // comparing. Without that a marked entry would not match and its slot would stay in use.
    if (unlikely(!pte_same(pte_swp_clear_soft_dirty(*pte), swp_pte))) {
        mem_cgroup_cancel_charge_swapin(memcg);
        ret = 0;
        goto out;
    }
    dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
    inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
    // The reference belongs to the new mapping, so it is taken before the page table entry becomes
    // visible. The caller keeps its own.
    get_page(page);
    set_pte_at(vma->vm_mm, addr, pte, pte_mkold(mk_pte(page, vma->vm_page_prot)));
    // The cached page may already be mapped elsewhere, while a copy is new and gets its first
    // mapping here.
    if (page == swapcache)
        page_add_anon_rmap(page, vma, addr);
    else
        page_add_new_anon_rmap(page, vma, addr);
    mem_cgroup_commit_charge_swapin(page, memcg);
    // Gives up the reference the page table entry held, only after the page has taken its place.
    // The area lock is therefore taken inside a page table lock, and the reverse order must not be
    // used.
    swap_free(entry);
    // Not swapped out again at once.
    activate_page(page);
out:
    pte_unmap_unlock(pte, ptl);
    if (page != swapcache) {
        unlock_page(page);
        put_page(page);
    }
    return ret;
}

} // extern "C"

namespace {

int unuse_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
                    unsigned long end, swp_entry_t entry, struct page *page)
{
    pte_t swp_pte = swp_entry_to_pte(entry);
    int ret = 0;
    do {
        // Compared without the lock; unuse_pte checks again under it.
        pte_t *pte = pte_offset_map(pmd, addr);
        pte_t cur = *pte;
        pte_unmap(pte);
        // Taking the lock for every entry of every space would be slow, and nearly all of them
        // fail this test. Because unuse_pte returns 0 for an entry that changed, the walk then
        // goes on to the next address.
        if (unlikely(pte_same(pte_swp_clear_soft_dirty(cur), swp_pte))) {
            ret = unuse_pte(vma, pmd, addr, entry, page);
            if (ret)
                return ret;
        }
    } while (addr += PAGE_SIZE, addr != end);
    return 0;
}

int unuse_vma(struct vm_area_struct *vma, swp_entry_t entry, struct page *page)
{
    unsigned long addr, end;
    // A page that already has an anon_vma records where it belongs, so one address per area is
    // enough. One fresh from the device does not, and the whole area has to be searched.
    if (page_anon_vma(page)) {
        addr = page_address_in_vma(page, vma);
        if (addr == (unsigned long)-EFAULT)
            return 0;
        end = addr + PAGE_SIZE;
    } else {
        addr = vma->vm_start;
        end = vma->vm_end;
    }
    unsigned long pgd_next, pud_next, pmd_next, pud_end, pmd_end;
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    // At each level, continue jumps to the loop's condition, which also steps the table pointer
    // and the address. An empty table entry is skipped that way along with the whole range it
    // covers.
    do {
        pgd_next = pgd_addr_end(addr, end);
        if (pgd_none_or_clear_bad(pgd))
            continue;
        pud_t *pud = pud_offset(pgd, addr);
        pud_end = pgd_next;
        do {
            pud_next = pud_addr_end(addr, pud_end);
            if (pud_none_or_clear_bad(pud))
                continue;
            pmd_t *pmd = pmd_offset(pud, addr);
            pmd_end = pud_next;
            do {
                pmd_next = pmd_addr_end(addr, pmd_end);
                if (pmd_none_or_clear_bad(pmd))
                    continue;
                int ret = unuse_pte_range(vma, pmd, addr, pmd_next, entry, page);
                if (ret)
                    return ret;
            } while (pmd++, addr = pmd_next, addr != pmd_end);
        } while (pud++, addr = pud_next, addr != pud_end);
    } while (pgd++, addr = pgd_next, addr != end);
    return 0;
}

int unuse_mm(struct mm_struct *mm, swp_entry_t entry, struct page *page)
{
    // mmap_sem ranks outside the page lock, and the caller already holds the page lock, so waiting
    // for the semaphore with it could deadlock. The page is unlocked for the wait and may have
    // left the swap cache afterwards, which try_to_unuse checks before it deletes it.
    if (!down_read_trylock(&mm->mmap_sem)) {
        // Reclaim leaves the page alone while this task waits.
        activate_page(page);
        unlock_page(page);
        down_read(&mm->mmap_sem);
        lock_page(page);
    }
    int ret = 0;
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        // Areas without an anon_vma have no anonymous pages and so no swap entries. Only errors
        // are passed up: a positive result means the entry was replaced in this space.
        if (vma->anon_vma && (ret = unuse_vma(vma, entry, page)))
            break;
    }
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

// The next slot in use after prev, wrapping once; 0 when none is left.
unsigned int find_next_to_unuse(struct swap_info_struct *si, unsigned int prev)
{
    unsigned int max = si->max;
    unsigned int i = prev;
    for (;;) {
        // With prev at 40 the walk covers 41 up to max, then 1 to 40, and ends the next time it
        // runs out because prev is now 0. A call with prev 0 goes through once.
        if (++i >= max) {
            if (!prev)
                return 0;
            // Slots freed behind the walk may have been taken again
            // before SWP_WRITEOK went; look once more from the start.
            max = prev + 1;
            prev = 0;
            i = 1;
        }
        unsigned char count = READ_ONCE(si->swap_map[i]);
        // A slot with only the cache flag counts as in use, since its page has to be taken out of
        // the swap cache as well. Bad slots, the header among them, are passed over.
        if (count && swap_count(count) != SWAP_COUNT_BAD)
            return i;
        if ((i % SWAPFILE_CLUSTER) == 0)
            cond_resched();
    }
}

} // namespace

extern "C" {

// Walks every space with swap entries for each slot in use. The slots of
// tmpfs files come back through their own files.
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
    (void)pages_to_unuse;
    if (frontswap)
        return 0;   // no secondary store holds any slot
    struct swap_info_struct *si = swap_info[type];
    unsigned int i = 0;
    int retval = 0;

    while ((i = find_next_to_unuse(si, i)) != 0) {
        if (signal_pending_flag(current)) {
            retval = -EINTR;
            break;
        }
        unsigned char *swap_map = &si->swap_map[i];
        swp_entry_t entry = swp_entry(type, i);
        // Returns the page from the swap cache or starts reading it from the device. No page is a
        // failure only if the slot is still in use, since it may have been freed after the walk
        // found it.
        struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
        if (!page) {
            unsigned char c = READ_ONCE(*swap_map);
            if (!c || c == SWAP_COUNT_BAD)
                continue;
            retval = -ENOMEM;
            break;
        }
        // A page being read stays locked until the read is done. Writeback is waited for again
        // under the lock, because it may have begun between the first wait and the lock.
        wait_on_page_locked(page);
        wait_on_page_writeback(page);
        lock_page(page);
        wait_on_page_writeback(page);

        unsigned char swcount = swap_count(READ_ONCE(*swap_map));
        if (!PageUptodate(page)) {
            // The slot cannot be read: its users keep it.
            unlock_page(page);
            put_page(page);
            retval = -EIO;
            break;
        }
        if (swcount == SWAP_COUNT_SHMEM) {
            // A tmpfs file holds the slot: it takes the page back itself
            // (and unlocks and releases it).
            retval = shmem_unuse(entry, page);
            if (retval < 0)
                break;
            if (swap_count(READ_ONCE(*swap_map)) == SWAP_COUNT_SHMEM) {
                // No file holds it, yet it is in use: the area stays.
                retval = -EBUSY;
                break;
            }
            cond_resched();
            continue;
        }
        while (swcount && swcount != SWAP_COUNT_BAD) {
            unsigned char before = swcount;
            bool torn_down = false;
            // The reference on the current space keeps it on the list, so
            // the walk goes on from it after the lock was dropped.
            struct mm_struct *prev_mm = nullptr;
            // Each round visits every address space that may hold entries, and ends early when the
            // slot has no references left. The loop around it repeats as long as a round brings
            // the count down.
            spin_lock(&mmlist_lock);
            struct list_head *p = &init_mm.mmlist;
            while (!retval && swap_count(READ_ONCE(*swap_map)) &&
                   (p = p->next) != &init_mm.mmlist) {
                struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
                if (!atomic_inc_not_zero(&mm->mm_users)) {
                    // Its last user tears it down: that drops its entries.
                    torn_down = true;
                    continue;
                }
                // unuse_mm and mmput can both sleep, so they run outside the spinlock. The
                // reference on mm is taken before the lock goes, and the previous space is
                // released only then.
                spin_unlock(&mmlist_lock);
                if (prev_mm)
                    mmput(prev_mm);
                prev_mm = mm;
                cond_resched();
                retval = unuse_mm(mm, entry, page);
                spin_lock(&mmlist_lock);
            }
            spin_unlock(&mmlist_lock);
            if (prev_mm)
                mmput(prev_mm);
            if (retval)
                break;
            swcount = swap_count(READ_ONCE(*swap_map));
            if (swcount && swcount == before) {
                if (!torn_down) {
                    // No page table holds the slot, yet references
                    // remain: the area cannot go.
                    retval = -EBUSY;
                    break;
                }
                // A space being torn down may hold it still: wait for its
                // teardown rather than fail the area. The page is let go
                // meanwhile, since the teardown may want its lock.
                if (signal_pending_flag(current)) {
                    retval = -EINTR;
                    break;
                }
                // Sleeps for one tick with the page unlocked and then counts again. The slot may
                // be free by now, or the page gone from the cache, so nothing known about either
                // is kept across this point.
                unlock_page(page);
                swap_detail::unuse_waits_for_teardown.reached(entry);
                schedule_timeout_uninterruptible(1);
                lock_page(page);
                wait_on_page_writeback(page);
                swcount = swap_count(READ_ONCE(*swap_map));
            }
        }
        if (retval) {
            unlock_page(page);
            put_page(page);
            break;
        }
        if (PageSwapCache(page) && page_private(page) == entry.val) {
            // References turned up again after the walk, so the slot may be read once more. A
            // dirty page is written out first, or that read would return old data.
            if (swap_count(READ_ONCE(*swap_map)) && PageDirty(page)) {
                struct writeback_control wbc = {};
                wbc.sync_mode = WB_SYNC_NONE;
                swap_writepage(page, &wbc);
                lock_page(page);
                wait_on_page_writeback(page);
            }
        }
        // The page lock was dropped on the way, so the page is checked to be still in the cache
        // for this entry. Deleting it drops the cache flag, which frees the slot if no references
        // are left. Otherwise a later round of the walk finds the slot again.
        if (PageSwapCache(page) && page_private(page) == entry.val)
            delete_from_swap_cache(page);
        // Its data now lives only in memory.
        SetPageDirty(page);
        unlock_page(page);
        put_page(page);
        cond_resched();
    }
    return retval;
}

} // extern "C"

// ---- Activation and deactivation ----------------------------------------------------------

namespace {

// Hands out a descriptor marked SWP_USED, either a new one or one that a swapoff released. The new
// one is allocated beforehand, since GFP_KERNEL may sleep and swap_lock is a spinlock. Returns an
// error pointer when memory or types run out.
struct swap_info_struct *alloc_swap_info(void)
{
    struct swap_info_struct *p = (struct swap_info_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return (struct swap_info_struct *)ERR_PTR(-ENOMEM);

    spin_lock(&swap_lock);
    int type;
    for (type = 0; type < nr_swapfiles; type++) {
        if (!(swap_info[type]->flags & SWP_USED))
            break;
    }
    if (type >= MAX_SWAPFILES) {
        spin_unlock(&swap_lock);
        kfree(p);
        return (struct swap_info_struct *)ERR_PTR(-EPERM);
    }
    if (type >= nr_swapfiles) {
        p->type = (signed char)type;
        // Once: a reused descriptor's lock may be held right now by a task
        // checking a stale entry of its type.
        spin_lock_init(&p->lock);
        swap_info[type] = p;
        // Lock-free readers index swap_info below nr_swapfiles only.
        smp_wmb();
        nr_swapfiles++;
    } else {
        // Reused: concurrent /proc readers may still look at it.
        kfree(p);
        p = swap_info[type];
    }
    INIT_LIST_HEAD(&p->first_swap_extent.list);
    // Claims the descriptor before swap_lock is released, so no other swapon can pick it.
    // SWP_WRITEOK is still missing, so nothing allocates from it yet.
    p->flags = SWP_USED;
    p->next = -1;
    spin_unlock(&swap_lock);
    INIT_WORK(&p->discard_work, swap_discard_work);
    return p;
}

// Takes the target for swap use. A block device is opened exclusively and switched to page-sized
// blocks, with the old size kept for later. For a regular file the function returns with i_mutex
// held, even on -EBUSY, and sys_swapon releases it on each of its ways out.
int claim_swapfile(struct swap_info_struct *p, struct inode *inode)
{
    if (S_ISBLK(inode->i_mode)) {
        p->bdev = bdgrab(I_BDEV(inode));
        int error = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, (void *)sys_swapon);
        if (error < 0) {
            // A failed blkdev_get has already dropped the reference, so the pointer is cleared to
            // keep the cleanup in sys_swapon from closing the device.
            p->bdev = nullptr;
            return -EINVAL;
        }
        p->old_block_size = (unsigned int)p->bdev->bd_block_size;
        error = set_blocksize(p->bdev, PAGE_SIZE);
        if (error < 0)
            return error;
        p->flags |= SWP_BLKDEV;
    } else if (S_ISREG(inode->i_mode)) {
        p->bdev = inode->i_sb->s_bdev;
        mutex_lock(&inode->i_mutex);
        if (IS_SWAPFILE(inode))
            return -EBUSY;
    } else {
        return -EINVAL;
    }
    return 0;
}

// The usable page count from a checked header; 0 refuses it.
unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *swap_header,
                               struct inode *inode)
{
    if (memcmp("SWAPSPACE2", swap_header->magic.magic, 10)) {
        printk(KERN_ERR "Unable to find swap-space signature\n");
        return 0;
    }
    // Written on a machine of the other byte order.
    if (__builtin_bswap32(swap_header->info.version) == 1) {
        swap_header->info.version = __builtin_bswap32(swap_header->info.version);
        swap_header->info.last_page = __builtin_bswap32(swap_header->info.last_page);
        // A count above the limit leaves the list unconverted, which does no harm because such a
        // header is refused at the end of this function.
        swap_header->info.nr_badpages = __builtin_bswap32(swap_header->info.nr_badpages);
        // Bounded before the swap: the count itself came from the disk.
        if (swap_header->info.nr_badpages <= SWAP_MAX_BADPAGES) {
            for (u32 i = 0; i < swap_header->info.nr_badpages; i++)
                swap_header->info.badpages[i] = __builtin_bswap32(swap_header->info.badpages[i]);
        }
    }
    if (swap_header->info.version != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n",
               (int)swap_header->info.version);
        return 0;
    }

    p->lowest_bit = 1;
    p->cluster_next = 1;
    p->cluster_nr = 0;

    // The largest offset a swap entry in a page table can hold, plus one.
    unsigned long maxpages = SWP_OFFSET_MASK + 1;
    unsigned long last_page = swap_header->info.last_page;
    if (last_page > maxpages) {
        // In 64 bits: the header's page count times 4 KiB passes 32.
        printk(KERN_WARNING "Truncating oversized swap area, only using %luk out of %lluk\n",
               maxpages << (PAGE_SHIFT - 10), (unsigned long long)last_page << (PAGE_SHIFT - 10));
    }
    if (maxpages > last_page) {
        maxpages = last_page + 1;
        // The fields of the area are 32 bits wide. A last_page of 0xffffffff gives 0x100000000
        // pages, which would be stored as 0, so the size is capped at UINT_MAX.
        if ((unsigned int)maxpages == 0)
            maxpages = UINT_MAX;
    }
    p->highest_bit = (unsigned int)(maxpages - 1);
    if (!maxpages)
        return 0;
    unsigned long swapfilepages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
    // A size of 0 means that it is not known, and then the header is believed. Otherwise the
    // header must not promise more pages than there are.
    if (swapfilepages && maxpages > swapfilepages) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return 0;
    }
    // A list of bad pages is accepted for devices only. generic_swapfile_activate sets the page
    // count of a file from its blocks and takes no account of bad ones.
    if (swap_header->info.nr_badpages && S_ISREG(inode->i_mode))
        return 0;
    if (swap_header->info.nr_badpages > SWAP_MAX_BADPAGES)
        return 0;
    return maxpages;
}

int setup_swap_map_and_extents(struct swap_info_struct *p, union swap_header *swap_header,
                               unsigned char *swap_map, struct swap_cluster_info *cluster_info,
                               unsigned long maxpages, sector_t *span)
{
    unsigned int nr_good_pages = (unsigned int)(maxpages - 1);
    // An area of 1000 slots gets 4 clusters, which span 0 to 1023. The 24 slots that do not exist
    // are counted as used further down, so cluster 3 does not reach 0.
    unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);

    cluster_set_null(&p->free_cluster_head);
    cluster_set_null(&p->free_cluster_tail);
    cluster_set_null(&p->discard_cluster_head);
    cluster_set_null(&p->discard_cluster_tail);

    for (u32 i = 0; i < swap_header->info.nr_badpages; i++) {
        unsigned int page_nr = swap_header->info.badpages[i];
        if (page_nr == 0 || page_nr > swap_header->info.last_page)
            return -EINVAL;
        // A page listed twice is counted once. With maxpages 1000 there are 999 good pages at
        // first, and a list of 5, 9 and 5 leaves 997.
        if (page_nr < maxpages && swap_map[page_nr] != SWAP_COUNT_BAD) {
            swap_map[page_nr] = SWAP_COUNT_BAD;
            nr_good_pages--;
            inc_cluster_info_page(p, cluster_info, page_nr);
        }
    }
    if (nr_good_pages) {
        // Slot 0 holds the header. Marking it bad keeps it from being handed out, and lets
        // scan_swap_map use 0 for failure.
        swap_map[0] = SWAP_COUNT_BAD;
        inc_cluster_info_page(p, cluster_info, 0);
        p->max = (unsigned int)maxpages;
        p->pages = nr_good_pages;
        int nr_extents;
        struct file *swap_file = p->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        struct inode *inode = mapping->host;
        if (S_ISBLK(inode->i_mode)) {
            nr_extents = add_swap_extent(p, 0, p->max, 0);
            *span = p->pages;
        } else if (mapping->a_ops->swap_activate) {
            nr_extents = mapping->a_ops->swap_activate(p, swap_file, span);
            if (nr_extents >= 0) {
                // The file system handles the transfers itself here, so one extent over all slots
                // is enough. The flag makes destroy_swap_extents call swap_deactivate later.
                p->flags |= SWP_FILE;
                nr_extents = add_swap_extent(p, 0, p->max, 0);
                *span = p->pages;
            }
        } else {
            nr_extents = generic_swapfile_activate(p, swap_file, span);
        }
        if (nr_extents < 0)
            return nr_extents;
        // The activation may have found fewer usable pages than the header promised and lowered
        // p->pages.
        nr_good_pages = p->pages;
        if (!nr_good_pages) {
            printk(KERN_WARNING "Empty swap-file\n");
            return -EINVAL;
        }
        // The slots past the end keep the last clusters from ever being
        // free: no slot there could be handed out. A file whose blocks
        // did not all make whole pages ends before maxpages.
        for (unsigned long i = p->max; i < round_up(maxpages, SWAPFILE_CLUSTER); i++)
            inc_cluster_info_page(p, cluster_info, i);
        // Starts with the cluster of cluster_next and goes round once: from 2 of 6 the order is 2,
        // 3, 4, 5, 0, 1. Clusters with a count are left out, such as cluster 0 with the header.
        if (cluster_info) {
            // Free clusters in the order the scanner meets them.
            unsigned long idx = p->cluster_next / SWAPFILE_CLUSTER;
            for (unsigned long i = 0; i < nr_clusters; i++) {
                if (!cluster_count(&cluster_info[idx])) {
                    cluster_set_flag(&cluster_info[idx], CLUSTER_FLAG_FREE);
                    cluster_list_add_tail(cluster_info, &p->free_cluster_head,
                                          &p->free_cluster_tail, (unsigned int)idx,
                                          CLUSTER_FLAG_FREE);
                }
                if (++idx == nr_clusters)
                    idx = 0;
            }
        }
        return nr_extents;
    }
    printk(KERN_WARNING "Empty swap-file\n");
    return -EINVAL;
}

bool swap_discardable(struct swap_info_struct *si)
{
    struct request_queue *q = bdev_get_queue(si->bdev);
    return q && blk_queue_discard(q);
}

// Discards everything but the header page.
int discard_swap(struct swap_info_struct *si)
{
    struct swap_extent *se = &si->first_swap_extent;
    // One page is skipped because the swap header would be lost otherwise. For a first extent of
    // 1000 pages at block 0, the discard begins at sector 8 and covers 999 * 8 = 7992 sectors. The
    // other extents are discarded whole.
    sector_t start_block = (se->start_block + 1) << (PAGE_SHIFT - 9);
    sector_t nr_blocks = ((sector_t)se->nr_pages - 1) << (PAGE_SHIFT - 9);
    int err = 0;
    if (nr_blocks) {
        err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
        if (err)
            return err;
        cond_resched();
    }
    list_for_each_entry(se, &si->first_swap_extent.list, list) {
        start_block = se->start_block << (PAGE_SHIFT - 9);
        nr_blocks = (sector_t)se->nr_pages << (PAGE_SHIFT - 9);
        err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
        if (err)
            break;
        cond_resched();
    }
    return err;
}

} // namespace

extern "C" {

// Caller holds swap_lock and the area's lock.
static void _enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
                       struct swap_cluster_info *cluster_info)
{
    // A negative prio asks for an automatic one, so a given priority must be 0 or higher.
    // SWP_WRITEOK goes on after the map and clusters are in place, since allocators act on it.
    if (prio >= 0)
        p->prio = (short)prio;
    else
        p->prio = (short)--least_priority;
    p->swap_map = swap_map;
    p->cluster_info = cluster_info;
    p->flags |= SWP_WRITEOK;
    // Adds the full page count even when the area returns from a failed swapoff with slots in use.
    // That swapoff took off the same number, so the sum is right: -200 for 200 used slots plus
    // 1000 gives 800.
    atomic_long_add(p->pages, &nr_swap_pages);
    total_swap_pages += p->pages;

    // Before the first area of lower or equal priority.
    int prev = -1, i;
    for (i = swap_list.head; i >= 0; i = swap_info[i]->next) {
        if (p->prio >= swap_info[i]->prio)
            break;
        prev = i;
    }
    // Going before areas of equal priority makes the newest of them the first. A new head also
    // resets swap_list.next, so that allocation starts with it.
    p->next = (signed char)i;
    if (prev < 0)
        swap_list.head = swap_list.next = p->type;
    else
        swap_info[prev]->next = p->type;
}

} // extern "C"

namespace {

void enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
                      struct swap_cluster_info *cluster_info)
{
    spin_guard g(&swap_lock);
    spin_guard ga(&p->lock);
    _enable_swap_info(p, prio, swap_map, cluster_info);
}

// Puts an area back after a failed swapoff, with the map and clusters it still has. A priority of
// 0 or more is kept, while a negative one makes _enable_swap_info pick the next automatic value.
void reinsert_swap_info(struct swap_info_struct *p)
{
    spin_guard g(&swap_lock);
    spin_guard ga(&p->lock);
    _enable_swap_info(p, p->prio, p->swap_map, p->cluster_info);
}

} // namespace

extern "C" {

// Builds the extents of a regular file by asking the file system where each block lies. Afterwards
// swap goes straight to these disk blocks, so the file must not be truncated or moved while it is
// in use. Returns the number of extents, and lowers the size of the area to the whole pages found.
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file,
                              sector_t *span)
{
    struct address_space *mapping = swap_file->f_mapping;
    struct inode *inode = mapping->host;
    unsigned int blkbits = inode->i_blkbits;
    unsigned int blocks_per_page = (unsigned int)(PAGE_SIZE >> blkbits);
    sector_t probe_block = 0;
    sector_t last_block = (sector_t)i_size_read(inode) >> blkbits;
    sector_t lowest_block = ~(sector_t)0;
    sector_t highest_block = 0;
    unsigned long page_no = 0;
    int nr_extents = 0;

    while ((probe_block + blocks_per_page) <= last_block && page_no < sis->max) {
        cond_resched();
        // Block 0 is the answer for a hole, which has no place on disk to write to, so the whole
        // file is refused.
        sector_t first_block = bmap(inode, probe_block);
        if (first_block == 0)
            goto bad_bmap;
        // Only whole pages on page-aligned disk blocks serve.
        if (first_block & (blocks_per_page - 1)) {
            probe_block++;
            goto reprobe;
        }
        for (unsigned int block_in_page = 1; block_in_page < blocks_per_page; block_in_page++) {
            sector_t block = bmap(inode, probe_block + block_in_page);
            if (block == 0)
                goto bad_bmap;
            if (block != first_block + block_in_page) {
                probe_block++;
                goto reprobe;
            }
        }
        first_block >>= (PAGE_SHIFT - blkbits);
        // Page 0 is the header and holds no swapped data, so it is left out of the span that
        // swapon reports.
        if (page_no) {
            if (first_block < lowest_block)
                lowest_block = first_block;
            if (first_block > highest_block)
                highest_block = first_block;
        }
        {
            // Extents added before a failure stay on the list. sys_swapon frees them through
            // destroy_swap_extents.
            int ret = add_swap_extent(sis, page_no, 1, first_block);
            if (ret < 0)
                return ret;
            nr_extents += ret;
        }
        page_no++;
        probe_block += blocks_per_page;
reprobe:
        continue;
    }
    *span = 1 + highest_block - lowest_block;
    if (page_no == 0)
        page_no = 1;    // swapon then reports an empty file
    // page_no includes the header page, so 100 pages found give 99 usable slots and a highest
    // offset of 99.
    sis->max = (unsigned int)page_no;
    sis->pages = (unsigned int)(page_no - 1);
    sis->highest_bit = (unsigned int)(page_no - 1);
    return nr_extents;
bad_bmap:
    printk(KERN_ERR "swapon: swapfile has holes\n");
    return -EINVAL;
}

// Builds the area step by step on a descriptor that no allocator uses yet, and makes it active
// with enable_swap_info as the last step that counts. Any failure before that goes to bad_swap,
// which undoes whatever had been done, and may therefore find only part of it in place.
long sys_swapon(user_ptr<const char> specialfile, int swap_flags)
{
    struct swap_info_struct *p;
    struct filename *name = nullptr;
    struct file *swap_file = nullptr;
    struct address_space *mapping;
    struct inode *inode = nullptr;
    struct page *page = nullptr;
    union swap_header *swap_header = nullptr;
    unsigned char *swap_map = nullptr;
    struct swap_cluster_info *cluster_info = nullptr;
    unsigned long maxpages;
    sector_t span = 0;
    int nr_extents = 0;
    int prio;
    int error;

    if (swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    p = alloc_swap_info();
    if (IS_ERR(p))
        return PTR_ERR(p);

    name = getname(specialfile);
    if (IS_ERR(name)) {
        error = (int)PTR_ERR(name);
        name = nullptr;
        goto bad_swap;
    }
    swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
    if (IS_ERR(swap_file)) {
        error = (int)PTR_ERR(swap_file);
        swap_file = nullptr;
        goto bad_swap;
    }
    // Set before the search for other users, so that another swapon of the same file that searches
    // later finds this one.
    p->swap_file = swap_file;
    mapping = swap_file->f_mapping;

    {
        // Under swap_lock: a swapoff, or another swapon failing, clears an
        // area's file under it and then closes the file.
        bool busy = false;
        spin_lock(&swap_lock);
        for (int i = 0; i < nr_swapfiles && !busy; i++) {
            struct swap_info_struct *q = swap_info[i];
            busy = q != p && q->swap_file && mapping == q->swap_file->f_mapping;
        }
        spin_unlock(&swap_lock);
        if (busy) {
            error = -EBUSY;
            goto bad_swap;
        }
    }

    // Set only right before claim_swapfile. The cleanup below takes a regular inode as a sign that
    // i_mutex is held, so no failure may come between the two.
    inode = mapping->host;
    error = claim_swapfile(p, inode);
    if (unlikely(error))
        goto bad_swap;

    if (!mapping->a_ops->readpage) {
        error = -EINVAL;
        goto bad_swap;
    }
    page = read_cache_page(mapping, 0, (filler_t *)mapping->a_ops->readpage, swap_file);
    if (IS_ERR(page)) {
        error = (int)PTR_ERR(page);
        page = nullptr;
        goto bad_swap;
    }
    swap_header = (union swap_header *)kmap(page);

    maxpages = read_swap_header(p, swap_header, inode);
    if (unlikely(!maxpages)) {
        error = -EINVAL;
        goto bad_swap;
    }

    swap_map = (unsigned char *)vzalloc(maxpages);
    if (!swap_map) {
        error = -ENOMEM;
        goto bad_swap;
    }
    // Clusters are used only where seeks cost nothing. Giving each CPU its own cluster keeps their
    // writes apart, while rotating disks get the sequential search in scan_swap_map.
    if (p->bdev && bdev_get_queue(p->bdev) && blk_queue_nonrot(bdev_get_queue(p->bdev))) {
        p->flags |= SWP_SOLIDSTATE;
        // Spreads the wear over the device. An area of the header alone
        // has no slot to start at (and is refused below).
        if (p->highest_bit)
            p->cluster_next = 1 + (prandom_u32() % p->highest_bit);
        unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
        cluster_info = (struct swap_cluster_info *)vzalloc(nr_clusters * sizeof(*cluster_info));
        if (!cluster_info) {
            error = -ENOMEM;
            goto bad_swap;
        }
        p->percpu_cluster = alloc_percpu(struct percpu_cluster);
        if (!p->percpu_cluster) {
            error = -ENOMEM;
            goto bad_swap;
        }
        int cpu;
        for_each_possible_cpu(cpu)
            cluster_set_null(&per_cpu_ptr(p->percpu_cluster, cpu)->index);
    }

    error = swap_cgroup_swapon(p->type, maxpages);
    if (error)
        goto bad_swap;

    nr_extents = setup_swap_map_and_extents(p, swap_header, swap_map, cluster_info, maxpages,
                                            &span);
    if (unlikely(nr_extents < 0)) {
        error = nr_extents;
        goto bad_swap;
    }

    // Both kinds of discard are on at first, and each of the two narrower flags switches the other
    // kind off. The once flag keeps the discard of the whole area below, and the pages flag keeps
    // the discard of freed clusters. A failed discard is only logged.
    if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && swap_discardable(p)) {
        p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
        if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
            p->flags &= ~SWP_PAGE_DISCARD;
        else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
            p->flags &= ~SWP_AREA_DISCARD;
        if (p->flags & SWP_AREA_DISCARD) {
            int err = discard_swap(p);
            if (unlikely(err))
                printk(KERN_ERR "swapon: discard_swap(%p): %d\n", (void *)p, err);
        }
    }

    {
        mutex_guard mg(&swapon_mutex);
        // -1 stands for an automatic priority, which is picked under swap_lock.
        prio = -1;
        if (swap_flags & SWAP_FLAG_PREFER)
            prio = (swap_flags & SWAP_FLAG_PRIO_MASK) >> SWAP_FLAG_PRIO_SHIFT;
        enable_swap_info(p, prio, swap_map, cluster_info);
        printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
               p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
               (unsigned long long)span << (PAGE_SHIFT - 10),
               (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
               (p->flags & SWP_DISCARDABLE) ? "D" : "",
               (p->flags & SWP_AREA_DISCARD) ? "s" : "",
               (p->flags & SWP_PAGE_DISCARD) ? "c" : "", "");
    }
    // Raised before the wakeup, so that a woken poller already sees the new number.
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
    // i_mutex is still held from claim_swapfile, which also tests this mark, so two swapons of one
    // file cannot both pass.
    if (S_ISREG(inode->i_mode))
        inode->i_flags |= S_SWAPFILE;
    error = 0;
    goto out;

bad_swap:
    if (p->percpu_cluster) {
        free_percpu(p->percpu_cluster);
        p->percpu_cluster = nullptr;
    }
    // Only a block device was opened here. For a regular file bdev is borrowed from its file
    // system and must not be closed.
    if (inode && S_ISBLK(inode->i_mode) && p->bdev) {
        set_blocksize(p->bdev, (int)p->old_block_size);
        blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    // Needs p->swap_file and the SWP_FILE flag, so it comes before both are cleared.
    destroy_swap_extents(p);
    swap_cgroup_swapoff(p->type);
    spin_lock(&swap_lock);
    p->swap_file = nullptr;
    p->bdev = nullptr;
    // Gives the descriptor back for reuse. File and device are cleared under the same lock, so the
    // search for a busy file in another swapon does not follow a closed one.
    p->flags = 0;
    spin_unlock(&swap_lock);
    vfree(swap_map);
    vfree(cluster_info);
    swap_map = nullptr;
    if (swap_file) {
        if (inode && S_ISREG(inode->i_mode)) {
            // The mutex is released before filp_close, which may drop the last hold on the inode.
            // Clearing inode keeps the common exit from unlocking it a second time.
            mutex_unlock(&inode->i_mutex);
            inode = nullptr;
        }
        filp_close(swap_file, nullptr);
    }
out:
    if (page && !IS_ERR(page)) {
        kunmap(page);
        put_page(page);
    }
    if (name)
        putname(name);
    if (inode && S_ISREG(inode->i_mode))
        mutex_unlock(&inode->i_mutex);
    return error;
}

// Takes the area off the list so that no new slots are handed out, brings every swapped page back
// with try_to_unuse, and then frees what swapon set up. If pages cannot be brought back, the area
// returns to use and the error is passed on.
long sys_swapoff(user_ptr<const char> specialfile)
{
    struct swap_info_struct *p = nullptr;
    unsigned char *swap_map;
    struct swap_cluster_info *cluster_info;
    struct file *swap_file, *victim;
    struct address_space *mapping;
    struct inode *inode;
    struct filename *pathname;
    int err, found = 0;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    pathname = getname(specialfile);
    if (IS_ERR(pathname))
        return PTR_ERR(pathname);
    victim = file_open_name(pathname, O_RDWR | O_LARGEFILE, 0);
    err = IS_ERR(victim) ? (int)PTR_ERR(victim) : 0;
    if (IS_ERR(victim))
        goto out;

    mapping = victim->f_mapping;
    spin_lock(&swap_lock);
    {
        int prev = -1, type;
        for (type = swap_list.head; type >= 0; type = swap_info[type]->next) {
            p = swap_info[type];
            if (p->flags & SWP_WRITEOK) {
                if (p->swap_file->f_mapping == mapping) {
                    found = 1;
                    break;
                }
            }
            prev = type;
        }
        if (!found) {
            err = -EINVAL;
            spin_unlock(&swap_lock);
            goto out_dput;
        }
        // Asks whether memory could take the whole area. The amount accounted by a successful
        // check is returned at once, as only the answer is needed.
        if (!security_vm_enough_memory_mm(current->mm, p->pages)) {
            vm_unacct_memory(p->pages);
        } else {
            err = -ENOMEM;
            spin_unlock(&swap_lock);
            goto out_dput;
        }
        if (prev < 0)
            swap_list.head = p->next;
        else
            swap_info[prev]->next = p->next;
        // Allocation would otherwise continue with the area that just left the list.
        if (type == swap_list.next)
            swap_list.next = swap_list.head;
        spin_lock(&p->lock);
        // With -1, -2 and -3 in use, removing -2 turns -3 into -2 and raises least_priority to -2,
        // so the next automatic area gets -3 again. Areas behind a negative one are all negative,
        // as the list is sorted.
        if (p->prio < 0) {
            // Automatic priorities stay dense: the later ones move up.
            for (int i = p->next; i >= 0; i = swap_info[i]->next)
                swap_info[i]->prio = (short)(swap_info[i]->prio + 1);
            least_priority++;
        }
        atomic_long_sub(p->pages, &nr_swap_pages);
        total_swap_pages -= p->pages;
        // From here on scan_swap_map refuses the area, and swap_entry_free schedules no more
        // discards for it. Slots in use can still be read and freed.
        p->flags &= ~SWP_WRITEOK;
        spin_unlock(&p->lock);
    }
    spin_unlock(&swap_lock);

    // The out-of-memory killer's first choice while it pulls the area's
    // pages in: better this call fails than an innocent task dies.
    set_current_oom_origin();
    err = try_to_unuse((unsigned int)p->type, false, 0);
    clear_current_oom_origin();
    if (err) {
        // Back into use with its old priority; an automatic one becomes a
        // fresh automatic one at the end.
        if (p->prio < 0)
            p->prio = -1;
        reinsert_swap_info(p);
        goto out_dput;
    }

    // The worker uses the map, the clusters and the extents, so it has to finish before they are
    // released.
    flush_work(&p->discard_work);
    destroy_swap_extents(p);
    if (p->flags & SWP_CONTINUED) {
        // Goes through the map one page at a time, as the continuation pages hang on the struct
        // page of each map page. The private mark is reset before vfree gives these pages back.
        for (unsigned long offset = 0; offset < p->max; offset += PAGE_SIZE) {
            struct page *head = vmalloc_to_page(p->swap_map + offset);
            if (page_private(head)) {
                struct page *page, *next;
                list_for_each_entry_safe(page, next, &head->lru, lru) {
                    list_del(&page->lru);
                    __free_page(page);
                }
                set_page_private(head, 0);
            }
        }
    }

    {
        mutex_guard mg(&swapon_mutex);
        spin_lock(&swap_lock);
        spin_lock(&p->lock);
        {
            bool any = false;
            for (int i = 0; i < nr_swapfiles; i++) {
                if (swap_info[i]->inuse_pages && swap_info[i] != p)
                    any = true;
            }
            // With no slot in use in any area, no space can hold a swap entry, so the list that
            // try_to_unuse walks is emptied.
            if (!any && !p->inuse_pages) {
                spin_guard ml(&mmlist_lock);
                while (!list_empty(&init_mm.mmlist))
                    list_del_init(init_mm.mmlist.next);
            }
        }
        // Scanners that dropped the lock leave before the map goes.
        p->highest_bit = 0;
        // The count of scanners sits above all flag bits, so this is true while any is left. Both
        // locks are dropped to let them finish, and are retaken in the usual order, swap_lock
        // first.
        while (p->flags >= SWP_SCANNING) {
            spin_unlock(&p->lock);
            spin_unlock(&swap_lock);
            schedule_timeout_uninterruptible(1);
            spin_lock(&swap_lock);
            spin_lock(&p->lock);
        }
        swap_file = p->swap_file;
        p->swap_file = nullptr;
        // Map, size and clusters go together under the area lock. A task with a stale entry that
        // takes the lock later fails in slot_in_map instead of reading freed memory.
        p->max = 0;
        swap_map = p->swap_map;
        p->swap_map = nullptr;
        cluster_info = p->cluster_info;
        p->cluster_info = nullptr;
        spin_unlock(&p->lock);
        spin_unlock(&swap_lock);
    }
    if (p->percpu_cluster) {
        free_percpu(p->percpu_cluster);
        p->percpu_cluster = nullptr;
    }
    vfree(swap_map);
    vfree(cluster_info);
    swap_cgroup_swapoff(p->type);

    inode = swap_file->f_mapping->host;
    // Undoes claim_swapfile: the device gets its block size back and is closed, and a file loses
    // the mark that kept it from a second swapon.
    if (S_ISBLK(inode->i_mode)) {
        struct block_device *bdev = I_BDEV(inode);
        set_blocksize(bdev, (int)p->old_block_size);
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    } else {
        mutex_lock(&inode->i_mutex);
        inode->i_flags &= ~S_SWAPFILE;
        mutex_unlock(&inode->i_mutex);
    }
    filp_close(swap_file, nullptr);

    // Only now may swapon reuse the descriptor.
    spin_lock(&swap_lock);
    // alloc_swap_info looks for a descriptor without SWP_USED, so the flag stays on until the
    // file, the device and the map are all dealt with.
    p->flags = 0;
    p->bdev = nullptr;
    p->inuse_pages = 0;
    spin_unlock(&swap_lock);

    err = 0;
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);

out_dput:
    // victim is this call's own open of the path, used just to find the area by its mapping. The
    // file that swapon opened was closed separately.
    filp_close(victim, nullptr);
out:
    putname(pathname);
    return err;
}

} // extern "C"

// ---- /proc/swaps ------------------------------------------------------------------------

extern "C" {

// The file is always readable. POLLERR and POLLPRI are added once after each change of the areas,
// since the number seen is stored in the reader's seq_file.
static unsigned int swaps_poll(struct file *file, poll_table *wait)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    poll_wait(file, &proc_poll_wait, wait);
    if (seq->poll_event != atomic_read(&proc_poll_event)) {
        seq->poll_event = atomic_read(&proc_poll_event);
        return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
    return POLLIN | POLLRDNORM;
}


static void *swap_start(struct seq_file *swap, loff_t *pos)
{
    // Released in swap_stop, which seq_file calls even when this function returns null. The lock
    // must therefore be taken on every path.
    mutex_lock(&swapon_mutex);
    loff_t l = *pos;
    // Position 0 is the header row and position n the nth active area. With types 0 and 2 active,
    // position 2 gives type 2.
    if (!l)
        return SEQ_START_TOKEN;
    for (int type = 0; type < nr_swapfiles; type++) {
        smp_rmb();
        struct swap_info_struct *si = swap_info[type];
        // Skips descriptors that are free or only half set up. Without a map an area is not active
        // yet, or no longer.
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        if (!--l)
            return si;
    }
    return nullptr;
}


static void *swap_next(struct seq_file *swap, void *v, loff_t *pos)
{
    // Goes on from the type of the last area shown, or from 0 after the header. The position moves
    // only when another area is found.
    int type = (v == SEQ_START_TOKEN) ? 0 : ((struct swap_info_struct *)v)->type + 1;
    for (; type < nr_swapfiles; type++) {
        smp_rmb();
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        ++*pos;
        return si;
    }
    return nullptr;
}


static void swap_stop(struct seq_file *swap, void *v)
{
    mutex_unlock(&swapon_mutex);
}


static int swap_show(struct seq_file *swap, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
        return 0;
    }
    struct swap_info_struct *si = (struct swap_info_struct *)v;
    struct file *file = si->swap_file;
    // The length of the printed path is taken from the growth of the buffer, because seq_path
    // escapes blanks, tabs, newlines and backslashes and so may print more than the plain name.
    size_t before = swap->count;
    seq_path(swap, &file->f_path, " \t\n\\");
    int len = (int)(swap->count - before);
    // Fills the name up to 40 columns: a path of 9 characters is followed by 31 blanks, and one of
    // 40 or more by a single blank. Sizes are in KiB, so 1000 pages of 4 KiB show as 4000.
    seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t",
               si->pages << (PAGE_SHIFT - 10), si->inuse_pages << (PAGE_SHIFT - 10),
               si->prio);
    return 0;
}

} // extern "C"

namespace {

const struct seq_operations swaps_op = {
    .start = swap_start,
    .stop = swap_stop,
    .next = swap_next,
    .show = swap_show,
};

} // namespace

extern "C" {

static int swaps_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &swaps_op);
    if (ret)
        return ret;
    struct seq_file *seq = (struct seq_file *)file->private_data;
    // Starts from the current number, so a reader is told only of changes that come after it
    // opened the file.
    seq->poll_event = atomic_read(&proc_poll_event);
    return 0;
}

} // extern "C"

namespace {

const struct file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = seq_release,
};

} // namespace

extern "C" int __init procswaps_init(void)
{
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}
__initcall(procswaps_init);
