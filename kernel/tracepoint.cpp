// Stand-in bodies while the tracepoint registry is built.
#include <tovra/tracepoint.h>
#include <tovra/errno.h>

extern "C" {
int tracepoint_probe_register(const char *, void *, void *) { return -ENOSYS; }
int tracepoint_probe_unregister(const char *, void *, void *) { return -ENOSYS; }
int tracepoint_probe_register_noupdate(const char *, void *, void *) { return -ENOSYS; }
int tracepoint_probe_unregister_noupdate(const char *, void *, void *) { return -ENOSYS; }
void tracepoint_probe_update_all(void) {}
void tracepoint_iter_start(struct tracepoint_iter *) {}
void tracepoint_iter_next(struct tracepoint_iter *) {}
void tracepoint_iter_stop(struct tracepoint_iter *) {}
void tracepoint_iter_reset(struct tracepoint_iter *) {}
void syscall_regfunc(void) {}
void syscall_unregfunc(void) {}
bool trace_module_has_bad_taint(struct module *) { return false; }
int tracepoint_module_notify(struct notifier_block *, unsigned long, void *) { return 0; }
}
