# The two set-up commands: `make test` and `make demo`. Both install what they need.
BUILD ?= build
GENERATOR ?= Ninja
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and the demo need.
PACKAGES := cmake ninja-build g++ pkg-config ccache git \
	libssl-dev libcurl4-openssl-dev libicu-dev nlohmann-json3-dev libcpp-httplib-dev \
	libgtest-dev libgmock-dev libbenchmark-dev uuid-dev libxml2-dev \
	iproute2 util-linux jq snmpd snmp nftables nmap curl \
	cups cups-daemon cups-client cups-ipp-utils samba smbclient avahi-daemon dbus-daemon passwd
# clang 15 or later: std::source_location needs __builtin_source_location.
FUZZ_PACKAGES := clang-16

# Patterns over device, backend and file content: RE2 matches in linear time.
PACKAGES += libre2-dev

# Compressed test answers (gzip bombs) in the hostile-peer tests.
PACKAGES += zlib1g-dev

# Print queues over libcups; the scan share's write check over libsmbclient.
PACKAGES += libcups2-dev libsmbclient-dev

# logind sessions and the service manager over D-Bus (service endpoint verification).
PACKAGES += libsystemd-dev

# A real systemd booted in private namespaces (the package's unit, logind, D-Bus), its security
# score (systemd-analyze), polkit and pkexec for the elevated child, and dpkg-dev for `make package`.
PACKAGES += systemd dbus libpam-systemd polkitd pkexec dpkg-dev

# The windows: Qt 6 Widgets, the offscreen and X11 platforms, a virtual display for the demo, fonts.
PACKAGES += qt6-base-dev qt6-qpa-plugins libgl-dev xvfb xauth fonts-noto-color-emoji fonts-dejavu-core fonts-noto-core

# The Windows build (MinGW-w64 cross compiler) and its tests under Wine; the libraries it needs
# are cross-built from Debian's sources once per machine (tools/windows-deps/build-deps.sh).
WINDOWS_BUILD ?= build-windows
WINDOWS_PACKAGES := cmake ninja-build ccache dpkg-dev debian-archive-keyring \
	g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 \
	icu-devtools googletest nlohmann-json3-dev libcpp-httplib-dev unicode-data python3-six \
	iproute2 util-linux snmpd

.PHONY: all deps configure build test demo package screenshots bench fuzz fuzz-run clean windows-deps windows test-windows

all: build

deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G $(GENERATOR) -DQUORVAN_WERROR=ON

build: configure
	cmake --build $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j2 --timeout 600

# The Debian package in $(BUILD): the executable, its resources, the systemd unit and maintainer scripts.
package: build
	cd $(BUILD) && cpack -G DEB

# Every window scene rendered offscreen into $(BUILD)/screenshots/ for review against the design.
screenshots: configure
	cmake --build $(BUILD) --target render-screenshots
	$(BUILD)/tests/render-screenshots $(BUILD)/screenshots

demo: build
	./tools/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(BUILD)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BENCH=ON
	cmake --build $(BUILD)-bench --target benchmarks
	@for b in $(BUILD)-bench/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

fuzz: deps
	@dpkg -s $(FUZZ_PACKAGES) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(FUZZ_PACKAGES); }
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz -G $(GENERATOR) -DQUORVAN_FUZZ=ON
	cmake --build $(BUILD)-fuzz --target fuzzers

# Every fuzz target in turn for FUZZ_SECONDS each (FUZZ_TARGETS to pick some), niced; one result
# line per target in $(BUILD)-fuzz/fuzz-results.txt.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
fuzz-run: fuzz
	./tools/run_fuzzers.sh $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

windows-deps:
	@missing=""; for p in $(WINDOWS_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

windows: windows-deps
	@prefixes=$$($(SUDO) nice -n 15 tools/windows-deps/build-deps.sh | tail -n 1) && \
	  [ -n "$$prefixes" ] && \
	  cmake -S . -B $(WINDOWS_BUILD) -G $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
	    -DQUORVAN_WERROR=ON "-DQUORVAN_WINDOWS_DEPS=$$prefixes" >/dev/null
	nice -n 15 cmake --build $(WINDOWS_BUILD)

# The machine-center tests talk to the reference machine center of the Linux build.
test-windows: windows configure
	nice -n 15 cmake --build $(BUILD) --target machine-center
	QUORVAN_WINE_LINUX_BUILD=$(BUILD) nice -n 15 tools/windows-deps/run-wine-tests.sh $(WINDOWS_BUILD) -j2

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(WINDOWS_BUILD)
