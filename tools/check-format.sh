#!/bin/bash
# Fails when a tracked C++ file is not laid out as .clang-format says; prints
# the files and how to fix them.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
unformatted=()
for file in "${files[@]}"; do
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "Not formatted with clang-format (run: clang-format -i FILE...):"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
echo "clang-format: ${#files[@]} files as .clang-format lays them out"
