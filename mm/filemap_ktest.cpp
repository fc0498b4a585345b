// In-kernel tests of the page cache: lookup and insertion (also racing on
// several CPUs), the page lock and its waiters, truncation, invalidation,
// latched write errors and the readahead window.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/swap.h>
#include <tovra/highmem.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/delay.h>
#include <tovra/ktest_threads.h>

namespace {

// A file without a file system: an inode holding its own mapping, whose
// readpage fills each page with its index.
struct test_file {
    // Embedded, not pointed to, so that test_readpage can get from mapping->host back to the
    // test_file with container_of.
    struct inode inode;
    struct backing_dev_info bdi;
    atomic_t reads;
    bool fail_reads;
};

// Completes the read before it returns, so tests can check reads and page contents at once. A
// failed read also returns 0 and shows only in the page flags.
int test_readpage(struct file *file, struct page *page)
{
    (void)file;
    struct test_file *tf = container_of(page->mapping->host, struct test_file, inode);
    atomic_inc(&tf->reads);
    if (!tf->fail_reads) {
        void *p = kmap_atomic(page);
        // One byte value per page tells the pages apart: index 2 is filled with 2, and index 258
        // would be as well.
        memset(p, (int)(page->index & 0xff), PAGE_SIZE);
        kunmap_atomic(p);
        SetPageUptodate(page);
    } else {
        SetPageError(page);
    }
    // Unlocking marks the end of the read, good or bad; whoever waits for the page sleeps on this
    // lock.
    unlock_page(page);
    return 0;
}

// Pages that left the cache inside a batch of uncharges, and outside one.
atomic_t freed_batched, freed_unbatched;

void test_freepage(struct page *page)
{
    (void)page;
    // do_batch belongs to the current task, so this tells whether the task removing the page had a
    // batch open at that moment.
    atomic_inc(current->memcg_batch.do_batch ? &freed_batched : &freed_unbatched);
}

// There is no launder_page here, and the strict invalidation test relies on that to get -EBUSY for
// a dirty page.
const struct address_space_operations test_aops = {
    .readpage = test_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .freepage = test_freepage,
};

// Builds by hand the inode and mapping state that the page cache touches; kzalloc leaves the rest
// zero. Returns nullptr when out of memory.
struct test_file *test_file_new(loff_t size)
{
    auto *tf = (struct test_file *)kzalloc(sizeof(struct test_file), GFP_KERNEL);
    if (!tf)
        return nullptr;
    struct address_space *m = &tf->inode.i_data;
    // Nodes are allocated while tree_lock, a spinlock, is held, so the allocation must not sleep.
    INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
    spin_lock_init(&m->tree_lock);
    mutex_init(&m->i_mmap_mutex);
    INIT_LIST_HEAD(&m->i_mmap_nonlinear);
    INIT_LIST_HEAD(&m->private_list);
    spin_lock_init(&m->private_lock);
    m->host = &tf->inode;
    m->a_ops = &test_aops;
    mapping_set_gfp_mask(m, GFP_HIGHUSER);
    // The upper limit of a readahead window; the window sizes expected by the readahead test stop
    // growing at this value.
    tf->bdi.ra_pages = 32;
    tf->bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
    m->backing_dev_info = &tf->bdi;
    tf->inode.i_mapping = m;
    tf->inode.i_mode = S_IFREG | 0644;
    tf->inode.i_blkbits = PAGE_SHIFT;
    seqcount_init(&tf->inode.i_size_seqcount);
    tf->inode.i_size = size;
    return tf;
}

void test_file_free(struct test_file *tf)
{
    // The pages must go before the memory does, since each points to the mapping inside tf. This
    // leaves a page at the very last index alone, so a test that adds one has to remove it first.
    truncate_inode_pages(&tf->inode.i_data, 0);
    kfree(tf);
}

struct address_space *map_of(struct test_file *tf)
{
    return &tf->inode.i_data;
}

// A new page in the cache at index, filled with fill, locked or not.
struct page *add_page(struct test_file *tf, pgoff_t index, int fill, bool keep_locked)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    // On success the page comes back locked and the cache holds a reference of its own; on failure
    // the allocation's reference is the only one to drop.
    if (add_to_page_cache_lru(page, map_of(tf), index, GFP_KERNEL)) {
        put_page(page);
        return nullptr;
    }
    void *p = kmap_atomic(page);
    memset(p, fill, PAGE_SIZE);
    kunmap_atomic(p);
    SetPageUptodate(page);
    if (!keep_locked)
        unlock_page(page);
    // The caller owns one reference besides the cache's and must put it. It also keeps the struct
    // page readable after the page has left the cache.
    return page;
}

// Checks the bytes from from up to but not including to. A mismatch leaves the loop rather than
// the function, because the atomic mapping still has to be undone.
bool page_filled(struct page *page, unsigned from, unsigned to, int c)
{
    const unsigned char *p = (const unsigned char *)kmap_atomic(page);
    bool ok = true;
    for (unsigned i = from; i < to; i++)
        if (p[i] != (unsigned char)c) {
            ok = false;
            break;
        }
    kunmap_atomic((void *)p);
    return ok;
}

} // namespace

KTEST(pagecache, insert_lookup_delete_and_duplicate)
{
    struct test_file *tf = test_file_new(8 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct page *page = add_page(tf, 3, 0x33, true);
    KASSERT(page);
    KEXPECT(PageLocked(page));
    KEXPECT_EQ(m->nrpages, 1UL);
    KEXPECT_EQ(page->mapping, m);
    KEXPECT_EQ(page->index, 3UL);

    // The same index twice: -EEXIST, and the loser's page is untouched.
    struct page *other = alloc_page(GFP_KERNEL);
    KASSERT(other);
    KEXPECT_EQ(add_to_page_cache_lru(other, m, 3, GFP_KERNEL), -EEXIST);
    KEXPECT(!PageLocked(other));
    KEXPECT_EQ(other->mapping, nullptr);
    KEXPECT_EQ(page_count(other), 1);
    put_page(other);
    unlock_page(page);

    struct page *found = find_get_page(m, 3);
    KEXPECT_EQ(found, page);
    // A miss returns nullptr and takes no reference, so there is nothing to put.
    KEXPECT_EQ(find_get_page(m, 4), nullptr);
    if (found)
        put_page(found);

    struct page *pages[4];
    // Room for no pages: the call must return 0 and leave the array alone.
    KEXPECT_EQ(find_get_pages(m, 0, 0, pages), 0U);
    KEXPECT_EQ(find_get_pages(m, 0, 4, pages), 1U);
    // The batch lookup takes a reference on each page it returns, here one.
    put_page(pages[0]);

    // Removal from the cache requires the page lock.
    lock_page(page);
    delete_from_page_cache(page);
    unlock_page(page);
    KEXPECT_EQ(page->mapping, nullptr);
    KEXPECT_EQ(page->index, 3UL);       // kept: truncation relies on it
    KEXPECT_EQ(m->nrpages, 0UL);
    KEXPECT_EQ(find_get_page(m, 3), nullptr);
    put_page(page);
    test_file_free(tf);
}

KTEST(pagecache, replacement_takes_the_slot_without_the_old_tags)
{
    struct test_file *tf = test_file_new(8 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct page *old_page = add_page(tf, 2, 0x22, true);
    struct page *new_page = alloc_page(GFP_KERNEL);
    KASSERT(old_page && new_page);
    {
        // Nothing in this test would tag the slot by itself, so the tags are set directly, under
        // the lock that guards the tree.
        spin_guard g(&m->tree_lock);
        radix_tree_tag_set(&m->page_tree, 2, PAGECACHE_TAG_DIRTY);
        radix_tree_tag_set(&m->page_tree, 2, PAGECACHE_TAG_WRITEBACK);
    }
    // The replacement has to be locked before others can find it. The non-atomic form will do,
    // because nobody else knows the page yet.
    __SetPageLocked(new_page);
    KEXPECT_EQ(replace_page_cache_page(old_page, new_page, GFP_KERNEL), 0);
    KEXPECT_EQ(old_page->mapping, nullptr);
    KEXPECT_EQ(new_page->mapping, m);
    KEXPECT_EQ(new_page->index, 2UL);
    KEXPECT_EQ(m->nrpages, 1UL);
    KEXPECT(!radix_tree_tag_get(&m->page_tree, 2, PAGECACHE_TAG_DIRTY));
    KEXPECT(!radix_tree_tag_get(&m->page_tree, 2, PAGECACHE_TAG_WRITEBACK));
    // The mapping as a whole must not look dirty either, or a search by tag would look for a page
    // that is not there.
    KEXPECT(!mapping_tagged(m, PAGECACHE_TAG_DIRTY));
    struct page *found = find_get_page(m, 2);
    KEXPECT_EQ(found, new_page);
    if (found)
        put_page(found);
    // Replacement took old_page out of the cache but left the test's lock and reference on it.
    unlock_page(old_page);
    put_page(old_page);
    delete_from_page_cache(new_page);
    unlock_page(new_page);
    put_page(new_page);
    test_file_free(tf);
}

KTEST(pagecache, exceptional_entries_come_back_unlocked_and_are_skipped)
{
    struct test_file *tf = test_file_new(8 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    // A tagged value in place of a page pointer. The shift keeps the number clear of the low bits
    // that mark the entry as exceptional.
    void *swap = (void *)(uintptr_t)((0x1234UL << RADIX_TREE_EXCEPTIONAL_SHIFT) |
                                     RADIX_TREE_EXCEPTIONAL_ENTRY);
    {
        spin_guard g(&m->tree_lock);
        KEXPECT_EQ(radix_tree_insert(&m->page_tree, 1, swap), 0);
    }
    struct page *page = add_page(tf, 2, 0, false);
    KASSERT(page);
    // Both lookups hand the entry back as it is, with no lock or reference taken, so it must be
    // neither unlocked nor put.
    KEXPECT_EQ(find_get_page(m, 1), swap);
    KEXPECT_EQ(find_lock_page(m, 1), swap);
    struct page *pages[4] = {};
    // The batch lookup passes over the entry at 1 and returns just the page at 2.
    KEXPECT_EQ(find_get_pages(m, 0, 4, pages), 1U);
    KEXPECT_EQ(pages[0], page);
    put_page(pages[0]);
    // A contiguous walk stops at it.
    KEXPECT_EQ(find_get_pages_contig(m, 1, 4, pages), 0U);
    {
        spin_guard g(&m->tree_lock);
        radix_tree_delete(&m->page_tree, 1);
    }
    // With the entry out of the way, the same walk started at 2 finds the page, so it was the
    // entry that stopped it.
    KEXPECT_EQ(find_get_pages_contig(m, 2, 4, pages), 1U);
    put_page(pages[0]);
    put_page(page);
    test_file_free(tf);
}

namespace {

constexpr int race_threads = 4;
constexpr pgoff_t race_pages = 97;  // prime: every walk order covers all

// Each thread writes only its own row of got, so the array needs no lock. Every non-null entry
// holds a reference that the test puts.
struct race_arg {
    struct test_file *tf;
    struct page *got[race_threads][race_pages];
    atomic_t ready;
    atomic_t done;
    struct completion finished;
};

int race_thread(void *data)
{
    auto *a = (struct race_arg *)data;
    // One counter gives each thread a distinct number from 0 to 3 and then serves as the starting
    // gate: nobody begins before all four have arrived.
    int me = atomic_add_return(1, &a->ready) - 1;
    while (atomic_read(&a->ready) < race_threads)
        cpu_relax();
    // Every thread walks the indices in its own order.
    for (pgoff_t i = 0; i < race_pages; i++) {
        // The strides are 1, 3, 5 and 7, none a multiple of 97, so each walk meets every index
        // once. Thread 2 starts at 14, goes on to 19, and at i = 17 wraps from 99 to 2.
        pgoff_t idx = (i * (2 * (pgoff_t)me + 1) + (pgoff_t)me * 7) % race_pages;
        struct page *page = find_or_create_page(map_of(a->tf), idx, GFP_KERNEL);
        a->got[me][idx] = page;
        // Only the lock is released; the reference stays in got so that the page cannot be freed
        // and reused before the comparison.
        if (page)
            unlock_page(page);
    }
    // Counted after the thread's whole row is filled, so the last one to arrive knows that all
    // rows are complete.
    if (atomic_add_return(1, &a->done) == race_threads)
        complete(&a->finished);
    return 0;
}

} // namespace

KTEST(pagecache, racing_inserters_share_one_page_per_index)
{
    auto *a = (struct race_arg *)kzalloc(sizeof(struct race_arg), GFP_KERNEL);
    KASSERT(a);
    a->tf = test_file_new(race_pages * PAGE_SIZE);
    KASSERT(a->tf);
    init_completion(&a->finished);
    for (int t = 0; t < race_threads; t++) {
        struct task_struct *k = kthread_create(race_thread, a, "pcrace/%d", t);
        KASSERT(!IS_ERR(k));
        // Spreads the threads over the CPUs; with two CPUs, threads 0 and 2 share the first.
        kthread_bind(k, (unsigned)t % num_online_cpus());
        wake_up_process(k);
    }
    wait_for_completion(&a->finished);
    struct address_space *m = map_of(a->tf);
    // The threads made 4 * 97 = 388 calls, yet one page per index may remain.
    KEXPECT_EQ(m->nrpages, race_pages);
    for (pgoff_t idx = 0; idx < race_pages; idx++) {
        struct page *cached = find_get_page(m, idx);
        KEXPECT(cached != nullptr, "index %lu", idx);
        for (int t = 0; t < race_threads; t++) {
            // All four threads must have got the very page that is cached, whichever of them
            // inserted it.
            KEXPECT_EQ(a->got[t][idx], cached, "thread %d index %lu", t, idx);
            if (a->got[t][idx])
                put_page(a->got[t][idx]);
        }
        if (cached) {
            // The cache's reference and this lookup's only.
            KEXPECT(page_count(cached) >= 2);
            put_page(cached);
        }
    }
    test_file_free(a->tf);
    kfree(a);
}

namespace {

struct lock_arg {
    struct page *page;
    atomic_t inside;            // holders at once: must stay at most 1
    atomic_t max_inside;
    atomic_t acquired;
    atomic_t started;
    int rounds;
};

int lock_thread(void *data)
{
    auto *a = (struct lock_arg *)data;
    atomic_inc(&a->started);
    for (int i = 0; i < a->rounds; i++) {
        lock_page(a->page);
        // Raised and lowered only under the page lock, so a sole holder reads 1 and a result of 2
        // means that two threads held it at once.
        int n = atomic_add_return(1, &a->inside);
        if (n > atomic_read(&a->max_inside))
            atomic_set(&a->max_inside, n);
        // Holds the lock a little longer, which gives a second holder time to show up if exclusion
        // fails.
        udelay(5);
        atomic_dec(&a->inside);
        atomic_inc(&a->acquired);
        unlock_page(a->page);
    }
    // The thread has to exist until kthread_stop is called on it, so it waits here instead of
    // returning.
    locking_ktest::wait_for_stop();
    return 0;
}

} // namespace

KTEST(pagecache, page_lock_excludes_and_wakes_every_waiter)
{
    struct test_file *tf = test_file_new(PAGE_SIZE);
    KASSERT(tf);
    struct page *page = add_page(tf, 0, 0, true);     // held by this test
    KASSERT(page);
    // Lives on the test's stack, so the threads must be stopped before the test returns.
    struct lock_arg a = {};
    a.page = page;
    // With four threads this makes 800 acquisitions.
    a.rounds = 200;
    struct task_struct *t[4];
    for (int i = 0; i < 4; i++) {
        t[i] = kthread_create(lock_thread, &a, "pclock/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned)i % num_online_cpus());
        wake_up_process(t[i]);
    }
    while (atomic_read(&a.started) < 4)
        msleep(1);
    // started is raised before lock_page, so a thread counted there may not be asleep yet; this
    // gives all four time to queue up.
    msleep(10);
    // Nobody got in while the test held the lock.
    KEXPECT_EQ(atomic_read(&a.acquired), 0);
    unlock_page(page);
    while (atomic_read(&a.acquired) < 4 * a.rounds)
        msleep(1);
    // Exactly 1: the lock was taken, and never by two threads together.
    KEXPECT_EQ(atomic_read(&a.max_inside), 1);
    KEXPECT(!PageLocked(page));
    for (int i = 0; i < 4; i++)
        kthread_stop(t[i]);
    put_page(page);
    test_file_free(tf);
}

namespace {

// waiting goes from 0 to 1 just before the lookup and to 2 after it, when result may be read.
struct trunc_arg {
    struct test_file *tf;
    struct page *page;
    struct page *result;
    atomic_t waiting;
};

int find_lock_thread(void *data)
{
    auto *a = (struct trunc_arg *)data;
    atomic_set(&a->waiting, 1);
    a->result = find_lock_page(map_of(a->tf), a->page->index);
    if (a->result)
        unlock_page(a->result);
    atomic_set(&a->waiting, 2);
    locking_ktest::wait_for_stop();
    return 0;
}

} // namespace

KTEST(pagecache, page_truncated_while_waiting_for_its_lock_is_not_returned)
{
    struct test_file *tf = test_file_new(4 * PAGE_SIZE);
    KASSERT(tf);
    struct trunc_arg a = {};
    a.tf = tf;
    a.page = add_page(tf, 1, 0x11, true);
    KASSERT(a.page);
    struct task_struct *t = kthread_run(find_lock_thread, &a, "pcfindlock");
    KASSERT(!IS_ERR(t));
    while (atomic_read(&a.waiting) == 0)
        msleep(1);
    // The thread must have found the page and be asleep on its lock before the page goes.
    // Otherwise the lookup would simply miss, and nullptr would prove nothing.
    msleep(10);
    KEXPECT_EQ(atomic_read(&a.waiting), 1);     // asleep on the lock
    // Removed while the test holds the lock. The woken thread then owns the lock of a page with no
    // mapping, has to notice that and look again, and finds index 1 empty.
    delete_from_page_cache(a.page);
    unlock_page(a.page);
    while (atomic_read(&a.waiting) != 2)
        msleep(1);
    KEXPECT_EQ(a.result, nullptr);
    kthread_stop(t);
    put_page(a.page);
    test_file_free(tf);
}

KTEST(pagecache, lock_or_retry_nowait_keeps_mmap_sem)
{
    struct test_file *tf = test_file_new(PAGE_SIZE);
    KASSERT(tf);
    struct page *page = add_page(tf, 0, 0, true);
    KASSERT(page);
    // A kernel thread has no mm of its own; init_mm then supplies the semaphore.
    struct mm_struct *mm = current->mm ? current->mm : &init_mm;
    down_read(&mm->mmap_sem);
    // The page is already locked by this test, so the attempt has to fail. With the nowait flag it
    // returns 0 without dropping mmap_sem, and the release stays with the caller.
    KEXPECT_EQ(lock_page_or_retry(page, mm, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT),
               0);
    // Still held: a writer cannot get in.
    KEXPECT(!down_write_trylock(&mm->mmap_sem));
    up_read(&mm->mmap_sem);
    unlock_page(page);
    put_page(page);
    test_file_free(tf);
}

KTEST(pagecache, truncation_zeroes_the_partial_page_and_drops_the_rest)
{
    struct test_file *tf = test_file_new(4 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct page *p[4];
    for (pgoff_t i = 0; i < 4; i++) {
        p[i] = add_page(tf, i, 0xaa, false);
        KASSERT(p[i]);
    }
    // A hole inside one page only zeroes that part.
    truncate_inode_pages_range(m, PAGE_SIZE + 100, PAGE_SIZE + 199);
    KEXPECT_EQ(m->nrpages, 4UL);
    KEXPECT(page_filled(p[1], 0, 100, 0xaa));
    // The end offset of the range is inclusive while page_filled stops before its end: bytes 100
    // to 199 are zero and byte 200 has to survive.
    KEXPECT(page_filled(p[1], 100, 200, 0));
    KEXPECT(page_filled(p[1], 200, PAGE_SIZE, 0xaa));

    // To a size inside page 1: the rest of page 1 zeroed, pages 2 and 3 gone.
    truncate_inode_pages(m, PAGE_SIZE + 300);
    KEXPECT_EQ(m->nrpages, 2UL);
    // The bytes from 200 to 299 lie below the new size and must keep their old contents.
    KEXPECT(page_filled(p[1], 200, 300, 0xaa));
    KEXPECT(page_filled(p[1], 300, PAGE_SIZE, 0));
    KEXPECT(page_filled(p[0], 0, PAGE_SIZE, 0xaa));
    // The struct is still valid to read here because the test kept its own reference to every
    // page.
    KEXPECT_EQ(p[2]->mapping, nullptr);
    KEXPECT_EQ(p[3]->mapping, nullptr);
    KEXPECT_EQ(p[1]->mapping, m);
    for (int i = 0; i < 4; i++)
        put_page(p[i]);
    test_file_free(tf);
}

namespace {

struct wb_arg {
    struct page *page;
};

int end_writeback_later(void *data)
{
    auto *a = (struct wb_arg *)data;
    // Leaves the truncation time to reach the page while writeback is still running.
    msleep(20);
    end_page_writeback(a->page);
    locking_ktest::wait_for_stop();
    return 0;
}

} // namespace

KTEST(pagecache, truncation_waits_for_writeback_in_its_second_pass)
{
    struct test_file *tf = test_file_new(2 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct page *page = add_page(tf, 1, 0x55, true);
    KASSERT(page);
    // Started under the page lock; 0 means that the page was not under writeback before.
    KEXPECT_EQ(test_set_page_writeback(page), 0);
    // From here only the writeback flag can hold up the truncation.
    unlock_page(page);
    struct wb_arg a = {page};
    struct task_struct *t = kthread_run(end_writeback_later, &a, "pcwb");
    KASSERT(!IS_ERR(t));
    // Must not return before the thread has ended the writeback, which the next check shows.
    truncate_inode_pages(m, 0);
    KEXPECT(!PageWriteback(page));
    KEXPECT_EQ(page->mapping, nullptr);
    KEXPECT_EQ(m->nrpages, 0UL);
    kthread_stop(t);
    put_page(page);
    test_file_free(tf);
}

namespace {

// Ends the page's writeback once somebody waits for it (10 s at most, a
// hang guard).
int end_writeback_when_waited(void *data)
{
    auto *a = (struct wb_arg *)data;
    wait_queue_head_t *q = page_waitqueue(a->page);
    // Waiting for a sleeper, rather than for a fixed time, makes sure that the truncation has
    // already collected its batch and stopped at this page.
    for (int i = 0; i < 10000 && !waitqueue_active(q); i++)
        msleep(1);
    // Reached after a timeout as well, so the truncation cannot hang on this page.
    end_page_writeback(a->page);
    locking_ktest::wait_for_stop();
    return 0;
}

} // namespace

KTEST(pagecache, truncation_never_steps_past_the_last_index)
{
    // After a page at the last index, a scan that stepped on would start
    // again at index 0, below the range, and never end.
    struct test_file *tf = test_file_new(8 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    // Index 0 lies below the range, 1 inside it, 5 and 6 after it, and ~0UL is the last index
    // there is.
    const pgoff_t idx[] = {0, 1, 5, 6, ~0UL};
    struct page *p[5];
    for (int i = 0; i < 5; i++) {
        // Only page 1 stays locked, for the start of its writeback below.
        p[i] = add_page(tf, idx[i], 0xaa, i == 1);
        KASSERT(p[i]);
    }
    // Under writeback, page 1 is left by the first pass; the second finds
    // it in one batch with the pages after the range.
    KEXPECT_EQ(test_set_page_writeback(p[1]), 0);
    unlock_page(p[1]);
    struct wb_arg a = {p[1]};
    struct task_struct *t = kthread_run(end_writeback_when_waited, &a, "pcwb");
    KASSERT(!IS_ERR(t));
    // Bytes PAGE_SIZE to 4 * PAGE_SIZE - 1 are the pages 1 to 3, of which only page 1 is cached,
    // so four of the five pages must stay.
    truncate_inode_pages_range(m, PAGE_SIZE, 4 * PAGE_SIZE - 1);
    kthread_stop(t);
    KEXPECT_EQ(p[1]->mapping, nullptr);
    KEXPECT_EQ(p[0]->mapping, m, "a page below the range went");
    KEXPECT(page_filled(p[0], 0, PAGE_SIZE, 0xaa));
    KEXPECT_EQ(m->nrpages, 4UL);

    // To the end of the file: the exclusive end leaves the last index, and
    // the first pass ends there.
    truncate_inode_pages(m, 0);
    KEXPECT_EQ(m->nrpages, 1UL);
    KEXPECT_EQ(p[4]->mapping, m);
    // Truncation does not reach this index, so the page is taken out by hand before the mapping is
    // freed.
    lock_page(p[4]);
    delete_from_page_cache(p[4]);
    unlock_page(p[4]);
    for (int i = 0; i < 5; i++)
        put_page(p[i]);
    test_file_free(tf);
}

KTEST(pagecache, removal_passes_group_their_uncharges)
{
    // Both ways of emptying a mapping go through the same checks; the lambda for truncation adds a
    // 0 because truncate_inode_pages returns nothing.
    struct {
        const char *name;
        int (*remove)(struct address_space *m);
    } cases[] = {
        {"truncation", [](struct address_space *m) { truncate_inode_pages(m, 0); return 0; }},
        {"strict invalidation", [](struct address_space *m) { return invalidate_inode_pages2(m); }},
    };
    for (auto &c : cases) {
        struct test_file *tf = test_file_new(4 * PAGE_SIZE);
        KASSERT(tf);
        for (pgoff_t i = 0; i < 3; i++) {
            struct page *page = add_page(tf, i, 0, false);
            KASSERT(page);
            put_page(page);
        }
        // The counters are shared by all test files, so each case clears what earlier removals
        // left in them.
        atomic_set(&freed_batched, 0);
        atomic_set(&freed_unbatched, 0);
        KEXPECT_EQ(c.remove(map_of(tf)), 0, "%s", c.name);
        KEXPECT_EQ(map_of(tf)->nrpages, 0UL, "%s", c.name);
        // All three pages must leave while the batch is open, and none outside it.
        KEXPECT_EQ(atomic_read(&freed_batched), 3, "%s", c.name);
        KEXPECT_EQ(atomic_read(&freed_unbatched), 0, "%s", c.name);
        // The batch has to be closed again, or later removals by this task would count as batched
        // too.
        KEXPECT_EQ(current->memcg_batch.do_batch, 0, "%s", c.name);
        test_file_free(tf);
    }
}

KTEST(pagecache, best_effort_invalidation_leaves_busy_pages)
{
    struct test_file *tf = test_file_new(8 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct page *p[5];
    for (pgoff_t i = 0; i < 5; i++) {
        p[i] = add_page(tf, i, 0, false);
        KASSERT(p[i]);
    }
    // Freshly added pages can sit in per-CPU batches that hold a reference of their own, which
    // would make a clean page look busy.
    lru_add_drain_all();
    set_page_dirty(p[1]);
    // The test itself holds this lock, so the best-effort form must skip the page; waiting for it
    // would never end.
    lock_page(p[2]);
    KEXPECT_EQ(test_set_page_writeback(p[3]), 0);
    // Only the clean, idle pages 0 and 4 go (the test's own references do
    // not count against them: they are dropped first).
    put_page(p[0]);
    put_page(p[4]);
    KEXPECT_EQ(invalidate_mapping_pages(m, 0, 7), 2UL);
    KEXPECT_EQ(m->nrpages, 3UL);
    // An end before the start is an empty range and removes nothing.
    KEXPECT_EQ(invalidate_mapping_pages(m, 5, 4), 0UL);
    // The strict form reports the dirty page of a mapping without launder.
    unlock_page(p[2]);
    // The strict form waits for page locks and writeback, so both are released first.
    end_page_writeback(p[3]);
    // Page 1 makes the call fail, but the walk goes on: pages 2 and 3 are gone afterwards.
    KEXPECT_EQ(invalidate_inode_pages2_range(m, 0, 7), -EBUSY);
    KEXPECT_EQ(p[1]->mapping, m);
    KEXPECT_EQ(p[2]->mapping, nullptr);
    KEXPECT_EQ(p[3]->mapping, nullptr);
    // Pages 0 and 4 gave up the test's references above, so their pointers must not be used again.
    for (int i = 1; i <= 3; i++)
        put_page(p[i]);
    test_file_free(tf);
}

KTEST(pagecache, latched_write_errors_are_reported_once)
{
    struct test_file *tf = test_file_new(PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    mapping_set_error(m, -EIO);
    // The first wait fetches the error and clears it, so the second one reports 0.
    KEXPECT_EQ(filemap_fdatawait(m), -EIO);
    KEXPECT_EQ(filemap_fdatawait(m), 0);

    // Both latched: -EIO wins and both go.
    mapping_set_error(m, -ENOSPC);
    mapping_set_error(m, -EIO);
    KEXPECT_EQ(filemap_check_errors(m), -EIO);
    KEXPECT_EQ(filemap_check_errors(m), 0);

    // A range with end before start reports only the latched error.
    mapping_set_error(m, -ENOSPC);
    // 50 lies before 100, so no page is waited for.
    KEXPECT_EQ(filemap_fdatawait_range(m, 100, 50), -ENOSPC);

    // No pages: write-and-wait still reports.
    mapping_set_error(m, -EIO);
    KEXPECT_EQ(filemap_write_and_wait(m), -EIO);

    // Size 0: nothing looked at, the error stays latched.
    i_size_write(&tf->inode, 0);
    mapping_set_error(m, -EIO);
    KEXPECT_EQ(filemap_fdatawait(m), 0);
    // Proves that the early return did not consume the error, and clears it.
    KEXPECT_EQ(filemap_check_errors(m), -EIO);
    test_file_free(tf);
}

KTEST(pagecache, sequential_readahead_windows_grow_from_the_marker)
{
    struct test_file *tf = test_file_new(256 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct file_ra_state ra = {};
    file_ra_state_init(&ra, m);
    KEXPECT_EQ(ra.ra_pages, 32U);
    KEXPECT_EQ(ra.prev_pos, -1);

    // First read of one page at 0: a window of 4 with the marker on page 1.
    page_cache_sync_readahead(m, &ra, nullptr, 0, 1);
    // The window is pages 0 to 3, and the marker sits at 0 + 4 - 3 = 1. test_readpage finishes at
    // once, so the four reads can be counted right away.
    KEXPECT_EQ(ra.start, 0UL);
    KEXPECT_EQ(ra.size, 4U);
    KEXPECT_EQ(ra.async_size, 3U);
    KEXPECT_EQ(atomic_read(&tf->reads), 4);
    KEXPECT_EQ(m->nrpages, 4UL);

    // Reaching each marker pushes the next window: 8, 16, 32, 32.
    unsigned int expect[] = {8, 16, 32, 32};
    for (unsigned int want : expect) {
        // The markers come out as 1, 4, 12 and 28 and the next windows start at 4, 12, 28 and 60.
        // Sizes double until they meet the limit of 32 pages.
        pgoff_t marker = ra.start + ra.size - ra.async_size;
        pgoff_t next_start = ra.start + ra.size;
        struct page *page = find_get_page(m, marker);
        KASSERT(page, "marker %lu", marker);
        KEXPECT(PageReadahead(page), "marker %lu", marker);
        page_cache_async_readahead(m, &ra, nullptr, page, marker, 1);
        // Cleared by the push, so that another hit on this page does not start a second one.
        KEXPECT(!PageReadahead(page));
        put_page(page);
        KEXPECT_EQ(ra.start, next_start);
        KEXPECT_EQ(ra.size, want);
        // An async_size equal to the size puts the marker on the window's first page, so reading
        // ahead resumes as soon as the reader enters it.
        KEXPECT_EQ(ra.async_size, want);
    }
    KEXPECT_EQ(m->nrpages, (unsigned long)(4 + 8 + 16 + 32 + 32));

    // A random single page far away with no cached neighbours: exactly it.
    struct file_ra_state before = ra;
    int reads = atomic_read(&tf->reads);
    // Places the last read in page 0, so that page 200 does not look like the next step of a
    // sequence.
    ra.prev_pos = 0;
    page_cache_sync_readahead(m, &ra, nullptr, 200, 1);
    KEXPECT_EQ(atomic_read(&tf->reads), reads + 1);
    // The stray read must leave the window alone, so that the sequential reader can carry on from
    // it.
    KEXPECT_EQ(ra.start, before.start);
    KEXPECT_EQ(ra.size, before.size);
    test_file_free(tf);
}

KTEST(pagecache, readahead_stops_at_the_end_of_the_file)
{
    struct test_file *tf = test_file_new(3 * PAGE_SIZE + 10);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    // The file covers 3 pages and 10 bytes, so its last page is index 3: of the 32 pages asked
    // for, 4 are read.
    KEXPECT_EQ(__do_page_cache_readahead(m, nullptr, 0, 32, 0), 4);
    KEXPECT_EQ(__do_page_cache_readahead(m, nullptr, 0, 32, 0), 0);  // all cached
    i_size_write(&tf->inode, 0);
    // An empty file has no last page, so nothing may be read, whatever the start index.
    KEXPECT_EQ(__do_page_cache_readahead(m, nullptr, 8, 4, 0), 0);
    test_file_free(tf);
}

KTEST(pagecache, read_cache_page_reports_a_failed_read)
{
    struct test_file *tf = test_file_new(4 * PAGE_SIZE);
    KASSERT(tf);
    struct address_space *m = map_of(tf);
    struct page *page = read_cache_page_gfp(m, 2, GFP_KERNEL);
    KASSERT(!IS_ERR(page));
    KEXPECT(PageUptodate(page));
    KEXPECT(page_filled(page, 0, PAGE_SIZE, 2));
    put_page(page);
    // Page 3 is not cached yet, so the next call has to go through test_readpage and meets the
    // failure.
    tf->fail_reads = true;
    page = read_cache_page_gfp(m, 3, GFP_KERNEL);
    // test_readpage itself returned 0, so the error has to come from the page not being up to date
    // after the read. An error pointer carries no reference to put.
    KEXPECT_EQ(PTR_ERR(page), -EIO);
    test_file_free(tf);
}
