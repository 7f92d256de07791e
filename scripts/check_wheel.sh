#!/usr/bin/env bash
# Builds the sdist and, from it, the wheel, as a release would; installs the wheel
# into a fresh virtual environment outside the checkout and checks it there: the
# module imports, a small model trains, its weights survive a save and a load, and
# mypy --strict type-checks that code against the stubs shipped in the wheel.
# Prints the sizes of both files and the module's import time. CI runs it last; it
# compiles the extension from the sdist (one to two minutes).
#
#   bash scripts/check_wheel.sh [--portable] [--keep DIR]
#
#   --portable   build for any x86-64 CPU (-Ccmake.define.TARVOK_NATIVE=OFF)
#   --keep DIR   leave the sdist and the wheel in DIR (default: a temporary directory)
#
# PYTHON selects the interpreter (default python3); the wheel is built for it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/build.sh
source "$root/scripts/lib/build.sh"
python=${PYTHON:-python3}
build_args=()
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --portable) build_args+=("-Ccmake.define.TARVOK_NATIVE=OFF") ;;
        --keep) keep=$2; shift ;;
        -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "check_wheel.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done

# The most recently modified of the files given: with --keep, DIR may still hold
# the files of an earlier build.
newest() {
    local newest_file="" file
    for file in "$@"; do
        if [ -f "$file" ] && { [ -z "$newest_file" ] || [ "$file" -nt "$newest_file" ]; }; then
            newest_file=$file
        fi
    done
    if [ -z "$newest_file" ]; then
        echo "check_wheel.sh: the build produced no $(basename "$1")" >&2
        exit 1
    fi
    printf '%s\n' "$newest_file"
}

ensure_eigen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dist=${keep:-$work/dist}
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

echo "== Building the sdist and the wheel into $dist"
"$python" -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install --quiet --disable-pip-version-check build
"$work/build-env/bin/python" -m build --outdir "$dist" ${build_args[@]+"${build_args[@]}"} "$root"
sdist=$(newest "$dist"/tarvok-*.tar.gz)
wheel=$(newest "$dist"/tarvok-*.whl)

echo "== Installing $(basename "$wheel") into a fresh virtual environment"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel" mypy

# Run from the scratch directory, so that nothing can be imported from the checkout.
cd "$work"
cat > smoke.py <<'EOF'
import os
import tempfile

import numpy as np

import tarvok
import tarvok_core as tc


class Net(tc.Module):
    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.add_module(tc.DenseLayer(4, 16))
        self.act = self.add_module(tc.ReLULayer())
        self.out = self.add_module(tc.DenseLayer(16, 2))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


tc.set_seed(0)
rng = np.random.default_rng(0)
X = rng.standard_normal((256, 4)).astype(np.float32)
y = np.eye(2, dtype=np.float32)[(X[:, 0] * X[:, 1] > 0).astype(np.int64)]
model = Net()
graph = tc.JITGraph(model, tc.Adam(0.01), tc.SoftmaxCrossEntropyLoss())
loader = tc.DataLoader(X, y, batch_size=32)
first = graph.trace_batch(loader)
graph.fast_fit(loader, epochs=40, verbose=False)
loader.reset()
final = graph.evaluate(loader)
assert final < first / 2, (first, final)
with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "net.tvk")
    model.save_weights(path)
    again = Net()
    again.load_weights(path)
    assert np.array_equal(again.predict(X), model.predict(X))
print("smoke test passed: tarvok {} from {}; loss {:.3f} -> {:.3f}; weights reloaded".format(
    tarvok.__version__, os.path.dirname(tc.__file__), first, final))
EOF
"$work/venv/bin/python" smoke.py
"$work/venv/bin/python" -m mypy --strict --no-error-summary smoke.py
echo "mypy --strict: no issues (types from the installed tarvok_core-stubs)"

# The best of five runs: the first one also pays for cold file caches.
import_us=$(for _ in 1 2 3 4 5; do
    "$work/venv/bin/python" -X importtime -c "import tarvok_core" 2>&1 \
        | awk -F'|' '$3 ~ /^ *tarvok_core *$/ {gsub(/ /, "", $2); print $2}'
done | sort -n | head -1)

echo "== Results"
printf 'sdist  %-48s %7d KiB\n' "$(basename "$sdist")" $(( $(stat -c %s "$sdist") / 1024 ))
printf 'wheel  %-48s %7d KiB\n' "$(basename "$wheel")" $(( $(stat -c %s "$wheel") / 1024 ))
printf 'import tarvok_core: %d.%d ms (cumulative, best of 5, python -X importtime)\n' \
    $(( import_us / 1000 )) $(( import_us % 1000 / 100 ))
