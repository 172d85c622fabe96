#!/usr/bin/env bash
# The updater against a local HTTPS feed: a package signed with another key is
# never installed; one signed with the trusted key is downloaded, verified,
# swapped into the install folder and started.
source "$(dirname "$0")/common.bash"
invoke="$KEL_BUILD_DIR/kel-invoke"
www="$work/www"
mkdir -p "$www" "$work/new" "$work/apps/kel-data"

# Throw-away signing keys and TLS certificate.
minisign -G -W -p "$work/trusted.pub" -s "$work/trusted.key" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/tls.crt" > "$work/bundle.crt"

"$KEL_SOURCE_DIR/tests/peers/https-files" "$www" "$work/tls.crt" "$work/tls.key" "$work/port" &
server=$!
trap 'kill $server 2>/dev/null || true; remove_work' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
base="https://127.0.0.1:$(cat "$work/port")"
target="linux-$(uname -m)-app"

# The new version: a stub that notes the arguments it was started with.
cat > "$work/new/kel-data" <<EOF
#!/bin/sh
printf '%s\n' "\$@" > "$work/started"
EOF
chmod +x "$work/new/kel-data"
touch "$work/new/kel-data.install"
echo helper > "$work/new/kel-rclone"
tar -czf "$www/good.tar.gz" -C "$work/new" .
cp "$www/good.tar.gz" "$www/forged.tar.gz"
tar -czf "$www/unmarked.tar.gz" -C "$work/new" ./kel-data ./kel-rclone
cp "$www/good.tar.gz" "$www/renamed.tar.gz"
signed_for() { printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$1" "$2"; }  # signed_for FILE VERSION
minisign -S -s "$work/trusted.key" -m "$www/unmarked.tar.gz" -x "$work/unmarked.sig" \
  -t "$(signed_for unmarked.tar.gz 9.0.0)" >/dev/null
minisign -S -s "$work/trusted.key" -m "$www/good.tar.gz" -x "$work/good.sig" -t "$(signed_for good.tar.gz 9.0.0)" >/dev/null
minisign -S -s "$work/trusted.key" -m "$www/good.tar.gz" -x "$work/plain.sig" >/dev/null  # minisign's own comment
minisign -S -s "$work/other.key" -m "$www/forged.tar.gz" -x "$work/forged.sig" >/dev/null
manifest() {  # manifest NAME VERSION PLATFORM PACKAGE SIGNATURE
  printf '{"version":"%s","notes":"Faster uploads","platforms":{"%s":{"url":"%s/%s","signature":"%s"}}}' \
    "$2" "$3" "$base" "$4" "$(base64 -w0 "$5")" > "$www/$1"
}
manifest old.json 0.1.2 "$target" good.tar.gz "$work/good.sig"
manifest other.json 9.0.0 linux-sparc-app good.tar.gz "$work/good.sig"
manifest forged.json 9.0.0 "$target" forged.tar.gz "$work/forged.sig"
manifest unmarked.json 9.0.0 "$target" unmarked.tar.gz "$work/unmarked.sig"
manifest good.json 9.0.0 "$target" good.tar.gz "$work/good.sig"
manifest replayed.json 9.1.0 "$target" good.tar.gz "$work/good.sig"
manifest renamed.json 9.0.0 "$target" renamed.tar.gz "$work/good.sig"
manifest plain.json 9.0.0 "$target" good.tar.gz "$work/plain.sig"

# The running copy: kel-invoke inside a self-contained install folder.
inst="$work/apps/kel-data"
cp "$invoke" "$inst/kel-invoke"
printf old > "$inst/kel-data"
touch "$inst/kel-data.install"
export SSL_CERT_FILE="$work/bundle.crt"
KEL_UPDATE_PUBKEY="$(base64 -w0 "$work/trusted.pub")"
export KEL_UPDATE_PUBKEY
run() {  # run FEED COMMAND... : one kel-invoke process answering the commands in turn
  local feed=$1; shift
  printf '%s\n' "$@" | KEL_UPDATE_ENDPOINT="$base/$feed" "$inst/kel-invoke" --data-dir "$work/data" \
    --events "$work/events" --script - || true
}

for feed in old.json other.json; do
  check "$feed leaves the copy up to date" '{"state":"up_to_date"}' "$(run "$feed" update_check | jq -c .phase)"
done

out=$(run forged.json update_check update_install)
check "a package signed by another key fails the check" \
  '{"state":"failed","message":"The update was signed with another key than this application trusts."}' \
  "$(head -1 <<<"$out" | jq -c .phase)"
check "and is not installed" '"No update is ready to install."' "$(sed -n 2p <<<"$out")"
check "the install folder is untouched" "kel-data kel-data.install kel-invoke old" \
  "$(ls "$inst" | tr '\n' ' ')$(cat "$inst/kel-data")"
check "nothing was started or recorded" "no no" \
  "$([ -e "$work/started" ] && echo yes || echo no) $([ -e "$work/data/update-installed.json" ] && echo yes || echo no)"

# The manifest is not signed: only the trusted comment says which package a signature is for.
for case in "replayed.json|good.tar.gz version 9.1.0" "renamed.json|renamed.tar.gz version 9.0.0" \
  "plain.json|good.tar.gz version 9.0.0"; do
  check "${case%%|*}: a signature counts only for the file and version it names" \
    "{\"state\":\"failed\",\"message\":\"The update's signature is not for ${case#*|}.\"}" \
    "$(run "${case%%|*}" update_check | jq -c .phase)"
done
check "none of them was installed" "kel-data kel-data.install kel-invoke old" \
  "$(ls "$inst" | tr '\n' ' ')$(cat "$inst/kel-data")"

out=$(run unmarked.json update_check update_install update_status)
check "a trusted package that is not an install folder fails to install" \
  '"Could not install version 9.0.0: The package is not a self-contained install: it lacks kel-data or kel-data.install."' \
  "$(sed -n 2p <<<"$out")"
check "the failure is the phase" "failed" "$(sed -n 3p <<<"$out" | jq -r .phase.state)"
check "the install folder is still the old one" "kel-data kel-data.install kel-invoke old" \
  "$(ls "$inst" | tr '\n' ' ')$(cat "$inst/kel-data")"
check "both records are gone again" "no no" \
  "$([ -e "$work/data/update-restart.json" ] && echo yes || echo no) $([ -e "$work/data/update-installed.json" ] && echo yes || echo no)"
check "nothing is left beside the install folder" "kel-data" "$(ls -A "$work/apps")"

: > "$work/events"
out=$(run good.json update_check update_install)
check "a package signed by the trusted key is ready" '{"state":"ready","version":"9.0.0","notes":"Faster uploads"}' \
  "$(head -1 <<<"$out" | jq -c .phase)"
check "and installs" null "$(sed -n 2p <<<"$out")"
check "the interface saw each phase" "checking downloading ready installing" \
  "$(jq -r 'select(.event == "update://changed") | .payload.phase.state' "$work/events" | uniq | tr '\n' ' ' | sed 's/ $//')"
check "the install folder holds the new version" "kel-data kel-data.install kel-rclone" "$(ls "$inst" | tr '\n' ' ' | sed 's/ $//')"
check "no unpacked or old copy is left beside it" "kel-data" "$(ls -A "$work/apps")"
check "the new version was started with the same arguments" "--data-dir $work/data --events $work/events --script -" \
  "$(tr '\n' ' ' < "$work/started" | sed 's/ $//')"
check "the installed version is recorded" '{"version":"9.0.0","notes":"Faster uploads"}' \
  "$(cat "$work/data/update-installed.json")"
check "so is how to start again" '{"version":"9.0.0","hidden":false}' \
  "$(jq -c '{version, hidden}' "$work/data/update-restart.json")"

# A portable copy never checks.
portable="$work/portable"
mkdir -p "$portable"
cp "$invoke" "$portable/kel-invoke"
touch "$portable/kel-data.install" "$portable/kel-data.portable"
out=$(KEL_UPDATE_ENDPOINT="$base/good.json" "$portable/kel-invoke" --data-dir "$work/pdata" update_check)
check "a portable copy answers without checking" '{"state":"idle"} "portable"' "$(jq -c .phase <<<"$out") $(jq -c .manual <<<"$out")"

finish
