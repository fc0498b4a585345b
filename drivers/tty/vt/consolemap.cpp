// The virtual consoles' character maps: the four byte-to-Unicode tables,
// the shared per-console Unicode-to-glyph directories built by default from
// the default font's table, the inverse tables, and the map ioctls.
#include <tovra/consolemap.h>
#include <tovra/vt_kern.h>
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/sched.h>

namespace consolemap_detail {
// Makes new_map return null once for this task and is then reset, so the next allocation goes
// ahead as usual.
struct task_struct *new_map_fails_for;
}

namespace {

// Glyphs run from 0 to 511. Larger values count as unmapped, among them the 0xffff of an empty
// slot.
constexpr int MAX_GLYPH = 512;

// fn(code point, glyph) for every slot of the map's present pages, in
// code-point order, until fn returns non-zero (which is returned).
template <typename F>
int for_each_unipair(const struct uni_pagedir *p, F fn)
{
    // A code point splits into 5, 5 and 6 bits, and 32 * 32 * 64 covers 65536 values. Absent rows
    // and pages are skipped, but empty slots of a present page reach fn with glyph 0xffff, so fn
    // has to filter them.
    for (unsigned int i = 0; i < 32; i++) {
        u16 **p1 = p->uni_pgdir[i];
        if (!p1)
            continue;
        for (unsigned int j = 0; j < 32; j++) {
            u16 *p2 = p1[j];
            if (!p2)
                continue;
            // For example, i = 4, j = 22, k = 8 gives 8192 + 1408 + 8 = 9608, which is 0x2588.
            for (unsigned int k = 0; k < 64; k++)
                if (int r = fn((u16)((i << 11) + (j << 6) + k), p2[k]))
                    return r;
        }
    }
    return 0;
}

// Code page 437, bytes 128-255.
constexpr unsigned short cp437_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Its graphic symbols for bytes 1-31.
constexpr unsigned short cp437_low[32] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
    0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
};

// Takes b from 0 to 255. Byte 127 has a graphic symbol too, while 32 to 126 are plain ASCII; byte
// 128 gives the first high entry, 0x00c7.
constexpr unsigned short ibmpc(unsigned int b)
{
    if (b < 32)
        return cp437_low[b];
    if (b == 127)
        return 0x2302;
    if (b < 128)
        return (unsigned short)b;
    return cp437_high[b - 128];
}

// VT100 line drawing over the identity, bytes 43-126.
struct graf_entry {
    unsigned char byte;
    unsigned short uni;
};
constexpr graf_entry graf_entries[] = {
    { 43, 0x2192 }, { 44, 0x2190 }, { 45, 0x2191 }, { 46, 0x2193 }, { 48, 0x2588 },
    { 95, 0x00a0 }, { 96, 0x25c6 }, { 97, 0x2592 }, { 98, 0x2409 }, { 99, 0x240c },
    { 100, 0x240d }, { 101, 0x240a }, { 102, 0x00b0 }, { 103, 0x00b1 }, { 104, 0x2591 },
    { 105, 0x240b }, { 106, 0x2518 }, { 107, 0x2510 }, { 108, 0x250c }, { 109, 0x2514 },
    { 110, 0x253c }, { 111, 0x23ba }, { 112, 0x23bb }, { 113, 0x2500 }, { 114, 0x23bc },
    { 115, 0x23bd }, { 116, 0x251c }, { 117, 0x2524 }, { 118, 0x2534 }, { 119, 0x252c },
    { 120, 0x2502 }, { 121, 0x2264 }, { 122, 0x2265 }, { 123, 0x03c0 }, { 124, 0x2260 },
    { 125, 0x00a3 }, { 126, 0x00b7 },
};

constexpr unsigned short lat1(unsigned int b) { return (unsigned short)b; }
// Bytes without an entry map to themselves: 113 gives 0x2500, 65 stays 65.
constexpr unsigned short graf(unsigned int b)
{
    for (const graf_entry &e : graf_entries)
        if (e.byte == b)
            return e.uni;
    return (unsigned short)b;
}
// Byte b names glyph b directly, so these entries work without a map.
constexpr unsigned short user(unsigned int b) { return (unsigned short)(UNI_DIRECT_BASE + b); }

// Code points the default font shows besides its code-page-437 character;
// glyph 225 shows beta first.
struct extra_entry {
    unsigned char glyph;
    unsigned short uni;
};
constexpr extra_entry dfont_extra[] = {
    { 4, 0x25c6 }, { 15, 0x00a4 }, { 16, 0x25ba }, { 17, 0x25c4 }, { 34, 0x00a8 },
    { 39, 0x00b4 }, { 44, 0x00b8 }, { 45, 0x00ad },
    { 65, 0x00c0 }, { 65, 0x00c1 }, { 65, 0x00c2 }, { 65, 0x00c3 },
    { 67, 0x00a9 }, { 68, 0x00d0 }, { 69, 0x00c8 }, { 69, 0x00ca }, { 69, 0x00cb },
    { 73, 0x00cc }, { 73, 0x00cd }, { 73, 0x00ce }, { 73, 0x00cf }, { 75, 0x212a },
    { 79, 0x00d2 }, { 79, 0x00d3 }, { 79, 0x00d4 }, { 79, 0x00d5 }, { 82, 0x00ae },
    { 85, 0x00d9 }, { 85, 0x00da }, { 85, 0x00db }, { 89, 0x00dd },
    { 95, 0x23bd }, { 95, 0xf804 }, { 97, 0x00e3 }, { 111, 0x00f5 }, { 120, 0x00d7 },
    { 121, 0x00fd }, { 124, 0x00a6 }, { 143, 0x212b }, { 230, 0x03bc }, { 232, 0x00d8 },
    { 234, 0x2126 }, { 235, 0x00f0 }, { 237, 0x00f8 }, { 238, 0x2208 }, { 254, 0xfffd },
};

// 256 base characters, the additional beta and 46 extras make 303.
constexpr unsigned int DFONT_ENTRIES = 256 + 1 + sizeof(dfont_extra) / sizeof(dfont_extra[0]);

// The code points of glyph g are count[g] neighbouring entries of table. No start index is stored,
// so a reader has to walk the glyphs from 0 upwards and consume the entries as it goes.
struct dfont_t {
    unsigned char count[256];
    unsigned short table[DFONT_ENTRIES];
};

constexpr dfont_t build_dfont()
{
    dfont_t d{};
    unsigned int n = 0;
    for (unsigned int g = 0; g < 256; g++) {
        unsigned int c = 0;
        // Glyph 225 gets 0x03b2 here and 0x00df from ibmpc, a count of 2. Glyph 65 gets 0x0041 and
        // four accented letters, a count of 5.
        if (g == 225) {
            d.table[n++] = 0x03b2;
            c++;
        }
        d.table[n++] = ibmpc(g);
        c++;
        for (const extra_entry &e : dfont_extra)
            if (e.glyph == g) {
                d.table[n++] = e.uni;
                c++;
            }
        d.count[g] = (unsigned char)c;
    }
    return d;
}

constexpr dfont_t dfont = build_dfont();
// The literal has to change together with dfont_extra.
static_assert(DFONT_ENTRIES == 303);

constexpr unsigned int count_sum()
{
    unsigned int s = 0;
    for (unsigned char c : dfont.count)
        s += c;
    return s;
}
// The counts must cover the table exactly, or con_set_default_unimap would run past its end or
// miss its tail.
static_assert(count_sum() == DFONT_ENTRIES);

} // namespace

extern "C" {

// The map built from the default font, shared by every console using it;
// guarded by the console lock, as is every map.
struct uni_pagedir *dflt;

} // extern "C"

namespace {

// The map pointer sits in the console's own field or, when vc_uni_pagedir_loc is set, wherever
// that points. Going through here for reads and writes keeps both cases on the same slot.
unsigned long *map_slot(const struct vc_data *vc)
{
    auto *v = const_cast<struct vc_data *>(vc);
    return v->vc_uni_pagedir_loc ? v->vc_uni_pagedir_loc : &v->vc_uni_pagedir;
}

struct uni_pagedir *get_map(const struct vc_data *vc)
{
    return (struct uni_pagedir *)*map_slot(vc);
}

// Stores the pointer and nothing else; the reference counts are the caller's job.
void set_map(struct vc_data *vc, struct uni_pagedir *p)
{
    *map_slot(vc) = (unsigned long)p;
}

} // namespace

extern "C" {

// Builds glyph-to-byte for table i by sending the 256 bytes forward through the map installed on
// vc, so p has to be that map. If the allocation fails the table stays null, and inverse_translate
// falls back to the glyph number.
static void set_inverse_transl(struct vc_data *vc, struct uni_pagedir *p, int i)
{
    if (!p)
        return;
    unsigned char *q = p->inverse_translations[i];
    if (!q) {
        q = (unsigned char *)kmalloc(MAX_GLYPH, GFP_KERNEL);
        if (!q)
            return;
        p->inverse_translations[i] = q;
    }
    memset(q, 0, MAX_GLYPH);
    // Printable bytes win over control bytes; the first printable one wins.
    for (unsigned int j = 0; j < 256; j++) {
        int glyph = conv_uni_to_pc(vc, translations[i][j]);
        // A value below 32 means the slot is empty or held by a control byte, so it may still be
        // replaced.
        if (glyph >= 0 && glyph < MAX_GLYPH && q[glyph] < 32)
            q[glyph] = (unsigned char)j;
    }
}

// Glyph-to-code-point in the same way. As the walk ascends, the lowest code point from 32 up wins:
// of 0x0041 and 0x00c0 to 0x00c3, which the default font shows with glyph 65, 0x0041 is kept.
static void set_inverse_trans_unicode(struct uni_pagedir *p)
{
    if (!p)
        return;
    u16 *q = p->inverse_trans_unicode;
    if (!q) {
        q = (u16 *)kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL);
        if (!q)
            return;
        p->inverse_trans_unicode = q;
    }
    memset(q, 0, MAX_GLYPH * sizeof(u16));
    for_each_unipair(p, [q](u16 unicode, u16 glyph) {
        if (glyph < MAX_GLYPH && q[glyph] < 32)
            q[glyph] = unicode;
        return 0;
    });
}

// The inverse of the user table is derived from it and must be rebuilt after a change. q saves the
// repeat when neighbouring consoles share a map; a repeat further on merely builds the same table
// again.
static void update_user_maps()
{
    struct uni_pagedir *q = nullptr;
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        struct uni_pagedir *p = get_map(vc_cons[i].d);
        if (p && p != q) {
            set_inverse_transl(vc_cons[i].d, p, USER_MAP);
            q = p;
        }
    }
}

} // extern "C"

namespace {

// Frees the rows, pages and inverse tables; the record stays.
void con_release_unimap(struct uni_pagedir *p)
{
    // An emptied map no longer describes the default font, so dflt must not go on pointing at it.
    if (p == dflt)
        dflt = nullptr;
    for (unsigned int i = 0; i < 32; i++) {
        u16 **p1 = p->uni_pgdir[i];
        if (!p1)
            continue;
        for (unsigned int j = 0; j < 32; j++)
            kfree(p1[j]);
        kfree(p1);
        p->uni_pgdir[i] = nullptr;
    }
    for (unsigned int i = 0; i < 4; i++) {
        kfree(p->inverse_translations[i]);
        p->inverse_translations[i] = nullptr;
    }
    kfree(p->inverse_trans_unicode);
    p->inverse_trans_unicode = nullptr;
}

// Gives up one reference and accepts null. The console's slot must point elsewhere by now, or it
// would be left with freed memory.
void drop_map(struct uni_pagedir *p)
{
    if (p && !--p->refcount) {
        con_release_unimap(p);
        kfree(p);
    }
}

} // namespace

extern "C" {

// Sets one mapping and makes the row and page on demand. The map must not be shared, since its
// other users would see the change. A row left empty by a failed page allocation does no harm, as
// the walkers skip null pages.
static int con_insert_unipair(struct uni_pagedir *p, u16 unicode, u16 fontpos)
{
    unsigned int n = unicode >> 11;
    u16 **p1 = p->uni_pgdir[n];
    if (!p1) {
        p1 = (u16 **)kzalloc(32 * sizeof(u16 *), GFP_KERNEL);
        if (!p1)
            return -ENOMEM;
        p->uni_pgdir[n] = p1;
    }
    n = (unicode >> 6) & 0x1f;
    u16 *p2 = p1[n];
    if (!p2) {
        p2 = (u16 *)kmalloc(64 * sizeof(u16), GFP_KERNEL);
        if (!p2)
            return -ENOMEM;
        // Fills the slots with 0xffff, meaning unmapped; zeroes would map the whole page to glyph
        // 0.
        memset(p2, 0xff, 64 * sizeof(u16));
        p1[n] = p2;
    }
    p2[unicode & 0x3f] = fontpos;
    // A fingerprint that does not depend on the order of insertion, used by con_unify_unimap to
    // rule out different maps quickly. Glyph 1 at 0x263a adds 0x100000 + 0x263a = 0x10263a.
    p->sum += ((unsigned long)fontpos << 20) + unicode;
    return 0;
}

} // extern "C"

namespace {

struct uni_pagedir *new_map()
{
    if (unlikely(READ_ONCE(consolemap_detail::new_map_fails_for) == current)) {
        WRITE_ONCE(consolemap_detail::new_map_fails_for, nullptr);
        return nullptr;
    }
    auto *q = (struct uni_pagedir *)kzalloc(sizeof(struct uni_pagedir), GFP_KERNEL);
    if (q)
        q->refcount = 1;
    return q;
}

} // namespace

extern "C" {

// A shared (or absent) map is left to its other users and replaced by an
// empty one; an unshared one is emptied in place.
static int con_do_clear_unimap(struct vc_data *vc)
{
    struct uni_pagedir *p = get_map(vc);
    if (!p || p->refcount > 1) {
        // Allocated before the old count is touched, so on failure the console keeps the map it
        // had.
        struct uni_pagedir *q = new_map();
        if (!q)
            return -ENOMEM;
        if (p)
            p->refcount--;
        set_map(vc, q);
    } else {
        con_release_unimap(p);
        // The sum has to restart with the contents, or the refilled map would not match an equal
        // one.
        p->sum = 0;
    }
    return 0;
}

} // extern "C"

namespace {

// Rows and pages must be present in both maps or absent in both: a page full of 0xffff and a
// missing page count as different.
bool maps_equal(const struct uni_pagedir *p, const struct uni_pagedir *q)
{
    for (unsigned int j = 0; j < 32; j++) {
        u16 **p1 = p->uni_pgdir[j], **q1 = q->uni_pgdir[j];
        if (!p1 && !q1)
            continue;
        if (!p1 || !q1)
            return false;
        for (unsigned int k = 0; k < 32; k++) {
            if (!p1[k] && !q1[k])
                continue;
            if (!p1[k] || !q1[k])
                return false;
            if (memcmp(p1[k], q1[k], 64 * sizeof(u16)))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

// Shares an equal map of another console instead of p; true when it did.
static bool con_unify_unimap(struct vc_data *conp, struct uni_pagedir *p)
{
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        struct uni_pagedir *q = get_map(vc_cons[i].d);
        // Equal sums are just a hint, so maps_equal still decides.
        if (!q || q == p || q->sum != p->sum)
            continue;
        if (!maps_equal(p, q))
            continue;
        q->refcount++;
        set_map(conp, q);
        // p had this console as its one user, so this frees it. A caller that gets true must fetch
        // the map again with get_map.
        drop_map(p);
        return true;
    }
    return false;
}

} // extern "C"

namespace {

// Call it once the map is complete and installed on vc, because the byte tables are built by
// lookups through the console.
void build_inverse_tables(struct vc_data *vc, struct uni_pagedir *p)
{
    for (int i = 0; i < 4; i++)
        set_inverse_transl(vc, p, i);
    set_inverse_trans_unicode(p);
}

// Copies every mapped entry of src into dst, in code-point order.
int copy_entries(struct uni_pagedir *dst, const struct uni_pagedir *src)
{
    return for_each_unipair(src, [dst](u16 unicode, u16 glyph) {
        // Leaving out empty slots keeps them out of dst's sum. An -ENOMEM from the insert ends the
        // walk and is returned.
        return glyph != 0xffff ? con_insert_unipair(dst, unicode, glyph) : 0;
    });
}

} // namespace

extern "C" {

// These spell out the calls for 16 and 256 consecutive bytes, so the tables below are filled by
// their initializers and need no setup step.
#define ROW16(f, b) f(b + 0), f(b + 1), f(b + 2), f(b + 3), f(b + 4), f(b + 5), f(b + 6), f(b + 7), \
    f(b + 8), f(b + 9), f(b + 10), f(b + 11), f(b + 12), f(b + 13), f(b + 14), f(b + 15)
#define ROW256(f) ROW16(f, 0), ROW16(f, 16), ROW16(f, 32), ROW16(f, 48), ROW16(f, 64), \
    ROW16(f, 80), ROW16(f, 96), ROW16(f, 112), ROW16(f, 128), ROW16(f, 144), ROW16(f, 160), \
    ROW16(f, 176), ROW16(f, 192), ROW16(f, 208), ROW16(f, 224), ROW16(f, 240)
unsigned short translations[4][256] = {
    { ROW256(lat1) }, { ROW256(graf) }, { ROW256(ibmpc) }, { ROW256(user) },
};
#undef ROW256
#undef ROW16

// The table each console last selected; guarded by the console lock.
unsigned char inv_translate[MAX_NR_CONSOLES];

// m must be 0 to 3. The choice is remembered per console so that inverse_translate can reverse the
// same table.
unsigned short *set_translate(int m, struct vc_data *vc)
{
    inv_translate[vc->vc_num] = (unsigned char)m;
    return translations[m];
}

// Returns a glyph from the map or the direct range, or a UNI_ code that tells why there is none.
// The direct range is tested before the map, so it works on a console that has no map.
int conv_uni_to_pc(struct vc_data *vc, long ucs)
{
    if (ucs > 0xffff)
        return UNI_NOTFOUND;
    // Catches negative values too, so the shifts below see 0x20 to 0xffff.
    if (ucs < 0x20)
        return UNI_CONTROL;
    if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f))
        return UNI_ZEROWIDTH;
    if ((ucs & ~UNI_DIRECT_MASK) == UNI_DIRECT_BASE)
        return ucs & UNI_DIRECT_MASK;
    struct uni_pagedir *p = get_map(vc);
    if (!p)
        return UNI_NOMAP;
    u16 **p1 = p->uni_pgdir[ucs >> 11];
    if (!p1)
        return UNI_NOTFOUND;
    u16 *p2 = p1[(ucs >> 6) & 0x1f];
    if (!p2)
        return UNI_NOTFOUND;
    u16 h = p2[ucs & 0x3f];
    // Empty slots hold 0xffff and fail this test.
    return h < MAX_GLYPH ? h : UNI_NOTFOUND;
}

// An entry that just names the byte's own glyph carries no character, so the byte itself is
// returned: for 0x41, a stored 0xf041 gives 0x41.
u32 conv_8bit_to_uni(unsigned char c)
{
    unsigned short uni = translations[USER_MAP][c];
    return uni == (0xf000 | c) ? c : uni;
}

// Searches the user table, and the lowest matching byte wins. The second test mirrors
// conv_8bit_to_uni, so a byte that was returned as itself is found again; -1 means no byte fits.
int conv_uni_to_8bit(u32 uni)
{
    for (unsigned int c = 0; c < 256; c++) {
        unsigned short t = translations[USER_MAP][c];
        if (t == uni || (t == (0xf000 | c) && uni == c))
            return (int)c;
    }
    return -1;
}

// Turns a glyph back into a code point or, without use_unicode, into a byte of the table the
// console last selected. A missing map or inverse table yields the glyph number itself, and a
// glyph out of range yields 0.
u16 inverse_translate(const struct vc_data *vc, int glyph, int use_unicode)
{
    if (glyph < 0 || glyph >= MAX_GLYPH)
        return 0;
    struct uni_pagedir *p = get_map(vc);
    if (!p)
        return (u16)glyph;
    if (use_unicode)
        return p->inverse_trans_unicode ? p->inverse_trans_unicode[glyph] : (u16)glyph;
    unsigned char m = inv_translate[vc->vc_num];
    return p->inverse_translations[m] ? p->inverse_translations[m][glyph] : (u16)glyph;
}

int con_set_trans_old(user_ptr<unsigned char> arg)
{
    unsigned char inbuf[256];
    // Copied before the lock is taken, so a fault leaves the table unchanged.
    if (copy_from_user(inbuf, arg, sizeof(inbuf)))
        return -EFAULT;
    console_lock();
    // The old format holds glyph numbers, which are stored as direct code points and so bypass the
    // console's map.
    for (unsigned int i = 0; i < 256; i++)
        translations[USER_MAP][i] = (unsigned short)(UNI_DIRECT_BASE | inbuf[i]);
    update_user_maps();
    console_unlock();
    return 0;
}

int con_get_trans_old(user_ptr<unsigned char> arg)
{
    unsigned char outbuf[256];
    console_lock();
    struct vc_data *fg = vc_cons[fg_console].d;
    for (unsigned int i = 0; i < 256; i++) {
        int ch = fg ? conv_uni_to_pc(fg, translations[USER_MAP][i]) : -1;
        // Results outside 0 to 255 do not fit the old format and read as 0. That covers glyphs
        // from 256 up and the -1 used when there is no foreground console.
        outbuf[i] = (ch & ~0xff) ? 0 : (unsigned char)ch;
    }
    console_unlock();
    return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

// Takes 16-bit code points unchanged, so unlike the old format an entry may depend on the
// console's map for its glyph.
int con_set_trans_new(user_ptr<unsigned short> arg)
{
    unsigned short inbuf[256];
    if (copy_from_user(inbuf, arg, sizeof(inbuf)))
        return -EFAULT;
    console_lock();
    memcpy(translations[USER_MAP], inbuf, sizeof(inbuf));
    update_user_maps();
    console_unlock();
    return 0;
}

int con_get_trans_new(user_ptr<unsigned short> arg)
{
    unsigned short outbuf[256];
    console_lock();
    // The local copy is a consistent snapshot, and the console lock is free again before user
    // memory is written.
    memcpy(outbuf, translations[USER_MAP], sizeof(outbuf));
    console_unlock();
    return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

int con_clear_unimap(struct vc_data *vc)
{
    console_lock();
    int ret = con_do_clear_unimap(vc);
    console_unlock();
    return ret;
}

// Adds ct pairs to the entries already there. A failed insert does not stop the list; the last
// error is returned, and pairs stored up to then stay.
int con_set_unimap(struct vc_data *vc, u16 ct, user_ptr<struct unipair> list)
{
    if (!ct)
        return 0;
    int err = 0;
    console_lock();
    struct uni_pagedir *p = get_map(vc);
    if (!p) {
        // A console whose map could not be made gets an empty one now.
        p = new_map();
        if (!p) {
            console_unlock();
            return -ENOMEM;
        }
        set_map(vc, p);
    } else if (p->refcount > 1) {
        // Shared: make a private copy first, or leave everything as it was.
        if ((err = con_do_clear_unimap(vc))) {
            console_unlock();
            return err;
        }
        // p stays valid although this console gave up its reference, because the map was shared
        // and its other users still hold theirs.
        struct uni_pagedir *q = get_map(vc);
        if ((err = copy_entries(q, p))) {
            // Puts the old map back along with the reference that con_do_clear_unimap took off,
            // then frees the partial copy.
            set_map(vc, p);
            p->refcount++;
            drop_map(q);
            console_unlock();
            return err;
        }
        p = q;
    } else if (p == dflt) {
        // The map is about to be edited in place and stops being the default; the next request for
        // the default builds a new one.
        dflt = nullptr;
    }

    // Pairs come in small chunks; a fault ends the list there.
    struct unipair chunk[32];
    for (unsigned int done = 0; done < ct;) {
        // With ct = 70 the chunks are 32, 32 and 6.
        unsigned int n = ct - done < 32 ? ct - done : 32;
        if (copy_from_user(chunk, list + (long)done, n * sizeof(struct unipair))) {
            err = -EFAULT;
            break;
        }
        for (unsigned int i = 0; i < n; i++)
            if (int e = con_insert_unipair(p, chunk[i].unicode, chunk[i].fontpos))
                err = e;
        done += n;
    }
    // Done after an error as well, since some pairs may have gone in. The inverse tables are built
    // just for a map that stays, as an adopted one comes with its own.
    if (!con_unify_unimap(vc, p))
        build_inverse_tables(vc, p);
    console_unlock();
    return err;
}

// Takes no lock itself, so the caller must hold the console lock. An existing default map is
// shared; otherwise this console builds it.
int con_set_default_unimap(struct vc_data *vc)
{
    struct uni_pagedir *p = get_map(vc);
    if (dflt) {
        if (p == dflt)
            return 0;
        dflt->refcount++;
        set_map(vc, dflt);
        drop_map(p);
        return 0;
    }
    int err = con_do_clear_unimap(vc);
    if (err)
        return err;
    p = get_map(vc);
    const unsigned short *q = dfont.table;
    // q runs on across the glyphs, taking count[i] entries for glyph i: one for glyph 0, two for
    // glyph 225.
    for (unsigned int i = 0; i < 256; i++)
        for (unsigned int j = dfont.count[i]; j; j--)
            if (int e = con_insert_unipair(p, *q++, (u16)i))
                err = e;
    if (con_unify_unimap(vc, p)) {
        // The map built here was freed in favour of an equal one on another console, so that one
        // becomes the default.
        dflt = get_map(vc);
        return err;
    }
    build_inverse_tables(vc, p);
    dflt = p;
    return err;
}

int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc)
{
    struct uni_pagedir *q = get_map(src_vc);
    if (!q)
        return -EINVAL;
    if (get_map(dst_vc) == q)
        return 0;
    // q is not the map being dropped, and src_vc still holds its reference, so q survives this
    // even before its count goes up.
    con_free_unimap(dst_vc);
    q->refcount++;
    set_map(dst_vc, q);
    return 0;
}

void con_free_unimap(struct vc_data *vc)
{
    struct uni_pagedir *p = get_map(vc);
    if (!p)
        return;
    // The slot is cleared first, so the console does not point at a map that the next line may
    // free.
    set_map(vc, nullptr);
    drop_map(p);
}

// Lists the mapped pairs in code-point order. Counting goes on past ct, so a list that is too
// small gets -ENOMEM along with the size it needs: with 303 pairs and ct = 100, 100 are copied and
// 303 is stored in uct.
int con_get_unimap(struct vc_data *vc, u16 ct, user_ptr<u16> uct, user_ptr<struct unipair> list)
{
    unsigned int ect = 0;
    int err = 0;
    console_lock();
    struct uni_pagedir *p = get_map(vc);
    if (p)
        for_each_unipair(p, [&](u16 unicode, u16 glyph) {
            if (glyph >= MAX_GLYPH)
                return 0;
            if (ect < ct && !err) {
                struct unipair up = { unicode, glyph };
                if (copy_to_user(list + (long)ect, &up, sizeof(up)))
                    err = -EFAULT;
            }
            ect++;
            return 0;
        });
    console_unlock();
    // The count is 16 bits wide, so a full map of 65536 pairs is reported as 0xffff instead of
    // wrapping to 0.
    if (put_user((u16)(ect > 0xffff ? 0xffff : ect), uct))
        err = -EFAULT;
    if (err)
        return err;
    return ect <= ct ? 0 : -ENOMEM;
}

// The first console without a map builds the default and later ones share it; consoles that
// already have a map keep it.
void console_map_init(void)
{
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_cons_allocated(i) && !get_map(vc_cons[i].d))
            con_set_default_unimap(vc_cons[i].d);
}

} // extern "C"
