// A console reporter that also keeps each benchmark's time (the median when
// repetitions give one), for the table of ratios a benchmark prints after
// its runs: ours against the anchor it is measured with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
            else if (r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }

protected:
    // The time of the benchmark of that name, 0 when it did not run.
    double TimeOf(const std::string& name) const
    {
        auto m = medians.find(name);
        if (m != medians.end()) return m->second;
        auto t = times.find(name);
        return t != times.end() ? t->second : 0;
    }

private:
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

// A console reporter that keeps one counter of each run ("bytes_per_second",
// "items_per_second"), by benchmark name, for the ratios at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    explicit RateReporter(const char* counter) : counter(counter) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find(counter);
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rates[r.benchmark_name()] = it->second;
        }
    }
    std::map<std::string, double> rates;

private:
    std::string counter;
};
