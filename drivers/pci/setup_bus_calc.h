#pragma once
// The arithmetic of bridge-window sizing, apart from the buses it walks.
#include <tovra/types.h>

namespace pci_sizing {

// Alignments a memory window sums per order: 1 MiB (order 0) to 2 GiB.
constexpr int mem_align_orders = 12;

// I/O: small BARs count four times (each may need its own ISA-alias-free
// quarter), then the large ones, aligned; never below the current size
// (1 counts as none).
resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size,
                                 resource_size_t size1, resource_size_t old_size,
                                 resource_size_t align);
// Memory: the largest of size, minimum and current size, plus size1, aligned.
resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size,
                                  resource_size_t size1, resource_size_t old_size,
                                  resource_size_t align);
// The window's start alignment: may stay below the largest BAR's alignment
// when the smaller BARs fill the gap beneath it.
resource_size_t calculate_mem_align(const resource_size_t *aligns, int max_order);

} // namespace pci_sizing
