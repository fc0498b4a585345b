// The system-wide memory summary, for out-of-memory and sysrq reports.
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" void show_mem(unsigned int filter)
{
    unsigned long total = 0, reserved = 0, highmem = 0;
    pg_data_t *pgdat;

    printk("Mem-Info:\n");
    show_free_areas(filter);

    for_each_online_pgdat(pgdat) {
        for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
            const struct zone *zone = &pgdat->node_zones[zoneid];
            if (!populated_zone(zone))
                continue;
            total += zone->present_pages;
            reserved += zone->present_pages - zone->managed_pages;
            // The movable zone counts when it takes its pages from high memory.
            if (is_highmem_idx((enum zone_type)zoneid))
                highmem += zone->present_pages;
        }
    }

    printk("%lu pages RAM\n", total);
    printk("%lu pages HighMem/MovableOnly\n", highmem);
    printk("%lu pages reserved\n", reserved);
    printk("%lu pages hwpoisoned\n", (unsigned long)atomic_long_read(&num_poisoned_pages));
}
EXPORT_SYMBOL(show_mem);
