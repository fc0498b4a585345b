// Ordering of the IOMMU candidates' table (see x86/iommu_table.h).
#include <x86/iommu_table.h>
#include <tovra/init.h>
#include <tovra/printk.h>

namespace {

// The entry whose detect q depends on, or none.
struct iommu_table_entry *find_dependents_of(struct iommu_table_entry *start,
                                             struct iommu_table_entry *finish,
                                             struct iommu_table_entry *q)
{
    if (!q || !q->depend)
        return nullptr;
    for (struct iommu_table_entry *p = start; p < finish; p++)
        if (p->detect == q->depend)
            return p;
    return nullptr;
}

} // namespace

extern "C" {

// Moves each entry's dependency in front of it; not start-up only, tests
// order tables of their own. A cycle would swap two entries forever: each
// position is revisited at most once per entry, and the check below breaks
// the cycle.
void sort_iommu_table(struct iommu_table_entry *start, struct iommu_table_entry *finish)
{
    const long n = finish - start;
    for (struct iommu_table_entry *p = start; p < finish; p++) {
        for (long swaps = 0; swaps < n; swaps++) {
            struct iommu_table_entry *q = find_dependents_of(start, finish, p);
            if (!q || q <= p)
                break;
            struct iommu_table_entry tmp = *p;
            *p = *q;
            *q = tmp;
        }
    }
}

void check_iommu_entries(struct iommu_table_entry *start, struct iommu_table_entry *finish)
{
    for (struct iommu_table_entry *p = start; p < finish; p++) {
        struct iommu_table_entry *q = find_dependents_of(start, finish, p);
        struct iommu_table_entry *x = find_dependents_of(start, finish, q);
        if (p == x) {
            printk(KERN_ERR "CYCLIC DEPENDENCY FOUND! %pS depends on %pS and vice-versa. "
                            "BREAKING IT.\n",
                   (void *)p->detect, (void *)q->detect);
            x->depend = nullptr;
        }
    }
    for (struct iommu_table_entry *p = start; p < finish; p++) {
        struct iommu_table_entry *q = find_dependents_of(p, finish, p);
        if (q && q > p)
            printk(KERN_ERR "EXECUTION ORDER INVALID! %pS should be called before %pS!\n",
                   (void *)p->detect, (void *)q->detect);
    }
}

} // extern "C"
