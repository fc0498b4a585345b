// The crashed kernel's core header, checked and rewritten for /proc/vmcore
// (see <tovra/vmcore_elf.h>): one parser for both ELF classes.
#include <tovra/vmcore_elf.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <uapi/tovra/elfcore.h>

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 U64_LIMIT = ~0ULL;
// File offsets are signed.
constexpr u64 LOFF_LIMIT = U64_LIMIT >> 1;

constexpr u64 page_down(u64 x) { return x & ~(PAGE - 1); }
// For x <= U64_LIMIT - (PAGE - 1).
constexpr u64 page_up(u64 x) { return page_down(x + PAGE - 1); }
constexpr bool fits_size(u64 x) { return x <= (size_t)-1; }

struct elf64 {
    using ehdr = Elf64_Ehdr;
    using phdr = Elf64_Phdr;
    static constexpr unsigned char elf_class = ELFCLASS64;
    static constexpr u64 field_limit = U64_LIMIT;
    static bool machine_ok(unsigned m) { return m == EM_386 || m == EM_486 || m == EM_X86_64; }
};

struct elf32 {
    using ehdr = Elf32_Ehdr;
    using phdr = Elf32_Phdr;
    static constexpr unsigned char elf_class = ELFCLASS32;
    static constexpr u64 field_limit = 0xffffffffULL;
    static bool machine_ok(unsigned m) { return m == EM_386 || m == EM_486; }
};

static_assert(sizeof(Elf64_Ehdr) == 64 && sizeof(Elf64_Phdr) == 56 && sizeof(Elf64_Nhdr) == 12);
static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32 && sizeof(Elf32_Nhdr) == 12);

// A read whose end would wrap past the top of the physical space is bad
// input, not a read error.
int read_old(const vmcore_hooks *h, void *buf, u64 count, u64 pos, bool notes = false)
{
    if (count > U64_LIMIT - pos)
        return -EINVAL;
    if (!count)
        return 0;
    return (notes ? h->read_notes : h->read)(h->ctx, buf, (size_t)count, pos);
}

void not_sane(const vmcore_hooks *h)
{
    h->log(h->ctx, KERN_WARNING "Warning: Core image elf header is not sane\n");
}

template <class E> bool header_sane(const typename E::ehdr &eh)
{
    return !memcmp(eh.e_ident, ELFMAG, SELFMAG) && eh.e_type == ET_CORE &&
           E::machine_ok(eh.e_machine) && eh.e_ident[EI_CLASS] == E::elf_class &&
           eh.e_ident[EI_VERSION] == EV_CURRENT && eh.e_version == EV_CURRENT &&
           eh.e_ehsize == sizeof(typename E::ehdr) && eh.e_phentsize == sizeof(typename E::phdr) &&
           eh.e_phnum != 0 &&
           // The program headers are taken from right behind the file
           // header: a header saying otherwise would be misread.
           eh.e_phoff == sizeof(typename E::ehdr);
}

// The bytes of one note segment that hold whole notes, up to the first
// empty one; the segment's p_memsz becomes that size. The walk never reads
// past p_memsz.
template <class E> int update_note_size(const vmcore_hooks *h, typename E::phdr *ph)
{
    u64 max_sz = ph->p_memsz;
    if (!fits_size(max_sz))
        return -ENOMEM;
    u64 real_sz = 0;
    if (max_sz) {
        char *notes = (char *)h->alloc_temp(h->ctx, (size_t)max_sz);
        if (!notes)
            return -ENOMEM;
        int err = read_old(h, notes, max_sz, ph->p_offset, true);
        if (err) {
            h->free_temp(h->ctx, notes);
            return err;
        }
        while (real_sz + sizeof(Elf32_Nhdr) <= max_sz) {
            Elf32_Nhdr n;
            memcpy(&n, notes + real_sz, sizeof(n));
            if (n.n_namesz == 0)
                break;
            u64 sz = sizeof(n) + (((u64)n.n_namesz + 3) & ~3ULL) + (((u64)n.n_descsz + 3) & ~3ULL);
            if (sz > max_sz - real_sz) {
                h->log(h->ctx,
                       KERN_WARNING "Warning: Exceeded p_memsz, dropping PT_NOTE entry "
                                    "n_namesz=0x%x, n_descsz=0x%x\n",
                       n.n_namesz, n.n_descsz);
                break;
            }
            real_sz += sz;
        }
        h->free_temp(h->ctx, notes);
    }
    ph->p_memsz = real_sz;
    if (real_sz == 0) {
        h->log(h->ctx, KERN_WARNING "Warning: Zero PT_NOTE entries found\n");
        return -EINVAL;
    }
    return 0;
}

template <class E> class header_parser {
public:
    using ehdr = typename E::ehdr;
    using phdr = typename E::phdr;

    header_parser(const vmcore_hooks *h, vmcore_layout *out) : h_(h), out_(out) {}

    int parse(u64 addr)
    {
        *out_ = {};
        ehdr eh;
        int err = read_old(h_, &eh, sizeof(eh), addr);
        if (err)
            return err;
        if (!header_sane<E>(eh)) {
            not_sane(h_);
            return -EINVAL;
        }
        size_t size = sizeof(ehdr) + (size_t)eh.e_phnum * sizeof(phdr);
        out_->elfcorebuf_sz_orig = out_->elfcorebuf_sz = size;
        out_->elfcorebuf = (char *)h_->alloc_header(h_->ctx, size);
        if (!out_->elfcorebuf)
            return -ENOMEM;
        err = read_old(h_, out_->elfcorebuf, size, addr);
        if (!err)
            err = merge_notes();
        if (!err)
            err = place_segments();
        if (err)
            undo();
        return err;
    }

private:
    ehdr *header() const { return (ehdr *)out_->elfcorebuf; }
    phdr *phdrs() const { return (phdr *)(out_->elfcorebuf + sizeof(ehdr)); }

    void undo()
    {
        h_->drop_segments(h_->ctx);
        if (out_->elfnotes_buf)
            h_->free_notes(h_->ctx, out_->elfnotes_buf);
        h_->free_header(h_->ctx, out_->elfcorebuf, out_->elfcorebuf_sz_orig);
        *out_ = {};
    }

    // All note segments become one, program header 0; the others keep
    // their order behind it wherever the note headers were.
    int merge_notes()
    {
        unsigned phnum = header()->e_phnum, nr_notes = 0;
        u64 notes_total = 0;
        for (unsigned i = 0; i < phnum; i++) {
            phdr *ph = &phdrs()[i];
            if (ph->p_type != PT_NOTE)
                continue;
            int err = update_note_size<E>(h_, ph);
            if (err)
                return err;
            nr_notes++;
            notes_total += ph->p_memsz;
        }
        if (!nr_notes) {
            h_->log(h_->ctx, KERN_WARNING "Warning: Zero PT_NOTE entries found\n");
            return -EINVAL;
        }
        if (notes_total > (size_t)-1 - (PAGE - 1) || notes_total > E::field_limit)
            return -ENOMEM;
        out_->elfnotes_sz = (size_t)page_up(notes_total);
        out_->elfnotes_buf = (char *)h_->alloc_notes(h_->ctx, out_->elfnotes_sz);
        if (!out_->elfnotes_buf)
            return -ENOMEM;
        size_t at = 0;
        for (unsigned i = 0; i < phnum; i++) {
            const phdr *ph = &phdrs()[i];
            if (ph->p_type != PT_NOTE)
                continue;
            int err = read_old(h_, out_->elfnotes_buf + at, ph->p_memsz, ph->p_offset, true);
            if (err)
                return err;
            at += (size_t)ph->p_memsz;
        }

        // The other headers moved down, then one up to make room.
        unsigned kept = 0;
        for (unsigned i = 0; i < phnum; i++) {
            if (phdrs()[i].p_type != PT_NOTE)
                memmove(&phdrs()[kept++], &phdrs()[i], sizeof(phdr));
        }
        memmove(&phdrs()[1], &phdrs()[0], kept * sizeof(phdr));
        unsigned count = kept + 1;
        size_t used = sizeof(ehdr) + count * sizeof(phdr);
        memset(out_->elfcorebuf + used, 0, out_->elfcorebuf_sz_orig - used);
        out_->elfcorebuf_sz = (size_t)page_up(used);

        phdr merged = {};
        merged.p_type = PT_NOTE;
        merged.p_offset = out_->elfcorebuf_sz;
        merged.p_filesz = merged.p_memsz = notes_total;
        phdrs()[0] = merged;
        header()->e_phnum = (decltype(header()->e_phnum))count;
        return 0;
    }

    // Each load segment widened to whole pages of the old memory and given
    // its place in the file, after the header and the notes.
    int place_segments()
    {
        u64 off = (u64)out_->elfcorebuf_sz + out_->elfnotes_sz;
        for (unsigned i = 0; i < header()->e_phnum; i++) {
            phdr *ph = &phdrs()[i];
            if (ph->p_type != PT_LOAD)
                continue;
            u64 paddr = ph->p_offset, memsz = ph->p_memsz;
            if (memsz > U64_LIMIT - (PAGE - 1) - paddr) {
                not_sane(h_);
                return -EINVAL;
            }
            u64 start = page_down(paddr), size = page_up(paddr + memsz) - start;
            u64 in_file = off + (paddr - start);
            if (size > LOFF_LIMIT - off || in_file > E::field_limit) {
                not_sane(h_);
                return -EINVAL;
            }
            int err = h_->add_segment(h_->ctx, start, size, off);
            if (err)
                return err;
            ph->p_offset = in_file;
            off += size;
        }
        out_->vmcore_size = off;
        return 0;
    }

    const vmcore_hooks *h_;
    vmcore_layout *out_;
};

} // namespace

extern "C" {

int parse_crash_elf64_headers(const struct vmcore_hooks *h, u64 addr, struct vmcore_layout *out)
{
    return header_parser<elf64>(h, out).parse(addr);
}

int parse_crash_elf32_headers(const struct vmcore_hooks *h, u64 addr, struct vmcore_layout *out)
{
    return header_parser<elf32>(h, out).parse(addr);
}

int parse_crash_elf_headers(const struct vmcore_hooks *h, u64 addr, struct vmcore_layout *out)
{
    *out = {};
    unsigned char ident[EI_NIDENT];
    int err = read_old(h, ident, sizeof(ident), addr);
    if (err)
        return err;
    if (memcmp(ident, ELFMAG, SELFMAG)) {
        h->log(h->ctx, KERN_WARNING "Warning: Core image elf header not found\n");
        return -EINVAL;
    }
    switch (ident[EI_CLASS]) {
    case ELFCLASS64:
        return parse_crash_elf64_headers(h, addr, out);
    case ELFCLASS32:
        return parse_crash_elf32_headers(h, addr, out);
    default:
        not_sane(h);
        return -EINVAL;
    }
}

} // extern "C"
