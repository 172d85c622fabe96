#!/usr/bin/env bash
# kel-invoke answers like the application: one JSON line per command.
source "$(dirname "$0")/common.bash"
# Commands that refresh the file manager entries write them under HOME.
export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

set +e
out=$("$invoke" --data-dir "$data" set_ui_language '{}'); rc=$?
set -e
check "missing key is rejected" \
  '"invalid args `language` for command `set_ui_language`: command set_ui_language missing required key language"' "$out"
check "rejection exits 1" 1 "$rc"

out=$("$invoke" --data-dir "$data" set_ui_language '{"language":"vi"}')
check "set_ui_language answers null" null "$out"
check "ui-language written" vi "$(cat "$data/ui-language")"

out=$("$invoke" --data-dir "$data" get_log_file_info)
check "log file info" "{\"log_file_path\":\"$data/logs/K-EL Secure Data.log\",\"log_dir_path\":\"$data/logs\",\"panic_log_path\":\"$data/panic.log\",\"panic_log_exists\":false,\"data_dir_path\":\"$data\"}" "$out"

printf '%s\n' 'get_system_language' 'no_such_command {}' 'set_ui_language {"language":"en"}' > "$work/script"
set +e
out=$(LC_ALL=vi_VN.UTF-8 "$invoke" --data-dir "$data" --script "$work/script"); rc=$?
set -e
check "script answers one line each" "$(printf '%s\n' '"vi"' '"Command no_such_command not found"' 'null')" "$out"
check "script with a rejection exits 1" 1 "$rc"
check "language switched back" en "$(cat "$data/ui-language")"
grep -q '\[kel_data_lib\]\[INFO\] K-EL Secure Data starting up: version=0.1.2, platform=linux-' "$data/logs/K-EL Secure Data.log"
check "start-up line logged" 0 $?

finish
