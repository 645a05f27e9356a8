#!/usr/bin/env bash
# Passes when the OpenH264 check fails a configure whose linked OpenH264 (a stand-in of another
# version, linked ahead of libwebrtc's) is not the one whose headers are used, naming both versions.
# (The tree's own configure runs the same check with libwebrtc's OpenH264 alone, which must pass.)
# Usage: openh264_mismatch.sh <source dir>
set -euo pipefail
source_dir=$1
here=$source_dir/tests/build/openh264_mismatch
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cc -shared -fPIC -o "$scratch/libstandin_openh264.so" "$here/stand_in.c"
if cmake -S "$here" -B "$scratch/mismatched" -G Ninja -DVORLUNE_SOURCE_DIR="$source_dir" \
   -DSTAND_IN="$scratch/libstandin_openh264.so" >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  echo "configure succeeded with another OpenH264 linked"
  exit 1
fi
# CMake wraps its messages: the log is read as one line.
if ! tr -s ' \n' '  ' <"$scratch/log" | grep -Eq "the OpenH264 linked is not the one whose headers are used: headers [0-9]+\.[0-9]+\.[0-9]+, library 0\.0\.1"; then
  cat "$scratch/log"
  echo "configure failed without naming the two versions"
  exit 1
fi
echo "configure failed naming both versions"
