// In-kernel tests of running one init call: a call that returns with
// preemption or interrupts left off is reported and repaired, so neither
// start-up nor a module's loader goes on with the damage.
#include <tovra/ktest.h>
#include <tovra/init.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>
#include <tovra/errno.h>

namespace {

int balanced(void)
{
    return 0;
}

int leaves_preemption_off(void)
{
    preempt_disable();
    return 0;
}

int leaves_preemption_off_twice(void)
{
    preempt_disable();
    preempt_disable();
    return -ENODEV;
}

int leaves_interrupts_off(void)
{
    local_irq_disable();
    return 0;
}

int leaves_both_off(void)
{
    preempt_disable();
    local_irq_disable();
    return 1;
}

} // namespace

KTEST(initcall, an_unbalanced_call_is_reported_and_repaired)
{
    static const struct {
        const char *what;
        initcall_t fn;
        int ret;
        bool warns;
    } cases[] = {
        { "balanced", balanced, 0, false },
        { "preemption off", leaves_preemption_off, 0, true },
        { "preemption off twice", leaves_preemption_off_twice, -ENODEV, true },
        { "interrupts off", leaves_interrupts_off, 0, true },
        { "both off", leaves_both_off, 1, true },
    };
    unsigned int warnings = 0;
    for (const auto &c : cases)
        warnings += c.warns;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, warnings);
    for (const auto &c : cases) {
        int before = preempt_count();
        unsigned int seen = ktest_reports_seen(KTEST_WARNING);
        int ret = do_one_initcall(c.fn);
        int after = preempt_count();
        bool irqs_off = irqs_disabled();
        // Put things right before judging, so one failure cannot spoil the rest.
        if (irqs_off)
            local_irq_enable();
        while (preempt_count() > before)
            preempt_enable();
        KEXPECT_EQ(ret, c.ret, "%s", c.what);
        KEXPECT_EQ(after, before, "%s: the depth was left", c.what);
        KEXPECT(!irqs_off, "%s: interrupts were left off", c.what);
        KEXPECT_EQ(ktest_reports_seen(KTEST_WARNING) - seen, c.warns ? 1U : 0U, "%s", c.what);
    }
}
