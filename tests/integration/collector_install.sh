#!/usr/bin/env bash
# Installing the collector over SSH through kel-invoke: the image host's sshd
# (a user whose login shell is mksh and whose sudo wants the password, which no program
# there gets as an argument) runs a local copy of the program named by
# KEL_COLLECTOR_BINARIES, which is paired at once; the private copy folder on the
# server is gone afterwards, also when the installer reports nothing.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
: "${KEL_IMAGE_HOST_ENV:?run through ctest: the image host is its fixture}"
source "$KEL_IMAGE_HOST_ENV"
unset DBUS_SESSION_BUS_ADDRESS
peer="$KEL_BUILD_DIR/tests/peers/test-collector"
home="$work/home"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
truncate -s 1M "$work/disk.img"
mkdir -p "$home"
jq -n --arg d "$work/disk.img" '{hostname:"web1",collector_id:"c-web1",disks:[{id:"vda",path:$d,model:"Virtio"}]}' \
  >"$home/scenario.json"

# The program handed to the server: the test collector, keeping its state in this test's folder.
mkdir -p "$work/binaries" "$work/silent"
printf '#!/bin/sh\nexec %q "$@" --home %q\n' "$peer" "$home" >"$work/binaries/kel-data-collector-linux-x86_64"
printf '#!/bin/sh\necho "Installed."\n' >"$work/silent/kel-data-collector-linux-x86_64"
chmod 755 "$work/binaries/"* "$work/silent/"*

stop_collector() {
  if [ -s "$home/pid" ]; then kill "$(cat "$home/pid")" 2>/dev/null || true; fi
  remove_work
}
trap stop_collector EXIT
copies() { ls -d /tmp/kel-data-collector.* 2>/dev/null | sort || true; }
before=$(copies)

export KEL_COLLECTOR_BINARIES="$work/binaries"
open_session
connection=$(call sync_save_connection "$(jq -cn --argjson p "$IMAGE_HOST_PORT" --arg s "$IMAGE_HOST_PASSWORD" \
  '{input:{name:"web1 over SSH",kind:{type:"sftp",host:"127.0.0.1",port:$p,user:"kelimg-mksh"},secret:$s}}')" | jq -r .id)
install() { call collector_install "$(jq -cn --arg c "$1" --argjson p "$2" '{connectionId:$c,port:$p,sudo:true}')"; }

check "a port below 1024" '"Choose a port from 1024 to 65535."' "$(install "$connection" 1023)"
check "an unknown connection" '"Connection not found. It may have been deleted."' "$(install nope "$port")"

installed=$(install "$connection" "$port")
check "installed and paired" \
  "[\"c-web1\",\"127.0.0.1\",$port,\"$("$peer" fingerprint --home "$home")\",\"$connection\",\"vda\",\"\",[\"The collector runs as a test service.\"]]" \
  "$(jq -c '[.link.id, .link.host, .link.port, .link.fingerprint, .link.connection_id, .info.disks[0].id, .warning, .notes]' <<<"$installed")"
check "... it trusts this computer" '"web1"' "$(call collector_info '{"id":"c-web1"}' | jq -c .hostname)"
check "... and is listed" '["c-web1"]' "$(call collector_list | jq -c '[.[].id]')"
check "no copy folder left" "$before" "$(copies)"
check "no program had the password as an argument" "0" "$(grep -cF -- "$IMAGE_HOST_PASSWORD" "$IMAGE_HOST_DIR/state/execs.log" || true)"
kill "$(cat "$home/pid")"

# Another server whose collector answers with the paired one's id, under another certificate, takes
# nothing over: the record keeps its port and its certificate.
records() { call collector_list | jq -c '[.[] | [.id, .port, .fingerprint]]'; }
stored=$(records)
rm "$home/identity.pem"
other_port=$(free_port)
check "an install under a paired server's id" \
  "\"The server at 127.0.0.1:$other_port reports the id of web1 at 127.0.0.1:$port, which is paired with another certificate. Unpair web1 first.\"" \
  "$(install "$connection" "$other_port")"
check "... leaves that server's record" "$stored" "$(records)"
kill "$(cat "$home/pid")"

close_session
export KEL_COLLECTOR_BINARIES="$work/silent"
open_session
check "an installer without a report" '"The collector was installed, but did not report its certificate."' \
  "$(install "$connection" "$port")"
check "... its copy folder is removed too" "$before" "$(copies)"
close_session
finish
