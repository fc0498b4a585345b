#pragma once
// A pointer field of a record that a program hands the kernel: a plain
// pointer to the program, a user address (<tovra/user_ptr.h>) to the kernel
// and its host tests. Both are four bytes, so the layout is one.
#include <tovra/types.h>

#if defined(__KERNEL__) || defined(TOVRA_HOST)
#include <tovra/user_ptr.h>
#define __uaddr(T) user_ptr<T>
#else
#define __uaddr(T) T *
#endif
