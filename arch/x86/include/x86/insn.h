#pragma once
// The x86 instruction decoder: fills a struct insn phase by phase from the
// bytes of one instruction (arch/x86/lib/insn.cpp). Every phase runs the
// earlier ones it needs and does nothing once it has run; no phase reads
// beyond MAX_INSN_SIZE bytes from the first.
#include <x86/inat.h>

#define MAX_INSN_SIZE 16

struct insn_field {
    union {
        insn_value_t value;
        insn_byte_t bytes[4];
    };
    unsigned char got;      // the phase has run
    unsigned char nbytes;   // bytes consumed
};
static_assert(sizeof(struct insn_field) == 8);

struct insn {
    struct insn_field prefixes;     // up to four distinct legacy prefixes; the last in bytes[3]
    struct insn_field rex_prefix;
    struct insn_field vex_prefix;
    struct insn_field opcode;       // one to three bytes
    struct insn_field modrm;
    struct insn_field sib;
    struct insn_field displacement;
    union {
        struct insn_field immediate;
        struct insn_field moffset1;
        struct insn_field immediate1;
    };
    union {
        struct insn_field moffset2;
        struct insn_field immediate2;
    };
    insn_attr_t attr;               // 0 for an invalid instruction
    unsigned char opnd_bytes;
    unsigned char addr_bytes;
    unsigned char length;
    unsigned char x86_64;
    const insn_byte_t *kaddr;
    const insn_byte_t *next_byte;
};

#define X86_MODRM_MOD(modrm) (((modrm) & 0xc0) >> 6)
#define X86_MODRM_REG(modrm) (((modrm) & 0x38) >> 3)
#define X86_MODRM_RM(modrm)  ((modrm) & 0x07)
#define X86_SIB_SCALE(sib)   (((sib) & 0xc0) >> 6)
#define X86_SIB_INDEX(sib)   (((sib) & 0x38) >> 3)
#define X86_SIB_BASE(sib)    ((sib) & 0x07)
#define X86_REX_W(rex)       ((rex) & 8)
#define X86_VEX_W(vex)       ((vex) & 0x80)
#define X86_VEX3_M(vex)      ((vex) & 0x1f)
#define X86_VEX_P(vex)       ((vex) & 0x03)

extern "C" {
void insn_init(struct insn *insn, const void *kaddr, int x86_64);
void insn_get_prefixes(struct insn *insn);
void insn_get_opcode(struct insn *insn);
void insn_get_modrm(struct insn *insn);
void insn_get_sib(struct insn *insn);
void insn_get_displacement(struct insn *insn);
void insn_get_immediate(struct insn *insn);
void insn_get_length(struct insn *insn);
int insn_rip_relative(struct insn *insn);
}

// Decodes the whole instruction.
static inline void kernel_insn_init(struct insn *insn, const void *kaddr)
{
    insn_init(insn, kaddr, 0);
}
static inline int insn_complete(struct insn *insn)
{
    return insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
           insn->immediate.got;
}
static inline int insn_is_avx(struct insn *insn)
{
    if (!insn->prefixes.got)
        insn_get_prefixes(insn);
    return insn->vex_prefix.value != 0;
}
static inline insn_byte_t insn_vex_m_bits(struct insn *insn)
{
    if (insn->vex_prefix.nbytes == 2)
        return 1;   // the two-byte form implies the 0F map
    return X86_VEX3_M(insn->vex_prefix.bytes[1]);
}
static inline insn_byte_t insn_vex_p_bits(struct insn *insn)
{
    if (insn->vex_prefix.nbytes == 2)
        return X86_VEX_P(insn->vex_prefix.bytes[1]);
    return X86_VEX_P(insn->vex_prefix.bytes[2]);
}
static inline insn_byte_t insn_last_prefix(struct insn *insn)
{
    return insn->prefixes.bytes[3];
}
