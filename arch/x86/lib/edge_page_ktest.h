#pragma once
// In-kernel test helper shared by the user-memory suites.
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>

// A page of vmalloc space followed by its unmapped guard page, reached as
// user memory under the kernel's limit: copies that run into the guard page
// fault exactly where a user buffer followed by an unmapped page would.
struct edge_page {
    u8 *page;
    mm_segment_t old_fs;
    edge_page() : page((u8 *)vmalloc(PAGE_SIZE)), old_fs(get_fs()) { set_fs(KERNEL_DS); }
    ~edge_page()
    {
        set_fs(old_fs);
        vfree(page);
    }
    edge_page(const edge_page &) = delete;
    edge_page &operator=(const edge_page &) = delete;
    // The user address mapped bytes before the guard page.
    unsigned long at(unsigned long mapped) const { return (unsigned long)page + PAGE_SIZE - mapped; }
    u8 *ptr(unsigned long mapped) const { return page + PAGE_SIZE - mapped; }
};
