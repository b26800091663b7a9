#!/usr/bin/env bash
# Times the disk-space scan command end to end (command_bench start_space_scan: the scan, the
# store written, opened, its overview read and installed, through the dispatcher) beside the
# engine's own scan into a store (tools/mvscan --space --store), gdu (gdu -n -p -s), ncdu
# (ncdu -0 -o /dev/null: a quiet scan exported nowhere) and GNU du -s, on one generated tree
# with a hot cache, all in one run: a warm-up pass, then the best of the repeats of each by
# wall time, with its CPU time and peak memory (GNU time -v). The command may add at most 10%
# to the engine's scan.
#
#   bench/run_space_command_peers.sh [--setup | --no-setup] [--command-bench PATH]
#                                    [--mvscan PATH] [--tree DIR] [--repeats N] [--threads N]
#
# --setup installs gdu and ncdu (Debian packages) first; by default they are installed only
# when missing, and --no-setup leaves them out when they are. The tree is run_peers.sh's
# 100,000-file tree, written by bench/make_dup_tree.py once and reused.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
threads=8
command_bench=$repo/build/release/bench/command_bench
. "$here/peer_runs.sh"
peers_options run_space_command_peers "setup command-bench mvscan tree repeats threads" "$@"

peers_install "$setup" gdu ncdu
[ -x /usr/bin/time ] || { echo "run_space_command_peers: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
for tool in "$command_bench" "$mvscan"; do
  [ -x "$tool" ] || { echo "run_space_command_peers: no $tool (build it first)" >&2; exit 1; }
done
command_bench=$(realpath "$command_bench") mvscan=$(realpath "$mvscan")
peers_tree "$tree" "$here/make_dup_tree.py" "${gen_args[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The command keeps its store in the scans folder of its own cache folder.
runs=("start_space_scan|XDG_CACHE_HOME=$work/cache $command_bench start_space_scan $tree $threads"
      "mvscan --space --store|$mvscan --threads $threads --space --store $work/space.mvs $tree")
command -v gdu >/dev/null && runs+=("gdu|gdu -n -p -s $tree")
command -v ncdu >/dev/null && runs+=("ncdu|ncdu -0 -o /dev/null $tree")
runs+=("du|du -s $tree")

find "$tree" >/dev/null  # warms the dentry and inode caches

declare -A wall cpu rss
peers_failed=0
peers_time best "$repeats" "${runs[@]}"

echo
echo "tree: $tree ($(find "$tree" -type f | wc -l) names), threads $threads"
echo "cpus: $(nproc); load: $(uptime | sed 's/.*load average/load average/')"
peers_table "${runs[@]}"
ratio=$(awk "BEGIN { print ${wall[start_space_scan]} / ${wall[mvscan --space --store]} }")
printf 'start_space_scan / mvscan --space --store: wall %.3f (bar 1.10)\n' "$ratio"
status=$peers_failed
awk "BEGIN { exit !($ratio > 1.10) }" && status=1
exit $status
