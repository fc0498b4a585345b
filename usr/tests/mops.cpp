// Changing regions from a process: remapping with the contents checked,
// advice and residency, locking, syncing, and reading and writing its own
// memory through the cross-process calls. Every pointer argument of these
// calls also gets the bad-pointer sweep.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long P = 4096;

long map(unsigned long addr, unsigned long len, long prot, long flags)
{
    return u_sys(__NR_mmap2, (long)addr, (long)len, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

struct iov {
    unsigned long base, len;
};

bool same(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

void remap_moves_contents()
{
    long a = map(0, 4 * P, PROT_READ | PROT_WRITE, 0);
    auto *p = (unsigned char *)a;
    for (unsigned long i = 0; i < 4 * P; i++)
        p[i] = (unsigned char)(i * 7 + 3);
    // A neighbour right above keeps it from growing in place.
    long guard = map((unsigned long)a + 4 * P, P, PROT_READ, MAP_FIXED);
    long r = u_sys(__NR_mremap, a, 4 * P, 4 * P, 0);
    check("mremap same size", r == a, "expected the old address");
    r = u_sys(__NR_mremap, a, 4 * P, 16 * P, 0);
    check("mremap grow without may-move", r == -ENOMEM, "expected -ENOMEM");
    long to = u_sys(__NR_mremap, a, 4 * P, 16 * P, MREMAP_MAYMOVE);
    // Addresses above 2 GiB are negative as longs; errors are the last page.
    bool ok = (unsigned long)to < -4095UL && to != a;
    auto *q = (unsigned char *)to;
    for (unsigned long i = 0; ok && i < 4 * P; i++)
        ok = q[i] == (unsigned char)(i * 7 + 3);
    for (unsigned long i = 4 * P; ok && i < 16 * P; i++)
        ok = q[i] == 0;
    check("mremap moves every byte", ok, "contents differ after the move");
    // The old range is gone: mincore says -ENOMEM there.
    unsigned char vec[4];
    r = u_sys(__NR_mincore, a, P, (long)vec);
    check("mremap leaves the old range unmapped", r == -ENOMEM, "expected -ENOMEM");
    r = u_sys(__NR_mremap, to, 16 * P, 2 * P, 0);
    check("mremap shrink", r == to, "expected the same address");
    u_sys(__NR_munmap, to, 2 * P);
    u_sys(__NR_munmap, guard, P);
}

void advice_and_residency()
{
    long a = map(0, 8 * P, PROT_READ | PROT_WRITE, 0);
    auto *p = (unsigned char *)a;
    p[0] = 1;
    p[3 * P] = 2;
    p[3 * P + 1] = 3;
    unsigned char vec[8];
    long r = u_sys(__NR_mincore, a, 8 * P, (long)vec);
    bool ok = r == 0;
    for (int i = 0; ok && i < 8; i++)
        ok = vec[i] == ((i == 0 || i == 3) ? 1 : 0);
    check("mincore after touching pages 0 and 3", ok, "wrong residency bytes");
    r = u_sys(__NR_madvise, a + 3 * P, P, MADV_DONTNEED);
    ok = r == 0 && p[3 * P] == 0 && p[3 * P + 1] == 0 && p[0] == 1;
    check("madvise dont-need reads zeros", ok, "old contents survived");
    r = u_sys(__NR_madvise, a, P, 14);
    check("madvise advice 14", r == -EINVAL, "expected -EINVAL");

    r = u_sys(__NR_mlock, a, 2 * P);
    check("mlock", r == 0, "expected 0");
    r = u_sys(__NR_madvise, a, P, MADV_DONTNEED);
    check("madvise dont-need on locked memory", r == -EINVAL, "expected -EINVAL");
    r = u_sys(__NR_msync, a, P, MS_INVALIDATE);
    check("msync invalidate on locked memory", r == -EBUSY, "expected -EBUSY");
    r = u_sys(__NR_munlock, a, 2 * P);
    check("munlock", r == 0, "expected 0");
    r = u_sys(__NR_msync, a, 8 * P, MS_SYNC);
    check("msync of anonymous memory", r == 0, "expected 0");
    r = u_sys(__NR_msync, a, P, MS_SYNC | MS_ASYNC);
    check("msync sync and async", r == -EINVAL, "expected -EINVAL");
    u_sys(__NR_munmap, a + 4 * P, P);
    r = u_sys(__NR_msync, a, 8 * P, MS_ASYNC);
    check("msync over a hole", r == -ENOMEM, "expected -ENOMEM");
    u_sys(__NR_munmap, a, 8 * P);
}

void own_memory_through_process_vm()
{
    long pid = u_sys(__NR_getpid);
    long a = map(0, 2 * P, PROT_READ | PROT_WRITE, 0);
    auto *p = (char *)a;
    const char text[] = "abcdefghijkl";
    for (int i = 0; i < 12; i++)
        p[P - 6 + i] = text[i];

    // One remote range over a page boundary into three local segments, the
    // first split inside the first page; the empty one is skipped.
    char l0[4], l2[8], unused[1];
    iov lv[3] = { { (unsigned long)l0, 4 }, { (unsigned long)unused, 0 }, { (unsigned long)l2, 8 } };
    iov rv[2] = { { (unsigned long)a + P - 6, 12 }, { 0, 0 } };
    long r = u_sys(__NR_process_vm_readv, pid, (long)lv, 3, (long)rv, 1, 0);
    check("process_vm_readv across segments", r == 12 && same(l0, text, 4) && same(l2, text + 4, 8),
          "wrong count or bytes");

    const char up[] = "ABCDEFGH";
    iov lw[1] = { { (unsigned long)up, 8 } };
    iov rw[2] = { { (unsigned long)a + 5, 3 }, { (unsigned long)a + P + 1, 5 } };
    r = u_sys(__NR_process_vm_writev, pid, (long)lw, 1, (long)rw, 2, 0);
    check("process_vm_writev into two segments", r == 8 && same(p + 5, "ABC", 3) && same(p + P + 1, "DEFGH", 5),
          "wrong count or bytes");

    // The second remote segment runs into an unmapped page: the bytes of
    // the first still count; alone it gives the error.
    u_sys(__NR_munmap, a + P, P);
    char buf[64];
    iov lb[1] = { { (unsigned long)buf, 64 } };
    iov rb[2] = { { (unsigned long)a, 8 }, { (unsigned long)a + P - 4, 8 } };
    r = u_sys(__NR_process_vm_readv, pid, (long)lb, 1, (long)rb, 2, 0);
    check("process_vm_readv stops at a hole", r == 8, "expected 8 bytes");
    r = u_sys(__NR_process_vm_readv, pid, (long)lb, 1, (long)(rb + 1), 1, 0);
    check("process_vm_readv only over a hole", r == -EFAULT, "expected -EFAULT");
    r = u_sys(__NR_process_vm_readv, pid, (long)lb, 1, (long)rb, 1, 1);
    check("process_vm_readv flags", r == -EINVAL, "expected -EINVAL");
    u_sys(__NR_munmap, a, P);
}

// Each pointer argument with the addresses a program must not get through.
void bad_pointer_sweep()
{
    long ro = map(0, P, PROT_READ, 0);
    long a = map(0, 2 * P, PROT_READ | PROT_WRITE, 0);
    long pid = u_sys(__NR_getpid);
    struct row {
        const char *name;
        unsigned long ptr;
    };
    const row bad[] = {
        { "NULL", 0 },
        { "kernel", 0xc0000000UL },
        { "top", 0xfffff000UL },
        { "unmapped", 0x1000 },
        { "read-only", (unsigned long)ro },
    };
    char name[96];
    for (const row &b : bad) {
        auto label = [&](const char *call) {
            size_t n = 0;
            for (const char *s = call; *s && n < 60; s++)
                name[n++] = *s;
            name[n++] = ' ';
            for (const char *s = b.name; *s && n < 94; s++)
                name[n++] = *s;
            name[n] = 0;
            return name;
        };
        long r = u_sys(__NR_mincore, a, P, (long)b.ptr);
        check(label("mincore vec"), r == -EFAULT, "expected -EFAULT");
        iov good[1] = { { (unsigned long)a, 8 } };
        // A read-only vector is read like any other: it holds empty segments.
        bool readable = b.ptr == (unsigned long)ro;
        long want = readable ? 0 : -EFAULT;
        r = u_sys(__NR_process_vm_readv, pid, (long)b.ptr, 1, (long)good, 1, 0);
        check(label("process_vm_readv lvec"), r == want, "expected -EFAULT (0 when readable)");
        r = u_sys(__NR_process_vm_readv, pid, (long)good, 1, (long)b.ptr, 1, 0);
        check(label("process_vm_readv rvec"), r == want, "expected -EFAULT (0 when readable)");
        // The pointer as the local buffer: nothing may be written there.
        iov lb[1] = { { b.ptr, 8 } };
        r = u_sys(__NR_process_vm_readv, pid, (long)lb, 1, (long)good, 1, 0);
        check(label("process_vm_readv local buffer"), r == -EFAULT, "expected -EFAULT");
    }
    // A remote segment that runs over the top of the address space.
    char buf[16];
    iov lw[1] = { { (unsigned long)buf, 16 } };
    iov rw[1] = { { 0xfffff000UL, 0x2000 } };
    long r = u_sys(__NR_process_vm_readv, pid, (long)lw, 1, (long)rw, 1, 0);
    check("process_vm_readv over the top", r == -EFAULT, "expected -EFAULT");
    // A length that wraps the address space.
    r = u_sys(__NR_mincore, a, 0xfffff000UL, (long)a);
    check("mincore wrapping length", r == -ENOMEM, "expected -ENOMEM");
    r = u_sys(__NR_mprotect, a, 0xfffff000UL, PROT_READ);
    check("mprotect wrapping length", r == -ENOMEM, "expected -ENOMEM");
    r = u_sys(__NR_madvise, a, 0xfffff000UL, MADV_NORMAL);
    check("madvise wrapping length", r == -EINVAL, "expected -EINVAL");
    r = u_sys(__NR_mremap, a + 1, P, 2 * P, MREMAP_MAYMOVE);
    check("mremap unaligned", r == -EINVAL, "expected -EINVAL");
    u_sys(__NR_munmap, a, 2 * P);
    u_sys(__NR_munmap, ro, P);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    remap_moves_contents();
    advice_and_residency();
    own_memory_through_process_vm();
    bad_pointer_sweep();
    return all_ok ? 0 : 1;
}
