#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests, on 127.0.0.1 only.
#
#   postgres-test-cluster.sh start DIR   initdb in DIR (empty or missing), start
#                                        it on a free port, print the conninfo
#                                        postgresql://USER:PASSWORD@127.0.0.1:PORT/DB
#   postgres-test-cluster.sh stop DIR    stop it and remove DIR
#
# As root the server runs as an unprivileged user (`postgres` from the
# Debian package, else a system user `proxyhelper-pg` made here); DIR and
# the folders above it must be reachable by that user (/tmp/... is).
# No Unix socket and no address but 127.0.0.1; every wait is bounded.
set -euo pipefail

readonly MARKER=.proxyhelper-test-cluster
readonly DB=proxyhelper_test
readonly ROLE=proxyhelper
readonly WAIT_SECONDS=30
readonly PORT_TRIES=8

die() { echo "postgres-test-cluster: $*" >&2; exit 1; }

# Newest installed server's binaries (Debian keeps them out of PATH).
find_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$dir" ] && command -v pg_config >/dev/null; then dir=$(pg_config --bindir); fi
  if [ ! -x "$dir/initdb" ] || [ ! -x "$dir/pg_ctl" ]; then
    die "no PostgreSQL server found (install the postgresql package)"
  fi
  echo "$dir"
}

# The user the server runs as, and how to run a command as that user.
server_user() {
  if [ "$(id -u)" -ne 0 ]; then id -un; return; fi
  if id postgres >/dev/null 2>&1; then echo postgres; return; fi
  if ! id proxyhelper-pg >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin proxyhelper-pg >&2 ||
      die "cannot create the system user proxyhelper-pg"
  fi
  echo proxyhelper-pg
}
as_user() {
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

# A port in the ephemeral-looking range nothing on 127.0.0.1 answers on yet;
# the server's own bind is the real test (start retries on a clash).
random_port() {
  local port tries=0
  while [ $tries -lt 50 ]; do
    tries=$((tries + 1))
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  die "no free port found on 127.0.0.1"
}

start() {
  local dir=$1 bindir user password port attempt
  bindir=$(find_bindir)
  user=$(server_user)
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  dir=$(cd "$dir" && pwd)
  touch "$dir/$MARKER"
  chmod 700 "$dir"
  [ "$(id -u)" -ne 0 ] || chown "$user" "$dir"
  as_user "$user" test -w "$dir" || die "$dir is not writable by $user (use a folder under /tmp)"

  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  as_user "$user" sh -c 'umask 077; cat >"$1"' sh "$dir/pwfile" <<<"$password"
  as_user "$user" "$bindir/initdb" -D "$dir/data" -U "$ROLE" --pwfile="$dir/pwfile" \
    --auth-host=scram-sha-256 --auth-local=reject --no-instructions -E UTF8 --locale=C \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  rm -f "$dir/pwfile"
  # TCP on 127.0.0.1 alone, no socket file; durability is not wanted here.
  as_user "$user" sh -c 'cat >>"$1"' sh "$dir/data/postgresql.conf" <<'EOF'
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 100
EOF
  # Only 127.0.0.1 may connect at all.
  as_user "$user" sh -c 'printf "host all all 127.0.0.1/32 scram-sha-256\n" >"$1"' sh \
    "$dir/data/pg_hba.conf"

  for attempt in $(seq 1 $PORT_TRIES); do
    port=$(random_port)
    if as_user "$user" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$WAIT_SECONDS" \
         -o "-p $port" start >/dev/null 2>&1; then
      break
    fi
    if ! grep -q 'could not bind\|Address already in use' "$dir/server.log" 2>/dev/null ||
       [ "$attempt" -eq $PORT_TRIES ]; then
      tail -n 20 "$dir/server.log" >&2 2>/dev/null || true
      die "the server did not start"
    fi
    as_user "$user" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t "$WAIT_SECONDS" stop \
      >/dev/null 2>&1 || true
  done

  PGPASSWORD=$password timeout "$WAIT_SECONDS" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 \
    -h 127.0.0.1 -p "$port" -U "$ROLE" -d postgres -c "CREATE DATABASE $DB" >/dev/null ||
    die "cannot create database $DB"
  local conninfo="postgresql://$ROLE:$password@127.0.0.1:$port/$DB"
  (umask 077; echo "$conninfo" >"$dir/conninfo")
  echo "$conninfo"
}

stop() {
  local dir=$1 bindir user pid
  [ -d "$dir" ] || return 0
  [ -f "$dir/$MARKER" ] || die "$dir was not made by this script; not touching it"
  if [ -f "$dir/data/postmaster.pid" ]; then
    bindir=$(find_bindir)
    user=$(stat -c %U "$dir/data")
    if ! as_user "$user" "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t "$WAIT_SECONDS" stop \
         >/dev/null 2>&1; then
      # Bounded: the postmaster that this cluster's pid file names, and only it.
      pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null || true)
      if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
      sleep 1
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 start DIR | stop DIR" ;;
esac
