# The two commands of the README. Both install what is missing first.
.PHONY: demo test deps build lint package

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
