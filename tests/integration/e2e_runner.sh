#!/usr/bin/env bash
# tests/e2e/run.sh given several files runs them one after another, each in a home of its own:
# two windows at once in one home would find each other.
source "$(dirname "$0")/common.bash"
export PROBE_DIR="$work/probe"
mkdir -p "$PROBE_DIR"
for name in first second; do
  cat > "$work/$name.test.js" <<'PROBE'
import { closeSync, openSync, rmSync, appendFileSync } from 'node:fs';
import { test } from 'node:test';
test('runs alone', async () => {
  const running = `${process.env.PROBE_DIR}/running`;
  closeSync(openSync(running, 'wx'));
  await new Promise((r) => setTimeout(r, 1500));
  appendFileSync(`${process.env.PROBE_DIR}/homes`, `${process.env.HOME}\n`);
  rmSync(running);
});
PROBE
done

status=0
timeout 120 bash "$KEL_SOURCE_DIR/tests/e2e/run.sh" "$work/first.test.js" "$work/second.test.js" >"$work/out" 2>&1 || status=$?
check "both files pass, neither running beside the other" 0 "$status"
[ "$status" -eq 0 ] || cat "$work/out"
check "each file had a home of its own" 2 "$(sort -u "$PROBE_DIR/homes" 2>/dev/null | wc -l)"
finish
