#pragma once
// Forced into GoogleTest's own sources: the host tests are linked statically
// and never stream results to a socket, so the library leaves out that path
// and with it the C library's network resolver.
#include <gtest/internal/gtest-port.h>
#undef GTEST_CAN_STREAM_RESULTS_
