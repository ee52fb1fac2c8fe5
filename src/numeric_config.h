// Compiler and library settings every engine source must see before anything else.
//
// Include this header first in each translation unit of the engine. It does two things:
//
// 1. The compensated sums and the per-cell formulas are written operation by
//    operation; a fused multiply-add would round a product and a sum together
//    and change the results from one platform to the next (compilers fuse
//    wherever the target has FMA: arm64 always, x86-64 only when built for a
//    CPU that has it). The pragmas forbid contraction for the
//    whole translation unit, including the Armadillo templates instantiated in
//    it, so no function of the unit differs in its floating-point options.
// 2. The engine never includes an R header, so it compiles and is tested
//    without R. Armadillo, which only the per-cell solves use, is included
//    after this header in the one unit that needs them: each unit that
//    includes it carries a large share of the library's debug information.
#ifndef QUILLMAR_NUMERIC_CONFIG_H
#define QUILLMAR_NUMERIC_CONFIG_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__FAST_MATH__)
#error "the engine must not be compiled with fast-math: its compensated sums would be optimised away"
#endif

#endif
