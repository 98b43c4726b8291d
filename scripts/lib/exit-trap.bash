# Sourced by the scripts that leave temporary files behind them. `remove_on_exit PATH...` removes those
# however the script ends; `finished` marks a run that got to its end. bash 3.2, the macOS runners'
# /bin/bash, runs the EXIT trap with status 0 when `set -u` stops a script at an unset variable, and the
# script then exits 0 having done nothing: an exit that would be 0 before `finished` is made 1 here.
exit_trap_paths=()
exit_trap_finished=0

remove_on_exit() {
  exit_trap_paths+=("$@")
  trap exit_trap EXIT
}

finished() { exit_trap_finished=1; }

exit_trap() {
  local status=$?
  [ ${#exit_trap_paths[@]} -eq 0 ] || rm -rf "${exit_trap_paths[@]}"
  if [ "$status" -eq 0 ] && [ "$exit_trap_finished" -ne 1 ]; then
    echo "$(basename "$0"): stopped before its end, so it failed (bash $BASH_VERSION)" >&2
    status=1
  fi
  exit "$status"
}
