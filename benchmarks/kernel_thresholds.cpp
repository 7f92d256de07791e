// Re-measures the thresholds the native kernels decide by. For each one it times
// the two sides of the decision (or the candidates of a size) across a range
// around the value in the code, on this machine, and prints where one side
// overtakes the other beside that value, so a new machine can re-tune them
// instead of trusting numbers measured elsewhere. Each threshold's comment in
// src/ names its line here ("re-measured by benchmarks/kernel_thresholds.cpp:
// `small-rows`").
//
//   kernel_thresholds [--quick | --smoke] [--only LINE,...] [--json PATH] [--list]
//
// Built and run by benchmarks/kernel_thresholds.py, with the engine's flags.
//
// The kernels' source is compiled into this file (the include below), so the
// internal entry points (the blocked and streamed products, the register tiles)
// and the constants at file scope are the engine's own. Where the code chooses a
// thread count or a size inside a function, the side it does not take is run by
// a copy of that function's loop with the choice passed in; every copy is checked
// bit for bit against the engine before anything is timed, and the run stops if
// one disagrees. Compiled inference (src/core/inference/inference_graph.cpp) is
// copied the same way, on the kernels it calls, and so are the constants declared
// inside functions or in files not compiled here: the smoke test
// (tests/packaging/test_kernel_thresholds.py) compares those copies with the source.
//
// Timing: every side is warmed up, then timed in samples of a few milliseconds,
// the sides of one comparison taking turns sample by sample; a side's time is the
// median of its samples. The calling thread and the two threads of the OpenMP
// team are pinned to the first two CPUs the process may run on. Operands are
// reused call after call, as in a training loop or repeated predictions, so they
// are as warm in the caches as they are there.
#include "kernels/matrix_product.cpp"  // NOLINT: the kernels' internals, see above

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/optimizers/optimizer.h"
#include "kernels/activation.h"

namespace {

namespace ei = Eigen::internal;
namespace zk = zorvane::kernels;
using zk::Activation;
using zorvane::Index;
using zorvane::Matrix;

// Times competing ways of running the same kernel work and records which one wins at each size.
// After the options are read and the copied loops checked, each routine in kLines builds random
// operands, wraps the rival calls in Side objects and hands them to measure. The medians go to
// report_switch for a two-sided sweep or report_choice for a set of sizes, and both print a table
// and append to g_findings. The summary and the JSON are written from that list, so they come
// last. The mode must be settled first, since sweep lengths and sample counts depend on it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Copies of constants this file cannot reach: declared inside a function, or in
// a file compiled elsewhere. Checked against the source by the smoke test.

namespace copied {
// src/kernels/matrix_product.cpp, product_bias_activation
constexpr double kEpilogueMinElementsPerThread = 1 << 16;
// src/kernels/activation.cpp
constexpr Index kEpilogueElements = 2048;
// A per-thread minimum, so the total at which a second thread starts is twice this: 2 x 65,536 =
// 131,072 values. The lines below do that doubling before they report the code's switch.
constexpr double kBackwardMinElementsPerThread = 1 << 16;
// Given to share_of as the unit for cutting columns between threads: 16 floats are 64 bytes.
constexpr Index kBackwardGrain = 16;
// src/core/optimizers/optimizer.h, update_parameters
constexpr double kOptimizerMinElementsPerThread = 1 << 15;
constexpr Index kOptimizerGrain = 64;
// src/core/inference/inference_graph.cpp
constexpr Index kReplayRows = 8;
// The floor of the byte budget in rule_block_rows. The budget is half the second-level cache, so
// this value takes over once that cache is smaller than 512 KiB.
constexpr Index kMinBlockBytes = 256 * 1024;
// Used in three places that must agree: the smallest block, the multiple every block is rounded
// to, and the unit in which rows are shared between threads. The scratch buffers in net_native are
// large enough only while block sizes are multiples of it.
constexpr Index kMinBlockRows = 8;
constexpr Index kMaxBlockRows = 256;
constexpr Index kPackRows = 128;
constexpr double kMinWorkPerThread = 1 << 21;
constexpr Index kColumnRows = 8;
// Again per thread: sharing columns starts at 2 x 131,072 = 262,144 multiply-adds, far below the 2
// x 2^21 = 4,194,304 needed for sharing rows.
constexpr double kMinColumnWorkPerThread = 1 << 17;
// 2^26 = 67,108,864 multiply-adds. net_native turns this into a number of rows by dividing by the
// net's work per row, so a wide net gets rounds of few rows and a small one gets rounds of
// thousands.
constexpr double kWorkPerRound = 1 << 26;
}  // namespace copied

// ---------------------------------------------------------------------------
// Options, output

enum class Mode { full, quick, smoke };
Mode g_mode = Mode::full;
// Names given to --only. An empty set means that every line runs; main checks the names against
// kLines before anything is timed, so a misspelt one cannot lead to an empty run.
std::set<std::string> g_only;

bool smoke() { return g_mode == Mode::smoke; }

// A sweep: the full list, a shorter one for --quick, two or three points for --smoke.
template <class T>
std::vector<T> pick(std::vector<T> full, std::vector<T> quick, std::vector<T> tiny) {
    // Callers may pass an empty list for a mode only if they skip the sweep in that mode, as the
    // second family of line_product_threads does for smoke. The report functions need at least one
    // point.
    if (g_mode == Mode::smoke) return tiny;
    if (g_mode == Mode::quick) return quick;
    return full;
}

std::string number(double x) {
    char text[32];
    if (std::isinf(x)) return x > 0 ? "never" : "-inf";
    if (std::isnan(x)) return "-";
    const double a = std::fabs(x);
    if (a >= 1e9) {
        std::snprintf(text, sizeof text, "%.3gG", x / 1e9);
    } else if (a >= 1e6) {
        std::snprintf(text, sizeof text, "%.3gM", x / 1e6);
    } else if (a >= 1e4) {
        std::snprintf(text, sizeof text, "%.3gK", x / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.4g", x);
    }
    return text;
}

// Drops decimals as the time grows, so that short and long times fit the same column: 1.234 us
// keeps three, 12.3 us keeps one, and from 1,000 us on there are none.
std::string micros(double seconds) {
    char text[32];
    const double us = seconds * 1e6;
    std::snprintf(text, sizeof text, us < 10 ? "%.3f" : us < 1000 ? "%.1f" : "%.0f", us);
    return text;
}

std::string fixed(double x, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, x);
    return text;
}

// Escapes the two characters that would end or alter a JSON string. That is enough for the names,
// paths and labels passed in here, which hold no control characters.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// JSON has no infinity or NaN, so the two take other forms: a switch that is not reached becomes
// the string "never", and a missing value becomes null. A reader must therefore accept a string
// where a number usually stands. Ten significant digits keep the integer constants exact, for
// example 67108864.
std::string json_number(double x) {
    if (std::isnan(x)) return "null";
    if (std::isinf(x)) return x > 0 ? "\"never\"" : "null";
    std::ostringstream s;
    s.precision(10);
    s << x;
    return s.str();
}

// One row of the summary: a family of one line and what it found.
struct Finding {
    // The report functions fill this struct by position, not by name, so a field added or moved
    // here has to be added or moved in both of their push_back calls as well.
    std::string line;
    std::string family;
    std::string constant;
    std::string file;
    bool copied;        // the value is a copy (see namespace copied)
    double value;       // the constant's value in the code
    std::string unit;   // of code and measured
    double code;        // where the code switches sides, or the size it uses
    double measured;    // where the measured times switch, or the fastest size
    double before;      // for a switch: the point before it (NaN if none)
    std::string text;   // the measured value as printed
    std::string kind;   // "switch" or "choice"
    std::string where;  // for a switch: "found", "never" (not in range), "from-start"
    double ratio;       // for a choice: the code's time over the fastest
    // Set by two different tests: far_from for a switch, and a ratio above 1.10 for a choice.
    bool far;
    bool bits_neutral;  // whether re-tuning it leaves every result's bits as they are
};
// Filled in the order the lines run and read only after the last one has finished, by
// print_summary and write_json.
std::vector<Finding> g_findings;

void heading(const std::string& line, const std::string& what) {
    std::printf("\n== %s: %s\n", line.c_str(), what.c_str());
}

// ---------------------------------------------------------------------------
// Machine, pinning

std::vector<int> allowed_cpus() {
    // Asks for the mask of the calling thread (pid 0). If the call fails the list stays empty, and
    // pin_team then leaves the threads wherever the system puts them.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
    return cpus;
}

// The list is read once and kept, and that matters: pinning narrows the caller's own mask to one
// CPU, so asking again after pin_team would report a single CPU and put both team threads on it.
const std::vector<int>& cpus() {
    static const std::vector<int> list = allowed_cpus();
    return list;
}

// Acts on the thread that calls it and on no other, which is why pin_team has each member of the
// team make the call from inside the parallel region.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The caller on the first CPU, team thread t on CPU t. Repeated before every
// comparison (a few system calls), in case the runtime started new threads.
void pin_team() {
    // With no known CPUs there is nothing to pin to, and the modulo in the parallel region below
    // would divide by zero. With exactly one CPU the modulo sends both threads to it.
    if (cpus().empty()) return;
    pin_to(cpus()[0]);
#pragma omp parallel num_threads(2)
    { pin_to(cpus()[static_cast<std::size_t>(omp_get_thread_num()) % cpus().size()]); }
}

// Reports where the two threads really are, as a check on the pinning. An entry stays -1 if the
// runtime gave the region fewer than two threads; the mask with 1 keeps the index inside the
// array.
std::string team_cpus() {
    int where[2] = {-1, -1};
#pragma omp parallel num_threads(2)
    { where[omp_get_thread_num() & 1] = sched_getcpu(); }
    return std::to_string(where[0]) + ", " + std::to_string(where[1]);
}

// Takes the first "model name" row of /proc/cpuinfo and skips the colon and the space after it.
// Where the file or such a row does not exist, the answer is "unknown" and the run goes on.
std::string cpu_model() {
    std::ifstream info("/proc/cpuinfo");
    std::string row;
    while (std::getline(info, row)) {
        if (row.rfind("model name", 0) == 0) {
            const auto colon = row.find(':');
            return colon == std::string::npos ? row : row.substr(colon + 2);
        }
    }
    return "unknown";
}

// sysconf can answer 0 or -1 for a cache it knows nothing about. Such values pass through
// unchanged, because -1 / 1024 would round to 0 and hide the difference.
long kib(long bytes) { return bytes > 0 ? bytes / 1024 : bytes; }

void describe_machine() {
    std::printf("# kernel thresholds\n");
    std::printf("cpu: %s; %ld online, this run on cpus", cpu_model().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    for (const int c : cpus()) std::printf(" %d", c);
    std::printf("\n");
    std::printf("caches (sysconf): L1d %ld KiB, L2 %ld KiB, L3 %ld KiB, line %ld B\n",
                kib(sysconf(_SC_LEVEL1_DCACHE_SIZE)), kib(sysconf(_SC_LEVEL2_CACHE_SIZE)),
                kib(sysconf(_SC_LEVEL3_CACHE_SIZE)), sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
    std::printf(
        "caches (Eigen, what its blocking and the inference blocks use): L1 %ld KiB, L2 %ld "
        "KiB, L3 %ld KiB\n",
        kib(Eigen::l1CacheSize()), kib(Eigen::l2CacheSize()), kib(Eigen::l3CacheSize()));
    std::printf("vectors: %d floats (%s); Eigen %d.%d.%d; compiler %s\n", zk::kLanes,
#if defined(EIGEN_VECTORIZE_AVX512)
                "AVX-512",
#elif defined(EIGEN_VECTORIZE_AVX)
                "AVX",
#else
                "SSE or none",
#endif
                EIGEN_WORLD_VERSION, EIGEN_MAJOR_VERSION, EIGEN_MINOR_VERSION, __VERSION__);
    const char* mode = g_mode == Mode::full ? "full" : g_mode == Mode::quick ? "quick" : "smoke";
    std::printf("mode: %s; each time the median of %s samples\n", mode,
                g_mode == Mode::full    ? "11"
                : g_mode == Mode::quick ? "5"
                                        : "3");
    // The run goes on, since the one-thread lines and the check of the copies still hold. Only
    // comparisons that involve two threads lose their meaning.
    if (cpus().size() < 2) {
        std::printf("warning: one CPU only; the two-thread sides share it and mean nothing\n");
    }
}

// ---------------------------------------------------------------------------
// Timing

using Clock = std::chrono::steady_clock;

struct Side {
    std::function<void()> run;
    // The engine's thread limit while it runs: 1 for the engine's own one-thread
    // side (so it cannot pick two), 2 for copies that are given their count.
    int threads = 2;
};

// The thread limit is set before the clock starts, so changing it costs no measured time. It also
// stays in force afterwards: whoever calls this has to put the limit back, as measure does at its
// end.
double run_for(const Side& side, long reps) {
    zk::set_product_threads(side.threads);
    const auto start = Clock::now();
    for (long i = 0; i < reps; ++i) side.run();
    const std::chrono::duration<double> took = Clock::now() - start;
    return took.count();
}

// Takes a copy because it sorts. With an even count it averages the middle pair, so {1, 2, 4, 9}
// gives 3. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Seconds per call of each side, the median of interleaved samples.
std::vector<double> measure(const std::vector<Side>& sides) {
    const int samples = g_mode == Mode::full ? 11 : g_mode == Mode::quick ? 5 : 3;
    const double sample_seconds = g_mode == Mode::full ? 3e-3 : g_mode == Mode::quick ? 1e-3 : 1e-4;
    // Done before the warm-up, so that calibration already runs on the CPUs the samples will use
    // and the operands are warm in the right caches.
    pin_team();
    std::vector<long> reps(sides.size(), 1);
    for (std::size_t i = 0; i < sides.size(); ++i) {
        // Warm-up and calibration at once: double the count until a sample lasts long
        // enough (and at least twice, so the first call's misses are behind).
        for (int round = 0;; ++round) {
            // Each round runs the side and then raises its count, even if the first rounds were
            // already long enough. The count therefore goes from 1 to at least 2 and then at least
            // 3 before the loop may stop at round 2, and a slow side still makes three calls per
            // sample.
            const double took = run_for(sides[i], reps[i]);
            if (round >= 2 && took >= sample_seconds) break;
            // An upper bound for a side so short that it would not fill a sample; without it the
            // count could go on growing.
            if (reps[i] >= (1L << 26)) break;
            const double scale = took > 0 ? sample_seconds / took : 2.0;
            // Aims 20% past the wanted length, but grows by at most a factor of four and at least
            // by one. At a goal of 3 ms, one call that took 1 ms gives 1 x 3 x 1.2 = 3.6, so 3
            // calls next; one that took 0.1 ms would ask for 36 and gets 4. The lower bound keeps
            // the loop moving when the product rounds down to the same count.
            reps[i] = std::max(reps[i] + 1,
                               std::min(reps[i] * 4, static_cast<long>(reps[i] * scale * 1.2)));
        }
    }
    std::vector<std::vector<double>> times(sides.size());
    for (int s = 0; s < samples; ++s) {
        for (std::size_t j = 0; j < sides.size(); ++j) {
            // With two sides, sample 0 runs them as 0, 1 and sample 1 as 1, 0. A drift in clock
            // speed or a cache left warm by the other side is then spread over both instead of
            // favouring one.
            const std::size_t i = (j + s) % sides.size();  // each side leads in turn
            times[i].push_back(run_for(sides[i], reps[i]) / reps[i]);
        }
    }
    // run_for leaves the limit of whichever side ran last. Going back to two gives the next line,
    // and the engine calls made outside measure, the same starting state.
    zk::set_product_threads(2);
    std::vector<double> result;
    for (const auto& t : times) result.push_back(median(t));
    return result;
}

// ---------------------------------------------------------------------------
// A sweep of two sides: `lower` is what the code runs below its switch, `upper`
// from it on. Times within 3% of each other are a tie. The measured switch lies
// between the last point where upper is behind (or tied, before the first point
// it is ahead) and the first point from which it is ahead and never again behind.

struct Point {
    // The size on the sweep's axis, in the unit named by Family::unit. It must rise from point to
    // point, since measured_switch reads the list as an ordered range.
    double x;
    double lower;
    double upper;
};

// Applied in both directions, so there is a band where neither side counts as ahead. With lower at
// 100 us, upper is behind above 103 us and ahead below about 97.1 us; at 102 us both tests are
// false.
constexpr double kNoise = 1.03;

bool upper_behind(const Point& p) { return p.upper > p.lower * kNoise; }
bool upper_ahead(const Point& p) { return p.upper * kNoise < p.lower; }

struct Switch {
    double before;      // the point before the switch (NaN from the start)
    double at;          // the first point of the upper side's run (inf if none)
    std::string where;  // "found", "from-start", "never"
};

// Walks from the largest x down and stops at the first point where upper is behind, remembering
// the smallest x where it was clearly ahead. For up/low ratios 1.2, 0.9, 1.1, 1.0, 0.8 it sets the
// last point, passes the tie and stops at 1.1: the early win at 0.9 does not count, and the switch
// lies between the fourth and fifth points. A tie neither stops the walk nor moves the switch.
Switch measured_switch(const std::vector<Point>& points) {
    std::size_t at = points.size();
    for (std::size_t i = points.size(); i-- > 0;) {
        if (upper_behind(points[i])) break;
        if (upper_ahead(points[i])) at = i;
    }
    // Tested before the case of index 0 so that an empty list, where both hold, comes out as
    // "never" and points[0] is not read.
    if (at == points.size()) return {std::nan(""), kInf, "never"};
    if (at == 0) return {std::nan(""), points[0].x, "from-start"};
    return {points[at - 1].x, points[at].x, "found"};
}

// Far: the whole interval the switch lies in is more than a factor of two away.
bool far_from(const Switch& s, double code, const std::vector<Point>& points) {
    if (points.empty()) return false;
    // An infinite code value means the code never takes the upper side. Any switch that was
    // measured then disagrees with it, however large its x.
    if (std::isinf(code)) return s.where != "never";
    // No switch in range says only that it lies beyond the last point. That counts as far only
    // when the sweep reached at least twice the code's value; a shorter sweep proves nothing.
    if (s.where == "never") return points.back().x >= 2 * code;
    // Here only an upper bound is known: the switch is at the first point or below it. It is far
    // when even that bound is at most half the code's value.
    if (s.where == "from-start") return s.at <= code / 2;
    // With a code value of 8, a measured interval of (16, 24] is far because its lower end is
    // already 2 x 8, while (12, 16] is not, since the switch may lie just above 12.
    return s.at <= code / 2 || s.before >= 2 * code;
}

// The printed interval is open on the left and closed on the right: at the first number upper was
// not yet clearly ahead, at the second it was. The "never" form reads the last point, so the sweep
// must not be empty.
std::string switch_text(const Switch& s, const std::vector<Point>& points) {
    if (s.where == "never") return "> " + number(points.back().x) + " (not in range)";
    if (s.where == "from-start") return "<= " + number(s.at);
    return "(" + number(s.before) + ", " + number(s.at) + "]";
}

struct Family {
    std::string line, family, constant, file;
    bool copied;
    // The constant as it stands in the source, which need not equal the switch on the x axis. A
    // per-thread minimum of 65,536 has a code value of 131,072, and an inclusive limit has a code
    // value one higher.
    double value;
    std::string unit;
    double code;  // the code's switch, in the unit of x
    bool bits_neutral;
};

// Points are printed with '*' where the side the code takes there is the slower
// one by more than the noise.
void report_switch(const Family& f, const std::string& lower_name, const std::string& upper_name,
                   const std::vector<Point>& points) {
    std::printf("  %s   (x: %s; lower = %s, upper = %s)\n", f.family.c_str(), f.unit.c_str(),
                lower_name.c_str(), upper_name.c_str());
    std::printf("    %10s %11s %11s %8s\n", "x", "lower us", "upper us", "up/low");
    for (const Point& p : points) {
        // The code takes the upper side from x = code on, inclusive. Constants that mean "up to
        // and including" are therefore passed in as value + 1; passing the bare value would judge
        // the boundary point against the wrong side.
        const bool code_upper = p.x >= f.code;
        const bool wrong = code_upper ? upper_behind(p) : upper_ahead(p);
        std::printf("    %10s %11s %11s %8s%s\n", number(p.x).c_str(), micros(p.lower).c_str(),
                    micros(p.upper).c_str(), fixed(p.upper / p.lower, 2).c_str(),
                    wrong ? " *" : "");
    }
    const Switch s = measured_switch(points);
    const bool far = far_from(s, f.code, points);
    std::printf("    switch: code %s, measured %s%s\n", number(f.code).c_str(),
                switch_text(s, points).c_str(), far ? "   <-- far" : "");
    g_findings.push_back({f.line, f.family, f.constant, f.file, f.copied, f.value, f.unit, f.code,
                          s.at, s.before, switch_text(s, points), "switch", s.where, std::nan(""),
                          far, f.bits_neutral});
}

// Several sizes of one choice: the fastest beside the code's.
void report_choice(const Family& f, const std::vector<double>& sizes,
                   const std::vector<std::string>& labels, const std::vector<double>& times) {
    std::printf("  %s   (%s)\n", f.family.c_str(), f.unit.c_str());
    // sizes.size() serves as "not found". It stays so when the code's size is not among the
    // candidates, and then the ratio is NaN and the finding cannot be marked far.
    std::size_t best = 0, code = sizes.size();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (times[i] < times[best]) best = i;
        // An exact comparison of doubles is sound here, because both come from small integers or
        // powers of two that a double holds exactly.
        if (sizes[i] == f.code) code = i;
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::printf("    %10s %11s us %7s%s\n", labels[i].c_str(), micros(times[i]).c_str(),
                    fixed(times[i] / times[best], 2).c_str(),
                    i == code ? "  <- code" : (i == best ? "  <- fastest" : ""));
    }
    const double ratio = code < sizes.size() ? times[code] / times[best] : std::nan("");
    // A choice needs a wider margin than the 3% used for ties: it is far only when the code's size
    // takes more than 1.10 times as long as the fastest.
    const bool far = code < sizes.size() && ratio > 1.10;
    std::printf("    choice: code %s, fastest %s, code's time %s of the fastest's%s\n",
                labels[code < sizes.size() ? code : best].c_str(), labels[best].c_str(),
                fixed(ratio, 2).c_str(), far ? "   <-- far" : "");
    g_findings.push_back({f.line, f.family, f.constant, f.file, f.copied, f.value, f.unit, f.code,
                          sizes[best], std::nan(""), labels[best], "choice", "", ratio, far,
                          f.bits_neutral});
}

// Eigen fills this from std::rand with values in [-1, 1], so the seed set in main makes the
// operands repeat from run to run, provided the same lines run in the same order.
Matrix random_matrix(Index rows, Index cols) { return Matrix::Random(rows, cols); }

// Compares bytes, not values: +0 and -0 differ here although they are equal as floats, and equal
// NaN patterns match. The shapes are checked first so that memcmp stays inside both matrices.
bool same_bits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// ---------------------------------------------------------------------------
// Copies of the engine's loops with the choice passed in. Each mirrors the
// function named beside it line for line; the checks in check_copies() compare
// their results with the engine's, bit for bit.

// zk::blocked_product, with `threads` given instead of chosen.
template <int LhsOrder, int RhsOrder>
void blocked_on(int threads, Index m, Index n, Index k, zk::Operand lhs, zk::Operand rhs,
                Matrix& out, bool assign) {
    using Gemm = ei::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder,
                                                   false, Eigen::RowMajor, 1>;
    // A row-major matrix read as column-major is its own transpose. The weight gradient uses this:
    // it passes a (m x k, row-major) with a ColMajor order and gets the k x m left operand without
    // copying it.
    constexpr bool lhs_transposed = LhsOrder == Eigen::ColMajor;
    zk::BoundBlocking shape(m, n, k);
    thread_local std::vector<zk::PackingBuffers> caller_buffers;
    if (caller_buffers.size() < static_cast<std::size_t>(threads)) caller_buffers.resize(threads);
    // All buffers are sized here by the caller, before any team thread starts. The vector only
    // grows, so repeated calls reuse the memory and the timing is not spent on allocation.
    for (int t = 0; t < threads; ++t) caller_buffers[t].reserve(shape.size_a(), shape.size_b());
    // The pointer is needed because caller_buffers is thread_local: inside run_chunk its name
    // would mean the executing thread's own vector, which may be empty. Taking the address here
    // gives every thread the caller's buffers, indexed by t.
    zk::PackingBuffers* const buffers = caller_buffers.data();
    constexpr Index kRowPanel = ei::gebp_traits<float, float>::nr;
    auto run_chunk = [&](int t) {
        Index first = 0, last = 0;
        zk::share_of(m, threads, t, kRowPanel, first, last);
        const Index rows = last - first;
        if (rows <= 0) return;
        // Eigen's kernel adds into its result, so an assigned product must start from zero. Each
        // thread clears only the rows it owns, just before it fills them; with assign false the
        // old contents stay and are added to.
        if (assign) std::fill_n(out.data() + first * out.cols(), rows * out.cols(), 0.0f);
        // A copy per thread, because bind attaches packing memory to it. Binding the shared shape
        // would make the threads pack over each other.
        zk::BoundBlocking blocking = shape;
        blocking.bind(buffers[t].a.get(), buffers[t].b.get());
        Gemm::run(rows, n, k, lhs.row(first, lhs_transposed), lhs.stride, rhs.data, rhs.stride,
                  out.data() + first * out.cols(), 1, out.cols(), 1.0f, blocking, nullptr);
    };
    if (threads == 1) {
        run_chunk(0);
        return;
    }
    zk::run_on_threads(threads, run_chunk);
}

// What product_assign runs for an (m, k) x (k, n) product without the row kernels.
void eigen_product(const Matrix& a, const Matrix& b, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = b.cols();
    if (!zk::takes_blocked_path(m, n, k)) {
        out.noalias() = a * b;
        return;
    }
    zk::blocked_product<Eigen::RowMajor, Eigen::RowMajor>(m, n, k, {a.data(), k}, {b.data(), n},
                                                          out, true);
}

// zk::narrow_rows_product (no bias, no activation), with `threads` given.
void narrow_on(int threads, const Matrix& a, const Matrix& b, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = b.cols();
    // Rounded up, so the last thread may get less or nothing: 5 rows on two threads split 3 and 2,
    // and 1 row splits 1 and 0, where the second thread returns at once. Each output row is
    // written by one thread alone, so the thread count cannot change its bits.
    const Index chunk = (m + threads - 1) / threads;
    auto run_chunk = [&](int t) {
        const Index first = t * chunk;
        const Index rows = std::min(chunk, m - first);
        if (rows <= 0) return;
        zk::rows_product(a.data() + first * k, k, rows, k, b.data(), n, n, nullptr,
                         Activation::none, 0.0f, out.data() + first * n, n);
    };
    if (threads == 1) {
        run_chunk(0);
        return;
    }
    zk::run_on_threads(threads, run_chunk);
}

// zk::stream_columns_for, with tiles of up to MaxN columns of g instead of kStreamCols.
template <int MaxN, int N = 1>
void stream_columns_upto(Index n, const float* a, Index lda, Index rows, Index k, const float* g,
                         Index ldg, Index first, float* out, Index ldo) {
    // Turns the runtime width n into a template argument by trying N = 1, 2, ... up to MaxN. A
    // width outside 1..MaxN would do nothing at all, so the caller has to cut its columns into
    // pieces of at most MaxN first.
    if constexpr (N <= MaxN) {
        if (n == N) {
            zk::stream_columns<N>(a, lda, rows, k, g, ldg, first, out, ldo);
        } else {
            stream_columns_upto<MaxN, N + 1>(n, a, lda, rows, k, g, ldg, first, out, ldo);
        }
    }
}

// zk::streamed_lhs_transposed, with the threads, the row chunk and the tile width given.
template <int MaxN = zk::kStreamCols>
void streamed_on(int threads, Index chunk, const Matrix& a, const Matrix& g, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = g.cols();
    const Index blocks = (k + zk::kStreamBlock - 1) / zk::kStreamBlock;
    // The unit of sharing is a block of a's columns, which is a block of rows of out. More threads
    // than blocks would have nothing to own, so the count is capped.
    threads = static_cast<int>(std::min<Index>(threads, blocks));
    auto run_blocks = [&](Index b_first, Index b_end) {
        // Row chunks are the outermost loop, so each element of out receives the chunks' sums in
        // the same order whatever the thread count. Another chunk size groups the additions
        // differently and can change the last bits.
        for (Index r = 0; r < m; r += chunk) {
            const Index rows = std::min(chunk, m - r);
            const float* ar = a.data() + r * k;
            const float* gr = g.data() + r * n;
            for (Index b = b_first; b < b_end; ++b) {
                // Cuts g into tiles of MaxN columns with a narrower one at the end: 10 columns
                // with MaxN = 4 give tiles of 4, 4 and 2.
                for (Index j = 0; j < n; j += MaxN) {
                    stream_columns_upto<MaxN>(std::min<Index>(MaxN, n - j), ar, k, rows, k, gr + j,
                                              n, b * zk::kStreamBlock, out.data() + j, n);
                }
            }
        }
    };
    if (threads == 1) {
        run_blocks(0, blocks);
        return;
    }
    const Index share = (blocks + threads - 1) / threads;
    zk::run_on_threads(threads, [&](int t) {
        // Both ends are clamped because the rounded-up share can overshoot: 5 blocks on 4 threads
        // have a share of 2, so the last thread would start at 6 and gets the empty range 5..5
        // instead.
        run_blocks(std::min(blocks, t * share), std::min(blocks, (t + 1) * share));
    });
}

// zk::rows_tiles without its branch to streamed_row: the register tiles alone.
void tiles_only(const float* x, Index x_stride, Index rows, Index depth, const float* w,
                Index w_stride, Index n, const float* bias, Activation act, float alpha, float* out,
                Index out_stride) {
    using zk::kLanes;
    using zk::kPanel;
    Index j = 0;
    // Takes whole panels first and leaves the rest to the one matching tile below. With 8-float
    // packets and 16-column panels, 500 columns are 31 panels and a rest of 4, which goes to the
    // partly filled single packet.
    for (; j + kPanel <= n; j += kPanel) {
        // The whole depth is summed in one pass, so this stage is at once the first and the last:
        // it starts from nothing (false) and finishes with bias and activation (true). packed_on
        // shows the same two flags for a depth that is cut into slices.
        const zk::TileStage stage{false, true, bias ? bias + j : nullptr, act, alpha};
        zk::row_tiles<2, false, false>(x, x_stride, rows, depth, w + j, w_stride, kLanes, stage,
                                       out + j, out_stride);
    }
    const Index rest = n - j;
    if (rest == 0) return;
    const zk::TileStage stage{false, true, bias ? bias + j : nullptr, act, alpha};
    if (rest > kLanes) {
        zk::row_tiles<2, true, true>(x, x_stride, rows, depth, w + j, w_stride,
                                     static_cast<int>(rest - kLanes), stage, out + j, out_stride);
    } else if (rest == kLanes) {
        zk::row_tiles<1, false, false>(x, x_stride, rows, depth, w + j, w_stride, kLanes, stage,
                                       out + j, out_stride);
    } else {
        zk::row_tiles<1, true, true>(x, x_stride, rows, depth, w + j, w_stride,
                                     static_cast<int>(rest), stage, out + j, out_stride);
    }
}

// zk::rows_product_packed (no bias, no activation), with the depth chunk given and
// G rows per register tile instead of kRowGroup.
template <int G = zk::kRowGroup>
void packed_on(Index chunk_depth, const float* x, Index x_stride, Index rows, Index depth,
               const float* packed, Index n, float* out, Index out_stride) {
    using zk::kLanes;
    using zk::kPanel;
    for (Index j = 0; j < n; j += kPanel) {
        // Each panel holds depth rows of kPanel floats, so the panel that starts at column j
        // begins at float j * depth. That holds only while j is a multiple of kPanel. Inside a
        // panel the weight stride is kPanel, also for the last and narrower one.
        const float* panel = packed + j * depth;
        const Index width = std::min(kPanel, n - j);
        Index k = 0;
        // A do-while, so a depth of zero still makes one pass, marked as both first and last, and
        // the tile gets its chance to write the output.
        do {
            const Index chunk = std::min(chunk_depth, depth - k);
            // The flags say whether earlier slices have left partial sums in out and whether this
            // slice is the last. A depth of 300 in chunks of 128 runs slices of 128, 128 and 44
            // with (false, false), (true, false) and (true, true).
            const zk::TileStage stage{k > 0, k + chunk >= depth, nullptr, Activation::none, 0.0f};
            const float* xk = x + k;
            const float* wk = panel + k * kPanel;
            if (width == kPanel) {
                zk::row_tiles<2, false, false, G>(xk, x_stride, rows, chunk, wk, kPanel, kLanes,
                                                  stage, out + j, out_stride);
            } else if (width > kLanes) {
                zk::row_tiles<2, false, true, G>(xk, x_stride, rows, chunk, wk, kPanel,
                                                 static_cast<int>(width - kLanes), stage, out + j,
                                                 out_stride);
            } else if (width == kLanes) {
                zk::row_tiles<1, false, false, G>(xk, x_stride, rows, chunk, wk, kPanel, kLanes,
                                                  stage, out + j, out_stride);
            } else {
                zk::row_tiles<1, false, true, G>(xk, x_stride, rows, chunk, wk, kPanel,
                                                 static_cast<int>(width), stage, out + j,
                                                 out_stride);
            }
            k += chunk;
        } while (k < depth);
    }
}

// The pass of product_bias_activation after its product, with `threads` given.
void epilogue_on(int threads, const float* bias, Activation act, Matrix& out) {
    const Index m = out.rows(), n = out.cols();
    // Works in place on whole rows, and every value depends only on itself and its column's bias,
    // so the way the rows are cut cannot alter a result. A thread whose share is empty skips the
    // call.
    zk::run_on_threads(threads, [&](int t) {
        Index first = 0, last = 0;
        zk::share_of(m, threads, t, 1, first, last);
        if (first < last) {
            zk::bias_activation_rows(bias, act, 0.01f, out.data() + first * n, last - first, n);
        }
    });
}

// zk::bias_activation_rows for a smooth activation, with `elements` values per
// activation call instead of kEpilogueElements (the rectifiers take one pass).
void bias_activation_per(Index elements, const float* bias, Activation act, float* out, Index rows,
                         Index n) {
    // Counts in whole rows, with at least one. 2,048 elements give 204 rows at n = 10 and 4 rows
    // at n = 512; 256 elements at n = 512 would round to 0 and become 1. The inner max guards the
    // division when n is 0.
    const Index rows_per_call = std::max<Index>(1, elements / std::max<Index>(n, 1));
    for (Index r0 = 0; r0 < rows; r0 += rows_per_call) {
        const Index count = std::min(rows_per_call, rows - r0);
        float* block = out + r0 * n;
        if (bias != nullptr) {
            for (Index r = 0; r < count; ++r) {
                float* row = block + r * n;
                for (Index j = 0; j < n; ++j) row[j] = row[j] + bias[j];
            }
        }
        // The activation follows the bias pass block by block, not after all rows, so it reads
        // values that were written a moment ago. Larger blocks mean fewer calls, but by then the
        // values may have left the cache.
        zk::apply_activation(act, 0.01f, block, block, count * n);
    }
}

// zk::backward_epilogue, with `threads` given.
void backward_on(int threads, Activation act, const float* g, const float* v, float* dx, Index rows,
                 Index n, float* sums) {
    constexpr Index kGrain = copied::kBackwardGrain;
    const bool derive = act != Activation::none;
    zk::run_on_threads(threads, [&](int t) {
        Index first = 0, last = 0;
        // Shares columns, not rows. One thread then adds up a whole column from first row to last,
        // as a single thread would, so the sums keep their bits; sharing rows would need partial
        // sums to be joined.
        zk::share_of(n, threads, t, kGrain, first, last);
        const Index width = last - first;
        if (width <= 0) return;
        // With no rows there is no gradient to pass on, but the bias sums must still be defined,
        // so each thread zeroes its own columns and leaves.
        if (rows == 0) {
            if (sums != nullptr) std::fill(sums + first, sums + last, 0.0f);
            return;
        }
        const float* received = g;
        if (derive) {
            // A thread that owns every column can treat the block as one contiguous array.
            // Otherwise its columns are separated by the other thread's, and it has to go row by
            // row.
            if (width == n) {
                zk::activation_gradient(act, 0.01f, g, v, dx, rows * n);
            } else {
                for (Index r = 0; r < rows; ++r) {
                    const Index at = r * n + first;
                    zk::activation_gradient(act, 0.01f, g + at, v + at, dx + at, width);
                }
            }
            // The column sums are taken over the gradient after the activation's derivative.
            // Without an activation dx is not touched and the sums come straight from g.
            received = dx;
        }
        if (sums != nullptr) zk::band_column_sums(received + first, n, rows, width, sums + first);
    });
}

// zorvane::core::update_parameters, with `threads` given.
template <class Update>
void update_on(int threads, const std::vector<zorvane::autograd::Tensor*>& parameters,
               const std::vector<std::size_t>& positions, Update&& update) {
    zk::run_on_threads(threads, [&](int t) {
        // Every thread walks every parameter and takes its own slice of each, so one parallel
        // region serves the whole list. Slices of a parameter do not overlap, which lets update
        // write without locks. Parameters that do not require a gradient are skipped.
        for (const std::size_t i : positions) {
            if (!parameters[i]->requires_grad) continue;
            Index first = 0, last = 0;
            zk::share_of(parameters[i]->data.size(), threads, t, copied::kOptimizerGrain, first,
                         last);
            if (first < last) update(i, first, last);
        }
    });
}

// ---------------------------------------------------------------------------
// Compiled inference: InferenceGraph::run_native and what it calls, for a chain
// of dense steps (bias, ReLU between, none after the last), on the same kernels.

struct Net {
    struct Step {
        Matrix w, b;
        Activation act;
    };
    std::string name;
    Index in_width = 0;
    std::vector<Step> steps;
    std::vector<Index> widths;  // value i: the input (0) and each step's output
    double work_per_row = 0;
    Index widest_panels = 1;
    Index block_rows = 8;  // as InferenceGraph::layout_blocks picks it
    std::vector<Matrix> packed;
    std::vector<std::vector<Matrix>> spaces;  // per thread, one buffer per value
};

// Picks the rows per block so that two values of the widest size fit the byte budget. With a
// second-level cache of 1 MiB the budget is 524,288 bytes; a widest value of 784 gives 524,288 /
// (8 x 784) = 83, rounded down to 80. A widest value of 128 gives 512 and is clamped to 256. The
// widest value must not be zero.
Index rule_block_rows(Index widest) {
    const Index block_bytes =
        std::max<Index>(copied::kMinBlockBytes, static_cast<Index>(Eigen::l2CacheSize()) / 2);
    Index block = block_bytes / (2 * static_cast<Index>(sizeof(float)) * widest);
    block = std::clamp<Index>(block, copied::kMinBlockRows, copied::kMaxBlockRows);
    return block / copied::kMinBlockRows * copied::kMinBlockRows;
}

Net make_net(const std::string& name, const std::vector<Index>& widths) {
    Net net;
    net.name = name;
    net.in_width = widths[0];
    net.widths = widths;
    Index widest = widths[0];
    for (std::size_t i = 1; i < widths.size(); ++i) {
        // Every step but the last gets ReLU. The weights are scaled by 0.1 so that values do not
        // grow quickly from layer to layer.
        Net::Step s{random_matrix(widths[i - 1], widths[i]) * 0.1f, random_matrix(1, widths[i]),
                    i + 1 < widths.size() ? Activation::relu : Activation::none};
        net.steps.push_back(std::move(s));
        widest = std::max({widest, widths[i - 1], widths[i]});
        net.widest_panels = std::max(net.widest_panels, (widths[i] + 31) / 32);
        // Multiply-adds for one row through all steps. For widths 64, 128, 10 this is 64 x 128 +
        // 128 x 10 = 9,472; the inference lines multiply it by the rows to get their x axis.
        net.work_per_row += static_cast<double>(widths[i - 1]) * static_cast<double>(widths[i]);
        const Index size = zk::packed_weights_size(widths[i - 1], widths[i]);
        // Starts at zero because, as the inference-pack heading says, packing compares with the
        // last copy. The first call needs defined contents to compare with.
        net.packed.push_back(Matrix::Zero(1, size));
    }
    net.block_rows = rule_block_rows(widest);
    return net;
}

void ensure_spaces(Net& net, int threads, Index block_rows) {
    // Has to run before a team starts: resizing the outer vector moves the buffers the threads
    // point into. Buffers only grow, and resizing drops their contents, which is fine for scratch
    // values that every block writes before it reads them.
    if (net.spaces.size() < static_cast<std::size_t>(threads)) net.spaces.resize(threads);
    for (auto& buffers : net.spaces) {
        buffers.resize(net.widths.size());
        for (std::size_t v = 1; v < net.widths.size(); ++v) {
            if (buffers[v].rows() < block_rows) buffers[v].resize(block_rows, net.widths[v]);
        }
    }
}

// InferenceGraph::run_step for a dense step.
void net_step(const Net& net, std::size_t i, const float* x, Index ldx, Index rows, float* out,
              bool packed, std::vector<Matrix>& buffers, Index first, Index last) {
    const std::size_t output_value = net.steps.size();
    // The last value has no scratch buffer in use: the final step writes straight into the
    // caller's output. The first step likewise reads straight from x, with x's own stride.
    auto where = [&](std::size_t value) -> float* {
        return value == output_value ? out : buffers[value].data();
    };
    const Net::Step& s = net.steps[i];
    const float* in = i == 0 ? x : where(i);
    const Index ldi = i == 0 ? ldx : net.widths[i];
    const Index depth = net.widths[i], n = net.widths[i + 1];
    // first selects a band of output columns and shifts destination, bias and weights together;
    // the depth is not cut. Threads that share a step's columns call this with separate bands of
    // the same rows.
    float* dst = where(i + 1) + first;
    const float* bias = s.b.data() + first;
    if (packed) {
        // The offset first * depth is right only if the band starts at the edge of a packed panel.
        // net_rows always passes 0, and net_pack_share gets its bands from share_of with
        // kPackedColumnGrain as the unit.
        zk::rows_product_packed(in, ldi, rows, depth, net.packed[i].data() + first * depth,
                                last - first, bias, s.act, 0.0f, dst, n);
    } else {
        zk::rows_product(in, ldi, rows, depth, s.w.data() + first, n, last - first, bias, s.act,
                         0.0f, dst, n);
    }
}

// InferenceGraph::run_rows with the block size given.
void net_rows(const Net& net, const Matrix& X, Index first, Index count, float* out, bool packed,
              std::vector<Matrix>& buffers, Index block_rows) {
    if (count <= 0) return;
    const Index blocks = (count + block_rows - 1) / block_rows;
    // Evens out the blocks instead of leaving a short one at the end. 100 rows with blocks of 64
    // need 2 blocks, so 50 rows each, rounded up to 56: the blocks are 56 and 44, not 64 and 36.
    // The rounding cannot pass block_rows as long as that is a multiple of 8, which keeps every
    // block inside the buffers.
    Index per_block = (count + blocks - 1) / blocks;
    per_block =
        (per_block + copied::kMinBlockRows - 1) / copied::kMinBlockRows * copied::kMinBlockRows;
    const Index ldx = X.cols();
    const Index out_cols = net.widths.back();
    for (Index r = first; r < first + count; r += per_block) {
        const Index n = std::min(per_block, first + count - r);
        // All steps run on one block before the next block begins, so the values between steps
        // stay small and are overwritten by the next block. Only x and the output move forward
        // with r.
        for (std::size_t i = 0; i < net.steps.size(); ++i) {
            net_step(net, i, X.data() + r * ldx, ldx, n, out + r * out_cols, packed, buffers, 0,
                     net.widths[i + 1]);
        }
    }
}

// InferenceGraph::pack_weights_share.
void net_pack_share(Net& net, int t, int sharing) {
    // Each thread packs its own columns of every step. No thread may use the packed weights until
    // all have finished, so the caller must put a barrier between packing and the first product.
    for (std::size_t i = 0; i < net.steps.size(); ++i) {
        const Index depth = net.widths[i], n = net.widths[i + 1];
        Index first = 0, last = 0;
        zk::share_of(n, sharing, t, zk::kPackedColumnGrain, first, last);
        if (first >= last) continue;
        zk::pack_weights(net.steps[i].w.data() + first, n, depth, last - first,
                         net.packed[i].data() + first * depth);
    }
}

// The row-sharing path of InferenceGraph::run_native, with the threads, packing,
// block size and round size given (without its Ctrl-C polls).
void net_native(Net& net, const Matrix& X, Matrix& out, int threads, bool packed, Index block_rows,
                double work_per_round) {
    const Index rows = X.rows();
    ensure_spaces(net, threads, block_rows);
    // A full round hands each thread at least one group of kMinBlockRows rows, so round sizes are
    // multiples of 8 x threads.
    const Index unit = copied::kMinBlockRows * threads;
    // Rows per round, rounded down to whole units but at least one. The 50-70-40-10 net costs
    // 6,700 multiply-adds a row, so a round of 2^14 on two threads is less than one unit and
    // becomes 16 rows. An infinite amount of work is handled apart, since it cannot be converted
    // to an integer: all rows then form one round.
    const Index round_rows =
        std::isinf(work_per_round)
            ? (rows + unit - 1) / unit * unit
            : std::max<Index>(1,
                              static_cast<Index>(work_per_round / std::max(1.0, net.work_per_row) /
                                                 static_cast<double>(unit))) *
                  unit;
    for (Index first = 0; first < rows; first += round_rows) {
        const Index count = std::min(round_rows, rows - first);
        auto run_share = [&](int t, int sharing) {
            Index mine = 0, end = 0;
            zk::share_of(count, sharing, t, copied::kMinBlockRows, mine, end);
            net_rows(net, X, first + mine, end - mine, out.data(), packed, net.spaces[t],
                     block_rows);
        };
        // Packing belongs to the first round; later rounds read the same packed weights. Every new
        // call packs again, so its cost is part of what is timed.
        const bool pack_now = packed && first == 0;
        if (threads == 1) {
            if (pack_now) net_pack_share(net, 0, 1);
            run_share(0, 1);
        } else if (pack_now) {
            zk::run_on_team(threads, [&](int t, int sharing) {
                // The test on t surrounds the work but not the barrier, because every thread of
                // the team has to reach the barrier or the others would wait forever. The barrier
                // itself is what stops a thread from reading panels another is still writing.
                if (t < sharing) net_pack_share(net, t, sharing);
#pragma omp barrier
                if (t < sharing) run_share(t, sharing);
            });
        } else {
            zk::run_on_threads(threads, [&](int t) { run_share(t, threads); });
        }
    }
}

// InferenceGraph::run_columns.
void net_columns(Net& net, const Matrix& X, Matrix& out, int threads) {
    // One set of buffers is shared by all threads and holds all rows at once, since the rows are
    // not cut into blocks here. That is why the size is the larger of the row count and the usual
    // block.
    ensure_spaces(net, 1, std::max<Index>(X.rows(), net.block_rows));
    std::vector<Matrix>& buffers = net.spaces[0];
    zk::run_on_team(threads, [&](int t, int sharing) {
        // Each thread computes its own columns of the step and then waits. The next step reads
        // every column of this one, so going on early would read values not yet written. A thread
        // with an empty band must still reach the barrier.
        for (std::size_t i = 0; i < net.steps.size(); ++i) {
            Index first = 0, last = 0;
            zk::share_of(net.widths[i + 1], sharing, t, zk::kPackedColumnGrain, first, last);
            if (first < last) {
                net_step(net, i, X.data(), X.cols(), X.rows(), out.data(), false, buffers, first,
                         last);
            }
#pragma omp barrier
        }
    });
}

// ---------------------------------------------------------------------------
// The copies agree with the engine, bit for bit.

bool g_copies_ok = true;

// Records a mismatch without stopping, so one run lists every copy that has drifted. main looks at
// the flag once all checks are done.
void expect(bool same, const char* what) {
    std::printf("  %-66s %s\n", what, same ? "same bits" : "DIFFERENT");
    if (!same) g_copies_ok = false;
}

void check_copies() {
    std::printf("\n== copies of the engine's loops against the engine\n");
    {
        const Matrix a = random_matrix(96, 80), b = random_matrix(80, 72);
        Matrix engine(96, 72), copy(96, 72);
        // The engine is held to one thread so that it cannot split the product itself, while the
        // copy is told to use two. Equal bits then show both that the loop matches and that the
        // split changes nothing.
        zk::set_product_threads(1);
        zk::product_assign(a, b, engine);
        zk::set_product_threads(2);
        blocked_on<Eigen::RowMajor, Eigen::RowMajor>(2, 96, 72, 80, {a.data(), 80}, {b.data(), 72},
                                                     copy, true);
        expect(same_bits(engine, copy), "blocked product on two threads vs product_assign");
    }
    {
        // No limit is set here, so the engine may take one thread or two. Either must match, since
        // each output row is computed by one thread alone.
        const Matrix a = random_matrix(200, 64), b = random_matrix(64, 10);
        Matrix engine(200, 10), copy(200, 10);
        zk::product_assign(a, b, engine);
        narrow_on(2, a, b, copy);
        expect(same_bits(engine, copy), "narrow rows product on two threads vs product_assign");
    }
    {
        const Matrix a = random_matrix(700, 70), g = random_matrix(700, 10);
        // Both outputs start at zero because these functions add into them. Uninitialised memory
        // would make the comparison meaningless.
        Matrix engine = Matrix::Zero(70, 10), copy = Matrix::Zero(70, 10);
        zk::product_add_lhs_transposed(a, g, engine);
        streamed_on(2, zk::kStreamRowChunk, a, g, copy);
        expect(same_bits(engine, copy),
               "streamed weight gradient on two threads vs product_add_lhs_transposed");
    }
    {
        // One row through 300,000 weights, the case the streamed path is for. The tiles must reach
        // the same bits by another route, or the streamed-row line would be comparing two
        // different results.
        const Matrix x = random_matrix(1, 600), w = random_matrix(600, 500);
        Matrix engine(1, 500), copy(1, 500);
        zk::rows_product(x.data(), 600, 1, 600, w.data(), 500, 500, nullptr, Activation::none, 0.0f,
                         engine.data(), 500);
        tiles_only(x.data(), 600, 1, 600, w.data(), 500, 500, nullptr, Activation::none, 0.0f,
                   copy.data(), 500);
        expect(same_bits(engine, copy), "register tiles alone vs rows_product's streamed row");
    }
    {
        // 37 rows, a depth of 300 and 90 columns are chosen to leave remainders. With 16-column
        // panels, for example, 90 columns are 5 full panels and one of 10, so the partly filled
        // tiles are checked as well as the full ones.
        const Matrix x = random_matrix(37, 300), w = random_matrix(300, 90);
        Matrix packed = Matrix::Zero(1, zk::packed_weights_size(300, 90));
        zk::pack_weights(w.data(), 90, 300, 90, packed.data());
        Matrix engine(37, 90), copy(37, 90);
        zk::rows_product_packed(x.data(), 300, 37, 300, packed.data(), 90, nullptr,
                                Activation::none, 0.0f, engine.data(), 90);
        packed_on(zk::kDepthChunk, x.data(), 300, 37, 300, packed.data(), 90, copy.data(), 90);
        expect(same_bits(engine, copy), "packed rows product vs rows_product_packed");
    }
    {
        // 100 columns are not a multiple of the 16-float grain, so the split between the two
        // threads leaves an uneven share. Both the gradient passed on and the column sums have to
        // match.
        const Index rows = 300, n = 100;
        const Matrix g = random_matrix(rows, n), v = random_matrix(rows, n);
        Matrix dx1(rows, n), dx2(rows, n), s1(1, n), s2(1, n);
        zk::set_product_threads(1);
        zk::backward_epilogue(Activation::relu, 0.0f, g.data(), v.data(), dx1.data(), rows, n,
                              s1.data());
        zk::set_product_threads(2);
        backward_on(2, Activation::relu, g.data(), v.data(), dx2.data(), rows, n, s2.data());
        expect(same_bits(dx1, dx2) && same_bits(s1, s2),
               "backward epilogue on two threads vs backward_epilogue");
    }
    {
        Net net = make_net("check", {50, 70, 40, 10});
        const Matrix X = random_matrix(150, 50);
        Matrix reference(150, 10);
        {
            // Layer by layer through rows_product over all rows: each element alone.
            Matrix h = X;
            for (const Net::Step& s : net.steps) {
                Matrix next(h.rows(), s.w.cols());
                zk::rows_product(h.data(), h.cols(), h.rows(), h.cols(), s.w.data(), s.w.cols(),
                                 s.w.cols(), s.b.data(), s.act, 0.0f, next.data(), next.cols());
                h = next;
            }
            reference = h;
        }
        Matrix a(150, 10), b(150, 10), c(150, 10);
        // The two calls take very different routes. This one runs 150 rows in one round, in blocks
        // of 32, 32, 32, 32 and 22 on unpacked weights. The next has two threads, packed weights
        // and rounds of 16 rows, so ten rounds use the panels packed in the first.
        net_native(net, X, a, 1, false, 32, copied::kWorkPerRound);
        net_native(net, X, b, 2, true, 16, 1 << 14);
        const Matrix few = X.topRows(5);
        Matrix columns(5, 10);
        net_columns(net, few, columns, 2);
        // Each row's result depends on that row alone, so the five rows run by net_columns must
        // equal the first five rows of the full reference.
        expect(same_bits(reference, a) && same_bits(reference, b) &&
                   same_bits(reference.topRows(5), columns),
               "compiled inference's paths (rows, packed, columns) vs rows_product");
    }
}

// ---------------------------------------------------------------------------
// The lines

const char* kProducts = "src/kernels/matrix_product.cpp";

// For every row count both sides get the same a and b, and both are held to one thread, so only
// the kernels differ. The row counts are dense up to 24, where the switch is looked for, and
// sparse beyond.
void line_small_rows() {
    heading("small-rows",
            "forward products of m rows: the row kernels (operands read in place) vs Eigen "
            "(blocked, packs both; GEMV at one row); one thread");
    std::printf(
        "  code: kSmallRows = %ld, the row kernels up to it (product_assign, "
        "product_bias_activation)\n",
        static_cast<long>(zk::kSmallRows));
    struct Shape {
        Index k, n;
    };
    const auto shapes = pick<Shape>({{64, 64}, {256, 256}, {512, 512}, {784, 512}},
                                    {{64, 64}, {512, 512}}, {{64, 64}});
    std::vector<Index> rows;
    for (Index m = 1; m <= 24; ++m) rows.push_back(m);
    for (const Index m : {32, 48, 64, 96, 128}) rows.push_back(m);
    rows = pick<Index>(rows, {1, 2, 4, 6, 8, 10, 12, 16, 24, 32, 64}, {1, 8, 9, 16});
    for (const Shape& shape : shapes) {
        const Matrix b = random_matrix(shape.k, shape.n);
        std::vector<Point> points;
        for (const Index m : rows) {
            const Matrix a = random_matrix(m, shape.k);
            Matrix out(m, shape.n);
            const auto t = measure(
                {{[&] {
                      zk::rows_product(a.data(), shape.k, m, shape.k, b.data(), shape.n, shape.n,
                                       nullptr, Activation::none, 0.0f, out.data(), shape.n);
                  },
                  1},
                 {[&] { eigen_product(a, b, out); }, 1}});
            points.push_back({static_cast<double>(m), t[0], t[1]});
        }
        const std::string family = "k=" + std::to_string(shape.k) + " n=" + std::to_string(shape.n);
        // The row kernels also run at m = kSmallRows itself, so the upper side starts one row
        // later and the code's switch is kSmallRows + 1. The last field is false because the two
        // kernels may add in different orders, so moving the constant can change results.
        report_switch({"small-rows", family, "kSmallRows", kProducts, false,
                       static_cast<double>(zk::kSmallRows), "rows",
                       static_cast<double>(zk::kSmallRows + 1), false},
                      "row kernels", "Eigen", points);
    }
}

void line_narrow_columns() {
    heading("narrow-cols",
            "forward products of many rows and n columns: the row kernels (narrow_rows_product) "
            "vs Eigen's blocked kernel; one thread");
    std::printf("  code: the row kernels for n <= kLanes = %d (one packet of columns)\n",
                zk::kLanes);
    const Index m = smoke() ? 64 : 256;
    const auto depths = pick<Index>({64, 512}, {64, 512}, {64});
    std::vector<Index> widths;
    for (Index n = 2; n <= 24; ++n) widths.push_back(n);
    for (const Index n : {28, 32, 40, 48, 64, 96, 128}) widths.push_back(n);
    widths = pick<Index>(widths, {2, 4, 8, 12, 16, 17, 20, 24, 32, 48, 96}, {8, 16, 17, 32});
    for (const Index k : depths) {
        std::vector<Point> points;
        for (const Index n : widths) {
            const Matrix a = random_matrix(m, k), b = random_matrix(k, n);
            Matrix out(m, n);
            // Calls the blocked kernel directly, not through eigen_product, so no path choice
            // inside the engine can swap the upper side for something else at small widths.
            const auto t = measure({{[&] { narrow_on(1, a, b, out); }, 1},
                                    {[&] {
                                         zk::blocked_product<Eigen::RowMajor, Eigen::RowMajor>(
                                             m, n, k, {a.data(), k}, {b.data(), n}, out, true);
                                     },
                                     1}});
            points.push_back({static_cast<double>(n), t[0], t[1]});
        }
        // kLanes follows the vector width of the build, so this line's switch differs between
        // machines. As the row kernels include n = kLanes, the upper side starts at kLanes + 1.
        report_switch({"narrow-cols", "m=" + std::to_string(m) + " k=" + std::to_string(k),
                       "kLanes", kProducts, false, static_cast<double>(zk::kLanes), "columns",
                       static_cast<double>(zk::kLanes + 1), false},
                      "row kernels", "Eigen blocked", points);
    }
}

void line_product_threads() {
    heading("product-threads",
            "one thread vs two for products of growing multiply-adds (blocked forward, narrow "
            "forward, streamed weight gradient)");
    // The minimum is per thread, so a second thread is taken only once there is enough for both.
    // All four families below share this switch and differ in the kernel and shape they sweep.
    const double code = 2 * zk::kMinWorkPerThread;
    std::printf(
        "  code: kMinWorkPerThread = %s multiply-adds per thread: two threads from %s "
        "in all\n",
        number(zk::kMinWorkPerThread).c_str(), number(code).c_str());
    const Family base{"product-threads", "",    "kMinWorkPerThread",
                      kProducts,         false, zk::kMinWorkPerThread,
                      "multiply-adds",   code,  true};
    {
        std::vector<Point> points;
        for (const Index s : pick<Index>({32, 40, 48, 64, 80, 96, 112, 128, 160, 192, 256},
                                         {32, 48, 64, 96, 128, 192, 256}, {48, 160})) {
            const Matrix a = random_matrix(s, s), b = random_matrix(s, s);
            Matrix out(s, s);
            const auto t = measure({{[&] {
                                         blocked_on<Eigen::RowMajor, Eigen::RowMajor>(
                                             1, s, s, s, {a.data(), s}, {b.data(), s}, out, true);
                                     },
                                     1},
                                    {[&] {
                                         blocked_on<Eigen::RowMajor, Eigen::RowMajor>(
                                             2, s, s, s, {a.data(), s}, {b.data(), s}, out, true);
                                     },
                                     2}});
            // The x axis is the total of multiply-adds, not the side length: s = 128 is 128 x 128
            // x 128 = 2,097,152. Going to double before multiplying keeps the product clear of
            // integer limits.
            points.push_back({static_cast<double>(s) * s * s, t[0], t[1]});
        }
        Family f = base;
        f.family = "blocked, s x s x s";
        report_switch(f, "1 thread", "2 threads", points);
    }
    // Smoke mode leaves this family out altogether. Its list of sizes for that mode is empty, and
    // a report without points would have nothing to read.
    if (!smoke()) {
        std::vector<Point> points;
        for (const Index s :
             pick<Index>({24, 32, 48, 64, 96, 128, 192, 256}, {24, 48, 96, 192}, {})) {
            const Index m = 256;
            const Matrix a = random_matrix(m, s), b = random_matrix(s, s);
            Matrix out(m, s);
            const auto t = measure({{[&] {
                                         blocked_on<Eigen::RowMajor, Eigen::RowMajor>(
                                             1, m, s, s, {a.data(), s}, {b.data(), s}, out, true);
                                     },
                                     1},
                                    {[&] {
                                         blocked_on<Eigen::RowMajor, Eigen::RowMajor>(
                                             2, m, s, s, {a.data(), s}, {b.data(), s}, out, true);
                                     },
                                     2}});
            points.push_back({static_cast<double>(m) * s * s, t[0], t[1]});
        }
        Family f = base;
        f.family = "blocked, 256 x s x s";
        report_switch(f, "1 thread", "2 threads", points);
    }
    const auto many_rows =
        pick<Index>({32, 64, 128, 256, 512, 1024, 2048}, {32, 128, 512, 2048}, {64, 1024});
    {
        std::vector<Point> points;
        const Index k = 512, n = 10;
        const Matrix b = random_matrix(k, n);
        for (const Index m : many_rows) {
            const Matrix a = random_matrix(m, k);
            Matrix out(m, n);
            const auto t = measure(
                {{[&] { narrow_on(1, a, b, out); }, 1}, {[&] { narrow_on(2, a, b, out); }, 2}});
            points.push_back({static_cast<double>(m) * k * n, t[0], t[1]});
        }
        Family f = base;
        f.family = "narrow forward, m x 512 x 10";
        report_switch(f, "1 thread", "2 threads", points);
    }
    {
        std::vector<Point> points;
        const Index k = 512, n = 10;
        for (const Index m : many_rows) {
            const Matrix a = random_matrix(m, k), g = random_matrix(m, n);
            // Zeroed once and then added into by every call of both sides. The values grow as the
            // samples go on, but the same additions are done each time.
            Matrix out = Matrix::Zero(k, n);
            const auto t = measure({{[&] { streamed_on(1, zk::kStreamRowChunk, a, g, out); }, 1},
                                    {[&] { streamed_on(2, zk::kStreamRowChunk, a, g, out); }, 2}});
            points.push_back({static_cast<double>(m) * k * n, t[0], t[1]});
        }
        Family f = base;
        f.family = "streamed gradient, m rows, 512 x 10";
        report_switch(f, "1 thread", "2 threads", points);
    }
}

void line_rows_per_thread() {
    heading("rows-per-thread",
            "one thread vs two for blocked products of few rows and much work per row");
    std::printf("  code: kMinRowsPerThread = %ld: two threads from %ld rows\n",
                static_cast<long>(zk::kMinRowsPerThread),
                static_cast<long>(2 * zk::kMinRowsPerThread));
    const Index k = smoke() ? 512 : 1024, n = k;
    const Matrix b = random_matrix(k, n);
    std::vector<Point> points;
    for (const Index m : pick<Index>({8, 16, 24, 32, 40, 48, 64}, {8, 16, 32, 48, 64}, {8, 32})) {
        const Matrix a = random_matrix(m, k);
        Matrix out(m, n);
        const auto t = measure({{[&] {
                                     blocked_on<Eigen::RowMajor, Eigen::RowMajor>(
                                         1, m, n, k, {a.data(), k}, {b.data(), n}, out, true);
                                 },
                                 1},
                                {[&] {
                                     blocked_on<Eigen::RowMajor, Eigen::RowMajor>(
                                         2, m, n, k, {a.data(), k}, {b.data(), n}, out, true);
                                 },
                                 2}});
        // The axis is rows per thread, so m = 32 is plotted at 16 and the constant can be used as
        // the switch without doubling. With k = n = 1,024 even 8 rows are 8,388,608 multiply-adds,
        // so the rows and not the work are in question.
        points.push_back({static_cast<double>(m) / 2, t[0], t[1]});
    }
    report_switch(
        {"rows-per-thread", "m x " + std::to_string(k) + " x " + std::to_string(n),
         "kMinRowsPerThread", kProducts, false, static_cast<double>(zk::kMinRowsPerThread),
         "rows per thread", static_cast<double>(zk::kMinRowsPerThread), true},
        "1 thread", "2 threads", points);
}

void line_epilogue_threads() {
    heading("epilogue-threads",
            "product_bias_activation's bias and activation pass after a blocked product: one "
            "thread vs two");
    // 2 x 65,536 = 131,072 values, which at n = 256 is m = 512, one of the points of the full
    // sweep. The sweep runs well past it on both sides.
    const double code = 2 * copied::kEpilogueMinElementsPerThread;
    std::printf("  code: kMinElementsPerThread = %s per thread: two threads from %s values\n",
                number(copied::kEpilogueMinElementsPerThread).c_str(), number(code).c_str());
    const Index n = 256;
    const Matrix bias = random_matrix(1, n) * 0.01f;
    for (const Activation act : {Activation::relu, Activation::tanh}) {
        std::vector<Point> points;
        for (const Index m : pick<Index>({16, 32, 64, 128, 256, 512, 1024, 2048, 4096},
                                         {16, 64, 256, 1024, 4096}, {32, 1024})) {
            // The pass works in place, so each call starts from what the last one left. The bias
            // is scaled by 0.01 so that the values move slowly from call to call.
            Matrix out = random_matrix(m, n);
            const auto t = measure({{[&] { epilogue_on(1, bias.data(), act, out); }, 1},
                                    {[&] { epilogue_on(2, bias.data(), act, out); }, 2}});
            points.push_back({static_cast<double>(m) * n, t[0], t[1]});
        }
        report_switch(
            {"epilogue-threads", std::string(act == Activation::relu ? "relu" : "tanh") + ", n=256",
             "kMinElementsPerThread", kProducts, true, copied::kEpilogueMinElementsPerThread,
             "values", code, true},
            "1 thread", "2 threads", points);
    }
}

void line_epilogue_block() {
    heading("epilogue-block",
            "values per activation call in bias_activation_rows for a smooth activation (the "
            "bias pass, then the activation over the same values while they are in the "
            "first-level cache)");
    std::printf("  code: kEpilogueElements = %ld\n", static_cast<long>(copied::kEpilogueElements));
    const Index rows = 256;
    // Not every size is a different amount of work. At n = 512 the sizes 256 and 512 both come to
    // one row per call, and at n = 10 the block has only 2,560 values, so 4,096 and everything
    // above make a single call.
    const auto sizes = pick<Index>({256, 512, 1024, 2048, 4096, 8192, 32768},
                                   {512, 2048, 8192, 32768}, {512, 2048});
    for (const Index n : pick<Index>({10, 512}, {10, 512}, {10})) {
        for (const Activation act : {Activation::tanh, Activation::sigmoid}) {
            if (smoke() && act == Activation::sigmoid) continue;
            const Matrix bias = random_matrix(1, n) * 0.01f;
            Matrix out = random_matrix(rows, n);
            std::vector<Side> sides;
            std::vector<double> values;
            std::vector<std::string> labels;
            for (const Index e : sizes) {
                // The size is captured by value because the loop variable is gone by the time
                // measure runs the side. The operands are captured by reference and outlive the
                // call.
                sides.push_back(
                    {[&, e] { bias_activation_per(e, bias.data(), act, out.data(), rows, n); }, 1});
                values.push_back(static_cast<double>(e));
                labels.push_back(std::to_string(e));
            }
            const auto t = measure(sides);
            report_choice({"epilogue-block",
                           std::string(act == Activation::tanh ? "tanh" : "sigmoid") + ", 256 x " +
                               std::to_string(n),
                           "kEpilogueElements", "src/kernels/activation.cpp", true,
                           static_cast<double>(copied::kEpilogueElements), "values per call",
                           static_cast<double>(copied::kEpilogueElements), true},
                          values, labels, t);
        }
    }
}

void line_backward_threads() {
    heading("backward-threads",
            "a dense layer's backward epilogue (ReLU's gradient and the bias gradient's column "
            "sums): one thread vs two, sharing columns");
    // 131,072 values, or 512 rows at n = 256. The lower side is the engine's own function held to
    // one thread; the upper is the copy, since below the switch the engine would not take two
    // threads itself.
    const double code = 2 * copied::kBackwardMinElementsPerThread;
    std::printf(
        "  code: kMinElementsPerThread = %s per thread: two threads from %s values; "
        "kGrain = %ld floats (%ld B; the cache line is %ld B)\n",
        number(copied::kBackwardMinElementsPerThread).c_str(), number(code).c_str(),
        static_cast<long>(copied::kBackwardGrain),
        static_cast<long>(copied::kBackwardGrain * sizeof(float)),
        sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
    const Index n = 256;
    std::vector<Point> points;
    for (const Index rows : pick<Index>({16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 16384},
                                        {16, 64, 256, 1024, 4096}, {32, 1024})) {
        const Matrix g = random_matrix(rows, n), v = random_matrix(rows, n);
        Matrix dx(rows, n), sums(1, n);
        const auto t =
            measure({{[&] {
                          zk::backward_epilogue(Activation::relu, 0.0f, g.data(), v.data(),
                                                dx.data(), rows, n, sums.data());
                      },
                      1},
                     {[&] {
                          backward_on(2, Activation::relu, g.data(), v.data(), dx.data(), rows, n,
                                      sums.data());
                      },
                      2}});
        points.push_back({static_cast<double>(rows) * n, t[0], t[1]});
    }
    report_switch({"backward-threads", "relu with bias sums, n=256", "kMinElementsPerThread",
                   "src/kernels/activation.cpp", true, copied::kBackwardMinElementsPerThread,
                   "values", code, true},
                  "1 thread", "2 threads", points);
}

void line_optimizer_threads() {
    heading("optimizer-threads",
            "an optimizer step over a parameter of N values: one thread vs two (the engine's "
            "update_parameters vs the same loop on two threads)");
    const double code = 2 * copied::kOptimizerMinElementsPerThread;
    std::printf(
        "  code: kMinElementsPerThread = %s per thread: two threads from %s values; "
        "kGrain = %ld floats\n",
        number(copied::kOptimizerMinElementsPerThread).c_str(), number(code).c_str(),
        static_cast<long>(copied::kOptimizerGrain));
    using zorvane::autograd::Tensor;
    for (const bool adam : {false, true}) {
        std::vector<Point> points;
        for (const Index size :
             pick<Index>({2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288},
                         {4096, 16384, 65536, 262144}, {8192, 131072})) {
            // The tensor owns the parameter and its gradient, and requires_grad is true because
            // update_on skips parameters without it. The one-element position list makes both
            // sides walk exactly this parameter.
            Tensor p(random_matrix(1, size), true);
            p.grad = random_matrix(1, size);
            Matrix m1 = Matrix::Zero(1, size), m2 = Matrix::Zero(1, size);
            const std::vector<Tensor*> params{&p};
            const std::vector<std::size_t> positions{0};
            // Adam's update as Adam::step writes it (constants of a typical step), or
            // plain SGD's.
            auto update = [&, adam](std::size_t, Index first, Index last) {
                // __restrict promises the compiler that the four arrays do not overlap, so the
                // loop can be vectorised without checks. It holds because each pointer belongs to
                // a matrix of its own.
                float* __restrict d = p.data.data();
                const float* __restrict g = p.grad.data();
                float* __restrict mi = m1.data();
                float* __restrict vi = m2.data();
                // The rate is tiny so that the parameter hardly moves over many thousands of
                // calls. The gradient never changes, so in the Adam case the two moments settle
                // near g and g * g.
                const float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f, lr = 1e-6f;
                const float c1 = 0.5f, c2 = 0.05f;
                if (!adam) {
                    for (Index k = first; k < last; ++k) d[k] = d[k] - lr * g[k];
                    return;
                }
                for (Index k = first; k < last; ++k) {
                    const float gk = g[k];
                    const float mk = (1.0f - b1) * gk + b1 * mi[k];
                    const float vk = (gk * gk) * (1.0f - b2) + b2 * vi[k];
                    mi[k] = mk;
                    vi[k] = vk;
                    d[k] = d[k] - ((mk / c1) * lr) / (std::sqrt(vk / c2) + eps);
                }
            };
            // Both sides are given the same lambda, so the arithmetic is identical and only the
            // way the range is shared out differs.
            const auto t =
                measure({{[&] { zorvane::core::update_parameters(params, positions, update); }, 1},
                         {[&] { update_on(2, params, positions, update); }, 2}});
            points.push_back({static_cast<double>(size), t[0], t[1]});
        }
        report_switch({"optimizer-threads", adam ? "adam" : "sgd", "kMinElementsPerThread",
                       "src/core/optimizers/optimizer.h", true,
                       copied::kOptimizerMinElementsPerThread, "values", code, true},
                      "1 thread", "2 threads", points);
    }
}

void line_streamed_gradients() {
    heading("streamed-grads",
            "weight gradients out (k, n) += a^T g over m rows: the streamed tiles vs Eigen's "
            "blocked kernel; one thread");
    std::printf(
        "  code (takes_streamed_path): streamed for n <= kStreamCols = %d, or for "
        "m >= 8 max(k, n) when k n <= 128 x 128\n",
        zk::kStreamCols);
    // Adds into out (the last argument is false), as the streamed side does, so both do the same
    // job. Passing a as column-major makes it the transposed left operand, with k rows and a depth
    // of m.
    auto blocked = [](const Matrix& a, const Matrix& g, Matrix& out) {
        const Index m = a.rows(), k = a.cols(), n = g.cols();
        zk::blocked_product<Eigen::ColMajor, Eigen::RowMajor>(k, n, m, {a.data(), k}, {g.data(), n},
                                                              out, false);
    };
    auto streamed = [](const Matrix& a, const Matrix& g, Matrix& out) {
        streamed_on(1, zk::kStreamRowChunk, a, g, out);
    };
    // Narrow g: the streamed tiles below the switch, Eigen from it on.
    for (const Index k : pick<Index>({128, 512}, {128, 512}, {128})) {
        const Index m = 256;
        std::vector<Point> points;
        std::vector<Index> widths;
        for (Index n = 2; n <= 24; ++n) widths.push_back(n);
        for (const Index n : {32, 48, 64, 96}) widths.push_back(n);
        widths = pick<Index>(widths, {2, 4, 8, 10, 12, 13, 16, 24, 32, 64}, {10, 13, 24});
        for (const Index n : widths) {
            const Matrix a = random_matrix(m, k), g = random_matrix(m, n);
            Matrix out = Matrix::Zero(k, n);
            const auto t =
                measure({{[&] { streamed(a, g, out); }, 1}, {[&] { blocked(a, g, out); }, 1}});
            points.push_back({static_cast<double>(n), t[0], t[1]});
        }
        report_switch({"streamed-grads", "narrow g: m=256 k=" + std::to_string(k), "kStreamCols",
                       kProducts, false, static_cast<double>(zk::kStreamCols), "columns of g",
                       static_cast<double>(zk::kStreamCols + 1), false},
                      "streamed", "Eigen blocked", points);
    }
    // Deep sums: Eigen below the switch, the streamed tiles from it on.
    struct Shape {
        Index k, n;
    };
    for (const Shape& s : pick<Shape>({{32, 32}, {64, 64}, {128, 128}, {256, 128}},
                                      {{64, 64}, {128, 128}, {256, 128}}, {{32, 32}})) {
        // The second family measures depth relative to the larger side of the result, because that
        // is how the code's rule is written. At k = 256, n = 128 a ratio of 8 means m = 2,048
        // rows.
        const Index widest = std::max(s.k, s.n);
        std::vector<Point> points;
        for (const Index per :
             pick<Index>({1, 2, 4, 6, 8, 12, 16, 32}, {1, 4, 8, 16, 32}, {4, 8})) {
            const Index m = per * widest;
            const Matrix a = random_matrix(m, s.k), g = random_matrix(m, s.n);
            Matrix out = Matrix::Zero(s.k, s.n);
            const auto t =
                measure({{[&] { blocked(a, g, out); }, 1}, {[&] { streamed(a, g, out); }, 1}});
            points.push_back({static_cast<double>(per), t[0], t[1]});
        }
        // The limit is inclusive: 128 x 128 = 16,384 still streams, while 256 x 128 = 32,768 does
        // not. For that shape the code's switch is infinite, and a measured switch anywhere in the
        // sweep is reported as far.
        const bool rule = s.k * s.n <= 128 * 128;
        report_switch({"streamed-grads",
                       "deep: k=" + std::to_string(s.k) + " n=" + std::to_string(s.n) +
                           (rule ? "" : " (k n > 128 x 128: code never streams)"),
                       "takes_streamed_path", kProducts, false, 8, "rows per max(k, n)",
                       rule ? 8 : kInf, false},
                      "Eigen blocked", "streamed", points);
    }
}

void line_stream_row_chunk() {
    heading("stream-row-chunk",
            "rows of a and g per pass of the streamed weight gradient (the chunk stays in cache "
            "while every tile reads it); one thread. Changes results: each chunk's sums are "
            "added to out in turn");
    std::printf("  code: kStreamRowChunk = %ld\n", static_cast<long>(zk::kStreamRowChunk));
    struct Shape {
        Index m, k, n;
    };
    // A chunk as large as m means one pass over all rows: 4,096 does that for the first shape,
    // while the second, with 8,192 rows, still takes two passes. A chunk of 64 makes 64 and 128
    // passes.
    const auto chunks = pick<Index>({64, 128, 256, 512, 1024, 4096}, {64, 256, 1024}, {128, 256});
    for (const Shape& s : pick<Shape>({{4096, 512, 10}, {8192, 64, 64}},
                                      {{4096, 512, 10}, {8192, 64, 64}}, {{1024, 64, 10}})) {
        const Matrix a = random_matrix(s.m, s.k), g = random_matrix(s.m, s.n);
        Matrix out = Matrix::Zero(s.k, s.n);
        std::vector<Side> sides;
        std::vector<double> values;
        std::vector<std::string> labels;
        for (const Index c : chunks) {
            sides.push_back({[&, c] { streamed_on(1, c, a, g, out); }, 1});
            values.push_back(static_cast<double>(c));
            labels.push_back(std::to_string(c));
        }
        const auto t = measure(sides);
        report_choice(
            {"stream-row-chunk",
             "m=" + std::to_string(s.m) + " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n),
             "kStreamRowChunk", kProducts, false, static_cast<double>(zk::kStreamRowChunk),
             "rows per chunk", static_cast<double>(zk::kStreamRowChunk), false},
            values, labels, t);
    }
}

template <int... N>
std::vector<Side> stream_width_sides(std::integer_sequence<int, N...>, const Matrix& a,
                                     const Matrix& g, Matrix& out) {
    // Expands to one Side for each width in the sequence. The width is a template argument of the
    // tile, so every candidate is compiled as a function of its own and cannot be picked from a
    // runtime list.
    return {Side{[&] { streamed_on<N>(1, zk::kStreamRowChunk, a, g, out); }, 1}...};
}

void line_stream_columns() {
    heading("stream-cols",
            "columns of g per register tile of the streamed weight gradient (sums: that many x "
            "two packets); one thread");
    std::printf("  code: kStreamCols = %d\n", zk::kStreamCols);
    const Index m = smoke() ? 512 : 2048, k = 512, n = 48;
    const Matrix a = random_matrix(m, k), g = random_matrix(m, n);
    Matrix out = Matrix::Zero(k, n);
    // Must list the same widths in the same order as the integer_sequence below, since times and
    // labels are matched by position. With 48 columns the widths 4, 6, 8, 12 and 16 divide evenly;
    // 10 leaves a tile of 8 and 14 leaves one of 6.
    const std::vector<double> widths{4, 6, 8, 10, 12, 14, 16};
    std::vector<std::string> labels;
    for (const double w : widths) labels.push_back(number(w));
    const auto t = measure(
        stream_width_sides(std::integer_sequence<int, 4, 6, 8, 10, 12, 14, 16>{}, a, g, out));
    report_choice({"stream-cols", "m=" + std::to_string(m) + " k=512 n=48", "kStreamCols",
                   kProducts, false, static_cast<double>(zk::kStreamCols), "columns per tile",
                   static_cast<double>(zk::kStreamCols), true},
                  widths, labels, t);
}

void line_streamed_row() {
    heading("streamed-row",
            "one row through the weights: the register tiles vs streamed_row (whole weight rows "
            "in order); one thread");
    std::printf(
        "  code: kStreamedWeights = %s floats (%ld KiB): streamed_row from it on; the "
        "second-level cache is %ld KiB (Eigen: %ld KiB)\n",
        number(static_cast<double>(zk::kStreamedWeights)).c_str(),
        static_cast<long>(zk::kStreamedWeights * sizeof(float) / 1024),
        kib(sysconf(_SC_LEVEL2_CACHE_SIZE)), kib(Eigen::l2CacheSize()));
    std::vector<Point> points;
    // The odd sizes fill the gaps between powers of two in the number of weights: 181 x 181 =
    // 32,761 is close to 2^15, 362 x 362 = 131,044 to 2^17 and 724 x 724 = 524,176 to 2^19.
    for (const Index s : pick<Index>({128, 181, 256, 362, 512, 724, 1024, 1448},
                                     {128, 256, 512, 724, 1024}, {256, 724})) {
        const Matrix x = random_matrix(1, s), w = random_matrix(s, s);
        Matrix out(1, s);
        const auto t = measure({{[&] {
                                     tiles_only(x.data(), s, 1, s, w.data(), s, s, nullptr,
                                                Activation::none, 0.0f, out.data(), s);
                                 },
                                 1},
                                {[&] {
                                     // Called directly, without the size test that rows_product
                                     // makes, so it can be timed below the switch too. tiles_only
                                     // does the same for the other side above it.
                                     zk::streamed_row(x.data(), s, w.data(), s, s, nullptr,
                                                      Activation::none, 0.0f, out.data());
                                 },
                                 1}});
        points.push_back({static_cast<double>(s) * s, t[0], t[1]});
    }
    report_switch({"streamed-row", "s x s weights", "kStreamedWeights", kProducts, false,
                   static_cast<double>(zk::kStreamedWeights), "weight floats",
                   static_cast<double>(zk::kStreamedWeights), true},
                  "register tiles", "streamed_row", points);
}

void line_depth_chunk() {
    heading("depth-chunk",
            "rows of k per pass over a packed panel (rows_product_packed); one thread");
    std::printf(
        "  code: kDepthChunk = %ld (a panel slice of %ld KiB); the first-level data "
        "cache is %ld KiB\n",
        static_cast<long>(zk::kDepthChunk),
        static_cast<long>(zk::kDepthChunk * zk::kPanel * sizeof(float) / 1024),
        kib(sysconf(_SC_LEVEL1_DCACHE_SIZE)));
    struct Shape {
        Index rows, depth, n;
    };
    for (const Shape& s :
         pick<Shape>({{128, 784, 512}, {256, 512, 512}}, {{128, 784, 512}}, {{64, 256, 64}})) {
        const Matrix x = random_matrix(s.rows, s.depth), w = random_matrix(s.depth, s.n);
        Matrix packed = Matrix::Zero(1, zk::packed_weights_size(s.depth, s.n));
        // Packed once outside the timing. Every candidate reads the same panels, because the depth
        // chunk changes only how many rows of a panel are used per pass, not how they are laid
        // out.
        zk::pack_weights(w.data(), s.n, s.depth, s.n, packed.data());
        Matrix out(s.rows, s.n);
        std::vector<Side> sides;
        std::vector<double> values;
        std::vector<std::string> labels;
        // Ends with the full depth, where each panel is read in one pass and no partial sums have
        // to be stored and loaded again. That shows what slicing costs or gains.
        for (const Index c :
             pick<Index>({32, 64, 128, 256, 512, s.depth}, {32, 128, 512, s.depth}, {64, 128})) {
            sides.push_back({[&, c] {
                                 packed_on(c, x.data(), s.depth, s.rows, s.depth, packed.data(),
                                           s.n, out.data(), s.n);
                             },
                             1});
            values.push_back(static_cast<double>(c));
            // The label adds the size of the panel slice that is reused for all rows: 128 rows of
            // a 16-column panel are 128 x 16 x 4 bytes = 8 KiB. It is cut to whole KiB.
            labels.push_back(std::to_string(c) + " (" +
                             std::to_string(c * zk::kPanel * sizeof(float) / 1024) + " KiB)");
        }
        const auto t = measure(sides);
        report_choice({"depth-chunk",
                       std::to_string(s.rows) + " rows, " + std::to_string(s.depth) + " x " +
                           std::to_string(s.n),
                       "kDepthChunk", kProducts, false, static_cast<double>(zk::kDepthChunk),
                       "rows of k per pass", static_cast<double>(zk::kDepthChunk), true},
                      values, labels, t);
    }
}

template <int... G>
std::vector<Side> row_group_sides(std::integer_sequence<int, G...>, const Matrix& x,
                                  const Matrix& packed, Index depth, Index n, Matrix& out) {
    return {Side{[&] {
                     packed_on<G>(zk::kDepthChunk, x.data(), depth, x.rows(), depth, packed.data(),
                                  n, out.data(), n);
                 },
                 1}...};
}

void line_row_group() {
    heading("row-group", "rows per register tile of the row kernels, on packed panels; one thread");
    std::printf("  code: kRowGroup = %d (sums: that many x two packets; %d vector registers)\n",
                zk::kRowGroup, zk::kLanes >= 16 ? 32 : 16);
    // 120 rows divide evenly by 4, 6, 8, 10 and 12; groups of 14 leave 8 rows over. An uneven rest
    // would otherwise count against a group size for reasons unrelated to the tile.
    const Index rows = smoke() ? 60 : 120, depth = 512, n = 512;
    const Matrix x = random_matrix(rows, depth), w = random_matrix(depth, n);
    Matrix packed = Matrix::Zero(1, zk::packed_weights_size(depth, n));
    zk::pack_weights(w.data(), n, depth, n, packed.data());
    Matrix out(rows, n);
    // Has to match the integer_sequence below in values and order, because each time is paired
    // with its size by position.
    const std::vector<double> groups{4, 6, 8, 10, 12, 14};
    std::vector<std::string> labels;
    for (const double g : groups) labels.push_back(number(g));
    const auto t = measure(row_group_sides(std::integer_sequence<int, 4, 6, 8, 10, 12, 14>{}, x,
                                           packed, depth, n, out));
    report_choice({"row-group", std::to_string(rows) + " rows, 512 x 512", "kRowGroup", kProducts,
                   false, static_cast<double>(zk::kRowGroup), "rows per tile",
                   static_cast<double>(zk::kRowGroup), true},
                  groups, labels, t);
}

const char* kInference = "src/core/inference/inference_graph.cpp";

std::vector<Net> inference_nets(bool wide_only = false) {
    std::vector<Net> nets;
    // Smoke mode returns one small net whatever wide_only says. The other modes add the nets from
    // small to large, with the square one only in a full run.
    if (smoke()) {
        nets.push_back(make_net("64-128-10", {64, 128, 10}));
        return nets;
    }
    if (!wide_only) nets.push_back(make_net("W1 64-128-10", {64, 128, 10}));
    nets.push_back(make_net("W2 64-256-256-10", {64, 256, 256, 10}));
    if (g_mode == Mode::full) nets.push_back(make_net("256-256-256-256", {256, 256, 256, 256}));
    nets.push_back(make_net("W3 784-512-512-512-10", {784, 512, 512, 512, 10}));
    return nets;
}

void line_inference_pack() {
    heading("inference-pack",
            "compiled inference of r rows: weights read in place vs packed once per call (the "
            "packing's compare with the last copy included); one thread");
    std::printf("  code: kPackRows = %ld: packed from it on\n",
                static_cast<long>(copied::kPackRows));
    // The loop variable is not const because net_native writes the packed weights and the scratch
    // buffers inside the net. The returned vector lives until the loop ends, so the references
    // stay valid.
    for (Net& net : inference_nets()) {
        std::vector<Point> points;
        for (const Index rows : pick<Index>({8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 1797},
                                            {16, 64, 128, 256, 1024}, {64, 256})) {
            const Matrix X = random_matrix(rows, net.in_width);
            Matrix out(rows, net.widths.back());
            // Both sides use one thread, the same block size and the same rounds, so packing is
            // the only difference. Its cost is roughly fixed per call while the gain grows with
            // the rows, which is why the switch is sought in rows.
            const auto t = measure(
                {{[&] { net_native(net, X, out, 1, false, net.block_rows, copied::kWorkPerRound); },
                  1},
                 {[&] { net_native(net, X, out, 1, true, net.block_rows, copied::kWorkPerRound); },
                  1}});
            points.push_back({static_cast<double>(rows), t[0], t[1]});
        }
        report_switch({"inference-pack", net.name, "kPackRows", kInference, true,
                       static_cast<double>(copied::kPackRows), "rows",
                       static_cast<double>(copied::kPackRows), true},
                      "in place", "packed", points);
    }
}

void line_inference_threads() {
    heading("inference-threads",
            "compiled inference of r rows: one thread vs two sharing the rows (packed from "
            "kPackRows on)");
    // 4,194,304 multiply-adds in all. How many rows that is depends on the net: at 9,472 a row the
    // 64-128-10 net needs 443 rows, while the net with three layers of 512 costs 930,816 a row and
    // needs only 5.
    const double code = 2 * copied::kMinWorkPerThread;
    std::printf("  code: kMinWorkPerThread = %s multiply-adds per thread: two threads from %s\n",
                number(copied::kMinWorkPerThread).c_str(), number(code).c_str());
    for (Net& net : inference_nets()) {
        std::vector<Point> points;
        for (const Index rows :
             pick<Index>({16, 32, 64, 128, 256, 512, 1024, 1797}, {16, 64, 256, 1024}, {16, 256})) {
            const Matrix X = random_matrix(rows, net.in_width);
            Matrix out(rows, net.widths.back());
            // Both sides pack or both do not, following the code's own rule, so the comparison
            // stays about threads even where the sweep crosses kPackRows.
            const bool packed = rows >= copied::kPackRows;
            const auto t = measure(
                {{[&] {
                      net_native(net, X, out, 1, packed, net.block_rows, copied::kWorkPerRound);
                  },
                  1},
                 {[&] {
                      net_native(net, X, out, 2, packed, net.block_rows, copied::kWorkPerRound);
                  },
                  2}});
            points.push_back({net.work_per_row * static_cast<double>(rows), t[0], t[1]});
        }
        report_switch({"inference-threads", net.name, "kMinWorkPerThread", kInference, true,
                       copied::kMinWorkPerThread, "multiply-adds", code, true},
                      "1 thread", "2 threads", points);
    }
}

void line_inference_columns() {
    heading("inference-columns",
            "compiled inference of at most kColumnRows rows: one thread vs two sharing each "
            "step's columns");
    // 262,144 multiply-adds in all. The 64-256-256-10 net costs 84,480 a row and crosses this at 4
    // rows; the widest net is past it with a single row, and 64-128-10 stays below it even at 8
    // rows.
    const double code = 2 * copied::kMinColumnWorkPerThread;
    std::printf(
        "  code: kMinColumnWorkPerThread = %s multiply-adds per thread: two threads "
        "from %s\n",
        number(copied::kMinColumnWorkPerThread).c_str(), number(code).c_str());
    for (Net& net : inference_nets()) {
        std::vector<Point> points;
        for (const Index rows : pick<Index>({1, 2, 4, 8}, {1, 4, 8}, {1, 8})) {
            const Matrix X = random_matrix(rows, net.in_width);
            Matrix out(rows, net.widths.back());
            // The lower side reads the weights in place, as net_columns does, so the difference is
            // not mixed with the cost of packing.
            const auto t = measure(
                {{[&] { net_native(net, X, out, 1, false, net.block_rows, copied::kWorkPerRound); },
                  1},
                 {[&] { net_columns(net, X, out, 2); }, 2}});
            points.push_back({net.work_per_row * static_cast<double>(rows), t[0], t[1]});
        }
        report_switch({"inference-columns", net.name, "kMinColumnWorkPerThread", kInference, true,
                       copied::kMinColumnWorkPerThread, "multiply-adds", code, true},
                      "1 thread", "2 threads, columns", points);
    }
}

// Both sides use two threads here. Rows are shared in groups of 8, so 8 rows are a single group
// and only from 16 on can each thread have a full one; sharing columns has no such limit but waits
// at a barrier after every step.
void line_column_rows() {
    heading("column-rows",
            "compiled inference on two threads: sharing each step's columns vs sharing the rows "
            "(in blocks of kMinBlockRows)");
    std::printf("  code: kColumnRows = %ld: columns up to it, rows above\n",
                static_cast<long>(copied::kColumnRows));
    for (Net& net : inference_nets(true)) {
        std::vector<Point> points;
        for (const Index rows :
             pick<Index>({4, 8, 12, 16, 24, 32, 48, 64}, {4, 8, 16, 32, 64}, {8, 16})) {
            const Matrix X = random_matrix(rows, net.in_width);
            Matrix out(rows, net.widths.back());
            const auto t = measure(
                {{[&] { net_columns(net, X, out, 2); }, 2},
                 {[&] { net_native(net, X, out, 2, false, net.block_rows, copied::kWorkPerRound); },
                  2}});
            points.push_back({static_cast<double>(rows), t[0], t[1]});
        }
        report_switch({"column-rows", net.name, "kColumnRows", kInference, true,
                       static_cast<double>(copied::kColumnRows), "rows",
                       static_cast<double>(copied::kColumnRows + 1), true},
                      "columns", "rows", points);
    }
}

void line_inference_block() {
    heading("inference-block",
            "rows per block of compiled inference (each block runs every step before the next "
            "block starts), 1,797 rows, packed, one thread");
    const Index widest_w3 = 784;
    std::printf(
        "  code: max(kMinBlockBytes = %ld KiB, L2 / 2 = %ld KiB) / (8 B x the widest "
        "value), within [%ld, kMaxBlockRows = %ld], a multiple of %ld; and a round of "
        "kWorkPerRound multiply-adds caps it (W3: %ld rows by the rule)\n",
        static_cast<long>(copied::kMinBlockBytes / 1024), kib(Eigen::l2CacheSize() / 2),
        static_cast<long>(copied::kMinBlockRows), static_cast<long>(copied::kMaxBlockRows),
        static_cast<long>(copied::kMinBlockRows), static_cast<long>(rule_block_rows(widest_w3)));
    const Index rows = smoke() ? 256 : 1797;
    for (Net& net : inference_nets()) {
        const Matrix X = random_matrix(rows, net.in_width);
        Matrix out(rows, net.widths.back());
        std::vector<Index> blocks =
            pick<Index>({8, 16, 32, 64, 128, 256, 512}, {16, 64, 256}, {32});
        // The size chosen by the rule depends on this machine's cache and may be missing from the
        // fixed list. It is added, and the list sorted again, because report_choice finds the
        // code's entry by exact match.
        if (std::find(blocks.begin(), blocks.end(), net.block_rows) == blocks.end()) {
            blocks.push_back(net.block_rows);
            std::sort(blocks.begin(), blocks.end());
        }
        std::vector<Side> sides;
        std::vector<double> values;
        std::vector<std::string> labels;
        for (const Index b : blocks) {
            // The size is a limit, not an exact block. A round of the widest net holds only 72
            // rows (2^26 / 930,816, rounded down to a multiple of 8), so blocks of 128, 256 and
            // 512 all do the same work there, and 64 splits a round into 40 and 32.
            sides.push_back(
                {[&, b] { net_native(net, X, out, 1, true, b, copied::kWorkPerRound); }, 1});
            values.push_back(static_cast<double>(b));
            labels.push_back(std::to_string(b));
        }
        const auto t = measure(sides);
        // The constant's value is in bytes while the sizes compared are rows, so value and code
        // differ in unit here. The code field has to hold rows, or no candidate would match it.
        report_choice({"inference-block", net.name, "kMinBlockBytes", kInference, true,
                       static_cast<double>(copied::kMinBlockBytes), "rows per block",
                       static_cast<double>(net.block_rows), true},
                      values, labels, t);
    }
}

void line_inference_round() {
    heading("inference-round",
            "multiply-adds per round of compiled inference (a check for Ctrl-C between rounds; "
            "a round's rows are shared out afresh), 1,797 rows, packed");
    // A multiply-add counts as two floating-point operations, so 2^26 of them at 50 GFLOP/s take 2
    // x 67,108,864 / 50e9 s, about 2.7 ms.
    std::printf("  code: kWorkPerRound = %s (at 50 GFLOP/s, %.1f ms a round)\n",
                number(copied::kWorkPerRound).c_str(), copied::kWorkPerRound * 2 / 50e9 * 1e3);
    const Index rows = smoke() ? 256 : 1797;
    std::vector<Net> nets;
    if (smoke()) {
        nets.push_back(make_net("64-128-10", {64, 128, 10}));
    } else {
        nets.push_back(make_net("W2 64-256-256-10", {64, 256, 256, 10}));
        nets.push_back(make_net("W3 784-512-512-512-10", {784, 512, 512, 512, 10}));
    }
    for (Net& net : nets) {
        for (const int threads : {1, 2}) {
            const Matrix X = random_matrix(rows, net.in_width);
            Matrix out(rows, net.widths.back());
            const std::vector<double> rounds =
                pick<double>({1 << 22, 1 << 24, 1 << 26, 1 << 28, kInf}, {1 << 22, 1 << 26, kInf},
                             {1 << 22, 1 << 26});
            std::vector<Side> sides;
            std::vector<std::string> labels;
            for (const double r : rounds) {
                // The round size is captured by value for the same reason as in the other sweeps,
                // and the engine's limit is set to the thread count that net_native is given.
                sides.push_back(
                    {[&, r] { net_native(net, X, out, threads, true, net.block_rows, r); },
                     threads});
                labels.push_back(std::isinf(r) ? "one round" : number(r));
            }
            const auto t = measure(sides);
            // Repeats the rounding of net_native so that the printed rounds are the ones that ran.
            // The widest net gets 9 x 8 = 72 rows on one thread and 4 x 16 = 64 on two.
            const double per_round_rows = std::max(
                1.0, std::floor(copied::kWorkPerRound / net.work_per_row / (8.0 * threads)) * 8.0 *
                         threads);
            report_choice({"inference-round",
                           net.name + ", " + std::to_string(threads) +
                               (threads == 1 ? " thread" : " threads"),
                           "kWorkPerRound", kInference, true, copied::kWorkPerRound,
                           "multiply-adds per round", copied::kWorkPerRound, true},
                          rounds, labels, t);
            // Looks for the timing of the code's own round size. The end check covers a list that
            // does not contain it, in which case the extra line is left out.
            const auto code = std::find(rounds.begin(), rounds.end(), copied::kWorkPerRound);
            if (code != rounds.end()) {
                const double call = t[static_cast<std::size_t>(code - rounds.begin())];
                // The last round is usually short but still counts: 1,797 rows in rounds of 72 are
                // 25 rounds. Dividing the call's time by that number gives the average gap between
                // rounds.
                const double count = std::ceil(static_cast<double>(rows) / per_round_rows);
                std::printf("    the code's rounds: %.0f rows each, %.0f a call, %.2f ms apart\n",
                            per_round_rows, count, call / count * 1e3);
            }
        }
    }
}

// ---------------------------------------------------------------------------

struct Line {
    // The name is what --only and --list use. The routines repeat it in their findings, so a
    // renamed line has to be changed in both places.
    const char* name;
    void (*run)();
};

// The order of this table is the order of the run, also with --only, whatever order the names were
// given in. A routine that is not listed here cannot be reached.
const Line kLines[] = {
    {"small-rows", line_small_rows},
    {"narrow-cols", line_narrow_columns},
    {"product-threads", line_product_threads},
    {"rows-per-thread", line_rows_per_thread},
    {"epilogue-threads", line_epilogue_threads},
    {"epilogue-block", line_epilogue_block},
    {"backward-threads", line_backward_threads},
    {"optimizer-threads", line_optimizer_threads},
    {"streamed-grads", line_streamed_gradients},
    {"stream-row-chunk", line_stream_row_chunk},
    {"stream-cols", line_stream_columns},
    {"streamed-row", line_streamed_row},
    {"depth-chunk", line_depth_chunk},
    {"row-group", line_row_group},
    {"inference-pack", line_inference_pack},
    {"inference-threads", line_inference_threads},
    {"inference-columns", line_inference_columns},
    {"column-rows", line_column_rows},
    {"inference-block", line_inference_block},
    {"inference-round", line_inference_round},
};

void print_summary() {
    std::printf(
        "\n== summary (switch: the x where the code starts the upper side, and the "
        "interval the measured switch lies in; choice: the code's size, the fastest, and "
        "the code's time over the fastest's)\n");
    std::printf("%-17s %-36s %-32s %8s  %-22s %s\n", "line", "family", "constant", "code",
                "measured", "verdict");
    for (const Finding& f : g_findings) {
        // The verdict is relative to the code's value, not a call to change it. For a choice it
        // carries the time ratio, and "changes results" warns that moving the constant may alter
        // output bits.
        std::string verdict = f.far ? "far" : "near";
        if (f.kind == "choice") verdict += " (" + fixed(f.ratio, 2) + ")";
        if (!f.bits_neutral) verdict += ", changes results";
        const std::string constant = f.constant + " = " + number(f.value);
        std::printf("%-17s %-36s %-32s %8s  %-22s %s\n", f.line.c_str(), f.family.c_str(),
                    constant.c_str(), number(f.code).c_str(), f.text.c_str(), verdict.c_str());
    }
    std::printf("team threads ran on cpus %s\n", team_cpus().c_str());
}

// The constants this file copies (namespace copied), for the smoke test to
// compare with the source.
struct Copy {
    // The constant's name in the source, not the name of its copy here. Several share the names
    // kMinElementsPerThread and kGrain, so only name and file together identify one.
    const char* name;
    const char* file;
    double value;
};

// Has to be kept in step with namespace copied: a constant added there but not here would never be
// compared with the source.
const Copy kCopies[] = {
    {"kMinElementsPerThread", kProducts, copied::kEpilogueMinElementsPerThread},
    {"kEpilogueElements", "src/kernels/activation.cpp", copied::kEpilogueElements},
    {"kMinElementsPerThread", "src/kernels/activation.cpp", copied::kBackwardMinElementsPerThread},
    {"kGrain", "src/kernels/activation.cpp", copied::kBackwardGrain},
    {"kMinElementsPerThread", "src/core/optimizers/optimizer.h",
     copied::kOptimizerMinElementsPerThread},
    {"kGrain", "src/core/optimizers/optimizer.h", copied::kOptimizerGrain},
    {"kReplayRows", kInference, copied::kReplayRows},
    {"kMinBlockBytes", kInference, copied::kMinBlockBytes},
    {"kMinBlockRows", kInference, copied::kMinBlockRows},
    {"kMaxBlockRows", kInference, copied::kMaxBlockRows},
    {"kPackRows", kInference, copied::kPackRows},
    {"kMinWorkPerThread", kInference, copied::kMinWorkPerThread},
    {"kColumnRows", kInference, copied::kColumnRows},
    {"kMinColumnWorkPerThread", kInference, copied::kMinColumnWorkPerThread},
    {"kWorkPerRound", kInference, copied::kWorkPerRound},
};

// Written by hand in one pass, with a comma put before every entry except the first. It is also
// called when the copies disagree; copies_agree is then false and the findings are empty, so a
// reader has to look at that field first.
void write_json(const std::string& path) {
    std::ofstream out(path);
    out << "{\"copies_agree\": " << (g_copies_ok ? "true" : "false") << ",\n \"copies\": [";
    for (std::size_t i = 0; i < std::size(kCopies); ++i) {
        const Copy& c = kCopies[i];
        out << (i ? ",\n  " : "\n  ") << "{\"constant\": " << json_text(c.name)
            << ", \"file\": " << json_text(c.file) << ", \"value\": " << json_number(c.value)
            << "}";
    }
    out << "],\n \"findings\": [";
    for (std::size_t i = 0; i < g_findings.size(); ++i) {
        const Finding& f = g_findings[i];
        out << (i ? ",\n  " : "\n  ") << "{\"line\": " << json_text(f.line)
            << ", \"family\": " << json_text(f.family)
            << ", \"constant\": " << json_text(f.constant) << ", \"file\": " << json_text(f.file)
            << ", \"copied\": " << (f.copied ? "true" : "false")
            << ", \"value\": " << json_number(f.value) << ", \"unit\": " << json_text(f.unit)
            << ", \"kind\": " << json_text(f.kind) << ", \"code\": " << json_number(f.code)
            << ", \"measured\": " << json_number(f.measured)
            << ", \"before\": " << json_number(f.before) << ", \"text\": " << json_text(f.text)
            << ", \"where\": " << json_text(f.where) << ", \"ratio\": " << json_number(f.ratio)
            << ", \"far\": " << (f.far ? "true" : "false")
            << ", \"bits_neutral\": " << (f.bits_neutral ? "true" : "false") << "}";
    }
    out << "\n ]}\n";
}

// Hands its argument back so that main can print the text and return the exit code in one
// statement: 0 when help was asked for, 2 for an argument it does not know.
int usage(int code) {
    std::printf(
        "usage: kernel_thresholds [--quick | --smoke] [--only LINE,...] [--json PATH] "
        "[--list]\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string json;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            g_mode = Mode::quick;
        } else if (arg == "--smoke") {
            // If both mode options are given, the later one wins.
            g_mode = Mode::smoke;
        } else if (arg == "--only" && i + 1 < argc) {
            // --only takes the next argument and splits it at commas; repeating the option adds to
            // the set. If nothing follows, the test on i fails and the option falls through to the
            // usage text.
            std::stringstream names(argv[++i]);
            std::string name;
            while (std::getline(names, name, ',')) g_only.insert(name);
        } else if (arg == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else if (arg == "--list") {
            for (const Line& line : kLines) std::printf("%s\n", line.name);
            return 0;
        } else {
            return usage(arg == "--help" || arg == "-h" ? 0 : 2);
        }
    }
    // Checked before any work, so a wrong name fails at once with code 2 and not after minutes of
    // timing.
    for (const std::string& name : g_only) {
        const bool known = std::any_of(std::begin(kLines), std::end(kLines),
                                       [&](const Line& line) { return name == line.name; });
        if (!known) {
            std::fprintf(stderr, "kernel_thresholds: no line named '%s' (see --list)\n",
                         name.c_str());
            return 2;
        }
    }
    // Eigen's Random draws from std::rand, so a fixed seed gives the same operands on every run
    // with the same options.
    std::srand(1);
    zk::set_product_threads(2);
    describe_machine();
    // Comes before all timing, because a copy that has drifted from the engine would give numbers
    // for code that nobody runs.
    check_copies();
    if (!g_copies_ok) {
        std::fprintf(stderr,
                     "kernel_thresholds: a copy of the engine's loops no longer gives the "
                     "engine's bits; bring it in line with the source before timing\n");
        // The JSON is still written, so that a script can see which failure this was. Exit code 1
        // means a disagreeing copy, 2 a bad command line.
        if (!json.empty()) write_json(json);
        return 1;
    }
    for (const Line& line : kLines) {
        if (g_only.empty() || g_only.count(line.name)) line.run();
    }
    print_summary();
    if (!json.empty()) write_json(json);
    std::fflush(stdout);
    return 0;
}
