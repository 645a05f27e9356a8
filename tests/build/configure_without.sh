#!/usr/bin/env bash
# Configures the tree with one pkg-config package hidden (a scratch pkg-config folder holding every
# other package) and passes when the configure fails and names that package.
# Usage: configure_without.sh <package> <source dir>
set -euo pipefail
package=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir "$scratch/pkgconfig"
IFS=: read -ra dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${dirs[@]}"; do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name=$(basename "$pc" .pc)
    [ "$name" != "$package" ] && [ ! -e "$scratch/pkgconfig/$name.pc" ] && ln -s "$pc" "$scratch/pkgconfig/$name.pc"
  done
done
[ ! -e "$scratch/pkgconfig/$package.pc" ] || { echo "could not hide $package"; exit 1; }

if PKG_CONFIG_LIBDIR=$scratch/pkgconfig PKG_CONFIG_PATH='' \
   cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DVORLUNE_BUILD_TESTS=OFF >"$scratch/log" 2>&1; then
  echo "configure succeeded without $package"
  exit 1
fi
if ! grep -q "Package '$package'.* not found" "$scratch/log"; then
  cat "$scratch/log"
  echo "configure failed without naming $package"
  exit 1
fi
echo "configure failed naming $package"
