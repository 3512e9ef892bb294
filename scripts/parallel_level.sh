# Sourced by scripts/test, scripts/fuzz and scripts/bench, before anything is
# set up or built:
#   parallel_level SCRIPT PURPOSE
# CMAKE_BUILD_PARALLEL_LEVEL that is no whole number above 0 is refused in
# words (PURPOSE says what it counts): 0 would run no test at all, and a
# fraction or a word would end the script halfway, with a shell error or with
# cmake's usage after the setup and the configure. Leading zeros are a count,
# as for cmake, not an octal number; a count no machine has is taken as 1024,
# before the shell's arithmetic could wrap what is counted from it. Set but
# empty, it means the default, as it does for cmake.
parallel_level() {
  [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || return 0
  local level=${CMAKE_BUILD_PARALLEL_LEVEL#"${CMAKE_BUILD_PARALLEL_LEVEL%%[!0]*}"}
  case "$level" in
    "" | *[!0-9]*)
      echo "$1: CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of at least 1 ($2), not '$CMAKE_BUILD_PARALLEL_LEVEL'" >&2
      exit 2 ;;
  esac
  if [ ${#level} -gt 4 ] || [ "$level" -gt 1024 ]; then
    echo "$1: CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL is taken as 1024" >&2
    level=1024
  fi
  CMAKE_BUILD_PARALLEL_LEVEL=$level
  export CMAKE_BUILD_PARALLEL_LEVEL
}
