# Configures a build tree; sourced by the build scripts.
#
#   ost_configure BUILD-DIR CMAKE-ARGS...
#
# Uses Ninja when it is installed (it schedules a whole tree at once and
# starts faster than make), except in a tree already configured with another
# generator, which cmake cannot switch.
ost_configure() {
  local dir="$1"
  shift
  local generator=()
  if command -v ninja >/dev/null 2>&1 && ! grep -qs '^CMAKE_GENERATOR:INTERNAL=' "$dir/CMakeCache.txt"; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
}
