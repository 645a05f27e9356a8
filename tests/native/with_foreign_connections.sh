#!/usr/bin/env bash
# Runs a native test binary while another local user (uid 65534) connects to every new loopback
# listener of this user's, sends it a request line and holds the connection open: a test whose
# verdict counts or records what its listeners accept must give the same verdict. Fails when the
# binary fails, or when the other user reached no listener at all (then this proved nothing).
# Usage: with_foreign_connections.sh <test binary> <gtest filter>
set -euo pipefail
binary=$1 filter=$2
if [ "$(id -u)" != 0 ]; then
  echo "acting as another local user (uid 65534) needs root" >&2
  [ "${VORLUNE_REQUIRE_ALL:-}" = 1 ] && exit 1
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-foreign.XXXXXX")
trap 'exec 3>&- 2>/dev/null || true; [ -z "${watcher:-}" ] || kill "$watcher" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/stop"

# The other user's side: /proc/net/tcp and tcp6 name each socket's owner to everyone.
watch='
use strict; use warnings; use IO::Socket::IP; use IO::Select;
my ($uid) = @ARGV;
sub listeners {
  my @found;
  for my $table ("/proc/net/tcp", "/proc/net/tcp6") {
    open(my $in, "<", $table) or next;
    <$in>;
    while (<$in>) {
      my @f = split " ";
      next unless @f > 9 && $f[3] eq "0A" && $f[7] eq $uid;
      my (undef, $port) = split /:/, $f[1];
      push @found, ["$f[9] $f[1]", $table =~ /6$/ ? "::1" : "127.0.0.1", hex $port];
    }
  }
  return @found;
}
my %known = map { $_->[0] => 1 } listeners();
my (@held, $reached);
$| = 1;
print "ready\n";
my $stop = IO::Select->new(\*STDIN);
until ($stop->can_read(0.002)) {
  for my $l (listeners()) {
    next if $known{$l->[0]}++;
    my $s = IO::Socket::IP->new(PeerHost => $l->[1], PeerPort => $l->[2], Timeout => 1) or next;
    $reached++;
    print $s "GET /rtc?access_token=another-user HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    push @held, $s;
  }
}
print "reached ", ($reached // 0), "\n";
'
setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin perl -e "$watch" "$(id -u)" <"$dir/stop" >"$dir/out" 2>"$dir/err" &
watcher=$!
exec 3>"$dir/stop"
for _ in $(seq 100); do grep -q '^ready' "$dir/out" && break; sleep 0.05; done
grep -q '^ready' "$dir/out" || { echo "the other user's watcher did not start: $(cat "$dir/err")" >&2; exit 1; }

status=0
"$binary" --gtest_filter="$filter" || status=$?
exec 3>&-
wait "$watcher" || true
watcher=
reached=$(sed -n 's/^reached //p' "$dir/out")
echo "the other user connected to ${reached:-0} listener(s) of the test's"
[ "$status" = 0 ] || exit "$status"
[ "${reached:-0}" -gt 0 ] || { echo "the other user reached no listener: nothing was tried; $(cat "$dir/err")" >&2; exit 1; }
