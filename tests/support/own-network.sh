#!/bin/sh
# own-network.sh COMMAND [ARGS...]: runs the command where the service's fixed port is its own, so
# that another copy of the service on this machine cannot take it: in a private network namespace
# with only the loopback interface up. Making one needs root; anyone else runs the command as it
# is (and the port must then be free).
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
