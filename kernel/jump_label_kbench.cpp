// A disabled static-key test: the site is one five-byte no-op, so the row
// reads one or two instructions per operation (the no-op and the loop's
// own bookkeeping around it).
#include <tovra/kbench.h>
#include <tovra/jump_label.h>

extern "C" {
struct static_key jl_kbench_off_key = STATIC_KEY_INIT_FALSE;
}

KBENCH(static_key_false_disabled)
{
    unsigned long taken = 0;
    for (unsigned long i = 0; i < n; i++) {
        if (static_key_false(&jl_kbench_off_key))
            taken++;
        barrier();
    }
    WRITE_ONCE(jl_kbench_off_key.next, (struct static_key_mod *)taken);
}
