#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a fresh Debian 12 machine.
# Safe to run again: each step skips what is already in place. A step that fails ends set-up with
# one line naming it and its exit status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step_prefix=setup
source scripts/lib.sh

tools=${VORLUNE_TOOLS:-$HOME/.cache/vorlune-tools}
# The user's alone, as what tls.sh makes in it.
(umask 077 && mkdir -p "$tools/bin")

# One dpkg-query for the whole list: a package it does not know is missing too (it then exits 1).
wanted=($(sed 's/#.*//' scripts/deps/apt-packages.txt))
installed=" $({ dpkg-query -W -f='${Package}:${Status}\n' "${wanted[@]}" 2>/dev/null || true; } \
  | sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for pkg in "${wanted[@]}"; do
  [[ $installed == *" ${pkg%%:*} "* ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  step "apt-get update" "${sudo_cmd[@]}" apt-get update -qq
  # Through env: sudo drops the caller's environment.
  step "apt-get install" "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# go, with what it writes kept in the tools folder: its module and build caches and its telemetry
# folder (under the config folder), none in the user's home. The user's own settings (`go env -w`:
# a proxy, private modules, GOFLAGS, GOTOOLCHAIN) still count: moving the config folder would move
# their file too, so GOENV names it where go itself looks for it. Found by go's rule, not by asking
# go: any go command counts its use in the user's config folder before telemetry is off.
user_goenv=${GOENV:-${XDG_CONFIG_HOME:-$HOME/.config}/go/env}
go_in_tools() {
  env GOPATH="$tools/go" GOMODCACHE="$tools/go/pkg/mod" GOCACHE="$tools/go/cache" \
    XDG_CONFIG_HOME="$tools/go/config" GOENV="$user_goenv" GOBIN="$tools/bin" go "$@"
}
# Go 1.23 and later count their use unless told not to; the first go call says so, or those
# counters are written before it. An earlier go has no telemetry, nor this command.
go_telemetry_off() {
  local said
  said=$(go_in_tools telemetry off 2>&1) && return 0
  go_in_tools help telemetry >/dev/null 2>&1 || return 0
  echo "$said" >&2
  return 1
}

# The LiveKit media server for local runs and tests (never part of the product). Go's caches
# (close to 1 GB) serve this one build: they go once it is done.
livekit_version=$(cat scripts/deps/livekit-server.version)
if [ ! -x "$tools/bin/livekit-server" ] || [ "$(cat "$tools/livekit-server.version" 2>/dev/null)" != "$livekit_version" ]; then
  echo "setup: building livekit-server $livekit_version"
  step "go telemetry off" go_telemetry_off
  # On the command line, so that they add to the user's GOFLAGS: a module cache that stays
  # writable, so that removing the tools folder needs no `go clean`.
  step "go install of livekit-server $livekit_version" \
    go_in_tools install -mod=mod -modcacherw "github.com/livekit/livekit-server/cmd/server@$livekit_version"
  mv "$tools/bin/server" "$tools/bin/livekit-server"
  step "go clean of its caches" go_in_tools clean -cache -modcache
  # Only once the caches are gone: a clean that failed is tried again by the next set-up.
  echo "$livekit_version" > "$tools/livekit-server.version"
fi

# npm packages, exactly as the lock files say, with npm's cache and logs in the tools folder too.
source scripts/npm_settings.sh
# The lock files name no registry address, so a plain `npm ci` asks the registry about every
# package before it takes the copy in its cache (three tries each where the network does not
# answer: many minutes offline). So the cache alone first. Where it lacks a package, the registry
# is asked for that alone; where its copy of a package's metadata knows no version the lock file
# wants, for fresh metadata.
npm_ci() {
  local dir=$1 mode=--offline said status
  while :; do
    status=0
    said=$(env -C "$dir" npm ci "$mode" --loglevel=error 2>&1) || status=$?
    if ((status == 0)); then
      [ -z "$said" ] || echo "$said"
      return 0
    fi
    case $mode:$(sed -n 's/^npm error code //p' <<<"$said" | head -n1) in
      --offline:ENOTCACHED)
        echo "setup: npm's cache lacks packages for $dir: fetching them"
        mode=--prefer-offline ;;
      --offline:ETARGET | --prefer-offline:ETARGET)
        echo "setup: npm's cached metadata for $dir lacks a version its lock file wants: asking the registry afresh"
        mode=--prefer-online ;;
      *)
        [ -z "$said" ] || echo "$said" >&2
        return "$status" ;;
    esac
  done
}
for dir in web tests/support; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      echo "setup: npm ci in $dir"
      step "npm ci in $dir" npm_ci "$dir"
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
# The test CA and the localhost certificate of the local stack's TLS terminator.
step "the test CA (tests/stack/tls.sh)" tests/stack/tls.sh >/dev/null
# The browsers' trust of that CA is the run command's (scripts/browser-trust.sh): the tests use
# throw-away homes and leave this user's browsers alone.
echo "setup: done"
