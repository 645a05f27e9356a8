// The command line that runs `command` with `args` in a network namespace of its own, its loopback
// up. root makes the namespace; another user makes a user namespace mapped to itself first, whose
// capabilities serve `ip` alone: the command starts with none.
export function inPrivateNetwork(command, args = []) {
  if (process.getuid() === 0) return ['unshare', '--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', command, ...args];
  return [
    'unshare', '--user', '--map-current-user', '--net', '--keep-caps', '--',
    'sh', '-c', 'ip link set lo up && exec setpriv --inh-caps=-all --ambient-caps=-all "$0" "$@"', command, ...args,
  ];
}

// The command line that runs `command` with `args` in the network of the process `pid`, one that
// inPrivateNetwork() made; another user's namespace (root's, for one) stays closed to it.
export function inNetworkOf(pid, command, args = []) {
  if (process.getuid() === 0) return ['nsenter', `--target=${pid}`, '--net', '--', command, ...args];
  return ['nsenter', `--target=${pid}`, '--user', '--net', '--preserve-credentials', '--', 'setpriv', '--inh-caps=-all', '--ambient-caps=-all', command, ...args];
}
