#!/usr/bin/env python3
"""The golden field lines of every trace event's format file, written from
the event tables below (type as the format file shows it, name, offset,
size, signed), into kernel/trace/trace_events_golden.inc for the in-kernel
format test. --check fails when the checked-in file differs from the
tables."""
import sys
from pathlib import Path

COMMON = [
    ("unsigned short", "common_type", 0, 2, 0),
    ("unsigned char", "common_flags", 2, 1, 0),
    ("unsigned char", "common_preempt_count", 3, 1, 0),
    ("int", "common_pid", 4, 4, 1),
    ("unsigned short", "common_migrate_disable", 8, 2, 0),
    ("unsigned short", "common_padding", 10, 2, 0),
]

def comm(name, off):
    return ("char[16]", name, off, 16, 1)

def f(t, n, off, size, s):
    return (t, n, off, size, s)

S = "__data_loc char[]"
PAGE = f("struct page *", "page", 16, 4, 0)

CLASSES = {
    "sched_kthread_stop": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1)],
    "sched_kthread_stop_ret": [f("int", "ret", 16, 4, 1)],
    "sched_wakeup_template": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1),
                              f("int", "prio", 36, 4, 1), f("int", "success", 40, 4, 1),
                              f("int", "target_cpu", 44, 4, 1)],
    "sched_switch": [comm("prev_comm", 16), f("pid_t", "prev_pid", 32, 4, 1),
                     f("int", "prev_prio", 36, 4, 1), f("long", "prev_state", 40, 4, 1),
                     comm("next_comm", 44), f("pid_t", "next_pid", 60, 4, 1),
                     f("int", "next_prio", 64, 4, 1)],
    "sched_migrate_task": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1),
                           f("int", "prio", 36, 4, 1), f("int", "orig_cpu", 40, 4, 1),
                           f("int", "dest_cpu", 44, 4, 1)],
    "sched_process_template": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1),
                               f("int", "prio", 36, 4, 1)],
    "sched_process_fork": [comm("parent_comm", 16), f("pid_t", "parent_pid", 32, 4, 1),
                           comm("child_comm", 36), f("pid_t", "child_pid", 52, 4, 1)],
    "sched_process_exec": [f(S, "filename", 16, 4, 1), f("pid_t", "pid", 20, 4, 1),
                           f("pid_t", "old_pid", 24, 4, 1)],
    "sched_stat_template": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1),
                            f("u64", "delay", 36, 8, 0)],
    "sched_stat_runtime": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1),
                           f("u64", "runtime", 36, 8, 0), f("u64", "vruntime", 44, 8, 0)],
    "sched_pi_setprio": [comm("comm", 16), f("pid_t", "pid", 32, 4, 1),
                         f("int", "oldprio", 36, 4, 1), f("int", "newprio", 40, 4, 1)],
    "sched_move_task_template": [f("pid_t", "pid", 16, 4, 1), f("pid_t", "tgid", 20, 4, 1),
                                 f("pid_t", "ngid", 24, 4, 1), f("int", "src_cpu", 28, 4, 1),
                                 f("int", "src_nid", 32, 4, 1), f("int", "dst_cpu", 36, 4, 1),
                                 f("int", "dst_nid", 40, 4, 1)],
    "sched_swap_numa": [f("pid_t", "src_pid", 16, 4, 1), f("pid_t", "src_tgid", 20, 4, 1),
                        f("pid_t", "src_ngid", 24, 4, 1), f("int", "src_cpu", 28, 4, 1),
                        f("int", "src_nid", 32, 4, 1), f("pid_t", "dst_pid", 36, 4, 1),
                        f("pid_t", "dst_tgid", 40, 4, 1), f("pid_t", "dst_ngid", 44, 4, 1),
                        f("int", "dst_cpu", 48, 4, 1), f("int", "dst_nid", 52, 4, 1)],
    "module_load": [f("unsigned int", "taints", 16, 4, 0), f(S, "name", 20, 4, 1)],
    "module_free": [f(S, "name", 16, 4, 1)],
    "module_refcnt": [f("unsigned long", "ip", 16, 4, 0), f("int", "refcnt", 20, 4, 1),
                      f(S, "name", 24, 4, 1)],
    "module_request": [f("unsigned long", "ip", 16, 4, 0), f("bool", "wait", 20, 1, 0),
                       f(S, "name", 24, 4, 1)],
    "console": [f(S, "msg", 16, 4, 1)],
    "rcu_utilization": [f("const char *", "s", 16, 4, 0)],
    "task_newtask": [f("pid_t", "pid", 16, 4, 1), comm("comm", 20),
                     f("unsigned long", "clone_flags", 36, 4, 0),
                     f("short", "oom_score_adj", 40, 2, 1)],
    "task_rename": [f("pid_t", "pid", 16, 4, 1), comm("oldcomm", 20), comm("newcomm", 36),
                    f("short", "oom_score_adj", 52, 2, 1)],
    "signal_generate": [f("int", "sig", 16, 4, 1), f("int", "errno", 20, 4, 1),
                        f("int", "code", 24, 4, 1), comm("comm", 28), f("pid_t", "pid", 44, 4, 1),
                        f("int", "group", 48, 4, 1), f("int", "result", 52, 4, 1)],
    "signal_deliver": [f("int", "sig", 16, 4, 1), f("int", "errno", 20, 4, 1),
                       f("int", "code", 24, 4, 1), f("unsigned long", "sa_handler", 28, 4, 0),
                       f("unsigned long", "sa_flags", 32, 4, 0)],
    "sys_enter": [f("long", "id", 16, 4, 1), f("unsigned long[6]", "args", 20, 24, 0)],
    "sys_exit": [f("long", "id", 16, 4, 1), f("long", "ret", 20, 4, 1)],
    "workqueue_queue_work": [f("void *", "work", 16, 4, 0), f("void *", "function", 20, 4, 0),
                             f("void *", "workqueue", 24, 4, 0),
                             f("unsigned int", "req_cpu", 28, 4, 0),
                             f("unsigned int", "cpu", 32, 4, 0)],
    "workqueue_work": [f("void *", "work", 16, 4, 0)],
    "workqueue_execute_start": [f("void *", "work", 16, 4, 0), f("void *", "function", 20, 4, 0)],
    "timer_class": [f("void *", "timer", 16, 4, 0)],
    "timer_start": [f("void *", "timer", 16, 4, 0), f("void *", "function", 20, 4, 0),
                    f("unsigned long", "expires", 24, 4, 0), f("unsigned long", "now", 28, 4, 0)],
    "timer_expire_entry": [f("void *", "timer", 16, 4, 0), f("unsigned long", "now", 20, 4, 0),
                           f("void *", "function", 24, 4, 0)],
    "hrtimer_init": [f("void *", "hrtimer", 16, 4, 0), f("clockid_t", "clockid", 20, 4, 1),
                     f("enum hrtimer_mode", "mode", 24, 4, 0)],
    "hrtimer_start": [f("void *", "hrtimer", 16, 4, 0), f("void *", "function", 20, 4, 0),
                      f("s64", "expires", 24, 8, 1), f("s64", "softexpires", 32, 8, 1)],
    "hrtimer_expire_entry": [f("void *", "hrtimer", 16, 4, 0), f("s64", "now", 20, 8, 1),
                             f("void *", "function", 28, 4, 0)],
    "hrtimer_class": [f("void *", "hrtimer", 16, 4, 0)],
    "itimer_state": [f("int", "which", 16, 4, 1), f("cputime_t", "expires", 20, 4, 0),
                     f("long", "value_sec", 24, 4, 1), f("long", "value_usec", 28, 4, 1),
                     f("long", "interval_sec", 32, 4, 1), f("long", "interval_usec", 36, 4, 1)],
    "itimer_expire": [f("int", "which", 16, 4, 1), f("pid_t", "pid", 20, 4, 1),
                      f("cputime_t", "now", 24, 4, 0)],
    "tick_stop": [f("int", "success", 16, 4, 1), f(S, "msg", 20, 4, 1)],
    "irq_handler_entry": [f("int", "irq", 16, 4, 1), f(S, "name", 20, 4, 1)],
    "irq_handler_exit": [f("int", "irq", 16, 4, 1), f("int", "ret", 20, 4, 1)],
    "softirq": [f("unsigned int", "vec", 16, 4, 0)],
    "x86_irq_vector": [f("int", "vector", 16, 4, 1)],
    "x86_exceptions": [f("unsigned long", "address", 16, 4, 0), f("unsigned long", "ip", 20, 4, 0),
                       f("unsigned long", "error_code", 24, 4, 0)],
    "mce_record": [f("u64", "mcgcap", 16, 8, 0), f("u64", "mcgstatus", 24, 8, 0),
                   f("u64", "status", 32, 8, 0), f("u64", "addr", 40, 8, 0),
                   f("u64", "misc", 48, 8, 0), f("u64", "ip", 56, 8, 0),
                   f("u64", "tsc", 64, 8, 0), f("u64", "walltime", 72, 8, 0),
                   f("u32", "cpu", 80, 4, 0), f("u32", "cpuid", 84, 4, 0),
                   f("u32", "apicid", 88, 4, 0), f("u32", "socketid", 92, 4, 0),
                   f("u8", "cs", 96, 1, 0), f("u8", "bank", 97, 1, 0),
                   f("u8", "cpuvendor", 98, 1, 0)],
    "kmem_alloc": [f("unsigned long", "call_site", 16, 4, 0), f("const void *", "ptr", 20, 4, 0),
                   f("size_t", "bytes_req", 24, 4, 0), f("size_t", "bytes_alloc", 28, 4, 0),
                   f("gfp_t", "gfp_flags", 32, 4, 0)],
    "kmem_alloc_node": [f("unsigned long", "call_site", 16, 4, 0),
                        f("const void *", "ptr", 20, 4, 0), f("size_t", "bytes_req", 24, 4, 0),
                        f("size_t", "bytes_alloc", 28, 4, 0), f("gfp_t", "gfp_flags", 32, 4, 0),
                        f("int", "node", 36, 4, 1)],
    "kmem_free": [f("unsigned long", "call_site", 16, 4, 0), f("const void *", "ptr", 20, 4, 0)],
    "mm_page_free": [PAGE, f("unsigned int", "order", 20, 4, 0)],
    "mm_page_free_batched": [PAGE, f("int", "cold", 20, 4, 1)],
    "mm_page_alloc": [PAGE, f("unsigned int", "order", 20, 4, 0), f("gfp_t", "gfp_flags", 24, 4, 0),
                      f("int", "migratetype", 28, 4, 1)],
    "mm_page": [PAGE, f("unsigned int", "order", 20, 4, 0), f("int", "migratetype", 24, 4, 1)],
    "mm_page_alloc_extfrag": [PAGE, f("int", "alloc_order", 20, 4, 1),
                              f("int", "fallback_order", 24, 4, 1),
                              f("int", "alloc_migratetype", 28, 4, 1),
                              f("int", "fallback_migratetype", 32, 4, 1),
                              f("int", "change_ownership", 36, 4, 1)],
    "kfree_skb": [f("void *", "skbaddr", 16, 4, 0), f("void *", "location", 20, 4, 0),
                  f("unsigned short", "protocol", 24, 2, 0)],
    "consume_skb": [f("void *", "skbaddr", 16, 4, 0)],
    "skb_copy_datagram_iovec": [f("const void *", "skbaddr", 16, 4, 0), f("int", "len", 20, 4, 1)],
    "sock_rcvqueue_full": [f("int", "rmem_alloc", 16, 4, 1), f("unsigned int", "truesize", 20, 4, 0),
                           f("int", "sk_rcvbuf", 24, 4, 1)],
}

# (system, event, class)
EVENTS = [
    ("sched", "sched_kthread_stop", "sched_kthread_stop"),
    ("sched", "sched_kthread_stop_ret", "sched_kthread_stop_ret"),
    ("sched", "sched_wakeup", "sched_wakeup_template"),
    ("sched", "sched_wakeup_new", "sched_wakeup_template"),
    ("sched", "sched_switch", "sched_switch"),
    ("sched", "sched_migrate_task", "sched_migrate_task"),
    ("sched", "sched_process_free", "sched_process_template"),
    ("sched", "sched_process_exit", "sched_process_template"),
    ("sched", "sched_wait_task", "sched_process_template"),
    ("sched", "sched_process_wait", "sched_process_template"),
    ("sched", "sched_process_fork", "sched_process_fork"),
    ("sched", "sched_process_exec", "sched_process_exec"),
    ("sched", "sched_stat_wait", "sched_stat_template"),
    ("sched", "sched_stat_sleep", "sched_stat_template"),
    ("sched", "sched_stat_iowait", "sched_stat_template"),
    ("sched", "sched_stat_blocked", "sched_stat_template"),
    ("sched", "sched_stat_runtime", "sched_stat_runtime"),
    ("sched", "sched_pi_setprio", "sched_pi_setprio"),
    ("sched", "sched_process_hang", "sched_kthread_stop"),
    ("sched", "sched_move_numa", "sched_move_task_template"),
    ("sched", "sched_stick_numa", "sched_move_task_template"),
    ("sched", "sched_swap_numa", "sched_swap_numa"),
    ("module", "module_load", "module_load"),
    ("module", "module_free", "module_free"),
    ("module", "module_get", "module_refcnt"),
    ("module", "module_put", "module_refcnt"),
    ("module", "module_request", "module_request"),
    ("printk", "console", "console"),
    ("rcu", "rcu_utilization", "rcu_utilization"),
    ("task", "task_newtask", "task_newtask"),
    ("task", "task_rename", "task_rename"),
    ("signal", "signal_generate", "signal_generate"),
    ("signal", "signal_deliver", "signal_deliver"),
    ("raw_syscalls", "sys_enter", "sys_enter"),
    ("raw_syscalls", "sys_exit", "sys_exit"),
    ("workqueue", "workqueue_queue_work", "workqueue_queue_work"),
    ("workqueue", "workqueue_activate_work", "workqueue_work"),
    ("workqueue", "workqueue_execute_start", "workqueue_execute_start"),
    ("workqueue", "workqueue_execute_end", "workqueue_work"),
    ("timer", "timer_init", "timer_class"),
    ("timer", "timer_expire_exit", "timer_class"),
    ("timer", "timer_cancel", "timer_class"),
    ("timer", "timer_start", "timer_start"),
    ("timer", "timer_expire_entry", "timer_expire_entry"),
    ("timer", "hrtimer_init", "hrtimer_init"),
    ("timer", "hrtimer_start", "hrtimer_start"),
    ("timer", "hrtimer_expire_entry", "hrtimer_expire_entry"),
    ("timer", "hrtimer_expire_exit", "hrtimer_class"),
    ("timer", "hrtimer_cancel", "hrtimer_class"),
    ("timer", "itimer_state", "itimer_state"),
    ("timer", "itimer_expire", "itimer_expire"),
    ("timer", "tick_stop", "tick_stop"),
    ("irq", "irq_handler_entry", "irq_handler_entry"),
    ("irq", "irq_handler_exit", "irq_handler_exit"),
    ("irq", "softirq_entry", "softirq"),
    ("irq", "softirq_exit", "softirq"),
    ("irq", "softirq_raise", "softirq"),
    ("irq_vectors", "local_timer_entry", "x86_irq_vector"),
    ("irq_vectors", "local_timer_exit", "x86_irq_vector"),
    ("irq_vectors", "reschedule_entry", "x86_irq_vector"),
    ("irq_vectors", "reschedule_exit", "x86_irq_vector"),
    ("irq_vectors", "spurious_apic_entry", "x86_irq_vector"),
    ("irq_vectors", "spurious_apic_exit", "x86_irq_vector"),
    ("irq_vectors", "error_apic_entry", "x86_irq_vector"),
    ("irq_vectors", "error_apic_exit", "x86_irq_vector"),
    ("irq_vectors", "x86_platform_ipi_entry", "x86_irq_vector"),
    ("irq_vectors", "x86_platform_ipi_exit", "x86_irq_vector"),
    ("irq_vectors", "irq_work_entry", "x86_irq_vector"),
    ("irq_vectors", "irq_work_exit", "x86_irq_vector"),
    ("irq_vectors", "call_function_entry", "x86_irq_vector"),
    ("irq_vectors", "call_function_exit", "x86_irq_vector"),
    ("irq_vectors", "call_function_single_entry", "x86_irq_vector"),
    ("irq_vectors", "call_function_single_exit", "x86_irq_vector"),
    ("irq_vectors", "threshold_apic_entry", "x86_irq_vector"),
    ("irq_vectors", "threshold_apic_exit", "x86_irq_vector"),
    ("irq_vectors", "thermal_apic_entry", "x86_irq_vector"),
    ("irq_vectors", "thermal_apic_exit", "x86_irq_vector"),
    ("exceptions", "page_fault_user", "x86_exceptions"),
    ("exceptions", "page_fault_kernel", "x86_exceptions"),
    ("mce", "mce_record", "mce_record"),
    ("kmem", "kmalloc", "kmem_alloc"),
    ("kmem", "kmem_cache_alloc", "kmem_alloc"),
    ("kmem", "kmalloc_node", "kmem_alloc_node"),
    ("kmem", "kmem_cache_alloc_node", "kmem_alloc_node"),
    ("kmem", "kfree", "kmem_free"),
    ("kmem", "kmem_cache_free", "kmem_free"),
    ("kmem", "mm_page_free", "mm_page_free"),
    ("kmem", "mm_page_free_batched", "mm_page_free_batched"),
    ("kmem", "mm_page_alloc", "mm_page_alloc"),
    ("kmem", "mm_page_alloc_zone_locked", "mm_page"),
    ("kmem", "mm_page_pcpu_drain", "mm_page"),
    ("kmem", "mm_page_alloc_extfrag", "mm_page_alloc_extfrag"),
    ("skb", "kfree_skb", "kfree_skb"),
    ("skb", "consume_skb", "consume_skb"),
    ("skb", "skb_copy_datagram_iovec", "skb_copy_datagram_iovec"),
    ("sock", "sock_rcvqueue_full", "sock_rcvqueue_full"),
]

def line(t, n, off, size, signed):
    # A bracket part of the type follows the name, except in a locator's type.
    if "[" in t and not t.startswith("__data_loc"):
        i = t.index("[")
        decl = "%s %s%s" % (t[:i], n, t[i:])
    else:
        decl = "%s %s" % (t, n)
    return "\\tfield:%s;\\toffset:%u;\\tsize:%u;\\tsigned:%d;\\n" % (decl, off, size, signed)

def render():
    out = ["// Generated by tools/trace_event_golden.py from its event tables: do not edit.",
           "// { system, event, the field lines of the format file (common, blank, own) }"]
    for system, event, cls in EVENTS:
        out.append('{ "%s", "%s",' % (system, event))
        for fl in COMMON:
            out.append('  "%s"' % line(*fl))
        out.append('  "\\n"')
        for fl in CLASSES[cls]:
            out.append('  "%s"' % line(*fl))
        out.append("},")
    return "\n".join(out) + "\n"

def main():
    dest = Path(__file__).resolve().parent.parent / "kernel/trace/trace_events_golden.inc"
    text = render()
    if sys.argv[1:] == ["--check"]:
        if dest.read_text() != text:
            print("trace_events_golden.inc differs from tools/trace_event_golden.py", file=sys.stderr)
            return 1
        return 0
    dest.write_text(text)
    return 0

if __name__ == "__main__":
    sys.exit(main())
