# Turns one file into a C++ source that defines a std::string_view with its
# exact bytes. Run as a script: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P
if(NOT EXISTS "${INPUT}")
  file(WRITE "${OUTPUT}.tmp" "#include <string_view>\nnamespace quorrel::embedded {\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}{};\n}\n")
else()
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR bytes "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  # Break the initializer into lines so the compiler isn't handed one huge line.
  string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){32})" "\\1\n" body "${body}")
  file(WRITE "${OUTPUT}.tmp" "#include <string_view>\nnamespace quorrel::embedded {\nstatic const char ${SYMBOL}_bytes[] = {${body}'\\0'};\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}{${SYMBOL}_bytes, ${bytes}};\n}\n")
endif()
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
