// The x86 instruction decoder: prefixes, opcode, ModRM, SIB, displacement
// and immediates of one instruction, each phase on demand. Portable (the
// host tests decode the kernel image with it).
#include <x86/insn.h>

namespace {

// True when n more bytes from next_byte stay within the longest instruction.
inline bool can_read(const struct insn *insn, int n)
{
    // The bound is counted from the start of the instruction, not from the end of the caller's
    // buffer, so the buffer must hold MAX_INSN_SIZE readable bytes. A read that ends exactly on
    // the limit is still allowed.
    return insn->next_byte + n <= insn->kaddr + MAX_INSN_SIZE;
}

template <typename T>
inline T peek(const struct insn *insn, int at = 0)
{
    // The bytes are copied because a displacement or immediate can start at any address, aligned
    // or not. No bound is checked here: callers ask can_read first.
    T v;
    __builtin_memcpy(&v, insn->next_byte + at, sizeof(T));
    return v;
}

template <typename T>
inline T take(struct insn *insn)
{
    T v = peek<T>(insn);
    insn->next_byte += sizeof(T);
    return v;
}

// Reads a sign-extended value of n bytes (1, 2 or 4) into f.
bool take_value(struct insn *insn, struct insn_field *f, int n)
{
    // The check comes before any byte is taken, so a failed call leaves next_byte and f untouched.
    // The caller sets got, since one phase may fill two fields.
    if (!can_read(insn, n))
        return false;
    switch (n) {
    case 1: f->value = take<s8>(insn); break;
    case 2: f->value = take<s16>(insn); break;
    default: f->value = take<s32>(insn); break;
    }
    f->nbytes = (unsigned char)n;
    return true;
}

// The last-prefix id that selects table variants: VEX's pp field, else
// the last legacy prefix.
int last_prefix_id(struct insn *insn)
{
    // Meaningful only once the prefix phase has run, because that phase moves the last legacy
    // prefix into slot 3. A prefix that selects no variant, such as F0, yields 0 like no prefix at
    // all.
    if (insn_is_avx(insn))
        return insn_vex_p_bits(insn);
    if (insn->prefixes.bytes[3])
        return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
    return 0;
}

} // namespace

extern "C" {

void insn_init(struct insn *insn, const void *kaddr, int x86_64)
{
    // Clearing every got flag and the length is what makes the later phases run, so a struct must
    // pass through here again before it decodes another address.
    __builtin_memset(insn, 0, sizeof(*insn));
    insn->kaddr = (const insn_byte_t *)kaddr;
    insn->next_byte = (const insn_byte_t *)kaddr;
    insn->x86_64 = x86_64 ? 1 : 0;
    insn->opnd_bytes = 4;
    insn->addr_bytes = x86_64 ? 8 : 4;
}

void insn_get_prefixes(struct insn *insn)
{
    struct insn_field *prefixes = &insn->prefixes;
    if (prefixes->got)
        return;

    int nb = 0;
    insn_byte_t lb = 0;
    if (!can_read(insn, 1))
        return;
    insn_byte_t b = peek<insn_byte_t>(insn);
    insn_attr_t attr = inat_get_opcode_attribute(b);
    while (inat_is_legacy_prefix(attr)) {
        bool seen = false;
        for (int i = 0; i < nb; i++)
            if (prefixes->bytes[i] == b)
                seen = true;
        // Size toggles happen only for a prefix not seen before: 66 66 90 gives two-byte operands,
        // not four again. The byte itself is still counted and stepped over below.
        if (!seen) {
            if (nb == 4)
                break;  // a fifth distinct prefix: invalid, left as the opcode
            prefixes->bytes[nb++] = b;
            if (inat_is_address_size_prefix(attr)) {
                if (insn->x86_64)
                    insn->addr_bytes ^= 12;     // 8 <-> 4
                else
                    insn->addr_bytes ^= 6;      // 4 <-> 2
            } else if (inat_is_operand_size_prefix(attr)) {
                insn->opnd_bytes ^= 6;          // 4 <-> 2
            }
        }
        prefixes->nbytes++;
        insn->next_byte++;
        lb = b;
        if (!can_read(insn, 1))
            return;
        b = peek<insn_byte_t>(insn);
        attr = inat_get_opcode_attribute(b);
    }
    // The last prefix selects table variants: it always stands in slot 3.
    if (lb && lb != prefixes->bytes[3]) {
        if (prefixes->bytes[3]) {
            insn_byte_t moved = prefixes->bytes[3];
            for (int i = 0; i < nb; i++)
                if (prefixes->bytes[i] == lb)
                    prefixes->bytes[i] = moved;
        }
        prefixes->bytes[3] = lb;
    }

    // REX counts only directly before the opcode, hence the test after the legacy scan. Outside
    // 64-bit mode the same byte values are ordinary opcodes and stay unread here.
    if (insn->x86_64 && inat_is_rex_prefix(attr)) {
        insn->rex_prefix.value = b;
        insn->rex_prefix.nbytes = 1;
        insn->next_byte++;
        // An assignment rather than a toggle: REX.W wins over an earlier 66 prefix.
        if (X86_REX_W(b))
            insn->opnd_bytes = 8;
        if (!can_read(insn, 1))
            return;
        b = peek<insn_byte_t>(insn);
        attr = inat_get_opcode_attribute(b);
    }
    insn->rex_prefix.got = 1;

    if (inat_is_vex_prefix(attr)) {
        // The second byte is only peeked at, since it may turn out to be the ModRM of LES or LDS.
        // Then next_byte must still point at C4 or C5, which the next phase takes as the opcode.
        if (!can_read(insn, 2))
            return;
        insn_byte_t b2 = peek<insn_byte_t>(insn, 1);
        // Outside 64-bit mode C4/C5 with a memory ModRM are LES/LDS.
        if (insn->x86_64 || (b2 & 0xc0) == 0xc0) {
            insn->vex_prefix.bytes[0] = b;
            insn->vex_prefix.bytes[1] = b2;
            if (inat_is_vex3_prefix(attr)) {
                if (!can_read(insn, 3))
                    return;
                insn_byte_t b3 = peek<insn_byte_t>(insn, 2);
                insn->vex_prefix.bytes[2] = b3;
                insn->vex_prefix.nbytes = 3;
                if (insn->x86_64 && X86_VEX_W(b3))
                    insn->opnd_bytes = 8;
            } else {
                insn->vex_prefix.nbytes = 2;
            }
            insn->next_byte += insn->vex_prefix.nbytes;
        }
    }
    insn->vex_prefix.got = 1;
    prefixes->got = 1;
}

void insn_get_opcode(struct insn *insn)
{
    struct insn_field *opcode = &insn->opcode;
    if (opcode->got)
        return;
    if (!insn->prefixes.got) {
        insn_get_prefixes(insn);
        if (!insn->prefixes.got)
            return;
    }
    if (!can_read(insn, 1))
        return;
    insn_byte_t op = take<insn_byte_t>(insn);
    opcode->bytes[0] = op;
    opcode->nbytes = 1;

    if (insn_is_avx(insn)) {
        insn->attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn), insn_vex_p_bits(insn));
        // A group entry is kept even if it does not accept VEX itself. Its ModRM reg field picks
        // the real form, and insn_get_modrm repeats the check on that.
        if (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr))
            insn->attr = 0;
        opcode->got = 1;
        return;
    }

    insn->attr = inat_get_opcode_attribute(op);
    // Each escape byte selects the map for the byte after it. In 66 0F 3A 0F the second 0F is
    // looked up in the 0F 3A map, so it is an opcode there and ends the loop. If the third byte
    // were still an escape, got would stay clear and decoding would stop.
    while (inat_is_escape(insn->attr)) {
        if (opcode->nbytes == 3 || !can_read(insn, 1))
            return;
        op = take<insn_byte_t>(insn);
        opcode->bytes[opcode->nbytes++] = op;
        insn->attr = inat_get_escape_attribute(op, last_prefix_id(insn), insn->attr);
    }
    if (inat_must_vex(insn->attr))
        insn->attr = 0;
    opcode->got = 1;
}

void insn_get_modrm(struct insn *insn)
{
    struct insn_field *modrm = &insn->modrm;
    if (modrm->got)
        return;
    if (!insn->opcode.got) {
        insn_get_opcode(insn);
        if (!insn->opcode.got)
            return;
    }
    if (inat_has_modrm(insn->attr)) {
        if (!can_read(insn, 1))
            return;
        insn_byte_t mod = take<insn_byte_t>(insn);
        modrm->value = mod;
        modrm->nbytes = 1;
        // Until this point attr describes the whole group. F6 C0 has reg 0 and takes an immediate,
        // while F6 D0 has reg 2 and takes none, so immediates can't be read before this phase.
        if (inat_is_group(insn->attr)) {
            insn->attr = inat_get_group_attribute(mod, last_prefix_id(insn), insn->attr);
            if (insn_is_avx(insn) && !inat_accept_vex(insn->attr))
                insn->attr = 0;
        }
    }
    // Must follow the group lookup, because the flag may belong to one group member only: FF 30 is
    // reg 6, a push with 64-bit operands.
    if (insn->x86_64 && inat_is_force64(insn->attr))
        insn->opnd_bytes = 8;
    modrm->got = 1;
}

int insn_rip_relative(struct insn *insn)
{
    if (!insn->x86_64)
        return 0;
    if (!insn->modrm.got)
        insn_get_modrm(insn);
    // The mask drops the reg field and keeps mod and rm; mod 0 with rm 5 is the RIP-relative form.
    // When no ModRM could be read, nbytes is 0 and so is the answer.
    return insn->modrm.nbytes && (insn->modrm.value & 0xc7) == 0x05;
}

void insn_get_sib(struct insn *insn)
{
    if (insn->sib.got)
        return;
    if (!insn->modrm.got) {
        insn_get_modrm(insn);
        if (!insn->modrm.got)
            return;
    }
    if (insn->modrm.nbytes && insn->addr_bytes != 2) {
        insn_byte_t mod = (insn_byte_t)insn->modrm.value;
        // With mod 3 the rm field names a register, so 4 announces a SIB byte only for memory
        // operands. The got flag below is set without a SIB too; nbytes tells the two apart.
        if (X86_MODRM_MOD(mod) != 3 && X86_MODRM_RM(mod) == 4) {
            if (!can_read(insn, 1))
                return;
            insn->sib.value = take<insn_byte_t>(insn);
            insn->sib.nbytes = 1;
        }
    }
    insn->sib.got = 1;
}

void insn_get_displacement(struct insn *insn)
{
    if (insn->displacement.got)
        return;
    if (!insn->sib.got) {
        insn_get_sib(insn);
        if (!insn->sib.got)
            return;
    }
    if (insn->modrm.nbytes) {
        insn_byte_t m = (insn_byte_t)insn->modrm.value;
        int mod = X86_MODRM_MOD(m);
        int rm = X86_MODRM_RM(m);
        int n = 0;
        // The order of the tests matters: one byte under mod 1 holds for each address size, but
        // mod 2 means two bytes with 16-bit addresses and four otherwise. In 8B 04 25 the SIB base
        // is 5 under mod 0, so four bytes follow.
        if (mod == 3)
            n = 0;
        else if (mod == 1)
            n = 1;
        else if (insn->addr_bytes == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) ||
                 (mod == 0 && insn->sib.nbytes && X86_SIB_BASE(insn->sib.value) == 5))
            n = 4;
        if (n && !take_value(insn, &insn->displacement, n))
            return;
    }
    insn->displacement.got = 1;
}

namespace {

// 8 bytes go as two halves.
bool take_sized(struct insn *insn, struct insn_field *lo, struct insn_field *hi, int n)
{
    // The low half comes first in memory. Both halves are sign-extended on their own, so a caller
    // that joins them must first cut the low one to 32 unsigned bits.
    if (n == 8)
        return take_value(insn, lo, 4) && take_value(insn, hi, 4);
    return take_value(insn, lo, n);
}

bool get_immediates(struct insn *insn)
{
    // The size of a moffs follows the address size, not the operand size: 67 A1 reads two bytes.
    if (inat_has_moffset(insn->attr))
        return take_sized(insn, &insn->moffset1, &insn->moffset2, insn->addr_bytes);
    if (!inat_has_immediate(insn->attr))
        return true;
    bool ok = false;
    switch (inat_immediate_size(insn->attr)) {
    case INAT_IMM_BYTE: ok = take_value(insn, &insn->immediate, 1); break;
    case INAT_IMM_WORD: ok = take_value(insn, &insn->immediate, 2); break;
    case INAT_IMM_DWORD: ok = take_value(insn, &insn->immediate, 4); break;
    case INAT_IMM_QWORD: ok = take_sized(insn, &insn->immediate1, &insn->immediate2, 8); break;
    case INAT_IMM_PTR:
        // A far pointer: offset by operand size, then the selector.
        if (insn->opnd_bytes == 8)
            return false;
        ok = take_value(insn, &insn->immediate1, insn->opnd_bytes) &&
             take_value(insn, &insn->immediate2, 2);
        break;
    case INAT_IMM_VWORD32:
        // Stays at four bytes even for 64-bit operands. INAT_IMM_VWORD below is the kind that
        // grows to eight, as in 48 B8.
        ok = take_value(insn, &insn->immediate, insn->opnd_bytes == 2 ? 2 : 4);
        break;
    case INAT_IMM_VWORD:
        ok = take_sized(insn, &insn->immediate1, &insn->immediate2, insn->opnd_bytes);
        break;
    default:
        return false;
    }
    // ENTER takes this path: C8 10 00 01 reads the word 0x0010, then the byte 01 into immediate2.
    if (ok && inat_has_second_immediate(insn->attr))
        ok = take_value(insn, &insn->immediate2, 1);
    return ok;
}

} // namespace

void insn_get_immediate(struct insn *insn)
{
    if (insn->immediate.got)
        return;
    if (!insn->displacement.got) {
        insn_get_displacement(insn);
        if (!insn->displacement.got)
            return;
    }
    if (!get_immediates(insn))
        return;
    // This one flag stands for the whole phase, including a moffs, a far pointer, or no immediate
    // at all.
    insn->immediate.got = 1;
}

void insn_get_length(struct insn *insn)
{
    // Zero means not decoded, either because nobody asked yet or because a phase failed. A decoded
    // instruction has at least one byte, so the two meanings never clash with a real length.
    if (insn->length)
        return;
    if (!insn->immediate.got) {
        insn_get_immediate(insn);
        if (!insn->immediate.got)
            return;
    }
    insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
}

} // extern "C"
