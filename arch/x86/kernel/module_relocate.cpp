// Relocation of a module's sections: REL entries whose addend is the value
// already stored at the place. No kernel services: the host tests apply it
// to the build's module files.
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <uapi/tovra/elf.h>

extern "C" int apply_relocate(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex,
                              unsigned int relsec, struct module *me)
{
    const Elf32_Rel *rel = (const Elf32_Rel *)(unsigned long)sechdrs[relsec].sh_addr;
    const Elf32_Shdr *target = &sechdrs[sechdrs[relsec].sh_info];
    const Elf32_Sym *symtab = (const Elf32_Sym *)(unsigned long)sechdrs[symindex].sh_addr;
    for (unsigned int i = 0; i < sechdrs[relsec].sh_size / sizeof(*rel); i++) {
        // The loader checked every index and offset against its section.
        u32 *location = (u32 *)(unsigned long)(target->sh_addr + rel[i].r_offset);
        const Elf32_Sym *sym = symtab + ELF32_R_SYM(rel[i].r_info);
        switch (ELF32_R_TYPE(rel[i].r_info)) {
        case R_386_32:
            *location += sym->st_value;
            break;
        case R_386_PC32:
            *location += sym->st_value - (u32)(unsigned long)location;
            break;
        default:
            printk(KERN_ERR "module: %s: Unknown relocation: %u\n", me->name,
                   ELF32_R_TYPE(rel[i].r_info));
            return -ENOEXEC;
        }
    }
    return 0;
}
