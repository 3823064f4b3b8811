# The two commands of the README. Both install what is missing first.
.PHONY: demo test deps build lint package fuzz

deps:
	bash scripts/install-deps.sh

build: deps
	bash scripts/build.sh dev

demo: build
	bash scripts/demo.sh

test: deps
	bash scripts/test.sh

lint: deps
	bash scripts/lint.sh

package: deps
	bash scripts/package.sh

# Every fuzz target for FUZZ_SECONDS each (scripts/fuzz.sh); crash inputs land in
# build/fuzz/crashes/<target>/. Not part of `make test`.
FUZZ_SECONDS ?= 600
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS) all
