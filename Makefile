# Shortcuts for the scripts the README names.
.PHONY: all run test sanitize build clean
all: build
build:
	./scripts/setup.sh
run:
	./scripts/run.sh
test:
	./scripts/test.sh
sanitize:
	./scripts/sanitize.sh
clean:
	rm -rf build
