#!/usr/bin/env bash
# Makes the test CA and a server certificate for localhost / 127.0.0.1 / ::1, once, in
# $VORLUNE_TOOLS/tls (default ~/.cache/vorlune-tools/tls), so that the web build, the browser and
# the native side trust the same CA across runs. Prints the folder. Regenerates a certificate that
# expires within a day.
set -euo pipefail
dir=${VORLUNE_TOOLS:-$HOME/.cache/vorlune-tools}/tls
mkdir -p "$dir"
cd "$dir"

valid() { [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1; }

if ! valid ca.crt || [ ! -s ca.key ]; then
  rm -f ca.crt ca.key server.crt server.key
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/CN=Vorlune Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.crt 2>/dev/null
fi
if ! valid server.crt || [ ! -s server.key ] || ! openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1; then
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout server.key -out server.csr 2>/dev/null
  cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 -sha256 \
    -extfile server.ext -out server.crt 2>/dev/null
  rm -f server.csr server.ext
fi
chmod 600 ca.key server.key
# The SPKI hash Chromium's --ignore-certificate-errors-spki-list takes.
openssl x509 -in server.crt -pubkey -noout | openssl pkey -pubin -outform der \
  | openssl dgst -sha256 -binary | base64 > server.spki
echo "$dir"
