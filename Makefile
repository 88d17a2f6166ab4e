# Shortcuts for the scripts the README names.
.PHONY: all run test build clean
all: build
build:
	./scripts/setup.sh
run:
	./scripts/run.sh
test:
	./scripts/test.sh
clean:
	rm -rf build
