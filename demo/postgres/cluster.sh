#!/usr/bin/env bash
# A private PostgreSQL cluster for the demo and the tests.
#   cluster.sh start DIR [ADMIN_PASSWORD]   makes the cluster in DIR (when it is not there yet) and
#                                           starts it on a free loopback port; prints the port
#   cluster.sh stop DIR                     stops it (no error when it is not running)
#   cluster.sh psql DIR [ARGS...]           runs psql as the cluster's administrator
#   cluster.sh load DIR APP_ROLE APP_PASSWORD MASTER_SQL... -- COMPANY=SQL[,SQL]...
#                                           loads the master tables into the public schema and each
#                                           company into a schema of its own name, and makes the
#                                           application role that may read only them
# The cluster is initialised with the C locale and UTF-8, listens on 127.0.0.1
# only and takes scram-sha-256 passwords. The server never runs as root: under
# root it runs as the system user "shiftpg" (made when missing).
set -euo pipefail

die() { echo "cluster.sh: $*" >&2; exit 1; }

bindir() {
  local d
  if command -v pg_config >/dev/null 2>&1; then
    d="$(pg_config --bindir)"
    [ -x "$d/initdb" ] && { echo "$d"; return; }
  fi
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return; }
  done
  die "the PostgreSQL server binaries (initdb, pg_ctl) are not installed; scripts/deps installs them"
}

# Runs a command as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u shiftpg -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 - <<'EOF' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

cmd="${1:-}"; dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: cluster.sh start|stop|psql|load DIR ..."
bin="$(bindir)"
data="$dir/data"

case "$cmd" in
  start)
    admin_password="${3:-shift-admin}"
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"; data="$dir/data"
    if [ "$(id -u)" -eq 0 ]; then
      id shiftpg >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin shiftpg
      chown shiftpg "$dir"
    fi
    if [ ! -f "$data/PG_VERSION" ]; then
      printf '%s\n' "$admin_password" >"$dir/admin.pw"
      [ "$(id -u)" -eq 0 ] && chown shiftpg "$dir/admin.pw"
      chmod 600 "$dir/admin.pw"
      as_owner "$bin/initdb" -D "$data" -U shift_admin --pwfile="$dir/admin.pw" --auth=scram-sha-256 \
        --locale=C --encoding=UTF8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
      rm -f "$dir/admin.pw"
      printf 'host all all 127.0.0.1/32 scram-sha-256\n' >"$dir/pg_hba.conf"
      [ "$(id -u)" -eq 0 ] && chown shiftpg "$dir/pg_hba.conf"
      as_owner cp "$dir/pg_hba.conf" "$data/pg_hba.conf"
      rm -f "$dir/pg_hba.conf"
    fi
    if as_owner "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
      cat "$dir/port"
      exit 0
    fi
    port="${SHIFT_PG_PORT:-$(cat "$dir/port" 2>/dev/null || free_port)}"
    echo "$port" >"$dir/port"
    as_owner "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='' -c fsync=off" \
      start >/dev/null || { tail -n 20 "$dir/server.log" >&2; die "the server did not start"; }
    echo "$port"
    ;;
  stop)
    [ -f "$data/PG_VERSION" ] || exit 0
    as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    ;;
  psql)
    shift 2
    port="$(cat "$dir/port")"
    PGOPTIONS="-c client_min_messages=warning" PGPASSWORD="${SHIFT_PG_ADMIN_PASSWORD:-shift-admin}" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" \
      -U shift_admin -d postgres "$@"
    ;;
  load)
    app_role="$3"; app_password="$4"; shift 4
    masters=(); companies=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do masters+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    companies=("$@")
    here="$(cd "$(dirname "$0")" && pwd)"
    {
      echo "DROP DATABASE IF EXISTS shift;"
      echo "DO \$\$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$app_role') THEN"
      echo "  DROP OWNED BY \"$app_role\"; DROP ROLE \"$app_role\"; END IF; END \$\$;"
      echo "CREATE ROLE \"$app_role\" LOGIN PASSWORD '$app_password';"
      echo "CREATE DATABASE shift;"
    } | "$0" psql "$dir"
    {
      echo "\\set ON_ERROR_STOP 1"
      echo "REVOKE ALL ON DATABASE shift FROM PUBLIC;"
      echo "GRANT CONNECT, TEMPORARY ON DATABASE shift TO \"$app_role\";"
      echo "REVOKE ALL ON SCHEMA public FROM PUBLIC;"
      echo "GRANT USAGE ON SCHEMA public TO \"$app_role\";"
      for sql in "${masters[@]}"; do sed -f "$here/tsql-to-postgres.sed" "$sql"; echo; done
      echo "GRANT SELECT ON KVTMB TO \"$app_role\";"
      for item in "${companies[@]}"; do
        name="${item%%=*}"; files="${item#*=}"
        echo "CREATE SCHEMA \"$name\";"
        echo "SET search_path TO \"$name\";"
        IFS=, read -r -a sqls <<<"$files"
        for sql in "${sqls[@]}"; do sed -f "$here/tsql-to-postgres.sed" "$sql"; echo; done
        echo "GRANT USAGE ON SCHEMA \"$name\" TO \"$app_role\";"
        echo "GRANT SELECT ON PALNO, PALNP TO \"$app_role\";"
        echo "RESET search_path;"
      done
    } | "$0" psql "$dir" -d shift
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
