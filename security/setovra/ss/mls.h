/*
 * Declares the level and range operations used by the policy reader, the policy writer and the
 * context code. The validity checks turn values into names and structures, so they need the
 * indexes policydb_index builds; the read and write functions do not. The read functions return 0
 * or a negative errno, while the isvalid ones return non-zero for valid.
 */
#pragma once
// Multi-level security: validity, texts and the ranges of new labels.
#include "policydb.h"

extern "C" {
int mls_context_isvalid(struct policydb *p, struct context *c);
int mls_range_isvalid(struct policydb *p, struct mls_range *r);
int mls_level_isvalid(struct policydb *p, struct mls_level *l);
int mls_compute_context_len(struct policydb *p, struct context *context);
void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext);
int mls_context_to_sid(struct policydb *p, char oldc, char **scontext, struct context *context,
                       struct sidtab *s, u32 def_sid);
int mls_from_string(struct policydb *p, const char *str, struct context *context, gfp_t gfp);
int mls_range_set(struct context *context, struct mls_range *range);
int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext,
                    u16 tclass, u32 specified, struct context *newcontext, bool sock);
int mls_read_level(struct mls_level *lp, struct policy_file *fp);
int mls_read_range(struct mls_range *r, struct policy_file *fp);
int mls_write_level(const struct mls_level *l, struct policy_file *fp);
int mls_write_range(const struct mls_range *r, struct policy_file *fp);
}
