// The ELF loader's portable checks and layouts (see binfmt_elf_check.h).
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/binfmts.h>
#include "binfmt_elf_check.h"

static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32);
static_assert(elf_check::max_phnum == 2048);
static_assert(elf_check::et_dyn_base == 0x80000000u);

namespace elf_check {

bool magic_ok(const Elf32_Ehdr &eh)
{
    // Class, data and version bytes are not examined.
    return memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0;
}

bool machine_ok(const Elf32_Ehdr &eh)
{
    return eh.e_machine == EM_386 || eh.e_machine == EM_486;
}

int exec_header(const Elf32_Ehdr &eh, bool has_mmap)
{
    if (!magic_ok(eh))
        return -ENOEXEC;
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
        return -ENOEXEC;
    if (!machine_ok(eh) || !has_mmap)
        return -ENOEXEC;
    if (eh.e_phentsize != sizeof(Elf32_Phdr))
        return -ENOEXEC;
    if (eh.e_phnum < 1 || eh.e_phnum > max_phnum)
        return -ENOEXEC;
    return 0;
}

int interp_ident(const Elf32_Ehdr &eh)
{
    return magic_ok(eh) && machine_ok(eh) ? 0 : -ELIBBAD;
}

int interp_header(const Elf32_Ehdr &eh, bool has_mmap)
{
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
        return -ENOEXEC;
    if (!machine_ok(eh) || !has_mmap)
        return -ENOEXEC;
    if (eh.e_phentsize != sizeof(Elf32_Phdr))
        return -ENOEXEC;
    if (eh.e_phnum < 1 || eh.e_phnum > max_phnum)
        return -ENOEXEC;
    if (phdrs_size(eh) > interp_max_phdrs_size)
        return -ENOEXEC;
    return 0;
}

struct scan scan_phdrs(const Elf32_Phdr *ph, unsigned n)
{
    struct scan s = { -1, EXSTACK_DEFAULT };
    bool have_stack = false;
    for (unsigned i = 0; i < n; i++) {
        if (ph[i].p_type == PT_INTERP && s.interp < 0)
            s.interp = (int)i;
        if (ph[i].p_type == PT_GNU_STACK && !have_stack) {
            have_stack = true;
            s.stack = ph[i].p_flags & PF_X ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
        }
    }
    return s;
}

int interp_name_size(u32 filesz)
{
    return filesz >= interp_name_min && filesz <= interp_name_max ? 0 : -ENOEXEC;
}

int interp_name_terminated(const char *name, u32 len)
{
    return len && name[len - 1] == '\0' ? 0 : -ENOEXEC;
}

int segment_ok(u32 base, const Elf32_Phdr &ph)
{
    // The relocation is modular: an interpreter may load below its link address.
    u32 vaddr = base + ph.p_vaddr;
    if (bad_addr(vaddr) || ph.p_filesz > ph.p_memsz || ph.p_memsz > task_size ||
        task_size - ph.p_memsz < vaddr)
        return -EINVAL;
    return 0;
}

struct map_geometry map_geometry(u32 addr, const Elf32_Phdr &ph)
{
    u32 off = page_offset(ph.p_vaddr);
    // Bounded by segment_ok (filesz <= memsz <= task size); no wrap.
    return { page_start(addr), page_align(ph.p_filesz + off), ph.p_offset - off };
}

u32 total_mapping_size(const Elf32_Phdr *ph, unsigned n)
{
    int first = -1, last = -1;
    for (unsigned i = 0; i < n; i++) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        if (first < 0)
            first = (int)i;
        last = (int)i;
    }
    if (first < 0)
        return 0;
    u64 end = (u64)ph[last].p_vaddr + ph[last].p_memsz;
    u64 start = page_start(ph[first].p_vaddr);
    if (end <= start || end - start > 0xffffffffull)
        return 0;
    return (u32)(end - start);
}

unsigned build_auxv(u32 *auxv, const struct auxv_values &v)
{
    unsigned i = 0;
    auto put = [&](u32 type, u32 val) {
        auxv[i++] = type;
        auxv[i++] = val;
    };
    if (v.vdso) {
        put(AT_SYSINFO, v.vsyscall);
        put(AT_SYSINFO_EHDR, v.vdso);
    }
    put(AT_HWCAP, v.hwcap);
    put(AT_PAGESZ, page_size);
    put(AT_CLKTCK, 100);
    put(AT_PHDR, v.phdr);
    put(AT_PHENT, sizeof(Elf32_Phdr));
    put(AT_PHNUM, v.phnum);
    put(AT_BASE, v.base);
    put(AT_FLAGS, 0);
    put(AT_ENTRY, v.entry);
    put(AT_UID, v.uid);
    put(AT_EUID, v.euid);
    put(AT_GID, v.gid);
    put(AT_EGID, v.egid);
    put(AT_SECURE, v.secure);
    put(AT_RANDOM, v.random);
    put(AT_EXECFN, v.execfn);
    put(AT_PLATFORM, v.platform);
    if (v.has_execfd)
        put(AT_EXECFD, v.execfd);
    put(AT_NULL, 0);
    return i;
}

u32 table_sp(u32 p, u32 argc, u32 envc, unsigned aux_words)
{
    u64 items = (u64)argc + 1 + envc + 1 + 1;
    u64 need = 4 * ((u64)aux_words + items);
    if (need > p)
        return 0;
    return (u32)((p - need) & ~15ull);
}

} // namespace elf_check
