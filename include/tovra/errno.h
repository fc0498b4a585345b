#pragma once
#include <uapi/tovra/errno.h>

// Kernel-internal codes, never returned to user space as such.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER 517
#define EOPENSTALE 518
#define EBADHANDLE 521
#define ENOTSUPP 524
#define ETOOSMALL 525
#define EIOCBQUEUED 529

#ifndef __ASSEMBLER__
#include <tovra/types.h>
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
static inline void *ERR_CAST(const void *ptr) { return (void *)ptr; }
static inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }
// ERR_PTR as the pointer type a function returns: C++ does not convert void *.
// C++ linkage, so that headers included inside extern "C" may still use it.
extern "C++" template <typename T> inline T *err_ptr(long error)
{
    return static_cast<T *>(ERR_PTR(error));
}
#endif
