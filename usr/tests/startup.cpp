// What a program starts with: its arguments, environment and auxiliary
// vector as the loader builds them, and the same answers from both entry
// paths.
#include <tovra_user.h>
#include <uapi/tovra/elf.h>

extern "C" char _start[];

namespace {

bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    bool ok = true;
    ok &= u_expect("startup argc", argc, 1);
    ok &= u_expect("startup argv[0]", argc >= 1 && streq(argv[0], "startup"), 1);
    ok &= u_expect("startup argv ends with NULL", argv[argc] == nullptr, 1);
    bool uprog = false;
    for (char **e = envp; *e; e++)
        uprog |= streq(*e, "UPROG=1");
    ok &= u_expect("startup envp", uprog, 1);
    ok &= u_expect("startup AT_PAGESZ", (long)u_getauxval(AT_PAGESZ), 4096);
    ok &= u_expect("startup AT_ENTRY", (long)u_getauxval(AT_ENTRY), (long)_start);
    ok &= u_expect("startup AT_PHENT", (long)u_getauxval(AT_PHENT), 32);
    // The program headers lie behind the ELF header in the first segment.
    const unsigned char *phdr = (const unsigned char *)u_getauxval(AT_PHDR);
    ok &= u_expect("startup AT_PHDR", phdr && u_memcmp(phdr - 52, "\177ELF", 4) == 0, 1);
    const unsigned char *random = (const unsigned char *)u_getauxval(AT_RANDOM);
    unsigned sum = 0;
    for (int i = 0; random && i < 16; i++)
        sum += random[i];
    ok &= u_expect("startup AT_RANDOM readable", random != nullptr && sum != 0, 1);
    ok &= u_expect("startup AT_SYSINFO in the vDSO",
                   u_vsyscall > u_vdso_base && u_vsyscall - u_vdso_base < 4096, 1);

    // Both entry paths give the same answers.
    long ids[2][3];
    const u_entry modes[2] = { u_entry::int80, u_entry::vdso };
    for (int m = 0; m < 2; m++) {
        u_entry_mode = modes[m];
        ids[m][0] = u_getpid();
        ids[m][1] = u_getppid();
        ids[m][2] = u_gettid();
    }
    u_entry_mode = u_entry::int80;
    ok &= u_expect("startup getpid same on both paths", ids[1][0], ids[0][0]);
    ok &= u_expect("startup getppid same on both paths", ids[1][1], ids[0][1]);
    ok &= u_expect("startup gettid is the pid of a single thread", ids[0][2], ids[0][0]);
    ok &= u_expect("startup unknown number on the vDSO path",
                   u_syscall6_vdso(NR_syscalls + 7, 0, 0, 0, 0, 0, 0), -ENOSYS);
    return ok ? 0 : 1;
}
