#ifndef TOVRA_DEPS_ASSERT_H
#define TOVRA_DEPS_ASSERT_H
#define assert(x) ((void)0)
#endif
