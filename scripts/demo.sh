#!/usr/bin/env bash
# Sets the project up with what the demo needs (see setup.sh: tarvok and
# scikit-learn, which brings the digits data) and trains the handwritten-digits
# classifier. The test dependencies are left to scripts/test.sh, which adds them
# to the same environment without building tarvok again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" sklearn
cd "$root"
exec .venv/bin/python examples/train_digits.py "$@"
