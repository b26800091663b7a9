#!/usr/bin/env bash
# Times morvast's duplicate scan into a results store (tools/mvscan --store, which runs the
# engine's mv_scan_to_store) against jdupes, rdfind and rmlint on one generated tree with a
# hot page cache, all in one run, and prints the wall time, CPU time and peak memory (GNU time
# -v) of each: the median wall time of the repeats, and the CPU time and peak memory of that
# run. Checks that morvast finds as many duplicate files as jdupes.
#
#   bench/run_peers.sh [--setup | --no-setup] [--mvscan PATH] [--tree DIR] [--repeats N]
#                      [--cold] [--preset 1m]
#                      [--files N] [--folders N] [--projects N] [--project-files N] [--large N]
#                      [--size-scale F]
#
# --cold drops the page cache (sync; echo 3 > /proc/sys/vm/drop_caches) before every run of
# every tool, warm-ups included, and stops at once when this account may not. --preset 1m
# describes the tree of 1,000,000 files (and 10,000 more hard links) in 40,000 folders with
# the file sizes scaled by 0.25, about 4.9 GiB, so that it stays in the page cache of a
# machine of 16 GiB or more; options after it override it. --size-scale F passes the factor
# on the file sizes to make_dup_tree.py (at least 0.25; the large files keep their sizes).
# `find TREE -type f` runs beside the tools as the floor that file-system metadata sets.
#
# --setup installs the three peers (Debian packages) first; by default they are installed
# only when missing, and --no-setup leaves out whichever is missing. The tree is written by
# bench/make_dup_tree.py into DIR once and reused while its description is the same; a tree
# this script made from another description is made again.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
. "$here/peer_runs.sh"
peers_options run_peers "setup mvscan tree repeats cold preset shape size-scale" "$@"

peers=(jdupes rdfind rmlint)
peers_install "$setup" "${peers[@]}"
[ -x /usr/bin/time ] || { echo "run_peers: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
[ -x "$mvscan" ] || { echo "run_peers: no mvscan at $mvscan (build it first)" >&2; exit 1; }
if [ "$cold" = yes ] && ! peers_drop_caches; then
  echo "run_peers: --cold needs to write /proc/sys/vm/drop_caches (root, outside a container" \
    "that hides it); nothing was timed" >&2
  exit 1
fi
peers_cold=$cold
peers_tree "$tree" "$here/make_dup_tree.py" "${gen_args[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|command; rdfind and rmlint write their result files into the working folder.
runs=(
  "morvast 8 threads|$mvscan --threads 8 --store $work/last.mvs $tree"
  "morvast 2 threads|$mvscan --threads 2 --store $work/last.mvs $tree"
  "morvast 8 analyze-dirs|$mvscan --threads 8 --analyze-dirs --store $work/last.mvs $tree"
)
command -v jdupes >/dev/null && runs+=("jdupes|jdupes -r -q -m $tree")
command -v rdfind >/dev/null && runs+=("rdfind|rdfind -dryrun true $tree")
command -v rmlint >/dev/null && runs+=("rmlint|rmlint $tree")
runs+=("find|find $tree -type f -printf '%s\\n'")

# Warm the page cache and the dentry cache.
[ "$cold" = yes ] || find "$tree" -type f -exec cat {} + >/dev/null

declare -A wall cpu rss
peers_failed=0
# rmlint's status tells whether it found something; for the others non-zero is failure.
peers_status_ok=rmlint
peers_time median "$repeats" "${runs[@]}"
failed=$peers_failed

echo
echo "tree: $tree ($(find "$tree" -type f | wc -l) names, $(du -sh "$tree" | cut -f1))"
echo "load: $(uptime | sed 's/.*load average/load average/')"
echo "page cache: $([ "$cold" = yes ] && echo "dropped before every run" || echo hot)"
peers_table "${runs[@]}"

status=$failed
# mvscan prints the new store's summary: one line of minified JSON.
found=$(sed -n 's/.*"duplicate_files":\([0-9]*\).*/\1/p' "$work/out.morvast 8 threads")
if [ -n "${wall[jdupes]:-}" ]; then
  expected=$(awk 'NR == 1 { print $1 }' "$work/out.jdupes")
  m=${wall[morvast 8 threads]} j=${wall[jdupes]}
  printf 'morvast 8 threads / jdupes: wall %.2f, peak RSS %.2f\n' \
    "$(awk "BEGIN { print $m / $j }")" \
    "$(awk "BEGIN { print ${rss[morvast 8 threads]} / ${rss[jdupes]} }")"
  if [ "$found" = "$expected" ]; then
    echo "duplicate files: morvast $found, jdupes $expected: equal"
  else
    echo "duplicate files: morvast $found, jdupes $expected: DIFFERENT"
    status=1
  fi
else
  echo "duplicate files: morvast $found (jdupes not installed, not compared)"
fi
printf 'analyze-dirs / plain scan (8 threads): wall %.2f\n' \
  "$(awk "BEGIN { print ${wall[morvast 8 analyze-dirs]} / ${wall[morvast 8 threads]} }")"
exit $status
