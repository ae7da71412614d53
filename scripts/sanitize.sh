#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs the whole pytest suite against it (without
# installing). Extra arguments go to pytest. Any sanitizer report fails the
# test that caused it: undefined behaviour aborts instead of recovering.
set -euo pipefail
cd "$(dirname "$0")/.."

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# -O1 and line tables only: reports keep their file and line, builds stay quick.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build-sanitize

# The interpreter is not instrumented: its runtime must be loaded first.
# Leaks are not checked (the interpreter keeps much alive until exit), and
# sanitized frames are larger, so the deepest tests get a larger stack.
libasan=$(c++ -print-file-name=libasan.so)
libubsan=$(c++ -print-file-name=libubsan.so)
ulimit -s 65536
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
LD_PRELOAD="$libasan $libubsan" PYTHONPATH="$PWD/build-sanitize/python${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m pytest -q tests "$@"
