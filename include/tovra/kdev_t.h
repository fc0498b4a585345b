#pragma once
#include <tovra/types.h>

// Device numbers (dev_t, types.h): the major in the top 12 bits, the minor
// in the low 20.

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)

#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

#ifndef __ASSEMBLER__
// The 32-bit form device nodes and stat results carry: minor bits 0-7 in
// bits 0-7, the major in bits 8-19, minor bits 8-19 in bits 20-31, so that
// a 16-bit number of the old form reads the same.
static inline bool new_valid_dev(dev_t)
{
    return true;
}

static inline u32 new_encode_dev(dev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

static inline dev_t new_decode_dev(u32 dev)
{
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

// The 16-bit form: an 8-bit major above an 8-bit minor.
static inline bool old_valid_dev(dev_t dev)
{
    return MAJOR(dev) < 256 && MINOR(dev) < 256;
}

static inline u16 old_encode_dev(dev_t dev)
{
    return (u16)((MAJOR(dev) << 8) | MINOR(dev));
}

static inline dev_t old_decode_dev(u16 val)
{
    return MKDEV((val >> 8) & 255, val & 255);
}
#endif
