# Turns a text file into a C++ source that defines one function giving its contents, so the
# live page ships inside the binary with no files to install next to it.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")EMBEDDED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.\n#include \"live_state.h\"\n\nnamespace live_state {\nconst std::string& ${NAME}() {\n    static const std::string text = R\"EMBEDDED(${content})EMBEDDED\";\n    return text;\n}\n}  // namespace live_state\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
