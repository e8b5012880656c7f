#!/usr/bin/env bash
# Lists function bodies longer than a limit in the given C++ files or folders, longest first:
# "<lines> <file>:<line> <head>". A body is a brace block opened at depth 0 or inside a namespace,
# counted from the line holding its head to its closing brace. Usage: long-functions.sh [-n LIMIT] PATH...
set -euo pipefail
limit=80
if [[ "${1:-}" == "-n" ]]; then limit="$2"; shift 2; fi
find "$@" -name '*.cpp' -o -name '*.h' | sort | while read -r f; do
    awk -v limit="$limit" -v file="$f" '
    function strip(s) {
        gsub(/"([^"\\]|\\.)*"/, "\"\"", s); gsub(/'"'"'([^'"'"'\\]|\\.)*'"'"'/, "0", s)
        sub(/\/\/.*/, "", s); return s
    }
    BEGIN { depth = 0; inbody = 0; ns = 0; pending = 0 }
    {
        line = strip($0)
        if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*#/) next
        if (!inbody && depth == ns && !pending && line !~ /^[ \t]*[{}]/) { head = $0; headline = NR; pending = 1 }
        if (!inbody && depth == ns && line ~ /[;{}][ \t]*$/) pending = 0
        n = length(line)
        for (i = 1; i <= n; ++i) {
            c = substr(line, i, 1)
            if (c == "{") {
                if (!inbody && depth == ns) {
                    if (head ~ /^[ \t]*(inline[ \t]+)?namespace([ \t]|\{|$)/ || head ~ /^[ \t]*extern "/) { ns++ }
                    else if (head ~ /^[ \t]*(template.*)?(class|struct|union|enum)[ \t]/) { ns++; cls[depth+1] = 1 }
                    else { inbody = 1; start = headline; bodydepth = depth; h = head }
                }
                depth++
            } else if (c == "}") {
                depth--
                if (inbody && depth == bodydepth) {
                    inbody = 0; len = NR - start + 1
                    if (len > limit) { gsub(/^[ \t]+/, "", h); printf "%d %s:%d %s\n", len, file, start, h }
                } else if (!inbody && depth < ns) { ns = depth; if (cls[depth+1]) delete cls[depth+1] }
            }
        }
    }' "$f"
done | sort -rn
