#!/usr/bin/env bash
# Makes a small Eagle library for the desktop window run (window_soak --eagle):
# folders Alpha (with three children) and Beta, N gradient pictures filed in
# them with tags, notes and Eagle palettes, Eagle's own thumbnail beside one
# picture, and one item whose file is empty (so the skip warning shows).
# Usage: make_eagle_library.sh DIR [N]
set -euo pipefail
lib="${1:?library folder}"
n="${2:-60}"
mkdir -p "$lib/images"
cat >"$lib/metadata.json" <<'JSON'
{"folders": [
  {"id": "A", "name": "Alpha", "children": [
    {"id": "A1", "name": "Posters"}, {"id": "A2", "name": "Type"}, {"id": "A3", "name": "Colour"}]},
  {"id": "B", "name": "Beta"}],
 "modificationTime": 1700000000000}
JSON
folders=(A A1 A2 A3 B)
tags=(red blue poster "type" warm cool)
for i in $(seq 1 "$n"); do
  id=$(printf "K%05d" "$i")
  dir="$lib/images/$id.info"
  mkdir -p "$dir"
  r=$(( (i * 53) % 256 )); g=$(( (i * 97) % 256 )); b=$(( (i * 29 + 80) % 256 ))
  from=$(printf "#%02x%02x%02x" "$r" "$g" "$b")
  to=$(printf "#%02x%02x%02x" "$b" "$r" "$g")
  /usr/bin/convert -size 640x$(( 360 + (i % 5) * 60 )) "gradient:$from-$to" -quality 85 "$dir/picture-$i.jpg"
  f=${folders[$(( i % 5 ))]}
  t1=${tags[$(( i % 6 ))]}; t2=${tags[$(( (i + 2) % 6 ))]}
  printf '{"id":"%s","name":"picture-%d","ext":"jpg","tags":["%s"," %s "],"folders":["%s"],"annotation":"%s","isDeleted":false,"btime":%d,"modificationTime":%d,"palettes":[{"color":[%d,%d,%d],"ratio":60},{"color":[%d,%d,%d],"ratio":40}]}' \
    "$id" "$i" "$t1" "$t2" "$f" "$([ $((i % 4)) = 0 ] && echo "Kept from Eagle" || true)" \
    $(( 1690000000000 + i * 86400000 )) $(( 1690000000000 + i * 86400000 )) "$r" "$g" "$b" "$b" "$r" "$g" \
    >"$dir/metadata.json"
done
# Eagle's own thumbnail is never taken for the item.
/usr/bin/convert -size 64x64 xc:black "$lib/images/K00001.info/picture-1_thumbnail.png"
# An item whose file is empty: counted and reported as skipped.
mkdir -p "$lib/images/EMPTY.info"
: >"$lib/images/EMPTY.info/offline.jpg"
printf '{"name":"offline","ext":"jpg","folders":["B"]}' >"$lib/images/EMPTY.info/metadata.json"
