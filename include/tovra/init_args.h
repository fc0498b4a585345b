#pragma once
// What start-up collected for the first user program.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
extern "C" {
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern const char *panic_later, *panic_param;
extern char *saved_command_line;
}
