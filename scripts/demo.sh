#!/usr/bin/env bash
# Sets the project up (see setup.sh) and trains the handwritten-digits classifier.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"
exec .venv/bin/python examples/train_digits.py "$@"
