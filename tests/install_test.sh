#!/bin/sh
# An installed engine works on its own: from an empty folder, with no build
# tree or network file beside it, it answers "uci"; and its manual page names
# every option the engine lists.
#   install_test.sh BUILD_DIR MANUAL_PAGE
set -eu
build=$1
manual=$2
prefix=$(mktemp -d)
empty=$(mktemp -d)
trap 'rm -rf "$prefix" "$empty"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/valtrean"
cmp "$manual" "$prefix/share/man/man6/valtrean.6"

cd "$empty"
out=$(printf 'uci\nisready\nquit\n' | "$prefix/bin/valtrean")
echo "$out" | grep -qx uciok || { echo "no uciok from the installed engine:"; echo "$out"; exit 1; }
echo "$out" | grep -qx readyok || { echo "no readyok from the installed engine"; exit 1; }

missing=0
for option in $(echo "$out" | sed -n 's/^option name \(.*\) type .*/\1/p' | tr ' ' '~'); do
  name=$(echo "$option" | tr '~' ' ')
  if ! grep -q "^\.B $name\( \|$\)" "$manual"; then
    echo "option '$name' is not in the manual page"
    missing=1
  fi
done
test "$(ls -A "$empty")" = "" || { echo "the engine left files in its working folder"; exit 1; }
exit $missing
