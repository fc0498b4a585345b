/*
 * Sets the compile-time CPU count, 32; the second name follows the first.
 */
#pragma once
#define NR_CPUS 32
#define CONFIG_NR_CPUS NR_CPUS
