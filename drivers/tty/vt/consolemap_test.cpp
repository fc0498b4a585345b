// Host tests of the console character maps: the translation tables, the
// default Unicode map from the default font, sharing of equal maps and
// private copies, the map get with a short buffer, and the inverse tables.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/consolemap.h>
#include <tovra/console.h>
#include <tovra/vt_kern.h>
#include <tovra/uaccess.h>

namespace {

// Two consoles of the table (slots no other host test uses), each with a
// map of its own at first.
class Maps : public ::testing::Test {
protected:
    static constexpr int A = 40, B = 41;
    struct vc_data a{}, b{};
    void SetUp() override
    {
        for (struct vc_data *v : { &a, &b }) {
            v->vc_uni_pagedir_loc = &v->vc_uni_pagedir;
        }
        a.vc_num = A;
        b.vc_num = B;
        vc_cons[A].d = &a;
        vc_cons[B].d = &b;
        console_lock();
        EXPECT_EQ(con_set_default_unimap(&a), 0);
        EXPECT_EQ(con_set_default_unimap(&b), 0);
        set_translate(LAT1_MAP, &a);
        set_translate(LAT1_MAP, &b);
        console_unlock();
    }
    void TearDown() override
    {
        console_lock();
        con_free_unimap(&a);
        con_free_unimap(&b);
        console_unlock();
        vc_cons[A].d = nullptr;
        vc_cons[B].d = nullptr;
    }
    static struct uni_pagedir *map(struct vc_data &v) { return (struct uni_pagedir *)v.vc_uni_pagedir; }
    static int set_pairs(struct vc_data &v, const struct unipair *p, u16 n)
    {
        return con_set_unimap(&v, n, user_ptr<struct unipair>((unsigned long)p));
    }
};

TEST_F(Maps, default_map_glyphs_and_codes_without_one)
{
    struct Case {
        long ucs;
        int glyph;
    };
    const Case cases[] = {
        { 'A', 'A' }, { 0x00e9, 0x82 }, { 0x03b2, 225 }, { 0x00df, 225 }, { 0x2500, 0xc4 },
        { 0x263a, 1 }, { 0x00c0, 'A' }, { 0x25c6, 4 }, { 0xfffd, 254 }, { 0x2302, 127 },
        { 0xfeff, UNI_ZEROWIDTH }, { 0x200b, UNI_ZEROWIDTH }, { 0x200f, UNI_ZEROWIDTH },
        { 0x1f, UNI_CONTROL }, { -5, UNI_CONTROL }, { 0x10000, UNI_NOTFOUND }, { 0x4e00, UNI_NOTFOUND },
        { 0xf041, 0x41 }, { 0xf1ff, 0x1ff },   // direct font access whatever the map says
    };
    for (const Case &c : cases)
        EXPECT_EQ(conv_uni_to_pc(&a, c.ucs), c.glyph) << std::hex << c.ucs;
    struct vc_data none{};
    none.vc_uni_pagedir_loc = &none.vc_uni_pagedir;
    EXPECT_EQ(conv_uni_to_pc(&none, 'A'), UNI_NOMAP);
    EXPECT_EQ(conv_uni_to_pc(&none, 0xf041), 0x41);
}

TEST_F(Maps, equal_maps_are_shared_and_a_change_makes_a_private_copy)
{
    // Every console on the default map shares it (others of the host tests too).
    EXPECT_EQ(map(a), map(b));
    unsigned long shared = map(a)->refcount;
    EXPECT_GE(shared, 2u);
    const struct unipair extra[] = { { 0x4e00, 0x41 } };
    EXPECT_EQ(set_pairs(a, extra, 1), 0);
    EXPECT_NE(map(a), map(b));
    EXPECT_EQ(map(a)->refcount, 1u);
    EXPECT_EQ(map(b)->refcount, shared - 1);
    EXPECT_EQ(conv_uni_to_pc(&a, 0x4e00), 0x41);
    EXPECT_EQ(conv_uni_to_pc(&b, 0x4e00), UNI_NOTFOUND);
    EXPECT_EQ(conv_uni_to_pc(&a, 0x00e9), 0x82) << "the copy keeps the old pairs";
    // The same pair given to the other console: equal again, shared again.
    EXPECT_EQ(set_pairs(b, extra, 1), 0);
    EXPECT_EQ(map(a), map(b));
    EXPECT_EQ(map(a)->refcount, 2u);
    // Clearing a shared map gives the console an empty one.
    EXPECT_EQ(con_clear_unimap(&a), 0);
    EXPECT_NE(map(a), map(b));
    EXPECT_EQ(conv_uni_to_pc(&a, 'A'), UNI_NOTFOUND);
    EXPECT_EQ(conv_uni_to_pc(&b, 'A'), 'A');
    // Copy shares; copying from a console without a map is refused.
    console_lock();
    EXPECT_EQ(con_copy_unimap(&a, &b), 0);
    EXPECT_EQ(map(a), map(b));
    struct vc_data none{};
    none.vc_uni_pagedir_loc = &none.vc_uni_pagedir;
    EXPECT_EQ(con_copy_unimap(&a, &none), -EINVAL);
    console_unlock();
}

TEST_F(Maps, get_with_a_short_buffer_reports_the_full_count)
{
    static struct unipair pairs[400];
    u16 count = 0;
    int rc = con_get_unimap(&a, 10, user_ptr<u16>((unsigned long)&count),
                            user_ptr<struct unipair>((unsigned long)pairs));
    EXPECT_EQ(rc, -ENOMEM);
    EXPECT_EQ(count, 303u) << "every pair of the default font";
    EXPECT_EQ(pairs[0].unicode, 0u);
    rc = con_get_unimap(&a, 400, user_ptr<u16>((unsigned long)&count),
                        user_ptr<struct unipair>((unsigned long)pairs));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count, 303u);
    for (unsigned int i = 1; i < count; i++)
        EXPECT_LT(pairs[i - 1].unicode, pairs[i].unicode) << "code-point order at " << i;
    // Bad pairs are stored but never shown: glyphs from 512 read as none.
    const struct unipair bad[] = { { 0x4e01, 600 }, { 0xffff, 0xffff } };
    EXPECT_EQ(set_pairs(a, bad, 2), 0);
    EXPECT_EQ(conv_uni_to_pc(&a, 0x4e01), UNI_NOTFOUND);
    // A list that faults midway: what came first is stored, -EFAULT told.
    static struct unipair some[64];
    for (int i = 0; i < 64; i++)
        some[i] = { (u16)(0x5000 + i), (u16)('a' + i % 26) };
    host_user_fault_countdown = 40 * 4;
    EXPECT_EQ(set_pairs(a, some, 64), -EFAULT);
    host_user_fault_countdown = -1;
    EXPECT_EQ(conv_uni_to_pc(&a, 0x5000), 'a');
    EXPECT_EQ(conv_uni_to_pc(&a, 0x503f), UNI_NOTFOUND);
}

TEST_F(Maps, inverse_tables_and_the_user_table)
{
    // Latin-1: the glyph of "A" back to 65, not to a control byte.
    EXPECT_EQ(inverse_translate(&a, 'A', 0), 'A');
    EXPECT_EQ(inverse_translate(&a, 0x82, 0), 0xe9);
    EXPECT_EQ(inverse_translate(&a, 0x82, 1), 0xe9);
    EXPECT_EQ(inverse_translate(&a, 225, 1), 0x00df) << "the lowest code point of the glyph";
    EXPECT_EQ(inverse_translate(&a, 512, 1), 0);
    EXPECT_EQ(inverse_translate(&a, -1, 0), 0);
    console_lock();
    set_translate(IBMPC_MAP, &a);
    console_unlock();
    EXPECT_EQ(inverse_translate(&a, 0x82, 0), 0x82);

    // The 8-bit user table: set bytes, read back the glyphs they name.
    unsigned char in[256], out[256];
    for (int i = 0; i < 256; i++)
        in[i] = (unsigned char)(255 - i);
    int saved_fg = fg_console;
    fg_console = A;
    EXPECT_EQ(con_set_trans_old(user_ptr<unsigned char>((unsigned long)in)), 0);
    EXPECT_EQ(con_get_trans_old(user_ptr<unsigned char>((unsigned long)out)), 0);
    fg_console = saved_fg;
    EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
    EXPECT_EQ(conv_8bit_to_uni(0), 0xf0ffu);
    // The Unicode user table, and conversions both ways.
    unsigned short uin[256], uout[256];
    for (int i = 0; i < 256; i++)
        uin[i] = (unsigned short)(0xf000 + i);
    uin['x'] = 0x263a;
    EXPECT_EQ(con_set_trans_new(user_ptr<unsigned short>((unsigned long)uin)), 0);
    EXPECT_EQ(con_get_trans_new(user_ptr<unsigned short>((unsigned long)uout)), 0);
    EXPECT_EQ(memcmp(uin, uout, sizeof(uin)), 0);
    EXPECT_EQ(conv_8bit_to_uni('x'), 0x263au);
    EXPECT_EQ(conv_8bit_to_uni('y'), (u32)'y');
    EXPECT_EQ(conv_uni_to_8bit(0x263a), 'x');
    EXPECT_EQ(conv_uni_to_8bit('y'), 'y');
    EXPECT_EQ(conv_uni_to_8bit(0x4e00), -1);
    for (int i = 0; i < 256; i++)
        uin[i] = (unsigned short)(0xf000 + i);
    EXPECT_EQ(con_set_trans_new(user_ptr<unsigned short>((unsigned long)uin)), 0);
    // An unreadable table changes nothing.
    host_user_fault_countdown = 10;
    EXPECT_EQ(con_set_trans_old(user_ptr<unsigned char>((unsigned long)in)), -EFAULT);
    host_user_fault_countdown = -1;
    EXPECT_EQ(conv_8bit_to_uni('q'), (u32)'q');
}

} // namespace
