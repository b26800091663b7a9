# What the peer benchmarks share, sourced by run_peers.sh, run_space_peers.sh and
# run_space_command_peers.sh: their options, installing the peers, writing the generated tree
# once, and timing each command with GNU time -v.

# peers_options SCRIPT TAKES ARG...: parses the options of SCRIPT, which takes those of the
# groups named in TAKES: setup (--setup, --no-setup), mvscan, tree, repeats, shape (--files,
# --folders, --projects, --project-files, --large), cold, preset, size-scale, threads and
# command-bench. Any other argument stops the script with status 2. Sets the variables of the
# same names (project_files, size_scale, command_bench), each script's own defaults of threads
# and command_bench set before the call, then gen_args and tree for make_dup_tree.py.
peers_options() {
  local script=$1 takes=" $2 " group var name
  shift 2
  setup=auto mvscan=$repo/build/release/tools/mvscan/mvscan tree= repeats=3 cold=no
  files=100000 folders=4000 projects=20 project_files=40 large=1 size_scale=1
  while [ $# -gt 0 ]; do
    case $1 in
      --setup | --no-setup) group=setup ;;
      --files | --folders | --projects | --project-files | --large) group=shape ;;
      --mvscan | --tree | --repeats | --cold | --preset | --size-scale | --threads | \
        --command-bench) group=${1#--} ;;
      *) group= ;;
    esac
    if [ -z "$group" ] || [[ $takes != *" $group "* ]]; then
      echo "$script: unknown argument $1" >&2
      exit 2
    fi
    case $1 in
      --setup) setup=yes ;;
      --no-setup) setup=no ;;
      --cold) cold=yes ;;
      --preset)
        case $2 in
          1m) files=1000000 folders=40000 projects=200 project_files=40 large=1 size_scale=0.25 ;;
          *) echo "$script: unknown preset $2" >&2; exit 2 ;;
        esac
        shift ;;
      *)
        var=${1#--}
        printf -v "${var//-/_}" '%s' "$2"
        shift ;;
    esac
    shift
  done
  gen_args=(--files "$files" --folders "$folders" --projects "$projects"
            --project-files "$project_files" --large "$large")
  name=tree-$files-$folders-$projects-$project_files-$large
  # A scaled tree gets a name of its own; at scale 1 the arguments and name stay as they were.
  if [ "$size_scale" != 1 ]; then
    gen_args+=(--size-scale "$size_scale")
    name+=-s$size_scale
  fi
  tree=${tree:-${TMPDIR:-/tmp}/morvast-bench/$name}
}

# peers_install MODE PACKAGE...: MODE yes installs them, auto only when one is missing, no
# never does (a missing peer is then left out of the run).
peers_install() {
  local mode=$1 missing=() p
  shift
  for p in "$@"; do command -v "$p" >/dev/null || missing+=("$p"); done
  if [ "$mode" = yes ] || { [ "$mode" = auto ] && [ ${#missing[@]} -gt 0 ]; }; then
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo -n)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" </dev/null ||
      { "${sudo_cmd[@]}" apt-get update -qq &&
        "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" </dev/null; }
  fi
}

# peers_tree TREE SCRIPT ARG...: writes the tree with the generator SCRIPT unless the tree
# there was made from the same description (the generator's digest and its arguments).
peers_tree() {
  local tree=$1 script=$2
  shift 2
  local stamp="$tree.description"  # beside the tree, so that no tool scans it
  local description
  description="$(basename "$script" .py) $(sha256sum <"$script" | cut -c1-16) $*"
  if [ -e "$tree" ] && [ ! -f "$stamp" ]; then
    echo "$(basename "$0"): $tree exists and was not made by this script" >&2
    exit 1
  fi
  if [ ! -e "$tree" ] || [ "$(cat "$stamp")" != "$description" ]; then
    rm -rf "$tree"  # made by an older description of ours
    python3 "$script" "$tree" "$@"
    echo "$description" >"$stamp"
  fi
}

peers_seconds() {  # GNU time's "h:mm:ss.ss" or "m:ss.ss" as seconds
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.3f", s }' <<<"$1"
}

peers_drop_caches() {
  sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
}

# With peers_cold=yes every run, warm-ups included, starts from a dropped page cache.
peers_run_once() {  # command, output file, time file; runs in $work
  if [ "${peers_cold:-no}" = yes ] && ! peers_drop_caches; then
    echo "$(basename "$0"): the page cache could not be dropped" >&2
    exit 1
  fi
  (cd "$work" && /usr/bin/time -v -o "$3" bash -c "$1" >"$2" 2>/dev/null) || true
}

# peers_time PICK REPEATS ENTRY...: each entry "name|command" runs once untimed, then REPEATS
# times; PICK median or best chooses the run whose wall time, CPU time and peak memory go into
# the arrays wall, cpu and rss, and whose output is kept as "$work/out.NAME". A non-zero exit
# (but from a name listed in $peers_status_ok) sets peers_failed.
peers_time() {
  local pick=$1 repeats=$2 entry name cmd i w u s m e results chosen index
  shift 2
  for entry in "$@"; do
    name=${entry%%|*} cmd=${entry#*|}
    peers_run_once "$cmd" "$work/out" "$work/time"  # untimed warm-up
    results=()
    for ((i = 0; i < repeats; i++)); do
      peers_run_once "$cmd" "$work/out.$i" "$work/time"
      w=$(peers_seconds "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")")
      u=$(sed -n 's/.*User time (seconds): //p' "$work/time")
      s=$(sed -n 's/.*System time (seconds): //p' "$work/time")
      m=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
      e=$(sed -n 's/.*Exit status: //p' "$work/time")
      if [ "$e" != 0 ] && [[ " ${peers_status_ok:-} " != *" $name "* ]]; then
        echo "$(basename "$0"): $name exited with status $e" >&2
        peers_failed=1
      fi
      results+=("$w $(awk "BEGIN { print $u + $s }") $m $i")
    done
    if [ "$pick" = best ]; then
      chosen=$(printf '%s\n' "${results[@]}" | sort -n | head -1)
    else
      chosen=$(printf '%s\n' "${results[@]}" | sort -n | sed -n "$(((repeats + 1) / 2))p")
    fi
    read -r "wall[$name]" "cpu[$name]" "rss[$name]" index <<<"$chosen"
    cp "$work/out.$index" "$work/out.$name"
  done
}

# peers_table ENTRY...: the chosen figures of each entry, one line each.
peers_table() {
  local entry name
  printf '%-24s %10s %10s %14s\n' "" "wall s" "cpu s" "peak RSS MiB"
  for entry in "$@"; do
    name=${entry%%|*}
    printf '%-24s %10.2f %10.2f %14.1f\n' "$name" "${wall[$name]}" "${cpu[$name]}" \
      "$(awk "BEGIN { print ${rss[$name]} / 1024 }")"
  done
}
