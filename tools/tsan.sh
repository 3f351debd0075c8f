#!/usr/bin/env bash
# ThreadSanitizer run of the whole C++ test suite, from a clean Debian machine.
#
# Too slow for CI (tens of minutes on two cores), so .ci/run does NOT call it:
# run it by hand after touching threaded code, e.g.
#     taskset -c 6,7 nice -n 19 tools/tsan.sh
# Everything it starts inherits the caller's CPU affinity; build jobs default
# to the number of CPUs that affinity allows.
#
# Debian's libtbb is not instrumented, and TSan cannot see the
# synchronisation inside it, so against it every task hand-off looks like a
# race. This script therefore builds the installed oneTBB's own Debian source
# package (same version, Debian's patches) with -fsanitize=thread into a
# private prefix, builds the tests with ORVEX_TSAN=ON against that prefix and
# runs ctest under TSAN_OPTIONS=halt_on_error=1, once at the machine's own
# thread count and once per entry of TSAN_THREADS.
#
# The tests size their pools from tbb::info::default_concurrency() (a call
# pool asks for at most that many threads, pool 0 is the default arena), and
# oneTBB reads that from the process affinity mask and the online CPU count,
# with no switch of its own. To run them at 8 or 16 threads on a two-core
# slice, a small preloaded shim reports N CPUs to sched_getaffinity and
# sysconf, and lets sched_setaffinity only narrow a mask, never widen it: the
# threads are N, the cores stay the caller's.
#
# Environment (all optional):
#   TSAN_TBB_DIR   where the oneTBB source, build and prefix go (default build/tsan-tbb)
#   TSAN_THREADS   forced thread counts after the default run (default "8 16"; "" for none)
#   JOBS           build and ctest jobs (default: nproc)
#   TSAN_EXTRA     extra TSAN_OPTIONS
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TBB_DIR=${TSAN_TBB_DIR:-$ROOT/build/tsan-tbb}
THREADS=${TSAN_THREADS-8 16}
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build/tsan
LOGS=$BUILD/logs
SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
export PATH="$ROOT/.venv/bin:$PATH"
T0=$(date +%s)
say() { printf '[tsan %4ds] %s\n' $(($(date +%s) - T0)) "$*"; }

# --- packages: the project's own set-up (g++, libtbb-dev, libgtest-dev, the
# venv's cmake and ninja), then the tools that unpack a Debian source package.
make -C "$ROOT" -s venv
need=""
for p in dpkg-dev xz-utils; do dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"; done
gcc_major=$(g++ -dumpversion | cut -d. -f1)
[ -n "$(g++ -print-file-name=libtsan.so | grep /)" ] && [ -e "$(g++ -print-file-name=libtsan.so)" ] ||
  need="$need libgcc-${gcc_major}-dev"
if [ -n "$need" ]; then
  say "installing:$need"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need
fi

# --- the installed oneTBB's source package.
read -r SRC_PKG SRC_VER < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' libtbb-dev)
say "installed oneTBB: $SRC_PKG $SRC_VER"
if ! apt-cache showsrc "$SRC_PKG" 2>/dev/null | grep -qx "Version: $SRC_VER"; then
  # No deb-src entry yet: mirror the binary entries as source entries.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/tsan-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/tsan-deb-src.list >/dev/null
  else
    echo "tsan.sh: no Debian apt sources found to mirror as deb-src" >&2
    exit 1
  fi
  say "added deb-src entries; apt-get update"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
fi

# --- oneTBB with -fsanitize=thread, into $TBB_DIR/prefix (rebuilt when the
# installed version changes).
PREFIX=$TBB_DIR/prefix
if [ "$(cat "$TBB_DIR/stamp" 2>/dev/null)" != "$SRC_PKG $SRC_VER" ]; then
  rm -rf "$TBB_DIR"
  mkdir -p "$TBB_DIR/src"
  say "apt-get source $SRC_PKG=$SRC_VER"
  (cd "$TBB_DIR/src" && apt-get source -q "$SRC_PKG=$SRC_VER" >"$TBB_DIR/source.log" 2>&1) ||
    { cat "$TBB_DIR/source.log" >&2; exit 1; }
  TBB_SRC=$(find "$TBB_DIR/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  say "building oneTBB (TBB_SANITIZE=thread) from $TBB_SRC"
  # The venv's CMake 4 refuses the package's old cmake_minimum_required
  # without the policy floor.
  cmake -S "$TBB_SRC" -B "$TBB_DIR/build" -G Ninja -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_STRICT=OFF \
    -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib >"$TBB_DIR/configure.log" 2>&1 ||
    { tail -n 40 "$TBB_DIR/configure.log" >&2; exit 1; }
  cmake --build "$TBB_DIR/build" -j "$JOBS" >"$TBB_DIR/build.log" 2>&1 ||
    { tail -n 40 "$TBB_DIR/build.log" >&2; exit 1; }
  cmake --install "$TBB_DIR/build" >"$TBB_DIR/install.log"
  echo "$SRC_PKG $SRC_VER" >"$TBB_DIR/stamp"
fi
say "instrumented oneTBB in $PREFIX"

# --- the CPU-count shim and two checks of the set-up: TSan must catch a
# plain race, and the shim must give oneTBB the thread count asked for.
CHECK=$TBB_DIR/check
mkdir -p "$CHECK"
cat >"$CHECK/fake_nproc.c" <<'EOF'
// Preloaded under FAKE_NPROC=N: reports N CPUs to sched_getaffinity and
// sysconf, and never lets sched_setaffinity widen a thread's mask.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*getaff_fn)(pid_t, size_t, cpu_set_t*);
typedef int (*setaff_fn)(pid_t, size_t, const cpu_set_t*);

static int fake_nproc(void) {
  const char* s = getenv("FAKE_NPROC");
  int n = s ? atoi(s) : 0;
  return n > 0 ? n : 0;
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* mask) {
  int n = fake_nproc();
  if (!n) return ((getaff_fn)dlsym(RTLD_NEXT, "sched_getaffinity"))(pid, size, mask);
  memset(mask, 0, size);
  for (int i = 0; i < n && (size_t)i < size * 8; ++i) CPU_SET_S(i, size, mask);
  return 0;
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* mask) {
  setaff_fn real_set = (setaff_fn)dlsym(RTLD_NEXT, "sched_setaffinity");
  if (!fake_nproc()) return real_set(pid, size, mask);
  cpu_set_t cur, want;
  CPU_ZERO(&cur);
  CPU_ZERO(&want);
  if (((getaff_fn)dlsym(RTLD_NEXT, "sched_getaffinity"))(pid, sizeof cur, &cur)) return 0;
  memcpy(&want, mask, size < sizeof want ? size : sizeof want);
  CPU_AND(&want, &want, &cur);
  if (CPU_COUNT(&want) == 0) return 0;
  return real_set(pid, sizeof want, &want);
}

long sysconf(int name) {
  int n = fake_nproc();
  if (n && (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF)) return n;
  return ((long (*)(int))dlsym(RTLD_NEXT, "sysconf"))(name);
}
EOF
gcc -O2 -Wall -shared -fPIC -o "$CHECK/fake_nproc.so" "$CHECK/fake_nproc.c" -ldl
cat >"$CHECK/probe.cpp" <<'EOF'
// Prints oneTBB's default concurrency, or with an argument races on purpose.
#include <tbb/parallel_for.h>
#include <tbb/info.h>
#include <cstdio>
int main(int argc, char**) {
  if (argc > 1) {
    int shared = 0;
    tbb::parallel_for(0, 1 << 16, [&](int i) { shared += i; });
    std::printf("%d\n", shared);
    return 0;
  }
  std::printf("%d\n", tbb::info::default_concurrency());
}
EOF
g++ -std=c++20 -O1 -g -fsanitize=thread -I"$PREFIX/include" "$CHECK/probe.cpp" -L"$PREFIX/lib" \
  -Wl,-rpath,"$PREFIX/lib" -ltbb -o "$CHECK/probe"
# Two threads even on a one-CPU machine, so that the race can be seen.
if FAKE_NPROC=2 LD_PRELOAD="$CHECK/fake_nproc.so" TSAN_OPTIONS=halt_on_error=1 \
     "$CHECK/probe" race >"$CHECK/race.log" 2>&1 ||
   ! grep -q "WARNING: ThreadSanitizer: data race" "$CHECK/race.log"; then
  echo "tsan.sh: TSan missed a deliberate race (see $CHECK/race.log)" >&2
  exit 1
fi
for n in $THREADS; do
  got=$(FAKE_NPROC=$n LD_PRELOAD="$CHECK/fake_nproc.so" "$CHECK/probe")
  [ "$got" = "$n" ] || { echo "tsan.sh: shim gave $got threads, not $n" >&2; exit 1; }
done
say "checks passed: TSan reports a deliberate race; shim gives ${THREADS:-no forced} thread counts"

# --- the tests, instrumented, against the instrumented oneTBB.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_PYTHON=OFF \
  -DORVEX_BUILD_TESTS=ON -DORVEX_SANITIZE=OFF -DORVEX_TSAN=ON -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DTBB_DIR="$PREFIX/lib/cmake/TBB" >/dev/null
say "building the tests"
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" || { tail -n 40 "$BUILD/build.log" >&2; exit 1; }
ldd "$BUILD/orvex_tests" | grep -q "$PREFIX/lib/libtbb" ||
  { echo "tsan.sh: orvex_tests is not linked to $PREFIX's libtbb" >&2; exit 1; }

mkdir -p "$LOGS"
status=0
summary=""
for n in default $THREADS; do
  log=$LOGS/ctest-$n.log
  t=$(date +%s)
  say "ctest at $n threads (log: $log)"
  if [ "$n" = default ]; then
    env TSAN_OPTIONS="halt_on_error=1 ${TSAN_EXTRA:-}" \
      ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 3000 >"$log" 2>&1 && rc=0 || rc=$?
  else
    env FAKE_NPROC="$n" LD_PRELOAD="$CHECK/fake_nproc.so" TSAN_OPTIONS="halt_on_error=1 ${TSAN_EXTRA:-}" \
      ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 3000 >"$log" 2>&1 && rc=0 || rc=$?
  fi
  reports=$(grep -c "WARNING: ThreadSanitizer" "$log" || true)
  line=$(grep -E "tests passed|tests failed" "$log" | tail -n 1)
  summary="$summary
  threads $n: ${line:-no ctest summary}; TSan reports: $reports; $(($(date +%s) - t)) s"
  [ "$rc" = 0 ] && [ "$reports" = 0 ] || status=1
done
say "done$summary"
exit $status
