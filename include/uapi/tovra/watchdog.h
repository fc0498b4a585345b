/*
 * Defines the record a watchdog driver describes itself with, the request numbers that reach it,
 * and the capability and option bits.
 */
#pragma once
// The watchdog device file's ioctls and their capability record.


struct watchdog_info {
    unsigned int options;             // WATCHDOG_* capability bits
    unsigned int firmware_version;
    unsigned char identity[32];
};
static_assert(sizeof(struct watchdog_info) == 40);

// The 0x28 in the upper half is 40, the size of watchdog_info, so resizing the record would change
// this number.
#define WATCHDOG_GET_SUPPORT     0x80285700u
#define WATCHDOG_GET_STATUS      0x80045701u
#define WATCHDOG_GET_BOOT_STATUS 0x80045702u
#define WATCHDOG_SET_OPTIONS     0x80045704u
#define WATCHDOG_KEEP_ALIVE      0x80045705u
#define WATCHDOG_SET_TIMEOUT     0xC0045706u
#define WATCHDOG_GET_TIMEOUT     0x80045707u
#define WATCHDOG_GET_TIME_LEFT   0x8004570Au

#define WATCHDOG_CAN_SET_TIMEOUT 0x0080
#define WATCHDOG_MAGIC_CLOSE     0x0100
#define WATCHDOG_KEEPALIVE_PING  0x8000

#define WATCHDOG_OPT_DISABLE     0x0001
#define WATCHDOG_OPT_ENABLE      0x0002
