#pragma once
// ACPI events for user space: generic netlink family "acpi_event", one
// multicast group "acpi_mc_group"; each message is command
// ACPI_GENL_CMD_EVENT with one attribute ACPI_GENL_ATTR_EVENT holding a
// struct acpi_genl_event (44 bytes, host byte order).
#include <tovra/types.h>

#define ACPI_GENL_FAMILY_NAME "acpi_event"
#define ACPI_GENL_VERSION 0x01
#define ACPI_GENL_MCAST_GROUP_NAME "acpi_mc_group"

enum {
    ACPI_GENL_ATTR_UNSPEC,
    ACPI_GENL_ATTR_EVENT,
    __ACPI_GENL_ATTR_MAX,
};
#define ACPI_GENL_ATTR_MAX (__ACPI_GENL_ATTR_MAX - 1)

enum {
    ACPI_GENL_CMD_UNSPEC,
    ACPI_GENL_CMD_EVENT,
    __ACPI_GENL_CMD_MAX,
};
#define ACPI_GENL_CMD_MAX (__ACPI_GENL_CMD_MAX - 1)

struct acpi_genl_event {
    char device_class[20];  // NUL-terminated
    char bus_id[15];        // NUL-terminated
    __u32 type;
    __u32 data;
};
static_assert(sizeof(struct acpi_genl_event) == 44);
static_assert(__builtin_offsetof(struct acpi_genl_event, bus_id) == 20);
static_assert(__builtin_offsetof(struct acpi_genl_event, type) == 36);
static_assert(__builtin_offsetof(struct acpi_genl_event, data) == 40);
static_assert(ACPI_GENL_ATTR_EVENT == 1 && ACPI_GENL_CMD_EVENT == 1);
