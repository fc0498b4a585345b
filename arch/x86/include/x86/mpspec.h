#pragma once
// What the multiprocessor configuration tables told the kernel: the
// interrupt sources, which buses are not PCI, and the search and parse
// entry points used at start-up.
#include <x86/mpspec_def.h>
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <x86/x86_init.h>

#define MAX_MP_BUSSES   260
#define MAX_IRQ_SOURCES 256
#define MAX_IO_APICS    64

extern "C" {
extern int smp_found_config;
extern struct mpf_intel *mpf_found;
extern int pic_mode;
extern unsigned long mp_lapic_addr;
extern unsigned int boot_cpu_physical_apicid;
extern unsigned int num_processors;
extern unsigned int disabled_cpus;

extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];

void mp_save_irq(struct mpc_intsrc *m);

void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
int smp_scan_config(unsigned long base, unsigned long length);
int smp_check_mpc(struct mpc_table *mpc, char *oem, char *str);
int smp_read_mpc(struct mpc_table *mpc, unsigned early);
void construct_default_ioirq_mptable(int mpc_default_type);

// Writing the kernel's PCI routing back into the table for a later kernel
// ("update_mptable", "alloc_mptable[=size]").
extern int enable_update_mptable;
extern int alloc_mptable;
extern unsigned long mpc_new_length;
extern unsigned long mpc_new_phys;
void early_reserve_e820_mpc_new(void);
int update_mp_table(void);

// The hook defaults of the table reader.
int default_mpc_apic_id(struct mpc_cpu *m);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *str);

static inline void find_smp_config(void) { x86_init.mpparse.find_smp_config(); }
static inline void get_smp_config(void) { x86_init.mpparse.get_smp_config(0); }
static inline void early_get_smp_config(void) { x86_init.mpparse.get_smp_config(1); }
}
