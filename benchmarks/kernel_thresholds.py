"""Builds and runs the kernel thresholds harness (kernel_thresholds.cpp).

    python benchmarks/kernel_thresholds.py                  # every line, printed
    python benchmarks/kernel_thresholds.py --quick          # fewer points, fewer samples
    python benchmarks/kernel_thresholds.py --only small-rows,product-threads
    python benchmarks/kernel_thresholds.py --markdown benchmarks/THRESHOLDS.md
    python benchmarks/kernel_thresholds.py --cpus 5,6       # run on these two CPUs

The harness is compiled with the engine's own flags (CMakeLists.txt: -O3, the
build machine's instruction set with generic tuning, no contracted multiply-adds,
OpenMP) against the kernels' sources in src/, and rebuilt whenever one of them
changes. It times the two sides of every threshold the kernels decide by, on the
first two CPUs this process may run on, and prints the measured switch beside the
value in the code. Needs g++ and Eigen's headers, nothing from Python but the
standard library.
"""

import argparse
import datetime
import hashlib
import os
import platform
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HARNESS = os.path.join(HERE, "kernel_thresholds.cpp")
# Compiled beside the harness, which includes kernels/matrix_product.cpp itself.
LINKED = [
    "src/kernels/threads.cpp",
    "src/kernels/matrix.cpp",
    "src/kernels/activation.cpp",
    "src/kernels/join.cpp",
    "src/autograd/tensor.cpp",
]
EIGEN = "/usr/include/eigen3"
# The engine's flags (CMakeLists.txt, a Release build with TARVOK_NATIVE on).
FLAGS = [
    "-std=c++17",
    "-O3",
    "-DNDEBUG",
    "-march=native",
    "-mtune=generic",
    "-ffp-contract=off",
    "-fno-math-errno",
    "-fopenmp",
]


def sources():
    """Every file the build reads: the harness, what it compiles and the headers under src/."""
    found = [HARNESS] + [os.path.join(ROOT, path) for path in LINKED]
    for folder, _, names in os.walk(os.path.join(ROOT, "src")):
        found += [os.path.join(folder, n) for n in sorted(names) if n.endswith((".h", ".cpp"))]
    return sorted(set(found))


def build(build_dir, compiler):
    """Compiles the harness into build_dir unless an identical build is there already."""
    os.makedirs(build_dir, exist_ok=True)
    binary = os.path.join(build_dir, "kernel_thresholds")
    include = [f"-I{EIGEN}", "-I" + os.path.join(ROOT, "src")]
    units = [HARNESS] + [os.path.join(ROOT, path) for path in LINKED]
    digest = hashlib.sha256(" ".join([compiler, *FLAGS, *include]).encode())
    for path in sources():
        with open(path, "rb") as handle:
            digest.update(path.encode() + b"\0" + handle.read())
    stamp = binary + ".stamp"
    if os.path.exists(binary) and os.path.exists(stamp):
        with open(stamp) as handle:
            if handle.read() == digest.hexdigest():
                return binary
    print("Compiling the kernel thresholds harness ...", file=sys.stderr, flush=True)
    # One compiler per file at once: the harness itself takes most of the time.
    objects = [os.path.join(build_dir, os.path.basename(u) + ".o") for u in units]
    jobs = [
        subprocess.Popen(
            [compiler, *FLAGS, *include, "-c", unit, "-o", obj],
            stderr=subprocess.PIPE,
            text=True,
        )
        for unit, obj in zip(units, objects)
    ]
    errors = [job.communicate()[1] for job in jobs]
    failed = [text for job, text in zip(jobs, errors) if job.returncode != 0]
    link = subprocess.run(
        [compiler, *FLAGS, *objects, "-o", binary], capture_output=True, text=True
    )
    if failed or link.returncode != 0:
        sys.stderr.write(("".join(failed) + link.stderr)[-4000:])
        raise SystemExit("kernel_thresholds: the harness did not compile")
    with open(stamp, "w") as handle:
        handle.write(digest.hexdigest())
    return binary


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as handle:
            for row in handle:
                if row.startswith("model name"):
                    model = row.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    return f"{model}, {os.cpu_count()} CPUs, {platform.platform()}; run on CPUs {cores}"


def write_markdown(path, command, output):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = f"""# Kernel thresholds, measured

The thresholds the native kernels decide by (below how many rows not to pack,
when a second thread pays, how large a block or a chunk is), each re-measured on
one machine by `benchmarks/kernel_thresholds.cpp`. Every threshold's comment in
`src/` names the line here that re-measures it. To re-tune on another machine, run
the same command there and compare the summary's `measured` column with `code`.

- Date: {now}
- Machine: {machine_line()}
- Command: `{command}`

How to read a line: *lower* is what the code runs below its switch, *upper* what
it runs from the switch on; `up/low` is the upper side's time over the lower
side's, and a `*` marks a point where the side the code takes is the slower by
more than 3%. The measured switch lies in the printed interval: from its right end
on, the upper side is ahead and never falls behind again. A *choice* line times
several sizes of one constant and gives the code's time over the fastest's.
*far* means the measured switch lies more than a factor of two from the code's
(or the code's size is more than 10% slower than the fastest); *changes results*
means re-tuning that threshold changes the bits of some results (the two sides sum
in different orders), so it is a decision for a release, not a local tweak. The
others change speed only.

The two-thread sides run with the OpenMP team already awake (back-to-back calls, as
in a training loop); a call that has to wake a sleeping thread pays more. Their
times of a few microseconds also depend on the second CPU being left alone: on a
shared machine, run the harness twice and trust a thread verdict where both runs
agree.

Not measured here: `kCoeffBasedThreshold` (Eigen's own rule for tiny products,
kept as Eigen has it); `kReplayRows` in compiled inference (not a speed choice: it
must stay at most `kSmallRows`, so that a replayed product takes the row kernels
and each row's values are its own); `kLanes` and `kPanel` (the vector width and
two of it); the members' thread threshold and the awake wait of the pool that
runs a group's members, in `src/core/training/member_pool.cpp` (whole training
epochs, outside the kernels); the weight penalty's 16 partial sums (they define
its bits); and the Ctrl-C polling intervals.

## Output

```text
{output.rstrip()}
```
"""
    with open(path, "w") as handle:
        handle.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="fewer points and samples")
    mode.add_argument("--smoke", action="store_true", help="a few points, for the tests")
    parser.add_argument("--only", help="comma-separated lines to run (see --list)")
    parser.add_argument("--list", action="store_true", help="print the lines and stop")
    parser.add_argument("--json", help="also write the summary as JSON here")
    parser.add_argument("--markdown", help="write the output as a Markdown report here")
    parser.add_argument("--cpus", help="CPUs to run on, e.g. 5,6 (default: this process's)")
    parser.add_argument(
        "--build-dir",
        default=os.path.join(ROOT, "build", "kernel_thresholds"),
        help="where the harness is compiled",
    )
    args = parser.parse_args(argv)

    compiler = shutil.which("g++")
    if compiler is None or not os.path.exists(os.path.join(EIGEN, "Eigen", "Core")):
        raise SystemExit("kernel_thresholds: needs g++ and Eigen's headers in " + EIGEN)
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    binary = build(args.build_dir, compiler)

    command = [binary]
    if args.quick:
        command.append("--quick")
    if args.smoke:
        command.append("--smoke")
    if args.list:
        command.append("--list")
    if args.only:
        command += ["--only", args.only]
    if args.json:
        command += ["--json", args.json]
    env = dict(os.environ, OMP_NUM_THREADS="2", OMP_DYNAMIC="false")
    proc = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True)
    sys.stdout.write(proc.stdout)
    if proc.returncode == 0 and args.markdown and not args.list:
        given = sys.argv[1:] if argv is None else argv
        shown = ["python", "benchmarks/kernel_thresholds.py", *given]
        allowed = sorted(os.sched_getaffinity(0))
        if not args.cpus and len(allowed) < (os.cpu_count() or 0):
            shown = ["taskset", "-c", ",".join(map(str, allowed)), *shown]
        write_markdown(args.markdown, shlex.join(shown), proc.stdout)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
