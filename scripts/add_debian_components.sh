#!/usr/bin/env bash
# Adds the components contrib and non-free to the entries of the Debian
# archive in apt's sources (<apt dir>/sources.list.d/*.sources in deb822
# form and <apt dir>/sources.list in one-line form; <apt dir> is /etc/apt
# unless given), where they lack them, and shows each line it changes. An
# entry of the Debian archive has its URI on a debian.org host (deb,
# security, a country's ftp mirror, snapshot); other sources are left as they
# are, and a run over sources that have both components changes nothing.
#
#   scripts/add_debian_components.sh [<apt dir>]
set -euo pipefail
apt=${1:-/etc/apt}

# Writes `new` over `file` when they differ, showing the change.
corvane_replace_file() {
    local file=$1 new=$2 SUDO=""
    if cmp -s "$file" "$new"; then
        rm -f "$new"
        return
    fi
    echo "Adding the components contrib and non-free to the Debian archive's entries of $file:"
    diff -u "$file" "$new" | sed -n '/^[-+][^-+]/p' || true
    if [ ! -w "$file" ]; then SUDO="sudo"; fi
    $SUDO cp "$new" "$file"
    rm -f "$new"
}

for f in "$apt"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    new=$(mktemp)
    awk 'function flush(   i, line) {
             for (i = 1; i <= n; i++) {
                 line = buf[i]
                 if (debian && line ~ /^Components:/) {
                     if (line !~ /[[:space:]]contrib([[:space:]]|$)/) line = line " contrib"
                     if (line !~ /[[:space:]]non-free([[:space:]]|$)/) line = line " non-free"
                 }
                 print line
             }
             n = 0; debian = 0
         }
         /^[[:space:]]*$/ { flush(); print; next }
         {
             buf[++n] = $0
             if ($0 ~ /^URIs:/ && $0 ~ /[[:space:]][a-z+]+:\/\/([^\/[:space:]]+\.)?debian\.org\//) debian = 1
         }
         END { flush() }' "$f" >"$new"
    corvane_replace_file "$f" "$new"
done
if [ -f "$apt/sources.list" ]; then
    new=$(mktemp)
    awk '{
             line = $0
             if (line ~ /^[[:space:]]*deb(-src)?[[:space:]]/) {
                 rest = line
                 sub(/^[[:space:]]*deb(-src)?[[:space:]]+(\[[^]]*\][[:space:]]+)?/, "", rest)
                 split(rest, w)
                 if (w[1] ~ /^[a-z+]+:\/\/([^\/]+\.)?debian\.org\//) {
                     if (line !~ /[[:space:]]contrib([[:space:]]|$)/) line = line " contrib"
                     if (line !~ /[[:space:]]non-free([[:space:]]|$)/) line = line " non-free"
                 }
             }
             print line
         }' "$apt/sources.list" >"$new"
    corvane_replace_file "$apt/sources.list" "$new"
fi

