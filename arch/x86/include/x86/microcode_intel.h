#pragma once
// Intel update files: patches of a 48-byte header, the data and an optional
// extended signature table; all fields little-endian.
#include <x86/microcode.h>

struct microcode_header_intel {
    unsigned int hdrver;
    unsigned int rev;
    unsigned int date;          // month bits 24-31, day 16-23, year 0-15 (BCD)
    unsigned int sig;
    unsigned int cksum;
    unsigned int ldrver;
    unsigned int pf;
    unsigned int datasize;      // 0: DEFAULT_UCODE_DATASIZE
    unsigned int totalsize;     // 0: DEFAULT_UCODE_TOTALSIZE
    unsigned int reserved[3];
};

struct microcode_intel {
    struct microcode_header_intel hdr;
    unsigned int bits[];
};

struct extended_signature {
    unsigned int sig;
    unsigned int pf;
    unsigned int cksum;
};

struct extended_sigtable {
    unsigned int count;
    unsigned int cksum;
    unsigned int reserved[3];
    struct extended_signature sigs[];
};

static_assert(sizeof(struct microcode_header_intel) == 48);
static_assert(__builtin_offsetof(struct microcode_header_intel, sig) == 12);
static_assert(__builtin_offsetof(struct microcode_header_intel, pf) == 24);
static_assert(__builtin_offsetof(struct microcode_header_intel, totalsize) == 32);
static_assert(sizeof(struct extended_signature) == 12);
static_assert(sizeof(struct extended_sigtable) == 20);

#define DEFAULT_UCODE_DATASIZE  2000
#define MC_HEADER_SIZE          (sizeof(struct microcode_header_intel))
#define DEFAULT_UCODE_TOTALSIZE (DEFAULT_UCODE_DATASIZE + MC_HEADER_SIZE)
#define EXT_HEADER_SIZE         (sizeof(struct extended_sigtable))
#define EXT_SIGNATURE_SIZE      (sizeof(struct extended_signature))
// Patches the early loader keeps at most (and every pointer list's size).
#define MAX_UCODE_COUNT         128

static inline unsigned int get_totalsize(const struct microcode_header_intel *hdr)
{
    return hdr->totalsize ? hdr->totalsize : DEFAULT_UCODE_TOTALSIZE;
}

static inline unsigned int get_datasize(const struct microcode_header_intel *hdr)
{
    return hdr->datasize ? hdr->datasize : DEFAULT_UCODE_DATASIZE;
}

// The early loader's kept patches: kernel copies once the RAM disk is
// saved (mc_saved), until then offsets into it (mc_saved_in_initrd).
struct mc_saved_data {
    unsigned int mc_saved_count;
    struct microcode_intel **mc_saved;
};

extern "C" {
extern struct mc_saved_data mc_saved_data;
extern struct mutex x86_cpu_microcode_mutex;
int save_microcode(struct mc_saved_data *mc_saved_data, struct microcode_intel **mc_saved_src,
                   unsigned int mc_saved_count);
int save_mc_for_early(u8 *mc);
// Kernel copies of the patches the early loader kept in the RAM disk.
int save_microcode_in_initrd_intel(void);
// The platform-flags bit of this processor (0 for models without one).
unsigned int intel_platform_flag(unsigned int sig);
// 0 or a negative error; messages only with print_err. Checks sizes (the
// extended table's count included) before reading anything they bound.
int microcode_sanity_check(const void *mc, int print_err);
// Whether the patch serves (csig, cpf), in its header or extended table.
// Only for patches that passed the sanity check.
int get_matching_sig(unsigned int csig, int cpf, const void *mc);
// The same, for a patch newer than rev.
int get_matching_microcode(unsigned int csig, int cpf, const void *mc, int rev);
int update_match_revision(const struct microcode_header_intel *mc_header, int rev);
// Whether the patch is for the family and model of sig (any stepping).
int matching_model_microcode(const struct microcode_header_intel *mc_header, unsigned int sig);
// Keeps ucode in mc_saved (num_saved of MAX_UCODE_COUNT used): it replaces
// the kept patch for the same processors when newer, else is appended.
// The new count.
unsigned int _save_mc(struct microcode_intel **mc_saved, u8 *ucode_ptr, unsigned int num_saved);
// The patches of the file [data, data + size) for the family and model of
// sig, kept by _save_mc into mc_saved: UCODE_OK, UCODE_NFOUND or
// UCODE_ERROR for a malformed patch (nothing kept then).
enum ucode_state get_matching_model_microcode(u8 *data, size_t size, unsigned int sig,
                                struct microcode_intel **mc_saved, unsigned int *num_saved);
}
