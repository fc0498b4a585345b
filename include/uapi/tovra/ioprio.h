#pragma once
// I/O priorities of the ioprio_set and ioprio_get calls: a 16-bit value
// with the class in bits 13-15 and the level (class data) in bits 0-12.

#define IOPRIO_BITS         16
#define IOPRIO_CLASS_SHIFT  13
#define IOPRIO_PRIO_MASK    ((1UL << IOPRIO_CLASS_SHIFT) - 1)

#define IOPRIO_PRIO_CLASS(mask)         ((mask) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(mask)          ((mask) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(class, data)  (((class) << IOPRIO_CLASS_SHIFT) | (data))

#ifndef __ASSEMBLER__
enum {
    IOPRIO_CLASS_NONE,
    IOPRIO_CLASS_RT,
    IOPRIO_CLASS_BE,
    IOPRIO_CLASS_IDLE,
};

// Targets of the calls.
enum {
    IOPRIO_WHO_PROCESS = 1,
    IOPRIO_WHO_PGRP,
    IOPRIO_WHO_USER,
};
#endif

// Levels of the real-time and best-effort classes: 0 (highest) to 7.
#define IOPRIO_BE_NR        8
