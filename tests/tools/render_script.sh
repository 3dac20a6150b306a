#!/usr/bin/env bash
# scripts/render run from another folder, in a scratch copy of the
# repository whose install-deps, cmake and vespira-render are stubs that
# record where they ran and what they were given: the build happens in the
# repository, the render in the caller's folder with the caller's relative
# paths as typed, and the two default files go to the repository's out/.
#   render_script.sh PATH/TO/scripts/render
set -euo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

repo=$scratch/repo
mkdir -p "$repo/scripts" "$repo/build/release/tools" "$scratch/bin" "$scratch/here/shot"
cp "$script" "$repo/scripts/render"
log=$scratch/log
cat >"$repo/scripts/install-deps" <<STUB
#!/usr/bin/env bash
echo "install-deps in \$(pwd -P)" >>"$log"
STUB
cat >"$scratch/bin/cmake" <<STUB
#!/usr/bin/env bash
echo "cmake in \$(pwd -P): \$*" >>"$log"
STUB
cat >"$repo/build/release/tools/vespira-render" <<STUB
#!/usr/bin/env bash
echo "vespira-render in \$(pwd -P)" >>"$log"
for a in "\$@"; do echo "  [\$a]" >>"$log"; done
STUB
chmod +x "$repo/scripts/render" "$repo/scripts/install-deps" "$scratch/bin/cmake" \
  "$repo/build/release/tools/vespira-render"

repo=$(cd "$repo" && pwd -P)
here=$(cd "$scratch/here" && pwd -P)
(
  cd "$here/shot"
  PATH="$scratch/bin:$PATH" ../../repo/scripts/render --plate p.png -o x.png \
    --set "vespira_output=Sky layer (RGBA)"
)

fail() {
  echo "$1; the stubs recorded:" >&2
  cat "$log" >&2
  exit 1
}

# The build: install-deps, then configure and build, all in the repository.
build=$(grep -v '^vespira-render in \|^  \[' "$log")
[ "$(grep -c '^install-deps in ' <<<"$build")" -eq 1 ] || fail "install-deps did not run once"
[ "$(grep -c '^cmake in ' <<<"$build")" -eq 2 ] || fail "cmake did not run twice"
if grep -qv "^\(install-deps\|cmake\) in $repo\(:\|\$\)" <<<"$build"; then
  fail "the build ran outside the repository $repo"
fi

# The render: in the caller's folder, the defaults first, the caller's
# arguments as typed.
render="vespira-render in $here/shot
  [-o]
  [$repo/out/vespira.exr]
  [-o]
  [$repo/out/vespira.png]
  [--plate]
  [p.png]
  [-o]
  [x.png]
  [--set]
  [vespira_output=Sky layer (RGBA)]"
[ "$(sed -n '/^vespira-render in /,$p' "$log")" = "$render" ] || fail "expected the render as
$render
"
[ -d "$repo/out" ] || fail "no out/ folder in the repository"
if [ -e "$here/shot/out" ] || [ -e "$here/shot/build" ]; then
  fail "the script made out/ or build/ in the caller's folder"
fi
echo "scripts/render: relative paths from the caller's folder, defaults in the repository's out/"
