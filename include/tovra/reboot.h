#pragma once
// Taking the machine down: restart, halt and power-off, the reboot
// notifiers, Ctrl-Alt-Del and the "reboot=" reset parameters.
#include <tovra/types.h>
#include <uapi/tovra/reboot.h>

struct pid;
struct notifier_block;
struct pt_regs;

// The events of reboot_notifier_list.
#define SYS_DOWN        0x0001  // restart; data: the command or null
#define SYS_RESTART     SYS_DOWN
#define SYS_HALT        0x0002
#define SYS_POWER_OFF   0x0003

enum reboot_mode {
    REBOOT_COLD = 0,
    REBOOT_WARM = 1,
    REBOOT_HARD = 2,
    REBOOT_SOFT = 3,
    REBOOT_GPIO = 4,
};

// The PC's reset methods, by their "reboot=" letters.
enum reboot_type {
    BOOT_TRIPLE = 't',
    BOOT_KBD = 'k',
    BOOT_BIOS = 'b',
    BOOT_ACPI = 'a',
    BOOT_EFI = 'e',
    BOOT_CF9 = 'p',
    BOOT_CF9_COND = 'q',
};

#define POWEROFF_CMD_PATH_LEN 256

extern "C" {
// The process that Ctrl-Alt-Del signals: the first user process's. Read
// it through get_cad_pid and change it through set_cad_pid: a swap drops
// the old reference, which may free the pid under a plain reader.
extern struct pid *cad_pid;
struct pid *get_cad_pid(void);
void set_cad_pid(struct pid *pid);
// 1: Ctrl-Alt-Del restarts; 0: it sends SIGINT to cad_pid.
extern int C_A_D;
extern char poweroff_cmd[POWEROFF_CMD_PATH_LEN];

extern int reboot_mode;
extern int reboot_type;
extern int reboot_cpu;
extern int reboot_force;
// Set until a "reboot=" option chose the method.
extern int reboot_default;

// Set by the platform's power-off provider; null when there is none.
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);

// The orderly paths: process context, they sleep (notifiers, device
// shutdown). They do not return when the hardware obeys.
void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void migrate_to_reboot_cpu(void);

// Restarts at once, without notifiers or device shutdown: safe from any
// context (panic). Does not return when the hardware obeys.
void emergency_restart(void);

// From the keyboard's interrupt.
void ctrl_alt_del(void);
// Runs poweroff_cmd from a work item; with force, powers off when the
// command cannot be started.
int orderly_poweroff(bool force);

// The machine's side.
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_crash_shutdown(struct pt_regs *regs);
void machine_emergency_restart(void);
}
