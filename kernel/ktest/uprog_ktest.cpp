// The harness of the user-space test programs: each program is a case of
// suite "uprog" (generated from usr/tests at build time); its "name: PASS"
// and "name: FAIL (detail)" lines become the case's result. Also the
// loader's own cases: start-up state, refusals, one program after another.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include "uprog.h"

namespace {

constexpr size_t capture_size = 64 << 10;

struct capture_buf {
    struct uprog_capture cap = { nullptr, capture_size, 0, false };
    capture_buf() { cap.buf = (char *)kmalloc(capture_size, GFP_KERNEL); }
    ~capture_buf() { kfree(cap.buf); }
    capture_buf(const capture_buf &) = delete;
    capture_buf &operator=(const capture_buf &) = delete;
};

bool ends_with(const char *s, size_t n, const char *suffix)
{
    size_t k = strlen(suffix);
    return n >= k && memcmp(s + n - k, suffix, k) == 0;
}

} // namespace

void uprog_ktest_program(struct ktest *__kt, const char *name)
{
    uprog_ktest_program_args(__kt, name, nullptr);
}

void uprog_ktest_program_args(struct ktest *__kt, const char *name, const char *const *argv)
{
    capture_buf c;
    KASSERT(c.cap.buf);
    struct uprog_result r = uprog_run(name, argv, &c.cap);
    KEXPECT_EQ(r.error, 0, "%s could not be run", name);
    KEXPECT_EQ(r.status, 0, "%s: exit status %#x (code %d, signal %d)", name, r.status,
               (r.status >> 8) & 0xff, r.status & 0x7f);
    KEXPECT(!c.cap.truncated, "%s wrote more than %zu bytes", name, capture_size);
    // Every line is a result: "what: PASS" or "what: FAIL (detail)", or
    // belongs to a block of data for the host, from "...: DATA BEGIN" to
    // "...: DATA END".
    unsigned passes = 0;
    bool in_data = false;
    const char *p = c.cap.buf, *end = c.cap.buf + c.cap.len;
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', end - p);
        size_t n = (nl ? nl : end) - p;
        if (in_data)
            in_data = !ends_with(p, n, ": DATA END");
        else if (ends_with(p, n, ": DATA BEGIN"))
            in_data = true;
        else if (ends_with(p, n, ": PASS"))
            passes++;
        else
            KEXPECT(false, "%s: %.*s", name, (int)n, p);
        p += n + 1;
    }
    KEXPECT(!in_data, "%s: a data block without its end", name);
    KEXPECT(passes > 0, "%s reported no result", name);
}

KTEST(uprog_loader, refuses_unknown_programs_and_argument_lists)
{
    struct uprog_result r = uprog_run("no-such-program", nullptr, nullptr);
    KEXPECT_EQ(r.error, 0);
    KEXPECT_EQ(r.status, -ENOENT, "the exec's error is the exit code");
    r = uprog_run("../init", nullptr, nullptr);
    KEXPECT_EQ(r.error, -ENOENT, "names stay in /bin");
    const char *many[20];
    for (auto &a : many)
        a = "x";
    many[19] = nullptr;
    r = uprog_run("hello", many, nullptr);
    KEXPECT_EQ(r.error, -E2BIG);
}

KTEST(uprog_loader, a_program_runs_and_its_output_is_captured)
{
    capture_buf c;
    KASSERT(c.cap.buf);
    struct uprog_result r = uprog_run("hello", nullptr, &c.cap);
    KEXPECT_EQ(r.error, 0);
    KEXPECT_EQ(r.status, 0);
    static const char expect[] = "hello from user space\n";
    KEXPECT_EQ(c.cap.len, sizeof(expect) - 1);
    KEXPECT(memcmp(c.cap.buf, expect, sizeof(expect) - 1) == 0);
}

// Whichever program runs first in a boot finds proc and sysfs mounted: with
// both taken away, a program that reads /proc without mounting it (a
// sleeping child's state, the sockets' counters) passes.
KTEST(uprog_loader, programs_find_proc_and_sys)
{
    static const struct {
        const char *dir, *probe;
    } fs[] = { { "/proc", "/proc/self" }, { "/sys", "/sys/kernel" } };
    for (const auto &f : fs) {
        for (int i = 0; i < 8; i++) {
            struct path p;
            if (kern_path(f.probe, 0, &p))
                break;
            path_put(&p);
            mm_segment_t old = get_fs();
            set_fs(KERNEL_DS);
            long err = sys_umount(as_user_ptr((char *)f.dir), 0);
            set_fs(old);
            KASSERT(err == 0, "umount %s: %ld", f.dir, err);
        }
        struct path p;
        KASSERT(kern_path(f.probe, 0, &p) != 0, "%s still mounted", f.dir);
    }
    uprog_ktest_program(__kt, "limits");
}
