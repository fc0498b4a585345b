#pragma once
// kexec_load: the segments of a new image and the call's flags.
#include <tovra/types.h>
#include <uapi/tovra/uaddr.h>

#define KEXEC_ON_CRASH          0x00000001
#define KEXEC_PRESERVE_CONTEXT  0x00000002
#define KEXEC_ARCH_MASK         0xffff0000
#define KEXEC_ARCH_DEFAULT      (0 << 16)
#define KEXEC_ARCH_386          (3 << 16)

#define KEXEC_SEGMENT_MAX       16

// One piece of the new image: bufsz bytes from buf go to the physical
// address mem; the rest of memsz is zero-filled.
struct kexec_segment {
    __uaddr(const void) buf;
    size_t bufsz;
    unsigned long mem;
    size_t memsz;
};
static_assert(sizeof(struct kexec_segment) == 16);
static_assert(__builtin_offsetof(struct kexec_segment, mem) == 8);
