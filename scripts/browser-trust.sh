#!/usr/bin/env bash
# Lets this user's Chromium and Firefox ESR open the local stack's pages without flags:
#
#   scripts/browser-trust.sh install   # done by scripts/setup.sh; again after a new Firefox profile
#   scripts/browser-trust.sh remove    # takes everything below out again
#
# - The local CA (tests/stack/tls.sh: valid for localhost, 127.0.0.1 and ::1 only, its key
#   discarded once the server certificate is signed) goes into the NSS databases the browsers
#   document for this: Chromium's shared one (~/.pki/nssdb) and each Firefox profile's own.
# - Firefox pairs no candidate with the media server's loopback address unless it gathers loopback
#   candidates itself, and those are hidden behind mDNS names that the server cannot resolve. Each
#   profile's user.js gets the loopback preference and leaves addresses unhidden for pages of this
#   machine only (127.0.0.1, localhost); every other site keeps them hidden.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

nick="Vorlune local CA"
mark="// vorlune local stack"
firefox_prefs=(
  'user_pref("media.peerconnection.ice.loopback", true);'
  'user_pref("media.peerconnection.ice.obfuscate_host_addresses.blocklist", "127.0.0.1,localhost");'
)

say() { echo "browser-trust: $*"; }
die() { echo "browser-trust: error: $*" >&2; exit 1; }

action=${1:-}
[[ $action == install || $action == remove ]] || die "usage: $(basename "$0") install|remove"
command -v certutil >/dev/null || die "certutil is missing (Debian package libnss3-tools): run scripts/setup.sh"

# The Firefox profiles of this user, from profiles.ini (relative or absolute paths).
firefox_profiles() {
  local base=$HOME/.mozilla/firefox ini line path= relative=1
  ini=$base/profiles.ini
  [ -f "$ini" ] || return 0
  emit() { [ -n "$path" ] || return 0; if ((relative)); then path=$base/$path; fi; [ -d "$path" ] && printf '%s\n' "$path"; path=; relative=1; }
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    case $line in
      '['*) emit ;;
      Path=*) path=${line#Path=} ;;
      IsRelative=*) relative=${line#IsRelative=} ;;
    esac
  done <"$ini"
  emit
}

fingerprint() { openssl x509 -noout -fingerprint -sha256 2>/dev/null; }

# db_has <dir>: the database holds exactly the current CA under our name.
db_has() {
  [ -n "${ca_fp:-}" ] || return 1
  local certs
  certs=$(certutil -L -d "sql:$1" -n "$nick" -a 2>/dev/null) || return 1
  [ "$(grep -c 'BEGIN CERTIFICATE' <<<"$certs")" = 1 ] && [ "$(fingerprint <<<"$certs")" = "$ca_fp" ]
}

# Every certificate under our name (an older CA too).
db_remove() {
  local removed=1
  while certutil -D -d "sql:$1" -n "$nick" >/dev/null 2>&1; do removed=0; done
  return $removed
}

# The install and remove steps return 0 when they changed something and 1 when there was nothing
# to do. Called in conditions, they are out of errexit's reach, so each failing command says so.
db_install() {
  local db=$1
  if [ ! -f "$db/cert9.db" ]; then
    { mkdir -p "$db" && chmod 700 "$db" && certutil -N -d "sql:$db" --empty-password; } || die "could not make the NSS database $db"
  fi
  db_has "$db" && return 1
  db_remove "$db" || true
  # "C,,": a CA trusted to issue server certificates; nothing else.
  certutil -A -d "sql:$db" -n "$nick" -t "C,," -i "$ca" || die "could not add the local CA to $db"
}

prefs_remove() {
  local profile=$1 changed=1 line
  if [ -f "$profile/user.js" ] && grep -qF "$mark" "$profile/user.js"; then
    grep -vF "$mark" "$profile/user.js" >"$profile/user.js.tmp" || true
    mv "$profile/user.js.tmp" "$profile/user.js" || die "could not write $profile/user.js"
    changed=0
  fi
  # Firefox copies what user.js set into prefs.js, and rewrites that file when it exits (its
  # "lock" link is there while it runs).
  local ours=()
  for line in "${firefox_prefs[@]}"; do ours+=(-e "$line"); done
  if [ -f "$profile/prefs.js" ] && grep -qxF "${ours[@]}" "$profile/prefs.js"; then
    if [ -L "$profile/lock" ]; then
      say "Firefox is running with $profile: close it and run '$0 remove' again to clear its preferences"
    else
      grep -vxF "${ours[@]}" "$profile/prefs.js" >"$profile/prefs.js.tmp" || true
      mv "$profile/prefs.js.tmp" "$profile/prefs.js" || die "could not write $profile/prefs.js"
      changed=0
    fi
  fi
  return $changed
}

prefs_install() {
  local file=$1/user.js wanted line
  wanted=$(for line in "${firefox_prefs[@]}"; do printf '%s %s\n' "$line" "$mark"; done)
  [ -f "$file" ] && [ "$(grep -F "$mark" "$file")" = "$wanted" ] && return 1
  { [ -f "$file" ] && grep -vF "$mark" "$file"; printf '%s\n' "$wanted"; } >"$file.tmp" || true
  mv "$file.tmp" "$file" || die "could not write $file"
}

chromium_db=$HOME/.pki/nssdb
mapfile -t profiles < <(firefox_profiles)

if [ "$action" = install ]; then
  tls=$("$root/tests/stack/tls.sh")
  ca=$tls/ca.crt
  ca_fp=$(fingerprint <"$ca")
  if db_install "$chromium_db"; then say "Chromium ($chromium_db) trusts the local CA (localhost, 127.0.0.1, ::1 only)"; fi
  for profile in "${profiles[@]}"; do
    changed=
    db_install "$profile" && changed=1
    prefs_install "$profile" && changed=1
    [ -z "$changed" ] || say "Firefox profile $profile trusts the local CA and reaches the local media server"
  done
  ((${#profiles[@]})) || say "no Firefox profile yet: start firefox-esr once, then run $0 install"
else
  if [ -f "$chromium_db/cert9.db" ] && db_remove "$chromium_db"; then say "removed the local CA from $chromium_db"; fi
  for profile in "${profiles[@]}"; do
    changed=
    [ -f "$profile/cert9.db" ] && db_remove "$profile" && changed=1
    prefs_remove "$profile" && changed=1
    [ -z "$changed" ] || say "removed the local CA and preferences from Firefox profile $profile"
  done
fi
