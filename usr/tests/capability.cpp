// capget and capset: version handling, the target rules, the capability
// rules of capset, and bad pointers for both arguments.
#include <tovra_user.h>
#include <uapi/tovra/capability.h>

namespace {

// Calls the two system calls directly and compares each result, or a field the kernel wrote, with
// an expected value through check, which notes a mismatch in all_ok and lets the run go on. The
// steps in main share h, d and want and change the process's own sets, so their order matters:
// what one capget reads feeds later capset calls, and permitted bits given up on the way do not
// come back.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    bool ok = got == want;
    u_report(name, ok, ok ? "" : "unexpected result");
    all_ok &= ok;
}

long capget(const void *header, void *data)
{
    return syscall3(__NR_capget, (long)header, (long)data, 0);
}

long capset(const void *header, const void *data)
{
    return syscall3(__NR_capset, (long)header, (long)data, 0);
}

// The kernel overwrites version when it does not know the one given, so a header used that way has
// to be built again; pid 0 means the calling thread.
__user_cap_header_struct header(uint32_t version, int pid = 0)
{
    return { version, pid };
}

// Kept in read-only data: a store into it faults.
const __user_cap_header_struct ro_unknown_version = { 0xdead, 0 };
const __user_cap_data_struct ro_data[2] = { { 1, 1, 1 }, { 1, 1, 1 } };

constexpr long KERNEL_ADDR = 0xc0000000L;
constexpr long UNMAPPED = 0x1000;       // below the lowest mapping a program gets

} // namespace

int main(int argc, char **argv, char **envp)
{
    __user_cap_data_struct d[3];

    // Versions.
    auto h = header(0x12345678);
    // With a null data pointer an unknown version is a query and succeeds; with a data pointer the
    // same header is refused, yet the supported version is stored in both cases.
    check("capget unknown version, no data: probe", capget(&h, nullptr), 0);
    check("probe writes the kernel's version", h.version, _TOVRA_CAPABILITY_VERSION_3);
    h = header(0x12345678);
    check("capget unknown version with data", capget(&h, d), -EINVAL);
    check("refusal writes the kernel's version", h.version, _TOVRA_CAPABILITY_VERSION_3);
    h = header(_TOVRA_CAPABILITY_VERSION_3);
    check("capget v3 probe", capget(&h, nullptr), 0);
    // A marker in the second element: version 1 carries 32 capabilities in one element and must
    // leave it alone, while version 2 fills two and must overwrite it.
    d[1].effective = d[1].permitted = 0x5a5a5a5a;
    h = header(_TOVRA_CAPABILITY_VERSION_1);
    check("capget v1", capget(&h, d), 0);
    check("v1 writes one element", d[1].effective, 0x5a5a5a5a);
    h = header(_TOVRA_CAPABILITY_VERSION_2);
    check("capget v2", capget(&h, d), 0);
    check("v2 writes two elements", d[1].effective != 0x5a5a5a5a, 1);

    // Targets.
    h = header(_TOVRA_CAPABILITY_VERSION_3, -1);
    check("capget negative pid", capget(&h, d), -EINVAL);
    h = header(_TOVRA_CAPABILITY_VERSION_3, 999999);
    check("capget missing pid", capget(&h, d), -ESRCH);
    long tid = syscall0(__NR_gettid);
    if (tid > 0) {
        h = header(_TOVRA_CAPABILITY_VERSION_3, (int)tid);
        check("capget own thread ID", capget(&h, d), 0);
        h = header(_TOVRA_CAPABILITY_VERSION_3, (int)tid);
        check("capset own thread ID", capset(&h, d), 0);
    }
    // capset acts only on the caller, so the pid that gave -ESRCH with capget gives -EPERM here.
    h = header(_TOVRA_CAPABILITY_VERSION_3, 999999);
    check("capset another pid", capset(&h, d), -EPERM);

    // The rules: drop an effective bit and take it back; shrink permitted
    // for good.
    h = header(_TOVRA_CAPABILITY_VERSION_3);
    check("capget own sets", capget(&h, d), 0);
    __user_cap_data_struct want[2] = { d[0], d[1] };
    want[0].effective &= ~(1U << CAP_SYS_ADMIN);
    check("capset drops an effective bit", capset(&h, want), 0);
    check("capget after the drop", capget(&h, d), 0);
    check("the bit is gone", (d[0].effective >> CAP_SYS_ADMIN) & 1, 0);
    want[0].effective |= 1U << CAP_SYS_ADMIN;
    check("capset raises it within permitted", capset(&h, want), 0);
    want[0].effective = want[0].permitted;
    want[1].effective = want[1].permitted;
    want[0].inheritable = want[1].inheritable = 0;
    // Version 1 passes want[0] alone and the kernel takes the upper words as zero, so the values
    // in want[1] have no effect.
    h = header(_TOVRA_CAPABILITY_VERSION_1);
    check("capset v1", capset(&h, want), 0);
    h = header(_TOVRA_CAPABILITY_VERSION_3);
    check("capget after v1 capset", capget(&h, d), 0);
    check("v1 capset cleared the upper permitted word", d[1].permitted, 0);
    check("v1 capset cleared the upper effective word", d[1].effective, 0);
    // Start from the sets as they are now: the old want[1] could still ask for upper permitted
    // bits, and the next capset would then fail with -EPERM.
    want[0] = d[0];
    want[1] = d[1];
    want[0].permitted &= ~(1U << CAP_SYS_NICE);
    want[0].effective &= ~(1U << CAP_SYS_NICE);
    check("capset shrinks permitted", capset(&h, want), 0);
    want[0].permitted |= 1U << CAP_SYS_NICE;
    check("capset cannot grow permitted", capset(&h, want), -EPERM);
    // Permitted returns to an acceptable value, which leaves the extra effective bit as the only
    // cause for a refusal.
    want[0].permitted &= ~(1U << CAP_SYS_NICE);
    want[0].effective |= 1U << CAP_SYS_NICE;
    check("capset effective beyond permitted", capset(&h, want), -EPERM);

    // Bad pointers: the header, then the data.
    const long bad_headers[] = { 0, KERNEL_ADDR, UNMAPPED, (long)0xfffffffcUL, KERNEL_ADDR - 4 + 2 };
    // 0xfffffffc leaves 4 bytes before the address space ends, too few for the 8-byte header;
    // KERNEL_ADDR - 4 + 2 is 0xbffffffe, which puts two bytes of version below the boundary and
    // two above.
    for (long bad : bad_headers) {
        check("capget bad header", capget((const void *)bad, d), -EFAULT);
        check("capget bad header, probe", capget((const void *)bad, nullptr), -EFAULT);
        check("capset bad header", capset((const void *)bad, d), -EFAULT);
    }
    check("capget read-only header of an unknown version",
          capget(&ro_unknown_version, nullptr), -EFAULT);
    const long bad_data[] = { KERNEL_ADDR, UNMAPPED, (long)0xfffffff8UL, KERNEL_ADDR - 12 };
    // Two elements take 24 bytes: from KERNEL_ADDR - 12 the first fits below the boundary and the
    // second starts right on it, so a check of the first alone would miss the fault.
    for (long bad : bad_data) {
        h = header(_TOVRA_CAPABILITY_VERSION_3);
        check("capget bad data", capget(&h, (void *)bad), -EFAULT);
        check("capset bad data", capset(&h, (const void *)bad), -EFAULT);
    }
    h = header(_TOVRA_CAPABILITY_VERSION_3);
    check("capset null data", capset(&h, nullptr), -EFAULT);
    check("capget into read-only data", capget(&h, (void *)ro_data), -EFAULT);
    // Unaligned records are fine.
    alignas(4) char odd[64] = {};
    // The header takes bytes 1 to 8 and the data starts at 11; as odd itself is 4-aligned, both
    // are certain to be misaligned.
    auto *odd_h = (__user_cap_header_struct *)(odd + 1);
    odd_h->version = _TOVRA_CAPABILITY_VERSION_3;
    odd_h->pid = 0;
    check("capget unaligned", capget(odd_h, odd + 11), 0);
    return all_ok ? 0 : 1;
}
