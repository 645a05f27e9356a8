#!/usr/bin/env bash
# Starts the local test stack in the background and writes <state-dir>/env (KEY=VALUE lines to
# source with `set -a`): an X display (Xvfb + openbox, unless VORLUNE_STACK_DISPLAY names one), a
# PulseAudio daemon with a null sink, the LiveKit server on loopback, nginx terminating TLS in
# front of it, and the web-service stand-in. Every wait is bounded; if a part does not come up,
# everything started so far is stopped again and the script fails.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
state_init "${1:-}"
[ ! -s "$state/pids/order" ] || die "$state already holds a running stack (stop it with tests/stack/stop.sh $state)"
rm -f "$state/env" "$state/pids/order" "$state/ports"
load_ports
media_address_init

# Fresh keys for each run, known only through the 0700 state folder: with a well-known pair any
# web page the user visits could sign tokens for this server. The same for the stand-in's test
# routes (request log, token minting, failure injection).
random_text() { head -c "$1" /dev/urandom | base64 | tr -d '/+=\n' | head -c "$2"; }
api_key=API$(random_text 12 12)
api_secret=$(random_text 48 48)
test_secret=$(random_text 32 32)

# A start that fails stops what it started and leaves only the logs its message names: no cookie,
# key or config of a stack that is not there. What did not stop keeps its pid file, so that
# stop.sh can try again. Only what this script makes goes: the caller's files in the folder stay.
started=0
cleanup_on_failure() {
  ((!started)) || return 0
  "$stack_dir/stop.sh" "$state" >/dev/null 2>&1 || return 0
  rm -rf "$state/home" "$state/pulse" "$state/nginx" "$state/pids" "$state/xauthority" "$state/xvfb-auth" \
    "$state/xvfb-display" "$state/livekit.yaml" "$state/ports" "$state/ca-bundle.crt" "$state/env.tmp" "$state/env"
}
trap cleanup_on_failure EXIT

[ -x "$(livekit_bin)" ] || die "$(livekit_bin) is missing: run scripts/setup.sh"
[ -d "$repo_root/tests/support/node_modules" ] || die "tests/support/node_modules is missing: run scripts/setup.sh"
while read -r proto address port; do need_binding "$proto" "$address" "$port"; done \
  < <(stack_bindings "$livekit_port" "$rtc_tcp_port" "$rtc_udp_port" "$tls_port" "$app_port")
tls=$("$stack_dir/tls.sh")

# ---- X display
if [ -n "${VORLUNE_STACK_DISPLAY:-}" ]; then
  display=$VORLUNE_STACK_DISPLAY
  # The caller's display, with the caller's authority (none set: libX11 reads ~/.Xauthority).
  xauthority=${XAUTHORITY:-}
  xdpyinfo -display "$display" >/dev/null 2>&1 || die "the display $display (VORLUNE_STACK_DISPLAY) cannot be opened"
  say "using the display $display"
else
  # Only a holder of the cookie (in the 0700 state folder) may connect: an Xvfb without an
  # authority file lets every local user watch the screen and drive its windows. The cookie goes
  # to xauth through a pipe, never as an argument. The server takes every entry of its own file,
  # whatever display it names; the clients' file gets the entry for the display once it is known.
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  xauthority=$state/xauthority
  (umask 077 && : >"$state/xvfb-auth" && : >"$xauthority" && : >"$state/xvfb-display")
  printf 'add :0 MIT-MAGIC-COOKIE-1 %s\n' "$cookie" | client xauth -q -f "$state/xvfb-auth" source -
  # Xvfb picks a free number itself (one whose sockets, the abstract one included, it could all
  # take) and writes it to fd 3 once it listens.
  exec 3>"$state/xvfb-display"
  spawn xvfb "${VORLUNE_XVFB:-Xvfb}" -displayfd 3 -auth "$state/xvfb-auth" -screen 0 2560x1440x24 -nolisten tcp -noreset
  exec 3>&-
  wait_until 20 xvfb display_reported "$state/xvfb-display"
  display=:$(cat "$state/xvfb-display")
  printf 'add %s MIT-MAGIC-COOKIE-1 %s\n' "$display" "$cookie" | client xauth -q -f "$xauthority" source -
  unset cookie
  wait_until 20 xvfb client XAUTHORITY="$xauthority" xdpyinfo -display "$display"
  own_display "$display" "$(cat "$state/pids/xvfb.pid")" "$xauthority"
  spawn openbox DISPLAY="$display" XAUTHORITY="$xauthority" openbox
  # openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen.
  wait_until 20 openbox client XAUTHORITY="$xauthority" sh -c "xprop -display '$display' -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
fi

# ---- PulseAudio with a null sink as the only (so default) sink. On a user's own desktop the
# windows to share play into the user's sound server, so that one is used when it answers.
pulse_server=
if [ -n "${VORLUNE_STACK_DISPLAY:-}" ] && pactl info >/dev/null 2>&1; then
  # The env names the server that answered, so that every program of the tests reaches that one
  # (and the suites that need a sound server see one): the caller's PULSE_SERVER, or what pactl
  # reached by libpulse's own rules.
  pulse_server=${PULSE_SERVER:-}
  if [ -z "$pulse_server" ]; then
    pulse_server=$(LC_ALL=C pactl info 2>/dev/null | sed -n 's/^Server String: //p')
    case $pulse_server in /*) pulse_server=unix:$pulse_server ;; esac
  fi
  [ -n "$pulse_server" ] || die "the desktop's sound server answered but pactl names no server address"
  say "using the desktop's sound server ($pulse_server)"
else
  mkdir -p "$state/pulse"
  pulse_socket=$state/pulse/native
  ((${#pulse_socket} < 100)) || die "state dir path too long for a unix socket: $state"
  # It raises its own threads as a desktop's does (realtime mixing, a high nice level), whatever
  # the machine's daemon.conf says, where its limits allow it; where they do not it runs on.
  spawn pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    --realtime=yes --high-priority=yes \
    -L "module-null-sink sink_name=vorlune_null rate=48000 channels=2 sink_properties=device.description=Vorlune_null_sink" \
    -L "module-native-protocol-unix socket=$pulse_socket auth-anonymous=1"
  wait_until 20 pulse client PULSE_SERVER="unix:$pulse_socket" pactl info
  client PULSE_SERVER="unix:$pulse_socket" pactl set-default-sink vorlune_null
  pulse_server=unix:$pulse_socket
  # Its clients (the tests' pactl and capture programs) keep the cookie libpulse writes here, not
  # in the caller's home; this server asks for none.
  pulse_cookie=$state/pulse/cookie
fi

# ---- LiveKit server
cat >"$state/livekit.yaml" <<YAML
port: $livekit_port
bind_addresses: [127.0.0.1]
rtc:
  # No ICE over TCP: LiveKit listens for it on every interface, not only on loopback.
  tcp_port: 0
  udp_port: $rtc_udp_port
  use_external_ip: false
  node_ip: $media_address
  # Offer the loopback host candidates (pion leaves loopback out by default), unless the media go
  # over another interface (VORLUNE_STACK_MEDIA_ADDRESS).
  enable_loopback_candidate: $([ "$media_interface" = lo ] && echo true || echo false)
  interfaces:
    includes: [$media_interface]
  # The STUN server handed to clients, by address. Without one, LiveKit hands out public STUN
  # host names: each client connection then resolves them once per network (a thread each in
  # libwebrtc), and where the machine has an interface but no answering DNS those threads pile up.
  # It is the stand-in's port, over UDP: the stand-in holds it (answering nothing), so that no
  # other local user can take it and answer the clients' binding requests (learning when a stream
  # starts, and its ICE ports, and handing out a forged address). On loopback no client needs a
  # reflexive address.
  stun_servers: [127.0.0.1:$app_port]
keys:
  $api_key: $api_secret
logging:
  level: info
YAML
save_ports
start_livekit

# ---- nginx: wss://localhost:7443 -> 127.0.0.1:7880 (standard ports)
mkdir -p "$state/nginx/tmp"
# Workers of the stack's own user: as root, nginx would otherwise run them as nobody, whose other
# processes could then read their memory (the TLS key, tokens) and take their sockets.
user_line=
[ "$(id -u)" != 0 ] || user_line="user $(id -un) $(id -gn);"
listen_v6= nginx_bindings="tcp 127.0.0.1 $tls_port"
if loopback_v6; then
  listen_v6="listen [::1]:$tls_port ssl;"
  nginx_bindings+=",tcp ::1 $tls_port"
fi
cat >"$state/nginx/nginx.conf" <<NGINX
$user_line
worker_processes 1;
daemon off;
pid $state/nginx/nginx.pid;
error_log $state/logs/nginx-error.log warn;
events { worker_connections 1024; }
http {
  # The path only: the join address carries the access token in its query. With the upstream's
  # address and status, a LiveKit that is down shows here as well.
  log_format path_only '\$remote_addr [\$time_local] "\$request_method \$uri" \$status \$body_bytes_sent upstream \$upstream_addr \$upstream_status';
  # Every message nginx writes while it handles a request (a failed connect to LiveKit, an SSL
  # error on an open WebSocket) carries the whole request line, query and token included, at
  # any level: those are not written. nginx's own start-up and worker messages still are.
  error_log /dev/null;
  access_log $state/logs/nginx-access.log path_only;
  client_body_temp_path $state/nginx/tmp/body;
  proxy_temp_path $state/nginx/tmp/proxy;
  fastcgi_temp_path $state/nginx/tmp/fastcgi;
  uwsgi_temp_path $state/nginx/tmp/uwsgi;
  scgi_temp_path $state/nginx/tmp/scgi;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  # Pages of loopback origins only (the stand-in's, the viewer page, the tests' own on any port);
  # clients that send no Origin (the native client, the SDKs) are no browser pages. LiveKit itself
  # would grant any origin its CORS answers and WebSocket.
  map \$http_origin \$foreign_origin {
    default 1;
    '' 0;
    ~^https?://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]+)?\$ 0;
  }
  # A request for any other name (DNS rebinding) finds no server: the connection is closed.
  server {
    listen 127.0.0.1:$tls_port ssl default_server;
    ${listen_v6/ ssl;/ ssl default_server;}
    ssl_certificate $tls/server.crt;
    ssl_certificate_key $tls/server.key;
    return 444;
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    $listen_v6
    server_name localhost 127.0.0.1 "[::1]";
    ssl_certificate $tls/server.crt;
    ssl_certificate_key $tls/server.key;
    if (\$foreign_origin) { return 403; }
    location / {
      proxy_pass http://127.0.0.1:$livekit_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_read_timeout 1h;
      proxy_send_timeout 1h;
      proxy_buffering off;
    }
  }
}
NGINX
spawn nginx nginx -p "$state/nginx" -c "$state/nginx/nginx.conf" -e "$state/logs/nginx-error.log"
wait_until 20 nginx serving nginx "$nginx_bindings" client curl -sf --max-time 2 --cacert "$tls/ca.crt" "https://localhost:$tls_port/"

# ---- the web-service stand-in (also serves web/build and the browser viewer)
spawn standin STANDIN_PORT="$app_port" STANDIN_STUN_PORT="$app_port" STANDIN_LIVEKIT_HTTP="http://127.0.0.1:$livekit_port" \
  LIVEKIT_API_KEY="$api_key" LIVEKIT_API_SECRET="$api_secret" VORLUNE_STANDIN_TEST_SECRET="$test_secret" \
  STANDIN_WEB_BUILD="${VORLUNE_WEB_BUILD:-$repo_root/web/build}" \
  node "$repo_root/tests/support/standin/main.mjs"
wait_until 30 standin serving standin "tcp 127.0.0.1 $app_port,udp 127.0.0.1 $app_port" client curl -sf --max-time 2 "http://127.0.0.1:$app_port/__test/health"

# Each part still runs: one that ended once it answered fails the start as well, naming its log.
while read -r name; do
  alive "$name" || die "$name exited during start-up (log: $state/logs/$name.log)"
done <"$state/pids/order"

# ---- environment for the tests
cat "/etc/ssl/certs/ca-certificates.crt" "$tls/ca.crt" >"$state/ca-bundle.crt"
{
  printf '%s=%q\n' \
    DISPLAY "$display" \
    VORLUNE_LIVEKIT_URL "wss://localhost:$tls_port" \
    VORLUNE_LIVEKIT_WS_URL "ws://127.0.0.1:$livekit_port" \
    LIVEKIT_API_KEY "$api_key" \
    LIVEKIT_API_SECRET "$api_secret" \
    VORLUNE_STANDIN_TEST_SECRET "$test_secret" \
    VORLUNE_APP_URL "http://127.0.0.1:$app_port" \
    SSL_CERT_FILE "$state/ca-bundle.crt" \
    VORLUNE_TEST_CA "$tls/ca.crt" \
    VORLUNE_TEST_SPKI "$(cat "$tls/server.spki")" \
    VORLUNE_STACK_STATE "$state" \
    VORLUNE_VIEWER "node $repo_root/tests/support/viewer/cli.mjs" \
    CHROMIUM /usr/bin/chromium \
    VORLUNE_CHROMIUM_FLAGS "--ignore-certificate-errors-spki-list=$(cat "$tls/server.spki") --allow-loopback-in-peer-connection" \
    PULSE_SERVER "$pulse_server"
  # Written only when there is one: an empty XAUTHORITY would hide ~/.Xauthority from libX11.
  [ -z "$xauthority" ] || printf '%s=%q\n' XAUTHORITY "$xauthority"
  [ -z "${pulse_cookie:-}" ] || printf '%s=%q\n' PULSE_COOKIE "$pulse_cookie"
} >"$state/env.tmp"
chmod 600 "$state/env.tmp"
mv "$state/env.tmp" "$state/env"
started=1
say "up: DISPLAY=$display, LiveKit wss://localhost:$tls_port (ws://127.0.0.1:$livekit_port), stand-in http://127.0.0.1:$app_port; env in $state/env"
