// A grace period on an otherwise idle system, from request to return.
#include <tovra/kbench.h>
#include <tovra/rcupdate.h>

KBENCH(synchronize_rcu)
{
    for (unsigned long i = 0; i < n; i++)
        synchronize_rcu();
}
