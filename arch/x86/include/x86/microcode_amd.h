#pragma once
// AMD container files: magic, an equivalence table mapping processor
// signatures to equivalence ids, then patch sections; little-endian.
#include <x86/microcode.h>
#include <tovra/list.h>

#define UCODE_MAGIC                 0x00414d44
#define UCODE_EQUIV_CPU_TABLE_TYPE  0x00000000
#define UCODE_UCODE_TYPE            0x00000001
#define CONTAINER_HDR_SZ            12
#define SECTION_HDR_SIZE            8
#define PATCH_MAX_SIZE              4096

struct equiv_cpu_entry {
    u32 installed_cpu;
    u32 fixed_errata_mask;
    u32 fixed_errata_compare;
    u16 equiv_cpu;
    u16 res;
} __attribute__((packed));

struct microcode_header_amd {
    u32 data_code;
    u32 patch_id;
    u16 mc_patch_data_id;
    u8 mc_patch_data_len;
    u8 init_flag;
    u32 mc_patch_data_checksum;
    u32 nb_dev_id;
    u32 sb_dev_id;
    u16 processor_rev_id;
    u8 nb_rev_id;
    u8 sb_rev_id;
    u8 bios_api_rev;
    u8 reserved1[3];
    u32 match_reg[8];
} __attribute__((packed));

struct microcode_amd {
    struct microcode_header_amd hdr;
    unsigned int mpb[];
};

static_assert(sizeof(struct equiv_cpu_entry) == 16);
static_assert(__builtin_offsetof(struct equiv_cpu_entry, equiv_cpu) == 12);
static_assert(__builtin_offsetof(struct microcode_header_amd, patch_id) == 4);
static_assert(__builtin_offsetof(struct microcode_header_amd, nb_dev_id) == 16);
static_assert(__builtin_offsetof(struct microcode_header_amd, processor_rev_id) == 24);
static_assert(__builtin_offsetof(struct microcode_header_amd, bios_api_rev) == 28);
static_assert(__builtin_offsetof(struct microcode_header_amd, match_reg) == 32);

// One cached patch per equivalence id.
struct ucode_patch {
    struct list_head plist;
    void *data;         // a copy of the patch, from its header on
    unsigned int size;  // bytes of that copy
    u32 patch_id;
    u16 equiv_cpu;
};

// The container of a file of appended ones that serves a processor, for the
// early loader: its start, its length up to its last plausible patch section
// (each at most PATCH_MAX_SIZE bytes), where its patch sections begin and
// the processor's equivalence id. data is null when none serves it.
struct ucode_container {
    const u8 *data;
    size_t size;
    size_t table_end;
    u16 eq_id;
};

extern "C" {
extern struct equiv_cpu_entry *equiv_cpu_table;
extern struct list_head pcache;
// The patch the boot CPU uses, for CPUs that come up or resume later.
extern u8 amd_ucode_patch[PATCH_MAX_SIZE];

// Parses a container for processors of `family` into the cache: UCODE_OK or
// UCODE_ERROR (the cache then dropped). Any bytes: never reads past them.
enum ucode_state load_microcode_amd(u8 family, const u8 *data, size_t size);
// Copies the boot CPU's cached patch (or nothing) into amd_ucode_patch, for
// CPUs that start or resume later; load_microcode_amd does it after every
// load, whichever CPU it runs on.
void keep_boot_cpu_patch(void);
// The cached patch for this CPU's signature, or none.
struct ucode_patch *find_patch(unsigned int cpu);
u16 find_equiv_id(const struct equiv_cpu_entry *equiv_cpu_table, unsigned int sig);
void cleanup(void);

// The first container of the file whose equivalence table lists sig. The
// file must begin with a container header with a non-empty table; any
// bytes after it are safe: nothing past size is read. Touches no globals
// (it runs with paging off).
struct ucode_container find_ucode_container(const u8 *ucode, size_t size, unsigned int sig);
// The container's next patch for its equivalence id above level, walking
// from *offset (start at table_end; moved past the patch returned), with
// its size; null at the end.
const struct microcode_amd *next_early_patch(const struct ucode_container *c, size_t *offset,
                                             u32 level, u32 *patch_size);
// The bare write of a patch and the check that it took: 0 or -1.
int __apply_microcode_amd(struct microcode_amd *mc_amd);

// Early loading: the boot CPU from the RAM disk's
// "kernel/x86/microcode/AuthenticAMD.bin", secondary CPUs from the boot
// CPU's patch (paging off); the container handed to the cache before the
// disk's memory goes.
extern const u8 *container;
extern size_t container_size;
extern u32 ucode_new_rev;
void load_ucode_amd_bsp(void);
void load_ucode_amd_ap(void);
int save_microcode_in_initrd_amd(void);
}
