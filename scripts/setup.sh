#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Package names are listed one per line in scripts/packages/*.txt (comments
# with '#'). Safe to run again: only missing packages are installed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  if [ "$status" != "installed" ]; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interop test peer's package enables an example server at boot on
# machines run by systemd; the tests start their own copy, so keep it off.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl mask --now ngtcp2d.service >/dev/null 2>&1 || true
fi

# Test-only oracles from npm live in their own folder; install when listed.
if [ -f "$here/../tools/oracle/package.json" ] && [ ! -d "$here/../tools/oracle/node_modules" ]; then
  (cd "$here/../tools/oracle" && npm ci --no-audit --no-fund --silent) || echo "setup: npm oracle install failed; oracle tests will skip"
fi

# The desktop page's bundler and browser driver, locked in package-lock.json.
sh "$here/../cmd/solvenor-vpn-desktop/frontend/install-modules.sh"
