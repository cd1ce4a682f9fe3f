#!/bin/bash
# Builds GoogleTest from Debian's sources (/usr/src/googletest, package
# googletest) for 32-bit x86 and installs it under DIR, once:
#   scripts/gtest_i386.sh DIR
# so that the 32-bit build needs no i386 development packages.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "$1")
[ -f "$dir/install/lib/cmake/GTest/GTestConfig.cmake" ] && exit 0
cmake -S /usr/src/googletest -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/install" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$dir/build" -j"$(nproc)" >/dev/null
cmake --install "$dir/build" >/dev/null
