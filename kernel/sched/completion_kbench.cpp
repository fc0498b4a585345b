// Completions without a sleep: the event is there when the wait comes.
#include <tovra/kbench.h>
#include <tovra/completion.h>

KBENCH(completion_complete_then_wait)
{
    static DECLARE_COMPLETION(x);
    for (unsigned long i = 0; i < n; i++) {
        complete(&x);
        wait_for_completion(&x);
    }
}
