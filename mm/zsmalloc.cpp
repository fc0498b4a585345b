// The compressed-object allocator: objects of one size class share
// zspages of 1 to 4 order-0 pages (not contiguous, maybe high memory), so
// an object may straddle two pages. A handle is the frame number of the
// object's page and its index there plus one (never 0). Free objects hold
// the handle of the next free one in their first word.
#include <tovra/zsmalloc.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/uaccess.h>
#include <tovra/hardirq.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/bug.h>

namespace {

constexpr unsigned OBJ_INDEX_BITS = 8;
constexpr unsigned long OBJ_INDEX_MASK = (1UL << OBJ_INDEX_BITS) - 1;
constexpr int ZS_MAX_PAGES_PER_ZSPAGE = 4;
constexpr int ZS_MIN_ALLOC_SIZE = 64;
constexpr int ZS_MAX_ALLOC_SIZE = PAGE_SIZE;
constexpr int ZS_SIZE_CLASS_DELTA = PAGE_SIZE >> OBJ_INDEX_BITS;
constexpr int ZS_SIZE_CLASSES =
    (ZS_MAX_ALLOC_SIZE - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA + 1;
static_assert(ZS_SIZE_CLASSES == 253);
constexpr int fullness_threshold_frac = 4;

enum fullness_group {
    ZS_ALMOST_FULL,
    ZS_ALMOST_EMPTY,
    _ZS_NR_FULLNESS_GROUPS,
    ZS_EMPTY,
    ZS_FULL,
};

struct link_free {
    void *next;     // handle of the next free object
};

struct mapping_area {
    char *vm_buf;               // a straddling object's copy
    char *vm_addr;              // the page of an object within one page
    enum zs_mapmode vm_mm;
};

} // namespace

struct size_class {
    int size;
    unsigned int index;
    int pages_per_zspage;
    spinlock_t lock;
    u64 pages_allocated;
    struct page *fullness_list[_ZS_NR_FULLNESS_GROUPS];
};

struct zs_pool {
    struct size_class size_class[ZS_SIZE_CLASSES];
    gfp_t flags;
};

static DEFINE_PER_CPU(struct mapping_area, zs_map_area);

namespace {

int get_size_class_index(int size)
{
    int idx = 0;
    if (likely(size > ZS_MIN_ALLOC_SIZE))
        idx = (size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA;
    return idx;
}

// The page count (1 to 4) that wastes the least of a zspage.
int get_pages_per_zspage(int class_size)
{
    int max_usedpc = 0, max_usedpc_order = 1;
    for (int i = 1; i <= ZS_MAX_PAGES_PER_ZSPAGE; i++) {
        int zspage_size = i * (int)PAGE_SIZE;
        int waste = zspage_size % class_size;
        int usedpc = (zspage_size - waste) * 100 / zspage_size;
        if (usedpc > max_usedpc) {
            max_usedpc = usedpc;
            max_usedpc_order = i;
        }
    }
    return max_usedpc_order;
}

bool is_first_page(struct page *page) { return PagePrivate(page); }
bool is_last_page(struct page *page) { return PagePrivate2(page); }

struct page *get_first_page(struct page *page)
{
    return is_first_page(page) ? page : page->first_page;
}

struct page *get_next_page(struct page *page)
{
    if (is_last_page(page))
        return nullptr;
    if (is_first_page(page))
        return (struct page *)page->private_;
    return list_entry(page->lru.next, struct page, lru);
}

void get_zspage_mapping(struct page *page, unsigned int *class_idx, enum fullness_group *fg)
{
    unsigned long m = (unsigned long)page->mapping;
    *fg = (enum fullness_group)(m & 0xf);
    *class_idx = (unsigned int)(m >> 4);
}

void set_zspage_mapping(struct page *page, unsigned int class_idx, enum fullness_group fg)
{
    page->mapping = (struct address_space *)(((unsigned long)class_idx << 4) | fg);
}

enum fullness_group get_fullness_group(struct page *page)
{
    int inuse = page->inuse, max_objects = page->objects;
    if (inuse == 0)
        return ZS_EMPTY;
    if (inuse == max_objects)
        return ZS_FULL;
    if (inuse <= max_objects / fullness_threshold_frac)
        return ZS_ALMOST_EMPTY;
    return ZS_ALMOST_FULL;
}

void insert_zspage(struct page *page, struct size_class *c, enum fullness_group fg)
{
    if (fg >= _ZS_NR_FULLNESS_GROUPS)
        return;
    struct page **head = &c->fullness_list[fg];
    if (*head)
        list_add_tail(&page->lru, &(*head)->lru);
    *head = page;
}

void remove_zspage(struct page *page, struct size_class *c, enum fullness_group fg)
{
    if (fg >= _ZS_NR_FULLNESS_GROUPS)
        return;
    struct page **head = &c->fullness_list[fg];
    BUG_ON(!*head);
    if (list_empty(&(*head)->lru))
        *head = nullptr;
    else if (*head == page)
        *head = list_entry((*head)->lru.next, struct page, lru);
    list_del_init(&page->lru);
}

} // namespace

extern "C" {

static enum fullness_group fix_fullness_group(struct zs_pool *pool, struct page *page)
{
    unsigned int class_idx;
    enum fullness_group currfg;
    get_zspage_mapping(page, &class_idx, &currfg);
    enum fullness_group newfg = get_fullness_group(page);
    if (newfg == currfg)
        return newfg;
    struct size_class *c = &pool->size_class[class_idx];
    remove_zspage(page, c, currfg);
    insert_zspage(page, c, newfg);
    set_zspage_mapping(page, class_idx, newfg);
    return newfg;
}

} // extern "C"

namespace {

unsigned long obj_location_to_handle(struct page *page, unsigned long obj_idx)
{
    if (!page)
        return 0;
    return (page_to_pfn(page) << OBJ_INDEX_BITS) | ((obj_idx + 1) & OBJ_INDEX_MASK);
}

void obj_handle_to_location(unsigned long handle, struct page **page, unsigned long *obj_idx)
{
    *page = pfn_to_page(handle >> OBJ_INDEX_BITS);
    *obj_idx = (handle & OBJ_INDEX_MASK) - 1;
}

unsigned long obj_idx_to_offset(struct page *page, unsigned long obj_idx, int class_size)
{
    unsigned long off = is_first_page(page) ? 0 : page->index;
    return off + obj_idx * (unsigned long)class_size;
}

void reset_page(struct page *page)
{
    ClearPagePrivate(page);
    ClearPagePrivate2(page);
    page->private_ = 0;
    page->mapping = nullptr;
    page->freelist = nullptr;
    reset_page_mapcount(page);
}

void free_zspage(struct page *first_page)
{
    BUG_ON(!is_first_page(first_page));
    BUG_ON(first_page->inuse);
    struct page *head_extra = (struct page *)first_page->private_;
    reset_page(first_page);
    __free_page(first_page);
    if (!head_extra)
        return;
    struct page *nextp, *tmp;
    list_for_each_entry_safe(nextp, tmp, &head_extra->lru, lru) {
        list_del(&nextp->lru);
        reset_page(nextp);
        __free_page(nextp);
    }
    reset_page(head_extra);
    __free_page(head_extra);
}

// Chains the free objects: within a page by index, the last object that
// starts in a page (it may straddle) to object 0 of the next page.
void init_zspage(struct page *first_page, struct size_class *c)
{
    unsigned long off = 0;
    struct page *page = first_page;
    while (page) {
        if (page != first_page)
            page->index = off;
        char *vaddr = (char *)kmap_atomic(page);
        struct link_free *link = (struct link_free *)(vaddr + off);
        unsigned long i = 1;
        while ((off += (unsigned long)c->size) < PAGE_SIZE) {
            link->next = (void *)obj_location_to_handle(page, i++);
            link = (struct link_free *)((char *)link + c->size);
        }
        struct page *next_page = get_next_page(page);
        link->next = (void *)obj_location_to_handle(next_page, 0);
        kunmap_atomic(vaddr);
        page = next_page;
        off %= PAGE_SIZE;
    }
}

struct page *alloc_zspage(struct size_class *c, gfp_t flags)
{
    struct page *pages[ZS_MAX_PAGES_PER_ZSPAGE];
    int n = c->pages_per_zspage;
    for (int i = 0; i < n; i++) {
        pages[i] = alloc_page(flags);
        if (!pages[i]) {
            while (i--)
                __free_page(pages[i]);
            return nullptr;
        }
    }
    struct page *first_page = pages[0];
    for (int i = 0; i < n; i++) {
        struct page *page = pages[i];
        INIT_LIST_HEAD(&page->lru);
        if (i == 0) {
            SetPagePrivate(page);
            page->private_ = 0;
            page->inuse = 0;
        } else {
            page->first_page = first_page;
        }
        if (i == 1)
            first_page->private_ = (unsigned long)page;
        if (i >= 2)
            list_add(&page->lru, &pages[i - 1]->lru);
        if (i == n - 1)
            SetPagePrivate2(page);
    }
    init_zspage(first_page, c);
    first_page->freelist = (void *)obj_location_to_handle(first_page, 0);
    first_page->objects = (unsigned)(n * PAGE_SIZE / (unsigned long)c->size);
    return first_page;
}

struct page *find_get_zspage(struct size_class *c)
{
    for (int i = 0; i < _ZS_NR_FULLNESS_GROUPS; i++)
        if (c->fullness_list[i])
            return c->fullness_list[i];
    return nullptr;
}

// Where an object lies: its page, offset and class size.
struct size_class *locate(struct zs_pool *pool, unsigned long handle, struct page **page,
                          unsigned long *off)
{
    unsigned long obj_idx;
    unsigned int class_idx;
    enum fullness_group fg;
    obj_handle_to_location(handle, page, &obj_idx);
    get_zspage_mapping(get_first_page(*page), &class_idx, &fg);
    struct size_class *c = &pool->size_class[class_idx];
    *off = obj_idx_to_offset(*page, obj_idx, c->size);
    return c;
}

// The two parts of a straddling object, copied between the pages and the
// buffer.
void copy_straddling(struct page *pages[2], unsigned long off, int size, char *buf, bool to_buf)
{
    size_t first = PAGE_SIZE - off, rest = (size_t)size - first;
    char *addr = (char *)kmap_atomic(pages[0]);
    if (to_buf)
        memcpy(buf, addr + off, first);
    else
        memcpy(addr + off, buf, first);
    kunmap_atomic(addr);
    addr = (char *)kmap_atomic(pages[1]);
    if (to_buf)
        memcpy(buf + first, addr, rest);
    else
        memcpy(addr, buf + first, rest);
    kunmap_atomic(addr);
}

int zs_cpu_notifier(struct notifier_block *nb, unsigned long action, void *pcpu)
{
    (void)nb;
    int cpu = (int)(long)pcpu;
    struct mapping_area *area = &per_cpu(zs_map_area, cpu);
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        if (!area->vm_buf) {
            area->vm_buf = (char *)__get_free_page(GFP_KERNEL);
            if (!area->vm_buf)
                return notifier_from_errno(-ENOMEM);
        }
        break;
    case CPU_DEAD:
    case CPU_UP_CANCELED:
        free_page((unsigned long)area->vm_buf);
        area->vm_buf = nullptr;
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block zs_cpu_nb = {
    .notifier_call = zs_cpu_notifier,
};

} // namespace

extern "C" {

struct zs_pool *zs_create_pool(gfp_t flags)
{
    struct zs_pool *pool = (struct zs_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        struct size_class *c = &pool->size_class[i];
        c->size = ZS_MIN_ALLOC_SIZE + i * ZS_SIZE_CLASS_DELTA;
        c->index = (unsigned int)i;
        spin_lock_init(&c->lock);
        c->pages_per_zspage = get_pages_per_zspage(c->size);
    }
    pool->flags = flags;
    return pool;
}
EXPORT_SYMBOL_GPL(zs_create_pool);

void zs_destroy_pool(struct zs_pool *pool)
{
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        struct size_class *c = &pool->size_class[i];
        for (int fg = 0; fg < _ZS_NR_FULLNESS_GROUPS; fg++)
            if (c->fullness_list[fg])
                printk(KERN_INFO "Freeing non-empty class with size %db, fullness group %d\n",
                       c->size, fg);
    }
    kfree(pool);
}
EXPORT_SYMBOL_GPL(zs_destroy_pool);

unsigned long zs_malloc(struct zs_pool *pool, size_t size)
{
    if (unlikely(!size || size > (size_t)ZS_MAX_ALLOC_SIZE))
        return 0;
    struct size_class *c = &pool->size_class[get_size_class_index((int)size)];
    BUG_ON((int)c->index != get_size_class_index((int)size));

    spin_lock(&c->lock);
    struct page *first_page = find_get_zspage(c);
    if (!first_page) {
        spin_unlock(&c->lock);
        first_page = alloc_zspage(c, pool->flags);
        if (unlikely(!first_page))
            return 0;
        set_zspage_mapping(first_page, c->index, ZS_EMPTY);
        spin_lock(&c->lock);
        c->pages_allocated += (u64)c->pages_per_zspage;
    }
    unsigned long obj = (unsigned long)first_page->freelist;
    struct page *m_page;
    unsigned long m_objidx;
    obj_handle_to_location(obj, &m_page, &m_objidx);
    unsigned long m_offset = obj_idx_to_offset(m_page, m_objidx, c->size);
    char *vaddr = (char *)kmap_atomic(m_page);
    struct link_free *link = (struct link_free *)(vaddr + m_offset);
    first_page->freelist = link->next;
    link->next = (void *)0x5a5a5a5aUL;
    kunmap_atomic(vaddr);
    first_page->inuse++;
    fix_fullness_group(pool, first_page);
    spin_unlock(&c->lock);
    return obj;
}
EXPORT_SYMBOL_GPL(zs_malloc);

void zs_free(struct zs_pool *pool, unsigned long obj)
{
    if (unlikely(!obj))
        return;
    struct page *f_page;
    unsigned long f_offset;
    struct size_class *c = locate(pool, obj, &f_page, &f_offset);
    struct page *first_page = get_first_page(f_page);

    spin_lock(&c->lock);
    char *vaddr = (char *)kmap_atomic(f_page);
    ((struct link_free *)(vaddr + f_offset))->next = first_page->freelist;
    kunmap_atomic(vaddr);
    first_page->freelist = (void *)obj;
    first_page->inuse--;
    enum fullness_group fg = fix_fullness_group(pool, first_page);
    if (fg == ZS_EMPTY)
        c->pages_allocated -= (u64)c->pages_per_zspage;
    spin_unlock(&c->lock);
    if (fg == ZS_EMPTY)
        free_zspage(first_page);
}
EXPORT_SYMBOL_GPL(zs_free);

void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm)
{
    BUG_ON(!handle);
    BUG_ON(in_interrupt());
    struct page *page;
    unsigned long off;
    struct size_class *c = locate(pool, handle, &page, &off);
    struct mapping_area *area = &get_cpu_var(zs_map_area);
    area->vm_mm = mm;
    if (off + (unsigned long)c->size <= PAGE_SIZE) {
        area->vm_addr = (char *)kmap_atomic(page);
        return area->vm_addr + off;
    }
    struct page *pages[2] = {page, get_next_page(page)};
    BUG_ON(!pages[1]);
    pagefault_disable();
    if (mm != ZS_MM_WO)
        copy_straddling(pages, off, c->size, area->vm_buf, true);
    return area->vm_buf;
}
EXPORT_SYMBOL_GPL(zs_map_object);

void zs_unmap_object(struct zs_pool *pool, unsigned long handle)
{
    BUG_ON(!handle);
    struct page *page;
    unsigned long off;
    struct size_class *c = locate(pool, handle, &page, &off);
    struct mapping_area *area = this_cpu_ptr(&zs_map_area);
    if (off + (unsigned long)c->size <= PAGE_SIZE) {
        kunmap_atomic(area->vm_addr);
    } else {
        struct page *pages[2] = {page, get_next_page(page)};
        BUG_ON(!pages[1]);
        if (area->vm_mm != ZS_MM_RO)
            copy_straddling(pages, off, c->size, area->vm_buf, false);
        pagefault_enable();
    }
    put_cpu_var(zs_map_area);
}
EXPORT_SYMBOL_GPL(zs_unmap_object);

u64 zs_get_total_size_bytes(struct zs_pool *pool)
{
    u64 npages = 0;
    for (int i = 0; i < ZS_SIZE_CLASSES; i++)
        npages += pool->size_class[i].pages_allocated;
    return npages << PAGE_SHIFT;
}
EXPORT_SYMBOL_GPL(zs_get_total_size_bytes);

static void zs_exit(void)
{
    int cpu;
    for_each_online_cpu(cpu)
        zs_cpu_notifier(nullptr, CPU_DEAD, (void *)(long)cpu);
    unregister_cpu_notifier(&zs_cpu_nb);
}

static int __init zs_init(void)
{
    int ret = register_cpu_notifier(&zs_cpu_nb);
    if (ret)
        return ret;
    int cpu;
    for_each_online_cpu(cpu) {
        ret = notifier_to_errno(zs_cpu_notifier(nullptr, CPU_UP_PREPARE, (void *)(long)cpu));
        if (ret) {
            zs_exit();
            return ret;
        }
    }
    return 0;
}
module_init(zs_init);

} // extern "C"
