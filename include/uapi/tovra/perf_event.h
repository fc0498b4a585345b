#pragma once
// Performance events: the attribute a program passes to perf_event_open,
// the mapped control page of an event's ring, the records in the ring and
// the ioctl commands of an event descriptor. Little-endian; 64-bit fields
// are only 4-byte aligned on i386, hence the asserted offsets.
#include <tovra/types.h>


enum perf_type_id {
    PERF_TYPE_HARDWARE = 0,
    PERF_TYPE_SOFTWARE = 1,
    PERF_TYPE_TRACEPOINT = 2,
    PERF_TYPE_HW_CACHE = 3,
    PERF_TYPE_RAW = 4,
    PERF_TYPE_BREAKPOINT = 5,
    PERF_TYPE_MAX = 6,          // dynamic PMU types start here
};

// Generic hardware events (PERF_TYPE_HARDWARE's config).
enum perf_hw_id {
    PERF_COUNT_HW_CPU_CYCLES = 0,
    PERF_COUNT_HW_INSTRUCTIONS = 1,
    PERF_COUNT_HW_CACHE_REFERENCES = 2,
    PERF_COUNT_HW_CACHE_MISSES = 3,
    PERF_COUNT_HW_BRANCH_INSTRUCTIONS = 4,
    PERF_COUNT_HW_BRANCH_MISSES = 5,
    PERF_COUNT_HW_BUS_CYCLES = 6,
    PERF_COUNT_HW_STALLED_CYCLES_FRONTEND = 7,
    PERF_COUNT_HW_STALLED_CYCLES_BACKEND = 8,
    PERF_COUNT_HW_REF_CPU_CYCLES = 9,
    PERF_COUNT_HW_MAX = 10,
};

// PERF_TYPE_HW_CACHE's config: cache | operation << 8 | result << 16.
enum perf_hw_cache_id {
    PERF_COUNT_HW_CACHE_L1D = 0,
    PERF_COUNT_HW_CACHE_L1I = 1,
    PERF_COUNT_HW_CACHE_LL = 2,
    PERF_COUNT_HW_CACHE_DTLB = 3,
    PERF_COUNT_HW_CACHE_ITLB = 4,
    PERF_COUNT_HW_CACHE_BPU = 5,
    PERF_COUNT_HW_CACHE_NODE = 6,
    PERF_COUNT_HW_CACHE_MAX = 7,
};

enum perf_hw_cache_op_id {
    PERF_COUNT_HW_CACHE_OP_READ = 0,
    PERF_COUNT_HW_CACHE_OP_WRITE = 1,
    PERF_COUNT_HW_CACHE_OP_PREFETCH = 2,
    PERF_COUNT_HW_CACHE_OP_MAX = 3,
};

enum perf_hw_cache_op_result_id {
    PERF_COUNT_HW_CACHE_RESULT_ACCESS = 0,
    PERF_COUNT_HW_CACHE_RESULT_MISS = 1,
    PERF_COUNT_HW_CACHE_RESULT_MAX = 2,
};

enum perf_sw_ids {
    PERF_COUNT_SW_CPU_CLOCK = 0,
    PERF_COUNT_SW_TASK_CLOCK = 1,
    PERF_COUNT_SW_PAGE_FAULTS = 2,
    PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
    PERF_COUNT_SW_CPU_MIGRATIONS = 4,
    PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
    PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
    PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
    PERF_COUNT_SW_EMULATION_FAULTS = 8,
    PERF_COUNT_SW_DUMMY = 9,
    PERF_COUNT_SW_MAX = 10,
};

enum perf_event_sample_format {
    PERF_SAMPLE_IP = 1U << 0,
    PERF_SAMPLE_TID = 1U << 1,
    PERF_SAMPLE_TIME = 1U << 2,
    PERF_SAMPLE_ADDR = 1U << 3,
    PERF_SAMPLE_READ = 1U << 4,
    PERF_SAMPLE_CALLCHAIN = 1U << 5,
    PERF_SAMPLE_ID = 1U << 6,
    PERF_SAMPLE_CPU = 1U << 7,
    PERF_SAMPLE_PERIOD = 1U << 8,
    PERF_SAMPLE_STREAM_ID = 1U << 9,
    PERF_SAMPLE_RAW = 1U << 10,
    PERF_SAMPLE_BRANCH_STACK = 1U << 11,
    PERF_SAMPLE_REGS_USER = 1U << 12,
    PERF_SAMPLE_STACK_USER = 1U << 13,
    PERF_SAMPLE_WEIGHT = 1U << 14,
    PERF_SAMPLE_DATA_SRC = 1U << 15,
    PERF_SAMPLE_IDENTIFIER = 1U << 16,
    PERF_SAMPLE_TRANSACTION = 1U << 17,
    PERF_SAMPLE_MAX = 1U << 18,
};

enum perf_branch_sample_type {
    PERF_SAMPLE_BRANCH_USER = 0x1,
    PERF_SAMPLE_BRANCH_KERNEL = 0x2,
    PERF_SAMPLE_BRANCH_HV = 0x4,
    PERF_SAMPLE_BRANCH_ANY = 0x8,
    PERF_SAMPLE_BRANCH_ANY_CALL = 0x10,
    PERF_SAMPLE_BRANCH_ANY_RETURN = 0x20,
    PERF_SAMPLE_BRANCH_IND_CALL = 0x40,
    PERF_SAMPLE_BRANCH_ABORT_TX = 0x80,
    PERF_SAMPLE_BRANCH_IN_TX = 0x100,
    PERF_SAMPLE_BRANCH_NO_TX = 0x200,
    PERF_SAMPLE_BRANCH_MAX = 0x400,
};
#define PERF_SAMPLE_BRANCH_PLM_ALL \
    (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)

enum perf_sample_regs_abi {
    PERF_SAMPLE_REGS_ABI_NONE = 0,
    PERF_SAMPLE_REGS_ABI_32 = 1,
};

enum perf_event_read_format {
    PERF_FORMAT_TOTAL_TIME_ENABLED = 1U << 0,
    PERF_FORMAT_TOTAL_TIME_RUNNING = 1U << 1,
    PERF_FORMAT_ID = 1U << 2,
    PERF_FORMAT_GROUP = 1U << 3,
    PERF_FORMAT_MAX = 1U << 4,
};

#define PERF_ATTR_SIZE_VER0 64
#define PERF_ATTR_SIZE_VER1 72
#define PERF_ATTR_SIZE_VER2 80
#define PERF_ATTR_SIZE_VER3 96

struct perf_event_attr {
    __u32 type;
    __u32 size;                 // 0 means PERF_ATTR_SIZE_VER0
    __u64 config;
    union {
        __u64 sample_period;
        __u64 sample_freq;      // with freq
    };
    __u64 sample_type;
    __u64 read_format;
    __u64 disabled : 1,
          inherit : 1,
          pinned : 1,
          exclusive : 1,
          exclude_user : 1,
          exclude_kernel : 1,
          exclude_hv : 1,
          exclude_idle : 1,
          mmap : 1,
          comm : 1,
          freq : 1,
          inherit_stat : 1,
          enable_on_exec : 1,
          task : 1,
          watermark : 1,
          precise_ip : 2,
          mmap_data : 1,
          sample_id_all : 1,
          exclude_host : 1,
          exclude_guest : 1,
          exclude_callchain_kernel : 1,
          exclude_callchain_user : 1,
          mmap2 : 1,
          __reserved_1 : 40;
    union {
        __u32 wakeup_events;
        __u32 wakeup_watermark; // with watermark: bytes
    };
    __u32 bp_type;
    union {
        __u64 bp_addr;
        __u64 config1;
    };
    union {
        __u64 bp_len;
        __u64 config2;
    };
    __u64 branch_sample_type;
    __u64 sample_regs_user;
    __u32 sample_stack_user;
    __u32 __reserved_2;
} __attribute__((packed, aligned(4)));

static_assert(sizeof(struct perf_event_attr) == PERF_ATTR_SIZE_VER3);
static_assert(__builtin_offsetof(struct perf_event_attr, config) == 8);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_type) == 24);
static_assert(__builtin_offsetof(struct perf_event_attr, read_format) == 32);
static_assert(__builtin_offsetof(struct perf_event_attr, wakeup_events) == 48);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_type) == 52);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_addr) == 56);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_len) == 64);
static_assert(__builtin_offsetof(struct perf_event_attr, branch_sample_type) == 72);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_regs_user) == 80);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_stack_user) == 88);

// ioctl commands; bit 0 of the argument of ENABLE/DISABLE/RESET is the
// group flag.
#define PERF_EVENT_IOC_ENABLE     0x2400
#define PERF_EVENT_IOC_DISABLE    0x2401
#define PERF_EVENT_IOC_REFRESH    0x2402
#define PERF_EVENT_IOC_RESET      0x2403
#define PERF_EVENT_IOC_PERIOD     0x40082404
#define PERF_EVENT_IOC_SET_OUTPUT 0x2405
#define PERF_EVENT_IOC_SET_FILTER 0x40042406
#define PERF_EVENT_IOC_ID         0x80042407
#define PERF_IOC_FLAG_GROUP       1U

// perf_event_open flags.
#define PERF_FLAG_FD_NO_GROUP 1UL
#define PERF_FLAG_FD_OUTPUT   2UL
#define PERF_FLAG_PID_CGROUP  4UL
#define PERF_FLAG_FD_CLOEXEC  8UL

// The first page of a mapped ring. Readers take `lock` before and after the
// counter fields and retry while it changed.
struct perf_event_mmap_page {
    __u32 version;
    __u32 compat_version;
    __u32 lock;
    __u32 index;                // counter index + 1, 0 when not on a counter
    __s64 offset;
    __u64 time_enabled;
    __u64 time_running;
    union {
        __u64 capabilities;
        struct {
            __u64 cap_bit0 : 1,
                  cap_bit0_is_deprecated : 1,
                  cap_user_rdpmc : 1,
                  cap_user_time : 1,
                  cap_user_time_zero : 1,
                  cap_____res : 59;
        };
    };
    __u16 pmc_width;
    __u16 time_shift;
    __u32 time_mult;
    __u64 time_offset;
    __u64 time_zero;
    __u32 size;
    __u8 __reserved[118 * 8 + 4];
    __u64 data_head;            // written by the kernel after the data
    __u64 data_tail;            // written by a reader of a writable mapping
} __attribute__((packed, aligned(4)));

static_assert(__builtin_offsetof(struct perf_event_mmap_page, offset) == 16);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, capabilities) == 40);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, pmc_width) == 48);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_zero) == 64);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, size) == 72);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, data_head) == 1024);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, data_tail) == 1032);

#define PERF_RECORD_MISC_CPUMODE_MASK    (7 << 0)
#define PERF_RECORD_MISC_CPUMODE_UNKNOWN (0 << 0)
#define PERF_RECORD_MISC_KERNEL          (1 << 0)
#define PERF_RECORD_MISC_USER            (2 << 0)
#define PERF_RECORD_MISC_HYPERVISOR      (3 << 0)
#define PERF_RECORD_MISC_GUEST_KERNEL    (4 << 0)
#define PERF_RECORD_MISC_GUEST_USER      (5 << 0)
#define PERF_RECORD_MISC_MMAP_DATA       (1 << 13)
#define PERF_RECORD_MISC_EXACT_IP        (1 << 14)

struct perf_event_header {
    __u32 type;
    __u16 misc;
    __u16 size;                 // the whole record, a multiple of 8
};
static_assert(sizeof(struct perf_event_header) == 8);

enum perf_event_type {
    PERF_RECORD_MMAP = 1,
    PERF_RECORD_LOST = 2,
    PERF_RECORD_COMM = 3,
    PERF_RECORD_EXIT = 4,
    PERF_RECORD_THROTTLE = 5,
    PERF_RECORD_UNTHROTTLE = 6,
    PERF_RECORD_FORK = 7,
    PERF_RECORD_READ = 8,
    PERF_RECORD_SAMPLE = 9,
    PERF_RECORD_MMAP2 = 10,
    PERF_RECORD_MAX,
};

// Markers in a sample's call chain (stored as 64-bit values).
#define PERF_MAX_STACK_DEPTH 127
enum perf_callchain_context {
    PERF_CONTEXT_HV = (__u64)-32,
    PERF_CONTEXT_KERNEL = (__u64)-128,
    PERF_CONTEXT_USER = (__u64)-512,
    PERF_CONTEXT_GUEST = (__u64)-2048,
    PERF_CONTEXT_GUEST_KERNEL = (__u64)-2176,
    PERF_CONTEXT_GUEST_USER = (__u64)-2560,
    PERF_CONTEXT_MAX = (__u64)-4095,
};

// Data-source encoding of a memory sample.
union perf_mem_data_src {
    __u64 val;
    struct {
        __u64 mem_op : 5,
              mem_lvl : 14,
              mem_snoop : 5,
              mem_lock : 2,
              mem_dtlb : 7,
              mem_rsvd : 31;
    };
};
static_assert(sizeof(union perf_mem_data_src) == 8);

// Field values of perf_mem_data_src, and the shift of each field.
#define PERF_MEM_OP_NA          0x01
#define PERF_MEM_OP_LOAD        0x02
#define PERF_MEM_OP_STORE       0x04
#define PERF_MEM_OP_PFETCH      0x08
#define PERF_MEM_OP_EXEC        0x10
#define PERF_MEM_OP_SHIFT       0
#define PERF_MEM_LVL_NA         0x01
#define PERF_MEM_LVL_HIT        0x02
#define PERF_MEM_LVL_MISS       0x04
#define PERF_MEM_LVL_L1         0x08
#define PERF_MEM_LVL_LFB        0x10
#define PERF_MEM_LVL_L2         0x20
#define PERF_MEM_LVL_L3         0x40
#define PERF_MEM_LVL_LOC_RAM    0x80
#define PERF_MEM_LVL_REM_RAM1   0x100
#define PERF_MEM_LVL_REM_RAM2   0x200
#define PERF_MEM_LVL_REM_CCE1   0x400
#define PERF_MEM_LVL_REM_CCE2   0x800
#define PERF_MEM_LVL_IO         0x1000
#define PERF_MEM_LVL_UNC        0x2000
#define PERF_MEM_LVL_SHIFT      5
#define PERF_MEM_SNOOP_NA       0x01
#define PERF_MEM_SNOOP_NONE     0x02
#define PERF_MEM_SNOOP_HIT      0x04
#define PERF_MEM_SNOOP_MISS     0x08
#define PERF_MEM_SNOOP_HITM     0x10
#define PERF_MEM_SNOOP_SHIFT    19
#define PERF_MEM_LOCK_NA        0x01
#define PERF_MEM_LOCK_LOCKED    0x02
#define PERF_MEM_LOCK_SHIFT     24
#define PERF_MEM_TLB_NA         0x01
#define PERF_MEM_TLB_HIT        0x02
#define PERF_MEM_TLB_MISS       0x04
#define PERF_MEM_TLB_L1         0x08
#define PERF_MEM_TLB_L2         0x10
#define PERF_MEM_TLB_WK         0x20
#define PERF_MEM_TLB_OS         0x40
#define PERF_MEM_TLB_SHIFT      26
#define PERF_MEM_S(a, s) (((__u64)PERF_MEM_##a##_##s) << PERF_MEM_##a##_SHIFT)

struct perf_branch_entry {
    __u64 from;
    __u64 to;
    __u64 mispred : 1,
          predicted : 1,
          in_tx : 1,
          abort : 1,
          reserved : 60;
};
static_assert(sizeof(struct perf_branch_entry) == 24);
