#pragma once
// Shared between the hibernation files of kernel/power/.
#include <tovra/hibernate.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>

// Outstanding page I/O of the image, waited for as a whole.
struct hib_bio_batch {
    atomic_t count;             // bios in flight, plus one while not waited for
    struct completion done;
    int error;
};

extern "C" {
void hib_init_batch(struct hib_bio_batch *hb);
// Writes a page of its own (from __get_free_page) and frees it when done.
int hib_bio_write_copy(pgoff_t page_off, void *page_addr, struct hib_bio_batch *chain);
// The LZO library's own need for compression work memory.
size_t hib_lzo_wrkmem_size(void);
// The most pages the reader keeps in flight (tests make it small).
extern unsigned int hib_read_ring_max;
// The default of /sys/power/image_size for a machine of ram_pages pages.
unsigned long hib_default_image_size(unsigned long ram_pages);
// The registered platform operations, or NULL (hibernation_set_ops sets them).
const struct platform_hibernation_ops *hibernation_platform_ops(void);
}

#include <tovra/pause_point.h>
namespace freezer_detail {
// Tests only: the thaw of every task, once the freezing modes ended and
// before any task is thawed.
extern pause_point_of<> freezing_ended_pause;
}
