#pragma once
// Whether two block segments may become one in a Xen guest, where frames
// next to each other in guest memory need not be so in machine memory.
struct bio_vec;

extern "C" {
// The second starts where the first ends, in guest memory, and on the same
// machine frame or the next one.
bool xen_biovec_phys_mergeable(const struct bio_vec *vec1, const struct bio_vec *vec2);
}
