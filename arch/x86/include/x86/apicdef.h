#pragma once
// The local APIC's register page: register offsets, field masks and values,
// and the model-specific registers that enable it. Hardware format; no code.
// Assembly sees these too.

#define APIC_DEFAULT_PHYS_BASE      0xfee00000
#define APIC_SIZE                   0x1000

#define MSR_IA32_APICBASE           0x0000001b
#define MSR_IA32_APICBASE_BSP       (1 << 8)
#define MSR_IA32_APICBASE_ENABLE    (1 << 11)
#define MSR_IA32_APICBASE_BASE      (0xfffff << 12)
#define MSR_IA32_TSC_DEADLINE       0x000006e0

// Interrupt Mode Configuration Register of boards that start in PIC mode.
#define IMCR_ADDR_PORT              0x22
#define IMCR_DATA_PORT              0x23
#define IMCR_SELECT                 0x70
#define IMCR_PIC_MODE               0x00
#define IMCR_APIC_MODE              0x01

#define APIC_ID                     0x20
#define     GET_APIC_ID(x)              (((x) >> 24) & 0xff)
#define APIC_LVR                    0x30
#define     APIC_LVR_MASK               0xff00ff
#define     GET_APIC_VERSION(x)         ((x) & 0xffu)
#define     GET_APIC_MAXLVT(x)          (((x) >> 16) & 0xffu)
#define     APIC_INTEGRATED(x)          ((x) & 0xf0u)
#define     APIC_XAPIC(x)               ((x) >= 0x14)
#define APIC_TASKPRI                0x80
#define     APIC_TPRI_MASK              0xffu
#define APIC_ARBPRI                 0x90
#define APIC_PROCPRI                0xa0
#define APIC_EOI                    0xb0
#define     APIC_EOI_ACK                0x0
#define APIC_RRR                    0xc0
#define APIC_LDR                    0xd0
#define     APIC_LDR_MASK               (0xffu << 24)
#define     GET_APIC_LOGICAL_ID(x)      (((x) >> 24) & 0xffu)
#define     SET_APIC_LOGICAL_ID(x)      (((x) << 24))
#define     APIC_ALL_CPUS               0xff
#define APIC_DFR                    0xe0
#define     APIC_DFR_CLUSTER            0x0fffffffu
#define     APIC_DFR_FLAT               0xffffffffu
#define APIC_SPIV                   0xf0
#define     APIC_SPIV_FOCUS_DISABLED    (1 << 9)
#define     APIC_SPIV_APIC_ENABLED      (1 << 8)
#define APIC_ISR                    0x100
#define APIC_ISR_NR                 0x8     // eight 32-bit registers, 0x10 apart
#define APIC_TMR                    0x180
#define APIC_IRR                    0x200
#define APIC_ESR                    0x280
#define     APIC_ESR_SEND_CS            0x00001
#define     APIC_ESR_RECV_CS            0x00002
#define     APIC_ESR_SEND_ACC           0x00004
#define     APIC_ESR_RECV_ACC           0x00008
#define     APIC_ESR_REDIR_IPI          0x00010
#define     APIC_ESR_SENDILL            0x00020
#define     APIC_ESR_RECVILL            0x00040
#define     APIC_ESR_ILLREGA            0x00080
#define APIC_LVTCMCI                0x2f0
#define APIC_ICR                    0x300
#define     APIC_DEST_SELF              0x40000
#define     APIC_DEST_ALLINC            0x80000
#define     APIC_DEST_ALLBUT            0xc0000
#define     APIC_ICR_RR_MASK            0x30000
#define     APIC_ICR_RR_INVALID         0x00000
#define     APIC_ICR_RR_INPROG          0x10000
#define     APIC_ICR_RR_VALID           0x20000
#define     APIC_INT_LEVELTRIG          0x08000
#define     APIC_INT_ASSERT             0x04000
#define     APIC_ICR_BUSY               0x01000
#define     APIC_DEST_LOGICAL           0x00800
#define     APIC_DEST_PHYSICAL          0x00000
#define     APIC_DM_FIXED               0x00000
#define     APIC_DM_FIXED_MASK          0x00700
#define     APIC_DM_LOWEST              0x00100
#define     APIC_DM_SMI                 0x00200
#define     APIC_DM_REMRD               0x00300
#define     APIC_DM_NMI                 0x00400
#define     APIC_DM_INIT                0x00500
#define     APIC_DM_STARTUP             0x00600
#define     APIC_DM_EXTINT              0x00700
#define     APIC_VECTOR_MASK            0x000ff
#define APIC_ICR2                   0x310
#define     GET_APIC_DEST_FIELD(x)      (((x) >> 24) & 0xff)
#define     SET_APIC_DEST_FIELD(x)      ((x) << 24)
#define APIC_LVTT                   0x320
#define APIC_LVTTHMR                0x330
#define APIC_LVTPC                  0x340
#define APIC_LVT0                   0x350
#define     APIC_LVT_TIMER_BASE_MASK    (0x3 << 18)
#define     GET_APIC_TIMER_BASE(x)      (((x) >> 18) & 0x3)
#define     SET_APIC_TIMER_BASE(x)      (((x) << 18))
#define     APIC_TIMER_BASE_CLKIN       0x0
#define     APIC_TIMER_BASE_TMBASE      0x1
#define     APIC_TIMER_BASE_DIV         0x2
#define     APIC_LVT_TIMER_ONESHOT      (0 << 17)
#define     APIC_LVT_TIMER_PERIODIC     (1 << 17)
#define     APIC_LVT_TIMER_TSCDEADLINE  (2 << 17)
#define     APIC_LVT_MASKED             (1 << 16)
#define     APIC_LVT_LEVEL_TRIGGER      (1 << 15)
#define     APIC_LVT_REMOTE_IRR         (1 << 14)
#define     APIC_INPUT_POLARITY         (1 << 13)
#define     APIC_SEND_PENDING           (1 << 12)
#define     APIC_MODE_MASK              0x700
#define     GET_APIC_DELIVERY_MODE(x)   (((x) >> 8) & 0x7)
#define     SET_APIC_DELIVERY_MODE(x, y) (((x) & ~0x700) | ((y) << 8))
#define         APIC_MODE_FIXED         0x0
#define         APIC_MODE_NMI           0x4
#define         APIC_MODE_EXTINT        0x7
#define APIC_LVT1                   0x360
#define APIC_LVTERR                 0x370
#define APIC_TMICT                  0x380
#define APIC_TMCCT                  0x390
#define APIC_TDCR                   0x3e0
#define     APIC_TDR_DIV_TMBASE         (1 << 2)
#define     APIC_TDR_DIV_1              0xb
#define     APIC_TDR_DIV_2              0x0
#define     APIC_TDR_DIV_4              0x1
#define     APIC_TDR_DIV_8              0x2
#define     APIC_TDR_DIV_16             0x3
#define     APIC_TDR_DIV_32             0x8
#define     APIC_TDR_DIV_64             0x9
#define     APIC_TDR_DIV_128            0xa

// Extended LVT entries (AMD): offset n at APIC_EILVTn(n).
#define APIC_EILVT0                 0x500
#define     APIC_EILVT_NR_MAX           4
#define     APIC_EILVTn(n)              (APIC_EILVT0 + ((n) << 4))
#define     APIC_EILVT_MSG_FIX          0x0
#define     APIC_EILVT_MSG_SMI          0x2
#define     APIC_EILVT_MSG_NMI          0x4
#define     APIC_EILVT_MSG_EXT          0x7
#define     APIC_EILVT_MASKED           (1 << 16)

// The timer's divider: TDCR's low four bits say divide by 16.
#define APIC_DIVISOR                16

// APIC ids are eight bits; 0xff is the broadcast id.
#define MAX_LOCAL_APIC              256
#define APIC_BROADCAST_ID           0xff
