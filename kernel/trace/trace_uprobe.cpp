// User probe events: definitions on executable files' offsets through
// "uprobe_events" (the fetch side of their arguments lives in
// trace_probe.cpp).
#include <tovra/trace_probe.h>

// FIXME(#79): the probed file's offset of the user-probe hit being handled;
// until user probe events exist no hit publishes one.
unsigned long translate_user_vaddr(void *)
{
    return 0;
}
