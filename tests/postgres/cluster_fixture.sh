#!/usr/bin/env bash
# The PostgreSQL cluster that the test programs of one build share (the
# postgres.cluster CTest fixture):
#   cluster_fixture.sh setup DIR     makes DIR afresh with a started cluster holding the demo
#                                    companies (database "shift", role shift_app), as
#                                    tests/platform/pg_cluster.h loads them
#   cluster_fixture.sh cleanup DIR   stops it and removes DIR
# Without the server binaries, setup only says so: the tests then skip.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
cluster="$source_dir/demo/postgres/cluster.sh"
cmd="${1:-}"; dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: cluster_fixture.sh setup|cleanup DIR" >&2; exit 2; }
case "$cmd" in
  setup)
    "$cluster" stop "$dir" 2>/dev/null || true
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 711 "$dir"
    if ! out="$("$cluster" start "$dir" 2>&1)"; then
      rm -f "$dir/port"
      case "$out" in
        *"not installed"*) echo "$out"; exit 0 ;;
        *) echo "$out" >&2; exit 1 ;;
      esac
    fi
    cd "$source_dir/demo/sql"
    "$cluster" load "$dir" shift_app app-Pa55 schema/master.sql master.sql -- \
      CO01=schema/company.sql,CO01.sql CO02=schema/company.sql,CO02.sql CO03=schema/company.sql,CO03.sql
    echo "PostgreSQL cluster in $dir on 127.0.0.1:$(cat "$dir/port")"
    ;;
  cleanup)
    [ -d "$dir" ] || exit 0
    "$cluster" stop "$dir"
    [ -n "${SHIFT_PG_KEEP:-}" ] || rm -rf "$dir"
    ;;
  *) echo "cluster_fixture.sh: unknown command $cmd" >&2; exit 2 ;;
esac
