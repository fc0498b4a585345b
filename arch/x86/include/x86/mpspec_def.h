#pragma once
// Firmware layouts of the multiprocessor configuration tables: the floating
// pointer, the table header and its five entry kinds. All little-endian.
#include <tovra/types.h>

#define SMP_MAGIC_IDENT (('_' << 24) | ('P' << 16) | ('M' << 8) | '_')
#define MPC_SIGNATURE   "PCMP"

// Processor entry flags.
#define CPU_ENABLED     1
#define CPU_BOOTPROCESSOR 2
#define CPU_STEPPING_MASK 0x000F
#define CPU_MODEL_MASK  0x00F0
#define CPU_FAMILY_MASK 0x0F00

#define MPC_APIC_USABLE 0x01

// Entry types.
#define MP_PROCESSOR    0
#define MP_BUS          1
#define MP_IOAPIC       2
#define MP_INTSRC       3
#define MP_LINTSRC      4

#define BUSTYPE_EISA    "EISA"
#define BUSTYPE_ISA     "ISA"
#define BUSTYPE_PCI     "PCI"

#ifndef __ASSEMBLER__
extern "C" {
struct mpf_intel {
    char signature[4];      // "_MP_"
    u32 physptr;            // configuration table, 0 = none
    u8 length;              // in 16-byte units
    u8 revision;            // 1 or 4: tables of revision 1.1 or 1.4
    u8 checksum;
    u8 feature1;            // standard default configuration, 0 = table
    u8 feature2;            // bit 7: IMCR present, PIC mode
    u8 feature3;
    u8 feature4;
    u8 feature5;
} __attribute__((packed));

struct mpc_table {
    char signature[4];
    u16 length;             // base table, header included
    u8 version;             // 1 or 4, as in the pointer
    u8 checksum;
    char oem[8];
    char productid[12];
    u32 oemptr;
    u16 oemsize;
    u16 oemcount;
    u32 lapic;
    u32 reserved;
} __attribute__((packed));

struct mpc_cpu {
    u8 type;
    u8 apicid;
    u8 apicver;
    u8 cpuflag;
    u32 cpufeature;
    u32 featureflag;
    u32 reserved[2];
} __attribute__((packed));

struct mpc_bus {
    u8 type;
    u8 busid;
    u8 bustype[6];
} __attribute__((packed));

struct mpc_ioapic {
    u8 type;
    u8 apicid;
    u8 apicver;
    u8 flags;
    u32 apicaddr;
} __attribute__((packed));

struct mpc_intsrc {
    u8 type;
    u8 irqtype;
    u16 irqflag;
    u8 srcbus;
    u8 srcbusirq;
    u8 dstapic;
    u8 dstirq;
} __attribute__((packed));

struct mpc_lintsrc {
    u8 type;
    u8 irqtype;
    u16 irqflag;
    u8 srcbusid;
    u8 srcbusirq;
    u8 destapic;
    u8 destapiclint;
} __attribute__((packed));

enum mp_irq_source_types {
    mp_INT = 0,
    mp_NMI = 1,
    mp_SMI = 2,
    mp_ExtINT = 3,
};

#define MP_IRQDIR_DEFAULT 0
#define MP_IRQDIR_HIGH  1
#define MP_IRQDIR_LOW   3

#define MP_APIC_ALL     0xFF
}

static_assert(sizeof(struct mpf_intel) == 16);
static_assert(__builtin_offsetof(struct mpf_intel, physptr) == 4);
static_assert(__builtin_offsetof(struct mpf_intel, revision) == 9);
static_assert(__builtin_offsetof(struct mpf_intel, feature1) == 11);
static_assert(sizeof(struct mpc_table) == 44);
static_assert(__builtin_offsetof(struct mpc_table, oemptr) == 28);
static_assert(__builtin_offsetof(struct mpc_table, lapic) == 36);
static_assert(sizeof(struct mpc_cpu) == 20);
static_assert(__builtin_offsetof(struct mpc_cpu, featureflag) == 8);
static_assert(sizeof(struct mpc_bus) == 8);
static_assert(sizeof(struct mpc_ioapic) == 8);
static_assert(__builtin_offsetof(struct mpc_ioapic, apicaddr) == 4);
static_assert(sizeof(struct mpc_intsrc) == 8);
static_assert(__builtin_offsetof(struct mpc_intsrc, dstirq) == 7);
static_assert(sizeof(struct mpc_lintsrc) == 8);
#endif
