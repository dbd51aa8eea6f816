// Benchmarks that report cost per unit of work (a connection, a TLS record, a round trip) beside a
// raw reference in the same run: elapsed time, the client thread's CPU time, the process's CPU
// time and the client thread's system calls, each the median over interleaved repetitions with
// its spread, and the ratios. A variant brackets its timed loop with a CostMeter:
//
//     void DirectTavrel(benchmark::State& state, CostMeter& meter)
//     {
//         ...set up...
//         meter.Start();
//         for (auto _ : state) { ...one connection... }
//         meter.Stop(state, state.iterations());
//     }
//     AddCost("DirectTavrel", DirectTavrel);
//     ...
//     return RunCostBenchmarks(argc, argv, "Connections", {{"direct connection", ...}});
#pragma once

#include "support/SyscallMeter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tavrel::bench {

class CostMeter {
public:
    explicit CostMeter(std::string name) : m_name(std::move(name)) {}

    // Just before the timed loop, on the benchmark's thread.
    void Start() { m_meter.Start(); }
    // Just after it; `units` of work were done inside. Sets the run's per-unit counters and adds
    // the calls to this variant's breakdown.
    void Stop(benchmark::State& state, double units);

private:
    std::string m_name;
    SyscallMeter m_meter;
};

using CostFunction = void (*)(benchmark::State& state, CostMeter& meter);

// Registers a variant under `name` (real time, the run's statistics taken by the table).
benchmark::internal::Benchmark* AddCost(const char* name, CostFunction function);

struct CostRow {
    const char* unit;       // one unit of work, e.g. "direct connection"
    const char* variant;    // the library's benchmark
    const char* reference;  // the raw client it is timed against
    // A second raw client whose system calls are the floor, when that is not the reference
    // (e.g. a blocking client beside an event-driven reference); nullptr for none.
    const char* floor = nullptr;
};

// Runs the registered benchmarks (by default 5 repetitions in random interleaving, 0.2 s each,
// every thread on one CPU; command-line flags override, --unpinned lets the threads spread) and
// prints the rows, then every variant's calls per unit by name.
int RunCostBenchmarks(int argc, char** argv, const char* title, const std::vector<CostRow>& rows);

}  // namespace tavrel::bench
