// One anonymous page written out to a swap area on a RAM test disk and
// read back by a fault.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/slab.h>
#include <tovra/new.h>
#include <tovra/uaccess.h>
#include <tovra/kbench.h>
#include "borrowed_space_ktest.h"
#include "swap_test_disk.h"

KBENCH(swap_out_and_in_page)
{
    // One area for the warm-up and the measured run: the benchmark machine
    // stops after the rows.
    static swap_disk *d;
    if (!d) {
        void *mem = kmalloc(sizeof(swap_disk), GFP_KERNEL);
        if (!mem)
            return;
        d = new (mem) swap_disk(64, SWAP_FLAG_PREFER | 30000);
    }
    if (!d->on)
        return;
    borrowed_space s;
    if (!s.mm)
        return;
    unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (addr >= TASK_SIZE || put_user(1U, user_ptr<u32>(addr)))
        return;
    // A write brings it back: the page is dirty again and its slot freed, so
    // that every round writes it out (a clean page read back from its slot
    // would just leave the swap cache).
    for (unsigned long i = 0; i < n; i++) {
        if (swap_out_one(s.mm, addr) || put_user((u32)i, user_ptr<u32>(addr)))
            break;
    }
    vm_munmap(addr, PAGE_SIZE);
}
