// Page tables behind kernel addresses that get mapped after start-up (the
// vmalloc area). The kernel's middle tables are shared by every address
// space, so a new page table is seen everywhere at once.
#include <tovra/vmalloc.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <x86/pgalloc.h>

extern "C" int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
    pte_t *table = pte_alloc_one_kernel(&init_mm, address);
    if (!table)
        return -ENOMEM;
    // The zeroed table is visible before the entry that points at it.
    smp_wmb();
    {
        spin_guard g(&init_mm.page_table_lock);
        if (pmd_none(*pmd)) {
            pmd_populate_kernel(&init_mm, pmd, table);
            table = nullptr;
        }
    }
    if (table)
        pte_free_kernel(&init_mm, table);
    return 0;
}
