#!/usr/bin/env bash
# Times morvast's disk-space scan into a results store (tools/mvscan --space --store) against
# gdu (gdu -n -p -s: non-interactive, no progress, only the total, which still needs the whole
# analysis) and GNU du -s on one generated tree with a hot page cache, all in one run: a
# warm-up pass, then the best of the repeats of each by wall time, with its CPU time and peak
# memory (GNU time -v). Checks that the store's file count and bytes equal an independent count
# of the tree.
#
#   bench/run_space_peers.sh [--setup | --no-setup] [--mvscan PATH] [--tree DIR] [--repeats N]
#                            [--files N] [--folders N] [--projects N] [--project-files N]
#                            [--large N] [--threads N]
#
# --setup installs gdu (a Debian package) first; by default it is installed only when
# missing, and --no-setup leaves it out when it is. The tree is the one run_peers.sh uses,
# written by bench/make_dup_tree.py once and reused. Run it under `taskset -c 0,1` to see a
# machine of two cores.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
threads=0
. "$here/peer_runs.sh"
peers_options run_space_peers "setup mvscan tree repeats shape threads" "$@"

peers_install "$setup" gdu
[ -x /usr/bin/time ] || { echo "run_space_peers: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
[ -x "$mvscan" ] || { echo "run_space_peers: no mvscan at $mvscan (build it first)" >&2; exit 1; }
mvscan=$(realpath "$mvscan")  # the runs start in their own folder
peers_tree "$tree" "$here/make_dup_tree.py" "${gen_args[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runs=("morvast space|$mvscan --threads $threads --space --store $work/space.mvs $tree")
command -v gdu >/dev/null && runs+=("gdu|gdu -n -p -s $tree")
runs+=("du|du -s $tree")

# Warm the dentry and inode caches; no tool here reads file contents.
find "$tree" >/dev/null

declare -A wall cpu rss
peers_failed=0
peers_time best "$repeats" "${runs[@]}"
status=$peers_failed

echo
echo "tree: $tree ($(find "$tree" -type f | wc -l) names)"
echo "cpus: $(nproc); load: $(uptime | sed 's/.*load average/load average/')"
peers_table "${runs[@]}"
m=${wall[morvast space]}
if [ -n "${wall[gdu]:-}" ]; then
  printf 'morvast / gdu: wall %.2f, peak RSS %.2f\n' "$(awk "BEGIN { print $m / ${wall[gdu]} }")" \
    "$(awk "BEGIN { print ${rss[morvast space]} / ${rss[gdu]} }")"
else
  echo "gdu not installed, not compared"
fi
printf 'morvast / du: wall %.2f\n' "$(awk "BEGIN { print $m / ${wall[du]} }")"

# The store's totals against a count of our own: regular files once per (device, inode),
# their bytes as 512-byte blocks, or the size when no block is allocated.
stored=$(python3 "$repo/engine/tests/check_store.py" "$work/space.mvs" |
  python3 -c 'import json, sys; t = json.load(sys.stdin)["space"]["totals"]; print(t["files"], t["bytes"])')
counted=$(python3 - "$tree" <<'PY'
import os, stat, sys
seen, total = set(), 0
for folder, dirs, names in os.walk(sys.argv[1]):
    for name in names:
        st = os.lstat(os.path.join(folder, name))
        if not stat.S_ISREG(st.st_mode) or (st.st_dev, st.st_ino) in seen:
            continue
        seen.add((st.st_dev, st.st_ino))
        total += 512 * st.st_blocks if st.st_blocks else st.st_size
print(len(seen), total)
PY
)
if [ "$stored" = "$counted" ]; then
  echo "files and bytes: store $stored, own count $counted: equal"
else
  echo "files and bytes: store $stored, own count $counted: DIFFERENT"
  status=1
fi
exit $status
