#pragma once
// Extended processor state saved with XSAVE: the enabled components, their
// layout and the initial image.
#include <tovra/types.h>
#include <x86/processor.h>
#include <x86/extable.h>
#include <tovra/user_ptr.h>

#define XSTATE_CPUID        0x0000000d
#define XSTATE_FP           0x1
#define XSTATE_SSE          0x2
#define XSTATE_YMM          0x4
#define XSTATE_BNDREGS      0x8
#define XSTATE_BNDCSR       0x10
#define XSTATE_FPSSE        (XSTATE_FP | XSTATE_SSE)
// Components that only eager switching may carry.
#define XSTATE_EAGER        (XSTATE_BNDREGS | XSTATE_BNDCSR)
// The components this kernel knows.
#define XCNTXT_MASK         0xffULL
#define XSTATE_FEATURES_MAX 8

#define XCR_XFEATURE_ENABLED_MASK 0x00000000
#define FXSAVE_SIZE         512
#define XSAVE_HDR_SIZE      64
#define XSAVE_HDR_OFFSET    FXSAVE_SIZE

// The signal frame's descriptor of an extended image.
#define FP_XSTATE_MAGIC1    0x46505853U
#define FP_XSTATE_MAGIC2    0x46505845U
#define FP_XSTATE_MAGIC2_SIZE 4

struct _fpx_sw_bytes {
    u32 magic1;
    u32 extended_size;      // FP area of the frame, magic2 included
    u64 xstate_bv;
    u32 xstate_size;
    u32 padding[7];
} __attribute__((packed));
static_assert(sizeof(struct _fpx_sw_bytes) == 48);

extern "C" {
extern u64 pcntxt_mask;
extern struct xsave_struct *init_xstate_buf;
// Component count (highest enabled bit + 1) and each component's place.
extern unsigned int xstate_features;
extern unsigned int xstate_offsets[XSTATE_FEATURES_MAX];
extern unsigned int xstate_sizes[XSTATE_FEATURES_MAX];
extern struct _fpx_sw_bytes fx_sw_reserved;
extern u64 xstate_fx_sw_bytes[6];

void xsave_init(void);
// The FPU area of a signal frame: buf is its start (the legacy header when
// it differs from buf_fx, the image). 0, -1 on a fault, -EACCES when the
// area is not below the address limit. Saving leaves the handler a fresh
// FPU; restoring with a null buf resets the FPU.
int save_xstate_sig(user_ptr<void> buf, user_ptr<void> buf_fx, int size);
int __restore_xstate_sig(user_ptr<void> buf, user_ptr<void> buf_fx, int size);
void xstate_enable_boot_cpu(void);
void setup_init_fpu_buf(void);
void eager_fpu_init(void);
}

static inline void xsetbv(u32 index, u64 value)
{
    asm volatile("xsetbv" : : "a"((u32)value), "d"((u32)(value >> 32)), "c"(index));
}

static inline u64 xgetbv(u32 index)
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (u64)hi << 32 | lo;
}

static inline void xsave_state(struct xsave_struct *fx, u64 mask)
{
    asm volatile("xsave %0" : "=m"(*fx) : "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

static inline void xrstor_state(struct xsave_struct *fx, u64 mask)
{
    asm volatile("xrstor %0" : : "m"(*fx), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

// The instruction, -1 instead of a fault (the processor loaded nothing then).
#define check_insn(insn, ...)                                   \
    ({                                                          \
        int _err = 0;                                           \
        asm volatile("1: " insn "\n"                            \
                     "2:\n"                                     \
                     ".pushsection .fixup,\"ax\"\n"             \
                     "3: movl $-1, %[err]\n"                    \
                     "   jmp 2b\n"                              \
                     ".popsection\n"                            \
                     _ASM_EXTABLE(1b, 3b)                       \
                     : [err] "+r"(_err)                         \
                     : __VA_ARGS__                              \
                     : "memory");                               \
        _err;                                                   \
    })

// -1 when the image is refused (reserved bits set).
static inline int xrstor_checking(struct xsave_struct *fx, u64 mask)
{
    return check_insn("xrstor %[fx]", [fx] "m"(*fx), "a"((u32)mask), "d"((u32)(mask >> 32)));
}
