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
expect "unknown mode" 2 $? "$tmp/empty" "usage: luarun --check FILE | --disasm FILE | [--instructions N] [--memory-mb N] [--timeout-ms N] [--memory-report] [--module NAME=FILE]... FILE"

printf 'return {twice = function(x) return 2 * x end}\n' > "$tmp/twice.lua"
printf 'local m = require("twice")\nreturn m.twice(21), require("twice") == m\n' > "$tmp/uses.lua"
printf '42\ntrue\n' > "$tmp/uses.out"
"$luarun" --module "twice=$tmp/twice.lua" "$tmp/uses.lua" > "$tmp/out" 2> "$tmp/err"
expect "run loads a module given with --module" 0 $? "$tmp/uses.out" ""

"$luarun" --module "=$tmp/twice.lua" "$tmp/uses.lua" > "$tmp/out" 2> "$tmp/err"
expect "module without a name" 2 $? "$tmp/empty" "usage: luarun --check FILE | --disasm FILE | [--instructions N] [--memory-mb N] [--timeout-ms N] [--memory-report] [--module NAME=FILE]... FILE"

printf 'local t = {1, 2.5, "x"}\nreturn #t, t[2], t[3], nil, 2^53\n' > "$tmp/values.lua"
printf '3\n2.5\nx\nnil\n9.007199254741e+15\n' > "$tmp/values.out"
"$luarun" "$tmp/values.lua" > "$tmp/out" 2> "$tmp/err"
expect "run prints the returned values" 0 $? "$tmp/values.out" ""

printf 'local x = 1\nreturn x + {}\n' > "$tmp/fails.lua"
"$luarun" "$tmp/fails.lua" > "$tmp/out" 2> "$tmp/err"
expect "run reports a script error" 1 $? "$tmp/empty" "typeMismatch at 2:10: numeric operands required"

printf 'while true do end\n' > "$tmp/loop.lua"
"$luarun" --instructions 1000 "$tmp/loop.lua" > "$tmp/out" 2> "$tmp/err"
expect "run stops at the instruction budget" 1 $? "$tmp/empty" "instructionLimitExceeded at 1:7: instruction budget exhausted"

printf 'local s = "x"\nwhile true do s = s .. s end\n' > "$tmp/grow.lua"
"$luarun" --memory-mb 1 "$tmp/grow.lua" > "$tmp/out" 2> "$tmp/err"
expect "run stops at the memory limit" 1 $? "$tmp/empty" "memoryLimitExceeded at 2:21: modeled memory limit exceeded"

# Two empty tables held by the result: at least 64 modeled bytes each, and
# each an entry (32) of a third.
printf 'local t = {}\nt[1] = {}\nt[2] = {}\nreturn #t, t\n' > "$tmp/held.lua"
"$luarun" --memory-report "$tmp/held.lua" > "$tmp/out" 2> "$tmp/err"
base="$(sed -n 's/^modeled memory: \([0-9]*\) bytes$/\1/p' "$tmp/err")"
printf 'return 2, 0\n' > "$tmp/none.lua"
"$luarun" --memory-report "$tmp/none.lua" > /dev/null 2> "$tmp/err0"
none="$(sed -n 's/^modeled memory: \([0-9]*\) bytes$/\1/p' "$tmp/err0")"
if [ -n "$base" ] && [ -n "$none" ] && [ $((base - none)) -ge $((3 * 64 + 2 * 32)) ]; then
  echo "ok   memory report"
else
  echo "FAIL memory report: '$(cat "$tmp/err")' beside '$(cat "$tmp/err0")'"; failures=$((failures + 1))
fi

"$luarun" --instructions 0 "$tmp/loop.lua" > "$tmp/out" 2> "$tmp/err"
expect "run refuses a zero budget" 2 $? "$tmp/empty" "usage: luarun --check FILE | --disasm FILE | [--instructions N] [--memory-mb N] [--timeout-ms N] [--memory-report] [--module NAME=FILE]... FILE"

"$luarun" --check "$tmp/missing.lua" > "$tmp/out" 2> "$tmp/err"
expect "missing file" 2 $? "$tmp/empty" "luarun: cannot read $tmp/missing.lua"

[ "$failures" -eq 0 ]
