// The ELF checks of the test loader: portable, host-tested. Nothing of the
// image is trusted: every field is checked before it is used.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <uapi/tovra/elf.h>
#include "uprog.h"

static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32);

namespace {

constexpr u32 page_mask = 0xfff;

// [off, off + size) lies within len without wrapping.
bool within(u32 off, u32 size, size_t len)
{
    return off <= len && size <= len - off;
}

} // namespace

extern "C" int uprog_elf_layout(const void *data, size_t len, struct uprog_layout *out)
{
    Elf32_Ehdr eh;
    if (!data || len < sizeof(eh) || len > UPROG_MAX_IMAGE)
        return -ENOEXEC;
    memcpy(&eh, data, sizeof(eh));
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_ident[EI_VERSION] != EV_CURRENT)
        return -ENOEXEC;
    if (eh.e_type != ET_EXEC || (eh.e_machine != EM_386 && eh.e_machine != EM_486) ||
        eh.e_version != EV_CURRENT)
        return -ENOEXEC;
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0 || eh.e_phnum > UPROG_MAX_PHNUM)
        return -ENOEXEC;
    if (!within(eh.e_phoff, (u32)eh.e_phnum * sizeof(Elf32_Phdr), len))
        return -ENOEXEC;

    memset(out, 0, sizeof(*out));
    out->entry = eh.e_entry;
    out->phnum = eh.e_phnum;
    u32 next_page = UPROG_MIN_VADDR;
    bool entry_in_exec = false;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        memcpy(&ph, (const u8 *)data + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC)
            return -ENOEXEC;                // static programs only
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        if (out->nr_segments == UPROG_MAX_SEGMENTS || ph.p_filesz > ph.p_memsz ||
            !within(ph.p_offset, ph.p_filesz, len))
            return -ENOEXEC;
        // In order, on pages of their own, below the stack and the kernel.
        if (ph.p_vaddr < next_page || ph.p_memsz > UPROG_MAX_VADDR ||
            ph.p_vaddr > UPROG_MAX_VADDR - ph.p_memsz)
            return -ENOEXEC;
        u32 end = ph.p_vaddr + ph.p_memsz;
        next_page = (end + page_mask) & ~page_mask;
        if (ph.p_flags & PF_X)
            entry_in_exec |= eh.e_entry >= ph.p_vaddr && eh.e_entry - ph.p_vaddr < ph.p_filesz;
        // The program headers, when a segment carries them from the file.
        if (!out->phdr_addr && eh.e_phoff >= ph.p_offset &&
            eh.e_phoff - ph.p_offset <= ph.p_filesz &&
            (u32)eh.e_phnum * sizeof(Elf32_Phdr) <= ph.p_filesz - (eh.e_phoff - ph.p_offset))
            out->phdr_addr = ph.p_vaddr + (eh.e_phoff - ph.p_offset);
        out->segments[out->nr_segments++] = { ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz,
                                              ph.p_flags };
    }
    if (!out->nr_segments || !entry_in_exec)
        return -ENOEXEC;
    out->end = next_page;
    return 0;
}
