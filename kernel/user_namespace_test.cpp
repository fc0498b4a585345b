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

// The text written to a map file: the form alone (permission and the
// parent's map are checked by the writer).
struct parse_case {
    const char *text;
    int want;
    u32 extents;        // on success
};

const parse_case parse_cases[] = {
    { "0 1000 1", 0, 1 },
    { "0 1000 1\n", 0, 1 },
    { " \t0   1000\t1 \r\n", 0, 1 },
    { "0 0 1\n1 100 1\n2 200 1\n3 300 1\n4 400 1\n", 0, 5 },
    { "0 0 4294967295\n", 0, 1 },               // up to the last valid ID
    { "0 0 1\n1 100 1\n2 200 1\n3 300 1\n4 400 1\n5 500 1\n", -EINVAL, 0 },
    { "", -EINVAL, 0 },
    { "\n", -EINVAL, 0 },
    { "0 0 1\n\n", -EINVAL, 0 },                // one final newline only
    { "0 0 1\n\n1 1 1\n", -EINVAL, 0 },
    { "0 0 0", -EINVAL, 0 },                    // empty range
    { "0 0 4294967296", -EINVAL, 0 },           // beyond 32 bits
    { "4294967295 0 1", -EINVAL, 0 },           // -1 is no ID
    { "0 4294967295 1", -EINVAL, 0 },
    { "1 0 4294967295", -EINVAL, 0 },           // would reach -1 inside
    { "0 10 4294967290", -EINVAL, 0 },          // would wrap outside
    { "0 0 10\n9 100 1", -EINVAL, 0 },          // overlap inside
    { "0 100 10\n50 109 1", -EINVAL, 0 },       // overlap outside
    { "0 100 10\n10 110 10", 0, 2 },            // adjacent ranges do not overlap
    { "0 1000", -EINVAL, 0 },
    { "0 1000 1 2", -EINVAL, 0 },
    { "0,1000,1", -EINVAL, 0 },
    { "-1 0 1", -EINVAL, 0 },
    { "+0 0 1", -EINVAL, 0 },
    { "0x10 0 1", -EINVAL, 0 },
};

TEST(user_namespace, parses_map_text_and_refuses_every_deviation)
{
    for (const auto &c : parse_cases) {
        char buf[128] = {};
        for (size_t i = 0; c.text[i] && i + 1 < sizeof(buf); i++)
            buf[i] = c.text[i];
        uid_gid_map map = {};
        EXPECT_EQ(parse_id_map(buf, &map), c.want) << "text \"" << c.text << "\"";
        if (c.want == 0) {
            EXPECT_EQ(map.nr_extents, c.extents) << "text \"" << c.text << "\"";
        }
    }
}

TEST(user_namespace, parsed_extents_keep_their_order_and_values)
{
    char buf[] = "1000 100000 10\n0 200000 1\n";
    uid_gid_map map = {};
    ASSERT_EQ(parse_id_map(buf, &map), 0);
    ASSERT_EQ(map.nr_extents, 2u);
    EXPECT_EQ(map.extent[0].first, 1000u);
    EXPECT_EQ(map.extent[0].lower_first, 100000u);
    EXPECT_EQ(map.extent[0].count, 10u);
    EXPECT_EQ(map.extent[1].first, 0u);
    EXPECT_EQ(map.extent[1].lower_first, 200000u);
    EXPECT_EQ(map.extent[1].count, 1u);
}

} // namespace
