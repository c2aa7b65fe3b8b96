# Sourced by the build scripts: build_jobs holds the job options for `cmake --build` and make.
# Alone, a build runs as many jobs as there are cores. Run from a make that shares its job slots
# (.ci/run runs its builds side by side under one make -j), a build takes its jobs from that make's
# jobserver instead, so that the builds together never run more jobs than there are cores.
if [[ "${MAKEFLAGS:-}" == *--jobserver-auth=* ]]; then
  build_jobs=()
else
  build_jobs=(-j "$(nproc)")
fi
