// Defined for each program by the build (win16_program, from the program's NAME.usage file).
#pragma once

namespace win16::cli {

const char* program_name();
const char* program_usage();

} // namespace win16::cli
