#!/usr/bin/env bash
# Checks a built OFX bundle binary: it exports exactly the two OFX entry
# points, stays mapped once loaded, and (for the "static" runtime) needs no
# C++ or GCC runtime library.
# The "portable" bundle also needs nothing newer than glibc 2.28: no symbol
# version above GLIBC_2.28, none of the C++ or GCC runtimes' versions, and
# no shared library beyond the C library's own.
#   check_bundle.sh BINARY static|shared|portable
set -euo pipefail
binary=$1
runtime=$2

exports=$(nm -D --defined-only "$binary" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exports" != "OfxGetNumberOfPlugins OfxGetPlugin " ]; then
  echo "unexpected exports: $exports" >&2
  exit 1
fi

# Hosts unload plug-ins; the runtime's exit and thread-exit handlers must
# still find the binary mapped then.
if ! readelf -d "$binary" | grep -E '\(FLAGS_1\)' | grep -qw NODELETE; then
  echo "the bundle is not marked to stay mapped when a host closes it (-z nodelete)" >&2
  exit 1
fi

if [ "$runtime" = static ] || [ "$runtime" = portable ]; then
  needed=$(ldd "$binary")
  if echo "$needed" | grep -Eq 'libstdc\+\+|libc\+\+|libgcc_s|not found'; then
    echo "the bundle needs a C++ or GCC runtime library, or one that is missing:" >&2
    echo "$needed" >&2
    exit 1
  fi
fi

if [ "$runtime" = portable ]; then
  baseline=GLIBC_2.28
  versions=$(objdump -T "$binary" | grep -Eo '\b[A-Z]+_[0-9]+(\.[0-9]+)*\b' | sort -uV)
  for v in $versions; do
    case "$v" in
      GLIBC_*)
        if [ "$(printf '%s\n%s\n' "$v" "$baseline" | sort -V | tail -n 1)" != "$baseline" ]; then
          echo "the bundle needs $v, newer than $baseline:" >&2
          objdump -T "$binary" | grep -F "$v" >&2
          exit 1
        fi ;;
      *)
        echo "the bundle needs the symbol version $v (not the C library's):" >&2
        objdump -T "$binary" | grep -F "$v" >&2
        exit 1 ;;
    esac
  done
  libraries=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  for lib in $libraries; do
    case "$lib" in
      libc.so.6|libm.so.6|libpthread.so.0|libdl.so.2|ld-linux-x86-64.so.2) ;;
      *) echo "the bundle needs $lib, beyond the C library's own" >&2; exit 1 ;;
    esac
  done
  echo "symbol versions: $(echo $versions)"
  echo "libraries: $libraries"
fi
echo "exports: $exports"
