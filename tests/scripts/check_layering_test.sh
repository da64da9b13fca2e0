#!/usr/bin/env bash
# scripts/check-layering.sh passes on the tree and fails on each planted fault, naming it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/check-layering.sh"
"$check" "$root" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
plant() {  # <file> <line> <expected text>
  rm -rf "$work/tree" && mkdir -p "$work/tree/cmake" "$work/tree/src/core" "$work/tree/src/foundation"
  cp "$root/cmake/components.txt" "$work/tree/cmake/"
  mkdir -p "$(dirname "$work/tree/$1")" && echo "$2" > "$work/tree/$1"
  if out="$("$check" "$work/tree" 2>&1)"; then echo "not caught: $1: $2"; exit 1; fi
  grep -qF "$3" <<<"$out" || { echo "wrong report for $1: $out"; exit 1; }
}
plant src/foundation/a.cpp '#include "core/app_state.hpp"' "foundation includes core/app_state.hpp, but core comes after it"
plant src/core/b.hpp '#include "db/db.hpp"' "core includes db/db.hpp"
plant src/telemetry/c.cpp '#  include <core/executor.hpp>' "telemetry includes core/executor.hpp"
plant src/transferd/d.hpp '#include "transferd.pb.h"' "generated protobuf code is included by sources only"
plant src/brand_new/e.cpp '#include "foundation/error.hpp"' "src/brand_new: not in cmake/components.txt"
echo "check-layering: all planted faults caught"
