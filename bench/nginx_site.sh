# Sourced by the network benchmarks: a private nginx that serves a folder over HTTP/1.1 and over
# HTTPS with HTTP/2, with a certificate authority made for the run.

# make_authority DIR: DIR/ca.pem (the authority to trust), DIR/server.pem and DIR/server.key
# (a certificate for 127.0.0.1).
make_authority() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=Vantir benchmark authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_nginx DIR ROOT HTTP_PORT HTTPS_PORT TLS_DIR [ACCESS_LOG]: nginx in the background serving
# ROOT, its files in DIR; the access log (when given) has "{uri} {status} {body bytes}" lines.
# Sets nginx_pid; returns once it answers.
start_nginx() {
  local dir=$1 site_root=$2 http=$3 https=$4 tls=$5 access=${6:-}
  local log_lines="access_log off;"
  if [ -n "$access" ]; then
    log_lines="log_format bytes '\$uri \$status \$body_bytes_sent'; access_log $access bytes;"
  fi
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  $log_lines
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  root $site_root;
  server { listen 127.0.0.1:$http; }
  server {
    listen 127.0.0.1:$https ssl http2;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$http/" && break; sleep 0.1; done
}
