#!/usr/bin/env bash
# Makes the local CA and a server certificate for localhost / 127.0.0.1 / ::1, once, in
# $VORLUNE_TOOLS/tls (default ~/.cache/vorlune-tools/tls), so that the browsers, the tests and the
# native side trust the same CA across runs. Prints the folder.
#
# The CA may be put into the user's browsers (scripts/browser-trust.sh), so it is made as narrow
# as it can be: name constraints allow it only localhost, 127.0.0.1 and ::1, and its key exists
# only while the one server certificate is signed; nobody can issue another with it. When that
# certificate is about to expire (within a day), both are made anew; so are they when a key was
# readable by other users (an earlier version made them so): a copy taken then would speak for
# localhost to every browser that trusts the CA. The browsers that trusted the old CA are then
# moved to the new one (scripts/browser-trust.sh follow).
set -euo pipefail
# What this makes is the user's alone: folders 0700, files 0600; so is the folder where an earlier
# version made it open to all.
umask 077
here=$(cd "$(dirname "$0")" && pwd)
dir=${VORLUNE_TOOLS:-$HOME/.cache/vorlune-tools}/tls
mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
# Stacks started side by side must not make two pairs at once and keep one half of each. flock
# needs only a descriptor that reads: the lock is 0600 since it was made, or another user's hold
# would stop every start. Earlier versions locked ".lock", open to all (and perhaps held open by
# another user still): it goes unused.
exec 9>>.make.lock
flock 9
rm -f .lock

valid() { [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1; }
# Readable (or writable) by anyone but this user. An earlier version's CA key may still be there.
exposed() { [ -e "$1" ] && [ -n "$(find "$1" -maxdepth 0 -perm /077 2>/dev/null)" ]; }
constrained() { openssl x509 -in ca.crt -noout -ext nameConstraints 2>/dev/null | grep -q 'DNS:localhost'; }

replaced_exposed=
if exposed server.key || exposed ca.key; then
  replaced_exposed=1
  echo "tls: a key in $dir was readable by other users: the CA and the server certificate are made anew" >&2
fi
if [ -n "$replaced_exposed" ] || ! valid ca.crt || ! constrained || ! valid server.crt || [ ! -s server.key ] \
  || ! openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1; then
  rm -f ca.crt ca.key ca.srl server.crt server.key server.spki
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
    -subj "/CN=Vorlune local CA ($(id -un)@$(hostname))" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" \
    -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
  (umask 077 && openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null)
  cat > "$work/server.ext" <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
    -days 824 -sha256 -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
  mv "$work/server.key" "$work/server.crt" .
  mv "$work/ca.crt" ca.crt
fi
chmod 600 server.key
# The SPKI hash Chromium's --ignore-certificate-errors-spki-list takes.
openssl x509 -in server.crt -pubkey -noout | openssl pkey -pubin -outform der \
  | openssl dgst -sha256 -binary | base64 > server.spki
# browser-trust.sh, which asks this script for the folder, moves the trust itself.
if [ -n "$replaced_exposed" ] && [ -z "${VORLUNE_TRUST_MOVED_BY_CALLER:-}" ]; then
  # The follow asks this script for the folder again: it takes the lock in its turn.
  flock -u 9
  "$here/../../scripts/browser-trust.sh" follow >&2 \
    || echo "tls: warning: not every browser that trusted the old CA could be moved to the new one (above); scripts/browser-trust.sh install does it" >&2
fi
echo "$dir"
