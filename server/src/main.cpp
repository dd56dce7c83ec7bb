// ddns-keeper-server: the update server's command line.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ddns-keeper-server %s\n", DDNS_VERSION);
    return 0;
  }
  std::fprintf(stderr, "ddns-keeper-server: not built yet\n");
  return 1;
}
