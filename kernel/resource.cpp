// The resource tree: who owns which range of I/O ports and physical memory.
#include <tovra/ioport.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/sort.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/pause_point.h>

#define RES_PAGE_SHIFT 12
#define RES_PAGE_SIZE  (1ULL << RES_PAGE_SHIFT)

// Records handed out before the slab allocator runs; their memory is never
// returned, so freed ones wait on bootmem_resource_free for reuse.
#define BOOT_RESOURCES 16

extern "C" {

struct resource ioport_resource = {
    .start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO,
    .parent = nullptr, .sibling = nullptr, .child = nullptr,
};
EXPORT_SYMBOL(ioport_resource);
struct resource iomem_resource = {
    .start = 0, .end = ~0ULL, .name = "PCI mem", .flags = IORESOURCE_MEM,
    .parent = nullptr, .sibling = nullptr, .child = nullptr,
};

DEFINE_RWLOCK(resource_lock);           // guards every tree link and bound
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);
int strict_iomem_checks = 1;

struct resource *bootmem_resource_free; // linked through sibling
DEFINE_SPINLOCK(bootmem_resource_lock); // guards bootmem_resource_free

static struct resource boot_resources[BOOT_RESOURCES];
static unsigned int boot_resources_used;

static bool from_boot_pool(const struct resource *res)
{
    return res >= boot_resources && res < boot_resources + BOOT_RESOURCES;
}

static struct resource *alloc_resource(gfp_t flags)
{
    struct resource *res = nullptr;
    spin_lock(&bootmem_resource_lock);
    if (bootmem_resource_free) {
        res = bootmem_resource_free;
        bootmem_resource_free = res->sibling;
    } else if (!slab_is_available() && boot_resources_used < BOOT_RESOURCES) {
        res = &boot_resources[boot_resources_used++];
    }
    spin_unlock(&bootmem_resource_lock);
    if (res) {
        memset(res, 0, sizeof(*res));
        return res;
    }
    if (!slab_is_available())
        return nullptr;
    return (struct resource *)kzalloc(sizeof(struct resource), flags);
}

static void free_resource(struct resource *res)
{
    if (!res)
        return;
    if (!from_boot_pool(res)) {
        kfree(res);
        return;
    }
    spin_lock(&bootmem_resource_lock);
    res->sibling = bootmem_resource_free;
    bootmem_resource_free = res;
    spin_unlock(&bootmem_resource_lock);
}

// Depth first: a node, its children, then its next sibling.
static struct resource *next_resource(struct resource *p, bool sibling_only)
{
    if (!sibling_only && p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

static bool resource_contains(const struct resource *r1, const struct resource *r2)
{
    return r1->start <= r2->start && r1->end >= r2->end;
}

// Caller holds resource_lock for writing.
static struct resource *__request_resource(struct resource *root, struct resource *new_)
{
    resource_size_t start = new_->start, end = new_->end;
    if (end < start || start < root->start || end > root->end)
        return root;
    struct resource **p = &root->child;
    for (;;) {
        struct resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            new_->sibling = tmp;
            *p = new_;
            new_->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

// Caller holds resource_lock for writing.
static int __release_resource(struct resource *old)
{
    if (!old->parent)
        return -EINVAL;
    for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
        if (*p == old) {
            *p = old->sibling;
            old->parent = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

static void __release_child_resources(struct resource *r)
{
    struct resource *p = r->child;
    r->child = nullptr;
    while (p) {
        struct resource *tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        // The record keeps its size so that it can be placed again.
        tmp->end = tmp->end - tmp->start;
        tmp->start = 0;
    }
}

void release_child_resources(struct resource *r)
{
    write_lock(&resource_lock);
    __release_child_resources(r);
    write_unlock(&resource_lock);
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_)
{
    write_lock(&resource_lock);
    struct resource *conflict = __request_resource(root, new_);
    write_unlock(&resource_lock);
    return conflict;
}

int request_resource(struct resource *root, struct resource *new_)
{
    return request_resource_conflict(root, new_) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
    write_lock(&resource_lock);
    int retval = __release_resource(old);
    write_unlock(&resource_lock);
    return retval;
}

// Caller holds resource_lock for writing.
static struct resource *__insert_resource(struct resource *parent, struct resource *new_)
{
    struct resource *first, *next;
    for (;; parent = first) {
        first = __request_resource(parent, new_);
        if (!first)
            return nullptr;
        if (first == parent)
            return first;
        if (WARN_ON(first == new_))     // already in the tree
            return first;
        if (first->start > new_->start || first->end < new_->end)
            break;
        if (first->start == new_->start && first->end == new_->end)
            break;
    }
    for (next = first;; next = next->sibling) {
        if (next->start < new_->start || next->end > new_->end)
            return next;
        if (!next->sibling || next->sibling->start > new_->end)
            break;
    }
    new_->parent = parent;
    new_->sibling = next->sibling;
    new_->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_;
    if (parent->child == first) {
        parent->child = new_;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_;
    }
    return nullptr;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_)
{
    write_lock(&resource_lock);
    struct resource *conflict = __insert_resource(parent, new_);
    write_unlock(&resource_lock);
    return conflict;
}

int insert_resource(struct resource *parent, struct resource *new_)
{
    return insert_resource_conflict(parent, new_) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_)
{
    if (new_->parent)
        return;
    write_lock(&resource_lock);
    for (;;) {
        struct resource *conflict = __insert_resource(root, new_);
        if (!conflict || conflict == root || conflict == new_)
            break;
        if (conflict->start < new_->start)
            new_->start = conflict->start;
        if (conflict->end > new_->end)
            new_->end = conflict->end;
        printk(KERN_INFO "Expanded resource %s due to conflict with %s\n", new_->name,
               conflict->name);
    }
    write_unlock(&resource_lock);
}

__attribute__((weak)) void arch_remove_reservations(struct resource *)
{
}

static resource_size_t simple_align_resource(void *, const struct resource *avail,
                                             resource_size_t, resource_size_t)
{
    return avail->start;
}

// Caller holds resource_lock for writing. `old` (when reallocating) counts
// as free space.
static int __find_resource(struct resource *root, struct resource *old,
                           struct resource *new_, resource_size_t size,
                           const struct resource_constraint *constraint)
{
    struct resource *thisr = root->child;
    struct resource tmp = *new_, avail, alloc;
    resource_size_t align = constraint->align > 1 ? constraint->align : 1;

    tmp.start = root->start;
    // Skip a child at the very start of the root: no gap before it.
    if (thisr && thisr->start == root->start) {
        tmp.start = (thisr == old) ? old->start : thisr->end + 1;
        thisr = thisr->sibling;
    }
    for (;;) {
        if (thisr)
            tmp.end = (thisr == old) ? thisr->end : thisr->start - 1;
        else
            tmp.end = root->end;
        if (tmp.end >= tmp.start) {
            if (tmp.start < constraint->min)
                tmp.start = constraint->min;
            if (tmp.end > constraint->max)
                tmp.end = constraint->max;
            arch_remove_reservations(&tmp);
            avail.start = ALIGN(tmp.start, align);
            avail.end = tmp.end;
            avail.flags = new_->flags;
            // A rounding that wrapped gives a start below the gap's.
            if (avail.start >= tmp.start && avail.start <= avail.end) {
                alloc.flags = avail.flags;
                alloc.start = constraint->alignf(constraint->alignf_data, &avail, size, align);
                alloc.end = alloc.start + size - 1;
                if (size && alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
                    new_->start = alloc.start;
                    new_->end = alloc.end;
                    return 0;
                }
            }
        }
        if (!thisr || thisr->end == root->end)
            break;
        if (thisr != old)
            tmp.start = thisr->end + 1;
        thisr = thisr->sibling;
    }
    return -EBUSY;
}

// Caller holds resource_lock for writing.
static int reallocate_resource(struct resource *root, struct resource *old,
                                 resource_size_t newsize,
                                 const struct resource_constraint *constraint)
{
    struct resource new_ = *old;
    int err = __find_resource(root, old, &new_, newsize, constraint);
    if (err)
        return err;
    if (resource_contains(&new_, old)) {
        old->start = new_.start;
        old->end = new_.end;
        return 0;
    }
    if (old->child)
        return -EBUSY;
    if (resource_contains(old, &new_)) {
        old->start = new_.start;
        old->end = new_.end;
    } else {
        __release_resource(old);
        old->start = new_.start;
        old->end = new_.end;
        BUG_ON(__request_resource(root, old));
    }
    return 0;
}

// Tests only: an allocation that found its record not yet in a tree.
pause_point_of<struct resource *> allocate_resource_checked_pause;

int allocate_resource(struct resource *root, struct resource *new_, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void *, const struct resource *,
                                                resource_size_t, resource_size_t),
                      void *alignf_data)
{
    struct resource_constraint constraint = {
        .min = min, .max = max, .align = align,
        .alignf = alignf ? alignf : simple_align_resource,
        .alignf_data = alignf_data,
    };
    int err;
    // The parent is tested under the lock that sets it: a record placed
    // meanwhile by another caller would be placed again while linked.
    write_lock(&resource_lock);
    if (new_->parent) {
        err = reallocate_resource(root, new_, size, &constraint);
    } else {
        allocate_resource_checked_pause.reached(new_);
        err = __find_resource(root, nullptr, new_, size, &constraint);
        if (err >= 0 && __request_resource(root, new_))
            err = -EBUSY;
    }
    write_unlock(&resource_lock);
    return err;
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    int result = -EBUSY;
    if (!size || end < start)
        return -EBUSY;
    write_lock(&resource_lock);
    struct resource *parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end)
            goto out;
        if (res->sibling && res->sibling->start <= end)
            goto out;
        struct resource *tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                goto out;
        }
    }
    for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            goto out;
    res->start = start;
    res->end = end;
    result = 0;
out:
    write_unlock(&resource_lock);
    return result;
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
    read_lock(&resource_lock);
    struct resource *res = root->child;
    while (res && res->start != start)
        res = res->sibling;
    read_unlock(&resource_lock);
    return res;
}

resource_size_t resource_alignment(struct resource *res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

// Caller holds resource_lock for writing.
static void __reserve_region_with_split(struct resource *root, resource_size_t start,
                                        resource_size_t end, const char *name)
{
    struct resource *res = alloc_resource(GFP_ATOMIC);
    struct resource *next_res = nullptr;
    if (!res)
        return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = IORESOURCE_BUSY;
    for (;;) {
        struct resource *conflict = __request_resource(root, res);
        if (!conflict) {
            if (!next_res)
                break;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        if (conflict->start <= res->start && conflict->end >= res->end) {
            free_resource(res);
            WARN_ON(next_res);
            break;
        }
        if (conflict->start > res->start) {
            end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < end) {
                next_res = alloc_resource(GFP_ATOMIC);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = end;
                next_res->flags = IORESOURCE_BUSY;
            }
        } else {
            res->start = conflict->end + 1;
        }
    }
}

void reserve_region_with_split(struct resource *root, resource_size_t start,
                               resource_size_t end, const char *name)
{
    if (end < start)
        return;
    bool abort = false;
    write_lock(&resource_lock);
    if (root->start > start || root->end < end) {
        printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n",
               (unsigned long long)start, (unsigned long long)end, root);
        if (start > root->end || end < root->start) {
            abort = true;
        } else {
            if (end > root->end)
                end = root->end;
            if (start < root->start)
                start = root->start;
            printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n",
                   (unsigned long long)start, (unsigned long long)end);
        }
        dump_stack();
    }
    if (!abort)
        __reserve_region_with_split(root, start, end, name);
    write_unlock(&resource_lock);
}

struct resource *__request_region(struct resource *parent, resource_size_t start,
                                  resource_size_t n, const char *name, int flags)
{
    struct resource *orig_parent = parent;
    struct resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    res->flags = resource_type(parent) | IORESOURCE_BUSY | (unsigned long)(unsigned int)flags;

    write_lock(&resource_lock);
    for (;;) {
        struct resource *conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
            parent = conflict;          // e.g. a bridge window: claim inside it
            continue;
        }
        // No release can make a region fit a parent it lies outside of:
        // only a sibling's holder is waited for.
        if (conflict != parent && (conflict->flags & res->flags & IORESOURCE_MUXED)) {
            DECLARE_WAITQUEUE(wait, current);
            add_wait_queue(&muxed_resource_wait, &wait);
            set_current_state(TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_lock);
            schedule();
            remove_wait_queue(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            parent = orig_parent;
            continue;
        }
        free_resource(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}
EXPORT_SYMBOL(__request_region);

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    struct resource **p = &parent->child;
    write_lock(&resource_lock);
    for (;;) {
        struct resource *res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            write_unlock(&resource_lock);
            if (res->flags & IORESOURCE_MUXED)
                wake_up(&muxed_resource_wait);
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
           (unsigned long long)start, (unsigned long long)end);
}
EXPORT_SYMBOL(__release_region);

int __check_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct resource *res = __request_region(parent, start, n, "check-region", 0);
    if (!res)
        return -EBUSY;
    __release_region(parent, start, n);
    return 0;
}

// The managed region claims are in resource_devres.cpp and the /proc/ioports
// and /proc/iomem listings in resource_proc.cpp: this file stays portable.

static bool is_system_ram(const struct resource *p)
{
    return p->flags == (IORESOURCE_MEM | IORESOURCE_BUSY) && p->name &&
           strcmp(p->name, "System RAM") == 0;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    u64 cur = (u64)start_pfn << RES_PAGE_SHIFT;
    u64 end = (((u64)start_pfn + nr_pages) << RES_PAGE_SHIFT) - 1;
    int ret = -1;
    if (!nr_pages)
        return ret;
    while (cur <= end) {
        u64 run_start = 0, run_end = 0;
        bool found = false;
        read_lock(&resource_lock);
        for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
            if (p->start > end)
                break;
            if (p->end < cur || !is_system_ram(p))
                continue;
            run_start = p->start > cur ? p->start : cur;
            run_end = p->end < end ? p->end : end;
            found = true;
            break;
        }
        read_unlock(&resource_lock);
        if (!found)
            break;
        // Whole pages only; func may take the lock itself.
        unsigned long pfn = (unsigned long)((run_start + RES_PAGE_SIZE - 1) >> RES_PAGE_SHIFT);
        unsigned long end_pfn = (unsigned long)((run_end + 1) >> RES_PAGE_SHIFT);
        if (end_pfn > pfn) {
            ret = func(pfn, end_pfn - pfn, arg);
            if (ret)
                break;
        }
        if (run_end == end)
            break;
        cur = run_end + 1;
    }
    return ret;
}

static int __is_ram(unsigned long, unsigned long, void *)
{
    return 1;
}

int page_is_ram(unsigned long pfn)
{
    return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    int err = 0;
    if (!size)
        return 0;
    resource_size_t last = addr + size - 1;
    read_lock(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start > last || p->end < addr)
            continue;
        if ((p->start >> RES_PAGE_SHIFT) <= (addr >> RES_PAGE_SHIFT) &&
            (p->end >> RES_PAGE_SHIFT) >= (last >> RES_PAGE_SHIFT))
            continue;
        if (p->flags & IORESOURCE_BUSY)
            continue;
        printk(KERN_WARNING
               "resource map sanity check conflict: 0x%llx 0x%llx 0x%llx 0x%llx %s\n",
               (unsigned long long)addr, (unsigned long long)last,
               (unsigned long long)p->start, (unsigned long long)p->end, p->name);
        err = -1;
        break;
    }
    read_unlock(&resource_lock);
    return err;
}

int iomem_is_exclusive(u64 addr)
{
    if (!strict_iomem_checks)
        return 0;
    addr &= ~(RES_PAGE_SIZE - 1);
    u64 last = addr + RES_PAGE_SIZE - 1;
    int err = 0;
    read_lock(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start > last || p->end < addr)
            continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
            err = 1;
            break;
        }
    }
    read_unlock(&resource_lock);
    return err;
}

static int __init strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}
__setup("iomem=", strict_iomem);

#define MAXRESERVE 4
static struct resource reserve[MAXRESERVE];
static int reserve_count;

static int __init reserve_setup(char *str)
{
    for (;;) {
        int io_start, io_num;
        if (get_option(&str, &io_start) != 2)
            break;
        if (get_option(&str, &io_num) == 0)
            break;
        if (reserve_count >= MAXRESERVE)
            continue;
        struct resource *res = &reserve[reserve_count];
        u64 base = (u32)io_start, size = (u32)io_num;
        res->name = "reserved";
        res->start = base;
        res->end = base + size - 1;
        res->flags = IORESOURCE_BUSY;
        if (request_resource(base < 0x10000 ? &ioport_resource : &iomem_resource, res) == 0)
            reserve_count++;
    }
    return 1;
}
__setup("reserve=", reserve_setup);

int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    if (nr_range >= az)
        return nr_range;
    range[nr_range].start = start;
    range[nr_range].end = end;
    return nr_range + 1;
}

int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    for (int i = 0; i < nr_range; i++) {
        if (!range[i].end)
            continue;
        u64 common_start = range[i].start > start ? range[i].start : start;
        u64 common_end = range[i].end < end ? range[i].end : end;
        if (common_start > common_end)
            continue;
        if (range[i].start < start)
            start = range[i].start;
        if (range[i].end > end)
            end = range[i].end;
        memmove(&range[i], &range[i + 1], (nr_range - (i + 1)) * sizeof(range[i]));
        range[nr_range - 1].start = 0;
        range[nr_range - 1].end = 0;
        nr_range--;
        i--;
    }
    return add_range(range, az, nr_range, start, end);
}

void subtract_range(struct range *range, int az, u64 start, u64 end)
{
    if (start >= end)
        return;
    for (int j = 0; j < az; j++) {
        if (!range[j].end)
            continue;
        if (start <= range[j].start && end >= range[j].end) {
            range[j].start = 0;
            range[j].end = 0;
            continue;
        }
        if (start <= range[j].start && end < range[j].end && range[j].start < end) {
            range[j].start = end;
            continue;
        }
        if (start > range[j].start && end >= range[j].end && range[j].end > start) {
            range[j].end = start;
            continue;
        }
        if (start > range[j].start && end < range[j].end) {
            int i;
            for (i = 0; i < az; i++)
                if (range[i].end == 0)
                    break;
            if (i < az) {
                range[i].end = range[j].end;
                range[i].start = end;
            } else {
                printk(KERN_ERR "%s: run out of slot in ranges\n", "subtract_range");
            }
            range[j].end = start;
            continue;
        }
    }
}

static int cmp_range(const void *x1, const void *x2)
{
    const struct range *r1 = (const struct range *)x1;
    const struct range *r2 = (const struct range *)x2;
    if (r1->start < r2->start)
        return -1;
    return r1->start > r2->start;
}

int clean_sort_range(struct range *range, int az)
{
    int i, j, k = az - 1, nr_range = az;
    for (i = 0; i < k; i++) {
        if (range[i].end)
            continue;
        for (j = k; j > i; j--) {
            if (range[j].end) {
                k = j;
                break;
            }
        }
        if (j == i)
            break;
        range[i] = range[k];
        range[k].start = 0;
        range[k].end = 0;
        k--;
    }
    for (i = 0; i < az; i++) {
        if (!range[i].end) {
            nr_range = i;
            break;
        }
    }
    sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
    return nr_range;
}

void sort_range(struct range *range, int nr_range)
{
    sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
}

} // extern "C"
