#pragma once
// What the AGP core, its generic operations and the device file share
// beyond the exported interface.
#include <tovra/agp_backend.h>
#include <tovra/mutex.h>
#include <tovra/types.h>

// The AGP memory limit for a given amount of RAM, in pages.
int agp_memory_limit_pages(unsigned long ram_pages);

// The lowest free key of the bridge, taken; -1 when all are in use.
int agp_get_key(struct agp_bridge_data *bridge);

// Aperture-size rows of every type begin with size and num_entries; these
// reach the rest by the driver's row type.
const void *agp_size_row(const struct agp_bridge_driver *drv, int index);
int agp_row_entries(const struct agp_bridge_driver *drv, const void *row);
int agp_row_order(const struct agp_bridge_driver *drv, const void *row);

struct agp_file_private {
    struct agp_file_private *next;
    struct agp_file_private *prev;
    pid_t my_pid;
    unsigned long access_flags;
};

#define AGP_FF_ALLOW_CLIENT     0
#define AGP_FF_ALLOW_CONTROLLER 1
#define AGP_FF_IS_CLIENT        2
#define AGP_FF_IS_CONTROLLER    3
#define AGP_FF_IS_VALID         4

struct agp_segment_priv {
    long pg_start;
    size_t pg_count;
    u64 prot;
};

struct agp_client {
    struct agp_client *next;
    struct agp_client *prev;
    pid_t pid;
    int num_segments;
    struct agp_segment_priv **segments;
};

struct agp_controller {
    struct agp_controller *next;
    struct agp_controller *prev;
    pid_t pid;
    int num_clients;
    struct agp_memory *pool;
    struct agp_client *clients;
};

struct agp_front_data {
    struct mutex agp_mutex;
    struct agp_controller *current_controller;
    struct agp_controller *controllers;
    struct agp_file_private *file_priv_list;
    bool used_by_controller;
    bool backend_acquired;
};

extern struct agp_front_data agp_fe;
extern const struct file_operations agp_fops;
