// System-core operations: suspend newest first, and a failing suspend
// resumes, oldest first, only what it had suspended. Each case fails before
// reaching the real entries (interrupt controllers), which were registered
// earlier and so come last: they are never touched.
#include <tovra/ktest.h>
#include <tovra/syscore_ops.h>
#include <x86/irqflags.h>
#include <tovra/string.h>
#include <tovra/errno.h>

namespace {

char kt_trace[32];
int tn;
int fail_first, fail_second;

void note(char c)
{
    if (tn < 31)
        kt_trace[tn++] = c;
    kt_trace[tn] = '\0';
}

int kt_s1(void) { note('a'); return fail_first; }
int kt_s2(void) { note('b'); return fail_second; }
int kt_s3(void) { note('c'); return 0; }
void kt_r1(void) { note('A'); }
void kt_r2(void) { note('B'); }
void kt_r3(void) { note('C'); }

struct syscore_ops ops1 = { {}, kt_s1, kt_r1, nullptr };
struct syscore_ops ops2 = { {}, kt_s2, kt_r2, nullptr };
struct syscore_ops ops3 = { {}, kt_s3, kt_r3, nullptr };

} // namespace

KTEST(syscore, order_and_failure)
{
    register_syscore_ops(&ops1);
    register_syscore_ops(&ops2);
    register_syscore_ops(&ops3);
    struct {
        int fail_first, fail_second;
        int result;
        const char *want;
    } const cases[] = {
        { -EBUSY, 0, -EBUSY, "cbaBC" },
        { 0, -EIO, -EIO, "cbC" },
    };
    for (const auto &c : cases) {
        tn = 0;
        kt_trace[0] = '\0';
        fail_first = c.fail_first;
        fail_second = c.fail_second;
        unsigned long flags;
        local_irq_save(flags);
        int r = syscore_suspend();
        local_irq_restore(flags);
        KEXPECT_EQ(r, c.result);
        KEXPECT(!strcmp(kt_trace, c.want), "got %s want %s", kt_trace, c.want);
    }
    unregister_syscore_ops(&ops3);
    unregister_syscore_ops(&ops2);
    unregister_syscore_ops(&ops1);
}
