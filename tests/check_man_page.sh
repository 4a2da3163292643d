#!/bin/sh
# Renders the manual page as `man` shows it and fails on any warning or a page without its name.
set -eu
page=$1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "ostrabel - find files with identical content"
