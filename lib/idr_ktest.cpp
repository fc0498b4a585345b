// Bitmaps, CPU masks and ID allocators in the booted image: the locked bit
// instructions, the text forms and the allocators with the real slab.
#include <tovra/ktest.h>
#include <tovra/bitmap.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/idr.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

// Checks bit operations, bitmap text conversion and the ID allocators against results worked out
// by hand. Each test builds its own local objects, so none depends on what another left behind.
// Within a test the steps build on each other, so reordering them changes the expected values.
KTEST(bits, atomic_bit_operations)
{
    unsigned long m[3] = {};
    set_bit(65, m);
    // Words are 32 bits here: 65 = 2 * 32 + 1, so bit 1 of m[2].
    KEXPECT_EQ(m[2], 2UL);
    KEXPECT(test_and_set_bit(33, m) == 0);
    KEXPECT(test_and_set_bit(33, m) != 0);
    KEXPECT(test_and_clear_bit(33, m) != 0);
    KEXPECT(test_and_change_bit(0, m) == 0);
    KEXPECT_EQ(m[0], 1UL);
    clear_bit(65, m);
    change_bit(0, m);
    KEXPECT_EQ(m[0] | m[1] | m[2], 0UL);
    KEXPECT_EQ(hweight32(0xf0f0f0f1), 17u);
}

KTEST(bits, text_forms_round_trip)
{
    DECLARE_BITMAP(map, 40);
    char buf[32];
    KASSERT(bitmap_parselist("0-3,8,35", map, 40) == 0);
    KEXPECT_EQ(bitmap_scnlistprintf(buf, sizeof(buf), map, 40), 8);
    KEXPECT(!strcmp(buf, "0-3,8,35"), "%s", buf);
    bitmap_scnprintf(buf, sizeof(buf), map, 40);
    // Bit 35 is bit 3 of the upper word, which has only 8 valid bits and so prints two digits.
    KEXPECT(!strcmp(buf, "08,0000010f"), "%s", buf);
    KEXPECT_EQ(bitmap_parse("1,00000000", 10, map, 32), -EOVERFLOW);
    KEXPECT_EQ(bitmap_parselist("40", map, 32), -ERANGE);
    KEXPECT(cpumask_test_cpu(0, cpu_possible_mask) || nr_cpu_ids == NR_CPUS);
}

KTEST(bits, idr_and_ida)
{
    struct idr idr;
    struct ida ida;
    int marker;
    idr_init(&idr);
    KEXPECT_EQ(idr_alloc(&idr, &marker, 0, 0, GFP_KERNEL), 0);
    KEXPECT_EQ(idr_alloc(&idr, &marker, 1 << 20, 0, GFP_KERNEL), 1 << 20);
    KEXPECT(idr_find(&idr, 1 << 20) == &marker);
    // The plain allocation at 1 << 20 left the cyclic cursor alone, so the search starts at 0,
    // which is taken.
    KEXPECT_EQ(idr_alloc_cyclic(&idr, &marker, 0, 0, GFP_KERNEL), 1);
    idr_remove(&idr, 1 << 20);
    KEXPECT(idr_find(&idr, 1 << 20) == nullptr);
    idr_destroy(&idr);
    KEXPECT_EQ(idr.layers, 0);

    ida_init(&ida);
    KEXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
    KEXPECT_EQ(ida_simple_get(&ida, 992, 0, GFP_KERNEL), 992);
    ida_simple_remove(&ida, 0);
    // The end is exclusive: 0 is the only candidate, free again after the removal.
    KEXPECT_EQ(ida_simple_get(&ida, 0, 1, GFP_KERNEL), 0);
    KEXPECT_EQ(ida_simple_get(&ida, 0, 1, GFP_KERNEL), -ENOSPC);
    ida_destroy(&ida);
}
