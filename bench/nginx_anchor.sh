# Sourced by the benchmarks that compare the local server with nginx. nginx_anchor_conf DIR PORT
# CHAIN KEY BODY writes DIR/nginx.conf; nginx_anchor_start, with the same arguments, also starts it: nginx (installed here from Debian's package when missing) serves BODY as
# application/json at /quillet/version over TLS with the given certificate on 127.0.0.1:PORT,
# with one worker process, no access log, the service's keep-alive bounds (5 s, 100 requests)
# and a session cache, so that resumed handshakes are possible for both, and TLS 1.3 as the
# service speaks it (this nginx would otherwise stop at TLS 1.2, whose resumption is cheaper). Sets `nginx_pid` (the
# master) and `nginx_pids` (every nginx process, for their CPU use). nginx_anchor_stop ends it.
nginx_anchor_conf() {
  local dir=$1 port=$2 chain=$3 key=$4 body=$5
  if ! command -v nginx >/dev/null; then
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y -qq nginx-light >/dev/null
  fi
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 5s;
  keepalive_requests 100;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $chain;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:1m;
    location = /quillet/version { default_type application/json; return 200 '$body'; }
  }
}
CONF
}

nginx_anchor_start() {
  local dir=$1 port=$2
  nginx_anchor_conf "$@"
  nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sk "https://127.0.0.1:$port/quillet/version" >/dev/null 2>&1 && break
    sleep 0.05
  done
  nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
}

nginx_anchor_stop() {
  [ -z "${nginx_pid:-}" ] || { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; }
  nginx_pid=""
}

# CPU time (ns, every thread's schedstat) and context switches (voluntary and not) of the
# processes given, summed: "NS SWITCHES".
cpu_and_switches() {
  local p t ns=0 sw=0 a b
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      read -r a _ < "$t/schedstat" || continue
      ns=$((ns + a))
      b=$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$t/status")
      sw=$((sw + b))
    done
  done
  echo "$ns $sw"
}

# min/median/max of the numbers on standard input, one a line: "MIN MEDIAN MAX".
min_median_max() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "- - -"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g %g %g\n", v[1], m, v[NR] }'
}
