// User namespaces: the initial namespace and the translation between the
// IDs a namespace sees and the kernel's global IDs. A map is written once
// and read without a lock afterwards.
#include <tovra/user_namespace.h>
#include <tovra/export.h>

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

// FIXME(#42): child namespaces, their creation and the
// writing of their maps.

static u32 map_id_down(const struct uid_gid_map *map, u32 id)
{
    for (u32 i = 0; i < map->nr_extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
        const struct uid_gid_extent *e = &map->extent[i];
        if (id >= e->first && id - e->first < e->count)
            return id - e->first + e->lower_first;
    }
    return (u32)-1;
}

static u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
    for (u32 i = 0; i < map->nr_extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
        const struct uid_gid_extent *e = &map->extent[i];
        if (id >= e->lower_first && id - e->lower_first < e->count)
            return id - e->lower_first + e->first;
    }
    return (u32)-1;
}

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

} // extern "C"
