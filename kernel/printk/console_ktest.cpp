// Suspended consoles hold their records back until resumed.
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/string.h>

KTEST(console, suspended_consoles_print_the_backlog_on_resume)
{
    if (!console_suspend_enabled)
        return;
    ktest_console_capture cap;
    suspend_console();
    KEXPECT_EQ(console_trylock(), 0);
    size_t before = cap.captured_bytes();
    printk(KERN_ERR "held back while suspended\n");
    console_lock();             // returns without the right to print
    KEXPECT(!is_console_locked());
    console_unlock();
    KEXPECT_EQ(cap.captured_bytes(), before);
    resume_console();
    const char *out = cap.finish();
    const char *sus = strstr(out, "Suspending console(s)");
    const char *held = strstr(out, "held back while suspended");
    KEXPECT(sus && held && sus < held, "captured: %s", out);
}
