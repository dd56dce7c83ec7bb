# shellcheck shell=sh
# Sourced by the package tests that run a container image's root: one
# platform's image unpacked from an OCI archive, its config, and qemu-user
# put into a root.

# unpack_image ARCHIVE ARCH DIR: the image for linux/ARCH, unpacked into
# DIR/rootfs (owners and modes as the layers give them), its config in
# DIR/image.json. Returns 1, with the tools' output in DIR/log, when either
# step fails.
unpack_image() {
  mkdir -p "$3"
  if ! skopeo --override-os linux --override-arch "$2" copy -q \
    "oci-archive:$1" "oci:$3/layout:image" >"$3/log" 2>&1 ||
    ! umoci raw unpack --image "$3/layout:image" "$3/rootfs" >>"$3/log" 2>&1; then
    return 1
  fi
  python3 - "$3/layout" >"$3/image.json" <<'PYTHON'
import json, os, sys
layout = sys.argv[1]
def blob(digest):
    algorithm, value = digest.split(":")
    with open(os.path.join(layout, "blobs", algorithm, value)) as f:
        return json.load(f)
with open(os.path.join(layout, "index.json")) as f:
    manifest = blob(json.load(f)["manifests"][0]["digest"])
print(json.dumps(blob(manifest["config"]["digest"])))
PYTHON
}

# image_config DIR FIELD: a field of the config unpack_image left in DIR,
# such as architecture or config.User: a string as it is, a list one item a
# line, an object one KEY=VALUE a line (KEY alone for an empty value, as in
# config.ExposedPorts).
image_config() {
  python3 -c 'import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2].split(".", 1):
    value = value.get(key) if isinstance(value, dict) else None
if isinstance(value, dict):
    value = [k + "=" + v if isinstance(v, str) and v else k for k, v in value.items()]
print(value if isinstance(value, str) else "\n".join(value or []))' "$1/image.json" "$2"
}

# qemu_into ROOT: copies qemu-aarch64, a dynamic host program, and its
# libraries into ROOT/.qemu, off every path a program in the root looks at,
# and prints the words that run an arm64 program there through that copy of
# the dynamic loader.
qemu_into() {
  qemu=$(command -v qemu-aarch64)
  mkdir -p "$1/.qemu"
  cp "$qemu" "$1/.qemu/"
  loader=""
  for library in $(ldd "$qemu" | grep -oE '/[^ ]+'); do
    cp "$library" "$1/.qemu/"
    case $library in */ld-linux*) loader=/.qemu/$(basename "$library") ;; esac
  done
  chmod -R a+rX "$1/.qemu"
  echo "$loader --library-path /.qemu /.qemu/qemu-aarch64"
}
