#pragma once
// Classic packet-filter programs as a program hands them to the kernel: the
// instruction record, the program descriptor and the opcode encoding.
#include <tovra/types.h>
#include <uapi/tovra/uaddr.h>

// Instruction classes.
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD          0x00
#define BPF_LDX         0x01
#define BPF_ST          0x02
#define BPF_STX         0x03
#define BPF_ALU         0x04
#define BPF_JMP         0x05
#define BPF_RET         0x06
#define BPF_MISC        0x07

// Load sizes and modes.
#define BPF_SIZE(code)  ((code) & 0x18)
#define BPF_W           0x00
#define BPF_H           0x08
#define BPF_B           0x10
#define BPF_MODE(code)  ((code) & 0xe0)
#define BPF_IMM         0x00
#define BPF_ABS         0x20
#define BPF_IND         0x40
#define BPF_MEM         0x60
#define BPF_LEN         0x80
#define BPF_MSH         0xa0

// Arithmetic and jump operations, and their operand source.
#define BPF_OP(code)    ((code) & 0xf0)
#define BPF_ADD         0x00
#define BPF_SUB         0x10
#define BPF_MUL         0x20
#define BPF_DIV         0x30
#define BPF_OR          0x40
#define BPF_AND         0x50
#define BPF_LSH         0x60
#define BPF_RSH         0x70
#define BPF_NEG         0x80
#define BPF_MOD         0x90
#define BPF_XOR         0xa0
#define BPF_JA          0x00
#define BPF_JEQ         0x10
#define BPF_JGT         0x20
#define BPF_JGE         0x30
#define BPF_JSET        0x40
#define BPF_SRC(code)   ((code) & 0x08)
#define BPF_K           0x00
#define BPF_X           0x08

// Return value source, and the register moves.
#define BPF_RVAL(code)  ((code) & 0x18)
#define BPF_A           0x10
#define BPF_MISCOP(code) ((code) & 0xf8)
#define BPF_TAX         0x00
#define BPF_TXA         0x80

#define BPF_MAXINSNS    4096    // instructions in one program
#define BPF_MEMWORDS    16      // scratch words M[0..15]

#define BPF_STMT(code, k)           { (u16)(code), 0, 0, (u32)(k) }
#define BPF_JUMP(code, k, jt, jf)   { (u16)(code), (u8)(jt), (u8)(jf), (u32)(k) }

// An absolute load at SKF_AD_OFF + one of these reads a property of the
// packet instead of its bytes.
#define SKF_AD_OFF              (-0x1000)
#define SKF_AD_PROTOCOL         0
#define SKF_AD_PKTTYPE          4
#define SKF_AD_IFINDEX          8
#define SKF_AD_NLATTR           12
#define SKF_AD_NLATTR_NEST      16
#define SKF_AD_MARK             20
#define SKF_AD_QUEUE            24
#define SKF_AD_HATYPE           28
#define SKF_AD_RXHASH           32
#define SKF_AD_CPU              36
#define SKF_AD_ALU_XOR_X        40
#define SKF_AD_VLAN_TAG         44
#define SKF_AD_VLAN_TAG_PRESENT 48
#define SKF_AD_PAY_OFFSET       52
#define SKF_AD_MAX              56
// Offsets relative to the network and the link-layer header.
#define SKF_NET_OFF             (-0x100000)
#define SKF_LL_OFF              (-0x200000)

struct sock_filter {
    u16 code;
    u8 jt;      // instructions skipped when a conditional jump is taken
    u8 jf;      // and when it is not
    u32 k;
};

struct sock_fprog {
    unsigned short len;                     // number of instructions
    __uaddr(struct sock_filter) filter;
};

static_assert(sizeof(struct sock_filter) == 8);
static_assert(__builtin_offsetof(struct sock_filter, k) == 4);
static_assert(sizeof(struct sock_fprog) == 8);
static_assert(__builtin_offsetof(struct sock_fprog, filter) == 4);
