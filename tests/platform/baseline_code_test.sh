#!/bin/sh
# The processor check runs before anything else of the engine, on processors
# that may lack the build's set: its object files must hold no instruction
# beyond the architecture's baseline (SSE2 on x86-64, Armv8.0 on AArch64).
#   baseline_code_test.sh OBJDUMP OBJECT...
set -eu
objdump=$1
shift
[ $# -gt 0 ] || { echo "no object files given" >&2; exit 1; }
status=0
for object in "$@"; do
  case $("$objdump" -f "$object") in
    *x86-64*)
      # VEX and EVEX encodings (AVX, AVX2, AVX-512 and their mask registers,
      # BMI1, BMI2), then SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, LZCNT, TZCNT,
      # MOVBE and ADX.
      beyond='^(v|k)[a-z]|^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)$'
      beyond="$beyond"'|^(addsubp[sd]|hadd|hsub|lddqu|movddup|movs[hl]dup|fisttp|monitor|mwait)'
      beyond="$beyond"'|^(pabs[bwd]|palignr|phadd|phsub|pmaddubsw|pmulhrsw|pshufb|psign[bwd])$'
      beyond="$beyond"'|^(blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pblend|pcmpeqq|pextr[bdq]|phminposuw|pinsr[bdq]|pmax(sb|sd|ud|uw)|pmin(sb|sd|ud|uw)|pmov[sz]x|pmuldq|pmulld|ptest|round[ps][sd])$'
      beyond="$beyond"'|^(crc32|pcmp[ei]str[im]|pcmpgtq|popcnt|lzcnt|tzcnt|movbe|adcx|adox)'
      ;;
    *aarch64*)
      # Dot products (Armv8.2), large-system atomics and rounding doubling
      # multiplies (Armv8.1).
      beyond='^(s|u|us|su)dot$|^(ld(add|clr|eor|set|smax|smin|umax|umin)|cas|casp|swp)[a-z]*$|^sqrdml[as]h$'
      ;;
    *)
      echo "$object: an architecture this check does not know" >&2
      exit 1
      ;;
  esac
  found=$("$objdump" -d --no-show-raw-insn "$object" |
          awk -F'\t' 'NF >= 2 { split($2, words, " "); print words[1] }' |
          grep -E "$beyond" | sort | uniq -c || true)
  if [ -n "$found" ]; then
    echo "$object uses instructions beyond the baseline:" >&2
    echo "$found" >&2
    status=1
  fi
done
exit $status
