#!/usr/bin/env bash
# Lets this user's Chromium and Firefox ESR open the local stack's pages without flags:
#
#   scripts/browser-trust.sh install                # adds what is below (a new Firefox profile too)
#   scripts/browser-trust.sh remove                 # puts back what was there before install
#   scripts/browser-trust.sh install-unless-removed # what scripts/run.sh does: install, unless this
#                                                   # user's last word was remove (then it finishes
#                                                   # what that remove left waiting for Firefox)
#   scripts/browser-trust.sh follow                 # what tests/stack/tls.sh does once it made the
#                                                   # CA anew: each database that trusts an older CA
#                                                   # of ours trusts the new one instead; no other
#                                                   # changes, nowhere else
#
# - The local CA (tests/stack/tls.sh: valid for localhost, 127.0.0.1 and ::1 only, its key
#   discarded once the server certificate is signed) goes into the NSS database each browser reads.
#   Chromium's: ~/.pki/nssdb where that folder exists (Chromium then reads that one alone), else
#   $XDG_DATA_HOME/pki/nssdb (~/.local/share/pki/nssdb), made where it is not there yet as Chromium
#   makes it at its first secure connection. Firefox's: each profile's own. Firefox keeps its
#   profiles in ~/.mozilla/firefox, or (newer releases, where that folder does not exist) in
#   $XDG_CONFIG_HOME/mozilla/firefox; both are read.
# - Ours is the certificate whose fingerprint install wrote down: a certificate of the user's keeps
#   its name, ours takes "Vorlune local CA" or, where that name is theirs, a numbered one.
# - Firefox pairs no candidate with the media server's loopback address unless it gathers loopback
#   candidates itself, and those are hidden behind mDNS names that the server cannot resolve. Each
#   profile's user.js gets the loopback preference and leaves addresses unhidden for pages of this
#   machine (127.0.0.1, localhost) besides those the user listed; every other site keeps them hidden.
#
# What install changed is written down in each database folder and profile (vorlune-trust.record):
# the CAs it added, the folders, database and user.js it made, the user's own lines of the two
# preferences in prefs.js, and the lines it set. remove uses it to put the user's values back, then
# deletes it. A database install made goes only while it holds nothing else (db_holds_only_ours),
# and not while a browser has it open (Firefox: its profile's lock; Chromium: its open files); what
# waits keeps its record for the next run. remove also writes down that the trust is off (for
# install-unless-removed); install clears that. A browser or profile that cannot be changed stops
# none of the others: each is named on stderr with the reason, and the run ends with 1. One run at
# a time per user: a second one waits for the first (a lock beside the removal mark).
set -euo pipefail
# What this makes is the user's alone: folders 0700, files 0600 (records, a user.js, the lock).
umask 077
root=$(cd "$(dirname "$0")/.." && pwd)

nick="Vorlune local CA"
mark="// vorlune local stack"
record_name=vorlune-trust.record
loopback_pref=media.peerconnection.ice.loopback
blocklist_pref=media.peerconnection.ice.obfuscate_host_addresses.blocklist
local_hosts=(127.0.0.1 localhost)
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
state_dir=$config_home/vorlune-local-stack
removed_mark=$state_dir/browser-trust-removed
lock_file=$state_dir/browser-trust-run.lock
# Earlier versions' lock, made open to every user: another one may hold it open, and lock it.
old_lock_file=$state_dir/browser-trust.lock
lock_wait=60

say() { echo "browser-trust: $*"; }
# Inside one browser's step (run_step) this ends that step, naming the browser; elsewhere the run.
die() { echo "browser-trust: error: ${step_name:+$step_name: }$*" >&2; exit 1; }
# try <what failed> <command…>: the command, its error output kept for the message.
try() {
  local what=$1 err
  shift
  err=$("$@" 2>&1 >/dev/null) && return 0
  die "$what${err:+ (${err//$'\n'/; })}"
}

action=${1:-}
[[ $action == install || $action == remove || $action == install-unless-removed || $action == follow ]] ||
  die "usage: $(basename "$0") install|remove|install-unless-removed|follow"
for tool in certutil modutil symkeyutil; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian package libnss3-tools): run scripts/setup.sh"
done
command -v sqlite3 >/dev/null || die "sqlite3 is missing (Debian package sqlite3): run scripts/setup.sh"

# ---- one run at a time

# run.sh's install and a remove the user types must not interleave (the trust left in while the
# removal is written down): the later run waits for the earlier one. flock needs only a descriptor
# that reads, so the lock is one that only this user can open (0600 since it was made, in a folder
# of theirs alone): another user's hold would stop every run.
take_lock() {
  mkdir -p -- "$state_dir" 2>/dev/null || die "could not make $state_dir"
  chmod 700 -- "$state_dir" 2>/dev/null || die "could not make $state_dir this user's alone (owner $(stat -c %U -- "$state_dir"))"
  { exec {lock_fd}>>"$lock_file"; } 2>/dev/null || die "could not open the lock $lock_file"
  rm -f -- "$old_lock_file" 2>/dev/null || true
  flock -n "$lock_fd" && return 0
  say "waiting for another run of browser-trust.sh of this user ($lock_file)"
  flock -w "$lock_wait" "$lock_fd" || die "another run of browser-trust.sh has held $lock_file for $lock_wait s: try again once it has ended"
}

# ---- Firefox's profiles

# The profiles listed in one profiles.ini, as real paths ("P<path>"), and entries left out, with
# the reason ("S<message>").
profiles_in() {
  local base=$1 ini=$1/profiles.ini line path= relative=1
  [ -f "$ini" ] || return 0
  emit() {
    [ -n "$path" ] || return 0
    if [ "$relative" = 1 ]; then
      path=$base/$path
    elif [[ $path != /* ]]; then
      # Taken as it stands, it would name a folder of wherever this script runs.
      echo "Sskipped the profile \"$path\" of $ini: it is marked IsRelative=0 but its path is not absolute"
      path=
    fi
    [ -n "$path" ] && [ -d "$path" ] && echo "P$(realpath -e -- "$path")"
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
record_add() { record_has "$1" "$2" || { printf '%s\n' "$2" >>"$1/$record_name"; } 2>/dev/null || die "could not write $1/$record_name"; }
record_drop() {
  record_has "$1" "$2" || return 0
  local record=$1/$record_name dropped=$2
  without_line() { grep -vxF -- "$dropped" "$record" || true; }
  replace "$record" without_line
}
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
  tmp=$(mktemp "$target.vorlune-XXXXXX" 2>&1) || die "could not write beside $target ($tmp)"
  if ! "$@" >"$tmp"; then rm -f "$tmp"; die "could not make the new $file"; fi
  if [ -e "$target" ]; then chmod --reference="$target" "$tmp"; else chmod "$(new_file_mode)" "$tmp"; fi
  mv -f "$tmp" "$target" 2>/dev/null || { rm -f "$tmp"; die "could not write $file"; }
}

ends_without_newline() { [ -s "$1" ] && [ -n "$(tail -c1 "$1")" ]; }

# ---- NSS databases

fingerprint() { openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/^[^=]*=//'; }

# The certificates a name lists (NSS lists those of the same subject with it), one
# "<fingerprint> <subject>" line each.
certs_named() {
  local pem= line
  while IFS= read -r line; do
    pem+=$line$'\n'
    if [ "$line" = '-----END CERTIFICATE-----' ]; then
      printf '%s %s\n' "$(fingerprint <<<"$pem")" "$(openssl x509 -noout -subject -nameopt RFC2253 <<<"$pem" 2>/dev/null | sed 's/^subject=//')"
      pem=
    fi
  done < <(certutil -L -d "sql:$1" -n "$2" -a 2>/dev/null || true)
}

# Every certificate's fingerprint.
db_fingerprints() {
  local name
  certutil -L -d "sql:$1" 2>/dev/null | sed '1,/SSL,S\/MIME/d' | sed -E 's/[[:space:]]+[^[:space:]]*,[^[:space:]]*,[^[:space:]]*[[:space:]]*$//' | grep -v '^[[:space:]]*$' |
    while IFS= read -r name; do certs_named "$1" "$name"; done | cut -d' ' -f1 | sort -u
}

# Ours in a database, as "<fingerprint> <name>": those install wrote down, and what an install
# that wrote down none left: our name on a CA that tls.sh made.
our_certs() {
  local fp subject
  {
    record_values "$1" ca
    while read -r fp subject; do
      [[ $subject == "CN=$nick ("*")" ]] && printf '%s %s\n' "$fp" "$nick"
    done < <(certs_named "$1" "$nick")
  } | awk '!seen[$1]++'
}

# Whether a line of the text starts with the word (here-strings: a pipe into grep -q can end its
# writer early, which pipefail counts as a failure).
has_word() { grep -q "^$2 " <<<"$1"; }

# cert_delete <dir> <fingerprint> <name>: that certificate out, where the name still lists it
# (NSS deletes by name only). Returns 1 when it was not there.
cert_delete() {
  local db=$1 fp=$2 name=$3 deleted=1 round
  for round in 1 2 3 4; do
    has_word "$(certs_named "$db" "$name")" "$fp" || return "$deleted"
    try "could not take the local CA out of $db" certutil -D -d "sql:$db" -n "$name"
    deleted=0
  done
  die "could not take the local CA ($fp) out of $db"
}

# A name for our CA: ours, or the first numbered one that no certificate of the user's has.
free_name() {
  local name=$nick n=1
  while [ -n "$(certs_named "$1" "$name")" ]; do
    n=$((n + 1))
    ((n <= 20)) || die "no free name for the local CA in $1: \"$nick\" up to \"$nick 20\" are taken"
    name="$nick $n"
  done
  printf '%s' "$name"
}

# What NSS keeps of a database, read without NSS (no password is asked for, no module is loaded):
# every object is a row, in cert9.db's nssPublic (certificates, their trust, CRLs, public keys) or
# key4.db's nssPrivate (private and secret keys). A read that fails prints nothing.
db_rows() { sqlite3 -batch -readonly -init /dev/null -cmd '.timeout 5000' "$1" "$2" 2>/dev/null || true; }

# Whether the database holds what install put there and nothing else: what certutil -N makes, and
# our certificates where they are still in. Anything the user added counts against it: another
# certificate, a key (Firefox keeps the one its saved logins are encrypted with in key4.db), a CRL,
# a password (Firefox's Primary Password), a PKCS#11 module (a smart card); so does anything that
# cannot be read.
db_holds_only_ours() {
  local db=$1 modules ours fp certs=0 objects
  # First: the NSS tools below load the modules the database lists.
  modules=$(modutil -rawlist -dbdir "sql:$db" 2>/dev/null | grep -v '^[[:space:]]*$') || return 1
  [[ $modules == 'library= name="NSS Internal PKCS #11 Module" '* && $modules != *$'\n'* ]] || return 1
  ours=$(our_certs "$db" | cut -d' ' -f1)
  while read -r fp; do
    [ -n "$fp" ] || continue
    grep -qxF -- "$fp" <<<"$ours" || return 1
    certs=$((certs + 1))
  done < <(db_fingerprints "$db")
  # Each certificate of ours and its trust (class CKO_CERTIFICATE and CKO_NSS_TRUST), no more.
  ((certs)) && objects=$(printf '00000001|%s\nCE534353|%s' "$certs" "$certs")
  [ "$(db_rows "$db/cert9.db" 'select hex(a0), count(*) from nssPublic group by 1 order by 1')" = "${objects:-}" ] || return 1
  [ "$(db_rows "$db/key4.db" 'select count(*) from nssPrivate')" = 0 ] || return 1
  # Without a password, listing the secret keys needs none.
  symkeyutil -L -d "sql:$db" -f /dev/null >/dev/null 2>&1
}

# The program of this user that has the database open, as "<name> (pid <pid>)". Chromium opens it
# at its first secure connection and holds it until it quits, with no lock file to tell (the
# Chromiums of every profile folder share it): a database deleted under it stays in use unlinked,
# and what is imported into it then is lost. A descriptor counts where its target is one of the
# files, whole (a name may hold newlines, and our path), and its process's real user is this one.
db_open_by() {
  local file me dir pid match=()
  for file in cert9.db key4.db; do
    [ -e "$1/$file" ] || continue
    ((${#match[@]})) && match+=(-o)
    match+=(-lname "$(glob_quoted "$(realpath -e -- "$1/$file")")")
  done
  ((${#match[@]})) || return 1
  me=$(id -u)
  while IFS= read -r -d '' dir; do
    pid=${dir#/proc/} pid=${pid%/fd}
    [ "$(awk '$1 == "Uid:" { print $2 }' "/proc/$pid/status" 2>/dev/null)" = "$me" ] || continue
    printf '%s (pid %s)' "$(cat "/proc/$pid/comm" 2>/dev/null || echo "a program")" "$pid"
    return 0
  done < <(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 \( "${match[@]}" \) -printf '%h\0' 2>/dev/null || true)
  return 1
}

# The path as a pattern of find's that matches only itself.
glob_quoted() { printf '%s' "$1" | sed 's/[][*?\\]/\\&/g'; }

# The install and remove steps return 0 when they changed something and 1 when there was nothing
# to do. They run in conditions, out of errexit's reach, so each failing command says so.
db_install() {
  local db=$1 made=() dir i changed=1 fp name ours err
  if [ ! -f "$db/cert9.db" ]; then
    dir=$db
    while [ ! -e "$dir" ] && [ "$(dirname "$dir")" != "$dir" ]; do
      made=("$dir" "${made[@]}")
      dir=$(dirname "$dir")
    done
    # Folders as Chromium makes them; a folder that was there keeps its mode.
    for dir in "${made[@]}"; do try "could not make $dir" mkdir -m 700 -- "$dir"; done
    if ! err=$(certutil -N -d "sql:$db" --empty-password 2>&1 >/dev/null); then
      for ((i = ${#made[@]} - 1; i >= 0; i--)); do rmdir -- "${made[i]}" 2>/dev/null; done
      die "could not make an NSS database in $db (${err//$'\n'/; })"
    fi
    for dir in "${made[@]}"; do record_add "$db" "made-folder $dir"; done
    record_add "$db" made-database
  fi
  # Older CAs of ours go; the current one stays where it is (the user's own copy too).
  while read -r fp name; do
    [ -n "$fp" ] && [ "$fp" != "$ca_fp" ] || continue
    cert_delete "$db" "$fp" "$name" && changed=0
    record_drop "$db" "ca $fp $name"
  done < <(our_certs "$db")
  ours=$(our_certs "$db")
  if has_word "$(db_fingerprints "$db" | sed 's/$/ /')" "$ca_fp"; then
    ! has_word "$ours" "$ca_fp" || record_add "$db" "ca $(grep -m1 "^$ca_fp " <<<"$ours")"
    return "$changed"
  fi
  # Written down but not in the database: a remove took it out and waited for a browser to close
  # the database, or the user took it out. The line goes; the CA goes back in, and that is said.
  while read -r fp name; do
    [ "$fp" = "$ca_fp" ] || continue
    record_drop "$db" "ca $fp $name"
    ca_was_gone=1
  done < <(record_values "$db" ca)
  name=$(free_name "$db") || exit 1
  # "C,,": a CA trusted to issue server certificates; nothing else.
  try "could not add the local CA to $db" certutil -A -d "sql:$db" -n "$name" -t "C,," -i "$ca"
  record_add "$db" "ca $ca_fp $name"
}

# db_uninstall <dir> <in use>: our certificates out; a database that install made goes where it
# holds nothing else, unless a program has it open (<in use>: which one; empty when none). Returns
# 0 when it changed something; sets removed_ca when a certificate went, removed_db when the
# database went and pending_db when it must wait.
db_uninstall() {
  local db=$1 in_use=$2 changed=1 fp name
  [ -f "$db/cert9.db" ] || return 1
  while read -r fp name; do
    [ -n "$fp" ] || continue
    if cert_delete "$db" "$fp" "$name"; then changed=0 removed_ca=1; fi
    # Out of the record at once, whatever waits: the record lists no CA the database lacks.
    record_drop "$db" "ca $fp $name"
  done < <(our_certs "$db")
  if record_has "$db" made-database && db_holds_only_ours "$db"; then
    if [ -n "$in_use" ]; then
      pending_db=1
    else
      rm -f "$db/cert9.db" "$db/key4.db" "$db/pkcs11.txt" || die "could not remove the NSS database $db"
      changed=0 removed_db=1
    fi
  fi
  return $changed
}

# "removed <what> from <where>", the parts joined as a sentence.
say_removed() {
  local where=$1
  shift
  case $# in
    0) return 0 ;;
    1) say "removed $1 from $where" ;;
    2) say "removed $1 and $2 from $where" ;;
    *) say "removed $1, $2 and $3 from $where" ;;
  esac
}

# After the rest: the record goes, and the folders install made, where they are empty.
folders_uninstall() {
  local db=$1 dirs dir
  mapfile -t dirs < <(record_values "$db" made-folder | sort -r)
  rm -f "$db/$record_name" 2>/dev/null || die "could not remove $db/$record_name"
  for dir in "${dirs[@]}"; do rmdir -- "$dir" 2>/dev/null || true; done
}

# ---- Chromium's database

legacy_chromium_db=$HOME/.pki/nssdb
xdg_chromium_db() { printf '%s/pki/nssdb' "${XDG_DATA_HOME:-$HOME/.local/share}"; }
# The database this Chromium reads.
chromium_db() {
  if [ -d "$legacy_chromium_db" ]; then
    printf '%s' "$legacy_chromium_db"
  else
    [[ ${XDG_DATA_HOME:-/} == /* ]] || die "XDG_DATA_HOME ($XDG_DATA_HOME) is not an absolute path: which database Chromium reads depends on the folder it starts in"
    xdg_chromium_db
  fi
}

chromium_install() {
  local db holder
  db=$(chromium_db) || exit 1
  # A ~/.pki/nssdb that an older install made and that holds nothing besides ours hides the
  # database Chromium read before: it goes, and the CA goes into that one. Not under a Chromium
  # that has it open: that one keeps it until it quits.
  if [ "$db" = "$legacy_chromium_db" ] && record_has "$db" made-database && db_holds_only_ours "$db"; then
    if holder=$(db_open_by "$db"); then
      say "Chromium ($db): $holder has this database open, which an older install made and which hides $(xdg_chromium_db): once it is closed, the next scripts/run.sh (or '$0 install') takes it out and adds the trust to the other"
    else
      db_uninstall "$db" "" || true
      folders_uninstall "$db"
      [ ! -d "$db" ] || die "could not take out $db, which an older install made"
      db=$(chromium_db) || exit 1
    fi
  fi
  step_name="Chromium ($db)"
  ca_was_gone=0
  db_install "$db" || return 0
  if ((ca_was_gone)); then
    say "Chromium ($db) trusts the local CA again (localhost, 127.0.0.1, ::1 only): an earlier install had put it into this database, and it was no longer there"
  else
    say "Chromium ($db) trusts the local CA (localhost, 127.0.0.1, ::1 only)"
  fi
  # A running Chromium's open pages keep failing on the CA they were refused: a restart settles it.
  if holder=$(db_open_by "$db"); then
    say "Chromium ($db): $holder has this database open: the pages it has open see the local CA only once it is restarted (every window closed, then started again)"
  fi
}

# Both places: the one install used may not be the one Chromium reads now. A database that a
# Chromium has open stays until it quits, and so does the record of it.
chromium_remove() {
  local db holder removed done
  for db in "$legacy_chromium_db" "$(xdg_chromium_db)"; do
    [[ $db == /* ]] || continue
    step_name="Chromium ($db)"
    removed_ca=0 removed_db=0 pending_db=0 removed=()
    holder=$(db_open_by "$db") || holder=
    db_uninstall "$db" "$holder" || true
    if ((pending_db)); then
      done=
      ((removed_ca)) && done="removed the local CA from its cert9.db; "
      say "Chromium ($db): $done$holder has the database install made open: once it is closed, '$0 remove' or the next scripts/run.sh takes that out"
      continue
    fi
    ((removed_ca)) && removed+=("the local CA")
    ((removed_db)) && removed+=("the empty database install made")
    say_removed "$db" "${removed[@]}"
    folders_uninstall "$db"
  done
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
    rm -f -- "$file" 2>/dev/null || die "could not remove $file"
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
# exits: with Firefox running, this waits (pending_prefs). Where prefs.js holds a value we set,
# the user's line comes back (or none, where they had none); a value the user changed since stays.
prefs_js_uninstall() {
  local profile=$1 in_use=$2 file=$1/prefs.js
  # A running Firefox holds what user.js set, and writes it into prefs.js later.
  if [ -n "$in_use" ] && [ -n "$(record_values "$profile" set)" ]; then
    pending_prefs=1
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
  if [ -n "$in_use" ]; then
    pending_prefs=1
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

# ---- a Firefox profile

# NSS names a folder it cannot write a bad database: say what it is.
writable_profile() {
  [ -w "$1" ] && [ -x "$1" ] || die "this user cannot write in it (owner $(stat -c %U -- "$1"), mode $(stat -c %a -- "$1"))"
}

firefox_install() {
  local profile=$1 file=$1/user.js changed=
  writable_profile "$profile"
  # Writing through it would put our lines into a file the user has not made (a dotfiles folder).
  if [ -L "$file" ] && [ ! -e "$file" ]; then
    die "its user.js links to $(readlink -m -- "$file"), which does not exist: left as it is, without the trust; once that file is there, the next run adds it"
  fi
  ca_was_gone=0
  db_install "$profile" && changed=1
  prefs_install "$profile" && changed=1
  if ((ca_was_gone)); then
    say "Firefox profile $profile trusts the local CA again and reaches the local media server: an earlier install had put the CA into its database, and it was no longer there"
  elif [ -n "$changed" ]; then
    say "Firefox profile $profile trusts the local CA and reaches the local media server"
  fi
}

firefox_remove() {
  local profile=$1 in_use= installed=0 lines=0 prefs=0 removed=()
  removed_ca=0 removed_db=0 pending_db=0 pending_prefs=0
  firefox_running "$profile" && in_use=Firefox
  # Installed here: a record, or (an install that kept none) our lines in user.js.
  if [ -f "$profile/$record_name" ] || { [ -f "$profile/user.js" ] && grep -qF -- "$mark" "$profile/user.js"; }; then installed=1; fi
  if ((installed)); then writable_profile "$profile"; fi
  db_uninstall "$profile" "$in_use" || true
  user_js_uninstall "$profile" && lines=1
  if ((installed)) && prefs_js_uninstall "$profile" "$in_use"; then prefs=1; fi
  if ((pending_db || pending_prefs)); then
    local done=
    if ((removed_ca && lines)); then done="removed the local CA from its cert9.db and our lines from its user.js; "
    elif ((removed_ca)); then done="removed the local CA from its cert9.db; "
    elif ((lines)); then done="removed our lines from its user.js; "
    fi
    if ((pending_prefs)); then
      say "Firefox profile $profile: ${done}Firefox is running with it, holds the two preferences and writes them into prefs.js again when it quits: once it is closed, '$0 remove' or the next scripts/run.sh puts back what the profile had"
    else
      say "Firefox profile $profile: ${done}Firefox is running with it and has the database install made open: once it is closed, '$0 remove' or the next scripts/run.sh takes that out"
    fi
    return 0
  fi
  ((removed_ca)) && removed+=("the local CA")
  ((removed_db)) && removed+=("the empty database install made")
  if ((lines || prefs)); then
    if ((${#removed[@]} == 1 && removed_ca)); then removed+=(preferences); else removed+=("our preferences"); fi
  fi
  say_removed "Firefox profile $profile" "${removed[@]}"
  rm -f "$profile/$record_name" 2>/dev/null || die "could not remove $profile/$record_name"
}

# ---- the steps

failed=0
# One browser's step, in a subshell of its own: a failure ends that step (naming the browser, on
# stderr), and the run goes on with the rest.
run_step() {
  local name=$1
  shift
  (step_name=$name; "$@") || failed=1
}

install() {
  rm -f "$removed_mark" 2>/dev/null || die "could not remove $removed_mark"
  tls=$(VORLUNE_TRUST_MOVED_BY_CALLER=1 "$root/tests/stack/tls.sh") || die "could not make the local CA ($root/tests/stack/tls.sh)"
  ca=$tls/ca.crt
  ca_fp=$(fingerprint <"$ca") && [ -n "$ca_fp" ] || die "could not read $ca"
  run_step Chromium chromium_install
  local profile
  for profile in "${profiles[@]}"; do run_step "Firefox profile $profile" firefox_install "$profile"; done
  ((${#profiles[@]})) || say "no Firefox profile yet: the next scripts/run.sh (or '$0 install') adds the trust to the one Firefox ESR makes at its first start"
  return "$failed"
}

# db_follow <dir>: where the database holds an older CA of ours, the current one takes its place.
db_follow() {
  local ours
  [ -f "$1/cert9.db" ] || return 1
  ours=$(our_certs "$1")
  [ -n "$ours" ] && ! has_word "$ours" "$ca_fp" || return 1
  db_install "$1"
}

follow() {
  local db profile
  tls=$(VORLUNE_TRUST_MOVED_BY_CALLER=1 "$root/tests/stack/tls.sh") || die "could not make the local CA ($root/tests/stack/tls.sh)"
  ca=$tls/ca.crt
  ca_fp=$(fingerprint <"$ca") && [ -n "$ca_fp" ] || die "could not read $ca"
  chromium_follow() {
    db=$(chromium_db) || exit 1
    step_name="Chromium ($db)"
    db_follow "$db" || return 0
    say "Chromium ($db) trusts the new local CA in place of the old one"
  }
  firefox_follow() {
    writable_profile "$1"
    db_follow "$1" || return 0
    say "Firefox profile $1 trusts the new local CA in place of the old one"
  }
  run_step Chromium chromium_follow
  for profile in "${profiles[@]}"; do run_step "Firefox profile $profile" firefox_follow "$profile"; done
  return "$failed"
}

# The removal is written down first: where a run ends halfway, the next one finishes it.
remove() {
  : 2>/dev/null >"$removed_mark" || die "could not write $removed_mark"
  run_step Chromium chromium_remove
  local profile
  for profile in "${profiles[@]}"; do run_step "Firefox profile $profile" firefox_remove "$profile"; done
  return "$failed"
}

take_lock
profiles=()
while IFS= read -r line; do
  case $line in
    P*) profiles+=("${line#P}") ;;
    S*) say "${line#S}" ;;
  esac
done < <(firefox_profiles)

# Runs the step with its output passed on and kept in $said, to see what it said.
said_by() {
  said=$(mktemp) || die "could not make a temporary file"
  trap 'rm -f "$said"' EXIT
  "$@" | tee "$said"
}

case $action in
  install) install || failed=1 ;;
  follow) follow || failed=1 ;;
  remove)
    if said_by remove; then
      [ -s "$said" ] || say "nothing to take out: this user's browsers do not trust the local CA ('$0 install' adds it)"
    else
      failed=1
    fi
    ;;
  install-unless-removed)
    if [ -e "$removed_mark" ]; then
      # What a remove left waiting for a browser to close.
      if remove; then
        say "this user's browsers do not trust the local CA (taken out by '$0 remove'): '$0 install' adds it back"
      else
        failed=1
      fi
    else
      said_by install || failed=1
      ! grep -q 'trusts the local CA' "$said" || say "'$0 remove' takes that out again"
    fi
    ;;
esac
exit "$failed"
