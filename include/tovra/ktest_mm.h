#pragma once
// Helpers of the in-kernel tests that need a user address space: an empty
// one that the calling thread takes on for a scope, so that system calls
// and user copies of the case reach real user memory; and a watch on the
// commit charges asked for one space.
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/atomic.h>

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

// The commit charges asked for one space while it lives, counted at the
// commit check every charge of a space passes; other tasks' charges, which
// move the global counter meanwhile, are not seen. Other tasks keep calling
// the table after it is put back, so it stays in static storage.
class charge_watch {
public:
    explicit charge_watch(struct mm_struct *mm) : saved_(security_ops)
    {
        ops_ = *saved_;
        inner_ = saved_->vm_enough_memory;
        ops_.vm_enough_memory = count;
        atomic_long_set(&pages_, 0);
        atomic_set(&calls_, 0);
        WRITE_ONCE(watched_, mm);
        WRITE_ONCE(security_ops, &ops_);
    }
    ~charge_watch()
    {
        WRITE_ONCE(security_ops, saved_);
        WRITE_ONCE(watched_, nullptr);
    }
    charge_watch(const charge_watch &) = delete;
    charge_watch &operator=(const charge_watch &) = delete;
    long pages() const { return atomic_long_read(&pages_); }
    int calls() const { return atomic_read(&calls_); }

private:
    static int count(struct mm_struct *mm, long pages)
    {
        int err = inner_(mm, pages);
        if (!err && mm && mm == READ_ONCE(watched_)) {
            atomic_long_add(pages, &pages_);
            atomic_inc(&calls_);
        }
        return err;
    }
    struct security_operations *saved_;
    static inline struct security_operations ops_;
    static inline int (*inner_)(struct mm_struct *, long);
    static inline struct mm_struct *watched_;
    static inline atomic_long_t pages_;
    static inline atomic_t calls_;
};

} // namespace ktest_mm
