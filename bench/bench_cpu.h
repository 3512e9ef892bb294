// CPU time of the sides of a benchmark whose work spans threads and
// processes: this process, one of its threads, another process.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

// CPU seconds of this process so far (every thread).
inline double BenchProcessCpu()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the thread whose clock this is (pthread_getcpuclockid).
inline double BenchThreadCpu(clockid_t clock)
{
    timespec t;
    if (clock_gettime(clock, &t)) return 0;
    return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU seconds of another process so far, all its threads, from the
// scheduler's nanosecond account; negative when the process is gone.
inline double BenchOtherProcessCpu(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1) total += ns / 1e9;
            fclose(f);
        }
    }
    closedir(d);
    return total;
}
