// User namespaces: the initial namespace and the translation between the
// IDs a namespace sees and the kernel's global IDs. A map is written once
// and read without a lock afterwards.
#include <tovra/user_namespace.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/compiler.h>
#include <tovra/atomic.h>

extern "C" {

// Every ID maps to itself.
struct user_namespace init_user_ns = {
    .uid_map = { .nr_extents = 1, .extent = { { .first = 0, .lower_first = 0, .count = 4294967295U } } },
    .gid_map = { .nr_extents = 1, .extent = { { .first = 0, .lower_first = 0, .count = 4294967295U } } },
    .projid_map = { .nr_extents = 1, .extent = { { .first = 0, .lower_first = 0, .count = 4294967295U } } },
    .count = { 3 },
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .proc_inum = 0xEFFFFFFDU,
};
EXPORT_SYMBOL_GPL(init_user_ns);

// The extent count is published after the extents: read it first.
static u32 map_extents(const struct uid_gid_map *map)
{
    // READ_ONCE takes the count in one load, so the loop bound cannot change while a writer
    // publishes the map.
    u32 n = READ_ONCE(map->nr_extents);
    // Pairs with the write barrier in map_write: whoever sees the new count also sees the extents
    // it covers.
    smp_rmb();
    // The cap keeps the callers' index inside extent[] whatever count was read.
    return n < UID_GID_MAP_MAX_EXTENTS ? n : UID_GID_MAP_MAX_EXTENTS;
}

// Searches linearly for the extent that holds id on the namespace's side and carries the offset
// over. With { 1000, 100000, 10 }, ID 1009 has offset 9 and gives 100009, while 1010 has offset 10
// and ends as -1.
static u32 map_id_down(const struct uid_gid_map *map, u32 id)
{
    for (u32 i = 0, n = map_extents(map); i < n; i++) {
        const struct uid_gid_extent *e = &map->extent[i];
        // Comparing the offset avoids first + count, which can wrap: for { 0xfffffff0, 50, 0x10 }
        // that sum is 0, yet 0xffffffff has offset 15 and maps to 65.
        if (id >= e->first && id - e->first < e->count)
            return id - e->first + e->lower_first;
    }
    return (u32)-1;
}

// The inverse of map_id_down. parse_id_map refuses ranges that overlap on either side, so a parsed
// map has at most one match.
static u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
    for (u32 i = 0, n = map_extents(map); i < n; i++) {
        const struct uid_gid_extent *e = &map->extent[i];
        if (id >= e->lower_first && id - e->lower_first < e->count)
            return id - e->lower_first + e->first;
    }
    return (u32)-1;
}

// An unmapped ID comes back as the invalid -1, so callers have to test the result with uid_valid.
kuid_t make_kuid(struct user_namespace *ns, uid_t uid)
{
    return KUIDT_INIT(map_id_down(&ns->uid_map, uid));
}
EXPORT_SYMBOL(make_kuid);

kgid_t make_kgid(struct user_namespace *ns, gid_t gid)
{
    return KGIDT_INIT(map_id_down(&ns->gid_map, gid));
}
EXPORT_SYMBOL(make_kgid);

uid_t from_kuid(struct user_namespace *ns, kuid_t kuid)
{
    return map_id_up(&ns->uid_map, __kuid_val(kuid));
}
EXPORT_SYMBOL(from_kuid);

gid_t from_kgid(struct user_namespace *ns, kgid_t kgid)
{
    return map_id_up(&ns->gid_map, __kgid_val(kgid));
}
EXPORT_SYMBOL(from_kgid);

// Changed only through their sysctls ("overflowuid", "overflowgid" under
// kernel and fs).
int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(overflowgid);
EXPORT_SYMBOL(fs_overflowuid);
EXPORT_SYMBOL(fs_overflowgid);

// For reporting an ID where no error can be returned. The result does not tell an unmapped ID from
// one really mapped to overflowuid, so decisions need from_kuid and its -1.
uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
    uid_t uid = from_kuid(ns, kuid);
    return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}
EXPORT_SYMBOL(from_kuid_munged);

gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
    gid_t gid = from_kgid(ns, kgid);
    return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}
EXPORT_SYMBOL(from_kgid_munged);

kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid)
{
    return kprojid_t{map_id_down(&ns->projid_map, projid)};
}
EXPORT_SYMBOL(make_kprojid);

projid_t from_kprojid(struct user_namespace *ns, kprojid_t kprojid)
{
    return map_id_up(&ns->projid_map, __kprojid_val(kprojid));
}
EXPORT_SYMBOL(from_kprojid);

projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid)
{
    projid_t projid = from_kprojid(ns, kprojid);
    return projid == (projid_t)-1 ? 65534 : projid;
}
EXPORT_SYMBOL(from_kprojid_munged);

// One denying ancestor is enough to deny every namespace below it, so a nested namespace cannot
// regain the right.
bool userns_may_setgroups(const struct user_namespace *ns)
{
    for (; ns; ns = ns->parent) {
        if (READ_ONCE(ns->setgroups_denied))
            return false;
    }
    return true;
}

static bool map_space(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// One unsigned decimal number of 32 bits at *pos; false if there is none
// or it does not fit.
static bool map_number(char **pos, u32 *out)
{
    char *p = *pos;
    u64 v = 0;
    // Signs are refused here. "0x10" gets through as 0 but stops at the x, which the caller
    // rejects for want of a space.
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (u64)(*p - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however long the digit
        // string is.
        if (v > 0xffffffffULL)
            return false;
    }
    *pos = p;
    *out = (u32)v;
    return true;
}

// Compares closed intervals, which needs both ranges non-empty and unwrapped. 0..9 and 10..19 do
// not overlap, since 10 <= 9 fails; 0..9 and 9..9 do.
static bool ranges_overlap(u32 a, u32 b, u32 count_a, u32 count_b)
{
    u32 last_a = a + count_a - 1;
    u32 last_b = b + count_b - 1;
    return a <= last_b && b <= last_a;
}

// Cuts the text into lines in place, so it must be writable and end in a null byte. After -EINVAL
// the map may hold some of the extents and must be discarded. lower_first is still an ID of the
// parent namespace here; map_write translates it.
int parse_id_map(char *text, struct uid_gid_map *map)
{
    map->nr_extents = 0;
    char *next;
    for (char *pos = text; pos; pos = next) {
        next = pos;
        while (*next && *next != '\n')
            next++;
        if (*next) {
            *next++ = 0;
            if (!*next)
                next = nullptr;     // one final newline ends the text
        } else {
            next = nullptr;
        }
        // Tested before the slot is used, so one line too many cannot write past extent[].
        if (map->nr_extents == UID_GID_MAP_MAX_EXTENTS)
            return -EINVAL;
        struct uid_gid_extent *e = &map->extent[map->nr_extents];
        while (map_space(*pos))
            pos++;
        if (!map_number(&pos, &e->first) || !map_space(*pos))
            return -EINVAL;
        while (map_space(*pos))
            pos++;
        if (!map_number(&pos, &e->lower_first) || !map_space(*pos))
            return -EINVAL;
        while (map_space(*pos))
            pos++;
        if (!map_number(&pos, &e->count))
            return -EINVAL;
        while (map_space(*pos))
            pos++;
        if (*pos)
            return -EINVAL;
        // -1 is no ID; a range may neither be empty nor reach it.
        if (e->first == (u32)-1 || e->lower_first == (u32)-1)
            return -EINVAL;
        // One comparison catches both faults: a count of 0 leaves the sum equal to first, and "1 0
        // 4294967295" wraps it to 0. "0 0 4294967295" passes, its last ID being 0xfffffffe.
        if (e->first + e->count <= e->first || e->lower_first + e->count <= e->lower_first)
            return -EINVAL;
        // Runs after the range checks because ranges_overlap relies on them. Both sides are
        // compared so that translation is unambiguous in either direction.
        for (u32 i = 0; i < map->nr_extents; i++) {
            const struct uid_gid_extent *prev = &map->extent[i];
            if (ranges_overlap(prev->first, e->first, prev->count, e->count) ||
                ranges_overlap(prev->lower_first, e->lower_first, prev->count, e->count))
                return -EINVAL;
        }
        map->nr_extents++;
    }
    return map->nr_extents ? 0 : -EINVAL;
}

} // extern "C"
