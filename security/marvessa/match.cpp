// Marvessa's matching automata: unpacking a big-endian table set written by
// user space, and running strings through it. Every count and offset in the
// set is checked before use.
#include <tovra/marvessa.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/printk.h>

namespace {

// Turns a byte blob into a reference-counted set of DFA tables and steps states through them.
// mz_dfa_unpack reads the header, takes the tables one by one through unpack_table, files each
// under its id and has verify_dfa check the whole set before the caller sees it. That check is
// what lets mz_dfa_next index without bounds tests, so the two have to change together. Which
// allocator a table came from is kept as a bit in vm_tables, and dfa_free relies on it both after
// a failed unpack and at the last mz_put_dfa.
constexpr size_t KMALLOC_TABLE_MAX = 65536;

u16 be16(const char *p)
{
    const u8 *b = reinterpret_cast<const u8 *>(p);
    return (u16)((b[0] << 8) | b[1]);
}

u32 be32(const char *p)
{
    const u8 *b = reinterpret_cast<const u8 *>(p);
    return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}

template <typename T> T *table_data(struct table_header *t)
{
    return reinterpret_cast<T *>(t->td_data);
}

void free_table(struct table_header *t, bool vm)
{
    if (vm)
        vfree(t);
    else
        kfree(t);
}

// Small tables try kzalloc first, with its failure warning silenced because vzalloc is still to
// come. *vm records which one was used and must be kept for free_table, since kfree and vfree are
// not interchangeable.
void *alloc_table_mem(size_t size, bool *vm)
{
    *vm = false;
    if (size <= KMALLOC_TABLE_MAX) {
        if (void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN))
            return p;
    }
    *vm = true;
    return vzalloc(size);
}

// One table at blob; *used gets the bytes it occupies, padding included.
// The count times the element size is computed in 64 bits: a count near
// 2^32 must not wrap to a small table.
struct table_header *unpack_table(const char *blob, size_t bsize, size_t *used, bool *vm)
{
    if (bsize < YYTD_HDR_SIZE)
        return nullptr;
    u16 id = be16(blob);
    u16 esize = be16(blob + 2);
    u32 count = be32(blob + 8);
    if (esize != YYTD_DATA8 && esize != YYTD_DATA16 && esize != YYTD_DATA32)
        return nullptr;
    u64 bytes = (u64)count * esize;
    // Rounds header plus data up to a multiple of 8: 21 bytes span 24, while 24 stay 24.
    u64 span = (YYTD_HDR_SIZE + bytes + 7) & ~(u64)7;
    if (YYTD_HDR_SIZE + bytes > bsize)
        return nullptr;
    // The last table's padding may be cut off by the blob's end.
    if (span > bsize)
        span = bsize;
    struct table_header *t = static_cast<struct table_header *>(
        alloc_table_mem(sizeof(struct table_header) + (size_t)bytes, vm));
    // Out of memory gives an error pointer and a malformed table gives nullptr, which lets
    // mz_dfa_unpack tell -ENOMEM from -EPROTO.
    if (!t)
        return static_cast<struct table_header *>(ERR_PTR(-ENOMEM));
    t->td_id = id;
    // td_flags holds the element size from here on; mz_dfa_unpack compares it with what the
    // table's id allows.
    t->td_flags = esize;
    t->td_hilen = be32(blob + 4);
    t->td_lolen = count;
    const char *src = blob + YYTD_HDR_SIZE;
    // Elements are converted to host byte order once, here, so matching can read them as plain
    // integers.
    for (u32 i = 0; i < count; i++) {
        if (esize == YYTD_DATA8)
            table_data<u8>(t)[i] = (u8)src[i];
        else if (esize == YYTD_DATA16)
            table_data<u16>(t)[i] = be16(src + 2 * i);
        else
            table_data<u32>(t)[i] = be32(src + 4 * i);
    }
    *used = (size_t)span;
    return t;
}

// Copes with a partly filled set, since mz_dfa_unpack calls it on failure with whatever tables
// were stored so far.
void dfa_free(struct mz_dfa *dfa)
{
    for (int i = 0; i < YYTD_ID_TSIZE; i++) {
        if (dfa->tables[i])
            free_table(dfa->tables[i], dfa->vm_tables & (1u << i));
        dfa->tables[i] = nullptr;
    }
    kfree(dfa);
}

bool verify_dfa(const struct mz_dfa *dfa, int flags)
{
    const auto *const *t = dfa->tables;
    if (!t[YYTD_ID_DEF] || !t[YYTD_ID_BASE] || !t[YYTD_ID_NXT] || !t[YYTD_ID_CHK])
        return false;
    // The base table's length defines the number of states; the other tables indexed by state have
    // to agree with it.
    u32 states = t[YYTD_ID_BASE]->td_lolen;
    if (TO_ACCEPT1_FLAG(flags) && (!t[YYTD_ID_ACCEPT] || t[YYTD_ID_ACCEPT]->td_lolen != states))
        return false;
    if (TO_ACCEPT1_FLAG(flags >> 6) &&
        (!t[YYTD_ID_ACCEPT2] || t[YYTD_ID_ACCEPT2]->td_lolen != states))
        return false;
    // Unrequested accept tables still index by state.
    if (t[YYTD_ID_ACCEPT] && t[YYTD_ID_ACCEPT]->td_lolen != states)
        return false;
    if (t[YYTD_ID_ACCEPT2] && t[YYTD_ID_ACCEPT2]->td_lolen != states)
        return false;
    if (t[YYTD_ID_DEF]->td_lolen != states)
        return false;
    u32 trans = t[YYTD_ID_NXT]->td_lolen;
    if (t[YYTD_ID_CHK]->td_lolen != trans)
        return false;
    // Indexed by a raw byte, so it needs all 256 entries.
    if (t[YYTD_ID_EC] && t[YYTD_ID_EC]->td_lolen != 256)
        return false;
    // Matching indexes these tables without further checks, so they are
    // always verified, whatever the caller asked.
    auto *def = const_cast<struct table_header *>(t[YYTD_ID_DEF]);
    auto *base = const_cast<struct table_header *>(t[YYTD_ID_BASE]);
    auto *nxt = const_cast<struct table_header *>(t[YYTD_ID_NXT]);
    auto *chk = const_cast<struct table_header *>(t[YYTD_ID_CHK]);
    for (u32 i = 0; i < states; i++) {
        if (table_data<u16>(def)[i] >= states)
            return false;
        // The largest offset added to a base is 255, and the cell it reaches must lie inside next
        // and check. With 512 transitions a base of 256 reaches 511 and passes, while 257 reaches
        // 512 and is refused. The mask has to stay the same as in mz_dfa_next.
        if ((u64)(table_data<u32>(base)[i] & 0xffffff) + 255 >= trans) {
            pr_err("Marvessa DFA next/check upper bounds error\n");
            return false;
        }
    }
    for (u32 i = 0; i < trans; i++) {
        if (table_data<u16>(nxt)[i] >= states || table_data<u16>(chk)[i] >= states)
            return false;
    }
    return true;
}

// The element size is tested as a bit in the accepted mask, so a caller can allow several sizes; a
// mask of 0 refuses the table.
bool size_fits(u16 esize, int accepted)
{
    return esize & accepted;
}

} // namespace

extern "C" {

void mz_dfa_free_kref(struct kref *kref)
{
    dfa_free(container_of(kref, struct mz_dfa, count));
}

void mz_put_dfa(struct mz_dfa *dfa)
{
    if (dfa)
        kref_put(&dfa->count, mz_dfa_free_kref);
}

// Returns a DFA with one reference, to be dropped with mz_put_dfa, or an error pointer, never
// nullptr. flags serves both accept tables: the second one's sizes are read from it after a shift
// by six.
struct mz_dfa *mz_dfa_unpack(void *blob, size_t size, int flags)
{
    auto *dfa = static_cast<struct mz_dfa *>(kzalloc(sizeof(struct mz_dfa), GFP_KERNEL));
    if (!dfa)
        return static_cast<struct mz_dfa *>(ERR_PTR(-ENOMEM));
    kref_init(&dfa->count);
    const char *data = static_cast<const char *>(blob);
    int error = -EPROTO;
    if (size < YYTH_HDR_MIN || be32(data) != YYTH_MAGIC)
        goto fail;
    {
        u32 hsize = be32(data + 4);
        // The header's total is not read: the tables' own counts, checked
        // against the bytes given, decide, and a compiler may write it
        // otherwise.
        if (hsize < YYTH_HDR_MIN || hsize > size)
            goto fail;
        dfa->flags = be16(data + 12);
        size_t pos = hsize;
        // A table consumes at least its header, so the loop moves on each time. Left-over bytes
        // too short for a header fail the whole set.
        while (pos < size) {
            size_t used = 0;
            bool vm = false;
            struct table_header *t = unpack_table(data + pos, size - pos, &used, &vm);
            if (IS_ERR(t)) {
                error = PTR_ERR(t);
                goto fail;
            }
            if (!t)
                goto fail;
            pos += used;
            bool ok;
            // Ids in the blob are one higher than the slots in tables. Unknown ids, 0 included,
            // end in the default case, which keeps the td_id - 1 index below in range.
            switch (t->td_id) {
            case YYTD_ID_ACCEPT + 1:
                ok = size_fits(t->td_flags, TO_ACCEPT1_FLAG(flags));
                break;
            case YYTD_ID_ACCEPT2 + 1:
                ok = size_fits(t->td_flags, TO_ACCEPT1_FLAG(flags >> 6));
                break;
            case YYTD_ID_BASE + 1:
                ok = t->td_flags == YYTD_DATA32;
                break;
            case YYTD_ID_DEF + 1:
            case YYTD_ID_NXT + 1:
            case YYTD_ID_CHK + 1:
                ok = t->td_flags == YYTD_DATA16;
                break;
            case YYTD_ID_EC + 1:
                ok = t->td_flags == YYTD_DATA8;
                break;
            default:
                ok = false;
                break;
            }
            // A repeated id is refused, because overwriting the slot would leak the first table.
            if (ok && dfa->tables[t->td_id - 1])
                ok = false;
            if (!ok) {
                // The table is not in dfa->tables yet, so dfa_free would not reach it.
                free_table(t, vm);
                goto fail;
            }
            dfa->tables[t->td_id - 1] = t;
            if (vm)
                dfa->vm_tables |= 1u << (t->td_id - 1);
        }
    }
    if (!verify_dfa(dfa, flags))
        goto fail;
    return dfa;
fail:
    dfa_free(dfa);
    return static_cast<struct mz_dfa *>(ERR_PTR(error));
}

unsigned int mz_dfa_next(struct mz_dfa *dfa, unsigned int state, const char c)
{
    // State 0 ends here without a lookup, and both matchers stop their loops on it.
    if (!state)
        return DFA_NOMATCH;
    u16 *def = table_data<u16>(dfa->tables[YYTD_ID_DEF]);
    u32 *base = table_data<u32>(dfa->tables[YYTD_ID_BASE]);
    u16 *nxt = table_data<u16>(dfa->tables[YYTD_ID_NXT]);
    u16 *chk = table_data<u16>(dfa->tables[YYTD_ID_CHK]);
    u8 b = (u8)c;
    unsigned int e = dfa->tables[YYTD_ID_EC] ? table_data<u8>(dfa->tables[YYTD_ID_EC])[b] : b;
    // The base says where the state's cells start and e picks one: base 256 with byte 'a' (97) and
    // no EC table looks at cell 353. Cells of different states may be interleaved, so check tells
    // whether this one belongs to state. If not, def[state] is the result, and the byte still
    // counts as consumed.
    unsigned int pos = (base[state] & 0xffffff) + e;
    return chk[pos] == state ? nxt[pos] : def[state];
}

// Takes len bytes as they are, so an embedded NUL is matched like another byte, whereas
// mz_dfa_match stops before the first one. A returned state can be passed as start to carry on
// with more input.
unsigned int mz_dfa_match_len(struct mz_dfa *dfa, unsigned int start, const char *str, int len)
{
    unsigned int state = start;
    for (int i = 0; i < len && state; i++)
        state = mz_dfa_next(dfa, state, str[i]);
    return state;
}

unsigned int mz_dfa_match(struct mz_dfa *dfa, unsigned int start, const char *str)
{
    unsigned int state = start;
    for (; *str && state; str++)
        state = mz_dfa_next(dfa, state, *str);
    return state;
}

} // extern "C"
