# The runtime image: Debian 12 slim with the Debian package of Lumastamp and
# nothing else of the build. Make the package first, then build the image
# from the repository's root:
#   cmake --build build/release && (cd build/release && cpack -G DEB)
#   podman build -f Containerfile --build-arg DEB=build/release/lumastamp_0.1.0_amd64.deb -t lumastamp .
# and stamp the pictures of the current folder as a user without privileges:
#   podman run --rm -v "$PWD:/data" lumastamp stamp photo.jpg -o photo-stamped.jpg
FROM debian:12-slim

ARG DEB=lumastamp.deb
COPY ${DEB} /tmp/lumastamp.deb
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/lumastamp.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/lumastamp.deb \
 && useradd --create-home --user-group --uid 10001 lumastamp \
 && install -d -o lumastamp -g lumastamp /data

USER lumastamp
WORKDIR /data
ENTRYPOINT ["lumastamp"]
CMD ["--help"]
