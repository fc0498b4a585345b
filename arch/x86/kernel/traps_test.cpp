#include <gtest/gtest.h>

// The host's <signal.h>, which the test framework includes, has its own
// values for the fault codes: the kernel's replace them here.
#undef ILL_ILLOPN
#undef ILL_BADSTK
#undef FPE_INTDIV
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_HWBKPT
#include <x86/traps.h>

// The SIGFPE code of an FPU exception: only unmasked flags count, the most
// severe first.
TEST(traps, fpu_exception_code_picks_the_unmasked_flag)
{
    constexpr unsigned ALL_MASKED = 0x3f;
    struct {
        unsigned status, control;
        int code;
    } cases[] = {
        { FPU_EXC_INVALID, ALL_MASKED, 0 },                         // masked only: spurious
        { 0, 0, 0 },
        { FPU_EXC_INVALID | FPU_EXC_PRECISION, 0, FPE_FLTINV },
        { FPU_EXC_INVALID | FPU_EXC_ZERODIV, FPU_EXC_INVALID, FPE_FLTDIV },
        { FPU_EXC_ZERODIV | FPU_EXC_OVERFLOW, 0, FPE_FLTDIV },
        { FPU_EXC_OVERFLOW | FPU_EXC_UNDERFLOW, 0, FPE_FLTOVF },
        { FPU_EXC_UNDERFLOW, 0, FPE_FLTUND },
        { FPU_EXC_DENORMAL, 0, FPE_FLTUND },
        { FPU_EXC_DENORMAL | FPU_EXC_PRECISION, FPU_EXC_DENORMAL, FPE_FLTRES },
        { FPU_EXC_PRECISION, 0, FPE_FLTRES },
        { 0x40 | 0x80, 0, 0 },                                      // stack fault, summary bits
    };
    for (auto &c : cases)
        EXPECT_EQ(fpu_exception_code(c.status, c.control), c.code)
            << std::hex << "status " << c.status << " control " << c.control;
}

// For SIMD the control is MXCSR shifted: its mask bits sit 7 above the
// flags they mask.
TEST(traps, fpu_exception_code_from_mxcsr)
{
    unsigned masked_zerodiv = (FPU_EXC_ZERODIV << 7) | FPU_EXC_ZERODIV;
    EXPECT_EQ(fpu_exception_code(masked_zerodiv, masked_zerodiv >> 7), 0);
    unsigned unmasked = (0x3fu << 7 & ~(FPU_EXC_ZERODIV << 7)) | FPU_EXC_ZERODIV;
    EXPECT_EQ(fpu_exception_code(unmasked, unmasked >> 7), FPE_FLTDIV);
    // The default MXCSR (all masked, no flags) and one with only a masked
    // precision flag report nothing.
    EXPECT_EQ(fpu_exception_code(0x1f80, 0x1f80 >> 7), 0);
    EXPECT_EQ(fpu_exception_code(0x1fa0, 0x1fa0 >> 7), 0);
}
