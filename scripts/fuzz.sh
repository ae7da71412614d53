#!/usr/bin/env bash
# The long fuzz run: the properties of tests/test_fuzz.py with fresh random
# seeds and many examples (default 20000 per property; first argument to
# change it), against the build in build/ (scripts/dev.sh makes it). A
# falsifying example is printed by hypothesis; keep it in tests/fuzz_corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."

examples=${1:-20000}
QUORVEL_FUZZ_EXAMPLES=$examples PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m pytest -q -p no:cacheprovider tests/test_fuzz.py -k fuzzed "${@:2}"
