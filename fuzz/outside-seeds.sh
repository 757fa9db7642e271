#!/bin/sh
# Seeds written by other programs: every format that ffmpeg and sndfile-convert write and
# this program reads, at ordinary and odd rates, mono and stereo, a tenth of a second, one
# sample and no sample. Usage: BW_FUZZ_TYPES="$(fuzz_seeds --types)" outside-seeds.sh DIR
# OWNSEEDS (the types in the order of the pipeline's selector byte). DIR gets one directory per
# reader target and pipeline/, where each file stands behind the selector bytes that make
# the pipeline target read it as its type. Nothing here is ever committed.
set -eu
dir=$1
own=$2
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# put TARGET FILE: one more seed for that reader target.
put() {
  mkdir -p "$dir/$1"
  cp "$2" "$dir/$1/$(basename "$2")"
}

n=0
if command -v ffmpeg >/dev/null 2>&1; then
  # target format codec
  formats="wav:wav:pcm_u8 wav:wav:pcm_s16le wav:wav:pcm_mulaw wav:wav:pcm_alaw wav:wav:adpcm_ima_wav wav:wav:adpcm_ms
    au:au:pcm_s16be au:au:pcm_mulaw au:au:pcm_s8 au:au:pcm_alaw
    aiff:aiff:pcm_s16be aiff:aiff:pcm_s8 aiff:aiff:pcm_u8 aiff:aiff:pcm_mulaw aiff:aiff:pcm_s16le aiff:aiff:pcm_alaw aiff:aiff:adpcm_ima_qt
    wav:wav:pcm_f32le wav:wav:pcm_f64le au:au:pcm_f32be au:au:pcm_f64be aiff:aiff:pcm_f32be aiff:aiff:pcm_f64be
    voc:voc:pcm_u8 voc:voc:pcm_s16le sf:ircam:pcm_s16le sf:ircam:pcm_s16be sf:ircam:pcm_f32le w64:w64:pcm_s16le w64:w64:pcm_u8
    ub:u8:pcm_u8 sb:s8:pcm_s8 uw:u16le:pcm_u16le sw:s16le:pcm_s16le ul:mulaw:pcm_mulaw"
  # rate:length, the length a tenth of a second, one sample or none
  for shape in 8000:0.1 11025:0.1 9999:0.1 44100:0.1 100:0.1 8000:1 9999:1 8000:0; do
    rate=${shape%:*} length=${shape#*:}
    for channels in 1 2; do
      case $length in
        0.1) trim="-t 0.1" ;;
        1) trim="-af atrim=end_sample=1 -t 1" ;;
        *) trim="-frames:a 0 -t 1" ;;
      esac
      for entry in $formats; do
        target=${entry%%:*} rest=${entry#*:}
        format=${rest%%:*} codec=${rest#*:}
        n=$((n + 1))
        out="$work/ff$n-$rate-$channels.$target"
        # A source that differs from run to run of the loop: tones, noise, silence.
        case $((n % 3)) in
          0) source="sine=frequency=$((50 + n * 7)):sample_rate=$rate:duration=1" ;;
          1) source="anoisesrc=r=$rate:d=1:a=0.$((n % 9 + 1))" ;;
          *) source="anullsrc=r=$rate" ;;
        esac
        # shellcheck disable=SC2086
        if ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "$source" $trim -ac "$channels" \
            -c:a "$codec" -f "$format" -y "$out" 2>/dev/null; then
          put "$target" "$out"
          case $target in ub | sb | uw | sw | ul) put raw "$out" ;; esac
        fi
      done
    done
  done
  # Above two channels: WAVE_FORMAT_EXTENSIBLE, and AIFF with CHAN before COMM; text chunks.
  for channels in 3 6; do
    for entry in wav:pcm_s16le wav:pcm_u8 aiff:pcm_s16be aiff:pcm_s16le; do
      target=${entry%%:*} codec=${entry#*:}
      n=$((n + 1))
      out="$work/ff$n-x$channels.$target"
      if ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=$((200 + n)):sample_rate=8000:duration=0.05" \
          -ac "$channels" -metadata title=seed -metadata comment=odd -c:a "$codec" -f "$target" -y "$out" 2>/dev/null; then
        put "$target" "$out"
      fi
    done
  done
  # RF64, as ffmpeg writes it when asked
  for channels in 1 2; do
    n=$((n + 1))
    out="$work/ff$n-rf64.wav"
    if ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=$((300 + n)):sample_rate=8000:duration=0.05" \
        -ac "$channels" -c:a pcm_s16le -rf64 always -f wav -y "$out" 2>/dev/null; then
      put wav "$out"
    fi
  done
fi

if command -v sndfile-convert >/dev/null 2>&1; then
  # Inputs: our own WAV seeds (mono and stereo), under several rates.
  for input in "$own"/wav/*.wav; do
    [ -f "$input" ] || continue
    for rate in 8000 22050 7350 1 65535; do
      for entry in wav:wav:-pcmu8 wav:wav:-pcm16 wav:wav:-ulaw wav:wav:-alaw wav:wav:-ima-adpcm wav:wav:-ms-adpcm \
          au:au:-pcms8 au:au:-pcm16 au:au:-ulaw au:au:-alaw aiff:aif:-pcms8 aiff:aif:-pcm16 aiff:aif:-pcmu8 \
          aiff:aif:-ulaw aiff:aif:-ima-adpcm voc:voc:-pcmu8 voc:voc:-pcm16 voc:voc:-ulaw 8svx:svx:-pcms8 8svx:svx:-pcm16 \
          sf:sf:-pcm16 sf:sf:-pcms8 sf:sf:-ulaw raw:raw:-pcm16 raw:raw:-pcmu8 w64:w64:-pcm16 w64:w64:-pcmu8 \
          wav:wav:-float32 wav:wav:-float64 au:au:-float32 aiff:aif:-float32 aiff:aif:-float64; do
        target=${entry%%:*} rest=${entry#*:}
        extension=${rest%%:*} encoding=${rest#*:}
        n=$((n + 1))
        out="$work/sf$n-$rate.$extension"
        if sndfile-convert -override-sample-rate="$rate" "$encoding" "$input" "$out" >/dev/null 2>&1; then
          put "$target" "$out"
        fi
      done
    done
  done
fi

# The pipeline reads a file as the type its first byte selects (the order of its type table)
# and writes the type the second byte selects.
types=${BW_FUZZ_TYPES:?"the pipeline's types, from fuzz_seeds --types"}
# shellcheck disable=SC2086
count=$(printf '%s\n' $types | wc -l)
index=0
mkdir -p "$dir/pipeline"
# shellcheck disable=SC2086
for type in $types; do
  if [ -d "$dir/$type" ]; then
    out=$(((index + 9) % count))
    for f in "$dir/$type"/*; do
      [ -f "$f" ] || continue
      { printf "\\$(printf %03o "$index")\\$(printf %03o "$out")\\000\\000\\000\\000\\000\\000"; cat "$f"; } \
        >"$dir/pipeline/$type-$(basename "$f")"
    done
  fi
  index=$((index + 1))
done
