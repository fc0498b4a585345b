// ID translation between a namespace and the kernel's global IDs.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/user_namespace.h>

namespace {

struct id_case {
    u32 seen;       // as seen inside the namespace
    u32 kernel;     // the global ID, (u32)-1 when unmapped
};

// Three extents, out of order, the last one ending at the top of the space.
user_namespace make_child()
{
    user_namespace ns = {};
    ns.parent = &init_user_ns;
    ns.level = 1;
    ns.uid_map.nr_extents = 3;
    ns.uid_map.extent[0] = { 1000, 100000, 10 };
    ns.uid_map.extent[1] = { 0, 200000, 1 };
    ns.uid_map.extent[2] = { 0xfffffff0U, 50, 0x10 };
    ns.gid_map = ns.uid_map;
    return ns;
}

const id_case child_cases[] = {
    { 0, 200000 },
    { 1, (u32)-1 },
    { 999, (u32)-1 },
    { 1000, 100000 },
    { 1009, 100009 },       // last of the extent
    { 1010, (u32)-1 },      // one past it
    { 0xfffffff0U, 50 },
    { 0xffffffffU, 65 },
};

TEST(user_namespace, maps_ids_down_and_up_through_the_extents)
{
    user_namespace ns = make_child();
    for (const auto &c : child_cases) {
        EXPECT_EQ(__kuid_val(make_kuid(&ns, c.seen)), c.kernel) << "seen " << c.seen;
        EXPECT_EQ(__kgid_val(make_kgid(&ns, c.seen)), c.kernel) << "seen " << c.seen;
        if (c.kernel != (u32)-1) {
            EXPECT_EQ(from_kuid(&ns, KUIDT_INIT(c.kernel)), c.seen) << "kernel " << c.kernel;
            EXPECT_EQ(from_kgid(&ns, KGIDT_INIT(c.kernel)), c.seen) << "kernel " << c.kernel;
        }
    }
    // A kernel ID outside every extent is unmapped.
    EXPECT_EQ(from_kuid(&ns, KUIDT_INIT(7)), (uid_t)-1);
    EXPECT_FALSE(kuid_has_mapping(&ns, KUIDT_INIT(100010)));
}

TEST(user_namespace, initial_namespace_maps_every_valid_id_to_itself)
{
    const u32 ids[] = { 0, 1, 65534, 0x7fffffffU, 0xfffffffeU };
    for (u32 id : ids) {
        EXPECT_EQ(__kuid_val(make_kuid(&init_user_ns, id)), id);
        EXPECT_EQ(from_kgid(&init_user_ns, KGIDT_INIT(id)), id);
    }
    // -1 is the invalid ID in every namespace.
    EXPECT_FALSE(uid_valid(make_kuid(&init_user_ns, 0xffffffffU)));
}

TEST(user_namespace, map_without_extents_maps_nothing)
{
    user_namespace ns = {};
    ns.parent = &init_user_ns;
    EXPECT_FALSE(uid_valid(make_kuid(&ns, 0)));
    EXPECT_EQ(from_kuid(&ns, GLOBAL_ROOT_UID), (uid_t)-1);
}

} // namespace
