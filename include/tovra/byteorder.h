#pragma once
// Conversions between this processor's byte order (little-endian) and the
// network's (big-endian). Usable in constant expressions.
#include <tovra/types.h>

static constexpr inline __be16 cpu_to_be16(u16 x) { return __builtin_bswap16(x); }
static constexpr inline u16 be16_to_cpu(__be16 x) { return __builtin_bswap16(x); }
static constexpr inline __be32 cpu_to_be32(u32 x) { return __builtin_bswap32(x); }
static constexpr inline u32 be32_to_cpu(__be32 x) { return __builtin_bswap32(x); }
static constexpr inline u64 cpu_to_be64(u64 x) { return __builtin_bswap64(x); }
static constexpr inline u64 be64_to_cpu(u64 x) { return __builtin_bswap64(x); }
static constexpr inline u16 cpu_to_le16(u16 x) { return x; }
static constexpr inline u16 le16_to_cpu(u16 x) { return x; }
static constexpr inline u32 cpu_to_le32(u32 x) { return x; }
static constexpr inline u32 le32_to_cpu(u32 x) { return x; }

#define htons(x) cpu_to_be16(x)
#define ntohs(x) be16_to_cpu(x)
#define htonl(x) cpu_to_be32(x)
#define ntohl(x) be32_to_cpu(x)
