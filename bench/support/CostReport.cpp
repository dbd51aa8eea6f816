/*
 * Runs the registered benchmarks and prints a cost table from them, each variant set beside its
 * reference. Every timed window ends in CostMeter::Stop, which puts per-unit counters on the
 * benchmark's state and adds the raw counts to a map shared by the whole process. The reporter
 * then reads those counters back from each repetition as a sample. Once all runs are over,
 * PrintTable reduces the samples to medians and ratios, and prints the calls by name from the
 * shared map. The names in the rows must therefore equal the names given to AddCost.
 */
#include "support/CostReport.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::bench {

namespace {

// Every window of a variant, summed: its calls by name for the breakdown.
struct Breakdown {
    CallCounts named;
    double units = 0;
    std::int64_t kernel = 0;
    // Units from windows that had a kernel count only. Dividing `kernel` by `units` instead would
    // make the average too low if some windows had none.
    double kernelUnits = 0;
};

// Keyed by the name given to AddCost. CostMeter::Stop fills it and PrintBreakdown reads it after
// the runs; there is no lock, so both belong on one thread.
std::map<std::string, Breakdown>& Breakdowns()
{
    static std::map<std::string, Breakdown> breakdowns;
    return breakdowns;
}

// One repetition of a variant, per unit of work.
struct Sample {
    double real = 0;
    double cpu = 0;      // the benchmark thread's
    double process = 0;  // the whole process's
    // Below zero means that the run carried no kernel count, which differs from a count of 0.
    double kernel = -1;
    double named = 0;
};

// Takes its own copy because sorting reorders it. For an even number it averages the middle two:
// 4, 1, 3, 2 sorts to 1, 2, 3, 4, m is 2, and the result is (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
};

// `field` picks one number out of each sample, so the same code serves every column. No samples
// give all zeros, which Ratio later turns into "n/a".
template <typename Field>
Summary Summarise(const std::vector<Sample>& samples, Field field)
{
    std::vector<double> v;
    for (const Sample& s : samples)
        v.push_back(field(s));
    if (v.empty())
        return {};
    return {Median(v), *std::min_element(v.begin(), v.end()),
            *std::max_element(v.begin(), v.end())};
}

// Collects every repetition for the table and shows only the medians on the console.
class CostReporter : public benchmark::ConsoleReporter {
public:
    // Iteration runs are single repetitions and go into the samples; aggregates (mean, median and
    // so on) must not, or they would be counted as repetitions. With one repetition there is no
    // median to show, so the run itself goes to the console.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                Collect(run);
            if (run.repetitions <= 1 || run.aggregate_name == "median")
                shown.push_back(run);
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

    // An entry is created only together with its first sample, so a name found here has at least
    // one.
    std::map<std::string, std::vector<Sample>> samples;
    // Holds the last error of each name. PrintRow looks here only when the name has no samples, so
    // a variant that failed in some repetitions is still reported from the others.
    std::map<std::string, std::string> errors;

private:
    static double Counter(const Run& run, const char* name, double otherwise)
    {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? otherwise : it->second.value;
    }

    void Collect(const Run& run)
    {
        const std::string name = run.benchmark_name();
        // The library appends suffixes such as "/real_time" to the registered name. Cutting at the
        // first '/' turns "DirectTavrel/real_time" back into the "DirectTavrel" that the rows use,
        // so a registered name must not contain a '/' itself.
        const std::string bare = name.substr(0, name.find('/'));
        if (run.error_occurred) {
            errors[bare] = run.error_message;
            return;
        }
        // Undoes the division in CostMeter::Stop: a counter of 16 over 100 iterations is 1600
        // units, so 0.8 s of elapsed time becomes 0.5 ms per unit.
        const double units = Counter(run, "units", 1) * static_cast<double>(run.iterations);
        if (units <= 0)
            return;
        Sample s;
        s.real = run.real_accumulated_time / units;
        s.cpu = run.cpu_accumulated_time / units;
        // Already per unit, unlike the two times above; only microseconds become seconds here.
        s.process = Counter(run, "proc_cpu_us", 0) * 1e-6;
        s.kernel = Counter(run, "sys", -1);
        s.named = Counter(run, "calls", 0);
        samples[bare].push_back(s);
    }
};

// Three significant digits, never in exponent form.
std::string Time(double seconds)
{
    // The largest unit is ms, so 2 s prints as "2000 ms".
    const char* unit = "ns";
    double v = seconds * 1e9;
    if (seconds >= 1e-3) {
        unit = "ms";
        v = seconds * 1e3;
    } else if (seconds >= 1e-6) {
        unit = "us";
        v = seconds * 1e6;
    }
    char text[32];
    // The number of decimals falls as the value grows: 1.234 prints as 1.23, 12.34 as 12.3 and
    // 123.4 as 123.
    std::snprintf(text, sizeof text,
                  v >= 100  ? "%.0f %s"
                  : v >= 10 ? "%.1f %s"
                            : "%.2f %s",
                  v, unit);
    return text;
}

std::string TimeWithSpread(const Summary& s)
{
    return Time(s.median) + " (" + Time(s.min) + " - " + Time(s.max) + ")";
}

// A reference of 3 ms against a variant of 2 ms gives 1.500, so above 1 the variant is cheaper. A
// zero on either side means nothing usable was measured, and dividing would print a meaningless
// figure.
std::string Ratio(double reference, double variant)
{
    char text[16];
    if (reference <= 0 || variant <= 0)
        return "n/a";
    std::snprintf(text, sizeof text, "%.3f", reference / variant);
    return text;
}

// The kernel's count where there is one, else the named count (marked).
std::string Calls(const std::vector<Sample>& samples)
{
    char text[32];
    const Summary kernel = Summarise(samples, [](const Sample& s) { return s.kernel; });
    const Summary named = Summarise(samples, [](const Sample& s) { return s.named; });
    // The minimum is tested, not the median: a single repetition without a kernel count (-1) sends
    // the whole cell to the named count, so the two kinds are never mixed in one median.
    if (kernel.min >= 0) {
        std::snprintf(text, sizeof text, "%.2f", kernel.median);
    } else {
        std::snprintf(text, sizeof text, "%.2f named", named.median);
    }
    return text;
}

void PrintRow(const CostReporter& r, const CostRow& row)
{
    const auto variant = r.samples.find(row.variant);
    const auto reference = r.samples.find(row.reference);
    if (variant == r.samples.end() || reference == r.samples.end()) {
        // When both are missing, only the variant is named.
        const char* missing = variant == r.samples.end() ? row.variant : row.reference;
        const auto error = r.errors.find(missing);
        std::printf("| %s | %s %s |\n", row.unit, missing,
                    error == r.errors.end() ? "not run" : ("failed: " + error->second).c_str());
        return;
    }
    const std::vector<Sample>& v = variant->second;
    const std::vector<Sample>& f = reference->second;
    const auto real = [](const Sample& s) { return s.real; };
    const auto cpu = [](const Sample& s) { return s.cpu; };
    const auto process = [](const Sample& s) { return s.process; };
    std::string floorCalls;
    if (row.floor != nullptr) {
        const auto floor = r.samples.find(row.floor);
        floorCalls = " (floor " + (floor == r.samples.end() ? "n/a" : Calls(floor->second)) + ")";
    }
    // The ratios compare medians with medians; repetitions are not paired, since they ran
    // interleaved. The temporary strings behind each c_str() live until printf returns.
    std::printf("| %s | %s | %s | %s | %s / %s | %s / %s%s |\n", row.unit,
                TimeWithSpread(Summarise(v, real)).c_str(),
                TimeWithSpread(Summarise(f, real)).c_str(),
                Ratio(Summarise(f, real).median, Summarise(v, real).median).c_str(),
                Ratio(Summarise(f, cpu).median, Summarise(v, cpu).median).c_str(),
                Ratio(Summarise(f, process).median, Summarise(v, process).median).c_str(),
                Calls(v).c_str(), Calls(f).c_str(), floorCalls.c_str());
}

void PrintBreakdown(const std::string& name, const char* unit)
{
    const auto it = Breakdowns().find(name);
    if (it == Breakdowns().end() || it->second.units <= 0)
        return;
    const Breakdown& b = it->second;
    const double named = static_cast<double>(b.named.Total()) / b.units;
    std::printf("  %s, per %s: %.2f named", name.c_str(), unit, named);
    if (b.kernelUnits > 0) {
        // "other" is the difference of two averages: 12.00 by the kernel and 9.50 named leave
        // 2.50.
        const double kernel = static_cast<double>(b.kernel) / b.kernelUnits;
        std::printf(" (kernel %.2f, other %.2f)", kernel, kernel - named);
    }
    std::printf(":");
    for (int i = 0; i < kCallKinds; ++i) {
        if (b.named.n[i] == 0)
            continue;
        const double perUnit = static_cast<double>(b.named.n[i]) / b.units;
        // Would round to 0.00 and look like a call that was never made: 1 call in 1000 units is
        // 0.001 and prints as "<0.01".
        if (perUnit < 0.005) {
            std::printf(" %s <0.01", CallName(static_cast<Call>(i)));
        } else {
            std::printf(" %s %.2f", CallName(static_cast<Call>(i)), perUnit);
        }
    }
    std::printf("\n");
}

void PrintTable(const CostReporter& r, const char* title, const std::string& placement,
                const std::vector<CostRow>& rows)
{
    std::printf(
        "\n%s: medians over the repetitions (min - max); ratios are reference / Tavrel,\n"
        "so above 1 the library is faster or cheaper. System calls are the client\n"
        "thread's per unit (%s). %s.\n",
        title, CheckSyscallMeter().c_str(), placement.c_str());
    std::printf(
        "\n| unit | Tavrel | raw reference | speed ratio | CPU ratio thread / process "
        "| system calls Tavrel / raw |\n|---|---|---|---|---|---|\n");
    for (const CostRow& row : rows)
        PrintRow(r, row);
    std::printf(
        "\nSystem calls by name: \"named\" counts the calls wrapped in bench/support/"
        "CallCounter.cpp\n(sockets, epoll, eventfd, timerfd, ioctl, fcntl, read/write, poll, "
        "getpid, getrandom, syscall());\n\"other\" is the kernel's count less those "
        "(futex, mmap, CPU clocks, calls libc makes internally).\nAverages over every run, "
        "the estimating ones included.\n");
    // Several rows may share a reference or a floor. Its breakdown is printed once, with the unit
    // of the first row that names it.
    std::vector<std::string> done;
    for (const CostRow& row : rows) {
        for (const char* name : {row.variant, row.reference, row.floor}) {
            // The null test has to come first, because std::find would compare the pointer with
            // strings.
            if (name == nullptr || std::find(done.begin(), done.end(), name) != done.end())
                continue;
            done.emplace_back(name);
            PrintBreakdown(name, row.unit);
        }
    }
}

// The client, its peers and every thread they start share one CPU: each unit of work is a chain
// of wake-ups between threads, and on a busy machine their spread across CPUs would dominate the
// figures. Serialised, every variant takes the same path and the repetitions agree closely.
std::string PinToOneCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return "threads not pinned (no affinity)";
    // Stays on the current CPU when the mask allows it; otherwise the loop takes the first allowed
    // one, or ends at CPU_SETSIZE when there is none, which is refused below.
    int cpu = ::sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
        for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (cpu >= CPU_SETSIZE || ::sched_setaffinity(0, sizeof one, &one) != 0)
        return "threads not pinned (affinity refused)";
    return "All threads on CPU " + std::to_string(cpu) + " (--unpinned to spread them)";
}

}  // namespace

void CostMeter::Stop(benchmark::State& state, double units)
{
    // Closes the window before anything else, so that the counters and map entries made below are
    // not charged to the variant.
    const CallWindow w = m_meter.Stop();
    if (units <= 0 || state.iterations() == 0)
        return;
    state.counters["units"] = units / static_cast<double>(state.iterations());
    state.counters["calls"] = static_cast<double>(w.named.Total()) / units;
    // Left unset without a kernel count; Collect then reads -1 for it.
    if (w.kernel >= 0)
        state.counters["sys"] = static_cast<double>(w.kernel) / units;
    state.counters["proc_cpu_us"] = w.processCpuSeconds * 1e6 / units;
    // Sums every call of the variant's function, including the library's trial runs that the table
    // leaves out.
    Breakdown& b = Breakdowns()[m_name];
    b.named += w.named;
    b.units += units;
    if (w.kernel >= 0) {
        b.kernel += w.kernel;
        b.kernelUnits += units;
    }
}

benchmark::internal::Benchmark* AddCost(const char* name, CostFunction function)
{
    // Copied into the lambda, which runs long after this function has returned. The library calls
    // it once per run, each time with a fresh meter, and the totals meet again under this key.
    const std::string key = name;
    return benchmark::RegisterBenchmark(name,
                                        [key, function](benchmark::State& state) {
                                            CostMeter meter(key);
                                            function(state, meter);
                                        })
        ->UseRealTime();
}

int RunCostBenchmarks(int argc, char** argv, const char* title, const std::vector<CostRow>& rows)
{
    // Defaults first, so that flags given on the command line override them.
    std::vector<std::string> defaults = {"--benchmark_enable_random_interleaving=true",
                                         "--benchmark_repetitions=5", "--benchmark_min_time=0.2"};
    // Points into argv and into the strings of `defaults`, so both must outlive the parsing.
    std::vector<char*> args;
    bool pin = true;
    for (int i = 0; i < argc; ++i) {
        // Our own flag, taken out here because the library would reject it as unrecognised.
        if (std::strcmp(argv[i], "--unpinned") == 0) {
            pin = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    // Must precede the benchmarks: the affinity is set on this thread, and threads inherit it when
    // they are created.
    const std::string placement = pin ? PinToOneCpu() : "threads not pinned";
    // Inserting at 1 + i keeps the program name first and the defaults in order, ahead of the
    // user's flags; the later of two equal flags wins.
    for (std::size_t i = 0; i < defaults.size(); ++i)
        args.insert(args.begin() + 1 + static_cast<std::ptrdiff_t>(i), defaults[i].data());
    // Initialize removes the flags it knows and lowers `count`; whatever is left besides the
    // program name ends the run with status 1.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    CostReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintTable(reporter, title, placement, rows);
    return 0;
}

}  // namespace tavrel::bench
