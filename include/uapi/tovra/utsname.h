/*
 * Lays out three fixed-size records of name strings, each larger than the one before, with
 * compile-time checks on their sizes.
 */
#pragma once
// System names as the three generations of uname report them.

#define __OLD_UTS_LEN   8
#define __NEW_UTS_LEN   64

struct oldold_utsname {
    char sysname[9];
    char nodename[9];
    char release[9];
    char version[9];
    char machine[9];
};
static_assert(sizeof(struct oldold_utsname) == 45);

struct old_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};
static_assert(sizeof(struct old_utsname) == 325);

struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390);
// Five 65-byte arrays come first, 325 bytes in all, so the start of this record matches
// old_utsname byte for byte.
static_assert(__builtin_offsetof(struct new_utsname, domainname) == 325);
