#pragma once
// Helpers of the in-kernel tests that need a user address space: an empty
// one that the calling thread takes on for a scope, so that system calls
// and user copies of the case reach real user memory.
#include <tovra/mm.h>
#include <tovra/sched.h>

namespace ktest_mm {

class test_space {
public:
    test_space()
    {
        mm_ = mm_alloc();
        if (!mm_)
            return;
        // The bottom-up layout: it needs no stack limit of the thread.
        mm_->mmap_base = TASK_UNMAPPED_BASE;
        mm_->get_unmapped_area = arch_get_unmapped_area;
        use_mm(mm_);
    }
    ~test_space() { release(); }
    // Drops the space before the scope ends: its last user is gone.
    void release()
    {
        if (!mm_)
            return;
        unuse_mm(mm_);
        mmput(mm_);
        mm_ = nullptr;
    }
    test_space(const test_space &) = delete;
    test_space &operator=(const test_space &) = delete;
    struct mm_struct *mm() const { return mm_; }
    explicit operator bool() const { return mm_ != nullptr; }

private:
    struct mm_struct *mm_ = nullptr;
};

} // namespace ktest_mm
