#!/usr/bin/env bash
# Checks a built OFX bundle binary: it exports exactly the two OFX entry
# points, and (for the "static" runtime) needs no C++ or GCC runtime library.
#   check_bundle.sh BINARY static|shared
set -euo pipefail
binary=$1
runtime=$2

exports=$(nm -D --defined-only "$binary" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exports" != "OfxGetNumberOfPlugins OfxGetPlugin " ]; then
  echo "unexpected exports: $exports" >&2
  exit 1
fi

if [ "$runtime" = static ]; then
  needed=$(ldd "$binary")
  if echo "$needed" | grep -Eq 'libstdc\+\+|libgcc_s'; then
    echo "the bundle needs a C++ or GCC runtime library:" >&2
    echo "$needed" >&2
    exit 1
  fi
fi
echo "exports: $exports"
