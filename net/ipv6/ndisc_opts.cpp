// The neighbour-discovery option parser: portable, so that the host tests
// feed it crafted messages ending at a guard page.
#include <tovra/ndisc.h>
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len,
                                                     struct ndisc_options *ndopts)
{
    if (!ndopts)
        return nullptr;
    memset(ndopts, 0, sizeof(*ndopts));
    if (opt_len < 0)
        return nullptr;
    // Every step reads the two header bytes only once two remain, and the
    // option's length byte is checked against what is left before its body
    // is looked at. A refused block leaves nothing a careless caller could use.
    while (opt_len) {
        auto *nd_opt = (struct nd_opt_hdr *)opt;
        int l = opt_len < (int)sizeof(struct nd_opt_hdr) ? 0 : nd_opt->nd_opt_len << 3;
        if (l == 0 || opt_len < l) {
            memset(ndopts, 0, sizeof(*ndopts));
            return nullptr;
        }
        switch (nd_opt->nd_opt_type) {
        case ND_OPT_SOURCE_LL_ADDR:
        case ND_OPT_TARGET_LL_ADDR:
        case ND_OPT_MTU:
        case ND_OPT_REDIRECT_HDR:
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        case ND_OPT_PREFIX_INFO:
            ndopts->nd_opts_pi_end = nd_opt;
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        case ND_OPT_ROUTE_INFO:
            ndopts->nd_opts_ri_end = nd_opt;
            if (!ndopts->nd_opts_ri)
                ndopts->nd_opts_ri = nd_opt;
            break;
        case ND_OPT_RDNSS:
        case ND_OPT_DNSSL:
            ndopts->nd_useropts_end = nd_opt;
            if (!ndopts->nd_useropts)
                ndopts->nd_useropts = nd_opt;
            break;
        default:
            break;
        }
        opt_len -= l;
        opt += l;
    }
    return ndopts;
}
EXPORT_SYMBOL(ndisc_parse_options);
