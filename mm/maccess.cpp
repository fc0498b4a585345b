// Copies from or to kernel addresses that may not be mapped (diagnostics,
// tracing): a fault is caught by the user-copy fix-up and reported, never
// served or oopsed on.
#include <tovra/uaccess.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

// The kernel's address limit and no page faults, for the copy only: both are
// put back as they were, so that callers may have changed the limit.
struct probe_guard {
    mm_segment_t old_fs;
    probe_guard() : old_fs(get_fs())
    {
        set_fs(KERNEL_DS);
        pagefault_disable();
    }
    ~probe_guard()
    {
        pagefault_enable();
        set_fs(old_fs);
    }
    probe_guard(const probe_guard &) = delete;
    probe_guard &operator=(const probe_guard &) = delete;
};

} // namespace

extern "C" {

long __probe_kernel_read(void *dst, const void *src, size_t size)
{
    unsigned long left;
    {
        probe_guard g;
        left = __copy_from_user_inatomic(dst, user_ptr<const void>((unsigned long)src), size);
    }
    return left ? -EFAULT : 0;
}
long probe_kernel_read(void *dst, const void *src, size_t size)
    __attribute__((alias("__probe_kernel_read")));
EXPORT_SYMBOL_GPL(probe_kernel_read);

long __probe_kernel_write(void *dst, const void *src, size_t size)
{
    unsigned long left;
    {
        probe_guard g;
        left = __copy_to_user_inatomic(user_ptr<void>((unsigned long)dst), src, size);
    }
    return left ? -EFAULT : 0;
}
long probe_kernel_write(void *dst, const void *src, size_t size)
    __attribute__((alias("__probe_kernel_write")));
EXPORT_SYMBOL_GPL(probe_kernel_write);

} // extern "C"
