#pragma once
// The firmware's machine identity (SMBIOS structure table): identity
// strings, on-board devices, memory devices and the quirk-table matcher.
#include <tovra/types.h>
#include <tovra/list.h>

#ifndef __ASSEMBLER__
extern "C" {

enum dmi_field {
    DMI_NONE,
    DMI_BIOS_VENDOR,
    DMI_BIOS_VERSION,
    DMI_BIOS_DATE,
    DMI_SYS_VENDOR,
    DMI_PRODUCT_NAME,
    DMI_PRODUCT_VERSION,
    DMI_PRODUCT_SERIAL,
    DMI_PRODUCT_UUID,
    DMI_BOARD_VENDOR,
    DMI_BOARD_NAME,
    DMI_BOARD_VERSION,
    DMI_BOARD_SERIAL,
    DMI_BOARD_ASSET_TAG,
    DMI_CHASSIS_VENDOR,
    DMI_CHASSIS_TYPE,
    DMI_CHASSIS_VERSION,
    DMI_CHASSIS_SERIAL,
    DMI_CHASSIS_ASSET_TAG,
    DMI_STRING_MAX,
};

enum dmi_device_type {
    DMI_DEV_TYPE_ANY = 0,
    DMI_DEV_TYPE_OTHER,
    DMI_DEV_TYPE_UNKNOWN,
    DMI_DEV_TYPE_VIDEO,
    DMI_DEV_TYPE_SCSI,
    DMI_DEV_TYPE_ETHERNET,
    DMI_DEV_TYPE_TOKENRING,
    DMI_DEV_TYPE_SOUND,
    DMI_DEV_TYPE_PATA,
    DMI_DEV_TYPE_SATA,
    DMI_DEV_TYPE_SAS,
    DMI_DEV_TYPE_IPMI = -1,
    DMI_DEV_TYPE_OEM_STRING = -2,
    DMI_DEV_TYPE_DEV_ONBOARD = -3,
};

// The SMBIOS structure type codes.
enum dmi_entry_type {
    DMI_ENTRY_BIOS = 0,
    DMI_ENTRY_SYSTEM,
    DMI_ENTRY_BASEBOARD,
    DMI_ENTRY_CHASSIS,
    DMI_ENTRY_PROCESSOR,
    DMI_ENTRY_MEM_CONTROLLER,
    DMI_ENTRY_MEM_MODULE,
    DMI_ENTRY_CACHE,
    DMI_ENTRY_PORT_CONNECTOR,
    DMI_ENTRY_SYSTEM_SLOT,
    DMI_ENTRY_ONBOARD_DEVICE,
    DMI_ENTRY_OEMSTRINGS,
    DMI_ENTRY_SYSCONF,
    DMI_ENTRY_BIOS_LANG,
    DMI_ENTRY_GROUP_ASSOC,
    DMI_ENTRY_SYSTEM_EVENT_LOG,
    DMI_ENTRY_PHYS_MEM_ARRAY,
    DMI_ENTRY_MEM_DEVICE,
    DMI_ENTRY_32_MEM_ERROR,
    DMI_ENTRY_MEM_ARRAY_MAPPED_ADDR,
    DMI_ENTRY_MEM_DEV_MAPPED_ADDR,
    DMI_ENTRY_BUILTIN_POINTING_DEV,
    DMI_ENTRY_PORTABLE_BATTERY,
    DMI_ENTRY_SYSTEM_RESET,
    DMI_ENTRY_HW_SECURITY,
    DMI_ENTRY_SYSTEM_POWER_CONTROLS,
    DMI_ENTRY_VOLTAGE_PROBE,
    DMI_ENTRY_COOLING_DEV,
    DMI_ENTRY_TEMP_PROBE,
    DMI_ENTRY_ELECTRICAL_CURRENT_PROBE,
    DMI_ENTRY_OOB_REMOTE_ACCESS,
    DMI_ENTRY_BIS_ENTRY,
    DMI_ENTRY_SYSTEM_BOOT,
    DMI_ENTRY_MEM_64BIT_ERROR,
    DMI_ENTRY_MGMT_DEV,
    DMI_ENTRY_MGMT_DEV_COMPONENT,
    DMI_ENTRY_MGMT_DEV_THRES,
    DMI_ENTRY_MEM_CHANNEL,
    DMI_ENTRY_IPMI_DEV,
    DMI_ENTRY_SYS_POWER_SUPPLY,
    DMI_ENTRY_ADDITIONAL,
    DMI_ENTRY_ONBOARD_DEV_EXT,
    DMI_ENTRY_MGMT_CONTROLLER_HOST,
    DMI_ENTRY_INACTIVE = 126,
    DMI_ENTRY_END_OF_TABLE = 127,
};
static_assert(DMI_ENTRY_IPMI_DEV == 38 && DMI_ENTRY_ONBOARD_DEV_EXT == 41 &&
              DMI_ENTRY_MGMT_CONTROLLER_HOST == 42);

// The firmware's structure header.
struct dmi_header {
    u8 type;
    u8 length;      // formatted area, this header included
    u16 handle;
} __attribute__((packed));
static_assert(sizeof(struct dmi_header) == 4);

struct dmi_device {
    struct list_head list;      // in dmi_devices
    int type;                   // an enum dmi_device_type
    const char *name;
    void *device_data;
};

struct dmi_dev_onboard {
    struct dmi_device dev;
    int instance;
    int segment;
    int bus;
    int devfn;
};

struct dmi_memdev_info {
    const char *device;
    const char *bank;
    u16 handle;
};

struct dmi_strmatch {
    unsigned char slot : 7;     // an enum dmi_field
    unsigned char exact_match : 1;
    char substr[79];
};

// A quirk-table entry; a table ends at an entry whose first slot is DMI_NONE.
struct dmi_system_id {
    int (*callback)(const struct dmi_system_id *);
    const char *ident;
    struct dmi_strmatch matches[4];
    void *driver_data;
};

#define DMI_MATCH(a, b)       { .slot = (a), .exact_match = 0, .substr = b }
#define DMI_EXACT_MATCH(a, b) { .slot = (a), .exact_match = 1, .substr = b }

extern const char *dmi_ident[DMI_STRING_MAX];
extern struct list_head dmi_devices;
extern u32 dmi_base;
extern u16 dmi_len;
extern u16 dmi_num;
extern u16 dmi_ver;
extern int dmi_available;
extern int dmi_initialized;
extern char dmi_ids_string[128];
extern const char dmi_empty_string[];
extern struct dmi_memdev_info *dmi_memdev;
extern int dmi_memdev_nr;

void dmi_scan_machine(void);
void dmi_memdev_walk(void);
void dmi_set_dump_stack_arch_desc(void);

int dmi_check_system(const struct dmi_system_id *list);
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
const char *dmi_get_system_info(int field);
bool dmi_match(enum dmi_field f, const char *str);
bool dmi_name_in_vendors(const char *str);
bool dmi_name_in_serial(const char *str);
const struct dmi_device *dmi_find_device(int type, const char *name,
                                         const struct dmi_device *from);
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
void dmi_memdev_name(u16 handle, const char **bank, const char **device);
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data);

} // extern "C"
#endif
