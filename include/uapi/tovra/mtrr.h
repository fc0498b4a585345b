#pragma once
// /proc/mtrr: the records of its requests and the request codes.

struct mtrr_sentry {
    unsigned long base;     // bytes, or pages for the page requests
    unsigned int size;
    unsigned int type;
};

struct mtrr_gentry {
    unsigned int regnum;
    unsigned long base;
    unsigned int size;
    unsigned int type;
};

static_assert(sizeof(struct mtrr_sentry) == 12);
static_assert(__builtin_offsetof(struct mtrr_sentry, size) == 4);
static_assert(__builtin_offsetof(struct mtrr_sentry, type) == 8);
static_assert(sizeof(struct mtrr_gentry) == 16);
static_assert(__builtin_offsetof(struct mtrr_gentry, base) == 4);
static_assert(__builtin_offsetof(struct mtrr_gentry, size) == 8);
static_assert(__builtin_offsetof(struct mtrr_gentry, type) == 12);

#define MTRRIOC_ADD_ENTRY       0x400c4d00
#define MTRRIOC_SET_ENTRY       0x400c4d01
#define MTRRIOC_DEL_ENTRY       0x400c4d02
#define MTRRIOC_GET_ENTRY       0xc0104d03
#define MTRRIOC_KILL_ENTRY      0x400c4d04
#define MTRRIOC_ADD_PAGE_ENTRY  0x400c4d05
#define MTRRIOC_SET_PAGE_ENTRY  0x400c4d06
#define MTRRIOC_DEL_PAGE_ENTRY  0x400c4d07
#define MTRRIOC_GET_PAGE_ENTRY  0xc0104d08
#define MTRRIOC_KILL_PAGE_ENTRY 0x400c4d09

// Memory types, the hardware's numbers.
#define MTRR_TYPE_UNCACHABLE    0
#define MTRR_TYPE_WRCOMB        1
#define MTRR_TYPE_WRTHROUGH     4
#define MTRR_TYPE_WRPROT        5
#define MTRR_TYPE_WRBACK        6
#define MTRR_NUM_TYPES          7
