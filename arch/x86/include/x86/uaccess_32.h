#pragma once
// The bulk user copies of the 32-bit processor. All return the number of
// bytes NOT transferred (0 on full success). The _ll forms apply no range
// rule: their callers did, or work under a raised limit.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

extern "C" {
// A fault ends the copy early; the copy to user space leaves the rest of the
// user buffer as it was.
unsigned long __copy_to_user_ll(user_ptr<void> to, const void *from, unsigned long n);
// The rest of the destination after a fault is zeroed, so it never holds
// stale kernel data; the count returned covers exactly the zeroed bytes.
unsigned long __copy_from_user_ll(void *to, user_ptr<const void> from, unsigned long n);
// No zero fill: for the atomic forms that run with page faults disabled.
unsigned long __copy_from_user_ll_nozero(void *to, user_ptr<const void> from, unsigned long n);
// Copies that do not pull the destination into the cache (non-temporal
// stores above 64 bytes where the processor has SSE2).
unsigned long __copy_from_user_ll_nocache(void *to, user_ptr<const void> from, unsigned long n);
unsigned long __copy_from_user_ll_nocache_nozero(void *to, user_ptr<const void> from,
                                                 unsigned long n);
// Zeroes user memory; bytes not cleared. clear_user applies the range rule
// first and returns n when it fails.
unsigned long __clear_user(user_ptr<void> to, unsigned long n);
unsigned long clear_user(user_ptr<void> to, unsigned long n);
// From NMI or interrupt context: the source must lie below the start of the
// kernel's part whatever the address limit; page faults are not served.
// Never sleeps.
unsigned long copy_from_user_nmi(void *to, user_ptr<const void> from, unsigned long n);
}

// Unchecked copies for callers that applied the range rule. The _inatomic
// forms may run with page faults disabled: a fault is reported, not served.
static inline unsigned long __copy_to_user_inatomic(user_ptr<void> to, const void *from,
                                                    unsigned long n)
{
    return __copy_to_user_ll(to, from, n);
}
static inline unsigned long __copy_from_user_inatomic(void *to, user_ptr<const void> from,
                                                      unsigned long n)
{
    return __copy_from_user_ll_nozero(to, from, n);
}
static inline unsigned long __copy_from_user_inatomic_nocache(void *to, user_ptr<const void> from,
                                                              unsigned long n)
{
    return __copy_from_user_ll_nocache_nozero(to, from, n);
}
// May sleep.
static inline unsigned long __copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
    return __copy_to_user_ll(to, from, n);
}
static inline unsigned long __copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
    return __copy_from_user_ll(to, from, n);
}
static inline unsigned long __copy_from_user_nocache(void *to, user_ptr<const void> from,
                                                     unsigned long n)
{
    return __copy_from_user_ll_nocache(to, from, n);
}
