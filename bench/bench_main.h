#pragma once
// The `main` of the benchmarks whose memory is freed and taken again between rounds: freed memory stays
// with the allocator, so every round reuses touched pages and the figures compare the work rather than the
// kernel's page faults on fresh mappings.
//
//   KORVEL_BENCHMARK_MAIN_KEEPING_MEMORY()   // in place of BENCHMARK_MAIN()

#include <malloc.h>

#include <benchmark/benchmark.h>

#define KORVEL_BENCHMARK_MAIN_KEEPING_MEMORY()                                 \
    int main(int argc, char** argv) {                                          \
        ::mallopt(M_MMAP_THRESHOLD, 1 << 30);                                  \
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);                                  \
        benchmark::Initialize(&argc, argv);                                    \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;     \
        benchmark::RunSpecifiedBenchmarks();                                   \
        benchmark::Shutdown();                                                 \
        return 0;                                                              \
    }
