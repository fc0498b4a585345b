// Classic packet-filter programs: the checker, which validates a program
// once and rewrites its opcodes into the dense internal numbering, and the
// interpreter, which dispatches on that numbering. Packets are reached only
// through the bpf_packet window, so this file also builds for the host tests.
#include <tovra/filter.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/netlink.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/seccomp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>
#include <tovra/jiffies.h>

namespace {

// Also the size of the table below, so the checker must compare an opcode with it before using the
// opcode as an index.
constexpr unsigned int NR_CLASSIC_CODES = 178;     // one past the highest accepted opcode

// Classic opcode to internal code; 0 marks an opcode the checker refuses.
constexpr auto codes = [] {
    // The table is filled at compile time. Entries not named here stay 0, which is how gaps
    // between valid opcodes come to be refused.
    struct table {
        u16 v[NR_CLASSIC_CODES];
    } t = {};
    t.v[BPF_ALU | BPF_ADD | BPF_K] = BPF_S_ALU_ADD_K;
    t.v[BPF_ALU | BPF_ADD | BPF_X] = BPF_S_ALU_ADD_X;
    t.v[BPF_ALU | BPF_SUB | BPF_K] = BPF_S_ALU_SUB_K;
    t.v[BPF_ALU | BPF_SUB | BPF_X] = BPF_S_ALU_SUB_X;
    t.v[BPF_ALU | BPF_MUL | BPF_K] = BPF_S_ALU_MUL_K;
    t.v[BPF_ALU | BPF_MUL | BPF_X] = BPF_S_ALU_MUL_X;
    t.v[BPF_ALU | BPF_DIV | BPF_X] = BPF_S_ALU_DIV_X;
    t.v[BPF_ALU | BPF_MOD | BPF_K] = BPF_S_ALU_MOD_K;
    t.v[BPF_ALU | BPF_MOD | BPF_X] = BPF_S_ALU_MOD_X;
    t.v[BPF_ALU | BPF_AND | BPF_K] = BPF_S_ALU_AND_K;
    t.v[BPF_ALU | BPF_AND | BPF_X] = BPF_S_ALU_AND_X;
    t.v[BPF_ALU | BPF_OR | BPF_K] = BPF_S_ALU_OR_K;
    t.v[BPF_ALU | BPF_OR | BPF_X] = BPF_S_ALU_OR_X;
    t.v[BPF_ALU | BPF_XOR | BPF_K] = BPF_S_ALU_XOR_K;
    t.v[BPF_ALU | BPF_XOR | BPF_X] = BPF_S_ALU_XOR_X;
    t.v[BPF_ALU | BPF_LSH | BPF_K] = BPF_S_ALU_LSH_K;
    t.v[BPF_ALU | BPF_LSH | BPF_X] = BPF_S_ALU_LSH_X;
    t.v[BPF_ALU | BPF_RSH | BPF_K] = BPF_S_ALU_RSH_K;
    t.v[BPF_ALU | BPF_RSH | BPF_X] = BPF_S_ALU_RSH_X;
    t.v[BPF_ALU | BPF_NEG] = BPF_S_ALU_NEG;
    t.v[BPF_LD | BPF_W | BPF_ABS] = BPF_S_LD_W_ABS;
    t.v[BPF_LD | BPF_H | BPF_ABS] = BPF_S_LD_H_ABS;
    t.v[BPF_LD | BPF_B | BPF_ABS] = BPF_S_LD_B_ABS;
    t.v[BPF_LD | BPF_W | BPF_LEN] = BPF_S_LD_W_LEN;
    t.v[BPF_LD | BPF_W | BPF_IND] = BPF_S_LD_W_IND;
    t.v[BPF_LD | BPF_H | BPF_IND] = BPF_S_LD_H_IND;
    t.v[BPF_LD | BPF_B | BPF_IND] = BPF_S_LD_B_IND;
    t.v[BPF_LD | BPF_IMM] = BPF_S_LD_IMM;
    t.v[BPF_LDX | BPF_W | BPF_LEN] = BPF_S_LDX_W_LEN;
    t.v[BPF_LDX | BPF_B | BPF_MSH] = BPF_S_LDX_B_MSH;
    t.v[BPF_LDX | BPF_IMM] = BPF_S_LDX_IMM;
    t.v[BPF_MISC | BPF_TAX] = BPF_S_MISC_TAX;
    t.v[BPF_MISC | BPF_TXA] = BPF_S_MISC_TXA;
    t.v[BPF_RET | BPF_K] = BPF_S_RET_K;
    t.v[BPF_RET | BPF_A] = BPF_S_RET_A;
    t.v[BPF_ALU | BPF_DIV | BPF_K] = BPF_S_ALU_DIV_K;
    t.v[BPF_LD | BPF_MEM] = BPF_S_LD_MEM;
    t.v[BPF_LDX | BPF_MEM] = BPF_S_LDX_MEM;
    t.v[BPF_ST] = BPF_S_ST;
    t.v[BPF_STX] = BPF_S_STX;
    t.v[BPF_JMP | BPF_JA] = BPF_S_JMP_JA;
    t.v[BPF_JMP | BPF_JEQ | BPF_K] = BPF_S_JMP_JEQ_K;
    t.v[BPF_JMP | BPF_JEQ | BPF_X] = BPF_S_JMP_JEQ_X;
    t.v[BPF_JMP | BPF_JGE | BPF_K] = BPF_S_JMP_JGE_K;
    t.v[BPF_JMP | BPF_JGE | BPF_X] = BPF_S_JMP_JGE_X;
    t.v[BPF_JMP | BPF_JGT | BPF_K] = BPF_S_JMP_JGT_K;
    t.v[BPF_JMP | BPF_JGT | BPF_X] = BPF_S_JMP_JGT_X;
    t.v[BPF_JMP | BPF_JSET | BPF_K] = BPF_S_JMP_JSET_K;
    t.v[BPF_JMP | BPF_JSET | BPF_X] = BPF_S_JMP_JSET_X;
    return t;
}();
// Ties the size to the contents: BPF_LDX | BPF_B | BPF_MSH is 0xb1, or 177, the last slot. A
// larger opcode added above would not compile, as it would index past the array in a constant
// expression.
static_assert(codes.v[NR_CLASSIC_CODES - 1] == BPF_S_LDX_B_MSH);

// Ancillary internal codes by (k - SKF_AD_OFF) / 4.
constexpr u16 ancillary_codes[SKF_AD_MAX / 4] = {
    BPF_S_ANC_PROTOCOL, BPF_S_ANC_PKTTYPE,      BPF_S_ANC_IFINDEX, BPF_S_ANC_NLATTR,
    BPF_S_ANC_NLATTR_NEST, BPF_S_ANC_MARK,      BPF_S_ANC_QUEUE,   BPF_S_ANC_HATYPE,
    BPF_S_ANC_RXHASH,   BPF_S_ANC_CPU,          BPF_S_ANC_ALU_XOR_X, BPF_S_ANC_VLAN_TAG,
    BPF_S_ANC_VLAN_TAG_PRESENT, BPF_S_ANC_PAY_OFFSET,
};
// The order of the array is the mapping: offset 20 gives index 5, BPF_S_ANC_MARK. Leaving out an
// entry would shift the later ones and leave a 0 in the last slot, which this check catches.
static_assert(ancillary_codes[SKF_AD_PAY_OFFSET / 4] == BPF_S_ANC_PAY_OFFSET);

// Internal code back to the classic one; every ancillary load reads back as
// the byte absolute load (its k still says which property it reads).
constexpr auto decodes = [] {
    struct table {
        u16 v[BPF_S_LAST + 1];
    } t = {};
    // Inverts the table above, so a new classic opcode is decoded without further work. Internal
    // codes that nothing maps to remain 0.
    for (unsigned int c = 0; c < NR_CLASSIC_CODES; c++)
        if (codes.v[c])
            t.v[codes.v[c]] = (u16)c;
    for (u16 anc : ancillary_codes)
        t.v[anc] = BPF_LD | BPF_B | BPF_ABS;
    t.v[BPF_S_ANC_SECCOMP_LD_W] = BPF_LD | BPF_W | BPF_ABS;
    return t;
}();

// Every scratch word a load reads must be written on every path that leads
// to it. Jumps only go forward, so one pass in program order sees every
// path into an instruction before the instruction itself.
int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
    u16 *masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
    if (!masks)
        return -ENOMEM;
    // One bit per scratch word, and a set bit means written on every path seen so far. All ones is
    // the neutral start for the intersections that jumps make later.
    for (unsigned int i = 0; i < flen; i++)
        masks[i] = 0xffff;

    int ret = 0;
    u16 memvalid = 0;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const struct sock_filter &f = filter[pc];
        // Joins the path that falls through from the previous instruction with all jumps that land
        // here; a word counts as written only if both sides have it.
        memvalid &= masks[pc];
        switch (f.code) {
        case BPF_S_ST:
        case BPF_S_STX:
            memvalid |= (u16)(1u << f.k);
            break;
        case BPF_S_LD_MEM:
        case BPF_S_LDX_MEM:
            if (!(memvalid & (1u << f.k))) {
                ret = -EINVAL;
                goto out;
            }
            break;
        case BPF_S_JMP_JA:
            masks[pc + 1 + f.k] &= memvalid;
            // Nothing falls through after a jump, so the next instruction must depend solely on
            // the jumps recorded for it. All ones leaves its own mask unchanged in the join.
            memvalid = 0xffff;
            break;
        case BPF_S_JMP_JEQ_K:
        case BPF_S_JMP_JEQ_X:
        case BPF_S_JMP_JGE_K:
        case BPF_S_JMP_JGE_X:
        case BPF_S_JMP_JGT_K:
        case BPF_S_JMP_JGT_X:
        case BPF_S_JMP_JSET_X:
        case BPF_S_JMP_JSET_K:
            // Both branches inherit the current state. Suppose instruction 0 jumps to 2 or falls
            // to 1, 1 stores word 3 and 2 loads it: the jump clears the mask of 2, so the join
            // there is 0x8 & 0 = 0 and the load is refused.
            masks[pc + 1 + f.jt] &= memvalid;
            masks[pc + 1 + f.jf] &= memvalid;
            memvalid = 0xffff;
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

// The netlink attribute loads: the offset of the attribute of type x found
// from offset a (or inside the attribute at a), 0 when there is none; false
// when the packet cannot be searched and the run ends.
bool nlattr_load(const struct sk_buff *skb, u32 a, u32 x, bool nested, u32 *found)
{
    const u8 *data = bpf_packet::linear_data(skb);
    u32 len = bpf_packet::packet_len(skb);
    // The length is tested before the subtraction so that it cannot wrap. With a packet of 20
    // bytes and a header of 4, a may be at most 16, and the whole attribute header can be read.
    if (!data || len < sizeof(struct nlattr) || a > len - sizeof(struct nlattr))
        return false;
    const struct nlattr *nla = (const struct nlattr *)(data + a);
    if (nested) {
        // The nested search trusts the length in the outer attribute, which comes from the packet,
        // so it must first be held against the bytes left from a onwards.
        if (nla->nla_len > len - a)
            return false;
        nla = nla_find_nested(nla, (int)x);
    } else {
        nla = nla_find(nla, (int)(len - a), (int)x);
    }
    *found = nla ? (u32)((const u8 *)nla - data) : 0;
    return true;
}

} // namespace

extern "C" {

// Rewrites the array in place. A refused program may already be partly translated and must be
// discarded, and a translated one must not be passed in again, because its internal codes would be
// read as classic opcodes. It returns 0, -EINVAL, or -ENOMEM from the scratch check.
int sk_chk_filter(struct sock_filter *filter, unsigned int flen)
{
    if (flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;

    for (unsigned int pc = 0; pc < flen; pc++) {
        struct sock_filter *ftest = &filter[pc];
        u16 code = ftest->code;
        if (code >= NR_CLASSIC_CODES)
            return -EINVAL;
        code = codes.v[code];
        if (!code)
            return -EINVAL;
        switch (code) {
        // A constant divisor is settled here once, which is why the interpreter divides by K
        // without a test but has to test X on each run.
        case BPF_S_ALU_DIV_K:
        case BPF_S_ALU_MOD_K:
            if (ftest->k == 0)
                return -EINVAL;
            break;
        case BPF_S_LD_MEM:
        case BPF_S_LDX_MEM:
        case BPF_S_ST:
        case BPF_S_STX:
            if (ftest->k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case BPF_S_JMP_JA:
            // Compared without an addition that could wrap.
            if (ftest->k >= flen - pc - 1)
                return -EINVAL;
            break;
        case BPF_S_JMP_JEQ_K:
        case BPF_S_JMP_JEQ_X:
        case BPF_S_JMP_JGE_K:
        case BPF_S_JMP_JGE_X:
        case BPF_S_JMP_JGT_K:
        case BPF_S_JMP_JGT_X:
        case BPF_S_JMP_JSET_X:
        case BPF_S_JMP_JSET_K:
            // jt and jf are single bytes and flen is at most BPF_MAXINSNS, so these sums cannot
            // wrap the way one with a 32-bit k could.
            if (pc + 1 + ftest->jt >= flen || pc + 1 + ftest->jf >= flen)
                return -EINVAL;
            break;
        case BPF_S_LD_W_ABS:
        case BPF_S_LD_H_ABS:
        case BPF_S_LD_B_ABS: {
            int k = (int)ftest->k;
            // Offsets from SKF_AD_OFF up to -1 select packet properties instead of bytes. Those
            // past the table or not divisible by 4 are refused. A negative offset below that range
            // stays an ordinary load and is left to load_pointer at run time.
            if (k >= SKF_AD_OFF && k < 0) {
                unsigned int off = (unsigned int)(k - SKF_AD_OFF);
                if (off >= SKF_AD_MAX || off % 4)
                    return -EINVAL;
                // The width of the load is lost here: word, half-word and byte loads of one
                // property all become the same internal code.
                code = ancillary_codes[off / 4];
            }
            break;
        }
        }
        ftest->code = code;
    }

    // Jumps only go forward and stay inside the program, so with a return at the end every run
    // must stop. The interpreter depends on this, as it has no length to compare with. The scratch
    // check comes last because it needs all instructions translated.
    switch (filter[flen - 1].code) {
    case BPF_S_RET_K:
    case BPF_S_RET_A:
        return check_load_and_stores(filter, flen);
    }
    return -EINVAL;
}
EXPORT_SYMBOL(sk_chk_filter);

// Runs a program that sk_chk_filter has accepted and returns the value of its return instruction.
// A load that fails or a division by a zero X ends the run with 0, so a caller cannot tell that
// apart from a program that returns 0.
unsigned int sk_run_filter(const struct sk_buff *skb, const struct sock_filter *fentry)
{
    u32 A = 0, X = 0;
    u32 mem[BPF_MEMWORDS];      // the checker proved every read follows a write
    u32 tmp;
    const void *ptr;
    int k;

    // Each continue passes through this increment, so a jump adds its distance to the following
    // instruction: at pc 4 with jt 2 the run goes on at 7, the same target the checker computed as
    // pc + 1 + jt.
    for (;; fentry++) {
        const u32 K = fentry->k;
        switch (fentry->code) {
        case BPF_S_ALU_ADD_X: A += X; continue;
        case BPF_S_ALU_ADD_K: A += K; continue;
        case BPF_S_ALU_SUB_X: A -= X; continue;
        case BPF_S_ALU_SUB_K: A -= K; continue;
        case BPF_S_ALU_MUL_X: A *= X; continue;
        case BPF_S_ALU_MUL_K: A *= K; continue;
        case BPF_S_ALU_DIV_X:
            if (X == 0)
                return 0;
            A /= X;
            continue;
        case BPF_S_ALU_DIV_K: A /= K; continue;
        case BPF_S_ALU_MOD_X:
            if (X == 0)
                return 0;
            A %= X;
            continue;
        case BPF_S_ALU_MOD_K: A %= K; continue;
        case BPF_S_ALU_AND_X: A &= X; continue;
        case BPF_S_ALU_AND_K: A &= K; continue;
        case BPF_S_ALU_OR_X: A |= X; continue;
        case BPF_S_ALU_OR_K: A |= K; continue;
        case BPF_S_ANC_ALU_XOR_X:
        case BPF_S_ALU_XOR_X: A ^= X; continue;
        case BPF_S_ALU_XOR_K: A ^= K; continue;
        // Shifting a 32-bit value by 32 or more is undefined in C++, so the count is reduced to
        // its low five bits; a shift by 33 moves by 1.
        case BPF_S_ALU_LSH_X: A <<= X & 31; continue;
        case BPF_S_ALU_LSH_K: A <<= K & 31; continue;
        case BPF_S_ALU_RSH_X: A >>= X & 31; continue;
        case BPF_S_ALU_RSH_K: A >>= K & 31; continue;
        case BPF_S_ALU_NEG: A = -A; continue;
        case BPF_S_JMP_JA: fentry += K; continue;
        case BPF_S_JMP_JGT_K: fentry += (A > K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JGE_K: fentry += (A >= K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JEQ_K: fentry += (A == K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JSET_K: fentry += (A & K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JGT_X: fentry += (A > X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JGE_X: fentry += (A >= X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JEQ_X: fentry += (A == X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JSET_X: fentry += (A & X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_LD_W_ABS:
            k = (int)K;
        load_w:
            // The indexed loads jump to this label with their own k, so both forms share one
            // failure path. tmp gives load_pointer room for up to four bytes, and the value is
            // converted from network order without assuming alignment.
            ptr = bpf_packet::load_pointer(skb, k, 4, &tmp);
            if (!ptr)
                return 0;
            A = get_unaligned_be32(ptr);
            continue;
        case BPF_S_LD_H_ABS:
            k = (int)K;
        load_h:
            ptr = bpf_packet::load_pointer(skb, k, 2, &tmp);
            if (!ptr)
                return 0;
            A = get_unaligned_be16(ptr);
            continue;
        case BPF_S_LD_B_ABS:
            k = (int)K;
        load_b:
            ptr = bpf_packet::load_pointer(skb, k, 1, &tmp);
            if (!ptr)
                return 0;
            A = *(const u8 *)ptr;
            continue;
        // The sum wraps modulo 2^32 before it becomes signed, so K can act as a negative
        // displacement: X = 10 and K = 0xfffffffe give offset 8.
        case BPF_S_LD_W_IND: k = (int)(X + K); goto load_w;
        case BPF_S_LD_H_IND: k = (int)(X + K); goto load_h;
        case BPF_S_LD_B_IND: k = (int)(X + K); goto load_b;
        case BPF_S_LD_W_LEN: A = bpf_packet::packet_len(skb); continue;
        case BPF_S_LDX_W_LEN: X = bpf_packet::packet_len(skb); continue;
        case BPF_S_LDX_B_MSH:
            ptr = bpf_packet::load_pointer(skb, (int)K, 1, &tmp);
            if (!ptr)
                return 0;
            // Takes the header length from the first byte of an IPv4 header: 0x45 has the low four
            // bits 5, counted in 32-bit words, so X becomes 20 bytes.
            X = (*(const u8 *)ptr & 0xf) << 2;
            continue;
        case BPF_S_LD_IMM: A = K; continue;
        case BPF_S_LDX_IMM: X = K; continue;
        case BPF_S_LD_MEM: A = mem[K]; continue;
        case BPF_S_LDX_MEM: X = mem[K]; continue;
        case BPF_S_MISC_TAX: X = A; continue;
        case BPF_S_MISC_TXA: A = X; continue;
        case BPF_S_RET_K: return K;
        case BPF_S_RET_A: return A;
        case BPF_S_ST: mem[K] = A; continue;
        case BPF_S_STX: mem[K] = X; continue;
        case BPF_S_ANC_NLATTR:
        case BPF_S_ANC_NLATTR_NEST:
            // A goes in by value as the starting offset and is overwritten through the last
            // argument with the one found. Finding nothing is not a failure: A becomes 0 and the
            // program goes on.
            if (!nlattr_load(skb, A, X, fentry->code == BPF_S_ANC_NLATTR_NEST, &A))
                return 0;
            continue;
        case BPF_S_ANC_SECCOMP_LD_W: A = seccomp_bpf_load((int)K); continue;
        case BPF_S_ANC_PROTOCOL:
        case BPF_S_ANC_PKTTYPE:
        case BPF_S_ANC_IFINDEX:
        case BPF_S_ANC_MARK:
        case BPF_S_ANC_QUEUE:
        case BPF_S_ANC_HATYPE:
        case BPF_S_ANC_RXHASH:
        case BPF_S_ANC_CPU:
        case BPF_S_ANC_VLAN_TAG:
        case BPF_S_ANC_VLAN_TAG_PRESENT:
        case BPF_S_ANC_PAY_OFFSET:
            if (!bpf_packet::ancillary(skb, fentry->code, &A))
                return 0;
            continue;
        default: {
            // A program that did not go through the checker.
            static DEFINE_RATELIMIT_STATE(unknown_rs, 5 * HZ, 10);
            // The limiter is static and so shared by all runs: at most 10 messages in 5 seconds,
            // however many packets reach such a program.
            if (__ratelimit(&unknown_rs))
                printk(KERN_WARNING "Unknown code:%u jt:%u tf:%u k:%u\n", fentry->code, fentry->jt,
                       fentry->jf, fentry->k);
            return 0;
        }
        }
    }
}
EXPORT_SYMBOL(sk_run_filter);

// Turns one checked instruction back into classic form. The bound keeps the table index valid, and
// a code beyond BPF_S_LAST decodes to 0.
void sk_decode_filter(const struct sock_filter *filt, struct sock_filter *to)
{
    to->code = filt->code <= BPF_S_LAST ? decodes.v[filt->code] : 0;
    to->jt = filt->jt;
    to->jf = filt->jf;
    to->k = filt->k;
}

// Makes a private, checked copy of a program for use without a socket. On success the caller holds
// the one reference and gives it back through sk_unattached_filter_destroy; on failure *pfp is
// left untouched.
int sk_unattached_filter_create(struct sk_filter **pfp, struct sock_fprog_kern *fprog)
{
    if (!fprog->filter)
        return -EINVAL;
    struct sk_filter *fp = (struct sk_filter *)kmalloc(sk_filter_size(fprog->len), GFP_KERNEL);
    if (!fp)
        return -ENOMEM;
    // Copied before checking because the checker rewrites opcodes in place; the caller's program
    // keeps its classic opcodes and can be used again.
    memcpy(fp->insns, fprog->filter, fprog->len * sizeof(struct sock_filter));
    atomic_set(&fp->refcnt, 1);
    fp->len = fprog->len;
    fp->bpf_func = sk_run_filter;
    // A zero length is also caught here, by the checker. Nobody else has seen the filter yet, so
    // it can be freed directly without going through the reference count.
    if (int err = sk_chk_filter(fp->insns, fp->len); err) {
        kfree(fp);
        return err;
    }
    *pfp = fp;
    return 0;
}
EXPORT_SYMBOL_GPL(sk_unattached_filter_create);

void sk_unattached_filter_destroy(struct sk_filter *fp)
{
    sk_filter_release(fp);
}
EXPORT_SYMBOL_GPL(sk_unattached_filter_destroy);

// RCU callback that gets from the embedded head back to the whole filter. Freeing has to wait for
// it because a reader may still be running the instructions, which live in the same allocation.
void sk_filter_release_rcu(struct callback_head *rcu)
{
    kfree(container_of(rcu, struct sk_filter, rcu));
}
EXPORT_SYMBOL(sk_filter_release_rcu);

} // extern "C"
