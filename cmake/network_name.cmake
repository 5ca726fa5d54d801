# Writes the header naming the generated default network:
# "nn-" + the first 12 hex digits of the file's SHA-256 + ".nnue".
file(SHA256 "${NETWORK}" DIGEST)
string(SUBSTRING "${DIGEST}" 0 12 SHORT)
file(WRITE "${OUTPUT}" "#pragma once
#define VALTREAN_DEFAULT_NETWORK_NAME \"nn-${SHORT}.nnue\"
")
