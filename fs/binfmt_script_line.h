#pragma once
// The first line of a "#!" script, split in place: portable, host-tested.
#include <tovra/types.h>

namespace script_line {

// buf holds the file's first bytes (BINPRM_BUF_SIZE of them). Cuts the
// first line, then points *interp at the interpreter name and *arg at the
// single optional argument (nullptr when there is none), both inside buf.
// 0, or -ENOEXEC when buf is not a script or names no interpreter; buf is
// left unchanged when it is not a script.
int parse(char *buf, unsigned size, const char **interp, const char **arg);

} // namespace script_line
