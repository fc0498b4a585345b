#pragma once
// What the process code tells the per-process part of /proc.

struct task_struct;

extern "C" {
// Drops the cached /proc directories of a thread released after exit, in
// every PID namespace that sees it.
void proc_flush_task(struct task_struct *task);
}
