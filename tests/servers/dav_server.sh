#!/usr/bin/env bash
# Starts one WebDAV server for the sync tests on a free loopback port, in a
# folder of its own, with basic sign-in (DAV_USER / DAV_PASS, defaults below).
#
#   dav_server.sh start KIND [CERT KEY]   KIND: rclone (default), apache, nginx;
#                                          rclone with CERT and KEY serves https
#   dav_server.sh stop DIR                 ends the server and removes DIR
#   dav_server.sh certs DIR                test certificates made by openssl req:
#                                          self.pem/self.key   self-signed for other.example
#                                          ca.pem              a test CA
#                                          leaf.pem/leaf.key   signed by it for localhost
#
# `start` prints "url=…", "root=…" (the served folder), "dir=…" and "pid=…" lines
# once the server answers. With DAV_OWNER_PID set, the server is ended when that
# process ends, so a crashed test leaves nothing running.
#
# The three differ where the client must cope: rclone answers deep listings and
# gives strong ETags; Apache refuses Depth: infinity (403) and gives weak ETags;
# nginx's dav-ext module lists no ETag at all.
set -euo pipefail

user=${DAV_USER:-corvane}
pass=${DAV_PASS:-test-secret}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something answers HTTP on the address (any status), at most 15 s.
wait_up() {
  local url=$1 pid=$2
  for _ in $(seq 150); do
    if curl -sk -o /dev/null --max-time 1 "$url"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "dav_server: the server did not start; its log:" >&2
  cat "$dir"/*.log >&2 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  return 1
}

start() {
  local kind=${1:-rclone} cert=${2:-} key=${3:-}
  dir=$(mktemp -d /tmp/corvane-dav-XXXXXX)
  chmod 0755 "$dir"
  mkdir -p "$dir/root"
  local port scheme=http
  port=$(free_port)
  local hash
  hash=$(openssl passwd -apr1 "$pass")
  printf '%s:%s\n' "$user" "$hash" >"$dir/htpasswd"
  local run_as=""
  if [[ $(id -u) -eq 0 ]]; then run_as=www-data; fi

  case "$kind" in
    rclone)
      local tls=()
      if [[ -n "$cert" ]]; then
        tls=(--cert "$cert" --key "$key")
        scheme=https
      fi
      : >"$dir/rclone.conf"
      setsid rclone serve webdav "$dir/root" --config "$dir/rclone.conf" --addr "127.0.0.1:$port" \
        --user "$user" --pass "$pass" "${tls[@]}" >"$dir/rclone.log" 2>&1 </dev/null &
      pid=$!
      ;;
    apache)
      local mods=/usr/lib/apache2/modules
      mkdir -p "$dir/lock" "$dir/run"
      {
        echo "ServerRoot $dir"
        echo "DefaultRuntimeDir $dir/run"
        echo "Mutex file:$dir/run default"
        echo "PidFile $dir/apache.pid"
        echo "ErrorLog $dir/apache.log"
        echo "Listen 127.0.0.1:$port"
        echo "ServerName 127.0.0.1"
        for m in mpm_event authz_core authn_core authn_file auth_basic authz_user dav dav_fs; do
          echo "LoadModule ${m}_module $mods/mod_$m.so"
        done
        if [[ -n "$run_as" ]]; then
          echo "User $run_as"
          echo "Group $run_as"
        fi
        echo "DAVLockDB $dir/lock/DAVLock"
        echo "DocumentRoot $dir/root"
        echo "<Directory $dir/root>"
        echo "  Dav On"
        echo "  AuthType Basic"
        echo "  AuthName corvane"
        echo "  AuthUserFile $dir/htpasswd"
        echo "  Require valid-user"
        echo "</Directory>"
      } >"$dir/apache.conf"
      setsid /usr/sbin/apache2 -f "$dir/apache.conf" -DFOREGROUND >"$dir/apache-out.log" 2>&1 </dev/null &
      pid=$!
      ;;
    nginx)
      mkdir -p "$dir/tmp"
      {
        echo "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;"
        echo "daemon off;"
        echo "worker_processes 1;"
        echo "pid $dir/nginx.pid;"
        echo "error_log $dir/nginx.log;"
        if [[ -n "$run_as" ]]; then echo "user $run_as;"; fi
        echo "events { worker_connections 64; }"
        echo "http {"
        echo "  access_log off;"
        for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $dir/tmp/$t;"; done
        echo "  server {"
        echo "    listen 127.0.0.1:$port;"
        echo "    root $dir/root;"
        echo "    client_max_body_size 0;"
        echo "    location / {"
        echo "      dav_methods PUT DELETE MKCOL COPY MOVE;"
        echo "      dav_ext_methods PROPFIND OPTIONS;"
        echo "      create_full_put_path on;"
        echo "      auth_basic corvane;"
        echo "      auth_basic_user_file $dir/htpasswd;"
        echo "    }"
        echo "  }"
        echo "}"
      } >"$dir/nginx.conf"
      setsid /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx.log" >"$dir/nginx-out.log" 2>&1 </dev/null &
      pid=$!
      ;;
    *)
      echo "dav_server: unknown kind $kind" >&2
      exit 2
      ;;
  esac
  # Apache and nginx workers run as www-data when we are root: the served folder
  # must be theirs.
  if [[ -n "$run_as" && "$kind" != rclone ]]; then chown -R "$run_as:$run_as" "$dir/root" "$dir/lock" "$dir/tmp" 2>/dev/null || true; fi
  echo "$pid" >"$dir/pid"
  wait_up "$scheme://127.0.0.1:$port/" "$pid"
  if [[ -n "${DAV_OWNER_PID:-}" ]]; then
    (
      while kill -0 "$DAV_OWNER_PID" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
      kill "$pid" 2>/dev/null || true
    ) >/dev/null 2>&1 </dev/null &
    disown
  fi
  echo "url=$scheme://127.0.0.1:$port/"
  echo "root=$dir/root"
  echo "dir=$dir"
  echo "pid=$pid"
}

stop() {
  local dir=$1
  [[ -n "$dir" && -d "$dir" && "$dir" == /tmp/corvane-dav-* ]] || exit 0
  if [[ -f "$dir/pid" ]]; then
    local pid
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

certs() {
  local out=$1 ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$out"
  openssl req -x509 "${ec[@]}" -days 30 -keyout "$out/self.key" -out "$out/self.pem" \
    -subj /CN=other.example -addext subjectAltName=DNS:other.example 2>/dev/null
  openssl req -x509 "${ec[@]}" -days 30 -keyout "$out/ca.key" -out "$out/ca.pem" -subj "/CN=Corvane Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${ec[@]}" -keyout "$out/leaf.key" -out "$out/leaf.csr" -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$out/leaf.ext"
  openssl x509 -req -in "$out/leaf.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial -days 30 \
    -extfile "$out/leaf.ext" -out "$out/leaf.pem" 2>/dev/null
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop "${2:-}" ;;
  certs) certs "${2:?folder}" ;;
  *) echo "usage: $0 start KIND [CERT KEY] | stop DIR | certs DIR" >&2; exit 2 ;;
esac
