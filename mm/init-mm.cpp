// The kernel's own address space: no regions, the reference kernel page
// table. Kernel threads borrow it; its page_table_lock guards the
// installation of kernel page tables.
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <x86/pgtable.h>

extern "C" {

struct mm_struct init_mm = {
    .mm_rb = RB_ROOT,
    .pgd = swapper_pg_dir,
    // One user that never leaves, one for the boot task's borrowing.
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .context = { .lock = __MUTEX_INITIALIZER(init_mm.context.lock) },
    .ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
};

} // extern "C"
