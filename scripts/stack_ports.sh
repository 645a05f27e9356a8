# Sourced by run.sh and test.sh. Both start the local stack on its fixed ports (tests/stack/lib.sh's,
# moved by VORLUNE_STACK_PORT_OFFSET), so only one of them can run at a time; each looks before its
# set-up and build, which would otherwise rebuild what the other one is running.

# stack_port_taken: prints the first of the stack's TCP ports that something listens on; fails
# when none is (or the offset is not a number: start.sh names that).
stack_port_taken() {
  local offset=${VORLUNE_STACK_PORT_OFFSET:-0} port
  [[ $offset =~ ^[0-9]+$ ]] || return 1
  for port in 7880 7881 7443 8787; do
    port=$((port + offset))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
