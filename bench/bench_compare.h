// How every benchmark here reports. A benchmark compares our code with an
// anchor: another library or program doing the same work, set up the way its
// own users run it. Both run side by side in rounds (at least five; the order
// alternates from round to round, so that a load rising or falling on a
// shared machine weighs on both), each round gives one ratio ours/anchor, and
// one line per anchor shows the spread of those ratios:
//
//   SHA-256 1 KiB    ours/OpenSSL EVP   min 0.93 / median 0.97 / max 1.01   ours 1890 / anchor 1950 MB/s   target >= 0.90 ok
//
// "ours"/"anchor" after the ratios are the medians of each side's figures.
//
// Use (the whole interface):
//
//   #include "bench/bench_compare.h"
//
//   int main(int argc, char** argv)
//   {
//       BenchRounds bench("bench_example", argc, argv);   // --rounds N, --only TEXT
//       if (bench.Wants("SHA-256 1 KiB"))
//           bench.Compare("SHA-256 1 KiB", "MB/s", BENCH_HIGHER_IS_BETTER,
//               [&] { return BenchRate(0.2, 1024 / 1e6, [&] { ...one digest, ours... }); },
//               {{"OpenSSL EVP", [&] { return BenchRate(0.2, 1024 / 1e6, [&] { ...OpenSSL's... }); }, 0.9}});
//       return bench.Finish();
//   }
//
// Each side is a function that does a round of the work and returns its
// figure: a rate (BenchRate times a callable over a minimum time; a side may
// also time itself or read a figure from a tool) or, with
// BENCH_LOWER_IS_BETTER, something like a latency. A side that cannot run
// returns BenchFail("why"); the line then says so. A target of 0 means none;
// a missed target is printed as MISS and is not an error (the exit status is
// 1 only when a comparison could not be made). Work that no library does
// the same way is measured alone with Measure (same sides, no anchors).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

enum BenchBetter { BENCH_HIGHER_IS_BETTER, BENCH_LOWER_IS_BETTER };

struct BenchAnchor {
    std::string name;               // printed as ours/NAME: say what the anchor is and how it is set up
    std::function<double()> run;    // one round of the anchor
    double target = 0;              // median ratio to reach (0: no target)
};

// The reason the side that just ran could not give a figure.
inline std::string& BenchFailure()
{
    static std::string why;
    return why;
}

inline double BenchFail(const std::string& why)
{
    BenchFailure() = why;
    return -1;
}

inline double BenchNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Calls `once` (one piece of work, worth `unitsPerCall` units) in growing
// batches until at least `seconds` have passed and returns units per second.
// One call before the clock starts warms caches and lazy set-up; the clock is
// read only between batches, so it costs nothing measurable per call.
template <class F>
double BenchRate(double seconds, double unitsPerCall, F&& once)
{
    once();
    uint64_t calls = 0;
    uint64_t batch = 1;
    const double start = BenchNow();
    double elapsed = 0;
    for (;;) {
        for (uint64_t i = 0; i < batch; i++) once();
        calls += batch;
        elapsed = BenchNow() - start;
        if (elapsed >= seconds) break;
        if (batch < (1u << 20)) batch *= 2;
    }
    return double(calls) * unitsPerCall / elapsed;
}

// Seconds one call of `work` takes.
template <class F>
double BenchSeconds(F&& work)
{
    const double start = BenchNow();
    work();
    return BenchNow() - start;
}

inline std::string BenchLoad()
{
    char text[64] = "?";
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (!fgets(text, sizeof(text), f)) strcpy(text, "?");
        fclose(f);
    }
    std::string s = text;
    size_t third = 0;
    for (int i = 0; i < 3 && third != std::string::npos; i++) third = s.find(' ', third + 1);
    return third == std::string::npos ? s : s.substr(0, third);
}

class BenchRounds {
public:
    BenchRounds(const char* program, int argc, char** argv) : program(program)
    {
        for (int i = 1; i < argc; i++) {
            if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
            else if (!strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
            else {
                fprintf(stderr, "%s: unknown argument %s (known: --rounds N, --only TEXT)\n", program, argv[i]);
                exit(2);
            }
        }
        if (rounds < 5) rounds = 5;
        printf("%s: %d rounds side by side, %d processors, load average %s\n", program, rounds, Processors(),
               BenchLoad().c_str());
        fflush(stdout);
    }

    // Whether the comparison named `what` is to run (--only picks by part of the name).
    bool Wants(const std::string& what) const { return only.empty() || what.find(only) != std::string::npos; }

    void Compare(const std::string& what, const std::string& unit, BenchBetter better,
                 const std::function<double()>& ours, const std::vector<BenchAnchor>& anchors)
    {
        std::vector<double> oursFigures;
        std::vector<std::vector<double>> anchorFigures(anchors.size());
        std::string failed;
        for (int r = 0; r < rounds && failed.empty(); r++) {
            // ours first in even rounds, last in odd ones
            if (r % 2 == 0) RunSide(ours, "ours", &oursFigures, &failed);
            for (size_t a = 0; a < anchors.size() && failed.empty(); a++)
                RunSide(anchors[a].run, anchors[a].name, &anchorFigures[a], &failed);
            if (r % 2 == 1 && failed.empty()) RunSide(ours, "ours", &oursFigures, &failed);
        }
        for (size_t a = 0; a < anchors.size(); a++) {
            char line[512];
            if (!failed.empty()) {
                snprintf(line, sizeof(line), "%-28s ours/%-40s NOT MEASURED: %s", what.c_str(), anchors[a].name.c_str(),
                         failed.c_str());
                errors++;
            } else {
                std::vector<double> ratios;
                for (int r = 0; r < rounds; r++) ratios.push_back(oursFigures[r] / anchorFigures[a][r]);
                const double median = Median(ratios);
                std::string verdict;
                if (anchors[a].target > 0) {
                    const bool ok = better == BENCH_HIGHER_IS_BETTER ? median >= anchors[a].target
                                                                     : median <= anchors[a].target;
                    char t[64];
                    snprintf(t, sizeof(t), "   target %s %.2f %s", better == BENCH_HIGHER_IS_BETTER ? ">=" : "<=",
                             anchors[a].target, ok ? "ok" : "MISS");
                    verdict = t;
                }
                snprintf(line, sizeof(line), "%-28s ours/%-40s min %.2f / median %.2f / max %.2f   ours %s / anchor %s %s%s%s",
                         what.c_str(), anchors[a].name.c_str(), *std::min_element(ratios.begin(), ratios.end()), median,
                         *std::max_element(ratios.begin(), ratios.end()), Figure(Median(oursFigures)).c_str(),
                         Figure(Median(anchorFigures[a])).c_str(), unit.c_str(),
                         better == BENCH_LOWER_IS_BETTER ? " (lower is better)" : "", verdict.c_str());
            }
            printf("%s\n", line);
            fflush(stdout);
            lines.push_back(line);
        }
    }

    // Our figure alone, for work that no library on this machine does the
    // same way (a ratio against code written for the benchmark would measure
    // nothing about a peer): min / median / max of ours over the rounds.
    void Measure(const std::string& what, const std::string& unit, BenchBetter better,
                 const std::function<double()>& ours)
    {
        std::vector<double> figures;
        std::string failed;
        for (int r = 0; r < rounds && failed.empty(); r++) RunSide(ours, "ours", &figures, &failed);
        char line[512];
        if (!failed.empty()) {
            snprintf(line, sizeof(line), "%-28s ours alone, no anchor                        NOT MEASURED: %s",
                     what.c_str(), failed.c_str());
            errors++;
        } else {
            snprintf(line, sizeof(line), "%-28s ours alone, no anchor                        min %s / median %s / max %s %s%s",
                     what.c_str(), Figure(*std::min_element(figures.begin(), figures.end())).c_str(),
                     Figure(Median(figures)).c_str(), Figure(*std::max_element(figures.begin(), figures.end())).c_str(),
                     unit.c_str(), better == BENCH_LOWER_IS_BETTER ? " (lower is better)" : "");
        }
        printf("%s\n", line);
        fflush(stdout);
        lines.push_back(line);
    }

    // A note printed with the results and repeated in the summary (how the
    // anchor is set up, what the work is).
    void Note(const std::string& text)
    {
        printf("%s\n", text.c_str());
        fflush(stdout);
        lines.push_back(text);
    }

    // Prints every line again together (the runs may have printed more in
    // between) and returns the exit status for main.
    int Finish()
    {
        printf("\n== %s summary (ratio ours/anchor over %d rounds; load average now %s)\n", program.c_str(), rounds,
               BenchLoad().c_str());
        for (const std::string& l : lines) printf("%s\n", l.c_str());
        fflush(stdout);
        return errors ? 1 : 0;
    }

    int Rounds() const { return rounds; }

private:
    static void RunSide(const std::function<double()>& side, const std::string& name, std::vector<double>* figures,
                        std::string* failed)
    {
        BenchFailure().clear();
        const double figure = side();
        if (figure > 0) {
            figures->push_back(figure);
            return;
        }
        *failed = name + ": " + (BenchFailure().empty() ? std::string("no figure") : BenchFailure());
    }

    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    static std::string Figure(double v)
    {
        char s[32];
        snprintf(s, sizeof(s), v >= 100 ? "%.0f" : v >= 1 ? "%.2f" : "%.4f", v);
        return s;
    }

    static int Processors()
    {
        int n = 0;
        if (FILE* f = fopen("/proc/cpuinfo", "r")) {
            char l[256];
            while (fgets(l, sizeof(l), f)) n += !strncmp(l, "processor", 9);
            fclose(f);
        }
        return n;
    }

    std::string program;
    std::string only;
    int rounds = 5;
    int errors = 0;
    std::vector<std::string> lines;
};
