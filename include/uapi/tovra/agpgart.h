#pragma once
// The records and commands of /dev/agpgart, as user space passes them.
#include <tovra/types.h>

#define AGPIOC_INFO       0x80044100u
#define AGPIOC_ACQUIRE    0x4101u
#define AGPIOC_RELEASE    0x4102u
#define AGPIOC_SETUP      0x40044103u
#define AGPIOC_RESERVE    0x40044104u
#define AGPIOC_PROTECT    0x40044105u
#define AGPIOC_ALLOCATE   0xC0044106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND       0x40044108u
#define AGPIOC_UNBIND     0x40044109u

#define AGPGART_MINOR 175

struct agp_version_user {
    u16 major;
    u16 minor;
};

struct agp_info {
    struct agp_version_user version;
    u32 bridge_id;                  // vendor ID | device ID << 16
    u32 agp_mode;
    u32 aper_base;
    u32 aper_size;                  // MiB
    u32 pg_total;
    u32 pg_system;
    u32 pg_used;
};

struct agp_setup {
    u32 agp_mode;
};

struct agp_segment {
    s32 pg_start;
    u32 pg_count;
    s32 prot;                       // bit 0 read, 1 write, 2 execute
};

struct agp_region {
    s32 pid;
    u32 seg_count;
    u32 seg_list;                   // user address of seg_count segments
};

struct agp_allocate {
    s32 key;
    u32 pg_count;
    u32 type;
    u32 physical;
};

struct agp_bind {
    s32 key;
    s32 pg_start;
};

struct agp_unbind {
    s32 key;
    u32 priority;
};

static_assert(sizeof(struct agp_info) == 32);
static_assert(sizeof(struct agp_setup) == 4);
static_assert(sizeof(struct agp_region) == 12);
static_assert(sizeof(struct agp_segment) == 12);
static_assert(sizeof(struct agp_allocate) == 16);
static_assert(sizeof(struct agp_bind) == 8);
static_assert(sizeof(struct agp_unbind) == 8);
static_assert(__builtin_offsetof(struct agp_info, pg_used) == 28);
static_assert(__builtin_offsetof(struct agp_allocate, physical) == 12);
