#pragma once
// Byte-to-Unicode translation tables and the per-console Unicode-to-glyph
// maps of the virtual consoles, with their inverse tables.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/kd.h>

struct vc_data;
struct task_struct;

namespace consolemap_detail {
// Tests only: the next map this task makes fails as if memory had run out
// (one failure, then the hook clears itself).
extern struct task_struct *new_map_fails_for;
}

#define LAT1_MAP  0
#define GRAF_MAP  1
#define IBMPC_MAP 2
#define USER_MAP  3

// conv_uni_to_pc's codes for characters without a glyph.
#define UNI_CONTROL   (-1)   // below U+0020: not printable
#define UNI_ZEROWIDTH (-2)   // prints nothing
#define UNI_NOMAP     (-3)   // the console has no map
#define UNI_NOTFOUND  (-4)

#define UNI_DIRECT_BASE 0xf000   // 0xf000-0xf1ff name a glyph directly
#define UNI_DIRECT_MASK 0x01ff

// A three-level directory code point -> glyph (0xffff: none), shared by the
// consoles whose maps are equal. Guarded by the console lock.
struct uni_pagedir {
    u16 **uni_pgdir[32];
    unsigned long refcount;
    unsigned long sum;
    unsigned char *inverse_translations[4];
    u16 *inverse_trans_unicode;
    int readonly;
};

extern "C" {
// The four tables, indexed by LAT1_MAP ... USER_MAP; the console lock guards
// the user table.
extern unsigned short translations[4][256];

// The console lock is held by every caller of what follows, except where a
// function says it takes it.
unsigned short *set_translate(int m, struct vc_data *vc);
int conv_uni_to_pc(struct vc_data *vc, long ucs);
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);
u16 inverse_translate(const struct vc_data *vc, int glyph, int use_unicode);

// The screen-map ioctls; they take the console lock.
int con_set_trans_old(user_ptr<unsigned char> table);
int con_get_trans_old(user_ptr<unsigned char> table);
int con_set_trans_new(user_ptr<unsigned short> table);
int con_get_trans_new(user_ptr<unsigned short> table);

// The Unicode-map operations; they take the console lock.
int con_set_unimap(struct vc_data *vc, u16 ct, user_ptr<struct unipair> list);
int con_get_unimap(struct vc_data *vc, u16 ct, user_ptr<u16> uct, user_ptr<struct unipair> list);
int con_clear_unimap(struct vc_data *vc);
// Console lock held by the caller for these.
int con_set_default_unimap(struct vc_data *vc);
int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc);
void con_free_unimap(struct vc_data *vc);
void console_map_init(void);
}
