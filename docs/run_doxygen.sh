#!/usr/bin/env bash
# run_doxygen.sh DOXYGEN DOCS_DIR: builds the reference and says how many warnings it gave;
# any warning fails (the Doxyfile makes doxygen fail on them, this shows them).
set -uo pipefail
doxygen=$1 dir=$2
rm -f "$dir/warnings.log"
"$doxygen" "$dir/Doxyfile"
status=$?
warnings=0
if [[ -s "$dir/warnings.log" ]]; then
  cat "$dir/warnings.log" >&2
  warnings=$(grep -cE '(warning|error):' "$dir/warnings.log")
fi
echo "doxygen $("$doxygen" --version): $warnings warnings, $dir/html/index.html"
((status == 0 && warnings == 0))
