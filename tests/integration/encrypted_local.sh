#!/usr/bin/env bash
# Encrypted backups to a local folder through kel-invoke: a new repository with
# its key in the keychain, snapshots with retention and a check, the snapshot
# list, restores into empty folders, key files saved, forgotten and imported,
# and the places a new repository refuses.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
manual='{"kind":"manual"}'
repo="$work/repo"
mkdir "$repo" "$work/other"
printf 'first file' >"$work/source/a.txt"
mkdir "$work/source/My [Docs]"
printf 'second' >"$work/source/My [Docs]/b.txt"
printf 'left out' >"$work/source/c.skip"

encrypted_spec() {  # encrypted_spec NAME DESTINATION_PLACE
  jq -nc --arg n "$1" --arg src "$work/source" --argjson d "$2" --argjson s "$manual" \
    '{name:$n,source:{kind:"local",path:$src},targets:[{destination:$d,schedule:$s,engine:"encrypted",retention:{last:1}}],exclude:["-nothing", " *.skip "]}'
}
local_place() { jq -nc --arg p "$1" '{kind:"local",path:$p}'; }
run_plan() { finished_run "$1" 120; }
wait_restore() {  # wait_restore RUN_ID -> its finished record
  wait_for 120 sync_list_history '{}' "map(select(.id == \"$1\"))[0].status != \"running\"" |
    jq -c "map(select(.id == \"$1\"))[0]"
}

open_session
plan=$(call sync_save_job "{\"spec\":$(encrypted_spec Documents "$(local_place "$repo")")}" | jq -r .id)
record=$(run_plan "$plan")
check "first run" completed "$(jq -r .status <<<"$record")"
check "first run message" "Snapshot ID saved: 2 files new and 0 files changed (SIZE of new data after deduplication and compression). Verified." \
  "$(jq -r .message <<<"$record" | sed -E 's/^Snapshot [0-9a-f]{8} /Snapshot ID /; s/\(([0-9.]+ (B|KB))/(SIZE/')"
check "full snapshot id kept" 64 "$(jq -r '.snapshot_id | length' <<<"$record")"
removed_snapshot=$(jq -r .snapshot_id <<<"$record")

printf 'changed' >"$work/source/a.txt"
record=$(run_plan "$plan")
check "retention message" "Removed 1 old snapshot past the retention policy. Verified." \
  "$(jq -r .message <<<"$record" | sed -E 's/^Snapshot [^)]*\)\. //')"
check "removed count" 1 "$(jq -r .deleted_files <<<"$record")"

repositories=$(call backup_list_repositories)
repository=$(jq -r '.[0].id' <<<"$repositories")
check "repository listed" '[true,["Documents"],false]' "$(jq -c '.[0] | [.has_key, .plans, .imported]' <<<"$repositories")"
snapshots=$(call backup_list_snapshots "{\"repositoryId\":\"$repository\"}")
check "one snapshot left" 1 "$(jq length <<<"$snapshots")"
check "snapshot tags and summary" "[\"kel-data\",\"kel-plan:$plan:$(jq -r .target_id <<<"$record")\"] null" \
  "$(jq -c '.[0].tags' <<<"$snapshots") $(jq -c '.[0].summary' <<<"$snapshots")"
snapshot=$(jq -r '.[0].id' <<<"$snapshots")

# The whole snapshot from its root, and one folder whose name is a pattern.
restore() {  # restore ROOT_JSON TARGET -> the answer
  call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg s "$snapshot" --argjson root "$1" --arg t "$2" \
    '{request:{repository_id:$r,snapshot_id:$s,root:$root,target:$t}}')"
}
run=$(restore "$(jq -nc --arg p "$work/source" '$p')" "$work/restored" | jq -r .)
record=$(wait_restore "$run")
check "restore message" "completed: Restored and verified 2 file(s) (13 B) into $work/restored." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "restored tree" "My [Docs] My [Docs]/b.txt a.txt" "$(cd "$work/restored" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
check "restored content" "changed" "$(cat "$work/restored/a.txt")"
run=$(restore "$(jq -nc --arg p "$work/source/My [Docs]" '$p')" "$work/docs" | jq -r .)
record=$(wait_restore "$run")
check "folder restore" "completed b.txt" "$(jq -r .status <<<"$record") $(ls -A "$work/docs")"
run=$(restore "$(jq -nc --arg p "$work/source/a.txt" '$p')" "$work/one" | jq -r .)
record=$(wait_restore "$run")
check "file restore" "Restored and verified 1 file(s) (7 B) into $work/one. a.txt" "$(jq -r .message <<<"$record") $(ls -A "$work/one")"
# The first snapshot went past the retention policy when the second run cleaned up.
gone=$(call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg s "$removed_snapshot" --arg t "$work/gone" \
  '{request:{repository_id:$r,snapshot_id:$s,root:null,target:$t}}')" | jq -r .)
check "a removed snapshot" "failed: Snapshot ${removed_snapshot:0:8} no longer exists in this encrypted backup; old snapshots are removed past the retention policy. Choose another snapshot. []" \
  "$(wait_restore "$gone" | jq -r '.status + ": " + .message') $(ls -A "$work/gone" | jq -Rsc 'split("\n") | map(select(. != ""))')"

mkdir "$work/busy" && touch "$work/busy/.hidden"
check "restore into a used folder" '"Choose an empty folder to restore into, so no file there is overwritten."' \
  "$(restore null "$work/busy")"
check "restore into a relative folder" '"Choose an empty folder to restore into."' "$(restore null relative/path)"
check "snapshot id as an option" '"Choose a snapshot from the list of this encrypted backup."' \
  "$(call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg t "$work/x" '{request:{repository_id:$r,snapshot_id:"--help",target:$t}}')")"
check "root above the snapshot" '"Choose a folder of the snapshot to restore."' "$(restore '"/tmp/../etc"' "$work/y")"

# A file that appears in the target while the restore runs stays; the message names it and where its copy is.
raced_restic="$work/raced-restic"
cat >"$raced_restic" <<SCRIPT
#!/bin/sh
[ "\$1" = restore ] || exec "$(command -v restic)" "\$@"
"$(command -v restic)" "\$@"; status=\$?
printf 'mine' >"$work/raced/a.txt"
exit \$status
SCRIPT
chmod 755 "$raced_restic"
close_session
KEL_RESTIC=$raced_restic open_session
record=$(wait_restore "$(restore "$(jq -nc --arg p "$work/source" '$p')" "$work/raced" | jq -r .)")
kept_in=$(compgen -G "$work/raced/.kel-restore-*")/${work#/}/source
check "a file in the way stays" "warning: Restored and verified 2 file(s) (13 B) into $work/raced. a.txt was already in the folder and is kept; the restored one is in $kept_in, until the next restore into this folder. mine changed second" \
  "$(jq -r '.status + ": " + .message' <<<"$record") $(cat "$work/raced/a.txt") $(cat "$kept_in/a.txt") $(cat "$work/raced/My [Docs]/b.txt")"
check "a restore's warning notice" "Restore finished with warnings" \
  "$(jq -r --arg b "\"$(jq -r .name <<<"$record")\": Restored" 'select(.notice and (.body | startswith($b))) | .notice' "$events")"
check "a failed restore's notice" "Restore failed" \
  "$(jq -r --arg b "\"Restore Documents (snapshot ${removed_snapshot:0:8})\": Snapshot" 'select(.notice and (.body | startswith($b))) | .notice' "$events")"
close_session
open_session

# A second plan that writes the same folder another way finds its key and runs; a folder that differs
# only in letter case is another repository here, with a key of its own.
mkdir "$work/spelled" "$work/SPELLED"
ln -s "$work/spelled" "$work/spelled-link"
first=$(call sync_save_job "{\"spec\":$(encrypted_spec Spelled "$(local_place "$work/spelled")")}" | jq -r .id)
check "spelled first run" completed "$(run_plan "$first" | jq -r .status)"
spelled_plans=("$first")
for spelling in "$work/spelled/" "$work/./spelled" "$work//spelled" "$work/other/../spelled" "$work/spelled-link"; do
  plan_id=$(call sync_save_job "{\"spec\":$(encrypted_spec "Spelled ${#spelled_plans[@]}" "$(local_place "$spelling")")}" | jq -r .id)
  spelled_plans+=("$plan_id")
  check "same repository as $spelling" "completed: Verified." \
    "$(run_plan "$plan_id" | jq -r '.status + ": " + (.message | sub("^Snapshot [0-9a-f]{8} saved: [^)]*\\)\\. "; ""))')"
done
plan_id=$(call sync_save_job "{\"spec\":$(encrypted_spec Upper "$(local_place "$work/SPELLED")")}" | jq -r .id)
spelled_plans+=("$plan_id")
check "a folder in other letter case" completed "$(run_plan "$plan_id" | jq -r .status)"
check "one repository each" "[\"$work/SPELLED\",\"$work/spelled\"]" \
  "$(call backup_list_repositories | jq -c --arg w "$work" '[.[].place.path | select(ascii_downcase == ($w + "/spelled" | ascii_downcase))] | sort')"
check "the upper case folder is its own" true "$([ -e "$work/SPELLED/config" ] && [ -e "$work/spelled/config" ] && echo true)"
# The backup's card and its removal count the plans of every spelling.
spelled_repository=$(call backup_list_repositories | jq -r --arg p "$work/spelled" '.[] | select(.place.path == $p) | .id')
check "the card names the plans of every spelling" "Spelled, Spelled 1, Spelled 2, Spelled 3, Spelled 4, Spelled 5" \
  "$(call backup_list_repositories | jq -r --arg id "$spelled_repository" '.[] | select(.id == $id) | .plans | join(", ")')"
call sync_delete_job "{\"id\":\"$first\"}" >/dev/null
check "removal refused while another spelling uses it" \
  '"Used by Spelled 1, Spelled 2, Spelled 3, Spelled 4, Spelled 5. Delete or change those plans first."' \
  "$(call backup_forget_repository "{\"id\":\"$spelled_repository\"}")"
for plan_id in "${spelled_plans[@]:1}"; do call sync_delete_job "{\"id\":\"$plan_id\"}" >/dev/null; done
for id in $(call backup_list_repositories | jq -r --arg w "$work" '.[] | select(.place.path | ascii_downcase == ($w + "/spelled" | ascii_downcase)) | .id'); do
  call backup_forget_repository "{\"id\":\"$id\"}" >/dev/null
done

# Key files: 0600 even over an existing file; forgotten and imported again.
touch "$work/key.kelkey" && chmod 644 "$work/key.kelkey"
check "save key file" null "$(call backup_save_key_file "{\"repositoryId\":\"$repository\",\"path\":\"$work/key.kelkey\"}")"
check "key file private" 600 "$(stat -c %a "$work/key.kelkey")"
check "key file read" "Documents local $repo" \
  "$(call backup_read_key_file "{\"path\":\"$work/key.kelkey\"}" | jq -r '[.name, .kind, .path] | join(" ")')"
cp "$work/key.kelkey" "$work/padded.kelkey"
head -c $((65536 - $(stat -c %s "$work/key.kelkey"))) /dev/zero | tr '\0' ' ' >>"$work/padded.kelkey"
check "key file of 64 KiB" Documents "$(call backup_read_key_file "{\"path\":\"$work/padded.kelkey\"}" | jq -r .name)"
printf ' ' >>"$work/padded.kelkey"
check "key file over 64 KiB" '"This is not an K-EL Secure Data key file."' \
  "$(call backup_read_key_file "{\"path\":\"$work/padded.kelkey\"}")"
check "folder as key file" '"This is not an K-EL Secure Data key file."' \
  "$(call backup_read_key_file "{\"path\":\"$work\"}")"
check "forget refused while used" '"Used by Documents. Delete or change those plans first."' \
  "$(call backup_forget_repository "{\"id\":\"$repository\"}")"
call sync_delete_job "{\"id\":\"$plan\"}" >/dev/null
check "forget" null "$(call backup_forget_repository "{\"id\":\"$repository\"}")"
check "forgotten" 0 "$(call backup_list_repositories | jq length)"
imported=$(call backup_import_key_file "{\"path\":\"$work/key.kelkey\",\"place\":$(local_place "$repo")}")
check "import" "true Documents" "$(jq -r '[.imported, .name] | join(" ")' <<<"$imported")"
check "snapshots after import" 1 "$(call backup_list_snapshots "{\"repositoryId\":\"$(jq -r .id <<<"$imported")\"}" | jq length)"
check "import for another spelling of the folder" "$(jq -c '[.id, .place.path]' <<<"$imported") 1" \
  "$(call backup_import_key_file "{\"path\":\"$work/key.kelkey\",\"place\":$(local_place "$work/./repo/")}" | jq -c '[.id, .place.path]') $(call backup_list_repositories | jq length)"

# Another backup's key for this place does not open it.
other=$(call sync_save_job "{\"spec\":$(encrypted_spec Other "$(local_place "$work/other")")}" | jq -r .id)
check "other repository" completed "$(run_plan "$other" | jq -r .status)"
other_repository=$(call backup_list_repositories | jq -r '.[] | select(.name == "Other") | .id')
call backup_save_key_file "{\"repositoryId\":\"$other_repository\",\"path\":\"$work/other.kelkey\"}" >/dev/null
call sync_delete_job "{\"id\":\"$other\"}" >/dev/null
call backup_forget_repository "{\"id\":\"$(jq -r .id <<<"$imported")\"}" >/dev/null
check "wrong key file" '"Opening the encrypted backup failed: the key does not open this encrypted backup."' \
  "$(call backup_import_key_file "{\"path\":\"$work/other.kelkey\",\"place\":$(local_place "$repo")}")"
check "folder key file for a bucket" '"Choose the folder that holds the encrypted backup."' \
  "$(call backup_import_key_file "$(jq -nc --arg p "$work/key.kelkey" '{path:$p,place:{kind:"storage",profile_id:"",bucket:"b",prefix:""}}')" )"

# A new repository goes only where nothing is; another key's repository is named as such.
mkdir "$work/hidden-only" && touch "$work/hidden-only/.DS_Store"
hidden=$(call sync_save_job "{\"spec\":$(encrypted_spec Hidden "$(local_place "$work/hidden-only")")}" | jq -r .id)
check "folder with a hidden file" "failed: The folder $work/hidden-only already holds files. Choose an empty folder for a new encrypted backup." \
  "$(run_plan "$hidden" | jq -r '.status + ": " + .message')"
taken=$(call sync_save_job "{\"spec\":$(encrypted_spec Taken "$(local_place "$repo")")}" | jq -r .id)
check "another key's repository" "failed: The folder $repo already holds an encrypted backup made with another key (on another computer, or before K-EL Secure Data was reinstalled). Import its key file under Restore, or choose another folder." \
  "$(run_plan "$taken" | jq -r '.status + ": " + .message')"

# A key gone from the keychain stops runs and key files until it is imported again.
mkdir "$work/keyless"
keyless=$(call sync_save_job "{\"spec\":$(encrypted_spec Keyless "$(local_place "$work/keyless")")}" | jq -r .id)
check "keyless first run" completed "$(run_plan "$keyless" | jq -r .status)"
keyless_repository=$(call backup_list_repositories | jq -r '.[] | select(.name == "Keyless") | .id')
jq --arg id "$keyless_repository" '.secrets |= with_entries(select(.key | endswith("backup-key-" + $id) | not))' \
  "$data/secrets.json" >"$work/secrets" && cat "$work/secrets" >"$data/secrets.json"
check "run without its key" "failed: The key of this encrypted backup is not on this computer. Import its key file under Restore." \
  "$(run_plan "$keyless" | jq -r '.status + ": " + .message')"
cp "$data/secrets.json" "$work/secrets.whole"
printf '{"secrets": {"backup-' >"$data/secrets.json"
check "run with a cut secrets file" "failed: Serialization error: Failed to parse fallback secrets store: parse error at line 1" \
  "$(run_plan "$keyless" | jq -r '.status + ": " + .message' | cut -d, -f1)"
cat "$work/secrets.whole" >"$data/secrets.json"
check "listed without its key" false \
  "$(call backup_list_repositories | jq --arg id "$keyless_repository" '.[] | select(.id == $id) | .has_key')"
check "no key file without its key" '"The key of this encrypted backup is not on this computer."' \
  "$(call backup_save_key_file "{\"repositoryId\":\"$keyless_repository\",\"path\":\"$work/keyless.kelkey\"}")"

# Four plans into one new encrypted backup, started at once: they take turns, so every run completes.
mkdir "$work/shared"
shared=()
for n in 1 2 3 4; do
  shared+=("$(call sync_save_job "{\"spec\":$(encrypted_spec "Shared $n" "$(local_place "$work/shared")")}" | jq -r .id)")
done
for plan_id in "${shared[@]}"; do call sync_run_job "{\"id\":\"$plan_id\"}" >/dev/null; done
outcomes=$(for plan_id in "${shared[@]}"; do
  wait_for 240 sync_list_history "{\"jobId\":\"$plan_id\"}" 'length == 1 and .[0].status != "running" and .[0].status != "waiting"' |
    jq -r '.[0] | .status + ": " + (.message | sub("^Snapshot [0-9a-f]{8} saved: [^)]*\\)\\. "; ""))'
done | sort | uniq -c | sed 's/^ *//')
check "four plans into one encrypted backup" "4 completed: Verified." "$outcomes"
check "one repository for the four" "[4]" \
  "$(call backup_list_repositories | jq -c --arg p "$work/shared" 'map(select(.place.path == $p) | .plans | length)')"
check "the three that waited said so" 3 \
  "$(grep -F '"phase":"Waiting for another run"' "$events" | grep -oE '"run_id":"[^"]*"' | sort -u | wc -l)"

# CSV export.
check "csv saved" "null a,b" "$(call docs_save_csv "{\"path\":\"$work/out.CSV\",\"text\":\"a,b\"}") $(cat "$work/out.CSV")"
check "csv extension" '"Configuration error: Choose a .csv file to save to."' \
  "$(call docs_save_csv "{\"path\":\"$work/out.txt\",\"text\":\"a\"}")"
close_session

# The engine processes a run starts, each deriving the key again: no unlock without a lock file,
# and one that a killed backup left behind is cleared before the clean-up needs the repository.
counted_restic="$work/counting-restic"
cat >"$counted_restic" <<SCRIPT
#!/bin/sh
echo "\$1" >>"$work/restic-steps"
if [ "\$1" = list ] && [ -e "$work/leave-lock" ]; then
  rm "$work/leave-lock"
  mkfifo "$work/held-input"
  exec 3<>"$work/held-input"
  "$(command -v restic)" backup --stdin <&3 >/dev/null 2>&1 &
  held=\$!
  until ls "\$RESTIC_REPOSITORY/locks" | grep -qv -- -tmp-; do sleep 0.1; done  # written, not half-written
  kill -9 "\$held"
  wait "\$held"
  exec 3>&-
  rm "$work/held-input"
fi
exec "$(command -v restic)" "\$@"
SCRIPT
chmod 755 "$counted_restic"
KEL_RESTIC=$counted_restic open_session
mkdir "$work/counted"
counted=$(call sync_save_job "{\"spec\":$(encrypted_spec Counted "$(local_place "$work/counted")")}" | jq -r .id)
steps_of_run() {  # steps_of_run -> "status: the engine steps of one run"
  rm -f "$work/restic-steps"
  record=$(run_plan "$counted")
  echo "$(jq -r .status <<<"$record"): $(tr '\n' ' ' <"$work/restic-steps" | sed 's/ $//')"
}
check "steps of a first run" "completed: list init backup forget check" "$(steps_of_run)"
check "steps of a second run" "completed: list backup forget check" "$(steps_of_run)"
touch "$work/leave-lock"
check "steps with a stale lock" "completed: list unlock backup forget check" "$(steps_of_run)"
check "the stale lock is gone" "" "$(ls "$work/counted/locks")"
close_session

# A stand-in engine: a refused place is no other key's backup, and a repository
# busy at its check is a warning, not a failed check.
fake="$work/kel-restic"
cat >"$fake" <<'SCRIPT'
#!/bin/sh
case "$1" in
  list) [ -e "$RESTIC_REPOSITORY/refused" ] && { echo 'Fatal: unable to open config file: Stat: Access Denied.' >&2; exit 1; }; exit 0 ;;
  backup)
    echo '{"message_type":"error","error":{"Op":"open","Path":"/src/locked","Err":13},"during":"archival","item":"/src/locked"}' >&2
    echo '{"message_type":"summary","files_new":1,"files_changed":0,"data_added":5,"snapshot_id":"0123abcd"}'; exit 3 ;;
  forget) echo '[]'; echo 'no snapshots were removed' ;;
  check) echo 'unable to create lock in backend: repository is already locked by PID 7 on h by u (UID 0, GID 0)' >&2; exit 1 ;;
  snapshots) [ -e "$RESTIC_REPOSITORY/pruned" ] && echo '[]' ;;
  restore)
    snapshot=$2
    while [ "$1" != --target ]; do shift; done
    mkdir -p "$2" && printf 'half of it' >"$2/partial.bin"
    # Two restores fail halfway, one of them as its snapshot is removed meanwhile.
    case "$snapshot" in
      0123dead) touch "$RESTIC_REPOSITORY/pruned" ;;
      0123beef) ;;
      *) exec sleep 60 ;;
    esac
    echo 'Fatal: There were 2 errors' >&2; exit 1 ;;
esac
exit 0
SCRIPT
chmod 755 "$fake"
KEL_RESTIC=$fake open_session
mkdir "$work/busy-check" "$work/refused" && touch "$work/refused/refused"
busy=$(call sync_save_job "{\"spec\":$(encrypted_spec Busy "$(local_place "$work/busy-check")")}" | jq -r .id)
record=$(run_plan "$busy")
check "unreadable file and busy check" "warning 0 Snapshot 0123abcd saved: 1 file new and 0 files changed (5 B of new data after deduplication and compression). Some files could not be read and are missing from this snapshot (for example open /src/locked: permission denied). Checking the encrypted backup failed: the encrypted backup is in use by another computer or run. Try again later." \
  "$(jq -r '[.status, .verify_mismatches, .message] | join(" ")' <<<"$record")"
busy_repository=$(call backup_list_repositories | jq -r '.[] | select(.name == "Busy") | .id')
run=$(call backup_restore_snapshot "$(jq -nc --arg r "$busy_repository" --arg t "$work/cut" \
  '{request:{repository_id:$r,snapshot_id:"0123abcd",target:$t}}')" | jq -r .)
until=$((SECONDS + 30))
until compgen -G "$work/cut/.kel-restore-*/partial.bin" >/dev/null || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
call sync_cancel_run "{\"id\":\"$run\"}" >/dev/null
record=$(wait_restore "$run")
first=$(compgen -G "$work/cut/.kel-restore-*")
check "cancelled restore names where its files are" "cancelled: Restore cancelled. Files already restored are kept in $first, until the next restore into this folder. []" \
  "$(jq -r '.status + ": " + .message' <<<"$record") $(cd "$work/cut" && ls | jq -Rsc 'split("\n") | map(select(. != ""))')"
# The next restore there takes the place of what the cut one left; one still running keeps its folder.
restore_cut() {
  call backup_restore_snapshot "$(jq -nc --arg r "$busy_repository" --arg t "$work/cut" \
    '{request:{repository_id:$r,snapshot_id:"0123abcd",target:$t}}')"
}
run=$(restore_cut | jq -r .)
until=$((SECONDS + 30))
until compgen -G "$work/cut/.kel-restore-*/partial.bin" >/dev/null || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
check "the earlier restore's folder went first" "1 no" "$(compgen -G "$work/cut/.kel-restore-*" | wc -l) $([ -e "$first" ] && echo yes || echo no)"
check "a restore in progress keeps its folder" '"Choose an empty folder to restore into, so no file there is overwritten."' "$(restore_cut)"
call sync_cancel_run "{\"id\":\"$run\"}" >/dev/null
check "the second restore is cancelled" cancelled "$(wait_restore "$run" | jq -r .status)"
# A restore that fails halfway names where its files are, whether its snapshot went meanwhile or not.
while IFS='|' read -r failing reason; do
  run=$(call backup_restore_snapshot "$(jq -nc --arg r "$busy_repository" --arg s "$failing" --arg t "$work/failed-$failing" \
    '{request:{repository_id:$r,snapshot_id:$s,target:$t}}')" | jq -r .)
  record=$(wait_restore "$run")
  check "a failed restore of $failing names where its files are" \
    "failed: $reason Files already restored are kept in $(compgen -G "$work/failed-$failing/.kel-restore-*"), until the next restore into this folder." \
    "$(jq -r '.status + ": " + .message' <<<"$record")"
done <<'ROWS'
0123beef|Restoring failed: There were 2 errors.
0123dead|Snapshot 0123dead no longer exists in this encrypted backup; old snapshots are removed past the retention policy. Choose another snapshot.
ROWS
refused=$(call sync_save_job "{\"spec\":$(encrypted_spec Refused "$(local_place "$work/refused")")}" | jq -r .id)
check "refused place keeps its reason" "failed: Opening the encrypted backup failed: unable to open config file: Stat: Access Denied." \
  "$(run_plan "$refused" | jq -r '.status + ": " + .message')"
close_session
finish
