// Core dumps: children that crash with known registers (SIGSEGV, SIGABRT,
// SIGQUIT), a three-thread process and a process sharing its memory with
// another; the wait status's core flag; the core file's header, notes
// (status per thread with its registers, process info, signal, auxiliary
// vector, mapped files, floating-point state) and memory; the pattern's
// %p/%e/%s/%% and core_uses_pid; RLIMIT_CORE 0, 4095 and 8192; links, a
// file of another user and a hard-linked file left alone; set-ID dumps;
// the pipe to a helper (this program again, "helper PID"). Two cores go
// to the console between "DATA BEGIN" and "DATA END" for the host's
// readelf and gdb (tools/coredump_test.py): base64 lines, "z<n>" for n
// zero 48-byte chunks.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/elfcore.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/prctl.h>

extern "C" {
// The crash's registers: a child loads them and faults at core_crash_ip.
extern char core_crash_ip[];
// The assembly in crash_with_registers loads this by its symbol name, hence the C linkage. main
// sets it before the first fork, so parent and children agree on the expected esp.
unsigned long core_crash_sp;
}

namespace {

constexpr int SIGQUIT_ = 3, SIGABRT_ = 6, SIGKILL_ = 9, SIGSEGV_ = 11;
constexpr unsigned long RLIM_INF = ~0UL;
constexpr const char *DIR = "/tmp/coredump";
// These must equal the literals in the assembly of crash_with_registers, which are written out a
// second time there; change both together.
constexpr unsigned long REG_EAX = 0x11111111, REG_EBX = 0x22222222, REG_ECX = 0x33333333,
                        REG_EDX = 0x44444444, REG_ESI = 0x55555555, REG_EDI = 0x66666666,
                        REG_EBP = 0x77777777;
// pr_reg slots.
enum { R_BX, R_CX, R_DX, R_SI, R_DI, R_BP, R_AX, R_DS, R_ES, R_FS, R_GS, R_ORIG_AX, R_IP,
       R_CS, R_FLAGS, R_SP, R_SS };

// Written by the crashing child: its copy must reach the core.
unsigned int marker[16] = { 0x600dc0de };
// A stack for the crash, so that esp is known.
unsigned char crash_stack[1024] __attribute__((aligned(16)));

// Shared with the children (MAP_SHARED): thread IDs and futex words.
struct shared_page {
    // Slots 1 and 2 belong to the extra threads and slot 3 to the process that only shares memory.
    // A nonzero entry tells the waiting side that the task has started; slot 0 is not needed
    // because the leader's thread ID is the pid that fork returned.
    volatile int tids[4];
    // Nothing here sets a word to nonzero, so a task waiting on one stays parked until the crash
    // kills it.
    volatile uint32_t words[4];
};
shared_page *shared;

// ---- Small helpers ------------------------------------------------------------------

long prlimit_core(unsigned long cur)
{
    // unsigned long has 32 bits here, so RLIM_INF must be widened by hand: passed on as it is, it
    // would mean a limit of 4294967295 bytes instead of no limit. The hard limit stays unlimited,
    // and only the soft one varies between cases.
    unsigned long long lim[2] = { cur == RLIM_INF ? ~0ULL : cur, ~0ULL };
    return u_sys(__NR_prlimit64, 0, 4 /* RLIMIT_CORE */, (long)lim, 0);
}

// Returns the position of the terminating zero, so calls can be nested or chained to build a
// string. There is no bound: the caller's array must have room for the whole result.
char *append(char *out, const char *s)
{
    while (*s)
        *out++ = *s++;
    *out = 0;
    return out;
}

char *append_num(char *out, unsigned long v)
{
    out = u_put_decimal(out, v);
    *out = 0;
    return out;
}

// DIR/<name>
void path_of(char *out, const char *name)
{
    append(append(append(out, DIR), "/"), name);
}

// The pattern is one setting for the whole system, so each case sets its own before it forks, and
// main puts the first one back at the end.
void set_pattern(const char *pattern)
{
    p_write_text("/proc/sys/kernel/core_pattern", pattern);
}

bool streq(const char *a, const char *b)
{
    // The loop stops at the first difference or at the end of a. The strings are equal only if
    // both stand at their terminator then, so "ab" against "abc" compares 0 with 'c' and fails.
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

bool exists(const char *path)
{
    long fd = p_open(path, P_O_RDONLY);
    if (fd >= 0)
        p_close((int)fd);
    return fd >= 0;
}

// Uses lstat, so a link left at the core's name would be described itself, not the file it points
// to.
long stat_of(const char *path, struct stat64 *st)
{
    return u_sys(__NR_lstat64, (long)path, (long)st);
}

// ---- Crashing children -------------------------------------------------------------

[[noreturn]] void crash_with_registers()
{
    // Written after the fork, so only the child's private copy has this value. Finding it in the
    // core proves that the dump took the child's memory and not the page it once shared with the
    // parent.
    marker[1] = 0xfeedface;
    // esp is loaded last, and from there no compiled code runs. The store to address 0 is the
    // faulting instruction, so the saved eip is exactly core_crash_ip and eax still holds its
    // pattern. The changed registers need no clobber list because control never gets past the
    // store; address 0 must stay unmapped.
    asm volatile("movl $0x11111111, %%eax\n\t"
                 "movl $0x22222222, %%ebx\n\t"
                 "movl $0x33333333, %%ecx\n\t"
                 "movl $0x44444444, %%edx\n\t"
                 "movl $0x55555555, %%esi\n\t"
                 "movl $0x66666666, %%edi\n\t"
                 "movl $0x77777777, %%ebp\n\t"
                 "movl core_crash_sp, %%esp\n\t"
                 ".globl core_crash_ip\n"
                 "core_crash_ip:\n\t"
                 "movl %%eax, 0\n\t"
                 :
                 :
                 : "memory");
    __builtin_unreachable();
}

[[noreturn]] void die_by(int sig)
{
    // SIGSEGV comes from a real fault rather than from kill, because the checks also want the
    // fault's code, address and registers.
    if (sig == SIGSEGV_)
        crash_with_registers();
    // Using the x87 unit just before the signal also gives the thread floating-point state to
    // save; the SIGABRT case looks for this value in NT_PRFPREG.
    if (sig == SIGABRT_) {
        // A known value on the x87 stack: 1.0.
        asm volatile("fld1" ::: "memory");
    }
    p_kill(u_getpid(), sig);
    for (;;)
        u_sys(__NR_pause);
}

// What a child does to itself between fork and death. The parent fills it in, and the child reads
// its own copy after the fork.
struct child_plan {
    int sig;
    unsigned long limit;
    bool undumpable;
    unsigned uid;                   // 0: stay root
};

int child_main(void *arg)
{
    // The limit and the dumpable flag are set while the child is still root; the user ID changes
    // last, right before the crash, so that the change is what decides how the kernel treats the
    // dump.
    const child_plan *plan = (const child_plan *)arg;
    prlimit_core(plan->limit);
    if (plan->undumpable)
        u_sys(__NR_prctl, PR_SET_DUMPABLE, 0);
    if (plan->uid)
        u_setresuid(plan->uid, plan->uid, plan->uid);
    die_by(plan->sig);
}

// Forks a child by plan, reaps it: its wait status and pid.
int run_child(const child_plan &plan, long *pid_out)
{
    long pid = u_fork();
    if (pid == 0)
        u_exit(child_main((void *)&plan));
    // If the wait fails, -1 stays: its low seven bits are 0x7f, which matches none of the tested
    // signals, so killed_by reports false.
    int status = -1;
    u_wait4(pid, &status, 0, nullptr);
    *pid_out = pid;
    return status;
}

// The low seven bits of the status are the signal and 0x80 is the core flag: SIGSEGV with a core
// gives 11 + 128 = 139. The flag must match in both directions, so an unexpected core fails a case
// just as a missing one does.
bool killed_by(int status, int sig, bool core)
{
    return (status & 0x7f) == sig && ((status & 0x80) != 0) == core;
}

// ---- Reading a core file -------------------------------------------------------------

constexpr unsigned long CORE_MAX = 1 << 20;
// Holds the core loaded last. Everything below that reads headers, notes or memory looks here, and
// the pointers it returns point into this buffer, so the next load_core changes what they show.
unsigned char *core_buf;
long core_len;

struct note_ref {
    const char *name;
    u32 type;
    const unsigned char *desc;
    // The descriptor's size as stored in the note, without the padding that follows it in the
    // file.
    u32 descsz;
};

// Returns the bytes read, or the negative error if the file can't be opened; callers take a
// negative result as "no file" and 0 as an empty one. Reading also stops once CORE_MAX bytes are
// in, so a larger core is cut there. After a failed open the old bytes remain in core_buf, but
// core_len is 0.
long load_core(const char *path)
{
    core_len = 0;
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return fd;
    long n;
    while ((n = p_read((int)fd, core_buf + core_len, CORE_MAX - core_len)) > 0)
        core_len += n;
    p_close((int)fd);
    return core_len;
}

const Elf32_Ehdr *core_ehdr() { return (const Elf32_Ehdr *)core_buf; }

const Elf32_Phdr *core_phdr(int i)
{
    // Neither e_phoff nor i is checked here: header_ok must have passed first, and i must be below
    // e_phnum.
    return (const Elf32_Phdr *)(core_buf + core_ehdr()->e_phoff) + i;
}

bool header_ok()
{
    // Insists on one exact layout: a 52-byte ELF header, the table of 32-byte program headers
    // right behind it, then the notes. With 5 program headers the notes must begin at 52 + 160 =
    // 212. At least two are required, the PT_NOTE and one segment of memory.
    const Elf32_Ehdr *eh = core_ehdr();
    if (core_len < (long)sizeof(*eh) || u_memcmp(eh->e_ident, ELFMAG, SELFMAG) ||
        eh->e_ident[EI_CLASS] != ELFCLASS32 || eh->e_type != ET_CORE || eh->e_machine != EM_386 ||
        eh->e_phoff != 52 || eh->e_phentsize != 32 || eh->e_phnum < 2)
        return false;
    // The whole table must have been read before core_phdr can look into it.
    if (core_len < (long)(52 + 32 * eh->e_phnum))
        return false;
    const Elf32_Phdr *note = core_phdr(0);
    return note->p_type == PT_NOTE && note->p_offset == 52u + 32u * eh->e_phnum &&
           note->p_offset + note->p_filesz <= (u32)core_len;
}

// Calls fn for every note; false when the notes are malformed.
template <typename F> bool for_each_note(F fn)
{
    const Elf32_Phdr *note = core_phdr(0);
    u32 off = note->p_offset, end = note->p_offset + note->p_filesz;
    while (off < end) {
        // A note starts with three 32-bit words: name size, descriptor size and type.
        if (end - off < 12)
            return false;
        const Elf32_Nhdr *nh = (const Elf32_Nhdr *)(core_buf + off);
        // Name and descriptor are each padded to a multiple of 4. A 5-byte name takes 8 bytes, so
        // with a 144-byte descriptor the next note starts 12 + 8 + 144 = 164 bytes on. The sizes
        // are compared with what is left before the end, and the header's 12 bytes are known to
        // fit by then.
        u32 namesz = (nh->n_namesz + 3) & ~3u, descsz = (nh->n_descsz + 3) & ~3u;
        if (namesz > end - off - 12 || descsz > end - off - 12 - namesz)
            return false;
        note_ref r = { (const char *)(nh + 1), nh->n_type, core_buf + off + 12 + namesz,
                       nh->n_descsz };
        fn(r);
        off += 12 + namesz + descsz;
    }
    return true;
}

const note_ref *find_note(u32 type, int nth = 0)
{
    // There is one static result, overwritten by the next successful search. A caller that needs
    // two notes at once must finish with the first, or keep its desc pointer, which stays valid
    // until another core is loaded.
    static note_ref found;
    int seen = 0;
    bool got = false;
    for_each_note([&](const note_ref &r) {
        // seen advances only on notes of the wanted type, so nth counts from 0 among those: for
        // nth 1 the first match compares 0 and is passed over, the second compares 1 and is taken.
        // The walk goes on to the end, but got keeps later notes from replacing the result.
        if (!got && r.type == type && seen++ == nth) {
            found = r;
            got = true;
        }
    });
    return got ? &found : nullptr;
}

int count_notes(u32 type)
{
    int n = 0;
    // If the notes turn out malformed, those before the bad one still count, since the walk's
    // result is not looked at.
    for_each_note([&](const note_ref &r) { n += r.type == type; });
    return n;
}

// The core's bytes at a user address, or null when the dump holds none.
const unsigned char *core_memory(unsigned long addr, unsigned long len)
{
    // Entry 0 is the PT_NOTE. The range must lie within one segment and within p_filesz, not
    // p_memsz, because the part beyond p_filesz has no bytes in the file. The last condition
    // covers a core that was cut short.
    for (int i = 1; i < core_ehdr()->e_phnum; i++) {
        const Elf32_Phdr *ph = core_phdr(i);
        if (ph->p_type == PT_LOAD && addr >= ph->p_vaddr && addr + len <= ph->p_vaddr + ph->p_filesz &&
            ph->p_offset + (addr - ph->p_vaddr) + len <= (unsigned long)core_len)
            return core_buf + ph->p_offset + (addr - ph->p_vaddr);
    }
    return nullptr;
}

// ---- Console export ----------------------------------------------------------------------

void put_b64_line(const unsigned char *p, int n)
{
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Room for at most 57 input bytes: 19 groups of 4 characters and the newline make 77. The 48
    // bytes that export_core passes give 65.
    char line[80];
    int o = 0;
    for (int i = 0; i < n; i += 3) {
        // Packs three bytes into 24 bits and takes them out six at a time; missing bytes count as
        // 0 and their characters become '='. A single 0x4d gives 0x4d0000, whose first two groups
        // are 19 and 16: "TQ==".
        unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        line[o++] = tab[v >> 18 & 63];
        line[o++] = tab[v >> 12 & 63];
        line[o++] = i + 1 < n ? tab[v >> 6 & 63] : '=';
        line[o++] = i + 2 < n ? tab[v & 63] : '=';
    }
    line[o++] = '\n';
    u_write(1, line, o);
}

void export_core(const char *label)
{
    // The addresses go out in decimal along with the core, so that the host can compare them with
    // what its tools read from the dump.
    char head[160], *p = head;
    p = append(p, "core ");
    p = append(p, label);
    p = append(p, " eip=");
    p = append_num(p, (unsigned long)core_crash_ip);
    p = append(p, " esp=");
    p = append_num(p, core_crash_sp);
    p = append(p, " marker=");
    p = append_num(p, (unsigned long)marker);
    p = append(p, ": DATA BEGIN\n");
    u_write(1, head, p - head);
    // A multiple of 3, so a full line has no '=' padding; only the last line can have it.
    constexpr int CHUNK = 48;
    unsigned long zeros = 0;
    for (long off = 0; off < core_len; off += CHUNK) {
        int n = core_len - off < CHUNK ? (int)(core_len - off) : CHUNK;
        bool zero = true;
        for (int i = 0; i < n && zero; i++)
            zero = core_buf[off + i] == 0;
        // Only full chunks are counted as zeros. A shorter tail is written as base64 even if it is
        // all zero, because "z<n>" always stands for n times 48 bytes and the length would come
        // out wrong otherwise.
        if (zero && n == CHUNK) {
            zeros++;
            continue;
        }
        // A pending run has to go out before the data that follows it, or the order of the bytes
        // would be lost. 4800 zero bytes before this chunk print as "z100".
        if (zeros) {
            char z[24] = "z";
            char *e = append_num(z + 1, zeros);
            *e++ = '\n';
            u_write(1, z, e - z);
            zeros = 0;
        }
        put_b64_line(core_buf + off, n);
    }
    // A run that reaches the end of the file has no data line after it to flush it.
    if (zeros) {
        char z[24] = "z";
        char *e = append_num(z + 1, zeros);
        *e++ = '\n';
        u_write(1, z, e - z);
    }
    u_puts("core: DATA END\n");
}

// ---- Cases -----------------------------------------------------------------------------

// The status note of the dumping thread and the process-wide notes.
void check_process_notes(const char *what, long pid, int sig)
{
    char name[96];
    const note_ref *n = find_note(NT_PRSTATUS);
    // The structure is used only if the descriptor has exactly its size; otherwise st is null and
    // the check fails without reading it.
    const elf_prstatus *st = n && n->descsz == sizeof(elf_prstatus) ? (const elf_prstatus *)n->desc : nullptr;
    append(append(name, what), ": first NT_PRSTATUS is the dumper's");
    // This runs in the parent of the crashed child, so the parent pid in the note must be our own.
    check(name, st && st->pr_pid == pid && st->pr_cursig == sig && st->pr_info.si_signo == sig &&
                    st->pr_ppid == u_getpid(),
          "wrong pid, signal or parent");
    n = find_note(NT_PRPSINFO);
    const elf_prpsinfo *ps = n && n->descsz == sizeof(elf_prpsinfo) ? (const elf_prpsinfo *)n->desc : nullptr;
    append(append(name, what), ": NT_PRPSINFO names the program");
    check(name, ps && ps->pr_pid == pid && streq(ps->pr_fname, "coredump") &&
                    !u_memcmp(ps->pr_psargs, "coredump", 8),
          "pid, name or arguments wrong");
    n = find_note(NT_SIGINFO);
    append(append(name, what), ": NT_SIGINFO holds the signal");
    // The signal number is the first word of the 128-byte siginfo.
    check(name, n && n->descsz == 128 && *(const int *)n->desc == sig, "missing or wrong");
    n = find_note(NT_AUXV);
    bool entry = false;
    // The vector is a list of pairs of 32-bit words, type and value. The child was forked without
    // an exec, so its AT_ENTRY equals ours.
    for (u32 i = 0; n && i + 8 <= n->descsz; i += 8) {
        const u32 *pair = (const u32 *)(n->desc + i);
        entry |= pair[0] == AT_ENTRY && pair[1] == u_getauxval(AT_ENTRY);
    }
    append(append(name, what), ": NT_AUXV has this program's entry");
    // entry can be true only if the note exists and holds at least one pair, so n may be used
    // after it.
    check(name, entry && n->descsz % 8 == 0 && *(const u32 *)(n->desc + n->descsz - 8) == AT_NULL,
          "AT_ENTRY missing or no AT_NULL end");
    n = find_note(NT_FILE);
    bool mapped = false;
    if (n && n->descsz >= 8) {
        // The note begins with the number of mappings and the page size, then has three words for
        // each mapping (start, end, file offset), then the names one after another. With 3
        // mappings the names start at word 2 + 9 = 11, byte 44.
        const u32 *w = (const u32 *)n->desc;
        u32 count = w[0];
        const char *names = (const char *)(w + 2 + 3 * count);
        for (u32 i = 0; i < count && (const unsigned char *)names < n->desc + n->descsz; i++) {
            // The program has several mappings under the same name; it is enough that one of them
            // contains marker, which lies in its data.
            mapped |= streq(names, "/bin/coredump") && w[2 + 3 * i] <= (u32)(unsigned long)&marker &&
                      (u32)(unsigned long)&marker < w[3 + 3 * i];
            names += u_strlen(names) + 1;
        }
        mapped &= w[1] == 4096;
    }
    append(append(name, what), ": NT_FILE maps /bin/coredump");
    check(name, mapped, "no mapping of the program");
}

void crashes_with_cores()
{
    struct row {
        int sig;
        const char *what;
    } rows[] = {
        { SIGSEGV_, "SIGSEGV" },
        { SIGABRT_, "SIGABRT" },
        { SIGQUIT_, "SIGQUIT" },
    };
    // Uses each supported specifier once: for pid 42 and SIGSEGV the file must be
    // "core.coredump.42.11%".
    set_pattern("core.%e.%p.%s%%");
    for (const row &r : rows) {
        child_plan plan = { r.sig, RLIM_INF, false, 0 };
        long pid;
        int status = run_child(plan, &pid);
        char name[96], path[96];
        append(append(name, r.what), ": killed, core flag set");
        check(name, killed_by(status, r.sig, true), "wrong wait status");
        char file[64], *p = file;
        p = append(p, "core.coredump.");
        p = append_num(p, pid);
        p = append(p, ".");
        p = append_num(p, r.sig);
        append(p, "%");
        path_of(path, file);
        append(append(name, r.what), ": core.%e.%p.%s%% names the file");
        check(name, load_core(path) > 0, "no file by the expanded name");
        append(append(name, r.what), ": ELF core header, PT_NOTE first");
        if (!header_ok()) {
            check(name, false, "bad header");
            continue;
        }
        check(name, true, "");
        check_process_notes(r.what, pid, r.sig);
        struct stat64 st;
        append(append(name, r.what), ": a 0600 file of the dumper");
        check(name, stat_of(path, &st) == 0 && (st.st_mode & 0777) == 0600 && st.st_uid == 0,
              "mode or owner");
        if (r.sig == SIGSEGV_) {
            const note_ref *n = find_note(NT_PRSTATUS);
            // pr_reg is indexed by the R_ slots above. Apart from esp and eip, each general
            // register has its own pattern, so two swapped slots would show.
            const u32 *reg = ((const elf_prstatus *)n->desc)->pr_reg;
            check("SIGSEGV: registers at the fault",
                  reg[R_AX] == REG_EAX && reg[R_BX] == REG_EBX && reg[R_CX] == REG_ECX &&
                      reg[R_DX] == REG_EDX && reg[R_SI] == REG_ESI && reg[R_DI] == REG_EDI &&
                      reg[R_BP] == REG_EBP && reg[R_IP] == (u32)(unsigned long)core_crash_ip &&
                      reg[R_SP] == core_crash_sp,
                  "pr_reg differs from what the child loaded");
            const note_ref *si = find_note(NT_SIGINFO);
            // The siginfo's words are signal, errno, code and, for a fault, the address: word 2
            // must be 1 (nothing mapped there) and word 3 the address 0.
            check("SIGSEGV: NT_SIGINFO: SEGV_MAPERR at address 0",
                  si && ((const int *)si->desc)[2] == 1 && ((const u32 *)si->desc)[3] == 0,
                  "code or address");
            const unsigned char *m = core_memory((unsigned long)marker, sizeof(marker));
            check("SIGSEGV: the child's written data is in the core",
                  m && ((const u32 *)m)[0] == 0x600dc0de && ((const u32 *)m)[1] == 0xfeedface,
                  "marker not found in a PT_LOAD");
            bool dontdump = false;
            for (int i = 1; i < core_ehdr()->e_phnum; i++) {
                const Elf32_Phdr *ph = core_phdr(i);
                // core_buf has the same address in the child. The region must keep a program
                // header with its full size but have no bytes in the file. The start and size are
                // compared exactly, so the region must appear as a segment of its own.
                dontdump |= ph->p_vaddr == (u32)(unsigned long)core_buf && ph->p_memsz == CORE_MAX &&
                            ph->p_filesz == 0;
            }
            check("SIGSEGV: a MADV_DONTDUMP region: header only", dontdump, "its memory was dumped");
            export_core("segv");
        }
        if (r.sig == SIGABRT_) {
            const note_ref *fp = find_note(NT_PRFPREG);
            // st(0) of the 108-byte i387 image: 1.0 as 80-bit extended.
            static const unsigned char one[10] = { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f };
            // In the 108-byte image, 7 control words (28 bytes) come before the eight 10-byte
            // registers, so st(0) is at offset 28. The fp tests must stay ahead of the second
            // find_note, which overwrites the object fp points to.
            check("SIGABRT: NT_PRFPREG holds st(0) = 1.0, pr_fpvalid set",
                  fp && fp->descsz == 108 && !u_memcmp(fp->desc + 28, one, 10) &&
                      ((const elf_prstatus *)find_note(NT_PRSTATUS)->desc)->pr_fpvalid == 1,
                  "no FPU note or a wrong st(0)");
        }
        p_unlink(path);
    }
}

int parked_thread(void *arg)
{
    int slot = (int)(long)arg;
    // Published before the wait, so the leader knows which thread to watch for falling asleep.
    shared->tids[slot] = (int)u_gettid();
    // ebx holds the word's address while it waits: the core must show it.
    while (shared->words[slot] == 0)
        u_futex(&shared->words[slot], 0 /* FUTEX_WAIT */, 0);
    return 0;
}

int threaded_child(void *)
{
    prlimit_core(RLIM_INF);
    // Both flags are needed: a thread of the same group must also share the signal handlers.
    for (long slot = 1; slot <= 2; slot++)
        u_spawn(parked_thread, (void *)slot, 0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */, nullptr);
    // The crash must not come before both threads are asleep in the futex call, or their ebx would
    // not hold the word's address yet. The ID has to be published first, as it is what
    // u_wait_asleep is given.
    for (int slot = 1; slot <= 2; slot++) {
        while (!shared->tids[slot])
            u_sched_yield();
        u_wait_asleep(shared->tids[slot]);
    }
    crash_with_registers();
}

int sharer(void *)
{
    shared->tids[3] = (int)u_getpid();
    while (shared->words[3] == 0)
        u_futex(&shared->words[3], 0, 0);
    return 0;
}

int sharing_child(void *)
{
    prlimit_core(RLIM_INF);
    // Without CLONE_THREAD the new task is a process of its own with its own pid, which is the
    // case under test. If it can't be started, the child still crashes and the count of status
    // notes fails the check.
    long pid = u_spawn(sharer, nullptr, 0, nullptr);
    if (pid > 0) {
        while (!shared->tids[3])
            u_sched_yield();
        u_wait_asleep(pid);
    }
    crash_with_registers();
}

// Every thread's status note, in dump order, the dumper first.
void threads_in_one_core()
{
    // Done before the fork: IDs left from earlier would end the child's waiting loops before its
    // threads exist.
    for (int i = 0; i < 4; i++) {
        shared->tids[i] = 0;
        shared->words[i] = 0;
    }
    set_pattern("core.threads");
    char path[96];
    path_of(path, "core.threads");
    long pid = u_fork();
    if (pid == 0)
        u_exit(threaded_child(nullptr));
    int status = -1;
    u_wait4(pid, &status, 0, nullptr);
    check("three threads: killed by SIGSEGV with core", killed_by(status, SIGSEGV_, true),
          "wrong wait status");
    if (load_core(path) <= 0 || !header_ok()) {
        check("three threads: core written", false, "no or bad core file");
        return;
    }
    expect("three threads: one NT_PRSTATUS per thread", count_notes(NT_PRSTATUS), 3);
    bool seen[3] = {};
    bool regs = true;
    for (int i = 0; i < count_notes(NT_PRSTATUS); i++) {
        const elf_prstatus *st = (const elf_prstatus *)find_note(NT_PRSTATUS, i)->desc;
        // Slot 0 stands for the leader, which crashed and so must be note 0. The other two may
        // come in either order and are recognized by thread ID.
        for (int slot = 0; slot < 3; slot++) {
            int tid = slot ? shared->tids[slot] : (int)pid;
            if (st->pr_pid != tid)
                continue;
            seen[slot] = true;
            if (slot)
                regs &= st->pr_reg[R_BX] == (u32)(unsigned long)&shared->words[slot];
            else
                regs &= i == 0 && st->pr_reg[R_IP] == (u32)(unsigned long)core_crash_ip;
        }
    }
    check("three threads: each thread's own status", seen[0] && seen[1] && seen[2],
          "a thread is missing");
    check("three threads: dumper first, the others' registers where they wait", regs,
          "wrong registers");
    check_process_notes("three threads", pid, SIGSEGV_);
    export_core("threads");
    p_unlink(path);

    // A process that shares the memory without the thread group.
    shared->tids[3] = 0;
    set_pattern("core.shared");
    path_of(path, "core.shared");
    pid = u_fork();
    if (pid == 0)
        u_exit(sharing_child(nullptr));
    u_wait4(pid, &status, 0, nullptr);
    check("shared memory: dumper killed with core", killed_by(status, SIGSEGV_, true), "wrong status");
    // The order of the conditions matters: the count of 2 guarantees that the second find_note is
    // not null before its desc is read.
    bool both = load_core(path) > 0 && header_ok() && count_notes(NT_PRSTATUS) == 2 &&
                ((const elf_prstatus *)find_note(NT_PRSTATUS, 1)->desc)->pr_pid == shared->tids[3];
    check("shared memory: the sharing process stopped into the core", both,
          "no status note of the other process");
    char st = 0;
    // This process is a child of the dumper, not ours, so it is watched by its state instead of
    // being waited for. The loop gives it up to 2000 times 10 ms, about 20 seconds, to vanish or
    // become a zombie.
    for (int i = 0; i < 2000 && (st = u_task_state(shared->tids[3])) != 0 && st != 'Z' && st != 'X'; i++)
        p_sleep_ms(10);
    check("shared memory: the sharing process was killed", st == 0 || st == 'Z' || st == 'X',
          "still running");
    p_unlink(path);
}

void names_and_limits()
{
    struct row {
        const char *what;
        const char *pattern;
        int uses_pid;
        unsigned long limit;
        bool undumpable;
        // In the second row the unknown %q and the lone % at the end both produce nothing, so
        // "%e-%q%" gives "coredump-".
        const char *file;           // expected name; a final '.' gets the pid
        long size;                  // expected size, -1 any, 0 no file
        bool core_flag;
    } rows[] = {
        { "core_uses_pid appends .PID", "core", 1, RLIM_INF, false, "core.", -1, true },
        { "%e-%q and a trailing %", "%e-%q%", 0, RLIM_INF, false, "coredump-", -1, true },
        { "%p suppresses the .PID suffix", "c.%p", 1, RLIM_INF, false, "c.", -1, true },
        { "RLIMIT_CORE 0: no file", "core.lim0", 0, 0, false, "core.lim0", 0, false },
        { "RLIMIT_CORE 4095: no file", "core.lim4095", 0, 4095, false, "core.lim4095", 0, false },
        { "RLIMIT_CORE 8192: cut at 8192, still flagged", "core.lim8192", 0, 8192, false,
          "core.lim8192", 8192, true },
        { "not dumpable: no file", "core.nodump", 0, RLIM_INF, true, "core.nodump", 0, false },
    };
    for (const row &r : rows) {
        set_pattern(r.pattern);
        p_write_text("/proc/sys/kernel/core_uses_pid", r.uses_pid ? "1" : "0");
        child_plan plan = { SIGSEGV_, r.limit, r.undumpable, 0 };
        long pid;
        int status = run_child(plan, &pid);
        char file[64], path[96];
        char *p = append(file, r.file);
        // The same rule serves the suffix and %p. For pid 42, "c.%p" must give "c.42" although
        // core_uses_pid is on; with a second suffix the file would be "c.42.42" and the load would
        // fail.
        if (p[-1] == '.')
            append_num(p, pid);
        path_of(path, file);
        long size = load_core(path);
        bool ok = killed_by(status, SIGSEGV_, r.core_flag);
        // No file means that the open fails, so size must be negative; an empty file left behind
        // gives 0 and fails the case.
        if (r.size == 0)
            ok &= size < 0;
        else if (r.size > 0)
            ok &= size == r.size;
        else
            ok &= size > 0 && header_ok();
        check(r.what, ok, "wrong file, size or wait status");
        p_unlink(path);
    }
    p_write_text("/proc/sys/kernel/core_uses_pid", "0");
}

void unsafe_targets()
{
    char path[96], target[96], other[96];
    set_pattern("core.target");
    path_of(path, "core.target");
    path_of(target, "victim");
    path_of(other, "core.other");
    child_plan plan = { SIGSEGV_, RLIM_INF, false, 0 };
    long pid;
    char buf[16];

    // A link at the name, to a file that does not exist.
    u_sys(__NR_symlink, (long)target, (long)path);
    int status = run_child(plan, &pid);
    // Both parts are needed: the core flag must be clear, and the dump must not have created the
    // file the link names.
    check("a link at the core's name: not followed", killed_by(status, SIGSEGV_, false) && !exists(target),
          "the link was followed");
    // ... and to an existing file.
    p_unlink(target);
    long fd = p_open(target, P_O_WRONLY | P_O_CREAT, 0644);
    p_write((int)fd, "keep", 4);
    p_close((int)fd);
    status = run_child(plan, &pid);
    check("a link to an existing file: the file unchanged",
          killed_by(status, SIGSEGV_, false) && p_read_text(target, buf, sizeof(buf)) == 4 &&
              streq(buf, "keep"),
          "written through the link");
    p_unlink(path);

    // A hard-linked file.
    p_unlink(target);
    // Mode 0600 and owned by root, like a core this dumper would write itself, so the second link
    // is the only thing that can make the dump refuse it.
    fd = p_open(target, P_O_WRONLY | P_O_CREAT, 0600);
    p_write((int)fd, "keep", 4);
    p_close((int)fd);
    u_sys(__NR_link, (long)target, (long)path);
    status = run_child(plan, &pid);
    check("a file with two links: unchanged",
          killed_by(status, SIGSEGV_, false) && p_read_text(target, buf, sizeof(buf)) == 4 &&
              streq(buf, "keep"),
          "a linked file was written");
    p_unlink(path);
    p_unlink(target);

    // Another user's file, writable by all.
    set_pattern("core.other");
    fd = p_open(other, P_O_WRONLY | P_O_CREAT, 0666);
    p_write((int)fd, "keep", 4);
    p_close((int)fd);
    u_sys(__NR_chown32, (long)other, 1000, 1000);
    // Set again explicitly, since the mode given at creation is subject to the umask. The dumper
    // is root and could write the file by its permissions alone, so what is tested is the check of
    // the owner.
    u_sys(__NR_chmod, (long)other, 0666);
    status = run_child(plan, &pid);
    check("another user's file: unchanged",
          killed_by(status, SIGSEGV_, false) && p_read_text(other, buf, sizeof(buf)) == 4 &&
              streq(buf, "keep"),
          "written");
    p_unlink(other);
}

// A program that changed its user IDs dumps (suid_dumpable 2) as root, only
// to a full path, only into a new file.
void setid_dumps()
{
    p_write_text("/proc/sys/fs/suid_dumpable", "2");
    child_plan plan = { SIGSEGV_, RLIM_INF, false, 1000 };
    long pid;
    set_pattern("core.setid");
    // The current directory is DIR, so a relative name would have landed at path; that is where
    // the check looks.
    int status = run_child(plan, &pid);
    char path[96];
    path_of(path, "core.setid");
    check("set-ID mode: a relative pattern writes nothing",
          killed_by(status, SIGSEGV_, false) && !exists(path), "a file was written");
    set_pattern("/tmp/coredump/core.setid");
    status = run_child(plan, &pid);
    struct stat64 st;
    check("set-ID mode: a full path gets a root-owned core",
          killed_by(status, SIGSEGV_, true) && stat_of(path, &st) == 0 && st.st_uid == 0 &&
              load_core(path) > 0 && header_ok(),
          "no core or wrong owner");
    // The file exists now: O_EXCL refuses it.
    long fd = p_open(path, P_O_WRONLY);
    // Emptying the old core makes any later write visible: the size must still be 0 after the next
    // crash.
    u_sys(__NR_ftruncate, fd, 0);
    p_close((int)fd);
    status = run_child(plan, &pid);
    check("set-ID mode: an existing file is not reused",
          killed_by(status, SIGSEGV_, false) && stat_of(path, &st) == 0 && st.st_size == 0,
          "the old file was written");
    p_unlink(path);
    p_write_text("/proc/sys/fs/suid_dumpable", "0");
}

// The helper: reads the core from its standard input into DIR/piped.PID,
// then closes the input, which lets the dumping process finish.
int helper_main(const char *pid)
{
    char path[96], name[32];
    append(append(name, "piped."), pid);
    // The full path is built from DIR, so the helper does not depend on the directory it is
    // started in.
    path_of(path, name);
    long fd = p_open(path, P_O_WRONLY | P_O_CREAT, 0600);
    static char buf[4096];
    long n;
    while ((n = p_read(0, buf, sizeof(buf))) > 0)
        p_write((int)fd, buf, n);
    p_close((int)fd);
    // Comes after the output file is closed: the parent reads that file as soon as the dumping
    // process is reaped, so it must be complete by then.
    p_close(0);
    return 0;
}

void pipe_to_helper()
{
    set_pattern("|/bin/coredump helper %p");
    // With a limit other than 0 the dumping process waits for the helper to finish with the pipe.
    // Without that, run_child could return before piped.PID is written.
    p_write_text("/proc/sys/kernel/core_pipe_limit", "1");
    // A pipe dump ignores the size limit, but not 0.
    child_plan plan = { SIGQUIT_, 1 << 20, false, 0 };
    long pid;
    int status = run_child(plan, &pid);
    char path[96], name[32];
    append_num(append(name, "piped."), pid);
    path_of(path, name);
    check("pipe: killed with core flag", killed_by(status, SIGQUIT_, true), "wrong wait status");
    check("pipe: the helper received the core",
          load_core(path) > 0 && header_ok() && find_note(NT_PRSTATUS) &&
              ((const elf_prstatus *)find_note(NT_PRSTATUS)->desc)->pr_pid == pid,
          "no or bad core from the helper");
    p_unlink(path);
    p_write_text("/proc/sys/kernel/core_pipe_limit", "0");
}

} // namespace

int main(int argc, char **argv, char **)
{
    // Must come first: the kernel starts this same program as the helper, and it must not run the
    // tests again or change the settings.
    if (argc >= 3 && streq(argv[1], "helper"))
        return helper_main(argv[2]);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // Both mappings are made before any fork, so the children have them at the same addresses.
    // core_buf is private to each process, while shared is seen by all of them.
    core_buf = (unsigned char *)u_mmap(nullptr, CORE_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    shared = (shared_page *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    // The children inherit the buffer of earlier cores: none of it in theirs.
    u_madvise(core_buf, CORE_MAX, 16 /* MADV_DONTDUMP */);
    // 64 bytes below the top of the stack, which keeps the value a multiple of 16: offset 1024 -
    // 64 = 960.
    core_crash_sp = (unsigned long)(crash_stack + sizeof(crash_stack) - 64);
    char saved[160];
    p_read_text("/proc/sys/kernel/core_pattern", saved, sizeof(saved));
    p_mkdir(DIR, 0777);
    // Relative patterns are resolved in the dumping process's directory, which the children
    // inherit from here.
    u_sys(__NR_chdir, (long)DIR);

    crashes_with_cores();
    threads_in_one_core();
    names_and_limits();
    unsafe_targets();
    setid_dumps();
    pipe_to_helper();

    // The text read from the file ends in a newline, which must not become part of the restored
    // pattern.
    for (char *p = saved; *p; p++)
        if (*p == '\n')
            *p = 0;
    set_pattern(saved);
    u_sys(__NR_chdir, (long)"/");
    // Removes only an empty directory, so it relies on the cases deleting their own files.
    p_rmdir(DIR);
    return all_ok ? 0 : 1;
}
