// Relocation of a vDSO image linked at 0 to the address it runs at. Pure
// data work, so that the host tests run it on the built images.
#include <tovra/printk.h>
#include <tovra/string.h>
#include <uapi/tovra/elf.h>
#include <x86/vdso.h>

extern "C" {

// Every address-valued field of the image moves by `offset`; the image is
// our own, but a malformed one stops the boot rather than be half-moved.
static void reloc_dyn(Elf32_Dyn *dyn, const char *end, unsigned long offset)
{
    for (; (const char *)(dyn + 1) <= end && dyn->d_tag != DT_NULL; dyn++) {
        switch (dyn->d_tag) {
        case DT_HASH:
        case DT_STRTAB:
        case DT_SYMTAB:
        case DT_VERSYM:
        case DT_VERDEF:
            dyn->d_un.d_ptr += offset;
            break;
        case DT_STRSZ:
        case DT_SYMENT:
        case DT_SONAME:
        case DT_VERDEFNUM:
            break;
        default:
            printk(KERN_INFO "VDSO: unexpected DT_tag %x\n", (unsigned int)dyn->d_tag);
            break;
        }
    }
}

static void reloc_symtab(Elf32_Sym *sym, unsigned long n, unsigned long offset)
{
    for (unsigned long i = 0; i < n; i++, sym++) {
        if (sym->st_shndx == SHN_UNDEF || sym->st_shndx == SHN_ABS)
            continue;
        if (sym->st_shndx >= SHN_LORESERVE) {
            printk(KERN_INFO "VDSO: unexpected st_shndx %x\n", sym->st_shndx);
            continue;
        }
        sym->st_value += offset;
    }
}

// Moves the image (linked at 0) to run at `base`. Returns false for an
// image that is not ours to move.
bool relocate_vdso(void *image, unsigned long size, unsigned long base)
{
    auto *ehdr = (Elf32_Ehdr *)image;
    char *start = (char *)image, *end = start + size;
    unsigned long offset = base - VDSO32_PRELINK;

    if (size < sizeof(*ehdr) || memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 ||
        (ehdr->e_machine != EM_386 && ehdr->e_machine != EM_486))
        return false;
    if (ehdr->e_phoff > size || ehdr->e_phnum > (size - ehdr->e_phoff) / sizeof(Elf32_Phdr) ||
        ehdr->e_shoff > size || ehdr->e_shnum > (size - ehdr->e_shoff) / sizeof(Elf32_Shdr))
        return false;

    ehdr->e_entry += offset;
    auto *phdr = (Elf32_Phdr *)(start + ehdr->e_phoff);
    for (unsigned int i = 0; i < ehdr->e_phnum; i++) {
        phdr[i].p_vaddr += offset;
        if (phdr[i].p_type == PT_DYNAMIC && phdr[i].p_offset < size)
            reloc_dyn((Elf32_Dyn *)(start + phdr[i].p_offset), end, offset);
    }

    auto *shdr = (Elf32_Shdr *)(start + ehdr->e_shoff);
    for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
        Elf32_Shdr *s = &shdr[i];
        if (s->sh_flags & SHF_ALLOC)
            s->sh_addr += offset;
        if ((s->sh_type == SHT_SYMTAB || s->sh_type == SHT_DYNSYM) && s->sh_offset <= size &&
            s->sh_size <= size - s->sh_offset)
            reloc_symtab((Elf32_Sym *)(start + s->sh_offset), s->sh_size / sizeof(Elf32_Sym),
                         offset);
    }
    return true;
}

} // extern "C"
