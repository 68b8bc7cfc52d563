#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the engine's main job: the
# loopback self test, then the walkthrough (scripts/demo.sh). Each phase is
# printed with its heading and duration; the package manager's and the
# build's own output goes to one log file (build/main.log), whose end is
# shown when a phase fails. Ends with a summary of the phases.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$root/build"
log="$root/build/main.log"
: >"$log"

started=$SECONDS
summary=()
duration() {  # duration SECONDS: "7s", "2m05s", "1h02m05s"
  local s=$1
  if ((s >= 3600)); then
    printf '%dh%02dm%02ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
  elif ((s >= 60)); then
    printf '%dm%02ds' $((s / 60)) $((s % 60))
  else
    printf '%ds' "$s"
  fi
}
print_summary() {
  echo
  echo "== Summary"
  local line
  for line in "${summary[@]}"; do printf '  %s\n' "$line"; done
  printf '  total %s; the tools'"'"' own output is in %s\n' "$(duration $((SECONDS - started)))" "$log"
}
phase_start=0
phase() {  # phase N TITLE
  phase_start=$SECONDS
  printf '\n== %s/4 %s\n' "$1" "$2"
  printf '\n== %s/4 %s\n' "$1" "$2" >>"$log"
}
# done_phase NAME RESULT: notes the phase's result and duration.
done_phase() {
  local took
  took="$(duration $((SECONDS - phase_start)))"
  printf '   %s in %s\n' "$2" "$took"
  summary+=("$(printf '%-12s %-9s %s' "$1" "$took" "$2")")
}
# failed NAME: the end of the log, the summary, and out.
failed() {
  local rc=$?
  done_phase "$1" "FAILED ($rc)"
  echo
  echo "-- the last 40 lines of $log:"
  tail -n 40 "$log" | sed 's/^/   /'
  print_summary
  exit "$rc"
}

phase 1 "Set up: the Debian packages and the page's node modules (scripts/setup.sh)"
"$root/scripts/setup.sh" >>"$log" 2>&1 || failed "set-up"
done_phase "set-up" "ok"

# The programs the job runs and the demo's counterpart, not the test
# programs; a line every half minute with the build's steps done so far
# (ninja's "[done/total]" in the log).
phase 2 "Build: the programs and the demo counterpart in build/ (scripts/build.sh release)"
build_start=$SECONDS
"$root/scripts/build.sh" release "$root/build" tarnvex tarnvex-scm solvenor-vpn-desktop tarnvex-demo-peer \
  >>"$log" 2>&1 &
builder=$!
while kill -0 "$builder" 2>/dev/null; do
  for _ in $(seq 1 30); do
    kill -0 "$builder" 2>/dev/null || break
    sleep 1
  done
  kill -0 "$builder" 2>/dev/null || break
  steps="$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 | tr -d '[]')"
  if [ -n "$steps" ]; then
    printf '   %s: %s of %s steps\n' "$(duration $((SECONDS - build_start)))" "${steps%/*}" "${steps#*/}"
  else
    printf '   %s: configuring\n' "$(duration $((SECONDS - build_start)))"
  fi
done
wait "$builder" || failed "build"
done_phase "build" "ok"

phase 3 "Self test: a VPN session over QUIC on loopback inside one process (tarnvex selftest)"
echo '$ build/cmd/tarnvex/tarnvex selftest' | tee -a "$log"
result="$("$root/build/cmd/tarnvex/tarnvex" selftest 2>>"$log")" || failed "self test"
echo "$result" >>"$log"
field() { printf '%s' "$result" | sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p"; }
echo "   $(field status): handshake $(field profile), key exchange $(field curve),"
echo "   $(field ip_bytes)-byte IPv4 packet echoed over $(field transport) in $(field round_trip_us) µs;"
echo "   system routes changed: $(field system_routes_changed)"
done_phase "self test" "$(field status)"

phase 4 "Walkthrough: join, approve, connect, traffic, resources, repair, remove (scripts/demo.sh)"
rc=0
"$root/scripts/demo.sh" --build "$root/build" || rc=$?
case "$rc" in
  0) done_phase "walkthrough" "passed" ;;
  77) done_phase "walkthrough" "skipped" ;;
  *) done_phase "walkthrough" "FAILED ($rc)"; print_summary; exit "$rc" ;;
esac
print_summary
