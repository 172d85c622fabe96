#!/usr/bin/env bash
# Database plans driven through kel-invoke against real PostgreSQL and MariaDB
# servers on 127.0.0.1: the server check, dated dumps with expiry, hostile
# database names, a failing check, and the tools that cannot be installed here
# (mongodump, a MySQL-flavoured mysqldump, a mismatching pg_dump) as fakes.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
peers="$KEL_SOURCE_DIR/tests/peers/databases"
# The servers run as their own users: they must reach their folders under the test's.
chmod 711 "$work"
trap 'for d in pg pg2 my; do "$peers" stop "$work/$d" >/dev/null 2>&1 || true; done; remove_work' EXIT
"$peers" start postgres "$work/pg" >/dev/null
"$peers" start mariadb "$work/my" >/dev/null
pg_port=$(cat "$work/pg/port")
my_port=$(cat "$work/my/port")
password=kel-db-pass-1
pg_sql() { SQL_DATABASE=${2:-postgres} "$peers" sql postgres "$work/pg" "$1"; }
my_sql() { "$peers" sql mariadb "$work/my" "$1"; }

source_json() {  # source_json ENGINE PORT DATABASES_JSON
  jq -nc --arg e "$1" --argjson p "$2" --argjson d "$3" \
    '{kind:"database",engine:$e,host:"127.0.0.1",port:$p,user:"kel",tls:"prefer",databases:$d}'
}
db_plan() {  # db_plan NAME SOURCE DEST KEEP -> plan id
  local spec
  mkdir -p "$3"
  spec=$(jq -nc --arg n "$1" --argjson s "$2" --arg d "$3" --argjson k "$4" \
    '{name:$n,source:$s,targets:[{destination:{kind:"local",path:$d},schedule:{kind:"manual"},keep:$k}],before_command:""}')
  call sync_save_job "{\"spec\":$spec,\"sourceSecret\":\"$password\"}" | jq -r .id
}
run_plan() { finished_run "$1" 60; }

# Tools start in the test's folder, where a name taken for an option would leave its file.
cd "$work"
open_session

# The check of the plan editor.
check "PostgreSQL check" '{"version":"PostgreSQL 15.18","databases":["postgres"],"tool":"pg_dump 15.18"}' \
  "$(call sync_check_database "{\"source\":$(source_json postgres "$pg_port" '[]'),\"secret\":\"$password\"}")"
check "wrong secret" '"Connecting to PostgreSQL failed: connection to server at' \
  "$(call sync_check_database "{\"source\":$(source_json postgres "$pg_port" '[]'),\"secret\":\"nope\"}" | cut -c1-57)"
my_sql "CREATE DATABASE shop; CREATE TABLE shop.items (id INT); INSERT INTO shop.items VALUES (7);"
check "MariaDB check" '{"version":"MariaDB 10.11.19","databases":["shop"],"tool":"mysqldump 10.19"}' \
  "$(call sync_check_database "{\"source\":$(source_json mysql "$my_port" '[]'),\"secret\":\"$password\"}")"

check "SQL Server that does not answer" '"Connecting to SQL Server failed: Unable to connect: the server is unavailable or does not exist (127.0.0.1) (Connection refused)"' \
  "$(call sync_check_database '{"source":{"engine":"sqlserver","host":"127.0.0.1","port":1,"user":"sa","tls":"prefer","databases":[]},"secret":"pw"}')"

# Five runs a second apart keep the newest three dumps, each readable by pg_restore.
pg_sql "CREATE DATABASE app"
pg_sql "CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2)" app
plan=$(db_plan "App" "$(source_json postgres "$pg_port" '["app"]')" "$work/dest" 3)
for _ in 1 2 3 4 5; do last=$(run_plan "$plan"); sleep 1; done
check "five runs completed" completed "$(jq -r .status <<<"$last")"
check "three dumps kept" 3 "$(find "$work/dest/app" -name 'app-*.dump' | wc -l)"
check "dumps are private" "700 600 600 600" "$(stat -c %a "$work/dest/app" "$work/dest/app"/* | xargs)"
check "nothing else at the destination" "app" "$(ls "$work/dest")"
check "stored names" 3 "$(ls "$work/dest/app" | grep -cE '^app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}Z\.dump$')"
check "pg_restore reads them" 3 "$(for f in "$work/dest/app"/*; do pg_restore -l "$f" | grep -c 'TABLE DATA public t '; done | paste -sd+ | bc)"
check "last message" 1 "$(jq -r .message <<<"$last" | grep -cE "^Dumped 1 database\(s\) \([0-9.]+ (B|KB), pg_dump 15\.18\) in [0-9]+ s\. Copied 1 dump file\(s\) to $work/dest\. Verified\. Removed 1 old dump\(s\), keeping the newest 3 of each database\.$")"
check "no staging left" 0 "$(find "$data/staging" -type f ! -name "*.dump-stems" | wc -l)"

# To an encrypted destination the dump folder becomes a snapshot that the change guard judges
# but never holds back: a database named like a ransom note is still backed up.
pg_sql "CREATE DATABASE decrypt_log"
spec=$(jq -nc --argjson s "$(source_json postgres "$pg_port" '["app","decrypt_log"]')" --arg d "$work/repo" \
  '{name:"Sealed",source:$s,targets:[{destination:{kind:"local",path:$d},schedule:{kind:"manual"},engine:"encrypted",retention:{last:2}}],before_command:""}')
mkdir "$work/repo"
plan=$(call sync_save_job "{\"spec\":$spec,\"sourceSecret\":\"$password\"}" | jq -r .id)
last=$(run_plan "$plan")
check "encrypted run despite the guard" "completed true" "$(jq -r '"\(.status) \(.guard.blocked)"' <<<"$last")"
check "encrypted message" 1 "$(jq -r .message <<<"$last" | grep -cE '^Dumped 2 database\(s\) \([0-9.]+ (B|KB), pg_dump 15\.18\) in [0-9]+ s\. Snapshot [0-9a-f]{8} saved: 2 files new and 0 files changed \([0-9.]+ (B|KB) of new data after deduplication and compression\)\. Verified\.$')"
repository=$(call backup_list_repositories | jq -r '.[] | select(.plans == ["Sealed"]) | .id')
snapshot=$(call backup_list_snapshots "{\"repositoryId\":\"$repository\"}" | jq -r '.[0].id')
run=$(call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg s "$snapshot" --arg t "$work/unsealed" \
  '{request:{repository_id:$r,snapshot_id:$s,root:null,target:$t}}')" | jq -r .)
wait_for 120 sync_list_history '{}' "map(select(.id == \"$run\"))[0].status == \"completed\"" >/dev/null
check "the snapshot holds the dumps" "app.dump decrypt_log.dump" "$(find "$work/unsealed" -type f -printf '%f\n' | sort | xargs)"
check "the dump restores" 1 "$(pg_restore -l "$(find "$work/unsealed" -name app.dump)" | grep -c 'TABLE DATA public t ')"
check "no staging left after the snapshot" 0 "$(find "$data/staging" -type f ! -name "*.dump-stems" | wc -l)"
pg_sql "DROP DATABASE decrypt_log"

# Names the server lists are only ever names: no option, no other server, one folder each.
pg_sql 'CREATE DATABASE "-fevil"'
pg_sql 'CREATE DATABASE "host=127.0.0.9 dbname=postgres"'
pg_sql 'CREATE DATABASE "a b"'
pg_sql 'CREATE DATABASE "a_b"'
pg_sql "CREATE TABLE only_in_a_b (x int)" a_b
plan=$(db_plan "Listed" "$(source_json postgres "$pg_port" '[]')" "$work/listed" 1)
listed_plan=$plan
last=$(run_plan "$plan")
check "listed databases stored" completed "$(jq -r .status <<<"$last")"
check "one folder per database" "-fevil a_b a_b_2 app host_127.0.0.9_dbname_postgres postgres" "$(ls "$work/listed" | sort | xargs)"
check "no stray file" "" "$(ls "$work" | grep -E '^evil$' || true)"
check "the host= name dumped itself" 1 \
  "$(pg_restore -l "$work/listed/host_127.0.0.9_dbname_postgres"/*.dump | grep -c '^;     dbname: host=127.0.0.9 dbname=postgres$')"
check "a_b sorts after a b" 1 "$(pg_restore -l "$work/listed/a_b_2"/*.dump | grep -m1 -c 'only_in_a_b')"

# A database keeps its folder, and its dumps, when a newcomer with the same stem joins the list.
plan=$(db_plan "Grown" "$(source_json postgres "$pg_port" '["a_b"]')" "$work/grown" 1)
run_plan "$plan" >/dev/null
spec=$(call sync_list_jobs | jq -c --arg id "$plan" '.[] | select(.id == $id) | .spec | .source.databases = ["a b", "a_b"]')
call sync_save_job "$(jq -nc --arg id "$plan" --argjson s "$spec" --arg p "$password" '{id:$id,spec:$s,sourceSecret:$p}')" >/dev/null
sleep 1
check "the grown list is stored" completed "$(run_plan "$plan" | jq -r .status)"
check "a_b's folder holds a_b, the newcomer's its own" "a_b:1 a_b_2:0" \
  "$(for d in a_b a_b_2; do echo "$d:$(pg_restore -l "$work/grown/$d"/*.dump | grep -m1 -c only_in_a_b || true)"; done | xargs)"
# Whose a folder is, is read at the destination: a lost or damaged record here, or a new plan on the same
# destination, puts no dump into another database's folder and expires none of another's.
grown_holds() {  # folder:dumps:dumps of a_b, for both folders
  for d in a_b a_b_2; do
    echo "$d:$(ls "$work/grown/$d" | wc -l):$(for f in "$work/grown/$d"/*.dump; do pg_restore -l "$f" | grep -m1 -c only_in_a_b || true; done | paste -sd+ | bc)"
  done | xargs
}
stems_record=$(find "$data/staging/$plan" -name '*.dump-stems')
for broken in lost damaged new-plan; do
  case $broken in
    lost) rm "$stems_record" ;;
    damaged) printf '{"a b":"a_b","a_b":"a_b_2"}' >"$stems_record" ;;
    new-plan) call sync_delete_job "{\"id\":\"$plan\"}" >/dev/null
      plan=$(db_plan "Grown again" "$(source_json postgres "$pg_port" '["a b", "a_b"]')" "$work/grown" 1) ;;
  esac
  sleep 1
  check "$broken record: each folder keeps its own database" "completed a_b:1:1 a_b_2:1:0" \
    "$(run_plan "$plan" | jq -r .status) $(grown_holds)"
done

# Two servers' databases of one name, into one destination: each its own folder, neither expires the other's dumps.
"$peers" start postgres "$work/pg2" >/dev/null
SQL_DATABASE=postgres "$peers" sql postgres "$work/pg2" "CREATE DATABASE app"
SQL_DATABASE=app "$peers" sql postgres "$work/pg2" "CREATE TABLE only_on_two (x int)"
on_one=$(db_plan "App on one" "$(source_json postgres "$pg_port" '["app"]')" "$work/two-servers" 1)
on_two=$(db_plan "App on two" "$(source_json postgres "$(cat "$work/pg2/port")" '["app"]')" "$work/two-servers" 1)
servers_hold() {  # folder:dumps:dumps of the second server, for both folders
  local d f dumps two
  for d in app app_2; do
    dumps=0 two=0
    for f in "$work/two-servers/$d"/*.dump; do
      [ -f "$f" ] || continue
      dumps=$((dumps + 1)) two=$((two + $(pg_restore -l "$f" | grep -m1 -c only_on_two || true)))
    done
    echo "$d:$dumps:$two"
  done | xargs
}
statuses=""
for p in "$on_one" "$on_one" "$on_two" "$on_two"; do statuses+="$(run_plan "$p" | jq -r .status) "; sleep 1; done
check "each server's app keeps its own dump" "completed completed completed completed app:1:0 app_2:1:1" \
  "$statuses$(servers_hold)"
# A folder the version before marked for the name alone stays with the plan whose record names it.
rm "$work/two-servers/app"/.kel-database-*
touch "$work/two-servers/app/.kel-database-$(printf app | sha256sum | cut -d' ' -f1)"
statuses=""
for p in "$on_two" "$on_one"; do statuses+="$(run_plan "$p" | jq -r .status) "; sleep 1; done
check "a name's mark upgraded for its plan" "completed completed app:1:0 app_2:1:1 2" \
  "$statuses$(servers_hold) $(ls -A "$work/two-servers/app" | grep -c '^\.kel-database-')"
# A plan made again for the same server finds its folder.
call sync_delete_job "{\"id\":\"$on_two\"}" >/dev/null
on_two=$(db_plan "App on two again" "$(source_json postgres "$(cat "$work/pg2/port")" '["app"]')" "$work/two-servers" 1)
check "the second server's plan made again" "completed app:1:0 app_2:1:1" \
  "$(run_plan "$on_two" | jq -r .status) $(servers_hold)"
"$peers" stop "$work/pg2" >/dev/null

stray="$work/stray-result"
my_sql "CREATE DATABASE \`--result-file=$stray\`"
plan=$(db_plan "Shop" "$(source_json mysql "$my_port" '[]')" "$work/shop" 2)
last=$(run_plan "$plan")
check "MariaDB plan" completed "$(jq -r .status <<<"$last")"
check "MariaDB dump message" 1 "$(jq -r .message <<<"$last" | grep -c '^Dumped 2 database(s) (.*, mysqldump 10.19) in')"
check "no result file" no "$([ -e "$stray" ] && echo yes || echo no)"
check "gzip holds the database" 1 "$(gunzip -c "$work/shop/shop"/shop-*.sql.gz | grep -c 'CREATE DATABASE .*`shop`')"
check "the option-like name is a database" 1 "$(ls "$work/shop" | grep -c '^--result-file')"
spec=$(jq -nc --argjson s "$(source_json mysql "$my_port" '["shop"]')" --arg d "$work/shop" \
  '{name:"Injected",source:$s,targets:[{destination:{kind:"local",path:$d},schedule:{kind:"manual"},keep:2}],before_command:""}')
plan=$(call sync_save_job "$(jq -nc --argjson s "$spec" --arg p "x
result-file=$stray" '{spec:$s,sourceSecret:$p}')" | jq -r .id)
check "a password cannot add an option" "failed: The server address, user name and password cannot contain line breaks or other control characters." \
  "$(run_plan "$plan" | jq -r '"\(.status): \(.message)"')"
check "still no result file" no "$([ -e "$stray" ] && echo yes || echo no)"
check "a saved secret serves the check" '["-fevil","a b","a_b","app","host=127.0.0.9 dbname=postgres","postgres"]' \
  "$(call sync_check_database "{\"source\":$(source_json postgres "$pg_port" '[]'),\"secret\":\"\",\"jobId\":\"$listed_plan\"}" | jq -c .databases)"
close_session

# A check that fails keeps the older dumps; the run's folders and dumps are owner-only.
fake_rclone="$work/fake-rclone"
cat >"$fake_rclone" <<EOF
#!/usr/bin/env bash
args=("\$@")
for i in "\${!args[@]}"; do [ "\${args[\$i]}" = check ] && upload=\${args[\$((i + 1))]}; done
if [ -n "\${upload:-}" ]; then
  stat -c '%a %n' "\$upload" "\$upload"/* "\$upload"/*/* >"$work/modes"
  echo '{"level":"error","msg":"file not in dst","object":"app/x.dump"}' >&2
  exit 1
fi
exec rclone "\$@"
EOF
chmod +x "$fake_rclone"
KEL_RCLONE="$fake_rclone" open_session
before=$(ls "$work/dest/app")
plan=$(call sync_list_jobs | jq -r '.[] | select(.spec.name == "App") | .id')
last=$(run_plan "$plan")
check "failed check is a warning" "warning 1" "$(jq -r '"\(.status) \(.verify_mismatches)"' <<<"$last")"
check "older dumps kept" 4 "$(ls "$work/dest/app" | wc -l)"
check "no removal note" 0 "$(jq -r .message <<<"$last" | grep -c Removed || true)"
check "old ones all there" "" "$(comm -23 <(echo "$before") <(ls "$work/dest/app"))"
check "upload folder, database folder, dump" "700 700 600" "$(awk '{print $1}' "$work/modes" | xargs)"
close_session

# A destination that cannot be listed, nor so checked, still takes the dumps with their folder's mark: no dump
# there is removed, neither as expired nor as unchecked.
unlisted_rclone="$work/unlisted-rclone"
cat >"$unlisted_rclone" <<EOF
#!/usr/bin/env bash
[ -e "$work/drop-listable" ] && exec rclone "\$@"
for arg; do case "\$arg" in lsf | check) echo '{"level":"error","msg":"permission denied"}' >&2; exit 1 ;; esac; done
exec rclone "\$@"
EOF
chmod +x "$unlisted_rclone"
KEL_RCLONE="$unlisted_rclone" open_session
plan=$(db_plan "Unlisted" "$(source_json postgres "$pg_port" '["app"]')" "$work/unlisted" 1)
statuses=""
for _ in 1 2; do statuses+="$(run_plan "$plan" | jq -r .status) "; sleep 1; done
check "unlisted: every dump kept" "warning warning 2" "$statuses$(ls -A "$work/unlisted/app" | xargs -n1 | grep -c '^app-')"
check "unlisted: dumps and the mark" ".kel-database-" "$(ls -A "$work/unlisted/app" | grep -v '^app-' | cut -c1-14 | xargs)"
# Another server's plan that cannot list the destination writes into a folder that is a seen plan's own: that
# plan's next run must not expire the unseen plan's dump there.
touch "$work/drop-listable"
seen=$(db_plan "Seen app" "$(source_json postgres "$pg_port" '["app"]')" "$work/shared-drop" 1)
unseen=$(db_plan "Unseen app" "$(source_json postgres "$pg_port" '["app"]' | jq -c '.host = "localhost"')" \
  "$work/shared-drop" 1)
statuses="$(run_plan "$seen" | jq -r .status) "
sleep 1
rm "$work/drop-listable"
unseen_run=$(run_plan "$unseen")
touch "$work/drop-listable"
sleep 1
statuses+="$(jq -r .status <<<"$unseen_run") $(run_plan "$seen" | jq -r .status)"
unseen_dump="app-$(date -u -d "@$(jq -r .started_at <<<"$unseen_run")" +%Y-%m-%dT%H%M%SZ).dump"
check "an unseen plan's dump outlives a seen plan's expiry" "completed warning completed 1" \
  "$statuses $(find "$work/shared-drop" -name "$unseen_dump" | wc -l)"
close_session

# A copy killed half-way leaves a cut dump under its real name; the run removes it at once.
cut_rclone="$work/cut-rclone"
cat >"$cut_rclone" <<EOF
#!/usr/bin/env bash
args=("\$@")
for i in "\${!args[@]}"; do [ "\${args[\$i]}" = copy ] && { from=\${args[\$((i + 1))]}; to=\${args[\$((i + 2))]}; }; done
if [ -n "\${from:-}" ]; then
  (cd "\$from" && for f in */*; do mkdir -p "\$to/\${f%/*}"; head -c 100 "\$f" >"\$to/\$f"; done)
  kill -9 \$\$
fi
exec rclone "\$@"
EOF
chmod +x "$cut_rclone"
KEL_RCLONE="$cut_rclone" open_session
plan=$(db_plan "Cut" "$(source_json postgres "$pg_port" '["app"]')" "$work/cut" 2)
check "killed copy fails" failed "$(run_plan "$plan" | jq -r .status)"
check "the cut dump is gone at once" "" "$(ls "$work/cut/app")"
close_session
sleep 1
open_session
check "the next run completes" completed "$(run_plan "$plan" | jq -r .status)"
check "one whole dump" 1 "$(for f in "$work/cut/app"/*; do pg_restore -l "$f" >/dev/null && echo; done | wc -l)"
close_session

# Tools that cannot be installed here, as fakes that check what they are given.
tools="$work/tools"
mkdir -p "$tools/bin"
cat >"$tools/bin/mongodump" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo "mongodump version: 100.9.4"; exit 0; }
echo "$*" >>"${0%/*}/../mongodump.args"
for arg; do case "$arg" in
  --archive=*) printf 'archive' | gzip >"${arg#--archive=}" ;;
  --config=*) cp "${arg#--config=}" "${0%/*}/../mongo-config" ;;
esac; done
exit 0
EOF
cat >"$tools/bin/mysqldump" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo "mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)"; exit 0; }
case " $* " in *" --column-statistics=0 --set-gtid-purged=OFF --databases -- "*) ;;
  *) echo "mysqldump: unexpected arguments: $*" >&2; exit 2 ;; esac
grep -q 'ssl-mode=PREFERRED' "${1#--defaults-extra-file=}" || { echo "mysqldump: no TLS line" >&2; exit 2; }
echo "CREATE DATABASE \`${!#}\`;"
EOF
cat >"$tools/bin/pg_dump" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo "pg_dump (PostgreSQL) 9.6.24"; exit 0; }
echo "pg_dump: error: aborting because of server version mismatch" >&2
exit 1
EOF
chmod +x "$tools/bin"/*
KEL_DBTOOLS_DIR="$tools" open_session
source_all=$(jq -nc '{kind:"database",engine:"mongodb",host:"127.0.0.1",port:27017,user:"admin",tls:"require",databases:[],auth_database:""}')
plan=$(db_plan "Mongo" "$source_all" "$work/mongo" 2)
last=$(run_plan "$plan")
check "whole-server MongoDB dump" completed "$(jq -r .status <<<"$last")"
check "labelled all" 1 "$(ls "$work/mongo/all" | grep -cE '^all-.*Z\.archive\.gz$')"
check "mongodump arguments" "--host 127.0.0.1 --port 27017 --username admin --authenticationDatabase admin --config= --ssl --sslAllowInvalidCertificates --sslAllowInvalidHostnames --archive= --gzip --quiet" \
  "$(sed -E 's/(--config=|--archive=)[^ ]*/\1/g' "$tools/mongodump.args")"
check "password in the config file" "password: \"$password\"" "$(cat "$tools/mongo-config")"
check "no password file left" "" "$(ls "$data/sync-run" | grep -E '^(mongo|mysql)-' || true)"
check "MongoDB check" '{"version":"MongoDB","databases":[],"tool":"mongodump 100.9.4"}' \
  "$(call sync_check_database "{\"source\":$source_all,\"secret\":\"$password\"}")"
check "the check's probe" "--db admin --collection kel_data_connection_check --archive --quiet" \
  "$(tail -1 "$tools/mongodump.args" | sed 's/.*--sslAllowInvalidHostnames //')"

plan=$(db_plan "MySQL" "$(source_json mysql "$my_port" '["shop"]')" "$work/mysql" 2)
last=$(run_plan "$plan")
check "MySQL-flavoured mysqldump" "completed" "$(jq -r .status <<<"$last")"
check "its tool" 1 "$(jq -r .message <<<"$last" | grep -c 'mysqldump 8.0.36')"

plan=$(db_plan "Mismatch" "$(source_json postgres "$pg_port" '["app"]')" "$work/mismatch" 2)
last=$(run_plan "$plan")
check "version mismatch: the installed pg_dump dumps" completed "$(jq -r .status <<<"$last")"
check "its version is the tool" 1 "$(jq -r .message <<<"$last" | grep -c 'pg_dump 15.18')"
close_session

# Cancelled while a database is dumped: the tool is stopped and nothing stays staged.
slow="$work/slow"
mkdir -p "$slow/bin"
cat >"$slow/bin/pg_dump" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo "pg_dump (PostgreSQL) 15.18"; exit 0; }
echo $$ >"${0%/*}/../pid"
exec sleep 61
EOF
chmod +x "$slow/bin/pg_dump"
KEL_DBTOOLS_DIR="$slow" open_session
plan=$(db_plan "Slow" "$(source_json postgres "$pg_port" '["app"]')" "$work/slow-dest" 2)
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_for 20 sync_list_jobs '{}' "[.[] | select(.id == \"$plan\") | .running[].progress.phase] == [\"Dumping app\"]" >/dev/null
check "cancel while dumping" null "$(call sync_cancel_run "{\"id\":\"$plan\"}")"
history=$(wait_for 20 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 1 and .[0].status != "running"')
check "recorded as cancelled" "cancelled: Cancelled." "$(jq -r '.[0] | .status + ": " + .message' <<<"$history")"
check "the dump tool is stopped" stopped "$(kill -0 "$(cat "$slow/pid")" 2>/dev/null && echo running || echo stopped)"
check "nothing staged" 0 "$(find "$data/staging" -type f ! -name "*.dumps-journal" ! -name "*.dump-stems" | wc -l)"
close_session
finish
