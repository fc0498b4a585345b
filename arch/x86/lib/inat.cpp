// The opcode attribute tables of the instruction decoder and their
// accessors. The tables are built at compile time from the row lists
// below (our reading of the processor manuals' opcode maps): one row per
// opcode range with the prefixes under which it exists, so an opcode with
// prefix-selected forms gets its variant tables without copying by hand.
#include <x86/inat.h>

namespace {

// Last-prefix masks of a row: no prefix, 66, F3, F2.
constexpr u8 P0 = 1, P66 = 2, PF3 = 4, PF2 = 8, ALL = 15;

constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t Ib = INAT_MAKE_IMM(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = INAT_MAKE_IMM(INAT_IMM_WORD);
constexpr insn_attr_t Iz = INAT_MAKE_IMM(INAT_IMM_VWORD32);
// Used for b8 to bf alone, the moves whose immediate grows to eight bytes under REX.W; Iz stays at
// four bytes at most.
constexpr insn_attr_t Iv = INAT_MAKE_IMM(INAT_IMM_VWORD);
constexpr insn_attr_t Ap = INAT_MAKE_IMM(INAT_IMM_PTR);
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t V = INAT_VEXOK;
// Both flags are needed: build tests INAT_VEXOK when it fills the VEX tables, so a row with just
// INAT_VEXONLY would be missing there.
constexpr insn_attr_t VO = INAT_VEXONLY | INAT_VEXOK;
constexpr insn_attr_t pfx(int id) { return INAT_MAKE_PREFIX(id); }
constexpr insn_attr_t esc(int id) { return INAT_MAKE_ESCAPE(id); }
constexpr insn_attr_t grp(int id) { return INAT_MAKE_GROUP(id); }

// Our group numbers (the ModRM reg field picks the operation).
enum : int {
    // The numbers index inat_group_tables, whose rows stand in the same order, so renumbering here
    // means moving rows there.
    G_ARITH = 1,    // 80-83
    G_POP = 2,      // 8F
    G_SHIFT = 3,    // C0, C1, D0-D3
    G_UNARY_B = 4,  // F6
    G_UNARY_V = 5,  // F7
    G_INCDEC_B = 6, // FE
    G_INCDEC_V = 7, // FF
    G_0F00 = 8,
    G_0F01 = 9,
    G_BT = 10,      // 0F BA
    G_0FC7 = 11,
    G_UD1 = 12,     // 0F B9
    G_MOV_B = 13,   // C6
    G_MOV_V = 14,   // C7
    G_SHIFT_W = 15, // 0F 71
    G_SHIFT_D = 16, // 0F 72
    G_SHIFT_Q = 17, // 0F 73
    G_0FAE = 18,
    G_PREFETCH = 19, // 0F 18
    G_BMI = 20,     // VEX 0F 38 F3
    G_PREFETCHW = 21, // 0F 0D
};

// A range of opcodes, lo and hi included. pfx masks the last prefixes under which the range
// exists; left out, it exists under all four. {0x13, 0x13, M | V, P0 | P66} is valid bare and with
// 66, and leaves its entry in the F3 and F2 tables at zero.
struct row {
    u8 lo, hi;
    insn_attr_t attr;
    u8 pfx = ALL;
};

// The struct wrapper lets build return a whole table, which a bare array does not allow. Entries
// start at zero because build ORs attributes into them.
struct table256 {
    insn_attr_t a[INAT_OPCODE_TABLE_SIZE] = {};
};

// The table of last-prefix mask bit `bit` (0: no prefix). In the no-prefix
// table an opcode that has rows for some prefixes only carries the variant
// flag. VEX tables take the rows that may be VEX-encoded.
template <unsigned N>
consteval table256 build(const row (&rows)[N], unsigned bit, bool vex)
{
    table256 t;
    for (const row &r : rows) {
        // op must be wider than u8: in a row that ends at 0xff a byte would wrap to 0 and the loop
        // would not end.
        for (unsigned op = r.lo; op <= r.hi; op++) {
            if (vex && !(r.attr & INAT_VEXOK))
                continue;
            // The flag goes in even when the row lacks P0. For 0F 38 10, which exists with 66
            // alone, the no-prefix table holds just INAT_VARIANT, and that flag sends
            // variant_entry on to the 66 table, where M is found.
            if (!vex && bit == 0 && r.pfx != ALL)
                t.a[op] |= INAT_VARIANT;
            // Rows that share both an opcode and a prefix would have their attributes merged. The
            // two rows for 0F 38 f6 stay apart: one covers 66 and F3, the other F2.
            if (r.pfx & (1u << bit))
                t.a[op] |= r.attr;
        }
    }
    // A VEX prefix names its table directly through vex_p, so the VEX lookup does not consult this
    // flag.
    if (vex)
        for (insn_attr_t &a : t.a)
            a &= ~INAT_VARIANT;
    return t;
}

// Opcodes without a row, such as 0x90, get attribute zero: no ModRM, no immediate, no prefix. f6
// and f7 show no immediate because it depends on the ModRM reg field; group_unary_b and
// group_unary_v add it. c4 and c5 carry M beside the VEX prefix because outside 64-bit mode the
// same bytes can be LES and LDS.
constexpr row primary_rows[] = {
    {0x00, 0x03, M}, {0x04, 0x04, Ib}, {0x05, 0x05, Iz},
    {0x08, 0x0b, M}, {0x0c, 0x0c, Ib}, {0x0d, 0x0d, Iz}, {0x0f, 0x0f, esc(INAT_ESC_0F)},
    {0x10, 0x13, M}, {0x14, 0x14, Ib}, {0x15, 0x15, Iz},
    {0x18, 0x1b, M}, {0x1c, 0x1c, Ib}, {0x1d, 0x1d, Iz},
    {0x20, 0x23, M}, {0x24, 0x24, Ib}, {0x25, 0x25, Iz}, {0x26, 0x26, pfx(INAT_PFX_ES)},
    {0x28, 0x2b, M}, {0x2c, 0x2c, Ib}, {0x2d, 0x2d, Iz}, {0x2e, 0x2e, pfx(INAT_PFX_CS)},
    {0x30, 0x33, M}, {0x34, 0x34, Ib}, {0x35, 0x35, Iz}, {0x36, 0x36, pfx(INAT_PFX_SS)},
    {0x38, 0x3b, M}, {0x3c, 0x3c, Ib}, {0x3d, 0x3d, Iz}, {0x3e, 0x3e, pfx(INAT_PFX_DS)},
    {0x40, 0x4f, pfx(INAT_PFX_REX)},
    {0x50, 0x5f, F64},
    {0x62, 0x63, M}, {0x64, 0x64, pfx(INAT_PFX_FS)}, {0x65, 0x65, pfx(INAT_PFX_GS)},
    {0x66, 0x66, pfx(INAT_PFX_OPNDSZ)}, {0x67, 0x67, pfx(INAT_PFX_ADDRSZ)},
    {0x68, 0x68, Iz | F64}, {0x69, 0x69, M | Iz}, {0x6a, 0x6a, Ib | F64}, {0x6b, 0x6b, M | Ib},
    {0x70, 0x7f, Ib | F64},
    {0x80, 0x80, grp(G_ARITH) | Ib}, {0x81, 0x81, grp(G_ARITH) | Iz},
    {0x82, 0x83, grp(G_ARITH) | Ib}, {0x84, 0x8e, M}, {0x8f, 0x8f, grp(G_POP)},
    {0x9a, 0x9a, Ap}, {0x9c, 0x9d, F64},
    {0xa0, 0xa3, INAT_MOFFSET}, {0xa8, 0xa8, Ib}, {0xa9, 0xa9, Iz},
    {0xb0, 0xb7, Ib}, {0xb8, 0xbf, Iv},
    {0xc0, 0xc1, grp(G_SHIFT) | Ib}, {0xc2, 0xc2, Iw | F64}, {0xc3, 0xc3, F64},
    {0xc4, 0xc4, pfx(INAT_PFX_VEX3) | M}, {0xc5, 0xc5, pfx(INAT_PFX_VEX2) | M},
    {0xc6, 0xc6, grp(G_MOV_B) | Ib}, {0xc7, 0xc7, grp(G_MOV_V) | Iz},
    {0xc8, 0xc8, Iw | INAT_SCNDIMM}, {0xc9, 0xc9, F64}, {0xca, 0xca, Iw}, {0xcd, 0xcd, Ib},
    {0xd0, 0xd3, grp(G_SHIFT)}, {0xd4, 0xd5, Ib}, {0xd8, 0xdf, M},
    {0xe0, 0xe3, Ib | F64}, {0xe4, 0xe7, Ib}, {0xe8, 0xe9, Iz | F64}, {0xea, 0xea, Ap},
    {0xeb, 0xeb, Ib | F64},
    {0xf0, 0xf0, pfx(INAT_PFX_LOCK)}, {0xf2, 0xf2, pfx(INAT_PFX_REPNE)},
    {0xf3, 0xf3, pfx(INAT_PFX_REPE)},
    {0xf6, 0xf6, grp(G_UNARY_B)}, {0xf7, 0xf7, grp(G_UNARY_V)},
    {0xfe, 0xfe, grp(G_INCDEC_B)}, {0xff, 0xff, grp(G_INCDEC_V)},
};

// 0F xx.
constexpr row escape1_rows[] = {
    {0x00, 0x00, grp(G_0F00)}, {0x01, 0x01, grp(G_0F01)}, {0x02, 0x03, M},
    {0x0d, 0x0d, grp(G_PREFETCHW)}, {0x0f, 0x0f, M | Ib},
    {0x10, 0x12, M | V}, {0x13, 0x13, M | V, P0 | P66}, {0x14, 0x15, M | V, P0 | P66},
    {0x16, 0x16, M | V, P0 | P66 | PF3}, {0x17, 0x17, M | V, P0 | P66},
    {0x18, 0x18, grp(G_PREFETCH)}, {0x19, 0x1f, M},
    {0x20, 0x23, M},
    {0x28, 0x29, M | V, P0 | P66}, {0x2a, 0x2a, M | V}, {0x2b, 0x2b, M | V, P0 | P66},
    {0x2c, 0x2d, M | V}, {0x2e, 0x2f, M | V, P0 | P66},
    {0x38, 0x38, esc(INAT_ESC_0F38)}, {0x3a, 0x3a, esc(INAT_ESC_0F3A)},
    {0x40, 0x4f, M},
    {0x50, 0x50, M | V, P0 | P66}, {0x51, 0x51, M | V}, {0x52, 0x53, M | V, P0 | PF3},
    {0x54, 0x57, M | V, P0 | P66}, {0x58, 0x5a, M | V}, {0x5b, 0x5b, M | V, P0 | P66 | PF3},
    {0x5c, 0x5f, M | V},
    {0x60, 0x6b, M | V, P0 | P66}, {0x6c, 0x6d, M | V, P66}, {0x6e, 0x6e, M | V, P0 | P66},
    {0x6f, 0x6f, M | V, P0 | P66 | PF3},
    {0x70, 0x70, M | Ib | V}, {0x71, 0x71, grp(G_SHIFT_W) | Ib | V},
    {0x72, 0x72, grp(G_SHIFT_D) | Ib | V}, {0x73, 0x73, grp(G_SHIFT_Q) | Ib | V},
    {0x74, 0x76, M | V, P0 | P66}, {0x77, 0x77, V, P0}, {0x78, 0x79, M, P0},
    {0x7c, 0x7d, M | V, P66 | PF2}, {0x7e, 0x7f, M | V, P0 | P66 | PF3},
    {0x80, 0x8f, Iz | F64},
    {0x90, 0x9f, M},
    {0xa0, 0xa1, F64}, {0xa3, 0xa3, M}, {0xa4, 0xa4, M | Ib}, {0xa5, 0xa5, M},
    {0xa8, 0xa9, F64}, {0xab, 0xab, M}, {0xac, 0xac, M | Ib}, {0xad, 0xad, M},
    {0xae, 0xae, grp(G_0FAE)}, {0xaf, 0xaf, M},
    {0xb0, 0xb7, M}, {0xb8, 0xb8, M, PF3}, {0xb9, 0xb9, grp(G_UD1)},
    {0xba, 0xba, grp(G_BT) | Ib}, {0xbb, 0xbf, M},
    {0xc0, 0xc1, M}, {0xc2, 0xc2, M | Ib | V}, {0xc3, 0xc3, M, P0},
    {0xc4, 0xc6, M | Ib | V, P0 | P66}, {0xc7, 0xc7, grp(G_0FC7)},
    {0xd0, 0xd0, M | V, P66 | PF2}, {0xd1, 0xd5, M | V, P0 | P66},
    {0xd6, 0xd6, M | V, P66 | PF3 | PF2}, {0xd7, 0xdf, M | V, P0 | P66},
    {0xe0, 0xe5, M | V, P0 | P66}, {0xe6, 0xe6, M | V, P66 | PF3 | PF2},
    {0xe7, 0xef, M | V, P0 | P66},
    {0xf0, 0xf0, M | V, PF2}, {0xf1, 0xfe, M | V, P0 | P66}, {0xff, 0xff, M},
};

// 0F 38 xx: every form has ModRM and no immediate.
constexpr row escape2_rows[] = {
    {0x00, 0x0b, M | V, P0 | P66}, {0x0c, 0x0f, M | VO, P66},
    {0x10, 0x10, M, P66}, {0x13, 0x13, M | VO, P66}, {0x14, 0x15, M, P66},
    {0x16, 0x16, M | VO, P66}, {0x17, 0x17, M | V, P66}, {0x18, 0x1a, M | VO, P66},
    {0x1c, 0x1e, M | V, P0 | P66},
    {0x20, 0x25, M | V, P66}, {0x28, 0x2b, M | V, P66}, {0x2c, 0x2f, M | VO, P66},
    {0x30, 0x35, M | V, P66}, {0x36, 0x36, M | VO, P66}, {0x37, 0x41, M | V, P66},
    {0x45, 0x47, M | VO, P66}, {0x58, 0x5a, M | VO, P66}, {0x78, 0x79, M | VO, P66},
    {0x80, 0x82, M, P66}, {0x8c, 0x8c, M | VO, P66}, {0x8e, 0x8e, M | VO, P66},
    {0x90, 0x93, M | VO, P66}, {0x96, 0x9f, M | VO, P66}, {0xa6, 0xaf, M | VO, P66},
    {0xb6, 0xbf, M | VO, P66},
    {0xc8, 0xcd, M, P0}, {0xdb, 0xdf, M | V, P66},
    {0xf0, 0xf1, M, P0 | P66 | PF2}, {0xf2, 0xf2, M | VO, P0},
    {0xf3, 0xf3, grp(G_BMI) | VO, P0}, {0xf5, 0xf5, M | VO, P0 | PF3 | PF2},
    {0xf6, 0xf6, M, P66 | PF3}, {0xf6, 0xf6, M | VO, PF2}, {0xf7, 0xf7, M | VO},
};

// 0F 3A xx: every form has ModRM and a one-byte immediate.
constexpr row escape3_rows[] = {
    {0x00, 0x02, M | Ib | VO, P66}, {0x04, 0x06, M | Ib | VO, P66},
    {0x08, 0x0e, M | Ib | V, P66}, {0x0f, 0x0f, M | Ib | V, P0 | P66},
    {0x14, 0x17, M | Ib | V, P66}, {0x18, 0x19, M | Ib | VO, P66}, {0x1d, 0x1d, M | Ib | VO, P66},
    {0x20, 0x22, M | Ib | V, P66}, {0x38, 0x39, M | Ib | VO, P66},
    {0x40, 0x42, M | Ib | V, P66}, {0x44, 0x44, M | Ib | V, P66}, {0x46, 0x46, M | Ib | VO, P66},
    {0x4a, 0x4c, M | Ib | VO, P66}, {0x60, 0x63, M | Ib | V, P66},
    {0xcc, 0xcc, M | Ib, P0}, {0xdf, 0xdf, M | Ib | V, P66}, {0xf0, 0xf0, M | Ib | VO, PF2},
};

// No primary row sets a prefix mask, so one table is enough and none of its entries gets a variant
// flag from build.
constexpr table256 primary = build(primary_rows, 0, false);
// The index is the bit number in the prefix masks: 1 collects the P66 rows, 2 the PF3 rows, 3 the
// PF2 rows. The pointer tables below are laid out in the same order, so the masks, these arrays
// and those tables have to change together.
constexpr table256 esc1[4] = {build(escape1_rows, 0, false), build(escape1_rows, 1, false),
                              build(escape1_rows, 2, false), build(escape1_rows, 3, false)};
constexpr table256 esc2[4] = {build(escape2_rows, 0, false), build(escape2_rows, 1, false),
                              build(escape2_rows, 2, false), build(escape2_rows, 3, false)};
constexpr table256 esc3[4] = {build(escape3_rows, 0, false), build(escape3_rows, 1, false),
                              build(escape3_rows, 2, false), build(escape3_rows, 3, false)};
// The same rows, seen through the VEX filter. The pp field of a VEX prefix encodes 66, F3 and F2
// as 1, 2 and 3, which matches the order of the mask bits.
constexpr table256 avx1[4] = {build(escape1_rows, 0, true), build(escape1_rows, 1, true),
                              build(escape1_rows, 2, true), build(escape1_rows, 3, true)};
constexpr table256 avx2[4] = {build(escape2_rows, 0, true), build(escape2_rows, 1, true),
                              build(escape2_rows, 2, true), build(escape2_rows, 3, true)};
constexpr table256 avx3[4] = {build(escape3_rows, 0, true), build(escape3_rows, 1, true),
                              build(escape3_rows, 2, true), build(escape3_rows, 3, true)};

// The shift groups of 0F 71-73 exist in the MMX form and, with 66, the
// XMM one, which may also be VEX-encoded.
constexpr insn_attr_t SV = INAT_VARIANT;

} // namespace

// An array cannot be initialised from another array, so these macros spell out the 256 elements.
// The last index they reach is 192 + 48 + 12 + 3 = 255.
#define INAT_E4(t, i) t.a[i], t.a[i + 1], t.a[i + 2], t.a[i + 3]
#define INAT_E16(t, i) INAT_E4(t, i), INAT_E4(t, i + 4), INAT_E4(t, i + 8), INAT_E4(t, i + 12)
#define INAT_E64(t, i) INAT_E16(t, i), INAT_E16(t, i + 16), INAT_E16(t, i + 32), INAT_E16(t, i + 48)
#define INAT_E256(t) INAT_E64(t, 0), INAT_E64(t, 64), INAT_E64(t, 128), INAT_E64(t, 192)
#define INAT_TABLE(name, t) extern "C" const insn_attr_t name[INAT_OPCODE_TABLE_SIZE] = {INAT_E256(t)}

extern "C" {
extern const insn_attr_t inat_escape_table_1[], inat_escape_table_1_1[], inat_escape_table_1_2[],
    inat_escape_table_1_3[], inat_escape_table_2[], inat_escape_table_2_1[], inat_escape_table_2_2[],
    inat_escape_table_2_3[], inat_escape_table_3[], inat_escape_table_3_1[], inat_escape_table_3_3[];
}

INAT_TABLE(inat_primary_table, primary);
INAT_TABLE(inat_escape_table_1, esc1[0]);
INAT_TABLE(inat_escape_table_1_1, esc1[1]);
INAT_TABLE(inat_escape_table_1_2, esc1[2]);
INAT_TABLE(inat_escape_table_1_3, esc1[3]);
INAT_TABLE(inat_escape_table_2, esc2[0]);
INAT_TABLE(inat_escape_table_2_1, esc2[1]);
INAT_TABLE(inat_escape_table_2_2, esc2[2]);
INAT_TABLE(inat_escape_table_2_3, esc2[3]);
INAT_TABLE(inat_escape_table_3, esc3[0]);
INAT_TABLE(inat_escape_table_3_1, esc3[1]);
INAT_TABLE(inat_escape_table_3_3, esc3[3]);
// No 0F 3A form takes F3.
static_assert([] {
    // An F3 row added to escape3_rows stops the build here. It would need a table of its own in
    // place of the nullptr in inat_escape_tables, and in inat_avx_tables too if it may be
    // VEX-encoded.
    for (insn_attr_t a : esc3[2].a)
        if (a)
            return false;
    return true;
}());

namespace {
const insn_attr_t avx_1_0[] = {INAT_E256(avx1[0])}, avx_1_1[] = {INAT_E256(avx1[1])},
                  avx_1_2[] = {INAT_E256(avx1[2])}, avx_1_3[] = {INAT_E256(avx1[3])},
                  avx_2_0[] = {INAT_E256(avx2[0])}, avx_2_1[] = {INAT_E256(avx2[1])},
                  avx_2_2[] = {INAT_E256(avx2[2])}, avx_2_3[] = {INAT_E256(avx2[3])},
                  avx_3_0[] = {INAT_E256(avx3[0])}, avx_3_1[] = {INAT_E256(avx3[1])},
                  avx_3_3[] = {INAT_E256(avx3[3])};

// Group tables, indexed by ModRM reg; a missing group keeps the opcode's
// own attribute for every reg.
const insn_attr_t group_pop[8] = {F64};
// Reg 0 and 1 are TEST, the operations of f6 and f7 that take an immediate; the remaining entries
// are zero.
const insn_attr_t group_unary_b[8] = {Ib, Ib};
const insn_attr_t group_unary_v[8] = {Iz, Iz};
// Reg 2, 4 and 6 are the near call, the near jump and push, which default to 64-bit operands. The
// increment, decrement and far forms do not.
const insn_attr_t group_incdec_v[8] = {0, 0, F64, 0, F64, 0, F64, 0};
// Bare, these entries hold just the variant flag, which lets a 66 prefix lead on to
// group_shift_w_66. The immediate stands in the opcode's own row in escape1_rows.
const insn_attr_t group_shift_w[8] = {0, 0, SV, 0, SV, 0, SV, 0};
const insn_attr_t group_shift_w_66[8] = {0, 0, V, 0, V, 0, V, 0};
const insn_attr_t group_shift_q[8] = {0, 0, SV, 0, 0, 0, SV, 0};
const insn_attr_t group_shift_q_66[8] = {0, 0, V, V, 0, 0, V, V};
// Reg 1 to 3 are BLSR, BLSMSK and BLSI.
const insn_attr_t group_bmi[8] = {0, V, V, V};
} // namespace

extern "C" {
// The first index is the escape id, the second the last-prefix id. Row 0 is a placeholder, since
// the lookup refuses ids below 1. The nullptr stands for a table whose entries would all be zero.
const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1] = {
    {},
    {inat_escape_table_1, inat_escape_table_1_1, inat_escape_table_1_2, inat_escape_table_1_3},
    {inat_escape_table_2, inat_escape_table_2_1, inat_escape_table_2_2, inat_escape_table_2_3},
    {inat_escape_table_3, inat_escape_table_3_1, nullptr, inat_escape_table_3_3},
};

// In group-number order, so that an index stays where its enumerator says.
const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1] = {
    {},
    {},                                 // G_ARITH
    {group_pop},                        // G_POP
    {},                                 // G_SHIFT
    {group_unary_b},                    // G_UNARY_B
    {group_unary_v},                    // G_UNARY_V
    {},                                 // G_INCDEC_B
    {group_incdec_v},                   // G_INCDEC_V
    {}, {}, {}, {}, {}, {}, {},         // G_0F00 .. G_MOV_V
    {group_shift_w, group_shift_w_66},  // G_SHIFT_W
    {group_shift_w, group_shift_w_66},  // G_SHIFT_D
    {group_shift_q, group_shift_q_66},  // G_SHIFT_Q
    {}, {},                             // G_0FAE, G_PREFETCH
    {group_bmi},                        // G_BMI
};
// The rows above are matched to groups by position, so a new group's row belongs at the place of
// its number.
static_assert(G_SHIFT_W == 15 && G_BMI == 20);

// The first index is the VEX map number: 1 is 0F, 2 is 0F 38 and 3 is 0F 3A. Map 0 has no table,
// and its lookups give zero.
const insn_attr_t *const inat_avx_tables[INAT_VEXM_MAX + 1][INAT_LSTPFX_MAX + 1] = {
    {},
    {avx_1_0, avx_1_1, avx_1_2, avx_1_3},
    {avx_2_0, avx_2_1, avx_2_2, avx_2_3},
    {avx_3_0, avx_3_1, nullptr, avx_3_3},
};

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
    return inat_primary_table[opcode];
}

// Prefix bytes are rows of the primary table, so the same lookup serves them. The result is the
// lpfx_id that the functions below take.
int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
    return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}

// A variant table is consulted only for an entry that says it has one.
static insn_attr_t variant_entry(const insn_attr_t *const *tables, unsigned idx, int lpfx_id)
{
    const insn_attr_t *base = tables[0];
    if (!base)
        return 0;
    insn_attr_t attr = base[idx];
    // Without the flag a prefix changes nothing: 66 0F 40 uses the entry of 0F 40. With it, 66 0F
    // 6c moves on to the 66 table and finds M | V, F3 0F 6c finds zero in the F3 table, and a bare
    // 0F 6c stops here with the flag alone.
    if (!inat_has_variant(attr) || lpfx_id <= 0 || lpfx_id > INAT_LSTPFX_MAX)
        return attr;
    const insn_attr_t *t = tables[lpfx_id];
    return t ? t[idx] : 0;
}

// Escapes chain through esc_attr. For 66 0F 38 17, the attribute of 0f selects table 1, where 38
// yields the attribute that selects table 2; there 17 is looked up with the id of the 66 prefix.
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
    int n = inat_escape_id(esc_attr);
    if (n < 1 || n > INAT_ESC_MAX)
        return 0;
    return variant_entry(inat_escape_tables[n], opcode, lpfx_id);
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
    int n = inat_group_id(grp_attr);
    insn_attr_t common = inat_group_common_attribute(grp_attr);
    // Groups such as G_ARITH have no table, because their operations all decode alike.
    if (!inat_group_tables[n][0])
        return common;
    // The reg field is bits 3 to 5 of ModRM. For ff d0, (0xd0 & 0x38) >> 3 is 2, so group_incdec_v
    // adds F64 for the near call.
    return variant_entry(inat_group_tables[n], ((modrm) & 0x38u) >> 3, lpfx_id) | common;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
    if (vex_m > INAT_VEXM_MAX || vex_p > INAT_VEXP_MAX)
        return 0;
    const insn_attr_t *base = inat_avx_tables[vex_m][0];
    if (!base)
        return 0;
    // A group opcode gets its no-prefix entry whatever vex_p says; the prefix matters later, in
    // inat_get_group_attribute. The group rows allowed under VEX, 0F 71 to 73 and 0F 38 f3, all
    // include P0, so the base table has them.
    if (inat_is_group(base[opcode]) || vex_p == 0)
        return base[opcode];
    // Opcode 6c in map 1 gives M | V for vex_p 1, and zero for vex_p 2, where it has no form.
    const insn_attr_t *t = inat_avx_tables[vex_m][vex_p];
    return t ? t[opcode] : 0;
}
}
