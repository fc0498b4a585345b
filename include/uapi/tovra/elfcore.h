#pragma once
// Core files: the note records of an i386 ELF core file, as debuggers read
// them. Every layout is fixed here; the records are written little-endian.
#include <uapi/tovra/elf.h>

#define ET_CORE         4

// Note types. The "CORE" notes first, then those named "TOVRA".
#define NT_PRSTATUS     1
#define NT_PRFPREG      2
#define NT_PRPSINFO     3
#define NT_AUXV         6
#define NT_PRXFPREG     0x46e62b7f
#define NT_386_TLS      0x200
#define NT_386_IOPERM   0x201
#define NT_X86_XSTATE   0x202
#define NT_SIGINFO      0x53494749
#define NT_FILE         0x46494c45

// Extended numbering: e_phnum when the real count is in the section header.
#define PN_XNUM         0xffff

#define ELF_NGREG       17          // general registers in pr_reg
#define ELF_PRARGSZ     80          // pr_psargs

#ifndef __ASSEMBLER__
struct elf_siginfo {
    s32 si_signo;
    s32 si_code;
    s32 si_errno;
};

struct elf_timeval {
    s32 tv_sec;
    s32 tv_usec;
};

// One per thread.
struct elf_prstatus {
    struct elf_siginfo pr_info;
    s16 pr_cursig;
    u16 pr_pad0;
    u32 pr_sigpend;
    u32 pr_sighold;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    struct elf_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
    u32 pr_reg[ELF_NGREG];     // bx cx dx si di bp ax ds es fs gs orig_ax ip cs flags sp ss
    s32 pr_fpvalid;
};

// One per process: its group leader.
struct elf_prpsinfo {
    char pr_state;
    char pr_sname;
    char pr_zomb;
    char pr_nice;
    u32 pr_flag;
    u16 pr_uid, pr_gid;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[ELF_PRARGSZ];
};

static_assert(sizeof(struct elf_siginfo) == 12);
static_assert(sizeof(struct elf_prstatus) == 144);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_utime) == 40);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_fpvalid) == 140);
static_assert(sizeof(struct elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_flag) == 4);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_pid) == 12);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_fname) == 28);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_psargs) == 44);
static_assert(sizeof(Elf32_Nhdr) == 12);
#endif
