// Persistent mappings of high pages: a window of LAST_PKMAP page-table
// slots with a use count each, unmapped lazily when the slot search wraps,
// and the hash that tells which kernel address a page has right now.
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/mm.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>

// Everything here keeps C linkage: these names show in symbol tables and traces.
extern "C" {

// Slot counts: 0 free and unmapped, 1 mapped but idle (flushed at the next
// wrap), n > 1 mapped with n - 1 users.
int pkmap_count[LAST_PKMAP];
unsigned int last_pkmap_nr;
// Guards pkmap_count, last_pkmap_nr and the window's page-table entries.
// Taken before a hash bucket's lock.
DEFINE_SPINLOCK(kmap_lock);
// Mappers waiting for an idle slot.
DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

static_assert((LAST_PKMAP & LAST_PKMAP_MASK) == 0, "the slot search wraps with a mask");

// ---------------------------------------------------------------------------
// Page address hash

#define PA_HASH_ORDER 7

struct page_address_map {
    struct page *page;
    void *virtual_addr;
    struct list_head list;      // in the page's bucket while the slot is mapped
};

// Entry i describes slot i.
struct page_address_map page_address_maps[LAST_PKMAP];

struct page_address_slot {
    struct list_head lh;        // page_address_maps of pages hashing here
    spinlock_t lock;            // guards lh
} page_address_htable[1 << PA_HASH_ORDER];

static struct page_address_slot *page_slot(const struct page *page)
{
    // The top bits of the product with the 32-bit golden-ratio prime.
    u32 h = (u32)((unsigned long)page * 0x9e370001UL) >> (32 - PA_HASH_ORDER);
    return &page_address_htable[h];
}

extern "C" void *page_address(const struct page *page)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);

    struct page_address_slot *pas = page_slot(page);
    spin_guard g(&pas->lock);
    struct page_address_map *pam;
    list_for_each_entry(pam, &pas->lh, list) {
        if (pam->page == page)
            return pam->virtual_addr;
    }
    return nullptr;
}
EXPORT_SYMBOL(page_address);

extern "C" void set_page_address(struct page *page, void *virtual_addr)
{
    BUG_ON(!PageHighMem(page));
    struct page_address_slot *pas = page_slot(page);
    if (virtual_addr) {
        struct page_address_map *pam =
            &page_address_maps[PKMAP_NR((unsigned long)virtual_addr)];
        pam->page = page;
        pam->virtual_addr = virtual_addr;
        spin_guard g(&pas->lock);
        list_add_tail(&pam->list, &pas->lh);
        return;
    }
    spin_guard g(&pas->lock);
    struct page_address_map *pam;
    list_for_each_entry(pam, &pas->lh, list) {
        if (pam->page == page) {
            list_del(&pam->list);
            return;
        }
    }
}

extern "C" void __init page_address_init(void)
{
    for (auto &pas : page_address_htable) {
        INIT_LIST_HEAD(&pas.lh);
        spin_lock_init(&pas.lock);
    }
}

// ---------------------------------------------------------------------------
// The kmap window

static pte_t *pkmap_pte(unsigned int nr)
{
    return &pkmap_page_table[nr];
}

static struct page *pte_page(pte_t pte)
{
    return pfn_to_page(pte_pfn(pte));
}

extern "C" struct page *kmap_to_page(void *vaddr)
{
    unsigned long addr = (unsigned long)vaddr;
    if (addr >= PKMAP_ADDR(0) && addr < PKMAP_ADDR(LAST_PKMAP))
        return pte_page(*pkmap_pte((unsigned int)PKMAP_NR(addr)));
    return virt_to_page(vaddr);
}
EXPORT_SYMBOL(kmap_to_page);

// Under kmap_lock: unmaps every idle slot, with one flush for the window.
static void flush_all_zero_pkmaps(void)
{
    lockdep_assert_held(&kmap_lock);
    bool need_flush = false;
    for (unsigned int i = 0; i < LAST_PKMAP; i++) {
        if (pkmap_count[i] != 1)
            continue;
        pkmap_count[i] = 0;
        pte_t *ptep = pkmap_pte(i);
        // A slot counted as mapped must have an entry.
        BUG_ON(pte_none(*ptep));
        struct page *page = pte_page(*ptep);
        pte_clear(nullptr, PKMAP_ADDR(i), ptep);
        set_page_address(page, nullptr);
        need_flush = true;
    }
    if (need_flush)
        flush_tlb_kernel_range(PKMAP_ADDR(0), PKMAP_ADDR(LAST_PKMAP));
}

extern "C" void kmap_flush_unused(void)
{
    spin_guard g(&kmap_lock);
    flush_all_zero_pkmaps();
}

// Under kmap_lock, which it may drop while waiting for a free slot.
static unsigned long map_new_virtual(struct page *page)
{
    lockdep_assert_held(&kmap_lock);
    for (;;) {
        unsigned int count = LAST_PKMAP;
        while (count) {
            last_pkmap_nr = (last_pkmap_nr + 1) & LAST_PKMAP_MASK;
            if (!last_pkmap_nr) {
                flush_all_zero_pkmaps();
                count = LAST_PKMAP;
            }
            if (!pkmap_count[last_pkmap_nr]) {
                unsigned long vaddr = PKMAP_ADDR(last_pkmap_nr);
                set_pte_at(nullptr, vaddr, pkmap_pte(last_pkmap_nr),
                           pfn_pte(page_to_pfn(page), kmap_prot));
                pkmap_count[last_pkmap_nr] = 1;
                set_page_address(page, (void *)vaddr);
                return vaddr;
            }
            count--;
        }
        // Every slot is in use: sleep until kunmap_high makes one idle.
        // Queued before the lock is dropped, so that wake-up is not missed.
        DECLARE_WAITQUEUE(wait, current);
        __set_current_state(TASK_UNINTERRUPTIBLE);
        add_wait_queue(&pkmap_map_wait, &wait);
        spin_unlock(&kmap_lock);
        schedule();
        remove_wait_queue(&pkmap_map_wait, &wait);
        spin_lock(&kmap_lock);
        // Somebody may have mapped the page meanwhile.
        if (void *vaddr = page_address(page))
            return (unsigned long)vaddr;
    }
}

extern "C" void *kmap_high(struct page *page)
{
    spin_guard g(&kmap_lock);
    unsigned long vaddr = (unsigned long)page_address(page);
    if (!vaddr)
        vaddr = map_new_virtual(page);
    pkmap_count[PKMAP_NR(vaddr)]++;
    BUG_ON(pkmap_count[PKMAP_NR(vaddr)] < 2);
    return (void *)vaddr;
}
EXPORT_SYMBOL(kmap_high);

extern "C" void kunmap_high(struct page *page)
{
    bool need_wakeup;
    {
        spin_guard g(&kmap_lock);
        unsigned long vaddr = (unsigned long)page_address(page);
        BUG_ON(!vaddr);
        unsigned long nr = PKMAP_NR(vaddr);
        // A count of 1 would mean no user was left to drop.
        BUG_ON(pkmap_count[nr] < 2);
        // At 1 the slot is idle: a mapper waiting for one can reuse it.
        need_wakeup = --pkmap_count[nr] == 1 && waitqueue_active(&pkmap_map_wait);
    }
    if (need_wakeup)
        wake_up(&pkmap_map_wait);
}
EXPORT_SYMBOL(kunmap_high);

extern "C" unsigned long nr_free_highpages(void)
{
    long pages = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (is_highmem(zone))
            pages += max(atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]), 0L);
    }
    return (unsigned long)pages;
}

} // extern "C"
