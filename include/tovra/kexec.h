#pragma once
// Loading a second kernel and starting it: on request (a fast restart) or
// when this kernel dies (a crash kernel in memory reserved at boot).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/ioport.h>
#include <uapi/tovra/kexec.h>

struct page;
struct pt_regs;
struct task_struct;

// An entry of the list the relocation code walks: a page address with the
// entry's kind in the low bits.
typedef unsigned long kimage_entry_t;
#define IND_DESTINATION  0x1    // the following sources go here on
#define IND_INDIRECTION  0x2    // the list goes on in this page
#define IND_DONE         0x4    // end of the list
#define IND_SOURCE       0x8    // a page of data for the current destination

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH   1

// Physical addresses the relocation code can reach (below the kernel's
// mapping, so that paging can be switched off under it).
#define KEXEC_SOURCE_MEMORY_LIMIT      (-1UL)
#define KEXEC_DESTINATION_MEMORY_LIMIT (-1UL)
#define KEXEC_CONTROL_MEMORY_LIMIT     0xc0000000UL
#define KEXEC_CONTROL_PAGE_SIZE        4096
#define KEXEC_CONTROL_CODE_MAX_SIZE    2048

// The architecture's page tables for the jump: the control page mapped at
// its kernel address and at its physical address.
struct kimage_arch {
    u64 *pgd;
    u64 *pmd0;
    u64 *pmd1;
    u64 *pte0;
    u64 *pte1;
};

struct kimage {
    kimage_entry_t head;
    kimage_entry_t *entry;
    kimage_entry_t *last_entry;

    unsigned long destination;
    unsigned long start;
    struct page *control_code_page;
    struct page *swap_page;

    unsigned long nr_segments;
    struct kexec_segment segment[KEXEC_SEGMENT_MAX];

    struct list_head control_pages;
    struct list_head dest_pages;
    struct list_head unuseable_pages;

    // Crash images: the next free address inside the reservation.
    unsigned long control_page;

    unsigned int type : 1;
    unsigned int preserve_context : 1;

    struct kimage_arch arch;
};

#define VMCOREINFO_BYTES        4096
#define VMCOREINFO_NOTE_NAME    "VMCOREINFO"
#define VMCOREINFO_NOTE_NAME_BYTES 12   // the name, NUL and padding
// Two note headers (the note's and the list's end), the name and the text.
#define VMCOREINFO_NOTE_SIZE    (12 * 2 + VMCOREINFO_NOTE_NAME_BYTES + VMCOREINFO_BYTES)
static_assert(VMCOREINFO_NOTE_SIZE == 4132);

// One CPU's crash note: its header, "CORE" padded, the status record, and
// the empty header that ends the list.
using note_buf_t = u32[(12 + 8 + 144 + 12) / 4];
static_assert(sizeof(note_buf_t) == 176);

extern "C" {
extern note_buf_t *crash_notes;
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
extern bool kexec_in_progress;
extern int kexec_load_disabled;
extern struct resource crashk_res;

extern u8 vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
extern size_t vmcoreinfo_max_size;
extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

// Starts the loaded image: -EBUSY, -EINVAL without one; no return else.
int kernel_kexec(void);
// Hands over to the crash image, if one is loaded; returns otherwise.
void crash_kexec(struct pt_regs *regs);
int kexec_should_crash(struct task_struct *p);
void crash_save_cpu(struct pt_regs *regs, int cpu);
void crash_save_vmcoreinfo(void);
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
// The log ring's lines of the vmcoreinfo text (kernel/printk).
void log_buf_kexec_setup(void);
unsigned long paddr_vmcoreinfo_note(void);
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);
void crash_map_reserved_pages(void);
void crash_unmap_reserved_pages(void);

int parse_crashkernel(char *cmdline, unsigned long long system_ram,
                      unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
                           unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
                          unsigned long long *crash_size, unsigned long long *crash_base);

// The architecture's part.
int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
__noreturn void machine_kexec(struct kimage *image);
void arch_crash_save_vmcoreinfo(void);
}
