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
    "block_buffer": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                     f("size_t", "size", 28, 4, 0)],
    "block_rq_with_error": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                            f("unsigned int", "nr_sector", 28, 4, 0),
                            f("int", "errors", 32, 4, 1), f("char[8]", "rwbs", 36, 8, 1),
                            f(S, "cmd", 44, 4, 1)],
    "block_rq": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                 f("unsigned int", "nr_sector", 28, 4, 0), f("unsigned int", "bytes", 32, 4, 0),
                 f("char[8]", "rwbs", 36, 8, 1), comm("comm", 44), f(S, "cmd", 60, 4, 1)],
    "block_bio": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                  f("unsigned int", "nr_sector", 28, 4, 0), f("char[8]", "rwbs", 32, 8, 1),
                  comm("comm", 40)],
    "block_bio_complete": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                           f("unsigned", "nr_sector", 28, 4, 0), f("int", "error", 32, 4, 1),
                           f("char[8]", "rwbs", 36, 8, 1)],
    "block_plug": [comm("comm", 16)],
    "block_unplug": [f("int", "nr_rq", 16, 4, 1), comm("comm", 20)],
    "block_split": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                    f("sector_t", "new_sector", 28, 8, 0), f("char[8]", "rwbs", 36, 8, 1),
                    comm("comm", 44)],
    "block_bio_remap": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                        f("unsigned int", "nr_sector", 28, 4, 0), f("dev_t", "old_dev", 32, 4, 0),
                        f("sector_t", "old_sector", 36, 8, 0), f("char[8]", "rwbs", 44, 8, 1)],
    "block_rq_remap": [f("dev_t", "dev", 16, 4, 0), f("sector_t", "sector", 20, 8, 0),
                       f("unsigned int", "nr_sector", 28, 4, 0), f("dev_t", "old_dev", 32, 4, 0),
                       f("sector_t", "old_sector", 36, 8, 0),
                       f("unsigned int", "nr_bios", 44, 4, 0), f("char[8]", "rwbs", 48, 8, 1)],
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
    ("block", "block_touch_buffer", "block_buffer"),
    ("block", "block_dirty_buffer", "block_buffer"),
    ("block", "block_rq_abort", "block_rq_with_error"),
    ("block", "block_rq_requeue", "block_rq_with_error"),
    ("block", "block_rq_complete", "block_rq_with_error"),
    ("block", "block_rq_insert", "block_rq"),
    ("block", "block_rq_issue", "block_rq"),
    ("block", "block_bio_bounce", "block_bio"),
    ("block", "block_bio_complete", "block_bio_complete"),
    ("block", "block_bio_backmerge", "block_bio"),
    ("block", "block_bio_frontmerge", "block_bio"),
    ("block", "block_bio_queue", "block_bio"),
    ("block", "block_getrq", "block_bio"),
    ("block", "block_sleeprq", "block_bio"),
    ("block", "block_plug", "block_plug"),
    ("block", "block_unplug", "block_unplug"),
    ("block", "block_split", "block_split"),
    ("block", "block_bio_remap", "block_bio_remap"),
    ("block", "block_rq_remap", "block_rq_remap"),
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
