# The builds of .ci/run, and lint, side by side under one make: `make -f .ci/builds.mk -j N` runs
# them all at once in N shared job slots (the scripts' own builds and clang-tidy runs take their
# jobs from this make's jobserver), so that a build's serial stretches (configuring, the last
# translation units, linking, listing its tests) leave no core idle while another build has work,
# and together they never run more than N jobs. Each target's output is printed whole when it ends
# (--output-sync), with its wall time. The tests run afterwards, one suite at a time (.ci/run).
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

# The g++ and clang suites are built without debug information: the same -O2 code (-g changes no
# instruction) in about two thirds of the compile time. .ci/run configures the clang suite again
# with the same options before its tests.
no_debug_info := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
timed = start=$$SECONDS; $(1); echo "== build: $@: $$((SECONDS - start)) s"

# The longest first: each target holds one slot of its own while it runs.
.PHONY: all sanitizer lint gxx clang fuzz release
all: sanitizer lint gxx clang fuzz release

sanitizer:
	+@$(call timed,scripts/sanitize-test.sh --build-only build-asan)
lint:
	+@$(call timed,scripts/lint.sh build-lint)
gxx:
	+@$(call timed,scripts/test.sh --build-only)
clang:
	+@$(call timed,scripts/test.sh --build-only build-clang clang clang++ $(no_debug_info))
fuzz:
	+@$(call timed,scripts/fuzz.sh --build-only 12 build-fuzz)
release:
	+@$(call timed,scripts/release-build.sh build-release)
