#pragma once
// Compiler helpers shared by every kernel source and the host unit tests.

// The host's C library defines these two first in the host tests; ours win.
#undef __always_inline
#undef __CONCAT

#define __section(s)        __attribute__((__section__(s)))
#define __used              __attribute__((__used__))
// A file-local object that the design names for its own file (several
// files keep one of that name): a local symbol of exactly that name, where
// g++ would mangle the internal-linkage name even inside extern "C".
#define __local_c_name(name) __asm__(#name)
#define __maybe_unused      __attribute__((__unused__))
#define __always_inline     inline __attribute__((__always_inline__))
#define noinline            __attribute__((__noinline__))
#define __noreturn          __attribute__((__noreturn__))
#define __packed            __attribute__((__packed__))
#define __aligned(x)        __attribute__((__aligned__(x)))
#define __weak              __attribute__((__weak__))
#define __printf(a, b)      __attribute__((__format__(printf, a, b)))
#define __scanf(a, b)       __attribute__((__format__(scanf, a, b)))
#define __cold              __attribute__((__cold__))
#define __pure              __attribute__((__pure__))
#define __must_check        __attribute__((__warn_unused_result__))
#define asmlinkage          extern "C" __attribute__((regparm(0)))
#define likely(x)           __builtin_expect(!!(x), 1)
#define unlikely(x)         __builtin_expect(!!(x), 0)
#define barrier()           __asm__ __volatile__("" ::: "memory")
#define __stringify_1(x)    #x
#define __stringify(x)      __stringify_1(x)
#define __CONCAT1(a, b)     a##b
#define __CONCAT(a, b)      __CONCAT1(a, b)
#define __UNIQUE_ID(p)      __CONCAT(__CONCAT(__UNIQUE_ID_, p), __COUNTER__)
// A user address is a user_ptr<T> (<tovra/user_ptr.h>), which cannot be
// dereferenced; the pointer qualifier spelling is refused.
#pragma GCC poison __user
#define __iomem
#define __rcu
#define __percpu
#define __force
#define __bitwise
#define __acquires(x)
#define __releases(x)
#define __must_hold(x)

#ifndef __ASSEMBLER__
#define ACCESS_ONCE(x)      (*(volatile __typeof__(x) *)&(x))
#define READ_ONCE(x)        (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v)    (*(volatile __typeof__(x) *)&(x) = (v))

#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))
#define ARRAY_SIZE(a)       (sizeof(a) / sizeof((a)[0]))
#define BUILD_BUG_ON(c)     static_assert(!(c), #c)

#ifdef TOVRA_HOST
#include <tovra/host_names.h>
#endif
#endif
