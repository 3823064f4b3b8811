# The two commands of the README, and the inner loop of docs/developing.md. `demo`, `test`,
# `lint`, `package` and `fuzz` install what is missing first; `check` does not.
.PHONY: demo test check deps demo-deps build lint package fuzz

deps:
	bash scripts/install-deps.sh

# Only what the demo uses: the dev build's packages, not the checkers or the Windows tools.
demo-deps:
	bash scripts/install-deps.sh --demo

build: deps
	bash scripts/build.sh dev

demo: demo-deps
	bash scripts/build.sh dev
	bash scripts/demo.sh

test: deps
	bash scripts/test.sh

# The inner loop: the dev build and its unit tests (label "unit").
check:
	bash scripts/build.sh dev
	ctest --preset dev -L unit

lint: deps
	bash scripts/lint.sh

package: deps
	bash scripts/package.sh

# Every fuzz target for FUZZ_SECONDS each (scripts/fuzz.sh); crash inputs land in
# build/fuzz/crashes/<target>/. Not part of `make test`.
FUZZ_SECONDS ?= 600
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS) all
