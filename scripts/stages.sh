# Times the stages of a script and prints their table when the script ends.
# Sourced by scripts/test:
#
#   stage NAME COMMAND...   runs COMMAND (a shell function or a program) as the
#                           stage NAME; sets stage_status to the command's
#                           status, and stage_failed to 1 when it failed
#   stage_note TEXT         adds TEXT to the row of the stage that runs it
#
# A stage runs in a child shell of its own and `stage` itself always
# succeeds: called outside any `if` or `||`, `set -e` holds inside the
# command (within them bash would ignore it there).

stage_names=()
stage_seconds=()
stage_results=()
stage_notes=()
stage_started=$SECONDS
stage_status=0
stage_failed=0
stage_note_file="$(mktemp "${TMPDIR:-/tmp}/ostrevan-stage-note.XXXXXX")"

stage_note() {
  printf '%s ' "$*" >>"$stage_note_file"
}

stage() {
  local name="$1"
  shift
  local t0=$SECONDS rc=0
  : >"$stage_note_file"
  echo "== $name"
  ("$@") &
  wait $! || rc=$?
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - t0)))
  stage_results+=("$([ "$rc" -eq 0 ] && echo ok || echo "FAILED ($rc)")")
  stage_notes+=("$(cat "$stage_note_file")")
  stage_status=$rc
  if [ "$rc" -ne 0 ]; then stage_failed=1; fi
}

stage_minutes() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

stage_table() {
  local i
  echo
  echo "Stages ($(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')):"
  for i in "${!stage_names[@]}"; do
    printf '  %-34s %7s  %-10s %s\n' "${stage_names[$i]}" "$(stage_minutes "${stage_seconds[$i]}")" \
      "${stage_results[$i]}" "${stage_notes[$i]}"
  done
  printf '  %-34s %7s\n' "total" "$(stage_minutes $((SECONDS - stage_started)))"
  rm -f "$stage_note_file"
}
