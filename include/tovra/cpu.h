#pragma once
// CPU hotplug notifications. A callback gets the action and the CPU number
// as (void *)(long)cpu.
#include <tovra/notifier.h>

#define CPU_ONLINE          0x0002
#define CPU_UP_PREPARE      0x0003
#define CPU_UP_CANCELED     0x0004
#define CPU_DOWN_PREPARE    0x0005
#define CPU_DOWN_FAILED     0x0006
#define CPU_DEAD            0x0007
#define CPU_DYING           0x0008
// Added to the action while tasks are frozen for suspend or resume.
#define CPU_TASKS_FROZEN    0x0010
#define CPU_ONLINE_FROZEN       (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN   (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN  (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_DOWN_PREPARE_FROZEN (CPU_DOWN_PREPARE | CPU_TASKS_FROZEN)
#define CPU_DOWN_FAILED_FROZEN  (CPU_DOWN_FAILED | CPU_TASKS_FROZEN)
#define CPU_DEAD_FROZEN         (CPU_DEAD | CPU_TASKS_FROZEN)
#define CPU_DYING_FROZEN        (CPU_DYING | CPU_TASKS_FROZEN)

extern "C" {
// May sleep. 0 or a negative errno.
int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
}
