#!/usr/bin/env bash
# The collector commands through kel-invoke against the test collector on
# 127.0.0.1: pairing by code, refreshing, checking, moving its port, a
# reinstalled collector, a TLS 1.2 server, and forgetting one that is off.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS
peer="$KEL_BUILD_DIR/tests/peers/test-collector"
home="$work/collector"
mkdir -p "$home"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
truncate -s 3M "$work/disk.img"
jq -n --argjson p "$port" --arg w "$home/work" \
  '{port:$p,listen:"127.0.0.1",cpu_percent:50,memory_bytes:1073741824,min_free_percent:10,work_dir:$w}' >"$home/config.json"
jq -n --arg d "$work/disk.img" '{hostname:"db1",collector_id:"c-1",disks:[{id:"vda",path:$d,model:"Virtio"}]}' >"$home/scenario.json"

pids=()
stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; remove_work; }
trap stop_all EXIT
answers() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
start_collector() {
  # Not holding the session's pipes, so that closing them ends kel-invoke.
  "$peer" serve --home "$home" >>"$work/collector.log" 2>&1 7>&- 8<&- &
  collector_pid=$!; pids+=("$collector_pid")
  for _ in $(seq 50); do answers "$(jq .port "$home/config.json")" && return; sleep 0.1; done
}
stop_collector() { kill "$collector_pid"; wait "$collector_pid" 2>/dev/null || true; }
code() { "$peer" pair --home "$home" | sed 's/^Pairing code: //'; }
pair() { call collector_pair "$(jq -cn --arg h "$1" --argjson p "$2" --arg c "$3" '{host:$h,port:$p,code:$c}')"; }

start_collector
open_session
check "nothing paired" '[]' "$(call collector_list)"
check "address refused before contact" '"Enter the server'"'"'s address and the collector'"'"'s port."' \
  "$(pair "db 1" "$port" x)"
check "port 0" '"Enter the server'"'"'s address and the collector'"'"'s port."' "$(pair 127.0.0.1 0 x)"
check "not a code" '"Enter the pairing code as the collector shows it, such as Q2XN-5HTA-W8GJ-3PRC."' \
  "$(pair 127.0.0.1 "$port" "1234-5678")"

# The secret half is right, the fingerprint half names another certificate.
typed=$(code)
wrong="${typed:0:10}$( [ "${typed:10:1}" == 0 ] && echo 1 || echo 0 )${typed:11}"
check "another server" "\"The server at 127.0.0.1:$port does not match this pairing code. Check the address, and use the newest code from \`kel-data-collector pair\` on that server.\"" \
  "$(pair 127.0.0.1 "$port" "$wrong")"

lower=$(code | tr -d - | tr 'A-Z' 'a-z')
paired=$(pair " 127.0.0.1 " "$port" "$lower")
check "paired by a lower-case code" "[\"c-1\",\"db1\",\"127.0.0.1\",\"$("$peer" fingerprint --home "$home")\",\"vda\"]" \
  "$(jq -c '[.link.id, .link.name, .link.host, .link.fingerprint, .info.disks[0].id]' <<<"$paired")"
# The system's gRPC client (uncompressed, pinned, with this computer's certificate) reads the same collector.
jq -r '.secrets["collector-client-identity"]' "$data/secrets.json" >"$work/client.pem"
grpc_check="$KEL_BUILD_DIR/tests/peers/test-collector-grpc-check"
check "the system's gRPC client" db1 "$("$grpc_check" "127.0.0.1:$port" "$work/client.pem" "$("$peer" fingerprint --home "$home")")"
check "... refusing another fingerprint" 1 "$("$grpc_check" "127.0.0.1:$port" "$work/client.pem" "$(printf '0%.0s' $(seq 64))" >/dev/null 2>&1; echo $?)"
check "a used code is refused" '"The pairing code is wrong or has expired."' "$(pair 127.0.0.1 "$port" "$lower")"

check "info" '["db1",3145728,1024]' "$(call collector_info '{"id":"c-1"}' | jq -c '[.hostname, .disks[0].size, .config.memory_mb]')"
source_of() { jq -cn --arg c "$1" '{kind:"image",platform:"collector",collector_id:$c,machines:$ARGS.positional}' --args "${@:2}"; }
check "check" '[true,314572,["vda"]]' "$(call collector_check "{\"source\":$(source_of c-1 vda)}" | jq -c '[.ok, .work_needed, [.disks[].id]]')"
check "check names a missing disk" '[false,["There is no disk sdz on this server."]]' \
  "$(call collector_check "{\"source\":$(source_of c-1 sdz)}" | jq -c '[.ok, .problems]')"
check "check of another kind of source" '"invalid args `source` for command `collector_check`: expected a server-image source"' \
  "$(call collector_check '{"source":{"kind":"local","path":"/tmp"}}')"
check "check of an unpaired collector" '"This server (K-EL Secure Data Collector) is no longer paired. Pair it again."' \
  "$(call collector_check "{\"source\":$(source_of "")}")"

# A plan that takes its disks through the collector keeps it from being forgotten.
spec=$(plan_spec "Disks" "" '{"kind":"manual"}' "$work/dest" | jq -c --argjson s "$(source_of c-1 vda)" '.source = $s')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "listed with its plan" '["Disks"]' "$(call collector_list | jq -c '.[0].plans')"
check "in use" '"Used by Disks. Delete or change those plans first."' "$(call collector_forget '{"id":"c-1"}')"

# Nothing changed: nothing written, no event; a new version: one of each.
changes() { grep -c sync-changed "$events" || true; }
before=$(changes)
call collector_info '{"id":"c-1"}' >/dev/null
check "an unchanged refresh is quiet" "$before" "$(changes)"
jq '.version = "1.0.0"' "$home/scenario.json" >"$home/s" && mv "$home/s" "$home/scenario.json"
call collector_info '{"id":"c-1"}' >/dev/null
check "a new version is saved once" "[$((before + 1)),\"1.0.0\"]" "[$(changes),$(call collector_list | jq '.[0].version')]"

# Settings travel trimmed and in bytes; a new port is followed.
moved=$(free_port)
config=$(jq -cn --argjson p "$moved" --arg w " $home/work2 " \
  '{port:$p,listen:" 127.0.0.1 ",cpu_percent:30,memory_mb:512,min_free_percent:5,work_dir:$w}')
check "configure" "[$moved,\"127.0.0.1\",512,\"$home/work2\"]" \
  "$(call collector_configure "{\"id\":\"c-1\",\"config\":$config}" | jq -c '[.port, .listen, .memory_mb, .work_dir]')"
check "sent in bytes" 536870912 "$(jq .memory_bytes "$home/config.json")"
check "the record follows the port" "$moved" "$(call collector_list | jq '.[0].port')"
check "reached at the new port" '"db1"' "$(call collector_info '{"id":"c-1"}' | jq .hostname)"
check "a view without all its keys" true \
  "$(call collector_configure '{"id":"c-1","config":{"port":1}}' | jq 'type == "string" and startswith("invalid args `config`")')"

# A second server that reports a paired server's id, at pairing or on a later refresh, takes nothing over.
other="$work/other"
mkdir -p "$other"
other_port=$(free_port)
jq -n --argjson p "$other_port" '{port:$p,listen:"127.0.0.1"}' >"$other/config.json"
jq -n '{hostname:"db2",collector_id:"c-1"}' >"$other/scenario.json"
"$peer" serve --home "$other" >>"$work/collector.log" 2>&1 7>&- 8<&- &
pids+=("$!")
for _ in $(seq 50); do answers "$other_port" && break; sleep 0.1; done
other_code() { "$peer" pair --home "$other" | sed 's/^Pairing code: //'; }
taken="\"The server at 127.0.0.1:$other_port reports the id of db1 at 127.0.0.1:$moved, which is paired with another certificate. Unpair db1 first.\""
stored=$(call collector_list | jq -c '[.[] | [.id, .port, .fingerprint, .plans]]')
check "pairing under a paired server's id" "$taken" "$(pair 127.0.0.1 "$other_port" "$(other_code)")"
check "... leaves that server's record and plans" "$stored" "$(call collector_list | jq -c '[.[] | [.id, .port, .fingerprint, .plans]]')"
jq '.collector_id = "c-9"' "$other/scenario.json" >"$other/s" && mv "$other/s" "$other/scenario.json"
check "paired under its own id" '"c-9"' "$(pair 127.0.0.1 "$other_port" "$(other_code)" | jq .link.id)"
jq '.collector_id = "c-1"' "$other/scenario.json" >"$other/s" && mv "$other/s" "$other/scenario.json"
check "a refresh that reports a paired server's id" "$taken" "$(call collector_info '{"id":"c-9"}')"
check "... moves nothing" "[\"c-1\",\"c-9\"] [\"Disks\"]" \
  "$(call collector_list | jq -c '[.[].id]') $(call collector_list | jq -c '.[0].plans')"
# Texts are bounded before anything is stored.
jq --arg h "$(printf 'x%.0s' $(seq 256))" '.collector_id = "c-9" | .hostname = $h' "$other/scenario.json" >"$other/s" \
  && mv "$other/s" "$other/scenario.json"
check "a host name over 255 bytes" "\"The collector at 127.0.0.1:$other_port describes the server with a host name longer than 255 bytes.\"" \
  "$(call collector_info '{"id":"c-9"}')"
head -c 1048576 /dev/zero | tr '\0' c >"$work/long-id"
jq --rawfile i "$work/long-id" '.collector_id = $i | .hostname = "db2"' "$other/scenario.json" >"$other/s" \
  && mv "$other/s" "$other/scenario.json"
check "a 1 MB id" "\"The collector at 127.0.0.1:$other_port describes the server with an id longer than 128 bytes.\"" \
  "$(call collector_info '{"id":"c-9"}')"
check "... stores none of it" 0 "$(grep -c cccccccc "$data/sync.json" || true)"
jq '.collector_id = "c-9"' "$other/scenario.json" >"$other/s" && mv "$other/s" "$other/scenario.json"
check "unpaired again" null "$(call collector_forget '{"id":"c-9"}')"

# A new id moves the record and the plans; an empty host name is kept as reported.
jq '.collector_id = "c-2" | .hostname = ""' "$home/scenario.json" >"$home/s" && mv "$home/s" "$home/scenario.json"
call collector_info '{"id":"c-1"}' >/dev/null
check "renamed, with its plan" '[["c-2","",["Disks"]]]' "$(call collector_list | jq -c '[.[] | [.id, .name, .plans]]')"
call sync_delete_job "{\"id\":\"$plan\"}" >/dev/null

# Reinstalled: the same address answers with another certificate.
stop_collector
rm "$home/identity.pem"
start_collector
check "certificate changed" "\"The server at 127.0.0.1:$moved is not the collector paired with K-EL Secure Data (its certificate is different). If the collector was reinstalled, pair it again; otherwise do not connect.\"" \
  "$(call collector_info '{"id":"c-2"}')"

# Nobody listening, and a server that speaks only TLS 1.2.
closed=$(free_port)
check "nothing listens" true \
  "$(pair 127.0.0.1 "$closed" "$lower" | jq --arg p "$closed" 'startswith("K-EL Secure Data cannot reach the collector at 127.0.0.1:" + $p + " (Connection refused (os error 111)). ")')"
# A server that takes the connection and drops it during the handshake: an answer, not a killed session.
jq '.close_at_once = true' "$home/scenario.json" >"$home/s" && mv "$home/s" "$home/scenario.json"
sleep 0.5  # the collector looks at its scenario between two waits for a connection
# Whether the write that meets the closed socket comes at all is a race, so it runs ten times.
for _ in $(seq 10); do pair 127.0.0.1 "$moved" "$lower"; echo; done >"$work/dropped"
check "dropped during the handshake" 10 \
  "$(grep -c "^\"K-EL Secure Data cannot reach the collector at 127.0.0.1:$moved (" "$work/dropped")"
jq 'del(.close_at_once)' "$home/scenario.json" >"$home/s" && mv "$home/s" "$home/scenario.json"
sleep 0.5
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/old.key" -out "$work/old.crt" \
  -subj /CN=old -days 1 2>/dev/null
old=$(free_port)
openssl s_server -tls1_2 -accept "127.0.0.1:$old" -cert "$work/old.crt" -key "$work/old.key" -quiet >/dev/null 2>&1 </dev/null 7>&- 8<&- &
pids+=("$!")
for _ in $(seq 50); do answers "$old" && break; sleep 0.1; done
check "TLS 1.2 refused" true "$(pair 127.0.0.1 "$old" "$lower" | jq 'contains("(tlsv1 alert protocol version)")')"

# The link itself, seen by independent clients: TLS 1.3 with h2, a TLS 1.2 client turned away.
check "nghttp negotiates h2" 1 "$(timeout 10 nghttp -nv --cert "$work/client.pem" --key "$work/client.pem" \
  "https://127.0.0.1:$moved/" 2>&1 | grep -c 'The negotiated protocol: h2')"
check "TLS 1.3" 1 "$(timeout 10 openssl s_client -connect "127.0.0.1:$moved" -cert "$work/client.pem" -key "$work/client.pem" \
  </dev/null 2>/dev/null | grep -c 'New, TLSv1.3')"
check "a TLS 1.2 client is refused" 0 "$(timeout 10 openssl s_client -tls1_2 -connect "127.0.0.1:$moved" </dev/null 2>/dev/null \
  | grep -c 'New, TLSv1.2')"

close_session
# The one-line installers come from the release folder beside an https update feed, else there are none.
installers() { echo 'collector_installers {}' | KEL_UPDATE_ENDPOINT="$1" "$invoke" --data-dir "$data" --script -; }
check "installers" '{"linux":"curl -fsSL https://example.test/app/latest/install-collector.sh | sudo sh","windows":"powershell -ExecutionPolicy Bypass -Command \"irm https://example.test/app/latest/install-collector.ps1 | iex\""}' \
  "$(installers https://example.test/app/latest.json)"
check "no installers without an https feed" null "$(installers http://example.test/app/latest.json)"
open_session

# Forgetting a collector that is switched off takes at most 20 s.
stop_collector
started=$SECONDS
check "forget while off" null "$(call collector_forget '{"id":"c-2"}')"
check "within 20 s" true "$([ $((SECONDS - started)) -le 21 ] && echo true || echo false)"
check "forgotten" '[]' "$(call collector_list)"
check "forget an unknown id" '"This server (K-EL Secure Data Collector) is no longer paired. Pair it again."' \
  "$(call collector_forget '{"id":"c-2"}')"
close_session
finish
