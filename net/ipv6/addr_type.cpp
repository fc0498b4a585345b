// Classification of IPv6 addresses and the constant addresses everyone
// compares against. Pure code, shared by the host tests.
#include <tovra/ipv6.h>

extern "C" {
// Provides well-known addresses and turns an IPv6 address into type flags with its scope packed
// into the same integer. __ipv6_addr_type tests the prefixes in the first word, then looks at the
// remaining words of addresses that begin with 64 zero bits. What matches nothing counts as global
// unicast. Multicast addresses take their scope from mc_scope_type.
const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
extern const struct in6_addr in6addr_linklocal_allnodes = { { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
extern const struct in6_addr in6addr_linklocal_allrouters = { { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } } };
extern const struct in6_addr in6addr_interfacelocal_allnodes = { { { 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
extern const struct in6_addr in6addr_interfacelocal_allrouters = { { { 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } } };
extern const struct in6_addr in6addr_sitelocal_allrouters = { { { 0xff, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } } };
}

namespace {

constexpr int mc_scope_type(u8 scope)
{
    // These three scopes also carry the flag of the matching unicast range, so a test for
    // ADDR6_LINKLOCAL catches fe80::1 and ff02::1 alike.
    switch (scope) {
    case IPV6_ADDR_SCOPE_NODELOCAL:
        return (int)(ADDR6_LOOPBACK | IPV6_ADDR_SCOPE_TYPE(scope));
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        return (int)(ADDR6_LINKLOCAL | IPV6_ADDR_SCOPE_TYPE(scope));
    case IPV6_ADDR_SCOPE_SITELOCAL:
        return (int)(ADDR6_SITELOCAL | IPV6_ADDR_SCOPE_TYPE(scope));
    default:
        return IPV6_ADDR_SCOPE_TYPE(scope);
    }
}

} // namespace

extern "C" int __ipv6_addr_type(const struct in6_addr *addr)
{
    // Host order suits the masks below; the later words are compared in network order instead.
    u32 st = ntohl(addr->s6_addr32[0]);

    // Global unicast (2000::/3) and unique-local (fc00::/7) first: the common case.
    if ((st & 0xE0000000) == 0x20000000 || (st & 0xFE000000) == 0xFC000000)
        return (int)(ADDR6_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
    // The scope is the low half of the second byte: ff02::1 gives 0xFF020000, and shifting by 16
    // and masking leaves 2.
    if ((st & 0xFF000000) == 0xFF000000)
        return (int)ADDR6_MULTICAST | mc_scope_type((u8)((st >> 16) & 0x0f));
    // Ten bits count: febf::1 gives 0xFEBF0000, masked 0xFE800000, and still matches, while
    // fec0::1 falls to the next test.
    if ((st & 0xFFC00000) == 0xFE800000)
        return (int)(ADDR6_LINKLOCAL | ADDR6_UNICAST |
                     IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL));
    if ((st & 0xFFC00000) == 0xFEC00000)
        return (int)(ADDR6_SITELOCAL | ADDR6_UNICAST |
                     IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_SITELOCAL));
    if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
        if (addr->s6_addr32[2] == 0) {
            if (addr->s6_addr32[3] == 0)
                return (int)ADDR6_ANY;
            // Source selection treats the loopback address as link-local.
            if (addr->s6_addr32[3] == htonl(1))
                return (int)(ADDR6_LOOPBACK | ADDR6_UNICAST |
                             IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL));
            return (int)(ADDR6_COMPATV4 | ADDR6_UNICAST |
                         IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
        }
        // Mapped addresses get no unicast flag, unlike the other results of this block apart from
        // the unspecified address.
        if (addr->s6_addr32[2] == htonl(0x0000ffff))
            return (int)(ADDR6_MAPPED | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
    }
    // Reached for instance by 4000::1, which no test above matches.
    return (int)(ADDR6_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL));
}
