#pragma once
// The 256 vectors of the interrupt table: processor exceptions below 0x20,
// external (device) vectors handed out at run time from 0x20 up, the
// system-call gate, and the system vectors at the top, which go straight
// to their own handlers. Assembly sees these too.

#define NMI_VECTOR                  0x02
#define MCE_VECTOR                  0x12

// The first vector an external interrupt may use; also the move-cleanup
// vector, which is reserved.
#define FIRST_EXTERNAL_VECTOR       0x20
#define IRQ_MOVE_CLEANUP_VECTOR     FIRST_EXTERNAL_VECTOR

#define IA32_SYSCALL_VECTOR         0x80

// The 8259's interrupts 0-15 on the boot CPU: vector IRQ0_VECTOR + n.
#define IRQ0_VECTOR                 ((FIRST_EXTERNAL_VECTOR + 16) & ~15)
#define ISA_IRQ_VECTOR(irq)         (IRQ0_VECTOR + (irq))
#define NR_LEGACY_IRQS              16

#define SPURIOUS_APIC_VECTOR        0xff
#define ERROR_APIC_VECTOR           0xfe
#define RESCHEDULE_VECTOR           0xfd
#define CALL_FUNCTION_VECTOR        0xfc
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define THERMAL_APIC_VECTOR         0xfa
#define THRESHOLD_APIC_VECTOR       0xf9
#define REBOOT_VECTOR               0xf8
#define X86_PLATFORM_IPI_VECTOR     0xf7
#define IRQ_WORK_VECTOR             0xf6
#define HYPERVISOR_CALLBACK_VECTOR  0xf3
#define POSTED_INTR_VECTOR          0xf2
#define LOCAL_TIMER_VECTOR          0xef

#define NR_VECTORS                  256
#define NR_EXTERNAL_VECTORS         (NR_VECTORS - FIRST_EXTERNAL_VECTOR)

// The external stubs are packed this many to a 32-byte block.
#define IRQ_STUBS_PER_BLOCK         7
#define IRQ_STUB_BLOCK_SIZE         32

// vector_irq entries that carry no interrupt: none at all, or one whose
// pending request was re-sent elsewhere while its CPU went offline.
#define VECTOR_UNDEFINED            (-1)
#define VECTOR_RETRIGGERED          (-2)

#ifndef __ASSEMBLER__
static_assert(IRQ0_VECTOR == 0x30);
static_assert(NR_EXTERNAL_VECTORS == 224);
#endif
