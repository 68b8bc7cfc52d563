#!/bin/sh
# Installs the locked npm packages (the bundler and the browser driver of the
# page tests) into node_modules, when they are missing or the lock changed.
set -eu
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
# One install at a time, also when two build trees build at once.
exec 9>.npm-install.lock
flock 9
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
