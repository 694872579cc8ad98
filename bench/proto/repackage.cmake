# Copies one schema file with its package renamed, so that protoc's C++ for the comparison lives
# in a namespace of its own next to our records. -DIN=... -DOUT=...
file(READ ${IN} _text)
string(REPLACE "package vantrel.proto;" "package vantrel.gpb;" _text "${_text}")
file(WRITE ${OUT}.new "${_text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
