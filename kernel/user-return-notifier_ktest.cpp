// User-return notifiers: a callback that unregisters itself, the thread flag
// that follows the list, and the return-to-user work that fires them.
#include <tovra/ktest.h>
#include <tovra/user-return-notifier.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <x86/syscall.h>
#include <x86/thread_info.h>

namespace {

int once_calls, stay_calls;

void once_cb(struct user_return_notifier *urn)
{
    once_calls++;
    user_return_notifier_unregister(urn);
}

void stay_cb(struct user_return_notifier *)
{
    stay_calls++;
}

struct user_return_notifier once_urn = { once_cb, {} };
struct user_return_notifier stay_urn = { stay_cb, {} };

bool flag_set() { return test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY); }

} // namespace

KTEST(user_return, a_callback_may_unregister_itself_and_the_last_clears_the_flag)
{
    once_calls = stay_calls = 0;
    preempt_disable();
    KEXPECT(!flag_set(), "flag set before any registration");
    user_return_notifier_register(&stay_urn);
    user_return_notifier_register(&once_urn);
    bool after_register = flag_set();
    fire_user_return_notifiers();
    fire_user_return_notifiers();
    bool after_fires = flag_set();
    user_return_notifier_unregister(&stay_urn);
    bool after_last = flag_set();
    preempt_enable();
    KEXPECT(after_register, "registration left the flag clear");
    KEXPECT_EQ(once_calls, 1, "the self-unregistering notifier");
    KEXPECT_EQ(stay_calls, 2, "the notifier that stays");
    KEXPECT(after_fires, "flag cleared while a notifier is still on the list");
    KEXPECT(!after_last, "flag still set with the list empty");
}

KTEST(user_return, the_return_to_user_work_fires_them)
{
    once_calls = stay_calls = 0;
    struct pt_regs regs = {};
    // Only this CPU's list is walked, and a switch would hand the flag to
    // the next task here: no switch between the two.
    preempt_disable();
    user_return_notifier_register(&once_urn);
    do_notify_resume(&regs, nullptr, 1u << TIF_USER_RETURN_NOTIFY);
    preempt_enable();
    KEXPECT_EQ(once_calls, 1, "do_notify_resume did not fire the notifier");
    KEXPECT(!flag_set(), "flag left set after the last notifier went");
}
