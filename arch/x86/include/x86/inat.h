#pragma once
// Attributes of x86 opcode bytes: what follows an opcode (ModRM,
// immediates), which bytes are prefixes or escapes, and the tables that
// hold them (arch/x86/lib/inat.cpp).
#include <tovra/types.h>

typedef u32 insn_attr_t;
typedef u8 insn_byte_t;
typedef s32 insn_value_t;

#define INAT_OPCODE_TABLE_SIZE 256
#define INAT_GROUP_TABLE_SIZE 8

// Legacy prefixes; ids 1-3 also select the last-prefix table variants.
#define INAT_PFX_OPNDSZ 1   // 0x66
#define INAT_PFX_REPE   2   // 0xF3
#define INAT_PFX_REPNE  3   // 0xF2
#define INAT_PFX_LOCK   4   // 0xF0
#define INAT_PFX_CS     5
#define INAT_PFX_DS     6
#define INAT_PFX_ES     7
#define INAT_PFX_FS     8
#define INAT_PFX_GS     9
#define INAT_PFX_SS     10
#define INAT_PFX_ADDRSZ 11  // 0x67
#define INAT_PFX_REX    12  // 0x40-0x4F, 64-bit mode only
#define INAT_PFX_VEX2   13  // 0xC5
#define INAT_PFX_VEX3   14  // 0xC4
#define INAT_LSTPFX_MAX 3
#define INAT_LGCPFX_MAX 11

#define INAT_ESC_0F   1
#define INAT_ESC_0F38 2
#define INAT_ESC_0F3A 3
#define INAT_ESC_MAX  3
#define INAT_GRP_MAX  31
#define INAT_VEXM_MAX 31
#define INAT_VEXP_MAX 3

#define INAT_IMM_BYTE  1
#define INAT_IMM_WORD  2
#define INAT_IMM_DWORD 3
#define INAT_IMM_QWORD 4
#define INAT_IMM_PTR   5
#define INAT_IMM_VWORD32 6
#define INAT_IMM_VWORD 7

#define INAT_PFX_OFFS  0
#define INAT_PFX_BITS  4
#define INAT_PFX_MASK  (((1u << INAT_PFX_BITS) - 1) << INAT_PFX_OFFS)
#define INAT_ESC_OFFS  4
#define INAT_ESC_BITS  2
#define INAT_ESC_MASK  (((1u << INAT_ESC_BITS) - 1) << INAT_ESC_OFFS)
#define INAT_GRP_OFFS  6
#define INAT_GRP_BITS  5
#define INAT_GRP_MASK  (((1u << INAT_GRP_BITS) - 1) << INAT_GRP_OFFS)
#define INAT_IMM_OFFS  11
#define INAT_IMM_BITS  3
#define INAT_IMM_MASK  (((1u << INAT_IMM_BITS) - 1) << INAT_IMM_OFFS)

#define INAT_MODRM    (1u << 14)
#define INAT_FORCE64  (1u << 15)
#define INAT_SCNDIMM  (1u << 16)
#define INAT_MOFFSET  (1u << 17)
#define INAT_VARIANT  (1u << 18)
#define INAT_VEXOK    (1u << 19)
#define INAT_VEXONLY  (1u << 20)

#define INAT_MAKE_PREFIX(pfx) ((insn_attr_t)(pfx) << INAT_PFX_OFFS)
#define INAT_MAKE_ESCAPE(esc) ((insn_attr_t)(esc) << INAT_ESC_OFFS)
#define INAT_MAKE_GROUP(grp)  (((insn_attr_t)(grp) << INAT_GRP_OFFS) | INAT_MODRM)
#define INAT_MAKE_IMM(imm)    ((insn_attr_t)(imm) << INAT_IMM_OFFS)

extern "C" {
// A missing table pointer: no instruction has that encoding.
extern const insn_attr_t inat_primary_table[INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[INAT_VEXM_MAX + 1][INAT_LSTPFX_MAX + 1];

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);
}

static inline int inat_is_legacy_prefix(insn_attr_t attr)
{
    attr &= INAT_PFX_MASK;
    return attr && attr <= INAT_LGCPFX_MAX;
}
static inline int inat_is_address_size_prefix(insn_attr_t attr)
{
    return (attr & INAT_PFX_MASK) == INAT_PFX_ADDRSZ;
}
static inline int inat_is_operand_size_prefix(insn_attr_t attr)
{
    return (attr & INAT_PFX_MASK) == INAT_PFX_OPNDSZ;
}
static inline int inat_is_rex_prefix(insn_attr_t attr)
{
    return (attr & INAT_PFX_MASK) == INAT_PFX_REX;
}
static inline int inat_last_prefix_id(insn_attr_t attr)
{
    if ((attr & INAT_PFX_MASK) > INAT_LSTPFX_MAX)
        return 0;
    return (int)(attr & INAT_PFX_MASK);
}
static inline int inat_is_vex_prefix(insn_attr_t attr)
{
    attr &= INAT_PFX_MASK;
    return attr == INAT_PFX_VEX2 || attr == INAT_PFX_VEX3;
}
static inline int inat_is_vex3_prefix(insn_attr_t attr)
{
    return (attr & INAT_PFX_MASK) == INAT_PFX_VEX3;
}
static inline int inat_is_escape(insn_attr_t attr) { return (attr & INAT_ESC_MASK) != 0; }
static inline int inat_escape_id(insn_attr_t attr)
{
    return (int)((attr & INAT_ESC_MASK) >> INAT_ESC_OFFS);
}
static inline int inat_is_group(insn_attr_t attr) { return (attr & INAT_GRP_MASK) != 0; }
static inline int inat_group_id(insn_attr_t attr)
{
    return (int)((attr & INAT_GRP_MASK) >> INAT_GRP_OFFS);
}
static inline insn_attr_t inat_group_common_attribute(insn_attr_t attr)
{
    return attr & ~INAT_GRP_MASK;
}
static inline int inat_has_immediate(insn_attr_t attr) { return (attr & INAT_IMM_MASK) != 0; }
static inline int inat_immediate_size(insn_attr_t attr)
{
    return (int)((attr & INAT_IMM_MASK) >> INAT_IMM_OFFS);
}
static inline int inat_has_modrm(insn_attr_t attr) { return (attr & INAT_MODRM) != 0; }
static inline int inat_is_force64(insn_attr_t attr) { return (attr & INAT_FORCE64) != 0; }
static inline int inat_has_second_immediate(insn_attr_t attr) { return (attr & INAT_SCNDIMM) != 0; }
static inline int inat_has_moffset(insn_attr_t attr) { return (attr & INAT_MOFFSET) != 0; }
static inline int inat_has_variant(insn_attr_t attr) { return (attr & INAT_VARIANT) != 0; }
static inline int inat_accept_vex(insn_attr_t attr) { return (attr & INAT_VEXOK) != 0; }
static inline int inat_must_vex(insn_attr_t attr) { return (attr & INAT_VEXONLY) != 0; }
