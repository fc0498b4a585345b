#pragma once
// Classic packet-filter programs: the checker that validates a program and
// rewrites its opcodes into a dense internal numbering, the interpreter that
// runs it over a packet (or, for secure computing, over a system call), and
// the program attached to a socket.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/rcupdate.h>
#include <uapi/tovra/filter.h>

struct sk_buff;
struct sock;

// The internal codes the checker writes in place of the classic opcodes;
// the interpreter dispatches on them. 0 is never a valid code.
enum : u16 {
    BPF_S_RET_K = 1,
    BPF_S_RET_A,
    BPF_S_ALU_ADD_K,
    BPF_S_ALU_ADD_X,
    BPF_S_ALU_SUB_K,
    BPF_S_ALU_SUB_X,
    BPF_S_ALU_MUL_K,
    BPF_S_ALU_MUL_X,
    BPF_S_ALU_DIV_X,
    BPF_S_ALU_MOD_K,
    BPF_S_ALU_MOD_X,
    BPF_S_ALU_AND_K,
    BPF_S_ALU_AND_X,
    BPF_S_ALU_OR_K,
    BPF_S_ALU_OR_X,
    BPF_S_ALU_XOR_K,
    BPF_S_ALU_XOR_X,
    BPF_S_ALU_LSH_K,
    BPF_S_ALU_LSH_X,
    BPF_S_ALU_RSH_K,
    BPF_S_ALU_RSH_X,
    BPF_S_ALU_NEG,
    BPF_S_LD_W_ABS,
    BPF_S_LD_H_ABS,
    BPF_S_LD_B_ABS,
    BPF_S_LD_W_LEN,
    BPF_S_LD_W_IND,
    BPF_S_LD_H_IND,
    BPF_S_LD_B_IND,
    BPF_S_LD_IMM,
    BPF_S_LDX_W_LEN,
    BPF_S_LDX_B_MSH,
    BPF_S_LDX_IMM,
    BPF_S_MISC_TAX,
    BPF_S_MISC_TXA,
    BPF_S_ALU_DIV_K,
    BPF_S_LD_MEM,
    BPF_S_LDX_MEM,
    BPF_S_ST,
    BPF_S_STX,
    BPF_S_JMP_JA,
    BPF_S_JMP_JEQ_K,
    BPF_S_JMP_JEQ_X,
    BPF_S_JMP_JGE_K,
    BPF_S_JMP_JGE_X,
    BPF_S_JMP_JGT_K,
    BPF_S_JMP_JGT_X,
    BPF_S_JMP_JSET_K,
    BPF_S_JMP_JSET_X,
    // Ancillary loads.
    BPF_S_ANC_PROTOCOL,
    BPF_S_ANC_PKTTYPE,
    BPF_S_ANC_IFINDEX,
    BPF_S_ANC_NLATTR,
    BPF_S_ANC_NLATTR_NEST,
    BPF_S_ANC_MARK,
    BPF_S_ANC_QUEUE,
    BPF_S_ANC_HATYPE,
    BPF_S_ANC_RXHASH,
    BPF_S_ANC_CPU,
    BPF_S_ANC_ALU_XOR_X,
    BPF_S_ANC_SECCOMP_LD_W,     // written only by the secure-computing checker
    BPF_S_ANC_VLAN_TAG,
    BPF_S_ANC_VLAN_TAG_PRESENT,
    BPF_S_ANC_PAY_OFFSET,
    BPF_S_LAST = BPF_S_ANC_PAY_OFFSET,
};
static_assert(BPF_S_LAST <= 64);

// A program in kernel memory (the kernel's own classifiers).
struct sock_fprog_kern {
    u16 len;
    struct sock_filter *filter;
};

// A program attached to a socket. The socket holds one reference; the last
// put frees it after an RCU grace period, so that a run on another CPU
// finishes on valid memory. The instructions are in internal form.
struct sk_filter {
    atomic_t refcnt;
    unsigned int len;
    struct callback_head rcu;
    unsigned int (*bpf_func)(const struct sk_buff *skb, const struct sock_filter *filter);
    struct sock_filter insns[];
};
static_assert(__builtin_offsetof(struct sk_filter, insns) == 20);

// What attaching a program of len instructions charges to the socket.
static inline unsigned int sk_filter_size(unsigned int len)
{
    unsigned int size = __builtin_offsetof(struct sk_filter, insns) + len * sizeof(struct sock_filter);
    return size > 36 ? size : 36;
}

#define SK_RUN_FILTER(filter, skb) (*(filter)->bpf_func)(skb, (filter)->insns)

extern "C" {
// Validates flen instructions and rewrites their codes into the internal
// form in place: 0, -EINVAL or -ENOMEM. May sleep.
int sk_chk_filter(struct sock_filter *filter, unsigned int flen);
// Runs checked instructions over skb; 0 means drop, any other value the
// number of bytes to keep. Reentrant, any context. skb is null for secure
// computing, whose programs load only the call's data.
unsigned int sk_run_filter(const struct sk_buff *skb, const struct sock_filter *filter);
// Converts one internal instruction back to its classic form.
void sk_decode_filter(const struct sock_filter *filt, struct sock_filter *to);

// The receive-side check: 0 to accept (skb may have been cut short), or a
// negative errno to drop it.
int sk_filter(struct sock *sk, struct sk_buff *skb);
// Socket option calls; the caller holds the socket lock. fprog is the
// kernel's copy of the program descriptor, its instructions still in user
// memory.
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_detach_filter(struct sock *sk);
// Reads the attached program back in classic form: 0 without a program, the
// number of instructions for len 0, -EINVAL when len is too small, -EFAULT.
int sk_get_filter(struct sock *sk, user_ptr<struct sock_filter> ubuf, unsigned int len);
// A program not attached to any socket, from kernel memory.
int sk_unattached_filter_create(struct sk_filter **pfp, struct sock_fprog_kern *fprog);
void sk_unattached_filter_destroy(struct sk_filter *fp);
void sk_filter_release_rcu(struct callback_head *rcu);
// A socket's reference on its program and the option memory it is charged:
// taken by a socket that copies another's program, dropped when the socket
// lets go of it.
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
}

// Frees the program a grace period after the last reference went.
static inline void sk_filter_release(struct sk_filter *fp)
{
    if (atomic_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}

extern "C" {
// The address of size bytes at a negative offset k (relative to the network
// or link-layer header), or null when they are not inside the linear data.
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);
}

// The interpreter's window on a packet (net/core/sock_filter.cpp implements
// it over struct sk_buff; the host tests over packets of their own).
namespace bpf_packet {
// Bytes in the packet.
u32 packet_len(const struct sk_buff *skb);
// The packet's bytes when they are all linear, else null.
const u8 *linear_data(const struct sk_buff *skb);
// size bytes at offset k (negative: relative to the headers), in place or
// copied into buf; null when they are not all inside the packet.
const void *load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf);
// The packet property that an ancillary load (internal code) reads; false
// when the program must end with 0 (no device).
bool ancillary(const struct sk_buff *skb, u16 code, u32 *val);
}
