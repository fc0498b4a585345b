// /proc/vmcore over a core header built in this kernel's own memory: the
// header describes two pages that the case fills (high memory when there
// is some), with its notes in two segments, and the header's address is set as "elfcorehdr=" would. The
// file is read through kernel and user buffers and mapped; a RAM test turns
// a frame into zeros; a bad header leaves no file.
#include <tovra/ktest.h>
#include <tovra/ktest_mm.h>
#include <tovra/crash_dump.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/pid_namespace.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/binfmts.h>
#include <uapi/tovra/elfcore.h>
#include <x86/page.h>

using ktest_mm::test_space;

namespace {

constexpr size_t NOTE_A = 100, NOTE_B = 200;
// Header, notes, two pages of segment.
constexpr size_t FILE_SIZE = 4096 + 4096 + 8192;

// A core file header of either class, its program headers right behind.
template <class Ehdr, class Phdr>
void core_header(char *at, unsigned char elf_class, u16 machine, u16 phnum)
{
    auto *eh = (Ehdr *)at;
    *eh = {};
    memcpy(eh->e_ident, ELFMAG, SELFMAG);
    eh->e_ident[EI_CLASS] = elf_class;
    eh->e_ident[EI_DATA] = ELFDATA2LSB;
    eh->e_ident[EI_VERSION] = EV_CURRENT;
    eh->e_type = ET_CORE;
    eh->e_machine = machine;
    eh->e_version = EV_CURRENT;
    eh->e_phoff = sizeof(Ehdr);
    eh->e_ehsize = sizeof(Ehdr);
    eh->e_phentsize = sizeof(Phdr);
    eh->e_phnum = phnum;
}

struct old_image {
    char *hdr = nullptr;    // the header; the notes at 0x800 and 0xc00
    // Two pages of "old memory" (in high memory when there is some), and
    // what they hold.
    struct page *pages = nullptr;
    char *data = nullptr;
    u64 hdr_pa = 0, data_pa = 0;
    unsigned long long saved_addr = elfcorehdr_addr;

    old_image()
    {
        hdr = (char *)get_zeroed_page(GFP_KERNEL);
        pages = alloc_pages(GFP_HIGHUSER, 1);
        data = (char *)kmalloc(8192, GFP_KERNEL);
        if (!hdr || !pages || !data)
            return;
        hdr_pa = __pa(hdr);
        data_pa = page_to_phys(pages);
        for (int i = 0; i < 8192; i++)
            data[i] = (char)(i * 7 + 3);
        for (int i = 0; i < 2; i++) {
            char *p = (char *)kmap_atomic(pages + i);
            memcpy(p, data + i * PAGE_SIZE, PAGE_SIZE);
            kunmap_atomic(p);
        }
        put_note(hdr + 0x800, NOTE_A, 'a');
        put_note(hdr + 0xc00, NOTE_B, 'b');
    }
    ~old_image()
    {
        vmcore_cleanup();
        elfcorehdr_addr = saved_addr;
        if (hdr)
            free_page((unsigned long)hdr);
        if (pages)
            __free_pages(pages, 1);
        kfree(data);
    }
    explicit operator bool() const { return hdr && pages && data; }

    // One "CORE" note of exactly size bytes.
    static void put_note(char *at, size_t size, char fill)
    {
        Elf32_Nhdr n = { 5, (u32)(size - 12 - 8), NT_PRSTATUS };
        memcpy(at, &n, sizeof(n));
        memcpy(at + 12, "CORE\0\0\0", 8);
        memset(at + 20, fill, size - 20);
    }

    // A 64-bit header whose note headers are not first: note A, the load
    // segment (0x800 into the first page, 0x1000 long), note B.
    void write_header64()
    {
        core_header<Elf64_Ehdr, Elf64_Phdr>(hdr, ELFCLASS64, EM_X86_64, 3);
        auto *ph = (Elf64_Phdr *)(hdr + sizeof(Elf64_Ehdr));
        ph[0] = { PT_NOTE, 0, hdr_pa + 0x800, 0, 0, NOTE_A, NOTE_A, 0 };
        ph[1] = { PT_LOAD, PF_R, data_pa + 0x800, 0xc0000000, data_pa + 0x800, 0x1000, 0x1000, 4096 };
        ph[2] = { PT_NOTE, 0, hdr_pa + 0xc00, 0, 0, NOTE_B, NOTE_B, 0 };
    }

    // A 32-bit header that names the 64-bit machine.
    void write_header32_machine62()
    {
        core_header<Elf32_Ehdr, Elf32_Phdr>(hdr, ELFCLASS32, EM_X86_64, 1);
        auto *ph = (Elf32_Phdr *)(hdr + sizeof(Elf32_Ehdr));
        *ph = { PT_NOTE, (u32)hdr_pa + 0x800, 0, 0, NOTE_A, NOTE_A, 0, 0 };
    }
};

struct file *open_vmcore()
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    return file_open_root(mnt->mnt_root, mnt, "vmcore", O_RDONLY);
}

// What the file must hold, byte by byte.
char expected_byte(const old_image &img, size_t pos)
{
    if (pos >= 8192)
        return img.data[pos - 8192];
    if (pos >= 4096 + NOTE_A + NOTE_B)
        return 0;
    if (pos >= 4096 + NOTE_A)
        return img.hdr[0xc00 + pos - 4096 - NOTE_A];
    return img.hdr[0x800 + pos - 4096];
}

// The first differing position of [from, from + n) against buf, or -1.
long first_mismatch(const old_image &img, const char *buf, size_t from, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (buf[i] != expected_byte(img, from + i))
            return (long)(from + i);
    return -1;
}

unsigned long rejected_pfn;
int reject_one_frame(unsigned long pfn)
{
    return pfn != rejected_pfn;
}
int accept_all(unsigned long pfn)
{
    return 1;
}

} // namespace

KTEST(vmcore, a_core_header_in_memory_becomes_proc_vmcore)
{
    old_image img;
    KASSERT(img);
    img.write_header64();
    elfcorehdr_addr = img.hdr_pa;
    KASSERT(vmcore_init() == 0);
    KEXPECT_EQ(elfcorehdr_addr, ELFCORE_ADDR_ERR, "parsed once");
    KEXPECT_EQ(vmcore_init(), 0, "and not again");

    struct file *f = open_vmcore();
    KASSERT(!IS_ERR(f), "open %ld", PTR_ERR(f));
    KEXPECT_EQ(file_inode(f)->i_size, (loff_t)FILE_SIZE);
    char *whole = (char *)kzalloc(FILE_SIZE + 64, GFP_KERNEL);
    char *buf = (char *)kzalloc(FILE_SIZE, GFP_KERNEL);
    if (!whole || !buf) {
        kfree(whole);
        kfree(buf);
        __fput_sync(f);
        KASSERT(false, "no memory");
    }
    KEXPECT_EQ(kernel_read(f, 0, whole, FILE_SIZE + 64), (int)FILE_SIZE, "cut at the end");

    // The rewritten header: the merged notes first, then the load segment
    // pointing 0x800 into its two pages.
    auto *eh = (Elf64_Ehdr *)whole;
    auto *ph = (Elf64_Phdr *)(whole + sizeof(Elf64_Ehdr));
    KEXPECT_EQ(eh->e_phnum, 2);
    KEXPECT_EQ(ph[0].p_type, (u32)PT_NOTE);
    KEXPECT_EQ(ph[0].p_offset, 4096ULL);
    KEXPECT_EQ(ph[0].p_filesz, (u64)(NOTE_A + NOTE_B));
    KEXPECT_EQ(ph[1].p_type, (u32)PT_LOAD);
    KEXPECT_EQ(ph[1].p_offset, 8192ULL + 0x800);
    KEXPECT_EQ(ph[1].p_paddr, img.data_pa + 0x800);
    KEXPECT_EQ(ph[2].p_type, 0u, "the third header is gone");
    KEXPECT_EQ(first_mismatch(img, whole + 4096, 4096, FILE_SIZE - 4096), -1L);

    // Reads across the parts' borders and inside a frame.
    struct { size_t pos, len; } reads[] = { { 4000, 200 }, { 8000, 400 }, { 8192 + 0x7fe, 5 },
                                            { 12287, 2 }, { FILE_SIZE - 1, 10 } };
    for (auto &r : reads) {
        memset(buf, 0x55, r.len);
        size_t want = min(r.len, FILE_SIZE - r.pos);
        KEXPECT_EQ(kernel_read(f, (loff_t)r.pos, buf, r.len), (int)want, "at %zu", r.pos);
        KEXPECT(!memcmp(buf, whole + r.pos, want), "at %zu", r.pos);
    }
    KEXPECT_EQ(kernel_read(f, FILE_SIZE, buf, 10), 0);

    // A frame the RAM test rejects reads as zeros; one test at a time.
    rejected_pfn = (unsigned long)(img.data_pa >> PAGE_SHIFT) + 1;
    KASSERT(register_oldmem_pfn_is_ram(reject_one_frame) == 0);
    KEXPECT_EQ(register_oldmem_pfn_is_ram(accept_all), -EBUSY);
    KEXPECT_EQ(kernel_read(f, 8192, buf, 8192), 8192);
    KEXPECT_EQ(first_mismatch(img, buf, 8192, 4096), -1L);
    KEXPECT(!memchr_inv(buf + 4096, 0, 4096), "the rejected frame is zeros");
    unregister_oldmem_pfn_is_ram();
    KEXPECT_EQ(register_oldmem_pfn_is_ram(accept_all), 0);
    unregister_oldmem_pfn_is_ram();

    {
        // Through user memory: a read, and a mapping of the whole file.
        test_space space;
        KASSERT(space);
        unsigned long ubuf = vm_mmap(nullptr, 0, FILE_SIZE, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, 0);
        KASSERT(!IS_ERR_VALUE(ubuf));
        loff_t pos = 100;
        KEXPECT_EQ(vfs_read(f, user_ptr<char>(ubuf), FILE_SIZE, &pos), (ssize_t)(FILE_SIZE - 100));
        KASSERT(!copy_from_user(buf, user_ptr<char>(ubuf), FILE_SIZE - 100));
        KEXPECT(!memcmp(buf, whole + 100, FILE_SIZE - 100));
        // A user buffer that is not there, in the header and in a segment.
        const loff_t starts[] = { 0, 9000 };
        for (loff_t at : starts) {
            pos = at;
            KEXPECT_EQ(vfs_read(f, user_ptr<char>(ubuf + 8 * PAGE_SIZE), 16, &pos), (ssize_t)-EFAULT,
                       "at %lld", (long long)at);
        }

        unsigned long map = vm_mmap(f, 0, FILE_SIZE, PROT_READ, MAP_SHARED, 0);
        KASSERT(!IS_ERR_VALUE(map), "mmap %ld", (long)map);
        KASSERT(!copy_from_user(buf, user_ptr<char>(map), FILE_SIZE));
        KEXPECT(!memcmp(buf, whole, FILE_SIZE), "the mapping shows the file");
        unsigned long seg = vm_mmap(f, 0, 4096, PROT_READ, MAP_SHARED, 8192);
        KASSERT(!IS_ERR_VALUE(seg));
        KASSERT(!copy_from_user(buf, user_ptr<char>(seg), 4096));
        KEXPECT_EQ(first_mismatch(img, buf, 8192, 4096), -1L, "from an offset");

        KEXPECT_EQ((long)vm_mmap(f, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0), -EPERM);
        KEXPECT_EQ((long)vm_mmap(f, 0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, 0), -EPERM);
        KEXPECT_EQ((long)vm_mmap(f, 0, FILE_SIZE + 4096, PROT_READ, MAP_SHARED, 0), -EINVAL);
        KEXPECT_EQ((long)vm_mmap(f, 0, 4096, PROT_READ, MAP_SHARED, FILE_SIZE), -EINVAL);
    }
    kfree(buf);
    kfree(whole);
    __fput_sync(f);

    vmcore_cleanup();
    f = open_vmcore();
    KEXPECT_EQ(PTR_ERR(f), -ENOENT, "removed");
    if (!IS_ERR(f))
        __fput_sync(f);
}

KTEST(vmcore, a_bad_header_leaves_no_file)
{
    old_image img;
    KASSERT(img);
    img.write_header32_machine62();
    elfcorehdr_addr = img.hdr_pa;
    KEXPECT_EQ(vmcore_init(), -EINVAL);
    KEXPECT_EQ(elfcorehdr_addr, img.hdr_pa, "not marked parsed");
    struct file *f = open_vmcore();
    KEXPECT_EQ(PTR_ERR(f), -ENOENT);
    if (!IS_ERR(f))
        __fput_sync(f);

    // Nothing at all: no header, nothing done.
    elfcorehdr_addr = ELFCORE_ADDR_MAX;
    KEXPECT_EQ(vmcore_init(), 0);
    KEXPECT(!is_kdump_kernel());
}

KTEST(vmcore, the_header_address_option_and_old_page_copies)
{
    unsigned long long saved = elfcorehdr_addr;
    char arg1[] = "16M", arg2[] = "0x2345000", arg3[] = "0x1000x", arg4[] = "";
    KEXPECT_EQ(setup_elfcorehdr(arg1), 0);
    KEXPECT_EQ(elfcorehdr_addr, 16ULL << 20);
    KEXPECT_EQ(setup_elfcorehdr(arg2), 0);
    KEXPECT_EQ(elfcorehdr_addr, 0x2345000ULL);
    KEXPECT(is_kdump_kernel());
    KEXPECT_EQ(setup_elfcorehdr(arg3), -EINVAL);
    KEXPECT_EQ(setup_elfcorehdr(arg4), -EINVAL);
    KEXPECT_EQ(elfcorehdr_addr, 0x2345000ULL, "a refused value changes nothing");
    elfcorehdr_addr = saved;

    char *page = (char *)get_zeroed_page(GFP_KERNEL);
    KASSERT(page);
    memcpy(page + 4000, "old bytes", 9);
    unsigned long pfn = __pa(page) >> PAGE_SHIFT;
    char out[16] = {};
    KEXPECT_EQ(copy_oldmem_page(pfn, out, 0, 4000, 0), 0L, "nothing for size 0");
    KEXPECT_EQ(copy_oldmem_page(pfn, out, 9, 4000, 0), 9L);
    KEXPECT(!memcmp(out, "old bytes", 9));
    KEXPECT_EQ(copy_oldmem_page(pfn, out, 200, 4000, 0), -EFAULT, "past the frame's end");
    KEXPECT_EQ(copy_oldmem_page(~0UL, out, 4, 0, 0), -EFAULT, "a frame no entry can name");
    u64 pos = ((u64)pfn << PAGE_SHIFT) + 4095;
    page[4095] = 'x';
    KEXPECT_EQ(read_from_oldmem(out, 1, &pos, 0), 1L);
    KEXPECT_EQ(out[0], 'x');
    KEXPECT_EQ(pos, ((u64)pfn + 1) << PAGE_SHIFT, "the position advances");
    pos = 1ULL << 62;
    KEXPECT_EQ(read_from_oldmem(out, 4, &pos, 0), -EFAULT);
    free_page((unsigned long)page);
}
