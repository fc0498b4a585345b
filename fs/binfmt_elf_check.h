#pragma once
// The ELF loader's decisions that need no running kernel: header checks,
// program-header scans, segment geometry, the auxiliary vector and the
// initial stack's layout. Portable and host-tested; every field read from
// a file is checked here before the loader uses it.
#include <tovra/types.h>
#include <uapi/tovra/elf.h>

namespace elf_check {

constexpr u32 task_size = 0xC0000000u;
constexpr u32 page_size = 4096;
// Program headers may fill at most 64 KiB; an interpreter's at most a page.
constexpr u32 max_phnum = 65536 / sizeof(Elf32_Phdr);
constexpr u32 interp_max_phdrs_size = 4096;
// A PT_INTERP name, its NUL included.
constexpr u32 interp_name_min = 2, interp_name_max = 4096;
// Without randomisation a position-independent program goes here.
constexpr u32 et_dyn_base = task_size / 3 * 2;

constexpr u32 page_start(u32 a) { return a & ~(page_size - 1); }
constexpr u32 page_offset(u32 a) { return a & (page_size - 1); }
constexpr u32 page_align(u32 a) { return (a + page_size - 1) & ~(page_size - 1); }
constexpr bool bad_addr(u32 a) { return a >= task_size; }

bool magic_ok(const Elf32_Ehdr &eh);
bool machine_ok(const Elf32_Ehdr &eh);

// The executable's header (nothing changed yet): 0 or -ENOEXEC. has_mmap:
// the file's operations can map it.
int exec_header(const Elf32_Ehdr &eh, bool has_mmap);
// The interpreter as the executable sees it: 0 or -ELIBBAD.
int interp_ident(const Elf32_Ehdr &eh);
// The interpreter's header when it is loaded: 0 or -ENOEXEC.
int interp_header(const Elf32_Ehdr &eh, bool has_mmap);
// Bytes of program headers; only after a header check passed.
inline u32 phdrs_size(const Elf32_Ehdr &eh) { return (u32)eh.e_phnum * sizeof(Elf32_Phdr); }

// What the executable's program headers ask for.
struct scan {
    int interp;         // index of the first PT_INTERP, or -1
    int stack;          // EXSTACK_* of the first PT_GNU_STACK
};
struct scan scan_phdrs(const Elf32_Phdr *ph, unsigned n);
// A PT_INTERP's size: 0 or -ENOEXEC. Its bytes: 0 or -ENOEXEC unless NUL-terminated.
int interp_name_size(u32 filesz);
int interp_name_terminated(const char *name, u32 len);

// A loadable segment stays inside user space: 0 or -EINVAL. base is the
// relocation already applied to vaddr (0 for a fixed executable).
int segment_ok(u32 base, const Elf32_Phdr &ph);

// What elf_map maps for a segment at addr.
struct map_geometry {
    u32 addr;           // page start
    u32 size;           // file bytes with the leading page offset, whole pages
    u32 offset;         // file offset of addr
};
struct map_geometry map_geometry(u32 addr, const Elf32_Phdr &ph);

// The span from the first PT_LOAD's page to the end of the last one's
// memory; 0 when there is none (or it does not fit in 32 bits).
u32 total_mapping_size(const Elf32_Phdr *ph, unsigned n);

// Relocation of a position-independent program's first segment when the
// address is not randomised.
inline u32 et_dyn_bias(u32 first_vaddr) { return page_start(et_dyn_base - first_vaddr); }

// The values the auxiliary vector carries.
struct auxv_values {
    u32 vdso;           // 0: no vDSO, both of its entries left out
    u32 vsyscall;       // entry point inside the vDSO
    u32 hwcap;
    u32 phdr, phnum, base, entry;
    u32 uid, euid, gid, egid, secure;
    u32 random, execfn, platform;
    bool has_execfd;
    u32 execfd;
};
// Writes type/value pairs ending with AT_NULL into auxv (room for max_words)
// and returns the words used, the AT_NULL pair included.
constexpr unsigned auxv_max_words = 2 * 21;
unsigned build_auxv(u32 *auxv, const struct auxv_values &v);

// The stack pointer the program starts with: room below p for argc, both
// pointer arrays with their NULLs and the auxiliary vector, 16-aligned.
// 0 when it would not fit above address 0.
u32 table_sp(u32 p, u32 argc, u32 envc, unsigned aux_words);

} // namespace elf_check
