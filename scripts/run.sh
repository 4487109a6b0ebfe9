#!/usr/bin/env bash
# Installs what the build needs, builds Corvane (optimised) and starts it.
# The engine's libraries are built so far; the program itself comes later,
# so for now this lists what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "Built into build/release:"
find build/release -maxdepth 4 -type f \( -name '*.a' -o -name '*.so' -o -perm -u+x \) \
  -not -path '*/CMakeFiles/*' -not -name '*.sh' | sort | sed 's|^|  |'
