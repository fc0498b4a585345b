// The fast-hash operations table and its lookup3 defaults.
#include <tovra/hash.h>
#include <tovra/jhash.h>
#include <tovra/init.h>
#include <tovra/export.h>

namespace {

u32 jhash_bytes(const void *data, u32 len, u32 seed) { return jhash(data, len, seed); }
u32 jhash_words(const u32 *data, u32 len, u32 seed) { return jhash2(data, len, seed); }

} // namespace

// Written once by hashlib_init at early start-up, read-only afterwards.
extern "C" {
struct fast_hash_ops arch_hash_ops __read_mostly = {
    .hash = jhash_bytes,
    .hash2 = jhash_words,
};
}

extern "C" u32 arch_fast_hash(const void *data, u32 len, u32 seed)
{
    return arch_hash_ops.hash(data, len, seed);
}
EXPORT_SYMBOL_GPL(arch_fast_hash);

extern "C" u32 arch_fast_hash2(const u32 *data, u32 len, u32 seed)
{
    return arch_hash_ops.hash2(data, len, seed);
}
EXPORT_SYMBOL_GPL(arch_fast_hash2);

extern "C" int __init hashlib_init(void)
{
    setup_arch_fast_hash(&arch_hash_ops);
    return 0;
}
early_initcall(hashlib_init);
