# One clang-tidy run per translation unit listed in BATCH_LIST (absolute paths, one a line), with
# the compile database of BUILD_DIR: run N's output goes to OUT_DIR/N.log and its exit status to
# OUT_DIR/N.status. scripts/lint.sh runs this with make's job slots (as many runs at once as there
# are cores, or the slots of the make it runs under) and then reads the results.
batches := $(shell cat $(BATCH_LIST))
logs := $(addprefix $(OUT_DIR)/,$(addsuffix .log,$(shell seq 1 $(words $(batches)))))

.PHONY: all
all: $(logs)

$(OUT_DIR)/%.log:
	@clang-tidy -p $(BUILD_DIR) -quiet $(word $*,$(batches)) >$@.tmp 2>&1; \
	  echo $$? >$(OUT_DIR)/$*.status; mv $@.tmp $@
