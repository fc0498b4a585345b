#pragma once
// A fresh address space for in-kernel tests, borrowed by the test thread for
// the scope's duration (top-down or bottom-up layout).
#include <tovra/mm.h>
#include <tovra/sched.h>

namespace mm_ktest {

class borrowed_space {
public:
    explicit borrowed_space(bool topdown = false)
    {
        mm = mm_alloc();
        if (!mm)
            return;
        if (topdown) {
            mm->mmap_base = 0xb8000000UL;
            mm->get_unmapped_area = arch_get_unmapped_area_topdown;
        } else {
            mm->mmap_base = TASK_UNMAPPED_BASE;
            mm->get_unmapped_area = arch_get_unmapped_area;
        }
        mm->mmap_legacy_base = TASK_UNMAPPED_BASE;
        use_mm(mm);
    }
    ~borrowed_space()
    {
        if (!mm)
            return;
        unuse_mm(mm);
        mmput(mm);
    }
    borrowed_space(const borrowed_space &) = delete;
    borrowed_space &operator=(const borrowed_space &) = delete;

    struct mm_struct *mm = nullptr;
};

} // namespace mm_ktest

using mm_ktest::borrowed_space;
