// /proc/kcore: its ELF header and notes, a kernel variable read through it
// at the address /proc/kallsyms gives, zeros for addresses no area covers,
// and the right to open it (CAP_SYS_RAWIO, owner-only mode).
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/elf.h>
#include <uapi/tovra/fcntl.h>

namespace {

long sys_open(const char *path, int flags) { return u_sys(__NR_open, (long)path, flags, 0); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *buf, unsigned long n) { return u_sys(__NR_read, fd, (long)buf, (long)n); }
long sys_pread(long fd, void *buf, unsigned long n, unsigned long long off)
{
    // The offset is 64 bits wide but each system call argument holds 32, so it goes as a low and a
    // high half: 0x100000010 becomes 0x10 and 1.
    return u_sys(__NR_pread64, fd, (long)buf, (long)n, (long)(off & 0xffffffff), (long)(off >> 32));
}

constexpr unsigned long PAGE_OFFSET = 0xc0000000UL;

// Reads a whole small file; its length, or -1.
long slurp(const char *path, char *buf, long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0, n;
    // A read may return less than asked, so the loop goes on until 0 or an error; both end it
    // alike, and what arrived so far counts. One byte stays free for the NUL.
    while (total < size - 1 && (n = sys_read(fd, buf + total, size - 1 - total)) > 0)
        total += n;
    sys_close(fd);
    buf[total] = 0;
    return total;
}

// The addresses /proc/kallsyms lists, in its order; their number.
long symbols(unsigned long *addr, long max)
{
    static char syms[1 << 22];
    long n = slurp("/proc/kallsyms", syms, sizeof(syms)), count = 0;
    // The bound makes sure that the eight digits and the character after them lie within the text
    // before they are read.
    for (long line = 0; line + 9 < n && count < max;) {
        unsigned long v = 0;
        for (int i = 0; i < 8; i++) {
            char c = syms[line + i];
            v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // Lower addresses are dropped, so a caller can subtract PAGE_OFFSET from any entry without
        // wrapping below zero.
        if (syms[line + 8] == ' ' && v >= 0xc0000000UL)
            addr[count++] = v;
        while (line < n && syms[line] != '\n')
            line++;
        line++;
    }
    return count;
}

unsigned long syms[131072];

// Holds the whole file header. The later, longer read refills it in place from offset 0, so the
// program header pointers taken after the first read stay usable.
char header[64 * 1024];

void kcore_contents()
{
    long fd = sys_open("/proc/kcore", O_RDONLY);
    check("root opens /proc/kcore", fd >= 0, "open failed");
    if (fd < 0)
        return;
    // One page is enough for the program headers, which tell how long the whole header is.
    long n = sys_pread(fd, header, 4096, 0);
    expect("the first page reads whole", n, 4096);
    auto *eh = (Elf32_Ehdr *)header;
    check("ELF magic, 32-bit, little-endian", !u_memcmp(eh->e_ident, ELFMAG, SELFMAG) &&
          eh->e_ident[EI_CLASS] == ELFCLASS32 && eh->e_ident[EI_DATA] == ELFDATA2LSB, "bad ident");
    expect("a core file", eh->e_type, 4);
    expect("for the 80386", eh->e_machine, EM_386);
    expect("note, vmalloc, modules and RAM", eh->e_phnum, 4);
    expect("program headers follow the ELF header", eh->e_phoff, 52);
    // The code below indexes exactly four program headers, so another count ends the test here.
    if (eh->e_phnum != 4)
        return;

    auto *ph = (Elf32_Phdr *)(header + 52);
    expect("the first segment holds the notes", ph[0].p_type, PT_NOTE);
    expect("the notes follow the program headers", ph[0].p_offset, 52 + 4 * 32);
    unsigned long hsize = 0, ram_end = 0, vmalloc_start = 0;
    for (int i = 1; i < 4; i++) {
        check("the others are loads", ph[i].p_type == PT_LOAD && ph[i].p_align == 4096, "bad");
        // The RAM segment is known by its address alone. Its file offset is also the header's
        // length, so a RAM address a is found at a - PAGE_OFFSET + hsize in the file.
        if (ph[i].p_vaddr == PAGE_OFFSET) {
            hsize = ph[i].p_offset;
            ram_end = PAGE_OFFSET + ph[i].p_memsz;
        } else {
            vmalloc_start = ph[i].p_vaddr;
            expect("a vmalloc area's offset follows its address",
                   ph[i].p_offset - ph[i].p_vaddr, ph[1].p_offset - ph[1].p_vaddr);
        }
    }
    check("the direct map follows a whole-page header", hsize && hsize % 4096 == 0 && hsize < sizeof(header),
          "no RAM area");
    check("vmalloc space lies above RAM", vmalloc_start > ram_end, "overlap");
    if (!hsize || hsize >= sizeof(header))
        return;

    // The notes: status, process information, task.
    expect("the header reads whole", sys_pread(fd, header, hsize, 0), (long)hsize);
    unsigned long off = ph[0].p_offset, end = off + ph[0].p_filesz;
    int types[3] = {}, count = 0;
    const char *psinfo = nullptr;
    // A note's fixed 12 bytes must fit before they are read, and the count keeps types[] within
    // bounds.
    while (off + 12 <= end && count < 3) {
        auto *nh = (Elf32_Nhdr *)(header + off);
        check("each note is named CORE", nh->n_namesz == 5 && !u_memcmp(header + off + 12, "CORE", 5), "name");
        types[count++] = nh->n_type;
        if (nh->n_type == 3 && nh->n_descsz == 124)
            psinfo = header + off + 20;
        // 12 bytes of note header, "CORE" with its NUL padded from 5 to 8, then the data rounded
        // up to 4. With 124 bytes of data the next note starts 12 + 8 + 124 = 144 further on.
        off += 12 + 8 + ((nh->n_descsz + 3) & ~3u);
    }
    check("three notes fill the segment", count == 3 && off == end, "bad walk");
    check("status, information, task", types[0] == 1 && types[1] == 3 && types[2] == 4, "types");
    check("process information of 124 bytes", psinfo != nullptr, "absent");
    if (psinfo) {
        // The state letter is at byte 1 and the 16-byte program name at 28; comparing 8 bytes
        // takes in the NUL, so a longer name fails.
        check("the program is vmtovra", !u_memcmp(psinfo + 28, "vmtovra", 8) && psinfo[1] == 'R', "name");
        static char cmdline[4096];
        long cl = slurp("/proc/cmdline", cmdline, sizeof(cmdline));
        if (cl > 0 && cmdline[cl - 1] == '\n')
            cmdline[--cl] = 0;
        // The arguments fill the last 80 bytes, 44 to 123, and the last of them is kept for the
        // NUL: a 100-byte command line is compared over 79 bytes, with the NUL expected at 44 + 79
        // = 123.
        long want = cl > 79 ? 79 : cl;
        check("the arguments are the boot command line, cut to 79 bytes",
              cl >= 0 && !u_memcmp(psinfo + 44, cmdline, want) && psinfo[44 + want] == 0, "differs");
    }

    // Kernel memory where /proc/kallsyms places the kernel image: the
    // banner /proc/version shows is read-only data between its text.
    static char version[512], chunk[65536 + 512];
    long vl = slurp("/proc/version", version, sizeof(version));
    long nsyms = symbols(syms, 131072);
    // The starting values are the extremes, so the first symbol replaces both and the list need
    // not be sorted.
    unsigned long text = ~0UL, etext = 0;
    long frames = 0;
    for (long i = 0; i < nsyms; i++) {
        text = syms[i] < text ? syms[i] : text;
        etext = syms[i] > etext ? syms[i] : etext;
        // The kernel keeps frame pointers: most functions begin with
        // "push %ebp", which a read off by any amount would not show.
        unsigned char op = 0;
        // Symbols at or above the end of RAM are not read, as this offset formula holds for the
        // direct map only. They still count in nsyms, which makes the majority below harder to
        // reach.
        if (syms[i] < ram_end && sys_pread(fd, &op, 1, syms[i] - PAGE_OFFSET + hsize) == 1)
            frames += op == 0x55;
    }
    check("kernel text is listed", nsyms > 100 && text < etext && etext < ram_end, "absent");
    check("most functions read as starting with push %ebp", frames * 2 > nsyms, "few");
    bool found = false;
    // Each read takes vl bytes more than the step, so a banner that crosses a 65536-byte boundary
    // is still seen whole: one starting at byte 65535 ends within the extra bytes.
    for (unsigned long at = text; vl > 0 && at < etext && !found; at += 65536) {
        n = sys_pread(fd, chunk, 65536 + vl, at - PAGE_OFFSET + hsize);
        if (n != 65536 + vl)
            break;
        for (long i = 0; i < 65536 && !found; i++)
            found = chunk[i] == version[0] && !u_memcmp(chunk + i, version, vl);
    }
    check("the banner lies within the image", found, "not found");

    // A read across the end of the header: its zero tail, then RAM's first
    // bytes as a read of RAM alone gives them.
    static char a[64], b[32];
    // 32 bytes come from the header and 32 from RAM, so a single read has to continue from one
    // area into the next.
    expect("a read across the header's end", sys_pread(fd, a, 64, hsize - 32), 64L);
    expect("RAM's first bytes", sys_pread(fd, b, 32, hsize), 32L);
    static const char zeros[4096] = {};
    check("the two agree", !u_memcmp(a, zeros, 32) && !u_memcmp(a + 32, b, 32), "differ");

    // Between RAM and vmalloc space no area lies: zeros, not an error.
    static char gap[8192];
    // Filled with ones first, since a static buffer starts as zeros and a read that wrote nothing
    // would pass.
    for (unsigned i = 0; i < sizeof(gap); i++)
        gap[i] = 1;
    if (vmalloc_start - ram_end >= sizeof(gap)) {
        n = sys_pread(fd, gap, sizeof(gap), ram_end - PAGE_OFFSET + hsize);
        check("an uncovered range reads as zeros", n == (long)sizeof(gap) && !u_memcmp(gap, zeros, 4096) &&
              !u_memcmp(gap + 4096, zeros, 4096), "bad");
    }

    // The end of the file is the end of the highest area.
    unsigned long long last = 0;
    for (int i = 1; i < 4; i++) {
        // Summed in 64 bits, because an offset of 0xf0000000 plus a size of 0x10000000 would wrap
        // to 0 in 32.
        unsigned long long e = ph[i].p_offset + (unsigned long long)ph[i].p_memsz;
        if (e > last)
            last = e;
    }
    expect("nothing after the last area", sys_pread(fd, gap, 16, last), 0L);
    // Together with the empty read above this pins the end exactly: the file stops neither earlier
    // nor later.
    expect("the last area's end reads", sys_pread(fd, gap, 16, last - 16), 16L);
    expect("a bad buffer", sys_pread(fd, (void *)16, 16, 0), (long)-EFAULT);
    sys_close(fd);
}

int another_user(void *)
{
    // Runs in a forked child, as the change of user could not be undone for the tests that follow.
    // A result of 10 means the setup failed, 1 that the open gave another answer.
    if (u_setresuid(1000, 1000, 1000))
        return 10;
    return sys_open("/proc/kcore", O_RDONLY) == -EACCES ? 0 : 1;
}

// The owner without CAP_SYS_RAWIO is refused at open.
int without_rawio(void *)
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    // Version 3 of the capability interface passes 64 bits as two 32-bit halves, so the kernel
    // fills two elements.
    __user_cap_data_struct d[2];
    if (u_sys(__NR_capget, (long)&h, (long)d))
        return 10;
    d[0].effective &= ~(1U << CAP_SYS_RAWIO);
    if (u_capset(&h, d))
        return 11;
    long fd = sys_open("/proc/kcore", O_RDONLY);
    // The user is still root, so the file mode lets it through and the error is EPERM, unlike the
    // EACCES another user gets.
    return fd == -EPERM ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    // Neither result is checked: /proc may be there already, and without it the opens below fail
    // and are reported.
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    kcore_contents();
    expect("another user may not open it", u_fork_wait(another_user, nullptr), 0);
    expect("the owner without CAP_SYS_RAWIO may not either", u_fork_wait(without_rawio, nullptr), 0);
    return all_ok ? 0 : 1;
}
