# The update server's image that tools/package builds for linux/amd64 and
# linux/arm64: the static program alone (no shell, no CA certificates, as it
# makes no TLS connection of its own). tools/package lays out the build
# context: rootfs-amd64/ and rootfs-arm64/, each with the program in usr/sbin.
# The settings folder, /etc/ddns-keeper-server, is mounted from the host.
FROM scratch
ARG TARGETARCH
ARG VERSION
COPY rootfs-$TARGETARCH/ /
# Any unprivileged user will do: the server writes no file, its port is not
# a privileged one, and it reads only the mounted files, which this user must
# be able to read.
USER 65532:65532
EXPOSE 8443/tcp
ENTRYPOINT ["/usr/sbin/ddns-keeper-server"]
CMD ["--config", "/etc/ddns-keeper-server/server.toml"]
LABEL org.opencontainers.image.title="ddns-keeper-server" \
      org.opencontainers.image.description="Takes dynamic-DNS updates over HTTPS and sends them to the zone's primary name server as signed RFC 2136 UPDATEs" \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.source="https://example.org/ddns-keeper" \
      org.opencontainers.image.licenses="MIT"
