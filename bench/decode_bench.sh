#!/usr/bin/env bash
# Audio decoding for transcription on 60-minute files (48 kHz stereo WAV, 44.1 kHz stereo
# MP3, 44.1 kHz stereo M4A/AAC), beside `ffmpeg -i F -ar 16000 -ac 1 -f f32le -y out.raw`:
# CPU seconds (user + system), median of 5 runs each, and our peak RSS above the baseline
# against the budget file size + 4 B x (mono samples at the source rate + output samples)
# + 64 MiB. The file is read as it is decoded (as a job reads it), so its pages stay in the
# page cache, not in our RSS.
set -euo pipefail
build=${1:-build}
minutes=${DECODE_BENCH_MINUTES:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
seconds=$((minutes * 60))
src="anoisesrc=sample_rate=48000:amplitude=0.1:duration=$seconds"
ffmpeg -v error -f lavfi -i "$src" -ac 2 -c:a pcm_s16le "$work/long.wav"
ffmpeg -v error -f lavfi -i "$src" -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k "$work/long.mp3"
ffmpeg -v error -f lavfi -i "$src" -ar 44100 -ac 2 -c:a aac -b:a 128k "$work/long.m4a"

for f in long.wav long.mp3 long.m4a; do
  rate=48000; [ "$f" = long.wav ] || rate=44100
  ours=(); theirs=(); peak=0
  for _ in 1 2 3 4 5; do
    line=$("$build/bench/bench_decode" "$work/$f")
    ours+=("$(sed -E 's/^cpu_s=([0-9.]+).*/\1/' <<< "$line")")
    peak=$(sed -E 's/.*peak_above_baseline_mib=([0-9.]+).*/\1/' <<< "$line")
    t=$( { /usr/bin/time -f "%U %S" ffmpeg -v error -i "$work/$f" -ar 16000 -ac 1 -f f32le -y "$work/out.raw"; } 2>&1 | tail -1)
    theirs+=("$(awk '{print $1 + $2}' <<< "$t")")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  file_mib=$(du -m "$work/$f" | cut -f1)
  budget=$(awk -v s="$seconds" -v r="$rate" -v f="$file_mib" 'BEGIN {print f + 4 * (s * r + s * 16000) / 1048576 + 64}')
  echo "decode $f: ours ${o}s, ffmpeg ${t}s CPU (ratio $(awk -v a="$o" -v b="$t" 'BEGIN {printf "%.2f", a / b}')); peak RSS above baseline ${peak} MiB, budget ${budget} MiB"
done
