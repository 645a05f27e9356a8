#!/usr/bin/env bash
# Lets this user's Chromium and Firefox ESR open the local stack's pages without flags:
#
#   scripts/browser-trust.sh install                # adds what is below (a new Firefox profile too)
#   scripts/browser-trust.sh remove                 # puts back what was there before install
#   scripts/browser-trust.sh install-unless-removed # what scripts/run.sh does: install, unless this
#                                                   # user's last word was remove
#
# - The local CA (tests/stack/tls.sh: valid for localhost, 127.0.0.1 and ::1 only, its key
#   discarded once the server certificate is signed) goes into the NSS databases the browsers
#   document for this: Chromium's shared one (~/.pki/nssdb) and each Firefox profile's own.
#   Firefox keeps its profiles in ~/.mozilla/firefox, or (newer releases, where that folder does
#   not exist) in $XDG_CONFIG_HOME/mozilla/firefox; both are read.
# - Firefox pairs no candidate with the media server's loopback address unless it gathers loopback
#   candidates itself, and those are hidden behind mDNS names that the server cannot resolve. Each
#   profile's user.js gets the loopback preference and leaves addresses unhidden for pages of this
#   machine (127.0.0.1, localhost) besides those the user listed; every other site keeps them hidden.
#
# What install changed is written down in each database folder and profile (vorlune-trust.record):
# the folders, database and user.js it made, the user's own lines of the two preferences in
# prefs.js, and the lines it set. remove uses it to put the user's values back, then deletes it.
# remove also writes down that the trust is off (for install-unless-removed); install clears that.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

nick="Vorlune local CA"
mark="// vorlune local stack"
record_name=vorlune-trust.record
loopback_pref=media.peerconnection.ice.loopback
blocklist_pref=media.peerconnection.ice.obfuscate_host_addresses.blocklist
local_hosts=(127.0.0.1 localhost)
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
removed_mark=$config_home/vorlune-local-stack/browser-trust-removed

say() { echo "browser-trust: $*"; }
die() { echo "browser-trust: error: $*" >&2; exit 1; }

action=${1:-}
[[ $action == install || $action == remove || $action == install-unless-removed ]] ||
  die "usage: $(basename "$0") install|remove|install-unless-removed"
command -v certutil >/dev/null || die "certutil is missing (Debian package libnss3-tools): run scripts/setup.sh"

# ---- Firefox's profiles

# The profiles listed in one profiles.ini (relative or absolute paths), as real paths.
profiles_in() {
  local base=$1 ini=$1/profiles.ini line path= relative=1
  [ -f "$ini" ] || return 0
  emit() {
    [ -n "$path" ] || return 0
    if ((relative)); then path=$base/$path; fi
    [ -d "$path" ] && realpath -e -- "$path"
    path= relative=1
  }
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

firefox_profiles() {
  { profiles_in "$HOME/.mozilla/firefox"; profiles_in "$config_home/mozilla/firefox"; } | awk '!seen[$0]++'
}

# Whether a Firefox has the profile open: its "lock" link (-> "<address>:+<pid>") names a live
# process of this host (one of another host cannot be checked: it counts as running), or a
# process holds the lock on its .parentlock.
firefox_running() {
  local profile=$1 target host pid
  if [ -L "$profile/lock" ]; then
    target=$(readlink -- "$profile/lock")
    host=${target%:+*} pid=${target##*:+}
    [[ $target == *:+* && $pid =~ ^[0-9]+$ ]] || return 0
    this_host "$host" || return 0
    [ -d "/proc/$pid" ] && return 0
  fi
  [ -f "$profile/.parentlock" ] || return 1
  local major minor inode
  read -r major minor inode < <(stat -L -c '%Hd %Ld %i' -- "$profile/.parentlock") || return 1
  awk -v id="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" '{ for (i = 1; i <= NF; i++) if ($i == id) found = 1 } END { exit !found }' /proc/locks
}

# Firefox names its host by the IPv4 address its host name resolves to (127.0.0.1 without one).
this_host() {
  [ "$1" = 127.0.0.1 ] && return 0
  getent ahostsv4 "$(hostname)" 2>/dev/null | awk -v a="$1" '$1 == a { found = 1 } END { exit !found }'
}

# ---- the record of what install changed

record_has() { [ -f "$1/$record_name" ] && grep -qxF -- "$2" "$1/$record_name"; }
record_add() { record_has "$1" "$2" || printf '%s\n' "$2" >>"$1/$record_name" || die "could not write $1/$record_name"; }
# The values of the record's lines that start with "<key> ".
record_values() { [ -f "$1/$record_name" ] || return 0; sed -n "s/^$2 //p" "$1/$record_name"; }

# ---- files written in place of the old ones

# The mode a new file of this user gets.
new_file_mode() { printf '%o' $((0666 & ~$(umask))); }

# replace <file> <command…>: the command's output becomes the file's content. A symlink stays a
# symlink (its target gets the content) and the file keeps its mode; the change is one rename.
replace() {
  local file=$1 target tmp
  shift
  target=$(readlink -f -- "$file") || die "could not resolve $file"
  tmp=$(mktemp "$target.vorlune-XXXXXX") || die "could not write beside $target"
  if ! "$@" >"$tmp"; then rm -f "$tmp"; die "could not make the new $file"; fi
  if [ -e "$target" ]; then chmod --reference="$target" "$tmp"; else chmod "$(new_file_mode)" "$tmp"; fi
  mv -f "$tmp" "$target" || { rm -f "$tmp"; die "could not write $file"; }
}

ends_without_newline() { [ -s "$1" ] && [ -n "$(tail -c1 "$1")" ]; }

# ---- NSS databases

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

# No certificate and no key left in the database.
db_empty() {
  [ -z "$(certutil -L -d "sql:$1" | sed '1,/SSL,S\/MIME/d' | grep -v '^[[:space:]]*$')" ] &&
    ! certutil -K -d "sql:$1" >/dev/null 2>&1
}

# The install and remove steps return 0 when they changed something and 1 when there was nothing
# to do. Called in conditions, they are out of errexit's reach, so each failing command says so.
db_install() {
  local db=$1 made=() dir
  if [ ! -f "$db/cert9.db" ]; then
    dir=$db
    while [ ! -e "$dir" ] && [ "$(dirname "$dir")" != "$dir" ]; do
      made+=("$dir")
      dir=$(dirname "$dir")
    done
    { mkdir -p "$db" && chmod 700 "$db" && certutil -N -d "sql:$db" --empty-password; } || die "could not make the NSS database $db"
    for dir in "${made[@]}"; do record_add "$db" "made-folder $dir"; done
    record_add "$db" made-database
  fi
  db_has "$db" && return 1
  db_remove "$db" || true
  # "C,,": a CA trusted to issue server certificates; nothing else.
  certutil -A -d "sql:$db" -n "$nick" -t "C,," -i "$ca" || die "could not add the local CA to $db"
}

# db_uninstall <dir> <in use>: our certificates out; a database that install made goes when
# nothing else is in it (and no browser has it open). Returns 0 when it changed something; sets
# pending when something must wait.
db_uninstall() {
  local db=$1 in_use=$2 changed=1
  [ -f "$db/cert9.db" ] || return 1
  db_remove "$db" && changed=0
  if record_has "$db" made-database && db_empty "$db"; then
    if ((in_use)); then
      pending=1
    else
      rm -f "$db/cert9.db" "$db/key4.db" "$db/pkcs11.txt" || die "could not remove the NSS database $db"
      changed=0
    fi
  fi
  return $changed
}

# After the rest: the record goes, and the folders install made, where they are empty.
folders_uninstall() {
  local db=$1 dirs dir
  mapfile -t dirs < <(record_values "$db" made-folder | sort -r)
  rm -f "$db/$record_name"
  for dir in "${dirs[@]}"; do rmdir -- "$dir" 2>/dev/null || true; done
}

# ---- Firefox preferences

pref_line() { printf 'user_pref("%s", %s);' "$1" "$2"; }
# The first line of a prefs file (or of standard input) that sets the preference.
first_pref() { awk -v s="user_pref(\"$1\"," '!found && index($0, s) == 1 { print; found = 1 }' "${@:2}"; }
pref_in() { [ -f "$2" ] && first_pref "$1" "$2" || true; }
# The user's own line in user.js (not one of ours).
user_pref_in_user_js() { [ -f "$2" ] && grep -vF -- "$mark" "$2" | first_pref "$1" || true; }

# The blocklist our line sets: the user's list (from their user.js, else prefs.js as install found
# it) with this machine's hosts added. A value that is not a plain string counts as none.
our_blocklist() {
  local profile=$1 line value host hosts
  local plain='^user_pref\("'"$blocklist_pref"'",[[:space:]]*"([^"\\]*)"\);[[:space:]]*$'
  line=$(user_pref_in_user_js "$blocklist_pref" "$profile/user.js")
  [ -n "$line" ] || line=$(record_values "$profile" prefs.js-had | first_pref "$blocklist_pref")
  value=
  if [[ $line =~ $plain ]]; then value=${BASH_REMATCH[1]}; fi
  IFS=, read -r -a hosts <<<"$value"
  for host in "${local_hosts[@]}"; do
    [[ ",${value// /}," == *",$host,"* ]] || hosts+=("$host")
  done
  value=$(IFS=,; echo "${hosts[*]}")
  printf '"%s"' "${value#,}"
}

# The lines of an install that kept no record (and of one for a profile with no list of its own).
first_install_prefs() { pref_line "$loopback_pref" true; echo; pref_line "$blocklist_pref" '"127.0.0.1,localhost"'; echo; }

wanted_prefs() {
  pref_line "$loopback_pref" true
  echo
  pref_line "$blocklist_pref" "$(our_blocklist "$1")"
  echo
}

prefs_install() {
  local profile=$1 file=$1/user.js wanted line name
  # What the user had in prefs.js, once: later installs find our values there.
  if ! record_has "$profile" prefs.js-recorded; then
    for name in "$loopback_pref" "$blocklist_pref"; do
      line=$(pref_in "$name" "$profile/prefs.js")
      [ -n "$line" ] || continue
      # Where an install that kept no record came first, its values are no user's.
      [ -f "$file" ] && grep -qF -- "$mark" "$file" && first_install_prefs | grep -xF -- "$line" >/dev/null && continue
      record_add "$profile" "prefs.js-had $line"
    done
    record_add "$profile" prefs.js-recorded
  fi
  wanted=$(wanted_prefs "$profile" | sed "s|\$| $mark|")
  [ -f "$file" ] && [ "$(grep -F -- "$mark" "$file")" = "$wanted" ] && return 1
  if [ ! -e "$file" ]; then
    record_add "$profile" made-user.js
  elif ! grep -qF -- "$mark" "$file" && ends_without_newline "$file"; then
    record_add "$profile" user.js-without-final-newline
  fi
  while IFS= read -r line; do record_add "$profile" "set $line"; done < <(wanted_prefs "$profile")
  with_ours() {
    if [ -f "$file" ]; then
      grep -vF -- "$mark" "$file" || true
    fi
    printf '%s\n' "$wanted"
  }
  replace "$file" with_ours
}

# Our lines out of user.js: the file as it was (no final newline if it had none), or gone if
# install made it and the user added nothing.
user_js_uninstall() {
  local profile=$1 file=$1/user.js
  [ -f "$file" ] && grep -qF -- "$mark" "$file" || return 1
  local strip_newline=0
  tail -n1 "$file" | grep -F -- "$mark" >/dev/null && record_has "$profile" user.js-without-final-newline && strip_newline=1
  if record_has "$profile" made-user.js && ! grep -qvF -- "$mark" "$file"; then
    rm -f -- "$file" || die "could not remove $file"
    return 0
  fi
  without_ours() {
    if ((strip_newline)); then
      { grep -vF -- "$mark" "$file" || true; } | head -c -1
    else
      grep -vF -- "$mark" "$file" || true
    fi
  }
  replace "$file" without_ours
}

# Firefox copies what user.js set into prefs.js, and rewrites that file while it runs and when it
# exits: with Firefox running, this waits for the next remove. Where prefs.js holds a value we set, the user's line comes back (or none, where they had
# none); a value the user changed since stays.
prefs_js_uninstall() {
  local profile=$1 in_use=$2 file=$1/prefs.js
  # A running Firefox holds what user.js set, and writes it into prefs.js later.
  if ((in_use)) && [ -n "$(record_values "$profile" set)" ]; then
    pending=1
    return 1
  fi
  [ -f "$file" ] || return 1
  local -A back=()
  local name line had set_lines
  mapfile -t set_lines < <(record_values "$profile" set)
  ((${#set_lines[@]})) || mapfile -t set_lines < <(first_install_prefs)
  local changes=0
  for name in "$loopback_pref" "$blocklist_pref"; do
    line=$(pref_in "$name" "$file")
    printf '%s\n' "${set_lines[@]}" | grep -xF -- "$line" >/dev/null || continue
    had=$(record_values "$profile" prefs.js-had | first_pref "$name")
    [ "$had" != "$line" ] || continue
    back[$name]=$had
    changes=1
  done
  ((changes)) || return 1
  if ((in_use)); then
    pending=1
    return 1
  fi
  restored() {
    local line name done_names=" "
    while IFS= read -r line || [ -n "$line" ]; do
      for name in "${!back[@]}"; do
        if [[ $done_names != *" $name "* && $line == "user_pref(\"$name\","* ]]; then
          done_names+="$name "
          [ -z "${back[$name]}" ] || printf '%s\n' "${back[$name]}"
          continue 2
        fi
      done
      printf '%s\n' "$line"
    done <"$file"
  }
  replace "$file" restored
}

# ---- the steps

chromium_db=$HOME/.pki/nssdb
mapfile -t profiles < <(firefox_profiles)

install() {
  rm -f "$removed_mark"
  tls=$("$root/tests/stack/tls.sh")
  ca=$tls/ca.crt
  ca_fp=$(fingerprint <"$ca")
  if db_install "$chromium_db"; then say "Chromium ($chromium_db) trusts the local CA (localhost, 127.0.0.1, ::1 only)"; fi
  local profile changed
  for profile in "${profiles[@]}"; do
    changed=
    db_install "$profile" && changed=1
    prefs_install "$profile" && changed=1
    [ -z "$changed" ] || say "Firefox profile $profile trusts the local CA and reaches the local media server"
  done
  ((${#profiles[@]})) || say "no Firefox profile yet: start firefox-esr once, then run $0 install"
}

remove() {
  local profile changed pending in_use installed
  pending=0
  if db_uninstall "$chromium_db" 0; then say "removed the local CA from $chromium_db"; fi
  ((pending)) || folders_uninstall "$chromium_db"
  for profile in "${profiles[@]}"; do
    changed= pending=0 in_use=0
    firefox_running "$profile" && in_use=1
    # Installed here: a record, or (an install that kept none) our lines in user.js.
    installed=0
    if [ -f "$profile/$record_name" ] || { [ -f "$profile/user.js" ] && grep -qF -- "$mark" "$profile/user.js"; }; then installed=1; fi
    db_uninstall "$profile" "$in_use" && changed=1
    user_js_uninstall "$profile" && changed=1
    if ((installed)) && prefs_js_uninstall "$profile" "$in_use"; then changed=1; fi
    [ -z "$changed" ] || say "removed the local CA and preferences from Firefox profile $profile"
    if ((pending)); then
      say "Firefox is running with $profile: close it and run '$0 remove' again to put back what it had"
    else
      rm -f "$profile/$record_name"
    fi
  done
  { mkdir -p "$(dirname "$removed_mark")" && : >"$removed_mark"; } || die "could not write $removed_mark"
}

case $action in
  install) install ;;
  remove) remove ;;
  install-unless-removed)
    if [ -e "$removed_mark" ]; then
      say "this user's browsers do not trust the local CA (taken out by '$0 remove'): '$0 install' adds it back"
    else
      # Through a pipe, not a command substitution: errexit holds inside install.
      said=$(mktemp)
      trap 'rm -f "$said"' EXIT
      install | tee "$said"
      ! grep -q 'trusts the local CA' "$said" || say "'$0 remove' takes that out again"
    fi
    ;;
esac
