#pragma once
// Helpers shared by the protection, remapping, locking and pinning code.
#include <tovra/mm.h>
#include <x86/pgtable.h>

namespace mops {

// A moved entry counts as changed for the soft-dirty tracker, in the form
// its kind carries the mark.
static inline pte_t move_soft_dirty_pte(pte_t pte)
{
    if (pte_present(pte))
        return pte_set_flags(pte, _PAGE_SOFT_DIRTY);
    return pte_set_flags(pte, _PAGE_SWP_SOFT_DIRTY);
}

} // namespace mops
