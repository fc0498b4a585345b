// Page tables behind kernel addresses that get mapped after start-up (the
// vmalloc area). The kernel's middle tables are shared by every address
// space, so a new page table is seen everywhere at once.
// FIXME(#14): moves to mm/memory.cpp with init_mm and its
// page_table_lock.
#include <tovra/vmalloc.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <x86/pgalloc.h>

// Guards the installation of kernel page tables.
static DEFINE_SPINLOCK(kernel_page_table_lock);

extern "C" int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
    pte_t *table = pte_alloc_one_kernel(nullptr, address);
    if (!table)
        return -ENOMEM;
    // The zeroed table is visible before the entry that points at it.
    smp_wmb();
    {
        spin_guard g(&kernel_page_table_lock);
        if (pmd_none(*pmd)) {
            pmd_populate_kernel(nullptr, pmd, table);
            table = nullptr;
        }
    }
    if (table)
        pte_free_kernel(nullptr, table);
    return 0;
}
