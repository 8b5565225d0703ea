#!/usr/bin/env bash
# Starts or stops private PostgreSQL and MariaDB servers for the database keyset tests: each in a
# scratch directory, listening on 127.0.0.1 only, with a test user and database; nothing of the
# packaged services is used or started.
#   scripts/dbservers.sh start DIR   writes DIR/env (shell assignments of the test variables)
#   scripts/dbservers.sh stop DIR
# The password is made fresh for every start and lives only in DIR (mode 0600 files).
set -euo pipefail
action=${1:?start or stop}
dir=${2:?scratch directory}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
# A port on 127.0.0.1 that nothing listens on, from `start` upwards.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}

as_user() { # user command...
  local user=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

stop() {
  if [ -f "$dir/pg/postmaster.pid" ]; then
    as_user postgres "$pgbin/pg_ctl" -D "$dir/pg" -m immediate stop >/dev/null 2>&1 || true
  fi
  if [ -f "$dir/my/mariadbd.pid" ]; then
    pid=$(cat "$dir/my/mariadbd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

case "$action" in
stop)
  stop
  exit 0
  ;;
start) ;;
*)
  echo "dbservers.sh: start or stop" >&2
  exit 2
  ;;
esac

mkdir -p "$dir"
chmod 0755 "$dir"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
umask 077
: >"$dir/env"

if [ -n "$pgbin" ] && id postgres >/dev/null 2>&1; then
  pgport=$(free_port "${TESSERA_PG_PORT:-55432}")
  mkdir -p "$dir/pg" "$dir/pgsock"
  chown postgres "$dir/pg" "$dir/pgsock" 2>/dev/null || true
  printf '%s\n' "$password" >"$dir/pgpass.tmp"
  chown postgres "$dir/pgpass.tmp" 2>/dev/null || true
  as_user postgres "$pgbin/initdb" -D "$dir/pg" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 >"$dir/pg-init.log" 2>&1
  rm -f "$dir/pgpass.tmp"
  : >"$dir/pg.log"
  chown postgres "$dir/pg.log" 2>/dev/null || true
  as_user postgres "$pgbin/pg_ctl" -D "$dir/pg" -l "$dir/pg.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$pgport -c unix_socket_directories=$dir/pgsock -c fsync=off" \
    start >/dev/null
  as_user postgres "$pgbin/psql" -q -h "$dir/pgsock" -p "$pgport" -U postgres -d postgres \
    -c "CREATE ROLE tessera LOGIN PASSWORD '$password'" -c "CREATE DATABASE tessera OWNER tessera"
  echo "TESSERA_PG_PORT=$pgport" >>"$dir/env"
fi

if command -v mariadbd >/dev/null && id mysql >/dev/null 2>&1; then
  myport=$(free_port "${TESSERA_MY_PORT:-53306}")
  mkdir -p "$dir/my"
  chown mysql "$dir/my" 2>/dev/null || true
  mariadb-install-db --no-defaults --datadir="$dir/my" --user=mysql \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/my-init.log" 2>&1
  : >"$dir/my.log"
  chown mysql "$dir/my.log" 2>/dev/null || true
  as_user mysql mariadbd --no-defaults --datadir="$dir/my" --socket="$dir/my/mariadbd.sock" \
    --port="$myport" --bind-address=127.0.0.1 --pid-file="$dir/my/mariadbd.pid" --skip-log-bin \
    --innodb-flush-log-at-trx-commit=0 --log-error="$dir/my.log" >/dev/null 2>&1 &
  for _ in $(seq 100); do
    [ -S "$dir/my/mariadbd.sock" ] && break
    sleep 0.1
  done
  mariadb --no-defaults -S "$dir/my/mariadbd.sock" -u root -e \
    "CREATE DATABASE tessera; CREATE USER 'tessera'@'127.0.0.1' IDENTIFIED BY '$password';
     GRANT ALL ON tessera.* TO 'tessera'@'127.0.0.1';"
  echo "TESSERA_MY_PORT=$myport" >>"$dir/env"
fi
printf '%s\n' "$password" >"$dir/password"
echo "TESSERA_DB_PASSWORD_FILE=$dir/password" >>"$dir/env"
