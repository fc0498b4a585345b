// The filter checker and interpreter over packets of the test's own: what
// the checker refuses, what each instruction computes, how loads outside a
// packet, divisions by zero and unchecked codes end a run, and the
// round trip of a checked program back to its classic form.
#include <gtest/gtest.h>
#include <tovra/filter.h>
#include <tovra/errno.h>
#include <tovra/netlink.h>
#include <uapi/tovra/seccomp.h>
#include <string.h>
#include <vector>

namespace {

// A packet: bytes [0, headlen) are linear, the rest stand for page
// fragments (copied out on a load); a negative offset is read from the
// headers, which lie in the headroom before the data.
struct test_packet {
    // room and bytes must stay next to each other in this order: a header-relative load may start
    // in room and run on into bytes. With the network header at room + 16, offset SKF_NET_OFF + 16
    // is bytes[0].
    u8 room[32];            // headroom: link-layer header at 0, network header at 16
    u8 bytes[256];
    // Number of bytes in use, at most 256, the size of bytes.
    u32 len = 0;
    // Equal to len when the packet is wholly linear; linear_data() tests for just that. Never
    // above len, as packet() clamps it.
    u32 headlen = 0;
    // When false, ancillary() fails the interface index and hardware type loads, as for a buffer
    // without a device.
    bool has_dev = true;
    // One word for each ancillary property, at its SKF_AD_ offset divided by 4.
    u32 props[SKF_AD_MAX / 4] = {};
    int copies = 0;         // loads served from the fragments
};

// Undoes as_skb(). The pointer never leads to a real sk_buff, so the interpreter may only hand it
// on to the bpf_packet functions below, which turn it back before they read.
const test_packet *pkt(const struct sk_buff *skb)
{
    return reinterpret_cast<const test_packet *>(skb);
}

// Only the address is passed on, so the packet must outlive the run. A temporary given to run()
// does, since it lives to the end of the full expression.
const struct sk_buff *as_skb(const test_packet &p)
{
    return reinterpret_cast<const struct sk_buff *>(&p);
}

// The seccomp data of the call a program judges.
struct seccomp_data current_call;

using insns = std::vector<struct sock_filter>;

// The checker replaces the classic codes in place, so prog is changed by a successful check and
// must not be checked a second time. Callers that need the classic form afterwards check a copy.
int check(insns &prog)
{
    return sk_chk_filter(prog.data(), (unsigned int)prog.size());
}

// Checks and runs prog over p; the checker must accept it.
u32 run(insns prog, const test_packet &p)
{
    // prog came in by value, so the rewriting stays in this copy and a caller's program can be run
    // again.
    EXPECT_EQ(check(prog), 0);
    return sk_run_filter(as_skb(p), prog.data());
}

// Builds a packet whose first headlen bytes are linear. The default is larger than any length and
// so gives a wholly linear packet; packet({ 1, 2, 3, 4, 5, 6, 7, 8 }, 4) gives len 8 with bytes 4
// to 7 in the fragments.
test_packet packet(std::initializer_list<u8> bytes, u32 headlen = ~0u)
{
    test_packet p;
    // room and bytes have no initializers of their own; without clearing them, a load from an
    // unset header byte would give an indeterminate value.
    memset(p.room, 0, sizeof(p.room));
    memset(p.bytes, 0, sizeof(p.bytes));
    for (u8 b : bytes)
        p.bytes[p.len++] = b;
    // Clamped so that headlen == len can stand for "no fragments", whatever larger value was asked
    // for.
    p.headlen = headlen > p.len ? p.len : headlen;
    return p;
}

} // namespace

// The interpreter's window on the test packets.
namespace bpf_packet {

// filter_packet.cpp defines these same four functions for real buffers, so the two files cannot be
// linked into one program. A change to a signature there has to be made here too.
u32 packet_len(const struct sk_buff *skb)
{
    return pkt(skb)->len;
}

// All or nothing: with 16 of 32 bytes linear the result is null, not a pointer to those 16.
const u8 *linear_data(const struct sk_buff *skb)
{
    return pkt(skb)->headlen == pkt(skb)->len ? pkt(skb)->bytes : nullptr;
}

// Returns a pointer into the packet when the bytes lie there in one piece, buf after copying when
// the load touches the fragments, and null when it is out of range. Only the copying path writes
// buf, so the caller must read through the returned pointer.
const void *load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf)
{
    // The cast serves only to count in copies. Packets the tests declare const are wholly linear
    // and so never get to the increment, which would be undefined on a const object.
    test_packet *p = const_cast<test_packet *>(pkt(skb));
    if (k < 0) {
        // The headers: network header at SKF_NET_OFF, link layer at SKF_LL_OFF.
        long off;
        // The network range lies above the link-layer one, so it is tested first; in the other
        // order its offsets would also satisfy the link-layer test. SKF_NET_OFF + 1 gives off 17,
        // SKF_LL_OFF + 1 gives 1.
        if (k >= SKF_NET_OFF)
            off = 16L + (k - SKF_NET_OFF);
        else if (k >= SKF_LL_OFF)
            off = (long)k - SKF_LL_OFF;
        else
            return nullptr;
        // Negative offsets reach the headroom and the linear bytes, not the fragments. With
        // headlen 4 the limit is 36: a word at SKF_NET_OFF + 16 ends exactly there, one at
        // SKF_NET_OFF + 17 is refused. off is not negative here, since each branch subtracts its
        // own lower bound.
        if (off + size > sizeof(p->room) + p->headlen)
            return nullptr;
        return p->room + off;
    }
    // k is at most 0x7fffffff here, so adding a load's size of up to 4 cannot wrap the unsigned
    // sum. In a packet of 9 bytes a word at 7 would end at 11 and is refused.
    if ((u32)k + size > p->len)
        return nullptr;
    // The whole load must be linear to be served in place. With headlen 4, a word at 0 ends at 4
    // and passes; a word at 2 ends at 6 and is copied, its linear half included.
    if ((u32)k + size <= p->headlen)
        return p->bytes + k;
    p->copies++;
    memcpy(buf, p->bytes + k, size);
    return buf;
}

// code is what the checker put in place of the absolute load, not the SKF_AD_ offset, so the
// switch maps it back to find the slot in props. False makes the interpreter end the run with 0.
bool ancillary(const struct sk_buff *skb, u16 code, u32 *val)
{
    const test_packet *p = pkt(skb);
    // Needs no initial value: each case sets it and the default returns.
    unsigned int off;
    switch (code) {
    case BPF_S_ANC_PROTOCOL: off = SKF_AD_PROTOCOL; break;
    case BPF_S_ANC_PKTTYPE: off = SKF_AD_PKTTYPE; break;
    case BPF_S_ANC_IFINDEX: off = SKF_AD_IFINDEX; break;
    case BPF_S_ANC_MARK: off = SKF_AD_MARK; break;
    case BPF_S_ANC_QUEUE: off = SKF_AD_QUEUE; break;
    case BPF_S_ANC_HATYPE: off = SKF_AD_HATYPE; break;
    case BPF_S_ANC_RXHASH: off = SKF_AD_RXHASH; break;
    case BPF_S_ANC_CPU: off = SKF_AD_CPU; break;
    case BPF_S_ANC_VLAN_TAG: off = SKF_AD_VLAN_TAG; break;
    case BPF_S_ANC_VLAN_TAG_PRESENT: off = SKF_AD_VLAN_TAG_PRESENT; break;
    case BPF_S_ANC_PAY_OFFSET: off = SKF_AD_PAY_OFFSET; break;
    // Any other code fails the test. The netlink searches and the XOR with X have no case here, so
    // the interpreter has to carry them out without asking for a property.
    default: ADD_FAILURE() << "ancillary code " << code; return false;
    }
    // Tested before val is written; the other properties stay readable without a device.
    if ((code == BPF_S_ANC_IFINDEX || code == BPF_S_ANC_HATYPE) && !p->has_dev)
        return false;
    *val = p->props[off / 4];
    return true;
}

} // namespace bpf_packet

// Gives the 32-bit word at byte offset off of current_call, which a test fills before the run.
// Offset 32 is word 8: the first half of args[2], as the arguments start at 16 and take 8 bytes
// each.
extern "C" u32 seccomp_bpf_load(int off)
{
    u32 words[sizeof(current_call) / 4];
    // Copied rather than read through a u32 pointer, which would break the aliasing rules for the
    // 64-bit members.
    memcpy(words, &current_call, sizeof(words));
    EXPECT_TRUE(off >= 0 && off < 64 && off % 4 == 0) << off;
    return words[off / 4];
}

namespace {

// Classic codes, as a program holds them before the check. The tests that skip the checker write
// the BPF_S_ codes it would have produced instead.
constexpr u16 LD_W_ABS = BPF_LD | BPF_W | BPF_ABS, LD_H_ABS = BPF_LD | BPF_H | BPF_ABS,
              LD_B_ABS = BPF_LD | BPF_B | BPF_ABS, LD_W_IND = BPF_LD | BPF_W | BPF_IND,
              LD_H_IND = BPF_LD | BPF_H | BPF_IND, LD_B_IND = BPF_LD | BPF_B | BPF_IND,
              LD_IMM = BPF_LD | BPF_IMM, LDX_IMM = BPF_LDX | BPF_IMM, RET_K = BPF_RET | BPF_K,
              RET_A = BPF_RET | BPF_A, TAX = BPF_MISC | BPF_TAX, TXA = BPF_MISC | BPF_TXA,
              LD_MEM = BPF_LD | BPF_MEM, LDX_MEM = BPF_LDX | BPF_MEM, JA = BPF_JMP | BPF_JA,
              JEQ_K = BPF_JMP | BPF_JEQ | BPF_K;

// A function around the macro, so that the instruction can be an argument: to push_back() or to
// the vector constructor that repeats it. Both branch offsets are 0.
struct sock_filter S(u16 code, u32 k = 0)
{
    return BPF_STMT(code, k);
}

// jt and jf count from the next instruction, so 0 falls through. Being bytes, they skip at most
// 255 instructions, while the k of an unconditional jump can span the whole program.
struct sock_filter J(u16 code, u32 k, u8 jt, u8 jf)
{
    return BPF_JUMP(code, k, jt, jf);
}

// Many cases come in pairs on either side of a limit, so that a refusal is tied to one cause. A
// jump of 1 at the start of three instructions reaches index 2, the last; a jump of 2 reaches
// index 3 and is refused. A jump of 0xffffffff would wrap round to index 0 in 32 bits.
TEST(filter, checker_refuses_bad_programs)
{
    struct {
        const char *what;
        // In "stored on one branch", the true branch stores word 3 at index 1 and jumps from 2 to
        // 4; the false branch goes to 3 and stores word 4 instead. The load at 4 then reads word
        // 3, unset on the second path, so the program is refused.
        insns prog;
        int want;
    } cases[] = {
        { "empty", {}, -EINVAL },
        { "no return at the end", { S(LD_IMM, 1) }, -EINVAL },
        { "a return, then something else", { S(RET_K, 1), S(LD_IMM, 1) }, -EINVAL },
        { "return A at the end", { S(LD_IMM, 1), S(RET_A) }, 0 },
        { "division by a constant zero", { S(BPF_ALU | BPF_DIV | BPF_K, 0), S(RET_A) }, -EINVAL },
        { "modulo by a constant zero", { S(BPF_ALU | BPF_MOD | BPF_K, 0), S(RET_A) }, -EINVAL },
        { "division by X", { S(BPF_ALU | BPF_DIV | BPF_X, 0), S(RET_A) }, 0 },
        { "opcode 178", { S(178), S(RET_A) }, -EINVAL },
        { "opcode 0xffff", { S(0xffff), S(RET_A) }, -EINVAL },
        { "half-word immediate load", { S(BPF_LD | BPF_H | BPF_IMM), S(RET_A) }, -EINVAL },
        { "jump with X", { S(BPF_JMP | BPF_JA | BPF_X), S(RET_A) }, -EINVAL },
        { "negation with X", { S(BPF_ALU | BPF_NEG | BPF_X), S(RET_A) }, -EINVAL },
        { "return X", { S(BPF_RET | BPF_X), S(RET_A) }, -EINVAL },
        { "scratch store 16", { S(BPF_ST, 16), S(RET_A) }, -EINVAL },
        { "scratch X store 16", { S(BPF_STX, 16), S(RET_A) }, -EINVAL },
        { "scratch load 16", { S(BPF_ST, 15), S(LD_MEM, 16), S(RET_A) }, -EINVAL },
        { "scratch X load 16", { S(BPF_ST, 15), S(LDX_MEM, 16), S(RET_A) }, -EINVAL },
        { "scratch word 15", { S(BPF_STX, 15), S(LD_MEM, 15), S(RET_A) }, 0 },
        { "jump to the last instruction", { S(JA, 1), S(RET_K, 0), S(RET_K, 1) }, 0 },
        { "jump past the end", { S(JA, 2), S(RET_K, 0), S(RET_K, 1) }, -EINVAL },
        { "jump that would wrap", { S(JA, 0xffffffffu), S(RET_K, 1) }, -EINVAL },
        { "true branch past the end", { J(JEQ_K, 0, 2, 0), S(RET_K, 0), S(RET_K, 1) }, -EINVAL },
        { "false branch past the end", { J(JEQ_K, 0, 0, 2), S(RET_K, 0), S(RET_K, 1) }, -EINVAL },
        { "both branches in range", { J(JEQ_K, 0, 1, 0), S(RET_K, 0), S(RET_K, 1) }, 0 },
        { "a jump as the last instruction", { S(RET_K, 0), S(JA, 0) }, -EINVAL },
        { "ancillary offset past the table", { S(LD_W_ABS, (u32)(SKF_AD_OFF + SKF_AD_MAX)), S(RET_A) }, -EINVAL },
        { "ancillary offset not a multiple of 4", { S(LD_B_ABS, (u32)(SKF_AD_OFF + 2)), S(RET_A) }, -EINVAL },
        { "offset -1", { S(LD_W_ABS, (u32)-1), S(RET_A) }, -EINVAL },
        { "network-header offset", { S(LD_W_ABS, (u32)SKF_NET_OFF), S(RET_A) }, 0 },
        { "the last ancillary load", { S(LD_H_ABS, (u32)(SKF_AD_OFF + SKF_AD_PAY_OFFSET)), S(RET_A) }, 0 },
        // Scratch words must be written on every path to a read.
        { "read before any store", { S(LD_MEM, 3), S(RET_A) }, -EINVAL },
        { "stored on both branches", { J(JEQ_K, 1, 0, 2), S(BPF_ST, 3), S(JA, 1), S(BPF_STX, 3), S(LD_MEM, 3), S(RET_A) }, 0 },
        { "stored on one branch", { J(JEQ_K, 1, 0, 2), S(BPF_ST, 3), S(JA, 1), S(BPF_STX, 4), S(LD_MEM, 3), S(RET_A) }, -EINVAL },
        { "stored after the branch that skips it", { J(JEQ_K, 1, 1, 0), S(BPF_ST, 3), S(LDX_MEM, 3), S(RET_A) }, -EINVAL },
        { "a jump over the store", { S(JA, 1), S(BPF_ST, 3), S(LD_MEM, 3), S(RET_A) }, -EINVAL },
        { "stored before a jump", { S(BPF_ST, 3), S(JA, 0), S(LD_MEM, 3), S(RET_A) }, 0 },
    };
    // Taken by non-const reference because check() rewrites the program; each case is checked
    // once.
    for (auto &c : cases)
        EXPECT_EQ(check(c.prog), c.want) << c.what;
}

TEST(filter, checker_length_limits)
{
    // Each instruction is a valid return, so nothing but the length can decide the result.
    insns prog(BPF_MAXINSNS, S(RET_K, 1));
    EXPECT_EQ(check(prog), 0);
    insns longer(BPF_MAXINSNS + 1, S(RET_K, 1));
    EXPECT_EQ(check(longer), -EINVAL);
    // The longest forward jumps of a full program (the checker rewrites
    // in place: each check gets a fresh copy).
    insns jump(BPF_MAXINSNS, S(RET_K, 1));
    // From index 0 the target is 0 + 1 + BPF_MAXINSNS - 2, the last instruction. One more, below,
    // is the first index past the end.
    jump[0] = S(JA, BPF_MAXINSNS - 2);
    insns far = jump;
    EXPECT_EQ(check(far), 0);
    jump[0] = S(JA, BPF_MAXINSNS - 1);
    far = jump;
    EXPECT_EQ(check(far), -EINVAL);
    // The farthest a conditional jump can go: both branches land on index 256.
    jump[0] = J(JEQ_K, 0, 255, 255);
    far = jump;
    EXPECT_EQ(check(far), 0);
}

TEST(filter, instructions_compute_as_the_table_says)
{
    // The bytes differ from one another, so a load from the wrong place or in the wrong byte order
    // shows. The first serves the header length load: the low four bits of 0x45 are 5, times 4 is
    // 20.
    const test_packet p = packet({ 0x45, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 });
    constexpr u16 ALU = BPF_ALU, K = BPF_K, X = BPF_X;
    struct {
        const char *what;
        insns prog;
        // The value the run returns. Where 0 should come from a run cut short, the program closes
        // with a return of 1 or 5, so that running on would show.
        u32 want;
    } cases[] = {
        { "accept all", { S(RET_K, 0xffff) }, 0xffff },
        { "drop all", { S(RET_K, 0) }, 0 },
        { "word load, big-endian", { S(LD_W_ABS, 1), S(RET_A) }, 0x12345678 },
        { "half-word load", { S(LD_H_ABS, 7), S(RET_A) }, 0xdef0 },
        { "byte load", { S(LD_B_ABS, 8), S(RET_A) }, 0xf0 },
        { "indirect word", { S(LDX_IMM, 2), S(LD_W_IND, 3), S(RET_A) }, 0x9abcdef0 },
        { "indirect half-word", { S(LDX_IMM, 1), S(LD_H_IND, 0), S(RET_A) }, 0x1234 },
        { "indirect byte", { S(LDX_IMM, 4), S(LD_B_IND, 4), S(RET_A) }, 0xf0 },
        { "packet length", { S(BPF_LD | BPF_W | BPF_LEN), S(RET_A) }, 9 },
        { "packet length into X", { S(BPF_LDX | BPF_W | BPF_LEN), S(TXA), S(RET_A) }, 9 },
        { "header length idiom", { S(BPF_LDX | BPF_B | BPF_MSH, 0), S(TXA), S(RET_A) }, 20 },
        { "add", { S(LD_IMM, 5), S(ALU | BPF_ADD | K, 7), S(RET_A) }, 12 },
        { "add X", { S(LD_IMM, 5), S(LDX_IMM, 8), S(ALU | BPF_ADD | X), S(RET_A) }, 13 },
        { "subtract wraps", { S(LD_IMM, 0), S(ALU | BPF_SUB | K, 1), S(RET_A) }, 0xffffffff },
        { "subtract X", { S(LD_IMM, 9), S(LDX_IMM, 4), S(ALU | BPF_SUB | X), S(RET_A) }, 5 },
        { "multiply wraps", { S(LD_IMM, 0x10000), S(ALU | BPF_MUL | K, 0x10001), S(RET_A) }, 0x10000 },
        { "multiply X", { S(LD_IMM, 6), S(LDX_IMM, 7), S(ALU | BPF_MUL | X), S(RET_A) }, 42 },
        { "divide, unsigned", { S(LD_IMM, 0xfffffffe), S(ALU | BPF_DIV | K, 2), S(RET_A) }, 0x7fffffff },
        { "divide X", { S(LD_IMM, 100), S(LDX_IMM, 7), S(ALU | BPF_DIV | X), S(RET_A) }, 14 },
        { "divide by X = 0 ends with 0", { S(LD_IMM, 100), S(ALU | BPF_DIV | X), S(RET_K, 5) }, 0 },
        { "modulo", { S(LD_IMM, 100), S(ALU | BPF_MOD | K, 7), S(RET_A) }, 2 },
        { "modulo X", { S(LD_IMM, 100), S(LDX_IMM, 9), S(ALU | BPF_MOD | X), S(RET_A) }, 1 },
        { "modulo by X = 0 ends with 0", { S(LD_IMM, 100), S(ALU | BPF_MOD | X), S(RET_K, 5) }, 0 },
        { "and", { S(LD_IMM, 0xff0f), S(ALU | BPF_AND | K, 0x0ff0), S(RET_A) }, 0x0f00 },
        { "and X", { S(LD_IMM, 0xff0f), S(LDX_IMM, 0xf0), S(ALU | BPF_AND | X), S(RET_A) }, 0 },
        { "or", { S(LD_IMM, 0xf000), S(ALU | BPF_OR | K, 0x000f), S(RET_A) }, 0xf00f },
        { "or X", { S(LD_IMM, 1), S(LDX_IMM, 2), S(ALU | BPF_OR | X), S(RET_A) }, 3 },
        { "xor", { S(LD_IMM, 0xff), S(ALU | BPF_XOR | K, 0x0f), S(RET_A) }, 0xf0 },
        { "xor X", { S(LD_IMM, 6), S(LDX_IMM, 3), S(ALU | BPF_XOR | X), S(RET_A) }, 5 },
        { "left shift", { S(LD_IMM, 3), S(ALU | BPF_LSH | K, 4), S(RET_A) }, 48 },
        { "left shift by 33 is by 1", { S(LD_IMM, 3), S(ALU | BPF_LSH | K, 33), S(RET_A) }, 6 },
        { "left shift X by 33", { S(LD_IMM, 3), S(LDX_IMM, 33), S(ALU | BPF_LSH | X), S(RET_A) }, 6 },
        { "right shift, logical", { S(LD_IMM, 0x80000000), S(ALU | BPF_RSH | K, 31), S(RET_A) }, 1 },
        { "right shift by 33 is by 1", { S(LD_IMM, 8), S(ALU | BPF_RSH | K, 33), S(RET_A) }, 4 },
        { "right shift X", { S(LD_IMM, 8), S(LDX_IMM, 2), S(ALU | BPF_RSH | X), S(RET_A) }, 2 },
        { "negate", { S(LD_IMM, 1), S(ALU | BPF_NEG), S(RET_A) }, 0xffffffff },
        { "registers start at 0", { S(TXA), S(ALU | BPF_ADD | X), S(RET_A) }, 0 },
        { "scratch words", { S(LD_IMM, 7), S(BPF_ST, 0), S(LDX_IMM, 9), S(BPF_STX, 15), S(LD_MEM, 15),
                             S(LDX_MEM, 0), S(ALU | BPF_MUL | X), S(RET_A) }, 63 },
        { "tax and txa", { S(LD_IMM, 11), S(TAX), S(LD_IMM, 0), S(TXA), S(RET_A) }, 11 },
        // Jumps count from the next instruction.
        { "jump always", { S(JA, 1), S(RET_K, 1), S(RET_K, 2) }, 2 },
        { "jeq taken", { S(LD_IMM, 4), J(JEQ_K, 4, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 2 },
        { "jeq not taken", { S(LD_IMM, 5), J(JEQ_K, 4, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 1 },
        { "jgt is strict", { S(LD_IMM, 4), J(BPF_JMP | BPF_JGT | K, 4, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 1 },
        { "jgt is unsigned", { S(LD_IMM, 0x80000000), J(BPF_JMP | BPF_JGT | K, 1, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 2 },
        { "jge", { S(LD_IMM, 4), J(BPF_JMP | BPF_JGE | K, 4, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 2 },
        { "jset", { S(LD_IMM, 6), J(BPF_JMP | BPF_JSET | K, 1, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 1 },
        { "jeq X", { S(LD_IMM, 4), S(LDX_IMM, 4), J(BPF_JMP | BPF_JEQ | X, 0, 0, 1), S(RET_K, 1), S(RET_K, 2) }, 1 },
        { "jgt X", { S(LD_IMM, 5), S(LDX_IMM, 4), J(BPF_JMP | BPF_JGT | X, 0, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 2 },
        { "jge X", { S(LD_IMM, 3), S(LDX_IMM, 4), J(BPF_JMP | BPF_JGE | X, 0, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 1 },
        { "jset X", { S(LD_IMM, 6), S(LDX_IMM, 2), J(BPF_JMP | BPF_JSET | X, 0, 1, 0), S(RET_K, 1), S(RET_K, 2) }, 2 },
        { "a word across the end ends with 0", { S(LD_W_ABS, 7), S(RET_K, 1) }, 0 },
        { "a byte past the end ends with 0", { S(LD_B_ABS, 9), S(RET_K, 1) }, 0 },
        { "the last byte", { S(LD_B_ABS, 8), S(RET_K, 1) }, 1 },
        { "an index into the negative range ends with 0", { S(LDX_IMM, 0x7fffffff), S(LD_B_IND, 2), S(RET_K, 1) }, 0 },
        { "a header-length byte past the end", { S(BPF_LDX | BPF_B | BPF_MSH, 9), S(RET_K, 1) }, 0 },
    };
    // The "scratch words" case swaps its values through memory: 7 goes to word 0 and 9 to word 15,
    // then A gets 9 and X gets 7, which multiply to 63. In the negative-range case 0x7fffffff + 2
    // is 0x80000001, as a signed offset far below the header ranges.
    for (auto &c : cases)
        EXPECT_EQ(run(c.prog, p), c.want) << c.what;
}

TEST(filter, loads_from_fragments_and_headers)
{
    // Four linear bytes; the rest comes from the fragments.
    test_packet p = packet({ 1, 2, 3, 4, 5, 6, 7, 8 }, 4);
    // Bytes 2 and 3 are linear, 4 and 5 are not: the load crosses the boundary and is copied.
    EXPECT_EQ(run({ S(LD_W_ABS, 2), S(RET_A) }, p), 0x03040506u);
    EXPECT_EQ(run({ S(LD_H_ABS, 6), S(RET_A) }, p), 0x0708u);
    EXPECT_EQ(run({ S(LD_W_ABS, 0), S(RET_A) }, p), 0x01020304u);
    // The loads at 2 and 6 were copied; the word at 0 ends at the boundary and was read in place.
    EXPECT_EQ(p.copies, 2);
    EXPECT_EQ(run({ S(LD_W_ABS, 5), S(RET_K, 1) }, p), 0u);
    // Offsets relative to the headers, through the interpreter's window.
    p.room[16] = 0xaa, p.room[17] = 0xbb, p.room[0] = 0xcc;
    EXPECT_EQ(run({ S(LD_H_ABS, (u32)SKF_NET_OFF), S(RET_A) }, p), 0xaabbu);
    EXPECT_EQ(run({ S(LD_B_ABS, (u32)SKF_LL_OFF), S(RET_A) }, p), 0xccu);
    // The index is added to a header offset as well: SKF_NET_OFF + 1 is room[17].
    EXPECT_EQ(run({ S(LDX_IMM, 1), S(LD_B_IND, (u32)SKF_NET_OFF), S(RET_A) }, p), 0xbbu);
}

TEST(filter, ancillary_loads)
{
    test_packet p = packet({ 1, 2, 3, 4 });
    // A different value in each slot exposes a mixed-up property, and values above 0xff expose a
    // load cut down to a byte.
    for (unsigned int i = 0; i < SKF_AD_MAX / 4; i++)
        p.props[i] = 0x100 + i;
    const u32 ad[] = { SKF_AD_PROTOCOL, SKF_AD_PKTTYPE, SKF_AD_IFINDEX, SKF_AD_MARK, SKF_AD_QUEUE,
                       SKF_AD_HATYPE, SKF_AD_RXHASH, SKF_AD_CPU, SKF_AD_VLAN_TAG,
                       SKF_AD_VLAN_TAG_PRESENT, SKF_AD_PAY_OFFSET };
    // Whatever the load's size, the property is read whole.
    for (u32 off : ad)
        for (u16 size : { BPF_W, BPF_H, BPF_B })
            EXPECT_EQ(run({ S(BPF_LD | size | BPF_ABS, (u32)SKF_AD_OFF + off), S(RET_A) }, p), 0x100u + off / 4)
                << "offset " << off << " size " << size;
    // Takes no property from the packet: A becomes A XOR X, 0x0f ^ 0xff = 0xf0.
    EXPECT_EQ(run({ S(LD_IMM, 0x0f), S(LDX_IMM, 0xff), S(LD_W_ABS, (u32)(SKF_AD_OFF + SKF_AD_ALU_XOR_X)), S(RET_A) }, p),
              0xf0u);
    // Without a device the device loads end the run.
    p.has_dev = false;
    EXPECT_EQ(run({ S(LD_W_ABS, (u32)(SKF_AD_OFF + SKF_AD_IFINDEX)), S(RET_K, 1) }, p), 0u);
    EXPECT_EQ(run({ S(LD_W_ABS, (u32)(SKF_AD_OFF + SKF_AD_HATYPE)), S(RET_K, 1) }, p), 0u);
    // The mark needs no device, so the run goes on to its return of 1.
    EXPECT_EQ(run({ S(LD_W_ABS, (u32)(SKF_AD_OFF + SKF_AD_MARK)), S(RET_K, 1) }, p), 1u);
}

// A netlink attribute stream in a packet: the search from A for type X,
// and inside the attribute at A.
TEST(filter, netlink_attribute_loads)
{
    // At 0: type 1 (8 bytes); at 8: type 2 nested (16 bytes) holding type 7
    // at 12 and type 9 at 16; at 24: type 3.
    test_packet p = packet({ 8, 0, 1, 0, 0, 0, 0, 0,
                             16, 0, 2, 0,
                             4, 0, 7, 0,
                             8, 0, 9, 0, 0, 0, 0, 0,
                             8, 0, 3, 0, 0, 0, 0, 0 });
    const u32 NL = (u32)(SKF_AD_OFF + SKF_AD_NLATTR), NEST = (u32)(SKF_AD_OFF + SKF_AD_NLATTR_NEST);
    // The run adds 1000 to the offset found: 1000 for none, 0 when the
    // load ended the run.
    auto search = [&](const test_packet &pk, u32 a, u32 x, u32 k) {
        // The load takes its start from A and the wanted type from X, and leaves the offset found,
        // or 0, in A.
        return run({ S(LD_IMM, a), S(LDX_IMM, x), S(LD_B_ABS, k), S(BPF_ALU | BPF_ADD | BPF_K, 1000), S(RET_A) }, pk);
    };
    // Each attribute starts with a 2-byte length, header included, and a 2-byte type, both in host
    // order; the packet's bytes are laid out for a little-endian machine. 16, 0, 2, 0 is length
    // 16, type 2.
    struct {
        const char *what;
        // The packet has 32 bytes and a header takes 4, so 28 is the last start allowed and 29
        // ends the run. The nested search from 8 covers offsets 12 to 23; type 3 at 24 lies
        // outside and gives 1000.
        u32 a, x, k, want;
    } cases[] = {
        { "second attribute", 0, 2, NL, 1008 },
        { "third attribute", 0, 3, NL, 1024 },
        { "searched from A", 8, 3, NL, 1024 },
        { "not before A", 8, 1, NL, 1000 },
        { "none of that type", 0, 5, NL, 1000 },
        { "A at the last header", 28, 1, NL, 1000 },
        { "A past the last header", 29, 1, NL, 0 },
        { "nested: first inside", 8, 7, NEST, 1012 },
        { "nested: second inside", 8, 9, NEST, 1016 },
        { "nested: not inside", 8, 3, NEST, 1000 },
        { "nested: A past the last header", 29, 3, NEST, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(search(p, c.a, c.x, c.k), c.want) << c.what;
    // An attribute that claims more than the packet holds is not searched.
    p.bytes[24] = 40;
    // Only 8 bytes are left from offset 24, fewer than the 40 claimed.
    EXPECT_EQ(search(p, 24, 1, NEST), 0u);
    // Nor is a packet with fragments, or one shorter than a header.
    p.bytes[24] = 8;
    // The length is valid again and type 3 is still at 24, so only the split into fragments can
    // make this search fail.
    p.headlen = 16;
    EXPECT_EQ(search(p, 0, 3, NL), 0u);
    EXPECT_EQ(search(packet({ 4, 0, 1 }), 0, 1, NL), 0u);
}

// Programs that bypassed the checker end with 0 instead of running on.
TEST(filter, unchecked_codes_end_the_run)
{
    const test_packet p = packet({ 1 });
    for (u16 code : { (u16)0, (u16)(BPF_S_LAST + 1), (u16)0xffff }) {
        // Were the unknown code skipped, the second instruction would return 7.
        struct sock_filter prog[] = { { code, 0, 0, 0 }, { BPF_S_RET_K, 0, 0, 7 } };
        EXPECT_EQ(sk_run_filter(as_skb(p), prog), 0u) << code;
    }
}

// The secure-computing load reads the call's data through its own loader,
// with no packet at all.
TEST(filter, seccomp_loads_read_the_call)
{
    // current_call is shared by the whole file, so it is cleared before the members are set.
    current_call = {};
    current_call.nr = 20;
    current_call.arch = AUDIT_ARCH_I386;
    current_call.args[2] = 0x12345678;
    // Written in the checker's output codes and run without a check. For call 20 the jump skips
    // the kill, and the low half of args[2] is masked to 0x5678 and joined to the errno action.
    // Any other number falls through to the kill.
    const struct sock_filter prog[] = {
        { BPF_S_ANC_SECCOMP_LD_W, 0, 0, 0 },
        { BPF_S_JMP_JEQ_K, 1, 0, 20 },
        { BPF_S_RET_K, 0, 0, SECCOMP_RET_KILL },
        { BPF_S_ANC_SECCOMP_LD_W, 0, 0, 32 },
        { BPF_S_ALU_AND_K, 0, 0, 0xffff },
        { BPF_S_ALU_OR_K, 0, 0, SECCOMP_RET_ERRNO },
        { BPF_S_RET_A, 0, 0, 0 },
    };
    // A null packet will do because the program has only seccomp loads, which never go through the
    // packet window.
    EXPECT_EQ(sk_run_filter(nullptr, prog), SECCOMP_RET_ERRNO | 0x5678);
    current_call.nr = 21;
    EXPECT_EQ(sk_run_filter(nullptr, prog), SECCOMP_RET_KILL);
}

// A checked program reads back as it was written, except that every
// ancillary load comes back as the byte absolute load.
TEST(filter, decoding_restores_the_classic_program)
{
    insns orig = { S(BPF_ST, 1) };     // the scratch loads need a store first
    // Tries each code below 178, the first one the checker test shows refused, and keeps those
    // that pass.
    for (unsigned int c = 0; c < 178; c++) {
        // The instruction sits at index 1 of 3, so a jump of 1 would land past the end. The others
        // get 1 because division and modulo refuse a constant 0, and word 1 is the one stored
        // beforehand.
        const u32 k = c == JA ? 0 : 1;
        insns one = { S(BPF_ST, 1), S((u16)c, k), S(RET_K, 0) };
        // one has been rewritten by now, so the classic instruction is built anew.
        if (check(one) == 0)
            orig.push_back(S((u16)c, k));
    }
    // The store that orig began with, and 49 codes from the loop, that store among them once more.
    ASSERT_EQ(orig.size(), 50u);    // every opcode of the table
    orig.push_back(S(LD_H_ABS, (u32)(SKF_AD_OFF + SKF_AD_PKTTYPE)));
    orig.push_back(S(RET_A));
    // The check rewrites prog; orig keeps the classic form to compare with.
    insns prog = orig;
    ASSERT_EQ(check(prog), 0);
    for (size_t i = 0; i < prog.size(); i++) {
        struct sock_filter back;
        sk_decode_filter(&prog[i], &back);
        // The ancillary load is next to last, just before the final return. It was written as a
        // half-word load, so its code cannot come back; its k does.
        u16 want = i == orig.size() - 2 ? LD_B_ABS : orig[i].code;
        EXPECT_EQ(back.code, want) << "instruction " << i;
        EXPECT_EQ(back.k, orig[i].k) << "instruction " << i;
        EXPECT_EQ(back.jt, orig[i].jt);
        EXPECT_EQ(back.jf, orig[i].jf);
    }
}

} // namespace

namespace {

// A program for the kernel's own use: checked on creation, run through its
// function, released by its last reference.
TEST(filter, unattached_programs)
{
    struct sock_filter prog[] = { S(BPF_LD | BPF_W | BPF_LEN), S(BPF_ALU | BPF_SUB | BPF_K, 1), S(RET_A) };
    struct sock_fprog_kern fprog = { 3, prog };
    struct sk_filter *fp = nullptr;
    ASSERT_EQ(sk_unattached_filter_create(&fp, &fprog), 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->len, 3u);
    EXPECT_EQ(prog[0].code, BPF_LD | BPF_W | BPF_LEN);      // the caller's copy is untouched
    const test_packet p = packet({ 1, 2, 3, 4, 5 });
    // The packet is 5 bytes long and the program returns its length less 1.
    EXPECT_EQ(SK_RUN_FILTER(fp, as_skb(p)), 4u);
    sk_unattached_filter_destroy(fp);

    struct sock_filter bad[] = { S(BPF_ALU | BPF_DIV | BPF_K, 0), S(RET_A) };
    struct sock_fprog_kern bad_prog = { 2, bad };
    // fp still holds the address of the program just released. Cleared, it can show that a failed
    // creation stores nothing.
    fp = nullptr;
    EXPECT_EQ(sk_unattached_filter_create(&fp, &bad_prog), -EINVAL);
    EXPECT_EQ(fp, nullptr);
    // A length of 1 without instructions must be refused too.
    struct sock_fprog_kern none = { 1, nullptr };
    EXPECT_EQ(sk_unattached_filter_create(&fp, &none), -EINVAL);
}

} // namespace
