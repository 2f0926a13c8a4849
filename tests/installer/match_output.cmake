# Checks a program's output against a regular expression, as CTest's
# PASS_REGULAR_EXPRESSION does (the same expression engine):
#   cmake -DOUTPUT=<output file> -DPATTERN=<file holding the expression> -P match_output.cmake
file(READ "${OUTPUT}" output)
file(READ "${PATTERN}" pattern)
if(NOT output MATCHES "${pattern}")
  message(FATAL_ERROR "The output does not match the expected lines. It was:\n${output}")
endif()
