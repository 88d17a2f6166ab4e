# Shortcuts for the scripts the README names.
.PHONY: all run test sanitize format tidy build clean
all: build
build:
	./scripts/setup.sh
run:
	./scripts/run.sh
test:
	./scripts/test.sh
sanitize:
	./scripts/sanitize.sh
format:
	./scripts/format.sh
tidy:
	./scripts/tidy.sh
clean:
	rm -rf build
