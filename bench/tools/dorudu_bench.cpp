// DORUDU on a fresh desktop (a private prefix: the default SYSTEM.INI, a 16 MB machine). Answers
// OK to each of its boxes as it appears and reports, per run, DORUDU's own three times (whole
// seconds, as its boxes show them), the wall time of each phase seen from outside (from the
// answer that starts it to the box that ends it) and the column-major to row-major ratio.
//
//   dorudu_bench [runs]       (WIN16_BIN_DIR names the programs' directory)
#include "win16/testing/TempPrefix.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

using namespace std::chrono;
using win16::testing::Child;

namespace {

#ifndef WIN16_DEFAULT_BIN_DIR
#define WIN16_DEFAULT_BIN_DIR "build/bin"
#endif

const char* const kAnswerOk = "OK\n";

struct Run {
    unsigned long bytes = 0, blocks = 0;
    unsigned long seconds[3] = {};
    double wall[3] = {};
    bool ok = false;
};

// Waits for `needle` after what was seen so far; returns the time it appeared.
bool WaitFor(Child& child, size_t& seen, const std::string& needle, steady_clock::time_point& when)
{
    while (child.out().find(needle, seen) == std::string::npos) {
        if (!child.wait_for_output(needle, minutes(10)) && child.out().find(needle, seen) == std::string::npos)
            return false;
    }
    when = steady_clock::now();
    seen = child.out().find(needle, seen) + needle.size();
    return true;
}

unsigned long SecondsAfter(const std::string& text, size_t from, const char* phrase)
{
    std::smatch m;
    std::string rest = text.substr(from);
    std::regex re(std::string(phrase) + " in ([0-9]+) seconds");
    return std::regex_search(rest, m, re) ? std::stoul(m[1]) : 0;
}

Run RunOnce()
{
    Run run;
    win16::testing::TempPrefix prefix;
    Child child(win16::testing::program("DORUDU"), {}, {{"WIN16_UI", "console"}});
    size_t seen = 0;
    steady_clock::time_point t0, t1;

    auto start = steady_clock::now();
    if (!WaitFor(child, seen, "seconds", t1))
        return run;
    run.wall[0] = duration<double>(t1 - start).count();
    std::smatch m;
    std::regex re("Allocated ([0-9]+) bytes in ([0-9]+) blocks\\s*in ([0-9]+) seconds");
    const std::string out = child.out();
    if (std::regex_search(out, m, re)) {
        run.bytes = std::stoul(m[1]);
        run.blocks = std::stoul(m[2]);
        run.seconds[0] = std::stoul(m[3]);
    }
    child.write_stdin(kAnswerOk);

    if (!WaitFor(child, seen, "Starting row-major access", t0))
        return run;
    size_t row_from = seen;
    child.write_stdin(kAnswerOk);
    t0 = steady_clock::now();
    if (!WaitFor(child, seen, "Row-major access in", t1))
        return run;
    run.wall[1] = duration<double>(t1 - t0).count();
    child.write_stdin(kAnswerOk);

    if (!WaitFor(child, seen, "Starting (possibly thrashing) column-major access", t0))
        return run;
    child.write_stdin(kAnswerOk);
    t0 = steady_clock::now();
    if (!WaitFor(child, seen, "Column-major access in", t1))
        return run;
    run.wall[2] = duration<double>(t1 - t0).count();
    child.write_stdin(kAnswerOk);
    child.close_stdin();

    win16::testing::RunResult result = child.wait(seconds(30));
    run.seconds[1] = SecondsAfter(result.out, row_from, "Row-major access");
    run.seconds[2] = SecondsAfter(result.out, row_from, "Column-major access");
    run.ok = result.exit_code == 0;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    setenv("WIN16_BIN_DIR", WIN16_DEFAULT_BIN_DIR, 0);
    std::printf("%-4s %10s %7s | %-20s | %-26s | %s\n", "run", "bytes", "blocks", "DORUDU s (alloc/row/col)",
                "wall s (alloc/row/col)", "col/row");
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        Run run = RunOnce();
        if (!run.ok) {
            std::printf("%-4d run failed\n", i + 1);
            ++failures;
            continue;
        }
        double ratio = run.wall[1] > 0 ? run.wall[2] / run.wall[1] : 0;
        std::printf("%-4d %10lu %7lu | %6lu %6lu %6lu       | %8.3f %8.3f %8.3f | %6.2f\n", i + 1, run.bytes,
                    run.blocks, run.seconds[0], run.seconds[1], run.seconds[2], run.wall[0], run.wall[1],
                    run.wall[2], ratio);
    }
    return failures ? 1 : 0;
}
