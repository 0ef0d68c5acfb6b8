#!/usr/bin/env bash
# Black-box checks of luarun: exit codes, silence on success, error text on
# standard error, and the listing of --disasm.
set -u
luarun="$1"
data="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

expect() {  # name, wanted exit code, actual exit code, wanted stdout file, wanted stderr text
  local name="$1" want_code="$2" code="$3" want_out="$4" want_err="$5"
  if [ "$code" != "$want_code" ]; then
    echo "FAIL $name: exit $code, want $want_code"; failures=$((failures + 1)); return
  fi
  if ! diff -u "$want_out" "$tmp/out"; then
    echo "FAIL $name: standard output differs"; failures=$((failures + 1)); return
  fi
  if [ "$(cat "$tmp/err")" != "$want_err" ]; then
    echo "FAIL $name: standard error is '$(cat "$tmp/err")', want '$want_err'"
    failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

: > "$tmp/empty"

"$luarun" --check "$data/ok.lua" > "$tmp/out" 2> "$tmp/err"
expect "check of a good script" 0 $? "$tmp/empty" ""

"$luarun" --check "$data/bad.lua" > "$tmp/out" 2> "$tmp/err"
expect "check of a bad script" 1 $? "$tmp/empty" "compile at 2:10: newline in quoted string"

"$luarun" --disasm "$data/one.lua" > "$tmp/out" 2> "$tmp/err"
expect "listing" 0 $? "$data/one.disasm" ""

"$luarun" --disasm "$data/bad.lua" > "$tmp/out" 2> "$tmp/err"
expect "listing of a bad script" 1 $? "$tmp/empty" "compile at 2:10: newline in quoted string"

"$luarun" --run "$data/ok.lua" > "$tmp/out" 2> "$tmp/err"
expect "unknown mode" 2 $? "$tmp/empty" "usage: luarun --check FILE | --disasm FILE"

"$luarun" --check "$tmp/missing.lua" > "$tmp/out" 2> "$tmp/err"
expect "missing file" 2 $? "$tmp/empty" "luarun: cannot read $tmp/missing.lua"

[ "$failures" -eq 0 ]
