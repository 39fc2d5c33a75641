# Run at build time (cmake -P): writes OUTPUT, the source of win16::cli::build_version(), from
# VERSION and, when SOURCE_DIR is a git checkout, its commit. The file is rewritten only when the
# text changes, so an unchanged checkout relinks nothing.
set(text "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND commit)
    set(text "${VERSION} (git ${commit})")
  endif()
endif()
set(source "// Generated at build time: the suite's version, and its commit when built from a checkout.
#include \"win16/cli/StandardOptions.h\"

const char* win16::cli::build_version() { return \"${text}\"; }
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUTPUT}" "${source}")
endif()
