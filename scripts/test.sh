#!/usr/bin/env bash
# Builds everything and runs every test: the release build and its check in a
# clean venv, the C++ unit tests, then pytest against the released wheel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
started=$SECONDS
bash scripts/release.sh dist
echo "release check: $((SECONDS - started)) s"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --force-reinstall --no-deps dist/*.whl

cmake -S . -B build-tests -G Ninja -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-tests
ctest --test-dir build-tests --output-on-failure

python3 -m pytest -q tests

# The same suite against an AddressSanitizer + UndefinedBehaviorSanitizer build
# (a few minutes more).
bash scripts/sanitize.sh
