# Copies a deployment settings file and fills in the SHA-256 of the updater
# archive the build packed, so the terminal next to it accepts exactly that
# archive from the demo world. Text replacement keeps the file as written.
#   cmake -DIN=config/deployment.json -DOUT=bin/deployment.json -DARCHIVE=... -P StampUpdaterDigest.cmake
file(READ "${IN}" text)
file(SHA256 "${ARCHIVE}" digest)
set(empty "\"updaterArchiveSha256\": \"\"")
string(FIND "${text}" "${empty}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN} has no empty \"updaterArchiveSha256\" to fill in")
endif()
string(REPLACE "${empty}" "\"updaterArchiveSha256\": \"${digest}\"" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
