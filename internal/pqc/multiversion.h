// Marks a hot function to be compiled twice, for baseline x86-64 and for
// x86-64-v3 (AVX2, BMI), with the choice made once at load time by the CPU.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TV_PQC_HOT __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define TV_PQC_HOT
#endif
