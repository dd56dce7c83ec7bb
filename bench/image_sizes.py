#!/usr/bin/env python3
"""What each platform's image in an OCI archive costs to pull, compressed.

    image_sizes.py ARCHIVE.tar

Prints "OS/ARCHITECTURE BYTES" a line: the sizes of the platform's manifest,
its config and its layer blobs as the archive's index.json and the manifests
give them (a registry sends exactly those bytes). An index inside the index
is followed to the manifests it lists.
"""
import json
import sys
import tarfile

INDEX_TYPES = {
    "application/vnd.oci.image.index.v1+json",
    "application/vnd.docker.distribution.manifest.list.v2+json",
}


def main(path):
    with tarfile.open(path) as archive:
        names = {name.lstrip("./"): name for name in archive.getnames()}

        def read(name):
            return json.load(archive.extractfile(names[name]))

        def blob(digest):
            algorithm, value = digest.split(":", 1)
            return read(f"blobs/{algorithm}/{value}")

        def platform_of(descriptor, manifest):
            platform = descriptor.get("platform")
            if not platform:
                platform = blob(manifest["config"]["digest"])
            name = f"{platform.get('os', '?')}/{platform.get('architecture', '?')}"
            if platform.get("variant"):
                name += "/" + platform["variant"]
            return name

        def walk(descriptors):
            for descriptor in descriptors:
                document = blob(descriptor["digest"])
                if (descriptor.get("mediaType") in INDEX_TYPES
                        or "manifests" in document):
                    walk(document["manifests"])
                    continue
                size = descriptor["size"] + document["config"]["size"]
                size += sum(layer["size"] for layer in document["layers"])
                print(platform_of(descriptor, document), size)

        walk(read("index.json")["manifests"])


if __name__ == "__main__":
    main(sys.argv[1])
