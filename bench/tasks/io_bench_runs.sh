#!/usr/bin/env bash
# Runs the overlapped I/O benchmark several times on the given processors and prints, for each
# case, the median of each ratio against its anchor with the lowest and highest run beside it.
# A run on two processors may settle with the server's thread on the client's processor or on
# the other one, which halves or doubles a one-connection echo: the range shows which each
# library met.
# Usage: io_bench_runs.sh BENCHMARK PROCESSORS [RUNS (5)] [SECONDS PER CASE (0.5)]
#   e.g. io_bench_runs.sh build/bench/bench/tasks/overlapped_io_bench 12-13
set -euo pipefail
bench=$1
cpus=$2
runs=${3:-5}
seconds=${4:-0.5}
for ((i = 0; i < runs; ++i)); do
  taskset -c "$cpus" "$bench" "$seconds"
done | awk '
  # A row: the case (34 columns), the figures, the unit, then "Kestrum/Asio 0.95  Kestrum/libuv 1.02".
  /^case/ { next }
  {
    name = substr($0, 1, 34)
    sub(/ +$/, "", name)
    if (!(name in seen)) { seen[name] = 1; order[++rows] = name }
    rest = substr($0, 35)
    n = split(rest, words, " ")
    for (i = 1; i < n; ++i) {
      if (words[i] ~ /^[A-Za-z]+\/[A-Za-z]+$/ && words[i + 1] ~ /^[0-9.]+$/) {
        key = name SUBSEP words[i]
        if (!(key in count)) { anchors[name] = anchors[name] " " words[i] }
        values[key, ++count[key]] = words[i + 1]
      }
    }
  }
  function median(key, c,    i, j, t, a) {
    for (i = 1; i <= c; ++i) a[i] = values[key, i] + 0
    for (i = 2; i <= c; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    low = a[1]; high = a[c]
    return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  END {
    for (r = 1; r <= rows; ++r) {
      name = order[r]
      line = sprintf("%-34s", name)
      m = split(anchors[name], list, " ")
      for (k = 1; k <= m; ++k) {
        key = name SUBSEP list[k]
        med = median(key, count[key])
        line = line sprintf("  %s %.2f (%.2f-%.2f)", list[k], med, low, high)
      }
      print line
    }
  }'
